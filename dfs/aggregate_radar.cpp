// Aggregate-radar (AR) detection for 2.4-GHz turbo channels: pulse-width statistics instead of pulse trains.
// Intake feeds it only while the AR processing bit is set.
#include "dfs/dfs.h"

// Turns queued pulse events into a histogram of pulse widths and marks the channel when a few
// radar-like widths stand out. An event is popped, joined with preceding saturated pieces, checked
// against its time stamp and counted; radar-like widths then update a list of three peaks, which
// is tested against two thresholds. This state persists between calls, so dfs_reset_ar has to run
// first to set the thresholds.
#define DFS_AR_MAX_WIDTH 510

static bool dfs_ar_in(ULONG w, ULONG lo, ULONG hi) { return w >= lo && w <= hi; }

static bool dfs_ar_is_radar_width(ULONG w) {
  return w == 3 || dfs_ar_in(w, 33, 44) || dfs_ar_in(w, 53, 58) || dfs_ar_in(w, 126, 160) ||
         dfs_ar_in(w, 189, 210) || dfs_ar_in(w, 257, 270) || dfs_ar_in(w, 295, 302) || dfs_ar_in(w, 360, 380);
}

void dfs_reset_ar(cvn_dfs* dfs) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  RtlZeroMemory(&dfs->dfs_ar_state, sizeof(dfs->dfs_ar_state));
  // Set after the clearing, which would otherwise wipe them.
  dfs->dfs_ar_state.ar_packetthreshold = 20;
  dfs->dfs_ar_state.ar_parthreshold = 20;
}

void dfs_reset_arq(cvn_dfs* dfs) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  dfs_event_list_drain(dfs, &dfs->dfs_arq);
}

void dfs_process_ar_event(cvn_dfs* dfs, ieee80211_channel* chan) {
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: sc_dfs is NULL\n", __func__);
    return;
  }
  auto& ar = dfs->dfs_ar_state;
  ULONG* hist = ar.ar_phyerrcount;
  ULONGLONG sumpeak = 0;
  for (;;) {
    dfs_event* e = dfs_event_list_pop(&dfs->dfs_arq);
    if (e == nullptr) break;
    // Copied out first because dfs_event_release zeroes the record.
    const ULONG t = e->re_ts;
    const ULONG r = e->re_rssi;
    ULONG w = e->re_dur;
    dfs_event_release(dfs, e);

    // 1. Rebuild long pulses reported as saturated 255-tick pieces.
    enum { CONTINUATION, WIDTH255, COUNT } next;
    // Holds the length gathered so far: five 255 pieces take it through 255, 510, 765, 1020 and
    // 1275, and a final piece of 10 then gives a width of 1285.
    ULONG p = ar.ar_prevwidth;
    if (p == 255) {
      p = w + 255;
      if (w == 255) {
        next = WIDTH255;
      } else {
        w = p;
        next = CONTINUATION;
      }
    } else if (w == 255 && (p == 510 || p == 765 || p == 1020)) {
      p += 255;
      next = WIDTH255;
    } else if (p == 1275 && w != 255) {
      w += 1275;
      p = 0;
      next = CONTINUATION;
    } else {
      const ULONG old = p;
      p = w;
      if (old > 255) {
        w = 255;
        next = WIDTH255;
      } else {
        next = CONTINUATION;
      }
    }
    ar.ar_prevwidth = p;

    // 2. A rebuilt pulse must continue its piece in time.
    if (next == CONTINUATION) {
      if (dfs_ar_in(w, 257, 278) || dfs_ar_in(w, 295, 325) || dfs_ar_in(w, 1280, 1300)) {
        // The stamp must have advanced by exactly the length of the last piece: 45 for a width of
        // 300. Stamps wrap at 0x8000, so 100 after 32700 counts as 168. A mismatch sets width 1,
        // which is dropped below.
        ULONG dt = t - ar.ar_prevtimestamp;
        if (t < ar.ar_prevtimestamp) dt += 0x8000;
        const ULONG expected = w >= 1280 ? w - 1275 : w - 255;
        if (dt != expected) w = 1;
      }
      if (w <= 10) continue;
      next = w == 255 ? WIDTH255 : COUNT;
    }
    // 3. A lone saturated piece.
    bool counted = false;
    if (next == WIDTH255) {
      if (r <= 17) {
        w = 255;
        counted = true;  // straight to the histogram
      } else {
        w = 2;
      }
    }
    // 4.
    if (!counted) {
      // These long pulses are counted under width 3. With the increments in the next steps, one
      // adds 3 to that bin, or 4 when its rssi is above 15.
      if (dfs_ar_in(w, 1280, 1300) || dfs_ar_in(w, 318, 325)) {
        w = 3;
        hist[3] += 2;
        ar.ar_acksum += 2;
      }
      if (w < 1 || w > DFS_AR_MAX_WIDTH) continue;
    }
    // 5.
    hist[w] += 1;
    // 6.-8.
    if (dfs_ar_is_radar_width(w)) {
      ar.ar_acksum += 1;
      if (r > 15) {
        hist[w] += 1;
        ar.ar_acksum += 1;
      }
      // Holds widths, highest count first, with 0 for an empty slot. Bin 0 is never counted, so
      // any counted width beats an empty slot.
      ULONG* pk = ar.ar_peaklist;
      if (hist[w] > hist[pk[0]]) {
        if (w != pk[1]) pk[2] = pk[1];
        pk[1] = pk[0];
        pk[0] = w;
      } else if (w != pk[0] && hist[w] > hist[pk[1]]) {
        pk[2] = pk[1];
        pk[1] = w;
      } else if (w != pk[0] && w != pk[1] && hist[w] > hist[pk[2]]) {
        pk[2] = w;
      }

      ULONG npeaks = 0;
      ULONGLONG acksum = ar.ar_acksum;
      for (int i = 0; i < 3; i++) {
        if (pk[i] == 0) continue;
        npeaks++;
        if (i == 0 && pk[0] == 3 && hist[3] < hist[2] && hist[3] > 6) {
          sumpeak += hist[2] + hist[3];
          acksum += hist[2] + hist[3];
        } else {
          sumpeak += hist[pk[i]];
        }
      }
      // With the reset values, 21 counted pulses and one peak give 20 * 21 = 420, so a peak sum of
      // 4 (512) passes and 3 (384) does not.
      if (acksum > ar.ar_packetthreshold &&
          static_cast<ULONGLONG>(ar.ar_parthreshold) * acksum * npeaks < sumpeak * 128) {
        if (chan != nullptr) chan->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
        // Statistics start afresh, while the previous width and stamp stay so that a pulse in
        // progress can still be joined.
        pk[0] = pk[1] = pk[2] = 0;
        ar.ar_acksum = 0;
        RtlZeroMemory(ar.ar_phyerrcount, sizeof(ar.ar_phyerrcount));
      }
    }
    // 9.
    ar.ar_prevtimestamp = t;
  }
}
