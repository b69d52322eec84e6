// Power-save wrappers over the radio's power-save slots.
#include "umac/core/power_save.h"

// Forwards power-save requests to function slots in the radio record and supplies an answer where
// a slot is empty. Attach, detach and the two notify-based calls test their slot themselves, while
// the getters and setters with a slot pass it, a fallback value and the vap to the small call
// helpers. The vap-level calls find their slot through the vap's iv_ic, so the vap must still be
// tied to a radio. The U-APSD and WMM settings bypass the slots and sit in the vap, and the policy
// getter reads the radio record. No lock is taken here.
void ieee80211_power_attach(ieee80211_radio* ic) {
  if (ic->ic_power_attach != nullptr) ic->ic_power_attach(ic);
}
void ieee80211_power_detach(ieee80211_radio* ic) {
  if (ic->ic_power_detach != nullptr) ic->ic_power_detach(ic);
}
void ieee80211_power_vattach(ieee80211_vap* vap, void* config) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_power_vattach == nullptr) return;
  // The slot takes the values themselves; a radio without a configuration gives zeros.
  ULONG c[10] = {};
  // A non-null config must offer ten readable ULONGs, 40 bytes, whatever type the caller holds
  // them in.
  if (config != nullptr) RtlCopyMemory(c, config, sizeof(c));
  ic->ic_power_vattach(vap, 1u, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
}
void ieee80211_power_vdetach(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_power_vdetach != nullptr) ic->ic_power_vdetach(vap);
}

LONG_PTR wlan_pwrsave_notify_state(ieee80211_vap* vap, ULONG state) {
  ieee80211_radio* ic = vap->iv_ic;
  // Both conditions are needed: the radio's notify setting and bit 1 of its power-save features. A
  // closed gate, an empty slot and a slot that answers 0 all look the same to the caller.
  if (ic->ic_ps_notify_config == 0 || (ic->ic_pwrsave_features & 0x2u) == 0) return 0;
  return ic->ic_power_notify_state != nullptr ? ic->ic_power_notify_state(ic, vap, state) : 0;
}

int wlan_config_keep_alive(ieee80211_vap* vap, ULONG enable, ULONG method, ULONG interval, const UCHAR* src_ip,
                           const UCHAR* dst_ip, const UCHAR* dst_mac) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_ps_notify_config == 0 || (ic->ic_pwrsave_features & 0x2u) == 0 || ic->ic_power_notify_state == nullptr)
    return 0;
  // The zero initialisation is what makes a null address arrive as zeros. The request lives on
  // this stack frame, so the slot must copy whatever it needs after returning.
  ieee80211_keepalive_req req{};
  req.enable = (UCHAR)enable;
  req.method = method;
  req.interval = interval;
  if (src_ip != nullptr) RtlCopyMemory(req.src_ip, src_ip, sizeof(req.src_ip));
  if (dst_ip != nullptr) RtlCopyMemory(req.dst_ip, dst_ip, sizeof(req.dst_ip));
  if (dst_mac != nullptr) RtlCopyMemory(req.dst_mac, dst_mac, sizeof(req.dst_mac));
  // This is the slot that wlan_pwrsave_notify_state calls with a state number; here its third
  // argument is the address of the request.
  return (int)ic->ic_power_notify_state(ic, vap, &req);
}

namespace {
// The slot when set, else the default.
LONG_PTR call(ieee80211_op_generic slot, LONG_PTR fallback, ieee80211_vap* vap) {
  return slot != nullptr ? slot(vap) : fallback;
}
LONG_PTR call(ieee80211_op_generic slot, LONG_PTR fallback, ieee80211_vap* vap, ULONG a) {
  return slot != nullptr ? slot(vap, a) : fallback;
}
LONG_PTR call(ieee80211_op_generic slot, LONG_PTR fallback, ieee80211_vap* vap, ULONG a, ULONG b) {
  return slot != nullptr ? slot(vap, a, b) : fallback;
}
// Fallback of the four pspoll and zero-power setters. Being non-zero, it keeps an empty slot apart
// from a slot that answered 0; wlan_set_powersave and wlan_pwrsave_force_sleep fall back to 0
// instead.
constexpr LONG_PTR kNotSet = 0x3FFFFFFF;
}  // namespace

LONG_PTR wlan_get_powersave(ieee80211_vap* vap) { return call(vap->iv_ic->ic_power_get_powersave, 0, vap); }
LONG_PTR wlan_pwrsave_get_state(ieee80211_vap* vap) { return call(vap->iv_ic->ic_power_get_state, 0, vap); }
LONG_PTR wlan_pwrsave_get_power_status(ieee80211_vap* vap) { return call(vap->iv_ic->ic_power_get_policy, 16, vap); }
LONG_PTR wlan_set_powersave(ieee80211_vap* vap, ULONG mode) { return call(vap->iv_ic->ic_power_set_mode, 0, vap, mode); }
LONG_PTR wlan_pwrsave_force_sleep(ieee80211_vap* vap, ULONG enable) {
  return call(vap->iv_ic->ic_power_force_sleep, 0, vap, enable);
}
LONG_PTR wlan_pwrsave_get_pspoll(ieee80211_vap* vap, ULONG arg) { return call(vap->iv_ic->ic_power_get_pspoll, 0, vap, arg); }
LONG_PTR wlan_pwrsave_get_continue_pspoll(ieee80211_vap* vap, ULONG arg) {
  return call(vap->iv_ic->ic_power_get_continue_pspoll, 1, vap, arg);
}
LONG_PTR wlan_pwrsave_get_zpower(ieee80211_vap* vap, ULONG arg) {
  return call(vap->iv_ic->ic_power_get_zero_power, 0, vap, arg);
}
LONG_PTR wlan_pwrsave_get_zpower_pscount(ieee80211_vap* vap, ULONG arg) {
  return call(vap->iv_ic->ic_power_get_zero_power_ps_count, 0, vap, arg);
}
LONG_PTR wlan_pwrsave_set_pspoll(ieee80211_vap* vap, ULONG a, ULONG b) {
  return call(vap->iv_ic->ic_power_set_pspoll, kNotSet, vap, a, b);
}
LONG_PTR wlan_pwrsave_set_continue_pspoll(ieee80211_vap* vap, ULONG a, ULONG b) {
  return call(vap->iv_ic->ic_power_set_continue_pspoll, kNotSet, vap, a, b);
}
LONG_PTR wlan_pwrsave_set_zpower(ieee80211_vap* vap, ULONG a, ULONG b) {
  return call(vap->iv_ic->ic_power_set_zero_power, kNotSet, vap, a, b);
}
LONG_PTR wlan_pwrsave_set_zpower_pscount(ieee80211_vap* vap, ULONG a, ULONG b) {
  return call(vap->iv_ic->ic_power_set_zero_power_ps_count, kNotSet, vap, a, b);
}

UCHAR wlan_get_uapsd(ieee80211_vap* vap) { return vap->iv_uapsd; }
int wlan_set_uapsd(ieee80211_vap* vap, UCHAR flags) {
  // Keeps the low four bits only: 0x1F is stored as 0x0F, and the result is still 0.
  vap->iv_uapsd = (UCHAR)(flags & 0x0F);
  return 0;
}
UCHAR wlan_get_wmm_pwrsave(ieee80211_vap* vap) { return vap->iv_wmm_pwrsave; }
int wlan_set_wmm_pwrsave(ieee80211_vap* vap, UCHAR value) {
  vap->iv_wmm_pwrsave = value;
  return 0;
}
ULONG ieee80211_get_pwrsave_policy(ieee80211_radio* ic) { return ic->ic_pwrsave_policy; }
