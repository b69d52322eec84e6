// What radar detection needs of its neighbours, gathered in one place.
//
// The 802.11 core (radio, vap and channel records, the radio's operation slots), offload control (the radar
// slots and the regulatory domain's pulse tables) and the driver core (allocator, log, timers) are built by
// other folders. Until they are, the records below carry exactly the fields radar detection touches, and the
// services are thin wrappers. Every item is marked with the subsystem that will fill it.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/core/ieee80211_channel.h"

struct cvn_dfs;
struct radar_thresholds;
struct dfs_radar_info;
struct dfs_nol_chan_update;

// ---------------------------------------------------------------------------------------------------------------
// Channel flag bits as radar detection relies on them.
// seam: filled by the 802.11 core.
// The 802.11 core's channel header gives 0x1000 and the extended bits 0x2 and 0x8 other meanings (not usable,
// passive, passive lifted). Radar detection relies on these: flag 0x1000 is the NOL mark that offload control's
// channel-list update sets and clears, extended bit 0 (0x1) says radar was seen, extended bit 1 (0x2) that the
// channel needs radar detection and extended bit 3 (0x8) excludes it again. Every test of a channel bit in dfs/
// goes through these names, so that agreeing one set of bits changes only this block.
inline constexpr ULONG DFS_CHAN_TURBO = 0x00000010;       // bit 4
inline constexpr ULONG DFS_CHAN_OFDM = 0x00000040;        // bit 6
inline constexpr ULONG DFS_CHAN_2GHZ = 0x00000080;        // bit 7
inline constexpr ULONG DFS_CHAN_5GHZ = 0x00000100;        // bit 8
inline constexpr ULONG DFS_CHAN_RADAR_FOUND = 0x00001000; // bit 12: on the non-occupancy list
inline constexpr ULONG DFS_CHAN_HT20 = 0x00010000;        // bit 16
inline constexpr ULONG DFS_CHAN_HT40PLUS = 0x00020000;    // bit 17: extension 20 MHz above
inline constexpr ULONG DFS_CHAN_HT40MINUS = 0x00040000;   // bit 18: extension 20 MHz below
inline constexpr ULONG DFS_CHAN_VHT40PLUS = 0x00200000;   // bit 21
inline constexpr ULONG DFS_CHAN_VHT40MINUS = 0x00400000;  // bit 22
inline constexpr ULONG DFS_CHAN_VHT80 = 0x00800000;       // bit 23
inline constexpr ULONG DFS_CHAN_TURBO_G = DFS_CHAN_TURBO | DFS_CHAN_OFDM | DFS_CHAN_2GHZ;
inline constexpr ULONG DFS_CHAN_5GHZ_HT20 = DFS_CHAN_5GHZ | DFS_CHAN_HT20;

inline constexpr UCHAR DFS_CHANEXT_RADAR_SEEN = 0x01;     // extended bit 0
inline constexpr UCHAR DFS_CHANEXT_DFS = 0x02;            // extended bit 1: radar detection required
inline constexpr UCHAR DFS_CHANEXT_DFS_EXCLUDED = 0x08;   // extended bit 3 (with bit 1): excluded

// Radio operating modes and flags radar detection reads.
inline constexpr ULONG DFS_OPMODE_IBSS = 0;
inline constexpr ULONG DFS_OPMODE_STA = 1;
inline constexpr ULONG DFS_OPMODE_HOSTAP = 6;
inline constexpr ULONG DFS_IC_FLAG_CHAN_SWITCH = 0x00002000;  // radio flags bit 13
inline constexpr UCHAR DFS_IC_RADAR_CAC_RUNNING = 0x02;       // radar flag byte bit 1
inline constexpr UCHAR DFS_IC_RADAR_IGNORE = 0x04;            // bit 2
inline constexpr UCHAR DFS_IC_RADAR_SKIP_CAC = 0x08;          // bit 3
inline constexpr ULONG DFS_VAP_FLAG_UP = 0x00000010;          // vap flags bit 4
inline constexpr ULONG DFS_VAP_FLAG2_UP = 0x00000001;         // second vap flags bit 0
inline constexpr ULONG DFS_VAP_CREATE_P2P_MASK = 0x000000E0;  // creation flags bits 5..7

