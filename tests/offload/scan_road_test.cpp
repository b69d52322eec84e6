// The scan and management-frame road against the simulated world: a scan started through the offload scanner hops
// the firmware's radio over an air of access points and hands their beacons and probe responses to the 802.11
// receive path with the channel and signal they were heard at; a cancelled scan stops at once; a management frame
// the 802.11 core sends crosses the air and its completion comes back. The capture of the air decodes in the packet
// analyser.
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "umac/mgmt/scan_table.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_ids.h"
#include "sim/chip/wmi_peer.h"
#include "sim/air/access_point.h"
#include "tests/offload/vap_world.h"
#include "platform/etw/sim_etw.h"
#include "tests/shell.h"
#include "tests/temp_dir.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::AccessPoint;
using vk::air::ApConfig;
using vk::air::Channel;

// What the 802.11 receive path was handed (the scan table's intake of beacons and probe responses).
struct Heard {
  UCHAR bssid[6];
  ULONG subtype;
  ULONG freq;       // of the receive status's channel record
  USHORT channum;
  LONG signal, signal_dbm;
  ULONG chains;
};

std::mutex g_lock;
std::vector<Heard> g_heard;
std::vector<ieee80211_scan_event> g_events;

void RecordFrame(ieee80211_node*, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  Heard h = {};
  std::memcpy(h.bssid, buf->data + 16, 6);
  h.subtype = subtype;
  h.freq = rs->rs_chan != nullptr ? rs->rs_chan->ic_freq : 0;
  h.channum = rs->rs_channum;
  h.signal = rs->rs_signal;
  h.signal_dbm = rs->rs_signal_dbm;
  h.chains = rs->rs_chains;
  std::lock_guard<std::mutex> lk(g_lock);
  g_heard.push_back(h);
}
void RecordStored(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs, ieee80211_scan_entry*) {
  RecordFrame(ni, buf, subtype, rs);
}
void RecordEvent(ieee80211_vap*, ieee80211_scan_event* ev, void*) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_events.push_back(*ev);
}

class ScanRoadTest : public VapWorldTest {
 protected:
  void SetUp() override {
    VapWorldTest::SetUp();
    ieee80211_recv_beacon_sta_hook = RecordStored;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_heard.clear();
      g_events.clear();
    }
    ss_ = ic_->ic_scanner;
    ASSERT_NE(ss_, nullptr);
    ASSERT_EQ(ss_->ops->get_requestor_id(ss_, "scan road", &requestor_), 0);
    ASSERT_EQ(ss_->ops->register_event_handler(ss_, RecordEvent, this), 0);
    vap_ = CreateVap(IEEE80211_M_STA);
    ASSERT_NE(vap_, nullptr);
  }
  void TearDown() override {
    aps_.clear();
    ss_->ops->unregister_event_handler(ss_, RecordEvent, this);
    ss_->ops->clear_requestor_id(ss_, requestor_);
    DeleteVap(vap_);
    ieee80211_recv_beacon_sta_hook = nullptr;
    VapWorldTest::TearDown();
  }
  vk::air::Medium& air() { return peer_.world().air(); }
  vk::firmware::HttFirmware& htt() {
    Settle();
    return peer_.world().htt();
  }
  AccessPoint& AddAp(const std::string& ssid, UCHAR last, uint8_t channel, int path_loss) {
    ApConfig c;
    c.ssid = ssid;
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0A, last};
    c.channel = Channel::Of(channel);
    aps_.push_back(std::make_unique<AccessPoint>(air(), c));
    air().SetPathLoss(aps_.back().get(), peer_.world().wmi().radio(), path_loss);
    return *aps_.back();
  }
  ULONG Start(std::vector<USHORT> channels, ULONG dwell_ms) {
    chans_ = std::move(channels);
    ieee80211_scan_params p;
    ss_->ops->fill_default_params(ss_, vap_, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
    p.chan_list = chans_.data();
    p.num_channels = (UCHAR)chans_.size();
    p.max_dwell_time_active = p.max_dwell_time_passive = dwell_ms;
    p.repeat_probe_time = 0;
    ULONG scan_id = 0;
    EXPECT_EQ(ss_->ops->scan_start(ss_, vap_, &p, requestor_, 0, &scan_id), 0);
    return scan_id;
  }
  // Lets the air and the host run until the handler saw a completion (or `limit_ms` of simulated time passed).
  bool RunUntilCompleted(ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms; t += 20) {
      kernel::AdvanceMs(20);
      Settle();
      std::lock_guard<std::mutex> lk(g_lock);
      for (const auto& e : g_events)
        if (e.type == IEEE80211_SCAN_COMPLETED) return true;
    }
    return false;
  }
  std::vector<ieee80211_scan_event> Events() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_events;
  }
  std::vector<Heard> HeardFrames() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_heard;
  }

  ieee80211_scanner* ss_ = nullptr;
  USHORT requestor_ = 0;
  ieee80211_vap* vap_ = nullptr;
  std::vector<USHORT> chans_;
  std::vector<std::unique_ptr<AccessPoint>> aps_;
};

