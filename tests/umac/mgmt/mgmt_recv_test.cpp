// Management receive, protected management frames and SA Query, transmit classification and completion.
#include <cstdarg>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/vap.h"

namespace {

struct MgmtRecv : StackStandin {
  // A frame from the peer (address 2) to address 1, BSSID the vap's.
  Bytes frame(UCHAR fc0, UCHAR fc1, const char* a1, const char* body) {
    Bytes f = {fc0, fc1, 0, 0};
    Bytes d = hex(a1);
    f.insert(f.end(), d.begin(), d.end());
    f.insert(f.end(), peer.ni_macaddr, peer.ni_macaddr + 6);
    f.insert(f.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
    f.push_back(0x10);
    f.push_back(0x00);
    Bytes b = hex(body);
    f.insert(f.end(), b.begin(), b.end());
    return f;
  }
  NTSTATUS deliver(const Bytes& f, ULONG subtype, ieee80211_node* ni = nullptr) {
    mgmt_buf* b = rx(f);
    mgmt_rx_status rs{};
    rs.rs_rssi_ctl[0] = 40;
    rs.rs_chains = 1;
    NTSTATUS r = ieee80211_recv_mgmt(ni != nullptr ? ni : &peer, b, subtype, &rs);
    mgmt_buf_free(b);
    return r;
  }
  void use_pmf() {
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE | MGMT_RSNCAP_MFP_REQUIRED;
    peer.ni_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
    install_bip(&vap, "4ea9543e09cf2b1eca66ffc58bdecbcf");
  }
  // A second access-point vap of the radio with its bss node; the result is an open authentication request from
  // the peer addressed to it.
  ieee80211_vap second{};
  ieee80211_node second_bss{};
  Bytes second_access_point() {
    const UCHAR addr2[6] = {0x02, 0, 0, 0, 0, 0x0A};
    AddVap(&second, IEEE80211_M_HOSTAP, addr2);
    second.iv_bss = &second_bss;
    world.InsertNode(&second_bss, &second, addr2);
    std::memcpy(second_bss.ni_bssid, addr2, 6);
    Bytes f = frame(0xB0, 0, "02000000000a", "0000 0100 0000");
    std::memcpy(f.data() + 16, addr2, 6);
    return f;
  }
  void drop_second_access_point() {
    world.RemoveNode(&second_bss);
    NdisFreeSpinLock(&second_bss.ni_lock);
  }
  // SA Query requests sent so far.
  size_t queries() const {
    size_t n = 0;
    for (const Bytes& s : sent)
      if (s.size() >= 26 && s[0] == 0xD0 && s[24] == 8 && s[25] == 0) ++n;
    return n;
  }
};

TEST_F(MgmtRecv, HandlerTable) {
  static int hits;
  hits = 0;
  auto h = [](ieee80211_node*, const UCHAR*, ULONG, void*) {
    hits++;
    self->calls.push_back("handler");
  };
  auto other = [](ieee80211_node*, const UCHAR*, ULONG, void*) {};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ieee80211_register_mgmt_handler(&vap, (void*)(intptr_t)i, h, 0x80), 0);
  EXPECT_EQ(ieee80211_register_mgmt_handler(&vap, nullptr, other, 0x80), MGMT_STATUS_NO_RESOURCES);
  EXPECT_EQ(ieee80211_unregister_mgmt_handler(&vap, nullptr, other, 0x80), MGMT_STATUS_NOT_FOUND);
  EXPECT_EQ(ieee80211_unregister_mgmt_handler(&vap, (void*)1, h, 0x50), MGMT_STATUS_NOT_FOUND);
  for (int i = 1; i < 10; ++i) ASSERT_EQ(ieee80211_unregister_mgmt_handler(&vap, (void*)(intptr_t)i, h, 0x80), 0);
  // A beacon reaches the handler first, then the beacon intake.
  EXPECT_EQ(deliver(frame(0x80, 0, "ffffffffffff", "0000000000000000 6400 0104 0000 010182"), 0x80), 0);
  EXPECT_EQ(hits, 1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "handler");
  EXPECT_EQ(calls[1], "beacon");
  deliver(frame(0x50, 0, "020000000001", "0000000000000000 6400 0104"), 0x50);
  EXPECT_EQ(hits, 1);  // registered for beacons only
}

TEST_F(MgmtRecv, ShortAndUnprotectedFrames) {
  EXPECT_EQ(deliver(frame(0xD0, 0, "020000000001", "04"), 0xD0), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(vap.iv_stats.is_rx_discard, 1u);
  Bytes tiny(20, 0);
  EXPECT_EQ(deliver(tiny, 0x80), MGMT_STATUS_INVALID_PARAMETER);
  use_pmf();
  // An unprotected SA Query is dropped under protection; another category is not.
  EXPECT_EQ(deliver(frame(0xD0, 0, "020000000001", "0801 3412"), 0xD0), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(deliver(frame(0xD0, 0, "020000000001", "0400 01"), 0xD0), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "action");
}

// With protection in force every robust action frame must come protected, in an action frame or an action no-ack
// frame; the categories that are not robust pass unprotected.
TEST_F(MgmtRecv, UnprotectedRobustActionFramesAreDroppedUnderProtection) {
  use_pmf();
  struct {
    UCHAR category;
    bool robust;
  } cases[] = {{0, true},  {1, true},  {3, true},   {5, true},   {8, true},    {10, true},
               {126, true}, {4, false}, {7, false}, {11, false}, {21, false}, {127, false}, {0x84, false}};
  for (UCHAR subtype : {MGMT_FC0_ACTION, MGMT_FC0_ACTION_NOACK}) {
    for (const auto& c : cases) {
      calls.clear();
      Bytes body = {c.category, 0, 0};
      Bytes f = frame(subtype, 0, "020000000001", "");
      f.insert(f.end(), body.begin(), body.end());
      const std::string what = std::to_string(subtype) + "/" + std::to_string(c.category);
      EXPECT_EQ(deliver(f, subtype), c.robust ? MGMT_STATUS_INVALID_PARAMETER : 0) << what;
      EXPECT_EQ(calls.size(), c.robust ? 0u : 1u) << what;
    }
  }
  // A protected action no-ack frame is decrypted like an action frame: without a key it goes no further.
  calls.clear();
  Bytes sealed =
      frame(MGMT_FC0_ACTION_NOACK, MGMT_FC1_PROTECTED, "020000000001", "0102030405060708 0400 0102030405060708");
  EXPECT_EQ(deliver(sealed, MGMT_FC0_ACTION_NOACK), MGMT_STATUS_DECRYPT_FAILED);
  EXPECT_TRUE(calls.empty());
  // Without protection in force, every category reaches the action routine.
  vap.iv_rsn.rsn_caps = 0;
  peer.ni_rsn.rsn_caps = 0;
  EXPECT_EQ(deliver(frame(MGMT_FC0_ACTION, 0, "020000000001", "0800 1234"), MGMT_FC0_ACTION), 0);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(MgmtRecv, ProtectedFrames) {
  // A protected deauthentication from a peer without a key: a decryption failure.
  Bytes f = frame(0xC0, 0x40, "020000000001", "0102030405060708 0700 0102030405060708");
  EXPECT_EQ(deliver(f, 0xC0), MGMT_STATUS_DECRYPT_FAILED);
  EXPECT_EQ(vap.iv_stats.mfp_failed[0], 1u);
  EXPECT_EQ(peer.ni_decrypt_fail, 1u);
  EXPECT_TRUE(calls.empty());
  // Under protection, from the access point the station is associated with, with their pairwise key: decrypted
  // by the cipher and handled.
  use_pmf();
  vap.iv_bss = &peer;
  ASSERT_TRUE(world.SetPairwiseKey(&peer, IEEE80211_CIPHER_AES_CCM));
  Bytes sealed = mgmt_test::MgmtWorld::Protect(&peer, frame(0xC0, 0x40, "020000000001", "0700"));
  ASSERT_EQ(sealed.size(), 26u + 16u);
  EXPECT_EQ(deliver(sealed, 0xC0), 0);
  EXPECT_EQ(vap.iv_stats.mfp_decrypted[0], 1u);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], 7);
  // The same frame again is a replay; a changed byte breaks its MIC.
  EXPECT_EQ(deliver(sealed, 0xC0), MGMT_STATUS_DECRYPT_FAILED);
  Bytes tampered = mgmt_test::MgmtWorld::Protect(&peer, frame(0xC0, 0x40, "020000000001", "0700"));
  tampered[32] ^= 1;
  EXPECT_EQ(deliver(tampered, 0xC0), MGMT_STATUS_DECRYPT_FAILED);
  EXPECT_EQ(reasons.size(), 1u);
  EXPECT_EQ(vap.iv_stats.mfp_failed[0], 3u);
  vap.iv_bss = &bss;
}

LONG_PTR bip_workaround_on(void*, ...) { return 1; }

TEST_F(MgmtRecv, UnprotectedGroupDeauthUnderPmf) {
  use_pmf();
  // A broadcast deauthentication signed with the group integrity key is acted on.
  static ieee80211_vap sender;
  sender = vap;
  sender.iv_igtk.wk_keytsc = 4;
  Bytes f = frame(0xC0, 0, "ffffffffffff", "0300");
  f.resize(f.size() + 18);
  ASSERT_NE(ieee80211_add_mmie(&sender, f.data(), 26), nullptr);
  EXPECT_EQ(deliver(f, 0xC0), 0);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], 3);
  EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 5u);
  // Reason 3 with a bad element: dropped.
  f[f.size() - 1] ^= 1;
  f[30] = 9;  // a fresh IPN, so only the MIC is wrong
  EXPECT_EQ(deliver(f, 0xC0), 0);  // the frame is taken; the routine refused it
  EXPECT_EQ(reasons.size(), 1u);
  EXPECT_NE(note().find("deauth frame is not encrypted"), std::string::npos);
  // Reason 7 with a bad element: an SA Query starts instead.
  f[24] = 7;
  EXPECT_EQ(deliver(f, 0xC0), 0);
  EXPECT_EQ(reasons.size(), 1u);
  EXPECT_EQ(vap.iv_sa_query_state, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0xD0);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].begin() + 26), hex("0800"));
  // The workaround flag after a wake refuses every group frame.
  ic.ic_wow_get_bip_workaround = bip_workaround_on;
  EXPECT_EQ(ieee80211_is_mmie_valid(&vap, &peer, f.data(), f.data() + f.size()), 0);
}

