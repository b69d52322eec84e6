// The 802.11 receive path. Every drop path frees the frame; every frame handed on belongs to its receiver.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"

namespace {

constexpr ULONG kVapRunning = IEEE80211_FEXT2_VAP_READY;  // in the vap state flags
constexpr ULONG kVapActive = IEEE80211_FEXT2_VAP_CONNECTED;

ULONGLONG now_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

ULONG rx_hdrspace(ieee80211_radio* ic, const UCHAR* wh) {
  ULONG h = mgmt_hdrsize(wh);
  if (ic->ic_state_flags & IEEE80211_STATE_HDR_PAD) h = (h + 3) & ~3u;
  return h;
}

// The header space of a frame at the vap's delivery stage: a vap that hands 802.11 frames up has had the padding
// taken out already (the header is then exactly its size), every other one keeps the radio's padding.
ULONG vap_hdrspace(ieee80211_vap* vap, const UCHAR* wh) {
  return vap->iv_deliver_80211 ? mgmt_hdrsize(wh) : rx_hdrspace(vap->iv_ic, wh);
}

bool is_qos_data(const UCHAR* wh) { return (wh[0] & 0x0C) == 0x08 && (wh[0] & 0x80) != 0; }

// A vap takes input while active (joining or running), or while its offload scan is in a state that wants the
// frames. Running alone would shut a joining station out of the very answers its join, authentication and
// association wait for; data still needs a running vap. A vap whose networks the firmware looks for on its own
// (offload scanning) takes the beacons the firmware reports for it.
bool vap_accepts_input(ieee80211_vap* vap) {
  return (ieee80211_vap_flags_ext2(vap) & (kVapRunning | kVapActive)) != 0 || wlan_scan_in_progress(vap) != 0 ||
         vap->iv_offload_scanning != 0;
}

// Station role check: the frame's BSSID must be the node's. Another BSS's beacons and probe responses still
// refresh their scan entries.
bool input_sta(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = buf->data;
  ULONG dir = wh[1] & 0x03;
  const UCHAR* bssid = (dir == 3 || ieee80211_is_bss_node(vap, ni)) ? wh + 10 : wh + 16;
  if (dir == 3 && buf->length < 30) return false;
  if (!mgmt_addr_eq(bssid, ni->ni_bssid)) {
    const ULONG subtype = wh[0] & 0xF0;
    if ((wh[0] & 0x0C) == MGMT_FTYPE_MGT && (subtype == MGMT_FC0_BEACON || subtype == MGMT_FC0_PROBE_RESP) &&
        rs != nullptr) {
      ieee80211_scan_entry* se = ieee80211_update_beacon_with_ref(ni, buf, wh, subtype, rs);
      if (se != nullptr) ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    }
    vap->iv_stats.is_rx_wrongbss++;
    return false;
  }
  if ((ieee80211_vap_flags_ext2(vap) & kVapRunning) && (wh[0] & 0xFC) != MGMT_FC0_PROBE_REQ && !vap->iv_bmiss_hold) {
    if (vap->iv_bmiss_count != 0) {
      mgmt_note(vap, 31, "Clear beacon miss. frm type=%02x, subtype=%02x\n", (ULONG)(wh[0] & 0x0C),
                (ULONG)(wh[0] & 0xF0));
      vap->iv_bmiss_count = 0;
      if (mgmt_stack.mlme_sta_reset_bmiss != nullptr) mgmt_stack.mlme_sta_reset_bmiss(vap);
    }
    if (!mgmt_is_group(wh + 4)) vap->iv_last_unicast = now_ms();
  }
  return true;
}

bool input_ap(ieee80211_node* ni, const UCHAR* wh, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ULONG type = wh[0] & 0x0C;
  ULONG dir = wh[1] & 0x03;
  if (dir == 0 && type != MGMT_FTYPE_CTL && len < 24) return false;
  const UCHAR* bssid = (dir != 0 || type == MGMT_FTYPE_CTL) ? wh + 4 : wh + 16;
  bool ok = mgmt_addr_eq(bssid, vap->iv_myaddr) || (mgmt_is_bcast(bssid) && wh[0] == MGMT_FC0_BEACON);
  if (!ok) {
    vap->iv_stats.is_rx_wrongbss++;
    return false;
  }
  return type != MGMT_FTYPE_DATA;
}

// WDS link role check: data and control frames carry four addresses, and address 1 is the BSS's or broadcast.
bool input_wds(ieee80211_node* ni, const UCHAR* wh, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ULONG type = wh[0] & 0x0C;
  if ((type == MGMT_FTYPE_DATA || type == MGMT_FTYPE_CTL) && (wh[0] & 0xF0) != 0xC0 && len < 30) {
    vap->iv_stats.is_rx_tooshort++;
    return false;
  }
  if (!mgmt_is_bcast(wh + 4) && !mgmt_addr_eq(wh + 4, ni->ni_bssid)) {
    char a1[18], bssid[18];
    mgmt_note(vap, 31, "*** WDS *** WDS ADDR1 %s, BSSID %s\n", ieee80211_mac_text(wh + 4, a1),
              ieee80211_mac_text(ni->ni_bssid, bssid));
    vap->iv_stats.is_rx_wrongbss++;
    return false;
  }
  return true;
}

void node_seen(ieee80211_node* ni) { ni->ni_inact = ni->ni_inact_reload; }

// The data directions a role takes: its own one (From-DS for stations, To-DS for access points), four-address
// frames with WDS on; anything else is logged and counted.
bool data_dir_ok(ieee80211_vap* vap, ULONG dir, ULONG own) {
  if (dir == own) return true;
  if (dir == 3) {
    if (ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_WDS) return true;
    mgmt_note(vap, 31, "4-address data WDS not enabled\n");
  } else {
    mgmt_note(vap, 31, "Invalid dir 0x%x\n", dir);
  }
  vap->iv_stats.is_rx_wrongbss++;
  return false;
}

// A data frame delivered upward: the vap's unicast or multicast record, the radio's record of the current phy
// mode and the node's counters.
void count_rx_data(ieee80211_vap* vap, ieee80211_node* ni, ULONG len, int mcast) {
  ieee80211_radio* ic = vap->iv_ic;
  vap->iv_stats.is_rx_frames++;
  vap->iv_stats.is_rx_data[mcast ? 1 : 0]++;
  if (const USHORT mode = ic->ic_curmode; mode < IEEE80211_MODE_MAX) {
    ic->ic_phy_stats[mode].rx_frames++;
    ic->ic_phy_stats[mode].rx_bytes += len;
  }
  ni->ni_rx_frames++;
  ni->ni_rx_bytes += len;
}

}  // namespace

