// Controls of the interrupt and register-range stand-in for the simulated world. Driver code never includes this.
//
// A device asserts its interrupt with AssertInterrupt from any thread; the platform's interrupt thread (one per
// process, never the asserting thread) then runs the registered service routine at device level with the
// adapters' interrupt line held, and its DPC at dispatch level when the routine asks for it. Assertions made
// while nothing is registered, or while the interrupt is disabled, are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ndis/ndis_interrupt.h"

namespace vk::ndis {

// What the adapter's device offers: 0 a line interrupt only, else that many message-signalled messages (granted
// when the driver supports them).
void SetInterruptMessages(NDIS_HANDLE adapterHandle, ULONG messages);
void AssertInterrupt(NDIS_HANDLE adapterHandle, ULONG messageId);
// Blocks until every assertion made so far has been handled (service routine and DPC).
void FlushInterrupts();

struct InterruptRegistration {
  bool registered = false;
  NDIS_INTERRUPT_TYPE type = NDIS_CONNECT_LINE_BASED;
  ULONG messages = 0;
  bool msiSupported = false;
  NDIS_OBJECT_HEADER header{};
};
InterruptRegistration RegisteredInterrupt(NDIS_HANDLE adapterHandle);
// Service routines called and how many claimed the interrupt.
struct InterruptCounts {
  uint64_t serviced = 0;
  uint64_t claimed = 0;
  uint64_t dpcs = 0;
};
InterruptCounts InterruptStatistics(NDIS_HANDLE adapterHandle);

// IoReportInterruptActive / Inactive calls, in order (true: active).
std::vector<bool> InterruptActivityReports();

// The register window a memory resource at `physical` maps to (platform/dma/sim_register_window.h); null removes
// it. NdisMMapIoSpace fails for a range without a window.
void SetDeviceRegisters(uint64_t physical, volatile ULONG* base, size_t length);
// Mappings made and not unmapped.
size_t MappedIoSpaces();

// Forgets registrations, reports, windows and mappings (the platform peer's reset).
void ResetInterrupts();

}  // namespace vk::ndis
