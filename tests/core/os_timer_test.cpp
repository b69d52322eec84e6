// One-shot timers: arming, expiry, cancel, free (also from the timer's own routine) and the outstanding-work count.
#include <atomic>
#include <thread>

#include "tests/core/os_services_fixture.h"

namespace {

struct TimerProbe {
  std::atomic<int> fired{0};
  std::atomic<int> irql{-1};
  std::atomic<uint64_t> firedAt{0};
  PMP_TIMER* slot = nullptr;             // freed from inside the routine when set
  std::atomic<bool> slotStillSet{false};
};

VOID ProbeRoutine(PVOID, PVOID Context, PVOID, PVOID) {
  auto* p = static_cast<TimerProbe*>(Context);
  p->irql = KeGetCurrentIrql();
  p->firedAt = vk::kernel::Now100ns();
  if (p->slot != nullptr) {
    MpTimerFree(p->slot);
    p->slotStillSet = *p->slot != nullptr;
  }
  p->fired++;
}

class OsTimerTest : public OsServicesTest {
 protected:
  PMP_TIMER Alloc(TimerProbe* probe) {
    PMP_TIMER t = nullptr;
    EXPECT_EQ(MpTimerAlloc(Handle(), &t, ProbeRoutine, probe), NDIS_STATUS_SUCCESS);
    return t;
  }
};

TEST_F(OsTimerTest, OneShotFiresOnceAtDispatchLevelAfterItsDelay) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  EXPECT_EQ(MpTimerGetContext(t), &probe);
  ASSERT_EQ(MpTimerSet(&t, 10), 1u);
  EXPECT_EQ(adapter_->OutstandingWork, 1);

  vk::kernel::AdvanceMs(9);
  EXPECT_EQ(probe.fired, 0);
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(probe.fired, 1);
  EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
  EXPECT_EQ(probe.firedAt, 10u * 10000u);
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(probe.fired, 1);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  MpTimerFree(&t);
  EXPECT_EQ(t, nullptr);
}

TEST_F(OsTimerTest, ZeroDelayFiresAtOnceAndSettingTwiceCountsOnce) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  ASSERT_EQ(MpTimerSet(&t, 0), 1u);
  vk::kernel::Settle();
  EXPECT_EQ(probe.fired, 1);
  EXPECT_EQ(probe.firedAt, 0u);

  ASSERT_EQ(MpTimerSet(&t, 10), 1u);
  ASSERT_EQ(MpTimerSet(&t, 10), 1u);
  EXPECT_EQ(adapter_->OutstandingWork, 1);
  vk::kernel::AdvanceMs(20);
  EXPECT_EQ(probe.fired, 2);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  MpTimerFree(&t);
}

TEST_F(OsTimerTest, RearmingMovesTheExpiry) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  MpTimerSet(&t, 10);
  vk::kernel::AdvanceMs(5);
  MpTimerSet(&t, 20);
  vk::kernel::AdvanceMs(10);
  EXPECT_EQ(probe.fired, 0);
  vk::kernel::AdvanceMs(10);
  EXPECT_EQ(probe.fired, 1);
  EXPECT_EQ(probe.firedAt, 25u * 10000u);
  MpTimerFree(&t);
}

TEST_F(OsTimerTest, CancelOfArmedTimerReturnsOneAndTheRoutineNeverRuns) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  MpTimerSet(&t, 50);
  EXPECT_EQ(MpTimerCancel(&t), 1u);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  vk::kernel::AdvanceMs(200);
  EXPECT_EQ(probe.fired, 0);

  // Cancelling a timer that has expired finds nothing queued; a missing timer has nothing to cancel.
  MpTimerSet(&t, 5);
  vk::kernel::AdvanceMs(10);
  EXPECT_EQ(probe.fired, 1);
  EXPECT_EQ(MpTimerCancel(&t), 0u);
  PMP_TIMER none = nullptr;
  EXPECT_EQ(MpTimerCancel(&none), 1u);
  MpTimerFree(&t);
}

TEST_F(OsTimerTest, FreeingAnArmedTimerGivesBackItsOutstandingWork) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  MpTimerSet(&t, 30);
  ASSERT_EQ(adapter_->OutstandingWork, 1);
  MpTimerFree(&t);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  vk::kernel::AdvanceMs(100);
  EXPECT_EQ(probe.fired, 0);
}

TEST_F(OsTimerTest, FreeInsideItsOwnRoutineIsFinishedOnTheDeferredCallThread) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  probe.slot = &t;
  MpTimerSet(&t, 1);
  vk::kernel::AdvanceMs(1);
  vk::kernel::Settle();
  EXPECT_EQ(probe.fired, 1);
  EXPECT_TRUE(probe.slotStillSet);  // the free was deferred, not done at once
  // No busy-wait for its own expiry (that would spin out a whole second and leave the timer allocated).
  EXPECT_LT(vk::kernel::Now100ns(), 500u * 10000u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_NDIS_TIMER_TAG), 0u);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
}

TEST_F(OsTimerTest, FreeAtDispatchLevelIsDeferredAndStopsTheRoutine) {
  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  MpTimerSet(&t, 10);
  PMP_TIMER ref = t;
  vk::kernel::RunAtDispatch([&] { MpTimerFree(&ref); });
  EXPECT_EQ(ref, t);
  vk::kernel::AdvanceMs(50);
  EXPECT_EQ(probe.fired, 0);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
}

