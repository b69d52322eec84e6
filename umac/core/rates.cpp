// Rate sets of the radio, the vap and the node, and the exchange that builds a peer's sets from its elements.
#include "umac/core/rates.h"

#include "core/log.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

namespace {

// Entries carry the rate in the low bits and the basic flag in the top bit, so 12 | 0x80 and 12
// are the same rate. Legacy entries count 500 kbit/s units (12 is 6 Mbit/s), while the HT sets in
// this file store MCS indexes in the same field.
UCHAR rate_val(UCHAR r) { return r & IEEE80211_RATE_VAL; }

// Compares bare rates, so the caller must strip the basic flag from value first; a flagged value
// would match nothing.
bool set_has(const ieee80211_rateset* rs, UCHAR value) {
  // The stored count is clamped to the array size before it bounds a loop, so an oversized count
  // cannot cause a read past rs_rates. The other walkers here repeat this.
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  for (ULONG i = 0; i < n; ++i)
    if (rate_val(rs->rs_rates[i]) == value) return true;
  return false;
}

// Rebuilds the basic flags from scratch: a rate missing from the list loses a flag it had before.
// The list must hold bare values, because it is compared after the entry's flag has been stripped.
void mark_basic(ieee80211_rateset* rs, const UCHAR* basic, ULONG nbasic) {
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  for (ULONG i = 0; i < n; ++i) {
    rs->rs_rates[i] &= IEEE80211_RATE_VAL;
    for (ULONG j = 0; j < nbasic; ++j)
      if (rs->rs_rates[i] == basic[j]) rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
  }
}

// Modes in which setup_rates may accept a peer on the OFDM reference rates when it lacks the local
// basic rates.
bool is_11g_class(ULONG mode) {
  return mode == IEEE80211_MODE_11G || mode == IEEE80211_MODE_TURBO_G || mode == IEEE80211_MODE_11NG_HT20 ||
         mode == IEEE80211_MODE_11NG_HT40PLUS || mode == IEEE80211_MODE_11NG_HT40MINUS ||
         mode == IEEE80211_MODE_11NG_HT40;
}

// The local legacy set of a channel: the half or quarter set on such channels, else the vap's set for the mode.
const ieee80211_rateset* local_set(ieee80211_vap* vap, const ieee80211_channel* chan) {
  ieee80211_radio* ic = vap->iv_ic;
  if (chan == nullptr) return nullptr;
  if ((chan->ic_flags & IEEE80211_CHAN_HALF) != 0) return &ic->ic_sup_half_rates;
  if ((chan->ic_flags & IEEE80211_CHAN_QUARTER) != 0) return &ic->ic_sup_quarter_rates;
  ULONG mode = ieee80211_chan2mode(chan);
  return mode < IEEE80211_MODE_MAX ? &vap->iv_rates[mode] : nullptr;
}

// Appends up to `room` rates of an element body.
void append_rates(ieee80211_rateset* rs, const UCHAR* body, ULONG count) {
  // Appends behind what is already there, which lets setup_rates join two elements into one set.
  // Excess rates are dropped silently, so a caller that wants to report the cut must compare the
  // counts itself.
  for (ULONG i = 0; i < count && rs->rs_nrates < IEEE80211_RATE_MAXSIZE; ++i) rs->rs_rates[rs->rs_nrates++] = body[i];
}

// The 2.4 GHz OFDM reference set: 6 (basic), 9, 12 (basic), 18, 24 (basic), 36, 48, 54 Mbit/s.
const ieee80211_rateset kOfdmReference = {8, {12 | 0x80, 18, 24 | 0x80, 36, 48 | 0x80, 72, 96, 108}};

}  // namespace

// The map holds two bits per stream, first stream lowest, and 3 means not supported. For 0xFFFA
// the two lowest pairs are 2 and the rest 3, giving num_streams 2. Streams behind a gap are
// counted here too; vht_mcs_meet is what cuts them off.
void ieee80211_vht_mcs_unpack(USHORT map, ieee80211_vht_mcs* out) {
  out->num_streams = 0;
  for (int i = 0; i < 8; ++i) {
    out->mcs[i] = (UCHAR)((map >> (2 * i)) & 0x3);
    if (out->mcs[i] < 3) out->num_streams++;
  }
}

