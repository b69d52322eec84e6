// The U11 protocol: a four-state machine ("U11ActionSend") that takes one request at a time to its channel, sends
// its frame there until the firmware acknowledges it or the dwell time runs out, and reports the outcome and every
// action frame received for the vap to the port.
#include "umac/mgmt/u11.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/hsm.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/scan_api.h"

namespace {

enum U11State : UCHAR { U11_OFF, U11_IDLE, U11_PRE_ONCHAN, U11_ONCHAN, U11_STATE_COUNT };
enum U11Event : USHORT {
  EV_SEND_REQUEST,
  EV_RETRY_SETCHAN_TIMEOUT,
  EV_SETCHAN_ERROR,
  EV_SETCHAN_TIMEOUT,
  EV_SCAN_START,
  EV_SCAN_END,
  EV_ONCHAN_START,
  EV_ONCHAN_STOP,
  EV_TX_COMPLETE,
  EV_RX_FRAME,
  EV_TX_TIMEOUT,
  EV_POSTACK_TIMEOUT,
  EV_ABORT,
  EV_END_DWELL,
  EV_END,
  EV_COUNT
};
const char* kU11EventNames[EV_COUNT] = {
    "send_request", "retry_setchan_timeout", "setchan_error", "setchan_timeout", "scan start",
    "scan end",     "onchan_start",          "onchan_stop",   "tx_complete",     "rx_frame",
    "tx_timeout",   "postack_timeout",       "abort",         "end_dwell",       "end"};
enum U11Timer { RETRY_SETCHAN_TIMEOUT, TX_TIMEOUT, POSTACK_TIMEOUT, TIMER_COUNT };
const char* kTimerNames[TIMER_COUNT] = {"RETRY_SETCHAN_TIMEOUT", "TX_TIMEOUT", "POSTACK_TIMEOUT"};

constexpr ULONG kScanFlags = 0x8AD;  // passive, bits 2 and 3, high priority, bits 7 and 11
constexpr ULONG kScanPriority = 3;
constexpr ULONG kRetrySetchanMs = 5;
constexpr ULONG kQueueDepth = 10;
constexpr ULONG kEventDataLen = 48;
constexpr int kStopWaits = 20;
constexpr ULONG kSendError = 0xC0000001u;  // tx_complete of a frame that never left the host

struct U11_request {
  U11_request* next;
  U11_request* prev;
  ULONG chan_word;
  ULONG channel;
  UCHAR da[6];
  ULONG dwell_ms;
  ULONG postack_ms;
  ULONG response_wait;
  ULONG freq;
  ULONG body_len;
  UCHAR body[1];
};

struct ieee80211_U11;
struct U11_timer {
  ieee80211_U11* u11;
  ULONG index;
  USHORT event;
  PMP_TIMER timer;
};

struct ieee80211_U11 {
  U11_request* head;
  U11_request* tail;
  NDIS_SPIN_LOCK lock;
  U11_request* current;
  ieee80211_vap* vap;
  NIC_DEV* osdev;
  ieee80211_hsm_t sm;
  ULONG requestor;
  ULONG scan_id;
  volatile LONG scan_requested, cancel_sent, scan_active;
  ieee80211_scan_params scan_req;
  USHORT chan_list[1];
  ULONG freq;
  ULONGLONG scan_start_ms, accept_ms, ack_ms;
  ULONG transmitted, done;
  volatile LONG pending;
  ULONG retrans;
  // Each accepted request gets a new number; its frames carry it to their completion, so that a frame the firmware
  // completes after its request ended is not taken for the next request's.
  ULONG tx_gen;
  // The thread inside the send while it runs: a completion on that thread, inside the send, is of a frame the
  // stack held back (a paused vap) and never gave the radio.
  PVOID volatile sending_thread;
  volatile LONG stopped;
  U11_event_handler_fn handler;
  PVOID context;
  U11_timer timers[TIMER_COUNT];
};

ULONGLONG now_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

ieee80211_U11* of(ieee80211_vap* vap) {
  return vap != nullptr ? static_cast<ieee80211_U11*>(ReadPointerAcquire(&vap->iv_u11)) : nullptr;
}

void post(ieee80211_U11* u, USHORT event, ULONG data = 0) {
  if (u->sm != nullptr) ieee80211_sm_dispatch(u->sm, event, sizeof(data), &data);
}

// What a tx_complete carries: the status and the number of the request whose frame completed.
struct U11_tx_done {
  ULONG status;
  ULONG gen;
};

void post_tx_complete(ieee80211_U11* u, ULONG status, ULONG gen) {
  U11_tx_done d{status, gen};
  if (u->sm != nullptr) ieee80211_sm_dispatch(u->sm, EV_TX_COMPLETE, sizeof(d), &d);
}

U11_tx_done tx_done_of(USHORT len, PVOID data) {
  U11_tx_done d{U11_STATUS_FAILURE, 0};
  if (data != nullptr && len >= sizeof(d)) std::memcpy(&d, data, sizeof(d));
  return d;
}

// ----- Timers ------------------------------------------------------------------------------------------------------

VOID U11_timer_cb(PVOID, PVOID context, PVOID, PVOID) {
  auto* t = static_cast<U11_timer*>(context);
  IEEE80211_DPRINTF(t->u11->vap, IEEE80211_MSG_ANY, "%s: OS Timer %s(%d) triggered. Posting event %s, 0x%x\n", __func__,
                    kTimerNames[t->index], (int)t->index, kU11EventNames[t->event], (ULONG)t->event);
  post(t->u11, t->event);
}

void U11_timer_start(ieee80211_U11* u, ULONG index, ULONG ms) {
  IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s: OS Timer %s(%d) started. Duration=%llu millisec\n", __func__,
                    kTimerNames[index], (int)index, (unsigned long long)ms);
  MpTimerSet(&u->timers[index].timer, ms);
}

