// A station vap joining a BSS: a node filled from a scan entry (channel and forced mode, SSID, capabilities, WMM,
// RSN, HT and VHT, rates) becomes the vap's bss node.
#include "core/log.h"
#include "umac/core/channel.h"
#include "umac/core/core_seams.h"
#include "umac/core/country.h"
#include "umac/core/debug_print.h"
#include "umac/core/join.h"
#include "umac/core/vap.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/scan_entry.h"

namespace {

// The shift is defined only for modes below 32, so a value that has not been range-checked must
// not come here.
constexpr ULONG M(ULONG mode) { return 1u << mode; }

// Desired modes a channel mode allows (bit n = mode n).
ULONG allowed_modes(ieee80211_radio* ic, const ieee80211_channel* chan, ULONG chan_mode) {
  switch (chan_mode) {
    case IEEE80211_MODE_11A: return M(1);
    case IEEE80211_MODE_11B: return M(2);
    case IEEE80211_MODE_11G: return M(2) | M(3);
    case IEEE80211_MODE_11NA_HT20: return M(1) | M(7);
    case IEEE80211_MODE_11NG_HT20: return M(2) | M(3) | M(8);
    case IEEE80211_MODE_11NA_HT40PLUS: return M(1) | M(7) | M(9) | M(14);
    case IEEE80211_MODE_11NA_HT40MINUS: return M(1) | M(7) | M(10);
    case IEEE80211_MODE_11NG_HT40PLUS: return M(2) | M(3) | M(8) | M(11) | M(13);
    case IEEE80211_MODE_11NG_HT40MINUS: return M(2) | M(3) | M(8) | M(12) | M(13);
    case IEEE80211_MODE_11AC_VHT20: return M(1) | M(7) | M(15);
    case IEEE80211_MODE_11AC_VHT40PLUS: return M(1) | M(7) | M(9) | M(14) | M(15) | M(16) | M(18);
    case IEEE80211_MODE_11AC_VHT40MINUS: return M(1) | M(7) | M(10) | M(14) | M(15) | M(17) | M(18);
    case IEEE80211_MODE_11AC_VHT80: {
      // The centre is stored as a channel number and ic_freq is in MHz, so it is converted before
      // the two are compared. Centre 42 in the 5 GHz band becomes 5210.
      ULONG centre = ieee80211_ieee2mhz(chan->ic_vht_center, IEEE80211_CHAN_5GHZ);
      if (chan->ic_freq < centre) return M(1) | M(7) | M(9) | M(14) | M(15) | M(16) | M(18) | M(19);
      return M(1) | M(7) | M(10) | M(14) | M(15) | M(17) | M(18) | M(19);
    }
    case IEEE80211_MODE_11AC_VHT20_2G: return M(2) | M(3) | M(8) | M(20);
    case IEEE80211_MODE_11AC_VHT40PLUS_2G: return M(2) | M(3) | M(8) | M(11) | M(13) | M(20) | M(21) | M(23);
    case IEEE80211_MODE_11AC_VHT40MINUS_2G: return M(2) | M(3) | M(8) | M(12) | M(13) | M(20) | M(22) | M(23);
    case IEEE80211_MODE_11AC_VHT80_2G: return M(2) | M(3) | M(8) | M(13) | M(20) | M(23) | M(24);
    // An unlisted channel mode allows nothing, which makes forced_mode answer IEEE80211_MODE_NONE.
    // The cast only marks the parameter as used.
    default: (void)ic; return 0;
  }
}

// The mode a station is forced to associate in, or IEEE80211_MODE_NONE.
ULONG forced_mode(ieee80211_vap* vap, const ieee80211_channel* chan) {
  // A desired mode of 0 means no wish. The upper bound also keeps M(des) below from shifting by an
  // out-of-range amount.
  if (vap->iv_des_mode == 0 || vap->iv_keep_chan_mode != 0 || vap->iv_des_mode >= IEEE80211_MODE_MAX)
    return IEEE80211_MODE_NONE;
  const ULONG allowed = allowed_modes(vap->iv_ic, chan, ieee80211_chan2mode(chan));
  const ULONG des = vap->iv_des_mode;
  // A wish the channel cannot meet is not an error: the join goes on with the channel and mode
  // found by the scan.
  if ((allowed & M(des)) == 0) return IEEE80211_MODE_NONE;
  // Desired modes that leave something open are settled from the channel's own bits. On an
  // 11NG_HT40MINUS channel bit 11 is missing, so a wish for 11NG_HT40 becomes 11NG_HT40MINUS. A
  // wish for 11NG_HT20 rises to 11AC_VHT20_2G only where bit 20 is present.
  switch (des) {
    case IEEE80211_MODE_11NG_HT20:
      return (allowed & M(20)) != 0 ? (ULONG)IEEE80211_MODE_11AC_VHT20_2G : des;
    case IEEE80211_MODE_11NG_HT40:
      return (allowed & M(11)) != 0 ? (ULONG)IEEE80211_MODE_11NG_HT40PLUS : (ULONG)IEEE80211_MODE_11NG_HT40MINUS;
    case IEEE80211_MODE_11NA_HT40:
      return (allowed & M(9)) != 0 ? (ULONG)IEEE80211_MODE_11NA_HT40PLUS : (ULONG)IEEE80211_MODE_11NA_HT40MINUS;
    case IEEE80211_MODE_11AC_VHT40:
      return (allowed & M(16)) != 0 ? (ULONG)IEEE80211_MODE_11AC_VHT40PLUS : (ULONG)IEEE80211_MODE_11AC_VHT40MINUS;
    default:
      return des;
  }
}

// The result is a width code for ni_chwidth, not a number of MHz: mode 9 gives 1, mode 19 gives 2,
// and a mode not listed gives 0.
ULONG width_of_mode(ULONG mode) {
  switch (mode) {
    case 9: case 10: case 11: case 12: case 16: case 17: case 21: case 22: return 1;
    case 19: case 24: return 2;
    default: return 0;
  }
}

// This mask contains the whole VHT mask of the next function, so a VHT channel also counts as HT
// and goes through both the HT and the VHT steps of the node setup.
bool chan_is_ht(const ieee80211_channel* c) { return (c->ic_flags & 0xF70000u) != 0; }
bool chan_is_vht(const ieee80211_channel* c) { return (c->ic_flags & 0xF00000u) != 0; }
bool chan_is_2g_ht(const ieee80211_channel* c) { return (c->ic_flags & IEEE80211_CHAN_2GHZ) != 0 && chan_is_ht(c); }

// The 64-bit uptime is cut to 32 bits and wraps after about 49.7 days. Compare two values by
// unsigned subtraction, not by which one is larger.
ULONG uptime_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONG)t.QuadPart;
}

}  // namespace

