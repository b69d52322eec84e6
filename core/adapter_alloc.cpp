// Adapter allocation, configuration overrides and release: the WDI allocate- and free-adapter handlers.
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/driver_entry.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "core/tracked_memory.h"
#include "diag/diag_services.h"
#include "platform/wdf/wdf_miniport.h"
#include "ports/port_services.h"
#include "wdi/wdi_control.h"

// Builds the per-adapter record in stages and tears it down again. MPWdiAllocateAdapter calls
// WdiAllocateAdapter, which gets a zeroed record with its locks, thread and work items from
// MpAllocateAdapter, then creates the framework device, reads the configuration and hands the
// hardware resources to the NIC. A stage runs only while the status is still success, so a failure
// drops through to MpFreeAdapter, which also serves the normal release. The registry configuration
// has to be loaded before its values are copied into the adapter, and the NIC has to exist before
// resources are parsed.
static_assert(sizeof(ADAPTER) <= MP_ADAPTER_ALLOCATION_SIZE, "the adapter record fits its allocation");

#define MP_ADAPTER_MUTEX_LEVEL 0xFFFFu

namespace {

// Defaults of the TCP checksum and encapsulation offload settings.
const UCHAR kOffloadDefaults[MP_OFFLOAD_SETTING_COUNT] = {0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
#define MP_OFFLOAD_SETTINGS_EXTRA_DEFAULT 0x20u

// Returns null on failure and otherwise memory that is zero throughout. The callers store the
// result in the adapter, whose MpFreeAdapter releases it.
PVOID AllocateZeroed(PADAPTER Adapter, ULONG Size, PCSTR Function) {
  PVOID p = MpAllocateMemory(Adapter->MiniportAdapterHandle, Size, MP_ADAPTER_TAG, NormalPoolPriority, Function,
                             __LINE__, 0);
  if (p != nullptr) RtlZeroMemory(p, Size);
  return p;
}

// A configured length of 0 switches the buffer off. Any other length is raised to at least 10240
// bytes and written back to the configuration, so 4096 becomes 10240 while 20000 stays as it is.
VOID AllocatePciRealBuffer(PADAPTER Adapter, MpConfigGroup0* g0) {
  if (g0->EnablePciRealBufLen == 0) return;
  if (g0->EnablePciRealBufLen < MP_PCI_REAL_BUFFER_MIN) g0->EnablePciRealBufLen = MP_PCI_REAL_BUFFER_MIN;
  MP_LOG(MP_DBG_GENERAL, 1, "pMpConfParam->PciRealBufLen = %d\n", g0->EnablePciRealBufLen);
  // Not having the buffer only costs the diagnostics that use it.
  Adapter->PciRealBuffer = AllocateZeroed(Adapter, g0->EnablePciRealBufLen, "WdiAllocateAdapter");
  // The length follows the pointer: it is 0 when the allocation failed, so a nonzero length
  // implies a buffer.
  Adapter->PciRealBufferLength = Adapter->PciRealBuffer != nullptr ? g0->EnablePciRealBufLen : 0;
}

// Sets up 256 descriptors, each pointing at its own slice of one shared block. On FALSE the
// adapter may already own the first allocation; the caller turns FALSE into a failed status and
// MpFreeAdapter then releases it.
BOOLEAN AllocateEventRecorder(PADAPTER Adapter) {
  // 256 records of 1500 bytes make 384000 bytes in one allocation; the descriptors below take
  // another 4096.
  const ULONG total = MP_FW_EVENT_RECORD_COUNT * MP_FW_EVENT_RECORD_SIZE;
  PUCHAR buffers = (PUCHAR)AllocateZeroed(Adapter, total, "WdiAllocateAdapter");
  if (buffers == nullptr) return FALSE;
  // Stored before the second allocation is tried, because a failure there returns at once and the
  // buffer would otherwise have no owner.
  Adapter->FwEventRecordBuffers = buffers;
  auto* descriptors = (PMP_FW_EVENT_DESCRIPTOR)AllocateZeroed(
      Adapter, MP_FW_EVENT_RECORD_COUNT * MP_FW_EVENT_DESCRIPTOR_SIZE, "WdiAllocateAdapter");
  if (descriptors == nullptr) return FALSE;
  Adapter->FwEventRecordDescriptors = descriptors;
  MP_LOG(MP_DBG_GENERAL, 1, "TotalLogBuffer 0x%X \n", total);
  for (ULONG i = 0; i < MP_FW_EVENT_RECORD_COUNT; i++) {
    // Record 2 starts at byte 3000, and record 255 at 382500, ending exactly at the block's 384000
    // bytes. The slices are not separate allocations and must not be freed one by one.
    descriptors[i].Buffer = buffers + MP_FW_EVENT_RECORD_SIZE * i;
    descriptors[i].Length = 0;
    MP_LOG(MP_DBG_GENERAL, 2, "pLogBuffer[%d] 0x%X  \n", i, (ULONG)(ULONG_PTR)descriptors[i].Buffer);
  }
  Adapter->FwEventRecordWriteIndex = 0;
  Adapter->FwEventRecordReadIndex = 0;
  return TRUE;
}

}  // namespace

// The inner routine returns only a pointer, so whatever went wrong there reaches the platform as
// NDIS_STATUS_FAILURE; the precise reason is in the event log and the debug output.
NDIS_STATUS MPWdiAllocateAdapter(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                                 struct _NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters,
                                 struct _NDIS_WDI_INIT_PARAMETERS* NdisWdiInitParameters,
                                 PNDIS_HANDLE MiniportAdapterContext) {
  MP_LOG(MP_DBG_GENERAL, 1, "%s, UE WDI Version : 0x%x\n", "MPWdiAllocateAdapter",
         NdisWdiInitParameters != nullptr ? NdisWdiInitParameters->WdiVersion : 0);
  PADAPTER adapter = WdiAllocateAdapter(MiniportAdapterHandle, MiniportDriverContext, MiniportInitParameters);
  if (adapter == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: Failed to allocate AdapterContext\n", "MPWdiAllocateAdapter");
    return NDIS_STATUS_FAILURE;
  }
  // The platform hands its registration-attributes record through the out parameter.
  auto* attributes = reinterpret_cast<PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>(MiniportAdapterContext);
  // The record is cleared first, so fields not set here reach the platform as zero. Its context
  // field carries the adapter pointer that comes back in the open, close and free handlers.
  if (attributes != nullptr) {
    NdisZeroMemory(attributes, sizeof(*attributes));
    attributes->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    attributes->Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes->MiniportAdapterContext = adapter;
    attributes->AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    attributes->CheckForHangTimeInSeconds = MP_CHECK_FOR_HANG_SECONDS;
    attributes->InterfaceType = NdisInterfacePci;
    // 0x6001E is major version 6, minor 30. The no-pause-on-suspend flag belongs to revision 2 of
    // the record, so revision and flag are raised together and older platforms keep revision 1.
    if (NdisGetVersion() >= MP_NDIS_VERSION_630) {
      attributes->Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2;
      attributes->AttributeFlags |= NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND;
    }
  }
  if (NdisWdiInitParameters != nullptr) {
    // The adapter keeps its own copy because open and close later call their completion handlers
    // through it. Without parameters the area stays zero from allocation, and those handlers are
    // then skipped as null.
    NdisMoveMemory(adapter->WdiInitParameters, NdisWdiInitParameters, MP_WDI_INIT_PARAMETERS_SIZE);
  }
  return NDIS_STATUS_SUCCESS;
}

// Returns a fully configured adapter or null. On failure everything built so far has been released
// and one error-log entry written, so the caller has nothing to clean up.
PADAPTER WdiAllocateAdapter(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS InitParameters) {
  PADAPTER adapter = nullptr;
  ULONG errorCode = 0;
  ULONG errorValue = 0;
  MpLogPrint(2, "MP", nullptr, "==> %s \n", "WdiAllocateAdapter");
  MP_LOG(MP_DBG_GENERAL, 1, "MiniportAdapterHandle: %p\n", MiniportAdapterHandle);

  NDIS_STATUS status = MpAllocateAdapter(MiniportAdapterHandle, &adapter);
  if (status == NDIS_STATUS_SUCCESS) {
    // Published early, while later stages can still fail; MpFreeAdapter takes the pointer back if
    // it still names this adapter.
    MpGlobalAdapter = adapter;
    LARGE_INTEGER uptime;
    NdisGetSystemUpTimeEx(&uptime);
    adapter->AllocationUptime = (ULONGLONG)uptime.QuadPart;
    adapter->MiniportAdapterHandle = MiniportAdapterHandle;
    MpMemLogInit(MiniportAdapterHandle);
    MpSetDevicePowerState(adapter, MP_DEVICE_POWER_D0);
    status = MpCreateWdfDevice(adapter);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    // The groups have to be filled before MpReadStaticOverrides copies them into adapter fields
    // and before the two optional buffers look up their settings. With the order reversed the
    // adapter would run on the values the groups held before the registry was read.
    MpReadRegistryConfiguration(adapter);
    // The report setting is cleared only when the ETW bypass is off and the event is not enabled;
    // either one leaves the configured value standing.
    if (!MpDebugBypassEtw() && !MpEtwEventIsEnabled(1)) {
      ((MpConfigGroup7*)MpGetConfigGroup(adapter, MP_REG_GROUP_FW_LOG))->reportEnable = 0;
    }
    MpReadTestRegConfiguration(adapter);
    pktlog_tables_install();
    MpReadStaticOverrides(adapter, MP_REG_GROUP_GLOBAL);

    MpConfigGroup0* g0 = (MpConfigGroup0*)MpGetConfigGroup(adapter, MP_REG_GROUP_GLOBAL);
    AllocatePciRealBuffer(adapter, g0);
    // Only the exact value 1 asks for the recorder. Unlike the PCI buffer above, a recorder that
    // was asked for and cannot be allocated fails the whole adapter.
    if (g0->recEventEnable == 1 && !AllocateEventRecorder(adapter)) status = NDIS_STATUS_RESOURCES;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    MpReadLeHangDetection(adapter);
    // This step and the next receive the two error variables, so a failure here can name its cause
    // in the log entry written at the end.
    status = Hw11ReadNicPciConfig(adapter->pNic, &errorCode, &errorValue);
    if (status == NDIS_STATUS_SUCCESS) {
      // Without init parameters the list is null, which counts as zero descriptors: the result is
      // a resource conflict with error value 107, no interrupt.
      status = MpAddAdapterResources(adapter, InitParameters != nullptr ? InitParameters->AllocatedResources : nullptr,
                                     &errorCode, &errorValue);
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    adapter->NloMode = MP_NLO_MODE_DEFAULT;
    adapter->PendingCountryCode = 0;
    MpLogPrint(2, "MP", nullptr, "<== %s \n", "WdiAllocateAdapter");
    return adapter;
  }

  // MpAllocateAdapter releases its own failed record and leaves this pointer null, so only a
  // failure in a later stage frees here and nothing is freed twice.
  if (adapter != nullptr) MpFreeAdapter(adapter);
  // The entry carries one value. Code and value are both still 0 when the failure came before the
  // PCI configuration step.
  NdisWriteErrorLogEntry(MiniportAdapterHandle, errorCode, 1, errorValue);
  MpLogPrint(2, "MP", nullptr, "<== %s \n", "WdiAllocateAdapter");
  return nullptr;
}

// On success the caller owns the record. On failure the out pointer is null and the record is
// already gone, so the caller must not free it.
NDIS_STATUS MpAllocateAdapter(NDIS_HANDLE MiniportAdapterHandle, PADAPTER* Adapter) {
  *Adapter = nullptr;
  // The allocation uses the fixed 78200 bytes rather than the size of the structure; the assertion
  // at the top keeps a growing structure from overrunning it.
  PADAPTER a = (PADAPTER)MpAllocateMemory(MiniportAdapterHandle, MP_ADAPTER_ALLOCATION_SIZE, MP_ADAPTER_TAG,
                                          NormalPoolPriority, "MpAllocateAdapter", __LINE__, 0);
  if (a == nullptr) {
    MP_LOG(MP_DBG_GENERAL, 0, "MpAllocateAdapter: Failed to allocate %d bytes for ADAPTER\n",
           MP_ADAPTER_ALLOCATION_SIZE);
    return NDIS_STATUS_RESOURCES;
  }
  // The release path depends on this: it tests pNic and WdfDevice for null to learn whether they
  // were ever created, and garbage there would be taken for live objects.
  NdisZeroMemory(a, MP_ADAPTER_ALLOCATION_SIZE);
  InitializeListHead(&a->AdapterListLink);
  a->MiniportAdapterHandle = MiniportAdapterHandle;
  // Joined to the list before the first step that can fail, so the removal in MpFreeAdapter has a
  // matching entry on every error path below.
  MpAdapterListAdd(a);

  // The locks, events and mutexes here need no status check. They are all initialised before the
  // work-item thread starts, so nothing running on it can meet one that is not ready.
  NdisAllocateSpinLock(&a->FwEventRecordLock);
  NdisAllocateSpinLock(&a->StatusLock);
  NdisAllocateSpinLock(&a->FreqAvoidLock);
  NdisAllocateSpinLock(&a->PreferredGoLock);
  // Notification events stay signalled until someone resets them. ReviveClosedAdapter therefore
  // resets these four by hand before the adapter is opened again.
  KeInitializeEvent(&a->RefCountZeroEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&a->SgDmaDrainEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&a->PauseDrainEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&a->PauseCompleteEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&a->AdapterMutex, MP_ADAPTER_MUTEX_LEVEL);
  KeInitializeMutex(&a->PowerRecoveryMutex, MP_ADAPTER_MUTEX_LEVEL);
  KeInitializeMutex(&a->DumpMutex, MP_ADAPTER_MUTEX_LEVEL);
  KeInitializeMutex(&a->ConnectMutex, MP_ADAPTER_MUTEX_LEVEL);
  KeInitializeMutex(&a->PortMutex, MP_ADAPTER_MUTEX_LEVEL);
  KeInitializeMutex(&a->PortConfigMutex, MP_ADAPTER_MUTEX_LEVEL);
  a->BeaconOwnership = 1;

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // From here on steps can fail. The status variable carries the first failure past the remaining
  // steps to the single cleanup at the end.
  a->PortListLock = NdisAllocateRWLock(MiniportAdapterHandle);
  if (a->PortListLock == nullptr) status = NDIS_STATUS_RESOURCES;

  if (status == NDIS_STATUS_SUCCESS) {
    status = MpWorkItemThreadStart(a);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "Workitem Thread Create fail\n");
  }
  if (status == NDIS_STATUS_SUCCESS) {
    status = Mp11AllocatStaticConfiguration(a);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_GENERAL, 0, "Mp11AllocatStaticConfiguration failed with status 0x%08x\n", status);
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    status = Mp11AllocatTestConfiguration(a);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_GENERAL, 0, "Mp11AllocatTestConfiguration failed with status 0x%08x\n", status);
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    a->Dot11ResetWorkItem = MpWorkItemAlloc(MiniportAdapterHandle);
    if (a->Dot11ResetWorkItem == nullptr) {
      MP_LOG(MP_DBG_GENERAL, 0, "Failed to allocate Dot11 Reset Workitem \n");
      status = NDIS_STATUS_RESOURCES;
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    a->NdisResetWorkItem = MpWorkItemAlloc(MiniportAdapterHandle);
    if (a->NdisResetWorkItem == nullptr) {
      MP_LOG(MP_DBG_GENERAL, 0, "Failed to allocate Ndis Reset Workitem \n");
      status = NDIS_STATUS_RESOURCES;
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    a->DeferredOidWorkItem = MpWorkItemAlloc(MiniportAdapterHandle);
    // The second item is tried only when the first was allocated; if either is missing the adapter
    // fails, and MpFreeAdapter is handed whatever was obtained.
    if (a->DeferredOidWorkItem != nullptr) a->CoexWorkItem = MpWorkItemAlloc(MiniportAdapterHandle);
    if (a->DeferredOidWorkItem == nullptr || a->CoexWorkItem == nullptr) {
      MP_LOG(MP_DBG_GENERAL, 0, "Failed to allocate deferred OID workitem\n");
      status = NDIS_STATUS_RESOURCES;
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    // The WDI command slots, their locks and the command history.
    status = MpWdiAllocateAdapterState(a);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "MpWdiAllocateAdapterState failed with status 0x%08x\n", status);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    // The NIC comes last, when the locks, the configuration and the command state of the adapter
    // it is given are in place.
    status = Hw11AllocateNic(MiniportAdapterHandle, (PNIC*)&a->pNic, a);
    if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_GENERAL, 0, "Hw11AllocateNic failed with status 0x%08x\n", status);
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // This frees the record itself as well, so it must not be touched afterwards. The out pointer
    // still holds the null set at entry.
    MpFreeAdapter(a);
    return status;
  }
  *Adapter = a;
  return NDIS_STATUS_SUCCESS;
}

