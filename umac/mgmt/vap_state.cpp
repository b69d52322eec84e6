// The vap state machine: one routine, a fixed table, entry and exit actions that call the vap's operation slots.
#include "umac/mgmt/vap_state.h"

#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_radio_info.h"
#include "umac/mgmt/dfs_channel.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/scan_api.h"

namespace {

constexpr ULONG kNone = 0xFFFFFFFFu;  // the table's "-": no change of state
constexpr ULONG kActive = IEEE80211_FEXT2_VAP_CONNECTED;
constexpr ULONG kScanning = IEEE80211_FEXT2_VAP_SCANNING;
constexpr ULONG kRunning = IEEE80211_FEXT2_VAP_READY;
constexpr ULONG kStandby = IEEE80211_FEXT2_VAP_STANDBY;

const char* const kStateNames[] = {"INIT", "SCAN",        "JOIN",     "AUTH",   "ASSOC",
                                   "RUN",  "DFS_WAIT",    "WAIT_TXDONE", "STOPPING", "STANDBY"};

ULONG flags(const ieee80211_vap* vap) { return ieee80211_vap_flags_ext2(vap); }
bool deleted(const ieee80211_vap* vap) { return (flags(vap) & IEEE80211_FEXT2_VAP_DELETED) != 0; }
bool standby(const ieee80211_vap* vap) { return (flags(vap) & kStandby) != 0; }
// The flag word is changed atomically: deletion sets its bit on other threads.
void set_flags(ieee80211_vap* vap, ULONG set, ULONG clear) {
  if (clear != 0) InterlockedAnd((LONG volatile*)&vap->iv_flags_ext2, (LONG)~clear);
  if (set != 0) InterlockedOr((LONG volatile*)&vap->iv_flags_ext2, (LONG)set);
}

void deliver(ieee80211_vap* vap, ULONG type) {
  ieee80211_vap_event ev{type};
  ieee80211_vap_deliver_event(vap, &ev);
}

void slot(ieee80211_vap* vap, int (*op)(ieee80211_vap*)) {
  if (op != nullptr) op(vap);
}

void cac_stop(ieee80211_vap* vap) {
  if ((vap->iv_dfs_flags & IEEE80211_DFS_F_CAC_RUNNING) == 0) return;
  ieee80211_dfs_cac_stop(vap);
  vap->iv_dfs_flags &= ~IEEE80211_DFS_F_CAC_RUNNING;
}

ULONG node_count(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  const ULONG n = vap->iv_node_count;
  NdisReleaseSpinLock(&vap->iv_lock);
  return n;
}

// What one event does: the next state (kNone: none), or an end without any change.
struct Step {
  ULONG next = kNone;
  bool ignored = false;  // ends processing at once, without logs
  bool reenter = false;  // RUN entered again
  bool free_vap = false;
  bool done = false;     // processing ended inside the decision (the soft-AP's bss node released)
};

// Node-freed in INIT and STOPPING: `count` is the node count after this node.
Step decide(ieee80211_vap* vap, ULONG cur, ULONG event, ULONG count) {
  Step s;
  if (event == IEEE80211_VAP_EV_DOWN_STOP) s.next = IEEE80211_VAP_STATE_INIT;
  switch (cur) {
    case IEEE80211_VAP_STATE_INIT:
      switch (event) {
        case IEEE80211_VAP_EV_DOWN:
          // A soft AP whose stop was deferred: its bss node goes first and its release frees the vap.
          if (vap->iv_deferred_delete != 0 && deleted(vap)) {
            if (vap->iv_bss != nullptr) {
              IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "Delete BSS for SoftAP\n");
              s.done = true;
            } else {
              IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "Delete VAP for SoftAP\n");
              s.free_vap = true;
            }
          }
          break;
        case IEEE80211_VAP_EV_JOIN: s.next = IEEE80211_VAP_STATE_JOIN; break;
        case IEEE80211_VAP_EV_SCAN_START: s.next = IEEE80211_VAP_STATE_SCAN; break;
        case IEEE80211_VAP_EV_UP:
        case IEEE80211_VAP_EV_DFS_CLEAR: s.next = IEEE80211_VAP_STATE_RUN; break;
        case IEEE80211_VAP_EV_DFS_WAIT: s.next = IEEE80211_VAP_STATE_DFS_WAIT; break;
        case IEEE80211_VAP_EV_NODE_FREED:
          if (count == 0 && deleted(vap))
            s.free_vap = true;
          else if (count == 0 && vap->iv_deferred_delete != 0)
            IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "Do NOT delete VAP when deferred SoftAP stop\n");
          break;
        default: break;
      }
      break;
    case IEEE80211_VAP_STATE_SCAN:
    case IEEE80211_VAP_STATE_JOIN:
    case IEEE80211_VAP_STATE_DFS_WAIT:
      switch (event) {
        case IEEE80211_VAP_EV_DOWN:
          if (cur != IEEE80211_VAP_STATE_SCAN || deleted(vap)) s.next = IEEE80211_VAP_STATE_STOPPING;
          break;
        case IEEE80211_VAP_EV_JOIN:
          if (cur == IEEE80211_VAP_STATE_SCAN) s.next = IEEE80211_VAP_STATE_JOIN;
          break;
        case IEEE80211_VAP_EV_SCAN_END:
          if (cur == IEEE80211_VAP_STATE_SCAN) s.next = IEEE80211_VAP_STATE_INIT;
          break;
        case IEEE80211_VAP_EV_UP:
        case IEEE80211_VAP_EV_DFS_CLEAR: s.next = IEEE80211_VAP_STATE_RUN; break;
        case IEEE80211_VAP_EV_DFS_WAIT:
          if (cur != IEEE80211_VAP_STATE_DFS_WAIT) s.next = IEEE80211_VAP_STATE_DFS_WAIT;
          break;
        default: break;
      }
      break;
    case IEEE80211_VAP_STATE_RUN:
      switch (event) {
        case IEEE80211_VAP_EV_DOWN: s.next = IEEE80211_VAP_STATE_STOPPING; break;
        case IEEE80211_VAP_EV_JOIN: s.next = IEEE80211_VAP_STATE_JOIN; break;  // roaming
        case IEEE80211_VAP_EV_SCAN_START:
        case IEEE80211_VAP_EV_SCAN_END: s.ignored = true; break;
        case IEEE80211_VAP_EV_UP:
        case IEEE80211_VAP_EV_DFS_CLEAR:
        case IEEE80211_VAP_EV_NODE_FREED:
          // Only an IBSS radio brings the vap up again; anything else stays as it is.
          if (vap->iv_ic->ic_opmode == IEEE80211_M_IBSS) {
            s.next = IEEE80211_VAP_STATE_RUN;
            s.reenter = true;
          }
          break;
        case IEEE80211_VAP_EV_DFS_WAIT: s.next = IEEE80211_VAP_STATE_DFS_WAIT; break;
        case IEEE80211_VAP_EV_STANDBY:
          set_flags(vap, kStandby, 0);
          s.next = IEEE80211_VAP_STATE_STOPPING;
          break;
        default: break;
      }
      break;
    case IEEE80211_VAP_STATE_STOPPING:
      switch (event) {
        case IEEE80211_VAP_EV_DOWN: set_flags(vap, 0, kStandby); break;
        case IEEE80211_VAP_EV_JOIN:
          if (!standby(vap)) s.next = IEEE80211_VAP_STATE_JOIN;
          break;
        case IEEE80211_VAP_EV_SCAN_START:
          if (!standby(vap)) s.next = IEEE80211_VAP_STATE_SCAN;
          break;
        case IEEE80211_VAP_EV_UP:
          if (!standby(vap)) s.next = IEEE80211_VAP_STATE_RUN;
          break;
        case IEEE80211_VAP_EV_DFS_WAIT: s.next = IEEE80211_VAP_STATE_DFS_WAIT; break;
        case IEEE80211_VAP_EV_DFS_CLEAR: s.next = IEEE80211_VAP_STATE_RUN; break;
        case IEEE80211_VAP_EV_NODE_FREED:
          if (count == 1 && !deleted(vap)) {
            s.next = standby(vap) ? IEEE80211_VAP_STATE_STANDBY : IEEE80211_VAP_STATE_INIT;
          } else if (count == 0) {
            s.next = IEEE80211_VAP_STATE_INIT;
            s.free_vap = true;
          }
          break;
        default: break;
      }
      break;
    case IEEE80211_VAP_STATE_STANDBY:
      if (event == IEEE80211_VAP_EV_DOWN) s.next = IEEE80211_VAP_STATE_INIT;
      if (event == IEEE80211_VAP_EV_UP) s.next = IEEE80211_VAP_STATE_RUN;
      break;
    default: break;  // AUTH, ASSOC and WAIT_TXDONE: only the down with stop leads out
  }
  return s;
}

