// The air side of the simulated firmware: its radio on the medium, the scanner, management frames both ways,
// network-list offload matches and channel-switch reports.
//
// What a real target leaves open, this one does simply:
// - Scanner: one scan at a time (a start while one runs, or any start while scans are refused, answers
//   START_FAILED). STARTED at once; then for each channel of the request (the whole scan channel list when it names
//   none) a FOREIGN_CHANNEL event as the radio tunes there, probe requests after the probe delay and again every
//   repeat-probe time while the dwell lasts (never for passive scans; on a passive channel only once a beacon was
//   heard there), and the next channel after the dwell time (active or passive). At the end the radio goes back to its home channel (the last vdev
//   start's, else the one it left; BSS_CHANNEL when a vdev is started) and COMPLETED (reason 0) follows. A stop command naming the scan,
//   its vdev or every scan ends it at once with COMPLETED, reason 1, and the radio goes home; a stop that names
//   nothing running is ignored. Rest times are not spent on the home channel.
// - Every beacon and probe response heard while a scan runs, or from the BSS of an up station vdev (and every
//   beacon on the channel of a station vdev started and not yet up, as it joins), goes to the host
//   as MGMT_RX with the channel number, the SNR (signal + 96, so that the host's dBm is the signal), the rate in
//   kbit/s, the firmware phy mode of the channel and two receive chains. Other management frames go up when they
//   are addressed to a vdev's address, or are group addressed while an access-point vdev is up; probe requests
//   also while a scan of a P2P device vdev (subtype 1: its listen) is on their channel. An up access-point vdev
//   also passes up every other network's beacon heard on its channel: its host keeps its protection from them.
// - Access-point power save: the firmware holds the host's frames for a dozing peer and answers that peer's PS-Poll
//   (its own AID) with the oldest one, More Data while more wait. Any other PS-Poll to an up access-point vdev
//   (nothing held, another AID, a sender without a peer) goes up to the host as a received frame: the host answers
//   or refuses it, and its next frame for a dozing peer that polled goes out at once as the answer.
// - The host's frames come from the HTT layer (HttFirmware, which fetches them by bus address and completes them):
//   each goes on the air from the radio's current channel (4 attempts; management frames at 1 Mb/s in 2.4 GHz and
//   6 Mb/s in 5 GHz) and counts as acknowledged when it was, or when it was group addressed.
// - Network-list offload: while enabled for a vdev, the first beacon or probe response heard with one of its SSIDs
//   raises the match event for that vdev.
// - Link supervision of an up station vdev, from the beacons of its BSS: their SNR is averaged (each new beacon
//   weighs a quarter); an average below the roam RSSI threshold (the host's, else a default of 20 dB) raises one
//   roam event with reason low RSSI (3) and that average, and another only after the average rose 5 dB above the
//   threshold; no BSS beacon for 10 beacon intervals (the start request's, at least 100 TU) raises one roam event
//   with reason beacon miss (2), and another only after a beacon was heard again. Checked every 100 ms.
// - A P2P group owner's notice of absence: the last one heard in the beacons of an up station vdev's BSS is kept,
//   and the host's frames from that vdev are held while the owner is away and sent in order when it is back (a
//   beacon without one ends it).
// - The host's own group owner: its NoA schedule command (up to four descriptors; none clears it) and its oppps
//   command (opportunistic power save and CTWindow) make a new notice, its index one more. Each descriptor's start,
//   which the host counts from a TSF of 0, moves to this firmware's next TBTT of the vdev plus the start's offset
//   into its interval. The notice is reported at once with WMI_P2P_NOA_EVENTID (template mode) or in the NoA
//   record of the next software beacon alert (alert mode), marked changed; in template mode the firmware's beacons
//   carry its attribute inside the group owner's P2P element (a P2P element of its own when there is none, or no
//   room). While the first descriptor's absence lasts, the host's frames from the vdev are held and then sent in
//   order. Frames heard meanwhile are still taken.
// - Channel-switch reports: an up station vdev with channel-switch offload enabled gets one report per announced
//   new channel heard in its BSS's beacons.
// - Beacons of an up access-point vdev at every TBTT (its beacon interval from the start request). With the
//   beacon-offload service the firmware sends the last template it was given (timestamp filled) and reports
//   WMI_OFFLOAD_BCN_TX_STATUS_EVENTID with status 0, and answers probe requests for the wildcard or its SSID with
//   the probe-response template, except a group owner's (subtype 3) to a probe request with a P2P element, which
//   only its host answers (a group owner's P2P element from WMI_P2P_GO_SET_BEACON_IE last in its beacons);
//   without it, a software beacon alert (one TIM record and one NoA record, nothing
//   changed) asks the host for the beacon, which WMI_PDEV_SEND_BCN_CMDID hands over by bus address.
#include <algorithm>

#include "offload/wmi_tlv.h"
#include "platform/dma/sim_dma.h"
#include "sim/air/dot11.h"
#include "sim/air/wpa_crypto.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/firmware/wmi_firmware_internal.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint32_t kScanEventTag = 36, kMgmtRxTag = 44, kNloMatchTag = 191, kCsaEventTag = 58;
constexpr uint32_t kWakeReasonNlod = 0, kWakeReasonApLost = 1, kWakeReasonDeauth = 3, kWakeReasonDisassoc = 4;
// The wake events a host enables for a lost association (beacon miss, deauthentication, disassociation): any of
// them arms all three here.
constexpr uint32_t kWakeEventsAssocLost = 0x105;
constexpr uint32_t kSwbaTag = 67, kTimInfoTag = 68, kNoaInfoTag = 69, kBcnTxStatusTag = 222, kNoaEventTag = 223;
// A notice-of-absence record: its attribute word, then four descriptors of 20 octets (count at 4, duration at 8,
// interval at 12, start at 16).
constexpr size_t kNoaRecordBody = 84, kNoaDescriptorBytes = 20, kMaxGoNoaDescriptors = 4;
constexpr uint32_t kServiceBeaconOffload = 0;
constexpr uint64_t k100nsPerTu = 10240;
constexpr uint32_t kEvStarted = 0x1, kEvCompleted = 0x2, kEvBssChannel = 0x4, kEvForeign = 0x8,
                   kEvStartFailed = 0x40;
constexpr uint32_t kReasonCompleted = 0, kReasonCancelled = 1;
constexpr uint32_t kScanPassive = 0x1, kScanCck = 0x4;
constexpr uint32_t kStopVdevAll = 0x01000000, kStopAll = 0x04000000;
constexpr uint64_t k100nsPerMs = 10000;
constexpr uint32_t kRoamReasonBmiss = 2, kRoamReasonLowRssi = 3;
constexpr int kLowRssiHysteresisDb = 5;
constexpr uint64_t kLinkWatchPeriod100ns = 100 * k100nsPerMs;

std::vector<uint8_t> ScanEvent(uint32_t event, uint32_t reason, uint32_t freq, uint32_t requestor, uint32_t scan_id,
                               uint32_t vdev) {
  std::vector<uint8_t> body(24, 0);
  Put32(body, 0, event);
  Put32(body, 4, reason);
  Put32(body, 8, freq);
  Put32(body, 12, requestor);
  Put32(body, 16, scan_id);
  Put32(body, 20, vdev);
  return Message(WMI_SCAN_EVENTID, chip::WmiTlvBytes(kScanEventTag, body));
}

std::optional<air::Channel> ChannelOf(uint32_t freq) {
  auto c = air::Channel::FromFrequency(static_cast<uint16_t>(freq));
  if (!c || !air::IsValidChannel(*c)) return std::nullopt;
  return c;
}

