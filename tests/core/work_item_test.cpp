// Work items: dispatch to the system at passive level, holding and resuming, the work-held status bit, stopping
// the dispatcher, waiting for running items, and frees of queued or running items.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/core/os_services_fixture.h"

namespace {

struct Ran {
  std::mutex lock;
  std::vector<ULONG> ids;  // Word1 of each item, in the order the routines were entered
  std::vector<int> irqls;
  std::vector<PVOID> items;
  std::vector<PVOID> contexts;

  size_t Count() {
    std::lock_guard<std::mutex> lk(lock);
    return ids.size();
  }
  // The ids of the items that ran, sorted: items handed to the system together run on its several worker threads,
  // in no fixed order.
  std::vector<ULONG> SortedIds() {
    std::lock_guard<std::mutex> lk(lock);
    std::vector<ULONG> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

VOID RecordRoutine(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* ran = static_cast<Ran*>(Context);
  std::lock_guard<std::mutex> lk(ran->lock);
  ran->ids.push_back(WorkItem->Word1);
  ran->irqls.push_back(KeGetCurrentIrql());
  ran->items.push_back(WorkItem);
  ran->contexts.push_back(Context);
}

class WorkItemTest : public OsServicesTest {
 protected:
  void TearDown() override {
    for (PMP_WORK_ITEM w : items_) MpWorkItemFree(w);
    OsServicesTest::TearDown();
  }

  PMP_WORK_ITEM Alloc() {
    PMP_WORK_ITEM w = MpWorkItemAlloc(Handle());
    EXPECT_NE(w, nullptr);
    items_.push_back(w);
    return w;
  }

  std::vector<ULONG> QueuedWords() {
    std::vector<ULONG> words;
    NdisAcquireSpinLock(&adapter_->WorkItemLock);
    for (PLIST_ENTRY e = adapter_->WorkItemQueue.Flink; e != &adapter_->WorkItemQueue; e = e->Flink) {
      words.push_back(CONTAINING_RECORD(e, MP_WORK_ITEM, Link)->Word1);
    }
    NdisReleaseSpinLock(&adapter_->WorkItemLock);
    return words;
  }

  std::vector<PMP_WORK_ITEM> items_;
};

TEST_F(WorkItemTest, QueuedItemRunsAtPassiveLevelWithItsContextAndWords) {
  Ran ran;
  PMP_WORK_ITEM w = Alloc();
  MpWorkItemQueue(w, RecordRoutine, &ran, 11, 22, 0);
  vk::kernel::Settle();
  ASSERT_EQ(ran.Count(), 1u);
  EXPECT_EQ(ran.irqls[0], PASSIVE_LEVEL);
  EXPECT_EQ(ran.items[0], w);
  EXPECT_EQ(ran.contexts[0], &ran);
  EXPECT_EQ(w->Word2, 22u);
  EXPECT_EQ(adapter_->OutstandingWork, 0);
  EXPECT_EQ(adapter_->WorkItemRunning, 0);
}

TEST_F(WorkItemTest, HeldItemsStayQueuedInOrderAndRunAfterResume) {
  Ran ran;
  ASSERT_EQ(MpWorkItemHold(adapter_), STATUS_SUCCESS);
  for (ULONG id = 1; id <= 3; ++id) MpWorkItemQueue(Alloc(), RecordRoutine, &ran, id, 0, 0);
  vk::kernel::AdvanceMs(100);
  EXPECT_EQ(ran.Count(), 0u);
  EXPECT_EQ(QueuedWords(), (std::vector<ULONG>{1, 2, 3}));

  ASSERT_EQ(MpWorkItemResume(adapter_), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(ran.Count(), 3u);
  EXPECT_TRUE(QueuedWords().empty());

  EXPECT_EQ(MpWorkItemHold(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(MpWorkItemResume(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(MpWorkItemResume(adapter_), STATUS_SUCCESS);  // not held: nothing to lower
  EXPECT_EQ(adapter_->WorkItemHoldCount, 0);
}

TEST_F(WorkItemTest, WorkHeldBitKeepsTheDispatcherAsleepUntilTheNextWakeUp) {
  Ran ran;
  MpAdapterSetStatus(adapter_, MP_ADAPTER_POWER_PAUSED);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 1, 0, 0);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 2, 0, 0);
  vk::kernel::AdvanceMs(100);
  EXPECT_EQ(ran.Count(), 0u);

  MpAdapterClearStatus(adapter_, MP_ADAPTER_POWER_PAUSED);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 3, 0, 0);
  vk::kernel::Settle();
  EXPECT_EQ(ran.Count(), 3u);
}

TEST_F(WorkItemTest, StoppingTheDispatcherRunsOnlyItemsMarkedToRunAnyway) {
  Ran ran;
  MpWorkItemHold(adapter_);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 1, 0, 0);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 2, 0, 1);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 3, 0, 0);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 4, 0, 7);
  StopThreads();
  ASSERT_EQ(ran.ids, (std::vector<ULONG>{2, 4}));
  EXPECT_EQ(ran.irqls[0], PASSIVE_LEVEL);
  EXPECT_TRUE(IsListEmpty(&adapter_->WorkItemQueue));
  // Nothing was outstanding, so the stop did not sit out the drain wait.
  EXPECT_LT(vk::kernel::Now100ns(), (uint64_t)MP_WORKITEM_DRAIN_WAIT_MS * 10000);
}

struct Blocker {
  KEVENT release;
  std::atomic<int> entered{0};
};

VOID BlockingRoutine(PVOID Context, PMP_WORK_ITEM) {
  auto* b = static_cast<Blocker*>(Context);
  b->entered++;
  KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, nullptr);
}

