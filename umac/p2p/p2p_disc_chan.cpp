// The discovery machine's channel periods for action frames: PRE_ONCHAN asks the P2P device for 200 ms on the
// frame's channel, ONCHAN sends the frame and waits there for its answer; PRE_LISTEN and LISTEN hold outstanding
// requests on the listen channel between two attempts. Events every state treats alike are in the machine's frame
// (p2p_prot_module.cpp).
#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"

#define CHAN_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

constexpr uint32_t kOnChanMs = 200;
constexpr uint32_t kOnChanPriority = 3;
// Armed once a channel request is accepted. If no matching start arrives within these 5 s, the PRE
// states reset the machine rather than wait for a channel that may never come.
constexpr uint32_t kChanSwitchWatchdogMs = 5000;
constexpr uint32_t kRetrySetChanMs = 10;
// From the entry the count runs 3, 2, 1, and each value buys one 10 ms timer. The third expiry
// brings it to 0 and the wait is given up after about 30 ms.
constexpr uint32_t kCancelWaits = 3;

void disc_chan_timer_set(ieee80211_p2p_prot* prot, uint32_t id, uint32_t ms) {
  MpTimerSet(&prot->timers[id].timer, ms);
}
void timer_stop(ieee80211_p2p_prot* prot, uint32_t id) { MpTimerCancel(&prot->timers[id].timer); }

// The device event a channel event carries after its id and a zero word.
bool chan_event(const void* data, USHORT len, ieee80211_p2p_event* ev) {
  // A short or missing buffer leaves *ev untouched. The callers treat that event as consumed and
  // change nothing.
  if (data == nullptr || len < 8 + sizeof(*ev)) return false;
  // Copying into the caller's struct means the event buffer needs no particular alignment at
  // offset 8.
  memcpy(ev, static_cast<const uint8_t*>(data) + 8, sizeof(*ev));
  return true;
}

// A channel event of another request than the newest is logged and ignored.
bool id_matches(ieee80211_p2p_prot* prot, USHORT event, const ieee80211_p2p_event& ev) {
  // Events of a superseded request can still arrive after a newer one was made. Acting on them
  // would start or end the wrong period.
  if (ev.req_id == prot->set_chan_req_id) return true;
  if (event == P2P_DISC_EVENT_ON_CHAN_START) {
    CHAN_PRINT(prot, "Event O_CHAN_START but unmatched ID: %d != %d\n", ev.req_id, prot->set_chan_req_id);
  } else {
    CHAN_PRINT(prot, "Event O_CHAN_END but unmatched ID: %d != %d\n", ev.req_id, prot->set_chan_req_id);
  }
  return false;
}

// The end of a cancelled request clears the pending cancel.
void end_of_cancelled(ieee80211_p2p_prot* prot, const ieee80211_p2p_event& ev) {
  // Has to run before id_matches: with request 7 cancelled and 8 the newest, the end of 7 clears
  // the pending cancel here and is then dropped there as unmatched.
  if (prot->on_chan.cancel_pending && ev.req_id == prot->on_chan.cancelled_id) {
    CHAN_PRINT(prot, "Got ON_CHAN_END for previously cancelled set_on_channel, id=%d\n", ev.req_id);
    prot->on_chan.cancel_pending = 0;
  }
}

// A start that belongs to a request cancelled since (and nothing newer asked for).
bool start_of_cancelled(ieee80211_p2p_prot* prot, const ieee80211_p2p_event& ev) {
  // A cancelled request may still carry the newest id, which id_matches alone would accept, and
  // the machine would move on to a period that is being torn down. Once something newer is
  // requested, the id comparison is enough.
  if (prot->on_chan.cancel_pending && !prot->on_chan.requested && ev.req_id == prot->on_chan.cancelled_id) {
    CHAN_PRINT(prot, "Abnormal scanner behaver, the previously cancelled set_on_channel, id=%d\n", ev.req_id);
    return true;
  }
  return false;
}

void record_start(ieee80211_p2p_prot* prot, const ieee80211_p2p_event& ev) {
  // Replaces the frequency noted at request time with the one the device reports; send_waiting
  // compares frames against this value.
  prot->on_chan.freq = ev.u.chan_start.freq;
  prot->on_chan.started = 1;
  prot->on_chan.start_ms = p2p_now_ms();
}
void record_end(ieee80211_p2p_prot* prot) {
  prot->on_chan.started = 0;
  // With requested cleared, neither the next entry nor an exit that checks the flag tries to
  // cancel a period that is already over.
  prot->on_chan.requested = 0;
}

// Before a new channel request: wait (three times 10 ms at most) for a cancelled one to end. True: wait on.
bool cancel_wait(ieee80211_p2p_prot* prot, bool first) {
  // With no cancel pending the caller may request at once and the count is not touched, so this
  // also serves retries that follow a refused request.
  if (!p2p_prot_have_pending_cancel_scan(prot)) return false;
  if (first) {
    // The first call, made from a state's entry, loads the count; the retry timer's calls then run
    // it down.
    prot->cancel_wait_count = kCancelWaits;
  } else if (--prot->cancel_wait_count == 0) {
    CHAN_PRINT(prot, "Error: there is a pending cancel scan even after the wait. Ignore it\n");
    // The caller now makes its request although the cancel is still pending. A late end of the old
    // request is still recognised by end_of_cancelled.
    return false;
  } else {
    CHAN_PRINT(prot, "Note: waiting for pending cancel scan to complete (times=%d).\n", prot->cancel_wait_count);
  }
  disc_chan_timer_set(prot, P2P_PROT_TIMER_RETRY_SET_CHAN, kRetrySetChanMs);
  return true;
}

