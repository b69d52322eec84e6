// Vap parameters: the radio's set-parameter slot turns a vap parameter into a firmware vdev parameter, another vdev
// command or a data-path setting; the get-parameter slot sends SM-power-save parameters; the firmware's OBSS scan of
// a station vap is enabled and disabled here.
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

// Cast to int in the setter this is -1, so callers should test for non-zero and not for one
// positive code.
constexpr ULONG kFail = 0xFFFFFFFFu;

// Vap parameters sent as one vdev parameter with the value.
struct Direct {
  UCHAR id;
  UCHAR vdev_param;
};
// Searched before anything else in ol_cvn_vap_set_param, so an id listed here never reaches the
// switch or the range checks below it. No id appears twice. Id 10, for example, goes out as vdev
// parameter 1 with its value unchanged.
const Direct kDirect[] = {{0, 3},    {1, 4},    {2, 13},   {4, 17},   {5, 18},   {6, 19},   {7, 16},
                          {10, 1},   {11, 2},   {31, 20},  {34, 15},  {39, 32},  {55, 28},  {57, 21},
                          {130, 29}, {131, 30}, {132, 31}, {133, 33}, {137, 47}, {162, 57}, {174, 61},
                          {178, 71}};

ULONG Vdev(ieee80211_vap* vap, ULONG param, ULONG value) {
  return wmi_unified_vdev_set_param_send(ol_vap_scn(vap)->wmi_handle, ol_cvn_vap(vap)->vdev_id, param, value);
}

// Switches packet power-save bit k (0 to 9 from the callers, below 16 for the USHORT mask). The
// host's mask is updated before the command is sent and is not rolled back if the send fails.
ULONG PacketPowerSave(ieee80211_vap* vap, ULONG k, ULONG value) {
  cvn_vap* cv = ol_cvn_vap(vap);
  if (value & 1)
    cv->pps_mask |= (USHORT)(1u << k);
  else
    cv->pps_mask &= (USHORT)~(1u << k);
  // Only bit 0 of the value survives the shift and lands in bit 31 as the on/off flag; the low
  // bits name the setting. With k = 9, value 1 gives 0x80000200 and value 0 gives 0x00000200.
  const ULONG word = (value << 31) | (1u << k);
  OL_LOG("val:0x%x pps_val:0x%x\n", value, word);
  return Vdev(vap, 46, word);
}

// Needs an id from 156 to 161: the default branch takes whatever is left, and kParam is indexed
// with id - 156 unchecked. The first two settings are kept as a byte, while the firmware gets the
// full word.
ULONG EarlyRx(ieee80211_vap* vap, ULONG id, ULONG value) {
  cvn_vap* cv = ol_cvn_vap(vap);
  // The firmware numbers do not follow the id order: 156 maps to 50, 157 to 55, and 158 to 161 map
  // to 51 to 54.
  static const UCHAR kParam[6] = {50, 55, 51, 52, 53, 54};
  switch (id) {
    case 156: cv->early_rx_adjust_enable = (UCHAR)value; break;
    case 157: cv->early_rx_adjust_pause = (UCHAR)value; break;
    case 158: cv->early_rx_tgt_bmiss_num = value; break;
    case 159: cv->early_rx_bmiss_sample_cycle = value; break;
    case 160: cv->early_rx_slop_step = value; break;
    default: cv->early_rx_init_slop = value; break;
  }
  return Vdev(vap, kParam[id - 156], value);
}

}  // namespace

// Packs a rate into the firmware's one-byte form. Mode 0 gives 255, the word parameter 128 also
// sends when it has no VHT rate. In mode 1 the low three bits stay and the next four move up to
// bit 4 under 0x80, so r = 0x0F gives 0x97. In other modes r = 0x13 gives 0x47, and bit 3 of r is
// dropped.
ULONG ol_cvn_fixed_rate_code(ULONG mode, ULONG r) {
  if (mode == 0) return 255;
  if (mode == 1) return (r & 7) | (((r >> 3) & 15) << 4) | 0x80;
  ULONG code = r & 7;
  if (r & 0x10) code |= 0x40 | 0x4;
  return code;
}

// Turns the radio's VHT capability bits into the byte sent as vdev parameter 45: bit 0 SU
// beamformee, bit 1 MU beamformee, bit 2 SU beamformer, bit 3 MU beamformer. A capability of
// 0x00100800 (bits 20 and 11) gives 0x7.
UCHAR ol_cvn_txbf_byte(const ieee80211_radio* ic) {
  const ULONG cap = ic->ic_vhtcap;
  UCHAR b = 0;
  if (cap & (1u << 20)) b |= 0x2;
  // An MU beamformee is also reported as SU beamformee, so the MU bit has to be worked out first.
  if ((b & 0x2) || (cap & (1u << 12))) b |= 0x1;
  if (cap & (1u << 11)) b |= 0x4;
  if (cap & (1u << 19)) b |= 0x8;
  return b;
}