// An owner that named a drop routine gets back every item the stopping dispatcher drops, with what it was queued
// with, and frees it there; an item queued after the stop is handed back at once. Items marked to run anyway still
// run, and items without a drop routine are dropped as before.
TEST_F(WorkItemTest, ItemsTheStoppingDispatcherDropsGoBackToOwnersThatAskForThem) {
  Ran ran;
  Ran dropped;
  auto drop = [](PVOID Context, PMP_WORK_ITEM WorkItem) {
    RecordRoutine(Context, WorkItem);
    MpWorkItemFree(WorkItem);
  };
  auto queue = [&](ULONG id, ULONG runAnyway) {
    PMP_WORK_ITEM w = MpWorkItemAlloc(Handle());
    ASSERT_NE(w, nullptr);
    MpWorkItemSetDropRoutine(w, drop);
    MpWorkItemQueue(w, RecordRoutine, id == 2 ? (PVOID)&ran : (PVOID)&dropped, id, 0, runAnyway);
  };
  MpWorkItemHold(adapter_);
  queue(1, 0);
  queue(2, 1);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 3, 0, 0);
  StopThreads();
  EXPECT_EQ(ran.ids, (std::vector<ULONG>{2}));
  ASSERT_EQ(dropped.ids, (std::vector<ULONG>{1}));
  EXPECT_EQ(dropped.irqls[0], PASSIVE_LEVEL);
  queue(4, 0);
  EXPECT_EQ(dropped.ids, (std::vector<ULONG>{1, 4}));
  MpWorkItemQueue(items_.back(), RecordRoutine, &ran, 5, 0, 0);
  EXPECT_TRUE(IsListEmpty(&adapter_->WorkItemQueue));
  EXPECT_EQ(ran.ids, (std::vector<ULONG>{2}));
  // Besides the item that ran, only the item without a drop routine is still allocated (its owner frees it at
  // tear-down).
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 2u);
  MpWorkItemFree(static_cast<PMP_WORK_ITEM>(ran.items[0]));
}

TEST_F(WorkItemTest, QueueingAnItemStillWaitingIsIgnoredAndItRunsOnce) {
  DebugSettingsGuard settings;
  MpSetDebugBypassEtw(1);
  vk::kernel::ClearDebugOutput();
  Ran ran;
  MpWorkItemHold(adapter_);
  PMP_WORK_ITEM w = Alloc();
  MpWorkItemQueue(w, RecordRoutine, &ran, 1, 0, 0);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 2, 0, 0);
  MpWorkItemQueue(w, RecordRoutine, &ran, 3, 0, 0);
  EXPECT_EQ(QueuedWords(), (std::vector<ULONG>{1, 2}));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("is already queued, ignored"));
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  // Each item ran once, the first with what it was first queued with.
  EXPECT_EQ(ran.SortedIds(), (std::vector<ULONG>{1, 2}));
  // Once it has run, the item may be queued again.
  MpWorkItemQueue(w, RecordRoutine, &ran, 4, 0, 0);
  vk::kernel::Settle();
  EXPECT_EQ(ran.SortedIds(), (std::vector<ULONG>{1, 2, 4}));
}

