// Pulse-train checks of a filter's delay line: the bin check with its PRI check for variable-PRI filters, the
// fixed-pattern check over the pulse line, and the staggered-PRI check.
#include "dfs/dfs.h"

static LONGLONG dfs_absll(LONGLONG v) { return v < 0 ? -v : v; }

// Only the two HT40 flags count; a channel marked solely with a VHT40 flag gives false, as does a
// missing channel. The busy adjustments of margin and threshold depend on this answer.
static bool dfs_curchan_is_ht40(cvn_dfs* dfs) {
  ieee80211_channel* chan = dfs_operating_channel(dfs->ic);
  return chan != nullptr && (chan->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) != 0;
}

// Extension-channel busy percentage: a fresh reading is cached with the TSF; an unavailable one (negative) falls
// back to the cache while it is newer than the last pulse.
static int dfs_ext_chan_busy(cvn_dfs* dfs, bool for_threshold) {
  ieee80211_radio* ic = dfs->ic;
  // A missing callback reads as 0, which is a valid reading and is therefore cached like any
  // other.
  int busy = ic->ic_get_ext_busy ? ic->ic_get_ext_busy(ic) : 0;
  if (busy < 0) {
    // A cached value of 0 is treated as no cache at all; the result is 0 either way.
    if (dfs->dfs_rinfo.dfs_ext_chan_busy != 0 && dfs->dfs_rinfo.rn_lastfull_ts < dfs->dfs_rinfo.ext_chan_busy_ts) {
      busy = dfs->dfs_rinfo.dfs_ext_chan_busy;
      if (for_threshold) {
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER,
                    " THRESH Use cached copy of ext_chan_busy extchanbusy=%d rn_lastfull_ts=%llu "
                    "ext_chan_busy_ts=%llu\n",
                    busy, static_cast<unsigned long long>(dfs->dfs_rinfo.rn_lastfull_ts),
                    static_cast<unsigned long long>(dfs->dfs_rinfo.ext_chan_busy_ts));
      } else {
        DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "PRI Use cached copy of ext_chan_busy extchanbusy=%d \n", busy);
      }
    } else {
      busy = 0;
    }
  } else {
    // The cache is one byte wide, so larger readings are stored as 255, while this call still
    // returns the unclamped value.
    dfs->dfs_rinfo.dfs_ext_chan_busy = static_cast<UCHAR>(busy > 255 ? 255 : busy);
    dfs->dfs_rinfo.ext_chan_busy_ts = dfs_get_tsf64(ic);
  }
  return busy;
}

// Gives the allowed PRI deviation, 4 for fixed patterns and 6 otherwise, and shrinks it as the
// extension channel gets busier than 30 percent. From 6, a load of 80 takes off 50 * 6 / 100 = 3
// and leaves 3. Integer division means small excesses change nothing: at 40 the margin is still 6.
int dfs_get_pri_margin(cvn_dfs* dfs, int is_extchan_detect, int is_fixed_pattern) {
  (void)is_extchan_detect;
  int margin = is_fixed_pattern ? 4 : 6;
  if (dfs_curchan_is_ht40(dfs)) {
    int busy = dfs_ext_chan_busy(dfs, false);
    if (busy > 30) margin -= ((busy - 30) * margin) / 100;
  }
  return margin;
}

// Works against the same load as dfs_get_pri_margin but in the other direction: more pulses are
// demanded on a busy HT40 channel. A filter threshold of 10 at 80 percent becomes 10 + 50 * 10 /
// 100 = 15. A null dfs yields the plain threshold, but rf must be valid.
ULONG dfs_get_filter_threshold(cvn_dfs* dfs, radar_filter* rf, int is_extchan_detect) {
  (void)is_extchan_detect;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return rf->rf_threshold;
  }
  ULONG thresh = rf->rf_threshold;
  int busy = 0;
  if (dfs_curchan_is_ht40(dfs)) {
    busy = dfs_ext_chan_busy(dfs, true);
    if (busy > 30) thresh += (static_cast<ULONG>(busy - 30) * rf->rf_threshold) / 100;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: filterID=%d extchanbusy=%d adjust_thresh=%d\n", __func__, rf->rf_pulseid,
              busy, thresh);
  return thresh;
}

