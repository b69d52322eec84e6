// The access point's protection from what it hears, its AP OBSS scan and its PS-Poll answer (see ap_protection.h).
#include "umac/mgmt/ap_protection.h"

#include <cstring>

#include "core/os_services.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/join.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/scan_api.h"

namespace {

constexpr ULONG kChanOfdm2g = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;  // 0xC0
constexpr ULONG kChanDyn2g = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_DYN;    // 0x480
constexpr ULONG kChanHtAny = 0x70000u;                                     // HT20, HT40 above or below
constexpr ULONG kChanVhtAny = 0xF00000u;
constexpr ULONG kHt40Above2g = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS;
constexpr UCHAR kErpNonErpPresent = 0x01;
constexpr USHORT kHtProtNonHtMixed = 3;
constexpr UCHAR kActionCatHt = 7;
constexpr UCHAR kActionHtNotifyWidth = 0;
constexpr UCHAR kChextNone = 0;
constexpr UCHAR kChwidth20 = 1;
constexpr ULONG kPsPoll = 0xA0;
constexpr ULONG kPsPollLen = 16;  // frame control, AID, BSSID, transmitter
constexpr USHORT kReasonNotAssociated = 7;
constexpr ULONG kScanPriorityHigh = 3;
constexpr ULONG kApObssChansMax = 14;

ULONGLONG now_ms() {
  ULONGLONG t = 0;
  NdisGetSystemUpTimeEx((PLARGE_INTEGER)&t);
  return t;
}

bool chan_is(const ieee80211_channel* c, ULONG all) { return (c->ic_flags & all) == all; }

// ERP protection matters on 2.4-GHz OFDM, dynamic CCK-OFDM and HT channels.
bool erp_channel(const ieee80211_channel* c) {
  return chan_is(c, kChanOfdm2g) || chan_is(c, kChanDyn2g) ||
         ((c->ic_flags & IEEE80211_CHAN_2GHZ) && (c->ic_flags & kChanHtAny));
}

bool ht_channel(const ieee80211_channel* c) {
  const bool band = (c->ic_flags & (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_2GHZ)) != 0;
  return (band && (c->ic_flags & kChanVhtAny)) || (c->ic_flags & kChanHtAny);
}

bool ht40_2g(const ieee80211_channel* c) {
  return ieee80211_chan_is_real(c) && (c->ic_flags & IEEE80211_CHAN_2GHZ) && (c->ic_flags & IEEE80211_CHAN_HT40);
}

void mark_erp_update(void*, ieee80211_vap* vap) { vap->iv_bcn_update_flags |= IEEE80211_BCN_UPDATE_ERP; }

void rebuild_templates(ieee80211_vap* vap) {
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_prb_rsp_template_update(bss);
    ieee80211_beacon_template_update(bss);
    ieee80211_free_node(bss);
  }
}

// A beacon without HT elements, or one whose HT operation says non-HT stations are mixed in, asks for HT protection.
bool asks_ht_protection(const scan_entry_frame& frame) {
  const UCHAR* htcap = frame.slot(SE_IE_HTCAP);
  const UCHAR* htinfo = frame.slot(SE_IE_HTINFO);
  if (htcap == nullptr && htinfo == nullptr) return true;
  if (htinfo == nullptr || htinfo[1] < 4) return false;
  return (htinfo[2 + 2] & 0x3) == kHtProtNonHtMixed;
}

