// The node-freed events that wait on work items: their work item's routine, and the settle that runs a waiting one
// at once. Apart from the event's sender (umac/mgmt/vap_node_freed.cpp) so that a suite standing in for the sender
// can still link the routines that wait for its events.
#include "core/os_services.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/vap_state.h"

namespace {

void send_now(ieee80211_vap* vap) { ieee80211_state_event(vap, IEEE80211_VAP_EV_NODE_FREED); }

// True while a work item works on a claimed event or another thread is inside the vap's machine. Read under the
// vap's iv_lock, under which the end of either is announced (ieee80211_vap_machine_quiet).
bool machine_busy_elsewhere(ieee80211_vap* vap) {
  ieee80211_vap_state_info* si = &vap->iv_state_info;
  if (InterlockedCompareExchange(&si->iv_node_freed_running, 0, 0) != 0) return true;
  if (si->iv_sm_lock_ready == 0) return false;
  NdisAcquireSpinLock(&si->iv_sm_lock);
  const bool busy = si->iv_in_sm != 0 && si->iv_sm_thread != (PVOID)KeGetCurrentThread();
  NdisReleaseSpinLock(&si->iv_sm_lock);
  return busy;
}

}  // namespace

// Runs here every node-freed event still waiting on a work item.
static void send_claimed(ieee80211_vap* vap) {
  while (ieee80211_vap_claim_node_freed(vap)) {
    InterlockedExchange(&vap->iv_state_info.iv_node_freed_pending, 0);
    send_now(vap);
  }
}

bool ieee80211_vap_claim_node_freed(ieee80211_vap* vap) {
  volatile LONG* queued = &vap->iv_state_info.iv_node_freed_queued;
  for (LONG n = InterlockedCompareExchange(queued, 0, 0); n > 0; n = InterlockedCompareExchange(queued, 0, 0))
    if (InterlockedCompareExchange(queued, n - 1, n) == n) return true;
  return false;
}

void ieee80211_vap_node_freed_cb(PVOID context, struct _MP_WORK_ITEM* item) {
  auto* vap = (ieee80211_vap*)context;
  ieee80211_vap_state_info* si = &vap->iv_state_info;
  // Counted as running before the claim, so that a settle that finds nothing left to claim still waits for it.
  InterlockedIncrement(&si->iv_node_freed_running);
  InterlockedExchange(&si->iv_node_freed_pending, 0);
  // Held: the thread replacing the vdev claims the event in its settle (it waits for this item to end first).
  const bool held = InterlockedCompareExchange(&si->iv_node_freed_held, 0, 0) != 0;
  if (!held && ieee80211_vap_claim_node_freed(vap)) send_now(vap);
  InterlockedDecrement(&si->iv_node_freed_running);
  ieee80211_vap_machine_quiet(vap);
  MpWorkItemFree(item);
  ieee80211_vap_release(vap);
}

void ieee80211_vap_settle_node_freed(ieee80211_vap* vap) {
  if (vap == nullptr) return;
  send_claimed(vap);
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;
  PKEVENT quiet = &vap->iv_state_info.iv_sm_quiet;
  const ULONGLONG deadline =
      KeQueryInterruptTime() + (ULONGLONG)MP_WORKITEM_WAIT_STEPS * MP_WORKITEM_WAIT_STEP_MS * 10000;
  for (;;) {
    // Cleared only while something is still busy, and set once it ends: an end that comes after the look below
    // wakes the wait, one that came before it shows in the look.
    NdisAcquireSpinLock(&vap->iv_lock);
    const bool busy = machine_busy_elsewhere(vap);
    if (busy) KeClearEvent(quiet);
    NdisReleaseSpinLock(&vap->iv_lock);
    if (!busy) return;
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER timeout;
    timeout.QuadPart = now < deadline ? -(LONGLONG)(deadline - now) : 0;
    if (now >= deadline || KeWaitForSingleObject(quiet, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      mgmt_note(vap, 0, "%s: the vap's state machine is still busy\n", __func__);
      return;
    }
  }
}

void ieee80211_vap_machine_quiet(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  KeSetEvent(&vap->iv_state_info.iv_sm_quiet, IO_NO_INCREMENT, FALSE);
  NdisReleaseSpinLock(&vap->iv_lock);
}

void ieee80211_vap_hold_node_freed(ieee80211_vap* vap) {
  if (vap != nullptr) InterlockedIncrement(&vap->iv_state_info.iv_node_freed_held);
}

void ieee80211_vap_unhold_node_freed(ieee80211_vap* vap) {
  if (vap == nullptr) return;
  InterlockedDecrement(&vap->iv_state_info.iv_node_freed_held);
  // An event queued after the last settle whose work item ran while held is still waiting: it runs now.
  send_claimed(vap);
}
