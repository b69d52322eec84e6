// Device (radio-wide) parameters 1 to 28 and the radio-wide settings: the pending channel switch, the transmit-power
// limit, WMM parameters, debug masks, desired SSIDs and HESSIDs, radio capabilities and two data-path settings.
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"

namespace {
// The top bit is clear, so this is a positive NTSTATUS and NT_SUCCESS holds for it. A caller
// notices a refusal only by comparing the result with STATUS_SUCCESS.
constexpr NTSTATUS kRefused = (NTSTATUS)0x3FFFFFF3;

// Callback for ieee80211_iterate_node, which hands the radio back through `arg`. The slot is
// optional, so it is tested for each node.
void clear_addba_response(void* arg, ieee80211_node* ni) {
  auto* ic = (ieee80211_radio*)arg;
  if (ic->ic_addba_clearresponse != nullptr) ic->ic_addba_clearresponse(ni);
}

// Radio parameters 10, 11, 12 and 27 go to their own slots.
struct slot_pair {
  // Either pointer may be null when the radio does not fill that slot; whoever uses the pair tests
  // it before the call.
  ieee80211_op_dev_param_set set;
  ieee80211_op_radio_get get;
};
// The setter and the getter both ask here before their own switch, so these four ids need no case
// there. On false, `out` is left unwritten and must not be read.
bool param_slots(ieee80211_radio* ic, ULONG id, slot_pair* out) {
  switch (id) {
    case 10: *out = {ic->ic_set_dev_param_10, ic->ic_get_dev_param_10}; return true;
    case 11: *out = {ic->ic_set_dev_param_11, ic->ic_get_dev_param_11}; return true;
    case 12: *out = {ic->ic_set_dev_param_12, ic->ic_get_dev_param_12}; return true;
    case 27: *out = {ic->ic_set_dev_param_27, ic->ic_get_dev_param_27}; return true;
    default: return false;
  }
}

// The country record ic_get_country_info fills: its first field is the 16-bit country code.
typedef struct country_info {
  // The two fields together give the slot a 32-byte buffer; only the code is read back, by
  // parameter 19.
  USHORT country_code;
  UCHAR rest[30];
} country_info;
}  // namespace

