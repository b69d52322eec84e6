// Disassociation requests of the port layer: the frame to the peer (or, for a broadcast disassociation of an access
// point, to every station one by one) and the completion slot when it went out.
#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/swbmiss.h"
#include "umac/mgmt/vap_state.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool pmf_required(const ieee80211_vap* vap) { return (vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_REQUIRED) != 0; }

// A station of the vap sent away, one by one: a disassociation (reason 8) when it was associated, then it leaves
// and the role hears of it. The station's address, or null for a node that is not one of the vap's stations.
const UCHAR* send_station_away(ieee80211_vap* vap, ieee80211_node* ni, const char* note, UCHAR addr[6]) {
  if (ni->ni_vap != vap || ieee80211_is_bss_node(vap, ni)) return nullptr;
  char mac[18];
  mgmt_note(vap, IEEE80211_MSG_MLME, note, ieee80211_mac_text(ni->ni_macaddr, mac));
  // The station may be leaving on its own meanwhile, which clears its id under its lock.
  NdisAcquireSpinLock(&ni->ni_lock);
  const bool associated = ni->ni_associd != 0;
  NdisReleaseSpinLock(&ni->ni_lock);
  if (associated) ieee80211_send_disassoc(ni, 8);
  mgmt_addr_copy(addr, ni->ni_macaddr);
  // It no longer counts as associated: its leave takes it out of the table, where the reset of the stopped BSS would
  // not find it, and the vap's next BSS would start with a station it does not have.
  ieee80211_node_drop_counts(ni);
  ieee80211_sta_leave(ni);
  return addr;
}

void sta_disassoc(void* arg, ieee80211_node* ni) {
  ieee80211_vap* vap = static_cast<ieee80211_vap*>(arg);
  UCHAR addr[6];
  if (send_station_away(vap, ni, "Disassoc station %s\n", addr) != nullptr)
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_complete, (const UCHAR*)addr, 8u, 0u);
}

// At an access point's stop, when the vap is set to deauthenticate its stations: the indication has reason 3.
void sta_deauth(void* arg, ieee80211_node* ni) {
  ieee80211_vap* vap = static_cast<ieee80211_vap*>(arg);
  UCHAR addr[6];
  if (send_station_away(vap, ni, "Deauth station %s\n", addr) != nullptr)
    mlme_deliver_deauth_indication(vap, addr, 3, nullptr);
}

}  // namespace

ieee80211_node* mlme_request_node(ieee80211_vap* vap, const UCHAR* mac, NTSTATUS* status) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  if (ni != nullptr) return ni;
  if (vap->iv_opmode != IEEE80211_M_STA) {
    if (mgmt_addr_eq(mac, kBroadcast)) return ieee80211_ref_bss_node(vap);
    *status = (NTSTATUS)0xC0000001;
    return nullptr;
  }
  if (pmf_required(vap)) return ieee80211_ref_bss_node(vap);
  *status = MGMT_STATUS_NO_RESOURCES;
  return nullptr;
}

NTSTATUS wlan_mlme_disassoc_request_with_callback(ieee80211_vap* vap, const UCHAR* mac, USHORT reason,
                                                  wlan_mlme_complete_fn handler, void* arg) {
  if (mgmt_addr_eq(mac, kBroadcast)) {
    if (vap->iv_opmode == IEEE80211_M_STA) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "Unexpected station vap with all 0xff mac address\n");
      return 0;
    }
    if (!pmf_required(vap)) {
      wlan_iterate_station_list(vap, sta_disassoc, vap);
      return 0;
    }
  }
  NTSTATUS status = 0;
  ieee80211_node* ni = mlme_request_node(vap, mac, &status);
  if (ni == nullptr) return status;
  status = ieee80211_send_disassoc_with_callback(ni, reason, handler, arg);
  if (mlme_vap_is_ap(vap) && !ieee80211_is_bss_node(vap, ni)) ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
  if (status == 0)
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_complete, mac, (ULONG)reason, 0u);
  return status;
}

