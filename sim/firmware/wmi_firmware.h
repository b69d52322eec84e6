// The WMI side of the simulated firmware: what a real target does at start-up and what the bring-up's commands
// leave behind. Runs on the chip's thread behind the firmware's HTC layer.
//
// - Setup complete from the host (HTC message 5) makes it send service-ready: the fixed parameters (build and ABI
//   version, capabilities, the memory requests' count, the maximum scan channels, hardware sub-version, board data
//   information), the HAL capabilities (EEPROM regulatory value, regulatory capabilities, wireless modes, frequency
//   limits), the service bitmap and the memory requests.
// - The init command is parsed and its layout checked: the fixed TLV (tag 74, 28 bytes), the resource configuration
//   (tag 75, 172 bytes), the chunk array (tag 18) of 16-byte chunk TLVs (tag 76) whose count equals the fixed part's;
//   each chunk must be host memory the chip reaches at its bus address (the firmware writes a pattern at its start
//   and end). Then ready follows with the host's ABI version, the MAC address and status 0.
// - Radio parameters, the regulatory domain and the scan channel list (batches: flag 0 starts a new list, 1 appends)
//   are kept; every command is logged.
// - Access-point power save: a station peer of an up access-point vdev dozes from its frame with the
//   power-management bit set until one with it clear. The host's unicast data frames for a dozing peer are held;
//   each beacon's TIM carries the association id of every peer with frames held (the template's partial bitmap,
//   offset 0). A PS-Poll with the peer's association id releases one held frame, More Data set while others remain,
//   or a null data frame when none is held; waking up releases them all. A deleted peer's held frames go out as
//   they are (unanswered by then).
// - Radar: with the radio on a DFS channel (the last vdev start's or restart's channel carries the DFS bit, bit 10 of
//   its info word), each pulse report of the air becomes one phy-error event of one record (radar phy-error code 5);
//   off such a channel nothing is reported.
// - Vdevs and peers are kept as a target keeps them: a vdev per id with its type, subtype, address, state, vdev
//   parameters and power-save mode and parameters; peers per (vdev, address) with a peer id and the keys installed
//   for them. The limits are the init command's vdev and peer counts. A start or restart answers with the start
//   response (type 1 for a restart), a stop with the stopped event, an install-key command with the install
//   completion. Creating or deleting a peer maps or unmaps it to the host's data path on the HTT endpoint
//   (PEER_MAP: type 3, vdev id, peer id, address; PEER_UNMAP: type 4, peer id); a new peer takes the lowest id no
//   live peer holds.
// - A command naming a vdev or peer the target does not have, a second vdev or peer with the same id or address, a
//   vdev or peer beyond the limit, or a vdev deleted while it still has peers is ignored, as a target that cannot act
//   on it does; each is noted in Errors(). A vdev deleted with peers keeps them: the host must delete them first. A key
//   delete for a peer already deleted is nothing to do (the peer's keys went with it) and is not an error.
// - The radio is a participant of the air (attached on channel 1): every vdev's address is one it acknowledges, and
//   it sits on the channel of the last vdev start. See wmi_air.cpp for what it does there: the scanner, management
//   frames both ways, beacons of access-point vdevs, network-list offload matches and channel-switch reports. The
//   HTT layer (HttFirmware) sends the host's frames through the same radio (RadioOutput).
// Where the Parts leave the target's behaviour open it does the simplest thing: commands it does not know are
// accepted silently.
//
// Knobs: withhold ready, ready with another ABI namespace word or another status; withhold the start responses,
// the stopped events or the install completions; inject a peer kick-out; refuse scans (START_FAILED).
#pragma once

#include <array>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "sim/air/dot11.h"
#include "sim/air/medium.h"
#include "sim/air/radar_pulse_source.h"
#include "sim/air/wpa_handshake.h"
#include "sim/chip/htc_firmware.h"
#include "sim/firmware/air_output.h"

namespace vk::firmware {

struct WmiMemRequest {
  uint32_t req_id = 0;
  uint32_t unit_size = 0;
  uint32_t flags = 0;  // bit 1: one unit per peer
  uint32_t units = 0;
};

struct WmiFirmwareConfig {
  uint32_t build_version = 0x00020000;
  // ABI version: major 1, minor 0, build 139, namespace "VRC_" "ML".
  uint32_t abi[6] = {1u << 24, 139, 0x5F435256u, 0x00004C4Du, 0, 0};
  // 162: frequency-avoidance reports for the access point; 290: multi-channel beacon-interval requests.
  std::vector<uint32_t> services = {0, 3, 34, 64, 131, 162, 290};
  uint32_t num_rf_chains = 2;
  uint32_t ht_cap = 0x7F;          // HT, short GI 20, dynamic SMPS, STBC, LDPC
  uint32_t vht_cap = 0x339959B1;
  uint32_t vht_mcs = 0xFFFA;
  uint32_t min_tx_power = 0;
  uint32_t max_tx_power = 30;
  uint32_t bcn_template_cap = 512;
  uint32_t max_scan_channels = 100;
  uint32_t hw_subversion = 1;
  uint8_t board_data_info[20] = {0x12, 0x34, 0x02, 0x07};
  // A real target asks for several units, some of them per peer, and for more than fits in one allocation.
  std::vector<WmiMemRequest> mem_requests = {{1, 4096, 0, 3}, {2, 256, 0x2, 0}, {3, 8192, 0, 1}};
  // HAL capabilities.
  uint32_t eeprom_rd = 0;
  uint32_t eeprom_rd_ext = 0x1F;
  uint32_t regcap1 = 0x7;          // half and quarter rate, low 5-GHz bands
  uint32_t regcap2 = 0x7C0;        // the US choice and every 5-GHz band group
  uint32_t wireless_modes = 0x1FF80D;  // 11a, 11b, 11g and every HT/VHT mode; no turbo
  uint32_t low_2ghz = 2312, high_2ghz = 2732, low_5ghz = 4900, high_5ghz = 5925;
  uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};  // locally administered
  uint32_t ready_status = 0;
  // Knobs.
  bool withhold_ready = false;
  std::optional<uint32_t> ready_namespace;  // replaces the first namespace word of ready's ABI version
};

