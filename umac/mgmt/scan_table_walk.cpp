// Which table a vap reads, its walk and the transmitter test of an entry (apart from the table's other routines, so that a test of the P2P engine can
// give its own entries).
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/scan_table.h"

int ieee80211_ic_per_vap_scan_table(ieee80211_radio* ic) {
  return (ic->ic_radio_caps & IEEE80211_C_PER_VAP_SCAN_TABLE) != 0;
}

int wlan_scan_table_iterate(ieee80211_vap* vap, ieee80211_scan_iterate_fn fn, PVOID arg) {
  return ieee80211_scan_table_iterate(wlan_get_scan_table(vap), fn, arg);
}

int ieee80211_scan_entry_macaddr_equal(ieee80211_scan_entry* se, const UCHAR* mac) {
  return mgmt_addr_eq(se->se_macaddr, mac) ? 1 : 0;
}