// Reads one integer from the driver's own configuration instead of the adapter's. The output is
// written only on success, so a caller's preset value survives a missing entry or one of another
// type.
NDIS_STATUS MpReadMiniportDriverDWORDValueKey(PADAPTER, PCWSTR ValueName, PULONG Value) {
  if (MpMiniportDriverHandle == nullptr) return NDIS_STATUS_FAILURE;
  NDIS_CONFIGURATION_OBJECT object;
  NdisZeroMemory(&object, sizeof(object));
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
  // Opening with the driver handle is what selects the driver-wide parameters; an adapter handle
  // would open that adapter's settings.
  object.NdisHandle = MpMiniportDriverHandle;
  object.Flags = 0;
  NDIS_HANDLE configuration = nullptr;
  NDIS_STATUS status = NdisOpenConfigurationEx(&object, &configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s:Unable to Open Configuration (%X)\n", "MpReadMiniportDriverDWORDValueKey", status);
    return status;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, ValueName);
  PNDIS_CONFIGURATION_PARAMETER parameter = nullptr;
  status = NDIS_STATUS_FAILURE;
  NdisReadConfiguration(&status, &parameter, configuration, &name, NdisParameterInteger);
  // A value stored with another type is not an integer setting.
  if (status == NDIS_STATUS_SUCCESS && (parameter == nullptr || (parameter->ParameterType != NdisParameterInteger &&
                                                                 parameter->ParameterType != NdisParameterHexInteger))) {
    status = NDIS_STATUS_FAILURE;
  }
  // The parameter belongs to the open configuration and is gone once that is closed, so its value
  // has to be copied out first.
  if (status == NDIS_STATUS_SUCCESS) *Value = parameter->ParameterData.IntegerData;
  NdisCloseConfiguration(configuration);
  return status;
}

