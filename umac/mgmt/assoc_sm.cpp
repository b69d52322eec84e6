// The association state machine. Its behaviour is the transition table below (one row per transition); the entry
// and exit routines issue and withdraw the MLME requests, and the MLME's callbacks, the timer and the owner's
// start and stop only post events.
#include "umac/mgmt/assoc_sm.h"

#include <cstdarg>

#include "core/os_services.h"
#include "umac/core/debug_print.h"
#include "umac/core/key_api.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/sm_table.h"

// Runs one association attempt at a time for a station vap, with bss_entry, its se_assoc_state,
// last_status and the attempt counters as shared state. MLME callbacks record a status, mark the
// scan entry and post an event; on_event finds the row for the current state, and the action or
// target picks the next state, whose entry routine issues the next request through
// wlan_assoc_sm_mlme. A run ends in init_entry, which reports to the owner, drops the entry and
// clears RUNNING. The owner creates the machine, registers its handler, starts it, and waits for
// that final report before starting again or deleting it.
const wlan_assoc_sm_mlme_ops wlan_assoc_sm_mlme_production = {
    wlan_mlme_join_infra,     wlan_mlme_auth_request,     wlan_mlme_assoc_request,
    wlan_mlme_reassoc_request, wlan_mlme_cancel,          wlan_mlme_operation_in_progress,
    wlan_mlme_connection_up,  wlan_mlme_connection_down, wlan_mlme_connection_reset,
    wlan_mlme_disassoc_request_with_callback,
};
// The writable copy that the code below calls through; replacing its members redirects the
// requests while the const table stays intact.
wlan_assoc_sm_mlme_ops wlan_assoc_sm_mlme = wlan_assoc_sm_mlme_production;

#define ASM_PRINT(sm, ...) IEEE80211_DPRINTF((sm)->vap, IEEE80211_MSG_STATE, __VA_ARGS__)

using namespace wlan_sm;

