// Resource-manager notifications, the vap start time-out, the pending channel switch and the radio-info record.
#include "umac/core/vap_radio_info.h"

#include "umac/core/debug_print.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/vap_state.h"

// Ties a vap to the radio's resource manager and finishes the starts and channel switches that the
// manager answers. Attach registers the handler with the vap as its argument and resets the
// pending state; an answer then goes through the handler to complete(), which picks the next step
// from the notification type and the opmode. iv_start_pending is the token for a start: the answer
// and the start timer both try to swap it from 1 to 0. When the timer wins, its callback builds a
// time-out notification and sends it down the same path.
void ieee80211_vap_resmgr_attach(ieee80211_radio* ic, ieee80211_vap* vap) {
  ieee80211_resmgr* rm = ic->ic_resmgr;
  // A radio without a resource manager, or without this hook, skips the registration but still
  // gets the rest of the set-up.
  if (rm != nullptr && rm->ops != nullptr && rm->ops->register_notification_handler != nullptr)
    rm->ops->register_notification_handler(rm, ieee80211_vap_resmgr_notification_handler, vap);
  // The timer is created only while the pointer is null, so a repeated attach keeps the existing
  // one.
  if (vap->iv_start_timer == nullptr)
    MpTimerInit(ic->ic_osdev, &vap->iv_start_timer, resmgr_vap_start_timeout_callback, vap);
  InterlockedExchange(&vap->iv_start_pending, 0);
  vap->iv_csa.iv_idle_time = 100;
  vap->iv_csa.iv_min_beacon_count = 2;
  NdisAllocateSpinLock(&vap->iv_csa.csa_lock);
  RtlZeroMemory(vap->iv_csa.csa_words, sizeof(vap->iv_csa.csa_words));
  vap->iv_csa.csa_pending = 0;
  vap->iv_csa.csa_flags &= (UCHAR)~0x1u;
  InterlockedExchange(&vap->iv_csa.csa_state, 0);
}

void ieee80211_vap_resmgr_detach(ieee80211_radio* ic, ieee80211_vap* vap) {
  ieee80211_resmgr* rm = ic->ic_resmgr;
  if (rm != nullptr && rm->ops != nullptr && rm->ops->unregister_notification_handler != nullptr)
    rm->ops->unregister_notification_handler(rm, ieee80211_vap_resmgr_notification_handler, vap);
}

namespace {
void complete(ieee80211_vap* vap, const ieee80211_resmgr_notification* n) {
  if (n->type == IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED) {
    // A null BSS node means there is nothing to complete. A node that is returned carries a
    // reference, which must be released after the last use.
    if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
      ieee80211_csa_switch_complete(bss, n->status);
      ieee80211_free_node(bss);
    }
    return;
  }
  if (n->type != IEEE80211_RESMGR_NOTIFY_VAP_STARTED) return;
  // Any nonzero status, the time-out included, becomes one failure code, so the continuations
  // below can tell failure from success but not one failure from another.
  const ULONG result = n->status != 0 ? 0x3FFFFFF3u : 0;
  switch (vap->iv_opmode) {
    case IEEE80211_M_STA: ieee80211_mlme_join_infra_continue(vap, result); break;
    case IEEE80211_M_MONITOR: ieee80211_vap_up(vap); break;
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP: ieee80211_mlme_create_infra_continue_async(vap, result); break;
    default: break;
  }
}
}  // namespace

void ieee80211_vap_resmgr_notification_handler(ieee80211_resmgr* rm, ieee80211_resmgr_notification* n, void* arg) {
  auto* vap = (ieee80211_vap*)arg;
  ieee80211_radio* ic = vap->iv_ic;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: notification type=%d status is %d.\n",
                    "ieee80211_vap_resmgr_notification_handler", (int)n->type, (int)n->status);
  const bool start_or_switch =
      n->type == IEEE80211_RESMGR_NOTIFY_VAP_STARTED || n->type == IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED;
  if (start_or_switch && n->status != 0 && ic->ic_chanman.cm_down != nullptr && rm != nullptr &&
      rm->ops != nullptr && rm->ops->vap_stop != nullptr)
    rm->ops->vap_stop(rm, vap);
  if (n->vap != vap) return;
  // The swap lets one caller claim a pending start. The timer callback has already swapped the
  // token to 0 before it calls in, so its notification would fail the swap; the status test lets
  // it through.
  if (InterlockedCompareExchange(&vap->iv_start_pending, 0, 1) == 1 || n->status == IEEE80211_RESMGR_STATUS_TIMEOUT) {
    MpTimerCancel(&vap->iv_start_timer);
    complete(vap, n);
  } else if (n->type == IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED) {
    // A channel switch can be answered while no start is pending, so it is completed without the
    // token.
    complete(vap, n);
  } else if (n->type == IEEE80211_RESMGR_NOTIFY_VAP_STARTED && n->status == 0 &&
             vap->iv_opmode == IEEE80211_M_MONITOR && ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_JOIN) {
    // Every start or restart answer puts a monitor vap into JOIN. Starting monitor mode both moves the radio's
    // channel (which restarts the monitor vdev) and starts it: when the restart's answer comes last it finds no start
    // pending, and without this the vap would stay in JOIN for good.
    complete(vap, n);
  }
}

void resmgr_vap_start_timeout_callback(PVOID, PVOID context, PVOID, PVOID) {
  auto* vap = (ieee80211_vap*)context;
  // A token already at 0 means the answer came first; returning here keeps a finished start from
  // being reported as failed.
  if (InterlockedCompareExchange(&vap->iv_start_pending, 0, 1) != 1) return;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s: vap start timeout\n", "resmgr_vap_start_timeout_callback");
  ieee80211_resmgr_notification n{IEEE80211_RESMGR_NOTIFY_VAP_STARTED, 0x5555, IEEE80211_RESMGR_STATUS_TIMEOUT, vap};
  ieee80211_vap_resmgr_notification_handler(vap->iv_ic->ic_resmgr, &n, vap);
}

void ieee80211_vap_clear_pending_csa(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  // Without a pending switch nothing is touched; otherwise the mark, the flag bit and the state
  // are reset together under iv_lock.
  if (vap->iv_csa.csa_pending) {
    vap->iv_csa.csa_pending = 0;
    vap->iv_csa.csa_flags &= (UCHAR)~0x1u;
    InterlockedExchange(&vap->iv_csa.csa_state, 0);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

ieee80211_cvn_info* ieee80211_vap_cvn_info_attach(ieee80211_vap* vap) {
  if (vap->iv_cvn_info != nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s: Error: already attached.\n", "ieee80211_vap_cvn_info_attach");
    return nullptr;
  }
  // The size is the fixed 200 bytes of IEEE80211_CVN_INFO_SIZE, not sizeof, so the struct must not
  // grow beyond it.
  auto* info = (ieee80211_cvn_info*)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, IEEE80211_CVN_INFO_SIZE);
  if (info == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s : memory alloction failed. size=%d\n",
                      "ieee80211_vap_cvn_info_attach", (int)IEEE80211_CVN_INFO_SIZE);
    return nullptr;
  }
  info->vap = vap;
  NdisAllocateSpinLock(&info->lock);
  return info;
}

void ieee80211_vap_cvn_info_detach(ieee80211_cvn_info* info) {
  if (info == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s : Not even attached.\n", "ieee80211_vap_cvn_info_detach");
    return;
  }
  // The vap is read out first because it is still needed after the record holding it has been
  // freed.
  ieee80211_vap* vap = info->vap;
  NdisFreeSpinLock(&info->lock);
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, info);
  vap->iv_cvn_info = nullptr;
}
