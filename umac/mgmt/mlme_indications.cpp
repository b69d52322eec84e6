// Indications of the receive path: deauthentication, disassociation, channel-switch announcement and the
// authentication responses a station waits for.
#include "umac/core/join.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_internal.h"

namespace {
// An access point's station that said goodbye leaves (its place among the associated stations freed with it). The
// platform hears of it only when it heard of the station's association (the station joined and its request went up);
// a station that only authenticated was never its concern.
void ap_station_left(ieee80211_vap* vap, ieee80211_node* ni, USHORT reason, mgmt_buf* buf, bool disassoc) {
  if (ieee80211_is_bss_node(vap, ni)) return;
  ieee80211_ref_node(ni);
  UCHAR addr[6];
  mgmt_addr_copy(addr, ni->ni_macaddr);
  const bool associated = ni->ni_associd != 0;
  if (_ieee80211_node_leave(ni) != 0 && associated) {
    if (disassoc)
      mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)addr, (ULONG)reason,
                   (void*)buf);
    else
      mlme_deliver_deauth_indication(vap, addr, reason, buf);
  }
  ieee80211_free_node(ni);
}
}  // namespace

void ieee80211_mlme_recv_deauth(ieee80211_node* ni, USHORT reason, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  if (mlme_vap_is_ap(vap)) {
    ap_station_left(vap, ni, reason, buf, false);
    return;
  }
  if (vap->iv_opmode == IEEE80211_M_IBSS) {
    // The ad hoc side keeps no authentication state of its own here: a peer's deauthentication is told as is,
    // unless it concerns the vap's own BSS node or comes while the connection is down.
    if (!wlan_mlme_is_connection_up(vap) || ieee80211_is_bss_node(vap, ni)) return;
    mlme_deliver_deauth_indication(vap, ni->ni_macaddr, reason, nullptr);
    return;
  }
  mlme_deliver_deauth_indication(vap, ni->ni_macaddr, reason, buf);
}

void ieee80211_mlme_recv_disassoc(ieee80211_node* ni, USHORT reason, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  if (mlme_vap_is_ap(vap)) {
    ap_station_left(vap, ni, reason, buf, true);
    return;
  }
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)ni->ni_macaddr,
               (ULONG)reason, vap->iv_opmode == IEEE80211_M_IBSS ? (void*)nullptr : (void*)buf);
}

void ieee80211_mlme_recv_csa(ieee80211_node* ni, ULONG block_ms, ULONG flag) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap->iv_opmode != IEEE80211_M_STA || flag == 0) return;
  // The node's address is taken while it is still in the table; the slots are called without its lock.
  UCHAR addr[6];
  NdisAcquireSpinLock(&ni->ni_lock);
  const bool in_table = ni->ni_table != nullptr;
  mgmt_addr_copy(addr, ni->ni_macaddr);
  NdisReleaseSpinLock(&ni->ni_lock);
  if (!in_table) return;
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_csa_received, block_ms);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)addr, 1u, (void*)nullptr);
}

void ieee80211_mlme_recv_auth(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                              ULONG challenge_len, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf) {
  // The access point answers requests; a station takes the responses to its own.
  if (ni->ni_vap->iv_opmode == IEEE80211_M_STA)
    mlme_recv_auth_sta(ni, algo, seq, status, challenge, challenge_len, ies, ies_len, buf);
  else if (mlme_vap_is_ap(ni->ni_vap))
    mlme_recv_auth_ap(ni, algo, seq, status, challenge, challenge_len, buf);
}
