// Management frame send: golden frames, sequence numbers, the common send's outcomes and the fixed-body senders.
#include <functional>

#include "core/adapter.h"
#include "core/driver_entry.h"
#include "platform/etw/sim_etw.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/rx_input.h"

namespace {

struct MgmtSend : StackStandin {};

TEST_F(MgmtSend, SequenceNumbersStartAt256AndWrapTo256) {
  UCHAR wh[32];
  peer.ni_txseq = 0;
  ieee80211_build_mgmt_header(&vap, &peer, wh, 0xC0, vap.iv_myaddr, peer.ni_macaddr, peer.ni_bssid);
  EXPECT_EQ(get16(wh + 22), 256u << 4);
  peer.ni_txseq = 4095;
  ieee80211_build_mgmt_header(&vap, &peer, wh, 0xC0, vap.iv_myaddr, peer.ni_macaddr, peer.ni_bssid);
  EXPECT_EQ(get16(wh + 22), 4095u << 4);
  ieee80211_build_mgmt_header(&vap, &peer, wh, 0xC0, vap.iv_myaddr, peer.ni_macaddr, peer.ni_bssid);
  EXPECT_EQ(get16(wh + 22), 256u << 4);
}

TEST_F(MgmtSend, DataHeaderAddressesByMode) {
  const UCHAR sa[6] = {0xA, 0, 0, 0, 0, 0xA}, da[6] = {0xD, 0, 0, 0, 0, 0xD}, bs[6] = {0xB, 0, 0, 0, 0, 0xB};
  struct {
    ULONG mode;
    UCHAR fc1;
    const UCHAR *a1, *a2, *a3;
  } cases[] = {{IEEE80211_M_STA, 0x01, bs, sa, da},
               {IEEE80211_M_HOSTAP, 0x02, da, bs, sa},
               {IEEE80211_M_AHDEMO, 0x00, da, sa, bs},
               {IEEE80211_M_IBSS, 0x00, da, sa, bs}};
  for (const auto& c : cases) {
    UCHAR wh[32] = {};
    vap.iv_opmode = c.mode;
    ieee80211_build_mgmt_header(&vap, &peer, wh, 0x48, sa, da, bs);
    EXPECT_EQ(wh[1], c.fc1) << c.mode;
    EXPECT_TRUE(mgmt_addr_eq(wh + 4, c.a1) && mgmt_addr_eq(wh + 10, c.a2) && mgmt_addr_eq(wh + 16, c.a3)) << c.mode;
  }
  UCHAR wh[32] = {};
  vap.iv_opmode = IEEE80211_M_WDS;
  ieee80211_build_mgmt_header(&vap, &peer, wh, 0x88, sa, da, bs);
  EXPECT_EQ(wh[1], 0x03);
  EXPECT_TRUE(mgmt_addr_eq(wh + 10, vap.iv_myaddr) && mgmt_addr_eq(wh + 24, sa));
}

TEST_F(MgmtSend, DeauthAndDisassocGolden) {
  ASSERT_EQ(ieee80211_send_deauth(&peer, 3), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], hex("c000 0000 020000000002 020000000001 020000000001 0010 0300"));
  int done = 0;
  static int* done_p;
  done_p = &done;
  ASSERT_EQ(ieee80211_send_disassoc_with_callback(
                &peer, 8, [](ieee80211_vap*, mgmt_buf*, void*, const UCHAR*, const UCHAR*, const UCHAR*, ULONG st) {
                  *done_p = st == 0 ? 1 : -1;
                },
                nullptr),
            0);
  EXPECT_EQ(sent[1], hex("a000 0000 020000000002 020000000001 020000000001 1010 0800"));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(peer.ni_refcnt, 2);
}

