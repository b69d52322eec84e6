// A scripted Wi-Fi Direct device on the simulated air, in the device-discovery phase: it alternates listen and
// search states on the simulated clock, answers P2P probe requests while it listens, and sends P2P probe requests
// on the social channels while it searches.
//
// What a real device leaves open, this one does simply:
// - Listen: tuned to its listen channel (1, 6 or 11) for `listen_ms`. Search: on each social channel 1, 6 and 11 in
//   turn for `search_dwell_ms`, with one probe request at the start of each visit. Then listen again.
// - A probe request is answered while listening when it carries a P2P element, the wildcard SSID "DIRECT-" (or
//   none) and a rate that is not an 802.11b rate. The probe response carries the SSID "DIRECT-", the OFDM rates, a
//   DS parameter set, a P2P element (P2P Capability, Device Info with the WPS device name, Listen Channel) and a
//   WPS element (version, configuration methods, primary device type, device name).
// - Probe requests carry the wildcard SSID, the OFDM rates, a P2P element (P2P Capability, Listen Channel) and a
//   WPS element (version, request type, configuration methods).
// - Group formation, answered at once on the channel the request came on: a Provision Discovery Request gets a
//   response with the WPS configuration methods; a GO Negotiation Request a response with status 0, the peer's
//   intent, its operating channel, a channel list of 1, 6 and 11, its device info and, when it is to own the group,
//   a Group ID (the intents decide; between equal intents the requester's tie breaker gives it the group); an
//   Invitation Request a response with status 0 and the channel list. The confirmation ends the negotiation. A
//   peer configured not to answer hears and acknowledges but sends nothing.
// - Invitation to a persistent group (Invitation Flags bit 0): the device remembers at most one group, the one it
//   owned or was a client of, with its passphrase. An invitation naming another group, none, or the group with the
//   other owner, is refused with status 8 (unknown P2P group). Its own group: it accepts with its operating channel
//   and its interface address as the group's BSSID, and runs the group again a moment later (as RunGroup). A group
//   the inviter owns: it accepts, stops discovering, goes to the Operating Channel the invitation names (status 2
//   without one), and once it hears a beacon of the group there its client interface probes for the group and
//   connects with WPA2 on its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/access_point.h"
#include "sim/air/peer.h"
#include "sim/air/station.h"

namespace vk::air {

struct P2pPeerConfig {
  std::string name = "p2p-peer";
  Mac device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, 0x01};
  uint8_t listen_channel = 6;
  std::string device_name = "peer";
  std::array<uint8_t, 8> primary_type = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
  uint8_t device_capability = 0x25;
  uint8_t group_capability = 0x00;
  uint16_t config_methods = 0x0188;
  uint32_t listen_ms = 300;
  uint32_t search_dwell_ms = 40;
  int8_t tx_power_dbm = 20;
  uint8_t go_intent = 7;  // 0..15
  uint8_t op_channel = 6;
  bool answers = true;  // answers group-formation requests
  // The persistent group it remembers (empty: none), the passphrase it kept, and whether it owned the group.
  std::string persistent_ssid;
  std::string persistent_passphrase;
  bool persistent_owner = false;
  Mac interface_address = {0x02, 0x00, 0x00, 0x00, 0xD1, 0x01};  // its interface in a persistent group
};

// A group-formation frame the peer received, and the negotiation it concluded.
struct P2pReceivedAction {
  Mac from{};
  uint8_t subtype = 0;  // P2P public action subtype
  uint8_t token = 0;
  uint8_t status = 0xFF;  // the Status attribute, 0xFF when none
  bool has_group_id = false;
};
struct P2pNegotiation {
  bool done = false;
  bool peer_is_go = false;  // the peer owns the group
  Mac partner{};
};

// A probe response the peer received (its search found another device).
struct P2pHeard {
  Mac from{};
  uint8_t channel = 0;
  bool has_p2p = false;
};

// The body of P2P attribute `id` among the P2P elements of `elements` (their attributes joined, as one may run on
// in the next element); nullopt when there is none or the elements or attributes do not parse.
std::optional<Bytes> FindP2pAttribute(const uint8_t* elements, size_t len, uint8_t id);