// What the init command carried.
struct WmiInitRecord {
  uint32_t length = 0;
  uint32_t abi[6] = {};
  uint32_t num_chunks = 0;
  std::vector<uint32_t> resource_config;  // the 44 words of the resource TLV, header first
  struct Chunk {
    uint32_t header = 0, address = 0, length = 0, req_id = 0;
    bool reachable = false;
  };
  std::vector<Chunk> chunks;
  std::vector<std::string> layout_errors;  // empty when the layout is as a target expects
};

struct WmiCommandRecord {
  uint32_t id = 0;
  std::vector<uint8_t> tlvs;  // after the header word
};

struct WmiScanChannel {
  uint32_t freq = 0;
  uint32_t info = 0;
  uint32_t reg1 = 0, reg2 = 0;
};

struct WmiScanBatch {
  uint32_t count = 0;
  uint32_t flags = 0;
};

struct WmiRegDomain {
  uint32_t rd_in_use = 0, rd_2g = 0, rd_5g = 0, ctl_2g = 0, ctl_5g = 0;
};

struct WmiKey {
  uint32_t key_ix = 0, flags = 0, cipher = 0, key_len = 0;
  std::vector<uint8_t> material;  // the key bytes as sent (a TKIP key: 16 key bytes, then the two Michael keys)
  uint64_t rsc = 0;               // the receive counter the key starts from
};
constexpr uint32_t kWmiKeyFlagGroup = 1;
struct WmiPeer {
  uint32_t vdev_id = 0;
  uint8_t mac[6] = {};
  uint16_t peer_id = 0;
  std::vector<WmiKey> keys;  // installed (a delete, cipher 0, removes the index)
  // Protected management frames agreed at the peer's association: robust unicast management frames to it go out
  // under its pairwise key.
  bool pmf = false;
  // Power save of a station peer of an access-point vdev: its association id (from the peer-assoc command), whether
  // its last frame said it dozes, and the host's unicast data frames held for it meanwhile (before protection).
  uint16_t aid = 0;
  bool dozing = false;
  std::vector<std::pair<std::vector<uint8_t>, air::TxParams>> ps_held;
  // A PS-Poll of its own AID that found nothing held went up to the host: the host's next frame for the peer is the
  // answer and goes out at once.
  bool poll_to_host = false;
};
// Vdev subtypes of a P2P device (the host's P2P device vap) and of a P2P group owner.
constexpr uint32_t kVdevSubtypeP2pDevice = 1;
constexpr uint32_t kVdevSubtypeP2pGo = 3;
// The P2P vendor element: OUI and type.
constexpr uint32_t kP2pOui = 0x506F9A;
constexpr uint8_t kP2pOuiType = 9;
struct WmiVdev {
  uint32_t id = 0, type = 0, subtype = 0;
  uint8_t mac[6] = {};
  uint8_t bssid[6] = {};  // from the up command
  uint32_t aid = 0;
  bool started = false, up = false;
  bool csa_offload = false;
  bool hidden_ssid = false;           // the start request's flag: wildcard probe requests are not answered
  uint32_t beacon_interval = 0;       // TU, from the start request
  std::vector<uint8_t> beacon_tmpl;   // the last beacon template (template mode)
  std::vector<uint8_t> prb_tmpl;      // the last probe-response template
  std::vector<uint8_t> p2p_beacon_ie;  // a group owner's P2P element, appended to its offloaded beacons
  uint32_t beacons_sent = 0;          // beacons this vdev put on the air
  uint32_t freq = 0;
  uint32_t center_freq = 0;  // the centre of the channel it was (re)started on: freq +-10 MHz on 40 MHz
  uint32_t starts = 0, restarts = 0;
  std::map<uint32_t, uint32_t> params;     // vdev parameters by id
  std::optional<uint32_t> ps_mode;         // station power-save mode
  std::map<uint32_t, uint32_t> ps_params;  // station power-save parameters by number
  // Link supervision of an up station vdev (see wmi_air.cpp).
  std::optional<uint32_t> roam_rssi_threshold;  // from the roam RSSI threshold command (dB above the noise)
  int32_t avg_snr = -1;                         // the average over its BSS's beacons; -1 before the first
  uint64_t last_bss_beacon_100ns = 0;
  bool low_rssi_reported = false, bmiss_reported = false;
  // A P2P group owner's notice of absence (for a station vdev from its BSS's beacons, for a group owner's own vdev
  // the first descriptor of its own schedule), and the host's frames held while the owner is away.
  std::optional<air::NoticeOfAbsence> bss_noa;
  std::vector<std::pair<std::vector<uint8_t>, air::TxParams>> absence_held;
  bool absence_release_armed = false;
  // A group owner's own absence, as the host set it: the descriptors (start times moved into this firmware's TSF),
  // the opportunistic power save and CTWindow octet of the oppps command (bit 0 on, bits 1-7 CTWindow), the
  // notice's index (one more at every change) and, in alert mode, a change not reported yet.
  std::vector<air::NoticeOfAbsence> go_noa;
  uint8_t go_oppps_ctwindow = 0;
  uint8_t go_noa_index = 0;
  bool go_noa_report_pending = false;
  uint64_t tbtt_base_100ns = 0;  // the first TBTT of its beacons (access-point vdev)
};
// A scan as the start command asked for it.
struct WmiScan {
  uint32_t scan_id = 0, requestor = 0, vdev_id = 0, priority = 0;
  uint32_t ctrl_flags = 0;
  uint32_t dwell_active = 0, dwell_passive = 0, min_rest = 0, max_rest = 0, repeat_probe = 0, probe_delay = 0;
  std::vector<uint32_t> channels;  // MHz, as sent (empty: the whole scan channel list)
  std::vector<std::string> ssids;
  std::vector<std::array<uint8_t, 6>> bssids;
  std::vector<uint8_t> ies;
};
// What the scanner did: each step in order.
struct WmiScanStep {
  enum Kind { kStarted, kHop, kProbe, kCompleted, kCancelled, kStartFailed } kind = kStarted;
  uint32_t scan_id = 0;
  uint32_t freq = 0;
  uint64_t time_100ns = 0;
};
// Network-list offload of one vdev. The first listed network heard is reported once: awake, at once with the
// frame that showed it; asleep, by waking the host (reason NLOD), and the report follows the host's wake-up. While
// the host sleeps and no vdev is up, the offload scan listens on the list's first channel.
struct WmiNlo {
  uint32_t flags = 0;
  std::vector<std::string> ssids;
  std::vector<uint32_t> channels;
  bool matched = false;
  std::vector<uint8_t> held_frame;  // the frame of a match made while the host slept, and how it was heard
  air::RxInfo held_rx;
};

