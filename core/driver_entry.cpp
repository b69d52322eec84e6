// Driver entry, registration and unload: where the platform enters and leaves the Wi-Fi miniport.
#include "core/driver_entry.h"

#include "core/adapter.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"

// Brings the miniport up and takes it down again. DriverEntry registers the trace provider,
// creates the WDF driver object, checks the NDIS version and hands NDIS two handler tables,
// through which the platform then calls the rest of the driver. The handles kept here double as
// flags: a non-zero one means there is something to undo, and the cleanup paths reset what they
// release. Apart from that sequence, the trace session's callback turns its filter into one bit
// per event, which logging threads test.
PDRIVER_OBJECT MpDriverObject = nullptr;
REGHANDLE MpEtwRegHandle = 0;
NDIS_HANDLE MpMiniportDriverHandle = nullptr;
KMUTEX MpCntlMutex;
WDFDRIVER MpWdfDriver = nullptr;

volatile UCHAR MpEtwEnableLevel = 0;
volatile ULONGLONG MpEtwEnableMatchAny = 0;
volatile ULONGLONG MpEtwEnableMatchAll = 0;
// This mask is what MpEtwEventIsEnabled tests; the three values above only keep the request it was
// worked out from.
volatile LONG MpEtwEnableBits = 0;

const GUID MpEtwProviderGuid = {0xBB6F5B93, 0x635C, 0x47BE, {0x81, 0x6F, 0xE8, 0x95, 0xE7, 0x70, 0x64, 0xA8}};

