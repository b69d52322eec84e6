// The MLME: one record per vap holding the single pending request (join, authentication, association,
// reassociation) with its one-shot time-out, the connection-up mark, the deferred association result and the
// four-place event list; the requests the port layer makes (`wlan_mlme_*`), the station's side of join,
// authentication, association and link supervision, and the indications the receive path gives it.
// Every request that completes asynchronously confirms through exactly one slot of the vap's MLME tables.
#pragma once

#include "umac/core/debug_print.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/mgmt_frame.h"

struct ieee80211_scan_entry;

// Request types.
#define MLME_REQ_NONE 0u
#define MLME_REQ_JOIN_INFRA 1u
#define MLME_REQ_JOIN_ADHOC 2u
#define MLME_REQ_AUTH 3u
#define MLME_REQ_ASSOC 4u
#define MLME_REQ_REASSOC 5u

// Join states (changed atomically).
#define MLME_JOIN_IDLE 0
#define MLME_JOIN_STARTED 1
#define MLME_JOIN_CONTINUED 2

// Statuses the MLME itself reports.
#define MLME_STATUS_TIMEOUT 16u
#define MLME_STATUS_CANCELLED 0xFFFFFFFFu
#define MLME_STATUS_FAILED 1u
#define MLME_STATUS_VAP_START_FAILED 0x3FFFFFF3u
#define MLME_DEFAULT_TIMEOUT_MS 2000u
#define MLME_EVENT_HANDLERS 4
#define MLME_RESMGR_REQUESTOR 0x1234u
#define MLME_RESMGR_ASYNC ((NTSTATUS)0xC0232001)

// Application-element frame types.
#define IEEE80211_FRAME_TYPE_PROBEREQ 0u
#define IEEE80211_FRAME_TYPE_BEACON 1u
#define IEEE80211_FRAME_TYPE_PROBERESP 2u
#define IEEE80211_FRAME_TYPE_ASSOCREQ 3u
#define IEEE80211_FRAME_TYPE_ASSOCRESP 4u
#define IEEE80211_FRAME_TYPE_AUTH 5u  // authentication requests: a fast transition's FT elements
#define IEEE80211_APPIE_MAX_FRAME 6u

// Peer-association states the offload layer leaves in the vap (iv_peer_assoc_status).
#define MLME_PEER_ASSOC_PENDING 0
#define MLME_PEER_ASSOC_OK 1
#define MLME_PEER_ASSOC_FAILED 2

// Events of the event list: the first word is the type.
#define MLME_EVENT_BEACON_MISS 0u
#define MLME_EVENT_BEACON_MISS_CLEAR 1u
#define MLME_EVENT_NODE_LEAVE 3u
#define MLME_EVENT_NODE_PS_ENTER 4u
#define MLME_EVENT_NODE_PS_LEAVE 5u
typedef struct ieee80211_mlme_event {
  ULONG type;
  ULONG count;      // beacon missed: the miss count
  ULONG threshold;  // beacon missed: the reset threshold
  // Access point: the node, the associated-station and power-save-station counts of the vap.
  ieee80211_node* ni;
  USHORT sta_assoc;
  USHORT ps_sta;
} ieee80211_mlme_event;
typedef void (*ieee80211_mlme_event_handler)(ieee80211_vap* vap, ieee80211_mlme_event* event, void* arg);

typedef struct mlme_assoc_result {
  ieee80211_vap* vap;
  mgmt_buf* resp;  // the cloned response, or none
  ULONG request;
  ULONG status;
  ULONG associd;
} mlme_assoc_result;

typedef struct mlme_appie {
  UCHAR* buf;
  ULONG len;
  ULONG cap;
} mlme_appie;

