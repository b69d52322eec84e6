// Vap state operations: up, join, down and stopping of a vap's vdev, the vdev-stopped event and the stop timer
// that stands in for it while no firmware can answer.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_power.h"
#include "offload/ol_beacon.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"

namespace {

// The kParam constants are ids for the vap parameter setter, not firmware numbers: 0 here becomes
// vdev parameter 3 in its table.
constexpr ULONG kParamBeaconInterval = 0;
constexpr ULONG kParamGtxHtMask = 164;
constexpr ULONG kParamRtsCts = 135;
constexpr ULONG kParamSubfee = 140;
constexpr ULONG kParamMubfee = 141;
constexpr ULONG kParamPaidMatch = 144;
constexpr ULONG kParamPps5gEbt = 175;
// These two bits are tested in the peer's VHT capabilities, to learn whether it can beamform
// towards this station.
constexpr ULONG kVhtSuBeamformer = 1u << 11;
constexpr ULONG kVhtMuBeamformer = 1u << 19;
constexpr ULONG kStaPsParamUapsd = 4;
constexpr ULONG kStaPsParamTxWake = 1;
// Stands for "no BSSID" in ol_cvn_vap_up, and is the address a monitor vdev is brought up with.
const UCHAR kVapStateZeroMac[IEEE80211_ADDR_LEN] = {};

void LogUpFailure(const UCHAR* b) {
  OL_LOG("Unable to bring up the interface for cvn_dev,bssid = % 02x: % 02x : % 02x : % 02x : % 02x : % 02x\n", b[0],
         b[1], b[2], b[3], b[4], b[5]);
}

// The pending beamformee parameter as the peer's beamformer bits allow it.
ULONG BfeeParam(ULONG param, ULONG vhtcap) {
  // A pending 141 (MU) falls back to 140 (SU) when the peer lacks bit 19, and stays 141 when it
  // has it. Join and stopping both go through here, so that they settle on the same parameter for
  // the same peer.
  return param == kParamMubfee && (vhtcap & kVhtMuBeamformer) == 0 ? kParamSubfee : param;
}

// Returns 0 when the radio has no cm_down hook or the hook succeeds, and all ones only when the
// hook itself fails. By then the vdev command has already been accepted.
int ChanmanDown(ieee80211_vap* vap, const char* when) {
  ieee80211_chanman* cm = &vap->iv_ic->ic_chanman;
  if (cm->cm_down == nullptr || cm->cm_down(cm, vap) != 0) return 0;
  OL_LOG("chanman: %s, Remind - fail to delete entry for vap-%d(%s)\n", "ol_cvn_vap", vap->iv_unit, when);
  return (int)0xFFFFFFFF;
}

}  // namespace

