// What the data-path benchmarks share (bench/datapath_bench_support.h).
#include "bench/datapath_bench_support.h"

#include <malloc.h>

#include <cstdlib>
#include <ctime>

#include "platform/kernel/sim_control.h"

// ----- Allocation counting: every malloc-family call of the process, the firmware's thread apart -------------------

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace vkbench {
std::atomic<uint64_t> g_host_mallocs{0};
std::atomic<uint64_t> g_fw_mallocs{0};
}  // namespace vkbench

namespace {
thread_local bool t_firmware = false;  // set on the chip's thread, where the simulated firmware runs
void Count() { (t_firmware ? vkbench::g_fw_mallocs : vkbench::g_host_mallocs).fetch_add(1, std::memory_order_relaxed); }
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

namespace vkbench {

const uint8_t kStaMac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kGateway[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

void SetFirmwareThread(bool on) { t_firmware = on; }

void BenchAir::Transmit(const vk::firmware::AirFrame& frame) {
  t_firmware = true;
  sent_.fetch_add(1, std::memory_order_relaxed);
  on_status(frame.cookie, true);
}

uint64_t ProcessCpuNs() {
  timespec ts = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t ThreadCpuNs() {
  timespec ts = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

bool Station::Bring(uint32_t frames, bool full_rx_offload) {
  vk::host::PeerOptions options;
  options.traceSession = false;
  options.traceLevel = 1;
  peer = std::make_unique<vk::host::PlatformPeer>(options);
  if (peer->Load() != STATUS_SUCCESS) return false;
  // The default debug components without the per-frame transmit traces (bit 2), as a production system runs.
  vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"MPGlobalDebugComponents", 0x05FC0982);
  vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"RxFullOffloadEnable", full_rx_offload ? 1 : 0);
  if (peer->AllocateAdapter() != NDIS_STATUS_SUCCESS || peer->OpenAdapter() != NDIS_STATUS_SUCCESS) return false;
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
  world.htt().SetRxFullOffload(full_rx_offload);
  // The target reports completions in groups of 64 frames (a burst's last group is flushed by the burst).
  world.htt().SetCompletionBatch(64);
  return true;
}

void Station::Down() {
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

void Report(benchmark::State& state, const Figures& f) {
  if (f.frames == 0) return;
  const double n = (double)f.frames;
  const double host_ns = (double)f.host_ns / n;
  state.SetItemsProcessed((int64_t)f.frames);
  state.SetBytesProcessed((int64_t)(f.frames * f.length));
  state.counters["host_cpu_ns_per_frame"] = host_ns;
  state.counters["host_frames_per_cpu_s"] = host_ns > 0 ? 1e9 / host_ns : 0;
  state.counters["fw_cpu_ns_per_frame"] = (double)f.fw_ns / n;
  state.counters["host_mallocs_per_frame"] = (double)f.host_mallocs / n;
  state.counters["fw_mallocs_per_frame"] = (double)f.fw_mallocs / n;
  state.counters["pool_allocs_per_frame"] = (double)f.pool_allocs / n;
}

}  // namespace vkbench
