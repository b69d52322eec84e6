// Long-pulse (bin 5) radar: chirp tests on the FFT data of a report, pulse qualification, burst histories and
// the burst-pattern decision.
#include "dfs/dfs.h"

// Decides whether received pulses form a long-pulse radar signal. The chirp tests look for a peak
// that moves steadily through the FFT packets of one report, with the capability bit choosing the
// packet layout. dfs_bin5_check_pulse then filters single events by chirp flags, duration and
// signal strength. dfs_bin5_addpulse keeps pulses in a ring buffer per radar type, and
// dfs_bin5_check walks those rings and counts fitting intervals. The spacing ranges 990 to 2010
// (same burst) and 300000 upward (next burst) are shared by the storing and checking steps, so
// they must change together.
#define DFS_SIVO_FFT_PACKET 70
// A 40 MHz packet is 64 bin bytes plus three summary bytes for each half (64 + 6 = 70); a 20 MHz
// packet is 28 bin bytes plus three (31).
#define DFS_FFT_PACKET_40 70
#define DFS_FFT_PACKET_20 31

static LONG dfs_abs(LONG v) { return v < 0 ? -v : v; }

int dfs_check_chirping(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                       int* is_dc) {
  if (dfs->dfs_caps[0] & DFS_CAP_TAMRIN) {
    return dfs_check_chirping_tamrin(dfs, buf, datalen, is_ctl, is_ext, slope, is_dc);
  }
  return dfs_check_chirping_sivo(dfs, buf, datalen, is_ctl, is_ext, slope, is_dc);
}

// Measures how far the peak index moves between the first and last packets of the report. Both
// outputs are cleared first, so every early return leaves them at 0.
int dfs_check_chirping_sivo(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                            int* is_dc) {
  const UCHAR* data = static_cast<const UCHAR*>(buf);
  *slope = 0;
  *is_dc = 0;
  // A null buffer counts as zero packets and so leaves through the minimum-packet test; trailing
  // bytes short of a full packet are ignored.
  int n = data != nullptr ? datalen / DFS_SIVO_FFT_PACKET : 0;
  for (int k = 0; k < n; k++) {
    const UCHAR* p = data + k * DFS_SIVO_FFT_PACKET;
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: fft_data_ptr=0x%p\t", __func__, static_cast<const void*>(p));
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: [66]=%d [69]=%d\n", __func__, p[66] >> 2, p[69] >> 2);
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: datalen=%d num_fft_packets=%d\n", __func__, datalen, n);
  if (n < 4) return 0;
  int at;
  // The control channel wins when both flags are set; with neither there is no index to follow.
  if (is_ctl) {
    at = 66;
  } else if (is_ext) {
    at = 69;
  } else {
    return 0;
  }
  // The index sits in the upper six bits of its byte, so values run from 0 to 63.
  auto v = [&](int k) { return static_cast<LONG>(data[k * DFS_SIVO_FFT_PACKET + at] >> 2); };
  // Two overlapping spans are compared and the larger kept, so one weak end packet does not hide a
  // sweep. With indices 10, 11, 13, 16 the spans are |13 - 10| = 3 and |16 - 11| = 5, giving slope
  // 5, which passes the limit of 4.
  LONG s0 = dfs_abs(v(n - 2) - v(0));
  LONG s1 = dfs_abs(v(n - 1) - v(1));
  LONG s = s0 > s1 ? s0 : s1;
  if (is_ctl) {
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: ctl_slope0=%d ctl_slope1=%d ctl_slope=%d\n", __func__, s0, s1, s);
  } else {
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5 | DFS_DEBUG_CHIRP, "%s: ext_slope0=%d ext_slope1=%d ext_slope=%d\n", __func__,
                s0, s1, s);
  }
  *slope = s;
  if (s >= 4) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FREQ | DFS_DEBUG_BIN5 | DFS_DEBUG_CHIRP, "%s: is_chirp=%d is_dc=%d\n", __func__, 1,
                *is_dc);
    return 1;
  }
  return 0;
}

