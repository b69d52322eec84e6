// The candidate AP list: match, rank, sort and hold the scan entries a connection may use.
#include "umac/mgmt/candidate_list.h"

#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/rates.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/radio.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/scan_entry.h"

namespace {

// Filters the entries of a scan table against a vap's settings, gives those that pass a utility
// and a rank drawn from their RSSI, and keeps them in an array, best first. A build drops the old
// list, brings timestamps forward from the vap's own table, then walks the list's table, matching
// and ranking as it goes, and sorts last. The list owns a reference on each stored entry until it
// is freed. The list lock is taken outside and an entry's frame lock inside it, so code holding a
// frame lock must not enter the list. The wlan functions at the end look up the vap's list and
// pass the call on.
constexpr ULONG kPoolTag = VK_TAG('C', 'a', 'n', 'd');
constexpr ULONG kCat = IEEE80211_MSG_SCANENTRY;  // the list's own debug category
constexpr UCHAR kElemMdie = 54;

// Milliseconds since boot in 64 bits, so the elapsed times worked out from it do not suffer the
// 32-bit wrap.
ULONGLONG now_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// Points run from the highest RSSI down and are interpolated: RSSI 30 lies midway between 35 and
// 25, which gives a hysteresis of 6.
constexpr ieee80211_rssi_point kHysteresis[] = {{35, 7}, {25, 5}, {15, 3}, {10, 2}, {5, 2}};
// The utility curves also run from high RSSI to low, because the lookup stops at the first point
// not above the value. Two points with the same RSSI would make it divide by zero.
constexpr ieee80211_rssi_point kTableA[] = {{100, 30600}, {21, 30500}, {20, 28500}, {15, 23700}, {11, 17700},
                                            {8, 14100},   {6, 10100},  {4, 7800},   {3, 5400},   {1, 0}};
// This curve ends at 1 for an RSSI of 0 or less, where the 11a curve ends at 0.
constexpr ieee80211_rssi_point kTableB[] = {{100, 28000}, {8, 14100}, {7, 6400}, {4, 4300},
                                            {3, 1800},    {2, 900},   {0, 1}};
constexpr ieee80211_rssi_point kTableG[] = {{100, 28000}, {21, 27450}, {20, 25650}, {15, 21330},
                                            {11, 15930},  {8, 12690},  {7, 9090},   {6, 6400},
                                            {4, 4300},    {3, 1800},   {2, 900},    {0, 1}};
constexpr ieee80211_rssi_point kTable108A[] = {{100, 55000}, {21, 54800}, {20, 51500}, {15, 43600}, {11, 33200},
                                               {8, 26800},   {7, 19400},  {6, 15100},  {4, 10600},  {2, 0}};
constexpr ieee80211_rssi_point kTable108G[] = {{100, 50000}, {21, 49320}, {20, 46350}, {15, 39240}, {11, 29880},
                                               {8, 24120},   {7, 17460},  {6, 13590},  {4, 9540},   {2, 0}};

// A count of zero marks a mode without a curve; rank_entry then leaves the stored utility alone.
struct utility_table {
  const ieee80211_rssi_point* points;
  ULONG n;
};

// Takes the count from the array type, so adding a point to a curve needs no second edit.
template <size_t N>
constexpr utility_table T(const ieee80211_rssi_point (&t)[N]) {
  return {t, (ULONG)N};
}

// Indexed by phy mode.
constexpr utility_table kUtility[IEEE80211_MODE_MAX] = {
    {nullptr, 0}, T(kTableA),    T(kTableB), T(kTableG), {nullptr, 0}, T(kTable108A), T(kTable108G),
    T(kTableA),   T(kTableG),    T(kTableA), T(kTableA), T(kTableG),   T(kTableG),    T(kTableG),
    T(kTableA),   T(kTableA),    T(kTableA), T(kTableA), T(kTableA),   T(kTableA),    T(kTableA),
    T(kTableA),   T(kTableA),    T(kTableA), T(kTableA)};

constexpr ULONG M(ULONG m) { return IEEE80211_MODE_BIT(m); }
// Entries in these modes start from a rank of 15 instead of 5. The 2G VHT modes are in the set
// too, so it is not purely a 5 GHz test.
constexpr ULONG kHighBandRank =
    M(IEEE80211_MODE_11A) | M(IEEE80211_MODE_11NA_HT20) | M(IEEE80211_MODE_11NA_HT40PLUS) |
    M(IEEE80211_MODE_11NA_HT40MINUS) | M(IEEE80211_MODE_11AC_VHT20) | M(IEEE80211_MODE_11AC_VHT40PLUS) |
    M(IEEE80211_MODE_11AC_VHT40MINUS) | M(IEEE80211_MODE_11AC_VHT80) | M(IEEE80211_MODE_11AC_VHT20_2G) |
    M(IEEE80211_MODE_11AC_VHT40PLUS_2G) | M(IEEE80211_MODE_11AC_VHT40MINUS_2G) | M(IEEE80211_MODE_11AC_VHT80_2G);
// A vap that asks for 11g also accepts an entry in one of these modes; match_phymode applies the
// widening.
constexpr ULONG kFamily2G = M(IEEE80211_MODE_11NG_HT20) | M(IEEE80211_MODE_11NG_HT40PLUS) |
                            M(IEEE80211_MODE_11NG_HT40MINUS) | M(IEEE80211_MODE_11AC_VHT20_2G) |
                            M(IEEE80211_MODE_11AC_VHT40PLUS_2G) | M(IEEE80211_MODE_11AC_VHT40MINUS_2G) |
                            M(IEEE80211_MODE_11AC_VHT80_2G);
// The same widening for a vap that asks for 11a.
constexpr ULONG kFamily5G = M(IEEE80211_MODE_11NA_HT20) | M(IEEE80211_MODE_11NA_HT40PLUS) |
                            M(IEEE80211_MODE_11NA_HT40MINUS) | M(IEEE80211_MODE_11AC_VHT20) |
                            M(IEEE80211_MODE_11AC_VHT40PLUS) | M(IEEE80211_MODE_11AC_VHT40MINUS) |
                            M(IEEE80211_MODE_11AC_VHT80);

// Indexed by phy mode for the ranking trace, so the order must follow the mode numbering, as in
// kUtility.
const char* const kModeNames[IEEE80211_MODE_MAX] = {
    "auto",        "11a",           "11b",            "11g",          "fh",           "108a",
    "108g",        "11na_ht20",     "11ng_ht20",      "11na_ht40plus", "11na_ht40minus", "11ng_ht40plus",
    "11ng_ht40minus", "11ng_ht40",  "11na_ht40",      "11ac_vht20",   "11ac_vht40plus", "11ac_vht40minus",
    "11ac_vht40",  "11ac_vht80",    "11ac_vht20_2g",  "11ac_vht40plus_2g", "11ac_vht40minus_2g",
    "11ac_vht40_2g", "11ac_vht80_2g"};

// Gives null both for a null vap and for a vap with no list attached; the entry points below rely
// on that to become no-ops.
ieee80211_candidate_list* L(ieee80211_vap* vap) {
  return vap != nullptr ? static_cast<ieee80211_candidate_list*>(vap->iv_candidate_list) : nullptr;
}
// Unlike the lookup above, this one has no null check: the vap must be valid, and the matching
// code uses the result unchecked.
ieee80211_aplist_config* aplist(ieee80211_vap* vap) { return static_cast<ieee80211_aplist_config*>(vap->iv_aplist); }

// What the intake rewrites with every frame it stores into the entry (under the entry's frame lock), and the
// utility and rank a ranking writes under it, taken together as one frame left them.
struct heard_now {
  UCHAR bssid[IEEE80211_ADDR_LEN];
  ieee80211_channel* chan;
  CHAR rssi;
  ULONG timestamp;
  ULONG utility;
  ULONG rank;

