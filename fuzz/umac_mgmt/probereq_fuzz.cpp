// Random probe requests (addresses, element chains of any lengths) through the receive path of an access point,
// answered or refused; the answers are built from the vap's body and its application elements. Every buffer must
// come back: none leaks.
// Input: byte 0 configures the world; byte 1 the access point (below); then frames, each a length byte and that
// many bytes. A frame of 24 bytes or more is sent from the peer or an unknown station as its byte 10 says.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/rx_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 3) return 0;
  // A second access point of the radio; declared first, so that it outlives the world that takes it down.
  ieee80211_vap other{};
  ieee80211_node other_bss{};
  auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_HOSTAP);
  mgmtfuzz::World& w = *world;
  // Byte 1: bit 0 hidden SSID; bit 1 WPA2; bit 2 WMM; bit 3 802.11h; bit 4 capture the vendor OUI 00:50:F2;
  // bit 5 application elements for probe responses; bit 6 the radio's 802.11b rates on the vap; bit 7 a second
  // access point of the radio.
  const UCHAR opts = data[1];
  w.bss.ni_esslen = 2;
  std::memcpy(w.bss.ni_essid, "ap", 2);
  w.bss.ni_rates.rs_nrates = 4;
  std::memcpy(w.bss.ni_rates.rs_rates, "\x82\x84\x8B\x96", 4);
  if (opts & 0x01) w.vap.iv_flags |= 0x8000000;
  if (opts & 0x02) {
    w.vap.iv_flags |= IEEE80211_F_PRIVACY;
    w.vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    w.vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  }
  if (opts & 0x04) w.vap.iv_flags2 |= IEEE80211_FEATURE_WMM;
  if (opts & 0x08) {
    w.ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
    w.vap.iv_flags2 |= 0x1;
  }
  ieee80211_probereq_capture capture{};
  std::memcpy(capture.oui, "\x00\x50\xF2", 3);
  capture.enable = (opts >> 4) & 1;
  w.vap.iv_probereq_capture = &capture;
  if (opts & 0x20) {
    static const UCHAR kApp[] = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x30, 0x02, 0x01, 0x00};
    wlan_mlme_set_appie(&w.vap, IEEE80211_FRAME_TYPE_PROBERESP, kApp, sizeof(kApp));
  }
  w.vap.iv_11b_allowed = (opts >> 6) & 1;
  static const UCHAR kOther[6] = {0x02, 0, 0, 0, 0, 0x21};
  if (opts & 0x80) {
    w.AddVap(&other, IEEE80211_M_HOSTAP, kOther);
    other.iv_debug = 0;
    other.iv_bss = &other_bss;
    w.InsertNode(&other_bss, &other, kOther);
    std::memcpy(other_bss.ni_bssid, kOther, 6);
    other_bss.ni_esslen = 5;
    std::memcpy(other_bss.ni_essid, "guest", 5);
  }
  mgmt_stack = mgmt_stack_production;
  w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    mgmt_tx_status ts = {0, 0};
    ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
    return 0;
  };
  mgmt_rx_status rs{};
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left > 0) {
    size_t n = p[0];
    p++;
    left--;
    if (n > left) n = left;
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)(n < 24 ? 24 : n));
    if (b == nullptr) break;
    std::memset(b->data, 0, 24);
    if (n != 0) std::memcpy(b->data, p, n);
    b->length = (ULONG)n;
    if (n >= 24) {
      // A probe request to the access point, from the peer or from a station the radio does not know.
      b->data[0] = MGMT_FC0_PROBE_REQ;
      b->data[1] &= 0x40;
      std::memcpy(b->data + 16, w.bss.ni_bssid, 6);
      if (b->data[10] & 0x02) std::memcpy(b->data + 10, w.peer.ni_macaddr, 6);
    }
    ieee80211_node* ni = ieee80211_find_node_locked_by_addr(&w.ic, b->data, b->length);
    if (ni != nullptr) {
      ieee80211_input(ni, b, &rs);
      ieee80211_free_node(ni);
    } else {
      ieee80211_input_all(&w.ic, b, &rs);
    }
    p += n;
    left -= n;
  }
  if (opts & 0x80) {
    w.RemoveNode(&other_bss);
    NdisFreeSpinLock(&other_bss.ni_lock);
  }
  if (w.pool.Outstanding() != 0) __builtin_trap();
  mgmt_stack = {};
  return 0;
}
