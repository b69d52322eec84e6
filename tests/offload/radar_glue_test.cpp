// Radar glue of the offload device: the pulse tables handed to the radar module per DFS domain, the phy-error event's
// record walk, the radar event's checks before it queues a pulse, and the non-occupancy list applied to the radio's
// channel table.
#include <cstring>

#include "offload/ol_bringup.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "tests/dfs/dfs_fixture.h"

namespace {

using dfs_test::DfsTest;

TEST_F(DfsTest, EachDomainHandsItsPulseTables) {
  dfs_radar_info fcc, mkk4, etsi, other;
  ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &fcc);
  ol_if_dfs_build_radar_info(DFS_DOMAIN_MKK4, &mkk4);
  ol_if_dfs_build_radar_info(DFS_DOMAIN_ETSI, &etsi);
  ol_if_dfs_build_radar_info(7, &other);
  EXPECT_EQ(fcc.dr_numradars, 6u);
  EXPECT_EQ(fcc.dr_numb5radars, 1u);
  EXPECT_EQ(fcc.dr_b5radars[0].rb_numpulses, 4);
  EXPECT_EQ(etsi.dr_numradars, 9u);
  EXPECT_EQ(etsi.dr_b5radars, nullptr);
  // MKK4: nine entries whose last six are the FCC ones, and one long-pulse entry with threshold 5.
  ASSERT_EQ(mkk4.dr_numradars, 9u);
  EXPECT_EQ(mkk4.dr_radars[0].rp_pulseid, 17);
  EXPECT_EQ(std::memcmp(mkk4.dr_radars + 3, fcc.dr_radars, 6 * sizeof(radar_pulse_type)), 0);
  ASSERT_EQ(mkk4.dr_numb5radars, 1u);
  EXPECT_EQ(mkk4.dr_b5radars[0].rb_numpulses, 5);
  // Any other value: domain 0, no tables.
  EXPECT_EQ(other.dr_domain, DFS_DOMAIN_NONE);
  EXPECT_EQ(other.dr_numradars, 0u);
  EXPECT_EQ(other.dr_radars, nullptr);
}

// A phy-error event: the fixed part and the byte array of records {40-byte header, data, 4 bytes}.
struct PhyErrEvent {
  std::vector<uint8_t> fixed = std::vector<uint8_t>(20, 0);
  std::vector<uint8_t> records;
  void Add(uint32_t code, uint32_t data_len, uint32_t stated_len) {
    std::vector<uint8_t> r(40, 0);
    uint32_t info2 = 0x20u | (code << 16);
    std::memcpy(r.data() + 8, &info2, 4);
    std::memcpy(r.data() + 36, &stated_len, 4);
    r.resize(40 + data_len + 4, 0x5A);
    records.insert(records.end(), r.begin(), r.end());
  }
  int Deliver(ol_cvn_softc* scn, uint32_t total) {
    std::memcpy(fixed.data() + 16, &total, 4);
    wmitlv_param_entry params[2] = {{fixed.data(), 1, 0}, {records.data(), (ULONG)records.size(), 0}};
    int status = wmi_unified_phyerr_rx_event_handler(scn, params, 24 + (ULONG)records.size(), nullptr);
    // Events and the radar task they schedule take turns, as on the receive path.
    vk::kernel::Settle();
    return status;
  }
};

