// The node table's report of a freed node: the vap state machine's node-freed event, at once or from a work item.
// Apart from the machine so that a suite standing in for the node table's neighbours can keep its own report.
#include "core/config.h"
#include "core/os_services.h"
#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/vap_state.h"

namespace {

PADAPTER adapter_of(const ieee80211_vap* vap) {
  const ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_osdev != nullptr ? ic->ic_osdev->Adapter : nullptr;
}

bool node_freed_new(const ieee80211_vap* vap) {
  PADAPTER adapter = adapter_of(vap);
  if (adapter == nullptr || adapter->pStaticConfig == nullptr) return true;  // the setting's default
  return ((const MpConfigGroup2*)MpGetConfigGroup(adapter, MP_REG_GROUP_ROAMING))->vapBssNodeFreedNew != 0;
}

void send_now(ieee80211_vap* vap) { ieee80211_state_event(vap, IEEE80211_VAP_EV_NODE_FREED); }

// The event from a work item at passive level. The work item holds the vap, so that a detach running meanwhile
// (its own bss node's release brought this here) finishes only after it.
void defer(ieee80211_vap* vap) {
  PADAPTER adapter = adapter_of(vap);
  if (adapter != nullptr && Mp11IsHaltInProgress(adapter)) return send_now(vap);
  PMP_WORK_ITEM item = MpWorkItemAlloc(vap->iv_ic->ic_osdev != nullptr ? vap->iv_ic->ic_osdev->NdisHandle : nullptr);
  // Without a work item the event is handled here rather than lost: a lost one would keep a deleted vap for ever.
  if (item == nullptr) return send_now(vap);
  InterlockedExchange(&vap->iv_state_info.iv_node_freed_pending, 1);
  InterlockedIncrement(&vap->iv_state_info.iv_node_freed_queued);
  ieee80211_vap_hold(vap);
  if (!MpWorkItemQueue(item, ieee80211_vap_node_freed_cb, vap, 0, 0, 0)) {
    InterlockedExchange(&vap->iv_state_info.iv_node_freed_pending, 0);
    MpWorkItemFree(item);
    if (ieee80211_vap_claim_node_freed(vap)) send_now(vap);
    ieee80211_vap_release(vap);
  }
}

}  // namespace

void ieee80211_vap_bss_node_freed(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  const ULONG count = vap->iv_node_count;
  NdisReleaseSpinLock(&vap->iv_lock);
  enum { kNoEvent = 0, kAtOnce = 1, kDeferred = 2 } how;
  if (node_freed_new(vap)) {
    InterlockedExchange(&vap->iv_state_info.iv_node_freed_pending, 0);
    mgmt_note(vap, 63, "%s[%d]: iv_node_count %d\n", __func__, __LINE__, (int)count);
    if (count >= 2) {
      how = KeGetCurrentIrql() == PASSIVE_LEVEL ? kAtOnce : kDeferred;
    } else if (count == 1) {
      // The last node: at passive level at once as well. Its event may end the vap, but the machine detaches a
      // vap from a work item of its own, and a deferral here would hold up every detach that released the node.
      InterlockedExchange(&vap->iv_state_info.iv_last_node, 1);
      how = KeGetCurrentIrql() == PASSIVE_LEVEL ? kAtOnce : kDeferred;
    } else {
      mgmt_note(vap, 63, "%s[%d]: unexpected vap->iv_node_count = 0\n", __func__, __LINE__);
      how = kNoEvent;
    }
    mgmt_note(vap, 63, "%s[%d]: iv_node_count %d, handled %d\n", __func__, __LINE__, (int)count, (int)how);
  } else {
    mgmt_note(vap, 63, "==> %s \n", __func__);
    if (count == 1) InterlockedExchange(&vap->iv_state_info.iv_last_node, 1);
    how = count >= 2 ? kAtOnce : kDeferred;
  }
  if (how == kAtOnce) send_now(vap);
  if (how == kDeferred) defer(vap);
  if (!node_freed_new(vap)) mgmt_note(vap, 63, "<== %s \n", __func__);
}
