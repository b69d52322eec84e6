// Radio operations of the offload device: the routines behind the radio's operation slots that turn 802.11-stack
// requests into radio, vdev and peer parameters, the channel set, the capability elements, roaming configuration,
// WMM, multicast groups, suspend and resume, channel latency and thermal management.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_dfs.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_cmd_builder.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_vdev.h"
#include "umac/core/channel.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/scan_entry.h"

namespace {

using ol_wire::kAllOnes;
// Failure codes differ by family: roaming commands return this one when no buffer is available,
// the WMM commands turn any failure into the no-resources code, and rejected arguments give the
// invalid-parameter code.
constexpr ULONG kRadioOpsNoBuffer = 0x3FFFFF66u;
constexpr ULONG kRadioOpsNoResources = 0xC000009Au;
constexpr ULONG kRadioOpsInvalidParameter = 0xC000000Du;

// The cast holds only while the radio is the first member of the softc; moving that member would
// break the operations here that start from a radio or a vap.
ol_cvn_softc* RadioOpsScn(ieee80211_radio* ic) { return (ol_cvn_softc*)ic; }
ol_cvn_softc* RadioOpsScn(ieee80211_vap* vap) { return (ol_cvn_softc*)vap->iv_ic; }
ULONG RadioOpsVdevId(ieee80211_vap* vap) { return ol_cvn_vap(vap)->vdev_id; }

// Frequency of a radio's current channel: 0 without one, 255 for the any-channel marker.
ULONG CurrentFreq(const ieee80211_channel* chan) {
  if (chan == nullptr) return 0;
  if (chan == IEEE80211_CHAN_ANY) return 255;
  return chan->ic_freq;
}

// A peer parameter of the node's peer on its vap's vdev.
ULONG NodeParam(ieee80211_node* ni, ULONG param, ULONG value) {
  // The node must belong to a vap, since both the WMI handle and the vdev id are taken from it.
  ieee80211_vap* vap = ni->ni_vap;
  return wmi_unified_node_set_param(RadioOpsScn(vap)->wmi_handle, ni->ni_macaddr, param, value, RadioOpsVdevId(vap));
}

ULONG VapParam(ieee80211_vap* vap, ULONG id, ULONG value) {
  ieee80211_radio* ic = vap->iv_ic;
  // An empty operation slot gives 0, which callers cannot tell from success.
  return ic->ic_vap_set_param != nullptr ? (ULONG)ic->ic_vap_set_param(vap, id, value) : 0;
}

// 1 + the index of the lowest set bit among bits 0-6; 0 when bit 7 is the lowest set bit or none of 0-7 is set.
ULONG CipherField(ULONG set) {
  // For example, 0x0C has bit 2 lowest and gives 3, 0x81 gives 1, and 0x80 gives 0.
  for (ULONG bit = 0; bit < 8; bit++) {
    if (set & (1u << bit)) return bit < 7 ? bit + 1 : 0;
  }
  return 0;
}

// The vdev's thermal command for a level, when the firmware controls thermal management.
VOID SendThermal(ol_cvn_softc* scn, ULONG level) {
  // The range test protects the two threshold tables, which are indexed by level. A failed send is
  // logged and not reported, so the callers keep the level they have already recorded.
  if (!scn->nic_config.FirmwareThermalControlEnable || level > 3) return;
  if (wmi_unified_pdev_set_thermal_mgmt(scn->wmi_handle, scn->thermal.enable, scn->thermal.tmin[level],
                                        scn->thermal.tmax[level]) != 0) {
    OL_LOG("Could not send thermal mgmt command to the firmware!\n");
  }
}

}  // namespace

// ----- Radio, vdev and peer parameters ------------------------------------------------------------------------------

int ol_cvn_set_slot_time(ieee80211_radio* ic) {
  const ULONG value = (ic->ic_radio_flags & IEEE80211_F_SHSLOT) ? 2 : 1;
  return (int)wmi_unified_pdev_set_param(RadioOpsScn(ic)->wmi_handle, 7, value);
}

int ol_cvn_update_protmode(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // With protection off, mode 0 is sent while the configured mode stays in the radio for when the
  // flag is set again.
  const ULONG mode = (ic->ic_radio_flags & IEEE80211_F_USEPROT) ? ic->ic_protmode : 0;
  return (int)wmi_unified_vdev_set_param_send(RadioOpsScn(vap)->wmi_handle, RadioOpsVdevId(vap), 26, mode);
}

int ol_cvn_set_idle_ps_config(ieee80211_radio* ic) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  // With idle power save disabled, the call reports success and sends nothing.
  if (!scn->idle_power_save) return 0;
  scn->idle_ps_triggered = 1;
  OL_LOG("%s: TRRIGER IDLE POWER SAVE\n", "ol_cvn_set_idle_ps_config");
  return (int)wmi_unified_pdev_set_param(scn->wmi_handle, 44, 1);
}

int ol_cvn_set_crypto_param(ieee80211_radio* ic, ULONG value) {
  return (int)wmi_unified_pdev_set_param(RadioOpsScn(ic)->wmi_handle, 34, value);
}

int ol_cvn_set_power_gating_sleep(ieee80211_radio* ic, ULONG value) {
  return (int)wmi_unified_pdev_set_param(RadioOpsScn(ic)->wmi_handle, 45, value);
}