// Streams from num_streams upward are written as 3 whatever mcs holds, so the supported streams
// must be the first ones without a gap. With num_streams 1 and mcs[0] 2 the result is 0xFFFE.
USHORT ieee80211_vht_mcs_pack(const ieee80211_vht_mcs* in) {
  USHORT map = 0;
  for (int i = 0; i < 8; ++i) map |= (USHORT)((i < in->num_streams ? in->mcs[i] & 0x3 : 3) << (2 * i));
  return map;
}

// Ascending by bare rate; whole entries are swapped, so the basic flag travels with its rate. The
// quadratic exchange is acceptable because a set is capped at IEEE80211_RATE_MAXSIZE entries.
void ieee80211_sort_rates(ieee80211_rateset* rs) {
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  for (ULONG i = 0; i < n; ++i)
    for (ULONG j = i + 1; j < n; ++j)
      if (rate_val(rs->rs_rates[i]) > rate_val(rs->rs_rates[j])) {
        UCHAR t = rs->rs_rates[i];
        rs->rs_rates[i] = rs->rs_rates[j];
        rs->rs_rates[j] = t;
      }
}

// Order and basic flags come from a, and b just filters, so the argument order matters. The legacy
// exchange passes the peer first, the HT exchange passes the local set first.
void ieee80211_xsect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out) {
  // Built in a local copy and assigned at the end, so out may be the same set as a or b.
  ieee80211_rateset r{};
  ULONG n = a->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : a->rs_nrates;
  for (ULONG i = 0; i < n; ++i)
    if (set_has(b, rate_val(a->rs_rates[i]))) r.rs_rates[r.rs_nrates++] = a->rs_rates[i];
  *out = r;
}

// Returns 1 when have contains each rate flagged basic in required. Flags in have are ignored, and
// a required set without basic rates passes.
int ieee80211_brs_rate_check(const ieee80211_rateset* required, const ieee80211_rateset* have) {
  ULONG n = required->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : required->rs_nrates;
  for (ULONG i = 0; i < n; ++i)
    if ((required->rs_rates[i] & IEEE80211_RATE_BASIC) != 0 && !set_has(have, rate_val(required->rs_rates[i])))
      return 0;
  return 1;
}

// One match is enough. The first pass accepts a listed rate that is flagged basic; the second
// accepts 12, 24 or 48 unflagged, and 72, 96 or 108 with or without the flag. A set of just 2, 4,
// 11 and 22 without flags therefore yields 0.
int ieee80211_check_mandatory_rates(ieee80211_vap* vap, const ieee80211_rateset* rs) {
  static const UCHAR kBasic[] = {12, 24, 48, 2, 4, 11, 22};
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  for (ULONG i = 0; i < n; ++i)
    for (UCHAR b : kBasic)
      if (rs->rs_rates[i] == (b | IEEE80211_RATE_BASIC)) return 1;
  for (ULONG i = 0; i < n; ++i) {
    UCHAR r = rs->rs_rates[i];
    if (r == 12 || r == 24 || r == 48) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_XRATE, "nrs->rs_rates=%02X\n", (ULONG)r);
      return 1;
    }
    UCHAR v = rate_val(r);
    if (v == 72 || v == 96 || v == 108) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_XRATE, "wrh: nrs->rs_rates=%02X\n", (ULONG)r);
      return 1;
    }
  }
  return 0;
}

// Flags the radio's basic rates in place. It must run before ieee80211_vap_copy_ratesets, since
// the vaps receive copies and would otherwise start without these flags.
void ieee80211_init_rateset(ieee80211_radio* ic) {
  static const UCHAR kG[] = {2, 4, 11, 22};
  static const ULONG kModes[] = {IEEE80211_MODE_11G, IEEE80211_MODE_11NG_HT20, IEEE80211_MODE_11NG_HT40PLUS,
                                 IEEE80211_MODE_11NG_HT40MINUS};
  for (ULONG mode : kModes) {
    if ((ic->ic_phymode_caps & IEEE80211_MODE_BIT(mode)) == 0) continue;
    if (mode >= IEEE80211_MODE_MAX) {
      ieee80211_ic_dprintf(ic, 1, IEEE80211_MSG_ANY, __func__, "invalid mode %u", mode);
      continue;
    }
    // Leaves 1, 2, 5.5 and 11 Mbit/s basic and the OFDM rates unflagged. A peer that offers OFDM
    // rates alone thus fails the plain basic check in these modes, which is the case
    // kOfdmReference covers.
    mark_basic(&ic->ic_sup_rates[mode], kG, sizeof(kG));
  }
  if ((ic->ic_phymode_caps & IEEE80211_MODE_BIT(IEEE80211_MODE_11A)) != 0) {
    // The full-width basic rates 12, 24 and 48 scaled with the channel: halved they are 6, 12 and
    // 24, quartered 3, 6 and 12.
    static const UCHAR kHalf[] = {6, 12, 24};
    static const UCHAR kQuarter[] = {3, 6, 12};
    if (ic->ic_sup_half_rates.rs_nrates != 0) mark_basic(&ic->ic_sup_half_rates, kHalf, sizeof(kHalf));
    if (ic->ic_sup_quarter_rates.rs_nrates != 0) mark_basic(&ic->ic_sup_quarter_rates, kQuarter, sizeof(kQuarter));
  }
}

