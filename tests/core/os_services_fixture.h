// One adapter on the adapter list with its work-item dispatcher and deferred-call thread running, on the
// simulated clock.
#pragma once

#include <gtest/gtest.h>

#include "core/adapter.h"
#include "core/os_services.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

class OsServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::ndis::Reset();
    MpOsGlobalsInit();
    adapter_ = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('T', 'A', 'd', 'p')));
    ASSERT_NE(adapter_, nullptr);
    adapter_->MiniportAdapterHandle = &handleStorage_;
    MpAdapterListAdd(adapter_);
    ASSERT_EQ(MpWorkItemThreadStart(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(MpDeferThreadStart(adapter_), STATUS_SUCCESS);
  }

  void TearDown() override {
    StopThreads();
    MpAdapterListRemove(adapter_);
    MpTimerFreeAll();
    ExFreePool(adapter_);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_TIMER_TAG), 0u);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), 0u);
    EXPECT_TRUE(vk::kernel::BugChecks().empty());
  }

  // Close order: the deferred-call thread first, then the dispatcher.
  void StopThreads() {
    MpDeferThreadStop(adapter_);
    MpWorkItemThreadStop(adapter_);
  }

  NDIS_HANDLE Handle() { return &handleStorage_; }

  PADAPTER adapter_ = nullptr;
  UCHAR handleStorage_ = 0;
};