int ol_cvn_set_pcielp_txbuf(ieee80211_vap* vap, ULONG selector, ULONG value) {
  // The vap needs its station power-save state. Selectors 0 to 3 map to the consecutive parameters
  // 26 to 29, so selector 2 sets parameter 28.
  if (ol_cvn_vap(vap)->ps_info == nullptr) return 0x3FFFFFF3;
  if (selector > 3) return (int)kAllOnes;
  return (int)wmi_unified_pdev_set_param(RadioOpsScn(vap)->wmi_handle, 26 + selector, value);
}

int ol_cvn_switch_ctl_table(ieee80211_radio* ic, ULONG sw) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  // Neither direction is sent until the table has been downloaded. The value sent is 0 in both
  // cases, so the parameter number alone carries the choice.
  if (!scn->ctl_downloaded) {
    OL_LOG(" ctl bin has not been downloaded, switch ctl operation is not supported .\n");
    return (int)kAllOnes;
  }
  if (sw == 1) {
    OL_LOG(" ctl table switch to SAR ctl .\n");
    return (int)wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_TXPOWER_LIMIT2G, 0);
  }
  if (sw == 0) {
    OL_LOG(" ctl table switch to default old ctl .\n");
    return (int)wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_TXPOWER_LIMIT5G, 0);
  }
  OL_LOG(" Invalid swicth value .\n");
  return (int)kAllOnes;
}

VOID ol_cvn_set_txpower(ieee80211_radio* ic, ULONG limit, ULONG, ULONG is2g) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  if (limit == ic->ic_curtxpowlimit) return;
  if (limit > scn->max_tx_power) {
    OL_LOG("ERROR - Tx power value is greater than supported max tx power %d \n", scn->max_tx_power);
    return;
  }
  const ULONG param = is2g ? WMI_PDEV_PARAM_TXPOWER_LIMIT2G : WMI_PDEV_PARAM_TXPOWER_LIMIT5G;
  // The limits kept in the softc and the radio change only after the send succeeds, so a refused
  // command leaves the old values in place.
  if (wmi_unified_pdev_set_param(scn->wmi_handle, param, limit) != 0) return;
  (is2g ? scn->txpowlimit2G : scn->txpowlimit5G) = limit;
  const ieee80211_channel* cur = ic->ic_curchan;
  // The radio's current limit follows only when the limit is for the band in use. On a 5 GHz
  // channel, a new 2 GHz limit is stored for its band but leaves the current limit alone.
  if (ieee80211_chan_is_real(cur) && ((cur->ic_flags & IEEE80211_CHAN_2GHZ) != 0) == (is2g != 0)) {
    ic->ic_curtxpowlimit = (USHORT)limit;
  }
}

// The peer is the vap's BSS node (the station's access point or the Miracast sink it joined).
int ol_cvn_set_hw_retry_cts2s(ieee80211_vap* vap, ULONG, ULONG enable) {
  if (vap == nullptr) return 0;
  // The reference is held across the send because the peer address is read from the node; each
  // path that obtained a node must release it.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return 0;
  if (enable) {
    OL_LOG("%s: enable RTS/CTS  HW retry for Miracast.\n", "ol_cvn_set_hw_retry_cts2s");
  } else {
    OL_LOG("%s: disable RTS/CTS  HW retry after Miracast finish.\n", "ol_cvn_set_hw_retry_cts2s");
  }
  wmi_unified_node_set_param(RadioOpsScn(vap)->wmi_handle, bss->ni_macaddr, 11, enable, RadioOpsVdevId(vap));
  ieee80211_free_node(bss);
  return 1;
}

VOID ol_net80211_chwidth_change(ieee80211_node* ni) {
  OL_LOG("%s ni->ni_chwidth = %d\n", "ol_net80211_chwidth_change", ni->ni_chwidth);
  if (NodeParam(ni, 4, ni->ni_chwidth) != 0) OL_LOG("%s:Unable to change peer bandwidth\n", "ol_net80211_chwidth_change");
}

VOID ol_net80211_ni_phymode_change(ieee80211_node* ni) {
  ieee80211_radio* ic = ni->ni_ic != nullptr ? ni->ni_ic : ni->ni_vap->iv_ic;
  // A phymode fixed on the radio overrides the one derived from the node's channel.
  const ULONG mode = ic->ic_fixed_phymode != 0 ? ic->ic_fixed_phymode : ieee80211_chan2mode(ni->ni_chan);
  // Recorded before the range test, so the node keeps even an out-of-range mode, while the
  // firmware is sent only modes that can be translated.
  ol_cvn_node(ni)->an_phymode = mode;
  if (mode >= IEEE80211_MODE_MAX) return;
  OL_LOG("%s peer phymode = %d\n", "ol_net80211_ni_phymode_change", mode);
  if (NodeParam(ni, 13, wmi_fw_phymode(mode)) != 0) {
    OL_LOG("%s:Unable to change peer phymode\n", "ol_net80211_ni_phymode_change");
  }
}

VOID ol_net80211_nss_change(ieee80211_node* ni) {
  if (NodeParam(ni, 5, ni->ni_streams) != 0) OL_LOG("%s:Unable to change peer Nss\n", "ol_net80211_nss_change");
}

VOID ol_net80211_set_membership(ieee80211_node* ni) {
  if (NodeParam(ni, 7, ni->ni_gid) != 0) OL_LOG("%s:Unable to set vap membership\n", "ol_net80211_set_membership");
}

VOID ol_net80211_set_user_position(ieee80211_node* ni) {
  if (NodeParam(ni, 8, ni->ni_user_pos) != 0) {
    OL_LOG("%s:Unable to set vap userpos\n", "ol_net80211_set_user_position");
  }
}

