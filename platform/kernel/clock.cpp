// Time, timers and DPCs of the kernel stand-in. Timers expire on the clock; their DPCs, and DPCs queued by
// KeInsertQueueDpc, run at DISPATCH_LEVEL on the stand-in's DPC threads: one by default (one at a time), or one
// per simulated processor when a test asks for more (then DPCs, a timer's included, may run at the same time).
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

using namespace vk::kernel::detail;

namespace {

// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;
constexpr uint64_t k100nsPerDay = 864000000000ULL;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;  // days since 1970-01-01
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = (int64_t)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp + (mp < 10 ? 3 : -9);
  *y = yy + (*m <= 2);
}

uint64_t g_systemTimeBase = 0;  // system time at interrupt time 0
int32_t g_biasMinutes = 0;

// Timer queue ordered by due time; DPC queue in insertion order.
std::multimap<uint64_t, PKTIMER>& g_timers = *new std::multimap<uint64_t, PKTIMER>;  // never destroyed
LIST_ENTRY g_dpcQueue;
bool g_dpcQueueInit = false;
// One DPC thread per processor ever asked for; only the first g_processors take DPCs.
std::vector<ThreadCtx*>& g_executors = *new std::vector<ThreadCtx*>;  // never destroyed
size_t g_executorsStarted = 0;
size_t g_processors = 1;
uint64_t g_dpcsRun = 0;  // DPC routines that returned since the last reset
// The DPC each DPC thread has taken off the queue and not yet finished (by processor; null when none). Only compared,
// never followed: a routine may free its own DPC.
std::vector<PKDPC>& g_dpcInFlight = *new std::vector<PKDPC>;  // never destroyed
// The thread running each processor's DPC in flight (its DPC thread, or a settling thread; see SetDpcsOnSettlingThread).
std::vector<ThreadCtx*>& g_dpcRunner = *new std::vector<ThreadCtx*>;  // never destroyed
// DPCs run on a thread that settles the clock rather than on a DPC thread (SetDpcsOnSettlingThread).
bool g_dpcsOnSettlingThread = false;

bool DpcInFlightElsewhereLocked(PKDPC dpc, ThreadCtx* self) {
  for (size_t i = 0; i < g_dpcInFlight.size(); i++) {
    if (g_dpcInFlight[i] == dpc && g_dpcRunner[i] != self) return true;
  }
  return false;
}

void WakeExecutorsLocked() {
  for (size_t i = 0; i < g_executors.size() && i < g_processors; i++) WakeThreadLocked(g_executors[i]);
}

// For a timer due at `due`: wakes the DPC threads that would sleep past it, so that they sleep again until the
// earliest due time. One that sleeps until then or earlier, or is running, looks at the timer queue before it next
// sleeps; waking it would only cost a hand-off for every timer a driver arms.
void WakeExecutorsSleepingPastLocked(uint64_t due) {
  if (g_dpcsOnSettlingThread) return;  // the DPC threads sleep with no due time (MaybeAdvanceLocked looks at timers)
  for (size_t i = 0; i < g_executors.size() && i < g_processors; i++) {
    ThreadCtx* t = g_executors[i];
    if (t->blocked && t->deadline > due) WakeThreadLocked(t);
  }
}

// Every queueing of a DPC gets the next number; the DPC threads keep the number of the one each runs (0 when none).
uint64_t g_dpcSequence = 0;
std::vector<uint64_t>& g_dpcInFlightSequence = *new std::vector<uint64_t>;  // never destroyed

// A DPC queued at or before `upTo` is still queued or running. The queue keeps the order of queueing, so its head
// has the lowest number.
bool DpcsPendingUpToLocked(uint64_t upTo) {
  if (!IsListEmpty(&g_dpcQueue) && CONTAINING_RECORD(g_dpcQueue.Flink, KDPC, DpcListEntry)->QueueSequence <= upTo)
    return true;
  for (uint64_t s : g_dpcInFlightSequence) {
    if (s != 0 && s <= upTo) return true;
  }
  return false;
}

// Signalled to its waiters (never set) whenever a DPC thread finished a routine: what waits for DPCs to end blocks
// on it, so that it counts as waiting while a routine stalls on the simulated clock.
DISPATCHER_HEADER& g_dpcDone = *new DISPATCHER_HEADER{};  // never destroyed

