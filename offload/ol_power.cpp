// Power save offload: the station's power-save state per vap and the access point's traffic-indication map, with
// every change sent to the firmware (station power-save mode and parameters, DTIM method, keep-alive, per-peer
// access-point parameters).
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/ol_power.h"
#include "offload/wmi_unified.h"

namespace {

// Caches each station's power-save settings in the `ol_power_sta_info` behind its vap and turns
// changes to them into firmware commands. Control enters through the radio's `ic_power_*` slots:
// `ol_cvn_power_ops_attach` installs the attach slot, and calling that fills in the others with
// wrappers that unpack variadic arguments for the typed functions. `ol_power_vattach` has to
// create the state first, since the station setters return `kNoState` without it. Setters store a
// value before sending it, and several of them just store it while `force_sleep` is set;
// `ol_power_sta_force_sleep` with 0 then sends settings rebuilt from the state. For an access
// point, the bitmap is owned by the `cvn_vap` and lent to the beacon side through the vap's
// `iv_tim_bitmap` fields.
constexpr ULONG kNoState = 0xC000000Du;

// Null when the allocation in `ol_power_vattach` failed and again after `ol_power_vdetach`, so
// callers test the result before using it.
ol_power_sta_info* State(ieee80211_vap* vap) { return ol_cvn_vap(vap)->ps_info; }
wmi_handle* Wmi(ieee80211_vap* vap) { return ol_vap_scn(vap)->wmi_handle; }
ULONG VdevId(ieee80211_vap* vap) { return ol_cvn_vap(vap)->vdev_id; }

// Sends the parameters in order; the first failure stops the sequence and is returned.
ULONG SendParams(ieee80211_vap* vap, std::initializer_list<std::pair<ULONG, ULONG>> params) {
  for (const auto& p : params) {
    ULONG rc = wmi_unified_set_sta_ps_param(vap, p.first, p.second);
    // Nothing is rolled back: the parameters ahead of the failing one have already been sent.
    if (rc != 0) return rc;
  }
  return 0;
}

void SetNodePs(ieee80211_vap* vap, bool on) {
  // The flag lives on the BSS node, so without a node the request leaves no trace here.
  if (vap->iv_bss == nullptr) return;
  if (on)
    vap->iv_bss->ni_flags |= OL_NODE_FLAG_PWR_SAVE;
  else
    vap->iv_bss->ni_flags &= ~OL_NODE_FLAG_PWR_SAVE;
}

// A zero length counts as success with a null map; the failure code is returned when a non-zero
// request gets no memory.
ULONG AllocTim(ieee80211_vap* vap, ULONG len, PUCHAR* out) {
  *out = len != 0 ? (PUCHAR)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, len) : nullptr;
  return len != 0 && *out == nullptr ? 0xFFFFFFFFu : 0;
}

