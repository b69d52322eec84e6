// The vap state machine: its table of transitions with the slots each one calls and the vap events it delivers,
// events sent from inside a slot, the scanner's events, and the BSS stop that drives the machine down.
#include <string>

#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/vap_state.h"

namespace {

struct VapState : MgmtFixture {
  static VapState* me;
  std::string slots;   // the operation slots the machine called, in order
  std::string events;  // the vap events it delivered
  int (*on_join)(ieee80211_vap*) = nullptr;
  int (*on_stopping)(ieee80211_vap*) = nullptr;
  int (*on_down)(ieee80211_vap*) = nullptr;

  static void Add(std::string& to, const std::string& what) { to += (to.empty() ? "" : " ") + what; }
  static void OnEvent(ieee80211_vap*, ieee80211_vap_event* ev, void*) { Add(me->events, std::to_string(ev->type)); }

  void SetUp() override {
    MgmtFixture::SetUp();
    me = this;
    vap.iv_up = [](ieee80211_vap*) { return Add(me->slots, "up"), 0; };
    vap.iv_join = [](ieee80211_vap* v) {
      Add(me->slots, "join");
      return me->on_join != nullptr ? me->on_join(v) : 0;
    };
    vap.iv_down = [](ieee80211_vap* v) {
      Add(me->slots, "down");
      return me->on_down != nullptr ? me->on_down(v) : 0;
    };
    vap.iv_stopping = [](ieee80211_vap* v) {
      Add(me->slots, "stopping");
      return me->on_stopping != nullptr ? me->on_stopping(v) : 0;
    };
    vap.iv_dfs_wait = [](ieee80211_vap*) { return Add(me->slots, "dfs_wait"), 0; };
    ASSERT_EQ(wlan_vap_register_event_handler(&vap, OnEvent, nullptr), 0);
  }
  void TearDown() override {
    wlan_vap_unregister_event_handler(&vap, OnEvent, nullptr);
    vap.iv_up = vap.iv_join = vap.iv_down = vap.iv_stopping = vap.iv_dfs_wait = nullptr;
    vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_READY;
    vap.iv_node_count = 0;
    MgmtFixture::TearDown();
  }
  // The vap in `state` as the machine would have left it.
  void Put(ULONG state, ULONG extra_flags, ULONG nodes) {
    vap.iv_state_info.iv_state = state;
    const bool up = state == IEEE80211_VAP_STATE_RUN || state == IEEE80211_VAP_STATE_STOPPING ||
                    state == IEEE80211_VAP_STATE_STANDBY;
    vap.iv_state_info.iv_down_needed = up ? 1 : 0;
    vap.iv_flags_ext2 = extra_flags | (state == IEEE80211_VAP_STATE_RUN ? IEEE80211_FEXT2_VAP_CONNECTED |
                                                                             IEEE80211_FEXT2_VAP_READY
                                                                       : 0);
    vap.iv_dfs_flags = state == IEEE80211_VAP_STATE_DFS_WAIT ? IEEE80211_DFS_F_CAC_RUNNING : 0;
    vap.iv_node_count = nodes;
    slots.clear();
    events.clear();
  }
  ULONG State() const { return vap.iv_state_info.iv_state; }
};
VapState* VapState::me = nullptr;

constexpr ULONG kDeleted = IEEE80211_FEXT2_VAP_DELETED, kStandby = IEEE80211_FEXT2_VAP_STANDBY;

TEST_F(VapState, TheTableCallsTheSlotsAndDeliversTheEventsOfEachTransition) {
  using S = ULONG;
  struct Case {
    const char* what;
    S from;
    ULONG flags;
    bool ibss;
    ULONG nodes;
    ULONG event;
    S to;
    const char* slots;
    const char* events;
  };
  const Case cases[] = {
      {"a station joins", IEEE80211_VAP_STATE_INIT, 0, false, 1, IEEE80211_VAP_EV_JOIN, IEEE80211_VAP_STATE_JOIN,
       "join", "2"},
      {"a scan starts", IEEE80211_VAP_STATE_INIT, 0, false, 1, IEEE80211_VAP_EV_SCAN_START, IEEE80211_VAP_STATE_SCAN,
       "", "2"},
      {"the scan ends", IEEE80211_VAP_STATE_SCAN, 0, false, 1, IEEE80211_VAP_EV_SCAN_END, IEEE80211_VAP_STATE_INIT,
       "", "4"},
      {"associated: up", IEEE80211_VAP_STATE_JOIN, 0, false, 1, IEEE80211_VAP_EV_UP, IEEE80211_VAP_STATE_RUN, "up",
       "0"},
      {"a scan leaves RUN alone", IEEE80211_VAP_STATE_RUN, 0, false, 1, IEEE80211_VAP_EV_SCAN_START,
       IEEE80211_VAP_STATE_RUN, "", ""},
      {"roaming joins again", IEEE80211_VAP_STATE_RUN, 0, false, 1, IEEE80211_VAP_EV_JOIN, IEEE80211_VAP_STATE_JOIN,
       "join", "1"},
      {"up again changes nothing", IEEE80211_VAP_STATE_RUN, 0, false, 1, IEEE80211_VAP_EV_UP,
       IEEE80211_VAP_STATE_RUN, "", ""},
      {"an IBSS radio brings it up again, no second vap-up", IEEE80211_VAP_STATE_RUN, 0, true, 1,
       IEEE80211_VAP_EV_UP, IEEE80211_VAP_STATE_RUN, "up", ""},
      {"down without stop", IEEE80211_VAP_STATE_RUN, 0, false, 1, IEEE80211_VAP_EV_DOWN, IEEE80211_VAP_STATE_STOPPING,
       "stopping", "1 11"},
      {"down with stop: straight to INIT", IEEE80211_VAP_STATE_RUN, 0, false, 1, IEEE80211_VAP_EV_DOWN_STOP,
       IEEE80211_VAP_STATE_INIT, "stopping down", "1 4"},
      {"stop into standby", IEEE80211_VAP_STATE_RUN, 0, false, 2, IEEE80211_VAP_EV_STANDBY,
       IEEE80211_VAP_STATE_STOPPING, "stopping", "1"},
      {"up refused while standby is asked for", IEEE80211_VAP_STATE_STOPPING, kStandby, false, 2,
       IEEE80211_VAP_EV_UP, IEEE80211_VAP_STATE_STOPPING, "", ""},
      {"the last node but one freed: standby", IEEE80211_VAP_STATE_STOPPING, kStandby, false, 2,
       IEEE80211_VAP_EV_NODE_FREED, IEEE80211_VAP_STATE_STANDBY, "down", "9"},
      {"the last node but one freed: INIT", IEEE80211_VAP_STATE_STOPPING, 0, false, 2, IEEE80211_VAP_EV_NODE_FREED,
       IEEE80211_VAP_STATE_INIT, "down", "4"},
      {"up from standby", IEEE80211_VAP_STATE_STANDBY, 0, false, 1, IEEE80211_VAP_EV_UP, IEEE80211_VAP_STATE_RUN,
       "up", "10"},
      {"a deleted vap's scan goes through STOPPING", IEEE80211_VAP_STATE_SCAN, kDeleted, false, 1,
       IEEE80211_VAP_EV_DOWN, IEEE80211_VAP_STATE_STOPPING, "stopping", "11"},
      {"a scanning vap not deleted stays", IEEE80211_VAP_STATE_SCAN, 0, false, 1, IEEE80211_VAP_EV_DOWN,
       IEEE80211_VAP_STATE_SCAN, "", ""},
      {"a radar channel's wait", IEEE80211_VAP_STATE_INIT, 0, false, 1, IEEE80211_VAP_EV_DFS_WAIT,
       IEEE80211_VAP_STATE_DFS_WAIT, "dfs_wait", "2"},
      {"the channel is clear", IEEE80211_VAP_STATE_DFS_WAIT, 0, false, 1, IEEE80211_VAP_EV_DFS_CLEAR,
       IEEE80211_VAP_STATE_RUN, "up", "0"},
      {"no event leads out of AUTH", IEEE80211_VAP_STATE_AUTH, 0, false, 1, IEEE80211_VAP_EV_UP,
       IEEE80211_VAP_STATE_AUTH, "", ""},
      {"but the down with stop", IEEE80211_VAP_STATE_AUTH, 0, false, 1, IEEE80211_VAP_EV_DOWN_STOP,
       IEEE80211_VAP_STATE_INIT, "stopping", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(c.from, c.flags, c.nodes);
    ic.ic_opmode = c.ibss ? IEEE80211_M_IBSS : IEEE80211_M_STA;
    EXPECT_EQ(ieee80211_state_event(&vap, c.event), 0);
    EXPECT_STREQ(ieee80211_vap_state_name(State()), ieee80211_vap_state_name(c.to));
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(events, c.events);
  }
  ic.ic_opmode = IEEE80211_M_STA;
}

TEST_F(VapState, FlagsAndNodeCountFollowTheMachine) {
  Put(IEEE80211_VAP_STATE_INIT, 0, 1);
  ieee80211_vap_join(&vap);
  EXPECT_EQ(vap.iv_flags_ext2 & (IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_READY),
            IEEE80211_FEXT2_VAP_CONNECTED) << "active, not yet running";
  ieee80211_vap_up(&vap);
  EXPECT_NE(vap.iv_flags_ext2 & IEEE80211_FEXT2_VAP_READY, 0u);
  EXPECT_EQ(vap.iv_state_info.iv_down_needed, 1u);
  // Stopped into standby: STANDBY only once the last node but the bss node is gone.
  ieee80211_vap_stop(&vap);
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STOPPING);
  EXPECT_NE(vap.iv_flags_ext2 & kStandby, 0u);
  vap.iv_node_count = 3;
  ieee80211_state_event(&vap, IEEE80211_VAP_EV_NODE_FREED);
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STOPPING);
  EXPECT_EQ(vap.iv_node_count, 2u);
  ieee80211_state_event(&vap, IEEE80211_VAP_EV_NODE_FREED);
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STANDBY);
  EXPECT_EQ(vap.iv_flags_ext2 & (kStandby | IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_READY), 0u);
  EXPECT_EQ(vap.iv_state_info.iv_down_needed, 0u);
  // A node-freed event counted before is not counted again below zero.
  vap.iv_node_count = 0;
  ieee80211_state_event(&vap, IEEE80211_VAP_EV_NODE_FREED);
  EXPECT_EQ(vap.iv_node_count, 0u);
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STANDBY);
}

