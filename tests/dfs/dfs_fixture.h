// A radio for radar-detection tests: a channel table, one vap, and recording stand-ins of the radio's slots that
// offload control and the 802.11 management subsystem fill in the driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "dfs/dfs.h"
#include "offload/ol_dfs.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/radar_pulse_source.h"
#include "tests/dfs/dfs_radio_world.h"

namespace dfs_test {

// The radio's slots as offload control declares them take their arguments as a variable list.
#define DFS_TEST_ARGS(obj, ...) \
  va_list ap;                   \
  va_start(ap, obj);            \
  __VA_ARGS__;                  \
  va_end(ap)

struct RadioFixture {
  DfsRadioWorld world;
  ieee80211_radio& ic;
  ieee80211_vap vap{};
  std::vector<ieee80211_channel> chans;

  // Recorded slot calls.
  int attach_calls = 0;
  int enable_calls = 0;
  int disable_calls = 0;
  radar_thresholds last_thresholds{};
  std::vector<std::vector<dfs_nol_chan_update>> clist_updates;
  int clist_null_records = 0;
  std::vector<ieee80211_channel*> notified;
  int ext_busy = 0;
  ULONG caps_word0 = DFS_CAP_TLV;  // what the attach slot leaves in word 0
  std::function<void()> on_notify;  // runs inside the radar-notify slot
  ULONG ht40 = 0;                    // width of the operating channel

  RadioFixture() : ic(*world.radio()) {
    EXPECT_TRUE(world.ok());
    world.set_owner(this);
    // 5-GHz channels: 36..64 (5180..5320) and 100..140 (5500..5700); 52 and up need radar detection.
    for (int f = 5180; f <= 5320; f += 20) AddChannel(f);
    for (int f = 5500; f <= 5700; f += 20) AddChannel(f);
    ic.ic_opmode = IEEE80211_M_HOSTAP;
    ic.ic_vap_list.tqh_first = &vap;
    ic.ic_vap_list.tqh_last = &vap.iv_next;
    vap.iv_ic = &ic;
    vap.iv_opmode = IEEE80211_M_HOSTAP;
    vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
    ic.ic_dfs_attach = SlotAttach;
    ic.ic_dfs_enable = SlotEnable;
    ic.ic_dfs_disable = SlotDisable;
    ic.ic_dfs_get_thresholds = SlotGetThresholds;
    ic.ic_dfs_clist_update = SlotClistUpdate;
    ic.ic_get_TSF64 = [](ieee80211_radio*) -> ULONGLONG { return 0; };
    ic.ic_get_ext_busy = [](ieee80211_radio* r) { return Self(r)->ext_busy; };
    ic.ic_dfs_mark = SlotMark;
    ic.ic_radio_default_hook = [](ieee80211_radio* r, ieee80211_subchannel_list* out) {
      // From the width chosen at SetChannel: the flag word itself changes under the NOL pushes.
      ieee80211_channel* cur = r->ic_curchan;
      out->count = 0;
      if (cur == nullptr) return;
      out->chans[out->count++] = cur;
      if (Self(r)->ht40 & IEEE80211_CHAN_HT40PLUS) out->chans[out->count++] = Self(r)->Find(cur->ic_freq + 20);
      if (Self(r)->ht40 & IEEE80211_CHAN_HT40MINUS) out->chans[out->count++] = Self(r)->Find(cur->ic_freq - 20);
    };
    ic.ic_find_channel = [](ieee80211_radio* r, ULONG freq, ULONG) { return Self(r)->Find(static_cast<int>(freq)); };
    ic.ic_ieee2mhz = [](ULONG chan, ULONG) -> ULONG { return 5000 + 5 * chan; };
  }

  // Stand-ins of the slots offload control and 802.11 management fill.
  static LONG_PTR SlotAttach(void* r, ...) {
    DFS_TEST_ARGS(r, ULONG* caps = va_arg(ap, ULONG*));
    auto* f = Self(r);
    f->attach_calls++;
    caps[0] = (caps[0] & ~0x1Fu) | f->caps_word0;
    caps[1] = 0;
    return 0;
  }

  static LONG_PTR SlotEnable(void* r, ...) {
    DFS_TEST_ARGS(r, int* fast = va_arg(ap, int*); radar_thresholds* t = va_arg(ap, radar_thresholds*));
    auto* f = Self(r);
    f->enable_calls++;
    f->last_thresholds = *t;
    *fast = 1;
    return 0;
  }

  static LONG_PTR SlotDisable(void* r, ...) {
    Self(r)->disable_calls++;
    return 0;
  }

  static LONG_PTR SlotGetThresholds(void* r, ...) {
    DFS_TEST_ARGS(r, ULONG* t = va_arg(ap, ULONG*));
    RtlZeroMemory(t, DFS_NUM_THRESHOLDS * sizeof(ULONG));
    return 0;
  }

