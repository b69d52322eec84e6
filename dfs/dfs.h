// Radar detection: one instance per radio. Phy-error reports from the chip become radar events; the radar task
// classifies them with filters built from the regulatory domain's pulse tables, and radar puts the channel on the
// non-occupancy list (NOL), which is pushed to the radio after every change.
#pragma once

#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "platform/kernel/kernel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"

struct cvn_dfs;

// ----- Services of the radio ------------------------------------------------------------------------------------
// Every block of radar detection comes from the allocator instance of the radio's OS-device record (the default
// instance when the radio has none).
inline yvs_amem_instance* dfs_amem(ieee80211_radio* ic) {
  return (ic != nullptr && ic->ic_osdev != nullptr) ? ic->ic_osdev->AmemInstance : nullptr;
}

// A channel needs radar detection when its DFS flag is set; a channel without it is never watched.
inline bool dfs_chan_needs_radar(const ieee80211_channel* chan) {
  return chan != nullptr && (chan->ic_flags & IEEE80211_CHAN_DFS) != 0;
}

// Radar found on the channel: it is on the non-occupancy list (or about to be) and lookups skip it.
inline bool dfs_chan_radar_found(const ieee80211_channel* chan) {
  return chan != nullptr && (chan->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) != 0;
}

// Kernel time: tick count (low 32 bits), tick length in 100-ns units, free-running counter.
inline ULONG dfs_tick_count32() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return ticks.u.LowPart;
}
inline ULONG dfs_tick_length_100ns() { return KeQueryTimeIncrement(); }
inline ULONGLONG dfs_perf_counter() { return static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart); }

// ----- Sizes ---------------------------------------------------------------------------------------------------
#define DFS_NUM_RADAR_STATES 64
#define DFS_MAX_RADAR_TYPES 32
#define DFS_MAX_NUM_RADAR_FILTERS 10
#define DFS_MAX_RADAR_OVERLAP 16
#define DFS_MAX_DL_SIZE 64
#define DFS_MAX_DL_MASK (DFS_MAX_DL_SIZE - 1)
#define DFS_MAX_PULSE_BUFFER_SIZE 1024
#define DFS_MAX_PULSE_BUFFER_MASK (DFS_MAX_PULSE_BUFFER_SIZE - 1)
#define DFS_MAX_B5_SIZE 128
#define DFS_MAX_B5_MASK (DFS_MAX_B5_SIZE - 1)
#define DFS_MAX_EVENTS 1024
#define DFS_EVENT_LOG_SIZE 256
#define DFS_NUM_THRESHOLDS 11
#define DFS_MAX_EVENTS_PER_RUN 100
#define DFS_NOL_EXCHANGE_MAX 254
#define DFS_NOL_EXCHANGE_BYTES (4 + DFS_NOL_EXCHANGE_MAX * 12)  // 3052
#define DFS_NOL_TIMEOUT_S 1800
#define DFS_INVALID_CHANINDEX 0xFFFFFFFFu

// ----- Processing word and capabilities --------------------------------------------------------------------------
#define DFS_RADAR_EN 0x80000000u
#define DFS_AR_EN 0x40000000u
#define DFS_CAP_SIVO 0x01u    // reports carry primary and extension pulse lengths
#define DFS_CAP_TAMRIN 0x04u  // Tamrin decoding and chirp test
#define DFS_CAP_TLV 0x10u     // radar-summary TLVs

// ----- Debug mask ----------------------------------------------------------------------------------------------
enum : ULONG {
  DFS_DEBUG_INIT = 1u << 8,
  DFS_DEBUG_DECISION = 1u << 9,
  DFS_DEBUG_FILTER = 1u << 10,
  DFS_DEBUG_THRESH = 1u << 11,
  DFS_DEBUG_PHYERR = 1u << 12,
  DFS_DEBUG_NOL = 1u << 13,
  DFS_DEBUG_FREQ = 1u << 14,
  DFS_DEBUG_HEXDUMP = 1u << 15,
  DFS_DEBUG_BIN5 = 1u << 16,
  DFS_DEBUG_CHIRP = 1u << 17,
  DFS_DEBUG_BIN5_QUAL = 1u << 18,
};

// ----- Event flags -----------------------------------------------------------------------------------------------
#define DFS_EVENT_CHECKCHIRP 0x01
#define DFS_EVENT_HW_CHIRP 0x02
#define DFS_EVENT_SW_CHIRP 0x04