namespace {

// Positions follow the event numbers 0 to 16, so a new event has to be added here and in the enum
// at the same place. REJOIN is 17, equal to the array's size, and therefore has no name to look
// up.
const char* kAssocEventNames[WLAN_ASSOC_EVENT_NAMED] = {"CONNECT_REQUEST",
                                                        "DISCONNECT_REQUEST",
                                                        "DISASSOC_REQUEST",
                                                        "REASSOC_REQUEST",
                                                        "JOIN_SUCCESS",
                                                        "JOIN_FAIL",
                                                        "AUTH_SUCCESS",
                                                        "AUTH_FAIL",
                                                        "ASSOC_FAIL",
                                                        "ASSOC_SUCCESS",
                                                        "BEACON_WAIT_TIMEOUT",
                                                        "BEACON_MISS",
                                                        "DISASSOC",
                                                        "DEAUTH",
                                                        "DISASSOC_SENT",
                                                        "TIMEOUT",
                                                        "RECONNECT_REQUEST"};

ULONGLONG assoc_now_ms() { return wlan_sm_now_ms(); }

void report(wlan_assoc_sm* sm, ULONG type, ULONG reason) {
  // The record lives on this stack frame and the handler is called directly, so its pointer is
  // valid only during the call. last_status is sampled here, which is why callers report before
  // they clear it.
  wlan_assoc_sm_event_info ev = {type, reason, sm->last_status};
  if (sm->handler != nullptr) sm->handler(sm, sm->handler_arg, &ev);
}

// The value is 0 with neither step done, 1 once authenticated and 2 once associated. MLME
// callbacks write it as well as the machine's own actions, hence the interlocked store; without an
// entry the call does nothing.
void set_entry_assoc_state(wlan_assoc_sm* sm, ULONG state) {
  if (sm->bss_entry != nullptr) InterlockedExchange((volatile LONG*)&sm->bss_entry->se_assoc_state, (LONG)state);
}
ULONG entry_assoc_state(wlan_assoc_sm* sm) {
  return sm->bss_entry != nullptr ? (ULONG)ReadAcquire((volatile LONG*)&sm->bss_entry->se_assoc_state) : 0;
}

// ----- Requests, each refused one retried from the timer ------------------------------------------------------------
void send_auth(wlan_assoc_sm* sm) {
  // A non-zero return means no completion is to be awaited, so a 30 ms timer posts
  // RECONNECT_REQUEST instead. In AUTH that event runs auth_retry, so a refused request uses up
  // the same budget as a failed one.
  if (wlan_assoc_sm_mlme.auth(sm->vap, sm->mlme_timeout_ms) != 0) {
    ASM_PRINT(sm, "%s: auth_request failed retrying ...\n", __func__);
    arm_timer(sm, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, WLAN_ASSOC_SM_RETRY_MS);
  }
}

void send_assoc(wlan_assoc_sm* sm) {
  // State 2 means the entry was still marked associated when the run began, for example after a
  // beacon miss or a REJOIN; the request then names prev_bssid. With 0 or 1 a plain association is
  // sent.
  if (entry_assoc_state(sm) == 2) {
    if (wlan_assoc_sm_mlme.reassoc(sm->vap, sm->prev_bssid, sm->mlme_timeout_ms) != 0) {
      ASM_PRINT(sm, "%s: reassoc request failed retrying ...\n", __func__);
      arm_timer(sm, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, WLAN_ASSOC_SM_RETRY_MS);
    }
  } else if (wlan_assoc_sm_mlme.assoc(sm->vap, sm->mlme_timeout_ms) != 0) {
    ASM_PRINT(sm, "%s: assoc request failed retrying ...\n", __func__);
    arm_timer(sm, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, WLAN_ASSOC_SM_RETRY_MS);
  }
}

NTSTATUS send_disassoc(wlan_assoc_sm* sm) {
  UCHAR bssid[6] = {};
  wlan_vap_get_bssid(sm->vap, bssid);
  // The machine itself is the completion's argument, and the frame can outlive it;
  // tx_disassoc_req_completion checks the registration before it uses the pointer.
  return wlan_assoc_sm_mlme.disassoc(sm->vap, bssid, WLAN_ASSOC_SM_DISASSOC_REASON, tx_disassoc_req_completion, sm);
}

// ----- States ---------------------------------------------------------------------------------------------------
void init_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  // The flag is set on entry to JOIN and cleared only here, so it outlasts the join: a run that
  // ends from AUTH, ASSOC or RUN also cancels and resets the MLME.
  if (has_flag(sm, WLAN_ASSOC_SM_FLAG_JOIN_OUTSTANDING)) {
    clear_flag(sm, WLAN_ASSOC_SM_FLAG_JOIN_OUTSTANDING);
    wlan_assoc_sm_mlme.cancel(sm->vap);
    wlan_assoc_sm_mlme.connection_reset(sm->vap);
  }
  // Gives back the reference taken by start. Actions that must clear the entry's association state
  // do so before they return INIT, because set_entry_assoc_state has no effect from here on.
  if (sm->bss_entry != nullptr) {
    wlan_scan_entry_remove_reference(sm->bss_entry);
    sm->bss_entry = nullptr;
  }
  // A stop in progress wins over a failure: if the run ends for another reason after stop was
  // called, the owner still gets DISCONNECT, with reason 6 if the AP's disassociation was recorded
  // and 0 otherwise.
  if (has_flag(sm, WLAN_ASSOC_SM_FLAG_STOPPING)) {
    report(sm, WLAN_ASSOC_SM_EVENT_DISCONNECT,
           sm->failure_reason == WLAN_ASSOC_SM_REASON_DISASSOC ? WLAN_ASSOC_SM_REASON_DISASSOC : 0);
  } else {
    // The reason is the last one an action stored. A join that fails at the first try reports 0,
    // since cancel_then_end stores none.
    report(sm, WLAN_ASSOC_SM_EVENT_FAILED, sm->failure_reason);
  }
  // Cleared after the report, which still reads last_status and failure_reason.
  sm->assoc_attempts = 0;
  sm->auth_attempts = 0;
  sm->last_status = 0;
  sm->failure_reason = 0;
  sm->assoc_time_ms = 0;
  sm->quick_rejoins = 0;
  // Cleared last, so during the final report the machine still counts as running and a start made
  // from inside the handler is refused.
  clear_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING | WLAN_ASSOC_SM_FLAG_STOPPING);
}

void join_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  // Set before the request, so that a refused join also gets the cancel and reset in init_entry.
  set_flag(sm, WLAN_ASSOC_SM_FLAG_JOIN_OUTSTANDING);
  if (wlan_assoc_sm_mlme.join(sm->vap, sm->bss_entry, sm->join_timeout_ms) != 0) {
    ASM_PRINT(sm, "%s: join_infra failed \n", __func__);
    // An entry routine cannot choose a state, so the refusal is posted and takes the same row as a
    // join that failed later.
    post(sm, WLAN_ASSOC_EVENT_JOIN_FAIL);
  }
}

// Runs on each way out of JOIN, after a successful join too.
void cancel_request(void* ctx) { wlan_assoc_sm_mlme.cancel(((wlan_assoc_sm*)ctx)->vap); }

void auth_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  // Counts the request sent on entry; later ones sent without leaving the state are counted in
  // auth_retry.
  sm->auth_attempts++;
  send_auth(sm);
}

void cancel_request_and_timer(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  wlan_assoc_sm_mlme.cancel(sm->vap);
  // A retry timer left armed would post RECONNECT_REQUEST into the next state; after AUTH that is
  // ASSOC, where it would count as a failed association.
  MpTimerCancel(&sm->timer);
}