// Group-addressed frames under protection carry the integrity element: the key id must name the installed key,
// the IPN must rise strictly, the MIC must hold. A robust action frame to the whole BSS (a channel switch) is taken
// with a good element; without one, or addressed to us alone, it is dropped as unprotected.
TEST_F(MgmtRecv, GroupAddressedFramesAreCheckedByTheirIntegrityElement) {
  use_pmf();
  // The frame as the access point signs it: the IPN is the one after `ipn_before`, the key id `keyid`.
  auto signed_frame = [&](UCHAR fc0, const char* a1, const char* body, ULONGLONG ipn_before, USHORT keyid = 4) {
    static ieee80211_vap sender;
    sender = vap;
    sender.iv_igtk.wk_keytsc = ipn_before;
    sender.iv_igtk.wk_keyix = keyid;
    Bytes f = frame(fc0, 0, a1, body);
    const size_t n = f.size();
    f.resize(n + 18);
    EXPECT_NE(ieee80211_add_mmie(&sender, f.data(), (ULONG)n), nullptr);
    return f;
  };
  auto valid = [&](const Bytes& f) { return ieee80211_is_mmie_valid(&vap, &peer, f.data(), f.data() + f.size()); };
  ASSERT_EQ(valid(signed_frame(0xC0, "ffffffffffff", "0300", 9)), 1);
  EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 10u);
  Bytes flipped = signed_frame(0xC0, "ffffffffffff", "0300", 10);
  flipped.back() ^= 1;
  struct {
    const char* what;
    Bytes f;
  } refused[] = {
      {"the IPN accepted last", signed_frame(0xC0, "ffffffffffff", "0300", 9)},
      {"a lower IPN", signed_frame(0xC0, "ffffffffffff", "0300", 5)},
      {"another key id", signed_frame(0xC0, "ffffffffffff", "0300", 10, 5)},
      {"a wrong MIC", flipped},
  };
  for (const auto& c : refused) EXPECT_EQ(valid(c.f), 0) << c.what;
  EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 10u);  // no refused frame moved the counter
  // A channel switch announced to the whole BSS: taken with its element, once.
  const char* csa = "0004 25 03 01 24 00";
  Bytes announce = signed_frame(MGMT_FC0_ACTION, "ffffffffffff", csa, 20);
  EXPECT_EQ(deliver(announce, MGMT_FC0_ACTION), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"action"});
  calls.clear();
  struct {
    const char* what;
    Bytes f;
  } dropped[] = {
      {"replayed", announce},
      {"without its element", frame(MGMT_FC0_ACTION, 0, "ffffffffffff", csa)},
      {"to us alone", signed_frame(MGMT_FC0_ACTION, "020000000001", csa, 30)},
      {"under another key id", signed_frame(MGMT_FC0_ACTION, "ffffffffffff", csa, 40, 5)},
  };
  for (const auto& c : dropped) EXPECT_EQ(deliver(c.f, MGMT_FC0_ACTION), MGMT_STATUS_INVALID_PARAMETER) << c.what;
  EXPECT_TRUE(calls.empty());
}