// A legacy BSS inside the 40-MHz range of a 2.4-GHz HT40 BSS: the BSS goes back to HT20 on its primary channel.
void fall_back_to_ht20(ieee80211_vap* vap, ieee80211_node* ni, const ieee80211_channel* heard_on, const UCHAR* sender) {
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* bss = vap->iv_bsschan;
  const LONG primary = bss->ic_ieee;
  const LONG secondary = chan_is(bss, kHt40Above2g) ? primary + 2 : primary - 2;
  const LONG low = secondary - 5 < 1 ? 1 : secondary - 5;
  const LONG high = secondary + 5 > 14 ? 14 : secondary + 5;
  const LONG heard = heard_on->ic_ieee;
  if (heard < low || heard > high || heard == primary) return;
  char text[18];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_INPUT, "2g ht40 change to 2g ht20 due to legacy ap(%s, channel:%d)\n",
                    ieee80211_mac_text(sender, text), (int)heard);
  ieee80211_channel* ht20 = ieee80211_find_dot11_channel(ic, (ULONG)primary, IEEE80211_MODE_11NG_HT20);
  if (!ieee80211_chan_is_real(ht20)) return;
  wlan_set_desired_phymode(vap, IEEE80211_MODE_11NG_HT20);
  vap->iv_des_chan[IEEE80211_MODE_11NG_HT20] = ht20;
  ieee80211_set_channel(ic, ht20);
  vap->iv_bsschan = ht20;
  // Tell the stations the width changed, from a node of the radio's own address.
  if (ieee80211_node* own = ieee80211_dup_bss(vap, ic->ic_myaddr)) {
    ieee80211_action_mgt_args args{kActionCatHt, kActionHtNotifyWidth, 0, 0, 0};
    ieee80211_send_action(own, &args, nullptr);
    ieee80211_free_node(own);
  }
  vap->iv_chextoffset = kChextNone;
  vap->iv_chwidth = kChwidth20;
  (void)ni;
}

}  // namespace

void ieee80211_recv_beacon_ap(ieee80211_node* ni, mgmt_buf*, ULONG, mgmt_rx_status*, ieee80211_scan_entry* se) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  if ((vap->iv_misc_flags & IEEE80211_MISC_NO_NEIGHBOUR_WATCH) || se == nullptr) return;
  const ieee80211_channel* cur = ic->ic_curchan;
  // The intake rewrites the entry's channel, ERP octet and addresses under its frame lock while this runs.
  UCHAR sender[IEEE80211_ADDR_LEN];
  NdisAcquireSpinLock(&se->se_frame_lock);
  const ieee80211_channel* heard = se->se_chan;
  const UCHAR erp = se->se_erp;
  std::memcpy(sender, se->se_macaddr, sizeof(sender));
  NdisReleaseSpinLock(&se->se_frame_lock);
  if (!ieee80211_chan_is_real(cur) || !ieee80211_chan_is_real(heard) || !ieee80211_chan_is_real(vap->iv_bsschan))
    return;
  bool changed = false;
  char text[18];
  const scan_entry_frame frame(se);

  // The protection marks and the times of the beacons that hold them are decided under the association lock, as the
  // stations' joins and leaves and the periodic check decide them: a check between a mark and its time would find
  // the mark with a hold that ran out long before, and take it off just after this beacon set it. The vap walk and
  // the template rebuild take the node table's lock, which a table reset holds while it takes this one: they run
  // after it is released.
  bool prot_on = false;
  NdisAcquireSpinLock(&ic->ic_assoc_lock);
  if (erp_channel(cur) && heard->ic_ieee == vap->iv_bsschan->ic_ieee && ic->ic_protmode != 0 &&
      (erp & kErpNonErpPresent)) {
    if (!(ic->ic_radio_flags & IEEE80211_F_USEPROT)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Setting protection bit (beacon from %s)\n",
                        ieee80211_mac_text(sender, text));
      ic->ic_radio_flags.set(IEEE80211_F_USEPROT);
      if (ic->ic_get_protmode != nullptr) ic->ic_protmode = (UCHAR)ic->ic_get_protmode(ic);
      if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
      ieee80211_set_short_slot(ic, 0);
      prot_on = true;
      changed = true;
    }
    ic->ic_last_erp_beacon_ms = now_ms();
  }

  if (ht_channel(cur) && asks_ht_protection(frame) && heard->ic_freq == cur->ic_freq) {
    if (!ic->ic_nonht_ap) {
      const bool ht_neighbour = frame.slot(SE_IE_HTCAP) != nullptr || frame.slot(SE_IE_HTINFO) != nullptr;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC,
                        ht_neighbour ? "Setting HT protection bit (beacon from %s)\n"
                                     : "Setting F_NONHT_AP protection bit (beacon from %s)\n",
                        ieee80211_mac_text(sender, text));
      ic->ic_nonht_ap = 1;
      changed = true;
    }
    // The hold runs from this beacon too: the first one alone must not be dropped at the next tick.
    ic->ic_last_nonht_beacon_ms = now_ms();
  }
  NdisReleaseSpinLock(&ic->ic_assoc_lock);
  if (prot_on) wlan_iterate_vap_list(ic, mark_erp_update, nullptr);

  if (ic->ic_ap_obss_scan && ht40_2g(vap->iv_bsschan) && frame.slot(SE_IE_HTCAP) == nullptr &&
      frame.slot(SE_IE_HTINFO) == nullptr) {
    ieee80211_channel* before = vap->iv_bsschan;
    fall_back_to_ht20(vap, ni, heard, sender);
    if (vap->iv_bsschan != before) changed = true;
  }

  if (changed) rebuild_templates(vap);
}

