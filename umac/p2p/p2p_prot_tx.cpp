// Action-frame transmission: the port layer's requests become transmit records handed to the discovery machine,
// which builds each frame when it can go, sends it on the peer's channel with retries and reports the end of every
// request to the port layer exactly once.
#include <cstddef>
#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/core/channel.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2p_prot_module.h"

// The macro reads the vap through its first argument, so it can't be used where that pointer may
// be null; the abort entry point prints through another call for that case.
#define TX_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

// Besides being reported to the port layer, this value is posted as the status of a frame the send
// path refused, where any nonzero status can still lead to a retry.
constexpr uint32_t kProtTxFailed = 0xC0000001u;  // failed, replaced, aborted, expired or refused
// Completes a GO Negotiation Request when the operating channel is restricted and the lookup gives
// no frequency for it in the channel list.
constexpr uint32_t kRestrictedUnsupported = 0xC0232001u;
// Each transmit event carries a buffer of this size, so both layouts below must fit in it: the
// largest, TX_COMPLETE, needs 16 octets plus a pointer, 24 in a 64-bit build.
constexpr size_t kEventData = P2P_DISC_EVENT_DATA_LEN;
constexpr size_t kRecordAt = 8;        // TX_<type>: the record after the id and a zero word
// This is the same offset as the record pointer of the TX_<type> events. The bytes at 8 therefore
// mean different things by event, and a reader that takes the wrong layout would use a status as a
// pointer.
constexpr size_t kStatusAt = 8;        // TX_COMPLETE: the status, then the record
constexpr size_t kCompleteRecordAt = 16;
// Generic action frames come without a dialog token of their own; both directions put this value
// in the record, from where it also goes into the transmit id.
constexpr uint32_t kGasToken = 255;
// Up to this send timeout a request gets the default number of retries; above it the number is
// worked out from the timeout.
constexpr uint32_t kLongTimeoutMs = 3000;

// Decides two things at intake: whether the target's listen channel is used (or looked for), and
// whether the wait for an answer is armed. A generic action request is left out because its caller
// names the frequency itself.
bool expects_response(uint32_t type) {
  return type == P2P_ACT_FRAME_GO_NEG_REQ || type == P2P_ACT_FRAME_PROV_DISC_REQ || type == P2P_ACT_FRAME_INVITE_REQ;
}

// The frames whose answer the device may listen on for after the exchange: the requests, and a GO Negotiation
// Response, which its Confirmation answers.
bool starts_answered_exchange(uint32_t type) { return expects_response(type) || type == P2P_ACT_FRAME_GO_NEG_RESP; }

// The intake functions refuse other frame types before a record exists, so the 0 of the default
// case is not reached from them. A new frame type needs a case here as well as in the setup and
// send switches.
USHORT tx_event_of(uint32_t type) {
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: return P2P_DISC_EVENT_TX_GO_NEG_REQ;
    case P2P_ACT_FRAME_GO_NEG_RESP: return P2P_DISC_EVENT_TX_GO_NEG_RESP;
    case P2P_ACT_FRAME_GO_NEG_CONF: return P2P_DISC_EVENT_TX_GO_NEG_CONF;
    case P2P_ACT_FRAME_PROV_DISC_REQ: return P2P_DISC_EVENT_TX_PROV_DISC_REQ;
    case P2P_ACT_FRAME_PROV_DISC_RESP: return P2P_DISC_EVENT_TX_PROV_DISC_RESP;
    case P2P_ACT_FRAME_INVITE_REQ: return P2P_DISC_EVENT_TX_INVITE_REQ;
    case P2P_ACT_FRAME_INVITE_RESP: return P2P_DISC_EVENT_TX_INVITE_RESP;
    case P2P_ACT_FRAME_GEN_ACTION_REQ: return P2P_DISC_EVENT_TX_GEN_ACTION_REQ;
    case P2P_ACT_FRAME_GEN_ACTION_RESP: return P2P_DISC_EVENT_TX_GEN_ACTION_RESP;
    default: return 0;
  }
}

// On-channel time a frame needs before it is sent: a request waits for its answer on the channel, a response for
// the confirmation; a confirmation ends the exchange.
uint32_t needed_on_chan_ms(uint32_t type) {
  // The result is compared with what is left of the on-channel time. A result of 0 is met even by
  // a window that has run out, so those frames depend on the frequency alone.
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_RESP:
      return 80;
    case P2P_ACT_FRAME_GO_NEG_RESP:
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
      return 40;
    default:
      return 0;
  }
}

// Times are computed in 64 bits but the timer takes a ULONG. A longer time is cut to 0xFFFFFFFF ms
// rather than truncated, which could turn a very long wait into a very short one.
void prot_tx_timer_set(ieee80211_p2p_prot* prot, uint32_t id, uint64_t ms) {
  MpTimerSet(&prot->timers[id].timer, ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(ms));
}

// Only the pointer travels in the event, not the record. On success the record belongs to whoever
// handles the event and the caller must not touch it again; on failure it is still the caller's to
// free. The id is repeated in the data so that a handler given just the data can tell which layout
// it has.
NTSTATUS post_record(ieee80211_p2p_prot* prot, USHORT event, p2p_prot_tx_req* rec) {
  uint8_t data[kEventData] = {};
  const uint32_t id = event;
  memcpy(data, &id, sizeof(id));
  memcpy(data + kRecordAt, &rec, sizeof(rec));
  return ieee80211_sm_dispatch(prot->disc_sm, event, sizeof(data), data);
}

// Counterpart of post_record for the end of a transmission: the same id word first, then the
// status where the other events have the record, and the record eight octets further on.
NTSTATUS post_complete(ieee80211_p2p_prot* prot, uint32_t status, p2p_prot_tx_req* rec) {
  uint8_t data[kEventData] = {};
  const uint32_t id = P2P_DISC_EVENT_TX_COMPLETE;
  memcpy(data, &id, sizeof(id));
  memcpy(data + kStatusAt, &status, sizeof(status));
  memcpy(data + kCompleteRecordAt, &rec, sizeof(rec));
  return p2p_prot_post(prot, P2P_DISC_EVENT_TX_COMPLETE, sizeof(data), data);
}

}  // namespace

// The handler takes the record: the event no longer carries it.
void p2p_disc_detach_tx_record(USHORT event, void* data) {
  // The pointer is overwritten with null in the event's own buffer, so a later reader of the same
  // event finds no record. Without this, a record already completed and freed could be reached a
  // second time through the event.
  if (data == nullptr) return;
  p2p_prot_tx_req* none = nullptr;
  memcpy(static_cast<uint8_t*>(data) + (event == P2P_DISC_EVENT_TX_COMPLETE ? kCompleteRecordAt : kRecordAt), &none,
         sizeof(none));
}

