// The kernel stand-in: simulated time, waits, threads, timers, locks, pool, registry, files and formatting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"
#include "platform/kernel/sim_pool_limit.h"

namespace {

using vk::kernel::ClockMode;

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { vk::kernel::Reset(ClockMode::Simulated); }
};

LARGE_INTEGER Rel(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

TEST_F(KernelTest, WaitTimesOutAtItsDeadlineOnSimulatedTime) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  uint64_t before = vk::kernel::Now100ns();
  LARGE_INTEGER t = Rel(60000);  // a minute costs no wall time
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
  EXPECT_EQ(vk::kernel::Now100ns() - before, 60000ULL * 10000);
}

TEST_F(KernelTest, SleepAdvancesExactlyAndZeroTimeoutPolls) {
  LARGE_INTEGER t = Rel(10);
  KeDelayExecutionThread(KernelMode, FALSE, &t);
  EXPECT_EQ(vk::kernel::Now100ns(), 100000ULL);
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, TRUE);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // A synchronisation event is consumed by the wait that it satisfies.
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(vk::kernel::Now100ns(), 100000ULL);
}

struct Pinger {
  KEVENT go;
  KEVENT done;
  LONG rounds = 0;
};

VOID PingThread(PVOID ctx) {
  auto* p = static_cast<Pinger*>(ctx);
  for (int i = 0; i < 3; i++) {
    KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER t = Rel(5);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    InterlockedIncrement(&p->rounds);
    KeSetEvent(&p->done, 0, FALSE);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(KernelTest, SystemThreadsTakePartInSimulatedTimeAndTheirObjectSignalsAtExit) {
  Pinger p;
  KeInitializeEvent(&p.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&p.done, SynchronizationEvent, FALSE);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, PingThread, &p), STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  for (int i = 0; i < 3; i++) {
    KeSetEvent(&p.go, 0, FALSE);
    KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr);
  }
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(p.rounds, 3);
  EXPECT_EQ(vk::kernel::Now100ns(), 3ULL * 5 * 10000);
}

// Each system thread has its own id, apart from its creator's: waits that skip the calling thread compare them.
VOID RecordThreadId(PVOID ctx) {
  *static_cast<HANDLE*>(ctx) = PsGetCurrentThreadId();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(KernelTest, EverySystemThreadHasItsOwnId) {
  HANDLE ids[2] = {};
  PVOID threads[2];
  for (int i = 0; i < 2; i++) {
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RecordThreadId, &ids[i]),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threads[i], nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
  }
  for (PVOID t : threads) {
    EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(t);
  }
  EXPECT_NE(ids[0], nullptr);
  EXPECT_NE(ids[1], nullptr);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], PsGetCurrentThreadId());
}

struct TimerProbe {
  KTIMER timer;
  KDPC dpc;
  std::atomic<int> fired{0};
  std::atomic<int> irql{-1};
  uint64_t firedAt = 0;
};

VOID ProbeDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<TimerProbe*>(ctx);
  p->irql = KeGetCurrentIrql();
  p->firedAt = vk::kernel::Now100ns();
  p->fired++;
}

TEST_F(KernelTest, TimerDpcRunsOnceAtDispatchLevelAtItsDueTime) {
  TimerProbe p;
  KeInitializeTimer(&p.timer);
  KeInitializeDpc(&p.dpc, ProbeDpc, &p);
  EXPECT_FALSE(KeSetTimer(&p.timer, Rel(100), &p.dpc));
  vk::kernel::AdvanceMs(99);
  EXPECT_EQ(p.fired, 0);
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(p.fired, 1);
  EXPECT_EQ(p.irql, DISPATCH_LEVEL);
  EXPECT_EQ(p.firedAt, 100ULL * 10000);
  EXPECT_TRUE(KeReadStateTimer(&p.timer));
}

// Moving the simulated clock back keeps what an armed timer has left; a waiter's own deadline cannot be moved, so
// a rewind is refused while one waits with a time-out, as it is for a time ahead of the clock.
TEST_F(KernelTest, RewindKeepsTheTimeArmedTimersHaveLeft) {
  TimerProbe p;
  KeInitializeTimer(&p.timer);
  KeInitializeDpc(&p.dpc, ProbeDpc, &p);
  KeSetTimer(&p.timer, Rel(100), &p.dpc);
  vk::kernel::AdvanceMs(40);
  ASSERT_TRUE(vk::kernel::RewindClock(10000));
  EXPECT_EQ(vk::kernel::Now100ns(), 10000ULL);
  vk::kernel::AdvanceMs(59);
  EXPECT_EQ(p.fired, 0);
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(p.fired, 1);
  EXPECT_EQ(p.firedAt, 61ULL * 10000);
  EXPECT_FALSE(vk::kernel::RewindClock(vk::kernel::Now100ns() + 1));

  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  vk::kernel::Thread waiter([&] {
    LARGE_INTEGER t = Rel(1000);
    waited = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t);
  });
  vk::kernel::AdvanceMs(1);
  const uint64_t at = vk::kernel::Now100ns();
  EXPECT_FALSE(vk::kernel::RewindClock(0));
  EXPECT_EQ(vk::kernel::Now100ns(), at);
  KeSetEvent(&ev, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope scope;
    waiter.join();
  }
  EXPECT_EQ(waited.load(), STATUS_SUCCESS);
  EXPECT_TRUE(vk::kernel::RewindClock(0));
}

struct SettlerProbe {
  KDPC dpc;
  KEVENT done;
  std::atomic<PKTHREAD> ranOn{nullptr};
  std::atomic<int> irql{-1};
  std::atomic<int> runs{0};
};

VOID SettlerDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<SettlerProbe*>(ctx);
  p->ranOn = KeGetCurrentThread();
  p->irql = KeGetCurrentIrql();
  p->runs++;
  KeSetEvent(&p->done, 0, FALSE);
}

// DPCs on the settling thread: a queued DPC (a timer's too, at its due time) runs when the test settles, on its
// thread at DISPATCH_LEVEL; one queued while every thread waits on an object still runs, on the DPC thread; one
// queued before the test sleeps while every other thread waits runs on the test's thread.
TEST_F(KernelTest, DpcsRunOnTheSettlingThreadOrOnTheDpcThreadWhenAllWait) {
  vk::kernel::SetDpcsOnSettlingThread(true);
  SettlerProbe p;
  KeInitializeDpc(&p.dpc, SettlerDpc, &p);
  KeInitializeEvent(&p.done, NotificationEvent, FALSE);
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  EXPECT_EQ(p.runs, 0);
  vk::kernel::Settle();
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(p.ranOn.load(), KeGetCurrentThread());
  EXPECT_EQ(p.irql, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Rel(30), &p.dpc);
  const uint64_t start = vk::kernel::Now100ns();
  vk::kernel::AdvanceMs(29);
  EXPECT_EQ(p.runs, 1);
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(p.runs, 2);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 30ULL * 10000);
  EXPECT_EQ(p.ranOn.load(), KeGetCurrentThread());

  KeClearEvent(&p.done);
  PKTHREAD main = KeGetCurrentThread();
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  vk::kernel::Thread queuer([&] {
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    waited = KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr);
  });
  {
    vk::kernel::ExternalWaitScope scope;
    queuer.join();
  }
  EXPECT_EQ(waited.load(), STATUS_SUCCESS);
  EXPECT_EQ(p.runs, 3);
  EXPECT_NE(p.ranOn.load(), main);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 30ULL * 10000);

  // A thread that sleeps while every other waits runs what is queued first, before its time passes.
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  LARGE_INTEGER ms = Rel(1);
  KeDelayExecutionThread(KernelMode, FALSE, &ms);
  EXPECT_EQ(p.runs, 4);
  EXPECT_EQ(p.ranOn.load(), main);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 31ULL * 10000);
}

