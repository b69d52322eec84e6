// A scripted access point on the simulated air: beacons at its interval, probe responses, open-system
// authentication, (re)association, and, for the protected kinds, the authenticator side of the 4-way and group-key
// handshakes, CCMP for data and unicast robust management frames and BIP for group-addressed ones.
//
// What a real access point leaves open, this one does simply:
// - Beacons go out at every TBTT: when the clock's microsecond count is a multiple of the interval (in TU of
//   1024 us); the timestamp is the clock in microseconds. The TIM's DTIM count runs down from the DTIM period.
// - Elements, in this order: SSID (empty in beacons of a hidden network), supported rates, DS parameters, TIM
//   (beacons only), country (`country`, US unless set; the US channel triplets whatever the name), ERP and extended
//   rates (2.4 GHz), RSN, mobility domain (when fast-transition capable), HT capabilities and operation, extended
//   capabilities, VHT capabilities and operation (5 GHz), WMM parameters.
// - Probe requests are answered when their SSID is the wildcard (not for a hidden network) or the network's SSID,
//   and their BSSID the broadcast address or the access point's.
// - Authentication: open system only (another algorithm gets status 13). A class-2 frame from a station that has
//   not authenticated gets a deauthentication with reason 6.
// - Association: the SSID must match (status 1). A protected network refuses a missing or unreadable RSNE
//   (status 72), a group cipher other than CCMP (41), a pairwise cipher list without CCMP (42), an AKM it does not
//   offer (43), and, when protection of management frames is required, a station not capable of it (31). AIDs are
//   the lowest free from 1.
// - Fast transition (with a mobility domain, FT-PSK; sim/air/ft_keys): an association with AKM 4 must carry this
//   domain's MDE (status 54); its response carries the MDE and an FTE with the R0KH-ID and R1KH-ID, and the 4-way
//   handshake that follows is the FT initial mobility domain association. An FT authentication (algorithm 2) must
//   carry an RSNE naming PMKR0Name (53 otherwise), the MDE (54) and an FTE with SNonce and R0KH-ID (55); the access
//   point derives PMK-R0 from the PSK for that R0KH-ID, PMK-R1 for itself and the PTK with a fresh ANonce, and
//   answers with the RSNE, MDE and FTE. The reassociation that follows must name PMKR1Name (53), the MDE (54) and
//   an FTE with both nonces and a valid MIC (55); its response carries the FTE with the access point's MIC and
//   the GTK, the pairwise key is in use at once and no 4-way handshake runs. A station that arrived this way gets
//   no group rekey, and no IGTK goes with the GTK (fast transition runs without management frame protection).
// - The 4-way handshake starts right after a successful association response. Messages 1 and 3 are sent again
//   after 1 s, three times; then the station is deauthenticated with reason 15. A message that fails its checks
//   (wrong MIC, say, from a wrong passphrase) is dropped and the time-out runs on.
// - Data frames are QoS data (TID 0) to stations that sent a WMM or HT element, plain data otherwise. Frames for a
//   station in power save are held (all unicast frames) and announced in the TIM; each PS-Poll gets one, with More
//   Data while more are held; a frame with the power-management bit clear releases the rest. Group frames are sent
//   at once. Data received is recorded, never bridged.
// - A group rekey sends group message 1 to every authorised station; the new keys are used for group frames once
//   every station has answered.
// - A channel switch announces itself in beacons and probe responses (mode 1: stations stop transmitting) with the
//   count of beacons left; right after the beacon with count 1 the access point moves to the new channel.
// - With management frame protection, unprotected deauthentication and disassociation frames from a station with
//   keys are ignored, and SA Query requests are answered. An authentication from such a station is answered but
//   keeps its association; a (re)association request gets status 30 with an association comeback time of 1000 TU
//   and starts an SA Query: an answer within 201 ms keeps the association, none drops it (the next request is
//   then taken as new).
// - As a P2P group owner (`p2p_attributes` set): beacons and probe responses carry a P2P element with those
//   attributes, and the notice of absence while one is set; probe requests for the P2P wildcard SSID "DIRECT-" are
//   answered as well. During an absence it hears nothing: frames that reach it then are dropped and counted.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/peer.h"

