// The P2P group-owner role object. The radio is offloaded: the firmware runs the absence schedule and reports it
// back, so the object keeps only the attribute built from that report.
#include "umac/p2p/p2p_go.h"

#include <cstring>

#include "offload/ol_beacon.h"
#include "umac/core/node.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_base.h"
#include "umac/p2p/p2pbuf.h"

#define GO_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_PROT_CAT, __VA_ARGS__)
#define GO_PRINT_CAT(vap, cat, ...) IEEE80211_DPRINTF((vap), (cat), __VA_ARGS__)
#define GO_IC_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), 0x3F, __VA_ARGS__)

namespace {

// Length of an 802.11 management header. The code reads its fields by raw offset: receiver address
// at 4, sender address at 10, sequence control at 22. A frame must therefore be known to hold 24
// octets before these reads, which both filters check on entry.
constexpr size_t kGoHdr = 24;
constexpr uint8_t kGoSubtypeAssocReq = 0x00;
constexpr uint8_t kGoSubtypeAssocResp = 0x10;
constexpr uint8_t kSubtypeReassocReq = 0x20;
constexpr uint8_t kSubtypeReassocResp = 0x30;
constexpr uint8_t kGoSubtypeProbeReq = 0x40;
constexpr uint8_t kGoSubtypeProbeResp = 0x50;
constexpr uint8_t kGoSubtypeAction = 0xD0;
constexpr uint8_t kCatNoa = 0x12;
constexpr uint8_t kCatScan = 0x1F;
// A NoA start closer than this to the next beacon moves one beacon period on.
constexpr uint64_t kMinLeadUs = 5000;
constexpr uint32_t kPresenceFrameMax = 2347;
const uint8_t kGoBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Gives the whole little-endian sequence control field, fragment number included. Octets 0x30 0x12
// give 0x1230, which is sequence number 0x123 and fragment 0.
uint16_t go_seq_of(const uint8_t* wh) { return static_cast<uint16_t>(wh[22] | wh[23] << 8); }

// A length above 3 guarantees that the type octet at ie[5] belongs to the element, since the OUI
// fills ie[2] to ie[4]. The caller must already have checked that the whole element lies in its
// buffer.
bool is_p2p_ie(const uint8_t* ie) {
  return ie[0] == IEEE80211_ELEMID_VENDOR && ie[1] > 3 && memcmp(ie + 2, P2P_OUI, 3) == 0 && ie[5] == P2P_OUI_TYPE;
}

bool go_has_p2p_ie(const uint8_t* ies, size_t len) {
  // Both bounds are tested before an element is looked at: first its two header octets, then its
  // body. A truncated element ends the walk. With len 10 and a first element of body length 3, the
  // next starts at 5; a body length of 4 there would end at 11, so the loop stops.
  for (size_t i = 0; i + 2 <= len && i + 2 + ies[i + 1] <= len; i += 2 + ies[i + 1]) {
    if (is_p2p_ie(ies + i)) return true;
  }
  return false;
}

// Room left after the frame in its buffer.
size_t tailroom(const mgmt_buf* buf) {
  // The gap between head and data counts as used space. A buffer of 2000 with data 100 past head
  // and a length of 300 has 1600 left. The arithmetic is unsigned, so data and length must
  // describe a range inside the buffer.
  return buf->size - static_cast<size_t>(buf->data - buf->head) - buf->length;
}

// The event's content is ignored: the handler works from the vap's current station count, so it
// gives the same result for whichever event woke it.
void go_mlme_event(ieee80211_vap* /*vap*/, ieee80211_mlme_event* /*event*/, void* arg) {
  go_mlme_event_handler(static_cast<ieee80211_p2p_go*>(arg));
}

// With the GO lock held.
void check_suppress_beacon(ieee80211_p2p_go* go, bool stations) {
  // Suppression is a request that holds only while nobody is associated. The first station brings
  // the beacons back although suppress_beacon stays set, and the loss of the last one stops them
  // again. Comparing with beacons_suspended limits the mlme call to real changes.
  const bool suspend = go->suppress_beacon != 0 && !stations;
  if (suspend == (go->beacons_suspended != 0)) return;
  const NTSTATUS st = ieee80211_mlme_ap_set_beacon_suspend_state(go->vap, suspend ? 1 : 0);
  if (st != STATUS_SUCCESS) {
    GO_PRINT(go->vap, "Called. Error=%d from ieee80211_mlme_ap_set_beacon_suspend_state()\n", static_cast<int>(st));
  }
  go->beacons_suspended = suspend ? 1 : 0;
}

// Stamps the event with the request id of the current registration and calls the handler
// synchronously. The event lives on the caller's stack, so a handler must not keep the pointer
// after it returns. Without a handler the event is just logged.
void deliver_p2p_event(ieee80211_p2p_go* go, ieee80211_p2p_event* ev) {
  if (go->handler != nullptr) {
    ev->req_id = go->req_id;
    go->handler(go->handler_arg, ev);
  }
  if (ev->type == IEEE80211_P2P_EVENT_RX_FRAME) {
    GO_PRINT(go->vap, "P2P_EVENT: RX_FRAME SA[" MAC_FMT "]: frame type[%02x]\n", MAC_ARGS(ev->u.rx_frame.src_addr),
             ev->u.rx_frame.subtype);
  } else {
    GO_PRINT(go->vap, "P2P_EVENT: type %x\n", ev->type);
  }
}

void deliver_rx_frame(ieee80211_p2p_go* go, mgmt_buf* buf, uint8_t subtype, mgmt_rx_status* rs) {
  ieee80211_p2p_event ev{};
  // The body is what follows the header. The length is an unsigned subtraction, so a frame shorter
  // than 24 octets would wrap to a huge size; the input filter turns such frames away before this
  // point.
  ieee80211_p2p_fill_rx_frame(&ev, buf, subtype, buf->data + kGoHdr, buf->length - kGoHdr, rs);
  deliver_p2p_event(go, &ev);
}

// Working buffer for one presence response, with len counting the octets of frame in use. It
// exists from the start of building until the send call returns.
struct presence_tx {
  uint32_t len;
  uint8_t frame[kPresenceFrameMax];
};

// Logs the outcome and nothing else. The send function also calls it directly, with flags 1 and
// null for the other pointers, when the frame was not accepted, so it may use just vap and flags.
void p2p_go_action_frame_complete_handler(ieee80211_vap* vap, mgmt_buf* /*buf*/, void* /*arg*/, const UCHAR* /*a1*/,
                                          const UCHAR* /*a2*/, const UCHAR* /*a3*/, ULONG flags) {
  if (flags == 0) {
    GO_PRINT(vap, "Sussessful - noa frame\n");
  } else {
    GO_PRINT(vap, "Error, tx_flags %x - noa frame\n", flags);
  }
}

// A presence request addressed to the vap: answered with the current schedule left to the client's own reading.
void on_presence_request(ieee80211_p2p_go* go, const uint8_t* wh, size_t len) {
  uint8_t sub = 0, token = 0;
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  if (!ieee80211_parse_p2p_vender_specific_action_frame(go->vap, wh, len, &sub, &body, &body_len, &token)) return;
  // Parsing here is a validity check: a request whose elements do not parse gets no answer, and
  // the parsed result is dropped at once. A request without a body skips the check and is still
  // answered.
  if (body_len != 0) {
    ieee80211_p2p_parsed_ie parsed{};
    const int bad = ieee80211_p2p_parse_ies(go->ic->ic_osdev, go->vap, body, body_len, &parsed);
    ieee80211_p2p_parse_free(&parsed);
    if (bad) return;
  }
  // Subtype 1 is the Presence Request; its answer is built with subtype 2. The reply goes to the
  // sender address and repeats the request's token, by which the client matches the two.
  if (sub != 1) return;
  GO_PRINT(go->vap, "Presence request token %d ACTION DA[" MAC_FMT "] SA[" MAC_FMT "] ", token, MAC_ARGS(wh + 4),
           MAC_ARGS(wh + 10));
  const p2p_noa_info none{};
  wlan_p2p_send_presence_response_action_frame(go, wh + 10, token, &none, 0, 0);
}

int on_action(ieee80211_p2p_go* go, mgmt_buf* buf, mgmt_rx_status* rs) {
  ieee80211_vap* vap = go->vap;
  const uint8_t* wh = buf->data;
  // Presence requests are answered just when this setting is on and the frame is addressed to the
  // vap itself, not to broadcast. Answering does not end the handling: the same frame still goes
  // through the checks below and may also reach the event handler.
  if (go->ic->CVNP2pCertificate != 0 && memcmp(wh + 4, vap->iv_myaddr, 6) == 0) {
    on_presence_request(go, wh, buf->length);
  }
  uint8_t sub = 0, token = 0;
  const bool p2p_public = ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, wh, buf->length, &sub, &token) != 0;
  // An action frame that is not a P2P public one goes to the handler unconditionally. A P2P public
  // one goes there only if the token check accepts its sender, subtype and token. The result is 0
  // either way, so the filter does not consume action frames.
  if (!p2p_public || ieee80211_check_p2p_dialog_token(vap, go->tokens, wh, sub, token)) {
    GO_PRINT(vap, "ACTION subtype : %d, DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u]\n", sub, MAC_ARGS(wh + 4),
             MAC_ARGS(wh + 10), go_seq_of(wh), rs != nullptr ? rs->rs_freq : 0);
    deliver_rx_frame(go, buf, kGoSubtypeAction, rs);
  }
  return 0;
}

