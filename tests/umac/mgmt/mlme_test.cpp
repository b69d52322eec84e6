// The MLME of a station vap against a scripted access point (the world's peer): requests go out as frames the
// radio takes, responses come back through the receive path, and every outcome is read from the vap's MLME and
// miscellaneous tables.
#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "tests/umac/mgmt/sta_fixture.h"
#include "umac/core/channel.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/scan_table_internal.h"
#include "umac/mgmt/vap_state.h"

namespace {

struct Mlme : StaFixture {
  static Mlme* me;
  std::vector<Bytes> completed_frames;  // the response frames the completion slots carried

  static void KeepFrame(mgmt_buf* b) {
    if (b != nullptr) me->completed_frames.emplace_back(b->data, b->data + b->length);
  }

  void SetUp() override {
    StaFixture::SetUp();
    me = this;
    const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    peer.ni_rates.rs_nrates = sizeof(rates);
    std::memcpy(peer.ni_rates.rs_rates, rates, sizeof(rates));
    vap.iv_peer_assoc_status = MLME_PEER_ASSOC_OK;
    peer.ni_chan = nullptr;  // no rate set of the station's own to intersect with: the response's rates stand
    table.mlme_join_complete_infra = JoinComplete;
    table.mlme_auth_complete = AuthComplete;
    table.mlme_assoc_complete = AssocComplete;
    table.mlme_reassoc_complete = ReassocComplete;
    table.mlme_deauth_complete = DeauthComplete;
    table.mlme_disassoc_complete = DisassocComplete;
    misc.misc_beacon_miss = BeaconMiss;
    misc.misc_device_error = DeviceError;
    RegisterTables();
  }

  static void BeaconMiss(void*, ...) { Log("beacon_miss"); }
  static void DeviceError(void*, ...) { Log("device_error"); }
  static void JoinComplete(void*, ...);
  static void AuthComplete(void*, ...);
  static void AssocComplete(void*, ...);
  static void ReassocComplete(void*, ...);
  static void DeauthComplete(void*, ...);
  static void DisassocComplete(void*, ...);

  ieee80211_mlme_priv* mlme() { return ieee80211_mlme_of(&vap); }

  // A frame from the access point to the station, through the receive path.
  NTSTATUS from_ap(UCHAR fc0, const Bytes& body, const UCHAR* to = nullptr) {
    Bytes f = {fc0, 0, 0, 0};
    const UCHAR* a1 = to != nullptr ? to : vap.iv_myaddr;
    f.insert(f.end(), a1, a1 + 6);
    f.insert(f.end(), peer.ni_macaddr, peer.ni_macaddr + 6);
    f.insert(f.end(), peer.ni_macaddr, peer.ni_macaddr + 6);
    f.push_back(0x10);
    f.push_back(0x00);
    f.insert(f.end(), body.begin(), body.end());
    mgmt_buf* b = rx(f);
    mgmt_rx_status rs{};
    rs.rs_chains = 1;
    NTSTATUS r = ieee80211_recv_mgmt(&peer, b, fc0, &rs);
    mgmt_buf_free(b);
    return r;
  }
  // An association response body: capability, status, association id, then elements.
  static Bytes asresp(USHORT status, USHORT aid, const char* ies = "0108 8284 8b96 0c12 1824") {
    Bytes b = {0x01, 0x00, (UCHAR)status, (UCHAR)(status >> 8), (UCHAR)aid, (UCHAR)(aid >> 8)};
    Bytes e = hex(ies);
    b.insert(b.end(), e.begin(), e.end());
    return b;
  }
};
Mlme* Mlme::me = nullptr;

void Mlme::JoinComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  ULONG status = va_arg(ap, ULONG);
  va_end(ap);
  Log("join %lx", (unsigned long)status);
}
void Mlme::AuthComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  ULONG status = va_arg(ap, ULONG);
  mgmt_buf* frame = va_arg(ap, mgmt_buf*);
  va_end(ap);
  KeepFrame(frame);
  Log("auth %lx%s", (unsigned long)status, frame != nullptr ? " +frame" : "");
}
void AssocLike(const char* name, va_list ap) {
  ULONG status = va_arg(ap, ULONG);
  ULONG aid = va_arg(ap, ULONG);
  mgmt_buf* frame = va_arg(ap, mgmt_buf*);
  Mlme::KeepFrame(frame);
  Mlme::Log("%s %lx aid %lu%s", name, (unsigned long)status, (unsigned long)aid, frame != nullptr ? " +frame" : "");
}
void Mlme::AssocComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  AssocLike("assoc", ap);
  va_end(ap);
}
void Mlme::ReassocComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  AssocLike("reassoc", ap);
  va_end(ap);
}
void Mlme::DeauthComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  const UCHAR* mac = va_arg(ap, const UCHAR*);
  va_end(ap);
  Log("deauth_done %02x", mac[5]);
}
void Mlme::DisassocComplete(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  const UCHAR* mac = va_arg(ap, const UCHAR*);
  ULONG reason = va_arg(ap, ULONG);
  va_end(ap);
  Log("disassoc_done %02x %lu", mac[5], (unsigned long)reason);
}

using Events = std::vector<std::string>;

// ----- Request record, time-out and cancel ---------------------------------------------------------------------------

// Each pending request ends through exactly one slot, with the time-out's status (16) or the cancel's (-1); a join
// still idle (its state 0) ends silently.
TEST_F(Mlme, TimeOutAndCancelEndEachRequestThroughItsOneSlot) {
  struct Case {
    ULONG request;
    LONG join_state;
    ULONG status;
    const char* expected;  // "" when nothing is delivered
  };
  const Case cases[] = {
      {MLME_REQ_NONE, 0, 16, ""},
      {MLME_REQ_JOIN_INFRA, 0, 16, ""},
      {MLME_REQ_JOIN_INFRA, 2, 16, "join 10"},
      {MLME_REQ_AUTH, 0, 16, "auth 10"},
      {MLME_REQ_ASSOC, 0, 0xFFFFFFFF, "assoc ffffffff aid 0"},
      {MLME_REQ_REASSOC, 0, 16, "reassoc 10 aid 0"},
  };
  for (const Case& c : cases) {
    events.clear();
    mlme()->im_request_type = (LONG)c.request;
    mlme()->im_join_state = c.join_state;
    mlme_timeout_callback(&vap, c.status);
    EXPECT_EQ(events, c.expected[0] != 0 ? Events{c.expected} : Events{}) << c.request << "/" << c.join_state;
    EXPECT_EQ(mlme()->im_request_type, (LONG)MLME_REQ_NONE);
  }
}

TEST_F(Mlme, EventListHoldsFourDistinctPairsInOrder) {
  static std::string order;
  order.clear();
  auto a = [](ieee80211_vap*, ieee80211_mlme_event* ev, void* arg) { order += (char)(size_t)arg; order += (char)('0' + ev->type); };
  ieee80211_mlme_event_handler h = a;
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'a'), 0);
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'a'), 0);  // replaces itself
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'b'), 0);
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'c'), 0);
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'d'), 0);
  EXPECT_EQ(ieee80211_mlme_register_event_handler(&vap, h, (void*)'e'), 0x3FFFFF66);
  ieee80211_mlme_event ev{MLME_EVENT_BEACON_MISS_CLEAR, 0, 0};
  ieee80211_mlme_deliver_event(mlme(), &ev);
  EXPECT_EQ(order, "a1b1c1d1");
  EXPECT_EQ(ieee80211_mlme_unregister_event_handler(&vap, h, (void*)'b'), 0);
  EXPECT_EQ(ieee80211_mlme_unregister_event_handler(&vap, h, (void*)'b'), 0x3FFFFFF3);
}

