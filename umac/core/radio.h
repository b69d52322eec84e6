// The radio record: the 802.11 stack's object for the one Wi-Fi device. Offload control allocates it zeroed as
// the first part of its own device record, initialises the two spin locks, fills the operation slots and then
// calls ieee80211_ifattach; the stack never allocates or frees it.
#pragma once

#include "core/os_services.h"
#include "umac/core/chanman.h"
#include "umac/core/crypto.h"
#include "umac/core/event_delivery.h"
#include "umac/core/node.h"
#include "umac/core/rates.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/mgmt_state.h"
#include "umac/core/osdev.h"
#include "umac/core/radio_ops.h"

struct ieee80211_vap;

#define IEEE80211_ADDR_LEN 6

// ----- Flag words --------------------------------------------------------------------------------------------
// ic_radio_flags
#define IEEE80211_F_SHSLOT 0x00000400u
#define IEEE80211_F_PMGTON 0x00000800u  // power save in use
#define IEEE80211_F_SHPREAMBLE 0x00040000u
#define IEEE80211_F_USEPROT 0x00100000u
#define IEEE80211_F_USEBARKER 0x00200000u
#define IEEE80211_F_TXPOW_LIMIT 0x00010000u
#define IEEE80211_F_COEXT_DISABLE 0x40000000u
#define IEEE80211_F_CHANSWITCH 0x80000000u
// ic_radio_flags_ext
#define IEEE80211_FEXT_COUNTRYIE 0x00000002u
#define IEEE80211_FEXT_DOTH 0x00000008u  // 802.11h: channel-switch elements, power constraint, spectrum management
#define IEEE80211_FEXT_UAPSD 0x00000010u
#define IEEE80211_FEXT_ECSA 0x00004000u  // an extended channel switch announcement runs
#define IEEE80211_FEXT_MARKDFS 0x00000080u
#define IEEE80211_FEXT_CSA_HANDLING IEEE80211_FEXT_MARKDFS  // the same bit turns channel-switch handling on
#define IEEE80211_FEXT_CHANSWITCH_RUNNING 0x00010000u
#define IEEE80211_FEXT_AMPDU 0x00020000u
#define IEEE80211_FEXT_IGNORE_11D_BEACON 0x00400000u
#define IEEE80211_FEXT_ATTACH_DEFAULTS 0x00800002u  // set at attach
#define IEEE80211_FEXT_CFG_4000000 0x04000000u
// ic_radio_flags_ext2
#define IEEE80211_FEXT2_HT_WEP_TKIP 0x00000001u  // HT and VHT rates allowed with WEP or TKIP-only privacy
#define IEEE80211_FEXT2_DEVPARAM9 0x00000004u
#define IEEE80211_FEXT2_DEVPARAM17 0x00000008u
#define IEEE80211_FEXT2_CLEARED_AT_ATTACH 0x00000010u
#define IEEE80211_FEXT2_HT20_CFG 0x00000020u   // with an HT20 mode; allows HT20 in IBSS
#define IEEE80211_FEXT2_HT40_CFG 0x00000040u   // with an HT40 mode; allows HT40 in IBSS
#define IEEE80211_FEXT2_CFG_80 0x00000080u
#define IEEE80211_FEXT2_CFG_100 0x00000100u
#define IEEE80211_FEXT2_P2P 0x00000200u
#define IEEE80211_FEXT2_CFG_400 0x00000400u
#define IEEE80211_FEXT2_SCANNER 0x00000800u
#define IEEE80211_FEXT2_CSA_ON_SET_CHANNEL 0x00001000u  // device parameter 24: a channel change is announced
// ic_radio_caps
#define IEEE80211_C_UAPSD 0x00000010u
#define IEEE80211_C_PER_VAP_SCAN_TABLE 0x00100000u  // the radio keeps scan tables per vap
#define IEEE80211_C_TXPOW_LIMIT 0x00002000u
#define IEEE80211_C_WMM 0x04000000u
#define IEEE80211_C_BIT29 0x20000000u
// ic_state_flags
#define IEEE80211_STATE_HDR_PAD 0x00080000u  // the target pads 802.11 headers to 4 bytes
// ic_cap_flags
#define IEEE80211_CAP_OBSS_OFFLOAD 0x00000040u  // the firmware runs overlapping-BSS scans
#define IEEE80211_CAP_SHSLOT 0x00004000u        // short slot time capable
#define IEEE80211_CAP_SHPREAMBLE 0x00008000u    // short preamble capable
// ic_radio_hwcaps
#define IEEE80211_HWCAP_P2P 0x00000002u
#define IEEE80211_HWCAP_MCC 0x00000004u
#define IEEE80211_HWCAP_CFG_20 0x00000020u
#define IEEE80211_HWCAP_LINKRATE_BY_STREAMS 0x00000010u  // unnegotiated link rates: the maximum PHY rate by streams

