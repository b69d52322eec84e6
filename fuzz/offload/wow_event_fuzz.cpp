// Fuzz target: the firmware's wake-up host event and its GTK offload status through the WMI receive routine and the
// wake-on-wireless handlers: the stored wake reason, bitmap information and wake packet, the GTK status elements
// and the integrity group key they refresh; and the receive-coalescing match count. Byte 0 picks the event, the rest
// is its TLV block. The device has a station vap on vdev 0 and the WoW and coalescing records attached; each input
// starts from empty records.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/offload/vap_fuzz_world.h"
#include "offload/ol_chatter.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_wow.h"

namespace wow_event_fuzz {

const ULONG kEvents[] = {WMI_WOW_WAKEUP_HOST_EVENTID, WMI_GTK_OFFLOAD_STATUS_EVENTID, WMI_CHATTER_PC_QUERY_EVENTID};

using World = vkfuzz::VapWorld;

World* Setup() {
  static World* world = [] {
    World* w = vkfuzz::NewVapWorld();
    vkfuzz::AddVap(w, 0, IEEE80211_M_STA);
    ol_cvn_wow_attach(w->scn);
    ol_cvn_chatter_attach(w->scn);
    return w;
  }();
  return world;
}

}  // namespace wow_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wow_event_fuzz;
  World* w = Setup();
  std::memset(w->scn->scn_wowInfo, 0, sizeof(ol_wow_info));
  std::memset(w->scn->scn_chatter, 0, sizeof(ol_chatter_info));
  vkfuzz::Input input;
  if (size < 1 || size > 4096) return 0;
  vkfuzz::DeliverPicked(w, kEvents, data, size);
  // What a reader of the stored event gets stays within its buffers.
  UCHAR event[20], packet[128], bitmap[16];
  ULONG length = 0;
  w->scn->radio.ic_wow_get_wakeup_reason_ext(w->scn, (ULONG_PTR)event, (ULONG_PTR)packet, (ULONG_PTR)&length,
                                             (ULONG_PTR)bitmap);
  return 0;
}
