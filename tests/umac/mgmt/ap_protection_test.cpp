// The access point's protection from its neighbours' beacons, the fall-back of a 2.4-GHz HT40 BSS for a legacy
// neighbour, the AP OBSS scan on the simulated clock, and the answer to PS-Polls.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/channel.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/scan_api.h"

namespace {

struct ApProtection : StackStandin {
  static inline int protmode_updates = 0;
  ieee80211_scan_entry se{};
  UCHAR htinfo[8] = {IEEE80211_ELEMID_HTINFO, 6, 6, 0, 0, 0, 0, 0};
  UCHAR htcap[4] = {IEEE80211_ELEMID_HTCAP, 2, 0, 0};
  ieee80211_channel heard{};

  void SetUp() override {
    StackStandin::SetUp();
    mgmt_stack = mgmt_stack_production;
    protmode_updates = 0;
    ic.ic_protmode = 1;
    ic.ic_get_protmode = [](ieee80211_radio*) -> ULONG { return 2; };
    ic.ic_update_protmode = [](ieee80211_vap*) -> int {
      ++protmode_updates;
      return 0;
    };
    vap.iv_bsschan = &chan;
    heard = chan;
    se.se_chan = &heard;
    std::memcpy(se.se_macaddr, "\x02\x00\x00\x00\x00\x77", 6);
  }
  // A neighbour's beacon heard on channel `n` (2.4 GHz) with the ERP byte and, optionally, HT elements.
  void beacon(UCHAR n, UCHAR erp, bool ht = false, UCHAR ht_prot = 0) {
    heard.ic_ieee = n;
    heard.ic_freq = (USHORT)ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ);
    se.se_erp = erp;
    htinfo[4] = ht_prot;
    se.se_ie_list[SE_IE_HTCAP] = ht ? htcap : nullptr;
    se.se_ie_list[SE_IE_HTINFO] = ht ? htinfo : nullptr;
    ieee80211_recv_beacon_ap(&bss, nullptr, MGMT_FC0_BEACON, nullptr, &se);
  }
  bool protecting() const { return (ic.ic_radio_flags & IEEE80211_F_USEPROT) != 0; }
};

TEST_F(ApProtection, ANonErpNeighbourTurnsProtectionOnUntilTenSecondsAfterItsLastBeacon) {
  beacon(6, 0x01);
  EXPECT_TRUE(protecting());
  EXPECT_EQ(ic.ic_protmode, 2) << "the radio's default protection mode";
  EXPECT_EQ(protmode_updates, 1);
  EXPECT_TRUE(vap.iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP) << "the next beacon refreshes its ERP element";
  vk::kernel::AdvanceMs(6000);
  beacon(6, 0x01);  // a later beacon moves the hold on, without a second firmware update
  EXPECT_EQ(protmode_updates, 1);
  vk::kernel::AdvanceMs(9999);
  ieee80211_update_erp_info(&vap);
  EXPECT_TRUE(protecting());
  // A non-ERP station of our own keeps it on past the hold.
  ic.ic_nonerpsta = 1;
  vk::kernel::AdvanceMs(1);
  ieee80211_update_erp_info(&vap);
  EXPECT_TRUE(protecting());
  ic.ic_nonerpsta = 0;
  vap.iv_bcn_update_flags = 0;
  ieee80211_update_erp(&vap);
  EXPECT_FALSE(protecting());
  EXPECT_EQ(protmode_updates, 2);
  EXPECT_TRUE(vap.iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP);
}

// The periodic check runs on another thread while a non-ERP neighbour's beacon turns protection on (here while the
// firmware is told): the hold it finds must be the one that beacon starts, not the one that ran out long before,
// or it takes the new protection off at once.
TEST_F(ApProtection, ACheckWhileANonErpBeaconTurnsProtectionOnLeavesItOn) {
  static std::atomic<bool> erp_check_started, erp_check_done;
  static vk::kernel::Thread* erp_checker_slot;
  vk::kernel::Thread erp_checker;
  erp_checker_slot = &erp_checker;
  erp_check_started = false;
  erp_check_done = false;
  vk::kernel::AdvanceMs(20000);  // far past any earlier hold
  ic.ic_update_protmode = [](ieee80211_vap* v) -> int {
    if (erp_check_started.exchange(true)) return 0;
    *erp_checker_slot = vk::kernel::Thread([v] {
      ieee80211_update_erp_info(v);
      erp_check_done = true;
    });
    while (!erp_check_done && vk::kernel::ThreadsSpinningOn(&v->iv_ic->ic_assoc_lock.SpinLock) == 0) {
    }
    return 0;
  };
  beacon(6, 0x01);
  {
    const vk::kernel::ExternalWaitScope joining;
    erp_checker.join();
  }
  EXPECT_TRUE(erp_check_started);
  EXPECT_TRUE(protecting()) << "the check took the protection of a beacon just heard off";
}