TEST_F(Mlme, ApplicationElementsReportTheirLengthAndRefuseShortBuffers) {
  const Bytes ie = hex("dd05 0050f2 0401");
  EXPECT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, ie.data(), (ULONG)ie.size()), 0);
  UCHAR out[16]{};
  ULONG len = 0;
  EXPECT_EQ(wlan_mlme_get_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, out, &len, (ULONG)ie.size() - 1),
            (NTSTATUS)0x80000005);
  EXPECT_EQ(len, ie.size());
  EXPECT_EQ(wlan_mlme_get_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, out, &len, sizeof(out)), 0);
  EXPECT_EQ(Bytes(out, out + len), ie);
  EXPECT_EQ(wlan_mlme_set_appie(&vap, 6, ie.data(), (ULONG)ie.size()), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_mlme_set_appie(&vap, 1, nullptr, 3), MGMT_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_mlme_get_appie(&vap, 1, out, &len, sizeof(out)), 0);
  EXPECT_EQ(len, 0u) << "a refused set leaves nothing behind";
}

// The connection mark: an open station opens its port at once, one that still runs its 4-way handshake leaves that
// to the pairwise key; a reset takes the mark, the BSS node and the vap down.
TEST_F(Mlme, ConnectionUpOpensThePortOnlyWithoutAHandshakeToCome) {
  static int port_open, left_run;
  port_open = left_run = 0;
  auto handler = [](ieee80211_vap*, ieee80211_vap_event* ev, void*) {
    port_open += ev->type == 12;
    left_run += ev->type == IEEE80211_VAP_LEFT_RUN;
  };
  ASSERT_EQ(wlan_vap_register_event_handler(&vap, handler, nullptr), 0);
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  wlan_mlme_connection_up(&vap);
  EXPECT_TRUE(wlan_mlme_is_connection_up(&vap));
  EXPECT_EQ(port_open, 0);
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
  wlan_mlme_connection_up(&vap);
  EXPECT_EQ(port_open, 1);
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  EXPECT_EQ(wlan_mlme_connection_reset(&vap), 0);
  EXPECT_FALSE(wlan_mlme_is_connection_up(&vap));
  EXPECT_EQ(vap.iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_STOPPING) << "the vap went down without stop";
  EXPECT_EQ(left_run, 1);
  EXPECT_EQ(peer.ni_table, nullptr) << "the BSS node left the table";
  wlan_vap_unregister_event_handler(&vap, handler, nullptr);
}

// ----- Authentication ------------------------------------------------------------------------------------------------

TEST_F(Mlme, OpenAuthenticationCompletesOnTheExpectedResponseOnly) {
  ASSERT_EQ(wlan_mlme_auth_request(&vap, 300), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0xB0);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].begin() + 30), hex("0000 0100 0000"));
  EXPECT_TRUE(wlan_mlme_operation_in_progress(&vap));
  from_ap(0xB0, hex("0000 0300 0000"));  // a sequence the station does not wait for
  EXPECT_TRUE(events.empty());
  from_ap(0xB0, hex("0000 0200 0000"));
  EXPECT_EQ(events, Events{"auth 0 +frame"});
  EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
  from_ap(0xB0, hex("0000 0200 0000"));  // a repeat finds no request
  EXPECT_EQ(events.size(), 1u);
}

// Shared key: the challenge of the second frame goes back in the third, and the fourth completes.
TEST_F(Mlme, SharedKeyAuthenticationAnswersTheChallenge) {
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_SHARED;
  ASSERT_EQ(wlan_mlme_auth_request(&vap, 300), 0);
  Bytes challenge(16 + 2);
  challenge[0] = 16;
  challenge[1] = 16;
  for (int i = 0; i < 16; ++i) challenge[2 + i] = (UCHAR)(0xA0 + i);
  Bytes second = hex("0100 0200 0000");
  second.insert(second.end(), challenge.begin(), challenge.end());
  from_ap(0xB0, second);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Bytes(sent[1].begin() + 24, sent[1].begin() + 30), hex("0100 0300 0000"));
  EXPECT_NE(std::search(sent[1].begin(), sent[1].end(), challenge.begin(), challenge.end()), sent[1].end());
  from_ap(0xB0, hex("0100 0200 0000"));  // the second frame again is not what the station waits for now
  EXPECT_TRUE(events.empty());
  from_ap(0xB0, hex("0100 0400 0000"));
  EXPECT_EQ(events, Events{"auth 0 +frame"});
}

// A cancel that lands while a response is being read (the response already stopped the request's timer, so the
// cancel finds no timer either) and that response end the request once between them. An authentication is taken
// by the cancel (it ends a pending authentication even without its timer); an association stays the response's.
TEST_F(Mlme, ACancelRacingAResponseEndsTheRequestOnce) {
  static const char* cancel_at = nullptr;
  static ieee80211_vap* racing = nullptr;
  racing = &vap;
  ic.ic_log = [](void*, const char* line) {
    if (cancel_at == nullptr || std::strstr(line, cancel_at) == nullptr) return;
    cancel_at = nullptr;
    wlan_mlme_cancel(racing);
  };
  const UCHAR prev[6] = {0x02, 0, 0, 0, 0, 0x77};
  struct Case {
    ULONG request;
    UCHAR fc0;
    Bytes body;
    const char* at;  // the note the response writes after its timer cancel
    const char* expected;
  };
  const Case cases[] = {
      {MLME_REQ_AUTH, 0xB0, hex("0000 0200 0000"), "mlme_auth_complete\n", "auth ffffffff"},
      {MLME_REQ_ASSOC, 0x10, asresp(0, 1), "APSD bit change", "assoc 0 aid 1 +frame"},
      {MLME_REQ_REASSOC, 0x30, asresp(0, 1), "APSD bit change", "reassoc 0 aid 1 +frame"},
  };
  for (const Case& c : cases) {
    events.clear();
    peer.ni_capinfo |= 0x0800;  // the response's capability drops APSD: noted while the response is read
    const NTSTATUS st = c.request == MLME_REQ_AUTH    ? wlan_mlme_auth_request(&vap, 300)
                        : c.request == MLME_REQ_ASSOC ? wlan_mlme_assoc_request(&vap, 300)
                                                      : wlan_mlme_reassoc_request(&vap, prev, 300);
    ASSERT_EQ(st, 0);
    cancel_at = c.at;
    from_ap(c.fc0, c.body);
    EXPECT_EQ(cancel_at, nullptr) << "the cancel ran inside the response";
    vk::kernel::AdvanceMs(400);
    EXPECT_EQ(events, Events{c.expected}) << c.request;
    EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
  }
  ic.ic_log = nullptr;
}

