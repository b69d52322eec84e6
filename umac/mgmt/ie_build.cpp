// Element builders: each writes id, length and body at frm and returns the position behind them.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"

namespace {

// Serialises the state of node, vap and radio into the elements of management frames. Most
// builders return the advanced write position, so calls chain, and those with nothing to send
// return the position unchanged. No buffer size is passed in, so the caller must provide room for
// the longest result. The HT and VHT builders start from the radio's capability words and mask
// them by vap settings, chainmask streams and channel flags. Some also change shared state: the
// country builder may refresh the vap's cached copy, the VHT builder stores MCS maps on the radio,
// and the MMIE builder advances the group key's counter.
constexpr ULONG kChanWide = IEEE80211_CHAN_HT40 | IEEE80211_CHAN_VHT40;  // 0x660000
constexpr ULONG kBuildChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40;  // 0x70000

const UCHAR kBuildWmeOui[3] = {0x00, 0x50, 0xF2};
const UCHAR kHtVendorOui[3] = {0x00, 0x90, 0x4C};

ULONG build_chan_flags(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_flags : 0; }

// A VHT80 flag counts as wide here on 5 GHz alone, so a 2.4-GHz VHT80 channel without a 40-MHz
// flag still reads as narrow. A channel that is not real has flags 0 and is narrow too.
bool narrow_channel(const ieee80211_channel* c) {
  ULONG f = build_chan_flags(c);
  if (f & kChanWide) return false;
  if ((f & IEEE80211_CHAN_VHT80) && (f & IEEE80211_CHAN_5GHZ)) return false;
  return true;
}

// The radio's width class for a channel (0 20, 1 40, 2 80).
int build_radio_width(ieee80211_radio* ic, const ieee80211_channel* c) {
  if (ic != nullptr && ic->ic_get_chan_width != nullptr)
    return ic->ic_get_chan_width(const_cast<ieee80211_channel*>(c));
  return 0;
}

int vap_width(ieee80211_vap* vap) {
  // 255 means that the vap has no width of its own; the radio is then asked about the BSS channel.
  if (vap->iv_chwidth != 255) return vap->iv_chwidth;
  return build_radio_width(vap->iv_ic, vap->iv_bsschan);
}

// The 26-byte HT capabilities body shared by the standard and the vendor form.
void build_htcap_body(UCHAR* b, ieee80211_node* ni, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* c = vap->iv_bsschan;
  ULONG f = build_chan_flags(c);
  ULONG txs = mgmt_get_txstreams(vap);
  ULONG rxs = mgmt_get_rxstreams(vap);
  // Starts from what the radio can do and clears each bit that the settings, streams or channel
  // rule out. The bits set afterwards (0x000C and 0x4000) come from the vap and do not depend on
  // the radio's word.
  USHORT cap = ic->ic_htcap;
  // The two enable bits run opposite to the capability bits: enable bit 0 governs short guard
  // interval at 40 MHz (0x0040), bit 1 the one at 20 MHz (0x0020).
  if (!(ic->ic_sgi_enable & 1)) cap &= ~0x0040;
  if (!(ic->ic_sgi_enable & 2)) cap &= ~0x0020;
  if (!vap->iv_ht_ldpc) cap &= ~0x0001;
  // Transmit STBC needs two transmit streams, while receiving it works with one, hence the
  // different stream tests on the two lines.
  if (!(vap->iv_tx_stbc && txs >= 2)) cap &= ~0x0080;
  if (!(vap->iv_rx_stbc && rxs != 0)) cap &= ~0x0300;
  bool no40 = false;
  bool narrow = narrow_channel(c);
  if (narrow) {
    cap &= ~0x0002;
    no40 = true;
  }
  if ((f & IEEE80211_CHAN_5GHZ) && (f & kBuildChanHtAny)) {
    cap &= ~0x1000;
    if (!ic->ic_ht40_5g_allowed) {
      cap &= ~0x0002;
      no40 = true;
    }
  }
  if ((f & IEEE80211_CHAN_2GHZ) && (f & kBuildChanHtAny)) {
    // On 2.4 GHz a probe request (0x40), or a peer whose stored capabilities lack 40 MHz, drops
    // the dependent 40-MHz bits through no40. The width bit itself goes here only when the radio
    // forbids 40 MHz.
    if (subtype == 0x40 || !ic->ic_ht40_2g_allowed || !(ni->ni_htcap & 0x0002)) no40 = true;
    if (!ic->ic_ht40_2g_allowed) cap &= ~0x0002;
  }
  // 0x1040 joins short guard interval at 40 MHz with DSSS/CCK at 40 MHz; neither means anything
  // once 40 MHz is ruled out.
  if (no40) cap &= ~0x1040;
  if (vap->iv_smps != 1) cap |= 0x000C;
  bool vht40_80_2g = (f & IEEE80211_CHAN_2GHZ) && (f & (IEEE80211_CHAN_VHT40 | IEEE80211_CHAN_VHT80));
  if (narrow && !vht40_80_2g) cap &= ~0x0002;
  if (vap->iv_intolerant40) cap |= 0x4000;
  std::memset(b, 0, 26);
  put16(b, cap);
  // Bits 0-1 carry the A-MPDU length exponent, bits 2-4 the MPDU spacing code: factor 3 with
  // density 5 gives 3 | 5 << 2 = 0x17.
  b[2] = (UCHAR)((ic->ic_ampdu_factor & 3) | ((ic->ic_mpdu_density & 7) << 2));
  UCHAR* mcs = b + 3;
  mcs[0] = 0xFF;
  // One byte of the receive map covers the eight MCS of one stream: byte 0 is MCS 0-7, byte 1 is
  // 8-15, byte 2 is 16-23.
  if (rxs == 2 || rxs == 3) mcs[1] = 0xFF;
  if (rxs == 3) mcs[2] = 0xFF;
  // Transmit parameters, as peers read them: bit 0 Tx MCS set defined, bit 1 Tx and Rx MCS sets differ, bits 2-3
  // the transmit stream count less one (given only when the sets differ).
  mcs[12] = 0x01;
  // With 2 transmit and 3 receive streams the byte becomes 0x01 | 0x02 | (1 << 2) = 0x07; with
  // equal counts it stays 0x01.
  if (txs != rxs) {
    mcs[12] |= 0x02;
    if (txs >= 2 && txs <= 4) mcs[12] |= (UCHAR)((txs - 1) << 2);
  }
  ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
  // Weak means WEP is among the pairwise ciphers, or TKIP without CCMP beside it. With privacy on
  // and an HT20 channel, the mask below then withdraws MCS 15, the top bit of the second map byte.
  bool weak = (uc & (1u << IEEE80211_CIPHER_WEP)) ||
              ((uc & (1u << IEEE80211_CIPHER_TKIP)) && !(uc & (1u << IEEE80211_CIPHER_AES_CCM)));
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) && weak && (f & IEEE80211_CHAN_HT20)) mcs[1] &= 0x7F;
}

