// Fuzz target: the firmware's beacon events through the WMI receive routine and the beacon offload's real handlers:
// the software beacon alert (with its TIM and notice-of-absence records), the TBTT offsets, the beacon and
// probe-response transmit status, the notice of absence and the beamforming upload and capture reports. Byte 0 picks
// the event; byte 1 sets the radio's channel-switch flags and the vaps' announcement count first; the rest is the
// event's TLV block as it stands. Access points sit on vdevs 1 and 2 with their beacon buffers; vdev 0 is a station.
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/frames_world.h"

namespace beacon_event_fuzz {

const ULONG kEvents[] = {WMI_HOST_SWBA_EVENTID, WMI_TBTTOFFSET_UPDATE_EVENTID, WMI_OFFLOAD_BCN_TX_STATUS_EVENTID,
                         WMI_OFFLOAD_PROB_RESP_TX_STATUS_EVENTID, WMI_P2P_NOA_EVENTID, WMI_UPLOADH_EVENTID,
                         WMI_CAPTUREH_EVENTID};

olfuzz::World* BeaconWorld() {
  static olfuzz::World* w = [] {
    olfuzz::World* world = olfuzz::Setup();
    ol_cvn_softc* scn = world->scn;
    // Both modes' handlers at once, whichever mode the attach chose.
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_HOST_SWBA_EVENTID, ol_cvn_beacon_swba_handler, nullptr);
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_P2P_NOA_EVENTID, ol_cvn_p2p_noa_handler, nullptr);
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_OFFLOAD_BCN_TX_STATUS_EVENTID, wmi_bcn_tx_status_handler,
                                       nullptr);
    wmi_unified_register_event_handler(scn->wmi_handle, WMI_OFFLOAD_PROB_RESP_TX_STATUS_EVENTID,
                                       wmi_prob_resp_tx_status_handler, nullptr);
    ol_cvn_beacon_alloc(scn, 1);
    ol_cvn_beacon_alloc(scn, 2);
    return world;
  }();
  return w;
}

}  // namespace beacon_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_event_fuzz;
  olfuzz::World* w = BeaconWorld();
  vkfuzz::Input input;
  if (size < 2 || size > 4096) return 0;
  ieee80211_radio* ic = &w->scn->radio;
  ic->ic_radio_flags = (data[1] & 0x1) ? IEEE80211_F_CHANSWITCH : 0u;
  ic->ic_radio_flags_ext = (data[1] & 0x2) ? 0x4000u : 0u;
  ic->ic_chanswitch_count = (UCHAR)((data[1] >> 2) & 3);
  ic->ic_chanswitch_chan = 6;
  for (cvn_vap* cv : w->vaps) {
    cv->iv.iv_chanchange_count = (UCHAR)((data[1] >> 4) & 3);
    cv->iv.iv_chanswitch_target = nullptr;
  }
  olfuzz::Deliver(w, kEvents[data[0] % (sizeof(kEvents) / sizeof(kEvents[0]))], data + 2, size - 2);
  return 0;
}
