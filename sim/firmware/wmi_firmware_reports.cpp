// The simulated firmware's statistics and radio reports, its answers to suspend and resume, and the channel
// utilisation it measures on the air (sim/firmware/wmi_firmware.h).
#include <algorithm>
#include <cstring>

#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "sim/firmware/wmi_firmware.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

// A TLV block built by appending: each Tlv call adds a header and its body, sized once per call.
class Block {
 public:
  // Words go out in host byte order; the copy into a byte body only lets Bytes do the framing. An
  // empty list yields a TLV that is a header alone.
  Block& Tlv(uint32_t tag, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> body(4 * words.size());
    if (!words.empty()) std::memcpy(body.data(), words.data(), body.size());
    return Bytes(tag, body);
  }
  // The header's length counts the body only, not the header's own four bytes. No padding is
  // added, so the next TLV starts right behind the body; the builders below put a byte array last,
  // where an odd length moves nothing else.
  Block& Bytes(uint32_t tag, const std::vector<uint8_t>& body) {
    const size_t at = out_.size();
    out_.resize(at + 4 + body.size());
    const uint32_t header = WMITLV_SET_HDR(tag, body.size());
    std::memcpy(out_.data() + at, &header, 4);
    if (!body.empty()) std::memcpy(out_.data() + at + 4, body.data(), body.size());
    return *this;
  }
  // Moves the buffer out, so a Block is spent after this call; the builders use it as the end of a
  // chain on a temporary.
  std::vector<uint8_t> Done() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

std::vector<uint8_t> WordBytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b(4 * words.size());
  if (!words.empty()) std::memcpy(b.data(), words.data(), b.size());
  return b;
}

// A read past the end gives 0 instead of failing, so a short command is handled as if its absent
// fields were zero.
uint32_t ReportGet32(const std::vector<uint8_t>& t, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= t.size()) std::memcpy(&v, t.data() + at, 4);
  return v;
}

// The first address byte lands in the lowest byte: 00:11:22:33:44:55 becomes 0x33221100 and
// 0x5544. The cast on mac[3] keeps a byte of 0x80 or more from being shifted into the sign bit of
// an int.
void MacWords(const uint8_t mac[6], uint32_t out[2]) {
  out[0] = (uint32_t)mac[0] | mac[1] << 8 | mac[2] << 16 | (uint32_t)mac[3] << 24;
  out[1] = (uint32_t)mac[4] | mac[5] << 8;
}

constexpr uint32_t kStatsTag = 70, kChanInfoTag = 38, kRoamTag = 48, kMccTag = 206, kFreqAvoidTag = 71,
                   kFreqRangeTag = 72, kThermalTag = 245, kTxPauseTag = 230, kDcsTag = 61, kGpioTag = 57,
                   kLinkSpeedTag = 263, kTpcTag = 37, kProfileTag = 64, kProfileEntryTag = 65;
constexpr size_t kDumpPiece = 1000;

// An event message: the id word, then the TLVs.
std::vector<uint8_t> EventMessage(uint32_t id, const std::vector<uint8_t>& tlvs) {
  std::vector<uint8_t> m(4 + tlvs.size());
  std::memcpy(m.data(), &id, 4);
  if (!tlvs.empty()) std::memcpy(m.data() + 4, tlvs.data(), tlvs.size());
  return m;
}

}  // namespace

// ----- Builders ---------------------------------------------------------------------------------------------------

std::vector<uint32_t> WmiFirmware::PdevRecord(const WmiPdevStats& s) {
  std::vector<uint32_t> r(45, 0);
  // The noise floor keeps just its low 16 bits, with the upper half zero: -95 is reported as
  // 0x0000FFA1. The signal strengths in the records below are sign-extended to the whole word
  // instead.
  r[0] = (uint16_t)s.chan_nf;
  r[1] = s.tx_frames;
  r[2] = s.rx_frames;
  r[3] = s.rx_clear;
  r[4] = s.cycles;
  r[5] = s.phy_err;
  r[6] = s.chan_tx_pwr;
  return r;
}

std::vector<uint32_t> WmiFirmware::VdevRecord(uint32_t vdev_id, const WmiVdevStats& s) {
  std::vector<uint32_t> r(41, 0);
  r[0] = vdev_id;
  r[1] = (uint32_t)(int32_t)s.rssi[0];
  r[2] = (uint32_t)(int32_t)s.rssi[1];
  // Copies the whole array without a bounds check: it starts at word 3 of 41, so it must not grow
  // past 38 words.
  std::memcpy(r.data() + 3, s.words, sizeof(s.words));
  return r;
}

std::vector<uint32_t> WmiFirmware::PeerRecord(const uint8_t mac[6], const WmiPeerStats& s) {
  std::vector<uint32_t> r(5, 0);
  MacWords(mac, r.data());
  r[2] = (uint32_t)(int32_t)s.data_rssi;
  r[3] = s.tx_rate;
  r[4] = s.rx_rate;
  return r;
}

