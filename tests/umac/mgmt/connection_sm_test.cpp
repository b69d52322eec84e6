// The connection state machine over a scripted scanner and candidate list, with the real association machine
// driven by an MLME that answers every request at once (successfully unless the test says otherwise).
#include <atomic>
#include <mutex>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"

namespace {

using R = std::pair<ULONG, ULONG>;

// Replaces two global call tables with scripted ones for each test: wlan_assoc_sm_mlme under the
// association machine and wlan_connection_sm_calls under the connection machine. Calls of interest
// are noted as text in calls and the owner's events are copied into reports, so a test drives the
// machine with the helpers below and then compares its state with those two records.
struct ConnectionSm : MgmtFixture {
  // The tables hold plain function pointers, so their lambdas can capture nothing and reach the
  // running fixture through this pointer. SetUp has to set it before a scripted call can arrive.
  static ConnectionSm* me;
  // Guards the containers that the machines' callbacks and the test body share. It is not
  // recursive: Note, count and owner take it themselves, so they must not be called with it held.
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<wlan_connection_sm_event_info> reports;
  std::vector<std::vector<USHORT>> scan_channels;  // of every scan started
  // The scanner.
  // Read by the machine's timer thread: written atomically by the test.
  std::atomic<int> scan_result{0}, cancel_result{0}, scanning{0};
  // Milliseconds on the same clock as now(). The scripted scanner hands them out unchanged, and 0
  // in last_full_scan stands for no full scan yet.
  std::atomic<ULONGLONG> last_scan{0}, last_full_scan{0};
  ULONG next_scan_id = 1;
  // The candidate list: what a build finds, and what it holds.
  std::vector<ieee80211_scan_entry*> available, held;
  // The MLME: the association's status.
  std::atomic<ULONG> assoc_status{0};
  // The single candidate. Its count starts at 1 for the fixture's own reference, and TearDown
  // expects exactly that 1 again.
  ieee80211_scan_entry ap{};
  wlan_connection_sm_t sm = nullptr;

  static void Note(const std::string& s) {
    std::lock_guard<std::mutex> g(me->lock);
    me->calls.push_back(s);
  }

