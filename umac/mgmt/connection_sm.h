// The connection state machine: keeps one station vap connected to the best BSS of its desired network. It scans
// (or reuses a recent scan), walks the candidate list with the association machine, watches the link, scans in
// the background and roams, and reconnects after a link loss within its time limits; it tells its owner when the
// connection is up, down, lost, roaming, reset or rejoining. Every event runs on the machine's queue at dispatch
// level; the owner's handler runs inside the machine's state routines and must not wait.
#pragma once

#include "core/hsm.h"
#include "umac/mgmt/assoc_sm.h"
#include "umac/mgmt/scan_api.h"

enum wlan_connection_sm_state {
  WLAN_CONNECTION_STATE_INIT = 0,
  WLAN_CONNECTION_STATE_SCAN = 1,
  WLAN_CONNECTION_STATE_CONNECTING = 2,
  WLAN_CONNECTION_STATE_CONNECTED = 3,
  WLAN_CONNECTION_STATE_BGSCAN = 4,
  WLAN_CONNECTION_STATE_DISCONNECTING = 5,
  WLAN_CONNECTION_STATE_ROAM = 6,
  WLAN_CONNECTION_STATE_SCAN_CANCELLING = 7,
  WLAN_CONNECTION_STATE_COUNT = 8,
};

enum wlan_connection_sm_event {
  WLAN_CONNECTION_EVENT_NONE = 0,
  WLAN_CONNECTION_EVENT_CONNECT_REQUEST = 1,
  WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST = 2,
  WLAN_CONNECTION_EVENT_SCAN_END = 3,
  WLAN_CONNECTION_EVENT_ASSOC_SUCCESS = 4,
  WLAN_CONNECTION_EVENT_ASSOC_FAILED = 5,
  WLAN_CONNECTION_EVENT_BGSCAN_START = 6,
  WLAN_CONNECTION_EVENT_DISCONNECTED = 7,
  WLAN_CONNECTION_EVENT_SCAN_CANCELLED = 8,
  WLAN_CONNECTION_EVENT_SCAN_START = 9,
  WLAN_CONNECTION_EVENT_SCAN_RESTART = 10,
  WLAN_CONNECTION_EVENT_ROAM_CHECK = 11,
  WLAN_CONNECTION_EVENT_SCAN_FOREIGN_CHANNEL = 12,
  WLAN_CONNECTION_EVENT_COUNT = 13,
};

// Owner event types.
enum wlan_connection_sm_event_type {
  WLAN_CONNECTION_SM_EVENT_CONNECTION_UP = 0,
  WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN = 1,
  WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST = 2,
  WLAN_CONNECTION_SM_EVENT_ROAMING = 3,
  WLAN_CONNECTION_SM_EVENT_ROAM = 4,
  WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET = 5,
  WLAN_CONNECTION_SM_EVENT_REJOINING = 6,
};
// Final reasons of the "down" event.
#define WLAN_CONNECTION_SM_CONNECT_FAILED 0u
#define WLAN_CONNECTION_SM_RECONNECT_FAILED 1u
#define WLAN_CONNECTION_SM_STOPPED 2u
// Reason of the "lost" event when the AP disassociated and no reconnection was tried.
#define WLAN_CONNECTION_SM_LOST_DISASSOCIATED 3u