// STATUS_SUCCESS does not prove that something changed: an id outside the accepted set is only
// logged, and a missing slot is passed over in silence. kRefused marks read-only ids, values out
// of range and missing capabilities.
NTSTATUS wlan_set_device_param(ieee80211_radio* ic, ULONG id, ULONG value) {
  // 28 can be read but not set, so it ends here together with 0 and 26.
  if (id < 1 || id > 27 || id == 26) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Error: invalid param=%d.\n", "wlan_set_device_param",
                         (int)id);
    return STATUS_SUCCESS;
  }
  slot_pair slots;
  if (param_slots(ic, id, &slots)) {
    // These setters take two value arguments, and both get the same number.
    if (slots.set != nullptr) slots.set(ic, value, value);
    return STATUS_SUCCESS;
  }
  switch (id) {
    // Read-only ids: the getter reports the hardware chain masks for 1 and 2 and the country code
    // for 19.
    case 1:
    case 2:
    case 19: return kRefused;
    // 3 and 5 share the transmit mask, 4 and 6 the receive mask. The optional check sees the id
    // and the full value first, and a nonzero answer leaves the old mask in place. What is stored
    // is the low byte: 0x103 becomes 0x03.
    case 3:
    case 5:
    case 4:
    case 6:
      if (ic->ic_dev_param_check != nullptr && ic->ic_dev_param_check(ic, id, value) != 0) return kRefused;
      if (id == 3 || id == 5)
        ic->ic_tx_chainmask = (UCHAR)value;
      else
        ic->ic_rx_chainmask = (UCHAR)value;
      return STATUS_SUCCESS;
    // Kept multiplied by ic_intval, and the getter divides it out again: with an interval of 15, a
    // value of 20 is stored as 300 and reads back as 20. The product has to fit 16 bits for that
    // to hold.
    case 7: ic->ic_inact_time = (USHORT)(ic->ic_intval * value); return STATUS_SUCCESS;
    case 8:
      // Tested on the full ULONG, before the cast: 256 would otherwise be cut to 0 and pass as a
      // valid mode.
      if (value > 2) return kRefused;
      ic->ic_protmode = (UCHAR)value;
      return STATUS_SUCCESS;
    case 9: ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_DEVPARAM9, value != 0); return STATUS_SUCCESS;
    case 13:
      if (value > 2) return kRefused;
      if (ic->ic_set_protmode != nullptr) ic->ic_set_protmode(ic, value);
      return STATUS_SUCCESS;
    case 14:
      if (value > 1) return kRefused;
      if (ic->ic_set_dev_param_14 != nullptr) ic->ic_set_dev_param_14(ic, value);
      return STATUS_SUCCESS;
    case 15:
      if (ic->ic_set_pdev_option != nullptr) ic->ic_set_pdev_option(ic, value);
      return STATUS_SUCCESS;
    case 16:
      if (ic->ic_set_dev_param_16 != nullptr) ic->ic_set_dev_param_16(ic, value);
      return STATUS_SUCCESS;
    case 17: ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_DEVPARAM17, value != 0); return STATUS_SUCCESS;
    // The new value is stored before the walk over the nodes, so it is already in place when
    // ic_addba_clearresponse runs for each of them.
    case 18:
      ic->ic_dev_param18 = (UCHAR)value;
      ieee80211_iterate_node(ic, clear_addba_response, ic);
      return STATUS_SUCCESS;
    // The result is kRefused for every value; the capability bit decides only whether the reason
    // is logged.
    case 20:
      if (value != 0 && (ic->ic_radio_hwcaps & IEEE80211_HWCAP_MCC) == 0)
        ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr,
                             "%s: Unable to enable Multi-Channel Scheduling since device/driver don't support it.\n",
                             "wlan_set_device_param");
      return kRefused;
    case 21: ic->ic_dev_param21 = value; return STATUS_SUCCESS;
    // Turning P2P off needs no capability; turning it on does, and a refusal leaves the flag as it
    // was.
    case 22:
      if (value == 0) {
        ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_P2P);
        return STATUS_SUCCESS;
      }
      if ((ic->ic_radio_hwcaps & IEEE80211_HWCAP_P2P) == 0) {
        ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr,
                             "%s: Unable to enable P2P since device/driver don't support it.\n", "wlan_set_device_param");
        return kRefused;
      }
      ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_P2P);
      return STATUS_SUCCESS;
    case 23: ic->ic_radio_flags_ext2.assign(0x800u, value != 0); return STATUS_SUCCESS;
    case 24: ic->ic_radio_flags_ext2.assign(IEEE80211_FEXT2_CSA_ON_SET_CHANNEL, value != 0); return STATUS_SUCCESS;
    case 25: ic->ic_dev_param25 = (UCHAR)value; return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
  }
}

