// Nodes: the peers of a vap (its bss node, associated stations, ad-hoc peers, short-lived nodes for frames from
// unknown senders) and the radio's node table they live in. Nodes are reference counted; every lookup hands out
// a reference that the caller drops with ieee80211_free_node, and the table holds one while the node is in it.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/ndis_device.h"
#include "umac/core/crypto.h"
#include "umac/core/rates.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;
struct ieee80211_node_table;
struct wbuf;
typedef struct wbuf mgmt_buf;

#define IEEE80211_NODE_HASHSIZE 32
#define IEEE80211_NODE_HASH(mac) ((mac)[5] & (IEEE80211_NODE_HASHSIZE - 1))
#define IEEE80211_NWID_LEN 32
#define IEEE80211_TID_SEQ_COUNT 18
#define IEEE80211_INTERWORKING_MAX 11
#define IEEE80211_ITER_MAX_NODES 128
#define IEEE80211_BINTVAL_MAX 10000

// ni_flags
#define IEEE80211_NODE_AUTH 0x00000001u
#define IEEE80211_NODE_QOS 0x00000002u
#define IEEE80211_NODE_ERP 0x00000004u
#define IEEE80211_NODE_HT 0x00000008u
#define IEEE80211_NODE_PWRSAVE 0x00000010u    // the station is in power save toward this peer
#define IEEE80211_NODE_OBSS_SCAN 0x00000020u
#define IEEE80211_NODE_UAPSD_ON 0x00000040u    // the association uses U-APSD
#define IEEE80211_NODE_MAKER_CAP 0x00000200u   // the peer announced the maker's capabilities
#define IEEE80211_NODE_MAKER_AGGR 0x00000400u  // maker capability bit 0
#define IEEE80211_NODE_NOAMPDU 0x00001000u
#define IEEE80211_NODE_40_CAPABLE 0x00002000u
#define IEEE80211_NODE_WEPTKIP 0x00004000u
#define IEEE80211_NODE_TEMP 0x00008000u  // made by ieee80211_dup_bss, never in the table
#define IEEE80211_NODE_ASSOC_PENDING 0x00010000u
#define IEEE80211_NODE_40_INTOLERANT 0x00020000u
#define IEEE80211_NODE_MAKER_CAP2 0x00080000u  // maker capability bit 2
#define IEEE80211_NODE_NAWDS 0x00100000u  // a NAWDS peer
#define IEEE80211_NODE_TRACE 0x00200000u
#define IEEE80211_NODE_VHT 0x10000000u
#define IEEE80211_NODE_UL_ENHANCE 0x40000000u
#define IEEE80211_NODE_DHCP 0x80000000u
// ni_ext_flags
#define IEEE80211_NODE_WMM 0x0002
#define IEEE80211_NODE_UAPSD 0x0004
#define IEEE80211_NODE_ECSA 0x0008
#define IEEE80211_NODE_INTERWORKING 0x0010
#define IEEE80211_NODE_BE_TXOP 0x0020  // a peer that gets the aggressive best-effort TXOP
// ni_ps_flags
#define IEEE80211_NODE_PS_EXEMPT 0x00008000u  // bit 15: exempt from the power-save pause
#define IEEE80211_NODE_PS_PAUSED 0x00040000u  // bit 18: transmission paused for power save
// ni_capinfo
#define IEEE80211_CAPINFO_ESS 0x0001
#define IEEE80211_CAPINFO_PRIVACY 0x0010
#define IEEE80211_CAPINFO_SHORT_PREAMBLE 0x0020
#define IEEE80211_CAPINFO_SHORT_SLOTTIME 0x0400
// Association ids carry 0xC000 in their top two bits.
#define IEEE80211_AID(aid) ((aid) & 0x3FFF)
#define IEEE80211_AID_FLAGS 0xC000

typedef struct ieee80211_node ieee80211_node;

typedef struct ieee80211_node_link {
  ieee80211_node* next;
  ieee80211_node** prev;  // address of the previous link
} ieee80211_node_link;

