// Vap event tables: the OS event table, up to four MLME and four miscellaneous event tables and up to eight vap
// event handlers that the layers above install on a vap, with their registration and the vap-event deliverer.
// The tables are static records of their installers; the vap only points to them.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_vap;
struct ieee80211_radio;

// A table routine whose arguments belong to the 802.11 management code that calls it.
typedef void (*ieee80211_event_fn)(void* arg, ...);

// (context, wbuf, frame type, subtype, receive status): for a data frame a non-zero result drops it.
typedef int (*ieee80211_os_receive_mgmt_fn)(void* arg, void* wbuf, ULONG type, ULONG subtype, void* rs);

// The port's OS event table: 6 routines, in this order.
typedef struct ieee80211_os_event_table {
  ieee80211_event_fn os_receive_data;
  ieee80211_os_receive_mgmt_fn os_receive_mgmt;
  ieee80211_event_fn os_release_frame;
  ieee80211_event_fn os_complete_frame_with_error;
  ieee80211_event_fn os_forward_frame;  // access-point intra-BSS forwarding; the access-point tables leave it empty
  ieee80211_event_fn os_release_wbuf;
} ieee80211_os_event_table;

// (argument, station MAC address, reason, 0)
typedef void (*ieee80211_mlme_deauth_indication_fn)(void* arg, const UCHAR* mac, USHORT reason, ULONG zero);

// MLME event table: 18 routines; a null routine is skipped by its deliverer.
typedef struct ieee80211_mlme_event_table {
  ieee80211_event_fn mlme_join_complete_infra;
  ieee80211_event_fn mlme_join_complete_adhoc;
  ieee80211_event_fn mlme_auth_request;
  ieee80211_event_fn mlme_auth_complete;
  ieee80211_event_fn mlme_assoc_request;
  ieee80211_event_fn mlme_assoc_complete;
  ieee80211_event_fn mlme_reassoc_complete;  // station tables put the association handler here too
  ieee80211_event_fn mlme_deauth_complete;
  ieee80211_event_fn mlme_disassoc_complete;
  ieee80211_event_fn mlme_auth_indication;
  ieee80211_mlme_deauth_indication_fn mlme_deauth_indication;
  ieee80211_event_fn mlme_assoc_indication;
  ieee80211_event_fn mlme_reassoc_indication;
  ieee80211_event_fn mlme_disassoc_indication;
  ieee80211_event_fn mlme_slot14;
  ieee80211_event_fn mlme_slot15;
  ieee80211_event_fn mlme_csa_received;
  ieee80211_event_fn mlme_slot17;
} ieee80211_mlme_event_table;

typedef void (*ieee80211_misc_country_changed_fn)(void* arg, const char* country);
typedef void (*ieee80211_misc_michael_failure_fn)(void* arg, const UCHAR* frame, USHORT keyix);
typedef void (*ieee80211_misc_replay_failure_fn)(void* arg, const UCHAR* frame, USHORT keyix, ULONGLONG counter);

// Miscellaneous event table: 16 routines.
typedef struct ieee80211_misc_event_table {
  ieee80211_event_fn misc_vap_pause_resume;
  ieee80211_misc_country_changed_fn misc_country_changed;
  ieee80211_event_fn misc_link_speed;
  ieee80211_misc_michael_failure_fn misc_michael_failure;
  ieee80211_misc_replay_failure_fn misc_replay_failure;
  ieee80211_event_fn misc_beacon_miss;
  ieee80211_event_fn misc_better_ap;
  ieee80211_event_fn misc_beacon_rssi;
  ieee80211_event_fn misc_device_error;
  ieee80211_event_fn misc_slot9;
  ieee80211_event_fn misc_scan_entry_update;
  ieee80211_event_fn misc_ap_stopped;
  ieee80211_event_fn misc_slot12;
  ieee80211_event_fn misc_fw_stats;
  ieee80211_event_fn misc_unsafe_channels;  // (arg, unsafe channel numbers, their count, best channel)
  ieee80211_event_fn misc_channel_switch;
} ieee80211_misc_event_table;

// A vap event: the first word is the event type; the rest belongs to the event.
typedef struct ieee80211_vap_event {
  ULONG type;
} ieee80211_vap_event;
typedef void (*ieee80211_vap_event_handler)(ieee80211_vap* vap, ieee80211_vap_event* event, void* arg);

#define IEEE80211_MAX_MLME_EVENT_TABLES 4
#define IEEE80211_MAX_MISC_EVENT_TABLES 4
#define IEEE80211_MAX_VAP_EVENT_HANDLERS 8

// Stack status words (negated codes): no free place or no memory, and not registered / not present.
#define IEEE80211_STATUS_NO_ROOM 0x3FFFFF66
#define IEEE80211_STATUS_NOT_FOUND 0x3FFEFFE3

int wlan_vap_register_event_handlers(ieee80211_vap* vap, const ieee80211_os_event_table* table);
void wlan_vap_set_os_handle(ieee80211_vap* vap, PVOID os_handle);
// The owner's cell that names the vap while the owner may still reach it. The radio empties it (under ic_vap_lock)
// when the vap ends, or when the owner lets go.
void wlan_vap_set_os_link(ieee80211_vap* vap, PVOID* link);
// The owner of the vap its cell names (if the vap has not ended yet) stops hearing of it: once this returns no event
// of the vap is being delivered to the owner or will be, and the vap no longer names the owner. A deleted vap the owner
// let go of is still ended by its state machine when its last node goes. The vap is touched only while the cell still
// names it, so an owner may let go of a vap that may have ended meanwhile.
void wlan_vap_let_go(struct ieee80211_radio* ic, PVOID* link);

int ieee80211_vap_register_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table);
int ieee80211_vap_unregister_mlme_events(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table);
int wlan_vap_register_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table);
int wlan_vap_unregister_mlme_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_mlme_event_table* table);

int ieee80211_vap_register_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table);
int ieee80211_vap_unregister_misc_events(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table);
int wlan_vap_register_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table);
int wlan_vap_unregister_misc_event_handlers(ieee80211_vap* vap, void* arg, const ieee80211_misc_event_table* table);

int wlan_vap_register_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg);
int wlan_vap_unregister_event_handler(ieee80211_vap* vap, ieee80211_vap_event_handler handler, void* arg);

// Registration is one step under the vap lock (the same pair again replaces itself). Unregistration returns once
// no other thread is inside a call of the pair any more, so the caller may free what the argument points to; a
// handler removing itself during its call does not wait for itself.

// Calls every registered vap event handler, never with the vap lock held.
void ieee80211_vap_deliver_event(ieee80211_vap* vap, ieee80211_vap_event* event);

// visit(table, argument, context) for each registered MLME or miscellaneous table, places in order: each pair is
// read under the vap lock and visited without it, as vap events are delivered. The visitor picks the slot.
typedef void (*ieee80211_mlme_table_visit)(const ieee80211_mlme_event_table* table, void* arg, void* context);
typedef void (*ieee80211_misc_table_visit)(const ieee80211_misc_event_table* table, void* arg, void* context);
void ieee80211_vap_visit_mlme_tables(ieee80211_vap* vap, ieee80211_mlme_table_visit visit, void* context);
void ieee80211_vap_visit_misc_tables(ieee80211_vap* vap, ieee80211_misc_table_visit visit, void* context);

// Deliveries the 802.11 core makes itself: a timed-out station's deauthentication indication (reason 2) to every
// MLME table, and a country change to every miscellaneous table.
void ieee80211_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac);
void ieee80211_deliver_country_changed(ieee80211_vap* vap, const char* country);
