// Action frames through the receive dispatch and the sender; 20/40 coexistence of an access point on a 2.4-GHz HT40
// channel; the U11 protocol against a scripted scanner.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "tests/umac/mgmt/scanner_stub.h"
#include "umac/core/channel.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/u11.h"

namespace {

// An action frame from the peer to the vap in the vap's BSS.
Bytes action_frame(const UCHAR* da, const Bytes& body, const UCHAR* bssid = mgmt_test::MgmtWorld::kMy) {
  Bytes f(24, 0);
  f[0] = 0xD0;
  std::memcpy(&f[4], da, 6);
  std::memcpy(&f[10], mgmt_test::MgmtWorld::kPeer, 6);
  std::memcpy(&f[16], bssid, 6);
  f.resize(24 + body.size());
  if (!body.empty()) std::memcpy(&f[24], body.data(), body.size());
  return f;
}

struct Action : StackStandin {
  static Action* me;
  // The radio's ADDBA response slot: (node, TID, status).
  static LONG_PTR AddbaSetResponse(void* ni, ...) {
    va_list ap;
    va_start(ap, ni);
    const ULONG tid = va_arg(ap, ULONG);
    const ULONG status = va_arg(ap, ULONG);
    va_end(ap);
    me->setresponse.emplace_back(tid, status);
    return 0;
  }
  std::vector<std::pair<ULONG, ULONG>> setresponse;  // (TID, status)
  std::vector<ieee80211_node*> width_changes;

  void SetUp() override {
    StackStandin::SetUp();
    me = this;
    ic.ic_addba_setresponse = AddbaSetResponse;
    ic.ic_chwidth_change = [](ieee80211_node* ni) { me->width_changes.push_back(ni); };
    std::memcpy(ic.ic_myaddr, mgmt_test::MgmtWorld::kMy, 6);
  }

  NTSTATUS receive(const Bytes& f) {
    mgmt_buf* b = rx(f);
    NTSTATUS rc = ieee80211_recv_action(&peer, b, MGMT_FC0_ACTION, nullptr);
    mgmt_buf_free(b);
    return rc;
  }
};
Action* Action::me = nullptr;

TEST_F(Action, AddbaRequestFromANonHtPeerIsDeclinedThroughTheRadio) {
  // ADDBA request, token 1, parameters TID 5 buffer 64, timeout 0, starting sequence 0.
  const USHORT params = (USHORT)(5 << 2 | 64 << 6);
  Bytes body = {3, 0, 1, (UCHAR)params, (UCHAR)(params >> 8), 0, 0, 0, 0};
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, body)), 0);
  ASSERT_EQ(setresponse.size(), 1u);
  EXPECT_EQ(setresponse[0], std::make_pair(ULONG{5}, ULONG{37}));
  EXPECT_TRUE(sent.empty());  // the firmware owns block acknowledgement: no response of our own
  // Too short to hold the parameters: refused.
  body.resize(8);
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, body)), (NTSTATUS)0xC000000D);
  EXPECT_EQ(setresponse.size(), 1u);
  // An HT peer is accepted only while aggregation is on, and not at all while HT use is suspended for it.
  body.resize(9);
  peer.ni_flags |= IEEE80211_NODE_HT;
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, body)), 0);
  EXPECT_EQ(setresponse.size(), 1u);
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_AMPDU);
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, body)), 0);
  ASSERT_EQ(setresponse.size(), 2u);
  EXPECT_EQ(setresponse[1], std::make_pair(ULONG{5}, ULONG{0}));
  EXPECT_TRUE(sent.empty());
}

TEST_F(Action, WmmActionNeedsTheWholeTspec) {
  ic.ic_wmmac = 1;
  ic.ic_tid_up[3] = 6;
  Bytes body(67, 0);
  body[0] = 17;
  body[1] = 2;  // DELTS
  body[4] = 221;
  body[12] = 3 << 1;  // TID 3
  body[13] = 6 << 3;  // user priority 6: voice
  ic.ic_ac_admitted[3] = 99;
  const ULONG discards = vap.iv_stats.is_rx_discard;
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, Bytes(body.begin(), body.end() - 1))), (NTSTATUS)0xC000000D);
  EXPECT_EQ(note(), "ie too short\n");
  EXPECT_EQ(vap.iv_stats.is_rx_discard, discards + 1);
  EXPECT_EQ(ic.ic_tid_up[3], 6);
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, body)), 0);
  EXPECT_EQ(ic.ic_tid_up[3], 0xFF);
  EXPECT_EQ(ic.ic_ac_admitted[3], 0u);
}

