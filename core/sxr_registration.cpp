// Restart/dump service registration: the reserved crash-dump area and the driver's client of the platform's
// restart/dump service.
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/driver_entry.h"
#include "core/log.h"
#include "diag/diag_services.h"
#include "offload/target_dump.h"
#include "platform/kernel/physical_memory.h"
#include "platform/wdf/wdf_miniport.h"

// Ties every call to the service together: registration, state reports, dumps and deregistration
// all pass this same GUID.
const GUID MpSxrClientGuid = {0xE5BDC46A, 0x7C8C, 0x441D, {0xBD, 0xC7, 0x00, 0x93, 0xBE, 0xC8, 0xDA, 0x70}};

namespace {

#define MP_SXR_CALLBACKS_SIZE 56u
#define MP_SXR_STATE_REPORT_SIZE 32u

// Counts "already done" as success, so registering over an earlier initialisation does not fail.
// Other non-zero values, positive ones included, are failures, which is stricter than the sign
// test in CollectSSRDumpFile.
BOOLEAN SxrSucceeded(LONG status) { return status == 0 || status == SXR_STATUS_ALREADY_DONE; }

// Adapter between the service's void callback and the handler below; the handler's 0 or 1 result
// is dropped here.
VOID SxrAppsStateNotification(PVOID Context, ULONG StateId, PVOID StateRecord) {
  WlanSxrAppStateNotificationCallback(Context, StateId, StateRecord);
}

// The first field tells the service how large the table is, so it has to change together with the
// entries. Both callbacks cast their context to PADAPTER, which is why MpRegisterSXR passes
// Adapter as the context.
const SXR_CLIENT_CALLBACKS kCallbacks = {MP_SXR_CALLBACKS_SIZE, SxrAppsStateNotification, nullptr, nullptr,
                                         nullptr, nullptr, WlanMemoryReleaseCallback};

// Needs a mapped area, and DumpMutex once the service can call back. The null address is the mark
// that the other paths test; DumpAreaLength keeps its old value and says nothing about whether the
// area is mapped.
VOID UnmapDumpArea(PADAPTER Adapter) {
  MmUnmapIoSpace(Adapter->DumpAreaAddress, Adapter->DumpAreaLength);
  Adapter->DumpAreaAddress = nullptr;
  Adapter->DumpAreaPhysical = 0;
}

// Adds the reserved range to the memory Windows manages. Afterwards its pages can be used for
// anything, so the driver's mapping must be gone before this call.
VOID ReturnDumpAreaToSystem() {
  PHYSICAL_ADDRESS start;
  start.QuadPart = (LONGLONG)MP_DUMP_AREA_PHYSICAL;
  LARGE_INTEGER length;
  length.QuadPart = MP_DUMP_AREA_LENGTH;
  MmAddPhysicalMemory(&start, &length);
}

}  // namespace

// With the option off, the area is handed to the system and nothing is registered. With it on, the
// area is mapped, cleared and published in the adapter before registration. A failure to map or
// register fails the call with no mapping left behind.
NDIS_STATUS PrepareSXRInterface(PADAPTER Adapter) {
  if (!Adapter->wlanCrashDumpToUefiArea) {
    MP_LOG(MP_DBG_GENERAL, 1, "**** No online dump ***** \n");
    MP_LOG(MP_DBG_GENERAL, 1, "**** Return the memory to OS ***** \n");
    ReturnDumpAreaToSystem();
    return NDIS_STATUS_SUCCESS;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "%s: UEFI CARVE OUT Physical Address = 0x%0x, Length = %d\n", "PrepareSXRInterface",
         (ULONG)MP_DUMP_AREA_PHYSICAL, MP_DUMP_AREA_LENGTH);
  MP_LOG(MP_DBG_GENERAL, 1, "**** UEFI CARVE OUT ***** \n");
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = (LONGLONG)MP_DUMP_AREA_PHYSICAL;
  PVOID mapped = MmMapIoSpace(physical, MP_DUMP_AREA_LENGTH, MmNonCached);
  if (mapped == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: UEFI CARVE OUT Memory map failed\n", "PrepareSXRInterface");
    return NDIS_STATUS_FAILURE;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "%s: UEFI CARVE OUT mapped Address = 0x%0x\n", "PrepareSXRInterface",
         (ULONG)(ULONG_PTR)mapped);
  volatile ULONG* words = (volatile ULONG*)mapped;
  // Clears the area word by word through a volatile pointer, so each store is really issued to the
  // uncached mapping and no old content can pass for a new dump.
  for (ULONG i = 0; i < MP_DUMP_AREA_LENGTH / sizeof(ULONG); i++) words[i] = 0;
  // Set before registration: MpRegisterSXR passes DumpAreaPhysical on, and a callback may look at
  // DumpAreaAddress as soon as the client exists.
  Adapter->DumpAreaAddress = mapped;
  Adapter->DumpAreaLength = MP_DUMP_AREA_LENGTH;
  Adapter->DumpAreaPhysical = MP_DUMP_AREA_PHYSICAL;

  if (MpRegisterSXR(Adapter)) {
    MP_LOG(MP_DBG_GENERAL, 1, "%s: Register Sxr success", "PrepareSXRInterface");
    return NDIS_STATUS_SUCCESS;
  }
  MP_LOG(MP_DBG_GENERAL, 0, "%s: Register Sxr failed", "PrepareSXRInterface");
  // MpRegisterSXR has already undone its own steps when it returns 0, so only the mapping is left
  // to undo.
  UnmapDumpArea(Adapter);
  return NDIS_STATUS_FAILURE;
}

