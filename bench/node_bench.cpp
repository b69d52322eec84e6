// Node lookup by address (hash on the last address byte, read lock, reference taken and given back) with 1, 32
// and 128 nodes in the table: spread over the hash chains, or all in one chain (addresses sharing their last byte,
// the lookup finding the node at the chain's far end).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

namespace {

PVOID BenchAlloc(PVOID, ULONG size) { return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, VK_TAG('B', 'n', 'o', 'd')); }
VOID BenchFree(PVOID p) { ExFreePoolWithTag(p, VK_TAG('B', 'n', 'o', 'd')); }

struct NodeWorld {
  NIC_DEV dev{};
  std::unique_ptr<ieee80211_radio> ic = std::make_unique<ieee80211_radio>();
  std::unique_ptr<ieee80211_vap> vap = std::make_unique<ieee80211_vap>();
  std::vector<ieee80211_node*> nodes;
  std::vector<std::vector<UCHAR>> macs;

  NodeWorld(int count, bool one_bucket) {
    vk::kernel::Reset();
    dev.AmemInstance = yvs_amem_create(BenchAlloc, BenchFree, nullptr, nullptr, nullptr, nullptr, nullptr);
    ic->ic_osdev = &dev;
    ieee80211_node_attach(ic.get());
    vap->iv_ic = ic.get();
    for (int i = 0; i < count; ++i) {
      std::vector<UCHAR> mac = {0x02, 0x00, 0x11, (UCHAR)(i >> 8), (UCHAR)i, (UCHAR)(one_bucket ? 0x20 : i)};
      macs.push_back(mac);
      nodes.push_back(ieee80211_alloc_node(&ic->ic_sta, vap.get(), mac.data()));
    }
  }
  ~NodeWorld() {
    for (ieee80211_node* ni : nodes) {
      ieee80211_sta_leave(ni);
      ieee80211_free_node(ni);
    }
    ieee80211_node_detach(ic.get());
    yvs_amem_destroy(dev.AmemInstance, nullptr);
  }
};

void NodeLookup(benchmark::State& state) {
  const int count = (int)state.range(0);
  const bool one_bucket = state.range(1) != 0;
  NodeWorld w(count, one_bucket);
  if (ieee80211_node_table_count(&w.ic->ic_sta) != (ULONG)count) {
    state.SkipWithError("node allocation failed");
    return;
  }
  // The first node inserted is at the far end of its chain.
  const UCHAR* target = w.macs.front().data();
  for (auto _ : state) {
    ieee80211_node* ni = ieee80211_find_node(&w.ic->ic_sta, target);
    benchmark::DoNotOptimize(ni);
    ieee80211_free_node(ni);
  }
  state.SetLabel(one_bucket ? "one hash chain" : "spread");
}
BENCHMARK(NodeLookup)->ArgsProduct({{1, 32, 128}, {0, 1}});

void NodeLookupMiss(benchmark::State& state) {
  NodeWorld w((int)state.range(0), true);
  const UCHAR absent[6] = {0x02, 0x00, 0x11, 0x7F, 0x7F, 0x20};  // same chain, no match
  for (auto _ : state) benchmark::DoNotOptimize(ieee80211_find_node(&w.ic->ic_sta, absent));
}
BENCHMARK(NodeLookupMiss)->Arg(1)->Arg(32)->Arg(128);

}  // namespace
