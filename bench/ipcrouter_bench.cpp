// IPC router per message: throughput and round-trip latency between two nodes over the simulated shared-memory
// channel, for 64-byte and 4-KB messages, beside a pair of Unix-domain datagram sockets on the same machine.
//
// The router hands every message to its port on the receive thread of the channel port it came over. Each
// measurement is made twice: with a client thread that sends and waits (one more hand-off, from the receive thread to
// the waiting thread, than a thread blocked on a Unix-domain socket has), and with the ports' receive and event
// routines answering and sending on the receive threads themselves (the same hand-offs as the Unix-domain pair).
//
// The router's processor time per message is compared with the pair's within one run, the cases interleaved and
// repeated (the machine's load moves both alike), by the medians of cpu_us_per_item:
//   vk_bench --benchmark_filter='(Ipcr|UnixDgram).*/64/' --benchmark_min_time=0.3 --benchmark_repetitions=5
//            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// Nearly all of a small message's processor time is the host switching threads (vcsw_per_item counts the sleeps):
// a round trip from a client thread passes three threads (the client, the other node's receive thread, this node's
// receive thread) where the pair passes two. A receive thread that answered on its channel polls it briefly before it
// sleeps, so the answering node takes the next request without a sleep and a wake-up: the client's round trip sleeps
// about twice, as the pair does, for some more processor time (the polls). A round trip answered from the routines
// sleeps as often as the pair.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

// Processor time of the whole process (every thread) per item, in microseconds: on a shared machine it moves less
// with the load than the elapsed time does. Beside it, the threads' context switches per item, voluntary (a thread
// went to sleep: the hand-offs between threads) and involuntary (the host took the processor away): most of the
// processor time of a small message is spent switching, so the hand-offs explain the figure.
struct ProcessCpu {
  benchmark::State& state;
  rusage start;
  static rusage Now() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u;
  }
  static double Us(const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; }
  explicit ProcessCpu(benchmark::State& s) : state(s), start(Now()) {}
  void Report(int64_t items) {
    if (!items) return;
    rusage end = Now();
    state.counters["cpu_us_per_item"] =
        (Us(end.ru_utime) - Us(start.ru_utime) + Us(end.ru_stime) - Us(start.ru_stime)) / items;
    state.counters["vcsw_per_item"] = double(end.ru_nvcsw - start.ru_nvcsw) / items;
    state.counters["ivcsw_per_item"] = double(end.ru_nivcsw - start.ru_nivcsw) / items;
  }
};

struct BenchPort {
  IPCR_PORT* h = nullptr;
  KEVENT resumed;  // a blocked send may go again
  KEVENT arrived;  // a message came in (or, for bounces, the last one)
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> wakeAt{0};  // `arrived` is set once this many messages have come in
  bool echo = false;  // send every message straight back to its source
  std::atomic<int64_t> bounces{0};  // answers still to send from the receive routine; `arrived` when none is left
  // Sending from the routines: messages still to send to `to`, sent until the destination is full and again on its
  // resume.
  std::atomic<int64_t> toSend{0};
  IPCR_ADDR to{};
  std::vector<char> msg;
};

// Sends while there is something to send and the destination takes it.
void SendBurst(BenchPort* p) {
  while (p->toSend.fetch_sub(1) > 0) {
    if (ipc_router_send_to(p->h, &p->to, p->msg.data(), (ULONG)p->msg.size()) != IPCR_OK) {
      p->toSend.fetch_add(1);
      return;
    }
  }
  p->toSend.fetch_add(1);
}

VOID BenchRx(IPCR_PORT* port, PVOID ctx, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size, ULONG confirm) {
  auto* p = (BenchPort*)ctx;
  // The confirmation goes first: the answer then finds the sender's quota cleared when it comes back.
  if (confirm) ipc_router_send_resume(port, src);
  bool answer = p->echo || p->bounces.fetch_sub(1) > 1;
  if (answer) {
    ULONG res = ipc_router_send_pkt(port, src, pkt);
    if (res != IPCR_OK) ipc_router_pkt_free(&pkt);
  } else {
    ipc_router_pkt_free(&pkt);
  }
  uint64_t got = p->received.fetch_add(1) + 1;
  if (!answer && got >= p->wakeAt.load()) KeSetEvent(&p->arrived, 0, FALSE);
}