void assoc_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  // Unlike authentication, each association retry re-enters the state, so this is the only place
  // that counts them.
  sm->assoc_attempts++;
  send_assoc(sm);
}

void run_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  // The MLME is told first, so the connection is marked up by the time the owner hears of success.
  wlan_assoc_sm_mlme.connection_up(sm->vap);
  report(sm, WLAN_ASSOC_SM_EVENT_SUCCESS, 0);
}

void run_exit(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  wlan_assoc_sm_mlme.connection_down(sm->vap);
  // A rejoin from RUN starts with full attempt budgets. quick_rejoins is left alone, so its limit
  // spans the whole run. Clearing last_status here means a final report after RUN normally carries
  // status 0, and the cause is found in its reason.
  sm->assoc_attempts = 0;
  sm->auth_attempts = 0;
  sm->last_status = 0;
  UCHAR bssid[6];
  // The key is removed by peer address; if the BSSID cannot be read, bssid is uninitialised and
  // the removal is left out.
  if (wlan_vap_get_bssid(sm->vap, bssid) == 0) wlan_del_key(sm->vap, 0xFFFF, bssid);
}

void disassoc_entry(void* ctx) {
  auto* sm = (wlan_assoc_sm*)ctx;
  const bool refused = send_disassoc(sm) != 0;
  // The refusal is only logged, because a timer is armed in both branches below and ends the state
  // in any case.
  if (refused) ASM_PRINT(sm, "%s: ignore send disassoc failure \n", __func__);
  set_entry_assoc_state(sm, 0);
  if (sm->vap->iv_redisassoc != 0 && !refused) {
    // The frame's transmit completion decides; the timer only guards against a completion that never comes
    // (a disassociation is resent from TIMEOUT while the budget lasts, so the stop always ends).
    sm->disassoc_resends = WLAN_ASSOC_SM_DISASSOC_RESENDS;
    arm_timer(sm, WLAN_ASSOC_EVENT_TIMEOUT, sm->mlme_timeout_ms);
  } else {
    // Used when resending is off or the frame was refused. After 200 ms RECONNECT_REQUEST leads to
    // disassoc_done, unless a completion posted DISASSOC_SENT earlier.
    arm_timer(sm, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, sm->mlme_timeout_ms);
  }
}

void timer_exit(void* ctx) { MpTimerCancel(&((wlan_assoc_sm*)ctx)->timer); }

void mlme_wait_entry(void* ctx) {
  arm_timer((wlan_assoc_sm*)ctx, WLAN_ASSOC_EVENT_RECONNECT_REQUEST, WLAN_ASSOC_SM_MLME_WAIT_MS);
}

// ----- Actions of the transition table ----------------------------------------------------------------------------
// After a withdrawn request: wait for the MLME to finish cancelling, or end.
UCHAR cancel_then_end(wlan_assoc_sm* sm) {
  wlan_assoc_sm_mlme.cancel(sm->vap);
  // Asked after the cancel, since the MLME may finish it later; MLME_WAIT then polls every 10 ms
  // before INIT is entered.
  return wlan_assoc_sm_mlme.in_progress(sm->vap) ? WLAN_ASSOC_STATE_MLME_WAIT : WLAN_ASSOC_STATE_INIT;
}

UCHAR join_success(wlan_assoc_sm* sm) {
  // An entry still marked 1 or 2 skips authentication. After a deauthentication or disassociation
  // the callback has set 0, so a rejoin passes through AUTH again.
  return entry_assoc_state(sm) != 0 ? WLAN_ASSOC_STATE_ASSOC : WLAN_ASSOC_STATE_AUTH;
}

UCHAR auth_retry(wlan_assoc_sm* sm) {
  sm->failure_reason = WLAN_ASSOC_SM_REASON_AUTH_FAILED;
  // With the limit of 6, entry sends request 1 and this branch sends 2 to 6; the sixth failure
  // finds 6 < 6 false and ends the run.
  if (sm->auth_attempts < sm->max_auth_attempts) {
    sm->auth_attempts++;
    send_auth(sm);
    // Staying skips the exit and entry routines, which is why the count and the request are made
    // here.
    return WLAN_SM_STAY;
  }
  ASM_PRINT(sm, "%s: max auth attempts reached \n", __func__);
  // Makes a later join to the same entry authenticate afresh.
  set_entry_assoc_state(sm, 0);
  return cancel_then_end(sm);
}

UCHAR deauth_reauth(wlan_assoc_sm* sm) {
  report(sm, WLAN_ASSOC_SM_EVENT_REJOINING, WLAN_ASSOC_SM_REASON_DEAUTH);
  // Re-entering cancels the pending request and timer, then sends a new request, which counts as
  // another attempt.
  return WLAN_SM_REENTER;
}

