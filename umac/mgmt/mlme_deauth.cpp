// Deauthentication requests of the port layer: the frame to the peer and the completion slot when it went out. Kept
// apart from the disassociation requests so a build that stands in for one does not pull the other.
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_internal.h"

int wlan_mlme_deauth_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  NTSTATUS status = 0;
  ieee80211_node* ni = mlme_request_node(vap, mac, &status);
  if (ni == nullptr) return (int)status;
  status = ieee80211_send_deauth(ni, reason);
  if ((mlme_vap_is_ap(vap) && !ieee80211_is_bss_node(vap, ni)) || vap->iv_opmode == IEEE80211_M_IBSS) ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
  if (status == 0) mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_deauth_complete, mac, 0u);
  return (int)status;
}
