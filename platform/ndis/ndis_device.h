// NDIS device services of a WDI miniport: the records the platform hands the allocate-adapter handler (the
// miniport initialisation parameters with the hardware resource list, the WDI initialisation parameters with the
// open- and close-complete callbacks), the registration attributes the handler returns, device PnP events, the
// device objects, the error log, interrupt deregistration and the read-write lock.
#pragma once

#include "platform/ndis/ndis.h"

// ----- Hardware resources --------------------------------------------------------------------------------------
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDevicePrivate 129

#pragma pack(push, 4)
// One resource, 20 bytes as the platform lays it out.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;  // CmResourceType*
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Data[3];
    } Generic;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20, "a resource descriptor is 20 bytes");

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];  // Count of them
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;
typedef CM_PARTIAL_RESOURCE_LIST NDIS_RESOURCE_LIST;
typedef PCM_PARTIAL_RESOURCE_LIST PNDIS_RESOURCE_LIST;

// ----- Records of the allocate-adapter handler ---------------------------------------------------------------
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  PNDIS_RESOURCE_LIST AllocatedResources;  // may be null: no resources
  NDIS_HANDLE IMDeviceInstanceContext;
  NDIS_HANDLE MiniportAddDeviceContext;
  NET_IFINDEX IfIndex;
  NET_LUID_VALUE NetLuid;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

typedef VOID NDIS_WDI_OPEN_ADAPTER_COMPLETE(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
typedef VOID NDIS_WDI_CLOSE_ADAPTER_COMPLETE(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);

// 40 bytes; the miniport keeps a copy and calls the two callbacks at the end of open and close.
typedef struct _NDIS_WDI_INIT_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  ULONG WdiVersion;
  NDIS_WDI_OPEN_ADAPTER_COMPLETE* OpenAdapterCompleteHandler;
  NDIS_WDI_CLOSE_ADAPTER_COMPLETE* CloseAdapterCompleteHandler;
  PVOID Reserved[2];
} NDIS_WDI_INIT_PARAMETERS, *PNDIS_WDI_INIT_PARAMETERS;
static_assert(sizeof(NDIS_WDI_INIT_PARAMETERS) == 40, "the WDI initialisation parameters are 40 bytes");

typedef enum _NDIS_INTERFACE_TYPE {
  NdisInterfaceInternal = 0,
  NdisInterfaceIsa = 1,
  NdisInterfacePci = 5,
} NDIS_INTERFACE_TYPE;

#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040
#define NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND 0x00000100
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2 2
#define NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 32

// The record the allocate-adapter handler fills; the platform passes its address through the handler's last
// (out) parameter.
typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE MiniportAdapterContext;
  ULONG AttributeFlags;
  UINT CheckForHangTimeInSeconds;
  NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32, "registration attributes are 32 bytes");

// ----- Device PnP events ---------------------------------------------------------------------------------------
typedef enum _NDIS_DEVICE_PNP_EVENT {
  NdisDevicePnPEventQueryRemoved = 0,
  NdisDevicePnPEventRemoved = 1,
  NdisDevicePnPEventSurpriseRemoved = 2,
  NdisDevicePnPEventQueryStopped = 3,
  NdisDevicePnPEventStopped = 4,
  NdisDevicePnPEventPowerProfileChanged = 5,
} NDIS_DEVICE_PNP_EVENT;

#define NdisPowerProfileBattery 0
#define NdisPowerProfileAcOnLine 1

typedef struct _NET_DEVICE_PNP_EVENT {
  NDIS_OBJECT_HEADER Header;
  NDIS_PORT_NUMBER PortNumber;
  ULONG DevicePnPEvent;  // NDIS_DEVICE_PNP_EVENT, or any value the platform sends
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
} NET_DEVICE_PNP_EVENT;

// ----- Device objects, error log, interrupts -------------------------------------------------------------------
// The physical, functional and next-lower device objects of the adapter; any out pointer may be null.
VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            PVOID AllocatedResources, PVOID AllocatedResourcesTranslated);

typedef ULONG NDIS_ERROR_CODE;
#define NDIS_ERROR_CODE_RESOURCE_CONFLICT 0xC0001388u
// Writes an entry with NumberOfErrorValues ULONG values to the system's error log.
VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...);

VOID NdisMDeregisterInterruptEx(NDIS_HANDLE NdisInterruptHandle);
// Runs the routine synchronised with the adapter's interrupt: no interrupt routine of the adapter and no other
// synchronised routine runs meanwhile; the routine runs at raised level and must not wait.
typedef BOOLEAN (*MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER)(NDIS_HANDLE SynchronizeContext);
BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER SynchronizeFunction,
                                        PVOID SynchronizeContext);

// ----- Read-write lock -----------------------------------------------------------------------------------------
// Acquisition raises to DISPATCH_LEVEL; the lock state records the level to restore.
typedef struct _NDIS_RW_LOCK_EX NDIS_RW_LOCK_EX, *PNDIS_RW_LOCK_EX;
typedef struct _LOCK_STATE_EX {
  KIRQL OldIrql;
  UCHAR LockState;
} LOCK_STATE_EX, *PLOCK_STATE_EX;
#define NDIS_RWL_AT_DISPATCH_LEVEL 0x1
PNDIS_RW_LOCK_EX NdisAllocateRWLock(NDIS_HANDLE NdisHandle);
VOID NdisFreeRWLock(PNDIS_RW_LOCK_EX Lock);
VOID NdisAcquireRWLockRead(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags);
VOID NdisAcquireRWLockWrite(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags);
VOID NdisReleaseRWLock(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState);

// ----- Named device objects beside the miniport ----------------------------------------------------------------
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES 0x80
#define NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 1
#define NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 56

typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  PUNICODE_STRING DeviceName;
  PUNICODE_STRING SymbolicName;
  PDRIVER_DISPATCH* MajorFunctions;  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries; null ones are not served
  ULONG ExtensionSize;               // the reserved extension the driver gets
  PCUNICODE_STRING DefaultSDDLString;
  const GUID* DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;
static_assert(sizeof(NDIS_DEVICE_OBJECT_ATTRIBUTES) == NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1,
              "device object attributes are 56 bytes");

// Creates a named device object (and its symbolic link) whose requests go to the given dispatch routines.
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE NdisObjectHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                 PDEVICE_OBJECT* pDeviceObject, PNDIS_HANDLE NdisDeviceHandle);
// Removes the names; the object lives on while handles to it are open (their requests still reach the driver).
VOID NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle);
PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT DeviceObject);
