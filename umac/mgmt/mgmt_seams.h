// The radio, vap and node state that the 802.11 management code reads and writes, and the few services it calls
// that other subsystems own.
//
// seam: filled by the node table, key API and vap records of the 802.11 core. The core's `ieee80211_node` does
// not carry these fields yet, so the management code keeps them in the three records
// below, each pointing back at its core object. Once the core records grow the fields, these records fold into
// them field by field (same names). Nothing here redefines a name the core defines.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "umac/core/aes.h"
#include "umac/core/crypto.h"
#include "umac/core/ieee80211_channel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct mgmt_radio;
struct mgmt_vap;
struct mgmt_node;
struct mgmt_buf;

#define MGMT_ADDR_LEN 6

// ----- Security parameters: the core's ieee80211_rsnparms (rsn_param2 carries the group management cipher's key
// length); cipher ids IEEE80211_CIPHER_* and authentication modes IEEE80211_AUTH_* are the core's too.
#define MGMT_KEYMGMT_8021X 0x1
#define MGMT_KEYMGMT_PSK 0x2
#define MGMT_KEYMGMT_FT_8021X 0x20
#define MGMT_KEYMGMT_FT_PSK 0x40
#define MGMT_KEYMGMT_8021X_SHA256 0x80
#define MGMT_KEYMGMT_PSK_SHA256 0x100
#define MGMT_KEYMGMT_CCKM 0x400

#define MGMT_RSNCAP_MFP_REQUIRED 0x40
#define MGMT_RSNCAP_MFP_CAPABLE 0x80

// The integrity group key (BIP) of a vap.
struct mgmt_bip_key {
  UCHAR keylen;  // 0: no key
  USHORT keyid;
  aes_context ctx;
  UCHAR tx_ipn[6];  // little-endian, last sent
  UCHAR rx_ipn[6];  // little-endian, last accepted
};

// ----- WME state of the radio --------------------------------------------------------------------------------
struct mgmt_wme_ac {
  UCHAR acm;
  UCHAR aifsn;
  UCHAR logcwmin;
  UCHAR logcwmax;
  USHORT txoplimit;  // units of 32 microseconds
};
struct mgmt_wme_state {
  ULONG wme_flags;  // bit 0 aggressive best effort wanted
  ULONG wme_hipri_switch_hysteresis;
  UCHAR wme_qos_info;
  mgmt_wme_ac wme_chan_params[4];
  UCHAR wme_bss_param_count;  // low 4 bits count, bit 7 U-APSD
  mgmt_wme_ac wme_bss_params[4];
  mgmt_wme_ac wme_chan_eff[4];
  mgmt_wme_ac wme_bss_eff[4];
};

// ----- Radio ----------------------------------------------------------------------------------------------------
#define MGMT_RADIO_F_SHSLOT 0x00000400u
#define MGMT_RADIO_F_SHPREAMBLE 0x00040000u
#define MGMT_RADIO_F_USEPROT 0x00100000u
#define MGMT_RADIO_F_USEBARKER 0x00200000u
#define MGMT_RADIO_F_COEXT_DISABLE 0x40000000u
#define MGMT_RADIO_F_CHANSWITCH 0x80u  // channel-switch handling (radio flag 0x80)
#define MGMT_RADIO_CAP_OBSS_OFFLOAD 0x40u
#define MGMT_RADIO_CAP_HDR_PAD 0x00080000u
#define MGMT_RADIO_CAP_WME 0x04000000u

