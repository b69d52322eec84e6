// SA Query of a station vap under management frame protection, and the MMIE check of group-addressed frames.
#include <cstring>

#include "core/os_services.h"
#include "platform/ndis/ndis.h"
#include "umac/core/osdev.h"
#include "umac/mgmt/beacon.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/vap_state.h"

namespace {

ULONGLONG ipn48(const UCHAR* p) {
  ULONGLONG v = 0;
  for (int i = 5; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

VOID sa_timer_fired(PVOID, PVOID context, PVOID, PVOID) { ieee80211_sa_timeout(static_cast<ieee80211_vap*>(context)); }

void saquery_complete(ieee80211_vap* vap, mgmt_buf* buf, void* arg, const UCHAR*, const UCHAR*, const UCHAR*,
                      ULONG status) {
  if (vap == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s, vaphandle is NULL", __func__);
    return;
  }
  if (buf == nullptr || buf->ni == nullptr) {
    mgmt_note(vap, 31, "%s: Invalid %p %p %p %p\n", __func__, (void*)vap, (void*)buf,
              buf != nullptr ? (void*)buf->ni : nullptr, arg);
    return;
  }
  mgmt_note(vap, 31, "%s: ts_flags 0x%x token %d, count %d\n", "ieee80211_sta_saquery_complete_event_handler", status,
            (int)vap->iv_sa_query_id, (int)vap->iv_sa_query_count);
}

// The leave after an unanswered SA Query, on its way to passive level: the station's leave stops the BSS and waits
// for the firmware, which the timer routine must not do. The record holds the vap and the node.
struct sa_query_leave {
  ieee80211_vap* vap;
  ieee80211_node* ni;
  ULONG trigger;  // 0 deauthentication, 1 disassociation
};

void sa_query_leave_free(sa_query_leave* l, PMP_WORK_ITEM item) {
  ieee80211_vap* vap = l->vap;
  ieee80211_free_node(l->ni);
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, l);
  MpWorkItemFree(item);
  ieee80211_vap_release(vap);
}

VOID sa_query_leave_run(PVOID context, struct _MP_WORK_ITEM* item) {
  auto* l = (sa_query_leave*)context;
  // A query the station ended meanwhile (it left, or joined again) no longer speaks for the association.
  if (l->vap->iv_sa_query_state == 1) {
    if (l->trigger == 0) {
      if (mgmt_stack.mlme_recv_deauth != nullptr) mgmt_stack.mlme_recv_deauth(l->ni, 7, nullptr);
    } else if (mgmt_stack.mlme_recv_disassoc != nullptr) {
      mgmt_stack.mlme_recv_disassoc(l->ni, 7, nullptr);
    }
  }
  sa_query_leave_free(l, item);
}

// A dispatcher that stops drops the leave: the adapter is going away with the association.
VOID sa_query_leave_drop(PVOID context, struct _MP_WORK_ITEM* item) { sa_query_leave_free((sa_query_leave*)context, item); }

// Hands the leave the trigger frame asked for to a work item; takes over the caller's node reference.
void sa_query_give_up(ieee80211_vap* vap, ieee80211_node* ni, ULONG trigger) {
  NIC_DEV* osdev = vap->iv_ic->ic_osdev;
  auto* l = osdev != nullptr ? (sa_query_leave*)ieee80211_osdev_zalloc(osdev, sizeof(sa_query_leave)) : nullptr;
  PMP_WORK_ITEM item = l != nullptr ? MpWorkItemAlloc(osdev->NdisHandle) : nullptr;
  if (item == nullptr) {
    mgmt_note(vap, 31, "%s: no work item, the leave is lost\n", __func__);
    if (l != nullptr) ieee80211_osdev_free(osdev, l);
    ieee80211_free_node(ni);
    return;
  }
  l->vap = vap;
  l->ni = ni;
  l->trigger = trigger;
  ieee80211_vap_hold(vap);
  MpWorkItemSetDropRoutine(item, sa_query_leave_drop);
  MpWorkItemQueue(item, sa_query_leave_run, l, 0, 0, 0);
}

}  // namespace

int ieee80211_is_mmie_valid(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* wh, const UCHAR* end) {
  // After a wake from wake-on-wireless the firmware may hold a newer group IPN than we do: the radio's
  // workaround flag refuses every group frame until it is cleared.
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_wow_get_bip_workaround != nullptr && ic->ic_wow_get_bip_workaround(ic) != 0) return 0;
  if (!mgmt_is_pmf_enabled(vap, ni)) return 1;
  if (wh == nullptr || end < wh || end - wh < 24) {
    mgmt_note(vap, 31, "BC/MC MGMT frame illegal length, seq %d\n",
              wh != nullptr && end >= wh + 24 ? (int)get16(wh + 22) : 0);
    return 0;
  }
  ULONG len = (ULONG)(end - wh);
  int seq = (int)get16(wh + 22);
  // The element must lie behind the header, not overlap it.
  const UCHAR* mmie = len >= 24 + 18 ? end - 18 : nullptr;
  if (mmie == nullptr || mmie[0] != 76 || mmie[1] != 16) {
    mgmt_note(vap, 31, "BC/MC MGMT frame no mgmt MIC IE, seq %d\n", seq);
    return 0;
  }
  ieee80211_key* k = &vap->iv_igtk;
  // The element's key id names the integrity key the sender used: a frame under a key we do not hold is not
  // checked against the one we do (nor is its IPN compared with that key's).
  const USHORT keyid = get16(mmie + 2);
  if (!k->wk_valid || keyid != k->wk_keyix) {
    mgmt_note(vap, 31, "BC/MC MGMT frame key id %d, not the integrity key's %d, seq %d\n", (int)keyid,
              (int)k->wk_keyix, seq);
    return 0;
  }
  const UCHAR* ipn = mmie + 4;
  const ULONGLONG last = k->wk_keyrsc[0] & MGMT_IPN_MASK;
  if (ipn48(ipn) <= last) {
    mgmt_note(vap, 31,
              "BC/MC MGMT frame Replay Counter Failed mmie ipn %02X %02X %02X %02X %02X %02X drvr ipn %02X %02X %02X "
              "%02X %02X %02X\n",
              ipn[0], ipn[1], ipn[2], ipn[3], ipn[4], ipn[5], (ULONG)(last & 0xFF), (ULONG)((last >> 8) & 0xFF),
              (ULONG)((last >> 16) & 0xFF), (ULONG)((last >> 24) & 0xFF), (ULONG)((last >> 32) & 0xFF),
              (ULONG)((last >> 40) & 0xFF));
    return 0;
  }
  UCHAR mic[8] = {};
  const bool keyed = k->wk_valid && mgmt_bip_mic(k, wh, len, mic) != 0;
  const UCHAR* r = mmie + 10;
  if (!keyed || std::memcmp(mic, r, 8) != 0) {
    mgmt_note(vap, 31,
              "BC/MC MGMT frame MMIE MIC check Failed rmic %02X %02X %02X %02X %02X %02X %02X %02X cmic %02X %02X "
              "%02X %02X %02X %02X %02X %02X\n",
              r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], mic[0], mic[1], mic[2], mic[3], mic[4], mic[5], mic[6],
              mic[7]);
    return 0;
  }
  k->wk_keyrsc[0] = ipn48(ipn);
  return 1;
}

