// The receive side of the P2P device object: the vap's input filter, which answers P2P probe requests while the
// device listens, drops retransmitted action frames and hands the P2P-relevant frames to the object's event
// handler; the device's probe response; and the descriptors of the advertised services a probe request asks for.
#include <cstring>

#include "umac/core/country.h"
#include "umac/core/node.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2pbuf.h"

#define P2P_DEV_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_DEV_CAT, __VA_ARGS__)
#define P2P_SD_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_SD_CAT, __VA_ARGS__)

namespace {

// Octets of a management header: frame control at 0, destination at 4, sender at 10, BSSID at 16
// and sequence control at 22. The fixed offsets used with wh below rest on this layout, and on the
// filter refusing shorter frames first.
constexpr size_t kHdrLen = 24;
constexpr size_t kBeaconFixedLen = 12;  // timestamp, beacon interval, capability

// The lowest bit of the first octet marks multicast; broadcast ff:ff:ff:ff:ff:ff has it set too.
bool is_group(const uint8_t* a) { return (a[0] & 0x01) != 0; }

// The milliseconds are cut to 32 bits and wrap after about 49.7 days, so compare two values only
// by unsigned subtraction: 0x10 - 0xFFFFFFF0 gives 0x20, a correct 32 ms.
uint32_t now_ms() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return static_cast<uint32_t>(up.QuadPart);
}

// Rates are in units of 500 kb/s, so these four are 1, 2, 5.5 and 11 Mb/s.
bool is_11b_rate(uint8_t r) { return r == 2 || r == 4 || r == 11 || r == 22; }

// An empty list also yields true, which is why the caller deals with num_rates == 0 beforehand.
bool only_11b_rates(const ieee80211_p2p_parsed_ie* p) {
  for (uint8_t i = 0; i < p->num_rates; i++) {
    if (!is_11b_rate(p->rates[i])) return false;
  }
  return true;
}

bool any_nonzero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) return true;
  }
  return false;
}

// The lock covers only the copy of the request id and is released before the event is delivered,
// so the handler does not run under it. The event lives on this stack and points into buf.
void deliver_rx_frame(ieee80211_p2p* p2p, mgmt_buf* buf, ULONG subtype, const uint8_t* ies, size_t ie_len,
                      const mgmt_rx_status* rs) {
  ieee80211_p2p_event ev{};
  ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
  NdisAcquireSpinLock(&p2p->lock);
  ev.req_id = p2p->in_progress_req_id;
  NdisReleaseSpinLock(&p2p->lock);
  ieee80211_p2p_fill_rx_frame(&ev, buf, subtype, ies, ie_len, rs);
  ieee80211_p2p_deliver_event(p2p, &ev);
}

// Called in pairs around one probe response: first with the descriptors, then with null and 0 once
// they are freed.
void deliver_srv_desc(ieee80211_p2p* p2p, const uint8_t* desc, uint16_t len) {
  ieee80211_p2p_event ev{};
  ev.type = IEEE80211_P2P_EVENT_SRV_DESC_UPDATE;
  NdisAcquireSpinLock(&p2p->lock);
  ev.req_id = p2p->in_progress_req_id;
  NdisReleaseSpinLock(&p2p->lock);
  ev.u.srv_desc.desc = desc;
  ev.u.srv_desc.len = len;
  ieee80211_p2p_deliver_event(p2p, &ev);
}