// ----- Slot wrappers (the slots are generic: vap first) ---------------------------------------------------------------
template <ULONG (*F)(ieee80211_vap*, ULONG)>
LONG_PTR VapValue(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  ULONG v = va_arg(ap, ULONG);
  va_end(ap);
  // The ULONG is zero-extended where LONG_PTR is 64 bits wide, so a failure of 0xFFFFFFFF arrives
  // there as a positive number and not as -1. Callers should compare with 0 rather than test for a
  // negative value.
  return (LONG_PTR)F((ieee80211_vap*)vap, v);
}
template <ULONG (*F)(ieee80211_vap*)>
LONG_PTR VapOnly(void* vap, ...) {
  return (LONG_PTR)F((ieee80211_vap*)vap);
}
LONG_PTR Detach(void* ic, ...) {
  ol_power_detach((ieee80211_radio*)ic);
  return 0;
}
LONG_PTR VAttach(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  // Eleven words follow the vap and all are read in order. The first seven are the configuration
  // block, words[7] is consumed but not passed on, and words[8] to words[10] become pspoll,
  // continue_pspoll and zpower.
  ULONG words[11];
  for (ULONG& w : words) w = va_arg(ap, ULONG);
  va_end(ap);
  ol_power_vattach((ieee80211_vap*)vap, words, words[8], words[9], words[10]);
  return 0;
}
LONG_PTR VDetach(void* vap, ...) {
  ol_power_vdetach((ieee80211_vap*)vap);
  return 0;
}
LONG_PTR SetParams(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  // Separate declarators are evaluated left to right, which keeps the words in order. Placing the
  // va_arg reads directly in the call's argument list would leave their order unspecified.
  ULONG inact = va_arg(ap, ULONG), count = va_arg(ap, ULONG), thr = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)ol_power_sta_set_params((ieee80211_vap*)vap, inact, count, thr);
}
LONG_PTR DtimMethod(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  ULONG m = va_arg(ap, ULONG), i = va_arg(ap, ULONG), mx = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)wmi_unified_set_dtim_ps_method((ieee80211_vap*)vap, m, i, mx);
}
LONG_PTR SetModeParam(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  ULONG kind = va_arg(ap, ULONG), v = va_arg(ap, ULONG);
  va_end(ap);
  return (LONG_PTR)ol_power_sta_set_mode_param((ieee80211_vap*)vap, kind, v);
}
LONG_PTR KeepAlive(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  // This slot takes the radio as its fixed argument, unlike the vap-first slots, so the vap is the
  // first variadic one.
  ieee80211_vap* vap = va_arg(ap, ieee80211_vap*);
  const ol_keepalive_req* req = va_arg(ap, const ol_keepalive_req*);
  va_end(ap);
  return (LONG_PTR)wmi_unified_set_keep_alive((ieee80211_radio*)ic, vap, req);
}
LONG_PTR PowerAttach(void* ic, ...) {
  ol_power_sta_ops_init((ieee80211_radio*)ic);
  return 0;
}

}  // namespace

// ----- WMI senders ------------------------------------------------------------------------------------------------------
// The power-save senders name the vap's vdev; a vap without one (its vdev deleted) sends nothing.
ULONG wmi_unified_set_psmode(ieee80211_vap* vap, ULONG mode) {
  if (wmi_vdev_id_invalid(VdevId(vap), "wmi_unified_set_psmode")) return 0xFFFFFFFFu;
  OL_LOG("%s:set psmode=%d\n", "wmi_unified_set_psmode", mode);
  OL_LOG("WMI_STA_POWERSAVE_MODE_CMDID: vdev_id=%x sta_ps_mode=%x\n", VdevId(vap), mode);
  const ULONG w[2] = {VdevId(vap), mode};
  return wmi_send_words(Wmi(vap), "wmi_unified_set_psmode", WMI_STA_POWERSAVE_MODE_CMDID, 0x6C, w, 2, 0xFFFFFFFFu);
}

ULONG wmi_unified_set_sta_ps_param(ieee80211_vap* vap, ULONG param, ULONG value) {
  if (wmi_vdev_id_invalid(VdevId(vap), "wmi_unified_set_sta_ps_param")) return 0xFFFFFFFFu;
  OL_LOG("WMI_STA_POWERSAVE_PARAM: vdev_id=%x wmi_sta_powersave_param=%x value=%x\n", VdevId(vap), param, value);
  const ULONG w[3] = {VdevId(vap), param, value};
  return wmi_send_words(Wmi(vap), "wmi_unified_set_sta_ps_param", WMI_STA_POWERSAVE_PARAM_CMDID, 0x6D, w, 3,
                        0xC000009Au);
}

ULONG wmi_unified_set_dtim_ps_method(ieee80211_vap* vap, ULONG method, ULONG interval, ULONG max_interval) {
  const char* fn = "wmi_unified_set_dtim_ps_method";
  if (wmi_vdev_id_invalid(VdevId(vap), fn)) return 0xFFFFFFFFu;
  OL_LOG("%s:set dtim_ps_method=%d\n", fn, method);
  OL_LOG("%s:interval=%d\n", fn, interval);
  OL_LOG("%s:max_interval=%d\n", fn, max_interval);
  const ULONG w[4] = {VdevId(vap), method, interval, max_interval};
  return wmi_send_words(Wmi(vap), fn, WMI_STA_DTIM_PS_METHOD_CMDID, 0x6E, w, 4, 0xFFFFFFFFu);
}

