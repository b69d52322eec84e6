// The vap's own state machine: a fixed table of states (IEEE80211_VAP_STATE_*, umac/core/vap.h) and events that
// calls the vap's operation slots (bring the firmware vdev up, join, down, stop) on its entry and exit actions and
// tells the vap's event handlers. The MLME, the scanner, the radar-channel handling and the node table drive it;
// the event senders are below.
#pragma once

#include "umac/core/vap.h"

// Events of the vap's state machine: join (1), up (5), stop into standby (9), down (8 with the stop flag 0x4 in
// `flags`, else 0). Each returns 0.
int ieee80211_vap_join(ieee80211_vap* vap);
int ieee80211_vap_up(ieee80211_vap* vap);
int ieee80211_vap_stop(ieee80211_vap* vap);
int ieee80211_vap_down(ieee80211_vap* vap, ULONG flags);
// The radio's protocol defaults (its protection mode) and its beacon-transmit notification manager.
void ieee80211_proto_attach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_attach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_detach(ieee80211_radio* ic);

// Events.
#define IEEE80211_VAP_EV_DOWN 0u         // down without stop: a vap stop or delete
#define IEEE80211_VAP_EV_JOIN 1u
#define IEEE80211_VAP_EV_SCAN_START 2u   // a scan of this vap started
#define IEEE80211_VAP_EV_SCAN_END 3u     // a scan of this vap completed or was dequeued
#define IEEE80211_VAP_EV_UP 5u
#define IEEE80211_VAP_EV_DFS_WAIT 6u     // a channel-availability check starts
#define IEEE80211_VAP_EV_DFS_CLEAR 7u    // a check ended on a channel without the radar mark
#define IEEE80211_VAP_EV_DOWN_STOP 8u    // down with stop: straight to INIT
#define IEEE80211_VAP_EV_STANDBY 9u      // stop into standby
#define IEEE80211_VAP_EV_NODE_FREED 11u  // a node of the vap was freed

// Vap events delivered to the vap's event handlers (ieee80211_vap_deliver_event).
#define IEEE80211_VAP_UP 0u
#define IEEE80211_VAP_LEFT_RUN 1u
#define IEEE80211_VAP_LEAVING_INIT 2u
#define IEEE80211_VAP_BACK_IN_INIT 4u
#define IEEE80211_VAP_IN_STANDBY 9u
#define IEEE80211_VAP_UP_FROM_STANDBY 10u
#define IEEE80211_VAP_STOPPING 11u

// Runs `event` through the vap's machine; 0. An event that arrives while another thread (or an operation slot of
// the event being processed) is inside the machine is queued and run, in order, by the thread inside before it
// leaves. A deleted vap whose last node is gone is detached by the machine (only a vap a port owns: a vap made
// without an OS handle is ended by whoever made it).
int ieee80211_state_event(ieee80211_vap* vap, ULONG event);
// The state's name as logged ("INIT" .. "STANDBY"; "?" beyond).
const char* ieee80211_vap_state_name(ULONG state);

// The scanner's events of the vap's radio: STARTED for this vap is event 2, COMPLETED and DEQUEUED event 3.
void ieee80211_vap_scan_event_handler(ieee80211_vap* originator, ieee80211_scan_event* event, void* arg);

// The vap's protocol set-up and tear-down: thresholds, the machine's record (state INIT) and its scan handler.
void ieee80211_proto_vattach(ieee80211_vap* vap);
void ieee80211_proto_vdetach(ieee80211_vap* vap);

// The node table's report of a freed node of the vap (umac/mgmt/vap_node_freed.cpp): event 11 at once or from a
// work item, as the node count and the IRQL allow.
void ieee80211_vap_bss_node_freed(ieee80211_vap* vap);
void ieee80211_vap_node_freed_cb(PVOID context, struct _MP_WORK_ITEM* item);
// Takes one node-freed event queued on a work item off the vap's count; false when none is left (a settle or the
// work item took it).
bool ieee80211_vap_claim_node_freed(ieee80211_vap* vap);
// Passive level, before the vap's firmware vdev is replaced: a node-freed event still waiting on its work item is
// run here, and the call returns once no other thread is inside the vap's machine, so that the state change it
// brings (a vdev down on the way into INIT) reaches the vdev it belongs to. Waits a bounded time, on the vap's
// iv_sm_quiet event.
void ieee80211_vap_settle_node_freed(ieee80211_vap* vap);
// The vap's machine or one of its node-freed work items has ended its turn: wakes a settle that waits for them.
// Takes the vap's iv_lock.
void ieee80211_vap_machine_quiet(ieee80211_vap* vap);
// Around a vdev replacement (passive level): while held, a node-freed event's work item leaves the event to the
// replacement's own settles, so that the vdev down it brings runs on the replacing thread, between the old vdev's
// deletion and the new one's creation, never beside them.
void ieee80211_vap_hold_node_freed(ieee80211_vap* vap);
void ieee80211_vap_unhold_node_freed(ieee80211_vap* vap);
