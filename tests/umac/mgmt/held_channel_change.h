// A radio whose channel change holds the thread making it until released: a move at the end of a channel switch
// can be caught half-way while another thread stops, switches or reads.
#pragma once

#include "platform/kernel/sim_control.h"
#include "umac/core/radio.h"

struct HeldMove {
  static inline KEVENT inside, release;
  static void Arm(ieee80211_radio* ic) {
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    ic->ic_set_channel = Set;
  }
  static int Set(ieee80211_radio*, ieee80211_channel*) {
    KeSetEvent(&inside, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    return 0;
  }
};
