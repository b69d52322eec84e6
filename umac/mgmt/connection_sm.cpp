// The connection state machine. Its behaviour is the transition table below (one row per transition); entry and
// exit routines start and stop scans, the association machine and the roam check, and the scan events, the
// association machine's reports and the two timers only post events.
#include "umac/mgmt/connection_sm.h"

#include <cstdarg>

#include "core/os_services.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/sm_table.h"

// The entries are matched to the struct's fields by position, so a new field needs its function at
// the same place here.
const wlan_connection_sm_ops wlan_connection_sm_production = {
    wlan_scan_start,           wlan_scan_cancel,          wlan_scan_in_progress,
    wlan_scan_get_last_scan_time, wlan_scan_get_last_full_scan_time, wlan_candidate_list_build,
    wlan_candidate_list_count, wlan_candidate_list_get,   wlan_candidate_list_free,
    wlan_mlme_stop_bss,
};
// A writable copy of the production table. The scan, candidate list and BSS stop calls listed in
// it go through this copy, so replacing a pointer here redirects the machine without touching its
// code.
wlan_connection_sm_ops wlan_connection_sm_calls = wlan_connection_sm_production;

// Needs a machine whose vap is already set, since the vap is what the print is filtered by.
#define CSM_PRINT(sm, ...) IEEE80211_DPRINTF((sm)->vap, IEEE80211_MSG_STATE, __VA_ARGS__)

using namespace wlan_sm;

namespace {

// Indexed by event number: the order has to follow the WLAN_CONNECTION_EVENT values, or the
// engine's debug prints show the wrong name.
const char* kEventNames[WLAN_CONNECTION_EVENT_COUNT] = {
    "NONE",         "CONNECT_REQUEST", "DISCONNECT_REQUEST", "SCAN_END",       "ASSOC_SUCCESS",
    "ASSOC_FAILED", "BGSCAN_START",    "DISCONNECTED",       "SCAN_CANCELLED", "SCAN_START",
    "SCAN_RESTART", "ROAM_CHECK",      "SCAN_FOREIGN_CHANNEL"};

const wlan_connection_sm_ops& calls() { return wlan_connection_sm_calls; }

// The clock is cut to 32 bits and wraps after about 49.7 days. Intervals taken as a ULONG
// difference stay right across the wrap: a start at 0xFFFFFF00 and a now of 0x100 give 0x200, that
// is 512 ms.
ULONG now_ms() { return (ULONG)wlan_sm_now_ms(); }


// Hands the registered handler a snapshot built on the stack, so the handler must not keep the
// pointer. Besides type and reason it carries the reason and status of the last association event
// and the current entry, which is why callers update those before they report.
void report(wlan_connection_sm* sm, ULONG type, ULONG reason) {
  wlan_connection_sm_event_info ev = {type, reason, sm->last_assoc_event.reason, sm->cur_bss_entry,
                                      sm->last_assoc_event.last_status};
  // Without a registered handler the report is dropped; nothing queues it for later.
  if (sm->handler != nullptr) sm->handler(sm, sm->handler_arg, &ev);
}

bool reconnecting(wlan_connection_sm* sm) { return has_flag(sm, WLAN_CONNECTION_SM_FLAG_RECONNECTING); }

// An entry marked bad within the hold time is skipped.
bool held_bad(wlan_connection_sm* sm, ieee80211_scan_entry* se) {
  // Zero means the entry was never marked. With the default hold of 30000 ms, an entry marked at
  // 100000 is still held at 130000 (difference 30000) and free again at 130001.
  const ULONGLONG marked = scan_entry_locked_read(se, &ieee80211_scan_entry::se_bad_ap_time);
  return marked != 0 && (ULONGLONG)now_ms() - marked <= sm->bad_ap_timeout_ms;
}

// Starts the hold time that held_bad measures. A null entry is accepted, because callers pass
// cur_bss_entry, which may be unset.
void mark_bad(ieee80211_scan_entry* se) {
  if (se == nullptr) return;
  // The mark is the BSS's, read by every vap's candidate list under the entry's frame lock.
  const ULONGLONG now = now_ms();
  NdisAcquireSpinLock(&se->se_frame_lock);
  se->se_status = 1;
  se->se_bad_ap_time = now;
  NdisReleaseSpinLock(&se->se_frame_lock);
}

// Frees the list only when the flag says the machine holds it, so a second call does nothing. The
// flag and the list have to change together.
void drop_candidates(wlan_connection_sm* sm) {
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_CANDIDATES_HELD)) calls().candidate_free(sm->vap);
  clear_flag(sm, WLAN_CONNECTION_SM_FLAG_CANDIDATES_HELD);
}

// Rebuilds the candidate list; the list stays held when one candidate is not held bad. Returns the count kept.
ULONG rebuild_candidate_list(wlan_connection_sm* sm) {
  // The old list has to go before a new one is built, since the build would otherwise replace a
  // list still marked as held.
  drop_candidates(sm);
  const ULONG max_age = ieee80211_mlme_age_ms(nullptr, calls().last_full_scan_time(sm->vap));
  // The current entry is given to the builder only while associated; during a reconnection
  // cur_bss_entry still points to the lost AP, which must not count as the current link.
  ieee80211_scan_entry* current =
      has_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED) ? sm->cur_bss_entry : nullptr;
  // The builder puts entries held bad into the list as well; the loop below only asks whether at
  // least one is not held. With three candidates of which only the third is free, the list is kept
  // and the count returned is 3, not 1.
  calls().candidate_build(sm->vap, 1, current, max_age, 1);
  sm->candidate_count = calls().candidate_count(sm->vap);
  bool usable = false;
  for (ULONG i = 0; i < sm->candidate_count; ++i) {
    ieee80211_scan_entry* se = calls().candidate_get(sm->vap, i);
    // A missing entry ends the search; if no usable one came before it, the list is freed and the
    // result is 0, as for an empty scan table.
    if (se == nullptr) {
      CSM_PRINT(sm, "%s candidate list corrupted! index=%d/%d\n", __func__, (int)i, (int)sm->candidate_count);
      break;
    }
    if (!held_bad(sm, se)) {
      usable = true;
      break;
    }
  }
  // The flag was cleared by drop_candidates and is not set here, so the list is freed directly.
  // The count goes to 0 with it, so that callers do not index a freed list.
  if (!usable) {
    calls().candidate_free(sm->vap);
    sm->candidate_count = 0;
  } else {
    set_flag(sm, WLAN_CONNECTION_SM_FLAG_CANDIDATES_HELD);
    sm->candidate_index = 0;
  }
  return sm->candidate_count;
}

// cur_bss_entry owns one reference, taken in connecting_entry. It is given back here and the
// pointer cleared, so a repeated call is harmless.
void release_current(wlan_connection_sm* sm) {
  if (sm->cur_bss_entry != nullptr) wlan_scan_entry_remove_reference(sm->cur_bss_entry);
  sm->cur_bss_entry = nullptr;
}

// No entry reads as 0, which the callers' threshold checks treat as a weak signal.
LONG entry_rssi(ieee80211_scan_entry* se) { return se != nullptr ? wlan_scan_entry_rssi(se) : 0; }