NTSTATUS ieee80211_vap_register_input_event(ieee80211_vap* vap, ULONG mask, ieee80211_input_event_fn fn, void* arg) {
  NTSTATUS rc = MGMT_STATUS_NO_RESOURCES;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_INPUT_EVENTS; ++i) {
    if (vap->iv_input_event[i] == nullptr) {
      vap->iv_input_event[i] = fn;
      vap->iv_input_event_mask[i] = mask;
      vap->iv_input_event_arg[i] = arg;
      vap->iv_input_events |= mask;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return rc;
}

void ieee80211_vap_deliver_input_event(ieee80211_vap* vap, ULONG event, const UCHAR* wh, ieee80211_node* ni,
                                       ULONG value) {
  if (!(vap->iv_input_events & event)) return;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < IEEE80211_MAX_INPUT_EVENTS; ++i) {
    ieee80211_input_event_fn fn = vap->iv_input_event[i];
    if (fn != nullptr && (vap->iv_input_event_mask[i] & event)) {
      void* arg = vap->iv_input_event_arg[i];
      NdisReleaseSpinLock(&vap->iv_lock);
      fn(vap, event, wh, ni, value, arg);
      NdisAcquireSpinLock(&vap->iv_lock);
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

ULONG mgmt_hdrsize(const UCHAR* wh) {
  ULONG type = wh[0] & 0x0C;
  if (type == MGMT_FTYPE_CTL) {
    switch (wh[0] & 0xF0) {
      case 0xC0:  // CTS
      case 0xD0:  // ACK
        return 10;
      default: return 16;
    }
  }
  ULONG h = 24;
  if (type == MGMT_FTYPE_DATA) {
    if ((wh[1] & 0x03) == 0x03) h += 6;
    if (wh[0] & 0x80) h += 2;
  }
  return h;
}

int ieee80211_input(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ULONG minlen = ic->ic_min_frame_len != 0 ? ic->ic_min_frame_len : 10;
  if (buf->length < minlen || buf->length < 10) {
    mgmt_note(vap, 31, "frame length too short: %u", buf->length);
    vap->iv_stats.is_rx_tooshort++;
    mgmt_buf_free(buf);
    return MGMT_RX_TOO_SHORT;
  }
  UCHAR* wh = buf->data;
  ULONG type = wh[0] & 0x0C;
  ULONG subtype = wh[0] & 0xF0;
  // Another protocol version, or the reserved frame type: not ours to read.
  if ((wh[0] & 0x03) != 0 || type == 0x0C) {
    vap->iv_stats.is_rx_discard++;
    mgmt_buf_free(buf);
    return (int)type;
  }
  // Every field read below must lie inside the frame: the full header of a data or management frame.
  if (buf->length < mgmt_hdrsize(wh)) {
    vap->iv_stats.is_rx_tooshort++;
    mgmt_buf_free(buf);
    return MGMT_RX_TOO_SHORT;
  }
  buf->ni = ni;
  if (vap->iv_opmode == IEEE80211_M_IBSS && ic->ic_ibss_option && type == MGMT_FTYPE_DATA && (wh[1] & 0x03) == 0x01) {
    // An IBSS peer's To-DS data frame becomes a frame without DS bits.
    UCHAR a1[6];
    mgmt_addr_copy(a1, wh + 4);
    mgmt_addr_copy(wh + 4, wh + 16);
    mgmt_addr_copy(wh + 16, a1);
    wh[1] &= (UCHAR)~0x03;
  }
  if (InterlockedCompareExchange(&vap->iv_rx_gate, 1, 0) != 0) {
    mgmt_buf_free(buf);
    return (int)type;
  }
  ULONG dir = wh[1] & 0x03;
  if (!vap_accepts_input(vap)) {
    if (type == MGMT_FTYPE_MGT && mgmt_addr_eq(wh + 4, vap->iv_myaddr) && vap->iv_input_filter != nullptr) {
      vap->iv_input_filter(vap, buf, subtype, 1, rs);
    }
    mgmt_note(vap, 31, "vap in not active, %s \n", "discard the frame");
    mgmt_buf_free(buf);
    InterlockedExchange(&vap->iv_rx_gate, 0);
    return (int)type;
  }
  if ((wh[1] & 0x03) == 0x03) ni->ni_wds_peer = 1;  // a four-address sender is a WDS peer
  bool check = ic->ic_bmiss_processing ||
               (type == MGMT_FTYPE_DATA && vap->iv_bsschan != nullptr && vap->iv_bsschan == ic->ic_curchan);
  // Control frames carry too few addresses for the station's check; access points and WDS links check them too.
  if (check && !(type == MGMT_FTYPE_CTL && vap->iv_opmode == IEEE80211_M_STA)) {
    bool ok;
    switch (vap->iv_opmode) {
      case IEEE80211_M_STA: ok = input_sta(ni, buf, rs); break;
      case IEEE80211_M_WDS: ok = input_wds(ni, wh, buf->length); break;
      case IEEE80211_M_BTAMP: ok = true; break;
      case IEEE80211_M_HOSTAP: ok = input_ap(ni, wh, buf->length); break;
      default: ok = false; break;
    }
    if (!ok) {
      mgmt_buf_free(buf);
      InterlockedExchange(&vap->iv_rx_gate, 0);
      return (int)type;
    }
  }
  if (rs != nullptr && rs->rs_rssi_valid) {
    if (!ni->ni_rssi_valid) {
      ni->ni_rssi_avg = rs->rs_rssi;
      ni->ni_rssi_valid = 1;
    } else {
      ni->ni_rssi_avg = (CHAR)(ni->ni_rssi_avg + rs->rs_rssi / 4 - ni->ni_rssi_avg / 4);
    }
  }
  if (type != MGMT_FTYPE_CTL && wh[0] != 0xC8) {
    ULONG idx;
    if (is_qos_data(wh)) {
      idx = wh[mgmt_hdrsize(wh) - 2] & 0x0F;
      if (idx >= 4) ic->ic_dup_tid_high++;
    } else {
      idx = type == MGMT_FTYPE_DATA ? 16 : 17;
    }
    USHORT seq = get16(wh + 22);
    if ((wh[1] & 0x08) && seq == ni->ni_rxseqs[idx]) {
      vap->iv_stats.is_rx_dup++;
      if (seq == ni->ni_last_dup[idx]) vap->iv_stats.is_rx_dup2++;
      ni->ni_last_dup[idx] = seq;
      mgmt_buf_free(buf);
      InterlockedExchange(&vap->iv_rx_gate, 0);
      return (int)type;
    }
    ni->ni_rxseqs[idx] = seq;
  }
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && (wh[0] & 0xFC) != MGMT_FC0_PROBE_REQ && !ieee80211_is_bss_node(vap, ni)) {
    UCHAR pm = (wh[1] & 0x10) ? 1 : 0;
    if (pm != ni->ni_pwrsave) {
      // The MLME keeps the node's flag with the vap's power-save count, and tells the P2P engine.
      if (mgmt_stack.radio_node_pwrsave != nullptr) mgmt_stack.radio_node_pwrsave(ni, pm);
      if (mgmt_stack.mlme_node_pwrsave != nullptr) mgmt_stack.mlme_node_pwrsave(ni, pm);
    }
  }
  switch (type) {
    case MGMT_FTYPE_DATA:
      if (!(ieee80211_vap_flags_ext2(vap) & kVapRunning)) {
        mgmt_buf_free(buf);
        break;
      }
      node_seen(ni);
      ieee80211_input_data(ni, buf, rs, subtype, dir);
      break;
    case MGMT_FTYPE_CTL:
      vap->iv_stats.is_rx_ctrl++;
      ieee80211_recv_ctrl(ni, buf, subtype, rs);
      mgmt_os_receive_data(vap, buf, MGMT_FTYPE_CTL, subtype, rs);
      break;
    default:
      if (subtype != MGMT_FC0_PROBE_REQ) node_seen(ni);
      if (subtype == MGMT_FC0_BEACON) ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_BEACON, wh, ni, 0);
      if (vap->iv_input_filter == nullptr || vap->iv_input_filter(vap, buf, subtype, 0, rs) == 0) {
        ieee80211_recv_mgmt(ni, buf, subtype, rs);
      }
      mgmt_os_receive_data(vap, buf, MGMT_FTYPE_MGT, subtype, rs);
      break;
  }
  InterlockedExchange(&vap->iv_rx_gate, 0);
  return (int)type;
}

int ieee80211_input_all(ieee80211_radio* ic, mgmt_buf* buf, mgmt_rx_status* rs) {
  int result = -1;
  const bool group_deauth = buf->length >= 10 && mgmt_is_bcast(buf->data + 4) &&
                            ((buf->data[0] & 0xFC) == MGMT_FC0_DEAUTH || (buf->data[0] & 0xFC) == MGMT_FC0_DISASSOC);
  // Each vap is taken with a reference on its BSS node while the vap list is locked, so that neither goes away
  // while the frame is with it.
  ieee80211_node* take[IEEE80211_MAX_ITER_VAPS];
  ULONG n = 0;
  bool overflow = false;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
    if (ieee80211_vap_flags_ext2(v) & IEEE80211_FEXT2_VAP_DELETED) continue;
    if (n == IEEE80211_MAX_ITER_VAPS) {
      overflow = true;
      break;
    }
    ieee80211_node* bss = ieee80211_ref_bss_node(v);
    if (bss != nullptr) take[n++] = bss;
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  // A vap takes the frame by the rule ieee80211_input applies, or for its input filter.
  ULONG kept = 0;
  for (ULONG i = 0; i < n; ++i) {
    ieee80211_vap* v = take[i]->ni_vap;
    bool skip = v->iv_opmode == IEEE80211_M_MONITOR || (!vap_accepts_input(v) && v->iv_input_filter == nullptr) ||
                (v->iv_opmode != IEEE80211_M_HOSTAP && group_deauth);
    if (skip) {
      ieee80211_free_node(take[i]);
    } else {
      take[kept++] = take[i];
    }
  }
  n = kept;
  if (overflow) ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "Max Vap count reached \n");
  for (ULONG i = 0; i < n; ++i) {
    mgmt_buf* b = buf;
    if (i + 1 < n) {
      b = ieee80211_mgmt_rx_buf_alloc(ic, buf->data, buf->length);
    }
    if (b != nullptr) result = ieee80211_input(take[i], b, rs);
    ieee80211_free_node(take[i]);
  }
  if (n == 0) mgmt_buf_free(buf);
  return result;
}

