// Beacon and probe-response intake: the receive routine that stores the frame in the scan table and hands it to
// the role, the parser that reads a body into element slots, and the phy mode a BSS operates in.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/rates.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table_internal.h"

// A received frame enters at ieee80211_recv_beacon, which stores it through
// ieee80211_update_beacon_with_ref and then calls one of these two hooks, chosen by the vap's
// opmode, with the scan entry it got back. That entry carries a reference which is held across the
// hook and dropped afterwards. ieee80211_parse_beacon fills a parameter block whose element slots
// point into the frame body, so the body has to outlive the block. It derives the phy mode from
// those slots first, because the channel lookup that follows searches by mode.
ieee80211_recv_beacon_role_fn ieee80211_recv_beacon_sta_hook = ieee80211_recv_beacon_sta;
ieee80211_recv_beacon_role_fn ieee80211_recv_beacon_ap_hook = ieee80211_recv_beacon_ap;

namespace {

constexpr ULONG kIntakeRadioPrestandardHt = 1u << 26;  // second radio flag word: accepts pre-standard HT elements
constexpr ULONG kMaxBeaconInterval = 10000;
// The HT slots hold bodies without their lengths, and their readers take the fixed fields as there: an element
// shorter than its fixed body is taken as absent rather than read past its end (and past the frame).
constexpr UCHAR kIntakeHtCapBodyLen = 26;
constexpr UCHAR kHtOpBodyLen = 22;

// The counter goes up before the debug mask is tested, so rejections are counted with messages
// off. Text over 159 characters is cut, and a newline is added only when the text does not already
// end in one.
void discard(ieee80211_vap* vap, ULONG subtype, const char* what, const char* fmt, ...) {
  vap->iv_stats.is_rx_discard++;
  if (!ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_ELEMID)) return;
  char line[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  mgmt_note(vap, IEEE80211_MSG_ELEMID, "[%s] discard %s frame, %s%s",
            subtype == IEEE80211_SCAN_SUBTYPE_BEACON ? "beacon" : "probe response", what, line,
            line[0] != 0 && line[std::strlen(line) - 1] == '\n' ? "" : "\n");
}

// The length test covers the read of ie[5]. A caller that looks at ie[6] has to ask for a longer
// element itself.
bool is_oui(const UCHAR* ie, UCHAR a, UCHAR b, UCHAR c, UCHAR type) {
  return ie[1] >= 4 && ie[2] == a && ie[3] == b && ie[4] == c && ie[5] == type;
}

// A vendor element lands in the first slot it matches; slot 21 takes the first vendor element whatever it is.
void parse_vendor(ieee80211_radio* ic, const UCHAR* ie, scan_entry_parameters* p) {
  const UCHAR** l = p->ie_list;
  // This slot is filled in addition to the element's own slot below, not instead of it.
  if (l[SE_IE_VENDOR_FIRST] == nullptr) l[SE_IE_VENDOR_FIRST] = ie;
  if (is_oui(ie, 0x00, 0x50, 0xF2, 1)) {
    if (l[SE_IE_WPA] == nullptr) l[SE_IE_WPA] = ie;
  } else if (is_oui(ie, 0x00, 0x50, 0xF2, 4)) {
    // An element with data behind its type byte can fill both slots, a bare one of length 4 only
    // SE_IE_WPS. The two may therefore end up pointing at different elements.
    if (ie[1] > 4 && l[SE_IE_WPS_LONG] == nullptr) l[SE_IE_WPS_LONG] = ie;
    if (l[SE_IE_WPS] == nullptr) l[SE_IE_WPS] = ie;
  } else if (is_oui(ie, 0x00, 0x50, 0xF2, 2) && ie[1] >= 6) {
    if (ie[6] == 0 && l[SE_IE_WMEINFO] == nullptr) l[SE_IE_WMEINFO] = ie;
    if (ie[6] == 1 && l[SE_IE_WMEPARAM] == nullptr) l[SE_IE_WMEPARAM] = ie;
  } else if (is_oui(ie, 0x00, 0x90, 0x4C, 0x33) && (ic->ic_radio_flags_ext & kIntakeRadioPrestandardHt)) {
    // Skips id, length, OUI and type (6 bytes), so the slot holds the bare body just as for
    // element 45. The minimum length is 4 + 26 = 30. Element 45 overwrites the slot while this one
    // only fills an empty one, so the standard element wins in either order.
    if (l[SE_IE_HTCAP] == nullptr && ie[1] >= 4 + kIntakeHtCapBodyLen) l[SE_IE_HTCAP] = ie + 6;
  } else if (is_oui(ie, 0x00, 0x90, 0x4C, 0x34) && (ic->ic_radio_flags_ext & kIntakeRadioPrestandardHt)) {
    if (l[SE_IE_HTINFO] == nullptr && ie[1] >= 4 + kHtOpBodyLen) l[SE_IE_HTINFO] = ie + 6;
  } else if (is_oui(ie, MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 1)) {
    if (l[SE_IE_CHIP_VENDOR1] == nullptr) l[SE_IE_CHIP_VENDOR1] = ie;
  } else if (is_oui(ie, MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 4)) {
    if (l[SE_IE_CHIP_VENDOR4] == nullptr) l[SE_IE_CHIP_VENDOR4] = ie;
  } else if (is_oui(ie, 0x00, 0x40, 0x96, 0x14) && ie[1] >= 5) {
    if (l[SE_IE_004096_14] == nullptr) l[SE_IE_004096_14] = ie;
  } else if (is_oui(ie, 0x50, 0x6F, 0x9A, 9)) {
    if (l[SE_IE_P2P] == nullptr) l[SE_IE_P2P] = ie;
  } else if (is_oui(ie, 0x00, 0x40, 0x96, 3) && ie[1] >= 4) {
    if (l[SE_IE_004096_03] == nullptr) l[SE_IE_004096_03] = ie;
  } else if (is_oui(ie, 0x00, 0x07, 0x40, 1) && ie[1] >= 5) {
    if (l[SE_IE_000740_01] == nullptr) l[SE_IE_000740_01] = ie;
  }
}

// The sub-elements of a channel switch wrapper: country, wide bandwidth channel switch, transmit power envelope.
bool parse_wrapper(const UCHAR* ie, scan_entry_parameters* p) {
  const UCHAR* s = ie + 2;
  const UCHAR* end = s + ie[1];
  while (end - s >= 2) {
    // With 5 bytes left, a sub-element may claim at most 3 behind its own two-byte header.
    if (s[1] > end - s - 2) return false;
    if (s[0] == IEEE80211_ELEMID_COUNTRY) p->ie_list[SE_IE_COUNTRY] = s;
    if (s[0] == 194) p->ie_list[SE_IE_WIDE_BW_CS] = s;
    if (s[0] == 195) p->ie_list[SE_IE_VHT_TXPWR_ENV] = s;
    s += 2 + s[1];
  }
  return true;
}

// Lists the elements stored whole, with the slot pointing at the id byte. For -1 the parser's own
// switch decides.
int slot_of(UCHAR id) {
  switch (id) {
    case 5: return SE_IE_TIM;
    case 7: return SE_IE_COUNTRY;
    case 0: return SE_IE_SSID;
    case 1: return SE_IE_RATES;
    case 50: return SE_IE_XRATES;
    case 37: return SE_IE_CSA;
    case 60: return SE_IE_ECSA;
    case 48: return SE_IE_RSN;
    case 40: return SE_IE_QUIET;
    case 54: return SE_IE_MDIE;
    case 11: return SE_IE_QBSSLOAD;
    case 68: return SE_IE_WAPI;
    case 127: return SE_IE_EXTCAP;
    case 32: return SE_IE_PWR_CONSTRAINT;
    case 74: return SE_IE_OBSS;
    case 107: return SE_IE_INTERWORKING;
    case 196: return SE_IE_CSWRAP;
    default: return -1;
  }
}

}  // namespace