void dfs_print_delayline(cvn_dfs* dfs, radar_delayline* dl) {
  if (dfs == nullptr || (dfs->dfs_debug_mask & DFS_DEBUG_FILTER) == 0) return;
  ULONG index = dl->dl_lastelem;
  for (ULONG i = 0; i < dl->dl_numelems; i++) {
    const radar_delayline_elem* de = &dl->dl_elems[index];
    MpLogPrint(0, nullptr, nullptr, "%s: Elem %d: ts = %u (0x%x) dur=%u\n", __func__, i, de->de_time, de->de_time,
               de->de_dur);
    // Runs from the newest element to the oldest. The mask turns the step below slot 0 into the
    // last slot, which works only while the buffer size is a power of two.
    index = (index - 1) & DFS_MAX_DL_MASK;
  }
}

void dfs_print_filter(cvn_dfs* dfs, radar_filter* rf) {
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION,
              "%s: filterID[%d] rf_numpulses=%u; rf->rf_minpri=%u; rf->rf_maxpri=%u; rf->rf_threshold=%u; "
              "rf->rf_filterlen=%u; rf->rf_mindur=%u; rf->rf_maxdur=%u\n",
              __func__, rf->rf_pulseid, rf->rf_numpulses, rf->rf_minpri, rf->rf_maxpri, rf->rf_threshold,
              rf->rf_filterlen, rf->rf_mindur, rf->rf_maxdur);
}

// A threshold of 5 is already reachable with four elements, because dfs_bin_pri_check starts its
// count at 1. Signed 64-bit arithmetic keeps a threshold of 0 from wrapping to a huge number.
static bool dfs_too_few_elems(const radar_filter* rf) {
  return static_cast<LONGLONG>(rf->rf_dl.dl_numelems) < static_cast<LONGLONG>(rf->rf_threshold) - 1;
}