// What the firmware sent the host's data path on the HTT endpoint.
struct WmiHttPeerMessage {
  bool map = false;
  uint32_t vdev_id = 0;
  uint16_t peer_id = 0;
  uint8_t mac[6] = {};
};

// What the firmware reports in its statistics event (per radio, per vdev and per peer). The vdev words are words 3 to
// 40 of the vdev record: 3-6 transmitted frames, 7 received frames, 8-11 multiple retries, 12-15 failed
// transmissions, 16 RTS failures, 17 RTS successes, 18, 19 FCS errors, 20 ACK failures, then two ten-word blocks.
struct WmiPdevStats {
  int16_t chan_nf = -95;
  uint32_t tx_frames = 0, rx_frames = 0, rx_clear = 0, cycles = 0, phy_err = 0, chan_tx_pwr = 0;
};
struct WmiVdevStats {
  int8_t rssi[2] = {};
  uint32_t words[38] = {};
};
// A receive-coalescing filter as the host installed it: up to five byte tests of the received frame (a data frame
// without QoS control, with its LLC/SNAP header), for the packet types of its mask (1 unicast, 2 multicast,
// 4 broadcast).
struct WmiCoalescingFilter {
  uint32_t id = 0, parameter = 0, packet_types = 0;
  struct Test {
    uint32_t offset = 0, length = 0, operation = 0;  // 1 equal, 2 equal under the mask, 3 not equal
    std::array<uint8_t, 8> value{}, mask{};
  };
  std::vector<Test> tests;
};

struct WmiPeerStats {
  int8_t data_rssi = 0;
  uint32_t tx_rate = 0, rx_rate = 0;
};
// Statistics ids of the request (bits): peers, radio, vdevs, beacon filter.
constexpr uint32_t kStatsPeer = 0x1, kStatsPdev = 0x2, kStatsVdev = 0x4, kStatsBcnFlt = 0x8;

// A data frame the firmware kept for the host: as heard on the air, with the peer and vdev it came for.
struct WmiHeldFrame {
  air::Bytes mpdu;
  uint16_t peer_id = 0;
  uint8_t vdev_id = 0;
};

class WmiFirmware {
 public:
  WmiFirmware(chip::TargetChip& chip, chip::ChipHtcFirmware& htc, air::Medium& air, const WmiFirmwareConfig& config);
  ~WmiFirmware();
  WmiFirmware(const WmiFirmware&) = delete;
  WmiFirmware& operator=(const WmiFirmware&) = delete;

  // A new boot forgets what the last one was told (the log of commands stays).
  void Boot();