int ol_cvn_set_drop_unencrypted(ieee80211_vap* vap, ULONG value) {
  // The setting goes to two places, the vap parameter and the data path. The data path is updated
  // even when the parameter fails, and the returned status describes the parameter alone.
  int status = (int)VapParam(vap, 137, value);
  ol_txrx_vdev* vdev = ol_cvn_vap(vap)->txrx_vdev;
  if (vdev != nullptr) ol_txrx_set_drop_unenc(vdev, value);
  return status;
}

int ol_cvn_set_snr_num_for_cal(ieee80211_vap* vap, ULONG value) { return (int)VapParam(vap, 162, value); }

int ol_cvn_set_safemode(ieee80211_vap* vap, ULONG value) {
  // Safe mode is set in the data path alone and no firmware command is sent, so the result is 0
  // even for a vap without a port.
  ol_txrx_vdev* vdev = ol_cvn_vap(vap)->txrx_vdev;
  if (vdev != nullptr) ol_txrx_set_safemode(vdev, value);
  return 0;
}

int ol_cvn_set_privacy_filters(ieee80211_vap* vap) {
  ol_txrx_vdev* vdev = ol_cvn_vap(vap)->txrx_vdev;
  if (vdev == nullptr) return 0;
  // The vap keeps its exemptions as raw 12-byte entries: the data path's filter records have the same layout.
  static_assert(sizeof(ol_txrx_privacy_filter) == IEEE80211_EXEMPT_SIZE, "privacy filter entry");
  ol_txrx_privacy_filter filters[IEEE80211_EXEMPT_MAX];
  // The whole fixed-size table is copied, and the separate count tells the data path how many
  // entries are valid.
  std::memcpy(filters, vap->iv_exemptions, sizeof(filters));
  ol_txrx_set_privacy_filters(vdev, filters, vap->iv_exemption_count);
  return 0;
}

ULONG ol_cvn_check_hang(ieee80211_vap* vap) {
  // The answer is the pause flag of the vap's data-path port, and a vap without a port reads as 0.
  ol_txrx_vdev* vdev = ol_cvn_vap(vap)->txrx_vdev;
  return vdev != nullptr ? ol_txrx_vdev_get_pause_flag(vdev) : 0;
}

VOID ol_cvn_pdev_tx_unpause_vdev(ieee80211_radio* ic) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  if (scn->txrx_pdev == nullptr) {
    OL_LOG("%s: pdev_txrx_handle is null !\n", "ol_cvn_pdev_tx_unpause_vdev");
    return;
  }
  ol_txrx_pdev_unpause_vdevs(scn->txrx_pdev);
}

int ol_cvn_set_adaptive_ocs(ieee80211_radio* ic, ULONG value) {
  return (int)wmi_unified_pdev_enable_disable_adaptive_ocs(RadioOpsScn(ic)->wmi_handle, value);
}

int ol_cvn_set_chan_time_quota(ieee80211_radio* ic, ULONG chan1, ULONG quota1, ULONG chan2, ULONG quota2) {
  return (int)wmi_unified_pdev_set_chan_time_quota(RadioOpsScn(ic)->wmi_handle, chan1, quota1, chan2, quota2);
}

int ol_cvn_set_macaddr_by_id(ieee80211_radio* ic, const UCHAR* mac, ULONG index) {
  OL_LOG("%s: change vap %d mac\n", "ol_cvn_set_macaddr_by_id", index);
  // The list has five entries: an index past it would write over the softc.
  if (index >= OL_MAC_LIST_COUNT || mac == nullptr) return (int)kRadioOpsInvalidParameter;
  std::memcpy(RadioOpsScn(ic)->mac_list[index], mac, IEEE80211_ADDR_LEN);
  return 0;
}

int ol_cvn_get_mib_counters(ieee80211_radio* ic, UCHAR* out) {
  const ol_cvn_softc* scn = RadioOpsScn(ic);
  const ULONG words[4] = {scn->mib_tx_frame_count, scn->mib_rx_frame_count, scn->mib_rx_clear_count,
                          scn->mib_cycle_count};
  // Copying bytes lets the caller pass a buffer that is not aligned for words.
  std::memcpy(out, words, sizeof(words));
  out[16] = out[17] = 0;
  return 0;
}

SHORT ol_cvn_get_chan_nf(ieee80211_radio* ic) { return RadioOpsScn(ic)->chan_nf; }

ULONG ol_cvn_get_test_stamp_enable(ol_cvn_softc* scn) { return scn->test_stamp; }

int ol_cvn_get_test_stamp_values(ol_cvn_softc* scn, ULONG* a, ULONG* b, ULONG* c) {
  *a = scn->chan_phy_err_cnt;
  *b = scn->mib_rx_clear_count;
  *c = scn->mib_cycle_count;
  return 0;
}

ULONG ol_cvn_get_tal_suspended(PVOID pdev) { return ol_txrx_get_suspended(pdev); }
VOID ol_cvn_set_suspended_flag(PVOID pdev, ULONG flag) { ol_txrx_set_suspended(pdev, flag); }

// ----- Channel, capability elements, latency ------------------------------------------------------------------------

