// Parsers of a peer's capability and operation elements into its node. Element routines take the element from
// its id byte and read no further than its length byte allows; elements shorter than their fixed body are ignored.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/mgmt_frame.h"

namespace {

// Turns the elements a peer sends into negotiated state. mgmt_parse_peer_ies walks a list and
// hands each known element to its parser, which masks the peer's capabilities by what the vap and
// radio can use and stores them on the node. Later elements build on earlier ones: HT operation
// and VHT capabilities read the HT capabilities already stored. WMM parameters, traffic
// specifications and channel-switch choices go to the radio instead, which its vaps share. A
// second path serves channel-switch action frames: it picks a phy mode, finds the channel and
// starts the move.
constexpr ULONG kParseChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40;

ULONG parse_chan_flags(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_flags : 0; }

// Without the callback the width is 0, which callers take as 20 MHz.
int parse_radio_width(ieee80211_radio* ic, const ieee80211_channel* c) {
  return ic->ic_get_chan_width != nullptr ? ic->ic_get_chan_width(const_cast<ieee80211_channel*>(c)) : 0;
}

const USHORT kParseObssDefaults[7] = {20, 10, 200, 200, 20, 5, 25};

}  // namespace

// Finds the first element with the id and hands out its body, not its header. 0 means found; a
// missing id and a malformed list give the same reason code, and the out parameters are then left
// alone.
int ieee80211_find_subie(const UCHAR* buf, ULONG len, UCHAR id, ULONG* out_len, const UCHAR** out) {
  if (buf == nullptr || len == 0) return IEEE80211_REASON_IE_INVALID;
  ULONG pos = 0;
  while (pos < len) {
    if (len - pos < 2) return IEEE80211_REASON_IE_INVALID;
    ULONG elen = buf[pos + 1];
    // Subtracting from the remaining length instead of adding to pos keeps the check free of
    // overflow.
    if (len - pos - 2 < elen) return IEEE80211_REASON_IE_INVALID;
    if (buf[pos] == id) {
      if (out_len != nullptr) *out_len = elen;
      if (out != nullptr) *out = buf + pos + 2;
      return 0;
    }
    pos += 2 + elen;
  }
  return IEEE80211_REASON_IE_INVALID;
}

const UCHAR* ieee80211_mgmt_get_ies(const UCHAR* frame, ULONG len, ULONG subtype, ULONG* ies_len) {
  ULONG fixed;
  // Fixed fields precede the elements: 4 bytes in an association request, 6 in the responses, 10
  // in a reassociation request, 12 in a beacon or probe response. A 100-byte beacon so leaves 100
  // - 24 - 12 = 64 bytes of elements.
  switch (subtype) {
    case 0x00: fixed = 4; break;
    case 0x10:
    case 0x30: fixed = 6; break;
    case 0x20: fixed = 10; break;
    case 0x40: fixed = 0; break;
    case 0x50:
    case 0x80: fixed = 12; break;
    default: return nullptr;
  }
  // A probe request has no fixed fields, but its header must be there all the same.
  if (frame == nullptr || len < 24 + fixed) return nullptr;
  if (ies_len != nullptr) *ies_len = len - 24 - fixed;
  return frame + 24 + fixed;
}

ULONG ieee80211_parse_mpdudensity(ULONG code) {
  // Minimum MPDU spacing in whole microseconds. The codes for a quarter and a half are rounded up
  // to 1, so code 5 gives 4.
  static const UCHAR kUs[8] = {0, 1, 1, 1, 2, 4, 8, 16};
  return kUs[code & 7];
}