UCHAR deauth_to_auth(wlan_assoc_sm* sm) {
  report(sm, WLAN_ASSOC_SM_EVENT_REJOINING, WLAN_ASSOC_SM_REASON_DEAUTH);
  return WLAN_ASSOC_STATE_AUTH;
}

UCHAR assoc_success(wlan_assoc_sm* sm) {
  // Start of the window in which dropped() allows a quick rejoin.
  sm->assoc_time_ms = assoc_now_ms();
  return WLAN_ASSOC_STATE_RUN;
}

UCHAR assoc_retry(wlan_assoc_sm* sm) {
  // Re-entry increments the count, so six straight failures mean five re-entries and then INIT.
  // The reason was stored by the earlier failures and still stands at the last one.
  if (sm->assoc_attempts < sm->max_assoc_attempts) {
    sm->failure_reason = WLAN_ASSOC_SM_REASON_ASSOC_FAILED;
    return WLAN_SM_REENTER;
  }
  ASM_PRINT(sm, "%s: max assoc attempts reached \n", __func__);
  set_entry_assoc_state(sm, 0);
  return WLAN_ASSOC_STATE_INIT;
}

UCHAR assoc_abandon(wlan_assoc_sm* sm) {
  // Also forgets a finished authentication, so the next join to this entry starts from AUTH.
  set_entry_assoc_state(sm, 0);
  return cancel_then_end(sm);
}

UCHAR beacon_miss(wlan_assoc_sm* sm) {
  // The entry's association state is not cleared here; if it is still 2 at the next start with
  // this entry, the machine skips AUTH and reassociates.
  sm->failure_reason = WLAN_ASSOC_SM_REASON_BEACON_MISS;
  return WLAN_ASSOC_STATE_INIT;
}

// The AP dropped a fresh association: rejoin at once a few times, otherwise end.
UCHAR dropped(wlan_assoc_sm* sm, bool deauth) {
  // Callbacks overwrite last_status as they arrive, before their events are handled, so it may
  // already belong to a newer event; the reason is stored only when the two still match.
  if (deauth && sm->last_status == WLAN_ASSOC_SM_STATUS_DEAUTHENTICATED)
    sm->failure_reason = WLAN_ASSOC_SM_REASON_DEAUTH;
  if (!deauth && sm->last_status == WLAN_ASSOC_SM_STATUS_DISASSOCIATED)
    sm->failure_reason = WLAN_ASSOC_SM_REASON_DISASSOC;
  // Both limits must hold. Associated at 5000 ms and dropped at 5400 gives 400 < 1000 and a
  // rejoin; dropped at 6000 gives 1000 and the run ends. After five quick rejoins the next drop
  // ends it too, as only init_entry clears the counter.
  if (sm->quick_rejoins < WLAN_ASSOC_SM_QUICK_REJOINS &&
      assoc_now_ms() - sm->assoc_time_ms < WLAN_ASSOC_SM_QUICK_REJOIN_MS) {
    sm->quick_rejoins++;
    // A disassociation is reported as reason 5 while the rejoin is tried; failure_reason holds 6
    // for the final report. This report goes out before run_exit, so it still carries the status.
    report(sm, WLAN_ASSOC_SM_EVENT_REJOINING,
           deauth ? WLAN_ASSOC_SM_REASON_DEAUTH : WLAN_ASSOC_SM_REASON_DISASSOC_REJOIN);
    return WLAN_ASSOC_STATE_JOIN;
  }
  return WLAN_ASSOC_STATE_INIT;
}
UCHAR run_deauth(wlan_assoc_sm* sm) { return dropped(sm, true); }
UCHAR run_disassoc(wlan_assoc_sm* sm) { return dropped(sm, false); }

UCHAR disassoc_done(wlan_assoc_sm* sm) {
  ieee80211_vap* vap = sm->vap;
  ieee80211_radio* ic = vap->iv_ic;
  // With DOTH enabled on both radio and vap, a station sets its transmit power back to the maximum
  // of the channel it is leaving; without a BSS channel there is no value to use.
  if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH) && wlan_get_param(vap, IEEE80211_FEATURE_DOTH) &&
      vap->iv_opmode == IEEE80211_M_STA && vap->iv_bsschan != nullptr) {
    ieee80211_update_txpower(vap, vap->iv_bsschan->ic_maxregpower);
  }
  return WLAN_ASSOC_STATE_INIT;
}