// Needs ni_capinfo filled in first, since the privacy bit decides whether the elements are looked
// at. Parsing works on a local copy, so a failed parse leaves ni_rsn as it was.
NTSTATUS ieee80211_setup_node_rsn(ieee80211_node* ni, ieee80211_scan_entry* se) {
  if ((ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) == 0) return STATUS_SUCCESS;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_rsnparms rsn = ni->ni_rsn;
  const UCHAR* rsn_ie = ieee80211_scan_entry_ie(se, IEEE80211_SE_RSN);
  const UCHAR* wpa_ie = ieee80211_scan_entry_ie(se, IEEE80211_SE_WPA);
  const UCHAR* wapi_ie = ieee80211_scan_entry_ie(se, IEEE80211_SE_WAPI);
  int rc = 0;
  // The length byte counts only the element body, so 2 is added for the id and length bytes: a
  // body of 20 is passed as 22.
  if (rsn_ie != nullptr) rc = ieee80211_parse_rsn(vap, rsn_ie, rsn_ie[1] + 2u, &rsn);
  // WPA is only a fallback, used when the RSN element is absent or did not parse. A BSS that
  // offers both is therefore joined by its RSN settings.
  if (wpa_ie != nullptr && (rsn_ie == nullptr || rc != 0)) rc = ieee80211_parse_wpa(vap, wpa_ie, wpa_ie[1] + 2u, &rsn);
  // WAPI is parsed last and its result replaces rc, so when this element is present it alone
  // decides between success and failure.
  if (wapi_ie != nullptr) rc = ieee80211_parse_wapi(vap, wapi_ie, wapi_ie[1] + 2u, &rsn);
  // Privacy is announced but no element describes it, which is how a plain WEP network looks, so
  // the cipher sets are filled in by hand.
  if (rsn_ie == nullptr && wpa_ie == nullptr && wapi_ie == nullptr) {
    rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
    rsn.rsn_mcastcipherset = 1;
    rsn.rsn_mcastmgmtcipherset = 0x80;
  }
  if (rc != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "Invalid security settings for node %s\n",
                      MpMacAddressToString(ni->ni_macaddr));
    return STATUS_INVALID_PARAMETER;
  }
  ni->ni_rsn = rsn;
  // With WAPI the vap takes over the settings of the BSS as well. The cipher test later in
  // ieee80211_setup_node reads vap->iv_rsn and so already sees the new values.
  if (wapi_ie != nullptr) vap->iv_rsn = rsn;
  return STATUS_SUCCESS;
}