// Fills the 22-byte HT operation body: primary channel in byte 0, width and protection in bytes
// 1-5 through ieee80211_update_htinfo_cmn, basic MCS set from byte 6. The buffer is cleared first
// because the basic set is built by OR.
void build_htinfo_body(UCHAR* b, ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  std::memset(b, 0, 22);
  if (vap->iv_bsschan == IEEE80211_CHAN_ANY) {
    b[0] = 255;
  } else if (vap->iv_bsschan != nullptr) {
    b[0] = vap->iv_bsschan->ic_ieee;
  }
  ieee80211_update_htinfo_cmn(vap, b);
  UCHAR* basic = b + 6;
  ULONG n = ni->ni_htrates.rs_nrates < 36 ? ni->ni_htrates.rs_nrates : 36;
  for (ULONG i = 0; i < n; ++i) {
    UCHAR r = ni->ni_htrates.rs_rates[i];
    // The top bit of a rate marks it as basic and the low seven bits are the MCS: 0x8F is MCS 15,
    // so bit 7 of basic[1] is set. An index up to 127 stays inside the 16-byte set.
    if (r & 0x80) {
      UCHAR m = r & 0x7F;
      basic[m / 8] |= (UCHAR)(1u << (m % 8));
    }
  }
}

}  // namespace

ULONG mgmt_get_txstreams(ieee80211_vap* vap) { return ieee80211_chainmask_streams(vap->iv_ic->ic_tx_chainmask); }

ULONG mgmt_get_rxstreams(ieee80211_vap* vap) { return ieee80211_chainmask_streams(vap->iv_ic->ic_rx_chainmask); }

UCHAR* ieee80211_add_ssid(UCHAR* frm, const UCHAR* ssid, ULONG len) {
  // An SSID holds at most 32 bytes; a longer length is cut, not refused.
  if (len > 32) len = 32;
  frm[0] = IEEE80211_ELEMID_SSID;
  frm[1] = (UCHAR)len;
  if (len != 0) std::memcpy(frm + 2, ssid, len);
  return frm + 2 + len;
}