void ieee80211_input_data(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs, ULONG subtype, ULONG dir) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  UCHAR* wh = buf->data;
  if (rs != nullptr) {
    rs->rs_cryptodecapcount = 0;
    rs->rs_padspace = 0;
    rs->rs_qosdecapcount = 0;
  }
  const UCHAR* dst = (dir == 1 || dir == 3) ? wh + 16 : wh + 4;
  int mcast = mgmt_is_group(dst) ? 1 : 0;
  ULONG hdrspace = rx_hdrspace(ic, wh);
  if (buf->length < hdrspace) {
    mgmt_note(vap, 31, "Too small len=%d\n", (int)buf->length);
    vap->iv_stats.is_rx_tooshort++;
    mgmt_buf_free(buf);
    return;
  }
  if (hdrspace - mgmt_hdrsize(wh) >= 256) {
    mgmt_note(vap, 31, "Invalid pad %d\n", (int)(hdrspace - mgmt_hdrsize(wh)));
    vap->iv_stats.is_rx_tooshort++;
    mgmt_buf_free(buf);
    return;
  }
  if (rs != nullptr) rs->rs_padspace = (UCHAR)(hdrspace - mgmt_hdrsize(wh));
  // The vap's data stamps: last data and its bytes; a frame for someone (not broadcast, not null data) is traffic.
  vap->iv_stats.iv_last_data = now_ms();
  vap->iv_stats.is_rx_data_bytes += buf->length;
  if (!mgmt_is_bcast(dst) && subtype != 0x40 && subtype != 0xC0) vap->iv_stats.iv_last_traffic = now_ms();
  bool ok;
  switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
      ok = dir == 0;
      if (ok) ni->ni_last_data = now_ms();
      break;
    case IEEE80211_M_STA:
      ok = data_dir_ok(vap, dir, 2);
      if (ok && mcast && mgmt_addr_eq(dir == 3 ? wh + 24 : wh + 16, vap->iv_myaddr)) {
        char own[18];
        mgmt_note(vap, 31, "*** multicast echo *** sender address equals own address (%s) \n",
                  ieee80211_mac_text(vap->iv_myaddr, own));
        mgmt_note(vap, 31, "multicast echo dir 0x%x\n", dir);
        ok = false;
      }
      if (ok && dir == 3 && !ieee80211_is_bss_node(vap, ni)) {
        // A four-address frame relayed by someone else: the station behind address 4 is no longer ours.
        ieee80211_node* behind = ieee80211_find_node(&ic->ic_sta, wh + 24);
        if (behind != nullptr) {
          if (!mgmt_addr_eq(wh + 24, vap->iv_myaddr) && !ieee80211_is_bss_node(vap, behind))
            ieee80211_sta_leave(behind);
          ieee80211_free_node(behind);
        }
      }
      if (ok) {
        if (mcast) {
          if (!(wh[1] & 0x20)) ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_MCAST, nullptr, ni, 0);
        } else {
          ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_UNICAST, wh, ni, (wh[1] & 0x20) ? 1 : 0);
          if (is_qos_data(wh) && (wh[mgmt_hdrsize(wh) - 2] & 0x10)) {
            ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_EOSP, nullptr, ni, 0);
          }
        }
      }
      break;
    case IEEE80211_M_HOSTAP:
      ok = data_dir_ok(vap, dir, 1);
      if (ok && ieee80211_is_bss_node(vap, ni)) {
        mgmt_note(vap, 31, "Unknown src\n");
        ok = false;
        ieee80211_node* tmp = (ieee80211_vap_flags_ext2(vap) & kVapRunning) ? ieee80211_dup_bss(vap, wh + 10) : nullptr;
        if (tmp != nullptr) {
          ieee80211_send_deauth(tmp, 6);
          ieee80211_free_node(tmp);
        }
      } else if (ok && ni->ni_associd == 0) {
        mgmt_note(vap, 31, "Unassoc src\n");
        ok = false;
        ieee80211_send_disassoc(ni, 7);
      }
      break;
    case IEEE80211_M_WDS: ok = dir == 3; break;
    default: ok = false; break;
  }
  if (!ok) {
    vap->iv_stats.is_rx_discard++;
    mgmt_buf_free(buf);
    return;
  }
  // Read before decryption: reassembly learns from it whether a key was installed while this frame was decrypted.
  const LONG keygen = ReadAcquire(&vap->iv_rx_keygen);
  ieee80211_key* key = nullptr;
  if ((wh[1] & MGMT_FC1_PROTECTED) && !vap->iv_filters_off) {
    key = mgmt_crypto_decap(ni, buf, hdrspace, rs);
    if (key == nullptr || buf->length < hdrspace) {
      mgmt_note(vap, 31, "key is null\n");
      vap->iv_stats.is_rx_nokey++;
      mgmt_buf_free(buf);
      return;
    }
    wh = buf->data;
  }
  if (mgmt_os_receive_mgmt(vap, buf, MGMT_FTYPE_DATA, subtype, rs) != 0) {
    mgmt_buf_free(buf);
    return;
  }
  if (!mcast && !vap->iv_filters_off) {
    buf = ieee80211_defrag(ni, buf, hdrspace, key, keygen);
    if (buf == nullptr) {
      mgmt_note(vap, 31, "defarg failed\n");
      return;
    }
    wh = buf->data;
  }
  bool amsdu = is_qos_data(wh) && (wh[mgmt_hdrsize(wh) - 2] & 0x80);
  // The MIC covers the whole MSDU, so it is checked once the fragments are together.
  if (!mgmt_crypto_demic(key, buf, hdrspace, rs)) {
    mgmt_note(vap, 31, "demic error\n");
    mgmt_buf_free(buf);
    return;
  }
  if (vap->iv_deliver_80211) {
    ieee80211_rx_remove_qos_and_pad(vap, buf, hdrspace, rs);
    hdrspace = mgmt_hdrsize(buf->data);
  }
  if (subtype == 0x40 || subtype == 0xC0) {  // null data: counted, nothing to deliver
    vap->iv_stats.is_rx_nulldata++;
    mgmt_buf_free(buf);
    return;
  }
  if (amsdu) {
    ieee80211_amsdu_input(ni, buf, rs, mcast, subtype);
    return;
  }
  if (ieee80211_check_privacy_filters(ni, buf, mcast)) {
    mgmt_note(vap, 31, "privacy filter check failed");
    mgmt_buf_free(buf);
    return;
  }
  count_rx_data(vap, ni, buf->length, mcast);
  ieee80211_deliver_data(vap, buf, ni, rs, hdrspace, mcast, subtype);
}

