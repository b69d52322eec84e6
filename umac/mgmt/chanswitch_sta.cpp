// The channel switch of a station vap (a P2P client's too): the move at the end of the countdown its access point
// announced, through the resource manager, and its completion; and the access point's power constraint.
#include "umac/core/channel.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"

namespace {

// Carries a station's channel switch from timer expiry to completion. The timer callback starts
// the move only while the pending word is set. The move marks the radio as switching and asks the
// resource manager: an immediate grant is finished on the spot, while a pending one leaves the
// mark set for ieee80211_csa_switch_complete to finish. That completion also delivers the switch
// event the timer callback left pending.
constexpr ULONG kRefusedBlockMs = 60000;  // how long a failed switch keeps the access point's entry blocked

void timer_fired(PVOID timer, PVOID context, PVOID, PVOID) {
  ieee80211_synced_channel_switch(timer, static_cast<ieee80211_vap*>(context));
}

bool radio_switching(const ieee80211_radio* ic) {
  return (ic->ic_radio_flags_ext & IEEE80211_FEXT_CHANSWITCH_RUNNING) != 0;
}
void end_radio_switch(ieee80211_radio* ic) { ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_CHANSWITCH_RUNNING); }

// The radio's switch-target width as a width code (0 20 MHz, 1 40 MHz, 2 80 MHz), whichever unit it was written in.
ULONG switch_width_code(const ieee80211_radio* ic) {
  // Values up to 2 are taken as codes already, larger ones as MHz: 20 gives 0, 40 gives 1, 80 and
  // above give 2.
  const ULONG w = ic->ic_chanswitch_width;
  if (w <= 2) return w;
  return w >= 80 ? 2 : w >= 40 ? 1 : 0;
}

}  // namespace

NTSTATUS mlme_resmgr_vap_chanchange(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan) {
  ieee80211_resmgr* rm = ic->ic_resmgr;
  // Without a manager the answer is 0, the same as an immediate grant, so the caller sets the
  // channel itself.
  if (rm == nullptr || rm->ops == nullptr || rm->ops->request_chanswitch == nullptr) return 0;
  return rm->ops->request_chanswitch(rm, vap, chan);
}

void ieee80211_sta_chanswitch_attach(ieee80211_vap* vap) {
  InterlockedExchange(&vap->iv_sta_chanswitch_pending, 0);
  ieee80211_radio* ic = vap->iv_ic;
  // The null check keeps a repeated attach from initialising a timer that already exists.
  if (mgmt_radio_adapter(ic) != nullptr && vap->iv_sta_chanswitch_timer == nullptr)
    MpTimerInit(ic->ic_osdev, &vap->iv_sta_chanswitch_timer, timer_fired, vap);
}

void ieee80211_sta_chanswitch_detach(ieee80211_vap* vap) {
  MpTimerCancel(&vap->iv_sta_chanswitch_timer);
  MpTimerFree(&vap->iv_sta_chanswitch_timer);
}

void ieee80211_synced_channel_switch(PVOID, ieee80211_vap* vap) {
  mgmt_note(vap, 31, "STA/GC channel switch timer expired\n");
  // The target is used only while the pending word is set. An expiry without it moves nothing, yet
  // still marks the event pending below.
  if (ReadAcquire(&vap->iv_sta_chanswitch_pending) != 0) ieee80211_vap_chanswitch(vap, vap->iv_chanswitch_target);
  MpTimerCancel(&vap->iv_sta_chanswitch_timer);
  InterlockedExchange(&vap->iv_sta_chanswitch_pending, 0);
  ieee80211_vap_word_set(&vap->iv_flags_ext, IEEE80211_FEXT_SWITCH_EVENT_PENDING);
}

int ieee80211_vap_chanswitch(ieee80211_vap* vap, ieee80211_channel* chan) {
  ieee80211_radio* ic = vap->iv_ic;
  if (radio_switching(ic) || chan == nullptr || chan == vap->iv_bsschan ||
      ieee80211_vap_state(vap) != IEEE80211_VAP_STATE_RUN) {
    mgmt_note(vap, 31, "STA/GC can't switch to new channel\n");
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  // The reference keeps the BSS node valid through the request and the channel change; every path
  // below reaches the release.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) {
    mgmt_note(vap, 31, "STA/GC can't switch to new channel\n");
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  // Marked before the request, so that a completion arriving during the call has a mark to clear.
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_CHANSWITCH_RUNNING);
  vap->iv_chanswitch_target = chan;
  const NTSTATUS rc = mlme_resmgr_vap_chanchange(ic, vap, chan);
  if (rc == 0) {
    if (ieee80211_set_channel(ic, chan) == 0) {
      vap->iv_bsschan = ic->ic_curchan;
      const ULONG width = switch_width_code(ic);
      if (width != bss->ni_chwidth) {
        bss->ni_chwidth = width;
        if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(bss);
      }
      ieee80211_node_set_chan(bss);
    } else {
      ieee80211_mlme_recv_csa(bss, kRefusedBlockMs, 1);
    }
    end_radio_switch(ic);
  } else if ((ULONG)rc != IEEE80211_RESMGR_PENDING) {
    // No completion follows a refused move: the radio must not stay marked switching.
    ieee80211_mlme_recv_csa(bss, kRefusedBlockMs, 1);
    end_radio_switch(ic);
  }
  ieee80211_free_node(bss);
  // A pending request is reported as 0 too, so 0 does not mean that the move has finished.
  return rc == (NTSTATUS)IEEE80211_RESMGR_PENDING ? 0 : rc;
}

void ieee80211_csa_switch_complete(ieee80211_node* ni, ULONG status) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  if (status == 0) {
    vap->iv_bsschan = ic->ic_curchan;
    ieee80211_node_set_chan(ni);
    const ieee80211_channel* c = ic->ic_curchan;
    // On a radar channel the block lasts for the announced countdown, converted from
    // 1024-microsecond units to milliseconds: count 5 at interval 100 gives 512.
    if (ieee80211_chan_is_real(c) && wlan_channel_is_dfs(c))
      ieee80211_mlme_recv_csa(ni, (ULONG)ni->ni_chanswitch_count * ni->ni_intval * 1024u / 1000u, 0);
  } else {
    ieee80211_mlme_recv_csa(ni, kRefusedBlockMs, 1);
  }
  // The event goes out after a failed move too, carrying iv_bsschan, which only the success branch
  // updates.
  if (ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_SWITCH_EVENT_PENDING) {
    ieee80211_vap_word_clear(&vap->iv_flags_ext, IEEE80211_FEXT_SWITCH_EVENT_PENDING);
    mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_channel_switch, (ieee80211_channel*)vap->iv_bsschan, vap->iv_cur_mode);
  }
  // While the hold flag is set the radio stays marked, and ieee80211_vap_chanswitch refuses
  // further switches.
  if (!(ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CSA_HOLD_RADIO)) end_radio_switch(ic);
}

int ieee80211_apply_power_constraint(ieee80211_vap* vap, ieee80211_scan_entry* se) {
  const UCHAR* pc = ieee80211_scan_entry_slot(se, SE_IE_PWR_CONSTRAINT);
  const ieee80211_channel* c = vap->iv_bsschan;
  // The length is checked before the value is read, and a constraint above the regulatory maximum
  // is ignored, so the result cannot go negative: maximum 20 with constraint 3 gives 17.
  if (pc != nullptr && pc[1] >= 1 && ieee80211_chan_is_real(c) && (int)pc[2] <= (int)c->ic_maxregpower)
    ieee80211_update_txpower(vap, (LONG)c->ic_maxregpower - (LONG)pc[2]);
  return 0;
}