// Returns 1 when the request is finished with here and 0 when association may go on. The mark it
// leaves in ni_p2p_client is read later by the output filter, which adds a P2P element to the
// association response just for marked nodes.
int on_assoc_req(ieee80211_p2p_go* go, ieee80211_node* ni, uint8_t subtype, bool p2p) {
  ieee80211_vap* vap = go->vap;
  const uint8_t* sa = ni->ni_macaddr;
  if (!p2p) {
    ni->ni_p2p_client = 0;
    // A station without P2P attributes is dropped without a response when the group is limited to
    // P2P clients.
    if (go->p2p_clients_only) return 1;
  } else {
    GO_PRINT(vap, "Filter out Assoc Req frame SA[" MAC_FMT "]\n", MAC_ARGS(sa));
    ni->ni_p2p_client = 1;
  }
  // A node that already has an association id does not raise the count, so it may associate again
  // even when the group is full. With max_clients 1 and one station associated, a second station
  // gets the TOOMANY status while the first one still passes.
  if (ni->ni_associd == 0 && vap->iv_sta_assoc >= go->max_clients) {
    ieee80211_send_assocresp(ni, subtype == kSubtypeReassocReq, IEEE80211_STATUS_TOOMANY, nullptr, 0);
    GO_PRINT(vap, "Assoc Req from SA[" MAC_FMT "] denied. GO allows at most 1 associated Client\n", MAC_ARGS(sa));
    return 1;
  }
  return 0;
}

bool only_11b_rates(const ieee80211_p2p_parsed_ie& p) {
  for (uint8_t i = 0; i < p.num_rates; i++) {
    // Rates are in units of 500 kb/s and the top bit marks a basic rate, so it is masked off. The
    // values 2, 4, 11 and 22 are 1, 2, 5.5 and 11 Mb/s; an octet of 0x82 counts as 2. An empty
    // list would yield true, which is why the caller leaves earlier when num_rates is 0.
    const uint8_t r = p.rates[i] & 0x7F;
    if (r != 2 && r != 4 && r != 11 && r != 22) return false;
  }
  return true;
}