UCHAR* ieee80211_add_rates(UCHAR* frm, const UCHAR* rates, ULONG count) {
  // The rates element takes the first eight entries and ieee80211_add_xrates the rest, so both
  // must get the same list and count: 12 rates split into 8 and 4.
  ULONG n = count < 8 ? count : 8;
  frm[0] = IEEE80211_ELEMID_RATES;
  frm[1] = (UCHAR)n;
  if (n != 0) std::memcpy(frm + 2, rates, n);
  return frm + 2 + n;
}

UCHAR* ieee80211_add_xrates(UCHAR* frm, const UCHAR* rates, ULONG count) {
  // With eight rates or fewer there is nothing left over, and no empty element is written.
  if (count <= 8) return frm;
  ULONG n = count - 8;
  if (n > 255) n = 255;
  frm[0] = IEEE80211_ELEMID_XRATES;
  frm[1] = (UCHAR)n;
  std::memcpy(frm + 2, rates + 8, n);
  return frm + 2 + n;
}

UCHAR* ieee80211_add_country(UCHAR* frm, ieee80211_vap* vap) {
  // The cached country element belongs to one band. It is rebuilt when the vap's band has changed
  // since, before its length byte is read.
  if (ieee80211_vap_country_band(vap) != vap->iv_country_band) ieee80211_build_countryie(vap);
  UCHAR len = vap->iv_country_ie[1];
  // A copy longer than its field holds is not sent rather than read past the field.
  if (len == 0 || len > IEEE80211_COUNTRY_IE_SIZE - 2) return frm;
  frm[0] = IEEE80211_ELEMID_COUNTRY;
  frm[1] = len;
  std::memcpy(frm + 2, vap->iv_country_ie + 2, len);
  return frm + 2 + len;
}

UCHAR* ieee80211_add_erp(UCHAR* frm, ieee80211_radio* ic) {
  UCHAR v = 0;
  // Bit 0 reports non-ERP stations present, bit 1 asks for protection, bit 2 for the long (Barker)
  // preamble.
  if (ic->ic_nonerpsta != 0) v |= 0x1;
  if (ic->ic_radio_flags & IEEE80211_F_USEPROT) v |= 0x2;
  if (ic->ic_radio_flags & IEEE80211_F_USEBARKER) v |= 0x4;
  frm[0] = IEEE80211_ELEMID_ERP;
  frm[1] = 1;
  frm[2] = v;
  return frm + 3;
}

// Writes two elements in a row: a power capability (minimum 8, maximum 25 dBm), then the supported
// channels as pairs of first channel and count.
UCHAR* ieee80211_add_supported_channels(UCHAR* frm, ieee80211_radio* ic) {
  frm[0] = IEEE80211_ELEMID_PWRCAP;
  frm[1] = 2;
  frm[2] = 8;
  frm[3] = 25;
  frm += 4;
  // One bit per channel number. The table can hold several entries for one channel, in different
  // modes, and each number may be listed once.
  UCHAR seen[32] = {};
  UCHAR* elem = frm;
  UCHAR* pos = frm + 2;
  ULONG pairs = 0;
  UCHAR prev = 0;
  for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (c->ic_flags & (IEEE80211_CHAN_TURBO | IEEE80211_CHAN_HALF | IEEE80211_CHAN_QUARTER)) continue;
    UCHAR n = c->ic_ieee;
    if (seen[n / 8] & (1u << (n % 8))) continue;
    seen[n / 8] |= (UCHAR)(1u << (n % 8));
    // A number directly after the previous one lengthens the current run. Channels 1, 2, 3, 36, 40
    // give (1,3), (36,1), (40,1), so a length byte of 6. The test against 255 keeps the count byte
    // from wrapping.
    if (pairs != 0 && prev != 0 && n == prev + 1 && pos[-1] < 255) {
      pos[-1]++;
    } else {
      if (pairs >= 127) break;  // the element's length byte holds at most 127 pairs
      pos[0] = n;
      pos[1] = 1;
      pos += 2;
      pairs++;
    }
    prev = n;
  }
  // With no usable channel the position behind the power capability is returned; frm was already
  // moved past it.
  if (pairs == 0) return frm;
  elem[0] = IEEE80211_ELEMID_SUPPCHAN;
  elem[1] = (UCHAR)(2 * pairs);
  return pos;
}

UCHAR* ieee80211_add_htcap(UCHAR* frm, ieee80211_node* ni, ULONG subtype) {
  frm[0] = IEEE80211_ELEMID_HTCAP;
  frm[1] = 26;
  build_htcap_body(frm + 2, ni, subtype);
  return frm + 28;
}

