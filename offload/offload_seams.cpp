// seam: filled by the offload device record and the driver core
// (see offload_seams.h). Each stand-in answers as a device that is up and hands the start-up events to nobody.
#include "offload/offload_seams.h"

__attribute__((weak)) ULONG ol_cvn_get_target_status(ol_cvn_softc*) { return 0; }
__attribute__((weak)) yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc*) { return nullptr; }

// ----- Bring-up neighbours (offload/ol_neighbours.h, transport/pcie_neighbours.h) ----------------------------------
#include "core/log.h"
#include "core/seam_recorder.h"
#include "offload/ol_beacon.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_unified.h"
#include "transport/htc.h"

// seam: filled by the P2P protocol engine (the group owner's notice-of-absence element); weak, as its definition
// joins the image only with the group-owner object.
__attribute__((weak)) VOID wlan_p2p_go_update_noa_ie(ieee80211_vap*, const wlan_p2p_noa_record*, ULONG) {
  MpSeamCall("wlan_p2p_go_update_noa_ie", 0);
}

