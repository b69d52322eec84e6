// Framework devices, control devices, I/O queues and requests, file objects, query interfaces, I/O targets,
// memory objects and registry keys, as framework drivers use them. Simulated peers and tests reach these devices
// through platform/wdf/sim_wdf_io.h.
#pragma once

#include "platform/wdf/wdf.h"
#include "platform/wdf/wdm_io.h"

// ----- Device initialisation ---------------------------------------------------------------------------------
typedef enum _WDF_DEVICE_IO_TYPE {
  // Zero is the undefined value, so a zero-filled field never reads as a real buffering choice;
  // the usable ones follow as Neither 1, Buffered 2 and Direct 3.
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither,
  WdfDeviceIoBuffered,
  WdfDeviceIoDirect,
} WDF_DEVICE_IO_TYPE;

typedef enum _WDF_FILEOBJECT_CLASS {
  WdfFileObjectInvalid = 0,
  WdfFileObjectNotRequired = 1,
  // This class and the next tell the framework which FILE_OBJECT context field it may use for its
  // own bookkeeping, so the driver must leave that field alone.
  WdfFileObjectWdfCanUseFsContext = 2,
  WdfFileObjectWdfCanUseFsContext2 = 3,
  WdfFileObjectWdfCannotUseFsContexts = 4,
} WDF_FILEOBJECT_CLASS;

// The default is 2, not 0. A field of this type that was only zeroed therefore holds WdfFalse, an
// explicit refusal, which is why the INIT helpers below assign WdfUseDefault by hand.
typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE;

// The create callback owns Request and must complete it; until then the open stays pending.
typedef VOID EVT_WDF_DEVICE_FILE_CREATE(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
// Close follows cleanup: cleanup runs when the last handle goes away, close when the last
// reference does. Neither gets a request, so there is nothing to complete.
typedef VOID EVT_WDF_FILE_CLOSE(WDFFILEOBJECT FileObject);
typedef VOID EVT_WDF_FILE_CLEANUP(WDFFILEOBJECT FileObject);

typedef struct _WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  EVT_WDF_DEVICE_FILE_CREATE* EvtDeviceFileCreate;
  EVT_WDF_FILE_CLOSE* EvtFileClose;
  EVT_WDF_FILE_CLEANUP* EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;

// Call this before setting any field by hand, since it wipes the whole structure. A callback the
// driver does not need may be null.
inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, EVT_WDF_DEVICE_FILE_CREATE* create,
                                       EVT_WDF_FILE_CLOSE* close, EVT_WDF_FILE_CLEANUP* cleanup) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
  // Needed after the memset, because zero here would mean WdfFalse.
  c->AutoForwardCleanupClose = WdfUseDefault;
  // Zero would be WdfFileObjectInvalid, so a real class has to be set. This one claims neither
  // FILE_OBJECT context field; a driver that knows better overwrites it afterwards.
  c->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
}

// Each value is one more than its D number: D0 is 1 and D3 is 4. D3Final is 5, a separate value
// for the last power-down, so code testing for D3 must consider both.
typedef enum _WDF_POWER_DEVICE_STATE { WdfPowerDeviceInvalid = 0, WdfPowerDeviceD0, WdfPowerDeviceD1,
                                       WdfPowerDeviceD2, WdfPowerDeviceD3, WdfPowerDeviceD3Final } WDF_POWER_DEVICE_STATE;
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
// Returns nothing because the device is already gone; the driver can only react, not refuse.
typedef VOID EVT_WDF_DEVICE_SURPRISE_REMOVAL(WDFDEVICE Device);

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  EVT_WDF_DEVICE_D0_EXIT* EvtDeviceD0Exit;
  EVT_WDF_DEVICE_SURPRISE_REMOVAL* EvtDeviceSurpriseRemoval;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;
// Leaves both callbacks null. Assign the wanted ones after this call, then pass the structure to
// WdfDeviceInitSetPnpPowerEventCallbacks.
inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
}

// This and the other WdfDeviceInit calls work on the init structure, so they must come before
// WdfDeviceCreate, which takes it over.
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks);
// Covers read and write requests; a device control request takes its buffering from the method
// bits in its control code.
VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
// Unlike the VOID setters, this can fail. Check the status before creating the device, or it may
// come up without the intended access rules.
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName);
// The attributes describe the file objects created for each open, including any per-open context
// space.
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);

// ----- Devices ---------------------------------------------------------------------------------------------------
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device);
// ReferenceString is optional and tells apart several interfaces of the same class on one device.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName);