// The firmware phy mode of a frame heard on a channel: 11A on 5 GHz, 11B for a CCK rate, else 11G.
uint32_t FwPhyMode(const air::Channel& c, uint16_t rate_500kbps) {
  if (c.band == air::Band::k5GHz) return 0;
  return rate_500kbps == 2 || rate_500kbps == 4 || rate_500kbps == 11 || rate_500kbps == 22 ? 2 : 1;
}

std::string SsidOfFrame(const air::FrameView& f) {
  auto body = air::ParseBeacon(f.body, f.body_len);
  return body ? air::SsidOf(body->elements) : std::string();
}

}  // namespace

class WmiFirmware::Radio : public air::Participant {
 public:
  explicit Radio(WmiFirmware& fw) : fw_(fw) {}
  void OnReceive(const air::Bytes& mpdu, const air::RxInfo& rx) override { fw_.OnAir(mpdu, rx); }
  void OnTxStatus(const air::TxStatus& status) override { fw_.OnAirTxStatus(status); }

 private:
  WmiFirmware& fw_;
};

WmiFirmware::WmiFirmware(chip::TargetChip& chip, chip::ChipHtcFirmware& htc, air::Medium& air,
                         const WmiFirmwareConfig& config)
    : chip_(chip),
      htc_(htc),
      air_(air),
      config_(config),
      radio_(std::make_unique<Radio>(*this)),
      host_frames_(std::make_unique<HostFrames>(*this)) {
  air_.Attach(radio_.get(), "firmware", air::Channel::Of(1));
  htc_.on_setup_complete = [this] { OnSetupComplete(); };
  htc_.on_service_frame = [this](uint16_t service, const std::vector<uint8_t>& payload) { OnFrame(service, payload); };
}

WmiFirmware::~WmiFirmware() {
  chip_.Flush();
  htc_.on_setup_complete = nullptr;
  htc_.on_service_frame = nullptr;
  air_.Detach(radio_.get());
}

void WmiFirmware::Send(const std::vector<Reply>& replies) {
  std::lock_guard<std::mutex> order(order_);
  SendInOrder(replies);
}

// A reply of service 0 is HTC's suspend-complete message.
void WmiFirmware::SendInOrder(const std::vector<Reply>& replies) {
  for (const Reply& r : replies) {
    if (r.service == 0) {
      htc_.SendSuspendComplete();
    } else {
      htc_.SendToService(r.service, r.message);
    }
  }
}

void WmiFirmware::TuneLocked(uint32_t freq) {
  auto c = ChannelOf(freq);
  if (!c) return;
  tuned_freq_ = freq;
  air_.Tune(radio_.get(), *c);
}

void WmiFirmware::AddAddressLocked(const uint8_t mac[6]) {
  air::Mac m;
  std::memcpy(m.data(), mac, 6);
  air_.AddAddress(radio_.get(), m);
}

void WmiFirmware::RemoveAddressLocked(const uint8_t mac[6]) {
  air::Mac m;
  std::memcpy(m.data(), mac, 6);
  air_.RemoveAddress(radio_.get(), m);
}

// ----- Commands -------------------------------------------------------------------------------------------------------

void WmiFirmware::OnAirCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  switch (id) {
    case WMI_ROAM_SCAN_RSSI_THRESHOLD:
      if (t.size() >= 12) {
        auto v = vdevs_.find(Get32(t.data() + 4));
        if (v != vdevs_.end()) v->second.roam_rssi_threshold = Get32(t.data() + 8);
      }
      break;
    case WMI_START_SCAN_CMDID:
      return StartScanLocked(t, out);
    case WMI_STOP_SCAN_CMDID:
      return StopScanLocked(t, out);
    case WMI_NETWORK_LIST_OFFLOAD_CONFIG_CMDID: {
      if (t.size() < 64) return;
      const uint32_t flags = Get32(t.data() + 4), vdev = Get32(t.data() + 8);
      if (flags & 0x1) {
        nlo_.erase(vdev);
        return;
      }
      WmiNlo n;
      n.flags = flags;
      const uint32_t nets = Get32(t.data() + 48), chans = Get32(t.data() + 52);
      size_t at = 64;
      for (uint32_t i = 0; i < nets && at + 76 <= t.size(); i++, at += 76) {
        const uint32_t len = std::min<uint32_t>(Get32(t.data() + at + 8), 32);
        if (Get32(t.data() + at + 4) != 0) n.ssids.emplace_back((const char*)t.data() + at + 12, len);
      }
      at += 4;
      for (uint32_t i = 0; i < chans && at + 4 <= t.size(); i++, at += 4) n.channels.push_back(Get32(t.data() + at));
      nlo_[vdev] = n;
      return;
    }
    case WMI_BCN_TMPL_CMDID:
    case WMI_PRB_TMPL_CMDID: {
      const bool beacon = id == WMI_BCN_TMPL_CMDID;
      const size_t frame_at = beacon ? 32 : 28;
      if (t.size() < frame_at) return;
      auto it = vdevs_.find(Get32(t.data() + 4));
      const uint32_t len = Get32(t.data() + (beacon ? 12 : 8));
      if (it == vdevs_.end() || frame_at + len > t.size()) return;
      (beacon ? it->second.beacon_tmpl : it->second.prb_tmpl).assign(t.begin() + (ptrdiff_t)frame_at,
                                                                     t.begin() + (ptrdiff_t)(frame_at + len));
      return;
    }
    case WMI_P2P_GO_SET_BEACON_IE: {
      if (t.size() < 16) return;
      auto it = vdevs_.find(Get32(t.data() + 4));
      const uint32_t len = Get32(t.data() + 8);
      if (it == vdevs_.end() || 16 + (size_t)len > t.size()) return;
      it->second.p2p_beacon_ie.assign(t.begin() + 16, t.begin() + 16 + (ptrdiff_t)len);
      return;
    }
    case WMI_PDEV_SEND_BCN_CMDID: {
      if (t.size() < 24) return;
      const uint32_t vdev = Get32(t.data() + 4), len = Get32(t.data() + 8), frag = Get32(t.data() + 12);
      std::vector<uint8_t> frame(std::min<uint32_t>(len, 2500));
      if (vdevs_.count(vdev) == 0 || frame.size() < 24 || !dma::Read(frag, frame.data(), frame.size())) {
        errors_.push_back("beacon by reference not readable");
        return;
      }
      SendBeaconLocked(vdev, frame);
      return;
    }
    case WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID:
    case WMI_P2P_SET_OPPPS_PARAM_CMDID:
      return SetGoAbsenceLocked(id, t, out);
    case WMI_CSA_OFFLOAD_ENABLE_CMDID: {
      if (t.size() < 12) return;
      auto it = vdevs_.find(Get32(t.data() + 4));
      if (it != vdevs_.end()) it->second.csa_offload = Get32(t.data() + 8) != 0;
      return;
    }
    default:
      return;
  }
}