TEST_F(Mlme, SilentAccessPointTimesOutAndALateResponseIsDropped) {
  ASSERT_EQ(wlan_mlme_auth_request(&vap, 300), 0);
  vk::kernel::AdvanceMs(299);
  EXPECT_TRUE(events.empty());
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(events, Events{"auth 10"});
  from_ap(0xB0, hex("0000 0200 0000"));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Mlme, SendFailureEndsTheRequestAtOnce) {
  world.pool.Drain();
  EXPECT_EQ(wlan_mlme_auth_request(&vap, 300), MGMT_STATUS_NO_RESOURCES);
  EXPECT_EQ(wlan_mlme_assoc_request(&vap, 300), MGMT_STATUS_NO_RESOURCES);
  world.pool.Refill();
  EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
  vk::kernel::AdvanceMs(400);
  EXPECT_TRUE(events.empty()) << "no time-out follows a request that never went out";
  // Without a BSS node (a reset took it) no request can go out either: each says so, for no completion will come.
  ieee80211_node* held = vap.iv_bss;
  vap.iv_bss = nullptr;
  EXPECT_NE(wlan_mlme_auth_request(&vap, 300), 0);
  EXPECT_NE(wlan_mlme_assoc_request(&vap, 300), 0);
  EXPECT_NE(wlan_mlme_reassoc_request(&vap, peer.ni_macaddr, 300), 0);
  EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
  vap.iv_bss = held;
}

// ----- Association ---------------------------------------------------------------------------------------------------

TEST_F(Mlme, AssociationRequestsCarryTheirFieldsAndReassociationThePreviousAddress) {
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  const UCHAR prev[6] = {0x02, 0, 0, 0, 0, 0x77};
  wlan_mlme_cancel(&vap);
  ASSERT_EQ(wlan_mlme_reassoc_request(&vap, prev, 300), 0);
  ASSERT_EQ(sent.size(), 2u);
  const Bytes& a = sent[0];
  const Bytes& r = sent[1];
  EXPECT_EQ(a[0], 0x00);
  EXPECT_EQ(r[0], 0x20);
  EXPECT_EQ(a[24] & 0x01, 0x01) << "ESS";
  // Association: the SSID follows capability and listen interval; reassociation puts the old address between.
  EXPECT_EQ(Bytes(a.begin() + 28, a.begin() + 34), hex("0004 6f70 656e"));
  EXPECT_EQ(Bytes(r.begin() + 28, r.begin() + 34), Bytes(prev, prev + 6));
  EXPECT_EQ(Bytes(r.begin() + 34, r.begin() + 40), hex("0004 6f70 656e"));
  // Eight rates in the first element, the rest extended.
  EXPECT_EQ(Bytes(a.begin() + 34, a.begin() + 36), hex("0108"));
  EXPECT_EQ(Bytes(a.begin() + 44, a.begin() + 46), hex("3204"));
  EXPECT_EQ(events, Events{"assoc ffffffff aid 0"});
}

// With spectrum management the request announces it and carries power capability and supported channels after the
// rates; radio measurement is asked for when both sides offer it; admitted WMM traffic streams are asked for again;
// the application's general elements, then the request's own, end the frame; a fresh association admits no stream.
TEST_F(Mlme, AssociationRequestCarriesSpectrumMeasurementStreamsAndApplicationElements) {
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  vap.iv_flags2 |= IEEE80211_F2_DOTH | IEEE80211_F2_RRM;
  peer.ni_capinfo |= 0x1000;
  peer.ni_ext_flags |= IEEE80211_NODE_WMM;
  vap.iv_flags2 |= IEEE80211_FEATURE_WMM;
  ic.ic_channels[0] = chan;
  ic.ic_channel_count = 1;
  Bytes tspec = hex("dd3d 0050f2 0202 01");
  tspec.resize(63, 0);
  std::memcpy(ic.ic_tspec[0], tspec.data(), tspec.size());
  std::memset(ic.ic_tspec[1], 0, sizeof(ic.ic_tspec[1]));
  const Bytes req = hex("dd04 00112201");
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, req.data(), (ULONG)req.size()), 0);
  static UCHAR opt[] = {0xdd, 0x04, 0x00, 0x33, 0x44, 0x01};
  mlme()->im_optie.buf = opt;
  mlme()->im_optie.len = mlme()->im_optie.cap = sizeof(opt);
  std::memset(ic.ic_tid_up, 5, sizeof(ic.ic_tid_up));
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  mlme()->im_optie = {};
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& a = sent[0];
  const USHORT cap = (USHORT)(a[24] | a[25] << 8);
  EXPECT_EQ(cap & 0x1100, 0x1100) << "spectrum management and radio measurement";
  std::vector<Bytes> elements;
  for (size_t at = 28; at + 2 <= a.size() && at + 2 + a[at + 1] <= a.size(); at += 2 + a[at + 1])
    elements.emplace_back(a.begin() + (long)at, a.begin() + (long)at + 2 + a[at + 1]);
  ASSERT_GE(elements.size(), 6u);
  EXPECT_EQ(elements[0][0], 0);
  EXPECT_EQ(elements[1][0], 1);
  EXPECT_EQ(elements[2][0], 33) << "power capability";
  EXPECT_EQ(elements[3], hex("2402 0601")) << "supported channels";
  EXPECT_EQ(std::count(elements.begin(), elements.end(), tspec), 1);
  EXPECT_EQ(elements[elements.size() - 2], Bytes(opt, opt + sizeof(opt)));
  EXPECT_EQ(elements.back(), req);
  EXPECT_EQ(Bytes(ic.ic_tid_up, ic.ic_tid_up + 8), Bytes(8, 0xFF));
}

TEST_F(Mlme, AssociationResponsesByStatusAndAssociationId) {
  struct Case {
    USHORT status;
    USHORT aid;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0xC001, "assoc 0 aid 1 +frame"},
      {0, 2007, "assoc 0 aid 2007 +frame"},
      {0, 2008, "assoc 1 aid 2008 +frame"},
      {0, 0, "assoc 1 aid 0 +frame"},
      {17, 0, "assoc 11 aid 0 +frame"},
  };
  for (const Case& c : cases) {
    events.clear();
    ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
    EXPECT_EQ(from_ap(0x10, asresp(c.status, c.aid)), 0);
    EXPECT_EQ(events, Events{c.expected}) << c.status << "/" << c.aid;
  }
  EXPECT_EQ(peer.ni_associd, 2007u) << "the last accepted id";
}

TEST_F(Mlme, AcceptedAssociationWaitsForThePeerAssociationResult) {
  vap.iv_peer_assoc_status = MLME_PEER_ASSOC_PENDING;
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  vap.iv_peer_assoc_status = MLME_PEER_ASSOC_PENDING;
  from_ap(0x10, asresp(0, 5));
  EXPECT_TRUE(events.empty());
  ieee80211_mlme_sync_complete(&vap, 0, 0);  // still pending: nothing
  EXPECT_TRUE(events.empty());
  vap.iv_peer_assoc_status = MLME_PEER_ASSOC_OK;  // as the offload layer leaves it before the slot runs
  ieee80211_mlme_sync_complete(&vap, 0, 0);
  vk::kernel::Settle();  // delivered from a work item: the firmware's thread goes on at once
  EXPECT_EQ(events, Events{"assoc 0 aid 5 +frame"});
  ASSERT_EQ(completed_frames.size(), 1u);
  EXPECT_EQ(completed_frames[0][24 + 4], 5) << "the cloned response";
  // The firmware refused the peer: the failure comes at once.
  events.clear();
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  vap.iv_peer_assoc_status = MLME_PEER_ASSOC_FAILED;
  from_ap(0x10, asresp(0, 6));
  EXPECT_EQ(events, Events{"assoc ffffffff aid 6"});
}