  // Installs both tables before the machine is created, so that it finds the scripted calls from
  // the start. The initialisers are positional: each lambda must stay at the place of the table
  // member it stands for.
  void SetUp() override {
    MgmtFixture::SetUp();
    me = this;
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_auto_assoc = 1;
    bss.ni_associd = 1;
    ap.se_refcount = 1;
    std::memcpy(ap.se_bssid, bss.ni_bssid, 6);
    available = {&ap};
    vk::kernel::AdvanceMs(400000);  // a past for the scan times
    wlan_assoc_sm_mlme = {
        [](ieee80211_vap* v, ieee80211_scan_entry*, ULONG) {
          // The completion is delivered from inside the request, before it returns, so the
          // association machine must cope with an answer that arrives ahead of the request's own
          // result.
          mlme_deliver(v, &ieee80211_mlme_event_table::mlme_join_complete_infra, (ULONG)0);
          return (NTSTATUS)0;
        },
        [](ieee80211_vap* v, ULONG) {
          mlme_deliver(v, &ieee80211_mlme_event_table::mlme_auth_complete, (ULONG)0, (mgmt_buf*)nullptr);
          return (NTSTATUS)0;
        },
        [](ieee80211_vap* v, ULONG) {
          Note("assoc");
          // The status is read when the request is made, so a test can change assoc_status between
          // two attempts.
          mlme_deliver(v, &ieee80211_mlme_event_table::mlme_assoc_complete, me->assoc_status.load(), (ULONG)1,
                       (mgmt_buf*)nullptr);
          return (NTSTATUS)0;
        },
        [](ieee80211_vap* v, const UCHAR*, ULONG) {
          Note("reassoc");
          mlme_deliver(v, &ieee80211_mlme_event_table::mlme_reassoc_complete, me->assoc_status.load(), (ULONG)1,
                       (mgmt_buf*)nullptr);
          return (NTSTATUS)0;
        },
        [](ieee80211_vap*) {},
        [](ieee80211_vap*) { return 0; },
        [](ieee80211_vap*) { return 0; },
        [](ieee80211_vap*) {},
        [](ieee80211_vap*) { return 0; },
        [](ieee80211_vap*, const UCHAR*, USHORT reason, mgmt_complete_fn, void*) {
          // The completion callback is dropped, so the association machine hears nothing about the
          // frame and has to run out its own wait.
          Note("disassoc " + std::to_string(reason));
          return (NTSTATUS)0;
        },
    };
    wlan_connection_sm_calls = {
        [](ieee80211_vap*, ieee80211_scan_params* p, ULONG, ULONG priority, ULONG* id) {
          // Noted before the lock is taken below, because Note locks the same mutex. The text
          // starts with "scan" whether or not "noflags" follows, so count("scan") covers both
          // forms.
          Note("scan " + std::to_string(priority) + (p->flags & 0x80 ? "" : " noflags"));
          std::lock_guard<std::mutex> g(me->lock);
          // The channel list is copied, so it can be examined after the call has returned.
          me->scan_channels.emplace_back(p->chan_list, p->chan_list + p->num_channels);
          *id = me->next_scan_id++;
          // Any value but 0 makes the start fail. The start is still noted and still uses up an
          // id, which is how failed attempts can be counted.
          return me->scan_result.load();
        },
        [](ieee80211_vap*, ULONG, ULONG, ULONG) {
          Note("cancel");
          return me->cancel_result.load();
        },
        [](ieee80211_vap*) { return me->scanning.load(); },
        [](ieee80211_vap*) { return me->last_scan.load(); },
        [](ieee80211_vap*) { return me->last_full_scan.load(); },
        [](ieee80211_vap*, ULONG, ieee80211_scan_entry*, ULONG max_age, ULONG) {
          // Without a full scan every entry is too old.
          std::lock_guard<std::mutex> g(me->lock);
          // The previous list is overwritten without giving its references back, so a list must be
          // freed before the next build or the count check in TearDown fails.
          me->held = max_age != 0 ? me->available : std::vector<ieee80211_scan_entry*>{};
          // One reference for each entry in the built list, matched by the free call below, which
          // removes them and empties the list.
          for (auto* se : me->held) wlan_scan_entry_add_reference(se);
        },
        [](ieee80211_vap*) { return (ULONG)me->held.size(); },
        [](ieee80211_vap*, ULONG i) { return i < me->held.size() ? me->held[i] : nullptr; },
        [](ieee80211_vap*) {
          for (auto* se : me->held) wlan_scan_entry_remove_reference(se);
          me->held.clear();
        },
        [](ieee80211_vap*, ULONG) { return (NTSTATUS)0; },
    };
    // Created after the scripted tables are in place; the owner's handler is registered before any
    // start, so reports holds the events from the first attempt on.
    sm = wlan_connection_sm_create(&world.osdev, &vap);
    ASSERT_NE(sm, nullptr);
    wlan_connection_sm_register_event_handler(sm, this,
                                              [](wlan_connection_sm*, void*, wlan_connection_sm_event_info* ev) {
                                                std::lock_guard<std::mutex> g(me->lock);
                                                // Stored by value, so the report does not depend on
                                                // the event structure after the handler returns.
                                                me->reports.push_back(*ev);
                                              });
  }
  // The order matters: the machine is deleted and its outstanding work settled while the scripted
  // tables still stand, then the production tables return. The reference count is checked last,
  // when nothing is left that could still give one back.
  void TearDown() override {
    wlan_connection_sm_delete(sm);
    vk::kernel::Settle();
    wlan_assoc_sm_mlme = wlan_assoc_sm_mlme_production;
    wlan_connection_sm_calls = wlan_connection_sm_production;
    EXPECT_EQ(ap.se_refcount, 1) << "every reference the machines took is given back";
    MgmtFixture::TearDown();
  }

