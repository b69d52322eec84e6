// Radar filters built from a domain's pulse tables, the radar table, channel radar states, delay lines and the
// resets of queues and histories.
#include "dfs/dfs.h"

// dfs_getchanstate copies the default parameters over this struct as raw memory, so it must
// consist of exactly these words without padding.
static_assert(sizeof(dfs_chan_thresholds) == DFS_NUM_THRESHOLDS * sizeof(ULONG), "eleven threshold words");

// Rounds half up, so 149 gives 1 and 150 gives 2. Negative input becomes 0, which keeps a computed
// interval from wrapping to a huge unsigned value.
ULONG dfs_hundredths_to_int(LONG x) {
  if (x < 0) return 0;
  ULONG v = static_cast<ULONG>(x) / 100;
  if (static_cast<ULONG>(x) % 100 >= 50) v++;
  return v;
}

// Returns 0 on success and 1 on failure. Pulse types that agree in duration, duration range and
// pulse count share one filter type, and each adds its own filter with its own interval range. The
// radar table then maps a pulse duration to the types worth trying. A failure part way leaves the
// tables partly built.
int dfs_init_radar_filters(ieee80211_radio* ic, dfs_radar_info* radar_info) {
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "dfs is NULL %s", __func__);
    return 1;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: dfsdomain=%d, numradars=%d, numb5radars=%d\n", __func__,
              radar_info ? radar_info->dr_domain : 0, radar_info ? radar_info->dr_numradars : 0,
              radar_info ? radar_info->dr_numb5radars : 0);
  if (radar_info == nullptr || radar_info->dr_domain == DFS_DOMAIN_NONE) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: Unknown dfs domain %d\n", __func__, dfs->dfsdomain);
    // Having no radar domain is not an error: only the radar enable bit is cleared, atomically,
    // and the other bits keep their state.
    InterlockedAnd(&dfs->dfs_proc_phyerr, ~static_cast<LONG>(DFS_RADAR_EN));
    return 0;
  }

  dfs->dfsdomain = radar_info->dr_domain;
  RtlCopyMemory(dfs->dfs_defaultparams, radar_info->dr_defaultthresholds, sizeof(dfs->dfs_defaultparams));
  dfs->dfs_rinfo.rn_numradars = 0;
  // 0xFF marks a free slot. The whole table must be cleared before any type is entered, or indexes
  // from an earlier domain would survive.
  for (int d = 0; d < 256; d++) RtlFillMemory(dfs->dfs_radartable[d], DFS_MAX_RADAR_OVERLAP, 0xFF);
  // The extremes start at the far ends so that the first type replaces them.
  LONG min_rssithresh = 0x7FFFFFFF;
  LONG max_pulsedur = 0;

  for (ULONG p = 0; p < radar_info->dr_numradars; p++) {
    const radar_pulse_type* pulse = &radar_info->dr_radars[p];
    if (pulse->rp_pulsefreq <= 0 || pulse->rp_max_pulsefreq <= 0 || pulse->rp_mindur < 0 ||
        pulse->rp_maxdur < pulse->rp_mindur || pulse->rp_maxdur > 255) {
      // A PRF of 0 would divide by zero and a duration outside 0..255 would leave the radar table.
      DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: invalid radar pulse type %d\n", __func__, p);
      return 1;
    }
    radar_filter_type* ft = nullptr;
    // Only duration and pulse count are compared. Types that differ in pulse frequency alone meet
    // here and become several filters of one type.
    for (ULONG i = 0; i < dfs->dfs_rinfo.rn_numradars; i++) {
      radar_filter_type* t = dfs->dfs_radarf[i];
      if (t->ft_filterdur == static_cast<ULONG>(pulse->rp_pulsedur) &&
          t->ft_numpulses == static_cast<ULONG>(pulse->rp_numpulses) &&
          t->ft_mindur == static_cast<ULONG>(pulse->rp_mindur) &&
          t->ft_maxdur == static_cast<ULONG>(pulse->rp_maxdur)) {
        ft = t;
        break;
      }
    }
    if (ft == nullptr) {
      if (dfs->dfs_rinfo.rn_numradars >= DFS_MAX_RADAR_TYPES) {
        DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: Too many filter types\n", __func__);
        return 1;
      }
      ULONG index = dfs->dfs_rinfo.rn_numradars;
      ft = dfs->dfs_radarf[index];
      // The type's storage is reused from an earlier setup, so its filter count has to restart at
      // 0.
      ft->ft_numfilters = 0;
      ft->ft_numpulses = static_cast<ULONG>(pulse->rp_numpulses);
      ft->ft_patterntype = static_cast<ULONG>(pulse->rp_patterntype);
      ft->ft_mindur = static_cast<ULONG>(pulse->rp_mindur);
      ft->ft_maxdur = static_cast<ULONG>(pulse->rp_maxdur);
      ft->ft_filterdur = static_cast<ULONG>(pulse->rp_pulsedur);
      // The strength limits come from the pulse type that creates the filter type; later ones
      // filed under it don't change them.
      ft->ft_rssithresh = static_cast<ULONG>(pulse->rp_rssithresh);
      ft->ft_rssimargin = static_cast<ULONG>(pulse->rp_rssimargin);
      // Starts high so that the filters added below can lower it to their smallest interval.
      ft->ft_minpri = 1000000;
      ft->ft_last_ts = 0;
      dfs->dfs_rinfo.rn_numradars++;
      if (pulse->rp_rssithresh < min_rssithresh) min_rssithresh = pulse->rp_rssithresh;
      if (pulse->rp_maxdur > max_pulsedur) max_pulsedur = pulse->rp_maxdur;
      // Both ends are included: a range of 1 to 5 enters this type in rows 1, 2, 3, 4 and 5.
      for (LONG d = pulse->rp_mindur; d <= pulse->rp_maxdur; d++) {
        UCHAR* row = dfs->dfs_radartable[d];
        int slot = 0;
        while (slot < DFS_MAX_RADAR_OVERLAP && row[slot] != 0xFF) slot++;
        if (slot == DFS_MAX_RADAR_OVERLAP) {
          DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: Too many overlapping radar filters\n", __func__);
          return 1;
        }
        // The index is stored in one byte and 0xFF means free, so a type index must stay below
        // 255.
        row[slot] = static_cast<UCHAR>(index);
      }
    }
    // A filter type holds at most DFS_MAX_NUM_RADAR_FILTERS filters; a table that files more pulse types under
    // one type is refused instead of writing past the type's filters.
    if (ft->ft_numfilters >= DFS_MAX_NUM_RADAR_FILTERS) {
      DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: Too many filters in one filter type (pulse id %d)\n", __func__,
                  pulse->rp_pulseid);
      return 1;
    }
    radar_filter* rf = &ft->ft_filters[ft->ft_numfilters++];
    RtlZeroMemory(&rf->rf_dl, sizeof(rf->rf_dl));
    // The ring index is advanced before each write, so starting at the mask puts the first pulse
    // at element 0.
    rf->rf_dl.dl_lastelem = DFS_MAX_DL_MASK;
    rf->rf_patterntype = static_cast<ULONG>(pulse->rp_patterntype);
    rf->rf_pulseid = static_cast<ULONG>(pulse->rp_pulseid);
    rf->rf_mindur = static_cast<ULONG>(pulse->rp_mindur);
    rf->rf_maxdur = static_cast<ULONG>(pulse->rp_maxdur);
    rf->rf_numpulses = static_cast<ULONG>(pulse->rp_numpulses);
    rf->rf_ignore_pri_window = static_cast<ULONG>(pulse->rp_ignore_pri_window);
    // Intervals are worked out in hundredths of a microsecond to keep the fraction until the final
    // rounding: 700 pulses per second give 142857, which rounds to 1429 us, where whole
    // microseconds would give 1428.
    LONG offset = 100 * pulse->rp_meanoffset;
    LONG var = 100 * pulse->rp_pulsevar;
    // The highest frequency gives the shortest interval. For 1000 pulses per second, no offset and
    // a variation of 5, the limits are (100000 - 500) / 100 = 995 and 1005.
    rf->rf_minpri = dfs_hundredths_to_int(100000000 / pulse->rp_max_pulsefreq - offset - var);
    rf->rf_maxpri = dfs_hundredths_to_int(100000000 / pulse->rp_pulsefreq - offset + var);
    // The type keeps the lowest minimum among its filters, which the classifier uses as a first
    // test before it looks at single filters.
    if (rf->rf_minpri < ft->ft_minpri) ft->ft_minpri = rf->rf_minpri;
    rf->rf_fixed_pri_radar_pulse = pulse->rp_pulsefreq == pulse->rp_max_pulsefreq ? 1 : 0;
    rf->rf_threshold = static_cast<ULONG>(pulse->rp_threshold);
    // This is the longest time the full pattern can take, for example 1005 * 10 = 10050 us.
    // dfs_add_pulse uses it as the age limit of the delay line.
    rf->rf_filterlen = rf->rf_maxpri * rf->rf_numpulses;
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: minprf = %d maxprf = %d pulsevar = %d thresh=%d\n", __func__,
                pulse->rp_pulsefreq, pulse->rp_max_pulsefreq, pulse->rp_pulsevar, rf->rf_threshold);
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: minpri = %d maxpri = %d filterlen = %d filterID = %d\n", __func__,
                rf->rf_minpri, rf->rf_maxpri, rf->rf_filterlen, rf->rf_pulseid);
  }

  // Long-pulse types.
  dfs->dfs_rinfo.rn_numbin5radars = 0;
  // A repeated setup replaces the old records. Clearing the pointer right after the free means a
  // failed allocation leaves null behind, not a stale address.
  yvs_amem_free(dfs_amem(ic), dfs->dfs_b5radars);
  dfs->dfs_b5radars = nullptr;
  ULONG nb5 = radar_info->dr_numb5radars;
  // A count without an array is treated as no long-pulse types.
  if (nb5 > 0 && radar_info->dr_b5radars == nullptr) nb5 = 0;
  // One record at least: an allocator may refuse a block of 0 bytes, and a domain without long pulses is valid.
  dfs->dfs_b5radars = static_cast<radar_bin5_state*>(
      yvs_amem_alloc(dfs_amem(ic), sizeof(radar_bin5_state) * (nb5 > 0 ? nb5 : 1), nullptr));
  if (dfs->dfs_b5radars == nullptr) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: cannot allocate memory for bin5 radars\n", __func__);
    return 1;
  }
  // The count is set only once the array exists, because other loops index the array by it.
  dfs->dfs_rinfo.rn_numbin5radars = nb5;
  for (ULONG n = 0; n < nb5; n++) {
    const radar_bin5_type* b5 = &radar_info->dr_b5radars[n];
    radar_bin5_state* br = &dfs->dfs_b5radars[n];
    RtlZeroMemory(br, sizeof(*br));
    br->br_lastelem = DFS_MAX_B5_MASK;
    br->br_numpulses = static_cast<ULONG>(b5->rb_numpulses);
    br->br_mindur = static_cast<ULONG>(b5->rb_mindur);
    br->br_maxdur = static_cast<ULONG>(b5->rb_maxdur);
    // Seconds become microseconds, so 12 turns into 12000000. The 32-bit result holds at most 4294
    // seconds.
    br->br_timewindow = static_cast<ULONG>(b5->rb_timewindow) * 1000000;
    br->br_rssithresh = static_cast<ULONG>(b5->rb_rssithresh);
    br->br_rssimargin = static_cast<ULONG>(b5->rb_rssimargin);
    if (b5->rb_rssithresh < min_rssithresh) min_rssithresh = b5->rb_rssithresh;
    if (b5->rb_maxdur > max_pulsedur) max_pulsedur = b5->rb_maxdur;
  }

  // This has to follow the allocation above, since the reset returns early while dfs_b5radars is
  // null.
  dfs_reset_alldelaylines(dfs);
  dfs_reset_radarq(dfs);
  // The stored channel indexes are dropped, so the channel states have to be looked up again after
  // a new setup.
  dfs->dfs_curchan_radindex = DFS_INVALID_CHANINDEX;
  dfs->dfs_extchan_radindex = DFS_INVALID_CHANINDEX;

  dfs->dfs_rinfo.rn_minrssithresh = static_cast<ULONG>(min_rssithresh);
  // The longest duration is stretched by 100/80 and given a margin of 20: 50 becomes 62 in integer
  // division, then 82.
  dfs->dfs_rinfo.rn_maxpulsedur = dfs_hundredths_to_int((max_pulsedur * 100 / 80) * 100) + 20;
  DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "DFS min filter rssiThresh = %d\n", min_rssithresh);
  DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "DFS max pulse dur = %d ticks\n", dfs->dfs_rinfo.rn_maxpulsedur);
  return 0;
}