class P2pPeer : public Peer {
 public:
  P2pPeer(Medium& medium, P2pPeerConfig config);
  ~P2pPeer() override;
  const P2pPeerConfig& config() const { return config_; }
  // Probe responses received while searching or listening.
  std::vector<P2pHeard> Heard() const;
  // Probe requests answered.
  unsigned Answered() const;
  bool listening() const;

  void OnReceive(const Bytes& mpdu, const RxInfo& rx) override;

  // From now on the peer owns a group: it stays on its operating channel, beacons every 100 TU with a P2P element
  // (capability with the group-owner bit, and the Group Formation bit while `forming`; a notice of absence with one
  // descriptor) and answers probe requests for its group's SSID or the wildcard with that SSID.
  void BecomeGroupOwner(const std::string& ssid, bool forming);
  unsigned BeaconsSent() const;

  // Runs a group as its owner through a WPA2-PSK access point at `interface_address` on the operating channel (the
  // group's BSS: authentication, association and the 4-way handshake), whose beacons and probe responses carry
  // the device's P2P element (capability with the group-owner bit, device info). The device itself keeps
  // discovering as before. A second call replaces the group.
  AccessPoint& RunGroup(const std::string& ssid, const std::string& passphrase, const Mac& interface_address);
  AccessPoint* group() const;

  // Joins a group as its client: a station at `interface_address` on `channel` with the group's passphrase, whose
  // probe and association requests carry the device's P2P element (capability, device info). It probes and
  // connects when the caller says so; the device itself keeps discovering as before. A second call replaces it.
  Station& BecomeClient(const Mac& interface_address, const std::string& passphrase, Channel channel);
  Station* client() const;
  // Leaves the group it joined as a client: a disassociation, reason 3 "leaving" (the station stays, idle).
  void LeaveGroup();

  // Group-formation frames received, in order, and the latest negotiation.
  std::vector<P2pReceivedAction> Actions() const;
  P2pNegotiation Negotiation() const;

  // The elements of the peer's probe responses and probe requests (for tests and captures).
  Bytes ProbeResponseElements() const;
  Bytes ProbeRequestElements() const;

 private:
  void StartListen();
  void SearchStep(size_t index);
  Bytes P2pElement(bool with_device_info) const;
  Bytes WpsElement(bool response) const;
  void OnAction(const Mac& from, const uint8_t* body, size_t len);
  void SendBeacon();
  void SendMgmt(uint8_t subtype, const Mac& to, uint16_t capability, const Bytes& elements, uint8_t attempts);
  Bytes DeviceInfo() const;
  Bytes GroupElements() const;
  void SendAction(const Mac& to, uint8_t subtype, uint8_t token, const Bytes& elements);
  uint8_t AnswerInvitation(const Mac& from, const Bytes& attrs, Bytes* out);
  void OnGroupBeacon(const FrameView& f);
  Station& MakeClient(const Mac& interface_address, const std::string& passphrase, Channel channel);
  AccessPoint& MakeGroup(const std::string& ssid, const std::string& passphrase, const Mac& interface_address);

  const P2pPeerConfig config_;
  bool listening_ = false;
  std::vector<P2pHeard> heard_;
  unsigned answered_ = 0;
  std::vector<P2pReceivedAction> actions_;
  P2pNegotiation negotiation_;
  bool pending_go_ = false;  // the outcome of the last negotiation request answered
  bool go_ = false;          // owns a group
  bool forming_ = false;
  std::string group_ssid_;
  unsigned beacons_ = 0;
  std::unique_ptr<AccessPoint> group_;
  std::unique_ptr<Station> client_;
  // A persistent group it accepted an invitation to: looked for on its channel until its beacon is heard.
  struct Invitation {
    bool joining = false;  // discovery stopped for it
    bool found = false;    // its beacon was heard and the client interface started
    std::string ssid;
    uint8_t channel = 0;
  } invitation_;
};

}  // namespace vk::air