// The action-frame period on dest_freq.
void st_pre_onchan_req_set_chan(ieee80211_p2p_prot* prot) {
  // The id is raised before the call so that the events of this request match it. A refused
  // attempt uses up its id too, and the retry takes the next one.
  prot->set_chan_req_id++;
  const int rc = wlan_p2p_set_channel(prot->p2p_handle, 0, prot->dest_freq, prot->set_chan_req_id, kOnChanMs,
                                      kOnChanPriority);
  if (rc != 0) {
    CHAN_PRINT(prot, "Err: wlan_p2p_set_channel ret=%d. Freq=%d. Retry later\n", rc, prot->dest_freq);
    // A refusal leaves before requested is set and before the watchdog is armed, so only the retry
    // timer drives the state until a request is accepted.
    disc_chan_timer_set(prot, P2P_PROT_TIMER_RETRY_SET_CHAN, kRetrySetChanMs);
    return;
  }
  prot->on_chan.requested = 1;
  prot->on_chan.duration = kOnChanMs;
  prot->on_chan.freq = prot->dest_freq;
  disc_chan_timer_set(prot, P2P_PROT_TIMER_SET_CHAN_SWITCH, kChanSwitchWatchdogMs);
}

// A listen on the listen channel: the time a request named for its answer, else the listen period.
void st_pre_listen_req_scan(ieee80211_p2p_prot* prot) {
  // With resp_listen_state 2 and resp_listen_time 300 the listen lasts 300 ms. With a time of 0,
  // or in another state, listen_period applies.
  const uint32_t duration =
      prot->resp_listen_state == 2 && prot->resp_listen_time != 0 ? prot->resp_listen_time : prot->listen_period;
  uint32_t freq = 0;
  NTSTATUS st = p2p_prot_request_listen_scan(prot, duration, &freq);
  if (st != STATUS_SUCCESS) {
    CHAN_PRINT(prot, "Err: p2p_prot_request_listen_scan ret=%d. Retry later\n", static_cast<int>(st));
    disc_chan_timer_set(prot, P2P_PROT_TIMER_RETRY_SET_CHAN, kRetrySetChanMs);
    return;
  }
  prot->on_chan.requested = 1;
  prot->on_chan.duration = duration;
  // The helper fills in the frequency it chose. PRE_LISTEN checks the start event against it and
  // uses it to decide whether a new frame can share this listen.
  prot->on_chan.freq = freq;
  disc_chan_timer_set(prot, P2P_PROT_TIMER_SET_CHAN_SWITCH, kChanSwitchWatchdogMs);
}

// A premature end of the period being waited for: ask again once the cancel (if any) has ended.
void premature_end(ieee80211_p2p_prot* prot) {
  // Even the immediate retry goes through the timer, with 0 ms. Both PRE states share this code,
  // and the timer event lets the current state call its own request function.
  disc_chan_timer_set(prot, P2P_PROT_TIMER_RETRY_SET_CHAN, prot->on_chan.cancel_pending ? kRetrySetChanMs : 0);
}

// The entry of PRE_ONCHAN and PRE_LISTEN: an outstanding request is cancelled first, and a new one waits for the
// end of a cancelled one.
void pre_period_entry(ieee80211_p2p_prot* prot, uint32_t* abort_flag, const char* pending_msg, const char* wait_msg,
                      void (*request)(ieee80211_p2p_prot*)) {
  *abort_flag = 0;
  // A request left over from an earlier state is cancelled before the check below, so that a
  // cancel still in progress is seen there and waited for.
  if (prot->on_chan.requested) {
    CHAN_PRINT(prot, "%s", pending_msg);
    p2p_prot_cancel_set_channel(prot);
  }
  if (p2p_prot_have_pending_cancel_scan(prot)) {
    CHAN_PRINT(prot, "%s", wait_msg);
    // The result can be ignored: a cancel was just found pending, and the retry timer event will
    // make the request later.
    cancel_wait(prot, true);
    return;
  }
  request(prot);
}

// Their exit: the watchdog and the retry stop; a period being left is cancelled.
void pre_period_exit(ieee80211_p2p_prot* prot, uint32_t abort_flag, const char* abort_msg) {
  // Both timers belong to the waiting phase. Left running, they would fire into the next state.
  timer_stop(prot, P2P_PROT_TIMER_SET_CHAN_SWITCH);
  timer_stop(prot, P2P_PROT_TIMER_RETRY_SET_CHAN);
  // On the normal way into ONCHAN or LISTEN the abort flag is still 0, so the period just begun
  // survives this exit and is used by the next state. Paths that give the period up must set the
  // flag before the transition.
  if (abort_flag && prot->on_chan.requested) {
    CHAN_PRINT(prot, "%s", abort_msg);
    p2p_prot_cancel_set_channel(prot);
  }
}

