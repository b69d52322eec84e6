// Vaps, vdevs, nodes, peers and keys of the offload model: the vap allocation `cvn_vap` (the 802.11 vap record
// followed by the offload part), the node allocation `cvn_node`, the radio's vap, node, key and parameter slots
// that offload control fills, the vap state operations, the resource manager, the receive-path hooks and power
// save. A vap the firmware knows has a one-byte vdev id; a node that carries traffic is also a firmware peer and a
// data-path peer.
#pragma once

#include "datapath/ol_txrx.h"
#include "offload/ol_softc.h"
#include "offload/wmi_vdev.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"  // the 802.11 core's parameter-name table
#include "umac/mgmt/beacon.h"

struct ol_power_sta_info;

#define OL_VDEV_ID_NONE 0xFFu
#define OL_VAP_SLOTS 8u          // vap id slots searched for addresses
#define OL_KEY_WAIT_MS 400u      // a station's key set waits this long for the install completion
#define OL_VAP_START_TIMEOUT_MS 3000u
#define OL_VAP_STOP_TIMER_MS 1u
#define OL_STATUS_PENDING 0xC0232001u
#define OL_RADIO_FLAG_START_PENDING 0x2000u  // in the radio's flag word: a vdev start or restart is outstanding

// Firmware vdev types and subtypes.
#define WMI_VDEV_TYPE_AP 1u
#define WMI_VDEV_TYPE_STA 2u
#define WMI_VDEV_TYPE_IBSS 3u
#define WMI_VDEV_TYPE_MONITOR 4u

// Vdev parameter ids the offload layer sends by name.
#define WMI_VDEV_PARAM_BEACON_INTERVAL 3u
#define WMI_VDEV_PARAM_LISTEN_INTERVAL 4u
#define WMI_VDEV_PARAM_MGMT_TX_RATE 6u
#define WMI_VDEV_PARAM_AP_KEEPALIVE_MIN_IDLE 40u
#define WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_IDLE 41u
#define WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_UNRESPONSIVE 42u

// Peer parameters.
#define WMI_PEER_SMPS_STATE 1u
#define WMI_PEER_AUTHORIZE 3u
#define WMI_PEER_DHCP_STATE 9u

// A key-install listener: lives on its waiter's stack while the waiter waits.
typedef struct ol_key_listener {
  const UCHAR* vap_mac;
  const UCHAR* peer_mac;
  PNDIS_EVENT event;
  ULONG key_ix;
  ULONG key_flags;
  struct ol_key_listener* next;
  VOID (*callback)(struct cvn_vap* vap, const UCHAR* vap_mac, const UCHAR* peer_mac, ULONG key_ix, ULONG key_flags);
} ol_key_listener;

// A beacon or probe-response buffer waiting for its release (the firmware may still read it).
typedef struct ol_deferred_buf {
  ULONG mapped;
  mgmt_buf* buf;
  struct ol_deferred_buf* next;
} ol_deferred_buf;