// The response's elements set the BSS node up: HT from the standard element or, without one, from the pre-standard
// vendor form; VHT only in a phy mode that is neither legacy nor HT; the node's phy mode from the channel as far as
// its own elements reach; an extended station's HT BSS takes single MSDUs unless the radio checks peers one by one;
// a desired phy mode sets the node's width.
TEST_F(Mlme, AssociationResponseElementsSetTheNodesModeAndWidth) {
  const std::string rates = "0108 8c12 9824 b048 606c ";
  const std::string ht = "2d1a 0c00 17 ff000000000000000000000000000000 0000 00000000 00 ";
  const std::string prestd_ht = "dd1e 00904c33 0c00 17 ff000000000000000000000000000000 0000 00000000 00 ";
  const std::string vht = "bf0c 00000000 feff0000 feff0000 ";
  const ULONG k5gVht80 = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
  const ULONG k2gHt20 = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20;
  const struct {
    const char* name;
    ULONG chan_flags, cur_mode, des_mode;
    std::string ies;
    UCHAR amsdu_check;
    bool ht, vht;
    ULONG phymode, width, amsdu_limit;
  } rows[] = {
      {"VHT80 BSS in a VHT mode", k5gVht80, 19, 0, rates + ht + vht, 0, true, true, 19, 0, 1},
      {"the same BSS in an HT mode: no VHT", k5gVht80, 9, 0, rates + ht + vht, 0, true, false,
       IEEE80211_MODE_11NA_HT40, 0, 1},
      {"pre-standard HT alone", k2gHt20, 8, 0, rates + prestd_ht, 0, true, false, 8, 0, 1},
      {"no HT element: 11g, A-MSDU untouched", k2gHt20, 8, 0, rates, 0, false, false, 3, 0, 0},
      {"the radio checks peers: A-MSDU untouched", k2gHt20, 8, 0, rates + ht, 1, true, false, 8, 0, 0},
      {"a desired VHT80 mode: 80 MHz", k5gVht80, 19, 19, rates + ht + vht, 0, true, true, 19, 2, 1},
  };
  ieee80211_channel* kept_chan = vap.iv_bsschan;
  const ULONG kept_mode = vap.iv_cur_mode, kept_des = vap.iv_des_mode;
  ic.ic_vhtcap = 0x1;
  const USHORT kept_maps[3] = {ic.ic_vht_tx_mcs, ic.ic_vht_rx_mcs, ic.ic_vht_basic_mcs};
  ic.ic_vht_tx_mcs = ic.ic_vht_rx_mcs = 0xFFFE;  // one stream, MCS 0-9
  ic.ic_vht_basic_mcs = 0xFFFC;                  // one stream, MCS 0-7 required
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ieee80211_channel bc{};
    bc.ic_freq = (row.chan_flags & IEEE80211_CHAN_5GHZ) ? 5180 : 2437;
    bc.ic_ieee = (row.chan_flags & IEEE80211_CHAN_5GHZ) ? 36 : 6;
    bc.ic_flags = row.chan_flags;
    vap.iv_bsschan = &bc;
    vap.iv_cur_mode = row.cur_mode;
    vap.iv_des_mode = row.des_mode;
    vap.iv_amsdu_limit = 0;
    ic.ic_amsdu_peer_check = row.amsdu_check;
    ieee80211_node ni = peer;
    ni.ni_flags = 0;
    const Bytes ies = hex(row.ies.c_str());
    ASSERT_EQ(mlme_process_asresp_elements(&ni, ies.data(), (ULONG)ies.size()), 0) << note();
    EXPECT_EQ((ni.ni_flags & IEEE80211_NODE_HT) != 0, row.ht);
    EXPECT_EQ((ni.ni_flags & IEEE80211_NODE_VHT) != 0, row.vht);
    EXPECT_EQ(ni.ni_phymode, row.phymode);
    EXPECT_EQ(ni.ni_chwidth, row.width);
    EXPECT_EQ(vap.iv_amsdu_limit, row.amsdu_limit);
  }
  vap.iv_bsschan = kept_chan;
  vap.iv_cur_mode = kept_mode;
  vap.iv_des_mode = kept_des;
  ic.ic_vhtcap = 0;
  ic.ic_vht_tx_mcs = kept_maps[0];
  ic.ic_vht_rx_mcs = kept_maps[1];
  ic.ic_vht_basic_mcs = kept_maps[2];
  ic.ic_amsdu_peer_check = 0;
}

// A TSPEC in the response is kept; behind RIC data (a fast transition's resource request) it is admitted only when
// the RIC status is 0. The data path hears of the peer's QoS, and the maker's type-4 element is read.
TEST_F(Mlme, AssociationResponseTspecRicAndMakerElements) {
  static std::vector<ULONG> caps;
  caps.clear();
  ic.ic_node_update_caps = [](ieee80211_node*, ULONG selection) { caps.push_back(selection); };
  const std::string tspec = "dd3d 0050f2 0202 01 0a28 00" + std::string(104, '0') + " ";
  const struct {
    const char* name;
    std::string ies;
    bool admitted;
  } rows[] = {
      {"TSPEC alone: kept, not admitted", "0108 8284 8b96 0c12 1824 " + tspec, false},
      {"RIC status 0: admitted", "0108 8284 8b96 0c12 1824 3904 0101 0000 " + tspec, true},
      {"RIC refused: not admitted", "0108 8284 8b96 0c12 1824 3904 0101 2f00 " + tspec, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    caps.clear();
    std::memset(ic.ic_tid_up, 0xFF, sizeof(ic.ic_tid_up));
    std::memset(ic.ic_tspec, 0, sizeof(ic.ic_tspec));
    ieee80211_node ni = peer;
    ni.ni_flags = 0;
    Bytes ies = hex(row.ies.c_str());
    const Bytes maker = hex("dd09 001ca704 0000 0300 00");
    ies.insert(ies.end(), maker.begin(), maker.end());
    ASSERT_EQ(mlme_process_asresp_elements(&ni, ies.data(), (ULONG)ies.size()), 0);
    EXPECT_EQ(ic.ic_tspec[1][0], 0xdd) << "the TSPEC (TID 5) is kept";
    EXPECT_EQ(ic.ic_tid_up[5], row.admitted ? 5 : 0xFF);
    EXPECT_EQ(caps, std::vector<ULONG>{2});
    EXPECT_NE(ni.ni_flags & IEEE80211_NODE_MAKER_AGGR, 0u);
    EXPECT_NE(ni.ni_flags & IEEE80211_NODE_MAKER_CAP, 0u);
  }
  ic.ic_node_update_caps = nullptr;
}

// The join offers the BSS channel to the radio's access-point vaps: one with a desired channel in the same band may
// raise a legacy 2.4-GHz copy to HT20 or give it its own higher mode; an HT copy beside an HT40 access point, a copy
// of the other band, and station vaps leave it.
TEST_F(Mlme, TheJoinsChannelCopyFollowsAnAccessPointOfTheSameBand) {
  const ULONG k2gLegacy = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM;
  const ULONG k2gHt20 = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20;
  const ULONG k2gHt40 = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS;
  const ULONG k5gA = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
  const ULONG k5gHt40 = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS;
  const struct {
    const char* name;
    ULONG opmode, copy, ap, expected;
  } rows[] = {
      {"legacy 2.4 GHz becomes HT20", IEEE80211_M_HOSTAP, k2gLegacy, k2gHt20, 0x10080},
      {"HT beside an HT40 access point: kept", IEEE80211_M_HOSTAP, k2gHt20, k2gHt40, k2gHt20},
      {"5 GHz takes the access point's higher mode", IEEE80211_M_HOSTAP, k5gA, k5gHt40, k5gHt40},
      {"5 GHz beside a 2.4-GHz access point: kept", IEEE80211_M_HOSTAP, k5gA, k2gHt40, k5gA},
      {"2.4 GHz beside a 5-GHz access point: kept", IEEE80211_M_HOSTAP, k2gLegacy, k5gHt40, k2gLegacy},
      {"a station vap takes no part", IEEE80211_M_STA, k2gLegacy, k2gHt20, k2gLegacy},
  };
  const ULONG kept_opmode = vap.iv_opmode, kept_des = vap.iv_des_mode;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ieee80211_channel ap{};
    ap.ic_flags = row.ap;
    vap.iv_opmode = row.opmode;
    vap.iv_des_mode = IEEE80211_MODE_11NG_HT20;
    ieee80211_channel* kept_des_chan = vap.iv_des_chan[vap.iv_des_mode];
    vap.iv_des_chan[vap.iv_des_mode] = &ap;
    ieee80211_channel copy{};
    copy.ic_flags = row.copy;
    ieee80211_vap_iter_get_chan(&copy, &vap);
    EXPECT_EQ(copy.ic_flags, row.expected);
    vap.iv_des_chan[vap.iv_des_mode] = kept_des_chan;
  }
  vap.iv_opmode = kept_opmode;
  vap.iv_des_mode = kept_des;
}

