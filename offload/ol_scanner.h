// The offload scanner's record as the scan channel list uses it: the channels sent to the firmware, in the order it
// receives them, with the lock and the radio. The scanner itself (its slots, requests and events) extends it.
#pragma once

#include "core/os_services.h"
#include "umac/core/radio.h"

struct ol_cvn_softc;

#define OL_SCAN_CHAN_LIST_MAX 254u
#define OL_SCAN_CHAN_BATCH 58u

typedef struct ol_scanner {
  ieee80211_scanner base;  // the radio's view: the routine table
  ieee80211_radio* ic;
  NDIS_SPIN_LOCK lock;
  USHORT chan_count;
  ieee80211_channel* chan_list[OL_SCAN_CHAN_LIST_MAX];
} ol_scanner;

// Rebuilds the channel list from the radio's table and sends it in batches: 0, or the first failing batch's status.
ULONG ol_scan_update_channel_list(ol_scanner* scanner);
// Sends the entries [start, start + length) as one batch (flag 1 unless it starts at 0): 0 (also when the send
// fails), or 0x3FFFFF66 without a message buffer.
ULONG ol_scan_update_chan_list_to_fw(ol_scanner* scanner, ULONG start, ULONG length);
