// What the data-path benchmarks share: allocation counting over the whole process (the firmware's thread apart),
// the process's CPU time, an air that acknowledges every frame at once, and a station brought up with its port
// associated and the simulated world's records off. One program holds them (vk_datapath_bench): it takes over
// malloc, and needs the driver's real host-interface calls, which other benchmarks replace.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

// The driver's own processor time, told apart from the simulated world's by sampling where the process runs.
//
// Method: on every processor the process may run on (its affinity when the benchmark starts) a sampling counter of
// the processor's clock records, each 50 us that the processor is not idle, the process and the instruction it was
// running (user or kernel mode). Samples of other processes are
// dropped. A sample of this process counts as the driver's when the instruction lies in code the linker took from
// the driver's folders (core, wdi, ports, umac, offload, transport, datapath, dfs, diag, the driver's own library),
// read from the linker's map of this program; functions of platform headers inlined into driver code are the
// driver's. The driver's time is its share of the process's samples times the process's processor time (a loaded or
// virtual machine misses some ticks, at moments unrelated to the code that runs; sampled_cpu_share tells how much of
// the processor time the samples covered). Everything else the process spends (the platform
// stand-ins, the simulated chip, firmware and host, the C library and the operating system's work for their thread
// hand-offs) is the simulated world's: the process's processor time less the driver's.
// The kernel drops the samples that find a processor's ring full, and says so only once the ring has room again; a
// thread of the sampler therefore empties the rings every 20 ms while a measurement runs. (Rings read only at the end
// held the first 8 s or so of a busy processor's samples: the receive rows, which run some 20 s for the 2 s of
// processor time of the benchmark's thread that ends them, reported a sampled_cpu_share of 0.3-0.45, every sample
// after the ring filled being lost without a trace.) Time in the kernel on the process's behalf (futex, sleep and
// wake-up calls) is sampled like the rest, under the thread that made the call, and is the world's.
// A counter that follows the process's own threads instead (a task clock) was tried and dropped: it restarts its
// period whenever a thread is switched in, so threads that run in slices shorter than the period, as the data path's
// do, are hardly sampled. Counting on every processor needs the right to watch the whole machine (root, or
// kernel.perf_event_paranoid at most 0); without it the benchmarks report no split, and no counter stays open.
class CodeSampler {
 public:
  // Opens the counters (once) and reads the map; false, with the reason in `error`, when either cannot be had (the
  // benchmarks then report no split).
  static bool Open(const char** error);
  // Starts a measurement: samples taken before now are dropped.
  static void Start();
  struct Samples {
    uint64_t driver = 0;
    uint64_t world = 0;
    uint64_t lost = 0;  // samples the kernel could not record (the buffer was full)
    uint64_t period_ns = 0;
  };
  // The samples since Start.
  static Samples Stop();
};

// An 802.11 data frame of the station to the distribution system with an LLC/SNAP header and an IPv4 type;
// `length` bytes.
std::vector<uint8_t> DataFrame(size_t length);

// The air: acknowledges every frame at once; marks the thread it is called on (the chip's) as the firmware's.
class BenchAir : public vk::firmware::AirOutput {
 public:
  void Transmit(const vk::firmware::AirFrame& frame) override;
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint64_t> sent_{0};
};

// The adapter open with a station port associated and its peers mapped, the world's records off. `registry` values
// are set on the adapter before its allocation. One frame is sent and released on the way, so that the air has
// marked the chip's thread as the firmware's before any measurement (the receive benchmarks send nothing else, and
// would count the chip's allocations as the host's).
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
  uint64_t process_ns = 0;   // CPU time of the whole process
  CodeSampler::Samples samples;
};
// Items and bytes processed, and the per-frame counters (nothing without frames).
void Report(benchmark::State& state, const Figures& f);

}  // namespace vkbench