// A DPC that queues a work item; the item records where and at what level it ran, and in what order.
struct SettledWorkProbe {
  KDPC dpc;
  PIO_WORKITEM item = nullptr;
  KEVENT done;
  std::atomic<PKTHREAD> dpcOn{nullptr};
  std::atomic<PKTHREAD> itemOn{nullptr};
  std::atomic<int> itemIrql{-1};
  std::atomic<int> steps{0};  // DPC: 1, then the item: 2
};

VOID SettledWorkItem(PDEVICE_OBJECT, PVOID ctx) {
  auto* p = static_cast<SettledWorkProbe*>(ctx);
  p->itemOn = KeGetCurrentThread();
  p->itemIrql = KeGetCurrentIrql();
  int one = 1;
  p->steps.compare_exchange_strong(one, 2);
  KeSetEvent(&p->done, 0, FALSE);
}

VOID SettledWorkDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<SettledWorkProbe*>(ctx);
  p->dpcOn = KeGetCurrentThread();
  p->steps = 1;
  IoQueueWorkItem(p->item, SettledWorkItem, DelayedWorkQueue, p);
}

// Work items in that mode run on a worker at PASSIVE_LEVEL, and Settle waits for them: one queued from a DPC runs
// after the DPC before Settle returns; one queued by a thread that then waits for it ends, and the waiter too, before
// Settle returns; one queued while every thread waits runs too.
TEST_F(KernelTest, WorkItemsInThatModeRunOnAWorkerBeforeSettleReturns) {
  vk::kernel::SetDpcsOnSettlingThread(true);
  PKTHREAD main = KeGetCurrentThread();
  SettledWorkProbe p;
  p.item = IoAllocateWorkItem(nullptr);
  ASSERT_NE(p.item, nullptr);
  KeInitializeDpc(&p.dpc, SettledWorkDpc, &p);
  KeInitializeEvent(&p.done, NotificationEvent, FALSE);
  KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
  vk::kernel::Settle();
  EXPECT_EQ(p.steps.load(), 2);
  EXPECT_EQ(p.dpcOn.load(), main);
  EXPECT_NE(p.itemOn.load(), nullptr);
  EXPECT_NE(p.itemOn.load(), main);
  EXPECT_EQ(p.itemIrql.load(), PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KeClearEvent(&p.done);
  p.itemOn = nullptr;
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
  vk::kernel::Thread queuer([&] {
    IoQueueWorkItem(p.item, SettledWorkItem, DelayedWorkQueue, &p);
    waited = KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr);
  });
  vk::kernel::Settle();
  EXPECT_EQ(waited.load(), STATUS_SUCCESS);
  EXPECT_NE(p.itemOn.load(), nullptr);
  EXPECT_NE(p.itemOn.load(), main);
  {
    vk::kernel::ExternalWaitScope scope;
    queuer.join();
  }

  KeClearEvent(&p.done);
  p.itemOn = nullptr;
  waited = STATUS_PENDING;
  vk::kernel::Thread waiter([&] {
    IoQueueWorkItem(p.item, SettledWorkItem, DelayedWorkQueue, &p);
    waited = KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr);
  });
  {
    vk::kernel::ExternalWaitScope scope;
    waiter.join();
  }
  EXPECT_EQ(waited.load(), STATUS_SUCCESS);
  EXPECT_NE(p.itemOn.load(), nullptr);
  EXPECT_NE(p.itemOn.load(), main);
  vk::kernel::Settle();
  IoFreeWorkItem(p.item);
}

// An item that waits in that mode: for an event with a time-out, or for a mutex the settling thread holds.
struct WaitingWorkProbe {
  KEVENT go, done;
  KMUTEX mutex;
  bool takeMutex = false;
  std::atomic<NTSTATUS> waited{STATUS_PENDING};
};

VOID WaitingWorkItem(PDEVICE_OBJECT, PVOID ctx) {
  auto* p = static_cast<WaitingWorkProbe*>(ctx);
  if (p->takeMutex) {
    p->waited = KeWaitForSingleObject(&p->mutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&p->mutex, FALSE);
  } else {
    LARGE_INTEGER t = Rel(10000);
    p->waited = KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, &t);
  }
  KeSetEvent(&p->done, 0, FALSE);
}

