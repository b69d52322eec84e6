// The NIC layer's management-frame pools for tests that run the 802.11 stack without an adapter: the adapter, NIC
// and device records the pools hang off, and the pools themselves, small enough that a test can run them dry. A
// world points its radio's OS device at `dev` (or gives its own device `adapter`) and every frame the stack builds
// or receives comes from here, as it would from an adapter's.
#pragma once

#include <memory>
#include <vector>

#include "core/adapter.h"
#include "core/wbuf.h"
#include "ports/nic.h"

// The records of an adapter's management-frame pools (transmit and receive) on their free lists.
inline size_t MgmtBuffersFree(PADAPTER a) {
  size_t n = 0;
  NdisAcquireSpinLock(&a->TxMMPDULock);
  for (PLIST_ENTRY list : {&a->TxMMPDUFreeList, &a->RxMMPDUFreeList}) {
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) n++;
  }
  NdisReleaseSpinLock(&a->TxMMPDULock);
  return n;
}

// Runs an adapter's transmit pool dry (every record taken) until Refill or the end of its scope.
class MgmtPoolDrain {
 public:
  explicit MgmtPoolDrain(PADAPTER a) : nic_((PNIC)a->pNic) {
    while (PTX_MMPDU r = MpGetTxDmaBuf(nic_)) taken_.push_back(r);
  }
  ~MgmtPoolDrain() { Refill(); }
  void Refill() {
    for (PTX_MMPDU r : taken_) MpReturnTxDmaBuf(nic_, r);
    taken_.clear();
  }
  size_t Taken() const { return taken_.size(); }

 private:
  PNIC nic_;
  std::vector<PTX_MMPDU> taken_;
};

class MgmtBufferPool {
 public:
  static constexpr ULONG kTx = 64;
  static constexpr ULONG kRx = 32;

  // Builds the pools on the adapter `handle` (may be null) and installs them as the owner of management buffers;
  // false when they cannot be had.
  bool Start(NDIS_HANDLE handle = nullptr) {
    adapter_ = std::make_unique<ADAPTER>();
    nic_ = {};
    dev = {};
    dev.NdisHandle = handle;
    dev.Adapter = adapter_.get();
    nic_.sc_osdev = &dev;
    adapter_->MiniportAdapterHandle = handle;
    adapter_->pNic = &nic_;
    started_ = Hw11AllocMgmtBufferPool(&nic_, adapter_.get(), kTx, kRx) != FALSE;
    return started_;
  }
  // Frees the pools (a test checks Outstanding() first).
  void Stop() {
    if (adapter_ == nullptr) return;
    Refill();
    Hw11FreeMgmtBufferPool(&nic_, adapter_.get());
    adapter_.reset();
    started_ = false;
  }

  PADAPTER adapter() { return adapter_.get(); }
  size_t FreeTx() { return Count(&adapter_->TxMMPDUFreeList); }
  size_t FreeRx() { return Count(&adapter_->RxMMPDUFreeList); }

  // Buffers handed out and not given back (the drained ones not counted).
  LONG Outstanding() {
    if (adapter_ == nullptr) return 0;
    return (LONG)(kTx - drained_.size() - FreeTx()) + (LONG)(kRx - FreeRx());
  }
  // Points `device` at the pools' adapter, so that a radio whose OS device it is takes its buffers from here.
  void Serve(NIC_DEV* device) { device->Adapter = adapter_.get(); }

  // Takes every transmit buffer (a dry pool) and gives them back.
  void Drain() {
    while (PTX_MMPDU r = MpGetTxDmaBuf(&nic_)) drained_.push_back(r);
  }
  void Refill() {
    for (PTX_MMPDU r : drained_) MpReturnTxDmaBuf(&nic_, r);
    drained_.clear();
  }

  NIC_DEV dev{};

 private:
  size_t Count(PLIST_ENTRY list) {
    size_t n = 0;
    NdisAcquireSpinLock(&adapter_->TxMMPDULock);
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) n++;
    NdisReleaseSpinLock(&adapter_->TxMMPDULock);
    return n;
  }

  std::unique_ptr<ADAPTER> adapter_;
  NIC nic_{};
  bool started_ = false;
  std::vector<PTX_MMPDU> drained_;
};