// Takes the body, not the element id, and trusts the caller for its length; mgmt_parse_peer_ies
// requires 26 bytes. What is stored is the peer's word cut down to what both sides can use.
void ieee80211_parse_htcap(ieee80211_node* ni, const UCHAR* body) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  USHORT cap = get16(body);
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    ULONG field = (cap >> 2) & 3;
    ULONG old = (ni->ni_htcap >> 2) & 3;
    // The power-save mode is updated on the first capabilities or when the field changed, so
    // repeated frames do not announce the same mode again.
    bool fresh = ni->ni_htcap == 0 || field != old;
    // Value 2 is reserved: the bits stored earlier are kept and the node's mode stays as it was.
    if (field == 2) {
      cap = (USHORT)((cap & ~0x000C) | (ni->ni_htcap & 0x000C));
    } else if (fresh) {
      if (field == 0) {
        ni->ni_smps = 2;
        mgmt_note(vap, 11, "Switching to static SM power save.\n");
      } else if (field == 1) {
        ni->ni_smps = 4;
        mgmt_note(vap, 11, "Switching to dynamic SM power save.\n");
      } else {
        ni->ni_smps = 1;
        mgmt_note(vap, 11, "SM powersave disabled.\n");
      }
    }
    mgmt_note(vap, 11, "ni_htcap=%#x\n", (ULONG)cap);
  }
  ULONG txs = mgmt_get_txstreams(vap);
  ULONG rxs = mgmt_get_rxstreams(vap);
  if (!(ic->ic_sgi_enable & 1)) cap &= ~0x0040;
  if (!(ic->ic_sgi_enable & 2)) cap &= ~0x0020;
  if (!vap->iv_ht_ldpc) cap &= ~0x0001;
  // The directions cross: the peer's transmit STBC (0x0080) is of use only if we receive it, and
  // its receive STBC (0x0300) only if we transmit it.
  if (!(vap->iv_rx_stbc && rxs >= 2)) cap &= ~0x0080;
  if (!(vap->iv_tx_stbc && txs >= 2)) cap &= ~0x0300;
  ULONG f = parse_chan_flags(vap->iv_bsschan);
  if ((f & IEEE80211_CHAN_5GHZ) && (f & kParseChanHtAny) && !ic->ic_ht40_5g_allowed) cap &= ~0x0002;
  if ((f & IEEE80211_CHAN_2GHZ) && (f & kParseChanHtAny) && !ic->ic_ht40_2g_allowed) cap &= ~0x0002;
  ni->ni_htcap = cap;
  if (cap & 0x0002) {
    // When the peer can do 40 MHz but the radio's channel is 20 MHz wide, ni_chwidth keeps its
    // earlier value.
    if (parse_radio_width(ic, vap->iv_bsschan) != 0) ni->ni_chwidth = 1;
  } else {
    ni->ni_chwidth = 0;
  }
  ni->ni_maxchwidth = ni->ni_chwidth;  // what a notify-channel-width frame may ask for again
  mgmt_note(vap, 11, "%s: PHY_MODE_DBG ni_chwidth=%d\n", __func__, (int)ni->ni_chwidth);
  if ((cap & 0x4000) && (f & IEEE80211_CHAN_HT40)) {
    mgmt_note(vap, 11, "Received htcap with 40 intolerant bit set.\n");
    ni->ni_flags |= IEEE80211_NODE_40_INTOLERANT;
  }
  // The exponent field counts from 13: 0 gives 8191 bytes, 3 gives (1 << 16) - 1 = 65535.
  ni->ni_maxampdu = (1u << (13 + (body[2] & 3))) - 1;
  ni->ni_mpdudensity = ieee80211_parse_mpdudensity((body[2] >> 2) & 7);
  ni->ni_flags |= IEEE80211_NODE_HT;
}

void ieee80211_parse_dlinkvendor(ieee80211_node* ni) {
  static const UCHAR kOuis[3][3] = {{0x00, 0x26, 0x5A}, {0x00, 0x18, 0xE7}, {0x84, 0xC9, 0xB2}};
  bool match = false;
  // The address prefixes are tested only for peers with HT but no VHT capabilities, so both words
  // should be stored before this runs. Otherwise the flag is cleared, which also undoes an earlier
  // match.
  if (ni->ni_htcap != 0 && ni->ni_vhtcap == 0) {
    for (const auto& o : kOuis) {
      if (std::memcmp(ni->ni_macaddr, o, 3) == 0) match = true;
    }
  }
  if (match) {
    ni->ni_flags |= IEEE80211_NODE_UL_ENHANCE;
    mgmt_note(ni->ni_vap, 11, "%s: set IEEE80211_NODE_VHT_PEER_UL_ENHANCE flag\n", __func__);
  } else {
    ni->ni_flags &= ~IEEE80211_NODE_UL_ENHANCE;
  }
}

void ieee80211_parse_htinfo(ieee80211_node* ni, const UCHAR* body) {
  UCHAR o = body[1] & 3;
  // The element codes the secondary channel as 1 above and 3 below; the node keeps it as 1 and -1.
  CHAR off = o == 1 ? 1 : (o == 3 ? -1 : 0);
  USHORT op = get16(body + 2);
  mgmt_note(ni->ni_vap, 11, "%s: PHY_MODE_DBG ni_htcap %X, extoffset %X, hi_txchwidth %X, chwidth %X\n", __func__,
            (ULONG)ni->ni_htcap, (ULONG)o, (ULONG)((body[1] >> 2) & 1), (ULONG)ni->ni_chwidth);
  // Replaces the width set from the HT capabilities: 40 MHz needs the stored width bit, a
  // secondary channel and the any-width bit together. HT capabilities must therefore be parsed
  // first. ni_maxchwidth is not lowered here.
  ni->ni_chwidth = ((ni->ni_htcap & 0x2) && off != 0 && (body[1] & 0x4)) ? 1 : 0;
  ni->ni_extoffset = off;
  ni->ni_txburst = (op >> 3) & 1;
  ni->ni_nongf = (op >> 2) & 1;
  ieee80211_parse_dlinkvendor(ni);
  std::memcpy(ni->ni_htinfo, body, 22);
}