// A matching end while still waiting for the period to begin: it ended early, ask again.
void pre_period_end(ieee80211_p2p_prot* prot, const void* data, USHORT len, const char* msg) {
  ieee80211_p2p_event ev{};
  if (!chan_event(data, len, &ev)) return;
  end_of_cancelled(prot, ev);
  if (!id_matches(prot, P2P_DISC_EVENT_ON_CHAN_END, ev)) return;
  // Cleared before the retry is armed, so leaving the state in between does not cancel a period
  // that has already ended.
  record_end(prot);
  CHAN_PRINT(prot, "%s", msg);
  premature_end(prot);
}

// What comes after a listen or on-channel period: outstanding requests alternate between their channel and the
// listen channel; otherwise a waiting discovery, else IDLE.
void st_listen_n_onchan_proc_on_chan_end(ieee80211_p2p_prot* prot, uint32_t* next) {
  // Listening after an answered request, when so configured: a listen of the request's time on the listen channel,
  // and outstanding requests go back to their channel after it.
  if (prot->ic->WfdEnablePostackListen != 0 && prot->resp_listen_state == 2 && prot->resp_listen_time != 0) {
    // After the extra listen the alternation below therefore starts with the requests' own
    // channel. The extra listen does not repeat itself, because PRE_LISTEN clears
    // resp_listen_state when the listen starts.
    prot->next_retry_state = P2P_DISC_PRE_ONCHAN;
    *next = P2P_DISC_PRE_LISTEN;
    return;
  }
  if (prot->num_outstanding_tx <= 0) {
    p2p_disc_scan_info* info = prot->curr_disc_scan_info;
    if (info == nullptr) {
      CHAN_PRINT(prot, "End of remain_on_channel, switch back to IDLE since no pending requests.\n");
      *next = P2P_DISC_IDLE;
      return;
    }
    CHAN_PRINT(prot, "Have pended Discovery Scan request.\n");
    if (!prot->disc_scan_active) {
      CHAN_PRINT(prot, "End of remain_on_channel, starts discovery scan.\n");
      // Only a discovery that is not yet active starts from phase 0. One interrupted by this
      // period keeps its phase and goes on from there.
      info->phase = 0;
      prot->disc_scan_active = 1;
    } else {
      CHAN_PRINT(prot, "End of remain_on_channel, goto DISCSCAN state since disc_scan_active is true.\n");
    }
    *next = P2P_DISC_DISCSCAN;
    return;
  }
  // next_retry_state names where this step goes and is flipped for the next one. If it is
  // PRE_LISTEN now, the machine listens and stores PRE_ONCHAN; the end of that listen leads to
  // PRE_ONCHAN and stores PRE_LISTEN again.
  if (prot->next_retry_state == P2P_DISC_PRE_ONCHAN) {
    prot->next_retry_state = P2P_DISC_PRE_LISTEN;
    CHAN_PRINT(prot, "Note: have outstanding tx=%d. Switch to PRE_ONCHAN to retry. dest_freq=%d\n",
               prot->num_outstanding_tx, prot->dest_freq);
    *next = P2P_DISC_PRE_ONCHAN;
  } else {
    prot->next_retry_state = P2P_DISC_PRE_ONCHAN;
    CHAN_PRINT(prot, "Note: have outstanding tx=%d. Switch to PRE_LISTEN to wait for awhile before next retry. "
               "dest_freq=%d\n",
               prot->num_outstanding_tx, prot->dest_freq);
    *next = P2P_DISC_PRE_LISTEN;
  }
}

void post_tx_retry(ieee80211_p2p_prot* prot) {
  // Posting makes the retry an ordinary event for chan_period_event, instead of sending from
  // inside the state's entry.
  p2p_prot_post(prot, P2P_DISC_EVENT_TMR_TX_RETRY, 0, nullptr);
}

// Whether a period may end after a transmission completed: not while requests are outstanding or a response is
// awaited; and without a waiting discovery there is nothing to end it for.
bool stay_after_tx(ieee80211_p2p_prot* prot) {
  // Checked first, since outstanding requests keep the period even when a discovery is waiting.
  if (prot->num_outstanding_tx > 0) {
    CHAN_PRINT(prot, "We have outstanding tx=%d here. don't cancel listen\n", prot->num_outstanding_tx);
    return true;
  }
  if (prot->curr_disc_scan_info == nullptr) return true;
  // Reached only with a waiting discovery and nothing outstanding: the period then continues just
  // as long as a response is still expected.
  return p2p_prot_is_response_required(prot) != 0;
}

// The listen state changed during a listen: with discoverability off the listen ends.
void listen_param_changed(ieee80211_p2p_prot* prot, uint32_t* next) {
  NdisAcquireSpinLock(&prot->param_lock);
  // The state is copied under the lock and judged afterwards, so the lock is not held while the
  // listen is stopped and the next state chosen.
  const uint32_t listen_state = prot->listen_state;
  NdisReleaseSpinLock(&prot->param_lock);
  if (listen_state != 0) return;
  CHAN_PRINT(prot, "Some disc listen param has changed. Stop listening.\n");
  // Stops the listen timers and cancels the channel as well, unless listening was already marked
  // as stopped.
  p2p_discoverability_listen_stop(prot);
  if (prot->num_outstanding_tx > 0) {
    CHAN_PRINT(prot, "We have outstanding tx=%d here. go to Pre_ONCHAN\n", prot->num_outstanding_tx);
    *next = P2P_DISC_PRE_ONCHAN;
  } else {
    *next = P2P_DISC_IDLE;
  }
  CHAN_PRINT(prot, "Cancel this listen reqest because no disco. return to state:%s\n",
             ieee80211_sm_get_state_name(prot->disc_sm, static_cast<UCHAR>(*next)));
}

