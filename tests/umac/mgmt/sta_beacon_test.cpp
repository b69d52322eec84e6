// A station vap associated to the world's peer follows the beacons of its BSS, fed through the real receive path
// and beacon intake: timing and DTIM, the CCX mark, HT/VHT operation and width, power constraint, and the channel
// switch an announcement starts, through a scripted resource manager and the simulated clock.
#include <cstdarg>

#include "core/config.h"
#include "tests/umac/mgmt/sta_fixture.h"
#include "umac/core/vap_params.h"
#include "umac/core/vap_radio_info.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_internal.h"

namespace {

struct StaBeacon : StaFixture {
  static StaBeacon* me;
  ieee80211_resmgr_ops rm_ops{};
  ieee80211_resmgr rm{&rm_ops};
  NTSTATUS move_result = 0;  // what the resource manager answers a move
  std::vector<ieee80211_channel*> moves;
  int width_changes = 0;
  std::vector<LONG> reported_rssi;
  MpStaticConfiguration config{};  // the adapter's settings, which the fixture's adapter has not read
  ieee80211_channel* ch11 = nullptr;
  ieee80211_channel* ch36 = nullptr;

  void SetUp() override {
    StaFixture::SetUp();
    me = this;
    peer.ni_associd = 1;
    peer.ni_intval = 100;
    peer.ni_chan = &chan;
    vap.iv_des_mode = IEEE80211_MODE_11G;  // a fixed mode: the phy-mode checks of an AUTO vap stay out
    vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
    // Channels an announcement may name: 11 (2.4 GHz) and 36 (5 GHz, 23 dBm regulatory).
    ic.ic_phymode_caps = (1u << IEEE80211_MODE_11G) | (1u << IEEE80211_MODE_11A);
    ic.ic_channels[0] = ieee80211_channel{};
    ic.ic_channels[0].ic_freq = 2462;
    ic.ic_channels[0].ic_ieee = 11;
    ic.ic_channels[0].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
    ic.ic_channels[1] = ieee80211_channel{};
    ic.ic_channels[1].ic_freq = 5180;
    ic.ic_channels[1].ic_ieee = 36;
    ic.ic_channels[1].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
    ic.ic_channels[1].ic_maxregpower = 23;
    ic.ic_channels[1].ic_maxpower = 23;
    ic.ic_channel_count = 2;
    ch11 = &ic.ic_channels[0];
    ch36 = &ic.ic_channels[1];
    rm_ops.request_chanswitch = [](ieee80211_resmgr*, ieee80211_vap*, ieee80211_channel* c) -> NTSTATUS {
      me->moves.push_back(c);
      return me->move_result;
    };
    ic.ic_resmgr = &rm;
    ASSERT_EQ(mgmt_radio_adapter(&ic)->pStaticConfig, nullptr);
    mgmt_radio_adapter(&ic)->pStaticConfig = &config;
    ic.ic_chwidth_change = [](ieee80211_node*) { me->width_changes++; };
    ic.ic_beacon_received = BeaconReceived;
    misc.misc_channel_switch = ChannelSwitch;
    misc.misc_link_speed = LinkSpeed;
    RegisterTables();
  }
  void TearDown() override {
    ic.ic_resmgr = nullptr;
    mgmt_radio_adapter(&ic)->pStaticConfig = nullptr;
    peer.ni_associd = 0;
    StaFixture::TearDown();
  }

  static LONG_PTR BeaconReceived(void*, ...);
  static void ChannelSwitch(void*, ...);
  static void LinkSpeed(void*, ...) { Log("link_speed"); }

  MpConfigGroup3* settings() { return static_cast<MpConfigGroup3*>(MpGetConfigGroup(mgmt_radio_adapter(&ic), 3)); }