// ----- Defaults ----------------------------------------------------------------------------------------------
#define IEEE80211_BINTVAL_DEFAULT 100
#define IEEE80211_INACT_DEFAULT 1500
#define IEEE80211_INACT_INTERVAL_MS 15000u
#define IEEE80211_FRAG_MAX_AGE_MS 1000u
#define IEEE80211_MAX_VAP_EVENT_TABLES 4
#define IEEE80211_MAX_ITER_VAPS 16
#define IEEE80211_VAP_EVENT_STATE_CHANGED 2  // the radio-level tables' event for a change of a vap's state
#define IEEE80211_VAP_EVENT_DELETED 3        // event code of a vap's end to the radio-level tables

// ----- Module objects the slots create --------------------------------------------------------------------------
// The scanner: the radio's scanner object begins with its routine table (slot N in the table's Nth place; the
// offload scanner fills every slot) and the scanner's flags. The scan API (umac/mgmt/scan_api.h) reaches every slot
// through the radio's scanner pointer; the records the slots pass are defined there. The scanner's flags word, which
// follows the table in the scanner's layout, lives beside it here as `si_flags` and `si_scan_nums`.
struct ieee80211_scan_params;
struct ieee80211_scan_event;
struct ieee80211_scan_info;
struct wlan_nlo_list;
typedef void (*ieee80211_scan_event_handler)(ieee80211_vap* vap, ieee80211_scan_event* event, void* arg);
typedef struct ieee80211_scanner_ops {
  void (*scan_attach_done)(ieee80211_scanner* ss);                                    // 0: after creation
  int (*scan_detach)(ieee80211_scanner** field);                                      // 1: frees, clears the field
  void (*scan_detach_prepare)(ieee80211_scanner* ss);                                 // 2: before detach
  int (*scan_start)(ieee80211_scanner* ss, ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor,
                    ULONG priority, ULONG* scan_id);                                  // 3
  int (*scan_cancel)(ieee80211_scanner* ss, ieee80211_vap* vap, ULONG requestor, ULONG scan_id_mask,
                     ULONG flags);                                                    // 4
  int (*register_event_handler)(ieee80211_scanner* ss, ieee80211_scan_event_handler handler, void* arg);    // 5
  int (*unregister_event_handler)(ieee80211_scanner* ss, ieee80211_scan_event_handler handler, void* arg);  // 6
  int (*get_last_scan_info)(ieee80211_scanner* ss, ieee80211_scan_info* info);       // 7
  int (*update_channel_list)(ieee80211_scanner* ss);                                  // 8: the channel table changed
  int (*channel_list_flag)(ieee80211_scanner* ss);                                    // 9
  int (*randomize_channel_list)(ieee80211_scanner* ss);                               // 10
  int (*beacon_seen)(ieee80211_scanner* ss, ULONG own_bss);                           // 11
  ULONGLONG (*get_last_scan_time)(ieee80211_scanner* ss);                             // 12
  ULONGLONG (*get_last_full_scan_time)(ieee80211_scanner* ss);                        // 13
  void (*scan_op14)(ieee80211_scanner* ss);                                           // 14
  void (*fill_default_params)(ieee80211_scanner* ss, ieee80211_vap* vap, ieee80211_scan_params* params,
                              ULONG opmode, BOOLEAN active, BOOLEAN high_priority, BOOLEAN connected,
                              BOOLEAN external, ULONG nssid, const void* ssids, int peer_count);  // 15
  int (*get_requestor_id)(ieee80211_scanner* ss, const char* module, USHORT* requestor);  // 16
  void (*clear_requestor_id)(ieee80211_scanner* ss, USHORT requestor);               // 17
  const char* (*get_requestor_name)(ieee80211_scanner* ss, USHORT requestor);        // 18
  ieee80211_op_generic scan_op19, scan_op20;                                          // 19, 20: not offered
  int (*update_request)(ieee80211_scanner* ss, ULONG requestor, ULONG scan_id, ULONG flags, ULONG priority,
                        ULONG min_rest_time, ULONG max_rest_time);                    // 21
  ieee80211_op_generic scan_op22;                                                     // 22: not offered
  int (*set_priority_table)(ieee80211_scanner* ss, ULONG opmode, ULONG rows, const void* table);  // 23
  ieee80211_op_generic scan_op24, scan_op25, scan_op26;                               // 24-26: not offered
  NTSTATUS (*enable_offload_scanning)(ieee80211_vap* vap, ieee80211_scan_params* params,
                                      wlan_nlo_list* list);                           // 28
  NTSTATUS (*disable_offload_scanning)(ieee80211_vap* vap);                           // 29
} ieee80211_scanner_ops;
typedef ieee80211_scanner_ops wlan_scanner_ops;
// Scanner flags (si_flags).
#define IEEE80211_SCANNER_OFFLOAD_CAPABLE 0x01u
#define IEEE80211_SCANNER_HOME_CHANNEL 0x02u
#define IEEE80211_SCANNER_IN_PROGRESS 0x04u
struct ieee80211_scanner {
  const ieee80211_scanner_ops* ops;
  UCHAR si_flags;
  CHAR si_scan_nums;  // scans started and not yet finished
};

