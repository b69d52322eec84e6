// IPC router per message: throughput and round-trip latency between two nodes over the simulated shared-memory
// channel, for 64-byte and 4-KB messages, beside a pair of Unix-domain datagram sockets on the same machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ipcrouter/ipc_transport_smem.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"
#include "sim/peers/ipc_rmx_channel.h"

namespace {

struct BenchPort {
  IPCR_PORT* h = nullptr;
  KEVENT resumed;  // a blocked send may go again
  KEVENT arrived;  // a message came in
  std::atomic<uint64_t> received{0};
  bool echo = false;  // send every message straight back to its source
};

VOID BenchRx(IPCR_PORT* port, PVOID ctx, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size, ULONG confirm) {
  auto* p = (BenchPort*)ctx;
  if (p->echo) {
    ULONG res = ipc_router_send_pkt(port, src, pkt);
    if (res != IPCR_OK) ipc_router_pkt_free(&pkt);
  } else {
    ipc_router_pkt_free(&pkt);
  }
  if (confirm) ipc_router_send_resume(port, src);
  p->received.fetch_add(1, std::memory_order_relaxed);
  KeSetEvent(&p->arrived, 0, FALSE);
}

VOID BenchEvent(IPCR_PORT*, PVOID ctx, ULONG event, const ULONG*) {
  if (event == IPCR_EVENT_RESUME_TX) KeSetEvent(&((BenchPort*)ctx)->resumed, 0, FALSE);
}

// Two routers joined by one channel port, each with one bench port.
struct TwoNodes {
  IPC_ROUTER a{}, b{};
  IPCR_TRANSPORT_CONFIG ca{}, cb{};
  BenchPort pa, pb;
  TwoNodes() {
    vk::kernel::Reset(vk::kernel::ClockMode::Real);
    vk::kernel::AttachCurrentThread();
    vk::wdf::ResetIo();
    vk::sim::RmxChannel::Install();
    ipc_router_start(&a, 1);
    ipc_router_start(&b, 2);
    for (auto* c : {&ca, &cb}) {
      std::strcpy(c->port_name, "BENCH");
      c->edge = 1;
      c->fifo_size = 1 << 20;
    }
    ipcr_smem_create_transport(&a, &ca);
    ipcr_smem_create_transport(&b, &cb);
    Open(&a, &pa);
    Open(&b, &pb);
    // Node a learns b's port from its server announcement once the link is up.
    IPCR_NAME name = {0xBE, 1};
    ipc_router_register_server(pb.h, &name);
    for (;;) {
      ULONG count = 0, found = 0;
      ipc_router_find_servers(pa.h, &name, nullptr, &count, &found, ~0u);
      if (found) break;
      LARGE_INTEGER ms;
      ms.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &ms);
    }
  }
  static void Open(IPC_ROUTER* r, BenchPort* p) {
    KeInitializeEvent(&p->resumed, SynchronizationEvent, FALSE);
    KeInitializeEvent(&p->arrived, SynchronizationEvent, FALSE);
    IpcrCurrentScope scope(r);
    ipc_router_open_port(&p->h, 0, BenchRx, p, BenchEvent, p, nullptr);
  }
  ~TwoNodes() {
    ipc_router_close_port(pa.h);
    ipc_router_close_port(pb.h);
    vk::kernel::Settle();
    ipc_router_stop(&a);
    ipc_router_stop(&b);
    vk::kernel::Settle();
    vk::sim::RmxChannel::Uninstall();
  }
};

void Send(BenchPort* from, const IPCR_ADDR* to, const std::vector<char>& msg) {
  while (ipc_router_send_to(from->h, to, msg.data(), (ULONG)msg.size()) == IPCR_ERR_EXISTS)
    KeWaitForSingleObject(&from->resumed, Executive, KernelMode, FALSE, nullptr);
}

void BM_IpcrTwoNodeThroughput(benchmark::State& state) {
  TwoNodes n;
  std::vector<char> msg(state.range(0), 'x');
  IPCR_ADDR to = n.pb.h->addr;
  uint64_t sent = 0;
  for (auto _ : state) {
    Send(&n.pa, &to, msg);
    sent++;
  }
  while (n.pb.received.load() < sent) KeWaitForSingleObject(&n.pb.arrived, Executive, KernelMode, FALSE, nullptr);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IpcrTwoNodeThroughput)->Arg(64)->Arg(4096)->UseRealTime();

void BM_IpcrTwoNodeRoundTrip(benchmark::State& state) {
  TwoNodes n;
  n.pb.echo = true;
  std::vector<char> msg(state.range(0), 'x');
  IPCR_ADDR to = n.pb.h->addr;
  for (auto _ : state) {
    uint64_t before = n.pa.received.load();
    Send(&n.pa, &to, msg);
    while (n.pa.received.load() == before) KeWaitForSingleObject(&n.pa.arrived, Executive, KernelMode, FALSE, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpcrTwoNodeRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

// The same two measurements over a pair of Unix-domain datagram sockets.
void BM_UnixDgramThroughput(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  std::vector<char> msg(state.range(0), 'x');
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    std::vector<char> buf(msg.size() + 1);
    while (recv(sv[1], buf.data(), buf.size(), 0) > 0) got++;
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    send(sv[0], msg.data(), msg.size(), 0);
    sent++;
  }
  while (got.load() < sent) std::this_thread::yield();
  shutdown(sv[1], SHUT_RDWR);
  send(sv[0], "", 0, 0);
  reader.join();
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnixDgramThroughput)->Arg(64)->Arg(4096)->UseRealTime();

void BM_UnixDgramRoundTrip(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  std::vector<char> msg(state.range(0), 'x');
  std::thread echo([&] {
    std::vector<char> buf(msg.size() + 1);
    ssize_t n;
    while ((n = recv(sv[1], buf.data(), buf.size(), 0)) > 0) send(sv[1], buf.data(), n, 0);
  });
  std::vector<char> buf(msg.size() + 1);
  for (auto _ : state) {
    send(sv[0], msg.data(), msg.size(), 0);
    recv(sv[0], buf.data(), buf.size(), 0);
  }
  shutdown(sv[1], SHUT_RDWR);
  send(sv[0], "", 0, 0);
  echo.join();
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnixDgramRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
