// The hardware resource list the platform hands the adapter at allocation is outside input: whatever descriptors it
// holds, the walk reads only the descriptors the list counts, and the answer follows what the NIC took: success
// with an interrupt and a register range and no port, otherwise the resource-conflict error with the value that
// names what was wrong. The NIC takes ports, interrupts and register ranges and leaves every other type unused.
// Input: 20-byte descriptors, as many as fit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/adapter.h"
#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/ndis_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ADAPTER* adapter = nullptr;
  if (adapter == nullptr) {
    vk::kernel::Reset();
    MPGlobalDebugLevel = 0;
    adapter = new ADAPTER();
  }
  const size_t count = size / sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  // Exactly the list's size: a read past its last descriptor is caught.
  std::vector<uint8_t> bytes(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                             count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  auto* list = reinterpret_cast<PNDIS_RESOURCE_LIST>(bytes.data());
  list->Version = 1;
  list->Revision = 1;
  list->Count = (ULONG)count;
  if (count != 0) std::memcpy(list->PartialDescriptors, data, count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));

  bool port = false, interrupt = false, memory = false;
  for (size_t i = 0; i < count; i++) {
    UCHAR type = data[i * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)];
    port |= type == CmResourceTypePort;
    interrupt |= type == CmResourceTypeInterrupt;
    memory |= type == CmResourceTypeMemory;
  }
  ULONG code = 0, value = 0;
  NDIS_STATUS status = MpAddAdapterResources(adapter, list, &code, &value);
  if (interrupt && memory && !port) {
    if (status != NDIS_STATUS_SUCCESS || code != 0 || value != 0) __builtin_trap();
  } else {
    ULONG expected = port ? MP_RESOURCE_ERROR_PORT : interrupt ? MP_RESOURCE_ERROR_NO_MEMORY : MP_RESOURCE_ERROR_NO_INTERRUPT;
    if (status != NDIS_STATUS_RESOURCE_CONFLICT || code != NDIS_ERROR_CODE_RESOURCE_CONFLICT || value != expected) {
      __builtin_trap();
    }
  }
  return 0;
}