void WmiFirmware::StartScanLocked(const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  if (t.size() < 104) return;
  WmiScan s;
  s.scan_id = Get32(t.data() + 4);
  s.requestor = Get32(t.data() + 8);
  s.vdev_id = Get32(t.data() + 12);
  s.priority = Get32(t.data() + 16);
  s.dwell_active = Get32(t.data() + 24);
  s.dwell_passive = Get32(t.data() + 28);
  s.min_rest = Get32(t.data() + 32);
  s.max_rest = Get32(t.data() + 36);
  s.repeat_probe = Get32(t.data() + 40);
  s.probe_delay = Get32(t.data() + 56);
  s.ctrl_flags = Get32(t.data() + 60);
  const uint32_t nchan = Get32(t.data() + 68), nbssid = Get32(t.data() + 72), nssid = Get32(t.data() + 76);
  const uint32_t ie_len = Get32(t.data() + 80);
  size_t at = 92;
  for (uint32_t i = 0; i < nchan && at + 4 <= t.size(); i++, at += 4) s.channels.push_back(Get32(t.data() + at));
  at += 4;
  for (uint32_t i = 0; i < nssid && at + 36 <= t.size(); i++, at += 36) {
    s.ssids.emplace_back((const char*)t.data() + at + 4, std::min<uint32_t>(Get32(t.data() + at), 32));
  }
  at += 4;
  for (uint32_t i = 0; i < nbssid && at + 8 <= t.size(); i++, at += 8) {
    std::array<uint8_t, 6> b;
    std::memcpy(b.data(), t.data() + at, 6);
    s.bssids.push_back(b);
  }
  at += 4;
  if (at + ie_len <= t.size()) s.ies.assign(t.begin() + (ptrdiff_t)at, t.begin() + (ptrdiff_t)(at + ie_len));
  scans_.push_back(s);
  const uint64_t now = air::Medium::Now100ns();
  if (scan_ || refuse_scans_) {
    scan_steps_.push_back({WmiScanStep::kStartFailed, s.scan_id, 0, now});
    out.push_back({WMI_CONTROL_SVC, ScanEvent(kEvStartFailed, kReasonCompleted, 0, s.requestor, s.scan_id, s.vdev_id)});
    return;
  }
  ScanRun run;
  run.scan = s;
  run.home_freq = radio_freq_ != 0 ? radio_freq_ : tuned_freq_;
  if (!s.channels.empty()) {
    run.freqs = s.channels;
  } else {
    for (const WmiScanChannel& c : scan_channels_) run.freqs.push_back(c.freq);
  }
  scan_ = run;
  scan_steps_.push_back({WmiScanStep::kStarted, s.scan_id, 0, now});
  out.push_back({WMI_CONTROL_SVC, ScanEvent(kEvStarted, kReasonCompleted, 0, s.requestor, s.scan_id, s.vdev_id)});
  const uint32_t scan_id = s.scan_id;
  if (stall_scans_) return;
  scan_->timers.push_back(air_.Schedule(radio_.get(), 0, [this, scan_id] { ScanStep(scan_id); }));
}

void WmiFirmware::StopScanLocked(const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  if (t.size() < 20 || !scan_ || ignore_scan_stops_) return;
  const uint32_t scan_id = Get32(t.data() + 8), type = Get32(t.data() + 12), vdev = Get32(t.data() + 16);
  const bool match = type == kStopAll || (type == kStopVdevAll && vdev == scan_->scan.vdev_id) ||
                     (type == 0 && scan_id == scan_->scan.scan_id);
  if (match) EndScanLocked(kReasonCancelled, out);
}

void WmiFirmware::EndScanForSuspendLocked(std::vector<Reply>& out) {
  if (scan_) EndScanLocked(kReasonCancelled, out);
}

void WmiFirmware::EndScanLocked(uint32_t reason, std::vector<Reply>& out) {
  const WmiScan s = scan_->scan;
  const uint32_t home = radio_freq_ != 0 ? radio_freq_ : scan_->home_freq;
  for (air::Medium::TimerId id : scan_->timers) air_.Cancel(id);
  scan_.reset();
  scan_steps_.push_back(
      {reason == kReasonCancelled ? WmiScanStep::kCancelled : WmiScanStep::kCompleted, s.scan_id, 0,
       air::Medium::Now100ns()});
  TuneLocked(home);
  const bool started = std::any_of(vdevs_.begin(), vdevs_.end(), [](const auto& v) { return v.second.started; });
  if (started) {
    out.push_back({WMI_CONTROL_SVC, ScanEvent(kEvBssChannel, kReasonCompleted, tuned_freq_, s.requestor, s.scan_id,
                                              s.vdev_id)});
  }
  out.push_back({WMI_CONTROL_SVC, ScanEvent(kEvCompleted, reason, 0, s.requestor, s.scan_id, s.vdev_id)});
}

void WmiFirmware::ScanStep(uint32_t scan_id) {
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!scan_ || scan_->scan.scan_id != scan_id) return;
    ScanRun& run = *scan_;
    run.timers.clear();
    // Channels the radio cannot tune to are passed over.
    while (run.next < run.freqs.size() && !ChannelOf(run.freqs[run.next])) run.next++;
    if (run.next == run.freqs.size()) {
      EndScanLocked(kReasonCompleted, out);
    } else {
      const uint32_t freq = run.freqs[run.next++];
      TuneLocked(freq);
      scan_steps_.push_back({WmiScanStep::kHop, scan_id, freq, air::Medium::Now100ns()});
      out.push_back({WMI_CONTROL_SVC, ScanEvent(kEvForeign, kReasonCompleted, freq, run.scan.requestor, scan_id,
                                                run.scan.vdev_id)});
      bool passive_channel = false;
      for (const WmiScanChannel& c : scan_channels_)
        if (c.freq == freq && (c.info & 0x80)) passive_channel = true;
      const bool active = !(run.scan.ctrl_flags & kScanPassive) && !passive_channel;
      run.probe_on_beacon = !(run.scan.ctrl_flags & kScanPassive) && passive_channel;
      const uint32_t dwell = std::max<uint32_t>(active ? run.scan.dwell_active : run.scan.dwell_passive, 1);
      if (active) {
        for (uint32_t at = run.scan.probe_delay; at < dwell;) {
          run.timers.push_back(air_.Schedule(radio_.get(), at * k100nsPerMs,
                                             [this, scan_id, freq] { SendProbes(scan_id, freq); }));
          if (run.scan.repeat_probe == 0) break;
          at += run.scan.repeat_probe;
        }
      }
      run.timers.push_back(air_.Schedule(radio_.get(), dwell * k100nsPerMs, [this, scan_id] { ScanStep(scan_id); }));
    }
  }
  Send(out);
}

void WmiFirmware::SendProbes(uint32_t scan_id, uint32_t freq) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!scan_ || scan_->scan.scan_id != scan_id || tuned_freq_ != freq) return;
  const WmiScan& s = scan_->scan;
  air::Mac sa{};
  std::memcpy(sa.data(), config_.mac, 6);
  auto v = vdevs_.find(s.vdev_id);
  if (v != vdevs_.end()) std::memcpy(sa.data(), v->second.mac, 6);
  air::Mac bssid = air::kBroadcast;
  if (!s.bssids.empty()) std::memcpy(bssid.data(), s.bssids[0].data(), 6);
  const bool g2 = freq < 3000;
  const air::Bytes rates = g2 ? air::Bytes{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}
                              : air::Bytes{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
  std::vector<std::string> ssids = s.ssids;
  if (ssids.empty()) ssids.emplace_back();
  for (const std::string& ssid : ssids) {
    air::Bytes frame = air::MgmtHeader(air::kProbeReq, air::kBroadcast, sa, bssid, static_cast<uint16_t>(seq_++ & 0xFFF));
    air::AppendElement(&frame, air::kEidSsid, air::Bytes(ssid.begin(), ssid.end()));
    air::AppendElement(&frame, air::kEidRates, rates);
    if (g2) air::AppendElement(&frame, air::kEidExtRates, air::Bytes{0x30, 0x48, 0x60, 0x6C});
    frame.insert(frame.end(), s.ies.begin(), s.ies.end());
    air::TxParams p;
    p.rate_500kbps = g2 && (s.ctrl_flags & kScanCck) ? 2 : 12;
    air_.Transmit(radio_.get(), frame, p);
    scan_steps_.push_back({WmiScanStep::kProbe, scan_id, freq, air::Medium::Now100ns()});
  }
}