VOID BenchEvent(IPCR_PORT*, PVOID ctx, ULONG event, const ULONG*) {
  auto* p = (BenchPort*)ctx;
  if (event != IPCR_EVENT_RESUME_TX) return;
  KeSetEvent(&p->resumed, 0, FALSE);
  SendBurst(p);
}

// Two routers joined by one channel port, each with one bench port.
struct TwoNodes {
  IPC_ROUTER a{}, b{};
  IPCR_TRANSPORT_CONFIG ca{}, cb{};
  BenchPort pa, pb;
  TwoNodes() {
    vk::kernel::Reset(vk::kernel::ClockMode::Real);
    vk::kernel::AttachCurrentThread();
    // As on a running system, the router's per-message trace lines are filtered out by the debugger.
    DbgSetDebugFilterState(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, FALSE);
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
  ProcessCpu cpu(state);
  for (auto _ : state) {
    Send(&n.pa, &to, msg);
    sent++;
  }
  while (n.pb.received.load() < sent) KeWaitForSingleObject(&n.pb.arrived, Executive, KernelMode, FALSE, nullptr);
  state.SetItemsProcessed(state.iterations());
  cpu.Report(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IpcrTwoNodeThroughput)->Arg(64)->Arg(4096)->UseRealTime();


constexpr int64_t kBatch = 1000;  // messages or round trips per iteration of the routine-driven measurements

void WaitReceived(BenchPort* p, uint64_t count) {
  while (p->received.load() < count) KeWaitForSingleObject(&p->arrived, Executive, KernelMode, FALSE, nullptr);
}

// Node a's port sends from its event routine whenever the destination takes messages again.
void BM_IpcrTwoNodeThroughputFromRoutines(benchmark::State& state) {
  TwoNodes n;
  n.pa.msg.assign(state.range(0), 'x');
  n.pa.to = n.pb.h->addr;
  uint64_t expect = 0;
  ProcessCpu cpu(state);
  for (auto _ : state) {
    expect += kBatch;
    n.pb.wakeAt.store(expect);
    n.pa.toSend.fetch_add(kBatch);
    SendBurst(&n.pa);
    WaitReceived(&n.pb, expect);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  cpu.Report(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_IpcrTwoNodeThroughputFromRoutines)->Arg(64)->Arg(4096)->UseRealTime();

// Round trips from node a's port to node b's, which answers each message from its receive routine. With a batch of
// one the client thread sends each message and waits for its answer; with more, a's receive routine sends the next
// message as each answer comes in.
void RoundTrips(benchmark::State& state, int64_t batch) {
  TwoNodes n;
  n.pb.echo = true;
  std::vector<char> msg(state.range(0), 'x');
  IPCR_ADDR to = n.pb.h->addr;
  ProcessCpu cpu(state);
  for (auto _ : state) {
    uint64_t before = n.pa.received.load();
    n.pa.wakeAt.store(before + batch);
    n.pa.bounces.store(batch);
    Send(&n.pa, &to, msg);
    WaitReceived(&n.pa, before + batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  cpu.Report(state.iterations() * batch);
}
void BM_IpcrTwoNodeRoundTrip(benchmark::State& state) { RoundTrips(state, 1); }
BENCHMARK(BM_IpcrTwoNodeRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();
void BM_IpcrTwoNodeRoundTripFromRoutines(benchmark::State& state) { RoundTrips(state, kBatch); }
BENCHMARK(BM_IpcrTwoNodeRoundTripFromRoutines)->Arg(64)->Arg(4096)->UseRealTime();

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
  ProcessCpu cpu(state);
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
  cpu.Report(state.iterations());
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
  ProcessCpu cpu(state);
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
  cpu.Report(state.iterations());
}
BENCHMARK(BM_UnixDgramRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