int ol_cvn_set_channel(ieee80211_radio* ic, ieee80211_channel*) {
  // The channel argument is ignored: the radio's current channel must already name the new one.
  // Control then passes to the data path, to the restart of the monitor or access-point vdevs, to
  // the radar-detection setup and last to the DCS setting.
  ol_cvn_softc* scn = RadioOpsScn(ic);
  ieee80211_channel* chan = ic->ic_curchan;
  const ULONG freq = CurrentFreq(chan);
  // No current channel ends the call before any state changes, yet it still returns 0.
  if (freq == 0) {
    OL_LOG("ERROR : INVALID Freq \n");
    return 0;
  }
  OL_LOG("set channel freq %d \n", freq);
  // The any-channel marker has no channel record: the radio keeps its maximum power.
  if (ieee80211_chan_is_real(chan) && chan->ic_maxpower < ic->ic_maxpower) ic->ic_maxpower = chan->ic_maxpower;
  if (scn->txrx_pdev != nullptr) ol_txrx_set_curchan(scn->txrx_pdev, freq);
  ULONG counts[3] = {};
  wlan_iterate_vap_list(ic, (ieee80211_vap_iter_fn)ol_cvn_count_vaps, counts);
  // A non-zero counts[1] selects the monitor path, which restarts vdevs only when counts[2] is
  // zero; otherwise no vdev is restarted. With counts[1] at zero, the whole list goes through
  // set_ap_channel, which picks out the access points that are ready or in their availability
  // check.
  if (counts[1] != 0) {
    if (counts[2] == 0) {
      wlan_iterate_vap_list(ic, (ieee80211_vap_iter_fn)set_monitor_channel, nullptr);
    } else {
      OL_LOG("%s: More than one no minotor VAP is actived now.\n", "ol_cvn_set_channel");
    }
  } else {
    OL_LOG("%s: call a new channel change WMI cmd for AP mode\n", "ol_cvn_set_channel");
    wlan_iterate_vap_list(ic, (ieee80211_vap_iter_fn)set_ap_channel, nullptr);
  }
  ol_if_dfs_configure(scn);
  // Only the low four bits are sent, and the running mark is then made to agree with them: low
  // bits of 3 send 3 and set the mark, while 0 sends 0 and clears it.
  const ULONG mask = scn->dcs.enable & 0x0Fu;
  wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_DCS, mask);
  OL_LOG("DCS previous state is restored \n");
  if (mask != 0) {
    scn->dcs.enable |= OL_DCS_RUNNING;
  } else {
    scn->dcs.enable &= (UCHAR)~OL_DCS_RUNNING;
  }
  return 0;
}

VOID ol_cvn_set_ht_vht_ies(ieee80211_vap* vap) {
  ol_cvn_softc* scn = RadioOpsScn(vap);
  // The elements are sent once for the whole device, not once per vap. The flag is set only after
  // a BSS node was found, so a call that lacks memory or a node leaves the work to a later call.
  if (scn->ht_vht_ies_sent) return;
  constexpr ULONG kWorkBytes = 512;
  auto* work = (UCHAR*)MpAllocateMemory(scn->sc_osdev != nullptr ? scn->sc_osdev->NdisHandle : nullptr, kWorkBytes,
                                         OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
  if (work == nullptr) return;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    std::memset(work, 0, kWorkBytes);
    // The builder returns the position after the element, and the difference is its length. The
    // large work buffer leaves room to build an element first and measure it afterwards; one of 32
    // bytes is sent, one of 33 is logged and dropped.
    ULONG len = (ULONG)(ieee80211_add_htcap(work, bss, 0x40) - work);
    if (len < 33) {
      wmi_unified_pdev_set_ht_ie(scn->wmi_handle, len, work);
    } else {
      OL_LOG("%s: HT IE length %d is more than expected\n", "ol_cvn_set_ht_vht_ies", len);
    }
    // Cleared again so that nothing of the HT element is left behind the VHT element.
    std::memset(work, 0, kWorkBytes);
    len = (ULONG)(ieee80211_add_vhtcap(work, bss, 0x40) - work);
    if (len < 33) {
      wmi_unified_pdev_set_vht_ie(scn->wmi_handle, len, work);
    } else {
      OL_LOG("%s: VHT IE length %d is more than expected\n", "ol_cvn_set_ht_vht_ies", len);
    }
    ieee80211_free_node(bss);
    scn->ht_vht_ies_sent = 1;
  }
  MpFreeMemory(work);
}

int ol_cvn_set_vap_bss_chan_latency(ieee80211_vap* vap, ULONG latency_ms) {
  const char* fn = "ol_cvn_set_vap_bss_chan_latency";
  ieee80211_channel* chan = vap->iv_bsschan;
  // The latency applies to the vap's own BSS channel, which may differ from the radio's current
  // one. Without a channel or frequency nothing is sent and the result is 0.
  if (chan == nullptr) {
    OL_LOG("%s:iv_bsschan null\n", fn);
    return 0;
  }
  const ULONG freq = CurrentFreq(chan);
  if (freq == 0) {
    OL_LOG("%s:freq 0\n", fn);
    return 0;
  }
  OL_LOG("%s:chan %d, latency:%d ms, vap_active:%d\n", fn, wlan_channel_ieee(chan), latency_ms,
         ieee80211_vap_ready_is_set(vap));
  return (int)wmi_unified_pdev_set_chan_latency(RadioOpsScn(vap)->wmi_handle, freq, latency_ms);
}

// ----- Roaming --------------------------------------------------------------------------------------------------------

