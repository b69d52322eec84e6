// Receive data path against the simulated world: the simulated firmware writes frames of the access point into the
// host's receive ring and indicates them; the data path takes them through its receive handlers (in order under
// full reorder offload, or through the host's reorder array after a block-ack agreement, every other pair of
// frames swapped), TAL indicates them to the platform on the station port and the platform gives them straight
// back to the ring. Each iteration hears a burst and waits until the platform has had every frame of it and the
// return thread has put them back on the ring. The
// firmware indicates each frame in its own message, or ("together") as a real target does, a burst of 64 frames by
// bus address in one in-order indication, or through reorder in RX_INDs of up to 63 frames, in order or not.
//
// Reported per frame: the host's CPU time (every thread of the process but the chip's and the benchmark's own, on
// which the firmware writes the frames and then waits: the firmware's work on both is reported apart as
// fw_cpu_ns_per_frame), the memory allocations in steady state (the C library's on the host's threads and on the
// firmware's, and the kernel pool).
//
// Apart from those, the driver's own processor time per frame (driver_cpu_ns_per_frame: code linked from the
// driver's folders, on whichever thread it runs) and the simulated world's (world_cpu_ns_per_frame: the rest of the
// process), by sampling every processor's clock (method in bench/datapath_bench_support.h; driver_samples
// tells how many samples the driver's figure rests on).
//
// For per-core figures run it on one core without wake-up preemption (`chrt -b 0 taskset -c 3 vk_datapath_bench`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/datapath_bench_support.h"
#include "datapath/dp_neighbours.h"
#include "datapath/tal_rx.h"
#include "platform/kernel/sim_control.h"

namespace {

using vkbench::g_fw_mallocs;
using vkbench::g_host_mallocs;

// A QoS data frame of the access point to the station, `length` bytes in all.
std::vector<uint8_t> ApFrame(size_t length, uint16_t seq, uint8_t tid) {
  std::vector<uint8_t> f(length < 40 ? 40 : length, 0x5A);
  f[0] = 0x88;
  f[1] = 0x02;
  std::memcpy(&f[4], vkbench::kStaMac, 6);
  std::memcpy(&f[10], vkbench::kBssid, 6);
  std::memcpy(&f[16], vkbench::kGateway, 6);
  f[22] = (uint8_t)(seq << 4);
  f[23] = (uint8_t)(seq >> 4);
  f[24] = tid;
  f[25] = 0;
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  std::memcpy(&f[26], snap, 8);
  return f;
}

struct Receiver {
  vkbench::Station s;
  uint16_t peer_id = 0;
  uint16_t seq = 0;
  uint64_t fw_ns = 0;  // the firmware's work on the benchmark's thread
  std::vector<vk::firmware::HttRxFrame> frames;

