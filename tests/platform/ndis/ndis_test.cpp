// The NDIS stand-in: configuration over the registry, timer objects and I/O work items.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <thread>

#include "platform/dma/dma.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"

namespace {

const std::u16string kKey = u"\\REGISTRY\\Machine\\System\\Adapter\\0001";
int g_adapterToken;

class NdisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::ndis::Reset();
    vk::ndis::SetAdapterConfigurationKey(&g_adapterToken, kKey);
  }
  NDIS_HANDLE Open() {
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, 24};
    o.NdisHandle = &g_adapterToken;
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_SUCCESS);
    return h;
  }
};

TEST_F(NdisTest, ReadReportsTheKindActuallyStored) {
  vk::kernel::RegistrySetDword(kKey, u"dw", 7);
  vk::kernel::RegistrySetString(kKey, u"dec", u"42");
  vk::kernel::RegistrySetString(kKey, u"hex", u"1F");
  vk::kernel::RegistrySetString(kKey, u"text", u"abc");
  vk::kernel::RegistrySetBinary(kKey, u"bin", {1, 2, 3});
  // A counted string's length is 16 bits: the longest value it can hold, and one that it cannot.
  vk::kernel::RegistrySetString(kKey, u"longest", std::u16string(32766, u'a'));
  vk::kernel::RegistrySetString(kKey, u"toolong", std::u16string(32770, u'a'));
  NDIS_HANDLE h = Open();
  struct Case {
    const char16_t* name;
    NDIS_PARAMETER_TYPE asked;
    NDIS_STATUS status;
    NDIS_PARAMETER_TYPE got;
    ULONG value;  // the integer, or the length in bytes of a string or binary value
  } cases[] = {
      {u"dw", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 7},
      {u"dw", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterInteger, 7},  // not what was asked for
      {u"dec", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 42},
      {u"hex", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x1F},
      {u"text", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
      {u"text", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 6},
      {u"longest", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterString, 65532},
      {u"toolong", NdisParameterString, NDIS_STATUS_FAILURE, NdisParameterString, 0},
      {u"bin", NdisParameterBinary, NDIS_STATUS_SUCCESS, NdisParameterBinary, 3},
      {u"absent", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
  };
  for (const auto& c : cases) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, c.name);
    NDIS_STATUS st;
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    NdisReadConfiguration(&st, &p, h, &name, c.asked);
    std::string label = vk::kernel::Narrow(c.name);
    ASSERT_EQ(st, c.status) << label;
    if (st != NDIS_STATUS_SUCCESS) continue;
    EXPECT_EQ(p->ParameterType, c.got) << label;
    if (c.got == NdisParameterInteger || c.got == NdisParameterHexInteger) {
      EXPECT_EQ(p->ParameterData.IntegerData, c.value) << label;
    } else if (c.got == NdisParameterString) {
      EXPECT_EQ(p->ParameterData.StringData.Length, c.value) << label;
    } else {
      EXPECT_EQ(p->ParameterData.BinaryData.Length, c.value) << label;
    }
  }
  NdisCloseConfiguration(h);
}

TEST_F(NdisTest, SubkeysOpenOnlyWhenPresentAndWritesRoundTrip) {
  NDIS_HANDLE h = Open();
  UNICODE_STRING sub, name;
  RtlInitUnicodeString(&sub, u"Parameters");
  NDIS_STATUS st;
  NDIS_HANDLE subh = nullptr;
  NdisOpenConfigurationKeyByName(&st, h, &sub, &subh);
  EXPECT_EQ(st, NDIS_STATUS_FAILURE);
  vk::kernel::RegistryCreateKey(kKey + u"\\Parameters");
  NdisOpenConfigurationKeyByName(&st, h, &sub, &subh);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  NDIS_CONFIGURATION_PARAMETER v{};
  v.ParameterType = NdisParameterInteger;
  v.ParameterData.IntegerData = 0x24;
  RtlInitUnicodeString(&name, u"PnpEventLow");
  NdisWriteConfiguration(&st, subh, &name, &v);
  EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> data;
  uint32_t type;
  ASSERT_TRUE(vk::kernel::RegistryGet(kKey + u"\\Parameters", u"PnpEventLow", &type, &data));
  EXPECT_EQ(type, (uint32_t)REG_DWORD);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x24, 0, 0, 0}));
  NdisCloseConfiguration(h);  // closes the subkey handle with it
}

