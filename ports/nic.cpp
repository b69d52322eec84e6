// The NIC layer's lifecycle: allocation of NIC and NIC_DEV with the allocator instance, hardware resources, the
// management-frame pool, initialisation through the PCIe device and the firmware bring-up, halt, shutdown,
// suspend, resume with its attach rounds, wake, and release.
#include <cstddef>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_interrupt.h"
#include "ports/nic_accessors.h"
#include "ports/nic_neighbours.h"
#include "ports/nic_power.h"
#include "ports/port_services.h"
#include "ports/resume_order.h"
#include "ports/nic.h"
#include "transport/pcie.h"
#include "core/internal_reset.h"
#include "core/adapter_lifecycle.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

// Takes a NIC from allocation through bring-up, halt, suspend and resume to release. The functions
// reach the adapter and the HIF object through the NIC's sc_osdev, so Hw11AllocateNic has to run
// first and Hw11FreeNic last. What Hw11InitializeNic sets up (DMA, management buffers, the PCIe
// device) is given back by Hw11ReleaseTxMmpdus, which still needs sc_osdev. Hw11ResetNic joins the
// parts for a failed target: it pauses the adapter, suspends and resumes the NIC, then brings
// ports, radio and pause state back, with adapter status bits marking the recovery for the other
// code.
#define NIC_LOG(...) MpLogPrint(0, "MP", nullptr, __VA_ARGS__)

constexpr ULONG kMapFailureValue = 0x70;
constexpr ULONG kAttachKindResume = 2;
constexpr ULONG kRecoveryOidWaitMs = 5000;

// A WDI task or property waits for its completion.
// (Each slot is filled and cleared under its lock by the WDI dispatcher, on the platform's threads.)
BOOLEAN MpAdapterHasPendingRequest(PADAPTER a) {
  PWDI_ADAPTER_STATE w = a->pWdiState;
  if (w == nullptr) return FALSE;
  // The two slots have separate locks, taken one after the other and never nested. The answer is
  // therefore a snapshot that may be out of date on return, which suits a caller that polls.
  NdisAcquireSpinLock(&w->PendingTaskLock);
  BOOLEAN pending = w->PendingTaskCmd.Request != nullptr;
  NdisReleaseSpinLock(&w->PendingTaskLock);
  NdisAcquireSpinLock(&w->PendingPropertyLock);
  pending = pending || w->PendingPropertyCmd.Request != nullptr;
  NdisReleaseSpinLock(&w->PendingPropertyLock);
  return pending;
}

// Yields null when any link of the chain is missing, so callers need just one test on the result.
PADAPTER AdapterOf(PNIC nic) { return nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->Adapter : nullptr; }
hif_sc* HifOf(PNIC nic) { return nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->offload_hif : nullptr; }

// These two give the allocator instance its locking through untyped callbacks; the pointer they
// receive is the NIC's own AmemLock.
VOID AmemLock(PVOID lock) { NdisAcquireSpinLock((PNDIS_SPIN_LOCK)lock); }
VOID AmemUnlock(PVOID lock) { NdisReleaseSpinLock((PNDIS_SPIN_LOCK)lock); }

}  // namespace

