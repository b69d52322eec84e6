// Key installation and deletion: the calls through which the port layer installs group, default, key-mapping,
// per-station and integrity keys, removes them and chooses the default transmit key.
#pragma once

#include "umac/core/crypto.h"

struct ieee80211_vap;

// A key request, built by the port layer.
typedef struct wlan_key_request {
  ULONG wkr_cipher;     // cipher id; 6 is the integrity group key
  ULONG wkr_direction;  // 0 transmit, 1 receive, 2 both
  ULONG wkr_flags;      // bit 0 persistent, bit 1 the key protects management frames
  ULONG wkr_keylen;     // bytes of key material (at most 16)
  const UCHAR* wkr_macaddr;  // all zeros or a group address for group keys
  ULONGLONG wkr_rsc;    // initial receive sequence counter
  ULONGLONG wkr_tsc;    // initial transmit sequence counter
  ULONG wkr_txmic_offset;
  ULONG wkr_rxmic_offset;
  const UCHAR* wkr_keydata;
  UCHAR wkr_keyix;      // WAPI key index and unicast key id
} wlan_key_request;

#define WLAN_KEY_DIR_TX 0
#define WLAN_KEY_DIR_RX 1
#define WLAN_KEY_DIR_BOTH 2
#define WLAN_KEY_FLAG_PERSIST 0x1
#define WLAN_KEY_FLAG_MGMT 0x2
#define IEEE80211_VAP_EVENT_CONNECTION_UP 12

NTSTATUS wlan_set_key(ieee80211_vap* vap, ULONG keyix, const wlan_key_request* req);
NTSTATUS ieee80211_set_default_key(ieee80211_vap* vap, ULONG keyix, const wlan_key_request* req);
NTSTATUS ieee80211_set_keymapping_key(ieee80211_vap* vap, const wlan_key_request* req);
NTSTATUS ieee80211_set_persta_default_key(ieee80211_vap* vap, ULONG keyid, const wlan_key_request* req);
NTSTATUS ieee80211_set_key(ieee80211_vap* vap, ieee80211_key* key, const wlan_key_request* req);
NTSTATUS wlan_del_key(ieee80211_vap* vap, ULONG keyix, const UCHAR* mac);
NTSTATUS wlan_set_default_keyid(ieee80211_vap* vap, ULONG keyid);