// The scan request every scan of the machine starts from.
ULONG fill_scan_request(wlan_connection_sm* sm, ieee80211_scan_params* p, ULONG high_priority, ULONG joined,
                        ULONG peers, ieee80211_ssid_entry* ssids) {
  ieee80211_vap* vap = sm->vap;
  // The count is capped to the size of the caller's array. If the SSID list cannot be read, the
  // count drops to 0, so the request does not name entries that were never filled in.
  ULONG nssid = vap->iv_des_nssid < IEEE80211_SCAN_MAX_SSID ? vap->iv_des_nssid : IEEE80211_SCAN_MAX_SSID;
  if (wlan_get_desired_ssidlist(vap, ssids, IEEE80211_SCAN_MAX_SSID) != 0) nssid = 0;
  static_assert(sizeof(ieee80211_ssid_entry) == sizeof(ieee80211_scan_ssid), "same SSID entry layout");
  wlan_set_default_scan_parameters(vap, p, IEEE80211_M_STA, 1, high_priority, joined, 1, nssid, ssids, peers);
  return nssid;
}

// The request points into buf instead of copying it, so buf must hold 256 bytes and stay valid
// until the caller has handed the request to the scanner. When there are no elements, or reading
// them fails, the request keeps its defaults.
void add_probe_elements(wlan_connection_sm* sm, ieee80211_scan_params* p, UCHAR* buf) {
  ULONG len = 0;
  if (wlan_mlme_get_optie(sm->vap, buf, &len, 256) == 0 && len != 0) {
    p->ie_data = buf;
    p->ie_len = len;
  }
}

// Sends the connection-lost report once while reconnecting.
void report_loss_once(wlan_connection_sm* sm) {
  // LOSS_REPORTED is what makes this happen once: it is cleared when an association succeeds, so
  // the next loss is reported again. On a first connection there is no link to lose and nothing is
  // sent.
  if (reconnecting(sm) && !has_flag(sm, WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED)) {
    report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST, 0);
    set_flag(sm, WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED);
  }
}

// Only records the reason and names the next state; the report itself goes out from init_entry,
// which sends final_reason with CONNECTION_DOWN.
UCHAR give_up(wlan_connection_sm* sm) {
  sm->final_reason = reconnecting(sm) ? WLAN_CONNECTION_SM_RECONNECT_FAILED : WLAN_CONNECTION_SM_CONNECT_FAILED;
  return WLAN_CONNECTION_STATE_INIT;
}

// After a scan that found nothing or candidates that ran out: scan again within the time limit, else end.
UCHAR check_timeout(wlan_connection_sm* sm) {
  // A first connection is timed from wlan_connection_sm_start, a reconnection from the moment the
  // link was lost. With the defaults and a loss at 10000, a check at 12500 gives 2500: over the
  // 2000 ms delay, so the loss is reported, but within 6000, so it scans again. At 16001 it gives
  // up.
  const ULONG now = now_ms();
  ULONG limit, since;
  if (reconnecting(sm)) {
    limit = sm->reconnect_timeout_ms;
    since = now - sm->link_loss_time_ms;
    // The loss is held back for the delay, so a quick reconnection never shows the handler a lost
    // link. It comes before the limit check, so that a lost report precedes the final down report.
    if (since > sm->connection_lost_delay_ms) report_loss_once(sm);
  } else {
    limit = sm->connect_timeout_ms;
    since = now - sm->start_time_ms;
  }
  if (since > limit) {
    const bool re = reconnecting(sm);
    CSM_PRINT(sm, "%s %sconnect time out\n", __func__, re ? "re" : " ");
    return give_up(sm);
  }
  CSM_PRINT(sm, "%s scan restart \n", __func__);
  return WLAN_CONNECTION_STATE_SCAN;
}

// Used after a link loss: goes straight to a known candidate if the scan table has a usable one,
// and scans only when it does not.
UCHAR connect_or_scan(wlan_connection_sm* sm) {
  return rebuild_candidate_list(sm) != 0 ? WLAN_CONNECTION_STATE_CONNECTING : WLAN_CONNECTION_STATE_SCAN;
}

// Non-zero when no end of the machine's scan will come: none runs (its start failed, or it ended), or the cancel
// was refused. A cancel of a scan that no longer runs may still be accepted while another scan of the radio runs,
// and waiting for its end would never finish.
int cancel_scan(wlan_connection_sm* sm) {
  if (ReadAcquire(&sm->scan_active) == 0) return 1;
  return calls().scan_cancel(sm->vap, sm->requestor, (ULONG)ReadAcquire(&sm->scan_id), 0);
}

// ----- States ------------------------------------------------------------------------------------------------------
void init_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  CSM_PRINT(sm, "%s.\n", __func__);
  calls().stop_bss(sm->vap, 4);
  drop_candidates(sm);
  sm->candidate_count = 0;
  sm->candidate_index = 0;
  release_current(sm);
  // Keeps SYNC_ASSOC, which is a setting and not part of an attempt, and every bit from bit 9 up;
  // the other low nine bits are cleared.
  InterlockedAnd(&sm->flags, (LONG)(WLAN_CONNECTION_SM_FLAG_SYNC_ASSOC | ~0x1FFu));
  // A zero address matches no real BSSID, so the next success is reported as a new connection
  // rather than as a reset.
  RtlZeroMemory(sm->prev_bssid, 6);
  // Comes last, so the handler finds the machine already cleaned up. The entry was released above,
  // so this report carries a null current entry.
  report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, sm->final_reason);
}

// Starts the scan for a first connection or a reconnection. Its outcome arrives later as an event;
// a start that fails arms the timer for SCAN_RESTART, which enters this state again until
// scan_restart stops the retries.
void scan_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  auto* p = (ieee80211_scan_params*)ieee80211_osdev_zalloc(sm->osdev, sizeof(ieee80211_scan_params));
  if (p == nullptr) return;
  ieee80211_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID] = {};
  UCHAR ies[256];
  fill_scan_request(sm, p, 1, 0, 0, ssids);
  p->min_dwell_time_active = 100;
  p->max_dwell_time_active = 100;
  add_probe_elements(sm, p, ies);
  // Replaces the default flags outright, whereas bgscan_entry adds the same bits to them.
  p->flags = 0x8E;
  p->scan_mode = (sm->vap->iv_options & 0x10) ? 3 : 1;
  ULONG priority = 1;
  // The callback may change the request and its priority. It sees the number of scans started
  // before this one, so 0 for the first since the last connection. The channel fields are written
  // after it, so changes it makes to them do not last.
  if (sm->scan_param_cb != nullptr) sm->scan_param_cb(sm, sm->scan_param_arg, sm->scans_started, p, &priority);
  CSM_PRINT(sm, "%s scan_start number of channels %d\n", __func__, (int)sm->channel_count);
  sm->scans_started++;
  // The count field is a byte: 200 channels pass as 200, while 255 or more are cut to 254 instead
  // of wrapping. With no channels set the list is null and the count 0.
  p->num_channels = (UCHAR)(sm->channel_count < 255 ? sm->channel_count : 254);
  p->chan_list = sm->channel_count != 0 ? sm->channels : nullptr;
  bool failed = false;
  // Another scan on the vap counts as a failed start and goes through the same delayed retry.
  if (calls().scan_in_progress(sm->vap)) {
    CSM_PRINT(sm, "%s scan_start failed - scan ongoing \n", __func__);
    failed = true;
  } else {
    ULONG id = 0;
    // Set before the start, because the scan handler clears it: set afterwards, it could overwrite
    // the end of a scan that finished at once and leave cancel_scan waiting for an end that has
    // already come.
    InterlockedExchange(&sm->scan_active, 1);
    if (calls().scan_start(sm->vap, p, sm->requestor, priority, &id) != 0) {
      InterlockedExchange(&sm->scan_active, 0);
      CSM_PRINT(sm, "%s scan_start failed\n", __func__);
      failed = true;
    } else {
      InterlockedExchange(&sm->scan_id, (LONG)id);
    }
  }
  if (failed) {
    // The retry goes through the timer, not a direct restart, to leave time between attempts.
    // scan_failures counts failures in a row, and scan_restart gives up once it reaches the limit.
    arm_timer(sm, WLAN_CONNECTION_EVENT_SCAN_RESTART, WLAN_CONNECTION_SM_SCAN_RESTART_MS);
    sm->scan_failures++;
  } else {
    sm->scan_failures = 0;
  }
  ieee80211_osdev_free(sm->osdev, p);
}

