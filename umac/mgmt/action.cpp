// Action frames: the receive dispatch by category and the sender of the frames the stack answers or starts.
#include "umac/mgmt/action.h"

#include <cstring>

#include "umac/core/debug_print.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/u11.h"

namespace {

// Receives, answers and sends 802.11 action frames. ieee80211_recv_action checks the length, BSS,
// vap state and destination, then hands the body to a handler chosen by category; inside the
// handlers body[0] is the category and body[1] the action. ieee80211_send_action works the other
// way: check_request refuses what cannot be built, then the body is written field by field and
// sent. Both directions share the WMM stream tables on the radio, which record the admitted access
// categories and the user priority of each traffic identifier.
constexpr ULONG kHdrLen = 24;
constexpr ULONG kCatMax = 21;
constexpr ULONG kNodeHtSuspended = IEEE80211_NODE_NOAMPDU;  // HT use suspended for the peer
constexpr ULONG kWmmBodyMin = 4 + IEEE80211_TSPEC_ELEMENT_LEN;  // category, action, token, status, TSPEC
constexpr ULONG kBufFlagSmps = 0x800;
// Marks a traffic identifier without a stream. It lies above 7, the highest user priority, so a
// test for more than 7 also catches it.
constexpr UCHAR kNoStream = 0xFF;

// Access category of a user priority.
ULONG up_to_ac(ULONG up) {
  // Indexed by user priority, with 0 for best effort, 1 for background, 2 for video and 3 for
  // voice. Priority 6 gives 3; the mask keeps the index within the table.
  static const UCHAR kAc[8] = {0, 1, 1, 0, 2, 2, 3, 3};
  return kAc[up & 7];
}

bool vap_running(const ieee80211_vap* vap) {
  return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
}

bool ht_peer(const ieee80211_node* ni) {
  return (ni->ni_flags & IEEE80211_NODE_HT) && !(ni->ni_flags & kNodeHtSuspended);
}

NTSTATUS too_short(ieee80211_vap* vap) {
  // A body that is too short is reported to the caller as an error, unlike an unknown action,
  // which invalid() counts but returns as 0.
  mgmt_note(vap, 25, "ie too short\n");
  vap->iv_stats.is_rx_discard++;
  return MGMT_STATUS_INVALID_PARAMETER;
}

NTSTATUS invalid(ieee80211_vap* vap, const char* text) {
  mgmt_note(vap, 5, "%s", text);
  vap->iv_stats.is_rx_discard++;
  return 0;
}

void to_u11(ieee80211_vap* vap, ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs) {
  // Without an attached iv_u11 the frame is dropped silently.
  if (ReadPointerAcquire(&vap->iv_u11) != nullptr) ieee80211_U11_input_action_frame(vap, ni, buf, rs);
}

// A channel switch announced in an action frame: only from the vap's own BSS while it runs.
void recv_chswitch(ieee80211_node* ni, const UCHAR* wh, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  if (!vap_running(vap)) return;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // The sender must be the very node the vap has as its BSS, and the third address must match that
  // BSSID too. The reference is held only for this comparison.
  const bool own = bss != nullptr && bss == ni && mgmt_addr_eq(wh + 16, bss->ni_bssid);
  if (bss != nullptr) ieee80211_free_node(bss);
  // The elements are parsed first, and the switch is started only when parsing returns 0.
  if (own && ieee80211_process_csa_ecsa_ie(ni, body, len) == 0) ieee80211_mlme_recv_csa(ni, 60000, 1);
}

NTSTATUS recv_ba(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const bool ht = ht_peer(ni);
  switch (body[1]) {
    case 0: {  // ADDBA request
      // Nine bytes cover category, action, token, parameters, time-out and starting sequence, two
      // bytes each for the last three.
      if (len < 9) return too_short(vap);
      const USHORT params = get16(body + 3);
      // Bits 2 to 5 hold the TID and bits 6 to 15 the buffer size: 0x1014 gives TID 5 and 64
      // frames.
      const ULONG tid = (params >> 2) & 0xF, bufsize = params >> 6;
      mgmt_note(vap, 5, "ADDBA request action mgt frame. TID %d, buffer size %d.\n", (int)tid, (int)bufsize);
      // Block acknowledgement belongs to the firmware: a peer we may not aggregate with is declined through the
      // radio, one we may is accepted when aggregation is on; no response of our own is built (the radio has no
      // request handler that would supply its fields).
      if (ic->ic_addba_setresponse != nullptr) {
        if (!ht)
          ic->ic_addba_setresponse(ni, tid, (ULONG)IEEE80211_STATUS_REQUEST_DECLINED);
        else if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_AMPDU) != 0)
          ic->ic_addba_setresponse(ni, tid, 0u);
      }
      return 0;
    }
    case 1:  // ADDBA response
      if (!ht) {
        mgmt_note(vap, 5, "ADDBA response frame ignored for non-HT association).\n");
        return 0;
      }
      if (len < 9) return too_short(vap);
      // The parameters sit two bytes further on than in the request, because the status code comes
      // before them.
      mgmt_note(vap, 5, "ADDBA response action mgt frame. TID %d, buffer size %d\n", (int)((get16(body + 5) >> 2) & 0xF),
                (int)(get16(body + 5) >> 6));
      return 0;
    case 2:  // DELBA
      if (!ht) {
        mgmt_note(vap, 5, "DELBA frame ignored for non-HT association)");
        return 0;
      }
      if (len < 6) return too_short(vap);
      // In a DELBA the TID is in bits 12 to 15 and the initiator in bit 11, unlike the ADDBA
      // layout.
      mgmt_note(vap, 5, "DELBA action mgt frame. TID %d, initiator %d, reason code %d.\n", (int)(get16(body + 2) >> 12),
                (int)((get16(body + 2) >> 11) & 1), (int)get16(body + 4));
      return 0;
    default: return invalid(vap, "Invalid BA action mgt frame.\n");
  }
}