void U11_timer_stop(ieee80211_U11* u, ULONG index) {
  IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s: OS Timer %s(%d) stopped.\n", __func__, kTimerNames[index],
                    (int)index);
  MpTimerCancel(&u->timers[index].timer);
}

// ----- Requests ----------------------------------------------------------------------------------------------------

void free_request(ieee80211_U11* u, U11_request* r) { ieee80211_osdev_free(u->osdev, r); }

// Takes the queue's first request off (the caller holds the lock); null when the queue is empty.
U11_request* pop_head_locked(ieee80211_U11* u) {
  U11_request* r = u->head;
  if (r != nullptr) {
    u->head = r->next;
    if (u->head == nullptr) u->tail = nullptr;
  }
  return r;
}

// The port hears a request's transmit status (outside the lock), then the request is freed.
void report_and_free(ieee80211_U11* u, U11_request* r, ULONG status) {
  U11_prot_event ev{};
  ev.kind = U11_PROT_EVENT_TX_STATUS;
  ev.u.tx.status = status;
  ev.u.tx.response_wait = r->response_wait;
  if (u->handler != nullptr) u->handler(&ev, u->context);
  free_request(u, r);
}

// The current request leaves; the port hears its status outside the lock. A request queued behind it (its sender
// came in after the pending mark was cleared but before the current one left) becomes current and is sent next:
// nothing else would ever take it off the queue. Stopping leaves the queue to the flush.
void U11_complete_current_frame(ieee80211_U11* u, ULONG status, bool take_next = true) {
  NdisAcquireSpinLock(&u->lock);
  U11_request* r = u->current;
  u->current = nullptr;
  U11_request* next = take_next ? pop_head_locked(u) : nullptr;
  if (next != nullptr) u->current = next;
  NdisReleaseSpinLock(&u->lock);
  if (r != nullptr) report_and_free(u, r, status);
  if (next != nullptr) post(u, EV_SEND_REQUEST);
}

// Whether a request is current (one is taken under the lock by the sender and the completion).
bool has_current(ieee80211_U11* u) {
  NdisAcquireSpinLock(&u->lock);
  const bool has = u->current != nullptr;
  NdisReleaseSpinLock(&u->lock);
  return has;
}

