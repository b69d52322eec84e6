// The vap: one virtual interface of the radio (station, access point, P2P device, client or group owner behind
// one port). Offload control allocates one zeroed block with the vap's 802.11 part first and its own part
// behind it, sets the 802.11 part up with ieee80211_vap_setup and attaches it; the radio keeps every vap in its
// vap list.
#pragma once

#include "umac/core/crypto.h"
#include "umac/core/event_delivery.h"
#include "umac/core/mgmt_state.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/rates.h"
#include "umac/core/vap_events.h"

struct ieee80211_key;
struct ieee80211_acl;
struct _NDIS_RW_LOCK_EX;

#define IEEE80211_OBSS_MAX_CHANS 14  // channels of an overlapping-BSS scan

// ----- Flag words --------------------------------------------------------------------------------------------
// iv_flags
#define IEEE80211_F_AP_PORT 0x00000008u  // set by the access-point role on the vaps it makes
#define IEEE80211_F_PRIVACY 0x00000010u
#define IEEE80211_F_FREQ_AVOID 0x00000100u  // parameter 163: the firmware's frequency-avoidance reports move the AP
#define IEEE80211_F_STA_CAP29 0x00004000u
#define IEEE80211_F_PUREG 0x00000020u      // feature PUREG: only OFDM stations (best rate 24 Mbit/s or more)
#define IEEE80211_F_COUNTERM 0x04000000u   // feature COUNTER_MEASURES: TKIP countermeasures, no new authentications
#define IEEE80211_F_CHANSWITCH_IE 0x80000000u  // the vap's beacon carries a channel-switch element
#define IEEE80211_F_CSA_HOLD_RADIO 0x00020000u  // a completed station switch leaves the radio marked switching
#define IEEE80211_F_STA_FOLLOW_CSA 0x00000001u  // a station hands its BSS's announced switch to the radio's own
// iv_flags_ext
#define IEEE80211_FEXT_WDS 0x00000001u
#define IEEE80211_FEXT_PEER_SECURE 0x00000100u  // peers are associated with a pairwise key handshake to come
#define IEEE80211_FEXT_PEER_OPEN 0x00001000u   // peers are associated without a key handshake
#define IEEE80211_FEXT_PURE11N 0x80000000u  // feature PURE11N: only HT stations
#define IEEE80211_FEXT_SWITCH_EVENT_PENDING 0x01000000u  // a channel switch ended; its event is still to be delivered
// iv_bcn_update_flags
#define IEEE80211_BCN_UPDATE_ERP 0x00000002u  // the ERP element (and the probe response's ERP byte) is refreshed
// iv_flags_ext2
// The vap state machine keeps bits 1, 2, 4 and 5 (active, scanning, running, standby requested).
#define IEEE80211_FEXT2_VAP_DELETED 0x00000001u
#define IEEE80211_FEXT2_VAP_CONNECTED 0x00000002u  // active: scanning, joining or running
#define IEEE80211_FEXT2_VAP_SCANNING 0x00000004u
#define IEEE80211_FEXT2_VAP_READY 0x00000010u      // running
#define IEEE80211_FEXT2_VAP_STANDBY 0x00000020u    // a stop into standby was asked for
#define IEEE80211_FEXT2_VAP_STA 0x00000080u
#define IEEE80211_FEXT2_COPY_BEACON 0x00000100u  // the vap keeps a copy of its current beacon
// iv_flags2
#define IEEE80211_F2_SETUP 0x00000003u
#define IEEE80211_F2_DOTH 0x00000001u  // feature DOTH: 802.11h
#define IEEE80211_FEATURE_WMM 0x00000004u
#define IEEE80211_F2_RRM 0x00000100u  // radio measurement offered in the capability information
#define IEEE80211_F2_PEER_OPEN 0x00400000u     // as IEEE80211_FEXT_PEER_OPEN, set by the other configuration path
// iv_misc_flags
#define IEEE80211_MISC_DOWN 0x00000001u  // set by the vap state machine when it takes the vap down
#define IEEE80211_MISC_TSF_OFFSET 0x00000002u  // the firmware's TBTT offsets apply to the vap's beacon
#define IEEE80211_MISC_SMPS_LIMIT 0x00000008u  // a node in dynamic SM power save gets single-stream rates
#define IEEE80211_MISC_SHORT_GI 0x00010000u
#define IEEE80211_MISC_NO_NEIGHBOUR_WATCH 0x00000020u  // an access point ignores its neighbours' beacons
// iv_create_flags
#define IEEE80211_CLONE_MACADDR 0x00000001u
#define IEEE80211_P2PDEV_VAP 0x00000020u
#define IEEE80211_P2PGO_VAP 0x00000040u
#define IEEE80211_P2PCLI_VAP 0x00000080u
// iv_caps: the operating mode's own bits
#define IEEE80211_C_IBSS 0x00000100u
#define IEEE80211_C_HOSTAP 0x00000400u
#define IEEE80211_C_AHDEMO 0x00000800u
#define IEEE80211_C_MONITOR 0x00010000u
#define IEEE80211_C_WDS 0x08000000u
#define IEEE80211_C_OPMODE_MASK (IEEE80211_C_IBSS | IEEE80211_C_HOSTAP | IEEE80211_C_AHDEMO | IEEE80211_C_MONITOR)

