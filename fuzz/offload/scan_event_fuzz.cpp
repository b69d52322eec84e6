// Fuzz target: the firmware's scan events and network-list matches through the WMI receive routine and the offload
// scanner's real handlers. Byte 0: bit 0 a network-list match, bit 1 the rest as the event's TLV block as it stands;
// otherwise the event's six fields come from the input (the event code from the scanner's table or random). Byte 1
// sets the scanner's state first: the requestors in progress (bits 0-2), a current scan id (bit 3) and whether the
// firmware has a scan scheduler (bit 4). Two handlers are registered; the first unregisters the second while an
// event is delivered, which must not call it from the same event.
#include "fuzz/fuzz_support.h"
#include "fuzz/offload/frames_world.h"

namespace scan_event_fuzz {

int g_second_calls = 0;
int g_matches = 0;
void Second(ieee80211_vap*, ieee80211_scan_event*, void*) { g_second_calls++; }
void First(ieee80211_vap*, ieee80211_scan_event* ev, void* arg) {
  auto* ss = (ieee80211_scanner*)arg;
  if (ev->type == IEEE80211_SCAN_FOREIGN_CHANNEL) ss->ops->unregister_event_handler(ss, Second, nullptr);
}
void Match(ieee80211_vap*, void*, ULONG) { g_matches++; }

}  // namespace scan_event_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace scan_event_fuzz;
  olfuzz::World* w = olfuzz::Setup();
  auto* ss = (ol_scanner*)w->scn->radio.ic_scanner;
  static bool registered = [&] {
    ss->base.ops->register_event_handler(&ss->base, First, &ss->base);
    return true;
  }();
  (void)registered;
  vkfuzz::Input input;
  if (size < 2 || size > 512) return 0;
  // The scanner's state for this input.
  ss->base.ops->unregister_event_handler(&ss->base, Second, nullptr);
  ss->base.ops->register_event_handler(&ss->base, Second, nullptr);
  for (ULONG i = 0; i < IEEE80211_SCAN_REQUESTOR_MAX; i++) {
    ss->requestors[i].id = (USHORT)(0xA000 | i);
    ss->requestors[i].in_progress = i < 3 ? (data[1] >> i) & 1 : 0;
    ss->requestors[i].scan_id = 0xA001 + i;
  }
  ss->base.si_flags = IEEE80211_SCANNER_OFFLOAD_CAPABLE | ((data[1] & 0x7) ? IEEE80211_SCANNER_IN_PROGRESS : 0);
  ss->base.si_scan_nums = (CHAR)((data[1] & 1) + ((data[1] >> 1) & 1) + ((data[1] >> 2) & 1));
  ss->cur_scan_id = (data[1] & 0x8) ? 0xA001 : 0;
  w->scn->wmi_service_bitmap[4] = (data[1] & 0x10) ? 0x8u : 0u;
  ss->nlo_callback = Match;
  ss->nlo_arg = nullptr;
  const ULONG id = (data[0] & 0x1) ? WMI_NLO_MATCH_EVENTID : WMI_SCAN_EVENTID;
  if (data[0] & 0x3) {
    olfuzz::Deliver(w, id, data + 2, size - 2);
  } else if (size >= 2 + 24) {
    static const ULONG kEvents[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80};
    uint8_t block[28];
    olfuzz::PutTlv(block, 36, 24);
    std::memcpy(block + 4, data + 2, 24);
    if (!(data[0] & 0x4)) {
      const ULONG event = kEvents[data[2] % 8];
      std::memcpy(block + 4, &event, 4);
    }
    olfuzz::Deliver(w, id, block, sizeof(block));
  }
  ss->base.ops->unregister_event_handler(&ss->base, Second, nullptr);
  return 0;
}