namespace {

void detach(USHORT event, void* data) { p2p_disc_detach_tx_record(event, data); }

// Null data gives 0. The value is the event number that the post functions wrote into the first
// four octets.
USHORT event_id(const void* data) {
  uint32_t id = 0;
  if (data != nullptr) memcpy(&id, data, sizeof(id));
  return static_cast<USHORT>(id);
}

// What a reply takes from the context of the request it answers.
void take_reply_context(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, const rx_context* ctx) {
  // Without a context the record keeps its zeroes. The frequency 0 is what later makes the reply
  // function ask for a search for the peer.
  if (ctx == nullptr) return;
  rec->dest_freq = ctx->freq;
  rec->rx_frame_type = ctx->frame_type;
  rec->prev_frame_parsed = ctx->valid;
  if (ctx->chan_list_present) {
    rec->peer_chan_list_present = 1;
    memcpy(rec->peer_country, ctx->country, sizeof(rec->peer_country));
    rec->peer_chan_list = ctx->chan_list;
    // The channels common to both sides are computed here from the context, together with the
    // copies of the peer's country and list, so that the record no longer needs the context for
    // them when its frame is built.
    p2p_chan_list_intersect(&prot->chanlist, &ctx->chan_list, &rec->intersect_chan_list);
  }
  // The attribute body is country (3), class, channel; a shorter one names no channel.
  if (ctx->parsed.operating_channel != nullptr && ctx->parsed.operating_channel_len >= sizeof(rec->op_chan_attr)) {
    rec->op_chan_present = 1;
    memcpy(rec->op_chan_attr, ctx->parsed.operating_channel, sizeof(rec->op_chan_attr));
  }
}

// Allocates the zeroed record with room for the extra elements and fills what every request and reply has.
p2p_prot_tx_req* new_record(ieee80211_p2p_prot* prot, p2p_act_frame_req* req, const uint8_t* peer,
                            uint32_t timeout, uint8_t token, const uint8_t* ie, uint32_t ie_len) {
  // The sum is made in 64 bits so that a huge element length can't wrap to a small allocation.
  // With ie_len 0xFFFFFFFF the sum exceeds 32 bits and the request is refused, where a 32-bit sum
  // would come out just below the record's own size.
  const uint64_t size = sizeof(p2p_prot_tx_req) + static_cast<uint64_t>(ie_len);
  if (size > 0xFFFFFFFFull) return nullptr;
  auto* rec = static_cast<p2p_prot_tx_req*>(ieee80211_osdev_zalloc(prot->osdev, static_cast<ULONG>(size)));
  if (rec == nullptr) {
    TX_PRINT(prot, "Failed to alloc param buf, size=%d\n", static_cast<uint32_t>(size));
    return nullptr;
  }
  rec->size = static_cast<uint32_t>(size);
  // This copy is shallow: pointers inside it still lead to the caller's buffers. What is needed
  // after intake is copied separately, namely the peer address, the extra elements and a generic
  // frame's payload. The caller's own pointer is kept beside it only to be handed back in the
  // completion report.
  rec->req = *req;
  rec->prot = prot;
  rec->orig_req = req;
  rec->dialog_token = token;
  rec->send_timeout_ms = timeout;
  memcpy(rec->da, peer, IEEE80211_ADDR_LEN);
  // The extra elements lie directly behind the record in the same allocation, found by this offset
  // from its start, so a single free releases both.
  rec->ie_offset = sizeof(p2p_prot_tx_req);
  rec->ie_len = ie_len;
  if (ie_len != 0 && ie != nullptr) memcpy(reinterpret_cast<uint8_t*>(rec) + rec->ie_offset, ie, ie_len);
  return rec;
}

// Hands a finished record to the machine. After success the record may be completed and freed at
// any moment, so callers read nothing from it afterwards. After a failure it is already freed here
// and no completion event is raised; the returned status is the only report.
NTSTATUS post_new(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec) {
  NTSTATUS st = post_record(prot, tx_event_of(rec->req.frame_type), rec);
  if (st != STATUS_SUCCESS) {
    // The machine's queue is full: nothing was kept, and the port layer completes the request itself.
    TX_PRINT(prot, "Error: cannot post tx request (type=%d). status=0x%x\n", rec->req.frame_type,
             static_cast<uint32_t>(st));
    ieee80211_osdev_free(prot->osdev, rec);
  }
  return st;
}

// The exchange the next answer must belong to: its peer, token and kind (the P2P subtype that answers `type`). A
// GO Negotiation Response awaits its Confirmation apart from the answer to a request of ours, which both sides
// asking at once leaves outstanding.
void await_answer(ieee80211_p2p_prot* prot, const uint8_t* peer, uint8_t token, uint32_t type) {
  // Stays 0 for types without an answer, which the callers don't pass.
  uint8_t subtype = 0;
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: subtype = 1; break;   // a GO Negotiation Response
    case P2P_ACT_FRAME_GO_NEG_RESP: subtype = 2; break;  // the Confirmation
    case P2P_ACT_FRAME_INVITE_REQ: subtype = 4; break;
    case P2P_ACT_FRAME_PROV_DISC_REQ: subtype = 8; break;
    default: break;
  }
  // Peer, token, subtype and the set mark change together under the lock, so that a reader holding
  // it doesn't match an answer against half of an old exchange and half of a new one.
  NdisAcquireSpinLock(&prot->param_lock);
  ieee80211_p2p_prot::p2p_awaited_answer& a = subtype == 2 ? prot->awaited_conf : prot->awaited_resp;
  memcpy(a.peer, peer, IEEE80211_ADDR_LEN);
  a.token = token;
  a.subtype = subtype;
  a.set = 1;
  NdisReleaseSpinLock(&prot->param_lock);
}

// A request that ended without its frame acknowledged (never acked, aborted, refused, the module going down) leaves
// nothing to answer: the wait it set ends, unless a later request has set its own since. Otherwise, with listen
// state 0, the device would go on listening for an answer that cannot come.
void end_unanswerable_wait(ieee80211_p2p_prot* prot, uint32_t wait_seq) {
  // A sequence of 0 marks a record that armed no wait: a reply, a generic action frame, or a
  // request that failed before arming.
  if (wait_seq == 0) return;
  NdisAcquireSpinLock(&prot->param_lock);
  // The sequence tells whose wait is running. If request 5 fails after request 6 has armed its
  // own, 6 differs from 5 and the flag stays up for the newer one. The check and the clearing
  // share the lock with the arming code, so no new wait can be armed between them and then lost.
  const bool ends = prot->wait_resp_seq == wait_seq && ReadAcquire(&prot->wait_resp) != 0;
  if (ends) InterlockedExchange(&prot->wait_resp, 0);
  NdisReleaseSpinLock(&prot->param_lock);
  if (ends) TX_PRINT(prot, "%s: request failed, clear wait_for_resp flag\n", __func__);
}

// Folds the six octets into one for the transmit id: 2, 0, 0, 0, 0, 1 gives 3. Different addresses
// can give the same value, so it helps to tell requests apart but doesn't identify a peer.
uint8_t addr_xor(const uint8_t* a) {
  uint8_t x = 0;
  for (int i = 0; i < IEEE80211_ADDR_LEN; i++) x ^= a[i];
  return x;
}

}  // namespace

// Only looks at the record and leaves it in the event; whoever takes it over must also detach it.
// The event number must be the one the data was posted with, since it selects the offset.
p2p_prot_tx_req* p2p_prot_event_tx_record(USHORT event, const void* data) {
  if (data == nullptr) return nullptr;
  p2p_prot_tx_req* rec = nullptr;
  memcpy(&rec, static_cast<const uint8_t*>(data) + (event == P2P_DISC_EVENT_TX_COMPLETE ? kCompleteRecordAt : kRecordAt),
         sizeof(rec));
  return rec;
}

// Meaningful for TX_COMPLETE data alone, as the other transmit events have their record pointer at
// this place. Null data reads as 0, which is also the success value, so callers check the record
// first.
uint32_t p2p_prot_event_tx_status(const void* data) {
  uint32_t st = 0;
  if (data != nullptr) memcpy(&st, static_cast<const uint8_t*>(data) + kStatusAt, sizeof(st));
  return st;
}