// The resource manager's routine table (20 slots; offload control fills it). Starting a vap on its channel and
// switching its channel answer IEEE80211_RESMGR_PENDING and complete by a notification to the registered handlers.
#define IEEE80211_RESMGR_PENDING 0xC0232001u
#define IEEE80211_RESMGR_NOTIFY_VAP_STARTED 3u
#define IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED 4u
#define IEEE80211_RESMGR_STATUS_TIMEOUT 3u  // a notification's status: the start timed out
typedef struct ieee80211_resmgr_notification {
  ULONG type;
  USHORT tag;  // 0x5555
  ULONG status;
  ieee80211_vap* vap;
} ieee80211_resmgr_notification;
typedef void (*ieee80211_resmgr_notification_handler)(ieee80211_resmgr* rm, ieee80211_resmgr_notification* n,
                                                      PVOID arg);
typedef struct ieee80211_resmgr_ops {
  ieee80211_op_generic resmgr_op0, resmgr_op1;
  void (*resmgr_delete)(ieee80211_resmgr* rm);
  NTSTATUS (*register_notification_handler)(ieee80211_resmgr* rm, ieee80211_resmgr_notification_handler h, PVOID arg);
  NTSTATUS (*unregister_notification_handler)(ieee80211_resmgr* rm, ieee80211_resmgr_notification_handler h,
                                              PVOID arg);
  ieee80211_op_generic resmgr_op5, resmgr_op6;
  NTSTATUS (*request_chanswitch)(ieee80211_resmgr* rm, ieee80211_vap* vap, ieee80211_channel* chan);
  NTSTATUS (*vap_start_status)(ieee80211_resmgr* rm, ieee80211_vap* vap, ULONG status);
  NTSTATUS (*vap_start)(ieee80211_resmgr* rm, ieee80211_vap* vap, ieee80211_channel* chan);
  ieee80211_op_generic resmgr_op10, resmgr_op11, resmgr_op12, resmgr_op13, resmgr_op14, resmgr_op15, resmgr_op16,
      resmgr_op17, resmgr_op18;
  NTSTATUS (*vap_stop)(ieee80211_resmgr* rm, ieee80211_vap* vap);
} ieee80211_resmgr_ops;
struct ieee80211_resmgr {
  const ieee80211_resmgr_ops* ops;
};

// A radio-level vap event table: its first routine hears of vap events.
typedef struct ieee80211_vap_event_table {
  void (*wlan_vap_event)(PVOID arg, ieee80211_radio* ic, PVOID os_handle, ULONG event);
} ieee80211_vap_event_table;

// Offload control's target configuration as attach reads it.
typedef struct ieee80211_attach_config {
  UCHAR listen_interval;
  UCHAR offload_copy_a;
  UCHAR offload_copy_b;
} ieee80211_attach_config;

// The radio configuration block, written by offload control before attach.
typedef struct ieee80211_radio_config {
  UCHAR set_ext_400000;
  UCHAR set_ext2_100;
  UCHAR set_ext_4000000;
  UCHAR power_cfg[4];  // the first four power-configuration values
  UCHAR ht40_2g_allowed;
  UCHAR ht40_5g_allowed;
  UCHAR power_cfg2[2];  // the last two
  UCHAR tx_coalescing;
  UCHAR set_ext2_1;
  UCHAR set_ext2_20;
  UCHAR set_ext2_40;
  UCHAR set_ext2_80;
  UCHAR coex_2040_disabled;
  UCHAR set_ext2_400;
  UCHAR p2p_disabled;
  UCHAR platform_mode;  // 2 also disables P2P
  ULONG hwcap_20;       // non-zero sets hardware capability 0x20
} ieee80211_radio_config;

#define IEEE80211_PLATFORM_MODE_NO_P2P 2
#define IEEE80211_PHY_STATS_BLOCK 168  // bytes of one phy mode's statistics (4200 for all 25)

typedef struct ieee80211_vap_list {
  ieee80211_vap* tqh_first;
  ieee80211_vap** tqh_last;  // address of the last link
} ieee80211_vap_list;

// Multi-channel quota answer.
typedef struct ieee80211_mcc_quota {
  ULONG valid;
  USHORT freq1;
  USHORT freq2;
  ULONG quota1;
  ULONG quota2;
} ieee80211_mcc_quota;

// ----- Regulatory records ---------------------------------------------------------------------------------------
// The current country as the regulatory layer reports it (12 bytes).
typedef struct ieee80211_country_info {
  USHORT cc;          // numeric country code, 0 none
  USHORT current_rd;  // regulatory value in force (bit 15: a country code)
  USHORT rd_5g;       // unitary domains chosen per band
  USHORT rd_2g;
  UCHAR world;        // 1 for a world domain (802.11d in use)
  CHAR iso[3];        // the third character a space when the first two are set
} ieee80211_country_info;
static_assert(sizeof(ieee80211_country_info) == 12, "country record");

// The radio's regulatory settings, filled from the registry before the regulatory layer starts.
typedef struct ieee80211_reg_settings {
  USHORT regdmn;           // regulatory domain (0: the EEPROM's)
  CHAR country_name[4];    // ISO letters, empty for none
  ULONG mode_select;       // the two mode-selection words the channel build ANDs
  ULONG net_band;
  ULONG band_restriction;  // 1 2.4 GHz only, 2 5 GHz only, other both
  ULONG ch144_options;
  ULONG ext_chan_mode;
  UCHAR passive_etsi;      // passive scanning on world domains and 0x199
  UCHAR keep_domain;       // a country name does not replace the domain
} ieee80211_reg_settings;

