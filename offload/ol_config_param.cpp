// Radio-wide configuration by parameter number: each number maps to a stored device value, a radio parameter of
// the firmware, a transmit-beamforming sub-parameter or a radio slot.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_softc.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "umac/core/vap.h"

namespace {

constexpr ULONG kInvalid = (ULONG)STATUS_INVALID_PARAMETER;  // 0xC000000D
constexpr ULONG kBusy = 0x3FFFFFF3u;
// The low half, 8, is the number of bytes after the header: the sub-parameter and the value.
constexpr ULONG kTxbfHeader = 0x00BD0008u;

// The DCS threshold a parameter number names (32 and 34 to 39), as an index into the seven thresholds kept in the
// order the bring-up sets them (500, 300, 1000, 30, 50, 6, 10).
int DcsThreshold(int n) {
  // For example, 35 gives index 0 (500) and 34 gives index 1 (300). Number 33 is no threshold, and
  // both the getter and the setter end up refusing it.
  switch (n) {
    case 32: return 3;
    case 34: return 1;
    case 35: return 0;
    case 36: return 2;
    case 37: return 4;
    case 38: return 5;
    case 39: return 6;
    default: return -1;
  }
}

ULONG SetParam(ol_cvn_softc* scn, ULONG param, ULONG value) {
  return wmi_unified_pdev_set_param(scn->wmi_handle, param, value);
}

// A chain mask: 0 restores the supported mask, the current value changes nothing, a wider one is refused.
ULONG SetChainMask(ol_cvn_softc* scn, UCHAR* current, ULONG supported, ULONG param, ULONG value) {
  if (value == 0) {
    // Sent even when the supported mask is already current. The stored mask changes only after the
    // send succeeds, so a failure leaves the old one for the getter to report.
    ULONG status = SetParam(scn, param, supported);
    if (status == 0) *current = (UCHAR)supported;
    return status;
  }
  if (value == *current) return 0;
  // The masks are compared as numbers: with 0x3 supported, 0x1 and 0x2 pass and 0x4 is refused.
  if (value > supported) {
    OL_LOG("ERROR - value is greater than supported chainmask 0x%x \n", supported);
    return kInvalid;
  }
  ULONG status = SetParam(scn, param, value);
  if (status == 0) *current = (UCHAR)value;
  return status;
}

// A byte switched by a radio parameter: the same value changes nothing; stored on success.
ULONG SetByte(ol_cvn_softc* scn, UCHAR* byte, ULONG param, ULONG value) {
  // Reducing the value to 0 or 1 first makes 1 and 5 the same setting, so a switch already on is
  // not sent again.
  const UCHAR v = value != 0 ? 1 : 0;
  if (v == *byte) return 0;
  ULONG status = SetParam(scn, param, v);
  if (status == 0) *byte = v;
  return status;
}

// Used for numbers 51 to 71. The command is three words, 12 bytes, and a failed allocation is
// reported as an invalid parameter.
ULONG SendTxbf(ol_cvn_softc* scn, ULONG sub, ULONG value) {
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 12);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "ol_cvn_set_config_param");
    return kInvalid;
  }
  const ULONG words[3] = {kTxbfHeader, sub, value};
  std::memcpy(buf->data, words, sizeof(words));
  return wmi_unified_cmd_send(scn->wmi_handle, buf, sizeof(words), WMI_TXBF_CMDID);
}

}  // namespace

// The middle argument is ignored; only the value goes to the firmware, behind a header announcing
// its 4 bytes.
ULONG wmi_unified_wlan_profile_enable(wmi_handle* wmi, ULONG, ULONG value) {
  wmi_buf_t buf = wmi_buf_alloc(wmi, 8);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "wmi_unified_wlan_profile_enable");
    return 0xFFFFFFFFu;
  }
  const ULONG words[2] = {WMITLV_SET_HDR(0x84, 4), value};
  std::memcpy(buf->data, words, sizeof(words));
  return wmi_unified_cmd_send(wmi, buf, sizeof(words), WMI_WLAN_PROFILE_TRIGGER_CMDID);
}