mgmt_buf* ieee80211_defrag(ieee80211_node* ni, mgmt_buf* buf, ULONG hdrspace, const ieee80211_key* key,
                           LONG keygen) {
  ieee80211_vap* vap = ni->ni_vap;
  UCHAR* wh = buf->data;
  USHORT seq = get16(wh + 22);
  ULONG fragno = seq & 0x0F;
  bool more = (wh[1] & 0x04) != 0;
  if (fragno == 0 && !more && ni->ni_rxfrag == nullptr) return buf;
  if (ni->ni_table == nullptr) {
    mgmt_buf_free(buf);
    return nullptr;
  }
  int waits = 0;
  while (InterlockedCompareExchange(&ni->ni_rxfrag_lock, 1, 0) != 0) {
    if (++waits > MGMT_DEFRAG_WAITS) {
      // The slot stays busy: this fragment is dropped rather than touching the pending one without the slot.
      mgmt_buf_free(buf);
      return nullptr;
    }
    KeStallExecutionProcessor(10);
  }
  ni->ni_rxfragstamp = now_ms();
  mgmt_buf* pending = ni->ni_rxfrag;
  // A key installed since this fragment's decryption began leaves unknown which material decrypted it: the fragment
  // goes, and with it the train (which is older still). (The slot's interlocked exchange above orders the
  // decryption's reads of the key before this read.)
  if (ReadAcquire(&vap->iv_rx_keygen) != keygen) {
    if (pending != nullptr) mgmt_buf_free(pending);
    ni->ni_rxfrag = nullptr;
    mgmt_buf_free(buf);
    InterlockedExchange(&ni->ni_rxfrag_lock, 0);
    return nullptr;
  }
  if (pending != nullptr) {
    const UCHAR* ph = pending->data;
    USHORT pseq = get16(ph + 22);
    // Every fragment of one MSDU is protected alike, by the same key, and no key was installed since the first:
    // a plaintext fragment never joins protected ones (nor the other way round).
    bool continues = (pseq >> 4) == (seq >> 4) && fragno == (ULONG)(pseq & 0x0F) + 1 && mgmt_addr_eq(ph + 4, wh + 4) &&
                     mgmt_addr_eq(ph + 10, wh + 10) && (ph[1] & MGMT_FC1_PROTECTED) == (wh[1] & MGMT_FC1_PROTECTED) &&
                     ni->ni_rxfrag_key == key && ni->ni_rxfrag_keygen == keygen;
    if (!continues) {
      mgmt_buf_free(pending);
      pending = ni->ni_rxfrag = nullptr;
    }
  }
  mgmt_buf* out = nullptr;
  if (pending != nullptr) {
    ULONG add = buf->length > hdrspace ? buf->length - hdrspace : 0;
    if (pending->length + add > pending->size - (ULONG)(pending->data - pending->head)) {
      // Longer than any frame may be: the whole train goes.
      vap->iv_stats.is_rx_defrag_toobig++;
      mgmt_buf_free(pending);
      mgmt_buf_free(buf);
      ni->ni_rxfrag = nullptr;
      InterlockedExchange(&ni->ni_rxfrag_lock, 0);
      return nullptr;
    }
    std::memcpy(pending->data + pending->length, buf->data + hdrspace, add);
    pending->length += add;
    put16(pending->data + 22, seq);
    pending->data[1] = wh[1];
    mgmt_buf_free(buf);
  } else if (fragno != 0) {
    mgmt_buf_free(buf);
    InterlockedExchange(&ni->ni_rxfrag_lock, 0);
    return nullptr;
  } else {
    pending = ieee80211_mgmt_rx_buf_alloc(vap->iv_ic, nullptr, MGMT_DEFRAG_MAX);
    if (pending == nullptr || buf->length > MGMT_DEFRAG_MAX) {
      if (pending != nullptr) mgmt_buf_free(pending);
      mgmt_buf_free(buf);
      InterlockedExchange(&ni->ni_rxfrag_lock, 0);
      return nullptr;
    }
    std::memcpy(pending->data, buf->data, buf->length);
    pending->length = buf->length;
    pending->ni = buf->ni;
    mgmt_buf_free(buf);
    ni->ni_rxfrag = pending;
    ni->ni_rxfrag_key = key;
    ni->ni_rxfrag_keygen = keygen;
  }
  ni->ni_rxfrag = pending;
  if (!(pending->data[1] & 0x04)) {
    put16(pending->data + 22, get16(pending->data + 22) & 0xFFF0);
    ni->ni_rxfrag = nullptr;
    out = pending;
  }
  InterlockedExchange(&ni->ni_rxfrag_lock, 0);
  return out;
}