TEST_F(MgmtRecv, SaQueryGivesUpAfterTheCountAndAResponseStopsIt) {
  use_pmf();
  EXPECT_EQ(deliver(frame(0xC0, 0, "020000000001", "0600"), 0xC0), 0);
  ASSERT_EQ(vap.iv_sa_query_state, 1);
  EXPECT_EQ(vap.iv_sa_query_trigger, 0u);
  USHORT id = vap.iv_sa_query_id;
  EXPECT_EQ(queries(), 1u);
  // A request every 200 ms.
  vk::kernel::AdvanceMs(199);
  EXPECT_EQ(queries(), 1u);
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(queries(), 2u);
  vk::kernel::AdvanceMs(200);
  // A second unprotected frame during the query: another request, same identifier, count kept.
  EXPECT_EQ(deliver(frame(0xC0, 0, "020000000001", "0700"), 0xC0), 0);
  EXPECT_EQ(vap.iv_sa_query_id, id);
  EXPECT_EQ(vap.iv_sa_query_count, 2u);
  EXPECT_EQ(queries(), 4u);
  for (int i = 0; i < 24; ++i) vk::kernel::AdvanceMs(200);
  EXPECT_EQ(vap.iv_sa_query_count, 26u);
  EXPECT_TRUE(reasons.empty());
  vk::kernel::AdvanceMs(200);  // the 27th time-out
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], 7);
  EXPECT_EQ(calls.back(), "deauth");
  EXPECT_EQ(queries(), 28u);  // 27 requests in all from the query started first, plus the second trigger's
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(queries(), 28u);  // the timer is not armed again
  for (const Bytes& s : sent) EXPECT_EQ(get16(s.data() + 26), id);
  EXPECT_EQ(peer.ni_refcnt, 2);  // the world's and the table's
}