// Counts the pulses in the delay line that fit a reference PRI and duration, and returns that
// count for the caller to compare with a threshold. refpri is the period single elements are
// tested against, while fundamentalpri is the one used for distances between accepted pulses. The
// count begins at 1, so only a refpri outside the filter's range returns 0.
int dfs_bin_pri_check(cvn_dfs* dfs, radar_filter* rf, radar_delayline* dl, ULONG score, ULONG refpri, ULONG refdur,
                      int ext_chan_flag, LONGLONG fundamentalpri) {
  (void)ext_chan_flag;
  const LONGLONG primargin = dfs_get_pri_margin(dfs, ext_chan_flag, rf->rf_patterntype == 1);
  const LONGLONG durmargin = rf->rf_maxdur >= 10 ? 6 : 4;
  ULONG numpulses = 1;
  if (refpri < rf->rf_minpri || refpri > rf->rf_maxpri) return 0;

  if (!rf->rf_fixed_pri_radar_pulse) {
    ULONG limit = rf->rf_ignore_pri_window == 1 ? rf->rf_threshold / 2 : 1;
    // Only a reference that enough elements agree on is refined by averaging; otherwise the given
    // refpri is used as it is. A fixed-PRI filter skips this step and keeps its nominal value.
    if (score > limit) {
      ULONGLONG sum = 0;
      ULONG count = 0;
      for (ULONG n = 0; n < dl->dl_numelems; n++) {
        ULONG pri = dl->dl_elems[(dl->dl_firstelem + n) & DFS_MAX_DL_MASK].de_time;
        if (dfs_absll(static_cast<LONGLONG>(pri) - refpri) < primargin) {
          sum += pri;
          count++;
        }
      }
      if (rf->rf_patterntype == 2) {
        refpri = static_cast<ULONG>(sum / score);
      } else if (count != 0) {
        // With refpri 1000 and a margin of 6, PRIs of 998, 1000 and 1005 are averaged to 1001. A
        // far-off PRI such as 2000 is left out of both sum and count.
        refpri = static_cast<ULONG>(sum / count);
      }
    }
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: refpri = %d high score = %d index = %d numpulses = %d\n", __func__, refpri,
              score, 0, 1);

  const bool staggered = rf->rf_patterntype == 2;
  const LONGLONG fundamental = fundamentalpri;
  bool have_prev = false;
  ULONGLONG prev_ts = 0;
  for (ULONG n = 0; n < dl->dl_numelems; n++) {
    ULONG index = (dl->dl_firstelem + n) & DFS_MAX_DL_MASK;
    radar_delayline_elem* de = &dl->dl_elems[index];
    LONGLONG pri = de->de_time;
    // A zero PRI is read as one whole period, which is then taken off the following element. With
    // refpri 1000, the pair 0 and 2000 is treated as 1000 and 1000. The second half is written
    // into the delay line itself.
    if (pri == 0) {
      pri = refpri;
      if (n + 1 < dl->dl_numelems) dl->dl_elems[(index + 1) & DFS_MAX_DL_MASK].de_time -= refpri;
    }
    LONGLONG deltapri = dfs_absll(pri - static_cast<LONGLONG>(refpri));
    // An element may also sit several periods after the one before it, as happens when pulses in
    // between were missed. With refpri 1000 and a margin of 6, a PRI of 2990 fits k = 3, being 10
    // away where less than 12 is required.
    if (rf->rf_ignore_pri_window != 0 && !staggered) {
      bool fits = false;
      for (ULONG k = 1; k <= rf->rf_numpulses; k++) {
        if (dfs_absll(pri - static_cast<LONGLONG>(k) * refpri) < 2 * primargin) {
          fits = true;
          break;
        }
      }
      if (!fits) continue;
    }
    // Skipping an element leaves prev_ts alone, so the next distance is measured from the last
    // accepted pulse across the gap.
    if (dfs_absll(static_cast<LONGLONG>(de->de_dur) - static_cast<LONGLONG>(refdur)) >= durmargin) continue;
    int j = 0;
    if (!have_prev) {
      numpulses++;
    } else {
      // Only the low 32 bits of the difference are kept, so timestamps that wrap at 32 bits still
      // give the right distance.
      LONGLONG dist = static_cast<ULONG>(de->de_ts - prev_ts);
      // Limits how many periods may lie between two accepted pulses. The limit is 4 without a PRI
      // window setting, and also for a staggered filter whose fundamental is close to refpri,
      // meaning a single PRI and not a sum. Other cases allow up to rf_numpulses.
      ULONG kmax = (rf->rf_ignore_pri_window == 0 || (staggered && fundamental < static_cast<LONGLONG>(refpri) + 100))
                       ? 4
                       : rf->rf_numpulses;
      for (ULONG k = 1; k <= kmax; k++) {
        // The tolerance grows with the number of periods, since the error adds up. With a
        // fundamental of 1000 and a margin of 6, a distance of 2020 matches k = 2, being 20 away
        // where less than 24 is allowed; at k = 1 the limit is 12.
        if (dfs_absll(dist - static_cast<LONGLONG>(k) * fundamental) < 2 * primargin * static_cast<LONGLONG>(k)) {
          numpulses++;
          j = static_cast<int>(k);
          if (rf->rf_ignore_pri_window != 0) break;
        }
      }
    }
    // Reached even when no multiple matched: the element adds nothing to the count but becomes the
    // new reference point for the next distance.
    have_prev = true;
    prev_ts = de->de_ts;
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER,
                "%s: rf->minpri=%d rf->maxpri=%d searchpri = %d index = %d numpulses = %d deltapri=%d j=%d\n",
                __func__, rf->rf_minpri, rf->rf_maxpri, refpri, index, numpulses, static_cast<int>(deltapri), j);
  }
  return static_cast<int>(numpulses);
}