UCHAR disassoc_resend(wlan_assoc_sm* sm) {
  // The bound on a stop whose frames never complete: one send on entry and 40 resends, each
  // guarded for 200 ms, end after about 41 x 200 = 8200 ms.
  if (sm->disassoc_resends == 0) return WLAN_ASSOC_STATE_INIT;
  if (send_disassoc(sm) != 0) {
    ASM_PRINT(sm, "%s: ignore send disassoc failure \n", __func__);
    return WLAN_ASSOC_STATE_INIT;
  }
  sm->disassoc_resends--;
  // Only the delay is set; timer_event still holds TIMEOUT, so the next expiry comes back here.
  MpTimerSet(&sm->timer, sm->mlme_timeout_ms);  // the same guard as on entry
  return WLAN_SM_STAY;
}

UCHAR mlme_wait_poll(wlan_assoc_sm* sm) {
  if (!wlan_assoc_sm_mlme.in_progress(sm->vap)) return WLAN_ASSOC_STATE_INIT;
  IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s: waiting for mlme cancel to complete \n", __func__);
  // Restarts the timer with the event chosen on entry. A stop has no row in this state, but its
  // STOPPING flag still makes init_entry report DISCONNECT.
  MpTimerSet(&sm->timer, WLAN_ASSOC_SM_MLME_WAIT_MS);
  return WLAN_SM_STAY;
}

// Fills the target of rows that have an action, where the action's return value decides. It equals
// INIT's number but does not mean INIT.
constexpr UCHAR kAssocNone = 0;
#define ROW(s, e, t) {WLAN_ASSOC_STATE_##s, WLAN_ASSOC_EVENT_##e, t, nullptr}
#define ACT(s, e, a) \
  { WLAN_ASSOC_STATE_##s, WLAN_ASSOC_EVENT_##e, kAssocNone, a }

}  // namespace

// The INIT rows for stop requests absorb one that was posted just before the run ended by itself.
// From RUN, DISCONNECT_REQUEST leaves without a frame, while DISASSOC_REQUEST goes through
// DISASSOC to send one. REJOIN returns to JOIN without a REJOINING report.
const wlan_assoc_sm_transition wlan_assoc_sm_transitions[] = {
    ROW(INIT, CONNECT_REQUEST, WLAN_ASSOC_STATE_JOIN),
    ROW(INIT, REASSOC_REQUEST, WLAN_ASSOC_STATE_JOIN),
    ROW(INIT, DISCONNECT_REQUEST, WLAN_SM_STAY),
    ROW(INIT, DISASSOC_REQUEST, WLAN_SM_STAY),

    ACT(JOIN, JOIN_SUCCESS, join_success),
    ACT(JOIN, DISCONNECT_REQUEST, cancel_then_end),
    ACT(JOIN, DISASSOC_REQUEST, cancel_then_end),
    ACT(JOIN, JOIN_FAIL, cancel_then_end),
    ACT(JOIN, BEACON_WAIT_TIMEOUT, cancel_then_end),
    ACT(JOIN, BEACON_MISS, cancel_then_end),

    ROW(AUTH, AUTH_SUCCESS, WLAN_ASSOC_STATE_ASSOC),
    ACT(AUTH, AUTH_FAIL, auth_retry),
    ACT(AUTH, RECONNECT_REQUEST, auth_retry),
    ACT(AUTH, DEAUTH, deauth_reauth),
    ACT(AUTH, DISCONNECT_REQUEST, cancel_then_end),
    ACT(AUTH, DISASSOC_REQUEST, cancel_then_end),

    ACT(ASSOC, ASSOC_SUCCESS, assoc_success),
    ACT(ASSOC, ASSOC_FAIL, assoc_retry),
    ACT(ASSOC, RECONNECT_REQUEST, assoc_retry),
    ACT(ASSOC, DEAUTH, deauth_to_auth),
    ACT(ASSOC, DISCONNECT_REQUEST, assoc_abandon),
    ACT(ASSOC, DISASSOC_REQUEST, assoc_abandon),

    ROW(RUN, DISCONNECT_REQUEST, WLAN_ASSOC_STATE_INIT),
    ROW(RUN, DISASSOC_REQUEST, WLAN_ASSOC_STATE_DISASSOC),
    ACT(RUN, BEACON_MISS, beacon_miss),
    ACT(RUN, DEAUTH, run_deauth),
    ACT(RUN, DISASSOC, run_disassoc),
    ROW(RUN, REJOIN, WLAN_ASSOC_STATE_JOIN),

    ACT(DISASSOC, DISASSOC_SENT, disassoc_done),
    ACT(DISASSOC, RECONNECT_REQUEST, disassoc_done),
    ACT(DISASSOC, TIMEOUT, disassoc_resend),

    ACT(MLME_WAIT, RECONNECT_REQUEST, mlme_wait_poll),
};
// Exported because the header declares the array without a size, so other units cannot compute it.
const ULONG wlan_assoc_sm_transition_count = sizeof(wlan_assoc_sm_transitions) / sizeof(wlan_assoc_sm_transitions[0]);

