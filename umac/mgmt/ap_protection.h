// The access point's watch over its neighbours and its stations' polls: ERP and HT protection switched on by the
// beacons of legacy or non-HT neighbours and off again ten seconds after the last one, the fall-back of a 2.4-GHz
// HT40 BSS to 20 MHz when a legacy BSS sits inside its 40-MHz range, the periodic overlapping-BSS scan of such a
// BSS, and the answer to a station's PS-Poll.
#pragma once

#include "umac/core/vap.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_table.h"

// Time after the last beacon that asked for protection before it is dropped.
#define IEEE80211_PROT_HOLD_MS 10000u
// The AP OBSS timer: first shot after the BSS started, then after each scan.
#define IEEE80211_APOBSS_FIRST_MS 2000u
#define IEEE80211_APOBSS_REARM_MS 5000u

// A beacon or probe response of another BSS heard by the access point (the beacon intake's access-point hook).
void ieee80211_recv_beacon_ap(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs,
                              ieee80211_scan_entry* se);
// Drops protection that no beacon or station asks for any more (node leave and the MLME's periodic tick).
void ieee80211_update_erp_info(ieee80211_vap* vap);
// The same decision with the radio's association lock already held (a station's leave). What walks the vaps or
// rebuilds templates takes the node table's lock, which a table reset holds while it takes the association lock:
// it is returned, for ieee80211_update_erp_info_after once the lock is released.
constexpr ULONG IEEE80211_ERP_AFTER_MARK_VAPS = 0x1;  // every vap's next beacon refreshes its ERP element
constexpr ULONG IEEE80211_ERP_AFTER_REBUILD = 0x2;    // the vap's beacon and probe-response templates
ULONG ieee80211_update_erp_info_locked(ieee80211_vap* vap);
void ieee80211_update_erp_info_after(ieee80211_vap* vap, ULONG after);
void ieee80211_update_erp(ieee80211_vap* vap);
// The access point's control frames (subtype already masked, 0xA0 PS-Poll); `buf` stays the caller's.
void ieee80211_recv_ctrl_ap(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);
void ieee80211_recv_pspoll(ieee80211_node* ni, mgmt_buf* buf);

// The AP OBSS scan of a host-AP vap: set up and torn down with the vap; armed by the soft-AP port.
void ieee80211_apobss_attach(ieee80211_vap* vap);
void ieee80211_apobss_detach(ieee80211_vap* vap);
void ieee80211_apobss_arm_timer(ieee80211_vap* vap, ULONG ms);
void ieee80211_apobssscan_evhandler(ieee80211_vap* originator, ieee80211_scan_event* event, void* arg);