// Returns 0, or IEEE80211_SCAN_ST_PARAM for a rejected frame. After a rejection the block may be
// untouched or partly filled, so its contents count only on success.
NTSTATUS ieee80211_parse_beacon(ieee80211_vap* vap, const UCHAR* body, const UCHAR*, ULONG body_len, ULONG subtype,
                                ieee80211_channel* recv_chan, scan_entry_parameters* p) {
  ieee80211_radio* ic = vap->iv_ic;
  if (body_len < IEEE80211_SCAN_FIXED_LEN) {
    discard(vap, subtype, "ie too short", "%s", "");
    return IEEE80211_SCAN_ST_PARAM;
  }
  std::memset(p, 0, sizeof(*p));
  if (recv_chan == nullptr) {
    mgmt_note(vap, 63, "%s: PHY_MODE_DBG bcn_recv_chan is NULL, set to ic_curchan\n", __func__);
    recv_chan = ic->ic_curchan;
  }
  mgmt_note(vap, 63, "%s: PHY_MODE_DBG phymode=%d\n", __func__, (int)ieee80211_chan2mode(recv_chan));
  ULONG frame_chan = recv_chan == nullptr ? 0 : recv_chan->ic_ieee;
  // Kept apart because frame_chan may be overwritten by the channel the frame names; the mismatch
  // test needs both.
  const ULONG recv_num = frame_chan;
  bool named = false;  // the frame names its channel
  p->body = body;
  p->intval = get16(body + 8);
  p->chan = recv_chan;
  p->capinfo = get16(body + 10);
  p->channel_mismatch = 0;
  // An interval of 10000 still passes, 10001 does not. Only a beacon is counted as discarded here;
  // a probe response is refused silently.
  if (p->intval > kMaxBeaconInterval) {
    if (subtype == IEEE80211_SCAN_SUBTYPE_BEACON) discard(vap, subtype, "", "invalid beacon interval (%u)\n", p->intval);
    return IEEE80211_SCAN_ST_PARAM;
  }
  // Stands unless an ERP element (42) replaces it.
  p->erp = 0x01;
  const UCHAR* ie = body + IEEE80211_SCAN_FIXED_LEN;
  const UCHAR* end = body + body_len;
  while (end - ie >= 2) {
    const UCHAR id = ie[0];
    const UCHAR len = ie[1];
    // Must come before any read of the element's body: with 5 bytes left, a length of 4 exceeds
    // the 3 available and the frame is refused.
    if (len > end - ie - 2) return IEEE80211_SCAN_ST_PARAM;
    // An empty SSID is meaningful and is kept. Skipping the other empty elements is what lets
    // cases 42 and 61 read ie[2] without a length test of their own.
    if (len == 0 && id != 0) {
      ie += 2;
      continue;
    }
    int slot = slot_of(id);
    if (slot >= 0) {
      // A repeated element replaces the earlier one, unlike the VHT and vendor slots, where the
      // first stays.
      p->ie_list[slot] = ie;
      // Byte 4 is the TIM's bitmap control. The shift drops the group traffic bit and leaves the
      // bitmap offset, so 0x05 gives 2.
      if (id == 5 && len >= 3) p->timoff = (UCHAR)(ie[4] >> 1);
      if (id == 196 && !parse_wrapper(ie, p)) return IEEE80211_SCAN_ST_PARAM;
    } else {
      switch (id) {
        case 2: break;  // frequency hopping: this radio has no FH phy
        case 3:
          if (len >= 1) {
            frame_chan = ie[2];
            named = true;
          }
          break;
        case 42: p->erp = ie[2]; break;
        case 45:
          if (len >= kIntakeHtCapBodyLen) p->ie_list[SE_IE_HTCAP] = ie + 2;
          break;
        case 61:
          if (len >= kHtOpBodyLen) p->ie_list[SE_IE_HTINFO] = ie + 2;
          // The primary channel is taken even when the element is too short for its slot. Between
          // this and the DS parameter element, the later one in the frame decides.
          frame_chan = ie[2];
          named = true;
          break;
        case 191: if (p->ie_list[SE_IE_VHTCAP] == nullptr) p->ie_list[SE_IE_VHTCAP] = ie; break;
        case 192: if (p->ie_list[SE_IE_VHTOP] == nullptr) p->ie_list[SE_IE_VHTOP] = ie; break;
        case 199: if (p->ie_list[SE_IE_OPMODE_NOTIFY] == nullptr) p->ie_list[SE_IE_OPMODE_NOTIFY] = ie; break;
        case 221: parse_vendor(ic, ie, p); break;
        // Known but unused here, so they raise no message. A transmit power envelope (195) reaches
        // its slot only from inside a wrapper.
        case 6: case 47: case 133: case 150: case 195: break;
        // Counts and reports the element only; parsing goes on with the next one.
        default: discard(vap, subtype, "unhandled", "id %u, len %u\n", id, len); break;
      }
    }
    ie += 2 + len;
  }
  // Checked after the loop, since only the last copy of a repeated element counts. Rates are
  // mandatory, while SSID and extended rates may be absent.
  const UCHAR* rates = p->ie_list[SE_IE_RATES];
  const UCHAR* ssid = p->ie_list[SE_IE_SSID];
  const UCHAR* xrates = p->ie_list[SE_IE_XRATES];
  if (rates == nullptr) {
    discard(vap, subtype, "elem missing", "%s", "no scan_entry_parameters->ie_list.rates");
    return IEEE80211_SCAN_ST_PARAM;
  }
  if (rates[1] >= 37) {
    discard(vap, subtype, "bad elem", "bad scan_entry_parameters->ie_list.rates len %d", rates[1]);
    return IEEE80211_SCAN_ST_PARAM;
  }
  if (ssid != nullptr && ssid[1] > 32) {
    discard(vap, subtype, "bad elem", "bad scan_entry_parameters->ie_list.ssid len %d", ssid[1]);
    return IEEE80211_SCAN_ST_PARAM;
  }
  if (xrates != nullptr && xrates[1] >= 37) {
    discard(vap, subtype, "bad elem", "bad scan_entry_parameters->ie_list.xrates len %d", xrates[1]);
    return IEEE80211_SCAN_ST_PARAM;
  }
  // Such an SSID becomes a null slot, while one of length 0 keeps its slot, so readers meet both
  // forms.
  if (ssid != nullptr && ssid[1] != 0 && scan_ssid_hidden(ssid)) p->ie_list[SE_IE_SSID] = nullptr;
  // p->chan is still the receive channel here, and it supplies the band for the mode.
  p->phymode = ieee80211_get_phy_type(ic, rates, xrates, p->ie_list[SE_IE_HTCAP], p->ie_list[SE_IE_HTINFO],
                                      p->ie_list[SE_IE_VHTCAP], p->ie_list[SE_IE_VHTOP], p->chan);
  if (frame_chan != 0) {
    // Neighbouring 2.4 GHz channels overlap, so a frame sent on channel 1 can be heard on 3; the
    // frame's own word is then preferred.
    if (named && frame_chan != recv_num) p->channel_mismatch = 1;
    ieee80211_channel* c = nullptr;
    if (frame_chan < IEEE80211_CHAN_MAX) {
      ULONG half_quarter = p->chan != nullptr ? (p->chan->ic_flags & 0xC000u) : 0;
      // The first lookup wants the derived mode plus the receive channel's 0xC000 flag bits. The
      // second accepts any mode on that channel number.
      c = ieee80211_find_dot11_channel(ic, frame_chan, p->phymode | half_quarter);
      if (c == nullptr) c = ieee80211_find_dot11_channel(ic, frame_chan, IEEE80211_MODE_AUTO);
    }
    // Without a match, the receive channel stays if the numbers agree. On a mismatch the channel
    // becomes null, so the BSS is not filed under a channel it does not use.
    if (c != nullptr)
      p->chan = c;
    else if (p->channel_mismatch)
      p->chan = nullptr;
  }
  return 0;
}