// Zero is ambiguous: it can be the real value, a slot the radio does not fill, or an id with no
// case here, such as 5, 6 and 20, which the setter does know. Nothing is logged for an unknown id.
ULONG wlan_get_device_param(ieee80211_radio* ic, ULONG id) {
  slot_pair slots;
  if (param_slots(ic, id, &slots)) return slots.get != nullptr ? slots.get(ic) : 0;
  switch (id) {
    case 1: return ic->ic_tx_chainmask_hw;
    case 2: return ic->ic_rx_chainmask_hw;
    case 3: return ic->ic_tx_chainmask;
    case 4: return ic->ic_rx_chainmask;
    // Undoes the multiplication done when parameter 7 is set; the test keeps an interval of zero
    // from dividing by zero.
    case 7: return ic->ic_intval != 0 ? ic->ic_inact_time / ic->ic_intval : 0;
    case 8: return ic->ic_protmode;
    case 9: return (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DEVPARAM9) ? 1 : 0;
    case 13: return ic->ic_get_protmode != nullptr ? ic->ic_get_protmode(ic) : 0;
    case 14: return ic->ic_get_dev_param_14 != nullptr ? ic->ic_get_dev_param_14(ic) : 0;
    // The read goes through a slot of its own, while the setter for 15 uses ic_set_pdev_option.
    case 15: return ic->ic_get_dev_param_15 != nullptr ? ic->ic_get_dev_param_15(ic) : 0;
    case 16: return ic->ic_get_dev_param_16 != nullptr ? ic->ic_get_dev_param_16(ic) : 0;
    case 17: return (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_DEVPARAM17) ? 1 : 0;
    case 18: return ic->ic_dev_param18;
    case 19: {
      // Zeroed first, so a radio without the slot reports country code 0 and not stack contents.
      country_info info{};
      if (ic->ic_get_country_info != nullptr) ic->ic_get_country_info(ic, &info);
      return info.country_code;
    }
    case 21: return ic->ic_dev_param21;
    case 22: return (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_P2P) ? 1 : 0;
    case 23: return (ic->ic_radio_flags_ext2 & 0x800u) ? 1 : 0;
    case 24: return (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_CSA_ON_SET_CHANNEL) ? 1 : 0;
    case 25: return ic->ic_dev_param25;
    case 28: return ic->ic_get_dev_param_28 != nullptr ? (ULONG)ic->ic_get_dev_param_28(ic) : 0;
    default: return 0;
  }
}

// Checks that the channel exists, then arms the switch for the beacon update to carry out. The
// result is 0 on every path, so a failed lookup shows only in the log and in a null
// ic_chanswitch_target.
int wlan_set_chanswitch(ieee80211_vap* vap, UCHAR chan, UCHAR count, UCHAR width) {
  ieee80211_radio* ic = vap->iv_ic;
  const ULONG freq = ieee80211_ieee2mhz(chan, 0);
  ieee80211_channel* target = nullptr;
  // Width 0 keeps the current channel's flags: the lookup only proves that such a channel exists,
  // and `target` stays null even when it succeeds.
  if (width == 0) {
    const ULONG flags = ic->ic_curchan != nullptr ? ic->ic_curchan->ic_flags : 0;
    if (ieee80211_find_channel(ic, freq, flags) == nullptr) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s(): Channel capabilities do not match, chan flags 0x%x\n",
                           "wlan_set_chanswitch", (unsigned)flags);
      // Only the target is dropped; the channel number, the count and the IEEE80211_F_CHANSWITCH
      // flag keep what they held.
      NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
      ic->ic_chanswitch_target = nullptr;
      NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
      return 0;
    }
  } else if (width == 20 || width == 40 || width == 80) {
    const ULONG g5 = IEEE80211_CHAN_5GHZ;
    if (width == 20) {
      target = ieee80211_find_channel(ic, freq, g5 | IEEE80211_CHAN_VHT20);
    } else if (width == 40) {
      // A 40 MHz channel has its second half above or below it. Channel 36 pairs upwards with 40,
      // so a request for 40 needs the second lookup, for the MINUS form.
      target = ieee80211_find_channel(ic, freq, g5 | IEEE80211_CHAN_VHT40PLUS);
      if (target == nullptr) target = ieee80211_find_channel(ic, freq, g5 | IEEE80211_CHAN_VHT40MINUS);
    } else {
      target = ieee80211_find_channel(ic, freq, g5 | IEEE80211_CHAN_VHT80);
    }
    if (target == nullptr) {
      // Category 63 is IEEE80211_MSG_ANY, so this prints only if the vap has some debug category
      // enabled; the message for width 0 is not tied to the mask.
      IEEE80211_DPRINTF(vap, 63, "%s(): Channel capabilities do not match, chan flags 0x%x\n", "wlan_set_chanswitch",
                        0u);
      NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
      ic->ic_chanswitch_target = nullptr;
      NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
      return 0;
    }
  }
  // The radio's switch state, shared with every vap's beacon update: an announced switch takes it over from an
  // extended one, as the radar path's does.
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_chanswitch_drop_extended(ic, nullptr);
  ic->ic_chanswitch_target = target;
  // Without a target the old width stays in the field, so it says nothing about a switch armed
  // with width 0.
  if (target != nullptr) ic->ic_chanswitch_width = width;
  ic->ic_chanswitch_chan = chan;
  ic->ic_chanswitch_count = count;
  // Set under the same lock as the fields it announces, so code holding the lock does not see the
  // flag with a half-written switch.
  ic->ic_radio_flags.set(IEEE80211_F_CHANSWITCH);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  return 0;
}