ULONG wmi_unified_set_ap_ps_param(ieee80211_vap* vap, ieee80211_node* ni, ULONG param, ULONG value) {
  if (wmi_vdev_id_invalid(VdevId(vap), "wmi_unified_set_ap_ps_param")) return 0xFFFFFFFFu;
  // Words 1 and 2 are reserved for the peer's MAC address, which the next call writes from w + 1
  // on; the parameter and its value must stay behind them.
  ULONG w[5] = {VdevId(vap), 0, 0, param, value};
  wmi_mac_to_words(ni->ni_macaddr, w + 1);
  return wmi_send_words(Wmi(vap), "wmi_unified_set_ap_ps_param", WMI_AP_PS_PEER_PARAM_CMDID, 0x82, w, 5, 0xC000009Au);
}

int wlan_set_smps_state(ieee80211_vap* vap, ULONG state) {
  if (vap == nullptr) return -1;
  // The unsigned status is returned as an int, so an all-ones status reads as -1, the same as a
  // null vap.
  return (int)wmi_unified_vdev_set_smps_mode(Wmi(vap), VdevId(vap), state);
}

ULONG wmi_unified_set_keep_alive(ieee80211_radio* ic, ieee80211_vap* vap, const ol_keepalive_req* req) {
  const char* fn = "wmi_unified_set_keep_alive";
  if (wmi_vdev_id_invalid(VdevId(vap), fn)) return 0xFFFFFFFFu;
  OL_LOG("%s:keep alive method = %d\n", fn, req->method);
  OL_LOG("%s:keep alive interval = %d\n", fn, req->interval);
  // The softc is reached by casting `ic`, which relies on the radio sitting at the very start of
  // `ol_cvn_softc`. The vap supplies just the vdev id.
  wmi_buf_t buf = wmi_buf_alloc(((ol_cvn_softc*)ic)->wmi_handle, 40);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0xFFFFFFFFu;
  }
  UCHAR* b = buf->data;
  // The command is 40 bytes: a 20-byte fixed part and a 20-byte nested ARP part. Each header
  // records 16, its part's size less the 4-byte header itself.
  const ULONG words[5] = {WMITLV_SET_HDR(0x7F, 16), VdevId(vap), req->enable, req->method, req->interval};
  std::memcpy(b, words, sizeof(words));
  const ULONG arp = WMITLV_SET_HDR(0x80, 16);
  std::memcpy(b + 20, &arp, 4);
  // Just method 2 carries addresses, yet the nested header above is written for every method, so
  // the command keeps one fixed size. The MAC address ends at byte 37, and two padding bytes
  // complete the last word.
  if (req->method == 2) {
    std::memcpy(b + 24, req->src_ip, 4);
    std::memcpy(b + 28, req->dst_ip, 4);
    std::memcpy(b + 32, req->dst_mac, 6);
  }
  return wmi_unified_cmd_send(((ol_cvn_softc*)ic)->wmi_handle, buf, 40, WMI_STA_KEEPALIVE_CMDID);
}

// ----- Station state ---------------------------------------------------------------------------------------------------
VOID ol_power_vattach(ieee80211_vap* vap, const ULONG config[7], ULONG pspoll, ULONG continue_pspoll, ULONG zpower) {
  cvn_vap* cv = ol_cvn_vap(vap);
  cv->ps_word_a = 0;
  if (vap->iv_opmode == IEEE80211_M_STA) {
    // A failed allocation is not reported to the caller: the vap stays attached without state, the
    // station setters return `kNoState` and the getters return 0.
    auto* ps = (ol_power_sta_info*)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, sizeof(ol_power_sta_info));
    cv->ps_info = ps;
    if (ps != nullptr) {
      // One copy fills seven consecutive ULONGs from `config0` on, so those fields must stay
      // adjacent and in the order of the caller's words.
      std::memcpy(&ps->config0, config, 7 * sizeof(ULONG));
      ps->inactivity_time = OL_PS_INACTIVITY_DEFAULT;
      // Power save starts enabled, so the call below requests mode 1, and a first
      // `ol_power_sta_set_mode` with a non-zero mode finds the on/off state unchanged.
      ps->ps_enabled = 1;
      ps->force_sleep = 0;
      ps->pspoll = pspoll;
      ps->continue_pspoll = continue_pspoll;
      ps->zpower = zpower;
      cv->zpower = zpower;
      // This has to follow the assignments above, because it builds the initial firmware settings
      // from them. Its result is dropped, so attaching completes even if a command could not be
      // sent.
      ol_power_sta_force_sleep(vap, 0);
    }
  } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    ol_power_ap_vattach(vap);
  }
  cv->ps_word_b = 0;
}