UCHAR* ieee80211_add_htcap_vendor_specific(UCHAR* frm, ieee80211_node* ni, ULONG subtype) {
  frm[0] = IEEE80211_ELEMID_VENDOR;
  // 30 bytes are the OUI, the type byte 0x33 and the same 26-byte body as the standard element.
  frm[1] = 30;
  std::memcpy(frm + 2, kHtVendorOui, 3);
  frm[5] = 0x33;
  build_htcap_body(frm + 6, ni, subtype);
  return frm + 32;
}

UCHAR* ieee80211_add_htinfo(UCHAR* frm, ieee80211_node* ni) {
  frm[0] = IEEE80211_ELEMID_HTINFO;
  frm[1] = 22;
  build_htinfo_body(frm + 2, ni);
  return frm + 24;
}

UCHAR* ieee80211_add_htinfo_vendor_specific(UCHAR* frm, ieee80211_node* ni) {
  frm[0] = IEEE80211_ELEMID_VENDOR;
  frm[1] = 26;
  std::memcpy(frm + 2, kHtVendorOui, 3);
  frm[5] = 0x34;
  build_htinfo_body(frm + 6, ni);
  return frm + 28;
}

// Fills bytes 1-5 of an HT operation body that starts at b. It writes those bytes whole, so it can
// also refresh a body built earlier without touching the primary channel or the basic MCS set.
void ieee80211_update_htinfo_cmn(ieee80211_vap* vap, UCHAR* b) {
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* c = vap->iv_bsschan;
  ULONG f = build_chan_flags(c);
  int queried = build_radio_width(ic, c);
  int width = queried;
  // The vap's own width decides the width bit, but the switch below still looks at the radio's
  // answer to choose where the secondary offset comes from.
  if (vap->iv_chwidth < 255) width = vap->iv_chwidth;
  // A channel flagged for 20 MHz and for nothing wider overrides a wider setting on the vap.
  bool only20 = (f & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_VHT20)) && !(f & (kChanWide | IEEE80211_CHAN_VHT80));
  if (only20) width = 0;
  UCHAR b1 = width != 0 ? 0x04 : 0;
  UCHAR off = 0;
  switch (vap->iv_sec_chan) {
    case 0:
      // The radio reports the offset as -1, 0 or 1; the element codes it as 3 for below, 1 for
      // above and 0 for none.
      if (queried == 1 || queried == 2) {
        int e = ic->ic_get_chan_ext_offset != nullptr ? ic->ic_get_chan_ext_offset(ic) : 0;
        off = e == -1 ? 3 : (e == 1 ? 1 : 0);
      } else if (vap->iv_opmode == IEEE80211_M_HOSTAP && (f & (kChanWide | IEEE80211_CHAN_VHT80))) {
        if (f & (IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT40MINUS)) {
          off = 3;
        } else if (f & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT40PLUS)) {
          off = 1;
        }
        vap->iv_2040_derived = 1;
      }
      break;
    case 2:
      off = 1;
      break;
    case 3:
      off = 3;
      break;
    default:
      off = 0;
      break;
  }
  b1 |= off;
  USHORT op = 0;
  bool rifs;
  if (vap->iv_2040_derived) {
    rifs = true;
  } else if (ic->ic_sta_assoc > ic->ic_ht_sta_assoc) {
    op = 3 | 0x10;
    rifs = false;
  } else if (ic->ic_nonht_ap) {  // a non-HT network shares the channel
    op = 1;
    rifs = false;
  } else if ((b1 & 0x04) && ic->ic_ht_sta_assoc > ic->ic_ht40_sta_assoc) {
    op = 2;
    rifs = true;
  } else {
    rifs = true;
  }
  if (rifs) b1 |= 0x08;
  // 0x4 tells peers that some associated HT station cannot receive greenfield frames. It adds to
  // the protection mode chosen above.
  if (vap->iv_opmode != IEEE80211_M_IBSS && ic->ic_ht_sta_assoc > ic->ic_ht_gf_sta_assoc) op |= 0x4;
  b[1] = b1;
  put16(b + 2, op);
  b[4] = 0;
  b[5] = 0;
}

namespace {
// Same values and order as kParseObssDefaults in the parser, which falls back to them when a
// peer's element is unusable; keep the two alike.
const USHORT kBuildObssDefaults[7] = {20, 10, 200, 200, 20, 5, 25};
}