void U11_queue_and_send(ieee80211_U11* u, U11_request* r) {
  bool send = false;
  NdisAcquireSpinLock(&u->lock);
  r->next = nullptr;
  r->prev = u->tail;
  if (u->tail != nullptr)
    u->tail->next = r;
  else
    u->head = r;
  u->tail = r;
  if (u->current == nullptr) {
    u->current = pop_head_locked(u);
    send = true;
  }
  U11_request* cur = u->current;
  NdisReleaseSpinLock(&u->lock);
  if (send) {
    post(u, EV_SEND_REQUEST);
  } else {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY,
                      "%s: *******current active act frame channel %d bssid 0x%02x:0x%02x:0x%02x:0x%02x:0x%02x:0x%02x"
                      "*******\n",
                      __func__, (int)cur->channel, cur->da[0], cur->da[1], cur->da[2], cur->da[3], cur->da[4],
                      cur->da[5]);
  }
}

void U11_prot_free_act_frame(ieee80211_U11* u) {
  IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s: flush all act frames\n", __func__);
  for (;;) {
    NdisAcquireSpinLock(&u->lock);
    U11_request* r = pop_head_locked(u);
    NdisReleaseSpinLock(&u->lock);
    if (r == nullptr) return;
    report_and_free(u, r, U11_STATUS_FLUSHED);
  }
}

// ----- Channel --------------------------------------------------------------------------------------------------

void U11_cancel_scan(ieee80211_U11* u) {
  if (ReadAcquire(&u->scan_active) == 0 || InterlockedCompareExchange(&u->cancel_sent, 1, 0) != 0) return;
  wlan_scan_cancel(u->vap, u->requestor, u->scan_id, 0);
}

void clear_scan_flags(ieee80211_U11* u) {
  InterlockedExchange(&u->scan_requested, 0);
  InterlockedExchange(&u->cancel_sent, 0);
  InterlockedExchange(&u->scan_active, 0);
}

bool U11_request_channel_not_needed(ieee80211_U11* u) {
  ieee80211_vap* vap = u->vap;
  if (u->current == nullptr || !(ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) ||
      vap->iv_bsschan == nullptr)
    return false;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: vap->freq:%d, send->freq:%d", __func__, (int)vap->iv_bsschan->ic_freq,
                    (int)u->current->freq);
  return vap->iv_bsschan->ic_freq == u->current->freq;
}

NTSTATUS U11_set_chan(ieee80211_U11* u) {
  U11_request* r = u->current;
  if (r == nullptr) return (NTSTATUS)U11_STATUS_FAILURE;
  ieee80211_scan_params* p = &u->scan_req;
  std::memset(p, 0, sizeof(*p));
  wlan_set_default_scan_parameters(u->vap, p, u->vap->iv_opmode, 1, 1, 1, 1, 0, nullptr, 0);
  const ULONG dwell = r->dwell_ms + r->postack_ms;
  p->scan_mode = 1;
  p->min_dwell_time_active = p->max_dwell_time_active = dwell;
  p->min_dwell_time_passive = p->max_dwell_time_passive = dwell;
  p->min_rest_time = p->max_rest_time = 10;
  p->burst_duration = 0;
  p->flags = (USHORT)kScanFlags;
  const ULONG number = wlan_mhz2ieee(u->vap->iv_ic, r->freq, 0);
  u->chan_list[0] = (USHORT)(number != 0 ? number : r->channel);
  p->num_channels = 1;
  p->chan_list = u->chan_list;
  InterlockedExchange(&u->scan_requested, 1);
  InterlockedExchange(&u->scan_active, 1);
  InterlockedExchange(&u->cancel_sent, 0);
  ULONG id = 0;
  const int rc = wlan_scan_start(u->vap, p, u->requestor, kScanPriority, &id);
  if (rc != 0) {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s scan req failed type=%d id=%d\n", __func__, rc, (int)u->requestor);
    InterlockedExchange(&u->scan_requested, 0);
    InterlockedExchange(&u->scan_active, 0);
    return (NTSTATUS)U11_STATUS_FAILURE;
  }
  u->scan_id = id;
  return 0;
}