TEST_F(NdisTest, NetworkAddressNeedsTwelveHexDigits) {
  struct Case {
    const char16_t* text;
    bool ok;
  } cases[] = {{u"021A2B3C4D5E", true}, {u"02-1A-2B-3C-4D-5E", true}, {u"021A2B3C4D", false}, {u"021A2B3C4DZZ", false}};
  for (const auto& c : cases) {
    vk::kernel::RegistrySetString(kKey, u"NetworkAddress", c.text);
    NDIS_HANDLE h = Open();
    NDIS_STATUS st;
    PVOID addr = nullptr;
    UINT len = 0;
    NdisReadNetworkAddress(&st, &addr, &len, h);
    EXPECT_EQ(st == NDIS_STATUS_SUCCESS, c.ok) << vk::kernel::Narrow(c.text);
    if (c.ok) {
      ASSERT_EQ(len, 6u);
      EXPECT_EQ(static_cast<UCHAR*>(addr)[5], 0x5E);
    }
    NdisCloseConfiguration(h);
  }
}

struct TimerHits {
  std::atomic<int> n{0};
  std::atomic<PVOID> ctx{nullptr};
  std::atomic<int> irql{-1};
};

VOID OnTimer(PVOID, PVOID ctx, PVOID, PVOID) {
  auto* hits = static_cast<TimerHits*>(ctx);
  hits->n++;
  hits->ctx = ctx;
  hits->irql = KeGetCurrentIrql();
}

TEST_F(NdisTest, TimerObjectFiresOnceAtDispatchAndCancelReportsQueued) {
  TimerHits hits;
  NDIS_TIMER_CHARACTERISTICS tc{};
  tc.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, (USHORT)sizeof(tc)};
  tc.AllocationTag = VK_TAG('C', 'v', 'n', '4');
  tc.TimerFunction = OnTimer;
  tc.FunctionContext = &hits;
  NDIS_HANDLE t = nullptr;
  ASSERT_EQ(NdisAllocateTimerObject(nullptr, &tc, &t), NDIS_STATUS_SUCCESS);
  LARGE_INTEGER due;
  due.QuadPart = -15000LL * 10000;  // 15 s
  EXPECT_FALSE(NdisSetTimerObject(t, due, 0, nullptr));
  EXPECT_TRUE(NdisCancelTimerObject(t));
  EXPECT_FALSE(NdisCancelTimerObject(t));
  vk::kernel::AdvanceMs(20000);
  EXPECT_EQ(hits.n, 0);
  NdisSetTimerObject(t, due, 0, nullptr);
  vk::kernel::AdvanceMs(20000);
  EXPECT_EQ(hits.n, 1);
  EXPECT_EQ(hits.ctx, &hits);
  EXPECT_EQ(hits.irql, DISPATCH_LEVEL);
  NdisFreeTimerObject(t);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', '4')), 0u);
}

// A timer object freed while its DPC is on its way (taken off the DPC queue, its routine running): the free returns
// only once that DPC is done with the object, as on the platform.
struct SlowTimer {
  NDIS_HANDLE self = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> n{0};
};

VOID OnSlowTimer(PVOID, PVOID ctx, PVOID, PVOID) {
  auto* s = static_cast<SlowTimer*>(ctx);
  if (s->n++ != 0) return;
  LARGE_INTEGER soon;
  soon.QuadPart = -10000;
  NdisSetTimerObject(s->self, soon, 0, nullptr);  // armed again from its own routine
  s->entered = true;
  while (!s->release) std::this_thread::yield();
}

NDIS_HANDLE AllocTimer(PNDIS_TIMER_FUNCTION fn, PVOID ctx) {
  NDIS_TIMER_CHARACTERISTICS tc{};
  tc.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, (USHORT)sizeof(tc)};
  tc.AllocationTag = VK_TAG('C', 'v', 'n', '5');
  tc.TimerFunction = fn;
  tc.FunctionContext = ctx;
  NDIS_HANDLE t = nullptr;
  EXPECT_EQ(NdisAllocateTimerObject(nullptr, &tc, &t), NDIS_STATUS_SUCCESS);
  return t;
}

