// Fuzz target: the kernel socket calls with the arguments a kernel client passes, and the receive and event routines
// of socket ports fed by messages from another node.
// Input: a sequence of calls. Each starts with a byte whose low 4 bits choose the call and whose high 4 bits choose
// the socket (a recent id, or an unknown or negative one); the call takes its arguments from the bytes after it.
// Calls never wait: sends and receives go with "do not wait" and polls with wait 0.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcrouter/fuzz_transport.h"
#include "ipcrouter/ipcr_socket.h"
#include "platform/kernel/sim_control.h"

namespace kernel_socket_fuzz {

struct World {
  IPC_ROUTER* r;
  IPCR_TRANSPORT* link;  // to node 2
  World() {
    vk::kernel::Reset();
    r = new IPC_ROUTER();
    ipc_router_start(r, 1);
    ipcr_socket_layer_init(r);
    IpcrSetCurrent(r);
    link = ipcr_fuzz::NewTransport(r, 1);
    // The local node's record comes with the first socket and stays with the router: made here, not by an input.
    ipcr_close(ipcr_socket(IPCR_AF, 1));
  }
  void LinkUp() {
    link->remote_node = 2;
    IpcrSetLinkUp(link, true);
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= (uint32_t)Byte() << (8 * i);
    return v;
  }
  // Up to `max` bytes, the count taken from the input.
  std::vector<uint8_t> Bytes(size_t max) {
    size_t want = Byte() % (max + 1);
    size_t take = want < n ? want : n;
    std::vector<uint8_t> v(p, p + take);
    p += take;
    n -= take;
    return v;
  }
};

// A socket address from the input: family, type, node and port; the length passed beside it is chosen too.
IPCR_SOCKADDR Address(Reader& in, ULONG* len) {
  IPCR_SOCKADDR a = {};
  uint8_t sel = in.Byte();
  a.family = (sel & 1) ? IPCR_AF : (USHORT)in.Byte();
  a.type = (sel >> 1) & 3;
  a.node = (sel & 8) ? 1 : in.Word();
  a.port = in.Word();
  *len = (sel & 0x10) ? in.Byte() : IPCR_SOCKADDR_SIZE;
  return a;
}

}  // namespace kernel_socket_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kernel_socket_fuzz;
  static World* w = new World();
  vkfuzz::Input input;
  IpcrCurrentScope scope(w->r);
  w->LinkUp();
  Reader in{data, size};
  std::vector<LONG> ids;
  while (in.n) {
    uint8_t op = in.Byte();
    LONG id = (op >> 4) < 8 && !ids.empty() ? ids[(op >> 4) % ids.size()] : (op >> 4) == 15 ? -1 : 1000;
    ULONG len = 0;
    switch (op & 0x0F) {
      case 0: {
        LONG s = ipcr_socket((op & 0x80) ? (LONG)in.Byte() : IPCR_AF, in.Byte() % 4);
        if (s > 0) ids.push_back(s);
        break;
      }
      case 1: {
        IPCR_SOCKADDR a = Address(in, &len);
        ipcr_connect(id, (op & 0x80) ? nullptr : &a, len);
        break;
      }
      case 2: {
        IPCR_SOCKADDR a = Address(in, &len);
        ipcr_bind(id, &a, len);
        break;
      }
      case 3: {
        IPCR_SOCKADDR a = Address(in, &len);
        std::vector<uint8_t> buf = in.Bytes(64);
        ULONG flags = in.Byte() | IPCR_MSG_DONTWAIT;
        if (op & 0x80) ipcr_send(id, buf.empty() ? nullptr : buf.data(), (ULONG)buf.size(), flags);
        else ipcr_sendto(id, buf.empty() ? nullptr : buf.data(), (ULONG)buf.size(), flags, &a, len);
        break;
      }
      case 4: {
        std::vector<uint8_t> buf(in.Byte() % 48);
        ULONG flags = in.Byte() | IPCR_MSG_DONTWAIT;
        IPCR_SOCKADDR from;
        ULONG fromLen = in.Byte();
        ipcr_recvfrom(id, buf.empty() ? nullptr : buf.data(), (ULONG)buf.size(), flags, (op & 0x80) ? nullptr : &from,
                      &fromLen);
        break;
      }
      case 5: {
        LONG level = in.Byte() % 3, option = in.Byte() % 4;
        std::vector<uint8_t> v = in.Bytes(8);
        ULONG vsize = (op & 0x80) ? in.Byte() % 9 : (ULONG)v.size();
        if (vsize > v.size()) vsize = (ULONG)v.size();
        ipcr_setsockopt(id, level, option, v.empty() ? nullptr : v.data(), vsize);
        break;
      }
      case 6: {
        IPCR_POLL_ITEM items[4];
        ULONG count = in.Byte() % 5;
        for (ULONG i = 0; i < count; i++) {
          uint8_t sel = in.Byte();
          items[i].id = sel < 0x80 && !ids.empty() ? ids[sel % ids.size()] : (sel & 1) ? -1 : 999;
          items[i].events = in.Byte() & 0xF;
          items[i].revents = 0xFF;
        }
        ipcr_poll((op & 0x80) ? nullptr : items, count, 0);
        break;
      }
      case 7: {
        IPCR_NAME name = {in.Word(), in.Word()};
        IPCR_SOCKADDR addrs[4];
        ULONG instances[4];
        ULONG count = in.Byte() % 6;
        ULONG* pcount = (op & 0x80) ? nullptr : &count;
        if (count > 4) count = 4;
        ipcr_find_name_kernel(nullptr, (op & 0x40) ? nullptr : &name, (op & 0x20) ? nullptr : addrs,
                              (op & 0x10) ? nullptr : instances, pcount, in.Byte());
        break;
      }
      case 8:
        ipcr_close(id);
        break;
      case 9:
        ipcr_shutdown(id, in.Byte() % 4);
        break;
      case 10: {
        ULONG v = 0, vsize = sizeof(v);
        ipcr_getsockopt(id, in.Byte(), in.Byte(), &v, &vsize);
        break;
      }
      default: {
        // A message from node 2 over the link: data for a socket port, or control that gives socket ports events.
        std::vector<uint8_t> msg = in.Bytes(96);
        ipc_router_process_message(ipcr_fuzz::CopyChunk(msg.data(), msg.size()), w->link);
        break;
      }
    }
  }
  // What this input made goes again: its sockets and all that was learned from node 2.
  for (LONG id : ids) ipcr_close(id);
  ipc_router_link_down(w->link);
  return 0;
}