// ----- Beacons --------------------------------------------------------------------------------------------------------

void WmiFirmware::ScheduleBeaconLocked(uint32_t vdev_id) {
  const uint64_t generation = ++beacon_generation_;
  beacon_run_[vdev_id] = generation;
  const uint32_t tu = std::max<uint32_t>(vdevs_[vdev_id].beacon_interval, 10);
  vdevs_[vdev_id].tbtt_base_100ns = air::Medium::Now100ns() + tu * k100nsPerTu;
  air_.Schedule(radio_.get(), tu * k100nsPerTu, [this, vdev_id, generation] { BeaconTick(vdev_id, generation); });
}

void WmiFirmware::BeaconTick(uint32_t vdev_id, uint64_t generation) {
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto run = beacon_run_.find(vdev_id);
    auto it = vdevs_.find(vdev_id);
    if (run == beacon_run_.end() || run->second != generation || it == vdevs_.end() || !it->second.up) return;
    const uint32_t tu = std::max<uint32_t>(it->second.beacon_interval, 10);
    air_.Schedule(radio_.get(), tu * k100nsPerTu, [this, vdev_id, generation] { BeaconTick(vdev_id, generation); });
    const bool offload = std::find(config_.services.begin(), config_.services.end(), kServiceBeaconOffload) !=
                         config_.services.end();
    if (offload) {
      if (it->second.beacon_tmpl.empty()) return;
      // The template and the group owner's element share the template room (the notice's attribute has its own).
      if (it->second.beacon_tmpl.size() + it->second.p2p_beacon_ie.size() > config_.bcn_template_cap) {
        errors_.push_back("beacon of vdev " + std::to_string(vdev_id) + " beyond the template size");
        return;
      }
      std::vector<uint8_t> frame = it->second.beacon_tmpl;
      const std::vector<uint8_t> p2p = GoBeaconP2pLocked(it->second);
      frame.insert(frame.end(), p2p.begin(), p2p.end());
      SendBeaconLocked(vdev_id, frame);
      std::vector<uint8_t> status(8, 0);
      Put32(status, 0, vdev_id);
      out.push_back({WMI_CONTROL_SVC, Message(WMI_OFFLOAD_BCN_TX_STATUS_EVENTID,
                                              chip::WmiTlvBytes(kBcnTxStatusTag, status))});
    } else {
      std::vector<uint8_t> map(4, 0);
      Put32(map, 0, 1u << (vdev_id & 31));
      std::vector<uint8_t> tim(32, 0);
      Put32(tim, 0, 1);  // bitmap length
      std::vector<uint8_t> block = chip::WmiTlvBytes(kSwbaTag, map);
      Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, chip::WmiTlvBytes(kTimInfoTag, tim)));
      // The NoA record says changed once after the group owner's notice changed.
      std::vector<uint8_t> noa(kNoaRecordBody, 0);
      if (it->second.go_noa_report_pending) {
        noa = GoNoaRecordLocked(it->second);
        it->second.go_noa_report_pending = false;
      }
      Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, chip::WmiTlvBytes(kNoaInfoTag, noa)));
      out.push_back({WMI_CONTROL_SVC, Message(WMI_HOST_SWBA_EVENTID, block)});
      swba_events_++;
    }
  }
  Send(out);
}

void WmiFirmware::SendBeaconLocked(uint32_t vdev_id, const std::vector<uint8_t>& frame) {
  if (frame.size() < 32) return;
  air::Bytes b = frame;
  const uint64_t us = air::Medium::Now100ns() / 10;
  std::memcpy(b.data() + 24, &us, 8);
  MarkTimLocked(vdev_id, b);
  air::TxParams p;
  p.rate_500kbps = tuned_freq_ < 3000 ? 2 : 12;
  air_.Transmit(radio_.get(), std::move(b), p);
  vdevs_[vdev_id].beacons_sent++;
}

// ----- Access-point power save -----------------------------------------------------------------------------------------

// The TIM of an access point's beacon gets the bit of every peer with frames held (the template's bitmap starts at
// octet 0; an association id beyond it stays unmarked, as the template has no room for it).
void WmiFirmware::MarkTimLocked(uint32_t vdev_id, air::Bytes& beacon) {
  auto v = vdevs_.find(vdev_id);
  if (v == vdevs_.end() || v->second.type != 1 || beacon.size() < 36) return;
  auto elements = air::ParseElements(beacon.data() + 36, beacon.size() - 36);
  if (!elements) return;
  const air::Element* tim = air::FindElement(*elements, air::kEidTim);
  if (tim == nullptr || tim->len < 4 || (tim->data[2] & 0xFE) != 0) return;
  const size_t at = (size_t)(tim->data - beacon.data());
  for (const WmiPeer& p : peers_) {
    if (p.vdev_id != vdev_id || p.ps_held.empty() || p.aid == 0) continue;
    const size_t octet = p.aid / 8u;
    if (octet < (size_t)tim->len - 3) beacon[at + 3 + octet] |= (uint8_t)(1u << (p.aid % 8));
  }
}

bool WmiFirmware::HoldForDozingPeerLocked(const std::vector<uint8_t>& mpdu, const air::TxParams& p) {
  for (WmiPeer& peer : peers_) {
    if (!peer.dozing || !SameMac(peer.mac, mpdu.data() + 4)) continue;
    auto v = vdevs_.find(peer.vdev_id);
    if (v == vdevs_.end() || v->second.type != 1 || !SameMac(v->second.mac, mpdu.data() + 10)) continue;
    if (peer.poll_to_host && peer.ps_held.empty()) {
      peer.poll_to_host = false;
      return false;
    }
    peer.ps_held.push_back({mpdu, p});
    return true;
  }
  return false;
}

// The oldest held frame goes out, protected now (its packet number in the order frames leave).
void WmiFirmware::SendHeldLocked(WmiPeer& peer, bool more_data) {
  auto [mpdu, p] = std::move(peer.ps_held.front());
  peer.ps_held.erase(peer.ps_held.begin());
  if (more_data) mpdu[1] |= (uint8_t)(air::kFcMoreData >> 8);
  else mpdu[1] &= (uint8_t)~(air::kFcMoreData >> 8);
  air_.Transmit(radio_.get(), ProtectLocked(mpdu), p);
}

void WmiFirmware::FlushPsHeldLocked(WmiPeer& peer) {
  while (!peer.ps_held.empty()) SendHeldLocked(peer, false);
}

void WmiFirmware::OnPsPoll(const air::FrameView& f, const air::Bytes& mpdu, const air::RxInfo& rx) {
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (wow_enabled_) return;
    bool ours = false;
    for (const auto& [id, v] : vdevs_) ours |= v.type == 1 && v.up && SameMac(v.mac, f.a1.data());
    if (!ours) return;
    for (WmiPeer& peer : peers_) {
      if (!SameMac(peer.mac, f.a2.data())) continue;
      auto v = vdevs_.find(peer.vdev_id);
      if (v == vdevs_.end() || v->second.type != 1 || !v->second.up || !SameMac(v->second.mac, f.a1.data())) continue;
      // The poll's AID field carries the two top bits set; only the station's own id fetches what is held for it.
      if (peer.aid != 0 && (f.duration & 0x3FFF) == peer.aid) {
        if (!peer.ps_held.empty()) return SendHeldLocked(peer, peer.ps_held.size() > 1);
        peer.poll_to_host = true;
      }
      break;
    }
    // Nothing held for the poll, a wrong AID or a sender without a peer: the host answers (or refuses) it.
    MgmtRxLocked(mpdu, rx, out);
  }
  Send(out);
}