TEST_F(MgmtSend, BroadcastDeauthUnderMfpCarriesAValidMmie) {
  install_bip(&vap, "4ea9543e09cf2b1eca66ffc58bdecbcf");
  vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  ASSERT_EQ(ieee80211_send_deauth(&bss, 7), 0);  // the BSS node: every station
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0];
  ASSERT_EQ(f.size(), 26u + 18u);
  EXPECT_TRUE(mgmt_is_bcast(f.data() + 4));
  EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 36), hex("4c10 0400 010000000000"));
  // A station holding the same integrity key accepts it once, and refuses the replay.
  static ieee80211_vap rxv;
  rxv = vap;
  rxv.iv_opmode = IEEE80211_M_STA;
  rxv.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE;
  rxv.iv_igtk.wk_keyrsc[0] = 0;
  EXPECT_EQ(ieee80211_is_mmie_valid(&rxv, &bss, f.data(), f.data() + f.size()), 1);
  EXPECT_EQ(ieee80211_is_mmie_valid(&rxv, &bss, f.data(), f.data() + f.size()), 0);
  EXPECT_NE(note().find("Replay Counter Failed"), std::string::npos);
  // A unicast one goes without the element.
  ieee80211_send_deauth(&peer, 7);
  EXPECT_EQ(sent[1].size(), 26u);
}

