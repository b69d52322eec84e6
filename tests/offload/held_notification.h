// A vap notification that holds the thread delivering it until the test lets it go, so that a test can act while a
// delivery is in flight (free a port, delete the vap) and see what waits for it.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/core/vap_events.h"

struct HeldNotification {
  KEVENT entered, go_on;
  // The vap's misc table that holds in `slot`; it lives as long as this record.
  ieee80211_misc_event_table table{};

  explicit HeldNotification(ieee80211_event_fn ieee80211_misc_event_table::*slot) {
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&go_on, NotificationEvent, FALSE);
    table.*slot = Hold;
  }
  bool Entered() { return KeReadStateEvent(&entered) != 0; }
  void Release() { KeSetEvent(&go_on, 0, FALSE); }
  int Register(ieee80211_vap* vap) { return wlan_vap_register_misc_event_handlers(vap, this, &table); }
  int Unregister(ieee80211_vap* vap) { return wlan_vap_unregister_misc_event_handlers(vap, this, &table); }

  static void Hold(void* arg, ...) {
    auto* h = (HeldNotification*)arg;
    KeSetEvent(&h->entered, 0, FALSE);
    KeWaitForSingleObject(&h->go_on, Executive, KernelMode, FALSE, nullptr);
  }
};