TEST_F(NdisTest, TimerObjectFreeWaitsForItsDpcUnderWay) {
  SlowTimer slow;
  NDIS_HANDLE t = AllocTimer(OnSlowTimer, &slow);
  slow.self = t;
  LARGE_INTEGER now;
  now.QuadPart = 0;
  NdisSetTimerObject(t, now, 0, nullptr);
  while (!slow.entered) std::this_thread::yield();
  std::atomic<bool> freed{false};
  vk::kernel::Thread freer([&] {
    NdisFreeTimerObject(t);
    freed = true;
  });
  for (int i = 0; i < 2000; i++) std::this_thread::yield();  // the freer gets the processor meanwhile
  EXPECT_FALSE(freed);  // the routine still runs
  slow.release = true;
  {
    vk::kernel::ExternalWaitScope joining;
    freer.join();
  }
  EXPECT_TRUE(freed);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', '5')), 0u);
  vk::kernel::AdvanceMs(10);  // what the routine armed went with the object
  EXPECT_EQ(slow.n, 1);
}

struct WorkProbe {
  KEVENT done;
  std::atomic<int> irql{-1};
  NDIS_HANDLE seenHandle = nullptr;
};

VOID OnWork(PVOID ctx, NDIS_HANDLE item) {
  auto* w = static_cast<WorkProbe*>(ctx);
  w->irql = KeGetCurrentIrql();
  w->seenHandle = item;
  KeSetEvent(&w->done, 0, FALSE);
}

TEST_F(NdisTest, IoWorkItemRunsAtPassiveWithItsOwnHandle) {
  WorkProbe w;
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
  ASSERT_NE(item, nullptr);
  NdisQueueIoWorkItem(item, OnWork, &w);
  KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(w.irql, PASSIVE_LEVEL);
  EXPECT_EQ(w.seenHandle, item);
  vk::kernel::Settle();
  NdisFreeIoWorkItem(item);
}

// Contiguous memory comes from the 2-GiB bus window below 4 GiB: a request that can never fit it (or that cannot
// end below the highest address the caller accepts) is refused before any host memory is taken for it, however
// large; a request that fits is still served.
TEST(ContiguousMemory, ARequestBeyondTheBusWindowIsRefusedBeforeAnythingIsAllocated) {
  vk::dma::Reset();
  PHYSICAL_ADDRESS below4g{}, below2g1m{};
  below4g.QuadPart = 0xFFFFFFFFll;
  below2g1m.QuadPart = 0x80000000ll + 0x100000 - 1;
  const struct {
    const char* what;
    SIZE_T bytes;
    PHYSICAL_ADDRESS highest;
  } refused[] = {
      {"2 TiB", ((SIZE_T)2) << 40, below4g},
      {"5 GiB", ((SIZE_T)5) << 30, below4g},
      {"one page more than the window", ((SIZE_T)0x80000000u) + 0x1000, below4g},
      {"the whole address space", ~(SIZE_T)0, below4g},
      {"more than fits below the caller's highest address", 0x100000 + 0x1000, below2g1m},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(MmAllocateContiguousMemory(r.bytes, r.highest), nullptr) << r.what;
    EXPECT_EQ(vk::dma::MappedRanges(), 0u) << r.what;
  }
  PVOID fits = MmAllocateContiguousMemory(0x100000, below2g1m);
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(MmGetPhysicalAddress(fits).QuadPart, 0x80000000ll);
  EXPECT_EQ(vk::dma::MappedRanges(), 1u);
  MmFreeContiguousMemory(fits);
  EXPECT_EQ(vk::dma::MappedRanges(), 0u);
}