// Unprotected deauthentications that keep coming every 100 ms neither restart the query's 200-ms clock nor keep
// it from ending: the station acts on the deauthentication 27 x 200 ms after the query began.
TEST_F(MgmtRecv, SaQueryTriggersThatKeepComingDoNotPostponeItsEnd) {
  use_pmf();
  EXPECT_EQ(deliver(frame(0xC0, 0, "020000000001", "0700"), 0xC0), 0);
  ASSERT_EQ(vap.iv_sa_query_state, 1);
  for (int i = 0; i < 53 && reasons.empty(); ++i) {
    vk::kernel::AdvanceMs(100);
    deliver(frame(0xC0, 0, "020000000001", "0700"), 0xC0);
  }
  EXPECT_TRUE(reasons.empty()) << "not before 5.4 s";
  vk::kernel::AdvanceMs(100);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], 7);
}

TEST_F(MgmtRecv, SaQueryResponseAndNonStation) {
  use_pmf();
  deliver(frame(0xC0, 0, "020000000001", "0700"), 0xC0);
  USHORT id = vap.iv_sa_query_id;
  UCHAR wrong[4] = {8, 1, (UCHAR)(id + 1), (UCHAR)(id >> 8)};
  ieee80211_recv_sa_query_rsp(&vap, wrong, 4);
  EXPECT_EQ(vap.iv_sa_query_state, 1);
  EXPECT_NE(note().find("Mismatched"), std::string::npos);
  UCHAR right[4] = {8, 1, (UCHAR)id, (UCHAR)(id >> 8)};
  ieee80211_recv_sa_query_rsp(&vap, right, 4);
  EXPECT_EQ(vap.iv_sa_query_state, 0);
  size_t before = queries();
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(queries(), before);  // the response stopped the timer
  // Disassociation triggers remember their kind.
  deliver(frame(0xA0, 0, "020000000001", "0600"), 0xA0);
  EXPECT_EQ(vap.iv_sa_query_trigger, 1u);
  // A down state refuses new queries; an access point never queries.
  vap.iv_sa_query_state = 2;
  size_t n = sent.size();
  deliver(frame(0xC0, 0, "020000000001", "0700"), 0xC0);
  EXPECT_EQ(sent.size(), n);
  vap.iv_sa_query_state = 0;
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  EXPECT_EQ(ieee80211_sta_deauth_send_sa_query(&peer), 0);
  EXPECT_EQ(vap.iv_sa_query_state, 0);
  // No node for the queried address at time-out: the query ends.
  vap.iv_opmode = IEEE80211_M_STA;
  ieee80211_sta_deauth_send_sa_query(&peer);
  vap.iv_sa_query_mac[5] ^= 0xFF;
  vk::kernel::AdvanceMs(200);
  EXPECT_EQ(vap.iv_sa_query_state, 0);
  // The peer leaving its BSS stops a running query.
  ieee80211_sta_deauth_send_sa_query(&peer);
  world.RemoveNode(&peer);
  EXPECT_EQ(vap.iv_sa_query_state, 2);
  before = queries();
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(queries(), before);
}