TEST_F(Action, SaQueryRequestIsAnsweredWithItsTransactionId) {
  vap.iv_opmode = IEEE80211_M_STA;
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {8, 0, 0x34, 0x12})), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0801 3412"));
  EXPECT_EQ(span(sent[0].data() + 4, sent[0].data() + 10), span(peer.ni_macaddr, peer.ni_macaddr + 6));
  // A request without its identifier is too short.
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {8, 0, 0x34})), (NTSTATUS)0xC000000D);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Action, AnAccessPointAnswersTheSaQueryOfAnAssociatedStationThatProtectsManagementFrames) {
  // Such a station asks after a forged deauthentication, and leaves when no answer comes.
  struct Case {
    const char* name;
    USHORT vap_caps, node_caps, associd;
    bool answered;
  } cases[] = {
      {"both capable, associated", MGMT_RSNCAP_MFP_CAPABLE, MGMT_RSNCAP_MFP_CAPABLE, 0xC001, true},
      {"required by the access point", MGMT_RSNCAP_MFP_REQUIRED, 0, 0xC001, true},
      {"the station does not protect", MGMT_RSNCAP_MFP_CAPABLE, 0, 0xC001, false},
      {"not associated", MGMT_RSNCAP_MFP_CAPABLE, MGMT_RSNCAP_MFP_CAPABLE, 0, false},
  };
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    vap.iv_rsn.rsn_caps = c.vap_caps;
    peer.ni_rsn.rsn_caps = c.node_caps;
    peer.ni_associd = c.associd;
    EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {8, 0, 0x78, 0x56})), 0);
    ASSERT_EQ(sent.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0801 7856"));
    EXPECT_EQ(span(sent[0].data() + 4, sent[0].data() + 10), span(peer.ni_macaddr, peer.ni_macaddr + 6));
    // A response is never answered.
    sent.clear();
    EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {8, 1, 0x78, 0x56})), 0);
    EXPECT_TRUE(sent.empty());
  }
}

TEST_F(Action, DestinationBssAndStateDecideWhatIsTaken) {
  peer.ni_flags |= IEEE80211_NODE_HT;
  peer.ni_chwidth = 0;
  peer.ni_maxchwidth = 1;
  const UCHAR other[6] = {0x02, 9, 9, 9, 9, 9};
  const UCHAR group[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes width40 = {7, 0, 1};
  struct Case {
    const char* what;
    Bytes frame;
    NTSTATUS rc;
  } cases[] = {
      {"other BSS", action_frame(vap.iv_myaddr, width40, other), (NTSTATUS)0xC000000D},
      {"someone else's", action_frame(other, width40), (NTSTATUS)0xC000000D},
      {"group HT", action_frame(group, width40), 0},
      {"group block ack", action_frame(group, {3, 2, 0, 0, 0, 0}), (NTSTATUS)0xC000000D},
      {"body of one byte", action_frame(vap.iv_myaddr, {7}), (NTSTATUS)0xC000000D},
      {"reserved category", action_frame(vap.iv_myaddr, {99, 0}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(receive(c.frame), c.rc) << c.what;
  // Only the group HT frame got through: the peer now runs 40 MHz, and the radio heard of it.
  EXPECT_EQ(peer.ni_chwidth, 1u);
  ASSERT_EQ(width_changes.size(), 1u);
  // A width code other than 0 and 1 changes nothing.
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {7, 0, 2})), 0);
  EXPECT_EQ(note(), "HT txchwidth action mgt frame. Width 2 (no change).\n");
  // A vap that is not running takes only public frames.
  vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {7, 0, 0})), (NTSTATUS)0xC000000D);
  EXPECT_EQ(peer.ni_chwidth, 1u);
}

TEST_F(Action, CoexistenceReportAndSmpsAndVhtFramesAreBuiltByTheirLayouts) {
  vap.iv_opmode = IEEE80211_M_STA;
  const UCHAR chans[2] = {1, 6};
  ieee80211_action_mgt_args coex{4, 0, 1, 0, 2};
  EXPECT_EQ(ieee80211_send_action(&peer, &coex, (PVOID)chans), 0);
  ieee80211_action_mgt_args smps{7, 1, 1, 1, 0};
  EXPECT_EQ(ieee80211_send_action(&peer, &smps, nullptr), 0);
  ieee80211_action_mgt_args gid{21, 1, 17, 2, 0};
  EXPECT_EQ(ieee80211_send_action(&peer, &gid, nullptr), 0);
  ASSERT_EQ(sent.size(), 3u);
  // Element 72 with the 20-MHz request; element 73 whose length counts the operating class.
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0400 480104 4903 00 0106"));
  EXPECT_EQ(Bytes(sent[1].begin() + 24, sent[1].end()), hex("0701 03"));
  Bytes g(26, 0);
  g[0] = 21, g[1] = 1, g[2 + 17 / 8] = 1 << (17 % 8);
  g[10 + 4] = 2 << 2;  // group 17: word 1, bits 2-3
  EXPECT_EQ(Bytes(sent[2].begin() + 24, sent[2].end()), g);
  // Refused without a buffer taken: the coexistence frame from an access point, or with coexistence off; unknown
  // categories and actions.
  ieee80211_action_mgt_args bad[] = {{1, 0, 0, 0, 0}, {7, 5, 0, 0, 0}, {21, 1, 64, 0, 0}, {30, 0, 0, 0, 0}};
  for (auto& a : bad) EXPECT_EQ(ieee80211_send_action(&peer, &a, nullptr), (NTSTATUS)0xC000000D);
  ic.ic_radio_flags.set(IEEE80211_F_COEXT_DISABLE);
  EXPECT_EQ(ieee80211_send_action(&peer, &coex, (PVOID)chans), (NTSTATUS)0xC000000D);
  EXPECT_EQ(sent.size(), 3u);
}