int on_probe_req(ieee80211_p2p_go* go, mgmt_buf* buf, mgmt_rx_status* rs, const ieee80211_p2p_parsed_ie& p) {
  ieee80211_vap* vap = go->vap;
  // The handler is told before any of the checks below, so it also sees requests that are later
  // rejected or left to the caller. From here on, 1 means the request was answered or refused and
  // 0 leaves it to the caller.
  deliver_rx_frame(go, buf, kGoSubtypeProbeReq, rs);
  // The vap always shows its SSID here, so an empty SSID is a wildcard like any other.
  if (p.ssid == nullptr) return 0;
  const bool p2p_attr = p.p2p_attributes != nullptr;
  const bool wildcard = (p.flags & P2P_PARSED_FLAG_SSID_IS_DIRECT) != 0;
  const bool differs = vap->iv_bss == nullptr || p.ssid[1] != vap->iv_bss->ni_esslen ||
                       memcmp(p.ssid + 2, vap->iv_bss->ni_essid, p.ssid[1]) != 0;
  GO_PRINT(vap, "probereq with valid SSID (p2p wildcard=%d, len=%d, cmp_my_ssid=%d, p2p_attrib=%d)\n", wildcard ? 1 : 0,
           p.ssid[1], differs ? 1 : 0, p2p_attr ? 1 : 0);
  if (p.num_rates == 0) return 0;
  ieee80211_node* ni = buf->ni;
  const uint8_t* sa = buf->data + 10;
  if (only_11b_rates(p)) {
    GO_PRINT(vap, "probereq with 11b rates only rejected.\n");
    return 1;
  }
  // A requester that shows no P2P attributes gets a plain response, and so does everyone when the
  // vap allows 11b. As that response is sent without a P2P element from here, the output filter
  // has no reason of ours to append the absence attribute to it.
  if (!p2p_attr || vap->iv_11b_allowed) {
    const NTSTATUS st = ieee80211_send_proberesp(ni, sa, nullptr, 0);
    if (st != STATUS_SUCCESS) GO_PRINT(vap, "Sending of PROBE_RESP(no p2p IE) failed. ret=0x%x\n", st);
    return 1;
  }
  uint8_t* service_ie = nullptr;
  uint16_t service_ie_len = 0;
  if (p.service_hash_count != 0 && p.service_hash != nullptr) {
    uint8_t* attr = nullptr;
    uint16_t attr_len = 0;
    // The group owner's own services are searched first, and the device object's are tried when
    // that search returns nonzero. Whichever search fills attr hands over a buffer that this
    // function must free.
    if (wlan_p2p_go_find_service_descriptors(go, p.service_hash_count, p.service_hash, &attr, &attr_len) != 0) {
      // The device port takes its engine away (and frees it) on its own thread; it unlinks the owner first, under
      // the owner's lock, so the device object is read and used under that lock.
      NdisAcquireSpinLock(&go->lock);
      if (go->p2p_device != nullptr)
        wlan_p2p_find_service_descriptors(go->p2p_device, p.service_hash_count, p.service_hash, &attr, &attr_len);
      NdisReleaseSpinLock(&go->lock);
    }
    // The pointer decides, not the return codes, as either search may have filled it. If wrapping
    // the attributes into an element fails, service_ie goes back to null and the stored probe
    // response element is sent instead.
    if (attr != nullptr) {
      if (wlan_p2p_prot_GO_get_probe_resp_ie_with_attributes(go, attr, attr_len, &service_ie, &service_ie_len) !=
          STATUS_SUCCESS) {
        service_ie = nullptr;
      }
      ieee80211_osdev_free(go->ic->ic_osdev, attr);
    }
  }
  // Elements arrive in the new slot through ieee80211_p2p_go_store_proberesp_p2p_ie and move to
  // the current slot here. The two slots let a writer replace a waiting element at any time
  // without freeing the one that is being sent.
  NdisAcquireSpinLock(&go->proberesp_lock);
  if (go->new_proberesp_ie != nullptr) {
    if (go->cur_proberesp_ie != nullptr) ieee80211_osdev_free(go->ic->ic_osdev, go->cur_proberesp_ie);
    go->cur_proberesp_ie = go->new_proberesp_ie;
    go->cur_proberesp_ie_len = go->new_proberesp_ie_len;
    go->new_proberesp_ie = nullptr;
    go->new_proberesp_ie_len = 0;
  }
  NdisReleaseSpinLock(&go->proberesp_lock);
  // The current element is replaced only on this receive path, so it stays valid while it is sent.
  const NTSTATUS st = service_ie != nullptr
                          ? ieee80211_send_proberesp(ni, sa, service_ie, service_ie_len)
                          : ieee80211_send_proberesp(ni, sa, go->cur_proberesp_ie, go->cur_proberesp_ie_len);
  if (st != STATUS_SUCCESS) GO_PRINT(vap, "Sending of PROBE_RESP failed. ret=0x%x\n", st);
  if (service_ie != nullptr) ieee80211_osdev_free(go->ic->ic_osdev, service_ie);
  return 1;
}

}  // namespace

// ----- Lifecycle ----------------------------------------------------------------------------------------------------

ieee80211_p2p_go* wlan_p2p_GO_create(ieee80211_p2p* p2p, const uint8_t* mac) {
  ieee80211_radio* ic = p2p->ic;
  if (wlan_get_device_param(ic, P2P_DEVICE_PARAM_P2P_CAPABLE) == 0) {
    GO_IC_PRINT(ic, "Error: P2P unsupported.\n");
    return nullptr;
  }
  auto* go = static_cast<ieee80211_p2p_go*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_p2p_go)));
  if (go == nullptr) return nullptr;
  memset(go, 0, sizeof(*go));
  NdisAllocateSpinLock(&go->lock);
  NdisAllocateSpinLock(&go->proberesp_lock);
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 1, mac != nullptr ? 0x40 : 0x41, mac, nullptr);
  // Each failure path undoes just what has been set up so far, and the object's own memory goes
  // last because the spin locks are inside it. A new step added to this function needs its undo in
  // the later paths as well.
  if (vap == nullptr) {
    NdisFreeSpinLock(&go->proberesp_lock);
    NdisFreeSpinLock(&go->lock);
    ieee80211_osdev_free(ic->ic_osdev, go);
    return nullptr;
  }
  go->ic = ic;
  go->vap = vap;
  go->p2p_device = p2p;
  go->app_ie = wlan_mlme_app_ie_create(vap);
  if (go->app_ie == nullptr) {
    GO_PRINT(vap, "Error in allocating Application IE\n");
    wlan_vap_delete(vap);
    NdisFreeSpinLock(&go->proberesp_lock);
    NdisFreeSpinLock(&go->lock);
    ieee80211_osdev_free(ic->ic_osdev, go);
    return nullptr;
  }
  // The filters fetch the object through the vap, so the link is made before they are installed.
  // Once it exists, other paths can reach the object, which is why the failure path further down
  // closes the link before it frees anything.
  ieee80211_vap_set_p2p_object(vap, go);
  vap->iv_input_filter = ieee80211_p2p_go_input_filter_mgmt;
  vap->iv_output_filter = ieee80211_p2p_go_output_filter;
  ieee80211_p2p_setup_rates(vap);
  wlan_set_param(vap, IEEE80211_MGMT_RATE, 12);
  if (ieee80211_mlme_register_event_handler(vap, go_mlme_event, go) != 0) {
    GO_PRINT_CAT(vap, kCatScan, "ERROR: ieee80211_mlme_register_evet_handler failed\n");
    ieee80211_vap_close_p2p_object(vap, go);
    wlan_mlme_app_ie_delete(go->app_ie);
    wlan_vap_delete(vap);
    NdisFreeSpinLock(&go->proberesp_lock);
    NdisFreeSpinLock(&go->lock);
    ieee80211_osdev_free(ic->ic_osdev, go);
    return nullptr;
  }
  ieee80211_p2p_go_update_beacon_p2p_ie(go);
  // A zeroed max_clients would refuse each new station, so the limit starts at its highest value.
  // The scheduler is enabled, but its vap flag starts cleared because nobody is associated yet;
  // the mlme event handler sets it once a station joins.
  go->scan_scheduler = 1;
  go->max_clients = 0xFFFF;
  ieee80211_vap_word_clear(&vap->iv_flags_ext, P2P_GO_FEXT_SCAN_SCHEDULER);
  return go;
}