  // A beacon (or probe response) of the BSS through the receive path: TSF, interval 100, capability `cap`, SSID,
  // rates, then `ies` (hex).
  void beacon(const char* ies, USHORT cap = 0x0001, UCHAR subtype = 0x80, const char* ssid = "00046f70656e",
              const char* tsf = "0102030405060708") {
    Bytes f = {subtype, 0, 0, 0};
    const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), bcast, bcast + 6);
    f.insert(f.end(), peer.ni_macaddr, peer.ni_macaddr + 6);
    f.insert(f.end(), peer.ni_macaddr, peer.ni_macaddr + 6);
    f.push_back(0x10);
    f.push_back(0x00);
    for (const char* part : {tsf, "6400"}) {
      Bytes b = hex(part);
      f.insert(f.end(), b.begin(), b.end());
    }
    f.push_back((UCHAR)cap);
    f.push_back((UCHAR)(cap >> 8));
    for (const char* part : {ssid, "01088284 8b96 0c12 1824", ies}) {
      Bytes b = hex(part);
      f.insert(f.end(), b.begin(), b.end());
    }
    mgmt_buf* b = rx(f);
    mgmt_rx_status rs{};
    rs.rs_chains = 1;
    rs.rs_rssi = 42;
    ieee80211_recv_mgmt(&peer, b, subtype, &rs);
    mgmt_buf_free(b);
  }
  bool switching() const { return (ic.ic_radio_flags_ext & IEEE80211_FEXT_CHANSWITCH_RUNNING) != 0; }
};
StaBeacon* StaBeacon::me = nullptr;
int disables = 0;
LONG_PTR CountDisable(void*, ...) { return ++disables; }

LONG_PTR StaBeacon::BeaconReceived(void* node, ...) {
  va_list ap;
  va_start(ap, node);
  me->reported_rssi.push_back(va_arg(ap, LONG));
  va_end(ap);
  return 0;
}
void StaBeacon::ChannelSwitch(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* c = va_arg(ap, ieee80211_channel*);
  ULONG mode = va_arg(ap, ULONG);
  va_end(ap);
  Log("channel_switch %u mode %lu", c != nullptr ? (unsigned)c->ic_ieee : 0u, (unsigned long)mode);
}


// ----- Timing, DTIM, CCX ------------------------------------------------------------------------------------------

// Every beacon of the associated BSS keeps its TSF and time and is counted; a station in power save listens once per
// DTIM; the CCX mark and the radio-measurement bit follow the beacon. Before association only the counting part runs.
TEST_F(StaBeacon, TimingDtimAndCcxFollowTheBssBeacons) {
  peer.ni_flags |= IEEE80211_NODE_PWRSAVE;
  ic.ic_radio_flags.set(IEEE80211_F_PMGTON);
  wlan_set_param(&vap, IEEE80211_LISTEN_INTVAL, 1);
  vk::kernel::AdvanceMs(5000);
  beacon("0504 00 03 00 00  dd05 004096 03 05", 0x1001, 0x80, "00046f70656e", "1122334455667788");
  EXPECT_EQ(peer.ni_tstamp, 0x8877665544332211ull);
  EXPECT_EQ(vap.iv_beacon_count, 1);
  EXPECT_EQ(vap.iv_last_beacon_ms, (ULONGLONG)mlme_tick_ms());
  EXPECT_EQ(wlan_get_param(&vap, IEEE80211_LISTEN_INTVAL), 3u) << "the DTIM period";
  EXPECT_EQ(peer.ni_dtim_period, 3);
  EXPECT_EQ(vap.iv_dtim_period, 3);
  EXPECT_EQ(peer.ni_ccx, 1);
  EXPECT_TRUE(peer.ni_capinfo & 0x1000);
  EXPECT_EQ(reported_rssi, std::vector<LONG>{42});
  // Out of power save the period is kept, the listen interval is not changed; no CCX element, no RRM bit.
  peer.ni_flags &= ~IEEE80211_NODE_PWRSAVE;
  beacon("0504 00 05 00 00", 0x0001);
  EXPECT_EQ(peer.ni_dtim_period, 5);
  EXPECT_EQ(wlan_get_param(&vap, IEEE80211_LISTEN_INTVAL), 3u);
  EXPECT_EQ(peer.ni_ccx, 0);
  EXPECT_EQ(note(), "Not found CCX IE, Current bss is NOT CCX\n");
  EXPECT_FALSE(peer.ni_capinfo & 0x1000);
  // Joining (no association id yet): nothing is counted, but a DTIM period new to the BSS sets the listen interval.
  peer.ni_associd = 0;
  beacon("0504 00 04 00 00", 0x0001);
  EXPECT_EQ(vap.iv_beacon_count, 2);
  EXPECT_EQ(peer.ni_dtim_period, 5);
  EXPECT_EQ(wlan_get_param(&vap, IEEE80211_LISTEN_INTVAL), 4u);
  // A beacon of another network under the BSSID is not the BSS's: it does not move the last-beacon time.
  peer.ni_associd = 1;
  const ULONGLONG last = vap.iv_last_beacon_ms;
  vk::kernel::AdvanceMs(100);
  beacon("", 0x0001, 0x80, "000461776179");
  EXPECT_EQ(vap.iv_last_beacon_ms, last);
  EXPECT_EQ(vap.iv_beacon_mismatch, 1);
  EXPECT_EQ(vap.iv_beacon_count, 3);
  // A probe response is followed but not reported as a beacon.
  EXPECT_EQ(reported_rssi.size(), 4u);
  beacon("", 0x0001, 0x50);
  EXPECT_EQ(vap.iv_beacon_count, 4);
  EXPECT_EQ(reported_rssi.size(), 4u);
}

