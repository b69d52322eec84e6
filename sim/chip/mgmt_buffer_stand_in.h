// Stands in for the NIC layer's management-frame pool (TX_MMPDU records of 2500 bytes) behind wbuf_alloc, so that
// WMI message buffers (type 7) can be had in tests before the NIC layer lands. Installs the wbuf owner services
// while it lives; counts buffers out and releases, and notices a buffer released twice.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/wbuf.h"
#include "ports/nic.h"

namespace vk::chip {

class MgmtBufferStandIn {
 public:
  static constexpr ULONG kBufferSize = 2500;
  explicit MgmtBufferStandIn(ULONG count = 400);
  ~MgmtBufferStandIn();
  MgmtBufferStandIn(const MgmtBufferStandIn&) = delete;
  MgmtBufferStandIn& operator=(const MgmtBufferStandIn&) = delete;

  ULONG outstanding() const { return outstanding_; }
  ULONG allocations() const { return allocations_; }
  ULONG double_releases() const { return double_releases_; }
  // The next `count` allocations fail.
  void FailNext(ULONG count) { fail_ = count; }
  // A NIC_DEV-shaped record for wbuf_alloc: NDIS handle, then the adapter.
  PVOID osdev() { return &osdev_; }
  void SetAdapter(PVOID adapter) { osdev_.Adapter = (PADAPTER)adapter; }
  // The network-buffer pool the OS device names as its own (HTC's control messages and the HIF's receive buffers).
  void SetNbufPool(yvf_nbuf_pool* pool) { osdev_.NbufPool = pool; }

  struct Record {
    wbuf w;
    bool in_use;
    uint32_t bus_address;
    uint8_t buffer[kBufferSize];
  };

 private:
  static PVOID OwnerAlloc(PVOID adapter, ULONG type, ULONG length, wbuf_t* record);
  static VOID OwnerRelease(wbuf_t buf);
  static BOOLEAN OwnerBuffer(ULONG type, PVOID owner, wbuf_owner_buffer* out);

  std::vector<std::unique_ptr<Record>> records_;
  std::vector<Record*> free_;
  std::mutex lock_;
  ULONG outstanding_ = 0;
  ULONG allocations_ = 0;
  ULONG double_releases_ = 0;
  ULONG fail_ = 0;
  NIC_DEV osdev_ = {};
  wbuf_owner_services services_ = {};
  const wbuf_owner_services* saved_ = nullptr;
};

}  // namespace vk::chip
