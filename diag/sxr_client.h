// The client library of the platform's restart and dump service: the driver's list of registered clients, the
// connection to the service's device ("\Device\SXRN", reached through its device interface and one query-interface
// request for its function table), and the requests forwarded to it. Registrations and state reports made while
// the service is absent are sent when it connects; a deregistration made then is completed at that connection.
// Every operation runs below dispatch level. The only failure report is the library's own event-tracing provider.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/wdf/wdm_io.h"

// ----- Statuses ------------------------------------------------------------------------------------------------
#define SXR_STATUS_NOT_CONNECTED ((NTSTATUS)0xE00A8100L)    // recorded (or deferred) until the service connects
#define SXR_STATUS_CLIENT_NOT_FOUND ((NTSTATUS)0xE00A8101L)
#define SXR_STATUS_ALREADY_INITIALIZED ((NTSTATUS)0xE00A8103L)
#define SXR_STATUS_NOT_INITIALIZED ((NTSTATUS)0xE00A8104L)
// Initialisation, registration and state reports count this status as success.
#define SXR_STATUS_ALREADY_DONE SXR_STATUS_NOT_CONNECTED

#define SXR_CLIENT_NAME_SIZE 64u
#define SXR_CLIENT_DESCRIPTION_SIZE 128u
#define SXR_CLIENT_STATE_MAX 8u

// The service's device, its interface class and the library's tracing provider.
#define SXR_DEVICE_NAME u"\\Device\\SXRN"
extern const GUID GUID_SXR_NOTIFIER_INTERFACE;  // {59752ED7-B9D5-4121-818D-C69F1E667015}
extern const GUID SXR_TRACE_PROVIDER;           // {57E95397-C84E-4F53-9473-56207AAA5938}

// ----- Records exchanged with the service ----------------------------------------------------------------------
typedef VOID SXR_APPS_STATE_NOTIFICATION_CALLBACK(PVOID Context, ULONG StateId, PVOID StateRecord);
typedef VOID SXR_MEMORY_RELEASE_CALLBACK(PVOID Context);

// A client's callbacks (any may be null).
typedef struct _SXR_CLIENT_CALLBACKS {
  ULONGLONG Size;  // 56
  SXR_APPS_STATE_NOTIFICATION_CALLBACK* AppsStateNotificationCallback;
  PVOID GetFailureRecordCallback;
  PVOID GetMemoryRegionCallback;
  PVOID CommandCallback;
  PVOID SubsystemCheckStateCallback;
  SXR_MEMORY_RELEASE_CALLBACK* MemoryReleaseCallback;
} SXR_CLIENT_CALLBACKS, *PSXR_CLIENT_CALLBACKS;
static_assert(sizeof(SXR_CLIENT_CALLBACKS) == 56, "the callback record is 56 bytes");

typedef struct _SXR_DUMP_SEGMENT {
  ULONGLONG Address;
  ULONGLONG Length;
} SXR_DUMP_SEGMENT, *PSXR_DUMP_SEGMENT;
static_assert(sizeof(SXR_DUMP_SEGMENT) == 16, "a dump segment is 16 bytes");

// A client's state report: 0 to 8.
typedef struct _SXR_CLIENT_STATE {
  ULONGLONG Size;  // 32
  GUID ClientGuid;
  ULONG State;
  ULONG Reserved;
} SXR_CLIENT_STATE, *PSXR_CLIENT_STATE;
static_assert(sizeof(SXR_CLIENT_STATE) == 32, "a state report is 32 bytes");

// The dump-start record: the library writes the client's name into it and touches nothing else.
#define SXR_DUMP_START_NAME_OFFSET 24u

typedef NTSTATUS SXR_CLIENT_INIT(const GUID* ClientGuid, PCSTR Name, PCSTR Description,
                                 const SXR_CLIENT_CALLBACKS* Callbacks, const SXR_DUMP_SEGMENT* Segments,
                                 UCHAR SegmentCount, PVOID Context);