// The HT arguments are bare bodies, while the rate and VHT arguments start at the id byte. Hence
// htinfo[1] is a body byte but vhtop[1] is a length. HT and VHT each need both of their elements,
// and a null channel takes the path for 2.4 GHz.
ULONG ieee80211_get_phy_type(ieee80211_radio* ic, const UCHAR* rates, const UCHAR* xrates, const UCHAR* htcap,
                             const UCHAR* htinfo, const UCHAR* vhtcap, const UCHAR* vhtop, ieee80211_channel* chan) {
  const ULONG modes = ic->ic_phymode_caps;
  const bool ht = htcap != nullptr && htinfo != nullptr;
  const bool vht = vhtcap != nullptr && vhtop != nullptr && vhtop[1] >= 1;
  const bool cap40 = ht && (get16(htcap) & 0x2) != 0;
  // Secondary channel offset: 1 means above the primary, 3 below, 0 none.
  const ULONG offset = ht ? (htinfo[1] & 0x3u) : 0;
  const ULONG width = vht ? vhtop[2] : 0;
  if (chan != nullptr && (chan->ic_flags & IEEE80211_CHAN_5GHZ)) {
    if (!ht) return IEEE80211_MODE_11A;
    if (vht && (modes & 0xF8000u)) {
      if (width == 0) {
        if (!cap40) return IEEE80211_MODE_11AC_VHT20;
        // Either mask bit is enough. A 40 MHz BSS with offset 1 on a radio with neither falls
        // through to VHT20.
        if (offset == 1 && (modes & 0x50000u)) return IEEE80211_MODE_11AC_VHT40PLUS;
        if (offset == 3 && (modes & 0x60000u)) return IEEE80211_MODE_11AC_VHT40MINUS;
        return IEEE80211_MODE_11AC_VHT20;
      }
      if (width == 1) {
        // Steps down from 80 to 40 to 20 MHz until the radio supports the width.
        if (modes & IEEE80211_MODE_BIT(IEEE80211_MODE_11AC_VHT80)) return IEEE80211_MODE_11AC_VHT80;
        if (modes & 0x40000u) return IEEE80211_MODE_11AC_VHT40;
        return IEEE80211_MODE_11AC_VHT20;
      }
      DbgPrint("5G Received Bad Chwidth:0x%x\n", (unsigned)width);
      return IEEE80211_MODE_11AC_VHT20;
    }
    // Also reached by a VHT BSS when the radio has no VHT mode for this band; it is then classed
    // by its HT elements.
    if (cap40 && offset == 1 && (modes & 0x200u)) return IEEE80211_MODE_11NA_HT40PLUS;
    if (cap40 && offset == 3 && (modes & 0x400u)) return IEEE80211_MODE_11NA_HT40MINUS;
    return (modes & IEEE80211_MODE_BIT(IEEE80211_MODE_11NA_HT20)) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11A;
  }
  if (ht && vht && (modes & 0x1F00000u)) {
    if (width == 0) {
      if (!cap40) return IEEE80211_MODE_11AC_VHT20_2G;
      if (offset == 1 && (modes & 0xA00000u)) return IEEE80211_MODE_11AC_VHT40PLUS_2G;
      if (offset == 3 && (modes & 0xC00000u)) return IEEE80211_MODE_11AC_VHT40MINUS_2G;
      return IEEE80211_MODE_11AC_VHT20_2G;
    }
    if (width == 1) {
      if (modes & (1u << 24)) return IEEE80211_MODE_11AC_VHT80_2G;
      if (modes & (1u << 23)) return IEEE80211_MODE_11AC_VHT40_2G;
      return IEEE80211_MODE_11AC_VHT20_2G;
    }
    DbgPrint("Received Bad Chwidth:0x%x on 2.4G 11AC mode\n", (unsigned)width);
    // Unlike the 5 GHz branch, which settles on VHT20, an unexpected width here leaves the mode
    // open.
    return IEEE80211_MODE_AUTO;
  }
  if (ht && (modes & 0x2100u)) {
    if (cap40 && offset == 1 && (modes & 0x800u)) return IEEE80211_MODE_11NG_HT40PLUS;
    if (cap40 && offset == 3 && (modes & 0x1000u)) return IEEE80211_MODE_11NG_HT40MINUS;
    return IEEE80211_MODE_11NG_HT20;
  }
  // Extended rates count as OFDM by their presence alone; otherwise one OFDM rate among the basic
  // element's rates is enough.
  bool ofdm = xrates != nullptr;
  for (ULONG i = 0; rates != nullptr && !ofdm && i < rates[1]; i++) ofdm = ieee80211_is_ofdm_rate(rates[2 + i]) != 0;
  if (ofdm) return (modes & IEEE80211_MODE_BIT(IEEE80211_MODE_11G)) ? IEEE80211_MODE_11G : IEEE80211_MODE_11B;
  return IEEE80211_MODE_11B;
}