// Prepares the vdev for its mode, checks the BSSID, sends the vdev up command, and only then
// starts the station extras. A failure on the way returns at once and leaves the settings already
// sent in place.
int ol_cvn_vap_up(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = cv->cvn_scn;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_node* bss = vap->iv_bss;
  ULONG associd = 0;
  // Without a BSS node the address stays zero, which makes the check further down fail every mode
  // but monitor.
  const UCHAR* bssid = bss != nullptr ? bss->ni_bssid : kVapStateZeroMac;
  switch (vap->iv_opmode) {
    case IEEE80211_M_STA:
      if (bss == nullptr) break;
      associd = IEEE80211_AID(bss->ni_associd);
      ol_cvn_new_assoc_setup(bss, 1);
      ol_cvn_vap_set_param(vap, kParamBeaconInterval, bss->ni_intval);
      ol_cvn_vap_set_param(vap, kParamGtxHtMask, cv->gtx[0]);
      bss->ni_flags |= 0x80000000u;
      // Both sides must agree: WMM power save with U-APSD on the vap, and the U-APSD flag on the
      // access point's node.
      if ((vap->iv_wmm_pwrsave & 0x4) && (bss->ni_ext_flags & IEEE80211_NODE_UAPSD)) {
        const UCHAR f = vap->iv_uapsd;
        ULONG mask = 0;
        // Each U-APSD bit of the vap becomes a pair of bits in the firmware mask, in reverse
        // order: 0x5 gives 0xC0 | 0x0C = 0xCC, and 0xF gives 0xFF.
        if (f & 0x1) mask |= 0xC0;
        if (f & 0x2) mask |= 0x30;
        if (f & 0x4) mask |= 0x0C;
        if (f & 0x8) mask |= 0x03;
        wmi_unified_set_sta_ps_param(vap, kStaPsParamUapsd, mask);
        if (cv->zpower == 0 && vap->iv_uapsd != 0) wmi_unified_set_sta_ps_param(vap, kStaPsParamTxWake, 0);
        ol_cvn_node_update(bss, 3);
      }
      if (ol_service(scn, 160) && scn->nic_config.beaconOffload != 0) {
        OL_LOG("Enable csa offload feature.\n");
        if (ic->ic_csa_offload_enable != nullptr) ic->ic_csa_offload_enable(vap, 1);
      }
      break;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_IBSS:
    case IEEE80211_M_BTAMP:
      if (vap->iv_opmode == IEEE80211_M_HOSTAP) ol_cvn_vap_set_param(vap, kParamGtxHtMask, cv->gtx[0]);
      // Paired with the ol_cvn_beacon_free calls of the stopped event and the stop timeout, which
      // use the same vdev id.
      ol_cvn_beacon_alloc(scn, cv->vdev_id);
      if (bss != nullptr) {
        ieee80211_beacon_template_update(bss);
        ieee80211_prb_rsp_template_update(bss);
        ol_cvn_vap_set_param(vap, kParamBeaconInterval, bss->ni_intval);
      }
      // Brings back the value last stored through parameter 135.
      ol_cvn_vap_set_param(vap, kParamRtsCts, cv->rtscts);
      break;
    case IEEE80211_M_MONITOR:
      if (ol_txrx_set_monitor_mode_vap(scn->txrx_pdev, cv->txrx_vdev) != 0) {
        OL_LOG("Unable to bring up monitor interface\n");
        return (int)0xFFFFFFFF;
      }
      // A monitor vap has no BSS of its own, so it goes up with the zero address and is exempt
      // from the check below.
      bssid = kVapStateZeroMac;
      break;
    default:
      break;
  }
  // Catches a missing node as well as a node whose BSSID is still zero, before the firmware is
  // told anything about going up.
  if (vap->iv_opmode != IEEE80211_M_MONITOR && std::memcmp(bssid, kVapStateZeroMac, IEEE80211_ADDR_LEN) == 0) {
    LogUpFailure(bssid);
    return (int)0xFFFFFFFF;
  }
  // The association id is non-zero only for a station; the other modes pass the initial 0.
  if (wmi_unified_vdev_up_send(scn->wmi_handle, cv->vdev_id, associd, bssid) != 0) {
    LogUpFailure(bssid);
    return (int)0xFFFFFFFF;
  }
  if (vap->iv_opmode == IEEE80211_M_STA && bss != nullptr) {
    // Needs the adapter's setting, the radio's capability and the access point's request together.
    // Update 0 means a start, which is refused if obss_scan_enabled is still set from before. The
    // outcome does not change the result of the up operation.
    if (scn->nic_config.enable2GHzHt40Cap != 0 && (ic->ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD) &&
        (bss->ni_flags & IEEE80211_NODE_OBSS_SCAN))
      ol_cvn_enable_obss_scan_vap(vap, 0);
    if (scn->nic_config.EnablePPS5GEBT != 0) ol_cvn_vap_set_param(vap, kParamPps5gEbt, 1);
  }
  return 0;
}

// Applies the beamformee setting waiting in bfee_param and bfee_value, now that the peer's
// capabilities are known. It returns 0 on each path, so an invalid channel or wrong mode shows
// only in the log.
int ol_cvn_vap_join(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (!ieee80211_chan_is_real(vap->iv_bsschan) || vap->iv_bsschan->ic_freq == 0) {
    OL_LOG("ERROR : INVALID Freq \n");
    return 0;
  }
  // Relies on the numeric order of the operating modes: those that may join must not be numbered
  // above IEEE80211_M_STA.
  if (vap->iv_opmode > IEEE80211_M_STA) {
    OL_LOG("%s: join operation is only for STA/IBSS mode\n", "ol_cvn_vap_join");
    return 0;
  }
  ieee80211_node* bss = vap->iv_bss;
  if (bss == nullptr || cv->bfee_value == 0) return 0;
  const ULONG cap = bss->ni_vhtcap;
  // If the peer cannot beamform, or the pending id is neither 140 nor 141, the parameter is set to
  // 0 instead of the pending value.
  if ((cap & (kVhtSuBeamformer | kVhtMuBeamformer)) == 0 ||
      (cv->bfee_param != kParamSubfee && cv->bfee_param != kParamMubfee)) {
    wlan_set_param(vap, cv->bfee_param, 0);
    return 0;
  }
  const ULONG param = BfeeParam(cv->bfee_param, cap);
  // For the SU case parameter 144 is cleared before beamforming is switched on;
  // ol_cvn_vap_stopping undoes the two in the opposite order. A pending 141 with a peer that has
  // only bit 11 ends up here as 140.
  if (param == kParamSubfee) wlan_set_param(vap, kParamPaidMatch, 0);
  wlan_set_param(vap, param, cv->bfee_value);
  return 0;
}

