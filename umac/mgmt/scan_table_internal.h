// What the scan table's files share: time, allocation from the device allocator, list links and the small rules.
#pragma once

#include "umac/mgmt/scan_table.h"

ULONG scan_now_ms();
void* scan_alloc(ULONG size);  // zeroed
void scan_free(void* p);
// The bytes of a stored frame live in a reference-counted block that is never written once filled: the intake
// replaces an entry's block rather than rewriting it, and a reader that took a hold keeps reading the block it had.
// The entry holds the first reference.
UCHAR* scan_frame_alloc(ULONG len);
void scan_frame_hold(const UCHAR* bytes);
void scan_frame_drop(const UCHAR* bytes);  // null is ignored
void scan_table_link(ieee80211_scan_table* st, ieee80211_scan_entry* se);
void scan_table_unlink(ieee80211_scan_table* st, ieee80211_scan_entry* se);
void scan_entry_mark_aged(ieee80211_scan_entry* se);
// An SSID element that is missing, empty or made of zero bytes only.
bool scan_ssid_hidden(const UCHAR* ssid_ie);
// The entry's SSID element (34 bytes: id, length, body) as a connect last set it.
void scan_entry_copy_ssid_ie(ieee80211_scan_entry* se, UCHAR* ie);
