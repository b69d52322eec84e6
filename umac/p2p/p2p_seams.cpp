// Stand-in bodies of the services the P2P engine needs and the 802.11 core and management subsystems do not offer
// yet. Each is weak, so that the subsystem's own definition (or a test's recording one) takes its place.
#include "umac/p2p/p2p_seams.h"

#include <cstring>

// seam: filled by the 802.11 core's device parameters.
__attribute__((weak)) ULONG p2p_seam_get_device_param(ieee80211_radio* /*ic*/, ULONG /*id*/) { return 0; }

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