void U11_scan_evhandler(ieee80211_vap*, ieee80211_scan_event* event, void* arg) {
  auto* u = static_cast<ieee80211_U11*>(arg);
  if (event->requestor != u->requestor || event->scan_id != u->scan_id) {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY,
                      "%s, scan match failed - U11_scan_requestor =%x, scan_event->requestor =%x, U11_scan_id=%x, "
                      "scan_id=%x\n",
                      __func__, u->requestor, (ULONG)event->requestor, u->scan_id, event->scan_id);
    return;
  }
  switch (event->type) {
    case IEEE80211_SCAN_STARTED: post(u, EV_SCAN_START); break;
    case IEEE80211_SCAN_FOREIGN_CHANNEL: post(u, EV_ONCHAN_START); break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
    case IEEE80211_SCAN_PREEMPTED:
      if (event->reason != IEEE80211_REASON_COMPLETED)
        IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "Warning: type %d scan stopped due to %d\n", (int)event->type,
                          (int)event->reason);
      post(u, EV_ONCHAN_STOP, event->reason);
      break;
    default: break;
  }
}

// ----- Send ------------------------------------------------------------------------------------------------------

void release_object(ieee80211_vap* vap);

// A reference on the vap's object for a frame being indicated or completed, taken only while the vap still holds
// one: once the count reached zero the detach is freeing the object (its pointer is cleared right after), and a
// count raised from zero would hand out the object being freed. Null when there is none to take.
ieee80211_U11* acquire_object(ieee80211_vap* vap) {
  LONG refs = ReadAcquire(&vap->iv_u11_refs);
  while (refs > 0) {
    const LONG seen = InterlockedCompareExchange(&vap->iv_u11_refs, refs + 1, refs);
    if (seen == refs) {
      ieee80211_U11* u = of(vap);
      if (u == nullptr) release_object(vap);  // an attach that has not published its object yet
      return u;
    }
    refs = seen;
  }
  return nullptr;
}

// The frame's argument is its request's number; the object is the vap's, found again here: the firmware may
// complete the frame after the protocol was detached.
void U11_prot_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf*, void* arg, const UCHAR*, const UCHAR*,
                                            const UCHAR*, ULONG status) {
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: tx frame completed. status ts_flags=0x%x\n", __func__, status);
  if (vap == nullptr) return;
  ieee80211_U11* u = acquire_object(vap);
  if (u == nullptr) return;
  const bool held_back = status != 0 && ReadPointerAcquire(&u->sending_thread) == (PVOID)KeGetCurrentThread();
  post_tx_complete(u, status == 0 ? U11_STATUS_SUCCESS : held_back ? kSendError : U11_STATUS_FAILURE,
                   (ULONG)(ULONG_PTR)arg);
  release_object(vap);
}

void U11_send_action_frame(ieee80211_U11* u) {
  U11_request* r = u->current;
  if (r == nullptr) return;
  InterlockedExchangePointer(&u->sending_thread, (PVOID)KeGetCurrentThread());
  const NTSTATUS rc =
      wlan_vap_send_action_frame(u->vap, r->freq, U11_prot_action_frame_complete_handler, (void*)(ULONG_PTR)u->tx_gen,
                                 r->da, u->vap->iv_myaddr, r->da, r->body, r->body_len);
  InterlockedExchangePointer(&u->sending_thread, nullptr);
  if (rc != 0) {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s: Err: wlan_vap_send_action_frame ret=%d\n", __func__, (int)rc);
    // A frame the host could not hand on is not retried at once: every retry would fail the same way on the
    // machine's own thread, and the dwell time would never come. A frame held back inside the send is the same.
    post_tx_complete(u, kSendError, u->tx_gen);
  }
}

void U11_stop_all(ieee80211_U11* u) {
  for (ULONG i = 0; i < TIMER_COUNT; ++i) U11_timer_stop(u, i);
  U11_cancel_scan(u);
  U11_complete_current_frame(u, U11_STATUS_FAILURE, false);
  InterlockedExchange(&u->stopped, 1);
}

void accept_request(ieee80211_U11* u) {
  u->accept_ms = now_ms();
  u->transmitted = u->done = 0;
  u->retrans = 0;
  u->tx_gen++;
  if (u->current != nullptr) U11_timer_start(u, TX_TIMEOUT, u->current->dwell_ms);
}