int ol_cvn_vap_down(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  // Set before the send, so the radio's mode has changed even when the command fails.
  vap->iv_ic->ic_opmode = vap->iv_opmode;
  if (wmi_unified_vdev_down_send(cv->cvn_scn->wmi_handle, cv->vdev_id) != 0) {
    OL_LOG("Unable to bring down the interface for cvn_dev.\n");
    return (int)0xFFFFFFFF;
  }
  // The channel manager's entry is dropped only once the firmware has taken the down command; a
  // failure there becomes this call's result.
  return ChanmanDown(vap, "down");
}

// Sends the same command as ol_cvn_vap_down, but leaves the radio's mode and the channel manager's
// entry alone, because the vap still holds the channel it is checking.
int ol_cvn_vap_dfs_wait(ieee80211_vap* vap) {
  // A vdev restarted onto a radar channel from a running BSS is still up and would go on beaconing through the check.
  cvn_vap* cv = ol_cvn_vap(vap);
  if (wmi_unified_vdev_down_send(cv->cvn_scn->wmi_handle, cv->vdev_id) != 0) {
    OL_LOG("Unable to bring down the interface for cvn_dev.\n");
    return (int)0xFFFFFFFF;
  }
  return 0;
}

// Undoes beamforming, flushes and unpauses the data path, frees the vap's beacon and then asks the
// firmware to stop. That stop is finished by the vdev-stopped event, or by the timer when the
// target is gone.
int ol_cvn_vap_stopping(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = cv->cvn_scn;
  vap->iv_ic->ic_opmode = vap->iv_opmode;
  if (vap->iv_opmode == IEEE80211_M_MONITOR) ol_txrx_set_monitor_mode_vap(scn->txrx_pdev, nullptr);
  InterlockedExchange(&cv->vdev_start_pending, 0);
  // Held until the end of the function, since the node's capabilities and address are used along
  // the way; a new early return would have to release it.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    const ULONG cap = bss->ni_vhtcap;
    if (cv->bfee_value != 0 && (cap & (kVhtSuBeamformer | kVhtMuBeamformer)) != 0) {
      OL_LOG("TXBF: %s: Disabling the TxBf in FW\n", "ol_cvn_vap_stopping");
      const ULONG param = BfeeParam(cv->bfee_param, cap);
      wlan_set_param(vap, param, 0);
      if (param == kParamSubfee) wlan_set_param(vap, kParamPaidMatch, 1);
    }
    if (cv->txrx_vdev != nullptr) {
      // The all-ones mask covers every TID. A failed flush is only logged, and the stop goes on.
      if (wmi_unified_peer_flush_tids_send(scn->wmi_handle, bss->ni_macaddr, 0xFFFFFFFFu, cv->vdev_id) != 0)
        OL_LOG("%s : Unable to Flush tids peer in Target \n", "ol_cvn_vap_stopping");
      OL_LOG("%s  vdev flush & unpause here.\n", "ol_cvn_vap_stopping");
      ol_txrx_vdev_unpause(cv->txrx_vdev, OL_TXQ_PAUSE_REASON_FW_ALT);
    }
  }
  ol_cvn_beacon_vap_free(vap);
  int rc = 0;
  if (!ol_target_gone(scn)) {
    // With no data-path vdev the stop command is skipped, and the channel manager's entry is still
    // removed. If the command fails, the entry is kept.
    if (cv->txrx_vdev != nullptr && wmi_unified_vdev_stop_send(scn->wmi_handle, cv->vdev_id) != 0) {
      OL_LOG("Unable to bring down the interface for cvn_dev.\n");
      rc = (int)0xFFFFFFFF;
    } else {
      rc = ChanmanDown(vap, "stop");
    }
  } else {
    // With the target gone no stopped event can arrive, so the timer is armed in its place. The
    // lock is the one the event handler takes to cancel it, and a vap without a timer is passed
    // over.
    NdisAcquireSpinLock(&cv->vap_lock);
    if (cv->stop_timer != nullptr) MpTimerSet(&cv->stop_timer, OL_VAP_STOP_TIMER_MS);
    NdisReleaseSpinLock(&cv->vap_lock);
  }
  if (bss != nullptr) ieee80211_free_node(bss);
  return rc;
}

