// The simulated firmware's wake on wireless: wake events and patterns, the ARP offload it answers while the host
// sleeps, the enable and host-wakeup commands and the wake-up host event.
#include <algorithm>
#include <cstring>

#include "offload/wmi_tlv.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/firmware/wmi_firmware_internal.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint32_t kWakeEventTag = 49, kBitmapInfoTag = 0x10A, kPatternAddTag = 0xB3;
constexpr uint32_t kPatternTypeBitmap = 0, kPatternTypeMagic = 5;
constexpr uint32_t kReasonPattern = 9, kReasonMagic = 10, kReasonUnspecified = 0xFFFFFFFFu;
constexpr uint32_t kEventPatterns = 0x200, kEventMagic = 0x8;  // the wake events of bitmap patterns and magic packets
constexpr uint16_t kEthertypeArp = 0x0806;
constexpr size_t kPacketMax = 148;

uint32_t Word(const std::vector<uint8_t>& t, size_t at) { return t.size() >= at + 4 ? Get32(t.data() + at) : 0; }

// A magic packet: six 0xFF bytes, then the address sixteen times, somewhere in the body.
bool IsMagicPacket(const uint8_t* body, size_t len, const uint8_t mac[6]) {
  for (size_t at = 0; at + 6 + 16 * 6 <= len; at++) {
    if (!std::all_of(body + at, body + at + 6, [](uint8_t b) { return b == 0xFF; })) continue;
    bool all = true;
    for (int k = 0; k < 16 && all; k++) all = SameMac(body + at + 6 + 6 * k, mac);
    if (all) return true;
  }
  return false;
}

bool Matches(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& mask, uint32_t size,
             const air::Bytes& frame) {
  if (frame.size() < size) return false;
  for (uint32_t i = 0; i < size; i++) {
    if (mask[i] != 0 && frame[i] != pattern[i]) return false;
  }
  return true;
}

}  // namespace

void WmiFirmware::OnWowCommandLocked(uint32_t id, const std::vector<uint8_t>& t, std::vector<Reply>& out) {
  switch (id) {
    case WMI_WOW_ENABLE_DISABLE_WAKE_EVENT_CMDID:
      if (Word(t, 8) == 1) wow_events_ |= Word(t, 12);
      break;
    case WMI_WOW_ADD_WAKE_PATTERN_CMDID: {
      if ((Word(t, 0) >> 16) != kPatternAddTag) break;
      const uint32_t vdev = Word(t, 4), pattern_id = Word(t, 8), type = Word(t, 12);
      if (type == kPatternTypeBitmap && t.size() >= 336) {
        WowPattern p;
        p.id = pattern_id;
        p.pattern.assign(t.begin() + 24, t.begin() + 172);
        p.mask.assign(t.begin() + 172, t.begin() + 320);
        p.size = std::min<uint32_t>(Word(t, 324), 148);
        wow_patterns_[pattern_id] = std::move(p);
      } else if (type == kPatternTypeMagic && t.size() >= 44) {
        std::array<uint8_t, 6> mac{};
        std::memcpy(mac.data(), t.data() + 36, 4);
        std::memcpy(mac.data() + 4, t.data() + 40, 2);
        wow_magic_[vdev] = mac;
      }
      break;
    }
    case WMI_WOW_DEL_WAKE_PATTERN_CMDID:
      wow_patterns_.erase(Word(t, 8));
      break;
    case WMI_SET_ARP_NS_OFFLOAD_CMDID: {
      wow_arp_.clear();
      for (size_t k = 0; k < 2 && t.size() >= 180 + (k + 1) * 24; k++) {
        const size_t at = 180 + k * 24;
        WowArp a;
        a.flags = Word(t, at + 4);
        if ((a.flags & 1) == 0) continue;
        std::memcpy(a.host_ip, t.data() + at + 8, 4);
        std::memcpy(a.mac, t.data() + at + 16, 6);
        wow_arp_.push_back(a);
      }
      break;
    }
    case WMI_WOW_ENABLE_CMDID:
      wow_enabled_ = true;
      suspended_ = true;
      host_woken_ = false;
      wow_wake_.reset();
      NloListenWhileAsleepLocked();
      if (!withhold_suspend_) out.push_back({0, {}});
      break;
    case WMI_WOW_HOSTWAKEUP_FROM_SLEEP_CMDID: {
      wow_enabled_ = false;
      suspended_ = false;
      if (!wow_wake_ && !wow_withhold_wake_) WakeHostLocked(0, kReasonUnspecified, 0, {});
      if (wow_wake_) out.push_back({WMI_CONTROL_SVC, Message(WMI_WOW_WAKEUP_HOST_EVENTID, *wow_wake_)});
      wow_wake_.reset();
      for (auto& [vdev, n] : nlo_) {
        if (n.held_frame.empty()) continue;
        NloReportLocked(vdev, n.held_frame, n.held_rx, out);
        n.held_frame.clear();
      }
      host_woken_ = false;
      break;
    }
    default:
      break;
  }
}

