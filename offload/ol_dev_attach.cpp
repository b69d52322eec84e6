// The radio's operation slots of the offload device: the radio-wide slots installed in two groups around the 802.11
// radio attach, the constructors of the resource manager, scanner and power save, and the packet log, chatter mode
// and statistics.
#include <cstdarg>
#include <tuple>
#include <type_traits>

#include "core/log.h"
#include "offload/ol_firmware.h"
#include "offload/ol_beacon.h"
#include "offload/ol_log.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "umac/mgmt/beacon.h"

namespace {

template <class F>
using Stub = ieee80211_stub<F>;

ULONG MhzToIeee(ieee80211_radio* ic, ULONG freq, ULONG) { return ol_cvn_freq_to_chan(ic, freq); }

// A routine behind a slot whose arguments belong to offload control: the slot hands the first argument as an object
// pointer and the rest as variadic words; the adapter reads them in the routine's order and calls it.
template <class T>
T NextArg(va_list& ap) {
  return va_arg(ap, T);
}
template <auto Fn, class = decltype(Fn)>
struct SlotOf;
template <auto Fn, class R, class O, class... A>
struct SlotOf<Fn, R (*)(O, A...)> {
  static LONG_PTR call(void* obj, ...) {
    va_list ap;
    va_start(ap, obj);
    std::tuple<A...> args{NextArg<A>(ap)...};  // braced: read in order
    va_end(ap);
    if constexpr (std::is_void_v<R>) {
      std::apply([obj](A... a) { Fn((O)obj, a...); }, args);
      return 0;
    } else {
      return (LONG_PTR)std::apply([obj](A... a) { return Fn((O)obj, a...); }, args);
    }
  }
};
template <auto Fn>
constexpr ieee80211_op_generic Slot = &SlotOf<Fn>::call;

// Table A: before the radio attach.
VOID InstallFirstGroup(ieee80211_radio* ic) {
  ic->ic_reset_start = Stub<ieee80211_op_radio_val>::zero;
  ic->ic_vap_stop_all = Stub<ieee80211_op_radio_int>::zero;
  ic->ic_set_slot_time = ol_cvn_set_slot_time;
  ic->ic_wmm_update = ol_cvn_wmm_update;
  ic->ic_wmm_vdev_set_params = ol_cvn_wmm_vdev_set_params;
  ic->ic_wmm_addts = Slot<ol_cvn_wmm_addts>;
  ic->ic_wmm_delts = Slot<ol_cvn_wmm_delts>;
  ic->ic_radio_busy = Stub<ieee80211_op_radio_int>::zero;
  ic->ic_update_protmode = ol_cvn_update_protmode;
  ic->ic_chwidth_change = ol_net80211_chwidth_change;
  ic->ic_ni_phymode_change = ol_net80211_ni_phymode_change;
  ic->ic_nss_change = ol_net80211_nss_change;
  ic->ic_start_csa = ieee80211_start_csa_slot;
  ic->ic_start_ecsa = ieee80211_start_ecsa_slot;
  ic->ic_set_idle_ps_config = Slot<ol_cvn_set_idle_ps_config>;
  ic->ic_update_rssi_thres = Slot<ol_cvn_update_rssi_thres>;
  ic->ic_set_roam_rssi_threshold = Slot<ol_cvn_set_roam_rssi_threshold>;
  ic->ic_set_roam_rssi_change_threshold = Slot<ol_cvn_set_roam_rssi_change_threshold>;
  ic->ic_set_roam_scan_period = Slot<ol_cvn_set_roam_scan_period>;
  ic->ic_set_roam_scan_mode = Slot<ol_cvn_set_roam_scan_mode>;
  ic->ic_set_roam_ap_profile = Slot<ol_cvn_set_roam_ap_profile>;
  ic->ic_set_roam_channel_list = Slot<ol_cvn_set_roam_channel_list>;
  ic->ic_set_user_position = Slot<ol_net80211_set_user_position>;
  ic->ic_set_membership = Slot<ol_net80211_set_membership>;
  ic->ic_scan_bss_chan_enter = Stub<ieee80211_op_generic>::nothing;
  ic->ic_scan_foreign_chan_enter = Stub<ieee80211_op_generic>::nothing;
}

// Table B: after the radio attach.
VOID InstallSecondGroup(ieee80211_radio* ic) {
  ic->ic_set_channel = ol_cvn_set_channel;
  ic->ic_mhz2ieee = MhzToIeee;
  ic->ic_get_channel_noise = Stub<ieee80211_op_chan_noise>::zero;
  ic->ic_get_channel_stats = Stub<ieee80211_op_chan_stats>::nothing;
  ic->ic_set_txpower = ol_cvn_set_txpower;
  ic->ic_switch_ctl_table = Slot<ol_cvn_switch_ctl_table>;
  ic->ic_get_current_ctl = Slot<ol_cvn_get_current_ctl>;
  ic->ic_download_ctl_bin = Slot<ol_cvn_download_ctl_bin>;
  ic->ic_get_mib_counters = Slot<ol_cvn_get_mib_counters>;
  ic->ic_vap_stop_all_macaddr = Stub<ieee80211_op_radio_mac>::zero;
  ic->ic_set_macaddr_by_id = ol_cvn_set_macaddr_by_id;
  ic->ic_log = Stub<ieee80211_op_log>::nothing;
  ic->ic_crypto_offload_mode = Stub<ieee80211_op_radio_int>::two;
  ic->ic_set_crypto_param = ol_cvn_set_crypto_param;
  ic->ic_get_dfs_handle = Stub<ieee80211_op_dfs_handle>::null;
  ic->ic_get_current_tsf = Stub<ieee80211_op_generic>::all_ones;
  ic->ic_query_radio_param = Stub<ieee80211_op_generic>::zero;
  ic->ic_set_pcielp_txbuf = Slot<ol_cvn_set_pcielp_txbuf>;
  ic->ic_set_safemode = ol_cvn_set_safemode;
  ic->ic_set_drop_unencrypted = ol_cvn_set_drop_unencrypted;
  ic->ic_set_snr_cal_count = ol_cvn_set_snr_num_for_cal;
  ic->ic_set_privacy_filters = ol_cvn_set_privacy_filters;
  ic->ic_mcast_group_update = Slot<ol_cvn_mcast_group_update>;
  ic->ic_get_chan_nf = Slot<ol_cvn_get_chan_nf>;
  ic->ic_set_power_gating_sleep = Slot<ol_cvn_set_power_gating_sleep>;
  ic->ic_set_p2p_go_oppps = ol_cvn_set_p2p_go_oppps;
  ic->ic_set_p2p_go_noa = ol_cvn_set_p2p_go_noa;
  ic->ic_check_hang = Slot<ol_cvn_check_hang>;
  ic->ic_set_vap_bss_chan_latency = Slot<ol_cvn_set_vap_bss_chan_latency>;
  ic->ic_set_hw_retry_cts2s = ol_cvn_set_hw_retry_cts2s;
  ic->ic_set_chan_time_quota = ol_cvn_set_chan_time_quota;
  ic->ic_set_adaptive_ocs = Slot<ol_cvn_set_adaptive_ocs>;
  ic->ic_disable_obss_scan = ol_cvn_disable_obss_scan;
  ic->ic_enable_obss_scan = ol_cvn_enable_obss_scan;
  ic->ic_thermal_start = ol_cvn_thermal_start;
  ic->ic_thermal_set_throttle_level = ol_cvn_thermal_set_throttle_level;
  ic->ic_pdev_tx_unpause_vdev = ol_cvn_pdev_tx_unpause_vdev;
  ic->ic_thermal_stop = ol_cvn_thermal_stop;
}

// The radio's configuration block, read by the radio attach: the 802.11 settings of the adapter's configuration
// that decide which modes the radio offers (40 MHz on either band, HT with WEP or TKIP, HT in an IBSS), whether it
// keeps 20/40 coexistence, ignores 802.11d beacons, coalesces transmissions and offers P2P.
VOID FillRadioConfig(ieee80211_radio_config* rc, const MpConfigGroup3* g3) {
  auto on = [](ULONG v) { return (UCHAR)(v != 0 ? 1 : 0); };
  rc->ht40_2g_allowed = on(g3->enable2GHzHt40Cap);
  rc->ht40_5g_allowed = on(g3->gChannelBondingMode5GHz);
  rc->coex_2040_disabled = on(g3->disable2040Coexist);
  rc->set_ext_400000 = on(g3->ignore11dBeacon);
  rc->set_ext2_1 = on(g3->htEnableWepTkip);
  rc->set_ext2_20 = on(g3->htAdhocEnable);
  rc->set_ext2_40 = on(g3->ht40AdhocEnable);
  rc->set_ext2_80 = on(g3->htAdhocAggrEnable);
  rc->tx_coalescing = (UCHAR)g3->txCoalescingEnable;
  rc->p2p_disabled = on(g3->p2pDisable);
}

}  // namespace

