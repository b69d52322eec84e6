// Transmit data path against the simulated world: frames the platform queued on a station port go through TAL,
// HTT, HTC and the copy engines to the simulated firmware, which sends them on the air's stand-in and reports their
// completions back in groups of 64, until the platform's send completion releases each frame. Each iteration
// queues a burst, lets the driver send it and waits until every frame of it was released.
//
// Reported per frame: the host's CPU time (every thread of the process but the chip's, whose firmware CPU time is
// reported apart as fw_cpu_ns_per_frame; the driver's interrupt handler runs on the chip's thread and is counted
// there, a few nanoseconds a frame), the memory allocations in steady state (the C library's allocator on the
// host's threads and on the chip's, and the kernel pool), doorbells and interrupts. Records the simulated world
// keeps for tests are off, and so are the driver's per-frame transmit traces.
//
// Apart from those, the driver's own processor time per frame (driver_cpu_ns_per_frame: code linked from the
// driver's folders, on whichever thread it runs) and the simulated world's (world_cpu_ns_per_frame: the rest of the
// process), by sampling every processor's clock (method in bench/datapath_bench_support.h; driver_samples
// tells how many samples the driver's figure rests on).
//
// For per-core figures run it on one core without wake-up preemption (`chrt -b 0 taskset -c 3 vk_datapath_bench`):
// spread over a loaded machine, the cross-core wake-ups of the simulated world's threads dominate the figures.
// BM_ProcessorReference, run last, tells the machine's pace in the same run (a virtual machine can give its
// processors a lower clock or a busier memory for minutes at a time), so that runs compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/datapath_bench_support.h"
#include "platform/kernel/sim_control.h"

namespace {

using vkbench::g_fw_mallocs;
using vkbench::g_host_mallocs;
using vkbench::DataFrame;
using vkbench::ProcessCpuNs;
using vkbench::Station;

// One burst: `count` frames queued, sent and released.
bool Burst(Station& s, const std::vector<uint8_t>& frame, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (s.dp->Queue(0, frame.data(), frame.size()) != NDIS_STATUS_SUCCESS) return false;
  }
  s.dp->Send();
  // The target completes frames in groups and the burst's last group is flushed. The last frames can still be on
  // their way when Send returns (the interrupt thread sends what waited for room in the ring as sends complete), so
  // a group still short is flushed again for as long as frames are outstanding.
  // The wait stops simulated time at the release; a group still short moves it on by at most 5 ms before the next
  // flush.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
    s.peer->world().htt().FlushCompletions();
    if (s.dp->WaitReleased(5)) return true;
  }
  return false;
}

void BM_DataPathTransmit(benchmark::State& state) {
  const size_t length = (size_t)state.range(0);
  const uint32_t burst = (uint32_t)state.range(1);
  Station s;
  if (!s.Bring(burst)) {
    state.SkipWithError("bring-up of the station failed");
    s.Down();
    return;
  }
  const std::vector<uint8_t> frame = DataFrame(length);
  // Warm up: every pool, ring and list reaches its steady size.
  for (int i = 0; i < 8; i++) {
    if (!Burst(s, frame, burst)) {
      state.SkipWithError("warm-up burst not released");
      s.Down();
      return;
    }
  }
  const uint64_t released0 = s.dp->released();
  const uint64_t fw0 = s.peer->world().chip().thread_cpu_ns();
  const uint64_t cpu0 = ProcessCpuNs();
  const uint64_t host_mallocs0 = g_host_mallocs.load();
  const uint64_t fw_mallocs0 = g_fw_mallocs.load();
  const uint64_t pool0 = vk::kernel::GetPoolStats().allocations;
  const uint64_t air0 = s.air.sent();
  const uint64_t doorbells0 = s.peer->world().chip().doorbells();
  const uint64_t interrupts0 = s.peer->world().chip().interrupts();
  vkbench::CodeSampler::Start();
  for (auto _ : state) {
    if (!Burst(s, frame, burst)) {
      state.SkipWithError("burst not released");
      break;
    }
  }
  const vkbench::CodeSampler::Samples samples = vkbench::CodeSampler::Stop();
  const uint64_t pool = vk::kernel::GetPoolStats().allocations - pool0;
  const uint64_t host_mallocs = g_host_mallocs.load() - host_mallocs0;
  const uint64_t fw_mallocs = g_fw_mallocs.load() - fw_mallocs0;
  const uint64_t cpu = ProcessCpuNs() - cpu0;
  const uint64_t fw = s.peer->world().chip().thread_cpu_ns() - fw0;
  const uint64_t frames = s.dp->released() - released0;
  const uint64_t on_air = s.air.sent() - air0;
  const uint64_t doorbells = s.peer->world().chip().doorbells() - doorbells0;
  const uint64_t interrupts = s.peer->world().chip().interrupts() - interrupts0;
  s.Down();
  if (frames == 0) return;
  const double n = (double)frames;
  vkbench::Report(state, {frames, length, cpu - fw, fw, host_mallocs, fw_mallocs, pool, cpu, samples});
  state.counters["on_air_per_frame"] = (double)on_air / n;
  state.counters["doorbells_per_frame"] = (double)doorbells / n;
  state.counters["interrupts_per_frame"] = (double)interrupts / n;
}
BENCHMARK(BM_DataPathTransmit)
    ->ArgNames({"bytes", "burst"})
    ->Args({64, 256})
    ->Args({1500, 256})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
