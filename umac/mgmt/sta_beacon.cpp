// The beacons of the access point a station vap is joined to: what the BSS announces in each one (protection,
// preamble and slot time, DTIM period, WMM parameters, HT and VHT operation, overlapping-BSS scan parameters, power
// constraint and channel switch announcements), whether a beacon counts as the BSS's (which completes a join and
// feeds beacon-miss detection), and the countdown to an announced channel switch.
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/beacon_body.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/wme.h"

int ieee80211_phymode_compatible(ieee80211_scan_entry* se, ieee80211_node* ni) {
  const ULONG entry = wlan_scan_entry_phymode(se);
  const ULONG node = ni->ni_chan != nullptr ? ieee80211_chan2mode(ni->ni_chan) : (ULONG)IEEE80211_MODE_NONE;
  if (entry == node) return 1;
  // The node modes an entry of a VHT mode may serve: its own band's HT modes and the narrower VHT ones.
  constexpr ULONG k5gVht40 = IEEE80211_MODE_BIT(7) | IEEE80211_MODE_BIT(9) | IEEE80211_MODE_BIT(10) |
                             IEEE80211_MODE_BIT(14) | IEEE80211_MODE_BIT(15) | IEEE80211_MODE_BIT(16) |
                             IEEE80211_MODE_BIT(17) | IEEE80211_MODE_BIT(18);
  constexpr ULONG k2gVht = IEEE80211_MODE_BIT(8) | IEEE80211_MODE_BIT(11) | IEEE80211_MODE_BIT(12) |
                           IEEE80211_MODE_BIT(13) | IEEE80211_MODE_BIT(20);
  ULONG allowed = 0;
  switch (entry) {
    case IEEE80211_MODE_11AC_VHT20: allowed = IEEE80211_MODE_BIT(7); break;
    case IEEE80211_MODE_11AC_VHT40PLUS:
    case IEEE80211_MODE_11AC_VHT40MINUS:
    case IEEE80211_MODE_11AC_VHT40:
    case IEEE80211_MODE_11AC_VHT80: allowed = k5gVht40; break;
    case IEEE80211_MODE_11AC_VHT20_2G:
    case IEEE80211_MODE_11AC_VHT40_2G: allowed = k2gVht; break;
    case IEEE80211_MODE_11AC_VHT80_2G: allowed = k2gVht | IEEE80211_MODE_BIT(23); break;
    default: break;
  }
  return node < IEEE80211_MODE_MAX && (allowed & IEEE80211_MODE_BIT(node)) != 0;
}

namespace {

constexpr ULONG kHdrLen = 24;
constexpr USHORT kCapSpectrum = 0x0100;
constexpr USHORT kCapApsd = 0x0800;
constexpr USHORT kCapRrm = 0x1000;
constexpr USHORT kReasonQosUnsupported = 32;
constexpr UCHAR kChanSwitchMark = 0x20;  // channel flag byte: a switch away from this channel is announced
constexpr ULONG kChanVht80At5 = IEEE80211_CHAN_VHT80 | IEEE80211_CHAN_5GHZ;

bool radio_has_access_point(ieee80211_radio* ic) {
  bool found = false;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr && !found; v = v->iv_next)
    found = v->iv_opmode == IEEE80211_M_HOSTAP;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  return found;
}

// The element of a slot when its body holds at least `min` bytes; a shorter one counts as absent.
const UCHAR* slot_element(ieee80211_scan_entry* se, ULONG slot, UCHAR min) {
  const UCHAR* ie = ieee80211_scan_entry_slot(se, slot);
  return ie != nullptr && ie[1] >= min ? ie : nullptr;
}

// A channel switch the BSS announces in this beacon, toward a channel other than the radio's current one.
struct Announcement {
  ieee80211_channel* target = nullptr;
  UCHAR chan = 0;
  UCHAR count = 0;
};

// Drops U-APSD (and with it the association) when the BSS stops offering it.
void drop_uapsd(ieee80211_node* ni) {
  ni->ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
  ieee80211_mlme_recv_deauth(ni, kReasonQosUnsupported, nullptr);
}

void set_listen_interval(ieee80211_vap* vap, ULONG dtim) { wlan_set_param(vap, IEEE80211_LISTEN_INTVAL, dtim); }