// A work item that waits is a waiting thread to Settle, as on a worker: Settle returns without moving the clock to
// the item's time-out, and an item does not take a mutex the settling thread holds; each then ends once let go.
TEST_F(KernelTest, AWorkItemThatWaitsLeavesSettleAndTheClockAlone) {
  vk::kernel::SetDpcsOnSettlingThread(true);
  for (bool takeMutex : {false, true}) {
    SCOPED_TRACE(takeMutex ? "mutex" : "time-out");
    WaitingWorkProbe p;
    p.takeMutex = takeMutex;
    KeInitializeEvent(&p.go, NotificationEvent, FALSE);
    KeInitializeEvent(&p.done, NotificationEvent, FALSE);
    KeInitializeMutex(&p.mutex, 0);
    if (takeMutex) ASSERT_EQ(KeWaitForSingleObject(&p.mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    const uint64_t start = vk::kernel::Now100ns();
    IoQueueWorkItem(item, WaitingWorkItem, DelayedWorkQueue, &p);
    vk::kernel::Settle();
    EXPECT_EQ(vk::kernel::Now100ns(), start);
    EXPECT_EQ(p.waited.load(), STATUS_PENDING);
    if (takeMutex) {
      KeReleaseMutex(&p.mutex, FALSE);
    } else {
      KeSetEvent(&p.go, 0, FALSE);
    }
    EXPECT_EQ(KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(p.waited.load(), STATUS_SUCCESS);
    EXPECT_EQ(vk::kernel::Now100ns(), start);
    vk::kernel::Settle();
    IoFreeWorkItem(item);
  }
}

struct StallingDpcProbe {
  KTIMER stallTimer, nextTimer;
  KDPC stallDpc, nextDpc;
  std::atomic<uint64_t> stallEndedAt{0}, nextRanAt{0};
};

VOID StallingDpcBody(PKDPC, PVOID ctx, PVOID, PVOID) {
  KeStallExecutionProcessor(2000);
  static_cast<StallingDpcProbe*>(ctx)->stallEndedAt = vk::kernel::Now100ns();
}

VOID AfterStallDpcBody(PKDPC, PVOID ctx, PVOID, PVOID) {
  static_cast<StallingDpcProbe*>(ctx)->nextRanAt = vk::kernel::Now100ns();
}

// A DPC that stalls lets time pass; a timer falling due meanwhile queues its DPC, which runs once the first ends
// (one processor runs one DPC at a time). Where the first runs, the settling thread or the DPC thread, must not
// matter.
TEST_F(KernelTest, ADpcQueuedWhileAnotherStallsRunsAfterIt) {
  for (bool onSettler : {false, true}) {
    SCOPED_TRACE(onSettler ? "DPCs on the settling thread" : "DPCs on the DPC thread");
    vk::kernel::SetDpcsOnSettlingThread(onSettler);
    StallingDpcProbe p;
    KeInitializeTimer(&p.stallTimer);
    KeInitializeTimer(&p.nextTimer);
    KeInitializeDpc(&p.stallDpc, StallingDpcBody, &p);
    KeInitializeDpc(&p.nextDpc, AfterStallDpcBody, &p);
    const uint64_t start = vk::kernel::Now100ns();
    KeSetTimer(&p.stallTimer, Rel(1), &p.stallDpc);
    KeSetTimer(&p.nextTimer, Rel(2), &p.nextDpc);
    vk::kernel::AdvanceMs(5);
    EXPECT_EQ(p.stallEndedAt.load() - start, 3ULL * 10000);
    EXPECT_EQ(p.nextRanAt.load() - start, 3ULL * 10000);
  }
}

// On the host's clock nothing but the DPC thread notices that a due time passed: the timer still fires (and its
// waiter wakes) with no other timer call after it was set.
TEST_F(KernelTest, ATimerOnTheHostsClockFiresWithNothingElseHappening) {
  vk::kernel::Reset(ClockMode::Real);
  TimerProbe p;
  KeInitializeTimer(&p.timer);
  KeInitializeDpc(&p.dpc, ProbeDpc, &p);
  KeSetTimer(&p.timer, Rel(20), &p.dpc);
  LARGE_INTEGER limit;
  limit.QuadPart = -10LL * 1000 * 10000;  // far beyond the due time: only a timer that never fires reaches it
  EXPECT_EQ(KeWaitForSingleObject(&p.timer, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  KeFlushQueuedDpcs();
  EXPECT_EQ(p.fired, 1);
  EXPECT_EQ(p.irql, DISPATCH_LEVEL);
}

// On the host's clock a time-out too far away to be reached (the largest values a caller can pass, relative or
// absolute) is a wait that sleeps until its object is signalled: it neither returns early nor spins.
VOID SetEventDpc(PKDPC, PVOID ctx, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(ctx), 0, FALSE); }

TEST_F(KernelTest, AWaitOnTheHostsClockWithATimeOutOutOfReachSleepsUntilSignalled) {
  vk::kernel::Reset(ClockMode::Real);
  struct Case {
    const char* name;
    LONGLONG timeout;
  };
  const Case cases[] = {
      {"0xFFFFFFFF ms from now", -(LONGLONG)0xFFFFFFFFu * 10000},
      {"the largest relative time-out", INT64_MIN + 1},
      {"the most negative value", INT64_MIN},
      {"the largest absolute time", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, SetEventDpc, &ev);
    KeSetTimer(&timer, Rel(20), &dpc);
    const uint64_t before = vk::kernel::SleepsOfThisThread();
    LARGE_INTEGER t;
    t.QuadPart = c.timeout;
    EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    // One sleep, and one more at most for a wake-up left from an earlier wait.
    EXPECT_LE(vk::kernel::SleepsOfThisThread() - before, 2u) << "the wait spun instead of sleeping";
    KeFlushQueuedDpcs();
  }
  vk::kernel::Reset(ClockMode::Simulated);
}

TEST_F(KernelTest, CancelledTimerNeverRunsAndSetReportsARearm) {
  TimerProbe p;
  KeInitializeTimer(&p.timer);
  KeInitializeDpc(&p.dpc, ProbeDpc, &p);
  KeSetTimer(&p.timer, Rel(50), &p.dpc);
  EXPECT_TRUE(KeSetTimer(&p.timer, Rel(80), &p.dpc));  // re-armed while queued
  EXPECT_TRUE(KeCancelTimer(&p.timer));
  EXPECT_FALSE(KeCancelTimer(&p.timer));
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(p.fired, 0);
}

VOID CountDpc(PKDPC, PVOID ctx, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(ctx); }

// A driver polling in short delays while a timer is armed far ahead: the clock moves from delay to delay without
// waking the DPC threads, which have nothing to do before the timer is due; the timer still fires on time. The same
// holds in a world made after one whose two DPC threads slept until a timer the reset dropped: the clock of the new
// world starts again at zero, and no DPC thread may keep a deadline of the old one.
TEST_F(KernelTest, ShortDelaysBeforeAnArmedTimerIsDueLeaveTheDpcThreadsAsleep) {
  const struct {
    const char* before;
    void (*prepare)();
  } worlds[] = {
      {"nothing", [] {}},
      {"two DPC threads asleep until a timer the reset dropped",
       [] {
         vk::kernel::SetDpcProcessors(2);
         static KTIMER dropped;
         KeInitializeTimer(&dropped);
         KeSetTimer(&dropped, Rel(5), nullptr);
         vk::kernel::Settle();  // both DPC threads sleep until 5 ms
       }},
  };
  for (const auto& world : worlds) {
    SCOPED_TRACE(world.before);
    vk::kernel::Reset(ClockMode::Simulated);
    world.prepare();
    vk::kernel::Reset(ClockMode::Simulated);
    TimerProbe p;
    KeInitializeTimer(&p.timer);
    KeInitializeDpc(&p.dpc, ProbeDpc, &p);
    KeSetTimer(&p.timer, Rel(100), &p.dpc);
    LARGE_INTEGER step;
    step.QuadPart = -100;  // 10 us
    KeDelayExecutionThread(KernelMode, FALSE, &step);  // the DPC threads woken by the arming have gone back to sleep
    std::atomic<int> wakes{0};
    vk::kernel::SetDpcWakeHook([&wakes] { wakes++; });
    for (int i = 0; i < 1000; i++) KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(wakes, 0) << "DPC thread wake-ups while nothing fell due";
    EXPECT_EQ(p.fired, 0);
    vk::kernel::AdvanceMs(100);
    EXPECT_EQ(p.fired, 1);
    EXPECT_EQ(p.firedAt, 100ULL * 10000);
    vk::kernel::SetDpcWakeHook(nullptr);
  }
}

// What became of a flush that looked while a DPC thread was woken but had not yet looked at the DPC queue.
struct HeldWakeFlush {
  NTSTATUS waited;  // STATUS_TIMEOUT: the flush still waited a simulated second later
  bool held;        // the DPC thread was held until the flush waited
};

// Holds the next DPC thread to wake between its wake and its look at the queue until a flush waits or has returned
// (once); `wake` then runs, and a flush on a thread of its own once the DPC thread is held, so the flush always looks
// inside that window whatever the host's threads do. A flush that waited for ever is freed by the end of `unstick`'s
// routine.
HeldWakeFlush FlushAcrossAHeldDpcWake(const std::function<void()>& wake, PKDPC unstick) {
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  std::atomic<bool> give_up{false};
  KEVENT flushed;
  KeInitializeEvent(&flushed, NotificationEvent, FALSE);
  vk::kernel::SetDpcWakeHook([&hold, &holding, &flushed] {
    if (!hold.exchange(false)) return;
    holding = true;
    while (vk::kernel::DpcEndWaiters() == 0 && KeReadStateEvent(&flushed) == 0) std::this_thread::yield();
  });
  wake();
  vk::kernel::Thread flusher([&flushed, &holding, &give_up] {
    {
      // Waits outside the simulated clock, so the clock can move on to the DPC thread's wake.
      vk::kernel::ExternalWaitScope outside;
      while (!holding && !give_up) std::this_thread::yield();
    }
    KeFlushQueuedDpcs();
    KeSetEvent(&flushed, 0, FALSE);
  });
  LARGE_INTEGER bound = Rel(1000);  // simulated: reached only when the flush waits with everything else asleep
  HeldWakeFlush result{KeWaitForSingleObject(&flushed, Executive, KernelMode, FALSE, &bound), false};
  if (result.waited != STATUS_SUCCESS) {
    give_up = true;
    KeInsertQueueDpc(unstick, nullptr, nullptr);
  }
  {
    vk::kernel::ExternalWaitScope outside;
    flusher.join();
  }
  vk::kernel::SetDpcWakeHook(nullptr);
  result.held = holding;
  return result;
}

// A wake hook uses its setter's locals: its removal, by a new hook or by a reset of the kernel, returns only once a
// call under way has returned.
TEST_F(KernelTest, RemovingAWakeHookWaitsForTheCallUnderWay) {
  const struct {
    const char* how;
    void (*remove)();
    int least_runs;  // a reset also drops the queued DPC when it comes first
  } removals[] = {
      {"set to none", [] { vk::kernel::SetDpcWakeHook(nullptr); }, 1},
      {"reset", [] { vk::kernel::Reset(ClockMode::Simulated); }, 0},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.how);
    std::atomic<bool> entered{false};
    std::atomic<bool> removed{false};
    std::atomic<bool> removed_while_running{false};
    std::atomic<bool> returned{false};
    vk::kernel::SetDpcWakeHook([&entered, &removed, &removed_while_running, &returned] {
      if (entered.exchange(true)) return;
      // Runs until the removal either returned or waits for this call.
      while (!removed && vk::kernel::DpcWakeHookSetters() == 0) std::this_thread::yield();
      removed_while_running = removed.load();
      returned = true;
    });
    std::atomic<int> runs{0};
    KDPC dpc;
    KeInitializeDpc(&dpc, CountDpc, &runs);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // wakes a DPC thread, which calls the hook first
    vk::kernel::Thread remover([&entered, &removed, &removal] {
      {
        vk::kernel::ExternalWaitScope outside;
        while (!entered) std::this_thread::yield();
      }
      removal.remove();
      removed = true;
    });
    {
      vk::kernel::ExternalWaitScope outside;
      remover.join();
      while (!returned) std::this_thread::yield();  // at once when the removal waited for the hook
    }
    EXPECT_TRUE(entered);
    EXPECT_FALSE(removed_while_running) << "the removal returned while the hook still ran";
    KeFlushQueuedDpcs();
    EXPECT_GE(runs, removal.least_runs);
    EXPECT_LE(runs, 1);
  }
}

// The DPC thread is woken for a DPC that is withdrawn before it looks at the queue, and a flush looks in between:
// it sees the thread busy and waits for a routine's end that never comes, unless the thread going idle tells it.
TEST_F(KernelTest, AFlushThatLooksWhileTheDpcThreadIsWokenForNothingReturnsOnceTheThreadIsIdle) {
  std::atomic<int> runs{0};
  KDPC dpc;
  KeInitializeDpc(&dpc, CountDpc, &runs);
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  vk::kernel::Settle();  // the DPC thread exists and sleeps
  ASSERT_EQ(runs, 1);

  const HeldWakeFlush flush = FlushAcrossAHeldDpcWake(
      [&dpc] {
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
      },
      &dpc);
  EXPECT_EQ(flush.waited, STATUS_SUCCESS);
  EXPECT_TRUE(flush.held);
  KeFlushQueuedDpcs();
  EXPECT_EQ(runs, flush.waited == STATUS_SUCCESS ? 1 : 2);
}

// The same with a DPC thread that wakes for a processor no longer in use: the second thread, last asleep while two
// processors took DPCs, wakes at its old deadline after the count went back to one; a flush looks while it is woken
// and must return once it has gone back to sleep.
TEST_F(KernelTest, AFlushThatLooksWhileARetiredDpcThreadIsWokenReturnsOnceItSleepsAgain) {
  vk::kernel::SetDpcProcessors(2);
  vk::kernel::Settle();  // both DPC threads exist and sleep
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due = Rel(10);
  KeSetTimer(&timer, due, nullptr);  // both threads sleep until 10 ms now
  vk::kernel::Settle();
  ASSERT_TRUE(KeCancelTimer(&timer));
  vk::kernel::SetDpcProcessors(1);  // wakes only the first thread, which sleeps again without a deadline
  vk::kernel::Settle();

  // The second thread wakes at 10 ms; the flush looks while it is held there.
  std::atomic<int> runs{0};
  KDPC dpc;
  KeInitializeDpc(&dpc, CountDpc, &runs);
  const HeldWakeFlush flush = FlushAcrossAHeldDpcWake([] {}, &dpc);
  EXPECT_EQ(flush.waited, STATUS_SUCCESS);
  EXPECT_TRUE(flush.held);
  KeFlushQueuedDpcs();
}

// A DPC that queues itself again from its routine: a flush waits for the round queued before it, not for the rounds
// queued after it. Each round stalls a simulated millisecond, so no round can end while the flushing thread runs;
// the rounds stop after a bound, which is where a flush that waits for an empty queue would return.
struct RequeueProbe {
  KDPC dpc;
  int bound = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};  // rounds that have ended
};

VOID RequeueDpc(PKDPC dpc, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<RequeueProbe*>(ctx);
  KeStallExecutionProcessor(1000);
  const int done = ++p->rounds;
  if (!p->stop && done < p->bound) KeInsertQueueDpc(dpc, nullptr, nullptr);
}

// Runs `body` once with one DPC processor and once with two, each in a fresh simulated world.
template <typename Body>
void WithOneAndTwoDpcProcessors(Body body) {
  for (unsigned processors : {1u, 2u}) {
    SCOPED_TRACE(processors);
    vk::kernel::Reset(ClockMode::Simulated);
    vk::kernel::SetDpcProcessors(processors);
    body(processors);
  }
  vk::kernel::Reset(ClockMode::Simulated);
}

TEST_F(KernelTest, AFlushWaitsForTheDpcsQueuedBeforeItNotForThoseTheyQueueAfter) {
  WithOneAndTwoDpcProcessors([](unsigned) {
    RequeueProbe p;
    p.bound = 20;
    KeInitializeDpc(&p.dpc, RequeueDpc, &p);
    ASSERT_TRUE(KeInsertQueueDpc(&p.dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(p.rounds, 1) << "the flush waited for rounds queued after it";
    p.stop = true;
    KeFlushQueuedDpcs();  // the round queued by the first sees the stop and ends the chain
    EXPECT_EQ(p.rounds, 2);
  });
}

// A timer armed again from its own routine: its second expiry runs on another processor while the first still
// runs when there are two, and only after it with one (the default).
struct RearmProbe {
  KTIMER timer;
  KDPC dpc;
  bool waitForSecond = false;
  std::atomic<int> entered{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlapped{0};
};

VOID RearmDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<RearmProbe*>(ctx);
  const int n = ++p->entered;
  if (p->inside++ != 0) p->overlapped++;
  if (n == 1) {
    KeSetTimer(&p->timer, Rel(0), &p->dpc);
    // On two processors the second expiry starts while this one runs (no bound on the host's clock: a DPC thread
    // takes part in simulated time); on one it cannot start before this returns, and this does not wait for it.
    while (p->waitForSecond && p->overlapped == 0) std::this_thread::yield();
  }
  p->inside--;
}

TEST_F(KernelTest, ATimerArmedFromItsRoutineExpiresAgainOnASecondProcessor) {
  WithOneAndTwoDpcProcessors([](unsigned processors) {
    RearmProbe p;
    p.waitForSecond = processors == 2;
    KeInitializeTimer(&p.timer);
    KeInitializeDpc(&p.dpc, RearmDpc, &p);
    KeSetTimer(&p.timer, Rel(10), &p.dpc);
    vk::kernel::AdvanceMs(10);
    vk::kernel::Settle();
    EXPECT_EQ(p.entered, 2);
    EXPECT_EQ(p.overlapped, processors == 2 ? 1 : 0);
  });
}

TEST_F(KernelTest, WaitingOnATimerWakesAtExpiry) {
  KTIMER t;
  KeInitializeTimerEx(&t, SynchronizationTimer);
  KeSetTimer(&t, Rel(250), nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(vk::kernel::Now100ns(), 250ULL * 10000);
}

TEST_F(KernelTest, WaitAnyReturnsTheIndexAndWaitAllNeedsEveryObject) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, TRUE);
  PVOID objs[2] = {&a, &b};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), STATUS_WAIT_1);
  LARGE_INTEGER t = Rel(1);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_TIMEOUT);
  KeSetEvent(&a, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objs, WaitAll, Executive, KernelMode, FALSE, &t, nullptr), STATUS_WAIT_0);
}

