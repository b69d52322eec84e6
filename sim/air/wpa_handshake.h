// The RSN key handshakes, shared by every simulated party that runs them: the access points and stations of the
// simulated air, and the host's supplicant and authenticator, which carry the same EAPOL frames through the
// driver's data path instead. This holds no transport: the caller hands in the EAPOL PDU it received (the bytes
// after the LLC/SNAP or Ethernet header) and sends what comes back, and installs the keys when a step says so.
//
// Supported: PSK with SHA-1 (AKM 2, key descriptor version 2: HMAC-SHA1-128 MIC) and PSK with SHA-256 (AKM 6,
// version 3: AES-128-CMAC MIC, SHA-256 KDF), CCMP-128 pairwise and group ciphers, BIP-CMAC-128 with management
// frame protection. Where the handshake leaves choices open, both roles take the simplest a real party would:
// - The authenticator's message 1 carries no PMKID; message 3 carries the authenticator's RSNE, the GTK KDE and,
//   with management frame protection, the IGTK KDE. Group messages carry the GTK KDE (and the IGTK KDE).
// - The supplicant answers message 1 every time it comes (a resent message 1 gets a message 2 with the same
//   SNonce), refuses a message 3 whose RSNE differs from the one the access point advertised, and installs the
//   pairwise key once it has sent message 4.
// - Retransmission is the caller's: Authenticator::Resend gives the last message again with the next replay
//   counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/dot11.h"

namespace vk::air {

// Cipher and AKM suites under OUI 00-0F-AC, as 32-bit values (OUI << 8 | type).
inline constexpr uint32_t Suite(uint8_t type) { return 0x000FAC00u | type; }
inline constexpr uint32_t kCipherCcmp = Suite(4);
inline constexpr uint32_t kCipherBipCmac = Suite(6);
inline constexpr uint32_t kAkmPsk = Suite(2);
inline constexpr uint32_t kAkmFtPsk = Suite(4);
inline constexpr uint32_t kAkmPskSha256 = Suite(6);

// RSN capabilities.
inline constexpr uint16_t kRsnCapMfpRequired = 0x0040;
inline constexpr uint16_t kRsnCapMfpCapable = 0x0080;

struct Rsne {
  uint32_t group_cipher = kCipherCcmp;
  std::vector<uint32_t> pairwise = {kCipherCcmp};
  std::vector<uint32_t> akms = {kAkmPsk};
  uint16_t capabilities = 0;
  std::vector<std::array<uint8_t, 16>> pmkids;
  uint32_t group_mgmt_cipher = 0;  // 0: absent
};
// The element's body (after id and length). Fields may end early, as the element allows.
std::optional<Rsne> ParseRsne(const uint8_t* body, size_t len);
// The whole element, id and length included.
Bytes RsneElement(const Rsne& r);

// EAPOL-Key frames (key descriptor type 2) inside an EAPOL PDU.
inline constexpr uint16_t kKeyInfoVersionMask = 0x0007;
inline constexpr uint16_t kKeyInfoPairwise = 0x0008;
inline constexpr uint16_t kKeyInfoInstall = 0x0040;
inline constexpr uint16_t kKeyInfoAck = 0x0080;
inline constexpr uint16_t kKeyInfoMic = 0x0100;
inline constexpr uint16_t kKeyInfoSecure = 0x0200;
inline constexpr uint16_t kKeyInfoError = 0x0400;
inline constexpr uint16_t kKeyInfoRequest = 0x0800;
inline constexpr uint16_t kKeyInfoEncryptedData = 0x1000;

struct EapolKey {
  uint8_t eapol_version = 2;
  uint16_t key_info = 0;
  uint16_t key_length = 0;
  uint64_t replay_counter = 0;
  std::array<uint8_t, 32> nonce{};
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 8> rsc{};
  std::array<uint8_t, 16> mic{};
  Bytes key_data;
};
inline constexpr size_t kEapolKeyFixed = 4 + 95;  // EAPOL header and the descriptor up to the key data
// Nullopt unless the PDU is an EAPOL-Key frame of descriptor type 2 whose lengths fit in `len`.
std::optional<EapolKey> ParseEapolKey(const uint8_t* pdu, size_t len);
Bytes EapolKeyBytes(const EapolKey& k);

// Key data: elements and KDEs (vendor element id with OUI 00-0F-AC). Padding (0xDD then zeros) ends the walk.
struct KeyData {
  std::optional<Bytes> rsne;  // whole element
  struct Gtk {
    uint8_t key_id = 0;
    bool tx = false;
    Bytes key;
  };
  std::optional<Gtk> gtk;
  struct Igtk {
    uint16_t key_id = 0;
    uint64_t ipn = 0;
    Bytes key;
  };
  std::optional<Igtk> igtk;
};
std::optional<KeyData> ParseKeyData(const uint8_t* p, size_t len);

// Keys the handshakes hand out.
struct Ptk {
  Bytes kck, kek, tk;  // 16 octets each (CCMP)
};
struct GroupKey {
  uint8_t key_id = 1;
  Bytes key;         // 16 octets
  uint64_t rsc = 0;  // the last packet number the sender used (IPN for an integrity key); receivers take higher
};

// An FT initial mobility domain association (AKM 4): the PTK comes from PMK-R1, and messages 2 and 3 carry the
// RSNE with PMKR1Name, the mobility domain element and the FTE of the association response.
struct FtInitial {
  Bytes pmk_r1;
  std::array<uint8_t, 16> pmk_r1_name{};
  Bytes mde;  // whole elements
  Bytes fte;
};

struct HandshakeParams {
  Bytes pmk;
  Mac aa{};   // the authenticator's address (the BSSID)
  Mac spa{};  // the supplicant's address
  uint32_t akm = kAkmPsk;
  Bytes ap_rsne;   // the authenticator's RSNE as it advertises it (whole element)
  Bytes sta_rsne;  // the supplicant's RSNE as it sent it in its (re)association request (whole element)
  std::optional<FtInitial> ft;
};

// PTK derivation for the AKM (PRF-384 for AKM 2, KDF-SHA256-384 for AKM 6, the FT-PTK from PMK-R1 with `ft`).
Ptk DerivePtk(const HandshakeParams& p, const std::array<uint8_t, 32>& anonce, const std::array<uint8_t, 32>& snonce);
uint16_t KeyDescriptorVersion(uint32_t akm);
// Management frame protection is in use when both RSNEs say they are capable of it.
bool MfpNegotiated(const HandshakeParams& p);
// MIC of an EAPOL PDU (its MIC field zeroed first) under the KCK, 16 octets.
std::array<uint8_t, 16> EapolMic(uint16_t version, const Bytes& kck, Bytes pdu);
bool EapolMicValid(uint16_t version, const Bytes& kck, const uint8_t* pdu, size_t len);

// What one received frame led to.
struct HandshakeStep {
  Bytes reply;                     // an EAPOL PDU to send, or empty
  bool install_ptk = false;        // the pairwise key is ready to install
  bool install_group = false;      // a (new) group key, and integrity key with MFP, is ready to install
  bool completed = false;          // the 4-way handshake (or a group handshake) finished
  std::string failure;             // why the frame was refused (empty: accepted or ignored silently)
};

// The supplicant's answer to a group message 1 by a party that holds only the KCK and KEK of the pairwise keys and
// the last replay counter accepted (the firmware answering for a sleeping host): the MIC must hold under the KCK, the
// replay counter must be above the last one, and the key data must unwrap under the KEK and carry a GTK KDE. Group
// message 2 is signed with the frame's own key descriptor version.
struct GroupAnswer {
  HandshakeStep step;  // group message 2 with install_group and completed, or the failure
  std::optional<GroupKey> gtk, igtk;
  uint64_t replay_counter = 0;
};
GroupAnswer AnswerGroupMessage1(const Bytes& kck, const Bytes& kek, std::optional<uint64_t> replay,
                                const uint8_t* pdu, size_t len);

class Authenticator {
 public:
  enum class State { Idle, PtkStart, PtkNegotiating, Done, GroupRekey };
  Authenticator(HandshakeParams params, GroupKey gtk, std::optional<GroupKey> igtk);

