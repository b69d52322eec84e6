// The offload resource manager: vdev start and restart with the channel manager's consent, completion on the
// firmware's start response with the notification of the stack's handlers, the vap stop, and the adaptive
// off-channel scheduling decision of each start response.
#include <cstring>

#include "core/log.h"
#include "offload/ol_dfs.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/vap_state.h"
#include "umac/mgmt/wme.h"

namespace {

constexpr ULONG kNotifySlots = 16;
constexpr ULONG kInvalidParameter = 0xC000000Du;
constexpr ULONG kNoResources = 0xC000009Au;
constexpr ULONG kNotFound = 0xC001001Du;
constexpr ULONG kRoamOffloadParam = 0x3A;

// One allocation holds the whole manager. Rm() casts the base pointer straight to this type, so
// base has to stay the first member.
struct ol_resmgr {
  ieee80211_resmgr base;
  ieee80211_resmgr_ops ops;
  // Scn() casts this radio pointer to the softc, which works only while the radio sits at the very
  // start of ol_cvn_softc.
  ieee80211_radio* ic;
  ULONG mode;
  NDIS_SPIN_LOCK lock_a;
  // Guards handlers and args, which are paired by index: a slot is free when its handler is null.
  NDIS_SPIN_LOCK lock_b;
  ieee80211_resmgr_notification_handler handlers[kNotifySlots];
  PVOID args[kNotifySlots];
};

ol_resmgr* Rm(ieee80211_resmgr* rm) { return (ol_resmgr*)rm; }
ol_cvn_softc* Scn(ol_resmgr* rm) { return (ol_cvn_softc*)rm->ic; }

// The wildcard channel is a marker, so it is compared before ic_freq is read and gives 255. A null
// channel gives 0, which VapStart and ChanSwitch take as a reason to leave early.
ULONG FreqOf(const ieee80211_channel* chan) {
  if (chan == nullptr) return 0;
  return chan == IEEE80211_CHAN_ANY ? 255 : chan->ic_freq;
}
bool Radar(const ieee80211_channel* chan) {
  return ieee80211_chan_is_real(chan) && wlan_channel_is_dfs(chan);
}

// Copies the table under lock_b and makes the calls after releasing it, so a handler may itself
// call Register or Unregister without deadlocking on the lock. A change made during the loop takes
// effect from the next notification.
void Notify(ol_resmgr* rm, ULONG type, ieee80211_vap* vap) {
  // The notification lives on this stack frame, so handlers may use the pointer only during the
  // call.
  ieee80211_resmgr_notification n = {type, 0x5555, 0, vap};
  ieee80211_resmgr_notification_handler handlers[kNotifySlots];
  PVOID args[kNotifySlots];
  NdisAcquireSpinLock(&rm->lock_b);
  std::memcpy(handlers, rm->handlers, sizeof(handlers));
  std::memcpy(args, rm->args, sizeof(args));
  NdisReleaseSpinLock(&rm->lock_b);
  for (ULONG i = 0; i < kNotifySlots; i++)
    if (handlers[i] != nullptr) handlers[i](&rm->base, &n, args[i]);
}

// Both the handler and its argument must match, because one function may be registered several
// times with different arguments. Clearing the first match is enough, since Register keeps each
// pair to one slot.
NTSTATUS Unregister(ieee80211_resmgr* base, ieee80211_resmgr_notification_handler h, PVOID arg) {
  ol_resmgr* rm = Rm(base);
  NTSTATUS rc = (NTSTATUS)kNotFound;
  NdisAcquireSpinLock(&rm->lock_b);
  for (ULONG i = 0; i < kNotifySlots; i++) {
    if (rm->handlers[i] == h && rm->args[i] == arg) {
      rm->handlers[i] = nullptr;
      rm->args[i] = nullptr;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&rm->lock_b);
  return rc;
}

NTSTATUS Register(ieee80211_resmgr* base, ieee80211_resmgr_notification_handler h, PVOID arg) {
  ol_resmgr* rm = Rm(base);
  // Dropping an earlier copy of the pair first keeps a repeated registration from being notified
  // twice. This must come before lock_b is taken, as Unregister acquires the same lock and a spin
  // lock is not recursive.
  Unregister(base, h, arg);
  // This result stands when no slot is free: with 16 different pairs held, a 17th is refused.
  NTSTATUS rc = (NTSTATUS)kNoResources;
  NdisAcquireSpinLock(&rm->lock_b);
  for (ULONG i = 0; i < kNotifySlots; i++) {
    if (rm->handlers[i] == nullptr) {
      rm->handlers[i] = h;
      rm->args[i] = arg;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&rm->lock_b);
  return rc;
}

// The channel manager's consent (1 when there is no manager).
int Reserve(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan, bool sw) {
  ieee80211_chanman* cm = &ic->ic_chanman;
  // A switch and a first start ask different callbacks; a zero answer means refused, and the
  // caller then sends nothing to the firmware.
  auto op = sw ? cm->cm_switch_permitted : cm->cm_up_permitted;
  return op != nullptr ? op(cm, vap, chan) : 1;
}
// Gives back what Reserve obtained when the firmware command could not be sent. Callers only log a
// zero result, as they are already on a failure path.
int Release(ieee80211_radio* ic, ieee80211_vap* vap) {
  ieee80211_chanman* cm = &ic->ic_chanman;
  return cm->cm_down != nullptr ? cm->cm_down(cm, vap) : 1;
}

// Asks for consent, marks the vap as starting, then sends the vdev start. A pending result means
// that the rest happens in ol_vdev_wmi_event_handler when the firmware responds; on any other
// result no start was sent successfully.
NTSTATUS VapStart(ieee80211_resmgr* base, ieee80211_vap* vap, ieee80211_channel* chan) {
  ol_resmgr* rm = Rm(base);
  ol_cvn_softc* scn = Scn(rm);
  cvn_vap* cv = ol_cvn_vap(vap);
  OL_LOG("vap_start +\n");
  const ULONG freq = FreqOf(chan);
  if (freq == 0) {
    OL_LOG("ERROR : INVALID Freq \n");
    return 0;
  }
  // Set only for an access point on a real DFS channel; a station on the same channel sends 0.
  const ULONG ext = vap->iv_opmode == IEEE80211_M_HOSTAP && Radar(chan) ? 1 : 0;
  const ULONG bintval = vap->iv_bss != nullptr ? vap->iv_bss->ni_intval : 0;
  wmi_ssid ssid = {};
  std::memcpy(&ssid.ssid_len, vap->iv_des_ssid[0], 4);  // a 32-bit length, then the bytes
  // The limit bounds both the copy below and the length sent to the firmware: a stored length of
  // 40 becomes 32.
  if (ssid.ssid_len > 32) ssid.ssid_len = 32;
  std::memcpy(ssid.ssid, &vap->iv_des_ssid[0][4], ssid.ssid_len);
  const ULONG pmf = (vap->iv_rsn.rsn_caps & RSN_CAP_MFP_REQUIRED) ? 1 : 0;
  // The firmware answers probe requests from its template: it must know that the network hides its name, or it
  // would give the name to every wildcard probe request.
  const ULONG hidden = wlan_get_param(vap, IEEE80211_FEATURE_HIDE_SSID) != 0 ? 1 : 0;
  // Consent comes before any state changes, so a refusal can return with nothing to undo.
  if (!Reserve(rm->ic, vap, chan, false)) {
    OL_LOG("chanman: Remind - fail to start vap-%d\n", vap->iv_unit);
    return (NTSTATUS)0x3FFFFFF3;
  }
  // The pending state, the timer and the in-progress flag are set before the command goes out,
  // because the response may arrive on another thread before the send call returns.
  ol_vap_set_start_pending(scn, cv, true);
  if (vap->iv_start_timer != nullptr) MpTimerSet(&vap->iv_start_timer, OL_VAP_START_TIMEOUT_MS);
  InterlockedExchange(&cv->start_in_progress, 1);
  if (wmi_unified_vdev_start_send(scn->wmi_handle, cv->vdev_id, chan, freq, bintval, cv->dtim_period, ext, &ssid,
                                  hidden, pmf, 0) != 0) {
    OL_LOG("Unable to bring up the interface for cvn_dev.\n");
    // A failed send brings no response, so everything set above is taken back here, including the
    // timer and the channel manager's reservation.
    ol_vap_set_start_pending(scn, cv, false);
    if (vap->iv_start_timer != nullptr) MpTimerCancel(&vap->iv_start_timer);
    InterlockedExchange(&cv->start_in_progress, 0);
    if (!Release(rm->ic, vap)) OL_LOG("chanman: Remind -- fail to start vap-%d\n", vap->iv_unit);
    return (NTSTATUS)kInvalidParameter;
  }
  if (vap->iv_opmode == IEEE80211_M_STA) {
    const UCHAR code = ol_resmgr_mgmt_rate_code(cv->mgmt_rate);
    // Rates are counted in units of 500 Kbps: a mgmt_rate of 12 is logged as 6000 Kbps and gives
    // code 3. A failure to set it is only logged, and the start stays pending.
    OL_LOG("%s set default mgmt rate to %u Kbps, rc=%u\n", "_ieee80211_resmgr_vap_start", cv->mgmt_rate * 500u, code);
    if (wmi_unified_vdev_set_param_send(scn->wmi_handle, cv->vdev_id, WMI_VDEV_PARAM_MGMT_TX_RATE, code) != 0)
      OL_LOG("unable to set default mgmt rate\n");
  }
  OL_LOG("vap_start -\n");
  return (NTSTATUS)OL_STATUS_PENDING;
}

// Follows the same pattern as VapStart, with the switch consent and a vdev restart, but arms no
// start timer and leaves start_in_progress alone. The firmware's answer comes through the same
// event handler, with the restart response type.
NTSTATUS ChanSwitch(ieee80211_resmgr* base, ieee80211_vap* vap, ieee80211_channel* chan) {
  ol_resmgr* rm = Rm(base);
  ol_cvn_softc* scn = Scn(rm);
  cvn_vap* cv = ol_cvn_vap(vap);
  OL_LOG("vap_restart +\n");
  const ULONG freq = FreqOf(chan);
  if (freq == 0) {
    OL_LOG("ERROR : INVALID Freq \n");
    return 0;
  }
  if (!Reserve(rm->ic, vap, chan, true)) {
    OL_LOG("chanman: Remind - fail to switch chan for vap-%d\n", vap->iv_unit);
    return (NTSTATUS)0xFFFFFFFF;
  }
  ol_vap_set_start_pending(scn, cv, true);
  if (wmi_unified_vdev_restart_send(scn->wmi_handle, cv->vdev_id, chan, freq, Radar(chan) ? 1 : 0) != 0) {
    OL_LOG("Unable to restart the interface for cvn_dev.\n");
    ol_vap_set_start_pending(scn, cv, false);
    if (!Release(rm->ic, vap)) OL_LOG("chanman: Remind -- fail to switch chan for vap-%d\n", vap->iv_unit);
    return (NTSTATUS)kInvalidParameter;
  }
  OL_LOG("%s: vap->iv_state_info.iv_down_needed = false", "_ieee80211_resmgr_request_chanswitch");
  // Cleared only once the restart has been sent; the refusal and failure paths above leave it as
  // it was.
  vap->iv_state_info.iv_down_needed = 0;
  OL_LOG("vap_restart -\n");
  return (NTSTATUS)OL_STATUS_PENDING;
}

NTSTATUS StartStatus(ieee80211_resmgr*, ieee80211_vap* vap, ULONG status) {
  return ol_cvn_vap_start_status(vap, status);
}

// Sends no firmware command of its own: the work is left to the vap's iv_stopping hook, and the
// result is 0 with or without one.
NTSTATUS VapStop(ieee80211_resmgr*, ieee80211_vap* vap) {
  OL_LOG("%s: vap-%d stop +\n", "_ieee80211_resmgr_vap_stop", vap->iv_unit);
  if (vap->iv_stopping != nullptr) vap->iv_stopping(vap);
  OL_LOG("%s: vap-%d stop -\n", "_ieee80211_resmgr_vap_stop", vap->iv_unit);
  return 0;
}

void Delete(ieee80211_resmgr* base) {
  if (base == nullptr) return;
  ol_resmgr* rm = Rm(base);
  ieee80211_radio* ic = rm->ic;
  // The event handler was registered with this manager as its context, so it is removed before the
  // locks and memory it uses are released.
  wmi_unified_unregister_event_handler(((ol_cvn_softc*)ic)->wmi_handle, WMI_VDEV_START_RESP_EVENTID);
  NdisFreeSpinLock(&rm->lock_a);
  NdisFreeSpinLock(&rm->lock_b);
  MpFreeMemory(rm);
  // Uses the local copy of the radio pointer because rm is already freed. A null ic_resmgr is also
  // what lets ol_resmgr_create build a new manager.
  ic->ic_resmgr = nullptr;
}

// These four functions give fixed answers for operations that need no work here; ol_resmgr_create
// puts them in the table.
LONG_PTR Nothing(void*, ...) { return 0; }
LONG_PTR Unsuccessful(void*, ...) { return (LONG_PTR)kInvalidParameter; }
LONG_PTR Hundred(void*, ...) { return 100; }
// The result is the address of a string literal carried in an integer, so a caller must neither
// free nor modify it.
LONG_PTR Unknown(void*, ...) { return (LONG_PTR) "unknown"; }

// Access points and modes 8 and 9 on their start response: false when the response was not expected.
bool CompleteAp(ol_cvn_softc* scn, cvn_vap* cv, bool restart) {
  ieee80211_vap* vap = &cv->iv;
  ieee80211_radio* ic = &scn->radio;
  // Reads and clears the flag in one atomic step, so of two responses only the first completes the
  // start. The second gets false, and the event handler returns without notifying anyone.
  if (InterlockedExchange(&cv->vdev_start_pending, 0) == 0) return false;
  // Counted before ieee80211_vap_join below, and used afterwards to tell whether other vaps were
  // already connected.
  const ULONG connected = wlan_get_connected_vap_count(ic);
  // Another BSS of the radio may have ended a switch that moved the radio (and restarted this vdev) before this one
  // sent a beacon since: its desired channel is still the one left, and taking it would move the radio back there.
  ieee80211_channel* des = ieee80211_chanswitch_desired_channel(vap);
  // With no real desired channel, the vap keeps the BSS channel it already has.
  if (!ieee80211_chan_is_real(des)) des = vap->iv_bsschan;
  ieee80211_vap_join(vap);
  if (connected == 0) {
    // No other vap is connected and this is a fresh start, so the vap's channel becomes the
    // radio's. On a restart this block is skipped and the radio's current channel stands.
    if (!restart && ieee80211_chan_is_real(des)) {
      ic->ic_prevchan = ic->ic_curchan;
      ic->ic_curchan = des;
      vap->iv_bsschan = des;
      ieee80211_wme_init_params(vap);
      // The limit is held at twice the regulatory power: a maximum of 20 gives 40.
      ic->ic_curtxpowlimit = (USHORT)(des->ic_maxregpower * 2);
    }
    // After the block above this changes nothing; on a restart, or without a real channel, it
    // makes the vap follow the radio.
    vap->iv_bsschan = ic->ic_curchan;
    ieee80211_reset_erp(ic, ic->ic_curmode, vap->iv_opmode);
  } else if (ieee80211_chan_is_real(des)) {
    // Other vaps are connected: the radio takes the desired channel on start and restart alike,
    // but its ERP state, WME parameters and power limit are left alone.
    ic->ic_prevchan = ic->ic_curchan;
    ic->ic_curchan = des;
    vap->iv_bsschan = des;
  }
  OL_LOG("%s,vap-%d bss chan:%d, numvaps %d\n", "ol_vdev_wmi_event_handler", vap->iv_unit,
         ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0, connected);
  // Comes last because it depends on the final iv_bsschan, which any branch above may have
  // changed.
  if (Radar(vap->iv_bsschan)) ol_if_dfs_configure(scn);
  return true;
}

// Station: the radio follows the vap's channel; a restart also carries the node over to it.
void CompleteSta(ol_cvn_softc* scn, cvn_vap* cv, bool restart) {
  ieee80211_vap* vap = &cv->iv;
  ieee80211_radio* ic = &scn->radio;
  ieee80211_node* bss = vap->iv_bss;
  // The BSS node's channel wins over the vap's own; on a restart, a real switch target replaces
  // both.
  ieee80211_channel* chan = bss != nullptr && ieee80211_chan_is_real(bss->ni_chan) ? bss->ni_chan : vap->iv_bsschan;
  if (restart && ieee80211_chan_is_real(vap->iv_chanswitch_target)) {
    chan = vap->iv_chanswitch_target;
    ieee80211_set_channel(ic, chan);
    // A mode recorded for the switch takes precedence; zero means none, and the mode is then
    // derived from the channel.
    vap->iv_cur_mode = ic->ic_chanswitch_mode != 0 ? ic->ic_chanswitch_mode : ieee80211_chan2mode(chan);
    if (bss != nullptr) {
      if (ic->ic_ni_phymode_change != nullptr) ic->ic_ni_phymode_change(bss);
      if (ic->ic_get_chan_width != nullptr) {
        const ULONG width = (ULONG)ic->ic_get_chan_width(chan);
        // The width callback runs only on a real change, and after the node holds the new width,
        // so it can read the value from there.
        if (width != bss->ni_chwidth) {
          OL_LOG("After vdev restart, change channelwidth to %d\n", width);
          bss->ni_chwidth = width;
          if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(bss);
        }
      }
      ieee80211_node_set_chan(bss);
    }
  }
  if (ieee80211_chan_is_real(chan)) {
    // Saved before ic_curchan is overwritten, or the previous channel would be lost.
    ic->ic_prevchan = ic->ic_curchan;
    vap->iv_bsschan = chan;
    ic->ic_curchan = chan;
    ic->ic_curtxpowlimit = (USHORT)(chan->ic_maxregpower * 2);
    ieee80211_set_current_mode(ic, ieee80211_chan2mode(chan), vap->iv_opmode);  // its protection flags reset
    ieee80211_wme_init_params(vap);
  }
  if (restart && (scn->wmi_service_bitmap[5] & 1u) && scn->nic_config.beaconOffload != 0) {
    OL_LOG("Notify target channel switch completely.\n");
    if (ic->ic_csa_offload_chanswitch_done != nullptr) ic->ic_csa_offload_chanswitch_done(vap);
    // Set even when no completion callback is installed.
    cv->csa_flag = 1;
    OL_LOG("Set csa flag. \n");
  }
  if (cv->roam_offload && (scn->wmi_service_bitmap[0] & 0x4u)) {
    OL_LOG("enable roaming offload\n");
    // Here and for the power save mode below, a failure is only logged: the station's start still
    // completes.
    if (wmi_unified_vdev_set_param_send(scn->wmi_handle, cv->vdev_id, kRoamOffloadParam, 3) != 0)
      OL_LOG("unable to enable roam offload\n");
  }
  if (scn->nic_config.smpsDynamic != 0) {
    OL_LOG("enable dynamic mimo power save\n");
    if (wmi_unified_vdev_set_smps_mode(scn->wmi_handle, cv->vdev_id, 3) != 0)
      OL_LOG("unable to enable dynamic mimo power save\n");
  }
}

// With station vaps present, a valid quota replaces adaptive scheduling with fixed shares for two
// frequencies, and an invalid one changes nothing. Without stations, adaptive scheduling is turned
// on if configured.
void AdaptiveScheduling(ol_cvn_softc* scn) {
  ieee80211_radio* ic = &scn->radio;
  const char* fn = "ol_vdev_wmi_event_handler";
  if (wlan_get_sta_vap_count(ic) != 0) {
    ieee80211_mcc_quota quota = {};
    wlan_compute_mcc_quota(ic, &quota);
    if (!quota.valid) return;
    if (ic->ic_adaptive_ocs) {
      OL_LOG("%s: go to disable wmi_unified_pdev_enable_disable_adaptive_ocs\n", fn);
      // The flag follows the firmware: it changes only when the command was sent successfully, so
      // a failed attempt is repeated at the next start response that gets this far. The same holds
      // for enabling below.
      if (wmi_unified_pdev_enable_disable_adaptive_ocs(scn->wmi_handle, 0) == 0) ic->ic_adaptive_ocs = 0;
    }
    wlan_set_adaptive_ocs(ic, quota.freq1, quota.quota1, quota.freq2, quota.quota2);
    return;
  }
  if (scn->nic_config.AdaptiveSchedulerEnable != 0 && !ic->ic_adaptive_ocs) {
    OL_LOG("%s: go to enable wmi_unified_pdev_enable_disable_adaptive_ocs\n", fn);
    if (wmi_unified_pdev_enable_disable_adaptive_ocs(scn->wmi_handle, 1) == 0) {
      OL_LOG("%s: good to call wmi_unified_pdev_enable_disable_adaptive_ocs \n", fn);
      ic->ic_adaptive_ocs = 1;
    }
  }
}

}  // namespace

// Maps a rate in 500 Kbps units to the firmware's code. The 802.11b rates give 0x40 to 0x43 and
// the OFDM rates 0 to 7: 22 is 11 Mbps and gives 0x40, 108 is 54 Mbps and gives 4. An unlisted
// rate falls back to the code of 1 Mbps.
UCHAR ol_resmgr_mgmt_rate_code(USHORT rate) {
  switch (rate) {
    case 2: return 0x43;
    case 4: return 0x42;
    case 11: return 0x41;
    case 22: return 0x40;
    case 12: return 3;
    case 18: return 7;
    case 24: return 2;
    case 36: return 6;
    case 48: return 1;
    case 72: return 5;
    case 96: return 0;
    case 108: return 4;
    default: return 0x43;
  }
}

// Returns null if the radio already has a manager or memory runs out. The new manager is only
// returned: this function does not store it in ic_resmgr.
ieee80211_resmgr* ol_resmgr_create(ieee80211_radio* ic, ULONG mode) {
  OL_LOG("Resmgr Init-ed\n");
  if (ic->ic_resmgr != nullptr) {
    OL_LOG("%s : ResMgr already exists \n", "ol_resmgr_create");
    return nullptr;
  }
  auto* rm = (ol_resmgr*)MpAllocateMemory(nullptr, sizeof(ol_resmgr), OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
  if (rm == nullptr) {
    OL_LOG("%s : ResMgr memory alloction failed\n", "ol_resmgr_create");
    return nullptr;
  }
  // Zeroing marks every notification slot as free.
  std::memset(rm, 0, sizeof(*rm));
  rm->mode = mode;
  rm->ic = ic;
  ic->ic_cap_flags |= 0x4u;
  ieee80211_resmgr_ops& o = rm->ops;
  o.resmgr_op0 = o.resmgr_op1 = Nothing;
  o.resmgr_delete = Delete;
  o.register_notification_handler = Register;
  o.unregister_notification_handler = Unregister;
  o.resmgr_op5 = o.resmgr_op6 = Nothing;
  o.request_chanswitch = ChanSwitch;
  o.vap_start_status = StartStatus;
  o.vap_start = VapStart;
  o.resmgr_op10 = o.resmgr_op11 = Nothing;
  o.resmgr_op12 = Unknown;
  o.resmgr_op13 = o.resmgr_op14 = Nothing;
  o.resmgr_op15 = Unsuccessful;
  o.resmgr_op16 = Hundred;
  o.vap_stop = VapStop;
  // The table lies inside the same allocation, so the manager must not be copied or moved once
  // this pointer is set.
  rm->base.ops = &rm->ops;
  NdisAllocateSpinLock(&rm->lock_a);
  NdisAllocateSpinLock(&rm->lock_b);
  // Registered last, because a response may call the handler at once, and it needs the locks and
  // the notification table ready.
  wmi_unified_register_event_handler(((ol_cvn_softc*)ic)->wmi_handle, WMI_VDEV_START_RESP_EVENTID,
                                     ol_vdev_wmi_event_handler, rm);
  return &rm->base;
}

// Only installs the creation hook; no manager exists until the hook is called.
VOID ol_cvn_resmgr_attach(ol_cvn_softc* scn) { scn->radio.ic_resmgr_create = ol_resmgr_create; }

// Completes what VapStart and ChanSwitch left pending: updates channel state by vap type, notifies
// the registered handlers, then revisits off-channel scheduling. A missing buffer or context
// returns 1, and a failed vdev up returns -1.
int ol_vdev_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID ctx) {
  const char* fn = "ol_vdev_wmi_event_handler";
  const UCHAR* ev = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  auto* rm = (ol_resmgr*)ctx;
  if (ev == nullptr || rm == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, ev);
    return 1;
  }
  ULONG vdev_id, resp_type, status;
  // The fields are copied out byte by byte, so the event buffer needs no particular alignment.
  std::memcpy(&vdev_id, ev + 4, 4);
  std::memcpy(&resp_type, ev + 12, 4);
  std::memcpy(&status, ev + 16, 4);
  const bool restart = resp_type == 1;
  OL_LOG("%s: wmi_vdev_start_resp_ev->vdev_id:%d status 0x%08x\n", fn, vdev_id, status);
  if (restart) OL_LOG("%s: wmi_vdev_start_resp_ev->resp_type: WMI_VDEV_RESTART_RESP_EVENT\n", fn);
  ol_vap_ref ref(scn, vdev_id, true);
  ieee80211_vap* vap = ref.vap();
  // Clears just this bit, atomically, so other flags changed at the same time survive. It happens
  // even when no vap was found for the id.
  InterlockedAnd(&scn->resmgr_flags, ~(LONG)OL_RADIO_FLAG_START_PENDING);
  OL_LOG("ol_vdev_start_resp_ev, status %d\n", status);
  if (vap != nullptr) {
    cvn_vap* cv = ol_cvn_vap(vap);
    ieee80211_radio* ic = &scn->radio;
    bool sta_restart = false;
    switch (vap->iv_opmode) {
      case IEEE80211_M_HOSTAP:
      case IEEE80211_M_MONITOR:
      case IEEE80211_M_BTAMP:
        // An unexpected response ends here, before the notification and the scheduling step.
        if (!CompleteAp(scn, cv, restart)) return 0;
        break;
      case IEEE80211_M_STA:
      case IEEE80211_M_IBSS:
        // The start of a station or IBSS vap stays pending until the vap stops: a response after the stop is stale.
        if (ReadAcquire(&cv->vdev_start_pending) == 0) return 0;
        if (vap->iv_opmode == IEEE80211_M_STA) {
          CompleteSta(scn, cv, restart);
          sta_restart = restart;
        } else {
          OL_LOG("%s,%d,%p\n", fn, ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0, vap);
          // An IBSS vap moves only the radio's channel pointers, without the mode, power and WME
          // updates a station gets.
          ic->ic_prevchan = ic->ic_curchan;
          if (ieee80211_chan_is_real(vap->iv_bsschan)) ic->ic_curchan = vap->iv_bsschan;
        }
        break;
      default:
        break;
    }
    OL_LOG("%s,vap-%d bss chan:%d\n", fn, vap->iv_unit,
           ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0);
    // Access point restarts also take this path and are reported as started; only a station's
    // restart is reported as a channel switch.
    if (!sta_restart) {
      cv->start_marker = 0;
      Notify(rm, IEEE80211_RESMGR_NOTIFY_VAP_STARTED, vap);
      OL_LOG("Notification to UMAC VAP layer\n");
    } else if (vap->iv_bss != nullptr &&
               std::memcmp(vap->iv_bss->ni_bssid, "\0\0\0\0\0\0", IEEE80211_ADDR_LEN) != 0) {
      const UCHAR* b = vap->iv_bss->ni_bssid;
      // After a restart the station's vdev is brought up again with its association id and BSSID
      // before handlers hear that the switch is done. If that fails, they are not told. A station
      // without a BSS node or with a zero BSSID skips both steps.
      if (wmi_unified_vdev_up_send(scn->wmi_handle, cv->vdev_id, IEEE80211_AID(vap->iv_bss->ni_associd), b) != 0) {
        OL_LOG("%s: Unable to bring up the interface for cvn_dev,bssid = % 02x: % 02x : % 02x : % 02x : % 02x : % "
               "02x\n",
               fn, b[0], b[1], b[2], b[3], b[4], b[5]);
        return (int)0xFFFFFFFF;
      }
      Notify(rm, IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED, vap);
      OL_LOG("Chan Switch Complete Notification to UMAC VAP layer\n");
    }
  }
  // Also runs when no vap matched the id, since the decision concerns the whole radio.
  AdaptiveScheduling(scn);
  return 0;
}
