// The simulated firmware's receive coalescing: the chatter mode, the host's coalescing filters, the frames they hold
// back and the match count it reports.
#include <algorithm>
#include <cstring>

#include "offload/wmi_tlv.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/firmware/wmi_firmware_internal.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint32_t kPcQueryTag = 0xC0;
// The filter command's layout: id, parameter, packet types and field count sit at 16, 20, 24 and
// 28, then up to five 28-byte fields from 32. 32 + 5 * 28 = 172 is the smallest block the add
// command accepts.
constexpr size_t kFilterAt = 12, kFieldsAt = 32, kFieldSize = 28, kMaxFields = 5;
constexpr uint32_t kTestEqual = 1, kTestMasked = 2, kTestNotEqual = 3;
// One bit per type, so a filter can name several: a packet_types of 3 covers unicast and
// multicast.
constexpr uint32_t kPacketUnicast = 1, kPacketMulticast = 2, kPacketBroadcast = 4;

// A word that lies even partly beyond the block reads as 0.
uint32_t Word(const std::vector<uint8_t>& t, size_t at) { return t.size() >= at + 4 ? Get32(t.data() + at) : 0; }

bool Passes(const WmiCoalescingFilter::Test& t, const air::Bytes& frame) {
  // An empty test passes whatever its operation, not-equal included.
  if (t.length == 0) return true;
  // A frame that ends before the compared bytes fails the test, so a not-equal test fails on it
  // too.
  if (frame.size() < t.offset + t.length) return false;
  const uint8_t* at = frame.data() + t.offset;
  switch (t.operation) {
    case kTestEqual: return std::equal(at, at + t.length, t.value.begin());
    case kTestMasked:
      // Only bits set in the mask count: with mask F0, a frame byte 4A matches a value of 45,
      // since both reduce to 40.
      for (uint32_t i = 0; i < t.length; i++)
        if ((at[i] & t.mask[i]) != (t.value[i] & t.mask[i])) return false;
      return true;
    case kTestNotEqual: return !std::equal(at, at + t.length, t.value.begin());
    default: return false;
  }
}

}  // namespace

void WmiFirmware::OnChatterCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  switch (id) {
    case WMI_CHATTER_SET_MODE_CMDID:
      chatter_mode_ = Word(t, 4);
      // Leaving the mode lets go of what was held; deleting a filter, below, does not.
      if (chatter_mode_ == 0) ReleaseCoalescedLocked();
      break;
    case WMI_CHATTER_ADD_COALESCING_FILTER_CMDID: {
      if (t.size() < 172) break;
      WmiCoalescingFilter f;
      f.id = Word(t, kFilterAt + 4);
      f.parameter = Word(t, kFilterAt + 8);
      f.packet_types = Word(t, kFilterAt + 12);
      const uint32_t n = std::min<uint32_t>(Word(t, kFilterAt + 16), kMaxFields);
      for (uint32_t k = 0; k < n; k++) {
        const size_t at = kFieldsAt + k * kFieldSize;
        WmiCoalescingFilter::Test test;
        test.offset = Word(t, at);
        // Value and mask hold eight bytes each, so the length is capped there to keep Passes
        // within them.
        test.length = std::min<uint32_t>(Word(t, at + 4), 8);
        test.operation = Word(t, at + 8);
        std::memcpy(test.value.data(), t.data() + at + 12, 8);
        std::memcpy(test.mask.data(), t.data() + at + 20, 8);
        f.tests.push_back(test);
      }
      // Adding a filter under an id already in use replaces the old one.
      coalescing_filters_[f.id] = std::move(f);
      break;
    }
    case WMI_CHATTER_DELETE_COALESCING_FILTER_CMDID:
      coalescing_filters_.erase(Word(t, 4));
      break;
    case WMI_CHATTER_COALESCING_QUERY_CMDID: {
      if (withhold_match_count_) break;
      std::vector<uint8_t> body(8, 0);
      Put32(body, 4, coalesced_matches_);
      out.push_back({WMI_CONTROL_SVC, Message(WMI_CHATTER_PC_QUERY_EVENTID, chip::WmiTlvBytes(kPcQueryTag, body))});
      break;
    }
    default:
      break;
  }
}

// Returns true when the frame is now held and must not be passed up by the caller, who holds
// lock_.
bool WmiFirmware::CoalesceLocked(const WmiVdev& vdev, const air::FrameView& f, const air::Bytes& mpdu,
                                 uint16_t peer_id) {
  if (chatter_mode_ == 0 || coalescing_filters_.empty()) return false;
  air::Bytes plain = mpdu;
  if (f.is_protected()) {
    auto opened = OpenDataLocked(vdev, f, mpdu);
    if (!opened) return false;
    plain = std::move(*opened);
  }
  // The filters' offsets count in a data frame without QoS control.
  auto view = air::ParseFrame(plain);
  if (!view) return false;
  if (view->qos && plain.size() >= 26) plain.erase(plain.begin() + 24, plain.begin() + 26);
  // The broadcast address also has its group bit set, so it has to be recognised before the
  // multicast test.
  const bool broadcast = std::all_of(f.a1.begin(), f.a1.end(), [](uint8_t b) { return b == 0xFF; });
  const uint32_t type = broadcast ? kPacketBroadcast : air::IsGroup(f.a1) ? kPacketMulticast : kPacketUnicast;
  // Tests within a filter must all pass, while one matching filter is enough. A filter without
  // tests takes every frame of its packet types.
  for (const auto& [id, filter] : coalescing_filters_) {
    if ((filter.packet_types & type) == 0) continue;
    if (!std::all_of(filter.tests.begin(), filter.tests.end(), [&](const auto& t) { return Passes(t, plain); }))
      continue;
    coalesced_matches_++;
    // The frame is held as it arrived, still protected if it was; the opened copy serves the tests
    // alone.
    coalesced_.push_back({mpdu, peer_id});
    return true;
  }
  return false;
}

void WmiFirmware::ReleaseCoalescedLocked() {
  // The batch goes to the HTT side in order once the lock is let go (the sink takes its own).
  for (auto& held : coalesced_) coalesced_release_.push_back(std::move(held));
  // The entries were only moved from, so without this the emptied ones would be queued again at
  // the next release.
  coalesced_.clear();
}

uint32_t WmiFirmware::coalesced_frames() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  // A running total of matches, not the number held now: a release does not lower it.
  return coalesced_matches_;
}

std::map<uint32_t, WmiCoalescingFilter> WmiFirmware::CoalescingFilters() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return coalescing_filters_;
}

uint32_t WmiFirmware::chatter_mode() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return chatter_mode_;
}

void WmiFirmware::WithholdMatchCount(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_match_count_ = on;
}

}  // namespace vk::firmware