// ----- The host's frames (from the HTT layer) ---------------------------------------------------------------------------

class WmiFirmware::HostFrames : public AirOutput {
 public:
  explicit HostFrames(WmiFirmware& fw) : fw_(fw) {}
  void Transmit(const AirFrame& frame) override { fw_.TransmitHostFrame(frame); }

 private:
  WmiFirmware& fw_;
};

AirOutput& WmiFirmware::RadioOutput() { return *host_frames_; }

void WmiFirmware::TransmitHostFrame(const AirFrame& frame) {
  if (frame.mpdu.size() < 24) {
    if (host_frames_->on_status) host_frames_->on_status(frame.cookie, false);
    return;
  }
  const bool group = (frame.mpdu[4] & 1) != 0;
  const bool mgmt = (frame.mpdu[0] & 0x0C) == 0;
  air::TxParams p;
  std::vector<uint8_t> mpdu;
  {
    std::lock_guard<std::mutex> lk(lock_);
    p.rate_500kbps = mgmt ? (tuned_freq_ < 3000 ? 2 : 12) : frame.rate_500kbps;
    p.max_attempts = 4;
    p.cookie = next_cookie_++;
    host_by_cookie_[p.cookie] = {frame.cookie, group};
    if (!group && !mgmt && HoldForDozingPeerLocked(frame.mpdu, p)) return;
    mpdu = ProtectLocked(frame.mpdu);
    // A client of an absent group owner keeps its frames until the owner is back; an absent group owner keeps the
    // frames for its clients.
    for (auto& [id, v] : vdevs_) {
      if ((v.type != 1 && v.type != 2) || !v.up || !SameMac(v.mac, frame.mpdu.data() + 10)) continue;
      uint64_t back_us = 0;
      const bool absent = v.bss_noa && air::AbsentAt(*v.bss_noa, air::Medium::Now100ns() / 10, &back_us);
      if (!absent && v.absence_held.empty()) break;
      v.absence_held.push_back({std::move(mpdu), p});
      frames_held_for_absence_++;
      if (absent && !v.absence_release_armed) {
        v.absence_release_armed = true;
        const uint32_t vdev_id = id;
        air_.Schedule(radio_.get(), back_us * 10 - air::Medium::Now100ns(), [this, vdev_id] { ReleaseAfterAbsence(vdev_id); });
      }
      return;
    }
  }
  air_.Transmit(radio_.get(), std::move(mpdu), p);
}

void WmiFirmware::ReleaseAfterAbsence(uint32_t vdev_id) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = vdevs_.find(vdev_id);
  if (it == vdevs_.end()) return;
  WmiVdev& v = it->second;
  v.absence_release_armed = false;
  uint64_t back_us = 0;
  if (v.bss_noa && air::AbsentAt(*v.bss_noa, air::Medium::Now100ns() / 10, &back_us)) {
    v.absence_release_armed = true;
    air_.Schedule(radio_.get(), back_us * 10 - air::Medium::Now100ns(), [this, vdev_id] { ReleaseAfterAbsence(vdev_id); });
    return;
  }
  FlushAbsenceHeldLocked(v);
}

void WmiFirmware::FlushAbsenceHeldLocked(WmiVdev& v) {
  // Transmit never calls out: the frames go in order with the lock held, and their outcomes come as any frame's.
  for (auto& [mpdu, p] : v.absence_held) air_.Transmit(radio_.get(), std::move(mpdu), p);
  v.absence_held.clear();
  if (!v.up) v.bss_noa.reset();
}

// ----- The host's group owner: its notice of absence ---------------------------------------------------------------

uint64_t WmiFirmware::NextTbttUsLocked(const WmiVdev& v) const {
  const uint64_t now = air::Medium::Now100ns();
  const uint64_t period = uint64_t{std::max<uint32_t>(v.beacon_interval, 10)} * k100nsPerTu;
  uint64_t next = v.tbtt_base_100ns;
  if (now > next) next += (now - next + period - 1) / period * period;
  return next / 10;
}

void WmiFirmware::SetGoAbsenceLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  if (t.size() < 12) return;
  const uint32_t vid = Get32(t.data() + 4);
  auto it = vdevs_.find(vid);
  if (it == vdevs_.end()) return errors_.push_back("NoA command for unknown vdev " + std::to_string(vid));
  WmiVdev& v = it->second;
  if (v.type != 1) return errors_.push_back("NoA command for vdev " + std::to_string(vid) + " not a group owner");
  if (id == WMI_P2P_SET_OPPPS_PARAM_CMDID) {
    v.go_oppps_ctwindow = (uint8_t)Get32(t.data() + 8);
  } else {
    if (t.size() < 16) return;
    const uint32_t n = Get32(t.data() + 12);
    if (n > kMaxGoNoaDescriptors || (n != 0 && t.size() < 20 + n * kNoaDescriptorBytes)) {
      return errors_.push_back("NoA command with a bad descriptor count");
    }
    const uint64_t tbtt = NextTbttUsLocked(v);
    v.go_noa.clear();
    for (uint32_t k = 0; k < n; k++) {
      const uint8_t* d = t.data() + 20 + k * kNoaDescriptorBytes;
      air::NoticeOfAbsence a;
      a.count = (uint8_t)Get32(d + 4);
      a.duration_us = Get32(d + 8);
      a.interval_us = Get32(d + 12);
      a.start_us = (uint32_t)(tbtt + (a.interval_us != 0 ? Get32(d + 16) % a.interval_us : 0));
      v.go_noa.push_back(a);
    }
  }
  v.go_noa_index++;
  for (air::NoticeOfAbsence& a : v.go_noa) {
    a.index = v.go_noa_index;
    a.ctwindow_opps = (uint8_t)((v.go_oppps_ctwindow >> 1) | (v.go_oppps_ctwindow & 1) << 7);
  }
  if (v.go_noa.empty()) {
    v.bss_noa.reset();
  } else {
    v.bss_noa = v.go_noa.front();
  }
  const bool offload = std::find(config_.services.begin(), config_.services.end(), kServiceBeaconOffload) !=
                       config_.services.end();
  if (!offload) {
    v.go_noa_report_pending = true;
    return;
  }
  std::vector<uint8_t> fixed(4, 0);
  Put32(fixed, 0, vid);
  std::vector<uint8_t> block = chip::WmiTlvBytes(kNoaEventTag, fixed);
  Append(block, chip::WmiTlvBytes(kNoaInfoTag, GoNoaRecordLocked(v)));
  out.push_back({WMI_CONTROL_SVC, Message(WMI_P2P_NOA_EVENTID, block)});
}

std::vector<uint8_t> WmiFirmware::GoNoaRecordLocked(const WmiVdev& v) const {
  std::vector<uint8_t> rec(kNoaRecordBody, 0);
  const uint32_t n = (uint32_t)v.go_noa.size();
  Put32(rec, 0, 1u | uint32_t{v.go_noa_index} << 8 | uint32_t{v.go_oppps_ctwindow} << 16 | n << 24);
  for (uint32_t k = 0; k < n; k++) {
    const size_t at = 4 + k * kNoaDescriptorBytes;
    rec[at + 4] = v.go_noa[k].count;
    Put32(rec, at + 8, v.go_noa[k].duration_us);
    Put32(rec, at + 12, v.go_noa[k].interval_us);
    Put32(rec, at + 16, v.go_noa[k].start_us);
  }
  return rec;
}

