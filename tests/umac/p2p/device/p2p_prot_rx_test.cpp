// Received P2P action frames through the device vap: which are indicated, with which validity and context, which
// are dropped, and a response ending the wait for it.
#include <cstring>
#include <vector>

#include "core/hsm.h"
#include "p2p_prot_module_fixture.h"
#include "umac/p2p/p2p_act_frame.h"

namespace p2pdev {
namespace {

const uint8_t kSa[6] = {0x02, 0x0C, 0, 0, 0, 0x05};
const uint8_t kOther[6] = {0x02, 0x0C, 0, 0, 0, 0x06};

Bytes DevInfo(const uint8_t* addr) {
  return Cat({Bytes(addr, addr + 6), {0x01, 0x88, 0, 10, 0, 0x50, 0xF2, 4, 0, 5, 0, 0x10, 0x11, 0, 2, 'p', 'k'}});
}
Bytes Chan(uint8_t ch) { return {'U', 'S', 4, 81, ch}; }

// A P2P public action frame of the subtype with the attributes, sent to the device.
Bytes P2pAction(const uint8_t* da, uint8_t subtype, const Bytes& attrs, uint8_t token = 9) {
  return Cat({Header(0xD0, da, kSa, kSa), {4, 9, 0x50, 0x6F, 0x9A, 9, subtype, token}, P2pIe(attrs)});
}

class P2pProtRxTest : public P2pProtModuleTest {
 protected:
  void Rx(const Bytes& frame) {
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    ASSERT_NE(buf, nullptr);
    memcpy(buf->data, frame.data(), frame.size());
    buf->length = static_cast<ULONG>(frame.size());
    buf->ni = ieee80211_ref_bss_node(prot->vap);
    mgmt_rx_status rs{};
    rs.rs_freq = 2437;
    rs.rs_chan = ic->ic_curchan;
    ieee80211_p2p_input_filter_mgmt(prot->vap, buf, 0xD0, 0, &rs);
    ieee80211_free_node(buf->ni);
    buf->ni = nullptr;
    mgmt_buf_free(buf);
    vk::kernel::Settle();
  }
  std::vector<RxInd> Indications() {
    std::lock_guard<std::mutex> lk(ev_mu);
    return rx_ind;
  }
  Bytes GoNegReqAttrs(uint8_t intent, const uint8_t* dev, bool listen = true) {
    Bytes a = Cat({Attr(2, {0x25, 0}), Attr(4, {intent}), Attr(5, {10, 10})});
    if (listen) a = Cat({a, Attr(6, Chan(6))});
    return Cat({a, Attr(17, Chan(6)), Attr(11, {'U', 'S', 4, 81, 2, 1, 6}), Attr(9, Bytes(kSa, kSa + 6)),
                Attr(13, DevInfo(dev))});
  }
  // Our GO Negotiation Request to the peer on its listen channel 6 (dialog token 30).
  p2p_act_frame_req GoNegRequestToPeer() {
    p2p_act_frame_req req{};
    req.frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
    req.prot = prot;
    req.target.listen_chan = 6;
    req.u.go_neg_req.dialog_token = 30;
    memcpy(req.u.go_neg_req.peer_addr, kSa, 6);
    req.u.go_neg_req.send_timeout = 2000;
    req.u.go_neg_req.intent = 7 << 1;
    return req;
  }
  // The module's scan for what it last asked reports `type`.
  void ReportLastScan(ULONG type) {
    const ScanStart s = Starts().back();
    Event(type, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
  }
  // Our GO Negotiation Response (dialog token 40) to the peer's request that `ctx` records, naming a listen of
  // `dwell_ms` after its answer; `ctx` must outlive the exchange.
  void SendGoNegResponseToPeer(rx_context* ctx, uint32_t dwell_ms = 0) {
    *ctx = rx_context{};
    ctx->valid = 1;
    ctx->freq = 2437;
    ctx->peer_go_intent = 3 << 1;
    ctx->frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
    p2p_act_frame_req resp{};
    resp.frame_type = P2P_ACT_FRAME_GO_NEG_RESP;
    resp.prot = prot;
    resp.post_ack_dwell_ms = dwell_ms;
    resp.u.go_neg_resp.dialog_token = 40;
    memcpy(resp.u.go_neg_resp.peer_addr, kSa, 6);
    resp.u.go_neg_resp.req_context = ctx;
    resp.u.go_neg_resp.intent = 7 << 1;
    resp.u.go_neg_resp.send_timeout = 2000;
    ASSERT_EQ(wlan_p2p_prot_tx_action_reply_fr(prot, &resp), STATUS_SUCCESS);
    vk::kernel::Settle();
  }
};

// Each request or response is indicated once, with the validity the validators give it and its context.
TEST_F(P2pProtRxTest, RequestsAndResponsesAreIndicatedWithTheirValidity) {
  const uint8_t* me = prot->vap->iv_myaddr;
  const Bytes group_peer = Attr(15, Cat({Bytes(kOther, kOther + 6), {'D', 'I', 'R', 'E', 'C', 'T', '-', 'q'}}));
  struct Case {
    const char* name;
    Bytes frame;
    uint32_t type;
    uint32_t valid;
  };
  const Case cases[] = {
      {"negotiation request", P2pAction(me, 0, GoNegReqAttrs(0x1F, kSa)), 1, 1},
      {"intent 16", P2pAction(me, 0, GoNegReqAttrs(0x20, kSa), 10), 1, 0},
      {"device info of another device", P2pAction(me, 0, GoNegReqAttrs(0x0E, kOther), 11), 1, 0},
      {"no listen channel", P2pAction(me, 0, GoNegReqAttrs(0x0E, kSa, false), 12), 1, 0},
      {"provision discovery without capability", P2pAction(me, 7, Attr(13, DevInfo(kSa)), 13), 4, 1},
      {"invitation joining without operating channel",
       P2pAction(me, 3, Cat({Attr(18, {0}), group_peer, Attr(11, {'U', 'S', 4, 81, 1, 6})}), 14), 6, 0},
      {"invitation without group", P2pAction(me, 3, Cat({Attr(18, {1}), Attr(11, {'U', 'S', 4, 81, 1, 6})}), 15), 6,
       0},
      {"invitation reinvoking a group",
       P2pAction(me, 3, Cat({Attr(18, {1}), group_peer, Attr(11, {'U', 'S', 4, 81, 1, 6})}), 16), 6, 1},
      {"negotiation response", P2pAction(me, 1, Cat({Attr(0, {0}), GoNegReqAttrs(0x06, kSa)}), 17), 2, 1},
      {"negotiation response without status", P2pAction(me, 1, GoNegReqAttrs(0x06, kSa), 18), 2, 0},
  };
  for (const Case& c : cases) {
    const size_t before = Indications().size();
    Rx(c.frame);
    const std::vector<RxInd> got = Indications();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    EXPECT_EQ(got.back().type, c.type) << c.name;
    EXPECT_TRUE(got.back().has_ctx) << c.name;
    EXPECT_EQ(got.back().valid, c.valid) << c.name;
    EXPECT_EQ(got.back().ie, Bytes(c.frame.begin() + 32, c.frame.end())) << c.name << ": the elements after the token";
  }
  const std::vector<RxInd> got = Indications();
  EXPECT_EQ(got[0].peer_intent, 0x1Fu);
  EXPECT_EQ(got[0].chan_list_present, 1u);
  EXPECT_EQ(got[7].start_new_group, 1u);
  EXPECT_EQ(got[7].we_are_go, 0u);
}

// Frames that are not P2P group formation: a short public action frame is dropped, another category and an unknown
// P2P subtype reach the port layer as general action frames, a confirmation without status reads as refused.
TEST_F(P2pProtRxTest, OtherFramesAndConfirmation) {
  const uint8_t* me = prot->vap->iv_myaddr;
  Rx(Cat({Header(0xD0, me, kSa, kSa), {4, 9, 0x50, 0x6F, 0x9A, 9}}));
  Rx(Cat({Header(0xD0, me, kSa, kSa, 0x20), {127, 0x50, 0x6F, 0x9A, 9, 1, 2}}));
  Rx(P2pAction(me, 2, Attr(2, {0, 0}), 21));
  Rx(P2pAction(me, 2, Cat({Attr(0, {0}), Attr(2, {0, 0})}), 22));
  const std::vector<RxInd> got = Indications();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, static_cast<uint32_t>(P2P_ACT_FRAME_GEN_ACTION_REQ)) << "6 octets: not a P2P frame";
  EXPECT_EQ(got[1].type, static_cast<uint32_t>(P2P_ACT_FRAME_GEN_ACTION_REQ));
  EXPECT_EQ(got[1].ie, (Bytes{127, 0x50, 0x6F, 0x9A, 9, 1, 2}));
  EXPECT_EQ(got[2].type, static_cast<uint32_t>(P2P_ACT_FRAME_GO_NEG_CONF));
  EXPECT_EQ(got[2].status, 2) << "no Status attribute";
  EXPECT_EQ(got[3].status, 0);
}

// A response ends the wait for it; with the override a successful negotiation response reads as refused, in the
// indication's elements and in its context.
TEST_F(P2pProtRxTest, ResponseEndsTheWaitAndOverrideRewritesItsStatus) {
  const uint8_t* me = prot->vap->iv_myaddr;
  memcpy(prot->awaited_resp.peer, kSa, 6);  // our request to kSa carried token 9
  prot->awaited_resp.token = 9;
  prot->awaited_resp.subtype = 1;  // a GO Negotiation Response
  prot->awaited_resp.set = 1;
  InterlockedExchange(&prot->wait_resp, 1);
  ic->ic_p2p_neg_status_override = 1;
  Rx(P2pAction(me, 1, Cat({Attr(0, {0}), GoNegReqAttrs(0x06, kSa)})));
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0);
  const std::vector<RxInd> got = Indications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Bytes(got[0].ie.begin() + 6, got[0].ie.begin() + 10), (Bytes{0, 1, 0, 1})) << "Status attribute now 1";