NTSTATUS recv_ht(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  if (!ht_peer(ni)) {
    mgmt_note(vap, 5, "HT action mgt frame ignored for non-HT association).\n");
    return 0;
  }
  switch (body[1]) {
    case IEEE80211_ACTION_HT_TXCHWIDTH: {
      if (len < 3) return too_short(vap);
      const ULONG asked = body[2];
      // Cleared for each notice, so the mark tells whether this one changed the width.
      ni->ni_chwidth_changed = 0;
      if (asked <= 1) {
        // The peer announces only 20 MHz (0) or wider (1). A 1 therefore restores the peer's own
        // maximum: with ni_maxchwidth at 2 the width becomes 2. Values above 1 leave the width
        // alone.
        const ULONG width = asked == 0 ? 0 : ni->ni_maxchwidth;
        if (width != ni->ni_chwidth) {
          // The width is stored before the radio is told and the link rate is read, since both
          // receive only the node.
          ni->ni_chwidth = width;
          ni->ni_chwidth_changed = 1;
          if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(ni);
          ULONG rx = 0, tx = 0;
          mlme_get_linkrate(ni, &rx, &tx);
          // The event takes the transmit rate first, while mlme_get_linkrate fills in the receive
          // rate first.
          mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_link_speed, tx, rx);
        }
      }
      mgmt_note(vap, 5, "HT txchwidth action mgt frame. Width %d (%s).\n", (int)asked,
                ni->ni_chwidth_changed ? "new" : "no change");
      return 0;
    }
    case IEEE80211_ACTION_HT_SMPS: {
      if (vap->iv_opmode != IEEE80211_M_HOSTAP) {
        mgmt_note(vap, 5, "HT SM pwrsave request ignored for non-AP).\n");
        return 0;
      }
      if (len < 3) return too_short(vap);
      const UCHAR ctl = body[2];
      // Bits 2 and 3 of the HT capabilities hold the power-save mode: 0 static, 1 dynamic, 3 off.
      const ULONG field = (ni->ni_htcap >> 2) & 3;
      ULONG want, change;
      // Bit 0 of the control byte enables power save and bit 1 selects the dynamic mode. With
      // ni_htcap at 0x000C, control 0x03 gives 0x0004 and control 0x01 gives 0x0000.
      if (!(ctl & 1)) {
        want = 3, change = IEEE80211_NODE_RATEUPD_SMPS;
      } else if (ctl & 2) {
        want = 1, change = IEEE80211_NODE_RATEUPD_DYN_SMPS;
      } else {
        want = 0, change = 0x2;
      }
      if (field != want) {
        ni->ni_htcap = (USHORT)((ni->ni_htcap & ~0x000Cu) | (want << 2));
        ni->ni_rate_update = (UCHAR)change;
      }
      // An update still marked from earlier is also passed on here, even when the mode itself did
      // not change.
      if (ni->ni_rate_update != 0) {
        ni->ni_rate_update |= IEEE80211_NODE_RATEUPD_RATES;
        ieee80211_update_noderates(ni);
      }
      return 0;
    }
    default: return invalid(vap, "Invalid HT action mgt frame.\n");
  }
}

