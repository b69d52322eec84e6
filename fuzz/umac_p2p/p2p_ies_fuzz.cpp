// Received element areas (beacons, probe requests and responses, action-frame bodies): the whole element walk with
// the P2P and WPS elements, the device-address extraction and the Status rewrite.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2pfuzz::Init();
  vkfuzz::Input input;
  if (size < 1) return 0;
  ieee80211_vap vap = p2pfuzz::Vap(data[0]);
  // A copy of exactly the input's length, so that any over-read is caught.
  std::vector<uint8_t> ies(data + 1, data + size);

  ieee80211_p2p_parsed_ie parsed;
  memset(&parsed, 0, sizeof(parsed));
  int ok = ieee80211_p2p_parse_ies(nullptr, &vap, ies.data(), ies.size(), &parsed) == 0;
  if (ok && parsed.channel_list != nullptr) {
    p2p_chan_list list;
    uint8_t country[3];
    wlan_p2p_parse_channel_list(&vap, parsed.channel_list, parsed.channel_list_len, &list, country);
  }
  if (ok && parsed.group_id != nullptr) {
    const uint8_t* dev = nullptr;
    const uint8_t* ssid = nullptr;
    size_t ssid_len = 0;
    wlan_p2p_parse_group_id(&vap, parsed.group_id, parsed.group_id_len, &dev, &ssid, &ssid_len);
  }
  if (ok && parsed.noa != nullptr) {
    p2p_noa_info noa;
    ieee80211_p2p_parse_noa(parsed.noa, parsed.noa_num_desc, &noa);
  }
  ieee80211_p2p_parse_free(&parsed);

  ieee80211_p2p_parse(nullptr, &vap, ies.data(), ies.size(), &parsed);
  ieee80211_p2p_parse_free(&parsed);

  uint8_t addr[6];
  wlan_p2p_prot_get_dev_addr_from_ie(&vap, ies.data(), ies.size(), (data[0] & 2) ? 0x80 : 0x50, nullptr, addr);
  ieee80211_p2p_hack_p2p_ie_status_code(&vap, ies.data(), ies.size(), 7);
  return 0;
}