TEST_F(KernelTest, EventAndSemaphoreReportPreviousState) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&ev), 1);
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
  KSEMAPHORE s;
  KeInitializeSemaphore(&s, 0, 0x7FFFFFFF);
  EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
  EXPECT_EQ(KeReadStateSemaphore(&s), 2);
}

TEST_F(KernelTest, KernelMutexIsRecursiveAndReleaseByStrangerBugChecks) {
  KMUTEX m;
  KeInitializeMutex(&m, 0xFFFF);
  KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 0);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
  EXPECT_THROW(KeReleaseMutex(&m, FALSE), vk::kernel::KeBugCheckException);
  ASSERT_EQ(vk::kernel::BugChecks().size(), 1u);
  EXPECT_EQ(vk::kernel::BugChecks()[0].code, 0x11u);
}

struct Contender {
  FAST_MUTEX* m;
  std::atomic<bool> inside{false};
  uint64_t enteredAt = 0;
};

VOID TakeFastMutex(PVOID ctx) {
  auto* c = static_cast<Contender*>(ctx);
  ExAcquireFastMutex(c->m);
  c->enteredAt = vk::kernel::Now100ns();
  c->inside = true;
  ExReleaseFastMutex(c->m);
}

// A fast mutex that is held makes another thread wait (in simulated time) until its holder lets it go; taking it
// twice on one thread, or giving back one that is not held, is reported.
TEST_F(KernelTest, FastMutexMakesAContenderWaitForItsRelease) {
  FAST_MUTEX m;
  ExInitializeFastMutex(&m);
  Contender c{&m};
  ExAcquireFastMutex(&m);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  EXPECT_FALSE(ExTryToAcquireFastMutex(&m));
  EXPECT_THROW(ExAcquireFastMutex(&m), vk::kernel::KeBugCheckException);
  EXPECT_EQ(vk::kernel::BugChecks().back().code, 0xC4u);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeFastMutex, &c), STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(h);
  LARGE_INTEGER t = Rel(20);
  KeDelayExecutionThread(KernelMode, FALSE, &t);  // the holder sleeps with the mutex held
  EXPECT_FALSE(c.inside) << "the contender waits while the mutex is held";
  ExReleaseFastMutex(&m);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_TRUE(c.inside);
  EXPECT_GE(c.enteredAt, 20ULL * 10000);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
  ExReleaseFastMutex(&m);
  EXPECT_THROW(ExReleaseFastMutex(&m), vk::kernel::KeBugCheckException);
  EXPECT_EQ(vk::kernel::BugChecks().back().code, 0x11u);
}