// A response that finds the request's timer already gone (it fired; its callback has not ended the request yet)
// is dropped with its note, and completes nothing.
TEST_F(Mlme, AResponseAfterTheTimeOutIsDropped) {
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  ASSERT_TRUE(mlme_cancel_request_timer(mlme()));
  EXPECT_EQ(from_ap(0x10, asresp(0, 1)), 0);
  EXPECT_EQ(note(), "Timed-out already\n");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(peer.ni_associd, 0u);
}

TEST_F(Mlme, ResponsesOfTheWrongKindOrTooShortAreDropped) {
  ASSERT_EQ(wlan_mlme_assoc_request(&vap, 300), 0);
  const UCHAR other[6] = {0x02, 0, 0, 0, 0, 0x55};
  struct Case {
    UCHAR fc0;
    Bytes body;
    const UCHAR* to;
  };
  const Case cases[] = {
      {0x30, asresp(0, 1), nullptr},  // a reassociation response to an association request
      {0x10, asresp(0, 1), other},    // not for this station
      {0x10, hex("0100 0000 01"), nullptr},  // five of the six fixed bytes
      {0x10, hex(""), nullptr},
  };
  for (const Case& c : cases) from_ap(c.fc0, c.body, c.to);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(wlan_mlme_operation_in_progress(&vap));
  // Elements that run past the frame end count as absent: no rates, so the association fails.
  from_ap(0x10, asresp(0, 1, "0120 8284"));
  EXPECT_EQ(events, Events{"assoc 1 aid 1 +frame"});
}

// ----- Join --------------------------------------------------------------------------------------------------------

// A join from a scan entry: the vap takes the BSS's node and channel; the BSS's next beacon completes the join, and
// without one the join times out.
// A beacon of 02:00:00:00:0c:09, "home", rates, DS channel 6.
const char kHomeBeacon[] = "80000000 ffffffffffff 020000000c09 020000000c09 1000"
                           "0102030405060708 6400 0100 0004686f6d65 01088284 8b96 0c12 1824 030106";

// The home BSS's scan entry (referenced), heard on `b_chan`, an 802.11b channel: the beacon's mode (from its rates) is
// the channel's, as a beacon of the BSS must show.
ieee80211_scan_entry* HomeEntry(ieee80211_vap* vap, ieee80211_radio* ic, ieee80211_channel* b_chan) {
  *b_chan = ieee80211_channel{};
  b_chan->ic_freq = 2437;
  b_chan->ic_ieee = 6;
  b_chan->ic_flags = IEEE80211_CHAN_B;
  const Bytes beacon = hex(kHomeBeacon);
  return ieee80211_scan_table_update_with_ref(vap, beacon.data(), (ULONG)beacon.size(), 0x80, 40, b_chan,
                                              ic->ic_scan_table, 0);
}

TEST_F(Mlme, JoinCompletesOnTheBssBeaconOrTimesOut) {
  const Bytes beacon = hex(kHomeBeacon);
  ieee80211_channel b_chan;
  ieee80211_scan_entry* se = HomeEntry(&vap, &ic, &b_chan);
  ASSERT_NE(se, nullptr);
  for (int round = 0; round < 2; ++round) {
    events.clear();
    ASSERT_EQ(wlan_mlme_join_infra(&vap, se, 500), 0);
    ieee80211_node* bss = ieee80211_ref_bss_node(&vap);
    ASSERT_NE(bss, nullptr);
    EXPECT_EQ(Bytes(bss->ni_bssid, bss->ni_bssid + 6), hex("020000000c09"));
    EXPECT_EQ(mlme()->im_join_state, MLME_JOIN_CONTINUED);
    if (round == 0) {
      // Another network under the same BSSID proves nothing: the join waits and beacon-miss keeps its last time.
      const Bytes away = hex("80000000 ffffffffffff 020000000c09 020000000c09 1000"
                             "0102030405060708 6400 0100 000461776179 01088284 8b96 0c12 1824 030106");
      ieee80211_scan_entry* other = ieee80211_scan_table_update_with_ref(
          &vap, away.data(), (ULONG)away.size(), 0x80, 40, &b_chan, ic.ic_scan_table, 0);
      ASSERT_NE(other, nullptr);
      const ULONGLONG last = vap.iv_last_beacon_ms;
      mgmt_buf* b = rx(away);
      ieee80211_recv_beacon_sta(bss, b, 0x80, nullptr, other);
      mgmt_buf_free(b);
      ieee80211_scan_entry_remove_reference(other, __func__, __LINE__);
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(vap.iv_last_beacon_ms, last);
      EXPECT_EQ(vap.iv_beacon_mismatch, 1);
      b = rx(beacon);
      ieee80211_recv_beacon_sta(bss, b, 0x80, nullptr, se);
      mgmt_buf_free(b);
      EXPECT_EQ(events, Events{"join 0"});
      vk::kernel::AdvanceMs(600);
      EXPECT_EQ(events.size(), 1u) << "the completed join's timer is gone";
    } else {
      vk::kernel::AdvanceMs(500);
      EXPECT_EQ(events, Events{"join 10"});
    }
    EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
    ieee80211_free_node(bss);
  }
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  ieee80211_node_set_bss(&vap, ieee80211_ref_node(&peer));
  ieee80211_scan_table_flush(ic.ic_scan_table);  // the entries and the radio point at the local channel
  ic.ic_curchan = vap.iv_bsschan = &chan;
}