// Protection and preamble (the ERP element) and the capability bits the station tracks.
void follow_erp_and_capabilities(ieee80211_vap* vap, ieee80211_node* ni, ieee80211_scan_entry* se) {
  ieee80211_radio* ic = vap->iv_ic;
  const UCHAR erp = wlan_scan_entry_erpinfo(se);
  if (erp != ni->ni_erp && !radio_has_access_point(ic)) {
    mgmt_note(vap, 23, "ERP change: was 0x%x, now 0x%x.\n", ni->ni_erp, erp);
    if (erp & 0x2) {
      ic->ic_radio_flags.set(IEEE80211_F_USEPROT);
      if (ic->ic_get_protmode != nullptr) ic->ic_protmode = (UCHAR)ic->ic_get_protmode(ic);
    } else {
      ic->ic_radio_flags.clear(IEEE80211_F_USEPROT);
      ic->ic_protmode = 0;
    }
    NdisAcquireSpinLock(&ic->ic_vap_lock);
    for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next)
      v->iv_misc_flags.set(IEEE80211_MISC_ERP_CHANGED);
    NdisReleaseSpinLock(&ic->ic_vap_lock);
    if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
    ni->ni_erp = erp;
    if (erp & 0x4) ic->ic_radio_flags.set(IEEE80211_F_USEBARKER);
    else ic->ic_radio_flags.clear(IEEE80211_F_USEBARKER);
  }
  const USHORT cap = wlan_scan_entry_capinfo(se);
  const USHORT changed = (USHORT)(cap ^ ni->ni_capinfo);
  if (changed & IEEE80211_CAPINFO_SHORT_SLOTTIME) {
    mgmt_note(vap, 23, "Capabilities change: was 0x%x, now 0x%x.\n", ni->ni_capinfo, cap);
    const ieee80211_channel* bc = vap->iv_bsschan;
    const bool five = bc != nullptr && (bc->ic_flags & IEEE80211_CHAN_5GHZ);
    const bool on = (bc != nullptr && (bc->ic_flags & 0x140) == 0x140) || (five && mlme_chan_is_ht(bc)) ||
                    (cap & IEEE80211_CAPINFO_SHORT_SLOTTIME) != 0;
    ieee80211_set_short_slot(ic, on ? 1 : 0);
  }
  if (changed & kCapApsd) mgmt_note(vap, 23, "APSD bit change: was 0x%x, now 0x%x.\n", ni->ni_capinfo & kCapApsd, cap & kCapApsd);
  if (changed & kCapRrm) mgmt_note(vap, 23, "RRM bit change: was 0x%x, now 0x%x.\n", ni->ni_capinfo & kCapRrm, cap & kCapRrm);
  const USHORT kept = IEEE80211_CAPINFO_SHORT_SLOTTIME | kCapApsd | kCapRrm | kCapSpectrum;
  ni->ni_capinfo = (USHORT)((ni->ni_capinfo & ~kept) | (cap & kept));
}

// The DTIM period of the TIM element: a station in power save listens once per DTIM.
void follow_dtim(ieee80211_vap* vap, ieee80211_node* ni, ieee80211_scan_entry* se) {
  const UCHAR* tim = slot_element(se, SE_IE_TIM, 2);
  // A period of 0 is reserved: no access point sends it, and taking it would make a sleep listen every 0 beacons.
  if (tim == nullptr || tim[3] == 0) return;
  const UCHAR count = tim[2], period = tim[3];
  if (period != ni->ni_dtim_period && (ni->ni_flags & IEEE80211_NODE_PWRSAVE) &&
      (vap->iv_ic->ic_radio_flags & IEEE80211_F_PMGTON)) {
    const ULONG li = wlan_get_param(vap, IEEE80211_LISTEN_INTVAL);
    if (li != period) {
      mgmt_note(vap, 23, "DTIM period set/init for current BSS, change LI accordingly: %d -> %d\n", (int)li, (int)period);
      set_listen_interval(vap, period);
    }
  }
  ni->ni_dtim_count = count;
  ni->ni_dtim_period = period;
  vap->iv_dtim_count = count;
  vap->iv_dtim_period = period;
}