// ----- Channel switch ---------------------------------------------------------------------------------------------

// An announcement arms the move for count x interval TU; at its end the vap moves through the resource manager and
// the radio, its node follows; the channel being left is marked meanwhile.
// A TIM whose DTIM period is the reserved 0 changes nothing: a later sleep would otherwise listen every 0 beacons.
TEST_F(StaBeacon, AReservedDtimPeriodOfZeroIsNotTaken) {
  beacon("0504 00 03 00 00", 0x0001);
  ASSERT_EQ(vap.iv_dtim_period, 3);
  beacon("0504 00 00 00 00", 0x0001);
  EXPECT_EQ(peer.ni_dtim_period, 3);
  EXPECT_EQ(vap.iv_dtim_period, 3);
}

TEST_F(StaBeacon, AnAnnouncedSwitchMovesAtTheEndOfTheCountdown) {
  struct Case {
    const char* what;
    const char* ies;
    int target;  // 11 or 36
    ULONG ms;
  } cases[] = {
      {"CSA count 10", "2503 01 0b 0a", 11, 1024},
      {"CSA count 0: at once", "2503 01 0b 00", 11, 0},
      {"eCSA only, class 81", "3c04 01 51 0b 05", 11, 512},
      {"CSA before eCSA (its class still counts)", "2503 01 24 02 3c04 01 73 0b 05", 36, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ieee80211_channel* target = c.target == 11 ? ch11 : ch36;
    ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = &chan;
    chan.ic_extflags = 0;
    moves.clear();
    beacon(c.ies);
    // A move at once runs on the timer's thread as soon as the beacon armed it: its state is read after it.
    if (c.ms == 0) vk::kernel::Settle();
    EXPECT_EQ(vap.iv_chanswitch_target, target);
    EXPECT_TRUE(chan.ic_extflags & 0x20) << "the channel being left is marked";
    if (c.ms != 0) {
      // A beacon without the announcement clears the mark; the armed move stays.
      beacon("");
      EXPECT_FALSE(chan.ic_extflags & 0x20);
      vk::kernel::AdvanceMs(c.ms - 1);
      EXPECT_TRUE(moves.empty());
    }
    vk::kernel::AdvanceMs(1);
    ASSERT_EQ(moves, std::vector<ieee80211_channel*>{target});
    EXPECT_EQ(ic.ic_curchan, target);
    EXPECT_EQ(vap.iv_bsschan, target);
    EXPECT_EQ(peer.ni_chan, target);
    EXPECT_FALSE(switching());
    EXPECT_EQ(vap.iv_sta_chanswitch_pending, 0);
  }
  EXPECT_TRUE(events.empty()) << events.front();
}

// The BSS's scan entry holds the join's probe response, which later beacons do not replace: an announcement in
// the current beacon still starts the switch.
TEST_F(StaBeacon, AnAnnouncementInTheCurrentBeaconIsFollowedWhateverTheEntryKeeps) {
  ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = &chan;
  chan.ic_extflags = 0;
  moves.clear();
  beacon("", 0x0001, 0x50);  // the probe response of the join
  beacon("2503 01 0b 02");
  EXPECT_EQ(vap.iv_chanswitch_target, ch11);
  vk::kernel::AdvanceMs(205);
  ASSERT_EQ(moves, std::vector<ieee80211_channel*>{ch11});
  EXPECT_EQ(ic.ic_curchan, ch11);
  EXPECT_TRUE(events.empty()) << events.front();
}

// The BSS's scan entry keeps the join's probe response, which later beacons do not replace: what each beacon
// announces (protection, DTIM period, power constraint) is followed from the beacon itself, and a later beacon
// that drops it is followed too.
TEST_F(StaBeacon, WhatTheCurrentBeaconAnnouncesIsFollowedWhateverTheEntryKeeps) {
  ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = ch36;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  vap.iv_flags2 |= IEEE80211_F2_DOTH;
  ic.ic_get_protmode = [](ieee80211_radio*) -> ULONG { return 3; };
  peer.ni_flags |= IEEE80211_NODE_PWRSAVE;
  ic.ic_radio_flags.set(IEEE80211_F_PMGTON);
  wlan_set_param(&vap, IEEE80211_LISTEN_INTVAL, 1);
  beacon("", 0x0101, 0x50);  // the probe response of the join: no ERP, TIM or power constraint
  vap.iv_tpc_limit = 99;
  beacon("2a01 02  0504 00 03 00 00  2001 03", 0x0101);
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_USEPROT);
  EXPECT_EQ(ic.ic_protmode, 3);
  EXPECT_EQ(peer.ni_dtim_period, 3);
  EXPECT_EQ(wlan_get_param(&vap, IEEE80211_LISTEN_INTVAL), 3u);
  EXPECT_EQ(vap.iv_tpc_limit, 20);
  beacon("2a01 00  0504 00 02 00 00", 0x0101);
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_USEPROT);
  EXPECT_EQ(ic.ic_protmode, 0);
  EXPECT_EQ(peer.ni_dtim_period, 2);
  EXPECT_EQ(wlan_get_param(&vap, IEEE80211_LISTEN_INTVAL), 2u);
  ic.ic_get_protmode = nullptr;
}

