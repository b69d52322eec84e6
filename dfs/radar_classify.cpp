// Radar event classification: the radar task's analysis of the queued pulses.
#include "dfs/dfs.h"

// Floor of a / 2^32 for a signed a.
static LONGLONG dfs_floor_div_2_32(LONGLONG a) {
  const LONGLONG two32 = 0x100000000ll;
  // Integer division truncates towards zero, so a negative value is negated, rounded up and
  // negated back: -1 gives -((1 + 2^32 - 1) / 2^32) = -1, and -2^32 also gives -1.
  return a >= 0 ? a / two32 : -((-a + two32 - 1) / two32);
}

// Extends a pulse's 32-bit stamp to 64 bits. The raw stamp is the low half of the TSF at the pulse and wraps every
// 2^32 us (71.6 minutes): the step from the previous raw stamp is taken modulo 2^32, and the reports' 64-bit TSF
// (the time between the two reports) decides how many whole wraps to add or take away. Without a usable TSF the
// step is the short way round, forwards or backwards. A stamp that ends up before the previous one (the chip's TSF
// restarted) reads from prefix 0 again.
static ULONGLONG dfs_extend_timestamp(cvn_dfs* dfs, const dfs_event& re) {
  auto& ri = dfs->dfs_rinfo;
  // A last full TSF of 0 stands for "no earlier pulse", so the first stamp starts at prefix 0 and
  // no step is computed.
  if (ri.rn_lastfull_ts == 0) {
    ri.rn_ts_prefix = 0;
  } else {
    // This branch only keeps the duplicate-stamp record and the debug line; a repeated stamp still
    // goes through the arithmetic below.
    if (re.re_dur == 0 && re.re_ts == ri.rn_last_unique_ts) {
      DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "\n %s deltaT is 0 \n", __func__);
    } else {
      ri.rn_last_unique_ts = re.re_ts;
    }
    const LONGLONG two32 = 0x100000000ll;
    const ULONGLONG prev = ri.rn_ts_prefix | ri.rn_last_ts;
    // Unsigned subtraction gives the step modulo 2^32: from 0xFFFFFFF0 to 0x10 it is 0x20, not a
    // large negative number.
    const ULONG forward = re.re_ts - ri.rn_last_ts;
    // A TSF step beyond 2^62 us is nonsense anyway; the bound keeps the arithmetic below in range.
    const LONGLONG bound = 0x4000000000000000ll;
    // The unsigned difference is read as signed, so a report TSF that went back yields a negative
    // elapsed time.
    LONGLONG elapsed = static_cast<LONGLONG>(re.re_full_ts - ri.rn_lastfull_ts);
    elapsed = elapsed > bound ? bound : (elapsed < -bound ? -bound : elapsed);
    // Adding half a wrap before the floor rounds to the nearest whole number of wraps. With
    // elapsed 0 and forward 0xFFFFFFF0 the result is -1, so the step becomes -16 instead of almost
    // a full wrap ahead.
    const LONGLONG wraps = dfs_floor_div_2_32(elapsed - static_cast<LONGLONG>(forward) + two32 / 2);
    const LONGLONG step = static_cast<LONGLONG>(forward) + wraps * two32;
    if (step < 0 && static_cast<ULONGLONG>(-step) > prev) {
      ri.rn_ts_prefix = 0;
    } else {
      // A negative step cast to unsigned still subtracts correctly modulo 2^64. Only the high half
      // is kept, because the low half of the sum equals re_ts by construction.
      ri.rn_ts_prefix = (prev + static_cast<ULONGLONG>(step)) & ~0xFFFFFFFFull;
    }
  }
  // Both stamps move together and only after the step is computed, since the next call measures
  // its raw step and its TSF step from this same pulse.
  ri.rn_lastfull_ts = re.re_full_ts;
  ri.rn_last_ts = re.re_ts;
  return ri.rn_ts_prefix | re.re_ts;
}