// 1 when the request's device type matches the primary or a secondary type of the object; a request without a
// type, or an object without a primary type, always matches.
bool dev_type_accepted(ieee80211_p2p* p2p, const ieee80211_p2p_parsed_ie* p) {
  if (!any_nonzero(p->wps_req_dev_type, P2P_DEV_TYPE_LEN)) return true;
  bool ok = false;
  // The lock keeps the primary type and the secondary list steady during the comparison; the
  // request's own type belongs to the caller and is tested before it.
  NdisAcquireSpinLock(&p2p->lock);
  if (!any_nonzero(p2p->pri_dev_type, P2P_DEV_TYPE_LEN)) {
    ok = true;
  } else if (ieee80211_p2p_match_dev_type(p->wps_req_dev_type, p2p->pri_dev_type)) {
    ok = true;
  } else {
    // The secondary types lie end to end, 8 octets each, so entry 2 starts at offset 16. The loop
    // stops at the first match.
    for (int32_t i = 0; i < p2p->num_sec_dev_types && !ok; i++) {
      ok = ieee80211_p2p_match_dev_type(p->wps_req_dev_type, p2p->sec_dev_types + P2P_DEV_TYPE_LEN * i) != 0;
    }
  }
  NdisReleaseSpinLock(&p2p->lock);
  return ok;
}

// A P2P probe request on the listen frequency: checks, optional service descriptors, the response.
void answer_probe_request(ieee80211_p2p* p2p, ieee80211_node* ni, const uint8_t* wh,
                          const ieee80211_p2p_parsed_ie* p) {
  ieee80211_vap* vap = p2p->vap;
  if (p->num_rates == 0) {
    P2P_DEV_PRINT(vap, "Not able to get rates from probe request to filter 11b devices\n");
    return;
  }
  if ((p->flags & P2P_PARSED_FLAG_SSID_IS_DIRECT) == 0) {
    P2P_DEV_PRINT(vap, "Probe Req does not have P2P Wildcard SSID\n");
    return;
  }
  if (only_11b_rates(p)) {
    P2P_DEV_PRINT(vap, "No reply to PROBE_RESP since 11b rates only\n");
    return;
  }
  if (!dev_type_accepted(p2p, p)) {
    const uint8_t* t = p->wps_req_dev_type;
    P2P_DEV_PRINT(vap, "Reject PROBE_REQ since req dev type mismatched. cat=%x %x, subcat=%x %x, oui=%x %x %x %x\n",
                  t[0], t[1], t[6], t[7], t[2], t[3], t[4], t[5]);
    return;
  }
  // desc stays null unless the lookup returns 0, so it later serves as the test for whether there
  // is anything to free and withdraw.
  uint8_t* desc = nullptr;
  uint16_t desc_len = 0;
  if (p->service_hash_count > 0 && p->service_hash != nullptr &&
      wlan_p2p_find_service_descriptors(p2p, p->service_hash_count, p->service_hash, &desc, &desc_len) == 0) {
    // The descriptors must reach the handler before the response is built, because
    // ieee80211_p2p_send_proberesp copies the application elements as they stand at that moment.
    deliver_srv_desc(p2p, desc, desc_len);
  }
  // The response goes to the sender of the request, at offset 10, not to an address taken from the
  // node. Without a node there is no vap to build the frame from, so this counts as a failed send.
  NTSTATUS rc = ni != nullptr ? ieee80211_p2p_send_proberesp(ni, wh + 10) : STATUS_INVALID_PARAMETER;
  if (rc == STATUS_SUCCESS) {
    P2P_DEV_PRINT(vap, "Reply to PROBE_REQ with Probe Response.\n");
  } else {
    P2P_DEV_PRINT(vap, "Sending of PROBE_RESP failed. ret=0x%x\n", rc);
  }
  // Runs whether or not the response went out, so each delivered descriptor set is withdrawn. The
  // octets are already freed when the second event arrives: a handler that needs them after its
  // first call has to copy them in that call.
  if (desc != nullptr) {
    ieee80211_osdev_free(p2p->osdev, desc);
    deliver_srv_desc(p2p, nullptr, 0);
  }
}

void log_frame(ieee80211_vap* vap, const char* kind, const uint8_t* wh, uint32_t freq) {
  const uint8_t* da = wh + 4;
  const uint8_t* sa = wh + 10;
  P2P_DEV_PRINT(vap, "%s DA[%02x:%02x:%02x:%02x:%02x:%02x] SA[%02x:%02x:%02x:%02x:%02x:%02x] seq[%04x] freq[%4u]\n",
                kind, da[0], da[1], da[2], da[3], da[4], da[5], sa[0], sa[1], sa[2], sa[3], sa[4], sa[5],
                wh[22] | (wh[23] << 8), freq);
}

}  // namespace