// Radio slots (filled by offload control); a null slot is not called.
struct mgmt_radio_ops {
  int (*ic_mgtstart)(mgmt_radio* ic, mgmt_buf* buf);       // 0 taken; non-zero refused (2: the radio keeps the node)
  void (*ic_wmm_update)(mgmt_radio* ic);                     // pushes the effective WME parameters
  void (*ic_chwidth_change)(mgmt_node* ni);
  void (*ic_nss_change)(mgmt_node* ni);
  void (*ic_enable_obss_scan)(mgmt_vap* vap, int on);
  void (*ic_set_membership)(mgmt_node* ni, const UCHAR* array, void* arg);
  void (*ic_set_user_position)(mgmt_node* ni, const UCHAR* array, void* arg);
  void (*ic_pwrsave)(mgmt_node* ni, int on);
  int (*ic_get_chan_width)(mgmt_radio* ic, const ieee80211_channel* chan);  // 0 20, 1 40, 2 80
  int (*ic_get_chan_ext_offset)(mgmt_radio* ic);                          // 1 above, -1 below, 0 none
  int (*ic_wmm_vdev_set_params)(mgmt_radio* ic);                          // 0 or an error code
  int (*ic_wmm_addts)(mgmt_vap* vap, int ac);                              // 0 or an error code
  // The channel entry of a number in a phy mode, or null (the 802.11 core's channel table).
  ieee80211_channel* (*ic_find_dot11_channel)(mgmt_radio* ic, ULONG chan, ULONG mode);
  // The resource manager's channel change for requestor 0x1234: 0 done, 0xC0232001 completes later, else refused.
  NTSTATUS (*ic_resmgr_chanchange)(mgmt_radio* ic, mgmt_vap* vap, ieee80211_channel* chan, ULONG requestor);
  // The station's switch completion with the channel-set result.
  void (*ic_csa_switch_complete)(mgmt_vap* vap, NTSTATUS set_result);
};

struct mgmt_radio {
  ieee80211_radio* ic;
  mgmt_radio_ops ops;
  ULONG ic_flags;      // MGMT_RADIO_F_*
  ULONG ic_caps;       // MGMT_RADIO_CAP_*
  ULONG ic_cap_flags;  // bit 0x40 firmware OBSS scanning
  // HT
  USHORT ic_htcap;
  UCHAR ic_sgi_enable;  // bit 0 short GI 40, bit 1 short GI 20
  UCHAR ic_ht40_2g;
  UCHAR ic_ht40_5g;
  UCHAR ic_ampdu_factor;
  UCHAR ic_mpdu_density;
  UCHAR ic_tx_streams;
  UCHAR ic_rx_streams;
  // VHT
  ULONG ic_vhtcap;
  UCHAR ic_vht_mcs_support;  // 0: MCS 0-9, 1: 0-8, 2: 0-7
  USHORT ic_vht_rxmap, ic_vht_rxhigh, ic_vht_txmap, ic_vht_txhigh;
  USHORT ic_vht_basic_mcs;
  // station counters and protection
  USHORT ic_sta_assoc, ic_ht_sta_assoc, ic_ht_gf_sta_assoc, ic_ht40_sta_assoc, ic_nonerp_sta;
  UCHAR ic_nonmember_prot;
  UCHAR ic_mfp;  // management frame protection configured
  UCHAR ic_roam_flag;
  UCHAR ic_bip_war_flag;
  UCHAR ic_admit_override;  // admission control ignored for the station's own traffic
  ULONG ic_phymode_caps;  // bit n = phy mode n
  USHORT ic_curmode;
  ULONG ic_radio_state;  // the radio-state query
  ULONG ic_opmode;
  // channels
  ieee80211_channel* ic_channels;
  ULONG ic_nchans;
  ieee80211_channel* ic_curchan;
  // WME
  mgmt_wme_state ic_wme;
  // maker capability
  USHORT ic_oui_extcap;
  UCHAR ic_oui_extcap_param;
  // management buffers handed out and not yet released (a leak check for the tests)
  volatile LONG ic_bufs_out;
  ULONG ic_buf_fail;  // seam: non-zero makes the next allocations fail (the pool is empty)
  // duplicates seen (per index, and TIDs of 4 or more)
  ULONG ic_dup_tid_high;
  ULONG ic_min_frame_len;  // frames shorter are dropped (default 10 when 0)
  UCHAR ic_bmiss_processing;  // beacon-miss processing flag: role checks on every frame
  UCHAR ic_ibss_option;
  mgmt_vap* ic_vaps[16];  // seam: the radio's vap list
  ULONG ic_nvaps;
  ULONG ic_bmiss_tu;  // beacon-miss time in TU (1500 when 0)
  UCHAR ic_mdie[5];          // mobility-domain element as last received (id, length, body)
  UCHAR ic_tspec[2][63];     // TSPEC of TID 7, and of any other TID
  UCHAR ic_tid_up[8];        // user priority admitted per TID
  ULONG ic_ac_admitted[4];   // admitted time per access category (units of 32 microseconds times 32)
  struct {
    ULONG excessive_retries, tx_errors, tx_failed, tx_frames, tx_mcast, tx_retried, tx_multi_retried;
  } ic_phy_stats[25];
  ULONG ic_tx_vi_vo;
  ULONG ic_csa_flags;        // 0x80 channel-switch handling on, 0x10000 a switch is running
  ULONG ic_chanswitch_mode;  // the switch target's phy mode
  UCHAR ic_chanswitch_width; // the switch target's width code (0 20, 1 40, 2 80 MHz)
};