// Answers from the values kept on the host without querying the firmware here, except number 85,
// which goes through a radio slot. An unknown number returns kInvalid and leaves the output
// unwritten.
ULONG ol_cvn_get_config_param(ol_cvn_softc* scn, int n, ULONG* out) {
  ieee80211_radio* ic = &scn->radio;
  const int dcs = DcsThreshold(n);
  if (dcs >= 0) {
    *out = scn->dcs.thresholds[dcs];
    return 0;
  }
  switch (n) {
    case 1: *out = ic->ic_tx_chainmask; return 0;
    case 2: *out = ic->ic_rx_chainmask; return 0;
    case 26: *out = scn->pdev_param7_shadow; return 0;
    case 27: *out = scn->arp_ac_override; return 0;
    case 28: *out = scn->txpowlimit2G; return 0;
    case 29: *out = scn->txpowlimit5G; return 0;
    case 30: *out = scn->txpower_scale; return 0;
    // Only the low four bits are the setting; the same byte also carries the OL_DCS_RUNNING mark,
    // which must not leak to the caller.
    case 31: *out = scn->dcs.enable & 0xFu; return 0;
    case 40: *out = scn->dcs.debug; return 0;
    case 44: *out = scn->ani_ofdm_level; return 0;
    case 45: *out = scn->ani_cck_level; return 0;
    case 46: *out = scn->proxy_sta; return 0;
    case 47: *out = scn->dyn_tx_chain; return 0;
    case 48: *out = scn->test_stamp; return 0;
    case 73: *out = scn->stats_update_period; return 0;
    case 75: *out = scn->burst_dur; return 0;
    case 76: *out = scn->burst_enable; return 0;
    case 77: *out = scn->hw_subversion; return 0;
    // Gives the first four bytes of the board data as one word; the copy needs no alignment.
    case 78: std::memcpy(out, scn->board_data_info, sizeof(ULONG)); return 0;
    case 79: *out = scn->fw_build_version; return 0;
    case 83: *out = scn->extra_setting; return 0;
    case 85: return ic->ic_get_current_ctl != nullptr ? (ULONG)ic->ic_get_current_ctl(ic, out) : kInvalid;
    default: return kInvalid;
  }
}