// Takes a snapshot of the group into the adapter, then lets three driver-wide registry values
// override it. A missing registry value is no failure and the routine returns success in every
// case. The group passed in must be the global one, since it is read with that layout.
NDIS_STATUS MpReadStaticOverrides(PADAPTER Adapter, ULONG ConfigGroup) {
  MpConfigGroup0* g0 = (MpConfigGroup0*)MpGetConfigGroup(Adapter, ConfigGroup);
  Adapter->ReceiveBuffers = g0->ReceiveBuffers;
  Adapter->TransmitBuffers = g0->TransmitBuffers;
  Adapter->RadioEnable = g0->radioEnable;
  Adapter->RadioEnableInterval = g0->radioEnableInterval;
  Adapter->OverrideTxOk = g0->OverrideTxOk;
  Adapter->NaNMaxReqs = g0->NaNMaxReqs;
  Adapter->wapiEnable = g0->wapiEnable;
  Adapter->EnableUpdateRSSI = g0->EnableUpdateRSSI;
  Adapter->BeaconInterval = g0->BeaconInterval;
  Adapter->HwPatchDebug = g0->HwPatchDebug;
  Adapter->KivrelEnable = g0->KivrelEnable;
  Adapter->AdjustRSSI = (LONG)g0->AdjustRSSI;
  Adapter->ocsEnable = g0->ocsEnable;
  Adapter->EnableSmartGO = g0->EnableSmartGO;
  Adapter->D3TimingOpEnable = g0->D3TimingOpEnable;
  Adapter->TxBfee = g0->TxBfee;
  Adapter->TxBfeeEnable = g0->TxBfeeEnable;
  Adapter->TXBF_WAR = g0->TXBF_WAR;
  Adapter->P2pWFDPerf = g0->P2pWFDPerf;
  Adapter->disableRegdmnIoctl = g0->disableRegdmnIoctl;
  Adapter->g11bNicState = g0->g11bNicState;
  Adapter->g11aNicState = g0->g11aNicState;
  Adapter->g11gNicState = g0->g11gNicState;
  Adapter->g11nNicState = g0->g11nNicState;
  Adapter->IdlePowerSave = g0->IdlePowerSave;
  Adapter->ProtocolPowerSave = g0->ProtocolPowerSave;
  Adapter->enableRssiRoaming = g0->enableRssiRoaming;
  Adapter->attachRetryCnt = g0->attachRetryCnt;
  Adapter->WaitTargetEventTime = g0->WaitTargetEventTime;
  Adapter->enableTCPChkSumOffload = g0->enableTCPChkSumOffload;
  Adapter->enableActionFrame = g0->enableActionFrame;
  Adapter->enableHessidConnection = g0->enableHessidConnection;
  Adapter->bvtWAR = g0->bvtWAR;
  Adapter->enableDMAv3 = g0->enableDMAv3;
  Adapter->NumOfMapRegisters = g0->NumOfMapRegisters;
  Adapter->TxBatchSize = g0->TxBatchSize;
  Adapter->RecEventEnable = g0->recEventEnable;
  Adapter->DataProtocolPrint = g0->dataProtocolPrint;

  // The debug settings are not kept in the adapter; they act on the whole driver.
  MpSetDebugLevel(g0->MPGlobalDebugLevel);
  MpSetDebugComponents(g0->MPGlobalDebugComponents);
  MPGlobalDebugPrint = g0->MPGlobalDebugPrint;

  // P2P needs the third port, so it switches that setting on in the configuration before the test
  // below reads it. With P2pDevEnable 1 and ThirdPortEnable 0, the third-port fields still all
  // become 1. MpAdoptRadioCapabilities may take this back at open.
  if (g0->P2pDevEnable) {
    MP_LOG(MP_DBG_GENERAL, 1, "Enabled Win7 P2pDev feature.\n");
    Adapter->P2pDevEnabled = 1;
    g0->ThirdPortEnable = 1;
  }
  if (g0->ThirdPortEnable) {
    MP_LOG(MP_DBG_GENERAL, 1, "Enabled Win7 TirdPortEnable feature.\n");
    Adapter->ThirdPortEnabled = 1;
    Adapter->ThirdPortApFlag = 1;
    Adapter->ThirdPortDataPathFlag = 1;
  } else {
    Adapter->ThirdPortApFlag = 0;
    Adapter->ThirdPortDataPathFlag = 0;
  }
  Adapter->StaScanSetting = MP_STA_SCAN_SETTING;

  ULONG value = 0;
  NDIS_STATUS status = MpReadMiniportDriverDWORDValueKey(Adapter, u"DriverMode", &value);
  if (status == NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 1, "Driver mode override in static path: old:%d new:%d\n", g0->DriverMode, value);
    // Written to the configuration first and copied to the adapter below, so both hold the same
    // mode whether or not an override was found.
    g0->DriverMode = value;
  } else {
    MP_LOG(MP_DBG_GENERAL, 1, "Driver mode override fail, error:%x\n", status);
  }
  Adapter->DriverMode = g0->DriverMode;

  value = 0;
  if (MpReadMiniportDriverDWORDValueKey(Adapter, u"bugcheckInMemLeak", &value) == NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 1, "Driver bugcheckInMemLeak override in static path: old:%d new:%d\n",
           (ULONG)bugcheckInMemLeak, value);
    // Only the low byte counts: 1 gives 1, but 0x100 gives 0. The crash dump switch below differs,
    // taking any nonzero value as on.
    bugcheckInMemLeak = (BOOLEAN)(value & 0xFF);
  }

  // On by default, so only a registry value of 0 turns it off; a missing value leaves it at 1.
  Adapter->wlanCrashDumpToUefiArea = 1;
  value = 0;
  if (MpReadMiniportDriverDWORDValueKey(Adapter, u"wlanCrashDumpToUefiArea", &value) == NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_GENERAL, 1, "wlanCrashDumpToUefiArea registry key value: %d\n", value);
    Adapter->wlanCrashDumpToUefiArea = value != 0;
  }
  MP_LOG(MP_DBG_GENERAL, 1, "wlanCrashDumpToUefiArea value: %d\n", (ULONG)Adapter->wlanCrashDumpToUefiArea);

  NdisMoveMemory(Adapter->OffloadSettings, kOffloadDefaults, sizeof(kOffloadDefaults));
  Adapter->OffloadSettingsExtra = MP_OFFLOAD_SETTINGS_EXTRA_DEFAULT;
  return NDIS_STATUS_SUCCESS;
}