// Empties the pulse line, each filter's delay line and the long-pulse rings. ft_last_ts is left
// alone, so the minimum interval of a filter type still counts from its last pulse across a reset.
void dfs_reset_alldelaylines(cvn_dfs* dfs) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  radar_pulseline* pl = dfs->pulses;
  if (pl == nullptr) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: pl==NULL, dfs=%p\n", __func__, static_cast<void*>(dfs));
    return;
  }
  if (dfs->dfs_b5radars == nullptr) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: pl==NULL, b5radars=%p\n", __func__, static_cast<void*>(dfs->dfs_b5radars));
    return;
  }
  // Resetting the indexes and the count is enough here; old elements stay in memory and are
  // overwritten later.
  pl->pl_firstelem = 0;
  pl->pl_numelems = 0;
  pl->pl_lastelem = DFS_MAX_PULSE_BUFFER_MASK;
  for (int i = 0; i < DFS_MAX_RADAR_TYPES; i++) {
    radar_filter_type* ft = dfs->dfs_radarf[i];
    if (ft == nullptr) continue;
    for (ULONG j = 0; j < ft->ft_numfilters && j < DFS_MAX_NUM_RADAR_FILTERS; j++) {
      radar_filter* rf = &ft->ft_filters[j];
      // This also sets dl_last_ts to 0, so the next pulse measures its whole time stamp as the
      // interval. That is normally above the upper limit, so the pulse only starts a new
      // measurement.
      RtlZeroMemory(&rf->rf_dl, sizeof(rf->rf_dl));
      rf->rf_dl.dl_lastelem = DFS_MAX_DL_MASK;
    }
  }
  for (ULONG i = 0; i < dfs->dfs_rinfo.rn_numbin5radars; i++) {
    radar_bin5_state* br = &dfs->dfs_b5radars[i];
    br->br_firstelem = 0;
    br->br_numelems = 0;
    br->br_lastelem = DFS_MAX_B5_MASK;
  }
}