// Records carry no header of their own. A reader finds them by the four counts and the fixed
// record sizes, so the two must agree: one pdev record and two peer records give 45 + 2 * 5 = 55
// words, a byte array of 220 bytes.
std::vector<uint8_t> WmiFirmware::UpdateStatsTlvs(uint32_t stats_id, const std::vector<std::vector<uint32_t>>& pdevs,
                                                  const std::vector<std::vector<uint32_t>>& vdevs,
                                                  const std::vector<std::vector<uint32_t>>& peers,
                                                  const std::vector<std::vector<uint32_t>>& bcnflts) {
  std::vector<uint32_t> records;
  // The order of the lists has to stay that of the counts in the fixed block, since nothing else
  // tells the record kinds apart.
  for (const auto* list : {&pdevs, &vdevs, &peers, &bcnflts})
    for (const auto& r : *list) records.insert(records.end(), r.begin(), r.end());
  return Block()
      .Tlv(kStatsTag, {stats_id, (uint32_t)pdevs.size(), (uint32_t)vdevs.size(), (uint32_t)peers.size(),
                       (uint32_t)bcnflts.size(), 0})
      .Bytes(WMITLV_TAG_ARRAY_BYTE, WordBytes(records))
      .Done();
}

std::vector<uint8_t> WmiFirmware::ChanInfoTlvs(uint32_t error, uint32_t freq, uint32_t flags, int16_t nf,
                                               uint32_t rx_clear, uint32_t cycles) {
  return Block().Tlv(kChanInfoTag, {error, freq, flags, (uint16_t)nf, rx_clear, cycles}).Done();
}

std::vector<uint8_t> WmiFirmware::RoamTlvs(uint32_t vdev_id, uint32_t reason, int32_t rssi) {
  return Block().Tlv(kRoamTag, {vdev_id, reason, (uint32_t)rssi}).Done();
}

std::vector<uint8_t> WmiFirmware::MccBeaconIntervalTlvs(uint32_t vdev_id, uint32_t interval) {
  return Block().Tlv(kMccTag, {vdev_id, interval}).Done();
}

// Each range is a small TLV of its own inside the array, so two ranges make an array body of 24
// bytes. With no ranges the count is 0 and the array is an empty TLV.
std::vector<uint8_t> WmiFirmware::FreqAvoidTlvs(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::vector<uint32_t> array;
  for (const auto& r : ranges) {
    array.push_back(WMITLV_SET_HDR(kFreqRangeTag, 8));
    array.push_back(r.first);
    array.push_back(r.second);
  }
  return Block().Tlv(kFreqAvoidTag, {(uint32_t)ranges.size()}).Tlv(WMITLV_TAG_ARRAY_STRUC, array).Done();
}

std::vector<uint8_t> WmiFirmware::ThermalTlvs(uint32_t temperature) {
  return Block().Tlv(kThermalTag, {temperature}).Done();
}

std::vector<uint8_t> WmiFirmware::TxPauseTlvs(uint32_t type, uint32_t action, uint32_t vdev_map, uint32_t peer_id,
                                              uint32_t tid_map) {
  return Block().Tlv(kTxPauseTag, {type, action, vdev_map, peer_id, tid_map}).Done();
}

std::vector<uint8_t> WmiFirmware::DcsTlvs(uint32_t interference_type) {
  return Block().Tlv(kDcsTag, {interference_type}).Done();
}

std::vector<uint8_t> WmiFirmware::GpioInputTlvs(uint32_t gpio) { return Block().Tlv(kGpioTag, {gpio}).Done(); }

std::vector<uint8_t> WmiFirmware::LinkSpeedTlvs(const uint8_t mac[6], uint32_t kbps) {
  uint32_t m[2];
  MacWords(mac, m);
  return Block().Tlv(kLinkSpeedTag, {m[0], m[1], kbps}).Done();
}

std::vector<uint8_t> WmiFirmware::TpcTlvs(const std::vector<uint32_t>& words, const std::vector<uint8_t>& limits,
                                          const std::vector<uint8_t>& powers) {
  // The body is 11 words (44 bytes) followed by 52 limit bytes. Longer inputs are cut at those
  // bounds and shorter ones leave zeros, so the powers array starts at the same place whatever is
  // passed.
  std::vector<uint8_t> fixed(96, 0);  // offsets 4..99 of the TLV
  std::memcpy(fixed.data(), words.data(), std::min<size_t>(words.size(), 11) * 4);
  std::memcpy(fixed.data() + 44, limits.data(), std::min<size_t>(limits.size(), 52));
  return Block().Bytes(kTpcTag, fixed).Bytes(WMITLV_TAG_ARRAY_BYTE, powers).Done();
}