// NDIS already owns the device stack, so the framework device is created over the existing device
// objects instead of making new ones. On failure WdfDevice stays null and there is nothing to
// delete later.
NDIS_STATUS MpCreateWdfDevice(PADAPTER Adapter) {
  PDEVICE_OBJECT pdo = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT next = nullptr;
  NdisMGetDeviceProperty(Adapter->MiniportAdapterHandle, &pdo, &fdo, &next, nullptr, nullptr);
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceMiniportCreate(MpWdfDriver, WDF_NO_OBJECT_ATTRIBUTES, fdo, next, pdo, &device);
  if (!NT_SUCCESS(status)) {
    MP_LOG(MP_DBG_GENERAL, 0, "%s: WdfDeviceMiniportCreate failed with status 0x%08x\n", "MpCreateWdfDevice", status);
    return status;
  }
  Adapter->WdfDevice = device;
  return NDIS_STATUS_SUCCESS;
}

// Both close and free come here. Clearing the handle makes a second call do nothing, and the null
// also tells ReviveClosedAdapter to create a new device at the next open.
VOID MpDeleteWdfDevice(PADAPTER Adapter) {
  if (Adapter->WdfDevice == nullptr) return;
  WdfObjectDelete((WDFOBJECT)Adapter->WdfDevice);
  Adapter->WdfDevice = nullptr;
}