void ieee80211_update_erp_info(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_assoc_lock);
  const ULONG after = ieee80211_update_erp_info_locked(vap);
  NdisReleaseSpinLock(&ic->ic_assoc_lock);
  ieee80211_update_erp_info_after(vap, after);
}

ULONG ieee80211_update_erp_info_locked(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  const ULONGLONG now = now_ms();
  ULONG after = 0;
  if ((ic->ic_radio_flags & IEEE80211_F_USEPROT) && ic->ic_nonerpsta == 0 &&
      now - ic->ic_last_erp_beacon_ms >= IEEE80211_PROT_HOLD_MS) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Disable use of protection.\n");
    ic->ic_last_erp_beacon_ms = 0;
    ic->ic_radio_flags.clear(IEEE80211_F_USEPROT);
    if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
    ieee80211_set_short_slot(ic, 1);
    after |= IEEE80211_ERP_AFTER_MARK_VAPS;
  }
  if (ic->ic_nonht_ap && now - ic->ic_last_nonht_beacon_ms >= IEEE80211_PROT_HOLD_MS) {
    ic->ic_nonht_ap = 0;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Clear non ht ap present.\n");
    after |= IEEE80211_ERP_AFTER_REBUILD;
  }
  return after;
}

void ieee80211_update_erp_info_after(ieee80211_vap* vap, ULONG after) {
  if (after & IEEE80211_ERP_AFTER_MARK_VAPS) wlan_iterate_vap_list(vap->iv_ic, mark_erp_update, nullptr);
  if (after & IEEE80211_ERP_AFTER_REBUILD) rebuild_templates(vap);
}

void ieee80211_update_erp(ieee80211_vap* vap) { ieee80211_update_erp_info(vap); }

// ----- PS-Poll ------------------------------------------------------------------------------------------------------

void ieee80211_recv_ctrl_ap(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype) {
  if (subtype == kPsPoll) ieee80211_recv_pspoll(ni, buf);
}

void ieee80211_recv_pspoll(ieee80211_node* ni, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  if (buf == nullptr || buf->length < kPsPollLen) {
    vap->iv_stats.is_rx_tooshort++;
    return;
  }
  const UCHAR* wh = buf->data;
  const UCHAR* ta = wh + 10;
  char text[18];
  if (ni->ni_associd == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "[%s] discard %s frame, %s", ieee80211_mac_text(ta, text), "ps-poll",
                      "Unassociated station.\n");
    vap->iv_ap_stats.pspoll_unassoc++;
    // A poll from a station the table does not know arrives on the BSS node: the refusal goes to the sender,
    // through a node that never enters the table (strangers' polls must not fill it).
    if (ni == vap->iv_bss || mgmt_addr_eq(ni->ni_macaddr, vap->iv_myaddr)) {
      if (ieee80211_node* tmp = ieee80211_dup_bss(vap, ta)) {
        ieee80211_send_deauth(tmp, kReasonNotAssociated);
        ieee80211_free_node(tmp);
      }
    } else {
      ieee80211_send_deauth(ni, kReasonNotAssociated);
    }
    return;
  }
  const USHORT aid = (USHORT)(wh[2] | (wh[3] << 8));
  if (aid != ni->ni_associd) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "[%s] discard %s frame, aid mismatch: sta aid 0x%x poll aid 0x%x.\n",
                      ieee80211_mac_text(ta, text), "ps-poll", (unsigned)ni->ni_associd, (unsigned)aid);
    vap->iv_ap_stats.pspoll_badaid++;
    return;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "Received pspoll from %#x\n", (unsigned)ni->ni_associd);
  // The firmware holds the power-save queues; the host only tells the station there is nothing more.
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_POWER, "Recv ps-poll, but queue empty.\n");
  ieee80211_send_pspoll_answer(ni);
}