#define IEEE80211_REGCLASSIDS_MAX 10

// ----- The record ------------------------------------------------------------------------------------------------
// A channel pointer that one thread changes while others read it (the radio's current channel, a vap's BSS
// channel: the event thread sets them while senders, receive paths and the node table read them), so every read
// and write, a copy from another reference included, is an acquire/release access of the whole pointer. Reads and
// writes look like those of a plain pointer; zeroed memory is a null reference.
struct ieee80211_chan_ref {
  ieee80211_channel* raw;
  ieee80211_chan_ref() = default;
  ieee80211_chan_ref(const ieee80211_chan_ref& o) : raw(o) {}
  operator ieee80211_channel*() const { return __atomic_load_n(&raw, __ATOMIC_ACQUIRE); }
  ieee80211_channel* operator->() const { return __atomic_load_n(&raw, __ATOMIC_ACQUIRE); }
  ieee80211_chan_ref& operator=(ieee80211_channel* c) {
    __atomic_store_n(&raw, c, __ATOMIC_RELEASE);
    return *this;
  }
  ieee80211_chan_ref& operator=(const ieee80211_chan_ref& o) { return *this = (ieee80211_channel*)o; }
};

// A mode set on some threads and read on others, with no other data hanging on it: relaxed loads and stores.
template <typename T>
struct ieee80211_relaxed {
  T raw;
  operator T() const { return __atomic_load_n(&raw, __ATOMIC_RELAXED); }
  ieee80211_relaxed& operator=(T v) {
    __atomic_store_n(&raw, v, __ATOMIC_RELAXED);
    return *this;
  }
};

// The radio's current PHY mode: set from firmware events and channel changes while management frames sent and
// received on other threads read it for their statistics.
using ieee80211_curmode_ref = ieee80211_relaxed<USHORT>;

// The radio's operating mode: set by a vap's start and stop on the platform's threads while channel changes and the
// radar path on others read it to choose what to set up.
using ieee80211_opmode_ref = ieee80211_relaxed<ULONG>;