// Follows the peak through the first four packets only, then checks that the energy in each is
// narrow. The slope and is_dc outputs are left untouched here, unlike in the sivo variant.
int dfs_check_chirping_tamrin(cvn_dfs* dfs, const void* buf, USHORT datalen, int is_ctl, int is_ext, int* slope,
                              int* is_dc) {
  (void)slope;
  (void)is_dc;
  const UCHAR* data = static_cast<const UCHAR*>(buf);
  ieee80211_channel* chan = dfs_detecting_chan(dfs);
  ULONG cflags = chan != nullptr ? chan->ic_flags : 0;
  bool ht40 = (cflags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) != 0;
  // From here on is_ctl means the lower half and is_ext the upper half, so the two swap when the
  // extension channel lies below the control channel.
  if (cflags & IEEE80211_CHAN_HT40MINUS) {
    int t = is_ctl;
    is_ctl = is_ext;
    is_ext = t;
  }
  if (data == nullptr || datalen == 0) {
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: FFT buffer pointer is null or size is 0\n", __func__);
    return 0;
  }
  const int size = ht40 ? DFS_FFT_PACKET_40 : DFS_FFT_PACKET_20;
  const int bins = ht40 ? 64 : 28;
  const int half = ht40 ? 32 : 28;
  // The last three bytes of the report are not packet data. Four packets therefore need at least
  // 127 bytes at 20 MHz (4 * 31 + 3) and 283 at 40 MHz.
  int payload = datalen >= 3 ? datalen - 3 : 0;
  int n = payload / size;
  if (n < 4) {
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "datalen = %d, num_fft_packets = %d, too few packets... (exiting)\n", datalen,
                n);
    return 0;
  }
  // Two bytes left over mean the packets start two bytes in. For example, 129 bytes at 20 MHz give
  // payload 126, four packets and remainder 2, so the packets occupy bytes 2 to 125.
  int start = (payload % size == 2 && datalen > size) ? 2 : 0;

  int max_index[4];
  bool upper_half[4];
  for (int i = 0; i < 4; i++) {
    const UCHAR* p = data + start + i * size;
    int lower_cnt, lower_mag, lower_idx, upper_cnt, upper_mag, upper_field, upper_idx;
    if (ht40) {
      // Each summary is three bytes: a six-bit count, then a ten-bit magnitude whose top two bits
      // share the third byte with the six-bit peak index.
      lower_cnt = p[64] & 0x3F;
      lower_mag = p[65] | ((p[66] & 0x3) << 8);
      lower_idx = p[66] >> 2;
      upper_cnt = p[67] & 0x3F;
      upper_mag = p[68] | ((p[69] & 0x3) << 8);
      upper_field = p[69] >> 2;
      // The offset keeps upper-half indices (64 to 127) apart from lower-half ones.
      upper_idx = 64 + upper_field;
    } else {
      lower_cnt = upper_cnt = p[28] & 0x3F;
      lower_mag = upper_mag = p[29] | ((p[30] & 0x3) << 8);
      // Flipping bit 5 turns signed six-bit order into rising order: 63 (-1) becomes 31 and 0
      // becomes 32, so a sweep through the centre shows no jump.
      lower_idx = (p[30] >> 2) ^ 32;
      upper_field = 0;
      upper_idx = 0;
    }
    bool seen_lower = lower_cnt != 0 && is_ctl;
    bool seen_upper = upper_cnt != 0 && is_ext;
    bool use_upper;
    if (seen_lower && !seen_upper) {
      use_upper = false;
    } else if (seen_upper && !seen_lower) {
      use_upper = true;
    } else {
      // Both halves or neither qualify, so magnitude decides. Ties go to the lower half, as does a
      // zero upper index at 40 MHz.
      use_upper = !((ht40 && upper_field == 0) || upper_mag <= lower_mag);
    }
    max_index[i] = use_upper ? upper_idx : lower_idx;
    upper_half[i] = use_upper;
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: i=%d, max_index[i]=%d, max_index_lower[i]=%d, max_index_upper[i]=%d\n",
                __func__, i, max_index[i], lower_idx, upper_idx);
  }

  bool chirping = true;
  int prev_delta = 0;
  // Each step must move the peak by 1 to 10 bins, keep its direction and differ from the previous
  // step by at most 2. Indices 40, 43, 47, 50 give steps 3, 4, 3 and pass; 40, 43, 47, 45 fail on
  // the last step.
  for (int i = 0; i < 3; i++) {
    int delta = max_index[i + 1] - max_index[i];
    int diff = delta - prev_delta;
    bool pass = dfs_abs(delta) >= 1 && dfs_abs(delta) <= 10;
    // Bit 7 serves as the sign: with steps limited to 10 either way it is set only for negative
    // values.
    if (i > 0) pass = pass && ((delta & 0x80) == (prev_delta & 0x80)) && dfs_abs(diff) <= 2;
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: i=%d, delta_peak[i]=%d, delta_diff=%d\n", __func__, i, delta,
                i > 0 ? diff : 0);
    if (!pass) chirping = false;
    prev_delta = delta;
  }
  if (chirping) {
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: CHIRPING_BEFORE_STRONGBIN_YES\n", __func__);
  } else {
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: CHIRPING_BEFORE_STRONGBIN_NO\n", __func__);
  }

  for (int i = 0; i < 4 && chirping; i++) {
    const UCHAR* p = data + start + i * size;
    int first = upper_half[i] ? half : 0;
    if (!ht40 && upper_half[i]) first = bins / 2;
    int bin_count = 0;
    // Only the packet's own bins are counted.
    for (int b = first; b < first + half && b < bins; b++) {
      // A byte counts once, whether one or both of the masked bits are set.
      if (p[b] & 0x88) bin_count++;
    }
    DFS_DPRINTK(dfs, DFS_DEBUG_CHIRP, "%s: i=%d, computed bin_count=%d\n", __func__, i, bin_count);
    // More than six marked bins in a single packet is too wide for a chirp and overrules the peak
    // test.
    if (bin_count > 6) chirping = false;
  }
  if (chirping) {
    DFS_DPRINTK(dfs, DFS_DEBUG_FREQ | DFS_DEBUG_CHIRP, "%s: CHIRPING_YES\n", __func__);
  } else {
    DFS_DPRINTK(dfs, DFS_DEBUG_FREQ | DFS_DEBUG_CHIRP, "%s: CHIRPING_NO\n", __func__);
  }
  return chirping ? 1 : 0;
}