// Builds the NIC, its NIC_DEV and the allocator instance. *Nic stays null until all three exist,
// and each failure path frees what came before it, so the caller has nothing to clean up on an
// error. On success the NIC is released with Hw11FreeNic.
NDIS_STATUS Hw11AllocateNic(NDIS_HANDLE MiniportAdapterHandle, PNIC* Nic, PADAPTER Adapter) {
  *Nic = nullptr;
  auto* nic = (PNIC)MpAllocateMemory(MiniportAdapterHandle, sizeof(NIC), NIC_TAG, 16, __func__, __LINE__, 0);
  if (nic == nullptr) {
    NIC_LOG("Failed to allocate memory for NIC\n");
    return NDIS_STATUS_RESOURCES;
  }
  std::memset(nic, 0, sizeof(*nic));
  auto* dev = (PNIC_DEV)MpAllocateMemory(MiniportAdapterHandle, sizeof(NIC_DEV), NIC_TAG, 16, __func__, __LINE__, 0);
  if (dev == nullptr) {
    NIC_LOG("Failed to allocate NIC_DEV for NIC\n");
    MpFreeMemory(nic);
    return NDIS_STATUS_RESOURCES;
  }
  // The zeroed RegisterBase matters later: Hw11ParseResource and Hw11FreeNic take null to mean
  // that no register range is mapped.
  std::memset(dev, 0, sizeof(*dev));
  dev->NdisHandle = MiniportAdapterHandle;
  dev->Adapter = Adapter;
  nic->sc_osdev = dev;
  // The lock has to be ready before the allocator is created, since the instance is handed its
  // address together with the lock callbacks.
  NdisAllocateSpinLock(&nic->AmemLock);
  nic->AmemInstance = yvs_amem_create(__yvf_os_mem_alloc, __yvf_os_mem_free, dev, AmemLock, AmemUnlock,
                                      &nic->AmemLock, nullptr);
  if (nic->AmemInstance == nullptr) {
    NIC_LOG("yvs_amem_create failed with status 0x%08x\n", NDIS_STATUS_RESOURCES);
    NdisFreeSpinLock(&nic->AmemLock);
    MpFreeMemory(dev);
    MpFreeMemory(nic);
    return NDIS_STATUS_RESOURCES;
  }
  // A second copy of the pointer, so that MpOsDevAllocator finds the instance from the OS device
  // alone.
  dev->AmemInstance = nic->AmemInstance;
  *Nic = nic;
  return NDIS_STATUS_SUCCESS;
}

// Order matters: the allocator goes first, while the lock and the NIC_DEV it was created with
// still exist, and the registers are unmapped before the NIC_DEV that holds their handle, base and
// length is freed. A null NIC is accepted.
VOID Hw11FreeNic(PNIC Nic) {
  if (Nic == nullptr) return;
  PNIC_DEV dev = Nic->sc_osdev;
  yvs_amem_destroy(Nic->AmemInstance, nullptr);
  if (dev != nullptr && dev->RegisterBase != nullptr) {
    NdisMUnmapIoSpace(dev->NdisHandle, (PVOID)dev->RegisterBase, dev->RegisterLength);
  }
  NdisFreeSpinLock(&Nic->AmemLock);
  MpFreeMemory(dev);
  MpFreeMemory(Nic);
}

// Handles one resource descriptor. An interrupt only has its level recorded, a memory range is
// mapped as the registers, and other types are passed over with success.
NDIS_STATUS Hw11ParseResource(PNIC Nic, PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor) {
  PNIC_DEV dev = Nic->sc_osdev;
  if (Descriptor->Type == CmResourceTypeInterrupt) {
    dev->InterruptLevel = Descriptor->u.Interrupt.Level;
    NIC_LOG("InterruptLevel = x%x\n", dev->InterruptLevel);
    return NDIS_STATUS_SUCCESS;
  }
  if (Descriptor->Type != CmResourceTypeMemory) return NDIS_STATUS_SUCCESS;
  // The descriptor is packed to 4 bytes: its 64-bit start is copied out byte by byte.
  PHYSICAL_ADDRESS start;
  // The start address is the first member of the union's memory variant, so the offset of u is
  // also the offset of the address.
  std::memcpy(&start, (const UCHAR*)Descriptor + offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u), sizeof(start));
  dev->MemPhysAddress = start;
  NIC_LOG("MemPhysAddress(Low) = 0x%0x\n", (ULONG)dev->MemPhysAddress.QuadPart);
  NIC_LOG("MemPhysAddress(High) = 0x%0x\n", (ULONG)(dev->MemPhysAddress.QuadPart >> 32));
  // A second register range replaces the first: the first mapping is given back, never left behind.
  if (dev->RegisterBase != nullptr) {
    NdisMUnmapIoSpace(dev->NdisHandle, (PVOID)dev->RegisterBase, dev->RegisterLength);
    // Cleared before the new mapping is tried: if that fails, the base stays null and Hw11FreeNic
    // does not unmap the old range a second time.
    dev->RegisterBase = nullptr;
  }
  PVOID base = nullptr;
  NDIS_STATUS status = NdisMMapIoSpace(&base, dev->NdisHandle, start, Descriptor->u.Memory.Length);
  if (status != NDIS_STATUS_SUCCESS) {
    NIC_LOG("NdisMMapIoSpace failed\n");
    NdisWriteErrorLogEntry(dev->NdisHandle, NDIS_ERROR_CODE_RESOURCE_CONFLICT, 1, kMapFailureValue);
    return status;
  }
  dev->RegisterBase = (volatile ULONG*)base;
  dev->RegisterLength = Descriptor->u.Memory.Length;
  return NDIS_STATUS_SUCCESS;
}