// ----- 20/40 coexistence of an access point ------------------------------------------------------------------------

struct Coex : Action {
  ieee80211_channel* ht20 = nullptr;
  ieee80211_channel* ht40 = nullptr;
  void SetUp() override {
    Action::SetUp();
    ic.ic_channel_count = 3;
    ic.ic_channels[0] = chan;
    ic.ic_channels[0].ic_ieee = 1;
    ic.ic_channels[0].ic_freq = 2412;
    ic.ic_channels[1] = chan;
    ic.ic_channels[1].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    ic.ic_channels[2] = chan;
    ic.ic_channels[2].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS;
    ht20 = &ic.ic_channels[1];
    ht40 = &ic.ic_channels[2];
    ic.ic_phymode_caps = ~0u;
    ic.ic_ht40_2g_allowed = 1;
    ic.ic_curchan = ht40;
    vap.iv_bsschan = ht40;
    vap.iv_chwidth = 1;
    vap.iv_sta_assoc = 1;
    ASSERT_EQ(MpTimerInit(ic.ic_osdev, &vap.iv_ht40_timer, ieee80211_2ght20to40_timeout, &vap), NDIS_STATUS_SUCCESS);
    peer.ni_associd = 1;
    peer.ni_flags |= IEEE80211_NODE_HT;
    peer.ni_chan = ht40;
    peer.ni_chwidth = 1;
    peer.ni_phymode = IEEE80211_MODE_11NG_HT40;
  }
  void TearDown() override {
    MpTimerCancel(&vap.iv_ht40_timer);
    MpTimerFree(&vap.iv_ht40_timer);
    Action::TearDown();
  }
  Bytes report(UCHAR info, const Bytes& chans = {}) {
    Bytes b = {4, 0, 72, 1, info};
    if (!chans.empty()) {
      b.push_back(73);
      b.push_back((UCHAR)(chans.size() + 1));
      b.push_back(81);
      b.insert(b.end(), chans.begin(), chans.end());
    }
    return action_frame(vap.iv_myaddr, b);
  }
};

TEST_F(Coex, IntolerantReportNarrowsTheBssAndTheTimerWidensItAgain) {
  EXPECT_EQ(receive(report(0x04)), 0);
  EXPECT_EQ(vap.iv_bsschan, ht20);
  EXPECT_EQ(vap.iv_chwidth, 0);
  EXPECT_EQ(vap.iv_sec_chan, 1);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 1u);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_COEX_40INTOL);
  // The peer is told of the new width in a notify-channel-width frame.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0700 00"));
  EXPECT_EQ(peer.ni_chwidth, 0u);
  // After the quiet period the marks go and the BSS is 40 MHz wide again; the 8-mode peer of a second station
  // could not follow and would be left alone, ours can.
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_bsschan, ht40);
  EXPECT_EQ(vap.iv_chwidth, 1);
  EXPECT_EQ(vap.iv_sec_chan, 2);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 0u);
  EXPECT_FALSE(peer.ni_flags & IEEE80211_NODE_COEX_40INTOL);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(peer.ni_chwidth, 1u);
}

TEST_F(Coex, TheBssWidensAfterTheQuietPeriodEvenWhenTheStationThatAskedFor20MhzHasLeft) {
  EXPECT_EQ(receive(report(0x04)), 0);
  ASSERT_EQ(vap.iv_chwidth, 0);
  ASSERT_EQ(vap.iv_ht40_timer_armed, 1u);
  // The station leaves; no other is associated.
  peer.ni_associd = 0;
  vap.iv_sta_assoc = 0;
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_chwidth, 1) << "the BSS stayed at 20 MHz with nobody left to ask for it";
  EXPECT_EQ(vap.iv_bsschan, ht40);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 0u);
  // The same with an intolerant station that joins and leaves (the node join and leave call these).
  peer.ni_associd = 1;
  vap.iv_sta_assoc = 1;
  peer.ni_flags |= IEEE80211_NODE_40_INTOLERANT;
  ieee80211_ht40_intolerant_joined(&vap);
  EXPECT_EQ(vap.iv_chwidth, 0);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 0u);
  peer.ni_associd = 0;
  vap.iv_sta_assoc = 0;
  ieee80211_ht40_intolerant_left(&vap);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 1u);
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_chwidth, 1);
  peer.ni_flags &= ~IEEE80211_NODE_40_INTOLERANT;
}