void ieee80211_parse_vhtcap(ieee80211_node* ni, const UCHAR* ie) {
  if (ie[1] < 12) return;
  ieee80211_vap* vap = ni->ni_vap;
  ULONG txs = mgmt_get_txstreams(vap);
  ULONG rxs = mgmt_get_rxstreams(vap);
  ULONG w = get32(ie + 2);
  if (!vap->iv_sgi80) w &= ~0x20u;
  if (!vap->iv_vht_ldpc) w &= ~0x10u;
  if (!(vap->iv_rx_stbc && rxs >= 2)) w &= ~0x80u;
  if (!(vap->iv_tx_stbc && txs >= 2)) w &= ~0x700u;
  ni->ni_vhtcap = w;
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    // The access point's own width is the ceiling: the peer gets 80 MHz only at width 2 with both
    // its HT 40-MHz bit and VHT capabilities, and falls to 20 MHz without the HT bit.
    int width = vap->iv_chwidth != 255 ? vap->iv_chwidth : parse_radio_width(vap->iv_ic, vap->iv_bsschan);
    if (width == 0) {
      ni->ni_chwidth = 0;
    } else if (width == 1) {
      ni->ni_chwidth = (ni->ni_htcap & 0x2) ? 1 : 0;
    } else if (width == 2) {
      ni->ni_chwidth = !(ni->ni_htcap & 0x2) ? 0 : (ni->ni_vhtcap != 0 ? 2 : 1);
    }
  }
  // Same formula as for HT but with exponents up to 7, or 1048575 bytes. Exponent 0 gives 8191 and
  // does not lower a larger limit taken from the HT capabilities.
  ULONG exp = (w >> 23) & 7;
  ULONG v = (1u << (13 + exp)) - 1;
  if (exp == 0 && v < ni->ni_maxampdu) {
    mgmt_note(vap, 11, "%s: vht: 0x%x, Use HT ni_maxampdu:0x%x\n", __func__, v, ni->ni_maxampdu);
  } else {
    ni->ni_maxampdu = v;
  }
  ni->ni_flags |= IEEE80211_NODE_VHT;
  ni->ni_vht_rxmap = get16(ie + 6);
  ni->ni_vht_rxhigh = get16(ie + 8);
  ni->ni_vht_txmap = get16(ie + 10);
  ni->ni_vht_txhigh = get16(ie + 12);
}

void ieee80211_parse_vhtop(ieee80211_node* ni, const UCHAR* ie) {
  if (ie[1] < 5) return;
  // Code 1 is 80 MHz, kept as width 2. Code 0 leaves the width found from the HT elements.
  if (ie[2] == 1) {
    ni->ni_chwidth = 2;
  } else if (ie[2] != 0) {
    mgmt_note(ni->ni_vap, 11, "Unsupported Channel Width.\n");
  }
  ni->ni_vht_center0 = ie[3];
  ni->ni_vht_basic_mcs = get16(ie + 5);
}

