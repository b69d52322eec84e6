// What the scripted peers of the air share: a participant with a lock, a sequence counter, deterministic nonces and
// keys, and the CCMP state of a security association (transmit packet number, per-TID receive replay counters).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "sim/air/medium.h"
#include "sim/air/wpa_handshake.h"

namespace vk::air {

// A data frame a peer received (after decryption), as the host above it would see it.
struct DataPacket {
  Mac source{};
  Mac destination{};
  uint16_t ethertype = 0;
  Bytes payload;
  bool was_protected = false;
};

// Keys of one security association, from either end.
struct PairwiseState {
  Bytes tk;  // empty until installed; 16 octets for CCMP, 32 for TKIP (see TkipEncrypt)
  uint64_t tx_pn = 0;
  std::array<std::optional<uint64_t>, 17> rx_pn{};  // per TID; the last slot for management frames

  bool installed() const { return !tk.empty(); }
  Bytes Seal(const Bytes& mpdu);
  // Decrypts and checks the packet number against the replay counter of the frame's TID.
  std::optional<Bytes> Open(const Bytes& mpdu);
};

struct GroupState {
  std::optional<GroupKey> key;
  std::optional<uint64_t> rx_pn;
  void Install(const GroupKey& k);
};

class Peer : public Participant {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const Mac& address() const { return mac_; }
  const std::string& name() const { return name_; }

 protected:
  Peer(Medium& medium, std::string name, const Mac& mac, Channel channel, int8_t power_dbm);
  ~Peer() override = default;
  // Joins the air; derived constructors call it once their members are ready.
  void Join();
  // Leaves the air; derived destructors call it before their members go. Call without holding mu_.
  void Leave();

  // With mu_ held.
  void Send(Bytes frame, uint8_t attempts = 4);
  uint16_t NextSeq() { return seq_ = (seq_ + 1) & 0x0FFF; }
  std::array<uint8_t, 32> NewNonce();
  Bytes NewKey();
  uint16_t BasicRate() const;  // 1 Mb/s on 2.4 GHz, 6 Mb/s on 5 GHz
  // An SA Query request (unprotected; the caller seals it).
  Bytes SaQueryRequest(const Mac& da, const Mac& bssid, uint16_t id);
  // Answers an SA Query request (already decrypted) with a response under the same transaction id.
  void AnswerSaQuery(const FrameView& request, const Mac& bssid, PairwiseState* keys);

  Medium& medium_;
  const std::string name_;
  const Mac mac_;
  Channel channel_;
  int8_t power_dbm_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;  // what happened, readably, for tests and the demonstration

 private:
  uint16_t seq_ = 0;
  std::mt19937_64 rng_;
  bool attached_ = false;
};

// Rate elements of the band. 2.4 GHz: 1, 2, 5.5 and 11 Mb/s basic and 6-18 supported, 24-54 extended; 5 GHz:
// 6-54 supported with 6, 12 and 24 basic, and no extended rates.
void AppendSupportedRates(Bytes* out, Band band);
void AppendExtendedRates(Bytes* out, Band band);

}  // namespace vk::air