TEST_F(ScanRoadTest, AScanHandsEveryAccessPointsFramesToTheReceivePath) {
  struct Ap {
    const char* ssid;
    UCHAR last;
    uint8_t channel;
    int loss;
  };
  const Ap kAps[] = {{"net-a", 1, 1, 40}, {"net-b", 2, 1, 55}, {"net-c", 3, 6, 50}, {"net-d", 4, 36, 45},
                     {"net-e", 5, 36, 60}};
  for (const Ap& a : kAps) AddAp(a.ssid, a.last, a.channel, a.loss);
  Mark();
  const ULONG scan_id = Start({1, 6, 36}, 300);
  EXPECT_EQ(scan_id & 0xA000u, 0xA000u);
  auto start = Sent(WMI_START_SCAN_CMDID);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Word(start[0], 4), scan_id);
  EXPECT_EQ(Word(start[0], 8), requestor_);
  EXPECT_EQ(Word(start[0], 12), ol_cvn_vap(vap_)->vdev_id);
  EXPECT_EQ(Word(start[0], 68), 3u);
  EXPECT_EQ(Word(start[0], 92), 2412u);  // IEEE channel numbers go out as frequencies
  EXPECT_EQ(Word(start[0], 96), 2437u);
  EXPECT_EQ(Word(start[0], 100), 5180u);
  ASSERT_TRUE(RunUntilCompleted(3000));

  // The handler saw the scan start, each channel in turn and the completion.
  std::vector<std::pair<ULONG, ULONG>> seen;
  for (const auto& e : Events()) {
    EXPECT_EQ(e.scan_id, scan_id);
    EXPECT_EQ(e.requestor, requestor_);
    seen.push_back({e.type, e.type == IEEE80211_SCAN_FOREIGN_CHANNEL && e.chan != nullptr ? e.chan->ic_freq : 0});
  }
  const std::vector<std::pair<ULONG, ULONG>> expected = {
      {IEEE80211_SCAN_STARTED, 0}, {IEEE80211_SCAN_FOREIGN_CHANNEL, 2412}, {IEEE80211_SCAN_FOREIGN_CHANNEL, 2437},
      {IEEE80211_SCAN_FOREIGN_CHANNEL, 5180}, {IEEE80211_SCAN_COMPLETED, 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(Events().back().reason, (ULONG)IEEE80211_REASON_COMPLETED);
  EXPECT_FALSE(ic_->ic_scanner->si_flags & IEEE80211_SCANNER_IN_PROGRESS);

  // Every access point's beacons and probe responses arrived with its channel and its signal at the radio.
  for (const Ap& a : kAps) {
    SCOPED_TRACE(a.ssid);
    std::set<ULONG> subtypes;
    for (const Heard& h : HeardFrames()) {
      if (h.bssid[5] != a.last) continue;
      subtypes.insert(h.subtype);
      EXPECT_EQ(h.channum, a.channel);
      EXPECT_EQ(h.freq, Channel::Of(a.channel).FrequencyMhz());
      EXPECT_EQ(h.signal_dbm, 20 - a.loss);
      EXPECT_EQ(h.signal, 20 - a.loss + 96);
      EXPECT_EQ(h.chains, 2u);
    }
    EXPECT_EQ(subtypes, (std::set<ULONG>{0x50, 0x80}));
  }
  // The probe requests went out from the vap's address on each channel.
  std::set<uint8_t> probed;
  for (const auto& r : air().History()) {
    if (r.mpdu.size() >= 24 && r.mpdu[0] == 0x40 && !std::memcmp(r.mpdu.data() + 10, vap_->iv_myaddr, 6))
      probed.insert(r.channel.number);
  }
  EXPECT_EQ(probed, (std::set<uint8_t>{1, 6, 36}));
  ieee80211_scan_info info;
  ASSERT_EQ(ss_->ops->get_last_scan_info(ss_, &info), 0);
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(ss_->ops->get_last_full_scan_time(ss_), ss_->ops->get_last_scan_time(ss_));
}

TEST_F(ScanRoadTest, ACancelledScanStopsHoppingAtOnce) {
  AddAp("net-a", 1, 1, 40);
  Mark();
  const ULONG scan_id = Start({1, 6, 11, 36, 40}, 400);
  for (int i = 0; i < 50 && wmi().ScanSteps().size() < 2; i++) {
    kernel::AdvanceMs(10);
    Settle();
  }
  // With the cancel's synchronous flag the completion reaches the handler before the cancel returns.
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, OL_SCAN_CANCEL_SYNC), 0);
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, (ULONG)IEEE80211_SCAN_COMPLETED);
  EXPECT_EQ(events.back().reason, (ULONG)IEEE80211_REASON_CANCELLED);
  EXPECT_EQ(events.back().scan_id, scan_id);
  auto stop = Sent(WMI_STOP_SCAN_CMDID);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].size(), 20u);
  EXPECT_EQ(Word(stop[0], 4), requestor_);
  EXPECT_EQ(Word(stop[0], 8), scan_id);
  kernel::AdvanceMs(3000);
  Settle();
  // The firmware's radio left the channel it was on when the stop arrived and visited no other.
  auto steps = wmi().ScanSteps();
  ULONG hops = 0;
  bool cancelled = false;
  for (const auto& s : steps) {
    if (s.kind == vk::firmware::WmiScanStep::kHop) {
      EXPECT_FALSE(cancelled) << "hop after the cancel";
      hops++;
    }
    if (s.kind == vk::firmware::WmiScanStep::kCancelled) cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(hops, 1u);
  EXPECT_FALSE(wmi().scanning());
  // A second cancel finds nothing running.
  EXPECT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, 0), 0x3FFFFFFF);
}