// ----- Control request ids ---------------------------------------------------------------------------------------
enum : ULONG {
  DFS_MUTE_TIME = 1,
  DFS_SET_THRESH = 2,
  DFS_GET_THRESH = 3,
  DFS_GET_USENOL = 4,
  DFS_SET_USENOL = 5,
  DFS_RADARDETECTS = 6,
  DFS_BANGRADAR = 7,
  DFS_SHOW_NOL = 8,
  DFS_DISABLE_DETECT = 9,
  DFS_ENABLE_DETECT = 10,
  DFS_DISABLE_FFT = 11,
  DFS_ENABLE_FFT = 12,
  DFS_SET_DEBUG_LEVEL = 13,
  DFS_GET_NOL = 14,
  DFS_SET_NOL = 15,
  DFS_SET_FALSE_RSSI_THRES = 16,
  DFS_SET_PEAK_MAG = 17,
  DFS_IGNORE_CAC = 18,
  DFS_SET_NOL_TIMEOUT = 19,
  DFS_FAKE_RADAR = 21,
};

// ----- Tables handed in by offload control -----------------------------------------------------------------------
// DFS domains.
inline constexpr ULONG DFS_DOMAIN_NONE = 0;
inline constexpr ULONG DFS_DOMAIN_FCC = 1;
inline constexpr ULONG DFS_DOMAIN_ETSI = 2;
inline constexpr ULONG DFS_DOMAIN_MKK4 = 3;
struct radar_pulse_type {
  LONG rp_numpulses;
  LONG rp_pulsedur;
  LONG rp_pulsefreq;      // minimum PRF (Hz)
  LONG rp_max_pulsefreq;  // maximum PRF (Hz)
  LONG rp_patterntype;    // 0 variable, 1 fixed, 2 staggered PRI
  LONG rp_pulsevar;       // PRI variation (us)
  LONG rp_threshold;
  LONG rp_mindur;
  LONG rp_maxdur;
  LONG rp_rssithresh;
  LONG rp_meanoffset;     // PRI offset (us)
  LONG rp_rssimargin;
  LONG rp_ignore_pri_window;
  LONG rp_pulseid;
};

struct radar_bin5_type {
  LONG rb_numpulses;  // bursts needed
  LONG rb_mindur;
  LONG rb_maxdur;
  LONG rb_timewindow;  // seconds
  LONG rb_rssithresh;
  LONG rb_rssimargin;
};

struct dfs_radar_info {
  ULONG dr_domain;
  ULONG dr_numradars;
  radar_pulse_type* dr_radars;
  ULONG dr_numb5radars;
  radar_bin5_type* dr_b5radars;
  ULONG dr_defaultthresholds[DFS_NUM_THRESHOLDS];
};

struct radar_thresholds {
  ULONG firpwr, rssi, height, prssi, inband, relpwr, relstep, maxlen;
};
#define DFS_THRESH_UNCHANGED 0xFFFFu

struct dfs_chan_thresholds {
  radar_thresholds rs_param;
  ULONG rs_extra[3];
};

// ----- Events and lists -------------------------------------------------------------------------------------------
struct dfs_event {
  ULONGLONG re_full_ts;
  ULONG re_ts;
  UCHAR re_rssi;
  UCHAR re_dur;
  UCHAR re_chanindex;
  UCHAR re_flags;
  dfs_event* re_next;
};

struct dfs_event_list {
  dfs_event* head;
  dfs_event** tail;  // address of the last link
  KSPIN_LOCK lock;
};

// ----- Channel radar states, filters, histories -------------------------------------------------------------------
struct dfs_chan_radar_state {
  ieee80211_channel rs_chan;
  dfs_chan_thresholds rs_thresholds;
};

struct radar_delayline_elem {
  ULONG de_time;  // PRI: time since the filter's previous pulse (us)
  UCHAR de_dur;
  UCHAR de_rssi;
  ULONGLONG de_ts;
};

struct radar_delayline {
  radar_delayline_elem dl_elems[DFS_MAX_DL_SIZE];
  ULONGLONG dl_last_ts;
  ULONG dl_firstelem;
  ULONG dl_lastelem;
  ULONG dl_numelems;
};

