// Stand-in bodies of the services the P2P engine needs and the 802.11 core and management subsystems do not offer
// yet. Each is weak, so that the subsystem's own definition (or a test's recording one) takes its place.
#include "umac/p2p/p2p_seams.h"

#include <cstring>
#include <mutex>
#include <vector>

// seam: filled by the 802.11 core's device parameters.
__attribute__((weak)) ULONG p2p_seam_get_device_param(ieee80211_radio* /*ic*/, ULONG /*id*/) { return 0; }

// seam: filled by 802.11 management's application elements.
namespace {
struct AppIe {
  ieee80211_vap* vap;
  const void* owner;
  uint32_t frame_type;
  std::vector<uint8_t> ie;
};
std::mutex g_app_ie_lock;
// Never destroyed: an engine closed by a process's exit handlers still deletes its elements here.
std::vector<AppIe>& AppIes() {
  static auto* ies = new std::vector<AppIe>();
  return *ies;
}
}  // namespace

__attribute__((weak)) NTSTATUS p2p_seam_app_ie_set(ieee80211_vap* vap, const void* owner, uint32_t frame_type,
                                                   const uint8_t* ie, uint32_t len) {
  std::lock_guard<std::mutex> lk(g_app_ie_lock);
  auto& ies = AppIes();
  for (auto it = ies.begin(); it != ies.end(); ++it) {
    if (it->vap == vap && it->owner == owner && it->frame_type == frame_type) {
      ies.erase(it);
      break;
    }
  }
  if (len != 0) ies.push_back({vap, owner, frame_type, std::vector<uint8_t>(ie, ie + len)});
  return STATUS_SUCCESS;
}
__attribute__((weak)) NTSTATUS p2p_seam_app_ie_get(ieee80211_vap* vap, const void* owner, uint32_t frame_type,
                                                   uint8_t* buf, uint32_t* len) {
  std::lock_guard<std::mutex> lk(g_app_ie_lock);
  uint32_t have = 0;
  const uint8_t* data = nullptr;
  for (const AppIe& e : AppIes()) {
    if (e.vap == vap && e.owner == owner && e.frame_type == frame_type) {
      have = static_cast<uint32_t>(e.ie.size());
      data = e.ie.data();
    }
  }
  if (buf == nullptr || *len < have) {
    *len = have;
    return static_cast<NTSTATUS>(0x80000005);
  }
  if (have != 0) memcpy(buf, data, have);
  *len = have;
  return STATUS_SUCCESS;
}
__attribute__((weak)) void p2p_seam_app_ie_delete(ieee80211_vap* vap, const void* owner) {
  std::lock_guard<std::mutex> lk(g_app_ie_lock);
  auto& ies = AppIes();
  for (size_t i = ies.size(); i-- > 0;) {
    if (ies[i].vap == vap && ies[i].owner == owner) ies.erase(ies.begin() + static_cast<long>(i));
  }
}
__attribute__((weak)) size_t p2p_seam_append_app_ies(ieee80211_vap* vap, uint32_t frame_type, uint8_t* out,
                                                     size_t room) {
  std::lock_guard<std::mutex> lk(g_app_ie_lock);
  size_t written = 0;
  for (const AppIe& e : AppIes()) {
    if (e.vap != vap || e.frame_type != frame_type || e.ie.size() > room - written) continue;
    memcpy(out + written, e.ie.data(), e.ie.size());
    written += e.ie.size();
  }
  return written;
}

// seam: filled by 802.11 management's scan table.
__attribute__((weak)) int p2p_seam_scan_entry_p2p_info(ieee80211_scan_entry* /*entry*/, p2p_scan_p2p_info* /*info*/) {
  return -1;
}
__attribute__((weak)) uint32_t p2p_seam_scan_entry_age_ms(ieee80211_scan_entry* /*entry*/) { return 0; }
__attribute__((weak)) void p2p_seam_scan_entry_ref(ieee80211_scan_entry* /*entry*/) {}
__attribute__((weak)) void p2p_seam_scan_entry_unref(ieee80211_scan_entry* /*entry*/) {}
__attribute__((weak)) size_t p2p_seam_scan_entry_probe_resp_ies(ieee80211_scan_entry* /*entry*/, uint8_t* /*out*/,
                                                                size_t /*cap*/) {
  return 0;
}

// seam: filled by the soft-AP port's MLME.
__attribute__((weak)) NTSTATUS p2p_seam_ap_set_beacon_suspend_state(ieee80211_vap*, int) {
  return static_cast<NTSTATUS>(0xC00000BB);
}
__attribute__((weak)) NTSTATUS p2p_seam_send_proberesp(ieee80211_node*, const uint8_t*, uint16_t) {
  return static_cast<NTSTATUS>(0xC00000BB);
}
__attribute__((weak)) NTSTATUS p2p_seam_send_assocresp(ieee80211_node*, int, uint16_t) {
  return static_cast<NTSTATUS>(0xC00000BB);
}
__attribute__((weak)) int p2p_seam_mlme_register_event_handler(ieee80211_vap*, p2p_mlme_event_handler, void*) {
  return 0;
}
__attribute__((weak)) int p2p_seam_mlme_unregister_event_handler(ieee80211_vap*, p2p_mlme_event_handler, void*) {
  return 0;
}