// Returns 1 when radar is found and 0 otherwise, which includes waiting for more pulses and
// stopping at the per-run limit. Pulses are popped one at a time, put on a common time line, then
// offered to the long-pulse records and to the filters that the radar table lists for their
// duration. The delay lines and time stamps live in dfs, so a pattern can build up over several
// calls.
int dfs_process_radarevent(cvn_dfs* dfs, ieee80211_channel* chan) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_sfs is NULL\n", __func__);
    return 0;
  }
  // Pulses and histories gathered so far are dropped here, so they can't count towards a detection
  // on a later channel.
  if (!dfs_chan_needs_radar(chan)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: radar event on non-DFS chan\n", __func__);
    dfs_reset_radarq(dfs);
    dfs_reset_alldelaylines(dfs);
    return 0;
  }

  int found = 0;
  const ieee80211_channel* radar_chan = chan;
  int ext_chan_event_flag = 0;

  // Reading and clearing the request in one atomic step means each request is consumed once, even
  // if another thread sets it at the same moment.
  if (InterlockedExchange(&dfs->dfs_bangradar, 0) != 0) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: bangradar\n", __func__);
    // With an index outside the state table the simulated detection is reported on chan itself.
    if (dfs->dfs_curchan_radindex < DFS_NUM_RADAR_STATES) {
      radar_chan = &dfs->dfs_radar[dfs->dfs_curchan_radindex].rs_chan;
    }
    found = 1;
  }

  if (!found) {
    // W53 rule: in MKK4 below 5500 MHz a TLV chip waits for enough pulses and a narrow frequency spread widens
    // the accepted PRI range.
    if (dfs->dfsdomain == DFS_DOMAIN_MKK4 && (dfs->dfs_caps[0] & DFS_CAP_TLV) && chan->ic_freq < 5500) {
      dfs->dfs_pri_multiplier = 2;
      // Returning before anything is popped leaves the queued pulses in place for a later call,
      // when the counter has reached 5.
      if (dfs->dfs_phyerr_w53_counter < 5) return 0;
      const LONG spread = static_cast<LONG>(static_cast<ULONG>(dfs->dfs_phyerr_freq_max) -
                                            static_cast<ULONG>(dfs->dfs_phyerr_freq_min));
      // A maximum of 5000 and a minimum of 4000 give a spread of 1000, below 1375, so intervals of
      // up to four times a filter's rf_maxpri are accepted instead of twice.
      dfs->dfs_pri_multiplier = spread < 1375 ? 4 : 2;
      DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: w53_counter=%d, freq_max=%d, freq_min=%d, pri_multiplier=%d\n",
                  __func__, dfs->dfs_phyerr_w53_counter, dfs->dfs_phyerr_freq_max, dfs->dfs_phyerr_freq_min,
                  dfs->dfs_pri_multiplier);
      dfs->dfs_phyerr_freq_min = 0x7FFFFFFF;
      dfs->dfs_phyerr_freq_max = 0;
    }
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: pri_multiplier=%d\n", __func__, dfs->dfs_pri_multiplier);
    if (dfs_event_list_empty(&dfs->dfs_radarq)) return 0;
  }

  ULONG processed = 0;
  while (!found) {
    // Bounds the work of one run. Events beyond the limit stay queued, and what the processed
    // pulses left in the delay lines is kept.
    if (processed >= DFS_MAX_EVENTS_PER_RUN) return 0;
    dfs_event* taken = dfs_event_list_pop(&dfs->dfs_radarq);
    if (taken == nullptr) break;
    // The event is copied and released at once, so every continue and break below is free of
    // cleanup, and the duration can be rewritten without touching the released record.
    dfs_event re = *taken;
    dfs_event_release(dfs, taken);
    processed++;

    if (re.re_chanindex >= DFS_NUM_RADAR_STATES) continue;
    dfs_chan_radar_state* rs = &dfs->dfs_radar[re.re_chanindex];
    // Pulses on a channel already marked are skipped before the time stamp is extended, so they
    // don't move the shared time base.
    if (rs->rs_chan.ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) continue;

    ULONGLONG this_ts = dfs_extend_timestamp(dfs, re);

    if (re.re_dur == 0) {
      re.re_dur = 1;
    } else {
      if (!(dfs->dfs_caps[0] & DFS_CAP_TLV)) {
        // dur_multiplier is in hundredths: a duration of 10 with a multiplier of 80 gives 800,
        // which rounds to 8. The cap at 255 keeps the result within a UCHAR and within the radar
        // table's 256 rows.
        ULONG scaled = dfs_hundredths_to_int(static_cast<LONG>(dfs->dur_multiplier * re.re_dur));
        re.re_dur = static_cast<UCHAR>(scaled > 255 ? 255 : scaled);
        // The stamp marks the end of the pulse; move it to the start.
        if (re.re_dur != 1) this_ts -= re.re_dur;
      }
    }

    radar_pulseline* pl = dfs->pulses;
    // The pulse line is a ring. A reset leaves pl_lastelem at the mask, so the first pulse lands
    // at index 0; once the ring is full, the oldest entry gives way.
    ULONG index = (pl->pl_lastelem + 1) & DFS_MAX_PULSE_BUFFER_MASK;
    if (pl->pl_numelems == DFS_MAX_PULSE_BUFFER_SIZE) {
      pl->pl_firstelem = (pl->pl_firstelem + 1) & DFS_MAX_PULSE_BUFFER_MASK;
    } else {
      pl->pl_numelems++;
    }
    pl->pl_lastelem = index;
    pl->pl_elems[index].p_time = this_ts;
    pl->pl_elems[index].p_dur = re.re_dur;
    pl->pl_elems[index].p_rssi = re.re_rssi;
    // The difference is taken on the low 32 bits, so it stays right across a wrap, while a step
    // backwards shows up as a very large value.
    const ULONG diff_ts = static_cast<ULONG>(this_ts) - dfs->dfs_prev_ts;
    dfs->dfs_prev_ts = static_cast<ULONG>(this_ts);
    dfs->dfs_prev_diff = diff_ts;
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: ts %u %u %u diff %u pl->pl_lastelem.p_time=%llu\n", __func__,
                static_cast<ULONG>(this_ts), re.re_ts, static_cast<ULONG>(re.re_full_ts), diff_ts,
                static_cast<unsigned long long>(pl->pl_elems[pl->pl_lastelem].p_time));
    if (dfs->dfs_event_log_on) {
      // The count keeps growing and the remainder picks the slot, so the log holds the latest
      // DFS_EVENT_LOG_SIZE pulses.
      dfs_event_log& log = dfs->radar_log[dfs->dfs_event_log_count % DFS_EVENT_LOG_SIZE];
      log.ts = this_ts;
      log.diff_ts = diff_ts;
      log.rssi = re.re_rssi;
      log.dur = re.re_dur;
      dfs->dfs_event_log_count++;
    }
    // Pulses less than 100 us apart wipe the histories and the rest of the queue. The current
    // pulse is a local copy and still runs through the checks below, now against empty delay
    // lines.
    if (diff_ts < 100) {
      dfs_reset_alldelaylines(dfs);
      dfs_reset_radarq(dfs);
    }

    // Long pulses.
    if ((dfs->dfsdomain == DFS_DOMAIN_FCC || dfs->dfsdomain == DFS_DOMAIN_MKK4) &&
        dfs->dfs_rinfo.rn_numbin5radars > 0) {
      for (ULONG p = 0; p < dfs->dfs_rinfo.rn_numbin5radars && !found; p++) {
        radar_bin5_state* br = &dfs->dfs_b5radars[p];
        if (dfs_bin5_check_pulse(dfs, &re, br)) {
          // The returned duration replaces the pulse's own, so the remaining long-pulse records
          // and the table lookup below work with it.
          re.re_dur = dfs_retain_bin5_burst_pattern(dfs, diff_ts, re.re_dur);
          dfs->dfs_rinfo.dfs_last_bin5_dur = re.re_dur;
          dfs->dfs_rinfo.dfs_last_bin5_dur_ts = this_ts;
          if (dfs_bin5_addpulse(dfs, br, &re, this_ts)) found = dfs_bin5_check(dfs);
        } else {
          DFS_DPRINTK(dfs, DFS_DEBUG_BIN5_QUAL, "%s not a BIN5 pulse (dur=%d)\n", __func__, re.re_dur);
        }
      }
      if (found) {
        DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: Found bin5 radar\n", __func__);
        radar_chan = &rs->rs_chan;
        break;
      }
    }

    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s:  *** chan freq (%d): ts %llu dur %u rssi %u\n", __func__,
                rs->rs_chan.ic_freq, static_cast<unsigned long long>(this_ts), re.re_dur, re.re_rssi);

    // Filter types listed for this duration.
    const UCHAR* row = dfs->dfs_radartable[re.re_dur];
    for (int p = 0; p < DFS_MAX_RADAR_OVERLAP && !found; p++) {
      // Rows are filled from the front, so the first 0xFF ends the list.
      if (row[p] == 0xFF || row[p] >= dfs->dfs_rinfo.rn_numradars) break;
      radar_filter_type* ft = dfs->dfs_radarf[row[p]];
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "*********************************************\n");
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: ft_numfilters = %d, re.re_dur = %d, tabledepth = %d\n", __func__,
                  ft->ft_numfilters, re.re_dur, p);
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s:  ** RD (%d): ts %x dur %u rssi %u\n", __func__, rs->rs_chan.ic_freq,
                  static_cast<ULONG>(this_ts), re.re_dur, re.re_rssi);
      // The strength threshold applies only to durations above 4; shorter pulses pass however weak
      // they are.
      if (re.re_rssi < ft->ft_rssithresh && re.re_dur > 4) {
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s : Rejecting on rssi rssi=%u thresh=%u\n", __func__, re.re_rssi,
                    ft->ft_rssithresh);
        continue;
      }
      LONGLONG deltaT = static_cast<LONGLONG>(this_ts - ft->ft_last_ts);
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: deltaT = %lld (ts: 0x%llx) (last ts: 0x%llx) minpri=%u\n", __func__,
                  static_cast<long long>(deltaT), static_cast<unsigned long long>(this_ts),
                  static_cast<unsigned long long>(ft->ft_last_ts), ft->ft_minpri);
      if (deltaT < 0) {
        // The type's last pulse lies in the future: the time base went back. Its intervals, and its filters',
        // start again from this pulse instead of rejecting every pulse until the old stamp is reached.
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: time went back, restarting the filter stamps\n", __func__);
        ft->ft_last_ts = this_ts;
        for (ULONG f = 0; f < ft->ft_numfilters; f++) ft->ft_filters[f].rf_dl.dl_last_ts = this_ts;
        continue;
      }
      // A pulse that comes too soon leaves ft_last_ts as it was, so the next interval still counts
      // from the last pulse that passed.
      if (deltaT != 0 && deltaT < static_cast<LONGLONG>(ft->ft_minpri)) {
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: Rejecting on pri pri=%lld minpri=%u\n", __func__,
                    static_cast<long long>(deltaT), ft->ft_minpri);
        continue;
      }
      radar_filter* rf = nullptr;
      for (ULONG f = 0; f < ft->ft_numfilters && !found; f++) {
        rf = &ft->ft_filters[f];
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "*********\n");
        if (re.re_dur < rf->rf_mindur || re.re_dur > rf->rf_maxdur) continue;
        deltaT = static_cast<LONGLONG>(this_ts - rf->rf_dl.dl_last_ts);
        // The filter keeps its old stamp here. With rf_minpri 1000 and pulses at 0, 300 and 1000,
        // the one at 300 is ignored and the one at 1000 still measures 1000.
        if (deltaT != 0 && deltaT < static_cast<LONGLONG>(rf->rf_minpri)) {
          DFS_DPRINTK(dfs, DFS_DEBUG_FILTER,
                      "filterID %d : Rejecting on individual filter min PRI deltaT=%lld rf->rf_minpri=%u\n",
                      rf->rf_pulseid, static_cast<long long>(deltaT), rf->rf_minpri);
          continue;
        }
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: rf_ignore_pri_window = %d\n", __func__, rf->rf_ignore_pri_window);
        // With rf_maxpri 1000 and a multiplier of 2, intervals up to 2000 pass, so a single missed
        // pulse doesn't break the pattern. A nonzero rf_ignore_pri_window drops the upper limit
        // only.
        const bool accept = deltaT >= static_cast<LONGLONG>(rf->rf_minpri) &&
                            (rf->rf_ignore_pri_window != 0 ||
                             deltaT <= static_cast<LONGLONG>(dfs->dfs_pri_multiplier) * rf->rf_maxpri);
        if (accept) {
          dfs_add_pulse(dfs, rf, &re, static_cast<ULONG>(deltaT), this_ts);
          if (re.re_chanindex == dfs->dfs_extchan_radindex) ext_chan_event_flag = 1;
          DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: rf_patterntype = %d,ext_chan_event_flag=%d\n", __func__,
                      rf->rf_patterntype, ext_chan_event_flag);
          if (rf->rf_patterntype == 2) {
            found = dfs_staggered_check(dfs, rf, static_cast<ULONG>(deltaT), re.re_dur);
          } else {
            found = dfs_bin_check(dfs, rf, static_cast<ULONG>(deltaT), re.re_dur, ext_chan_event_flag);
          }
          dfs_print_delayline(dfs, &rf->rf_dl);
        } else {
          DFS_DPRINTK(dfs, DFS_DEBUG_FILTER,
                      "filterID %d : Rejecting on individual filter max PRI deltaT=%lld rf->rf_minpri=%u\n",
                      rf->rf_pulseid, static_cast<long long>(deltaT), rf->rf_minpri);
        }
        // Reached after an accepted pulse and also after too long a gap, so the first pulse
        // following a pause becomes the start of the next interval.
        rf->rf_dl.dl_last_ts = this_ts;
      }
      ft->ft_last_ts = this_ts;
      if (found) {
        DFS_DPRINTK(dfs, DFS_DEBUG_THRESH, "Found on channel minDur = %d, filterId = %d\n", ft->ft_mindur,
                    rf != nullptr ? rf->rf_pulseid : 0);
        radar_chan = &rs->rs_chan;
      }
    }
  }

  // The queue ran dry without a match; the histories stay for the next call.
  if (!found) return 0;

  dfs->ath_dfs_stats.num_radar_detects++;
  MpLogPrint(0, nullptr, nullptr, "Radar found on channel %d (%d MHz)\n", radar_chan->ic_ieee, radar_chan->ic_freq);
  // The pulses that led to this detection are thrown away so that they can't trigger a second one.
  dfs_reset_radarq(dfs);
  dfs_reset_alldelaylines(dfs);
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "Primary channel freq = %u flags=0x%x\n", chan->ic_freq, chan->ic_extflags);
  if (radar_chan->ic_freq != chan->ic_freq) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "Ext channel freq = %u flags=0x%x\n", radar_chan->ic_freq,
                radar_chan->ic_extflags);
  }
  dfs->dfs_phyerr_freq_min = 0x7FFFFFFF;
  dfs->dfs_phyerr_freq_max = 0;
  // Clearing the counter makes the W53 rule wait for five new pulses after a detection.
  dfs->dfs_phyerr_w53_counter = 0;
  return 1;
}