typedef struct cvn_vap {
  ieee80211_vap iv;  // first: a vap pointer is a cvn_vap pointer
  // ----- Offload part ---------------------------------------------------------------------------------------------
  NDIS_EVENT vdev_stopped_event;
  ol_cvn_softc* cvn_scn;
  ol_txrx_vdev* txrx_vdev;
  UCHAR vdev_id;                 // OL_VDEV_ID_NONE: none
  PMP_TIMER stop_timer;
  volatile LONG vdev_start_pending;
  NDIS_SPIN_LOCK vap_lock;       // vdev_id, txrx_vdev, stop_timer
  LIST_ENTRY resmgr_lists[2];
  NDIS_SPIN_LOCK key_listener_lock;
  ol_key_listener* key_listeners;
  UCHAR stopped_event_ready;     // the stopped event was initialised (vaps with a vdev)
  UCHAR ready;                   // creation finished: firmware events may reach the vap
  // The peer of the vap's own address (not a station's): the target keeps one per vdev, however many nodes stand for
  // it (a new own BSS's node is made before the old one goes). Guarded by the softc's peer lock.
  ol_txrx_peer* own_peer;
  LONG own_peer_nodes;           // nodes holding `own_peer`
  // Counts the vap's firmware vdevs deleted so far (guarded by the softc's peer lock): a node's peer belongs to the
  // vdev it was made on, and once that vdev is gone its node must not delete a peer of the same address on the next.
  ULONG vdev_life;
  volatile LONG event_refs;      // firmware-event and receive-path handlers using the vap now (softc lock)
  KEVENT event_refs_gone;        // set, under the softc's lock, when the last of them lets go
  // ----- Vap settings the offload layer keeps ------------------------------------------------------------------------
  UCHAR no_vdev;                 // created without a firmware vdev
  ULONG bfee_param;              // pending beamformee parameter id and value
  ULONG bfee_value;
  USHORT run_inact_timeout;      // seconds
  USHORT pps_mask;               // packet power save: bit k mirrors parameter k
  UCHAR early_rx_adjust_enable, early_rx_adjust_pause;
  ULONG early_rx_tgt_bmiss_num, early_rx_bmiss_sample_cycle, early_rx_slop_step, early_rx_init_slop;
  ULONG gtx[8];                  // green TX: HT mask, VHT mask, user mask, PER threshold, PER margin, TPC step,
                                 // TPC minimum, bandwidth mask
  ULONG obss_scan_enabled;
  UCHAR rtscts;                  // RTS/CTS setting pushed at up
  ULONG dtim_period;             // sent with a vdev start
  // ----- Resource manager -------------------------------------------------------------------------------------------
  volatile LONG start_in_progress;
  UCHAR start_marker;
  ULONG csa_flag;
  UCHAR roam_offload;
  USHORT mgmt_rate;              // units of 500 kbit/s
  // ----- Power save -------------------------------------------------------------------------------------------------
  struct ol_power_sta_info* ps_info;  // station vaps
  ULONG zpower;
  ULONG ps_word_a, ps_word_b;
  PUCHAR tim_bitmap;             // access points: the traffic-indication map
  ULONG tim_len;
  ULONG tim_count;
  // ----- Peer association -------------------------------------------------------------------------------------------
  VOID (*peer_assoc_complete)(ieee80211_vap* vap, ULONG status);  // the send of a peer description completed
  // ----- Beacon offload (the beacon lock guards the buffers, the mapped word and the deferred lists) --------------------
  ULONG beacon_offloaded;        // the firmware builds this vap's beacons itself
  mgmt_buf* beacon_buf;
  mgmt_buf* prb_rsp_buf;
  ULONG beacon_mapped;           // the beacon is mapped from the last send by reference
  ULONG prb_rsp_info[2];         // filled by the stack's probe-response template update
  ieee80211_beacon_offsets beacon_offsets;
  NDIS_SPIN_LOCK beacon_lock;
  // Template mode: a beacon announcing a channel switch went out since the template's last update (set by its
  // transmit status, under the beacon lock): the next update steps the switch count; any other is a refresh.
  ULONG beacon_sent;
  struct ol_deferred_buf* deferred_beacons;   // released when the vdev stopped, oldest first
  struct ol_deferred_buf* deferred_prb_rsps;
  ULONGLONG tsf_offset;          // the last TBTT offset the firmware reported
} cvn_vap;

typedef struct cvn_node {
  ieee80211_node ni;  // first
  ol_txrx_peer* an_txrx_peer;
  ULONG an_vdev_life;             // the vap's vdev_life when the node got its peer
  UCHAR an_own_peer;              // the peer is the vap's own (`own_peer`)
  volatile LONG an_cmds_pending;  // peer descriptions sent and not yet completed
  ULONG an_chwidth_sent;          // the channel width the last description carried
  ULONG an_ni_rx_rate;
  ULONG an_ni_tx_rate;
  ULONG an_linkspeed;  // kbit/s, the firmware's estimate
  ULONG an_phymode;    // the peer's phy mode as last given to the firmware
  ULONG an_txpower;    // the channel's transmit power the statistics report (BSS nodes)
  CHAR an_rssi;        // the signal values the firmware's statistics report for the peer
  CHAR an_data_rssi;
} cvn_node;

inline cvn_vap* ol_cvn_vap(ieee80211_vap* vap) { return (cvn_vap*)vap; }
inline cvn_node* ol_cvn_node(ieee80211_node* ni) { return (cvn_node*)ni; }
inline ol_cvn_softc* ol_vap_scn(ieee80211_vap* vap) { return (ol_cvn_softc*)vap->iv_ic; }
// A vdev start or restart of the vap goes out (pending) or failed to: the vap's mark and the radio's.
inline VOID ol_vap_set_start_pending(ol_cvn_softc* scn, cvn_vap* cv, bool pending) {
  InterlockedExchange(&cv->vdev_start_pending, pending ? 1 : 0);
  if (pending) {
    InterlockedOr(&scn->resmgr_flags, (LONG)OL_RADIO_FLAG_START_PENDING);
  } else {
    InterlockedAnd(&scn->resmgr_flags, ~(LONG)OL_RADIO_FLAG_START_PENDING);
  }
}
inline bool ol_target_gone(ol_cvn_softc* scn) {
  const ULONG s = (ULONG)ReadAcquire(&scn->target_status);
  return s == OL_TARGET_STATUS_FAILED || s == OL_TARGET_STATUS_HALTED;
}
inline bool ol_service(ol_cvn_softc* scn, ULONG n) { return n < 32 * WMI_SERVICE_BM_WORDS && WMI_SERVICE_IS_SET(scn->wmi_service_bitmap, n); }