// With a scan scheduler scans overlap: the end of another scan (here one the firmware refused) must not make a
// synchronous cancel complete some other scan than the cancelled one.
TEST_F(ScanRoadTest, ASynchronousCancelCompletesTheCancelledScanWhenScansOverlap) {
  USHORT other = 0;
  ASSERT_EQ(ss_->ops->get_requestor_id(ss_, "other", &other), 0);
  const ULONG scan_id = Start({1, 6, 11}, 400);
  Settle();
  ieee80211_scan_params p;
  ss_->ops->fill_default_params(ss_, vap_, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
  ULONG refused = 0;
  ASSERT_EQ(ss_->ops->scan_start(ss_, vap_, &p, other, 0, &refused), 0);
  Settle();  // the firmware runs one scan at a time: the second ends at once with START_FAILED
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events.back().scan_id, refused);
    g_events.clear();
  }
  ASSERT_TRUE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, OL_SCAN_CANCEL_SYNC), 0);
  EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  // The cancel has completed the scan when it returns. The firmware's own completion of the same scan (see the
  // next test) comes on the firmware's thread, before or after that: the two, and nothing of any other scan.
  ASSERT_FALSE(Events().empty());
  Settle();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const ieee80211_scan_event& e : events) {
    EXPECT_EQ(e.type, (ULONG)IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(e.reason, (ULONG)IEEE80211_REASON_CANCELLED);
    EXPECT_EQ(e.scan_id, scan_id);
    EXPECT_EQ(e.requestor, requestor_);
  }
  ss_->ops->clear_requestor_id(ss_, other);
  Settle();
}

// A synchronous cancel completes the scan on the host at once; the firmware's own completion of that scan arrives
// later, after the requestor may have started its next scan, and must leave the next scan tracked.
TEST_F(ScanRoadTest, TheCancelledScansLateCompletionLeavesTheNextScanRunning) {
  const ULONG first = Start({1, 6, 11}, 400);
  for (int i = 0; i < 5; i++) {
    kernel::AdvanceMs(10);
    Settle();
  }
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, first, OL_SCAN_CANCEL_SYNC), 0);
  const ULONG next = Start({1, 6, 11}, 400);
  Settle();  // the firmware's COMPLETED (cancelled) of the first scan reaches the host now
  size_t completions = 0;
  for (const auto& e : Events()) completions += e.type == IEEE80211_SCAN_COMPLETED && e.scan_id == first ? 1 : 0;
  ASSERT_EQ(completions, 2u);  // the host's and the firmware's
  EXPECT_TRUE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  EXPECT_EQ(ss_->si_scan_nums, 1);
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, next, 0), 0);
  ASSERT_TRUE(RunUntilCompleted(100));
  EXPECT_EQ(Events().back().scan_id, next);
  EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  EXPECT_EQ(ss_->si_scan_nums, 0);
}

TEST_F(ScanRoadTest, RequestorIdsCommandLayoutAndTracing) {
  // Ids 0xA000 | index, the first free index each time; eighteen at most (this fixture holds the first).
  std::vector<USHORT> ids = {requestor_};
  for (int i = 1; i < 18; i++) {
    USHORT id = 0;
    ASSERT_EQ(ss_->ops->get_requestor_id(ss_, ("module " + std::to_string(i)).c_str(), &id), 0);
    ids.push_back(id);
  }
  for (USHORT i = 0; i < 18; i++) EXPECT_EQ(ids[i], 0xA000 | i);
  USHORT extra = 0;
  EXPECT_EQ(ss_->ops->get_requestor_id(ss_, "one too many", &extra), 0x3FFFFF66);
  EXPECT_EQ(ss_->ops->get_requestor_id(ss_, nullptr, &extra), 0x3FFFFFF3);
  EXPECT_STREQ(ss_->ops->get_requestor_name(ss_, ids[5]), "module 5");
  ss_->ops->clear_requestor_id(ss_, ids[5]);
  EXPECT_STREQ(ss_->ops->get_requestor_name(ss_, ids[5]), "unknown");
  ASSERT_EQ(ss_->ops->get_requestor_id(ss_, "again", &extra), 0);
  EXPECT_EQ(extra, ids[5]);
  for (int i = 1; i < 18; i++) ss_->ops->clear_requestor_id(ss_, ids[i]);

  // A request without channels, SSIDs, BSSIDs or elements is 104 bytes with four empty arrays; channel values
  // below 1000 are channel numbers.
  vk::etw::ClearEvents();
  Mark();
  ieee80211_scan_params p;
  ss_->ops->fill_default_params(ss_, vap_, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
  p.num_bssid = 0;
  ULONG first = 0;
  ASSERT_EQ(ss_->ops->scan_start(ss_, vap_, &p, requestor_, 0, &first), 0);
  auto start = Sent(WMI_START_SCAN_CMDID);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].size(), 104u);
  for (size_t at : {88u, 92u, 96u, 100u}) EXPECT_EQ(Word(start[0], at) & 0xFFFF, 0u) << at;
  size_t traced = 0;
  for (const auto& e : vk::etw::Events()) traced += e.descriptor.Id == 100 ? 1 : 0;
  EXPECT_EQ(traced, 1u);
  // Firmware that runs one scan at a time refuses a second start while the first runs.
  const ULONG saved = scn_->wmi_service_bitmap[4];
  scn_->wmi_service_bitmap[4] &= ~0x8u;
  ULONG second = 0;
  EXPECT_EQ(ss_->ops->scan_start(ss_, vap_, &p, requestor_, 0, &second), 0x3FFEFFE3);
  scn_->wmi_service_bitmap[4] = saved;
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, first, OL_SCAN_CANCEL_SYNC), 0);
  Settle();

  Mark();
  chans_ = {1, 36, 2412};
  p.chan_list = chans_.data();
  p.num_channels = 3;
  ASSERT_EQ(ss_->ops->scan_start(ss_, vap_, &p, requestor_, 0, &first), 0);
  start = Sent(WMI_START_SCAN_CMDID);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Word(start[0], 88), 0x00100000u | 12u);
  EXPECT_EQ(Word(start[0], 92), 2412u);
  EXPECT_EQ(Word(start[0], 96), 5180u);
  EXPECT_EQ(Word(start[0], 100), 2412u);
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, first, OL_SCAN_CANCEL_SYNC), 0);
  Settle();
}

