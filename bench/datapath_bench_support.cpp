// What the data-path benchmarks share (bench/datapath_bench_support.h).
#include "bench/datapath_bench_support.h"

#include <link.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// ----- The driver's code apart from the world's: sampling every processor's clock --------------------------------

namespace {

constexpr uint64_t kSamplePeriodNs = 50000;
constexpr std::chrono::milliseconds kDrainPeriod{20};

struct CodeRange {
  uint64_t lo, hi;  // run-time addresses, hi excluded
};

struct SamplerState {
  bool tried = false;
  bool ok = false;
  const char* error = nullptr;
  std::vector<CodeRange> driver;  // sorted, merged
  uint32_t pid = 0;
  struct Ring {
    int fd = -1;
    perf_event_mmap_page* meta = nullptr;
    uint8_t* data = nullptr;
    uint64_t size = 0;  // bytes of the data area, a power of two
  };
  std::vector<Ring> rings;  // one per processor
  // The measurement under way: its samples so far, and the thread that empties the rings into them.
  vkbench::CodeSampler::Samples totals;
  std::thread drainer;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};
SamplerState g_sampler;

// Code the linker took from the driver's folders, by the archive (or object) each input section came from.
bool IsDriverObject(std::string path) {
  const std::string build = VK_BUILD_DIR "/";
  if (path.compare(0, build.size(), build) == 0) path = path.substr(build.size());
  static const char* const kDriver[] = {"core/",      "wdi/",      "ports/", "umac/", "offload/",
                                        "transport/", "datapath/", "dfs/",   "diag/", "libvkwlan7731.a("};
  for (const char* d : kDriver) {
    if (path.compare(0, std::strlen(d), d) == 0) return true;
  }
  return false;
}

uint64_t LoadBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        return 1;  // the program itself comes first
      },
      &bias);
  return bias;
}

// The map lists each input section as " .text.name  0xaddress  0xsize  file", the name on a line of its own when it
// is long; sections left out of the program have address 0.
bool ReadDriverCode(const char* map_path, std::vector<CodeRange>* out) {
  std::ifstream in(map_path);
  if (!in) return false;
  const uint64_t bias = LoadBias();
  std::string line;
  bool pending = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    const bool indented = !line.empty() && line[0] == ' ';
    const bool text_name = indented && !w.empty() && w[0].compare(0, 5, ".text") == 0;
    size_t at = 0;
    if (text_name && w.size() == 1) {
      pending = true;
      continue;
    }
    if (text_name && w.size() >= 4) at = 1;
    else if (!(pending && w.size() >= 3 && w[0].compare(0, 2, "0x") == 0)) at = SIZE_MAX;
    pending = false;
    if (at == SIZE_MAX || w[at].compare(0, 2, "0x") != 0) continue;
    const uint64_t addr = std::strtoull(w[at].c_str(), nullptr, 16);
    const uint64_t size = std::strtoull(w[at + 1].c_str(), nullptr, 16);
    if (addr == 0 || size == 0 || !IsDriverObject(w[at + 2])) continue;
    out->push_back({bias + addr, bias + addr + size});
  }
  std::sort(out->begin(), out->end(), [](const CodeRange& a, const CodeRange& b) { return a.lo < b.lo; });
  std::vector<CodeRange> merged;
  for (const CodeRange& r : *out) {
    if (!merged.empty() && r.lo <= merged.back().hi) merged.back().hi = std::max(merged.back().hi, r.hi);
    else merged.push_back(r);
  }
  out->swap(merged);
  return !out->empty();
}

bool InDriver(uint64_t ip) {
  const auto& d = g_sampler.driver;
  auto it = std::upper_bound(d.begin(), d.end(), ip, [](uint64_t v, const CodeRange& r) { return v < r.lo; });
  return it != d.begin() && ip < (it - 1)->hi;
}

