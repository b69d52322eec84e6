// The connect and roam tasks' parameters are outside input: any TLV body must be parsed, applied to the station and
// turned into scan entries without over-reading or leaking, and every task must end with its completion.
// Input: byte 0 bit 0 picks the roam task (else the connect), the rest is the message body behind the header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/miniport_handlers.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "ports/station.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/wdi_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vkfuzz::OpenedAdapter* world = nullptr;
  static PMP_PORT station = nullptr;
  if (world == nullptr) {
    world = new vkfuzz::OpenedAdapter();
    station = world->AddPort(0, EXTSTA_PORT);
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
  // Every connect or roam ends here (the station has no candidate list of its own to walk): no task is left.
  if (MpWdiState(world->adapter)->PendingTaskCmd.RowIndex != 0) __builtin_trap();
  // What the input left for the next join goes: the scan entries it added and the per-BSS elements.
  ieee80211_vap* vap = station->Vap;
  ieee80211_scan_table_flush(vap->iv_scan_table2 != nullptr ? vap->iv_scan_table2 : wlan_get_scan_table(vap));
  StaFreePerBssAssocParams(StaFromPort(station));
  return 0;
}