UCHAR* ieee80211_add_obss_scan(UCHAR* frm, ieee80211_vap* vap) {
  frm[0] = IEEE80211_ELEMID_OBSS_SCAN;
  frm[1] = 14;
  for (int i = 0; i < 7; ++i) put16(frm + 2 + 2 * i, kBuildObssDefaults[i]);
  // Overwrites the third parameter, at 2 + 2 * 2 = 6, with the vap's trigger interval; 0 there
  // means the default of 200.
  put16(frm + 6, vap->iv_obss_trigger != 0 ? vap->iv_obss_trigger : 200);
  return frm + 16;
}

void ieee80211_update_obss_scan_ie(ieee80211_vap* vap, UCHAR* elem) {
  // The third parameter ends at byte 7 of the element, so a length byte of at least 6 is needed to
  // patch it in place.
  if (elem == nullptr || elem[0] != IEEE80211_ELEMID_OBSS_SCAN || elem[1] < 6) return;
  put16(elem + 6, vap->iv_obss_trigger != 0 ? vap->iv_obss_trigger : 200);
}

UCHAR* ieee80211_add_extcap(UCHAR* frm, ieee80211_vap* vap) {
  // lo holds capability bits 0-31 and hi bits 32-63, so hi bit n is element bit 32 + n. Bit 2
  // (extended channel switching) is announced at all times; bits 0, 19 and 31 stand for 20/40
  // coexistence, BSS transition and interworking.
  ULONG lo = 0x4;
  ULONG hi = 1u << 30;  // bit 62: operating mode notification
  if (!(vap->iv_ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE)) lo |= 0x1;
  if (vap->iv_bss_transition != 0) lo |= 1u << 19;
  if (vap->iv_hessid_count != 0) lo |= 1u << 31;
  if (vap->iv_options & 0x100) hi |= 1u << 5;
  frm[0] = IEEE80211_ELEMID_EXTCAP;
  frm[1] = 8;
  put32(frm + 2, lo);
  put32(frm + 6, hi);
  return frm + 10;
}

// Recomputes both MCS maps from the current chainmasks and stores them on the radio, which its
// vaps share. ieee80211_add_vhtcap calls it just before reading them, so the element carries this
// vap's values.
void ieee80211_set_vht_mcs_maps(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // The map code falls as the support level rises: level 0 gives 2 (MCS 0-9), level 1 gives 1
  // (0-8), level 2 and anything above give 0 (0-7).
  UCHAR code = ic->ic_vht_mcs_support <= 2 ? (UCHAR)(2 - ic->ic_vht_mcs_support) : 0;
  auto map_for = [&](ULONG streams) -> USHORT {
    if (streams < 1) streams = 1;
    if (streams > 3) streams = 3;
    USHORT m = 0xFFFF;
    // Each stream takes two bits, and 3 means not supported. Two streams with code 2 turn 0xFFFF
    // into 0xFFFE and then 0xFFFA.
    for (ULONG s = 0; s < streams; ++s) m = (USHORT)((m & ~(3u << (2 * s))) | ((ULONG)code << (2 * s)));
    if (vap->iv_vht_mcs != 0) {
      static const USHORT kLow[4] = {0, 0xFFFC, 0xFFF0, 0xFFC0};
      // A map set on the vap replaces the computed one, but streams the radio lacks are forced to
      // 3: for two streams 0xFFF0 is ORed in.
      m = (USHORT)(vap->iv_vht_mcs | kLow[streams]);
    }
    return m;
  };
  ic->ic_vht_rx_mcs = map_for(mgmt_get_rxstreams(vap));
  ic->ic_vht_tx_mcs = map_for(mgmt_get_txstreams(vap));
}

