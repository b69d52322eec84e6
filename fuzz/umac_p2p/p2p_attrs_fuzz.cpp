// A bare P2P attribute sequence (the payload the operating system hands back for a request context) and the
// attribute sub-parsers on arbitrary bodies.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2pfuzz::Init();
  vkfuzz::Input input;
  if (size < 1) return 0;
  ieee80211_vap vap = p2pfuzz::Vap(data[0]);
  size_t n = size - 1;
  ie_concat_buf* buf = p2pfuzz::ConcatBuf(data + 1, n);
  ieee80211_p2p_parsed_ie parsed;
  memset(&parsed, 0, sizeof(parsed));
  ieee80211_p2p_parse_p2p_ie(&vap, buf, &parsed);
  free(buf);

  std::vector<uint8_t> body(data + 1, data + size);
  p2p_chan_list list;
  uint8_t country[3];
  wlan_p2p_parse_channel_list(&vap, body.data(), body.size(), &list, country);
  ieee80211_radio ic{};
  for (uint8_t i = 0; i < P2P_CHANSWITCH_LIST_LEN; i++) ic.ic_chanswitch_list[i] = static_cast<uint8_t>(i + 1);
  ieee80211_p2p_restrict_radio_chan_list(&ic, body.data(), body.size());
  const uint8_t* dev = nullptr;
  const uint8_t* ssid = nullptr;
  size_t ssid_len = 0;
  wlan_p2p_parse_group_id(&vap, body.data(), body.size(), &dev, &ssid, &ssid_len);
  return 0;
}
