// The records of the scan API: the scan request a port fills, the scan event every registered handler is given,
// the last-scan information and the network list of network-list offload. The radio's scanner (its routine table
// in umac/core/radio.h) takes and gives these; the scan API's calls reach it through the radio's scanner pointer.
#pragma once

#include "umac/core/radio.h"

#define IEEE80211_SCAN_MAX_SSID 10
#define IEEE80211_SCAN_MAX_BSSID 10
#define IEEE80211_SCAN_SSID_LEN 32
#define IEEE80211_SCAN_REQUESTOR_MAX 18
#define IEEE80211_SCAN_REQUESTOR_BASE 0xA000u
#define IEEE80211_SCAN_MAX_HANDLERS 20
#define IEEE80211_SCAN_MODULE_NAME_LEN 64

// Request flags (ieee80211_scan_params.flags).
#define IEEE80211_SCAN_PASSIVE 0x0001u
#define IEEE80211_SCAN_ACTIVE 0x0002u
#define IEEE80211_SCAN_DEFAULT_FLAGS 0x000Cu  // bits 2 and 3, always set
#define IEEE80211_SCAN_HIGH_PRIORITY 0x0020u
#define IEEE80211_SCAN_FLAG_0080 0x0080u
#define IEEE80211_SCAN_EXTERNAL 0x0100u
#define IEEE80211_SCAN_FLAG_0400 0x0400u
#define IEEE80211_SCAN_FLAG_0800 0x0800u
#define IEEE80211_SCAN_FLAG_1000 0x1000u
#define IEEE80211_SCAN_FLAG_2000 0x2000u
#define IEEE80211_SCAN_ACTIVE_ON_DFS 0x8000u  // active scanning on radar channels (the scanner sets it)

// Scan event types and completion reasons.
enum ieee80211_scan_event_type {
  IEEE80211_SCAN_STARTED = 0,
  IEEE80211_SCAN_COMPLETED = 1,
  IEEE80211_SCAN_RADIO_MEASUREMENT_START = 2,
  IEEE80211_SCAN_RADIO_MEASUREMENT_END = 3,
  IEEE80211_SCAN_RESTARTED = 4,
  IEEE80211_SCAN_HOME_CHANNEL = 5,
  IEEE80211_SCAN_FOREIGN_CHANNEL = 6,
  IEEE80211_SCAN_BSSID_MATCH = 7,
  IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF = 8,
  IEEE80211_SCAN_DEQUEUED = 9,
  IEEE80211_SCAN_PREEMPTED = 10,
};
enum ieee80211_scan_completion_reason {
  IEEE80211_REASON_NONE = 0,
  IEEE80211_REASON_COMPLETED = 1,
  IEEE80211_REASON_CANCELLED = 2,
  IEEE80211_REASON_TIMEDOUT = 3,
  IEEE80211_REASON_TERMINATION_FUNCTION = 4,
  IEEE80211_REASON_MAX_OFFCHAN_RETRIES = 5,
  IEEE80211_REASON_PREEMPTED = 6,
  IEEE80211_REASON_RUN_FAILED = 7,
  IEEE80211_REASON_INTERNAL_STOP = 8,
};

typedef struct ieee80211_scan_ssid {
  ULONG len;  // 0 when the caller's exceeded 32
  UCHAR ssid[IEEE80211_SCAN_SSID_LEN];
} ieee80211_scan_ssid;
static_assert(sizeof(ieee80211_scan_ssid) == 36, "length and SSID");

// The scan request. The caller owns it; the scanner reads it into its start command and saves its description.
typedef struct ieee80211_scan_params {
  ULONG scan_mode;                // 1 when the requester is not joined (see the defaults)
  ULONG min_dwell_time_active;
  ULONG max_dwell_time_active;    // the active dwell time sent
  ULONG min_dwell_time_passive;
  ULONG max_dwell_time_passive;   // the passive dwell time sent
  ULONG min_rest_time;
  ULONG max_rest_time;
  ULONG burst_duration;           // multi-channel cases
  ULONG repeat_probe_time;        // at most min_dwell_time_active
  ULONG idle_time;
  ULONG max_scan_time;
  ULONG probe_delay;
  ULONG word12;
  ULONG repeat_count;             // word 13
  ULONG word14;
  ULONG word15;
  USHORT flags;                   // IEEE80211_SCAN_*
  UCHAR num_channels;
  ULONG other_vaps_active;        // another vap of a counted mode is active
  ULONG behaviour_flags;          // word 18: bit 0 is kept in the last-scan information
  USHORT* chan_list;              // values below 1000 are IEEE channel numbers, others MHz
  ULONG num_ssid;
  ieee80211_scan_ssid ssid_list[IEEE80211_SCAN_MAX_SSID];
  ULONG num_bssid;
  UCHAR bssid_list[IEEE80211_SCAN_MAX_BSSID][6];
  ULONG ie_len;
  UCHAR* ie_data;
  PVOID requester_context;
  PVOID requester_port;
} ieee80211_scan_params;