NTSTATUS wlan_mlme_disassoc_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  return wlan_mlme_disassoc_request_with_callback(vap, mac, reason, nullptr, nullptr);
}

NTSTATUS wlan_mlme_ap_disassoc_request_start(ieee80211_vap* vap, const UCHAR* mac, USHORT reason,
                                             wlan_mlme_complete_fn handler, void* arg) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  if (ni == nullptr) return MGMT_STATUS_NO_RESOURCES;
  const NTSTATUS status = ieee80211_send_disassoc_with_callback(ni, reason, handler, arg);
  ieee80211_free_node(ni);
  return status;
}

NTSTATUS wlan_mlme_ap_disassoc_request_complete(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  if (ni == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "ieee80211_find_node failed\n");
    return MGMT_STATUS_NO_RESOURCES;
  }
  if (!ieee80211_is_bss_node(vap, ni)) ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_complete, mac, (ULONG)reason, 0u);
  return 0;
}


// ----- Stopping a BSS -----------------------------------------------------------------------------------------------
namespace {

constexpr ULONG kStopDownWithStop = 0x4, kStopRxGate = 0x8, kStopKeepBss = 0x10, kStopStandby = 0x20;
// The receive side holds the gate only for one frame: two seconds of waiting means it never lets go, and the stop
// goes on without it rather than hang the port.
constexpr ULONG kRxGateTries = 200, kRxGateStepUs = 10000;

bool take_rx_gate(ieee80211_vap* vap) {
  for (ULONG tries = 0; InterlockedCompareExchange(&vap->iv_rx_gate, 1, 0) != 0; tries++) {
    if (tries == kRxGateTries) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "Rx pending count stuck; stopping without the receive gate\n");
      return false;
    }
    if (tries >= 100) mgmt_note(vap, IEEE80211_MSG_MLME, "Rx pending count stuck. Investigate!!!\n");
    NdisMSleep(kRxGateStepUs);
  }
  return true;
}

void stop_station(ieee80211_vap* vap) {
  InterlockedExchange(&vap->iv_sa_query_state, 2);
  if (vap->iv_sa_query_timer != nullptr) MpTimerCancel(&vap->iv_sa_query_timer);
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme != nullptr && mlme_request(mlme) == MLME_REQ_JOIN_INFRA)
    ieee80211_mlme_join_infra_continue(vap, MLME_STATUS_VAP_START_FAILED);
  if (mlme != nullptr) mlme->im_connection_up = 0;
  mlme_sta_swbmiss_timer_stop(vap);
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_sta_leave(bss);
    ieee80211_free_node(bss);
  }
}

// The firmware's vdev-stopped event: briefly when the target has failed (it will not answer), else up to 2 s.
constexpr ULONG kStoppedWaitQuickMs = 100, kStoppedWaitMs = 2000;

void stop_access_point(ieee80211_vap* vap) {
  if (vap->iv_stopped_event_reset != nullptr) vap->iv_stopped_event_reset(vap);
  ieee80211_resmgr* rm = vap->iv_ic->ic_resmgr;
  if (rm != nullptr && rm->ops != nullptr && rm->ops->vap_stop != nullptr) rm->ops->vap_stop(rm, vap);
  // With the vdev stopped no start or restart answer is awaited any more (the resource manager drops a late one):
  // the time limit of one still unanswered would otherwise stop the vdev again, long after this stop. A start still
  // waiting ends here, failed, as a station's join does when its vap stops: whoever asked for it (the platform's
  // start task) hears of it now; a restart nobody waits for answers no one.
  const bool start_was_pending = InterlockedExchange(&vap->iv_start_pending, 0) == 1;
  if (vap->iv_start_timer != nullptr) MpTimerCancel(&vap->iv_start_timer);
  if (start_was_pending) ieee80211_mlme_create_infra_continue_async(vap, MLME_STATUS_VAP_START_FAILED);
  if (vap->iv_stopped_event_wait != nullptr) {
    const bool quick = vap->iv_vdev_state_query != nullptr && vap->iv_vdev_state_query(vap) != 0;
    mgmt_note(vap, IEEE80211_MSG_MLME,
              vap->iv_stopped_event_wait(vap, quick ? kStoppedWaitQuickMs : kStoppedWaitMs)
                  ? "Wait Target WMI_VDEV_STOPPED_EVENTID success\n"
                  : "Wait Target WMI_VDEV_STOPPED_EVENTID timeout\n");
  }
  mgmt_note(vap, IEEE80211_MSG_MLME, "Disassocing/deauth all stations\n");
  wlan_iterate_station_list(vap, vap->iv_send_deauth ? sta_deauth : sta_disassoc, vap);
}

}  // namespace

