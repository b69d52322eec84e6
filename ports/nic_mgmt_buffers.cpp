// The management-frame buffers of the NIC: the adapter's pool of TX_MMPDU records behind the wbuf types of
// management frames, beacons and WMI messages (1, 2 and 7), and a second pool of records for the management frames
// received from the air. A transmit record is taken from its free list whatever length is asked for (room for the
// head room and 2500 bytes); every record goes back to the list it came from when its wbuf is freed.
#include <cstring>

#include "core/adapter.h"
#include "core/log.h"
#include "core/wbuf.h"
#include "ports/nic_neighbours.h"
#include "ports/nic.h"

namespace {

// The fixed first argument logs these messages at level 0, whereas the PCI code passes a level of
// its own with each message.
#define NIC_LOG(...) MpLogPrint(0, "MP", nullptr, __VA_ARGS__)

// Returns nullptr until the NIC has its device record, so callers test the adapter before touching
// the lock or the lists.
PADAPTER MgmtBufAdapterOf(PNIC nic) {
  return nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->Adapter : nullptr;
}

BOOLEAN ManagementType(ULONG type) { return type == WBUF_TX_MGMT || type == WBUF_TX_BEACON || type == WBUF_TX_MGMT_WMI; }

// One lock guards both free lists. An empty list yields nullptr at once; nothing here waits for a
// record to come back.
PTX_MMPDU TakeFree(PADAPTER a, PLIST_ENTRY list) {
  PTX_MMPDU r = nullptr;
  NdisAcquireSpinLock(&a->TxMMPDULock);
  if (!IsListEmpty(list)) r = CONTAINING_RECORD(RemoveHeadList(list), TX_MMPDU, Link);
  NdisReleaseSpinLock(&a->TxMMPDULock);
  return r;
}

// The requested length is ignored because transmit records share one size. Any type other than the
// three management types gets nullptr.
PVOID OwnerAlloc(PVOID adapter, ULONG type, ULONG, wbuf_t* record) {
  auto* a = (PADAPTER)adapter;
  if (a == nullptr || !ManagementType(type)) return nullptr;
  PTX_MMPDU r = MpGetTxDmaBuf((PNIC)a->pNic);
  if (r == nullptr) return nullptr;
  *record = &r->Wbuf;
  return r;
}

// A frame longer than the fixed receive buffer is refused before the free list is touched, so no
// record is lost on that path.
PVOID OwnerAllocReceived(PVOID adapter, ULONG length, wbuf_t* record) {
  auto* a = (PADAPTER)adapter;
  if (a == nullptr || a->RxMMPDUs == nullptr || length > NIC_RX_MMPDU_BUFFER_SIZE) return nullptr;
  PTX_MMPDU r = TakeFree(a, &a->RxMMPDUFreeList);
  if (r == nullptr) return nullptr;
  *record = &r->Wbuf;
  return r;
}

VOID OwnerRelease(wbuf_t buf) {
  auto* r = (PTX_MMPDU)buf->owner;
  // Adapter is set by Hw11FillMgmtBufferPool once the record has its buffer; a zeroed record has
  // none and belongs to no list.
  if (r == nullptr || r->Adapter == nullptr) return;
  MpReturnTxDmaBuf((PNIC)r->Adapter->pNic, r);
}

BOOLEAN OwnerBuffer(ULONG type, PVOID owner, wbuf_owner_buffer* out) {
  auto* r = (PTX_MMPDU)owner;
  if (r == nullptr || !ManagementType(type)) return FALSE;
  out->buffer = r->Buffer;
  out->size = r->BufferSize;
  out->bus_address = r->BusAddress;
  return TRUE;
}

const wbuf_owner_services kServices = {OwnerAlloc, OwnerRelease, OwnerBuffer, nullptr, nullptr,
                                       nullptr,    nullptr,      nullptr,     nullptr, OwnerAllocReceived};

// Transmit records: room for the head room in front of the 2500 bytes the senders ask for.
constexpr ULONG kTxRecordBytes = WBUF_MGMT_HEADROOM + NIC_TX_MMPDU_BUFFER_SIZE;

// Zeroing matters beyond tidiness: a null Buffer is how the fill and free routines tell that a
// record holds no memory yet. A count of zero also gives nullptr.
PTX_MMPDU AllocRecords(PADAPTER a, ULONG count) {
  if (count == 0) return nullptr;
  auto* r = (PTX_MMPDU)MpAllocateMemory(a->MiniportAdapterHandle, count * sizeof(TX_MMPDU), NIC_MMPDU_TAG, 16,
                                        __func__, __LINE__, 0);
  if (r != nullptr) std::memset(r, 0, count * sizeof(TX_MMPDU));
  return r;
}

}  // namespace

PTX_MMPDU MpGetTxDmaBuf(PNIC nic) {
  PADAPTER a = MgmtBufAdapterOf(nic);
  if (a == nullptr || a->TxMMPDUs == nullptr) return nullptr;
  return TakeFree(a, &a->TxMMPDUFreeList);
}

VOID MpReturnTxDmaBuf(PNIC nic, PTX_MMPDU record) {
  PADAPTER a = MgmtBufAdapterOf(nic);
  if (a == nullptr || record == nullptr) return;
  NdisAcquireSpinLock(&a->TxMMPDULock);
  // Received, set when the pool is filled, selects the home list. Returning at the tail while
  // TakeFree removes from the head makes the longest-idle record the next one used.
  InsertTailList(record->Received ? &a->RxMMPDUFreeList : &a->TxMMPDUFreeList, &record->Link);
  NdisReleaseSpinLock(&a->TxMMPDULock);
}

