// Management-frame offload: the stack's management frames go to the firmware through the data path's management
// send and complete back to the stack; every received management frame the firmware reports becomes a receive
// buffer with its receive status for the stack's receive path; the firmware's channel-switch report starts the
// station's switch.
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/wbuf_header.h"

namespace {

// The management header is 24 bytes long, so the frame body starts at this offset.
constexpr ULONG kHdrLen = 24;
// Frame control, duration and two addresses take 2 + 2 + 6 + 6 = 16 bytes, the least the node
// lookup is given.
constexpr ULONG kMinFrameLen = 16;
// A chain with this reading is left out of the chain count, though the reading itself is still
// copied into the status.
constexpr UCHAR kNoChainRssi = 0x80;

using namespace ol_wire;

void Complete(mgmt_buf* buf, ULONG status) {
  mgmt_tx_status ts = {status, 0};
  ieee80211_complete_wbuf(buf, &ts);
}

// Download of the frame to the target: nothing to do; the stack hears of the frame once, from its completion.
VOID MgmtDownloadDone(PVOID, wbuf_t, LONG) {}

// The radio's new-association slot: (node, new-association flag).
LONG_PTR NewAssocSlot(void* node, ...) {
  // The slot is variadic, so the flag has no checked type: a caller must pass it as an int, which
  // is how it is fetched here.
  va_list ap;
  va_start(ap, node);
  const int isnew = va_arg(ap, int);
  va_end(ap);
  ol_cvn_new_assoc_setup((ieee80211_node*)node, isnew);
  return 0;
}

}  // namespace

ULONG ol_cvn_mgmt_tx_type(UCHAR fc0) {
  // The mask keeps the subtype bits of the first frame-control byte. 0xB0 gives the authentication
  // type, while a subtype without its own case, such as deauthentication (0xC0), goes down as
  // OTHER.
  switch (fc0 & 0xF0) {
    case 0x10: return OL_MGMT_TYPE_ASSOC_RESP;
    case 0x30: return OL_MGMT_TYPE_REASSOC_RESP;
    case 0xA0: return OL_MGMT_TYPE_DISASSOC;
    case 0xB0: return OL_MGMT_TYPE_AUTH;
    case 0xD0: return OL_MGMT_TYPE_ACTION;
    default: return OL_MGMT_TYPE_OTHER;
  }
}

// Returns 0 when the data path took the frame, 1 when it did not and the buffer stays with the
// caller, and 2 when the frame was already completed here with status 1.
int ol_cvn_tx_mgmt_send(ieee80211_radio*, PVOID wbuf) {
  auto* buf = (mgmt_buf*)wbuf;
  ieee80211_node* ni = buf->ni;
  ieee80211_vap* vap = ni != nullptr ? ni->ni_vap : nullptr;
  if (vap == nullptr || buf->length < kHdrLen) {
    Complete(buf, 1);
    return 2;
  }
  UCHAR* wh = wbuf_header(buf);
  const ULONG type = ol_cvn_mgmt_tx_type(wh[0]);
  cvn_vap* cv = ol_cvn_vap(vap);
  // A probe response starts its body with an 8-byte timestamp, so 32 bytes must be there before it
  // is written. The stamp is the offset negated modulo 2^64: an offset of 1000 gives
  // 0xFFFFFFFFFFFFFC18, and adding 1000 to that wraps to 0.
  if ((wh[0] & 0xF0) == 0x50 && buf->length >= kHdrLen + 8) {
    const ULONGLONG stamp = 0ull - cv->tsf_offset;
    std::memcpy(wh + kHdrLen, &stamp, 8);
  }
  // Bit 0x40 of the second frame-control byte marks a protected frame. The cipher works on a view
  // of the buffer and may change its start and length, so both are copied back for the send below.
  if (wh[1] & 0x40) {
    cipher_buf cb = {buf->head, buf->data, buf->size, buf->length, nullptr};
    if (ieee80211_crypto_encap(ni, &cb) == nullptr) {
      OL_LOG("Mgmt encap Failed \n");
    } else {
      buf->data = cb.data;
      buf->length = cb.len;
      wh = wbuf_header(buf);
    }
  }
  const ULONG rate_flag = cv->mgmt_rate == 12 ? 1u : 0u;
  // The frame goes down in the stack's own buffer. Two give it back: the stack's completion (told from the data
  // path's acknowledgement callback) and the data path once it is done with the frame; the reference taken here is
  // the data path's, so the record returns to the pool only after both.
  InterlockedIncrement(&buf->nbuf.refcnt);
  // A vap without a data-path vdev skips the send and takes the same way out as a refusal, so the
  // extra reference is dropped in both cases.
  if (cv->txrx_vdev != nullptr && ol_txrx_mgmt_send(cv->txrx_vdev, buf, type, rate_flag) == 0) return 0;
  // Refused: the data path did not take the frame, and the stack releases its own buffer on this result.
  InterlockedDecrement(&buf->nbuf.refcnt);
  return 1;
}