// Leaves the channel phase at abort or end of dwell: an unfinished request fails, a finished one stops waiting.
void abandon(ieee80211_U11* u, bool onchan) {
  InterlockedExchange(&u->pending, 0);
  if (!u->done) {
    u->done = 1;
    U11_timer_stop(u, TX_TIMEOUT);
    U11_complete_current_frame(u, U11_STATUS_FAILURE);
  } else if (onchan) {
    U11_timer_stop(u, POSTACK_TIMEOUT);
  }
  U11_cancel_scan(u);
  InterlockedExchange(&u->scan_active, 0);
}

// ----- States ------------------------------------------------------------------------------------------------------

void pre_onchan_setup(ieee80211_U11* u, bool cancel_first) {
  if (cancel_first) U11_cancel_scan(u);
  if (ReadAcquire(&u->scan_requested)) {
    U11_timer_start(u, RETRY_SETCHAN_TIMEOUT, kRetrySetchanMs);
  } else if (U11_request_channel_not_needed(u)) {
    post(u, EV_ONCHAN_START);
  } else if (U11_set_chan(u) != 0) {
    post(u, EV_SETCHAN_ERROR);
  }
}

VOID pre_onchan_entry(PVOID ctx) { pre_onchan_setup(static_cast<ieee80211_U11*>(ctx), true); }
VOID onchan_entry(PVOID ctx) { U11_send_action_frame(static_cast<ieee80211_U11*>(ctx)); }

int off_event(PVOID ctx, USHORT event, USHORT, PVOID) {
  auto* u = static_cast<ieee80211_U11*>(ctx);
  if (event == EV_SEND_REQUEST) U11_complete_current_frame(u, U11_STATUS_FAILURE, false);
  return 1;
}

int idle_event(PVOID ctx, USHORT event, USHORT, PVOID) {
  auto* u = static_cast<ieee80211_U11*>(ctx);
  switch (event) {
    case EV_SEND_REQUEST:
      // Nothing to send: the channel phase would ask for a channel it has no frequency for, without a dwell to end it.
      if (!has_current(u)) break;
      accept_request(u);
      ieee80211_sm_transition_to(u->sm, U11_PRE_ONCHAN);
      break;
    case EV_ONCHAN_STOP: clear_scan_flags(u); break;
    case EV_END_DWELL:
      U11_cancel_scan(u);
      InterlockedExchange(&u->scan_active, 0);
      break;
    case EV_END:
      U11_stop_all(u);
      ieee80211_sm_transition_to(u->sm, U11_OFF);
      break;
    default: break;
  }
  return 1;
}

int pre_onchan_event(PVOID ctx, USHORT event, USHORT, PVOID) {
  auto* u = static_cast<ieee80211_U11*>(ctx);
  switch (event) {
    case EV_RETRY_SETCHAN_TIMEOUT: pre_onchan_setup(u, false); break;
    case EV_SETCHAN_ERROR:
      // The scanner refused the channel (busy with another scan, say): ask again a little later. Asking at once
      // would only be refused again, at once, until the dwell ends the request.
      U11_timer_start(u, RETRY_SETCHAN_TIMEOUT, kRetrySetchanMs);
      break;
    case EV_SCAN_START: u->scan_start_ms = now_ms(); break;
    case EV_ONCHAN_START: ieee80211_sm_transition_to(u->sm, U11_ONCHAN); break;
    case EV_ONCHAN_STOP: clear_scan_flags(u); break;
    case EV_TX_TIMEOUT:
      // The port may answer the outcome with its next frame from inside the callback: nothing is pending then.
      InterlockedExchange(&u->pending, 0);
      U11_complete_current_frame(u, U11_STATUS_FAILURE);
      U11_cancel_scan(u);
      InterlockedExchange(&u->scan_active, 0);
      ieee80211_sm_transition_to(u->sm, U11_IDLE);
      break;
    case EV_ABORT:
    case EV_END_DWELL:
      abandon(u, false);
      ieee80211_sm_transition_to(u->sm, U11_IDLE);
      break;
    case EV_END:
      U11_stop_all(u);
      ieee80211_sm_transition_to(u->sm, U11_OFF);
      break;
    default: break;
  }
  return 1;
}