VOID ol_power_vdetach(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (vap->iv_opmode == IEEE80211_M_STA) {
    ieee80211_osdev_free(vap->iv_ic->ic_osdev, cv->ps_info);
    // Clearing the pointer makes later setter and getter calls take their no-state path instead of
    // reading freed memory.
    cv->ps_info = nullptr;
    cv->ps_word_b = 0;
  } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    ol_power_ap_vdetach(vap);
  }
}

VOID ol_power_ap_vattach(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  vap->iv_tim_set = ieee80211_stub<ieee80211_op_generic>::nothing;
  vap->iv_tim_resize = ol_power_ap_tim_resize;
  // A map that already exists is kept with its contents, so attaching again does not allocate a
  // second one.
  if (cv->tim_bitmap != nullptr) return;
  // One bit per association id, rounded up to whole bytes: 128 ids need 16 bytes and 129 need 17.
  const ULONG len = ((ULONG)vap->iv_max_aid + 7) / 8;
  if (AllocTim(vap, len, &cv->tim_bitmap) != 0) {
    OL_LOG("%s: no memory for TIM bitmap!\n", "ol_power_ap_vattach");
    // The length must agree with the null map. The resize slot is already installed and accepts a
    // missing old map, so a later resize can still create one.
    cv->tim_len = 0;
    return;
  }
  cv->tim_len = len;
  vap->iv_tim_bitmap = cv->tim_bitmap;
  vap->iv_tim_bitmap_len = len;
}

VOID ol_power_ap_vdetach(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  // The vap gives up its pointer before the memory is freed, so the beacon side is not left naming
  // a released map.
  vap->iv_tim_bitmap = nullptr;
  vap->iv_tim_bitmap_len = 0;
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, cv->tim_bitmap);
  cv->tim_bitmap = nullptr;
  cv->tim_len = 0;
  cv->tim_count = 0;
}

ULONG ol_power_ap_tim_resize(ieee80211_vap* vap) {
  cvn_vap* cv = ol_cvn_vap(vap);
  const ULONG len = ((ULONG)vap->iv_max_aid + 7) / 8;
  PUCHAR bitmap = nullptr;
  // Allocating before touching any field means a failure leaves the old map and its length in use.
  if (AllocTim(vap, len, &bitmap) != 0) return 0xFFFFFFFFu;
  // The shorter length bounds the copy: growing from 16 to 32 bytes copies 16, and shrinking from
  // 16 to 8 drops the last 8. With a new length of zero `bitmap` is null and nothing is copied.
  if (cv->tim_bitmap != nullptr && bitmap != nullptr) std::memcpy(bitmap, cv->tim_bitmap, cv->tim_len < len ? cv->tim_len : len);
  // The beacon reads the map through the vap: it names the new one before the old one goes.
  PUCHAR old = cv->tim_bitmap;
  cv->tim_bitmap = bitmap;
  cv->tim_len = len;
  vap->iv_tim_bitmap = bitmap;
  vap->iv_tim_bitmap_len = len;
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, old);
  return 0;
}

ULONG ol_power_sta_force_sleep(ieee80211_vap* vap, ULONG enable) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  // Recorded before any command goes out, so the setters see the new forced state even if a send
  // below fails.
  ps->force_sleep = enable;
  ULONG p0, p2, p3, mode;
  if (enable) {
    // Forced sleep ignores the stored settings: wake policy 1, transmit threshold 0, no PS-Poll
    // count, no inactivity time, and power save on even if `ps_enabled` is 0.
    p0 = 1, p2 = 0, p3 = 0, mode = 1;
  } else {
    // Release goes back to the stored settings. With pspoll 0, inactivity_time 200 and ps_enabled
    // 1, the firmware gets policy 0, threshold 1, count 0, inactivity 200 and then mode 1.
    p0 = ps->pspoll ? 1 : 0;
    p2 = ps->pspoll ? ps->continue_pspoll : 0;
    p3 = ps->inactivity_time;
    mode = ps->ps_enabled;
  }
  // The node flag follows the mode about to be requested, not `enable`: releasing forced sleep
  // leaves it set while power save is enabled.
  SetNodePs(vap, mode == 1);
  if (ps->zpower && ps->ps_enabled == 1) {
    ULONG rc = wmi_unified_set_sta_ps_param(vap, OL_STA_PS_ZPOWER_ENABLE, 1);
    if (rc != 0) return rc;
  }
  ULONG rc = SendParams(vap, {{OL_STA_PS_RX_WAKE_POLICY, p0},
                              {OL_STA_PS_TX_WAKE_THRESHOLD, enable ? 0u : 1u},
                              {OL_STA_PS_PSPOLL_COUNT, p2},
                              {OL_STA_PS_INACTIVITY_TIME, p3}});
  if (rc != 0) return rc;
  // The mode goes last so that the firmware has the parameters before it acts on them; a failed
  // parameter returns above and leaves the mode unsent.
  return wmi_unified_set_psmode(vap, mode);
}