NTSTATUS recv_wmm(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // This one length check covers all three actions, so the fixed offsets below may be read before
  // the action is known.
  if (len < kWmmBodyMin) return too_short(vap);
  const UCHAR* tspec = body + 4;
  // The TSPEC starts at body + 4 and has 8 bytes of header, so its traffic information begins at
  // body[12]. Bytes 0x0C and 0x30 there give TID 6 and priority 6, which is access category 3.
  const ULONG tid = (body[12] >> 1) & 0xF;
  const ULONG up = (body[13] >> 3) & 0x7;
  const ULONG ac = up_to_ac(up);
  switch (body[1]) {
    case 0: return 0;  // ADDTS request: an access point of this stack admits nothing itself
    case 1: {          // ADDTS response
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "------receive response of ADDTS\n");
      const UCHAR status = body[3];
      if (status == 0) {
        // On success the TSPEC is saved and processed only when ic_wmmac is set; the action flag
        // is raised in either case.
        if (ic->ic_wmmac) ieee80211_save_tspec(vap, tspec);
        wlan_set_radio_action_flag(ic, 1);
        if (ic->ic_wmmac) ieee80211_process_tspec_ie(ni, tspec);
        return 0;
      }
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "------status code of response of addts=%d\n", (int)status);
      // A refusal clears the admission only while the action flag is down.
      if (!ic->ic_action_flag && ic->ic_wmmac) {
        ic->ic_ac_admitted[ac] = 0;
        // The TID field has four bits and can reach 15, but only 0 to 7 have an entry in the
        // table.
        if (tid <= 7) ic->ic_tid_up[tid] = kNoStream;
      }
      if (!ic->ic_wmmac) wlan_set_radio_action_flag(ic, 0);
      return 0;
    }
    case 2: {  // DELTS
      if (!ic->ic_wmmac) return 0;
      std::memset(ic->ic_tspec, 0, sizeof(ic->ic_tspec));
      wlan_set_radio_action_flag(ic, 0);
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "------have received delts from ap, tid=%d, up=%d\n", (int)tid,
                           (int)up);
      ic->ic_ac_admitted[ac] = 0;
      if (tid <= 7) {
        if (ic->ic_tid_up[tid] == kNoStream)
          ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "some error has occured, this tid has not been established\n");
        else
          ic->ic_tid_up[tid] = kNoStream;
      }
      // The hook runs after the tables are cleared and gets the access category worked out from
      // the frame.
      if (ic->ic_wmm_delts != nullptr) ic->ic_wmm_delts(vap, ac);
      return 0;
    }
    default: return invalid(vap, "Invalid WME action mgt frame.\n");
  }
}

NTSTATUS recv_vht(ieee80211_node* ni, const UCHAR* body, ULONG len, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  switch (body[1]) {
    case 0:  // compressed beamforming: traced only
      mgmt_note(vap, 5, "Receive a CBF frame.\n");
      // Nothing is kept from this frame, so a short one just ends the trace and is not counted as
      // a discard.
      if (len < 5) return 0;
      mgmt_note(vap, 5, "mimo control: nc_idx-%x nr_idx-%x channel_width-%x grouping-%x\n", body[2] & 7,
                (body[2] >> 3) & 7, (body[2] >> 6) & 3, body[3] & 3);
      mgmt_note(vap, 5, "            : cb_info-%x fb_type-%x remaining_fb_seg-%x first_fb_seg-%x\n", (body[3] >> 2) & 1,
                (body[3] >> 3) & 1, (body[3] >> 4) & 7, (body[3] >> 7) & 1);
      mgmt_note(vap, 5, "            : sounding_dialog_token_number-%x\n", body[4] >> 2);
      return 0;
    case 1:  // group ID management: the 8-byte membership array, then the 16-byte user-position array
      // The body needs 26 bytes: 2 for category and action, 8 for membership and 16 for positions.
      // The second array therefore starts at body + 10.
      if (len < 2 + 8 + 16) return too_short(vap);
      ieee80211_parse_membership_status(ni, body + 2, (void*)(ULONG_PTR)subtype);
      ieee80211_parse_user_position(ni, body + 10, (void*)(ULONG_PTR)subtype);
      return 0;
    case 2:  // operating mode notification
      if (len < 3) return too_short(vap);
      ieee80211_parse_opmode(ni, body[2], subtype);
      return 0;
    default: return invalid(vap, "Invalid VHT action mgt frame.\n");
  }
}

