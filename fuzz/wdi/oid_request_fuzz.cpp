// OID requests outside WDI messages are outside input (the IHV extension's data comes from user-mode tools): any
// query, set, method or direct request, of any listed or unlisted OID, with any buffer and lengths, must go through
// the OID entry of an opened adapter without writing past the buffer, over-reading it or leaking, and a refusal for
// length must name a length larger than the one given. The same holds for the WDI properties (the IHV request's
// envelope among them) sent to a port. Every port kind is there: a routine that needs one kind must refuse the others,
// whose records are smaller.
// Input: byte 0 the request kind (bits 0-1: query, set, method, direct), whether byte 1 indexes the supported
// list (bit 2) or bytes 1-4 are the OID itself, the port (bits 3-5: the station, an access point, the Wi-Fi Direct
// device, a Wi-Fi Direct client, a group owner; 5 to 7 count on from the station), and whether the request is a
// WDI property instead (bit 6); then a length byte for the output of a method; the rest is the information buffer,
// exactly as long as the request says. A WDI property: byte 1 picks the property, byte 2 the entry (bit 0 direct)
// and the output room (bits 1-7, in 32-byte steps; 0 for the platform's usual 4 KiB); the rest is the TLV body.
// After each input no request is left pending or completed twice, and every port still answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/miniport_handlers.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace oid_request_fuzz {

// Port kinds by the input's port field, one slot each (the adapter has five). The access point of the second kind
// is not among them: the port base refuses to make one (it gets no vap).
const ULONG kKinds[] = {EXTSTA_PORT, EXTAP_PORT, WFDDEV_PORT, WFDCLIENT_PORT, WFDGO_PORT};
constexpr ULONG kSlots = sizeof(kKinds) / sizeof(kKinds[0]);

struct World : vkfuzz::OpenedAdapter {
  std::unique_ptr<vk::host::WdiPeer> wdi;
  std::vector<ULONG> properties;  // the WDI properties an input can send

  World() {
    auto reg = vk::ndis::CurrentRegistration();
    wdi = std::make_unique<vk::host::WdiPeer>(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                                              reg->miniport.DirectOidRequestHandler);
    // The power-state property suspends the firmware (the power tests cover it): every input after it would meet a
    // sleeping adapter.
    for (const WDI_CMD_ENTRY& row : WdiCmdTable)
      if (row.Kind == WDI_CMD_KIND_PROPERTY && row.Oid != OID_WDI_SET_POWER_STATE) properties.push_back(row.Oid);
    // The group owner is made on the device port's P2P device, so after it.
    for (ULONG slot = 0; slot < kSlots; slot++) AddPort(slot, kKinds[slot]);
  }

  // Every port still answers a query of its operation mode and holds no request, and the platform saw no completion
  // it did not expect and no request left pending.
  void Check() {
    for (ULONG slot = 0; slot < kSlots; slot++) {
      PMP_PORT port = (PMP_PORT)adapter->PortList[slot];
      if (port == nullptr || port->PortNumber != slot) __builtin_trap();
      ULONG mode[2] = {};
      NDIS_OID_REQUEST q{};
      q.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, sizeof(NDIS_OID_REQUEST)};
      q.RequestType = NdisRequestQueryInformation;
      q.PortNumber = slot;
      q.DATA.QUERY_INFORMATION.Oid = OID_DOT11_CURRENT_OPERATION_MODE;
      q.DATA.QUERY_INFORMATION.InformationBuffer = mode;
      q.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(mode);
      if (MPOidRequest(adapter, &q) != NDIS_STATUS_SUCCESS) __builtin_trap();
      // Nothing is pending, so no port may still hold a request: it would be a request its sender already forgot.
      if (port->PendingOidRequest != nullptr) __builtin_trap();
    }
    const std::vector<std::string> problems = wdi->Problems();
    for (const std::string& p : problems) std::fprintf(stderr, "platform: %s\n", p.c_str());
    if (!problems.empty() || wdi->PropertyOutstanding()) __builtin_trap();
  }
};

World* Setup() {
  auto* w = new World();
  MpSetDebugLevel(0);
  MpSetDebugComponents(0);
  return w;
}

// Requests that rightly leave state behind, also when wrapped: the packet log's buffers (its start, stop and size),
// the vap's probe-request capture record (made by the first capture set and kept with the vap) and the application
// elements the vap adds to its frames.
bool KeepsState(ULONG Oid, const std::vector<uint8_t>& Buffer) {
  auto keeps = [](ULONG o) {
    return o == 0xFF500000u || o == 0xFF500003u || o == 0xFF500001u || o == 0xFF500010u || o == 0xFFA30010u ||
           o == 0xFFA3000Fu;
  };
  if (keeps(Oid)) return true;
  if (Oid != OID_DOT11_NIC_SPECIFIC_EXTENSION && Oid != 0xFF220000u) return false;
  for (size_t at : {size_t{0}, size_t{4}}) {
    ULONG inner;
    if (Buffer.size() >= at + 4 && (std::memcpy(&inner, Buffer.data() + at, 4), keeps(inner))) return true;
  }
  return false;
}

bool IsReset(ULONG o) { return o == 0x0D010310u || o == 0xFF80000Cu; }