// ----- Intake -----------------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_prot_tx_action_request_fr(ieee80211_p2p_prot* prot, p2p_act_frame_req* req) {
  // An earlier request's wait is dropped first, whatever becomes of this one. A request that
  // expects an answer raises the flag again further down, once its record exists.
  InterlockedExchange(&prot->wait_resp, 0);
  const uint8_t* peer = nullptr;
  const uint8_t* ie = nullptr;
  uint32_t ie_len = 0, timeout = 0, freq = 0;
  uint8_t token = 0;
  const p2p_group_id* group = nullptr;
  switch (req->frame_type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: {
      const p2p_act_go_neg_req& g = req->u.go_neg_req;
      peer = g.peer_addr, timeout = g.send_timeout, ie = g.ie, ie_len = g.ie_len, token = g.dialog_token;
      break;
    }
    case P2P_ACT_FRAME_PROV_DISC_REQ: {
      const p2p_act_prov_disc_req& p = req->u.prov_disc_req;
      peer = p.peer_addr, timeout = p.send_timeout, ie = p.ie, ie_len = p.ie_len, token = p.dialog_token;
      if (p.group_id_present) group = &p.group_id;
      break;
    }
    case P2P_ACT_FRAME_INVITE_REQ: {
      const p2p_act_invite_req& v = req->u.invite_req;
      peer = v.peer_addr, timeout = v.send_timeout, ie = v.ie, ie_len = v.ie_len, token = v.dialog_token;
      break;
    }
    case P2P_ACT_FRAME_GEN_ACTION_REQ: {
      const p2p_act_gen_action& a = req->u.gen_action;
      // The payload is copied into the record's frame buffer later, so its length is checked
      // before anything is allocated. An empty payload may come with a null pointer.
      if (a.payload_len > P2P_ACT_FRAME_MAX || (a.payload_len != 0 && a.payload == nullptr)) {
        return STATUS_INVALID_PARAMETER;
      }
      peer = a.peer_addr, timeout = a.send_timeout, freq = a.freq, token = kGasToken;
      break;
    }
    default:
      TX_PRINT(prot, "Error: unsuppported frame type=%d for this function\n", req->frame_type);
      return STATUS_INVALID_PARAMETER;
  }
  if (ie_len != 0 && ie == nullptr) return STATUS_INVALID_PARAMETER;
  const bool resp = expects_response(req->frame_type);
  // A request whose caller does not know the peer's listen channel is not sent blind: the machine looks for the
  // peer first (the channel it last heard the peer on, else a mini-find).
  const bool chan_unknown = resp && req->target.listen_chan == 0;
  // The target's channel number becomes the frequency to send on. When the number is 0 the
  // frequency stays 0 and the record is marked for a search instead. A generic action request
  // keeps the frequency its caller gave.
  if (resp && !chan_unknown) freq = wlan_ieee2freq(prot->ic, req->target.listen_chan);
  p2p_prot_tx_req* rec = new_record(prot, req, peer, timeout, token, ie, ie_len);
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  rec->dest_freq = freq;
  rec->need_minifind = chan_unknown;
  // Only a Provision Discovery Request can name a group. The machine uses it later to look for the
  // peer as that group's owner instead of as a plain device.
  if (group != nullptr) {
    rec->use_group_id = 1;
    rec->group_id = *group;
  }
  // A generic frame is complete at intake because its body comes from the caller; the other frames
  // are built by the machine just before they are sent.
  if (req->frame_type == P2P_ACT_FRAME_GEN_ACTION_REQ) {
    rec->frame_len = req->u.gen_action.payload_len;
    if (rec->frame_len != 0) memcpy(rec->frame, req->u.gen_action.payload, rec->frame_len);
  } else {
    memcpy(rec->addr2, peer, IEEE80211_ADDR_LEN);
  }
  uint32_t wait_seq = 0;
  if (resp) {
    TX_PRINT(prot, "%s: frame type %d, set wait_for_resp flag\n", __func__, req->frame_type);
    // The expected answer and the wait are set before the record is posted. Once posted, the frame
    // can go out and its answer arrive at any time, and an answer that came before these lines
    // would match nothing.
    await_answer(prot, peer, token, req->frame_type);
    NdisAcquireSpinLock(&prot->param_lock);
    wait_seq = ++prot->wait_resp_seq;
    // When the counter wraps from 0xFFFFFFFF to 0 it is advanced once more to 1, because 0 stands
    // for no wait and the request's failure could then not end it.
    if (wait_seq == 0) wait_seq = ++prot->wait_resp_seq;
    InterlockedExchange(&prot->wait_resp, 1);
    NdisReleaseSpinLock(&prot->param_lock);
    rec->wait_seq = wait_seq;
  }
  const NTSTATUS st = post_new(prot, rec);
  // Uses the local copy of the sequence, since the record that also holds it has been freed by the
  // failed post.
  if (st != STATUS_SUCCESS) end_unanswerable_wait(prot, wait_seq);
  return st;
}

NTSTATUS wlan_p2p_prot_tx_action_reply_fr(ieee80211_p2p_prot* prot, p2p_act_frame_req* req) {
  const uint8_t* peer = nullptr;
  const uint8_t* ie = nullptr;
  uint32_t ie_len = 0, timeout = 0;
  uint8_t token = 0;
  rx_context* ctx = nullptr;
  // Every reply record carries the same fields under its own type.
  auto take = [&](auto& r) {
    // Reads by name, so it works for each of the four reply types although they are unrelated
    // structures. The context may be null, and a generic action response, which doesn't pass here,
    // has none at all.
    peer = r.peer_addr, timeout = r.send_timeout, ie = r.ie, ie_len = r.ie_len, token = r.dialog_token;
    ctx = r.req_context;
  };
  switch (req->frame_type) {
    case P2P_ACT_FRAME_GO_NEG_RESP:
      take(req->u.go_neg_resp);
      break;
    case P2P_ACT_FRAME_GO_NEG_CONF:
      take(req->u.go_neg_conf);
      break;
    case P2P_ACT_FRAME_PROV_DISC_RESP:
      take(req->u.prov_disc_resp);
      break;
    case P2P_ACT_FRAME_INVITE_RESP:
      take(req->u.invite_resp);
      break;
    case P2P_ACT_FRAME_GEN_ACTION_RESP: {
      const p2p_act_gen_action& a = req->u.gen_action;
      if (a.payload_len > P2P_ACT_FRAME_MAX || (a.payload_len != 0 && a.payload == nullptr)) {
        return STATUS_INVALID_PARAMETER;
      }
      peer = a.peer_addr, timeout = a.send_timeout, token = kGasToken;
      break;
    }
    default:
      TX_PRINT(prot, "Error: unsuppported frame type=%d for this function\n", req->frame_type);
      return STATUS_INVALID_PARAMETER;
  }
  if (ie_len != 0 && ie == nullptr) return STATUS_INVALID_PARAMETER;
  p2p_prot_tx_req* rec = new_record(prot, req, peer, timeout, token, ie, ie_len);
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(rec->addr2, peer, IEEE80211_ADDR_LEN);
  // Must come before the per-type part below, which may override the frequency taken here and
  // reads the operating channel copied here.
  take_reply_context(prot, rec, ctx);
  // A GO Negotiation Response awaits the Confirmation.
  if (req->frame_type == P2P_ACT_FRAME_GO_NEG_RESP) await_answer(prot, peer, token, req->frame_type);
  const uint8_t* p = peer;
  switch (req->frame_type) {
    case P2P_ACT_FRAME_GO_NEG_RESP: {
      p2p_act_go_neg_resp& r = req->u.go_neg_resp;
      // The intent octet holds the intent value in the bits above bit 0 and the tie breaker in bit
      // 0: 15 means intent 7 with tie breaker 1. Without a context the peer counts as intent 0
      // with tie breaker 0.
      const uint8_t ours = r.intent >> 1;
      const uint8_t peers = ctx != nullptr ? static_cast<uint8_t>(ctx->peer_go_intent >> 1) : 0;
      const uint8_t peer_tie = ctx != nullptr ? static_cast<uint8_t>(ctx->peer_go_intent & 1) : 0;
      // The higher intent owns the group. On equal intents below 15 the peer's tie breaker decides
      // and we take the opposite role. With ours 14 (intent 7) and the peer's 15 (intent 7, tie
      // breaker 1), is_go is 0; had the peer sent 14, it would be 1.
      if (ours != peers) {
        rec->is_go = ours > peers ? 1 : 0;
      } else if (ours != 15) {
        rec->is_go = peer_tie == 0 ? 1 : 0;
      } else {
        rec->is_go = 0xFFFFFFFFu;  // both insist on owning the group: the operating system fails it
      }
      rec->status = r.status;
      TX_PRINT(prot,
               "Send GO_NEG_RESP to peer=%02x:%02x:%02x:%02x:%02x:%02x, is_GO=%d, dest_freq=%d, dialog_token=%d, "
               "status=%d.rx_context %p\n",
               p[0], p[1], p[2], p[3], p[4], p[5], rec->is_go, rec->dest_freq, token, r.status, ctx);
      break;
    }
    case P2P_ACT_FRAME_GO_NEG_CONF: {
      p2p_act_go_neg_conf& r = req->u.go_neg_conf;
      // The caller's channel wins over the frequency taken from the context, which is why this
      // runs after the context was read.
      if (r.use_remote_listen_chan) {
        rec->dest_freq = wlan_ieee2freq(prot->ic, r.remote_listen_chan);
        TX_PRINT(prot, "%s overwrite context freq %d to specified remote listen channel %d\n", __func__,
                 rec->dest_freq, r.remote_listen_chan);
      }
      // The operating system names the group in the confirmation exactly when we are to own it.
      rec->is_go = r.group_id_present ? 1 : 0;
      rec->status = r.status;
      TX_PRINT(prot,
               "Send GO_NEG_CONF to peer=%02x:%02x:%02x:%02x:%02x:%02x, dest_freq=%d, dialog_token=%d, "
               "status=%d.rx_context %p\n",
               p[0], p[1], p[2], p[3], p[4], p[5], rec->dest_freq, token, r.status, ctx);
      break;
    }
    case P2P_ACT_FRAME_PROV_DISC_RESP:
      rec->status = req->u.prov_disc_resp.service.status;
      TX_PRINT(prot, "Send PROV_DISC_RESP to peer=%02x:%02x:%02x:%02x:%02x:%02x.rx_context %p\n", p[0], p[1], p[2],
               p[3], p[4], p[5], ctx);
      break;
    case P2P_ACT_FRAME_INVITE_RESP:
      rec->status = req->u.invite_resp.status;
      TX_PRINT(prot, "Send INVITATION_RESP to peer=%02x:%02x:%02x:%02x:%02x:%02x.\n", p[0], p[1], p[2], p[3], p[4],
               p[5]);
      // These two flags come from the invitation being answered, not from the port layer's reply,
      // so without a context they stay 0.
      if (ctx != nullptr) {
        rec->we_are_go = ctx->we_are_go;
        rec->start_new_group = ctx->start_new_group;
        TX_PRINT(prot, "Copy over from previous frame: start_new_group=%d, we_are_GO=%d.rx_context %p\n",
                 ctx->start_new_group, ctx->we_are_go, ctx);
        if (rec->op_chan_present) {
          TX_PRINT(prot, "Op chan from previous invite req frame: reg_class=%d, chan=%d, country=%x %x %x.\n",
                   rec->op_chan_attr[3], rec->op_chan_attr[4], rec->op_chan_attr[0], rec->op_chan_attr[1],
                   rec->op_chan_attr[2]);
        }
      }
      break;
    default: {  // the GAS response
      const p2p_act_gen_action& a = req->u.gen_action;
      // With no context to take them from, the frequency comes from the caller and the type of the
      // answered frame is filled in by hand.
      rec->dest_freq = a.freq;
      rec->rx_frame_type = P2P_ACT_FRAME_GEN_ACTION_REQ;
      rec->frame_len = a.payload_len;
      if (a.payload_len != 0) memcpy(rec->frame, a.payload, a.payload_len);
      break;
    }
  }
  // A reply without the context of the request it answers (the request reached the operating system another way)
  // has no channel: it goes where the peer is known to listen, found as for a request without one (the frequency
  // cache or the scan table, else a mini-find), rather than wait for a channel that never comes.
  if (rec->dest_freq == 0 && req->frame_type != P2P_ACT_FRAME_GEN_ACTION_RESP) {
    TX_PRINT(prot, "Reply type %d without a channel: look for the peer's listen channel.\n", req->frame_type);
    rec->need_minifind = 1;
  }
  // What the answered request said goes back into the port layer's reply.
  p2p_act_reply_result* result = nullptr;
  if (req->frame_type == P2P_ACT_FRAME_GO_NEG_RESP) result = &req->u.go_neg_resp.result;
  if (req->frame_type == P2P_ACT_FRAME_GO_NEG_CONF) result = &req->u.go_neg_conf.result;
  if (req->frame_type == P2P_ACT_FRAME_INVITE_RESP) result = &req->u.invite_resp.result;
  // Without a context the caller's result fields are left as they were. With one they are written
  // before the post below, because once the record is posted the request may be completed and
  // handed back to the port layer at any time.
  if (result != nullptr && ctx != nullptr) {
    result->op_chan_present = rec->op_chan_present;
    memcpy(result->op_chan_attr, rec->op_chan_attr, sizeof(result->op_chan_attr));
    result->req_valid = ctx->valid;
    // This is a note in the log and doesn't hold the reply back: it goes out with the status the
    // caller chose.
    if (req->frame_type != P2P_ACT_FRAME_INVITE_RESP && rec->status == P2P_SC_SUCCESS && !ctx->valid) {
      TX_PRINT(prot, "Error: respond status is success but errors in original received frame.\n");
    }
  }
  if ((req->frame_type == P2P_ACT_FRAME_PROV_DISC_RESP || req->frame_type == P2P_ACT_FRAME_INVITE_RESP) &&
      ctx != nullptr && !ctx->valid) {
    TX_PRINT(prot, "Warning: there is errors in original received request frame.\n");
  }
  return post_new(prot, rec);
}