TEST_F(VapState, AnEventSentFromInsideASlotRunsAfterTheCurrentOne) {
  Put(IEEE80211_VAP_STATE_INIT, 0, 1);
  on_join = [](ieee80211_vap* v) { return ieee80211_vap_up(v); };
  ieee80211_vap_join(&vap);
  on_join = nullptr;
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_EQ(slots, "join up");
  EXPECT_EQ(events, "2 0");
  EXPECT_EQ(vap.iv_state_info.iv_in_sm, 0u);
}

// The stopping slot drops the firmware's last hold on the vap's last node (the vdev stop releases the BSS node's
// reference): its node-freed event comes from inside the slot, on the same thread. It runs after the stop instead of
// being lost, so a stop into standby still reaches STANDBY.
TEST_F(VapState, ANodeFreedInsideTheStoppingSlotStillEndsTheStopInStandby) {
  Put(IEEE80211_VAP_STATE_RUN, 0, 2);  // the BSS node stays: the last node but it ends the stop
  on_stopping = [](ieee80211_vap* v) { return ieee80211_state_event(v, IEEE80211_VAP_EV_NODE_FREED); };
  ieee80211_vap_stop(&vap);
  on_stopping = nullptr;
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STANDBY);
  EXPECT_EQ(vap.iv_node_count, 1u);
  EXPECT_EQ(vap.iv_state_info.iv_in_sm, 0u);
  EXPECT_EQ(slots, "stopping down");
}

