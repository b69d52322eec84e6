// seam: filled by the offload device record and the driver core
// (see offload_seams.h). Each stand-in answers as a device that is up, has no wake-on-wireless
// and hands the start-up events to nobody.
#include "offload/offload_seams.h"

__attribute__((weak)) ULONG ol_cvn_get_target_status(ol_cvn_softc*) { return 0; }
__attribute__((weak)) yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc*) { return nullptr; }
__attribute__((weak)) ULONG MpGetNicPowerState(PADAPTER) { return 0; }

// ----- Bring-up neighbours (offload/ol_neighbours.h, transport/pcie_neighbours.h) ----------------------------------
#include "core/log.h"
#include "core/seam_recorder.h"
#include "offload/ol_beacon.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_unified.h"
#include "transport/htc.h"

// seam: filled by the offload modules named in ol_neighbours.h.
#define OL_MODULE_SEAM(name) \
  VOID name(ol_cvn_softc*) { MpSeamCall(#name, 0); }
OL_MODULE_SEAM(ol_cvn_wow_attach)
OL_MODULE_SEAM(ol_cvn_wow_detach)
OL_MODULE_SEAM(ol_cvn_chatter_attach)
OL_MODULE_SEAM(ol_cvn_chatter_detach)
#undef OL_MODULE_SEAM

// seam: filled by the P2P protocol engine (the group owner's notice-of-absence element); weak, as its definition
// joins the image only with the group-owner object.
__attribute__((weak)) VOID wlan_p2p_go_update_noa_ie(ieee80211_vap*, const wlan_p2p_noa_record*, ULONG) {
  MpSeamCall("wlan_p2p_go_update_noa_ie", 0);
}

// seam: filled by wake on wireless.
__attribute__((weak)) ULONG ol_cvn_wow_enable(ol_cvn_softc*, ULONG) { return (ULONG)MpSeamCall("ol_cvn_wow_enable", 0); }
__attribute__((weak)) VOID ol_cvn_wow_reset(ol_cvn_softc*) { MpSeamCall("ol_cvn_wow_reset", 0); }
__attribute__((weak)) ULONG ol_cvn_wow_wakeup(ol_cvn_softc*) { return (ULONG)MpSeamCall("ol_cvn_wow_wakeup", 0); }