  // Message 1 with this ANonce.
  Bytes Start(const std::array<uint8_t, 32>& anonce);
  // The last message again with the next replay counter (a retransmission after a time-out).
  Bytes Resend();
  HandshakeStep Receive(const uint8_t* pdu, size_t len);
  // Group message 1 carrying new group keys (after the 4-way handshake has completed).
  Bytes StartGroupRekey(GroupKey gtk, std::optional<GroupKey> igtk);

  State state() const { return state_; }
  const Ptk& ptk() const { return ptk_; }

 private:
  Bytes Message3();
  Bytes GroupMessage1();
  Bytes Sign(EapolKey k);
  Bytes WrapKeyData(Bytes plain) const;

  HandshakeParams p_;
  GroupKey gtk_;
  std::optional<GroupKey> igtk_;
  State state_ = State::Idle;
  uint64_t replay_ = 0;
  std::array<uint8_t, 32> anonce_{};
  Ptk ptk_;
  bool have_ptk_ = false;
  Bytes last_;
};

class Supplicant {
 public:
  enum class State { Idle, PtkNegotiating, Done };
  Supplicant(HandshakeParams params, const std::array<uint8_t, 32>& snonce);

  HandshakeStep Receive(const uint8_t* pdu, size_t len);

  State state() const { return state_; }
  const Ptk& ptk() const { return ptk_; }
  const std::optional<GroupKey>& gtk() const { return gtk_; }
  const std::optional<GroupKey>& igtk() const { return igtk_; }
  // The last replay counter accepted (nullopt before the first).
  std::optional<uint64_t> replay_counter() const { return replay_; }
  // A replay counter someone answered for this supplicant meanwhile (the firmware, while its host slept): later
  // messages must carry a higher one. A lower counter changes nothing.
  void TakeReplayCounter(uint64_t replay);

 private:
  HandshakeStep Message1(const EapolKey& k);
  HandshakeStep Message3(const EapolKey& k, const uint8_t* pdu, size_t len);
  HandshakeStep GroupMessage1(const uint8_t* pdu, size_t len);
  std::optional<KeyData> Unwrap(const EapolKey& k, const Bytes& kek) const;
  bool TakeGroupKeys(const KeyData& kd, const EapolKey& k, std::string* failure);
  Bytes Reply(uint16_t info, const EapolKey& k, const std::array<uint8_t, 32>& nonce, Bytes key_data,
              const Bytes& kck);

  HandshakeParams p_;
  std::array<uint8_t, 32> snonce_;
  State state_ = State::Idle;
  std::optional<uint64_t> replay_;  // the last replay counter accepted with a valid MIC
  std::array<uint8_t, 32> anonce_{};
  Ptk ptk_;
  Ptk tptk_;  // derived from message 1, confirmed by message 3's MIC
  std::optional<GroupKey> gtk_, igtk_;
};

}  // namespace vk::air