// Leaving a listen: its remain-on-channel is cancelled.
void leave_listen(ieee80211_p2p_prot* prot, uint32_t* next) {
  // Read by PRE_LISTEN's exit. This function also overwrites *next with IDLE, so a caller that may
  // already have picked a state has to check that first.
  prot->abort_listen = 1;
  if (prot->on_chan.requested) {
    CHAN_PRINT(prot, "Abort this Listen\n");
    p2p_prot_cancel_set_channel(prot);
  }
  *next = P2P_DISC_IDLE;
}

void transition(ieee80211_p2p_prot* prot, uint32_t next) {
  // 0 means stay in the current state. Handlers only collect next while they work and come here
  // last, once they are done with the event.
  if (next == 0) return;
  CHAN_PRINT(prot, "End of function and switching state to %s(%d).\n", ieee80211_sm_get_state_name(prot->disc_sm, next),
             next);
  ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
}

bool is_tx_event(USHORT event) {
  // Relies on the transmit events being numbered without foreign events in between. An event added
  // inside this range would have its data treated as a transmit record.
  return event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_GEN_ACTION_RESP;
}

}  // namespace

// ----- PRE_ONCHAN -------------------------------------------------------------------------------------------------

void p2p_disc_state_pre_onchan_entry(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  pre_period_entry(prot, &prot->abort_onchan, "Warning: there is a pending set_channel requested.\n",
                   "Warning: there is a pending cancel scan. wait and retry.\n", st_pre_onchan_req_set_chan);
}

void p2p_disc_state_pre_onchan_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  pre_period_exit(prot, prot->abort_onchan, "Abort this ON_CHAN.\n");
}

int p2p_disc_state_pre_onchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  // Checked before anything reads the data. The handlers below take the payload of their event as
  // valid.
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  uint32_t next = 0;
  ieee80211_p2p_event ev{};
  if (is_tx_event(event)) {
    // A result of 0 leaves the frame to this state; otherwise the event is already dealt with and
    // next stays 0.
    if (p2p_prot_proc_common_tx_action_frame_event(prot, event, data) == 0) {
      CHAN_PRINT(prot, "Error: unexpected event %s while on state Pre_OnChan.\n", p2p_disc_event_names[event]);
      // The record is fetched before it is detached from the event, and from then on it is handled
      // through rec alone.
      p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
      p2p_disc_detach_tx_record(event, data);
      // A mini-find gives up the period asked for.
      if (rec->need_minifind) prot->abort_onchan = 1;
      p2p_prot_start_transmission(prot, event, rec, 0, &next);
    }
    transition(prot, next);
    return 1;
  }
  switch (event) {
    case P2P_DISC_EVENT_RESET:
    case P2P_DISC_EVENT_END:
      // Set before the common handler runs, because that handler leaves the state and the exit
      // reads the flag to decide whether to cancel the period.
      prot->abort_onchan = 1;
      // A reset returns to IDLE before it is acknowledged.
      p2p_disc_handle_common(prot, event, len, data);
      return 1;
    case P2P_DISC_EVENT_ON_CHAN_START:
      // The order matters: a start of a cancelled request can have the newest id, so it is
      // filtered out before the ids are compared.
      if (!chan_event(data, len, &ev) || start_of_cancelled(prot, ev) || !id_matches(prot, event, ev)) return 1;
      // A different frequency is only logged and the move to ONCHAN still happens. There a waiting
      // retry is sent only if the recorded frequency fits it.
      if (ev.u.chan_start.freq != prot->dest_freq) {
        CHAN_PRINT(prot, "My ON CHAN started but freq=%d is wrong. Exp=%d\n", ev.u.chan_start.freq, prot->dest_freq);
      }
      CHAN_PRINT(prot, "On chan start: freq=%d, dur=%d, goto ONCHAN state.\n", ev.u.chan_start.freq,
                 ev.u.chan_start.duration);
      record_start(prot, ev);
      next = P2P_DISC_ONCHAN;
      break;
    case P2P_DISC_EVENT_ON_CHAN_END:
      // next stays 0, so the machine remains here and the retry timer asks for the period again.
      pre_period_end(prot, data, len,
                     "Error: premature end to on_channel, most likely due to scan abort. Retry this scan\n");
      break;
    case P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH:
      CHAN_PRINT(prot, "Aborting Pre_OnChan since channel switch is too slow. Reset too!\n");
      // The flag comes first so that the reset's exit also cancels the request that never started.
      prot->abort_onchan = 1;
      p2p_disc_handle_common(prot, P2P_DISC_EVENT_RESET, 0, nullptr);  // back to IDLE
      break;
    case P2P_DISC_EVENT_TMR_RETRY_SET_CHAN:
      // Serves both reasons for a retry: a cancel still running, which is waited for again, and a
      // refused or prematurely ended request, which is repeated now.
      if (!cancel_wait(prot, false)) st_pre_onchan_req_set_chan(prot);
      break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
    case P2P_DISC_EVENT_ABORT_ACT_FRAME:
      // The period was asked for the request just ended: with nothing left to send on it the period is given
      // back and the machine returns to IDLE. Staying would hold a discovery asked for meanwhile until the
      // watchdog, and a period that never begins never ends.
      p2p_disc_handle_common(prot, event, len, data);
      // Tested after the common handler, which may have removed the ended request. The period is
      // kept if anything is still outstanding, waiting for its first send or waiting for a resend.
      if (prot->num_outstanding_tx <= 0 && prot->curr_tx_info == nullptr && prot->retry_tx_info == nullptr) {
        prot->abort_onchan = 1;
        next = P2P_DISC_IDLE;
      }
      break;
    // Consumed here without effect, so they do not reach the common handler while a period is
    // being set up.
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
    case P2P_DISC_EVENT_START_CLIENT:
    case P2P_DISC_EVENT_SCAN_START:
      break;
    default:
      return p2p_disc_handle_common(prot, event, len, data);
  }
  transition(prot, next);
  return 1;
}