// A settle before a vdev replacement waits while a node-freed work item runs the machine on another thread (here
// its vdev down, which takes 2.5 ms), and returns the moment both have ended, not at some later look.
TEST_F(VapState, ASettleEndsAsSoonAsTheNodeFreedWorkItemHasRunTheMachine) {
  Put(IEEE80211_VAP_STATE_STOPPING, 0, 2);
  static KEVENT in_down;
  KeInitializeEvent(&in_down, NotificationEvent, FALSE);
  on_down = [](ieee80211_vap*) {
    KeSetEvent(&in_down, IO_NO_INCREMENT, FALSE);
    NdisMSleep(2500);
    return 0;
  };
  // Freed at dispatch level, the node's event goes to a work item.
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  ieee80211_vap_bss_node_freed(&vap);
  KeLowerIrql(irql);
  ASSERT_EQ(KeWaitForSingleObject(&in_down, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  const uint64_t entered = vk::kernel::Now100ns();
  ieee80211_vap_settle_node_freed(&vap);
  EXPECT_EQ(vk::kernel::Now100ns() - entered, 25000u);
  EXPECT_EQ(vap.iv_state_info.iv_in_sm, 0u);
  EXPECT_EQ(vap.iv_state_info.iv_node_freed_running, 0);
  EXPECT_EQ(slots, "down");
  vk::kernel::Settle();
  on_down = nullptr;
}

TEST_F(VapState, OnlyTheVapsOwnScanStartsAndEndsMoveIt) {
  ieee80211_vap other{};
  struct Case {
    ieee80211_vap* originator;
    ULONG type;
    ULONG to;
  };
  const Case cases[] = {
      {&other, IEEE80211_SCAN_STARTED, IEEE80211_VAP_STATE_INIT},
      {&vap, IEEE80211_SCAN_PREEMPTED, IEEE80211_VAP_STATE_INIT},
      {&vap, IEEE80211_SCAN_STARTED, IEEE80211_VAP_STATE_SCAN},
      {&vap, IEEE80211_SCAN_DEQUEUED, IEEE80211_VAP_STATE_INIT},
      {&vap, IEEE80211_SCAN_STARTED, IEEE80211_VAP_STATE_SCAN},
      {&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_VAP_STATE_INIT},
  };
  Put(IEEE80211_VAP_STATE_INIT, 0, 1);
  for (const Case& c : cases) {
    ieee80211_scan_event ev{c.type, 0, nullptr, 0, 7};
    ieee80211_vap_scan_event_handler(c.originator, &ev, &vap);
    EXPECT_EQ(State(), c.to) << "scan event " << c.type;
  }
  EXPECT_EQ(vap.iv_flags_ext2 & (IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_SCANNING), 0u);
}

TEST_F(VapState, StoppingTheBssTakesTheMachineDownAsItsFlagsSay) {
  struct Case {
    const char* what;
    ULONG flags;
    ULONG to;
    const char* slots;
  };
  const Case cases[] = {
      {"down without stop", 0x18, IEEE80211_VAP_STATE_STOPPING, "stopping"},
      {"down with stop", 0x1C, IEEE80211_VAP_STATE_INIT, "stopping down"},
      {"into standby", 0x30, IEEE80211_VAP_STATE_STOPPING, "stopping"},
  };
  // The world's vap as a station whose BSS is the peer (the leave takes the peer out of the table).
  ieee80211_mlme_vdetach(&vap);
  vap.iv_opmode = IEEE80211_M_STA;
  ASSERT_EQ(ieee80211_mlme_vattach(&vap), 0);
  vap.iv_bss = ieee80211_ref_node(&peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(IEEE80211_VAP_STATE_RUN, 0, 2);
    EXPECT_EQ(wlan_mlme_stop_bss(&vap, c.flags), 0);
    EXPECT_EQ(State(), c.to);
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(vap.iv_rx_gate, 0) << "the receive gate is given back";
    EXPECT_EQ(vap.iv_sa_query_state, 2);
  }
  // A receive gate nobody gives back does not hold the stop for ever.
  Put(IEEE80211_VAP_STATE_RUN, 0, 2);
  vap.iv_rx_gate = 1;
  EXPECT_EQ(wlan_mlme_stop_bss(&vap, 0x18), 0);
  EXPECT_EQ(State(), (ULONG)IEEE80211_VAP_STATE_STOPPING);
  EXPECT_EQ(vap.iv_rx_gate, 1) << "not the stop's to give back";
  vap.iv_rx_gate = 0;
  EXPECT_EQ(wlan_mlme_stop_bss(nullptr, 0), (NTSTATUS)0xC000000D);
  EXPECT_EQ(peer.ni_table, nullptr) << "the BSS node left";
  ieee80211_mlme_vdetach(&vap);
  vap.iv_bss = &bss;
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  ASSERT_EQ(ieee80211_mlme_vattach(&vap), 0);
}

}  // namespace