UCHAR* ieee80211_add_vhtcap(UCHAR* frm, ieee80211_node* ni, ULONG subtype) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ULONG txs = mgmt_get_txstreams(vap);
  ULONG rxs = mgmt_get_rxstreams(vap);
  ULONG w = ic->ic_vhtcap;
  if (!(vap->iv_rx_stbc && rxs != 0)) w &= ~0x700u;
  if (!(vap->iv_tx_stbc && txs >= 2)) w &= ~0x80u;
  if (!vap->iv_vht_ldpc) w &= ~0x10u;
  if (!vap->iv_sgi80) w &= ~0x20u;
  // The four beamforming bits: SU beamformer and beamformee, MU beamformer and beamformee. They
  // are cleared together unless the vap, its mode and the peer agree.
  constexpr ULONG kBf = 0x800u | 0x1000u | 0x80000u | 0x100000u;
  if (!vap->iv_txbf || vap->iv_opmode == IEEE80211_M_HOSTAP) {
    w &= ~kBf;
  } else if (vap->iv_txbf_mode != 140 && vap->iv_txbf_mode != 141) {
    w &= ~kBf;
    mgmt_note(vap, 31, "TXBF: %s: Disabling the txBf in vhtcapInfo. vhtcapinfo : 0x%x", __func__, w);
  } else if (!(ni->ni_vhtcap & (0x800u | 0x80000u)) && subtype != 0x40) {
    w &= ~kBf;
    mgmt_note(vap, 31, "TXBF: %s: Disabling the txBf in vhtcapInfo. vhtcapinfo : 0x%x", __func__, w);
  } else if (vap->iv_mu_bf) {
    if (!(ni->ni_vhtcap & 0x80000u)) w &= ~(0x80000u | 0x100000u);
    // The peer's sounding dimensions (bits 16-18) become our beamformee stream count in bits
    // 13-15, held to 1-3. A peer value of 0 or 5 gives 3.
    ULONG sts = (ni->ni_vhtcap >> 16) & 7;
    if (sts == 0 || sts > 3) sts = 3;
    w = (w & ~(7u << 13)) | (sts << 13);
  } else {
    w = (w & ~(7u << 13)) | (3u << 13);
    mgmt_note(vap, 31, "TXBF: %s:Conditon met TxBfee: 0x%0x , vhtcap_info : 0x%0x\n", __func__, 3u, w);
  }
  ieee80211_set_vht_mcs_maps(vap);
  frm[0] = IEEE80211_ELEMID_VHTCAP;
  frm[1] = 12;
  put32(frm + 2, w);
  put16(frm + 6, ic->ic_vht_rx_mcs);
  put16(frm + 8, ic->ic_vht_rxhigh);
  put16(frm + 10, ic->ic_vht_tx_mcs);
  put16(frm + 12, ic->ic_vht_txhigh);
  return frm + 14;
}

UCHAR* ieee80211_add_vhtop(UCHAR* frm, ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  const ieee80211_channel* c = vap->iv_bsschan;
  frm[0] = IEEE80211_ELEMID_VHTOP;
  frm[1] = 5;
  // The width byte is 1 for 80 MHz and 0 for 20 or 40, which peers then tell apart by the HT
  // operation element.
  frm[2] = vap_width(vap) == 2 ? 1 : 0;
  frm[3] = ieee80211_chan_is_real(c) ? c->ic_vht_center : 0;
  frm[4] = 0;
  put16(frm + 5, vap->iv_ic->ic_vht_basic_mcs);
  return frm + 7;
}

UCHAR* ieee80211_add_vht_wide_bw_switch(UCHAR* frm, ieee80211_vap* vap, const ieee80211_channel* target,
                                        ULONG width_mhz) {
  UCHAR code = 0, seg0 = 0, seg1 = 0;
  UCHAR centre = ieee80211_chan_is_real(target) ? target->ic_vht_center : 0;
  if (width_mhz == 40) {
    ULONG tf = build_chan_flags(target);
    if (vap->iv_ic->ic_curmode == IEEE80211_MODE_11AC_VHT80 && ieee80211_chan_is_real(target)) {
      // The centre of a 40-MHz pair lies two channel numbers from its primary: 36 with VHT40PLUS
      // gives 38, and so does 40 with VHT40MINUS.
      if (tf & IEEE80211_CHAN_VHT40PLUS) seg0 = (UCHAR)(target->ic_ieee + 2);
      else if (tf & IEEE80211_CHAN_VHT40MINUS) seg0 = (UCHAR)(target->ic_ieee - 2);
    }
  } else if (width_mhz == 80) {
    code = 1;
    seg0 = centre;
  } else if (width_mhz == 160) {
    code = 2;
    seg0 = centre;
  } else {
    code = 3;
    seg0 = centre;
    seg1 = 0;
  }
  frm[0] = IEEE80211_ELEMID_WIDE_BW_SWITCH;
  frm[1] = 3;
  frm[2] = code;
  frm[3] = seg0;
  frm[4] = seg1;
  return frm + 5;
}