// ---------------------------------------------------------------------------------------------------------------
// Records of the 802.11 core, as far as radar detection reads them. The channel record is the 802.11 core's own
// (umac/core/ieee80211_channel.h); radar detection reads its bits only through the DFS_CHAN_ names above.
// seam: filled by the 802.11 core. Until its radio and vap records land, radar detection's stand-ins live in
// their own namespace so that they cannot collide with other folders' stand-ins in one driver image.
namespace dfs_seam {
struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_subchannel_list;
}  // namespace dfs_seam
using dfs_seam::ieee80211_radio;
using dfs_seam::ieee80211_subchannel_list;
using dfs_seam::ieee80211_vap;
namespace dfs_seam {

struct ieee80211_vap {
  ieee80211_radio* iv_ic;
  ieee80211_vap* iv_next;
  ULONG iv_opmode;
  ULONG iv_flags;
  ULONG iv_flags_ext2;
  ULONG iv_create_flags;
  ieee80211_channel* iv_bsschan;
};

// The sub-channel slot's record: the operating channel's 20-MHz parts.
struct ieee80211_subchannel_list {
  ULONG count;
  ieee80211_channel* chans[4];
};

// The radio record, as far as radar detection uses it. The slots are filled by offload control and the 802.11
// core; the CAC-stop slot is installed by radar detection itself.
struct ieee80211_radio {
  PVOID ic_osdev;                  // OS-device record: owner of timers, holds the allocator instance
  cvn_dfs* ic_dfs;
  ieee80211_vap* ic_vaps;
  ULONG ic_opmode;
  ieee80211_channel* ic_curchan;
  ULONG ic_flags;
  UCHAR ic_radar_flags;
  PVOID ic_slot_context;           // for stand-ins of the slots (tests)

  // seam: filled by offload control (Part of the radar glue).
  int (*ic_dfs_attach)(ieee80211_radio* ic, ULONG* caps, dfs_radar_info* info);
  int (*ic_dfs_enable)(ieee80211_radio* ic, int* is_fastclk, radar_thresholds* param);
  int (*ic_dfs_disable)(ieee80211_radio* ic);
  int (*ic_dfs_get_thresholds)(ieee80211_radio* ic, ULONG* thresholds /* eleven words */);
  void (*ic_dfs_clist_update)(ieee80211_radio* ic, int cmd, dfs_nol_chan_update* records, int count);
  // seam: filled by the 802.11 core.
  ULONGLONG (*ic_get_TSF64)(ieee80211_radio* ic);
  int (*ic_get_ext_busy)(ieee80211_radio* ic);
  void (*ic_dfs_notify_radar)(ieee80211_radio* ic, ieee80211_channel* chan);
  void (*ic_get_subchannels)(ieee80211_radio* ic, ieee80211_subchannel_list* out);
  ieee80211_channel* (*ic_find_channel)(ieee80211_radio* ic, int freq, ULONG flags);
  ULONG (*ic_ieee2mhz)(ULONG chan, ULONG flags);
  // Installed by radar detection (CAC-stop slot).
  ULONG (*ic_dfs_cac_stop)(ieee80211_radio* ic, PVOID unused, ULONG* out);
};

}  // namespace dfs_seam

// ---------------------------------------------------------------------------------------------------------------
// Driver-core services: allocator, log, timers.
// seam: filled by the driver core (allocator `yvs_amem_alloc`/`yvs_amem_free` on the radio's OS-device record,
// log `MpLogPrint` at level 0 without module tag or prefix, one-shot millisecond timers `MpTimerInit`/
// `MpTimerSet`/`MpTimerCancel`/`MpTimerFree` whose callbacks run at DISPATCH_LEVEL with (timer, context)).
// Until radar detection is built into the driver image with the radio's OS-device record, these wrappers go to
// the kernel's pool, debugger output and timers with the same contracts.
PVOID dfs_amem_alloc(ieee80211_radio* ic, SIZE_T size);
VOID dfs_amem_free(ieee80211_radio* ic, PVOID block);

VOID dfs_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct dfs_os_timer;  // opaque
typedef VOID (*dfs_timer_fn)(dfs_os_timer* timer, PVOID context);
// Non-zero on success; the slot then holds the timer.
int dfs_timer_init(ieee80211_radio* ic, dfs_os_timer** slot, dfs_timer_fn fn, PVOID context);
int dfs_timer_set(dfs_os_timer** slot, ULONG ms);
int dfs_timer_cancel(dfs_os_timer** slot);
// Cancels, waits for a running callback, frees and clears the slot.
VOID dfs_timer_free(dfs_os_timer** slot);

// Tick count, tick length (100-ns units) and a free-running counter (kernel).
ULONG dfs_tick_count32();
ULONG dfs_tick_length_100ns();
ULONGLONG dfs_perf_counter();

// ---------------------------------------------------------------------------------------------------------------
// The regulatory domains' pulse tables and the radar-info record offload control builds from them.
// seam: filled by offload control (its radar configure step keeps these tables and hands one in).
inline constexpr ULONG DFS_DOMAIN_NONE = 0;
inline constexpr ULONG DFS_DOMAIN_FCC = 1;
inline constexpr ULONG DFS_DOMAIN_ETSI = 2;
inline constexpr ULONG DFS_DOMAIN_MKK4 = 3;
// Fills `info` (zeroed first) for a domain: FCC 6 + 1 long-pulse type, ETSI 9, MKK4 9 + 1; any other value
// gives domain 0 and no tables.
VOID dfs_seam_build_radar_info(ULONG domain, dfs_radar_info* info);
