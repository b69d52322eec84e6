// Calls in progress over callback places, and the waits of unregistrations and vap detach.
#include "umac/core/event_delivery.h"

namespace {

void unlink_waiter(ieee80211_deliveries* d, ieee80211_delivery_waiter* w) {
  for (ieee80211_delivery_waiter** link = &d->waiters; *link != nullptr; link = &(*link)->next) {
    if (*link == w) {
      *link = w->next;
      return;
    }
  }
}

}  // namespace

VOID ieee80211_delivery_begin(ieee80211_deliveries* d, ieee80211_delivery* call, ULONG_PTR fn, ULONG_PTR arg) {
  call->thread = PsGetCurrentThreadId();
  call->fn = fn;
  call->arg = arg;
  call->next = d->active;
  d->active = call;
}

VOID ieee80211_delivery_end(ieee80211_deliveries* d, ieee80211_delivery* call) {
  for (ieee80211_delivery** link = &d->active; *link != nullptr; link = &(*link)->next) {
    if (*link == call) {
      *link = call->next;
      break;
    }
  }
  // Every waiter looks again. Its event lives on its stack, valid while it is on the list (it unlinks itself under
  // the lock).
  for (ieee80211_delivery_waiter* w = d->waiters; w != nullptr; w = w->next) KeSetEvent(&w->ended, 0, FALSE);
}

VOID ieee80211_delivery_wait(PNDIS_SPIN_LOCK lock, ieee80211_deliveries* d, ULONG_PTR fn, ULONG_PTR arg) {
  const HANDLE self = PsGetCurrentThreadId();
  for (;;) {
    bool busy = false;
    for (const ieee80211_delivery* c = d->active; c != nullptr && !busy; c = c->next)
      busy = c->fn == fn && c->arg == arg && c->thread != self;
    if (!busy) return;
    ieee80211_delivery_waiter w;
    KeInitializeEvent(&w.ended, NotificationEvent, FALSE);
    w.next = d->waiters;
    d->waiters = &w;
    NdisReleaseSpinLock(lock);
    ieee80211_wait_event_any_irql(&w.ended);
    NdisAcquireSpinLock(lock);
    unlink_waiter(d, &w);
  }
}

VOID ieee80211_wait_event_any_irql(PKEVENT event) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    return;
  }
  while (KeReadStateEvent(event) == 0) KeStallExecutionProcessor(10);
}