// The caller owns a reference on the returned entry and must remove it. Null means the table gave
// no entry, and then neither the scanner nor the second table hears of the frame.
ieee80211_scan_entry* ieee80211_update_beacon_with_ref(ieee80211_node* ni, mgmt_buf* buf, const UCHAR* wh,
                                                       ULONG subtype, mgmt_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_scan_entry* se = ieee80211_scan_table_update_with_ref(vap, wh, buf->length, subtype, rs->rs_rssi,
                                                                  rs->rs_chan, wlan_get_scan_table(vap), 0);
  if (se == nullptr) return nullptr;
  const bool own = mgmt_addr_eq(se->se_bssid, ni->ni_bssid);
  ieee80211_scanner* ss = ic->ic_scanner;
  if (ss != nullptr && ss->ops != nullptr && ss->ops->beacon_seen != nullptr) ss->ops->beacon_seen(ss, own ? 1 : 0);
  // Frames of the node's own BSS are also entered in the second table. Only the table needs that
  // entry, so its reference is dropped at once.
  if (own && vap->iv_scan_table2 != nullptr) {
    ieee80211_scan_entry* cand = ieee80211_scan_table_update_with_ref(vap, wh, buf->length, subtype, rs->rs_rssi,
                                                                      rs->rs_chan, vap->iv_scan_table2, 1);
    if (cand != nullptr) ieee80211_scan_entry_remove_reference(cand, __func__, __LINE__);
  }
  return se;
}