// Only asks for the abort. The event carries no data, and the work is left to the machine on its
// own queue, so frames may still be under way when this returns. A state other than 1 counts as
// stopped and posts nothing.
void p2p_prot_abort_action_frame(ieee80211_p2p_prot* prot) {
  if (prot == nullptr) {
    ieee80211_dprintf_nv(1, P2P_PROT_CAT, __func__, "prot_handle == NULL\n");
    return;
  }
  TX_PRINT(prot, "port_state:%d\n", prot->prot_state);
  if (prot->prot_state != 1) {
    TX_PRINT(prot, "Already stopped\n");
    return;
  }
  p2p_prot_post(prot, P2P_DISC_EVENT_ABORT_ACT_FRAME, 0, nullptr);
}

// ----- Setup, the can-send test and sending -----------------------------------------------------------------------

namespace {

// A request without the peer's listen channel: the frequency cache or the scan table may know where the peer
// listens (a group owner: where its group is), which spares the mini-find.
void take_known_listen_freq(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec) {
  uint32_t freq = 0;
  int found = 0;
  // The group lookup needs a usable SSID. A length of 0, or one larger than the record's field,
  // falls back to the plain device lookup, which also keeps the copy below within bounds.
  if (rec->use_group_id && rec->group_id.ssid_len != 0 && rec->group_id.ssid_len <= sizeof(rec->group_id.ssid)) {
    p2p_ssid_record ssid{};
    ssid.len = rec->group_id.ssid_len;
    memcpy(ssid.ssid, rec->group_id.ssid, ssid.len);
    found = find_p2p_GO_listen_freq(prot, rec->da, &ssid, &freq);
  } else {
    found = find_p2p_device_listen_freq(prot, rec->da, &freq);
  }
  const uint8_t* d = rec->da;
  // A hit must also bring a nonzero frequency. Otherwise need_minifind stays set and the state's
  // handler starts the search with this record.
  if (found && freq != 0) {
    rec->dest_freq = freq;
    rec->need_minifind = 0;
    TX_PRINT(prot, "Listen freq of peer %02x:%02x:%02x:%02x:%02x:%02x is known: %d. No mini-find.\n", d[0], d[1],
             d[2], d[3], d[4], d[5], freq);
  } else {
    TX_PRINT(prot, "Listen freq of peer %02x:%02x:%02x:%02x:%02x:%02x unknown. Find the peer first.\n", d[0], d[1],
             d[2], d[3], d[4], d[5]);
  }
}

}  // namespace

// Groundwork for a transmit event before a state acts on it. 0 means the record is still in the
// event and can be handled; -1 means there is nothing left to send, either because the event had
// no record or because the request was completed here.
int p2p_prot_proc_common_tx_action_frame_event(ieee80211_p2p_prot* prot, USHORT event, void* data) {
  p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
  if (rec == nullptr) return -1;
  if (event == P2P_DISC_EVENT_TX_GO_NEG_REQ) {
    int have_pref = 0;
    uint32_t freq = 0;
    uint8_t cls = 0, ch = 0;
    if (p2p_prot_is_op_chan_restricted(prot, &prot->chanlist, &have_pref, &freq, &cls, &ch)) {
      if (freq == 0) {
        TX_PRINT(prot, "Restricted op chan unsupported in chan list. Failed this tx act frame\n");
        // Detached before the completion, which frees the record; in the other order the event
        // would keep a pointer to freed memory. The record has no transmit id yet, so the
        // completion leaves the outstanding count alone.
        detach(event, data);
        complete_tx_action_frame_event(prot, rec, kRestrictedUnsupported);
        return -1;
      }
      TX_PRINT(prot, "OK, restricted freq=%d and is in supported chan list.\n", freq);
    }
  }
  // Done now rather than at intake, so the lookup uses what is known about the peer when the event
  // is handled.
  if (rec->need_minifind) take_known_listen_freq(prot, rec);
  prot->listen_time = rec->req.post_ack_dwell_ms;
  // A frame that is answered names how long to listen once its answer has come (the peer's next frame follows):
  // each such frame names its own, so that no earlier exchange's time is taken for it.
  if (starts_answered_exchange(rec->req.frame_type)) prot->resp_listen_time = rec->req.post_ack_dwell_ms;
  return 0;
}

