// Fuzz target: the firmware's statistics and radio events through the WMI receive routine and offload control's real
// handlers: statistics, estimated link speed, channel information (into automatic channel selection), profile data,
// transmit-power report, dump pieces, GPIO input, interference, temperature, transmit pause, roaming, frequency
// avoidance, the multi-channel beacon-interval request, and the RTT and OEM reports. Byte 0 picks the event, the
// rest is its TLV block. The device has an access point on vdev 0 with one associated station, a station vap on
// vdev 1 and thermal management on; each input starts from that state again.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/offload/vap_fuzz_world.h"
#include "offload/ol_radio.h"
#include "offload/wmi_pdev.h"
#include "umac/core/acs.h"

namespace radio_event_fuzz {

const UCHAR kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const ULONG kEvents[] = {WMI_UPDATE_STATS_EVENTID,
                         WMI_PEER_ESTIMATED_LINKSPEED_EVENTID,
                         WMI_CHAN_INFO_EVENTID,
                         WMI_WLAN_PROFILE_DATA_EVENTID,
                         WMI_PDEV_TPC_CONFIG_EVENTID,
                         WMI_PDEV_DUMP_EVENTID,
                         WMI_GPIO_INPUT_EVENTID,
                         WMI_DCS_INTERFERENCE_EVENTID,
                         WMI_THERMAL_MGMT_EVENTID,
                         WMI_TX_PAUSE_EVENTID,
                         WMI_ROAM_EVENTID,
                         WMI_WLAN_FREQ_AVOID_EVENTID,
                         WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID,
                         WMI_RTT_MEASUREMENT_REPORT_EVENTID,
                         WMI_RTT_ERROR_REPORT_EVENTID,
                         WMI_OEM_CAPABILITY_EVENTID,
                         WMI_OEM_MEASUREMENT_REPORT_EVENTID,
                         WMI_OEM_ERROR_REPORT_EVENTID};

using World = vkfuzz::VapWorld;
UCHAR g_dump[OL_PDEV_DUMP_BYTES];

World* Setup() {
  static World* world = [] {
    // No adapter is on the list: the frequency-avoidance report gets no work item.
    World* w = vkfuzz::NewVapWorld();
    vkfuzz::AddVap(w, 0, IEEE80211_M_HOSTAP);
    vkfuzz::AddVap(w, 1, IEEE80211_M_STA);
    ol_cvn_softc* scn = w->scn;
    ieee80211_radio* ic = &scn->radio;
    wmi_handle* wmi = scn->wmi_handle;
    // The handlers the bring-up registers only with a registry switch or a firmware service.
    ((ULONG*)scn->wmi_service_bitmap)[WMI_SERVICE_ESTIMATE_LINKSPEED / 32] |= 1u << (WMI_SERVICE_ESTIMATE_LINKSPEED % 32);
    ol_cvn_stats_attach(scn);
    ol_cvn_chan_info_attach(scn);
    ol_cvn_rtt_meas_report_attach(scn);
    wmi_unified_register_event_handler(wmi, WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID,
                                       wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler, nullptr);
    wmi_unified_register_event_handler(wmi, WMI_TX_PAUSE_EVENTID, wmi_unified_vdev_tx_pause_evt_handler, nullptr);
    wmi_unified_register_event_handler(wmi, WMI_THERMAL_MGMT_EVENTID, wmi_unified_pdev_thermal_mgmt_evt_handler,
                                       nullptr);
    wmi_unified_register_event_handler(wmi, WMI_DCS_INTERFERENCE_EVENTID, wmi_unified_dcs_interference_handler,
                                       nullptr);
    wmi_unified_register_event_handler(wmi, WMI_WLAN_PROFILE_DATA_EVENTID, wmi_profile_data_event_handler, nullptr);
    wmi_unified_register_event_handler(wmi, WMI_PDEV_TPC_CONFIG_EVENTID, wmi_unified_pdev_tpc_config_event_handler,
                                       nullptr);
    wmi_unified_register_event_handler(wmi, WMI_PDEV_DUMP_EVENTID, ol_cvn_pdev_dump_event_handler, nullptr);
    wmi_unified_register_event_handler(wmi, WMI_GPIO_INPUT_EVENTID, wmi_unified_gpio_input_event_handler, nullptr);
    ieee80211_acs_attach((ieee80211_acs**)&ic->ic_acs, ic, &w->osdev);
    scn->pdev_dump_buf = g_dump;
    return w;
  }();
  return world;
}

// The starting state of every input.
void Reset(World* w) {
  ol_cvn_softc* scn = w->scn;
  scn->thermal = {{0, 70, 90, 110}, {95, 110, 125, 255}, 1, 0, 0, 50};
  scn->pdev_dump_len = scn->pdev_dump_total = scn->pdev_dump_seq = scn->pdev_dump_next = scn->pdev_dump_count = 0;
  scn->bcnflt_print = 1;
  w->adapter->UnsafeChanCount = 0;
  w->adapter->PortFreeGuard = 0;
  w->adapter->PortFreeVdevMask = 0;
  vkfuzz::KeepNode(w, 0, kStation);
}

}  // namespace radio_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace radio_event_fuzz;
  World* w = Setup();
  Reset(w);
  vkfuzz::Input input;
  if (size < 1 || size > 4096) return 0;
  vkfuzz::DeliverPicked(w, kEvents, data, size);
  return 0;
}