// Mappings take the lowest free bus range that fits, wherever earlier mappings were taken back: a hole too small for a
// request is passed over, and later filled by one that fits it.
TEST(ContiguousMemory, MappingsTakeTheLowestFreeRangeThatFits) {
  vk::dma::Reset();
  static uint8_t pages[8][vk::dma::kPageSize];
  const uint32_t base = vk::dma::kBusBase, page = vk::dma::kPageSize;
  uint32_t a = vk::dma::Map(pages[0], page), b = vk::dma::Map(pages[1], page), c = vk::dma::Map(pages[2], page);
  EXPECT_EQ(a, base);
  EXPECT_EQ(b, base + page);
  EXPECT_EQ(c, base + 2 * page);
  vk::dma::Unmap(b);
  EXPECT_EQ(vk::dma::Map(pages[3], 2 * page), base + 3 * page);  // the one-page hole is too small
  EXPECT_EQ(vk::dma::Map(pages[5], 1), base + page);               // the hole is filled
  EXPECT_EQ(vk::dma::Map(pages[6], page), base + 5 * page);
  vk::dma::Unmap(a);
  vk::dma::Unmap(c);
  EXPECT_EQ(vk::dma::Map(pages[0], 0), base);                      // an empty range still takes a page
  EXPECT_EQ(vk::dma::Map(pages[2], 2 * page), base + 6 * page);   // only the one page at c is free below
  EXPECT_EQ(vk::dma::Map(pages[7], page), base + 2 * page);
  vk::dma::Reset();
  EXPECT_EQ(vk::dma::MappedRanges(), 0u);
  EXPECT_EQ(vk::dma::Map(pages[0], page), base);
  vk::dma::Reset();
}

// A random run of mappings and unmappings of assorted sizes (empty ones included), each address checked against a
// plain first-fit search over a model of the taken pages; then the top of the bus space: a range ending exactly at
// 4 GiB, the space full, and a hole at the top taken back.
TEST(ContiguousMemory, MappingsMatchAPlainFirstFitSearch) {
  vk::dma::Reset();
  const uint64_t base = vk::dma::kBusBase, page = vk::dma::kPageSize;
  static uint8_t busModelHost[64];
  std::map<uint64_t, uint64_t> taken;  // start -> end of every mapped range
  auto firstFit = [&](size_t length) -> uint32_t {
    uint64_t need = (length == 0 ? 1 : (length + page - 1) / page) * page, at = base;
    for (const auto& [start, end] : taken) {
      if (at + need <= start) break;
      at = std::max(at, end);
    }
    return at + need <= 0x100000000ull ? (uint32_t)at : 0;
  };
  auto mapChecked = [&](size_t length) {
    uint32_t expected = firstFit(length);
    uint32_t bus = vk::dma::Map(busModelHost + taken.size() % 64, length);
    EXPECT_EQ(bus, expected) << "length " << length << " after " << taken.size() << " ranges";
    if (bus != 0) taken[bus] = bus + (length == 0 ? 1 : (length + page - 1) / page) * page;
    return bus;
  };
  uint32_t seed = 52;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int step = 0; step < 4000 && !HasFailure(); step++) {
    if (!taken.empty() && next() % 5 < 2) {
      auto victim = taken.begin();
      std::advance(victim, next() % taken.size());
      vk::dma::Unmap((uint32_t)victim->first);
      taken.erase(victim);
    } else {
      const size_t lengths[] = {0, 1, page - 1, page, page + 1, 2 * page, 3 * page - 7, 5 * page};
      mapChecked(lengths[next() % 8]);
    }
  }
  EXPECT_EQ(vk::dma::MappedRanges(), taken.size());

  vk::dma::Reset();
  taken.clear();
  uint32_t low = mapChecked(page);
  uint32_t bulk = mapChecked(0x100000000ull - base - 3 * page);
  uint32_t top = mapChecked(2 * page);  // ends exactly at 4 GiB
  EXPECT_EQ(top, 0x100000000ull - 2 * page);
  EXPECT_EQ(mapChecked(1), 0u);
  vk::dma::Unmap(top);
  taken.erase(top);
  EXPECT_EQ(mapChecked(3 * page), 0u);
  mapChecked(page);
  vk::dma::Unmap(low);
  taken.erase(low);
  vk::dma::Unmap(bulk);
  taken.erase(bulk);
  mapChecked(0);
  mapChecked(0x100000000ull - base - 3 * page);
  EXPECT_EQ(mapChecked(page), 0x100000000ull - page);
  vk::dma::Reset();
}

}  // namespace