NTSTATUS recv_sa_query(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  if (len < 4) return too_short(vap);  // category, action, the 16-bit transaction identifier
  const USHORT id = get16(body + 2);
  mgmt_note(vap, 5, "Received SA_Query action frame with action 0x%2X id 0x%2X\n", (ULONG)body[1], (ULONG)id);
  const bool station = vap->iv_opmode == IEEE80211_M_STA;
  // Only a station takes responses, as the answer to its own query; in other modes they fall
  // through and are ignored.
  if (station && body[1] == IEEE80211_ACTION_SA_QUERY_RSP) {
    ieee80211_recv_sa_query_rsp(vap, body, len);
    return 0;
  }
  if (body[1] != IEEE80211_ACTION_SA_QUERY_REQ) return 0;
  // An access point (or group owner) answers its associated stations that protect management frames with it: such
  // a station asks after an unprotected deauthentication or disassociation, and leaves when no answer comes.
  const bool answers =
      station || (vap->iv_opmode == IEEE80211_M_HOSTAP && ni->ni_associd != 0 && mgmt_is_pmf_enabled(vap, ni) != 0);
  if (!answers) return 0;
  // The identifier goes back unchanged as arg1, which lets the peer match the response to its
  // request.
  ieee80211_action_mgt_args args{IEEE80211_ACTION_CAT_SA_QUERY, IEEE80211_ACTION_SA_QUERY_RSP, id, 0, 0};
  ieee80211_send_action(ni, &args, nullptr);
  return 0;
}

}  // namespace