int wlan_p2p_GO_delete(ieee80211_p2p_go* go) {
  if (go == nullptr) {
    ieee80211_dprintf_nv(1, 0x22, __func__, "p2p_go_handle is NULL\n");
    return 0;
  }
  ieee80211_vap* vap = go->vap;
  // The receive and transmit paths, the beacon template and the firmware's reports reach the object through the
  // vap: none may be inside it while it is taken down.
  ieee80211_vap_close_p2p_object(vap, go);
  if (go->prot_go != nullptr) {
    GO_PRINT(vap, "Warning: Did not attach Protocol module.\n");
    wlan_p2p_prot_go_detach(go);
  }
  // Passing null releases the stored tables. This has to come before the spin locks are freed, as
  // the setters take go->lock, and before the vap is deleted, as lifting beacon suppression still
  // calls into it.
  wlan_p2p_go_set_advertised_services(go, nullptr);
  wlan_p2p_go_set_advertised_service_prefix_names(go, nullptr);
  wlan_p2p_GO_set_suppress_beacon(go, 0);
  // Unregistering precedes the frees below because the mlme layer holds the object as the callback
  // argument.
  ieee80211_mlme_unregister_event_handler(vap, go_mlme_event, go);
  wlan_mlme_app_ie_delete(go->app_ie);
  go->app_ie = nullptr;
  vap->iv_input_filter = nullptr;
  vap->iv_output_filter = nullptr;
  // Requests are sent inside a use of the object, and the link is closed: none can join the list after this.
  p2p_prot_go_flush_go_disc(vap);
  wlan_vap_delete(vap);
  // The device handle is read out first, since it is still needed to free the object it was
  // reached through.
  NIC_DEV* osdev = go->ic->ic_osdev;
  // These three buffers belong to the object. The beacon element is not among them, because the
  // update function frees its copy after handing it over.
  for (uint8_t* block : {go->cur_proberesp_ie, go->new_proberesp_ie, go->extra_attrs}) {
    if (block != nullptr) ieee80211_osdev_free(osdev, block);
  }
  NdisFreeSpinLock(&go->proberesp_lock);
  NdisFreeSpinLock(&go->lock);
  ieee80211_osdev_free(osdev, go);
  return 0;
}

NTSTATUS wlan_p2p_GO_register_event_handlers(ieee80211_p2p_go* go, void* arg, ieee80211_p2p_event_handler handler) {
  // There is one handler slot. A different handler is refused while one is set, the same handler
  // may register again with a new argument, and null clears the slot. Each accepted call resets
  // the request id to 0.
  if (handler != nullptr && go->handler != nullptr && go->handler != handler) return STATUS_INVALID_PARAMETER;
  go->handler = handler;
  go->handler_arg = arg;
  go->req_id = 0;
  return STATUS_SUCCESS;
}

// ----- Absence and power save ---------------------------------------------------------------------------------------

uint32_t wlan_p2p_GO_set_noa_schedule(ieee80211_p2p_go* go, uint32_t n, const wlan_p2p_go_noa_entry* entries) {
  ieee80211_vap* vap = go->vap;
  // The firmware owns the TSF; the host reads it as 0 and the firmware's report carries the real start times.
  const uint64_t tsf = 0;
  // One time unit is 1024 microseconds, so an interval of 100 gives a period of 102400. Without a
  // BSS the period is 0, and the check that follows must refuse it because the next step divides
  // by it.
  const uint64_t period = vap->iv_bss != nullptr ? static_cast<uint64_t>(vap->iv_bss->ni_intval) * 1024 : 0;
  if (n > P2P_MAX_NOA_DESC || go->ic->ic_set_p2p_go_noa == nullptr || period == 0) return 0xFFFFFFFFu;
  // Rounds up to the next beacon time strictly after tsf. With tsf 0 and a period of 102400 this
  // gives 102400, a lead well above 5000. An interval of 4 units gives 4096, which is too close,
  // so the start moves on to 8192.
  uint64_t next = ((tsf + period) / period) * period;
  if (next - tsf < kMinLeadUs) next += period;
  wlan_p2p_go_noa_desc desc[P2P_MAX_NOA_DESC] = {};
  // Counts the descriptors written, separately from the input index, so skipped entries leave no
  // gap. If none remain, the radio is still called with a count of 0.
  uint32_t made = 0;
  for (uint32_t i = 0; i < n; i++) {
    const wlan_p2p_go_noa_entry& e = entries[i];
    if (e.duration == 0) {
      GO_PRINT_CAT(vap, kCatNoa, "Entry=%d, duration is zero. Skip it.\n", i);
      continue;
    }
    wlan_p2p_go_noa_desc& d = desc[made++];
    d.count = e.num_iterations;
    // Entries are in milliseconds and descriptors in microseconds, and the absence repeats once
    // per beacon period. With a period of 102400, a duration of 30 and an offset of 20 become a
    // duration of 30000 and a start of 102400 + 20000 = 122400.
    d.duration = static_cast<uint32_t>(e.duration) * 1000;
    d.interval = static_cast<uint32_t>(period);
    d.start_time = static_cast<uint32_t>(next + static_cast<uint64_t>(e.offset_next_tbtt) * 1000);
    GO_PRINT_CAT(vap, kCatNoa, "NOA update duration %d num_iterations %d start_time %d \n", e.duration,
                 e.num_iterations, e.offset_next_tbtt);
  }
  return static_cast<uint32_t>(go->ic->ic_set_p2p_go_noa(vap, static_cast<LONG>(made), desc));
}

// Rebuilds the stored absence attribute; a length of 0 means there is none. Null and a report with
// neither descriptors nor a ctwindow_opps value both clear it, but a nonzero ctwindow_opps alone
// is enough to produce an attribute. The lock keeps the element builders from copying a
// half-written attribute.
void wlan_p2p_go_update_noa_ie_info(ieee80211_p2p_go* go, const p2p_noa_info* noa, uint32_t tsf_offset) {
  NdisAcquireSpinLock(&go->lock);
  if (noa == nullptr) {
    go->noa_attr_len = 0;
  } else if (noa->num_descriptors == 0 && noa->ctwindow_opps == 0) {
    go->noa_attr_len = 0;
    GO_PRINT_CAT(go->vap, kCatNoa, "No NOA IE\n");
  } else {
    const uint8_t* end = ieee80211_p2p_add_noa_attr(go->noa_attr, noa, tsf_offset);
    go->noa_attr_len = static_cast<uint64_t>(end - go->noa_attr);
    // The clamp bounds the logging loop to the size of a full schedule; the attribute has been
    // built by then.
    const uint8_t count = noa->num_descriptors > P2P_MAX_NOA_DESC ? P2P_MAX_NOA_DESC : noa->num_descriptors;
    for (uint8_t i = 0; i < count; i++) {
      const p2p_noa_desc& d = noa->noa_descriptors[i];
      GO_PRINT_CAT(go->vap, kCatNoa,
                   "NOA ie[index %d][attr %d]:type_count %dduration %d,start 0x%x,interval %d tsf_offset %x adjusted "
                   "start 0x%x\n",
                   noa->index, i, d.type_count, d.duration, d.start_time, d.interval, tsf_offset,
                   d.start_time + tsf_offset);
    }
  }
  NdisReleaseSpinLock(&go->lock);
  // Called after the release because the update takes the same lock, and a spin lock cannot be
  // taken twice by its holder. When the radio takes the beacon element itself, the firmware adds
  // the absence data, so a new schedule needs no update here.
  if (go->ic->ic_beacon_wfd_ie_update == nullptr) ieee80211_p2p_go_update_beacon_p2p_ie(go);
}