// ----- ONCHAN and LISTEN ------------------------------------------------------------------------------------------

namespace {

// ONCHAN and LISTEN begin with what waits to be sent on their channel.
void send_waiting(ieee80211_p2p_prot* prot, bool onchan) {
  // A resend goes before a new frame; curr_tx_info is left alone for as long as a retry is
  // waiting.
  if (prot->retry_tx_info != nullptr) {
    // The frame, the machine's target and the actual channel must all agree. With a retry for 2437
    // during a listen on 2412 nothing is sent, and the record stays for a later on-channel period.
    if (prot->retry_tx_info->dest_freq == prot->dest_freq && prot->dest_freq == prot->on_chan.freq) {
      CHAN_PRINT(prot, "Continue to retry tx. retry_tx_info=%p\n", prot->retry_tx_info);
      post_tx_retry(prot);
    } else {
      CHAN_PRINT(prot, "ERROR: retry tx has wrong freq (%d!=%d). retry_tx_info=%p\n", prot->retry_tx_info->dest_freq,
                 prot->on_chan.freq, prot->retry_tx_info);
    }
    return;
  }
  p2p_prot_tx_req* rec = prot->curr_tx_info;
  if (rec == nullptr) {
    CHAN_PRINT(prot,
               "Error: both prot_handle->curr_tx_info and ->retry_tx_info are NULL. Nothing to do in this state.\n");
    return;
  }
  if (rec->dest_freq != prot->on_chan.freq) {
    if (!onchan) {
      // A frame for another channel is the usual case while requests pause in a listen. It stays
      // in curr_tx_info for the on-channel period that follows.
      CHAN_PRINT(prot, "Warning: listen freq (%d) != tx freq (%d)\n", prot->on_chan.freq, rec->dest_freq);
      return;
    }
    CHAN_PRINT(prot, "Error: on_chan freq (%d) != tx freq (%d)\n", prot->on_chan.freq, rec->dest_freq);
  }
  // Cleared before the send, so that a later entry does not pick up the same record and send it
  // twice.
  prot->curr_tx_info = nullptr;
  // Under the certification setting a group-formation frame is preceded by an empty service query to its peer.
  if (onchan && prot->ic->CVNP2pCertificate != 0 && rec->req.frame_type >= P2P_ACT_FRAME_GO_NEG_REQ &&
      rec->req.frame_type <= P2P_ACT_FRAME_INVITE_RESP) {
    static const uint8_t kEmptyQuery[10] = {};
    wlan_p2p_send_sd_request_action_frame(prot, rec->da, kEmptyQuery, kEmptyQuery + sizeof(kEmptyQuery));
  }
  p2p_prot_send_action_frame(prot, rec);
}

void chan_period_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  // A retry firing after the period would find the device off the frame's channel.
  timer_stop(prot, P2P_PROT_TIMER_TX_RETRY);
  // Unlike the PRE states' exit this cancels without looking at an abort flag, since no following
  // state continues this period.
  p2p_prot_cancel_set_channel(prot);
}

