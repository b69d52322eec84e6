// Non-occupancy list: entries, timers on the simulated clock, the pushes to the radio and the tool exchange.
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

struct NolBlob {
  ULONG count;
  dfs_nol_exchange_entry entries[DFS_NOL_EXCHANGE_MAX];
};
static_assert(sizeof(NolBlob) == DFS_NOL_EXCHANGE_BYTES, "exchange layout");

NolBlob GetNol(RadioFixture& r) {
  NolBlob b{};
  ULONG size = sizeof(b);
  EXPECT_EQ(dfs_control(&r.ic, DFS_GET_NOL, nullptr, 0, &b, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, static_cast<ULONG>(DFS_NOL_EXCHANGE_BYTES));
  return b;
}

NTSTATUS SetNol(RadioFixture& r, const std::vector<dfs_nol_exchange_entry>& entries, ULONG count_field) {
  NolBlob b{};
  b.count = count_field;
  for (size_t i = 0; i < entries.size(); i++) b.entries[i] = entries[i];
  return dfs_control(&r.ic, DFS_SET_NOL, &b, sizeof(b), nullptr, nullptr);
}

ULONG TicksForMs(ULONGLONG ms) { return static_cast<ULONG>(ms * 10000 / KeQueryTimeIncrement()); }

TEST_F(DfsTest, RadarTwiceOnAChannelRefreshesItsOneEntry) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  NolBlob first = GetNol(r);
  ASSERT_EQ(first.count, 1u);
  EXPECT_EQ(first.entries[0].nol_freq, 5260);
  EXPECT_EQ(first.entries[0].nol_chwidth, 20);
  EXPECT_EQ(first.entries[0].nol_timeout_ms, 1800000u);
  vk::kernel::AdvanceMs(1000 * 1000);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  vk::kernel::ClearDebugOutput();
  NolBlob second = GetNol(r);
  ASSERT_EQ(second.count, 1u);
  EXPECT_EQ(second.entries[0].nol_start_ticks - first.entries[0].nol_start_ticks, TicksForMs(1000 * 1000));
  EXPECT_TRUE(Logged("time left=1800 seconds"));
  // The refreshed entry runs its full period from the second radar.
  vk::kernel::AdvanceMs(1000 * 1000);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 1);
  vk::kernel::AdvanceMs(800 * 1000 + 1);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
  EXPECT_EQ(r.notified.size(), 2u);
}

TEST_F(DfsTest, EntriesExpireWhateverTheRadioMode) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  r.ic.ic_opmode = IEEE80211_M_STA;  // the radio became a station meanwhile
  vk::kernel::AdvanceMs(1800 * 1000 + 1);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
  EXPECT_FALSE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  // The removed entry's timer is freed with the next push.
  ASSERT_NE(r.dfs()->dfs_nol_deferred, nullptr);
  dfs_nol_update(r.dfs());
  EXPECT_EQ(r.dfs()->dfs_nol_deferred, nullptr);
}

// An entry's timer that fires while the entry still has time left (its start moved after the timer was armed)
// waits for the remainder instead of leaving the entry on the list for ever.
TEST_F(DfsTest, ExpiryThatFiresEarlyWaitsForTheRemainder) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_NE(r.dfs()->dfs_nol, nullptr);
  r.dfs()->dfs_nol->nol_start_ticks += TicksForMs(600 * 1000);
  vk::kernel::AdvanceMs(1800 * 1000 + 1);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 1);
  vk::kernel::AdvanceMs(600 * 1000);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
  EXPECT_FALSE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
}

TEST_F(DfsTest, SetNolAddsOnlyEntriesWithTimeLeft) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  vk::kernel::AdvanceMs(2000 * 1000);
  LARGE_INTEGER now;
  KeQueryTickCount(&now);
  const ULONG t = now.u.LowPart;
  const std::vector<dfs_nol_exchange_entry> in = {
      {5260, 20, t - TicksForMs(1900 * 1000), 1800000},  // expired
      {5280, 40, t - TicksForMs(600 * 1000), 1800000},   // 1200 s left (the width is not taken)
      {5300, 20, t + 1000, 1800000},                     // a start in the future adds nothing
  };
  ASSERT_EQ(SetNol(r, in, 3), STATUS_SUCCESS);
  NolBlob b = GetNol(r);
  ASSERT_EQ(b.count, 1u);
  EXPECT_EQ(b.entries[0].nol_freq, 5280);
  EXPECT_EQ(b.entries[0].nol_chwidth, 20);
  EXPECT_EQ(b.entries[0].nol_timeout_ms, 1200000u);
  EXPECT_EQ(b.entries[0].nol_start_ticks, t);
  EXPECT_TRUE(r.Find(5280)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  vk::kernel::AdvanceMs(1200 * 1000 + 1);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);

  // The count comes from the tool: one larger than the buffer holds reads only what is there.
  KeQueryTickCount(&now);
  std::vector<dfs_nol_exchange_entry> many(DFS_NOL_EXCHANGE_MAX, {5500, 20, now.u.LowPart, 60000});
  ASSERT_EQ(SetNol(r, many, 0xFFFFFFFF), STATUS_SUCCESS);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 1);  // one frequency, refreshed
}