void ieee80211_parse_opmode(ieee80211_node* ni, UCHAR opmode, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // A set top bit makes the stream field mean a beamforming limit, so nothing from such a byte is
  // applied.
  if (opmode & 0x80) {
    mgmt_note(vap, 11, "Beamforming is unsupported.\n");
    return;
  }
  // Masking with 0xCF gives 0 for the subtypes 0x00 to 0x30, the association and reassociation
  // frames. There the node is only updated; in other frames, such as a beacon (0x80), the radio's
  // callbacks run as well.
  bool notify = (subtype & 0xCF) != 0;
  UCHAR width = opmode & 3;
  if (width != ni->ni_chwidth) {
    mgmt_note(vap, 11, "Bandwidth changed from %d to %d.\n", (int)ni->ni_chwidth, (int)width);
    // Width 3 ends the parse before the stream count, so a byte with that width changes nothing on
    // the node.
    if (width == 3) {
      mgmt_note(vap, 11, "Unsupported Channel Width.\n");
      return;
    }
    ni->ni_chwidth = width;
    if (notify && ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(ni);
  }
  // The field holds streams less one: 0x12 means width 2 and two streams. More streams than we
  // transmit are ignored, not clamped.
  UCHAR nss = (UCHAR)(((opmode >> 4) & 7) + 1);
  if (nss != ni->ni_nss && nss <= mgmt_get_txstreams(vap)) {
    mgmt_note(vap, 11, "NSS changed from %d to %d.\n", (int)ni->ni_nss, (int)nss);
    ni->ni_nss = nss;
    if (notify && ic->ic_nss_change != nullptr) ic->ic_nss_change(ni);
  }
}

void ieee80211_parse_opmode_notify(ieee80211_node* ni, const UCHAR* ie, ULONG subtype) {
  if (ie[1] < 1) return;
  ieee80211_parse_opmode(ni, ie[2], subtype);
}

void ieee80211_parse_membership_status(ieee80211_node* ni, const UCHAR* array, void* arg) {
  // 255 means no group. The lowest set bit of the 64-bit map becomes the group, and
  // ieee80211_parse_user_position needs it, so the membership has to be parsed first.
  ni->ni_gid = 255;
  for (ULONG i = 0; i < 64; ++i) {
    if (array[i / 8] & (1u << (i % 8))) {
      ni->ni_gid = (UCHAR)i;
      break;
    }
  }
  if (ni->ni_gid == 255) {
    mgmt_note(ni->ni_vap, 11, "Invalid gid\n");
    return;
  }
  ieee80211_radio* ic = ni->ni_vap->iv_ic;
  if (ic->ic_set_membership != nullptr) ic->ic_set_membership(ni, array, arg);
}

void ieee80211_parse_user_position(ieee80211_node* ni, const UCHAR* array, void* arg) {
  if (ni->ni_gid == 255 || ni->ni_gid >= 64) {
    mgmt_note(ni->ni_vap, 11, "Invalid gid\n");
    return;
  }
  // Positions take two bits per group, 16 groups to a 32-bit word: group 20 is in the word at byte
  // 4, shifted right by 8.
  ULONG word = get32(array + 4 * (ni->ni_gid / 16));
  ni->ni_user_pos = (UCHAR)((word >> (2 * (ni->ni_gid % 16))) & 3);
  ieee80211_radio* ic = ni->ni_vap->iv_ic;
  if (ic->ic_set_user_position != nullptr) ic->ic_set_user_position(ni, array, arg);
}

// Gives 1 when each of the seven values, in element order, lies within its range; the defaults
// above pass.
int ieee80211_check_obss_scan_params(const USHORT* v) {
  return v[0] >= 5 && v[0] <= 1000 && v[1] >= 10 && v[1] <= 1000 && v[2] >= 10 && v[2] <= 900 && v[3] >= 200 &&
         v[3] <= 10000 && v[4] >= 20 && v[4] <= 10000 && v[5] >= 1 && v[5] <= 100 && v[6] <= 100;
}

int ieee80211_obss_params_equal(const USHORT* a, const USHORT* b) {
  if (a == nullptr || b == nullptr) return 0;
  // The result runs against the name: 1 means that the sets differ, 0 that they match or that one
  // pointer is null. ieee80211_parse_obss_scan relies on this sense.
  return std::memcmp(a, b, 14) != 0 ? 1 : 0;
}

void ieee80211_parse_obss_scan(ieee80211_node* ni, const UCHAR* ie) {
  ieee80211_vap* vap = ni->ni_vap;
  USHORT v[7];
  // A wrong length or a single value out of range replaces the whole set with the defaults, so v
  // is complete either way.
  if (ie[1] != 14) {
    mgmt_note(vap, 11, "%s: obss scan has invalid len: %d, use default value instead.\n", __func__, (int)ie[1]);
    std::memcpy(v, kParseObssDefaults, sizeof(v));
  } else {
    for (int i = 0; i < 7; ++i) v[i] = get16(ie + 2 + 2 * i);
    if (!ieee80211_check_obss_scan_params(v)) {
      mgmt_note(vap, 11, "%s: obss scan has invalid param, use default value instead.\n", __func__);
      std::memcpy(v, kParseObssDefaults, sizeof(v));
    }
  }
  if (!vap->iv_obss_on) {
    std::memcpy(ni->ni_obss, v, sizeof(v));
  } else if (ieee80211_obss_params_equal(ni->ni_obss, v)) {
    std::memcpy(ni->ni_obss, v, sizeof(v));
    if (vap->iv_ic->ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD) {
      if (vap->iv_ic->ic_enable_obss_scan != nullptr) vap->iv_ic->ic_enable_obss_scan(vap, 1);
    } else {
      ieee80211_obss_scan_handle_enable_or_update(vap, 1);
    }
  }
  ni->ni_flags |= IEEE80211_NODE_OBSS_SCAN;
}

int ieee80211_parse_wmeie(const UCHAR* ie, ieee80211_node* ni) {
  if (ie[1] != 7) {
    mgmt_note(ni->ni_vap, 25, "[%s] too short, len %u\n", "WME IE", (ULONG)ie[1]);
    return -1;
  }
  UCHAR q = ie[8];
  ni->ni_uapsd = q;
  if (q != 0) {
    // Service period length by code: 1, 2 and 3 allow 2, 4 and 6 frames, while code 0 sets no
    // limit and is kept as 100.
    static const UCHAR kSp[4] = {100, 2, 4, 6};
    ni->ni_flags |= IEEE80211_NODE_UAPSD_ON;
    ni->ni_uapsd_maxsp = kSp[(q >> 5) & 3];
    for (int ac = 0; ac < 4; ++ac) {
      // Bits 3 down to 0 belong to categories 0 to 3: a QoS byte of 0x03 enables categories 2 and
      // 3. Each bit switches both trigger and delivery.
      UCHAR en = (q >> (3 - ac)) & 1;
      ni->ni_uapsd_trig[ac] = en;
      ni->ni_uapsd_deliv[ac] = en;
    }
  } else {
    ni->ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
  }
  mgmt_note(ni->ni_vap, 11, "UAPSD bit settings from STA: %02x\n", (ULONG)q);
  return 1;
}

// Returns 1 when the access point's parameter count changed, 0 when it is the same and -1 for a
// short element. The caller's QoS byte is filled in the unchanged case too.
int ieee80211_parse_wmeinfo(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo) {
  if (ie[1] < 7) return -1;
  UCHAR q = ie[8];
  if (qosinfo != nullptr) *qosinfo = q;
  ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
  if ((q & 0x0F) == (w->wme_qos_info & 0x0F)) return 0;
  w->wme_qos_info = q;
  return 1;
}

int ieee80211_parse_wmeparams(ieee80211_vap* vap, const UCHAR* ie, UCHAR* qosinfo, int force) {
  if (ie[1] < 24) return -1;
  UCHAR q = ie[8];
  if (qosinfo != nullptr) *qosinfo = q;
  ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
  // An unchanged count means unchanged parameters, so the set is skipped unless the caller forces
  // it.
  if (!force && (q & 0x0F) == (w->wme_qos_info & 0x0F)) return 0;
  // IEEE 802.11: the parameters a station uses never have an AIFSN below 2, nor an ECWmin above the ECWmax. A set
  // that breaks either is refused whole, and the last valid one stays in use.
  for (int i = 0; i < 4; ++i) {
    // Each category has a 4-byte record from byte 10 on. A second byte of 0x43 means ECWmin 3 and
    // ECWmax 4 and passes; 0x34 would be refused.
    const UCHAR* r = ie + 10 + 4 * i;
    if ((r[0] & 0x0F) < 2 || (r[1] & 0x0F) > ((r[1] >> 4) & 0x0F)) {
      mgmt_note(vap, 11, "WME parameters refused: AC %d AIFSN %u ECWmin %u ECWmax %u\n", i, (unsigned)(r[0] & 0x0F),
                (unsigned)(r[1] & 0x0F), (unsigned)((r[1] >> 4) & 0x0F));
      return -1;
    }
  }
  const UCHAR* p = ie + 10;
  for (int i = 0; i < 4; ++i, p += 4) {
    ieee80211_wme_ac* a = &w->wme_bss_params[i];
    a->acm = (p[0] >> 4) & 1;
    a->aifsn = p[0] & 0x0F;
    a->logcwmin = p[1] & 0x0F;
    a->logcwmax = (p[1] >> 4) & 0x0F;
    a->txoplimit = get16(p + 2);
  }
  // The count is stored after the values have been taken. A refused set leaves it old, so the next
  // element with that count is examined again.
  w->wme_qos_info = q;
  return 1;
}

void ieee80211_parse_oui_advcap(ieee80211_node* ni, const UCHAR* ie) {
  if (ie[1] < 9) return;
  ni->ni_flags |= IEEE80211_NODE_MAKER_CAP;
  // Reads the layout that ieee80211_add_oui_extcap writes: flag bits at byte 8, the parameter at
  // byte 10.
  USHORT bits = get16(ie + 8);
  if (bits & 1) ni->ni_flags |= IEEE80211_NODE_MAKER_AGGR;
  if (bits & 2) {
    ni->ni_flags |= IEEE80211_NODE_40_CAPABLE;
    ni->ni_maker_param = ie[10];
  }
  if (bits & 4) ni->ni_flags |= IEEE80211_NODE_MAKER_CAP2;
}

int ieee80211_parse_timeout_interval(ieee80211_vap* vap, const UCHAR* ie) {
  if (ie[1] < 5) return 1;
  // Interval type 3 is the association comeback time; another type clears the stored value.
  vap->iv_comeback_time = ie[2] == 3 ? get32(ie + 3) : 0;
  return 1;
}

void ieee80211_process_extcap_ie(ieee80211_node* ni, const UCHAR* ie) {
  ULONG len = ie[1];
  const UCHAR* b = ie + 2;
  if (len >= 4) {
    // Byte 3 bit 7 is capability bit 31, interworking. An element shorter than four bytes leaves
    // the flag as it was.
    if (b[3] & 0x80) ni->ni_ext_flags |= IEEE80211_NODE_INTERWORKING;
    else ni->ni_ext_flags &= ~IEEE80211_NODE_INTERWORKING;
  }
  if (len < 5) {
    ni->ni_tdls &= ~0x3u;
    ni->ni_ext_flags &= ~IEEE80211_NODE_ECSA;
    return;
  }
  // Element bits 38 and 39 become bits 0 and 1 of ni_tdls; its other bits are kept.
  ni->ni_tdls = (ni->ni_tdls & ~0x3u) | ((b[4] >> 6) & 1) | (((b[4] >> 7) & 1) << 1);
  if (b[0] & 0x4) {
    ni->ni_ext_flags |= IEEE80211_NODE_ECSA;
    mgmt_note(ni->ni_vap, 11, "%s: client support eCSA\n", __func__);
  } else {
    ni->ni_ext_flags &= ~IEEE80211_NODE_ECSA;
  }
}

// Chooses the phy mode for an announced channel from the radio's supported modes and the optional
// width elements; -1 when neither announcement is usable. CSA wins over ECSA for the channel
// number, but an operating class in the ECSA can still replace the mode at the end.
int ieee80211_get_new_sw_chan_mode(ieee80211_node* ni, const UCHAR* csa, const UCHAR* ecsa, const UCHAR* secoff,
                                   const UCHAR* widebw, int vht, UCHAR* chan_out) {
  ieee80211_vap* vap = ni->ni_vap;
  ULONG m = vap->iv_ic->ic_phymode_caps;
  auto has = [m](int mode) { return (m & (1u << mode)) != 0; };
  // An element shorter than the field read is treated as absent.
  if (csa != nullptr && csa[1] < 3) csa = nullptr;
  if (ecsa != nullptr && ecsa[1] < 4) ecsa = nullptr;
  if (secoff != nullptr && secoff[1] < 1) secoff = nullptr;
  if (widebw != nullptr && widebw[1] < 3) widebw = nullptr;
  int chan;
  if (csa != nullptr) {
    chan = csa[3];
    mgmt_note(vap, 11, "CSA new channel = %d\n", chan);
  } else if (ecsa != nullptr) {
    chan = ecsa[4];
    mgmt_note(vap, 11, "E-CSA new channel = %d, regclass = %d, tbttcount = %d\n", chan, (int)ecsa[3], (int)ecsa[5]);
  } else {
    return -1;
  }
  int off = secoff != nullptr ? secoff[2] : 0;  // 1 above, 3 below
  int mode;
  // Numbers 1 to 20 are treated as 2.4 GHz and others as 5 GHz, since a plain CSA carries no band.
  if (chan >= 1 && chan <= 20) {
    if (secoff == nullptr) {
      mode = has(IEEE80211_MODE_11G) ? IEEE80211_MODE_11G : IEEE80211_MODE_11B;
    } else if (off == 1 && has(IEEE80211_MODE_11NG_HT40PLUS)) {
      mode = IEEE80211_MODE_11NG_HT40PLUS;
    } else if (off == 3 && has(IEEE80211_MODE_11NG_HT40MINUS)) {
      mode = IEEE80211_MODE_11NG_HT40MINUS;
    } else {
      // 11B is the last resort; the first supported mode in the order below replaces it.
      mode = IEEE80211_MODE_11B;
      static const int kOrder[5] = {IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11G, IEEE80211_MODE_11AC_VHT20_2G,
                                    IEEE80211_MODE_11AC_VHT40_2G, IEEE80211_MODE_11AC_VHT80_2G};
      for (int md : kOrder) {
        if (has(md)) {
          mode = md;
          break;
        }
      }
    }
  } else {
    bool vht5 = has(IEEE80211_MODE_11AC_VHT20) || has(IEEE80211_MODE_11AC_VHT40PLUS) ||
                has(IEEE80211_MODE_11AC_VHT40MINUS) || has(IEEE80211_MODE_11AC_VHT40) || has(IEEE80211_MODE_11AC_VHT80);
    bool vht40 = has(IEEE80211_MODE_11AC_VHT40PLUS) || has(IEEE80211_MODE_11AC_VHT40MINUS) ||
                 has(IEEE80211_MODE_11AC_VHT40);
    // A VHT caller without a wide-bandwidth element gets a 20-MHz mode, the best of VHT, HT and
    // legacy that the radio has.
    if (vht && widebw == nullptr) {
      mode = has(IEEE80211_MODE_11AC_VHT20) ? IEEE80211_MODE_11AC_VHT20
             : has(IEEE80211_MODE_11NA_HT20) ? IEEE80211_MODE_11NA_HT20
                                             : IEEE80211_MODE_11A;
    } else if ((widebw != nullptr || vht) && vht5) {
      int w = widebw != nullptr ? widebw[2] : 0;
      if (widebw != nullptr) mgmt_note(vap, 11, "Wide bandwidth changed new vht chwidth = %d\n", w);
      if (w == 0) {
        if (secoff == nullptr) {
          // Without a secondary offset, a centre different from the primary reveals 40 MHz:
          // channel 36 with centre 38 gives VHT40, centre 36 gives VHT20.
          mode =
              (vht40 && widebw != nullptr && widebw[3] != chan) ? IEEE80211_MODE_11AC_VHT40 : IEEE80211_MODE_11AC_VHT20;
        } else if (off == 1 && (has(IEEE80211_MODE_11AC_VHT40PLUS) || has(IEEE80211_MODE_11AC_VHT40))) {
          mode = IEEE80211_MODE_11AC_VHT40PLUS;
        } else if (off == 3 && (has(IEEE80211_MODE_11AC_VHT40MINUS) || has(IEEE80211_MODE_11AC_VHT40))) {
          mode = IEEE80211_MODE_11AC_VHT40MINUS;
        } else {
          mode = IEEE80211_MODE_11AC_VHT20;
        }
      } else if (w == 1) {
        // An 80-MHz announcement falls back to the widest VHT mode the radio supports.
        mode = has(IEEE80211_MODE_11AC_VHT80) ? IEEE80211_MODE_11AC_VHT80
               : has(IEEE80211_MODE_11AC_VHT40) ? IEEE80211_MODE_11AC_VHT40
                                                : IEEE80211_MODE_11AC_VHT20;
      } else {
        mgmt_note(vap, 11, "Received Bad Chwidth\n");
        mode = IEEE80211_MODE_11AC_VHT20;
      }
    } else if (secoff == nullptr) {
      mode = IEEE80211_MODE_11A;
    } else if (off == 1 && has(IEEE80211_MODE_11NA_HT40PLUS)) {
      mode = IEEE80211_MODE_11NA_HT40PLUS;
    } else if (off == 3 && has(IEEE80211_MODE_11NA_HT40MINUS)) {
      mode = IEEE80211_MODE_11NA_HT40MINUS;
    } else {
      mode = has(IEEE80211_MODE_11NA_HT20) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11A;
    }
  }
  if (secoff != nullptr) mgmt_note(vap, 11, "HT bandwidth changed new secondary channel offset = %d\n", off);
  if (ecsa != nullptr) {
    // The operating class names band and width itself, so a class listed here overrides the choice
    // made above; an unlisted class keeps it.
    switch (ecsa[3]) {
      case 81:
        mode = has(IEEE80211_MODE_11NG_HT20) ? IEEE80211_MODE_11NG_HT20
               : has(IEEE80211_MODE_11G)     ? IEEE80211_MODE_11G
                                             : IEEE80211_MODE_11B;
        break;
      case 83: mode = IEEE80211_MODE_11NG_HT40PLUS; break;
      case 84: mode = IEEE80211_MODE_11NG_HT40MINUS; break;
      case 115:
      case 124: mode = has(IEEE80211_MODE_11NA_HT20) ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11A; break;
      case 116:
      case 126: mode = IEEE80211_MODE_11NA_HT40PLUS; break;
      case 117:
      case 127: mode = IEEE80211_MODE_11NA_HT40MINUS; break;
      case 128: mode = IEEE80211_MODE_11AC_VHT80; break;
      default: break;
    }
  }
  mgmt_note(vap, 11, "new channel phymode = %d\n", mode);
  if (chan_out != nullptr) *chan_out = (UCHAR)chan;
  return mode;
}

// Walks the list in order and returns how many elements were recognised. That count includes
// elements their parser then found too short or invalid. If an element type repeats, the later one
// works on the state the earlier one left.
ULONG mgmt_parse_peer_ies(ieee80211_node* ni, const UCHAR* ies, ULONG len, ULONG subtype) {
  static const UCHAR kWme[4] = {0x00, 0x50, 0xF2, 0x02};
  static const UCHAR kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
  static const UCHAR kMaker[4] = {MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 0x04};
  ULONG parsed = 0;
  ULONG pos = 0;
  while (ies != nullptr && len - pos >= 2 && pos < len) {
    const UCHAR* e = ies + pos;
    ULONG elen = e[1];
    // An element that runs past the end stops the walk; what was parsed before it stays in force.
    if (len - pos - 2 < elen) break;
    ieee80211_rsnparms scratch;
    bool done = true;
    switch (e[0]) {
      case IEEE80211_ELEMID_HTCAP:
        if (elen >= 26) ieee80211_parse_htcap(ni, e + 2); else done = false;
        break;
      case IEEE80211_ELEMID_HTINFO:
        if (elen >= 22) ieee80211_parse_htinfo(ni, e + 2); else done = false;
        break;
      case IEEE80211_ELEMID_VHTCAP: ieee80211_parse_vhtcap(ni, e); break;
      case IEEE80211_ELEMID_VHTOP: ieee80211_parse_vhtop(ni, e); break;
      case 199: ieee80211_parse_opmode_notify(ni, e, subtype); break;
      case IEEE80211_ELEMID_OBSS_SCAN: ieee80211_parse_obss_scan(ni, e); break;
      case IEEE80211_ELEMID_EXTCAP: ieee80211_process_extcap_ie(ni, e); break;
      case 56: ieee80211_parse_timeout_interval(ni->ni_vap, e); break;
      case IEEE80211_ELEMID_RSN:
        // Security parameters are parsed into a scratch copy and taken over only on success, so a
        // malformed element cannot leave the node with half a set.
        if (ieee80211_parse_rsn(ni->ni_vap, e, len - pos, &scratch) == 0) ni->ni_rsn = scratch;
        break;
      case IEEE80211_ELEMID_WAPI:
        if (ieee80211_parse_wapi(ni->ni_vap, e, len - pos, &scratch) == 0) ni->ni_rsn = scratch;
        break;
      case IEEE80211_ELEMID_VENDOR:
        // Subtype 0 is the WMM information element. The parameter element, subtype 1, is not
        // handled here; ieee80211_parse_wmeparams takes that one.
        if (elen >= 4 && std::memcmp(e + 2, kWme, 4) == 0 && elen >= 5 && e[6] == 0) {
          ieee80211_parse_wmeie(e, ni);
        } else if (elen >= 4 && std::memcmp(e + 2, kWpa, 4) == 0) {
          if (ieee80211_parse_wpa(ni->ni_vap, e, len - pos, &scratch) == 0) ni->ni_rsn = scratch;
        } else if (elen >= 4 && std::memcmp(e + 2, kMaker, 4) == 0) {
          ieee80211_parse_oui_advcap(ni, e);
        } else {
          done = false;
        }
        break;
      default: done = false; break;
    }
    if (done) parsed++;
    pos += 2 + elen;
  }
  return parsed;
}

int ieee80211_parse_mdie(ieee80211_vap* vap, const UCHAR* ie) {
  // A body of exactly 3 bytes is required, so the copy is the complete 5-byte element.
  if (ie != nullptr && ie[0] == IEEE80211_ELEMID_MOBILITY_DOMAIN && ie[1] == 3) std::memcpy(vap->iv_ic->ic_mdie, ie, 5);
  return 1;
}

void ieee80211_save_tspec(ieee80211_vap* vap, const UCHAR* ie) {
  if (ie == nullptr || ie[1] < 61) return;
  ULONG tid = (ie[8] >> 1) & 0x0F;
  // Two slots are kept: traffic id 7 in slot 0, any other id in slot 1, where a newer one replaces
  // the older. The length test guarantees the 63 bytes copied.
  std::memcpy(vap->iv_ic->ic_tspec[tid == 7 ? 0 : 1], ie, 63);
}

void ieee80211_process_tspec_ie(ieee80211_node* ni, const UCHAR* ie) {
  if (ni == nullptr || ie == nullptr || ni->ni_vap == nullptr) return;
  ieee80211_vap* vap = ni->ni_vap;
  if (ie[1] < 61) {
    mgmt_note(vap, 10, "%s: Invalid paras\n", __func__);
    return;
  }
  ieee80211_radio* ic = vap->iv_ic;
  // The user priority sits in bits 3-5 of the second info byte and selects the access category:
  // priorities 1 and 2 give category 1, 6 and 7 category 3.
  UCHAR up = (ie[9] >> 3) & 7;
  static const UCHAR kAc[8] = {0, 1, 1, 0, 2, 2, 3, 3};
  int ac = kAc[up];
  ULONG tid = (ie[8] >> 1) & 0x0F;
  // The field can hold ids up to 15, but only 0 to 7 pass; the check comes before anything is
  // stored.
  if (tid > 7) {
    mgmt_note(vap, 10, "Invalid traffic id from received addts response=%d\n", (int)tid);
    return;
  }
  ieee80211_save_tspec(vap, ie);
  ic->ic_tid_up[tid] = up;
  // Medium time is granted in units of 32 microseconds: a field of 100 admits 3200.
  ic->ic_ac_admitted[ac] = (ULONG)get16(ie + 61) * 32;
  int rc = ic->ic_wmm_vdev_set_params != nullptr ? ic->ic_wmm_vdev_set_params(vap) : 0;
  // The parameters must be accepted before the stream is added, so a failure here skips the second
  // callback.
  if (rc != 0) {
    mgmt_note(vap, 10, "wme_vdev_set_params failed, error code=%d\n", rc);
    return;
  }
  rc = ic->ic_wmm_addts != nullptr ? (int)ic->ic_wmm_addts(vap, ac) : 0;
  if (rc != 0) mgmt_note(vap, 10, "wme_addts failed, error code=%d\n", rc);
}

ieee80211_channel* ieee80211_get_new_sw_chan(ieee80211_node* ni, const UCHAR* csa, const UCHAR* ecsa,
                                             const UCHAR* secoff, const UCHAR* widebw, int vht) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  UCHAR chan = 0;
  int mode = ieee80211_get_new_sw_chan_mode(ni, csa, ecsa, secoff, widebw, vht, &chan);
  if (mode < 0) return nullptr;
  ieee80211_channel* c = ieee80211_find_dot11_channel(ic, chan, (ULONG)mode);
  if (c == nullptr) {
    mgmt_note(vap, 11, "new channel is not found\n");
    return nullptr;
  }
  // Mode and width are written under the lock so that others who take it see a matching pair.
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ic->ic_chanswitch_mode = (ULONG)mode;
  ic->ic_chanswitch_width = (c->ic_flags & IEEE80211_CHAN_VHT80) ? 2
                            : (c->ic_flags & (IEEE80211_CHAN_HT40 | IEEE80211_CHAN_VHT40)) ? 1
                                                                                            : 0;
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  return c;
}