std::vector<uint8_t> WmiFirmware::GoBeaconP2pLocked(const WmiVdev& v) const {
  std::vector<uint8_t> ie = v.p2p_beacon_ie;
  if (v.go_noa.empty() && v.go_oppps_ctwindow == 0) return ie;
  std::vector<uint8_t> attr = {12, 0, 0, v.go_noa_index, (uint8_t)((v.go_oppps_ctwindow >> 1) | (v.go_oppps_ctwindow & 1) << 7)};
  for (const air::NoticeOfAbsence& a : v.go_noa) {
    attr.push_back(a.count);
    for (uint32_t x : {a.duration_us, a.interval_us, a.start_us})
      for (int i = 0; i < 4; i++) attr.push_back((uint8_t)(x >> (8 * i)));
  }
  attr[1] = (uint8_t)(attr.size() - 3);
  const bool p2p = ie.size() >= 6 && ie[0] == 221 && ie[1] >= 4 && (size_t)ie[1] + 2 == ie.size() && ie[2] == 0x50 &&
                   ie[3] == 0x6F && ie[4] == 0x9A && ie[5] == 9;
  if (p2p && ie[1] + attr.size() <= 255) {
    ie.insert(ie.end(), attr.begin(), attr.end());
    ie[1] = (uint8_t)(ie.size() - 2);
    return ie;
  }
  ie.insert(ie.end(), {221, (uint8_t)(4 + attr.size()), 0x50, 0x6F, 0x9A, 9});
  ie.insert(ie.end(), attr.begin(), attr.end());
  return ie;
}

uint32_t WmiFirmware::frames_held_for_absence() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return frames_held_for_absence_;
}

std::vector<uint8_t> WmiFirmware::ProtectLocked(const std::vector<uint8_t>& mpdu) {
  constexpr uint32_t kCipherCcmp = 4;
  if ((mpdu[1] & 0x40) != 0) return mpdu;
  const uint8_t* receiver = mpdu.data() + 4;
  const uint8_t* transmitter = mpdu.data() + 10;
  const bool group = (receiver[0] & 1) != 0;
  const bool mgmt = (mpdu[0] & 0x0C) == 0;
  // Data frames, and robust unicast management frames to a peer that agreed to protect them.
  if (!mgmt && (mpdu[0] & 0x0C) != 0x08) return mpdu;
  if (mgmt) {
    const auto view = air::ParseFrame(mpdu);
    if (group || !view || !air::IsRobustMgmt(*view)) return mpdu;
  }
  const WmiVdev* vdev = nullptr;
  for (const auto& [id, v] : vdevs_)
    if (SameMac(v.mac, transmitter)) vdev = &v;
  if (vdev == nullptr) return mpdu;
  for (const WmiPeer& peer : peers_) {
    if (peer.vdev_id != vdev->id || (!group && !SameMac(peer.mac, receiver)) || (mgmt && !peer.pmf)) continue;
    for (const WmiKey& k : peer.keys) {
      if (((k.flags & kWmiKeyFlagGroup) != 0) != group || k.cipher != kCipherCcmp || k.material.size() < 16) continue;
      uint64_t& pn = tx_pn_[{MacKey(peer.mac), k.key_ix}];
      const air::Bytes tk(k.material.begin(), k.material.begin() + 16);
      return air::CcmpEncrypt(tk, mpdu.data(), mpdu.size(), ++pn, (uint8_t)(group ? k.key_ix : 0));
    }
  }
  return mpdu;
}

std::vector<uint8_t> WmiFirmware::OpenManagementLocked(const std::vector<uint8_t>& mpdu, uint32_t* status) {
  constexpr uint32_t kCipherCcmp = 4, kStatusDecryptError = 0x08;
  constexpr size_t kHeader = 24, kCcmpHeader = 8, kMic = 8;
  if (mpdu.size() < kHeader + kCcmpHeader + kMic || (mpdu[1] & 0x40) == 0 || (mpdu[4] & 1) != 0) return mpdu;
  for (const WmiPeer& peer : peers_) {
    if (!SameMac(peer.mac, mpdu.data() + 10)) continue;
    const auto vdev = vdevs_.find(peer.vdev_id);
    if (vdev == vdevs_.end() || !SameMac(vdev->second.mac, mpdu.data() + 4)) continue;
    for (const WmiKey& k : peer.keys) {
      if ((k.flags & kWmiKeyFlagGroup) != 0 || k.cipher != kCipherCcmp || k.material.size() < 16) continue;
      auto plain = air::CcmpDecrypt(air::Bytes(k.material.begin(), k.material.begin() + 16), mpdu.data(), mpdu.size());
      if (!plain || plain->mpdu.size() != mpdu.size() - kCcmpHeader - kMic) {
        *status |= kStatusDecryptError;
        return mpdu;
      }
      std::vector<uint8_t> out = mpdu;
      std::copy(plain->mpdu.begin() + kHeader, plain->mpdu.end(), out.begin() + kHeader + kCcmpHeader);
      return out;
    }
  }
  return mpdu;  // no pairwise key: the host's own cipher deals with it (a shared-key authentication, say)
}

void WmiFirmware::OnAirTxStatus(const air::TxStatus& st) {
  uint64_t cookie;
  bool acked;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = host_by_cookie_.find(st.cookie);
    if (it == host_by_cookie_.end()) return;
    cookie = it->second.first;
    acked = st.acked || it->second.second;
    host_by_cookie_.erase(it);
  }
  if (host_frames_->on_status) host_frames_->on_status(cookie, acked);
}

// ----- Frames from the air -------------------------------------------------------------------------------------------

bool WmiFirmware::AnswerProbeLocked(const air::FrameView& f) {
  if (std::find(config_.services.begin(), config_.services.end(), kServiceBeaconOffload) == config_.services.end()) {
    return false;
  }
  bool answered = false;
  auto asked = air::ParseElements(f.body, f.body_len);
  const std::string want = asked ? air::SsidOf(*asked) : std::string();
  // A P2P device's probe request is the group owner's to answer (its response carries the group's P2P element):
  // the firmware leaves it to the host.
  const bool p2p = asked && air::FindVendorElement(*asked, kP2pOui, kP2pOuiType) != nullptr;
  for (auto& [id, v] : vdevs_) {
    if (v.type != 1 || !v.up || v.prb_tmpl.size() < 36) continue;
    if (p2p && v.subtype == kVdevSubtypeP2pGo) continue;
    auto own = air::ParseElements(v.prb_tmpl.data() + 36, v.prb_tmpl.size() - 36);
    if (!want.empty() && (!own || air::SsidOf(*own) != want)) continue;
    // A network that hides its name answers only those who name it: the template carries the name.
    if (want.empty() && v.hidden_ssid) continue;
    air::Bytes r = v.prb_tmpl;
    std::memcpy(r.data() + 4, f.a2.data(), 6);
    std::memcpy(r.data() + 16, v.mac, 6);
    const uint64_t us = air::Medium::Now100ns() / 10;
    std::memcpy(r.data() + 24, &us, 8);
    air::TxParams p;
    p.rate_500kbps = tuned_freq_ < 3000 ? 2 : 12;
    p.max_attempts = 4;
    air_.Transmit(radio_.get(), std::move(r), p);
    answered = true;
  }
  return answered;
}

