// Callback places: a small array of (handler or table, argument) pairs guarded by one spin lock, filled by
// registration and emptied by unregistration, and called by a deliverer. The rules every kind of place keeps:
// - registration is one step under the lock: the same pair registered again replaces itself, never takes two places;
// - a deliverer reads each pair under the lock and calls it without the lock held (a callback may walk the vaps,
//   register or remove callbacks, or deliver again);
// - an unregistration returns only when no other thread is still inside a call of the pair it removed, so that its
//   caller may free what the argument points to. A callback removing itself does not wait for itself.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

// One call in progress, recorded on the calling thread's stack while the call runs.
typedef struct ieee80211_delivery {
  struct ieee80211_delivery* next;
  HANDLE thread;
  ULONG_PTR fn;
  ULONG_PTR arg;
} ieee80211_delivery;

// An unregistration waiting for calls to end, on its own stack; each call that ends sets its event.
typedef struct ieee80211_delivery_waiter {
  struct ieee80211_delivery_waiter* next;
  KEVENT ended;
} ieee80211_delivery_waiter;

// The calls in progress over the places that one lock guards, and the unregistrations waiting for them. All zero
// is the empty state.
typedef struct ieee80211_deliveries {
  ieee80211_delivery* active;          // guarded by the places' lock
  ieee80211_delivery_waiter* waiters;  // guarded by the places' lock
} ieee80211_deliveries;

// With the lock held.
VOID ieee80211_delivery_begin(ieee80211_deliveries* d, ieee80211_delivery* call, ULONG_PTR fn, ULONG_PTR arg);
VOID ieee80211_delivery_end(ieee80211_deliveries* d, ieee80211_delivery* call);
// With the lock held: returns once no other thread is inside a call of (fn, arg), dropping the lock while it
// waits (a passive-level caller sleeps, a caller at dispatch level polls).
VOID ieee80211_delivery_wait(PNDIS_SPIN_LOCK lock, ieee80211_deliveries* d, ULONG_PTR fn, ULONG_PTR arg);

// Waits for a notification event: sleeping at passive level, polling at dispatch level.
VOID ieee80211_wait_event_any_irql(PKEVENT event);

template <class T>
ULONG_PTR ieee80211_place_key(T p) {
  return reinterpret_cast<ULONG_PTR>(p);
}

// Registration: one place per pair (an equal pair is replaced), the first free place. False when all are taken.
template <class T>
bool ieee80211_places_add(PNDIS_SPIN_LOCK lock, T* places, void** args, int count, T fn, void* arg) {
  NdisAcquireSpinLock(lock);
  for (int i = 0; i < count; ++i) {
    if (places[i] != nullptr && places[i] == fn && args[i] == arg) {
      places[i] = nullptr;
      args[i] = nullptr;
    }
  }
  bool added = false;
  for (int i = 0; i < count && !added; ++i) {
    if (places[i] == nullptr) {
      places[i] = fn;
      args[i] = arg;
      added = true;
    }
  }
  NdisReleaseSpinLock(lock);
  return added;
}

// Unregistration: empties the place of the pair, then waits for other threads' calls of it. False when absent.
template <class T>
bool ieee80211_places_remove(PNDIS_SPIN_LOCK lock, ieee80211_deliveries* d, T* places, void** args, int count, T fn,
                             void* arg) {
  bool found = false;
  NdisAcquireSpinLock(lock);
  for (int i = 0; i < count && !found; ++i) {
    if (places[i] != nullptr && places[i] == fn && args[i] == arg) {
      places[i] = nullptr;
      args[i] = nullptr;
      found = true;
    }
  }
  if (found) ieee80211_delivery_wait(lock, d, ieee80211_place_key(fn), ieee80211_place_key(arg));
  NdisReleaseSpinLock(lock);
  return found;
}

// Delivery: call(fn, arg) for each filled place, in order. A place emptied meanwhile is skipped when reached; one
// filled at a later index is called in the same pass.
template <class T, class F>
void ieee80211_places_deliver(PNDIS_SPIN_LOCK lock, ieee80211_deliveries* d, T* places, void** args, int count,
                              F call) {
  NdisAcquireSpinLock(lock);
  for (int i = 0; i < count; ++i) {
    T fn = places[i];
    if (fn == nullptr) continue;
    void* arg = args[i];
    ieee80211_delivery rec;
    ieee80211_delivery_begin(d, &rec, ieee80211_place_key(fn), ieee80211_place_key(arg));
    NdisReleaseSpinLock(lock);
    call(fn, arg);
    NdisAcquireSpinLock(lock);
    ieee80211_delivery_end(d, &rec);
  }
  NdisReleaseSpinLock(lock);
}