TEST_F(MgmtSend, AuthenticationAlgorithmAndProtectedBit) {
  peer.ni_authalg = 0;
  const UCHAR text[4] = {1, 2, 3, 4};
  ASSERT_EQ(ieee80211_send_auth(&peer, 3, 0, text, 4, nullptr, 0), 0);
  EXPECT_EQ(sent[0], hex("b040 0000 020000000002 020000000001 020000000001 0010 0000 0300 0000 1004 01020304"));
  ieee80211_send_auth(&peer, 1, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(sent[1][1], 0x00);
  ic.ic_roam_flag = 1;
  ieee80211_send_auth(&peer, 1, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(get16(sent[2].data() + 24), 2);
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_SHARED;
  peer.ni_authmode = 2;
  const UCHAR extra[3] = {0xDD, 1, 0x55};
  ieee80211_send_auth(&peer, 1, 0, nullptr, 0, extra, 3);
  EXPECT_EQ(get16(sent[3].data() + 24), 1);
  EXPECT_EQ(Bytes(sent[3].end() - 3, sent[3].end()), hex("dd0155"));
  // The vap's own address as the peer.
  EXPECT_EQ(ieee80211_send_auth(&bss, 1, 0, nullptr, 0, nullptr, 0), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(MgmtSend, NullDataOnlyOnTheHomeChannel) {
  vap.iv_opmode = IEEE80211_M_STA;
  ieee80211_channel other = chan;
  other.ic_ieee = 11;
  ic.ic_curchan = &other;
  EXPECT_EQ(ieee80211_send_nulldata(&bss, 1), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(note().find("cur_chan=11"), std::string::npos);
  EXPECT_NE(note().find("home_chan=6"), std::string::npos);
  ic.ic_curchan = &chan;
  bss.ni_ps_flags = IEEE80211_NODE_PS_PAUSED;  // forced send goes through the pause
  EXPECT_EQ(ieee80211_send_nulldata(&bss, 1), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], hex("4811 0000 020000000001 020000000001 020000000001 0010"));
}

TEST_F(MgmtSend, CommonSendOutcomes) {
  // Firmware failing: completed at once with status 1, the sender sees success.
  ULONG status = 99;
  static ULONG* status_p;
  status_p = &status;
  auto cb = [](ieee80211_vap*, mgmt_buf*, void*, const UCHAR*, const UCHAR*, const UCHAR*, ULONG st) {
    *status_p = st;
  };
  vap.iv_target_failure = 1;
  EXPECT_EQ(ieee80211_send_disassoc_with_callback(&peer, 1, cb, nullptr), 0);
  EXPECT_EQ(status, 1u);
  EXPECT_TRUE(sent.empty());
  vap.iv_target_failure = 0;
  // Radio refusal: invalid parameter, frame and reference released.
  mgtstart_result = 5;
  EXPECT_EQ(ieee80211_send_deauth(&peer, 1), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(peer.ni_refcnt, 2);
  // Refusal 2: the radio keeps the frame and its node reference, and completes it.
  mgtstart_result = 2;
  EXPECT_EQ(ieee80211_send_deauth(&peer, 1), 0);
  EXPECT_EQ(peer.ni_refcnt, 3);
  mgmt_tx_status ts = {0, 0};
  ieee80211_complete_wbuf(held.back(), &ts);
  held.pop_back();
  EXPECT_EQ(peer.ni_refcnt, 2);
  mgtstart_result = 0;
  // Output filter refusal, and a node paused for power save: not sent, reported as success.
  vap.iv_output_filter = [](ieee80211_vap*, mgmt_buf*) { return 1; };
  EXPECT_EQ(ieee80211_send_deauth(&peer, 1), 0);
  vap.iv_output_filter = nullptr;
  peer.ni_ps_flags = IEEE80211_NODE_PS_PAUSED;
  EXPECT_EQ(ieee80211_send_deauth(&peer, 1), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(peer.ni_ps_flags & IEEE80211_NODE_PS_PAUSED, 0u);
  EXPECT_EQ(peer.ni_refcnt, 2);
  // Empty pool.
  world.pool.Drain();
  EXPECT_EQ(ieee80211_send_deauth(&peer, 1), MGMT_STATUS_NO_RESOURCES);
  EXPECT_EQ(ieee80211_send_auth(&peer, 1, 0, nullptr, 0, nullptr, 0), MGMT_STATUS_NO_RESOURCES);
}

// The caller hears of every frame given to the sender exactly once: through its completion handler (with a
// failure when the frame was held back or could not go) when the result is 0, through an error result alone
// otherwise (callers report a refused send themselves).
// Frames arriving from the air take buffers of their own pool: a flood that holds every one of them leaves the
// senders their whole pool, a frame beyond the flood finds no buffer (and nothing else breaks), and every buffer
// goes back to the pool it came from.
TEST_F(MgmtSend, AFloodOfReceivedFramesLeavesTheSendersTheirBuffers) {
  const Bytes probe = hex("4000 0000 ffffffffffff 020000000002 ffffffffffff 0000 0000");
  for (ULONG i = 0; i < MgmtBufferPool::kRx; i++) ASSERT_NE(rx_keep(probe), nullptr) << i;
  EXPECT_EQ(world.pool.FreeRx(), 0u);
  EXPECT_EQ(ieee80211_mgmt_rx_buf_alloc(&ic, probe.data(), (ULONG)probe.size()), nullptr) << "the receive pool is dry";
  EXPECT_EQ(world.pool.FreeTx(), MgmtBufferPool::kTx);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ieee80211_send_deauth(&peer, 1), 0);
  EXPECT_EQ(sent.size(), 3u) << "the senders still build their frames";
  EXPECT_EQ(world.pool.FreeTx(), MgmtBufferPool::kTx) << "each sent frame went back to the transmit pool";
  for (mgmt_buf* b : kept) mgmt_buf_free(b);
  kept.clear();
  EXPECT_EQ(world.pool.FreeRx(), MgmtBufferPool::kRx);
}

TEST_F(MgmtSend, EveryFrameIsReportedExactlyOnce) {
  static std::vector<ULONG> completions;  // statuses the vap's transmit-completion event carried
  static std::vector<ULONG> callbacks;    // statuses the frames' own completion handlers got
  ASSERT_EQ(ieee80211_vap_register_input_event(
                &vap, MGMT_INPUT_EVENT_TX,
                [](ieee80211_vap*, ULONG, const UCHAR*, ieee80211_node*, ULONG status, void*) {
                  completions.push_back(status);
                },
                nullptr),
            0);
  auto cb = [](ieee80211_vap*, mgmt_buf*, void*, const UCHAR*, const UCHAR*, const UCHAR*, ULONG status) {
    callbacks.push_back(status);
  };
  const UCHAR bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const UCHAR body[2] = {4, 9};
  auto disassoc = [&] { return ieee80211_send_disassoc_with_callback(&peer, 1, cb, nullptr); };
  const std::vector<ULONG> failed{1}, none{};
  struct {
    const char* why;
    std::function<NTSTATUS()> send;
    NTSTATUS result;
    std::vector<ULONG> handler, events;
  } cases[] = {
      {"output filter",
       [&] {
         vap.iv_output_filter = [](ieee80211_vap*, mgmt_buf*) { return 1; };
         return disassoc();
       },
       0, failed, failed},
      {"power-save pause",
       [&] {
         peer.ni_ps_flags = IEEE80211_NODE_PS_PAUSED;
         return disassoc();
       },
       0, failed, failed},
      {"forced pause, raw action",
       [&] {
         vap.iv_forced_pause = 1;
         return ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, body, 2, cb, nullptr);
       },
       0, failed, failed},
      {"forced pause, null data",
       [&] {
         vap.iv_forced_pause = 1;
         return ieee80211_send_nulldata(&peer, 0);
       },
       0, none, failed},
      {"firmware failed",
       [&] {
         vap.iv_target_failure = 1;
         return disassoc();
       },
       0, failed, failed},
      {"radio refusal: the result is the report",
       [&] {
         mgtstart_result = 5;
         return disassoc();
       },
       MGMT_STATUS_INVALID_PARAMETER, none, none},
      {"radio without a command buffer: its completion is the report",
       [&] {
         mgtstart_result = 2;
         return disassoc();
       },
       0, failed, failed},
      {"raw action refused by the radio",
       [&] {
         mgtstart_result = 5;
         return ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, body, 2, cb, nullptr);
       },
       MGMT_STATUS_INVALID_PARAMETER, none, none},
  };
  for (const auto& c : cases) {
    completions.clear();
    callbacks.clear();
    EXPECT_EQ(c.send(), c.result) << c.why;
    vap.iv_output_filter = nullptr;
    vap.iv_forced_pause = 0;
    vap.iv_target_failure = 0;
    peer.ni_ps_flags = 0;
    mgtstart_result = 0;
    // A frame the radio kept completes later, failed.
    for (mgmt_buf* b : held) {
      mgmt_tx_status ts = {1, 0};
      ieee80211_complete_wbuf(b, &ts);
    }
    held.clear();
    EXPECT_EQ(callbacks, c.handler) << c.why;
    EXPECT_EQ(completions, c.events) << c.why;
    EXPECT_EQ(peer.ni_refcnt, 2) << c.why;  // the frame's node reference went with it
    EXPECT_EQ(bss.ni_refcnt, 2) << c.why;
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(MgmtSend, RawActionFrame) {
  const UCHAR body[3] = {4, 9, 1};
  const UCHAR bc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, body, 3, nullptr, nullptr), 0);
  EXPECT_EQ(sent[0], hex("d000 0000 ffffffffffff 020000000001 020000000001 0010 040901"));
  Bytes big(2476, 0);
  EXPECT_EQ(ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, big.data(), 2476, nullptr, nullptr),
            MGMT_STATUS_NO_RESOURCES);
  ASSERT_EQ(ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, big.data(), 2475, nullptr, nullptr), 0);
  EXPECT_EQ(sent[1].size(), 2499u);
  chan.ic_freq = 2437;
  EXPECT_EQ(wlan_vap_send_action_frame(&vap, 2412, nullptr, nullptr, bc, vap.iv_myaddr, nullptr, body, 3), 0);
  EXPECT_EQ(DebugLinesWith("Error: frequency does not match. req=2412, curr=2437\n"), 1);
  EXPECT_EQ(sent.size(), 3u);
  vap.iv_flags_ext2 = 0;  // not active
  EXPECT_EQ(ieee80211_vap_send_action_frame(&vap, bc, vap.iv_myaddr, nullptr, body, 3, nullptr, nullptr),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bss.ni_refcnt, 2);
}

TEST_F(MgmtSend, RsnFromApplicationElements) {
  Bytes ies = hex("dd05 0050f204 00 3014 0100 000fac04 0100 000fac04 0100 000fac02 0000");
  EXPECT_EQ(ieee80211_rsn_from_app_ie(&vap, ies.data(), (ULONG)ies.size()), 0);
  EXPECT_EQ(vap.iv_rsn.rsn_keymgmtset, MGMT_KEYMGMT_PSK);
  Bytes none = hex("dd05 0050f204 00 0001");
  EXPECT_EQ(ieee80211_rsn_from_app_ie(&vap, none.data(), (ULONG)none.size()), 1);
}

TEST_F(MgmtSend, TracingEventsWhenTheSessionAsksForThem) {
  vk::etw::Reset();
  ASSERT_EQ(EtwRegister(&MpEtwProviderGuid, nullptr, nullptr, &MpEtwRegHandle), STATUS_SUCCESS);
  vk::etw::Enable(MpEtwProviderGuid, 5, ~0ULL);  // a session listens; the driver's own enable bits decide
  const LONG saved = MpEtwEnableBits;
  ieee80211_send_deauth(&peer, 3);  // not enabled: nothing written
  EXPECT_TRUE(vk::etw::Events().empty());
  MpEtwEnableBits = (1L << (MpEtwEventDeauthSent.Id - 1)) | (1L << (MpEtwEventAuthSent.Id - 1));
  ieee80211_send_deauth(&peer, 3);
  ieee80211_send_auth(&peer, 2, 0, nullptr, 0, nullptr, 0);
  ieee80211_send_disassoc(&peer, 8);  // its event is not enabled
  auto events = vk::etw::Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].descriptor.Id, MpEtwEventDeauthSent.Id);
  ASSERT_EQ(events[0].fields.size(), 5u);
  EXPECT_EQ(events[0].fields[2], std::vector<uint8_t>(peer.ni_macaddr, peer.ni_macaddr + 6));
  EXPECT_EQ(events[0].fields[4], (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(events[1].descriptor.Id, MpEtwEventAuthSent.Id);
  ASSERT_EQ(events[1].fields.size(), 7u);
  EXPECT_EQ(events[1].fields[5], (std::vector<uint8_t>{2, 0}));  // sequence
  MpEtwEnableBits = saved;
  EtwUnregister(MpEtwRegHandle);
  MpEtwRegHandle = 0;
}

// A deleted vap's frames reach nobody; during a reset of the adapter the vap's state machines hear nothing of a
// frame (its transmit event) but the frame's owner still hears of it, once.
TEST_F(MgmtSend, CompletionsOfADeletedVapGoNowhereAndDuringAResetOnlyToTheirOwner) {
  static int callbacks, events;
  callbacks = 0;
  events = 0;
  ASSERT_EQ(ieee80211_vap_register_input_event(
                &vap, MGMT_INPUT_EVENT_TX,
                [](ieee80211_vap*, ULONG, const UCHAR*, ieee80211_node*, ULONG, void*) { events++; }, nullptr),
            0);
  auto cb = [](ieee80211_vap*, mgmt_buf*, void*, const UCHAR*, const UCHAR*, const UCHAR*, ULONG) { callbacks++; };
  complete_at_once = false;
  auto complete_held = [&] {
    mgmt_tx_status ok = {0, 0};
    ieee80211_complete_wbuf(held.back(), &ok);
    held.pop_back();
  };
  ASSERT_EQ(ieee80211_send_disassoc_with_callback(&peer, 1, cb, nullptr), 0);
  vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_DELETED;
  complete_held();
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(DebugLinesWith("vap is null node ni"), 1);
  vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_DELETED;
  ASSERT_EQ(ieee80211_send_disassoc_with_callback(&peer, 1, cb, nullptr), 0);
  MpAdapterSetStatus(adapter_, MP_ADAPTER_DOT11_RESET);
  complete_held();
  EXPECT_EQ(callbacks, 1) << "the frame's owner did not hear of it during the reset";
  EXPECT_EQ(events, 0) << "the vap's state machines heard of a frame during the reset";
  MpAdapterClearStatus(adapter_, MP_ADAPTER_DOT11_RESET);
  ASSERT_EQ(ieee80211_send_disassoc_with_callback(&peer, 1, cb, nullptr), 0);
  complete_held();
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(peer.ni_refcnt, 2);  // every frame gave its node reference back
}

}  // namespace