std::vector<uint8_t> WmiFirmware::ProfileTlvs(const std::vector<uint32_t>& fixed,
                                              const std::vector<std::vector<uint32_t>>& profiles) {
  std::vector<uint32_t> array;
  for (const auto& p : profiles) {
    array.push_back(WMITLV_SET_HDR(kProfileEntryTag, 36));
    // Each entry is cut or zero-filled to nine words, which is what the 36 in its header promises;
    // a reader stepping by that length would otherwise lose its place.
    for (size_t i = 0; i < 9; i++) array.push_back(i < p.size() ? p[i] : 0);
  }
  std::vector<uint32_t> f(7, 0);
  std::copy_n(fixed.begin(), std::min<size_t>(fixed.size(), 7), f.begin());
  return Block().Tlv(kProfileTag, f).Tlv(WMITLV_TAG_ARRAY_STRUC, array).Done();
}

std::vector<uint8_t> WmiFirmware::ByteArrayTlvs(const std::vector<uint8_t>& bytes) {
  return Block().Bytes(WMITLV_TAG_ARRAY_BYTE, bytes).Done();
}

// ----- Settings -----------------------------------------------------------------------------------------------------

void WmiFirmware::SetPdevStats(const WmiPdevStats& stats) {
  std::lock_guard<std::mutex> lk(lock_);
  pdev_stats_ = stats;
}

void WmiFirmware::SetVdevStats(uint32_t vdev_id, const WmiVdevStats& stats) {
  std::lock_guard<std::mutex> lk(lock_);
  vdev_stats_[vdev_id] = stats;
}

// Replaces the entry of a known address, so peer_stats_ holds at most one per address. The stats
// are reported only while a peer with that address exists in peers_.
void WmiFirmware::SetPeerStats(const uint8_t mac[6], const WmiPeerStats& stats) {
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<uint8_t> key(mac, mac + 6);
  for (auto& p : peer_stats_) {
    if (p.first == key) {
      p.second = stats;
      return;
    }
  }
  peer_stats_.push_back({key, stats});
}

void WmiFirmware::SetLinkSpeed(const uint8_t mac[6], uint32_t kbps) {
  std::lock_guard<std::mutex> lk(lock_);
  // Appends even when the address is already there. The lookup in OnReportCommand runs through the
  // whole list and keeps the last match, so the newest speed wins.
  link_speeds_.push_back({std::vector<uint8_t>(mac, mac + 6), kbps});
}

void WmiFirmware::SetPdevDump(const std::vector<uint8_t>& dump) {
  std::lock_guard<std::mutex> lk(lock_);
  pdev_dump_ = dump;
}

// Affects the completion of both the plain suspend command and the wake-on-wireless enable;
// suspended_ is set in either case.
void WmiFirmware::WithholdSuspendComplete(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_suspend_ = on;
}

bool WmiFirmware::suspended() {
  // The flush comes before the lock, so this thread does not hold lock_ during whatever work the
  // flush brings about.
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return suspended_;
}

uint32_t WmiFirmware::stats_requests() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return stats_requests_;
}

void WmiFirmware::RestartUtilisation() {
  std::lock_guard<std::mutex> lk(lock_);
  utilisation_epoch_ = air::Medium::Now100ns();
}

// Reports the time since the last RestartUtilisation, not since the last report: the epoch is left
// alone here, so repeated calls cover a growing window.
bool WmiFirmware::SendChanInfo(uint16_t freq, uint32_t flags) {
  uint64_t busy = 0, elapsed = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    const uint64_t now = air::Medium::Now100ns();
    elapsed = now - utilisation_epoch_;
    // The channel is busy while any frame is on the air on it (frames never overlap on one channel).
    for (const air::AirRecord& r : air_.History()) {
      // A frame that began before the epoch is left out entirely, even if it ended inside the
      // window. Requiring a start before now also keeps the unsigned subtraction below from
      // wrapping.
      if (r.channel.FrequencyMhz() != freq || r.time_100ns < utilisation_epoch_ || r.time_100ns >= now) continue;
      const uint64_t end = r.time_100ns + air::Medium::Airtime100ns(r.mpdu.size(), r.rate_500kbps);
      // A frame still on the air counts up to now only: start 1000, end 1400 and now 1250 add 250.
      busy += (end < now ? end : now) - r.time_100ns;
    }
  }
  // Times are kept in units of 100 ns and reported in microseconds, hence the division by 10. The
  // event is sent after the block above has released lock_.
  return SendEvent(WMI_CHAN_INFO_EVENTID, ChanInfoTlvs(0, freq, flags, flags != 0 ? air::Medium::kNoiseDbm : 0,
                                                       (uint32_t)(busy / 10), (uint32_t)(elapsed / 10)));
}