// Tries the direct table, then the special cases, then the two id ranges at the end; the first
// match returns. Several cases ignore the value and read the vap or radio instead, so those fields
// must be set before the call.
int ol_cvn_vap_set_param(ieee80211_vap* vap, ULONG id, ULONG value) {
  const char* fn = "ol_cvn_vap_set_param";
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = ol_vap_scn(vap);
  const char* name = ol_cvn_vap_param_name(id);
  if (name != nullptr)
    OL_LOG("%s: Set %s, val = %d\n", fn, name, value);
  else
    OL_LOG("%s: Set param = %d, val = %d\n", fn, id, value);
  for (const Direct& d : kDirect) {
    if (d.id == id) {
      if (id == 2) cv->dtim_period = value;
      return (int)Vdev(vap, d.vdev_param, value);
    }
  }
  switch (id) {
    // Accepted without any effect, so callers do not see an error for them.
    case 3: case 17: case 18:
      return 0;
    case 12:
      // The value plays no part: the rate comes from the vap's fixed-rate mode and rate.
      return (int)Vdev(vap, 27, ol_cvn_fixed_rate_code(vap->iv_fixed_rate_mode, vap->iv_fixed_rate));
    case 51:
      if (value == 0) {
        OL_LOG("ERROR: failed to enable AMPDU\n");
        return (int)kFail;
      }
      return (int)ol_txrx_aggr_cfg(cv->txrx_vdev, value, 0);
    case 76: {
      // The lower bound keeps value - 5 from wrapping below zero, and the upper one lets the
      // timeout fit its USHORT field.
      if (value < 5 || value > 65535) {
        OL_LOG("\nRange allowed is : %d to %d", 5, 65535);
        return (int)kFail;
      }
      cv->run_inact_timeout = (USHORT)value;
      // The idle limits are derived so that they run out before the unresponsive limit: a value of
      // 65 sends 30, 60 and 65. All three commands are sent even if one fails, and the OR of the
      // results reports a failure of any.
      ULONG rc = Vdev(vap, WMI_VDEV_PARAM_AP_KEEPALIVE_MIN_IDLE, (value - 5) / 2);
      rc |= Vdev(vap, WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_IDLE, value - 5);
      rc |= Vdev(vap, WMI_VDEV_PARAM_AP_KEEPALIVE_MAX_UNRESPONSIVE, value);
      return (int)rc;
    }
    case 78:
      if (vap->iv_opmode != IEEE80211_M_STA) return (int)kFail;
      return (int)wmi_unified_vdev_sta_set_keepalive_send(scn->wmi_handle, cv->vdev_id, value);
    case 121:
      Vdev(vap, 56, value);
      return (int)kFail;
    case 128: {
      // The MCS sits in the low four bits, with nss - 1 and the bits 0xC above it: MCS 9 with two
      // streams gives 0xD9. The stream count must be 1 to 4, as 0 would wrap.
      const ULONG code = vap->iv_fixed_rate_mode == 3 ? (vap->iv_vht_mcs | ((vap->iv_nss - 1u) | 0x0Cu) << 4) : 255;
      return (int)Vdev(vap, 27, code);
    }
    case 129:
      Vdev(vap, 34, vap->iv_nss);
      return (int)kFail;
    case 135:
      // Kept because ol_cvn_vap_up sends it again when an access point, IBSS or BTAMP vap comes
      // up.
      cv->rtscts = (UCHAR)value;
      Vdev(vap, 44, value);
      return (int)kFail;
    case 140: case 141: case 142: case 143: {
      // All four ids send the same whole byte built from the radio's capabilities. The value is
      // not used, so a change takes effect only if ic_vhtcap already holds it.
      const UCHAR b = ol_cvn_txbf_byte(vap->iv_ic);
      OL_LOG("TXBF: bfee mu %d su %d\n", (b >> 1) & 1, b & 1);
      return (int)Vdev(vap, 45, b);
    }
    case 156: case 157: case 158: case 159: case 160: case 161:
      return (int)EarlyRx(vap, id, value);
    case 172:
      wmi_unified_vdev_set_smps_mode(scn->wmi_handle, cv->vdev_id, value);
      return (int)kFail;
    case 175:
      // Bit 9 depends on the adapter's configuration; ids 144 to 152 below cover bits 0 to 8
      // without that test.
      if (scn->nic_config.EnablePPS5GEBT == 0) return (int)kFail;
      return (int)PacketPowerSave(vap, 9, value);
    default:
      break;
  }
  if (id >= 144 && id <= 152) return (int)PacketPowerSave(vap, id - 144, value);
  if (id >= 164 && id <= 171) {
    // One word changes but all eight are sent, so the array must hold valid values for the others
    // too. Word 0 (id 164) is sent again by ol_cvn_vap_up.
    cv->gtx[id - 164] = value;
    return (int)wmi_unified_vdev_gtx_cfg_send(scn->wmi_handle, cv->vdev_id, cv->gtx);
  }
  OL_LOG("%s: VAP param unsupported param:%u value:%u\n", fn, id, value);
  return (int)kFail;
}