TEST_F(Coex, ABssOnARadioWithout40MhzOn24GhzIsNeverWidened) {
  // A 20-MHz BSS where the radio does not allow 40 MHz on 2.4 GHz: the HT40 form of its channel is still in the
  // radio's table, but neither the quiet period after a report nor the one after an intolerant station's leave
  // may take the BSS there.
  ic.ic_ht40_2g_allowed = 0;
  vap.iv_bsschan = ht20;
  ic.ic_curchan = ht20;
  vap.iv_chwidth = 0;
  peer.ni_chwidth = 0;
  peer.ni_phymode = IEEE80211_MODE_11NG_HT20;
  EXPECT_EQ(receive(report(0x00)), 0);
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  ieee80211_ht40_intolerant_left(&vap);
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_chwidth, 0) << "a 20-MHz BSS was widened where 40 MHz is not allowed";
  EXPECT_EQ(vap.iv_bsschan, ht20);
  EXPECT_EQ(ic.ic_curchan, ht20);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Coex, ABssStartedOn40MhzBelowWidensBackBelow) {
  // Channel 6 also has its HT40-below form, on which the BSS was started.
  ieee80211_channel* below = &ic.ic_channels[ic.ic_channel_count++];
  *below = *ht40;
  below->ic_flags = (ht40->ic_flags & ~IEEE80211_CHAN_HT40) | IEEE80211_CHAN_HT40MINUS;
  vap.iv_bsschan = below;
  vap.iv_obsschan = below;
  vap.iv_sec_chan = 3;
  EXPECT_EQ(receive(report(0x04)), 0);
  ASSERT_EQ(vap.iv_chwidth, 0);
  vk::kernel::AdvanceMs(IEEE80211_HT20_TO_40_MS);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_chwidth, 1);
  EXPECT_EQ(vap.iv_bsschan, below) << "the BSS came back with its secondary channel on the other side";
  EXPECT_EQ(vap.iv_sec_chan, 3);
  vap.iv_obsschan = nullptr;
}

TEST_F(Coex, AReportThatComesWhileTheTimerWidensTheBssNarrowsItAgain) {
  EXPECT_EQ(receive(report(0x04)), 0);
  ASSERT_EQ(vap.iv_chwidth, 0);
  // The quiet period ends: the timer clears the marks and widens the BSS. While it moves the radio to the HT40
  // channel, the peer's next coexistence report (it still hears the intolerant BSS) comes in on another thread.
  static Coex* self;
  self = this;
  static vk::kernel::Thread other;
  ic.ic_set_channel = [](ieee80211_radio*, ieee80211_channel* c) -> int {
    if (c == self->ht40 && !other.joinable()) {
      other = vk::kernel::Thread([] { self->receive(self->report(0x04)); });
      // A stall ends only once every other thread waits: the report has run as far as it can inside the window
      // (up to the coexistence lock the widening holds).
      KeStallExecutionProcessor(100);
    }
    return 0;
  };
  ieee80211_2ght20to40_timeout(nullptr, &vap, nullptr, nullptr);
  ASSERT_TRUE(other.joinable());
  // Joined as a running thread, not as a waiting one: the report needs no time to pass, and a join that let time
  // move on would let the armed quiet-period timer widen the BSS again before the checks below.
  other.join();
  vk::kernel::Settle();
  // The report is not lost: the BSS is narrow again, the peer marked and the timer armed for the next quiet period.
  EXPECT_EQ(vap.iv_chwidth, 0);
  EXPECT_EQ(vap.iv_bsschan, ht20);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_COEX_40INTOL);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 1u);
  ic.ic_set_channel = nullptr;
}