// Only waiting events are removed. Pulses already taken into the histories stay until
// dfs_reset_alldelaylines runs.
void dfs_reset_radarq(cvn_dfs* dfs) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  dfs_event_list_drain(dfs, &dfs->dfs_radarq);
}

// Returns the channel's slot inside dfs->dfs_radar, claiming a free one on first use. Null means
// there is no such channel or the table is full, and then *index is not written.
dfs_chan_radar_state* dfs_getchanstate(cvn_dfs* dfs, UCHAR* index, int ext_chan_flag) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return nullptr;
  }
  ieee80211_radio* ic = dfs->ic;
  ieee80211_channel* chan = ext_chan_flag ? dfs_find_extchan(ic) : dfs_operating_channel(ic);
  if (chan == nullptr) return nullptr;
  if (ext_chan_flag) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "Extension channel freq = %u flags=0x%x\n", chan->ic_freq, chan->ic_extflags);
  } else {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "Primary channel freq = %u flags=0x%x\n", chan->ic_freq, chan->ic_extflags);
  }
  for (int i = 0; i < DFS_NUM_RADAR_STATES; i++) {
    dfs_chan_radar_state* rs = &dfs->dfs_radar[i];
    // Frequency and flags must both match, so one frequency used with different flags takes
    // separate slots. The whole table is searched before a free slot is claimed, which prevents
    // duplicates.
    if (rs->rs_chan.ic_freq == chan->ic_freq && rs->rs_chan.ic_flags == chan->ic_flags) {
      if (index) *index = static_cast<UCHAR>(i);
      return rs;
    }
  }
  for (int i = 0; i < DFS_NUM_RADAR_STATES; i++) {
    dfs_chan_radar_state* rs = &dfs->dfs_radar[i];
    if (rs->rs_chan.ic_freq == 0) {
      // The state holds its own copy of the channel. The radar-found flag tested by the classifier
      // is the one in this copy.
      rs->rs_chan = *chan;
      RtlCopyMemory(&rs->rs_thresholds, dfs->dfs_defaultparams, sizeof(rs->rs_thresholds));
      if (index) *index = static_cast<UCHAR>(i);
      return rs;
    }
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: No more radar states left.\n", __func__);
  return nullptr;
}