// Turns a record into a sendable frame and makes it the latest request: it builds the body, then
// assigns the id, retry budget and expiry timer. On failure none of these has changed and the
// record still belongs to the caller, who must complete it with the returned status.
NTSTATUS setup_tx_action_frame_request(ieee80211_p2p_prot* prot, USHORT /*event*/, p2p_prot_tx_req* rec) {
  if (prot->curr_tx_info != nullptr) {
    TX_PRINT(prot, "Warning: Two Tx request. Failed the first one (%p) with error.\n", prot->curr_tx_info);
    p2p_prot_tx_req* old = prot->curr_tx_info;
    // Cleared before the completion frees the record, so that nothing the completion's callback
    // leads to can find the old pointer here.
    prot->curr_tx_info = nullptr;
    complete_tx_action_frame_event(prot, old, kProtTxFailed);
  }
  const uint32_t type = rec->req.frame_type;
  NTSTATUS st = STATUS_SUCCESS;
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
      p2p_prot_report_op_chan(prot, 0, 0);
      st = p2p_prot_build_group_neg_req_frame(prot, rec);
      break;
    case P2P_ACT_FRAME_GO_NEG_RESP: st = p2p_prot_build_group_neg_resp_frame(prot, rec); break;
    case P2P_ACT_FRAME_GO_NEG_CONF: st = p2p_prot_build_group_neg_conf_frame(prot, rec); break;
    case P2P_ACT_FRAME_PROV_DISC_REQ: st = p2p_prot_build_prov_disc_req_frame(prot, rec); break;
    case P2P_ACT_FRAME_PROV_DISC_RESP: st = p2p_prot_build_prov_disc_resp_frame(prot, rec); break;
    case P2P_ACT_FRAME_INVITE_REQ:
      p2p_prot_report_op_chan(prot, 0, 0);
      st = p2p_prot_build_invit_req_frame(prot, rec);
      break;
    case P2P_ACT_FRAME_INVITE_RESP: st = p2p_prot_build_invit_resp_frame(prot, rec); break;
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_RESP:
      break;  // the body is the platform's
    default:
      TX_PRINT(prot, "Error: Unsupported frame type=%d. Abort this tx\n", type);
      return static_cast<NTSTATUS>(kProtTxFailed);
  }
  // Returning before the id is assigned leaves tx_id 0, by which the completion knows that this
  // request was not counted as outstanding.
  if (st != STATUS_SUCCESS) {
    TX_PRINT(prot, "Error=0x%x when building the tx frame (type=%d). Abort this tx\n", static_cast<uint32_t>(st),
             type);
    return st;
  }
  // The dialog token is in the low octet, the frame type starts at bit 8 and the folded address at
  // bit 16. A type of 2, an address folding to 3 and token 5 give 0x030205.
  rec->tx_id = type << 8 | static_cast<uint32_t>(addr_xor(rec->da)) << 16 | rec->dialog_token;
  // Marks this as the latest request. Retries are granted only to the record whose id stands here,
  // so an older frame still on the air ends with its first failure.
  prot->tx_expire_id = rec->tx_id;
  // Balanced in the completion, which takes one off for each record with a nonzero id.
  prot->num_outstanding_tx++;
  rec->frame_ie_offset = static_cast<uint32_t>(offsetof(p2p_prot_tx_req, frame) + P2P_PUBLIC_ACTION_HDR_LEN);
  // A frame shorter than the header has no elements; the check keeps the unsigned subtraction from
  // wrapping to a huge length.
  if (rec->frame_len >= P2P_PUBLIC_ACTION_HDR_LEN) rec->frame_ie_len = rec->frame_len - P2P_PUBLIC_ACTION_HDR_LEN;
  const uint8_t* d = rec->da;
  TX_PRINT(prot,
           "TX action frame to %02x:%02x:%02x:%02x:%02x:%02x on freq=%d, payload_len=%d, id=0x%x, ie_len=%d, "
           "ie_offset=%d\n",
           d[0], d[1], d[2], d[3], d[4], d[5], rec->dest_freq, rec->frame_len, rec->tx_id, rec->frame_ie_len,
           rec->frame_ie_offset);
  prot->num_tx_frame_retries = P2P_TX_DEFAULT_RETRIES;
  // For a long timeout the retries are spread over it with the last second left out: 5000 ms
  // leaves 4000 ms, divided by the retry interval. The budget thus tends to run out before the
  // expiry timer does.
  if (rec->send_timeout_ms > kLongTimeoutMs) {
    prot->num_tx_frame_retries = static_cast<uint32_t>((rec->send_timeout_ms - 1000) / P2P_TX_RETRY_MS);
  }
  prot->dest_freq = rec->dest_freq;
  const UCHAR state = ieee80211_sm_get_curstate(prot->disc_sm);
  // Chooses where a failed frame is tried next when the completion arrives outside the listen and
  // on-channel handlers: from an on-channel state by way of listening, from another state by going
  // on channel.
  prot->next_retry_state = (state == P2P_DISC_PRE_ONCHAN || state == P2P_DISC_ONCHAN) ? P2P_DISC_PRE_LISTEN
                                                                                  : P2P_DISC_PRE_ONCHAN;
  // One timer covers the whole request, retries included, since a retry sends the same record
  // without coming through here again.
  prot_tx_timer_set(prot, P2P_PROT_TIMER_TX_REQ_EXPIRE, rec->send_timeout_ms);
  return STATUS_SUCCESS;
}

// Answers whether the frame can go out right now: no other request is waiting for its channel, the
// radio is on the right frequency, and enough on-channel time is left for the exchange. A 0 isn't
// a failure; the callers then schedule a new on-channel period.
int p2p_prot_can_tx_action_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, int is_retry) {
  // A retry skips this test because it belongs to a request that was already accepted.
  if (!is_retry && prot->curr_tx_info != nullptr) {
    TX_PRINT(prot, "Unable to accept new tx since prot_handle->curr_tx_info (0x%p) is not NULL.\n",
             prot->curr_tx_info);
    return 0;
  }
  if (rec->dest_freq != prot->on_chan.freq) {
    TX_PRINT(prot, "Note: on_chan freq (%d) != tx freq (%d). Need to reschedule ONCHAN\n", prot->on_chan.freq,
             rec->dest_freq);
    return 0;
  }
  const uint32_t type = rec->req.frame_type;
  const uint32_t needed = needed_on_chan_ms(type);
  const uint64_t elapsed = p2p_now_ms() - prot->on_chan.start_ms;
  uint64_t remaining = 0;
  // If the window has passed, remaining stays 0 instead of wrapping. With a 200 ms window and 150
  // ms gone, 50 ms remain: enough for a GO Negotiation Response, which needs 40, but not for a GO
  // Negotiation Request, which needs 80. After 250 ms only the frames that need 0 still pass.
  if (elapsed <= prot->on_chan.duration) {
    remaining = prot->on_chan.duration - elapsed;
    TX_PRINT(prot, "scan_duration (%d) time_elapsed (%d) frmtype %d expect %d,retry %d\n", prot->on_chan.duration,
             static_cast<uint32_t>(elapsed), type, needed, is_retry);
  } else {
    TX_PRINT(prot, "warning: scan_duration (%d) < time_elapsed (%d) frmtype %d expect %d,retry %d\n",
             prot->on_chan.duration, static_cast<uint32_t>(elapsed), type, needed, is_retry);
  }
  if (remaining >= needed) return 1;
  TX_PRINT(prot, "warning: insufficient time to tx frame, schedule a new ON_CHAN, time_remaining (%d).\n",
           static_cast<uint32_t>(remaining));
  return 0;
}