// A WDI property to the port: bytes 1 and 2 pick the property, the entry and the output room, the rest is the body.
void SendProperty(World* w, vkfuzz::Input& input, USHORT slot, const uint8_t* data, size_t size) {
  const ULONG oid = w->properties[data[1] % w->properties.size()];
  const bool direct = data[2] & 1;
  const ULONG room = (data[2] >> 1) * 32u;
  std::vector<uint8_t> body(data + 3, data + size);
  const vk::host::WdiAnswer answer = w->wdi->Send(oid, slot, body, direct, room == 0 ? 4096 : room);
  // Sets the driver keeps once it took them (lists, patterns, offloads, keys, parameters, the packet log an IHV
  // request starts); a refused one leaves nothing behind. What the driver stores is its own copy: the parse of the
  // message is freed whatever the set did.
  static const ULONG kReadsOnly[] = {OID_WDI_GET_STATISTICS, OID_WDI_GET_ADAPTER_CAPABILITIES, OID_WDI_ABORT_TASK,
                                     0xE440004Eu, 0xE4400056u, OID_WDI_GET_PM_PROTOCOL_OFFLOAD, 0xE440006Cu};
  bool readsOnly = false;
  for (ULONG r : kReadsOnly) readsOnly |= r == oid;
  if (answer.status == NDIS_STATUS_SUCCESS && !readsOnly) input.KeepsStateBut({WDI_TLV_POOL_TAG});
}

// An OID request outside WDI to the port, as the input gives it.
void SendOid(World* w, vkfuzz::Input& input, ULONG slot, const uint8_t* data, size_t size) {
  const ULONG kind = data[0] & 3;
  ULONG oid;
  size_t at;
  if (data[0] & 4) {
    oid = MpSupportedOidList()[data[1] % MP_SUPPORTED_OID_COUNT];
    at = 2;
  } else {
    std::memcpy(&oid, data + 1, 4);
    at = 5;
  }
  // WDI messages go the property way. A dot11 reset stays pending until the reset work item ends it (which may
  // give the port a new address): the reset's own tests cover it.
  if ((oid & 0xFFFFFF00u) == OID_WDI_BASE || IsReset(oid)) return;
  const ULONG methodOutput = data[at++];
  std::vector<uint8_t> buffer(data + at, data + size);
  // Also when wrapped in an IHV request (the envelope's OID, or the short form's).
  const bool wrapped = oid == OID_DOT11_NIC_SPECIFIC_EXTENSION || oid == 0xFF220000u;
  if (wrapped) {
    for (size_t inner : {size_t{0}, size_t{4}}) {
      ULONG o;
      if (buffer.size() >= inner + 4 && (std::memcpy(&o, buffer.data() + inner, 4), IsReset(o))) return;
    }
  }
  if (KeepsState(oid, buffer)) input.KeepsState();
  // The station keeps the vendor association element a set gives it (and frees the one it replaces).
  if (oid == 0xFF000060u) input.KeepsState();
  const ULONG length = (ULONG)buffer.size();
  if (kind == 2 || kind == 3) {
    // A method's buffer holds the larger of its input and output.
    if (buffer.size() < methodOutput) buffer.resize(methodOutput, 0);
  }
  NDIS_OID_REQUEST request{};
  request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, sizeof(NDIS_OID_REQUEST)};
  request.PortNumber = slot;
  auto& m = request.DATA.METHOD_INFORMATION;
  m.Oid = oid;
  m.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
  NDIS_STATUS status;
  switch (kind) {
    case 0:
    case 1:
      request.RequestType = kind == 0 ? NdisRequestQueryInformation : NdisRequestSetInformation;
      request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
      status = MPOidRequest(w->adapter, &request);
      break;
    default:
      request.RequestType = NdisRequestMethod;
      m.InputBufferLength = length;
      m.OutputBufferLength = methodOutput;
      status = kind == 2 ? MPOidRequest(w->adapter, &request) : MPDirectOidRequest(w->adapter, &request);
      break;
  }
  if (status == NDIS_STATUS_PENDING) __builtin_trap();  // nothing here may be left pending
  // A query refused for its length asks for more than it was given (the RSN element's query names the length it
  // was given: its room is the element's own length byte; a wrapped IHV request's private OIDs count their needs
  // from behind the envelope).
  if (kind == 0 && oid != 0xFF80000Fu && !wrapped &&
      (status == NDIS_STATUS_INVALID_LENGTH || status == NDIS_STATUS_BUFFER_OVERFLOW) &&
      request.DATA.QUERY_INFORMATION.BytesNeeded != 0 && request.DATA.QUERY_INFORMATION.BytesNeeded <= length &&
      request.DATA.QUERY_INFORMATION.BytesWritten == 0)
    __builtin_trap();
  if (kind == 0 && request.DATA.QUERY_INFORMATION.BytesWritten > length) __builtin_trap();
}

}  // namespace oid_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oid_request_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 6) return 0;
  const ULONG slot = ((data[0] >> 3) & 7) % kSlots;
  if (data[0] & 0x40)
    SendProperty(w, input, (USHORT)slot, data, size);
  else
    SendOid(w, input, slot, data, size);
  w->Quiesce();
  w->Check();
  return 0;
}