  // Takes the frame lock itself, so it must not be constructed while the caller holds that lock:
  // NDIS spin locks are not recursive.
  explicit heard_now(ieee80211_scan_entry* se) {
    NdisAcquireSpinLock(&se->se_frame_lock);
    std::memcpy(bssid, se->se_bssid, sizeof(bssid));
    chan = se->se_chan;
    rssi = se->se_rssi;
    timestamp = se->se_timestamp;
    utility = se->se_utility;
    rank = se->se_rank;
    NdisReleaseSpinLock(&se->se_frame_lock);
  }
};

// The entry's marks and ranking (rank, utility, channel load, demerit, bad-AP status and times) are the BSS's own,
// shared by the lists of every vap that ranks the entry and by the connection code that marks it: each list ranks
// under its own lock only, so they are read and written under the entry's frame lock.
struct ranking_now {
  ULONG utility;
  ULONG chan_load;

  // One hold of the lock pairs the utility with the channel load of the same ranking; the
  // comparison would otherwise mix two rankings.
  explicit ranking_now(ieee80211_scan_entry* se) {
    NdisAcquireSpinLock(&se->se_frame_lock);
    utility = se->se_utility;
    chan_load = se->se_chan_load;
    NdisReleaseSpinLock(&se->se_frame_lock);
  }
};

// An entry without a channel gets the none mode, which the callers' range checks against
// IEEE80211_MODE_MAX have to deal with before they shift or index by it.
ULONG chan_mode(const ieee80211_channel* chan) {
  return chan != nullptr ? ieee80211_chan2mode(chan) : (ULONG)IEEE80211_MODE_NONE;
}
ULONG entry_mode(ieee80211_scan_entry* se) { return chan_mode(ieee80211_scan_entry_channel(se)); }

void trace_entry(ieee80211_vap* vap, const char* what, ieee80211_scan_entry* se) {
  // Tested before the snapshot, so a disabled trace costs no lock.
  if (vap == nullptr || !ieee80211_msg_enabled(vap->iv_debug, kCat)) return;
  const heard_now h(se);
  const UCHAR* b = h.bssid;
  IEEE80211_DPRINTF(vap, kCat, "%s%02X:%02X:%02X:%02X:%02X:%02X PhyMode=%08X Ch=%3d RSSI=%2d\n", what, b[0], b[1],
                    b[2], b[3], b[4], b[5], chan_mode(h.chan), h.chan != nullptr ? ieee80211_channel_ieee(h.chan) : 0,
                    (int)h.rssi);
}

// A time of zero means no mark and counts as expired. The limit itself still holds: marked at 1000
// with a timeout of 500, the entry expires at 1501, not at 1500.
bool bad_ap_expired(ULONGLONG bad_time, ULONGLONG now, ULONG timeout) {
  return bad_time == 0 || now - bad_time > timeout;
}


int match_ssid(ieee80211_vap* vap, ieee80211_aplist_config* ap, const UCHAR* ssid, ULONG ssid_len,
               const UCHAR* bssid) {
  // Desired SSID slot 0 is the one consulted. A length of zero there accepts any SSID, hidden ones
  // included, and leaves the decision to the BSSID list.
  const ieee80211_ssid_entry* want = reinterpret_cast<const ieee80211_ssid_entry*>(vap->iv_des_ssid[0]);
  if (want->len != 0) {
    if (ssid == nullptr || ssid_len == 0) {
      IEEE80211_DPRINTF(vap, kCat, " - Reject (hidden SSID)\n");
      return 0;
    }
    // The cap of 32 comes before the compare, so a longer element cannot make memcmp read past an
    // SSID's maximum size.
    if (ssid_len > 32 || ssid_len != want->len || std::memcmp(ssid, want->ssid, ssid_len) != 0) {
      IEEE80211_DPRINTF(vap, kCat, " - Reject (mismatched SSID)\n");
      return 0;
    }
  }
  // With accept_any_bssid clear, an empty desired list rejects every entry.
  if (ap->accept_any_bssid == 0) {
    for (ULONG i = 0; i < ap->desired_bssid_count && i < IEEE80211_APLIST_MAX_BSSIDS; ++i)
      if (std::memcmp(ap->desired_bssid[i], bssid, IEEE80211_ADDR_LEN) == 0) return 1;
    IEEE80211_DPRINTF(vap, kCat, " - Reject (Not in desired BSSID list)\n");
    return 0;
  }
  return 1;
}

bool all_bytes(const UCHAR* p, UCHAR v) {
  for (ULONG i = 0; i < IEEE80211_ADDR_LEN; ++i)
    if (p[i] != v) return false;
  return true;
}

#define MACF "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACA(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

int match_hessid(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  // Returns 1 when the vap names no HESSID, when it names a wildcard, or when the entry's HESSID
  // equals one of those named.
  const scan_entry_frame frame(se);  // the elements stay whole while a newer frame replaces them
  ULONG n = vap->iv_hessid_count;
  if (n > IEEE80211_DES_SSID_COUNT) n = IEEE80211_DES_SSID_COUNT;
  if (n == 0) {
    IEEE80211_DPRINTF(vap, kCat, "UE doesn't specify HESSIDs for connection.\n");
    return 1;
  }
  const UCHAR* iw = frame.slot(SE_IE_INTERWORKING);
  for (ULONG i = 0; i < n; ++i) {
    const UCHAR* want = vap->iv_des_hessid[i];
    // An all-zero or all-ones HESSID acts as a wildcard. It is tested before the element is looked
    // at, so it accepts even an entry without interworking data, but only if no earlier HESSID in
    // the list has already led to a rejection.
    if (all_bytes(want, 0) || all_bytes(want, 0xFF)) {
      IEEE80211_DPRINTF(vap, kCat, "UE specify unexpected HESSID for connection:" MACF "\n", MACA(want));
      return 1;
    }
    if (iw == nullptr) {
      IEEE80211_DPRINTF(vap, kCat, "UE set hessid:" MACF ",but scan entry doesn't contain interworking IE\n",
                        MACA(want));
      return 0;
    }
    // The whole element's length wraps at 256 as the element length octet does.
    ULONG total = (UCHAR)(iw[1] + 2);
    // Nine bytes are id, length, one octet of options and the six-byte HESSID. A length octet of
    // 254 makes the total wrap to 0 and is rejected here, before the subtraction below could point
    // in front of the element.
    if (total < 9) {
      IEEE80211_DPRINTF(vap, kCat, "UE set hessid:" MACF "scan entry doesn't contain hessid.\n", MACA(want));
      return 0;
    }
    // The HESSID is the last field, so it is found from the end: with length 7 it starts at byte
    // 3, and with two octets of venue information (length 9) at byte 5.
    const UCHAR* have = iw + total - IEEE80211_ADDR_LEN;
    if (std::memcmp(want, have, IEEE80211_ADDR_LEN) == 0) {
      IEEE80211_DPRINTF(vap, kCat, "UE MATCH, set hessid:" MACF "scan entry hessid:" MACF ".\n", MACA(want),
                        MACA(have));
      return 1;
    }
    IEEE80211_DPRINTF(vap, kCat, "UE set hessid:" MACF ",scan entry hessid:" MACF "\n", MACA(want), MACA(have));
  }
  return 0;
}

int match_phymode(ieee80211_vap* vap, ULONG mode) {
  ULONG want = vap->iv_des_modes;
  // The auto bit accepts even a mode out of range. Otherwise the range check comes first, because
  // M(mode) shifts by the mode. Example: a vap wanting only 11g takes an 11ng_ht20 entry through
  // kFamily2G.
  bool ok = (want & M(IEEE80211_MODE_AUTO)) != 0 ||
            (mode < IEEE80211_MODE_MAX &&
             ((want & M(mode)) != 0 || ((kFamily2G & M(mode)) != 0 && (want & M(IEEE80211_MODE_11G)) != 0) ||
              ((kFamily5G & M(mode)) != 0 && (want & M(IEEE80211_MODE_11A)) != 0)));
  if (!ok) IEEE80211_DPRINTF(vap, kCat, " - Reject (Not in desired PHY list)\n");
  return ok ? 1 : 0;
}

int match_rates(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  const scan_entry_frame frame(se);
  // The basic and extended rate elements are joined into one set, since the rate check has to see
  // what the BSS supports as a whole. Rates beyond IEEE80211_RATE_MAXSIZE are dropped.
  ieee80211_rateset rs{};
  for (ULONG slot : {(ULONG)SE_IE_RATES, (ULONG)SE_IE_XRATES}) {
    const UCHAR* e = frame.slot(slot);
    if (e == nullptr) continue;
    for (ULONG i = 0; i < e[1] && rs.rs_nrates < IEEE80211_RATE_MAXSIZE; ++i) rs.rs_rates[rs.rs_nrates++] = e[2 + i];
  }
  if (ieee80211_check_rate(vap, ieee80211_scan_entry_channel(se), &rs) != 0) return 1;
  IEEE80211_DPRINTF(vap, kCat, " - Reject (Mismatched data rate)\n");
  return 0;
}

// Element present, parsed by `parse`, and its parameters accepted by the vap's policy.
using parse_fn = int (*)(ieee80211_vap*, const UCHAR*, ULONG, ieee80211_rsnparms*);
// An absent element or a failed parse (nonzero from the parser) counts as no match. Null message
// pointers keep those two cases silent, as the last CCKM attempt does.
int parse_and_match(ieee80211_vap* vap, const UCHAR* ie, parse_fn parse, const char* absent, const char* invalid) {
  if (ie == nullptr) {
    if (absent != nullptr) IEEE80211_DPRINTF(vap, kCat, "%s", absent);
    return 0;
  }
  ieee80211_rsnparms p{};
  // The length passed covers the id and length octets as well as the body.
  if (parse(vap, ie, (ULONG)ie[1] + 2, &p) != 0) {
    if (invalid != nullptr) IEEE80211_DPRINTF(vap, kCat, "%s", invalid);
    return 0;
  }
  return ieee80211_match_rsn_info(vap, &p) != 0 ? 1 : 0;
}

// The last argument carries either the WPA or the WAPI element, depending on the call:
// match_settings tries one and then the other. The WAPI, WPA and CCKM branches all read it.
int match_security(ieee80211_vap* vap, ULONG privacy, const UCHAR* rsn, const UCHAR* wpa) {
  // With WPS on, the privacy bit and the security elements are not compared at all.
  if (vap->iv_wps_mode != 0) return 1;
  bool vap_privacy = (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) != 0;
  if (!vap_privacy && privacy != 0) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (Privacy bit set)\n");
    return 0;
  }
  // A vap with privacy accepts an entry whose privacy bit is clear only if WEP is among its
  // unicast ciphers and it does not drop unencrypted frames.
  if (vap_privacy && privacy == 0) {
    if ((vap->iv_rsn.rsn_ucastcipherset & (1u << IEEE80211_CIPHER_WEP)) == 0) {
      IEEE80211_DPRINTF(vap, kCat, " - Reject (Privacy bit clear)\n");
      return 0;
    }
    if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_DROPUNENC) != 0) {
      IEEE80211_DPRINTF(vap, kCat, " - Reject DROP_UNENC set (Privacy bit clear)\n");
      return 0;
    }
  }
  // The first authentication mode found in the order WAPI, RSNA, WPA, CCKM decides alone. With
  // RSNA and WPA both set, the RSN element is judged and the WPA element is not a fallback.
  ULONG modes = vap->iv_rsn.rsn_authmodeset;
  if ((modes & (1u << IEEE80211_AUTH_WAPI)) != 0)
    return parse_and_match(vap, wpa, ieee80211_parse_wapi, " - Reject (AP not WAPI enabled)\n",
                           " - Reject (AP contains invalid WAPI IE)\n");
  if ((modes & (1u << IEEE80211_AUTH_RSNA)) != 0)
    return parse_and_match(vap, rsn, ieee80211_parse_rsn, " - Reject (AP not RSNA enabled)\n",
                           " - Reject (AP contains invalid RSN IE)\n");
  if ((modes & (1u << IEEE80211_AUTH_WPA)) != 0)
    return parse_and_match(vap, wpa, ieee80211_parse_wpa, " - Reject (AP not WPA enabled)\n",
                           " - Reject (AP contains invalid WPA IE)\n");
  // CCKM may be carried in either element: the RSN element is tried first, and if it is missing or
  // does not fit, the WPA element settles the result.
  if ((modes & (1u << IEEE80211_AUTH_CCKM)) != 0) {
    if (rsn != nullptr) {
      ieee80211_rsnparms p{};
      if (ieee80211_parse_rsn(vap, rsn, (ULONG)rsn[1] + 2, &p) == 0 && ieee80211_match_rsn_info(vap, &p) != 0)
        return 1;
    }
    return parse_and_match(vap, wpa, ieee80211_parse_wpa, nullptr, nullptr);
  }
  // None of the four modes is set, so the privacy checks above were the whole test.
  return 1;
}