// A test's look into the DPC threads' wake-ups (see SetDpcWakeHook); empty when none.
std::function<void()>& g_dpcWakeHook = *new std::function<void()>;  // never destroyed
// Calls of a wake hook under way, and where their end is told (under the dispatcher lock): a hook may use what its
// setter owns (the test's stack), so replacing or removing it waits for the calls under way.
// Each set of a hook starts a generation; a DPC thread's call under way is counted with the generation it called.
// A setter waits only for calls of earlier generations, so calls of the hook it set cannot keep it waiting.
uint64_t g_dpcWakeHookGeneration = 0;
std::map<uint64_t, size_t>& g_dpcWakeHookCalls = *new std::map<uint64_t, size_t>;  // generation -> calls under way
size_t g_dpcWakeHookSetters = 0;  // setters waiting for those calls
std::condition_variable& g_dpcWakeHookIdle = *new std::condition_variable;  // never destroyed

// Blocks (dispatcher lock held) until the next DPC routine ends.
void WaitDpcDoneLocked(std::unique_lock<std::mutex>& lk) {
  PVOID objects[1] = {&g_dpcDone};
  BlockLocked(lk, Self(), kNoDeadline, objects, 1);
}

void EnsureDpcQueueLocked() {
  if (!g_dpcQueueInit) {
    InitializeListHead(&g_dpcQueue);
    g_dpcQueueInit = true;
  }
}

void RemoveTimerLocked(PKTIMER t) {
  auto range = g_timers.equal_range(t->DueTime);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == t) {
      g_timers.erase(it);
      break;
    }
  }
  t->Inserted = 0;
}

bool QueueDpcLocked(PKDPC dpc, PVOID a1, PVOID a2) {
  EnsureDpcQueueLocked();
  if (dpc->Inserted) return false;
  dpc->Inserted = 1;
  dpc->SystemArgument1 = a1;
  dpc->SystemArgument2 = a2;
  dpc->QueueSequence = ++g_dpcSequence;
  InsertTailList(&g_dpcQueue, &dpc->DpcListEntry);
  // Run by the next thread that settles, or by the DPC thread once every thread waits (MaybeAdvanceLocked).
  if (!g_dpcsOnSettlingThread) {
    WakeExecutorsLocked();
  } else {
    WakeSettlersLocked();
  }
  return true;
}

void EnsureDpcSlotsLocked(size_t processor) {
  if (g_dpcInFlight.size() <= processor) g_dpcInFlight.resize(processor + 1, nullptr);
  if (g_dpcInFlightSequence.size() <= processor) g_dpcInFlightSequence.resize(processor + 1, 0);
  if (g_dpcRunner.size() <= processor) g_dpcRunner.resize(processor + 1, nullptr);
}

// Takes the head of the DPC queue and runs it as `processor`'s DPC on the calling thread, at DISPATCH_LEVEL, the
// lock let go meanwhile.
void RunQueuedDpcLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self, size_t processor) {
  PLIST_ENTRY e = RemoveHeadList(&g_dpcQueue);
  PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
  dpc->Inserted = 0;
  g_dpcInFlight[processor] = dpc;
  g_dpcInFlightSequence[processor] = dpc->QueueSequence;
  g_dpcRunner[processor] = self;
  PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
  PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
  lk.unlock();
  const KIRQL irql = self->irql;
  self->irql = DISPATCH_LEVEL;
  try {
    routine(dpc, ctx, a1, a2);
  } catch (const vk::kernel::KeBugCheckException&) {
    // Recorded; the scenario that raised it has stopped, the thread carries on.
  }
  self->irql = irql;
  lk.lock();
  g_dpcInFlight[processor] = nullptr;
  g_dpcInFlightSequence[processor] = 0;
  g_dpcRunner[processor] = nullptr;
  g_dpcsRun++;
  WakeWaitersLocked(&g_dpcDone);
}

// A DPC thread with nothing to run sleeps until woken or `due`. Going idle, with or without having run a routine,
// tells what waits for routines to end to look again.
void DpcThreadIdleLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self, uint64_t due) {
  WakeWaitersLocked(&g_dpcDone);
  BlockLocked(lk, self, due, nullptr, 0);
}