TEST_F(MgmtRecv, DeauthChecks) {
  // Unicast to someone else, and a body without the reason.
  EXPECT_EQ(ieee80211_recv_deauth(&peer, rx_keep(frame(0xC0, 0, "020000000009", "0300")), 0xC0),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_recv_deauth(&peer, rx_keep(frame(0xC0, 0, "020000000001", "03")), 0xC0),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_recv_disassoc(&peer, rx_keep(frame(0xA0, 0, "020000000001", "0800")), 0xA0), 0);
  EXPECT_EQ(calls.back(), "disassoc");
}

TEST_F(MgmtRecv, AuthenticationReceive) {
  EXPECT_EQ(deliver(frame(0xB0, 0, "020000000001", "0000 0100 0000"), 0xB0), 0);
  EXPECT_EQ(calls.back(), "auth 0/1/0");
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(frame(0xB0, 0, "020000000001", "0000 0100")), 0xB0, nullptr),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(frame(0xB0, 0, "020000000001", "0100 0200 0000 1008 0102")), 0xB0,
                                nullptr),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_NE(note().find("too long"), std::string::npos);
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(frame(0xB0, 0, "020000000001", "0100 0200 0000")), 0xB0, nullptr),
            MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_NE(note().find("no challenge"), std::string::npos);
  EXPECT_EQ(vap.iv_stats.is_rx_auth_fail, 2u);
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(frame(0xB0, 0, "020000000001", "0100 0200 0000 1002 0102")), 0xB0,
                                nullptr),
            0);
  EXPECT_EQ(calls.back(), "auth 1/2/2");
  // A refused exchange needs no challenge.
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(frame(0xB0, 0, "020000000001", "0100 0200 0d00")), 0xB0, nullptr), 0);
}

