// Action-frame transmission through the discovery machine: the channel period each frame waits for, the frame on
// the air, retries on the simulated clock, the time limit, and the one completion every request gets.
#include <cstring>
#include <functional>
#include <vector>

#include "core/hsm.h"
#include "p2p_prot_module_fixture.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"

namespace p2pdev {
namespace {

const uint8_t kTxPeer[6] = {0x02, 0, 0, 0, 0, 0x01};  // XOR of the octets: 3

class P2pProtTxTest : public P2pProtModuleTest {
 protected:
  void SetUp() override {
    P2pProtModuleTest::SetUp();
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  }
  // Sends fail on the air while set.
  void AirFails(bool fail) { RecordFrames(ic, fail); }
  p2p_act_frame_req GoNegRequest(uint32_t timeout_ms, uint8_t token = 7) {
    p2p_act_frame_req r{};
    r.frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
    r.prot = prot;
    r.target.listen_chan = 6;
    p2p_act_go_neg_req& g = r.u.go_neg_req;
    g.dialog_token = token;
    memcpy(g.peer_addr, kTxPeer, 6);
    g.send_timeout = timeout_ms;
    g.intent = 7 << 1;
    return r;
  }
  UCHAR State() { return ieee80211_sm_get_curstate(prot->disc_sm); }
  // A find-only discovery is asked for and taken in by the machine.
  void Discover(uint32_t timeout_ms) {
    p2p_disc_scan_request disc{};
    disc.disc_type = disc_type_find_only;
    disc.timeout_ms = timeout_ms;
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &disc), STATUS_SUCCESS);
    vk::kernel::Settle();
  }
  int next_token_ = 1;
  // The device's latest channel period begins (the scanner reports it on its channel).
  void ChannelStarts() {
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_FOREIGN_CHANNEL, 0, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }
  void ChannelEnds() {
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }
  // Action frames sent so far (their bodies, after the 24-octet header).
  std::vector<Bytes> ActionBodies() {
    std::vector<Bytes> out;
    for (const Bytes& f : Sent()) {
      if (f.size() > 24 && f[0] == 0xD0) out.emplace_back(f.begin() + 24, f.end());
    }
    return out;
  }
};

// A GO Negotiation Request waits for a period on the peer's listen channel, goes out there, completes with
// success and leaves the module waiting for the answer on that channel.
TEST_F(P2pProtTxTest, RequestGoesOutOnThePeersChannelAndCompletesOnce) {
  p2p_act_frame_req req = GoNegRequest(2000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({6}));
  EXPECT_TRUE(ActionBodies().empty()) << "nothing goes out before the period begins";
  ChannelStarts();
  const std::vector<Bytes> bodies = ActionBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Bytes(bodies[0].begin(), bodies[0].begin() + 8), (Bytes{4, 9, 0x50, 0x6F, 0x9A, 9, 0, 7}));
  EXPECT_EQ(memcmp(Sent()[0].data() + 4, kTxPeer, 6), 0);
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame_type, static_cast<uint32_t>(P2P_ACT_FRAME_GO_NEG_REQ));
  EXPECT_EQ(done[0].u.frame.status, 0u);
  EXPECT_EQ(done[0].u.frame.dialog_token, 7);
  EXPECT_EQ(done[0].u.frame.ie_len, bodies[0].size() - 8);
  EXPECT_EQ(done[0].request, &req);
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 1) << "a request awaits its answer";
  EXPECT_EQ(prot->num_outstanding_tx, 0);
  EXPECT_EQ(State(), P2P_DISC_ONCHAN) << "stays on the channel for the answer";
  EXPECT_EQ(op_chans.front(), (std::pair<uint8_t, uint8_t>{0, 0})) << "the old preferred channel is forgotten";
  vk::kernel::AdvanceMs(1000);
  vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0) << "the wait for the answer ends after 1000 ms";
  ChannelEnds();
  EXPECT_EQ(State(), P2P_DISC_IDLE);
  EXPECT_EQ(TxDone().size(), 1u);
}