TEST_F(ScanRoadTest, AStartTheFirmwareRefusesReachesHandlersAsStartedThenCompleted) {
  wmi().RefuseScans(true);
  const ULONG scan_id = Start({6}, 100);
  Settle();
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, (ULONG)IEEE80211_SCAN_STARTED);
  EXPECT_EQ(events[1].type, (ULONG)IEEE80211_SCAN_COMPLETED);
  EXPECT_EQ(events[0].reason, events[1].reason);
  EXPECT_EQ(events[1].scan_id, scan_id);
  EXPECT_FALSE(ic_->ic_scanner->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  EXPECT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, 0), 0x3FFFFFFF);
  wmi().RefuseScans(false);
}

// The default request cuts the SSIDs to ten and a length above 32 to 0; the vap's own probe-request elements go
// ahead of the request's; tracing event 101 is written once per SSID that is not empty.
TEST_F(ScanRoadTest, DefaultRequestSsidsElementsAndTheLastScanInformation) {
  ieee80211_scan_info info;
  EXPECT_EQ(ss_->ops->get_last_scan_info(ss_, &info), 0x3FFFFFFF);  // no scan yet
  ieee80211_scan_ssid ssids[12] = {};
  for (int i = 0; i < 12; i++) {
    ssids[i].len = (ULONG)std::snprintf((char*)ssids[i].ssid, sizeof(ssids[i].ssid), "ssid-%d", i);
  }
  ssids[1].len = 40;
  ieee80211_scan_params p;
  ss_->ops->fill_default_params(ss_, vap_, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 12, ssids, 0);
  EXPECT_EQ(p.num_ssid, 10u);
  EXPECT_EQ(p.ssid_list[1].len, 0u);
  EXPECT_EQ(p.ssid_list[9].len, ssids[9].len);
  EXPECT_EQ(p.flags, IEEE80211_SCAN_DEFAULT_FLAGS | IEEE80211_SCAN_ACTIVE);
  EXPECT_EQ(p.min_dwell_time_active, 210u);  // doubled when not connected
  EXPECT_EQ(p.scan_mode, 1u);
  EXPECT_EQ(p.min_rest_time, 50u);
  EXPECT_EQ(p.max_rest_time, 1000u);
  // An IBSS with peers, high priority, passive, external.
  ieee80211_scan_params ibss;
  ss_->ops->fill_default_params(ss_, vap_, &ibss, IEEE80211_M_IBSS, FALSE, TRUE, TRUE, TRUE, 0, nullptr, 2);
  EXPECT_EQ(ibss.flags, IEEE80211_SCAN_DEFAULT_FLAGS | IEEE80211_SCAN_PASSIVE | IEEE80211_SCAN_HIGH_PRIORITY |
                            IEEE80211_SCAN_EXTERNAL);
  EXPECT_EQ(ibss.scan_mode, 0u);
  EXPECT_EQ(ibss.min_rest_time, 250u);
  EXPECT_EQ(ibss.repeat_count, 3u);
  EXPECT_EQ(ibss.max_rest_time, 500u);
  EXPECT_EQ(ibss.min_dwell_time_active, 130u);

  UCHAR own[3] = {221, 1, 0x77};
  UCHAR extra[2] = {50, 0};
  vap_->iv_probereq_ie = own;
  vap_->iv_probereq_ie_len = sizeof(own);
  p.ie_data = extra;
  p.ie_len = sizeof(extra);
  p.num_bssid = 1;
  p.behaviour_flags = 1;
  vk::etw::ClearEvents();
  Mark();
  ULONG scan_id = 0;
  ASSERT_EQ(ss_->ops->scan_start(ss_, vap_, &p, requestor_, 0, &scan_id), 0);
  vap_->iv_probereq_ie = nullptr;
  vap_->iv_probereq_ie_len = 0;
  EXPECT_EQ(p.ie_data, extra);  // the caller's elements are given back
  EXPECT_EQ(p.ie_len, sizeof(extra));
  auto start = Sent(WMI_START_SCAN_CMDID);
  ASSERT_EQ(start.size(), 1u);
  const auto& c = start[0];
  EXPECT_EQ(c.size(), 104u + 36 * 10 + 8 + 8);
  EXPECT_EQ(Word(c, 76), 10u);
  EXPECT_EQ(Word(c, 80), 5u);
  EXPECT_EQ(Word(c, 92) & 0xFFFF, 360u);
  EXPECT_EQ(Word(c, 96 + 36), 0u);  // the overlong SSID
  EXPECT_EQ(0, std::memcmp(c.data() + 96 + 36 * 9 + 4, "ssid-9", 6));
  EXPECT_EQ(Word(c, 468) & 0xFFFF, 8u);
  const UCHAR joined[8] = {221, 1, 0x77, 50, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(c.data() + 472, joined, 8));
  size_t per_ssid = 0;
  for (const auto& e : vk::etw::Events()) per_ssid += e.descriptor.Id == 101 ? 1 : 0;
  EXPECT_EQ(per_ssid, 9u);
  ASSERT_EQ(ss_->ops->get_last_scan_info(ss_, &info), 0);
  EXPECT_EQ(info.state, 1u);
  EXPECT_EQ(info.scan_id, scan_id);
  EXPECT_EQ(info.requestor, requestor_);
  EXPECT_EQ(info.timing[0], 210u);
  EXPECT_EQ(info.result, IEEE80211_SCAN_INFO_RUNNING | IEEE80211_SCAN_INFO_WORD18);
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, OL_SCAN_CANCEL_SYNC), 0);
  ASSERT_EQ(ss_->ops->get_last_scan_info(ss_, &info), 0);
  EXPECT_EQ(info.state, 3u);
  EXPECT_EQ(info.result, IEEE80211_SCAN_INFO_CANCELLED | IEEE80211_SCAN_INFO_WORD18);
  EXPECT_EQ(ss_->ops->get_last_full_scan_time(ss_), 0u);  // a cancelled scan is no full scan
  Settle();
}

