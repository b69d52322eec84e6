// Received P2P frames: probe requests teach the peer's listen channel, beacons and probe responses feed the desired
// peers, and action frames are sorted, parsed, validated and indicated to the port layer with the context its
// answer will need. Every length is checked against the frame before anything in it is read.
#include "umac/p2p/p2p_prot_rx.h"

#include <cstring>

#include "umac/core/channel.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_module.h"

// The variadic arguments go straight to the debug print of the vap, so prot and its vap must be
// valid wherever a handler logs.
#define RX_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

// The 802.11 management header: frame control 2, duration 2, three addresses of 6 and sequence
// control 2, together 24 octets. The action frame's category octet follows it.
constexpr size_t kHdrLen = 24;
// The category is the first octet of the body and the three actions below are values of the
// second. Vendor-specific frames carry the P2P handshakes, while the two GAS actions carry service
// discovery.
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kActionVendor = 9;
constexpr uint8_t kActionGasInitialReq = 10;
constexpr uint8_t kActionGasInitialResp = 11;
// A nonzero status, which the negotiation validators read as a refusal.
constexpr uint8_t kStatusOverridden = 1;

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
// The argument is evaluated six times, so pass a plain pointer without side effects.
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// The frequency a Listen or Operating Channel attribute names; 0 when it is shorter than its 5 octets or names no
// channel.
uint32_t attr_freq(const uint8_t* attr, uint16_t len) {
  // The attribute holds a country string in octets 0 to 2, the operating class in octet 3 and the
  // channel in octet 4, so a length of 4 would leave the channel unread and is refused.
  if (attr == nullptr || len < 5) return 0;
  const uint32_t f = p2p_chan_to_freq(attr, attr[3], attr[4]);
  // The converter's all-ones "no such channel" becomes 0, which lets callers use a single test for
  // a missing, short or unknown channel.
  return f == 0xFFFFFFFFu ? 0 : f;
}

// Records under the sender's address the frequency it listens on. A null SSID of length 0 marks
// the entry as one for a device; the invitation path does the reverse and passes an SSID without
// an address.
void cache_listen_chan(ieee80211_p2p_prot* prot, const uint8_t* sa, const ieee80211_p2p_parsed_ie& p) {
  const uint32_t freq = attr_freq(p.listen_channel, p.listen_channel_len);
  if (freq == 0) {
    RX_PRINT(prot, "No listen chan in action frm\n");
    return;
  }
  // Reached with a nonzero frequency, so a bad attribute leaves what was learned earlier for this
  // peer as it is.
  p2p_prot_update_p2p_cache(prot, sa, nullptr, 0, freq);
}

// One received frame's allocation: the indication, the context (requests and the negotiation response) and the
// copy of the frame body after the dialog token.
struct RxRecord {
  // The indication points into its neighbours: its context pointer refers to ctx and its element
  // pointer to body. All of them therefore die together when indicate() frees the record.
  p2p_rx_frame_indication ind;
  rx_context ctx;
  uint8_t body[];
};

// The memory comes zeroed, and the handlers rely on it: context fields they do not set read as 0,
// and a general action frame, which is not parsed, still reaches ieee80211_p2p_parse_free with an
// empty parse. Null means the frame is dropped.
RxRecord* new_record(ieee80211_p2p_prot* prot, size_t copy_len) {
  const size_t size = sizeof(RxRecord) + copy_len;
  auto* rec = static_cast<RxRecord*>(ieee80211_osdev_zalloc(prot->osdev, static_cast<ULONG>(size)));
  if (rec == nullptr) RX_PRINT(prot, "OS_MALLOC failed, size=%d\n", static_cast<int>(size));
  return rec;
}

// Indicates the frame and lets its allocation go: the callback copies what it keeps.
void indicate(ieee80211_p2p_prot* prot, RxRecord* rec, uint32_t type, uint32_t freq, bool has_ctx) {
  // Takes ownership of rec: the caller must not touch it or its context afterwards. The
  // indication's union must be filled beforehand, since only the kind and the frame type are set
  // here.
  rec->ind.kind = IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME;
  rec->ind.frame_type = type;
  // The last received frame is noted before the callback runs, so code called from the callback
  // already finds this frame's type, frequency and time.
  prot->last_rx.type = type;
  prot->last_rx.freq = freq;
  prot->last_rx.time_ms = p2p_now_ms();
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &rec->ind);
  // The parse holds allocations of its own, so it is released while the record that contains it
  // still exists. This happens whether or not the callback was given the context; has_ctx affects
  // the log line alone.
  ieee80211_p2p_parse_free(&rec->ctx.parsed);
  if (has_ctx) RX_PRINT(prot, "Exit. rx_context %p\n", static_cast<void*>(&rec->ctx));
  ieee80211_osdev_free(prot->osdev, rec);
}