struct radar_filter {
  radar_delayline rf_dl;
  ULONG rf_numpulses;
  ULONG rf_minpri;
  ULONG rf_maxpri;
  ULONG rf_threshold;
  ULONG rf_filterlen;
  ULONG rf_patterntype;
  ULONG rf_fixed_pri_radar_pulse;
  ULONG rf_mindur;
  ULONG rf_maxdur;
  ULONG rf_ignore_pri_window;
  ULONG rf_pulseid;
};

struct radar_filter_type {
  radar_filter ft_filters[DFS_MAX_NUM_RADAR_FILTERS];
  ULONG ft_numfilters;
  ULONG ft_filterdur;
  ULONGLONG ft_last_ts;
  ULONG ft_mindur;
  ULONG ft_maxdur;
  ULONG ft_numpulses;
  ULONG ft_patterntype;
  ULONG ft_rssithresh;
  ULONG ft_rssimargin;
  ULONG ft_minpri;
};

struct radar_pulse_elem {
  ULONGLONG p_time;
  UCHAR p_dur;
  UCHAR p_rssi;
};

struct radar_pulseline {
  radar_pulse_elem pl_elems[DFS_MAX_PULSE_BUFFER_SIZE];
  ULONG pl_firstelem;
  ULONG pl_lastelem;
  ULONG pl_numelems;
};

struct bin5_elem {
  ULONGLONG be_ts;
  ULONG be_rssi;
  ULONG be_dur;
};

struct radar_bin5_state {
  bin5_elem br_elems[DFS_MAX_B5_SIZE];
  ULONG br_firstelem;
  ULONG br_lastelem;
  ULONG br_numelems;
  ULONG br_numpulses;  // bursts needed
  ULONG br_mindur;
  ULONG br_maxdur;
  ULONG br_timewindow;  // us
  ULONG br_rssithresh;
  ULONG br_rssimargin;
};

// ----- Non-occupancy list -----------------------------------------------------------------------------------------
struct nol_timer_arg {
  cvn_dfs* dfs;
  USHORT freq;
  USHORT chwidth;
};

struct nol_entry {
  ULONG nol_freq;
  ULONG nol_chwidth;
  ULONG nol_start_ticks;
  ULONG nol_timeout_ms;
  PMP_TIMER nol_timer;
  nol_timer_arg* nol_arg;
  nol_entry* nol_next;
};

struct dfs_nol_timer_node {
  PMP_TIMER timer;
  dfs_nol_timer_node* next;
};

// Exchange entry of control requests 14 and 15 (12 bytes, little-endian on the wire).
#pragma pack(push, 1)
struct dfs_nol_exchange_entry {
  USHORT nol_freq;
  USHORT nol_chwidth;
  ULONG nol_start_ticks;
  ULONG nol_timeout_ms;
};
#pragma pack(pop)
static_assert(sizeof(dfs_nol_exchange_entry) == 12, "NOL exchange entry is 12 bytes");

// Record handed to the radio's channel-list update slot (command 1).
struct dfs_nol_chan_update {
  ULONG nol_freq;
  ULONG nol_chwidth;
  ULONG nol_start_ticks;
  ULONG nol_timeout_ms;
};
#define DFS_NOL_CLIST_UPDATE 1

// ----- Decoded pulse (intake) -------------------------------------------------------------------------------------
#define DFS_PE_PRI 0x01
#define DFS_PE_EXT 0x02
#define DFS_PE_CHIRP_APPLIES 0x10
#define DFS_PE_HW_CHIRP 0x20
#define DFS_PE_SW_CHIRP 0x40

struct dfs_phy_err {
  ULONGLONG fulltsf;
  ULONG flags;
  ULONG rs_tstamp;
  ULONG freq;
  ULONG freq_lo;
  ULONG freq_hi;
  UCHAR rssi;
  UCHAR dur;
};

// TLV radar summary and FFT search report, as decoded.
struct rx_radar_status {
  int delta_peak;
  int sidx;
  int is_chirp;
  int agc_total_gain;
  int raw_tsf;
  int tsf_offset;
  int rssi;
  int pulse_duration;
  int freq_offset;  // kHz
};

struct rx_search_fft_report {
  int total_gain_db;
  int base_pwr_db;
  int fft_chn_idx;
  int peak_sidx;
  int relpwr_db;
  int avgpwr_db;
  int peak_mag;
  int num_str_bins_ib;
};

// ----- Event log --------------------------------------------------------------------------------------------------
struct dfs_event_log {
  ULONGLONG ts;
  ULONG diff_ts;
  UCHAR rssi;
  UCHAR dur;
};