// A peer that stops answering: every 25 ms the frame goes again while the period lasts, and the request's time
// limit ends it with one failure.
TEST_F(P2pProtTxTest, PeerThatStopsAnsweringIsRetriedThenFails) {
  AirFails(true);
  p2p_act_frame_req req = GoNegRequest(150);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ChannelStarts();
  EXPECT_EQ(ActionBodies().size(), 1u);
  for (int i = 0; i < 4; i++) {
    vk::kernel::AdvanceMs(25);
    vk::kernel::Settle();
  }
  EXPECT_EQ(ActionBodies().size(), 5u) << "one send and four retries 25 ms apart";
  EXPECT_TRUE(TxDone().empty());
  vk::kernel::AdvanceMs(60);
  vk::kernel::Settle();
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].u.frame.status, 0xC0000001u);
  const size_t sent = ActionBodies().size();
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  EXPECT_EQ(ActionBodies().size(), sent) << "nothing more after the failure";
  EXPECT_EQ(prot->num_outstanding_tx, 0);
  AirFails(false);
}

// Setup's figures: the retry budget from the time limit and the record's id from type, peer and token.
TEST_F(P2pProtTxTest, RetryBudgetAndId) {
  struct Case {
    uint32_t timeout;
    uint32_t retries;
  };
  for (const Case& c : {Case{5000, 160}, Case{3000, 80}, Case{100, 80}}) {
    p2p_act_frame_req req = GoNegRequest(c.timeout);
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
    ASSERT_NE(prot->curr_tx_info, nullptr);
    EXPECT_EQ(prot->num_tx_frame_retries, c.retries) << c.timeout;
    EXPECT_EQ(prot->curr_tx_info->tx_id, 0x030107u);
    p2p_prot_abort_action_frame(prot);
    vk::kernel::Settle();
    ASSERT_FALSE(TxDone().empty());
    EXPECT_EQ(TxDone().back().u.frame.status, 0xC0000001u) << "an aborted request fails";
  }
  EXPECT_EQ(TxDone().size(), 3u);
}

// Requests the intake refuses, and a GAS request that expects nothing and carries token 255.
TEST_F(P2pProtTxTest, IntakeRefusals) {
  p2p_act_frame_req wrong = GoNegRequest(100);
  EXPECT_EQ(wlan_p2p_prot_tx_action_reply_fr(prot, &wrong), STATUS_INVALID_PARAMETER) << "a request is no reply";
  p2p_act_frame_req gas{};
  gas.frame_type = P2P_ACT_FRAME_GEN_ACTION_REQ;
  Bytes body(2348, 4);
  gas.u.gen_action.payload = body.data();
  gas.u.gen_action.payload_len = static_cast<uint32_t>(body.size());
  gas.u.gen_action.freq = 2437;
  gas.u.gen_action.send_timeout = 100;
  EXPECT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &gas), STATUS_INVALID_PARAMETER) << "body beyond 2347";
  gas.u.gen_action.payload_len = 10;
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &gas), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0);
  ASSERT_NE(prot->curr_tx_info, nullptr);
  EXPECT_EQ(prot->curr_tx_info->dialog_token, 255);
  vk::kernel::FailPoolAllocations(1, VK_TAG('T', 'd', 'e', 'v'));  // the stack's allocator
  p2p_act_frame_req req = GoNegRequest(100);
  EXPECT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_INSUFFICIENT_RESOURCES);
  vk::kernel::ClearPoolFailures();
  p2p_prot_abort_action_frame(prot);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 1u);
}