// A system thread running `routine`, referenced for a wait on its end; null when it could not start.
PVOID StartReferencedThread(PKSTART_ROUTINE routine, PVOID ctx) {
  HANDLE th;
  if (!NT_SUCCESS(PsCreateSystemThread(&th, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, ctx)))
    return nullptr;
  PVOID thread = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(th, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr)))
    thread = nullptr;
  ZwClose(th);
  return thread;
}

// On the host's clock a timed wait sleeps until its deadline, never less, and a set from another thread ends a long
// one early.
struct LateSet {
  KEVENT go;
  KEVENT target;
};
VOID SetTargetAfterGo(PVOID ctx) {
  auto* s = static_cast<LateSet*>(ctx);
  KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
  KeStallExecutionProcessor(2000);  // the waiter is most likely asleep by now
  KeSetEvent(&s->target, 0, FALSE);
}

TEST_F(KernelTest, OnTheHostsClockATimedWaitEndsAtItsDeadlineOrAtASetBeforeIt) {
  vk::kernel::Reset(ClockMode::Real);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER shortWait = Rel(20);
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  EXPECT_GE(KeQueryInterruptTime() - before, 20ULL * 10000);

  LateSet s;
  KeInitializeEvent(&s.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&s.target, SynchronizationEvent, FALSE);
  PVOID thread = StartReferencedThread(SetTargetAfterGo, &s);
  ASSERT_NE(thread, nullptr);
  KeSetEvent(&s.go, 0, FALSE);
  LARGE_INTEGER longWait = Rel(60000);  // only a set that never wakes the waiter reaches it
  EXPECT_EQ(KeWaitForSingleObject(&s.target, Executive, KernelMode, FALSE, &longWait), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

// Hand-offs: a thread sets an event that its waiter frees as soon as its wait returns (a completion event on the
// waiter's stack), alternating with waits that find the event already set; no set is lost and the setter reads
// nothing of the event once it is set (the sanitizers would see a use after free).
struct HandOff {
  std::atomic<PKEVENT> next{nullptr};
  KEVENT ready;  // synchronization: a new event is published in `next`
};
VOID SetHandedOffEvents(PVOID ctx) {
  auto* h = static_cast<HandOff*>(ctx);
  for (;;) {
    KeWaitForSingleObject(&h->ready, Executive, KernelMode, FALSE, nullptr);
    PKEVENT e = h->next.exchange(nullptr);
    if (!e) return;
    KeSetEvent(e, 0, FALSE);
  }
}

TEST_F(KernelTest, EventMayGoAsSoonAsItsWaiterReturns) {
  vk::kernel::Reset(ClockMode::Real);
  HandOff h;
  KeInitializeEvent(&h.ready, SynchronizationEvent, FALSE);
  PVOID thread = StartReferencedThread(SetHandedOffEvents, &h);
  ASSERT_NE(thread, nullptr);
  for (int i = 0; i < 2000; i++) {
    auto* e = new KEVENT;
    KeInitializeEvent(e, i % 2 ? SynchronizationEvent : NotificationEvent, FALSE);
    h.next.store(e);
    KeSetEvent(&h.ready, 0, FALSE);
    if (i % 3 == 0) KeStallExecutionProcessor(5);  // sometimes set before the wait begins
    ASSERT_EQ(KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS) << i;
    delete e;
  }
  KeSetEvent(&h.ready, 0, FALSE);  // `next` is empty: the setter ends
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

// Lines of a component and level that the debug filter leaves out are not kept; the filter is per level.
TEST_F(KernelTest, DebugFilterLeavesOutDisabledLevels) {
  EXPECT_TRUE(DbgQueryDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL));
  ASSERT_EQ(DbgSetDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, FALSE), STATUS_SUCCESS);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "trace %d\n", 1);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "error %d\n", 1);
  DbgPrintEx(DPFLTR_IHVNETWORK_ID, DPFLTR_TRACE_LEVEL, "other %d\n", 1);
  EXPECT_FALSE(vk::kernel::DebugOutputContains("trace 1"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("error 1"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("other 1"));
  EXPECT_FALSE(DbgQueryDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL));
  DbgSetDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, TRUE);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "trace %d\n", 2);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("trace 2"));
  DbgSetDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, FALSE);
  vk::kernel::Reset(ClockMode::Simulated);
  EXPECT_TRUE(DbgQueryDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL)) << "a reset enables every level";
}