typedef struct _WDF_QUERY_INTERFACE_CONFIG {
  ULONG Size;
  PINTERFACE Interface;  // the whole interface record, Interface->Size bytes, copied by the framework
  const GUID* InterfaceType;
  BOOLEAN SendQueryToParentStack;
  // Held as a bare PVOID, so the compiler does not check the callback's signature.
  PVOID EvtDeviceProcessQueryInterfaceRequest;
  BOOLEAN ImportInterface;
} WDF_QUERY_INTERFACE_CONFIG, *PWDF_QUERY_INTERFACE_CONFIG;
// Only the pointers are stored here, so both the interface record and the GUID must stay valid
// until WdfDeviceAddQueryInterface has been called. The two BOOLEAN fields are left FALSE.
inline VOID WDF_QUERY_INTERFACE_CONFIG_INIT(PWDF_QUERY_INTERFACE_CONFIG c, PINTERFACE Interface,
                                            const GUID* InterfaceType, PVOID ProcessRequest) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->Interface = Interface;
  c->InterfaceType = InterfaceType;
  c->EvtDeviceProcessQueryInterfaceRequest = ProcessRequest;
}
NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig);

// ----- Queues and requests -----------------------------------------------------------------------------------
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  // Sequential delivers the next request only after the driver has finished with the current one,
  // parallel delivers them as they arrive, and manual waits for WdfIoQueueRetrieveNextRequest.
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef VOID EVT_WDF_IO_QUEUE_IO_READ(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
// The output length comes before the input length. Both are size_t, so swapping them compiles
// without complaint.
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
typedef VOID EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
// Runs for a request cancelled while it waits in the queue; the callback owns it and must complete
// it.
typedef VOID EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE(WDFQUEUE Queue, WDFREQUEST Request);
typedef VOID EVT_WDF_REQUEST_CANCEL(WDFREQUEST Request);

typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  // Left FALSE by the INIT helper, in which case the framework completes zero-length reads and
  // writes itself and the driver's callbacks do not see them.
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  EVT_WDF_IO_QUEUE_IO_READ* EvtIoRead;
  EVT_WDF_IO_QUEUE_IO_WRITE* EvtIoWrite;
  EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoDeviceControl;
  EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* EvtIoInternalDeviceControl;
  EVT_WDF_IO_QUEUE_IO_STOP* EvtIoStop;
  EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE* EvtIoCanceledOnQueue;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;
inline VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE d) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->DispatchType = d;
  // Assigned after the memset because zero would mean WdfFalse and switch power management off
  // explicitly.
  c->PowerManaged = WdfUseDefault;
}
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE d) {
  WDF_IO_QUEUE_CONFIG_INIT(c, d);
  // Must follow the plain INIT call, whose memset would clear it.
  c->DefaultQueue = TRUE;
}
// These are bits to be tested with a mask, not compared whole: a suspend of a cancelable request
// arrives as 0x10000001.
#define WdfRequestStopActionSuspend 0x01
#define WdfRequestStopActionPurge 0x02
#define WdfRequestStopRequestCancelable 0x10000000

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue);
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest);  // STATUS_NO_MORE_ENTRIES
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
// On success the request belongs to the destination queue and the caller must stop using it; on
// failure the caller still owns it and must complete it.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);

// Fails when the buffer is shorter than the minimum, so passing the size of the expected structure
// doubles as the length check. The pointer is good only until the request is completed.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length);
// For a buffered device control request this is the same memory as the input buffer, so read or
// copy all input before writing output.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length);
// Completion ends the driver's ownership; the request and its buffers must not be touched
// afterwards.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
// Stores the value for a later WdfRequestComplete; WdfRequestCompleteWithInformation does both in
// one step.
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
// On failure, for example because the request is already cancelled, the cancel callback will not
// run and the caller must complete the request itself.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, EVT_WDF_REQUEST_CANCEL* EvtRequestCancel);
// STATUS_CANCELLED means the cancel callback has the request, so the caller must leave completion
// to it; otherwise the request would be completed twice.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
// Answers EvtIoStop. With Requeue TRUE the request goes back to its queue to be delivered again;
// with FALSE the driver keeps it.
VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request);

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);

// ----- Memory objects ----------------------------------------------------------------------------------------
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, size_t BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer);
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize);

// Copies `length` bytes into the memory object at `offset`; STATUS_BUFFER_TOO_SMALL when they do not fit.
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer, size_t NumBytes);