VOID ol_cvn_mgmt_tx_complete(PVOID, wbuf_t buf, LONG status) {
  // Data-path status 0 stays 0, 1 becomes 2, and other values become 1. Only a mapped 2 counts as
  // a failed transmission: status 3, for example, completes as 1 and leaves the counter alone.
  const ULONG mapped = status == 0 ? 0u : status == 1 ? 2u : 1u;
  ieee80211_node* ni = buf->ni;
  ieee80211_vap* vap = ni != nullptr ? ni->ni_vap : nullptr;
  if (ni == nullptr) {
    OL_LOG("ni can not be null");
  } else if (vap == nullptr) {
    OL_LOG("vap can not be null");
  } else if (mapped == 2) {
    ieee80211_radio* ic = vap->iv_ic;
    // The mode indexes the statistics array, so it is checked against the limit first.
    if (vap->iv_cur_mode < IEEE80211_MODE_MAX) ic->ic_phy_stats[vap->iv_cur_mode].mgmt_tx_failed++;
  }
  // Completion runs even without a node or vap, or the stack's hold on the buffer would remain. It
  // comes last because the buffer may be gone afterwards.
  Complete(buf, mapped);
}

// ----- Receive -------------------------------------------------------------------------------------------------------

namespace {

// Firmware phy mode to the stack's; `above`: the current channel's secondary channel is above.
ULONG StackPhyMode(ULONG fw, ULONG unchanged, bool above) {
  // The firmware has one value for each 40-MHz mode, while the stack has two, so the side of the
  // secondary channel decides: 7 gives HT40PLUS when it is above and HT40MINUS otherwise. A value
  // not listed, such as 3, returns `unchanged`.
  switch (fw) {
    case 0: return IEEE80211_MODE_11A;
    case 1: return IEEE80211_MODE_11G;
    case 2: return IEEE80211_MODE_11B;
    case 4: return IEEE80211_MODE_11NA_HT20;
    case 5: return IEEE80211_MODE_11NG_HT20;
    case 6: return above ? IEEE80211_MODE_11NA_HT40PLUS : IEEE80211_MODE_11NA_HT40MINUS;
    case 7: return above ? IEEE80211_MODE_11NG_HT40PLUS : IEEE80211_MODE_11NG_HT40MINUS;
    case 8: return IEEE80211_MODE_11AC_VHT20;
    case 9: return above ? IEEE80211_MODE_11AC_VHT40PLUS : IEEE80211_MODE_11AC_VHT40MINUS;
    case 10: return IEEE80211_MODE_11AC_VHT80;
    case 11: return IEEE80211_MODE_11AC_VHT20_2G;
    case 12: return above ? IEEE80211_MODE_11AC_VHT40PLUS_2G : IEEE80211_MODE_11AC_VHT40MINUS_2G;
    case 13: return IEEE80211_MODE_11AC_VHT80_2G;
    default: return unchanged;
  }
}

}  // namespace

// Fills the whole status and returns the channel found. Null means the radio has no such channel,
// and the receive handler then drops the frame.
ieee80211_channel* ol_cvn_mgmt_rx_status_fill(ieee80211_radio* ic, const ol_mgmt_rx_hdr* h, mgmt_rx_status* rs) {
  std::memset(rs, 0, sizeof(*rs));
  ULONG chains = 0;
  for (int i = 0; i < 4; i++) {
    rs->rs_rssi_ctl[i] = h->rssi[i];
    // Readings of 30, 28, 0x80 and 0x80 give a chain count of 2.
    if (h->rssi[i] != kNoChainRssi) chains++;
  }
  rs->rs_chains = chains;
  if (h->status & 0x01) rs->rs_flags |= 0x1;
  if (h->status & 0x08) rs->rs_flags |= IEEE80211_RX_DECRYPT_ERROR;
  if (h->status & 0x10) rs->rs_flags |= IEEE80211_RX_MIC_ERROR;
  if (h->status & 0x20) rs->rs_flags |= IEEE80211_RX_SW_DECRYPT;
  rs->rs_signal = h->snr;
  // The absolute level is counted up from a fixed -96: an snr of 40 gives -56.
  rs->rs_signal_dbm = h->snr - 96;
  rs->rs_rssi = (CHAR)h->snr;
  rs->rs_rate = h->rate;
  rs->rs_rssi_valid = 1;
  // A radio without this slot counts as not above, so its 40-MHz frames get the MINUS modes.
  const bool above = ic->ic_get_chan_ext_offset != nullptr && ic->ic_get_chan_ext_offset(ic) == 1;
  // The memset has already cleared rs_phymode, so an unlisted firmware mode leaves it 0.
  rs->rs_phymode = StackPhyMode(h->phy_mode, rs->rs_phymode, above);
  rs->rs_freq = ieee80211_ieee2mhz(h->channel, 0);
  rs->rs_chan = ol_cvn_find_channel(ic, rs->rs_freq);
  rs->rs_channum = h->channel;
  return rs->rs_chan;
}