// Vap states of the vap state machine (umac/mgmt/vap_state.h; 2 to 5 are the operating ones).
#define IEEE80211_VAP_STATE_INIT 0
#define IEEE80211_VAP_STATE_SCAN 1
#define IEEE80211_VAP_STATE_JOIN 2
#define IEEE80211_VAP_STATE_AUTH 3
#define IEEE80211_VAP_STATE_ASSOC 4
#define IEEE80211_VAP_STATE_RUN 5
#define IEEE80211_VAP_STATE_DFS_WAIT 6
#define IEEE80211_VAP_STATE_WAIT_TXDONE 7
#define IEEE80211_VAP_STATE_STOPPING 8
#define IEEE80211_VAP_STATE_STANDBY 9
// iv_dfs_flags
#define IEEE80211_DFS_F_CAC_RUNNING 0x00000001u  // a channel-availability check runs for the vap

#define IEEE80211_DES_SSID_COUNT 10
#define IEEE80211_DES_SSID_SIZE 36
#define IEEE80211_COUNTRY_IE_SIZE 254
#define IEEE80211_RX_STATS_COUNT 27
#define IEEE80211_VAP_HOOKS 16
#define IEEE80211_AP_CHANS_2G 14
#define IEEE80211_VAP_STATS_ENTRIES 100
#define IEEE80211_VAP_STATS_WORDS 11

// Stop-BSS flags of vap deletion.
#define IEEE80211_STOP_BSS_MONITOR 20
#define IEEE80211_STOP_BSS_PARAM173 12
#define IEEE80211_STOP_BSS_DEFAULT 27

// iv_flags3: an access point's start and authentication behaviour.
#define IEEE80211_F3_START_DURING_SCAN 0x00000010u  // the BSS may start while a scan runs
#define IEEE80211_F3_DEFERRED_AUTH 0x00004000u      // authentication answers wait for the platform

// The access point's refusals of association requests, one counter per cause.
typedef struct ieee80211_ap_admission_stats {
  ULONG wrong_mode;
  ULONG wrong_bss;
  ULONG too_short;
  ULONG bad_rates_len;
  ULONG no_rates_or_ssid;
  ULONG ssid_mismatch;
  ULONG not_authenticated;
  ULONG cap_mismatch;
  ULONG rate_mismatch;
  ULONG no_security_ie;
  ULONG auth_refused;       // authentications refused (ACL, countermeasures, algorithm, challenge, sequence)
  ULONG assocresp_ok;       // association responses sent with status 0
  ULONG assocresp_refused;  // and with a refusal
  ULONG pspoll_unassoc;     // PS-Polls of stations without association id
  ULONG pspoll_badaid;      // PS-Polls naming another association id
} ieee80211_ap_admission_stats;

typedef struct ieee80211_vap_stats {
  ULONG is_rs_toobig;
  ULONG is_node_alloc_fail;
  ULONG is_mcast_drop;
  ULONG is_inact_timeout;
  // 802.11 management receive and transmit
  ULONG is_rx_discard;
  ULONG is_rx_auth_fail;
  ULONG is_rx_dup;
  ULONG is_rx_dup2;
  ULONG is_rx_tooshort;
  ULONG is_rx_wrongbss;
  ULONG is_rx_nokey;
  ULONG is_rx_unauth;
  ULONG is_rx_unencrypted;
  ULONG is_rx_defrag_toobig;
  ULONG is_rx_frames;
  ULONG is_rx_ctrl;
  ULONG is_rx_nulldata;
  ULONG is_rx_data[2];  // [0] unicast, [1] multicast data frames delivered
  ULONGLONG is_rx_data_bytes;
  ULONGLONG iv_last_data;
  ULONG is_tx_frames[2];  // [0] unicast, [1] multicast, acknowledged or sent
  ULONGLONG is_tx_bytes[2];
  ULONGLONG iv_last_ap_frame;
  ULONGLONG iv_last_unicast_ap_frame;
  ULONGLONG iv_last_traffic;
  ULONGLONG mfp_decrypted[2];  // [0] unicast, [1] broadcast
  ULONGLONG mfp_failed[2];
  ULONG is_rx_elem_missing;  // a required element was absent
  ULONG is_rx_elem_toobig;   // an element was longer than its kind allows
  ULONG is_rx_ssidmismatch;  // a probe request named another SSID
} ieee80211_vap_stats;

// The vendor element of probe requests that the access-point role captures (one OUI, the last element seen).
typedef struct ieee80211_probereq_capture {
  UCHAR buf[255];
  UCHAR len;
  UCHAR oui[3];
  ULONG enable;
} ieee80211_probereq_capture;

// The vdev counters of the firmware's statistics event. The port layer reports them to the platform: tx_frames
// (summed) transmitted frames, rx_frames received frames, multi_retry (summed) multiple retries, failed (summed)
// failed transmissions, rts_fail and rts_success, fcs_error, ack_fail; word18 and the two ten-word blocks are kept.
typedef struct ieee80211_vap_fw_stats {
  CHAR rssi[2];  // the signal values of the vdev record
  ULONG tx_frames[4];
  ULONG rx_frames;
  ULONG multi_retry[4];
  ULONG failed[4];
  ULONG rts_fail;
  ULONG rts_success;
  ULONG word18;
  ULONG fcs_error;
  ULONG ack_fail;
  ULONG block_a[10];
  ULONG block_b[10];
} ieee80211_vap_fw_stats;
#define IEEE80211_CHAN_HISTORY 8