TEST_F(Coex, ChannelReportCountsOnlyKnownOtherChannelsInsideThe40MhzAffectedRange) {
  // The radio knows channels 1, 2, 3, 6, 9, 10, 13 and 14 (not 11).
  for (UCHAR n : {2, 3, 9, 10, 13, 14}) {
    ieee80211_channel& c = ic.ic_channels[ic.ic_channel_count++];
    c = ic.ic_channels[0];
    c.ic_ieee = n;
    c.ic_freq = (USHORT)ieee80211_ieee2mhz(n, IEEE80211_CHAN_2GHZ);
  }
  constexpr ULONG kAbove = IEEE80211_CHAN_HT40PLUS, kBelow = IEEE80211_CHAN_HT40MINUS;
  struct Case {
    ULONG secondary;
    UCHAR chan;
    bool narrows;
  } cases[] = {
      // 6 with 10 above: centre 2447 MHz, channels 3 to 13.
      {kAbove, 6, false}, {kAbove, 36, false}, {kAbove, 11, false}, {kAbove, 1, false}, {kAbove, 2, false},
      {kAbove, 3, true}, {kAbove, 13, true}, {kAbove, 14, false},
      // 6 with 2 below: centre 2427 MHz, channels 1 to 9.
      {kBelow, 1, true}, {kBelow, 9, true}, {kBelow, 10, false}, {kBelow, 13, false},
  };
  const ULONG base = ht40->ic_flags & ~IEEE80211_CHAN_HT40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.secondary == kAbove ? "above, channel " : "below, channel ") << (int)c.chan);
    ht40->ic_flags = base | c.secondary;
    vap.iv_chwidth = 1;
    vap.iv_bsschan = ht40;
    peer.ni_flags &= ~IEEE80211_NODE_COEX_40INTOL;
    MpTimerCancel(&vap.iv_ht40_timer);
    vap.iv_ht40_timer_armed = 0;
    EXPECT_EQ(receive(report(0, {c.chan})), 0);
    EXPECT_EQ(vap.iv_chwidth == 0, c.narrows);
  }
  ht40->ic_flags = base | kAbove;
  // A report claiming more channels than the frame holds reads only what is there.
  vap.iv_chwidth = 1;
  vap.iv_bsschan = ht40;
  Bytes lying = report(0, {6});
  lying[24 + 6] = 200;
  EXPECT_EQ(receive(lying), 0);
  EXPECT_EQ(vap.iv_chwidth, 1);
}

TEST_F(Coex, SwitchIsHeldWhileCoexistenceIsOffAndPeersThatCannotFollowKeepTheirWidth) {
  ic.ic_radio_flags.set(IEEE80211_F_COEXT_DISABLE);
  EXPECT_EQ(receive(report(0x02)), 0);
  EXPECT_EQ(vap.iv_chwidth, 1);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_COEX_40INTOL);
  EXPECT_EQ(vap.iv_ht40_timer_armed, 1u);
  ic.ic_radio_flags.clear(IEEE80211_F_COEXT_DISABLE);
  // An HT20-only peer is not told about 40 MHz.
  vap.iv_chwidth = 0;
  vap.iv_bsschan = ht20;
  peer.ni_chwidth = 0;
  peer.ni_phymode = IEEE80211_MODE_11NG_HT20;
  peer.ni_flags &= ~IEEE80211_NODE_COEX_40INTOL;
  ieee80211_change_cw(&vap);
  EXPECT_EQ(vap.iv_chwidth, 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(peer.ni_chwidth, 0u);
}

TEST_F(Coex, ErpFlagsFollowTheChannelAndTheMode) {
  ieee80211_channel a = chan;
  a.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
  ic.ic_curchan = &a;
  ic.ic_radio_flags.set(IEEE80211_F_USEPROT | IEEE80211_F_SHSLOT);
  ieee80211_reset_erp_flags(&ic, IEEE80211_MODE_11A, IEEE80211_M_IBSS);
  EXPECT_FALSE(ic.ic_radio_flags & (IEEE80211_F_USEPROT | IEEE80211_F_SHSLOT));
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_SHPREAMBLE);
  // 11G to 11B zeroes the 11g station counts; 11G to TURBO_G does not.
  ic.ic_curchan = ht20;
  ic.ic_curmode = IEEE80211_MODE_11G;
  ic.ic_nonerpsta = ic.ic_longslotsta = 3;
  ieee80211_reset_erp_flags(&ic, IEEE80211_MODE_TURBO_G, IEEE80211_M_HOSTAP);
  EXPECT_EQ(ic.ic_nonerpsta, 3);
  ieee80211_reset_erp_flags(&ic, IEEE80211_MODE_11B, IEEE80211_M_HOSTAP);
  EXPECT_EQ(ic.ic_nonerpsta, 0);
  EXPECT_EQ(ic.ic_longslotsta, 0);
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_SHSLOT);  // not short-slot capable
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_USEBARKER);
  ic.ic_cap_flags |= IEEE80211_CAP_SHSLOT;
  ieee80211_reset_erp_flags(&ic, IEEE80211_MODE_11B, IEEE80211_M_HOSTAP);
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_SHSLOT);
}

// Short preamble and the long-preamble requirement are one choice: a reader on another thread (the rate and frame
// builders) sees one or the other, never both nor neither, while the choice flips between bands.
TEST_F(Coex, APreambleChangeNeverShowsBothOrNeitherChoice) {
  ieee80211_channel g = chan;
  g.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK;
  ieee80211_channel a = chan;
  a.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
  ic.ic_cap_flags &= ~IEEE80211_CAP_SHPREAMBLE;
  ic.ic_curchan = &g;
  ieee80211_reset_erp_flags(&ic, IEEE80211_MODE_11B, IEEE80211_M_HOSTAP);
  constexpr ULONG kPreambleBits = IEEE80211_F_SHPREAMBLE | IEEE80211_F_USEBARKER;
  ASSERT_EQ(ic.ic_radio_flags & kPreambleBits, IEEE80211_F_USEBARKER);
  std::atomic<bool> flipping{true};
  std::atomic<int> mixed{0};
  vk::kernel::Thread reader([&] {
    while (flipping) {
      const ULONG bits = ic.ic_radio_flags & kPreambleBits;
      if (bits == 0 || bits == kPreambleBits) ++mixed;
    }
  });
  for (int i = 0; i < 200000 && mixed == 0; ++i) {
    ic.ic_curchan = (i & 1) ? &g : &a;
    ieee80211_reset_erp_flags(&ic, (i & 1) ? IEEE80211_MODE_11B : IEEE80211_MODE_11A, IEEE80211_M_HOSTAP);
  }
  flipping = false;
  {
    const vk::kernel::ExternalWaitScope joining;
    reader.join();
  }
  EXPECT_EQ(mixed, 0) << "a reader saw both preamble choices, or neither";
}

