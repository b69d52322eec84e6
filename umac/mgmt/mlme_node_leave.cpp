// The MLME's part of a node's departure, which the node table calls: an access point's station going. Kept apart
// from the rest of the access point's MLME so a build that stands in for it does not pull the rest.
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_internal.h"

void ieee80211_mlme_node_leave(ieee80211_node* ni) {
  if (ni->ni_vap != nullptr && mlme_vap_is_ap(ni->ni_vap)) ieee80211_mlme_node_leave_ap(ni);
}