  // The kernel clock counts units of 100 ns, so 10000 of them make one millisecond.
  ULONG now() { return (ULONG)(vk::kernel::Now100ns() / 10000); }
  void settle() { vk::kernel::Settle(); }
  // Moves the simulated clock and then lets the work that has fallen due finish, so the state can
  // be checked right after.
  void advance(ULONG ms) {
    vk::kernel::AdvanceMs(ms);
    settle();
  }
  UCHAR state() { return ieee80211_sm_get_curstate(sm->hsm); }
  // Counts the notes that begin with the prefix. rfind with position 0 matches at the start alone,
  // so "assoc" counts neither "reassoc" nor "disassoc 8".
  size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // A snapshot of the reports in order of arrival, reduced to event and reason. Calling back() on
  // it needs at least one report.
  std::vector<R> owner() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<R> out;
    for (const auto& r : reports) out.emplace_back(r.event, r.reason);
    return out;
  }
  // Takes no lock of its own, since owner() already does and a second lock on the same thread
  // would hang.
  size_t reported(ULONG type) {
    size_t n = 0;
    for (const R& r : owner()) n += r.first == type;
    return n;
  }
  // Plays the scanner's side: hands the machine an event that carries its own current scan id,
  // then waits until the event is handled. The scripted scanner sends nothing by itself, so a
  // started scan goes on until a test calls this.
  void scan_event(ULONG type, ULONG reason = IEEE80211_REASON_COMPLETED) {
    ieee80211_scan_event ev{type, reason, nullptr, 0, (ULONG)sm->scan_id};
    ieee80211_connection_sm_scan_evhandler(&vap, &ev, sm);
    settle();
  }
  // A recent full scan: the cache holds the AP.
  void fresh_scan(ULONG ago_ms) { last_scan = last_full_scan = now() - ago_ms; }
  // A scan 1000 ms old is well inside the 60000 ms cache time, so the machine connects without
  // scanning. A failed ASSERT here leaves just this helper; the calling test runs on.
  void connect() {
    fresh_scan(1000);
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    settle();
    ASSERT_EQ(state(), WLAN_CONNECTION_STATE_CONNECTED);
  }
  void beacon_miss() {
    mlme_deliver_misc(&vap, &ieee80211_misc_event_table::misc_beacon_miss);
    settle();
  }
};
ConnectionSm* ConnectionSm::me = nullptr;

// A connect request reuses a recent scan; an old one is scanned again unless a specific BSSID is asked for.
TEST_F(ConnectionSm, ConnectRequestUsesTheScanCacheWhileItIsValid) {
  // The ages lie on both sides of the 60000 ms cache time: 30000 is reused, 70000 is scanned
  // again, and 70000 with a specific BSSID is used as it is.
  struct Case {
    ULONG scan_age_ms;
    bool specific_bssid;
    bool scans;
  };
  const UCHAR specific[1][6] = {{0x02, 0, 0, 0, 0, 0x09}};
  for (const Case& c : {Case{30000, false, false}, Case{70000, false, true}, Case{70000, true, false}}) {
    SCOPED_TRACE(c.scan_age_ms);
    // The desired list is not cleared again, so this row has to come last. The scripted build
    // ignores the list and offers ap in any case.
    if (c.specific_bssid) ASSERT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 1, specific), 0);
    fresh_scan(c.scan_age_ms);
    // The notes pile up over the rows, so each row compares with the count taken before its start.
    const size_t scans = count("scan");
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    settle();
    EXPECT_EQ(count("scan") - scans, c.scans ? 1u : 0u);
    if (c.scans) {
      EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN);
      scan_event(IEEE80211_SCAN_COMPLETED);
    }
    EXPECT_EQ(state(), WLAN_CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_UP, 0));
    EXPECT_EQ(reports.back().entry, &ap);
    // Brings the machine back to rest for the next row. Without the frame there is no transmit
    // completion to wait for, so settling is enough.
    ASSERT_EQ(wlan_connection_sm_stop(sm, WLAN_CONNECTION_SM_STOP_NO_DISASSOC), 0);
    settle();
    EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_STOPPED));
  }
  EXPECT_EQ(count("disassoc"), 0u) << "stops without a disassociation frame";
}

TEST_F(ConnectionSm, WithoutAFullScanNoEntryIsACandidate) {
  // A recent scan that was not a full one: the scan time is fresh, yet the candidate build yields
  // an empty list.
  last_scan = now() - 1000;
  last_full_scan = 0;
  ASSERT_EQ(wlan_connection_sm_start(sm), 0);
  settle();
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN);
  scan_event(IEEE80211_SCAN_COMPLETED);
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN) << "scans again within the connect time-out";
  EXPECT_EQ(count("assoc"), 0u);
}

TEST_F(ConnectionSm, ThreeScanStartFailuresEndTheAttempt) {
  scan_result = 1;
  // Older than the 60000 ms cache time, so the start has to scan and runs into the failure set
  // above.
  fresh_scan(70000);
  ASSERT_EQ(wlan_connection_sm_start(sm), 0);
  settle();
  EXPECT_EQ(count("scan"), 1u);
  // Failed starts are retried at 3000 ms steps: the first comes with the start request, the second
  // at 3000 and the third at 6000. At 9000 there is no fourth, and the attempt ends.
  advance(3000);
  advance(3000);
  EXPECT_EQ(count("scan"), 3u);
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN);
  advance(3000);
  EXPECT_EQ(count("scan"), 3u);
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  // Compares the whole list, so a retry that reported anything to the owner would fail here too.
  EXPECT_EQ(owner(), std::vector<R>({R(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_CONNECT_FAILED)}));
  EXPECT_EQ(wlan_connection_sm_is_running(sm), 0);
}