namespace vk::air {

enum class Security { Open, Wpa2Psk, Wpa2PskPmf };

struct ApConfig {
  std::string ssid = "vk-open";
  bool hidden = false;
  Mac bssid = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x01};
  Channel channel = Channel::Of(6);
  uint16_t beacon_interval_tu = 100;
  uint8_t dtim_period = 2;
  Security security = Security::Open;
  std::string passphrase;
  int8_t tx_power_dbm = 20;
  std::string country = "US";  // the two letters of the country element
  bool ht = true;
  // 2.4 GHz: an 802.11g network (ERP element, extended rates); false: an 802.11b-only one (the four CCK rates, no
  // ERP element), whose neighbours need protection. Set `ht` false with it.
  bool erp = true;
  bool vht = true;  // on 5 GHz channels only
  bool wmm = true;
  std::optional<uint16_t> mobility_domain;  // fast-transition capable: mobility domain element and FT-PSK AKM
  std::string r0kh_id;                      // the R0 key holder's id (FT); empty: the BSSID as text
  std::optional<Bytes> p2p_attributes;      // a P2P group owner's attributes (capability, device info)
};

class AccessPoint : public Peer {
 public:
  AccessPoint(Medium& medium, ApConfig config);
  ~AccessPoint() override;

  // Knobs.
  // Silent: keeps beaconing but answers nothing (its radio still acknowledges frames).
  void SetSilent(bool silent);
  // Data frames to a station longer than `bytes` (MAC header and body, before protection) are sent in fragments
  // of at most that many; 0 (the default) sends every frame whole.
  void SetFragmentationThreshold(size_t bytes);
  // Takes `sta` as associated and authorised without the exchanges, for suites that bring a host's data path up
  // without its connection road; with `tk` its data frames are protected with that pairwise key (CCMP with 16
  // octets, TKIP with 32).
  void AdmitStation(const Mac& sta, bool qos, const Bytes& tk = {});
  // Takes `sta` as associated, as after an accepted association request carrying `sta_rsne` (the whole element),
  // and starts the 4-way handshake with it: for suites that run a supplicant over a host's data path without the
  // connection road. Answers the status the association request would have got (the handshake starts only on 0).
  uint16_t AssociateForHandshake(const Mac& sta, bool qos, const Bytes& sta_rsne);
  // Message 3 of the 4-way handshakes started from now on carries this RSNE (whole element) instead of the one the
  // beacons advertise, as a forger downgrading the network would (nullopt: the advertised one again).
  void ForgeMessage3Rsne(std::optional<Bytes> rsne);
  // Refuses every association with this status (nullopt: accept again).
  void RefuseAssociation(std::optional<uint16_t> status);
  // To one station, or to every station with the broadcast address.
  void Deauthenticate(const Mac& sta, uint16_t reason);
  void Disassociate(const Mac& sta, uint16_t reason);
  // Leaves the air: no beacons, no answers, no acknowledgements.
  void Vanish();
  // New group keys to every authorised station.
  void RekeyGroup();
  // A data frame from the distribution system to `destination` (a station or the broadcast address).
  void SendData(const Mac& destination, uint16_t ethertype, const Bytes& payload);
  // Announces a move to `to` in the next `count` beacons (at least one), then moves there.
  void SwitchChannel(Channel to, uint8_t count);
  // A group owner's notice of absence from now on (nullopt: present again).
  void SetAbsence(std::optional<NoticeOfAbsence> noa);
  // Frames that reached it while it was away (and were dropped).
  unsigned FramesHeardWhileAbsent() const;
  // Moves this access point's signal at `other` (path loss) over time.
  void RampSignal(Participant* other, int to_path_loss_db, uint64_t over_100ns, unsigned steps);

  // What it saw.
  struct StationInfo {
    bool associated = false;
    bool authorized = false;  // open network: associated; protected: 4-way handshake done
    uint16_t aid = 0;
    bool power_save = false;
    size_t held_frames = 0;
  };
  std::optional<StationInfo> StationInfoOf(const Mac& sta) const;
  std::vector<DataPacket> Received() const;
  std::vector<std::string> Events() const;
  uint32_t BeaconsSent() const;
  const ApConfig& config() const { return config_; }
  // The integrity group key in use for group management frames (protected networks with PMF).
  GroupKey IntegrityKey() const;
  // The group key in use for group data frames (protected networks), as a station learns it with its counter.
  GroupKey DataGroupKey() const;
  // The RSNE this access point advertises (empty for an open network).
  Bytes Rsne() const;

