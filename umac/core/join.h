// Node join and leave: the bss node of a vap's own BSS, nodes outside the table, and the association accounting
// of an access-point vap (association ids, station counters, 11g long-slot and non-ERP counting with protection
// and preamble changes, 40 MHz intolerance) and authorisation.
#pragma once

#include "umac/core/node.h"

struct ieee80211_vap;

// ic_radio_flags bits changed by the 11g accounting.
#define IEEE80211_F_USEPROT 0x00100000u
#define IEEE80211_F_USEBARKER 0x00200000u  // long preamble required
#define IEEE80211_F_SHSLOT 0x00000400u
// ic_radio_caps
#define IEEE80211_C_SHSLOT 0x00004000u
#define IEEE80211_C_SHPREAMBLE 0x00008000u
// iv_misc_flags beacon-update bits
#define IEEE80211_MISC_ERP_CHANGED 0x00000002u
#define IEEE80211_MISC_ASSOC_CHANGED 0x00000080u

#define IEEE80211_HTCAP_GREENFIELD 0x0010

int ieee80211_node_join(ieee80211_node* ni);
int _ieee80211_node_leave(ieee80211_node* ni);
// The node stops counting as an associated station of its access point (once; a later leave counts nothing), for a
// node dropped from the table without a leave. Called with no lock of the node table or the association held.
void ieee80211_node_drop_counts(ieee80211_node* ni);
// Under the association lock; *mark_vaps tells the caller to mark every vap's ERP change once it is released (the
// radio's vap lock is taken before the node table's, and the table's before the association lock).
void ieee80211_node_join_11g(ieee80211_node* ni, bool* mark_vaps);
ULONG ieee80211_node_leave_11g(ieee80211_node* ni, bool* mark_vaps);
int ieee80211_is_erp_rateset(const ieee80211_rateset* rs);
int ieee80211_chan_is_2g_ofdm(const ieee80211_channel* chan);
NTSTATUS ieee80211_create_ibss_node(ieee80211_vap* vap, const UCHAR* ssid, ULONG len);
ieee80211_node* ieee80211_dup_bss(ieee80211_vap* vap, const UCHAR* mac);

// Station join from a scan entry (opaque here; 802.11 management keeps it).
struct ieee80211_scan_entry;
NTSTATUS ieee80211_sta_join(ieee80211_vap* vap, ieee80211_scan_entry* entry);
NTSTATUS ieee80211_setup_node(ieee80211_node* ni, ieee80211_scan_entry* entry);
NTSTATUS ieee80211_setup_node_rsn(ieee80211_node* ni, ieee80211_scan_entry* entry);