NTSTATUS ieee80211_recv_beacon(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  if (rs == nullptr) {
    DbgPrint("%s, rs is NULL", __func__);
    return IEEE80211_SCAN_ST_PARAM;
  }
  if (buf == nullptr || buf->data == nullptr) {
    DbgPrint("%s, wh is NULL", __func__);
    return IEEE80211_SCAN_ST_PARAM;
  }
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* wh = buf->data;
  // Guards the log line alone, which reads up to byte 23 of the header. The shift removes the
  // fragment number: 0x1230 prints as 291.
  if (buf->length >= 24) {
    mgmt_note(vap, IEEE80211_MSG_MLME,
              "Receive frame subtype=0x%2X channel=%u MACADDR=%02X:%02X:%02X:%02X:%02X:%02X seq=%d\n",
              (unsigned)subtype, (unsigned)rs->rs_channum, wh[10], wh[11], wh[12], wh[13], wh[14], wh[15],
              (int)(get16(wh + 22) >> 4));
  }
  ieee80211_scan_entry* se = ieee80211_update_beacon_with_ref(ni, buf, wh, subtype, rs);
  // Reported as success: a frame that yields no entry is not an error for the caller.
  if (se == nullptr) return 0;
  // A connect may rename the entry meanwhile: its SSID is taken as one copy.
  UCHAR ssid[34];
  scan_entry_copy_ssid_ie(se, ssid);
  if (ssid[1] > 32) {
    mgmt_note(vap, IEEE80211_MSG_INPUT, "Invalid essid len %d\n", (int)ssid[1]);
    // This early exit has to drop the reference too, or the entry would stay held.
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    return IEEE80211_SCAN_ST_PARAM;
  }
  vap->iv_last_bcn_ssid_len = ssid[1];
  // All 32 bytes are copied whatever the length, so only the first iv_last_bcn_ssid_len of them
  // are meaningful.
  std::memcpy(vap->iv_last_bcn_ssid, ssid + 2, 32);
  // In other operating modes, or with the hook null, the frame is only stored.
  if (vap->iv_opmode == IEEE80211_M_STA && ieee80211_recv_beacon_sta_hook != nullptr)
    ieee80211_recv_beacon_sta_hook(ni, buf, subtype, rs, se);
  else if (vap->iv_opmode == IEEE80211_M_HOSTAP && ieee80211_recv_beacon_ap_hook != nullptr)
    ieee80211_recv_beacon_ap_hook(ni, buf, subtype, rs, se);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  return 0;
}