  static LONG_PTR SlotClistUpdate(void* r, ...) {
    DFS_TEST_ARGS(r, int cmd = va_arg(ap, int); dfs_nol_chan_update* rec = va_arg(ap, dfs_nol_chan_update*);
                  int n = va_arg(ap, int));
    auto* f = Self(r);
    if (cmd != DFS_NOL_CLIST_UPDATE) return 0;
    f->clist_updates.emplace_back(rec, rec + (rec ? n : 0));
    if (rec == nullptr) f->clist_null_records++;
    // Like offload control: mark every channel overlapping a listed range, clear the others.
    for (auto& c : f->chans) {
      bool hit = false;
      for (int i = 0; rec != nullptr && i < n; i++) {
        const int lo = static_cast<int>(rec[i].nol_freq) - static_cast<int>(rec[i].nol_chwidth) / 2;
        const int hi = static_cast<int>(rec[i].nol_freq) + static_cast<int>(rec[i].nol_chwidth) / 2;
        if (c.ic_freq - 10 < hi && c.ic_freq + 10 > lo) hit = true;
      }
      c.ic_extflags = hit ? static_cast<UCHAR>(c.ic_extflags | IEEE80211_CHAN_EXT_RADAR_FOUND)
                          : static_cast<UCHAR>(c.ic_extflags & ~IEEE80211_CHAN_EXT_RADAR_FOUND);
    }
    return 0;
  }

  static LONG_PTR SlotMark(void* r, ...) {
    DFS_TEST_ARGS(r, ieee80211_channel* c = va_arg(ap, ieee80211_channel*));
    Self(r)->notified.push_back(c);
    if (Self(r)->on_notify) Self(r)->on_notify();
    return 0;
  }

  RadioFixture(const RadioFixture&) = delete;
  RadioFixture& operator=(const RadioFixture&) = delete;

  static RadioFixture* Self(void* r) {
    return static_cast<RadioFixture*>(DfsRadioWorld::OwnerOf(static_cast<ieee80211_radio*>(r)));
  }

  void AddChannel(int freq) {
    ieee80211_channel c{};
    c.ic_freq = static_cast<USHORT>(freq);
    c.ic_ieee = static_cast<UCHAR>((freq - 5000) / 5);
    c.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    if (freq >= 5260) c.ic_flags |= IEEE80211_CHAN_DFS;
    chans.push_back(c);
  }

  ieee80211_channel* Find(int freq) {
    for (auto& c : chans) {
      if (c.ic_freq == freq) return &c;
    }
    return nullptr;
  }

  // Operating channel (the vap's BSS channel too), optionally 40 MHz with the extension above or below.
  void SetChannel(int freq, ULONG ht40 = 0) {
    ieee80211_channel* c = Find(freq);
    c->ic_flags |= ht40;
    this->ht40 = ht40;
    ic.ic_curchan = c;
    vap.iv_bsschan = c;
  }

  cvn_dfs* dfs() { return ic.ic_dfs; }

  // Attach, load a domain and enable detection on `freq`.
  void Start(ULONG domain, int freq, ULONG ht40 = 0) {
    SetChannel(freq, ht40);
    ASSERT_EQ(dfs_attach(&ic), 0);
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(domain, &info);
    ASSERT_EQ(dfs_radar_enable(&ic, &info), STATUS_SUCCESS);
  }

  void Feed(const vk::air::RadarReport& r) {
    dfs_process_phyerr(&ic, r.data.data(), static_cast<USHORT>(r.data.size()), r.rssi, r.rssi, r.tstamp, r.fulltsf);
  }

  void Play(const std::vector<vk::air::RadarPulse>& train, const vk::air::RadarReportOptions& o) {
    vk::air::RadarPulseSource src([this](const vk::air::RadarReport& r) { Feed(r); });
    src.Play(train, o);
  }

  ULONG Radars() { return dfs() ? dfs()->ath_dfs_stats.num_radar_detects : 0; }

  void SetDebug(ULONG mask) {
    ASSERT_EQ(dfs_control(&ic, DFS_SET_DEBUG_LEVEL, &mask, sizeof(mask), nullptr, nullptr), STATUS_SUCCESS);
  }

  ~RadioFixture() {
    if (ic.ic_dfs != nullptr) dfs_detach(&ic);
  }
};

// Each test starts on a fresh simulated clock with empty debugger capture and checks that nothing leaked.
class DfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    // Log lines go to the debugger output, where the tests look for them.
    saved_bypass_ = DebugBypassETW;
    MpSetDebugBypassEtw(1);
    // Start well away from time 0 so that tick arithmetic and stamps are not special.
    vk::kernel::AdvanceMs(100000);
    pool_before_ = vk::kernel::GetPoolStats().outstanding;
  }
  void TearDown() override {
    if (radio_ != nullptr) {
      delete radio_;
      radio_ = nullptr;
    }
    vk::kernel::Settle();
    MpSetDebugBypassEtw(saved_bypass_);
    EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, pool_before_) << "pool blocks leaked";
  }
  RadioFixture& radio() {
    if (radio_ == nullptr) {
      radio_ = new RadioFixture();
      pool_with_radio_ = vk::kernel::GetPoolStats().outstanding;
    }
    return *radio_;
  }
  static bool Logged(const std::string& s) { return vk::kernel::DebugOutputContains(s); }

  RadioFixture* radio_ = nullptr;
  uint64_t pool_before_ = 0;
  uint64_t pool_with_radio_ = 0;
  ULONG saved_bypass_ = 0;  // the radio's driver world included, no instance yet
};

}  // namespace dfs_test
