// WDI messages are outside input: any header, OID and TLV body must go through the dispatcher, the message
// library and the completion bookkeeping without over-reading, leaking or leaving a slot behind.
// Input: byte 0 picks the OID's low byte, byte 1 the entry (bit 0 direct) and a shortened output length (bits
// 1-7), the rest is the information buffer (16-byte header and TLV body).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/miniport_handlers.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/wdi_control.h"

namespace wdi_process_oid_fuzz {
UCHAR g_handle;

}  // namespace wdi_process_oid_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdi_process_oid_fuzz;
  static PADAPTER adapter = nullptr;
  if (adapter == nullptr) {
    vk::kernel::Reset();
    vk::ndis::Reset();
    vkfuzz::DriverGlobalsOnce();
    vk::ndis::KeepOidRecords(false);
    MpSetDebugLevel(0);
    adapter = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('F', 'A', 'd', 'p')));
    adapter->MiniportAdapterHandle = &g_handle;
    adapter->DevicePowerState = MP_DEVICE_POWER_D0;
    MpGlobalAdapter = adapter;
    MpWdiAllocateAdapterState(adapter);
  }
  vkfuzz::Input input;
  if (size < 2) return 0;
  // The port tasks' handlers, the adapter capabilities and the device power state (it suspends and resumes the
  // firmware) are built and need an opened adapter.
  switch (data[0]) {
    case 0x01: case 0x02: case 0x06: case 0x07: case 0x08: case 0x0C: case 0x0D: case 0x13: case 0x25: case 0x64:
      return 0;
    default: break;
  }
  ULONG oid = OID_WDI_BASE | data[0];
  bool direct = data[1] & 1;
  std::vector<uint8_t> buffer(data + 2, data + size);  // exactly the bytes given: ASan sees any over-read
  NDIS_OID_REQUEST request{};
  request.RequestType = NdisRequestMethod;
  request.DATA.METHOD_INFORMATION.Oid = oid;
  request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
  request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)buffer.size();
  ULONG shorten = data[1] >> 1;
  request.DATA.METHOD_INFORMATION.OutputBufferLength = shorten < buffer.size() ? (ULONG)(buffer.size() - shorten) : 0;
  NDIS_STATUS status = direct ? MPDirectOidRequest(adapter, &request) : MPOidRequest(adapter, &request);
  (void)status;
  // Nothing may remain in the slots once the command is settled, and nothing from the library may leak.
  PWDI_ADAPTER_STATE state = MpWdiState(adapter);
  if (state->PendingPropertyCmd.RowIndex != 0) __builtin_trap();
  if (state->PendingTaskCmd.RowIndex != 0) __builtin_trap();
  if (vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG) != 0) __builtin_trap();
  return 0;
}