std::vector<ULONG> g_disassoc_reasons;
void disassoc_indication(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  (void)va_arg(ap, const UCHAR*);
  g_disassoc_reasons.push_back(va_arg(ap, ULONG));
  va_end(ap);
}

TEST_F(MgmtRecv, AuthenticationToAnotherAccessPointVapMovesTheStation) {
  std::vector<ULONG>& reasons8 = g_disassoc_reasons;
  reasons8.clear();
  static const ieee80211_mlme_event_table table = [] {
    ieee80211_mlme_event_table t{};
    t.mlme_disassoc_indication = disassoc_indication;
    return t;
  }();
  vap.iv_mlme_evtable[0] = &table;
  Bytes f = second_access_point();
  // Under management frame protection the (unprotected, forgeable) frame moves nothing.
  vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  peer.ni_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(f), 0xB0, nullptr), 0);
  EXPECT_TRUE(reasons8.empty());
  EXPECT_NE(peer.ni_table, nullptr);
  vap.iv_rsn.rsn_caps = 0;
  peer.ni_rsn.rsn_caps = 0;
  EXPECT_EQ(ieee80211_recv_auth(&peer, rx_keep(f), 0xB0, nullptr), 0);
  ASSERT_EQ(reasons8.size(), 1u);
  EXPECT_EQ(reasons8[0], 8u);
  EXPECT_EQ(calls.back(), "auth 0/1/0");
  EXPECT_EQ(second_bss.ni_refcnt, 2);
  EXPECT_EQ(peer.ni_refcnt, 1);  // left the table; the world's reference is the one left
  EXPECT_EQ(peer.ni_table, nullptr);
  vap.iv_mlme_evtable[0] = nullptr;
  drop_second_access_point();
}

// A station of an access point that goes away by moving to another access-point vap, or by a kick after failed
// frames, leaves the association: the counts its join raised come down again.
TEST_F(MgmtRecv, StationsLeavingByAMoveOrAKickAreCountedOut) {
  static ULONG aid_bitmap[2];
  std::memset(aid_bitmap, 0, sizeof(aid_bitmap));
  vap.iv_aid_bitmap = aid_bitmap;
  vap.iv_max_aid = 32;
  vap.iv_max_sta = 8;
  Bytes auth = second_access_point();
  for (const char* how : {"move", "kick"}) {
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 0x33};
    ieee80211_node* sta = ieee80211_alloc_node(&ic.ic_sta, &vap, mac);
    ASSERT_NE(sta, nullptr);
    std::memcpy(sta->ni_bssid, vap.iv_myaddr, 6);
    sta->ni_capinfo = 0;  // needs the long slot time
    ASSERT_EQ(ieee80211_node_join(sta), 0) << how;
    EXPECT_EQ(vap.iv_sta_assoc, 1) << how;
    EXPECT_EQ(ic.ic_sta_assoc, 1) << how;
    EXPECT_EQ(ic.ic_longslotsta, 1) << how;
    if (how[0] == 'm') {
      EXPECT_EQ(ieee80211_recv_auth(sta, rx_keep(auth), 0xB0, nullptr), 0);
    } else {
      ieee80211_kick_node(sta);
    }
    EXPECT_EQ(sta->ni_table, nullptr) << how;
    EXPECT_EQ(vap.iv_sta_assoc, 0) << how;
    EXPECT_EQ(ic.ic_sta_assoc, 0) << how;
    EXPECT_EQ(ic.ic_longslotsta, 0) << how;
    ieee80211_free_node(sta);
  }
  vap.iv_aid_bitmap = nullptr;
  drop_second_access_point();
}

