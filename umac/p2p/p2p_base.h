// What every part of the P2P engine uses of the 802.11 core: the radio, vap, node and channel records, the channel
// services and the debug printers, with the engine's debug categories.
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

// Entries of the radio's channel-switch candidate list.
#define P2P_CHANSWITCH_LIST_LEN sizeof(ieee80211_radio::ic_chanswitch_list)