// ----- Vap and vdev lifecycle --------------------------------------------------------------------------------------
VOID ol_cvn_vap_ops_attach(ol_cvn_softc* scn);
ieee80211_vap* ol_cvn_vap_create(ieee80211_radio* ic, ULONG opmode, ULONG setup_arg, ULONG flags, const UCHAR* mac,
                                 PVOID extra);
ieee80211_vap* ol_cvn_vap_create_no_vdev(ieee80211_radio* ic, ULONG opmode, ULONG setup_arg, ULONG flags,
                                         const UCHAR* mac, PVOID extra);
int ol_cvn_vap_create_vdev(ieee80211_vap* vap, ULONG opmode);
VOID ol_cvn_vap_remove(ieee80211_vap* vap);
int ol_cvn_vap_delete_vdev(ieee80211_vap* vap);
VOID ol_cvn_vap_free(ieee80211_vap* vap);
int ol_cvn_reset_vdevs(ieee80211_radio* ic);
VOID ol_cvn_change_vdev_type_subtype_for_vap(ieee80211_vap* vap, ULONG opmode, ULONG flags);
ULONG ol_cvn_vap_alloc_macaddr(ieee80211_radio* ic, UCHAR* mac);
ULONG ol_cvn_vap_free_macaddr(ieee80211_radio* ic, const UCHAR* mac);
ULONG ol_cvn_get_vap_id(ieee80211_radio* ic, const UCHAR* mac);
VOID ol_cvn_set_vap_id(ieee80211_radio* ic, UCHAR* mac, ULONG slot);
ieee80211_vap* ol_cvn_get_vap_by_vdev_id(ieee80211_radio* ic, ULONG vdev_id);
const UCHAR* ol_cvn_get_vap_record_by_vdev_id(ieee80211_radio* ic, ULONG vdev_id);
PVOID ol_cvn_vap_get_vdev_handle(ieee80211_vap* vap);
// The vap of a vdev id with a reference that keeps its memory until ol_cvn_vap_unref, or null. Firmware events
// and the receive path find their vap this way: a vap being deleted waits for them before its memory goes.
cvn_vap* ol_cvn_vap_ref_by_vdev_id(ol_cvn_softc* scn, ULONG vdev_id);
VOID ol_cvn_vap_unref(cvn_vap* vap);
// A reference on the bss node of a vap that is still one of the radio's vaps, or null once its deletion has begun.
// The node holds its vap, so the vap's 802.11 state (bss node, start timer, modules) stays until the node is freed.
ieee80211_node* ol_cvn_vap_ref_live(cvn_vap* vap);
// The reference for the length of a scope. `live`: only a vap still in the radio's list, kept whole by its bss
// node; handlers that go on into the 802.11 core take that one. Without it the memory alone is kept (the stopped
// event and the install completion, which touch only offload control's part, also reach a vap being deleted).
struct ol_vap_ref {
  cvn_vap* cv;
  ieee80211_node* bss = nullptr;
  ol_vap_ref(ol_cvn_softc* scn, ULONG vdev_id, bool live = false);
  ~ol_vap_ref();
  ol_vap_ref(const ol_vap_ref&) = delete;
  ol_vap_ref& operator=(const ol_vap_ref&) = delete;
  ieee80211_vap* vap() const { return cv != nullptr ? &cv->iv : nullptr; }
};
// Firmware vdev type of an operating mode; 0 when the mode has no vdev type.
ULONG ol_cvn_vdev_type(ULONG opmode);
ULONG ol_cvn_vdev_subtype(ULONG flags);
// Registers the driver-wide print control "vap_common" (categories 0 to 7) once.
VOID ol_cvn_vap_common_print_init();

// ----- Vap parameters and OBSS scanning ----------------------------------------------------------------------------
int ol_cvn_vap_set_param(ieee80211_vap* vap, ULONG id, ULONG value);
ULONG ol_cvn_vap_get_param(ieee80211_vap* vap, ULONG id, ULONG value);
VOID ol_cvn_enable_obss_scan_vap(ieee80211_vap* vap, ULONG update);
VOID ol_cvn_disable_obss_scan_vap(ieee80211_vap* vap);
VOID sta_obss_setup_chan_list(ieee80211_radio* ic, UCHAR* chans, ULONG* count, ULONG* type_flag);
ULONG ol_cvn_fixed_rate_code(ULONG mode, ULONG value);
UCHAR ol_cvn_txbf_byte(const ieee80211_radio* ic);