// Runs three steps: initialise the service, create the client, report the registered state. A
// failing step undoes the earlier ones in reverse order, so 0 means nothing stays registered and 1
// means all three succeeded.
ULONG MpRegisterSXR(PADAPTER Adapter) {
  MP_LOG(MP_DBG_GENERAL, 1, "%s Enter , status :%X.\n", "MpRegisterSXR", 1);
  LONG status = SxrInitEntry(WdfDeviceWdmGetDeviceObject((WDFDEVICE)Adapter->WdfDevice), 1);
  if (!SxrSucceeded(status)) {
    MpLogPrint(0, "MP", nullptr, "%s: SxrInit failed, status :%X.\n", "MpRegisterSXR", status);
    return 0;
  }
  CHAR name[SXR_CLIENT_NAME_SIZE] = {};
  RtlStringCbCopyA(name, sizeof(name), MP_SXR_CLIENT_NAME);
  // The physical address is narrowed to 32 bits, so the area has to start below 4 GiB. Its length
  // goes over in pages, not in bytes.
  status = SxrClientInit(&MpSxrClientGuid, name, MP_SXR_CLIENT_TEXT, &kCallbacks, (ULONG)Adapter->DumpAreaPhysical,
                         MP_DUMP_AREA_PAGES, Adapter);
  if (!SxrSucceeded(status)) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: SxrClientInit failed, status :%X.\n", "MpRegisterSXR", status);
    SxrDeinit();
    return 0;
  }
  SXR_CLIENT_STATE report = {};
  report.Size = MP_SXR_STATE_REPORT_SIZE;
  report.ClientGuid = MpSxrClientGuid;
  report.State = MP_SXR_STATE_REGISTERED;
  status = SxrSendState(&report);
  if (!SxrSucceeded(status)) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: SxrSendState failed, status :%X.\n", "MpRegisterSXR", status);
    SxrClientDeinit(&MpSxrClientGuid);
    SxrDeinit();
    return 0;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "%s exit  , status :%X.\n", "MpRegisterSXR", status);
  return 1;
}

// Undoes MpRegisterSXR in reverse order. Failures are only logged, and SxrDeinit runs even when
// removing the client failed.
VOID MpUnRegisterSXR() {
  LONG status = SxrClientDeinit(&MpSxrClientGuid);
  MP_LOG(MP_DBG_GENERAL, 1, "%s: SxrClientDeinit status :0x%X.\n", "MpUnRegisterSXR", status);
  status = SxrDeinit();
  MP_LOG(MP_DBG_GENERAL, 1, "%s: SxrDeinit status :0x%X.\n", "MpUnRegisterSXR", status);
}

// With the flag clear, PrepareSXRInterface registered nothing, so there is nothing to undo.
VOID MpReleaseCrashDumpArea(PADAPTER Adapter) {
  if (!Adapter->wlanCrashDumpToUefiArea) return;
  // The service's memory-release callback may unmap the area at the same time.
  KeWaitForSingleObject(&Adapter->DumpMutex, Executive, KernelMode, FALSE, nullptr);
  if (Adapter->DumpAreaAddress != nullptr) UnmapDumpArea(Adapter);
  KeReleaseMutex(&Adapter->DumpMutex, FALSE);
  // Called after the mutex is released, so a callback still waiting for DumpMutex can get it and
  // finish. It runs even if the callback already gave the area away, because the client is still
  // registered then.
  MpUnRegisterSXR();
}

