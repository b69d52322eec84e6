// Random frames (frame control, lengths, element chains) through the receive path on station and access-point
// vaps, with and without keys and management frame protection. Every buffer must come back: none leaks.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/rx_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 3) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  UCHAR opts = data[1];
  static const UCHAR kAp[6] = {0x02, 0, 0, 0, 0, 0x09};
  static const UCHAR kMe[6] = {0x02, 0, 0, 0, 0, 0x01};
  std::memcpy(w.vap.iv_myaddr, kMe, 6);
  // The nodes go back into the table under the addresses this input gives them.
  static const UCHAR kPeer[6] = {0x02, 0, 0, 0, 0, 0x07};
  w.RemoveNode(&w.bss);
  w.RemoveNode(&w.peer);
  w.InsertNode(&w.bss, &w.vap, (opts & 1) ? kMe : kAp);
  w.InsertNode(&w.peer, &w.vap, kPeer);
  std::memcpy(w.bss.ni_bssid, (opts & 1) ? kMe : kAp, 6);
  std::memcpy(w.peer.ni_bssid, w.bss.ni_bssid, 6);
  w.vap.iv_flags = (opts & 0x40) ? 0x80 : 0;  // software beacon miss
  w.vap.iv_opmode = (opts & 1) ? IEEE80211_M_HOSTAP : IEEE80211_M_STA;
  w.peer.ni_associd = (opts & 2) ? 1 : 0;
  if ((opts >> 2) & 1) {
    w.peer.ni_flags |= IEEE80211_NODE_AUTH;
    w.bss.ni_flags |= IEEE80211_NODE_AUTH;
  }
  w.ic.ic_bmiss_processing = (opts >> 4) & 1;
  if (opts & 0x20) {
    w.vap.iv_rsn.rsn_caps = 0xC0;
    w.peer.ni_rsn.rsn_caps = 0x80;
    w.bss.ni_rsn.rsn_caps = 0x80;
    UCHAR key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    aes_set_key(&w.vap.iv_bip.ctx, key, 128);
    w.vap.iv_bip.keylen = 16;
  }
  w.vap.iv_exemption_count = 1;
  const ieee80211_privacy_exemption eapol = {0x8E88, (ULONG)((opts >> 7) & 1), 2};  // 0x888E as the port stores it
  std::memcpy(w.vap.iv_exemptions[0], &eapol, sizeof(eapol));
  mgmt_stack = {};
  // A pairwise key with the peer (TKIP with its MIC, or CCMP): protected frames of the input that the key can
  // seal are sealed before they go in, so that decryption, reassembly and the MIC check all see traffic.
  // A station keys its access point (its bss node), an access point the peer.
  ieee80211_node* keyed_node = w.vap.iv_opmode == IEEE80211_M_STA ? &w.bss : &w.peer;
  const bool keyed = (opts & 0x08) != 0 &&
                     w.SetPairwiseKey(keyed_node, (opts & 0x80) ? IEEE80211_CIPHER_TKIP : IEEE80211_CIPHER_AES_CCM);
  w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    mgmt_tx_status ts = {0, 0};
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  };
  // The rest of the input is a sequence of frames: a length byte, then that many bytes.
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  mgmt_rx_status rs{};
  rs.rs_rssi_valid = 1;
  rs.rs_rssi = -40;
  while (left > 0) {
    size_t n = p[0];
    p++;
    left--;
    if (n > left) n = left;
    std::vector<UCHAR> frame(p, p + n);
    if (keyed && n >= 24 && (p[1] & 0x40) && (p[23] & 1)) {
      std::vector<UCHAR> sealed = mgmtfuzz::World::Protect(keyed_node, frame);
      if (!sealed.empty()) frame = sealed;
    }
    mgmt_buf* b = mgmt_buf_alloc(&w.ic, 8, (ULONG)frame.size());
    if (b == nullptr) break;
    if (!frame.empty()) std::memcpy(b->data, frame.data(), frame.size());
    b->len = (ULONG)frame.size();
    if (n > 0 && (p[0] & 1)) {
      ieee80211_input_all(&w.ic, b, &rs);
    } else {
      ieee80211_input((n > 1 && (p[1] & 0x80)) ? &w.bss : &w.peer, b, &rs);
    }
    p += n;
    left -= n;
    ieee80211_sa_timeout(&w.vap);
  }
  ieee80211_defrag_timeout(&w.ic.ic_sta, 0);
  for (ieee80211_node* ni : {&w.bss, &w.peer}) ieee80211_node_drop_frag(ni);  // trains of nodes out of the table
  if (mgmt_buf_outstanding() != 0) __builtin_trap();  // a frame was neither delivered nor freed
  mgmt_stack = {};
  return 0;
}
