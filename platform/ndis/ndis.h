// NDIS 6.50 interfaces of the WDI model, as our miniport uses them, implemented on the host.
#pragma once

#include "platform/kernel/kernel.h"

// Gives a miniport driver the NDIS types, status codes, records and calls it compiles against on
// the host. A driver fills two characteristics records with its handlers and registers them, and
// the driver handle it gets back can also open the driver's configuration. Configuration handles,
// timer objects and work items are untyped pointers that come from an open or allocate call and
// have to go back through the matching close or free call. Records passed across the interface
// start with a header whose type byte tells the callee which record it was given.
typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
// Signed, so codes from 0x80000000 up are negative: a test for >= 0 passes success, pending
// (0x103) and the informational 0x40230001, and fails warnings and errors.
typedef int32_t NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef ULONG NDIS_OID;
typedef ULONG NDIS_PORT_NUMBER;
typedef UCHAR NDIS_MINIPORT_DRIVER_FLAGS_T;
typedef ULONG NET_IFINDEX;
typedef ULONG64 NET_LUID_VALUE;

// The casts matter on a host with a 64-bit long: there 0xC0000001L is the positive number
// 3221225473 and would not equal a 32-bit status holding the same bits, which reads as
// -1073741823.
#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000L)
// Not negative although the work is unfinished, so a sign test alone does not tell it from a
// completed call.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103L)
#define NDIS_STATUS_INDICATION_REQUIRED ((NDIS_STATUS)0x40230001L)
#define NDIS_STATUS_BUFFER_OVERFLOW ((NDIS_STATUS)0x80000005L)
#define NDIS_STATUS_NOT_RESETTABLE ((NDIS_STATUS)0x80010001L)
#define NDIS_STATUS_SOFT_ERRORS ((NDIS_STATUS)0x80010003L)
#define NDIS_STATUS_HARD_ERRORS ((NDIS_STATUS)0x80010004L)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001L)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)0xC000000DL)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009AL)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BBL)
#define NDIS_STATUS_INVALID_DEVICE_REQUEST ((NDIS_STATUS)0xC0000010L)
#define NDIS_STATUS_INVALID_DEVICE_STATE ((NDIS_STATUS)0xC0000184L)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002L)
#define NDIS_STATUS_BAD_VERSION ((NDIS_STATUS)0xC0010004L)
#define NDIS_STATUS_OPEN_FAILED ((NDIS_STATUS)0xC0010007L)
#define NDIS_STATUS_DEVICE_FAILED ((NDIS_STATUS)0xC0010008L)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_NOT_ACCEPTED ((NDIS_STATUS)0xC0010010L)
#define NDIS_STATUS_ADAPTER_NOT_READY ((NDIS_STATUS)0xC0010011L)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014L)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)
#define NDIS_STATUS_FILE_NOT_FOUND ((NDIS_STATUS)0xC001001BL)
#define NDIS_STATUS_ERROR_READING_FILE ((NDIS_STATUS)0xC001001CL)
#define NDIS_STATUS_RESOURCE_CONFLICT ((NDIS_STATUS)0xC001001EL)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC001000CL)
#define NDIS_STATUS_INVALID_PORT ((NDIS_STATUS)0xC023002DL)
#define NDIS_STATUS_INVALID_PORT_STATE ((NDIS_STATUS)0xC023002EL)
#define NDIS_STATUS_LOW_POWER_STATE ((NDIS_STATUS)0xC023002FL)

// Object header that begins every NDIS record.
typedef struct _NDIS_OBJECT_HEADER {
  // Has to hold the value for the record at hand: registration answers a wrong type with
  // NDIS_STATUS_BAD_VERSION, configuration and timer calls with NDIS_STATUS_INVALID_PARAMETER.
  UCHAR Type;
  UCHAR Revision;
  // Bytes the caller vouches for, header included. Opening a configuration refuses a size under
  // 24.
  USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0xA1
#define NDIS_OBJECT_TYPE_WDI_CHARACTERISTICS 0xC0

// Version of the running NDIS: major in the high 16 bits, minor in the low (0x60032 is 6.50).
ULONG NdisGetVersion();

// ----- Memory ------------------------------------------------------------------------------------------------
typedef enum _EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 } EX_POOL_PRIORITY;
// Length is in bytes. The handle and the priority do not influence the allocation; the tag does,
// and is needed again for NdisFreeMemoryWithTagPriority.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority);
// Frees by address alone: the length and the flags are not looked at.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Tag);

// ----- Time --------------------------------------------------------------------------------------------------
VOID NdisMSleep(ULONG MicrosecondsToSleep);
// For short waits where the thread must not sleep; NdisMSleep delays the thread instead.
VOID NdisStallExecution(ULONG MicrosecondsToStall);
VOID NdisGetSystemUpTimeEx(PLARGE_INTEGER pSystemUpTime);  // milliseconds since boot
// In 100-ns units, unlike NdisGetSystemUpTimeEx.
VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime);

