// The radar-detection instance of a radio: creation and destruction, radar enable, thresholds, the control
// requests, the getters other subsystems call and the radar task.
#include <cstdarg>

#include "dfs/dfs.h"

// Driver-wide default of use-NOL taken at attach.
static ULONG dfs_usenol_default = 1;

// Yields 0 when there is no radio or no clock hook, so a caller cannot tell a missing clock from a
// timestamp of 0.
ULONGLONG dfs_get_tsf64(ieee80211_radio* ic) { return (ic != nullptr && ic->ic_get_TSF64) ? ic->ic_get_TSF64(ic) : 0; }

// Gates both dfs_radar_enable and dfs_channel_mark_radar: in any other operating mode neither arms
// detection nor lists channels.
static bool dfs_radio_is_ap_or_adhoc(ieee80211_radio* ic) {
  return ic->ic_opmode == IEEE80211_M_HOSTAP || ic->ic_opmode == IEEE80211_M_IBSS;
}

// The radio's CAC-stop slot: the shape of an offload-control slot, forwarding to dfs_get_cac_state.
static LONG_PTR dfs_cac_state_slot(void* obj, ...) {
  va_list ap;
  va_start(ap, obj);
  // The arguments are untyped here, so a caller has to pass exactly two pointers after obj in this
  // order. The first is fetched only to step past it to the output pointer.
  PVOID unused = va_arg(ap, PVOID);
  ULONG* out = va_arg(ap, ULONG*);
  va_end(ap);
  return static_cast<LONG_PTR>(dfs_get_cac_state(static_cast<ieee80211_radio*>(obj), unused, out));
}

// ---------------------------------------------------------------------------------------------------------------
// Event lists: FIFOs of records, each under its own spin lock.
void dfs_event_list_init(dfs_event_list* list) {
  list->head = nullptr;
  // The tail holds the address of the link that the next push will fill. On an empty list that
  // link is head itself, which is why push needs no special case for an empty list. As the list
  // then points into itself, it must not be copied or moved once initialised.
  list->tail = &list->head;
  KeInitializeSpinLock(&list->lock);
}

// Takes the oldest record, or returns null when the list is empty. The caller then holds the
// record until it pushes it somewhere or hands it to dfs_event_release.
dfs_event* dfs_event_list_pop(dfs_event_list* list) {
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  dfs_event* e = list->head;
  if (e != nullptr) {
    list->head = e->re_next;
    // When the last record leaves, the tail still points at that record's link. Without this reset
    // the next push would write into the popped record and head would stay null, losing the new
    // one.
    if (list->head == nullptr) list->tail = &list->head;
    e->re_next = nullptr;
  }
  KeReleaseSpinLock(&list->lock, irql);
  return e;
}

void dfs_event_list_push(dfs_event_list* list, dfs_event* e) {
  KIRQL irql;
  // The new record becomes the end of the chain, so a link left from an earlier list must be
  // cleared before others can reach it.
  e->re_next = nullptr;
  KeAcquireSpinLock(&list->lock, &irql);
  *list->tail = e;
  list->tail = &e->re_next;
  KeReleaseSpinLock(&list->lock, irql);
}

// The answer holds only for the moment the lock was held; another processor may push or pop before
// the caller acts on it.
BOOLEAN dfs_event_list_empty(dfs_event_list* list) {
  KIRQL irql;
  KeAcquireSpinLock(&list->lock, &irql);
  BOOLEAN empty = list->head == nullptr;
  KeReleaseSpinLock(&list->lock, irql);
  return empty;
}

// Gives a record back to dfs_eventq, the pool of free records. It must already be off its former
// list, because zeroing wipes re_next and would cut that list short.
void dfs_event_release(cvn_dfs* dfs, dfs_event* e) {
  RtlZeroMemory(e, sizeof(*e));
  dfs_event_list_push(&dfs->dfs_eventq, e);
}

// Moves every record of the queue to the free pool in one pass. The queue lock is taken first and
// the pool lock inside it, so code needing both must keep that order. Passing dfs_eventq itself
// would deadlock, since its lock would be taken twice.
void dfs_event_list_drain(cvn_dfs* dfs, dfs_event_list* queue) {
  KIRQL irql;
  KeAcquireSpinLock(&queue->lock, &irql);
  dfs_event* chain = queue->head;
  // The queue is made empty while its lock is held, and the detached records are walked through
  // the local chain pointer.
  queue->head = nullptr;
  queue->tail = &queue->head;
  // The first acquire already raised the processor to dispatch level, so the inner lock uses the
  // DPC-level form. Only the outer release restores the saved IRQL.
  KeAcquireSpinLockAtDpcLevel(&dfs->dfs_eventq.lock);
  while (chain != nullptr) {
    // The link is saved first because the zeroing on the next line erases it. That same zeroing
    // also leaves re_next null, so the record is a valid end of the pool.
    dfs_event* next = chain->re_next;
    RtlZeroMemory(chain, sizeof(*chain));
    *dfs->dfs_eventq.tail = chain;
    dfs->dfs_eventq.tail = &chain->re_next;
    chain = next;
  }
  KeReleaseSpinLockFromDpcLevel(&dfs->dfs_eventq.lock);
  KeReleaseSpinLock(&queue->lock, irql);
}