typedef struct ieee80211_vap_csa {
  UCHAR csa_flags;
  UCHAR csa_pending;
  NDIS_SPIN_LOCK csa_lock;
  volatile LONG csa_state;
  USHORT iv_min_beacon_count;
  USHORT iv_idle_time;
  ULONG csa_words[4];
} ieee80211_vap_csa;

// The vap state machine's record. Events are serialised per vap: one thread at a time runs the machine, and an
// event that arrives meanwhile (from another thread, or from inside an operation slot the machine called) waits in
// the queue for that thread, so that no lock is held across the slots (they wait for the firmware).
#define IEEE80211_VAP_SM_QUEUE 16
typedef struct ieee80211_vap_state_info {
  ULONG iv_state;
  NDIS_SPIN_LOCK iv_sm_lock;   // guards the fields below
  ULONG iv_sm_lock_ready;
  ULONG iv_in_sm;              // 1 while an event is being processed
  PVOID iv_sm_thread;          // the thread processing it
  ULONG iv_down_needed;        // 1 once the vap was brought up, until it is brought down
  UCHAR iv_sm_queue[IEEE80211_VAP_SM_QUEUE];
  ULONG iv_sm_head;
  ULONG iv_sm_count;
  volatile LONG iv_node_freed_pending;  // a node-freed event waits on a work item
  volatile LONG iv_node_freed_queued;   // node-freed events handed to work items and not yet claimed
  volatile LONG iv_node_freed_running;  // work items between claiming such an event and its end
  volatile LONG iv_node_freed_held;     // a vdev replacement runs: work items leave their events to its settle
  KEVENT iv_sm_quiet;  // set (under the vap's iv_lock) when the machine or a node-freed work item ends; a settle
                       // clears it under that lock only while it finds either still busy
  volatile LONG iv_last_node;           // the last node of the vap was freed
  volatile LONG iv_detaching;           // the vap's detach started: the machine no longer frees it
} ieee80211_vap_state_info;

