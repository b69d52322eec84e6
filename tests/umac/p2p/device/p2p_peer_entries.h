// Scan entries as the scan table keeps them, made for the peer-lookup tests: the engine reads them through the scan
// table's own accessors and reference counting. The entries live in this binary's scan table, which the tests fill.
#pragma once

#include <cstdint>
#include <string>

#include "umac/core/channel.h"

struct ieee80211_scan_entry;

namespace p2pdev {

// A P2P entry of transmitter `mac` for the device `dev`, heard `age_ms` ago on `chan`, named `ssid`.
ieee80211_scan_entry* PeerEntryAdd(const uint8_t* mac, const uint8_t* dev, const std::string& ssid,
                                   ieee80211_channel* chan, uint32_t age_ms);
void PeerEntrySetAge(ieee80211_scan_entry* se, uint32_t age_ms);
ieee80211_scan_entry* PeerEntryAt(size_t index);
// Frees every entry.
void PeerEntriesClear();
// References held beyond the table's own, over all entries.
long PeerEntryExtraRefs();
// Drops a reference a lookup handed out.
void PeerEntryRelease(ieee80211_scan_entry* se);

}  // namespace p2pdev