typedef NTSTATUS SXR_CLIENT_DEINIT(const GUID* ClientGuid);
typedef NTSTATUS SXR_SEND_STATE(const SXR_CLIENT_STATE* State);
typedef NTSTATUS SXR_DUMP_START(const GUID* ClientGuid, PVOID Argument, PVOID DumpStartRecord);
typedef NTSTATUS SXR_DUMP_STOP(const GUID* ClientGuid, ULONG_PTR Argument);
typedef NTSTATUS SXR_DUMP_ADD_DATA(const GUID* ClientGuid, PVOID Argument2, PVOID Argument3, ULONG Argument4,
                                   ULONG Argument5);

// The service's function table, filled by its answer to the query-interface request.
typedef struct _SXR_NOTIFIER_INTERFACE {
  INTERFACE Header;  // size 120, version 1; reference and dereference are never called
  SXR_CLIENT_INIT* ClientInit;
  SXR_CLIENT_DEINIT* ClientDeinit;
  SXR_SEND_STATE* SendState;
  PVOID Command;
  PVOID StateRegister;
  PVOID StateDeregister;
  SXR_DUMP_START* DumpStart;
  SXR_DUMP_STOP* DumpStop;
  SXR_DUMP_ADD_DATA* DumpAddData;
  PVOID Reserved[2];
} SXR_NOTIFIER_INTERFACE, *PSXR_NOTIFIER_INTERFACE;
static_assert(sizeof(SXR_NOTIFIER_INTERFACE) == 120, "the service's table is 120 bytes");
#define SXR_NOTIFIER_INTERFACE_VERSION 1

// ----- Operations ------------------------------------------------------------------------------------------------
// Wait non-zero: connect when the service's interface arrives (existing interfaces count); zero: open the service
// now, 0xE00A8100 (and uninitialised) when that fails.
NTSTATUS SxrInit(PDEVICE_OBJECT DeviceObject, ULONG Wait);
// The driver core's name for SxrInit.
inline NTSTATUS SxrInitEntry(PDEVICE_OBJECT DeviceObject, ULONG Wait) { return SxrInit(DeviceObject, Wait); }
NTSTATUS SxrDeinit();
NTSTATUS SxrClientInitMultiSegment(const GUID* ClientGuid, PCSTR Name, PCSTR Description,
                                   const SXR_CLIENT_CALLBACKS* Callbacks, const SXR_DUMP_SEGMENT* Segments,
                                   UCHAR SegmentCount, PVOID Context);
// One segment {address, length}, or none when the length is 0.
NTSTATUS SxrClientInit(const GUID* ClientGuid, PCSTR Name, PCSTR Description, const SXR_CLIENT_CALLBACKS* Callbacks,
                       ULONGLONG SegmentAddress, ULONGLONG SegmentLength, PVOID Context);
NTSTATUS SxrClientDeinit(const GUID* ClientGuid);
NTSTATUS SxrSendState(const SXR_CLIENT_STATE* State);
// Forwarded to the service; apart from the GUID (and the name written into the dump-start record) the library does
// not look at the arguments. Not recorded while the service is absent.
NTSTATUS SxrDumpStart(const GUID* ClientGuid, PVOID Argument, PVOID DumpStartRecord);
NTSTATUS SxrDumpAddDumpData(const GUID* ClientGuid, PVOID Argument2, PVOID Argument3, ULONG Argument4,
                            ULONG Argument5);
NTSTATUS SxrDumpStop(const GUID* ClientGuid, ULONG_PTR Argument);

// Plug-and-play callbacks and work items (exposed for their tests).
NTSTATUS SXRHelperEvtNotifyInterfaceChange(PVOID NotificationStructure, PVOID Context);
NTSTATUS SXRHelperEvtNotifyTargetDeviceChange(PVOID NotificationStructure, PVOID Context);
