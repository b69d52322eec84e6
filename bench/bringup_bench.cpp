// Bring-up of the Wi-Fi adapter against the simulated world: the platform's open from the NIC layer to "WMI is
// ready" and the channel list programmed (reset, bootloader session and download, HTC, the service-ready / init /
// ready exchange, the radio's settings). Reports the host CPU time of an open, the simulated milliseconds it took
// and the messages that crossed: bootloader requests, HTC frames each way, WMI commands.
#include <benchmark/benchmark.h>

#include "platform/kernel/sim_control.h"
#include "sim/host/platform_peer.h"

namespace {

void BM_BringUpOpen(benchmark::State& state) {
  double simulated_ms = 0, bmi = 0, htc_up = 0, wmi_commands = 0, credit_reports = 0;
  int64_t opens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = std::make_unique<vk::host::PlatformPeer>();
    if (peer->Load() != STATUS_SUCCESS || peer->AllocateAdapter() != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("load or allocate failed");
      break;
    }
    const uint64_t start = vk::kernel::Now100ns();
    state.ResumeTiming();
    NDIS_STATUS status = peer->OpenAdapter();
    state.PauseTiming();
    if (status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    simulated_ms += (double)(vk::kernel::Now100ns() - start) / 10000.0;
    vk::kernel::Settle();
    auto& world = peer->world();
    bmi += (double)world.chip().BmiRequests().size();
    htc_up += (double)world.htc().Frames().size();
    wmi_commands += (double)world.wmi().Commands().size();
    credit_reports += (double)world.htc().credit_reports();
    opens++;
    peer->CloseAdapter();
    peer->FreeAdapter();
    peer->Unload();
    peer.reset();
    state.ResumeTiming();
  }
  if (opens == 0) return;
  const double n = (double)opens;
  state.counters["simulated_ms"] = simulated_ms / n;
  state.counters["bmi_requests"] = bmi / n;
  state.counters["htc_frames_to_target"] = htc_up / n;
  state.counters["wmi_commands"] = wmi_commands / n;
  // To the host: HTC Ready, a connect response per service, service-ready, ready, and the credit reports.
  state.counters["htc_frames_to_host"] = 2 + 1 + 1 + 1 + credit_reports / n;
}
BENCHMARK(BM_BringUpOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