// Tries the candidate at candidate_index. connecting_failed advances the index and re-enters this
// state, so one pass through the list is a series of entries here.
void connecting_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  ieee80211_scan_entry* se = calls().candidate_get(sm->vap, sm->candidate_index);
  if (se == nullptr) {
    CSM_PRINT(sm, "%s candidate list corrupted! index=%d/%d\n", __func__, (int)sm->candidate_index,
              (int)sm->candidate_count);
    return;
  }
  // The previous BSSID is passed only when an entry is held from an earlier link or attempt; on a
  // fresh start there is none and null is passed.
  if (wlan_assoc_sm_start(sm->assoc_sm, se, sm->cur_bss_entry != nullptr ? sm->prev_bssid : nullptr) != 0) {
    CSM_PRINT(sm, "%s wlan_assoc_sm_start failed\n", __func__);
    // A start failure is turned into an ASSOC_FAILED event by a timer with no delay, so
    // connecting_failed handles it like a failed association and moves on. The code below still
    // makes this candidate current, since that is the entry connecting_failed marks bad.
    arm_timer(sm, WLAN_CONNECTION_EVENT_ASSOC_FAILED, 0);
  }
  ieee80211_scan_entry* old = sm->cur_bss_entry;
  // The new reference is taken before the old one is dropped. When the same AP is tried again both
  // are one entry, and the other order could free it in between.
  wlan_scan_entry_add_reference(se);
  sm->cur_bss_entry = se;
  if (old != nullptr) {
    wlan_scan_entry_remove_reference(old);
    // The move is announced only when the target differs from the previous entry, and by then
    // cur_bss_entry already names the new one.
    if (old != se) report(sm, WLAN_CONNECTION_SM_EVENT_ROAMING, 0);
  }
}

void connected_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  CSM_PRINT(sm, "%s.\n", __func__);
  // The roam check runs only where the radio enables it; without it no background scan is started
  // from here.
  if (sm->vap->iv_ic->ic_roam_check_enable) MpTimerSet(&sm->roam_check_timer, sm->roam_check_period_ms);
  // Remembers the BSSID for the next association: it is passed as the previous AP on a roam and
  // tells connecting_success whether the link came back to the same AP.
  wlan_vap_get_bssid(sm->vap, sm->prev_bssid);
  sm->scans_started = 0;
  clear_flag(sm, WLAN_CONNECTION_SM_FLAG_RECONNECTING);
}

// Also the exit of BGSCAN. The roam check callback re-arms its own timer, so it keeps running
// until it is cancelled here.
void connected_exit(void* ctx) { MpTimerCancel(&((wlan_connection_sm*)ctx)->roam_check_timer); }

// Looks for a better AP while the link stays up. It uses shorter or longer dwell and rest times
// from the settings, and marks the request as joined, unlike the scan in scan_entry.
void bgscan_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  auto* p = (ieee80211_scan_params*)ieee80211_osdev_zalloc(sm->osdev, sizeof(ieee80211_scan_params));
  if (p == nullptr) return;
  ieee80211_ssid_entry ssids[IEEE80211_SCAN_MAX_SSID] = {};
  UCHAR ies[256];
  // At or below the limit (20 by default) the scan is asked for with high priority. A missing
  // entry reads as 0 and so counts as weak.
  const bool weak = entry_rssi(sm->cur_bss_entry) <= (LONG)sm->bgscan_priority_rssi;
  fill_scan_request(sm, p, weak ? 1 : 0, 1, 1, ssids);
  p->min_dwell_time_active = sm->bgscan_min_dwell_ms;
  p->max_dwell_time_active = sm->bgscan_max_dwell_ms;
  p->min_rest_time = sm->bgscan_min_rest_ms;
  p->max_rest_time = sm->bgscan_max_rest_ms;
  p->idle_time = 0;  // word 9
  p->scan_mode = 0;
  p->repeat_count = 0;
  add_probe_elements(sm, p, ies);
  p->flags |= 0x8E;
  p->num_channels = (UCHAR)(sm->channel_count < 255 ? sm->channel_count : 254);
  p->chan_list = sm->channel_count != 0 ? sm->channels : nullptr;
  ULONG id = 0;
  // Same order as in scan_entry: the mark goes up before the start and comes down again if the
  // start fails.
  InterlockedExchange(&sm->scan_active, 1);
  if (calls().scan_start(sm->vap, p, sm->requestor, 1, &id) != 0) {
    InterlockedExchange(&sm->scan_active, 0);
    CSM_PRINT(sm, "%s scan_start failed\n", __func__);
  } else {
    InterlockedExchange(&sm->scan_id, (LONG)id);
  }
  ieee80211_osdev_free(sm->osdev, p);
}

// Stops the association machine and waits for its report. NO_DISASSOC, set from the flags of
// wlan_connection_sm_stop, leaves out the disassociation.
void disconnecting_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  const ULONG flags = has_flag(sm, WLAN_CONNECTION_SM_FLAG_NO_DISASSOC) ? 0 : WLAN_ASSOC_SM_STOP_DISASSOC;
  // An association machine that no longer runs never reports its stop: nothing is left to wait for.
  if (wlan_assoc_sm_stop(sm->assoc_sm, flags) != 0 && !wlan_assoc_sm_is_running(sm->assoc_sm))
    post(sm, WLAN_CONNECTION_EVENT_DISCONNECTED);
}

// Drops the old link first; the candidate list built before the roam stays held, and
// roam_disconnected connects to its head once the stop is reported. As in disconnecting_entry, the
// event is posted here when no report will come.
void roam_entry(void* ctx) {
  auto* sm = (wlan_connection_sm*)ctx;
  if (wlan_assoc_sm_stop(sm->assoc_sm, 0) != 0 && !wlan_assoc_sm_is_running(sm->assoc_sm))
    post(sm, WLAN_CONNECTION_EVENT_DISCONNECTED);
}