// A data frame goes to the HTT layer under the peer that sent it, when it is addressed to the peer's vdev (or to a
// group) and the sender is one of the vdev's peers; the hardware drops anything else.
void WmiFirmware::OnAirData(const air::FrameView& f, const air::Bytes& mpdu) {
  std::function<void(const std::vector<uint8_t>&, uint16_t)> sink;
  uint16_t peer_id = 0;
  air::Bytes reply;
  bool held = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (OnWowDataLocked(f, mpdu, &reply)) {
      if (!reply.empty()) {
        air::TxParams p;
        p.rate_500kbps = tuned_freq_ < 3000 ? 2 : 12;
        p.max_attempts = 4;
        air_.Transmit(radio_.get(), std::move(reply), p);
      }
      return;
    }
    for (WmiPeer& p : peers_) {
      auto v = vdevs_.find(p.vdev_id);
      if (v == vdevs_.end() || !SameMac(p.mac, f.a2.data())) continue;
      if (!air::IsGroup(f.a1) && !SameMac(v->second.mac, f.a1.data())) continue;
      if (v->second.type == 1 && v->second.up) {
        p.dozing = f.power_mgmt();
        if (!p.dozing) {
          p.poll_to_host = false;
          FlushPsHeldLocked(p);
        }
      }
      peer_id = p.peer_id;
      sink = data_sink_;
      // A frame a coalescing filter takes waits; any other one goes up behind the frames held so far.
      held = CoalesceLocked(v->second, f, mpdu, peer_id);
      if (!held) ReleaseCoalescedLocked();
      break;
    }
  }
  DeliverCoalesced();
  if (sink && !held) sink(mpdu, peer_id);
}

void WmiFirmware::DeliverCoalesced() {
  std::vector<std::pair<air::Bytes, uint16_t>> batch;
  std::function<void(const std::vector<uint8_t>&, uint16_t)> sink;
  {
    std::lock_guard<std::mutex> lk(lock_);
    batch.swap(coalesced_release_);
    sink = data_sink_;
  }
  if (!sink) return;
  for (const auto& [frame, peer] : batch) sink(frame, peer);
}

void WmiFirmware::OnAir(const air::Bytes& mpdu, const air::RxInfo& rx) {
  auto f = air::ParseFrame(mpdu);
  if (f && f->type == air::kData) return OnAirData(*f, mpdu);
  if (f && f->type == air::kCtrl && f->subtype == air::kPsPoll) return OnPsPoll(*f, mpdu, rx);
  if (!f || f->type != air::kMgmt) return;
  const bool beacon_like = f->subtype == air::kBeacon || f->subtype == air::kProbeResp;
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    bool up = scan_.has_value() && beacon_like;
    // A passive channel turns active once a beacon shows that a network is there.
    if (scan_ && scan_->probe_on_beacon && f->subtype == air::kBeacon && rx.channel.FrequencyMhz() == tuned_freq_) {
      scan_->probe_on_beacon = false;
      const uint32_t scan_id = scan_->scan.scan_id, freq = tuned_freq_;
      scan_->timers.push_back(air_.Schedule(radio_.get(), 0, [this, scan_id, freq] { SendProbes(scan_id, freq); }));
    }
    for (auto& [id, v] : vdevs_) {
      if (beacon_like) {
        if (v.type == 2 && v.up && SameMac(v.bssid, f->a3.data())) {
          up = true;
          if (f->subtype == air::kBeacon) {
            HeardBssBeaconLocked(v, std::clamp(rx.signal_dbm + 96, 0, 127), out);
            auto b = air::ParseBeacon(f->body, f->body_len);
            if (b) v.bss_noa = air::FindNoticeOfAbsence(b->elements);
          }
        }
        // A joining station hears the answer to its own probe, and every beacon on its channel, before its vdev is
        // up: it has no BSS to filter on yet, and its host waits for the BSS's first beacon.
        if (v.started && SameMac(v.mac, f->a1.data())) up = true;
        if (v.type == 2 && v.started && !v.up && f->subtype == air::kBeacon &&
            rx.channel.FrequencyMhz() == tuned_freq_) {
          up = true;
        }
        // An access point watches the other networks on its channel (for its protection): their beacons go up.
        if (v.type == 1 && v.up && f->subtype == air::kBeacon && rx.channel.FrequencyMhz() == tuned_freq_ &&
            !SameMac(v.mac, f->a3.data())) {
          up = true;
        }
      } else if (SameMac(v.mac, f->a1.data()) || (air::IsGroup(f->a1) && v.type == 1 && v.up)) {
        up = true;
      } else if (air::IsGroup(f->a1) && v.type == 2 && v.up && SameMac(v.bssid, f->a3.data())) {
        up = true;  // a station hears its BSS's group-addressed frames (deauthentication, disassociation, actions)
      }
    }
    // A probe request the firmware answered from a template stays here.
    if (f->subtype == air::kProbeReq && AnswerProbeLocked(*f)) up = false;
    // A P2P device listens through a scan of its vdev: the probe requests heard meanwhile go up for it to answer.
    if (scan_ && f->subtype == air::kProbeReq && rx.channel.FrequencyMhz() == tuned_freq_) {
      auto v = vdevs_.find(scan_->scan.vdev_id);
      if (v != vdevs_.end() && v->second.subtype == kVdevSubtypeP2pDevice) up = true;
    }
    if (beacon_like) {
      const std::string ssid = SsidOfFrame(*f);
      for (auto& [vdev, n] : nlo_) {
        if (n.matched || std::find(n.ssids.begin(), n.ssids.end(), ssid) == n.ssids.end()) continue;
        n.matched = true;
        if (!wow_enabled_) {
          NloReportLocked(vdev, mpdu, rx, out);
          continue;
        }
        n.held_frame = mpdu;
        n.held_rx = rx;
        if (!wow_wake_ && !wow_withhold_wake_) WakeHostLocked(vdev, kWakeReasonNlod, 0, {});
      }
      auto body = air::ParseBeacon(f->body, f->body_len);
      const air::Element* csa = body ? air::FindElement(body->elements, air::kEidCsa) : nullptr;
      for (const auto& [id, v] : vdevs_) {
        if (csa == nullptr || csa->len < 3 || v.type != 2 || !v.up || !v.csa_offload ||
            !SameMac(v.bssid, f->a3.data()) || csa_reported_[id] == csa->data[1]) {
          continue;
        }
        csa_reported_[id] = csa->data[1];
        std::vector<uint8_t> ev(52, 0);
        std::memcpy(ev.data(), mpdu.data(), 4);        // frame control and duration
        std::memcpy(ev.data() + 4, f->a1.data(), 6);   // address 1 in two words
        std::memcpy(ev.data() + 12, f->a2.data(), 6);  // address 2
        ev[20] = air::kEidCsa;
        ev[21] = csa->len;
        std::memcpy(ev.data() + 22, csa->data, std::min<size_t>(csa->len, 6));
        Put32(ev, 48, 0x1);  // the announcement element is present
        out.push_back({WMI_CONTROL_SVC, Message(WMI_CSA_HANDLING_EVENTID, chip::WmiTlvBytes(kCsaEventTag, ev))});
      }
    }
    // While the host sleeps in wake on wireless the firmware keeps the link on its own; its BSS ending the
    // association wakes the host, and the frame goes up once the host is awake.
    if (wow_enabled_ && (f->subtype == air::kDeauth || f->subtype == air::kDisassoc)) {
      for (const auto& [id, v] : vdevs_) {
        if (v.type != 2 || !v.up || !SameMac(v.bssid, f->a2.data()) ||
            !(air::IsGroup(f->a1) || SameMac(v.mac, f->a1.data()))) {
          continue;
        }
        if ((wow_events_ & kWakeEventsAssocLost) && !wow_wake_ && !wow_withhold_wake_)
          WakeHostLocked(id, f->subtype == air::kDeauth ? kWakeReasonDeauth : kWakeReasonDisassoc, 0, mpdu);
        wow_held_mgmt_.push_back({mpdu, rx});
        break;
      }
    }
    if (wow_enabled_) up = false;
    if (up) MgmtRxLocked(mpdu, rx, out);
  }
  Send(out);
}