// A stop while a failed scan start waits for its retry ends at once: no scan end would ever come to wait for.
TEST_F(ConnectionSm, AStopWithoutARunningScanDoesNotWaitForItsEnd) {
  scan_result = 1;
  fresh_scan(70000);
  ASSERT_EQ(wlan_connection_sm_start(sm), 0);
  settle();
  ASSERT_EQ(state(), WLAN_CONNECTION_STATE_SCAN);
  ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
  settle();
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  // No scan was running, so there was nothing to cancel.
  EXPECT_EQ(count("cancel"), 0u);
  EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_STOPPED));
}

// A beacon miss loses the link: the machine scans to reconnect, tells the owner once that the connection is lost
// after 2000 ms, and gives up past the reconnect time-out.
TEST_F(ConnectionSm, LinkLossReconnectsAndReportsTheLossOnce) {
  connect();
  beacon_miss();
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN) << "the lost AP is held bad";
  EXPECT_EQ(ap.se_status, 1u);
  {
    std::lock_guard<std::mutex> g(lock);
    // Locked because the candidate build reads this list from the machine's side.
    available.clear();  // the AP is gone
  }
  // Five rounds take the loss to 5000 ms: past the 2000 ms report, yet still scanning. The 1500 ms
  // that follow make 6500, beyond the reconnect time-out. Each scan is ended by hand, as the
  // scripted scanner does not end it.
  for (int i = 0; i < 5; ++i) {
    advance(1000);
    scan_event(IEEE80211_SCAN_COMPLETED);
  }
  EXPECT_EQ(reported(WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST), 1u);
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_SCAN);
  advance(1500);
  scan_event(IEEE80211_SCAN_COMPLETED);
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_RECONNECT_FAILED));
  EXPECT_EQ(reported(WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST), 1u);
}

// With P2P fast roaming the lost AP is not held bad: the machine reassociates with it at once, which is a reset of
// the connection, not a new one.
TEST_F(ConnectionSm, ReassociationToTheSameBssReportsConnectionReset) {
  ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_P2P_FAST_ROAMING, 5), 0);
  connect();
  beacon_miss();
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_CONNECTED);
  EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET, 0));
  // The one UP comes from connect(); the reassociation adds a RESET instead of a second UP.
  EXPECT_EQ(reported(WLAN_CONNECTION_SM_EVENT_CONNECTION_UP), 1u);
  EXPECT_EQ(count("reassoc"), 1u) << "the entry was still associated";
}

TEST_F(ConnectionSm, DisassociationByTheApIsReportedWithoutAReconnection) {
  connect();
  // Sent right after the connection, so it falls into the quick-rejoin window and leads to a
  // rejoin. The same indication a second later ends the connection.
  mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)bss.ni_bssid, (ULONG)3,
               (void*)nullptr);
  settle();
  advance(1000);  // past the quick-rejoin window the association machine ends
  mlme_deliver(&vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)bss.ni_bssid, (ULONG)3,
               (void*)nullptr);
  settle();
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  const auto o = owner();
  // Must stop the test on failure, since size() - 2 would wrap round on a shorter list.
  ASSERT_GE(o.size(), 2u);
  EXPECT_EQ(o[o.size() - 2], R(WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST, WLAN_CONNECTION_SM_LOST_DISASSOCIATED));
  EXPECT_EQ(o.back().first, (ULONG)WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN);
  EXPECT_EQ(reported(WLAN_CONNECTION_SM_EVENT_REJOINING), 1u) << "the quick rejoin inside the first second";
}

TEST_F(ConnectionSm, StopWithADisassociationFrameUnlessAskedNotTo) {
  connect();
  ASSERT_EQ(wlan_connection_sm_stop(sm, 0), 0);
  // A second stop is refused with the status that a stop on an ended machine also gets at the end
  // of this test, so the result does not depend on how far the first has come.
  EXPECT_EQ(wlan_connection_sm_stop(sm, 0), (NTSTATUS)0xC001001D);
  settle();
  EXPECT_EQ(count("disassoc 8"), 1u);
  advance(200);  // no transmit completion: the association machine ends after its wait
  EXPECT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  EXPECT_EQ(owner().back(), R(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_STOPPED));
  EXPECT_EQ(wlan_connection_sm_stop(sm, 0), (NTSTATUS)0xC001001D);
}

