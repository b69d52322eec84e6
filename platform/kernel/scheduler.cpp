// Dispatcher of the kernel stand-in: thread participation in simulated time, blocking and waking, the clock,
// dispatcher objects (events, semaphores, mutexes) and waits.
#include "platform/kernel/scheduler.h"

#include <errno.h>
#include <execinfo.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/sim_control.h"

namespace vk::kernel::detail {
namespace {

struct Clock {
  bool simulated = true;
  uint64_t simNow = 0;
  std::chrono::steady_clock::time_point realBoot = std::chrono::steady_clock::now();
};

// Never destroyed: detached kernel threads may still run while the process exits.
std::mutex& g_lock = NewSpinningMutex();
Clock& g_clock = *new Clock;
std::vector<ThreadCtx*>& g_threads = *new std::vector<ThreadCtx*>;  // registered participants
int g_blocked = 0;                  // registered participants that are blocked
bool g_warnedStall = false;
std::atomic<uint32_t> g_nextThreadId{1};

struct CtxHolder {
  ThreadCtx* ctx = nullptr;
  ~CtxHolder() {
    if (!ctx) return;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      UnregisterLocked(ctx);
    }
    // A waker may still be about to signal this record's condition variable.
    while (ctx->pendingWakes.load(std::memory_order_acquire)) std::this_thread::yield();
    FreeForeignThreadObject(ctx);
    delete ctx;
  }
};
thread_local CtxHolder t_holder;

uint64_t RealNow() {
  auto d = std::chrono::steady_clock::now() - g_clock.realBoot;
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

// Threads waiting in Settle for the others to wait (ThreadCtx::settleWaiting).
int g_settleWaiters = 0;

// When every participant is blocked, simulated time jumps to the earliest deadline and the threads due then wake.
// A driver polling in short delays passes here once per delay: the scans walk the array itself, which costs far
// less than the vector's iterators in an unoptimised build.
void MaybeAdvanceLocked() {
  if (!g_clock.simulated) return;
  while (!g_threads.empty() && g_blocked == (int)g_threads.size()) {
    if (g_settleWaiters != 0) {
      // A thread settles: time stands still until it returns; it looks again now that every other thread waits.
      WakeSettlersLocked();
      return;
    }
    const bool dpcsOnSettler = DpcsOnSettlingThreadLocked();
    if (dpcsOnSettler && DpcRunnableLocked()) {
      // No thread is left to settle: the DPC thread runs what is queued before time moves on.
      WakeDpcThreadsLocked();
      return;
    }
    uint64_t next = kNoDeadline;
    ThreadCtx* const* threads = g_threads.data();
    size_t count = g_threads.size();
    for (size_t i = 0; i < count; i++) {
      if (threads[i]->blocked && threads[i]->deadline < next) next = threads[i]->deadline;
    }
    // The DPC threads of that mode sleep with no due time: the timers' own count.
    if (dpcsOnSettler && EarliestTimerDueLocked() < next) next = EarliestTimerDueLocked();
    if (next == kNoDeadline) {
      // Every thread waits for something only another thread could do: the system stands still (at process
      // exit, or a deadlock under test).
      g_warnedStall = true;
      return;
    }
    if (next > g_clock.simNow) g_clock.simNow = next;
    OnClockAdvancedLocked();
    bool woke = false;
    threads = g_threads.data();
    count = g_threads.size();
    for (size_t i = 0; i < count; i++) {
      if (threads[i]->blocked && threads[i]->deadline <= g_clock.simNow) {
        WakeThreadLocked(threads[i]);
        woke = true;
      }
    }
    if (woke) return;
  }
}

}  // namespace

std::mutex& DispatcherLock() { return g_lock; }

std::mutex& NewSpinningMutex() {
  auto* m = new std::mutex;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_destroy(m->native_handle());
  pthread_mutex_init(m->native_handle(), &attr);
  pthread_mutexattr_destroy(&attr);
  return *m;
}
bool Simulated() { return g_clock.simulated; }
uint64_t NowLocked() { return g_clock.simulated ? g_clock.simNow : RealNow(); }
uint64_t Now() {
  if (!g_clock.simulated) return RealNow();  // the host's clock needs no lock
  std::lock_guard<std::mutex> lk(g_lock);
  return g_clock.simNow;
}

__thread ThreadCtx* t_selfRecord = nullptr;

uint32_t NextThreadId() { return g_nextThreadId.fetch_add(1); }

// Set while a thread attaches itself on purpose (AttachCurrentThread).
__thread bool t_attaching = false;
// Whether threads must be known before they call in (suites linked with the host-clock checks turn it on).
std::atomic<bool> g_knownThreadsOnly{false};

// A thread that reaches the stand-in for the first time on its own, on the simulated clock: only the process's
// first thread (the test's) may. Any other thread was not known while it ran, so simulated time may have moved on
// without it; the run stops here rather than go on with a verdict that depends on the machine's load.
void CheckImplicitParticipant(void* from) {
  if (!g_knownThreadsOnly.load(std::memory_order_relaxed) || !g_clock.simulated || t_attaching ||
      gettid() == getpid())
    return;
  char what[200];
  std::snprintf(what, sizeof(what),
                "called into the stand-in (from %p) without taking part in simulated time; start it with "
                "vk::kernel::Thread or PsCreateSystemThread, or call AttachCurrentThread first",
                from);
  StopTheRun(what);
}

void StopTheRun(const char* what) {
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  std::fprintf(stderr, "kernel stand-in: thread %d (%s) %s\n", (int)gettid(), name, what);
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
  std::fflush(stderr);
  std::abort();
}

void RequireKnownThreads() { g_knownThreadsOnly.store(true, std::memory_order_relaxed); }

__attribute__((noinline)) ThreadCtx* SelfSlow() {
  if (!t_holder.ctx) {
    CheckImplicitParticipant(__builtin_return_address(0));
    auto* ctx = new ThreadCtx();
    ctx->id = NextThreadId();
    std::lock_guard<std::mutex> lk(g_lock);
    RegisterLocked(ctx);
    t_holder.ctx = ctx;
  }
  t_selfRecord = t_holder.ctx;
  return t_selfRecord;
}

// Adopts a record prepared by the creator (already registered, so that time cannot move before it starts).
void AdoptSelf(ThreadCtx* ctx) {
  t_holder.ctx = ctx;
  t_selfRecord = ctx;
}

void RegisterLocked(ThreadCtx* t) {
  if (t->registered) return;
  t->registered = true;
  g_threads.push_back(t);
}

void UnregisterLocked(ThreadCtx* t) {
  if (!t->registered) return;
  if (t->blocked) {
    t->blocked = false;
    g_blocked--;
  }
  t->registered = false;
  for (size_t i = 0; i < g_threads.size(); i++) {
    if (g_threads[i] == t) {
      g_threads.erase(g_threads.begin() + (long)i);
      break;
    }
  }
  MaybeAdvanceLocked();
}

void CountWaitersLocked(PVOID* objects, ULONG count, LONG by) {
  for (ULONG i = 0; i < count; i++) static_cast<DISPATCHER_HEADER*>(objects[i])->WaiterCount += by;
}

// A blocked thread stops counting as a waiter of its objects when it is woken, by its waker: the objects may go
// (their owner saw the wait end) before the woken thread runs again.
void UnblockLocked(ThreadCtx* t) {
  t->blocked = false;
  if (t->registered) g_blocked--;
  CountWaitersLocked(t->waitObjects, t->waitCount, -1);
  t->waitCount = 0;
}

// The wake word of a blocked thread: armed under the dispatcher lock while it is blocked, asleep once it sleeps on
// the word, woken by whoever unblocked it. Only a sleeper needs the futex call.
constexpr uint32_t kWakeArmed = 0, kWakeAsleep = 1, kWakeWoken = 2;

// Wakes a thread already unblocked under the lock (with or without the lock still held).
void PostWake(ThreadCtx* t) {
  if (t->wake.exchange(kWakeWoken, std::memory_order_release) == kWakeAsleep)
    syscall(SYS_futex, &t->wake, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Without the lock: sleeps until the armed word is woken, or until `until` (host's monotonic clock) passes. True on
// time-out. The caller looks at its blocked flag again under the lock either way: a word woken late for an earlier
// wait is a wake-up with nothing to see.
bool SleepOnWake(ThreadCtx* self, const struct timespec* until) {
  uint32_t armed = kWakeArmed;
  if (!self->wake.compare_exchange_strong(armed, kWakeAsleep, std::memory_order_acquire)) return false;
  for (;;) {
    self->sleeps++;
    const long r = syscall(SYS_futex, &self->wake, FUTEX_WAIT_BITSET_PRIVATE, kWakeAsleep, until, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (self->wake.load(std::memory_order_acquire) != kWakeAsleep) return false;
    if (r == -1 && errno == ETIMEDOUT) return true;
  }
}

void WakeThreadLocked(ThreadCtx* t) {
  if (t->blocked) UnblockLocked(t);
  PostWake(t);
}

// Under the lock.
LONG WaitersOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object)->WaiterCount; }

void WakeWaitersLocked(PVOID object, bool counted) {
  if (counted && !WaitersOf(object)) return;
  for (ThreadCtx* t : g_threads) {
    if (!t->blocked) continue;
    for (ULONG i = 0; i < t->waitCount; i++) {
      if (t->waitObjects[i] == object) {
        WakeThreadLocked(t);
        break;
      }
    }
  }
}

void DeferredWakes::WakeWaitersLocked(PVOID object, bool counted) {
  if (counted && !WaitersOf(object)) return;
  for (ThreadCtx* t : g_threads) {
    if (!t->blocked) continue;
    for (ULONG i = 0; i < t->waitCount; i++) {
      if (t->waitObjects[i] != object) continue;
      if (count_ == kMax) {
        WakeThreadLocked(t);
        break;
      }
      UnblockLocked(t);
      t->pendingWakes.fetch_add(1, std::memory_order_relaxed);
      threads_[count_++] = t;
      break;
    }
  }
}

void DeferredWakes::Deliver() {
  for (int i = 0; i < count_; i++) {
    PostWake(threads_[i]);
    threads_[i]->pendingWakes.fetch_sub(1, std::memory_order_release);
  }
  count_ = 0;
}

// The host's monotonic time of a deadline of the host clock (100-ns units since its boot), for a sleep's time-out.
// False for a deadline too far away to express: the sleep then has no time-out (the deadline would be centuries
// away), rather than one that overflowed into the past and returns at once, again and again.
bool HostClockDeadline(uint64_t deadline, struct timespec* until) {
  const int64_t boot = std::chrono::duration_cast<std::chrono::nanoseconds>(g_clock.realBoot.time_since_epoch()).count();
  if (boot < 0 || deadline > (uint64_t)(INT64_MAX - boot) / 100) return false;
  const int64_t ns = boot + (int64_t)(deadline * 100);
  until->tv_sec = (time_t)(ns / 1000000000);
  until->tv_nsec = (long)(ns % 1000000000);
  return true;
}

bool BlockLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self, uint64_t deadline, PVOID* objects, ULONG count) {
  if (deadline != kNoDeadline && NowLocked() >= deadline) return false;
  CountWaitersLocked(objects, count, 1);  // until the thread is woken (UnblockLocked)
  self->blocked = true;
  self->deadline = deadline;
  self->waitObjects = objects;
  self->waitCount = count;
  if (self->registered) g_blocked++;
  MaybeAdvanceLocked();
  bool timedOut = false;
  while (self->blocked) {
    // Armed under the lock: whoever unblocks this thread does so under the lock, after this store, and only then
    // wakes the word. The lock is not needed to sleep, nor held by the waker when it wakes (so a woken thread does not
    // run into it).
    self->wake.store(kWakeArmed, std::memory_order_relaxed);
    // On the host's clock a deadline is a time-out of the sleep itself; on the simulated clock the thread that
    // moves time wakes the threads that fall due.
    struct timespec until;
    const bool hostTimed = !g_clock.simulated && deadline != kNoDeadline && HostClockDeadline(deadline, &until);
    lk.unlock();
    const bool timedOutHere = SleepOnWake(self, hostTimed ? &until : nullptr);
    lk.lock();
    if (timedOutHere && self->blocked) UnblockLocked(self);
  }
  if (deadline != kNoDeadline && NowLocked() >= deadline) timedOut = true;
  self->waitObjects = nullptr;
  self->waitCount = 0;
  self->deadline = kNoDeadline;
  return !timedOut;
}

uint64_t DeadlineFromTimeoutLocked(const LARGE_INTEGER* timeout) {
  if (!timeout) return kNoDeadline;
  LONGLONG t = timeout->QuadPart;
  uint64_t now = NowLocked();
  if (t <= 0) {
    // Negated unsigned (the most negative value has no signed negation); a sum past the clock's range saturates
    // just short of "no deadline", which a delay reads as "now".
    const uint64_t relative = 0 - (uint64_t)t;
    return relative < kNoDeadline - 1 - now ? now + relative : kNoDeadline - 1;
  }
  uint64_t base = SystemTimeBase();
  return (uint64_t)t <= base ? now : (uint64_t)t - base;
}

void ResetClockLocked(bool simulated) {
  g_clock.simulated = simulated;
  g_clock.simNow = 0;
  if (!simulated) g_clock.realBoot = std::chrono::steady_clock::now();
  g_warnedStall = false;
}

void SimAdvanceLocked(uint64_t to) {
  if (to > g_clock.simNow) g_clock.simNow = to;
  OnClockAdvancedLocked();
  for (ThreadCtx* t : g_threads) {
    if (t->blocked && t->deadline <= g_clock.simNow) WakeThreadLocked(t);
  }
}

uint64_t EarliestWaiterDeadlineLocked() {
  uint64_t next = kNoDeadline;
  for (ThreadCtx* t : g_threads) {
    if (t->blocked && t->deadline < next) next = t->deadline;
  }
  return next;
}

bool OthersStallingLocked(ThreadCtx* self) {
  for (ThreadCtx* t : g_threads) {
    if (t != self && t->blocked && t->stalling) return true;
  }
  return false;
}

void WakeSettlersLocked() {
  if (g_settleWaiters == 0) return;
  for (ThreadCtx* t : g_threads) {
    if (t->settleWaiting && t->blocked) WakeThreadLocked(t);
  }
}

bool OthersQuiescentLocked(ThreadCtx* self) {
  for (ThreadCtx* t : g_threads) {
    if (t != self && !t->blocked) return false;
  }
  return true;
}

void EnterExternalWaitLocked(ThreadCtx* self) {
  if (self->externalWaits++ == 0) {
    self->blocked = true;
    self->deadline = kNoDeadline;
    if (self->registered) g_blocked++;
    MaybeAdvanceLocked();
  }
}

void LeaveExternalWaitLocked(ThreadCtx* self) {
  if (--self->externalWaits == 0 && self->blocked) {
    self->blocked = false;
    if (self->registered) g_blocked--;
  }
}

namespace {
std::atomic<int> g_spinWaiters{0};  // threads between their first SpinWaitMark and SpinWaitEnd
}  // namespace

void SpinWaitMark(ThreadCtx* self, const volatile void* lock) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (self->spinningOn == nullptr) {
    self->spinningOn = lock;
    g_spinWaiters.fetch_add(1, std::memory_order_seq_cst);
  }
  // Looked at after the count went up: a holder that let go before that is seen here, one that lets go after sees
  // the count (SpinLockReleased).
  if (self->blocked || __atomic_load_n((const volatile ULONG_PTR*)lock, __ATOMIC_SEQ_CST) == 0) return;
  self->blocked = true;
  self->deadline = kNoDeadline;
  if (self->registered) g_blocked++;
  MaybeAdvanceLocked();
}

void SpinWaitEnd(ThreadCtx* self) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (self->spinningOn == nullptr) return;
  if (self->blocked) UnblockLocked(self);
  self->spinningOn = nullptr;
  g_spinWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void SpinLockReleased(const volatile void* lock) {
  if (g_spinWaiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> lk(g_lock);
  for (ThreadCtx* t : g_threads) {
    if (t->spinningOn == lock && t->blocked) UnblockLocked(t);
  }
}

}  // namespace vk::kernel::detail

using namespace vk::kernel::detail;

// ---------------------------------------------------------------------------------------------------------------
// IRQL

KIRQL KeGetCurrentIrql() { return Self()->irql; }

VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  ThreadCtx* self = Self();
  if (NewIrql < self->irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, NewIrql, self->irql, 0, 0);
  *OldIrql = self->irql;
  self->irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  ThreadCtx* self = Self();
  if (NewIrql > self->irql) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, NewIrql, self->irql, 1, 0);
  self->irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KfRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---------------------------------------------------------------------------------------------------------------