// The events ONCHAN and LISTEN share; `listen` selects LISTEN's way of leaving.
int chan_period_event(ieee80211_p2p_prot* prot, bool listen, USHORT event, USHORT len, PVOID data) {
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  uint32_t next = 0;
  ieee80211_p2p_event ev{};
  if (is_tx_event(event)) {
    if (p2p_prot_proc_common_tx_action_frame_event(prot, event, data) == 0) {
      // Frames that arrive during a period are judged by this handler, which may send them now or
      // name another state through next.
      st_listen_n_onchan_proc_tx_action_fr_event(prot, data, &next);
    }
    transition(prot, next);
    return 1;
  }
  switch (event) {
    case P2P_DISC_EVENT_RESET:
    case P2P_DISC_EVENT_END:
      // A reset returns to IDLE before it is acknowledged.
      p2p_disc_handle_common(prot, event, len, data);
      return 1;
    case P2P_DISC_EVENT_ON_CHAN_START:
      if (!chan_event(data, len, &ev) || !id_matches(prot, event, ev)) return 1;
      // The period is already running, so a matching start just renews the recorded frequency and
      // start time; it causes no transition.
      record_start(prot, ev);
      CHAN_PRINT(prot, "Warn: unexpected OnChan_Start, ignored.\n");
      break;
    case P2P_DISC_EVENT_ON_CHAN_END:
      if (!chan_event(data, len, &ev)) return 1;
      end_of_cancelled(prot, ev);
      if (!id_matches(prot, event, ev)) return 1;
      // Done before the next state is chosen, so a following PRE state's entry finds no
      // outstanding request and does not cancel one that has ended.
      record_end(prot);
      st_listen_n_onchan_proc_on_chan_end(prot, &next);
      break;
    case P2P_DISC_EVENT_TX_COMPLETE:
      // Processed first, so that stay_after_tx judges the outstanding count and the expected
      // response as they stand after this completion.
      st_listen_n_onchan_proc_tx_complete(prot, data);
      if (!stay_after_tx(prot)) {
        if (listen) {
          leave_listen(prot, &next);
        } else {
          // No cancel is needed on this path, because chan_period_exit cancels the period on the
          // way out.
          next = P2P_DISC_IDLE;
        }
      } else if (!listen && prot->num_outstanding_tx <= 0 && prot->curr_disc_scan_info != nullptr) {
        CHAN_PRINT(prot, "Doesn't abort on-chan. we are waiting from rsp frame\n");
      }
      break;
    case P2P_DISC_EVENT_TMR_TX_RETRY:
      st_listen_n_onchan_proc_tx_retry_event(prot, data, &next);
      break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
    case P2P_DISC_EVENT_ABORT_ACT_FRAME:
      // Stopped before the request is ended, so that no resend comes due for it afterwards.
      timer_stop(prot, P2P_PROT_TIMER_TX_RETRY);
      p2p_disc_handle_common(prot, event, len, data);
      // Only a listen gives way at once to a waiting discovery. ONCHAN lasts 200 ms at most and
      // lets its end event start the discovery.
      if (listen && prot->num_outstanding_tx <= 0 && prot->curr_disc_scan_info != nullptr) leave_listen(prot, &next);
      break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
      // ONCHAN ignores the change, since its period serves a frame and not discoverability.
      if (listen) listen_param_changed(prot, &next);
      break;
    case P2P_DISC_EVENT_START_CLIENT:
    case P2P_DISC_EVENT_SCAN_START:
      break;
    default:
      return p2p_disc_handle_common(prot, event, len, data);
  }
  transition(prot, next);
  return 1;
}

}  // namespace

void p2p_disc_state_onchan_entry(PVOID ctx) { send_waiting(static_cast<ieee80211_p2p_prot*>(ctx), true); }
void p2p_disc_state_onchan_exit(PVOID ctx) { chan_period_exit(ctx); }
int p2p_disc_state_onchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  return chan_period_event(static_cast<ieee80211_p2p_prot*>(ctx), false, event, len, data);
}

void p2p_disc_state_listen_entry(PVOID ctx) { send_waiting(static_cast<ieee80211_p2p_prot*>(ctx), false); }
void p2p_disc_state_listen_exit(PVOID ctx) { chan_period_exit(ctx); }
int p2p_disc_state_listen_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  return chan_period_event(static_cast<ieee80211_p2p_prot*>(ctx), true, event, len, data);
}

// ----- PRE_LISTEN -------------------------------------------------------------------------------------------------

void p2p_disc_state_pre_listen_entry(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  pre_period_entry(prot, &prot->abort_listen, "Error: there is a pending set_channel requested.\n",
                   "Warning: there is a pending cancel scan. wait for the cancel.\n", st_pre_listen_req_scan);
}

void p2p_disc_state_pre_listen_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  pre_period_exit(prot, prot->abort_listen, "Abort this on_channel.\n");
}

