// Controls of the NDIS device stand-in for tests and the platform peer. Driver code never includes this.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/ndis_device.h"

namespace vk::ndis {

// Forgets device objects, error-log entries and deregistered interrupts.
void ResetDevice();

// The device objects NdisMGetDeviceProperty reports for an adapter handle (created on first use).
struct DeviceObjects {
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT fdo;
  PDEVICE_OBJECT next;
};
DeviceObjects AdapterDeviceObjects(NDIS_HANDLE adapterHandle);

struct ErrorLogEntry {
  NDIS_HANDLE adapter;
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
};
std::vector<ErrorLogEntry> ErrorLog();
std::vector<NDIS_HANDLE> DeregisteredInterrupts();
// Interrupt handle and message id of every NdisMSynchronizeWithInterruptEx call since the last reset.
std::vector<std::pair<NDIS_HANDLE, ULONG>> SynchronizedCalls();
// Read-write locks allocated and not freed.
size_t LiveRWLocks();
// Threads waiting to take the read-write lock, which another thread holds.
size_t RWLockWaiters(PNDIS_RW_LOCK_EX lock);

// ----- Named device objects, reached as a user-mode tool reaches them ----------------------------------------
struct DeviceFile;
// Opens a handle on a device by name or symbolic link, as `caller` ("SY" the local system, "BA" an administrator,
// "BU" a user): refused with STATUS_ACCESS_DENIED when the device's security descriptor grants that caller
// nothing, STATUS_OBJECT_NAME_NOT_FOUND without such a device. The driver's create request answers otherwise.
NTSTATUS OpenDevice(const std::u16string& nameOrLink, const std::string& caller, DeviceFile** file);
// Cleanup and close requests, then the handle is gone.
void CloseDevice(DeviceFile* file);
struct DeviceIoResult {
  NTSTATUS status;
  ULONG_PTR information;
  bool completed;  // the driver completed the request
};
// A device-control request with the buffers the code's method asks for: buffered (one system buffer, the input
// copied in, `information` bytes copied back), direct (the input in a system buffer, the output through an MDL) or
// neither (the caller's addresses, which the driver must probe).
DeviceIoResult DeviceIoControl(DeviceFile* file, ULONG code, const void* input, size_t inputLength, void* output,
                               size_t outputLength);
// The registered device's security descriptor and whether a name is registered.
std::u16string DeviceSddl(const std::u16string& nameOrLink);
bool DeviceRegistered(const std::u16string& nameOrLink);
size_t RegisteredDevices();

}  // namespace vk::ndis