ULONG ol_cvn_set_roam_scan_mode(ieee80211_vap* vap, ULONG mode, ULONG dfs_allowed) {
  // The 116 bytes are a 12-byte mode TLV, an 88-byte scan-parameter TLV from offset 12, and four
  // empty array headers at offsets 100 to 112.
  WmiCmd cmd(RadioOpsScn(vap)->wmi_handle, 116);
  if (!cmd.ok()) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_cvn_set_roam_scan_mode");
    return kRadioOpsNoBuffer;
  }
  if (dfs_allowed) OL_LOG("set roaming DFS enable. \n");
  // The two values differ by 64, a single bit that is set when DFS channels are not allowed.
  const ULONG flags = dfs_allowed ? 172 : 236;
  cmd.Put(0, WMITLV_SET_HDR(111, 8));
  cmd.Put(4, mode);
  cmd.Put(8, RadioOpsVdevId(vap));
  cmd.Put(12, WMITLV_SET_HDR(77, 84));
  // The order matches the names in the log text below up to the probe delay; the burst duration is
  // logged but has no word here. The active dwell time lands at offset 36 and the flags, as the
  // tenth word, at 36 + 36 = 72.
  const ULONG params[10] = {30, 110, 50, 50, 10, 0, 200, 50000, 0, flags};
  for (ULONG i = 0; i < 10; i++) cmd.Put(36 + 4 * i, params[i]);
  // These arrays carry no data, but their headers are still written, each with length 0.
  for (ULONG at = 100; at <= 112; at += 4) cmd.Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_STRUC, 0));
  OL_LOG("set roam scan param: roam_scan_mode=%d dwell_time_active=%d dwell_time_passive=%d min_rest_time=%d "
         "max_rest_time=%d repeat_probe_time=%d probe_spacing_time=%d idle_time=%d max_scan_time=%d probe_delay=%d "
         "burst_duration=%d scan_ctrl_flags=%X\n",
         mode, 30, 110, 50, 50, 10, 0, 200, 50000, 0, 0, flags);
  OL_LOG("set roam scan param: add LFR3.0 tlv, but no data\n");
  return cmd.Send(WMI_ROAM_SCAN_MODE);
}

ULONG ol_cvn_set_roam_rssi_threshold(ieee80211_vap* vap, ULONG threshold, ULONG diff) {
  OL_LOG("set roam rssi threshold: roam_scan_rssi_thresh=%d, roam_rssi_thresh_diff=%d\n", threshold, diff);
  const ULONG words[6] = {RadioOpsVdevId(vap), threshold, diff, 0, 0, 0};
  return wmi_send_words(RadioOpsScn(vap)->wmi_handle, "ol_cvn_set_roam_rssi_threshold", WMI_ROAM_SCAN_RSSI_THRESHOLD,
                        112, words, 6, kRadioOpsNoBuffer);
}

ULONG ol_cvn_update_rssi_thres(ieee80211_vap* vap) {
  // Sends the threshold kept in the vap with a difference of 0, so a non-zero difference set
  // earlier is replaced.
  return ol_cvn_set_roam_rssi_threshold(vap, (ULONG)vap->iv_rssi_threshold, 0);
}

ULONG ol_cvn_set_roam_scan_period(ieee80211_vap* vap, ULONG period, ULONG age) {
  OL_LOG("set roam scan period: roam_scan_age=%d, roam_scan_period=%d\n", age, period);
  // The command carries the period before the age, the reverse of the log text above.
  const ULONG words[3] = {RadioOpsVdevId(vap), period, age};
  return wmi_send_words(RadioOpsScn(vap)->wmi_handle, "ol_cvn_set_roam_scan_period", WMI_ROAM_SCAN_PERIOD, 113, words,
                        3, kRadioOpsNoBuffer);
}

ULONG ol_cvn_set_roam_rssi_change_threshold(ieee80211_vap* vap, ULONG threshold, ULONG bcn_weight) {
  OL_LOG("set roam rssi change threshold: roam_scan_rssi_change_thresh=%d, bcn_rssi_weight=%d\n", threshold,
         bcn_weight);
  const ULONG words[4] = {RadioOpsVdevId(vap), threshold, bcn_weight, 0};
  return wmi_send_words(RadioOpsScn(vap)->wmi_handle, "ol_cvn_set_roam_rssi_change_threshold",
                        WMI_ROAM_SCAN_RSSI_CHANGE_THRESHOLD, 114, words, 4, kRadioOpsNoBuffer);
}

// Each one-byte channel number is widened to a full word, so three channels make a 32-byte
// command. Entries beyond the limit are dropped and the sent count is the reduced one.
ULONG ol_cvn_set_roam_channel_list(ieee80211_vap* vap, ULONG list_type, ULONG count, const UCHAR* channels) {
  // The list travels in one command: it must fit a WMI buffer (the channel refuses the length otherwise).
  if (count > 254) count = 254;
  WmiCmd cmd(RadioOpsScn(vap)->wmi_handle, 20 + 4 * count);
  if (!cmd.ok()) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_cvn_set_roam_channel_list");
    return kRadioOpsNoBuffer;
  }
  OL_LOG("set roam channel list: chan_list_type=%d, num_chan=%d\n", list_type, count);
  cmd.Put(0, WMITLV_SET_HDR(205, 12));
  cmd.Put(4, RadioOpsVdevId(vap));
  cmd.Put(8, list_type);
  cmd.Put(12, count);
  cmd.Put(16, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 4 * count));
  for (ULONG i = 0; i < count; i++) {
    OL_LOG("channel%d=%d\n", i + 1, channels[i]);
    cmd.Put(20 + 4 * i, channels[i]);
  }
  return cmd.Send(WMI_ROAM_CHAN_LIST);
}