// Sets up DMA, the management buffers and the PCIe device, in that order. A DMA failure returns at
// once, while later failures fall through to the common release at the end. The second and third
// parameters are not used.
NDIS_STATUS Hw11InitializeNic(PNIC Nic, PVOID, PVOID, PVOID InitArgument) {
  PADAPTER a = AdapterOf(Nic);
  if (a == nullptr) {
    NIC_LOG("%s, pAdapter is NULL\n", "Hw11InitializeNic");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  ULONG code = 0, value = 0;
  NDIS_STATUS status = MpInitializeDma(a, &code, &value);
  if (status != NDIS_STATUS_SUCCESS) return status;
  NIC_LOG("%s: TotalTxMMPDUs=0x%x, Len=0x%x, TotalTxMSDUs=0x%x \n", "Hw11InitializeNic", NIC_TX_MMPDU_COUNT,
          NIC_TX_MMPDU_BUFFER_SIZE, a->TransmitBuffers);
  if (!Hw11AllocMgmtBufferPool(Nic, a, NIC_TX_MMPDU_COUNT, NIC_RX_MMPDU_COUNT)) {
    status = NDIS_STATUS_RESOURCES;
  } else {
    status = ol_cvn_pci_initialize(a, InitArgument);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    hif_sc* sc = HifOf(Nic);
    if (sc == nullptr) {
      status = NDIS_STATUS_FAILURE;
    } else {
      Hw11NicDeepSleepEnable(Nic, Nic->sc_osdev->DeviceId, Nic->sc_osdev->RevisionId);
      status = ol_cvn_pci_initialize_done(Nic);
      // An atomic OR sets this one bit and keeps changes other threads make to the remaining flags
      // at the same time.
      if (Nic->cvn_dev != nullptr) __atomic_fetch_or(&Nic->cvn_dev->radio_flags, CVN_DEV_RADIO_FLAG_HW_ON, __ATOMIC_ACQ_REL);
      auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
      if (g0->EnableHardwareRFKill && a->DriverMode == 0) Hw11RFKillCfg(Nic);
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    Hw11WriteVersionValues(a);
    Hw11ConfigureFwDebugLog(a, nullptr);
    return NDIS_STATUS_SUCCESS;
  }
  // Reached by every failure after DMA setup, including one of the pool allocation itself. The
  // release runs in the reverse order of the setup.
  Hw11FreeMgmtBufferPool(Nic, a);
  MpDeregisterScatterGatherDma(a);
  return status;
}

VOID Hw11HaltNic(PNIC Nic, BOOLEAN EnableWow) {
  NIC_LOG("%s bWow = %d\n", "Hw11HaltNic", EnableWow);
  PADAPTER a = AdapterOf(Nic);
  if (!EnableWow) {
    hif_sc* sc = HifOf(Nic);
    if (sc != nullptr) {
      ol_cvn_pci_suspend(sc, 1, 0, 0);
    } else {
      NIC_LOG("%s sc_osdev->offload_hif is NULL.\n", "Hw11HaltNic");
    }
    Nic->WowResumed = 0;
    // With WowArmed clear, a later Hw11WakeTarget takes the plain PCIe resume instead of leaving
    // WoW.
    Nic->WowArmed = 0;
    return;
  }
  if (Hw11IsWowSupported(Nic)) {
    NIC_LOG("%s WoW to be enabled\n", "Hw11HaltNic");
    Hw11EnterWow(Nic);
    Nic->WowResumed = 0;
    // Tells Hw11WakeTarget to leave through Hw11LeaveWow. That call then swaps the pair: WowArmed
    // goes to 0 and WowResumed to 1.
    Nic->WowArmed = 1;
    if (a != nullptr) a->WowArmed = 1;
    return;
  }
  NIC_LOG("%s WoW not to be enabled although it is allowed.\n", "Hw11HaltNic");
}

VOID Hw11ShutdownNic(PNIC Nic) {
  // FALSE means that a shutdown never arms WoW, whatever the hardware supports.
  Hw11HaltNic(Nic, FALSE);
  PADAPTER a = AdapterOf(Nic);
  if (a != nullptr) MpAdapterSetStatus(a, MP_ADAPTER_NIC_SHUTDOWN);
}

VOID Hw11SuspendNic(PNIC Nic) {
  NIC_LOG("%s *Suspending PCI...\n", "Hw11SuspendNic");
  PADAPTER a = AdapterOf(Nic);
  hif_sc* sc = HifOf(Nic);
  if (sc != nullptr) ol_cvn_pci_suspend(sc, 0, 0, 0);
  __ol_cvn_set_suspended(a, 1);
  __ol_cvn_teardown(a);
}

NDIS_STATUS Hw11ResumeNic(PNIC Nic) {
  if (Nic == nullptr) {
    NIC_LOG("%s, pNic is NULL\n", "Hw11ResumeNic");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (Nic->sc_osdev == nullptr) {
    NIC_LOG("%s, pNic->sc_osdev is NULL\n", "Hw11ResumeNic");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  PADAPTER a = AdapterOf(Nic);
  if (a == nullptr) {
    NIC_LOG("%s, pNic->sc_osdev->pAdapter is NULL\n", "Hw11ResumeNic");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  MpResetTxDmaPool(Nic);
  if (a->TxMMPDUs != nullptr && !Hw11FillMgmtBufferPool(Nic, a, "Hw11ResumeNic")) return NDIS_STATUS_RESOURCES;
  // Only a device in D3 or a target under recovery needs a new attach; otherwise refreshing the
  // transmit pools was the whole job. Hw11ResetNic sets the recovery bit beforehand, so its call
  // gets past this test.
  if (MpDevicePowerState(a) != MP_DEVICE_POWER_D3 && !MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY)) {
    return NDIS_STATUS_SUCCESS;
  }
  hif_sc* sc = HifOf(Nic);
  ol_pci_identity id = {Nic->sc_osdev->DeviceId, Nic->sc_osdev->RevisionId, (USHORT)kAttachKindResume};
  // Configured counts of 1 to 3 are used as they are; anything else, such as 0 or 5, becomes 3.
  ULONG rounds = a->attachRetryCnt >= 1 && a->attachRetryCnt <= 3 ? a->attachRetryCnt : 3;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  for (ULONG left = rounds; left > 0 && sc != nullptr; left--) {
    // A device that was pulled out has nothing to attach to: the rounds end here.
    if (MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) {
      NIC_LOG("%s: the device was removed, no more attach rounds\n", "Hw11ResumeNic");
      break;
    }
    MpAdapterClearStatus(a, MP_ADAPTER_TARGET_SUSPENDED);
    ol_cvn_pci_target_configure(sc);
    if (__ol_cvn_attach(sc, &id, Nic->sc_osdev, MpGetConfigGroup(a, MP_REG_GROUP_PROTOCOL)) == STATUS_SUCCESS) {
      __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_UP);
      // Records the rounds not used: with 3 rounds and success in the second, left is 2 and 1 is
      // stored.
      a->AttachRoundsLeft = left - 1;
      status = NDIS_STATUS_SUCCESS;
      break;
    }
    a->AttachRoundsLeft = left - 1;
    NIC_LOG("%s: Fail to attach to Adapter during resume(%d).\n", "Hw11ResumeNic", left - 1);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    Hw11NicDeepSleepEnable(Nic, Nic->sc_osdev->DeviceId, Nic->sc_osdev->RevisionId);
    ol_cvn_pci_wake_request(sc, PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_NORMAL);
    ol_cvn_pci_initialize_done(Nic);
    Hw11ConfigureFwDebugLog(a, nullptr);
    return NDIS_STATUS_SUCCESS;
  }
  NIC_LOG("%s: Fail to attach to Adapter after resume.\n", "Hw11ResumeNic");
  // A failed attach ends in a bug check, except when the platform is shutting down or the device
  // was pulled out; those cases just return the failure.
  if (!MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN) &&
      !MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) {
    cvn_pcie_bug_check(sc, 0x1DF, STATUS_UNSUCCESSFUL, 0, 0, 0);
  }
  return NDIS_STATUS_FAILURE;
}

// Recovers from a failed target. Ports are told first, then the adapter is paused, the ports and
// the NIC are suspended, and the NIC is attached again before the ports return. It blocks on a
// mutex and sleeps, so it must run at an IRQL that allows waiting.
NDIS_STATUS Hw11ResetNic(PNIC Nic, BOOLEAN WaitForOids) {
  PADAPTER a = AdapterOf(Nic);
  hif_sc* sc = HifOf(Nic);
  if (a == nullptr) return NDIS_STATUS_FAILURE;
  ol_cvn_softc* scn = sc != nullptr ? sc->scn : nullptr;
  if (scn != nullptr && (ULONG)ReadAcquire(&scn->target_status) != OL_TARGET_STATUS_FAILED) {
    __ol_cvn_set_target_status(scn, OL_TARGET_STATUS_FAILED);
  }
  // Refused before the recovery bit is set, so there is no recovery state to undo on this path.
  if (MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED)) return NDIS_STATUS_FAILURE;
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  MpAdapterSetStatus(a, MP_ADAPTER_TARGET_RECOVERY);
  // The mutex covers only the status change and is released before the wait below, which can last
  // for seconds.
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  // A command the dead firmware never answers ends by its own time-out; recovery does not wait past this bound.
  for (ULONG waited = 0; WaitForOids && waited < kRecoveryOidWaitMs && MpAdapterHasPendingRequest(a); waited++) {
    NIC_LOG("pending oid in execute...sleep for at least 1ms\n");
    MpSleepMs(1);
  }
  NIC_LOG("%s: start recovery\n", "Hw11ResetNic");
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) Port11OnTargetAssertStart(port);
  }
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  // Read under the mutex and kept to the end: it decides whether the restart below is this
  // function's to make.
  BOOLEAN paused_here = !MpAdapterTestStatus(a, MP_ADAPTER_PAUSED);
  // The pause depth and state the recovery found: the platform's own pause and restart stay with WDI, so a running
  // adapter may still count the open's pause, and the recovery's restart alone does not bring the count to 0.
  const LONG depth_found = ReadAcquire(&a->PauseCount);
  const ULONG state_found = a->MiniportState;
  if (paused_here) {
    MpAdapterSetStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED);
    MPPauseRoutine(a, FALSE);
  }
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  // The ports are suspended while the layer beneath them still stands; Hw11SuspendNic tears it
  // down next.
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) Port11SuspendPortByType(port);
  }
  Hw11SuspendNic(Nic);
  NDIS_STATUS status = Hw11ResumeNic(Nic);
  if (status != NDIS_STATUS_SUCCESS) {
    NIC_LOG("Failed to resume NIC successfully.\n");
    return status;
  }
  BOOLEAN radio_before = a->RadioOn;
  // A port that does not come back (no vap, no role object) is not used: its recovery does not end, and the
  // platform hears the adapter is not whole, as it would from a failed return to D0.
  bool port_failed = false;
  const auto resume = [&port_failed](ULONG i, PMP_PORT port) {
    const NDIS_STATUS r = (NDIS_STATUS)Port11NotifyPowerState(port);
    if (r == NDIS_STATUS_SUCCESS) return true;
    NIC_LOG("%s: Failed to resume port%d (0x%8x).\n", "Hw11ResetNic", i, r);
    // A failure is only noted, so the remaining ports still get their turn.
    port_failed = true;
    return false;
  };
  PMP_PORT first = MpAdapterPort(a, 0);
  // Port 0 is resumed ahead of the others because the internal reset is handed that port. The loop
  // below reuses this result instead of resuming it twice. An empty slot counts as back.
  const bool first_back = first == nullptr || resume(0, first);
  MP_RESET_REQUEST reset = {MP_RESET_TYPE_DOT11, 0x1u};
  MpResetInternalRoutine(a, &reset, first);
  Port11ForEachInResumeOrder(a, [&](ULONG i, PMP_PORT port) {
    if (i == 0 ? first_back : resume(i, port)) Port11OnTargetAssertEnd(port);
  });
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  if (g0 != nullptr && g0->EnableHardwareRFKill && a->DriverMode == 0) Hw11RFKillCfg(Nic);
  BOOLEAN hw_on = Hw11GetHwRadioState(Nic);
  // Both sides are reduced to 0 or 1, since two BOOLEANs that are both true may hold different
  // non-zero values.
  if ((hw_on ? 1 : 0) != (a->RadioOn ? 1 : 0)) Mp11HandlePhyStateChange(a, hw_on);
  // When RadioOn came through the recovery unchanged, its state is applied to the hardware again:
  // the LED for on, the software radio state for off.
  if ((radio_before ? 1 : 0) == (a->RadioOn ? 1 : 0)) {
    if (a->RadioOn) {
      Hw11LedOn(Nic);
    } else {
      Hw11SetSwRadioState(Nic, FALSE);
    }
  }
  // Only a pause this recovery made is undone: an adapter the platform had paused stays paused. The recovery bits
  // are cleared either way, or every later request would wait for a recovery that ended.
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  if (paused_here && MpAdapterTestStatus(a, MP_ADAPTER_PAUSED)) {
    MPRestartRoutine(a);
    // Back at the depth it found and nobody paused meanwhile: the adapter runs again as it did before.
    NdisAcquireSpinLock(&a->StatusLock);
    // For example, with a depth of 1 found, this pause makes it 2 and the restart brings it back
    // to 1, so the paused bit is cleared although the count is not 0. Had someone else paused
    // meanwhile, the count would be 2 and the adapter would stay paused.
    if (ReadAcquire(&a->PauseCount) == depth_found) {
      MpAdapterClearStatus(a, MP_ADAPTER_PAUSED);
      a->MiniportState = state_found;
    }
    NdisReleaseSpinLock(&a->StatusLock);
  }
  MpAdapterClearStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED | MP_ADAPTER_TARGET_RECOVERY);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  // Waits only after the mutex is released and the recovery bits are cleared, so neither is held
  // up by it.
  Sta11WaitForAssocFinish(a);
  // The return value is still success here; a port that failed is reported through this indication
  // alone.
  if (port_failed) MpWdiIndicateFwStall(a);
  return status;
}