VOID WlanMemoryReleaseCallback(PVOID Context) {
  PADAPTER adapter = (PADAPTER)Context;
  if (adapter == nullptr) return;
  KeWaitForSingleObject(&adapter->DumpMutex, Executive, KernelMode, FALSE, nullptr);
  // The address decides, not the flag, which stays set after a release. A second call therefore
  // ends here instead of adding the same memory to the system twice.
  if (adapter->DumpAreaAddress == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 1, "%s, wlanCrashDUmpToUefiArea is %d\n", "WlanMemoryReleaseCallback",
           (ULONG)adapter->wlanCrashDumpToUefiArea);
    MP_LOG(MP_DBG_GENERAL, 1, "%s, pWLANCrashdumpVirtualAddress is NULL, return\n", "WlanMemoryReleaseCallback");
    KeReleaseMutex(&adapter->DumpMutex, FALSE);
    return;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "**** Not dump collection allowed. Return the memory to OS ***** \n");
  UnmapDumpArea(adapter);
  ReturnDumpAreaToSystem();
  KeReleaseMutex(&adapter->DumpMutex, FALSE);
  MP_LOG(MP_DBG_GENERAL, 1, "Manually disable wlanCrashDumpToUefiArea in registry \n");
  // Only the registry value changes. The adapter's own flag stays set, so MpReleaseCrashDumpArea
  // still deregisters the client later.
  MpWriteRegistryDWord(MpMiniportDriverHandle, u"wlanCrashDumpToUefiArea", 0);
}

// Returns 0 only for a null context or record; a state that leads to no action is logged and still
// gives 1.
ULONG WlanSxrAppStateNotificationCallback(PVOID Context, ULONG StateId, PVOID StateRecord) {
  PADAPTER adapter = (PADAPTER)Context;
  if (adapter == nullptr || StateRecord == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s, Invalid parameter received from SXR callback\n",
           "WlanSxrAppStateNotificationCallback");
    return 0;
  }
  if (StateId == MP_SXR_STATE_SHUTDOWN_A || StateId == MP_SXR_STATE_SHUTDOWN_B) {
    MpAdapterSetPowerFlags(adapter, MP_ADAPTER_PS_PLATFORM_SHUTDOWN);
  } else if (StateId == MP_SXR_STATE_COLLECT_MMIO && MpDevicePowerState(adapter) == MP_DEVICE_POWER_D0) {
    // Reached only in D0, because the device's registers cannot be read in a lower power state.
    // Holding the mutex keeps the area mapped until the register dump is done.
    KeWaitForSingleObject(&adapter->DumpMutex, Executive, KernelMode, FALSE, nullptr);
    if (adapter->DumpAreaAddress != nullptr) ol_cvn_dump_target_mmio(adapter, 0);
    KeReleaseMutex(&adapter->DumpMutex, FALSE);
  } else {
    MP_LOG(MP_DBG_GENERAL, 1, "%s, StateId = %d, powerState = %d\n", "WlanSxrAppStateNotificationCallback", StateId,
           MpDevicePowerState(adapter));
  }
  return 1;
}

// Once the start has succeeded, the dump is stopped even if adding data failed. The exit message
// shows the status of the last call, so a failed add appears only in its own message.
VOID CollectSSRDumpFile() {
  ULONG value = 0;
  LONG status = SxrDumpStart(&MpSxrClientGuid, &value, 0);
  if (status < 0) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: Start Sxr Dump failed, status = 0x%x", "CollectSSRDumpFile", status);
  } else {
    status = SxrDumpAddDumpData(&MpSxrClientGuid, nullptr, 0, 0, 0);
    if (status < 0) MP_LOG(MP_DBG_GENERAL, 0, "%s: Sxr Dump Add Data failed, status = 0x%x", "CollectSSRDumpFile", status);
    status = SxrDumpStop(&MpSxrClientGuid, 0);
    if (status < 0) MP_LOG(MP_DBG_GENERAL, 0, "%s: Sxr Dump stop failed, status = 0x%x", "CollectSSRDumpFile", status);
  }
  MP_LOG(MP_DBG_GENERAL, 1, "%s: exit, status = 0x%x", "CollectSSRDumpFile", status);
}