ULONG ol_power_sta_set_mode(ieee80211_vap* vap, ULONG mode) {
  ol_power_sta_info* ps = State(vap);
  ieee80211_radio* ic = vap->iv_ic;
  // The BSS node is required as well, because the listen interval is stored in it below.
  if (ps == nullptr || vap->iv_bss == nullptr) return kNoState;
  ULONG listen = 1;
  if (mode == 0) {
    ic->ic_radio_flags.clear(OL_RADIO_FLAG_PWRSAVE);
    SetNodePs(vap, false);
  } else {
    ic->ic_radio_flags.set(OL_RADIO_FLAG_PWRSAVE);
    SetNodePs(vap, true);
    const ULONG sleep = mode == 1 ? ps->sleep_mode1 : mode == 2 ? ps->sleep_mode2 : ps->sleep_mode3;
    // The chosen time becomes the current one, which `ol_power_sta_get_state` later compares to
    // work out the mode. Any mode other than 0, 1 or 2 uses the third set of values.
    ps->inactivity_time = mode == 1 ? ps->inactivity_mode1 : mode == 2 ? ps->inactivity_mode2 : ps->inactivity_mode3;
    // The listen interval is the number of whole `ic_intval` periods in the sleep time, capped by
    // `ic_lintval`. Sleep 300 with interval 100 gives 3; a cap of 5 leaves 3, a cap of 2 gives 2.
    // The zero test prevents a division by zero and falls back to 1.
    const ULONG by_sleep = ic->ic_intval != 0 ? (USHORT)(sleep / ic->ic_intval) : 1;
    listen = ic->ic_lintval < by_sleep ? ic->ic_lintval : by_sleep;
  }
  vap->iv_bss->ni_lintval = (USHORT)listen;
  const ULONG on = mode != 0 ? 1 : 0;
  // Just on and off are compared. Going from mode 1 to mode 2 updates the inactivity time and
  // listen interval held here, then returns without a command.
  if (on == ps->ps_enabled) {
    OL_LOG("The power state is not changed newmode=%d oldmode=%d\n", on, ps->ps_enabled);
    return 0;
  }
  ps->ps_enabled = on;
  // While sleep is forced the new mode is just remembered; releasing it sends `ps_enabled` and
  // `inactivity_time` from the state.
  if (ps->force_sleep) return 0;
  if (ps->zpower && on) {
    ULONG rc = wmi_unified_set_sta_ps_param(vap, OL_STA_PS_ZPOWER_ENABLE, 1);
    if (rc != 0) return rc;
  }
  // Each command goes out only if the one before it succeeded, with the inactivity time ahead of
  // the mode change. State already updated above is kept on failure.
  ULONG rc = wmi_unified_set_sta_ps_param(vap, OL_STA_PS_INACTIVITY_TIME, ps->inactivity_time);
  if (rc == 0) rc = wmi_unified_set_psmode(vap, on);
  if (rc == 0) rc = wmi_unified_vdev_set_param_send(Wmi(vap), VdevId(vap), WMI_VDEV_PARAM_LISTEN_INTERVAL, listen);
  return rc;
}

