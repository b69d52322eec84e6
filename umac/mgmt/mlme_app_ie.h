// Application-element handles: the platform and the P2P engine each take a handle on a vap and put their own
// elements into its beacons, probe responses and association frames through it. Per frame type the vap keeps the
// list of the handles' entries (newest first) and their total length; the frame builders append them.
#pragma once

#include "umac/core/vap.h"

// Frame types a handle accepts (0 probe request .. 5).
#define IEEE80211_APP_IE_FRAME_TYPES_ACCEPTED 6u
#define IEEE80211_APP_IE_HANDLE_SLOTS 10u

// A handle for the vap, or null (no memory).
PVOID wlan_mlme_app_ie_create(ieee80211_vap* vap);
// Unlinks every element of the handle and frees it; null does nothing.
VOID wlan_mlme_app_ie_delete(PVOID handle);
// Puts (null or length 0: removes) the handle's elements for the frame type: 0, 0xC000009A (the old ones stay),
// 0xC000000D (frame type out of range or no handle).
NTSTATUS wlan_mlme_app_ie_set(PVOID handle, ULONG frame_type, const UCHAR* ies, ULONG length);
// The handle's elements for the frame type: *out_len their length; copied when `buf` holds them (0), else
// 0x80000005 and nothing copied; 0xC000000D for a frame type out of range.
NTSTATUS wlan_mlme_app_ie_get(PVOID handle, ULONG frame_type, UCHAR* buf, ULONG* out_len, ULONG room);
// Writes the elements of every handle for the frame type at `frm`, newest first, each only when it fits before
// `limit` (one that does not is left out); clears the type's changed flag and returns the end. The caller holds
// the vap's lock.
UCHAR* ieee80211_mlme_app_ie_append(ieee80211_vap* vap, ULONG ftype, UCHAR* frm, const UCHAR* limit);
// 0 when an association-request element of a handle carries an RSN or WPA element (parsed into the vap), else 1.
int ieee80211_mlme_app_ie_rsn(ieee80211_vap* vap);