#undef ROW
#undef ACT

namespace {

int on_event(void* ctx, USHORT event, USHORT, void*) {
  return wlan_sm_table_event((wlan_assoc_sm*)ctx, wlan_assoc_sm_transitions, wlan_assoc_sm_transition_count,
                             event);
}

#define STATE(id, name, entry, exit) WLAN_SM_STATE(WLAN_ASSOC_STATE_##id, name, entry, exit, on_event)
// Listed in the order of the state numbers. MLME_WAIT needs no exit routine: its only row runs on
// its own timer's expiry, and it leaves without arming the timer again.
const ieee80211_state_info kAssocStates[WLAN_ASSOC_STATE_COUNT] = {
    STATE(INIT, "INIT", init_entry, nullptr),
    STATE(JOIN, "JOIN", join_entry, cancel_request),
    STATE(AUTH, "AUTH", auth_entry, cancel_request_and_timer),
    STATE(ASSOC, "ASSOC", assoc_entry, cancel_request_and_timer),
    STATE(RUN, "RUN", run_entry, run_exit),
    STATE(DISASSOC, "DISASSOC", disassoc_entry, timer_exit),
    STATE(MLME_WAIT, "MLME_WAIT", mlme_wait_entry, nullptr),
};
#undef STATE

// ----- Callbacks: each keeps its status and posts one event ---------------------------------------------------------
ULONG arg_status(va_list ap) { return va_arg(ap, ULONG); }

void on_join_complete(void* arg, ...) {
  auto* sm = (wlan_assoc_sm*)arg;
  va_list ap;
  va_start(ap, arg);
  // The status must be the first argument after `arg` and is read as a ULONG. Once ap has been
  // handed to arg_status, only va_end may be used on it.
  sm->last_status = arg_status(ap);
  va_end(ap);
  post(sm, sm->last_status == 0 ? WLAN_ASSOC_EVENT_JOIN_SUCCESS : WLAN_ASSOC_EVENT_JOIN_FAIL);
}

void on_auth_complete(void* arg, ...) {
  auto* sm = (wlan_assoc_sm*)arg;
  va_list ap;
  va_start(ap, arg);
  sm->last_status = arg_status(ap);
  va_end(ap);
  // Marked before the event is posted, so the machine finds the entry up to date when it handles
  // AUTH_SUCCESS.
  if (sm->last_status == 0) set_entry_assoc_state(sm, 1);
  post(sm, sm->last_status == 0 ? WLAN_ASSOC_EVENT_AUTH_SUCCESS : WLAN_ASSOC_EVENT_AUTH_FAIL);
}

void on_assoc_complete(void* arg, ...) {
  auto* sm = (wlan_assoc_sm*)arg;
  va_list ap;
  va_start(ap, arg);
  sm->last_status = arg_status(ap);
  va_end(ap);
  // Reached for association and reassociation alike, as both slots of kMlmeTable point here.
  if (sm->last_status == 0) set_entry_assoc_state(sm, 2);
  post(sm, sm->last_status == 0 ? WLAN_ASSOC_EVENT_ASSOC_SUCCESS : WLAN_ASSOC_EVENT_ASSOC_FAIL);
}

void on_deauth_indication(void* arg, const UCHAR*, USHORT, ULONG) {
  auto* sm = (wlan_assoc_sm*)arg;
  // dropped() compares against this value to tell whether the stored status still belongs to the
  // deauthentication.
  sm->last_status = WLAN_ASSOC_SM_STATUS_DEAUTHENTICATED;
  set_entry_assoc_state(sm, 0);
  post(sm, WLAN_ASSOC_EVENT_DEAUTH);
}

void on_disassoc_indication(void* arg, ...) {
  auto* sm = (wlan_assoc_sm*)arg;
  sm->last_status = WLAN_ASSOC_SM_STATUS_DISASSOCIATED;
  set_entry_assoc_state(sm, 0);
  post(sm, WLAN_ASSOC_EVENT_DISASSOC);
}

void on_beacon_miss(void* arg, ...) { post((wlan_assoc_sm*)arg, WLAN_ASSOC_EVENT_BEACON_MISS); }
void on_rejoin(void* arg, ...) { post((wlan_assoc_sm*)arg, WLAN_ASSOC_EVENT_REJOIN); }

// Slots not named here stay null. The table's address also serves as identity: registering,
// unregistering and still_registered all use it together with the machine pointer.
const ieee80211_mlme_event_table kMlmeTable = [] {
  ieee80211_mlme_event_table t{};
  t.mlme_join_complete_infra = on_join_complete;
  t.mlme_auth_complete = on_auth_complete;
  t.mlme_assoc_complete = on_assoc_complete;
  t.mlme_reassoc_complete = on_assoc_complete;
  t.mlme_deauth_indication = on_deauth_indication;
  t.mlme_disassoc_indication = on_disassoc_indication;
  return t;
}();

const ieee80211_misc_event_table kMiscTable = [] {
  ieee80211_misc_event_table t{};
  t.misc_beacon_miss = on_beacon_miss;
  t.misc_slot9 = on_rejoin;
  return t;
}();

VOID assoc_sm_timer_handler(PVOID, PVOID context, PVOID, PVOID) {
  auto* sm = (wlan_assoc_sm*)context;
  IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s: timed out cur state %s \n", __func__,
                    ieee80211_sm_get_current_state_name(sm->hsm));
  // One timer serves retries, the disassociation guard and the MLME poll; timer_event says which
  // event this expiry stands for. The state change itself is left to the queue.
  post(sm, (USHORT)ReadAcquire(&sm->timer_event));
}


