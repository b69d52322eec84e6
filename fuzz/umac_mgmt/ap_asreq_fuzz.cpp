// The access point's receive path for authentication, association and reassociation requests with any body, from a
// known station or an unknown one, against an open, WEP, WPA2 or WPS-admitting BSS.
// Input: byte 0 configures the world (the vap is made an access point whatever it says); byte 1 the BSS: bit 0
// privacy, bit 1 RSN on the BSS node, bit 2 WPS mode, bit 3 pure G, bit 4 pure 11n, bit 5 shared key allowed,
// bit 6 MFP required, bit 7 the radio supports VHT. Then commands of a tag byte and a length byte followed by that
// many body bytes. Tag bits 0-1: the frame (authentication, association request, reassociation request,
// authentication then association); bit 2: from the unknown station (through the bss node); bit 3: the retry bit;
// bits 4-7: the sequence-control byte.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/mlme_ap.h"

namespace ap_asreq_fuzz {

void Ignore(void*, ...) {}

const UCHAR kFrames[] = {MGMT_FC0_AUTH, MGMT_FC0_ASSOC_REQ, MGMT_FC0_REASSOC_REQ};
const UCHAR kStranger[6] = {0x02, 0, 0, 0, 0, 0x44};

void Deliver(mgmtfuzz::World& w, UCHAR fc0, UCHAR tag, const uint8_t* body, size_t n) {
  mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)(24 + n));
  if (b == nullptr) return;
  UCHAR* f = b->data;
  std::memset(f, 0, 24);
  f[0] = fc0;
  f[1] = (tag & 0x08) ? 0x08 : 0;
  const bool stranger = (tag & 0x04) != 0;
  std::memcpy(f + 4, w.vap.iv_myaddr, 6);
  std::memcpy(f + 10, stranger ? kStranger : w.peer.ni_macaddr, 6);
  std::memcpy(f + 16, w.vap.iv_myaddr, 6);
  f[22] = (UCHAR)(tag & 0xF0);
  if (n != 0) std::memcpy(f + 24, body, n);
  b->length = (ULONG)(24 + n);
  ieee80211_node* ni = stranger ? ieee80211_find_node(&w.ic.ic_sta, kStranger) : nullptr;
  if (ni == nullptr) ni = ieee80211_ref_node(stranger ? &w.bss : &w.peer);
  ieee80211_recv_mgmt(ni, b, fc0, nullptr);
  ieee80211_free_node(ni);
  mgmt_buf_free(b);
}

}  // namespace ap_asreq_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ap_asreq_fuzz;
  static const ieee80211_mlme_event_table kTable = [] {
    ieee80211_mlme_event_table t{};
    t.mlme_auth_indication = t.mlme_assoc_indication = t.mlme_reassoc_indication = Ignore;
    t.mlme_disassoc_indication = t.mlme_join_complete_infra = Ignore;
    return t;
  }();
  vkfuzz::Input input;
  if (size < 2) return 0;
  {
    auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_HOSTAP);
    mgmtfuzz::World& w = *world;
    ieee80211_vap& vap = w.vap;
    mgmt_stack = mgmt_stack_production;
    ULONG aid_bitmap[8] = {};
    vap.iv_aid_bitmap = aid_bitmap;
    vap.iv_max_aid = 128;
    vap.iv_max_sta = 4;
    const UCHAR bss_cfg = data[1];
    if (bss_cfg & 0x01) vap.iv_flags |= IEEE80211_F_PRIVACY;
    if (bss_cfg & 0x02) w.bss.ni_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    vap.iv_wps_mode = (bss_cfg >> 2) & 1;
    if (bss_cfg & 0x08) vap.iv_flags |= IEEE80211_F_PUREG;
    if (bss_cfg & 0x10) vap.iv_flags_ext |= IEEE80211_FEXT_PURE11N;
    vap.iv_rsn.rsn_authmodeset = (1u << IEEE80211_AUTH_OPEN) | ((bss_cfg & 0x20) ? 1u << IEEE80211_AUTH_SHARED : 0);
    vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    if (bss_cfg & 0x40) vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE;
    w.ic.ic_vhtcap = (bss_cfg & 0x80) ? 0x0F8B79B1u : 0;
    w.bss.ni_esslen = 2;
    std::memcpy(w.bss.ni_essid, "ap", 2);
    static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
    w.bss.ni_rates.rs_nrates = sizeof(kRates);
    std::memcpy(w.bss.ni_rates.rs_rates, kRates, sizeof(kRates));
    w.peer.ni_chan = &w.chan;
    ieee80211_vap_register_mlme_events(&vap, nullptr, &kTable);
    w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      mgmt_tx_status ts = {0, 0};
      ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
      return 0;
    };
    ieee80211_mlme_priv* mlme = ieee80211_mlme_of(&vap);
    if (mlme != nullptr) InterlockedExchange(&mlme->im_bss_started, 1);
    const uint8_t* p = data + 2;
    size_t left = size - 2;
    while (left >= 2 && mlme != nullptr) {
      const UCHAR tag = p[0];
      size_t n = p[1];
      p += 2;
      left -= 2;
      if (n > left) n = left;
      const UCHAR kind = tag & 3;
      if (kind == 3) {
        static const uint8_t kOpenAuth[] = {0, 0, 1, 0, 0, 0};
        Deliver(w, MGMT_FC0_AUTH, tag, kOpenAuth, sizeof(kOpenAuth));
        Deliver(w, MGMT_FC0_ASSOC_REQ, tag, p, n);
      } else {
        Deliver(w, kFrames[kind], tag, p, n);
      }
      p += n;
      left -= n;
    }
    ieee80211_vap_unregister_mlme_events(&vap, nullptr, &kTable);
    // The stations the input admitted leave before the world goes.
    if (ieee80211_node* s = ieee80211_find_node(&w.ic.ic_sta, kStranger)) {
      _ieee80211_node_leave(s);
      ieee80211_free_node(s);
    }
    _ieee80211_node_leave(&w.peer);
    vap.iv_aid_bitmap = nullptr;
    mgmt_stack = {};
  }
  return 0;
}