// Returns 1 for frames addressed elsewhere, frames without elements, probe requests and subtypes
// that reach the default case, beacons among them. Probe responses and action frames return 0,
// even an action frame dropped as a duplicate, as do frames the filter does not look at.
int ieee80211_p2p_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int not_active,
                                    mgmt_rx_status* rs) {
  if (buf == nullptr || buf->length < kHdrLen) return 0;
  // Held until the function returns, on whichever path. wlan_p2p_delete waits for open uses, so
  // p2p stays valid through the handler calls below.
  const ieee80211_p2p_device_use use(vap);
  ieee80211_p2p* p2p = use.get();
  if (p2p == nullptr) return 0;
  const bool running = !not_active && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  // Action frames are still handled while the vap is inactive or not ready; other subtypes need a
  // running vap.
  if (!running && subtype != MGMT_FC0_ACTION) return 0;
  const uint8_t* wh = buf->data;
  const uint32_t freq = rs != nullptr ? rs->rs_freq : 0;
  const uint16_t seq = static_cast<uint16_t>(wh[22] | (wh[23] << 8));
  if (!is_group(wh + 4) && memcmp(wh + 4, vap->iv_myaddr, 6) != 0) {
    char mac[18];
    P2P_DEV_PRINT(vap, "DA[%s]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], Not for me - DISCARDING !!\n",
                  ieee80211_mac_text(wh + 4, mac), freq, subtype, seq);
    return 1;
  }
  const uint8_t* body = wh + kHdrLen;
  const size_t body_len = buf->length - kHdrLen;
  const uint8_t* ies = body;
  size_t ie_len = body_len;
  if (subtype == MGMT_FC0_BEACON || subtype == MGMT_FC0_PROBE_RESP) {
    // In these two subtypes the elements follow 12 fixed octets: a 60-octet body leaves 48 octets
    // of elements. A body of 12 or fewer leaves none, and the next check discards the frame.
    ies = body_len > kBeaconFixedLen ? body + kBeaconFixedLen : nullptr;
    ie_len = body_len > kBeaconFixedLen ? body_len - kBeaconFixedLen : 0;
  }
  // Action frames are exempt because their body does not start with elements; they are delivered
  // with the whole body instead.
  if (subtype != MGMT_FC0_ACTION && ie_len == 0) {
    char mac[18];
    P2P_DEV_PRINT(vap, "SA[%s]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], No IE - DISCARDING !!\n",
                  ieee80211_mac_text(wh + 10, mac), freq, subtype, seq);
    return 1;
  }
  ieee80211_node* ni = buf->ni;
  if ((subtype == MGMT_FC0_BEACON || subtype == MGMT_FC0_PROBE_RESP) && ni != nullptr && rs != nullptr) {
    // The scan table is refreshed before the switch, so a probe response is recorded there before
    // the handler hears of it. The call returns a referenced entry that is not needed here, and
    // the reference has to be dropped or it would leak.
    ieee80211_scan_entry* se = ieee80211_update_beacon_with_ref(ni, buf, wh, subtype, rs);
    if (se != nullptr) ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  }
  switch (subtype) {
    case MGMT_FC0_PROBE_REQ: {
      const uint8_t* da = wh + 4;
      const uint8_t* sa = wh + 10;
      // Both values are read under one hold of the lock, so the frequency and the state belong
      // together.
      NdisAcquireSpinLock(&p2p->lock);
      const uint32_t listen_freq = p2p->listen_freq;
      const uint32_t state = p2p->in_progress_type;
      NdisReleaseSpinLock(&p2p->lock);
      const ULONG priv = p2p_priv_listen_bits(p2p->ic);
      P2P_DEV_PRINT(vap,
                    "PROBE_REQ  DA[%02x:%02x:%02x:%02x:%02x:%02x] SA[%02x:%02x:%02x:%02x:%02x:%02x] seq[%04x] "
                    "freq[%4u] p2p_device_listen_freq[%4u] state:%d,priv_flag %d\n",
                    da[0], da[1], da[2], da[3], da[4], da[5], sa[0], sa[1], sa[2], sa[3], sa[4], sa[5], seq, freq,
                    listen_freq, state, priv);
      // A request is answered only on the listen frequency: with a listen on 2412, one received on
      // 2417 is ignored. The device must also be in a listen period or have a listen bit set in
      // the radio's flags; a remain-on-channel period alone is not enough.
      if (freq != listen_freq || (state != P2P_REQ_LISTEN && priv == 0)) return 1;
      ieee80211_p2p_parsed_ie parsed{};
      if (ieee80211_p2p_parse_ies(p2p->osdev, vap, ies, ie_len, &parsed) != 0) return 1;
      // A probe request without P2P attributes comes from an ordinary station and is neither
      // answered nor reported.
      if (parsed.p2p_attributes == nullptr) {
        ieee80211_p2p_parse_free(&parsed);
        return 1;
      }
      answer_probe_request(p2p, ni, wh, &parsed);
      ieee80211_p2p_parse_free(&parsed);
      // Reached even when answer_probe_request declined to reply, for instance to a sender with
      // 11b rates only, so the handler still learns of that peer. The event uses the raw frame, so
      // the parsed form can be freed first.
      deliver_rx_frame(p2p, buf, subtype, ies, ie_len, rs);
      return 1;
    }
    case MGMT_FC0_PROBE_RESP:
      log_frame(vap, "PROBE_RESP", wh, freq);
      deliver_rx_frame(p2p, buf, subtype, ies, ie_len, rs);
      return 0;
    case MGMT_FC0_ACTION: {
      log_frame(vap, "ACTION", wh, freq);
      // Retransmissions are dropped before the dialog-token check, so a repeated frame does not
      // reach that check.
      if (!ieee80211_check_seq_counter(p2p, wh)) return 0;
      uint8_t p2p_subtype = 0;
      uint8_t token = 0;
      // The token check applies only to frames the parser recognises as P2P action frames. Other
      // action frames skip it and are delivered.
      if (ieee80211_parse_p2p_action_frame_type_and_dialog_token(vap, wh, buf->length, &p2p_subtype, &token) == 1 &&
          !ieee80211_check_p2p_dialog_token(vap, p2p->dialog_tokens, wh, p2p_subtype, token)) {
        return 0;
      }
      deliver_rx_frame(p2p, buf, subtype, body, body_len, rs);
      return 0;
    }
    // Beacons end here: they have updated the scan table above, and the handler gets no event for
    // them.
    default:
      return 1;
  }
}