NTSTATUS wlan_mlme_stop_bss(ieee80211_vap* vap, ULONG flags) {
  if (vap == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  mgmt_note(vap, IEEE80211_MSG_MLME, "flags = 0x%x\n", (unsigned)flags);
  // The vap state machine may end a deleted vap on the way down: its detach waits for this hold.
  ieee80211_vap_hold(vap);
  const bool gate = (flags & kStopRxGate) != 0 && take_rx_gate(vap);
  const bool vap_deleted = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) != 0;
  if (vap->iv_opmode == IEEE80211_M_STA) stop_station(vap);
  if (mlme_vap_is_ap(vap) && !vap_deleted) stop_access_point(vap);
  if ((flags & kStopDownWithStop) == 0 && (flags & kStopStandby) != 0)
    ieee80211_vap_stop(vap);
  else
    ieee80211_vap_down(vap, flags & kStopDownWithStop);
  NTSTATUS status = 0;
  if (vap->iv_deferred_delete != 0 && vap_deleted) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "VAP is deferred and deleted\n");
  } else if ((flags & kStopKeepBss) == 0) {
    // The node table takes its own lock; the old bss node's release reaches the vap state machine, which must
    // not run under a lock of the vap.
    status = ieee80211_reset_bss(vap);
  }
  if (gate) InterlockedExchange(&vap->iv_rx_gate, 0);
  ieee80211_vap_release(vap);
  return status;
}

// ----- Monitor mode ---------------------------------------------------------------------------------------------------

NTSTATUS wlan_mlme_start_monitor(ieee80211_vap* vap) {
  mgmt_note(vap, IEEE80211_MSG_MLME, "Start monitor.\n");
  ieee80211_radio* ic = vap->iv_ic;
  // One request for the three steps: every vap, the PHY statistics reset, promiscuous mode off in the radio.
  ieee80211_reset_request req{};
  req.type = IEEE80211_RESET_TYPE_ALL;
  req.flags = IEEE80211_RESET_PHY_STATS;
  req.mode = 2;
  wlan_reset_start(vap, &req);
  wlan_vap_stop_all(vap, &req);
  wlan_reset_end(vap, &req);
  ieee80211_channel* des = vap->iv_des_mode < IEEE80211_MODE_MAX ? vap->iv_des_chan[vap->iv_des_mode] : nullptr;
  if (ieee80211_chan_is_real(des)) {
    ieee80211_set_channel(ic, des);
    vap->iv_bsschan = des;
  }
  ieee80211_resmgr* rm = ic->ic_resmgr;
  NTSTATUS st = 0;
  // A start the firmware answers later brings the vap up through the vap's resource-manager notification, which
  // takes only a start it finds pending (it may come before vap_start returns).
  InterlockedExchange(&vap->iv_start_pending, 1);
  if (rm != nullptr && rm->ops != nullptr && rm->ops->vap_start != nullptr) st = rm->ops->vap_start(rm, vap, ic->ic_curchan);
  if (st != MLME_RESMGR_ASYNC) InterlockedCompareExchange(&vap->iv_start_pending, 0, 1);
  if (st == 0) ieee80211_vap_up(vap);
  return 0;
}