TEST_F(DfsTest, PhyErrorRecordsAreWalkedWithinTheirLengthsAndOnlyRadarCodesReachTheModule) {
  auto& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  auto* scn = (ol_cvn_softc*)&r.ic;  // the glue reads only the radio part of the device
  const ULONG before = r.dfs()->dfs_phyerr_count;
  // Records of 8 and 12 data bytes: the second starts at 52; both are radar pulses.
  PhyErrEvent two;
  two.Add(5, 8, 8);
  two.Add(36, 12, 12);
  EXPECT_EQ(two.Deliver(scn, (uint32_t)two.records.size()), 0);
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, before + 2);
  EXPECT_TRUE(Logged("wmi_unified_phyerr_rx_event_handler: len=12"));
  // Code 36 without data is logged but not handed on; a code that is not radar is not handed on either.
  PhyErrEvent quiet;
  quiet.Add(36, 0, 0);
  quiet.Add(7, 8, 8);
  EXPECT_EQ(quiet.Deliver(scn, (uint32_t)quiet.records.size()), 0);
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, before + 2);
  // A record stating more than the event holds ends the walk before it is read; so does a header cut short, and a
  // stated total beyond the byte array is cut to the array.
  struct Bad {
    const char* name;
    uint32_t stated, total_extra;
    const char* logged;
  };
  for (const Bad& bad : {Bad{"beyond the total", 500, 0, "buf_len exceeds available space"},
                         Bad{"garbage length", 0x7F000001u, 0, "buf_len is garbage?"},
                         Bad{"total beyond the array", 8, 1000, "not enough space?"}}) {
    SCOPED_TRACE(bad.name);
    PhyErrEvent e;
    e.Add(5, 8, bad.stated);
    if (bad.total_extra == 0) {
      EXPECT_EQ(e.Deliver(scn, (uint32_t)e.records.size()), 0);
    } else {
      e.Add(5, 8, 8);
      e.records.resize(e.records.size() - 20);  // the second record's header is cut
      EXPECT_EQ(e.Deliver(scn, (uint32_t)e.records.size() + bad.total_extra), 0);
    }
    EXPECT_TRUE(Logged(bad.logged));
  }
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, before + 3);
  // An event shorter than its fixed part, and one without parameters.
  wmitlv_param_entry none[2] = {};
  EXPECT_EQ(wmi_unified_phyerr_rx_event_handler(scn, none, 24, nullptr), 0);
  EXPECT_EQ(wmi_unified_phyerr_rx_event_handler(scn, nullptr, 24, nullptr), -1);
  PhyErrEvent shorty;
  wmitlv_param_entry params[2] = {{shorty.fixed.data(), 1, 0}, {}};
  EXPECT_EQ(wmi_unified_phyerr_rx_event_handler(scn, params, 16, nullptr), 1);
}

TEST_F(DfsTest, ARadarEventIsQueuedOnlyForTheDetectingChannelWithoutRadarFound) {
  auto& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  auto* scn = (ol_cvn_softc*)&r.ic;
  ASSERT_TRUE(r.ic.ic_curchan->ic_flags & IEEE80211_CHAN_DFS);  // a radar channel, as the regulatory build marks it
  // Fixed parameters: TSF 4/8, pulse stamp 12, duration 16, centre frequency 28, chirp 32, RSSI 33.
  std::vector<uint8_t> ev(40, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(ev.data() + at, &v, 4); };
  put(12, 1000);
  put(16, 1);
  put(28, 5300);
  ev[33] = 30;
  wmitlv_param_entry params[1] = {{ev.data(), 1, 0}};
  // The radar task drains the queue after each event: count what was queued instead of looking into it.
  auto deliver = [&](wmitlv_param_entry* p) {
    int status = wmi_unified_dfs_radar_rx_event_handler(scn, p, 40, nullptr);
    vk::kernel::Settle();
    return status;
  };
  const ULONG seq = (ULONG)ReadAcquire(&r.dfs()->dfs_event_seq);
  EXPECT_EQ(deliver(params), -1);
  EXPECT_EQ((ULONG)ReadAcquire(&r.dfs()->dfs_event_seq), seq);
  put(28, 5260);
  EXPECT_EQ(deliver(params), 0);
  EXPECT_EQ((ULONG)ReadAcquire(&r.dfs()->dfs_event_seq), seq + 1);
  // On a channel already marked, nothing more is queued.
  r.ic.ic_curchan->ic_flags |= IEEE80211_CHAN_DISALLOWED;
  EXPECT_EQ(deliver(params), 0);
  EXPECT_EQ((ULONG)ReadAcquire(&r.dfs()->dfs_event_seq), seq + 1);
  EXPECT_EQ(deliver(nullptr), -1);
}

TEST_F(DfsTest, TheNonOccupancyListMarksOverlappingChannelsAndAnEmptyListClearsThemAll) {
  auto& r = radio();
  r.SetChannel(5260);
  ieee80211_radio* ic = &r.ic;
  dfs_nol_chan_update entries[1] = {{5280, 20, 0, 0}};
  ol_if_dfs_clist_update_of(ic, DFS_NOL_CLIST_UPDATE, entries, 1);
  for (ULONG i = 0; i < ic->ic_channel_count; i++) {
    const ieee80211_channel& c = ic->ic_channels[i];
    EXPECT_EQ((c.ic_flags & IEEE80211_CHAN_DISALLOWED) != 0, c.ic_freq == 5280) << c.ic_freq;
  }
  ol_if_dfs_clist_update_of(ic, 2, nullptr, 0);
  EXPECT_TRUE(Logged("ol_if_dfs_clist_update: cmd=2, not handled!"));
  ol_if_dfs_clist_update_of(ic, DFS_NOL_CLIST_UPDATE, nullptr, 0);
  for (ULONG i = 0; i < ic->ic_channel_count; i++)
    EXPECT_FALSE(ic->ic_channels[i].ic_flags & IEEE80211_CHAN_DISALLOWED);
}

}  // namespace
