// Deliveries of the management code through the vap's OS table and its four MLME tables. The OS table's slots are
// called with the vap's OS handle; each MLME slot with its place's argument, places in order, empty ones skipped.
#include "umac/core/vap.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_api.h"

namespace {
void recv_asresp(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
  ieee80211_recv_asresp(ni, buf, subtype, rs);
}
void recv_probereq(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status*) {
  ieee80211_recv_probereq(ni, buf, subtype);
}
void sw_beacon_miss(ieee80211_vap* vap) { ieee80211_vap_iter_beacon_miss(vap, vap); }
// A channel-switch action moves the vap through the radio's resource manager, as an announcement in a beacon does.
NTSTATUS resmgr_vap_chanchange(ieee80211_radio* ic, ieee80211_vap* vap, ieee80211_channel* chan, ULONG) {
  return mlme_resmgr_vap_chanchange(ic, vap, chan);
}
void csa_switch_complete(ieee80211_vap* vap, NTSTATUS set_result) {
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_csa_switch_complete(bss, (ULONG)set_result);
    ieee80211_free_node(bss);
  }
}
}  // namespace

const mgmt_stack_ops mgmt_stack_production = [] {
  mgmt_stack_ops ops{};
  ops.recv_probereq = recv_probereq;
  ops.recv_asresp = recv_asresp;
  ops.recv_asreq = ieee80211_recv_asreq;
  ops.recv_ctrl_ap = ieee80211_recv_ctrl_ap;
  ops.recv_action = [](ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs) {
    ieee80211_recv_action(ni, buf, subtype, rs);
  };
  ops.mlme_recv_auth = ieee80211_mlme_recv_auth;
  ops.mlme_recv_deauth = ieee80211_mlme_recv_deauth;
  ops.mlme_recv_disassoc = ieee80211_mlme_recv_disassoc;
  ops.mlme_sta_reset_bmiss = mlme_sta_reset_bmiss;
  ops.mlme_node_pwrsave = ieee80211_mlme_node_pwrsave;
  ops.vap_iter_beacon_miss = sw_beacon_miss;
  ops.resmgr_vap_chanchange = resmgr_vap_chanchange;
  ops.csa_switch_complete = csa_switch_complete;
  return ops;
}();
mgmt_stack_ops mgmt_stack = mgmt_stack_production;

namespace {
const ieee80211_os_event_table* os_table(ieee80211_vap* vap) {
  return vap != nullptr ? vap->iv_evtable : nullptr;
}
}  // namespace

void mgmt_os_receive_data(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs) {
  const ieee80211_os_event_table* t = os_table(vap);
  if (t != nullptr && t->os_receive_data != nullptr) {
    t->os_receive_data(vap->iv_os_handle, buf, type, subtype, rs);
    return;
  }
  mgmt_buf_free(buf);  // nobody above takes it
}

int mgmt_os_receive_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs) {
  const ieee80211_os_event_table* t = os_table(vap);
  if (t == nullptr || t->os_receive_mgmt == nullptr) return 0;
  return t->os_receive_mgmt(vap->iv_os_handle, buf, type, subtype, rs);
}

void mgmt_os_forward_frame(ieee80211_vap* vap, mgmt_buf* buf) {
  const ieee80211_os_event_table* t = os_table(vap);
  if (t != nullptr && t->os_forward_frame != nullptr) {
    t->os_forward_frame(vap->iv_os_handle, buf);
    return;
  }
  mgmt_buf_free(buf);
}

void mgmt_os_release_wbuf(ieee80211_vap* vap, mgmt_buf* buf, mgmt_tx_status* ts) {
  const ieee80211_os_event_table* t = os_table(vap);
  if (t != nullptr && t->os_release_wbuf != nullptr) t->os_release_wbuf(vap->iv_os_handle, buf, ts);
}

void mgmt_deliver_auth_request(ieee80211_vap* vap, mgmt_buf* buf) {
  if (vap == nullptr) return;
  for (int i = 0; i < IEEE80211_MAX_MLME_EVENT_TABLES; ++i) {
    const ieee80211_mlme_event_table* t = vap->iv_mlme_evtable[i];
    if (t != nullptr && t->mlme_auth_request != nullptr) t->mlme_auth_request(vap->iv_mlme_arg[i], buf);
  }
}

void mgmt_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  if (vap == nullptr) return;
  for (int i = 0; i < IEEE80211_MAX_MLME_EVENT_TABLES; ++i) {
    const ieee80211_mlme_event_table* t = vap->iv_mlme_evtable[i];
    if (t != nullptr && t->mlme_deauth_indication != nullptr)
      t->mlme_deauth_indication(vap->iv_mlme_arg[i], mac, reason, 0);
  }
}

void mgmt_deliver_disassoc_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  if (vap == nullptr) return;
  for (int i = 0; i < IEEE80211_MAX_MLME_EVENT_TABLES; ++i) {
    const ieee80211_mlme_event_table* t = vap->iv_mlme_evtable[i];
    if (t != nullptr && t->mlme_disassoc_indication != nullptr) {
      t->mlme_disassoc_indication(vap->iv_mlme_arg[i], mac, (ULONG)reason, (void*)nullptr);
    }
  }
}
