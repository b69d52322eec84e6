// The association state machine against a scripted MLME: the test answers each request through the vap's MLME
// and miscellaneous tables, as the station MLME would, and reads the requests made and the owner's reports.
#include <atomic>
#include <mutex>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/assoc_sm.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"

namespace {

using R = std::pair<ULONG, ULONG>;

// Swaps the global MLME request table for lambdas that log each request as a string and return a
// result the test has set. A test starts the machine, settles, feeds completions back with
// join_done, auth_done and the like, then compares state(), count() and owner().
struct AssocSm : MgmtFixture {
  // The request lambdas capture nothing, so they reach the running fixture through this pointer.
  // SetUp sets it before installing the table.
  static AssocSm* me;
  // Guards requests and reports, which callbacks append to while the test body reads them.
  std::mutex lock;
  std::vector<std::string> requests;
  std::vector<wlan_assoc_sm_event_info> reports;
  // Read by the machine's timer thread: written atomically by the test.
  std::atomic<NTSTATUS> join_result{0}, auth_result{0}, assoc_result{0}, disassoc_result{0};
  // A nonzero value is the scripted "still busy" answer; the table rows that set it expect the
  // machine to end in MLME_WAIT instead of INIT.
  std::atomic<int> in_progress{0};
  ieee80211_scan_entry se{};
  wlan_assoc_sm_t sm = nullptr;

  static void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(me->lock);
    me->requests.push_back(s);
  }

  void SetUp() override {
    MgmtFixture::SetUp();
    me = this;
    vap.iv_opmode = IEEE80211_M_STA;
    bss.ni_associd = 1;
    // The test's own reference. TearDown expects exactly this one to remain, so a reference the
    // machine leaks or drops twice shows up there.
    se.se_refcount = 1;
    // The initializer is positional: each lambda must stay in the order of the table's members.
    wlan_assoc_sm_mlme = {
        [](ieee80211_vap*, ieee80211_scan_entry*, ULONG ms) {
          Note("join " + std::to_string(ms));
          return me->join_result.load();
        },
        [](ieee80211_vap*, ULONG ms) { Note("auth " + std::to_string(ms)); return me->auth_result.load(); },
        [](ieee80211_vap*, ULONG) { Note("assoc"); return me->assoc_result.load(); },
        [](ieee80211_vap*, const UCHAR* prev, ULONG) {
          // Only the last byte of the previous BSSID is logged, in decimal: 0x77 appears as
          // "reassoc 119".
          Note("reassoc " + std::to_string(prev[5]));
          return me->assoc_result.load();
        },
        [](ieee80211_vap*) {},
        [](ieee80211_vap*) { return me->in_progress.load(); },
        [](ieee80211_vap*) { Note("up"); return 0; },
        [](ieee80211_vap*) { Note("down"); },
        [](ieee80211_vap*) { Note("reset"); return 0; },
        [](ieee80211_vap*, const UCHAR*, USHORT reason, mgmt_complete_fn, void*) {
          Note("disassoc " + std::to_string(reason));
          return me->disassoc_result.load();
        },
    };
    sm = wlan_assoc_sm_create(&world.osdev, &vap);
    ASSERT_NE(sm, nullptr);
    wlan_assoc_sm_register_event_handler(sm, this, [](wlan_assoc_sm*, void*, wlan_assoc_sm_event_info* ev) {
      std::lock_guard<std::mutex> g(me->lock);
      // Stores a copy of the event, so tests can read it after the callback has returned.
      me->reports.push_back(*ev);
    });
  }
  // The machine is deleted and its remaining work settled while the scripted table is still
  // installed; only then does the production table return and the reference count get checked.
  void TearDown() override {
    wlan_assoc_sm_delete(sm);
    vk::kernel::Settle();
    wlan_assoc_sm_mlme = wlan_assoc_sm_mlme_production;
    EXPECT_EQ(se.se_refcount, 1) << "every reference the machine took is given back";
    MgmtFixture::TearDown();
  }