  // The Status attribute split across two P2P elements: the octet the context reads is the one rewritten.
  Rx(Cat({Header(0xD0, me, kSa, kSa), {4, 9, 0x50, 0x6F, 0x9A, 9, 1, 10}, P2pIe({0, 1}),
          P2pIe(Cat({{0, 0}, GoNegReqAttrs(0x06, kSa)}))}));
  const std::vector<RxInd> split = Indications();
  ASSERT_EQ(split.size(), 2u);
  ASSERT_GT(split[1].ie.size(), 15u);
  EXPECT_EQ(split[1].ie[15], 1) << "status octet of the second element";
}

// Only the answer of the exchange we await ends the wait: a response from another device, from the peer with
// another dialog token, or of another kind (stray, late or forged, even sent to everyone), is indicated but leaves
// the device waiting on the channel its peer answers on.
TEST_F(P2pProtRxTest, OnlyTheAwaitedAnswerEndsTheWait) {
  const uint8_t* me = prot->vap->iv_myaddr;
  p2p_act_frame_req req = GoNegRequestToPeer();
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(ReadAcquire(&prot->wait_resp), 1);
  const Bytes resp_attrs = Cat({Attr(0, {0}), GoNegReqAttrs(0x06, kSa)});
  const auto from = [&](const uint8_t* da, const uint8_t* sa, uint8_t subtype, uint8_t token) {
    return Cat({Header(0xD0, da, sa, sa), {4, 9, 0x50, 0x6F, 0x9A, 9, subtype, token}, P2pIe(resp_attrs)});
  };
  struct Case {
    const char* name;
    Bytes frame;
    int ends_wait;
  };
  const Case cases[] = {
      {"another device", from(me, kOther, 1, 30), 0},
      {"a token we never sent", from(me, kSa, 1, 31), 0},
      {"to everyone", from(kBroadcast, kOther, 1, 32), 0},
      {"an invitation response", from(me, kOther, 4, 30), 0},
      {"the peer's invitation response with the token", from(me, kSa, 4, 30), 0},
      {"the peer's provision discovery response with the token", from(me, kSa, 8, 30), 0},
      {"the answer", from(me, kSa, 1, 30), 1},
  };
  size_t indicated = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rx(c.frame);
    EXPECT_EQ(Indications().size(), ++indicated) << "the operating system sees it all the same";
    EXPECT_EQ(ReadAcquire(&prot->wait_resp), c.ends_wait ? 0 : 1);
  }
}