// The link rates the association reports: the firmware's HT rate scaled by the stream ratio (twice the transmit
// rate on a one-by-one link, the radio's maximum both ways when the firmware knows none), only on an HT channel
// in a phy mode that is not legacy and without a weak cipher the radio does not permit; else the best legacy rate.
ULONG g_fw_kbps;  // what the firmware gives as the node's maximum PHY rate
LONG_PTR FirmwareMaxPhyRate(void*, ...) { return (LONG_PTR)g_fw_kbps; }

TEST_F(Mlme, LinkRatesFollowTheFirmwaresRateTheStreamsAndTheChannel) {
  ic.ic_node_get_maxphyrate = &FirmwareMaxPhyRate;
  ieee80211_channel ht_chan{};
  ht_chan.ic_freq = 2437;
  ht_chan.ic_ieee = 6;
  ht_chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20;
  ieee80211_channel b_chan = ht_chan;
  b_chan.ic_flags = IEEE80211_CHAN_B;
  const struct {
    const char* name;
    bool ht_channel;
    ULONG cur_mode;
    UCHAR tx_chains, rx_chains;
    ULONG fw;
    bool wep;
    ULONG rx, tx;
  } rows[] = {
      {"1x1: receive twice the transmit rate", true, 7, 0x1, 0x1, 150000, false, 300000000, 150000000},
      {"1x2: receive by the stream ratio", true, 7, 0x1, 0x3, 150000, false, 300000000, 150000000},
      {"no firmware rate: the radio's maximum both ways", true, 7, 0x1, 0x1, 0, false, 150000000, 150000000},
      {"WEP without the radio's permission: legacy", true, 7, 0x1, 0x1, 150000, true, 54000000, 54000000},
      {"a legacy phy mode: legacy", true, 3, 0x1, 0x1, 150000, false, 54000000, 54000000},
      {"no HT channel: legacy", false, 7, 0x1, 0x1, 150000, false, 54000000, 54000000},
  };
  ieee80211_channel* kept_chan = vap.iv_bsschan;
  const ULONG kept_mode = vap.iv_cur_mode, kept_flags = vap.iv_flags, kept_uc = vap.iv_rsn.rsn_ucastcipherset;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ieee80211_node ni = peer;
    ni.ni_rates.rs_nrates = 2;
    ni.ni_rates.rs_rates[0] = 0x82;
    ni.ni_rates.rs_rates[1] = 108;  // 54 Mbit/s
    ni.ni_htrates.rs_nrates = 1;
    ni.ni_htrates.rs_rates[0] = 7;
    vap.iv_bsschan = row.ht_channel ? &ht_chan : &b_chan;
    vap.iv_cur_mode = row.cur_mode;
    ic.ic_tx_chainmask = row.tx_chains;
    ic.ic_rx_chainmask = row.rx_chains;
    g_fw_kbps = row.fw;
    if (row.wep) {
      vap.iv_flags |= IEEE80211_F_PRIVACY;
      vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
    }
    ULONG rx = 0, tx = 0;
    mlme_get_linkrate(&ni, &rx, &tx);
    EXPECT_EQ(rx, row.rx);
    EXPECT_EQ(tx, row.tx);
    vap.iv_flags = kept_flags;
    vap.iv_rsn.rsn_ucastcipherset = kept_uc;
  }
  // With the radio's option, the transmit rate is reported as the receive rate.
  vap.iv_bsschan = &ht_chan;
  vap.iv_cur_mode = 7;
  ic.ic_tx_chainmask = ic.ic_rx_chainmask = 0x1;
  g_fw_kbps = 150000;
  ic.ic_linkrate_tx_as_rx = 1;
  ieee80211_node ni = peer;
  ni.ni_htrates.rs_nrates = 1;
  ni.ni_htrates.rs_rates[0] = 7;
  ULONG rx = 0, tx = 0;
  mlme_get_linkrate(&ni, &rx, &tx);
  EXPECT_EQ(tx, 300000000u);
  EXPECT_EQ(rx, 300000000u);
  ic.ic_linkrate_tx_as_rx = 0;
  // Nothing negotiated: the vap's best rate in the radio's mode, or, with the radio's capability flag, the maximum
  // PHY rate by streams.
  ni.ni_rates.rs_nrates = 0;
  ni.ni_htrates.rs_nrates = 0;
  ic.ic_radio_hwcaps |= IEEE80211_HWCAP_LINKRATE_BY_STREAMS;
  mlme_get_linkrate(&ni, &rx, &tx);
  EXPECT_EQ(tx, 150000000u);
  EXPECT_EQ(rx, 150000000u);
  ic.ic_radio_hwcaps &= ~IEEE80211_HWCAP_LINKRATE_BY_STREAMS;
  vap.iv_bsschan = kept_chan;
  vap.iv_cur_mode = kept_mode;
  ic.ic_node_get_maxphyrate = nullptr;
}