// ----- Spin locks and events ---------------------------------------------------------------------------------
typedef struct _NDIS_SPIN_LOCK {
  KSPIN_LOCK SpinLock;
  // IRQL the present holder had before it took the lock. It belongs to that holder and means
  // nothing while the lock is free.
  KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;
// Has to run before the first acquire, since it sets the lock word and the saved IRQL.
VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
// For callers already at DISPATCH_LEVEL. It saves no IRQL, so it must be paired with
// NdisDprReleaseSpinLock: NdisReleaseSpinLock would restore whatever an earlier holder left in
// OldIrql.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// Stays signalled once set and lets every waiter through until NdisResetEvent clears it.
typedef struct _NDIS_EVENT {
  KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;
VOID NdisInitializeEvent(PNDIS_EVENT Event);
VOID NdisSetEvent(PNDIS_EVENT Event);
VOID NdisResetEvent(PNDIS_EVENT Event);
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);  // 0 waits for ever; TRUE when signalled

// ----- Configuration (over the kernel stand-in's registry) ---------------------------------------------------
typedef enum _NDIS_PARAMETER_TYPE {
  // Asks for a number. A registry string is then parsed as decimal, so "10" gives 10.
  NdisParameterInteger = 0,
  // Asks for a number too, but a registry string is parsed as hexadecimal, so "10" gives 16. A
  // REG_DWORD gives the same number either way.
  NdisParameterHexInteger = 1,
  // Reported for both REG_SZ and REG_EXPAND_SZ values.
  NdisParameterString = 2,
  // The text can hold embedded nulls between its parts, so its end comes from the length and not
  // from the first null.
  NdisParameterMultiString = 3,
  NdisParameterBinary = 4,
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
  // In bytes. With 16 bits the longest value is 65535 bytes, and a read of a longer one fails.
  USHORT Length;
  PVOID Buffer;
} BINARY_DATA;

// ParameterType says which member of the union is valid. A record that came from a read belongs to
// the configuration handle, together with the buffer it points to: both are gone after
// NdisCloseConfiguration, so a driver copies what it wants to keep.
typedef struct _NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    // Used by both integer types.
    ULONG IntegerData;
    // Its lengths count bytes: "abc" is read with Length 6 and MaximumLength 8, the terminator
    // included only in the latter.
    UNICODE_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

#define NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION 0x00000001
typedef struct _NDIS_CONFIGURATION_OBJECT {
  NDIS_OBJECT_HEADER Header;  // {0xA9, 1, 24}
  NDIS_HANDLE NdisHandle;     // a miniport adapter handle or a miniport driver handle
  // Not consulted by NdisOpenConfigurationEx.
  ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
// With 8-byte pointers: 4 for the header, 4 of padding, 8 for the handle, 4 for the flags and 4 of
// padding make 24.
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 24

// The handle in the object picks the registry key: the current driver handle opens the driver's
// key, other handles an adapter's key.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
// Opens an existing subkey and fails when there is none. Closing the parent also frees the subkey
// handle, so that handle must not be used afterwards.
VOID NdisOpenConfigurationKeyByName(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING SubKeyName,
                                    PNDIS_HANDLE SubKeyHandle);
// The requested type is a wish, not a filter: the caller has to look at ParameterType in the
// result before it reads the union. On failure only Status is meaningful.
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType);
VOID NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PUNICODE_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue);
// Ends the life of each parameter, buffer and network address obtained through this handle and of
// its subkey handles.
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);
// Succeeds only for a string of 12 hex digits, dashes and colons aside. The six bytes belong to
// the configuration handle.
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);

// ----- Timer objects (callbacks at DISPATCH_LEVEL) -----------------------------------------------------------
typedef VOID NDIS_TIMER_FUNCTION(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                 PVOID SystemSpecific3);
typedef NDIS_TIMER_FUNCTION* PNDIS_TIMER_FUNCTION;
typedef struct _NDIS_TIMER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;  // {0xA1, 1, size}
  // Pool tag for the timer object; it is kept in the object so that the free can use the same one.
  ULONG AllocationTag;
  PNDIS_TIMER_FUNCTION TimerFunction;
  // Default context for the callback, used when NdisSetTimerObject is given a null one.
  PVOID FunctionContext;
} NDIS_TIMER_CHARACTERISTICS, *PNDIS_TIMER_CHARACTERISTICS;
#define NDIS_TIMER_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 sizeof(NDIS_TIMER_CHARACTERISTICS)