// The firmware's scan events as the handlers see them, with the bookkeeping each one does.
TEST_F(ScanRoadTest, FirmwareScanEventsTranslateToStackEvents) {
  ULONG scan_id = Start({6}, 100000);
  Settle();
  const ULONG vdev = ol_cvn_vap(vap_)->vdev_id;
  auto send = [&](uint32_t event, uint32_t reason, uint32_t freq) {
    std::vector<uint8_t> body;
    for (uint32_t w : {event, reason, freq, (uint32_t)requestor_, (uint32_t)scan_id, (uint32_t)vdev})
      for (int i = 0; i < 4; i++) body.push_back((uint8_t)(w >> (8 * i)));
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_events.clear();
    }
    ASSERT_TRUE(wmi().SendEvent(WMI_SCAN_EVENTID, vk::chip::WmiTlvBytes(0x24, body)));
    Settle();
  };
  struct Case {
    uint32_t event, reason, freq;
    ULONG type, stack_reason;  // ~0: not delivered
    bool running_after;
  };
  const Case cases[] = {
      {WMI_SCAN_EVENT_BSS_CHANNEL, 0, 2437, IEEE80211_SCAN_HOME_CHANNEL, IEEE80211_REASON_COMPLETED, true},
      {WMI_SCAN_EVENT_PREEMPTED, 2, 0, IEEE80211_SCAN_PREEMPTED, IEEE80211_REASON_PREEMPTED, true},
      {0x100, 0, 0, ~0u, 0, true},  // unknown event: dropped
      {WMI_SCAN_EVENT_DEQUEUED, 3, 0, IEEE80211_SCAN_DEQUEUED, IEEE80211_REASON_TIMEDOUT, false},
      {WMI_SCAN_EVENT_RESTARTED, 9, 0, IEEE80211_SCAN_RESTARTED, IEEE80211_REASON_NONE, true},
      {WMI_SCAN_EVENT_COMPLETED, 1, 0, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    send(c.event, c.reason, c.freq);
    auto events = Events();
    if (c.type == ~0u) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, c.type);
      EXPECT_EQ(events[0].reason, c.stack_reason);
      EXPECT_EQ(events[0].scan_id, scan_id);
      EXPECT_EQ(events[0].chan != nullptr ? events[0].chan->ic_freq : 0u, c.freq);
    }
    EXPECT_EQ((ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0, c.running_after);
  }
  EXPECT_TRUE(ss_->si_flags & IEEE80211_SCANNER_HOME_CHANNEL);
  EXPECT_EQ(ss_->ops->get_last_full_scan_time(ss_), 0u);  // completed with reason cancelled
  // Completed with reason 0 makes the scan the last full one.
  scan_id = Start({6}, 100000);
  send(WMI_SCAN_EVENT_FOREIGN_CHANNEL, 0, 2437);
  EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_HOME_CHANNEL);
  send(WMI_SCAN_EVENT_COMPLETED, 0, 0);
  EXPECT_NE(ss_->ops->get_last_full_scan_time(ss_), 0u);
  EXPECT_EQ(ss_->ops->get_last_full_scan_time(ss_), ss_->ops->get_last_scan_time(ss_));
  EXPECT_EQ(ss_->si_scan_nums, 0);
}

