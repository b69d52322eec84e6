// The radio's adapter and the diagnostic printer of 802.11 management (see mgmt_base.h).
#include "umac/mgmt/mgmt_base.h"

#include <cstdarg>
#include <cstdio>

#include "core/adapter.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/mgmt_frame.h"

// Finds the adapter behind a radio, tests it for a running 802.11 reset, and prints diagnostics
// gated by the vap's debug mask. The reset test goes through the adapter lookup, so a missing
// radio, device or NDIS handle reads as not in reset.
PADAPTER mgmt_radio_adapter(ieee80211_radio* ic) {
  NIC_DEV* dev = ic != nullptr ? ic->ic_osdev : nullptr;
  return dev != nullptr && dev->NdisHandle != nullptr ? MpAdapterFind(dev->NdisHandle) : nullptr;
}

bool mgmt_adapter_in_dot11_reset(ieee80211_radio* ic) {
  PADAPTER adapter = mgmt_radio_adapter(ic);
  return adapter != nullptr && MpAdapterTestStatus(adapter, MP_ADAPTER_DOT11_RESET);
}

void mgmt_note_at(ieee80211_vap* vap, ULONG category, const char* caller, const char* fmt, ...) {
  if (vap == nullptr || !ieee80211_msg_enabled(vap->iv_debug, category)) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  // Longer text is cut to 255 characters and a terminator.
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  ieee80211_vap_dprintf(vap, 1, category, caller, "%s", line);
}