// WMM: the parameters the BSS announces now, or none (which ends a U-APSD association).
void follow_wmm(ieee80211_vap* vap, ieee80211_node* ni, ieee80211_scan_entry* se) {
  const UCHAR* param = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEPARAM);
  const UCHAR* info = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEINFO);
  if (param == nullptr && info == nullptr) {
    ni->ni_ext_flags &= ~IEEE80211_NODE_WMM;
    if (ni->ni_flags & IEEE80211_NODE_UAPSD_ON) drop_uapsd(ni);
    return;
  }
  ni->ni_ext_flags |= IEEE80211_NODE_WMM;
  if (vap->iv_opmode == IEEE80211_M_BTAMP) return;
  UCHAR qosinfo = 0;
  const bool is_param = param != nullptr && param[1] > 5;
  const UCHAR* element = is_param ? param : (info != nullptr ? info : param);
  // An element too short to hold its QoS information is one damaged beacon, not an access point that withdrew
  // U-APSD: the station keeps what it follows.
  if (element[1] < (is_param ? 24 : 7)) return;
  const int updated = is_param ? ieee80211_parse_wmeparams(vap, param, &qosinfo, 0)
                               : ieee80211_parse_wmeinfo(vap, element, &qosinfo);
  if (updated > 0 && (ni->ni_flags & IEEE80211_NODE_QOS)) {
    if (is_param) ieee80211_wme_updateparams(vap);
    else ieee80211_wme_updateinfo(vap);
  }
  if ((ni->ni_flags & IEEE80211_NODE_UAPSD_ON) && !(qosinfo & 0x80)) drop_uapsd(ni);
}

// The channel-switch elements of a received beacon or probe response (each when its body is long enough to read):
// the BSS's scan entry may keep the join's probe response and not take later beacons, so an announcement is read
// from the frame as it came. A malformed element list ends the walk.
struct SwitchElements {
  const UCHAR* csa = nullptr;
  const UCHAR* ecsa = nullptr;
  const UCHAR* widebw = nullptr;  // inside the wrapper
  const UCHAR* wrapper = nullptr;
};

SwitchElements switch_elements(const UCHAR* frame, ULONG len) {
  SwitchElements e;
  if (len < kHdrLen + IEEE80211_SCAN_FIXED_LEN) return e;
  const UCHAR* ie = frame + kHdrLen + IEEE80211_SCAN_FIXED_LEN;
  const UCHAR* end = frame + len;
  // The last of each counts, as in the scan entry.
  while (end - ie >= 2 && ie[1] <= end - ie - 2) {
    if (ie[0] == IEEE80211_ELEMID_CSA) e.csa = ie;
    if (ie[0] == IEEE80211_ELEMID_ECSA) e.ecsa = ie;
    if (ie[0] == IEEE80211_ELEMID_CHAN_SWITCH_WRAP) {
      e.wrapper = ie;
      const UCHAR* inner_end = ie + 2 + ie[1];
      for (const UCHAR* s = ie + 2; inner_end - s >= 2 && s[1] <= inner_end - s - 2; s += 2 + s[1])
        if (s[0] == IEEE80211_ELEMID_WIDE_BW_SWITCH) e.widebw = s;
    }
    ie += 2 + ie[1];
  }
  if (e.csa != nullptr && e.csa[1] < 3) e.csa = nullptr;
  if (e.ecsa != nullptr && e.ecsa[1] < 4) e.ecsa = nullptr;
  if (e.widebw != nullptr && e.widebw[1] < 3) e.widebw = nullptr;
  return e;
}

// The channel an announcement in the beacon names, when it differs from the radio's current one.
Announcement read_announcement(ieee80211_vap* vap, ieee80211_node* ni, const SwitchElements& e) {
  ieee80211_radio* ic = vap->iv_ic;
  Announcement a;
  const UCHAR* csa = e.csa;
  const MpConfigGroup3* settings = mlme_radio_settings(ic);
  const UCHAR* ecsa = settings != nullptr && settings->disableECSA != 0 ? nullptr : e.ecsa;
  if (csa == nullptr && ecsa == nullptr) return a;
  ieee80211_channel* c = ieee80211_get_new_sw_chan(ni, csa, ecsa, nullptr, e.widebw, e.wrapper != nullptr);
  if (c == nullptr || (ic->ic_curchan != nullptr && c->ic_freq == ic->ic_curchan->ic_freq)) return a;
  a.target = c;
  a.chan = csa != nullptr ? csa[3] : ecsa[4];
  a.count = csa != nullptr ? csa[4] : ecsa[5];
  vap->iv_chanswitch_target = c;
  return a;
}