// A body length of exactly 3 lets the caller read bytes 2 to 4. The first two bytes must be
// readable before the call.
bool mdie_shape_ok(ieee80211_vap* vap, const UCHAR* e) {
  if (e[0] != kElemMdie) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ELEMID, "Mobility Domain: Invalid element id: %u", (unsigned)e[0]);
    return false;
  }
  if (e[1] != 3) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ELEMID, "Mobility Domain: Invalid element length: %u", (unsigned)e[1]);
    return false;
  }
  return true;
}

int match_mdie(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  const scan_entry_frame frame(se);
  const UCHAR* have = frame.slot(SE_IE_MDIE);
  if (have == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ELEMID, "Mobility Domain: Invalid empty mobility Domain element.");
    return 0;
  }
  // The wanted element belongs to the radio, so vaps on the same radio are held to the same
  // mobility domain. Its shape is checked like the entry's, and an unset one fails the match.
  const UCHAR* want = vap->iv_ic->ic_mdie;
  if (!mdie_shape_ok(vap, want) || !mdie_shape_ok(vap, have)) return 0;
  // The domain id is little-endian: bytes 0x34 0x12 read as 0x1234.
  USHORT want_id = (USHORT)(want[2] | want[3] << 8), have_id = (USHORT)(have[2] | have[3] << 8);
  if (want_id != have_id) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (no matching mobility domain id) 0x%x 0x%x \n", want_id, have_id);
    return 0;
  }
  if (want[4] != have[4]) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (no matching mobility domain capability and policy) 0x%x 0x%x \n",
                      want[4], have[4]);
    return 0;
  }
  return 1;
}