// An association using U-APSD lasts while the beacons offer it; a WMM element too short to read (one beacon's
// damage) changes nothing, while an element that withdraws U-APSD, or its absence, ends the association (32).
TEST_F(StaBeacon, OnlyAReadableWmmElementWithoutUapsdEndsAUapsdAssociation) {
  const struct {
    const char* what;
    const char* ies;
    bool ends;
  } rows[] = {
      {"parameters offering U-APSD", "dd18 0050f2 02 01 01 80 00 03a40000 27a40000 42435e00 62322f00", false},
      {"information offering U-APSD", "dd07 0050f2 02 00 01 80", false},
      {"a parameter element cut short", "dd0a 0050f2 02 01 01 80 00 03a4", false},
      {"an information element cut short", "dd06 0050f2 02 00 01", false},
      {"parameters without U-APSD", "dd18 0050f2 02 01 01 00 00 03a40000 27a40000 42435e00 62322f00", true},
      {"no WMM element", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    events.clear();
    peer.ni_flags |= IEEE80211_NODE_UAPSD_ON;
    beacon(row.ies);
    EXPECT_EQ(events, row.ends ? std::vector<std::string>{"deauth_ind 32"} : std::vector<std::string>{});
    EXPECT_EQ((peer.ni_flags & IEEE80211_NODE_UAPSD_ON) == 0, row.ends);
  }
  peer.ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
}

// Announcements that start nothing: too short, an unknown channel, the current channel, an extended one the radio
// is set to ignore, one on a vap that is not running.
TEST_F(StaBeacon, AnnouncementsThatStartNoSwitch) {
  struct Case {
    const char* what;
    const char* ies;
    ULONG ignore_ecsa;
    ULONG state;
  } cases[] = {
      {"CSA of one byte", "2501 0b", 0, IEEE80211_VAP_STATE_RUN},
      {"eCSA of three bytes", "3c03 01 51 0b", 0, IEEE80211_VAP_STATE_RUN},
      {"unknown channel", "2503 01 0c 05", 0, IEEE80211_VAP_STATE_RUN},
      {"the current channel", "2503 01 0b 05", 0, IEEE80211_VAP_STATE_RUN},
      {"eCSA ignored", "3c04 01 51 24 05", 1, IEEE80211_VAP_STATE_RUN},
      {"not running", "2503 01 24 05", 0, IEEE80211_VAP_STATE_JOIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = ch11;
    settings()->disableECSA = c.ignore_ecsa;
    vap.iv_state_info.iv_state = c.state;
    moves.clear();
    beacon(c.ies);
    vk::kernel::AdvanceMs(2000);
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(vap.iv_sta_chanswitch_pending, 0);
    EXPECT_FALSE(ch11->ic_extflags & 0x20);
    EXPECT_EQ(ic.ic_curchan, ch11);
  }
  settings()->disableECSA = 0;
}

// The move's outcomes: done at once, refused, a radio that cannot tune, or finished later by the resource manager's
// notification (success or failure), which also delivers the switch event; a vap may keep the radio marked busy.
TEST_F(StaBeacon, TheMoveEndsByItsResourceManagerAnswer) {
  static int tune_result;
  ic.ic_set_channel = [](ieee80211_radio*, ieee80211_channel*) { return tune_result; };
  struct Case {
    const char* what;
    NTSTATUS answer;
    int tune;
    int notify;  // -1 none, else the notification's status
    ULONG hold;
    bool moved;
    bool busy_after;
    std::vector<std::string> events;
  } cases[] = {
      {"moved at once", 0, 0, -1, 0, true, false, {}},
      {"refused", (NTSTATUS)0xC0000001, 0, -1, 0, false, false, {"csa 60000", "disassoc_ind 1"}},
      {"radio cannot tune", 0, 1, -1, 0, false, false, {"csa 60000", "disassoc_ind 1"}},
      {"later, done", (NTSTATUS)IEEE80211_RESMGR_PENDING, 0, 0, 0, true, false, {"channel_switch 36 mode 1"}},
      {"later, failed", (NTSTATUS)IEEE80211_RESMGR_PENDING, 0, 1, 0, false, false,
       {"csa 60000", "disassoc_ind 1", "channel_switch 11 mode 1"}},
      {"later, done, radio kept", (NTSTATUS)IEEE80211_RESMGR_PENDING, 0, 0, IEEE80211_F_CSA_HOLD_RADIO, true, true,
       {"channel_switch 36 mode 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ic.ic_radio_flags_ext.clear(IEEE80211_FEXT_CHANSWITCH_RUNNING);
    ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = ch11;
    vap.iv_cur_mode = IEEE80211_MODE_11A;
    vap.iv_flags = (vap.iv_flags & ~IEEE80211_F_CSA_HOLD_RADIO) | c.hold;
    move_result = c.answer;
    tune_result = c.tune;
    events.clear();
    moves.clear();
    beacon("2503 01 24 01");
    vk::kernel::AdvanceMs(102);
    ASSERT_EQ(moves.size(), 1u);
    if (c.notify >= 0) {
      EXPECT_TRUE(switching()) << "until the resource manager reports";
      EXPECT_EQ(vap.iv_bsschan, ch11);
      if (c.notify == 0) ic.ic_curchan = ch36;  // the resource manager moved the radio
      ieee80211_resmgr_notification n{IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED, 0x5555, (ULONG)c.notify, &vap};
      ieee80211_vap_resmgr_notification_handler(&rm, &n, &vap);
    }
    EXPECT_EQ(vap.iv_bsschan, c.moved ? ch36 : ch11);
    EXPECT_EQ(switching(), c.busy_after);
    EXPECT_EQ(events, c.events);
  }
  ic.ic_set_channel = nullptr;
}

// The switch itself refuses while the radio is switching, without a channel, to the current one, or off RUN.
TEST_F(StaBeacon, TheVapSwitchRefusesWhatItCannotDo) {
  ic.ic_curchan = vap.iv_bsschan = ch11;
  struct Case {
    const char* what;
    ieee80211_channel* to;
    bool switching;
    ULONG state;
  } cases[] = {
      {"radio switching", ch36, true, IEEE80211_VAP_STATE_RUN},
      {"no channel", nullptr, false, IEEE80211_VAP_STATE_RUN},
      {"current channel", ch11, false, IEEE80211_VAP_STATE_RUN},
      {"not running", ch36, false, IEEE80211_VAP_STATE_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ic.ic_radio_flags_ext = c.switching ? IEEE80211_FEXT_CHANSWITCH_RUNNING : 0;
    vap.iv_state_info.iv_state = c.state;
    EXPECT_NE(ieee80211_vap_chanswitch(&vap, c.to), 0);
    EXPECT_EQ(note(), "STA/GC can't switch to new channel\n");
    EXPECT_TRUE(moves.empty());
    EXPECT_EQ(switching(), c.switching);
  }
  ic.ic_radio_flags_ext = 0;
}

// A vap that follows announcements hands the switch to the radio's own: the radio carries the new channel and
// count, and the vap's BSS channel and node take the new channel at once.
TEST_F(StaBeacon, AFollowingVapTakesTheAnnouncementIntoTheRadio) {
  ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = ch11;
  vap.iv_flags |= IEEE80211_F_STA_FOLLOW_CSA;
  ic.ic_radio_flags.clear(IEEE80211_F_CHANSWITCH);
  beacon("3c04 01 73 24 07");
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(ic.ic_chanswitch_chan, 36);
  EXPECT_EQ(ic.ic_chanswitch_count, 7);
  EXPECT_EQ(vap.iv_bsschan, ch36);
  EXPECT_EQ(peer.ni_chan, ch36);
  EXPECT_EQ(peer.ni_chanswitch_count, 7);
  vap.iv_flags &= ~IEEE80211_F_STA_FOLLOW_CSA;
  ic.ic_radio_flags.clear(IEEE80211_F_CHANSWITCH);
}

// ----- HT and VHT operation ----------------------------------------------------------------------------------------

// HT operation: overlapping non-HT stations turn protection on and off, a width change on an HT40 channel is
// told to the radio (a narrowing only logged) with the link speed; the overlapping-BSS scan stops without its element.
TEST_F(StaBeacon, HtOperationDrivesProtectionWidthAndOverlappingScan) {
  disables = 0;
  ieee80211_channel ht40 = chan;
  ht40.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS;
  vap.iv_bsschan = &ht40;
  ic.ic_ht40_2g_allowed = 1;
  peer.ni_flags |= IEEE80211_NODE_HT;
  peer.ni_chwidth = 0;
  ic.ic_get_protmode = [](ieee80211_radio*) -> ULONG { return 3; };
  ic.ic_disable_obss_scan = CountDisable;
  const char* htcap = "2d1a 0200 00 ff000000000000000000000000000000 0000 00000000 00 ";
  auto ht = [&](const char* info1, const char* info2, const char* more) {
    std::string ies = std::string(htcap) + "3d16 06 " + info1 + " " + info2 + " 0000 00000000000000000000000000000000 " + more;
    beacon(ies.c_str());
  };
  ht("05", "1000", "4a0e 1400 0a00 c800 2c01 1400 0500 1900");
  EXPECT_EQ(ic.ic_protmode, 3);
  EXPECT_EQ(peer.ni_obss_nonht, 1);
  EXPECT_EQ(peer.ni_chwidth, 1u);
  EXPECT_EQ(width_changes, 1);
  EXPECT_EQ(events, std::vector<std::string>{"link_speed"});
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_OBSS_SCAN);
  // Narrowed to 20 MHz, no more non-HT stations, no more scan parameters while the firmware scans.
  vap.iv_obss_on = 1;
  ic.ic_cap_flags |= IEEE80211_CAP_OBSS_OFFLOAD;
  ht("01", "0000", "");
  EXPECT_EQ(ic.ic_protmode, 0);
  EXPECT_EQ(peer.ni_chwidth, 0u);
  EXPECT_EQ(width_changes, 1);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(peer.ni_flags & IEEE80211_NODE_OBSS_SCAN);
  EXPECT_EQ(disables, 1);
  // A host-run scan is stopped by the station's own routine.
  ic.ic_cap_flags &= ~IEEE80211_CAP_OBSS_OFFLOAD;
  vap.iv_opmode = IEEE80211_M_STA;
  ic.ic_ht40_2g_allowed = 1;
  vk::kernel::ClearDebugOutput();
  ht("01", "0000", "");
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Unable to disable obss scan in HOST"));  // it had no scan running
  ic.ic_ht40_2g_allowed = 0;
  EXPECT_EQ(width_changes, 1) << "an unchanged width is not told";
  vap.iv_obss_on = 0;
  vap.iv_bsschan = &chan;
}

// VHT operation on a VHT80 channel: a wider operating width is told to the radio; a truncated operation element is
// taken as absent.
TEST_F(StaBeacon, VhtOperationWidensOnAVht80Channel) {
  ieee80211_channel vht80 = chan;
  vht80.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_VHT80;
  vap.iv_bsschan = &vht80;
  peer.ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_VHT;
  peer.ni_chwidth = 0;
  const char* vhtcap = "bf0c 00000000 faff 0000 faff 0000 ";
  beacon((std::string(vhtcap) + "c003 01 2a 00").c_str());
  EXPECT_EQ(peer.ni_chwidth, 0u);
  EXPECT_EQ(width_changes, 0);
  beacon((std::string(vhtcap) + "c005 01 2a 00 0000").c_str());
  EXPECT_EQ(peer.ni_chwidth, 2u);
  EXPECT_EQ(width_changes, 1);
  EXPECT_TRUE(events.empty()) << "no link speed on a VHT80 channel";
  vap.iv_bsschan = &chan;
}

// ----- Power constraint -------------------------------------------------------------------------------------------

// With spectrum management on both sides the BSS's power constraint lowers the vap's limit below the regulatory
// maximum (23 dBm here); a constraint above the maximum, or without spectrum management, changes nothing.
TEST_F(StaBeacon, PowerConstraintLowersTheTransmitLimit) {
  ic.ic_curchan = vap.iv_bsschan = peer.ni_chan = ch36;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  vap.iv_flags2 |= IEEE80211_F2_DOTH;
  struct Case {
    const char* ies;
    USHORT cap;
    CHAR limit;
  } cases[] = {
      {"2001 03", 0x0101, 20},
      {"2001 17", 0x0101, 0},
      {"2001 18", 0x0101, 99},    // above the maximum
      {"2001 03", 0x0001, 99},    // the BSS does not manage the spectrum
      {"2002 03 00", 0x0101, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ies);
    vap.iv_tpc_limit = 99;
    ch36->ic_maxpower = 23;
    beacon(c.ies, c.cap);
    EXPECT_EQ(vap.iv_tpc_limit, c.limit);
  }
}

}  // namespace