// Copies whole sets, so the vap's tables are independent of the radio's afterwards. Calling it
// again discards what wlan_set_vap_supported_rates stored.
void ieee80211_vap_copy_ratesets(ieee80211_radio* ic, ieee80211_vap* vap) {
  for (ULONG m = 0; m < IEEE80211_MODE_MAX; ++m) vap->iv_rates[m] = ic->ic_sup_rates[m];
}

void ieee80211_vap_setup_rate_defaults(ieee80211_vap* vap) {
  vap->iv_inact_init = 2;
  vap->iv_inact_auth = 12;
  vap->iv_inact_run = 20;
  vap->iv_inact_probe = 6;
}

// Needs ni_chan to be set, as it is read without a check. On half and quarter channels just the
// legacy set is replaced; the HT set and VHT maps keep their earlier contents.
void ieee80211_node_set_chan_rates(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* chan = ni->ni_chan;
  if ((chan->ic_flags & IEEE80211_CHAN_HALF) != 0) {
    ni->ni_rates = ic->ic_sup_half_rates;
  } else if ((chan->ic_flags & IEEE80211_CHAN_QUARTER) != 0) {
    ni->ni_rates = ic->ic_sup_quarter_rates;
  } else {
    ULONG mode = ieee80211_chan2mode(chan);
    if (mode >= IEEE80211_MODE_MAX) return;
    ni->ni_rates = vap->iv_rates[mode];
    ni->ni_htrates = ic->ic_sup_ht_rates[mode];
    // These are the radio's own maps. ieee80211_setup_vht_rates reads the same two fields as the
    // peer's maps, so the peer's values have to be stored here before that exchange.
    ni->ni_vht_txmap = ic->ic_vht_tx_mcs;
    ni->ni_vht_rxmap = ic->ic_vht_rx_mcs;
  }
}

// Both elements start with their id and length bytes, and the caller must ensure that the stated
// length is readable. The set is built first and checked afterwards, so a return of 0 can leave a
// filled ni_rates behind.
int ieee80211_setup_rates(ieee80211_node* ni, const UCHAR* rates, const UCHAR* xrates, ULONG flags) {
  ieee80211_vap* vap = ni->ni_vap;
  const ULONG mode = ni->ni_chan != nullptr ? ieee80211_chan2mode(ni->ni_chan) : (ULONG)IEEE80211_MODE_AUTO;
  RtlZeroMemory(&ni->ni_rates, sizeof(ni->ni_rates));
  ieee80211_rateset peer{};
  // A rates element longer than a set holds is cut at 36 entries.
  if (rates != nullptr) append_rates(&peer, rates + 2, rates[1]);
  if (xrates != nullptr) {
    ULONG offered = xrates[1];
    // Room is what the first element left over: after 8 rates there are 28 places, so an extended
    // element with 30 rates is counted as too big and cut to 28.
    ULONG room = IEEE80211_RATE_MAXSIZE - peer.rs_nrates;
    if (offered > room) {
      vap->iv_stats.is_rs_toobig++;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_XRATE, "Extended rate set too large; only using %u of %u rates\n", room,
                        offered);
    }
    append_rates(&peer, xrates + 2, offered > room ? room : offered);
  }
  const ieee80211_rateset* local = local_set(vap, ni->ni_chan);
  if ((flags & IEEE80211_F_DOSORT) != 0) ieee80211_sort_rates(&peer);
  // Without a local set there is nothing to intersect with, and the peer's rates are taken
  // unfiltered even if DOXSECT was asked for.
  if ((flags & IEEE80211_F_DOXSECT) != 0 && local != nullptr) {
    ieee80211_xsect_rates(&peer, local, &ni->ni_rates);
    // In 11b mode an empty intersection is replaced by the whole local set, so the basic check
    // below then passes.
    if (ni->ni_rates.rs_nrates == 0 && mode == IEEE80211_MODE_11B) ni->ni_rates = *local;
  } else {
    ni->ni_rates = peer;
  }
  if ((flags & IEEE80211_F_DOBRS) != 0 && local != nullptr && !ieee80211_brs_rate_check(local, &ni->ni_rates))
    return 0;
  // Passes on either the local basic rates or, in an 11g-class mode, on 6, 12 and 24 Mbit/s. A
  // peer with 12, 24 and 48 but without 2, 4, 11 and 22 fails the first test in 11g and is
  // accepted by the second.
  if ((flags & IEEE80211_F_DOBRS_OFDM) != 0 && local != nullptr && !ieee80211_brs_rate_check(local, &ni->ni_rates) &&
      !(is_11g_class(mode) && ieee80211_brs_rate_check(&kOfdmReference, &ni->ni_rates)))
    return 0;
  if ((flags & IEEE80211_F_DOMANDATORY) != 0 && !ieee80211_check_mandatory_rates(vap, &ni->ni_rates)) return 0;
  // The peer was sorted before the intersection, which keeps its order; this second sort matters
  // for the 11b case, where the local set was copied in as it stood.
  if ((flags & IEEE80211_F_DOSORT) != 0) ieee80211_sort_rates(&ni->ni_rates);
  return 1;
}