TEST_F(KernelTest, SpinLockRaisesIrqlAndSecondAcquireOnOneThreadIsReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL again;
  EXPECT_THROW(KeAcquireSpinLock(&lock, &again), vk::kernel::KeBugCheckException);
  EXPECT_EQ(vk::kernel::BugChecks().back().code, (uint32_t)SPIN_LOCK_ALREADY_OWNED);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelTest, WaitingAtDispatchLevelIsABugCheck) {
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  LARGE_INTEGER t = Rel(1);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), vk::kernel::KeBugCheckException);
  EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &t), vk::kernel::KeBugCheckException);
  KeLowerIrql(old);
  EXPECT_EQ(vk::kernel::BugChecks()[0].code, (uint32_t)IRQL_NOT_LESS_OR_EQUAL);
}

TEST_F(KernelTest, BrokenListLinkFailsFast) {
  LIST_ENTRY head, a;
  InitializeListHead(&head);
  InsertTailList(&head, &a);
  a.Blink = &a;  // corrupt
  EXPECT_THROW(RemoveEntryList(&a), vk::kernel::KeBugCheckException);
  EXPECT_EQ(vk::kernel::BugChecks()[0].code, (uint32_t)KERNEL_SECURITY_CHECK_FAILURE);
  EXPECT_EQ(vk::kernel::BugChecks()[0].p1, (uintptr_t)FAST_FAIL_CORRUPT_LIST_ENTRY);
}

struct WorkProbe {
  KEVENT done;
  std::vector<int> order;
  KSPIN_LOCK lock = 0;
  int irql = -1;
};

VOID Work(PDEVICE_OBJECT, PVOID ctx) {
  auto* w = static_cast<WorkProbe*>(ctx);
  w->irql = KeGetCurrentIrql();
  KeSetEvent(&w->done, 0, FALSE);
}

TEST_F(KernelTest, WorkItemRunsAtPassiveLevel) {
  WorkProbe w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
  ASSERT_NE(item, nullptr);
  IoQueueWorkItem(item, Work, DelayedWorkQueue, &w);
  KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(w.irql, PASSIVE_LEVEL);
  vk::kernel::Settle();
  IoFreeWorkItem(item);
}

TEST_F(KernelTest, PoolCountsByTagAndInjectsFailures) {
  const ULONG tag = VK_TAG('T', 'e', 's', 't');
  PVOID a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, tag);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<UCHAR*>(a)[31], 0);  // zeroed
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(tag), 1u);
  vk::kernel::FailPoolAllocations(1, tag, 1);
  PVOID b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);  // skipped
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag), nullptr);
  PVOID c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
  EXPECT_NE(c, nullptr);
  ExFreePoolWithTag(a, tag);
  ExFreePoolWithTag(b, tag);
  ExFreePool(c);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(tag), 0u);
  PVOID d = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, tag);
  EXPECT_THROW(ExFreePoolWithTag(d, VK_TAG('B', 'a', 'd', '!')), vk::kernel::KeBugCheckException);
  ExFreePoolWithTag(d, tag);
}