TEST_F(ConnectionSm, RoamCheckStartsABackgroundScanOnlyOnAWeakSignal) {
  ic.ic_roam_check_enable = 1;
  // The smallest period accepted, 99 being refused, so that advance(100) below covers one check.
  ASSERT_EQ(wlan_connection_sm_set_param(sm, WLAN_CONNECTION_PARAM_ROAM_CHECK_PERIOD, 100), 0);
  struct Case {
    ULONG rssi;
    bool bgscan;
  };
  for (const Case& c : {Case{30, false}, Case{20, true}}) {
    SCOPED_TRACE(c.rssi);
    // The average is kept scaled by 128: an RSSI of 20 is stored as 2560 and 30 as 3840. The limit
    // for a weak signal lies between the two.
    ap.se_avgrssi = c.rssi << 7;
    connect();
    const size_t scans = count("scan");
    advance(100);
    EXPECT_EQ(count("scan") - scans, c.bgscan ? 1u : 0u);
    EXPECT_EQ(state(), c.bgscan ? WLAN_CONNECTION_STATE_BGSCAN : WLAN_CONNECTION_STATE_CONNECTED);
    if (c.bgscan) {
      // Ends the background scan, which would otherwise keep the machine in BGSCAN. Finding the
      // same AP must not start a roam.
      scan_event(IEEE80211_SCAN_COMPLETED);
      EXPECT_EQ(state(), WLAN_CONNECTION_STATE_CONNECTED) << "the head candidate is the current AP";
    }
    ASSERT_EQ(wlan_connection_sm_stop(sm, WLAN_CONNECTION_SM_STOP_NO_DISASSOC), 0);
    settle();
    ASSERT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  }
}

