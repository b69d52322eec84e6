// The association state machine: takes one station vap through one association with one BSS (join, authenticate,
// associate or reassociate, stay associated, leave) by driving the station MLME's requests, and reports to its one
// owner (the connection state machine) when the association is up, ends, was stopped or is being rejoined.
// Every event, the MLME's callbacks and the timer's included, runs later on the machine's queue at dispatch level.
#pragma once

#include "core/hsm.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/sm_table.h"

struct ieee80211_scan_entry;

// States.
enum wlan_assoc_sm_state {
  WLAN_ASSOC_STATE_INIT = 0,
  WLAN_ASSOC_STATE_JOIN = 1,
  WLAN_ASSOC_STATE_AUTH = 2,
  WLAN_ASSOC_STATE_ASSOC = 3,
  WLAN_ASSOC_STATE_RUN = 4,
  WLAN_ASSOC_STATE_DISASSOC = 5,
  WLAN_ASSOC_STATE_MLME_WAIT = 6,
  WLAN_ASSOC_STATE_COUNT = 7,
};

// Events.
enum wlan_assoc_sm_event {
  WLAN_ASSOC_EVENT_CONNECT_REQUEST = 0,
  WLAN_ASSOC_EVENT_DISCONNECT_REQUEST = 1,
  WLAN_ASSOC_EVENT_DISASSOC_REQUEST = 2,
  WLAN_ASSOC_EVENT_REASSOC_REQUEST = 3,
  WLAN_ASSOC_EVENT_JOIN_SUCCESS = 4,
  WLAN_ASSOC_EVENT_JOIN_FAIL = 5,
  WLAN_ASSOC_EVENT_AUTH_SUCCESS = 6,
  WLAN_ASSOC_EVENT_AUTH_FAIL = 7,
  WLAN_ASSOC_EVENT_ASSOC_FAIL = 8,
  WLAN_ASSOC_EVENT_ASSOC_SUCCESS = 9,
  WLAN_ASSOC_EVENT_BEACON_WAIT_TIMEOUT = 10,
  WLAN_ASSOC_EVENT_BEACON_MISS = 11,
  WLAN_ASSOC_EVENT_DISASSOC = 12,
  WLAN_ASSOC_EVENT_DEAUTH = 13,
  WLAN_ASSOC_EVENT_DISASSOC_SENT = 14,
  WLAN_ASSOC_EVENT_TIMEOUT = 15,
  WLAN_ASSOC_EVENT_RECONNECT_REQUEST = 16,
  WLAN_ASSOC_EVENT_REJOIN = 17,  // miscellaneous slot 9; unnamed
  WLAN_ASSOC_EVENT_NAMED = 17,
};

// Owner event types and failure reasons.
enum wlan_assoc_sm_event_type {
  WLAN_ASSOC_SM_EVENT_SUCCESS = 0,
  WLAN_ASSOC_SM_EVENT_FAILED = 1,
  WLAN_ASSOC_SM_EVENT_DISCONNECT = 2,
  WLAN_ASSOC_SM_EVENT_REJOINING = 3,
};
enum wlan_assoc_sm_reason {
  WLAN_ASSOC_SM_REASON_NONE = 0,
  WLAN_ASSOC_SM_REASON_ASSOC_FAILED = 1,
  WLAN_ASSOC_SM_REASON_AUTH_FAILED = 2,
  WLAN_ASSOC_SM_REASON_BEACON_MISS = 3,
  WLAN_ASSOC_SM_REASON_DEAUTH = 4,
  WLAN_ASSOC_SM_REASON_DISASSOC_REJOIN = 5,
  WLAN_ASSOC_SM_REASON_DISASSOC = 6,
};

#define WLAN_ASSOC_SM_STATUS_DEAUTHENTICATED 46u
#define WLAN_ASSOC_SM_STATUS_DISASSOCIATED 47u
#define WLAN_ASSOC_SM_MAX_ATTEMPTS 6
#define WLAN_ASSOC_SM_MLME_TIMEOUT_MS 200
#define WLAN_ASSOC_SM_JOIN_TIMEOUT_MS 600
#define WLAN_ASSOC_SM_RETRY_MS 30
#define WLAN_ASSOC_SM_MLME_WAIT_MS 10
#define WLAN_ASSOC_SM_DISASSOC_RESENDS 40
#define WLAN_ASSOC_SM_QUICK_REJOINS 5
#define WLAN_ASSOC_SM_QUICK_REJOIN_MS 1000
#define WLAN_ASSOC_SM_DISASSOC_REASON 8