// ----- Keys ----------------------------------------------------------------------------------------------------------
USHORT ol_cvn_key_alloc(ieee80211_vap* vap, ieee80211_key* key);
int ol_cvn_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac);
int ol_cvn_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
VOID ol_cvn_ieee_key_wmi_key(const ieee80211_key* key, ULONG def_keyid, ULONG* key_ix, ULONG* key_flags);
int wmi_unified_install_key_complete_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len,
                                                   PVOID ctx);
VOID ol_cvn_key_listener_add(cvn_vap* vap, ol_key_listener* listener);
VOID ol_cvn_key_listener_remove(cvn_vap* vap, ol_key_listener* listener);
VOID ol_cvn_key_install_notify(cvn_vap* vap, const UCHAR* peer, ULONG key_ix, ULONG key_flags);
VOID set_node_wep_keys(ieee80211_vap* vap, const UCHAR* peer);

// ----- Nodes and peers -----------------------------------------------------------------------------------------------
VOID ol_cvn_node_ops_attach(ol_cvn_softc* scn);
ieee80211_node* ol_cvn_node_alloc(ieee80211_vap* vap, const UCHAR* mac, int temporary);
VOID ol_cvn_node_free(ieee80211_node* ni);
VOID ol_cvn_node_cleanup(ieee80211_node* ni);
VOID ol_cvn_node_authorize(ieee80211_node* ni, int authorize);
VOID ol_cvn_node_dhcp_update(ieee80211_node* ni, ULONG state);
int ol_cvn_node_set_param(ieee80211_node* ni, ULONG enabled, ULONG dynamic, ULONG rate_change);
VOID ol_cvn_node_update(ieee80211_node* ni, ULONG selection);
// The node's data-path peer, or null once it has none; called with the softc's peer lock held. A node that shared
// its vap's own peer with a vdev since deleted has none: that deletion let the peer go.
ol_txrx_peer* ol_cvn_node_peer_locked(ieee80211_node* ni);
LONG ol_cvn_node_getrssi(ieee80211_node* ni, ULONG flags);
int ol_cvn_node_getrate(ieee80211_node* ni, ULONG kind);
ULONG ol_cvn_node_get_maxphyrate(ieee80211_radio* ic, ieee80211_node* ni);
int wmi_peer_sta_kickout_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);

// ----- Vap state operations ------------------------------------------------------------------------------------------
int ol_cvn_vap_up(ieee80211_vap* vap);
int ol_cvn_vap_join(ieee80211_vap* vap);
int ol_cvn_vap_down(ieee80211_vap* vap);
// The vap waits out a channel-availability check: its vdev does not beacon until the check passes and the vap is up.
int ol_cvn_vap_dfs_wait(ieee80211_vap* vap);
int ol_cvn_vap_stopping(ieee80211_vap* vap);
// The vdev-stopped event of the vap (iv_stopped_event_reset, iv_stopped_event_wait). The wait never blocks the
// firmware's event thread (the event would come on it only after the wait) nor runs at dispatch level: FALSE there.
void ol_cvn_vap_stopped_event_reset(ieee80211_vap* vap);
BOOLEAN ol_cvn_vap_stopped_event_wait(ieee80211_vap* vap, ULONG ms);
int ol_cvn_vap_flush_tid_queue(ieee80211_vap* vap);
int ol_cvn_vap_start_status(ieee80211_vap* vap, ULONG status);
int wmi_unified_vdev_stopped_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
VOID ol_cvn_vap_stop_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);

// ----- Resource manager ------------------------------------------------------------------------------------------------
VOID ol_cvn_resmgr_attach(ol_cvn_softc* scn);
ieee80211_resmgr* ol_resmgr_create(ieee80211_radio* ic, ULONG mode);
int ol_vdev_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
UCHAR ol_resmgr_mgmt_rate_code(USHORT rate);

// ----- Receive-path hooks --------------------------------------------------------------------------------------------
VOID ol_rx_err(ol_cvn_softc* scn, ULONG vdev_id, const UCHAR* peer, ULONG tid, ULONG tsf, ULONG err_type,
               const UCHAR* frame, ULONG frame_len);
VOID ol_rx_err_stats(ol_cvn_softc* scn, ULONG vdev_id, ULONG err_type, ULONG sec_type, ULONG is_mcast);
VOID ol_rx_update_peer_counters(ieee80211_radio* ic, const UCHAR* wh, ULONG type_code);
VOID ol_rx_node_frame_callback(ol_cvn_softc* scn, ULONG vdev_id, const UCHAR* peer, ULONG a, ULONG b, ULONG c,
                               PVOID frame);
VOID ol_cvn_mgmt_tx_status_count(ol_cvn_softc* scn, ULONG vdev_id, ULONG flag);

// ----- Power save ------------------------------------------------------------------------------------------------------
VOID ol_cvn_power_ops_attach(ol_cvn_softc* scn);