// The characteristics are copied into the timer object, so the record may live on the caller's
// stack.
NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject);
// Relative due times are negative, in 100-ns units; period in ms (0: one-shot). TRUE when it was already queued.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext);
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject);  // TRUE when it was queued
// Cancels the timer and waits for a callback in progress before the memory goes, so the caller
// must not hold a lock that this callback needs.
VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject);

// ----- I/O work items (passive level) ------------------------------------------------------------------------
typedef VOID NDIS_IO_WORKITEM_FUNCTION(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);
typedef NDIS_IO_WORKITEM_FUNCTION* PNDIS_IO_WORKITEM_FUNCTION;
// Returns null when memory runs out. One work item carries one queued call at a time.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle);
// Queueing an item that is still waiting ends in bug check 0xE4. Its own routine may queue it
// again, because the item counts as free from the moment the routine is started.
VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, PNDIS_IO_WORKITEM_FUNCTION Routine,
                         PVOID WorkItemContext);
// The routine may free its own item, but freeing one that still waits in the queue is a bug check.
VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle);

// ----- Miniport registration (the WDI model) -----------------------------------------------------------------
struct _NDIS_OID_REQUEST;
// The request is incomplete here, so code that looks inside it needs the full definition as well.
typedef struct _NDIS_OID_REQUEST* PNDIS_OID_REQUEST;
struct _NET_DEVICE_PNP_EVENT;
typedef struct _NET_DEVICE_PNP_EVENT* PNET_DEVICE_PNP_EVENT;
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 } NDIS_SHUTDOWN_ACTION;