// ----- Statistics -------------------------------------------------------------------------------------------------
struct dfs_stats {
  ULONG num_radar_detects;
  ULONG total_phy_errors;
  ULONG owl_phy_errors;  // phy errors on a radar channel
  ULONG ivo_reports;
  ULONG pri_phy_errors;
  ULONG ext_phy_errors;
  ULONG dc_phy_errors;  // both halves
  ULONG early_ext_phy_errors;
  ULONG bwinfo_errors;
  ULONG datalen_discards;
  ULONG rssi_discards;
  ULONGLONG last_reset_tstamp;
};

// ----- The instance -----------------------------------------------------------------------------------------------
struct cvn_dfs {
  ULONG dfs_debug_mask;
  ULONG dfs_curchan_radindex;
  ULONG dfs_extchan_radindex;
  ULONG dfsdomain;
  volatile LONG dfs_proc_phyerr;  // DFS_RADAR_EN, DFS_AR_EN
  ieee80211_radio* ic;

  dfs_event_list dfs_eventq;  // free records
  dfs_event_list dfs_radarq;
  dfs_event_list dfs_arq;

  struct {
    ULONG ar_prevwidth;
    ULONG ar_phyerrcount[511];
    ULONG ar_acksum;
    ULONG ar_packetthreshold;
    ULONG ar_parthreshold;
    ULONG ar_prevtimestamp;
    ULONG ar_peaklist[3];
  } dfs_ar_state;

  dfs_chan_radar_state dfs_radar[DFS_NUM_RADAR_STATES];
  radar_filter_type* dfs_radarf[DFS_MAX_RADAR_TYPES];
  ULONG dfs_rinfo_rn_use_nol;

  struct {
    ULONG rn_numradars;
    ULONGLONG rn_lastfull_ts;
    ULONG rn_last_ts;       // previous raw stamp
    ULONG rn_last_unique_ts;
    ULONGLONG rn_ts_prefix;
    ULONG rn_numbin5radars;
    ULONG rn_minrssithresh;
    ULONG rn_maxpulsedur;
    UCHAR dfs_ext_chan_busy;
    ULONGLONG ext_chan_busy_ts;
    ULONGLONG dfs_last_bin5_dur_ts;  // time of the last long pulse
    UCHAR dfs_last_bin5_dur;
  } dfs_rinfo;

  radar_bin5_state* dfs_b5radars;
  UCHAR** dfs_radartable;

  KSPIN_LOCK dfs_nol_lock;  // serialises every change of the NOL and its push to the radio
  nol_entry* dfs_nol;
  LONG dfs_nol_count;
  dfs_nol_timer_node* dfs_nol_deferred;

  ULONG dfs_defaultparams[DFS_NUM_THRESHOLDS];
  dfs_stats ath_dfs_stats;
  radar_pulseline* pulses;
  dfs_event* events;

  volatile LONG dfs_radar_task_pending;  // bit 0
  volatile LONG dfs_event_seq;           // bumped by every append to the radar queue

  ULONG dfs_caps[2];
  ULONG dfs_mute_time;
  volatile LONG dfs_bangradar;  // test radar requested (control 7); taken by the radar task
  PMP_TIMER dfs_radar_task_timer;
  ULONG dur_multiplier;
  ULONG dfs_phyerr_false_rssi_thres;
  ULONG dfs_phyerr_false_peak_mag;

  dfs_event_log radar_log[DFS_EVENT_LOG_SIZE];
  ULONG dfs_event_log_count;
  ULONG dfs_event_log_on;

  ULONG dfs_phyerr_count;
  ULONG dfs_phyerr_reject_count;  // false detects
  ULONG dfs_phyerr_queued_count;
  LONG dfs_phyerr_freq_min;
  LONG dfs_phyerr_freq_max;
  ULONG dfs_phyerr_w53_counter;
  ULONG dfs_pri_multiplier;
  ULONG dfs_nol_timeout;

  ieee80211_channel* dfs_radar_detecting_chan;

  // Previous extended stamp and difference of the classification (one pair per instance; one radio here).
  ULONG dfs_prev_ts;
  ULONG dfs_prev_diff;
};

// The phy-error intake sets the detecting channel on the receive path while the radar task may be reading it.
inline ieee80211_channel* dfs_detecting_chan(const cvn_dfs* dfs) {
  return static_cast<ieee80211_channel*>(ReadPointerAcquire((PVOID const volatile*)&dfs->dfs_radar_detecting_chan));
}
inline void dfs_set_detecting_chan(cvn_dfs* dfs, ieee80211_channel* chan) {
  WritePointerRelease((PVOID volatile*)&dfs->dfs_radar_detecting_chan, chan);
}