// The common start of the seven handlers: the allocation with the body copy and the parse. Null: dropped.
RxRecord* begin(ieee80211_p2p_prot* prot, const uint8_t* body, size_t len) {
  // The first octet is the dialog token. Without this test, an empty body would make len - 1 wrap
  // round to a huge size for the allocation and the copy.
  if (len < 1) {
    RX_PRINT(prot, "Invalid frame. Ignored.\n");
    return nullptr;
  }
  RxRecord* rec = new_record(prot, len - 1);
  if (rec == nullptr) return nullptr;
  // The parse gets the body with its token, which it stores as parsed.dialog_token, while the
  // record keeps the octets after it. For a body of 60 octets, 59 are copied and reported as
  // elements.
  if (ieee80211_p2p_parse(prot->osdev, prot->vap, body, len, &rec->ctx.parsed) != 0) {
    RX_PRINT(prot, "Invalid frame. Ignored.\n");
    // A parse that fails may already have allocated something, so it is released before the
    // record.
    ieee80211_p2p_parse_free(&rec->ctx.parsed);
    ieee80211_osdev_free(prot->osdev, rec);
    return nullptr;
  }
  memcpy(rec->body, body + 1, len - 1);
  return rec;
}

// The fields every indication has: source, token and the element copy.
void fill_frame(RxRecord* rec, const uint8_t* sa, size_t len, rx_context* ctx) {
  // Used for the negotiation request and response, whose indication has no BSSID. The pointers
  // stored here reach into rec and hold until indicate() returns.
  p2p_rx_ind_frame& f = rec->ind.u.frame;
  memcpy(f.src_addr, sa, IEEE80211_ADDR_LEN);
  f.dialog_token = rec->ctx.parsed.dialog_token;
  f.context = ctx;
  f.ie = rec->body;
  f.ie_len = static_cast<uint32_t>(len - 1);
}
// The variant with a BSSID, shared by invitation and provision discovery frames. Requests pass
// their context; responses pass null because nothing will be sent in answer to them.
void fill_req(RxRecord* rec, const uint8_t* sa, const uint8_t* bssid, size_t len, rx_context* ctx) {
  p2p_rx_ind_req& r = rec->ind.u.req;
  memcpy(r.src_addr, sa, IEEE80211_ADDR_LEN);
  memcpy(r.bssid, bssid, IEEE80211_ADDR_LEN);
  r.dialog_token = rec->ctx.parsed.dialog_token;
  r.context = ctx;
  r.ie = rec->body;
  r.ie_len = static_cast<uint32_t>(len - 1);
}

// Address 3 of the management header, after frame control, duration and two addresses: 2 + 2 + 6 +
// 6 = 16. The frame must hold a whole header, which proc_rx_action_frame checks before any handler
// runs.
const uint8_t* bssid_of(const ieee80211_p2p_event* ev) { return ev->u.rx_frame.frame + 16; }

// The octet of the elements that octet `offset` of the concatenated P2P attributes was copied from: an attribute
// can begin in one P2P element and end in the next.
uint8_t* p2p_attribute_octet(uint8_t* ies, size_t len, size_t offset) {
  uint8_t* const end = ies + len;
  // The walk ends at an element whose stated length runs past the buffer, so a truncated last
  // element is not read. The step is in the loop header, so the continue below still moves on to
  // the next element.
  for (uint8_t* pos = ies; end - pos >= 2 && pos[1] <= end - pos - 2; pos += 2 + pos[1]) {
    // Three octets of OUI and one of type precede the attributes, so a vendor element shorter than
    // 4 cannot be a P2P one.
    if (pos[0] != IEEE80211_ELEMID_VENDOR || pos[1] < 4 || memcmp(pos + 2, P2P_OUI, 3) != 0 ||
        pos[5] != P2P_OUI_TYPE) {
      continue;
    }
    // Example: two P2P elements of lengths 10 and 20 carry 6 and 16 attribute octets. Offset 8
    // lies past the first, becomes 2, and is found at octet 6 + 2 of the second.
    const size_t n = pos[1] - 4u;
    if (offset < n) return pos + 6 + offset;
    offset -= n;
  }
  // The offset lies beyond all the attribute octets present, or there is no P2P element; the
  // caller must test for null.
  return nullptr;
}

// A response or confirmation (body from the dialog token) of the exchange we await ends the wait for it; any other
// is still indicated, but a frame from another device, with another token or of another kind, leaves the wait as it
// is (a stray or forged answer would otherwise take the device off the channel its peer answers on). 0 in *subtype
// then.
void mark_response_arrived(ieee80211_p2p_prot* prot, const uint8_t* sa, const uint8_t* b, size_t n, uint8_t* subtype) {
  // Comparing and clearing happen under one hold of the lock, so a given wait can be ended by one
  // frame at most.
  NdisAcquireSpinLock(&prot->param_lock);
  // Confirmations have a slot of their own. The three response kinds share the other one, which is
  // why the kind is compared as well: an invitation response (4) must not end the wait for a
  // negotiation response (1), even with the same peer and token.
  ieee80211_p2p_prot::p2p_awaited_answer& a = *subtype == 2 ? prot->awaited_conf : prot->awaited_resp;
  // The n >= 1 test comes first because b[0], the dialog token, does not exist in an empty body.
  const bool ours = n >= 1 && a.set != 0 && a.subtype == *subtype && memcmp(a.peer, sa, IEEE80211_ADDR_LEN) == 0 &&
                    a.token == b[0];
  // An answer ends its exchange: the same frame again (the peer repeating it) answers nothing begun after it.
  if (ours) a.set = 0;
  NdisReleaseSpinLock(&prot->param_lock);
  if (!ours) {
    RX_PRINT(prot, "Response from " MAC_FMT " (dialog_token=%d) answers nothing we await. Keep waiting.\n",
             MAC_ARGS(sa), n >= 1 ? b[0] : -1);
    *subtype = 0;
    return;
  }
  // Only state 1 moves to 2. Any other state is left alone, so a matching answer does not disturb
  // a wait that is not in progress.
  if (prot->resp_listen_state == 1) prot->resp_listen_state = 2;
}

}  // namespace