// The platform re-invokes a persistent group twice: the second invitation goes out while the first still waits for
// its answer. The first answer, arriving late, is indicated but does not end the wait for the second; the second's
// does. Each request completes once.
TEST_F(P2pProtRxTest, APersistentGroupReinvokedTwice) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  const uint8_t* me = prot->vap->iv_myaddr;
  const auto invite = [&](p2p_act_frame_req* req, uint8_t token) {
    *req = p2p_act_frame_req{};
    req->frame_type = P2P_ACT_FRAME_INVITE_REQ;
    req->prot = prot;
    req->target.listen_chan = 6;
    p2p_act_invite_req& v = req->u.invite_req;
    v.dialog_token = token;
    memcpy(v.peer_addr, kSa, 6);
    v.send_timeout = 2000;
    v.invitation_flags = 1;
    memcpy(v.group_id.dev_addr, me, 6);
    memcpy(v.group_id.ssid, "DIRECT-vk", 9);
    v.group_id.ssid_len = 9;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, req), STATUS_SUCCESS);
    vk::kernel::Settle();
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_FOREIGN_CHANNEL, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
    vk::kernel::Settle();
  };
  const Bytes accepted = Cat({Attr(0, {0}), Attr(5, {10, 10})});
  p2p_act_frame_req first, second;
  invite(&first, 40);
  ASSERT_EQ(TxDone().size(), 1u);
  ASSERT_EQ(ReadAcquire(&prot->wait_resp), 1);
  invite(&second, 41);
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 1);
  Rx(P2pAction(me, 4, accepted, 40));
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 1) << "the first answer is late: the second is awaited";
  Rx(P2pAction(me, 4, accepted, 41));
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0);
  vk::kernel::AdvanceMs(3000);
  vk::kernel::Settle();
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].request, &first);
  EXPECT_EQ(done[1].request, &second);
  EXPECT_EQ(done[0].u.req.status, 0u);
  EXPECT_EQ(done[1].u.req.status, 0u);
  size_t answers = 0;
  for (const RxInd& r : Indications()) answers += r.type == P2P_ACT_FRAME_INVITE_RESP;
  EXPECT_EQ(answers, 2u) << "both answers reach the platform";
}

