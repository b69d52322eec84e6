// Controls of the NDIS device stand-in for tests and the platform peer. Driver code never includes this.
#pragma once

#include <cstdint>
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

}  // namespace vk::ndis