// ---------------------------------------------------------------------------------------------------------------
static void dfs_free_buffers(ieee80211_radio* ic, cvn_dfs* dfs) {
  yvs_amem_free(dfs_amem(ic), dfs->pulses);
  dfs->pulses = nullptr;
  for (int i = 0; i < DFS_MAX_RADAR_TYPES; i++) {
    yvs_amem_free(dfs_amem(ic), dfs->dfs_radarf[i]);
    dfs->dfs_radarf[i] = nullptr;
  }
  // The rows are reached through the table, so they are freed before it, and the check keeps a
  // half-built instance, whose table was never allocated, from being dereferenced.
  if (dfs->dfs_radartable != nullptr) {
    for (int i = 0; i < 256; i++) yvs_amem_free(dfs_amem(ic), dfs->dfs_radartable[i]);
    yvs_amem_free(dfs_amem(ic), dfs->dfs_radartable);
    dfs->dfs_radartable = nullptr;
  }
  yvs_amem_free(dfs_amem(ic), dfs->dfs_b5radars);
  dfs->dfs_b5radars = nullptr;
  // The records sit in this single block, so after this free every pointer held in dfs_eventq,
  // dfs_radarq or dfs_arq is dead and the lists must not be used.
  yvs_amem_free(dfs_amem(ic), dfs->events);
  dfs->events = nullptr;
}

// Returns 0 on success and 1 on failure. A second call on a radio that already has an instance
// also returns 1 and leaves that instance as it is. Failures after the instance is allocated go
// through the fail label, which takes down whatever was built so far.
int dfs_attach(ieee80211_radio* ic) {
  if (ic->ic_dfs != nullptr) {
    DFS_DPRINTK(ic->ic_dfs, DFS_DEBUG_DECISION, "%s: ic_dfs was not NULL\n", __func__);
    return 1;
  }
  cvn_dfs* dfs = static_cast<cvn_dfs*>(yvs_amem_alloc(dfs_amem(ic), sizeof(cvn_dfs), nullptr));
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: cvn_dfs allocation failed\n", __func__);
    return 1;
  }
  // The cleanup at fail can run after any step, and the zeroing lets it find null in the pointers
  // that were not yet filled.
  RtlZeroMemory(dfs, sizeof(*dfs));
  // Published this early because later steps reach the instance through the radio:
  // dfs_clear_stats, for one, does nothing while ic_dfs is null.
  ic->ic_dfs = dfs;
  dfs->ic = ic;
  // The slot stays installed if attach fails later or after detach. That is harmless to a caller,
  // because dfs_get_cac_state reports 0 when ic_dfs is null.
  ic->ic_dfs_cac_state = dfs_cac_state_slot;
  KeInitializeSpinLock(&dfs->dfs_nol_lock);
  dfs->dfs_nol = nullptr;
  dfs->dfs_nol_count = 0;

  dfs_radar_info radar_info;
  // The attach hook is optional; without it the filter setup further down receives all zeros
  // instead of stack contents.
  RtlZeroMemory(&radar_info, sizeof(radar_info));
  if (ic->ic_dfs_attach) ic->ic_dfs_attach(ic, dfs->dfs_caps, &radar_info);

  dfs_clear_stats(ic);
  dfs->dfs_event_log_on = 0;
  // The lists must be ready before the loop below that releases the records, since each release
  // pushes onto dfs_eventq.
  dfs_event_list_init(&dfs->dfs_eventq);
  dfs_event_list_init(&dfs->dfs_radarq);
  dfs_event_list_init(&dfs->dfs_arq);

  if (MpTimerInit(ic->ic_osdev, &dfs->dfs_radar_task_timer, dfs_radar_task, ic) != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, nullptr, nullptr, "%s: radar task timer allocation failed\n", __func__);
    goto fail;
  }

  // The records are allocated once, as one array, and afterwards only travel between the lists.
  // DFS_MAX_EVENTS is therefore the upper limit on events in flight.
  dfs->events = static_cast<dfs_event*>(yvs_amem_alloc(dfs_amem(ic), sizeof(dfs_event) * DFS_MAX_EVENTS, nullptr));
  if (dfs->events == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: events allocation failed\n", __func__);
    goto fail;
  }
  for (int i = 0; i < DFS_MAX_EVENTS; i++) dfs_event_release(dfs, &dfs->events[i]);

  dfs->pulses = static_cast<radar_pulseline*>(yvs_amem_alloc(dfs_amem(ic), sizeof(radar_pulseline), nullptr));
  if (dfs->pulses == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: pulse buffer allocation failed\n", __func__);
    goto fail;
  }
  RtlZeroMemory(dfs->pulses, sizeof(radar_pulseline));
  dfs->pulses->pl_lastelem = DFS_MAX_PULSE_BUFFER_MASK;

  for (int i = 0; i < DFS_MAX_RADAR_TYPES; i++) {
    dfs->dfs_radarf[i] =
        static_cast<radar_filter_type*>(yvs_amem_alloc(dfs_amem(ic), sizeof(radar_filter_type), nullptr));
    if (dfs->dfs_radarf[i] == nullptr) {
      MpLogPrint(0, nullptr, nullptr, "%s: cannot allocate memory for radar filter types\n", __func__);
      goto fail;
    }
    RtlZeroMemory(dfs->dfs_radarf[i], sizeof(radar_filter_type));
  }

  dfs->dfs_radartable = static_cast<UCHAR**>(yvs_amem_alloc(dfs_amem(ic), 256 * sizeof(UCHAR*), nullptr));
  if (dfs->dfs_radartable == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: cannot allocate memory for radar table\n", __func__);
    goto fail;
  }
  // The rows are allocated one by one, so the table is cleared first: if row 10 fails, rows 0 to 9
  // are freed and rows 10 to 255 read as null in dfs_free_buffers.
  RtlZeroMemory(dfs->dfs_radartable, 256 * sizeof(UCHAR*));
  for (int i = 0; i < 256; i++) {
    dfs->dfs_radartable[i] = static_cast<UCHAR*>(yvs_amem_alloc(dfs_amem(ic), DFS_MAX_RADAR_OVERLAP, nullptr));
    if (dfs->dfs_radartable[i] == nullptr) {
      MpLogPrint(0, nullptr, nullptr, "%s: cannot allocate memory for radar table entry\n", __func__);
      goto fail;
    }
    RtlFillMemory(dfs->dfs_radartable[i], DFS_MAX_RADAR_OVERLAP, 0xFF);
  }

  // Only the value 1 makes dfs_channel_mark_radar list channels. Both 0 and 2 switch that off, and
  // the two messages below tell them apart.
  dfs->dfs_rinfo_rn_use_nol = dfs_usenol_default;
  if (dfs->dfs_rinfo_rn_use_nol == 0) MpLogPrint(0, nullptr, nullptr, "%s: NOL disabled\n", __func__);
  if (dfs->dfs_rinfo_rn_use_nol == 2) MpLogPrint(0, nullptr, nullptr, "%s: NOL disabled; no CSA\n", __func__);

  dfs->dfs_rinfo.ext_chan_busy_ts = dfs_get_tsf64(ic);
  dfs->dfs_rinfo.dfs_ext_chan_busy = 0;
  dfs->dfs_rinfo.dfs_last_bin5_dur_ts = dfs->dfs_rinfo.ext_chan_busy_ts;
  dfs->dfs_rinfo.dfs_last_bin5_dur = 145;
  dfs->dfs_b5radars = nullptr;

  // This is the last step that can fail, so the settings below are written only to an instance
  // that will be kept.
  if (dfs_init_radar_filters(ic, &radar_info) != 0) {
    MpLogPrint(0, nullptr, nullptr, " %s: Radar Filter Intialization Failed \n", __func__);
    goto fail;
  }

  // This is an empty range: the minimum starts at the largest signed 32-bit value and the maximum
  // at 0, so an ordinary first reading lies below one and above the other. DFS_GET_USENOL restores
  // the same pair after printing it.
  dfs->dfs_phyerr_freq_min = 0x7FFFFFFF;
  dfs->dfs_phyerr_freq_max = 0;
  dfs->dfs_phyerr_queued_count = 0;
  dfs->dfs_phyerr_w53_counter = 0;
  dfs->dfs_phyerr_false_rssi_thres = 50;
  dfs->dfs_phyerr_false_peak_mag = 40;
  dfs->dfs_pri_multiplier = 2;
  dfs->dfs_nol_timeout = DFS_NOL_TIMEOUT_S;
  return 0;