// Log-line events: version 0, channel 8, opcode 5, task 0, keyword 0x8000000000000000; levels 1 and 2.
const EVENT_DESCRIPTOR MpEtwEventLogLevel1 = {1, 0, 8, 1, 5, 0, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventLogLevel2 = {2, 0, 8, 2, 5, 0, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventPowerTransition = {3, 0, 8, 4, 0, 1, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventWakeReason = {4, 0, 8, 4, 0, 2, 0x8000000000000000ULL};
// The fields are id, version, channel, level, opcode, task and keyword. The management events
// share task 3 and are told apart by opcode: 1 to 3 for sent frames, 4 to 6 for received ones.
const EVENT_DESCRIPTOR MpEtwEventDeauthSent = {5, 0, 8, 4, 1, 3, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventDisassocSent = {6, 0, 8, 4, 2, 3, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventAuthSent = {7, 0, 8, 4, 3, 3, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventDeauthRecv = {8, 0, 8, 4, 4, 3, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventDisassocRecv = {9, 0, 8, 4, 5, 3, 0x8000000000000000ULL};
const EVENT_DESCRIPTOR MpEtwEventAuthRecv = {10, 0, 8, 4, 6, 3, 0x8000000000000000ULL};

namespace {

// An event missing from this table never gets its enabled bit. Its place in the table does not
// matter, because the bit comes from the event's id.
const EVENT_DESCRIPTOR* const kProviderEvents[] = {
    &MpEtwEventLogLevel1,  &MpEtwEventLogLevel2,    &MpEtwEventPowerTransition, &MpEtwEventWakeReason,
    &MpEtwEventDeauthSent, &MpEtwEventDisassocSent, &MpEtwEventAuthSent,        &MpEtwEventDeauthRecv,
    &MpEtwEventDisassocRecv, &MpEtwEventAuthRecv};

// Is the event selected by the session's level and keywords?
bool EventSelected(const EVENT_DESCRIPTOR* e, UCHAR level, ULONGLONG any, ULONGLONG all) {
  // Level 0 from the session means no level filter. A session at level 3 gets the two log events
  // (levels 1 and 2) but none of the level 4 events.
  if (level != 0 && e->Level > level) return false;
  if (e->Keyword == 0) return true;
  if (any != 0 && (e->Keyword & any) == 0) return false;
  // Every bit of the all-mask must be in the keyword; a mask of 0 lets the event through.
  return (e->Keyword & all) == all;
}

// Records what the enabling session asked for and keeps one enabled bit per event.
VOID MpEtwEnableCallback(LPCGUID, ULONG ControlCode, UCHAR Level, ULONGLONG MatchAnyKeyword,
                         ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR, PVOID) {
  // Control codes other than enable and disable leave the current selection as it is.
  if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
    MpEtwEnableLevel = Level;
    MpEtwEnableMatchAny = MatchAnyKeyword;
    MpEtwEnableMatchAll = MatchAllKeyword;
    // The mask is built in a local and published in one exchange, so a logging thread sees the old
    // set or the new one, never a half-built one. With level 3 and no keyword masks it becomes
    // 0x3, with level 4 it becomes 0x3FF.
    LONG bits = 0;
    for (ULONG i = 0; i < ARRAYSIZE(kProviderEvents); i++) {
      if (EventSelected(kProviderEvents[i], Level, MatchAnyKeyword, MatchAllKeyword))
        bits |= 1L << (kProviderEvents[i]->Id - 1);
    }
    InterlockedExchange(&MpEtwEnableBits, bits);
  } else if (ControlCode == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
    MpEtwEnableLevel = 0;
    MpEtwEnableMatchAny = 0;
    MpEtwEnableMatchAll = 0;
    InterlockedExchange(&MpEtwEnableBits, 0);
  }
}

// Can be called twice or without a registration, as the handle is tested and then zeroed. The mask
// is cleared after unregistering, so an enable that arrives just before cannot leave bits set.
VOID MpEtwUnregisterProvider() {
  if (MpEtwRegHandle != 0) {
    EtwUnregister(MpEtwRegHandle);
    MpEtwRegHandle = 0;
  }
  InterlockedExchange(&MpEtwEnableBits, 0);
}

// Undoes a failed entry: nothing stays registered.
VOID MpEntryCleanup() {
  // The test lets entry call this at a stage where nothing has been registered with NDIS yet.
  if (MpMiniportDriverHandle != nullptr) {
    NdisMDeregisterWdiMiniportDriver(MpMiniportDriverHandle);
    MpMiniportDriverHandle = nullptr;
  }
  MpEtwUnregisterProvider();
}

}  // namespace

// Registered for both cancel handlers, so a cancel from NDIS has no effect here and the OID
// request runs on.
VOID MpEmptyFunction(NDIS_HANDLE, PVOID) {}

// NDIS calls this while registration is still in progress. No optional services are added, and a
// failure status here would make the registration fail.
NDIS_STATUS MPSetOptions(NDIS_HANDLE, NDIS_HANDLE) {
  MpLogPrint(2, "MP", nullptr, "==> %s \n", "MPSetOptions");
  MpLogPrint(2, "MP", nullptr, "<== %s \n", "MPSetOptions");
  return NDIS_STATUS_SUCCESS;
}

NTSTATUS MpCreateWdfDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  // The framework gets no unload callback; DriverUnload ends it through WdfDriverMiniportUnload
  // instead.
  config.EvtDriverUnload = nullptr;
  config.DriverInitFlags = WdfDriverInitNoDispatchOverride;  // NDIS keeps the dispatch table
  config.DriverPoolTag = VK_TAG('C', 'v', 'n', '6');
  return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &MpWdfDriver);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  NTSTATUS status = STATUS_SUCCESS;
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS mchars;
  NDIS_MINIPORT_WDI_CHARACTERISTICS wchars;

  // Comes first so that log lines of the later steps can reach a trace session. The result is
  // ignored: a failure here does not stop the driver from loading.
  if (MpEtwRegHandle == 0) {
    (void)EtwRegister(&MpEtwProviderGuid, MpEtwEnableCallback, nullptr, &MpEtwRegHandle);
  }
  MpDriverObject = DriverObject;

  status = MpCreateWdfDriver(DriverObject, RegistryPath);
  if (!NT_SUCCESS(status)) {
    MpEntryCleanup();
    goto done;
  }

  // The major version is in the high 16 bits and the minor in the low ones: 0x60028 is 6.40, so
  // NDIS 6.30 (0x6001E) is refused.
  if (NdisGetVersion() < MP_MIN_NDIS_VERSION) {
    if (MpDebugComponents() & MP_DBG_GENERAL) {
      MpLogPrint(1, "MP", nullptr, "WDI Driver not supported for NDIS version < 6.4\n");
    }
    MpEntryCleanup();
    status = STATUS_UNSUCCESSFUL;
    goto done;
  }

  // Zeroed first, so a handler that is not set below stays null and NDIS takes it as not supplied.
  // Header revision and size must be changed together.
  NdisZeroMemory(&mchars, sizeof(mchars));
  mchars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
  mchars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  mchars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  mchars.MajorNdisVersion = 6;
  // The minor version is written in hex: 0x32 is 50, which declares NDIS 6.50.
  mchars.MinorNdisVersion = 0x32;
  mchars.MajorDriverVersion = 1;
  mchars.MinorDriverVersion = 9;
  mchars.Flags = 0;
  mchars.SetOptionsHandler = MPSetOptions;
  mchars.UnloadHandler = DriverUnload;
  mchars.OidRequestHandler = MPOidRequest;
  mchars.DevicePnPEventNotifyHandler = MPDevicePnPEvent;
  mchars.ShutdownHandlerEx = MPAdapterShutdown;
  mchars.CancelOidRequestHandler = MpEmptyFunction;
  mchars.DirectOidRequestHandler = MPDirectOidRequest;
  mchars.CancelDirectOidRequestHandler = MpEmptyFunction;
  if (MpDebugComponents() & MP_DBG_MEMORY) MpLogPrint(1, "MP", nullptr, "650_done\n");

  NdisZeroMemory(&wchars, sizeof(wchars));
  wchars.Header.Type = NDIS_OBJECT_TYPE_WDI_CHARACTERISTICS;
  wchars.Header.Revision = NDIS_MINIPORT_WDI_CHARACTERISTICS_REVISION_1;
  wchars.Header.Size = NDIS_SIZEOF_MINIPORT_WDI_CHARACTERISTICS_REVISION_1;
  wchars.WdiVersion = MP_WDI_VERSION;
  wchars.AllocateAdapterHandler = MPWdiAllocateAdapter;
  wchars.FreeAdapterHandler = MPWdiFreeAdapter;
  wchars.OpenAdapterHandler = MPWdiOpenAdapter;
  wchars.CloseAdapterHandler = MPWdiCloseAdapter;
  wchars.StartOperationHandler = MPWdiStartOperation;
  wchars.StopOperationHandler = MPWdiStopOperation;
  wchars.PostMiniportPauseHandler = MPWdiPostPause;
  wchars.PostMiniportRestartHandler = MPWdiPostRestart;
  wchars.AdapterHangDiagnoseHandler = MPWdiAdapterHangDiagnose;
  wchars.TalTxRxInitializeHandler = TalHandler_TalTxRxInitialize;
  wchars.TalTxRxDeinitializeHandler = TalHandler_TalTxRxDeinitialize;
  if (MpDebugComponents() & MP_DBG_GENERAL) {
    MpLogPrint(1, "MP", nullptr, "%s, LE reports WDI Version : 0x%x\n", "DriverEntry", MP_WDI_VERSION);
  }

  status = NdisMRegisterWdiMiniportDriver(DriverObject, RegistryPath, nullptr, &mchars, &wchars,
                                          &MpMiniportDriverHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    // Registration did not happen: there is nothing to deregister.
    MpMiniportDriverHandle = nullptr;
    if (MpDebugComponents() & MP_DBG_GENERAL) {
      MpLogPrint(1, "MP", nullptr, "Failed to register miniport with NDIS WDI. Status = 0x%x\n", status);
    }
    MpEntryCleanup();
    goto done;
  }

  KeInitializeMutex(&MpCntlMutex, 0xFFFF);
  // Needs the handle that registration has just filled in, so it cannot move further up.
  MpReadGlobalDebugSettings(MpMiniportDriverHandle);

// Success and failure both end here; the status is that of the step that decided the outcome.
done:
  MpOsGlobalsInit();
  return status;
}

VOID DriverUnload(PDRIVER_OBJECT) {
  MpLogPrint(2, "MP", nullptr, "==> %s \n", "DriverUnload");
  if (MpDebugComponents() & MP_DBG_GENERAL) MpLogPrint(1, "MP", nullptr, "%s \n", "DriverUnload");
  // With the dispatch table left to NDIS, the framework does not see the unload by itself and has
  // to be told.
  if (MpWdfDriver != nullptr) {
    WdfDriverMiniportUnload(MpWdfDriver);
    MpWdfDriver = nullptr;
  }
  MpGlobalAdapter = nullptr;
  if (MpMiniportDriverHandle != nullptr) {
    NdisMDeregisterWdiMiniportDriver(MpMiniportDriverHandle);
    MpMiniportDriverHandle = nullptr;
  }
  MpLogPrint(2, "MP", nullptr, "<== %s \n", "DriverUnload");
  MpTimerFreeAll();
  MpMemLogDeinit();
  MpReportMemoryLeaks();
  // The trace provider goes last, so the log lines and reports above can still be traced.
  MpEtwUnregisterProvider();
}