// Returns 0 for a retransmission of the last accepted frame of the same sender, 1 for a frame to
// process. Each sender has one slot holding its latest sequence control and the time of its last
// accepted frame.
int ieee80211_check_seq_counter(ieee80211_p2p* p2p, const uint8_t* wh) {
  static const uint8_t kZero[6] = {};
  const uint32_t now = now_ms();
  const uint8_t* ta = wh + 10;
  const uint16_t seq_ctrl = static_cast<uint16_t>(wh[22] | (wh[23] << 8));
  p2p_seq_tracker_entry* match = nullptr;
  p2p_seq_tracker_entry* empty = nullptr;
  for (p2p_seq_tracker_entry& e : p2p->seq_tracker) {
    const bool occupied = memcmp(e.ta, kZero, 6) != 0;
    // A slot is kept at an age of exactly 2000 ms and freed at 2001. Clearing the address is
    // enough, since an all-zero address is what marks it free. An expired slot of this very sender
    // is therefore treated as new.
    if (occupied && now - e.time_ms > P2P_SEQ_TRACKER_LIFETIME_MS) memset(e.ta, 0, 6);
    if (memcmp(e.ta, ta, 6) == 0) {
      match = &e;
      break;
    }
    // The first free slot is only remembered; the search goes on because the sender may still own
    // a later slot.
    if (empty == nullptr && memcmp(e.ta, kZero, 6) == 0) empty = &e;
  }
  if (match == nullptr) {
    // With all ten slots held by other recent senders the frame is accepted untracked: a duplicate
    // may get through, but no new frame is lost.
    if (empty == nullptr) {
      P2P_DEV_PRINT(p2p->vap, "No room in act frm seq tracker\n");
      return 1;
    }
    match = empty;
    memcpy(match->ta, ta, 6);
    // A new slot starts with a value that differs from this frame's, so a first frame that already
    // carries the retry bit is not taken for a duplicate. Sequence control 0x1230 stores 0x122F,
    // and 0 wraps to 0xFFFF.
    match->seq_ctrl = static_cast<uint16_t>(seq_ctrl - 1);
  }
  // 0x08 in the second frame-control octet is the retry bit. Both conditions are needed: an equal
  // sequence control without the retry bit is accepted, and so is a retry whose first copy was not
  // received.
  if ((wh[1] & 0x08) != 0 && seq_ctrl == match->seq_ctrl) {
    const uint8_t* da = wh + 4;
    P2P_DEV_PRINT(p2p->vap,
                  "ACTION DA[%02x:%02x:%02x:%02x:%02x:%02x] SA[%02x:%02x:%02x:%02x:%02x:%02x] seq[%04x] "
                  "RETRY/DUPLICATE, dropping\n",
                  da[0], da[1], da[2], da[3], da[4], da[5], ta[0], ta[1], ta[2], ta[3], ta[4], ta[5], seq_ctrl);
    return 0;
  }
  // Only accepted frames get here, so a run of duplicates does not extend the slot's lifetime.
  match->seq_ctrl = seq_ctrl;
  match->time_ms = now;
  return 1;
}