void ieee80211_defrag_timeout(ieee80211_node_table* nt, ULONG age_ms) {
  if (nt == nullptr || nt->nt_ic == nullptr) return;
  struct Ageing {
    ULONGLONG now;
    ULONG age_ms;
  } ageing{now_ms(), age_ms};
  ieee80211_iterate_node(
      nt->nt_ic,
      [](void* arg, ieee80211_node* ni) {
        const auto* a = static_cast<const Ageing*>(arg);
        // A slot held by the receive path is left alone: that train is being extended right now.
        if (InterlockedCompareExchange(&ni->ni_rxfrag_lock, 1, 0) != 0) return;
        if (ni->ni_rxfrag != nullptr && a->now - ni->ni_rxfragstamp > a->age_ms) {
          mgmt_buf_free(ni->ni_rxfrag);
          ni->ni_rxfrag = nullptr;
        }
        InterlockedExchange(&ni->ni_rxfrag_lock, 0);
      },
      &ageing);
}

void ieee80211_node_drop_frag(ieee80211_node* ni) {
  if (ni->ni_rxfrag == nullptr) return;
  mgmt_buf_free(ni->ni_rxfrag);
  ni->ni_rxfrag = nullptr;
}

void ieee80211_amsdu_input(ieee80211_node* ni, mgmt_buf* buf, mgmt_rx_status* rs, int mcast, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  UCHAR* wh = buf->data;
  ULONG hdrspace = vap_hdrspace(vap, wh);
  if (buf->length < hdrspace) {
    mgmt_buf_free(buf);
    return;
  }
  UCHAR hdr[40];
  ULONG hdrlen = hdrspace < sizeof(hdr) ? hdrspace : sizeof(hdr);
  std::memcpy(hdr, wh, hdrlen);
  ULONG dir = hdr[1] & 0x03;
  // A frame whose QoS control was already taken out keeps its TID in the buffer.
  ULONG tid = is_qos_data(hdr) ? (hdr[mgmt_hdrsize(hdr) - 2] & 0x0F) : ((buf->flags & MGMT_BUF_F_QOS) ? buf->tid : 0);
  const UCHAR* p = wh + hdrspace;
  ULONG left = buf->length - hdrspace;
  while (left >= 22) {
    ULONG msdu = ((ULONG)p[12] << 8) | p[13];
    ULONG sub = 14 + msdu;
    ULONG padded = (sub + 3) & ~3u;
    // The last subframe ends the frame (at most its padding could follow); every other one fits with its padding.
    bool last = sub <= left && left - sub < 4;
    if (sub > left || (!last && padded > left)) {
      mgmt_note(vap, 31, "Short A-MSDU: len %u\n", msdu);
      break;
    }
    mgmt_buf* out = ieee80211_mgmt_rx_buf_alloc(vap->iv_ic, nullptr, hdrspace + msdu);
    if (out == nullptr) {
      mgmt_note(vap, 31, "A-MSDU no memory\n");
      break;
    }
    UCHAR* oh = out->data;
    std::memcpy(oh, hdr, hdrlen);
    if (is_qos_data(oh)) oh[mgmt_hdrsize(oh) - 2] &= 0x7F;  // no longer an aggregate
    const UCHAR* da = p;
    const UCHAR* sa = p + 6;
    switch (dir) {
      case 0: mgmt_addr_copy(oh + 4, da); mgmt_addr_copy(oh + 10, sa); break;
      case 1: mgmt_addr_copy(oh + 10, sa); mgmt_addr_copy(oh + 16, da); break;
      case 2: mgmt_addr_copy(oh + 4, da); mgmt_addr_copy(oh + 16, sa); break;
      default: mgmt_addr_copy(oh + 16, da); mgmt_addr_copy(oh + 24, sa); break;
    }
    std::memcpy(oh + hdrspace, p + 14, msdu);
    out->length = hdrspace + msdu;
    out->flags |= MGMT_BUF_F_QOS;
    out->tid = (UCHAR)tid;
    out->ni = ni;
    count_rx_data(vap, ni, out->length, mcast);
    if (ieee80211_check_privacy_filters(ni, out, mcast) == 0) {
      ieee80211_deliver_data(vap, out, ni, rs, hdrspace, mcast, subtype);
    } else {
      mgmt_buf_free(out);
    }
    if (last) break;
    p += padded;
    left -= padded;
  }
  mgmt_buf_free(buf);
}