// Looks for pulses at evenly spaced times ending at the newest one. It reads the shared pulse
// line, not the filter's own delay line, and takes the period from the middle of the filter's PRI
// range.
int dfs_bin_fixedpattern_check(cvn_dfs* dfs, radar_filter* rf, ULONG dur, int ext_chan_flag) {
  radar_pulseline* pl = dfs->pulses;
  const LONGLONG primargin = dfs_get_pri_margin(dfs, ext_chan_flag, 1);
  const ULONGLONG pri = (rf->rf_minpri + rf->rf_maxpri) / 2;
  const ULONG lastindex = pl->pl_lastelem;
  const ULONGLONG end_ts = pl->pl_elems[lastindex].p_time;
  // With rf_numpulses 4, a period of 1000 and the newest pulse at 10000, the start is 6000. The
  // loop below then places five windows, at 6000, 7000 and so on, the last one centred on the
  // newest pulse.
  const ULONGLONG start_ts = end_ts - rf->rf_numpulses * pri;
  DFS_DPRINTK(dfs, DFS_DEBUG_THRESH, "lastelem ts=%llu start_ts=%llu, end_ts=%llu\n",
              static_cast<unsigned long long>(end_ts), static_cast<unsigned long long>(start_ts),
              static_cast<unsigned long long>(end_ts));

  // Walk back to the first element older than the start; the windows are scanned over the elements after it,
  // never past the newest one. An element later than the newest one was recorded before the time base went back
  // and ends the walk like an old one.
  ULONG index = lastindex;
  // avail counts the elements inside the time span and also bounds the walk, so a ring filled
  // entirely with recent pulses is passed only once.
  ULONG avail = 0;
  while (avail < pl->pl_numelems && pl->pl_elems[index].p_time >= start_ts && pl->pl_elems[index].p_time <= end_ts) {
    index = (index - 1) & DFS_MAX_PULSE_BUFFER_MASK;
    avail++;
  }
  // Position 0 is the slot just before the span. It serves only as the predecessor in the zero-PRI
  // test and is never counted.
  const ULONG base = index;
  auto elem = [&](ULONG pos) -> const radar_pulse_elem& {
    return pl->pl_elems[(base + pos) & DFS_MAX_PULSE_BUFFER_MASK];
  };
  // A stored duration of 1 matches anything. Otherwise durations may differ by 2, so 10 accepts 8
  // to 12, but a searched duration of 1 accepts only stored ones.
  auto dur_match = [&](UCHAR d) {
    return d == 1 || (dur != 1 && dfs_absll(static_cast<LONGLONG>(d) - static_cast<LONGLONG>(dur)) <= 2);
  };

  ULONG numpulses = 0;
  ULONG pos = 0;  // elements 1..avail follow `base`
  for (ULONG k = 0; k <= rf->rf_numpulses; k++) {
    // Each window is one unit wider on both sides than the last, to allow for drift. With a margin
    // of 4, the window for k = 3 reaches 7 to either side.
    const LONGLONG win_start = static_cast<LONGLONG>(start_ts + k * pri) - static_cast<LONGLONG>(k) - primargin;
    const LONGLONG win_end = static_cast<LONGLONG>(start_ts + k * pri) + static_cast<LONGLONG>(k) + primargin;
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: window_start %u window_end %u \n", __func__,
                static_cast<ULONG>(win_start), static_cast<ULONG>(win_end));
    // pos carries on from window to window, so the pulse line is scanned only once and a pulse
    // counted for one window is not offered to the next.
    while (pos < avail) {
      pos++;
      const radar_pulse_elem& e = elem(pos);
      const LONGLONG t = static_cast<LONGLONG>(e.p_time);
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: ts %u \n", __func__, static_cast<ULONG>(t));
      // The pulse belongs to a later window, so it is put back before this one ends with nothing
      // found.
      if (t > win_end) {
        pos--;
        break;
      }
      if (t >= win_start) {
        if (dur_match(e.p_dur)) {
          numpulses++;
          DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: numpulses %u \n", __func__, numpulses);
          // Each window counts at most one pulse. One that lies in the window but has the wrong
          // duration does not end the search.
          break;
        }
        continue;
      }
      // Before the window: a pulse reported twice at one stamp (zero PRI) still counts for this window.
      const radar_pulse_elem& prev = elem(pos - 1);
      // pos < avail guarantees that the next element read below exists. That neighbour must share
      // the stamp or lie more than one period later.
      if (pos < avail && e.p_time == prev.p_time) {
        const radar_pulse_elem& next = elem(pos + 1);
        if ((next.p_time == e.p_time || next.p_time > e.p_time + pri) && dur_match(e.p_dur)) {
          numpulses++;
          DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: zero PRI: numpulses %u \n", __func__, numpulses);
          break;
        }
      }
    }
  }
  if (numpulses >= dfs_get_filter_threshold(dfs, rf, ext_chan_flag)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s FOUND filterID=%u numpulses=%d unadj thresh=%d\n", __func__,
                rf->rf_pulseid, numpulses, rf->rf_threshold);
    return 1;
  }
  return 0;
}

