// Disassociation requests of the port layer: the frame to the peer (or, for a broadcast disassociation of an access
// point, to every station one by one) and the completion slot when it went out.
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_internal.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool pmf_required(const ieee80211_vap* vap) { return (vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_REQUIRED) != 0; }

void sta_disassoc(void* arg, ieee80211_node* ni) {
  ieee80211_vap* vap = static_cast<ieee80211_vap*>(arg);
  if (ni->ni_vap != vap || ieee80211_is_bss_node(vap, ni)) return;
  char mac[18];
  mgmt_note(vap, IEEE80211_MSG_MLME, "Disassoc station %s\n", ieee80211_mac_text(ni->ni_macaddr, mac));
  if (ni->ni_associd != 0) ieee80211_send_disassoc(ni, 8);
  UCHAR addr[6];
  mgmt_addr_copy(addr, ni->ni_macaddr);
  ieee80211_sta_leave(ni);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_complete, (const UCHAR*)addr, 8u, (void*)nullptr);
}

}  // namespace

ieee80211_node* mlme_request_node(ieee80211_vap* vap, const UCHAR* mac, NTSTATUS* status) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  if (ni != nullptr) return ni;
  if (vap->iv_opmode != IEEE80211_M_STA) {
    if (mgmt_addr_eq(mac, kBroadcast)) return ieee80211_ref_bss_node(vap);
    *status = (NTSTATUS)0xC0000001;
    return nullptr;
  }
  if (pmf_required(vap)) return ieee80211_ref_bss_node(vap);
  *status = MGMT_STATUS_NO_RESOURCES;
  return nullptr;
}

NTSTATUS wlan_mlme_disassoc_request_with_callback(ieee80211_vap* vap, const UCHAR* mac, USHORT reason,
                                                  wlan_mlme_complete_fn handler, void* arg) {
  if (mgmt_addr_eq(mac, kBroadcast)) {
    if (vap->iv_opmode == IEEE80211_M_STA) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "Unexpected station vap with all 0xff mac address\n");
      return 0;
    }
    if (!pmf_required(vap)) {
      wlan_iterate_station_list(vap, sta_disassoc, vap);
      return 0;
    }
  }
  NTSTATUS status = 0;
  ieee80211_node* ni = mlme_request_node(vap, mac, &status);
  if (ni == nullptr) return status;
  status = ieee80211_send_disassoc_with_callback(ni, reason, handler, arg);
  if (mlme_vap_is_ap(vap) && !ieee80211_is_bss_node(vap, ni)) ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
  if (status == 0)
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_complete, mac, (ULONG)reason, (void*)nullptr);
  return status;
}

NTSTATUS wlan_mlme_disassoc_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  return wlan_mlme_disassoc_request_with_callback(vap, mac, reason, nullptr, nullptr);
}