// Flags.
#define WLAN_ASSOC_SM_FLAG_STOPPING 0x2u
#define WLAN_ASSOC_SM_FLAG_RUNNING 0x8u
#define WLAN_ASSOC_SM_FLAG_JOIN_OUTSTANDING 0x10u

// Stop flags.
#define WLAN_ASSOC_SM_STOP_DISASSOC 0x1u

typedef struct wlan_assoc_sm_event_info {
  ULONG event;   // wlan_assoc_sm_event_type
  ULONG reason;  // wlan_assoc_sm_reason
  ULONG last_status;
} wlan_assoc_sm_event_info;
typedef void (*wlan_assoc_sm_event_handler)(struct wlan_assoc_sm* sm, void* arg, wlan_assoc_sm_event_info* event);

typedef struct wlan_assoc_sm {
  NIC_DEV* osdev;
  ieee80211_vap* vap;
  ieee80211_hsm_t hsm;
  ieee80211_scan_entry* bss_entry;  // one reference held from start until INIT
  wlan_assoc_sm_event_handler handler;
  void* handler_arg;
  PMP_TIMER timer;
  volatile LONG timer_event;
  UCHAR max_assoc_attempts;
  UCHAR assoc_attempts;
  UCHAR max_auth_attempts;
  UCHAR auth_attempts;
  UCHAR mlme_timeout_ms;
  UCHAR disassoc_resends;
  USHORT join_timeout_ms;
  ULONG last_status;
  ULONG failure_reason;
  UCHAR prev_bssid[6];
  volatile LONG flags;
  ULONGLONG assoc_time_ms;
  UCHAR quick_rejoins;
} wlan_assoc_sm;
typedef wlan_assoc_sm* wlan_assoc_sm_t;

wlan_assoc_sm_t wlan_assoc_sm_create(NIC_DEV* osdev, ieee80211_vap* vap);
void wlan_assoc_sm_delete(wlan_assoc_sm_t sm);
void wlan_assoc_sm_register_event_handler(wlan_assoc_sm_t sm, void* arg, wlan_assoc_sm_event_handler handler);
// 0; 0xC000000D without an entry; 0xC001001D while running.
NTSTATUS wlan_assoc_sm_start(wlan_assoc_sm_t sm, ieee80211_scan_entry* entry, const UCHAR* prev_bssid);
// 0; 0xC001001D when not running or already stopping. The stop ends with the type-2 report.
NTSTATUS wlan_assoc_sm_stop(wlan_assoc_sm_t sm, ULONG flags);
int wlan_assoc_sm_is_running(wlan_assoc_sm_t sm);

// The station MLME as the machine drives it. The production table calls the MLME; a test puts its own in place.
typedef struct wlan_assoc_sm_mlme_ops {
  NTSTATUS (*join)(ieee80211_vap* vap, ieee80211_scan_entry* entry, ULONG timeout_ms);
  NTSTATUS (*auth)(ieee80211_vap* vap, ULONG timeout_ms);
  NTSTATUS (*assoc)(ieee80211_vap* vap, ULONG timeout_ms);
  NTSTATUS (*reassoc)(ieee80211_vap* vap, const UCHAR* prev_bssid, ULONG timeout_ms);
  void (*cancel)(ieee80211_vap* vap);
  int (*in_progress)(ieee80211_vap* vap);
  int (*connection_up)(ieee80211_vap* vap);
  void (*connection_down)(ieee80211_vap* vap);
  int (*connection_reset)(ieee80211_vap* vap);
  NTSTATUS (*disassoc)(ieee80211_vap* vap, const UCHAR* mac, USHORT reason, mgmt_complete_fn done, void* arg);
} wlan_assoc_sm_mlme_ops;
extern const wlan_assoc_sm_mlme_ops wlan_assoc_sm_mlme_production;
extern wlan_assoc_sm_mlme_ops wlan_assoc_sm_mlme;

// The transmit completion of the machine's disassociation frame (vap, frame, machine, destination, ..., status).
void tx_disassoc_req_completion(ieee80211_vap* vap, mgmt_buf* buf, void* arg, const UCHAR* da, const UCHAR* a2,
                                const UCHAR* a3, ULONG status);

// One transition of the machine's table: in `state`, `event` goes to `target`, or, with an action, to the state
// the action returns. WLAN_SM_STAY handles the event without a transition; WLAN_SM_REENTER runs exit and entry.
typedef struct wlan_assoc_sm_transition {
  UCHAR state;
  UCHAR event;
  UCHAR target;
  UCHAR (*action)(wlan_assoc_sm* sm);
} wlan_assoc_sm_transition;
extern const wlan_assoc_sm_transition wlan_assoc_sm_transitions[];
extern const ULONG wlan_assoc_sm_transition_count;
