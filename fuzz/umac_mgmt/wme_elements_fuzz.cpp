// A peer's WMM information, parameter and TSPEC elements and its mobility-domain element through their parsers,
// each given exactly the element it parses (as the callers find it in a frame), then the WME update and builders
// that read what the parsers stored.
// Input: byte 0 configures the world; byte 1 bit 0 forces the parameter update; the rest is an element area.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/wme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 2) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  w.ic.ic_radio_caps |= IEEE80211_C_WMM;
  const int force = data[1] & 1;
  static const UCHAR kWme[4] = {0x00, 0x50, 0xF2, 0x02};
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left >= 2 && (size_t)p[1] + 2 <= left) {
    const size_t len = (size_t)p[1] + 2;
    std::vector<UCHAR> e(p, p + len);  // exactly the element: a read past it is caught
    if (e[0] == IEEE80211_ELEMID_MOBILITY_DOMAIN) {
      ieee80211_parse_mdie(&w.vap, e.data());
    } else if (e[0] == IEEE80211_ELEMID_VENDOR && e[1] >= 5 && std::memcmp(&e[2], kWme, 4) == 0) {
      UCHAR qosinfo = 0;
      switch (e[6]) {
        case 0:  // information: a station's (to an access point) and the access point's (to a station)
          ieee80211_parse_wmeie(e.data(), &w.peer);
          ieee80211_parse_wmeinfo(&w.vap, e.data(), &qosinfo);
          break;
        case 1:
          if (ieee80211_parse_wmeparams(&w.vap, e.data(), &qosinfo, force) > 0) ieee80211_wme_updateparams(&w.vap);
          break;
        case 2:  // TSPEC of an ADDTS response
          ieee80211_process_tspec_ie(&w.peer, e.data());
          ieee80211_save_tspec(&w.vap, e.data());
          break;
        default: break;
      }
    }
    p += len;
    left -= len;
  }
  static UCHAR out[600];
  UCHAR* q = ieee80211_add_wme_param(out, &w.vap);
  q = ieee80211_add_wmeinfo(q, &w.peer, 0, nullptr, 0);
  ieee80211_add_wmeinfo(q, &w.peer, 2, w.ic.ic_tspec[0] + 8, 55);
  return 0;
}