TEST_F(MgmtRecv, SsidTableAndPeerList) {
  const ULONG des_len = 3;
  std::memcpy(vap.iv_des_ssid[0], &des_len, 4);
  std::memcpy(vap.iv_des_ssid[0] + 4, "lab", 3);
  auto beacon_with = [&](int ssid, int peer_last) {
    vap.iv_last_bcn_ssid_len = 4;
    std::memcpy(vap.iv_last_bcn_ssid, &ssid, 4);
    peer.ni_macaddr[5] = (UCHAR)peer_last;
    deliver(frame(0x80, 0, "ffffffffffff", "0000000000000000 6400 0104"), 0x80);
  };
  for (int i = 0; i < 100; ++i) beacon_with(1000 + i, 2);
  EXPECT_EQ(vap.iv_rx_ssid_count, 100);
  beacon_with(1099, 2);  // known: refreshed in place, the full table is not restarted
  EXPECT_EQ(vap.iv_rx_ssid_count, 100);
  beacon_with(5000, 2);
  EXPECT_EQ(vap.iv_rx_ssid_count, 1);
  int v;
  std::memcpy(&v, vap.iv_rx_ssid[0].ssid, 4);
  EXPECT_EQ(v, 5000);
  EXPECT_EQ(vap.iv_rx_ssid[0].rssi[0], 40);
  EXPECT_EQ(vap.iv_peer_count, 0);  // not the desired SSID
  vap.iv_last_bcn_ssid_len = 3;
  std::memcpy(vap.iv_last_bcn_ssid, "lab", 3);
  for (int p = 1; p <= 9; ++p) {
    peer.ni_macaddr[5] = (UCHAR)p;
    deliver(frame(0x80, 0, "ffffffffffff", "0000000000000000 6400 0104"), 0x80);
    deliver(frame(0x80, 0, "ffffffffffff", "0000000000000000 6400 0104"), 0x80);  // heard twice, listed once
  }
  EXPECT_EQ(vap.iv_peer_count, 1);
  EXPECT_EQ(vap.iv_peers[0][5], 9);
  EXPECT_EQ(vap.iv_peers[7][5], 8);
}

TEST_F(MgmtRecv, ClassificationWithAdmissionControl) {
  vap.iv_opmode = IEEE80211_M_STA;
  peer.ni_flags = IEEE80211_NODE_QOS;
  mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&ic, nullptr, 16);
  struct {
    UCHAR up;
    UCHAR acm_vi, acm_be, acm_vo;
    ULONG ac;
    UCHAR tid;
  } cases[] = {{5, 0, 0, 0, 2, 5}, {5, 1, 0, 0, 0, 0}, {5, 1, 1, 0, 1, 1}, {7, 1, 0, 1, 0, 0},
               {0, 0, 0, 0, 0, 0}, {2, 1, 1, 1, 1, 2}, {6, 0, 0, 1, 2, 5}};
  for (const auto& c : cases) {
    ic.ic_wme.wme_bss_params[2].acm = c.acm_vi;
    ic.ic_wme.wme_bss_params[0].acm = c.acm_be;
    ic.ic_wme.wme_bss_params[3].acm = c.acm_vo;
    b->user_priority = c.up;
    ieee80211_classify_tx_ac(&peer, b, 0);
    EXPECT_EQ(b->ac, c.ac) << int(c.up);
    EXPECT_EQ(b->tid, c.tid) << int(c.up);
  }
  ic.ic_admit_override = 1;
  b->user_priority = 5;
  ieee80211_classify_tx_ac(&peer, b, 0);
  EXPECT_EQ(b->ac, 2u);
  b->flags = MGMT_BUF_F_VOICE;
  ieee80211_classify_tx_ac(&peer, b, 0);
  EXPECT_EQ(b->tid, 7);
  b->flags = 0;
  // The WMM power-save test arrangement (vap flag 0x20000000 with option 0x2000): untagged best effort goes as
  // background, and a completion takes the held-back trailer back in.
  vap.iv_flags |= 0x20000000u;
  vap.iv_options |= 0x2000u;
  b->user_priority = 0;
  ieee80211_classify_tx_ac(&peer, b, 0);
  EXPECT_EQ(b->ac, 1u);
  EXPECT_EQ(b->tid, 1);
  b->user_priority = 3;  // tagged best effort stays
  ieee80211_classify_tx_ac(&peer, b, 0);
  EXPECT_EQ(b->ac, 0u);
  mgmt_buf* t = ieee80211_mgmt_rx_buf_alloc(&ic, nullptr, 40);
  t->length = 30;
  t->flags = MGMT_BUF_F_TRAILER;
  static ULONG completed_len;
  completed_len = 0;
  mgmt_buf_set_complete_handler(t, [](ieee80211_vap*, mgmt_buf* done, void*, const UCHAR*, const UCHAR*, const UCHAR*,
                                      ULONG) { completed_len = done->length; }, nullptr);
  t->ni = ieee80211_ref_node(&peer);
  mgmt_tx_status ok = {0, 0};
  ieee80211_complete_wbuf(t, &ok);
  EXPECT_EQ(completed_len, 34u);
  vap.iv_flags &= ~0x20000000u;
  peer.ni_flags = 0;
  ieee80211_classify_tx_ac(&peer, b, 0);
  EXPECT_EQ(b->ac, 0u);
  EXPECT_EQ(b->tid, 0);
  mgmt_buf_free(b);
}