int wlan_p2p_GO_set_suppress_beacon(ieee80211_p2p_go* go, uint32_t state) {
  NdisAcquireSpinLock(&go->lock);
  if (go->suppress_beacon == state) {
    GO_PRINT(go->vap, "No change in state. suppress_beacon=%d\n", state);
  } else {
    go->suppress_beacon = state;
    GO_PRINT(go->vap, "New state of suppress_beacon=%d\n", state);
  }
  // Evaluated even when the requested state is unchanged, as the number of stations may have
  // changed since the last evaluation.
  check_suppress_beacon(go, go->vap->iv_sta_assoc != 0);
  NdisReleaseSpinLock(&go->lock);
  return 0;
}

void go_mlme_event_handler(ieee80211_p2p_go* go) {
  ieee80211_vap* vap = go->vap;
  NdisAcquireSpinLock(&go->lock);
  // Read once, so that beacon suppression and the scan scheduler flag are decided from the same
  // station count.
  const bool stations = vap->iv_sta_assoc != 0;
  check_suppress_beacon(go, stations);
  if (stations && go->scan_scheduler) {
    ieee80211_vap_word_set(&vap->iv_flags_ext, P2P_GO_FEXT_SCAN_SCHEDULER);
    GO_PRINT_CAT(vap, kCatScan, "Non zero station associated , use scheduler for scan\n");
  } else {
    ieee80211_vap_word_clear(&vap->iv_flags_ext, P2P_GO_FEXT_SCAN_SCHEDULER);
    GO_PRINT_CAT(vap, kCatScan, "No station associated , do not use scheduler for scan\n");
  }
  NdisReleaseSpinLock(&go->lock);
}

// ----- Parameters ---------------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_go_set_param(ieee80211_p2p_go* go, uint32_t id, uint32_t value) {
  ieee80211_vap* vap = go->vap;
  switch (id) {
    case WLAN_P2P_GO_CTWINDOW:
    case WLAN_P2P_GO_OPPPS: {
      // The radio takes both values in one call, so changing one sends the other again as it was
      // last stored. Without the radio hook the value is stored and the call still succeeds.
      if (id == WLAN_P2P_GO_CTWINDOW) {
        go->ctwindow = static_cast<uint8_t>(value);
      } else {
        go->oppps = static_cast<uint8_t>(value);
      }
      GO_PRINT(vap, "Set p2p oppps %d ctwindow %d.\n", go->oppps, go->ctwindow);
      if (go->ic->ic_set_p2p_go_oppps == nullptr) return STATUS_SUCCESS;
      return static_cast<NTSTATUS>(
          go->ic->ic_set_p2p_go_oppps(vap, static_cast<ULONG>(go->oppps), static_cast<ULONG>(go->ctwindow)));
    }
    case WLAN_P2P_GO_SCAN_SCHEDULER:
      // The vap flag follows the new setting at once. The next mlme event works it out again from
      // the setting and the station count.
      go->scan_scheduler = value != 0 ? 1 : 0;
      if (go->scan_scheduler) {
        ieee80211_vap_word_set(&vap->iv_flags_ext, P2P_GO_FEXT_SCAN_SCHEDULER);
      } else {
        ieee80211_vap_word_clear(&vap->iv_flags_ext, P2P_GO_FEXT_SCAN_SCHEDULER);
      }
      return STATUS_SUCCESS;
    case WLAN_P2P_GO_P2P_CLIENTS_ONLY:
      go->p2p_clients_only = value != 0 ? 1 : 0;
      return STATUS_SUCCESS;
    case WLAN_P2P_GO_MAX_CLIENTS:
      // The limit is read when a new station asks to associate; lowering it does not remove
      // stations that are already in the group.
      go->max_clients = static_cast<uint16_t>(value);
      return STATUS_SUCCESS;
    default:
      // Other ids belong to the protocol module, which can be asked only while it is attached.
      if (go->prot_go == nullptr) return static_cast<NTSTATUS>(0x3FFFFFF3);
      return wlan_p2p_prot_go_set_param(go, id, static_cast<uint16_t>(value));
  }
}

NTSTATUS wlan_p2p_go_set_param_array(ieee80211_p2p_go* go, uint32_t id, uint8_t* buf, uint32_t len) {
  if (id == WLAN_P2P_GO_ADVERTISED_SERVICES) {
    // On success the buffer itself becomes the stored table and is freed later with
    // ieee80211_osdev_free. It must come from the matching allocator, and the caller must not free
    // it afterwards. The service prefixes below follow the same rule.
    const NTSTATUS st = wlan_p2p_go_set_advertised_services(go, reinterpret_cast<p2p_service_block*>(buf));
    if (st == STATUS_SUCCESS) return st;
    GO_PRINT(go->vap, "wlan_p2p_go_set_advertised_services failed %d\n", static_cast<int>(st));
    return static_cast<NTSTATUS>(0x3FFFFFF3);
  }
  if (id == WLAN_P2P_GO_SERVICE_PREFIXES) {
    const NTSTATUS st = wlan_p2p_go_set_advertised_service_prefix_names(go, reinterpret_cast<p2p_prefix_block*>(buf));
    if (st == STATUS_SUCCESS) return st;
    GO_PRINT(go->vap, "%s failed %d\n", "wlan_p2p_go_set_advertised_service_prefix_names", static_cast<int>(st));
    return STATUS_INVALID_PARAMETER;
  }
  if (go->prot_go == nullptr) return static_cast<NTSTATUS>(0x3FFFFFF3);
  return wlan_p2p_prot_go_set_param_array(go, id, buf, len);
}