// Most rows sit right at a limit, such as 9999 refused and 10000 taken, or roam policy 3 taken and
// 4 refused. The fields are read afterwards to show that accepted values were stored and refused
// ones left no trace.
TEST_F(ConnectionSm, SettingsRefuseValuesOutOfRange) {
  struct Case {
    ULONG id, value;
    NTSTATUS result;
  };
  const Case cases[] = {
      {WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 9999, (NTSTATUS)0xC000000D},
      {WLAN_CONNECTION_PARAM_BGSCAN_PERIOD, 10000, 0},
      {WLAN_CONNECTION_PARAM_SCAN_CACHE_VALID_TIME, 2999, (NTSTATUS)0xC000000D},
      {WLAN_CONNECTION_PARAM_ROAM_CHECK_PERIOD, 99, (NTSTATUS)0xC000000D},
      {WLAN_CONNECTION_PARAM_ROAM_POLICY, 4, (NTSTATUS)0xC000000D},
      {WLAN_CONNECTION_PARAM_ROAM_POLICY, 3, 0},
      {WLAN_CONNECTION_PARAM_RESERVED, 0, (NTSTATUS)0xC000000D},
      {WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT, 12000, 0},
      {19, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wlan_connection_sm_set_param(sm, c.id, c.value), c.result) << c.id;
  EXPECT_EQ(sm->bgscan_period_ms, 10000u);
  // Still the default, because the 2999 above was refused.
  EXPECT_EQ(sm->scan_cache_valid_ms, 60000u);
  EXPECT_EQ(sm->roam_policy, 3u);
  EXPECT_EQ(sm->reconnect_timeout_ms, 12000u);
  // As long as the larger count passed below, so the pointer is valid for all 255 entries even if
  // the call were to read them.
  std::vector<USHORT> many(255, 6);
  EXPECT_EQ(wlan_connection_sm_set_scan_channels(sm, 255, many.data()), (NTSTATUS)0x3FFFFFF3);
  EXPECT_EQ(wlan_connection_sm_set_scan_channels(sm, 2, many.data()), 0);
  EXPECT_EQ(sm->channel_count, 2u);
}

// Rows of the table whose outcome depends only on the scanner's answer, with the machine placed in the state (the
// rows that start the association machine are walked by the scenarios above).
TEST_F(ConnectionSm, TransitionsOfTheTable) {
  struct Case {
    // The cancel column is what the scripted scanner answers to a cancel request: with 0 the
    // machine waits for the scan's end in SCAN_CANCELLING, with 1 it goes straight to INIT.
    UCHAR from, event;
    int cancel;
    UCHAR to;
  };
  const Case cases[] = {
      {WLAN_CONNECTION_STATE_SCAN, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST, 0, WLAN_CONNECTION_STATE_SCAN_CANCELLING},
      {WLAN_CONNECTION_STATE_SCAN, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST, 1, WLAN_CONNECTION_STATE_INIT},
      {WLAN_CONNECTION_STATE_SCAN_CANCELLING, WLAN_CONNECTION_EVENT_SCAN_CANCELLED, 0, WLAN_CONNECTION_STATE_INIT},
      {WLAN_CONNECTION_STATE_SCAN_CANCELLING, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST, 0,
       WLAN_CONNECTION_STATE_SCAN_CANCELLING},  // not handled: the cancel's end decides
      {WLAN_CONNECTION_STATE_SCAN, WLAN_CONNECTION_EVENT_SCAN_CANCELLED, 0, WLAN_CONNECTION_STATE_SCAN},
      {WLAN_CONNECTION_STATE_SCAN, WLAN_CONNECTION_EVENT_SCAN_START, 0, WLAN_CONNECTION_STATE_SCAN},
      {WLAN_CONNECTION_STATE_SCAN, WLAN_CONNECTION_EVENT_SCAN_RESTART, 0, WLAN_CONNECTION_STATE_SCAN},
      {WLAN_CONNECTION_STATE_SCAN_CANCELLING, WLAN_CONNECTION_EVENT_SCAN_END, 0, WLAN_CONNECTION_STATE_INIT},
      {WLAN_CONNECTION_STATE_CONNECTED, WLAN_CONNECTION_EVENT_BGSCAN_START, 0, WLAN_CONNECTION_STATE_BGSCAN},
      {WLAN_CONNECTION_STATE_BGSCAN, WLAN_CONNECTION_EVENT_SCAN_START, 0, WLAN_CONNECTION_STATE_BGSCAN},
      {WLAN_CONNECTION_STATE_BGSCAN, WLAN_CONNECTION_EVENT_SCAN_CANCELLED, 0, WLAN_CONNECTION_STATE_CONNECTED},
      {WLAN_CONNECTION_STATE_BGSCAN, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST, 0,
       WLAN_CONNECTION_STATE_SCAN_CANCELLING},
      {WLAN_CONNECTION_STATE_DISCONNECTING, WLAN_CONNECTION_EVENT_DISCONNECTED, 0, WLAN_CONNECTION_STATE_INIT},
      {WLAN_CONNECTION_STATE_DISCONNECTING, WLAN_CONNECTION_EVENT_ASSOC_FAILED, 0, WLAN_CONNECTION_STATE_INIT},
      {WLAN_CONNECTION_STATE_INIT, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST, 0, WLAN_CONNECTION_STATE_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "/" + std::to_string(c.event));
    // Has to succeed for every row, so the end of the loop must leave the machine stopped and in
    // INIT.
    ASSERT_EQ(wlan_connection_sm_start(sm), 0);
    settle();  // the start's connect request is handled before the machine is placed (on the event thread)
    ieee80211_sm_reset(sm->hsm, c.from, nullptr);
    // Without a running scan a disconnect request goes straight to INIT, and the rows that expect
    // SCAN_CANCELLING would fail.
    InterlockedExchange(&sm->scan_active, 1);  // the machine's scan runs
    cancel_result = c.cancel;
    ieee80211_sm_dispatch(sm->hsm, c.event, 0, nullptr);
    settle();
    EXPECT_EQ(state(), c.to);
    // Clean-up that works from whatever state the row ended in: the machine is placed in
    // SCAN_CANCELLING, told to stop, and the scan end then takes it to INIT, as one of the rows
    // above shows.
    ieee80211_sm_reset(sm->hsm, WLAN_CONNECTION_STATE_SCAN_CANCELLING, nullptr);
    wlan_connection_sm_stop(sm, 0);
    ieee80211_sm_dispatch(sm->hsm, WLAN_CONNECTION_EVENT_SCAN_END, 0, nullptr);
    settle();
    ASSERT_EQ(state(), WLAN_CONNECTION_STATE_INIT);
  }
}

}  // namespace