// Both sides ask at once: our GO Negotiation Request waits for its answer when the platform answers the peer's own
// request. The answer to ours still ends the wait (the response we sent awaits its confirmation apart).
TEST_F(P2pProtRxTest, AnsweringThePeersRequestKeepsTheWaitForOurs) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  const uint8_t* me = prot->vap->iv_myaddr;
  p2p_act_frame_req req = GoNegRequestToPeer();
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  const ScanStart s = Starts().back();
  Event(IEEE80211_SCAN_FOREIGN_CHANNEL, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
  vk::kernel::Settle();
  ASSERT_EQ(ReadAcquire(&prot->wait_resp), 1);
  p2p_act_frame_req resp{};
  resp.frame_type = P2P_ACT_FRAME_GO_NEG_RESP;
  resp.prot = prot;
  resp.u.go_neg_resp.dialog_token = 50;  // the peer's request's
  memcpy(resp.u.go_neg_resp.peer_addr, kSa, 6);
  resp.u.go_neg_resp.send_timeout = 2000;
  resp.u.go_neg_resp.status = 1;
  ASSERT_EQ(wlan_p2p_prot_tx_action_reply_fr(prot, &resp), STATUS_SUCCESS);
  vk::kernel::Settle();
  Rx(P2pAction(me, 1, Cat({Attr(0, {0}), GoNegReqAttrs(0x06, kSa)}), 30));
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0) << "the answer to our request";
  p2p_prot_abort_action_frame(prot);
  vk::kernel::AdvanceMs(3000);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 2u);
}

// With listening after an answered request configured, the channel period of an answered GO Negotiation Request
// is followed by a listen of the request's time on the listen channel; without it the machine rests.
TEST_F(P2pProtRxTest, AnsweredRequestIsFollowedByAListenWhenConfigured) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  for (const bool postack : {false, true}) {
    SCOPED_TRACE(postack ? "configured" : "not configured");
    ic->WfdEnablePostackListen = postack ? 1 : 0;
    p2p_act_frame_req req{};
    req.frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
    req.prot = prot;
    req.target.listen_chan = 6;
    req.post_ack_dwell_ms = 300;
    const uint8_t token = postack ? 21 : 20;  // a repeated token would be a repeated frame
    req.u.go_neg_req.dialog_token = token;
    memcpy(req.u.go_neg_req.peer_addr, kSa, 6);
    req.u.go_neg_req.send_timeout = 2000;
    req.u.go_neg_req.intent = 7 << 1;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
    ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the period on the peer's channel: the request goes out
    ASSERT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_ONCHAN);
    Rx(P2pAction(prot->vap->iv_myaddr, 1, Cat({Attr(0, {0}), GoNegReqAttrs(0x06, kSa)}), token));
    EXPECT_EQ(prot->resp_listen_state, 2u) << "the answer came";
    const size_t scans = Starts().size();
    ReportLastScan(IEEE80211_SCAN_COMPLETED);
    if (!postack) {
      EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
      EXPECT_EQ(Starts().size(), scans);
      continue;
    }
    EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_PRE_LISTEN);
    ASSERT_EQ(Starts().size(), scans + 1);
    const ScanStart listen = Starts().back();
    EXPECT_EQ(listen.chans, std::vector<uint16_t>({ic->ic_p2p_listen_chan}));
    EXPECT_EQ(listen.params.max_dwell_time_passive, 300u) << "the request's time";
    EXPECT_EQ(listen.priority, 3u) << "ahead of other scans: the peer's next frame follows its answer";
    ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);
    ReportLastScan(IEEE80211_SCAN_COMPLETED);
    EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
  }
  ic->WfdEnablePostackListen = 0;
}

