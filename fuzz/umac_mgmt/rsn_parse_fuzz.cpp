// One security element (RSN, WPA or WAPI by the first byte) in exactly the space the input gives; a parsed record
// is built back into the vap's own element and parsed again.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 1) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(0x20);
  mgmtfuzz::World& w = *world;
  std::vector<UCHAR> e(data + 1, data + size);
  ieee80211_rsnparms r;
  int rc;
  switch (data[0] % 3) {
    case 0: rc = ieee80211_parse_rsn(&w.vap, e.data(), (ULONG)e.size(), &r); break;
    case 1: rc = ieee80211_parse_wpa(&w.vap, e.data(), (ULONG)e.size(), &r); break;
    default: rc = ieee80211_parse_wapi(&w.vap, e.data(), (ULONG)e.size(), &r); break;
  }
  if (rc != 0) return 0;
  w.vap.iv_rsn = r;
  w.bss.ni_rsn = r;
  static UCHAR out[300];
  UCHAR* end = ieee80211_setup_rsn_ie(&w.vap, out);
  if (ieee80211_parse_rsn(&w.vap, out, (ULONG)(end - out), &r) != 0 && (w.vap.iv_rsn.rsn_ucastcipherset & 0x0A) != 0) {
    __builtin_trap();  // an element the vap builds from a usable record must parse again
  }
  UCHAR buf[64] = {48, 62};
  wlan_get_rsn_ie(&w.vap, buf);
  return 0;
}