// ----- Actions ------------------------------------------------------------------------------------------------------
UCHAR connect_request(wlan_connection_sm* sm) {
  const ULONG elapsed = now_ms() - (ULONG)calls().last_scan_time(sm->vap);
  const ULONG d = wlan_aplist_get_desired_bssid_count(sm->vap);
  bool s = false;
  for (ULONG i = 0; i < d; ++i) {
    UCHAR* b = nullptr;
    static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The broadcast address stands for any AP, so it does not count as a specific BSSID.
    if (wlan_aplist_get_desired_bssid(sm->vap, i, &b) == 0 && b != nullptr && !RtlEqualMemory(b, kBroadcast, 6))
      s = true;
  }
  ieee80211_scan_info info{};
  wlan_scan_get_last_scan_info(sm->vap, &info);
  CSM_PRINT(sm,
            "%s event CONNECT_REQ: n_desired_bssid=%d, des_bssid_set=%d, elapsed=%d, scan_cache_valid_time=%d, "
            "last_scan_info.cancelled=%d\n",
            __func__, (int)d, (int)s, (int)elapsed, (int)sm->scan_cache_valid_ms,
            (int)((info.result & IEEE80211_SCAN_INFO_CANCELLED) != 0));
  // With a specific BSSID the table is tried whatever its age; if it yields no usable candidate,
  // the last line still falls back to a scan.
  if (elapsed > sm->scan_cache_valid_ms && !s) return WLAN_CONNECTION_STATE_SCAN;
  rebuild_candidate_list(sm);
  CSM_PRINT(sm, "%s event CONNECT_REQ: sm->candidate_aplist_count=%d\n", __func__, (int)sm->candidate_count);
  return sm->candidate_count != 0 ? WLAN_CONNECTION_STATE_CONNECTING : WLAN_CONNECTION_STATE_SCAN;
}

UCHAR scan_end(wlan_connection_sm* sm) {
  if (rebuild_candidate_list(sm) != 0) {
    CSM_PRINT(sm, "%s: found %d candidate APs\n", __func__, (int)sm->candidate_count);
    return WLAN_CONNECTION_STATE_CONNECTING;
  }
  CSM_PRINT(sm, "%s no candidate APs found\n", __func__);
  return check_timeout(sm);
}

UCHAR scan_started(wlan_connection_sm* sm) {
  // A running scan makes a pending SCAN_RESTART pointless; left armed, it would re-enter SCAN in
  // the middle of it.
  MpTimerCancel(&sm->timer);
  return WLAN_SM_STAY;
}

// The scan was ended by something else, so it is tried again after a delay. scan_failures is not
// touched, so cancelled scans do not use up the retry limit.
UCHAR scan_cancelled(wlan_connection_sm* sm) {
  arm_timer(sm, WLAN_CONNECTION_EVENT_SCAN_RESTART, WLAN_CONNECTION_SM_SCAN_RESTART_MS);
  return WLAN_SM_STAY;
}

UCHAR scan_restart(wlan_connection_sm* sm) {
  if (sm->scan_failures < WLAN_CONNECTION_SM_MAX_SCAN_FAILURES) return WLAN_SM_REENTER;
  // The loss goes out before the machine ends, so a handler sees the lost link before the final
  // down report even if the report delay had not yet passed.
  report_loss_once(sm);
  return give_up(sm);
}

UCHAR scan_foreign_channel(wlan_connection_sm* sm) {
  // Only a reconnection cuts its scan short for a candidate heard on the way.
  if (!reconnecting(sm) || rebuild_candidate_list(sm) == 0) return WLAN_SM_STAY;
  CSM_PRINT(sm, "%s: found %d candidate APs\n", __func__, (int)sm->candidate_count);
  // If no scan is active or the cancel is refused, the scan goes on and its end builds the list
  // afresh. After an accepted cancel cancelling_done does the same, so the list built here only
  // serves the decision.
  return ReadAcquire(&sm->scan_active) != 0 &&
                 calls().scan_cancel(sm->vap, sm->requestor, WLAN_CONNECTION_SM_SCAN_ALL, 0) == 0
             ? (UCHAR)WLAN_CONNECTION_STATE_SCAN_CANCELLING
             : (UCHAR)WLAN_SM_STAY;
}

// Waits in SCAN_CANCELLING only when an end event will come; otherwise nothing is left to stop and
// the machine ends at once.
UCHAR scan_disconnect(wlan_connection_sm* sm) {
  return cancel_scan(sm) == 0 ? WLAN_CONNECTION_STATE_SCAN_CANCELLING : WLAN_CONNECTION_STATE_INIT;
}

// Chooses between three reports: the same BSSID as before is a reset, a different one is UP when
// not reconnecting and ROAM when reconnecting. After a fresh start prev_bssid is zero, so the
// first success gives UP.
UCHAR connecting_success(wlan_connection_sm* sm) {
  clear_flag(sm, WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED);
  if (ieee80211_scan_entry* se = sm->cur_bss_entry) {
    const ULONGLONG now = now_ms();
    NdisAcquireSpinLock(&se->se_frame_lock);
    se->se_status = 0;
    se->se_last_assoc_time = now;
    NdisReleaseSpinLock(&se->se_frame_lock);
  }
  UCHAR bssid[6] = {};
  wlan_vap_get_bssid(sm->vap, bssid);
  // Both values have to be read before the transition, because connected_entry overwrites
  // prev_bssid and clears RECONNECTING.
  const bool same = RtlEqualMemory(bssid, sm->prev_bssid, 6);
  const bool re = reconnecting(sm);
  // The move is made here and not by the return value, so the handler is called with the machine
  // already in CONNECTED. The function then returns STAY, since there is no further move to make.
  ieee80211_sm_transition_to(sm->hsm, WLAN_CONNECTION_STATE_CONNECTED);
  if (same) {
    CSM_PRINT(sm, "%s: deliver connection reset event\n", __func__);
    report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET, 0);
  } else if (!re) {
    CSM_PRINT(sm, "%s: deliver connection up event\n", __func__);
    report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_UP, 0);
  } else {
    CSM_PRINT(sm, "%s: deliver roam event\n", __func__);
    report(sm, WLAN_CONNECTION_SM_EVENT_ROAM, 0);
  }
  return WLAN_SM_STAY;
}

// Goes to the next candidate that is not held bad. With three candidates, if the first fails and
// the second is held, the index ends at 2 and the state is entered again for the third. When the
// list runs out, check_timeout picks between another scan and the end.
UCHAR connecting_failed(wlan_connection_sm* sm) {
  // With fast roaming on, a failed AP is not put on hold and so can be tried again at once.
  if (!sm->p2p_fast_roaming) mark_bad(sm->cur_bss_entry);
  for (;;) {
    sm->candidate_index++;
    if (sm->candidate_index >= sm->candidate_count) break;
    ieee80211_scan_entry* se = calls().candidate_get(sm->vap, sm->candidate_index);
    if (se == nullptr) {
      CSM_PRINT(sm, "%s candidate list corrupted! index=%d/%d\n", __func__, (int)sm->candidate_index,
                (int)sm->candidate_count);
      break;
    }
    if (!held_bad(sm, se)) return WLAN_SM_REENTER;
  }
  return check_timeout(sm);
}

UCHAR roam_check(wlan_connection_sm* sm) {
  if (rebuild_candidate_list(sm) == 0) return WLAN_SM_STAY;
  ieee80211_scan_entry* head = calls().candidate_get(sm->vap, 0);
  // Only the head of the new list is compared: if the current AP is still first, or the head is
  // missing, the link is kept.
  return head != nullptr && head != sm->cur_bss_entry ? (UCHAR)WLAN_CONNECTION_STATE_ROAM : (UCHAR)WLAN_SM_STAY;
}