int onchan_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* u = static_cast<ieee80211_U11*>(ctx);
  switch (event) {
    case EV_SEND_REQUEST:
      if (!has_current(u)) break;
      U11_timer_stop(u, POSTACK_TIMEOUT);
      U11_cancel_scan(u);
      InterlockedExchange(&u->scan_active, 0);
      accept_request(u);
      ieee80211_sm_transition_to(u->sm, U11_PRE_ONCHAN);
      break;
    case EV_ONCHAN_STOP:
      if (!u->done) {
        U11_timer_stop(u, TX_TIMEOUT);
        InterlockedExchange(&u->pending, 0);
        u->done = 1;
        U11_complete_current_frame(u, U11_STATUS_FAILURE);
      }
      clear_scan_flags(u);
      ieee80211_sm_transition_to(u->sm, U11_IDLE);
      break;
    case EV_TX_COMPLETE: {
      const U11_tx_done d = tx_done_of(len, data);
      // A late completion of a request that already ended, or of a frame of an earlier request.
      if (u->done || d.gen != u->tx_gen) break;
      if (d.status == kSendError) {
        InterlockedExchange(&u->pending, 0);
        u->done = 1;
        U11_timer_stop(u, TX_TIMEOUT);
        U11_cancel_scan(u);
        U11_complete_current_frame(u, U11_STATUS_FAILURE);
        ieee80211_sm_transition_to(u->sm, U11_IDLE);
        break;
      }
      if (d.status != U11_STATUS_SUCCESS) {
        u->retrans++;
        U11_send_action_frame(u);
        break;
      }
      u->ack_ms = now_ms();
      u->transmitted = u->done = 1;
      InterlockedExchange(&u->pending, 0);
      U11_timer_stop(u, TX_TIMEOUT);
      const bool wait = u->current != nullptr && u->current->response_wait != 0;
      if (wait) {
        U11_timer_start(u, POSTACK_TIMEOUT, u->current->postack_ms);
        U11_complete_current_frame(u, U11_STATUS_SUCCESS);
      } else {
        U11_complete_current_frame(u, U11_STATUS_SUCCESS);
        ieee80211_sm_transition_to(u->sm, U11_IDLE);
      }
      break;
    }
    case EV_TX_TIMEOUT: {
      InterlockedExchange(&u->pending, 0);
      u->done = 1;
      if (u->current != nullptr && u->current->response_wait != 0) U11_cancel_scan(u);
      U11_complete_current_frame(u, U11_STATUS_FAILURE);
      ieee80211_sm_transition_to(u->sm, U11_IDLE);
      break;
    }
    case EV_POSTACK_TIMEOUT: ieee80211_sm_transition_to(u->sm, U11_IDLE); break;
    case EV_ABORT:
    case EV_END_DWELL:
      abandon(u, true);
      ieee80211_sm_transition_to(u->sm, U11_IDLE);
      break;
    case EV_END:
      U11_stop_all(u);
      ieee80211_sm_transition_to(u->sm, U11_OFF);
      break;
    default: break;
  }
  return 1;
}

const ieee80211_state_info kU11States[U11_STATE_COUNT] = {
    {U11_OFF, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "U11_PROT_STATE_OFF", nullptr, nullptr, off_event},
    {U11_IDLE, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "U11_PROT_STATE_IDLE", nullptr, nullptr,
     idle_event},
    {U11_PRE_ONCHAN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "U11_PROT_STATE_PRE_ONCHAN",
     pre_onchan_entry, nullptr, pre_onchan_event},
    {U11_ONCHAN, IEEE80211_HSM_STATE_NONE, IEEE80211_HSM_STATE_NONE, 0, "U11_PROT_STATE_ONCHAN", onchan_entry, nullptr,
     onchan_event},
};