namespace {

// Frames the send path holds, driver-wide. The send path's completion carries a ticket rather than the record, so
// that a report arriving after the module went down (or never arriving) finds nothing to touch: the module takes
// its frames off this list when it goes down and completes their requests itself. Tickets are never reused.
KSPIN_LOCK g_air_lock;
// Head of a singly linked list chained through air_next, read and changed only under the lock
// above. A record is on it from just before the send call until its report or a shutdown takes it
// off.
p2p_prot_tx_req* g_air_head;
// Incremented before use, so the first ticket is 1 and a record's ticket of 0 means that it isn't
// on the list.
uint64_t g_air_last_ticket;

// Returns the ticket by value so that the sender can go on without reading the record, which may
// be completed and freed once the send path has it.
uint64_t air_hold(p2p_prot_tx_req* rec) {
  KIRQL irql;
  KeAcquireSpinLock(&g_air_lock, &irql);
  rec->air_ticket = ++g_air_last_ticket;
  rec->air_next = g_air_head;
  g_air_head = rec;
  KeReleaseSpinLock(&g_air_lock, irql);
  return rec->air_ticket;
}

// Under the list's lock: the ticket's record, taken off the list, or null when its request already ended.
p2p_prot_tx_req* air_take_locked(uint64_t ticket) {
  // Walks by the address of the link rather than by the record, so taking off the first entry
  // needs no special case.
  for (p2p_prot_tx_req** at = &g_air_head; *at != nullptr; at = &(*at)->air_next) {
    p2p_prot_tx_req* rec = *at;
    if (rec->air_ticket != ticket) continue;
    *at = rec->air_next;
    rec->air_next = nullptr;
    rec->air_ticket = 0;
    return rec;
  }
  return nullptr;
}

// Posts the air's report of a frame. Under the list's lock, so that a module going down either sees the frame
// still on the list or finds its report already posted.
void post_report(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, uint32_t status) {
  // The status and the record travel to the machine's queue, and the decision between retry and
  // completion is made there, not in the send path's context.
  if (post_complete(prot, status, rec) != STATUS_SUCCESS) {
    TX_PRINT(prot, "Error: cannot post TX_COMPLETE (id=0x%x). status=0x%x\n", rec->tx_id, status);
  }
}

// The ticket's report: posted when its request is still open; 1 when it was.
bool report_ticket(uint64_t ticket, uint32_t status) {
  // Both the send path's completion and the sender's own failure branch come through here with the
  // same ticket. The first takes the record off the list and posts; the second finds nothing and
  // returns false, so one transmission gives at most one report.
  KIRQL irql;
  KeAcquireSpinLock(&g_air_lock, &irql);
  p2p_prot_tx_req* rec = air_take_locked(ticket);
  if (rec != nullptr) post_report(rec->prot, rec, status);
  KeReleaseSpinLock(&g_air_lock, irql);
  return rec != nullptr;
}

}  // namespace

// First half of the shutdown of frames in flight: it moves this module's records to a private list
// chained through air_next, newest last. Reports that arrive later no longer find their tickets.
// The completions are left to the second half, because they call the port layer and shouldn't run
// under the spin lock.
p2p_prot_tx_req* p2p_prot_take_frames_on_air(ieee80211_p2p_prot* prot) {
  p2p_prot_tx_req* taken = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_air_lock, &irql);
  // The position advances only past records that stay. After a removal the same link already leads
  // to the next record, and advancing as well would skip it.
  for (p2p_prot_tx_req** at = &g_air_head; *at != nullptr;) {
    p2p_prot_tx_req* rec = *at;
    if (rec->prot != prot) {
      at = &rec->air_next;
      continue;
    }
    *at = rec->air_next;
    rec->air_ticket = 0;
    rec->air_next = taken;
    taken = rec;
  }
  KeReleaseSpinLock(&g_air_lock, irql);
  return taken;
}

void p2p_prot_complete_taken_frames(ieee80211_p2p_prot* prot, p2p_prot_tx_req* taken) {
  while (taken != nullptr) {
    // The link is read first because the completion frees the record.
    p2p_prot_tx_req* next = taken->air_next;
    taken->air_next = nullptr;
    TX_PRINT(prot, "Going down with a frame on the air. Complete it. id=0x%x\n", taken->tx_id);
    complete_tx_action_frame_event(prot, taken, kProtTxFailed);
    taken = next;
  }
}

// Sends a frame that was already set up, the first time or as a retry. It returns nothing: success
// and failure both come back as a TX_COMPLETE event, so the caller must not complete the record
// itself.
void p2p_prot_send_action_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec) {
  TX_PRINT(prot, "Send tx frame. num_tx_frame_retries=%d.\n", prot->num_tx_frame_retries);
  const uint32_t type = rec->req.frame_type;
  const uint8_t* bssid = nullptr;
  // Requests and the Confirmation carry the peer's address as BSSID, the responses our own. The
  // types are the same ones setup accepts, so a record that passed setup doesn't reach the default
  // case.
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GO_NEG_CONF:
      bssid = rec->da;
      break;
    case P2P_ACT_FRAME_GO_NEG_RESP:
    case P2P_ACT_FRAME_PROV_DISC_RESP:
    case P2P_ACT_FRAME_INVITE_RESP:
    case P2P_ACT_FRAME_GEN_ACTION_RESP:
      bssid = prot->vap->iv_myaddr;
      break;
    default:
      TX_PRINT(prot, "Error: Unsupported frame type=%d\n", type);
      return;
  }
  // Noted on each attempt for p2p_prot_is_response_required, which compares this time with that of
  // the last received frame. The status is kept just for a GO Negotiation Response, the one type
  // where it changes that answer.
  prot->last_tx.type = type;
  prot->last_tx.freq = rec->dest_freq;
  prot->last_tx.time_ms = p2p_now_ms();
  prot->last_tx.status = type == P2P_ACT_FRAME_GO_NEG_RESP ? rec->status : 0;
  // The record goes on the list before the send call, because the completion may come before that
  // call returns and would otherwise find no ticket. After the call only the ticket is used, as
  // the record may be gone.
  const uint64_t ticket = air_hold(rec);
  NTSTATUS st = wlan_vap_send_action_frame(prot->vap, rec->dest_freq, p2p_prot_action_frame_complete_handler,
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(ticket)), rec->da,
                                           prot->vap->iv_myaddr, bssid, rec->frame, rec->frame_len);
  if (st != STATUS_SUCCESS) {
    TX_PRINT(prot, "Err: wlan_vap_send_action_frame ret=%d\n", static_cast<int>(st));
    // Unless the send path already reported the frame it refused.
    report_ticket(ticket, kProtTxFailed);
  }
}

void p2p_prot_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf* /*buf*/, void* arg, const UCHAR* /*a1*/,
                                            const UCHAR* /*a2*/, const UCHAR* /*a3*/, ULONG status) {
  // Works from the vap and the ticket alone, without touching the module or the record, because
  // either may be gone when a late report arrives. Every nonzero status becomes the same failure
  // value.
  const uint64_t ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
  IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "TX frame completed. status ts_flags=0x%x\n", static_cast<uint32_t>(status));
  // The retry budget is reset on the machine's queue, where every other use of it runs.
  if (!report_ticket(ticket, status == 0 ? 0u : P2P_TX_STATUS_AIR_FAILED)) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Note: its request already ended. Report ignored. ticket=%llu\n",
                      static_cast<unsigned long long>(ticket));
  }
}

// ----- The machine's handlers ------------------------------------------------------------------------------------

void st_listen_n_onchan_proc_tx_action_fr_event(ieee80211_p2p_prot* prot, void* data, uint32_t* next_state) {
  // Takes over a new transmit request while the device is listening or on channel. Once detached,
  // the record must end in one of four ways: given to the mini-find, sent at once, kept for the
  // next on-channel period, or completed with an error.
  const USHORT event = event_id(data);
  p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
  if (rec == nullptr) return;
  detach(event, data);
  if (prot->retry_tx_info != nullptr) {
    // The timer is stopped along with the pending frame; otherwise its event could later act on a
    // retry that belongs to the new request.
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_TX_RETRY].timer);
    p2p_prot_tx_req* old = prot->retry_tx_info;
    prot->retry_tx_info = nullptr;
    // A confirmation ends the exchange the pending frame belonged to: that frame did its part.
    const uint32_t st = event == P2P_DISC_EVENT_TX_GO_NEG_CONF ? 0 : kProtTxFailed;
    TX_PRINT(prot, "Warning: New Tx request but pending retry frame. Completed the first one (%p) with status=0x%x.\n",
             old, st);
    complete_tx_action_frame_event(prot, old, st);
  }
  // Without a known frequency the channel test below would mean nothing, so the search takes the
  // record over and the frame isn't built yet.
  if (rec->need_minifind) {
    start_minifind(prot, event, rec, 0, next_state);
    return;
  }
  // On the right channel with time to spare the frame goes out at once and the state doesn't
  // change. The test precedes the setup, since the setup fails whatever request is waiting in
  // curr_tx_info.
  if (p2p_prot_can_tx_action_frame(prot, rec, 0)) {
    NTSTATUS st = setup_tx_action_frame_request(prot, event, rec);
    if (st != STATUS_SUCCESS) {
      complete_tx_action_frame_event(prot, rec, static_cast<uint32_t>(st));
    } else {
      p2p_prot_send_action_frame(prot, rec);
    }
    return;
  }
  // The device is about to leave for another channel, so a discovery scan that is still running is
  // aborted before the state change.
  if (prot->disc_scan_active && prot->curr_disc_scan_info != nullptr) p2p_disc_scan_abort(prot);
  proc_event_tx_frame(prot, event, rec, next_state);
}

