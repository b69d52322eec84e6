// Automatic channel selection: when an access point is asked to start on any channel, the radio's selection object
// reuses another running vap's channel or scans with its own requestor, gathers per-channel beacon signal from the
// scan table and load and noise floor from the firmware's channel statistics, scores the candidates and reports the
// chosen channel to the completion handlers its callers registered. One object per radio, from attach to detach.
#pragma once

#include "umac/core/vap.h"

#define IEEE80211_ACS_MAX_HANDLERS 10
#define IEEE80211_ACS_CHANNELS 254  // per-channel arrays are indexed by channel number
#define IEEE80211_ACS_FLAG_IN_PROGRESS 0x1u
#define IEEE80211_ACS_FLAG_2GHZ_ONLY 0x2u
#define IEEE80211_ACS_NF_BLOCKED (-85)   // a candidate whose noise floor is this or higher is never chosen
#define IEEE80211_ACS_LOAD_MIN_DELTA 1000u
#define IEEE80211_ACS_STATUS_BUSY 0x3FFEFFE3
#define IEEE80211_ACS_STATUS_NO_ROOM 0x3FFFFF66
#define IEEE80211_ACS_STATUS_NOT_FOUND 0x3FFFFFFF

struct _NIC_DEV;
// Handlers are called as handler(argument, chosen channel); the channel may be IEEE80211_CHAN_ANY.
typedef void (*ieee80211_acs_event_handler)(void* arg, ieee80211_channel* chan);

// The firmware's channel statistics as offload control hands them over.
typedef struct ieee80211_chan_stats {
  ULONG chan_clr_cnt;
  ULONG cycle_cnt;
} ieee80211_chan_stats;

// Mode of a statistics update: 0 a baseline when the scan enters the channel, 1 the counts and noise floor when it
// leaves it.
#define IEEE80211_ACS_STATS_BASELINE 0u
#define IEEE80211_ACS_STATS_WITH_NF 1u

typedef struct ieee80211_acs {
  ieee80211_radio* acs_ic;
  ieee80211_vap* acs_vap;  // the vap running the current selection
  NIC_DEV* acs_osdev;
  NDIS_SPIN_LOCK acs_lock;
  USHORT acs_num_handlers;
  ieee80211_acs_event_handler acs_handlers[IEEE80211_ACS_MAX_HANDLERS];
  PVOID acs_handler_args[IEEE80211_ACS_MAX_HANDLERS];
  ULONG acs_scan_requestor;
  ULONG acs_scan_id;
  UCHAR acs_flags;
  ieee80211_channel* acs_reuse_chan;
  UCHAR acs_nchans;
  ieee80211_channel* acs_chans[IEEE80211_ACS_CHANNELS];
  UCHAR acs_chan_index[IEEE80211_ACS_CHANNELS];  // channel number -> candidate index, 0xFF none
  LONG acs_chan_maxrssi[IEEE80211_ACS_CHANNELS];
  SHORT acs_noisefloor[IEEE80211_ACS_CHANNELS];
  ULONG acs_chan_load[IEEE80211_ACS_CHANNELS];  // a percentage after a complete measurement, a raw count before
  ULONG acs_cycle_count[IEEE80211_ACS_CHANNELS];
  LONG acs_best_2g_score;
  ULONG acs_sec_chan[IEEE80211_ACS_CHANNELS];    // 1: some BSS uses it as a secondary channel
} ieee80211_acs;

// Statistics of a candidate's neighbourhood.
typedef struct ieee80211_acs_adj_chan_stats {
  ULONG adj_load;
  ULONG adj_rssi;
  UCHAR valid;
  UCHAR index;  // the channel that produced the RSSI
} ieee80211_acs_adj_chan_stats;

int ieee80211_acs_attach(ieee80211_acs** field, ieee80211_radio* ic, struct _NIC_DEV* osdev);
int ieee80211_acs_detach(ieee80211_acs** field);
int ieee80211_acs_register_event_handler(ieee80211_vap* vap, ieee80211_acs_event_handler handler, void* arg);
int ieee80211_autoselect_infra_bss_channel(ieee80211_vap* vap);
void spectral_eacs_event_handler(void* arg, ieee80211_channel* chan);
// A vap being deleted: its selection ends as a cancelled scan would and the handlers registered for it go.
void ieee80211_acs_vdetach(ieee80211_vap* vap);
inline constexpr auto& ieee80211_acs_startscan = ieee80211_autoselect_infra_bss_channel;
int ieee80211_acs_in_progress(ieee80211_vap* vap);
int ieee80211_acs_unregister_event_handler(ieee80211_vap* vap, ieee80211_acs_event_handler handler, PVOID arg);
VOID ieee80211_acs_stats_update(ieee80211_acs* acs, ULONG mode, ULONG chan, SHORT noise_floor,
                                const ieee80211_chan_stats* stats);
// The scanner's events for the selection (the handler argument is the selection object).
VOID ieee80211_acs_scan_evhandler(ieee80211_vap* vap, ieee80211_scan_event* event, PVOID arg);
// The choices, exposed for their tests.
ieee80211_channel* ieee80211_acs_find_best_11na_centerchan(ieee80211_acs* acs);
ieee80211_channel* ieee80211_acs_find_best_11ng_centerchan(ieee80211_acs* acs);
ieee80211_channel* ieee80211_acs_find_best_auto_centerchan(ieee80211_acs* acs);
VOID ieee80211_acs_get_adj_ch_stats(ieee80211_acs* acs, ieee80211_channel* chan, ieee80211_acs_adj_chan_stats* out);
// Fills the candidate list for a desired mode (the 2.4-GHz-only flag as the rules say).
VOID ieee80211_acs_check_2ghz_only(ieee80211_acs* acs, ULONG mode);
