// seam: stand-ins for what the access-point role calls of neighbours not built yet; see ports/ap_role_seams.h.
#include "ports/ap_role_seams.h"

#include "core/seam_recorder.h"

namespace {
// Answers the access-point role's P2P calls from the seam recorder, looked up by a name string;
// the functions' own arguments are unnamed and ignored. Numbers go through Call to MpSeamCall with
// a default of 0, pointers come from MpSeamPointer. The string ties a function to what a test
// programs, so changing it on one side alone breaks the link.
LONG Call(PCSTR Name, LONG Default = 0) { return MpSeamCall(Name, Default); }
}  // namespace

struct wlan_p2p_prot_device* P2pWfdGetDeviceObject(PMP_PORT) {
  return (struct wlan_p2p_prot_device*)MpSeamPointer("P2pWfdGetDeviceObject");
}
wlan_p2p_go_t wlan_p2p_GO_create(struct wlan_p2p_prot_device*, const UCHAR*) {
  // The numeric result is dropped; the caller gets the pointer held under the same name.
  Call("wlan_p2p_GO_create");
  return (wlan_p2p_go_t)MpSeamPointer("wlan_p2p_GO_create");
}
VOID wlan_p2p_GO_delete(wlan_p2p_go_t) { Call("wlan_p2p_GO_delete"); }
struct ieee80211_vap* wlan_vap_get_devhandle(wlan_p2p_go_t) {
  // This key ends in "(go)", unlike the function's own name, so a programmed answer must use the
  // whole string.
  return (struct ieee80211_vap*)MpSeamPointer("wlan_vap_get_devhandle(go)");
}
int wlan_p2p_prot_go_attach(wlan_p2p_go_t) { return Call("wlan_p2p_prot_go_attach"); }
ULONG wlan_p2p_GO_get_p2p_ie_len(wlan_p2p_go_t) { return (ULONG)Call("wlan_p2p_GO_get_p2p_ie_len"); }
const UCHAR* wlan_p2p_GO_get_p2p_ie(wlan_p2p_go_t) {
  Call("wlan_p2p_GO_get_p2p_ie");
  return (const UCHAR*)MpSeamPointer("wlan_p2p_GO_get_p2p_ie");
}
int wlan_p2p_go_set_param(wlan_p2p_go_t, ULONG, ULONG) { return Call("wlan_p2p_go_set_param"); }
int wlan_p2p_GO_set_noa_schedule(wlan_p2p_go_t, ULONG, const UCHAR*) { return Call("wlan_p2p_GO_set_noa_schedule"); }
int wlan_p2p_GO_prepare_sap_switch(wlan_p2p_go_t) { return Call("wlan_p2p_GO_prepare_sap_switch"); }
int wlan_p2p_go_clear_p2p_ie(wlan_p2p_go_t) { return Call("wlan_p2p_go_clear_p2p_ie"); }
int wlan_p2p_GO_register_event_handlers(wlan_p2p_go_t, PVOID, PVOID) {
  return Call("wlan_p2p_GO_register_event_handlers");
}

VOID P2pNotifyFwStats(void*, ...) { Call("P2pNotifyFwStats"); }