struct ieee80211_node {
  ieee80211_node_link ni_list;
  ieee80211_node_link ni_hash;
  ieee80211_node_table* ni_table;
  ieee80211_vap* ni_vap;
  ieee80211_radio* ni_ic;
  ieee80211_node* ni_bss_node;
  NDIS_SPIN_LOCK ni_lock;
  volatile LONG ni_refcnt;
  ULONG ni_flags;
  ULONG ni_associd_removed;
  USHORT ni_associd;
  ULONG ni_scangen;
  USHORT ni_assoc_status;
  USHORT ni_assoc_reason;
  USHORT ni_rxseqs[IEEE80211_TID_SEQ_COUNT];
  USHORT ni_rxfragseqs[IEEE80211_TID_SEQ_COUNT];
  ieee80211_rsnparms ni_rsn;
  ieee80211_key ni_ucastkey;
  ieee80211_key ni_persta_hwkey;
  ieee80211_key ni_persta_keys[IEEE80211_WEP_NKID];
  UCHAR ni_ucast_keyid;
  UCHAR ni_authmode;  // authentication-mode byte (set by WAPI set-up on the bss node)
  UCHAR ni_cc[3];
  ULONG ni_chwidth;
  ULONG ni_maxchwidth;       // the widest channel width the peer may use (the width code)
  UCHAR ni_chwidth_changed;  // the peer's width changed with its last notify-channel-width frame
  USHORT ni_inact;
  USHORT ni_inact_reload;
  CHAR ni_rssi;
  UCHAR ni_macaddr[IEEE80211_ADDR_LEN];
  UCHAR ni_bssid[IEEE80211_ADDR_LEN];
  ULONGLONG ni_tstamp;
  USHORT ni_intval;
  USHORT ni_lintval;  // listen interval in beacon intervals (station power save)
  USHORT ni_capinfo;
  USHORT ni_ext_flags;
  UCHAR ni_esslen;
  UCHAR ni_essid[IEEE80211_NWID_LEN + 1];
  UCHAR ni_interworking_len;
  UCHAR ni_interworking[IEEE80211_INTERWORKING_MAX];
  ieee80211_rateset ni_rates;
  ieee80211_rateset ni_htrates;
  ieee80211_channel* ni_chan;
  UCHAR ni_minrate;
  UCHAR ni_state;
  ULONG ni_disassoc_state;
  // Further per-peer state of the association and the data path.
  UCHAR ni_erp;
  USHORT ni_htcap;
  USHORT ni_vht_txmap;
  USHORT ni_vht_rxmap;
  UCHAR ni_streams;
  ULONG ni_assoc_uptime;  // milliseconds of up time at set-up
  ULONG ni_flags_ext;     // IEEE80211_NODE_ADV_CAP
  UCHAR ni_was_bss;       // the node has been a vap's bss node
  UCHAR ni_left_reported; // MLME has been told of the node's departure
  UCHAR ni_unset_a[4];    // set to 0xFF at allocation
  UCHAR ni_unset_b[4];
  UCHAR ni_unset_c;
  UCHAR ni_unset_d;
  ieee80211_node_crypto_stats ni_stats;
  // ----- 802.11 management: what the peer's frames told, power save, sequence numbers, reassembly, supervision
  ULONG ni_tdls;
  ULONG ni_ps_flags;  // IEEE80211_NODE_PS_*
  USHORT ni_ps_pause;
  UCHAR ni_authalg;
  UCHAR ni_smps;
  CHAR ni_extoffset;
  UCHAR ni_txburst;
  UCHAR ni_nongf;
  UCHAR ni_htinfo[22];
  ULONG ni_maxampdu;
  ULONG ni_mpdudensity;
  UCHAR ni_nss;
  ULONG ni_vhtcap;
  USHORT ni_vht_rxhigh;
  USHORT ni_vht_txhigh;
  UCHAR ni_vht_center0;
  USHORT ni_vht_basic_mcs;
  UCHAR ni_gid;
  UCHAR ni_user_pos;
  USHORT ni_obss[7];  // overlapping-BSS scan parameters, in element order
  UCHAR ni_uapsd;
  UCHAR ni_uapsd_maxsp;
  UCHAR ni_uapsd_trig[4];
  UCHAR ni_uapsd_deliv[4];
  UCHAR ni_maker_param;
  UCHAR ni_chanswitch_count;
  UCHAR ni_dtim_period;  // the BSS's DTIM period and count, from its beacons' TIM element
  UCHAR ni_dtim_count;
  UCHAR ni_obss_nonht;   // the BSS's HT operation reports overlapping non-HT stations
  UCHAR ni_ccx;          // the BSS carries the 00:40:96 type-3 version element
  UCHAR ni_pwrsave;
  USHORT ni_txseq;
  USHORT ni_last_dup[IEEE80211_TID_SEQ_COUNT];
  CHAR ni_rssi_avg;
  UCHAR ni_rssi_valid;
  mgmt_buf* ni_rxfrag;  // the fragment train being reassembled
  const ieee80211_key* ni_rxfrag_key;  // the key that decrypted its fragments (null: plaintext)
  LONG ni_rxfrag_keygen;               // the vap's key-installation count when the train began
  ULONGLONG ni_rxfragstamp;
  volatile LONG ni_rxfrag_lock;
  USHORT ni_consecutive_fail;
  ULONG ni_deauth_on_release;
  ULONG ni_decrypt_fail;
  ULONG ni_rx_frames;
  ULONGLONG ni_rx_bytes;
  ULONGLONG ni_last_data;  // IBSS: when the peer's last data frame came (ms of up time)
  UCHAR ni_wds_peer;       // the peer sent four-address frames
  ULONG ni_phymode;        // the node's phy mode (IEEE80211_MODE_*)
  UCHAR ni_p2p_client;     // set by the P2P group owner's receive filter for a P2P client
  // ----- Access point: what the station's association request offered, its authentication and power save
  // Private copies of received elements (id, length, body; null: none) and of the request's whole element area.
  UCHAR* ni_wpa_ie;
  UCHAR* ni_wps_ie;
  UCHAR* ni_advcap_ie;
  UCHAR* ni_wme_ie;
  UCHAR* ni_assoc_ies;
  ULONG ni_assoc_ies_len;
  UCHAR* ni_challenge;          // the shared-key challenge text (IEEE80211_CHALLENGE_LEN bytes), or null
  USHORT ni_assoc_pending;      // 1 while the platform's decision on the association is outstanding
  UCHAR ni_prev_assocresp_failed;
  UCHAR ni_auth_seqctl_valid;   // the last authentication frame's sequence control is recorded
  UCHAR ni_auth_seqctl[2];
  UCHAR ni_deferred_auth_alg;   // deferred authentication: the algorithm and status still to answer with
  USHORT ni_deferred_auth_status;
  UCHAR ni_rate_update;         // IEEE80211_NODE_RATEUPD_*: changes still to tell the firmware
  USHORT ni_phytype;            // the PHY type its association request offered
  UCHAR ni_tx_nrates;           // the transmit side's legacy and HT rate counts, from the negotiated sets
  UCHAR ni_tx_nhtrates;
  LONG ni_ps_refcnt;            // power-save references (under ni_lock); IEEE80211_NODE_PS_PAUSED while non-zero
};
#define IEEE80211_CHALLENGE_LEN 128
// Pool tag of those copies.
#define IEEE80211_AP_STATE_TAG VK_TAG('N', 'a', 'p', 's')
// ni_rate_update
#define IEEE80211_NODE_RATEUPD_SMPS 0x1u
#define IEEE80211_NODE_RATEUPD_DYN_SMPS 0x4u
#define IEEE80211_NODE_RATEUPD_RATES 0x8u
// Frees the access point's element copies and challenge text of a node (its last reference, or a world's node).
void ieee80211_node_free_ap_state(ieee80211_node* ni);