TEST_F(MgmtRecv, KickAfterConsecutiveFailures) {
  static std::vector<USHORT> kicked;
  kicked.clear();
  static const ieee80211_mlme_event_table table = [] {
    ieee80211_mlme_event_table t{};
    t.mlme_deauth_indication = [](void*, const UCHAR*, USHORT reason, ULONG) { kicked.push_back(reason); };
    return t;
  }();
  vap.iv_mlme_evtable[1] = &table;
  vap.iv_kick_threshold = 3;
  // A station the node table allocated (it is freed when its last reference goes).
  const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 0x33};
  ieee80211_node* sta = ieee80211_alloc_node(&ic.ic_sta, &vap, mac);
  ASSERT_NE(sta, nullptr);
  std::memcpy(sta->ni_bssid, vap.iv_myaddr, 6);
  complete_at_once = false;
  auto send_and_complete = [&](ULONG status) {
    ieee80211_send_deauth(sta, 1);
    mgmt_buf* b = held.back();
    held.pop_back();
    mgmt_tx_status ts = {status, 0};
    ieee80211_complete_wbuf(b, &ts);
  };
  send_and_complete(2);
  send_and_complete(2);
  send_and_complete(0);  // an acknowledged frame restarts the count
  send_and_complete(2);
  send_and_complete(2);
  EXPECT_TRUE(kicked.empty());
  send_and_complete(2);
  ASSERT_EQ(kicked.size(), 1u);
  EXPECT_EQ(kicked[0], 1);
  EXPECT_EQ(sta->ni_consecutive_fail, 0);
  EXPECT_EQ(sta->ni_table, nullptr);  // the kick made it leave
  EXPECT_EQ(sta->ni_refcnt, 1);       // ours
  EXPECT_EQ(vap.iv_stats.is_tx_frames[0], 1u);
  EXPECT_EQ(ic.ic_phy_stats[0].excessive_retries, 5u);
  EXPECT_EQ(ic.ic_phy_stats[0].tx_frames, 1u);
  // A kicked station with an association id is deauthenticated at once, through a temporary node (whatever
  // references to its own node remain); its release later sends nothing more.
  sta->ni_associd = 1;
  for (int i = 0; i < 3; ++i) send_and_complete(2);
  EXPECT_EQ(sta->ni_deauth_on_release, 0u);
  ASSERT_EQ(held.size(), 1u);  // the deauthentication of the temporary node, though we still hold the station
  EXPECT_EQ(held.back()->data[0], 0xC0);
  EXPECT_EQ(Bytes(held.back()->data + 4, held.back()->data + 10), Bytes(mac, mac + 6));
  EXPECT_EQ(get16(held.back()->data + 24), 2);
  mgmt_tx_status ok = {0, 0};
  ieee80211_complete_wbuf(held.back(), &ok);
  held.pop_back();
  ieee80211_send_deauth(sta, 1);
  mgmt_buf* last = held.back();
  held.pop_back();
  ieee80211_free_node(sta);  // the frame's reference is the last
  ieee80211_complete_wbuf(last, &ok);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(bss.ni_refcnt, 2);  // the temporary node gave its bss reference back
  vap.iv_mlme_evtable[1] = nullptr;
}

}  // namespace
