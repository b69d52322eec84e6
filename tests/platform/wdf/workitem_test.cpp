// Framework work items: one run per queueing, deletion waits for a run under way (without blocking what the run
// does with the framework), and an item may delete itself.
#include <gtest/gtest.h>

#include "platform/kernel/sim_control.h"
#include "platform/wdf/wdf_io.h"

namespace {

// The item's context holds just a pointer to this struct, which lives in the fixture, so a
// callback can still count itself finished after its item has been deleted.
struct Ctx {
  volatile LONG runs = 0;
  volatile LONG finished = 0;
  LONG requeue = 0;         // queue again from the callback this many times
  ULONG sleep_ms = 0;       // how long a run takes
  bool delete_self = false;
  PKEVENT hold = nullptr;   // a run waits for it first
};

VOID Callback(WDFWORKITEM item) {
  auto* c = *(Ctx**)WdfObjectGetContext((WDFOBJECT)item);
  InterlockedIncrement(&c->runs);
  if (c->hold != nullptr) KeWaitForSingleObject(c->hold, Executive, KernelMode, FALSE, nullptr);
  if (c->sleep_ms != 0) {
    LARGE_INTEGER t;
    // Negative means relative, in 100 ns units: 50 ms becomes -500,000.
    t.QuadPart = -(LONGLONG)c->sleep_ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
    // The run uses the framework while its deletion waits.
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = (WDFOBJECT)item;
    WDFMEMORY m = nullptr;
    EXPECT_EQ(WdfMemoryCreate(&a, NonPagedPool, 0, 8, &m, nullptr), STATUS_SUCCESS);
  }
  if (c->requeue > 0) {
    // Counted down before queueing, so the next run reads the lower number and the chain ends at
    // 0.
    c->requeue--;
    WdfWorkItemEnqueue(item);
  }
  // The last use of item: what follows touches just c, which is not part of it.
  if (c->delete_self) WdfObjectDelete((WDFOBJECT)item);
  InterlockedIncrement(&c->finished);
}

class WorkItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::wdf::Reset();
    WDF_DRIVER_CONFIG dc;
    WDF_DRIVER_CONFIG_INIT(&dc, nullptr);
    ASSERT_EQ(WdfDriverCreate(&driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &dc, &driver_), STATUS_SUCCESS);
    // Taken after the driver exists, so the driver is part of the baseline and a test that cleans
    // up returns to this number.
    base_ = vk::wdf::LiveObjects();
  }
  void TearDown() override {
    // Runs still queued use ctx_ and their item, so they have to end before the driver is deleted.
    vk::kernel::Settle();
    WdfObjectDelete((WDFOBJECT)driver_);
    vk::wdf::Reset();
  }
  WDFWORKITEM Create(WDFOBJECT parent = nullptr) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, Callback);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = parent != nullptr ? parent : (WDFOBJECT)driver_;
    a.ContextSize = sizeof(Ctx*);
    WDFWORKITEM item = nullptr;
    EXPECT_EQ(WdfWorkItemCreate(&config, &a, &item), STATUS_SUCCESS);
    *(Ctx**)WdfObjectGetContext((WDFOBJECT)item) = &ctx_;
    return item;
  }
  DRIVER_OBJECT driverObject_ = {};
  WDFDRIVER driver_ = nullptr;
  size_t base_ = 0;
  Ctx ctx_;
};

TEST_F(WorkItemTest, OneRunPerQueueingAndTheCallbackMayQueueAgain) {
  WDF_WORKITEM_CONFIG config;
  WDF_WORKITEM_CONFIG_INIT(&config, Callback);
  WDFWORKITEM item = nullptr;
  // Without attributes the item has no parent, and creation is refused.
  EXPECT_EQ(WdfWorkItemCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &item), STATUS_INVALID_PARAMETER);
  item = Create();
  EXPECT_EQ(WdfWorkItemGetParentObject(item), (WDFOBJECT)driver_);
  KEVENT hold;
  KeInitializeEvent(&hold, NotificationEvent, FALSE);
  ctx_.hold = &hold;
  WdfWorkItemEnqueue(item);
  vk::kernel::Settle();  // the run waits
  EXPECT_EQ(ctx_.runs, 1);
  WdfWorkItemEnqueue(item);  // queued again while it runs
  WdfWorkItemEnqueue(item);  // still queued: ignored
  // A notification event stays set, so this run and later ones pass the hold without waiting.
  KeSetEvent(&hold, 0, FALSE);
  vk::kernel::Settle();
  EXPECT_EQ(ctx_.runs, 2);
  ctx_.requeue = 2;
  WdfWorkItemEnqueue(item);
  vk::kernel::Settle();
  // Two runs so far, one for this queueing and two requeues from the callback: 2 + 1 + 2 = 5.
  EXPECT_EQ(ctx_.runs, 5);
  WdfObjectDelete((WDFOBJECT)item);
  EXPECT_EQ(vk::wdf::LiveObjects(), base_);
}

TEST_F(WorkItemTest, DeletingTheItemOrItsParentWaitsForTheRun) {
  for (bool parent : {false, true}) {
    SCOPED_TRACE(parent ? "parent" : "item");
    ctx_ = Ctx();
    ctx_.sleep_ms = 50;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = (WDFOBJECT)driver_;
    WDFMEMORY owner = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&a, NonPagedPool, 0, 8, &owner, nullptr), STATUS_SUCCESS);
    WDFWORKITEM item = Create((WDFOBJECT)owner);
    WdfWorkItemEnqueue(item);
    vk::kernel::Settle();  // the run sleeps
    ASSERT_EQ(ctx_.runs, 1);
    ASSERT_EQ(ctx_.finished, 0);
    uint64_t before = vk::kernel::Now100ns();
    WdfObjectDelete(parent ? (WDFOBJECT)owner : (WDFOBJECT)item);
    EXPECT_EQ(ctx_.finished, 1);
    // The run had just started its 50 ms sleep, so a deletion that waits for it moves the
    // simulated clock by exactly 500,000 units; one that did not wait would leave finished at 0.
    EXPECT_EQ(vk::kernel::Now100ns() - before, 50u * 10000);
    // Deleting the parent takes the item with it; deleting the item leaves the owner to be removed
    // here.
    if (!parent) WdfObjectDelete((WDFOBJECT)owner);
    vk::kernel::Settle();
    EXPECT_EQ(vk::wdf::LiveObjects(), base_);
  }
}

TEST_F(WorkItemTest, AnItemMayDeleteItself) {
  ctx_.delete_self = true;
  WdfWorkItemEnqueue(Create());
  vk::kernel::Settle();
  EXPECT_EQ(ctx_.finished, 1);
  EXPECT_EQ(vk::wdf::LiveObjects(), base_);
}

}  // namespace