// Takes the ring's records from the kernel; counts them into `s` when given.
void DrainRing(SamplerState::Ring& r, vkbench::CodeSampler::Samples* s) {
  const uint64_t head = __atomic_load_n(&r.meta->data_head, __ATOMIC_ACQUIRE);
  uint64_t tail = r.meta->data_tail;
  while (s != nullptr && tail + sizeof(perf_event_header) <= head) {
    uint8_t rec[64];
    perf_event_header h;
    for (size_t i = 0; i < sizeof(h); i++) reinterpret_cast<uint8_t*>(&h)[i] = r.data[(tail + i) & (r.size - 1)];
    if (h.size < sizeof(h) || tail + h.size > head) break;
    const size_t n = std::min<size_t>(h.size, sizeof(rec));
    for (size_t i = 0; i < n; i++) rec[i] = r.data[(tail + i) & (r.size - 1)];
    uint64_t v = 0;
    if (h.type == PERF_RECORD_SAMPLE && n >= sizeof(h) + 16) {
      uint32_t pid = 0;
      std::memcpy(&v, rec + sizeof(h), 8);
      std::memcpy(&pid, rec + sizeof(h) + 8, 4);
      if (pid == g_sampler.pid) (InDriver(v) ? s->driver : s->world)++;
    } else if (h.type == PERF_RECORD_LOST && n >= sizeof(h) + 16) {
      std::memcpy(&v, rec + sizeof(h) + 8, 8);
      s->lost += v;
    }
    tail += h.size;
  }
  __atomic_store_n(&r.meta->data_tail, head, __ATOMIC_RELEASE);
}

}  // namespace

bool CodeSampler::Open(const char** error) {
  SamplerState& st = g_sampler;
  if (st.tried) {
    *error = st.error;
    return st.ok;
  }
  st.tried = true;
  // The map beside the program, the one its link wrote: a copy of the program kept to compare with a later build
  // must be read with its own map, not with the build's newer one, whose addresses have moved.
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const std::string map_path =
      length > 0 ? std::string(exe, (size_t)length) + ".map" : std::string("vk_datapath_bench.map");
  if (!ReadDriverCode(map_path.c_str(), &st.driver)) {
    static std::string message;
    message = "no linker map of the driver's code (" + map_path + ")";
    st.error = message.c_str();
    std::fprintf(stderr, "driver and world not told apart: %s\n", st.error);
    *error = st.error;
    return false;
  }
  st.pid = (uint32_t)getpid();
  // Only the processors the process may run on: its threads are never sampled elsewhere, and a counter on another
  // processor would only tick through other programs' work (processors set apart for other measurements included).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    st.error = "the processors the process may run on are not known (sched_getaffinity)";
    std::fprintf(stderr, "driver and world not told apart: %s\n", st.error);
    *error = st.error;
    return false;
  }
  const long page = sysconf(_SC_PAGESIZE);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    perf_event_attr attr = {};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    attr.sample_period = kSamplePeriodNs;
    attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID;
    attr.exclude_hv = 1;
    attr.exclude_idle = 1;
    const int fd = (int)syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
      st.error = "the kernel gave no sampling counter of the processors (perf_event_open; root or "
                 "kernel.perf_event_paranoid <= 0 needed)";
      break;
    }
    // 4 MiB a processor holds some 170 000 samples (24 bytes each), 8 s of a busy processor, far more than the
    // drainer lets gather; less when locked memory is short (samples that do not fit are counted as lost).
    void* m = MAP_FAILED;
    uint64_t pages = 1024;
    for (; pages >= 8 && m == MAP_FAILED; pages /= 2) {
      m = mmap(nullptr, (size_t)(pages + 1) * (size_t)page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (m == MAP_FAILED) {
      close(fd);
      st.error = "no buffer for the sampling counter";
      break;
    }
    pages *= 2;  // undo the loop's last halving
    SamplerState::Ring r;
    r.fd = fd;
    r.meta = static_cast<perf_event_mmap_page*>(m);
    r.data = static_cast<uint8_t*>(m) + page;
    r.size = pages * (uint64_t)page;
    st.rings.push_back(r);
  }
  if (st.error == nullptr && st.rings.empty()) st.error = "no processor to sample";
  st.ok = st.error == nullptr;
  if (!st.ok) {
    // Counters opened before the failure would go on sampling the machine for the rest of the run: close them.
    for (SamplerState::Ring& r : st.rings) {
      munmap(r.meta, (size_t)(r.size + (uint64_t)page));
      close(r.fd);
    }
    st.rings.clear();
    std::fprintf(stderr, "driver and world not told apart: %s\n", st.error);
  }
  *error = st.error;
  return st.ok;
}

// The kernel writes no record into a full ring, and reports the loss only once there is room again: a ring read only
// at the end of a measurement keeps its first seconds and silently drops the rest. While a measurement runs, a thread
// of the sampler empties the rings every kDrainPeriod, far below the time a ring takes to fill. Its own little work
// is sampled like any code outside the driver's.
void CodeSampler::Start() {
  SamplerState& st = g_sampler;
  if (!st.ok) return;
  for (auto& r : st.rings) DrainRing(r, nullptr);
  st.totals = Samples();
  st.stop = false;
  st.drainer = std::thread([&st] {
    std::unique_lock<std::mutex> lock(st.mutex);
    while (!st.stop) {
      st.wake.wait_for(lock, kDrainPeriod);
      for (auto& r : st.rings) DrainRing(r, &st.totals);
    }
  });
}

