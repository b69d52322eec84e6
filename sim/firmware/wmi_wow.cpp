// The simulated firmware's wake on wireless: wake events and patterns, the ARP offload it answers while the host
// sleeps, the group-key handshake it answers with the offloaded keys, the enable and host-wakeup commands and the
// wake-up host event.
#include <algorithm>
#include <cstring>

#include "offload/wmi_tlv.h"
#include "sim/air/wpa_crypto.h"
#include "sim/air/wpa_handshake.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/firmware/wmi_firmware_internal.h"
#include "transport/htc.h"

namespace vk::firmware {

namespace {

constexpr uint32_t kWakeEventTag = 49, kBitmapInfoTag = 0x10A, kPatternAddTag = 0xB3, kGtkStatusTag = 59;
constexpr uint32_t kGtkEnable = 0x01000000, kGtkDisable = 0x02000000, kGtkRequestStatus = 0x04000000;
constexpr uint32_t kWowCipherCcmp = 4;
constexpr uint32_t kPatternTypeBitmap = 0, kPatternTypeMagic = 5;
constexpr uint32_t kReasonPattern = 9, kReasonMagic = 10, kReasonUnspecified = 0xFFFFFFFFu;
constexpr uint32_t kEventPatterns = 0x200, kEventMagic = 0x8;  // the wake events of bitmap patterns and magic packets
constexpr uint16_t kEthertypeArp = 0x0806, kEthertypeEapol = 0x888E;
constexpr size_t kPacketMax = 148;

uint32_t WowWord(const std::vector<uint8_t>& t, size_t at) { return t.size() >= at + 4 ? Get32(t.data() + at) : 0; }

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
      if (WowWord(t, 8) == 1) wow_events_ |= WowWord(t, 12);
      break;
    case WMI_WOW_ADD_WAKE_PATTERN_CMDID: {
      if ((WowWord(t, 0) >> 16) != kPatternAddTag) break;
      const uint32_t vdev = WowWord(t, 4), pattern_id = WowWord(t, 8), type = WowWord(t, 12);
      if (type == kPatternTypeBitmap && t.size() >= 336) {
        WowPattern p;
        p.id = pattern_id;
        p.pattern.assign(t.begin() + 24, t.begin() + 172);
        p.mask.assign(t.begin() + 172, t.begin() + 320);
        p.size = std::min<uint32_t>(WowWord(t, 324), 148);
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
      wow_patterns_.erase(WowWord(t, 8));
      break;
    case WMI_SET_ARP_NS_OFFLOAD_CMDID: {
      wow_arp_.clear();
      for (size_t k = 0; k < 2 && t.size() >= 180 + (k + 1) * 24; k++) {
        const size_t at = 180 + k * 24;
        WowArp a;
        a.flags = WowWord(t, at + 4);
        if ((a.flags & 1) == 0) continue;
        std::memcpy(a.host_ip, t.data() + at + 8, 4);
        std::memcpy(a.mac, t.data() + at + 16, 6);
        wow_arp_.push_back(a);
      }
      break;
    }
    case WMI_GTK_OFFLOAD_CMDID: {
      if (t.size() < 52) break;
      const uint32_t flags = WowWord(t, 8);
      if (flags & kGtkEnable) {
        WowGtk g;
        g.vdev = WowWord(t, 4);
        g.kek.assign(t.begin() + 12, t.begin() + 28);
        g.kck.assign(t.begin() + 28, t.begin() + 44);
        g.replay = static_cast<uint64_t>(WowWord(t, 44)) | static_cast<uint64_t>(WowWord(t, 48)) << 32;
        wow_gtk_ = std::move(g);
      } else if (flags & kGtkDisable) {
        wow_gtk_.reset();
      } else if ((flags & kGtkRequestStatus) && wow_gtk_) {
        out.push_back({WMI_CONTROL_SVC, Message(WMI_GTK_OFFLOAD_STATUS_EVENTID, GtkStatusLocked())});
      }
      break;
    }
    case WMI_WOW_ENABLE_CMDID:
      wow_enabled_ = true;
      suspended_ = true;
      host_woken_ = false;
      wow_wake_.reset();
      wow_held_mgmt_.clear();
      wow_held_data_.clear();
      EndScanForSuspendLocked(out);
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
      for (const auto& [mpdu, rx] : wow_held_mgmt_) MgmtRxLocked(mpdu, rx, out);
      wow_held_mgmt_.clear();
      wow_release_data_.insert(wow_release_data_.end(), wow_held_data_.begin(), wow_held_data_.end());
      wow_held_data_.clear();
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
  // With the group-key offload in place the event reports where it stands: one status behind an empty array.
  if (wow_gtk_) {
    Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, {}));
    Append(block, chip::WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, GtkStatusLocked()));
  }
  wow_wake_ = std::move(block);
  host_woken_ = true;
}