// The timer goes first, as its callback works on the instance, then the buffers, then the instance
// itself. With ic_dfs back at null, attach can be tried again.
fail:
  MpTimerFree(&dfs->dfs_radar_task_timer);
  dfs_free_buffers(ic, dfs);
  yvs_amem_free(dfs_amem(ic), dfs);
  ic->ic_dfs = nullptr;
  return 1;
}

// Tears down in the order of dependence: first the timer that runs the task, then the queues and
// detector state, then the buffers they use, and the instance last.
void dfs_detach(ieee80211_radio* ic) {
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: ic_dfs is NULL\n", __func__);
    return;
  }
  // A set pending bit means the task is armed or still running, so the timer is cancelled and the
  // bit cleared before the timer is freed.
  if (ReadAcquire(&dfs->dfs_radar_task_pending) & 1) {
    MpTimerCancel(&dfs->dfs_radar_task_timer);
    InterlockedAnd(&dfs->dfs_radar_task_pending, ~1);
  }
  // Waits for a running radar task before anything it touches goes.
  MpTimerFree(&dfs->dfs_radar_task_timer);
  // The queues are emptied while the event array still exists, because the queued records live
  // inside it. dfs_free_buffers must therefore stay after these resets.
  dfs_reset_radarq(dfs);
  dfs_reset_alldelaylines(dfs);
  dfs_reset_ar(dfs);
  if (!dfs_event_list_empty(&dfs->dfs_arq)) dfs_reset_arq(dfs);
  dfs_nol_free_list(dfs);
  dfs_free_buffers(ic, dfs);
  // The radio's pointer is cleared before the memory is released, so the getters that test ic_dfs
  // fall back to their defaults instead of reading freed memory.
  ic->ic_dfs = nullptr;
  yvs_amem_free(dfs_amem(ic), dfs);
}