NTSTATUS wlan_p2p_go_set_advertised_services(ieee80211_p2p_go* go, p2p_service_block* block) {
  if (go == nullptr) return static_cast<NTSTATUS>(0x3FFFFFF3);
  // The pointers are exchanged under the lock and the old table is freed after it. Searches hold
  // the lock for their whole run, so none can still be reading the old table once the exchange is
  // done. A null block simply clears the table.
  NdisAcquireSpinLock(&go->lock);
  p2p_service_block* old = go->services;
  go->services = block;
  NdisReleaseSpinLock(&go->lock);
  ieee80211_osdev_free(go->ic->ic_osdev, old);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_go_set_advertised_service_prefix_names(ieee80211_p2p_go* go, p2p_prefix_block* block) {
  if (go == nullptr) return static_cast<NTSTATUS>(0x3FFFFFF3);
  NdisAcquireSpinLock(&go->lock);
  p2p_prefix_block* old = go->prefixes;
  go->prefixes = block;
  NdisReleaseSpinLock(&go->lock);
  ieee80211_osdev_free(go->ic->ic_osdev, old);
  return STATUS_SUCCESS;
}

int wlan_p2p_go_find_service_descriptors(ieee80211_p2p_go* go, uint16_t hash_count, const uint8_t* hashes,
                                         uint8_t** out, uint16_t* out_len) {
  if (go == nullptr) return 0x3FFFFFF3;
  // Held for the whole search, because both tables can be exchanged and freed by their setters. A
  // buffer returned through out belongs to the caller.
  NdisAcquireSpinLock(&go->lock);
  const int rc = p2p_find_service_descriptors_locked(go->vap, go->ic->ic_osdev, __func__, go->services, go->prefixes,
                                                     hash_count, hashes, out, out_len);
  NdisReleaseSpinLock(&go->lock);
  return rc;
}

int wlan_p2p_go_set_p2p_ie(ieee80211_p2p_go* go, uint8_t* attrs, uint64_t len) {
  // Takes ownership of attrs and frees the previous buffer. Null forces the length to 0, so
  // pointer and length stay consistent for the builder. The beacon update comes after the release
  // because it takes the lock itself.
  NdisAcquireSpinLock(&go->lock);
  if (go->extra_attrs != nullptr) ieee80211_osdev_free(go->ic->ic_osdev, go->extra_attrs);
  go->extra_attrs = attrs;
  go->extra_attrs_len = attrs != nullptr ? len : 0;
  NdisReleaseSpinLock(&go->lock);
  ieee80211_p2p_go_update_beacon_p2p_ie(go);
  return 0;
}

int wlan_p2p_go_clear_p2p_ie(ieee80211_p2p_go* go) { return wlan_p2p_go_set_p2p_ie(go, nullptr, 0); }
const uint8_t* wlan_p2p_GO_get_p2p_ie(ieee80211_p2p_go* go) { return go->extra_attrs; }
uint64_t wlan_p2p_GO_get_p2p_ie_len(ieee80211_p2p_go* go) { return go->extra_attrs_len; }

void wlan_p2p_go_set_p2p_device(ieee80211_p2p_go* go, ieee80211_p2p* p2p) {
  if (go == nullptr) return;
  // Taken so that a receive path still inside the device object it read is out of it before the caller frees it.
  NdisAcquireSpinLock(&go->lock);
  // Null unlinks the device object; a probe request then searches just the group owner's own
  // services.
  go->p2p_device = p2p;
  NdisReleaseSpinLock(&go->lock);
}

int wlan_p2p_GO_prepare_sap_switch(ieee80211_p2p_go* go) {
  // A missing hook and any nonzero result from it are both reported as -1, so callers cannot tell
  // them apart.
  if (go->ic->ic_change_vdev_type == nullptr) return -1;
  return go->ic->ic_change_vdev_type(go->vap, static_cast<ULONG>(IEEE80211_M_HOSTAP), 0UL) == 0 ? 0 : -1;
}

ieee80211_p2p_go* ieee80211_vap_get_p2p_go(ieee80211_vap* vap) {
  // The vap stores its role object as an untyped pointer. The create flag is what makes the cast
  // below valid, so it must be tested first.
  if (vap == nullptr || (vap->iv_create_flags & IEEE80211_P2PGO_VAP) == 0) return nullptr;
  return static_cast<ieee80211_p2p_go*>(vap->iv_p2p_object);
}

uint64_t wlan_p2p_get_bcn_param(ieee80211_p2p_go* go) {
  if (go == nullptr) return 0;
  NdisAcquireSpinLock(&go->lock);
  // Length of the beacon element as last built, header included, or 0 when there is none.
  const uint64_t len = go->beacon_ie_len;
  NdisReleaseSpinLock(&go->lock);
  return len;
}

// ----- Elements -----------------------------------------------------------------------------------------------------

void ieee80211_p2p_go_store_proberesp_p2p_ie(ieee80211_p2p_go* go, uint8_t* ie, uint16_t len) {
  // The slot takes ownership of ie. A waiting element that is replaced can be freed right away,
  // because sending uses the current slot only; the new one gets there with the next probe request
  // that reaches the exchange.
  NdisAcquireSpinLock(&go->proberesp_lock);
  if (go->new_proberesp_ie != nullptr) {
    GO_PRINT(go->vap, "Already have new p2p ie len %d. Overwriting it.\n", go->new_proberesp_ie_len);
    ieee80211_osdev_free(go->ic->ic_osdev, go->new_proberesp_ie);
  }
  go->new_proberesp_ie = ie;
  go->new_proberesp_ie_len = len;
  NdisReleaseSpinLock(&go->proberesp_lock);
}

// The caller holds go->lock and provides room for a 6-octet header plus the attributes. Nothing is
// written when the result is 0, so the result can be added straight to a frame length.
size_t ieee80211_p2p_go_build_p2p_ie(ieee80211_p2p_go* go, int kind, uint8_t* out) {
  const bool beacon = kind == P2P_GO_IE_BEACON;
  // The extra attributes go into beacons alone. The probe response this is used for already
  // carries a P2P element, and just the absence attribute is appended to it in a second one.
  const uint64_t extra = beacon ? go->extra_attrs_len : 0;
  // The firmware puts the NoA into beacons itself when the radio hands it the beacon element.
  const uint64_t noa = beacon && go->ic->ic_beacon_wfd_ie_update != nullptr ? 0 : go->noa_attr_len;
  if (extra + noa == 0) return 0;
  // One element carries at most 251 attribute octets; more than that is not advertised rather than cut short.
  if (extra + noa > P2P_IE_MAX_ATTR_OCTETS) {
    GO_PRINT(go->vap, "P2P attributes too long for one element. len=%d\n", static_cast<int>(extra + noa));
    return 0;
  }
  uint8_t* p = ieee80211_p2p_add_ie_hdr(out);
  if (extra != 0) memcpy(p, go->extra_attrs, extra);
  p += extra;
  if (noa != 0) memcpy(p, go->noa_attr, noa);
  p += noa;
  // The length octet counts what follows the first two octets: OUI, type and attributes. An
  // absence attribute of 17 octets gives a length of 21 and a result of 23. At the limit of 251,
  // the length reaches 255, the most one octet can hold.
  out[1] = static_cast<uint8_t>(p - out - 2);
  return static_cast<size_t>(p - out);
}

void ieee80211_p2p_go_update_beacon_p2p_ie(ieee80211_p2p_go* go) {
  ieee80211_vap* vap = go->vap;
  ieee80211_radio* ic = go->ic;
  uint8_t* ie = nullptr;
  size_t len = 0;
  // A vap that allows 11b advertises no P2P element: ie stays null and len 0, and the common code
  // below passes on that empty element to remove any earlier one.
  if (vap->iv_11b_allowed) {
    NdisAcquireSpinLock(&go->lock);
    go->beacon_ie_len = 0;
    NdisReleaseSpinLock(&go->lock);
  } else {
    NdisAcquireSpinLock(&go->lock);
    if (go->extra_attrs_len + go->noa_attr_len == 0) {
      const bool had_element = go->beacon_ie_len != 0;
      go->beacon_ie_len = 0;
      NdisReleaseSpinLock(&go->lock);
      if (ic->ic_beacon_wfd_ie_update == nullptr) {
        if (wlan_mlme_app_ie_set(go->app_ie, IEEE80211_FRAME_TYPE_BEACON, nullptr, 0) != STATUS_SUCCESS) {
          GO_PRINT(vap, "wlan_mlme_app_ie_set 0 len failed\n");
        }
      } else if (had_element && vap->iv_bss != nullptr) {
        // The firmware keeps the element it was last given: an empty one takes it out of the beacons.
        ic->ic_beacon_wfd_ie_update(vap->iv_bss, nullptr, 0);
      }
      return;
    }
    // Six octets of header plus both attribute parts. The lock is held from this sum until the
    // element is built, so neither part can grow after the buffer was sized. The builder may write
    // less, as it leaves the absence attribute out when the firmware adds it.
    const uint32_t size = static_cast<uint32_t>(go->extra_attrs_len + go->noa_attr_len + 6);
    ie = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, size));
    if (ie == nullptr) {
      NdisReleaseSpinLock(&go->lock);
      GO_PRINT(vap, "Unable to alloc memory. size=%d\n", size);
      return;
    }
    len = ieee80211_p2p_go_build_p2p_ie(go, P2P_GO_IE_BEACON, ie);
    go->beacon_ie_len = len;
    // From here on the code works on its private copy, so the lock need not be held across the
    // calls into the radio or the mlme layer. The copy is freed at the end of this function in
    // either case.
    NdisReleaseSpinLock(&go->lock);
  }
  if (ic->ic_beacon_wfd_ie_update != nullptr) {
    if (vap->iv_bss == nullptr) {
      GO_PRINT(vap, "Ni is null,ic_beacon_wfd_ie_update failed\n");
    } else {
      ic->ic_beacon_wfd_ie_update(vap->iv_bss, ie, static_cast<ULONG>(len));
    }
  } else if (wlan_mlme_app_ie_set(go->app_ie, IEEE80211_FRAME_TYPE_BEACON, ie, static_cast<ULONG>(len)) !=
             STATUS_SUCCESS) {
    GO_PRINT(vap, "wlan_mlme_app_ie_set failed\n");
  }
  if (ie != nullptr) ieee80211_osdev_free(ic->ic_osdev, ie);
}

