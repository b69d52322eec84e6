// Radar detection per pulse: reports through intake alone, and through intake and classification with a domain's
// full filter set.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <memory>
#include <random>
#include <vector>

#include "dfs/dfs.h"
#include "offload/ol_dfs.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/radar_pulse_source.h"
#include "tests/dfs/dfs_radio_world.h"

namespace {

LONG_PTR BenchAttachSlot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ULONG* caps = va_arg(ap, ULONG*);
  va_end(ap);
  caps[0] = DFS_CAP_TLV;
  return 0;
}

struct BenchRadio {
  ieee80211_channel chans[2]{};
  ieee80211_vap vap{};
  std::unique_ptr<dfs_test::DfsRadioWorld> world;
  ieee80211_radio* ic = nullptr;

  explicit BenchRadio(ULONG domain) {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    world = std::make_unique<dfs_test::DfsRadioWorld>();
    ic = world->radio();
    chans[0].ic_freq = 5500;
    chans[0].ic_ieee = 100;
    chans[0].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20 | IEEE80211_CHAN_DFS;
    world->SetApVap(&vap, &chans[0]);
    ic->ic_dfs_attach = BenchAttachSlot;
    ic->ic_dfs_enable = dfs_test::DfsRadioWorld::FastClockEnableSlot;
    dfs_attach(ic);
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(domain, &info);
    dfs_radar_enable(ic, &info);
    // The benchmark runs the classification itself, on the calling thread.
    InterlockedOr(&ic->ic_dfs->dfs_radar_task_pending, 1);
    ic->ic_dfs->dfs_rinfo_rn_use_nol = 0;
  }
  ~BenchRadio() { dfs_detach(ic); }
};

// A batch of 90 reports at random spacing (min_pri..max_pri us) and random widths (1..max_width).
std::vector<vk::air::RadarReport> Batch(uint32_t min_pri, uint32_t max_pri, int max_width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pri(min_pri, max_pri);
  std::uniform_int_distribution<int> width(1, max_width);
  std::vector<vk::air::RadarReport> out;
  uint64_t t = 1000000;
  for (int i = 0; i < 90; i++) {
    t += pri(rng);
    out.push_back(vk::air::EncodeRadarReport({t, static_cast<uint8_t>(width(rng)), 40, false}, {}));
  }
  return out;
}

void Run(benchmark::State& state, ULONG domain, bool classify, uint32_t min_pri, uint32_t max_pri, int max_width) {
  BenchRadio radio(domain);
  const auto batch = Batch(min_pri, max_pri, max_width, 11);
  const uint64_t span = batch.back().fulltsf - batch.front().fulltsf + 2 * max_pri;
  uint64_t shift = 0;
  int64_t reports = 0;
  for (auto _ : state) {
    for (const auto& r : batch) {
      dfs_process_phyerr(radio.ic, r.data.data(), static_cast<USHORT>(r.data.size()), r.rssi, r.rssi,
                         static_cast<ULONG>(r.tstamp + shift), r.fulltsf + shift);
    }
    if (classify) {
      dfs_process_radarevent(radio.ic->ic_dfs, &radio.chans[0]);
    } else {
      dfs_reset_radarq(radio.ic->ic_dfs);
    }
    shift += span;
    reports += static_cast<int64_t>(batch.size());
  }
  state.SetItemsProcessed(reports);
  state.counters["radars"] = radio.ic->ic_dfs->ath_dfs_stats.num_radar_detects;
}

// Intake alone (TLV reports).
void BM_DfsIntakeTlv(benchmark::State& state) { Run(state, DFS_DOMAIN_ETSI, false, 150, 4000, 33); }
// Intake and classification: short pulses of every ETSI or FCC width at random spacing.
void BM_DfsIntakeAndClassifyEtsi(benchmark::State& state) { Run(state, DFS_DOMAIN_ETSI, true, 150, 4000, 33); }
void BM_DfsIntakeAndClassifyFcc(benchmark::State& state) { Run(state, DFS_DOMAIN_FCC, true, 150, 4000, 23); }
// Dense case: PRIs inside the staggered and variable ETSI windows keep their delay lines full.
void BM_DfsIntakeAndClassifyEtsiDense(benchmark::State& state) { Run(state, DFS_DOMAIN_ETSI, true, 2470, 3363, 5); }

BENCHMARK(BM_DfsIntakeTlv);
BENCHMARK(BM_DfsIntakeAndClassifyEtsi);
BENCHMARK(BM_DfsIntakeAndClassifyFcc);
BENCHMARK(BM_DfsIntakeAndClassifyEtsiDense);

}  // namespace
