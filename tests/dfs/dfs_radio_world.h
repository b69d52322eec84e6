// The driver world a radar-detection instance lives in, for tests, the fuzz target and the benchmark: one adapter
// on the adapter list with its deferred-call and work-item threads (driver timers need both), the NIC layer's
// OS-device record with an allocator instance over the kernel pool, and a zeroed radio record whose vap lock is
// initialised, as offload control leaves it before it fills the slots. Log lines go to the debugger output.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>

#include "core/adapter.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/sim_ndis.h"
#include "umac/core/radio.h"

namespace dfs_test {

#define DFS_TEST_POOL_TAG VK_TAG('T', 'd', 'f', 's')

class DfsRadioWorld {
 public:
  // The kernel stand-in must have been reset (with the clock mode the caller wants) before.
  DfsRadioWorld() {
    // The driver's lists are set up again only when no other world uses them.
    if (live_++ == 0) {
      vk::ndis::Reset();
      MpOsGlobalsInit();
    }
    saved_bypass_ = DebugBypassETW;
    MpSetDebugBypassEtw(1);
    adapter_ = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), DFS_TEST_POOL_TAG));
    adapter_->MiniportAdapterHandle = &handle_;
    MpAdapterListAdd(adapter_);
    threads_ok_ = MpWorkItemThreadStart(adapter_) == STATUS_SUCCESS && MpDeferThreadStart(adapter_) == STATUS_SUCCESS;
    amem_ = yvs_amem_create(PoolAlloc, PoolFree, nullptr, nullptr, nullptr, nullptr, nullptr);
    dev_.NdisHandle = &handle_;
    dev_.AmemInstance = amem_;
    dev_.Adapter = adapter_;
    ic_ = static_cast<ieee80211_radio*>(std::calloc(1, sizeof(ieee80211_radio)));
    ic_->ic_osdev = &dev_;
    NdisAllocateSpinLock(&ic_->ic_vap_lock);
    NdisAllocateSpinLock(&ic_->ic_lock2);
  }

  ~DfsRadioWorld() {
    // The deferred-call thread first: it finishes the timer frees asked for at dispatch level.
    MpDeferThreadStop(adapter_);
    MpWorkItemThreadStop(adapter_);
    MpAdapterListRemove(adapter_);
    MpTimerFreeAll();
    ExFreePool(adapter_);
    yvs_amem_destroy(amem_, nullptr);
    std::free(ic_);
    MpSetDebugBypassEtw(saved_bypass_);
    live_--;
  }

  DfsRadioWorld(const DfsRadioWorld&) = delete;
  DfsRadioWorld& operator=(const DfsRadioWorld&) = delete;

  ieee80211_radio* radio() { return ic_; }

  // An access-point vap, ready, on `chan`: the radio's only vap, and the channel the radio is on.
  void SetApVap(ieee80211_vap* vap, ieee80211_channel* chan) {
    ic_->ic_opmode = IEEE80211_M_HOSTAP;
    ic_->ic_curchan = chan;
    ic_->ic_vap_list.tqh_first = vap;
    ic_->ic_vap_list.tqh_last = &vap->iv_next;
    vap->iv_ic = ic_;
    vap->iv_opmode = IEEE80211_M_HOSTAP;
    vap->iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
    vap->iv_bsschan = chan;
  }

  // A radar-enable slot that only reports a fast clock, as offload control's does.
  static LONG_PTR FastClockEnableSlot(void* ic, ...) {
    va_list ap;
    va_start(ap, ic);
    int* fast = va_arg(ap, int*);
    va_end(ap);
    *fast = 1;
    return 0;
  }
  // Whoever the slots' stand-ins report to, found again from the radio alone.
  void set_owner(void* owner) { owner_ = owner; }
  static void* OwnerOf(ieee80211_radio* ic) {
    return reinterpret_cast<DfsRadioWorld*>(reinterpret_cast<char*>(ic->ic_osdev) - offsetof(DfsRadioWorld, dev_))
        ->owner_;
  }
  bool ok() const { return threads_ok_ && amem_ != nullptr && ic_ != nullptr; }

 private:
  // Like the driver's instance callbacks: a block of 0 bytes is still a block, and blocks are not zeroed.
  static PVOID PoolAlloc(PVOID, ULONG size) {
    return ExAllocatePoolWithTag(NonPagedPoolNx, size != 0 ? size : 1, DFS_TEST_POOL_TAG);
  }
  static VOID PoolFree(PVOID block) {
    if (block != nullptr) ExFreePoolWithTag(block, DFS_TEST_POOL_TAG);
  }

  UCHAR handle_ = 0;  // the miniport handle the adapter is found by
  PADAPTER adapter_ = nullptr;
  yvs_amem_instance* amem_ = nullptr;
  NIC_DEV dev_{};
  ieee80211_radio* ic_ = nullptr;
  ULONG saved_bypass_ = 0;
  bool threads_ok_ = false;
  void* owner_ = nullptr;
  static inline int live_ = 0;
};

}  // namespace dfs_test
