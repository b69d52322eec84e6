// Random frames (frame control, lengths, element chains) through the receive path on station, access-point, WDS
// and ad-hoc vaps, on vaps that decapsulate and vaps that hand 802.11 frames up, with and without keys and
// management frame protection. Every buffer must come back: none leaks.
// Input: byte 0 configures the world, bytes 1 and 2 the vap and its keys (below); then frames, each a length byte
// and that many bytes.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/rx_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 4) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  UCHAR opts = data[1];
  // Byte 2: bits 0-1 the mode (0 station or access point as byte 1 says, 1 WDS link, 2 ad hoc, 3 station without
  // receive filters); bit 2 the vap hands 802.11 frames up; bit 3 the radio pads headers; bit 4 the vap takes
  // four-address frames; bit 5 the vap's BSS channel is not the radio's current one; bit 6 group-addressed
  // deauthentication, disassociation and action frames are signed with the integrity key; bit 7 the radio's IBSS
  // option.
  const UCHAR opts2 = data[2];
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
  static const ULONG kModes[4] = {IEEE80211_M_STA, IEEE80211_M_WDS, IEEE80211_M_IBSS, IEEE80211_M_STA};
  w.vap.iv_opmode = (opts2 & 3) == 0 && (opts & 1) ? (ULONG)IEEE80211_M_HOSTAP : kModes[opts2 & 3];
  w.vap.iv_filters_off = (opts2 & 3) == 3;
  w.vap.iv_deliver_80211 = (opts2 >> 2) & 1;
  if (opts2 & 0x08) w.ic.ic_state_flags |= IEEE80211_STATE_HDR_PAD;
  if (opts2 & 0x10) w.vap.iv_flags_ext |= IEEE80211_FEXT_WDS;
  static ieee80211_channel away;
  away = w.chan;
  away.ic_ieee = (UCHAR)(w.chan.ic_ieee + 4);
  if (opts2 & 0x20) w.vap.iv_bsschan = &away;
  w.ic.ic_ibss_option = opts2 >> 7;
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
    const UCHAR key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mgmtfuzz::World::SetIntegrityKey(&w.vap, key);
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
  const uint8_t* p = data + 3;
  size_t left = size - 3;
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
    // A group-addressed deauthentication, disassociation or action frame signed the way the access point signs it
    // (the vap's own integrity key and counter stand in for the sender's).
    const UCHAR fc0 = n >= 1 ? (UCHAR)(p[0] & 0xFC) : 0;
    if ((opts2 & 0x40) && (opts & 0x20) && n >= 26 && (fc0 == 0xA0 || fc0 == 0xC0 || fc0 == 0xD0) && (p[4] & 1)) {
      frame.resize(n + 18);
      ieee80211_add_mmie(&w.vap, frame.data(), (ULONG)n);
    }
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)frame.size());
    if (b == nullptr) break;
    if (!frame.empty()) std::memcpy(b->data, frame.data(), frame.size());
    b->length = (ULONG)frame.size();
    // As offload control hands frames over: with the node of the transmitter when the table has one.
    ieee80211_node* ni = ieee80211_find_node_locked_by_addr(&w.ic, b->data, b->length);
    if (ni != nullptr) {
      ieee80211_input(ni, b, &rs);
      ieee80211_free_node(ni);
    } else {
      ieee80211_input_all(&w.ic, b, &rs);
    }
    p += n;
    left -= n;
    ieee80211_sa_timeout(&w.vap);
  }
  ieee80211_defrag_timeout(&w.ic.ic_sta, 0);
  for (ieee80211_node* ni : {&w.bss, &w.peer}) ieee80211_node_drop_frag(ni);  // trains of nodes out of the table
  if (w.pool.Outstanding() != 0) __builtin_trap();  // a frame was neither delivered nor freed
  mgmt_stack = {};
  return 0;
}