  // `count` frames heard, then waited for at the platform; with `together` the firmware indicates them as a real
  // target does, several per message.
  bool Burst(uint32_t count, bool swap, bool together) {
    const uint64_t target = s.dp->received() + count;
    const uint64_t t0 = vkbench::ThreadCpuNs();
    for (uint32_t i = 0; i < count; i++) {
      vk::firmware::HttRxFrame& f = frames[i];
      uint16_t sq = (uint16_t)((seq + (swap && (i ^ 1) < count ? i ^ 1 : i)) & 0xFFF);
      f.mpdu[22] = (uint8_t)(sq << 4);
      f.mpdu[23] = (uint8_t)(sq >> 4);
      if (!together && !s.peer->world().htt().HearData(f)) return false;
    }
    if (together && s.peer->world().htt().HearBurst(frames) != count) return false;
    seq = (uint16_t)((seq + count) & 0xFFF);
    fw_ns += vkbench::ThreadCpuNs() - t0;
    // Done when the platform has had every frame and given every one back to the ring: a burst started while the
    // return thread is still behind would find the previous ones held and could pass the host's pending limit.
    tal_rx* rx = tal_rx_of(s.dp->pdev());
    for (int i = 0; i < 200000; i++) {
      if (s.dp->received() >= target && __atomic_load_n(&rx->outstanding, __ATOMIC_ACQUIRE) == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return false;
  }
};

void BM_DataPathReceive(benchmark::State& state) {
  const size_t length = (size_t)state.range(0);
  const uint32_t burst = (uint32_t)state.range(1);
  const bool reorder = state.range(2) != 0;
  const bool together = state.range(3) != 0;
  Receiver r;
  if (!r.s.Bring(burst, !reorder)) {
    state.SkipWithError("bring-up of the station failed");
    r.s.Down();
    return;
  }
  ol_txrx_peer* ap = ol_txrx_peer_lookup_addr(r.s.dp->pdev(), vkbench::kBssid);
  if (ap == nullptr) {
    state.SkipWithError("no peer for the access point");
    r.s.Down();
    return;
  }
  ol_txrx_peer_state_update(ap, OL_TXRX_PEER_STATE_AUTH);
  r.peer_id = ap->peer_ids[0];
  if (reorder) r.s.peer->world().htt().AddBa(r.peer_id, 0, 64, 0);
  for (uint32_t i = 0; i < burst; i++) {
    vk::firmware::HttRxFrame f;
    f.mpdu = ApFrame(length, 0, 0);
    f.peer_id = r.peer_id;
    r.frames.push_back(f);
  }
  vkbench::SetFirmwareThread(true);  // the firmware writes and indicates frames from this thread
  for (int i = 0; i < 8; i++) {
    if (!r.Burst(burst, reorder, together)) {
      state.SkipWithError("warm-up burst not received");
      break;
    }
  }
  const uint64_t received0 = r.s.dp->received();
  const uint64_t chip0 = r.s.peer->world().chip().thread_cpu_ns();
  const uint64_t fw0 = r.fw_ns;
  const uint64_t cpu0 = vkbench::ProcessCpuNs();
  const uint64_t own0 = vkbench::ThreadCpuNs();
  const uint64_t host_mallocs0 = g_host_mallocs.load();
  const uint64_t fw_mallocs0 = g_fw_mallocs.load();
  const uint64_t pool0 = vk::kernel::GetPoolStats().allocations;
  vkbench::CodeSampler::Start();
  for (auto _ : state) {
    if (!r.Burst(burst, reorder, together)) {
      state.SkipWithError("burst not received");
      break;
    }
  }
  const vkbench::CodeSampler::Samples samples = vkbench::CodeSampler::Stop();
  const uint64_t pool = vk::kernel::GetPoolStats().allocations - pool0;
  const uint64_t host_mallocs = g_host_mallocs.load() - host_mallocs0;
  const uint64_t fw_mallocs = g_fw_mallocs.load() - fw_mallocs0;
  const uint64_t cpu = vkbench::ProcessCpuNs() - cpu0;
  const uint64_t own = vkbench::ThreadCpuNs() - own0;
  const uint64_t chip = r.s.peer->world().chip().thread_cpu_ns() - chip0;
  const uint64_t fw = chip + (r.fw_ns - fw0);
  const uint64_t frames = r.s.dp->received() - received0;
  vkbench::SetFirmwareThread(false);
  r.s.Down();
  vkbench::Report(state, {frames, length, cpu - chip - own, fw, host_mallocs, fw_mallocs, pool, cpu, samples});
}
BENCHMARK(BM_DataPathReceive)
    ->ArgNames({"bytes", "burst", "reorder", "together"})
    ->Args({64, 256, 0, 0})
    ->Args({1500, 256, 0, 0})
    ->Args({64, 32, 1, 0})
    ->Args({1500, 32, 1, 0})
    ->Args({64, 64, 0, 1})
    ->Args({1500, 64, 0, 1})
    ->Args({64, 64, 1, 1})
    ->Args({1500, 64, 1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