// The base mode is the position of the lowest set bit in the low nine bits of the authentication
// set, and the key-management set then refines it. A set of 0x40 gives mode 6, which becomes 11
// with key management 2; an unmatched combination keeps the base mode.
ol_roam_rsn ol_cvn_roam_rsn_fields(ieee80211_vap* vap, const ieee80211_rsnparms* rsn) {
  ol_roam_rsn out = {};
  const ULONG set = rsn->rsn_authmodeset & 0x1FFu;
  // An empty set gives all-zero fields, and it must leave here because the search loop below needs
  // a set bit to stop.
  if (set == 0) return out;
  ULONG mode = 0;
  while (((set >> mode) & 1u) == 0) mode++;
  out.authmode = mode;
  const ULONG km = rsn->rsn_keymgmtset;
  if (mode == 5 && km == 2) {
    out.authmode = 10;
  } else if (mode == 6) {
    OL_LOG("rsn_keymgmtset, %x", km);
    // The first three tests need the exact value and the last two need just their bit, so 0x22
    // fails the first test and gives 13. With both 0x20 and 0x40 set, the earlier test wins and
    // the result is again 13.
    if (km == 2) {
      out.authmode = 11;
    } else if (km == 256) {
      out.authmode = 15;
    } else if (km == 128) {
      out.authmode = 16;
    } else if (km & 0x20u) {
      out.authmode = 13;
      OL_LOG("lfr2.0 ft ent, %d", out.authmode);
    } else if (km & 0x40u) {
      out.authmode = 14;
      OL_LOG("lfr2.0 ft psk, %d", out.authmode);
    }
  } else if (mode == 8 && km == 2) {
    out.authmode = 12;
  }
  out.ucast = CipherField(rsn->rsn_ucastcipherset);
  out.mcast = CipherField(rsn->rsn_mcastcipherset);
  out.mgmt = CipherField(rsn->rsn_mcastmgmtcipherset);
  // Modes 1 to 3 ignore the cipher sets found above. With privacy on, both data cipher fields
  // become 8; with it off, they and the mode become 0. The management cipher field stays as
  // derived.
  if (mode >= 1 && mode <= 3) {
    if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) {
      out.ucast = out.mcast = 8;
    } else {
      out.authmode = out.ucast = out.mcast = 0;
    }
  }
  return out;
}

ULONG ol_cvn_set_roam_ap_profile(ieee80211_vap* vap, ULONG id, ieee80211_scan_entry* entry) {
  WmiCmd cmd(RadioOpsScn(vap)->wmi_handle, 76);
  if (!cmd.ok()) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_cvn_set_roam_ap_profile");
    return kRadioOpsNoBuffer;
  }
  // Stays zeroed when the vap has no BSS node, and the profile then goes out with all security
  // fields 0.
  ieee80211_rsnparms rsn = {};
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    // Copied by value so that the node can be released before the fields are derived.
    rsn = bss->ni_rsn;
    OL_LOG("%s,bss_node:auth:%x,ukey:%x,mkey:%x,mgmt:%x,akm:%x,cap:%x\n", "ol_cvn_set_roam_ap_profile",
           rsn.rsn_authmodeset, rsn.rsn_ucastcipherset, rsn.rsn_mcastcipherset, rsn.rsn_mcastmgmtcipherset,
           rsn.rsn_keymgmtset, rsn.rsn_caps);
    ieee80211_free_node(bss);
  }
  const ol_roam_rsn f = ol_cvn_roam_rsn_fields(vap, &rsn);
  UCHAR ssid_buf[32];
  ULONG ssid_len = entry != nullptr ? ieee80211_scan_entry_copy_ssid(entry, ssid_buf) : 0;
  const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
  // A length over 32 would not fit the 32-byte field at offsets 28 to 59, so the profile is sent
  // with an empty name instead.
  if (ssid == nullptr || ssid_len > 32) ssid_len = 0;
  cmd.Put(0, WMITLV_SET_HDR(174, 8));
  cmd.Put(4, id);
  cmd.Put(8, RadioOpsVdevId(vap));
  cmd.Put(12, WMITLV_SET_HDR(175, 60));
  cmd.Put(16, 0);
  cmd.Put(20, 5);
  cmd.Put(24, ssid_len);
  cmd.PutBytes(28, ssid, ssid_len);
  cmd.Put(60, f.authmode);
  cmd.Put(64, f.ucast);
  cmd.Put(68, f.mcast);
  cmd.Put(72, f.mgmt);
  // One byte more than the longest name, so the copy printed by the log is always terminated.
  char text[33] = {};
  if (ssid_len != 0) std::memcpy(text, ssid, ssid_len);
  OL_LOG("set roam ap profile: flags=%d rsn_authmode=%d rsn_mcastcipherset=%d rsn_mcastmgmtcipherset=%d "
         "rsn_ucastcipherset=%d rssi_threshold=%d ssid=%s\n",
         0, f.authmode, f.mcast, f.mgmt, f.ucast, 5, text);
  OL_LOG("%s: id=%d, vdev_id=%d\n", "ol_cvn_set_roam_ap_profile", id, RadioOpsVdevId(vap));
  return cmd.Send(WMI_ROAM_AP_PROFILE);
}

// ----- WMM --------------------------------------------------------------------------------------------------------------

namespace {
struct WmmWords {
  ULONG cwmin, cwmax, aifs, txop, acm, no_ack;
};
// The windows are stored as exponents and sent as 2^n - 1, so 4 gives 15 and 10 gives 1023. The
// transmit opportunity is counted in units of 32 microseconds: 94 becomes 3008. The no-ack word is
// 0 for every category.
WmmWords WmmOf(const ieee80211_wme_ac& ac) {
  return {(1u << ac.logcwmin) - 1, (1u << ac.logcwmax) - 1, ac.aifsn, (ULONG)ac.txoplimit * 32u, ac.acm, 0};
}
const char* const kAcNames[4] = {"be", "bk", "vi", "vo"};
}  // namespace