int p2p_disc_state_pre_listen_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  uint32_t next = 0;
  ieee80211_p2p_event ev{};
  if (is_tx_event(event)) {
    if (p2p_prot_proc_common_tx_action_frame_event(prot, event, data) == 0) {
      CHAN_PRINT(prot, "Request to transmit action frame (%s) while on state Pre_Listen. Aborting listen\n",
                 p2p_disc_event_names[event]);
      p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
      p2p_disc_detach_tx_record(event, data);
      if (rec->need_minifind) {
        // As in the other abort paths the flag precedes the transition, whose exit then cancels
        // the listen. An active discovery is stopped as well, before the mini-find takes over.
        prot->abort_listen = 1;
        if (prot->disc_scan_active && prot->curr_disc_scan_info != nullptr) p2p_disc_scan_abort(prot);
        start_minifind(prot, event, rec, 0, &next);
        transition(prot, next);
        return 1;
      }
      proc_event_tx_frame(prot, event, rec, &next);
      // on_chan.freq holds the channel of the listen asked for. If the new frame goes to that same
      // channel, next is dropped and the machine stays; when the listen starts, LISTEN's entry
      // sends the frame from curr_tx_info.
      if (prot->curr_tx_info != nullptr && prot->curr_tx_info->dest_freq == prot->on_chan.freq) {
        CHAN_PRINT(prot, "tx_freq == listen_freq, reuse listen as on-chan \n");
        next = 0;
      } else if (next != 0) {
        // The frame needs another channel, so this listen is given up; the flag makes the exit
        // cancel it.
        prot->abort_listen = 1;
        if (prot->disc_scan_active && prot->curr_disc_scan_info != nullptr) p2p_disc_scan_abort(prot);
      }
    }
    transition(prot, next);
    return 1;
  }
  switch (event) {
    case P2P_DISC_EVENT_RESET:
    case P2P_DISC_EVENT_END:
      prot->abort_listen = 1;
      // A reset returns to IDLE before it is acknowledged.
      p2p_disc_handle_common(prot, event, len, data);
      return 1;
    case P2P_DISC_EVENT_ON_CHAN_START:
      if (!chan_event(data, len, &ev) || start_of_cancelled(prot, ev) || !id_matches(prot, event, ev)) return 1;
      if (ev.u.chan_start.freq != prot->on_chan.freq) {
        CHAN_PRINT(prot, "My ON CHAN started but freq=%d is wrong. Exp=%d\n", ev.u.chan_start.freq,
                   prot->on_chan.freq);
      }
      record_start(prot, ev);
      // The answer's listen is used once. Left at 2, the end of this listen would lead straight
      // into another one of the same kind.
      prot->resp_listen_state = 0;
      next = P2P_DISC_LISTEN;
      break;
    case P2P_DISC_EVENT_ON_CHAN_END:
      pre_period_end(prot, data, len, "ERROR: premature end to on_channel, most likely due to abort scan, retry later.\n");
      break;
    case P2P_DISC_EVENT_TX_COMPLETE:
      proc_event_tx_complete(prot, data, &next);
      if (prot->num_outstanding_tx > 0) {
        CHAN_PRINT(prot, "We have outstanding tx=%d here. don't cancel listen\n", prot->num_outstanding_tx);
      } else if (next == 0 && prot->curr_disc_scan_info != nullptr) {
        leave_listen(prot, &next);
      }
      break;
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
    case P2P_DISC_EVENT_ABORT_ACT_FRAME:
      p2p_disc_handle_common(prot, event, len, data);
      // With requests outstanding this listen is their pause between two attempts, so it goes on
      // even if a discovery is waiting.
      if (prot->num_outstanding_tx > 0) {
        CHAN_PRINT(prot, "We have outstanding tx=%d here. don't cancel listen\n", prot->num_outstanding_tx);
      } else if (prot->curr_disc_scan_info != nullptr) {
        leave_listen(prot, &next);
      }
      break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ:
      // A discovery is not held behind a listen that has not begun: the listen gives way to it.
      if (p2p_disc_handle_common(prot, event, len, data) != 1) return 0;
      // Outstanding requests come before the discovery, which then stays pending until a period
      // ends with none left.
      if (prot->num_outstanding_tx > 0) {
        CHAN_PRINT(prot, "We have outstanding tx=%d here. don't cancel listen\n", prot->num_outstanding_tx);
      } else {
        CHAN_PRINT(prot, "Cancel this listen reqest because disc reqest is pending. state:%s, return to Idle\n",
                   ieee80211_sm_get_current_state_name(prot->disc_sm));
        leave_listen(prot, &next);
      }
      break;
    case P2P_DISC_EVENT_TMR_SET_CHAN_SWITCH:
      CHAN_PRINT(prot, "ERROR: Aborting Pre_Listen since channel switch is too slow. reset too!\n");
      prot->abort_listen = 1;
      p2p_disc_handle_common(prot, P2P_DISC_EVENT_RESET, 0, nullptr);  // back to IDLE
      break;
    case P2P_DISC_EVENT_TMR_RETRY_SET_CHAN:
      // The newest request itself was cancelled because the listen was given up, so asking again
      // would revive it. A cancel made by the entry does not match, as the entry clears
      // abort_listen, and it takes the normal wait below.
      if (prot->on_chan.cancel_pending && prot->abort_listen && prot->on_chan.cancelled_id == prot->set_chan_req_id) {
        CHAN_PRINT(prot, "Note: don't try to set channel again because it is canceled.id %d\n",
                   prot->set_chan_req_id);
        prot->resp_listen_state = 0;
        next = P2P_DISC_IDLE;
        break;
      }
      if (!cancel_wait(prot, false)) st_pre_listen_req_scan(prot);
      break;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
      listen_param_changed(prot, &next);
      break;
    case P2P_DISC_EVENT_START_CLIENT:
    case P2P_DISC_EVENT_SCAN_START:
      break;
    default:
      return p2p_disc_handle_common(prot, event, len, data);
  }
  transition(prot, next);
  return 1;
}

// ----- Discoverability --------------------------------------------------------------------------------------------