// Takes the HT capabilities element with its id and length bytes. A missing or short element
// leaves the bitmap zero, which gives an empty peer set and ni_streams 0 instead of an immediate
// failure.
int ieee80211_setup_ht_rates(ieee80211_node* ni, const UCHAR* htcap, ULONG flags) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const UCHAR nss = ieee80211_get_txstreams(ic, vap);
  RtlZeroMemory(&ni->ni_htrates, sizeof(ni->ni_htrates));
  UCHAR mcsset[16] = {};
  // The supported-MCS bitmap is 16 bytes from the body's fourth byte: the body must hold it.
  if (htcap != nullptr && htcap[1] >= 3 + 16) std::memcpy(mcsset, htcap + 2 + 3, 16);
  // Bit 7 of byte 1 is index 8 + 7 = 15. Clearing it before the scan keeps MCS 15 out of both the
  // peer set and the stream count.
  if ((ic->ic_radio_flags_ext2 & 0x1) != 0 && (ni->ni_rsn.rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) != 0)
    mcsset[1] &= (UCHAR)~0x80;  // MCS 15
  ieee80211_rateset peer{};
  UCHAR streams = 0;
  for (ULONG mcs = 0; mcs < 128; ++mcs) {
    if ((mcsset[mcs >> 3] & (1u << (mcs & 7))) == 0) continue;
    // The scan runs upward, so when the set is full it is the higher indexes that are lost.
    if (peer.rs_nrates == (UCHAR)IEEE80211_RATE_MAXSIZE) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_XRATE, "HT extended rate set too large; only using %u rates\n",
                        (ULONG)IEEE80211_RATE_MAXSIZE);
      vap->iv_stats.is_rs_toobig++;
      break;
    }
    peer.rs_rates[peer.rs_nrates++] = (UCHAR)mcs;
    // Stream count behind an index: 0 to 7 and 32 need one stream, 8 to 15 and 33 to 38 two, and
    // so on. The highest class found is the peer's stream count.
    UCHAR cls = (mcs <= 7 || mcs == 32) ? 1 : (mcs <= 15 || (mcs >= 33 && mcs <= 38)) ? 2
                : (mcs <= 23 || (mcs >= 39 && mcs <= 52))                         ? 3
                : (mcs <= 31 || (mcs >= 53 && mcs <= 76))                         ? 4
                                                                                  : 0;
    if (cls > streams) streams = cls;
  }
  // Limited by our own transmit streams: a peer offering MCS 0 to 15 has two, but with nss 1 the
  // node gets one.
  ni->ni_streams = streams < nss ? streams : nss;
  const ULONG mode = ni->ni_chan != nullptr ? ieee80211_chan2mode(ni->ni_chan) : (ULONG)IEEE80211_MODE_MAX;
  ieee80211_rateset local{};
  if (mode < IEEE80211_MODE_MAX) {
    const ieee80211_rateset* all = &ic->ic_sup_ht_rates[mode];
    ULONG n = all->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : all->rs_nrates;
    for (ULONG i = 0; i < n; ++i) {
      UCHAR m = rate_val(all->rs_rates[i]);
      // Drops local rates that need more streams than we transmit. The basic check below uses this
      // reduced set, so a basic MCS beyond our own streams is not demanded of the peer.
      bool keep = m <= 7 || m == 32 || ((m <= 15 || (m >= 33 && m <= 38)) && nss != 1) ||
                  ((m <= 23 || (m >= 39 && m <= 52)) && nss > 2) || ((m <= 31 || (m >= 53 && m <= 76)) && nss > 3);
      if (keep) local.rs_rates[local.rs_nrates++] = all->rs_rates[i];
    }
  }
  if ((flags & IEEE80211_F_DOSORT) != 0) ieee80211_sort_rates(&peer);
  if ((flags & IEEE80211_F_DOXSECT) != 0)
    ieee80211_xsect_rates(&local, &peer, &ni->ni_htrates);
  else
    ni->ni_htrates = peer;
  if ((flags & IEEE80211_F_DOBRS) != 0 && !ieee80211_brs_rate_check(&local, &ni->ni_htrates)) return 0;
  return 1;
}