// A type is 2 octets of category, 4 of OUI and 2 of sub-category. Only the requested side can be a
// wildcard: 00 01 followed by six zeros matches an own type 00 01 00 50 F2 04 00 01, but not the
// other way round.
int ieee80211_p2p_match_dev_type(const uint8_t* requested, const uint8_t* own) {
  if (memcmp(requested, own, P2P_DEV_TYPE_LEN) == 0) return 1;
  // Category equal and the request names no OUI and no sub-category.
  return memcmp(requested, own, 2) == 0 && !any_nonzero(requested + 2, 6) ? 1 : 0;
}

NTSTATUS ieee80211_p2p_send_proberesp(ieee80211_node* ni, const uint8_t* da) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  if (buf == nullptr) {
    P2P_DEV_PRINT(vap, "Error: unable to alloc wbuf of type WBUF_TX_MGMT.\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // This reference keeps the BSSID, interval and SSID readable while the frame is built; it is
  // given back after the last use of bss, and on failure the buffer has to be freed here.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) {
    mgmt_buf_free(buf);
    return STATUS_INVALID_PARAMETER;
  }
  // A mismatch is only logged; the header still carries the node's BSSID.
  if (memcmp(bss->ni_bssid, vap->iv_myaddr, 6) != 0) {
    const uint8_t* b = bss->ni_bssid;
    P2P_DEV_PRINT(vap, "Warning: p2p device BSSID is not my address, bssid = %02x:%02x:%02x:%02x:%02x:%02x.\n", b[0],
                  b[1], b[2], b[3], b[4], b[5]);
  }
  uint8_t* const start = buf->data;
  uint8_t* const limit = start + MGMT_BUF_SIZE;
  ieee80211_build_mgmt_header(vap, ni, start, MGMT_FC0_PROBE_RESP, vap->iv_myaddr, da, bss->ni_bssid);
  uint8_t* frm = start + kHdrLen;
  memset(frm, 0, 8);  // timestamp
  frm += 8;
  // Low octet first: an interval of 100 is written as 64 00.
  frm[0] = static_cast<uint8_t>(bss->ni_intval);
  frm[1] = static_cast<uint8_t>(bss->ni_intval >> 8);
  frm += 2;
  const ieee80211_channel* chan = ic->ic_curchan;
  // The current channel may be null or the "any" marker, neither of which may be dereferenced. Its
  // flags then count as 0, which switches off the channel-dependent parts below.
  const ULONG cflags = ieee80211_chan_is_real(chan) ? chan->ic_flags : 0;
  // Capability bits as 802.11 places them: privacy 0x0010, short preamble 0x0020, short slot
  // 0x0400. Privacy with short slot gives 0x0410, sent as 10 04.
  uint16_t capinfo = 0;
  if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) capinfo |= 0x0010;
  if ((ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE) && (cflags & 0x80)) capinfo |= 0x0020;
  if (ic->ic_radio_flags & IEEE80211_F_SHSLOT) capinfo |= 0x0400;
  if ((ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DOTH) && (vap->iv_flags2 & IEEE80211_VAP_FLAGS2_DOTH)) {
    capinfo |= IEEE80211_CAPINFO_SPECTRUM_MGMT;
  }
  frm[0] = static_cast<uint8_t>(capinfo);
  frm[1] = static_cast<uint8_t>(capinfo >> 8);
  frm += 2;
  if (bss->ni_esslen != P2P_WILDCARD_SSID_LEN || memcmp(bss->ni_essid, P2P_WILDCARD_SSID, 7) != 0) {
    P2P_DEV_PRINT(vap, "Warning: p2p device SSID is not p2p wildcard. len=%d.\n", bss->ni_esslen);
  }
  // From here the elements follow in ascending identifier order, as 802.11 expects: SSID, rates,
  // DS parameter, country, ERP, extended rates. Keep the order when adding one.
  frm = ieee80211_add_ssid(frm, bss->ni_essid, bss->ni_esslen);
  // Before the vap has a current mode the desired one picks the rate set; a mode outside the table
  // falls back to the 11G row, so the index stays in range.
  const ULONG mode = vap->iv_cur_mode != 0 ? vap->iv_cur_mode : vap->iv_des_mode;
  const ieee80211_rateset* rates = &vap->iv_rates[mode < IEEE80211_MODE_MAX ? mode : static_cast<ULONG>(IEEE80211_MODE_11G)];
  frm = ieee80211_add_rates(frm, rates->rs_rates, rates->rs_nrates);
  // The DS parameter element (identifier 3, length 1) is left out only when both bits of 0x880 are
  // set. Without a real channel the flags are 0, so it is written, with 0 for a null channel and
  // 0xFF for "any".
  if ((cflags & 0x880) != 0x880) {
    frm[0] = 3;
    frm[1] = 1;
    frm[2] = chan == nullptr ? 0 : chan == IEEE80211_CHAN_ANY ? 0xFF : chan->ic_ieee;
    frm += 3;
  }
  if (ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE) frm = ieee80211_add_country(frm, vap);
  if ((cflags & 0x80) && ((cflags & 0x40) || (cflags & 0x400) || (cflags & 0x70000))) {
    frm = ieee80211_add_erp(frm, ic);
  }
  frm = ieee80211_add_xrates(frm, rates->rs_rates, rates->rs_nrates);
  ieee80211_free_node(bss);
  // The operating system's own probe-response elements, then those of every application-element handle, each only
  // when it still fits.
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) {
    // The stored elements are read and copied under the vap's lock, so their buffer and length
    // stay consistent during the copy.
    NdisAcquireSpinLock(&vap->iv_lock);
    const mlme_appie& own = mlme->im_appie[IEEE80211_FRAME_TYPE_PROBERESP];
    // An element block that exactly fills the remaining space is still taken; a larger one is
    // skipped whole, not cut, and the frame goes out without it.
    if (own.buf != nullptr && own.len != 0 && own.len <= static_cast<ULONG>(limit - frm)) {
      memcpy(frm, own.buf, own.len);
      frm += own.len;
    }
    frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_PROBERESP, frm, limit);
    NdisReleaseSpinLock(&vap->iv_lock);
  }
  buf->length = static_cast<ULONG>(frm - start);
  return ieee80211_send_mgmt(vap, ni, buf, 1);
}

