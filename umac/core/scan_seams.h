// Control of the scanner stand-in (umac/core/core_seams.cpp) until the scanner lands: how many scans were started,
// the last scan id, the handlers registered, and a scan event handed to every registered handler as the scanner
// would deliver it.
#pragma once

#include <cstddef>

#include "umac/core/core_seams.h"

namespace vk::seams::scan {
ULONG Starts();
ULONG LastScanId();
size_t Handlers();
void Deliver(ieee80211_scan_event* event);
}  // namespace vk::seams::scan