// The entry actions of INIT from its second step on (STANDBY shares them with its own vap event).
// True when the vap is to be freed.
bool enter_init(ieee80211_vap* vap, ULONG prev, ULONG vap_event) {
  if (prev != IEEE80211_VAP_STATE_STANDBY) {
    set_flags(vap, 0, kActive | kScanning | kRunning);
    if (vap->iv_state_info.iv_down_needed) {
      slot(vap, vap->iv_down);
      vap->iv_state_info.iv_down_needed = 0;
    }
  }
  deliver(vap, vap_event);
  cac_stop(vap);
  return node_count(vap) == 0;
}

// Leaves `prev` for `next` and enters `next`. True when the vap is to be freed.
bool transition(ieee80211_vap* vap, ULONG prev, ULONG next, ULONG event) {
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "VAP state transition %s -> %s \n", ieee80211_vap_state_name(prev),
                    ieee80211_vap_state_name(next));
  if (prev == IEEE80211_VAP_STATE_INIT && next != IEEE80211_VAP_STATE_INIT) deliver(vap, IEEE80211_VAP_LEAVING_INIT);
  if (prev == IEEE80211_VAP_STATE_RUN && next != IEEE80211_VAP_STATE_RUN) {
    set_flags(vap, 0, kRunning);
    deliver(vap, IEEE80211_VAP_LEFT_RUN);
    ieee80211_vap_clear_pending_csa(vap);
  }
  bool free_vap = false;
  switch (next) {
    case IEEE80211_VAP_STATE_SCAN:
      set_flags(vap, kActive | kScanning, kRunning);  // the scan slot does nothing in this design
      cac_stop(vap);
      break;
    case IEEE80211_VAP_STATE_JOIN:
      set_flags(vap, 0, kScanning | kRunning);
      slot(vap, vap->iv_join);
      set_flags(vap, kActive, 0);
      cac_stop(vap);
      break;
    case IEEE80211_VAP_STATE_RUN:
      set_flags(vap, kActive, kScanning);
      cac_stop(vap);
      slot(vap, vap->iv_up);
      mgmt_note(vap, 63, "%s: vap->iv_state_info.iv_down_needed = true", "ieee80211_state_event");
      vap->iv_state_info.iv_down_needed = 1;
      set_flags(vap, kRunning, 0);
      ieee80211_vap_set_beacon_timeout(vap);
      if (prev != IEEE80211_VAP_STATE_RUN)
        deliver(vap, prev == IEEE80211_VAP_STATE_STANDBY ? IEEE80211_VAP_UP_FROM_STANDBY : IEEE80211_VAP_UP);
      break;
    case IEEE80211_VAP_STATE_DFS_WAIT:
      slot(vap, vap->iv_dfs_wait);
      vap->iv_dfs_flags |= IEEE80211_DFS_F_CAC_RUNNING;
      set_flags(vap, 0, kActive | kScanning | kRunning);
      break;
    case IEEE80211_VAP_STATE_STOPPING:
      set_flags(vap, 0, kActive | kScanning | kRunning);
      slot(vap, vap->iv_stopping);
      cac_stop(vap);
      if (!standby(vap)) deliver(vap, IEEE80211_VAP_STOPPING);
      break;
    case IEEE80211_VAP_STATE_STANDBY:
      set_flags(vap, 0, kStandby);
      cac_stop(vap);
      free_vap = enter_init(vap, prev, IEEE80211_VAP_IN_STANDBY);
      break;
    case IEEE80211_VAP_STATE_INIT:
      if (event == IEEE80211_VAP_EV_DOWN_STOP && prev != IEEE80211_VAP_STATE_STOPPING) slot(vap, vap->iv_stopping);
      free_vap = enter_init(vap, prev, IEEE80211_VAP_BACK_IN_INIT);
      break;
    default: break;
  }
  WriteRelease((LONG volatile*)&vap->iv_state_info.iv_state, (LONG)next);
  // The port waiting for its stop or pause to take effect hears of every change of state through the radio.
  ieee80211_deliver_vap_os_event(vap, IEEE80211_VAP_EVENT_STATE_CHANGED);
  return free_vap;
}