int wmi_unified_mgmt_rx_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  if (params == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  const UCHAR* fixed = (const UCHAR*)params[0].data;
  if (fixed == nullptr) {
    OL_LOG("RX event is NULL\n");
    return 0;
  }
  ol_mgmt_rx_hdr h;
  // Each field has its own 4-byte slot in the fixed part, even where a single byte is read; the
  // four chain readings are at 28, 32, 36 and 40.
  h.channel = (USHORT)Get(fixed + 4);
  h.snr = (CHAR)fixed[8];
  h.rate = Get(fixed + 12);
  h.phy_mode = Get(fixed + 16);
  h.buf_len = Get(fixed + 20);
  h.status = fixed[24];
  for (int i = 0; i < 4; i++) h.rssi[i] = fixed[28 + 4 * i];
  // The frame is what the event carries: never more than its byte array holds.
  const UCHAR* frame = (const UCHAR*)params[1].data;
  const ULONG carried = frame != nullptr ? params[1].count : 0;
  // A claimed length of 200 with 150 bytes carried gives 150. A missing byte array gives 0, which
  // the short-packet check below rejects.
  const ULONG len = h.buf_len < carried ? h.buf_len : carried;
  ieee80211_radio* ic = &scn->radio;
  mgmt_buf* buf = ieee80211_mgmt_rx_buf_alloc(ic, frame, len);
  if (buf == nullptr) {
    OL_LOG("wbuf alloc failed\n");
    return 0;
  }
  // The buffer already exists here, so this exit and the later drops must free it. The fixed
  // minimum keeps both addresses readable for the lookup even if the radio's own minimum is lower.
  if (len < kMinFrameLen || len < ic->ic_min_frame_len) {
    OL_LOG("%s: short packet %d\n", "wmi_unified_mgmt_rx_event_handler", len);
    mgmt_buf_free(buf);
    return 0;
  }
  mgmt_rx_status rs;
  ieee80211_node* ni = ieee80211_find_node_locked_by_addr(ic, buf->data, len);
  // With no matching node, the frame goes to the radio-wide input, which takes over the buffer;
  // there is no node reference to release.
  if (ni == nullptr) {
    if (ol_cvn_mgmt_rx_status_fill(ic, &h, &rs) == nullptr) {
      mgmt_buf_free(buf);
      return 0;
    }
    ieee80211_input_all(ic, buf, &rs);
    return 0;
  }
  if (ol_cvn_mgmt_rx_status_fill(ni->ni_ic, &h, &rs) == nullptr) {
    ieee80211_free_node(ni);
    mgmt_buf_free(buf);
    return 0;
  }
  // The input takes over the buffer, so just the node is released here, and not before the input
  // has finished with it.
  ieee80211_input(ni, buf, &rs);
  ieee80211_free_node(ni);
  return 0;
}

// ----- Channel-switch report -----------------------------------------------------------------------------------------