// Tests the filter's variable or fixed PRI pattern and returns 1 on a match. It scores how many
// elements share each PRI, picks a reference from the scores, and lets dfs_bin_pri_check count the
// pulses that fit. Fixed patterns go straight to dfs_bin_fixedpattern_check.
int dfs_bin_check(cvn_dfs* dfs, radar_filter* rf, ULONG deltaT, ULONG width, int ext_chan_flag) {
  radar_delayline* dl = &rf->rf_dl;
  if (dfs_too_few_elems(rf) || deltaT > rf->rf_filterlen) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: dl dl_numelems = %d  rf_threshold-1 = %d\n", __func__, dl->dl_numelems,
                static_cast<int>(rf->rf_threshold) - 1);
    return 0;
  }
  const LONGLONG primargin = dfs_get_pri_margin(dfs, ext_chan_flag, rf->rf_patterntype == 1);
  if (rf->rf_patterntype == 1) {
    int found = dfs_bin_fixedpattern_check(dfs, rf, width, ext_chan_flag);
    // Emptying the delay line makes the filter collect new elements before it can match again. The
    // other path below leaves the line as it is.
    if (found) dl->dl_numelems = 0;
    return found;
  }

  const ULONG n = dl->dl_numelems;
  auto at = [&](ULONG i) -> radar_delayline_elem& { return dl->dl_elems[(dl->dl_firstelem + i) & DFS_MAX_DL_MASK]; };

  // The shortest non-zero PRI is the fallback reference. The start value means that PRIs of 65535
  // and more are never picked, and index 0 stands if nothing else qualifies.
  ULONG lowpri = 0xFFFF;
  ULONG lowpriindex = 0;
  for (ULONG i = 0; i < n; i++) {
    if (at(i).de_time != 0 && at(i).de_time < lowpri) {
      lowpri = at(i).de_time;
      lowpriindex = i;
    }
  }

  ULONG score[DFS_MAX_DL_SIZE] = {0};
  for (ULONG i = 0; i < n; i++) {
    const LONGLONG pri = at(i).de_time;
    // Such elements keep a score of 0. They can still add to the score of others through the inner
    // loop.
    if (pri == 0 || pri >= static_cast<LONGLONG>(rf->rf_maxpri)) continue;
    ULONG s = 0;
    for (ULONG j = 0; j < n; j++) {
      const LONGLONG pj = at(j).de_time;
      bool near = dfs_absll(pj - pri) < primargin;
      // In this mode double and triple periods count as agreement as well, so one or two missed
      // pulses do not lower the score. For a PRI of 1000 and a margin of 6, both 2003 and 2996 are
      // accepted.
      if (rf->rf_ignore_pri_window == 2) {
        near = near || dfs_absll(pj - 2 * pri) < primargin || dfs_absll(pj - 3 * pri) < primargin;
      }
      if (near) s++;
    }
    score[i] = s;
    // Later elements then stay at 0, and all earlier ones scored no more than the threshold, so
    // this element is certain to win the search below.
    if (s > rf->rf_threshold) break;
  }

  ULONG highscore = 0;
  LONG highindex = -1;
  for (ULONG i = 0; i < n; i++) {
    // On equal scores the shorter PRI wins, and between equal PRIs the later element does.
    if (highindex < 0 || score[i] > highscore ||
        (score[i] == highscore && at(i).de_time <= at(static_cast<ULONG>(highindex)).de_time)) {
      highscore = score[i];
      highindex = static_cast<LONG>(i);
    }
  }

  // The best score is trusted only if enough elements agree: three without a PRI window setting,
  // otherwise more than half the threshold, so 7 requires 4. Failing that, the shortest PRI is
  // used.
  bool use_high = rf->rf_ignore_pri_window == 0 ? highscore >= 3 : highscore >= rf->rf_threshold / 2 + 1;
  ULONG refindex = use_high ? static_cast<ULONG>(highindex) : lowpriindex;
  ULONG refpri = at(refindex).de_time;
  ULONG refdur = at(refindex).de_dur;
  if (rf->rf_fixed_pri_radar_pulse) refpri = (rf->rf_minpri + rf->rf_maxpri) / 2;

  // With a single PRI the reference and the fundamental are the same value. Only
  // dfs_staggered_check passes different ones.
  int numpulses = dfs_bin_pri_check(dfs, rf, dl, score[refindex], refpri, refdur, ext_chan_flag, refpri);
  ULONG thresh = dfs_get_filter_threshold(dfs, rf, ext_chan_flag);
  if (static_cast<ULONG>(numpulses) >= thresh) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION,
                "ext_flag=%d MATCH filter=%u numpulses=%u thresh=%u refdur=%d refpri=%d primargin=%d\n",
                ext_chan_flag, rf->rf_pulseid, numpulses, rf->rf_threshold, refdur, refpri,
                static_cast<int>(primargin));
    dfs_print_delayline(dfs, dl);
    dfs_print_filter(dfs, rf);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Staggered PRI: up to three distinct PRIs taking turns.