// The listen after an answered exchange lasts the time our frame of that exchange named: a GO Negotiation Response
// answered by its Confirmation names its own, whatever a request sent before the module was stopped had named.
TEST_F(P2pProtRxTest, ListenAfterAnAnsweredResponseTakesTheResponsesTime) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  ic->WfdEnablePostackListen = 1;
  p2p_act_frame_req req = GoNegRequestToPeer();
  req.post_ack_dwell_ms = 300;
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the request goes out
  ASSERT_EQ(wlan_p2p_prot_stop(prot, 0), 0);
  ASSERT_EQ(wlan_p2p_prot_reset_end(prot), 0);
  vk::kernel::Settle();

  rx_context ctx{};
  SendGoNegResponseToPeer(&ctx, 120);
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the response goes out
  ASSERT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_ONCHAN);
  Rx(P2pAction(prot->vap->iv_myaddr, 2, Attr(0, {0}), 40));
  ASSERT_EQ(prot->resp_listen_state, 2u) << "the confirmation came";
  ReportLastScan(IEEE80211_SCAN_COMPLETED);
  ASSERT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_PRE_LISTEN);
  EXPECT_EQ(Starts().back().params.max_dwell_time_passive, 120u) << "the response's time";
  ic->WfdEnablePostackListen = 0;
}

// A stop ends every exchange: a Confirmation that comes late for a response sent before it answers none of the
// exchanges begun after it, so our new request is still unanswered (an answered one would be followed by a listen
// of its time instead of the wait for its answer).
TEST_F(P2pProtRxTest, ALateConfirmationForAnExchangeBeforeAStopAnswersNothing) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  ic->WfdEnablePostackListen = 1;
  rx_context ctx{};
  SendGoNegResponseToPeer(&ctx);
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the response goes out
  ASSERT_EQ(wlan_p2p_prot_stop(prot, 0), 0);
  ASSERT_EQ(wlan_p2p_prot_reset_end(prot), 0);
  vk::kernel::Settle();

  p2p_act_frame_req req = GoNegRequestToPeer();
  req.post_ack_dwell_ms = 300;
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the request goes out
  ASSERT_EQ(prot->resp_listen_state, 1u);
  Rx(P2pAction(prot->vap->iv_myaddr, 2, Attr(0, {0}), 40));
  EXPECT_EQ(prot->resp_listen_state, 1u) << "our request is still unanswered";
  ic->WfdEnablePostackListen = 0;
}

// An answer ends its exchange: the peer repeating its Confirmation after the duplicate filter has forgotten the
// first answers none of the exchanges begun after it, so our new request is still unanswered.
TEST_F(P2pProtRxTest, ARepeatedConfirmationAnswersNothingBegunAfterTheFirst) {
  prot->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  rx_context ctx{};
  SendGoNegResponseToPeer(&ctx);
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the response goes out
  const Bytes conf = P2pAction(prot->vap->iv_myaddr, 2, Attr(0, {0}), 40);
  Rx(conf);
  ASSERT_EQ(prot->resp_listen_state, 2u) << "the confirmation answers our response";
  ReportLastScan(IEEE80211_SCAN_COMPLETED);
  vk::kernel::Settle();
  vk::kernel::AdvanceMs(4100);  // past the window in which the device drops a repeated frame
  vk::kernel::Settle();

  p2p_act_frame_req req = GoNegRequestToPeer();
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ReportLastScan(IEEE80211_SCAN_FOREIGN_CHANNEL);  // the request goes out
  ASSERT_EQ(prot->resp_listen_state, 1u);
  const size_t before = Indications().size();
  Rx(conf);
  ASSERT_EQ(Indications().size(), before + 1) << "the repeat reaches the port layer";
  EXPECT_EQ(prot->resp_listen_state, 1u) << "our request is still unanswered";
}

}  // namespace
}  // namespace p2pdev