int wmi_unified_beacon_csa_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_beacon_csa_event_handler";
  if (params == nullptr) {
    OL_LOG("Get NULL point message from FW\n");
    return -1;
  }
  const UCHAR* ev = (const UCHAR*)params[0].data;
  if (ev == nullptr) return 0;
  // A minimal header: frame control, duration, address 1, address 2.
  UCHAR frame[16];
  // The event stores each address as a 4-byte word plus 2 bytes of the next word, so the padding
  // at 14 and 22 is skipped. Address 1 lands at 4..9 and address 2 at 10..15.
  std::memcpy(frame, ev + 4, 4);
  std::memcpy(frame + 4, ev + 8, 4);
  std::memcpy(frame + 8, ev + 12, 2);
  std::memcpy(frame + 10, ev + 16, 4);
  std::memcpy(frame + 14, ev + 20, 2);
  OL_LOG("%s: csa_info->i_fc_dur:0x%x, frame_min.i_fc[0]:0x%x, frame_min.i_fc[1]:0x%x, frame_min.i_dur[0]:0x%x, "
         "frame_min.i_dur[1]:0x%x\n",
         fn, Get(ev + 4), frame[0], frame[1], frame[2], frame[3]);
  OL_LOG("%s: Address1 field %u %u \n", fn, Get(ev + 8), Get(ev + 12));
  OL_LOG("%s: Address2 field %u %u \n", fn, Get(ev + 16), Get(ev + 20));
  ieee80211_radio* ic = &scn->radio;
  // The rebuilt header stands in for a received frame. The node found is held, so each exit from
  // here on must release it.
  ieee80211_node* ni = ieee80211_find_node_locked_by_addr(ic, frame, sizeof(frame));
  if (ni == nullptr) {
    OL_LOG("CSA event: Invalid information in event OR node not found \n");
    return -1;
  }
  OL_LOG("CSA event: Node found \n ");
  // The presence bits tell which elements are valid: 0x5, for example, means the switch element at
  // 24 and the wide-bandwidth element at 40.
  const ULONG present = Get(ev + 52);
  const UCHAR* csa = (present & 0x1) ? ev + 24 : nullptr;
  const UCHAR* xcsa = (present & 0x2) ? ev + 32 : nullptr;
  const UCHAR* widebw = (present & 0x4) ? ev + 40 : nullptr;
  const bool value48 = (present & 0x8) != 0;
  if (csa != nullptr) {
    OL_LOG("CSA IE present %u %u %u \n", csa[0], csa[3], csa[4]);
    // When both forms are present the plain element wins, so the channel lookup gets one of them,
    // not two.
    xcsa = nullptr;
  } else if (xcsa != nullptr) {
    OL_LOG("XCSA IE present %u %u %u \n", xcsa[0], xcsa[4], xcsa[5]);
  } else {
    OL_LOG("CSA Event error: No CSA IE present \n");
    ieee80211_free_node(ni);
    return 0;
  }
  ieee80211_channel* chan = ieee80211_get_new_sw_chan(ni, csa, xcsa, value48 ? ev + 48 : nullptr, widebw, 0);
  // Without a width element or the value at 48, the report says nothing about a new width. The
  // entry at the new frequency with the current channel's flags is then preferred; if there is
  // none, the first choice stands.
  if (chan != nullptr && widebw == nullptr && !value48 && ieee80211_chan_is_real(ni->ni_chan)) {
    ieee80211_channel* chan2 = ieee80211_find_channel(ic, chan->ic_freq, ni->ni_chan->ic_flags);
    if (chan2 != nullptr) {
      chan = chan2;
      OL_LOG("chan2 = %x \n", chan->ic_ieee);
    }
  }
  ieee80211_vap* vap = ni->ni_vap;
  if (chan != nullptr && vap != nullptr) {
    // The target is stored before the switch starts, so it is already in place when the switch
    // code runs.
    vap->iv_chanswitch_target = chan;
    ni->ni_capinfo |= 0x0100;
    ieee80211_vap_chanswitch(vap, chan);
  }
  ieee80211_free_node(ni);
  return 0;
}

// Registered separately from the attach below, which does not install this handler; unregistering
// is its counterpart.
VOID ol_cvn_csa_event_register(ol_cvn_softc* scn) {
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_CSA_HANDLING_EVENTID, wmi_unified_beacon_csa_event_handler,
                                     nullptr);
}

VOID ol_cvn_csa_event_unregister(ol_cvn_softc* scn) {
  wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_CSA_HANDLING_EVENTID);
}

// ----- Attach --------------------------------------------------------------------------------------------------------

VOID ol_cvn_mgmt_ops_attach(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  ic->ic_mgtstart = ol_cvn_tx_mgmt_send;
  ic->ic_newassoc = NewAssocSlot;
  ic->ic_addba_send = ol_cvn_addba_send_slot;
  ic->ic_delba_send = ol_cvn_delba_send_slot;
  ic->ic_addba_setresponse = ol_cvn_addba_setresponse_slot;
  ic->ic_send_singleamsdu = ol_cvn_send_singleamsdu_slot;
  ic->ic_addba_clearresponse = ol_cvn_addba_clearresponse_slot;
  // Registered before the data-path check, so management frames are still received when there is
  // no data-path device.
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_MGMT_RX_EVENTID, wmi_unified_mgmt_rx_event_handler, nullptr);
  if (scn->txrx_pdev == nullptr) return;  // no data-path device: no management frame is ever sent
  // The loop relies on AUTH being the highest type value: a type numbered above it would get no
  // completion callback here, and the stack would not hear of its frames.
  for (ULONG type = 0; type <= OL_MGMT_TYPE_AUTH; type++) {
    ol_txrx_mgmt_tx_cb_set(scn->txrx_pdev, type, MgmtDownloadDone, ol_cvn_mgmt_tx_complete, scn->txrx_pdev);
  }
}