// A GO Negotiation Response takes its channel and the peer's intent from the request it answers; who owns the
// group follows the intents, the tie breaker deciding between equals.
TEST_F(P2pProtTxTest, ResponseOwnerFromTheIntents) {
  struct Case {
    uint8_t ours, peers;
    uint32_t is_go;
  };
  const Case cases[] = {
      {7 << 1, 3 << 1, 1}, {3 << 1, 7 << 1, 0}, {5 << 1, 5 << 1 | 1, 0}, {5 << 1 | 1, 5 << 1, 1}, {15 << 1, 15 << 1, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    rx_context ctx{};
    ctx.valid = 1;
    ctx.freq = 2412;
    ctx.peer_go_intent = c.peers;
    ctx.frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
    p2p_act_frame_req r{};
    r.frame_type = P2P_ACT_FRAME_GO_NEG_RESP;
    memcpy(r.u.go_neg_resp.peer_addr, kTxPeer, 6);
    r.u.go_neg_resp.req_context = &ctx;
    r.u.go_neg_resp.intent = c.ours;
    r.u.go_neg_resp.send_timeout = 100;
    ASSERT_EQ(wlan_p2p_prot_tx_action_reply_fr(prot, &r), STATUS_SUCCESS);
    vk::kernel::Settle();
    ASSERT_NE(prot->curr_tx_info, nullptr);
    EXPECT_EQ(prot->curr_tx_info->is_go, c.is_go) << int(c.ours) << " vs " << int(c.peers);
    EXPECT_EQ(prot->curr_tx_info->dest_freq, 2412u);
    EXPECT_EQ(r.u.go_neg_resp.result.req_valid, 1u);
    p2p_prot_abort_action_frame(prot);
    vk::kernel::Settle();
  }
  EXPECT_EQ(TxDone().size(), 5u);
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// Discoverability with nothing else active: 500 ms idle, a 500-ms listen on the listen channel, and again.
TEST_F(P2pProtTxTest, DiscoverableDeviceListensHalfOfEverySecond) {
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  vk::kernel::Settle();
  const size_t before = Starts().size();
  vk::kernel::AdvanceMs(499);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_IDLE);
  vk::kernel::AdvanceMs(1);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_PRE_LISTEN);
  ASSERT_EQ(Starts().size(), before + 1);
  EXPECT_TRUE(IsListen(Starts().back()));
  EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({ic->ic_p2p_listen_chan}));
  EXPECT_EQ(Starts().back().params.max_dwell_time_active, 500u);
  ChannelStarts();
  EXPECT_EQ(State(), P2P_DISC_LISTEN);
  ChannelEnds();
  EXPECT_EQ(State(), P2P_DISC_IDLE);
  vk::kernel::AdvanceMs(500);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_PRE_LISTEN) << "the next cycle";
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 0), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_IDLE) << "discoverability off ends the listen";
}

// Under the certification setting the frame is preceded by an empty service query on the same channel.
TEST_F(P2pProtTxTest, CertificationSendsAServiceQueryFirst) {
  ic->CVNP2pCertificate = 1;
  p2p_act_frame_req req = GoNegRequest(2000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ChannelStarts();
  const std::vector<Bytes> bodies = ActionBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Bytes(bodies[0].begin(), bodies[0].begin() + 2), (Bytes{4, 10})) << "GAS initial request";
  EXPECT_EQ(Bytes(bodies[1].begin(), bodies[1].begin() + 7), (Bytes{4, 9, 0x50, 0x6F, 0x9A, 9, 0}));
  EXPECT_EQ(memcmp(Sent()[0].data() + 4, kTxPeer, 6), 0);
}

// Listen state 3: 30-ms listens every 400 ms.
TEST_F(P2pProtTxTest, ShortListensForListenStateThree) {
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 3), STATUS_SUCCESS);
  vk::kernel::Settle();
  vk::kernel::AdvanceMs(369);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_IDLE);
  vk::kernel::AdvanceMs(1);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_PRE_LISTEN);
  EXPECT_EQ(Starts().back().params.max_dwell_time_active, 30u);
  EXPECT_EQ(p2p_priv_listen_bits(ic), 4u);
}