// Handles a link that ended by itself. Only a beacon miss with iv_auto_assoc set leads to a
// reconnection; a disassociation by the AP is reported at once, and it and the remaining reasons
// end in INIT.
UCHAR link_lost(wlan_connection_sm* sm) {
  // Starts the clock that check_timeout uses for both the loss report and the reconnect limit.
  sm->link_loss_time_ms = now_ms();
  ieee80211_scan_entry* se = sm->cur_bss_entry;
  if (!sm->p2p_fast_roaming) mark_bad(se);
  const ULONG reason = sm->last_assoc_event.reason;
  CSM_PRINT(sm, "%s assoc fail reason %d, reason code %d\n", __func__, (int)reason,
            (int)sm->last_assoc_event.last_status);
  bool retry = false;
  if (reason == WLAN_ASSOC_SM_REASON_BEACON_MISS) {
    if (se != nullptr) wlan_scan_entry_reset_timestamp(se);
    retry = true;
  } else if (reason == WLAN_ASSOC_SM_REASON_DISASSOC) {
    if (se != nullptr) {
      NdisAcquireSpinLock(&se->se_frame_lock);
      // Undoes the status that mark_bad has just set; the time mark stays, so the hold time still
      // applies.
      se->se_status = 0;
      NdisReleaseSpinLock(&se->se_frame_lock);
      wlan_scan_entry_reset_timestamp(se);
    }
    report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_LOST, WLAN_CONNECTION_SM_LOST_DISASSOCIATED);
    // The loss has just been reported here with its own reason, so report_loss_once must not send
    // it a second time.
    set_flag(sm, WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED);
    CSM_PRINT(sm, "%s: Do not try roam\n", __func__);
  }
  if (retry && sm->vap->iv_auto_assoc) {
    // Has to be set before the machine moves on: check_timeout, connecting_success and
    // scan_foreign_channel choose their path by it.
    set_flag(sm, WLAN_CONNECTION_SM_FLAG_RECONNECTING);
    return connect_or_scan(sm);
  }
  clear_flag(sm, WLAN_CONNECTION_SM_FLAG_RECONNECTING);
  return WLAN_CONNECTION_STATE_INIT;
}

// A success that arrives while already connected means the link was set up again with no change of
// state, so just the handler is told.
UCHAR connected_reset(wlan_connection_sm* sm) {
  report(sm, WLAN_CONNECTION_SM_EVENT_CONNECTION_RESET, 0);
  return WLAN_SM_STAY;
}

// The 20/40 coexistence report after a scan; the event stays unhandled.
UCHAR connected_scan_end(wlan_connection_sm* sm) {
  ieee80211_obss_connection_scan_report(sm->vap);
  return WLAN_SM_UNHANDLED;
}

UCHAR bgscan_end(wlan_connection_sm* sm) {
  const LONG rssi = entry_rssi(sm->cur_bss_entry);
  // Signal and time of this scan are the baseline the roam check timer compares against before it
  // asks for another one.
  sm->last_bgscan_rssi = (UCHAR)rssi;
  sm->last_bgscan_time_ms = now_ms();
  // A link above the trigger (15 by default) is kept without looking at the results: 22 returns to
  // CONNECTED at once, while 12 rebuilds the list and roams if another AP heads it.
  if (rssi > (LONG)sm->roam_trigger_rssi) return WLAN_CONNECTION_STATE_CONNECTED;
  if (rebuild_candidate_list(sm) == 0) return WLAN_SM_STAY;
  ieee80211_scan_entry* head = calls().candidate_get(sm->vap, 0);
  return head == sm->cur_bss_entry ? WLAN_CONNECTION_STATE_CONNECTED : WLAN_CONNECTION_STATE_ROAM;
}

// The link went down during a background scan. Unlike link_lost, it sets up a reconnection
// whatever the reason, and the scan has to be out of the way first.
UCHAR bgscan_link_lost(wlan_connection_sm* sm) {
  sm->link_loss_time_ms = now_ms();
  ieee80211_scan_entry* se = sm->cur_bss_entry;
  mark_bad(se);
  if (se != nullptr && sm->last_assoc_event.reason == WLAN_ASSOC_SM_REASON_BEACON_MISS)
    wlan_scan_entry_reset_timestamp(se);
  // Set before the cancel, because cancelling_done reads it to tell a reconnection from a plain
  // stop once the scan has ended.
  set_flag(sm, WLAN_CONNECTION_SM_FLAG_RECONNECTING);
  if (cancel_scan(sm) == 0) return WLAN_CONNECTION_STATE_SCAN_CANCELLING;
  return connect_or_scan(sm);
}

// When the scan has to be waited for, cancelling_done carries on to DISCONNECTING while the
// association is still up.
UCHAR bgscan_disconnect(wlan_connection_sm* sm) {
  return cancel_scan(sm) == 0 ? WLAN_CONNECTION_STATE_SCAN_CANCELLING : WLAN_CONNECTION_STATE_DISCONNECTING;
}

// The list built before the roam is still held and its head is the target. cur_bss_entry still
// names the old AP, so connecting_entry passes the previous BSSID along.
UCHAR roam_disconnected(wlan_connection_sm* sm) {
  sm->candidate_index = 0;
  return WLAN_CONNECTION_STATE_CONNECTING;
}

// A stop wins over a reconnection. Whether there is still a link to take down is read from
// ASSOCIATED, because the association may have ended while the cancel was pending.
UCHAR cancelling_done(wlan_connection_sm* sm) {
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_STOPPING) || !reconnecting(sm)) {
    return has_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED) ? WLAN_CONNECTION_STATE_DISCONNECTING
                                                            : WLAN_CONNECTION_STATE_INIT;
  }
  return connect_or_scan(sm);
}

constexpr UCHAR kNone = 0;
// ROW moves to a fixed state, or stays. ACT calls a function whose return value is the next state
// or one of the WLAN_SM codes.
#define ROW(s, e, t) {WLAN_CONNECTION_STATE_##s, WLAN_CONNECTION_EVENT_##e, t, nullptr}
#define ACT(s, e, a) {WLAN_CONNECTION_STATE_##s, WLAN_CONNECTION_EVENT_##e, kNone, a}

}  // namespace

