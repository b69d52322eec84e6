// Controls of the ACPI stand-in for tests and the platform peer. Driver code never includes this.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/acpi/acpi.h"

namespace vk::acpi {

// One I/O control that reached the ACPI driver.
struct IoctlRecord {
  WDFIOTARGET target;
  bool requestObject;  // a request object was passed
  bool sendOptions;    // send options were passed
  ULONG code;
  std::vector<uint8_t> input;
  ULONG outputLength;
  KIRQL irql;
};

void Reset();
std::vector<IoctlRecord> Ioctls();
// The status every later I/O control completes with (success by default).
void SetIoctlStatus(NTSTATUS status);
// The integer argument of the last "WLMR" evaluation, or -1 when none was evaluated.
int64_t LastWlmrArgument();

}  // namespace vk::acpi