// A stop resets the node table (its lock first, then the association lock for each node) while a non-ERP
// neighbour's beacon turns protection on, or while the periodic check takes protection and the non-HT mark off:
// neither may wait for the table while it holds the association lock, or neither side ever goes on. The reset
// starts while the decision is being made (the radio asked for its protection mode, or told of it).
TEST_F(ApProtection, ProtectionDecidedWhileTheNodeTableIsResetDoesNotDeadlock) {
  static std::atomic<bool> prot_reset_started;
  static vk::kernel::Thread* prot_resetter_slot;
  static KEVENT prot_reset_done;
  static KEVENT prot_decided;
  // Starts the reset on another thread and lets the decision go on once the reset waits for the association lock.
  static const auto start_reset = [](ieee80211_radio* r) {
    if (prot_reset_started.exchange(true)) return;
    ieee80211_vap* v = r->ic_vap_list.tqh_first;
    *prot_resetter_slot = vk::kernel::Thread([r, v] {
      ieee80211_node_table_reset(&r->ic_sta, v);
      KeSetEvent(&prot_reset_done, 0, FALSE);
    });
    while (KeReadStateEvent(&prot_reset_done) == 0 && vk::kernel::ThreadsSpinningOn(&r->ic_assoc_lock.SpinLock) == 0) {
    }
  };
  struct {
    const char* name;
    bool beacon;  // a neighbour's beacon, else the periodic check
  } cases[] = {{"a non-ERP neighbour's beacon", true}, {"the periodic check", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A station of the vap's in the table for the reset to take (the first case's reset took the world's nodes).
    const UCHAR stranger_mac[6] = {0x02, 0, 0, 0, 0x5e, (UCHAR)(c.beacon ? 1 : 2)};
    ieee80211_node* stranger = ieee80211_alloc_node(&ic.ic_sta, &vap, stranger_mac);
    ASSERT_NE(stranger, nullptr);
    ieee80211_free_node(stranger);  // the table's reference stays
    vk::kernel::AdvanceMs(20000);  // far past any earlier hold
    vk::kernel::Thread resetter;
    prot_resetter_slot = &resetter;
    prot_reset_started = false;
    KeInitializeEvent(&prot_reset_done, NotificationEvent, FALSE);
    KeInitializeEvent(&prot_decided, NotificationEvent, FALSE);
    ic.ic_get_protmode = [](ieee80211_radio* r) -> ULONG {
      start_reset(r);
      return 2;
    };
    ic.ic_update_protmode = [](ieee80211_vap* v) -> int {
      start_reset(v->iv_ic);
      return 0;
    };
    if (!c.beacon) {
      ic.ic_radio_flags.set(IEEE80211_F_USEPROT);
      ic.ic_nonht_ap = 1;
    }
    vap.iv_bcn_update_flags = 0;
    vk::kernel::Thread decider([this, &c] {
      if (c.beacon)
        beacon(6, 0x01);
      else
        ieee80211_update_erp_info(&vap);
      KeSetEvent(&prot_decided, 0, FALSE);
    });
    LARGE_INTEGER limit;
    limit.QuadPart = -10000LL * 10000;  // 10 s of simulated time: both sides are done at once unless they deadlock
    PVOID both[2] = {&prot_decided, &prot_reset_done};
    if (KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &limit, nullptr) != STATUS_SUCCESS) {
      std::fprintf(stderr, "%s and the node table reset wait for each other's lock\n", c.name);
      std::abort();  // the two threads never end: nothing to join
    }
    {
      const vk::kernel::ExternalWaitScope joining;
      decider.join();
      resetter.join();
    }
    EXPECT_TRUE(prot_reset_started);
    EXPECT_EQ(protecting(), c.beacon);
    EXPECT_TRUE(vap.iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP) << "the next beacon refreshes its ERP element";
    if (!c.beacon) EXPECT_EQ(ic.ic_nonht_ap, 0);
  }
}