// Takes the element body without id and length, unlike the setup functions above. It must run
// after ieee80211_setup_ht_rates has filled the set, and it adds flags without clearing existing
// ones.
void ieee80211_setup_basic_ht_rates(ieee80211_node* ni, const UCHAR* body, ULONG body_len) {
  if (ni->ni_htrates.rs_nrates == 0) {
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_XRATE, "HT rate set %s;\n", "empty");
    return;
  }
  // The basic MCS bitmap is 16 bytes from offset 6, so the body needs at least 22 bytes; a shorter
  // one leaves the flags as they are.
  if (body == nullptr || body_len < 6 + 16) return;
  const UCHAR* basic = body + 6;
  for (ULONG i = 0; i < ni->ni_htrates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
    UCHAR m = rate_val(ni->ni_htrates.rs_rates[i]);
    if ((basic[m >> 3] & (1u << (m & 7))) != 0) ni->ni_htrates.rs_rates[i] |= IEEE80211_RATE_BASIC;
  }
}

namespace {

// Per stream the smaller MCS range of two maps, where "not supported" (3) wins over any range: the smaller value
// alone would let a stream one side does not support through. Streams count from the first one up to a gap, since
// n streams means streams 1 to n: a stream past a gap is not usable and is dropped.
void vht_mcs_meet(const ieee80211_vht_mcs& a, const ieee80211_vht_mcs& b, ieee80211_vht_mcs* out) {
  // With ranges 2, 3, 2 on one side and 2, 2, 2 on the other, the second stream is unsupported,
  // the third is dropped behind the gap, and one stream remains.
  out->num_streams = 0;
  bool gap = false;
  for (int i = 0; i < 8; ++i) {
    const UCHAR v = (a.mcs[i] == IEEE80211_VHT_MCS_NONE || b.mcs[i] == IEEE80211_VHT_MCS_NONE)
                        ? (UCHAR)IEEE80211_VHT_MCS_NONE
                        : (a.mcs[i] < b.mcs[i] ? a.mcs[i] : b.mcs[i]);
    gap = gap || v == IEEE80211_VHT_MCS_NONE;
    out->mcs[i] = gap ? (UCHAR)IEEE80211_VHT_MCS_NONE : v;
    if (!gap) out->num_streams++;
  }
}

}  // namespace