int dfs_is_distinct_pri(LONGLONG highestpri, LONGLONG midpri, LONGLONG lowestpri, LONGLONG pri) {
  // A PRI is new if it is at least 20 away from all three known ones: next to 1000, 1015 is the
  // same and 1020 is distinct. Unused slots hold 0, so a PRI below 20 never counts as distinct.
  auto far = [&](LONGLONG a) { return dfs_absll(pri - a) >= 20; };
  return (far(highestpri) && far(midpri) && far(lowestpri)) ? 1 : 0;
}

// Ranks the three best-supported distinct PRIs of the delay line, then counts pulses from the two
// strongest as references. Both counts must reach the threshold, so one regular train alone does
// not match.
int dfs_staggered_check(cvn_dfs* dfs, radar_filter* rf, ULONG deltaT, ULONG width) {
  (void)width;
  radar_delayline* dl = &rf->rf_dl;
  if (dfs_too_few_elems(rf) || deltaT > rf->rf_filterlen) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "numelems %d < threshold for filter %d\n", dl->dl_numelems, rf->rf_pulseid);
    return 0;
  }
  const ULONG n = dl->dl_numelems;
  auto at = [&](ULONG i) -> radar_delayline_elem& { return dl->dl_elems[(dl->dl_firstelem + i) & DFS_MAX_DL_MASK]; };

  ULONG score[DFS_MAX_DL_SIZE] = {0};
  for (ULONG i = 0; i < n; i++) {
    const LONGLONG pri = at(i).de_time;
    // PRIs outside the filter's range keep a score of 0. The window of 6 is fixed here and does
    // not shrink with the extension channel load.
    if (pri != 0 && pri >= rf->rf_minpri && pri <= rf->rf_maxpri) {
      ULONG s = 0;
      for (ULONG j = 0; j < n; j++) {
        if (dfs_absll(static_cast<LONGLONG>(at(j).de_time) - pri) < 6) s++;
      }
      score[i] = s;
    }
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: score[%d]=%d pri=%d\n", __func__, i, score[i], at(i).de_time);
  }

  // PRIs are 32-bit times since the filter's previous pulse; sums of three are kept in 64 bits.
  struct best {
    ULONG score;
    LONGLONG pri;
    ULONG index;
  } high = {0, 0, 0}, mid = {0, 0, 0}, low = {0, 0, 0};
  for (ULONG i = 0; i < n; i++) {
    const ULONG s = score[i];
    const LONGLONG p = at(i).de_time;
    const bool distinct = dfs_is_distinct_pri(high.pri, mid.pri, low.pri, p) != 0;
    // Each new entry pushes the weaker ones down a place. The first member of a group of similar
    // PRIs stands for the whole group, because later members are not distinct from it. The >=
    // comparisons let a later distinct PRI with an equal score take the higher place.
    if (s >= high.score && distinct) {
      low = mid;
      mid = high;
      high = {s, p, i};
    } else if (s >= mid.score && distinct) {
      low = mid;
      mid = {s, p, i};
    } else if (s >= low.score && distinct) {
      low = {s, p, i};
    }
  }
  // Fewer than two distinct PRIs with any support cannot form a stagger.
  if (mid.score == 0) return 0;
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "FINAL highestscore=%d highestscoreindex=%d highestpri=%d\n", high.score,
              high.index, static_cast<ULONG>(high.pri));
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "FINAL lowestscore=%d lowestscoreindex=%d lowpri=%d\n", low.score, low.index,
              static_cast<ULONG>(low.pri));
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "FINAL midscore=%d midscoreindex=%d midpri=%d\n", mid.score, mid.index,
              static_cast<ULONG>(mid.pri));

  // Pulses of one kind may recur after their own PRI, after the sum of two or after the sum of all
  // three, so each is tried as the distance and the best count is kept. PRIs of 1000, 1200 and
  // 1500 give 1000, 2200 and 3700 for the first reference. If the low slot is unused, the last two
  // sums are equal.
  auto best_of = [&](const best& ref) {
    const ULONG refpri = at(ref.index).de_time;
    const ULONG refdur = at(ref.index).de_dur;
    const LONGLONG fundamentals[3] = {ref.pri, high.pri + mid.pri, high.pri + mid.pri + low.pri};
    int most = 0;
    for (LONGLONG f : fundamentals) {
      int np = dfs_bin_pri_check(dfs, rf, dl, ref.score, refpri, refdur, 0, f);
      if (np > most) most = np;
    }
    return most;
  };
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: highscoreindex=%d refdur=%d refpri=%d\n", __func__, high.index,
              at(high.index).de_dur, at(high.index).de_time);
  const int numpulseshigh = best_of(high);
  DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: midscoreindex=%d refdur=%d refpri=%d\n", __func__, mid.index,
              at(mid.index).de_dur, at(mid.index).de_time);
  const int numpulsesmid = best_of(mid);
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: numpulseshigh=%d, numpulsesmid=%d\n", __func__, numpulseshigh,
              numpulsesmid);
  // Compared with the filter's plain threshold, not the load-adjusted one from
  // dfs_get_filter_threshold.
  if (static_cast<ULONG>(numpulseshigh) >= rf->rf_threshold && static_cast<ULONG>(numpulsesmid) >= rf->rf_threshold) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "MATCH filter=%u numpulseshigh=%u numpulsesmid= %u thresh=%u\n",
                rf->rf_pulseid, numpulseshigh, numpulsesmid, rf->rf_threshold);
    return 1;
  }
  return 0;
}