ULONG ol_cvn_get_hw_subversion(ieee80211_radio* ic) { return ((ol_cvn_softc*)ic)->hw_subversion; }

VOID ol_cvn_dev_attach(ol_cvn_softc* scn, PVOID nic_group) {
  ieee80211_radio* ic = &scn->radio;
  NdisAllocateSpinLock(&ic->ic_vap_lock);
  NdisAllocateSpinLock(&ic->ic_lock2);
  NdisAllocateSpinLock(&ic->ic_chanswitch_lock);
  if (ol_cvn_dev_param_ops_attach(scn) != 0) {
    OL_LOG("%s : ol_cvn_cwm_attach failed \n", "ol_cvn_dev_attach");
    return;
  }
  ic->ic_opmode = 2;
  scn->arp_ac_override = 3;
  ic->ic_offload_word_a = 16;
  ic->ic_offload_word_b = 0;
  ieee80211_radio_ops_set_defaults(ic);
  InstallFirstGroup(ic);
  ol_cvn_resmgr_attach(scn);
  ol_cvn_scan_attach(scn);
  ol_cvn_power_ops_attach(scn);
  ic->ic_fw_tsf = 1;  // the firmware keeps the TSF: P2P needs no host TSF timer
  ieee80211_attach_config config = {};
  if (nic_group != nullptr) {
    const auto* g3 = (const MpConfigGroup3*)nic_group;
    config.listen_interval = (UCHAR)g3->listenInterval;
    FillRadioConfig(&ic->ic_radio_config, g3);
  }
  ieee80211_ifattach(ic, &config);
  InstallSecondGroup(ic);
  // The packet log: the radio and the device record name the same device, which the packet log's routines reach
  // through the device record. A failed attach leaves the packet log inert (its tools answer as if stopped).
  pktlog_device* pl_dev = pktlog_dev_get(scn);
  ic->ic_pktlog_dev = pl_dev;
  scn->pl_dev = pl_dev;
  pktlog_dev_set_scn(scn);
  const pktlog_attach_ops* pktlog_ops = g_pktlog_attach_ops;
  if (pktlog_ops != nullptr && pktlog_ops->attach != nullptr) pktlog_ops->attach(scn);
  ol_cvn_chatter_attach(scn);
  ol_cvn_stats_attach(scn);
}