void WmiFirmware::NloReportLocked(uint32_t vdev, const air::Bytes& mpdu, const air::RxInfo& rx,
                                  std::vector<Reply>& out) {
  std::vector<uint8_t> body(4, 0);
  Put32(body, 0, vdev);
  out.push_back({WMI_CONTROL_SVC, Message(WMI_NLO_MATCH_EVENTID, chip::WmiTlvBytes(kNloMatchTag, body))});
  if (!mpdu.empty()) MgmtRxLocked(mpdu, rx, out);
}

void WmiFirmware::NloListenWhileAsleepLocked() {
  if (scan_.has_value()) return;
  for (const auto& [id, v] : vdevs_)
    if (v.up) return;
  for (const auto& [vdev, n] : nlo_) {
    if (n.channels.empty()) continue;
    TuneLocked(n.channels.front());
    return;
  }
}

void WmiFirmware::MgmtRxLocked(const air::Bytes& mpdu, const air::RxInfo& rx, std::vector<Reply>& out) {
  const int snr = std::clamp(rx.signal_dbm + 96, 0, 127);
  std::vector<uint8_t> fixed(52, 0);
  Put32(fixed, 0, rx.channel.number);
  Put32(fixed, 4, static_cast<uint32_t>(snr));
  Put32(fixed, 8, rx.rate_500kbps * 500u);
  Put32(fixed, 12, FwPhyMode(rx.channel, rx.rate_500kbps));
  uint32_t status = 0;
  std::vector<uint8_t> bytes = OpenManagementLocked(mpdu, &status);
  Put32(fixed, 16, static_cast<uint32_t>(mpdu.size()));
  Put32(fixed, 20, status);
  const uint32_t chain = static_cast<uint32_t>(snr);
  Put32(fixed, 24, config_.num_rf_chains >= 1 ? chain : 0x80);
  Put32(fixed, 28, config_.num_rf_chains >= 2 ? chain : 0x80);
  Put32(fixed, 32, config_.num_rf_chains >= 3 ? chain : 0x80);
  Put32(fixed, 36, config_.num_rf_chains >= 4 ? chain : 0x80);
  bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
  std::vector<uint8_t> block = chip::WmiTlvBytes(kMgmtRxTag, fixed);
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, bytes));
  out.push_back({WMI_CONTROL_SVC, Message(WMI_MGMT_RX_EVENTID, block)});
  mgmt_rx_events_++;
}

// ----- Link supervision -------------------------------------------------------------------------------------------------

void WmiFirmware::HeardBssBeaconLocked(WmiVdev& v, int snr, std::vector<Reply>& out) {
  v.last_bss_beacon_100ns = air::Medium::Now100ns();
  v.bmiss_reported = false;
  v.avg_snr = v.avg_snr < 0 ? snr : (3 * v.avg_snr + snr) / 4;
  const int threshold = (int)v.roam_rssi_threshold.value_or(default_roam_rssi_threshold_);
  if (v.avg_snr >= threshold + kLowRssiHysteresisDb) v.low_rssi_reported = false;
  if (v.avg_snr >= threshold || v.low_rssi_reported) return;
  v.low_rssi_reported = true;
  roam_events_++;
  out.push_back({WMI_CONTROL_SVC, Message(WMI_ROAM_EVENTID, RoamTlvs(v.id, kRoamReasonLowRssi, v.avg_snr))});
}

void WmiFirmware::ScheduleLinkWatchLocked(uint32_t vdev_id) {
  const uint64_t generation = ++beacon_generation_;
  beacon_run_[vdev_id] = generation;
  WmiVdev& v = vdevs_[vdev_id];
  v.last_bss_beacon_100ns = air::Medium::Now100ns();
  v.avg_snr = -1;
  v.low_rssi_reported = v.bmiss_reported = false;
  air_.Schedule(radio_.get(), kLinkWatchPeriod100ns, [this, vdev_id, generation] { LinkWatchTick(vdev_id, generation); });
}

void WmiFirmware::LinkWatchTick(uint32_t vdev_id, uint64_t generation) {
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto run = beacon_run_.find(vdev_id);
    auto it = vdevs_.find(vdev_id);
    if (run == beacon_run_.end() || run->second != generation || it == vdevs_.end() || !it->second.up) return;
    air_.Schedule(radio_.get(), kLinkWatchPeriod100ns, [this, vdev_id, generation] { LinkWatchTick(vdev_id, generation); });
    WmiVdev& v = it->second;
    // Beacons missed while the radio is away on a scan are not the access point's silence: the miss is counted
    // from the scan's end.
    if (scan_) v.last_bss_beacon_100ns = air::Medium::Now100ns();
    const uint64_t interval = std::max<uint32_t>(v.beacon_interval, 100) * k100nsPerTu;
    if (!v.bmiss_reported && air::Medium::Now100ns() - v.last_bss_beacon_100ns > bmiss_intervals_ * interval) {
      // A sleeping host hears of the lost access point through its wake, not through a roam event. When the miss
      // wakes nobody (not armed, or the host already woken for something else) it stays unreported, so the host
      // gets the roam event once it is awake instead of keeping an access point that is gone.
      if (wow_enabled_) {
        if ((wow_events_ & kWakeEventsAssocLost) && !wow_wake_ && !wow_withhold_wake_) {
          v.bmiss_reported = true;
          WakeHostLocked(vdev_id, kWakeReasonApLost, 0, {});
        }
        return;
      }
      v.bmiss_reported = true;
      roam_events_++;
      out.push_back({WMI_CONTROL_SVC, Message(WMI_ROAM_EVENTID, RoamTlvs(vdev_id, kRoamReasonBmiss, 0))});
    }
  }
  Send(out);
}

void WmiFirmware::SetDefaultRoamRssiThreshold(uint32_t snr_db) {
  std::lock_guard<std::mutex> lk(lock_);
  default_roam_rssi_threshold_ = snr_db;
}

void WmiFirmware::SetBeaconMissIntervals(uint32_t intervals) {
  std::lock_guard<std::mutex> lk(lock_);
  bmiss_intervals_ = intervals;
}

uint32_t WmiFirmware::roam_events() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return roam_events_;
}

// ----- Observations and knobs ----------------------------------------------------------------------------------------

std::vector<WmiScan> WmiFirmware::Scans() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return scans_;
}

std::vector<WmiScanStep> WmiFirmware::ScanSteps() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return scan_steps_;
}

bool WmiFirmware::scanning() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return scan_.has_value();
}

void WmiFirmware::RefuseScans(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  refuse_scans_ = on;
}

void WmiFirmware::IgnoreScanStops(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  ignore_scan_stops_ = on;
}

void WmiFirmware::StallScans(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  stall_scans_ = on;
}

bool WmiFirmware::FinishScan(uint32_t reason) {
  std::vector<Reply> out;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!scan_) return false;
    EndScanLocked(reason == 0 ? kReasonCompleted : kReasonCancelled, out);
  }
  Send(out);
  return true;
}

std::map<uint32_t, WmiNlo> WmiFirmware::NetworkListOffloads() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return nlo_;
}

uint32_t WmiFirmware::tuned_freq() {
  std::lock_guard<std::mutex> lk(lock_);
  return tuned_freq_;
}

air::Participant* WmiFirmware::radio() { return radio_.get(); }

uint32_t WmiFirmware::swba_events() {
  std::lock_guard<std::mutex> lk(lock_);
  return swba_events_;
}

uint32_t WmiFirmware::mgmt_rx_events() {
  std::lock_guard<std::mutex> lk(lock_);
  return mgmt_rx_events_;
}

}  // namespace vk::firmware
