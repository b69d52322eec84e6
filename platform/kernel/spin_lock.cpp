// Spin locks of the kernel stand-in: they raise the holder to DISPATCH_LEVEL, and a second acquisition on the
// holding thread is reported as the platform does (bug check 0xF) rather than spinning for ever.
#include <thread>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

using namespace vk::kernel::detail;

namespace {

// The lock word holds the owner's ThreadCtx pointer, or 0 when the lock is free. That is how a
// thread meeting its own pointer is caught before the loop, which it could never leave. The check
// is needed only once: no other thread stores this pointer.
void Spin(PKSPIN_LOCK lock, ThreadCtx* self) {
  ULONG_PTR me = (ULONG_PTR)self;
  ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (cur == me) KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)lock, 0, 0, 0);
  for (unsigned n = 0;; n++) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      // SpinWaitMark first runs after the failed try at n = 64, so a success at n = 64 has no mark
      // to end, while one at n = 65 has.
      if (n > 64) SpinWaitEnd(self);
      return;
    }
    // Tries 0 to 63 repeat at once; from n = 64 on, each failed try marks the wait and yields the
    // processor.
    if (n >= 64) {
      // Long enough to be waiting on the holder (which may be stalling on the simulated clock).
      SpinWaitMark(self, lock);
      std::this_thread::yield();
    }
  }
}

// Only the owner may release: a free lock, or one held by another thread, fails the comparison and
// raises the bug check before the word is changed.
void Unspin(PKSPIN_LOCK lock, ThreadCtx* self) {
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != (ULONG_PTR)self) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)lock, 0, 0, 0);
  }
  // The word is cleared before SpinLockReleased is called, so that call never runs with the lock
  // still held by this thread.
  __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_SEQ_CST);
  SpinLockReleased(lock);
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  ThreadCtx* self = Self();
  KIRQL old = self->irql;
  // Above DISPATCH_LEVEL the assignment below would lower the caller's level instead of raising
  // it, so such a call is refused before it spins.
  if (old > DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, old, (ULONG_PTR)SpinLock, 0, 0);
  Spin(SpinLock, self);
  // Raised only once the lock is held: the thread spins at its old level, and a bug check in Spin
  // leaves that level unchanged.
  self->irql = DISPATCH_LEVEL;
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ThreadCtx* self = Self();
  Unspin(SpinLock, self);
  // The level is set after the lock is free. NewIrql is taken as given, so it must be the value
  // the matching acquire returned.
  self->irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  ThreadCtx* self = Self();
  // This variant neither raises nor saves the level, so the caller must already be at
  // DISPATCH_LEVEL or above. The 1 in the bug check tells this call from
  // KeAcquireSpinLockRaiseToDpc, which passes 0.
  if (self->irql < DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, self->irql, (ULONG_PTR)SpinLock, 1, 0);
  Spin(SpinLock, self);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { Unspin(SpinLock, Self()); }

// Makes a single attempt. If the calling thread already holds the lock, the result is FALSE and
// not a bug check. On success the word holds the same owner pointer Spin stores, so the normal
// release accepts it.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  ThreadCtx* self = Self();
  ULONG_PTR expected = 0;
  return __atomic_compare_exchange_n(SpinLock, &expected, (ULONG_PTR)self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
             ? TRUE
             : FALSE;
}

// Only a snapshot: another thread may take or release the lock before the caller acts on the
// answer.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// The handle only carries the lock and the old level to the release. Waiters form no queue; they
// compete for the one lock word, so the order of arrival is not kept.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  LockHandle->Lock = SpinLock;
  LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

// OldIrql is not written here, so the handle must go to the FromDpcLevel release, which does not
// read it.
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  LockHandle->Lock = SpinLock;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
  KeReleaseSpinLockFromDpcLevel(LockHandle->Lock);
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // Read before the insertion changes Flink. Null tells the caller that the list was empty.
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, Entry);
  KeReleaseSpinLock(Lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, Entry);
  KeReleaseSpinLock(Lock, old);
  return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  // The empty test comes first because an empty list's head links to itself, and removing from it
  // would hand back the head as an entry.
  PLIST_ENTRY e = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return e;
}

VOID InitializeSListHead(PSLIST_HEADER SListHead) {
  SListHead->Next = nullptr;
  SListHead->Depth = 0;
  SListHead->Lock = 0;
}

// The list's own lock is taken without touching the caller's IRQL: these calls are legal at any level.
namespace {
// The word holds 1 and names no owner, so unlike Spin this cannot notice a thread that already
// holds it. Keep the sections it guards short and free of calls on the same list.
void SLock(PSLIST_HEADER h) {
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(&h->Lock, &expected, (ULONG_PTR)1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    std::this_thread::yield();
  }
}
void SUnlock(PSLIST_HEADER h) { __atomic_store_n(&h->Lock, (ULONG_PTR)0, __ATOMIC_RELEASE); }
}  // namespace

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry) {
  SLock(ListHead);
  PSLIST_ENTRY first = ListHead->Next;
  ListEntry->Next = first;
  ListHead->Next = ListEntry;
  ListHead->Depth++;
  SUnlock(ListHead);
  // The former first entry, null when the list was empty.
  return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead) {
  SLock(ListHead);
  PSLIST_ENTRY first = ListHead->Next;
  // On an empty list nothing changes, so Depth does not wrap below 0, and null is returned.
  if (first) {
    ListHead->Next = first->Next;
    ListHead->Depth--;
  }
  SUnlock(ListHead);
  return first;
}

// Detaches the whole chain in one step. The entries stay linked through Next, for the caller to
// walk from the returned one.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead) {
  SLock(ListHead);
  PSLIST_ENTRY first = ListHead->Next;
  ListHead->Next = nullptr;
  ListHead->Depth = 0;
  SUnlock(ListHead);
  return first;
}

// Read without the list's lock, so the depth may be out of date by the time it is returned.
USHORT QueryDepthSList(PSLIST_HEADER SListHead) { return __atomic_load_n(&SListHead->Depth, __ATOMIC_RELAXED); }

namespace vk::kernel {

void RunAtDispatch(const std::function<void()>& fn) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  fn();
  KeLowerIrql(old);
}

}  // namespace vk::kernel
