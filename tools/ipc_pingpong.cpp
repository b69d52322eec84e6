// A program on the socket library: "pong" binds a name and answers every datagram to its sender; "ping" finds the
// name and exchanges datagrams with it, checking each answer and its source address. The router is the process
// named by VK_IPC_SOCKET.
//   ipc_pingpong pong <count>
//   ipc_pingpong ping <count>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipcsock/zsocket.h"
#include "platform/kernel/sim_control.h"

namespace {

// Both sides of a datagram echo check share this one service name. Pong blocks in receive,
// overwrites the first byte and sends the rest back unchanged; Ping polls until the name resolves,
// then sends one datagram at a time and counts the answers that match. Pong leaves after its own
// count, so that count must be at least Ping's for every question to be answered. The exit code is
// 0 when all went well, 1 when an exchange or its setup failed and 2 for bad arguments.
constexpr ULONG kService = 0x1234, kInstance = 1;

int Pong(int count) {
  LONG s = zsocket(AF_IPC_ROUTER, 1);
  if (s < 0) {
    std::printf("pong: no socket (%ld)\n", (long)s);
    return 1;
  }
  zsockaddr_ipcr name = {};
  name.family = AF_IPC_ROUTER;
  name.type = IPCR_ADDR_NAME;
  name.node = kService;
  name.port = kInstance;
  if (zbind(s, &name, sizeof name) != 0) {
    std::printf("pong: bind failed\n");
    return 1;
  }
  std::printf("pong: bound {0x%lx, %lu}\n", (unsigned long)kService, (unsigned long)kInstance);
  std::fflush(stdout);
  char buf[256];
  for (int i = 0; i < count; i++) {
    zsockaddr_ipcr from = {};
    ULONG fromLen = sizeof from;
    LONG n = zrecvfrom(s, buf, sizeof buf, 0, &from, &fromLen);
    if (n <= 0) {
      std::printf("pong: receive failed (%ld)\n", (long)n);
      return 1;
    }
    // n is at least 1 here, so the byte exists; "Q000003" goes back as "R000003".
    buf[0] = 'R';
    if (zsendto(s, buf, (ULONG)n, 0, &from, sizeof from) != n) {
      std::printf("pong: send failed\n");
      return 1;
    }
  }
  std::printf("pong: answered %d datagrams\n", count);
  zclose(s);
  return 0;
}

int Ping(int count) {
  LONG s = zsocket(AF_IPC_ROUTER, 1);
  if (s < 0) {
    std::printf("ping: no socket (%ld)\n", (long)s);
    return 1;
  }
  zipcr_name name = {kService, kInstance};
  zsockaddr_ipcr server = {};
  ULONG one = 1;
  int tries = 0;
  // Lets Ping start before Pong has bound: 500 failed lookups each sleep 10 ms, about 5 s in all,
  // and the 501st gives up.
  while (ipcr_find_name(s, &name, &server, nullptr, &one, 0) != 1) {
    if (++tries > 500) {
      std::printf("ping: no server of {0x%lx, %lu}\n", (unsigned long)kService, (unsigned long)kInstance);
      return 1;
    }
    Sleep(10);
  }
  std::printf("ping: found {0x%lx, %lu} at node %lu port 0x%lx\n", (unsigned long)kService,
              (unsigned long)kInstance, (unsigned long)server.node, (unsigned long)server.port);
  int good = 0;
  char out[64], in[256];
  for (int i = 0; i < count; i++) {
    int len = std::snprintf(out, sizeof out, "Q%06d", i);
    if (zsendto(s, out, (ULONG)len, 0, &server, sizeof server) != len) break;
    zsockaddr_ipcr from = {};
    ULONG fromLen = sizeof from;
    LONG n = zrecvfrom(s, in, sizeof in, 0, &from, &fromLen);
    // The digits after the first byte tie the answer to this question, so an answer to an earlier
    // one is not counted. A failed receive gives an n that cannot equal len.
    if (n == len && in[0] == 'R' && std::memcmp(in + 1, out + 1, len - 1) == 0 && from.node == server.node &&
        from.port == server.port)
      good++;
  }
  std::printf("ping: %d of %d datagrams answered from node %lu port 0x%lx\n", good, count,
              (unsigned long)server.node, (unsigned long)server.port);
  zclose(s);
  return good == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ping|pong <count>\n", argv[0]);
    return 2;
  }
  vk::kernel::Reset(vk::kernel::ClockMode::Real);
  // Text that is not a number gives 0: the loops are skipped, yet Pong still binds and Ping still
  // needs the name.
  int count = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "pong") == 0) return Pong(count);
  if (std::strcmp(argv[1], "ping") == 0) return Ping(count);
  return 2;
}