typedef struct ieee80211_mlme_priv {
  ieee80211_vap* im_vap;
  NIC_DEV* im_osdev;
  PMP_TIMER im_timer;
  ULONG im_join_timeout;
  PMP_TIMER im_sta_idle_timer;  // station: armed by nobody; its expiry does nothing
  NDIS_SPIN_LOCK im_sta_lock;   // station: guards the deferred association result
  ULONG im_sta_word;            // station: 1 at attach
  mlme_assoc_result im_assoc_result;
  volatile LONG im_request_type;
  UCHAR im_connection_up;
  volatile LONG im_join_state;
  ULONG im_expected_auth_seq;
  ieee80211_mlme_event_handler im_handlers[MLME_EVENT_HANDLERS];
  void* im_handler_args[MLME_EVENT_HANDLERS];
  ULONG im_timeout_ms;
  // The application elements the frame builders append, and the optional element.
  mlme_appie im_appie[IEEE80211_APPIE_MAX_FRAME];
  mlme_appie im_optie;
  UCHAR im_sta_attached;
  // Access point: beacons are held back while the counter is non-zero; the copy of the current beacon.
  volatile LONG im_bcn_suppress;
  UCHAR* im_bcn_copy;
  ULONG im_bcn_copy_len;
  // Access point: the BSS is started; pause flags (MLME_PAUSE_*) while the vap is paused.
  volatile LONG im_bss_started;
  volatile LONG im_pause_flags;
  // The received deauthentication frame whose indication (slot 10) is being delivered; null otherwise.
  mgmt_buf* volatile im_deauth_frame;
} ieee80211_mlme_priv;
#define MLME_PAUSE_FORCED 0x1
#define MLME_PAUSE 0x2

// Completion callback of a disassociation request: (vap, frame, argument, a1, a2, a3, status), as frames complete.
typedef mgmt_complete_fn wlan_mlme_complete_fn;

// ----- Set-up and the event list ---------------------------------------------------------------------------------
int ieee80211_mlme_vattach(ieee80211_vap* vap);
int ieee80211_mlme_vdetach(ieee80211_vap* vap);
int ieee80211_mlme_register_event_handler(ieee80211_vap* vap, ieee80211_mlme_event_handler handler, void* arg);
int ieee80211_mlme_unregister_event_handler(ieee80211_vap* vap, ieee80211_mlme_event_handler handler, void* arg);
void ieee80211_mlme_deliver_event(ieee80211_mlme_priv* mlme, ieee80211_mlme_event* event);
ieee80211_mlme_priv* ieee80211_mlme_of(ieee80211_vap* vap);

// ----- Requests --------------------------------------------------------------------------------------------------
NTSTATUS wlan_mlme_join_infra(ieee80211_vap* vap, ieee80211_scan_entry* entry, ULONG timeout_ms);
NTSTATUS wlan_mlme_auth_request(ieee80211_vap* vap, ULONG timeout_ms);
NTSTATUS wlan_mlme_assoc_request(ieee80211_vap* vap, ULONG timeout_ms);
NTSTATUS wlan_mlme_reassoc_request(ieee80211_vap* vap, const UCHAR* prev_bssid, ULONG timeout_ms);
void wlan_mlme_cancel(ieee80211_vap* vap);
int wlan_mlme_deauth_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
NTSTATUS wlan_mlme_disassoc_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
NTSTATUS wlan_mlme_disassoc_request_with_callback(ieee80211_vap* vap, const UCHAR* mac, USHORT reason,
                                                  wlan_mlme_complete_fn handler, void* arg);
// A group owner's disassociation in two halves: the frame to the station with its completion (0xC000009A when
// the station is unknown), then the station's removal and the disassociation-complete report.
NTSTATUS wlan_mlme_ap_disassoc_request_start(ieee80211_vap* vap, const UCHAR* mac, USHORT reason,
                                             wlan_mlme_complete_fn handler, void* arg);