// Target key operations: allocate a target key index (0xFFFF: none), delete a key (non-zero when the target
// deleted it), install a key for a peer address (non-zero when the target took it).
#define IEEE80211_KEYH_NO_WEP_PEER_COPY 0x8u
typedef USHORT (*ieee80211_vap_key_alloc_op)(ieee80211_vap* vap, ieee80211_key* key);
typedef int (*ieee80211_vap_key_delete_op)(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
typedef int (*ieee80211_vap_key_set_op)(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac);

#define IEEE80211_EXEMPT_MAX 4
#define IEEE80211_EXEMPT_SIZE 12
#define IEEE80211_PMKID_MAX 3
#define IEEE80211_PMKID_LEN 16
typedef struct ieee80211_pmkid_entry {
  UCHAR bssid[IEEE80211_ADDR_LEN];
  UCHAR pmkid[IEEE80211_PMKID_LEN];
} ieee80211_pmkid_entry;
static_assert(sizeof(ieee80211_pmkid_entry) == 22, "PMKID entry");

// A vap's flag words (iv_flags, iv_flags_ext) take bits from the platform's parameter sets on one thread and from
// the channel-switch, beacon and event paths on others: every change is one atomic read-modify-write of its own
// bits, so none writes back a stale copy of another's.
inline void ieee80211_vap_word_set(ULONG* word, ULONG bits) { __atomic_fetch_or(word, bits, __ATOMIC_ACQ_REL); }
inline void ieee80211_vap_word_clear(ULONG* word, ULONG bits) { __atomic_fetch_and(word, ~bits, __ATOMIC_ACQ_REL); }
// A read of such a word on a path that runs beside those changes (the beacon and probe-response bodies).
inline ULONG ieee80211_vap_word(const ULONG* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

typedef struct ieee80211_vap {
  ieee80211_vap* iv_next;
  ieee80211_vap** iv_prev;  // address of the previous link
  ieee80211_radio* iv_ic;
  ULONG iv_unit;
  PVOID iv_os_handle;
  // The owner's cell naming this vap (wlan_vap_set_os_link), and whether the owner let go of the vap; both guarded by
  // the radio's ic_vap_lock.
  PVOID* iv_os_link;
  LONG iv_os_gone;
  const ieee80211_os_event_table* iv_evtable;
  void* iv_mlme_arg[IEEE80211_MAX_MLME_EVENT_TABLES];
  const ieee80211_mlme_event_table* iv_mlme_evtable[IEEE80211_MAX_MLME_EVENT_TABLES];
  void* iv_misc_arg[IEEE80211_MAX_MISC_EVENT_TABLES];
  const ieee80211_misc_event_table* iv_misc_evtable[IEEE80211_MAX_MISC_EVENT_TABLES];
  void* iv_event_arg[IEEE80211_MAX_VAP_EVENT_HANDLERS];
  ieee80211_vap_event_handler iv_event_handler[IEEE80211_MAX_VAP_EVENT_HANDLERS];
  ULONGLONG iv_debug;
  UCHAR iv_myaddr[IEEE80211_ADDR_LEN];
  UCHAR iv_hwaddr[IEEE80211_ADDR_LEN];
  void (*iv_mlme_sync)(ieee80211_vap* vap, ULONG event, ULONG status);
  ULONG iv_opmode;
  ULONG iv_p2p_mode;
  ULONG iv_create_flags;
  ULONG iv_flags;
  ULONG iv_flags_ext;
  ULONG iv_flags_ext2;
  ULONG iv_flags2;
  ULONG iv_setup_word;  // 1 at setup
  ieee80211_flag_word iv_misc_flags;  // set by joins, leaves and parameters on different threads: bit-wise atomic
  ULONG iv_caps;
  USHORT iv_caps2;
  ULONG iv_bcn_timeout;
  ULONG iv_bcn_timeout_user;
  ULONG iv_node_count;
  volatile LONG iv_rx_pending;
  ieee80211_vap_stats iv_stats;
  ULONGLONG iv_rx_stats[2][IEEE80211_RX_STATS_COUNT];
  NDIS_SPIN_LOCK iv_lock;
  ieee80211_deliveries iv_calls;  // calls through the event places in progress (guarded by iv_lock)
  NDIS_SPIN_LOCK iv_lock2;
  PVOID iv_aid_bitmap;
  USHORT iv_max_aid;
  USHORT iv_sta_assoc;
  // The bss node: read it only through ieee80211_ref_bss_node (the node table's lock guards this pointer, and the
  // reference it hands out keeps the node alive).
  ieee80211_node* iv_bss;
  // References that keep the vap's record alive: its own (from setup, dropped by detach) and one per node of the
  // vap, so that a node a thread still holds (an iteration's bss node reference among them) never outlives the
  // vap it points to. When detach finds references left, the last one to go queues iv_detach_item, which finishes
  // the detach at passive level (a holder may be a timer or a work item the detaching thread would block).
  volatile LONG iv_refs;
  NDIS_HANDLE iv_detach_item;
  KEVENT iv_released;  // set by the last reference when detach could get no work item (it then waits for it)
  ULONG iv_fixed_rate_mode;
  UCHAR iv_fixed_rate;
  USHORT iv_def_txkey;
  ULONG iv_des_mode;
  ULONG iv_des_modes;
  ULONG iv_cur_mode;
  ieee80211_channel* iv_des_chan[IEEE80211_MODE_MAX];
  ieee80211_chan_ref iv_bsschan;
  ULONG iv_reset_word;  // 0 at setup and after a vap reset
  UCHAR iv_des_ssid[IEEE80211_DES_SSID_COUNT][IEEE80211_DES_SSID_SIZE];
  ULONG iv_bmiss_count;
  ULONG iv_bmiss_count_for_reset;
  ULONG iv_bmiss_count_max;
  ULONGLONG iv_bmiss_stamp;
  ULONGLONG iv_activity_stamp;
  USHORT iv_sta_half_a;  // 60 at setup (station MLME)
  USHORT iv_sta_half_b;  // 4 at setup
  volatile LONG iv_tx_pending;
  UCHAR iv_country_ie[IEEE80211_COUNTRY_IE_SIZE];
  USHORT iv_country_band;
  CHAR iv_tpc_limit;
  UCHAR iv_uapsd;
  UCHAR iv_wmm_pwrsave;
  UCHAR iv_wps_mode;            // vap parameter 19
  UCHAR iv_sec_chan;            // 1 none, 2 above, 3 below
  UCHAR iv_bcn_chan_update;     // read by the beacon update
  PVOID iv_mlme;
  PVOID iv_scan_table;
  PVOID iv_scan_table2;
  UCHAR iv_offload_scanning;  // the scan API's mark: the firmware scans for the vap's network list
  PVOID iv_aplist;
  PVOID iv_candidate_list;
  ieee80211_vap_csa iv_csa;
  ieee80211_vap_state_info iv_state_info;
  ULONG iv_dfs_flags;
  ieee80211_acl* iv_acl;
  PVOID iv_cvn_info;
  ieee80211_op_generic iv_hooks[IEEE80211_VAP_HOOKS];
  // operation slots (a null slot is not called)
  ieee80211_op_generic iv_input_mgmt_filter;
  ieee80211_op_generic iv_output_mgmt_filter;
  int (*iv_up)(ieee80211_vap* vap);
  int (*iv_join)(ieee80211_vap* vap);
  int (*iv_down)(ieee80211_vap* vap);
  int (*iv_listen)(ieee80211_vap* vap);
  int (*iv_stopping)(ieee80211_vap* vap);
  int (*iv_dfs_wait)(ieee80211_vap* vap);
  ieee80211_vap_key_alloc_op iv_key_alloc;
  ieee80211_vap_key_delete_op iv_key_delete;
  ieee80211_vap_key_set_op iv_key_set;
  PVOID (*iv_get_vdev_handle)(ieee80211_vap* vap);
  int (*iv_vdev_state_query)(ieee80211_vap* vap);
  // The firmware's vdev-stopped event, for an access point's BSS stop: reset before the vdev stop, then waited for up
  // to `ms` (TRUE when it came; FALSE at once on the thread that would deliver it).
  void (*iv_stopped_event_reset)(ieee80211_vap* vap);
  BOOLEAN (*iv_stopped_event_wait)(ieee80211_vap* vap, ULONG ms);
  // IGMP frames the data path hands to the vap (null: not taken).
  void (*iv_input_igmp)(ieee80211_vap* vap, ieee80211_node* ni, PVOID frame);
  UCHAR iv_sw_decrypt;
  UCHAR iv_inact_init;
  UCHAR iv_inact_auth;
  USHORT iv_inact_run;
  UCHAR iv_inact_probe;
  PMP_TIMER iv_start_timer;
  volatile LONG iv_start_pending;
  UCHAR iv_sta_full;
  USHORT iv_max_sta;
  _NDIS_RW_LOCK_EX* iv_param_lock;  // the vap-parameter code's lock
  PVOID iv_vdev;
  UCHAR iv_nss;
  UCHAR iv_tx_stbc;
  UCHAR iv_rx_stbc;
  ULONG iv_config[8];
  ULONG iv_keep_chan_mode;
  ULONG iv_roam_flags;
  volatile LONG iv_join_pending;
  ULONG iv_11b_allowed;
  ULONG iv_softap_subtype;  // a group owner that runs as a soft access point (it serves 802.11b stations)
  ULONG iv_deferred_delete;
  LIST_ENTRY iv_pending_list;
  NDIS_SPIN_LOCK iv_vdev_lock;
  ULONG iv_param173;
  ULONG iv_streaming_on;
  UCHAR iv_max_offchan_time;
  UCHAR iv_streaming_params[4];
  PVOID iv_u11;
  volatile LONG iv_u11_refs;  // references on the U11 object: the vap's own, and one per frame being indicated
  PMP_TIMER iv_sa_query_timer;
  UCHAR iv_sa_query_mac[IEEE80211_ADDR_LEN];
  ULONG iv_sa_query_count;
  volatile LONG iv_sa_query_state;
  ieee80211_channel* iv_obsschan;
  PMP_TIMER iv_ht40_timer;
  ULONG iv_ht40_timer_armed;
  ULONG iv_rx_action;  // action frames taken
  // Keys and protection policy.
  ieee80211_key iv_default_keys[IEEE80211_WEP_NKID];
  ieee80211_key iv_igtk;  // the integrity group key (BIP) of group-addressed robust management frames
  volatile LONG iv_rx_keygen;  // counts key installations: a fragment train never spans one
  ieee80211_rsnparms iv_rsn;
  ieee80211_crypto_stats iv_crypto_stats;
  ULONG iv_rx_noprivacy;  // protected frames received while privacy is off
  ieee80211_mic_failure iv_mic_failures[2];
  UCHAR iv_exemptions[IEEE80211_EXEMPT_MAX][IEEE80211_EXEMPT_SIZE];
  ULONG iv_exemption_count;
  ieee80211_pmkid_entry iv_pmkid_list[IEEE80211_PMKID_MAX];
  USHORT iv_pmkid_count;
  UCHAR iv_keep_keyid;
  // Rate sets per phy mode, copied from the radio at setup.
  ieee80211_rateset iv_rates[IEEE80211_MODE_MAX];
  // ----- 802.11 management -------------------------------------------------------------------------------------
  // HT and VHT settings the element builders read
  UCHAR iv_chwidth;  // 255: follow the channel
  // The joined infrastructure BSS's multicast cipher (a cipher id), valid with the flag; the station port sets both at
  // the join. The enabled multicast cipher set is left as the platform gave it (the next candidate may differ).
  UCHAR iv_mcast_cipher_from_bss;
  UCHAR iv_bss_mcast_cipher;
  UCHAR iv_ignore_prefer_op_chan;  // a group owner on this vap does not follow the P2P engine's preferred channel
  UCHAR iv_2040_derived;
  UCHAR iv_ht_ldpc;
  UCHAR iv_vht_ldpc;
  UCHAR iv_sgi80;
  UCHAR iv_intolerant40;
  UCHAR iv_smps;
  UCHAR iv_txbf;
  UCHAR iv_txbf_mode;
  UCHAR iv_mu_bf;
  // Settings a station port gives its vap at creation: the beamformee request (enable, TxBfee value, workaround),
  // the BVT workaround, the LFR 2.0 flag, the secondary-station mark the scan table reads, and the connection
  // preference for 5 GHz with its RSSI threshold.
  UCHAR iv_txbfee_enable;
  ULONG iv_txbfee;
  ULONG iv_txbf_war;
  ULONG iv_bvt_war;
  UCHAR iv_lfr20;
  UCHAR iv_secondary_sta;
  ULONG iv_roam_prefer_5ghz;
  ULONG iv_connect_rssi_thresh;
  UCHAR iv_vht_mcs;  // own MCS value (0: none)
  USHORT iv_obss_trigger;
  UCHAR iv_obss_on;  // overlapping-BSS scanning is enabled for the station (on the host or in the firmware)
  PVOID iv_obss_ctx;  // the host's overlapping-BSS scan context while the station runs (umac/mgmt/obss_scan.cpp)
  // Host AP: the 2.4-GHz channels an overlapping-BSS scan covers (those of 1 to 14 the radio's table holds).
  UCHAR iv_obss_chan_count;
  USHORT iv_obss_chans[IEEE80211_OBSS_MAX_CHANS];
  // Host AP: the AP OBSS scan's timer, the id of its running scan (0: none) and its scan requestor.
  PMP_TIMER iv_apobss_timer;
  volatile ULONG iv_apobss_scan_id;
  ULONG iv_apobss_requestor;
  ULONG iv_bss_transition;  // parameter IEEE80211_11V_BSSTRANSITION
  ULONG iv_hessid_count;
  ULONG iv_options;  // bit 0x100: extended capability bit 37; bit 0x2000 with flag 0x20000000: WMM power-save test
  // management frames out
  ieee80211_output_filter_fn iv_output_filter;
  ieee80211_input_filter_fn iv_input_filter;
  ieee80211_data_indication_fn iv_data_indication;
  UCHAR iv_target_failure;
  UCHAR iv_forced_pause;
  ULONGLONG iv_last_mgmt_tx;
  // The application-element handles' entries per frame type (umac/mgmt/mlme_app_ie.h), under iv_lock: the list
  // (newest first), the total length of its elements and whether it changed; and whether any list changed since
  // the beacon last took them.
  struct ieee80211_app_ie_entry* iv_app_ie_head[6];
  USHORT iv_app_ie_total[6];
  UCHAR iv_app_ie_type_changed[6];
  UCHAR iv_app_ie_changed;
  // The P2P object (device, client or group owner) that owns this vap, or null.
  void* iv_p2p_object;
  // The vap's own probe-request elements, put before a scan request's (null: none).
  ULONG iv_probereq_ie_len;
  UCHAR* iv_probereq_ie;
  ieee80211_probereq_capture* iv_probereq_capture;  // optional
  // management frames in: the handler slots and the input events
  UCHAR iv_mgmt_subtype[IEEE80211_MAX_MGMT_HANDLERS];
  void* iv_mgmt_arg[IEEE80211_MAX_MGMT_HANDLERS];
  ieee80211_mgmt_handler_fn iv_mgmt_handler[IEEE80211_MAX_MGMT_HANDLERS];
  ieee80211_input_event_fn iv_input_event[IEEE80211_MAX_INPUT_EVENTS];
  ULONG iv_input_event_mask[IEEE80211_MAX_INPUT_EVENTS];
  void* iv_input_event_arg[IEEE80211_MAX_INPUT_EVENTS];
  ULONG iv_input_events;  // the union of the masks
  // receive bookkeeping
  UCHAR iv_rx_ssid_count;
  ieee80211_rx_ssid_entry iv_rx_ssid[100];
  UCHAR iv_last_bcn_ssid_len;
  UCHAR iv_last_bcn_ssid[32];
  UCHAR iv_peer_count;
  UCHAR iv_peers[8][IEEE80211_ADDR_LEN];
  volatile LONG iv_rx_gate;
  ULONG iv_filters_off;
  ULONG iv_deliver_80211;
  ULONG iv_no_bridge;
  // transmit supervision
  ULONG iv_kick_threshold;
  ULONG iv_no_kick;
  // SA Query beside the state fields above: the transaction id, the radio and what started it
  USHORT iv_sa_query_id;
  ieee80211_radio* iv_sa_query_ic;
  ULONG iv_sa_query_trigger;  // 0 deauth, 1 disassoc, 2 none
  ieee80211_swbmiss iv_swbmiss;
  ULONG iv_comeback_time;
  ULONG iv_bmiss_hold;  // beacon-miss hold word: while set, frames do not clear the count
  ULONGLONG iv_last_unicast;
  ieee80211_channel* iv_chanswitch_target;
  // ----- Vap parameters (umac/core/vap_params.cpp): one field per parameter that has no other home -----------------
  UCHAR iv_dtim_period;
  UCHAR iv_atim_window;
  USHORT iv_rtsthreshold;
  USHORT iv_fragthreshold;
  ULONG iv_fixed_rate_word;
  ULONG iv_fixed_retries[2];
  UCHAR iv_chextoffset;
  UCHAR iv_disable_htprot;
  UCHAR iv_quick_kickout;
  ULONG iv_chscaninit;
  UCHAR iv_wep_mbssid;
  USHORT iv_mgmt_rate;
  UCHAR iv_auto_assoc;
  ULONG iv_protmode;
  USHORT iv_max_client;
  UCHAR iv_wep_keycache;
  UCHAR iv_send_deauth;
  ULONG iv_offchan_support;
  UCHAR iv_fixed_vht_mcs;
  UCHAR iv_fixed_nss;
  UCHAR iv_opmode_notify;
  UCHAR iv_rtscts;
  USHORT iv_vht_mcsmap;
  UCHAR iv_vht_gid_mgmt;
  UCHAR iv_redisassoc;
  UCHAR iv_early_rx_bytes[2];
  ULONG iv_early_rx_words[4];
  ULONG iv_gtx[8];
  ULONG iv_param174;
  USHORT iv_paid_flags;  // partial-AID flag word
  UCHAR iv_antenna;
  UCHAR iv_des_nssid;    // entries of iv_des_ssid in use
  UCHAR iv_des_hessid[IEEE80211_DES_SSID_COUNT][IEEE80211_ADDR_LEN];
  ULONG iv_amsdu_limit;  // the data path's A-MSDU limit of the vap
  // ----- Kept for the port layer ---------------------------------------------------------------------------------------
  ULONG iv_stats_table[IEEE80211_VAP_STATS_ENTRIES][IEEE80211_VAP_STATS_WORDS];  // the 100-entry statistics table
  ULONG iv_stats_index;
  PVOID iv_saved_extra_buf;  // freed (through the radio's allocator) when the port deletes the vap
  UCHAR iv_wapi_mode;        // the WAPI-mode mark
  // Key-handling marks set outside the port layer; IEEE80211_KEYH_NO_WEP_PEER_COPY keeps a WEP group key from also
  // being installed as the access point's pairwise key.
  ULONG iv_key_handling;
  UCHAR iv_rate_snap;        // the transmit rate reported is snapped to the peer's supported-rate table
  // Channel switches the vap announces, and the one it follows.
  UCHAR iv_chanchange_count;   // beacons sent with the announcement
  UCHAR iv_chanswitch_flag;    // a switch to iv_chanswitch_target is due
  // The count and the due move above belong to the radio's extended switch as of ic_chanswitch_takeovers ==
  // iv_chanswitch_ext_mark (both under iv_lock and the radio's switch lock).
  UCHAR iv_chanswitch_ext;
  ULONG iv_chanswitch_ext_mark;
  // The announced (not extended) switch whose element the beacon carries is the radio's as of
  // ic_chanswitch_takeovers == iv_chanswitch_csa_mark; a later start replaced it (under the same locks).
  ULONG iv_chanswitch_csa_mark;
  UCHAR iv_chanswitch_moving;  // moves at the end of a countdown running now (under iv_lock)
  // The radio's ic_chanswitch_moves this BSS has made, followed or started after (under iv_lock and the switch lock).
  ULONG iv_chanswitch_move_mark;
  KEVENT iv_chanswitch_moved;  // signalled while no move runs: a cancel that meets one waits for its end
  UCHAR iv_chanswitch_closed;  // the BSS is stopping or stopped: no switch is armed or moved (under iv_lock)
  PMP_TIMER iv_chanswitch_timer;       // the access point's move once its extended announcement has run out
  PMP_TIMER iv_chanswitch_done_timer;  // delivers a channel-switch event the station side postponed
  ULONG iv_sta_roaming;                // set by the station's roaming: a concurrent access point must not move yet
  // Requests to the per-beacon update.
  UCHAR iv_bcn_reinit;         // rebuild the whole beacon
  UCHAR iv_bcn_off;            // send no beacons
  UCHAR iv_wme_param_changed;  // rewrite the WME parameter element
  ULONG iv_bcn_update_flags;   // IEEE80211_BCN_UPDATE_*
  // The traffic-indication state the beacon carries (the power-save code keeps it).
  ULONG iv_tim_len;
  UCHAR* iv_tim_bitmap;        // the partial virtual bitmap (iv_tim_bitmap_len bytes), or null
  ULONG iv_tim_bitmap_len;
  USHORT iv_ps_pending;
  ULONG iv_tim_changed;
  // The access point's traffic-indication operations, filled by offload control's power save: set a station's bit
  // (arguments its own) and resize the map to the highest association id (0, or 0xFFFFFFFF keeping the old map).
  ieee80211_op_generic iv_tim_set;
  ULONG (*iv_tim_resize)(ieee80211_vap* vap);
  // Peer association: 0 while the firmware has the description, then 1 sent or 2 failed; the last peer described.
  UCHAR iv_peer_assoc_status;
  UCHAR iv_last_assoc_peer[IEEE80211_ADDR_LEN];
  // ----- Written by offload control: link events, channel restarts and firmware statistics ------------------------
  LONG iv_roam_rssi;           // the RSSI of the last roaming trigger (255: none reported)
  UCHAR iv_roam_lq_threshold;  // the platform's roam link-quality threshold (0: none)
  LONG iv_rssi_threshold;      // the RSSI threshold given to the firmware's roaming
  UCHAR iv_bcn_intvl_changed;  // the beacon interval changed: the beacon is rebuilt
  UCHAR iv_chan_history_index;
  ieee80211_channel* iv_chan_history[IEEE80211_CHAN_HISTORY];
  ieee80211_vap_fw_stats iv_fw_stats;
  ULONG iv_stats_report_count;  // station reports since the last BSS scan-entry notification
  UCHAR iv_acs_done;            // automatic channel selection reported its channel
  // ----- Station MLME (umac/mgmt/mlme_*.cpp) -------------------------------------------------------------------------
  ULONGLONG iv_last_beacon_ms;        // when the last beacon of the own BSS came (ms of up time)
  volatile LONG iv_beacon_count;      // beacons of the own BSS received
  UCHAR iv_beacon_mismatch;           // the last own-BSS beacon did not count as the BSS's
  UCHAR iv_dtim_count;                // the own BSS's DTIM count (its period is iv_dtim_period)
  PMP_TIMER iv_sta_chanswitch_timer;  // the station's move at the end of its BSS's announced countdown
  volatile LONG iv_sta_chanswitch_pending;  // a switch to iv_chanswitch_target is announced and armed
  volatile LONG iv_join_interlock;    // bit 0 a join being set up, bit 1 a reset in progress
  // ----- Access-point MLME and association admission (umac/mgmt/ap_*.cpp) ------------------------------------------
  ULONG iv_flags3;                    // IEEE80211_F3_*
  ieee80211_ap_admission_stats iv_ap_stats;
  USHORT iv_ps_sta;                   // associated stations in power save
  USHORT iv_keepalive_interval;       // station: seconds between keep-alive null frames (0: none)
  USHORT iv_keepalive_countdown;
  UCHAR iv_keepalive_target;          // station: a keep-alive target is set
} ieee80211_vap;

// A reset request.
#define IEEE80211_RESET_TYPE_VAP 1
#define IEEE80211_RESET_TYPE_ALL 0
#define IEEE80211_RESET_PHY_STATS 0x1u
#define IEEE80211_RESET_PHYMODE 0x2u
#define IEEE80211_RESET_MACADDR 0x4u
#define IEEE80211_RESET_MODE_REG 0x8u
#define IEEE80211_RESET_PROMISC 0x10u
typedef struct ieee80211_reset_request {
  ULONG type;
  ULONG flags;
  UCHAR macaddr[IEEE80211_ADDR_LEN];
  ULONG mode;
} ieee80211_reset_request;

// The second flag word in one atomic read. Iterations read it (ready, connected) while deletion sets its deleted bit
// on another thread; that bit is set with an atomic OR.
inline ULONG ieee80211_vap_flags_ext2(const ieee80211_vap* vap) {
  return (ULONG)ReadNoFence((LONG const volatile*)&vap->iv_flags_ext2);
}

// The vap state machine's state (IEEE80211_VAP_STATE_*) in one atomic read: the machine changes it on any thread.
inline ULONG ieee80211_vap_state(const ieee80211_vap* vap) {
  return (ULONG)ReadAcquire((LONG const volatile*)&vap->iv_state_info.iv_state);
}

// The firmware's peer-association result byte: written on the firmware's thread, read by the MLME's.
inline UCHAR ieee80211_vap_peer_assoc_status(const ieee80211_vap* vap) {
  return __atomic_load_n(&vap->iv_peer_assoc_status, __ATOMIC_ACQUIRE);
}
inline void ieee80211_vap_set_peer_assoc_status(ieee80211_vap* vap, UCHAR status) {
  __atomic_store_n(&vap->iv_peer_assoc_status, status, __ATOMIC_RELEASE);
}

// The vap's statistics block: the firmware's vdev counters from the transmitted frames on, as 32-bit words (0-3
// transmitted, 4 received, 5-8 multiple retries, 9-12 failed, 13 RTS failures, 14 RTS successes, 15, 16 FCS errors,
// 17 ACK failures).
inline const ULONG* ieee80211_vap_stats_block(const ieee80211_vap* vap) { return vap->iv_fw_stats.tx_frames; }
static_assert(offsetof(ieee80211_vap_fw_stats, ack_fail) - offsetof(ieee80211_vap_fw_stats, tx_frames) == 17 * 4,
              "the statistics block is contiguous");

// ----- Creation and deletion -----------------------------------------------------------------------------------
ieee80211_vap* wlan_vap_create(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags, const UCHAR* mac,
                               PVOID extra);
ieee80211_vap* wlan_vap_create_no_vdev(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags,
                                       const UCHAR* mac, PVOID extra);
int wlan_vap_create_vdev(ieee80211_vap* vap, ULONG opmode);
int wlan_vap_delete(ieee80211_vap* vap);
int wlan_vap_delete_vdev(ieee80211_vap* vap);

int ieee80211_vap_setup(ieee80211_radio* ic, ieee80211_vap* vap, ULONG opmode, ULONG p2p_mode, ULONG flags,
                        const UCHAR* mac);
int ieee80211_vap_attach(ieee80211_vap* vap);
// Ends a deleted vap (a vap still in the radio's list is deleted first): releases what is left of its bss node and
// its nodes in the table; then, once no thread holds a reference to one of its nodes any more, detaches its
// modules, hands it to the radio's delete or free operation and tells the radio's event tables. With no reference
// left that happens before detach returns; otherwise detach returns at once and the last reference's release
// finishes it on a system work item (so detach never waits at dispatch level or on a thread a holder needs). The
// vap must not be used after detach either way.
void ieee80211_vap_detach(ieee80211_vap* vap);
// A node's hold on its vap (node allocation and release; see iv_refs).
void ieee80211_vap_hold(ieee80211_vap* vap);
void ieee80211_vap_release(ieee80211_vap* vap);
void ieee80211_vap_free(ieee80211_vap* vap);
int ieee80211_vap_reset(ieee80211_vap* vap, const ieee80211_reset_request* req);
int wlan_vap_stop_all(ieee80211_vap* vap, const ieee80211_reset_request* req);

// callback(arg, vap) for each live vap that has a bss node, outside the vap lock, holding a reference to that bss
// node (which keeps the vap alive) during the call; returns the number of vaps collected.
typedef void (*ieee80211_vap_iter_fn)(void* arg, ieee80211_vap* vap);
ULONG wlan_iterate_vap_list(ieee80211_radio* ic, ieee80211_vap_iter_fn callback, void* arg);
// Whether some vap of the radio has a bss node that `pick` accepts (see ieee80211_bss_node_pick); with `ref`, the
// first such node is handed out with a reference the caller releases. The vap list is walked under the radio's vap
// lock, which also guards a bss node's BSSID and SSID while a start rewrites them in place.
bool wlan_find_vap_bss(ieee80211_radio* ic, ieee80211_vap_bss_pick_fn pick, void* arg, ieee80211_node** ref);

const char* ieee80211_opmode_name(ULONG opmode);
int ieee80211_vap_ready_is_set(ieee80211_vap* vap);

// The parameter interface and the radio-wide settings (they need the record above).
#include "umac/core/vap_params.h"