// Every check except the scan-entry bookkeeping (flushed, old, cost, deleting, bad AP) and the accept.
int match_settings(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  const scan_entry_frame frame(se);
  ieee80211_aplist_config* ap = aplist(vap);
  // Bit 0 of the capability field is the ESS bit, which an infrastructure BSS sets; an IBSS fails
  // here.
  if (ap->bss_type == IEEE80211_APLIST_BSS_INFRA && (se->se_capinfo & 0x0001) == 0) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (mismatched BSS)\n");
    return 0;
  }
  const UCHAR* ssid = frame.slot(SE_IE_SSID);
  // An entry with no SSID element is refused even if the vap accepts any SSID. A hidden SSID has
  // the element and goes on to match_ssid.
  if (ssid == nullptr) return 0;
  if (!match_ssid(vap, ap, ssid + 2, ssid[1], frame.bssid())) return 0;
  if (!match_hessid(vap, se)) return 0;
  if (!match_phymode(vap, entry_mode(se))) return 0;
  if (!match_rates(vap, se)) return 0;
  ULONG privacy = ieee80211_scan_entry_privacy(se);
  const UCHAR* rsn = frame.slot(SE_IE_RSN);
  // The two calls differ in the element handed over last. A refusal by the first can therefore
  // leave reject lines in the trace for an entry that the second then accepts.
  if (!match_security(vap, privacy, rsn, frame.slot(SE_IE_WPA)) &&
      !match_security(vap, privacy, rsn, frame.slot(SE_IE_WAPI))) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (Mismatched security)\n");
    return 0;
  }
  // The mobility domain is compared only while the radio's association flag is set; without it,
  // entries of other domains stay eligible.
  if (wlan_get_radio_assoc_flag(vap->iv_ic) != 0 && !match_mdie(vap, se)) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (Mobility Domain Verification Failed)\n");
    return 0;
  }
  return 1;
}

void trace_ranked(ieee80211_vap* vap, const char* what, ieee80211_scan_entry* se) {
  if (vap == nullptr || !ieee80211_msg_enabled(vap->iv_debug, IEEE80211_MSG_ROAM)) return;
  const heard_now h(se);
  const UCHAR* b = h.bssid;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ROAM,
                    "%s BSSID=%02X:%02X:%02X:%02X:%02X:%02X PhyType=%08X Ch=%3d Rssi=%02d Rank=%05d Utility=%05d "
                    "ChFlags=%08X\n",
                    what, b[0], b[1], b[2], b[3], b[4], b[5], chan_mode(h.chan),
                    h.chan != nullptr ? ieee80211_channel_ieee(h.chan) : 0, (int)h.rssi, (int)h.rank,
                    (int)h.utility, h.chan != nullptr ? h.chan->ic_flags : 0u);
}

// The list must not be empty, as entry 0 is used unchecked. Clearing the status also lifts a
// bad-AP mark from the chosen entry. The bonus goes into the shared entry's rank and does not
// affect the order of this array.
void crown_head(ieee80211_candidate_list* cl) {
  ieee80211_scan_entry* head = cl->entries[0];
  NdisAcquireSpinLock(&head->se_frame_lock);
  head->se_rank += IEEE80211_CANDIDATE_HEAD_BONUS;
  head->se_status = 0;
  NdisReleaseSpinLock(&head->se_frame_lock);
}