  UCHAR state() { return ieee80211_sm_get_curstate(sm->hsm); }
  // Matches at the start of the string only, so "auth" counts "auth 200" whatever its time, and
  // "assoc" counts neither "reassoc 119" nor "disassoc 8".
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const auto& r : requests) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  // Reduces each report to its (event, reason) pair, oldest first; other fields, such as
  // last_status, must be read from reports directly.
  std::vector<R> owner() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<R> out;
    for (const auto& r : reports) out.emplace_back(r.event, r.reason);
    return out;
  }
  void settle() { vk::kernel::Settle(); }
  // Delivers the completion through the vap's MLME event table, then settles so the machine has
  // acted on it before the caller looks. The other completion helpers do the same.
  void join_done(ULONG status) {
    mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_join_complete_infra, status);
    settle();
  }
  void auth_done(ULONG status) {
    mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_auth_complete, status, (mgmt_buf*)nullptr);
    settle();
  }
  void assoc_done(ULONG status) {
    mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_assoc_complete, status, (ULONG)1, (mgmt_buf*)nullptr);
    settle();
  }
  // The 3 passed here is not what the owner sees: the tests expect reason 4 in the resulting
  // report.
  void deauth() {
    mlme_deliver_deauth_indication(&vap, bss.ni_bssid, 3, nullptr);
    settle();
  }
  // Start and run to RUN.
  void associate() {
    // A failing ASSERT leaves only this helper, not the calling test, which then goes on with a
    // machine that is not in RUN.
    ASSERT_EQ(wlan_assoc_sm_start(sm, &se, nullptr), 0);
    settle();
    join_done(0);
    auth_done(0);
    assoc_done(0);
    ASSERT_EQ(state(), WLAN_ASSOC_STATE_RUN);
  }
};
AssocSm* AssocSm::me = nullptr;

