// seam: filled by the NIC layer's power management and accessors (radio states, pause, surprise removal, deep
// sleep, RF kill, wake-on-wireless) and by the data path's DMA set-up and transmit DMA pool. Each records its call
// (core/seam_recorder.h) and returns the result a test programmed for it; the radio states are kept here, and the
// stand-in of the transmit DMA pool gives each management-frame record its own shared-memory buffer.
#include <atomic>

#include "core/seam_recorder.h"
#include "platform/ndis/ndis_shared_memory.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"
#include "ports/seam_control.h"

namespace vk::seams::nic {
namespace {
std::atomic<bool> g_hwRadio{true};
std::atomic<bool> g_swRadio{false};
}  // namespace

void Reset() {
  g_hwRadio = true;
  g_swRadio = false;
}
void SetHwRadioOn(bool on) { g_hwRadio = on; }
bool SwRadioOn() { return g_swRadio; }

}  // namespace vk::seams::nic

using namespace vk::seams::nic;

// seam: filled by the NIC layer
VOID Hw11SetSwRadioState(PNIC, BOOLEAN On) {
  MpSeamCall("Hw11SetSwRadioState", 0);
  g_swRadio = On != FALSE;
}
// seam: filled by the NIC layer
BOOLEAN Hw11GetHwRadioState(PNIC) { return g_hwRadio ? TRUE : FALSE; }
// seam: filled by the NIC layer
BOOLEAN Hw11GetSwRadioState(PNIC) { return g_swRadio ? TRUE : FALSE; }
// seam: filled by the NIC layer
VOID Hw11Pause(PNIC) { MpSeamCall("Hw11Pause", 0); }
// seam: filled by the NIC layer
VOID Hw11OnSurpriseRemoval(PNIC, ULONG) { MpSeamCall("Hw11OnSurpriseRemoval", 0); }
// seam: filled by the NIC layer's power management (no wake-on-wireless feature)
ULONG Hw11GetWowFlags(PNIC) { return (ULONG)MpSeamCall("Hw11GetWowFlags", 0); }
BOOLEAN Hw11IsWowSupported(PNIC) { return MpSeamCall("Hw11IsWowSupported", 0) != 0; }
VOID Hw11NicDeepSleepEnable(PNIC, USHORT, UCHAR) { MpSeamCall("Hw11NicDeepSleepEnable", 0); }
VOID Hw11RFKillCfg(PNIC) { MpSeamCall("Hw11RFKillCfg", 0); }

// seam: filled by the data path
NDIS_STATUS MpInitializeDma(PADAPTER, PULONG, PULONG) { return MpSeamCall("MpInitializeDma", NDIS_STATUS_SUCCESS); }
VOID MpDeregisterScatterGatherDma(PADAPTER) { MpSeamCall("MpDeregisterScatterGatherDma", 0); }
VOID MpAllocTxDmaPool(PNIC, ULONG) { MpSeamCall("MpAllocTxDmaPool", 0); }
VOID MpResetTxDmaPool(PNIC) { MpSeamCall("MpResetTxDmaPool", 0); }
VOID MpFreeTxDmaPool(PNIC) { MpSeamCall("MpFreeTxDmaPool", 0); }
NDIS_STATUS MpAllocTxDmaBuf(PNIC nic, ULONG size, PTX_MMPDU record) {
  NDIS_STATUS status = MpSeamCall("MpAllocTxDmaBuf", NDIS_STATUS_SUCCESS);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa = {};
  NdisMAllocateSharedMemory(nic->sc_osdev->NdisHandle, size, TRUE, &va, &pa);
  if (va == nullptr) return NDIS_STATUS_RESOURCES;
  record->Buffer = (PUCHAR)va;
  record->BufferSize = size;
  record->BusAddress = (ULONG)pa.QuadPart;
  return NDIS_STATUS_SUCCESS;
}
VOID MpFreeTxDmaDirectAllocBuf(PNIC nic, PTX_MMPDU record) {
  if (record->Buffer == nullptr) return;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = record->BusAddress;
  NdisMFreeSharedMemory(nic->sc_osdev->NdisHandle, record->BufferSize, TRUE, record->Buffer, pa);
  record->Buffer = nullptr;
}
