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
// One hand-over to the vap's owner: its table and handle are taken together under the owner link's hold, which a
// let-go (the owner's port going) waits for, so the owner is never reached after it let go of the vap. Answers
// whether the owner was called.
template <class Call>
bool call_owner(ieee80211_vap* vap, Call call) {
  if (vap == nullptr) return false;
  ieee80211_os_hold hold;
  ieee80211_vap_os_hold(vap, &hold, false);
  const bool called = !hold.let_go && hold.evtable != nullptr && call(hold.evtable, hold.os_handle);
  ieee80211_vap_os_unhold(vap->iv_ic, &hold);
  return called;
}
}  // namespace

void mgmt_os_receive_data(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs) {
  const bool taken = call_owner(vap, [&](const ieee80211_os_event_table* t, PVOID handle) {
    if (t->os_receive_data == nullptr) return false;
    t->os_receive_data(handle, buf, type, subtype, rs);
    return true;
  });
  if (!taken) mgmt_buf_free(buf);  // nobody above takes it
}

int mgmt_os_receive_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG type, ULONG subtype, mgmt_rx_status* rs) {
  int result = 0;
  call_owner(vap, [&](const ieee80211_os_event_table* t, PVOID handle) {
    if (t->os_receive_mgmt == nullptr) return false;
    result = t->os_receive_mgmt(handle, buf, type, subtype, rs);
    return true;
  });
  return result;
}

void mgmt_os_forward_frame(ieee80211_vap* vap, mgmt_buf* buf) {
  const bool taken = call_owner(vap, [&](const ieee80211_os_event_table* t, PVOID handle) {
    if (t->os_forward_frame == nullptr) return false;
    t->os_forward_frame(handle, buf);
    return true;
  });
  if (!taken) mgmt_buf_free(buf);
}

void mgmt_os_release_wbuf(ieee80211_vap* vap, mgmt_buf* buf, mgmt_tx_status* ts) {
  call_owner(vap, [&](const ieee80211_os_event_table* t, PVOID handle) {
    if (t->os_release_wbuf == nullptr) return false;
    t->os_release_wbuf(handle, buf, ts);
    return true;
  });
}

// The MLME tables are read under the vap's lock and each call is recorded, so that a table's removal (a port that
// goes) returns only after a call under way and no call begins after it.
void mgmt_deliver_auth_request(ieee80211_vap* vap, mgmt_buf* buf) {
  if (vap == nullptr) return;
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        if (t->mlme_auth_request != nullptr) t->mlme_auth_request(arg, (mgmt_buf*)context);
      },
      buf);
}

namespace {
struct LeaveNotice {
  const UCHAR* mac;
  USHORT reason;
};
}  // namespace

void mgmt_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  if (vap == nullptr) return;
  LeaveNotice notice{mac, reason};
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        const auto* n = (const LeaveNotice*)context;
        if (t->mlme_deauth_indication != nullptr) t->mlme_deauth_indication(arg, n->mac, n->reason, 0);
      },
      &notice);
}

void mgmt_deliver_disassoc_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  if (vap == nullptr) return;
  LeaveNotice notice{mac, reason};
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        const auto* n = (const LeaveNotice*)context;
        if (t->mlme_disassoc_indication != nullptr) {
          t->mlme_disassoc_indication(arg, n->mac, (ULONG)n->reason, (void*)nullptr);
        }
      },
      &notice);
}