int ieee80211_check_privacy_filters(ieee80211_node* ni, mgmt_buf* buf, int mcast) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap->iv_filters_off) return 0;
  UCHAR* wh = buf->data;
  ULONG hdrspace = vap_hdrspace(vap, wh);
  if (buf->length < hdrspace + 8) {
    mgmt_note(vap, 31, "Too small packet 0x%x len %u hdrspace %u\n", 0u, buf->length, hdrspace);
    return 1;
  }
  const UCHAR* llc = wh + hdrspace;
  ULONG ether_type;
  USHORT t = (USHORT)((llc[6] << 8) | llc[7]);
  bool snap = llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03;
  bool rfc1042 = snap && llc[3] == 0 && llc[4] == 0 && llc[5] == 0 && t != 0x80F3 && t != 0x8137;
  bool other = snap && ((llc[3] == 0x00 && llc[4] == 0x19 && llc[5] == 0x58) ||
                        (llc[3] == 0x00 && llc[4] == 0x40 && llc[5] == 0x96));
  ether_type = (rfc1042 || other) ? t : buf->length;
  if (ether_type == 0x888E) mgmt_note(vap, 31, "RX EAPOL Frame.\n");
  bool prot = (wh[1] & MGMT_FC1_PROTECTED) != 0;
  wh[1] &= (UCHAR)~MGMT_FC1_PROTECTED;
  for (ULONG i = 0; i < vap->iv_exemption_count && i < 4; ++i) {
    ieee80211_privacy_exemption entry;
    std::memcpy(&entry, vap->iv_exemptions[i], sizeof(entry));
    const ieee80211_privacy_exemption* e = &entry;
    // The entry keeps its ether type in network byte order, as the port layer hands it over.
    if ((USHORT)((e->ether_type >> 8) | (e->ether_type << 8)) != ether_type) continue;
    if (!(e->packet_type == 2 || e->packet_type == (ULONG)(mcast ? 1 : 0))) continue;
    if (e->action == 0) {
      if (prot) {
        mgmt_note(vap, 31, "Packet encrypted ether type 0x%x len %u\n", ether_type, buf->length);
        return 1;
      }
      return 0;
    }
    if (prot || mcast || !ni->ni_ucastkey.wk_valid) return 0;
    mgmt_note(vap, 31, "Node has a key ether type 0x%x len %u\n", ether_type, buf->length);
    return 1;
  }
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_DROPUNENC) && !prot) {
    vap->iv_stats.is_rx_unencrypted++;
    mgmt_note(vap, 31, "ether_type=0x%x, len=%u\n", ether_type, buf->length);
    return 1;
  }
  // The radio's IBSS option lets ad-hoc peers' frames through without authorization; only on IBSS vaps, so that
  // it never opens a station's or access point's port.
  if ((vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_ic->ic_ibss_option) || (ni->ni_flags & IEEE80211_NODE_AUTH))
    return 0;
  vap->iv_stats.is_rx_unauth++;
  mgmt_note(vap, 31, "Unauthorized port: ether_type=0x%x, len=%u\n", ether_type, buf->length);
  return 1;
}