// Runs under the list lock on a non-empty list. The comparison takes frame locks, so none may be
// held here. Without a comparison function set, utility decides.
void sort(ieee80211_candidate_list* cl) {
  ieee80211_candidate_compare_fn cmp = cl->compare != nullptr ? cl->compare : ieee80211_aplist_compare_utility;
  for (ULONG i = 0; i + 1 < cl->count; ++i)
    for (ULONG j = i + 1; j < cl->count; ++j)
      if (cmp(cl->compare_arg, cl->entries[i], cl->entries[j]) < 0) {
        ieee80211_scan_entry* t = cl->entries[i];
        cl->entries[i] = cl->entries[j];
        cl->entries[j] = t;
      }
  crown_head(cl);
  trace_ranked(cl->vap, "Selected", cl->entries[0]);
  if (cl->count >= 2) trace_ranked(cl->vap, "Candidate #1", cl->entries[1]);
}

// Carries the arguments of one build or query through the table walk's single untyped pointer.
struct walk {
  ieee80211_candidate_list* cl;
  ULONG reject_high_cost;
  ieee80211_scan_entry* current_bss;
  ULONG max_age_ms;
  ULONG rank_and_sort;
  // Counts the stored entries and is also the next free slot; the build copies it to the list's
  // count after the walk.
  ULONG found;
};

int collect(PVOID arg, ieee80211_scan_entry* se) {
  walk* w = static_cast<walk*>(arg);
  ieee80211_candidate_list* cl = w->cl;
  if (!ieee80211_candidate_aplist_match_entry(cl, se, w->reject_high_cost, w->current_bss, w->max_age_ms,
                                              w->rank_and_sort))
    return 0;
  // The reference keeps the entry alive after the walk has moved on; ieee80211_candidate_list_free
  // gives it back.
  ieee80211_scan_entry_add_reference(se, __func__, __LINE__);
  cl->entries[w->found++] = se;
  // A nonzero return ends the walk once the array is full. Sorting comes later, so the kept
  // entries are the first that matched, not the best of a larger table.
  return w->found >= IEEE80211_CANDIDATE_MAX ? 1 : 0;
}

// Stops at the first match. It asks for no ranking and takes no reference, so a query leaves rank
// and utility as they were.
int first_match(PVOID arg, ieee80211_scan_entry* se) {
  walk* w = static_cast<walk*>(arg);
  return ieee80211_candidate_aplist_match_entry(w->cl, se, w->reject_high_cost, w->current_bss, w->max_age_ms, 0);
}

// The candidate scan table holds what the platform handed over at connect; only the vap's own scans hear the air
// afterwards. A candidate heard again by them on its channel is as fresh as that frame, or a rescan could never
// bring back a candidate that aged past the time since the last full scan.
struct freshness {
  const ieee80211_channel* chan;
  // Starts at the candidate's own timestamp, so a table with nothing newer leaves it unchanged.
  ULONG newest;
};

int newest_on_channel(PVOID arg, ieee80211_scan_entry* heard) {
  auto* f = static_cast<freshness*>(arg);
  const heard_now h(heard);
  // The same address heard on another frequency says nothing about this candidate and is passed
  // over.
  if (h.timestamp == 0 || h.chan == nullptr || h.chan->ic_freq != f->chan->ic_freq) return 0;
  // The signed difference keeps the order across the 32-bit wrap: 0x10 is newer than 0xFFFFFFF0,
  // by 0x20. The return of 0 lets the walk see the remaining entries.
  if ((LONG)(h.timestamp - f->newest) > 0) f->newest = h.timestamp;
  return 0;
}

int refresh_from_own_table(PVOID own_table, ieee80211_scan_entry* se) {
  const heard_now h(se);
  // A flushed or deliberately aged candidate stays so.
  if (h.timestamp == 0 || h.chan == nullptr) return 0;
  freshness f{h.chan, h.timestamp};
  // Walks the other table with no frame lock held, since the callback takes the frame lock of each
  // entry it visits.
  ieee80211_scan_table_macaddr_iterate(own_table, se->se_macaddr, newest_on_channel, &f);
  // Only ever forward, and never over a flush that came meanwhile.
  NdisAcquireSpinLock(&se->se_frame_lock);
  // The timestamp is read again because the lock was released during the walk: a zero now means
  // the entry was flushed, and a later value must not be set back.
  if (se->se_timestamp != 0 && (LONG)(f.newest - se->se_timestamp) > 0) se->se_timestamp = f.newest;
  NdisReleaseSpinLock(&se->se_frame_lock);
  return 0;
}

struct aging {
  ULONGLONG now;
  ULONG timeout;
};