// A limit below 1 removes the limit; a positive one needs the radio's capability. ic_set_txpower
// is called twice each time, with its last argument 1 and then 0, so the two settings stay equal.
NTSTATUS wlan_set_txpower_limit(ieee80211_radio* ic, LONG limit) {
  if (limit < 1) {
    // The flag remembers that a limit was set. Without it there is nothing to undo, and the radio
    // is not touched.
    if (ic->ic_radio_flags & IEEE80211_F_TXPOW_LIMIT) {
      if (ic->ic_set_txpower != nullptr) {
        ic->ic_set_txpower(ic, 100, 100, 1);
        ic->ic_set_txpower(ic, 100, 100, 0);
      }
      ic->ic_radio_flags.clear(IEEE80211_F_TXPOW_LIMIT);
    }
    return STATUS_SUCCESS;
  }
  if ((ic->ic_radio_caps & IEEE80211_C_TXPOW_LIMIT) == 0) return (NTSTATUS)0xC000000D;
  if (ic->ic_set_txpower != nullptr) {
    // The slot takes twice the limit: 17 is passed as 34. The 100 used for removal is passed as it
    // is and equals a limit of 50.
    ic->ic_set_txpower(ic, (ULONG)(2 * limit), (ULONG)(2 * limit), 1);
    ic->ic_set_txpower(ic, (ULONG)(2 * limit), (ULONG)(2 * limit), 0);
  }
  ic->ic_radio_flags.set(IEEE80211_F_TXPOW_LIMIT);
  return STATUS_SUCCESS;
}

// `bss` chooses between the set for the BSS and the radio's own channel set, and `ac` indexes four
// entries in each. Parameter 4 exists only for the BSS and 5 only for the channel set. A parameter
// above 5 is ignored with success, but only after `ac` has passed its check.
NTSTATUS wlan_set_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, ULONG value) {
  if (ac > 3) return (NTSTATUS)0xC000000D;
  if (param > 5) return STATUS_SUCCESS;
  if (param == 4 && !bss) return (NTSTATUS)0xC000000D;
  if (param == 5 && bss) return (NTSTATUS)0xC000000D;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_wme_state* w = &ic->ic_wme;
  auto apply = [&](ieee80211_wme_ac* a) {
    switch (param) {
      case 0: a->logcwmin = (UCHAR)value; break;
      case 1: a->logcwmax = (UCHAR)value; break;
      case 2: a->aifsn = (UCHAR)value; break;
      // 802.11 counts the TXOP limit in units of 32 microseconds. 3008 is stored as 94 and reads
      // back as 3008; 100 is stored as 3 and reads back as 96.
      case 3: a->txoplimit = (USHORT)(value / 32); break;
      case 4: a->acm = (UCHAR)value; break;
      case 5: a->noackpolicy = (UCHAR)value; break;
    }
  };
  if (bss) {
    apply(&w->wme_bss_params[ac]);
    // With flag bit 0 set, the configured value changes but the effective one stays, so the two
    // BSS sets may differ.
    if ((w->wme_flags & 0x1u) == 0) apply(&w->wme_bss_eff[ac]);
  } else {
    apply(&w->wme_chan_params[ac]);
    apply(&w->wme_chan_eff[ac]);
  }
  // Called after the tables are written, so the slot finds the new values in ic_wme.
  if (ic->ic_wmm_update != nullptr) ic->ic_wmm_update(ic);
  return STATUS_SUCCESS;
}