typedef NDIS_STATUS MINIPORT_SET_OPTIONS(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
typedef VOID MINIPORT_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef NDIS_STATUS MINIPORT_OID_REQUEST(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
typedef VOID MINIPORT_DEVICE_PNP_EVENT_NOTIFY(NDIS_HANDLE MiniportAdapterContext,
                                              PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
typedef VOID MINIPORT_SHUTDOWN(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef VOID MINIPORT_CANCEL_OID_REQUEST(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef NDIS_STATUS MINIPORT_DIRECT_OID_REQUEST(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
typedef VOID MINIPORT_CANCEL_DIRECT_OID_REQUEST(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef PVOID MINIPORT_OTHER_HANDLER;  // handler slots the WDI model leaves null

// The miniport characteristics record, as NDIS 6.50 reads it.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;  // {0x8A, 2, 152}
  UCHAR MajorNdisVersion;
  UCHAR MinorNdisVersion;
  UCHAR MajorDriverVersion;
  UCHAR MinorDriverVersion;
  ULONG Flags;
  MINIPORT_SET_OPTIONS* SetOptionsHandler;
  MINIPORT_OTHER_HANDLER InitializeHandlerEx;
  MINIPORT_OTHER_HANDLER HaltHandlerEx;
  MINIPORT_UNLOAD* UnloadHandler;
  MINIPORT_OTHER_HANDLER PauseHandler;
  MINIPORT_OTHER_HANDLER RestartHandler;
  MINIPORT_OID_REQUEST* OidRequestHandler;
  MINIPORT_OTHER_HANDLER SendNetBufferListsHandler;
  MINIPORT_OTHER_HANDLER ReturnNetBufferListsHandler;
  MINIPORT_OTHER_HANDLER CancelSendHandler;
  MINIPORT_OTHER_HANDLER CheckForHangHandlerEx;
  MINIPORT_OTHER_HANDLER ResetHandlerEx;
  MINIPORT_DEVICE_PNP_EVENT_NOTIFY* DevicePnPEventNotifyHandler;
  MINIPORT_SHUTDOWN* ShutdownHandlerEx;
  MINIPORT_CANCEL_OID_REQUEST* CancelOidRequestHandler;
  MINIPORT_DIRECT_OID_REQUEST* DirectOidRequestHandler;
  MINIPORT_CANCEL_DIRECT_OID_REQUEST* CancelDirectOidRequestHandler;
  // Lies behind the 152 bytes that a revision 2 header announces, so that size does not cover this
  // slot.
  MINIPORT_OTHER_HANDLER SynchronousOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2
// With 8-byte pointers: header, version bytes, flags and padding take 16, and the 17 handlers up
// to CancelDirectOidRequestHandler take 136.
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 152

// WDI handler signatures. The WDI-side records the handlers receive are opaque here; their owners define them.
struct _NDIS_MINIPORT_INIT_PARAMETERS;
struct _NDIS_WDI_INIT_PARAMETERS;
struct _NDIS_MINIPORT_PAUSE_PARAMETERS;
struct _NDIS_MINIPORT_RESTART_PARAMETERS;
struct _NDIS_WDI_DATA_API;
struct _NDIS_WDI_DATA_HANDLERS;
typedef ULONG NDIS_HALT_ACTION;
typedef ULONG WDI_DIAG_LEVEL;  // hang-diagnose level
// The handler stores its own context through the last parameter; the other adapter handlers take
// such a context as their first argument.
typedef NDIS_STATUS MINIPORT_WDI_ALLOCATE_ADAPTER(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
                                                  struct _NDIS_MINIPORT_INIT_PARAMETERS* MiniportInitParameters,
                                                  struct _NDIS_WDI_INIT_PARAMETERS* NdisWdiInitParameters,
                                                  PNDIS_HANDLE MiniportAdapterContext);
typedef VOID MINIPORT_WDI_FREE_ADAPTER(NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS MINIPORT_WDI_OPEN_ADAPTER(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST NdisOidRequest);
typedef NDIS_STATUS MINIPORT_WDI_CLOSE_ADAPTER(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST NdisOidRequest);
typedef NDIS_STATUS MINIPORT_WDI_START_OPERATION(NDIS_HANDLE MiniportAdapterContext);
typedef VOID MINIPORT_WDI_STOP_OPERATION(NDIS_HANDLE MiniportAdapterContext);
typedef VOID MINIPORT_WDI_POST_MINIPORT_PAUSE(NDIS_HANDLE MiniportAdapterContext,
                                              struct _NDIS_MINIPORT_PAUSE_PARAMETERS* PauseParameters);
typedef NDIS_STATUS MINIPORT_WDI_POST_MINIPORT_RESTART(NDIS_HANDLE MiniportAdapterContext,
                                                       struct _NDIS_MINIPORT_RESTART_PARAMETERS* RestartParameters);
typedef NDIS_STATUS MINIPORT_WDI_ADAPTER_HANG_DIAGNOSE(NDIS_HANDLE MiniportAdapterContext, WDI_DIAG_LEVEL DiagLevel,
                                                       PULONG BufferSize, PUCHAR FirmwareBlob);
// The context stored through MiniportTalTxRxContext is separate from the adapter context, and is
// the one the deinitialize handler takes.
typedef NDIS_STATUS MINIPORT_WDI_TAL_TXRX_INITIALIZE(NDIS_HANDLE MiniportAdapterContext, PVOID WdiTxRxContext,
                                                     struct _NDIS_WDI_DATA_API* NdisWdiDataApi,
                                                     PVOID* MiniportTalTxRxContext,
                                                     struct _NDIS_WDI_DATA_HANDLERS* MiniportWdiDataHandlers,
                                                     PULONG StatusWord);
typedef VOID MINIPORT_WDI_TAL_TXRX_DEINITIALIZE(PVOID MiniportTalTxRxContext);

// The WDI characteristics record.
typedef struct _NDIS_MINIPORT_WDI_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;  // {0xC0, 1, 112}
  ULONG WdiVersion;
  MINIPORT_WDI_ALLOCATE_ADAPTER* AllocateAdapterHandler;
  MINIPORT_WDI_FREE_ADAPTER* FreeAdapterHandler;
  MINIPORT_WDI_OPEN_ADAPTER* OpenAdapterHandler;
  MINIPORT_WDI_CLOSE_ADAPTER* CloseAdapterHandler;
  MINIPORT_WDI_START_OPERATION* StartOperationHandler;
  MINIPORT_WDI_STOP_OPERATION* StopOperationHandler;
  MINIPORT_WDI_POST_MINIPORT_PAUSE* PostMiniportPauseHandler;
  MINIPORT_WDI_POST_MINIPORT_RESTART* PostMiniportRestartHandler;
  MINIPORT_WDI_ADAPTER_HANG_DIAGNOSE* AdapterHangDiagnoseHandler;
  MINIPORT_WDI_TAL_TXRX_INITIALIZE* TalTxRxInitializeHandler;
  MINIPORT_WDI_TAL_TXRX_DEINITIALIZE* TalTxRxDeinitializeHandler;
  PVOID Reserved1;  // the two handler fields after the data-path pair stay null
  PVOID Reserved2;
} NDIS_MINIPORT_WDI_CHARACTERISTICS, *PNDIS_MINIPORT_WDI_CHARACTERISTICS;
#define NDIS_MINIPORT_WDI_CHARACTERISTICS_REVISION_1 1
// With 8-byte pointers: 8 for the header and the version, then 13 pointers, the two reserved ones
// included, for 104 more.
#define NDIS_SIZEOF_MINIPORT_WDI_CHARACTERISTICS_REVISION_1 112

// Both records are copied, so the caller need not keep them. A further successful call replaces
// the registration before it.
NDIS_STATUS NdisMRegisterWdiMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                           NDIS_HANDLE MiniportDriverContext,
                                           PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                           PNDIS_MINIPORT_WDI_CHARACTERISTICS MiniportWdiCharacteristics,
                                           PNDIS_HANDLE NdisMiniportDriverHandle);
// A handle other than the registered one leaves the registration in place.
VOID NdisMDeregisterWdiMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);