// The machine's table is still on the vap: it has not been deleted.
bool still_registered(ieee80211_vap* vap, wlan_assoc_sm* sm) {
  struct Find {
    wlan_assoc_sm* sm;
    bool found;
  } find{sm, false};
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        auto* f = (Find*)context;
        // Only pointer values are compared and the machine is not dereferenced, so the check also
        // works for one already freed.
        if (t == &kMlmeTable && arg == f->sm) f->found = true;
      },
      &find);
  return find.found;
}

}  // namespace

void tx_disassoc_req_completion(ieee80211_vap* vap, mgmt_buf*, void* arg, const UCHAR* da, const UCHAR*, const UCHAR*,
                                ULONG status) {
  if (vap == nullptr) {
    // Without a vap the usual print macro has nothing to work on, so the variant that takes none
    // is used.
    ieee80211_dprintf_nv(0, IEEE80211_MSG_STATE, __func__, "%s: NULL vaphandle pointer.\n", __func__);
    return;
  }
  // A frame may complete after its machine was deleted; only a machine still registered on the vap is touched.
  auto* sm = (wlan_assoc_sm*)arg;
  if (sm == nullptr || !still_registered(vap, sm)) return;
  UCHAR bssid[6] = {};
  // The node is held only while its association id is read; the result is kept in a bool so the
  // reference can go at once.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  const bool associated = bss != nullptr && bss->ni_associd != 0;
  if (bss != nullptr) ieee80211_free_node(bss);
  // The completion counts only while the vap is associated and the frame went to its current
  // BSSID. Otherwise it is just logged, and the timer armed in DISASSOC moves the machine on.
  if (associated && da != nullptr && wlan_vap_get_bssid(vap, bssid) == 0 && RtlEqualMemory(da, bssid, 6)) {
    ASM_PRINT(sm, "%s: Tx disassoc. status=%d,cur_mgm_attempts %d\n", __func__, (int)status,
              (int)sm->disassoc_resends);
    // A failed frame with budget left arms the timer with no delay, so disassoc_resend runs from
    // the queue and not inside the completion. A failure with resending off or the budget spent is
    // posted as DISASSOC_SENT, which ends the stop.
    if (vap->iv_redisassoc != 0 && status != 0 && sm->disassoc_resends != 0) {
      arm_timer(sm, WLAN_ASSOC_EVENT_TIMEOUT, 0);
    } else {
      post(sm, WLAN_ASSOC_EVENT_DISASSOC_SENT);
    }
    return;
  }
  ASM_PRINT(sm, "%s: status=%d, Tx disassoc cb called when SM maybe invalid! \n", __func__, (int)status);
}

wlan_assoc_sm_t wlan_assoc_sm_create(NIC_DEV* osdev, ieee80211_vap* vap) {
  // Zeroed memory gives the defaults: no handler, no entry, no flags and a prev_bssid of zeros.
  auto* sm = (wlan_assoc_sm*)ieee80211_osdev_zalloc(osdev, sizeof(wlan_assoc_sm));
  if (sm == nullptr) return nullptr;
  sm->osdev = osdev;
  sm->vap = vap;
  sm->hsm = ieee80211_sm_create(osdev, "assoc", sm, WLAN_ASSOC_STATE_INIT, kAssocStates, WLAN_ASSOC_STATE_COUNT, 16, 0,
                                OS_MESGQ_MODE_TIMER, 0, wlan_sm_debug_print<wlan_assoc_sm>, kAssocEventNames,
                                WLAN_ASSOC_EVENT_NAMED);
  if (sm->hsm == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : ieee80211_sm_create failed\n", __func__);
    ieee80211_osdev_free(osdev, sm);
    return nullptr;
  }
  sm->max_assoc_attempts = WLAN_ASSOC_SM_MAX_ATTEMPTS;
  sm->max_auth_attempts = WLAN_ASSOC_SM_MAX_ATTEMPTS;
  // Held in a UCHAR, so a value above 255 would be cut; 200 fits, while the join's 600 needs the
  // USHORT below.
  sm->mlme_timeout_ms = WLAN_ASSOC_SM_MLME_TIMEOUT_MS;
  sm->join_timeout_ms = WLAN_ASSOC_SM_JOIN_TIMEOUT_MS;
  MpTimerInit(osdev, &sm->timer, assoc_sm_timer_handler, sm);
  // Registered last, because callbacks post to the queue and use the fields set up above.
  wlan_vap_register_mlme_event_handlers(vap, sm, &kMlmeTable);
  wlan_vap_register_misc_event_handlers(vap, sm, &kMiscTable);
  return sm;
}