VOID U11_prot_sm_debug_print(PVOID ctx, const char* fmt, ...) {
  auto* u = static_cast<ieee80211_U11*>(ctx);
  char line[IEEE80211_DPRINTF_LINE_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  IEEE80211_DPRINTF(u != nullptr ? u->vap : nullptr, IEEE80211_MSG_ANY, "%s", line);
}

void U11_handle_event(ieee80211_U11* u, USHORT event, mgmt_buf* buf, mgmt_rx_status* rs) {
  if (event != EV_RX_FRAME) {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s, unknown event %d\n", __func__, (int)event);
    return;
  }
  U11_prot_event ev{};
  ev.kind = U11_PROT_EVENT_IND_RX_FRM;
  ev.u.rx.body = buf->data + 24;
  ev.u.rx.body_len = buf->length - 24;
  ev.u.rx.src = buf->data + 10;
  ev.u.rx.chan = rs != nullptr ? rs->rs_chan : nullptr;
  if (u->handler != nullptr) u->handler(&ev, u->context);
}

void release_object(ieee80211_vap* vap) {
  if (InterlockedDecrement(&vap->iv_u11_refs) != 0) return;
  auto* u = static_cast<ieee80211_U11*>(InterlockedExchangePointer(&vap->iv_u11, nullptr));
  if (u == nullptr) return;
  NdisFreeSpinLock(&u->lock);
  ieee80211_osdev_free(u->osdev, u);
}

void U11_stop_sm(ieee80211_U11* u) {
  post(u, EV_END);
  for (int i = 0; i < kStopWaits && ReadAcquire(&u->stopped) == 0; ++i) {
    IEEE80211_DPRINTF(u->vap, IEEE80211_MSG_ANY, "%s: wait %d ,cur state:%s\n", __func__, i,
                      ieee80211_sm_get_current_state_name(u->sm));
    NdisMSleep(1000);
  }
}

}  // namespace

NTSTATUS ieee80211_U11_attach(ieee80211_vap* vap, U11_event_handler_fn handler, PVOID context) {
  ieee80211_radio* ic = vap->iv_ic;
  InterlockedExchange(&vap->iv_u11_refs, 1);
  WritePointerRelease(&vap->iv_u11, nullptr);
  auto* u = static_cast<ieee80211_U11*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_U11)));
  if (u == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: OS_MALLOC failed\n", __func__);
    InterlockedExchange(&vap->iv_u11_refs, 0);
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: error.\n", __func__);
    return (NTSTATUS)U11_STATUS_FAILURE;
  }
  NdisAllocateSpinLock(&u->lock);
  u->handler = handler;
  u->context = context;
  u->vap = vap;
  u->osdev = ic->ic_osdev;
  WritePointerRelease(&vap->iv_u11, u);
  u->sm = ieee80211_sm_create(ic->ic_osdev, "U11ActionSend", u, U11_IDLE, kU11States, U11_STATE_COUNT, kQueueDepth,
                              kEventDataLen, OS_MESGQ_MODE_TIMER, 0, U11_prot_sm_debug_print, kU11EventNames, EV_COUNT);
  bool ok = u->sm != nullptr;
  if (!ok) IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: wieee80211_sm_create failed\n", __func__);
  for (ULONG i = 0; ok && i < TIMER_COUNT; ++i) {
    U11_timer& t = u->timers[i];
    t.u11 = u;
    t.index = i;
    t.event = (USHORT)(i == RETRY_SETCHAN_TIMEOUT ? EV_RETRY_SETCHAN_TIMEOUT
                       : i == TX_TIMEOUT          ? EV_TX_TIMEOUT
                                                  : EV_POSTACK_TIMEOUT);
    ok = MpTimerInit(ic->ic_osdev, &t.timer, U11_timer_cb, &t) == NDIS_STATUS_SUCCESS;
  }
  if (ok) {
    const int rc = wlan_scan_get_requestor_id(vap, "U11_PROT", &u->requestor);
    if (rc != 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: wlan_scan_get_requestor_id() failed status=%08X\n", __func__, rc);
      ok = false;
    }
  }
  if (ok) ok = wlan_scan_register_event_handler(vap, U11_scan_evhandler, u) == 0;
  if (!ok) {
    for (U11_timer& t : u->timers)
      if (t.timer != nullptr) MpTimerFree(&t.timer);
    if (u->requestor != 0) wlan_scan_clear_requestor_id(vap, u->requestor);
    if (u->sm != nullptr) ieee80211_sm_delete(u->sm);
    u->sm = nullptr;
    release_object(vap);
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: error.\n", __func__);
    return (NTSTATUS)U11_STATUS_FAILURE;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: OK\n", __func__);
  return 0;
}