// Order matters here: the channel is settled before the HT and VHT steps test it, the capabilities
// are stored before the RSN step reads them, and the flags are cleared before the parsers set
// them. On failure the node may be partly filled, and ieee80211_sta_join then discards it.
NTSTATUS ieee80211_setup_node(ieee80211_node* ni, ieee80211_scan_entry* se) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ni->ni_assoc_uptime = uptime_ms();
  ieee80211_channel* chan = ieee80211_scan_entry_channel(se);
  if (!ieee80211_chan_is_real(chan)) return STATUS_UNSUCCESSFUL;
  const ULONG forced = forced_mode(vap, chan);
  if (forced != IEEE80211_MODE_NONE) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "Forcing sta to associate in %d mode\n", (int)forced);
    // Looks up the same channel number in the forced mode. From here on chan is that entry, so the
    // HT and VHT tests below follow the forced mode and not the one from the scan.
    chan = ieee80211_find_dot11_channel(ic, chan->ic_ieee, forced);
    if (chan == nullptr) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "Cannot find a channel with the desired mode\n");
      return STATUS_UNSUCCESSFUL;
    }
  }
  ni->ni_chan = chan;
  wlan_scan_entry_copy_bssid(se, ni->ni_bssid);
  UCHAR ssid_buf[32];
  ULONG ssid_len = ieee80211_scan_entry_copy_ssid(se, ssid_buf);
  const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
  if (ssid_len > IEEE80211_NWID_LEN) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "ni->ni_esslen > IEEE80211_NWID_LEN\n");
    return STATUS_INVALID_PARAMETER;
  }
  ni->ni_esslen = (UCHAR)ssid_len;
  // The whole field is cleared first, so a short or empty SSID leaves no bytes of an earlier one
  // behind.
  RtlZeroMemory(ni->ni_essid, sizeof(ni->ni_essid));
  if (ssid_len > 0 && ssid != nullptr) std::memcpy(ni->ni_essid, ssid, ssid_len);
  ni->ni_capinfo = wlan_scan_entry_capinfo(se);
  ni->ni_erp = wlan_scan_entry_erpinfo(se);
  const UCHAR* country = ieee80211_scan_entry_ie(se, IEEE80211_SE_COUNTRY);
  RtlZeroMemory(ni->ni_cc, sizeof(ni->ni_cc));
  // The country string is the first three bytes of the body; a shorter element leaves ni_cc all
  // zero.
  if (country != nullptr && country[1] >= 3) std::memcpy(ni->ni_cc, country + 2, 3);
  USHORT intval = wlan_scan_entry_beacon_interval(se);
  ni->ni_intval = intval > IEEE80211_BINTVAL_MAX ? (USHORT)IEEE80211_BINTVAL_MAX : intval;
  // These start from zero because the steps below only add to them or adjust them. Clearing them
  // any later would lose the WMM, cipher and HT results.
  ni->ni_ext_flags = 0;
  ni->ni_flags = 0;
  ni->ni_htcap = 0;
  ni->ni_streams = 0;
  ni->ni_chwidth = 0;

  const UCHAR* wme = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEINFO);
  if (wme == nullptr) wme = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEPARAM);
  if (wme != nullptr) {
    // The presence of either WMM element is enough for this flag, even if parsing then fails.
    // U-APSD also needs bit 0x80 of the QoS info: 0x85 sets it, 0x05 does not.
    ni->ni_ext_flags |= IEEE80211_NODE_WMM;
    UCHAR qosinfo = 0;
    if (ieee80211_parse_wmeinfo(vap, wme, &qosinfo) >= 0 && (qosinfo & 0x80) != 0)
      ni->ni_ext_flags |= IEEE80211_NODE_UAPSD;
  }
  const UCHAR* advcap = ieee80211_scan_entry_ie(se, IEEE80211_SE_ADVCAP);
  if (advcap != nullptr) ieee80211_parse_advcap(ni, advcap);
  // A failure here does not stop the setup: the status is kept and returned at the end, after the
  // remaining fields are filled.
  const NTSTATUS status = ieee80211_setup_node_rsn(ni, se);

  bool use_ht = true;
  const ULONG weak_ciphers = (1u << IEEE80211_CIPHER_WEP);
  // A set is weak if it has WEP at all, or TKIP without CCM. TKIP alone is weak, TKIP with CCM is
  // not, and WEP with CCM still is.
  auto weak = [&](ULONG set) {
    return (set & weak_ciphers) != 0 ||
           ((set & (1u << IEEE80211_CIPHER_TKIP)) != 0 && (set & (1u << IEEE80211_CIPHER_AES_CCM)) == 0);
  };
  // Either side is enough: the vap's own policy or that of the BSS. A cipher set counts only when
  // privacy is on for its side.
  if (((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) != 0 && weak(vap->iv_rsn.rsn_ucastcipherset)) ||
      ((ni->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) != 0 && weak(ni->ni_rsn.rsn_ucastcipherset))) {
    ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
    if ((ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP) != 0) {
      if ((ni->ni_flags & IEEE80211_NODE_40_CAPABLE) == 0) ni->ni_flags |= IEEE80211_NODE_NOAMPDU;
    } else {
      use_ht = false;
    }
  }
  // An IBSS uses HT only if the radio has at least one of the bits 0x20 and 0x40. With just 0x20,
  // HT stays on but the width is set to 0 further down.
  if (vap->iv_opmode == IEEE80211_M_IBSS && (ic->ic_radio_flags_ext2 & 0x60) == 0) use_ht = false;
  const UCHAR* htcap = ieee80211_scan_entry_ie(se, IEEE80211_SE_HTCAP);
  const UCHAR* htinfo = ieee80211_scan_entry_ie(se, IEEE80211_SE_HTINFO);
  if (use_ht) {
    if (chan_is_ht(chan)) {
      // The length tests make sure the body holds the 26 or 22 bytes of the fixed layout. These
      // two parsers get the body, hence the + 2, while the VHT parsers below get the element from
      // its id byte.
      if (htcap != nullptr && htcap[1] >= 26) ieee80211_parse_htcap(ni, htcap + 2);
      if (htinfo != nullptr && htinfo[1] >= 22) ieee80211_parse_htinfo(ni, htinfo + 2);
    }
    if (vap->iv_opmode == IEEE80211_M_IBSS) {
      if ((ic->ic_radio_flags_ext2 & 0x40) == 0) ni->ni_chwidth = 0;
      if ((ic->ic_radio_flags_ext2 & 0x80) == 0) ni->ni_flags |= IEEE80211_NODE_NOAMPDU;
    }
    const UCHAR* obss = ieee80211_scan_entry_ie(se, IEEE80211_SE_OBSS);
    if (vap->iv_opmode == IEEE80211_M_STA && obss != nullptr && chan_is_2g_ht(chan))
      ieee80211_parse_obss_scan(ni, obss);
    else
      ni->ni_flags &= ~IEEE80211_NODE_OBSS_SCAN;
    if (chan_is_vht(chan)) {
      const UCHAR* vhtcap = ieee80211_scan_entry_ie(se, IEEE80211_SE_VHTCAP);
      const UCHAR* vhtop = ieee80211_scan_entry_ie(se, IEEE80211_SE_VHTOP);
      if (vhtcap != nullptr) ieee80211_parse_vhtcap(ni, vhtcap);
      if (vhtop != nullptr) ieee80211_parse_vhtop(ni, vhtop);
    }
  }
  ieee80211_setup_rates(ni, ieee80211_scan_entry_ie(se, IEEE80211_SE_RATES),
                        ieee80211_scan_entry_ie(se, IEEE80211_SE_XRATES), IEEE80211_F_DOXSECT);
  if (chan_is_ht(chan)) {
    ieee80211_setup_ht_rates(ni, htcap, IEEE80211_F_DOXSECT);
    if (htinfo != nullptr) ieee80211_setup_basic_ht_rates(ni, htinfo + 2, htinfo[1]);
  }
  if (chan_is_vht(chan)) ieee80211_setup_vht_rates(ni, ieee80211_scan_entry_ie(se, IEEE80211_SE_VHTCAP),
                                                   IEEE80211_F_DOXSECT);
  // Comes after all the parsing so that the forced mode has the last word on width, whatever the
  // elements said.
  if (forced != IEEE80211_MODE_NONE) ni->ni_chwidth = width_of_mode(forced);
  UCHAR minrate = 0;
  for (ULONG i = 0; i < ni->ni_rates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
    UCHAR r = ni->ni_rates.rs_rates[i];
    // Rates are compared without the basic-rate bit but stored with it. For 0x8C and 0x12 the
    // comparison is 0x0C against 0x12, so 0x8C is kept. An empty list gives 0.
    if (i == 0 || (r & IEEE80211_RATE_VAL) < (minrate & IEEE80211_RATE_VAL)) minrate = r;
  }
  ni->ni_minrate = minrate;
  const UCHAR* extcap = ieee80211_scan_entry_ie(se, IEEE80211_SE_EXTCAP);
  if (extcap != nullptr) ieee80211_process_extcap_ie(ni, extcap);
  // The interworking element is kept whole when it fits; a longer one from the air is not kept.
  const UCHAR* iw = ieee80211_scan_entry_ie(se, IEEE80211_SE_INTERWORKING);
  // Zero length marks that no element is kept. Otherwise the length includes the id and length
  // bytes, so a body of 7 is stored as 9.
  ni->ni_interworking_len = 0;
  if (iw != nullptr && (ULONG)iw[1] + 2 <= IEEE80211_INTERWORKING_MAX) {
    ni->ni_interworking_len = (UCHAR)(iw[1] + 2);
    std::memcpy(ni->ni_interworking, iw, ni->ni_interworking_len);
  }
  return status;
}

