// Fuzz target: messages arriving from another node over a transport, as chains of chunks.
// Input: byte 0 chooses where the message is split into chunks, byte 1 the transport it arrives on (bit 0) and its
// header codec (bit 1 set: version 3); the rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcrouter/fuzz_transport.h"
#include "platform/kernel/sim_control.h"

namespace wire_message_fuzz {

VOID Rx(IPCR_PORT*, PVOID, IPCR_PACKET pkt, const IPCR_ADDR*, ULONG, ULONG) { ipc_router_pkt_free(&pkt); }
VOID Ev(IPCR_PORT*, PVOID, ULONG, const ULONG*) {}

struct World {
  IPC_ROUTER* r;
  IPCR_TRANSPORT* in;
  IPCR_TRANSPORT* other;
  IPCR_TRANSPORT* v3;
  IPCR_PORT* port;
  World() {
    vk::kernel::Reset();
    r = new IPC_ROUTER();
    ipc_router_start(r, 1);
    in = ipcr_fuzz::NewTransport(r, 1);
    other = ipcr_fuzz::NewTransport(r, 2);
    v3 = ipcr_fuzz::NewTransport(r, 4);
    v3->codec = &ipcr_codec_v3;
    IpcrSetCurrent(r);
    ipc_router_open_port(&port, 1, Rx, nullptr, Ev, nullptr, nullptr);
    IPCR_NAME name = {0x10, 1};
    ipc_router_register_server(port, &name);
  }

  // Every input starts from the router as built. What a message taught it (nodes, remote ports, servers) goes when
  // the links go down, and the links come back up knowing no node at their other end, as they were made. All go
  // down before any comes back: a link that is up again while another goes down would be the node's other link and
  // take over what it learned, and a remote node a Hello left on a link would let the next input speak for it.
  void Restore() {
    IPCR_TRANSPORT* const links[] = {in, other, v3};
    for (IPCR_TRANSPORT* t : links) ipc_router_link_down(t);
    for (IPCR_TRANSPORT* t : links) {
      t->remote_node = 0xFFFFFFFFu;
      t->remote_port = IPCR_CONTROL_PORT;
      IpcrSetLinkUp(t, true);
    }
  }
};

}  // namespace wire_message_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wire_message_fuzz;
  static World* w = new World();
  vkfuzz::Input input;
  if (size < 2) return 0;
  size_t split = data[0];
  IPCR_TRANSPORT* via = (data[1] & 2) ? w->v3 : (data[1] & 1) ? w->in : w->other;
  data += 2;
  size -= 2;
  // The transport hands over exactly the bytes it read: copy them into their own buffers so that any over-read
  // is caught.
  size_t first = split < size ? split : size;
  IPCR_PACKET pkt = ipcr_fuzz::CopyChunk(data, first);
  if (size > first) pkt->next = ipcr_fuzz::CopyChunk(data + first, size - first);
  ipc_router_process_message(pkt, via);
  w->Restore();
  return 0;
}
