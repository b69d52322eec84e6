// What the association and connection state machines share: a machine's behaviour is a table with one row per
// transition, run by one event routine for all its states, and its engine prints through the vap.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/core/debug_print.h"

// Targets of a row besides a state: handled without a transition, handled by leaving and entering the same
// state again, or not handled after the row's action ran.
#define WLAN_SM_STAY 0xFEu
#define WLAN_SM_REENTER 0xFDu
#define WLAN_SM_UNHANDLED 0xFCu

// The row of `rows` for the machine's state and `event`: its action decides the target (or its fixed target
// does), and the engine moves there. Non-zero when the event was handled.
template <typename Machine, typename Row>
int wlan_sm_table_event(Machine* sm, const Row* rows, ULONG count, USHORT event) {
  const UCHAR state = ieee80211_sm_get_curstate(sm->hsm);
  for (ULONG i = 0; i < count; ++i) {
    const Row& t = rows[i];
    if (t.state != state || t.event != event) continue;
    const UCHAR target = t.action != nullptr ? t.action(sm) : t.target;
    if (target == WLAN_SM_UNHANDLED) return 0;
    if (target == WLAN_SM_REENTER) {
      ieee80211_sm_transition_to(sm->hsm, state);
    } else if (target != WLAN_SM_STAY) {
      ieee80211_sm_transition_to(sm->hsm, target);
    }
    return 1;
  }
  return 0;
}

// The engine's print routine of a machine whose record begins with its OS device and its vap.
template <typename Machine>
VOID wlan_sm_debug_print(PVOID ctx, const char* fmt, ...) {
  auto* sm = (Machine*)ctx;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s", line);
}

// Milliseconds since boot.
inline ULONGLONG wlan_sm_now_ms() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return (ULONGLONG)up.QuadPart;
}

// Flag words, event posts and the one-shot timer of a machine record with `flags`, `hsm`, `timer` and
// `timer_event` (the event the timer posts).
namespace wlan_sm {
template <typename Machine>
bool has_flag(Machine* sm, LONG f) {
  return (ReadAcquire(&sm->flags) & f) != 0;
}
template <typename Machine>
void set_flag(Machine* sm, LONG f) {
  InterlockedOr(&sm->flags, f);
}
template <typename Machine>
void clear_flag(Machine* sm, LONG f) {
  InterlockedAnd(&sm->flags, ~f);
}
template <typename Machine>
void post(Machine* sm, USHORT event) {
  ieee80211_sm_dispatch(sm->hsm, event, 0, nullptr);
}
template <typename Machine>
void arm_timer(Machine* sm, LONG event, ULONG ms) {
  InterlockedExchange(&sm->timer_event, event);
  MpTimerSet(&sm->timer, ms);
}
}  // namespace wlan_sm

// A top-level state of a table-driven machine.
#define WLAN_SM_STATE(id, name, entry, exit, event) \
  {id, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, name, entry, exit, event}
