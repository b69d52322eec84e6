// Radar detection glue: the radio's radar slots, the radar module's life and its pulse tables per DFS domain, the
// firmware's phy-error filter switch, the radar and phy-error events that feed the module, and the non-occupancy
// list applied to the radio's channel table.
#include "offload/ol_dfs.h"

#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "dfs/dfs.h"
#include "offload/ol_log.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/dfs_channel.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_regdmn.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

// Pulse tables. Fields: pulses, duration, minimum and maximum repetition frequency, pattern, interval variance,
// threshold, minimum and maximum duration, RSSI threshold, mean offset, RSSI margin, ignore-interval-window, id.
radar_pulse_type kFccRadars[] = {
    {18, 1, 700, 700, 0, 6, 5, 0, 1, 18, 0, 3, 1, 0},         {18, 1, 350, 350, 0, 6, 5, 0, 1, 18, 0, 3, 0, 0},
    {9, 1, 3003, 3003, 1, 7, 5, 0, 1, 18, 0, 0, 1, 1},        {23, 5, 4347, 6666, 0, 18, 11, 0, 7, 22, 0, 3, 0, 2},
    {18, 10, 2000, 5000, 0, 23, 8, 6, 13, 22, 0, 3, 0, 5},    {16, 15, 2000, 5000, 0, 25, 7, 11, 23, 22, 0, 3, 0, 11},
};
radar_bin5_type kFccBin5[] = {{4, 28, 105, 12, 22, 5}};

radar_pulse_type kEtsiRadars[] = {
    {30, 2, 300, 400, 2, 30, 3, 0, 5, 15, 0, 0, 1, 31},      {30, 2, 400, 1200, 2, 30, 7, 0, 5, 15, 0, 0, 0, 32},
    {10, 5, 200, 400, 0, 24, 5, 0, 8, 15, 0, 0, 2, 33},      {10, 5, 400, 600, 0, 24, 5, 0, 8, 15, 0, 0, 2, 37},
    {10, 5, 600, 800, 0, 24, 5, 0, 8, 15, 0, 0, 2, 38},      {10, 5, 800, 1000, 0, 24, 5, 0, 8, 15, 0, 0, 2, 39},
    {15, 15, 200, 1600, 0, 24, 8, 0, 18, 24, 0, 0, 0, 34},   {25, 15, 2300, 4000, 0, 24, 10, 0, 18, 24, 0, 0, 0, 35},
    {20, 30, 2000, 4000, 0, 24, 6, 19, 33, 24, 0, 0, 0, 36},
};

// MKK4: three types of its own, then the FCC types unchanged.
radar_pulse_type kMkk4Radars[] = {
    {18, 1, 720, 720, 0, 6, 6, 0, 1, 18, 0, 3, 0, 17},       {18, 4, 250, 250, 0, 10, 5, 1, 6, 18, 0, 3, 0, 18},
    {18, 5, 260, 260, 0, 10, 6, 1, 6, 18, 0, 3, 1, 19},      {18, 1, 700, 700, 0, 6, 5, 0, 1, 18, 0, 3, 1, 0},
    {18, 1, 350, 350, 0, 6, 5, 0, 1, 18, 0, 3, 0, 0},        {9, 1, 3003, 3003, 1, 7, 5, 0, 1, 18, 0, 0, 1, 1},
    {23, 5, 4347, 6666, 0, 18, 11, 0, 7, 22, 0, 3, 0, 2},    {18, 10, 2000, 5000, 0, 23, 8, 6, 13, 22, 0, 3, 0, 5},
    {16, 15, 2000, 5000, 0, 25, 7, 11, 23, 22, 0, 3, 0, 11},
};
radar_bin5_type kMkk4Bin5[] = {{5, 28, 105, 12, 22, 5}};

// Takes the size from the array type, so a row added to a table is counted by itself, and passing
// a plain pointer does not compile.
template <class T, size_t N>
constexpr ULONG Count(const T (&)[N]) {
  return (ULONG)N;
}

// Radio and softc share one address: the cast holds only while the radio is the first member of
// ol_cvn_softc.
ol_cvn_softc* Softc(void* ic) { return (ol_cvn_softc*)ic; }