CodeSampler::Samples CodeSampler::Stop() {
  SamplerState& st = g_sampler;
  Samples s;
  if (!st.ok) return s;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    st.stop = true;
  }
  st.wake.notify_one();
  if (st.drainer.joinable()) st.drainer.join();
  for (auto& r : st.rings) DrainRing(r, &st.totals);
  s = st.totals;
  s.period_ns = kSamplePeriodNs;
  return s;
}

bool Station::Bring(uint32_t frames, bool full_rx_offload) {
  const char* error = nullptr;
  CodeSampler::Open(&error);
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
  const std::vector<uint8_t> frame = DataFrame(64);
  if (dp->Queue(0, frame.data(), frame.size()) != NDIS_STATUS_SUCCESS) return false;
  dp->Send();
  // The frame can still be on its way when Send returns: its completion group is flushed until it is released.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
    world.htt().FlushCompletions();
    if (dp->WaitReleased(5)) return air.sent() == 1;
  }
  return false;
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
  const CodeSampler::Samples& s = f.samples;
  if (s.driver + s.world == 0) return;
  // The samples' share of the process's processor time: a loaded or virtual machine misses some of the processors'
  // ticks (while the processor is taken away, say), at moments that have nothing to do with the code running.
  const double driver_ns = (double)f.process_ns * (double)s.driver / (double)(s.driver + s.world);
  state.counters["driver_cpu_ns_per_frame"] = driver_ns / n;
  state.counters["world_cpu_ns_per_frame"] = ((double)f.process_ns - driver_ns) / n;
  state.counters["driver_samples"] = (double)s.driver;
  // How much of the process's processor time the samples cover (near 1 when the counters saw all of it).
  if (f.process_ns != 0) {
    state.counters["sampled_cpu_share"] = (double)((s.driver + s.world) * s.period_ns) / (double)f.process_ns;
  }
  if (s.lost != 0) state.counters["lost_samples"] = (double)s.lost;
}

}  // namespace vkbench

namespace {

// The machine's own pace, for reading the rows of a run against another run's, timed by the thread's processor
// time: a chain of 64-bit multiply-adds, each waiting on the one before (cpu_ns_per_step: the processor's clock), and a
// chain of loads, each from where the one before pointed, at random over 16 MB (cpu_ns_per_load: the memory's
// latency, which the data path's cache misses wait on). Neither calls anything, so they move only when the machine
// moves: a virtual machine's host can give its processors a lower clock or a busier memory for minutes at a time,
// and every row of the run then reads more, with the driver's code unchanged.
void BM_ProcessorReference(benchmark::State& state) {
  constexpr uint64_t kSteps = 1u << 22;
  constexpr size_t kLines = (16u << 20) / 64;
  constexpr uint64_t kLoads = 1u << 18;
  // One 8-byte link per 64-byte line, in one random cycle through every line.
  std::vector<uint64_t> links(kLines * 8);
  std::vector<uint32_t> order(kLines);
  for (size_t i = 0; i < kLines; i++) order[i] = (uint32_t)i;
  uint64_t seed = 7;
  for (size_t i = kLines - 1; i > 1; i--) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(order[i], order[1 + (seed >> 33) % i]);
  }
  for (size_t i = 0; i < kLines; i++) links[(size_t)order[i] * 8] = order[(i + 1) % kLines];
  uint64_t x = 1;
  uint64_t at = 0;
  uint64_t step_ns = 0;
  uint64_t load_ns = 0;
  uint64_t rounds = 0;
  for (auto _ : state) {
    const uint64_t t0 = vkbench::ThreadCpuNs();
    for (uint64_t i = 0; i < kSteps; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
    const uint64_t t1 = vkbench::ThreadCpuNs();
    for (uint64_t i = 0; i < kLoads; i++) at = links[at * 8];
    benchmark::DoNotOptimize(at);
    step_ns += t1 - t0;
    load_ns += vkbench::ThreadCpuNs() - t1;
    rounds++;
  }
  if (rounds == 0) return;
  state.counters["cpu_ns_per_step"] = (double)step_ns / (double)(rounds * kSteps);
  state.counters["cpu_ns_per_load"] = (double)load_ns / (double)(rounds * kLoads);
}
BENCHMARK(BM_ProcessorReference)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