void DpcExecutor(PVOID context) {
  const size_t processor = (size_t)(uintptr_t)context;
  ThreadCtx* self = Self();
  std::unique_lock<std::mutex> lk(DispatcherLock());
  g_executors.push_back(self);
  EnsureDpcSlotsLocked(processor);
  for (;;) {
    if (g_dpcWakeHook) {
      std::function<void()> hook = g_dpcWakeHook;
      const uint64_t generation = g_dpcWakeHookGeneration;
      g_dpcWakeHookCalls[generation]++;
      lk.unlock();
      hook();
      hook = nullptr;  // what the copy holds goes before its setter may
      lk.lock();
      if (--g_dpcWakeHookCalls[generation] == 0) {
        g_dpcWakeHookCalls.erase(generation);
        g_dpcWakeHookIdle.notify_all();
      }
    }
    EnsureDpcQueueLocked();
    if (processor >= g_processors) {
      // A processor no longer in use sleeps until one is asked for again.
      DpcThreadIdleLocked(lk, self, kNoDeadline);
      continue;
    }
    // On the host's clock nothing else moves time: the timers whose due time this thread slept to fire here (else
    // the wait below returns at once for a due time already past and this thread spins with the dispatcher lock).
    if (!Simulated()) OnClockAdvancedLocked();
    // The processor's DPC may be running on a settling thread meanwhile: DPCs of one processor run one at a time.
    // With DPCs on the settling thread, this thread runs them only while every other thread waits: woken for
    // anything else (a change of mode, say), it would take a DPC from under a thread about to settle.
    const bool mayRun = !g_dpcsOnSettlingThread || OthersQuiescentLocked(self);
    while (mayRun && !IsListEmpty(&g_dpcQueue) && g_dpcInFlight[processor] == nullptr) {
      RunQueuedDpcLocked(lk, self, processor);
    }
    DpcThreadIdleLocked(lk, self, g_dpcsOnSettlingThread ? kNoDeadline : EarliestTimerDueLocked());
  }
}

// Starts DPC threads until there are this many.
void EnsureExecutors(size_t count) {
  for (;;) {
    size_t next;
    {
      std::lock_guard<std::mutex> lk(DispatcherLock());
      if (g_executorsStarted >= count) return;
      next = g_executorsStarted++;
    }
    StartServiceThread(DpcExecutor, (PVOID)(uintptr_t)next);
    // Wait until it is registered as an executor, so that wake-ups reach it.
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(DispatcherLock());
        if (g_executors.size() > next) break;
      }
      std::this_thread::yield();
    }
  }
}

void EnsureExecutor() { EnsureExecutors(1); }

uint64_t InitialSystemTime() {
  // 2026-01-01 00:00:00 UTC.
  return (uint64_t)(DaysFromCivil(2026, 1, 1) + kDays1601To1970) * k100nsPerDay;
}

}  // namespace

