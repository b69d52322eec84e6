// seam: filled by the NIC layer. Stand-ins for the NIC operations the driver core calls; each records its call
// (core/seam_recorder.h) and returns the result a test programmed for it. The NIC record keeps the adapter so
// that the stand-in, like the real NIC layer, touches no register once the adapter is marked surprise-removed.
#include <atomic>

#include "core/seam_recorder.h"
#include "ports/port_services.h"
#include "ports/seam_control.h"
#include "umac/core/radio.h"

// The offload device record begins with the radio record, set up as offload control's attach leaves it for the
// calls the adapter makes (its vap lock; modes 1 to 3).
struct NicStandIn {
  PADAPTER Adapter;
  ieee80211_radio Scn;
};
#define NicOf(n) ((NicStandIn*)(n))

namespace vk::seams::nic {
namespace {
std::atomic<bool> g_hwRadio{true};
std::atomic<bool> g_swRadio{false};
std::atomic<size_t> g_nics{0};
std::atomic<uint64_t> g_registers{0};
}  // namespace

void Reset() {
  g_hwRadio = true;
  g_swRadio = false;
  g_registers = 0;
}
void SetHwRadioOn(bool on) { g_hwRadio = on; }
bool SwRadioOn() { return g_swRadio; }
size_t LiveNics() { return g_nics; }
uint64_t RegisterAccesses() { return g_registers; }

}  // namespace vk::seams::nic

namespace {
using namespace vk::seams::nic;

void TouchRegisters(PNIC Nic) {
  if (Nic != nullptr && !MpAdapterTestStatus(NicOf(Nic)->Adapter, MP_ADAPTER_SURPRISE_REMOVED)) g_registers++;
}
}  // namespace

// seam: filled by the NIC layer
NDIS_STATUS Hw11AllocateNic(NDIS_HANDLE, PNIC* Nic, PADAPTER Adapter) {
  *Nic = nullptr;
  NDIS_STATUS status = MpSeamCall("Hw11AllocateNic", NDIS_STATUS_SUCCESS);
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* n = (NicStandIn*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NicStandIn), VK_TAG('C', 'v', 'n', 'N'));
  if (n == nullptr) return NDIS_STATUS_RESOURCES;
  n->Adapter = Adapter;
  NdisAllocateSpinLock(&n->Scn.ic_vap_lock);
  n->Scn.ic_phymode_caps = IEEE80211_MODE_BIT(1) | IEEE80211_MODE_BIT(2) | IEEE80211_MODE_BIT(3);
  g_nics++;
  *Nic = (PNIC)n;
  return NDIS_STATUS_SUCCESS;
}

// seam: filled by the NIC layer
VOID Hw11FreeNic(PNIC Nic) {
  MpSeamCall("Hw11FreeNic", 0);
  if (Nic == nullptr) return;
  g_nics--;
  ExFreePool(Nic);
}

// seam: filled by the NIC layer
NDIS_STATUS Hw11ReadNicPciConfig(PNIC, PULONG ErrorCode, PULONG ErrorValue) {
  NDIS_STATUS status = MpSeamCall("Hw11ReadNicPciConfig", NDIS_STATUS_SUCCESS);
  if (status != NDIS_STATUS_SUCCESS) {
    *ErrorCode = (ULONG)MpSeamCall("Hw11ReadNicPciConfig.ErrorCode", 0);
    *ErrorValue = (ULONG)MpSeamCall("Hw11ReadNicPciConfig.ErrorValue", 0);
  }
  return status;
}

// seam: filled by the NIC layer. Takes interrupts and memory ranges, leaves everything else unused.
NDIS_STATUS Hw11ParseResource(PNIC, PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor) {
  NDIS_STATUS def = (Descriptor->Type == CmResourceTypeInterrupt || Descriptor->Type == CmResourceTypeMemory ||
                     Descriptor->Type == CmResourceTypePort)
                        ? NDIS_STATUS_SUCCESS
                        : (NDIS_STATUS)0x00010003;
  return MpSeamCall("Hw11ParseResource", def);
}

// seam: filled by the NIC layer
NDIS_STATUS Hw11InitializeNic(PNIC Nic, PVOID, PVOID, PVOID) {
  TouchRegisters(Nic);
  return MpSeamCall("Hw11InitializeNic", NDIS_STATUS_SUCCESS);
}

// seam: filled by the NIC layer
NDIS_STATUS Hw11WakeTarget(PNIC Nic) {
  TouchRegisters(Nic);
  return MpSeamCall("Hw11WakeTarget", NDIS_STATUS_SUCCESS);
}

// seam: filled by the NIC layer
VOID Hw11SetSwRadioState(PNIC Nic, BOOLEAN On) {
  MpSeamCall("Hw11SetSwRadioState", 0);
  TouchRegisters(Nic);
  g_swRadio = On != FALSE;
}

// seam: filled by the NIC layer
BOOLEAN Hw11GetHwRadioState(PNIC) { return g_hwRadio ? TRUE : FALSE; }
// seam: filled by the NIC layer
BOOLEAN Hw11GetSwRadioState(PNIC) { return g_swRadio ? TRUE : FALSE; }

// seam: filled by the NIC layer
VOID Hw11ReleaseTxMmpdus(PNIC Nic) {
  MpSeamCall("Hw11ReleaseTxMmpdus", 0);
  TouchRegisters(Nic);
}

// seam: filled by the NIC layer
VOID Hw11Pause(PNIC Nic) {
  MpSeamCall("Hw11Pause", 0);
  TouchRegisters(Nic);
}

// seam: filled by the NIC layer
VOID Hw11OnSurpriseRemoval(PNIC Nic, ULONG) {
  MpSeamCall("Hw11OnSurpriseRemoval", 0);
  TouchRegisters(Nic);
}

// seam: filled by the NIC layer
VOID Hw11ShutdownNic(PNIC Nic) {
  MpSeamCall("Hw11ShutdownNic", 0);
  TouchRegisters(Nic);
  if (Nic != nullptr) MpAdapterSetStatus(NicOf(Nic)->Adapter, MP_ADAPTER_NIC_SHUTDOWN);
}

// seam: filled by the NIC layer
PVOID Hw11GetScn(PNIC Nic) { return Nic != nullptr ? &NicOf(Nic)->Scn : nullptr; }