// ----- Validators -------------------------------------------------------------------------------------------------

int validate_p2p_go_neg_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* /*body*/,
                            const uint8_t* sa, size_t /*len*/) {
  // Returns 1 to accept and 0 to refuse. "Drop req." in the messages does not stop the frame: the
  // handler still indicates it, with the context's valid field at 0. Missing Capability, Intent or
  // Configuration Timeout is merely logged, whereas the channels, the channel list, the interface
  // address and the device info are required.
  if (p == nullptr) return 0;
  if (p->capability == nullptr) {
    RX_PRINT(prot, "Mandatory Capability attribute missing from GO Neg Req from " MAC_FMT "\n", MAC_ARGS(sa));
  }
  if (p->go_intent == nullptr) {
    // Bit 0 is the tie breaker and the intent sits above it, from 0 to 15. An octet of 0x1F gives
    // intent 15 with the tie breaker set and passes; 0x20 gives 16 and is refused.
    RX_PRINT(prot, "Mandatory Intent attribute missing from GO Neg Req from " MAC_FMT "\n", MAC_ARGS(sa));
  } else if ((p->go_intent[0] >> 1) > 15) {
    RX_PRINT(prot, "Invalid GO Intent value (%u) from GO Neg Req from " MAC_FMT "\n", p->go_intent[0] >> 1,
             MAC_ARGS(sa));
    return 0;
  }
  if (p->config_timeout == nullptr) {
    RX_PRINT(prot, "Mandatory Configuration Timeout attribute missing from GO Neg Req from " MAC_FMT "\n",
             MAC_ARGS(sa));
  }
  if (p->listen_channel == nullptr) {
    RX_PRINT(prot, "No Listen Channel attribute from GO Neg Req from " MAC_FMT ". Drop req.\n", MAC_ARGS(sa));
    return 0;
  }
  if (p->operating_channel == nullptr) {
    RX_PRINT(prot, "No Operating Channel attribute from GO Neg Req from " MAC_FMT ". Drop req.\n", MAC_ARGS(sa));
    return 0;
  }
  if (p->channel_list == nullptr) {
    RX_PRINT(prot, "No Channel List attribute from GO Neg Req from " MAC_FMT ". Drop req.\n", MAC_ARGS(sa));
    return 0;
  }
  if (p->intended_addr == nullptr) {
    RX_PRINT(prot, "No Intended P2P Interface Address attribute from GO Neg Req from " MAC_FMT ". Drop req.\n",
             MAC_ARGS(sa));
    return 0;
  }
  if (p->p2p_device_info == nullptr || p->p2p_device_addr == nullptr) {
    RX_PRINT(prot, "No P2P Device Info attribute from GO Neg Req from " MAC_FMT ". Drop req.\n", MAC_ARGS(sa));
    return 0;
  }
  // The device address inside the attributes must be the one the frame came from, since the listen
  // channel is afterwards cached under the source address.
  if (memcmp(p->p2p_device_addr, sa, IEEE80211_ADDR_LEN) != 0) {
    RX_PRINT(prot, "Unexpected GO Negotiation Request SA=" MAC_FMT " != dev_addr=" MAC_FMT " Drop req.\n",
             MAC_ARGS(sa), MAC_ARGS(p->p2p_device_addr));
    return 0;
  }
  // A request has nothing to report yet: a Status attribute is tolerated when it says 0 and makes
  // the request invalid otherwise.
  if (p->status != nullptr && p->status[0] != 0) {
    RX_PRINT(prot, "Unexpected Status attribute (%d) in GO Neg Req\n", p->status[0]);
    return 0;
  }
  return 1;
}