// Offers each descriptor to the NIC and then checks the kinds it accepted: there must be an
// interrupt and memory, and no port.
NDIS_STATUS MpAddAdapterResources(PADAPTER Adapter, PNDIS_RESOURCE_LIST Resources, PULONG ErrorCode,
                                  PULONG ErrorValue) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  BOOLEAN port = FALSE;
  BOOLEAN interrupt = FALSE;
  BOOLEAN memory = FALSE;
  ULONG count = Resources != nullptr ? Resources->Count : 0;
  for (ULONG i = 0; i < count; i++) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR d = &Resources->PartialDescriptors[i];
    NDIS_STATUS parsed = Hw11ParseResource((PNIC)Adapter->pNic, d);
    if (parsed == NDIS_STATUS_SUCCESS) {
      // Only accepted descriptors count. One the NIC leaves unused does not satisfy the need for
      // an interrupt or memory.
      if (d->Type == CmResourceTypePort) port = TRUE;
      if (d->Type == CmResourceTypeInterrupt) interrupt = TRUE;
      if (d->Type == CmResourceTypeMemory) memory = TRUE;
    } else if (parsed != MP_STATUS_RESOURCE_NOT_USED) {
      // A descriptor the NIC merely leaves unused is no failure of the walk; only a refusal is.
      MP_LOG(MP_DBG_GENERAL, 0, "Failed to add adapter resource. Status = 0x%08x\n", parsed);
      status = parsed;
      break;
    }
  }
  // Even with a valid set the status may be a refusal met later in the walk. Otherwise the error
  // value is chosen in order: an accepted port gives 103, an interrupt without memory 108, and no
  // interrupt 107.
  if (interrupt && memory && !port) return status;
  *ErrorCode = NDIS_ERROR_CODE_RESOURCE_CONFLICT;
  *ErrorValue = port ? MP_RESOURCE_ERROR_PORT : interrupt ? MP_RESOURCE_ERROR_NO_MEMORY : MP_RESOURCE_ERROR_NO_INTERRUPT;
  // This replaces a refusal recorded in the walk: if the first descriptor is refused, the caller
  // sees the conflict with value 107, and only the debug log has the original status.
  return NDIS_STATUS_RESOURCE_CONFLICT;
}

