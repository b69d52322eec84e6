// A station joining the BSS of a scan entry built from the input: channel and forced mode, SSID, capabilities and
// the entry's elements (WMM, security, HT and VHT, rate sets, extended capabilities, interworking) through the
// node set-up and the rate-set intersections.
// Input: byte 0 configures the world; byte 1 picks the channel (0xFF: none); byte 2 the desired phy mode (bit 7:
// keep the channel's mode); bytes 3-4 the capability field; byte 5 the SSID length (up to 40), then the SSID; two
// bytes of beacon interval; the rest is the entry's element area.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/core/join.h"
#include "umac/mgmt/ie_util.h"
// The scan entry (and the other seams of the join) as the 802.11 core's tests stand them in: the entry keeps one
// element per kind.
#include "tests/umac/core/mgmt_standin.cpp"
#include "umac/mgmt/scan_entry.h"

namespace sta_join_fuzz {

// The element of a kind in an element area: the first one that lies wholly inside it (the scan table keeps the
// elements of the frame it heard this way).
std::vector<UCHAR> find_ie(const uint8_t* ies, size_t size, ULONG kind) {
  static const UCHAR kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
  static const UCHAR kWme[4] = {0x00, 0x50, 0xF2, 0x02};
  static const UCHAR kMaker[3] = {MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2};
  static const UCHAR kIds[IEEE80211_SE_KIND_COUNT] = {
      IEEE80211_ELEMID_RATES,  IEEE80211_ELEMID_XRATES, IEEE80211_ELEMID_HTCAP,  IEEE80211_ELEMID_HTINFO,
      IEEE80211_ELEMID_VHTCAP, IEEE80211_ELEMID_VHTOP,  IEEE80211_ELEMID_RSN,    IEEE80211_ELEMID_VENDOR,
      IEEE80211_ELEMID_WAPI,   IEEE80211_ELEMID_VENDOR, IEEE80211_ELEMID_VENDOR, IEEE80211_ELEMID_COUNTRY,
      IEEE80211_ELEMID_VENDOR, IEEE80211_ELEMID_EXTCAP, 107 /* interworking */,  IEEE80211_ELEMID_OBSS_SCAN};
  for (size_t pos = 0; pos + 2 <= size && pos + 2 + ies[pos + 1] <= size; pos += 2 + ies[pos + 1]) {
    const UCHAR* e = ies + pos;
    const ULONG len = e[1];
    bool match = e[0] == kIds[kind];
    if (match && e[0] == IEEE80211_ELEMID_VENDOR) {
      switch (kind) {
        case IEEE80211_SE_WPA: match = len >= 4 && std::memcmp(e + 2, kWpa, 4) == 0; break;
        case IEEE80211_SE_WMEINFO:
        case IEEE80211_SE_WMEPARAM:
          match = len >= 5 && std::memcmp(e + 2, kWme, 4) == 0 && e[6] == (kind == IEEE80211_SE_WMEINFO ? 0 : 1);
          break;
        default: match = len >= 4 && std::memcmp(e + 2, kMaker, 3) == 0 && e[5] == 1; break;  // advanced caps
      }
    }
    if (match) return std::vector<UCHAR>(e, e + 2 + len);
  }
  return {};
}

}  // namespace sta_join_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sta_join_fuzz;
  vkfuzz::Input input;
  if (size < 6) return 0;
  core80211_test::ClearMgmtCalls();
  auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_STA);
  mgmtfuzz::World& w = *world;
  ieee80211_vap& vap = w.vap;
  vap.iv_des_mode = data[2] & 0x1F;
  vap.iv_keep_chan_mode = data[2] >> 7;
  // The radio's rate sets for every mode, as the vap copies them at set-up: the join intersects with them.
  for (ieee80211_rateset& rs : vap.iv_rates)
    rs = {12, {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}};
  ieee80211_scan_entry entry;
  entry.chan = data[1] == 0xFF ? nullptr : &w.ic.ic_channels[data[1] % w.ic.ic_channel_count];
  entry.capinfo = (USHORT)(data[3] | (data[4] << 8));
  static const UCHAR kAp[6] = {0x02, 0, 0, 0, 0, 0x09};
  std::memcpy(entry.bssid, kAp, 6);
  size_t pos = 6;
  const size_t ssid_len = data[5] % 41;
  if (pos + ssid_len > size) return 0;
  entry.ssid.assign(data + pos, data + pos + ssid_len);
  pos += ssid_len;
  if (pos + 2 > size) return 0;
  entry.intval = (USHORT)(data[pos] | (data[pos + 1] << 8));
  pos += 2;
  for (ULONG kind = 0; kind < IEEE80211_SE_KIND_COUNT; ++kind) entry.ies[kind] = find_ie(data + pos, size - pos, kind);
  // The vap holds a reference of its own on the world's bss node; a join replaces it.
  ieee80211_ref_node(&w.bss);
  ieee80211_sta_join(&vap, &entry);
  // What the element builders make of the joined node's rates and capabilities.
  static UCHAR out[2500];
  ieee80211_node* bss = ieee80211_ref_bss_node(&vap);
  if (bss != nullptr) {
    UCHAR* p = ieee80211_add_rates(out, bss->ni_rates.rs_rates, bss->ni_rates.rs_nrates);
    p = ieee80211_add_xrates(p, bss->ni_rates.rs_rates, bss->ni_rates.rs_nrates);
    p = ieee80211_add_htcap(p, bss, 0);
    ieee80211_add_htinfo(p, bss);
    ieee80211_free_node(bss);
  }
  if (vap.iv_bss != &w.bss) {
    ieee80211_vap_release_bss_node(&vap);
  } else {
    ieee80211_free_node(&w.bss);
  }
  vap.iv_bss = nullptr;
  return 0;
}