// Dispatcher objects

namespace {

DISPATCHER_HEADER* Hdr(PVOID o) { return static_cast<DISPATCHER_HEADER*>(o); }

// An event's state is also read, cleared and (for a synchronization event) taken without the dispatcher lock: every
// access to a state goes through these atomic operations. Setting it takes the lock.
LONG StateOf(DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_SEQ_CST); }
bool IsEvent(const DISPATCHER_HEADER* h) {
  return h->Type == EventNotificationObject || h->Type == EventSynchronizationObject;
}

bool SignaledFor(PVOID o, ThreadCtx* self) {
  DISPATCHER_HEADER* h = Hdr(o);
  if (h->Type == MutantObject) {
    auto* m = static_cast<KMUTANT*>(o);
    return StateOf(h) > 0 || m->OwnerThread == self;
  }
  return StateOf(h) > 0;
}

// Under the lock: takes a signalled object for the waiter. False when it is not signalled (any more: a
// synchronization event may have been taken without the lock since it was looked at).
bool TryAcquire(PVOID o, ThreadCtx* self) {
  DISPATCHER_HEADER* h = Hdr(o);
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject: {
      LONG one = 1;
      return __atomic_compare_exchange_n(&h->SignalState, &one, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    case SemaphoreObject:
      if (StateOf(h) <= 0) return false;
      __atomic_store_n(&h->SignalState, StateOf(h) - 1, __ATOMIC_SEQ_CST);
      return true;
    case MutantObject: {
      auto* m = static_cast<KMUTANT*>(o);
      if (m->OwnerThread == self) {
        m->RecursionCount++;
      } else {
        if (StateOf(h) <= 0) return false;
        m->OwnerThread = self;
        m->RecursionCount = 1;
        __atomic_store_n(&h->SignalState, 0, __ATOMIC_SEQ_CST);
      }
      return true;
    }
    default:
      return StateOf(h) > 0;
  }
}

// Gives back what TryAcquire took (a wait for all objects that could not take every one of them).
void Unacquire(PVOID o) {
  DISPATCHER_HEADER* h = Hdr(o);
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      __atomic_store_n(&h->SignalState, 1, __ATOMIC_SEQ_CST);
      break;
    case SemaphoreObject:
      __atomic_store_n(&h->SignalState, StateOf(h) + 1, __ATOMIC_SEQ_CST);
      break;
    case MutantObject: {
      auto* m = static_cast<KMUTANT*>(o);
      if (--m->RecursionCount == 0) {
        m->OwnerThread = nullptr;
        __atomic_store_n(&h->SignalState, 1, __ATOMIC_SEQ_CST);
      }
      break;
    }
    default:
      break;
  }
}


