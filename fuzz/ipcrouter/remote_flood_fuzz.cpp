// Fuzz target: a flood of datagrams and server announcements from other nodes over one transport. Whatever the
// flood names (source nodes and ports, destinations, service names), the records the router keeps for it stay
// within the bounds on another node's records.
// Input: byte 0 sets the flood's length (64 messages per unit, at least one unit); the rest is a cycle of 4-byte
// steps {kind, source node, port, name} that, mixed with the message's number, shape each message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcrouter/fuzz_transport.h"
#include "platform/kernel/sim_control.h"

namespace remote_flood_fuzz {

constexpr uint32_t kLocalNode = 1;
constexpr uint32_t kSourceNodes = 4;  // floods come from nodes 2 to 5

VOID Rx(IPCR_PORT*, PVOID, IPCR_PACKET pkt, const IPCR_ADDR*, ULONG, ULONG) { ipc_router_pkt_free(&pkt); }
VOID Ev(IPCR_PORT*, PVOID, ULONG, const ULONG*) {}

struct World {
  IPC_ROUTER* r;
  IPCR_TRANSPORT* in;
  IPCR_PORT* port;
  World() {
    vk::kernel::Reset();
    r = new IPC_ROUTER();
    ipc_router_start(r, kLocalNode);
    in = ipcr_fuzz::NewTransport(r, 1);
    IpcrSetCurrent(r);
    ipc_router_open_port(&port, 1, Rx, nullptr, Ev, nullptr, nullptr);
    IPCR_NAME name = {0x10, 1};
    ipc_router_register_server(port, &name);
  }
};

void Put(std::vector<uint8_t>* m, uint32_t v) {
  for (int i = 0; i < 4; i++) m->push_back((uint8_t)(v >> (8 * i)));
}

// A version-1 message: the 32-byte header, then the payload.
std::vector<uint8_t> Message(uint32_t type, uint32_t srcNode, uint32_t srcPort, uint32_t dstNode, uint32_t dstPort,
                             const uint32_t* payload, uint32_t words) {
  std::vector<uint8_t> m;
  for (uint32_t v : {1u, type, srcNode, srcPort, 0u, words * 4, dstNode, dstPort}) Put(&m, v);
  for (uint32_t i = 0; i < words; i++) Put(&m, payload[i]);
  return m;
}

std::vector<uint8_t> Shape(const uint8_t* step, uint32_t i) {
  uint32_t node = 2 + step[1] % kSourceNodes;
  uint32_t port = ((uint32_t)step[2] << 16) ^ (i * 2654435761u);
  uint32_t name = ((uint32_t)step[3] << 8) + i;
  uint32_t word = i;
  switch (step[0] % 4) {
    case 0:  // a datagram for the local port
      return Message(IPCR_MSG_DATA, node, port, kLocalNode, 1, &word, 1);
    case 1:  // a datagram for a port that does not exist
      return Message(IPCR_MSG_DATA, node, port, kLocalNode, 2 + port % 1000, &word, 1);
    case 2: {  // a server of the node under a new name
      uint32_t w[5] = {IPCR_MSG_NEW_SERVER, name, 1, node, port};
      return Message(IPCR_MSG_NEW_SERVER, node, IPCR_CONTROL_PORT, kLocalNode, IPCR_CONTROL_PORT, w, 5);
    }
    default: {  // a datagram for a name
      return Message(IPCR_MSG_NAME_DATA, node, port, 0x10, 1, &word, 1);
    }
  }
}

}  // namespace remote_flood_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace remote_flood_fuzz;
  static World* w = new World();
  vkfuzz::Input input;
  if (size < 5) return 0;
  uint32_t count = 64u * (1u + data[0] % 64u);
  const uint8_t* steps = data + 1;
  size_t stepCount = (size - 1) / 4;
  uint64_t before = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG);
  bool floods[kSourceNodes] = {};
  for (size_t s = 0; s < stepCount && s < count; s++) floods[steps[4 * s + 1] % kSourceNodes] = true;
  uint64_t nodes = 0;
  for (bool f : floods) nodes += f;
  // A node record, its port records, its server entries and its server count, for each node that floods.
  const uint64_t bound = nodes * (2ull + IPCR_MAX_PORTS_PER_REMOTE_NODE + IPCR_MAX_SERVERS_PER_REMOTE_NODE);
  for (uint32_t i = 0; i < count; i++) {
    std::vector<uint8_t> m = Shape(steps + 4 * (i % stepCount), i);
    ipc_router_process_message(ipcr_fuzz::CopyChunk(m.data(), m.size()), w->in);
    if (vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG) - before > bound) __builtin_trap();
  }
  // What the flood taught the router goes when the link goes down; it comes straight back up for the next input.
  ipc_router_link_down(w->in);
  w->in->link_up = 1;
  return 0;
}