// An 8-byte filter command: its TLV header and a reserved word.
ULONG SendFilterCommand(ol_cvn_softc* scn, BOOLEAN enable) {
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 8);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_if_dfs_attach");
    return 0xFFFFFFFFu;
  }
  // The length in the TLV header counts the bytes after the header, so it is 4 for the one
  // reserved word, while the command sent is 8 bytes long.
  const ULONG words[2] = {WMITLV_SET_HDR(enable ? 0xE9u : 0xEAu, 4), 0};
  std::memcpy(buf->data, words, sizeof(words));
  wmi_unified_cmd_send(scn->wmi_handle, buf, sizeof(words),
                       enable ? WMI_DFS_PHYERR_FILTER_ENA_CMDID : WMI_DFS_PHYERR_FILTER_DIS_CMDID);
  return 0;
}

// Serves the ic_dfs_control slot, which is variadic: nothing checks the arguments, so callers must
// pass exactly these five, in this order and with these types.
LONG_PTR DfsControl(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ULONG id = va_arg(ap, ULONG);
  PVOID indata = va_arg(ap, PVOID);
  ULONG insize = va_arg(ap, ULONG);
  PVOID outdata = va_arg(ap, PVOID);
  ULONG* outsize = va_arg(ap, ULONG*);
  va_end(ap);
  // Going through ULONG keeps the upper half clear in a 64-bit build: a result of 0xFFFFFFFF
  // reaches the caller as 4294967295 and not as -1, so a test for a negative value would miss it.
  return (LONG_PTR)(ULONG)dfs_control((ieee80211_radio*)ic, id, indata, insize, outdata, outsize);
}

}  // namespace

// Hands out pointers to the tables above, not copies; the tables last as long as the driver is
// loaded, so the pointers stay good after the call. FCC gives 6 pulse types and 1 bin5 entry, ETSI
// 9 and none, MKK4 9 and 1. Another domain gives DFS_DOMAIN_NONE without tables.
VOID ol_if_dfs_build_radar_info(ULONG domain, dfs_radar_info* info) {
  // The ETSI and default cases rely on this: they do not write the fields they have no table for,
  // which stay 0 and null.
  RtlZeroMemory(info, sizeof(*info));
  switch (domain) {
    case DFS_DOMAIN_FCC:
      info->dr_domain = DFS_DOMAIN_FCC;
      info->dr_numradars = Count(kFccRadars);
      info->dr_radars = kFccRadars;
      info->dr_numb5radars = Count(kFccBin5);
      info->dr_b5radars = kFccBin5;
      break;
    case DFS_DOMAIN_ETSI:
      info->dr_domain = DFS_DOMAIN_ETSI;
      info->dr_numradars = Count(kEtsiRadars);
      info->dr_radars = kEtsiRadars;
      break;
    case DFS_DOMAIN_MKK4:
      info->dr_domain = DFS_DOMAIN_MKK4;
      info->dr_numradars = Count(kMkk4Radars);
      info->dr_radars = kMkk4Radars;
      info->dr_numb5radars = Count(kMkk4Bin5);
      info->dr_b5radars = kMkk4Bin5;
      break;
    default:
      info->dr_domain = DFS_DOMAIN_NONE;
      break;
  }
}

// ----- Slots ---------------------------------------------------------------------------------------------------------

ULONG ol_if_dfs_get_dfsdomain(ieee80211_radio* ic) { return dfs_get_dfsdomain(ic); }
int ol_if_dfs_usenol(ieee80211_radio* ic) { return (int)dfs_get_usenol(ic); }

// The test keeps a module that is already there from being attached again. The result is 1 in
// either case and does not tell whether this call attached it.
int ol_if_dfs_ensure_attached(ieee80211_radio* ic) {
  if (ic->ic_dfs == nullptr) dfs_attach(ic);
  return 1;
}

LONG_PTR ol_if_dfs_attach(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ULONG* caps = va_arg(ap, ULONG*);
  PVOID radar_info = va_arg(ap, PVOID);
  va_end(ap);
  ol_cvn_softc* scn = Softc(ic);
  OL_LOG("%s: called; ptr=%p, radar_info=%p\n", "ol_if_dfs_attach", caps, radar_info);
  if (caps != nullptr) {
    // Clears the low four bits and sets 0x10, so that 0x2F becomes 0x30. The radar event handler
    // tests the same bit in dfs_caps[0] before it tracks the frequency offset.
    caps[0] = (caps[0] & ~0xFu) | 0x10u;
    caps[1] = 0;
  }
  // Without a WMI handle the capabilities are still filled in and the result is 0, but no handler
  // is registered and no filter command goes out.
  if (scn->wmi_handle == nullptr) return 0;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_DFS_RADAR_EVENTID, wmi_unified_dfs_radar_rx_event_handler,
                                     nullptr);
  OL_LOG("%s, dfs phyerr filter offload set: %x\n", "ol_if_dfs_attach", scn->dfs_phyerr_offload);
  return (LONG_PTR)SendFilterCommand(scn, scn->dfs_phyerr_offload != 0);
}