// Threads allocate under tags of their own, more in all than the summing side's table holds, and each frees half
// of its neighbour's blocks of some of those tags, while a reader sums by tag: the sums are exact, and once each
// thread has freed the rest of its own, no tag of theirs is left. The same in a second world whose threads, under
// tags of another family, take over the counter blocks the first world's threads left.
TEST_F(KernelTest, PoolSumsByTagExactlyAcrossThreads) {
  for (const char family : {'Q', 'R'}) {
    SCOPED_TRACE(family);
    vk::kernel::Reset(ClockMode::Simulated);
    constexpr int kThreads = 10, kTagsEach = 60, kFreedTags = 20, kPerTag = 4;
    auto qtagOf = [family](int thread, int i) {
      return VK_TAG(family, (char)('a' + thread), (char)(i / 10 + '0'), (char)(i % 10 + '0'));
    };
    std::vector<std::vector<PVOID>> blocks(kThreads);
    std::atomic<int> allocated{0}, crossFreed{0};
    std::atomic<bool> checked{false}, done{false};
    std::thread reader([&] {
      while (!done.load()) (void)vk::kernel::PoolOutstandingByTag();
    });
    auto run = [&](int t) {
      for (int i = 0; i < kTagsEach; i++)
        for (int k = 0; k < kPerTag; k++) blocks[t].push_back(ExAllocatePoolWithTag(NonPagedPoolNx, 8, qtagOf(t, i)));
      allocated.fetch_add(1);
      while (allocated.load() < kThreads) std::this_thread::yield();
      auto& theirs = blocks[(t + 1) % kThreads];
      for (size_t j = 0; j < (size_t)kFreedTags * kPerTag; j += 2) {
        ExFreePool(theirs[j]);
        theirs[j] = nullptr;
      }
      crossFreed.fetch_add(1);
      while (!checked.load()) std::this_thread::yield();
      for (PVOID b : blocks[t])
        if (b) ExFreePool(b);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(run, t);
    while (crossFreed.load() < kThreads) std::this_thread::yield();
    const auto sums = vk::kernel::PoolOutstandingByTag();
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kTagsEach; i++) {
        const auto it = sums.find(qtagOf(t, i));
        const uint64_t expect = i < kFreedTags ? kPerTag / 2 : kPerTag;
        EXPECT_EQ(it == sums.end() ? 0u : it->second, expect) << t << "/" << i;
        EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(qtagOf(t, i)), expect);
      }
    }
    checked.store(true);
    for (auto& th : threads) th.join();
    done.store(true);
    reader.join();
    const auto after = vk::kernel::PoolOutstandingByTag();
    for (int t = 0; t < kThreads; t++)
      for (int i = 0; i < kTagsEach; i++) EXPECT_EQ(after.count(qtagOf(t, i)), 0u) << t << "/" << i;
  }
}

TEST_F(KernelTest, PoolRefusesBlocksAboveItsLimitUntilReset) {
  const ULONG tag = VK_TAG('L', 'i', 'm', 't');
  vk::kernel::LimitPoolAllocation(64);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 65, tag), nullptr);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 1u << 30, tag), nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(tag), 0u);  // a refusal counts nothing
  PVOID at = ExAllocatePoolWithTag(NonPagedPoolNx, 64, tag);
  ASSERT_NE(at, nullptr);
  ExFreePoolWithTag(at, tag);
  vk::kernel::Reset(ClockMode::Simulated);  // what every test starts from: no limit
  PVOID big = ExAllocatePoolWithTag(NonPagedPoolNx, 65, tag);
  EXPECT_NE(big, nullptr);
  ExFreePoolWithTag(big, tag);
}

TEST_F(KernelTest, DebugCaptureKeepsTheNewestLinesAndCountsTheDropped) {
  vk::kernel::SetDebugCaptureLimit(3);
  for (int i = 0; i < 5; i++) DbgPrint("line %d\n", i);
  auto lines = vk::kernel::DebugOutput();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.front().text, "line 2\n");
  EXPECT_EQ(lines.back().text, "line 4\n");
  EXPECT_EQ(vk::kernel::DebugLinesDropped(), 2u);
  EXPECT_FALSE(vk::kernel::DebugOutputContains("line 1"));

  vk::kernel::SetDebugCaptureLimit(1);  // shrinking drops the oldest
  EXPECT_EQ(vk::kernel::DebugOutput().at(0).text, "line 4\n");
  EXPECT_EQ(vk::kernel::DebugLinesDropped(), 4u);

  vk::kernel::ClearDebugOutput();
  EXPECT_TRUE(vk::kernel::DebugOutput().empty());
  EXPECT_EQ(vk::kernel::DebugLinesDropped(), 0u);
  vk::kernel::Reset(ClockMode::Simulated);  // back to the default limit
  for (size_t i = 0; i < vk::kernel::kDefaultDebugCaptureLines; i++) DbgPrint("x\n");
  EXPECT_EQ(vk::kernel::DebugLinesDropped(), 0u);
  DbgPrint("one more\n");
  EXPECT_EQ(vk::kernel::DebugLinesDropped(), 1u);
}