// SCAN_CANCELLING has no row for DISCONNECT_REQUEST and needs none: wlan_connection_sm_stop sets
// STOPPING before it posts, and cancelling_done reads that flag when the scan ends. A new state
// that waits for something needs either such a row or the same check.
const wlan_connection_sm_transition wlan_connection_sm_transitions[] = {
    ACT(INIT, CONNECT_REQUEST, connect_request),

    ACT(SCAN, SCAN_END, scan_end),
    ACT(SCAN, SCAN_START, scan_started),
    ACT(SCAN, SCAN_CANCELLED, scan_cancelled),
    ACT(SCAN, SCAN_RESTART, scan_restart),
    ACT(SCAN, SCAN_FOREIGN_CHANNEL, scan_foreign_channel),
    ACT(SCAN, DISCONNECT_REQUEST, scan_disconnect),

    ACT(CONNECTING, ASSOC_SUCCESS, connecting_success),
    ACT(CONNECTING, ASSOC_FAILED, connecting_failed),
    ROW(CONNECTING, DISCONNECT_REQUEST, WLAN_CONNECTION_STATE_DISCONNECTING),

    ROW(CONNECTED, BGSCAN_START, WLAN_CONNECTION_STATE_BGSCAN),
    ACT(CONNECTED, ROAM_CHECK, roam_check),
    ACT(CONNECTED, ASSOC_FAILED, link_lost),
    ACT(CONNECTED, ASSOC_SUCCESS, connected_reset),
    ACT(CONNECTED, SCAN_END, connected_scan_end),
    ROW(CONNECTED, DISCONNECT_REQUEST, WLAN_CONNECTION_STATE_DISCONNECTING),

    ACT(BGSCAN, SCAN_END, bgscan_end),
    ROW(BGSCAN, SCAN_CANCELLED, WLAN_CONNECTION_STATE_CONNECTED),
    ROW(BGSCAN, SCAN_START, WLAN_SM_STAY),
    ACT(BGSCAN, ASSOC_FAILED, bgscan_link_lost),
    ACT(BGSCAN, DISCONNECT_REQUEST, bgscan_disconnect),

    ROW(DISCONNECTING, ASSOC_FAILED, WLAN_CONNECTION_STATE_INIT),
    ROW(DISCONNECTING, DISCONNECTED, WLAN_CONNECTION_STATE_INIT),

    ACT(ROAM, DISCONNECTED, roam_disconnected),
    ROW(ROAM, DISCONNECT_REQUEST, WLAN_CONNECTION_STATE_DISCONNECTING),

    ACT(SCAN_CANCELLING, SCAN_END, cancelling_done),
    ACT(SCAN_CANCELLING, SCAN_CANCELLED, cancelling_done),
};
const ULONG wlan_connection_sm_transition_count =
    sizeof(wlan_connection_sm_transitions) / sizeof(wlan_connection_sm_transitions[0]);

#undef ROW
#undef ACT

namespace {

// The event's payload is ignored; actions read what they need from the machine, such as
// last_assoc_event.
int on_event(void* ctx, USHORT event, USHORT, void*) {
  return wlan_sm_table_event((wlan_connection_sm*)ctx, wlan_connection_sm_transitions,
                             wlan_connection_sm_transition_count, event);
}

#define STATE(id, name, entry, exit) WLAN_SM_STATE(WLAN_CONNECTION_STATE_##id, name, entry, exit, on_event)
// BGSCAN shares the exit routine of CONNECTED but not its entry, so a background scan does not
// restart the roam check. SCAN_CANCELLING has no routines, since it just waits for the scan's end.
const ieee80211_state_info kStates[WLAN_CONNECTION_STATE_COUNT] = {
    STATE(INIT, "INIT", init_entry, nullptr),
    STATE(SCAN, "SCAN", scan_entry, nullptr),
    STATE(CONNECTING, "CONNECTING", connecting_entry, nullptr),
    STATE(CONNECTED, "CONNECTED", connected_entry, connected_exit),
    STATE(BGSCAN, "BGSCAN", bgscan_entry, connected_exit),
    STATE(DISCONNECTING, "DISCONNECTING", disconnecting_entry, nullptr),
    STATE(ROAM, "ROAM", roam_entry, nullptr),
    STATE(SCAN_CANCELLING, "SCAN_CANCELLING", nullptr, nullptr),
};
#undef STATE

// Turns association reports into events. ASSOCIATED changes here, before the event is handled, so
// actions that run in between already see the true link state.
void ieee80211_connection_sm_assoc_sm_evhandler(wlan_assoc_sm*, void* arg, wlan_assoc_sm_event_info* ev) {
  auto* sm = (wlan_connection_sm*)arg;
  CSM_PRINT(sm, "%s : event %d reason %d \n", __func__, (int)ev->event, (int)ev->reason);
  // Copied before anything is posted, because link_lost and report read the reason and status from
  // this copy and the caller's structure is not kept.
  sm->last_assoc_event = *ev;
  switch (ev->event) {
    case WLAN_ASSOC_SM_EVENT_SUCCESS:
      set_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED);
      clear_flag(sm, WLAN_CONNECTION_SM_FLAG_LOSS_REPORTED);
      post(sm, WLAN_CONNECTION_EVENT_ASSOC_SUCCESS);
      break;
    case WLAN_ASSOC_SM_EVENT_FAILED:
      clear_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED);
      post(sm, WLAN_CONNECTION_EVENT_ASSOC_FAILED);
      break;
    case WLAN_ASSOC_SM_EVENT_DISCONNECT:
      clear_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED);
      post(sm, WLAN_CONNECTION_EVENT_DISCONNECTED);
      break;
    case WLAN_ASSOC_SM_EVENT_REJOINING:
      // A rejoin does not change the state, so it goes straight to the handler without an event.
      report(sm, WLAN_CONNECTION_SM_EVENT_REJOINING, ev->reason);
      break;
    default: break;
  }
}

}  // namespace

void ieee80211_connection_sm_scan_evhandler(ieee80211_vap* vap, ieee80211_scan_event* ev, void* arg) {
  auto* sm = (wlan_connection_sm*)arg;
  CSM_PRINT(sm, "%s scan_id %d event %d reason %d \n", __func__, (int)ev->scan_id, (int)ev->type, (int)ev->reason);
  // With a scan table per vap, events are matched to the machine's own scan by id and others are
  // ignored. Without one, the vap's scan events are taken whatever their id.
  if (ieee80211_ic_per_vap_scan_table(vap->iv_ic) && ev->scan_id != (ULONG)ReadAcquire(&sm->scan_id)) return;
  switch (ev->type) {
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
      // A scan dropped from the queue has ended just like one that ran. The mark comes down before
      // the post, so an action that calls cancel_scan does not wait for an end already delivered.
      InterlockedExchange(&sm->scan_active, 0);
      // Just a full run counts as SCAN_END, which lets the results be used for connecting; other
      // reasons count as cancelled.
      post(sm, ev->reason == IEEE80211_REASON_COMPLETED ? WLAN_CONNECTION_EVENT_SCAN_END
                                                        : WLAN_CONNECTION_EVENT_SCAN_CANCELLED);
      break;
    case IEEE80211_SCAN_STARTED: post(sm, WLAN_CONNECTION_EVENT_SCAN_START); break;
    case IEEE80211_SCAN_FOREIGN_CHANNEL:
      if (ReadUCharNoFence(&sm->p2p_fast_roaming) != 0) post(sm, WLAN_CONNECTION_EVENT_SCAN_FOREIGN_CHANNEL);
      break;
    default: break;
  }
}