// HT and VHT operation: protection for overlapping non-HT stations, the operating width (with the notifications
// a width change raises) and the overlapping-BSS scan parameters.
void follow_ht_vht(ieee80211_vap* vap, ieee80211_node* ni, ieee80211_scan_entry* se, ULONG subtype) {
  ieee80211_radio* ic = vap->iv_ic;
  const ULONG width_before = ni->ni_chwidth;
  if (ni->ni_flags & IEEE80211_NODE_HT) {
    // The HT slots hold bodies of their full fixed length (the parser keeps nothing shorter).
    const UCHAR* htcap = ieee80211_scan_entry_slot(se, SE_IE_HTCAP);
    const UCHAR* htinfo = ieee80211_scan_entry_slot(se, SE_IE_HTINFO);
    if (htcap != nullptr) ieee80211_parse_htcap(ni, htcap);
    if (htinfo != nullptr) {
      const UCHAR nonht = (get16(htinfo + 2) & 0x10) ? 1 : 0;
      if (nonht != ni->ni_obss_nonht) {
        ic->ic_protmode = nonht && ic->ic_get_protmode != nullptr ? (UCHAR)ic->ic_get_protmode(ic) : 0;
        if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
        ni->ni_obss_nonht = nonht;
      }
      ieee80211_parse_htinfo(ni, htinfo);
    }
    const UCHAR* obss = ieee80211_scan_entry_slot(se, SE_IE_OBSS);
    const ieee80211_channel* bc = vap->iv_bsschan;
    if (obss != nullptr && bc != nullptr && (bc->ic_flags & IEEE80211_CHAN_2GHZ) && mlme_chan_is_ht(bc)) {
      ieee80211_parse_obss_scan(ni, obss);
    } else {
      ni->ni_flags &= ~IEEE80211_NODE_OBSS_SCAN;
      if (vap->iv_obss_on) {
        if ((ic->ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD) && ic->ic_disable_obss_scan != nullptr)
          ic->ic_disable_obss_scan(vap);
        else
          ieee80211_obss_scan_handle_disable(vap);
      }
    }
  }
  if (ni->ni_flags & IEEE80211_NODE_VHT) {
    const UCHAR* vhtcap = slot_element(se, SE_IE_VHTCAP, 12);
    const UCHAR* vhtop = slot_element(se, SE_IE_VHTOP, 5);
    if (vhtcap != nullptr && vhtop != nullptr) {
      ieee80211_parse_vhtcap(ni, vhtcap);
      ieee80211_parse_vhtop(ni, vhtop);
    }
    const UCHAR* opmode = slot_element(se, SE_IE_OPMODE_NOTIFY, 1);
    if (opmode != nullptr) ieee80211_parse_opmode_notify(ni, opmode, subtype);
  }
  if (!(ni->ni_flags & (IEEE80211_NODE_HT | IEEE80211_NODE_VHT)) || ni->ni_chwidth == width_before) return;
  const ieee80211_channel* bc = vap->iv_bsschan;
  if (bc == nullptr) return;
  if ((bc->ic_flags & kChanVht80At5) == kChanVht80At5) {
    if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(ni);
  } else if ((bc->ic_flags & (IEEE80211_CHAN_HT40 | IEEE80211_CHAN_VHT40)) && (ni->ni_htcap & 0x2)) {
    if (ni->ni_chwidth == 1) {
      if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(ni);
    } else {
      mgmt_note(vap, 63, "%s: PHY_MODE_DBG WAR, bypass chwidth change!\n", __func__);
    }
    ULONG rx = 0, tx = 0;
    mlme_get_linkrate(ni, &rx, &tx);
    mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_link_speed, rx, tx);
  }
}