// With a transmission outstanding, the ends of channel periods alternate between the listen channel and the
// frame's channel; a period that never begins resets the machine and fails the transmission.
TEST_F(P2pProtTxTest, OutstandingTransmissionAlternatesChannelsAndWatchdogResets) {
  AirFails(true);
  p2p_act_frame_req req = GoNegRequest(20000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ChannelStarts();
  EXPECT_EQ(State(), P2P_DISC_ONCHAN);
  const uint32_t order[] = {P2P_DISC_PRE_ONCHAN, P2P_DISC_PRE_LISTEN, P2P_DISC_PRE_ONCHAN};
  for (uint32_t want : order) {
    ChannelEnds();
    EXPECT_EQ(State(), want);
    ChannelStarts();
  }
  EXPECT_TRUE(TxDone().empty());
  ChannelEnds();
  EXPECT_EQ(State(), P2P_DISC_PRE_LISTEN);
  vk::kernel::AdvanceMs(5000);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_IDLE) << "the channel never came";
  ASSERT_EQ(TxDone().size(), 1u);
  EXPECT_EQ(TxDone()[0].u.frame.status, 0xC0000001u);
  AirFails(false);
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// The event check of the channel states: events whose handlers read data need the whole record; timer events pass
// without data.
TEST_F(P2pProtTxTest, EventsWithoutTheirDataAreRefused) {
  uint8_t short_data[8] = {};
  struct Case {
    USHORT event;
    const void* data;
    USHORT len;
    int want;
  };
  const Case cases[] = {
      {P2P_DISC_EVENT_TX_COMPLETE, short_data, sizeof(short_data), STATUS_INVALID_PARAMETER},
      {P2P_DISC_EVENT_TX_GO_NEG_REQ, nullptr, 0, STATUS_INVALID_PARAMETER},
      {P2P_DISC_EVENT_ON_CHAN_END, short_data, sizeof(short_data), STATUS_INVALID_PARAMETER},
      {P2P_DISC_EVENT_TMR_TX_RETRY, nullptr, 0, 1},
      {P2P_DISC_EVENT_TMR_WAIT_RESP_EXPIRE, nullptr, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p2p_disc_state_onchan_event(prot, c.event, c.len, const_cast<void*>(c.data)), c.want) << c.event;
    EXPECT_EQ(p2p_disc_state_pre_onchan_event(prot, c.event, c.len, const_cast<void*>(c.data)),
              c.event == P2P_DISC_EVENT_TMR_TX_RETRY ? 0 : c.want)
        << c.event << ": a retry is no event of PRE_ONCHAN";
  }
  EXPECT_TRUE(TxDone().empty());
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// A transmission during a discovery takes the radio: the discovery ends (reported) and the frame waits for its
// channel period.
TEST_F(P2pProtTxTest, TransmissionDuringADiscoveryEndsIt) {
  Discover(5000);
  ASSERT_EQ(State(), P2P_DISC_DISCSCAN);
  p2p_act_frame_req req = GoNegRequest(1000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  EXPECT_EQ(Statuses().size(), 1u) << "the discovery was completed";
  EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
  p2p_prot_abort_action_frame(prot);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 1u);
}

// A request aborted while its channel period is still being waited for gives the period back: the discoverable
// device goes back to its listen, and a discovery asked for next scans at once and ends with its abort.
TEST_F(P2pProtTxTest, AbortWhileWaitingForTheChannelReturnsToIdle) {
  p2p_act_frame_req req = GoNegRequest(20000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  ASSERT_EQ(prot->on_chan.requested, 1u);
  const ULONG requestor = Starts().back().requestor;
  p2p_prot_abort_action_frame(prot);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 1u);
  EXPECT_EQ(State(), P2P_DISC_IDLE) << "listen state 0 and no answer to wait for: no listen";
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    ASSERT_FALSE(Scan().cancels.empty());
    EXPECT_EQ(Scan().cancels.back().requestor, requestor) << "the period asked for was given back";
  }
  EXPECT_EQ(prot->num_outstanding_tx, 0);

  Discover(20000);
  EXPECT_EQ(State(), P2P_DISC_DISCSCAN);
  ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(Statuses().size(), 1u) << "the discovery was completed";
  EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
  EXPECT_EQ(State(), P2P_DISC_IDLE);
}

// A request that ends without its frame delivered awaits no answer: the peer never heard it, so with listen state 0
// the device must not go on listening for one. Each row ends the request another way.
TEST_F(P2pProtTxTest, RequestEndedUnsentAwaitsNoAnswer) {
  enum How { kNeverAcked, kAborted };
  const struct {
    const char* what;
    How how;
  } cases[] = {{"the peer never acks until the time limit", kNeverAcked},
               {"aborted while waiting for the channel", kAborted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = TxDone().size();
    p2p_act_frame_req req = GoNegRequest(150, static_cast<uint8_t>(next_token_++));
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
    ASSERT_EQ(ReadAcquire(&prot->wait_resp), 1);
    if (c.how == kNeverAcked) {
      AirFails(true);
      ChannelStarts();
      for (int i = 0; i < 8; i++) {
        vk::kernel::AdvanceMs(25);
        vk::kernel::Settle();
      }
      AirFails(false);
    } else {
      p2p_prot_abort_action_frame(prot);
      vk::kernel::Settle();
    }
    const std::vector<tx_event_info> done = TxDone();
    ASSERT_EQ(done.size(), before + 1);
    EXPECT_NE(done.back().u.frame.status, 0u);
    EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0) << "no answer can come to a frame the peer never acked";
    ChannelEnds();
  }
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// The discovery machine's transitions, one row each: how the row brings the machine to its state, the event, and
// the state that follows.
TEST_F(P2pProtTxTest, TransitionTable) {
  using Step = std::function<void()>;
  const Step send = [this]() {
    static p2p_act_frame_req req;
    req = GoNegRequest(20000, static_cast<uint8_t>(next_token_++));
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
  };
  const Step starts = [this]() { ChannelStarts(); };
  const Step ends = [this]() { ChannelEnds(); };
  const Step listen_on = [this]() {
    ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
    vk::kernel::Settle();
    vk::kernel::AdvanceMs(500);
    vk::kernel::Settle();
  };
  const Step listen_off = [this]() {
    ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 0), STATUS_SUCCESS);
    vk::kernel::Settle();
  };
  const Step discover = [this]() { Discover(20000); };
  const Step cancel_discovery = [this]() {
    ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
    vk::kernel::Settle();
    EXPECT_EQ(prot->curr_disc_scan_info, nullptr) << "the held discovery ended";
  };
  const Step watchdog = []() {
    vk::kernel::AdvanceMs(5000);
    vk::kernel::Settle();
  };
  const Step answer_wait_ends = []() {
    vk::kernel::AdvanceMs(1000);
    vk::kernel::Settle();
  };
  const Step abort = [this]() {
    p2p_prot_abort_action_frame(prot);
    vk::kernel::Settle();
  };
  const Step stop = [this]() { wlan_p2p_prot_stop(prot, 1); };
  struct Row {
    const char* name;
    std::vector<Step> to_state;
    UCHAR from;
    Step event;
    UCHAR to;
  };
  const Row rows[] = {
      {"IDLE, transmission", {}, P2P_DISC_IDLE, send, P2P_DISC_PRE_ONCHAN},
      {"IDLE, discovery", {}, P2P_DISC_IDLE, discover, P2P_DISC_DISCSCAN},
      {"PRE_ONCHAN, period begins", {send}, P2P_DISC_PRE_ONCHAN, starts, P2P_DISC_ONCHAN},
      {"PRE_ONCHAN, period never begins", {send}, P2P_DISC_PRE_ONCHAN, watchdog, P2P_DISC_IDLE},
      {"PRE_ONCHAN, transmission aborted: no answer to listen for", {send}, P2P_DISC_PRE_ONCHAN, abort,
       P2P_DISC_IDLE},
      {"ONCHAN, period ends awaiting the answer: listen for it", {send, starts}, P2P_DISC_ONCHAN, ends,
       P2P_DISC_PRE_LISTEN},
      {"ONCHAN, period ends, nothing awaited", {send, starts, answer_wait_ends}, P2P_DISC_ONCHAN, ends,
       P2P_DISC_IDLE},
      {"ONCHAN, discovery held", {send, starts}, P2P_DISC_ONCHAN, discover, P2P_DISC_ONCHAN},
      {"ONCHAN, held discovery starts at the end", {send, starts, discover}, P2P_DISC_ONCHAN, ends,
       P2P_DISC_DISCSCAN},
      {"ONCHAN, held discovery cancelled before it scans", {send, starts, discover}, P2P_DISC_ONCHAN,
       cancel_discovery, P2P_DISC_ONCHAN},
      {"PRE_LISTEN, period begins", {listen_on}, P2P_DISC_PRE_LISTEN, starts, P2P_DISC_LISTEN},
      {"PRE_LISTEN, transmission elsewhere", {listen_on}, P2P_DISC_PRE_LISTEN, send, P2P_DISC_PRE_ONCHAN},
      {"PRE_LISTEN, listen never begins", {listen_on}, P2P_DISC_PRE_LISTEN, watchdog, P2P_DISC_IDLE},
      {"LISTEN, period ends", {listen_on, starts}, P2P_DISC_LISTEN, ends, P2P_DISC_IDLE},
      {"LISTEN, discoverability off", {listen_on, starts}, P2P_DISC_LISTEN, listen_off, P2P_DISC_IDLE},
      {"LISTEN, transmission elsewhere", {listen_on, starts}, P2P_DISC_LISTEN, send, P2P_DISC_PRE_ONCHAN},
      {"DISCSCAN, transmission", {discover}, P2P_DISC_DISCSCAN, send, P2P_DISC_PRE_ONCHAN},
      {"ONCHAN, stop", {send, starts}, P2P_DISC_ONCHAN, stop, P2P_DISC_IDLE},
      {"LISTEN, stop", {listen_on, starts}, P2P_DISC_LISTEN, stop, P2P_DISC_IDLE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh module per row.
    wlan_p2p_prot_delete(prot);
    ieee80211_vap_detach(vap_);
    vk::kernel::Settle();
    prot = wlan_p2p_prot_create(ic, nullptr, this, OnEvent);
    ASSERT_NE(prot, nullptr);
    vk::kernel::Settle();
    vap_ = prot->vap;
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
    for (const Step& s : r.to_state) s();
    ASSERT_EQ(State(), r.from);
    r.event();
    EXPECT_EQ(State(), r.to);
    p2p_prot_abort_action_frame(prot);  // nothing outstanding stays behind the row
    vk::kernel::Settle();
  }
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

mgmt_buf* g_held = nullptr;

// Frames handed to the radio are held there, unreported, in g_held.
class P2pProtHeldFrameTest : public P2pProtTxTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The request goes out in its channel period and stays on the air.
  void SendAndHold(p2p_act_frame_req* req) {
    ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      auto* b = static_cast<mgmt_buf*>(wbuf);
      Sent().emplace_back(b->data, b->data + b->length);
      g_held = b;
      return 0;
    };
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, req), STATUS_SUCCESS);
    vk::kernel::Settle();
    ChannelStarts();
    ASSERT_NE(g_held, nullptr);
  }
};

