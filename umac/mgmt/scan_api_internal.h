// The scanner of a vap's radio, as the scan API's calls find it.
#pragma once

#include "umac/core/vap.h"

// Null when the vap, its radio or the radio's scanner is missing.
inline ieee80211_scanner* scanner_of(ieee80211_vap* vap) {
  if (vap == nullptr || vap->iv_ic == nullptr) return nullptr;
  ieee80211_scanner* ss = vap->iv_ic->ic_scanner;
  return ss != nullptr && ss->ops != nullptr ? ss : nullptr;
}
// What a call answers when there is no scanner to ask.
constexpr int kScanApiMissing = 0x3FFFFFF3;