NTSTATUS wlan_mlme_ap_disassoc_request_complete(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
int wlan_mlme_connection_up(ieee80211_vap* vap);
void wlan_mlme_connection_down(ieee80211_vap* vap);
int wlan_mlme_connection_reset(ieee80211_vap* vap);
int wlan_mlme_is_connection_up(ieee80211_vap* vap);
// Starts the vap's BSS; stops it (flags 0x4 down with stop, 0x8 through the receive gate, 0x10 keep the bss node,
// 0x20 stop into standby), 0xC000000D without a vap.
int wlan_mlme_start_bss(ieee80211_vap* vap);
NTSTATUS wlan_mlme_stop_bss(ieee80211_vap* vap, ULONG flags);
// The MLME's periodic work of a vap, on every tick of the radio's inactivity timer.
void ieee80211_mlme_vap_periodic(ieee80211_vap* vap);
// The MLME's part of a node's departure.
void ieee80211_mlme_node_leave(ieee80211_node* ni);
// The received deauthentication frame whose indication the caller is handling in its slot 10, when it is the one
// from `mac` with `reason`; null for a generated indication (a BSS stop, a kicked station) or outside the slot.
const mgmt_buf* wlan_mlme_indicated_deauth_frame(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
int wlan_mlme_operation_in_progress(ieee80211_vap* vap);
NTSTATUS wlan_mlme_pause_bss(ieee80211_vap* vap);
NTSTATUS wlan_mlme_resume_bss(ieee80211_vap* vap);
NTSTATUS wlan_mlme_set_appie(ieee80211_vap* vap, ULONG ftype, const UCHAR* buf, ULONG len);
NTSTATUS wlan_mlme_get_appie(ieee80211_vap* vap, ULONG ftype, UCHAR* buf, ULONG* len, ULONG size);
NTSTATUS wlan_mlme_get_optie(ieee80211_vap* vap, UCHAR* buf, ULONG* len, ULONG size);
void wlan_mlme_set_timeout_param(ieee80211_vap* vap, ULONG ms);
// Monitor mode on a monitor vap: the radio's monitor filter and promiscuous mode, every vap stopped, then this vap
// started on its desired channel (or the current one) and brought up. 0.
NTSTATUS wlan_mlme_start_monitor(ieee80211_vap* vap);
void wlan_get_linkrate(ieee80211_vap* vap, ULONG* rx, ULONG* tx);
ULONG wlan_get_assoc_comeback_time(ieee80211_vap* vap);
ULONG ieee80211_vap_get_assoc_count(ieee80211_vap* vap);
ULONG ieee80211_rate500k_to_bps(ULONG rate);
ULONG ieee80211_mlme_age_ms(PVOID ignored, ULONGLONG stamp_ms);
int ieee80211_mlme_is_current_bss(ieee80211_radio* ic, ieee80211_scan_entry* entry);

// ----- Time-out ----------------------------------------------------------------------------------------------------
void mlme_timeout_callback(ieee80211_vap* vap, ULONG status);

// ----- Indications from frame reception ----------------------------------------------------------------------------
void ieee80211_mlme_recv_auth(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                              ULONG challenge_len, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf);
void ieee80211_mlme_recv_deauth(ieee80211_node* ni, USHORT reason, mgmt_buf* buf);
void ieee80211_mlme_recv_disassoc(ieee80211_node* ni, USHORT reason, mgmt_buf* buf);
void ieee80211_mlme_recv_csa(ieee80211_node* ni, ULONG block_ms, ULONG flag);

// ----- Station: join, authentication, association, link supervision ------------------------------------------------
void ieee80211_mlme_join_infra_continue(ieee80211_vap* vap, ULONG status);
void ieee80211_mlme_join_complete_infra(ieee80211_node* ni);
void mlme_recv_auth_sta(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                        ULONG challenge_len, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf);
void ieee80211_mlme_recv_assoc_response(ieee80211_node* ni, ULONG subtype, USHORT capinfo, USHORT status,
                                        USHORT associd, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf);
NTSTATUS mlme_process_asresp_elements(ieee80211_node* ni, const UCHAR* ies, ULONG len);
// Vap-iterator step of the join: an access-point vap with a desired channel may adapt the BSS channel's copy
// (`chan_copy`, an ieee80211_channel) to its own.
void ieee80211_vap_iter_get_chan(void* chan_copy, ieee80211_vap* vap);
void mlme_sync_callback(ieee80211_vap* vap, mlme_assoc_result* result);
void mlme_sync_callback_locked(ieee80211_vap* vap);
// The station vap's peer-association slot (iv_mlme_sync), run when the firmware's peer-association command ends.
void ieee80211_mlme_sync_complete(ieee80211_vap* vap, ULONG event, ULONG status);
void ieee80211_vap_iter_beacon_miss(PVOID sw, ieee80211_vap* vap);
void mlme_sta_bmiss_ind(ieee80211_vap* vap);
void mlme_sta_reset_bmiss(ieee80211_vap* vap);
void ieee80211_mlme_sta_bmiss_ind(ieee80211_vap* vap);
void ieee80211_mlme_sta_reset_bmiss(ieee80211_vap* vap);
void ieee80211_mlme_sta_notify_better_ap(ieee80211_vap* vap);
void ieee80211_mlme_sta_notify_beacon_rssi(ieee80211_vap* vap);
void mlme_get_linkrate(ieee80211_node* ni, ULONG* rx, ULONG* tx);
// The HT link rates (bit/s) from the firmware's maximum PHY rate for the node and the vap's stream counts.
void mlme_compute_link_rates(ieee80211_node* ni, ULONG* rx, ULONG* tx);

// ----- Station-side management frames ------------------------------------------------------------------------------
NTSTATUS ieee80211_recv_asresp(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs);
NTSTATUS ieee80211_send_assoc(ieee80211_node* ni, int reassoc, const UCHAR* prev_bssid);
USHORT ieee80211_setup_assoc(ieee80211_node* ni, UCHAR* frame, int reassoc, const UCHAR* prev_bssid);
// 1 when the entry's phy mode may serve the node's current channel.
int ieee80211_phymode_compatible(ieee80211_scan_entry* se, ieee80211_node* ni);
void ieee80211_recv_beacon_sta(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs,
                               ieee80211_scan_entry* se);
// The station's channel switch: its countdown timer (attach arms nothing, detach frees it), the timer's expiry and
// the completion of a move the resource manager finishes (status 0: done).
void ieee80211_sta_chanswitch_attach(ieee80211_vap* vap);
void ieee80211_csa_switch_complete(ieee80211_node* ni, ULONG status);
void ieee80211_sta_chanswitch_detach(ieee80211_vap* vap);
void ieee80211_synced_channel_switch(PVOID timer, ieee80211_vap* vap);
// Asks the radio's resource manager to move the vap to the channel: 0 moved (or no resource manager),
// IEEE80211_RESMGR_PENDING when the move completes later, any other code when refused.
NTSTATUS mlme_resmgr_vap_chanchange(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan);
// The entry's power constraint lowers the vap's transmit power limit; always 0 (a scan-table iterator).
int ieee80211_apply_power_constraint(ieee80211_vap* vap, ieee80211_scan_entry* se);

// A traffic stream the station asks its access point to admit (ADDTS) or to end (DELTS).
typedef struct ieee80211_wme_tspec {
  UCHAR ts_traffic_type;  // TS info: bit 0
  UCHAR ts_direction;     // bits 5-6
  UCHAR ts_up;            // user priority, bits 3-5 of the second byte
  UCHAR ts_tid;           // bits 1-4
  UCHAR ts_acc_policy_edca;  // access policy bit 0
  UCHAR ts_acc_policy_hcca;  // access policy bit 1
  UCHAR ts_aggregation;
  UCHAR ts_psb;              // APSD
  UCHAR ts_ack_policy;
  USHORT ts_nom_msdu;
  USHORT ts_max_msdu;
  ULONG ts_min_svc;
  ULONG ts_max_svc;
  ULONG ts_inactv_intv;
  ULONG ts_susp_intv;
  ULONG ts_start_svc;
  ULONG ts_min_rate;
  ULONG ts_mean_rate;
  ULONG ts_max_rate;
  ULONG ts_max_burst;
  ULONG ts_delay;
  ULONG ts_min_phy;
  USHORT ts_surplus_bw;
  USHORT ts_medium_time;
} ieee80211_wme_tspec;
#define IEEE80211_TSPEC_ELEMENT_LEN 63  // the WMM TSPEC element with its id and length
// The WMM TSPEC element of `ts` (63 bytes); the medium time only when `with_medium_time`.
void ieee80211_build_tspec_element(const ieee80211_wme_tspec* ts, bool with_medium_time,
                                   UCHAR out[IEEE80211_TSPEC_ELEMENT_LEN]);
// ADDTS request (dialog token 1, medium time 0) and DELTS (dialog token 0) to the node `mac` reaches; 0xC000000D
// without one, otherwise the send's own result.
NTSTATUS wlan_send_addts(ieee80211_vap* vap, const UCHAR* mac, const ieee80211_wme_tspec* ts);
NTSTATUS wlan_send_delts(ieee80211_vap* vap, const UCHAR* mac, const ieee80211_wme_tspec* ts);