namespace vk::kernel::detail {

uint64_t SystemTimeBase() { return g_systemTimeBase; }

uint64_t EarliestTimerDueLocked() { return g_timers.empty() ? kNoDeadline : g_timers.begin()->first; }

void OnClockAdvancedLocked() {
  uint64_t now = NowLocked();
  bool fired = false;
  while (!g_timers.empty() && g_timers.begin()->first <= now) {
    fired = true;
    PKTIMER t = g_timers.begin()->second;
    g_timers.erase(g_timers.begin());
    t->Inserted = 0;
    t->Header.SignalState = 1;
    WakeWaitersLocked(t);
    if (t->Period > 0) {
      t->DueTime = t->DueTime + (uint64_t)t->Period * 10000ULL;
      t->Inserted = 1;
      g_timers.emplace(t->DueTime, t);
    }
    if (t->Dpc) QueueDpcLocked(t->Dpc, (PVOID)(uintptr_t)(g_systemTimeBase + now), nullptr);
  }
  // The DPC threads sleep until the earliest due time: only a timer that fired (or came back, periodic) changes it.
  // Waking them on every move of the clock would cost a hand-off to each for every short delay of a poller.
  if (fired && !g_timers.empty()) WakeExecutorsSleepingPastLocked(EarliestTimerDueLocked());  // re-arm their deadlines
}

bool DpcsOnSettlingThreadLocked() { return g_dpcsOnSettlingThread; }

bool DpcRunnableLocked() {
  EnsureDpcQueueLocked();
  // With a DPC in flight (one that stalls, say), the next waits for it, and for the time its stall needs to pass.
  return !IsListEmpty(&g_dpcQueue) && (g_dpcInFlight.empty() || g_dpcInFlight[0] == nullptr);
}

bool RunDpcOnSettlingThreadLocked(std::unique_lock<std::mutex>& lk, ThreadCtx* self) {
  EnsureDpcQueueLocked();
  if (!g_dpcsOnSettlingThread || IsListEmpty(&g_dpcQueue) || self->irql != PASSIVE_LEVEL) return false;
  EnsureDpcSlotsLocked(0);
  if (g_dpcInFlight[0] != nullptr) return false;  // its DPC thread runs one
  RunQueuedDpcLocked(lk, self, 0);
  // The mode went off meanwhile: what is still queued was queued without waking the DPC thread, which, if woken by
  // the change, found this DPC in flight and went back to sleep. Nothing else would wake it for them.
  if (!g_dpcsOnSettlingThread && !IsListEmpty(&g_dpcQueue)) WakeExecutorsLocked();
  return true;
}

void WakeDpcThreadsLocked() { WakeExecutorsLocked(); }

void ShiftTimersBackLocked(uint64_t back) {
  // The same amount off every due time keeps their order: the nodes move over as they are, in order, at the end.
  std::multimap<uint64_t, PKTIMER> shifted;
  while (!g_timers.empty()) {
    auto node = g_timers.extract(g_timers.begin());
    node.key() -= back;
    node.mapped()->DueTime = node.key();
    shifted.insert(shifted.end(), std::move(node));
  }
  g_timers.swap(shifted);
  // With DPCs on the settling thread they sleep with no due time: nothing to look at again.
  if (g_dpcsOnSettlingThread) return;
  for (ThreadCtx* executor : g_executors) WakeThreadLocked(executor);
}

bool IsDpcThreadLocked(const ThreadCtx* t) {
  for (const ThreadCtx* executor : g_executors) {
    if (executor == t) return true;
  }
  return false;
}

void ReplaceDpcWakeHookLocked(std::unique_lock<std::mutex>& lk, std::function<void()> hook) {
  g_dpcWakeHook = std::move(hook);
  // The hook that was set may still run on a DPC thread: it returns before its setter goes on.
  const uint64_t generation = ++g_dpcWakeHookGeneration;
  g_dpcWakeHookSetters++;
  g_dpcWakeHookIdle.wait(lk, [generation] {
    return g_dpcWakeHookCalls.empty() || g_dpcWakeHookCalls.begin()->first >= generation;
  });
  g_dpcWakeHookSetters--;
}

void ResetTimersLocked() {
  for (auto& kv : g_timers) kv.second->Inserted = 0;
  g_timers.clear();
  EnsureDpcQueueLocked();
  while (!IsListEmpty(&g_dpcQueue)) {
    PLIST_ENTRY e = RemoveHeadList(&g_dpcQueue);
    CONTAINING_RECORD(e, KDPC, DpcListEntry)->Inserted = 0;
  }
  g_systemTimeBase = InitialSystemTime();
  g_biasMinutes = 0;
  g_processors = 1;
  g_dpcsRun = 0;
  g_dpcsOnSettlingThread = false;
  g_dpcWakeHook = nullptr;
  // Every DPC thread, those of processors no longer in use too: one may sleep until a due time of the world before,
  // which the new clock, back at zero, would reach again and wake it for nothing (a hand-off nobody asked for).
  for (ThreadCtx* executor : g_executors) WakeThreadLocked(executor);
}

}  // namespace vk::kernel::detail

// ---------------------------------------------------------------------------------------------------------------
// Time sources

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  if (g_systemTimeBase == 0) g_systemTimeBase = InitialSystemTime();
  CurrentTime->QuadPart = (LONGLONG)(g_systemTimeBase + Now());
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

ULONGLONG KeQueryInterruptTime() { return Now(); }

ULONGLONG KeQueryUnbiasedInterruptTime() { return KeQueryInterruptTime(); }

ULONG KeQueryTimeIncrement() { return 156250; }

VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = (LONGLONG)(KeQueryInterruptTime() / 156250); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER v;
  v.QuadPart = (LONGLONG)KeQueryInterruptTime();
  return v;
}

VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
  LocalTime->QuadPart = SystemTime->QuadPart + (LONGLONG)g_biasMinutes * 600000000LL;
}

VOID ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime) {
  SystemTime->QuadPart = LocalTime->QuadPart - (LONGLONG)g_biasMinutes * 600000000LL;
}

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
  uint64_t t = (uint64_t)Time->QuadPart;
  int64_t days = (int64_t)(t / k100nsPerDay);
  uint64_t rem = t % k100nsPerDay;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days - kDays1601To1970, &y, &m, &d);
  TimeFields->Year = (SHORT)y;
  TimeFields->Month = (SHORT)m;
  TimeFields->Day = (SHORT)d;
  TimeFields->Hour = (SHORT)(rem / 36000000000ULL);
  TimeFields->Minute = (SHORT)(rem / 600000000ULL % 60);
  TimeFields->Second = (SHORT)(rem / 10000000ULL % 60);
  TimeFields->Milliseconds = (SHORT)(rem / 10000ULL % 1000);
  TimeFields->Weekday = (SHORT)((days + 1) % 7);  // 1601-01-01 was a Monday
}

BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS f, PLARGE_INTEGER Time) {
  if (f->Month < 1 || f->Month > 12 || f->Day < 1 || f->Day > 31 || f->Hour < 0 || f->Hour > 23 || f->Minute < 0 ||
      f->Minute > 59 || f->Second < 0 || f->Second > 59 || f->Milliseconds < 0 || f->Milliseconds > 999 ||
      f->Year < 1601)
    return FALSE;
  int64_t days = DaysFromCivil(f->Year, (unsigned)f->Month, (unsigned)f->Day) + kDays1601To1970;
  Time->QuadPart = (LONGLONG)((uint64_t)days * k100nsPerDay + (uint64_t)f->Hour * 36000000000ULL +
                              (uint64_t)f->Minute * 600000000ULL + (uint64_t)f->Second * 10000000ULL +
                              (uint64_t)f->Milliseconds * 10000ULL);
  return TRUE;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) { return SetResolution ? DesiredTime : 156250; }

// ---------------------------------------------------------------------------------------------------------------
// DPCs

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  std::memset(Dpc, 0, sizeof(*Dpc));
  Dpc->Type = 19;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

VOID KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
  Dpc->Type = 24;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  EnsureExecutor();
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  if (!Dpc->Inserted) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->Inserted = 0;
  WakeWaitersLocked(&g_dpcDone);  // a flush may have been waiting for it
  return TRUE;
}

VOID KeFlushQueuedDpcs() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), 0, 0, 0);
  // Only what was queued or running when the flush began: a routine that queues itself again would otherwise keep
  // the flush waiting for ever.
  std::unique_lock<std::mutex> lk(DispatcherLock());
  EnsureDpcQueueLocked();
  const uint64_t upTo = g_dpcSequence;
  while (DpcsPendingUpToLocked(upTo)) WaitDpcDoneLocked(lk);
}

namespace vk::kernel {

void SetDpcsOnSettlingThread(bool on) {
  EnsureExecutor();  // the fallback when no thread settles
  std::lock_guard<std::mutex> lk(DispatcherLock());
  g_dpcsOnSettlingThread = on && Simulated() && g_processors == 1;
  WakeExecutorsLocked();  // to sleep again with the due time the mode wants
}

bool WaitForDpcInFlight(PKDPC dpc) {
  ThreadCtx* self = Self();
  bool waited = false;
  std::unique_lock<std::mutex> lk(DispatcherLock());
  while (DpcInFlightElsewhereLocked(dpc, self)) {
    waited = true;
    WaitDpcDoneLocked(lk);
  }
  return waited;
}

}  // namespace vk::kernel

// ---------------------------------------------------------------------------------------------------------------
// Timers

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::memset(Timer, 0, sizeof(*Timer));
  Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  EnsureExecutor();
  std::lock_guard<std::mutex> lk(DispatcherLock());
  BOOLEAN was = Timer->Inserted ? TRUE : FALSE;
  if (Timer->Inserted) RemoveTimerLocked(Timer);
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  Timer->DueTime = DeadlineFromTimeoutLocked(&DueTime);
  Timer->Inserted = 1;
  g_timers.emplace(Timer->DueTime, Timer);
  if (Timer->DueTime <= NowLocked()) {
    OnClockAdvancedLocked();
  } else {
    WakeExecutorsSleepingPastLocked(Timer->DueTime);
  }
  return was;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  if (!Timer->Inserted) return FALSE;
  RemoveTimerLocked(Timer);
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return Timer->Header.SignalState ? TRUE : FALSE;
}

namespace vk::kernel {

void SetTimeZoneBiasMinutes(int32_t minutesEastOfUtc) { g_biasMinutes = minutesEastOfUtc; }

uint64_t DpcsRun() {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return g_dpcsRun;
}

void SetDpcWakeHook(std::function<void()> hook) {
  std::unique_lock<std::mutex> lk(DispatcherLock());
  detail::ReplaceDpcWakeHookLocked(lk, std::move(hook));
}

size_t DpcWakeHookSetters() {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return g_dpcWakeHookSetters;
}

size_t DpcEndWaiters() {
  std::lock_guard<std::mutex> lk(DispatcherLock());
  return (size_t)g_dpcDone.WaiterCount;
}

void SetDpcProcessors(unsigned count) {
  if (count == 0) count = 1;
  EnsureExecutors(count);
  std::lock_guard<std::mutex> lk(DispatcherLock());
  g_processors = count;
  if (count > 1) g_dpcsOnSettlingThread = false;
  WakeExecutorsLocked();
}

}  // namespace vk::kernel