int ol_cvn_wmm_update(ieee80211_radio* ic) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  OL_LOG("%s:\n", "ol_cvn_wmm_update");
  WmiCmd cmd(scn->wmi_handle, 124);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "ol_cvn_wmm_update");
    return (int)kRadioOpsNoResources;
  }
  cmd.Put(0, WMITLV_SET_HDR(83, 8));
  // Declared outside the loop because the log line after it prints the values of the last
  // category.
  WmmWords w = {};
  for (ULONG ac = 0; ac < 4; ac++) {
    w = WmmOf(ic->ic_wme.wme_chan_eff[ac]);
    // Each category has its own header and six words, 28 bytes in all, so the blocks start at 12,
    // 40, 68 and 96 and fill the 124-byte command.
    const ULONG at = 12 + 28 * ac;
    cmd.Put(at, WMITLV_SET_HDR(84, 24));
    const ULONG words[6] = {w.cwmin, w.cwmax, w.aifs, w.txop, w.acm, w.no_ack};
    for (ULONG i = 0; i < 6; i++) cmd.Put(at + 4 + 4 * i, words[i]);
  }
  OL_LOG("WMI_PDEV_SET_WMM_PARAMS_CMDID: ac=%x aifs=%u cwmin=%u cwmax=%u txoplimit=%u acm=%x no_ack=%x\n", 4, w.aifs,
         w.cwmin, w.cwmax, w.txop, w.acm, w.no_ack);
  // The status of a failed send is replaced by the one code that WMM callers receive.
  return cmd.Send(WMI_PDEV_SET_WMM_PARAMS_CMDID) != 0 ? (int)kRadioOpsNoResources : 0;
}

int ol_cvn_wmm_vdev_set_params(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  OL_LOG("%s:\n", "ol_cvn_wmm_vdev_set_params");
  OL_LOG("%s:\n", "ol_cvn_wmm_vdev_set_params");
  WmiCmd cmd(RadioOpsScn(ic)->wmi_handle, 120);
  if (!cmd.ok()) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "ol_cvn_wmm_vdev_set_params");
    return (int)kRadioOpsNoResources;
  }
  cmd.Put(0, WMITLV_SET_HDR(199, 116));
  for (ULONG ac = 0; ac < 4; ac++) {
    const WmmWords w = WmmOf(ic->ic_wme.wme_chan_eff[ac]);
    OL_LOG("    %s: acm=%d, aifs=%d, cwmin=%d, cwmax=%d, txoplimit=%d, no_ack=%d\n", kAcNames[ac], w.acm, w.aifs,
           w.cwmin, w.cwmax, w.txop, w.no_ack);
    // Here the four categories share one TLV. Each takes seven words, the first of them 0, and the
    // fourth starts at 92 and ends at byte 120.
    const ULONG at = 8 + 28 * ac;
    const ULONG words[7] = {0, w.cwmin, w.cwmax, w.aifs, w.txop, w.acm, w.no_ack};
    for (ULONG i = 0; i < 7; i++) cmd.Put(at + 4 * i, words[i]);
  }
  return cmd.Send(WMI_VDEV_SET_WMM_PARAMS_CMDID) != 0 ? (int)kRadioOpsNoResources : 0;
}

int ol_cvn_wmm_addts(ieee80211_vap* vap, ULONG ac) {
  OL_LOG("%s:\n", "ol_cvn_wmm_addts");
  ieee80211_radio* ic = vap->iv_ic;
  // The bound protects the table of admitted times; a category outside it is sent with a medium
  // time of 0.
  const ULONG medium = ac < 4 ? ic->ic_ac_admitted[ac] : 0;
  const ULONG words[4] = {RadioOpsVdevId(vap), ac, medium, 0};
  if (wmi_send_words(RadioOpsScn(vap)->wmi_handle, "ol_cvn_wmm_addts", WMI_VDEV_WMM_ADDTS_CMDID, 197, words, 4,
                     kAllOnes) != 0)
    return (int)kRadioOpsNoResources;
  OL_LOG("------WMI_VDEV_WMM_ADDTS_CMDID ac=%d, medium_time_us=%d\n", ac, medium);
  return 0;
}

int ol_cvn_wmm_delts(ieee80211_vap* vap, ULONG ac) {
  const ULONG words[2] = {RadioOpsVdevId(vap), ac};
  if (wmi_send_words(RadioOpsScn(vap)->wmi_handle, "ol_cvn_wmm_delts", WMI_VDEV_WMM_DELTS_CMDID, 198, words, 2,
                     kAllOnes) != 0)
    return (int)kRadioOpsNoResources;
  OL_LOG("------WMI_VDEV_WMM_DELTS_CMDID ac=%d\n", ac);
  return 0;
}

// ----- Multicast groups, suspend and resume ---------------------------------------------------------------------------