VOID MpFreeAdapter(PADAPTER Adapter) {
  // An adapter freed without having been opened (or after a failed allocation) still has its work-item thread
  // and its framework device.
  MpWorkItemThreadStop(Adapter);
  // Both threads are stopped before anything is freed, since work running on them could still use
  // the NIC, the work items or the configuration.
  MpDeferThreadStop(Adapter);
  MpDeleteWdfDevice(Adapter);
  if (Adapter->pNic != nullptr) {
    Hw11FreeNic((PNIC)Adapter->pNic);
    Adapter->pNic = nullptr;
  }
  MpWorkItemFree(Adapter->Dot11ResetWorkItem);
  MpWorkItemFree(Adapter->NdisResetWorkItem);
  MpWorkItemFree(Adapter->DeferredOidWorkItem);
  MpWorkItemFree(Adapter->CoexWorkItem);
  MpFreeMemory(Adapter->pStaticConfig);
  MpFreeMemory(Adapter->FwEventRecordBuffers);
  MpFreeMemory(Adapter->FwEventRecordDescriptors);
  MpFreeMemory(Adapter->pTestConfig);
  MpFreeMemory(Adapter->PciRealBuffer);
  MpFreeMemory(Adapter->WfdIeStore);
  MpWdiFreeAdapterState(Adapter);
  NdisFreeRWLock(Adapter->PortListLock);
  // Taken off the list while the record is still valid, because the link is part of the memory
  // freed below.
  MpAdapterListRemove(Adapter);
  // Nothing may reach the adapter through the driver-wide pointer once it is gone.
  InterlockedCompareExchangePointer((PVOID volatile*)&MpGlobalAdapter, nullptr, Adapter);
  // Last, as every step above reads its pointers from this record.
  MpFreeMemory(Adapter);
}

// Normally follows a close, which has already stopped the threads and deleted the framework
// device; the release steps then find no device handle left.
VOID MPWdiFreeAdapter(NDIS_HANDLE MiniportAdapterContext) {
  MpLogPrint(0, "MP", nullptr, "%s\n", "MPWdiFreeAdapter");
  if (MiniportAdapterContext == nullptr) return;
  MpFreeAdapter((PADAPTER)MiniportAdapterContext);
}
