// WPS attributes: the payload walk and the peer's Request Type test on a saved WPS element.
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
  wps_parsed_msg wps;
  wps_parse_msg(&vap, buf, &wps);
  free(buf);

  // The same octets as the payload of one saved WPS element (at most 251 of them).
  size_t body = n > 251 ? 251 : n;
  std::vector<uint8_t> ie = {221, static_cast<uint8_t>(body + 4), 0x00, 0x50, 0xF2, 0x04};
  ie.insert(ie.end(), data + 1, data + 1 + body);
  ieee80211_node ni{};
  ni.ni_vap = &vap;
  ni.ni_wps_ie = ie.data();  // the node's saved WPS element, as management keeps it from an association request
  ieee80211_wps_check_request_type(&ni);
  return 0;
}