// ----- Service descriptors ----------------------------------------------------------------------------------------
namespace {

// Calls match(service) for every service the hash selects: all services beginning with the first prefix of that
// hash, else the first service whose name hash it is.
template <typename Fn>
void for_each_match(const p2p_service_block* services, const p2p_prefix_block* prefixes, const uint8_t* hash,
                    Fn match) {
  if (prefixes != nullptr) {
    for (uint16_t i = 0; i < prefixes->count; i++) {
      const p2p_prefix_entry& pre = prefixes->entries[i];
      if (memcmp(pre.hash, hash, 6) != 0) continue;
      for (uint16_t s = 0; s < services->count; s++) {
        const p2p_service_entry& svc = services->entries[s];
        // The length is compared first so that memcmp does not read past a name shorter than the
        // prefix.
        if (svc.name_len >= pre.len && memcmp(svc.name, pre.prefix, pre.len) == 0) match(svc, true);
      }
      // Once a prefix has this hash the full-name search is skipped, even if no service began with
      // that prefix.
      return;
    }
  }
  for (uint16_t s = 0; s < services->count; s++) {
    if (memcmp(services->entries[s].name_hash, hash, 6) == 0) {
      match(services->entries[s], false);
      return;
    }
  }
}

}  // namespace

// Works in two passes over the same lists: the first adds up the size, the second writes into a
// buffer of exactly that size. The owner's lock must be held across both, or the lists could
// change in between. out and out_len are set only when 0 is returned, and the caller then frees
// the buffer with ieee80211_osdev_free. A failed allocation returns the same status as no match.
int p2p_find_service_descriptors_locked(ieee80211_vap* vap, NIC_DEV* osdev, const char* caller,
                                        const p2p_service_block* services, const p2p_prefix_block* prefixes,
                                        uint16_t hash_count, const uint8_t* hashes, uint8_t** out, uint16_t* out_len) {
  int rc = P2P_STATUS_NOT_FOUND;
  if (services != nullptr) {
    // The attribute must fit one probe response: descriptors beyond that are left out, and the sizes are counted
    // wide so that a request of many hashes cannot wrap them.
    constexpr uint32_t kMaxAttr = P2P_MAX_SERVICE_DESC_ATTR;
    uint32_t size = 0;
    uint32_t num = 0;
    for (uint16_t h = 0; h < hash_count; h++) {
      const uint8_t* hash = hashes + 6 * h;
      for_each_match(services, prefixes, hash, [&](const p2p_service_entry& svc, bool by_prefix) {
        // Each descriptor takes 7 octets plus the name: 4 for the advertisement id, 2 for the
        // config methods, 1 for the name length. The return skips just this service: at size 1000
        // a 20-octet name (27) would exceed 1024, yet a later 10-octet name (17) still fits. A
        // service selected by two hashes counts twice.
        if (size + 7u + svc.name_len > kMaxAttr) return;
        size += 7u + svc.name_len;
        num++;
        // name_len is one octet, so 255 characters and the terminator fit exactly.
        char name[256];
        memcpy(name, svc.name, svc.name_len);
        name[svc.name_len] = 0;
        P2P_SD_PRINT(vap, by_prefix ? "%s:Found Service Name %s For prefix name hash %02x%02x%02x%02x%02x%02x\n"
                                    : "%s:Found Service Name %s For NameHash %02x%02x%02x%02x%02x%02x\n",
                     caller, name, hash[0], hash[1], hash[2], hash[3], hash[4], hash[5]);
      });
    }
    if (num == 0) {
      P2P_SD_PRINT(vap, "%s:ServiceDisc: Not Found Service\n", caller);
    } else {
      // The 3 extra octets are the attribute's identifier and its 2-octet length.
      auto* attr = static_cast<uint8_t*>(ieee80211_osdev_zalloc(osdev, size + 3));
      if (attr == nullptr) {
        P2P_SD_PRINT(vap, "%s:ServiceDisc: ERROR to Alloc Mem Size:%d\n", caller, size + 3);
      } else {
        p2pbuf b;
        p2pbuf_init(&b, attr, size + 3);
        // Returns where the length field lies, so it can be filled in after the descriptors are
        // written.
        uint8_t* len = p2pbuf_add_advertised_service_info_attributes(&b);
        uint32_t written = 0;
        for (uint16_t h = 0; h < hash_count; h++) {
          for_each_match(services, prefixes, hashes + 6 * h, [&](const p2p_service_entry& svc, bool) {
            // Testing against the final size picks the same services as the first pass. In the
            // example above size ends at 1017: 1000 + 27 exceeds it and is skipped again, 1000 +
            // 17 equals it and is written. Any change to the selection has to be made in both
            // passes.
            if (written + 7u + svc.name_len > size) return;
            written += 7u + svc.name_len;
            p2pbuf_append_service_descriptor(&b, svc.adv_id, svc.config_methods, svc.name_len, svc.name);
          });
        }
        // The length counts the descriptors without the 3 header octets, low octet first: 1017 is
        // written as F9 03.
        len[0] = static_cast<uint8_t>(written);
        len[1] = static_cast<uint8_t>(written >> 8);
        *out = attr;
        *out_len = static_cast<uint16_t>(size + 3);
        P2P_SD_PRINT(vap, "%s:ServiceDisc: Find Service Descriptors num %d size %d\n", caller, num, size + 3);
        rc = 0;
      }
    }
  }
  return rc;
}