// The air's report of a frame arrives while the machine's queue is full (a burst of received responses can fill
// it): the report is not lost, the request completes once and nothing stays outstanding, whether the report is
// posted again or the module is deleted first.
using P2pProtLateReportTest = P2pProtHeldFrameTest;

TEST_P(P2pProtLateReportTest, ReportArrivingAtAFullQueueStillCompletes) {
  const bool delete_first = GetParam();
  p2p_act_frame_req req = GoNegRequest(2000);
  SendAndHold(&req);
  Discover(5000);
  // Runs on the machine's thread: the queue fills, then the report comes.
  on_disc_compl = [this]() {
    for (int i = 0; i < P2P_DISC_MAX_QUEUED + 2; i++) {
      ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_TMR_WAIT_RESP_EXPIRE, 0, nullptr);
    }
    mgmt_tx_status ts{0, 0};
    ieee80211_complete_wbuf(g_held, &ts);
    g_held = nullptr;
  };
  ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(g_held, nullptr) << "the report was given";
  EXPECT_TRUE(TxDone().empty()) << "the queue had no room for it";
  if (delete_first) {
    Delete();
  } else {
    vk::kernel::AdvanceMs(100);
    vk::kernel::Settle();
    EXPECT_EQ(prot->num_outstanding_tx, 0);
  }
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].u.frame.status, 0u);
}
INSTANTIATE_TEST_SUITE_P(PostedAgainOrAtDeletion, P2pProtLateReportTest, ::testing::Bool());