// ----- Vap --------------------------------------------------------------------------------------------------------
typedef void (*mgmt_handler_fn)(mgmt_node* ni, const UCHAR* header, ULONG subtype, void* arg);
// An input event: its code, the frame header (or null), the node and a value (More-Data bit or transmit status).
typedef void (*mgmt_input_event_fn)(mgmt_vap* vap, ULONG event, const UCHAR* header, mgmt_node* ni, ULONG value,
                                    void* arg);
#define MGMT_MAX_INPUT_EVENTS 16
#define MGMT_MAX_HANDLERS 10

#define MGMT_M_IBSS 0
#define MGMT_M_STA 1
#define MGMT_M_WDS 2
#define MGMT_M_AHDEMO 3
#define MGMT_M_HOSTAP 6
#define MGMT_M_MONITOR 8
#define MGMT_M_BTAMP 9

struct mgmt_pmkid {
  UCHAR bssid[6];
  UCHAR pmkid[16];
};

struct mgmt_exemption {
  USHORT ether_type;
  ULONG action;       // 0 pass unprotected only, 1 pass until the pairwise key
  ULONG packet_type;  // 0 unicast, 1 multicast, 2 both
};

struct mgmt_rx_ssid_entry {
  UCHAR ssid[33];
  UCHAR ssid_len;
  UCHAR rssi[3];
  ULONG chains;
};

// SA Query state of a station vap.
struct mgmt_sa_query {
  USHORT sa_id;
  mgmt_radio* sa_ic;
  UCHAR sa_mac[6];
  USHORT sa_count;
  volatile LONG sa_state;  // 0 idle, 1 running, 2 down
  ULONG sa_trigger;        // 0 deauth, 1 disassoc, 2 none
  ULONG sa_timer_ms;       // seam: armed time-out (0 none); the tests fire ieee80211_sa_timeout
};

struct mgmt_swbmiss {
  ULONG period;
  ULONG period_copy;
  ULONG alloc_bitmap;
  ULONG disable_bitmap;
  char names[4][16];
  ULONG timer_ms;  // seam: armed period (0 stopped)
  ULONG scan_handler_registered;
};

struct mgmt_vap_stats {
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
  ULONG is_tx_frames[2];      // [0] unicast, [1] multicast, acknowledged or sent
  ULONGLONG is_tx_bytes[2];
  ULONGLONG iv_last_ap_frame;
  ULONGLONG iv_last_unicast_ap_frame;
  ULONGLONG iv_last_traffic;
  ULONGLONG mfp_decrypted[2];  // [0] unicast, [1] broadcast
  ULONGLONG mfp_failed[2];
};