// Number ranges are tried first, then the DCS thresholds, then the single cases. Some numbers are
// only stored, some only sent, and some both, so a new number needs a matching getter case only if
// its value is kept.
ULONG ol_cvn_set_config_param(ol_cvn_softc* scn, int n, const ULONG* value) {
  ieee80211_radio* ic = &scn->radio;
  const ULONG v = *value;
  if (n >= 11 && n <= 20) {
    // A table because the mapping is not a plain offset: 11 to 16 become 15 to 20, but 17 becomes
    // 23, 18 becomes 21, 19 becomes 22 and 20 becomes 24.
    static const ULONG kParams[10] = {15, 16, 17, 18, 19, 20, 23, 21, 22, 24};
    return SetParam(scn, kParams[n - 11], v);
  }
  // Numbers 22 to 25 become firmware parameters 26 to 29.
  if (n >= 22 && n <= 25) return SetParam(scn, (ULONG)n + 4, v);
  // Sub-parameter 1 is skipped: 51 gives 0, 52 gives 2 and 71 gives 21.
  if (n >= 51 && n <= 71) return SendTxbf(scn, n == 51 ? 0 : (ULONG)n - 50, v);
  const int dcs = DcsThreshold(n);
  if (dcs >= 0) {
    // Kept on the host only; no command is sent here.
    scn->dcs.thresholds[dcs] = v;
    return 0;
  }
  switch (n) {
    case 1:
      return SetChainMask(scn, &ic->ic_tx_chainmask, scn->wlan_resource_config.tx_chain_mask,
                          WMI_PDEV_PARAM_TX_CHAIN_MASK, v);
    case 2:
      return SetChainMask(scn, &ic->ic_rx_chainmask, scn->wlan_resource_config.rx_chain_mask,
                          WMI_PDEV_PARAM_RX_CHAIN_MASK, v);
    case 7: case 8: case 9: return SetParam(scn, (ULONG)n + 4, v);
    case 10: return wmi_unified_wlan_profile_enable(scn->wmi_handle, 0x10001, v);
    case 21:
      OL_LOG("[SoC Power] %s(%d): Set OL_CVN_PARAM_DSLEEP_ENABLE, value=0x%x \n", "ol_cvn_set_config_param", __LINE__,
             v);
      return SetParam(scn, 25, v);
    case 26: return SetByte(scn, &scn->pdev_param7_shadow, 7, v);
    case 27:
      if ((signed char)(v & 0xFF) < 0 || v > 3) return kInvalid;
      scn->arp_ac_override = (UCHAR)v;
      return SetParam(scn, 35, v);
    case 28:
    case 29:
      if (ic->ic_set_txpower != nullptr) {
        // A value of 0 asks for the adapter's maximum power. The last argument selects the band: 1
        // for the 2 GHz limit (28), 0 for the 5 GHz one (29).
        ic->ic_set_txpower(ic, v != 0 ? v : scn->max_tx_power, 0, n == 28 ? 1u : 0u);
      }
      return 0;
    case 30:
      if (v > 4) return kInvalid;
      scn->txpower_scale = v;
      return SetParam(scn, 5, v);
    case 31: {
      const UCHAR mask = scn->dcs.enable & 0xFu;
      if (v == mask) return 0;
      // A mask that is set while the running mark is clear refuses a change until the two agree
      // again.
      if (mask != 0 && !(scn->dcs.enable & OL_DCS_RUNNING)) return kBusy;
      ULONG status = SetParam(scn, 36, v);
      if (status == 0) {
        // Keeps the running mark and replaces only the four mask bits, and only once the firmware
        // has taken the value.
        scn->dcs.enable = (UCHAR)((scn->dcs.enable & OL_DCS_RUNNING) | (v & 0xFu));
        OL_LOG("DCS: %s dcs enable value %d return value %d", "ol_cvn_set_config_param", v, status);
      } else {
        OL_LOG("DCS: %s target command fail, setting return value %d", "ol_cvn_set_config_param", status);
      }
      // Makes the mark follow the stored mask: going from 0 to 1 sets it, going back to 0 clears
      // it. After a failed send the mask is the old one, and the mark is settled from that.
      if (scn->dcs.enable & 0xFu) {
        scn->dcs.enable |= OL_DCS_RUNNING;
      } else {
        scn->dcs.enable &= (UCHAR)~OL_DCS_RUNNING;
      }
      return status;
    }
    case 40:
      if (v < 3) {
        scn->dcs.debug = v;
        return 0;
      }
      OL_LOG("0-disable, 1-critical 2-all, %d-invalid option\n", v);
      return kInvalid;
    case 41: return v > 1 ? kInvalid : SetParam(scn, 37, v);
    case 42: return v == 0 ? kInvalid : SetParam(scn, 38, v);
    case 43: return v == 0 ? kInvalid : SetParam(scn, 39, v);
    case 44:
    case 45: {
      if (v > 9) return kInvalid;
      // Number 44 uses firmware parameter 40 and the OFDM level, 45 uses 41 and the CCK level; the
      // choice here and in the store below must stay paired.
      ULONG status = SetParam(scn, n == 44 ? 40u : 41u, v);
      if (status == 0) (n == 44 ? scn->ani_ofdm_level : scn->ani_cck_level) = (UCHAR)v;
      return status;
    }
    // The firmware numbers run the other way round here: 46 uses 43, and 47 uses 42.
    case 46: return SetByte(scn, &scn->proxy_sta, 43, v);
    case 47: return SetByte(scn, &scn->dyn_tx_chain, 42, v);
    case 48: scn->test_stamp = (UCHAR)v; return 0;
    case 49: return SetParam(scn, 45, v);
    // The slot holds ol_cvn_chatter_set_mode between chatter attach and detach, and that routine
    // checks the range. With the slot empty the request does nothing and returns 0.
    case 50: return ic->ic_chatter_set_mode != nullptr ? (ULONG)ic->ic_chatter_set_mode(ic, v) : 0;
    case 72: {
      ULONG status = SetParam(scn, 46, v);
      if (status == 0) {
        OL_LOG("RFKILL: %s rfkill enable value %d return value %d \n", "ol_cvn_set_config_param", v, status);
      } else {
        OL_LOG("RFKILL: %s target command fail, setting return value %d \n", "ol_cvn_set_config_param", status);
      }
      return status;
    }
    case 73:
    case 74:
      // While the target is paused nothing is sent or stored, yet the answer is 0; the getter
      // keeps reporting the earlier period.
      if (__atomic_load_n(&scn->target_paused, __ATOMIC_ACQUIRE) != 0) return 0;
      SetParam(scn, n == 73 ? 32u : 31u, v);
      scn->stats_update_period = v;
      return 0;
    case 75: {
      // The upper limit fits the 16-bit field, and excluding 0 leaves that value free to mean "no
      // duration set" in case 76.
      if (v < 1 || v > 8192) return kInvalid;
      ULONG status = SetParam(scn, 47, v);
      if (status == 0) scn->burst_dur = (USHORT)v;
      return status;
    }
    case 76: {
      if (v >= 2) return kInvalid;
      ULONG status = SetParam(scn, 48, v);
      if (status != 0) return status;
      scn->burst_enable = (UCHAR)v;
      // If no duration was ever stored, 8160 is sent and kept. This happens for a value of 0 as
      // well as 1; a duration set through number 75 is left alone.
      if (scn->burst_dur == 0) {
        SetParam(scn, 47, 8160);
        scn->burst_dur = 8160;
      }
      return status;
    }
    case 80:
      // Only 0 to 3 are taken; a larger value changes nothing and still returns 0.
      if (v > 3) return 0;
      scn->antenna_setting = v;
      wmi_unified_set_antenna_diversity_cmd(scn->wmi_handle, v);
      return 0;
    case 82: scn->extra_setting = v; return 0;
    case 84:
      if (v > 1) return kInvalid;
      // An empty slot counts as success here, whereas reading number 85 without its slot returns
      // kInvalid.
      return ic->ic_switch_ctl_table != nullptr ? (ULONG)ic->ic_switch_ctl_table(ic, v) : 0;
    default: return kInvalid;
  }
}

// Adds one VAP to three ULONG counters, which the caller must zero before the first call: [0]
// non-monitor, [1] monitor, [2] those of [0] with flag bit 0x2. One monitor and two others, one of
// them flagged, give 2, 1, 1.
VOID ol_cvn_count_vaps(PVOID counters, ieee80211_vap* vap) {
  auto* c = (ULONG*)counters;
  if (vap->iv_opmode == IEEE80211_M_MONITOR) {
    c[1]++;
    return;
  }
  c[0]++;
  if (ieee80211_vap_word(&vap->iv_flags) & 0x2u) c[2]++;
}