TEST_F(ApProtection, ErpProtectionIgnoresOtherChannelsBandsAndAConfigurationWithoutIt) {
  struct {
    const char* name;
    ULONG bss_flags;
    UCHAR protmode;
    UCHAR channel;
    UCHAR erp;
  } cases[] = {
      {"an ERP neighbour", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM, 1, 6, 0x00},
      {"a neighbour on another channel", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM, 1, 1, 0x01},
      {"a 5-GHz BSS", IEEE80211_CHAN_A, 1, 6, 0x01},
      {"protection configured off", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM, 0, 6, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chan.ic_flags = c.bss_flags;
    ic.ic_protmode = c.protmode;
    ic.ic_last_erp_beacon_ms = 0;
    beacon(c.channel, c.erp, /*ht=*/true);
    EXPECT_FALSE(protecting());
    EXPECT_EQ(ic.ic_last_erp_beacon_ms, 0u) << "no time recorded";
  }
}

TEST_F(ApProtection, NonHtNeighboursOnTheChannelMarkTheBssUntilTheyFallSilent) {
  struct {
    const char* name;
    bool ht;
    UCHAR prot;
    UCHAR channel;
    bool marks;
  } cases[] = {
      {"a legacy access point", false, 0, 6, true},
      {"an HT access point with non-HT stations mixed in", true, 3, 6, true},
      {"an HT access point protecting only itself", true, 1, 6, false},
      {"a legacy access point on another channel", false, 0, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ic.ic_nonht_ap = 0;
    beacon(c.channel, 0, c.ht, c.prot);
    EXPECT_EQ(ic.ic_nonht_ap != 0, c.marks);
  }
  // The mark holds from the first beacon, stays while such beacons keep coming and goes 10 s after the last one.
  ic.ic_nonht_ap = 0;
  vk::kernel::AdvanceMs(20000);
  beacon(6, 0);
  ieee80211_update_erp_info(&vap);
  EXPECT_EQ(ic.ic_nonht_ap, 1) << "kept at the tick right after the first beacon";
  vk::kernel::AdvanceMs(5000);
  beacon(6, 0);
  vk::kernel::AdvanceMs(9999);
  ieee80211_update_erp_info(&vap);
  EXPECT_EQ(ic.ic_nonht_ap, 1);
  vk::kernel::AdvanceMs(1);
  ieee80211_update_erp_info(&vap);
  EXPECT_EQ(ic.ic_nonht_ap, 0);
}

struct ApHt40 : ApProtection {
  void SetUp() override {
    ApProtection::SetUp();
    ic.ic_ap_obss_scan = 1;
    ic.ic_phymode_caps = ~0u;
    ic.ic_channel_count = 3;
    ic.ic_channels[0] = chan;
    ic.ic_channels[0].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    ic.ic_channels[1] = chan;
    ic.ic_channels[1].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS;
    ic.ic_channels[2] = chan;
    ic.ic_channels[2].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40MINUS;
  }
  void start(ULONG which) {
    vap.iv_bsschan = &ic.ic_channels[which];
    ic.ic_curchan = vap.iv_bsschan;
    vap.iv_chwidth = 2;
    vap.iv_chextoffset = 1;
  }
};

TEST_F(ApHt40, ALegacyBssInsideTheFortyMegahertzRangeNarrowsTheBssToTwenty) {
  // HT40 above on 6 (secondary 8) covers 3..13, HT40 below (secondary 4) covers 1..9; the own channel never counts.
  for (auto [which, low, high] : {std::tuple{1u, 3, 13}, std::tuple{2u, 1, 9}}) {
    for (int n = 1; n <= 14; ++n) {
      SCOPED_TRACE(testing::Message() << "HT40 " << (which == 1 ? "above" : "below") << ", legacy on " << n);
      start(which);
      beacon((UCHAR)n, 0);
      const bool falls = n >= low && n <= high && n != 6;
      EXPECT_EQ(vap.iv_bsschan, falls ? &ic.ic_channels[0] : &ic.ic_channels[which]);
      if (!falls) continue;
      EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[0]);
      EXPECT_EQ(vap.iv_des_mode, (ULONG)IEEE80211_MODE_11NG_HT20);
      EXPECT_EQ(vap.iv_des_chan[IEEE80211_MODE_11NG_HT20], &ic.ic_channels[0]);
      EXPECT_EQ(vap.iv_chwidth, 1);
      EXPECT_EQ(vap.iv_chextoffset, 0);
    }
  }
  // An HT neighbour, or the setting off, leaves the BSS at 40 MHz.
  start(1);
  beacon(4, 0, /*ht=*/true, 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[1]);
  ic.ic_ap_obss_scan = 0;
  beacon(4, 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[1]);
}

// The AP OBSS scan against a scanner stand-in that records its requests and answers with ids from 7 on.
struct ApObssScan : ApHt40 {
  static inline ApObssScan* me = nullptr;
  std::vector<std::vector<USHORT>> started;
  ieee80211_scan_event_handler handler = nullptr;
  void* handler_arg = nullptr;
  ULONG next_id = 7;
  std::atomic<int> start_result{0};

  void SetUp() override {
    ApHt40::SetUp();
    me = this;
    scanner_ops.register_event_handler = [](ieee80211_scanner*, ieee80211_scan_event_handler h, void* arg) {
      me->handler = h;
      me->handler_arg = arg;
      return 0;
    };
    scanner_ops.unregister_event_handler = [](ieee80211_scanner*, ieee80211_scan_event_handler, void*) {
      me->handler = nullptr;
      return 0;
    };
    scanner_ops.get_requestor_id = [](ieee80211_scanner*, const char* module, USHORT* r) {
      *r = std::string(module) == "apobss" ? 0x42 : 0;
      return 0;
    };
    scanner_ops.clear_requestor_id = [](ieee80211_scanner*, USHORT) {};
    scanner_ops.fill_default_params = [](ieee80211_scanner*, ieee80211_vap*, ieee80211_scan_params* p, ULONG opmode,
                                         BOOLEAN active, BOOLEAN high, BOOLEAN, BOOLEAN, ULONG, const void*, int) {
      p->scan_mode = opmode * 100 + (active ? 10 : 0) + (high ? 1 : 0);
    };
    scanner_ops.scan_start = [](ieee80211_scanner*, ieee80211_vap*, ieee80211_scan_params* p, ULONG requestor,
                                ULONG priority, ULONG* id) {
      EXPECT_EQ(requestor, 0x42u);
      EXPECT_EQ(priority, 3u);
      EXPECT_EQ(p->scan_mode, 601u) << "host AP, passive, high priority";
      me->started.emplace_back(p->chan_list, p->chan_list + p->num_channels);
      *id = me->next_id;
      return me->start_result.load();
    };
    SetScanning(false);
    vap.iv_obss_chan_count = 3;
    vap.iv_obss_chans[0] = 1;
    vap.iv_obss_chans[1] = 6;
    vap.iv_obss_chans[2] = 11;
    ieee80211_apobss_attach(&vap);
    start(1);
  }
  void TearDown() override {
    ieee80211_apobss_detach(&vap);
    ApHt40::TearDown();
  }
  void event(ULONG type, ULONG reason, ULONG id) {
    ieee80211_scan_event e{type, reason, nullptr, 0x42, id};
    handler(&vap, &e, handler_arg);
  }
  void run(ULONG ms) {
    vk::kernel::AdvanceMs(ms);
    vk::kernel::Settle();
  }
};

TEST_F(ApObssScan, AFortyMegahertzBssScansItsChannelsEveryFiveSecondsAfterEachScan) {
  ASSERT_NE(handler, nullptr);
  ieee80211_apobss_arm_timer(&vap, IEEE80211_APOBSS_FIRST_MS);
  run(1999);
  EXPECT_TRUE(started.empty());
  run(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<USHORT>{1, 6, 11}));
  // Events of another scan change nothing; the end of ours (completed, or cancelled) re-arms the timer.
  event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 8);
  run(5000);
  EXPECT_EQ(started.size(), 1u);
  event(IEEE80211_SCAN_STARTED, 0, 7);
  event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 7);
  run(4999);
  EXPECT_EQ(started.size(), 1u);
  run(1);
  ASSERT_EQ(started.size(), 2u);
  event(IEEE80211_SCAN_DEQUEUED, IEEE80211_REASON_CANCELLED, 7);
  run(5000);
  ASSERT_EQ(started.size(), 3u);
  // A legacy neighbour narrows the BSS: the running scan ends without a next one.
  beacon(3, 0);
  ASSERT_EQ(vap.iv_bsschan, &ic.ic_channels[0]);
  event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 7);
  run(20000);
  EXPECT_EQ(started.size(), 3u);
}

