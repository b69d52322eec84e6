// A scripted station on the simulated air: it probes, keeps what it hears of the networks around, authenticates
// (open system), associates, runs the supplicant side of the 4-way and group-key handshakes, exchanges data
// (encrypted with CCMP once the keys are in), sleeps in power save with PS-Poll, and leaves.
//
// What a real station leaves open, this one does simply:
// - Authentication and association requests are sent again after 100 ms, three tries in all; then the connection
//   fails. A refusal with status 30 and an association comeback time is tried again after that time (within the
//   three tries); any other refusal fails it at once. A 4-way handshake not done 10 s after the association ends
//   with a deauthentication, reason 15.
// - Its RSNE: CCMP group and pairwise; AKM PSK-SHA256 when the network offers it and the station may protect
//   management frames or the network offers nothing else, PSK otherwise; capable of management frame protection
//   when configured so and the network is (then BIP-CMAC as group management cipher).
// - It sends QoS data (TID 0) when it associated with WMM or HT, plain data otherwise, always to the BSSID (the
//   destination address in address 3).
// - Power save: it tells the access point with a null frame whose power-management bit is set and then dozes,
//   hearing beacons only. When the TIM carries its AID it wakes and sends PS-Poll, again while frames come with
//   More Data, and dozes after the last. Leaving power save is a null frame with the bit clear.
// - It follows its access point's channel switch: when a beacon's announcement counts 1 or 0 it tunes to the new
//   channel at once.
// - A P2P client honours its group owner's notice of absence (the first descriptor of the last beacon of its BSS;
//   a beacon without one ends it): frames to the owner wait while it is away and go in order when it is back.
// - With management frame protection in use, protected deauthentication and disassociation (BIP-protected when
//   group-addressed) are obeyed. An unprotected one starts an SA Query: a protected request to the access point;
//   its answer keeps the association, no answer within 201 ms ends it. SA Query requests are answered.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/peer.h"

namespace vk::air {

struct StationConfig {
  Mac address = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x01};
  std::string passphrase;
  Channel channel = Channel::Of(1);
  int8_t tx_power_dbm = 15;
  bool ht = true;
  uint16_t ht_capabilities = 0x002C;  // HT capability information: SM power save off, short GI on 20 MHz
  bool qos = true;
  bool mfp_capable = true;
  uint16_t listen_interval = 10;
  Bytes extra_elements;  // appended to its probe and (re)association requests (a P2P client's P2P element)
};

// A network as the station last heard it (beacon or probe response).
struct BssInfo {
  Mac bssid{};
  std::string ssid;  // empty for a hidden network heard only in beacons
  Channel channel;
  int signal_dbm = 0;
  uint16_t beacon_interval_tu = 0;
  uint16_t capability = 0;
  Bytes rsne;  // whole element, empty when open
  bool wmm = false;
  bool ht = false;
  bool probe_response = false;  // last heard in a probe response
};

class Station : public Peer {
 public:
  enum class State { Idle, Authenticating, Associating, Handshake, Connected };

  Station(Medium& medium, StationConfig config);
  ~Station() override;

  void Tune(Channel channel);
  // A probe request on the current channel; "" is the wildcard SSID.
  void Probe(const std::string& ssid);
  std::vector<BssInfo> Bsses() const;
  // Joins a network heard before (its channel, elements and SSID are taken from what was heard).
  void Connect(const Mac& bssid);
  // Deauthentication (or disassociation) to the access point, and back to idle.
  void Disconnect(uint16_t reason = 3, bool disassociate = false);
  // A data frame to the access point's network, the destination in address 3 (the BSSID by default).
  void SendData(uint16_t ethertype, const Bytes& payload, std::optional<Mac> destination = std::nullopt);
  void EnterPowerSave();
  void ExitPowerSave();

  State state() const;
  // Why the last connection ended or failed ("" while none has).
  std::string Failure() const;
  uint16_t Aid() const;
  bool ManagementProtection() const;
  std::vector<DataPacket> Received() const;
  std::vector<std::string> Events() const;
  // Frames that waited for the group owner's return.
  uint32_t FramesDeferredForAbsence() const;

  void OnReceive(const Bytes& mpdu, const RxInfo& rx) override;

 private:
  void OnBeaconOrProbeResponse(const FrameView& f, const RxInfo& rx);
  void OnMgmtFromAp(const FrameView& f, const Bytes& mpdu);
  void OnData(const FrameView& f, const Bytes& mpdu);
  void OnEapol(const uint8_t* pdu, size_t len);
  void SendAuth();
  void SendAssoc();
  void ArmStepTimer();
  void StepTimeout();
  void SendToAp(Bytes frame);
  void ReleaseAfterAbsence();
  void Fail(std::string why);
  Bytes OwnRsne(const vk::air::Rsne& ap) const;
  void PsPollNow();
  void StartSaQuery();

  StationConfig config_;
  std::map<Mac, BssInfo> bsses_;
  State state_ = State::Idle;
  std::optional<BssInfo> bss_;
  int tries_ = 0;
  Medium::TimerId step_timer_ = 0;
  uint16_t aid_ = 0;
  bool qos_ = false;
  bool mfp_ = false;
  uint32_t akm_ = 0;
  Bytes own_rsne_;
  std::optional<Supplicant> supplicant_;
  PairwiseState keys_;
  GroupState gtk_, igtk_;
  bool power_save_ = false;
  std::optional<uint16_t> sa_query_id_;
  Medium::TimerId sa_query_timer_ = 0;
  std::string failure_;
  std::vector<DataPacket> received_;
  std::optional<NoticeOfAbsence> owner_absence_;
  std::vector<Bytes> absence_deferred_;
  Medium::TimerId absence_timer_ = 0;
  uint32_t absence_deferrals_ = 0;
};

}  // namespace vk::air