int dfs_bin5_check_pulse(cvn_dfs* dfs, const dfs_event* re, const radar_bin5_state* br) {
  int check_chirp = (re->re_flags & DFS_EVENT_CHECKCHIRP) ? 1 : 0;
  int hw_chirp = (re->re_flags & DFS_EVENT_HW_CHIRP) ? 1 : 0;
  int sw_chirp = (re->re_flags & DFS_EVENT_SW_CHIRP) ? 1 : 0;
  DFS_DPRINTK(dfs, DFS_DEBUG_BIN5_QUAL, "%s: re_dur=%d, rssi=%d, check_chirp=%d, hw_chirp=%d, sw_chirp=%d\n",
              __func__, re->re_dur, re->re_rssi, check_chirp, hw_chirp, sw_chirp);
  // Missing chirp flags reject a pulse only when a check was asked for; either the hardware or the
  // software result is enough.
  if (check_chirp && !hw_chirp && !sw_chirp) {
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5,
                "%s: rejecting chirp: ts=%llu, dur=%d, rssi=%d checkchirp=%d, hwchirp=%d, swchirp=%d\n", __func__,
                static_cast<unsigned long long>(re->re_full_ts), re->re_dur, re->re_rssi, check_chirp, hw_chirp,
                sw_chirp);
    return 0;
  }
  ULONG limit = br->br_rssithresh;
  ieee80211_channel* chan = dfs_detecting_chan(dfs);
  // The margin is added to the threshold except on turbo channels; an unknown channel gets the
  // stricter limit.
  if (chan == nullptr || (chan->ic_flags & IEEE80211_CHAN_TURBO) == 0) limit += br->br_rssimargin;
  if (re->re_dur >= br->br_mindur && re->re_dur <= br->br_maxdur && re->re_rssi >= limit) {
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s: dur=%d, rssi=%d - adding!\n", __func__, re->re_dur, re->re_rssi);
    return 1;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s: too low to be Bin5 pulse tsf=%llu, dur=%d, rssi=%d\n", __func__,
              static_cast<unsigned long long>(re->re_full_ts), re->re_dur, re->re_rssi);
  return 0;
}

// Gives a pulse spaced like its predecessor's burst the last recorded duration, so that small
// measuring differences do not fail the width comparison in dfs_bin5_check. Gaps under 50 are only
// logged and keep old_dur.
UCHAR dfs_retain_bin5_burst_pattern(cvn_dfs* dfs, ULONG diff_ts, UCHAR old_dur) {
  if (diff_ts < 50) {
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s SPLIT pulse diffTs=%u dur=%d (old_dur=%d)\n", __func__, diff_ts,
                dfs->dfs_rinfo.dfs_last_bin5_dur, old_dur);
  }
  if (diff_ts >= 990 && diff_ts <= 2010) {
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5,
                "%s this pulse belongs to the same burst as before, give it same dur=%d (old_dur=%d)\n", __func__,
                dfs->dfs_rinfo.dfs_last_bin5_dur, old_dur);
    return dfs->dfs_rinfo.dfs_last_bin5_dur;
  }
  return old_dur;
}