TEST_F(WorkItemTest, WaitForRunningItemsReturnsAtOnceWhenIdleAndGivesUpAfterSixtySeconds) {
  MpSetDebugBypassEtw(1);
  vk::kernel::ClearDebugOutput();
  MpWaitWorkitemComplete(adapter_);
  EXPECT_EQ(vk::kernel::Now100ns(), 0u);
  EXPECT_FALSE(vk::kernel::DebugOutputContains("MpWaitWorkitemComplete: wait workitem to complete."));

  Blocker b;
  KeInitializeEvent(&b.release, NotificationEvent, FALSE);
  MpWorkItemQueue(Alloc(), BlockingRoutine, &b, 0, 0, 0);
  vk::kernel::Settle();
  ASSERT_EQ(b.entered, 1);
  MpWaitWorkitemComplete(adapter_);
  EXPECT_GE(vk::kernel::Now100ns(), 60ull * 10000000ull);
  EXPECT_LT(vk::kernel::Now100ns(), 61ull * 10000000ull);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("MpWaitWorkitemComplete: wait workitem to complete."));
  KeSetEvent(&b.release, 0, FALSE);
  vk::kernel::Settle();
  EXPECT_EQ(adapter_->WorkItemRunning, 0);
  MpSetDebugBypassEtw(0);
}

TEST_F(WorkItemTest, FreeingAQueuedItemTakesItOffTheQueueSoItNeverRuns) {
  Ran ran;
  MpWorkItemHold(adapter_);
  PMP_WORK_ITEM first = MpWorkItemAlloc(Handle());
  MpWorkItemQueue(first, RecordRoutine, &ran, 1, 0, 0);
  MpWorkItemQueue(Alloc(), RecordRoutine, &ran, 2, 0, 0);
  MpWorkItemFree(first);
  EXPECT_EQ(QueuedWords(), (std::vector<ULONG>{2}));
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_EQ(ran.ids, (std::vector<ULONG>{2}));
}

TEST_F(WorkItemTest, FreeOfARunningItemWaitsForItsRoutineAndFreeInsideItIsFinishedAfterIt) {
  Blocker b;
  KeInitializeEvent(&b.release, NotificationEvent, FALSE);
  PMP_WORK_ITEM w = MpWorkItemAlloc(Handle());
  MpWorkItemQueue(w, BlockingRoutine, &b, 0, 0, 0);
  vk::kernel::Settle();
  ASSERT_EQ(b.entered, 1);
  // The free below waits (simulated time passes) until the routine ends 5 ms later.
  PMP_TIMER releaser = nullptr;
  ASSERT_EQ(MpTimerAlloc(
                Handle(), &releaser,
                [](PVOID, PVOID ctx, PVOID, PVOID) { KeSetEvent(&static_cast<Blocker*>(ctx)->release, 0, FALSE); },
                &b),
            NDIS_STATUS_SUCCESS);
  MpTimerSet(&releaser, 5);
  MpWorkItemFree(w);
  EXPECT_GE(vk::kernel::Now100ns(), 5u * 10000u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
  MpTimerFree(&releaser);

  PMP_WORK_ITEM self = MpWorkItemAlloc(Handle());
  MpWorkItemQueue(self, [](PVOID, PMP_WORK_ITEM item) { MpWorkItemFree(item); }, nullptr, 0, 0, 0);
  vk::kernel::Settle();
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
  EXPECT_EQ(adapter_->WorkItemRunning, 0);
}

TEST_F(WorkItemTest, AllocationForAnUnknownAdapterOrWithoutSystemWorkItemFails) {
  UCHAR otherHandle = 0;
  EXPECT_EQ(MpWorkItemAlloc(&otherHandle), nullptr);
  vk::kernel::FailPoolAllocations(1, 0, 1);  // the record succeeds, the system work item does not
  EXPECT_EQ(MpWorkItemAlloc(Handle()), nullptr);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
  MpWorkItemFree(nullptr);
  MpWorkItemQueue(nullptr, RecordRoutine, nullptr, 0, 0, 0);
}

}  // namespace