// The join takes the BSS's protection, preamble and slot time into the radio: protection when the ERP element asks
// for it, in the radio's default mode, told to the firmware either way; short slot on a 2.4-GHz HT channel even
// when the BSS's capability does not offer it.
TEST_F(Mlme, TheJoinTakesTheBsssProtectionAndSlotTime) {
  static int updates;
  ic.ic_get_protmode = [](ieee80211_radio*) -> ULONG { return 2; };
  ic.ic_update_protmode = [](ieee80211_vap*) -> int { return ++updates; };
  const struct {
    const char* name;
    ULONG chan_flags;
    const char* erp;  // the ERP element's byte
    bool protection, barker, short_slot;
    UCHAR protmode;
  } rows[] = {
      {"11b, no protection asked", IEEE80211_CHAN_B, "00", false, false, false, 0},
      {"11b, protection and long preambles asked", IEEE80211_CHAN_B, "06", true, true, false, 2},
      {"2.4-GHz HT: short slot though the BSS offers none", IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, "02", true,
       false, true, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ieee80211_channel b_chan{};
    b_chan.ic_freq = 2437;
    b_chan.ic_ieee = 6;
    b_chan.ic_flags = row.chan_flags;
    const Bytes beacon = hex((std::string(kHomeBeacon) + " 2a01" + row.erp).c_str());
    ieee80211_scan_entry* se = ieee80211_scan_table_update_with_ref(&vap, beacon.data(), (ULONG)beacon.size(), 0x80, 40,
                                                                    &b_chan, ic.ic_scan_table, 0);
    ASSERT_NE(se, nullptr);
    ic.ic_radio_flags.set(IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER | IEEE80211_F_SHSLOT);
    ic.ic_protmode = 9;
    updates = 0;
    ASSERT_EQ(wlan_mlme_join_infra(&vap, se, 500), 0);
    EXPECT_EQ((ic.ic_radio_flags & IEEE80211_F_USEPROT) != 0, row.protection);
    EXPECT_EQ(ic.ic_protmode, row.protmode);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ((ic.ic_radio_flags & IEEE80211_F_USEBARKER) != 0, row.barker);
    EXPECT_EQ((ic.ic_radio_flags & IEEE80211_F_SHSLOT) != 0, row.short_slot);
    wlan_mlme_cancel(&vap);
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    ieee80211_node_set_bss(&vap, ieee80211_ref_node(&peer));
    ieee80211_scan_table_flush(ic.ic_scan_table);
    ic.ic_curchan = vap.iv_bsschan = &chan;
  }
  ic.ic_get_protmode = nullptr;
  ic.ic_update_protmode = nullptr;
}

// A vdev start the firmware channel refuses at once (a command that cannot be sent) fails the join where it is
// asked: the request is over then, so a later cancel (the port's abort or disconnect) finds no join to end and
// gives no second completion to a port that already counted the first.
TEST_F(Mlme, AJoinWhoseStartFailsAtOnceLeavesNoRequestBehind) {
  ieee80211_channel b_chan;
  ieee80211_scan_entry* se = HomeEntry(&vap, &ic, &b_chan);
  ASSERT_NE(se, nullptr);
  static ieee80211_resmgr_ops ops{};
  static ieee80211_resmgr rm{&ops};
  ops.vap_start = [](ieee80211_resmgr*, ieee80211_vap*, ieee80211_channel*) -> NTSTATUS {
    return (NTSTATUS)0xC000000D;
  };
  ic.ic_resmgr = &rm;
  events.clear();
  EXPECT_EQ((ULONG)wlan_mlme_join_infra(&vap, se, 500), 0xC000000Du);
  EXPECT_FALSE(wlan_mlme_operation_in_progress(&vap));
  wlan_mlme_cancel(&vap);
  vk::kernel::AdvanceMs(600);
  EXPECT_TRUE(events.empty()) << events.front();
  ic.ic_resmgr = nullptr;
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  ieee80211_node_set_bss(&vap, ieee80211_ref_node(&peer));
  ieee80211_scan_table_flush(ic.ic_scan_table);
  ic.ic_curchan = vap.iv_bsschan = &chan;
}

// The associated BSS's beacons carry its protection and preamble, and whether it still offers WMM: a beacon without
// any WMM element while U-APSD is in use ends the association with reason 32.
TEST_F(Mlme, OwnBssBeaconsUpdateProtectionAndDropAnAssociationThatLostWmm) {
  const Bytes beacon = hex("80000000 ffffffffffff 020000000002 020000000002 1000"
                           "0102030405060708 6400 0100 00046f70656e 01088284 8b96 0c12 1824 030106 2a0106");
  ieee80211_scan_entry* se = ieee80211_scan_table_update_with_ref(&vap, beacon.data(), (ULONG)beacon.size(), 0x80,
                                                                  40, &chan, ic.ic_scan_table, 0);
  ASSERT_NE(se, nullptr);
  ASSERT_EQ(wlan_scan_entry_erpinfo(se), 0x06);
  peer.ni_associd = 1;
  peer.ni_erp = 0;
  peer.ni_flags |= IEEE80211_NODE_UAPSD_ON;
  ic.ic_radio_flags.clear(IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER);
  mgmt_buf* b = rx(beacon);
  ieee80211_recv_beacon_sta(&peer, b, 0x80, nullptr, se);
  EXPECT_EQ(ic.ic_radio_flags & (IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER),
            IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER);
  EXPECT_EQ(peer.ni_erp, 0x06);
  EXPECT_EQ(events, Events{"deauth_ind 32"});
  EXPECT_EQ(peer.ni_flags & IEEE80211_NODE_UAPSD_ON, 0u);
  // The same beacon again changes nothing more.
  ieee80211_recv_beacon_sta(&peer, b, 0x80, nullptr, se);
  EXPECT_EQ(events.size(), 1u);
  mgmt_buf_free(b);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  peer.ni_associd = 0;
}

// An entry of a VHT mode serves the node modes of its band's narrower channels; other modes only themselves.
TEST_F(Mlme, PhyModeCompatibilityOfABeaconWithTheAssociation) {
  const Bytes beacon = hex("80000000 ffffffffffff 020000000c09 020000000c09 1000"
                           "0102030405060708 6400 0100 0004686f6d65 01088284 8b96 0c12 1824 030106");
  ieee80211_scan_entry* se = ieee80211_scan_table_update_with_ref(&vap, beacon.data(), (ULONG)beacon.size(), 0x80,
                                                                  40, &chan, ic.ic_scan_table, 0);
  ASSERT_NE(se, nullptr);
  struct Case {
    ULONG entry_mode;
    ULONG node_flags;
    ULONG node_mode;
    int compatible;
  };
  const ULONG g = IEEE80211_CHAN_2GHZ, a = IEEE80211_CHAN_5GHZ;
  const Case cases[] = {
      {IEEE80211_MODE_11G, g | IEEE80211_CHAN_OFDM, IEEE80211_MODE_11G, 1},
      {IEEE80211_MODE_11A, g | IEEE80211_CHAN_OFDM, IEEE80211_MODE_11G, 0},
      {IEEE80211_MODE_11AC_VHT20, a | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NA_HT20, 1},
      {IEEE80211_MODE_11AC_VHT20, a | IEEE80211_CHAN_HT40PLUS, IEEE80211_MODE_11NA_HT40PLUS, 0},
      {IEEE80211_MODE_11AC_VHT80, a | IEEE80211_CHAN_HT40PLUS, IEEE80211_MODE_11NA_HT40PLUS, 1},
      {IEEE80211_MODE_11AC_VHT80, g | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NG_HT20, 0},
      {IEEE80211_MODE_11AC_VHT20_2G, g | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NG_HT20, 1},
      {IEEE80211_MODE_11AC_VHT20_2G, a | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NA_HT20, 0},
      {IEEE80211_MODE_11NG_HT20, g | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NG_HT20, 1},
      {IEEE80211_MODE_11NA_HT20, g | IEEE80211_CHAN_HT20, IEEE80211_MODE_11NG_HT20, 0},
  };
  ieee80211_channel c{};
  peer.ni_chan = &c;
  for (const Case& k : cases) {
    c.ic_flags = k.node_flags;
    ASSERT_EQ(ieee80211_chan2mode(&c), k.node_mode) << std::hex << k.node_flags;
    se->se_phymode = k.entry_mode;
    EXPECT_EQ(ieee80211_phymode_compatible(se, &peer), k.compatible) << k.entry_mode << " serving " << k.node_mode;
  }
  peer.ni_chan = nullptr;
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// ----- Deauthentication, disassociation, link loss ---------------------------------------------------------------

TEST_F(Mlme, DeauthenticationRequestsAndIndications) {
  const UCHAR unknown[6] = {0x02, 0, 0, 0, 0, 0x66};
  EXPECT_EQ(wlan_mlme_deauth_request(&vap, unknown, 3), (int)0xC000009A);
  EXPECT_EQ(wlan_mlme_deauth_request(&vap, peer.ni_macaddr, 3), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 0xC0);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0300"));
  EXPECT_EQ(wlan_mlme_disassoc_request(&vap, peer.ni_macaddr, 8), 0);
  const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(wlan_mlme_disassoc_request(&vap, bcast, 8), 0);  // a station has no stations to send away
  from_ap(0xC0, hex("0700"));
  from_ap(0xA0, hex("0400"));
  EXPECT_EQ(events, (Events{"deauth_done 02", "disassoc_done 02 8", "deauth_ind 7", "disassoc_ind 4"}));
  // A channel switch the station does not follow blocks the channel and ends the association; a flag of 0 changes
  // nothing.
  events.clear();
  ieee80211_mlme_recv_csa(&peer, 60000, 0);
  ieee80211_mlme_recv_csa(&peer, 60000, 1);
  EXPECT_EQ(events, (Events{"csa 60000", "disassoc_ind 1"}));
}

TEST_F(Mlme, SoftwareBeaconMissResetsTwiceThenTellsThePlatform) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  vap.iv_bmiss_count_for_reset = 3;
  ic.ic_bmiss_processing = 1;
  vk::kernel::AdvanceMs(1000);
  for (int i = 0; i < 3; ++i) ieee80211_vap_iter_beacon_miss(&vap, &vap);
  EXPECT_EQ(events, (Events{"device_error", "device_error", "beacon_miss"}));
  EXPECT_EQ(vap.iv_bmiss_count, 0u);
  // A beacon of the own BSS within the last 500 ms holds the count.
  events.clear();
  vap.iv_last_beacon_ms = KeQueryInterruptTime() / 10000 - 100;
  ieee80211_vap_iter_beacon_miss(&vap, &vap);
  EXPECT_TRUE(events.empty());
  // The firmware's beacon miss goes to the platform at once.
  ieee80211_mlme_sta_bmiss_ind(&vap);
  EXPECT_EQ(events, Events{"beacon_miss"});
}

// ----- AP-list settings ----------------------------------------------------------------------------------------------

using ApList = MgmtFixture;

TEST_F(ApList, DesiredBssidsWildcardAndLimits) {
  const UCHAR a[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR b[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  auto list = [&]() {
    std::vector<Bytes> out;
    for (ULONG i = 0; i < wlan_aplist_get_desired_bssid_count(&vap); ++i) {
      UCHAR* p = nullptr;
      EXPECT_EQ(wlan_aplist_get_desired_bssid(&vap, i, &p), 0);
      out.emplace_back(p, p + 6);
    }
    return out;
  };
  // Defaults: the wildcard alone.
  EXPECT_EQ(list(), (std::vector<Bytes>{hex("ffffffffffff")}));
  EXPECT_TRUE(ieee80211_aplist_get_accept_any_bssid(&vap));
  // An all-zero entry stands for any BSSID.
  const UCHAR zero_then_a[2][6] = {{0, 0, 0, 0, 0, 0}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  ASSERT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 2, zero_then_a), 0);
  EXPECT_EQ(list(), (std::vector<Bytes>{hex("ffffffffffff"), hex("001122334455")}));
  EXPECT_TRUE(ieee80211_aplist_get_accept_any_bssid(&vap));
  // Specific BSSIDs only; nine entries are refused and change nothing.
  const UCHAR ab[2][6] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66}};
  ASSERT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 2, ab), 0);
  UCHAR nine[9][6] = {};
  EXPECT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 9, nine), (NTSTATUS)0x7FFFFFFB);
  EXPECT_FALSE(ieee80211_aplist_get_accept_any_bssid(&vap));
  EXPECT_TRUE(ieee80211_aplist_is_desired_bssid(&vap, a));
  EXPECT_TRUE(ieee80211_aplist_is_desired_bssid(&vap, b));
  UCHAR* p = nullptr;
  EXPECT_EQ(wlan_aplist_get_desired_bssid(&vap, 2, &p), (NTSTATUS)0x7FFFFFFB);
  // A list of none accepts nothing; the wildcard reset accepts everything again.
  ASSERT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 0, ab), 0);
  EXPECT_FALSE(ieee80211_aplist_get_accept_any_bssid(&vap));
  EXPECT_FALSE(ieee80211_aplist_is_desired_bssid(&vap, a));
  wlan_aplist_set_desired_bssid_wildcard(&vap);
  EXPECT_TRUE(ieee80211_aplist_get_accept_any_bssid(&vap));
  EXPECT_EQ(list(), (std::vector<Bytes>{hex("ffffffffffff")}));
  // Attach refuses a second record; detach frees it once.
  EXPECT_EQ(ieee80211_aplist_vattach(&vap.iv_aplist, nullptr), IEEE80211_STATUS_NOT_FOUND);
  PVOID none = nullptr;
  EXPECT_EQ(ieee80211_aplist_vdetach(&none), IEEE80211_STATUS_NOT_FOUND);
}

}  // namespace