// One event. True when the vap is to be freed; false also when the event ended the vap's processing otherwise.
bool process(ieee80211_vap* vap, ULONG event) {
  const ULONG cur = ieee80211_vap_state(vap);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "VAP state event %d, cur_state=%d, vap_deleted_is_set=%d\n",
                    (int)event, (int)cur, deleted(vap) ? 1 : 0);
  ULONG count = 0;
  if (event == IEEE80211_VAP_EV_NODE_FREED) {
    NdisAcquireSpinLock(&vap->iv_lock);
    const bool drop = vap->iv_node_count == 0;
    if (!drop) vap->iv_node_count--;
    count = vap->iv_node_count;
    NdisReleaseSpinLock(&vap->iv_lock);
    // A count already at 0 means the event was counted before: it is not counted twice.
    if (drop) return false;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s: VAP EVENT_NODE_FREED node count %d \n", "ieee80211_state_event",
                      (int)count);
  }
  const Step s = decide(vap, cur, event, count);
  if (s.ignored) return false;
  if (s.done) {
    ieee80211_vap_release_bss_node(vap);
    return false;
  }
  if (s.next == kNone || (s.next == cur && !s.reenter)) {
    // A deleted vap at rest with no node left has no node-freed event to come that would end it.
    const bool idle_and_empty = cur == IEEE80211_VAP_STATE_INIT && event != IEEE80211_VAP_EV_NODE_FREED &&
                                deleted(vap) && node_count(vap) == 0;
    return s.free_vap || idle_and_empty;
  }
  return transition(vap, cur, s.next, event) || s.free_vap;
}