void wlan_assoc_sm_delete(wlan_assoc_sm_t sm) {
  if (sm == nullptr) return;
  // A running machine is only logged; the deletion goes on, without a final report to the owner.
  if (has_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING))
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s : can not delete while still runing \n", __func__);
  // The timer and the two handler tables go before the queue they post to, and the memory goes
  // last.
  MpTimerCancel(&sm->timer);
  MpTimerFree(&sm->timer);
  if (wlan_vap_unregister_misc_event_handlers(sm->vap, sm, &kMiscTable) != 0)
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s : unregister nusc evt handler failed \n", __func__);
  if (wlan_vap_unregister_mlme_event_handlers(sm->vap, sm, &kMlmeTable) != 0)
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s : unregister mlme evt handler failed \n", __func__);
  ieee80211_sm_delete(sm->hsm);
  // A machine deleted while running still holds its entry.
  if (sm->bss_entry != nullptr) wlan_scan_entry_remove_reference(sm->bss_entry);
  ieee80211_osdev_free(sm->osdev, sm);
}

void wlan_assoc_sm_register_event_handler(wlan_assoc_sm_t sm, void* arg, wlan_assoc_sm_event_handler handler) {
  // Two plain stores without a lock, so the handler belongs in place before start; with none,
  // reports are dropped.
  sm->handler = handler;
  sm->handler_arg = arg;
}

NTSTATUS wlan_assoc_sm_start(wlan_assoc_sm_t sm, ieee80211_scan_entry* entry, const UCHAR* prev_bssid) {
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  if (has_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING)) {
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s: association SM is already running!!  \n", __func__);
    return (NTSTATUS)0xC001001D;
  }
  set_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING);
  // Without a previous BSSID the one from an earlier start is kept.
  if (prev_bssid != nullptr) RtlCopyMemory(sm->prev_bssid, prev_bssid, 6);
  ieee80211_sm_reset(sm->hsm, WLAN_ASSOC_STATE_INIT, nullptr);
  // Referenced before the old entry is released, so that passing the same entry again cannot drop
  // its last reference.
  wlan_scan_entry_add_reference(entry);
  if (sm->bss_entry != nullptr) wlan_scan_entry_remove_reference(sm->bss_entry);
  sm->bss_entry = entry;
  // Both events lead from INIT to JOIN; whether a reassociation is sent is decided later, in
  // send_assoc, from the entry's state at that time.
  post(sm, entry->se_assoc_state == 2 ? WLAN_ASSOC_EVENT_REASSOC_REQUEST : WLAN_ASSOC_EVENT_CONNECT_REQUEST);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_assoc_sm_stop(wlan_assoc_sm_t sm, ULONG flags) {
  if (!has_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING)) {
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s: association SM is already stopped  !!  \n", __func__);
    return (NTSTATUS)0xC001001D;
  }
  if (has_flag(sm, WLAN_ASSOC_SM_FLAG_STOPPING)) {
    IEEE80211_DPRINTF(sm->vap, IEEE80211_MSG_STATE, "%s: association SM is already being stopped !!  \n",
                      __func__);
    return (NTSTATUS)0xC001001D;
  }
  // Set before the event is posted, since init_entry reads it to choose DISCONNECT over FAILED. It
  // also refuses a second stop until the run has ended.
  set_flag(sm, WLAN_ASSOC_SM_FLAG_STOPPING);
  // The choice matters only in RUN; in INIT, JOIN, AUTH and ASSOC both events have the same
  // outcome.
  post(sm, (flags & WLAN_ASSOC_SM_STOP_DISASSOC) ? WLAN_ASSOC_EVENT_DISASSOC_REQUEST
                                                 : WLAN_ASSOC_EVENT_DISCONNECT_REQUEST);
  return STATUS_SUCCESS;
}

// Stays 1 while a stop is under way, until init_entry has made its report.
int wlan_assoc_sm_is_running(wlan_assoc_sm_t sm) { return has_flag(sm, WLAN_ASSOC_SM_FLAG_RUNNING) ? 1 : 0; }