// ----- Presence response --------------------------------------------------------------------------------------------

NTSTATUS wlan_p2p_send_presence_response_action_frame(ieee80211_p2p_go* go, const uint8_t* da, uint8_t token,
                                                      const p2p_noa_info* noa, uint32_t tsf_offset, uint8_t status) {
  auto* rec = static_cast<presence_tx*>(ieee80211_osdev_zalloc(go->ic->ic_osdev, sizeof(presence_tx)));
  if (rec == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The body is the vendor-specific category 0x7F, the OUI and type, the subtype and the token,
  // followed by one P2P element holding the status and absence attributes.
  uint8_t* p = rec->frame;
  *p++ = 0x7F;
  memcpy(p, P2P_OUI, 3);
  p += 3;
  *p++ = P2P_OUI_TYPE;
  *p++ = 2;  // Presence Response
  *p++ = token;
  // Remembered because the element's length is known only after both attributes are written; it is
  // then set to the octets between the length field and p.
  uint8_t* ie = p;
  p = ieee80211_p2p_add_ie_hdr(p);
  *p++ = P2P_ATTR_STATUS;
  *p++ = 1;
  *p++ = 0;
  *p++ = status;
  p = ieee80211_p2p_add_noa_attr(p, noa, tsf_offset);
  ie[1] = static_cast<uint8_t>(p - ie - 2);
  rec->len = static_cast<uint32_t>(p - rec->frame);
  ieee80211_vap* vap = go->vap;
  // The send path sends a copy of the frame: the record goes now. Its completion has nothing to release, as it
  // can come after the group owner was deleted, or never (the vap's deletion drops it).
  const NTSTATUS st = ieee80211_vap_send_action_frame(vap, da, vap->iv_myaddr, nullptr, rec->frame, rec->len,
                                                      p2p_go_action_frame_complete_handler, nullptr);
  ieee80211_osdev_free(go->ic->ic_osdev, rec);
  if (st != STATUS_SUCCESS) {
    GO_PRINT(vap, "Error=%d from ieee80211_vap_send_action_frame\n", static_cast<int>(st));
    // Called by hand so that a refused frame is logged like a failed one. The caller still learns
    // of it from the returned status.
    p2p_go_action_frame_complete_handler(vap, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
  }
  return st;
}

// ----- Filters ------------------------------------------------------------------------------------------------------

int ieee80211_p2p_go_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int /*not_active*/,
                                       mgmt_rx_status* rs) {
  // Holds a use of the object until the function returns. When the vap has no object to give, the
  // frame is left alone.
  const ieee80211_p2p_go_use use(vap);
  ieee80211_p2p_go* go = use.get();
  if (go == nullptr || buf == nullptr || buf->length < kGoHdr) return 0;
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) == 0) return 0;
  const uint8_t* wh = buf->data;
  if (memcmp(wh + 4, kGoBroadcast, 6) != 0 && memcmp(wh + 4, vap->iv_myaddr, 6) != 0) return 0;
  const uint32_t freq = rs != nullptr ? rs->rs_freq : 0;
  ieee80211_node* ni = buf->ni;
  const uint32_t bss_freq = ni != nullptr && ni->ni_chan != nullptr ? ni->ni_chan->ic_freq : 0;
  // Fixed fields before the elements: capability and listen interval, and the current AP of a reassociation.
  const size_t fixed = subtype == kGoSubtypeAssocReq ? 4 : subtype == kSubtypeReassocReq ? 10 : 0;
  // At least one octet must follow the fixed fields. An association request of exactly 28 octets
  // (24 + 4) therefore stops here, while 29 go on. Action frames are exempt, as their body does
  // not start with elements.
  if (subtype != kGoSubtypeAction && buf->length <= kGoHdr + fixed) {
    GO_PRINT(vap, "SA[" MAC_FMT "]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], No IE - DISCARDING !!\n",
             MAC_ARGS(wh + 10), freq, static_cast<uint32_t>(subtype), go_seq_of(wh));
    return 0;
  }
  if (subtype == kGoSubtypeAction) return on_action(go, buf, rs);
  GO_PRINT(vap, "MGMT subtype[%02x] DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u] bss_freq[%4u]\n",
           static_cast<uint32_t>(subtype), MAC_ARGS(wh + 4), MAC_ARGS(wh + 10), go_seq_of(wh), freq, bss_freq);
  if (subtype != kGoSubtypeAssocReq && subtype != kSubtypeReassocReq && subtype != kGoSubtypeProbeReq) return 0;
  // Returning 1 keeps a request heard on another channel than the BSS from being processed. A
  // request without a node ends the same way, and past this point the handlers may use ni without
  // a check.
  if (ni == nullptr || freq != bss_freq) return 1;
  ieee80211_p2p_parsed_ie parsed{};
  // The parsed result is released on the failure path as well. On success it must outlive the
  // handler call, since the handlers read the SSID, rates and service hashes through it.
  if (ieee80211_p2p_parse_ies(go->ic->ic_osdev, vap, wh + kGoHdr + fixed, buf->length - kGoHdr - fixed, &parsed) != 0) {
    ieee80211_p2p_parse_free(&parsed);
    return 0;
  }
  int consumed;
  if (subtype == kGoSubtypeProbeReq) {
    consumed = on_probe_req(go, buf, rs, parsed);
  } else {
    consumed = on_assoc_req(go, ni, static_cast<uint8_t>(subtype), parsed.p2p_attributes != nullptr);
  }
  ieee80211_p2p_parse_free(&parsed);
  return consumed;
}