TEST_F(KernelTest, RegistryValuesAreReadBackWithOverflowReporting) {
  const std::u16string key = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\cvnr\\Parameters";
  vk::kernel::RegistrySetDword(key, u"nss", 2);
  UNICODE_STRING path, name;
  RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\CVNR\\Parameters");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE h;
  ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &oa), STATUS_SUCCESS);
  UCHAR buf[16];
  ULONG len;
  RtlInitUnicodeString(&name, u"NSS");
  ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 2u);
  vk::kernel::RegistrySetBinary(key, u"blob", std::vector<uint8_t>(20, 7));
  RtlInitUnicodeString(&name, u"blob");
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(len, 12u + 20u);
  RtlInitUnicodeString(&name, u"absent");
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST_F(KernelTest, FilesReadWriteAndReportTheirSize) {
  vk::kernel::FileSet(u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION", {1, 2, 3, 4, 5});
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\DosDevices\\C:\\DPP\\vlkr\\wlan.provision");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION fsi;
  ASSERT_EQ(ZwQueryInformationFile(h, &iosb, &fsi, sizeof fsi, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(fsi.EndOfFile.QuadPart, 5);
  UCHAR buf[8];
  LARGE_INTEGER off;
  off.QuadPart = 0;
  ASSERT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &off, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 5u);
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, nullptr, nullptr), STATUS_END_OF_FILE);
  ZwClose(h);
  RtlInitUnicodeString(&path, u"\\DosDevices\\C:\\DPP\\missing");
  EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(KernelFormat, FollowsThePlatformsPrintfRules) {
  struct Case {
    const char* expect;
    std::string got;
  };
  char b[128];
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, u"Parameters");
  std::vector<Case> cases;
  VkSnprintf(b, sizeof b, "%lu/%lx/%ld", (ULONG)4000000000u, (ULONG)0xC0000001u, (LONG)-5);
  cases.push_back({"4000000000/c0000001/-5", b});
  VkSnprintf(b, sizeof b, "%I64x %llu", (ULONG64)0x123456789ULL, (ULONG64)7);
  cases.push_back({"123456789 7", b});
  VkSnprintf(b, sizeof b, "%ws|%S|%wZ", u"wide", u"S", &us);
  cases.push_back({"wide|S|Parameters", b});
  VkSnprintf(b, sizeof b, "%02x:%02X %5s|%-3d|%%", 0xA, 0xB, "ab", 7);
  cases.push_back({"0a:0B    ab|7  |%", b});
  VkSnprintf(b, sizeof b, "%p", (void*)0x1234);
  cases.push_back({"0000000000001234", b});
  VkSnprintf(b, sizeof b, "%s", (const char*)nullptr);
  cases.push_back({"(null)", b});
  VkSnprintf(b, sizeof b, "%*d|%-*.*s|%.*s", 4, 7, 6, 2, "abcdef", 1, "xyz");
  cases.push_back({"   7|ab    |x", b});
  // A precision bounds what is read: the text need not be terminated within it.
  const char unterminated[3] = {'a', 'b', 'c'};
  VkSnprintf(b, sizeof b, "%.3s|%.2s", unterminated, unterminated);
  cases.push_back({"abc|ab", b});
  // So for wide text, which a counted string's buffer is (precision in characters, not in converted bytes), and
  // however many flags come before it.
  const char16_t wideUnterminated[3] = {u'\u00e9', u'x', u'y'};
  VkSnprintf(b, sizeof b, "%.*S|%.1ws|%.3ls", 2, wideUnterminated, wideUnterminated, wideUnterminated);
  cases.push_back({"\xC3\xA9x|\xC3\xA9|\xC3\xA9xy", b});
  VkSnprintf(b, sizeof b, "%------------------------------------------------------------4.2s|", unterminated);
  cases.push_back({"ab  |", b});
  // A negative precision given as an argument counts as none; a negative width as left-justified.
  VkSnprintf(b, sizeof b, "%.*s|%*d|", -1, "whole", -3, 7);
  cases.push_back({"whole|7  |", b});
  for (auto& c : cases) EXPECT_EQ(c.got, c.expect);
  // Text longer than the formatter's scratch space keeps its width.
  const std::string longText(600, 'q');
  std::vector<char> wide(700);
  EXPECT_EQ(VkSnprintf(wide.data(), wide.size(), "<%610s>", longText.c_str()), 612);
  EXPECT_EQ(std::string(wide.data()), "<" + std::string(10, ' ') + longText + ">");
  // Every other conversion too: a long counted string or a wide field is neither cut nor miscounted.
  const std::u16string longWide(600, u'w');
  UNICODE_STRING longName{(USHORT)(longWide.size() * sizeof(WCHAR)), (USHORT)(longWide.size() * sizeof(WCHAR)),
                          (PWSTR)longWide.data()};
  EXPECT_EQ(VkSnprintf(wide.data(), wide.size(), "%wZ", &longName), 600);
  EXPECT_EQ(std::string(wide.data()), std::string(600, 'w'));
  EXPECT_EQ(VkSnprintf(wide.data(), wide.size(), "%600d", 5), 600);
  EXPECT_EQ(std::string(wide.data()), std::string(599, ' ') + "5");
  char small[6];
  EXPECT_EQ(VkSnprintf(small, sizeof small, "%s", "truncated"), -1);
  EXPECT_STREQ(small, "trunc");
}

TEST(KernelTime, TimeFieldsRoundTripAndKnownDate) {
  TIME_FIELDS f{2026, 12, 14, 13, 14, 41, 5, 0};
  LARGE_INTEGER t;
  ASSERT_TRUE(RtlTimeFieldsToTime(&f, &t));
  TIME_FIELDS g;
  RtlTimeToTimeFields(&t, &g);
  EXPECT_EQ(g.Year, 2026);
  EXPECT_EQ(g.Month, 12);
  EXPECT_EQ(g.Day, 14);
  EXPECT_EQ(g.Hour, 13);
  EXPECT_EQ(g.Minute, 14);
  EXPECT_EQ(g.Second, 41);
  EXPECT_EQ(g.Milliseconds, 5);
  EXPECT_EQ(g.Weekday, 1);  // a Monday
  LARGE_INTEGER epoch;
  epoch.QuadPart = 116444736000000000LL;  // 1970-01-01
  RtlTimeToTimeFields(&epoch, &g);
  EXPECT_EQ(g.Year, 1970);
  EXPECT_EQ(g.Weekday, 4);  // a Thursday
}

}  // namespace

// Two DPCs queued while DPCs run on the settling thread; the first turns that mode off as it runs.
struct ModeOffMidRunProbe {
  KDPC turnsOff, after;
  std::atomic<PKTHREAD> afterOn{nullptr};
  std::atomic<uint64_t> afterAt{0};
};

VOID ModeOffMidRunFirst(PKDPC, PVOID, PVOID, PVOID) {
  vk::kernel::SetDpcsOnSettlingThread(false);
  // Time passes only once every thread waits: the DPC thread, woken by the change, has looked at the queue (this DPC
  // still in flight) and gone back to sleep by the time the stall ends.
  KeStallExecutionProcessor(10);
}

VOID ModeOffMidRunSecond(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<ModeOffMidRunProbe*>(ctx);
  p->afterOn = KeGetCurrentThread();
  p->afterAt = vk::kernel::Now100ns();
}

// The mode turned off while a settling or sleeping thread runs a DPC: what is still queued runs on the DPC thread,
// once the first has ended, before the sleeper's time passes or Settle returns.
TEST_F(KernelTest, DpcsLeftQueuedWhenTheModeTurnsOffMidRunStillRun) {
  for (bool sleeps : {true, false}) {
    SCOPED_TRACE(sleeps ? "sleeper" : "settler");
    vk::kernel::SetDpcsOnSettlingThread(true);
    ModeOffMidRunProbe p;
    KeInitializeDpc(&p.turnsOff, ModeOffMidRunFirst, &p);
    KeInitializeDpc(&p.after, ModeOffMidRunSecond, &p);
    vk::kernel::Settle();  // every other thread waits: the DPCs are this thread's to run
    const uint64_t start = vk::kernel::Now100ns();
    KeInsertQueueDpc(&p.turnsOff, nullptr, nullptr);
    KeInsertQueueDpc(&p.after, nullptr, nullptr);
    if (sleeps) {
      LARGE_INTEGER ms = Rel(1);
      KeDelayExecutionThread(KernelMode, FALSE, &ms);
    } else {
      vk::kernel::Settle();
    }
    EXPECT_NE(p.afterOn.load(), nullptr);
    EXPECT_NE(p.afterOn.load(), KeGetCurrentThread());
    EXPECT_EQ(p.afterAt.load(), start + 100);  // after the first one's stall
    // Not left in the queue past the probe's life either way.
    if (p.afterOn.load() == nullptr) ASSERT_TRUE(KeRemoveQueueDpc(&p.after));
  }
}