std::vector<uint8_t> WmiFirmware::GtkStatusLocked() const {
  std::vector<uint8_t> s(60, 0);
  Put32(s, 0, wow_gtk_->vdev);
  Put32(s, 8, wow_gtk_->refreshes);
  Put32(s, 12, static_cast<uint32_t>(wow_gtk_->replay));
  Put32(s, 16, static_cast<uint32_t>(wow_gtk_->replay >> 32));
  if (wow_gtk_->igtk) {
    const air::GroupKey& k = *wow_gtk_->igtk;
    s[20] = k.key_id;
    s[21] = static_cast<uint8_t>(std::min<size_t>(k.key.size(), 32));
    for (int i = 0; i < 6; i++) s[22 + i] = static_cast<uint8_t>(k.rsc >> (8 * i));
    std::copy(k.key.begin(), k.key.begin() + s[21], s.begin() + 28);
  }
  return chip::WmiTlvBytes(kGtkStatusTag, s);
}

WmiPeer* WmiFirmware::BssPeerLocked(const WmiVdev& vdev) {
  for (WmiPeer& p : peers_)
    if (p.vdev_id == vdev.id && SameMac(p.mac, vdev.bssid)) return &p;
  return nullptr;
}

// The hardware's decryption of a frame from the BSS: its pairwise key, or for a group-addressed frame the group
// key its header names. Nullopt when no key opens it.
std::optional<air::Bytes> WmiFirmware::OpenDataLocked(const WmiVdev& vdev, const air::FrameView& f,
                                                      const air::Bytes& mpdu) {
  const WmiPeer* peer = BssPeerLocked(vdev);
  const auto key_id = air::CcmpKeyId(mpdu.data(), mpdu.size());
  if (peer == nullptr || !key_id) return std::nullopt;
  const bool group = air::IsGroup(f.a1);
  for (const WmiKey& k : peer->keys) {
    if (((k.flags & kWmiKeyFlagGroup) != 0) != group || (group && k.key_ix != *key_id)) continue;
    if (k.cipher != kWowCipherCcmp || k.material.size() < 16) continue;
    auto plain = air::CcmpDecrypt(air::Bytes(k.material.begin(), k.material.begin() + 16), mpdu.data(), mpdu.size());
    if (plain) return std::move(plain->mpdu);
  }
  return std::nullopt;
}

// A group message 1 of the access point, answered with the offloaded KCK and KEK: the new group key goes into the
// hardware's key table of the BSS peer (the host's old one stays under its own index), the replay counter and the
// integrity key are kept for the wake event's status, and group message 2 goes back. A message that fails its
// checks is dropped, as a supplicant drops it.
void WmiFirmware::AnswerGroupRekeyLocked(const WmiVdev& vdev, const uint8_t* pdu, size_t len, air::Bytes* reply) {
  if (!wow_gtk_ || wow_gtk_->vdev != vdev.id) return;
  air::GroupAnswer a = air::AnswerGroupMessage1(wow_gtk_->kck, wow_gtk_->kek, wow_gtk_->replay, pdu, len);
  WmiPeer* peer = BssPeerLocked(vdev);
  if (a.step.reply.empty() || peer == nullptr) return;
  auto& keys = peer->keys;
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const WmiKey& k) { return (k.flags & kWmiKeyFlagGroup) && k.key_ix == a.gtk->key_id; }),
             keys.end());
  keys.push_back(WmiKey{a.gtk->key_id, kWmiKeyFlagGroup, kWowCipherCcmp, 16, a.gtk->key});
  wow_gtk_->replay = a.replay_counter;
  wow_gtk_->refreshes++;
  if (a.igtk) wow_gtk_->igtk = a.igtk;
  gtk_rekeys_++;
  air::Mac bssid, me;
  std::memcpy(bssid.data(), vdev.bssid, 6);
  std::memcpy(me.data(), vdev.mac, 6);
  *reply = air::DataHeader(false, 0, bssid, me, bssid, seq_++, air::kFcToDs);
  const air::Bytes body = air::LlcSnap(kEthertypeEapol, a.step.reply);
  reply->insert(reply->end(), body.begin(), body.end());
}

