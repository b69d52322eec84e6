// Fuzz target: the firmware's vdev, peer, key and kick-out events (start response, vdev stopped, install-key
// completion, station kick-out) through the WMI receive routine and offload control's real handlers. Byte 0 picks
// the event, the rest is its TLV block. The device has an access point on vdev 0 with one associated station and
// a station vap on vdev 1; each input starts from that state again (a kick-out may have removed the station).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/tracked_memory.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/vap_fuzz_world.h"

namespace vdev_event_fuzz {

const UCHAR kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const ULONG kEvents[] = {WMI_VDEV_START_RESP_EVENTID, WMI_VDEV_STOPPED_EVENTID, WMI_VDEV_INSTALL_KEY_COMPLETE_EVENTID,
                         WMI_PEER_STA_KICKOUT_EVENTID};

using World = vkfuzz::VapWorld;

World* Setup() {
  static World* world = [] {
    World* w = vkfuzz::NewVapWorld();
    vkfuzz::AddVap(w, 0, IEEE80211_M_HOSTAP);
    vkfuzz::AddVap(w, 1, IEEE80211_M_STA);
    return w;
  }();
  return world;
}

// The starting state of every input: both vaps expecting a start response, the station associated.
void Reset(World* w) {
  for (cvn_vap* cv : w->vaps) {
    if (cv == nullptr) continue;
    cv->vdev_start_pending = 1;
    cv->iv.iv_bsschan = nullptr;
  }
  ieee80211_radio* ic = &w->scn->radio;
  ic->ic_curchan = ic->ic_prevchan = nullptr;
  vkfuzz::KeepNode(w, 0, kStation);
}

}  // namespace vdev_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vdev_event_fuzz;
  World* w = Setup();
  Reset(w);
  vkfuzz::Input input;
  if (size < 1 || size > 1024) return 0;
  vkfuzz::DeliverPicked(w, kEvents, data, size);
  Reset(w);  // a kicked-out station comes back: the books are where the input found them
  return 0;
}