// The received frame read the way the scan table reads one, in an entry of its own: the BSS's table entry may keep
// the join's probe response and not take later beacons, and what the BSS announces now is in the frame. False when
// the frame does not parse (the table then took nothing from it either).
bool frame_as_entry(ieee80211_vap* vap, const UCHAR* wh, ULONG len, ULONG subtype, ieee80211_channel* chan,
                    ieee80211_scan_entry* se, ieee80211_scan_entry* view) {
  if (len < kHdrLen + IEEE80211_SCAN_FIXED_LEN) return false;
  scan_entry_parameters p{};
  const UCHAR* body = wh + kHdrLen;
  if (ieee80211_parse_beacon(vap, body, wh, len - kHdrLen, subtype, chan, &p) != 0) return false;
  *view = ieee80211_scan_entry{};
  // The intake rewrites the entry's addresses, SSID, channel and DTIM period under its frame lock meanwhile.
  NdisAcquireSpinLock(&se->se_frame_lock);
  mgmt_addr_copy(view->se_macaddr, se->se_macaddr);
  mgmt_addr_copy(view->se_bssid, se->se_bssid);
  std::memcpy(view->se_ssid, se->se_ssid, sizeof(view->se_ssid));
  view->se_chan = se->se_chan;
  const UCHAR kept_dtim = se->se_dtimperiod;
  NdisReleaseSpinLock(&se->se_frame_lock);
  view->se_phymode = p.phymode;
  std::memcpy(view->se_tsf, body, 8);
  view->se_intval = p.intval;
  view->se_capinfo = p.capinfo;
  view->se_erp = p.erp;
  view->se_timoff = p.timoff;
  const UCHAR* tim = p.ie_list[SE_IE_TIM];
  view->se_dtimperiod = tim != nullptr && tim[1] >= 2 ? tim[3] : kept_dtim;
  view->se_subtype = subtype;
  for (ULONG i = 0; i < IEEE80211_SE_IE_SLOTS; i++) view->se_ie_list[i] = p.ie_list[i];
  return true;
}

// What an associated station follows in every beacon of its BSS, read from the beacon itself.
void follow_associated_bss(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* wh, ULONG len, ULONG subtype,
                           ieee80211_channel* chan, ieee80211_scan_entry* entry, Announcement* announced) {
  ieee80211_scan_entry current{};
  // A frame that does not parse leaves what the table kept; that is read from a copy, since a later frame of the
  // BSS may replace the entry's elements meanwhile.
  ieee80211_scan_entry* kept = nullptr;
  ieee80211_scan_entry* se = &current;
  if (!frame_as_entry(vap, wh, len, subtype, chan, entry, &current)) {
    kept = ieee80211_copy_scan_entry(vap, entry);
    if (kept == nullptr) return;
    se = kept;
  }
  ni->ni_tstamp = wlan_scan_entry_tsf(se);
  vap->iv_last_beacon_ms = mlme_tick_ms();
  InterlockedIncrement(&vap->iv_beacon_count);
  follow_erp_and_capabilities(vap, ni, se);
  follow_dtim(vap, ni, se);
  follow_wmm(vap, ni, se);
  *announced = read_announcement(vap, ni, switch_elements(wh, len));
  if (ni->ni_capinfo & kCapSpectrum) {
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    const bool bss_frame = bss != nullptr && mgmt_addr_eq(wh + 16, bss->ni_bssid);
    if (bss_frame && ieee80211_beacon_doth(vap) && ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_RUN)
      ieee80211_apply_power_constraint(vap, se);
    if (bss != nullptr) ieee80211_free_node(bss);
  }
  follow_ht_vht(vap, ni, se, subtype);
  ieee80211_free_scan_entry_copy(vap, kept);
}

// Whether a beacon under the BSS's address really is the BSS's: its SSID, and with no fixed phy mode (or while
// roaming, when the radio checks it) its phy mode and channel.
bool counts_as_bss(ieee80211_vap* vap, ieee80211_node* bss, ieee80211_scan_entry* se) {
  UCHAR ssid_buf[32];
  ULONG slen = wlan_scan_entry_copy_ssid(se, ssid_buf);
  const UCHAR* ssid = slen != 0 ? ssid_buf : nullptr;
  if (!(slen == 0 || ssid == nullptr || (slen <= bss->ni_esslen && std::memcmp(ssid, bss->ni_essid, slen) == 0)))
    return false;
  const MpConfigGroup3* settings = mlme_radio_settings(vap->iv_ic);
  const bool roaming_checked = settings != nullptr && settings->bRoamjoincheckPhy != 0 && ReadAcquire((volatile LONG*)&vap->iv_sta_roaming) != 0;
  if (vap->iv_des_mode != IEEE80211_MODE_AUTO && !roaming_checked) return true;
  return ieee80211_phymode_compatible(se, bss) && ieee80211_scan_entry_channel(se) == bss->ni_chan;
}