bool WmiFirmware::OnWowDataLocked(const air::FrameView& heard, const air::Bytes& heard_mpdu, air::Bytes* reply) {
  if (!wow_enabled_) return false;
  const WmiVdev* vdev = nullptr;
  for (const auto& [id, v] : vdevs_) {
    if (v.type == 2 && v.up && SameMac(v.bssid, heard.a2.data()) &&
        (air::IsGroup(heard.a1) || SameMac(v.mac, heard.a1.data())))
      vdev = &v;
  }
  if (vdev == nullptr) return true;
  // Once the host is being woken, its traffic waits for it.
  if (wow_wake_) {
    HoldForWakeLocked(*vdev, heard_mpdu);
    return true;
  }
  // A protected frame is looked at as the hardware opens it; one no key opens is dropped.
  air::Bytes mpdu = heard_mpdu;
  if (heard.is_protected()) {
    auto plain = OpenDataLocked(*vdev, heard, heard_mpdu);
    if (!plain) return true;
    mpdu = std::move(*plain);
  }
  const auto view = air::ParseFrame(mpdu);
  if (!view) return true;
  const air::FrameView& f = *view;
  uint16_t ethertype = 0;
  size_t off = 0;
  const bool snap = air::ReadLlcSnap(f.body, f.body_len, &ethertype, &off);
  if (snap && ethertype == kEthertypeEapol && !air::IsGroup(f.a1)) {
    AnswerGroupRekeyLocked(*vdev, f.body + off, f.body_len - off, reply);
    if (!reply->empty()) *reply = ProtectLocked(*reply);
    return true;
  }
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
      *reply = ProtectLocked(*reply);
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
        // The frame that matched is traffic the host asked to be woken for: it gets it once awake.
        HoldForWakeLocked(*vdev, heard_mpdu);
        return true;
      }
    }
  }
  return true;
}

void WmiFirmware::HoldForWakeLocked(const WmiVdev& vdev, const air::Bytes& mpdu) {
  const WmiPeer* peer = BssPeerLocked(vdev);
  if (peer == nullptr || wow_held_data_.size() >= kWowHeldDataMax) return;
  wow_held_data_.push_back({mpdu, peer->peer_id, static_cast<uint8_t>(vdev.id)});
}

void WmiFirmware::DeliverWowHeld() {
  std::vector<WmiHeldFrame> frames;
  std::function<void(const std::vector<WmiHeldFrame>&)> sink;
  {
    std::lock_guard<std::mutex> lk(lock_);
    frames.swap(wow_release_data_);
    sink = offload_sink_;
  }
  if (sink && !frames.empty()) sink(frames);
}

void WmiFirmware::SetOffloadSink(std::function<void(const std::vector<WmiHeldFrame>&)> sink) {
  std::lock_guard<std::mutex> lk(lock_);
  offload_sink_ = std::move(sink);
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

uint32_t WmiFirmware::gtk_rekeys() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return gtk_rekeys_;
}

void WmiFirmware::WakeHostWith(uint32_t vdev_id, uint32_t reason, uint32_t pattern_index, const air::Bytes& packet) {
  std::lock_guard<std::mutex> lk(lock_);
  WakeHostLocked(vdev_id, reason, pattern_index, packet);
}

void WmiFirmware::WithholdWakeEvent(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  wow_withhold_wake_ = on;
}

}  // namespace vk::firmware
