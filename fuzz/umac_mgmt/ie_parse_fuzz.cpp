// A peer's element chain through every capability, operation and security parser, on station and access-point
// vaps, followed by the builders that read what the parsers stored.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"

// Parses the input's elements into a fresh world's peer, runs the channel-switch routines over the
// same bytes, then chains the builders through one output buffer, each starting where the previous
// one stopped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 2) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  // Keeps the subtype bits of a frame-control byte: 0x8F gives 0x80, a beacon.
  ULONG subtype = (ULONG)(data[1] & 0xF0);
  std::vector<UCHAR> ies(data + 2, data + size);
  mgmt_parse_peer_ies(&w.peer, ies.data(), (ULONG)ies.size(), subtype);
  ULONG n = 0;
  const UCHAR* body = nullptr;
  for (UCHAR id : {IEEE80211_ELEMID_CSA, IEEE80211_ELEMID_ECSA}) {
    if (ieee80211_find_subie(ies.data(), (ULONG)ies.size(), id, &n, &body) == 0) {
      // The body starts after the id and length bytes, so stepping back two gives the whole
      // element.
      ieee80211_get_new_sw_chan_mode(&w.peer, body - 2, nullptr, nullptr, nullptr, data[0] & 1, nullptr);
    }
  }
  w.ic.ic_radio_flags_ext.set(IEEE80211_FEXT_CSA_HANDLING);
  ieee80211_process_csa_ecsa_ie(&w.peer, ies.data(), (ULONG)ies.size());
  std::vector<UCHAR> frame(ies.begin(), ies.end());
  ieee80211_mgmt_get_ies(frame.data(), (ULONG)frame.size(), subtype, &n);
  static UCHAR out[2500];
  UCHAR* p = ieee80211_add_htcap(out, &w.peer, subtype);
  p = ieee80211_add_vhtcap(p, &w.peer, subtype);
  // The vap and the bss node both take the peer's security settings before the security builders
  // run.
  w.vap.iv_rsn = w.peer.ni_rsn;
  w.bss.ni_rsn = w.peer.ni_rsn;
  p = ieee80211_setup_rsn_ie(&w.vap, p);
  p = ieee80211_setup_wpa_ie(&w.vap, p);
  ieee80211_setup_wapi_ie(&w.vap, p);
  return 0;
}