VOID detach_vap(PVOID context, NDIS_HANDLE item) {
  ieee80211_vap_detach((ieee80211_vap*)context);
  NdisFreeIoWorkItem(item);
}

// The machine frees a deleted vap that a port owns or let go of; any other vap is ended by whoever made it (and a vap whose
// detach has started is ended by that detach). The detach runs at passive level on a work item: the event's
// sender (a BSS stop, a node release) still uses the vap when the machine returns.
void free_vap(ieee80211_vap* vap) {
  if (!deleted(vap) || !ieee80211_vap_owned(vap)) return;
  if (InterlockedCompareExchange(&vap->iv_state_info.iv_detaching, 1, 0) != 0) return;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "vap_free\n");
  ieee80211_radio* ic = vap->iv_ic;
  NDIS_HANDLE item = NdisAllocateIoWorkItem(ic->ic_osdev != nullptr ? ic->ic_osdev->NdisHandle : nullptr);
  if (item != nullptr)
    NdisQueueIoWorkItem(item, detach_vap, vap);
  else
    ieee80211_vap_detach(vap);
}

void ensure_lock(ieee80211_vap* vap) {
  // The record is set up by the protocol attach; a vap made without it gets its lock on first use, before any
  // other thread can know the vap.
  if (vap->iv_state_info.iv_sm_lock_ready == 0) {
    NdisAllocateSpinLock(&vap->iv_state_info.iv_sm_lock);
    vap->iv_state_info.iv_sm_lock_ready = 1;
  }
}

}  // namespace

const char* ieee80211_vap_state_name(ULONG state) {
  return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : "?";
}

int ieee80211_state_event(ieee80211_vap* vap, ULONG event) {
  mgmt_note(vap, 63, "==> %s \n", "ieee80211_state_event");
  ensure_lock(vap);
  ieee80211_vap_state_info* si = &vap->iv_state_info;
  NdisAcquireSpinLock(&si->iv_sm_lock);
  if (si->iv_in_sm != 0) {
    if (si->iv_sm_thread == (PVOID)KeGetCurrentThread())
      IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_MSG_STATE, "ASSERT: Can not reenter VAP State Machine\n");
    if (si->iv_sm_count < IEEE80211_VAP_SM_QUEUE) {
      si->iv_sm_queue[(si->iv_sm_head + si->iv_sm_count) % IEEE80211_VAP_SM_QUEUE] = (UCHAR)event;
      si->iv_sm_count++;
    } else {
      IEEE80211_IC_DPRINTF(vap->iv_ic, IEEE80211_MSG_STATE, "VAP state event %d dropped: queue full\n", (int)event);
    }
    NdisReleaseSpinLock(&si->iv_sm_lock);
    return 0;
  }
  si->iv_in_sm = 1;
  si->iv_sm_thread = (PVOID)KeGetCurrentThread();
  NdisReleaseSpinLock(&si->iv_sm_lock);
  bool end = false;
  for (;;) {
    end = process(vap, event);
    NdisAcquireSpinLock(&si->iv_sm_lock);
    if (end || si->iv_sm_count == 0) {
      // A vap about to be freed takes no further events.
      si->iv_sm_count = 0;
      si->iv_in_sm = 0;
      si->iv_sm_thread = nullptr;
      NdisReleaseSpinLock(&si->iv_sm_lock);
      ieee80211_vap_machine_quiet(vap);
      break;
    }
    event = si->iv_sm_queue[si->iv_sm_head];
    si->iv_sm_head = (si->iv_sm_head + 1) % IEEE80211_VAP_SM_QUEUE;
    si->iv_sm_count--;
    NdisReleaseSpinLock(&si->iv_sm_lock);
  }
  if (end) {
    free_vap(vap);
    return 0;
  }
  mgmt_note(vap, 63, "<== %s \n", "ieee80211_state_event");
  return 0;
}

