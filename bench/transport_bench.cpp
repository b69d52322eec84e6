// Echo throughput through HIF and the copy engines: frames sent on the WMI pipe (3) cross the source ring to the
// simulated chip, which returns each one on pipe 2; the interrupt-service thread reaps both directions and the
// receive completion frees the echoed buffer. Up to 24 frames are in flight. Reports frames and bytes per second
// for 64-byte and 1500-byte transfers. The HIF bodies are called by their own names: this executable also holds
// HTC benchmarks with a host interface of their own under HTC's names.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "sim/chip/pcie_host_harness.h"
#include "sim/chip/target_chip.h"
#include "transport/hif_pci.h"

namespace {

std::atomic<uint64_t> g_received{0};
std::atomic<uint64_t> g_completed{0};

int OnTx(PVOID, yvf_nbuf_t buf, ULONG) {
  __yvf_nbuf_free(buf);
  g_completed++;
  return 0;
}

int OnRx(PVOID, yvf_nbuf_t buf, UCHAR) {
  __yvf_nbuf_free(buf);
  g_received++;
  return 0;
}

struct EchoRig {
  std::unique_ptr<vk::chip::TargetChip> chip;
  std::unique_ptr<vk::chip::PcieHostHarness> host;
  EchoRig() {
    vk::kernel::Reset();
    chip = std::make_unique<vk::chip::TargetChip>();
    chip->SetRecording(false);
    chip->SetEcho(3, 2);
    host = std::make_unique<vk::chip::PcieHostHarness>(*chip, 600, 2048);
    host->Probe();
    hif_msg_callbacks cb = {this, OnTx, OnRx, nullptr, nullptr};
    hif_pci_post_init(host->hif(), this, &cb);
    hif_pci_start(host->hif());
  }
  ~EchoRig() {
    hif_pci_stop(host->hif());
    host.reset();
    chip.reset();
  }
};

void BM_HifEcho(benchmark::State& state) {
  const ULONG length = (ULONG)state.range(0);
  EchoRig rig;
  hif_device* hif = rig.host->hif();
  std::vector<uint8_t> payload(length, 0x5A);
  constexpr uint64_t kInFlight = 24;
  uint64_t sent = 0;
  g_received = 0;
  g_completed = 0;
  for (auto _ : state) {
    while (sent - g_received.load() >= kInFlight || hif_pci_get_free_queue_number(hif, 3) == 0) std::this_thread::yield();
    yvf_nbuf_t buf = __yvf_nbuf_alloc(rig.host->pool(), 2048, 0, 4, 0);
    if (buf == nullptr) {
      state.SkipWithError("pool empty");
      break;
    }
    std::memcpy(yvf_nbuf_put_tail(buf, length), payload.data(), length);
    __yvf_nbuf_map(rig.host->osdev(), buf, 0);
    if (hif_pci_send_head(hif, 3, 2, length, buf) != 0) {
      __yvf_nbuf_free(buf);
      state.SkipWithError("send refused");
      break;
    }
    sent++;
  }
  while (g_received.load() < sent || g_completed.load() < sent) std::this_thread::yield();
  state.SetItemsProcessed((int64_t)sent);
  state.SetBytesProcessed((int64_t)(sent * length * 2));  // out and back
  state.counters["frames_per_s"] = benchmark::Counter((double)sent, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_HifEcho)->Arg(64)->Arg(1500)->UseRealTime();

}  // namespace