int ieee80211_rx_remove_qos_and_pad(ieee80211_vap* vap, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs) {
  UCHAR* wh = buf->data;
  ULONG hdr = mgmt_hdrsize(wh);
  ULONG cut = hdrspace > hdr ? hdrspace - hdr : 0;  // header padding
  ULONG keep = hdr;
  if (is_qos_data(wh)) {
    buf->flags |= MGMT_BUF_F_QOS;
    buf->tid = wh[hdr - 2] & 0x0F;
    cut += 2;
    keep = hdr - 2;
    if (rs != nullptr) rs->rs_qosdecapcount = 2;
  }
  if (cut == 0 || buf->length < hdrspace) return 0;
  std::memmove(wh + cut, wh, keep);
  buf->data += cut;
  buf->length -= cut;
  buf->data[0] &= (UCHAR)~0x80;  // no longer a QoS subtype
  return 0;
}

mgmt_buf* ieee80211_decap(ieee80211_vap* vap, mgmt_buf* buf, ULONG hdrspace) {
  UCHAR* wh = buf->data;
  if (buf->length < hdrspace || hdrspace < 24) {
    mgmt_buf_free(buf);
    return nullptr;
  }
  if (is_qos_data(wh)) {
    buf->flags |= MGMT_BUF_F_QOS;
    buf->tid = wh[mgmt_hdrsize(wh) - 2] & 0x0F;
  }
  UCHAR hdr[32] = {};
  std::memcpy(hdr, wh, hdrspace < sizeof(hdr) ? hdrspace : sizeof(hdr));
  ULONG dir = hdr[1] & 0x03;
  const UCHAR* da = (dir == 1 || dir == 3) ? hdr + 16 : hdr + 4;
  const UCHAR* sa = dir == 0 ? hdr + 10 : (dir == 1 ? hdr + 10 : (dir == 2 ? hdr + 16 : hdr + 24));
  const UCHAR* llc = wh + hdrspace;
  ULONG payload = buf->length - hdrspace;
  UCHAR* eth;
  USHORT type;
  if (payload >= 8 && llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03 && llc[3] == 0 && llc[4] == 0 &&
      (llc[5] == 0xF8 ||
       (llc[5] == 0 && !((llc[6] == 0x80 && llc[7] == 0xF3) || (llc[6] == 0x81 && llc[7] == 0x37))))) {
    type = (USHORT)((llc[6] << 8) | llc[7]);
    eth = wh + hdrspace + 8 - 14;
    payload -= 8;
  } else {
    type = (USHORT)payload;
    eth = wh + hdrspace - 14;
  }
  mgmt_addr_copy(eth, da);
  mgmt_addr_copy(eth + 6, sa);
  eth[12] = (UCHAR)(type >> 8);
  eth[13] = (UCHAR)type;
  buf->length = 14 + payload;
  buf->data = eth;
  return buf;
}