// The value is an input and the result is the status of the send; nothing is read back. Ids above
// 4 are refused before a command is built.
ULONG ol_cvn_vap_get_param(ieee80211_vap* vap, ULONG id, ULONG value) {
  if (id > 4) return kFail;
  return wmi_unified_vdev_set_smps_param(ol_vap_scn(vap)->wmi_handle, ol_cvn_vap(vap)->vdev_id, id, value);
}

// Lists the 2.4 GHz channels the radio knows, in rising order. The chans array must have room for
// WMI_OBSS_MAX_CHANNELS entries; if a pointer is null, none of the outputs is written.
VOID sta_obss_setup_chan_list(ieee80211_radio* ic, UCHAR* chans, ULONG* count, ULONG* type_flag) {
  if (ic == nullptr || chans == nullptr || count == nullptr || type_flag == nullptr) {
    OL_LOG("%s: invalid ptrs!!!\n", "sta_obss_setup_chan_list");
    return;
  }
  *type_flag = 1;
  OL_LOG("OBSS scan chan list:  ");
  ULONG n = 0;
  for (ULONG ch = 1; ch <= 14 && n < WMI_OBSS_MAX_CHANNELS; ch++) {
    if (ol_cvn_find_channel(ic, ieee80211_ieee2mhz(ch, IEEE80211_CHAN_2GHZ)) != nullptr) {
      chans[n++] = (UCHAR)ch;
      OL_LOG(" %d ", ch);
    }
  }
  OL_LOG(" end.\n");
  *count = n;
}

// Starts the scan (update 0) or sends fresh parameters for one already running (update non-zero).
// The outcome goes only to the log and obss_scan_enabled.
VOID ol_cvn_enable_obss_scan_vap(ieee80211_vap* vap, ULONG update) {
  const char* fn = "ol_cvn_enable_obss_scan";
  if (vap == nullptr) return (void)OL_LOG("%s-vap is NULL!!!\n", fn);
  cvn_vap* cv = ol_cvn_vap(vap);
  // Refuses both mismatches: a start while the scan is on, and an update while it is off.
  if ((update != 0) != (cv->obss_scan_enabled != 0)) {
    OL_LOG("%s-already enable when enable, or not enable when update!!!\n", fn);
    return;
  }
  // The reference keeps the node while its channel and OBSS data are read. Each path after the
  // null check must reach the release at the end.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  wmi_obss_scan_req req = {};
  req.intolerant40 = vap->iv_intolerant40;
  req.oper_class = ieee80211_chan_is_real(bss->ni_chan) ? bss->ni_chan->ic_regulatory[0] : 0;
  sta_obss_setup_chan_list(vap->iv_ic, req.channels, &req.channel_count, &req.scan_type);
  std::memcpy(req.obss, bss->ni_obss, sizeof(req.obss));
  // The flag changes only on success, so a failed start can be tried again with update 0, and a
  // failed update leaves the scan marked as running.
  if (wmi_unified_vdev_obss_scan_enable_send(ol_vap_scn(vap)->wmi_handle, cv->vdev_id, &req) == 0)
    cv->obss_scan_enabled = 1;
  else
    OL_LOG("%s : Unable to enable obss scan in Target \n", fn);
  ieee80211_free_node(bss);
}

VOID ol_cvn_disable_obss_scan_vap(ieee80211_vap* vap) {
  const char* fn = "ol_cvn_disable_obss_scan";
  if (vap == nullptr) return (void)OL_LOG("%s-vap is NULL!!!\n", fn);
  cvn_vap* cv = ol_cvn_vap(vap);
  if (cv->obss_scan_enabled == 0) return (void)OL_LOG("%s-already disable in Target!!!\n", fn);
  // The flag stays set when the send fails, so a later call tries again instead of stopping at the
  // check above.
  if (wmi_unified_vdev_obss_scan_disable_send(ol_vap_scn(vap)->wmi_handle, cv->vdev_id) == 0)
    cv->obss_scan_enabled = 0;
  else
    OL_LOG("%s : Unable to disable obss scan in Target \n", fn);
}

// The radio's OBSS slots: (vap, update flag) and (vap).
LONG_PTR ol_cvn_enable_obss_scan(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  // A variadic argument carries no type, so the caller must pass exactly one 32-bit word after the
  // vap.
  ULONG update = va_arg(ap, ULONG);
  va_end(ap);
  ol_cvn_enable_obss_scan_vap((ieee80211_vap*)vap, update);
  return 0;
}
LONG_PTR ol_cvn_disable_obss_scan(void* vap, ...) {
  ol_cvn_disable_obss_scan_vap((ieee80211_vap*)vap);
  return 0;
}