ULONG ol_power_sta_set_pspoll(ieee80211_vap* vap, ULONG v) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  ps->pspoll = v;
  // The raw value stays in the state for the getter, while the firmware gets 0 or 1: v = 5 is
  // stored as 5 and sent as 1.
  return ps->force_sleep ? 0 : wmi_unified_set_sta_ps_param(vap, OL_STA_PS_RX_WAKE_POLICY, v != 0 ? 1 : 0);
}
ULONG ol_power_sta_set_continue_pspoll(ieee80211_vap* vap, ULONG v) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  ps->continue_pspoll = v;
  return ps->force_sleep ? 0 : wmi_unified_set_sta_ps_param(vap, OL_STA_PS_PSPOLL_COUNT, v == 1 ? 1 : 0);
}
ULONG ol_power_sta_set_zpower(ieee80211_vap* vap, ULONG v) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  ps->zpower = v;
  // The vap keeps its own copy, first set in `ol_power_vattach`; both must change together.
  ol_cvn_vap(vap)->zpower = v;
  return !ps->force_sleep && ps->ps_enabled == 1 ? wmi_unified_set_sta_ps_param(vap, OL_STA_PS_ZPOWER_ENABLE, 1) : 0;
}
ULONG ol_power_sta_set_zpower_pscount(ieee80211_vap* vap, ULONG v) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  ps->zpower_pscount = v;
  return ps->force_sleep ? 0 : wmi_unified_set_sta_ps_param(vap, OL_STA_PS_ZPOWER_PSCOUNT, v);
}
// The getters return the last stored value, whether or not the firmware accepted it. A vap without
// state reads as 0, the same as a stored 0.
ULONG ol_power_sta_get_pspoll(ieee80211_vap* vap) { return State(vap) != nullptr ? State(vap)->pspoll : 0; }
ULONG ol_power_sta_get_continue_pspoll(ieee80211_vap* vap) {
  return State(vap) != nullptr ? State(vap)->continue_pspoll : 0;
}
ULONG ol_power_sta_get_zpower(ieee80211_vap* vap) { return State(vap) != nullptr ? State(vap)->zpower : 0; }
ULONG ol_power_sta_get_zpower_pscount(ieee80211_vap* vap) {
  return State(vap) != nullptr ? State(vap)->zpower_pscount : 0;
}

ULONG ol_power_sta_set_params(ieee80211_vap* vap, ULONG inactivity, ULONG count, ULONG threshold) {
  ol_power_sta_info* ps = State(vap);
  // Disabled power save is refused with the same code as missing state, and nothing is stored in
  // either case.
  if (ps == nullptr || !ps->ps_enabled) return kNoState;
  ps->inactivity_time = inactivity;
  ps->pspoll_count = count;
  // The wake policy is derived from the count and not passed in: a count of 3 gives policy 1, a
  // count of 0 gives policy 0.
  ps->rx_wake_policy = count != 0 ? 1 : 0;
  ps->tx_wake_threshold = threshold;
  return SendParams(vap, {{OL_STA_PS_RX_WAKE_POLICY, ps->rx_wake_policy},
                          {OL_STA_PS_PSPOLL_COUNT, count},
                          {OL_STA_PS_INACTIVITY_TIME, inactivity},
                          {OL_STA_PS_TX_WAKE_THRESHOLD, threshold}});
}

ULONG ol_power_sta_get_state(ieee80211_vap* vap) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr || ps->ps_enabled == 0) return 0;
  // The mode itself is not stored, so it is inferred from the inactivity time. With mode times 200
  // and 100, a current time of 100 gives 2. If both are equal the answer is 1, and a time matching
  // neither gives 3, even one set through `ol_power_sta_set_params`.
  if (ps->inactivity_time == ps->inactivity_mode1) return 1;
  return ps->inactivity_time == ps->inactivity_mode2 ? 2 : 3;
}

ULONG ol_power_sta_get_power_status(ieee80211_vap* vap) {
  // The order of the tests sets the priority: power save off, or no state at all, gives 1 even for
  // a vap that is not ready.
  if (ol_power_sta_get_state(vap) == 0) return 1;
  if (!ieee80211_vap_ready_is_set(vap)) return 4;
  // A ready vap without a BSS node takes the same result, 6, as one whose node flag is clear.
  return vap->iv_bss != nullptr && (vap->iv_bss->ni_flags & 0x40u) ? 10 : 6;
}

