// seam: filled by the offload layer (beacon filter, keep-alive, SM power save). Weak, recording stand-ins; see
// ports/mlme_seams.h.
#include "ports/mlme_seams.h"

#include "core/seam_recorder.h"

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