// Prepares the frame and moves the machine towards its channel; nothing is sent here. If the setup
// fails, the request is completed and next_state is left as it was.
void proc_event_tx_frame(ieee80211_p2p_prot* prot, USHORT event, p2p_prot_tx_req* rec, uint32_t* next_state) {
  NTSTATUS st = setup_tx_action_frame_request(prot, event, rec);
  if (st != STATUS_SUCCESS) {
    complete_tx_action_frame_event(prot, rec, static_cast<uint32_t>(st));
    return;
  }
  const char* name = event < P2P_DISC_EVENT_COUNT ? p2p_disc_event_names[event] : "?";
  // A request opens an exchange and can wait for the switch. The other frames mostly answer a peer
  // that is already waiting, hence the note, but they are handled the same way.
  if (event != P2P_DISC_EVENT_TX_GO_NEG_REQ && event != P2P_DISC_EVENT_TX_INVITE_REQ &&
      event != P2P_DISC_EVENT_TX_PROV_DISC_REQ) {
    TX_PRINT(prot, "Note: got %s but not on channel yet. May not have enough time to switch but try anyway.\n",
             name);
  }
  // Stored only after the setup succeeded. Setup fails whatever it finds here, so storing the
  // record earlier would make it fail this very request.
  prot->curr_tx_info = rec;
  TX_PRINT(prot, "Schedule on_channel. type=%s, chan=%d.\n", name, prot->dest_freq);
  *next_state = P2P_DISC_PRE_ONCHAN;
}

// Handles a transmission's end while listening or on channel, where a retry can simply be timed on
// the current channel. A failed frame that may be retried stays in retry_tx_info; in the other
// cases the request is completed here.
void st_listen_n_onchan_proc_tx_complete(ieee80211_p2p_prot* prot, void* data) {
  p2p_prot_tx_req* rec = p2p_prot_event_tx_record(P2P_DISC_EVENT_TX_COMPLETE, data);
  if (rec == nullptr) return;
  const uint32_t status = p2p_prot_event_tx_status(data);
  detach(P2P_DISC_EVENT_TX_COMPLETE, data);
  if (status != 0) {
    const bool latest = rec->tx_id == prot->tx_expire_id;
    if (latest && prot->num_tx_frame_retries > 0) {
      prot->retry_tx_info = rec;
      // A retry is spent only when it can happen on this channel. On another one the frame is just
      // parked in retry_tx_info with its budget untouched and no timer started.
      if (rec->dest_freq == prot->on_chan.freq) {
        prot->num_tx_frame_retries--;
        prot_tx_timer_set(prot, P2P_PROT_TIMER_TX_RETRY, P2P_TX_RETRY_MS);
      } else {
        TX_PRINT(prot, "Retry tx but listen freq (%d) != tx freq (%d). Do later. id=0x%x\n", prot->on_chan.freq,
                 rec->dest_freq, rec->tx_id);
      }
      return;
    }
    if (latest) {
      TX_PRINT(prot, "Error retstatus: already at Max retry. Fail this tx. id=0x%x\n", rec->tx_id);
    } else {
      TX_PRINT(prot, "Err tx status=0x%x but not latest request (0x%x!=0x%x). No retry.\n", status, rec->tx_id,
               prot->tx_expire_id);
    }
    complete_tx_action_frame_event(prot, rec, kProtTxFailed);
    return;
  }
  // The budget belongs to the latest request and has no further use once a frame was acknowledged.
  prot->num_tx_frame_retries = 0;
  TX_PRINT(prot, "TX completed successfully. id=0x%x\n", rec->tx_id);
  // The time for the answer starts at the acknowledgement, not at intake, so channel switches and
  // retries don't use it up. The wait_resp_timer mark keeps a further completion from starting the
  // running timer anew.
  if (ReadAcquire(&prot->wait_resp) != 0 && !prot->wait_resp_timer) {
    TX_PRINT(prot, "%s: start TIMER_WAIT_RESP_EXPIRE timer\n", __func__);
    prot_tx_timer_set(prot, P2P_PROT_TIMER_WAIT_RESP_EXPIRE, P2P_WAIT_RESP_MS);
    prot->wait_resp_timer = 1;
  }
  complete_tx_action_frame_event(prot, rec, 0);
}

void st_listen_n_onchan_proc_tx_retry_event(ieee80211_p2p_prot* prot, void* /*data*/, uint32_t* next_state) {
  p2p_prot_tx_req* rec = prot->retry_tx_info;
  // The retry may have been displaced by a new request or completed after the timer fired, leaving
  // its event with nothing to do.
  if (rec == nullptr) {
    TX_PRINT(prot, "Note: no retry frame available. Ignored this event.\n");
    return;
  }
  prot->retry_tx_info = nullptr;
  // A newer request has taken over the latest id since this retry was scheduled. The budget and
  // expiry timer are now the newer one's, so the old frame ends here.
  if (rec->tx_id != prot->tx_expire_id) {
    TX_PRINT(prot, "ERROR! got timer_tx_retry but not latest request (0x%x!=0x%x). No retry.\n", rec->tx_id,
             prot->tx_expire_id);
    complete_tx_action_frame_event(prot, rec, kProtTxFailed);
    return;
  }
  TX_PRINT(prot, "Retry the action frame transmit.\n");
  // The frame is sent as it was built. Skipping the setup keeps the id, the remaining budget and
  // the expiry timer running from the first attempt.
  if (p2p_prot_can_tx_action_frame(prot, rec, 1)) {
    p2p_prot_send_action_frame(prot, rec);
    return;
  }
  // Put back so that the record still has an owner while the machine moves to the frame's channel.
  prot->retry_tx_info = rec;
  *next_state = P2P_DISC_PRE_ONCHAN;
}

// Variant for states where no timed retry on the current channel is possible: a failed latest
// frame with budget left is kept, and the retry is made through a state change, chosen when the
// frame was set up.
void proc_event_tx_complete(ieee80211_p2p_prot* prot, void* data, uint32_t* next_state) {
  p2p_prot_tx_req* rec = p2p_prot_event_tx_record(P2P_DISC_EVENT_TX_COMPLETE, data);
  if (rec == nullptr) return;
  const uint32_t status = p2p_prot_event_tx_status(data);
  if (status != 0 && rec->tx_id == prot->tx_expire_id && prot->num_tx_frame_retries > 0) {
    // Detached in this branch only. On the other path the function called below reads the record
    // from the event again, and an earlier detach would leave the request without a completion.
    detach(P2P_DISC_EVENT_TX_COMPLETE, data);
    prot->retry_tx_info = rec;
    prot->num_tx_frame_retries--;
    TX_PRINT(prot, "Err tx status=0x%x. num_tx_frame_retries=%d, Retry.\n", status, prot->num_tx_frame_retries);
    if (prot->next_retry_state == P2P_DISC_PRE_ONCHAN) {
      prot->dest_freq = rec->dest_freq;
      *next_state = P2P_DISC_PRE_ONCHAN;
    } else {
      *next_state = P2P_DISC_PRE_LISTEN;
    }
    return;
  }
  proc_event_tx_complete_no_retry(prot, data);
}

// Ends the request with the status just as it was reported, be it success or failure, whatever is
// left of the retry budget.
void proc_event_tx_complete_no_retry(ieee80211_p2p_prot* prot, void* data) {
  p2p_prot_tx_req* rec = p2p_prot_event_tx_record(P2P_DISC_EVENT_TX_COMPLETE, data);
  if (rec == nullptr) return;
  const uint32_t status = p2p_prot_event_tx_status(data);
  detach(P2P_DISC_EVENT_TX_COMPLETE, data);
  if (status == 0) prot->num_tx_frame_retries = 0;
  TX_PRINT(prot, "Got event %s. status=0x%x, Just complete this tx.\n",
           p2p_disc_event_names[P2P_DISC_EVENT_TX_COMPLETE], status);
  complete_tx_action_frame_event(prot, rec, status);
}

// ----- Completion ------------------------------------------------------------------------------------------------