// Reads ni_vht_txmap and ni_vht_rxmap as the peer's view and overwrites them with ours, so the
// peer's maps must be stored again before another call. The element argument is not used. The maps
// and ni_streams are already replaced when the basic check returns 0.
int ieee80211_setup_vht_rates(ieee80211_node* ni, const UCHAR*, ULONG flags) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_vht_mcs rtx, rrx, rbasic, ntx, nrx, newtx, newrx;
  ieee80211_vht_mcs_unpack(ic->ic_vht_tx_mcs, &rtx);
  ieee80211_vht_mcs_unpack(ic->ic_vht_rx_mcs, &rrx);
  ieee80211_vht_mcs_unpack(ic->ic_vht_basic_mcs, &rbasic);
  ieee80211_vht_mcs_unpack(ni->ni_vht_txmap, &ntx);
  ieee80211_vht_mcs_unpack(ni->ni_vht_rxmap, &nrx);
  if ((flags & IEEE80211_F_DOXSECT) != 0) {
    // Directions cross over: what we may send is bounded by what the peer receives, and what we
    // receive by what the peer sends.
    vht_mcs_meet(nrx, rtx, &newtx);
    vht_mcs_meet(ntx, rrx, &newrx);
  } else {
    // Taken as they are (exchanged), but a map from the air with a gap still counts its streams up to the gap.
    vht_mcs_meet(nrx, nrx, &newtx);
    vht_mcs_meet(ntx, ntx, &newrx);
  }
  // Replaces the count the HT exchange stored; it follows the transmit direction.
  ni->ni_streams = newtx.num_streams;
  ni->ni_vht_txmap = ieee80211_vht_mcs_pack(&newtx);
  ni->ni_vht_rxmap = ieee80211_vht_mcs_pack(&newrx);
  if ((flags & IEEE80211_F_DOBRS) != 0) {
    // Every stream the basic map requires must be supported with at least the basic range.
    auto covers = [&](const ieee80211_vht_mcs& m) {
      if (m.num_streams < rbasic.num_streams) return false;
      for (int i = 0; i < 8; ++i)
        if (rbasic.mcs[i] != IEEE80211_VHT_MCS_NONE && (m.mcs[i] == IEEE80211_VHT_MCS_NONE || m.mcs[i] < rbasic.mcs[i]))
          return false;
      return true;
    };
    if (!covers(newtx)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "Mismatch in Tx basic rate set.\n");
      return 0;
    }
    if (!covers(newrx)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "Mismatch in Rx basic rate set.\n");
      return 0;
    }
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_DEBUG, "Negotiated: txrates = %x rxrates = %x\n", (ULONG)ni->ni_vht_txmap,
                    (ULONG)ni->ni_vht_rxmap);
  return 1;
}

// Here rs is the demanding side: each rate it flags basic must be in our local set, the reverse of
// the check in setup_rates. No local set means refusal.
int ieee80211_check_rate(ieee80211_vap* vap, ieee80211_channel* chan, const ieee80211_rateset* rs) {
  static const struct {
    UCHAR code;
    ULONG kbps;
  } kFixed[] = {{27, 1000}, {26, 2000}, {25, 5500}, {24, 11000}, {11, 6000},  {15, 9000},
                {10, 12000}, {14, 18000}, {9, 24000}, {13, 36000}, {8, 48000}, {12, 54000}};
  const ieee80211_rateset* local = local_set(vap, chan);
  if (vap->iv_fixed_rate_mode != 0 && (vap->iv_fixed_rate_mode & 1) == 0) {
    ULONG kbps = 0;
    for (const auto& f : kFixed)
      if (f.code == vap->iv_fixed_rate) kbps = f.kbps;
    // Zero marks a code that is not in the table, as the table has no entry with rate 0.
    if (kbps == 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "This fixed rate is not suitable for association.\n");
      return 0;
    }
    // Converts to 500 kbit/s units: 5500 * 2 / 1000 is 11 and 54000 gives 108. Multiplying first
    // keeps 5.5 Mbit/s exact in integer arithmetic.
    if (!set_has(rs, (UCHAR)(kbps * 2 / 1000))) return 0;
  }
  if (local == nullptr) return 0;
  return ieee80211_brs_rate_check(rs, local);
}

// A single rate other than 1, 2, 5.5 or 11 Mbit/s gives 0. An empty set gives 1, so a caller that
// needs actual rates must check the count too.
int ieee80211_is_11b_rateset(ieee80211_radio*, const ieee80211_rateset* rs) {
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  for (ULONG i = 0; i < n; ++i) {
    UCHAR v = rate_val(rs->rs_rates[i]);
    if (v != 2 && v != 4 && v != 11 && v != 22) return 0;
  }
  return 1;
}

// Meant for legacy entries: an HT entry such as MCS 12 has the same value as 6 Mbit/s and would
// also match.
int ieee80211_is_ofdm_rate(UCHAR rate) {
  switch (rate_val(rate)) {
    case 12: case 18: case 24: case 36: case 48: case 72: case 96: case 108: return 1;
    default: return 0;
  }
}