UCHAR* ieee80211_add_vht_txpwr_envlp(UCHAR* frm, const ieee80211_channel* chan) {
  // Each Local Maximum Transmit Power is a signed count of 0.5 dB steps (-64 to 63.5 dBm).
  CHAR p = ieee80211_chan_is_real(chan) ? chan->ic_maxregpower : 0;
  // The channel's limit is in whole dBm, so it is doubled: 30 becomes 60. Computing in int and
  // clamping keeps 70 from wrapping; it becomes 127.
  int half_db = 2 * (int)p;
  CHAR v = (CHAR)(half_db > 127 ? 127 : half_db < -128 ? -128 : half_db);
  frm[0] = IEEE80211_ELEMID_VHT_TXPWR_ENVLP;
  frm[1] = 4;
  // A count field of 2 announces three powers, for 20, 40 and 80 MHz; the same value fills them.
  frm[2] = 2;
  frm[3] = frm[4] = frm[5] = (UCHAR)v;
  return frm + 6;
}

UCHAR* ieee80211_add_chan_switch_wrapper(UCHAR* frm, ieee80211_vap* vap, const ieee80211_channel* target,
                                         ULONG width_mhz, int with_country) {
  // Sub-elements are written behind a gap of two bytes and the header last, when their length is
  // known. Bytes behind frm may therefore change even when frm is returned and no wrapper exists.
  UCHAR* body = frm + 2;
  UCHAR* pos = body;
  if (with_country) pos = ieee80211_add_country(pos, vap);
  if (width_mhz != 20) {
    pos = ieee80211_add_vht_wide_bw_switch(pos, vap, target, width_mhz);
    pos = ieee80211_add_vht_txpwr_envlp(pos, target);
  }
  if (pos == body) return frm;
  if (pos - body > 255) {
    // A country element too long to share the wrapper with the switch elements: the wrapper goes without it.
    pos = body;
    if (width_mhz != 20) {
      pos = ieee80211_add_vht_wide_bw_switch(pos, vap, target, width_mhz);
      pos = ieee80211_add_vht_txpwr_envlp(pos, target);
    }
    if (pos == body) return frm;
  }
  frm[0] = IEEE80211_ELEMID_CHAN_SWITCH_WRAP;
  frm[1] = (UCHAR)(pos - body);
  return pos;
}

namespace {
// Leaves the length byte frm[1] unset, because it depends on the subtype; each caller has to fill
// it.
UCHAR* wme_header(UCHAR* frm, UCHAR subtype) {
  frm[0] = IEEE80211_ELEMID_VENDOR;
  std::memcpy(frm + 2, kBuildWmeOui, 3);
  frm[5] = 2;
  frm[6] = subtype;
  return frm + 7;
}
}  // namespace

UCHAR* ieee80211_add_wme_param(UCHAR* frm, ieee80211_vap* vap) {
  const ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
  UCHAR* p = wme_header(frm, 1);
  frm[1] = 24;
  p[0] = 1;
  // The low four bits count parameter changes, which stations compare to notice an update; 0x80
  // announces U-APSD.
  p[1] = (UCHAR)((w->wme_bss_param_count & 0x0F) | (vap->iv_uapsd ? 0x80 : 0));
  p[2] = 0;
  p += 3;
  for (int ac = 0; ac < 4; ++ac) {
    const ieee80211_wme_ac* a = &w->wme_bss_eff[ac];
    // Bits 0-3 hold the AIFSN, bit 4 mandatory admission, bits 5-6 the category: category 2 with
    // AIFSN 2 gives 0x42. Contention windows are exponents, minimum in the low nibble, so 3 and 4
    // give 0x43.
    p[0] = (UCHAR)((a->aifsn & 0x0F) | (a->acm ? 0x10 : 0) | (ac << 5));
    p[1] = (UCHAR)((a->logcwmin & 0x0F) | ((a->logcwmax & 0x0F) << 4));
    put16(p + 2, a->txoplimit);
    p += 4;
  }
  return p;
}

UCHAR* ieee80211_add_wmeinfo(UCHAR* frm, ieee80211_node* ni, UCHAR subtype, const UCHAR* extra, ULONG extra_len) {
  ieee80211_vap* vap = ni->ni_vap;
  UCHAR* p = wme_header(frm, subtype);
  if (subtype == 0) {
    UCHAR qos = 0;
    if (vap->iv_opmode == IEEE80211_M_STA) {
      // The access point offers U-APSD in its WMM element (the join keeps that in the extension flags).
      const bool offered = (ni->ni_ext_flags & IEEE80211_NODE_UAPSD) || (ni->ni_flags & IEEE80211_NODE_UAPSD_ON);
      // A station requests U-APSD only from an access point that offers it; otherwise the QoS byte
      // stays 0.
      if (vap->iv_uapsd && offered) qos = (UCHAR)vap->iv_uapsd;
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
      qos = (UCHAR)((vap->iv_ic->ic_wme.wme_bss_param_count & 0x0F) | (vap->iv_uapsd ? 0x80 : 0));
    }
    p[0] = 1;
    p[1] = qos;
    frm[1] = 7;
    return p + 2;
  }
  if (subtype == 2) {
    // The length byte covers 6 bytes of header and version plus the extra data; the cap of 248
    // keeps the sum at 254.
    if (extra_len > 248) extra_len = 248;
    p[0] = 1;
    if (extra_len != 0) std::memcpy(p + 1, extra, extra_len);
    frm[1] = (UCHAR)(6 + extra_len);
    return p + 1 + extra_len;
  }
  frm[1] = 5;
  return p;
}