// Reads the configured sets, not the effective ones, so a BSS value may not be the one in force.
// `*value` is 0 on failure and also for a parameter above 5, which still returns success.
NTSTATUS wlan_get_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, PULONG value) {
  *value = 0;
  if (ac > 3) return (NTSTATUS)0xC000000D;
  if (param == 4 && !bss) return (NTSTATUS)0xC000000D;
  if (param == 5 && bss) return (NTSTATUS)0xC000000D;
  const ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
  const ieee80211_wme_ac& a = bss ? w->wme_bss_params[ac] : w->wme_chan_params[ac];
  switch (param) {
    case 0: *value = a.logcwmin; break;
    case 1: *value = a.logcwmax; break;
    case 2: *value = a.aifsn; break;
    case 3: *value = (ULONG)a.txoplimit * 32; break;
    case 4: *value = a.acm; break;
    case 5: *value = a.noackpolicy; break;
    default: break;
  }
  return STATUS_SUCCESS;
}

// Bit 63 is worked out here and the caller's own is ignored: mask 0x1 becomes 0x8000000000000001,
// and a mask with only bit 63 becomes 0. The radio's mask is overwritten too, so the last vap to
// call this decides it, while other vaps keep theirs.
int wlan_set_debug_mask(ieee80211_vap* vap, ULONGLONG mask) {
  const ULONGLONG low = mask & ~(1ULL << 63);
  const ULONGLONG any = low != 0 ? (1ULL << 63) : 0;
  vap->iv_debug = low | any;
  vap->iv_ic->ic_debug = low | any;
  return 0;
}

NTSTATUS wlan_set_desired_ssidlist(ieee80211_vap* vap, ULONG count, const ieee80211_ssid_entry* list) {
  // Tested before the first copy, so a list that is too long leaves the stored one intact.
  if (count > IEEE80211_DES_SSID_COUNT) return (NTSTATUS)0x80000005;
  for (ULONG i = 0; i < count; ++i) {
    // An entry holds at most 32 bytes: a longer SSID is cut to what the entry holds.
    ieee80211_ssid_entry e{};
    e.len = list[i].len <= sizeof(e.ssid) ? list[i].len : (ULONG)sizeof(e.ssid);
    RtlCopyMemory(e.ssid, list[i].ssid, e.len);
    RtlCopyMemory(vap->iv_des_ssid[i], &e, sizeof(e));
  }
  vap->iv_des_nssid = (UCHAR)count;
  return STATUS_SUCCESS;
}

// `capacity` counts entries, not bytes. A negative result is a failure with nothing copied;
// otherwise the result is the number of entries written, 0 for an empty list.
NTSTATUS wlan_get_desired_ssidlist(ieee80211_vap* vap, ieee80211_ssid_entry* out, ULONG capacity) {
  if (capacity < vap->iv_des_nssid) return (NTSTATUS)0x80000005;
  for (ULONG i = 0; i < vap->iv_des_nssid; ++i) RtlCopyMemory(&out[i], vap->iv_des_ssid[i], sizeof(out[i]));
  return (NTSTATUS)vap->iv_des_nssid;
}

// Hands out a pointer into the vap's own table, not a copy: the entry changes with the next
// wlan_set_desired_ssidlist and must not be freed.
NTSTATUS wlan_get_desired_ssid(ieee80211_vap* vap, ULONG index, ieee80211_ssid_entry** out) {
  // Entries 0 to count-1 are the list; the entry at `count` is the empty one behind it.
  if (index > vap->iv_des_nssid || index >= IEEE80211_DES_SSID_COUNT) return (NTSTATUS)0x80000005;
  *out = (ieee80211_ssid_entry*)vap->iv_des_ssid[index];
  return STATUS_SUCCESS;
}