// Appends a pulse to the ring and returns 1, or returns 0 and leaves the history unchanged when
// the gap to the newest entry fits neither spacing. A gap of 1500 or 400000 is stored, one of 5000
// is not; an empty ring takes any pulse.
int dfs_bin5_addpulse(cvn_dfs* dfs, radar_bin5_state* br, const dfs_event* re, ULONGLONG thists) {
  (void)dfs;
  if (br->br_numelems != 0) {
    ULONGLONG d = thists - br->br_elems[br->br_lastelem].be_ts;
    bool same_burst = d >= 990 && d <= 2010;
    bool next_burst = d >= 300000;
    if (!same_burst && !next_burst) return 0;
  }
  ULONG index = (br->br_lastelem + 1) & DFS_MAX_B5_MASK;
  // When the ring is full the oldest entry is given up and the count stays the same.
  if (br->br_numelems == DFS_MAX_B5_SIZE) {
    br->br_firstelem = (br->br_firstelem + 1) & DFS_MAX_B5_MASK;
  } else {
    br->br_numelems++;
  }
  br->br_lastelem = index;
  br->br_elems[index].be_ts = thists;
  br->br_elems[index].be_rssi = re->re_rssi;
  br->br_elems[index].be_dur = re->re_dur;
  // Drops entries older than the time window, but the loop stops at one so the new pulse always
  // remains.
  while (br->br_numelems > 1) {
    if (thists - br->br_elems[br->br_firstelem].be_ts > br->br_timewindow) {
      br->br_firstelem = (br->br_firstelem + 1) & DFS_MAX_B5_MASK;
      br->br_numelems--;
    } else {
      break;
    }
  }
  return 1;
}

int dfs_bin5_check(cvn_dfs* dfs) {
  ULONG bursts = 0;
  ULONG numevents = 0;
  for (ULONG i = 0; i < dfs->dfs_rinfo.rn_numbin5radars; i++) {
    radar_bin5_state* br = &dfs->dfs_b5radars[i];
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s: Num elems = %d\n", __func__, br->br_numelems);
    const bin5_elem* ref = nullptr;
    for (ULONG k = 0; k < br->br_numelems; k++) {
      const bin5_elem* el = &br->br_elems[(br->br_firstelem + k) & DFS_MAX_B5_MASK];
      // Skipped pulses do not become the reference, so the next interval runs from the last pulse
      // of acceptable duration.
      if (el->be_dur < 50 || el->be_dur > 105) continue;
      if (ref == nullptr) {
        ref = el;
        continue;
      }
      // If the timestamp went backwards, its own value is used as the interval, which avoids an
      // unsigned wrap.
      ULONGLONG pri = el->be_ts >= ref->be_ts ? el->be_ts - ref->be_ts : el->be_ts;
      DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s: pri=%llu this.ts=%llu this.dur=%d this.rssi=%d prev.ts=%llu\n", __func__,
                  static_cast<unsigned long long>(pri), static_cast<unsigned long long>(el->be_ts), el->be_dur,
                  el->be_rssi, static_cast<unsigned long long>(ref->be_ts));
      if (pri >= 990 && pri <= 2010) {
        LONG width_diff = dfs_abs(static_cast<LONG>(el->be_dur) - static_cast<LONG>(ref->be_dur));
        LONG rssi_diff = dfs_abs(static_cast<LONG>(el->be_rssi) - static_cast<LONG>(ref->be_rssi));
        // Pulses of one burst must also look alike: up to 4 apart in duration and 5 in signal
        // strength.
        if (width_diff <= 4 && rssi_diff <= 5) {
          bursts++;
          numevents += 2;
        }
        if (width_diff >= 5) DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s %d Bin5 width_diff=%d\n", __func__, 232, width_diff);
        if (rssi_diff >= 6) DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s %d Bin5 rssi_diff=%d\n", __func__, 225, rssi_diff);
      } else if (pri >= 300000 && pri <= 12000000) {
        bursts++;
      } else {
        DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s %d Bin5 PRI check fail pri=%llu\n", __func__, 243,
                    static_cast<unsigned long long>(pri));
      }
      // The reference moves on even after a failed comparison, so each pulse is measured against
      // its nearest accepted neighbour.
      ref = el;
    }
    DFS_DPRINTK(dfs, DFS_DEBUG_BIN5, "%s: bursts=%u numevents=%u\n", __func__, bursts, numevents);
    // Enough intervals alone do not suffice; the stored history must also span 3000000. With a
    // limit of 4, equal pulses at 0, 1500, 1000000, 1001500 and 3100000 give four intervals and
    // span 3100000, so radar is reported.
    if (bursts >= br->br_numpulses) {
      ULONGLONG span = br->br_elems[br->br_lastelem].be_ts - br->br_elems[br->br_firstelem].be_ts;
      if (span >= 3000000) {
        DFS_DPRINTK(dfs, DFS_DEBUG_BIN5,
                    "%s: bursts=%u numevents=%u total_width=%d average_width=%d total_diff=%d average_diff=%d\n",
                    __func__, bursts, numevents, 0, 0, 0, 0);
        MpLogPrint(0, nullptr, nullptr, "bin 5 radar detected, bursts=%d\n", bursts);
        return 1;
      }
      return 0;
    }
  }
  return 0;
}