TEST_F(ApObssScan, AFailedStartIsNotRetried) {
  start_result = 1;
  ieee80211_apobss_arm_timer(&vap, IEEE80211_APOBSS_FIRST_MS);
  run(2000);
  ASSERT_EQ(started.size(), 1u);
  event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 7);  // not ours: no scan of ours runs
  run(20000);
  EXPECT_EQ(started.size(), 1u);
}

// PS-Polls: the frame control, the AID (with its two top bits), the BSSID and the transmitter.
struct ApPsPoll : ApProtection {
  Bytes pspoll(USHORT aid, const UCHAR* ta, size_t len = 16) {
    Bytes f(16, 0);
    f[0] = 0xA4;
    f[2] = (UCHAR)aid;
    f[3] = (UCHAR)(aid >> 8);
    std::memcpy(&f[4], vap.iv_myaddr, 6);
    std::memcpy(&f[10], ta, 6);
    f.resize(len);
    return f;
  }
  void poll(ieee80211_node* ni, const Bytes& f) {
    mgmt_buf* b = rx_keep(f);
    ieee80211_recv_ctrl(ni, b, f[0] & 0xF0, nullptr);
  }
};

TEST_F(ApPsPoll, APollIsAnsweredOnlyWithTheRightAssociationId) {
  world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
  peer.ni_associd = 0xC014;  // AID 20 with the two top bits
  struct {
    const char* name;
    Bytes frame;
    UCHAR answer_fc0;  // 0: nothing goes on the air
  } cases[] = {
      {"the right association id", pspoll(0xC014, peer.ni_macaddr), 0x48},
      {"the id without its top bits", pspoll(0x0014, peer.ni_macaddr), 0},
      {"another station's id", pspoll(0xC015, peer.ni_macaddr), 0},
      {"a frame cut after the id", pspoll(0xC014, peer.ni_macaddr, 10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    poll(&peer, c.frame);
    if (c.answer_fc0 == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], c.answer_fc0) << "one null-data frame";
    EXPECT_EQ(sent[0][1] & 0x10, 0) << "without the power-management bit";
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 10), Bytes(peer.ni_macaddr, peer.ni_macaddr + 6));
  }
  EXPECT_EQ(vap.iv_ap_stats.pspoll_badaid, 2u);
  // Other control frames are not PS-Polls.
  sent.clear();
  Bytes rts = pspoll(0xC014, peer.ni_macaddr);
  rts[0] = 0xB4;
  poll(&peer, rts);
  EXPECT_TRUE(sent.empty());
  _ieee80211_node_leave(&peer);
}

TEST_F(ApPsPoll, AStationWithoutAssociationIsSentAwayToItsOwnAddress) {
  static const UCHAR kStranger[6] = {0x02, 0, 0, 0, 0, 0x99};
  // Known but not associated, and unknown (the poll arrives on the BSS node): both get deauthentication reason 7.
  world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
  peer.ni_associd = 0;
  for (auto [ni, ta] : {std::pair{&peer, (const UCHAR*)peer.ni_macaddr}, std::pair{&bss, kStranger}}) {
    sent.clear();
    poll(ni, pspoll(0xC001, ta));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0xC0);
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 10), Bytes(ta, ta + 6));
    EXPECT_EQ(sent[0][24], 7);
  }
  EXPECT_EQ(vap.iv_ap_stats.pspoll_unassoc, 2u);
  ieee80211_node* left = ieee80211_find_node(&ic.ic_sta, kStranger);
  EXPECT_EQ(left, nullptr) << "a stranger's poll left a node in the table";
  if (left != nullptr) ieee80211_free_node(left);
  _ieee80211_node_leave(&peer);
}

}  // namespace
