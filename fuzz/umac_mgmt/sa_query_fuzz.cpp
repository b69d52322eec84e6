// The SA Query of a station under management frame protection: unprotected deauthentication and disassociation
// frames that start or continue a query, SA Query responses (with the identifier the query uses, or any other),
// the retry timer and the access point leaving, in the order the input gives.
// Input: byte 0 configures the world; then commands of a tag byte (bits 0-1: frame, response, time-out, leave;
// bit 2: a response carries the running query's identifier) and a length byte, followed by that many bytes.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/ie_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 1) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_STA);
  mgmtfuzz::World& w = *world;
  ieee80211_vap& vap = w.vap;
  vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE;
  w.peer.ni_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  const UCHAR key[16] = {0x4e, 0xa9, 0x54, 0x3e, 0x09, 0xcf, 0x2b, 0x1e,
                         0xca, 0x66, 0xff, 0xc5, 0x8b, 0xde, 0xcb, 0xcf};
  mgmtfuzz::World::SetIntegrityKey(&vap, key);
  mgmt_stack = {};
  w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    mgmt_tx_status ts = {0, 0};
    ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
    return 0;
  };
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left >= 2) {
    const UCHAR tag = p[0];
    size_t n = p[1];
    p += 2;
    left -= 2;
    if (n > left) n = left;
    std::vector<UCHAR> bytes(p, p + n);
    switch (tag & 3) {
      case 0: {  // a frame from the access point (the peer): deauthentication, disassociation or any other
        mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)n);
        if (b == nullptr) break;
        if (n != 0) std::memcpy(b->data, bytes.data(), n);
        b->length = (ULONG)n;
        if (n >= 24) std::memcpy(b->data + 10, w.peer.ni_macaddr, 6);
        ieee80211_recv_mgmt(&w.peer, b, n != 0 ? (ULONG)(bytes[0] & 0xF0) : 0, nullptr);
        mgmt_buf_free(b);
        break;
      }
      case 1:  // an SA Query response body
        if ((tag & 4) && n >= 4) put16(bytes.data() + 2, vap.iv_sa_query_id);
        ieee80211_recv_sa_query_rsp(&vap, n != 0 ? bytes.data() : nullptr, (ULONG)n);
        break;
      case 2: ieee80211_sa_timeout(&vap); break;
      default: ieee80211_sta_leave(&w.peer); break;
    }
    p += n;
    left -= n;
  }
  if (w.pool.Outstanding() != 0) __builtin_trap();
  mgmt_stack = {};
  return 0;
}
