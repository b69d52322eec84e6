// Registry configuration: reading the whole catalogue (544 values) as the adapter allocation does.
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

namespace {

void ReadCatalogue(benchmark::State& state, bool populated) {
  vk::kernel::Reset();
  vk::ndis::Reset();
  static int token;
  const std::u16string key = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Class\\Bench\\0001";
  vk::ndis::SetAdapterConfigurationKey(&token, key);
  vk::kernel::RegistryCreateKey(key);
  if (populated) {
    // Every integer value present (at its default), so each row takes the read-and-check path.
    for (const MpRegGroup& g : MpRegGroups) {
      for (ULONG i = 0; i < g.Count; ++i) {
        const MpRegEntry& e = g.Table[i];
        std::u16string name(e.Name.Buffer, e.Name.Length / sizeof(WCHAR));
        if (e.Type == MP_REG_INTEGER) vk::kernel::RegistrySetDword(key, name, e.Default);
      }
    }
  }
  ULONG level = MPGlobalDebugLevel;
  MpSetDebugLevel(0);  // the unreadable-value lines are not built
  MpStaticConfiguration config;
  for (auto _ : state) {
    MpReadStaticConfiguration(&token, &config);
    benchmark::DoNotOptimize(config.Group0.MPGlobalDebugComponents);
  }
  MpSetDebugLevel(level);
}

void BM_ConfigReadCatalogueEmptyKey(benchmark::State& state) { ReadCatalogue(state, false); }
void BM_ConfigReadCataloguePopulated(benchmark::State& state) { ReadCatalogue(state, true); }
BENCHMARK(BM_ConfigReadCatalogueEmptyKey);
BENCHMARK(BM_ConfigReadCataloguePopulated);

}  // namespace
