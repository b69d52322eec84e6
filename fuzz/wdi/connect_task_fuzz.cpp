// The connect and roam tasks' parameters are outside input: any TLV body must be parsed, applied to the station and
// turned into scan entries without over-reading or leaking, and every task must end with its completion. A connect
// whose candidates the station can join goes on on the air after the task returned; the platform aborts it then,
// and it must end within the time the MLME's time-outs allow.
// Input: byte 0 bit 0 picks the roam task (else the connect), the rest is the message body behind the header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/miniport_handlers.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_message.h"
#include "platform/wdi/wdi_messages.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "ports/station.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "sim/host/wdi_peer.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/wdi_control.h"

namespace connect_task_fuzz {

bool TaskPending(PADAPTER adapter) { return MpWdiState(adapter)->PendingTaskCmd.RowIndex != 0; }

// The platform's abort of the task with transaction 1 on port 0.
void AbortTask(PADAPTER adapter, ULONG oid) {
  WDI_ABORT_TASK_PARAMETERS abort{};
  abort.Present = 1u << 1;  // the transaction id
  abort.TaskOid = oid;
  abort.TransactionId = 1;
  ULONG length = 0;
  UCHAR* wire = nullptr;
  if (WdiGenerateMessage(OID_WDI_ABORT_TASK & 0xFF, &abort, WDI_MESSAGE_HEADER_SIZE, &vk::host::WdiPeerAllocator,
                         &length, &wire) != NDIS_STATUS_SUCCESS)
    __builtin_trap();
  auto* header = reinterpret_cast<WDI_MESSAGE_HEADER*>(wire);
  std::memset(header, 0, WDI_MESSAGE_HEADER_SIZE);
  header->TransactionId = 2;
  std::vector<uint8_t> buffer(wire, wire + length);
  WdiFreeGenerated(&vk::host::WdiPeerAllocator, wire);
  NDIS_OID_REQUEST request{};
  request.RequestType = NdisRequestMethod;
  request.DATA.METHOD_INFORMATION.Oid = OID_WDI_ABORT_TASK;
  request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
  request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)buffer.size();
  request.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)buffer.size();
  MPOidRequest(adapter, &request);
}

}  // namespace connect_task_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connect_task_fuzz;
  static vkfuzz::OpenedAdapter* world = nullptr;
  static PMP_PORT station = nullptr;
  if (world == nullptr) {
    world = new vkfuzz::OpenedAdapter();
    station = world->AddPort(0, EXTSTA_PORT);
    // The port keeps the platform's extra association elements under one handle for its life: made here, so that
    // an input carrying them only replaces the elements.
    static const UCHAR kVendorElement[] = {0xDD, 0x04, 0x00, 0x50, 0xF2, 0x7F};
    station->AppIeHandles[0] = wlan_mlme_app_ie_create(station->Vap);
    wlan_mlme_app_ie_set(station->AppIeHandles[0], 3 /* association request */, kVendorElement,
                         sizeof(kVendorElement));
  }
  vkfuzz::Input input;
  if (size < 1) return 0;
  const ULONG oid = (data[0] & 1) ? OID_WDI_TASK_ROAM : OID_WDI_TASK_CONNECT;
  std::vector<uint8_t> buffer(WDI_MESSAGE_HEADER_SIZE + size - 1);
  auto* header = reinterpret_cast<WDI_MESSAGE_HEADER*>(buffer.data());
  header->PortId = 0;
  header->TransactionId = 1;
  if (size > 1) std::memcpy(buffer.data() + WDI_MESSAGE_HEADER_SIZE, data + 1, size - 1);
  NDIS_OID_REQUEST request{};
  request.RequestType = NdisRequestMethod;
  request.DATA.METHOD_INFORMATION.Oid = oid;
  request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
  request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)buffer.size();
  request.DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)buffer.size();
  MPOidRequest(world->adapter, &request);
  // A task still running has an attempt on the air: the platform aborts it, and the world runs until it ended (the
  // join's time-outs alone end it within a second).
  if (TaskPending(world->adapter)) AbortTask(world->adapter, oid);
  for (int step = 0; step < 300 && TaskPending(world->adapter); step++) {
    vk::kernel::AdvanceMs(10);
    world->peer.world().chip().Flush();
    vk::kernel::Settle();
  }
  if (TaskPending(world->adapter)) __builtin_trap();
  // The task ends before the target has answered all its end sent (the join's peer delete, the vdev's stop).
  world->Quiesce();
  // What the input left for the next join goes: the scan entries it added and the per-BSS elements.
  ieee80211_vap* vap = station->Vap;
  ieee80211_scan_table_flush(vap->iv_scan_table2 != nullptr ? vap->iv_scan_table2 : wlan_get_scan_table(vap));
  StaFreePerBssAssocParams(StaFromPort(station));
  return 0;
}