// Has to run before the stop is requested: the event stays signalled once set, so a wait would
// otherwise be met by an earlier stop.
void ol_cvn_vap_stopped_event_reset(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (cv->stopped_event_ready) NdisResetEvent(&cv->vdev_stopped_event);
}

// FALSE covers an event that was never set up, a thread that may not wait, and a timeout; the
// caller cannot tell them apart.
BOOLEAN ol_cvn_vap_stopped_event_wait(ieee80211_vap* vap, ULONG ms) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (!cv->stopped_event_ready) return FALSE;
  // Blocking is not allowed at DISPATCH_LEVEL, and a wait on the WMI event thread would hold up
  // the very thread that has to deliver the stopped event.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL || wmi_on_event_thread(cv->cvn_scn->wmi_handle)) {
    OL_LOG("%s: vDev %d not waited for on this thread\n", "ol_cvn_vap_stopped_event_wait", (int)cv->vdev_id);
    return FALSE;
  }
  return NdisWaitEvent(&cv->vdev_stopped_event, ms);
}

int ol_cvn_vap_flush_tid_queue(ieee80211_vap* vap) {
  ieee80211_node* bss = vap->iv_bss;
  // Without a BSS node there is nothing queued to flush, which counts as success.
  if (bss == nullptr) return 0;
  const UCHAR* m = bss->ni_macaddr;
  OL_LOG("flush tid queue mac addr : 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x.\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  cvn_vap* cv = ol_cvn_vap(vap);
  if (wmi_unified_peer_flush_tids_send(cv->cvn_scn->wmi_handle, m, 0xFFFFFFFFu, cv->vdev_id) != 0) {
    OL_LOG("%s : Unable to Flush tids peer in Target \n", "ol_cvn_vap_flush_tid_queue");
    return (int)0xFFFFFFFF;
  }
  return 0;
}

int ol_cvn_vap_start_status(ieee80211_vap*, ULONG status) {
  OL_LOG("%s, status:0x%x\n", "ol_cvn_vap_start_status", status);
  return 0;
}

int wmi_unified_vdev_stopped_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_vdev_stopped_event_handler";
  const UCHAR* ev = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  if (ev == nullptr) {
    OL_LOG("%s: Invalid buffer pointer: %p\n", fn, ev);
    OL_LOG("In %s function \n", fn);
    return 1;
  }
  ULONG vdev_id;
  // The vdev id follows the 4-byte header; memcpy avoids an unaligned read.
  std::memcpy(&vdev_id, ev + 4, 4);
  // The id may no longer belong to a vap. Then the timer and the event are left out, but the
  // beacon kept under that vdev id is still freed.
  ol_vap_ref ref(scn, vdev_id);
  cvn_vap* cv = ref.cv;
  if (cv != nullptr) {
    // The same lock as in ol_cvn_vap_stopping, so arming and cancelling the timer cannot overlap.
    NdisAcquireSpinLock(&cv->vap_lock);
    if (cv->stop_timer != nullptr) MpTimerCancel(&cv->stop_timer);
    NdisReleaseSpinLock(&cv->vap_lock);
  }
  OL_LOG("%s: STOPPED EVENT for vDev %d \n", fn, vdev_id);
  ol_cvn_beacon_free(scn, vdev_id);
  // The stop that waits for this event goes on at once (and may delete the vdev and make a new one): the old
  // beacon and probe response, and the vap's node they hold, are handed back first, so that the node's release and
  // the vdev down it brings cannot come after.
  if (cv != nullptr && cv->stopped_event_ready) NdisSetEvent(&cv->vdev_stopped_event);
  return 0;
}

// Does the beacon release that the stopped event would have done. It does not set
// vdev_stopped_event, so a thread waiting on that event runs to its own timeout.
VOID ol_cvn_vap_stop_timeout(PVOID, PVOID context, PVOID, PVOID) {
  cvn_vap* cv = (cvn_vap*)context;
  OL_LOG("TIMED OUT WAITING FOR STOPPED EVENT FROM TARGET FOR VAP %d \n", cv->vdev_id);
  ol_cvn_beacon_free(cv->cvn_scn, cv->vdev_id);
}
