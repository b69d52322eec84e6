// Controls of the NDIS stand-in for tests, tools and the platform peer. Driver code never includes this.
#pragma once

#include <optional>
#include <string>

#include "platform/ndis/ndis.h"

namespace vk::ndis {

// Resets the NDIS stand-in (version 6.50, no registration, no failures).
void Reset();
void SetVersion(ULONG version);

// What the last successful NdisMRegisterWdiMiniportDriver recorded.
struct Registration {
  PDRIVER_OBJECT driverObject;
  NDIS_HANDLE driverContext;
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS miniport;
  NDIS_MINIPORT_WDI_CHARACTERISTICS wdi;
  NDIS_HANDLE driverHandle;
};
std::optional<Registration> CurrentRegistration();
uint32_t RegisterCalls();
uint32_t DeregisterCalls();
// Makes the next registration fail with this status.
void FailNextRegistration(NDIS_STATUS status);

// The registry key that a driver handle's configuration opens (the driver's own "Parameters"-bearing key) and
// the one an adapter handle's configuration opens.
void SetDriverConfigurationKey(const std::u16string& key);
std::u16string DriverConfigurationKey();
void SetAdapterConfigurationKey(NDIS_HANDLE adapterHandle, const std::u16string& key);

}  // namespace vk::ndis