// ----- Instance and control ---------------------------------------------------------------------------------------
int dfs_attach(ieee80211_radio* ic);
void dfs_detach(ieee80211_radio* ic);
NTSTATUS dfs_radar_enable(ieee80211_radio* ic, dfs_radar_info* info);
int dfs_set_thresholds(ieee80211_radio* ic, ULONG threshtype, ULONG value);
int dfs_get_thresholds(ieee80211_radio* ic, ULONG* param /* eleven words */);
NTSTATUS dfs_control(ieee80211_radio* ic, ULONG id, PVOID indata, ULONG insize, PVOID outdata, ULONG* outsize);
ULONG dfs_get_cac_state(ieee80211_radio* ic, PVOID unused, ULONG* out);
ieee80211_channel* dfs_get_radar_detecting_channel(ieee80211_radio* ic);
ULONG dfs_get_dfsdomain(ieee80211_radio* ic);
ULONG dfs_get_usenol(ieee80211_radio* ic);
void dfs_channel_mark_radar(cvn_dfs* dfs, ieee80211_channel* chan);
// Timer routines (driver timers: system argument, context, two more system arguments).
void dfs_radar_task(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
void dfs_clear_stats(ieee80211_radio* ic);
// The radio's operating channel, or null when there is none (the any-channel marker is not a channel record).
inline ieee80211_channel* dfs_operating_channel(ieee80211_radio* ic) {
  return (ic != nullptr && ieee80211_chan_is_real(ic->ic_curchan)) ? (ieee80211_channel*)ic->ic_curchan : nullptr;
}
// The radio's 64-bit TSF slot (0 when the slot is empty).
ULONGLONG dfs_get_tsf64(ieee80211_radio* ic);

// Task arming: test-and-set of the pending bit; arms the timer only when this call set it.
void dfs_schedule_radar_task(cvn_dfs* dfs);

// ----- Event lists ------------------------------------------------------------------------------------------------
void dfs_event_list_init(dfs_event_list* list);
dfs_event* dfs_event_list_pop(dfs_event_list* list);
void dfs_event_list_push(dfs_event_list* list, dfs_event* e);
BOOLEAN dfs_event_list_empty(dfs_event_list* list);
// Zeroes the record and returns it to the free list.
void dfs_event_release(cvn_dfs* dfs, dfs_event* e);
// Moves every record of a queue, zeroed, to the free list (queue lock, then free-list lock).
void dfs_event_list_drain(cvn_dfs* dfs, dfs_event_list* queue);

// ----- Intake -----------------------------------------------------------------------------------------------------
void dfs_process_phyerr(ieee80211_radio* ic, const void* buf, USHORT datalen, UCHAR r_rssi, UCHAR r_ext_rssi,
                        ULONG r_rs_tstamp, ULONGLONG r_fulltsf);
int dfs_process_phyerr_bb_tlv(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                              ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e);
int dfs_process_phyerr_ivo(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                           ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e);
int dfs_process_phyerr_sivo(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                            ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e);
int dfs_process_phyerr_tamrin(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                              ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e);
int tlv_parse_frame(cvn_dfs* dfs, rx_radar_status* rs, rx_search_fft_report* rsfr, const UCHAR* buf, USHORT len,
                    UCHAR rssi);
void radar_fft_search_report_parse(cvn_dfs* dfs, const UCHAR* body, ULONG len, rx_search_fft_report* rsfr);
void radar_summary_print(cvn_dfs* dfs, const rx_radar_status* rs);
int tlv_calc_freq_info(cvn_dfs* dfs, const rx_radar_status* rs);
int tlv_calc_event_freq_chirp(cvn_dfs* dfs, const rx_radar_status* rs, int* freq_centre, int* freq_lo,
                              int* freq_hi);
int dfs_pulse_centre_freq(cvn_dfs* dfs, int is_pri, int is_ext, int is_dc);
void dump_phyerr_contents(const UCHAR* d, int len);
int dfs_get_random_bin5_dur(cvn_dfs* dfs, ULONGLONG tstamp);

// ----- Filters, queues, delay lines ------------------------------------------------------------------------------
int dfs_init_radar_filters(ieee80211_radio* ic, dfs_radar_info* radar_info);
void dfs_reset_alldelaylines(cvn_dfs* dfs);
void dfs_reset_radarq(cvn_dfs* dfs);
dfs_chan_radar_state* dfs_getchanstate(cvn_dfs* dfs, UCHAR* index, int ext_chan_flag);
ieee80211_channel* dfs_find_extchan(ieee80211_radio* ic);
void dfs_add_pulse(cvn_dfs* dfs, radar_filter* rf, const dfs_event* re, ULONG deltaT, ULONGLONG this_ts);
ULONG dfs_hundredths_to_int(LONG x);

// ----- Long pulse and chirp ---------------------------------------------------------------------------------------
int dfs_check_chirping(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                       int* is_dc);
int dfs_check_chirping_sivo(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                            int* is_dc);
int dfs_check_chirping_tamrin(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                              int* is_dc);
int dfs_bin5_check_pulse(cvn_dfs* dfs, const dfs_event* re, const radar_bin5_state* br);
UCHAR dfs_retain_bin5_burst_pattern(cvn_dfs* dfs, ULONG diff_ts, UCHAR old_dur);
int dfs_bin5_addpulse(cvn_dfs* dfs, radar_bin5_state* br, const dfs_event* re, ULONGLONG thists);
int dfs_bin5_check(cvn_dfs* dfs);

// ----- Staggered and pulse-train checks ---------------------------------------------------------------------------
int dfs_staggered_check(cvn_dfs* dfs, radar_filter* rf, ULONG deltaT, ULONG width);
int dfs_is_distinct_pri(LONGLONG highestpri, LONGLONG midpri, LONGLONG lowestpri, LONGLONG pri);
int dfs_bin_check(cvn_dfs* dfs, radar_filter* rf, ULONG deltaT, ULONG width, int ext_chan_flag);
int dfs_bin_fixedpattern_check(cvn_dfs* dfs, radar_filter* rf, ULONG dur, int ext_chan_flag);
int dfs_bin_pri_check(cvn_dfs* dfs, radar_filter* rf, radar_delayline* dl, ULONG score, ULONG refpri, ULONG refdur,
                      int ext_chan_flag, LONGLONG fundamentalpri);
ULONG dfs_get_filter_threshold(cvn_dfs* dfs, radar_filter* rf, int is_extchan_detect);
int dfs_get_pri_margin(cvn_dfs* dfs, int is_extchan_detect, int is_fixed_pattern);
void dfs_print_delayline(cvn_dfs* dfs, radar_delayline* dl);
void dfs_print_filter(cvn_dfs* dfs, radar_filter* rf);

// ----- Non-occupancy list -----------------------------------------------------------------------------------------
void dfs_nol_addchan(cvn_dfs* dfs, ieee80211_channel* chan, ULONG dfs_nol_timeout);
dfs_nol_timer_node* dfs_nol_delete(cvn_dfs* dfs, USHORT delfreq, USHORT delchwidth);
void dfs_nol_update(cvn_dfs* dfs);
void dfs_nol_timeout(PVOID sys1, PVOID arg, PVOID sys2, PVOID sys3);
void dfs_get_nol(cvn_dfs* dfs, dfs_nol_exchange_entry* out, int* nchan, int max_entries);
void dfs_set_nol(cvn_dfs* dfs, const dfs_nol_exchange_entry* in, int nchan);
void dfs_print_nol(cvn_dfs* dfs);
void dfs_nol_free_list(cvn_dfs* dfs);
// Milliseconds between two 32-bit tick stamps (64-bit product: no overflow within the tick range).
ULONGLONG dfs_nol_elapsed_ms(ULONG start_ticks, ULONG now_ticks);

// ----- Classification and aggregate radar -------------------------------------------------------------------------
int dfs_process_radarevent(cvn_dfs* dfs, ieee80211_channel* chan);
void dfs_process_ar_event(cvn_dfs* dfs, ieee80211_channel* chan);
void dfs_reset_ar(cvn_dfs* dfs);
void dfs_reset_arq(cvn_dfs* dfs);

// Debug-gated trace of the instance.
#define DFS_DPRINTK(dfs, bits, ...)                                  \
  do {                                                               \
    if ((dfs) != nullptr && ((dfs)->dfs_debug_mask & (bits)) != 0) { \
      MpLogPrint(0, nullptr, nullptr, __VA_ARGS__);                  \
    }                                                                \
  } while (0)