  // ----- What the host told it (each waits until the chip has handled what the host wrote) -------------------------
  std::vector<WmiCommandRecord> Commands();
  std::vector<uint32_t> CommandIds();
  std::optional<WmiInitRecord> Init();
  std::vector<std::pair<uint32_t, uint32_t>> PdevParams();  // (parameter, value) in order
  std::optional<WmiRegDomain> RegDomain();
  std::vector<WmiScanChannel> ScanChannels();
  std::vector<WmiScanBatch> ScanBatches();
  uint32_t service_ready_sent();
  uint32_t ready_sent();

  // ----- Radio and air ------------------------------------------------------------------------------------------
  // The channel the radio sits on (what a vdev start or channel set leaves behind).
  void SetRadioChannel(uint32_t freq, bool dfs);
  // A pulse report from the air: one phy-error event when the radio is on a DFS channel; false otherwise.
  bool ReportRadar(const air::RadarReport& report);
  uint32_t phyerr_events();
  // Any event, its TLV block as given.
  bool SendEvent(uint32_t id, const std::vector<uint8_t>& tlvs);
  // A NAN message of the firmware's NAN engine, as its NAN event: the message length, then the message as a byte
  // array padded to a multiple of 4.
  bool SendNanEvent(const std::vector<uint8_t>& message);

  // ----- Vdevs and peers ---------------------------------------------------------------------------------------------
  std::map<uint32_t, WmiVdev> Vdevs();
  std::vector<WmiPeer> Peers();
  // The key the hardware decrypts a frame of `peer_id` with: the peer's pairwise key, or for a group-addressed
  // frame the group key of index `key_id` installed on any peer of the peer's vdev. Does not wait for the chip.
  std::optional<WmiKey> RxKey(uint16_t peer_id, bool group, uint8_t key_id);
  // Whether vdev `vdev_id` has a peer of address `mac`. Does not wait for the chip.
  bool HasPeer(uint32_t vdev_id, const uint8_t mac[6]);
  // Where the radio hands data frames heard for a peer of a vdev that is up (the HTT layer's receive side).
  void SetDataSink(std::function<void(const std::vector<uint8_t>& mpdu, uint16_t peer_id)> sink);
  // Where WMI_PEER_FLUSH_TIDS goes (the HTT layer's transmit side, which holds the peer's queued frames): the
  // vdev, the peer's address and the TID bit mask. Called on the chip's thread, no lock held.
  void SetPeerFlush(std::function<void(uint32_t vdev_id, const uint8_t* mac, uint32_t tids)> flush);
  // Where the packet-log event mask of WMI_PDEV_PKTLOG_ENABLE goes (0 on WMI_PDEV_PKTLOG_DISABLE): the HTT layer,
  // which sends the records. Called on the chip's thread, no lock held.
  void SetPktlogSink(std::function<void(uint32_t mask)> sink);
  // Where the data frames kept while the host slept go at its wake-up (the HTT layer, which hands them over with
  // RX_OFFLOAD_DELIVER_IND): each as heard, with its peer and vdev. Called on the chip's thread, no lock held.
  void SetOffloadSink(std::function<void(const std::vector<WmiHeldFrame>& frames)> sink);
  std::vector<WmiHttPeerMessage> HttPeerMessages();
  std::vector<std::string> Errors();
  uint32_t max_vdevs();
  uint32_t max_peers();
  void WithholdStartResponses(bool on);
  void WithholdStoppedEvents(bool on);
  void WithholdKeyCompletions(bool on);
  // A peer kick-out event for the address (reason as the event carries it).
  bool KickOut(const uint8_t mac[6], uint32_t reason);
  // The hardware RF-kill switch (on: it lets the radio on). The firmware reports its state in answer to the host's
  // RF-kill configuration and whenever the switch moves; a silent switch does neither (the host's wait runs out).
  void SetRfKillSwitch(bool radio_on);
  void SilenceRfKill(bool on);