// Reloads the filters, picks the radar states for the operating channel and hands their thresholds
// to the hardware hook. It fails only when there is no instance.
NTSTATUS dfs_radar_enable(ieee80211_radio* ic, dfs_radar_info* info) {
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: ic_dfs is NULL\n", __func__);
    return STATUS_UNSUCCESSFUL;
  }
  // Detection is switched off while the filters are reloaded and comes back on only through
  // ic_dfs_enable near the end. On a channel that needs no radar watch, or in another operating
  // mode, the early return leaves it off.
  if (ic->ic_dfs_disable) ic->ic_dfs_disable(ic);
  dfs_init_radar_filters(ic, info);

  ieee80211_channel* chan = dfs_operating_channel(ic);
  if (!dfs_radio_is_ap_or_adhoc(ic) || !dfs_chan_needs_radar(chan)) return STATUS_SUCCESS;

  InterlockedOr(&dfs->dfs_proc_phyerr, static_cast<LONG>(DFS_RADAR_EN));
  ieee80211_channel* ext_ch = nullptr;
  // An extension channel is looked up only for 40 MHz operation. On a 20 MHz channel ext_ch stays
  // null and only the primary state is requested.
  if (chan->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS)) ext_ch = dfs_find_extchan(ic);

  dfs_reset_alldelaylines(dfs);
  UCHAR pri_index = 0;
  UCHAR ext_index = 0;
  dfs_chan_radar_state* rs_pri = dfs_getchanstate(dfs, &pri_index, 0);
  dfs_chan_radar_state* rs_ext = nullptr;
  if (ext_ch != nullptr) rs_ext = dfs_getchanstate(dfs, &ext_index, 1);
  if (rs_pri == nullptr || (ext_ch != nullptr && rs_ext == nullptr)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: No more radar states left\n", __func__);
    return STATUS_SUCCESS;
  }
  if (pri_index != dfs->dfs_curchan_radindex) dfs_reset_alldelaylines(dfs);
  dfs->dfs_curchan_radindex = pri_index;
  if (rs_ext != nullptr) dfs->dfs_extchan_radindex = ext_index;

  // The hook gets the address of this copy, so whatever it does with the values, the thresholds
  // stored for the channel keep theirs.
  radar_thresholds pe = rs_pri->rs_thresholds.rs_param;
  DFS_DPRINTK(dfs, DFS_DEBUG_THRESH,
              "%s: firpwr=%d, rssi=%d, height=%d, prssi=%d, inband=%d, relpwr=%d, relstep=%d, maxlen=%d\n", __func__,
              pe.firpwr, pe.rssi, pe.height, pe.prssi, pe.inband, pe.relpwr, pe.relstep, pe.maxlen);
  // The hook may report a fast clock through this variable. Without a hook it stays 0 and the
  // duration multiplier below becomes 80; a fast clock gives 72.
  int is_fastclk = 0;
  if (ic->ic_dfs_enable) ic->ic_dfs_enable(ic, &is_fastclk, &pe);
  DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "Enabled radar detection on channel %d\n", chan->ic_freq);
  dfs->dur_multiplier = is_fastclk ? 72 : 80;
  DFS_DPRINTK(dfs, DFS_DEBUG_THRESH, "%s: duration multiplier is %d\n", __func__, dfs->dur_multiplier);
  return STATUS_SUCCESS;
}

// Changes one threshold both in the state of the current channel and in the hardware. Returns 0
// only when there is no instance or the current state index is out of range.
int dfs_set_thresholds(ieee80211_radio* ic, ULONG threshtype, ULONG value) {
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: ic_dfs is NULL\n", __func__);
    return 0;
  }
  if (dfs->dfs_curchan_radindex >= DFS_NUM_RADAR_STATES) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: chanindex = %d, DFS_NUM_RADAR_STATES=%d\n", __func__,
                dfs->dfs_curchan_radindex, DFS_NUM_RADAR_STATES);
    return 0;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: threshtype=%d, value=%d\n", __func__, threshtype, value);
  radar_thresholds et;
  // Two copies are kept apart: rs is the stored state, et is what goes to the hook. With type 2
  // and value 10, rs->rssi and et.rssi become 10 while the other seven fields of et stay
  // DFS_THRESH_UNCHANGED, so the call carries a single new value.
  et.firpwr = et.rssi = et.height = et.prssi = DFS_THRESH_UNCHANGED;
  et.inband = et.relpwr = et.relstep = et.maxlen = DFS_THRESH_UNCHANGED;
  radar_thresholds* rs = &dfs->dfs_radar[dfs->dfs_curchan_radindex].rs_thresholds.rs_param;
  switch (threshtype) {
    case 1: rs->firpwr = et.firpwr = value; break;
    case 2: rs->rssi = et.rssi = value; break;
    case 3: rs->height = et.height = value; break;
    case 4: rs->prssi = et.prssi = value; break;
    case 5: rs->inband = et.inband = value; break;
    case 7: rs->relpwr = et.relpwr = value; break;
    case 8: rs->relstep = et.relstep = value; break;
    case 9: rs->maxlen = et.maxlen = value; break;
    // An unknown type, 6 among them, is only logged. The hook is still called, with every field
    // marked unchanged, and the function returns 1.
    default: DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: unknown threshtype (%d)\n", __func__, threshtype); break;
  }
  int is_fastclk = 0;
  if (ic->ic_dfs_enable) ic->ic_dfs_enable(ic, &is_fastclk, &et);
  return 1;
}