// Settings (wlan_connection_sm_set_param ids).
enum wlan_connection_sm_param {
  WLAN_CONNECTION_PARAM_ROAM_THRESHOLD = 0,
  WLAN_CONNECTION_PARAM_BGSCAN_PRIORITY_RSSI = 1,
  WLAN_CONNECTION_PARAM_ROAM_POLICY = 2,
  WLAN_CONNECTION_PARAM_BGSCAN_PERIOD = 3,
  WLAN_CONNECTION_PARAM_BGSCAN_MIN_DWELL = 4,
  WLAN_CONNECTION_PARAM_BGSCAN_MAX_DWELL = 5,
  WLAN_CONNECTION_PARAM_BGSCAN_MIN_REST = 6,
  WLAN_CONNECTION_PARAM_BGSCAN_MAX_REST = 7,
  WLAN_CONNECTION_PARAM_RSSI_CHANGE_THRESHOLD = 8,
  WLAN_CONNECTION_PARAM_ROAM_TRIGGER_RSSI = 9,
  WLAN_CONNECTION_PARAM_ROAM_CHECK_PERIOD = 10,
  WLAN_CONNECTION_PARAM_SCAN_CACHE_VALID_TIME = 11,
  WLAN_CONNECTION_PARAM_CONNECT_TIMEOUT = 12,
  WLAN_CONNECTION_PARAM_RECONNECT_TIMEOUT = 13,
  WLAN_CONNECTION_PARAM_CONNECTION_LOST_DELAY = 14,
  WLAN_CONNECTION_PARAM_RESERVED = 15,
  WLAN_CONNECTION_PARAM_BAD_AP_TIMEOUT = 16,
  WLAN_CONNECTION_PARAM_SYNC_ASSOC = 17,
  WLAN_CONNECTION_PARAM_P2P_FAST_ROAMING = 18,
};

// Flags.
#define WLAN_CONNECTION_SM_FLAG_RUNNING 0x001u
#define WLAN_CONNECTION_SM_FLAG_STOPPING 0x002u
#define WLAN_CONNECTION_SM_FLAG_CANDIDATES_HELD 0x008u
#define WLAN_CONNECTION_SM_FLAG_RECONNECTING 0x010u
#define WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED 0x020u
#define WLAN_CONNECTION_SM_FLAG_ASSOCIATED 0x040u
#define WLAN_CONNECTION_SM_FLAG_SYNC_ASSOC 0x080u
#define WLAN_CONNECTION_SM_FLAG_NO_DISASSOC 0x200u

// Stop flags: bit 1 stops without a disassociation frame.
#define WLAN_CONNECTION_SM_STOP_NO_DISASSOC 0x2u

#define WLAN_CONNECTION_SM_MAX_CHANNELS 254
#define WLAN_CONNECTION_SM_SCAN_RESTART_MS 3000
#define WLAN_CONNECTION_SM_MAX_SCAN_FAILURES 3
#define WLAN_CONNECTION_SM_SCAN_ALL 0x1000000u

struct wlan_connection_sm;
typedef struct wlan_connection_sm_event_info {
  ULONG event;         // wlan_connection_sm_event_type
  ULONG reason;
  ULONG assoc_reason;  // the reason of the association machine's last event
  ieee80211_scan_entry* entry;  // the current BSS entry, or null
  ULONG assoc_status;  // the association machine's last MLME status
} wlan_connection_sm_event_info;
typedef void (*wlan_connection_sm_event_handler)(struct wlan_connection_sm* sm, void* arg,
                                                 wlan_connection_sm_event_info* event);
// (machine, argument, scans started so far, request, priority): may change the request and the priority.
typedef void (*wlan_connection_sm_scan_param_fn)(struct wlan_connection_sm* sm, void* arg, ULONG scans,
                                                 ieee80211_scan_params* params, ULONG* priority);

typedef struct wlan_connection_sm {
  NIC_DEV* osdev;
  ieee80211_vap* vap;
  ieee80211_hsm_t hsm;
  wlan_assoc_sm_t assoc_sm;
  ieee80211_scan_entry* cur_bss_entry;  // one reference held
  UCHAR prev_bssid[6];
  wlan_connection_sm_event_handler handler;
  void* handler_arg;
  UCHAR roam_threshold;
  UCHAR rssi_change_threshold;
  UCHAR bgscan_priority_rssi;
  UCHAR roam_trigger_rssi;
  ULONG bgscan_period_ms;
  ULONG scan_cache_valid_ms;
  ULONG roam_check_period_ms;
  ULONG connect_timeout_ms;
  ULONG reconnect_timeout_ms;
  ULONG connection_lost_delay_ms;
  ULONG bad_ap_timeout_ms;
  ULONG bgscan_min_dwell_ms, bgscan_max_dwell_ms, bgscan_min_rest_ms, bgscan_max_rest_ms;
  ULONG roam_policy;
  PMP_TIMER timer;
  volatile LONG timer_event;
  PMP_TIMER roam_check_timer;
  volatile LONG flags;
  ULONG requestor;
  volatile LONG scan_id;
  volatile LONG scan_active;  // the machine's last scan started and has not ended yet
  ULONG candidate_count;
  ULONG candidate_index;
  ULONG start_time_ms;
  ULONG link_loss_time_ms;
  ULONG last_bgscan_time_ms;
  USHORT channels[WLAN_CONNECTION_SM_MAX_CHANNELS];
  USHORT channel_count;
  UCHAR last_bgscan_rssi;
  UCHAR scan_failures;
  wlan_assoc_sm_event_info last_assoc_event;
  ULONG final_reason;
  UCHAR scans_started;
  wlan_connection_sm_scan_param_fn scan_param_cb;
  void* scan_param_arg;
  UCHAR p2p_fast_roaming;
} wlan_connection_sm;
typedef wlan_connection_sm* wlan_connection_sm_t;