// One row per transition of the table worth checking: the machine is put in `from` (as a running machine with
// the entry), the MLME answers as the row says, and `event` must lead to `to`.
TEST_F(AssocSm, TransitionsOfTheTable) {
  // entry_state is written to se_assoc_state and decides where a successful join leads: 0 goes to
  // AUTH, 1 straight to ASSOC. attempts seeds both the authentication and the association counter.
  struct Case {
    UCHAR from, event;
    ULONG entry_state;
    int mlme_busy;
    UCHAR attempts;
    UCHAR to;
  };
  // The attempt rows pin the retry limit: a failure with the counter at 5 stays in AUTH for
  // another try, while at 6 it goes to INIT.
  const Case cases[] = {
      {WLAN_ASSOC_STATE_INIT, WLAN_ASSOC_EVENT_CONNECT_REQUEST, 0, 0, 0, WLAN_ASSOC_STATE_JOIN},
      {WLAN_ASSOC_STATE_INIT, WLAN_ASSOC_EVENT_REASSOC_REQUEST, 2, 0, 0, WLAN_ASSOC_STATE_JOIN},
      {WLAN_ASSOC_STATE_JOIN, WLAN_ASSOC_EVENT_JOIN_SUCCESS, 0, 0, 0, WLAN_ASSOC_STATE_AUTH},
      {WLAN_ASSOC_STATE_JOIN, WLAN_ASSOC_EVENT_JOIN_SUCCESS, 1, 0, 0, WLAN_ASSOC_STATE_ASSOC},
      {WLAN_ASSOC_STATE_JOIN, WLAN_ASSOC_EVENT_JOIN_FAIL, 0, 1, 0, WLAN_ASSOC_STATE_MLME_WAIT},
      {WLAN_ASSOC_STATE_JOIN, WLAN_ASSOC_EVENT_BEACON_MISS, 0, 0, 0, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_AUTH, WLAN_ASSOC_EVENT_AUTH_SUCCESS, 1, 0, 1, WLAN_ASSOC_STATE_ASSOC},
      {WLAN_ASSOC_STATE_AUTH, WLAN_ASSOC_EVENT_AUTH_FAIL, 0, 0, 5, WLAN_ASSOC_STATE_AUTH},
      {WLAN_ASSOC_STATE_AUTH, WLAN_ASSOC_EVENT_AUTH_FAIL, 0, 0, 6, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_AUTH, WLAN_ASSOC_EVENT_DISCONNECT_REQUEST, 0, 1, 1, WLAN_ASSOC_STATE_MLME_WAIT},
      {WLAN_ASSOC_STATE_ASSOC, WLAN_ASSOC_EVENT_ASSOC_FAIL, 1, 0, 6, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_ASSOC, WLAN_ASSOC_EVENT_DEAUTH, 1, 0, 1, WLAN_ASSOC_STATE_AUTH},
      {WLAN_ASSOC_STATE_ASSOC, WLAN_ASSOC_EVENT_DISASSOC_REQUEST, 1, 0, 1, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_RUN, WLAN_ASSOC_EVENT_DISCONNECT_REQUEST, 2, 0, 0, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_RUN, WLAN_ASSOC_EVENT_DISASSOC_REQUEST, 2, 0, 0, WLAN_ASSOC_STATE_DISASSOC},
      {WLAN_ASSOC_STATE_RUN, WLAN_ASSOC_EVENT_BEACON_MISS, 2, 0, 0, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_RUN, WLAN_ASSOC_EVENT_REJOIN, 2, 0, 0, WLAN_ASSOC_STATE_JOIN},
      {WLAN_ASSOC_STATE_RUN, WLAN_ASSOC_EVENT_AUTH_SUCCESS, 2, 0, 0, WLAN_ASSOC_STATE_RUN},  // not handled
      {WLAN_ASSOC_STATE_DISASSOC, WLAN_ASSOC_EVENT_DISASSOC_SENT, 0, 0, 0, WLAN_ASSOC_STATE_INIT},
      {WLAN_ASSOC_STATE_MLME_WAIT, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, 0, 1, 0, WLAN_ASSOC_STATE_MLME_WAIT},
      {WLAN_ASSOC_STATE_MLME_WAIT, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, 0, 0, 0, WLAN_ASSOC_STATE_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ieee80211_sm_get_state_name(sm->hsm, c.from)) + " event " + std::to_string(c.event));
    ASSERT_EQ(wlan_assoc_sm_start(sm, &se, bss.ni_bssid), 0);
    // The start's own request runs on the machine's thread: let it finish before the row places the machine.
    settle();
    // Forces the state without an event leading there. The entry state, busy answer and counters
    // are written afterwards, so what the start left in them does not decide the row.
    ieee80211_sm_reset(sm->hsm, c.from, nullptr);
    InterlockedExchange((volatile LONG*)&se.se_assoc_state, (LONG)c.entry_state);
    in_progress = c.mlme_busy;
    sm->auth_attempts = sm->assoc_attempts = c.attempts;
    ieee80211_sm_dispatch(sm->hsm, c.event, 0, nullptr);
    settle();
    EXPECT_EQ(state(), c.to);
    // Back to a stopped machine for the next row.
    in_progress = 0;
    // A stop alone may leave the machine waiting in another state. Forcing RUN and sending a
    // disconnect takes the transition that ends in INIT, which needs in_progress back at 0;
    // otherwise the next row's start would be refused.
    if (state() != WLAN_ASSOC_STATE_INIT) {
      wlan_assoc_sm_stop(sm, 0);
      settle();  // the stop's request too runs on the machine's thread
      ieee80211_sm_reset(sm->hsm, WLAN_ASSOC_STATE_RUN, nullptr);
      ieee80211_sm_dispatch(sm->hsm, WLAN_ASSOC_EVENT_DISCONNECT_REQUEST, 0, nullptr);
      settle();
    }
    ASSERT_EQ(state(), WLAN_ASSOC_STATE_INIT);
    ASSERT_EQ(wlan_assoc_sm_is_running(sm), 0);
  }
}

TEST_F(AssocSm, SixAuthenticationFailuresEndWithReasonAuthenticationFailed) {
  ASSERT_EQ(wlan_assoc_sm_start(sm, &se, nullptr), 0);
  settle();
  EXPECT_EQ(count("join 600"), 1u);
  join_done(0);
  // The successful join sends the first request and each of the first five failures sends another,
  // which makes six. The sixth failure sends none and produces the single report.
  for (int i = 0; i < 6; ++i) auth_done(1);
  EXPECT_EQ(count("auth 200"), 6u);
  ASSERT_EQ(owner().size(), 1u);
  EXPECT_EQ(owner().back(), R(1, 2));
  EXPECT_EQ(reports.back().last_status, 1u);
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_INIT);
  EXPECT_EQ(wlan_assoc_sm_is_running(sm), 0);
}