namespace {

// One timer serves both the delayed scan restart and the delayed association failure, and posts
// whichever event timer_event holds, so arming it for one replaces the other.
VOID connection_sm_timer_handler(PVOID, PVOID context, PVOID, PVOID) {
  auto* sm = (wlan_connection_sm*)context;
  CSM_PRINT(sm, "%s: timed out cur state %s \n", __func__, ieee80211_sm_get_current_state_name(sm->hsm));
  post(sm, (USHORT)ReadAcquire(&sm->timer_event));
}

VOID connection_sm_roam_check_timer_handler(PVOID, PVOID context, PVOID, PVOID) {
  auto* sm = (wlan_connection_sm*)context;
  // Re-armed first, so that the early returns below do not end the periodic check.
  MpTimerSet(&sm->roam_check_timer, sm->roam_check_period_ms);
  if (sm->roam_policy == 0) return;
  if (calls().scan_in_progress(sm->vap)) {
    CSM_PRINT(sm, "%s: roam check  scan in progress , just return \n", __func__);
    return;
  }
  if (!has_flag(sm, WLAN_CONNECTION_SM_FLAG_ASSOCIATED)) {
    CSM_PRINT(sm, "%s: roam check  while not connected !!! \n", __func__);
    return;
  }
  const LONG r = entry_rssi(sm->cur_bss_entry);
  // Once the signal is more than 10 above the threshold (over 30 by default) the baseline is
  // forgotten, so under policy 2 or 3 the next weak spell scans without waiting for a signal
  // change.
  if (r > (LONG)sm->roam_threshold + 10) sm->last_bgscan_rssi = 0;
  if (r > (LONG)sm->roam_threshold) return;
  CSM_PRINT(sm, "%s: roam check cur rssi %d rssi thresh %d policy %d last_scan_rssi %d rssi_change_thresh %d \n",
            __func__, (int)r, (int)sm->roam_threshold, (int)sm->roam_policy, (int)sm->last_bgscan_rssi,
            (int)sm->rssi_change_threshold);
  const ULONG since = now_ms() - sm->last_bgscan_time_ms;
  const ULONG policy = sm->roam_policy;
  const LONG change = r - (LONG)sm->last_bgscan_rssi;
  // Policy 1 scans by time, 2 by signal change, 3 by either. With the default change threshold of
  // 4, a baseline of 18 and a current value of 13 differ by 5, enough for policy 2 once more than
  // 10000 ms have passed since the last scan.
  if (((policy == 1 || policy == 3) && since > sm->bgscan_period_ms) ||
      ((policy == 2 || policy == 3) &&
       (sm->last_bgscan_rssi == 0 || ((change > (LONG)sm->rssi_change_threshold ||
                                       -change > (LONG)sm->rssi_change_threshold) &&
                                      since > 10000)))) {
    post(sm, WLAN_CONNECTION_EVENT_BGSCAN_START);
  }
  // Below the trigger the known APs are checked too. If a background scan was posted first, BGSCAN
  // has no row for this event and bgscan_end makes the roam decision instead.
  if (r < (LONG)sm->roam_trigger_rssi) post(sm, WLAN_CONNECTION_EVENT_ROAM_CHECK);
}


// The scan threshold (20) lies above the roam trigger (15), so a fading link is scanned for
// alternatives before a roam is considered. Settings not listed here start at zero from the
// allocation.
void set_defaults(wlan_connection_sm* sm) {
  sm->roam_threshold = 20;
  sm->rssi_change_threshold = 4;
  sm->bgscan_priority_rssi = 20;
  sm->roam_trigger_rssi = 15;
  sm->bgscan_period_ms = 300000;
  sm->scan_cache_valid_ms = 60000;
  sm->roam_check_period_ms = 10000;
  sm->connect_timeout_ms = 6000;
  sm->reconnect_timeout_ms = 6000;
  sm->connection_lost_delay_ms = 2000;
  sm->bad_ap_timeout_ms = 30000;
  sm->bgscan_min_dwell_ms = 50;
  sm->bgscan_max_dwell_ms = 800;
  sm->bgscan_min_rest_ms = 100;
  sm->bgscan_max_rest_ms = 200;
  sm->roam_policy = 1;
}

}  // namespace

// Builds the engine before the association machine, whose events are posted into it; each failure
// releases what was made so far and returns null. The machine is idle until
// wlan_connection_sm_start.
wlan_connection_sm_t wlan_connection_sm_create(NIC_DEV* osdev, ieee80211_vap* vap) {
  auto* sm = (wlan_connection_sm*)ieee80211_osdev_zalloc(osdev, sizeof(wlan_connection_sm));
  if (sm == nullptr) return nullptr;
  RtlZeroMemory(sm, sizeof(*sm));
  sm->osdev = osdev;
  sm->vap = vap;
  sm->hsm = ieee80211_sm_create(osdev, "connection", sm, WLAN_CONNECTION_STATE_INIT, kStates,
                                WLAN_CONNECTION_STATE_COUNT, 16, 0, OS_MESGQ_MODE_TIMER, 0,
                                wlan_sm_debug_print<wlan_connection_sm>, kEventNames, WLAN_CONNECTION_EVENT_COUNT);
  if (sm->hsm == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : ieee80211_sm_create failed\n", __func__);
    ieee80211_osdev_free(osdev, sm);
    return nullptr;
  }
  sm->assoc_sm = wlan_assoc_sm_create(osdev, vap);
  if (sm->assoc_sm == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : wlan_assoc_sm_create failed\n", __func__);
    ieee80211_sm_delete(sm->hsm);
    ieee80211_osdev_free(osdev, sm);
    return nullptr;
  }
  wlan_assoc_sm_register_event_handler(sm->assoc_sm, sm, ieee80211_connection_sm_assoc_sm_evhandler);
  wlan_scan_get_requestor_id(vap, "connection_sm", &sm->requestor);
  set_defaults(sm);
  MpTimerInit(osdev, &sm->timer, connection_sm_timer_handler, sm);
  MpTimerInit(osdev, &sm->roam_check_timer, connection_sm_roam_check_timer_handler, sm);
  // Registered last, so that a scan event finds the engine, the requestor id and the timers
  // already set up.
  int rc = wlan_scan_register_event_handler(vap, ieee80211_connection_sm_scan_evhandler, sm);
  if (rc != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE,
                      "%s: wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n", __func__, (void*)ieee80211_connection_sm_scan_evhandler, (void*)sm, rc);
  }
  return sm;
}

// Accepts null. A machine still running gets a debug print and is deleted all the same. The
// sources of events are taken away before the engine they post into.
void wlan_connection_sm_delete(wlan_connection_sm_t sm) {
  if (sm == nullptr) return;
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING))
    CSM_PRINT(sm, "%s : can not delete while still runing \n", __func__);
  if (wlan_scan_unregister_event_handler(sm->vap, ieee80211_connection_sm_scan_evhandler, sm) != 0) {
    CSM_PRINT(sm, "%s : cannot unregister scan event handler (%p,%p)\n", __func__,
              (void*)ieee80211_connection_sm_scan_evhandler, (void*)sm);
  }
  wlan_scan_clear_requestor_id(sm->vap, sm->requestor);
  // The timers go first: freeing one waits for a callback that is running, and a callback posts into the engine.
  MpTimerCancel(&sm->timer);
  MpTimerCancel(&sm->roam_check_timer);
  MpTimerFree(&sm->timer);
  MpTimerFree(&sm->roam_check_timer);
  // The association machine reports through a handler that posts into the engine, so it has to go
  // before the engine does.
  wlan_assoc_sm_delete(sm->assoc_sm);
  ieee80211_sm_delete(sm->hsm);
  // A machine deleted while running still holds its list and its entry.
  drop_candidates(sm);
  release_current(sm);
  ieee80211_osdev_free(sm->osdev, sm);
}

void wlan_connection_sm_register_event_handler(wlan_connection_sm_t sm, void* arg,
                                               wlan_connection_sm_event_handler handler) {
  sm->handler = handler;
  sm->handler_arg = arg;
}

// The callback is used by scan_entry only; background scans take their values from the settings.
void wlan_connection_sm_set_callbacks(wlan_connection_sm_t sm, wlan_connection_sm_scan_param_fn cb, void* arg) {
  sm->scan_param_cb = cb;
  sm->scan_param_arg = arg;
}

