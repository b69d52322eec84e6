// seam: filled by 802.11 management (station MLME, candidate AP list). Weak, recording stand-ins; see
// ports/mlme_seams.h.
#include "ports/mlme_seams.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/seam_recorder.h"
#include "ports/seam_control.h"

__attribute__((weak)) void wlan_mlme_connection_down(ieee80211_vap*) { MpSeamCall("wlan_mlme_connection_down", 0); }

__attribute__((weak)) int wlan_candidate_list_set_compare_function(ieee80211_vap*, ieee80211_candidate_compare_fn,
                                                                   PVOID) {
  return MpSeamCall("wlan_candidate_list_set_compare_function", 0);
}

__attribute__((weak)) LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(
    PVOID, ieee80211_scan_entry*, ieee80211_scan_entry*) {
  return MpSeamCall("ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only", 0);
}

__attribute__((weak)) int wlan_mlme_join_infra(ieee80211_vap*, ieee80211_scan_entry*, ULONG) {
  return MpSeamCall("wlan_mlme_join_infra", 0);
}
__attribute__((weak)) int wlan_mlme_disassoc_request(ieee80211_vap*, const UCHAR*, USHORT) {
  return MpSeamCall("wlan_mlme_disassoc_request", 0);
}
// The candidate list a test gave the vap (no references are held: the test keeps its entries alive).
namespace {
std::mutex g_candidatesLock;
std::map<ieee80211_vap*, std::vector<ieee80211_scan_entry*>> g_candidates;
}  // namespace
namespace vk::seams::mlme {
void SetCandidates(ieee80211_vap* Vap, std::vector<ieee80211_scan_entry*> Entries) {
  std::lock_guard<std::mutex> lk(g_candidatesLock);
  g_candidates[Vap] = std::move(Entries);
}
}  // namespace vk::seams::mlme
__attribute__((weak)) ULONG wlan_candidate_list_count(ieee80211_vap* vap) {
  MpSeamCall("wlan_candidate_list_count", 0);
  std::lock_guard<std::mutex> lk(g_candidatesLock);
  auto it = g_candidates.find(vap);
  return it != g_candidates.end() ? (ULONG)it->second.size() : 0u;
}
__attribute__((weak)) ieee80211_scan_entry* wlan_candidate_list_get(ieee80211_vap* vap, ULONG index) {
  MpSeamCall("wlan_candidate_list_get", 0);
  std::lock_guard<std::mutex> lk(g_candidatesLock);
  auto it = g_candidates.find(vap);
  return it != g_candidates.end() && index < it->second.size() ? it->second[index] : nullptr;
}
__attribute__((weak)) void wlan_candidate_list_free(ieee80211_vap* vap) {
  MpSeamCall("wlan_candidate_list_free", 0);
  std::lock_guard<std::mutex> lk(g_candidatesLock);
  g_candidates.erase(vap);
}
__attribute__((weak)) int wlan_vap_set_beacon_filter(ieee80211_vap*, ULONG) {
  return MpSeamCall("wlan_vap_set_beacon_filter", 0);
}
__attribute__((weak)) int wlan_vap_remove_beacon_filter(ieee80211_vap*) {
  return MpSeamCall("wlan_vap_remove_beacon_filter", 0);
}
__attribute__((weak)) int wlan_config_keep_alive(ieee80211_vap*, ULONG, ULONG, ULONG, const UCHAR*, const UCHAR*,
                                                 const UCHAR*) {
  return MpSeamCall("wlan_config_keep_alive", 0);
}
__attribute__((weak)) int wlan_set_smps_state(ieee80211_vap*, ULONG) { return MpSeamCall("wlan_set_smps_state", 0); }
__attribute__((weak)) int wlan_mlme_auth_request(ieee80211_vap*, ULONG) { return MpSeamCall("wlan_mlme_auth_request", 0); }
__attribute__((weak)) int wlan_mlme_set_appie(ieee80211_vap*, ULONG, const UCHAR*, ULONG) {
  return MpSeamCall("wlan_mlme_set_appie", 0);
}
__attribute__((weak)) int wlan_mlme_assoc_request(ieee80211_vap*, ULONG) { return MpSeamCall("wlan_mlme_assoc_request", 0); }
__attribute__((weak)) int wlan_mlme_reassoc_request(ieee80211_vap*, const UCHAR*, ULONG) {
  return MpSeamCall("wlan_mlme_reassoc_request", 0);
}
