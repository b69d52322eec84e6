// The hardware resource list the platform hands the adapter at allocation is outside input: whatever descriptors it
// holds, the walk reads only the descriptors the list counts, maps only a register range the platform has, and the
// answer follows what the NIC took: success with an interrupt and a register range and no port, otherwise the
// resource-conflict error with the value that names what was wrong; a range that cannot be mapped stops the walk
// with the mapping's status. Every input starts with a fresh NIC, and nothing stays mapped once it is freed.
// Input: 20-byte descriptors, as many as fit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/adapter.h"
#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "ports/nic.h"
#include "ports/port_services.h"

namespace adapter_resources_fuzz {

// The one register range the platform offers (the seeds name it).
constexpr uint64_t kWindow = 0xA0000000ull;
constexpr ULONG kWindowLength = 0x10000;
volatile ULONG g_registers[kWindowLength / sizeof(ULONG)];

bool Maps(const uint8_t* d) {
  uint64_t start;
  uint32_t length;
  std::memcpy(&start, d + 4, sizeof(start));
  std::memcpy(&length, d + 12, sizeof(length));
  return start == kWindow && length <= kWindowLength;
}

}  // namespace adapter_resources_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace adapter_resources_fuzz;
  static ADAPTER* adapter = nullptr;
  if (adapter == nullptr) {
    vk::kernel::Reset();
    vkfuzz::DriverGlobalsOnce();
    MpSetDebugLevel(0);
    adapter = new ADAPTER();
    vk::ndis::SetDeviceRegisters(kWindow, g_registers, kWindowLength);
  }
  vkfuzz::Input input;
  PNIC nic = nullptr;
  if (Hw11AllocateNic(adapter, &nic, adapter) != NDIS_STATUS_SUCCESS) __builtin_trap();
  adapter->pNic = nic;

  const size_t count = size / sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  // Exactly the list's size: a read past its last descriptor is caught.
  std::vector<uint8_t> bytes(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                             count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  auto* list = reinterpret_cast<PNDIS_RESOURCE_LIST>(bytes.data());
  list->Version = 1;
  list->Revision = 1;
  list->Count = (ULONG)count;
  if (count != 0) std::memcpy(list->PartialDescriptors, data, count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));

  // What the walk must conclude, descriptor by descriptor.
  bool port = false, interrupt = false, memory = false, unmappable = false;
  for (size_t i = 0; i < count && !unmappable; i++) {
    const uint8_t* d = data + i * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    port |= d[0] == CmResourceTypePort;
    interrupt |= d[0] == CmResourceTypeInterrupt;
    if (d[0] == CmResourceTypeMemory) {
      if (Maps(d)) {
        memory = true;
      } else {
        unmappable = true;
      }
    }
  }
  ULONG code = 0, value = 0;
  NDIS_STATUS status = MpAddAdapterResources(adapter, list, &code, &value);
  if (interrupt && memory && !port) {
    NDIS_STATUS expected = unmappable ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
    if (status != expected || code != 0 || value != 0) __builtin_trap();
  } else {
    ULONG expected = port ? MP_RESOURCE_ERROR_PORT : interrupt ? MP_RESOURCE_ERROR_NO_MEMORY : MP_RESOURCE_ERROR_NO_INTERRUPT;
    if (status != NDIS_STATUS_RESOURCE_CONFLICT || code != NDIS_ERROR_CODE_RESOURCE_CONFLICT || value != expected) {
      __builtin_trap();
    }
  }
  Hw11FreeNic(nic);
  adapter->pNic = nullptr;
  if (vk::ndis::MappedIoSpaces() != 0) __builtin_trap();
  return 0;
}
