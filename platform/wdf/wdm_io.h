// I/O-manager pieces that drivers reach below the framework: named devices opened through file objects (IRPs, their
// stack locations and completion routines are the kernel's, platform/kernel/kernel.h), MDL allocation for pool buffers, device interfaces and plug-and-play
// interface-change and target-device-change notifications.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_nbl.h"  // the platform's MDL record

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