// The extension channel lies 20 MHz above or below the operating one: 5180 with HT40PLUS leads to
// 5200. Without a 40 MHz flag or a lookup callback the result is null.
ieee80211_channel* dfs_find_extchan(ieee80211_radio* ic) {
  ieee80211_channel* chan = dfs_operating_channel(ic);
  if (chan == nullptr) return nullptr;
  int freq;
  if (chan->ic_flags & IEEE80211_CHAN_HT40PLUS) {
    freq = chan->ic_freq + 20;
  } else if (chan->ic_flags & IEEE80211_CHAN_HT40MINUS) {
    freq = chan->ic_freq - 20;
  } else {
    return nullptr;
  }
  return ic->ic_find_channel ? ic->ic_find_channel(ic, freq, (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20)) : nullptr;
}

// Appends one accepted pulse to the filter's ring and then trims the ring by age. It doesn't test
// the interval or touch dl_last_ts; the caller does both.
void dfs_add_pulse(cvn_dfs* dfs, radar_filter* rf, const dfs_event* re, ULONG deltaT, ULONGLONG this_ts) {
  radar_delayline* dl = &rf->rf_dl;
  ULONG index = (dl->dl_lastelem + 1) & DFS_MAX_DL_MASK;
  if (dl->dl_numelems == DFS_MAX_DL_SIZE) {
    dl->dl_firstelem = (dl->dl_firstelem + 1) & DFS_MAX_DL_MASK;
  } else {
    dl->dl_numelems++;
  }
  dl->dl_lastelem = index;
  radar_delayline_elem* el = &dl->dl_elems[index];
  el->de_time = deltaT;
  el->de_dur = re->re_dur;
  el->de_rssi = re->re_rssi;
  el->de_ts = this_ts;
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: adding: filter id %d, dur=%d, rssi=%d, ts=%llu\n", __func__,
              rf->rf_pulseid, re->re_dur, re->re_rssi, static_cast<unsigned long long>(this_ts));

  // Drop everything older than the filter's length behind the newest pulse.
  for (ULONG n = 0; n + 1 < dl->dl_numelems; n++) {
    // Walks back from the newest pulse, which is itself never tested and so always stays. With a
    // length of 10050 and ages 0, 1000 and 12000, the loop stops at n = 1 and keeps two elements,
    // the one aged 1000 becoming the first.
    index = (index - 1) & DFS_MAX_DL_MASK;
    ULONG age = static_cast<ULONG>(this_ts - dl->dl_elems[index].de_ts);
    if (age > rf->rf_filterlen) {
      dl->dl_numelems = n + 1;
      dl->dl_firstelem = (index + 1) & DFS_MAX_DL_MASK;
      break;
    }
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: dl firstElem = %d  lastElem = %d\n", __func__, dl->dl_firstelem,
              dl->dl_lastelem);
}