// Works on a private copy of the scan entry, which each return after the copy must free. The vap
// is not pointed at the new node until its setup has succeeded.
NTSTATUS ieee80211_sta_join(ieee80211_vap* vap, ieee80211_scan_entry* entry) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_scan_entry* se = ieee80211_copy_scan_entry(vap, entry);
  if (se == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const UCHAR* mac = wlan_scan_entry_macaddr(se);
  if (mac == nullptr) {
    ieee80211_free_scan_entry_copy(vap, se);
    return STATUS_INVALID_PARAMETER;
  }
  // An older node for the same address is removed before the new one is allocated. It has to leave
  // the table first and lose the reference from the lookup last, because ieee80211_sta_leave still
  // needs it.
  ieee80211_node* old = ieee80211_find_node(&ic->ic_sta, mac);
  if (old != nullptr) {
    ieee80211_sta_leave(old);
    ieee80211_free_node(old);
  }
  ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, vap, mac);
  if (ni == nullptr) {
    ieee80211_free_scan_entry_copy(vap, se);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = ieee80211_setup_node(ni, se);
  if (status != STATUS_SUCCESS) {
    // The node leaves the table with the caller's reference: nothing of a failed join stays reachable.
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
    ieee80211_free_scan_entry_copy(vap, se);
    return status;
  }
  ni->ni_tstamp = wlan_scan_entry_tsf(se);
  ieee80211_node_set_bss(vap, ni);
  // Taken from the node and not from the scan entry, because a forced mode may have replaced the
  // channel.
  vap->iv_bsschan = ni->ni_chan;
  vap->iv_cur_mode = ieee80211_chan2mode(ni->ni_chan);
  // Unlike ni_minrate, this value has the basic-rate bit removed before it is kept, since it is
  // handed on as a plain rate: 0x8C and 0x12 give 0x0C. An empty list gives 0.
  UCHAR lowest = 0;
  for (ULONG i = 0; i < ni->ni_rates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
    UCHAR r = ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL;
    if (i == 0 || r < lowest) lowest = r;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "%s: mgmt rate %u Kbps\n", __func__, (ULONG)lowest);
  wlan_set_param(vap, IEEE80211_MGMT_RATE, lowest);
  ieee80211_update_spectrumrequirement(vap);
  ieee80211_free_scan_entry_copy(vap, se);
  return STATUS_SUCCESS;
}