NTSTATUS ieee80211_mgmt_send_sa_query(ieee80211_node* ni) {
  if (ni == nullptr || ni->ni_vap == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_note(vap, 31, "%s ni 0x%p token %d, count %d\n", __func__, (void*)ni, (int)vap->iv_sa_query_id,
            (int)vap->iv_sa_query_count);
  UCHAR* body = nullptr;
  mgmt_buf* buf = ieee80211_alloc_mgmt_frame(ni, MGMT_FC0_ACTION, &body, 0);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  body[0] = 8;
  body[1] = 0;
  put16(body + 2, vap->iv_sa_query_id);
  mgmt_buf_set_complete_handler(buf, saquery_complete, nullptr);
  buf->length = 24 + 4;
  return ieee80211_send_mgmt(vap, ni, buf, 0);
}

NTSTATUS ieee80211_sta_deauth_send_sa_query(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_note(vap, 31, "%s\n", __func__);
  if (vap->iv_opmode != IEEE80211_M_STA) {
    mgmt_note(vap, 31, "%s non-sta vap %d,ignore\n", __func__, (int)vap->iv_unit);
    return 0;
  }
  LONG old = InterlockedCompareExchange(&vap->iv_sa_query_state, 1, 0);
  if (old == 0) {
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    UCHAR b0 = (UCHAR)t.QuadPart, b1 = (UCHAR)(t.QuadPart >> 8);
    vap->iv_sa_query_id = (USHORT)(b0 | ((b1 ^ b0) << 8));
    mgmt_addr_copy(vap->iv_sa_query_mac, ni->ni_macaddr);
    vap->iv_sa_query_ic = vap->iv_ic;
    vap->iv_sa_query_count = 0;
    MpTimerCancel(&vap->iv_sa_query_timer);
    MpTimerSet(&vap->iv_sa_query_timer, MGMT_SA_QUERY_PERIOD_MS);
  } else if (old == 2) {
    mgmt_note(vap, 31, "%s sta vap %d,down\n", __func__, (int)vap->iv_unit);
    return 0;
  }
  // A trigger during a running query sends one more request but leaves the query's clock alone: frames that keep
  // coming faster than the retry period must not keep the query from ever reaching its end.
  return ieee80211_mgmt_send_sa_query(ni);
}

void ieee80211_sa_timeout(ieee80211_vap* vap) {
  if (vap->iv_sa_query_state != 1) {
    mgmt_note(vap, 31, "%s:Warning sa_down, count %d\n", __func__, (int)vap->iv_sa_query_count);
    return;
  }
  ieee80211_radio* ic = vap->iv_sa_query_ic != nullptr ? vap->iv_sa_query_ic : vap->iv_ic;  // the query's radio
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, vap->iv_sa_query_mac);
  if (ni == nullptr || ni->ni_vap == nullptr) {
    mgmt_note(vap, 31, "%s:Warning ni %p, count %d\n", __func__, (void*)ni, (int)vap->iv_sa_query_count);
    InterlockedCompareExchange(&vap->iv_sa_query_state, 0, 1);
    vap->iv_sa_query_count = 0;
    if (ni != nullptr) ieee80211_free_node(ni);
    return;
  }
  mgmt_note(vap, 31, "%s: ni %p vap %p, count %d\n", __func__, (void*)ni, (void*)vap, (int)vap->iv_sa_query_count);
  if (vap->iv_sa_query_count < MGMT_SA_QUERY_MAX_COUNT) {
    vap->iv_sa_query_count++;
    if (ieee80211_mgmt_send_sa_query(ni) != 0) {
      InterlockedCompareExchange(&vap->iv_sa_query_state, 0, 1);
      vap->iv_sa_query_count = 0;
    } else {
      MpTimerSet(&vap->iv_sa_query_timer, MGMT_SA_QUERY_PERIOD_MS);
    }
  } else {
    mgmt_note(vap, 31, "%s:Warning Max retry ni %p vap %p, count %d\n", __func__, (void*)ni, (void*)vap,
              (int)vap->iv_sa_query_count);
    const ULONG trigger = vap->iv_sa_query_trigger;
    if (trigger == 0 || trigger == 1) {
      sa_query_give_up(vap, ni, trigger);
      ni = nullptr;  // the deferred leave holds the reference now
    } else {
      mgmt_note(vap, 31, "%s: unknown frame, recv_frame=%d\n", __func__, (int)trigger);
    }
    vap->iv_sa_query_count = 0;
  }
  if (ni != nullptr) ieee80211_free_node(ni);
}