ULONG ol_power_sta_set_mode_param(ieee80211_vap* vap, ULONG kind, ULONG value) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return kNoState;
  switch (kind) {
    case 1: ps->inactivity_mode1 = value; return 0;
    case 2:
      ps->inactivity_mode2 = value;
      // This kind is sent at once as well as stored. Kinds 1 and 3 are just stored, to be read
      // when `ol_power_sta_set_mode` next selects their mode.
      return wmi_unified_set_sta_ps_param(vap, OL_STA_PS_INACTIVITY_TIME, value);
    case 3: ps->inactivity_mode3 = value; return 0;
    default: return kNoState;
  }
}

ULONG ol_power_sta_get_mode_param(ieee80211_vap* vap, ULONG kind) {
  ol_power_sta_info* ps = State(vap);
  if (ps == nullptr) return 0;
  // An unknown kind reads as 0, which a caller cannot tell from a stored 0 or from missing state.
  return kind == 1 ? ps->inactivity_mode1 : kind == 2 ? ps->inactivity_mode2 : kind == 3 ? ps->inactivity_mode3 : 0;
}

// ----- Slots ------------------------------------------------------------------------------------------------------------
VOID ol_power_sta_ops_init(ieee80211_radio* ic) {
  // The slots share a generic variadic type, so each typed function needs a wrapper that reads
  // exactly the arguments it expects. A changed parameter list must be matched in its wrapper,
  // since the compiler cannot check the slot's callers.
  ic->ic_power_detach = Detach;
  ic->ic_power_vattach = VAttach;
  ic->ic_power_vdetach = VDetach;
  ic->ic_power_set_pspoll = VapValue<ol_power_sta_set_pspoll>;
  ic->ic_power_set_zero_power = VapValue<ol_power_sta_set_zpower>;
  ic->ic_power_set_zero_power_ps_count = VapValue<ol_power_sta_set_zpower_pscount>;
  ic->ic_power_set_continue_pspoll = VapValue<ol_power_sta_set_continue_pspoll>;
  ic->ic_power_get_pspoll = VapOnly<ol_power_sta_get_pspoll>;
  ic->ic_power_get_zero_power = VapOnly<ol_power_sta_get_zpower>;
  ic->ic_power_get_zero_power_ps_count = VapOnly<ol_power_sta_get_zpower_pscount>;
  ic->ic_power_get_continue_pspoll = VapOnly<ol_power_sta_get_continue_pspoll>;
  ic->ic_power_offload_state_a = SetParams;
  ic->ic_power_set_mode = VapValue<ol_power_sta_set_mode>;
  ic->ic_power_get_state = VapOnly<ol_power_sta_get_state>;
  ic->ic_power_get_policy = VapOnly<ol_power_sta_get_power_status>;
  ic->ic_power_dtim_method = DtimMethod;
  // This slot is left null on purpose, so whoever calls through it has to test it first.
  ic->ic_power_get_powersave = nullptr;
  ic->ic_power_offload_a = SetModeParam;
  ic->ic_power_offload_b = VapValue<ol_power_sta_get_mode_param>;
  ic->ic_power_force_sleep = VapValue<ol_power_sta_force_sleep>;
  ic->ic_power_notify_state = KeepAlive;
}

// Clears slots but frees no per-vap state. Vaps must be detached beforehand, because the vdetach
// slot that releases their memory is cleared here too. The attach slot is left alone, so calling
// it again refills the table.
VOID ol_power_detach(ieee80211_radio* ic) {
  ic->ic_power_detach = nullptr;
  ic->ic_power_vattach = nullptr;
  ic->ic_power_vdetach = nullptr;
  ic->ic_power_set_pspoll = nullptr;
  ic->ic_power_set_zero_power = nullptr;
  ic->ic_power_set_zero_power_ps_count = nullptr;
  ic->ic_power_set_continue_pspoll = nullptr;
  ic->ic_power_get_pspoll = nullptr;
  ic->ic_power_get_zero_power = nullptr;
  ic->ic_power_get_zero_power_ps_count = nullptr;
  ic->ic_power_get_continue_pspoll = nullptr;
  ic->ic_power_set_mode = nullptr;
  ic->ic_power_get_state = nullptr;
  ic->ic_power_get_powersave = nullptr;
  ic->ic_power_offload_a = nullptr;
  ic->ic_power_offload_b = nullptr;
  ic->ic_power_force_sleep = nullptr;
  ic->ic_power_notify_state = nullptr;
}

VOID ol_cvn_power_ops_attach(ol_cvn_softc* scn) { scn->radio.ic_power_attach = PowerAttach; }