void ieee80211_deliver_data(ieee80211_vap* vap, mgmt_buf* buf, ieee80211_node* ni, mgmt_rx_status* rs, ULONG hdrspace,
                            int mcast, ULONG subtype) {
  if (!vap->iv_deliver_80211) {
    buf = ieee80211_decap(vap, buf, hdrspace);
    if (buf == nullptr) {
      mgmt_note(vap, 31, "decap %s failed\n", "data");
      return;
    }
    if (vap->iv_data_indication != nullptr) vap->iv_data_indication(vap, ni, buf);
  }
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && !vap->iv_no_bridge && !vap->iv_deliver_80211) {
    const UCHAR* da = buf->data;
    if (mcast) {
      mgmt_buf* copy = ieee80211_mgmt_rx_buf_alloc(vap->iv_ic, buf->data, buf->length);
      if (copy != nullptr) mgmt_os_forward_frame(vap, copy);
    } else {
      ieee80211_node* dst = ieee80211_find_node(&vap->iv_ic->ic_sta, da);
      bool fwd = dst != nullptr && dst->ni_vap == vap && (dst->ni_flags & IEEE80211_NODE_AUTH) &&
                 !ieee80211_is_bss_node(vap, dst);
      if (dst != nullptr) ieee80211_free_node(dst);
      if (fwd) {
        mgmt_os_forward_frame(vap, buf);
        return;
      }
    }
  }
  mgmt_os_receive_data(vap, buf, MGMT_FTYPE_DATA, subtype, rs);
}