LONG_PTR ol_if_dfs_detach(void* ic, ...) {
  ol_cvn_softc* scn = Softc(ic);
  if (scn->wmi_handle != nullptr) wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_DFS_RADAR_EVENTID);
  OL_LOG("%s: called\n", "ol_if_dfs_detach");
  return 0;
}

LONG_PTR ol_if_dfs_enable(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  int* fast_clock = va_arg(ap, int*);
  va_end(ap);
  OL_LOG("%s: called\n", "ol_if_dfs_enable");
  if (fast_clock != nullptr) *fast_clock = 1;
  return 0;
}

LONG_PTR ol_if_dfs_disable(void*, ...) {
  OL_LOG("%s: called\n", "ol_if_dfs_disable");
  return 0;
}

LONG_PTR ol_if_dfs_get_caps(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  PVOID caps = va_arg(ap, PVOID);
  va_end(ap);
  // Clears 44 bytes, so the caller's structure must be at least that long.
  if (caps != nullptr) RtlZeroMemory(caps, 44);
  return 0;
}

// Applies a complete non-occupancy list rather than a change to one: a channel that overlaps an
// entry gets IEEE80211_CHAN_DISALLOWED, and one that overlaps none loses it. A count of 0 or a
// null list therefore clears the flag on all the channels walked.
VOID ol_if_dfs_clist_update_of(ieee80211_radio* ic, ULONG cmd, const void* entries, ULONG count) {
  const char* fn = "ol_if_dfs_clist_update";
  OL_LOG("%s: called, cmd=%d, nollist=%p, nentries=%d\n", fn, cmd, entries, count);
  if (cmd != DFS_NOL_CLIST_UPDATE) {
    OL_LOG("%s: cmd=%d, not handled!\n", fn, cmd);
    return;
  }
  const auto* list = (const dfs_nol_chan_update*)entries;
  const ULONG n = ic->ic_channel_count < IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    BOOLEAN hit = FALSE;
    for (ULONG k = 0; list != nullptr && k < count && !hit; k++) {
      hit = ieee80211_chan_overlaps(ic, c, list[k].nol_freq, list[k].nol_chwidth) != 0;
    }
    const ULONG freq1 = c->ic_vht_center != 0 ? ieee80211_ieee2mhz(c->ic_vht_center, IEEE80211_CHAN_5GHZ) : 0;
    if (hit) {
      if (!(c->ic_flags & IEEE80211_CHAN_DISALLOWED)) {
        OL_LOG("%s: radar found = ichan=%p, freq=%d, vht freq1=%d, flags=0x%x\n", fn, c, c->ic_freq, freq1,
               c->ic_flags);
      }
      c->ic_flags |= IEEE80211_CHAN_DISALLOWED;
    } else {
      if (c->ic_flags & IEEE80211_CHAN_DISALLOWED) {
        OL_LOG("%s: NOL clear = ichan=%p, freq=%d, vht freq1=%d, flags=0x%x\n", fn, c, c->ic_freq, freq1,
               c->ic_flags);
      }
      c->ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
    }
  }
}

LONG_PTR ol_if_dfs_clist_update(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ULONG cmd = va_arg(ap, ULONG);
  const void* entries = va_arg(ap, const void*);
  ULONG count = va_arg(ap, ULONG);
  va_end(ap);
  ol_if_dfs_clist_update_of((ieee80211_radio*)ic, cmd, entries, count);
  return 0;
}

// ----- Life ---------------------------------------------------------------------------------------------------------

