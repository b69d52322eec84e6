// The P2P information of a scan entry, as the P2P engine reads it: its own header, so that code which knows the
// entry only by name can ask for it.
#pragma once

#include "umac/core/channel.h"

struct ieee80211_scan_entry;

// Cleared, then filled for a P2P entry whose P2P device address is known.
typedef struct ieee80211_scan_p2p_info {
  ULONG is_p2p;
  ieee80211_channel* listen_chan;  // the entry's channel; null when not a P2P entry
  UCHAR p2p_dev_addr[6];
} ieee80211_scan_p2p_info;

// Always 0; the record tells whether the entry is a P2P entry.
int ieee80211_scan_entry_get_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info);
int wlan_scan_entry_get_p2p_info(ieee80211_scan_entry* se, ieee80211_scan_p2p_info* info);