// The node table inside the radio record.
typedef struct ieee80211_node_table {
  ieee80211_radio* nt_ic;
  PNDIS_RW_LOCK_EX nt_nodelock;
  ieee80211_node* nt_node_first;
  ieee80211_node** nt_node_last;  // address of the last link
  ieee80211_node* nt_hash[IEEE80211_NODE_HASHSIZE];
  const char* nt_name;
  ULONG nt_scangen;
} ieee80211_node_table;

// ----- Radio and vap attach --------------------------------------------------------------------------------------
void ieee80211_node_attach(ieee80211_radio* ic);
void ieee80211_node_detach(ieee80211_radio* ic);
NTSTATUS ieee80211_node_latevattach(ieee80211_vap* vap);
void ieee80211_node_vdetach(ieee80211_vap* vap);

// Default node operations installed by ieee80211_node_attach.
ieee80211_node* node_alloc(ieee80211_vap* vap, const UCHAR* mac, int temporary);
void node_free(ieee80211_node* ni);
void node_cleanup(ieee80211_node* ni);
LONG node_getrssi(ieee80211_node* ni, LONG sample, ULONG flags);

// ----- Lookup, reference counting, removal -------------------------------------------------------------------------
ieee80211_node* ieee80211_alloc_node(ieee80211_node_table* nt, ieee80211_vap* vap, const UCHAR* mac);
ieee80211_node* ieee80211_tmp_node(ieee80211_vap* vap, const UCHAR* mac);
ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const UCHAR* mac);
ieee80211_node* ieee80211_find_node_locked_by_addr(ieee80211_radio* ic, const UCHAR* frame, ULONG frame_len);
ieee80211_node* ieee80211_find_txnode(ieee80211_vap* vap, const UCHAR* dest);
int ieee80211_find_node_all_support_ecsa(ieee80211_vap* vap);
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni);
void ieee80211_free_node(ieee80211_node* ni);
void node_reclaim(ieee80211_node_table* nt, ieee80211_node* ni);
int ieee80211_sta_leave(ieee80211_node* ni);
void ieee80211_node_set_chan(ieee80211_node* ni);
ieee80211_node* ieee80211_ref_bss_node(ieee80211_vap* vap);
// Whether the vap's bss node is there and `pick` (which only reads it) accepts it, decided under the node table's
// lock, so without a reference of the caller's; with `ref`, an accepted node is handed out with a reference.
typedef bool (*ieee80211_vap_bss_pick_fn)(void* arg, ieee80211_vap* vap, const ieee80211_node* bss);
bool ieee80211_bss_node_pick(ieee80211_vap* vap, ieee80211_vap_bss_pick_fn pick, void* arg, ieee80211_node** ref);
// 1 when `ni` is the vap's bss node (read under the table lock, as a join or reset on another thread writes it).
int ieee80211_is_bss_node(ieee80211_vap* vap, const ieee80211_node* ni);
void ieee80211_vap_release_bss_node(ieee80211_vap* vap);
NTSTATUS ieee80211_reset_bss(ieee80211_vap* vap);
void ieee80211_node_table_reset(ieee80211_node_table* nt, ieee80211_vap* match);
// Makes `ni` the vap's bss node under the table's write lock; the old bss node's reference is dropped after.
void ieee80211_node_set_bss(ieee80211_vap* vap, ieee80211_node* ni);

