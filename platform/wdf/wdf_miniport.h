// Framework miniport devices: a framework device object over the device objects NDIS created for a miniport
// adapter, its WDM device object and its local I/O target (the next-lower device).
#pragma once

#include "platform/wdf/wdf.h"

NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
// The functional device object the miniport device was created over, or null.
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
// The device's local I/O target: requests sent to it go to the next-lower device.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device);