// The buffer must hold DFS_NUM_THRESHOLDS values, because all of it is cleared first. If the radio
// has no hook the caller gets zeros and still a return of 1.
int dfs_get_thresholds(ieee80211_radio* ic, ULONG* param) {
  RtlZeroMemory(param, DFS_NUM_THRESHOLDS * sizeof(ULONG));
  if (ic->ic_dfs_get_thresholds) ic->ic_dfs_get_thresholds(ic, param);
  return 1;
}

ULONG dfs_get_cac_state(ieee80211_radio* ic, PVOID unused, ULONG* out) {
  (void)unused;
  // The result is the whole dfs_proc_phyerr flag word, in which dfs_radar_enable and the detect
  // requests set DFS_RADAR_EN. It is both returned and stored through out, which may be null.
  ULONG v = (ic != nullptr && ic->ic_dfs != nullptr) ? static_cast<ULONG>(ic->ic_dfs->dfs_proc_phyerr) : 0;
  if (out != nullptr) *out = v;
  return v;
}

// The first running or CAC-waiting access-point or ad-hoc vap decides the result, and later ones
// are not looked at. With a station, then an access point without a channel, then one on a real
// channel, the station is skipped, the second ends the walk and the result is null.
ieee80211_channel* dfs_get_radar_detecting_channel(ieee80211_radio* ic) {
  ieee80211_channel* found = nullptr;
  bool p2p_go = false;
  // The vap list changes under the radio's vap lock; only pointers are read under it.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr; vap = vap->iv_next) {
    if (vap->iv_ic != ic) continue;
    // Radar is watched for while the vap runs and while it waits out its channel-availability check.
    if ((vap->iv_flags_ext2 & IEEE80211_FEXT2_VAP_READY) == 0 && (vap->iv_dfs_flags & IEEE80211_DFS_F_CAC_RUNNING) == 0)
      continue;
    if (vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_IBSS) continue;
    // A P2P vap ends the search with no channel. Only a flag is set here, so that the message is
    // printed after the spin lock has been released.
    if (vap->iv_create_flags & (IEEE80211_P2PDEV_VAP | IEEE80211_P2PGO_VAP | IEEE80211_P2PCLI_VAP)) {
      p2p_go = true;
      break;
    }
    // Not associated: no channel (null or the any-channel marker).
    if (ieee80211_chan_is_real(vap->iv_bsschan)) found = vap->iv_bsschan;
    break;
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  if (p2p_go) {
    MpLogPrint(0, nullptr, nullptr,
               "%s: Do not create P2P GO in the DFS channel, since it does not support radar detection\n", __func__);
  }
  return found;
}

ULONG dfs_get_dfsdomain(ieee80211_radio* ic) { return ic->ic_dfs != nullptr ? ic->ic_dfs->dfsdomain : 0; }

// A radio without an instance reports 0, the same value as one whose NOL use is switched off.
ULONG dfs_get_usenol(ieee80211_radio* ic) { return ic->ic_dfs != nullptr ? ic->ic_dfs->dfs_rinfo_rn_use_nol : 0; }

void dfs_clear_stats(ieee80211_radio* ic) {
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) return;
  RtlZeroMemory(&dfs->ath_dfs_stats, sizeof(dfs->ath_dfs_stats));
  // The timestamp is part of the block just cleared, so it has to be written after the zeroing.
  dfs->ath_dfs_stats.last_reset_tstamp = dfs_get_tsf64(ic);
}

// Lists the subchannels of the radio's current operation, which the hook supplies; the chan
// argument plays no part in the choice. Nothing happens unless NOL use is exactly 1.
void dfs_channel_mark_radar(cvn_dfs* dfs, ieee80211_channel* chan) {
  (void)chan;
  if (dfs == nullptr) return;
  ieee80211_radio* ic = dfs->ic;
  if (dfs->dfs_rinfo_rn_use_nol != 1 || !dfs_radio_is_ap_or_adhoc(ic)) return;
  ieee80211_subchannel_list sub;
  // Without the hook the count stays 0, so no channel is marked and only dfs_nol_update runs.
  RtlZeroMemory(&sub, sizeof(sub));
  if (ic->ic_radio_default_hook) ic->ic_radio_default_hook(ic, &sub);
  // The count is filled in by the hook, so it is capped at 4 before it indexes the list: a count
  // of 6 still reads only entries 0 to 3.
  ULONG n = sub.count < 4 ? sub.count : 4;
  for (ULONG i = 0; i < n; i++) {
    ieee80211_channel* c = sub.chans[i];
    if (c == nullptr) {
      MpLogPrint(0, nullptr, nullptr, "%s: NULL channel\n", __func__);
      continue;
    }
    // The channel carries the radar flag and also gets a timed entry, with the timeout in force
    // now. The list is then updated once, after all subchannels are in.
    c->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
    dfs_nol_addchan(dfs, c, dfs->dfs_nol_timeout);
  }
  dfs_nol_update(dfs);
}

