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
// For per-core figures run it on one core without wake-up preemption (`chrt -b 0 taskset -c 3 vk_datapath_bench`):
// spread over a loaded machine, the cross-core wake-ups of the simulated world's threads dominate the figures.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "datapath/dp_neighbours.h"
#include "platform/kernel/sim_control.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/platform_peer.h"

// ----- Allocation counting: every malloc-family call of the process, the firmware's thread apart -------------------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_host_mallocs{0};
std::atomic<uint64_t> g_fw_mallocs{0};
thread_local bool t_firmware = false;  // set on the chip's thread, where the simulated firmware runs
void Count() { (t_firmware ? g_fw_mallocs : g_host_mallocs).fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  Count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  Count();
  *out = __libc_memalign(a, n);
  return *out != nullptr ? 0 : 12;
}
void* aligned_alloc(size_t a, size_t n) {
  Count();
  return __libc_memalign(a, n);
}
void free(void* p) { __libc_free(p); }
}

namespace {

const uint8_t kStaMac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kGateway[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// An 802.11 data frame to the distribution system with an LLC/SNAP header and an IPv4 type; `length` bytes.
std::vector<uint8_t> DataFrame(size_t length) {
  std::vector<uint8_t> f(length, 0x5A);
  f[0] = 0x08;
  f[1] = 0x01;
  std::memcpy(&f[4], kBssid, 6);
  std::memcpy(&f[10], kStaMac, 6);
  std::memcpy(&f[16], kGateway, 6);
  f[22] = f[23] = 0;
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  std::memcpy(&f[24], snap, 8);
  return f;
}

// The air: acknowledges every frame at once; marks the thread it is called on (the chip's) as the firmware's.
class BenchAir : public vk::firmware::AirOutput {
 public:
  void Transmit(const vk::firmware::AirFrame& frame) override {
    t_firmware = true;
    sent_.fetch_add(1, std::memory_order_relaxed);
    on_status(frame.cookie, true);
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint64_t> sent_{0};
};

uint64_t ProcessCpuNs() {
  timespec ts = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The adapter open with a station port associated and its peers mapped, the world's records off.
struct Station {
  std::unique_ptr<vk::host::PlatformPeer> peer;
  std::unique_ptr<vk::host::DataPathPlatform> dp;
  BenchAir air;

  bool Bring(uint32_t frames) {
    vk::host::PeerOptions options;
    options.traceSession = false;
    options.traceLevel = 1;
    peer = std::make_unique<vk::host::PlatformPeer>(options);
    if (peer->Load() != STATUS_SUCCESS) return false;
    // The default debug components without the per-frame transmit traces (bit 2), as a production system runs.
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"MPGlobalDebugComponents", 0x05FC0982);
    if (peer->AllocateAdapter() != NDIS_STATUS_SUCCESS ||
        peer->OpenAdapter() != NDIS_STATUS_SUCCESS) {
      return false;
    }
    vk::host::DataPathOptions dp_options;
    dp_options.frames = frames;
    dp_options.record_frames = false;
    dp = std::make_unique<vk::host::DataPathPlatform>(dp_options);
    if (dp->Initialize(peer->AdapterContext()) != NDIS_STATUS_SUCCESS || dp->Start() != NDIS_STATUS_SUCCESS) {
      return false;
    }
    if (dp->CreateStationPort(0, kBssid) == nullptr) return false;
    auto& world = peer->world();
    world.chip().Flush();
    vk::kernel::Settle();  // the firmware has mapped the access point's peer
    world.chip().SetRecording(false);
    world.htc().SetRecording(false);
    world.htt().SetRecording(false);
    world.htt().SetAir(&air);
    // The target reports completions in groups of 64 frames (a burst's last group is flushed by the burst).
    world.htt().SetCompletionBatch(64);
    return true;
  }

  void Down() {
    if (peer) peer->world().htt().SetAir(&peer->world().htt_air());
    if (dp) {
      if (dp->port(0) != nullptr) {
        dp->DeletePort(0);
        peer->world().chip().Flush();
        vk::kernel::Settle();
      }
      dp->Stop();
      dp->Deinitialize();
    }
    if (peer) {
      peer->CloseAdapter();
      peer->FreeAdapter();
      peer->Unload();
    }
    dp.reset();
    peer.reset();
  }
};

// One burst: `count` frames queued, sent and released.
bool Burst(Station& s, const std::vector<uint8_t>& frame, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (s.dp->Queue(0, frame.data(), frame.size()) != NDIS_STATUS_SUCCESS) return false;
  }
  s.dp->Send();
  // The target completes frames in groups and the burst's last group is flushed. The last frames can still be on
  // their way when Send returns (the interrupt thread sends what waited for room in the ring as sends complete), so
  // a group still short is flushed again for as long as frames are outstanding.
  // Simulated time stands while the burst drains, as it would in the few microseconds it takes: otherwise every
  // moment the whole world waits moves it to the next timer.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
    s.peer->world().htt().FlushCompletions();
    if (s.dp->WaitReleased(5, true)) return true;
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
  for (auto _ : state) {
    if (!Burst(s, frame, burst)) {
      state.SkipWithError("burst not released");
      break;
    }
  }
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
  const double host_ns = (double)(cpu - fw) / n;
  state.SetItemsProcessed((int64_t)frames);
  state.SetBytesProcessed((int64_t)(frames * length));
  state.counters["host_cpu_ns_per_frame"] = host_ns;
  state.counters["host_frames_per_cpu_s"] = host_ns > 0 ? 1e9 / host_ns : 0;
  state.counters["fw_cpu_ns_per_frame"] = (double)fw / n;
  state.counters["host_mallocs_per_frame"] = (double)host_mallocs / n;
  state.counters["fw_mallocs_per_frame"] = (double)fw_mallocs / n;
  state.counters["pool_allocs_per_frame"] = (double)pool / n;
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