NTSTATUS wlan_connection_sm_set_param(wlan_connection_sm_t sm, ULONG id, ULONG value) {
  struct Setting {
    ULONG min;
    ULONG* word;
    UCHAR* byte;
  };
  // Indexed by parameter id, so the row order has to follow the WLAN_CONNECTION_PARAM values. Each
  // row gives the smallest value accepted and the field to write; the row with two null pointers
  // holds a slot so that the row after it keeps its index.
  const Setting settings[] = {
      {0, nullptr, &sm->roam_threshold},        {0, nullptr, &sm->bgscan_priority_rssi},
      {0, &sm->roam_policy, nullptr},           {10000, &sm->bgscan_period_ms, nullptr},
      {0, &sm->bgscan_min_dwell_ms, nullptr},   {0, &sm->bgscan_max_dwell_ms, nullptr},
      {0, &sm->bgscan_min_rest_ms, nullptr},    {0, &sm->bgscan_max_rest_ms, nullptr},
      {0, nullptr, &sm->rssi_change_threshold}, {0, nullptr, &sm->roam_trigger_rssi},
      {100, &sm->roam_check_period_ms, nullptr}, {3000, &sm->scan_cache_valid_ms, nullptr},
      {0, &sm->connect_timeout_ms, nullptr},    {0, &sm->reconnect_timeout_ms, nullptr},
      {0, &sm->connection_lost_delay_ms, nullptr}, {0, nullptr, nullptr},
      {0, &sm->bad_ap_timeout_ms, nullptr},
  };
  // An id beyond the last known one is ignored and still reported as success.
  if (id > WLAN_CONNECTION_PARAM_P2P_FAST_ROAMING) return STATUS_SUCCESS;
  if (id == WLAN_CONNECTION_PARAM_RESERVED) return STATUS_INVALID_PARAMETER;
  if (id == WLAN_CONNECTION_PARAM_ROAM_POLICY && value >= 4) return STATUS_INVALID_PARAMETER;
  // This setting and fast roaming are kept in a flag and a byte of their own, so both return
  // before the table is indexed.
  if (id == WLAN_CONNECTION_PARAM_SYNC_ASSOC) {
    if (value != 0) set_flag(sm, WLAN_CONNECTION_SM_FLAG_SYNC_ASSOC);
    else clear_flag(sm, WLAN_CONNECTION_SM_FLAG_SYNC_ASSOC);
    return STATUS_SUCCESS;
  }
  if (id == WLAN_CONNECTION_PARAM_P2P_FAST_ROAMING) {
    WriteUCharNoFence(&sm->p2p_fast_roaming, value != 0 ? 1 : 0);
    return STATUS_SUCCESS;
  }
  const Setting& s = settings[id];
  // Just a lower bound is checked: a background scan period of 9999 is refused and 10000 accepted.
  // Byte fields keep the low 8 bits of the value.
  if (value < s.min) return STATUS_INVALID_PARAMETER;
  if (s.word != nullptr) *s.word = value;
  if (s.byte != nullptr) *s.byte = (UCHAR)value;
  return STATUS_SUCCESS;
}

NTSTATUS wlan_connection_sm_set_scan_channels(wlan_connection_sm_t sm, ULONG count, const USHORT* channels) {
  // A list that is too long is refused whole and the earlier one stays in place. A count of 0
  // clears the list, and channels is then not read.
  if (count > WLAN_CONNECTION_SM_MAX_CHANNELS) return (NTSTATUS)0x3FFFFFF3;
  if (count != 0) RtlCopyMemory(sm->channels, channels, count * sizeof(USHORT));
  sm->channel_count = (USHORT)count;
  return STATUS_SUCCESS;
}

// Returns once the request is queued; the result comes through the event handler. A second start
// while the machine runs is refused.
NTSTATUS wlan_connection_sm_start(wlan_connection_sm_t sm) {
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING)) {
    CSM_PRINT(sm, "%s: connection SM is already running!!  \n", __func__);
    return (NTSTATUS)0xC001001D;
  }
  ieee80211_sm_reset(sm->hsm, WLAN_CONNECTION_STATE_INIT, nullptr);
  set_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING);
  // Set before the post, because check_timeout measures the connect limit from it.
  sm->start_time_ms = now_ms();
  post(sm, WLAN_CONNECTION_EVENT_CONNECT_REQUEST);
  return STATUS_SUCCESS;
}

// Just asks for the stop: the link is taken down by the machine, and its end is reported as
// CONNECTION_DOWN by init_entry.
NTSTATUS wlan_connection_sm_stop(wlan_connection_sm_t sm, ULONG flags) {
  if (!has_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING)) {
    CSM_PRINT(sm, "%s: connection SM is already stopped !!  \n", __func__);
    return (NTSTATUS)0xC001001D;
  }
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_STOPPING)) {
    CSM_PRINT(sm, "%s: connection SM is already being stopped !!  \n", __func__);
    return (NTSTATUS)0xC001001D;
  }
  // Set before the event is posted, because SCAN_CANCELLING sees the stop through this flag alone.
  // It also makes a second stop fail until the first has ended.
  set_flag(sm, WLAN_CONNECTION_SM_FLAG_STOPPING);
  if (flags & WLAN_CONNECTION_SM_STOP_NO_DISASSOC) set_flag(sm, WLAN_CONNECTION_SM_FLAG_NO_DISASSOC);
  else clear_flag(sm, WLAN_CONNECTION_SM_FLAG_NO_DISASSOC);
  sm->final_reason = WLAN_CONNECTION_SM_STOPPED;
  post(sm, WLAN_CONNECTION_EVENT_DISCONNECT_REQUEST);
  return STATUS_SUCCESS;
}

// Ends an attempt that has not yet connected and leaves an existing link alone. Where
// wlan_connection_sm_stop returns an error for a machine not running or already stopping, this
// returns success, as there is nothing left to cancel.
NTSTATUS wlan_connection_sm_cancel(wlan_connection_sm_t sm, ULONG flags) {
  if (!has_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING)) {
    CSM_PRINT(sm, "%s: connection SM is stopped !!  \n", __func__);
    return STATUS_SUCCESS;
  }
  if (has_flag(sm, WLAN_CONNECTION_SM_FLAG_STOPPING)) {
    CSM_PRINT(sm, "%s: connection SM is already being stopped !!  \n", __func__);
    return STATUS_SUCCESS;
  }
  if (wlan_connection_sm_is_connected(sm)) {
    CSM_PRINT(sm, "%s: connection SM is already connected !!  \n", __func__);
    return STATUS_SUCCESS;
  }
  return wlan_connection_sm_stop(sm, flags);
}

// A background scan and the start of a roam count as connected. CONNECTING does not, even during a
// reconnection, so wlan_connection_sm_cancel can end one.
int wlan_connection_sm_is_connected(wlan_connection_sm_t sm) {
  const UCHAR s = ieee80211_sm_get_curstate(sm->hsm);
  return s == WLAN_CONNECTION_STATE_CONNECTED || s == WLAN_CONNECTION_STATE_BGSCAN ||
                 s == WLAN_CONNECTION_STATE_ROAM
             ? 1
             : 0;
}

// wlan_connection_sm_stop does not clear this flag itself, so its return does not mean the machine
// has stopped running.
int wlan_connection_sm_is_running(wlan_connection_sm_t sm) {
  return has_flag(sm, WLAN_CONNECTION_SM_FLAG_RUNNING) ? 1 : 0;
}