// The caller in this file passes the transmit chain mask as mode_class: 3, 5 and 6 are the masks
// with two chains and 7 has three. ic_chain_config can lower the result, so mask 7 with a value of
// 2 gives two streams. The result is between 1 and 3.
int ieee80211_get_nss_for_mode(ieee80211_radio* ic, ULONG mode_class) {
  UCHAR v = ic->ic_chain_config;
  switch (mode_class) {
    case 3: case 5: case 6: return v == 1 ? 1 : 2;
    case 7: return v == 2 ? 2 : (v == 3 || v == 4) ? 3 : 1;
    default: return 1;
  }
}

UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap*) {
  return (UCHAR)ieee80211_get_nss_for_mode(ic, ic->ic_tx_chainmask);
}

// Resets the flags to a fixed list instead of removing them all: with 12 and 18 both flagged, 12
// stays basic and 18 loses the flag.
void ieee80211_clear_basic_rates(ieee80211_rateset* rs) {
  static const UCHAR kBasic[] = {2, 4, 11, 22, 12, 24, 48};
  mark_basic(rs, kBasic, sizeof(kBasic));
}

namespace {
NTSTATUS copy_rates(const ieee80211_rateset* rs, UCHAR* buf, ULONG size, ULONG* count) {
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  // All or nothing: if the buffer is too small, neither buf nor count is written.
  if (n > size) return STATUS_INVALID_PARAMETER;
  // The basic flag is stripped, so callers receive bare rates and cannot tell which are basic.
  for (ULONG i = 0; i < n; ++i) buf[i] = rate_val(rs->rs_rates[i]);
  *count = n;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS wlan_get_vap_supported_rates(ieee80211_vap* vap, ULONG mode, UCHAR* buf, ULONG size, ULONG* count) {
  if (mode == 0) MpLogPrint(0, "MP", __func__, "Unsupported PHY mode\n");
  if (mode >= IEEE80211_MODE_MAX) return STATUS_INVALID_PARAMETER;
  return copy_rates(&vap->iv_rates[mode], buf, size, count);
}

NTSTATUS wlan_get_supported_rates(ieee80211_radio* ic, ULONG mode, UCHAR* buf, ULONG size, ULONG* count) {
  if (mode == 0) MpLogPrint(0, "MP", __func__, "Unsupported PHY mode\n");
  if (mode >= IEEE80211_MODE_MAX) return STATUS_INVALID_PARAMETER;
  return copy_rates(&ic->ic_sup_rates[mode], buf, size, count);
}

// The arguments are checked before the set is touched, so a rejected call changes nothing. A count
// of 0 empties the set. The new rates take effect in later exchanges through local_set.
NTSTATUS wlan_set_vap_supported_rates(ieee80211_vap* vap, ULONG mode, const UCHAR* rates, ULONG count) {
  if (mode == 0) MpLogPrint(0, "MP", __func__, "Unsupported PHY mode\n");
  if (count > IEEE80211_RATE_MAXSIZE || mode >= IEEE80211_MODE_MAX) return STATUS_INVALID_PARAMETER;
  ieee80211_rateset* rs = &vap->iv_rates[mode];
  const ieee80211_rateset* radio = &vap->iv_ic->ic_sup_rates[mode];
  rs->rs_nrates = (UCHAR)count;
  for (ULONG i = 0; i < count; ++i) {
    // A basic flag from the caller is discarded; the flag is set when the radio's set for the same
    // mode marks that rate basic. A rate the radio's set lacks is stored unflagged.
    UCHAR v = rate_val(rates[i]);
    rs->rs_rates[i] = v;
    for (ULONG j = 0; j < radio->rs_nrates && j < IEEE80211_RATE_MAXSIZE; ++j)
      if (radio->rs_rates[j] == (v | IEEE80211_RATE_BASIC)) rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
  }
  return STATUS_SUCCESS;
}

UCHAR ieee80211_chainmask_streams(UCHAR mask) {
  UCHAR n = 0;
  // Each step clears the lowest set bit, so the loop runs once per chain: 5 becomes 4, then 0,
  // which counts 2.
  for (; mask != 0; mask &= (UCHAR)(mask - 1)) ++n;
  // An empty mask still reports one stream, so the result is at least 1.
  return n != 0 ? n : 1;
}