// ----- U11 --------------------------------------------------------------------------------------------------------

struct U11 : Action {
  static U11* self_u11;
  ScannerStub scanner;
  std::vector<U11_prot_event> events;
  std::function<void(const U11_prot_event&)> on_event;  // the port's reaction, inside the callback
  // 1 arms the send from the log slot, then its result. The log slot runs on whichever thread writes a line (the
  // test's and the timer's), so the flag is read and written atomically.
  std::atomic<NTSTATUS> racing_send{0};
  int channel_phases = 0;    // entries into the channel phase seen by the log slot

  void SetUp() override {
    Action::SetUp();
    self_u11 = this;
    vap.iv_opmode = IEEE80211_M_STA;
    scanner.Install(&ic);
    ASSERT_EQ(ieee80211_U11_attach(&vap, [](U11_prot_event* e, PVOID) {
      self_u11->events.push_back(*e);
      if (self_u11->on_event) self_u11->on_event(*e);
    }, this), 0);
  }
  void TearDown() override {
    ieee80211_U11_detach(&vap);
    EXPECT_EQ(vap.iv_u11, nullptr);
    Action::TearDown();
  }
  void scan_event(ULONG type, ULONG reason = 0) { scanner.Event(&vap, type, reason); }
  NTSTATUS send(ULONG channel, ULONG wait = 1) {
    static const UCHAR body[] = {4, 10, 1, 2, 3};
    NTSTATUS rc = U11SendActionFrame(&vap, 0, channel, mgmt_test::MgmtWorld::kPeer, 100, 50, body, sizeof(body), wait);
    vk::kernel::Settle();
    return rc;
  }
};
U11* U11::self_u11 = nullptr;

TEST_F(U11, ForeignChannelFrameGoesOutAfterTheScanAndIsRetriedUntilAcknowledged) {
  complete_at_once = false;
  ASSERT_EQ(send(11), 0);
  const auto& starts = scanner.starts;
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].flags, 0x8AD);
  EXPECT_EQ(scanner.start_channels[0], std::vector<USHORT>{11});
  EXPECT_EQ(starts[0].min_dwell_time_active, 150u);
  EXPECT_EQ(starts[0].max_rest_time, 10u);
  EXPECT_TRUE(sent.empty());
  // A second request while the first is pending is refused.
  EXPECT_EQ(send(11), (NTSTATUS)0x3FFFFFFF);
  scan_event(IEEE80211_SCAN_STARTED);
  scan_event(IEEE80211_SCAN_FOREIGN_CHANNEL);
  EXPECT_EQ(U11_current_state(&vap), 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(held.size(), 1u) << attempt;
    EXPECT_EQ(Bytes(held[0]->data + 24, held[0]->data + held[0]->length), hex("040A 010203"));
    mgmt_buf* b = held[0];
    held.clear();
    mgmt_tx_status ts = {attempt < 2 ? MGMT_TX_FAILED_RETRIES : 0u, 0};
    ieee80211_complete_wbuf(b, &ts);
    vk::kernel::Settle();
  }
  EXPECT_EQ(U11_retransmissions(&vap), 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, U11_PROT_EVENT_TX_STATUS);
  EXPECT_EQ(events[0].u.tx.status, 0u);
  EXPECT_EQ(events[0].u.tx.response_wait, 1u);
  // A request frame waits on the channel for the answer until the post-acknowledgement time.
  EXPECT_EQ(U11_current_state(&vap), 3);
  vk::kernel::AdvanceMs(50);
  vk::kernel::Settle();
  EXPECT_EQ(U11_current_state(&vap), 1);
}

TEST_F(U11, NoForeignChannelWithinTheDwellFailsTheRequest) {
  ASSERT_EQ(send(11, 0), 0);
  scan_event(IEEE80211_SCAN_STARTED);
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  EXPECT_EQ(scanner.cancels, 1);
  EXPECT_EQ(U11_current_state(&vap), 1);
  EXPECT_TRUE(sent.empty());
  // Until the cancelled scan has ended, the next request waits for it; then it gets its own scan.
  EXPECT_EQ(send(11, 0), 0);
  EXPECT_EQ(scanner.starts.size(), 1u);
  scan_event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED);
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  EXPECT_EQ(scanner.starts.size(), 2u);
}