VOID ieee80211_U11_detach(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  if (u == nullptr) return;
  U11_stop_sm(u);
  for (U11_timer& t : u->timers) MpTimerFree(&t.timer);
  U11_prot_free_act_frame(u);
  wlan_scan_unregister_event_handler(vap, U11_scan_evhandler, u);
  wlan_scan_clear_requestor_id(vap, u->requestor);
  ieee80211_sm_delete(u->sm);
  u->sm = nullptr;
  // A machine that did not stop in time left its request: the port still hears of it once.
  U11_complete_current_frame(u, U11_STATUS_FAILURE, false);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: OK\n", __func__);
  release_object(vap);
}

NTSTATUS U11SendActionFrame(ieee80211_vap* vap, ULONG chan_word, ULONG channel, const UCHAR* da, ULONG dwell_ms,
                            ULONG postack_ms, const UCHAR* body, ULONG len, ULONG response_wait) {
  ieee80211_U11* u = of(vap);
  if (u == nullptr) return 0;
  // The frame is the platform's: a body that would not fit a management frame is refused here.
  if (len > U11_MAX_BODY || (len != 0 && body == nullptr) || da == nullptr) return STATUS_INVALID_PARAMETER;
  if (InterlockedCompareExchange(&u->pending, 1, 0) != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: Has on action tx request pending.\n", __func__);
    return (NTSTATUS)U11_STATUS_FAILURE;
  }
  auto* r = static_cast<U11_request*>(ieee80211_osdev_zalloc(u->osdev, (ULONG)(sizeof(U11_request) + len)));
  if (r == nullptr) {
    InterlockedExchange(&u->pending, 0);
    return (NTSTATUS)U11_STATUS_NO_MEMORY;
  }
  r->chan_word = chan_word;
  r->channel = channel;
  std::memcpy(r->da, da, 6);
  r->dwell_ms = dwell_ms != 0 ? dwell_ms : U11_DEFAULT_DWELL_MS;
  r->postack_ms = postack_ms != 0 ? postack_ms : U11_DEFAULT_POSTACK_MS;
  r->response_wait = response_wait;
  r->freq = ieee80211_ieee2mhz(channel, 0);
  r->body_len = len;
  if (len != 0) std::memcpy(r->body, body, len);
  u->freq = r->freq;
  U11_queue_and_send(u, r);
  return 0;
}

NTSTATUS wlan_U11_abort(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  if (u == nullptr) return (NTSTATUS)U11_STATUS_FAILURE;
  post(u, EV_ABORT);
  return 0;
}

NTSTATUS wlan_U11_end_dwell(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  if (u == nullptr) return (NTSTATUS)U11_STATUS_FAILURE;
  post(u, EV_END_DWELL);
  return 0;
}

NTSTATUS wlan_U11_send_request(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  if (u == nullptr || !has_current(u)) return (NTSTATUS)U11_STATUS_FAILURE;
  post(u, EV_SEND_REQUEST);
  return 0;
}

void ieee80211_U11_input_action_frame(ieee80211_vap* vap, ieee80211_node*, mgmt_buf* buf, mgmt_rx_status* rs) {
  if (vap == nullptr || buf == nullptr || buf->length < 24 + 2) return;
  ieee80211_U11* u = acquire_object(vap);
  if (u == nullptr) return;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "ieee80211_U11_input_action_frame\n");
  const UCHAR* wh = buf->data;
  const ULONG freq = rs != nullptr && rs->rs_chan != nullptr ? rs->rs_chan->ic_freq : (rs != nullptr ? rs->rs_freq : 0);
  if (mgmt_addr_eq(wh + 4, vap->iv_myaddr)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: ind category %d action %d freq %d\n", __func__, (int)wh[24],
                      (int)wh[25], (int)freq);
    U11_handle_event(u, EV_RX_FRAME, buf, rs);
  } else {
    char da[18];
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s DA[%s]: Freq[%4u],Action Frameseq[0x%04x], Not for me\n", __func__,
                      ieee80211_mac_text(wh + 4, da), freq, (ULONG)get16(wh + 22));
  }
  release_object(vap);
}

UCHAR U11_current_state(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  return u != nullptr && u->sm != nullptr ? ieee80211_sm_get_curstate(u->sm) : 0xFF;
}

ULONG U11_retransmissions(ieee80211_vap* vap) {
  ieee80211_U11* u = of(vap);
  return u != nullptr ? u->retrans : 0;
}