VOID ol_if_dfs_setup(ol_cvn_softc* scn) {
  // Fills the radio's slots, then attaches the radar module. dfs_attach comes last because it is
  // given only the radio and has to find the slots there, and because ol_if_dfs_attach reads
  // dfs_phyerr_offload, which must hold the configured value by then.
  ieee80211_radio* ic = &scn->radio;
  OL_LOG("%s: called \n", "ol_if_dfs_setup");
  scn->dfs_phyerr_offload = scn->nic_config.dfsPhyerrOffloadEnable;
  ic->ic_get_dfs_handle = ieee80211_stub<ieee80211_op_dfs_handle>::null;
  ic->ic_dfs_usenol = ol_if_dfs_usenol;
  ic->ic_dfs_get_domain = ol_if_dfs_get_dfsdomain;
  ic->ic_dfs_ensure_attached = ol_if_dfs_ensure_attached;
  ic->ic_dfs_attach = ol_if_dfs_attach;
  ic->ic_dfs_detach = ol_if_dfs_detach;
  ic->ic_dfs_enable = ol_if_dfs_enable;
  ic->ic_dfs_disable = ol_if_dfs_disable;
  ic->ic_dfs_get_thresholds = ieee80211_stub<ieee80211_op_generic>::zero;
  ic->ic_dfs_get_caps = ol_if_dfs_get_caps;
  ic->ic_dfs_clist_update = ol_if_dfs_clist_update;
  ic->ic_dfs_mark = ieee80211_mark_dfs_slot;
  ic->ic_dfs_clear_chan_flags = ieee80211_clear_chan_dfs_flags_slot;
  ic->ic_find_channel = ieee80211_find_channel;
  ic->ic_ieee2mhz = ieee80211_ieee2mhz;
  ic->ic_dfs_control = DfsControl;
  ic->ic_start_csa = ieee80211_start_csa_slot;
  ic->ic_start_ecsa = ieee80211_start_ecsa_slot;
  dfs_attach(ic);
}

VOID ol_if_dfs_teardown(ol_cvn_softc* scn) {
  OL_LOG("%s: called \n", "ol_if_dfs_teardown");
  dfs_detach(&scn->radio);
}

VOID ol_if_dfs_configure(ol_cvn_softc* scn) {
  const char* fn = "ol_if_dfs_configure";
  OL_LOG("%s: called\n", fn);
  const ULONG domain = scn->ol_regdmn_handle != nullptr ? scn->ol_regdmn_handle->dfs_domain : 0;
  // This switch only logs; the tables are chosen in ol_if_dfs_build_radar_info. A domain that
  // matches none of the three still reaches dfs_radar_enable, with an empty set.
  switch (domain) {
    case DFS_DOMAIN_FCC: OL_LOG("%s: FCC domain\n", fn); break;
    case DFS_DOMAIN_ETSI: OL_LOG("%s: ETSI domain\n", fn); break;
    case DFS_DOMAIN_MKK4: OL_LOG("%s: MKK4 domain\n", fn); break;
    default: OL_LOG("%s: UNINIT domain\n", fn); break;
  }
  dfs_radar_info info;
  ol_if_dfs_build_radar_info(domain, &info);
  dfs_radar_enable(&scn->radio, &info);
}

VOID ol_cvn_phyerr_attach(ol_cvn_softc* scn) {
  OL_LOG("%s: called\n", "ol_cvn_phyerr_attach");
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_PHYERR_EVENTID, wmi_unified_phyerr_rx_event_handler,
                                     nullptr);
}

VOID ol_cvn_phyerr_detach(ol_cvn_softc*) { OL_LOG("%s: called\n", "ol_cvn_phyerr_detach"); }

// ----- Events --------------------------------------------------------------------------------------------------------