// `identifiers` holds `count` addresses of 6 bytes back to back. The old list is wiped before the
// count is checked, so a list that is too long leaves an empty one behind, unlike the SSID setter.
NTSTATUS wlan_set_desired_hessid(ieee80211_vap* vap, ULONG count, const UCHAR* identifiers) {
  RtlZeroMemory(vap->iv_des_hessid, sizeof(vap->iv_des_hessid));
  if (count > IEEE80211_DES_SSID_COUNT) {
    vap->iv_hessid_count = 0;
    return (NTSTATUS)0x80000005;
  }
  // An empty list may come without one.
  if (count != 0) RtlCopyMemory(vap->iv_des_hessid, identifiers, count * IEEE80211_ADDR_LEN);
  vap->iv_hessid_count = count;
  return STATUS_SUCCESS;
}

// An empty list and an index past the end give different codes. On success `*out` points into the
// vap's table, which the next wlan_set_desired_hessid overwrites.
NTSTATUS wlan_get_desired_hessid(ieee80211_vap* vap, ULONG index, UCHAR** out) {
  if (vap->iv_hessid_count == 0) return (NTSTATUS)0xC000009A;
  if (index >= vap->iv_hessid_count) return (NTSTATUS)0x80000005;
  *out = vap->iv_des_hessid[index];
  return STATUS_SUCCESS;
}

ULONG wlan_get_desired_hessid_count(ieee80211_vap* vap) { return vap->iv_hessid_count; }

// The output is cleared first, so a vap without a BSS node yields length 0. A 32-byte SSID fills
// the array with no terminator, so readers must go by `len`.
VOID wlan_get_bss_ssid(ieee80211_vap* vap, ieee80211_ssid_entry* out) {
  RtlZeroMemory(out, sizeof(*out));
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  out->len = bss->ni_esslen <= sizeof(out->ssid) ? bss->ni_esslen : (ULONG)sizeof(out->ssid);
  RtlCopyMemory(out->ssid, bss->ni_essid, out->len);
  // Gives back the reference taken by ieee80211_ref_bss_node; a return added between the two calls
  // would leak it.
  ieee80211_free_node(bss);
}

// Each answer is reduced to 0 or 1, whichever bit it comes from. An unknown selector reads as 0,
// the same as a missing capability.
ULONG wlan_get_radio_capability(ieee80211_radio* ic, ULONG selector) {
  switch (selector) {
    case 0: return (ic->ic_radio_caps & 0x4000u) ? 1 : 0;
    case 1: return (ic->ic_radio_caps & 0x40000u) ? 1 : 0;
    case 2: return ic->ic_multi_domain_capable != 0 ? 1 : 0;
    case 3: return (ic->ic_radio_caps & IEEE80211_C_WMM) ? 1 : 0;
    case 4: return (ic->ic_radio_caps & IEEE80211_C_UAPSD) ? 1 : 0;
    case 5: return (ic->ic_radio_hwcaps & 0x8u) ? 1 : 0;
    case 6: return (ic->ic_radio_hwcaps & 0x10u) ? 1 : 0;
    case 7: return (ic->ic_radio_hwcaps & 0x40u) ? 1 : 0;
    default: return 0;
  }
}

VOID wlan_node_stop_dhcp(ieee80211_vap* vap) {
  // The reference keeps the BSS node valid during the call and is released right after; without a
  // BSS node nothing happens.
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_node_stop_dhcp(bss);
    ieee80211_free_node(bss);
  }
}

// One node with this flag bit lowers the limit for the whole vap, and nothing here raises it again
// when the node is gone.
VOID wlan_txrx_check_specail_flag(ieee80211_vap* vap, ieee80211_node* ni) {
  if (vap == nullptr || ni == nullptr) return;
  if (ni->ni_flags & 0x40000000u) {
    ieee80211_dprintf_nv(1, IEEE80211_MSG_ANY, nullptr, "%s(): set max_amsdu to 1 to disable AMSDU\n",
                         "wlan_txrx_check_specail_flag");
    vap->iv_amsdu_limit = 1;
  }
}

// Writes the same field as the check above without a range test, so whichever of the two runs last
// decides the limit.
VOID wlan_txrx_set_vdev_param(ieee80211_vap* vap, ULONG value) {
  if (vap != nullptr) vap->iv_amsdu_limit = value;
}
