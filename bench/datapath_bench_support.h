// What the data-path benchmarks share: allocation counting over the whole process (the firmware's thread apart),
// the process's CPU time, an air that acknowledges every frame at once, and a station brought up with its port
// associated and the simulated world's records off. One program holds them (vk_datapath_bench): it takes over
// malloc, and needs the driver's real host-interface calls, which other benchmarks replace.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "sim/host/datapath_platform.h"
#include "sim/host/platform_peer.h"

namespace vkbench {

extern const uint8_t kStaMac[6];
extern const uint8_t kBssid[6];
extern const uint8_t kGateway[6];

// malloc-family calls of the process: on the chip's thread (the firmware's) and on every other.
extern std::atomic<uint64_t> g_host_mallocs;
extern std::atomic<uint64_t> g_fw_mallocs;
// Counts what the calling thread allocates from now on as the firmware's (or, with false, as the host's again).
void SetFirmwareThread(bool on);

uint64_t ProcessCpuNs();
uint64_t ThreadCpuNs();

// The air: acknowledges every frame at once; marks the thread it is called on (the chip's) as the firmware's.
class BenchAir : public vk::firmware::AirOutput {
 public:
  void Transmit(const vk::firmware::AirFrame& frame) override;
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint64_t> sent_{0};
};

// The adapter open with a station port associated and its peers mapped, the world's records off. `registry` values
// are set on the adapter before its allocation.
struct Station {
  std::unique_ptr<vk::host::PlatformPeer> peer;
  std::unique_ptr<vk::host::DataPathPlatform> dp;
  BenchAir air;

  bool Bring(uint32_t frames, bool full_rx_offload = true);
  void Down();
};

// What a benchmark measured over its timed iterations.
struct Figures {
  uint64_t frames = 0;
  size_t length = 0;         // bytes of each frame
  uint64_t host_ns = 0;      // CPU time of the host's threads
  uint64_t fw_ns = 0;        // CPU time of the firmware's work
  uint64_t host_mallocs = 0;
  uint64_t fw_mallocs = 0;
  uint64_t pool_allocs = 0;
};
// Items and bytes processed, and the per-frame counters (nothing without frames).
void Report(benchmark::State& state, const Figures& f);

}  // namespace vkbench