void WmiFirmware::WakeHostLocked(uint32_t vdev_id, uint32_t reason, uint32_t pattern_index, const air::Bytes& packet) {
  std::vector<uint8_t> fixed(16, 0);
  Put32(fixed, 0, vdev_id);
  Put32(fixed, 4, 0);
  Put32(fixed, 8, reason);
  const size_t n = std::min(packet.size(), kPacketMax);
  Put32(fixed, 12, static_cast<uint32_t>(n));
  std::vector<uint8_t> block = chip::WmiTlvBytes(kWakeEventTag, fixed);
  std::vector<uint8_t> bitmap(12, 0);
  Put32(bitmap, 0, pattern_index);
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, chip::WmiTlvBytes(kBitmapInfoTag, bitmap)));
  std::vector<uint8_t> bytes(4, 0);
  Put32(bytes, 0, static_cast<uint32_t>(n));
  bytes.insert(bytes.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
  bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
  Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, n != 0 ? bytes : std::vector<uint8_t>{}));
  wow_wake_ = std::move(block);
  host_woken_ = true;
}

bool WmiFirmware::OnWowDataLocked(const air::FrameView& f, const air::Bytes& mpdu, air::Bytes* reply) {
  if (!wow_enabled_) return false;
  const WmiVdev* vdev = nullptr;
  for (const auto& [id, v] : vdevs_) {
    if (v.type == 2 && v.up && SameMac(v.bssid, f.a2.data()) && (air::IsGroup(f.a1) || SameMac(v.mac, f.a1.data())))
      vdev = &v;
  }
  if (vdev == nullptr || wow_wake_) return true;
  uint16_t ethertype = 0;
  size_t off = 0;
  const bool snap = !f.is_protected() && air::ReadLlcSnap(f.body, f.body_len, &ethertype, &off);
  // The ARP offload: a request for an offloaded address is answered for the sleeping host.
  if (snap && ethertype == kEthertypeArp && f.body_len >= off + 28 && f.body[off + 7] == 1) {
    const uint8_t* arp = f.body + off;
    for (const WowArp& a : wow_arp_) {
      if (std::memcmp(arp + 24, a.host_ip, 4) != 0) continue;
      const uint8_t* own = (a.flags & 2) ? a.mac : vdev->mac;
      // The request's header as a reply, the offloaded address and IP, then the asker's address and IP.
      air::Bytes answer(28);
      std::memcpy(answer.data(), arp, 8);
      answer[7] = 2;
      std::memcpy(answer.data() + 8, own, 6);
      std::memcpy(answer.data() + 14, a.host_ip, 4);
      std::memcpy(answer.data() + 18, arp + 8, 10);
      air::Mac bssid, me, asker;
      std::memcpy(bssid.data(), vdev->bssid, 6);
      std::memcpy(me.data(), vdev->mac, 6);
      std::memcpy(asker.data(), arp + 8, 6);
      *reply = air::DataHeader(false, 0, bssid, me, asker, seq_++, air::kFcToDs);
      const air::Bytes body = air::LlcSnap(kEthertypeArp, answer);
      reply->insert(reply->end(), body.begin(), body.end());
      arp_answers_++;
      return true;
    }
  }
  auto magic = wow_magic_.find(vdev->id);
  if ((wow_events_ & kEventMagic) && magic != wow_magic_.end() && IsMagicPacket(f.body, f.body_len, magic->second.data())) {
    WakeHostLocked(vdev->id, kReasonMagic, 0, mpdu);
    return true;
  }
  if (wow_events_ & kEventPatterns) {
    // Patterns describe a data frame without QoS control: a QoS frame is matched with that field taken out.
    air::Bytes plain = mpdu;
    if (f.qos && plain.size() >= 26) {
      plain.erase(plain.begin() + 24, plain.begin() + 26);
      plain[0] &= static_cast<uint8_t>(~0x80u);
    }
    for (const auto& [id, p] : wow_patterns_) {
      if (Matches(p.pattern, p.mask, p.size, plain)) {
        WakeHostLocked(vdev->id, kReasonPattern, id, mpdu);
        return true;
      }
    }
  }
  return true;
}

bool WmiFirmware::wow_enabled() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return wow_enabled_;
}

bool WmiFirmware::host_woken() {
  chip_.Flush();
  return host_woken_;
}

uint32_t WmiFirmware::arp_answers() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return arp_answers_;
}

size_t WmiFirmware::wow_patterns() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return wow_patterns_.size();
}

void WmiFirmware::WithholdWakeEvent(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  wow_withhold_wake_ = on;
}

}  // namespace vk::firmware