// The module goes down with a frame still held by the send path. Its request completes once, as failed, at the
// deletion; whether the air's report of the frame comes afterwards (it finds nothing to touch) or never, nothing
// is completed twice and nothing stays behind.
using P2pProtFrameOnAirTest = P2pProtHeldFrameTest;

TEST_P(P2pProtFrameOnAirTest, DeletionCompletesTheRequestOnceWhateverTheAirDoes) {
  const bool reported_later = GetParam();
  p2p_act_frame_req req = GoNegRequest(2000);
  SendAndHold(&req);
  EXPECT_TRUE(TxDone().empty()) << "the frame is on the air";
  wlan_p2p_prot_delete(prot);
  prot = nullptr;
  std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 1u) << "the deletion completed the request";
  EXPECT_EQ(done[0].request, &req);
  EXPECT_EQ(done[0].u.frame.status, 0xC0000001u);
  mgmt_buf* b = g_held;
  g_held = nullptr;
  if (reported_later) {
    // A send path that still reports the frame after its module went down.
    b->complete(vap_, b, b->complete_arg, b->data + 4, b->data + 10, b->data + 16, 0);
  }
  mgmt_tx_status ts{0, 0};
  ieee80211_complete_wbuf(b, &ts);  // the vap is gone: the buffer goes back without a report
  ieee80211_vap_detach(vap_);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 1u) << "no second completion";
}
INSTANTIATE_TEST_SUITE_P(ReportedLaterOrNever, P2pProtFrameOnAirTest, ::testing::Bool());

