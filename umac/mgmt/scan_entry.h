// The scan table as its readers outside 802.11 management know it: entries by name only, the accessors the join,
// the port layer and offload control read them through, and the iteration over a table. The entry record and the
// table's own calls are in umac/mgmt/scan_table.h.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;
struct ieee80211_scan_entry;

// Attach and detach of the radio's table, into `ic_scan_table`.
void ieee80211_scan_table_attach(ieee80211_radio* ic);
void ieee80211_scan_table_detach(ieee80211_radio* ic);
// 1 when the radio keeps one scan table per vap.
int ieee80211_ic_per_vap_scan_table(ieee80211_radio* ic);
// Ages the scan entries of a scan table (the radio's, or null for a vap's own) whose channels changed.
void ieee80211_scan_table_age_channels(PVOID table);

// The elements an entry keeps that the join reads; the getter returns the whole element (id, length, body), or null.
enum ieee80211_scan_ie_kind {
  IEEE80211_SE_RATES, IEEE80211_SE_XRATES, IEEE80211_SE_HTCAP, IEEE80211_SE_HTINFO, IEEE80211_SE_VHTCAP,
  IEEE80211_SE_VHTOP, IEEE80211_SE_RSN, IEEE80211_SE_WPA, IEEE80211_SE_WAPI, IEEE80211_SE_WMEINFO,
  IEEE80211_SE_WMEPARAM, IEEE80211_SE_COUNTRY, IEEE80211_SE_ADVCAP, IEEE80211_SE_EXTCAP, IEEE80211_SE_INTERWORKING,
  IEEE80211_SE_OBSS, IEEE80211_SE_KIND_COUNT
};
const UCHAR* ieee80211_scan_entry_ie(ieee80211_scan_entry* entry, ULONG kind);
// The same element copied into `buf`, for an entry the scan table may update meanwhile: its length (id and length
// bytes included), or 0 when it is absent or longer than `size`.
ULONG ieee80211_scan_entry_copy_ie(ieee80211_scan_entry* entry, ULONG kind, UCHAR* buf, ULONG size);

ieee80211_scan_entry* ieee80211_copy_scan_entry(ieee80211_vap* vap, ieee80211_scan_entry* entry);
void ieee80211_free_scan_entry_copy(ieee80211_vap* vap, ieee80211_scan_entry* copy);
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_scan_entry* entry);
// The SSID (into `buf`, 32 bytes) and the BSSID (6 bytes) as one frame left them: the intake rewrites the BSSID
// with every frame and a connect may rename the entry. The SSID's length is returned (0 for none); a length above 32
// is a malformed SSID of which only the first 32 bytes are copied.
ULONG ieee80211_scan_entry_copy_ssid(ieee80211_scan_entry* entry, UCHAR* buf);
void wlan_scan_entry_copy_bssid(ieee80211_scan_entry* entry, UCHAR* bssid);
const UCHAR* wlan_scan_entry_macaddr(ieee80211_scan_entry* entry);
USHORT wlan_scan_entry_capinfo(ieee80211_scan_entry* entry);
UCHAR wlan_scan_entry_erpinfo(ieee80211_scan_entry* entry);
USHORT wlan_scan_entry_beacon_interval(ieee80211_scan_entry* entry);
ULONGLONG wlan_scan_entry_tsf(ieee80211_scan_entry* entry);
// The entry's signal (dBm above the noise, as the scan table keeps it) and its average signal, which the firmware's
// statistics refresh for the BSS entry.
LONG wlan_scan_entry_rssi(ieee80211_scan_entry* entry);
int ieee80211_scan_entry_macaddr_equal(ieee80211_scan_entry* entry, const UCHAR* mac);
void ieee80211_scan_entry_set_avg_rssi(ieee80211_scan_entry* entry, LONG rssi);

// An iteration stops at the first non-zero result of the callback and returns it.
typedef int (*ieee80211_scan_iterate_fn)(PVOID arg, ieee80211_scan_entry* entry);
int ieee80211_scan_table_iterate(PVOID table, ieee80211_scan_iterate_fn fn, PVOID arg);
int wlan_scan_table_iterate(ieee80211_vap* vap, ieee80211_scan_iterate_fn fn, PVOID arg);
void wlan_scan_table_flush(ieee80211_vap* vap);