// Ends the firmware reports for scans the host never started (or already saw end) count nothing down: the scan count
// stays at zero and a scan started afterwards runs and ends as usual.
TEST_F(ScanRoadTest, EndsOfScansThatDoNotExistLeaveTheScanCountAlone) {
  const ULONG vdev = ol_cvn_vap(vap_)->vdev_id;
  auto send = [&](uint32_t event, uint32_t requestor, uint32_t scan_id) {
    std::vector<uint8_t> body;
    for (uint32_t w : {event, 0u, 0u, requestor, scan_id, (uint32_t)vdev})
      for (int i = 0; i < 4; i++) body.push_back((uint8_t)(w >> (8 * i)));
    ASSERT_TRUE(wmi().SendEvent(WMI_SCAN_EVENTID, vk::chip::WmiTlvBytes(0x24, body)));
    Settle();
  };
  for (uint32_t event : {WMI_SCAN_EVENT_DEQUEUED, WMI_SCAN_EVENT_START_FAILED}) {
    for (uint32_t requestor : {(uint32_t)requestor_, 0xA011u, 0x1234u}) {
      SCOPED_TRACE(requestor);
      send(event, requestor, 0);
      EXPECT_EQ(ss_->si_scan_nums, 0);
      EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
    }
  }
  // A scan the host starts and the firmware dequeues ends once: a second report of its end counts nothing.
  const ULONG scan_id = Start({6}, 100000);
  Settle();
  EXPECT_EQ(ss_->si_scan_nums, 1);
  send(WMI_SCAN_EVENT_DEQUEUED, requestor_, scan_id);
  EXPECT_EQ(ss_->si_scan_nums, 0);
  EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
  send(WMI_SCAN_EVENT_DEQUEUED, requestor_, scan_id);
  send(WMI_SCAN_EVENT_START_FAILED, requestor_, scan_id);
  EXPECT_EQ(ss_->si_scan_nums, 0);
  // The firmware's own scan goes on regardless; its completion comes for a scan the host no longer counts.
  if (peer_.world().wmi().scanning()) peer_.world().wmi().FinishScan(1);
  Settle();
  EXPECT_EQ(ss_->si_scan_nums, 0);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_events.clear();
  }
  ASSERT_NE(Start({6}, 20), 0u);
  EXPECT_TRUE(RunUntilCompleted(2000));
  EXPECT_EQ(ss_->si_scan_nums, 0);
  EXPECT_FALSE(ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS);
}

int g_other_calls = 0;
void Other(ieee80211_vap*, ieee80211_scan_event*, void*) { g_other_calls++; }
void UnregistersOther(ieee80211_vap*, ieee80211_scan_event*, void* arg) {
  auto* ss = (ieee80211_scanner*)arg;
  ss->ops->unregister_event_handler(ss, Other, nullptr);
}

TEST_F(ScanRoadTest, HandlerTableUpdateAndPriorityCommands) {
  auto* ol = (ol_scanner*)ss_;
  const ULONG base = ol->num_handlers;
  EXPECT_EQ(ss_->ops->register_event_handler(ss_, RecordEvent, this), 0x3FFEFFE3);  // the fixture's pair again
  // Unregistering the first of three moves the last into its place.
  int args[IEEE80211_SCAN_MAX_HANDLERS] = {};
  for (int i = 0; i < 3; i++) ASSERT_EQ(ss_->ops->register_event_handler(ss_, Other, &args[i]), 0);
  ASSERT_EQ(ss_->ops->unregister_event_handler(ss_, Other, &args[0]), 0);
  EXPECT_EQ(ol->handler_args[base], &args[2]);
  EXPECT_EQ(ol->handler_args[base + 1], &args[1]);
  EXPECT_EQ(ss_->ops->unregister_event_handler(ss_, Other, &args[0]), 0x3FFFFFFF);
  ss_->ops->unregister_event_handler(ss_, Other, &args[1]);
  ss_->ops->unregister_event_handler(ss_, Other, &args[2]);
  for (ULONG i = base; i < IEEE80211_SCAN_MAX_HANDLERS; i++)
    ASSERT_EQ(ss_->ops->register_event_handler(ss_, Other, &args[i]), 0);
  EXPECT_EQ(ss_->ops->register_event_handler(ss_, Other, nullptr), 0x3FFFFF66);
  for (ULONG i = base; i < IEEE80211_SCAN_MAX_HANDLERS; i++) ss_->ops->unregister_event_handler(ss_, Other, &args[i]);
  EXPECT_EQ(ol->num_handlers, base);

  // A handler that unregisters a later one during a delivery keeps it from being called.
  ASSERT_EQ(ss_->ops->register_event_handler(ss_, UnregistersOther, ss_), 0);
  ASSERT_EQ(ss_->ops->register_event_handler(ss_, Other, nullptr), 0);
  g_other_calls = 0;
  ULONG scan_id = Start({6}, 100000);
  Settle();
  EXPECT_EQ(g_other_calls, 0);
  ss_->ops->unregister_event_handler(ss_, UnregistersOther, ss_);

  // Update: a short maximum rest time raises a priority below 2 to 2 and sends the priority bit with it.
  Mark();
  ASSERT_EQ(ss_->ops->update_request(ss_, requestor_, scan_id, 0x4, 1, 30, 400), 0);
  ASSERT_EQ(ss_->ops->update_request(ss_, requestor_, scan_id, 0x2, 7, 30, 2000), 0);
  auto updates = Sent(WMI_SCAN_UPDATE_REQUEST_CMDID);
  ASSERT_EQ(updates.size(), 2u);
  const std::vector<uint32_t> first = {0x00B80018, requestor_, scan_id, 0x5, 2, 30, 400};
  const std::vector<uint32_t> second = {0x00B80018, requestor_, scan_id, 0x2, 7, 30, 2000};
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(Word(updates[0], 4 * i), first[i]) << i;
    EXPECT_EQ(Word(updates[1], 4 * i), second[i]) << i;
  }
  ieee80211_scan_info info;
  ASSERT_EQ(ss_->ops->get_last_scan_info(ss_, &info), 0);
  EXPECT_EQ(info.priority, 2u);
  EXPECT_EQ(info.timing[4], 30u);
  EXPECT_EQ(info.timing[5], 400u);
  ASSERT_EQ(ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, OL_SCAN_CANCEL_SYNC), 0);

  // Priority table: the operating mode becomes the firmware's vdev type, the rows go as given.
  const uint32_t rows[2][5] = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}};
  const std::pair<ULONG, uint32_t> modes[] = {{IEEE80211_M_IBSS, 3}, {IEEE80211_M_STA, 2}, {IEEE80211_M_HOSTAP, 1},
                                              {IEEE80211_M_MONITOR, 4}, {7, 0}};
  for (const auto& [opmode, type] : modes) {
    Mark();
    ASSERT_EQ(ss_->ops->set_priority_table(ss_, opmode, 2, rows), 0);
    auto table = Sent(WMI_SCAN_SCH_PRIO_TBL_CMDID);
    ASSERT_EQ(table.size(), 1u) << opmode;  // the firmware took it
    EXPECT_EQ(table[0].size(), 56u);
    EXPECT_EQ(Word(table[0], 4), type);
    EXPECT_EQ(Word(table[0], 8), 2u);
    EXPECT_EQ(0, std::memcmp(table[0].data() + 16, rows, sizeof(rows)));
  }
  const ULONG saved = scn_->wmi_service_bitmap[4];
  scn_->wmi_service_bitmap[4] &= ~0x8u;
  Mark();
  EXPECT_EQ(ss_->ops->set_priority_table(ss_, IEEE80211_M_STA, 2, rows), 0x3FFFFFFF);
  EXPECT_TRUE(Sent(WMI_SCAN_SCH_PRIO_TBL_CMDID).empty());
  scn_->wmi_service_bitmap[4] = saved;
  ss_->ops->unregister_event_handler(ss_, Other, nullptr);
  Settle();
}