// ----- Iteration ---------------------------------------------------------------------------------------------------
typedef void (*ieee80211_iter_func)(void* arg, ieee80211_node* ni);
void ieee80211_iterate_node(ieee80211_radio* ic, ieee80211_iter_func callback, void* arg);
ULONG wlan_iterate_station_list(ieee80211_vap* vap, ieee80211_iter_func callback, void* arg);
ULONG wlan_node_authorize(ieee80211_vap* vap, ieee80211_iter_func callback, void* arg);
ULONG ieee80211_iterate_station_list(ieee80211_vap* vap, ULONG mode, ieee80211_iter_func callback, void* arg);
ULONG ieee80211_node_table_count(ieee80211_node_table* nt);

// ----- Inactivity --------------------------------------------------------------------------------------------------
void ieee80211_timeout_stations(ieee80211_node_table* nt);

// ----- Accessors ---------------------------------------------------------------------------------------------------
NTSTATUS wlan_node_set_disassoc_pending(ieee80211_vap* vap, const UCHAR* mac, ULONG bits);
NTSTATUS wlan_node_set_disassoc_done(ieee80211_vap* vap, const UCHAR* mac, ULONG bits);
NTSTATUS wlan_node_get_disassoc_state(ieee80211_vap* vap, const UCHAR* mac, ULONG* out);
NTSTATUS wlan_node_set_assoc_status(ieee80211_vap* vap, const UCHAR* mac, USHORT status, USHORT reason);
NTSTATUS wlan_node_clear_assoc_pending(ieee80211_vap* vap, const UCHAR* mac);
ieee80211_channel* ieee80211_node_get_p2p_ie(ieee80211_node* ni);
UCHAR* ieee80211_node_get_bssid(ieee80211_node* ni);
UCHAR* ieee80211_node_get_macaddr(ieee80211_node* ni);
int ieee80211_node_has_flag(const ieee80211_node* ni, ULONG mask);
int ieee80211_node_table_flag_is_set(const ieee80211_node* ni);
int ieee80211_node_is_ht40_capable(const ieee80211_node* ni);
void ieee80211_node_stop_dhcp(ieee80211_node* ni);

// ----- Authorisation -----------------------------------------------------------------------------------------------
void ieee80211_node_authorize(ieee80211_node* ni);
void ieee80211_node_unauthorize(ieee80211_node* ni);