int ieee80211_p2p_go_output_filter(ieee80211_vap* vap, mgmt_buf* buf) {
  const ieee80211_p2p_go_use use(vap);
  ieee80211_p2p_go* go = use.get();
  if (go == nullptr || buf == nullptr || buf->length < kGoHdr) return 0;
  uint8_t* wh = buf->data;
  // The subtype alone is ambiguous, as control and data frames use the same four bits. The test of
  // the type bits, 0x0C, further down leaves just management frames to be edited.
  const uint8_t subtype = wh[0] & 0xF0;
  GO_PRINT(vap, "MGMT subtype[%02x] DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x]\n", subtype, MAC_ARGS(wh + 4),
           MAC_ARGS(wh + 10), go_seq_of(wh));
  if ((wh[0] & 0x0C) != 0) return 0;
  ieee80211_node* ni = buf->ni;
  if ((subtype == kGoSubtypeAssocResp || subtype == kSubtypeReassocResp) && ni != nullptr && ni->ni_p2p_client) {
    // An association response starts with capability, status code and association id, two octets
    // each. The status code is read from offset 2 of the body.
    if (buf->length < kGoHdr + 6) return 0;
    const uint16_t code = static_cast<uint16_t>(wh[kGoHdr + 2] | wh[kGoHdr + 3] << 8);
    // Turns the 802.11 status code into the value of the P2P status attribute: 0 stays 0, 5
    // becomes 3 and the rest become 4. A nonzero ni_assoc_status takes precedence, so code 17
    // gives 4 unless the node has a value of its own.
    uint8_t p2p_status = code == 0 ? 0 : code == 5 ? 3 : 4;
    if (ni->ni_assoc_status != 0) p2p_status = static_cast<uint8_t>(ni->ni_assoc_status);
    // The header takes 6 octets, and a failure adds 4 for the status attribute: its id, two length
    // octets and the value. If the buffer lacks that room, the response goes out without the
    // element instead of being dropped.
    const size_t need = p2p_status != 0 ? 10 : 6;
    if (tailroom(buf) < need) return 0;
    uint8_t* ie = wh + buf->length;
    uint8_t* p = ieee80211_p2p_add_ie_hdr(ie);
    if (p2p_status != 0) {
      *p++ = P2P_ATTR_STATUS;
      *p++ = 1;
      *p++ = 0;
      *p++ = p2p_status;
      // The header's own length covers just the OUI and type, so the status attribute's 4 octets
      // are added to it.
      ie[1] = static_cast<uint8_t>(ie[1] + 4);
    }
    buf->length = static_cast<ULONG>(p - wh);
  } else if (subtype == kGoSubtypeProbeResp && buf->length > kGoHdr + 12 &&
             go_has_p2p_ie(wh + kGoHdr + 12, buf->length - kGoHdr - 12)) {
    // The lock covers the room check and the build, so the attribute cannot grow in between. An
    // attribute of 17 octets needs 23 free. With no attribute stored, the builder returns 0 and
    // the frame keeps its length.
    NdisAcquireSpinLock(&go->lock);
    if (tailroom(buf) >= go->noa_attr_len + 6) {
      buf->length += static_cast<ULONG>(ieee80211_p2p_go_build_p2p_ie(go, P2P_GO_IE_PROBE_RESP, wh + buf->length));
    }
    NdisReleaseSpinLock(&go->lock);
  }
  return 0;
}

// ----- The firmware's absence report --------------------------------------------------------------------------------

// Offload control reports the schedule the firmware runs for a group owner's vap; other vaps have no NoA.
VOID wlan_p2p_go_update_noa_ie(ieee80211_vap* vap, const wlan_p2p_noa_record* rec, ULONG tsf_offset) {
  const ieee80211_p2p_go_use use(vap);
  ieee80211_p2p_go* go = use.get();
  if (go == nullptr) return;
  // A null record withdraws the schedule, so the stored attribute is cleared.
  if (rec == nullptr) {
    wlan_p2p_go_update_noa_ie_info(go, nullptr, tsf_offset);
    return;
  }
  p2p_noa_info noa{};
  noa.index = rec->index;
  noa.ctwindow_opps = rec->oppps_ctwindow;
  // The reported count is clamped before it bounds the copy below; descriptors beyond the maximum
  // are dropped.
  noa.num_descriptors = rec->num_descriptors > P2P_MAX_NOA_DESC ? P2P_MAX_NOA_DESC : rec->num_descriptors;
  for (uint8_t i = 0; i < noa.num_descriptors; i++) {
    noa.noa_descriptors[i].type_count = rec->descriptors[i].count;
    noa.noa_descriptors[i].duration = rec->descriptors[i].duration;
    noa.noa_descriptors[i].interval = rec->descriptors[i].interval;
    noa.noa_descriptors[i].start_time = rec->descriptors[i].start_time;
  }
  // The local copy is enough, as the attribute is built from it before this call returns.
  wlan_p2p_go_update_noa_ie_info(go, &noa, tsf_offset);
}