TEST_F(U11, AChannelTheScannerRefusesIsAskedForAgainEvery5MsUntilTheDwellEnds) {
  // Another scan runs: the scanner answers busy far more often than a 100-ms dwell has room for at 5 ms a try.
  scanner.refuse_starts = 1000;
  ASSERT_EQ(send(11, 0), 0);
  EXPECT_EQ(scanner.starts.size(), 1u) << "the refused channel was asked for again at once";
  for (int step = 1; step < 20; ++step) {
    vk::kernel::AdvanceMs(5);
    vk::kernel::Settle();
  }
  EXPECT_EQ(scanner.starts.size(), 20u);
  EXPECT_TRUE(events.empty());
  // The dwell ends the request, and with it the asking.
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  EXPECT_EQ(U11_current_state(&vap), 1);
  const size_t asked = scanner.starts.size();
  EXPECT_LE(asked, 21u);
  vk::kernel::AdvanceMs(50);
  vk::kernel::Settle();
  EXPECT_EQ(scanner.starts.size(), asked);
  // Once the other scan is over the channel comes, and the frame goes out there.
  scanner.refuse_starts = 2;
  ASSERT_EQ(send(11, 0), 0);
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  vk::kernel::AdvanceMs(5);
  vk::kernel::Settle();
  EXPECT_EQ(scanner.starts.size(), asked + 3);
  scan_event(IEEE80211_SCAN_STARTED);
  scan_event(IEEE80211_SCAN_FOREIGN_CHANNEL);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].u.tx.status, 0u);
}

// The radio's log slot counts the machine's entries into its channel phase and aborts each at once, so that a
// machine that enters it for nothing stops again.
void CountChannelPhases(void*, const char* line) {
  U11* t = U11::self_u11;
  if (std::strstr(line, "=> U11_PROT_STATE_PRE_ONCHAN") == nullptr) return;
  t->channel_phases++;
  wlan_U11_abort(&t->vap);
}

TEST_F(U11, ASendWithNothingQueuedIsRefusedAndTheMachineStaysIdle) {
  ic.ic_log = CountChannelPhases;
  EXPECT_EQ(wlan_U11_send_request(&vap), (NTSTATUS)U11_STATUS_FAILURE);
  vk::kernel::Settle();
  EXPECT_EQ(channel_phases, 0) << "the machine asked for a channel with no request to send";
  EXPECT_EQ(U11_current_state(&vap), 1);
  EXPECT_TRUE(scanner.starts.empty());
  EXPECT_TRUE(events.empty());
  ic.ic_log = nullptr;
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, 0u);
}

TEST_F(U11, OwnChannelNeedsNoScanAndReceivedFramesReachThePort) {
  ASSERT_EQ(send(6, 0), 0);  // the vap runs on channel 6
  EXPECT_TRUE(scanner.starts.empty());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, 0u);
  EXPECT_EQ(U11_current_state(&vap), 1);
  // A public GAS frame is taken even by a vap that is not running, and handed to the port.
  vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {4, 11, 7, 7})), 0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, U11_PROT_EVENT_IND_RX_FRM);
  EXPECT_EQ(events[1].u.rx.body_len, 4u);
  // A body above the largest frame is refused.
  std::vector<UCHAR> big(U11_MAX_BODY + 1);
  EXPECT_EQ(U11SendActionFrame(&vap, 0, 6, peer.ni_macaddr, 0, 0, big.data(), (ULONG)big.size(), 0),
            (NTSTATUS)0xC000000D);
}

TEST_F(U11, ACompletionThatComesAfterItsRequestEndedIsNotTheNextRequests) {
  // The firmware keeps the first frame past its dwell: the request fails at the time-out.
  complete_at_once = false;
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  mgmt_buf* late = held[0];
  held.clear();
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  // The next request's frame is out when the first frame's acknowledgement finally arrives: that is not the second
  // frame's, which still waits for its own.
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  mgmt_tx_status ok = {0, 0};
  ieee80211_complete_wbuf(late, &ok);
  vk::kernel::Settle();
  EXPECT_EQ(events.size(), 1u) << "the second request completed on the first frame's acknowledgement";
  EXPECT_EQ(U11_current_state(&vap), 3);
  mgmt_buf* second = held[0];
  held.clear();
  ieee80211_complete_wbuf(second, &ok);
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].u.tx.status, 0u);
  // A frame still with the firmware when the protocol is detached completes into nothing.
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  mgmt_buf* orphan = held[0];
  held.clear();
  ieee80211_U11_detach(&vap);
  ieee80211_complete_wbuf(orphan, &ok);
  vk::kernel::Settle();
  EXPECT_EQ(events.size(), 3u) << "the detach reports the abandoned request once";
}