struct mgmt_vap {
  ieee80211_vap* vap;
  mgmt_radio* ic;
  ULONG iv_opmode;
  UCHAR iv_myaddr[6];
  mgmt_node* iv_bss;
  ieee80211_channel* iv_bsschan;
  ULONG iv_flags;  // bit 1 active; bit 4 running; bit 7 software beacon miss; bit 9; bit 29 beacon update
  ULONG iv_privacy;
  ULONG iv_wmm;
  ULONG iv_uapsd;  // station: U-APSD flags; access point: U-APSD offered when non-zero
  UCHAR iv_chwidth;    // 255: follow the channel
  UCHAR iv_sec_chan;   // 0 auto, 1 none, 2 above, 3 below
  UCHAR iv_2040_derived;
  UCHAR iv_rx_stbc, iv_tx_stbc, iv_ht_ldpc, iv_vht_ldpc, iv_sgi80;
  UCHAR iv_intolerant40;
  UCHAR iv_smps;
  UCHAR iv_txbf, iv_txbf_mode, iv_mu_bf;
  UCHAR iv_vht_mcs;  // own MCS value (0: none)
  USHORT iv_obss_trigger;
  UCHAR iv_obss_on;
  ULONG iv_bss_transition;  // parameter IEEE80211_11V_BSSTRANSITION
  ULONG iv_hessid_count;
  ULONG iv_options;  // bit 0x100: extended capability bit 37
  UCHAR iv_country_ie[256];  // id, length, body
  ieee80211_rsnparms iv_rsn;
  ULONG iv_pmkid_count;
  mgmt_pmkid iv_pmkid[8];
  mgmt_bip_key iv_bip;
  // management frames
  int (*iv_output_filter)(mgmt_vap* vap, mgmt_buf* buf);
  int (*iv_input_filter)(mgmt_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active);
  UCHAR iv_target_failure;
  UCHAR iv_forced_pause;
  ULONGLONG iv_last_mgmt_tx;
  ULONG iv_app_ie_auth_len;
  UCHAR iv_app_ie_auth[256];
  NDIS_SPIN_LOCK iv_lock;
  UCHAR iv_mgmt_subtype[MGMT_MAX_HANDLERS];
  void* iv_mgmt_arg[MGMT_MAX_HANDLERS];
  mgmt_handler_fn iv_mgmt_handler[MGMT_MAX_HANDLERS];
  mgmt_input_event_fn iv_input_event[MGMT_MAX_INPUT_EVENTS];
  ULONG iv_input_event_mask[MGMT_MAX_INPUT_EVENTS];
  void* iv_input_event_arg[MGMT_MAX_INPUT_EVENTS];
  ULONG iv_input_events;  // the union of the masks
  // receive bookkeeping
  UCHAR iv_rx_ssid_count;
  mgmt_rx_ssid_entry iv_rx_ssid[100];
  UCHAR iv_last_bcn_ssid_len;
  UCHAR iv_last_bcn_ssid[32];
  UCHAR iv_des_ssid_len;
  UCHAR iv_des_ssid[32];
  UCHAR iv_peer_count;
  UCHAR iv_peers[8][6];
  mgmt_vap_stats iv_stats;
  volatile LONG iv_rx_gate;
  ULONG iv_filters_off;
  ULONG iv_deliver_80211;
  ULONG iv_drop_unencrypted;
  ULONG iv_wds;
  ULONG iv_no_bridge;
  ULONG iv_exempt_count;
  mgmt_exemption iv_exempt[4];
  // kick and completion
  ULONG iv_kick_threshold;
  ULONG iv_no_kick;
  mgmt_sa_query iv_sa;
  mgmt_swbmiss iv_swbmiss;
  ULONG iv_comeback_time;
  ULONG iv_bmiss_count;
  ULONG iv_bmiss_hold;  // beacon-miss hold word: while set, frames do not clear the count
  ULONGLONG iv_last_unicast;
  ieee80211_channel* iv_chanswitch_target;
  // seam: the last diagnostic line written (the tests read the texts the management code prints)
  char iv_last_note[160];
  ULONG iv_notes;
};

// ----- Node ----------------------------------------------------------------------------------------------------
#define MGMT_NODE_F_QOS 0x2u
#define MGMT_NODE_F_HT 0x8u
#define MGMT_NODE_F_OBSS 0x20u
#define MGMT_NODE_F_UAPSD 0x40u
#define MGMT_NODE_F_MAKER 0x200u
#define MGMT_NODE_F_MAKER_B0 0x400u
#define MGMT_NODE_F_MAKER_B1 0x2000u
#define MGMT_NODE_F_HT40INTOL 0x20000u
#define MGMT_NODE_F_MAKER_B2 0x80000u
#define MGMT_NODE_F_VHT 0x10000000u
#define MGMT_NODE_F_UL_ENHANCE 0x40000000u
#define MGMT_NODE_F2_ECSA 0x8u
#define MGMT_NODE_F2_INTERWORKING 0x10u
#define MGMT_NODE_PS_PAUSED 0x40000u   // bit 18
#define MGMT_NODE_PS_EXEMPT 0x8000u    // bit 15