NTSTATUS ieee80211_process_csa_ecsa_ie(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  if (!(ic->ic_radio_flags_ext & IEEE80211_FEXT_CSA_HANDLING) || body == nullptr || len < 4) return 0;
  // The first two bytes of the body are skipped, and elements begin behind them; the minimum of 4
  // above ensures that an id and a length byte can be read.
  const UCHAR* e = body + 2;
  ULONG left = len - 2;
  const UCHAR *csa = nullptr, *ecsa = nullptr, *secoff = nullptr, *widebw = nullptr;
  // Only the first element is looked at, each kind within its own size.
  switch (e[0]) {
    case IEEE80211_ELEMID_CSA:
      if (left >= 5 && e[1] >= 3) csa = e;
      break;
    case IEEE80211_ELEMID_ECSA:
      if (left >= 6 && e[1] >= 4) ecsa = e;
      break;
    case IEEE80211_ELEMID_SECCHANOFFSET:
      if (left >= 3 && e[1] >= 1) secoff = e;
      break;
    case IEEE80211_ELEMID_WIDE_BW_SWITCH:
      if (left >= 5 && e[1] >= 3) widebw = e;
      break;
    default: break;
  }
  // A secondary-offset or wide-bandwidth element in first place names no channel, so the call
  // returns null and the frame ends with 0.
  ieee80211_channel* c = ieee80211_get_new_sw_chan(ni, csa, ecsa, secoff, widebw, 0);
  if (c == nullptr) return 0;
  if ((csa != nullptr || ecsa != nullptr) && ieee80211_chan_is_real(ic->ic_curchan))
    ic->ic_curchan->ic_extflags |= 0x20;
  // A second announcement during a running switch is refused, as is a move to the channel the BSS
  // is already on.
  if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_CHANSWITCH_RUNNING) || c == vap->iv_bsschan) return (NTSTATUS)0xC000000D;
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_CHANSWITCH_RUNNING);
  if (ecsa != nullptr) ni->ni_chanswitch_count = csa != nullptr ? csa[4] : ecsa[5];
  // The target is stored on the vap before the resource manager is asked. On its 0 the channel is
  // set right here and the completion callback gets that result; otherwise no channel is set in
  // this function.
  vap->iv_chanswitch_target = c;
  NTSTATUS rc = mgmt_stack.resmgr_vap_chanchange != nullptr ? mgmt_stack.resmgr_vap_chanchange(ic, vap, c, 0x1234) : 0;
  if (rc == 0) {
    NTSTATUS set = (NTSTATUS)ieee80211_set_channel(ic, c);
    if (mgmt_stack.csa_switch_complete != nullptr) mgmt_stack.csa_switch_complete(vap, set);
    return 0;
  }
  if (rc == (NTSTATUS)0xC0232001) return 0;
  return rc;
}