void p2p_discoverability_listen_start_timer(ieee80211_p2p_prot* prot) {
  // An explicit listen keeps the period and interval already stored; otherwise both are calculated
  // here, and a zero in either leaves the device not discoverable with no timer armed.
  if (prot->listen_explicit) {
    CHAN_PRINT(prot, "Start discoverable. New Listen: prd=%d, itvl=%d.\n", prot->listen_period, prot->listen_interval);
  } else {
    uint16_t period = 0, interval = 0;
    calc_listen_period_n_interval(prot, &period, &interval);
    if (period == 0 || interval == 0) {
      prot->is_discoverable = 0;
      return;
    }
    CHAN_PRINT(prot, "Start discoverable. New Listen: prd=%d, itvl=%d. Old Listen: prd=%d, itvl=%d.\n", period,
               interval, prot->listen_period, prot->listen_interval);
    // Both values change under one lock, so a reader holding it does not see a new period with an
    // old interval.
    NdisAcquireSpinLock(&prot->param_lock);
    prot->listen_period = period;
    prot->listen_interval = interval;
    NdisReleaseSpinLock(&prot->param_lock);
  }
  prot->is_discoverable = 1;
  // The timer covers the gap between listens: interval 500 and period 100 give a wait of 400 ms.
  // An interval no longer than the period gives 0, which also keeps the subtraction from going
  // below zero.
  const uint32_t wait = prot->listen_interval > prot->listen_period ? prot->listen_interval - prot->listen_period : 0;
  disc_chan_timer_set(prot, P2P_PROT_TIMER_DISC_LISTEN, wait);
}

void p2p_discoverability_listen_stop(ieee80211_p2p_prot* prot) {
  // Makes repeated calls harmless, but also means that nothing is cancelled when is_discoverable
  // is already 0.
  if (!prot->is_discoverable) {
    CHAN_PRINT(prot, "Call. listening already stopped.\n");
    return;
  }
  CHAN_PRINT(prot, "Call. Stop listening.\n");
  prot->is_discoverable = 0;
  timer_stop(prot, P2P_PROT_TIMER_DISC_LISTEN);
  // A retry left armed would ask for the listen channel again right after the cancel.
  timer_stop(prot, P2P_PROT_TIMER_RETRY_SET_CHAN);
  p2p_prot_cancel_set_channel(prot);
}

void p2p_discoverability_listen_timer_param_changed(ieee80211_p2p_prot* prot) {
  ieee80211_radio* ic = prot->ic;
  NdisAcquireSpinLock(&prot->param_lock);
  // Also undoes the override below: once no answer is awaited, a listen_channel left on the
  // transmit channel differs from the configured one and is looked up again.
  if (prot->listen_channel == nullptr || prot->listen_channel->ic_ieee != ic->ic_p2p_listen_chan) {
    ieee80211_channel* c = ieee80211_find_dot11_channel(ic, ic->ic_p2p_listen_chan, 0);
    CHAN_PRINT(prot, "Listen channel changed %d -> %d \n",
               prot->listen_channel != nullptr ? prot->listen_channel->ic_ieee : 0, ic->ic_p2p_listen_chan);
    // If the lookup fails the previous listen channel stays in use.
    if (c != nullptr) prot->listen_channel = c;
  }
  // Read once, so the channel choice and the decision to go on listening rest on the same answer
  // even if wait_resp changes meanwhile.
  const bool waiting = ReadAcquire(&prot->wait_resp) != 0;
  if (waiting && prot->dest_freq != 0) {
    // Listen where the answer will come from.
    uint8_t cls = 0, ch = 0;
    if (p2p_freq_to_channel(prot->country, prot->dest_freq, &cls, &ch) == 0) {
      ieee80211_channel* c = ieee80211_find_dot11_channel(ic, ch, 0);
      if (c != nullptr) {
        CHAN_PRINT(prot, "%s: remain on tx channel to recv response, listen chan %d , chan freq %d\n", __func__, ch,
                   prot->dest_freq);
        prot->listen_channel = c;
      } else {
        CHAN_PRINT(prot, "%s: can not find new chan for chan freq %d\n", __func__, prot->dest_freq);
      }
    }
  }
  // Indexed by listen_state: 3 gives 4, and larger states are held at the last entry, so 5 gives 4
  // too.
  static const uint32_t kListenBits[4] = {0, 1, 2, 4};
  const uint32_t old = p2p_priv_listen_bits(ic);
  // Listening stops only if discoverability is off and no response is awaited; either one alone
  // keeps it going.
  if (prot->listen_state == 0 && !waiting) {
    p2p_priv_set_listen_bits(ic, 0);
    CHAN_PRINT(prot, "ic->ic_p2p_priv_flags %d -> %d \n", old, p2p_priv_listen_bits(ic));
    NdisReleaseSpinLock(&prot->param_lock);
    if (prot->is_discoverable) {
      CHAN_PRINT(prot, "Some disc listen param has changed. Stop listening.\n");
      p2p_discoverability_listen_stop(prot);
    }
    return;
  }
  // Used when only an awaited response keeps the listen alive; it is the same value the table
  // gives for listen_state 2.
  uint32_t bits = 2;
  if (prot->listen_state == 0) {
    CHAN_PRINT(prot, "%s: Still need to listen to wait for response frames.\n", __func__);
  } else {
    bits = kListenBits[prot->listen_state <= 3 ? prot->listen_state : 3];
  }
  p2p_priv_set_listen_bits(ic, bits);
  // Must be released before the start below, which takes param_lock itself; an NDIS spin lock
  // cannot be acquired twice by its holder.
  NdisReleaseSpinLock(&prot->param_lock);
  CHAN_PRINT(prot, "Some disc listen param has changed. Start listening.\n");
  p2p_discoverability_listen_start_timer(prot);
}