wlan_connection_sm_t wlan_connection_sm_create(NIC_DEV* osdev, ieee80211_vap* vap);
void wlan_connection_sm_delete(wlan_connection_sm_t sm);
void wlan_connection_sm_register_event_handler(wlan_connection_sm_t sm, void* arg,
                                               wlan_connection_sm_event_handler handler);
void wlan_connection_sm_set_callbacks(wlan_connection_sm_t sm, wlan_connection_sm_scan_param_fn cb, void* arg);
// 0; 0xC000000D for a value below the id's minimum, any value of id 15 and a policy of 4 or more.
NTSTATUS wlan_connection_sm_set_param(wlan_connection_sm_t sm, ULONG id, ULONG value);
// 0; 0x3FFFFFF3 for more than 254 channels.
NTSTATUS wlan_connection_sm_set_scan_channels(wlan_connection_sm_t sm, ULONG count, const USHORT* channels);
NTSTATUS wlan_connection_sm_start(wlan_connection_sm_t sm);
NTSTATUS wlan_connection_sm_stop(wlan_connection_sm_t sm, ULONG flags);
NTSTATUS wlan_connection_sm_cancel(wlan_connection_sm_t sm, ULONG flags);
int wlan_connection_sm_is_connected(wlan_connection_sm_t sm);
int wlan_connection_sm_is_running(wlan_connection_sm_t sm);

// The scan event handler the machine registers for its vap.
void ieee80211_connection_sm_scan_evhandler(ieee80211_vap* vap, ieee80211_scan_event* ev, void* arg);

// The scan API and the candidate list as the machine uses them. The production table calls them; a test puts its
// own in place.
typedef struct wlan_connection_sm_ops {
  int (*scan_start)(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id);
  int (*scan_cancel)(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags);
  int (*scan_in_progress)(ieee80211_vap* vap);
  ULONGLONG (*last_scan_time)(ieee80211_vap* vap);
  ULONGLONG (*last_full_scan_time)(ieee80211_vap* vap);
  void (*candidate_build)(ieee80211_vap* vap, ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                          ULONG max_age_ms, ULONG rank_and_sort);
  ULONG (*candidate_count)(ieee80211_vap* vap);
  ieee80211_scan_entry* (*candidate_get)(ieee80211_vap* vap, ULONG index);
  void (*candidate_free)(ieee80211_vap* vap);
  NTSTATUS (*stop_bss)(ieee80211_vap* vap, ULONG flags);
} wlan_connection_sm_ops;
extern const wlan_connection_sm_ops wlan_connection_sm_production;
extern wlan_connection_sm_ops wlan_connection_sm_calls;

// One transition of the machine's table (as the association machine's; WLAN_SM_UNHANDLED reports the event as
// not handled after the action ran).
typedef struct wlan_connection_sm_transition {
  UCHAR state;
  UCHAR event;
  UCHAR target;
  UCHAR (*action)(wlan_connection_sm* sm);
} wlan_connection_sm_transition;
extern const wlan_connection_sm_transition wlan_connection_sm_transitions[];
extern const ULONG wlan_connection_sm_transition_count;
