// What the driver core uses of the platform clients and diagnostics: the diagnostic control device
// (diag/mp_dev.h), the LTE coexistence client (diag/lte_coex.h), the packet-log tables (diag/pktlog.h) and the
// restart/dump service client, which diag/diag_seams.cpp stands in for until it lands.
#pragma once

#include "core/adapter.h"
#include "platform/wdf/wdf.h"

// ----- Diagnostic control device and LTE coexistence ------------------------------------------------------------
NDIS_STATUS MPRegisterDevice(NDIS_HANDLE MiniportDriverHandle, PADAPTER Adapter, PKMUTEX Mutex);
VOID MPDeregisterDevice(PADAPTER Adapter, PKMUTEX Mutex);
// Negative on failure.
LONG lte_coex_init(PVOID Nic, PVOID* ContextField, WDFDRIVER Driver, PADAPTER Adapter);
LONG lte_coex_Deinit(PADAPTER Adapter);
VOID pktlog_tables_install();

// ----- Restart/dump service client ------------------------------------------------------------------------------
// 0 and this status both mean success for initialisation and registration.
#define SXR_STATUS_ALREADY_DONE ((LONG)0xE00A8100)
#define SXR_CLIENT_NAME_SIZE 64u

typedef VOID SXR_APPS_STATE_NOTIFICATION_CALLBACK(PVOID Context, ULONG StateId, PVOID StateRecord);
typedef VOID SXR_MEMORY_RELEASE_CALLBACK(PVOID Context);

// The callback record a client hands over at registration (56 bytes).
typedef struct _SXR_CLIENT_CALLBACKS {
  ULONG Size;  // 56
  SXR_APPS_STATE_NOTIFICATION_CALLBACK* AppsStateNotificationCallback;
  PVOID GetFailureRecordCallback;
  PVOID GetMemoryRegionCallback;
  PVOID CommandCallback;
  PVOID SubsystemCheckStateCallback;
  SXR_MEMORY_RELEASE_CALLBACK* MemoryReleaseCallback;
} SXR_CLIENT_CALLBACKS, *PSXR_CLIENT_CALLBACKS;
static_assert(sizeof(SXR_CLIENT_CALLBACKS) == 56, "the restart/dump callback record is 56 bytes");

// A client state report (32 bytes).
typedef struct _SXR_STATE_REPORT {
  ULONG Size;  // 32
  GUID ClientGuid;
  ULONG State;
  ULONG Reserved[2];
} SXR_STATE_REPORT, *PSXR_STATE_REPORT;
static_assert(sizeof(SXR_STATE_REPORT) == 32, "a restart/dump state report is 32 bytes");

LONG SxrInitEntry(PDEVICE_OBJECT DeviceObject, ULONG Flags);
LONG SxrClientInit(const GUID* ClientGuid, PCSTR Name, PCSTR Text, const SXR_CLIENT_CALLBACKS* Callbacks,
                   ULONG SegmentPhysicalAddress, ULONG SegmentPages, PVOID Context);
LONG SxrSendState(const SXR_STATE_REPORT* Report);
LONG SxrClientDeinit(const GUID* ClientGuid);
LONG SxrDeinit();
LONG SxrDumpStart(const GUID* ClientGuid, PULONG Value, ULONG Flags);
LONG SxrDumpAddDumpData(const GUID* ClientGuid, PVOID Segment, ULONG Length, ULONG Flags, ULONG Reserved);
LONG SxrDumpStop(const GUID* ClientGuid, ULONG Flags);