  // ----- Scanner, management frames and the air (wmi_air.cpp) ----------------------------------------------------
  std::vector<WmiScan> Scans();
  std::vector<WmiScanStep> ScanSteps();
  bool scanning();
  // Refuses every later start with START_FAILED.
  void RefuseScans(bool on);
  // Every later scan starts (STARTED) and then goes nowhere: no channel, no completion, until the host stops it.
  void StallScans(bool on);
  // Stop commands are taken and do nothing: a running scan goes on as if none had come.
  void IgnoreScanStops(bool on);
  // Without a knob: a scan running when the host suspends the firmware (the suspend command or the WoW enable)
  // ends there, its completion (reason cancelled) going out before the suspend is confirmed.
  //
  // Ends the running scan now with a completion of the reason (0 completed, 1 cancelled); false when none runs.
  bool FinishScan(uint32_t reason);
  // Beacons: every TBTT of an up access-point vdev either sends its template (with a beacon transmit status event)
  // or, in alert mode (without the beacon-offload service), a software beacon alert the host answers by reference.
  uint32_t swba_events();
  // The radio as the HTT layer's output: the host's frames go on the air from the channel the radio is on, a
  // management frame at the band's lowest rate; unicast frames are tried 4 times, and a frame counts as acknowledged
  // when it was, or when it was group addressed.
  AirOutput& RadioOutput();
  std::map<uint32_t, WmiNlo> NetworkListOffloads();
  // The channel the radio is tuned to (MHz), and the radio as the air knows it (for path losses).
  uint32_t tuned_freq();
  air::Participant* radio();
  // MGMT_RX events sent to the host: frames to a vdev's address, group-addressed frames for an up access-point vdev
  // and, for an up station vdev, those of its BSS (address 3 its BSSID), beacons as the filters above let through.
  uint32_t mgmt_rx_events();
  // Link supervision: the roam RSSI threshold a station vdev uses until the host programs one (dB above the noise),
  // and the beacon intervals without a BSS beacon that make a beacon miss.
  void SetDefaultRoamRssiThreshold(uint32_t snr_db);
  void SetBeaconMissIntervals(uint32_t intervals);
  // Roam events sent to the host.
  uint32_t roam_events();
  // Host frames held while a P2P group owner was away (the BSS's owner of a station vdev, or a group owner's own
  // vdev during its notice of absence).
  uint32_t frames_held_for_absence();
  // ----- Statistics, radio reports and channel utilisation (wmi_firmware_reports.cpp) ------------------------------
  // A statistics request is answered with one statistics event holding what its id asks for: the radio record, the
  // record of the vdev it names, the records of the peer it names (every peer of that vdev when it names none) and a
  // beacon-filter record. An estimated-link-speed request is answered with the speed set for the peer (0 unknown). A dump request is answered
  // with the dump set here, in pieces of 1000 bytes. A suspend command is answered with HTC's suspend-complete
  // message (unless withheld); the resume command clears the suspended state.
  void SetPdevStats(const WmiPdevStats& stats);
  void SetVdevStats(uint32_t vdev_id, const WmiVdevStats& stats);
  void SetPeerStats(const uint8_t mac[6], const WmiPeerStats& stats);
  void SetLinkSpeed(const uint8_t mac[6], uint32_t kbps);
  void SetPdevDump(const std::vector<uint8_t>& dump);
  void WithholdSuspendComplete(bool on);
  bool suspended();
  // ----- Wake on wireless (wmi_wow.cpp) ------------------------------------------------------------------------------
  // The WoW enable command suspends the firmware (answered with HTC's suspend-complete) with the host asleep: data
  // frames for its vdevs no longer go to the host. An ARP request for an offloaded address is answered on the air;
  // a magic packet for the vdev's address, or a frame that matches a wake pattern, wakes the host: the firmware
  // raises its wake line (host_woken) and keeps the wake event (reason 10 or 9 with the pattern's index in the
  // bitmap information's first word, and the frame) until the host's wake-up command, which it answers with that
  // event. A wake-up without a wake keeps the event unspecified (reason 0xFFFFFFFF) unless the event is withheld.
  // Protected frames are looked at as the hardware decrypts them (the BSS peer's pairwise or group key), and the
  // answers go out protected the same way. With the group-key offload enabled (KEK, KCK and replay counter of the
  // GTK offload command) a group message 1 of the access point is answered with group message 2: the new group
  // key goes into the key table of the BSS peer, and the wake event (and a status request) reports the replay
  // counter, the number of rekeys and the integrity key handed out (GTK status, one element). A disable forgets it.
  // With a lost association among the wake events (any of 0x105), a deauthentication or disassociation of a
  // station vdev's BSS wakes the host (reason 3 or 4, with the frame), and the frame goes up to the host after its
  // wake-up; a beacon miss of the BSS wakes it with reason 1 instead of the roam event an awake host gets (a
  // miss that wakes nobody goes up as that roam event once the host is awake).
  bool wow_enabled();
  bool host_woken();
  uint32_t arp_answers();
  uint32_t gtk_rekeys();
  size_t wow_patterns();
  void WithholdWakeEvent(bool on);
  // A wake the firmware raises on its own (the access point lost, a handshake request, ...): the wake event with this
  // reason, the pattern index in the bitmap information and the packet, kept for the host's wake-up like any wake.
  void WakeHostWith(uint32_t vdev_id, uint32_t reason, uint32_t pattern_index, const air::Bytes& packet);
  // ----- Receive coalescing (wmi_chatter.cpp) -------------------------------------------------------------------------
  // With the chatter mode on (1 or 2), a data frame for a vdev's peer that passes every test of one of the host's
  // filters (the frame as the hardware decrypts it) is counted and held back; the frames held go up, in order, ahead
  // of the next frame no filter takes, or when the host sets the mode to 0. The match-count query is answered with
  // the frames counted since the firmware booted.
  uint32_t chatter_mode();
  std::map<uint32_t, WmiCoalescingFilter> CoalescingFilters();
  uint32_t coalesced_frames();
  // The match-count query goes unanswered.
  void WithholdMatchCount(bool on);
  uint32_t stats_requests();
  // Channel utilisation from what crosses the air: the busy time of a channel and the time that passed, counted in
  // microseconds from the start of the simulated clock or the last restart of the count. A channel-information event
  // carries them for one channel (flags 0 as the scan enters it, 1 with the noise floor as it leaves).
  void RestartUtilisation();
  bool SendChanInfo(uint16_t freq, uint32_t flags);