TEST_F(AssocSm, RefusedRequestsAreRetriedAfterThirtyMilliseconds) {
  // Here the request call itself fails, unlike a completion with a bad status: the machine waits
  // for its timer instead of asking again at once.
  auth_result = (NTSTATUS)0xC0000001;
  ASSERT_EQ(wlan_assoc_sm_start(sm, &se, nullptr), 0);
  settle();
  join_done(0);
  EXPECT_EQ(count("auth"), 1u);
  vk::kernel::AdvanceMs(29);
  settle();
  EXPECT_EQ(count("auth"), 1u);
  // Set before the last millisecond, so the retry at 30 ms is accepted and auth_done has a request
  // to answer.
  auth_result = 0;
  vk::kernel::AdvanceMs(1);
  settle();
  EXPECT_EQ(count("auth"), 2u);
  auth_done(0);
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_ASSOC);
  EXPECT_EQ(se.se_assoc_state, 1u);
}

TEST_F(AssocSm, AnAssociatedEntryRejoinsWithAReassociationToThePreviousBssid) {
  // Entry state 2 makes the machine skip authentication and, with a previous BSSID given,
  // reassociate.
  se.se_assoc_state = 2;
  const UCHAR prev[6] = {2, 0, 0, 0, 0, 0x77};
  ASSERT_EQ(wlan_assoc_sm_start(sm, &se, prev), 0);
  settle();
  join_done(0);
  EXPECT_EQ(count("auth"), 0u);
  EXPECT_EQ(count("reassoc 119"), 1u);
  // A reassociation completes through its own handler, so assoc_done would not do here.
  mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_reassoc_complete, (ULONG)0, (ULONG)1, (mgmt_buf*)nullptr);
  settle();
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_RUN);
  EXPECT_EQ(owner().back(), R(0, 0));
}

// A deauthentication soon after association rejoins at once; later, or too often, it ends the association.
TEST_F(AssocSm, DeauthenticationRejoinsOnlySoonAfterAssociation) {
  struct Case {
    ULONG after_ms;
    R report;
    UCHAR state;
  };
  // Event 3 reports the rejoin at 800 ms and event 1 the end at 1500 ms. The limit lies between
  // them; the test does not fix its exact value.
  for (const Case& c : {Case{800, {3, 4}, WLAN_ASSOC_STATE_JOIN}, Case{1500, {1, 4}, WLAN_ASSOC_STATE_INIT}}) {
    SCOPED_TRACE(c.after_ms);
    associate();
    vk::kernel::AdvanceMs(c.after_ms);
    deauth();
    EXPECT_EQ(owner().back(), c.report);
    EXPECT_EQ(state(), c.state);
    // The rejoin leaves a join outstanding; it is stopped so the next case can start from INIT.
    if (state() != WLAN_ASSOC_STATE_INIT) {
      wlan_assoc_sm_stop(sm, 0);
      settle();
    }
    ASSERT_EQ(state(), WLAN_ASSOC_STATE_INIT);
  }
}

TEST_F(AssocSm, TheSixthQuickDeauthenticationEndsTheAssociation) {
  associate();
  // The clock does not advance, so every deauthentication counts as quick. Reaching RUN again does
  // not clear the count: five rejoin, the sixth ends.
  for (int i = 0; i < 5; ++i) {
    deauth();
    ASSERT_EQ(owner().back(), R(3, 4));
    join_done(0);
    auth_done(0);
    assoc_done(0);
    ASSERT_EQ(state(), WLAN_ASSOC_STATE_RUN);
  }
  deauth();
  EXPECT_EQ(owner().back(), R(1, 4));
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_INIT);
}

