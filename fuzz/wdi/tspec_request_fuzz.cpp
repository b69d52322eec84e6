// The platform's TSPEC requests (WMM admission control, plain and WMMAC forms) are outside input: any bytes of any
// length must be refused for length or converted without reading past the buffer, and never leak.
// Input: byte 0 picks the sender (bit 0 WMMAC, bit 1 DELTS); the rest is the request.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "platform/kernel/sim_control.h"
#include "ports/port_roles.h"

namespace tspec_request_fuzz {

struct World : vkfuzz::OpenedAdapter {
  PMP_PORT port = nullptr;
};

World* Setup() {
  auto* w = new World();
  w->port = w->AddPort(0, EXTSTA_PORT);
  MpSetDebugLevel(0);
  MpSetDebugComponents(0);
  return w;
}

}  // namespace tspec_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tspec_request_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 1) return 0;
  // An exact copy, so that a read past the request's end is one past the allocation.
  std::vector<uint8_t> request(data + 1, data + size);
  ULONG read = 0, needed = 0;
  const bool wmmac = (data[0] & 1) != 0, delts = (data[0] & 2) != 0;
  auto send = wmmac ? (delts ? Sta11WmmacSendDELTS : Sta11WmmacSendADDTS) : (delts ? Sta11SendDELTS : Sta11SendADDTS);
  const NDIS_STATUS status = send(w->port, request.empty() ? nullptr : request.data(), (ULONG)request.size(), &read,
                                  &needed);
  const ULONG required = wmmac ? 59 : 58;
  if (request.size() < required && (status != (NDIS_STATUS)0xC0010014L || needed != required)) __builtin_trap();
  w->Quiesce();
  return 0;
}