// A handler that holds the delivery calling it (the interrupt-service thread) until released, once.
struct ScanCallGate {
  KEVENT inside, release;
  std::atomic<int> calls{0};
};
void HoldingScanHandler(ieee80211_vap*, ieee80211_scan_event*, void* arg) {
  auto* gate = static_cast<ScanCallGate*>(arg);
  if (gate->calls.fetch_add(1) != 0) return;
  KeSetEvent(&gate->inside, 0, FALSE);
  KeWaitForSingleObject(&gate->release, Executive, KernelMode, FALSE, nullptr);
}
std::atomic<int> g_self_unregistered{0};
void UnregistersItself(ieee80211_vap*, ieee80211_scan_event*, void* arg) {
  auto* ss = static_cast<ieee80211_scanner*>(arg);
  if (ss->ops->unregister_event_handler(ss, UnregistersItself, arg) == 0) g_self_unregistered++;
}

// A module unregisters its handler and then frees what the handler's argument points at (the P2P device, the
// protocol module, a port): a delivery that chose the handler before it was taken out must be done with the call
// before the unregistering returns. A handler that unregisters itself from its own call does not wait for itself.
TEST_F(ScanRoadTest, UnregisteringWaitsForACallOfTheHandlerUnderWay) {
  auto gate = std::make_unique<ScanCallGate>();
  KeInitializeEvent(&gate->inside, NotificationEvent, FALSE);
  KeInitializeEvent(&gate->release, NotificationEvent, FALSE);
  ASSERT_EQ(ss_->ops->register_event_handler(ss_, HoldingScanHandler, gate.get()), 0);
  ASSERT_EQ(ss_->ops->register_event_handler(ss_, UnregistersItself, ss_), 0);
  const ULONG scan_id = Start({6}, 100000);
  Settle();
  ASSERT_NE(KeReadStateEvent(&gate->inside), 0) << "the delivery is inside the handler";
  std::atomic<int> unregistered{0};
  kernel::Thread owner([&] {
    EXPECT_EQ(ss_->ops->unregister_event_handler(ss_, HoldingScanHandler, gate.get()), 0);
    unregistered = 1;
  });
  Settle();
  EXPECT_EQ(unregistered.load(), 0) << "the unregistering returned while the handler's call was under way";
  KeSetEvent(&gate->release, 0, FALSE);
  {
    const kernel::ExternalWaitScope wait;
    owner.join();
  }
  Settle();
  EXPECT_EQ(unregistered.load(), 1);
  EXPECT_EQ(g_self_unregistered.load(), 1);
  EXPECT_EQ(gate->calls.load(), 1) << "no call after the unregistering";
  gate.reset();  // what the owner frees once the unregistering returned
  // The unregistering polled while the call was held, and the simulated clock ran on meanwhile: the long scan may
  // have ended since.
  if (ss_->si_flags & IEEE80211_SCANNER_IN_PROGRESS) {
    ss_->ops->scan_cancel(ss_, vap_, requestor_, scan_id, OL_SCAN_CANCEL_SYNC);
  }
  Settle();
}

struct Completion {
  std::mutex lock;
  std::vector<ULONG> statuses;
};
void RecordCompletion(ieee80211_vap*, mgmt_buf*, void* arg, const UCHAR*, const UCHAR*, const UCHAR*, ULONG status) {
  auto* c = (Completion*)arg;
  std::lock_guard<std::mutex> lk(c->lock);
  c->statuses.push_back(status);
}