TEST_F(U11, ThePortMaySendItsNextFrameAsSoonAsItHearsTheLastOnesOutcome) {
  // The channel never comes: the request fails at the dwell time, before the protocol reached the channel. The
  // port answers the failure with its next frame at once.
  NTSTATUS next = 1;
  on_event = [&](const U11_prot_event& e) {
    static const UCHAR body[] = {4, 10, 9};
    if (e.kind == U11_PROT_EVENT_TX_STATUS && next == 1)
      next = U11SendActionFrame(&vap, 0, 6, mgmt_test::MgmtWorld::kPeer, 100, 50, body, sizeof(body), 0);
  };
  ASSERT_EQ(send(11, 0), 0);
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  EXPECT_EQ(next, 0) << "the next frame was refused as if the failed one were still pending";
  on_event = nullptr;
}

// The radio's log slot sees the protocol's lines as they are written: the send below comes in at the point where
// the acknowledged request is no longer pending but has not left yet, as a sender on another thread can.
void SendWhenTheAckStopsTheTimer(void*, const char* line) {
  static const UCHAR body[] = {4, 10, 8};
  U11* t = U11::self_u11;
  if (t->racing_send.load() == 1 && std::strstr(line, "OS Timer TX_TIMEOUT(1) stopped.") != nullptr)
    t->racing_send = U11SendActionFrame(&t->vap, 0, 6, mgmt_test::MgmtWorld::kPeer, 100, 50, body, sizeof(body), 0);
}

TEST_F(U11, ARequestThatComesWhileTheLastOneIsLeavingIsSentAfterIt) {
  complete_at_once = false;
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  mgmt_buf* first = held[0];
  held.clear();
  racing_send = 1;
  ic.ic_log = SendWhenTheAckStopsTheTimer;
  mgmt_tx_status ok = {0, 0};
  ieee80211_complete_wbuf(first, &ok);
  vk::kernel::Settle();
  ic.ic_log = nullptr;
  ASSERT_EQ(racing_send.load(), 0) << "the racing request was taken";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, 0u);
  // The request that came in goes out and completes on its own.
  ASSERT_EQ(held.size(), 1u) << "the request queued behind the one that left was never sent";
  EXPECT_EQ(held[0]->data[24 + 2], 8);
  ieee80211_complete_wbuf(held[0], &ok);
  held.clear();
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].u.tx.status, 0u);
  EXPECT_EQ(send(6, 0), 0) << "nothing is left pending";
}

TEST_F(U11, AFrameWhoseCompletionNobodyHearsEndsItsRequestAtTheDwell) {
  // Completions of frames of a vap being deleted (or during an adapter reset) reach no owner: the request does not
  // wait for ever, its dwell ends it.
  complete_at_once = false;
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_DELETED;
  mgmt_tx_status ok = {0, 0};
  ieee80211_complete_wbuf(held[0], &ok);
  held.clear();
  vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_DELETED;
  vk::kernel::Settle();
  EXPECT_TRUE(events.empty());
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  EXPECT_EQ(U11_current_state(&vap), 1);
}

TEST_F(U11, AFrameHeldBackByTheHostFailsItsRequestInsteadOfBeingRetriedAtOnce) {
  // The vap is paused: the stack completes the frame as failed inside the send itself. Retrying it would only meet
  // the same pause again and again until the dwell time ran out.
  vap.iv_forced_pause = 1;
  ASSERT_EQ(send(6, 0), 0);
  vap.iv_forced_pause = 0;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].u.tx.status, U11_STATUS_FAILURE);
  EXPECT_EQ(U11_retransmissions(&vap), 0u);
  EXPECT_EQ(U11_current_state(&vap), 1);
  EXPECT_EQ(send(6, 0), 0) << "the next request is taken";
}

TEST_F(U11, AFrameOrCompletionInTheDetachsLastWindowLeavesTheObjectAlone) {
  // The detach has given back the vap's reference (the count is zero) and is about to clear the pointer and free
  // the object. A received frame or a transmit completion arriving then must not take a reference from zero: it
  // would indicate through the object being freed, and its own release would free it a second time.
  complete_at_once = false;
  ASSERT_EQ(send(6, 0), 0);
  ASSERT_EQ(held.size(), 1u);
  InterlockedExchange(&vap.iv_u11_refs, 0);
  EXPECT_EQ(receive(action_frame(vap.iv_myaddr, {4, 11, 7, 7})), 0);
  mgmt_tx_status ts = {0, 0};
  ieee80211_complete_wbuf(held[0], &ts);
  held.clear();
  vk::kernel::Settle();
  EXPECT_TRUE(events.empty()) << "nothing reaches the port through an object on its way out";
  EXPECT_NE(ReadPointerAcquire(&vap.iv_u11), nullptr) << "the window's frame freed the object";
  InterlockedExchange(&vap.iv_u11_refs, 1);  // the detach of the teardown runs as if from the start
}

}  // namespace
