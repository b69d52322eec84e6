// The radio's operation slots: their order, their stub defaults and the wrappers of single slots.
#include <cstddef>

#include "umac/core/radio.h"
#include "umac/core/vap.h"

// Expands the slot list twice: once into a table of name, offset and default, and once into a
// fill_stub call per slot that points stub-default slots at their stubs. Slots with other defaults
// are not written at all, so the record must start zeroed for the null tests to work. The wrappers
// read the slot at each call and give 0 or do nothing when it is null. Those that take a vap reach
// the radio through iv_ic, so both must be set.
#define IEEE80211_SLOT_INFO(name, type, fill) {#name, offsetof(ieee80211_radio, name), IEEE80211_SLOT_##fill},
const ieee80211_slot_info ieee80211_radio_slot_table[] = {
    IEEE80211_RADIO_WMM_OPS(IEEE80211_SLOT_INFO) IEEE80211_RADIO_OPS(IEEE80211_SLOT_INFO)};
#undef IEEE80211_SLOT_INFO
const ULONG ieee80211_radio_slot_count = ARRAYSIZE(ieee80211_radio_slot_table);

namespace {
// F is deduced from the slot, so the stub matches its signature without a cast. The switch is
// compiled whole for each F, so each stub named here must compile for void, integer and pointer
// results alike.
template <class F>
void fill_stub(F* slot, ieee80211_slot_default fill) {
  using S = ieee80211_stub<F>;
  switch (fill) {
    case IEEE80211_SLOT_EMPTY: *slot = &S::nothing; break;
    case IEEE80211_SLOT_ZERO: *slot = &S::zero; break;
    case IEEE80211_SLOT_NULLPTR: *slot = &S::null; break;
    case IEEE80211_SLOT_ONE: *slot = &S::one; break;
    case IEEE80211_SLOT_TWO: *slot = &S::two; break;
    case IEEE80211_SLOT_ALL_ONES: *slot = &S::all_ones; break;
    default: break;  // filled by offload control or the stack, or never
  }
}
}  // namespace

void ieee80211_radio_ops_set_defaults(ieee80211_radio* ic) {
#define IEEE80211_SLOT_FILL(name, type, fill) fill_stub(&ic->name, IEEE80211_SLOT_##fill);
  IEEE80211_RADIO_WMM_OPS(IEEE80211_SLOT_FILL)
  IEEE80211_RADIO_OPS(IEEE80211_SLOT_FILL)
#undef IEEE80211_SLOT_FILL
}

// ----- Wrappers -------------------------------------------------------------------------------------------------
int wlan_set_chan_time_quota(ieee80211_radio* ic, ULONG a, ULONG b, ULONG c, ULONG d) {
  if (ic == nullptr || ic->ic_set_chan_time_quota == nullptr) return 0;
  return ic->ic_set_chan_time_quota(ic, a, b, c, d);
}

int wlan_thermal_set_throttle_level(ieee80211_radio* ic, ULONG level) {
  // A filled slot is not enough: the radio must also report thermal support.
  if (ic == nullptr || !ic->ic_thermal_supported || ic->ic_thermal_set_throttle_level == nullptr) return 0;
  return ic->ic_thermal_set_throttle_level(ic, level);
}

int wlan_thermal_start(ieee80211_radio* ic) {
  if (ic == nullptr || !ic->ic_thermal_supported || ic->ic_thermal_start == nullptr) return 0;
  return ic->ic_thermal_start(ic);
}

int wlan_thermal_stop(ieee80211_radio* ic) {
  if (ic == nullptr || !ic->ic_thermal_supported || ic->ic_thermal_stop == nullptr) return 0;
  return ic->ic_thermal_stop(ic);
}

void wlan_pdev_tx_unpause(ieee80211_radio* ic) {
  if (ic != nullptr && ic->ic_pdev_tx_unpause_vdev != nullptr) ic->ic_pdev_tx_unpause_vdev(ic);
}

LONG wlan_get_channel_noise(ieee80211_vap* vap, USHORT channel, ULONG value) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_get_channel_noise == nullptr) return 0;
  // The record lives in this stack frame, so the slot's routine must not keep its address after it
  // returns.
  ieee80211_chan_noise rec{channel, value};
  return ic->ic_get_channel_noise(ic, &rec, 0);
}

void wlan_get_channel_stats(ieee80211_vap* vap, PVOID a, PVOID b, PVOID c, PVOID d) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_get_channel_stats != nullptr) ic->ic_get_channel_stats(ic, ic->ic_curchan, a, b, c);
}

ULONG wlan_query_radio_state(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_get_radio_state != nullptr ? ic->ic_get_radio_state(ic) : 0;
}

ULONG wlan_mhz2ieee(ieee80211_radio* ic, ULONG freq, ULONG flags) {
  if (ic == nullptr || ic->ic_mhz2ieee == nullptr) return 0;
  return ic->ic_mhz2ieee(ic, freq, flags);
}