NTSTATUS ieee80211_recv_action(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // This guarantees the category and action bytes, which the handlers read without checking again.
  if (buf->length < kHdrLen + 2) return too_short(vap);
  const UCHAR* wh = buf->data;
  const UCHAR* body = wh + kHdrLen;
  const ULONG len = buf->length - kHdrLen;
  const UCHAR cat = body[0], act = body[1];
  // Public action frames may come from outside the BSS, so they skip the BSSID comparison.
  if (cat != IEEE80211_ACTION_CAT_PUBLIC && !mgmt_addr_eq(wh + 16, ni->ni_bssid)) {
    mgmt_note(vap, 27, "action frame not in same BSS\n");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const bool running = vap_running(vap);
  // A vap that is not up drops everything but public frames here; the public case below narrows
  // those further.
  if (!running && cat != IEEE80211_ACTION_CAT_PUBLIC) {
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const bool unicast = mgmt_addr_eq(wh + 4, vap->iv_myaddr);
  // A frame to the radio's own address counts as group traffic when the vap's address differs, so
  // it too must be one of the kinds in group_ok.
  const bool group = mgmt_addr_eq(wh + 4, ic->ic_myaddr) || mgmt_is_group(wh + 4);
  const bool group_ok = (cat == 10 && act == 10) || (cat == IEEE80211_ACTION_CAT_SPECTRUM && (act == 1 || act == 4)) ||
                        cat == IEEE80211_ACTION_CAT_HT || cat == IEEE80211_ACTION_CAT_VHT;
  if (!unicast && !(group && group_ok)) return MGMT_STATUS_INVALID_PARAMETER;
  // Counted only from here on, so frames refused by the checks above do not appear in this total.
  vap->iv_rx_action++;
  mgmt_note(vap, 5, "Action mgt frame (cat %d, act %d).\n", (int)cat, (int)act);
  // Higher categories, such as the vendor-specific 127, are counted as discards but return 0, like
  // unknown ones in the default case.
  if (cat > kCatMax) {
    mgmt_note(vap, 5, "Action mgt frame has invalid category %d.\n", (int)cat);
    vap->iv_stats.is_rx_discard++;
    return 0;
  }
  switch (cat) {
    case IEEE80211_ACTION_CAT_SPECTRUM:
      if (act == IEEE80211_ACTION_CHSWITCH) recv_chswitch(ni, wh, body, len);
      return 0;
    case IEEE80211_ACTION_CAT_QOS:
      // The frame is counted as a discard and its trace written, yet it is still passed on; the
      // return value of invalid() is not used.
      invalid(vap, "QoS action mgt frames not supported.\n");
      to_u11(vap, ni, buf, rs);
      return 0;
    case IEEE80211_ACTION_CAT_BA: return recv_ba(ni, body, len);
    case IEEE80211_ACTION_CAT_PUBLIC:
      // While the vap is not up, only public actions 10 to 13 are let through, and these go to
      // to_u11.
      if (!running && (act < 10 || act > 13)) {
        vap->iv_stats.is_rx_discard++;
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      if (act == IEEE80211_ACTION_2040_COEX) {
        mgmt_note(vap, 5, "Received Coex Category, action %d.\n", (int)act);
        ieee80211_recv_2040_coex(ni, body, len);
      } else if (act == IEEE80211_ACTION_CHSWITCH) {
        recv_chswitch(ni, wh, body, len);
      } else if ((act >= 10 && act <= 13) || act == 15) {
        to_u11(vap, ni, buf, rs);
      } else {
        mgmt_note(vap, 5, "Recieved unknown public action %d.\n", (int)act);
      }
      return 0;
    case 5:
    case 10:
    case 11: to_u11(vap, ni, buf, rs); return 0;
    case IEEE80211_ACTION_CAT_HT: return recv_ht(ni, body, len);
    case IEEE80211_ACTION_CAT_SA_QUERY: return recv_sa_query(ni, body, len);
    case IEEE80211_ACTION_CAT_WMM: return recv_wmm(ni, body, len);
    case IEEE80211_ACTION_CAT_VHT: return recv_vht(ni, body, len, subtype);
    default:
      mgmt_note(vap, 5, "Action mgt frame has invalid category %d.\n", (int)cat);
      vap->iv_stats.is_rx_discard++;
      return 0;
  }
}

// ----- Send --------------------------------------------------------------------------------------------------------

namespace {

// The WMM bookkeeping of a station around the ADDTS request and DELTS it sends; the element is the TSPEC just
// written into the frame. A DELTS naming no established stream still goes out, with 0xC000000D as the result.
NTSTATUS wmm_sent(ieee80211_vap* vap, UCHAR action, const UCHAR* element) {
  ieee80211_radio* ic = vap->iv_ic;
  // Byte 8 of the element is the first behind its header, the same byte recv_wmm reads as
  // body[12].
  const ULONG tid = (element[8] >> 1) & 0xF;
  if (action == 0) {
    // Without ic_wmmac the request itself is remembered: TID 7 goes to slot 0 and any other TID to
    // slot 1.
    if (!ic->ic_wmmac) std::memcpy(ic->ic_tspec[tid == 7 ? 0 : 1], element, IEEE80211_TSPEC_ELEMENT_LEN);
    return 0;
  }
  if (action != 2) return 0;
  NTSTATUS rc = 0;
  std::memset(ic->ic_tspec, 0, sizeof(ic->ic_tspec));
  if (ic->ic_wmmac) {
    // The test comes before the table lookup, because a four-bit TID could index past the eight
    // entries.
    if (tid > 7) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "------invalid traffic id %d from received buffer\n", (int)tid);
      rc = MGMT_STATUS_INVALID_PARAMETER;
    } else if (ic->ic_tid_up[tid] > 7) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "------traffic id %d has not effetive UP\n", (int)tid);
      rc = MGMT_STATUS_INVALID_PARAMETER;
      ic->ic_tid_up[tid] = kNoStream;
    } else {
      // The access category comes from the priority stored at admission, so it must be read before
      // the entry is reset.
      const ULONG ac = up_to_ac(ic->ic_tid_up[tid]);
      if (ic->ic_wmm_delts != nullptr) ic->ic_wmm_delts(vap, ac);
      ic->ic_tid_up[tid] = kNoStream;
      ic->ic_ac_admitted[ac] = 0;
    }
  }
  // Reached for a DELTS with or without a matching stream, so the action flag is dropped in both
  // cases.
  wlan_set_radio_action_flag(ic, 0);
  return rc;
}

ULONG radio_width(ieee80211_radio* ic) {
  // Without the hook or a current channel the width is reported as 0.
  return ic->ic_get_chan_width != nullptr && ic->ic_curchan != nullptr ? (ULONG)ic->ic_get_chan_width(ic->ic_curchan)
                                                                       : 0;
}