void ieee80211_recv_sa_query_rsp(ieee80211_vap* vap, const UCHAR* body, ULONG len) {
  if (body == nullptr || len < 4 || body[0] != 8 || body[1] != 1 || vap->iv_opmode != IEEE80211_M_STA) return;
  USHORT id = get16(body + 2);
  if (id == vap->iv_sa_query_id) {
    mgmt_note(vap, 31, "Received SA_Query rsp ID Matched(%d %d) (count %d)!", (int)id, (int)vap->iv_sa_query_id,
              (int)vap->iv_sa_query_count);
    InterlockedCompareExchange(&vap->iv_sa_query_state, 0, 1);
    vap->iv_sa_query_count = 0;
    MpTimerCancel(&vap->iv_sa_query_timer);
  } else {
    mgmt_note(vap, 31, "Received SA_Query rsp ID Mismatched(%d %d) (count %d)!", (int)id, (int)vap->iv_sa_query_id,
              (int)vap->iv_sa_query_count);
  }
}

void ieee80211_vap_mgmt_attach(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_proto_vattach(vap);
  ieee80211_scan_table_vattach(vap, &vap->iv_scan_table, ic->ic_osdev);
  ieee80211_scan_table_vattach(vap, &vap->iv_scan_table2, ic->ic_osdev);
  // The timer lives on the adapter behind the radio's OS device; without one there is nothing to run it on.
  if (mgmt_radio_adapter(ic) != nullptr && vap->iv_sa_query_timer == nullptr)
    MpTimerInit(ic->ic_osdev, &vap->iv_sa_query_timer, sa_timer_fired, vap);
  ieee80211_chanswitch_attach(vap);
  ieee80211_sta_chanswitch_attach(vap);
  ieee80211_mlme_vattach(vap);
  ieee80211_aplist_vattach(&vap->iv_aplist, ic->ic_osdev);
  ieee80211_candidate_list_vattach(&vap->iv_candidate_list, vap, wlan_get_scan_table(vap), ic->ic_osdev);
}

void ieee80211_vap_mgmt_detach(ieee80211_vap* vap) {
  ieee80211_proto_vdetach(vap);
  ieee80211_mlme_vdetach(vap);
  ieee80211_candidate_list_vdetach(&vap->iv_candidate_list);
  ieee80211_aplist_vdetach(&vap->iv_aplist);
  MpTimerCancel(&vap->iv_sa_query_timer);  // both take a vap without a timer as it is
  MpTimerFree(&vap->iv_sa_query_timer);
  ieee80211_chanswitch_detach(vap);
  ieee80211_sta_chanswitch_detach(vap);
  ieee80211_scan_table_vdetach(&vap->iv_scan_table);
  ieee80211_scan_table_vdetach(&vap->iv_scan_table2);
}
