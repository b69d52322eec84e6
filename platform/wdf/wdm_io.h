// I/O-manager pieces that drivers reach below the framework: IRPs with stack locations, completion routines and
// named devices opened through file objects, MDL allocation for pool buffers, device interfaces and plug-and-play
// interface-change and target-device-change notifications.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_nbl.h"  // the platform's MDL record

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// The head of every interface record a query-interface request fills.
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// A file object opened on a device (IoGetDeviceObjectPointer); counted: the last ObDereferenceObject closes it.
typedef struct _FILE_OBJECT {
  SHORT Type;
  SHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
} FILE_OBJECT, *PFILE_OBJECT;

// ----- IRPs with stack locations ------------------------------------------------------------------------------
#define IRP_MJ_PNP 0x1B
#define IRP_MN_QUERY_INTERFACE 0x08
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80
#define IO_NO_INCREMENT 0

typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      const GUID* InterfaceType;
      USHORT Size;
      USHORT Version;
      PINTERFACE Interface;
      PVOID InterfaceSpecificData;
    } QueryInterface;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
  PMDL MdlAddress;
  IO_STATUS_BLOCK IoStatus;
  CHAR StackCount;          // stack locations behind the IRP (IoAllocateIrp)
  CHAR CurrentLocation;     // StackCount + 1 before the first IoCallDriver
  BOOLEAN PendingReturned;  // a driver below answered STATUS_PENDING
  PIO_STACK_LOCATION Stack; // StackCount locations; the last one is the first a call uses
} IRP, *PIRP;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID IoFreeIrp(PIRP Irp);
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return &Irp->Stack[Irp->CurrentLocation - 2]; }
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return &Irp->Stack[Irp->CurrentLocation - 1]; }
inline VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// The routine runs when a driver below completes the IRP with a status of the selected kinds.
VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context, BOOLEAN InvokeOnSuccess,
                            BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);
// Moves to the next stack location and calls the device's dispatch routine for its major function (a device
// without one completes the IRP with STATUS_INVALID_DEVICE_REQUEST).
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Walks the stack back up, running each completion routine; STATUS_MORE_PROCESSING_REQUIRED stops the walk (the
// IRP then belongs to that routine's owner).
VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
// Opens a file object on a named device; the caller dereferences the file object when done.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject);

// An MDL for [VirtualAddress, +Length). With an IRP: becomes its MdlAddress, or (SecondaryBuffer) is chained last.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
VOID IoFreeMdl(PMDL Mdl);

// ----- Device interfaces and notifications ------------------------------------------------------------------
typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
  EventCategoryReserved = 0,
  EventCategoryHardwareProfileChange = 1,
  EventCategoryDeviceInterfaceChange = 2,
  EventCategoryTargetDeviceChange = 3,
} IO_NOTIFICATION_EVENT_CATEGORY;
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;  // GUID_DEVICE_INTERFACE_ARRIVAL or _REMOVAL
  GUID InterfaceClassGuid;
  PUNICODE_STRING SymbolicLinkName;
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

extern const GUID GUID_DEVICE_INTERFACE_ARRIVAL;  // {CB3A4004-46F0-11D0-B08F-00609713053F}
extern const GUID GUID_DEVICE_INTERFACE_REMOVAL;  // {CB3A4005-46F0-11D0-B08F-00609713053F}
extern const GUID GUID_TARGET_DEVICE_QUERY_REMOVE;     // {CB3A4006-46F0-11D0-B08F-00609713053F}
extern const GUID GUID_TARGET_DEVICE_REMOVE_CANCELLED;  // {CB3A4007-46F0-11D0-B08F-00609713053F}
extern const GUID GUID_TARGET_DEVICE_REMOVE_COMPLETE;   // {CB3A4008-46F0-11D0-B08F-00609713053F}

// What a target-device-change notification (registered on a file object) receives.
typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
  USHORT Version;
  USHORT Size;
  GUID Event;
  PFILE_OBJECT FileObject;
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// Interface-change notifications for one class (the category data is the class GUID); with the include-existing
// flag the callback runs for every interface already present before this returns. Target-device-change
// notifications (the category data is a file object) report events of the file object's device.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry);
// Waits until no callback of the entry runs any more.
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