int ol_cvn_mcast_group_update(ieee80211_radio* ic, ULONG action, ULONG filter, const UCHAR* group, ULONG group_len,
                              const UCHAR* peer) {
  // The group field holds 16 bytes: a longer address would be written before it.
  if (group_len > 16 || (group_len != 0 && group == nullptr)) return (int)kRadioOpsInvalidParameter;
  WmiCmd cmd(RadioOpsScn(ic)->wmi_handle, 32);
  if (!cmd.ok()) {
    OL_LOG("%s: wmi_buf_alloc failed\n", "ol_cvn_mcast_group_update");
    return (int)kAllOnes;
  }
  // Bit 0 carries the action and bit 1 the filter. The peer address is used only when the filter
  // is off, so a peer given together with a filter is neither sent nor logged.
  const ULONG flags = (action ? 1u : 0u) | (filter ? 2u : 0u);
  cmd.Put(0, WMITLV_SET_HDR(173, 28));
  cmd.Put(4, flags);
  if (!filter && peer != nullptr) cmd.PutBytes(8, peer, IEEE80211_ADDR_LEN);
  // The group address is aligned to the end of its field: a 4-byte address starts at offset 28 and
  // a 16-byte one at offset 16.
  cmd.PutBytes(32 - group_len, group, group_len);
  char text[18] = "00:00:00:00:00:00";
  if (!filter && peer != nullptr) {
    VkSnprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", peer[0], peer[1], peer[2], peer[3], peer[4],
               peer[5]);
  }
  OL_LOG("%s: flags=%d, ucast_mac_addr=%s\n", "ol_cvn_mcast_group_update", flags, text);
  return (int)cmd.Send(WMI_PEER_MCAST_GROUP_CMDID);
}

ULONG ol_cvn_suspend_target(ol_cvn_softc* scn, ULONG option) {
  // Can be called before the WMI channel exists; it then reports failure without sending.
  if (scn == nullptr || scn->wmi_handle == nullptr) return kAllOnes;
  WmiCmd cmd(scn->wmi_handle, 12);
  if (!cmd.ok()) return kAllOnes;
  OL_LOG("%s: suspend_opt=%d\n", "ol_cvn_suspend_target", option);
  cmd.Put(0, WMITLV_SET_HDR(115, 8));
  // Any non-zero option is sent as 1.
  cmd.Put(8, option != 0 ? 1 : 0);
  return cmd.Send(WMI_PDEV_SUSPEND_CMDID);
}

ULONG ol_cvn_send_resume(ol_cvn_softc* scn) {
  if (scn == nullptr || scn->wmi_handle == nullptr) return kAllOnes;
  const ULONG word = 0;
  return wmi_send_words(scn->wmi_handle, "ol_cvn_send_resume", WMI_PDEV_RESUME_CMDID, 116, &word, 1, kAllOnes);
}

// ----- Thermal management -------------------------------------------------------------------------------------------

ULONG ol_cvn_thermal_level_from_temp(ol_cvn_softc* scn, ULONG temperature) {
  // The comparison is strict, so a temperature equal to a level's upper bound belongs to the next
  // level. With bounds of 80, 95 and 110, a reading of 85 gives level 1 and 110 gives level 3,
  // which needs no bound of its own.
  for (ULONG level = 0; level < 3; level++) {
    if (scn->thermal.tmax[level] > temperature) return level;
  }
  return 3;
}

ULONG ol_cvn_thermal_set_level(ol_cvn_softc* scn, ULONG level) {
  OL_LOG("Thermal mgmt level  %d", level);
  if (level == scn->thermal.level) return 0;
  scn->thermal.level = level;
  // The level also becomes the floor for temperature events: they may throttle harder than this
  // but not less. A later change through this routine can lower the floor again.
  scn->thermal.floor = level;
  if (scn->txrx_pdev != nullptr) ol_tx_throttle_set_level(scn->txrx_pdev, (LONG)level);
  SendThermal(scn, level);
  return 0;
}

int ol_cvn_thermal_set_throttle_level(ieee80211_radio* ic, ULONG level) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  OL_LOG("Thermal mgmt level  %d \n", level);
  // With a floor of 2, a request for level 1 is ignored, while 3 is accepted and a later return to
  // 2 is too. The floor itself is not changed here.
  if (level < scn->thermal.floor) {
    OL_LOG("Could not back to higher perf level due to System ACPI thermal control!\n");
    return 0;
  }
  if (scn->txrx_pdev == nullptr) {
    OL_LOG("%s: pdev_txrx_handle is null !\n", "ol_cvn_thermal_set_throttle_level");
    return 0;
  }
  // Must follow the null test above, because the flag lives in the data-path device.
  if (scn->txrx_pdev->tx_throttle.is_mitigation_stopped) {
    OL_LOG("Thermal mitigation has been stopped,can't set throttle level:%d.!\n", level);
    return 0;
  }
  // The level is recorded first, then applied in the driver's data path, and last sent to the
  // firmware, which happens only if the configuration gives it thermal control.
  scn->thermal.level = level;
  ol_tx_throttle_set_level(scn->txrx_pdev, (LONG)level);
  SendThermal(scn, level);
  return 0;
}

namespace {
// The name is that of the public operation, so the log shows which one was called. A missing
// data-path device is logged and still gives 0.
int ThermalForward(ieee80211_radio* ic, VOID (*fn)(ol_txrx_pdev*), const char* name) {
  ol_cvn_softc* scn = RadioOpsScn(ic);
  if (scn->txrx_pdev == nullptr) {
    OL_LOG("%s: pdev_txrx_handle is null !\n", name);
    return 0;
  }
  fn(scn->txrx_pdev);
  return 0;
}
}  // namespace

int ol_cvn_thermal_start(ieee80211_radio* ic) {
  return ThermalForward(ic, ol_tx_throttle_thermal_start, "ol_cvn_thermal_start");
}

int ol_cvn_thermal_stop(ieee80211_radio* ic) {
  return ThermalForward(ic, ol_tx_throttle_thermal_stop, "ol_cvn_thermal_stop");
}