// Stricter than for a request in one point: a missing Intent refuses the response. Device info and
// Operating Channel, on the other hand, are logged when absent and not required.
int validate_p2p_go_neg_resp(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* /*body*/,
                             const uint8_t* sa, size_t /*len*/) {
  if (p == nullptr) return 0;
  if (p->status == nullptr) {
    RX_PRINT(prot, "P2P: No Status attribute received\n");
    return 0;
  }
  // A refusal is a valid response, and the attributes that describe a group are not demanded of
  // it. This is also the path of a response whose status the override has rewritten, because the
  // handler rewrites it before validating.
  if (p->status[0] != 0) {
    RX_PRINT(prot, "P2P: GO Negotiation rejected: status %d\n", p->status[0]);
    return 1;
  }
  if (p->capability == nullptr) {
    RX_PRINT(prot, "Mandatory Capability attribute missing from GO Neg Resp from " MAC_FMT "\n", MAC_ARGS(sa));
  }
  if (p->p2p_device_info == nullptr) {
    RX_PRINT(prot, "No P2P Device Info attribute from GO Neg Resp from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  if (p->intended_addr == nullptr) {
    RX_PRINT(prot, "No Intended P2P Interface Address attribute from GO Neg Resp from " MAC_FMT ". Drop req.\n",
             MAC_ARGS(sa));
    return 0;
  }
  if (p->go_intent == nullptr) {
    RX_PRINT(prot, "Mandatory Intent attribute missing from GO Neg Resp from " MAC_FMT "\n", MAC_ARGS(sa));
    return 0;
  }
  if ((p->go_intent[0] >> 1) > 15) {
    RX_PRINT(prot, "Invalid GO Intent value (%u) from GO Neg Resp from " MAC_FMT "\n", p->go_intent[0] >> 1,
             MAC_ARGS(sa));
    return 0;
  }
  if (p->config_timeout == nullptr) {
    RX_PRINT(prot, "Mandatory Configuration Timeout attribute missing from GO Neg Resp from " MAC_FMT "\n",
             MAC_ARGS(sa));
  }
  if (p->operating_channel == nullptr) {
    RX_PRINT(prot, "No Operating Channel attribute from GO Neg Resp from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  if (p->channel_list == nullptr) {
    RX_PRINT(prot, "No Channel List attribute from GO Neg Req from " MAC_FMT ". Drop req.\n", MAC_ARGS(sa));
    return 0;
  }
  return 1;
}

// Only a missing Status makes this return 0. The other attributes are checked for the log, and the
// handler too does no more with the result than log it.
int validate_p2p_go_neg_conf(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* /*body*/,
                             const uint8_t* sa, size_t /*len*/) {
  if (p == nullptr) return 0;
  if (p->status == nullptr) {
    RX_PRINT(prot, "P2P: No Status attribute received");
    return 0;
  }
  if (p->status[0] != 0) {
    RX_PRINT(prot, "P2P: GO Negotiation Confirm rejected: status %d", p->status[0]);
    return 1;
  }
  if (p->capability == nullptr) {
    RX_PRINT(prot, "Mandatory Capability attribute missing from GO Neg Conf from " MAC_FMT "\n", MAC_ARGS(sa));
  }
  if (p->operating_channel != nullptr && p->operating_channel_len >= 5) {
    RX_PRINT(prot, "Operating Channel=%d attribute from GO Neg Conf from " MAC_FMT ".\n", p->operating_channel[4],
             MAC_ARGS(sa));
  } else {
    RX_PRINT(prot, "No Operating Channel attribute from GO Neg Conf from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  if (p->channel_list == nullptr) {
    RX_PRINT(prot, "No Channel List attribute from GO Neg Conf from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  if (p->group_id == nullptr) {
    RX_PRINT(prot, "No group ID attribute from GO Neg Conf from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  return 1;
}

// The handler leans on a result of 1: it then parses the Group ID without testing the pointer.
// Relaxing the Group ID check here would hand a null attribute to that parse.
int validate_p2p_invit_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* /*body*/,
                           const uint8_t* sa, size_t /*len*/) {
  if (p == nullptr) return 0;
  if (p->group_id == nullptr) {
    RX_PRINT(prot, "Error: Missing Mandatory Group ID from Invitation Req from " MAC_FMT "\n", MAC_ARGS(sa));
    return 0;
  }
  if (p->channel_list == nullptr) {
    RX_PRINT(prot, "Error: Missing Mandatory channel list from Invitation Req from " MAC_FMT "\n", MAC_ARGS(sa));
    return 0;
  }
  if (p->invitation_flags == nullptr) {
    RX_PRINT(prot, "Error: missing Invitation Flags in invitation request frame\n");
    return 0;
  }
  return 1;
}

// Each path returns 1: the checks serve the log, and the handler marks the context valid without
// looking at the result.
int validate_p2p_prov_disc_req(ieee80211_p2p_prot* prot, const ieee80211_p2p_parsed_ie* p, const uint8_t* /*body*/,
                               const uint8_t* sa, size_t /*len*/) {
  if (p == nullptr) return 1;
  if (p->capability == nullptr) {
    RX_PRINT(prot, "Capability attribute missing from Prov Disc Req from " MAC_FMT "\n", MAC_ARGS(sa));
  }
  if (p->group_id == nullptr) {
    RX_PRINT(prot, "No group ID attribute from Prov Disc Req from " MAC_FMT ".\n", MAC_ARGS(sa));
  }
  return 1;
}

// ----- The seven frame handlers (body from the dialog token) ------------------------------------------------------

void proc_rx_p2p_go_neg_req(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                            const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  rx_context* ctx = &rec->ctx;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received GO Negotiation Request from " MAC_FMT "(freq=%d), dialog_token=%d\n", MAC_ARGS(sa), freq,
           ctx->parsed.dialog_token);
  ctx->freq = freq;
  // The context borrows the event and does not own it; freeing the record leaves the event alone.
  ctx->rx_info = ev;
  // The peer's listen channel is learned only from a request that passed, so a malformed one
  // cannot change the channel on which the peer is later sought.
  if (validate_p2p_go_neg_req(prot, &ctx->parsed, body, sa, len)) {
    cache_listen_chan(prot, sa, ctx->parsed);
    ctx->valid = 1;
  } else {
    ctx->valid = 0;
    RX_PRINT(prot, "Error from validate_p2p_go_neg_req.\n");
  }
  // The raw octet is kept, tie breaker included: intent 7 with the tie breaker set is stored as
  // 15, not 7.
  if (ctx->parsed.go_intent != nullptr) ctx->peer_go_intent = ctx->parsed.go_intent[0];
  ctx->frame_type = P2P_ACT_FRAME_GO_NEG_REQ;
  // Done for invalid requests as well, since it depends on the channel list alone. The frame type
  // is set before the call, which receives the whole context.
  if (ctx->parsed.channel_list != nullptr) proc_channel_list_attrib(prot, ctx);
  fill_frame(rec, sa, len, ctx);
  RX_PRINT(prot, "Rx GO Neg Req frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_GO_NEG_REQ, freq, true);
}

void proc_rx_p2p_go_neg_resp(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                             const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  rx_context* ctx = &rec->ctx;
  const uint32_t freq = ev->u.rx_frame.freq;
  ieee80211_p2p_parsed_ie& p = ctx->parsed;
  RX_PRINT(prot, "Received GO Negotiation Response from " MAC_FMT "(freq=%d). dialog_token=%d, status=0x%x\n",
           MAC_ARGS(sa), freq, p.dialog_token, p.status != nullptr ? p.status[0] : 255);
  // A response without P2P attributes is dropped here without an indication, unlike one that fails
  // validation. Both allocations are released by hand because indicate(), which normally does it,
  // is not reached.
  if (p.p2p_attributes == nullptr || p.p2p_attributes->used == 0) {
    RX_PRINT(prot, "Invalid frame(no valid p2p ie). Ignored.\n");
    ieee80211_p2p_parse_free(&p);
    ieee80211_osdev_free(prot->osdev, rec);
    return;
  }
  // The override makes an accepted negotiation read as refused, for the operating system too.
  const bool overridden = prot->ic->ic_p2p_neg_status_override != 0 && p.status != nullptr && p.status[0] == 0;
  // The status exists twice: in the parsed attributes, which the driver's context uses, and in
  // rec->body, which the port layer receives as elements. Both are rewritten, and before
  // validation, so that the validator and the port layer see the same refusal.
  if (overridden) {
    // The parsed status lies in the frame's own attribute copy, which the context marshals: rewrite it there.
    const_cast<uint8_t*>(p.status)[0] = kStatusOverridden;
    if (!ieee80211_p2p_hack_p2p_ie_status_code(prot->vap, rec->body, len - 1, kStatusOverridden)) {
      // No element holds the whole Status attribute: rewrite the octet the context read, so that the operating
      // system does not see an accepted negotiation in the elements that the driver holds refused.
      uint8_t* octet = p2p_attribute_octet(rec->body, len - 1, static_cast<size_t>(p.status - p.p2p_attributes->data));
      // The distance of the status from the start of the joined attributes is its offset across
      // the elements. With Status as the first attribute, its one-octet id and two-octet length
      // put the value at offset 3, that is octet 6 + 3 = 9 of the first P2P element.
      if (octet != nullptr) *octet = kStatusOverridden;
    }
  }
  ctx->freq = freq;
  ctx->rx_info = ev;
  // The result only marks the context: a response that fails is still indicated, so the port layer
  // learns that the exchange got an answer.
  ctx->valid = validate_p2p_go_neg_resp(prot, &p, body, sa, len);
  if (!ctx->valid) RX_PRINT(prot, "validate_p2p_go_neg_resp ret error. parsed_ie failed.\n");
  if (p.go_intent != nullptr) ctx->peer_go_intent = p.go_intent[0];
  if (p.operating_channel != nullptr && p.operating_channel_len >= 5) {
    RX_PRINT(prot, "Received Op Chan=%d.\n", p.operating_channel[4]);
  }
  ctx->frame_type = P2P_ACT_FRAME_GO_NEG_RESP;
  if (p.channel_list != nullptr) proc_channel_list_attrib(prot, ctx);
  fill_frame(rec, sa, len, ctx);
  RX_PRINT(prot, "Rx GO Neg Resp frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_GO_NEG_RESP, freq, true);
}

void proc_rx_p2p_go_neg_conf(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                             const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  const ieee80211_p2p_parsed_ie& p = rec->ctx.parsed;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received GO Negotiation Confirm from " MAC_FMT "(freq=%d). dialog_token=%d\n", MAC_ARGS(sa), freq,
           p.dialog_token);
  if (!validate_p2p_go_neg_conf(prot, &p, body, sa, len)) RX_PRINT(prot, "validate_frame returns failure.\n");
  // A confirmation ends the exchange, so its indication carries the status in place of a context.
  p2p_rx_ind_conf& c = rec->ind.u.conf;
  memcpy(c.src_addr, sa, IEEE80211_ADDR_LEN);
  c.dialog_token = p.dialog_token;
  // A confirmation without a Status attribute carries "incompatible parameters": it cannot be read as success.
  c.status = p.status != nullptr ? p.status[0] : P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
  c.ie = rec->body;
  c.ie_len = static_cast<uint32_t>(len - 1);
  RX_PRINT(prot, "Rx GO Neg Conf frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_GO_NEG_CONF, freq, false);
}

void proc_rx_p2p_invit_req(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                           const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  rx_context* ctx = &rec->ctx;
  const ieee80211_p2p_parsed_ie& p = ctx->parsed;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received Invitation Request from " MAC_FMT "(freq=%d). dialog_token=%d\n", MAC_ARGS(sa), freq,
           p.dialog_token);
  ctx->freq = freq;
  ctx->rx_info = ev;
  ctx->valid = validate_p2p_invit_req(prot, &p, body, sa, len);
  if (!ctx->valid) RX_PRINT(prot, "validate_frame returns failure.\n");
  ctx->frame_type = P2P_ACT_FRAME_INVITE_REQ;
  if (p.channel_list != nullptr) proc_channel_list_attrib(prot, ctx);
  // A valid request is known to have its Group ID and flags. An invalid one skips all of this and
  // is indicated with the group fields still at 0.
  if (ctx->valid) {
    cache_listen_chan(prot, sa, p);
    if (p.invitation_flags != nullptr) {
      // Bit 0 set asks to bring a persistent group back, and clear asks to join one that is
      // running. The second case needs the operating channel, as checked below.
      ctx->start_new_group = p.invitation_flags[0] & 0x1;
      RX_PRINT(prot, ctx->start_new_group ? "Invitation Flags is REINVOKE_PERSISTENT_GRP\n"
                                          : "Invitation Flags is JOIN_ACTIVE_GRP\n");
    }
    const uint8_t* dev = nullptr;
    const uint8_t* ssid = nullptr;
    size_t ssid_len = 0;
    // dev and ssid are set by the parse of the Group ID. They are used further down under rc == 0,
    // and ssid can be null even then.
    const int rc = wlan_p2p_parse_group_id(prot->vap, p.group_id, p.group_id_len, &dev, &ssid, &ssid_len);
    if (rc != 0) {
      RX_PRINT(prot, "Error: wlan_p2p_parse_group_id ret 0x%x\n", rc);
    } else {
      // The Group ID names the owner's device address, so a match with our own means the peer
      // invites us to a group we own. After a failed parse this stays 0.
      ctx->we_are_go = memcmp(dev, prot->vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
    }
    RX_PRINT(prot, "we_are_GO=%d, start_new_group=%d\n", ctx->we_are_go, ctx->start_new_group);
    if (!ctx->start_new_group) {
      if (p.operating_channel == nullptr) {
        RX_PRINT(prot, "Error: joining group but no op channel attribute.\n");
        // A running group cannot be joined without knowing its channel, so the request turns
        // invalid although the validator accepted it. It is still indicated.
        ctx->valid = 0;
      } else if (!ctx->we_are_go) {
        // A nonzero result also proves that the attribute has at least 5 octets, which the log
        // line below relies on when it reads octet 4.
        const uint32_t go_freq = attr_freq(p.operating_channel, p.operating_channel_len);
        if (go_freq == 0) {
          RX_PRINT(prot, "Error: joining group but no op channel invald.\n");
        } else if (rc == 0 && ssid == nullptr) {
          // A Group ID of a device address alone names no group to look for: nothing to cache.
          RX_PRINT(prot, "Error: joining group but its group id has no ssid.\n");
        } else if (rc == 0) {
          // One octet more than the longest SSID, and zeroed, so the name printed below ends in a
          // terminator even at 32 octets.
          char name[33] = {};
          memcpy(name, ssid, ssid_len);  // at most 32 octets: a longer Group ID is refused by its parse
          RX_PRINT(prot, "ssid %s ,go bss freq %d, chan %d\n", name, go_freq, p.operating_channel[4]);
          // The group is cached by SSID with the owner's operating frequency, so that a later
          // attempt to join can look on that channel.
          p2p_prot_update_p2p_cache(prot, nullptr, ssid, static_cast<uint8_t>(ssid_len), go_freq);
        }
      }
    }
  }
  fill_req(rec, sa, bssid_of(ev), len, ctx);
  RX_PRINT(prot, "Rx Invitation Req frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_INVITE_REQ, freq, true);
}

void proc_rx_p2p_invit_resp(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                            const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received Invitation Response from " MAC_FMT "(freq=%d). dialog_token=%d\n", MAC_ARGS(sa), freq,
           rec->ctx.parsed.dialog_token);
  // No context and no validation: the port layer judges the response from its elements. The
  // handler leaves the end of the wait to its caller, which matches peer and token.
  fill_req(rec, sa, bssid_of(ev), len, nullptr);
  RX_PRINT(prot, "Rx Invitation Resp frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_INVITE_RESP, freq, false);
}

void proc_rx_p2p_prov_disc_req(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                               const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  rx_context* ctx = &rec->ctx;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received Provision Discovery Request from " MAC_FMT "(freq=%d), dialog_token=%d\n", MAC_ARGS(sa),
           freq, ctx->parsed.dialog_token);
  ctx->freq = freq;
  ctx->rx_info = ev;
  // Called for its log messages; a provision discovery request that could be parsed counts as
  // valid, even without Capability or Group ID.
  validate_p2p_prov_disc_req(prot, &ctx->parsed, body, sa, len);
  cache_listen_chan(prot, sa, ctx->parsed);
  ctx->valid = 1;
  fill_req(rec, sa, bssid_of(ev), len, ctx);
  RX_PRINT(prot, "Rx Prov Disc Req frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_PROV_DISC_REQ, freq, true);
}

void proc_rx_p2p_prov_disc_resp(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                                const uint8_t* body, size_t len) {
  RxRecord* rec = begin(prot, body, len);
  if (rec == nullptr) return;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received Provision Discovery Response from " MAC_FMT "(freq=%d). dialog_token=%d\n", MAC_ARGS(sa),
           freq, rec->ctx.parsed.dialog_token);
  fill_req(rec, sa, bssid_of(ev), len, nullptr);
  RX_PRINT(prot, "Rx Prov Disc Resp frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_PROV_DISC_RESP, freq, false);
}

// ----- Sorting ----------------------------------------------------------------------------------------------------

int proc_rx_p2p_public_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* sa,
                                    const uint8_t* body, size_t len, uint8_t* subtype) {
  // body begins with the OUI subtype; the handlers take it from the dialog token.
  *subtype = body[0];
  // The token and what follows it. With a frame of the minimum length n is 0, which begin()
  // refuses and mark_response_arrived tolerates.
  const uint8_t* b = body + 1;
  const size_t n = len - 1;
  // A return of 1 means the frame belongs to one of the seven handlers and is finished with. A
  // return of 0 sends the same frame on to proc_rx_gen_action_frame, so unknown kinds still reach
  // the port layer as general action frames.
  switch (body[0]) {
    case 0:
      p2p_prot_report_op_chan(prot, 0, 0);
      proc_rx_p2p_go_neg_req(prot, ev, sa, b, n);
      return 1;
    case 1:
      proc_rx_p2p_go_neg_resp(prot, ev, sa, b, n);
      // The frame is indicated first and matched afterwards. When it answers nothing awaited,
      // subtype becomes 0, which keeps proc_rx_frame from reporting it as the answer.
      mark_response_arrived(prot, sa, b, n, subtype);
      return 1;
    case 2:
      proc_rx_p2p_go_neg_conf(prot, ev, sa, b, n);
      mark_response_arrived(prot, sa, b, n, subtype);
      return 1;
    case 3:
      p2p_prot_report_op_chan(prot, 0, 0);
      proc_rx_p2p_invit_req(prot, ev, sa, b, n);
      return 1;
    case 4:
      proc_rx_p2p_invit_resp(prot, ev, sa, b, n);
      mark_response_arrived(prot, sa, b, n, subtype);
      return 1;
    case 5:
      // The operating system sees the frame too; with the certification setting it is also answered here.
      if (prot->ic->CVNP2pCertificate != 0) p2p_process_dev_disc_req(prot, ev, sa, b, n);
      // The subtype stays 5 here, which proc_rx_frame does not take for an answer, and the frame
      // goes on to the general indication.
      return 0;
    case 6:
      if (prot->ic->CVNP2pCertificate != 0) RX_PRINT(prot, "No handler\n");
      return 0;
    case 7:
      proc_rx_p2p_prov_disc_req(prot, ev, sa, b, n);
      return 1;
    case 8:
      proc_rx_p2p_prov_disc_resp(prot, ev, sa, b, n);
      mark_response_arrived(prot, sa, b, n, subtype);
      return 1;
    default:
      *subtype = 0;
      RX_PRINT(prot, "Unsupported P2P Public Action frame type %d\n", body[0]);
      return 0;
  }
}

int proc_rx_public_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* body, size_t len,
                                uint8_t* subtype) {
  // Seven octets cover category, action, three of OUI, the OUI type and the P2P subtype, so
  // everything up to body[6] can be read below without another test. A shorter frame is not lost:
  // the return of 0 has it indicated as a general action frame.
  if (len < 7) {
    RX_PRINT(prot, "public action frame too short, len=%d\n", static_cast<int>(len));
    return 0;
  }
  const uint8_t* sa = ev->u.rx_frame.src_addr;
  switch (body[1]) {
    case kActionVendor:
      if (memcmp(body + 2, P2P_OUI, 3) != 0) {
        RX_PRINT(prot, "Public action frame invalid OUI=%x %x %x\n", body[2], body[3], body[4]);
        return 0;
      }
      if (body[5] != P2P_OUI_TYPE) {
        RX_PRINT(prot, "Public action frame invalid, OUI Type=%x\n", body[5]);
        return 0;
      }
      // Skips category, action, OUI and type. What is left begins with the P2P subtype and holds
      // at least one octet, because len is at least 7.
      return proc_rx_p2p_public_action_frame(prot, ev, sa, body + 6, len - 6, subtype);
    case kActionGasInitialReq:
      // In a GAS frame the dialog token comes directly after category and action, hence body[2];
      // the response must repeat it for the peer to match it with its query.
      if (prot->ic->CVNP2pCertificate != 0) {
        // A service query answered at once: "no services" with a pending update.
        wlan_p2p_send_sd_response_action_frame(prot, sa, body[2], 0, 1, 1, nullptr, nullptr);
      }
      // The query is indicated as a general action frame too, whether or not it was answered here.
      return 0;
    case kActionGasInitialResp:
      if (prot->ic->CVNP2pCertificate != 0) {
        RX_PRINT(prot, "Public action frame WLAN_PA_GAS_INITIAL_RESP received\n");
      }
      return 0;
    default:
      RX_PRINT(prot, "Unsupported public action frame, action field=%x\n", body[1]);
      return 0;
  }
}

void proc_rx_gen_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev, const uint8_t* body, size_t len) {
  // The whole body is copied, category and action included, because the port layer has to sort the
  // frame itself. The P2P handlers, in contrast, leave out everything up to the dialog token.
  RxRecord* rec = new_record(prot, len);
  if (rec == nullptr) return;
  const uint8_t* sa = ev->u.rx_frame.src_addr;
  const uint32_t freq = ev->u.rx_frame.freq;
  RX_PRINT(prot, "Received General Action Request from " MAC_FMT "(freq=%d).\n", MAC_ARGS(sa), freq);
  memcpy(rec->body, body, len);
  p2p_rx_ind_gen& g = rec->ind.u.gen;
  memcpy(g.src_addr, sa, IEEE80211_ADDR_LEN);
  memcpy(g.bssid, bssid_of(ev), IEEE80211_ADDR_LEN);
  g.body = rec->body;
  g.body_len = static_cast<uint32_t>(len);
  // Looked up from the frequency and flags the frame was received with; the result is passed on as
  // it comes.
  g.chan = ieee80211_find_channel(prot->ic, freq, ev->u.rx_frame.chan_flags);
  RX_PRINT(prot, "Rx Gen Action frame.\n");
  indicate(prot, rec, P2P_ACT_FRAME_GEN_ACTION_REQ, freq, false);
  RX_PRINT(prot, "Exit.\n");
}

// Returns the P2P subtype, with 0 for anything else. A GO Negotiation Request also has subtype 0,
// so the value serves to recognise responses and not to tell whether a frame was handled.
int proc_rx_action_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev) {
  const size_t frame_len = ev->u.rx_frame.frame_len;
  // The header plus two octets, 26 in all, guarantees that category and action exist. It also
  // covers the BSSID that the handlers read from the header.
  if (ev->u.rx_frame.frame == nullptr || frame_len < kHdrLen + 2) {
    RX_PRINT(prot, "Action frame too short, len=%d\n", static_cast<int>(frame_len));
    return 0;
  }
  const uint8_t* body = ev->u.rx_frame.frame + kHdrLen;
  const size_t len = frame_len - kHdrLen;
  uint8_t subtype = 0;
  if (body[0] == kCategoryPublic) {
    // A frame taken by a P2P handler stops here; going on would indicate it a second time as a
    // general action frame.
    if (proc_rx_public_action_frame(prot, ev, body, len, &subtype)) return subtype;
  } else {
    RX_PRINT(prot, "Unsupport action frame category=%d\n", body[0]);
  }
  proc_rx_gen_action_frame(prot, ev, body, len);
  return subtype;
}

// For action frames, 1 means that the awaited response has arrived, with its subtype stored in the
// event. Beacons and probe responses return what update_dev_filters says, and everything else
// returns 0.
int proc_rx_frame(ieee80211_p2p_prot* prot, ieee80211_p2p_event* ev) {
  switch (ev->u.rx_frame.subtype) {
    case 0x40: {
      // A searching device's listen channel, remembered for the next frame to it.
      ieee80211_p2p_parsed_ie parsed{};
      if (ieee80211_p2p_parse_ies(prot->osdev, prot->vap, ev->u.rx_frame.ie_buf, ev->u.rx_frame.ie_len, &parsed) !=
          0) {
        RX_PRINT(prot, "Probe req parse failed. Ignored.\n");
      } else if (parsed.listen_channel == nullptr) {
        RX_PRINT(prot, "No listen chan in probe req\n");
      } else {
        const uint32_t freq = attr_freq(parsed.listen_channel, parsed.listen_channel_len);
        if (freq != 0) p2p_prot_update_p2p_cache(prot, ev->u.rx_frame.src_addr, nullptr, 0, freq);
      }
      // Reached after a failed parse as well as after a good one, so whatever the parse allocated
      // is released on each path.
      ieee80211_p2p_parse_free(&parsed);
      return 0;
    }
    case 0xD0: {
      const int subtype = proc_rx_action_frame(prot, ev);
      // The response kinds: negotiation 1, invitation 4, provision discovery 8.
      // mark_response_arrived has set unmatched ones to 0 by now, so a response with the wrong
      // token does not get in. A matched confirmation, 2, has ended its wait but is not reported
      // this way.
      if (subtype == 1 || subtype == 4 || subtype == 8) {
        ev->u.rx_frame.p2p_subtype = static_cast<uint8_t>(subtype);
        return 1;
      }
      return 0;
    }
    // Probe responses (0x50) and beacons (0x80) take the same path, since from either the source
    // address and frequency are all that is passed on.
    case 0x50:
    case 0x80: {
      p2p_rx_frame_desc d{ev->u.rx_frame.src_addr, ev->u.rx_frame.freq};
      return update_dev_filters(prot, &d);
    }
    default:
      return 0;
  }
}