// ---------------------------------------------------------------------------------------------------------------
// The radar task. The pending bit is taken with one atomic test-and-set so that intake and the task cannot both
// miss arming it; the task clears it and re-arms itself when events arrived while it ran.
void dfs_schedule_radar_task(cvn_dfs* dfs) {
  // InterlockedOr returns the old value, so only the caller that turns the bit from 0 to 1 sets
  // the timer; others find it set and leave the run to that one. The delay of 0 asks for the task
  // at once.
  if ((InterlockedOr(&dfs->dfs_radar_task_pending, 1) & 1) == 0) MpTimerSet(&dfs->dfs_radar_task_timer, 0);
}

void dfs_radar_task(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3) {
  (void)sys1;
  (void)sys2;
  (void)sys3;
  ieee80211_radio* ic = static_cast<ieee80211_radio*>(context);
  cvn_dfs* dfs = ic->ic_dfs;
  if (dfs == nullptr) return;
  // The sequence is sampled before any event is processed, so that an event arriving during the
  // run makes the comparison at the end differ.
  LONG seq = ReadAcquire(&dfs->dfs_event_seq);
  // A channel set earlier as the detecting one takes precedence; the walk over the vaps is the
  // fallback.
  ieee80211_channel* chan = dfs_detecting_chan(dfs);
  if (chan == nullptr) chan = dfs_get_radar_detecting_channel(ic);
  // A test radar is for the channel watched now: with none, it is dropped rather than reported on whatever
  // channel the radio watches later.
  if (!dfs_chan_needs_radar(chan) && InterlockedExchange(&dfs->dfs_bangradar, 0) != 0) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: no radar-detecting channel, test radar dropped\n", __func__);
  }
  if (chan != nullptr && dfs_process_radarevent(dfs, chan)) {
    if (dfs->dfs_rinfo_rn_use_nol == 1) dfs_channel_mark_radar(dfs, chan);
    if (ic->ic_dfs_mark) ic->ic_dfs_mark(ic, chan);
  }
  // The bit must be cleared before the queue is checked again. In the reverse order, an event
  // arriving between the check and the clear would find the bit set, would not arm the timer and
  // would wait until some later event.
  InterlockedAnd(&dfs->dfs_radar_task_pending, ~1);
  // Both conditions are needed: a changed sequence with an empty queue means this run already
  // consumed the newcomers, so another one would have nothing to do.
  if (ReadAcquire(&dfs->dfs_event_seq) != seq && !dfs_event_list_empty(&dfs->dfs_radarq)) {
    dfs_schedule_radar_task(dfs);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Control requests.
static ULONG dfs_read_u32(const void* p) {
  ULONG v;
  // Copied bytewise because request buffers carry no promise of ULONG alignment.
  RtlCopyMemory(&v, p, sizeof(v));
  return v;
}

static void dfs_write_u32(void* p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }

// For outputs, outsize is the room on entry; each request that passes this check then overwrites
// it with the size it returns.
static bool dfs_out_ok(PVOID outdata, ULONG* outsize, ULONG need) {
  return outdata != nullptr && outsize != nullptr && *outsize >= need;
}

static bool dfs_in_ok(PVOID indata, ULONG insize, ULONG need) { return indata != nullptr && insize >= need; }

// Serves the control requests by id. Each case checks its own buffers before touching them, and a
// short or null buffer, an unknown id or a missing instance gives STATUS_INVALID_PARAMETER with
// nothing changed.
NTSTATUS dfs_control(ieee80211_radio* ic, ULONG id, PVOID indata, ULONG insize, PVOID outdata, ULONG* outsize) {
  cvn_dfs* dfs = ic != nullptr ? ic->ic_dfs : nullptr;
  if (dfs == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s DFS is null\n", __func__);
    return STATUS_INVALID_PARAMETER;
  }
  switch (id) {
    case DFS_MUTE_TIME:
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      // The value is kept multiplied by 1000, so an input of 5 is stored as 5000.
      dfs->dfs_mute_time = dfs_read_u32(indata) * 1000;
      return STATUS_SUCCESS;

    case DFS_SET_THRESH: {
      if (!dfs_in_ok(indata, insize, 32)) {
        DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: insize=%d, expected=%d bytes, indata=%p\n", __func__, insize, 32,
                    indata);
        return STATUS_INVALID_PARAMETER;
      }
      // The input is eight consecutive ULONGs, and this table maps position to threshold type.
      // Type 6 does not exist, so the sixth value, at byte offset 20, goes to type 7.
      static const ULONG types[8] = {1, 2, 3, 4, 5, 7, 8, 9};
      const UCHAR* in = static_cast<const UCHAR*>(indata);
      int ok = 1;
      for (int i = 0; i < 8; i++) ok &= dfs_set_thresholds(ic, types[i], dfs_read_u32(in + 4 * i));
      return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    case DFS_GET_THRESH: {
      if (!dfs_out_ok(outdata, outsize, 32)) return STATUS_INVALID_PARAMETER;
      ULONG param[DFS_NUM_THRESHOLDS];
      dfs_get_thresholds(ic, param);
      *outsize = 32;
      RtlCopyMemory(outdata, param, 32);
      return STATUS_SUCCESS;
    }

    // Reading this setting has a side effect: it also prints the phy-error counters and the event
    // log and then resets them, so two reads in a row do not show the same statistics.
    case DFS_GET_USENOL: {
      if (!dfs_out_ok(outdata, outsize, 4)) return STATUS_INVALID_PARAMETER;
      *outsize = 4;
      dfs_write_u32(outdata, dfs->dfs_rinfo_rn_use_nol);
      MpLogPrint(0, nullptr, nullptr, "%s:#Phyerr=%d, #false detect=%d, #queued=%d\n", __func__, dfs->dfs_phyerr_count,
                 dfs->dfs_phyerr_reject_count, dfs->dfs_phyerr_queued_count);
      MpLogPrint(0, nullptr, nullptr, "%s:dfs_phyerr_freq_min=%d, dfs_phyerr_freq_max=%d\n", __func__,
                 dfs->dfs_phyerr_freq_min, dfs->dfs_phyerr_freq_max);
      MpLogPrint(0, nullptr, nullptr, "%s:Total radar events detected=%d, entries in the radar queue follows:\n",
                 __func__, dfs->dfs_event_log_count);
      // The count may exceed the number of log slots, so it is capped before it indexes radar_log.
      ULONG n = dfs->dfs_event_log_count < DFS_EVENT_LOG_SIZE ? dfs->dfs_event_log_count : DFS_EVENT_LOG_SIZE;
      for (ULONG i = 0; i < n; i++) {
        const dfs_event_log& r = dfs->radar_log[i];
        MpLogPrint(0, nullptr, nullptr, "ts=%llu diff_ts=%u rssi=%u dur=%u\n", static_cast<unsigned long long>(r.ts),
                   r.diff_ts, r.rssi, r.dur);
      }
      dfs->dfs_event_log_count = 0;
      dfs->dfs_phyerr_count = 0;
      dfs->dfs_phyerr_reject_count = 0;
      dfs->dfs_phyerr_queued_count = 0;
      dfs->dfs_phyerr_freq_min = 0x7FFFFFFF;
      dfs->dfs_phyerr_freq_max = 0;
      return STATUS_SUCCESS;
    }

    case DFS_SET_USENOL:
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      dfs->dfs_rinfo_rn_use_nol = dfs_read_u32(indata);
      return STATUS_SUCCESS;

    case DFS_RADARDETECTS:
      if (!dfs_out_ok(outdata, outsize, 4)) return STATUS_INVALID_PARAMETER;
      *outsize = 4;
      dfs_write_u32(outdata, dfs->ath_dfs_stats.num_radar_detects);
      return STATUS_SUCCESS;

    case DFS_BANGRADAR:
      // The flag is raised before the timer is set, so the task finds it when it runs. The timer
      // is set even if the pending bit was already on.
      InterlockedExchange(&dfs->dfs_bangradar, 1);
      InterlockedOr(&dfs->dfs_radar_task_pending, 1);
      MpTimerSet(&dfs->dfs_radar_task_timer, 0);
      return STATUS_SUCCESS;

    case DFS_SHOW_NOL:
      dfs_print_nol(dfs);
      return STATUS_SUCCESS;

    case DFS_DISABLE_DETECT:
      // Two things change together: the flag bit in dfs_proc_phyerr and the radio's ignore-radar
      // flag. DFS_ENABLE_DETECT reverses both.
      InterlockedAnd(&dfs->dfs_proc_phyerr, ~static_cast<LONG>(DFS_RADAR_EN));
      ic->ic_radar_flags |= IEEE80211_RADAR_IGNORE;
      MpLogPrint(0, nullptr, nullptr, "%s enable detects, ignore_dfs %d\n", __func__,
                 (ic->ic_radar_flags & IEEE80211_RADAR_IGNORE) ? 1 : 0);
      return STATUS_SUCCESS;

    case DFS_ENABLE_DETECT:
      InterlockedOr(&dfs->dfs_proc_phyerr, static_cast<LONG>(DFS_RADAR_EN));
      ic->ic_radar_flags &= static_cast<UCHAR>(~IEEE80211_RADAR_IGNORE);
      MpLogPrint(0, nullptr, nullptr, "%s enable detects, ignore_dfs %d\n", __func__,
                 (ic->ic_radar_flags & IEEE80211_RADAR_IGNORE) ? 1 : 0);
      return STATUS_SUCCESS;

    case DFS_DISABLE_FFT:
      MpLogPrint(0, nullptr, nullptr, "%s TODO disable FFT val=0x%x \n", __func__, 0);
      return STATUS_SUCCESS;

    case DFS_ENABLE_FFT:
      MpLogPrint(0, nullptr, nullptr, "%s TODO enable FFT val=0x%x \n", __func__, 0);
      return STATUS_SUCCESS;

    case DFS_SET_DEBUG_LEVEL: {
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      ULONG v = dfs_read_u32(indata);
      dfs->dfs_debug_mask = v;
      MpLogPrint(0, nullptr, nullptr, "%s debug level now = 0x%x \n", __func__, v);
      // The debug mask also controls event logging: it is on exactly while the DFS_DEBUG_THRESH
      // bit is set.
      dfs->dfs_event_log_on = (v & DFS_DEBUG_THRESH) ? 1 : 0;
      return STATUS_SUCCESS;
    }

    case DFS_GET_NOL: {
      if (!dfs_out_ok(outdata, outsize, DFS_NOL_EXCHANGE_BYTES)) return STATUS_INVALID_PARAMETER;
      *outsize = DFS_NOL_EXCHANGE_BYTES;
      UCHAR* out = static_cast<UCHAR*>(outdata);
      // The reply is a 4-byte count followed by the entries. Clearing the whole block keeps unused
      // entries at zero instead of returning old buffer contents.
      RtlZeroMemory(out, DFS_NOL_EXCHANGE_BYTES);
      int n = 0;
      dfs_get_nol(dfs, reinterpret_cast<dfs_nol_exchange_entry*>(out + 4), &n, DFS_NOL_EXCHANGE_MAX);
      dfs_write_u32(out, static_cast<ULONG>(n));
      dfs_print_nol(dfs);
      return STATUS_SUCCESS;
    }

    case DFS_SET_NOL: {
      if (!dfs_in_ok(indata, insize, DFS_NOL_EXCHANGE_BYTES)) return STATUS_INVALID_PARAMETER;
      const UCHAR* in = static_cast<const UCHAR*>(indata);
      // The count comes from the tool: never read more entries than the input holds.
      ULONG n = dfs_read_u32(in);
      // The leading 4 bytes hold the count, so only the rest is divided into entries. The size
      // check above comes first and keeps this subtraction from wrapping.
      ULONG room = (insize - 4) / sizeof(dfs_nol_exchange_entry);
      if (n > room) n = room;
      if (n > DFS_NOL_EXCHANGE_MAX) n = DFS_NOL_EXCHANGE_MAX;
      dfs_set_nol(dfs, reinterpret_cast<const dfs_nol_exchange_entry*>(in + 4), static_cast<int>(n));
      return STATUS_SUCCESS;
    }

    case DFS_SET_FALSE_RSSI_THRES:
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      dfs->dfs_phyerr_false_rssi_thres = dfs_read_u32(indata);
      MpLogPrint(0, nullptr, nullptr, "%s false RSSI threshold now = 0x%x \n", __func__,
                 dfs->dfs_phyerr_false_rssi_thres);
      return STATUS_SUCCESS;

    case DFS_SET_PEAK_MAG:
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      dfs->dfs_phyerr_false_peak_mag = dfs_read_u32(indata);
      MpLogPrint(0, nullptr, nullptr, "%s peak_mag now = 0x%x \n", __func__, dfs->dfs_phyerr_false_peak_mag);
      return STATUS_SUCCESS;

    case DFS_IGNORE_CAC:
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      if (dfs_read_u32(indata) != 0) {
        ic->ic_radar_flags |= IEEE80211_RADAR_SKIP_CAC;
      } else {
        ic->ic_radar_flags &= static_cast<UCHAR>(~IEEE80211_RADAR_SKIP_CAC);
      }
      MpLogPrint(0, nullptr, nullptr, "%s ignore cac = 0x%x \n", __func__,
                 (ic->ic_radar_flags & IEEE80211_RADAR_SKIP_CAC) ? 1 : 0);
      return STATUS_SUCCESS;

    case DFS_SET_NOL_TIMEOUT: {
      if (!dfs_in_ok(indata, insize, 4)) return STATUS_INVALID_PARAMETER;
      ULONG v = dfs_read_u32(indata);
      // An input of 0 restores the default timeout. The new value is used by later calls of
      // dfs_channel_mark_radar.
      dfs->dfs_nol_timeout = v != 0 ? v : DFS_NOL_TIMEOUT_S;
      MpLogPrint(0, nullptr, nullptr, "%s nol timeout = %d sec \n", __func__, dfs->dfs_nol_timeout);
      return STATUS_SUCCESS;
    }

    // Acts out a detection at once, without the queue or the radar task: it takes the same marking
    // and notification steps as dfs_radar_task does after a positive result.
    case DFS_FAKE_RADAR: {
      ieee80211_channel* chan = dfs_get_radar_detecting_channel(ic);
      // Set even when it is null, which clears the earlier choice, so the radar task falls back to
      // walking the vaps.
      dfs_set_detecting_chan(dfs, chan);
      if (chan == nullptr) {
        MpLogPrint(0, nullptr, nullptr, "%s: NULL channel\n", "dfs_fake_radar");
        return STATUS_SUCCESS;
      }
      if (dfs->dfs_rinfo_rn_use_nol == 1) dfs_channel_mark_radar(dfs, chan);
      // The hook is told of the radar whatever the NOL setting is; only the listing above depends
      // on it.
      if (ic->ic_dfs_mark) ic->ic_dfs_mark(ic, chan);
      return STATUS_SUCCESS;
    }

    default:
      return STATUS_INVALID_PARAMETER;
  }
}