int wlan_p2p_find_service_descriptors(ieee80211_p2p* p2p, uint16_t hash_count, const uint8_t* hashes,
                                      uint8_t** out, uint16_t* out_len) {
  // Held through the allocation and both passes, so nothing called in between may take this lock
  // again or wait.
  NdisAcquireSpinLock(&p2p->lock);
  const int rc = p2p_find_service_descriptors_locked(p2p->vap, p2p->osdev, __func__, p2p->services, p2p->prefixes,
                                                     hash_count, hashes, out, out_len);
  NdisReleaseSpinLock(&p2p->lock);
  return rc;
}

// Stores pointers into the received buffer and copies no octets, so the event must not outlive
// buf. The request id is left to the caller.
void ieee80211_p2p_fill_rx_frame(ieee80211_p2p_event* ev, mgmt_buf* buf, ULONG subtype, const uint8_t* ies,
                                 size_t ie_len, const mgmt_rx_status* rs) {
  ev->type = IEEE80211_P2P_EVENT_RX_FRAME;
  ev->u.rx_frame.subtype = static_cast<uint16_t>(subtype);
  ev->u.rx_frame.frame_len = buf->length;
  ev->u.rx_frame.frame = buf->data;
  ev->u.rx_frame.ie_len = static_cast<uint32_t>(ie_len);
  ev->u.rx_frame.ie_buf = ies;
  ev->u.rx_frame.src_addr = buf->data + 10;
  // Without a receive status the signal strength, frequency and channel flags keep the caller's
  // values, so the event has to be zeroed beforehand, as deliver_rx_frame does.
  if (rs != nullptr) {
    ev->u.rx_frame.rssi = rs->rs_rssi;
    ev->u.rx_frame.freq = rs->rs_freq;
    ev->u.rx_frame.chan_flags = ieee80211_chan_is_real(rs->rs_chan) ? rs->rs_chan->ic_flags : 0;
  }
  ev->u.rx_frame.buf = buf;
}