namespace {

// ----- Traffic streams ------------------------------------------------------------------------------------------------

TEST_F(Mlme, AddtsAndDeltsCarryTheStreamsTspecAndTheSendsResult) {
  ieee80211_wme_tspec ts{};
  ts.ts_traffic_type = 1;
  ts.ts_tid = 5;
  ts.ts_direction = 3;
  ts.ts_acc_policy_edca = 1;
  ts.ts_aggregation = 1;
  ts.ts_psb = 1;
  ts.ts_up = 6;
  ts.ts_ack_policy = 1;
  ts.ts_nom_msdu = 0x0102;
  ts.ts_max_msdu = 0x0304;
  ts.ts_min_svc = 0x11223344;
  ts.ts_min_phy = 0x05060708;
  ts.ts_surplus_bw = 0x0A0B;
  ts.ts_medium_time = 0x0C0D;
  sent.clear();
  EXPECT_EQ(wlan_send_addts(&vap, peer.ni_macaddr, &ts), 0);
  EXPECT_EQ(wlan_send_delts(&vap, peer.ni_macaddr, &ts), 0);
  ASSERT_EQ(sent.size(), 2u);
  // Behind the header: category 17, the action, the dialog token, the status, then the TSPEC element.
  const Bytes head = hex("DD3D 0050F2 02 02 01 EB 76 00 0201 0403 44332211");
  for (const Bytes& f : sent) {
    ASSERT_EQ(f.size(), 24u + 4 + 63);
    EXPECT_EQ(f[24], 17);
    EXPECT_EQ(f[27], 0);
    const Bytes tspec(f.begin() + 28, f.end());
    EXPECT_EQ(Bytes(tspec.begin(), tspec.begin() + (long)head.size()), head);
    EXPECT_EQ(Bytes(tspec.begin() + 55, tspec.begin() + 61), hex("08070605 0B0A"));
  }
  EXPECT_EQ(sent[0][25], 0);  // ADDTS request, dialog token 1, no medium time
  EXPECT_EQ(sent[0][26], 1);
  EXPECT_EQ(Bytes(sent[0].end() - 2, sent[0].end()), hex("0000"));
  EXPECT_EQ(sent[1][25], 2);  // DELTS, dialog token 0, the stream's medium time
  EXPECT_EQ(sent[1][26], 0);
  EXPECT_EQ(Bytes(sent[1].end() - 2, sent[1].end()), hex("0D0C"));
  // A send the radio refused is reported; without a node to send to nothing goes out.
  mgtstart_result = 1;
  EXPECT_EQ(wlan_send_addts(&vap, peer.ni_macaddr, &ts), (NTSTATUS)0xC000000D);
  mgtstart_result = 0;
  sent.clear();
  ieee80211_node* bss = vap.iv_bss;
  vap.iv_bss = nullptr;
  EXPECT_EQ(wlan_send_addts(&vap, peer.ni_macaddr, &ts), (NTSTATUS)0xC000000D);
  EXPECT_EQ(wlan_send_delts(&vap, peer.ni_macaddr, &ts), (NTSTATUS)0xC000000D);
  vap.iv_bss = bss;
  EXPECT_TRUE(sent.empty());
}

}  // namespace