// One of the radio's flag words. Paths on different threads change their own bits of one word: the switch flags
// under the radio's switch lock, protection, preamble, slot, power-save and configuration bits on their own
// paths without it. Every change is one atomic read-modify-write of the bits it names, so no writer puts back a
// stale copy of another's bits, and every read is one atomic load of the whole word. A step that must see and
// change bits together (a check, then a set) stays under the lock that guards those bits. Zeroed memory is an
// empty word.
struct ieee80211_flag_word {
  ULONG raw;
  operator ULONG() const { return __atomic_load_n(&raw, __ATOMIC_ACQUIRE); }
  bool test(ULONG bits) const { return (__atomic_load_n(&raw, __ATOMIC_ACQUIRE) & bits) != 0; }
  void set(ULONG bits) { __atomic_fetch_or(&raw, bits, __ATOMIC_ACQ_REL); }
  void clear(ULONG bits) { __atomic_fetch_and(&raw, ~bits, __ATOMIC_ACQ_REL); }
  void assign(ULONG bits, bool on) { on ? set(bits) : clear(bits); }
  // Bits that make one choice together (one of two set, the other clear): one change, so no reader sees both or
  // neither in between.
  void change(ULONG set_bits, ULONG clear_bits) {
    ULONG old = __atomic_load_n(&raw, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&raw, &old, (old | set_bits) & ~clear_bits, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
  }
  // The whole word at once: setup, and tests that start from a known word.
  ieee80211_flag_word& operator=(ULONG word) {
    __atomic_store_n(&raw, word, __ATOMIC_RELEASE);
    return *this;
  }
};

typedef struct ieee80211_radio {
  NIC_DEV* ic_osdev;
  ULONG ic_attached;
  ieee80211_scanner* ic_scanner;
  PVOID ic_scan_table;
  NDIS_SPIN_LOCK ic_vap_lock;
  NDIS_SPIN_LOCK ic_lock2;  // offload control's
  ieee80211_vap_list ic_vap_list;
  ieee80211_opmode_ref ic_opmode;
  UCHAR ic_myaddr[IEEE80211_ADDR_LEN];
  UCHAR ic_broadcast[IEEE80211_ADDR_LEN];
  ieee80211_flag_word ic_radio_flags;
  ieee80211_flag_word ic_radio_flags_ext;
  ieee80211_flag_word ic_radio_flags_ext2;
  ULONG ic_radio_caps;
  ULONG ic_radio_hwcaps;
  ULONG ic_phymode_caps;
  ieee80211_curmode_ref ic_curmode;
  USHORT ic_intval;
  USHORT ic_lintval;
  USHORT ic_lintval_assoc;
  USHORT ic_const10;
  USHORT ic_inact_time;
  USHORT ic_node_default;
  UCHAR ic_ht40_2g_allowed;
  UCHAR ic_ht40_5g_allowed;
  // device parameters
  UCHAR ic_tx_chainmask;
  UCHAR ic_rx_chainmask;
  UCHAR ic_tx_chainmask_hw;
  UCHAR ic_rx_chainmask_hw;
  ULONG ic_dev_param21;
  UCHAR ic_dev_param25;
  UCHAR ic_protmode;
  UCHAR ic_dev_param18;
  ULONG ic_channel_count;
  ieee80211_channel ic_channels[IEEE80211_CHAN_MAX];
  UCHAR ic_chan_active[IEEE80211_CHAN_BYTES];
  UCHAR ic_chan_active_initial[IEEE80211_CHAN_BYTES];
  ieee80211_chan_ref ic_curchan;
  ieee80211_channel* ic_prevchan;
  ieee80211_chanman ic_chanman;
  ieee80211_node_table ic_sta;
  PMP_TIMER ic_inact_timer;
  // The radio's channel-switch state (the fields below down to ic_chanswitch_state, ic_chanswitch_mode, the
  // switch flags of ic_radio_flags and ic_radio_flags_ext, and the lent-802.11h marks) is one radio's: every vap's
  // beacon update, the radar path, the timers and the stops read and write it under this lock. It is taken last
  // (inside a vap's iv_lock where that is held) and nothing is taken under it. A switch of the radar path owns the
  // state over an extended one: it ends one that runs, and no extended switch starts over it.
  NDIS_SPIN_LOCK ic_chanswitch_lock;
  UCHAR ic_chanswitch_chan;
  UCHAR ic_chanswitch_width;
  UCHAR ic_chanswitch_count;  // beacons an extended switch announcement runs for
  ieee80211_channel* ic_chanswitch_target;
  USHORT ic_chanswitch_state;  // cleared when a switch ends
  // Counts the switches of the radar path that took the radio's switch state over from an extended one. A vap's
  // countdown or due move of an extended switch started before the last of them is over: whichever of the vap's
  // paths comes next (its beacon update, its timer) drops it, so radar ends the extended switch of every vap.
  ULONG ic_chanswitch_takeovers;
  // The radio's moves at the end of switches, announced or extended: how many there were, and the last ones as the
  // channel left and the channel taken, move n at n % 8 (under the radio's switch lock). A BSS that sent no beacon
  // since a move (it was behind, or sent no element of the switch) replays the moves it missed.
  ULONG ic_chanswitch_moves;
  struct {
    ieee80211_channel* from;
    ieee80211_channel* to;
  } ic_chanswitch_move_log[8];
  UCHAR ic_ibss_as_ap;         // an IBSS vap's beacons and probe responses present an ESS
  ieee80211_op_generic ic_mgmt_recv[10];
  ieee80211_resmgr* ic_resmgr;
  ULONG ic_resmgr_word;
  PVOID ic_notify_tx_bcn_mgr;
  ULONG ic_tx_coalescing;
  ieee80211_radio_config ic_radio_config;
  ULONG ic_thermal_supported;
  const ieee80211_vap_event_table* ic_evtable[IEEE80211_MAX_VAP_EVENT_TABLES];
  PVOID ic_evtable_arg[IEEE80211_MAX_VAP_EVENT_TABLES];
  ieee80211_deliveries ic_evtable_calls;  // calls through the slots in progress (guarded by ic_vap_lock)
  ULONGLONG ic_debug;
  UCHAR ic_force_select;
  PVOID ic_acs;
  const ieee80211_cipher* ic_ciphers[IEEE80211_CIPHER_MAX];  // registered template per cipher id
  // Radio state flags. The word that holds the target's header padding (0x80000) is not named elsewhere; the
  // cipher framework reads it here.
  ULONG ic_state_flags;
  // Association accounting (node join and leave), changed under ic_assoc_lock: joins and leaves of different
  // nodes run on different threads, and these counters and the vaps' association-id bitmaps are shared.
  NDIS_SPIN_LOCK ic_assoc_lock;
  USHORT ic_sta_assoc;
  USHORT ic_ht_sta_assoc;
  USHORT ic_ht_gf_sta_assoc;
  USHORT ic_ht40_sta_assoc;
  USHORT ic_longslotsta;
  USHORT ic_nonerpsta;
  UCHAR ic_erp_protection;  // configuration: ERP protection wanted
  // An access point's protection from what it hears: a non-HT access point is present, and the up-times (ms) of the
  // last beacon that asked for ERP protection and of the last non-HT access point's beacon. While a non-HT network
  // is heard the BSS's HT operation announces non-member protection.
  UCHAR ic_nonht_ap;
  ULONGLONG ic_last_erp_beacon_ms;
  ULONGLONG ic_last_nonht_beacon_ms;
  // The channel-switch/802.11h flag was set only for a radar-driven switch (cleared again when it completes).
  UCHAR ic_dfs_csa_doth;
  // The same flag set only for an extended switch announcement (cleared when it ends).
  UCHAR ic_ecsa_doth;
  // The AP OBSS scan setting: a 2.4-GHz HT40 access point falls back to HT20 for a legacy neighbour in its range.
  UCHAR ic_ap_obss_scan;
  // Rate sets per phy mode.
  ieee80211_rateset ic_sup_rates[IEEE80211_MODE_MAX];
  ieee80211_rateset ic_sup_half_rates;
  ieee80211_rateset ic_sup_quarter_rates;
  ieee80211_rateset ic_sup_ht_rates[IEEE80211_MODE_MAX];
  USHORT ic_vht_rx_mcs;
  USHORT ic_vht_tx_mcs;
  USHORT ic_vht_basic_mcs;
  UCHAR ic_chain_config;  // spatial-stream configuration value
  // configuration values read by channel services and vap setup
  ULONG ic_select_on_start;   // a vap asking for any channel starts a selection at once
  UCHAR ic_11ac_wfd;          // a P2P group owner may use VHT modes
  UCHAR ic_wmm_config;        // WMM enabled in the configuration
  ULONG ic_default_mode_bits; // half/quarter bits added to the mode of a channel lookup
  ULONG ic_htcap;
  ULONG ic_vhtcap;
  UCHAR ic_tx_stbc_cfg;
  UCHAR ic_rx_stbc_cfg;
  UCHAR ic_ldpc_stbc_cfg;
  UCHAR ic_uapsd_ac[4];
  PVOID ic_power_config;
  ULONG ic_vap_config_enable;  // enables the first two vap configuration words
  ULONG ic_vap_config[8];
  ieee80211_phy_stats ic_phy_stats[IEEE80211_MODE_MAX];
  // the WMM sub-table
#define IEEE80211_DECLARE_SLOT(name, type, fill) type name;
  IEEE80211_RADIO_WMM_OPS(IEEE80211_DECLARE_SLOT)
  ULONG ic_offload_copy_a;  // copied from the attach configuration for the offload layer
  ULONG ic_offload_copy_b;
  // the operation slots
  IEEE80211_RADIO_OPS(IEEE80211_DECLARE_SLOT)
#undef IEEE80211_DECLARE_SLOT
  // ----- Used by the P2P engine ----------------------------------------------------------------------------------
  // The channel-switch candidate list: the 22 channel numbers a concurrent access point may follow (0 = removed;
  // by default 1 to 13, 36, 40, 44, 48, 149, 153, 157, 161, 165). Received P2P Channel Lists only narrow it.
  UCHAR ic_chanswitch_list[22];
  UCHAR ic_country_iso[3];  // the ISO country the country elements are built from
  UCHAR ic_weather_radar;   // weather-radar channels are left out of the country elements
  // Wi-Fi Direct settings: the configuration values, of which the P2P engine rewrites the working copies of the
  // operating channel, phy mode and operating class.
  UCHAR WfdOpChan;
  ULONG WfdPhyMode;
  UCHAR WfdRegClass;
  ULONG WfdForceSetOpChan;      // use the forced channel and phy mode below
  ULONG WfdPreferredBand;       // 0 the 2.4-GHz band, else 5 GHz
  ULONG WfdPreferred2GPhyMode;  // 0..3: 11B, 11G, 11NG HT20, 11NG HT40
  ULONG WfdPreferred5GPhyMode;  // 0..5: 11A, 11NA HT20, 11NA HT40, 11AC VHT20, VHT40, VHT80
  UCHAR WfdPreferred5GOpChan;
  UCHAR WfdPreferred2GOpChan;
  ULONG WfdEnable2GHT40;        // 2.4-GHz 40-MHz channels allowed for P2P
  ULONG WfdEnablePostackListen; // after an answered request, listen for the peer's next frame (default 0)
  ULONG WfdEnableListenForConnect;  // a scan-only discovery while listening for connections also finds (default 1)
  ULONG CVNP2pCertificate;      // P2P certification behaviour: presence and discoverability answers (default 0)
  UCHAR ic_p2p_neg_status_override;  // a GO Negotiation Response's success is read as a refusal
  UCHAR ic_sap_op_chan;         // the soft-AP operating channel and phy mode (written by the P2P engine)
  ULONG ic_sap_phymode;
  UCHAR ic_forced_chan;         // set by the port layer's operating-channel request
  ULONG ic_forced_phymode;
  ULONG ic_bSetICSChanPyh;      // the operating system set a connection-sharing channel
  ULONG ic_passive_chan_setting;  // passive (radar) channels may be offered to P2P
  // How long (s) a group owner about to start follows the operating channel the P2P engine preferred last; 0 never.
  ULONG ic_prefer_op_chan_valid_secs;
  // A TSF source is needed for P2P: the TSF-timer handle, or the firmware keeps the TSF (offload control sets
  // ic_fw_tsf before the radio attach).
  PVOID ic_tsf_timer;
  UCHAR ic_fw_tsf;
  ULONG ic_p2p_priv_flags;   // low three bits: the P2P device answers probe requests outside its listens
  UCHAR ic_p2p_listen_chan;  // the P2P listen channel (1, 6 or 11)
  ULONG ic_p2p_rest_time;    // configured rest time of the P2P device's listens, ms (0: the device's default)
  ULONG ic_p2p_sap_min_rest_time;   // P2P protocol scans beside an active soft AP: rest times, ms
  ULONG ic_p2p_sap_max_rest_time;
  ULONG ic_p2p_concurrent_rest_time; // P2P protocol scans beside other active vaps, ms
  UCHAR ic_11b_enabled;      // the radio's 802.11b setting: P2P vaps allowing 11b stations offer 11b rates
  // ----- Used by radar detection ---------------------------------------------------------------------------------
  struct cvn_dfs* ic_dfs;  // the radar-detection instance (dfs_attach stores it, dfs_detach clears it)
  UCHAR ic_radar_flags;    // IEEE80211_RADAR_* below
  PMP_TIMER ic_cac_timer;  // ends the channel-availability check
  PMP_TIMER ic_nol_timer;  // kept for the non-occupancy expiry, which the radar-detection component runs
#define IEEE80211_RADAR_ATTACHED 0x01u     // the 802.11 side's radar handling is attached
#define IEEE80211_RADAR_CAC_RUNNING 0x02u  // a channel-availability check runs
#define IEEE80211_RADAR_IGNORE 0x04u       // radar reports are ignored (radar control request 9)
#define IEEE80211_RADAR_SKIP_CAC 0x08u     // the channel-availability check is skipped (radar control request 18)
  // The 64-bit TSF and the extension channel's busy percentage. Callers test for null and read it as 0.
  ULONGLONG (*ic_get_TSF64)(ieee80211_radio* ic);
  int (*ic_get_ext_busy)(ieee80211_radio* ic);
  // ----- 802.11 management -------------------------------------------------------------------------------------
  ULONG ic_cap_flags;   // IEEE80211_CAP_*
  UCHAR ic_sgi_enable;  // bit 0 short GI 40, bit 1 short GI 20
  UCHAR ic_ampdu_factor;
  UCHAR ic_mpdu_density;
  UCHAR ic_vht_mcs_support;  // 0: MCS 0-9, 1: 0-8, 2: 0-7
  USHORT ic_vht_rxhigh;
  USHORT ic_vht_txhigh;
  UCHAR ic_mfp;  // management frame protection configured
  UCHAR ic_roam_flag;
  UCHAR ic_roam_check_enable;  // the connection state machine checks the link for a better BSS while connected
  // A-MSDU with a station's HT BSS: set, only a BSS node carrying the data path's special flag limits the vap to
  // single MSDUs (checked at the join and at association); clear, every HT association of an extended station does.
  UCHAR ic_amsdu_peer_check;
  UCHAR ic_linkrate_tx_as_rx;  // link rates are reported with the transmit rate equal to the receive rate
  UCHAR ic_assoc_flag;   // set by the station port at connection start and disassociation
  UCHAR ic_action_flag;  // set around action-frame receive and send
  UCHAR ic_admit_override;  // admission control ignored for the station's own traffic
  ULONG ic_radio_state;     // the radio-state query
  ieee80211_wme_state ic_wme;
  USHORT ic_oui_extcap;  // maker capability
  UCHAR ic_oui_extcap_param;
  ULONG ic_dup_tid_high;      // duplicates seen on TIDs of 4 or more
  ULONG ic_min_frame_len;     // frames shorter are dropped (10 when 0)
  UCHAR ic_nodrop_unencrypted;  // unencrypted frames are kept even when the platform excludes them
  UCHAR ic_bmiss_processing;  // beacon-miss processing: role checks on every frame
  UCHAR ic_ibss_option;
  ULONG ic_bmiss_tu;          // beacon-miss time in TU (1500 when 0)
  UCHAR ic_mdie[5];           // mobility-domain element as last received (id, length, body)
  UCHAR ic_wmmac;             // WMM admission control is in use
  UCHAR ic_tspec[2][63];      // TSPEC of TID 7, and of any other TID
  UCHAR ic_tid_up[8];         // user priority admitted per TID
  ULONG ic_ac_admitted[4];    // admitted time per access category (units of 32 microseconds times 32)
  ULONG ic_tx_vi_vo;
  ULONG ic_chanswitch_mode;   // the switch target's phy mode
  // ----- Vap and device parameters (umac/core/vap_params.cpp) -----------------------------------------------------------
  UCHAR ic_max_ampdu;
  USHORT ic_ht_sgi_flags;     // 0x1 short GI at 20 MHz, 0x2 at 40 MHz
  UCHAR ic_multi_domain;
  UCHAR ic_multi_domain_capable;
  UCHAR ic_adaptive_ocs_config;  // adaptive scheduling configured for the radio (ic_adaptive_ocs: on now)
  // ----- Power save (umac/core/power_save.cpp) ---------------------------------------------------------------------------
  // The configuration word that enables state notification, and offload control's power-save policy and feature
  // words (bit 1 enables state notification), filled by its power-save module.
  ULONG ic_ps_notify_config;
  ULONG ic_pwrsave_policy;
  ULONG ic_pwrsave_features;
  // ----- Capabilities and limits the offload layer fills at bring-up ----------------------------------------------
  USHORT ic_htextcap;         // extended HT capability
  UCHAR ic_tx_streams_max;    // transmit and receive stream limits
  UCHAR ic_rx_streams_max;
  UCHAR ic_spatial_streams_tx;
  UCHAR ic_spatial_streams_rx;
  UCHAR ic_num_rf_chains;
  USHORT ic_curtxpowlimit;    // the current transmit power limit
  ULONG ic_fixed_phymode;     // a phy mode every peer is given (0: each peer's channel decides)
  CHAR ic_maxpower;           // maximum and minimum transmit power given to every channel
  CHAR ic_minpower;
  ULONG ic_adaptive_ocs;      // adaptive scheduling on
  PVOID ic_pktlog_dev;        // the packet-log device
  ULONG ic_offload_word_a;    // two words the offload device attach sets (16 and 0)
  ULONG ic_offload_word_b;
  // ----- Regulatory state -------------------------------------------------------------------------------------------
  ieee80211_reg_settings ic_reg_parm;
  ieee80211_country_info ic_country;  // the current country (filled through ic_get_country_info)
  volatile LONG ic_regdmn_in_process; // 1 while a regulatory change runs
  ULONG ic_nregclass;
  UCHAR ic_regclassids[IEEE80211_REGCLASSIDS_MAX];
  ULONG ic_wmode_caps;        // wireless modes the hardware offers (the regulatory mode bits)
  USHORT ic_low_2ghz_chan, ic_high_2ghz_chan, ic_low_5ghz_chan, ic_high_5ghz_chan;  // MHz
  ULONG ic_regcap;            // bit 0 half-rate, bit 1 quarter-rate, bit 2 5-GHz bands at or below 5179 MHz
  ULONG ic_regcap_ext;        // bit 6 the US world-domain choice, bits 7-10 5-GHz band groups
  UCHAR ic_default_regdmn;    // choice for a blank card: 0 the US, else a world domain
  UCHAR ic_add_new_channels;  // a country merge appends channels the table did not have
  UCHAR ic_regdmn_invalid;    // the domain sent to the firmware carries no test limits
} ieee80211_radio;

// ----- Attach and detach ---------------------------------------------------------------------------------------
void ieee80211_ifattach(ieee80211_radio* ic, const ieee80211_attach_config* cfg);
void ieee80211_ifdetach(ieee80211_radio* ic);
void ieee80211_inact_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
void ieee80211_inact_timer_cancel(ieee80211_radio* ic);
// Arms the inactivity timer when the radio has a vap, cancels it when it has none; called under ic_vap_lock.
void ieee80211_inact_timer_follow_vaps(ieee80211_radio* ic);
inline constexpr auto& wlan_radio_cleanup_hook = ieee80211_inact_timer_cancel;
int ieee80211_is_tx_idle(ieee80211_radio* ic);
int ieee80211_is_radio_idle(ieee80211_radio* ic);

// ----- Radio-level vap event tables ------------------------------------------------------------------------------
// As the vap's event places (umac/core/event_delivery.h): one step to register, unregistration returns once no
// other thread is inside a call of the pair, and the tables are called without ic_vap_lock held.
NTSTATUS wlan_device_register_event_table(ieee80211_radio* ic, PVOID arg, const ieee80211_vap_event_table* table);
NTSTATUS wlan_device_unregister_event_table(ieee80211_radio* ic, PVOID arg, const ieee80211_vap_event_table* table);
// Calls the tables' routine with (argument, radio, the vap's OS handle, event), without ic_vap_lock held.
void ieee80211_deliver_radio_vap_event(ieee80211_radio* ic, PVOID os_handle, ULONG event);
// A vap's OS handle taken for one delivery, with the owner's link held (wlan_vap_let_go waits for it).
typedef struct ieee80211_os_hold {
  ieee80211_delivery call;
  PVOID os_handle;
  const struct ieee80211_os_event_table* evtable;  // the owner's table with its handle (null once it let go)
  bool let_go;  // the vap's owner had let go of it when the hold was taken: nothing of the owner may be reached
} ieee80211_os_hold;
// Takes the vap's OS handle (null once its owner let go). With `last` the vap ends after this delivery: its owner's
// cell is emptied, so a later let-go does not touch the vap.
void ieee80211_vap_os_hold(ieee80211_vap* vap, ieee80211_os_hold* hold, bool last);
void ieee80211_vap_os_unhold(ieee80211_radio* ic, ieee80211_os_hold* hold);
// The radio's tables hear of the vap's event with its OS handle held.
void ieee80211_deliver_vap_os_event(ieee80211_vap* vap, ULONG event);
// Whether an owner made the vap (it has an OS handle, or its owner let go of it): such a vap, once deleted, is ended
// by its state machine.
bool ieee80211_vap_owned(ieee80211_vap* vap);
inline constexpr auto& wlan_get_txpower_limit = wlan_device_register_event_table;
inline constexpr auto& wlan_get_txpower_config = wlan_device_unregister_event_table;

// ----- Small queries and vap counters ---------------------------------------------------------------------------
int wlan_get_radio_macaddr(ieee80211_radio* ic, UCHAR* dest);
ULONG wlan_get_node_table_count(ieee80211_vap* vap);
ULONG wlan_get_active_vap_count(ieee80211_radio* ic);
ULONG wlan_get_connected_vap_count(ieee80211_radio* ic);
ULONG wlan_get_vap_count_by_opmode(ieee80211_radio* ic, ULONG opmode);
ULONG wlan_get_sta_vap_count(ieee80211_radio* ic);
ULONGLONG wlan_get_latest_vap_activity(ieee80211_radio* ic);
// counts[0] total, then modes 0, 1, 2, 3, 6, 8, 9, then every other mode.
void wlan_iterate_vap_opmode(ieee80211_radio* ic, ULONG counts[9]);
void wlan_compute_mcc_quota(ieee80211_radio* ic, ieee80211_mcc_quota* out);