// Runs after a ranked build that found nothing, so that the next build is not held back by marks
// that have run out. The status goes with the time, in one hold of the lock.
int clear_expired_bad_ap(PVOID arg, ieee80211_scan_entry* se) {
  aging* a = static_cast<aging*>(arg);
  NdisAcquireSpinLock(&se->se_frame_lock);
  if (bad_ap_expired(se->se_bad_ap_time, a->now, a->timeout)) {
    se->se_bad_ap_time = 0;
    se->se_status = 0;
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  return 0;
}

// Ranks the entry: its rank becomes `*base` (or, without one, what it was) plus the utility's share, and the utility,
// channel load and an expired demerit are stored, all in one hold of the entry's frame lock, so that the rank and
// utility another vap's list stores into the same entry never mix with these.
void rank_entry(ieee80211_vap* vap, ieee80211_scan_entry* se, ieee80211_scan_entry* current_bss, const ULONG* base) {
  const scan_entry_frame frame(se);
  const heard_now h(se);
  // The hysteresis favours staying: it is added for the current BSS and subtracted for the others.
  // At RSSI 25 it is 5, so with no offset the current BSS is rated at 30 (11a utility 30511) and a
  // rival at 20 (28500).
  LONG sign = current_bss == nullptr ? 0 : (se == current_bss ? 1 : -1);
  LONG hyst = current_bss == nullptr ? 0 : ieee80211_interpolate_rssi_table(h.rssi, kHysteresis, 5);
  LONG adjusted = sign * hyst - (LONG)aplist(vap)->rssi_offset + h.rssi;
  ULONG mode = chan_mode(h.chan);
  // Without a curve there is no utility to add, so the rank becomes just the base. The check also
  // guards the index into kUtility and kModeNames.
  if (mode >= IEEE80211_MODE_MAX || kUtility[mode].n == 0) {
    if (base != nullptr) {
      NdisAcquireSpinLock(&se->se_frame_lock);
      se->se_rank = *base;
      NdisReleaseSpinLock(&se->se_frame_lock);
    }
    return;
  }
  ULONG utility = (ULONG)ieee80211_interpolate_rssi_table(adjusted, kUtility[mode].points, kUtility[mode].n);
  const UCHAR* qbss = frame.slot(SE_IE_QBSSLOAD);
  ULONG raw_load = 0;
  ULONG chan_load = 0;
  // Byte 4 is the channel utilization, after two octets of station count; a body of at least 3
  // keeps it inside the element.
  if (qbss != nullptr && qbss[1] >= 3) {
    raw_load = qbss[4];
    // A raw load of 100 becomes 40 for the current BSS, 160 for a rival and stays 100 when there
    // is no current BSS. Negative results are clamped to 0, and a raw load of 0 is not shifted.
    LONG load = raw_load == 0 ? 0 : (LONG)raw_load - 60 * sign;
    chan_load = load < 1 ? 0 : (ULONG)load;
  }
  const ULONGLONG now = now_ms();
  NdisAcquireSpinLock(&se->se_frame_lock);
  if (qbss != nullptr && qbss[1] >= 3) se->se_chan_load = chan_load;
  const ULONG pref = se->se_pref;
  // A preference outweighs signal strength: a value of 1 adds 1005000, while the highest point in
  // the curves is 55000.
  if (pref != 0) utility += (pref + 200) * 5000;
  // The rank takes its share before the demerit is applied, so a demerit lowers the utility used
  // for sorting but not the rank. A base of 5 and a utility of 28000 give 61.
  se->se_rank = (base != nullptr ? *base : se->se_rank) + utility / 500;
  const ULONG rank = se->se_rank;
  const UCHAR demerit = se->se_demerit;
  if (demerit != 0) {
    ULONGLONG elapsed = now - se->se_last_disconnect_time;
    // After a disconnect the utility climbs back linearly over 8192 ms: at 2048 ms, 28000 counts
    // as 7000. The product is formed in 64 bits because a utility raised by a preference would
    // overflow 32.
    if (elapsed < 8192)
      utility = (ULONG)((ULONGLONG)utility * elapsed / 8192);
    else
      se->se_demerit = 0;
  }
  // Copied under the lock for the trace, which is written after the release.
  const UCHAR demerit_left = se->se_demerit;
  se->se_utility = utility;
  const ULONGLONG last_assoc = se->se_last_assoc_time;
  NdisReleaseSpinLock(&se->se_frame_lock);
  const UCHAR* b = frame.bssid();
  IEEE80211_DPRINTF(vap, kCat,
                    "BSSID=%02X:%02X:%02X:%02X:%02X:%02X Ut=%5d Rk=%3d (hyst=(%d * %d) RSSI:%2d => %d, mode:%s, "
                    "pref:%d, demerit:%d delta=%d load:%d, age:%d)\n",
                    b[0], b[1], b[2], b[3], b[4], b[5], (int)utility, (int)rank, (int)hyst, (int)sign,
                    (int)h.rssi, (int)adjusted, kModeNames[mode], (int)pref, (int)demerit_left,
                    (int)(now - last_assoc), (int)raw_load, (int)ieee80211_scan_entry_age(se));
}

}  // namespace

// ----- Lifetime ----------------------------------------------------------------------------------------------------
int ieee80211_candidate_list_vattach(PVOID* place, ieee80211_vap* vap, PVOID scan_table, NIC_DEV*) {
  // A filled place is left untouched, so attaching twice cannot leak the first list.
  if (*place != nullptr) return IEEE80211_SCAN_ST_EXISTS;
  auto* cl = static_cast<ieee80211_candidate_list*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ieee80211_candidate_list), kPoolTag));
  if (cl == nullptr) return IEEE80211_SCAN_ST_NO_MEMORY;
  // Zeroing gives an empty list with no comparison function, which sort takes as ordering by
  // utility.
  std::memset(cl, 0, sizeof(*cl));
  cl->vap = vap;
  cl->scan_table = scan_table;
  NdisAllocateSpinLock(&cl->lock);
  *place = cl;
  return 0;
}

int ieee80211_candidate_list_vdetach(PVOID* place) {
  auto* cl = static_cast<ieee80211_candidate_list*>(*place);
  if (cl == nullptr) return IEEE80211_SCAN_ST_EXISTS;
  // The entries' references go back first, while the list lock that this needs still exists.
  if (cl->count != 0) ieee80211_candidate_list_free(cl);
  NdisFreeSpinLock(&cl->lock);
  ExFreePoolWithTag(cl, kPoolTag);
  *place = nullptr;
  return 0;
}