void CheckWaitIrql(const LARGE_INTEGER* timeout) {
  KIRQL irql = Self()->irql;
  bool zeroTimeout = timeout && timeout->QuadPart == 0;
  if (irql > APC_LEVEL && !zeroTimeout) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, 0, 0, 0);
}

}  // namespace

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::memset(Event, 0, sizeof(*Event));
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  Event->Header.SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  DeferredWakes wakes;
  std::lock_guard<std::mutex> lk(g_lock);
  // The event is not read once it is set: a waiter may take it without the lock and free it (an event on its stack).
  bool waiters = Event->Header.WaiterCount != 0;
  LONG prev = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
  if (waiters) wakes.WakeWaitersLocked(Event, false);
  return prev;
}

LONG KeResetEvent(PRKEVENT Event) { return __atomic_exchange_n(&Event->Header.SignalState, 0, __ATOMIC_SEQ_CST); }

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) { return StateOf(&Event->Header); }

LONG KePulseEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  // Waiters present at the pulse are released; the event ends non-signalled.
  std::unique_lock<std::mutex> lk(g_lock);
  bool waiters = Event->Header.WaiterCount != 0;
  LONG prev = __atomic_exchange_n(&Event->Header.SignalState, 1, __ATOMIC_SEQ_CST);
  if (waiters) WakeWaitersLocked(Event, false);
  __atomic_store_n(&Event->Header.SignalState, prev, __ATOMIC_SEQ_CST);
  return prev;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::memset(Semaphore, 0, sizeof(*Semaphore));
  Semaphore->Header.Type = SemaphoreObject;
  Semaphore->Header.SignalState = Count;
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  std::unique_lock<std::mutex> lk(g_lock);
  LONG prev = Semaphore->Header.SignalState;
  if (Adjustment <= 0 || (LONGLONG)prev + Adjustment > Semaphore->Limit) {
    lk.unlock();
    KeBugCheckEx(0x0000001E, (ULONG_PTR)(LONG)STATUS_SEMAPHORE_LIMIT_EXCEEDED, (ULONG_PTR)Semaphore, (ULONG_PTR)prev,
                 (ULONG_PTR)Adjustment);
  }
  Semaphore->Header.SignalState = prev + Adjustment;
  DeferredWakes wakes;
  wakes.WakeWaitersLocked(Semaphore);
  lk.unlock();
  return prev;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard<std::mutex> lk(g_lock);
  return Semaphore->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  std::memset(Mutex, 0, sizeof(*Mutex));
  Mutex->Header.Type = MutantObject;
  Mutex->Header.SignalState = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  ThreadCtx* self = Self();
  std::unique_lock<std::mutex> lk(g_lock);
  if (Mutex->OwnerThread != self) {
    lk.unlock();
    KeBugCheckEx(0x00000011 /* THREAD_NOT_MUTEX_OWNER */, (ULONG_PTR)Mutex, (ULONG_PTR)Mutex->OwnerThread, 0, 0);
  }
  LONG prev = Mutex->Header.SignalState;
  DeferredWakes wakes;
  if (--Mutex->RecursionCount == 0) {
    Mutex->OwnerThread = nullptr;
    Mutex->Header.SignalState = 1;
    wakes.WakeWaitersLocked(Mutex);
  }
  lk.unlock();
  return prev;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard<std::mutex> lk(g_lock);
  return Mutex->Header.SignalState;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK) {
  CheckWaitIrql(Timeout);
  ThreadCtx* self = Self();
  // One event that is signalled is taken without the dispatcher lock (a setter holds the lock and reads nothing of
  // the event once it is set, so the event may go as soon as this returns).
  if (Count == 1 && IsEvent(Hdr(Object[0]))) {
    DISPATCHER_HEADER* h = Hdr(Object[0]);
    LONG one = 1;
    if (h->Type == EventNotificationObject ? StateOf(h) > 0
                                           : __atomic_compare_exchange_n(&h->SignalState, &one, 0, false,
                                                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return STATUS_WAIT_0;
  }
  std::unique_lock<std::mutex> lk(g_lock);
  uint64_t deadline = DeadlineFromTimeoutLocked(Timeout);
  auto takeAny = [&](NTSTATUS* st) {
    for (ULONG i = 0; i < Count; i++) {
      if (TryAcquire(Object[i], self)) {
        *st = STATUS_WAIT_0 + (NTSTATUS)i;
        return true;
      }
    }
    return false;
  };
  for (;;) {
    NTSTATUS st;
    if (WaitType == WaitAny) {
      if (takeAny(&st)) return st;
    } else {
      bool all = true;
      for (ULONG i = 0; i < Count && all; i++) all = SignaledFor(Object[i], self);
      ULONG taken = 0;
      while (all && taken < Count) all = TryAcquire(Object[taken++], self);
      if (all) return STATUS_WAIT_0;
      // An event was taken without the lock in between: what was taken goes back, and the wait goes on.
      for (ULONG i = 0; i + 1 < taken; i++) Unacquire(Object[i]);
    }
    if (!BlockLocked(lk, self, deadline, Object, Count)) {
      // A last look: the object may have been signalled at the very moment the time ran out.
      if (WaitType == WaitAny && takeAny(&st)) return st;
      return STATUS_TIMEOUT;
    }
  }
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  PVOID objs[1] = {Object};
  return KeWaitForMultipleObjects(1, objs, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  CheckWaitIrql(Interval);
  ThreadCtx* self = Self();
  std::unique_lock<std::mutex> lk(g_lock);
  uint64_t deadline = DeadlineFromTimeoutLocked(Interval);
  if (deadline == kNoDeadline) deadline = NowLocked();
  // With DPCs on the settling thread, a thread that sleeps while every other thread waits would hand the queued DPCs
  // to the DPC thread, to run at this same time: it runs them itself instead, saving the hand-off there and back (it
  // waits on nothing a DPC could signal, and holds no spin lock at PASSIVE_LEVEL).
  while (deadline > NowLocked() && DpcsOnSettlingThreadLocked() && OthersQuiescentLocked(self) &&
         RunDpcOnSettlingThreadLocked(lk, self)) {
  }
  while (BlockLocked(lk, self, deadline, nullptr, 0)) {
  }
  return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (Simulated()) {
    // A busy wait: the processor's time passes while it spins, and on the simulated clock time passes only while
    // every thread waits. The caller counts as waiting until its time is up (at any IRQL: it waits on nothing).
    ThreadCtx* self = Self();
    std::unique_lock<std::mutex> lk(g_lock);
    const uint64_t deadline = NowLocked() + (uint64_t)MicroSeconds * 10;
    self->stalling = true;
    while (BlockLocked(lk, self, deadline, nullptr, 0)) {
    }
    self->stalling = false;
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Fast and guarded mutexes: non-recursive, raise to APC_LEVEL while held. The owner word (the mutant's owner) is taken
// and given back with atomic operations; only a mutex that is contended goes through the dispatcher, where its
// waiters (counted in the mutant's recursion count, which a fast mutex does not use) block and are woken.
namespace {
PVOID volatile* OwnerWord(PFAST_MUTEX m) { return reinterpret_cast<PVOID volatile*>(&m->Mutant.OwnerThread); }
LONG volatile* WaiterCount(PFAST_MUTEX m) { return &m->Mutant.RecursionCount; }
bool TryTake(PFAST_MUTEX m, ThreadCtx* self) {
  return InterlockedCompareExchangePointer(OwnerWord(m), self, nullptr) == nullptr;
}
bool OwnedBy(PFAST_MUTEX m, ThreadCtx* self) { return __atomic_load_n(OwnerWord(m), __ATOMIC_ACQUIRE) == self; }
VOID Entered(PFAST_MUTEX m, ThreadCtx* self) {
  m->Mutant.OldIrql = self->irql;
  self->irql = APC_LEVEL;
}
}  // namespace

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  KeInitializeMutex(&FastMutex->Mutant, 0);
  FastMutex->Mutant.RecursionCount = 0;
}

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  ThreadCtx* self = Self();
  if (self->irql > APC_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, self->irql, (ULONG_PTR)FastMutex, 0, 0);
  if (OwnedBy(FastMutex, self)) {
    KeBugCheckEx(0x000000C4 /* DRIVER_VERIFIER_DETECTED_VIOLATION */, 0x3E, (ULONG_PTR)FastMutex, 0, 0);
  }
  if (!TryTake(FastMutex, self)) {
    std::unique_lock<std::mutex> lk(g_lock);
    InterlockedIncrement(WaiterCount(FastMutex));
    PVOID objects[1] = {&FastMutex->Mutant};
    while (!TryTake(FastMutex, self)) BlockLocked(lk, self, kNoDeadline, objects, 1);
    InterlockedDecrement(WaiterCount(FastMutex));
  }
  Entered(FastMutex, self);
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  ThreadCtx* self = Self();
  KIRQL old = FastMutex->Mutant.OldIrql;
  if (InterlockedCompareExchangePointer(OwnerWord(FastMutex), nullptr, self) != self) {
    KeBugCheckEx(0x00000011 /* THREAD_NOT_MUTEX_OWNER */, (ULONG_PTR)FastMutex, 0, 0, 0);
  }
  self->irql = old;
  // A waiter counts itself before it looks at the owner word again, so either it finds the mutex free or it is seen
  // here.
  if (__atomic_load_n(WaiterCount(FastMutex), __ATOMIC_SEQ_CST) == 0) return;
  DeferredWakes wakes;
  std::lock_guard<std::mutex> lk(g_lock);
  wakes.WakeWaitersLocked(&FastMutex->Mutant);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  ThreadCtx* self = Self();
  if (OwnedBy(FastMutex, self) || !TryTake(FastMutex, self)) return FALSE;
  Entered(FastMutex, self);
  return TRUE;
}

VOID KeInitializeGuardedMutex(PKGUARDED_MUTEX Mutex) { ExInitializeFastMutex(Mutex); }
VOID KeAcquireGuardedMutex(PKGUARDED_MUTEX Mutex) { ExAcquireFastMutex(Mutex); }
VOID KeReleaseGuardedMutex(PKGUARDED_MUTEX Mutex) { ExReleaseFastMutex(Mutex); }
BOOLEAN KeTryToAcquireGuardedMutex(PKGUARDED_MUTEX Mutex) { return ExTryToAcquireFastMutex(Mutex); }

// ---------------------------------------------------------------------------------------------------------------
// Test controls that belong to the dispatcher

namespace vk::kernel {

uint64_t SleepsOfThisThread() { return Self()->sleeps; }

size_t ThreadsSpinningOn(const volatile void* lock) {
  std::lock_guard<std::mutex> lk(g_lock);
  size_t n = 0;
  for (ThreadCtx* t : g_threads) n += t->spinningOn == lock;
  return n;
}

ExternalWaitScope::ExternalWaitScope() {
  ThreadCtx* self = Self();
  std::lock_guard<std::mutex> lk(g_lock);
  EnterExternalWaitLocked(self);
}

ExternalWaitScope::~ExternalWaitScope() {
  ThreadCtx* self = Self();
  std::lock_guard<std::mutex> lk(g_lock);
  LeaveExternalWaitLocked(self);
}

void AttachCurrentThread() {
  t_attaching = true;
  Self();
  t_attaching = false;
}

void* Thread::RegisterNew() {
  auto* ctx = new ThreadCtx();
  ctx->id = NextThreadId();
  std::lock_guard<std::mutex> lk(g_lock);
  RegisterLocked(ctx);
  return ctx;
}

void Thread::Adopt(void* record) { AdoptSelf(static_cast<ThreadCtx*>(record)); }

Condition::Condition() { header_.Type = EventNotificationObject; }

bool Condition::WaitUntil(std::unique_lock<std::mutex>& lock, uint64_t deadline) {
  ThreadCtx* self = Self();
  std::unique_lock<std::mutex> lk(g_lock);
  // The caller's mutex goes only once the dispatcher's lock is held: a notifier needs that lock, so it cannot come
  // between this thread's last look at the state and its wait.
  lock.unlock();
  PVOID objects[1] = {&header_};
  const bool woken = BlockLocked(lk, self, deadline, objects, 1);
  lk.unlock();
  lock.lock();
  return woken;
}

void Condition::NotifyAll() {
  DeferredWakes wakes;
  std::lock_guard<std::mutex> lk(g_lock);
  wakes.WakeWaitersLocked(&header_);
}

void DetachCurrentThread() {
  ThreadCtx* self = Self();
  std::lock_guard<std::mutex> lk(g_lock);
  UnregisterLocked(self);
}

ClockMode GetClockMode() { return Simulated() ? ClockMode::Simulated : ClockMode::Real; }

uint64_t Now100ns() {
  std::lock_guard<std::mutex> lk(g_lock);
  return NowLocked();
}

void Advance(uint64_t delta100ns) {
  ThreadCtx* self = Self();
  if (!Simulated()) return;
  uint64_t target;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    target = NowLocked() + delta100ns;
  }
  for (;;) {
    Settle();
    std::lock_guard<std::mutex> lk(g_lock);
    uint64_t next = EarliestTimerDueLocked();
    uint64_t w = EarliestWaiterDeadlineLocked();
    if (w < next) next = w;
    if (next > target) {
      SimAdvanceLocked(target);
      break;
    }
    SimAdvanceLocked(next);
  }
  (void)self;
  Settle();
}

void Settle() {
  ThreadCtx* self = Self();
  for (int spins = 0;; spins++) {
    {
      std::unique_lock<std::mutex> lk(g_lock);
      if (RunDpcOnSettlingThreadLocked(lk, self)) {
        spins = 0;
        continue;
      }
      const bool onSettler = DpcsOnSettlingThreadLocked();
      // Not a level this thread may run them at: the DPC thread does.
      if (onSettler && self->irql != PASSIVE_LEVEL && DpcRunnableLocked()) WakeDpcThreadsLocked();
      const bool othersQuiescent = OthersQuiescentLocked(self);
      if (othersQuiescent && EarliestTimerDueLocked() > NowLocked() && !(onSettler && DpcRunnableLocked())) {
        uint64_t w = EarliestWaiterDeadlineLocked();
        if (w > NowLocked()) {
          // A thread that stalls is busy, not waiting: the world settles only once its time has passed (and what
          // falls due meanwhile has run).
          if (!Simulated() || !OthersStallingLocked(self)) return;
          const uint64_t t = EarliestTimerDueLocked();
          SimAdvanceLocked(t < w ? t : w);
          spins = 0;
          continue;
        }
      }
      if (onSettler && !othersQuiescent && self->irql == PASSIVE_LEVEL) {
        // Waits, rather than polls, while other threads run: woken once every one of them waits (time stands still
        // meanwhile, see MaybeAdvanceLocked) or when a DPC is queued for this thread to run.
        self->settleWaiting = true;
        g_settleWaiters++;
        BlockLocked(lk, self, kNoDeadline, nullptr, 0);
        self->settleWaiting = false;
        g_settleWaiters--;
        spins = 0;
        continue;
      }
    }
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      // A pause of the poll itself, not a wait on anything of the world (the caller counts as running meanwhile, so
      // no time passes): straight to the host, past the checks of host-clock sleeps.
      struct timespec pause = {0, 50000};
      syscall(SYS_nanosleep, &pause, nullptr);
    }
  }
}

bool RewindClock(uint64_t to100ns) {
  if (!Simulated()) return false;
  Settle();
  std::lock_guard<std::mutex> lk(g_lock);
  if (to100ns > g_clock.simNow) return false;
  for (ThreadCtx* t : g_threads) {
    if (t->blocked && t->deadline != kNoDeadline && !IsDpcThreadLocked(t)) return false;
  }
  const uint64_t back = g_clock.simNow - to100ns;
  if (back == 0) return true;
  ShiftTimersBackLocked(back);
  g_clock.simNow = to100ns;
  return true;
}

}  // namespace vk::kernel