  // Event builders (TLV blocks as the firmware sends them).
  static std::vector<uint8_t> UpdateStatsTlvs(uint32_t stats_id, const std::vector<std::vector<uint32_t>>& pdevs,
                                              const std::vector<std::vector<uint32_t>>& vdevs,
                                              const std::vector<std::vector<uint32_t>>& peers,
                                              const std::vector<std::vector<uint32_t>>& bcnflts);
  static std::vector<uint32_t> PdevRecord(const WmiPdevStats& s);
  static std::vector<uint32_t> VdevRecord(uint32_t vdev_id, const WmiVdevStats& s);
  static std::vector<uint32_t> PeerRecord(const uint8_t mac[6], const WmiPeerStats& s);
  static std::vector<uint8_t> ChanInfoTlvs(uint32_t error, uint32_t freq, uint32_t flags, int16_t nf, uint32_t rx_clear,
                                           uint32_t cycles);
  static std::vector<uint8_t> RoamTlvs(uint32_t vdev_id, uint32_t reason, int32_t rssi);
  static std::vector<uint8_t> MccBeaconIntervalTlvs(uint32_t vdev_id, uint32_t interval);
  static std::vector<uint8_t> FreqAvoidTlvs(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  static std::vector<uint8_t> ThermalTlvs(uint32_t temperature);
  static std::vector<uint8_t> TxPauseTlvs(uint32_t type, uint32_t action, uint32_t vdev_map, uint32_t peer_id,
                                          uint32_t tid_map);
  static std::vector<uint8_t> DcsTlvs(uint32_t interference_type);
  static std::vector<uint8_t> GpioInputTlvs(uint32_t gpio);
  static std::vector<uint8_t> LinkSpeedTlvs(const uint8_t mac[6], uint32_t kbps);
  // The transmit-power report: the 100-byte fixed part (words from offset 4 on, then the power bytes of 48-99) and
  // one target power per rate.
  static std::vector<uint8_t> TpcTlvs(const std::vector<uint32_t>& words, const std::vector<uint8_t>& limits,
                                      const std::vector<uint8_t>& powers);
  static std::vector<uint8_t> ProfileTlvs(const std::vector<uint32_t>& fixed, const std::vector<std::vector<uint32_t>>& profiles);
  // One byte-array TLV (RTT and OEM reports, dump pieces).
  static std::vector<uint8_t> ByteArrayTlvs(const std::vector<uint8_t>& bytes);

  // The service-ready and ready events as this configuration builds them (TLV blocks).
  static std::vector<uint8_t> ServiceReadyTlvs(const WmiFirmwareConfig& config);
  static std::vector<uint8_t> ReadyTlvs(const uint32_t abi[6], const uint8_t mac[6], uint32_t status);
  // The phy-error event of one report on a channel (TLV block).
  static std::vector<uint8_t> PhyErrTlvs(const air::RadarReport& report, uint32_t freq);

 private:
  void OnSetupComplete();
  void OnFrame(uint16_t service, const std::vector<uint8_t>& payload);
  void OnInit(const std::vector<uint8_t>& tlvs);
  void OnPeerFlush(const std::vector<uint8_t>& tlvs);
  void OnPktlog(uint32_t id, const std::vector<uint8_t>& tlvs);
  // Vdev, peer, key and power-save commands; the events and HTT messages they answer with are added to `out`.
  struct Reply {
    uint16_t service;
    std::vector<uint8_t> message;
  };
  void OnVdevCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  void OnPeerCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  // The air side, with lock_ held where it says "Locked".
  class Radio;
  void OnAirCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  // The management-receive event of a frame heard on the air.
  void MgmtRxLocked(const air::Bytes& mpdu, const air::RxInfo& rx, std::vector<Reply>& out);
  // The network-list offload's report of a match on `vdev`: its event, then the frame that showed the network.
  void NloReportLocked(uint32_t vdev, const air::Bytes& mpdu, const air::RxInfo& rx, std::vector<Reply>& out);
  void NloListenWhileAsleepLocked();
  void OnAir(const air::Bytes& mpdu, const air::RxInfo& rx);
  void OnAirData(const air::FrameView& f, const air::Bytes& mpdu);
  void OnPsPoll(const air::FrameView& f, const air::Bytes& mpdu, const air::RxInfo& rx);
  bool HoldForDozingPeerLocked(const std::vector<uint8_t>& mpdu, const air::TxParams& p);
  void SendHeldLocked(WmiPeer& peer, bool more_data);
  void FlushPsHeldLocked(WmiPeer& peer);
  void MarkTimLocked(uint32_t vdev_id, air::Bytes& beacon);
  void OnAirTxStatus(const air::TxStatus& status);
  void TransmitHostFrame(const AirFrame& frame);
  // The hardware's encryption of a data frame the host sends: with the receiver's pairwise key, or a group-addressed
  // one with the vdev's group key, CCMP with the next packet number of that key. Unchanged without a key.
  std::vector<uint8_t> ProtectLocked(const std::vector<uint8_t>& mpdu);
  // A protected unicast management frame from a peer, decrypted in place as the hardware does (header, CCMP
  // header and MIC kept, the body in the clear); *status gets the decrypt-error bit when the peer's pairwise key
  // does not open it.
  std::vector<uint8_t> OpenManagementLocked(const std::vector<uint8_t>& mpdu, uint32_t* status);
  // Answers a probe request from the probe-response templates of the access-point vdevs that are up (beacon
  // offload): true when one answered. A probe request answered here is not passed up to the host, which would answer
  // it a second time; the host sees only those the firmware leaves to it (a P2P device's, one no template matches).
  bool AnswerProbeLocked(const air::FrameView& f);
  void StartScanLocked(const std::vector<uint8_t>& t, std::vector<Reply>& out);
  void StopScanLocked(const std::vector<uint8_t>& t, std::vector<Reply>& out);
  void ScanStep(uint32_t scan_id);
  void SendProbes(uint32_t scan_id, uint32_t freq);
  void EndScanLocked(uint32_t reason, std::vector<Reply>& out);
  void EndScanForSuspendLocked(std::vector<Reply>& out);
  void TuneLocked(uint32_t freq);
  void BeaconTick(uint32_t vdev_id, uint64_t generation);
  void ScheduleBeaconLocked(uint32_t vdev_id);
  void SendBeaconLocked(uint32_t vdev_id, const std::vector<uint8_t>& frame);
  void ScheduleLinkWatchLocked(uint32_t vdev_id);
  void LinkWatchTick(uint32_t vdev_id, uint64_t generation);
  void HeardBssBeaconLocked(WmiVdev& v, int snr, std::vector<Reply>& out);
  void ReleaseAfterAbsence(uint32_t vdev_id);
  // A group owner's notice of absence: the host's schedule or oppps command taken, the notice's record as the
  // firmware reports it, and the notice-of-absence attribute its beacons carry.
  void SetGoAbsenceLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  std::vector<uint8_t> GoNoaRecordLocked(const WmiVdev& v) const;
  std::vector<uint8_t> GoBeaconP2pLocked(const WmiVdev& v) const;
  uint64_t NextTbttUsLocked(const WmiVdev& v) const;
  // Sends the frames held for an absent group owner (a vdev going down or away sends them at once).
  void FlushAbsenceHeldLocked(WmiVdev& v);
  void AddAddressLocked(const uint8_t mac[6]);
  void RemoveAddressLocked(const uint8_t mac[6]);
  // Sends what the air's timers produced, in order behind the replies of a command being handled.
  void Send(const std::vector<Reply>& replies);
  void SendInOrder(const std::vector<Reply>& replies);
  // Statistics, link speed, transmit power, dump, suspend and resume (a reply of service 0 is HTC's suspend-complete).
  void OnReportCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  // WoW commands; a data frame heard while WoW is enabled (true: taken, the host never sees it). The answer to an
  // ARP request comes back in `reply` for the caller to put on the air.
  void OnWowCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  bool OnWowDataLocked(const air::FrameView& f, const air::Bytes& mpdu, air::Bytes* reply);
  void WakeHostLocked(uint32_t vdev_id, uint32_t reason, uint32_t pattern_index, const air::Bytes& packet);
  // Keeps a data frame from the vdev's access point for the host's wake-up (as heard, protected or not).
  void HoldForWakeLocked(const WmiVdev& vdev, const air::Bytes& mpdu);
  void OnChatterCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out);
  // True when a filter took the frame (held back).
  bool CoalesceLocked(const WmiVdev& vdev, const air::FrameView& f, const air::Bytes& mpdu, uint16_t peer_id);
  // Moves the held frames to the release batch, which DeliverCoalesced hands to the data sink without the lock.
  void ReleaseCoalescedLocked();
  void DeliverCoalesced();
  WmiPeer* BssPeerLocked(const WmiVdev& vdev);
  std::optional<air::Bytes> OpenDataLocked(const WmiVdev& vdev, const air::FrameView& f, const air::Bytes& mpdu);
  void AnswerGroupRekeyLocked(const WmiVdev& vdev, const uint8_t* pdu, size_t len, air::Bytes* reply);
  // The GTK status (TLV block of one status) of the group-key offload in place.
  std::vector<uint8_t> GtkStatusLocked() const;

