// What the MLME's files share: slot deliveries to the vap's MLME and miscellaneous tables, and the request-timer
// helpers.
#pragma once

#include <tuple>
#include <type_traits>

#include "umac/core/ieee80211_channel.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/mlme_api.h"

// Calls one slot of every registered MLME or miscellaneous table (places in order, empty slots skipped) with the
// place's argument first, then `args`.
template <typename Table, typename... A>
void mlme_deliver_slot(ieee80211_vap* vap, ieee80211_event_fn Table::*slot, A... args) {
  struct Call {
    ieee80211_event_fn Table::*slot;
    std::tuple<A...> args;
  } call{slot, std::tuple<A...>(args...)};
  auto visit = [](const Table* t, void* arg, void* context) {
    auto* c = static_cast<Call*>(context);
    ieee80211_event_fn fn = t->*(c->slot);
    if (fn != nullptr) std::apply([&](A... v) { fn(arg, v...); }, c->args);
  };
  if constexpr (std::is_same_v<Table, ieee80211_mlme_event_table>) {
    ieee80211_vap_visit_mlme_tables(vap, visit, &call);
  } else {
    ieee80211_vap_visit_misc_tables(vap, visit, &call);
  }
}
template <typename... A>
void mlme_deliver(ieee80211_vap* vap, ieee80211_event_fn ieee80211_mlme_event_table::*slot, A... args) {
  mlme_deliver_slot(vap, slot, args...);
}
template <typename... A>
void mlme_deliver_misc(ieee80211_vap* vap, ieee80211_event_fn ieee80211_misc_event_table::*slot, A... args) {
  mlme_deliver_slot(vap, slot, args...);
}

// The deauthentication indication slot has its own type: (argument, MAC, reason, frame).
void mlme_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason, mgmt_buf* frame);

// The node a deauthentication or disassociation request goes to (a reference the caller drops), or null with the
// answer in `*status`.
ieee80211_node* mlme_request_node(ieee80211_vap* vap, const UCHAR* mac, NTSTATUS* status);

// The request timer: armed for `ms`; cancelled (1 when it was still pending).
void mlme_arm_request_timer(ieee80211_mlme_priv* mlme, ULONG ms);
bool mlme_cancel_request_timer(ieee80211_mlme_priv* mlme);
void mlme_set_request(ieee80211_mlme_priv* mlme, ULONG type);
ULONG mlme_request(ieee80211_mlme_priv* mlme);
// Claims the pending request of kind `type` for the caller (the request becomes NONE): true for exactly one of the
// response, the time-out and a cancel that race for it; the others find it gone and complete nothing.
bool mlme_claim_request(ieee80211_mlme_priv* mlme, ULONG type);

inline bool mlme_vap_is_ap(const ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP;
}

// An HT (or VHT) channel, and a VHT channel; null is neither.
inline bool mlme_chan_is_ht(const ieee80211_channel* c) {
  return c != nullptr && (c->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40 | IEEE80211_CHAN_VHT20 |
                                         IEEE80211_CHAN_VHT40 | IEEE80211_CHAN_VHT80)) != 0;
}
inline bool mlme_chan_is_vht(const ieee80211_channel* c) {
  return c != nullptr && (c->ic_flags & (IEEE80211_CHAN_VHT20 | IEEE80211_CHAN_VHT40 | IEEE80211_CHAN_VHT80)) != 0;
}

// WEP alone, or TKIP without CCMP: HT and VHT rates stay off unless the radio permits them.
inline bool mlme_weak_cipher(const ieee80211_vap* vap) {
  if (!(ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY)) return false;
  const ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
  return (uc & (1u << IEEE80211_CIPHER_WEP)) ||
         ((uc & (1u << IEEE80211_CIPHER_TKIP)) && !(uc & (1u << IEEE80211_CIPHER_AES_CCM)));
}

// The 802.11 settings of the adapter behind the radio (null without an adapter or before its configuration).
struct _MpConfigGroup3;
const struct _MpConfigGroup3* mlme_radio_settings(ieee80211_radio* ic);

// Milliseconds of up time (the system tick count the association stamps use).
ULONG mlme_tick_ms();

// The station part of vap attach and detach (software beacon-miss timer, station lock).
void mlme_sta_vattach(ieee80211_vap* vap, ieee80211_mlme_priv* mlme);
void mlme_sta_vdetach(ieee80211_vap* vap, ieee80211_mlme_priv* mlme);