// Stop with a disassociation: one frame with reason 8, then the stop report after its transmit completion, or
// after 200 ms without one.
TEST_F(AssocSm, StopWithDisassociationSendsOneFrameThenReportsStopped) {
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes);
    associate();
    // The request log runs across both passes, so counts are compared with the value before this
    // stop.
    const size_t before = count("disassoc");
    ASSERT_EQ(wlan_assoc_sm_stop(sm, WLAN_ASSOC_SM_STOP_DISASSOC), 0);
    // A second stop is refused while the first is still waiting for its frame.
    EXPECT_EQ(wlan_assoc_sm_stop(sm, 0), (NTSTATUS)0xC001001D);
    settle();
    EXPECT_EQ(count("disassoc 8"), before + 1);
    EXPECT_EQ(state(), WLAN_ASSOC_STATE_DISASSOC);
    if (completes) {
      tx_disassoc_req_completion(&vap, nullptr, sm, bss.ni_bssid, nullptr, nullptr, 0);
      settle();
    } else {
      // Checks both sides of the timeout: still DISASSOC at 199 ms, INIT at 200 ms.
      vk::kernel::AdvanceMs(199);
      settle();
      EXPECT_EQ(state(), WLAN_ASSOC_STATE_DISASSOC);
      vk::kernel::AdvanceMs(1);
      settle();
    }
    EXPECT_EQ(state(), WLAN_ASSOC_STATE_INIT);
    EXPECT_EQ(owner().back(), R(2, 0));
    EXPECT_EQ(count("disassoc"), before + 1);
    EXPECT_EQ(wlan_assoc_sm_stop(sm, 0), (NTSTATUS)0xC001001D);
  }
}

// A vap that awaits disassociation completions resends on a failed one; a refused send (no completion will ever
// come) still ends the stop.
TEST_F(AssocSm, AwaitedDisassociationCompletionsResendAndNeverHang) {
  vap.iv_redisassoc = 1;
  associate();
  ASSERT_EQ(wlan_assoc_sm_stop(sm, WLAN_ASSOC_SM_STOP_DISASSOC), 0);
  settle();
  // The last argument is the transmit status: 1 triggers a second frame, 0 ends the stop.
  tx_disassoc_req_completion(&vap, nullptr, sm, bss.ni_bssid, nullptr, nullptr, 1);
  settle();
  EXPECT_EQ(count("disassoc 8"), 2u);
  tx_disassoc_req_completion(&vap, nullptr, sm, bss.ni_bssid, nullptr, nullptr, 0);
  settle();
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_INIT);

  associate();
  // With the send refused no completion is delivered, so only the 200 ms timer can finish the
  // stop.
  disassoc_result = (NTSTATUS)0xC0000001;
  ASSERT_EQ(wlan_assoc_sm_stop(sm, WLAN_ASSOC_SM_STOP_DISASSOC), 0);
  settle();
  vk::kernel::AdvanceMs(200);
  settle();
  EXPECT_EQ(state(), WLAN_ASSOC_STATE_INIT);
  EXPECT_EQ(owner().back(), R(2, 0));
}

TEST_F(AssocSm, StartAndStopRefuseWhatTheStateDoesNotAllow) {
  EXPECT_EQ(wlan_assoc_sm_start(sm, nullptr, nullptr), (NTSTATUS)0xC000000D);
  EXPECT_EQ(wlan_assoc_sm_stop(sm, 0), (NTSTATUS)0xC001001D);
  ASSERT_EQ(wlan_assoc_sm_start(sm, &se, nullptr), 0);
  EXPECT_EQ(wlan_assoc_sm_start(sm, &se, nullptr), (NTSTATUS)0xC001001D);
  // One reference from the test and one from the accepted start; the refused start must not add a
  // third.
  EXPECT_EQ(se.se_refcount, 2);
  // Stopped without the disassociation flag while the join is unanswered, so the machine must
  // withdraw that request with a reset.
  ASSERT_EQ(wlan_assoc_sm_stop(sm, 0), 0);
  settle();
  EXPECT_EQ(owner().back().first, 2u);
  EXPECT_EQ(count("reset"), 1u) << "the outstanding join is withdrawn";
}

}  // namespace