  chip::TargetChip& chip_;
  chip::ChipHtcFirmware& htc_;
  air::Medium& air_;
  WmiFirmwareConfig config_;
  std::unique_ptr<Radio> radio_;
  std::mutex lock_;
  // Held from a command's handling until its replies are sent: an event a command sets off on the air (the first
  // hop of a scan) cannot overtake the command's own reply (the scan's start).
  std::mutex order_;
  std::vector<WmiCommandRecord> commands_;
  std::optional<WmiInitRecord> init_;
  std::vector<std::pair<uint32_t, uint32_t>> pdev_params_;
  bool rfkill_radio_on_ = true;
  bool rfkill_silent_ = false;
  std::optional<WmiRegDomain> regdomain_;
  std::vector<WmiScanChannel> scan_channels_;
  std::vector<WmiScanBatch> scan_batches_;
  uint32_t service_ready_sent_ = 0;
  uint32_t ready_sent_ = 0;
  uint32_t radio_freq_ = 0;
  bool radio_dfs_ = false;
  uint32_t phyerr_events_ = 0;
  std::map<uint32_t, WmiVdev> vdevs_;
  std::vector<WmiPeer> peers_;
  std::vector<WmiHttPeerMessage> htt_peer_messages_;
  std::vector<std::string> errors_;
  uint32_t max_vdevs_ = 0, max_peers_ = 0;
  bool withhold_start_ = false, withhold_stopped_ = false, withhold_key_ = false;
  std::function<void(const std::vector<uint8_t>&, uint16_t)> data_sink_;
  std::function<void(uint32_t, const uint8_t*, uint32_t)> peer_flush_;
  std::function<void(uint32_t)> pktlog_sink_;
  // The air side.
  struct ScanRun {
    WmiScan scan;
    std::vector<uint32_t> freqs;  // the channels to visit
    size_t next = 0;
    uint32_t home_freq = 0;        // where the radio was when the scan started
    bool probe_on_beacon = false;  // on a passive channel: probe once a beacon is heard
    std::vector<air::Medium::TimerId> timers;
  };
  std::optional<ScanRun> scan_;
  std::vector<WmiScan> scans_;
  std::vector<WmiScanStep> scan_steps_;
  bool refuse_scans_ = false;
  bool stall_scans_ = false;
  bool ignore_scan_stops_ = false;
  uint32_t tuned_freq_ = 2412;
  uint16_t seq_ = 0;
  class HostFrames;
  std::unique_ptr<HostFrames> host_frames_;
  uint64_t next_cookie_ = 1;
  std::map<uint64_t, std::pair<uint64_t, bool>> host_by_cookie_;  // air cookie -> (HTT's cookie, group addressed)
  std::map<uint32_t, WmiNlo> nlo_;
  std::map<uint32_t, uint32_t> csa_reported_;  // vdev -> the new channel last reported
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> tx_pn_;  // (peer address, key index) -> last PN
  uint32_t mgmt_rx_events_ = 0;
  uint32_t default_roam_rssi_threshold_ = 20;
  uint32_t bmiss_intervals_ = 10;
  uint32_t roam_events_ = 0;
  uint32_t frames_held_for_absence_ = 0;
  uint32_t swba_events_ = 0;
  uint64_t beacon_generation_ = 0;  // a vdev going down or up again ends the earlier timers' run
  std::map<uint32_t, uint64_t> beacon_run_;
  // Reports.
  WmiPdevStats pdev_stats_;
  std::map<uint32_t, WmiVdevStats> vdev_stats_;
  std::vector<std::pair<std::vector<uint8_t>, WmiPeerStats>> peer_stats_;
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> link_speeds_;
  std::vector<uint8_t> pdev_dump_;
  bool withhold_suspend_ = false, suspended_ = false;
  struct WowPattern {
    uint32_t id = 0, size = 0;
    std::vector<uint8_t> pattern, mask;
  };
  struct WowArp {
    uint32_t flags = 0;
    uint8_t host_ip[4] = {}, mac[6] = {};
  };
  bool wow_enabled_ = false, wow_withhold_wake_ = false;
  std::atomic<bool> host_woken_{false};
  std::map<uint32_t, WowPattern> wow_patterns_;
  std::map<uint32_t, std::array<uint8_t, 6>> wow_magic_;  // vdev -> the address of its magic packet
  uint32_t wow_events_ = 0;
  std::vector<WowArp> wow_arp_;
  std::optional<std::vector<uint8_t>> wow_wake_;  // the wake event kept for the host's wake-up
  std::vector<std::pair<air::Bytes, air::RxInfo>> wow_held_mgmt_;  // the BSS's farewells heard while the host slept
  // Data frames for the sleeping host kept for its wake-up: the one that matched a wake pattern and what came after
  // the wake event; at most kWowHeldDataMax, later ones are dropped as a target's full buffer drops them.
  static constexpr size_t kWowHeldDataMax = 32;
  std::vector<WmiHeldFrame> wow_held_data_, wow_release_data_;
  std::function<void(const std::vector<WmiHeldFrame>&)> offload_sink_;
  // Hands the frames released at the wake-up to the offload sink, without the lock.
  void DeliverWowHeld();
  struct WowGtk {
    uint32_t vdev = 0, refreshes = 0;
    air::Bytes kek, kck;
    uint64_t replay = 0;
    std::optional<air::GroupKey> igtk;
  };
  std::optional<WowGtk> wow_gtk_;
  uint32_t gtk_rekeys_ = 0;
  uint32_t chatter_mode_ = 0;
  std::map<uint32_t, WmiCoalescingFilter> coalescing_filters_;
  std::vector<std::pair<air::Bytes, uint16_t>> coalesced_, coalesced_release_;  // (frame, peer id)
  uint32_t coalesced_matches_ = 0;
  bool withhold_match_count_ = false;
  uint32_t arp_answers_ = 0;
  uint32_t stats_requests_ = 0;
  uint64_t utilisation_epoch_ = 0;
};

}  // namespace vk::firmware