TEST_F(ScanRoadTest, AManagementFrameCrossesTheAirAndItsCompletionComesBack) {
  StartDataPath();
  AddPort(vap_);
  AccessPoint& ap = AddAp("net-a", 1, 1, 40);
  vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_CONNECTED;  // the connection itself is another road's
  const UCHAR body[] = {127, 0x02, 0x11, 0x22, 0x01};     // a vendor-specific action (category, OUI, type)
  const vk::air::Mac& bssid = ap.address();
  struct Case {
    uint8_t target_status;  // 0xFF: as the air answers
    ULONG expected;
  };
  // Acknowledged by the access point: 0. A target status of 1 (not sent) or 2 (not acknowledged) fails the frame on
  // the platform's side and reaches the stack as 2, which counts a failed management frame.
  const Case kCases[] = {{0xFF, 0}, {1, 2}, {2, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target_status);
    htt().SetCompletionStatus(c.target_status);
    const ULONG failed_before = ic_->ic_phy_stats[vap_->iv_cur_mode].mgmt_tx_failed;
    const size_t air_before = air().History().size();
    Completion done;
    ASSERT_EQ(ieee80211_vap_send_action_frame(vap_, bssid.data(), vap_->iv_myaddr, bssid.data(), body, sizeof(body),
                                              RecordCompletion, &done),
              0);
    for (int i = 0; i < 100; i++) {
      kernel::AdvanceMs(1);
      Settle();
      std::lock_guard<std::mutex> lk(done.lock);
      if (!done.statuses.empty()) break;
    }
    {
      std::lock_guard<std::mutex> lk(done.lock);
      EXPECT_EQ(done.statuses, (std::vector<ULONG>{c.expected}));
    }
    EXPECT_EQ(ic_->ic_phy_stats[vap_->iv_cur_mode].mgmt_tx_failed, failed_before + (c.expected == 2 ? 1u : 0u));
    // On the air: the action frame from the vap to the access point, and the access point's ACK.
    auto history = air().History();
    bool action = false, acked = false;
    for (size_t i = air_before; i < history.size(); i++) {
      const auto& m = history[i].mpdu;
      if (m.size() >= 27 && m[0] == 0xD0 && !std::memcmp(m.data() + 4, bssid.data(), 6) &&
          !std::memcmp(m.data() + 24, body, sizeof(body))) {
        action = true;
        acked = history[i].acked;
      }
    }
    EXPECT_TRUE(action);
    EXPECT_TRUE(acked);
  }
  htt().SetCompletionStatus(0xFF);
  // The firmware read each frame whole as a management frame of the vap's vdev, and completed each once.
  auto sent = htt().TxFrames();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& f : sent) {
    EXPECT_EQ(f.pkt_type, 3);
    EXPECT_EQ(f.vdev_id, ol_cvn_vap(vap_)->vdev_id);
    EXPECT_TRUE(f.fetched);
    ASSERT_GE(f.frame.size(), 24u + sizeof(body));
    EXPECT_EQ(0, std::memcmp(f.frame.data() + 24, body, sizeof(body)));
  }
  EXPECT_EQ(htt().completions_sent(), 3u);
  EXPECT_EQ(dp_->stray_completions(), 0u);
  EXPECT_TRUE(AllMgmtBuffersBack());
}

using vk::test::Shell;

size_t Lines(const std::string& s) { return (size_t)std::count(s.begin(), s.end(), '\n'); }

TEST_F(ScanRoadTest, TheRoadsCaptureDecodesInThePacketAnalyser) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  StartDataPath();
  AddPort(vap_);
  vk::test::TempDir dir;
  const std::string path = dir.File("scan.pcap");
  air().ClearHistory();
  ASSERT_TRUE(air().OpenCapture(path));
  AccessPoint& ap = AddAp("net-a", 1, 1, 40);
  AddAp("net-b", 2, 6, 50);
  AddAp("net-c", 3, 36, 45);
  Start({1, 6, 36}, 300);
  ASSERT_TRUE(RunUntilCompleted(3000));
  vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_CONNECTED;
  const UCHAR body[] = {127, 0x02, 0x11, 0x22, 0x01};
  Completion done;
  ASSERT_EQ(ieee80211_vap_send_action_frame(vap_, ap.address().data(), vap_->iv_myaddr, ap.address().data(), body,
                                            sizeof(body), RecordCompletion, &done),
            0);
  kernel::AdvanceMs(20);
  Settle();
  air().CloseCapture();
  // What crossed the air, by kind, as the medium recorded it (ACKs included).
  std::map<int, size_t> expected;
  for (const auto& r : air().History()) expected[(r.mpdu[0] >> 4) | ((r.mpdu[0] & 0x0C) << 2)]++;
  ASSERT_GT(expected[0x04], 0u);  // probe requests
  ASSERT_GT(expected[0x05], 0u);  // probe responses
  ASSERT_GT(expected[0x08], 0u);  // beacons
  ASSERT_EQ(expected[0x0D], 1u);  // the action frame
  const std::string quoted = "'" + path + "'";
  const std::string verbose = Shell("tshark -r " + quoted + " -V 2>&1");
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
  EXPECT_EQ(Lines(Shell("tshark -r " + quoted + " -Y _ws.malformed 2>/dev/null")), 0u)
      << Shell("tshark -r " + quoted + " -Y _ws.malformed -V 2>/dev/null");
  for (const auto& [subtype, count] : expected) {
    char filter[64];
    std::snprintf(filter, sizeof(filter), "wlan.fc.type_subtype==0x%02x", subtype);
    EXPECT_EQ(Lines(Shell("tshark -r " + quoted + " -Y '" + filter + "' 2>/dev/null")), count) << filter;
  }
}

}  // namespace
