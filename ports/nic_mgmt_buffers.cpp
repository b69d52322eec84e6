// The management-frame buffers of the NIC: the adapter's pool of TX_MMPDU records behind the wbuf types of
// management frames, beacons and WMI messages (1, 2 and 7). A record is taken from the pool's free list whatever
// length is asked for (2500 bytes of room) and goes back to it when its wbuf is freed.
#include "core/adapter.h"
#include "core/wbuf.h"
#include "ports/nic.h"

namespace {

BOOLEAN ManagementType(ULONG type) { return type == WBUF_TX_MGMT || type == WBUF_TX_BEACON || type == WBUF_TX_MGMT_WMI; }

PVOID OwnerAlloc(PVOID adapter, ULONG type, ULONG, wbuf_t* record) {
  auto* a = (PADAPTER)adapter;
  if (a == nullptr || !ManagementType(type)) return nullptr;
  PTX_MMPDU r = MpGetTxDmaBuf((PNIC)a->pNic);
  if (r == nullptr) return nullptr;
  *record = &r->Wbuf;
  return r;
}

VOID OwnerRelease(wbuf_t buf) {
  auto* r = (PTX_MMPDU)buf->owner;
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

const wbuf_owner_services kServices = {OwnerAlloc, OwnerRelease, OwnerBuffer};

}  // namespace

PTX_MMPDU MpGetTxDmaBuf(PNIC nic) {
  PADAPTER a = nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->Adapter : nullptr;
  if (a == nullptr || a->TxMMPDUs == nullptr) return nullptr;
  PTX_MMPDU r = nullptr;
  NdisAcquireSpinLock(&a->TxMMPDULock);
  if (!IsListEmpty(&a->TxMMPDUFreeList)) r = CONTAINING_RECORD(RemoveHeadList(&a->TxMMPDUFreeList), TX_MMPDU, Link);
  NdisReleaseSpinLock(&a->TxMMPDULock);
  return r;
}

VOID MpReturnTxDmaBuf(PNIC nic, PTX_MMPDU record) {
  PADAPTER a = nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->Adapter : nullptr;
  if (a == nullptr || record == nullptr) return;
  NdisAcquireSpinLock(&a->TxMMPDULock);
  InsertTailList(&a->TxMMPDUFreeList, &record->Link);
  NdisReleaseSpinLock(&a->TxMMPDULock);
}

VOID Hw11InstallMgmtBufferServices(BOOLEAN install) {
  if (install) {
    wbuf_set_owner_services(&kServices);
  } else if (wbuf_get_owner_services() == &kServices) {
    wbuf_set_owner_services(nullptr);
  }
}