  void OnReceive(const Bytes& mpdu, const RxInfo& rx) override;

 private:
  struct Sta {
    bool associated = false;
    uint16_t aid = 0;
    bool qos = false;
    bool mfp = false;
    Bytes rsne;
    uint32_t akm = 0;
    std::optional<Authenticator> auth;
    int eapol_sends = 0;
    Medium::TimerId eapol_timer = 0;
    PairwiseState keys;
    bool authorized = false;
    bool power_save = false;
    std::deque<Bytes> held;
    std::optional<uint16_t> sa_query_id;
    Medium::TimerId sa_query_timer = 0;
    // A fast transition under way: what the FT authentication settled, for the reassociation to prove.
    struct FtPending {
      std::array<uint8_t, 16> pmk_r1_name{};
      std::array<uint8_t, 32> anonce{}, snonce{};
      Bytes r0kh_id;
      Ptk ptk;
    };
    std::optional<FtPending> ft;
  };

  void ScheduleBeacon();
  void SendBeacon();
  Bytes Body(bool beacon, bool with_ssid);
  void OnMgmt(const FrameView& f, const Bytes& mpdu);
  void OnProbeRequest(const FrameView& f);
  void OnAuth(const FrameView& f);
  void OnAssocRequest(const FrameView& f, bool reassoc);
  // FT authentication: the status to answer, and the RSNE, MDE and FTE of the answer.
  uint16_t OnFtAuth(const Mac& addr, const uint8_t* ies, size_t len, Bytes* answer);
  // An FT reassociation request's elements: the status, and on 0 the elements of the response.
  uint16_t CheckFtReassoc(const Mac& addr, Sta* sta, const std::vector<Element>& elements, Bytes* answer);
  Bytes R0khId() const;
  Bytes Mde() const;
  // The lowest AID no other station holds, unless the station has one.
  void GiveAid(Sta* sta);
  // Message 1 of the 4-way handshake to a station that has just associated.
  // With FT-PSK, `ft_elements` are the MDE and FTE of the association response.
  void StartHandshake(const Mac& addr, Sta* sta, const Bytes& ft_elements);
  uint16_t CheckRsne(const std::vector<Element>& elements, Sta* sta);
  void OnData(const FrameView& f, const Bytes& mpdu, Sta* sta);
  void OnEapol(const Mac& addr, Sta* sta, const uint8_t* pdu, size_t len);
  void OnPsPoll(const FrameView& f);
  void SendEapol(const Mac& addr, Sta* sta, const Bytes& pdu);
  void ArmEapolTimer(const Mac& addr, Sta* sta);
  void EapolTimeout(const Mac& addr);
  void ToStation(const Mac& addr, Sta* sta, Bytes frame);
  // The frame's MSDU in fragments of at most frag_threshold_ bytes (a TKIP MSDU with its MIC behind it).
  std::vector<Bytes> Fragments(const Sta& sta, const Bytes& frame, const FrameView& f) const;
  void Release(Sta* sta, bool all);
  void SendDeauthLike(uint8_t subtype, const Mac& sta, uint16_t reason);
  void Forget(const Mac& addr);
  // Drops the association (and its keys and timers), keeping the authentication.
  void Unassociate(Sta* sta);
  bool Protected(const Sta& sta) const { return sta.associated && sta.mfp && sta.keys.installed(); }
  void StartSaQuery(const Mac& addr, Sta* sta);
  void MaybeCompleteGroupRekey();
  HandshakeParams ParamsFor(const Mac& addr, const Sta& sta) const;

  ApConfig config_;
  Bytes pmk_;
  bool silent_ = false;
  size_t frag_threshold_ = 0;
  bool vanished_ = false;
  std::optional<uint16_t> refuse_status_;
  std::map<Mac, Sta> stas_;
  GroupKey gtk_, igtk_;                  // in use for group frames
  std::optional<GroupKey> next_gtk_, next_igtk_;  // a rekey in progress
  std::optional<Bytes> forged_message3_rsne_;
  std::optional<Channel> csa_to_;
  uint8_t csa_count_ = 0;
  uint32_t beacons_ = 0;
  uint8_t dtim_count_ = 0;
  std::vector<DataPacket> received_;
  std::optional<NoticeOfAbsence> absence_;
  unsigned heard_while_absent_ = 0;
};

}  // namespace vk::air
