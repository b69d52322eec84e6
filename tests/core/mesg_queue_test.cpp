// The message queue on its own, as the P2P device uses it: init refusals, handler context, drain from inside
// the handler, and destroy.
#include <mutex>
#include <vector>

#include "core/mesg_queue.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "tests/core/os_services_fixture.h"

namespace {

struct Seen {
  std::mutex lock;
  std::vector<USHORT> handled;
  std::vector<USHORT> drained;
  std::vector<PVOID> contexts;
  os_mesg_queue* queue = nullptr;
  bool drainOnFirst = false;
};

VOID DrainRoutine(PVOID ctx, USHORT type, USHORT, PVOID) {
  auto* s = static_cast<Seen*>(ctx);
  s->drained.push_back(type);
  // A drain routine may send to the queue it drains.
  if (type == 3) OS_MESGQ_SEND(s->queue, 30, 0, nullptr);
}

VOID Handler(PVOID ctx, USHORT type, USHORT, PVOID) {
  auto* s = static_cast<Seen*>(ctx);
  {
    std::lock_guard<std::mutex> lk(s->lock);
    s->handled.push_back(type);
    s->contexts.push_back(ctx);
  }
  if (s->drainOnFirst) {
    s->drainOnFirst = false;
    os_mesgq_drain(s->queue, DrainRoutine);
  }
}

class MesgQueueTest : public OsServicesTest {
 protected:
  void SetUp() override {
    OsServicesTest::SetUp();
    osdev_.NdisHandle = Handle();
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &osdev_, nullptr, nullptr, nullptr);
    seen_.queue = &queue_;
  }
  void TearDown() override {
    OS_MESGQ_DESTROY(&queue_);
    vk::kernel::Settle();
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
    OsServicesTest::TearDown();
  }

  NIC_DEV osdev_{};  // the device record: its handle, and no allocator instance of its own
  os_mesg_queue queue_{};
  Seen seen_;
};

TEST_F(MesgQueueTest, InitRefusesFlagsAndAPoolItCannotHave) {
  EXPECT_EQ(OS_MESGQ_INIT(&osdev_, &queue_, 8, 4, Handler, &seen_, OS_MESGQ_MODE_TIMER, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(OS_MESGQ_INIT(&osdev_, &queue_, 8, 4, Handler, &seen_, OS_MESGQ_MODE_TIMER, 4), STATUS_INVALID_PARAMETER);
  vk::kernel::FailPoolAllocations(1);
  EXPECT_EQ(OS_MESGQ_INIT(&osdev_, &queue_, 8, 4, Handler, &seen_, OS_MESGQ_MODE_WORK_ITEM, 0),
            STATUS_INSUFFICIENT_RESOURCES);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_INSTANCE), 0u);
}

TEST_F(MesgQueueTest, DrainFromInsideTheHandlerHandsOverThePendingMessagesAndTheQueueGoesOn) {
  ASSERT_EQ(OS_MESGQ_INIT(&osdev_, &queue_, 8, 8, Handler, &seen_, OS_MESGQ_MODE_WORK_ITEM, 0), STATUS_SUCCESS);
  seen_.drainOnFirst = true;
  MpWorkItemHold(adapter_);
  for (USHORT t = 1; t <= 4; ++t) ASSERT_EQ(OS_MESGQ_SEND(&queue_, t, 0, nullptr), STATUS_SUCCESS);
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_EQ(seen_.drained, (std::vector<USHORT>{2, 3, 4}));
  // The message sent by the drain routine is handled; the one being handled at the drain stayed counted.
  EXPECT_EQ(seen_.handled, (std::vector<USHORT>{1, 30}));
  EXPECT_EQ(seen_.contexts, (std::vector<PVOID>(2, &seen_)));
  EXPECT_EQ(queue_.num_queued, 0u);

  // Every slot is free again.
  MpWorkItemHold(adapter_);
  for (USHORT t = 1; t <= 8; ++t) EXPECT_EQ(OS_MESGQ_SEND(&queue_, t, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(OS_MESGQ_SEND(&queue_, 9, 0, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_EQ(seen_.handled.size(), 10u);
}

TEST_F(MesgQueueTest, DestroyWithMessagesPendingDropsThemUnhandled) {
  ASSERT_EQ(OS_MESGQ_INIT(&osdev_, &queue_, 8, 4, Handler, &seen_, OS_MESGQ_MODE_WORK_ITEM, 0), STATUS_SUCCESS);
  MpWorkItemHold(adapter_);
  OS_MESGQ_SEND(&queue_, 1, 0, nullptr);
  OS_MESGQ_DESTROY(&queue_);
  EXPECT_EQ(queue_.mesg_pool, nullptr);
  MpWorkItemResume(adapter_);
  vk::kernel::Settle();
  EXPECT_TRUE(seen_.handled.empty());
}

}  // namespace