// The request's time limit ends it while its frame is still on the air; the air's failure report that comes
// afterwards belongs to a request that is no longer the latest: it completes then, as failed, with no retry.
using P2pProtExpiredOnAirTest = P2pProtHeldFrameTest;

TEST_F(P2pProtExpiredOnAirTest, FailureOfAnExpiredRequestIsNotRetried) {
  p2p_act_frame_req req = GoNegRequest(300);
  SendAndHold(&req);
  vk::kernel::AdvanceMs(300);
  vk::kernel::Settle();
  EXPECT_EQ(prot->tx_expire_id, 0u) << "the time limit passed";
  EXPECT_TRUE(TxDone().empty()) << "the frame is still on the air";
  const size_t sent = ActionBodies().size();
  mgmt_buf* b = g_held;
  g_held = nullptr;
  mgmt_tx_status ts{MGMT_TX_FAILED_RETRIES, 0};
  ieee80211_complete_wbuf(b, &ts);
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].u.frame.status, 0xC0000001u);
  EXPECT_EQ(ActionBodies().size(), sent) << "not sent again";
  EXPECT_EQ(prot->num_outstanding_tx, 0);
}

// The can-send test: a frame goes at once only on the period's channel and with the time its exchange needs left
// in the period (80 ms for a negotiation request, 40 for a response, none for a confirmation).
TEST_F(P2pProtTxTest, CanSendNeedsTheFramesTimeLeftOnItsChannel) {
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t freq;
    uint64_t elapsed;  // of a 200-ms period
    int can;
  };
  const Case cases[] = {
      {"request, 50 ms left", P2P_ACT_FRAME_GO_NEG_REQ, 2437, 150, 0},
      {"request, 80 ms left", P2P_ACT_FRAME_GO_NEG_REQ, 2437, 120, 1},
      {"response, 45 ms left", P2P_ACT_FRAME_GO_NEG_RESP, 2437, 155, 1},
      {"response, 39 ms left", P2P_ACT_FRAME_GO_NEG_RESP, 2437, 161, 0},
      {"confirmation, period over", P2P_ACT_FRAME_GO_NEG_CONF, 2437, 300, 1},
      {"confirmation, another channel", P2P_ACT_FRAME_GO_NEG_CONF, 2412, 0, 0},
  };
  p2p_prot_tx_req rec{};
  for (const Case& c : cases) {
    rec.req.frame_type = c.type;
    rec.dest_freq = c.freq;
    prot->on_chan.freq = 2437;
    prot->on_chan.duration = 200;
    prot->on_chan.start_ms = static_cast<uint64_t>(now.QuadPart) - c.elapsed;
    EXPECT_EQ(p2p_prot_can_tx_action_frame(prot, &rec, 0), c.can) << c.name;
  }
}

// A confirmation handed in while the negotiation request waits for its retry ends the exchange the request began:
// the request completes with success, once.
TEST_F(P2pProtTxTest, ConfirmationCompletesAWaitingRetryAsDone) {
  AirFails(true);
  p2p_act_frame_req req = GoNegRequest(2000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ChannelStarts();
  ASSERT_NE(prot->retry_tx_info, nullptr) << "the failed request waits for its retry";
  AirFails(false);
  p2p_act_frame_req conf{};
  conf.frame_type = P2P_ACT_FRAME_GO_NEG_CONF;
  conf.prot = prot;
  p2p_act_go_neg_conf& c = conf.u.go_neg_conf;
  memcpy(c.peer_addr, kTxPeer, 6);
  c.dialog_token = 7;
  c.send_timeout = 500;
  c.use_remote_listen_chan = 1;
  c.remote_listen_chan = 6;
  ASSERT_EQ(wlan_p2p_prot_tx_action_reply_fr(prot, &conf), STATUS_SUCCESS);
  vk::kernel::Settle();
  const std::vector<tx_event_info> done = TxDone();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].request, &req);
  EXPECT_EQ(done[0].u.frame.status, 0u) << "the request did its part";
  EXPECT_EQ(done[1].request, &conf);
  EXPECT_EQ(done[1].u.frame.status, 0u);
  vk::kernel::AdvanceMs(100);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 2u) << "no retry of the completed request";
}