TEST_F(DfsTest, EmptyNolPushesCommandOneWithoutRecords) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.Find(5260)->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  ASSERT_EQ(SetNol(r, {}, 0), STATUS_SUCCESS);
  ASSERT_EQ(r.clist_updates.size(), 1u);
  EXPECT_TRUE(r.clist_updates[0].empty());
  EXPECT_EQ(r.clist_null_records, 1);
  EXPECT_FALSE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
}

TEST_F(DfsTest, ElapsedTimeDoesNotOverflowAndSurvivesTickWrap) {
  const ULONG day = TicksForMs(24ull * 3600 * 1000);
  EXPECT_EQ(dfs_nol_elapsed_ms(0, TicksForMs(1800 * 1000)), 1800000u);
  EXPECT_EQ(dfs_nol_elapsed_ms(1000, 1000 + day), 24ull * 3600 * 1000);
  EXPECT_EQ(dfs_nol_elapsed_ms(0xFFFFFF00u, 0x100u), 512ull * KeQueryTimeIncrement() / 10000);
}

TEST_F(DfsTest, ShowNolListsEveryEntry) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260, IEEE80211_CHAN_HT40PLUS);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  vk::kernel::AdvanceMs(600 * 1000);
  ASSERT_EQ(dfs_control(&r.ic, DFS_SHOW_NOL, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("nol:0 channel=5260 MHz width=20 MHz time left=1200 seconds"));
  EXPECT_TRUE(Logged("nol:1 channel=5280 MHz width=20 MHz time left=1200 seconds"));
}

// Control requests on a tool thread (NOL reads and writes, test radar) while the radar task marks channels and
// NOL timers expire on the timer thread: every change of the list goes through one lock, and the list stays whole.
TEST_F(DfsTest, NolChangesFromToolsTasksAndTimersAreSerialised) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260, IEEE80211_CHAN_HT40PLUS);
  ULONG timeout = 3;
  ASSERT_EQ(dfs_control(&r.ic, DFS_SET_NOL_TIMEOUT, &timeout, 4, nullptr, nullptr), STATUS_SUCCESS);
  r.dfs()->dfs_radar_detecting_chan = r.ic.ic_curchan;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  vk::kernel::Thread tool([&] {
    LARGE_INTEGER now;
    for (int i = 0; !stop.load(); i++) {
      KeQueryTickCount(&now);
      started = true;
      std::vector<dfs_nol_exchange_entry> in = {{static_cast<USHORT>(5500 + 20 * (i % 5)), 20, now.u.LowPart, 2000}};
      SetNol(r, in, 1);
      NolBlob b{};
      ULONG size = sizeof(b);
      dfs_control(&r.ic, DFS_GET_NOL, nullptr, 0, &b, &size);
      EXPECT_LE(b.count, 7u);  // five tool channels and the two halves of the operating channel at most
      if (i % 3 == 0) dfs_control(&r.ic, DFS_BANGRADAR, nullptr, 0, nullptr, nullptr);
      if (i % 7 == 0) dfs_control(&r.ic, DFS_SHOW_NOL, nullptr, 0, nullptr, nullptr);
      // Sleep on the simulated clock: the tool wakes at times when NOL timers expire too.
      LARGE_INTEGER delay;
      delay.QuadPart = -300 * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 200; i++) vk::kernel::AdvanceMs(700);
  stop = true;
  vk::kernel::AdvanceMs(1000);
  {
    vk::kernel::ExternalWaitScope wait;
    tool.join();
  }
  vk::kernel::AdvanceMs(10 * 1000);
  EXPECT_FALSE(r.notified.empty());
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
  EXPECT_EQ(r.dfs()->dfs_nol, nullptr);
}

}  // namespace
}  // namespace dfs_test

namespace dfs_test {
namespace {

TEST_F(DfsTest, NolExchangeHoldsAtMost254Entries) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  LARGE_INTEGER now;
  KeQueryTickCount(&now);
  std::vector<dfs_nol_exchange_entry> a, b;
  for (int i = 0; i < 254; i++) a.push_back({static_cast<USHORT>(5000 + i), 20, now.u.LowPart, 60000});
  for (int i = 0; i < 46; i++) b.push_back({static_cast<USHORT>(6000 + i), 20, now.u.LowPart, 60000});
  ASSERT_EQ(SetNol(r, a, 254), STATUS_SUCCESS);
  ASSERT_EQ(SetNol(r, b, 46), STATUS_SUCCESS);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 300);
  std::vector<UCHAR> out(DFS_NOL_EXCHANGE_BYTES + 64, 0xAB);
  ULONG size = static_cast<ULONG>(out.size());
  ASSERT_EQ(dfs_control(&r.ic, DFS_GET_NOL, nullptr, 0, out.data(), &size), STATUS_SUCCESS);
  EXPECT_EQ(size, static_cast<ULONG>(DFS_NOL_EXCHANGE_BYTES));
  ULONG count;
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 254u);
  for (size_t i = DFS_NOL_EXCHANGE_BYTES; i < out.size(); i++) EXPECT_EQ(out[i], 0xAB);
  vk::kernel::AdvanceMs(60 * 1000 + 1);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
}

}  // namespace
}  // namespace dfs_test