int wmi_unified_dfs_radar_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  // Turns one radar event from the firmware into a dfs_event: a free record is popped from
  // dfs_eventq, filled from the payload and pushed on dfs_radarq, and the radar task is scheduled
  // to work through that queue. Events that do not fit the current channel or state are dropped on
  // the way.
  const char* fn = "wmi_unified_dfs_radar_rx_event_handler";
  ieee80211_radio* ic = &scn->radio;
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs != nullptr) dfs->ath_dfs_stats.total_phy_errors++;
  if (params == nullptr || params[0].data == nullptr) {
    OL_LOG("%s:Get NULL message from FW\n", fn);
    return -1;
  }
  if (dfs == nullptr) return -1;
  if (ic->ic_radio_flags.test(IEEE80211_F_CHANSWITCH)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: channel switching,  do not queue radar data\n", fn);
    return -1;
  }
  const UCHAR* ev = (const UCHAR*)params[0].data;
  ieee80211_channel* chan = dfs_get_radar_detecting_channel(ic);
  // The frequency in the event must be that of the channel now watched. An event for 5500 MHz that
  // arrives after a move to 5260 MHz is dropped and cannot count against the new channel.
  if (chan == nullptr || chan->ic_freq != ol_read_u32(ev, 28)) return -1;
  if (chan->ic_flags & IEEE80211_CHAN_DISALLOWED) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: Radar already found in the channel,  do not queue radar data\n", fn);
    return 0;
  }
  dfs_set_detecting_chan(dfs, chan);
  dfs->dfs_phyerr_count++;
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s[%d] phyerr %d len %d\n", fn, __LINE__, dfs->dfs_phyerr_count, 40);
  const BOOLEAN chirp = ev[32] != 0;
  BOOLEAN primary = TRUE;
  if (dfs->dfs_caps[0] & 0x10u) {
    // The offset is signed: the word 0xFFFFFFFB is -5 and can lower the minimum, whereas as an
    // unsigned number it would push up the maximum.
    const LONG offset = (LONG)ol_read_u32(ev, 20);
    if (offset < dfs->dfs_phyerr_freq_min) dfs->dfs_phyerr_freq_min = offset;
    if (offset > dfs->dfs_phyerr_freq_max) dfs->dfs_phyerr_freq_max = offset;
  }
  // An early look only: the pop further down can still come back empty if another context takes
  // the last record in between, which is why its result is tested too.
  if (dfs_event_list_empty(&dfs->dfs_eventq)) return -1;
  if (wlan_channel_is_dfs(chan)) {
    if (!(ReadAcquire(&dfs->dfs_proc_phyerr) & (LONG)DFS_RADAR_EN)) {
      DFS_DPRINTK(dfs, DFS_DEBUG_THRESH, "%s: DFS_RADAR_EN not enabled\n", fn);
      return 0;
    }
    dfs_event* e = dfs_event_list_pop(&dfs->dfs_eventq);
    if (e == nullptr) {
      DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: no more events space left\n", fn);
      return -1;
    }
    // The low word is at offset 4 and the high word at 8: high 1 and low 2 give 0x100000002. The
    // cast has to come before the shift, since a 32-bit value cannot be shifted by 32.
    e->re_full_ts = ((ULONGLONG)ol_read_u32(ev, 8) << 32) | ol_read_u32(ev, 4);
    e->re_ts = ol_read_u32(ev, 12);
    e->re_rssi = ev[33];
    e->re_dur = (UCHAR)ol_read_u32(ev, 16);
    e->re_flags = (UCHAR)((primary ? 0x1u : 0u) | (chirp ? 0x2u : 0u));
    if (primary) {
      e->re_chanindex = (UCHAR)dfs->dfs_curchan_radindex;
    } else {
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s - phyerr on ext channel\n", fn);
      e->re_chanindex = (UCHAR)dfs->dfs_extchan_radindex;
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s New extension channel event is added to queue\n", fn);
    }
    dfs_event_list_push(&dfs->dfs_radarq, e);
    InterlockedIncrement(&dfs->dfs_event_seq);
  }
  // Stands outside the DFS test, so events left in the queue from before still get the task when
  // this one came from a non-DFS channel.
  if (!dfs_event_list_empty(&dfs->dfs_radarq)) dfs_schedule_radar_task(dfs);
  return 0;
}