VOID Hw11InstallMgmtBufferServices(BOOLEAN install) {
  if (install) {
    wbuf_set_owner_services(&kServices);
  } else if (wbuf_get_owner_services() == &kServices) {
    wbuf_set_owner_services(nullptr);
  }
}

BOOLEAN Hw11AllocMgmtBufferPool(PNIC nic, PADAPTER a, ULONG tx_count, ULONG rx_count) {
  // The totals are stored before the allocations because the fill and free loops take their bounds
  // from them.
  a->TotalTxMMPDUs = tx_count;
  a->TotalRxMMPDUs = rx_count;
  a->TxMMPDUs = AllocRecords(a, tx_count);
  a->RxMMPDUs = AllocRecords(a, rx_count);
  InitializeListHead(&a->TxMMPDUFreeList);
  InitializeListHead(&a->RxMMPDUFreeList);
  // Either array being absent fails the call. The other one stays attached to the adapter, where
  // Hw11FreeMgmtBufferPool releases it.
  if (a->TxMMPDUs == nullptr || a->RxMMPDUs == nullptr) {
    NIC_LOG("%s: Failed to allocate the requested number (%d) of TX_MMPDUs.\n", "Hw11InitializeNic", tx_count);
    return FALSE;
  }
  MpAllocTxDmaPool(nic, tx_count);
  return Hw11FillMgmtBufferPool(nic, a, "Hw11InitializeNic");
}

// Also works on a pool that was filled before: transmit buffers are released and allocated again,
// receive buffers are kept. Each record is wiped and relinked, so no record may be in use during
// the call.
BOOLEAN Hw11FillMgmtBufferPool(PNIC nic, PADAPTER a, const char* fn) {
  NdisAllocateSpinLock(&a->TxMMPDULock);
  InitializeListHead(&a->TxMMPDUFreeList);
  InitializeListHead(&a->RxMMPDUFreeList);
  InitializeListHead(&a->TxDmaDirectAllocList);
  for (ULONG i = 0; i < a->TotalTxMMPDUs; i++) {
    PTX_MMPDU r = &a->TxMMPDUs[i];
    // This has to precede the memset, which would erase the pointers needed to release the old
    // buffer.
    if (r->Buffer != nullptr) MpFreeTxDmaDirectAllocBuf(nic, r);
    std::memset(r, 0, sizeof(*r));
    if (MpAllocTxDmaBuf(nic, kTxRecordBytes, r) != NDIS_STATUS_SUCCESS || r->Buffer == nullptr) {
      NIC_LOG("%s: Failed to allocate No.(%d) TX_MMPDUs: %p.\n", fn, i, r);
      return FALSE;
    }
    r->Adapter = a;
    wbuf_init(&r->Wbuf, WBUF_TX_MGMT, r->BufferSize, r);
    InsertTailList(&a->TxMMPDUFreeList, &r->Link);
  }
  for (ULONG i = 0; a->RxMMPDUs != nullptr && i < a->TotalRxMMPDUs; i++) {
    PTX_MMPDU r = &a->RxMMPDUs[i];
    // Saved across the memset so that a refill reuses the buffer instead of allocating another.
    PUCHAR buffer = r->Buffer;
    std::memset(r, 0, sizeof(*r));
    if (buffer == nullptr) {
      buffer = (PUCHAR)MpAllocateMemory(a->MiniportAdapterHandle, NIC_RX_MMPDU_BUFFER_SIZE, NIC_MMPDU_TAG, 16,
                                        __func__, __LINE__, 0);
    }
    if (buffer == nullptr) {
      NIC_LOG("%s: Failed to allocate No.(%d) receive MMPDUs: %p.\n", fn, i, r);
      return FALSE;
    }
    r->Buffer = buffer;
    r->BufferSize = NIC_RX_MMPDU_BUFFER_SIZE;
    r->Received = TRUE;
    r->Adapter = a;
    wbuf_init(&r->Wbuf, WBUF_TX_MGMT, r->BufferSize, r);
    InsertTailList(&a->RxMMPDUFreeList, &r->Link);
  }
  // Installed last, so the wbuf layer cannot draw from a partly filled pool; the failure returns
  // above skip it.
  Hw11InstallMgmtBufferServices(TRUE);
  return TRUE;
}

VOID Hw11FreeMgmtBufferPool(PNIC nic, PADAPTER a) {
  // The services go first, so that no new wbuf is taken from the pool while its memory is being
  // released.
  Hw11InstallMgmtBufferServices(FALSE);
  if (a->TxMMPDUs != nullptr) {
    for (ULONG i = 0; i < a->TotalTxMMPDUs; i++) {
      // Buffers are released before the array, since the array holds the only pointers to them
      // used here.
      if (a->TxMMPDUs[i].Buffer != nullptr) MpFreeTxDmaDirectAllocBuf(nic, &a->TxMMPDUs[i]);
    }
    MpFreeMemory(a->TxMMPDUs);
    a->TxMMPDUs = nullptr;
  }
  if (a->RxMMPDUs != nullptr) {
    for (ULONG i = 0; i < a->TotalRxMMPDUs; i++) {
      if (a->RxMMPDUs[i].Buffer != nullptr) MpFreeMemory(a->RxMMPDUs[i].Buffer);
    }
    MpFreeMemory(a->RxMMPDUs);
    a->RxMMPDUs = nullptr;
  }
  MpFreeTxDmaPool(nic);
  // The list heads still point into the freed arrays, so they are reset to empty.
  InitializeListHead(&a->TxMMPDUFreeList);
  InitializeListHead(&a->RxMMPDUFreeList);
}