// Whether the request can be built at all (a refusal takes no buffer).
NTSTATUS check_request(ieee80211_node* ni, const ieee80211_action_mgt_args* a, PVOID data) {
  ieee80211_vap* vap = ni->ni_vap;
  switch (a->category) {
    case IEEE80211_ACTION_CAT_QOS:
      mgmt_note(vap, 5, "QoS action mgt frames not supported.\n");
      return MGMT_STATUS_INVALID_PARAMETER;
    case IEEE80211_ACTION_CAT_BA:
      if (a->action <= 2) return 0;
      mgmt_note(vap, 5, "Invalid BA action mgt frame\n");
      return MGMT_STATUS_INVALID_PARAMETER;
    case IEEE80211_ACTION_CAT_PUBLIC:
      if (vap->iv_opmode != IEEE80211_M_STA) {
        mgmt_note(vap, 5,
                  "vap->iv_opmode != IEEE80211_M_STA, currently only STA send IEEE80211_ACTION_CAT_PUBLIC action "
                  "frame.\n");
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      // Coexistence frames are the one public kind sent here, so disabling coexistence refuses the
      // whole category.
      if (vap->iv_ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE) return MGMT_STATUS_INVALID_PARAMETER;
      if (a->action != IEEE80211_ACTION_2040_COEX) {
        mgmt_note(vap, 5, "Action mgt frame has invalid action %d\n", (int)a->action);
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      // The channel report's length byte counts the operating class too; its channels come from the buffer.
      if (a->arg3 > 254 || (a->arg3 != 0 && data == nullptr)) return MGMT_STATUS_INVALID_PARAMETER;
      return 0;
    case IEEE80211_ACTION_CAT_HT:
      if (a->action <= 1) return 0;
      mgmt_note(vap, 5, "Invalid HT action mgt frame\n");
      return MGMT_STATUS_INVALID_PARAMETER;
    case IEEE80211_ACTION_CAT_SA_QUERY: return 0;
    case IEEE80211_ACTION_CAT_WMM:
      if (a->action > 2) {
        mgmt_note(vap, 5, "Invalid TSPEC action mgt frame\n");
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      // The sender copies the TSPEC out of data, so a null pointer is refused for all three
      // actions.
      return data != nullptr ? 0 : MGMT_STATUS_INVALID_PARAMETER;
    case IEEE80211_ACTION_CAT_VHT:
      // arg1 is the group ID, and 64 groups fill the 8-byte membership array exactly.
      if (a->action == 1 && a->arg1 < 64) return 0;
      if (a->action == 2) return 0;
      mgmt_note(vap, 5, "Invalid VHT action mgt frame\n");
      return MGMT_STATUS_INVALID_PARAMETER;
    default:
      mgmt_note(vap, 5, "Action mgt frame has invalid category %d\n", (int)a->category);
      return MGMT_STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

NTSTATUS ieee80211_send_action(ieee80211_node* ni, ieee80211_action_mgt_args* a, PVOID data) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // Checked before a frame is allocated, so a refusal leaves no buffer to release.
  NTSTATUS rc = check_request(ni, a, data);
  if (rc != 0) return rc;
  UCHAR* frm = nullptr;
  mgmt_buf* buf = ieee80211_alloc_mgmt_frame(ni, MGMT_FC0_ACTION, &frm, 0);
  if (buf == nullptr) {
    if (a->category == IEEE80211_ACTION_CAT_BA && a->action == 2)
      mgmt_note(vap, 5, "%s:error while sending delba\n", __func__);
    return MGMT_STATUS_NO_RESOURCES;
  }
  UCHAR* p = frm;
  *p++ = a->category;
  *p++ = a->action;
  NTSTATUS result = 0;
  switch (a->category) {
    case IEEE80211_ACTION_CAT_BA: {
      // The block-acknowledgement parameters belong to the firmware; the radio supplies none here, so the
      // parameter set, timeout and sequence fields go out as zero.
      const ULONG tid = a->arg1 & 0xF;
      if (a->action == 0) {
        *p++ = (UCHAR)((tid + 1) & 0xFF);
        // Six bytes for parameters, time-out and sequence follow a token of TID + 1, which runs
        // from 1 to 16 and is therefore never 0.
        std::memset(p, 0, 6);
        p += 6;
        mgmt_note(vap, 5, "ADDBA request action mgt frame. TID %d, buffer size %d.\n", (int)tid, 0);
      } else if (a->action == 1) {
        // Seven bytes cover the token, status, parameters and time-out.
        std::memset(p, 0, 7);
        p += 7;
        mgmt_note(vap, 5, "ADDBA response action mgt frame. TID %d, buffer size %d, status %d\n", (int)tid, 0, 0);
      } else {
        const ULONG initiator = a->arg2 & 1;
        // TID 5 with initiator 1 gives (1 | 10) << 11 = 0x5800, which recv_ba reads back as TID 5
        // and initiator 1.
        put16(p, ((initiator | tid << 1) << 11) & 0xFFFF);
        put16(p + 2, a->arg3 & 0xFFFF);
        p += 4;
        mgmt_note(vap, 5, "DELBA action mgt frame. TID %d, initiator %d, reason %d\n", (int)tid, (int)initiator,
                  (int)(a->arg3 & 0xFFFF));
      }
      break;
    }
    case IEEE80211_ACTION_CAT_PUBLIC:
      *p++ = IEEE80211_ELEMID_2040_COEXT;
      *p++ = 1;
      *p++ = (UCHAR)((a->arg1 & 1) << 2);  // 20 MHz BSS width request
      *p++ = IEEE80211_ELEMID_2040_INTOL;
      *p++ = (UCHAR)(a->arg3 + 1);
      *p++ = (UCHAR)a->arg2;
      // data may be null when no channels are listed, so the copy is skipped then.
      if (a->arg3 != 0) std::memcpy(p, data, a->arg3);
      p += a->arg3;
      mgmt_note(vap, 5, "HT 2040 coexist action mgt frame.\n");
      break;
    case IEEE80211_ACTION_CAT_HT:
      if (a->action == IEEE80211_ACTION_HT_TXCHWIDTH) {
        *p++ = radio_width(ic) == 1 ? 1 : 0;
        mgmt_note(vap, 5, "HT txchwidth action mgt frame. Width %d.\n", (int)p[-1]);
      } else {
        *p++ = (UCHAR)((a->arg1 & 1) | (a->arg2 & 1) << 1);
        // The control byte just written has arg1 as the enable bit and arg2 as the dynamic bit, so
        // 1 and 1 give 0x03, matching what recv_ht decodes.
        buf->flags |= kBufFlagSmps;
        mgmt_note(vap, 5, "HT mimo pwr save action mgt frame.\n");
      }
      break;
    case IEEE80211_ACTION_CAT_SA_QUERY:
      put16(p, a->arg1 & 0xFFFF);
      p += 2;
      break;
    case IEEE80211_ACTION_CAT_WMM: {
      *p++ = (UCHAR)a->arg1;
      *p++ = (UCHAR)a->arg2;
      // Kept because p moves past the element, and wmm_sent needs its start.
      UCHAR* element = p;
      // The caller's element must be complete: its first 8 header bytes are skipped, and the rest
      // is passed on as the content.
      p = ieee80211_add_wmeinfo(p, ni, 2, static_cast<const UCHAR*>(data) + 8, IEEE80211_TSPEC_ELEMENT_LEN - 8);
      // A failure here does not stop the frame; it is held in result until the frame has been
      // sent.
      if (vap->iv_opmode == IEEE80211_M_STA) result = wmm_sent(vap, a->action, element);
      break;
    }
    case IEEE80211_ACTION_CAT_VHT:
      if (a->action == 1) {
        std::memset(p, 0, 24);
        // Group 18 sets bit 2 of membership byte 2.
        p[a->arg1 / 8] |= (UCHAR)(1u << (a->arg1 % 8));
        // Positions take two bits per group, 16 groups to a word. Group 18 with position 2 uses
        // the word at offset 12 and sets 2 << 4 = 0x20.
        UCHAR* word = p + 8 + 4 * (a->arg1 / 16);
        put32(word, get32(word) | (a->arg2 & 3) << (2 * (a->arg1 % 16)));
        p += 24;
      } else {
        ULONG rxs = 0;
        p = ieee80211_add_opmode(p, vap, &rxs);
        mgmt_note(vap, 5, "VHT Op Mode Notify action frame. Width %d Nss = %d\n", (int)radio_width(ic), (int)vap->iv_nss);
      }
      break;
    default: break;
  }
  // Measured from the start of the buffer, so the length includes the frame header as well as the
  // body.
  buf->length = (ULONG)(p - buf->data);
  rc = ieee80211_send_mgmt(vap, ni, buf, 0);
  // A send error takes precedence over the bookkeeping result of a DELTS.
  return rc != 0 ? rc : result;
}
