// OID requests outside WDI messages are outside input (the IHV extension's data comes from user-mode tools): any
// query, set, method or direct request, of any listed or unlisted OID, with any buffer and lengths, must go through
// the OID entry of an opened adapter without writing past the buffer, over-reading it or leaking, and a refusal for
// length must name a length larger than the one given.
// Input: byte 0 the request kind (bits 0-1: query, set, method, direct), whether byte 1 indexes the supported
// list (bit 2) or bytes 1-4 are the OID itself, and the port (bits 3-4: the station, an access point, the Wi-Fi
// Direct device, a Wi-Fi Direct client: every station-only routine must refuse the others); then a length byte for the output of a method; the rest is the
// information buffer, exactly as long as the request says.
#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace {

struct World : vkfuzz::OpenedAdapter {};

World* Setup() {
  auto* w = new World();
  // A station port with its vap in slot 0, as the create-port task leaves it, and a port of each other kind.
  w->AddPort(0, EXTSTA_PORT);
  w->AddPort(1, EXTAP_PORT);
  w->AddPort(2, WFDDEV_PORT);
  w->AddPort(3, WFDCLIENT_PORT);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 6) return 0;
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
  // WDI messages have their own target. A dot11 reset stays pending until the reset work item ends it (which may
  // give the port a new address): the reset's own tests cover it.
  auto isReset = [](ULONG o) { return o == 0x0D010310u || o == 0xFF80000Cu; };
  if ((oid & 0xFFFFFF00u) == OID_WDI_BASE || isReset(oid)) return 0;
  const ULONG methodOutput = data[at++];
  std::vector<uint8_t> buffer(data + at, data + size);
  // Also when wrapped in an IHV request (the envelope's OID, or the short form's).
  if (oid == OID_DOT11_NIC_SPECIFIC_EXTENSION || oid == 0xFF220000u) {
    for (size_t inner : {size_t{0}, size_t{4}}) {
      ULONG wrapped;
      if (buffer.size() >= inner + 4 && (std::memcpy(&wrapped, buffer.data() + inner, 4), isReset(wrapped))) return 0;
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
  request.PortNumber = (data[0] >> 3) & 3;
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
  const bool wrapped = oid == OID_DOT11_NIC_SPECIFIC_EXTENSION || oid == 0xFF220000u;
  if (kind == 0 && oid != 0xFF80000Fu && !wrapped && (status == NDIS_STATUS_INVALID_LENGTH || status == NDIS_STATUS_BUFFER_OVERFLOW) &&
      request.DATA.QUERY_INFORMATION.BytesNeeded != 0 && request.DATA.QUERY_INFORMATION.BytesNeeded <= length &&
      request.DATA.QUERY_INFORMATION.BytesWritten == 0)
    __builtin_trap();
  if (kind == 0 && request.DATA.QUERY_INFORMATION.BytesWritten > length) __builtin_trap();
  w->Quiesce();
  return 0;
}