// What every registered scan event handler is given.
typedef struct ieee80211_scan_event {
  ULONG type;    // ieee80211_scan_event_type
  ULONG reason;  // ieee80211_scan_completion_reason
  ieee80211_channel* chan;  // null when unknown
  USHORT requestor;
  ULONG scan_id;
} ieee80211_scan_event;

// The last scan's information (state 1 while a scan runs, else 3).
#define IEEE80211_SCAN_INFO_RUNNING 0x1u
#define IEEE80211_SCAN_INFO_CANCELLED 0x2u
#define IEEE80211_SCAN_INFO_PREEMPTED 0x4u
#define IEEE80211_SCAN_INFO_WORD18 0x8u
typedef struct ieee80211_scan_info {
  ULONG scan_mode;
  USHORT requestor;
  ULONG scan_id;
  ULONG priority;
  ULONG state;
  ULONG timing[6];  // words 1 to 6 of the request
  ULONG burst_duration;
  ULONG repeat_probe_time;
  ULONG repeat_count;
  ULONG flags;
  ULONGLONG last_scan_time;
  ULONG spare2;
  ULONG channel_count;
  ULONG spare1;
  ULONG result;  // IEEE80211_SCAN_INFO_*
} ieee80211_scan_info;

// Network-list offload: the networks the firmware looks for on its own, and the callback of its match event.
#define WLAN_NLO_MAX_NETWORKS 16
typedef struct wlan_nlo_network {
  ULONG ssid_valid;
  ULONG ssid_len;
  UCHAR ssid[IEEE80211_SCAN_SSID_LEN];
  ULONG enc_type_valid;
  ULONG enc_type;
  ULONG auth_type_valid;
  ULONG auth_type;
} wlan_nlo_network;
typedef void (*wlan_nlo_callback)(ieee80211_vap* vap, void* arg, ULONG event);
typedef struct wlan_nlo_list {
  ULONG fast_scan_period;
  ULONG fast_scan_max_cycles;
  ULONG slow_scan_period;
  ULONG num_networks;
  wlan_nlo_network networks[WLAN_NLO_MAX_NETWORKS];
  wlan_nlo_callback callback;  // may be null
  void* callback_arg;
  ULONG delay_start_time;
} wlan_nlo_list;

// ----- The calls ---------------------------------------------------------------------------------------------------
int wlan_scan_register_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg);
int wlan_scan_unregister_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg);
int wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module, ULONG* id);
void wlan_scan_clear_requestor_id(ieee80211_vap* vap, ULONG id);
void wlan_set_default_scan_parameters(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG opmode, ULONG active,
                                      ULONG high_priority, ULONG joined, ULONG external, ULONG ssid_count,
                                      PVOID ssids, ULONG peer_count);
int wlan_scan_start(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id);
// Cancels the requestor's scan (scan id 0x1000000: every scan of the requestor's vap); flag bit 1 waits for it.
int wlan_scan_cancel(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags);
// The last scan of the vap's scanner: 0, or 0x3FFFFFFF when the scanner knows none.
int wlan_scan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info);
// Non-zero while a scan runs on the vap's scanner.
int wlan_scan_in_progress(ieee80211_vap* vap);
int wlan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info);
int wlan_scan_update_channel_list(ieee80211_vap* vap);
int wlan_scan_channel_list_flag(ieee80211_vap* vap);
int wlan_scan_randomize_channel_list(ieee80211_vap* vap, ULONG arg);
ULONGLONG wlan_scan_get_last_scan_time(ieee80211_vap* vap);
ULONGLONG wlan_scan_get_last_full_scan_time(ieee80211_vap* vap);
const char* wlan_scan_requestor_name(ieee80211_vap* vap, ULONG id);
int wlan_scan_update_request(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags, ULONG priority,
                             ULONG min_rest_time, ULONG max_rest_time);
NTSTATUS wlan_scan_enable_offload(ieee80211_vap* vap, ieee80211_scan_params* params, wlan_nlo_list* list);
NTSTATUS wlan_scan_disable_offload(ieee80211_vap* vap);
int wlan_scan_offload_capable(ieee80211_vap* vap);
const char* wlan_scan_notification_event_name(ULONG type);
const char* wlan_scan_notification_reason_name(ULONG reason);