// The module goes down while the service query that precedes a frame under the certification setting is still on
// the air: the query's report, when the vap's deletion drops it, leaves nothing behind.
TEST_F(P2pProtTxTest, ModuleDeletedWithItsServiceQueryOnTheAir) {
  static std::vector<mgmt_buf*> held;
  ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    Sent().emplace_back(b->data, b->data + b->length);
    held.push_back(b);
    return 0;
  };
  ic->CVNP2pCertificate = 1;
  p2p_act_frame_req req = GoNegRequest(2000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ChannelStarts();
  ASSERT_EQ(held.size(), 2u) << "the query and the request";
  wlan_p2p_prot_delete(prot);
  prot = nullptr;
  for (mgmt_buf* b : held) {
    mgmt_tx_status ts{0, 0};
    ieee80211_complete_wbuf(b, &ts);
  }
  held.clear();
  ieee80211_vap_detach(vap_);
  vk::kernel::Settle();
  EXPECT_EQ(TxDone().size(), 1u);
  EXPECT_EQ(offload().outstanding_allocations(), before_) << "the query's record stayed behind";
}

// Events nobody could be told of losing are kept when the machine's queue is full and delivered later: the end
// of the wait for an answer, expiring while the queue is full, still ends the wait (a lost one kept the module
// waiting for ever, its timer being spent).
TEST_F(P2pProtTxTest, TimerExpiringAtAFullQueueIsNotLost) {
  p2p_act_frame_req req = GoNegRequest(2000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  int filled = 0;
  on_tx_done = [this, &filled]() {
    // On the machine's thread: nothing is taken off its queue until this returns.
    while (filled < 32 && ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_NULL, 0, nullptr) == STATUS_SUCCESS) {
      filled++;
    }
    // The wait's timer expires now.
    PMP_TIMER t = prot->timers[P2P_PROT_TIMER_WAIT_RESP_EXPIRE].timer;
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_WAIT_RESP_EXPIRE].timer);
    t->Callback(nullptr, t->Context, nullptr, nullptr);
  };
  ChannelStarts();
  ASSERT_EQ(TxDone().size(), 1u);
  EXPECT_EQ(filled, P2P_DISC_MAX_QUEUED - 1) << "the queue was full when the timer expired";
  vk::kernel::AdvanceMs(P2P_KEPT_EVENT_RETRY_MS);
  vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&prot->wait_resp), 0) << "the expiry reached the machine";
  EXPECT_EQ(prot->wait_resp_timer, 0u);
  EXPECT_EQ(prot->kept_head, nullptr);
}

// A discovery the operating system cancels while it waits behind an action frame's channel periods (before the
// frame's period, during it, or while the listen between two tries is being set up), before it began to scan: its
// completion reports it cancelled (0xC0232001), not run. A cancel that went unheard would leave a discovery without
// a time limit running for ever once the frame is done.
class P2pHeldDiscoveryCancel : public P2pProtTxTest, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(P2pHeldDiscoveryCancel, ReportsTheDiscoveryCancelled) {
  const UCHAR where = GetParam();
  AirFails(where == P2P_DISC_PRE_LISTEN);  // a frame never acknowledged is tried again after a listen
  p2p_act_frame_req req = GoNegRequest(20000);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  if (where != P2P_DISC_PRE_ONCHAN) ChannelStarts();
  if (where == P2P_DISC_PRE_LISTEN) {
    for (const UCHAR next : {P2P_DISC_PRE_ONCHAN, P2P_DISC_PRE_LISTEN}) {
      ChannelEnds();
      ASSERT_EQ(State(), next);
      if (next == P2P_DISC_PRE_ONCHAN) ChannelStarts();
    }
  }
  ASSERT_EQ(State(), where);
  Discover(20000);
  ASSERT_NE(prot->curr_disc_scan_info, nullptr) << "held";
  ASSERT_EQ(prot->disc_scan_active, 0u);
  ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0xC0232001u}));
  AirFails(false);
}

INSTANTIATE_TEST_SUITE_P(AroundTheChannelPeriods, P2pHeldDiscoveryCancel,
                         ::testing::Values(P2P_DISC_PRE_ONCHAN, P2P_DISC_ONCHAN, P2P_DISC_PRE_LISTEN));

}  // namespace
}  // namespace p2pdev
