// Management frame receive: protection rules, the OS table and the vap's handler table, the per-subtype routines,
// and the received-SSID and peer-address bookkeeping of beacons and probe responses.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "core/driver_entry.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_table.h"

namespace {

// Takes a received management frame from its header checks to the routine for its subtype.
// ieee80211_recv_mgmt decrypts the frame where needed, then shows it to the OS table, to the vap's
// registered handlers and to the subtype routine, in that order. Authentication, deauthentication
// and disassociation are parsed here and handed to the MLME through mgmt_stack. The handler table
// is guarded by iv_lock, which is released around each handler call. Beacons and probe responses
// also feed the vap's SSID and peer lists.
constexpr ULONG kHdrLen = 24;

ULONG hdrspace(ieee80211_radio* ic) {
  // Padding rounds the header up to a multiple of four. 24 already is one, (24 + 3) & ~3 = 24, so
  // both branches give the same value for this header.
  return (ic->ic_state_flags & IEEE80211_STATE_HDR_PAD) ? ((kHdrLen + 3) & ~3u) : kHdrLen;
}

const char* subtype_name(ULONG subtype) {
  switch (subtype) {
    case 0x00: return "assoc_req";
    case 0x10: return "assoc_resp";
    case 0x20: return "reassoc_req";
    case 0x30: return "reassoc_resp";
    case 0x40: return "probe_req";
    case 0x50: return "probe_resp";
    case 0x80: return "beacon";
    case 0xA0: return "disassoc";
    case 0xB0: return "auth";
    case 0xC0: return "deauth";
    case 0xD0: return "action";
    case 0xE0: return "action_noack";
    default: return "mgmt";
  }
}

// Only prints the reason; a caller that wants the frame counted raises is_rx_discard itself.
void discard(ieee80211_vap* vap, ULONG category, ULONG subtype, const char* why) {
  mgmt_note(vap, category, "[%s] discard %s", subtype_name(subtype), why);
}

// The SSID comes from the vap's iv_last_bcn fields, not from the frame; the frame gives only the
// transmitter address at offset 10.
void note_ssid_and_peer(ieee80211_vap* vap, const UCHAR* wh, mgmt_rx_status* rs) {
  // A full table is searched before it restarts, so that a known SSID is refreshed rather than entered again.
  if (vap->iv_rx_ssid_count > 100) vap->iv_rx_ssid_count = 0;
  UCHAR slen = vap->iv_last_bcn_ssid_len <= 32 ? vap->iv_last_bcn_ssid_len : 32;
  bool found = false;
  for (ULONG i = 0; i < vap->iv_rx_ssid_count; ++i) {
    ieee80211_rx_ssid_entry* e = &vap->iv_rx_ssid[i];
    if (std::memcmp(e->ssid, vap->iv_last_bcn_ssid, slen) == 0) {
      // A known SSID gets fresh RSSI values for the first three chains; its length and chain mask
      // stay as first entered.
      if (rs != nullptr) std::memcpy(e->rssi, rs->rs_rssi_ctl, 3);
      found = true;
      break;
    }
  }
  if (!found) {
    // The table holds 100 entries. When it is full, the next new SSID goes into entry 0 and the
    // count becomes 1, so later searches no longer see the older entries.
    if (vap->iv_rx_ssid_count >= 100) vap->iv_rx_ssid_count = 0;
    ieee80211_rx_ssid_entry* e = &vap->iv_rx_ssid[vap->iv_rx_ssid_count];
    std::memset(e, 0, sizeof(*e));
    std::memcpy(e->ssid, vap->iv_last_bcn_ssid, slen);
    e->ssid_len = slen;
    if (rs != nullptr) {
      std::memcpy(e->rssi, rs->rs_rssi_ctl, 3);
      e->chains = rs->rs_chains;
    }
    vap->iv_rx_ssid_count++;
  }
  // The first desired SSID: a 32-bit length, then the bytes.
  ULONG dlen;
  // The length sits in a byte array, so it is copied out rather than read through a ULONG pointer.
  // A length of 0 compares no bytes and lets every SSID through to the peer list.
  std::memcpy(&dlen, vap->iv_des_ssid[0], sizeof(dlen));
  if (dlen > 32) dlen = 32;
  if (std::memcmp(vap->iv_last_bcn_ssid, vap->iv_des_ssid[0] + 4, dlen) != 0) return;
  // As above: a known address is looked for before a full list restarts.
  if (vap->iv_peer_count > 8) vap->iv_peer_count = 0;
  for (ULONG i = 0; i < vap->iv_peer_count; ++i) {
    if (mgmt_addr_eq(vap->iv_peers[i], wh + 10)) return;
  }
  // Eight addresses fit; a ninth new one restarts the list at slot 0.
  if (vap->iv_peer_count >= 8) vap->iv_peer_count = 0;
  mgmt_addr_copy(vap->iv_peers[vap->iv_peer_count], wh + 10);
  vap->iv_peer_count++;
}

// The shared body of both leave frames; `disassoc` picks the texts, the trace event and the MLME
// slot. Each rejection returns before the MLME is told, so the association is untouched by a frame
// refused here.
NTSTATUS recv_deauth_or_disassoc(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, bool disassoc) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = buf->data;
  ULONG len = buf->length;
  if (len < kHdrLen) return MGMT_STATUS_INVALID_PARAMETER;
  // Address 1 is at offset 4 and address 3, the BSSID, at 16. A unicast frame must match both the
  // vap's address and the node's BSSID; a group-addressed one skips both comparisons.
  if (!mgmt_is_group(wh + 4) && (!mgmt_addr_eq(wh + 4, vap->iv_myaddr) || !mgmt_addr_eq(wh + 16, ni->ni_bssid))) {
    discard(vap, 27, subtype, "frame not for me");
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  if (len - kHdrLen < 2) {
    discard(vap, 25, subtype, "ie too short\n");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  USHORT reason = get16(wh + kHdrLen);
  // A set Protected bit passes here because ieee80211_recv_mgmt has already decrypted such a
  // frame. Without the bit, only a group-addressed frame with a valid MMIE is accepted; a unicast
  // one cannot be.
  if (mgmt_is_pmf_enabled(vap, ni) && !(wh[1] & MGMT_FC1_PROTECTED)) {
    bool accepted = mgmt_is_group(wh + 4) && ieee80211_is_mmie_valid(vap, ni, wh, wh + len);
    if (!accepted) {
      // For these two reasons the peer is asked by SA Query whether the association still stands,
      // instead of the frame being dropped or obeyed. The result is 0 although the MLME is not
      // called.
      if (reason == 6 || reason == 7) {
        mgmt_note(vap, 31, disassoc ? "Received Unprotected Disassoc with reason %d\n"
                                    : "Received Unprotected Deauth with reason %d\n",
                  (int)reason);
        // Records which kind of frame started the query, and is set before the query is sent.
        vap->iv_sa_query_trigger = disassoc ? 1 : 0;
        ieee80211_sta_deauth_send_sa_query(ni);
        return 0;
      }
      discard(vap, 27, subtype, disassoc ? "disassoc frame is not encrypted\n" : "deauth frame is not encrypted");
      return MGMT_STATUS_INVALID_PARAMETER;
    }
  }
  char from[18];
  mgmt_note(vap, 31,
            disassoc ? "Received Disassoc from %s with reason %d\n" : "Received Deauth from %s with reason %d\n",
            ieee80211_mac_text(wh + 10, from), (int)reason);
  mgmt_trace_frame(disassoc ? &MpEtwEventDisassocRecv : &MpEtwEventDeauthRecv, vap, ni, wh + 10, wh + 16, &reason, 1);
  if (disassoc) {
    if (mgmt_stack.mlme_recv_disassoc != nullptr) mgmt_stack.mlme_recv_disassoc(ni, reason, buf);
  } else if (mgmt_stack.mlme_recv_deauth != nullptr) {
    mgmt_stack.mlme_recv_deauth(ni, reason, buf);
  }
  return 0;
}

NTSTATUS recv_auth_checked(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype);

// Robust action frames (IEEE 802.11 category table): every category but Public, HT, Unprotected WNM, TDLS,
// Self-protected, Unprotected DMG, VHT, S1G and Vendor-specific. A returned frame (bit 7 of the category) is
// judged by its category.
bool robust_action_category(UCHAR category) {
  // Bit 7 is masked off first: a returned category 0x84 becomes 4 and is judged as Public, hence
  // not robust.
  switch (category & 0x7F) {
    case 4: case 7: case 11: case 12: case 15: case 20: case 21: case 22: case 127: return false;
    default: return true;
  }
}

}  // namespace

// Protection is in force when both sides are capable, or when the vap requires it whatever the
// node says. With vap capabilities 0x80 and node capabilities 0 the answer is 0; with 0xC0 on the
// vap it is 1. A null node counts as not capable.
int mgmt_is_pmf_enabled(ieee80211_vap* vap, ieee80211_node* ni) {
  if ((vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE) && ni != nullptr &&
      (ni->ni_rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE)) {
    return 1;
  }
  return (vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_REQUIRED) ? 1 : 0;
}

// Takes the first free slot, a null handler marking it free. There is no search for duplicates:
// the same handler registered twice holds two slots, is called twice per frame and needs two
// unregister calls.
NTSTATUS ieee80211_register_mgmt_handler(ieee80211_vap* vap, void* arg, ieee80211_mgmt_handler_fn handler,
                                         UCHAR subtype) {
  NTSTATUS rc = MGMT_STATUS_NO_RESOURCES;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_MGMT_HANDLERS; ++i) {
    if (vap->iv_mgmt_handler[i] == nullptr) {
      vap->iv_mgmt_handler[i] = handler;
      vap->iv_mgmt_arg[i] = arg;
      vap->iv_mgmt_subtype[i] = subtype;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return rc;
}

NTSTATUS ieee80211_unregister_mgmt_handler(ieee80211_vap* vap, void* arg, ieee80211_mgmt_handler_fn handler,
                                           UCHAR subtype) {
  NTSTATUS rc = MGMT_STATUS_NOT_FOUND;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_MGMT_HANDLERS; ++i) {
    // Handler, argument and subtype must all match the registration. The null test keeps an empty
    // slot, whose fields are all zero, from counting as a match.
    if (vap->iv_mgmt_handler[i] == handler && handler != nullptr && vap->iv_mgmt_arg[i] == arg &&
        vap->iv_mgmt_subtype[i] == subtype) {
      vap->iv_mgmt_handler[i] = nullptr;
      vap->iv_mgmt_arg[i] = nullptr;
      vap->iv_mgmt_subtype[i] = 0;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return rc;
}

void ieee80211_deliver_mgmt_frame(ieee80211_node* ni, const UCHAR* wh, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_MGMT_HANDLERS; ++i) {
    ieee80211_mgmt_handler_fn h = vap->iv_mgmt_handler[i];
    if (h != nullptr && vap->iv_mgmt_subtype[i] == subtype) {
      void* arg = vap->iv_mgmt_arg[i];
      // The handler runs without the lock, so it may itself register or unregister. Slot and
      // argument are read before the release, and the scan goes on from the next index with the
      // table as it then stands.
      NdisReleaseSpinLock(&vap->iv_lock);
      h(ni, wh, subtype, arg);
      NdisAcquireSpinLock(&vap->iv_lock);
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

NTSTATUS ieee80211_recv_mgmt(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // Every later `length - kHdrLen` relies on this check, since the subtraction is unsigned and
  // would wrap for a shorter frame.
  if (buf->length < kHdrLen) {
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* wh = buf->data;
  // Frames that can be protected: disassociation, deauthentication and both kinds of action frame. (A protected
  // action no-ack frame is decrypted like any other: its body is no action until then.)
  const bool action = subtype == MGMT_FC0_ACTION || subtype == MGMT_FC0_ACTION_NOACK;
  bool robust = subtype == MGMT_FC0_DISASSOC || subtype == MGMT_FC0_DEAUTH || action;
  if (!((wh[1] & MGMT_FC1_PROTECTED) && robust)) {
    // The two bytes also guarantee that the action category read below lies within the frame.
    if (buf->length - kHdrLen < 2) {
      discard(vap, 25, subtype, "ie too short\n");
      vap->iv_stats.is_rx_discard++;
      return MGMT_STATUS_INVALID_PARAMETER;
    }
    // With protection in force, a robust action frame only counts when protected (IEEE 802.11w): anyone can
    // forge an unprotected one. A group-addressed one never has the Protected bit: it is signed with the
    // integrity group key instead (a channel switch announced to the whole BSS, for one).
    if (action && robust_action_category(wh[kHdrLen]) && mgmt_is_pmf_enabled(vap, ni) &&
        !(mgmt_is_group(wh + 4) && ieee80211_is_mmie_valid(vap, ni, wh, wh + buf->length))) {
      discard(vap, 28, subtype, "mfp frame is not protected\n");
      return MGMT_STATUS_INVALID_PARAMETER;
    }
  } else {
    // Index 1 counts frames to the broadcast address, index 0 all others, in both the decrypted
    // and the failed counters.
    int idx = mgmt_is_bcast(wh + 4) ? 1 : 0;
    mgmt_note(vap, 31, "Received MFP frame with Subtype 0x%2X\n", subtype);
    bool ok = mgmt_crypto_decap(ni, buf, hdrspace(ic), rs) != nullptr;
    // A successful decryption is not enough: without protection in force for this vap and node the
    // frame is counted as failed and refused. The length is tested again because decapsulation may
    // shorten the frame.
    if (ok && mgmt_is_pmf_enabled(vap, ni) && buf->length >= kHdrLen) {
      vap->iv_stats.mfp_decrypted[idx]++;
      // The data pointer is taken again, as decapsulation writes the cipher's view back into the
      // buffer.
      wh = buf->data;
    } else {
      vap->iv_stats.mfp_failed[idx]++;
      ni->ni_decrypt_fail++;
      mgmt_note(vap, 31, "Decrypt Error MFP frame with Subtype 0x%2X\n", subtype);
      return MGMT_STATUS_DECRYPT_FAILED;
    }
  }
  // The results of the OS table and of the subtype routines below are not used: once a frame gets
  // this far the answer is 0, even if its routine rejects it.
  mgmt_os_receive_mgmt(vap, buf, 0, subtype, rs);
  ieee80211_deliver_mgmt_frame(ni, wh, subtype);
  switch (subtype) {
    case MGMT_FC0_ASSOC_REQ:
    case MGMT_FC0_REASSOC_REQ:
      if (mgmt_stack.recv_asreq != nullptr) mgmt_stack.recv_asreq(ni, buf, subtype, rs);
      break;
    case MGMT_FC0_ASSOC_RESP:
    case MGMT_FC0_REASSOC_RESP:
      if (mgmt_stack.recv_asresp != nullptr) mgmt_stack.recv_asresp(ni, buf, subtype, rs);
      break;
    case MGMT_FC0_PROBE_REQ:
      if (mgmt_stack.recv_probereq != nullptr) mgmt_stack.recv_probereq(ni, buf, subtype, rs);
      break;
    case MGMT_FC0_PROBE_RESP:
    case MGMT_FC0_BEACON:
      ieee80211_recv_beacon(ni, buf, subtype, rs);
      break;
    case MGMT_FC0_DISASSOC: ieee80211_recv_disassoc(ni, buf, subtype); break;
    case MGMT_FC0_AUTH: ieee80211_recv_auth(ni, buf, subtype, rs); break;
    case MGMT_FC0_DEAUTH: ieee80211_recv_deauth(ni, buf, subtype); break;
    case MGMT_FC0_ACTION:
    case MGMT_FC0_ACTION_NOACK:
      if (mgmt_stack.recv_action != nullptr) mgmt_stack.recv_action(ni, buf, subtype, rs);
      break;
    default: break;
  }
  // Runs after the beacon routine and still reads the header through `wh`, so the buffer has to
  // remain valid across the calls above.
  if (subtype == MGMT_FC0_BEACON || subtype == MGMT_FC0_PROBE_RESP) note_ssid_and_peer(vap, wh, rs);
  return 0;
}

NTSTATUS ieee80211_recv_ctrl(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status*) {
  // Only access points act on control frames (PS-Poll); everyone else ignores them.
  if (ni->ni_vap->iv_opmode == IEEE80211_M_HOSTAP && mgmt_stack.recv_ctrl_ap != nullptr)
    mgmt_stack.recv_ctrl_ap(ni, buf, subtype);
  return 0;
}

// Decrypts a protected authentication frame, then settles which vap it belongs to before
// recv_auth_checked parses it. A frame for another access-point vap of the same radio can end the
// node's association here and continue on that vap.
NTSTATUS ieee80211_recv_auth(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  if (buf->length < kHdrLen) return MGMT_STATUS_INVALID_PARAMETER;
  if (buf->data[1] & MGMT_FC1_PROTECTED) {
    bool ok = mgmt_crypto_decap(ni, buf, hdrspace(vap->iv_ic), rs) != nullptr;
    // With the bit cleared, code that sees this buffer later does not take the plain body for an
    // encrypted one.
    if (ok && buf->length >= kHdrLen) buf->data[1] &= (UCHAR)~MGMT_FC1_PROTECTED;
  }
  // Checked again because decapsulation may have removed bytes.
  if (buf->length < kHdrLen) return MGMT_STATUS_INVALID_PARAMETER;
  const UCHAR* wh = buf->data;
  ieee80211_node* moved = nullptr;  // the other vap's BSS node, referenced while we use it
  if (!mgmt_addr_eq(wh + 4, vap->iv_myaddr)) {
    // The access-point vap of this radio the frame is addressed to, if any.
    struct Search {
      const UCHAR* addr;
      ieee80211_vap* found;
    } search{wh + 4, nullptr};
    wlan_iterate_vap_list(
        vap->iv_ic,
        [](void* arg, ieee80211_vap* v) {
          auto* q = static_cast<Search*>(arg);
          if (q->found == nullptr && v->iv_opmode == IEEE80211_M_HOSTAP && mgmt_addr_eq(v->iv_myaddr, q->addr))
            q->found = v;
        },
        &search);
    ieee80211_vap* other = search.found;
    // The BSS node is no single station and is never made to leave. Its frame falls through with
    // the vap unchanged, and recv_auth_checked discards it as addressed to someone else.
    const bool moving = other != nullptr && !ieee80211_is_bss_node(vap, ni);
    if (moving && mgmt_is_pmf_enabled(vap, ni)) {
      // Anyone can forge an unprotected authentication frame: a protected association is not ended by one.
      mgmt_note(vap, 31, "Station under management frame protection kept; authentication for another vap ignored\n");
      return 0;
    }
    if (moving) {
      // The station moved to another access-point vap of this radio: it leaves this one's association.
      mgmt_note(vap, 31, "Removing the node from the station node list\n");
      // The extra reference keeps the node alive past the leave, since its address is still needed
      // for the indication.
      ieee80211_ref_node(ni);
      if (_ieee80211_node_leave(ni)) {
        mgmt_deliver_disassoc_indication(vap, ni->ni_macaddr, 8);
      }
      ieee80211_free_node(ni);
      moved = ieee80211_ref_bss_node(other);
      if (moved == nullptr) {
        mgmt_note(vap, 31, "Unable to create new node after removing existing node.\n");
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      // From here the other vap's BSS node stands in for the station, so the address and BSSID
      // checks that follow compare against the new vap. Its reference is dropped only after the
      // frame is handled.
      ni = moved;
      vap = other;
    }
  }
  NTSTATUS rc = recv_auth_checked(ni, buf, subtype);
  if (moved != nullptr) ieee80211_free_node(moved);
  return rc;
}

namespace {

// Expects at least 24 bytes, which ieee80211_recv_auth has checked; the unsigned length arithmetic
// below depends on it.
NTSTATUS recv_auth_checked(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = buf->data;
  ULONG len = buf->length;
  if (!mgmt_addr_eq(wh + 4, vap->iv_myaddr) || !mgmt_addr_eq(wh + 16, ni->ni_bssid)) {
    discard(vap, 27, subtype, "frame not for me");
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  // Algorithm, sequence and status take two bytes each, so the elements start at offset 30 of the
  // frame.
  if (len - kHdrLen < 6) {
    discard(vap, 25, subtype, "ie too short\n");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* body = wh + kHdrLen;
  USHORT algo = get16(body), seq = get16(body + 2), status = get16(body + 4);
  char transmitter[18];
  mgmt_note(vap, 22, "Receive 802.11 Auth: vap=%p ni=%p Transmitter=%s algo=%u seq=%u status=%u\n", (void*)vap,
            (void*)ni, ieee80211_mac_text(wh + 10, transmitter), (ULONG)algo, (ULONG)seq, (ULONG)status);
  const USHORT fields[3] = {algo, seq, status};
  mgmt_trace_frame(&MpEtwEventAuthRecv, vap, ni, wh + 10, wh + 16, fields, 3);
  const UCHAR* ies = body + 6;
  ULONG ies_len = len - kHdrLen - 6;
  const UCHAR* challenge = nullptr;
  ULONG clen = 0;
  if (algo == 1) {
    if (ies_len >= 2) {
      // The element must fit after its two header bytes: with 130 bytes left a length of 128
      // passes and 129 is refused. Only the first element is examined for a challenge.
      if ((ULONG)ies[1] > ies_len - 2) {
        mgmt_note(vap, 22, "[%s] ie %d/%d too long\n", "shared key auth", (int)ies[0], (int)ies[1]);
        vap->iv_stats.is_rx_auth_fail++;
        return MGMT_STATUS_INVALID_PARAMETER;
      }
      if (ies[0] == IEEE80211_ELEMID_CHALLENGE) {
        challenge = ies + 2;
        clen = ies[1];
      }
    }
    // Messages 2 and 3 with status 0 must carry a non-empty challenge. Other sequence numbers, or
    // a failure status, go on to the MLME with a null challenge.
    if ((seq == 2 || seq == 3) && status == 0 && (challenge == nullptr || clen == 0)) {
      mgmt_note(vap, 22, "[%s] no challenge\n", "shared key auth");
      vap->iv_stats.is_rx_auth_fail++;
      return MGMT_STATUS_INVALID_PARAMETER;
    }
  }
  if (mgmt_stack.mlme_recv_auth != nullptr) {
    // `challenge` and `ies` point into the buffer's data, so they are good only as long as the
    // buffer is. With no bytes after the fixed fields, `ies` is passed as null.
    mgmt_stack.mlme_recv_auth(ni, algo, seq, status, challenge, clen, ies_len != 0 ? ies : nullptr, ies_len, buf);
  }
  return 0;
}

}  // namespace

NTSTATUS ieee80211_recv_deauth(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype) {
  return recv_deauth_or_disassoc(ni, buf, subtype, false);
}

NTSTATUS ieee80211_recv_disassoc(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype) {
  return recv_deauth_or_disassoc(ni, buf, subtype, true);
}