// Wakes by the way the NIC was put to sleep: an armed WoW is left without a PCIe resume, otherwise
// the device is resumed. Without a HIF object there is nothing to resume, and that counts as
// success.
NDIS_STATUS Hw11WakeTarget(PNIC Nic) {
  if (Nic == nullptr) return NDIS_STATUS_FAILURE;
  if (Nic->WowArmed) {
    Hw11LeaveWow(Nic);
    Nic->WowArmed = 0;
    Nic->WowResumed = 1;
    return NDIS_STATUS_SUCCESS;
  }
  hif_sc* sc = HifOf(Nic);
  if (sc != nullptr && ol_cvn_pci_resume(sc, 0) != 0) return NDIS_STATUS_FAILURE;
  return NDIS_STATUS_SUCCESS;
}

// Undoes Hw11InitializeNic in reverse order: the PCIe device goes before the buffers, and the
// buffers before the DMA registration.
VOID Hw11ReleaseTxMmpdus(PNIC Nic) {
  PADAPTER a = AdapterOf(Nic);
  if (a == nullptr) return;
  ol_cvn_pci_remove(a);
  Hw11FreeMgmtBufferPool(Nic, a);
  MpDeregisterScatterGatherDma(a);
}


// Called after bring-up and again after each successful attach on resume. Without the softc or the
// configuration group the firmware log settings stay as they are.
VOID Hw11ConfigureFwDebugLog(PADAPTER Adapter, PVOID) {
  auto* g7 = (MpConfigGroup7*)MpGetConfigGroup(Adapter, MP_REG_GROUP_FW_LOG);
  ol_cvn_softc* scn = ol_cvn_softc_of(Adapter);
  if (scn == nullptr || g7 == nullptr) return;
  if (g7->reportEnable) {
    dbglog_configure(scn, TRUE, g7->logLevel, g7->module1Enabled, g7->module2Enabled);
  } else {
    // With reporting off, the configured level and modules are ignored in favour of these fixed
    // values.
    dbglog_configure(scn, FALSE, 6, 0, 0);
  }
}

PVOID Hw11GetScn(PNIC Nic) {
  hif_sc* sc = HifOf(Nic);
  return sc != nullptr ? sc->scn : nullptr;
}

yvs_amem_instance* MpOsDevAllocator(PVOID OsDev) { return OsDev != nullptr ? ((PNIC_DEV)OsDev)->AmemInstance : nullptr; }