// ----- The AP OBSS scan ---------------------------------------------------------------------------------------------

namespace {

void apobss_timeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* vap = static_cast<ieee80211_vap*>(context);
  ieee80211_scan_params params{};
  wlan_set_default_scan_parameters(vap, &params, IEEE80211_M_HOSTAP, 0, 1, ieee80211_vap_ready_is_set(vap) != 0, 0, 0,
                                   nullptr, 0);
  const ULONG count = vap->iv_obss_chan_count <= kApObssChansMax ? vap->iv_obss_chan_count : kApObssChansMax;
  params.num_channels = (UCHAR)count;
  params.chan_list = vap->iv_obss_chans;
  // The scanner writes the id before its first event, which may come before the start returns: an id kept only
  // afterwards would make that event look like another scan's and the timer would never be armed again.
  if (wlan_scan_start(vap, &params, vap->iv_apobss_requestor, kScanPriorityHigh, (ULONG*)&vap->iv_apobss_scan_id) ==
      0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "start ap obss scan success\n");
  } else {
    // No scan of ours runs: an id the scanner wrote before refusing must not claim another scan's events.
    InterlockedExchange((volatile LONG*)&vap->iv_apobss_scan_id, 0);
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "start ap obss scan fail\n");
  }
}

}  // namespace

void ieee80211_apobss_attach(ieee80211_vap* vap) {
  vap->iv_apobss_scan_id = 0;
  vap->iv_apobss_requestor = 0;
  MpTimerInit(vap->iv_ic->ic_osdev, &vap->iv_apobss_timer, apobss_timeout, vap);
  wlan_scan_register_event_handler(vap, ieee80211_apobssscan_evhandler, vap);
  wlan_scan_get_requestor_id(vap, "apobss", &vap->iv_apobss_requestor);
}

void ieee80211_apobss_detach(ieee80211_vap* vap) {
  // The handler goes first: a scan that ends meanwhile would arm the timer again once it is cancelled.
  wlan_scan_unregister_event_handler(vap, ieee80211_apobssscan_evhandler, vap);
  if (vap->iv_apobss_timer != nullptr) {
    MpTimerCancel(&vap->iv_apobss_timer);
    MpTimerFree(&vap->iv_apobss_timer);
  }
  wlan_scan_clear_requestor_id(vap, vap->iv_apobss_requestor);
}

void ieee80211_apobss_arm_timer(ieee80211_vap* vap, ULONG ms) {
  if (vap->iv_apobss_timer != nullptr) MpTimerSet(&vap->iv_apobss_timer, ms);
}

void ieee80211_apobssscan_evhandler(ieee80211_vap*, ieee80211_scan_event* event, void* arg) {
  auto* vap = static_cast<ieee80211_vap*>(arg);
  const ULONG ours = (ULONG)InterlockedCompareExchange((volatile LONG*)&vap->iv_apobss_scan_id, 0, 0);
  if (event == nullptr || ours == 0 || event->scan_id != ours) return;
  switch (event->type) {
    case IEEE80211_SCAN_STARTED:
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "ap obss scan started(%d)\n", (int)event->scan_id);
      break;
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_DEQUEUED:
      if (event->reason == IEEE80211_REASON_COMPLETED)
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "ap obss scan completed(%d)\n", (int)event->scan_id);
      InterlockedExchange((volatile LONG*)&vap->iv_apobss_scan_id, 0);
      if (ht40_2g(vap->iv_bsschan)) MpTimerSet(&vap->iv_apobss_timer, IEEE80211_APOBSS_REARM_MS);
      break;
    default: break;
  }
}