void count_bss_beacon(ieee80211_vap* vap, ieee80211_node* bss, ieee80211_scan_entry* se) {
  vap->iv_beacon_mismatch = 0;
  bss->ni_capinfo = (USHORT)((bss->ni_capinfo & ~kCapRrm) | (wlan_scan_entry_capinfo(se) & kCapRrm));
  const bool ccx = ieee80211_scan_entry_slot(se, SE_IE_004096_03) != nullptr;
  mgmt_note(vap, 23, ccx ? "Found CCX ie, Current bss is CCX\n" : "Not found CCX IE, Current bss is NOT CCX\n");
  bss->ni_ccx = ccx ? 1 : 0;
  ieee80211_mlme_join_complete_infra(bss);
  const UCHAR dtim = ieee80211_scan_entry_dtimperiod(se);
  const ULONG li = wlan_get_param(vap, IEEE80211_LISTEN_INTVAL);
  if (dtim != 0 && dtim != bss->ni_dtim_period && dtim != li) {
    mgmt_note(vap, 23, "DTIM period set/init for current BSS, change LI accordingly: %d -> %d (dtim = %d)\n", (int)li,
              (int)dtim, (int)dtim);
    set_listen_interval(vap, dtim);
  }
}

// A running station reports the beacon and follows an announced switch: it marks the channel being left, takes
// the announcement into the radio when it follows switches, and arms the move for the end of the countdown.
void follow_announcement(ieee80211_vap* vap, ieee80211_node* bss, ULONG subtype, mgmt_rx_status* rs,
                         ieee80211_scan_entry* se, const Announcement& a) {
  ieee80211_radio* ic = vap->iv_ic;
  if (subtype == MGMT_FC0_BEACON && ic->ic_beacon_received != nullptr)
    ic->ic_beacon_received(bss, rs != nullptr ? (LONG)rs->rs_rssi : 0);
  ieee80211_channel* cur = ic->ic_curchan;
  const bool cur_real = ieee80211_chan_is_real(cur);
  if (a.target == nullptr) {
    if (cur_real && !ieee80211_scan_entry_is_blocked(se)) cur->ic_extflags &= (UCHAR)~kChanSwitchMark;
    return;
  }
  if (cur_real) cur->ic_extflags |= kChanSwitchMark;
  bool follow = false;
  if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_STA_FOLLOW_CSA) {
    // The radio's switch state is shared with the other vaps (an access point's announcement, the radar path).
    NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
    follow = !(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH);
    if (follow) {
      ic->ic_radio_flags.set(IEEE80211_F_CHANSWITCH);
      ic->ic_chanswitch_chan = a.chan;
      ic->ic_chanswitch_count = a.count;
    }
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  }
  if (follow) {
    vap->iv_bsschan = a.target;
    ieee80211_node_set_chan(bss);
  }
  InterlockedExchange(&vap->iv_sta_chanswitch_pending, 1);
  bss->ni_chanswitch_count = a.count;
  const ULONG ms = (ULONG)a.count * bss->ni_intval * 1024u / 1000u;
  MpTimerCancel(&vap->iv_sta_chanswitch_timer);
  MpTimerSet(&vap->iv_sta_chanswitch_timer, ms);
}

}  // namespace

const MpConfigGroup3* mlme_radio_settings(ieee80211_radio* ic) {
  PADAPTER adapter = mgmt_radio_adapter(ic);
  if (adapter == nullptr || adapter->pStaticConfig == nullptr) return nullptr;
  return static_cast<const MpConfigGroup3*>(MpGetConfigGroup(adapter, 3));
}

void ieee80211_recv_beacon_sta(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs,
                               ieee80211_scan_entry* se) {
  ieee80211_vap* vap = ni->ni_vap;
  if (buf == nullptr || buf->length < kHdrLen || se == nullptr) return;
  const UCHAR* wh = buf->data;
  const ULONGLONG previous = vap->iv_last_beacon_ms;
  Announcement announced;
  if (ni->ni_associd != 0 && mgmt_addr_eq(wh + 10, ni->ni_bssid))
    follow_associated_bss(vap, ni, wh, buf->length, subtype, rs != nullptr ? rs->rs_chan : nullptr, se, &announced);
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  if (bss == ni && mgmt_addr_eq(wh + 16, bss->ni_bssid)) {
    if (counts_as_bss(vap, bss, se)) {
      count_bss_beacon(vap, bss, se);
    } else {
      // A beacon of another network under the same BSSID does not prove the BSS is still there.
      vap->iv_last_beacon_ms = previous;
      vap->iv_beacon_mismatch = 1;
    }
    if (ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_RUN) follow_announcement(vap, bss, subtype, rs, se, announced);
  }
  ieee80211_free_node(bss);
}