int ieee80211_vap_join(ieee80211_vap* vap) { return ieee80211_state_event(vap, IEEE80211_VAP_EV_JOIN); }
int ieee80211_vap_up(ieee80211_vap* vap) { return ieee80211_state_event(vap, IEEE80211_VAP_EV_UP); }
int ieee80211_vap_stop(ieee80211_vap* vap) { return ieee80211_state_event(vap, IEEE80211_VAP_EV_STANDBY); }
int ieee80211_vap_down(ieee80211_vap* vap, ULONG flags) {
  return ieee80211_state_event(vap, flags != 0 ? IEEE80211_VAP_EV_DOWN_STOP : IEEE80211_VAP_EV_DOWN);
}

void ieee80211_vap_scan_event_handler(ieee80211_vap* originator, ieee80211_scan_event* event, void* arg) {
  auto* vap = (ieee80211_vap*)arg;
  if (originator != vap || event == nullptr) return;
  ULONG state_event;
  switch (event->type) {
    case IEEE80211_SCAN_STARTED: state_event = IEEE80211_VAP_EV_SCAN_START; break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED: state_event = IEEE80211_VAP_EV_SCAN_END; break;
    default: return;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "orig=%08p vap=%08p scan_id %d event %d reason %d\n", (void*)originator,
                    (void*)vap, (int)event->scan_id, (int)event->type, (int)event->reason);
  ieee80211_state_event(vap, state_event);
}

void ieee80211_proto_vattach(ieee80211_vap* vap) {
  vap->iv_rtsthreshold = 2347;
  vap->iv_fragthreshold = 2346;
  ensure_lock(vap);
  WriteRelease((LONG volatile*)&vap->iv_state_info.iv_state, IEEE80211_VAP_STATE_INIT);
  vap->iv_state_info.iv_down_needed = 0;
  const int rc = wlan_scan_register_event_handler(vap, ieee80211_vap_scan_event_handler, vap);
  if (rc != 0)
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n",
                      (void*)ieee80211_vap_scan_event_handler, (void*)vap, (unsigned)rc);
}

void ieee80211_proto_vdetach(ieee80211_vap* vap) {
  const int rc = wlan_scan_unregister_event_handler(vap, ieee80211_vap_scan_event_handler, vap);
  if (rc != 0)
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME,
                      "wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n",
                      (void*)ieee80211_vap_scan_event_handler, (void*)vap, (unsigned)rc);
}

// ----- The radio's protocol defaults and its beacon-transmit notification manager ------------------------------------

void ieee80211_proto_attach(ieee80211_radio* ic) {
  if (ic->ic_get_protmode != nullptr) ic->ic_protmode = (UCHAR)ic->ic_get_protmode(ic);
}

namespace {
constexpr ULONG kNotifyTxBcnEntries = 12;
struct notify_tx_bcn_entry {
  PVOID handler;
  PVOID arg;
};
// Kept for the radio; nothing in this system registers with it or reads it.
struct notify_tx_bcn_mgr {
  ieee80211_radio* ic;
  ULONG words[2];
  NDIS_SPIN_LOCK lock;
  notify_tx_bcn_entry entries[kNotifyTxBcnEntries];
};
}  // namespace

void ieee80211_notify_tx_bcn_attach(ieee80211_radio* ic) {
  if (ic->ic_notify_tx_bcn_mgr != nullptr) {
    IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_STATE, "%s : notify_tx_bcn manager already exists \n",
                         "ieee80211_notify_tx_bcn_attach");
    return;
  }
  auto* mgr = (notify_tx_bcn_mgr*)ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(notify_tx_bcn_mgr));
  if (mgr == nullptr) {
    IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_STATE, "%s : notify_tx_bcn manager memory alloction failed\n",
                         "ieee80211_notify_tx_bcn_attach");
    return;
  }
  mgr->ic = ic;
  NdisAllocateSpinLock(&mgr->lock);
  ic->ic_notify_tx_bcn_mgr = mgr;
}

void ieee80211_notify_tx_bcn_detach(ieee80211_radio* ic) {
  auto* mgr = (notify_tx_bcn_mgr*)ic->ic_notify_tx_bcn_mgr;
  if (mgr == nullptr) return;
  NdisFreeSpinLock(&mgr->lock);
  ic->ic_notify_tx_bcn_mgr = nullptr;
  ieee80211_osdev_free(ic->ic_osdev, mgr);
}