// ----- Work items --------------------------------------------------------------------------------------------
typedef VOID EVT_WDF_WORKITEM(WDFWORKITEM WorkItem);
typedef struct _WDF_WORKITEM_CONFIG {
  ULONG Size;
  EVT_WDF_WORKITEM* EvtWorkItemFunc;
  BOOLEAN AutomaticSerialization;
} WDF_WORKITEM_CONFIG, *PWDF_WORKITEM_CONFIG;
inline VOID WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG c, EVT_WDF_WORKITEM* func) {
  std::memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtWorkItemFunc = func;
  // Zeroing would leave this FALSE. TRUE asks for the callback to be serialised with the parent
  // object's callbacks.
  c->AutomaticSerialization = TRUE;
}
// A work item whose callback runs at passive level on a system worker thread, one run at a time; the attributes
// must name a parent object. Its context (ContextSize bytes, zeroed) is reached with WdfObjectGetContext.
NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* WorkItem);
// Queues the item; an item already queued (not yet running) stays queued once.
VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
// The callback receives only the work item, so this is how it gets back to the object it works
// for.
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);

// ----- I/O targets -------------------------------------------------------------------------------------------
typedef enum _WDF_IO_TARGET_OPEN_TYPE {
  WdfIoTargetOpenUndefined = 0,
  WdfIoTargetOpenUseExistingDevice,
  WdfIoTargetOpenByName,
} WDF_IO_TARGET_OPEN_TYPE;

typedef struct _WDF_IO_TARGET_OPEN_PARAMS {
  ULONG Size;
  WDF_IO_TARGET_OPEN_TYPE Type;
  UNICODE_STRING TargetDeviceName;
  ACCESS_MASK DesiredAccess;
  ULONG ShareAccess;
  ULONG FileAttributes;
  ULONG CreateDisposition;
  ULONG CreateOptions;
} WDF_IO_TARGET_OPEN_PARAMS, *PWDF_IO_TARGET_OPEN_PARAMS;
// ShareAccess stays 0, which shares the target with no other opener; set it after this call if
// others must be able to open it.
inline VOID WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS p, PCUNICODE_STRING name,
                                                         ACCESS_MASK access) {
  std::memset(p, 0, sizeof(*p));
  p->Size = sizeof(*p);
  p->Type = WdfIoTargetOpenByName;
  // Copies the string descriptor but not its characters, so name must not be null and its buffer
  // must outlive the WdfIoTargetOpen call.
  p->TargetDeviceName = *name;
  p->DesiredAccess = access;
  // FILE_OPEN opens only what already exists; a missing target is an error and is not created.
  p->CreateDisposition = FILE_OPEN;
  p->CreateOptions = FILE_NON_DIRECTORY_FILE;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget);
// Sits between WdfIoTargetCreate and any formatting or sending of requests; WdfIoTargetClose
// undoes it.
NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams);
VOID WdfIoTargetClose(WDFIOTARGET IoTarget);

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request);
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PVOID OutputBufferOffset, PLONGLONG DeviceOffset);
// Input and output are named from the target's side: a write reads from InputBuffer, whereas a
// read fills OutputBuffer.
NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PVOID InputBufferOffset, PLONGLONG DeviceOffset);
NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PVOID InputBufferOffset, WDFMEMORY OutputBuffer,
                                          PVOID OutputBufferOffset);
NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PVOID InputBufferOffset,
                                                  WDFMEMORY OutputBuffer, PVOID OutputBufferOffset);

// The flags combine: 0x3 is a synchronous send with a time limit. Timeout counts only when the
// timeout bit is set.
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
typedef struct _WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  // In 100-nanosecond units, negative for a time relative to now: one second is -10000000.
  LONGLONG Timeout;
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;
inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS o, ULONG flags) {
  std::memset(o, 0, sizeof(*o));
  o->Size = sizeof(*o);
  o->Flags = flags;
}

typedef struct _WDF_REQUEST_COMPLETION_PARAMS {
  ULONG Size;
  IO_STATUS_BLOCK IoStatus;
} WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;
typedef VOID EVT_WDF_REQUEST_COMPLETION_ROUTINE(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params, PVOID Context);
// Set this before WdfRequestSend, because an asynchronous request may complete before the send
// call returns.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, EVT_WDF_REQUEST_COMPLETION_ROUTINE* CompletionRoutine,
                                    PVOID CompletionContext);
// Synchronous: returns when the request completed (status through WdfRequestGetStatus). Asynchronous: TRUE when
// the request reached the target; its completion routine runs where the target completes it.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options);

// ----- Registry ------------------------------------------------------------------------------------------------
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
// Opens KeyName relative to ParentKey; the resulting key is a handle of its own and needs its own
// WdfRegistryClose.
NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value);
// Copies the string into Value->Buffer (Value->MaximumLength bytes); ValueByteLength receives the needed length.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value);
VOID WdfRegistryClose(WDFKEY Key);