// The routine arms its timer again at once; the new expiry comes on the second processor while the routine still
// runs, and the routine returns only once that expiry has been and gone.
struct RearmProbe {
  PMP_TIMER timer = nullptr;
  std::atomic<int> calls{0};
};

VOID RearmRoutine(PVOID, PVOID Context, PVOID, PVOID) {
  auto* p = static_cast<RearmProbe*>(Context);
  if (++p->calls != 1) return;
  const uint64_t before = vk::kernel::DpcsRun();
  MpTimerSet(&p->timer, 0);
  // Busy until the expiry, due at once, has run on the other processor (no time passes meanwhile).
  for (long spins = 0; spins < 100000000 && vk::kernel::DpcsRun() == before; spins++) std::this_thread::yield();
}

TEST_F(OsTimerTest, AnExpiryMeetingARunningOneOnAnotherProcessorIsNotLost) {
  vk::kernel::SetDpcProcessors(2);
  RearmProbe probe;
  ASSERT_EQ(MpTimerAlloc(Handle(), &probe.timer, RearmRoutine, &probe), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(MpTimerSet(&probe.timer, 5), 1u);
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  // The timer is alive and arms as before.
  ASSERT_EQ(MpTimerSet(&probe.timer, 5), 1u);
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  EXPECT_EQ(probe.calls, 3);
  MpTimerFree(&probe.timer);
  EXPECT_EQ(probe.timer, nullptr);
}

// A free meets the routine running on another processor for longer than the free waits (the routine armed its
// timer again first, as a message queue's timer does): the free gives up waiting, but no expiry may call the
// routine after the free returned, and the record goes once the routine has ended.
struct LongProbe {
  PMP_TIMER timer = nullptr;
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> freed{false};
  std::atomic<int> callsAfterFree{0};
};

VOID LongRoutine(PVOID, PVOID Context, PVOID, PVOID) {
  auto* p = static_cast<LongProbe*>(Context);
  if (p->freed) p->callsAfterFree++;
  if (++p->calls != 1) return;
  MpTimerSet(&p->timer, 1);
  p->entered = true;
  // Busy until the free has returned (at most 5 s of simulated time).
  for (int ms = 0; ms < 5000 && !p->freed; ms++) KeStallExecutionProcessor(1000);
}

TEST_F(OsTimerTest, AFreeThatOutwaitsARunningRoutineStopsItsLaterExpiries) {
  LongProbe probe;
  ASSERT_EQ(MpTimerAlloc(Handle(), &probe.timer, LongRoutine, &probe), NDIS_STATUS_SUCCESS);
  PMP_TIMER owner = probe.timer;
  ASSERT_EQ(MpTimerSet(&probe.timer, 0), 1u);
  // Due at once: the routine starts on the DPC thread while this thread runs (so no time passes yet).
  for (long spins = 0; spins < 100000000 && !probe.entered; spins++) std::this_thread::yield();
  ASSERT_TRUE(probe.entered);
  MpTimerFree(&owner);  // the routine still runs: the free waits its bounded while, then gives up
  probe.freed = true;
  vk::kernel::AdvanceMs(50);
  vk::kernel::Settle();
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.callsAfterFree, 0);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);  // freed by the deferred-call thread
}

TEST_F(OsTimerTest, ArmingIsRefusedWithoutTimerOrOnceTheDeferredCallThreadStopped) {
  PMP_TIMER none = nullptr;
  EXPECT_EQ(MpTimerSet(&none, 10), 0u);
  EXPECT_EQ(MpTimerSet(nullptr, 10), 0u);

  TimerProbe probe;
  PMP_TIMER t = Alloc(&probe);
  MpDeferThreadStop(adapter_);
  EXPECT_EQ(MpTimerSet(&t, 1), 0u);
  vk::kernel::AdvanceMs(10);
  EXPECT_EQ(probe.fired, 0);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  MpTimerFree(&t);
}

TEST_F(OsTimerTest, AllocationForAnUnknownAdapterFailsAndLeavesNothing) {
  UCHAR otherHandle = 0;
  PMP_TIMER t = nullptr;
  EXPECT_NE(MpTimerAlloc(&otherHandle, &t, ProbeRoutine, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t, nullptr);

  vk::kernel::FailPoolAllocations(1, MP_NDIS_TIMER_TAG);
  EXPECT_NE(MpTimerAlloc(Handle(), &t, ProbeRoutine, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);
}

TEST_F(OsTimerTest, InitTakesTheHandleFromTheHoldersFirstField) {
  struct Holder {
    NDIS_HANDLE handle;
    int other;
  } holder{Handle(), 7};
  TimerProbe probe;
  PMP_TIMER t = nullptr;
  ASSERT_EQ(MpTimerInit(&holder, &t, ProbeRoutine, &probe), NDIS_STATUS_SUCCESS);
  MpTimerSet(&t, 0);
  vk::kernel::Settle();
  EXPECT_EQ(probe.fired, 1);
  // Left allocated on purpose: the unload's free of every timer takes it.
  MpTimerFreeAll();
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_NDIS_TIMER_TAG), 0u);
}

}  // namespace