void complete_tx_action_frame_event(ieee80211_p2p_prot* prot, p2p_prot_tx_req* rec, uint32_t status) {
  // The single end of a record: it reports to the port layer and frees it. Callers must have
  // cleared each pointer to it beforehand. A failure also ends the wait this request armed, if it
  // is still the current one.
  if (status != 0) end_unanswerable_wait(prot, rec->wait_seq);
  // The report lives inside the record itself, so the callback has to take what it needs before it
  // returns.
  tx_event_info* ev = &rec->event;
  ev->kind = IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL;
  ev->frame_type = rec->req.frame_type;
  ev->request = rec->orig_req;
  // The expiry timer belongs to the latest request. When an older record completes, the ids differ
  // and the timer goes on running for the newer one.
  if (prot->tx_expire_id == rec->tx_id) {
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_TX_REQ_EXPIRE].timer);
    prot->tx_expire_id = 0;
  } else {
    TX_PRINT(prot, "Did not cancel TX_REQ_EXPIRE timer since ID don't match (0x%x!=0x%x)\n", prot->tx_expire_id,
             rec->tx_id);
  }
  // Where the frame's elements are, counted from the frame-type field of the report.
  const uint32_t ie_at = rec->frame_ie_len == 0
                             ? 0
                             : static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(rec->frame) +
                                                     P2P_PUBLIC_ACTION_HDR_LEN -
                                                     reinterpret_cast<const uint8_t*>(&ev->frame_type));
  // The report's layout depends on the type. The two requests that also report a second address
  // have a form of their own, and a generic action frame reports nothing but its status.
  const uint32_t type = rec->req.frame_type;
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_GO_NEG_RESP:
    case P2P_ACT_FRAME_GO_NEG_CONF:
    case P2P_ACT_FRAME_PROV_DISC_RESP:
    case P2P_ACT_FRAME_INVITE_RESP:
      memcpy(ev->u.frame.peer_addr, rec->da, IEEE80211_ADDR_LEN);
      ev->u.frame.dialog_token = rec->dialog_token;
      ev->u.frame.status = status;
      ev->u.frame.ie_offset = ie_at;
      ev->u.frame.ie_len = rec->frame_ie_len;
      break;
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
      memcpy(ev->u.req.peer_addr, rec->da, IEEE80211_ADDR_LEN);
      memcpy(ev->u.req.addr2, rec->addr2, IEEE80211_ADDR_LEN);
      ev->u.req.dialog_token = rec->dialog_token;
      ev->u.req.status = status;
      ev->u.req.ie_offset = ie_at;
      ev->u.req.ie_len = rec->frame_ie_len;
      break;
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_RESP:
      ev->u.gen.status = status;
      break;
    default:
      TX_PRINT(prot, "Unsupported frame type. frtype=%d, arg=%p, tx_event_info=%p.\n", type, rec->orig_req, ev);
      break;
  }
  // Set only after an acknowledged frame that the peer is going to answer; with a failure there is
  // nothing to listen for.
  if (status == 0 && starts_answered_exchange(type)) prot->resp_listen_state = 1;
  TX_PRINT(prot, "Tx callback. frtype=%d, arg=%p, tx_event_info=%p, ret_status=0x%x, num_outstanding_tx=%d.\n", type,
           rec->orig_req, ev, status, prot->num_outstanding_tx);
  // A record that failed before or during its setup has id 0 and was not counted, so it must not
  // lower the count.
  if (rec->tx_id != 0) prot->num_outstanding_tx--;
  // The callback runs after the module's fields are updated and before the free, because both the
  // report and its element offset point into the record.
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, ev);
  ieee80211_osdev_free(prot->osdev, rec);
}

// Fails the requests that the machine itself holds when it goes down: a pending retry, a frame
// waiting for its channel, and a running mini-find. Frames on the air are not touched here; they
// are only counted in the log.
void complete_outstanding_tx_req(ieee80211_p2p_prot* prot) {
  if (prot->retry_tx_info != nullptr) {
    TX_PRINT(prot, "Going down but has pending tx action frame retries.\n");
    p2p_prot_tx_req* rec = prot->retry_tx_info;
    prot->retry_tx_info = nullptr;
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_TX_RETRY].timer);
    complete_tx_action_frame_event(prot, rec, kProtTxFailed);
  }
  if (prot->curr_tx_info != nullptr) {
    TX_PRINT(prot, "Going down but has pending tx action frame request.\n");
    p2p_prot_tx_req* rec = prot->curr_tx_info;
    prot->curr_tx_info = nullptr;
    complete_tx_action_frame_event(prot, rec, kProtTxFailed);
  }
  if (prot->curr_disc_scan_info != nullptr && prot->curr_disc_scan_info->minifind.is_minifind) {
    TX_PRINT(prot, "Going down but has pending minifind and tx action frame request.\n");
    p2p_disc_scan_abort(prot);
  }
  if (prot->num_outstanding_tx > 0) {
    TX_PRINT(prot, "Note: num_outstanding_tx=%d. We will complete these request when tx completes\n",
             prot->num_outstanding_tx);
  }
  // With no latest id left, a failure reported later matches nothing and is completed instead of
  // being retried.
  prot->tx_expire_id = 0;
}

// ----- Channel bookkeeping ----------------------------------------------------------------------------------------

void p2p_prot_cancel_set_channel(ieee80211_p2p_prot* prot) {
  // Without a request under way there is nothing to cancel, and the pending mark stays as it is.
  if (!prot->on_chan.requested) return;
  if (prot->on_chan.cancel_pending) {
    TX_PRINT(prot, "Warning: already have pending cancelled set_channel request. id=%d.\n", prot->on_chan.cancelled_id);
  }
  wlan_p2p_cancel_channel(prot->p2p_handle, 0);
  // The request counts as gone at once, while the pending mark and its id remember that the
  // cancelled one has yet to end. If an earlier cancel is still pending, its id is replaced by
  // this one.
  prot->on_chan.requested = 0;
  prot->on_chan.cancel_pending = 1;
  prot->on_chan.cancelled_id = prot->set_chan_req_id;
  TX_PRINT(prot, "Pending cancelled set_channel request. id=%d.\n", prot->set_chan_req_id);
}

// Covers both kinds of cancelled operation, the on-channel request and the scan; either one is
// enough to return 1.
int p2p_prot_have_pending_cancel_scan(ieee80211_p2p_prot* prot) {
  if (prot->on_chan.cancel_pending) {
    TX_PRINT(prot, "Have pending cancelled set_on_channel, id=%d\n", prot->on_chan.cancelled_id);
    return 1;
  }
  if (prot->scan_cancel_pending) {
    TX_PRINT(prot, "Have pending cancelled scan, id=%d\n", prot->cancelled_scan_id);
    return 1;
  }
  return 0;
}

int p2p_prot_is_response_required(ieee80211_p2p_prot* prot) {
  const uint64_t now = p2p_now_ms();
  const uint32_t rx_elapsed = static_cast<uint32_t>(now - prot->last_rx.time_ms);
  const uint32_t tx_elapsed = static_cast<uint32_t>(now - prot->last_tx.time_ms);
  // The more recent of the last sent and last received frame decides, with a tie going to the sent
  // one. If we sent 30 ms ago and received 50 ms ago, the sent frame's type is used.
  const bool is_tx = tx_elapsed <= rx_elapsed;
  const uint32_t elapsed = is_tx ? tx_elapsed : rx_elapsed;
  // Even the newer frame is too old, so the exchange counts as over whatever its type was.
  if (elapsed > P2P_RESP_WINDOW_MS) {
    TX_PRINT(prot, "No txrx active,required %d, rx_elapsed %d tx_elapsed %d,rx_frm %d tx_frm %d\n", 0, rx_elapsed,
             tx_elapsed, prot->last_rx.type, prot->last_tx.type);
    return 0;
  }
  const uint32_t type = is_tx ? prot->last_tx.type : prot->last_rx.type;
  int required = 0;
  switch (type) {
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
      required = 1;
      break;
    case P2P_ACT_FRAME_GO_NEG_RESP:
      // Our own failed response ends the negotiation; the peer's answer (or a successful one of ours) does not.
      required = !(is_tx && prot->last_tx.status != 0);
      break;
    default:
      break;
  }
  TX_PRINT(prot, "required %d, rx_elapsed %d tx_elapsed %d,rx_frm %d tx_frm %d is_tx %d\n", required, rx_elapsed,
           tx_elapsed, prot->last_rx.type, prot->last_tx.type, is_tx);
  return required;
}