// ----- Match and rank ----------------------------------------------------------------------------------------------
int ieee80211_candidate_aplist_match_entry(ieee80211_candidate_list* cl, ieee80211_scan_entry* se,
                                           ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                                           ULONG max_age_ms, ULONG rank_and_sort) {
  // Returns 1 for an entry the vap may use. The bookkeeping checks run before match_settings,
  // which has elements to parse, and ranking comes last, so a rejected entry keeps its rank and
  // utility.
  ieee80211_vap* vap = cl->vap;
  ieee80211_aplist_config* ap = aplist(vap);
  trace_entry(vap, "", se);
  // Zero is the mark of a flushed entry, not an age.
  if (ieee80211_scan_entry_timestamp(se) == 0) {
    IEEE80211_DPRINTF(vap, kCat, "%s timestamp 0 \n", " - Reject (Flushed)");
    return 0;
  }
  ULONG age = ieee80211_scan_entry_age(se);
  // An age equal to the limit is already too old, so a limit of 0 rejects everything.
  if (age >= max_age_ms) {
    IEEE80211_DPRINTF(vap, kCat, "%s Age %d, MaxAge %d\n", " - Reject (Old Entry)", (int)age, (int)max_age_ms);
    return 0;
  }
  if (reject_high_cost != 0 &&
      scan_entry_locked_read(se, &ieee80211_scan_entry::se_assoc_cost) > IEEE80211_CANDIDATE_HIGH_COST) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (High Cost)\n");
    return 0;
  }
  if (wlan_scan_entry_reference_count(se) == 0) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject (Deleting)\n");
    return 0;
  }
  // The mark is checked and expired in one hold of the lock: a connection may mark the BSS again meanwhile.
  enum { kNotBad, kExtended = 1, kHeld = 2, kExpired = 4 };
  // Gathers what happened as bits, so that the messages can be written after the spin lock is
  // released.
  int bad = kNotBad;
  const ULONGLONG now = now_ms();
  NdisAcquireSpinLock(&se->se_frame_lock);
  if ((se->se_status & 1u) != 0) {
    // The configured timeout applies unless the mark was extended; the extended limit then
    // replaces it rather than adding to it.
    ULONG timeout = ap->bad_ap_timeout_ms;
    if (se->se_bad_ap_extended != 0) {
      timeout = IEEE80211_CANDIDATE_BAD_AP_EXTENDED_MS;
      bad |= kExtended;
    }
    // The mark still holds at exactly the timeout. Once past it, time, status and extension are
    // cleared together, so that a later mark starts with the normal timeout.
    if (now - se->se_bad_ap_time <= timeout) {
      bad |= kHeld;
    } else {
      se->se_bad_ap_time = 0;
      se->se_status = 0;
      se->se_bad_ap_extended = 0;
      bad |= kExpired;
    }
  }
  NdisReleaseSpinLock(&se->se_frame_lock);
  if ((bad & kExtended) != 0) IEEE80211_DPRINTF(vap, kCat, " - Bad AP timeout has been extended to 20 seconds\n");
  if ((bad & kHeld) != 0) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject Marked Bad AP\n");
    return 0;
  }
  if ((bad & kExpired) != 0) IEEE80211_DPRINTF(vap, kCat, " - Bad AP status Expired\n");
  if (scan_entry_locked_read(se, &ieee80211_scan_entry::se_block_duration) != 0) {
    IEEE80211_DPRINTF(vap, kCat, " - Reject Marked radar detected AP\n");
    return 0;
  }
  if (!match_settings(vap, se)) return 0;
  if (rank_and_sort != 0) {
    ULONG mode = entry_mode(se);
    // Passing a base restarts the rank, so building the list repeatedly does not pile up the
    // utility shares of earlier builds.
    const ULONG base = (mode < IEEE80211_MODE_MAX && (kHighBandRank & M(mode)) != 0) ? 15 : 5;
    IEEE80211_DPRINTF(vap, kCat, " - Accepted, RSSI %2d\n", (int)wlan_scan_entry_rssi(se));
    rank_entry(vap, se, current_bss, &base);
  } else {
    trace_entry(vap, " Accept ", se);
  }
  return 1;
}

// Values beyond either end take that end's value; between two points the result is linear, with
// integer division. For 18 on the 11a curve, between 20 and 15, d is 5 and t is 3: (2 * 23700 +
// 28500 * 3) / 5 = 26580.
LONG ieee80211_interpolate_rssi_table(LONG v, const ieee80211_rssi_point* table, ULONG n) {
  if (n == 0) return 0;
  if (v >= table[0].rssi) return table[0].value;
  for (ULONG i = 1; i < n; ++i) {
    if (v >= table[i].rssi) {
      LONG d = table[i - 1].rssi - table[i].rssi;
      LONG t = v - table[i].rssi;
      return ((d - t) * table[i].value + table[i - 1].value * t) / d;
    }
  }
  return table[n - 1].value;
}

void ieee80211_calculate_bss_rank(ieee80211_vap* vap, ieee80211_scan_entry* se, ieee80211_scan_entry* current_bss) {
  // With no base the utility's share is added to the rank already stored, so repeated calls keep
  // raising it until a ranked match restarts it.
  rank_entry(vap, se, current_bss, nullptr);
}

LONG ieee80211_aplist_compare_utility(PVOID, ieee80211_scan_entry* a, ieee80211_scan_entry* b) {
  // The two snapshots are taken one after the other and their locks are not nested, so two lists
  // comparing the same pair in opposite order cannot deadlock.
  const ranking_now ra(a), rb(b);
  LONG r = (LONG)(ra.utility - rb.utility);
  // Channel load is looked at only when the utilities are equal.
  if (r == 0) r = (LONG)(ra.chan_load - rb.chan_load);
  return r;
}

LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(PVOID arg, ieee80211_scan_entry* a,
                                                                        ieee80211_scan_entry* b) {
  // The argument registered with this function must be the candidate list itself, as it is
  // dereferenced at once.
  auto* cl = static_cast<ieee80211_candidate_list*>(arg);
  // With a current BSS this is a roam, not a first connect, and the band preference does not
  // apply.
  if (cl->current_bss != nullptr) return ieee80211_aplist_compare_utility(arg, a, b);
  ULONG thresh = cl->vap->iv_connect_rssi_thresh;
  bool strong[2], is5g[2];
  ieee80211_scan_entry* e[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    const heard_now h(e[i]);
    strong[i] = (ULONG)(LONG)h.rssi >= thresh;
    is5g[i] = h.chan != nullptr && h.chan->ic_freq > 5000;
    const UCHAR* m = h.bssid;
    IEEE80211_DPRINTF(cl->vap, kCat, "MAC addr:%02X%02X%02X%02X%02X%02X rssi:%d preference:%d is5G:%d utility:%d\n",
                      m[0], m[1], m[2], m[3], m[4], m[5], (int)h.rssi, (int)strong[i], (int)is5g[i],
                      (int)h.utility);
  }
  // Meeting the threshold comes first, then the band, then utility. With a threshold of 20, a 5
  // GHz entry at 22 beats a 2.4 GHz one at 40, but at 15 it loses to a 2.4 GHz one at 22. Two
  // entries below the threshold compare by utility whatever their band.
  if (strong[0] != strong[1]) return strong[0] ? 1 : -1;
  if (strong[0] && is5g[0] != is5g[1]) return is5g[0] ? 1 : -1;
  return ieee80211_aplist_compare_utility(arg, a, b);
}

// ----- The list ----------------------------------------------------------------------------------------------------
void ieee80211_candidate_list_build(ieee80211_candidate_list* cl, ULONG reject_high_cost,
                                    ieee80211_scan_entry* current_bss, ULONG max_age_ms, ULONG rank_and_sort) {
  IEEE80211_DPRINTF(cl->vap, kCat, "Entry\n");
  // Done before the lock is taken below, because the free acquires the same lock.
  if (cl->count != 0) ieee80211_candidate_list_free(cl);
  PVOID own = wlan_get_scan_table(cl->vap);
  // If the list already walks the vap's own table there is no second source of timestamps. The
  // refresh must precede the walk, which rejects by age.
  if (cl->scan_table != nullptr && own != nullptr && cl->scan_table != own)
    ieee80211_scan_table_iterate(cl->scan_table, refresh_from_own_table, own);
  walk w{cl, reject_high_cost, current_bss, max_age_ms, rank_and_sort, 0};
  NdisAcquireSpinLock(&cl->lock);
  ieee80211_scan_table_iterate(cl->scan_table, collect, &w);
  // Both fields are set before the sort: it reads the count, and the 5 GHz comparison reads the
  // current BSS.
  cl->current_bss = current_bss;
  cl->count = w.found;
  if (rank_and_sort != 0 && cl->count != 0) sort(cl);
  NdisReleaseSpinLock(&cl->lock);
  // The found count is local to this call, so it can be tested after the release.
  if (rank_and_sort != 0 && w.found == 0) {
    aging a{now_ms(), aplist(cl->vap)->bad_ap_timeout_ms};
    ieee80211_scan_table_iterate(cl->scan_table, clear_expired_bad_ap, &a);
  }
}