struct mgmt_node {
  ieee80211_node* ni;
  mgmt_vap* ni_vap;
  volatile LONG ni_refcnt;
  UCHAR ni_macaddr[6];
  UCHAR ni_bssid[6];
  ULONG ni_flags;
  ULONG ni_flags2;
  ULONG ni_tdls;
  ULONG ni_ps_flags;
  USHORT ni_ps_pause;
  UCHAR ni_authmode, ni_authalg;
  USHORT ni_associd;
  UCHAR ni_is_temp;
  UCHAR ni_authorized;
  UCHAR ni_has_ucast_key;
  UCHAR ni_in_table;
  // rates
  UCHAR ni_nrates;
  UCHAR ni_rates[36];
  UCHAR ni_nhtrates;
  UCHAR ni_htrates[36];
  // HT / VHT
  USHORT ni_htcap;
  UCHAR ni_smps;
  UCHAR ni_chwidth;
  CHAR ni_extoffset;
  UCHAR ni_txburst, ni_nongf;
  UCHAR ni_htinfo[22];
  ULONG ni_maxampdu;
  ULONG ni_mpdudensity;
  UCHAR ni_nss;
  ULONG ni_vhtcap;
  USHORT ni_vht_rxmap, ni_vht_rxhigh, ni_vht_txmap, ni_vht_txhigh;
  UCHAR ni_vht_center0;
  USHORT ni_vht_basic_mcs;
  UCHAR ni_gid;
  UCHAR ni_user_pos;
  USHORT ni_obss[7];
  UCHAR ni_uapsd;
  UCHAR ni_uapsd_maxsp;
  UCHAR ni_uapsd_trig[4], ni_uapsd_deliv[4];
  UCHAR ni_maker_param;
  UCHAR ni_chanswitch_count;
  UCHAR ni_pwrsave;
  ieee80211_rsnparms ni_rsn;
  // sequence numbers
  USHORT ni_txseq;
  USHORT ni_rxseqs[18];
  USHORT ni_last_dup[18];
  CHAR ni_rssi_avg;
  UCHAR ni_rssi_valid;
  // defragmentation
  mgmt_buf* ni_rxfrag;
  ULONGLONG ni_rxfragstamp;
  volatile LONG ni_rxfrag_lock;
  // transmit supervision
  USHORT ni_consecutive_fail;
  ULONG ni_inact;
  ULONG ni_inact_reload;
  ULONG ni_deauth_on_release;
  ULONG ni_decrypt_fail;
  ULONG ni_rx_frames;
  ULONGLONG ni_rx_bytes;
};

// ----- Frame buffer (seam: the driver core's management wbuf) ---------------------------------------------------
typedef void (*mgmt_complete_fn)(mgmt_vap* vap, mgmt_buf* buf, void* arg, const UCHAR* a1, const UCHAR* a2,
                                 const UCHAR* a3, ULONG status);

#define MGMT_BUF_SIZE 2500u
#define MGMT_BUF_HEADROOM 48u
#define MGMT_BUF_F_PWRMGT 0x2u
#define MGMT_BUF_F_VOICE 0x40u
#define MGMT_BUF_F_EVENT_800 0x800u
#define MGMT_BUF_F_QOS 0x4u

struct mgmt_buf {
  mgmt_radio* ic;
  UCHAR* head;
  ULONG size;
  UCHAR* data;
  ULONG len;
  mgmt_node* ni;
  ULONG flags;
  ULONG ac;
  UCHAR tid;
  ULONG failed;
  mgmt_complete_fn complete;
  void* complete_arg;
  mgmt_buf* next;  // the next buffer of a chain
  UCHAR user_priority;
};

// Allocation from the radio's pool; null when the pool is empty. `room` bytes behind `headroom`.
mgmt_buf* mgmt_buf_alloc(mgmt_radio* ic, ULONG headroom, ULONG room);
// Frees a buffer and every buffer chained behind it.
void mgmt_buf_free(mgmt_buf* buf);
// Pulls n bytes from the front; null when fewer bytes are there.
UCHAR* mgmt_buf_pull(mgmt_buf* buf, ULONG n);

// ----- Nodes: a reference on the management record is a reference on its core node as well (when it has one),
// so the node table keeps the node while the management code holds it.
mgmt_node* mgmt_node_ref(mgmt_node* ni);
void mgmt_node_free(mgmt_node* ni);

// ----- Diagnostics: the core's vap printer (category gated by the core vap's debug mask, caller as prefix). The
// last line is also kept in `iv_last_note` (seam: read by the tests while the vap record is the management one).
void mgmt_note_at(mgmt_vap* vap, ULONG category, const char* caller, const char* fmt, ...);
#define mgmt_note(vap, category, ...) mgmt_note_at((vap), (category), __func__, __VA_ARGS__)