UCHAR* ieee80211_add_oui_advcap(UCHAR* frm, ieee80211_vap* vap, UCHAR capability, USHORT default_keyix) {
  frm[0] = IEEE80211_ELEMID_VENDOR;
  frm[1] = 9;
  frm[2] = MGMT_MAKER_OUI0;
  frm[3] = MGMT_MAKER_OUI1;
  frm[4] = MGMT_MAKER_OUI2;
  frm[5] = 1;
  frm[6] = 1;
  frm[7] = 0;
  frm[8] = capability;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // Without a BSS node or a capability the key index is sent as 0x7FFF instead of the caller's
  // value.
  put16(frm + 9, (bss == nullptr || capability == 0) ? 0x7FFF : default_keyix);
  ieee80211_free_node(bss);
  return frm + 11;
}

UCHAR* ieee80211_add_oui_extcap(UCHAR* frm, USHORT bits, UCHAR param) {
  frm[0] = IEEE80211_ELEMID_VENDOR;
  frm[1] = 10;
  frm[2] = MGMT_MAKER_OUI0;
  frm[3] = MGMT_MAKER_OUI1;
  frm[4] = MGMT_MAKER_OUI2;
  frm[5] = 4;
  frm[6] = 1;
  frm[7] = 0;
  put16(frm + 8, bits);
  frm[10] = param;
  frm[11] = 0;
  return frm + 12;
}

UCHAR* ieee80211_add_opmode(UCHAR* frm, ieee80211_vap* vap, ULONG* rx_streams) {
  ULONG rxs = mgmt_get_rxstreams(vap);
  // Width in bits 0-1, receive streams less one in bits 4-6: 80 MHz with two streams gives 2 | 1
  // << 4 = 0x12. One bare byte is written, without id or length.
  frm[0] = (UCHAR)((vap_width(vap) & 3) | (((rxs - 1) & 7) << 4));
  if (rx_streams != nullptr) *rx_streams = rxs;
  return frm + 1;
}

// Appends the 18-byte MMIE behind a finished frame and returns its new end, or null without a
// usable key or a full 24-byte header. It must be the last change to the frame, as the MIC covers
// it, and the buffer needs 18 bytes to spare.
UCHAR* ieee80211_add_mmie(ieee80211_vap* vap, UCHAR* frame, ULONG length) {
  ieee80211_key* k = vap != nullptr ? &vap->iv_igtk : nullptr;
  if (k == nullptr || !k->wk_valid || k->wk_keylen == 0 || frame == nullptr || length < 24) {
    if (vap != nullptr) {
      mgmt_note(vap, 31, "Invalid key %x,%x,%x\n", k != nullptr ? (ULONG)k->wk_keylen : 0u, (ULONG)(frame != nullptr),
                length);
    }
    return nullptr;
  }
  // A 48-bit counter taken atomically: two senders of group robust frames at once never share a number (a
  // receiver would drop the second as a replay).
  ULONGLONG ipn, current = __atomic_load_n(&k->wk_keytsc, __ATOMIC_RELAXED);
  do {
    // The mask keeps the number within 48 bits. A failed exchange reloads current, so the next
    // round counts on from the other sender's value.
    ipn = (current + 1) & MGMT_IPN_MASK;
  } while (!__atomic_compare_exchange_n(&k->wk_keytsc, &current, ipn, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  UCHAR* e = frame + length;
  e[0] = IEEE80211_ELEMID_MMIE;
  e[1] = 16;
  put16(e + 2, k->wk_keyix);
  for (int i = 0; i < 6; ++i) e[4 + i] = (UCHAR)(ipn >> (8 * i));
  // The MIC is computed over the element with its own MIC field zero, so the field is cleared
  // first and the result goes through a separate buffer.
  std::memset(e + 10, 0, 8);
  UCHAR mic[8];
  mgmt_bip_mic(k, frame, length + 18, mic);
  std::memcpy(e + 10, mic, 8);
  return e + 18;
}