// The pointer comes without a reference of its own: it rests on the list's, which the next build
// or free gives up. A caller that keeps it longer must take its own reference. An index out of
// range gives null.
ieee80211_scan_entry* ieee80211_candidate_list_get(ieee80211_candidate_list* cl, ULONG index) {
  NdisAcquireSpinLock(&cl->lock);
  ieee80211_scan_entry* se = index < cl->count && index < IEEE80211_CANDIDATE_MAX ? cl->entries[index] : nullptr;
  ULONG count = cl->count;
  NdisReleaseSpinLock(&cl->lock);
  if (se == nullptr) IEEE80211_DPRINTF(cl->vap, kCat, "index=%d, count=%d\n", (int)index, (int)count);
  return se;
}

void ieee80211_candidate_list_free(ieee80211_candidate_list* cl) {
  IEEE80211_DPRINTF(cl->vap, kCat, "Entry\n");
  NdisAcquireSpinLock(&cl->lock);
  ULONG n = cl->count;
  // The count is taken and zeroed under the lock, so of two frees at once the second finds nothing
  // and no reference is dropped twice.
  cl->count = 0;
  for (ULONG i = 0; i < n && i < IEEE80211_CANDIDATE_MAX; ++i) {
    ieee80211_scan_entry_remove_reference(cl->entries[i], __func__, __LINE__);
    cl->entries[i] = nullptr;
  }
  cl->current_bss = nullptr;
  NdisReleaseSpinLock(&cl->lock);
}

int ieee80211_candidate_list_any_match(ieee80211_candidate_list* cl, ULONG reject_high_cost,
                                       ieee80211_scan_entry* current_bss, ULONG max_age_ms) {
  walk w{cl, reject_high_cost, current_bss, max_age_ms, 0, 0};
  // Looks in the vap's own scan table even when the list has been switched to the other one, and
  // leaves the stored list alone.
  return ieee80211_scan_table_iterate(wlan_get_scan_table(cl->vap), first_match, &w) != 0 ? 1 : 0;
}

void ieee80211_candidate_list_prioritize_bssid(ieee80211_candidate_list* cl, const UCHAR* bssid) {
  if (cl->count == 0) return;
  for (ULONG i = 0; i < cl->count && i < IEEE80211_CANDIDATE_MAX; ++i) {
    UCHAR listed[IEEE80211_ADDR_LEN];
    wlan_scan_entry_copy_bssid(cl->entries[i], listed);
    if (std::memcmp(listed, bssid, IEEE80211_ADDR_LEN) != 0) continue;
    ieee80211_scan_entry* found = cl->entries[i];
    // Moves the entries ahead of the match down by one, which keeps their order: A, B, C with C
    // wanted becomes C, A, B. A match at index 0 moves nothing.
    std::memmove(&cl->entries[1], &cl->entries[0], i * sizeof(cl->entries[0]));
    cl->entries[0] = found;
    break;
  }
  // Also reached when the BSSID is not in the list; the existing head then gets the bonus and a
  // cleared status.
  crown_head(cl);
}

// ----- Vap entry points --------------------------------------------------------------------------------------------
void wlan_candidate_list_build(ieee80211_vap* vap, ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                               ULONG max_age_ms, ULONG rank_and_sort) {
  if (ieee80211_candidate_list* cl = L(vap))
    ieee80211_candidate_list_build(cl, reject_high_cost, current_bss, max_age_ms, rank_and_sort);
}
ULONG wlan_candidate_list_count(ieee80211_vap* vap) { return L(vap) != nullptr ? L(vap)->count : 0; }
ieee80211_scan_entry* wlan_candidate_list_get(ieee80211_vap* vap, ULONG index) {
  return L(vap) != nullptr ? ieee80211_candidate_list_get(L(vap), index) : nullptr;
}
void wlan_candidate_list_free(ieee80211_vap* vap) {
  if (L(vap) != nullptr) ieee80211_candidate_list_free(L(vap));
}
int wlan_candidate_list_any_match(ieee80211_vap* vap, ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                                  ULONG max_age_ms) {
  return L(vap) != nullptr ? ieee80211_candidate_list_any_match(L(vap), reject_high_cost, current_bss, max_age_ms)
                           : 0;
}
void wlan_candidate_list_prioritize_bssid(ieee80211_vap* vap, const UCHAR* bssid) {
  if (L(vap) != nullptr) ieee80211_candidate_list_prioritize_bssid(L(vap), bssid);
}
// Takes effect at the next ranked build, as the current order is not redone. A null function
// brings back ordering by utility. The argument must stay valid as long as it is registered.
int wlan_candidate_list_set_compare_function(ieee80211_vap* vap, ieee80211_candidate_compare_fn fn, PVOID arg) {
  if (ieee80211_candidate_list* cl = L(vap)) {
    cl->compare = fn;
    cl->compare_arg = arg;
  }
  return 0;
}
void wlan_candidate_list_change_scan_table(ieee80211_vap* vap, ULONG selector) {
  ieee80211_candidate_list* cl = L(vap);
  if (cl == nullptr) return;
  // Selector 0 is the vap's own table and 1 its second one; other values are traced and change
  // nothing. Entries already listed stay until the next build or free.
  if (selector == 0)
    cl->scan_table = wlan_get_scan_table(vap);
  else if (selector == 1)
    cl->scan_table = vap->iv_scan_table2;
  else
    IEEE80211_DPRINTF(vap, kCat, "mode=%d\n", (int)selector);
}
// Without a list (a vap being torn down) the vap's own table stands.
PVOID wlan_candidate_list_get_scan_table(ieee80211_vap* vap) {
  return L(vap) != nullptr ? L(vap)->scan_table : wlan_get_scan_table(vap);
}
