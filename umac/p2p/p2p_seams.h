// What the P2P engine uses of the 802.11 core: the radio, vap, node and channel records, the channel services and
// the debug printers come from the core's own headers. The few services the core does not offer yet are the named
// seams below; their names are the P2P engine's own, so that they never meet the core's routines in one image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/kernel/kernel.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"

// Debug categories of the P2P engine's prints.
#define P2P_IE_CAT IEEE80211_MSG_INPUT      // 27: P2P and WPS elements
#define P2P_PROT_CAT IEEE80211_MSG_P2P_PROT  // 34: the P2P protocol module

// Radio device parameters the channel policy reads.
#define P2P_DEVICE_PARAM_PASSIVE_CHANNELS 19  // passive channels may be used
#define P2P_DEVICE_PARAM_MULTI_CHANNEL 20     // multi-channel operation

// Entries of the radio's channel-switch candidate list.
#define P2P_CHANSWITCH_LIST_LEN sizeof(ieee80211_radio::ic_chanswitch_list)

// seam: filled by the 802.11 core's device parameters (`wlan_get_device_param`). The radio-wide value of a device
// parameter; until the device parameters exist every parameter reads 0 (no passive channels, one channel).
ULONG p2p_seam_get_device_param(ieee80211_radio* ic, ULONG id);

// ----- Scan entries as the P2P engine reads them (seam: filled by 802.11 management's scan table, which keeps the
// P2P information of every entry from its beacons and probe responses). Until then no entry is a P2P entry.
struct ieee80211_scan_entry;
struct p2p_scan_p2p_info;
// 0 with the entry's P2P flag, listen channel and P2P device address, or an error.
int p2p_seam_scan_entry_p2p_info(ieee80211_scan_entry* entry, p2p_scan_p2p_info* info);
// Milliseconds since the entry was last updated.
uint32_t p2p_seam_scan_entry_age_ms(ieee80211_scan_entry* entry);
// A reference that keeps the entry after its iteration (`ieee80211_scan_entry_add_reference` and
// `ieee80211_scan_entry_remove_reference`).
void p2p_seam_scan_entry_ref(ieee80211_scan_entry* entry);
void p2p_seam_scan_entry_unref(ieee80211_scan_entry* entry);
// Copies the elements of the entry's last probe response (at most cap octets); the octets copied.
size_t p2p_seam_scan_entry_probe_resp_ies(ieee80211_scan_entry* entry, uint8_t* out, size_t cap);