// ----- Commands -------------------------------------------------------------------------------------------------------

void WmiFirmware::OnReportCommand(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  // Takes no lock although it reads and changes shared state, so the caller must hold lock_. Field
  // offsets start at 4 because the TLV header is the first word of t.
  switch (id) {
    case WMI_REQUEST_STATS_CMDID: {
      stats_requests_++;
      const uint32_t ask = ReportGet32(t, 4), vdev_id = ReportGet32(t, 8);
      uint8_t mac[6];
      const uint32_t lo = ReportGet32(t, 12), hi = ReportGet32(t, 16);
      std::memcpy(mac, &lo, 4);
      std::memcpy(mac + 4, &hi, 2);
      // An all-zero address asks for every peer of the vdev. A request too short to hold an
      // address reads as zeros and so means the same.
      const bool any_peer = std::all_of(mac, mac + 6, [](uint8_t b) { return b == 0; });
      std::vector<std::vector<uint32_t>> pdevs, vdevs, peers, bcnflts;
      if (ask & kStatsPdev) pdevs.push_back(PdevRecord(pdev_stats_));
      if (ask & kStatsVdev) {
        auto it = vdev_stats_.find(vdev_id);
        // A vdev without stored stats still gets a record, built from a default WmiVdevStats, so
        // the reply has the count that was asked for.
        vdevs.push_back(VdevRecord(vdev_id, it != vdev_stats_.end() ? it->second : WmiVdevStats{}));
      }
      if (ask & kStatsPeer) {
        for (const WmiPeer& p : peers_) {
          if (p.vdev_id != vdev_id || (!any_peer && std::memcmp(p.mac, mac, 6) != 0)) continue;
          WmiPeerStats s;
          for (const auto& e : peer_stats_)
            if (std::memcmp(e.first.data(), p.mac, 6) == 0) s = e.second;
          peers.push_back(PeerRecord(p.mac, s));
        }
      }
      if (ask & kStatsBcnFlt) bcnflts.push_back({0, 0, 0, vdev_id, 0, 0});
      // The reply goes out even when no requested bit matched; its counts are then zero.
      out.push_back({WMI_CONTROL_SVC, EventMessage(WMI_UPDATE_STATS_EVENTID, UpdateStatsTlvs(ask, pdevs, vdevs, peers, bcnflts))});
      break;
    }
    case WMI_PEER_GET_ESTIMATED_LINKSPEED_CMDID: {
      uint8_t mac[6];
      const uint32_t lo = ReportGet32(t, 4), hi = ReportGet32(t, 8);
      std::memcpy(mac, &lo, 4);
      std::memcpy(mac + 4, &hi, 2);
      uint32_t kbps = 0;
      for (const auto& e : link_speeds_)
        if (std::memcmp(e.first.data(), mac, 6) == 0) kbps = e.second;
      out.push_back({WMI_CONTROL_SVC, EventMessage(WMI_PEER_ESTIMATED_LINKSPEED_EVENTID, LinkSpeedTlvs(mac, kbps))});
      break;
    }
    case WMI_PDEV_DUMP_CMDID: {
      // Rounds up: a dump of 2500 bytes gives three events carrying 1000, 1000 and 500 bytes. An
      // empty dump gives no event at all.
      const size_t pieces = (pdev_dump_.size() + kDumpPiece - 1) / kDumpPiece;
      for (size_t k = 0; k < pieces; k++) {
        const size_t from = k * kDumpPiece, n = std::min(kDumpPiece, pdev_dump_.size() - from);
        // Twelve bytes precede each piece: the total size, then the piece's index at byte 8 and
        // the piece count at byte 9, the others zero. Index and count are single bytes, which
        // suffices up to 255 pieces or 255,000 bytes.
        std::vector<uint8_t> payload(12 + n, 0);
        const uint32_t total = (uint32_t)pdev_dump_.size();
        std::memcpy(payload.data(), &total, 4);
        payload[8] = (uint8_t)k;
        payload[9] = (uint8_t)pieces;
        std::memcpy(payload.data() + 12, pdev_dump_.data() + from, n);
        out.push_back({WMI_CONTROL_SVC, EventMessage(WMI_PDEV_DUMP_EVENTID, ByteArrayTlvs(payload))});
      }
      break;
    }
    case WMI_PDEV_SUSPEND_CMDID:
      suspended_ = true;
      // Runs before the completion is queued, so that any replies it adds to out precede the
      // completion.
      EndScanForSuspendLocked(out);
      // The completion is a reply with no payload and 0 in place of WMI_CONTROL_SVC. When it is
      // withheld the firmware still counts as suspended.
      if (!withhold_suspend_) out.push_back({0, {}});
      break;
    case WMI_PDEV_RESUME_CMDID:
      suspended_ = false;
      break;
    default:
      break;
  }
}

}  // namespace vk::firmware
