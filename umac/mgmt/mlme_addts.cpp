// WMM admission control of a station: the ADDTS request that asks the access point for a traffic stream and the
// DELTS that ends one, both as WMM action frames carrying the stream's TSPEC element.
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_internal.h"

namespace {

constexpr UCHAR kCategoryWmm = 17;
constexpr UCHAR kActionAddtsRequest = 0, kActionDelts = 2;

UCHAR* put16le(UCHAR* p, USHORT v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
  return p + 2;
}
UCHAR* put32le(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (8 * i));
  return p + 4;
}

NTSTATUS send_ts(ieee80211_vap* vap, const UCHAR* mac, const ieee80211_wme_tspec* ts, bool addts) {
  ieee80211_node* ni = mac != nullptr && ts != nullptr ? ieee80211_find_txnode(vap, mac) : nullptr;
  if (ni == nullptr) {
    char text[18] = "?";
    if (mac != nullptr) ieee80211_mac_text(mac, text);
    if (addts)
      mgmt_note(vap, 20, "Could not send ADDTS, no node found for %s.\n", text);
    else
      mgmt_note(vap, 20, "%s: could not send DELTS, no node found for %s\n", "wlan_send_delts", text);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  UCHAR element[IEEE80211_TSPEC_ELEMENT_LEN];
  ieee80211_build_tspec_element(ts, !addts, element);
  ieee80211_action_mgt_args args{kCategoryWmm, addts ? kActionAddtsRequest : kActionDelts, addts ? 1u : 0u, 0, 0};
  // The send's result is the caller's to know: a frame that never left must not pass for a request made.
  const NTSTATUS st = ieee80211_send_action(ni, &args, element);
  ieee80211_free_node(ni);
  return st;
}

}  // namespace

void ieee80211_build_tspec_element(const ieee80211_wme_tspec* ts, bool with_medium_time,
                                   UCHAR out[IEEE80211_TSPEC_ELEMENT_LEN]) {
  UCHAR* p = out;
  *p++ = IEEE80211_ELEMID_VENDOR;
  *p++ = IEEE80211_TSPEC_ELEMENT_LEN - 2;
  *p++ = 0x00;  // OUI 00:50:F2, type 2 (WMM), subtype 2 (TSPEC), version 1
  *p++ = 0x50;
  *p++ = 0xF2;
  *p++ = 2;
  *p++ = 2;
  *p++ = 1;
  *p++ = (UCHAR)((ts->ts_traffic_type & 0x1) | (ts->ts_tid & 0xF) << 1 | (ts->ts_direction & 0x3) << 5 |
                 (ts->ts_acc_policy_edca & 0x1) << 7);
  *p++ = (UCHAR)((ts->ts_acc_policy_hcca & 0x1) | (ts->ts_aggregation & 0x1) << 1 | (ts->ts_psb & 0x1) << 2 |
                 (ts->ts_up & 0x7) << 3 | (ts->ts_ack_policy & 0x3) << 6);
  *p++ = 0;  // schedule
  p = put16le(p, ts->ts_nom_msdu);
  p = put16le(p, ts->ts_max_msdu);
  for (ULONG v : {ts->ts_min_svc, ts->ts_max_svc, ts->ts_inactv_intv, ts->ts_susp_intv, ts->ts_start_svc,
                  ts->ts_min_rate, ts->ts_mean_rate, ts->ts_max_rate, ts->ts_max_burst, ts->ts_delay, ts->ts_min_phy})
    p = put32le(p, v);
  p = put16le(p, ts->ts_surplus_bw);
  put16le(p, with_medium_time ? ts->ts_medium_time : 0);
}

NTSTATUS wlan_send_addts(ieee80211_vap* vap, const UCHAR* mac, const ieee80211_wme_tspec* ts) {
  return send_ts(vap, mac, ts, true);
}

NTSTATUS wlan_send_delts(ieee80211_vap* vap, const UCHAR* mac, const ieee80211_wme_tspec* ts) {
  return send_ts(vap, mac, ts, false);
}