// Walks the records packed into the byte array of params[1] and passes the radar ones to
// dfs_process_phyerr. A record is a header, buf_len bytes of payload and a pad; the event count in
// the fixed part is only logged. A record that does not fit ends the walk with 0, after the ones
// before it have been processed.
int wmi_unified_phyerr_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID) {
  const char* fn = "wmi_unified_phyerr_rx_event_handler";
  if (params == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  if (params[0].data == nullptr) {
    OL_LOG("RX event is NULL\n");
    return 0;
  }
  if (len < WMI_PHYERR_FIXED_BYTES) {
    OL_LOG("%s: expected minimum size %d, got %d\n", fn, WMI_PHYERR_FIXED_BYTES, len);
    return 1;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  OL_LOG("%s: pe->hdr.num_phyerr_events=%d\n", fn, ol_read_u32(fixed, 4));
  const ULONGLONG tsf64 = ((ULONGLONG)ol_read_u32(fixed, 12) << 32) | ol_read_u32(fixed, 8);
  // Records are read only within the stated total and within the byte array that carries them.
  ULONG total = ol_read_u32(fixed, 16);
  const UCHAR* data = (const UCHAR*)params[1].data;
  const ULONG carried = data != nullptr ? params[1].count : 0;
  // With 500 bytes stated and 300 carried, the walk stops at 300.
  if (total > carried) total = carried;
  if (total == 0) return 0;
  for (ULONG n = 0; n < total;) {
    if (total - n < WMI_PHYERR_HDR_BYTES) {
      OL_LOG("%s: not enough space? (datalen=%d, n=%d, hdr=%d bytes\n", fn, total, n, WMI_PHYERR_HDR_BYTES);
      return 0;
    }
    const UCHAR* rec = data + n;
    const ULONG buf_len = ol_read_u32(rec, 36);
    if (buf_len > 0x7F000000u) {
      OL_LOG("%s: buf_len is garbage? (0x%x\n)\n", fn, buf_len);
      return 0;
    }
    // The sum is formed in 64 bits so that it cannot wrap to a small number and pass the test.
    if ((ULONGLONG)n + WMI_PHYERR_HDR_BYTES + buf_len > total) {
      OL_LOG("%s: buf_len exceeds available space (n=%d, buf_len=%d, datalen=%d\n", fn, n, buf_len, total);
      return 0;
    }
    const ULONG tsf = ol_read_u32(rec, 0), f1 = ol_read_u32(rec, 4), f2 = ol_read_u32(rec, 8);
    const ULONG chain[4] = {ol_read_u32(rec, 12), ol_read_u32(rec, 16), ol_read_u32(rec, 20), ol_read_u32(rec, 24)};
    const ULONG nf1 = ol_read_u32(rec, 28), nf2 = ol_read_u32(rec, 32);
    // f2 packs several fields: 0x00050A14 gives a combined RSSI of 0x14, a cw of 0x0A and the code
    // 5.
    const UCHAR comb_rssi = (UCHAR)(f2 & 0xFF);
    const ULONG code = (f2 >> 16) & 0xFF;
    OL_LOG("%s: len=%d, tsf=0x%08x, rssi = 0x%x/0x%x/0x%x/0x%x, comb rssi = 0x%x, phycode=%d\n", fn, buf_len, tsf,
           chain[0], chain[1], chain[2], chain[3], comb_rssi, code);
    static const char* const kChainLines[4] = {
        "%s: chain 0: raw=0x%08x; pri20=%d sec20=%d sec40=%d sec80=%d\n",
        "%s: chain 1: raw=0x%08x: pri20=%d sec20=%d sec40=%d sec80=%d\n",
        "%s: chain 2: raw=0x%08x: pri20=%d sec20=%d sec40=%d sec80=%d\n",
        "%s: chain 3: raw=0x%08x: pri20=%d sec20=%d sec40=%d sec80=%d\n"};
    for (int k = 0; k < 4; k++) {
      // The four bytes of the word are signed values of their own: 0x0000FF80 gives -128 for
      // pri20, -1 for sec20 and 0 for the other two.
      OL_LOG(kChainLines[k], fn, chain[k], (int)(signed char)(chain[k] & 0xFF), (int)(signed char)(chain[k] >> 8),
             (int)(signed char)(chain[k] >> 16), (int)(signed char)(chain[k] >> 24));
    }
    OL_LOG("%s: freq_info_1=0x%08x, freq_info_2=0x%08x\n", fn, f1, f2);
    OL_LOG("%s: nfval[1]=0x%08x, nfval[2]=0x%08x, nf=%d/%d/%d/%d, freq1=%d, freq2=%d, cw=%d\n", fn, nf1, nf2,
           (int)(SHORT)(nf1 & 0xFFFF), (int)(SHORT)(nf1 >> 16), (int)(SHORT)(nf2 & 0xFFFF), (int)(SHORT)(nf2 >> 16),
           f1 & 0xFFFF, f1 >> 16, (f2 >> 8) & 0xFF);
    if ((code == WMI_PHYERR_CODE_RADAR || code == WMI_PHYERR_CODE_FALSE_RADAR_EXT) && buf_len != 0) {
      // The length argument is cast to USHORT: without the cap a payload of 0x10001 bytes would be
      // passed as 1. The step to the next record still uses the full buf_len.
      dfs_process_phyerr(&scn->radio, rec + WMI_PHYERR_HDR_BYTES, (USHORT)(buf_len > 0xFFFF ? 0xFFFF : buf_len),
                         comb_rssi, comb_rssi, tsf, tsf64);
    }
    // The pad is not part of the fit test, so the last record may carry n past the total. The loop
    // condition ends the walk then, before the subtraction at its top could wrap.
    n += WMI_PHYERR_HDR_BYTES + WMI_PHYERR_RECORD_PAD + buf_len;
  }
  return 0;
}
