// (Re)association, probe and action frames with arbitrary elements through the group owner's receive filter, and
// (re)association requests taken as a client's Device Info by the protocol group-owner side, whose probe-response
// element (Group Info of every client, extra attributes) is then built.
#include <cstring>

#include "tests/ports/mgmt_buffer_pool.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"
#include "umac/core/node.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot_go.h"

namespace p2p_go_fuzz {

const uint8_t kMe[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct World {
  NIC_DEV osdev{};
  MgmtBufferPool pool;  // the radio's management frames
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_channel chan{};
  ieee80211_node bss{};
  ieee80211_node clients[3]{};
  ieee80211_p2p_go go{};
};

World* Setup() {
  p2pfuzz::Init();
  auto* w = new World;
  if (!w->pool.Start()) __builtin_trap();
  w->pool.Serve(&w->osdev);
  w->ic.ic_osdev = &w->osdev;
  w->chan.ic_freq = 2437;
  w->vap.iv_ic = &w->ic;
  w->vap.iv_opmode = IEEE80211_M_HOSTAP;
  w->vap.iv_create_flags = IEEE80211_P2PGO_VAP;
  w->vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
  memcpy(w->vap.iv_myaddr, kMe, 6);
  w->vap.iv_bss = &w->bss;
  w->bss.ni_esslen = 9;
  memcpy(w->bss.ni_essid, "DIRECT-ab", 9);
  for (int i = 0; i < 3; i++) {
    const uint8_t mac[6] = {0x02, 0xC0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
    memcpy(w->clients[i].ni_macaddr, mac, 6);
    w->clients[i].ni_chan = &w->chan;
    w->clients[i].ni_vap = &w->vap;
    w->clients[i].ni_refcnt = 1;  // the world's own: a sent frame's reference never frees them
  }
  w->bss.ni_refcnt = 1;
  w->bss.ni_vap = &w->vap;
  w->bss.ni_chan = &w->chan;
  memcpy(w->bss.ni_bssid, kMe, 6);
  // The MLME record holds the membership handlers and the application elements.
  NdisAllocateSpinLock(&w->vap.iv_lock);
  ieee80211_mlme_vattach(&w->vap);
  ieee80211_p2p_go* go = &w->go;
  go->ic = &w->ic;
  go->vap = &w->vap;
  go->max_clients = 2;
  NdisAllocateSpinLock(&go->lock);
  NdisAllocateSpinLock(&go->proberesp_lock);
  w->vap.iv_p2p_object = go;
  wlan_p2p_prot_go_attach(go);
  // The stored element is replaced by every rebuild: one is kept from the start.
  wlan_p2p_prot_GO_update_probe_resp_ie(go->prot_go);
  return w;
}

}  // namespace p2p_go_fuzz

// Input: selector octet (bit 0 prints, bits 1-2 frame kind, bits 3-4 the client, bit 5 the frame is also taken as
// the client's association, bit 6 off channel), an extra-attribute length octet, the extra attributes, then the
// frame body after the 802.11 header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p_go_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const size_t extra = std::min<size_t>(data[1], size - 2);
  const uint8_t* attrs = data + 2;
  const uint8_t* body = attrs + extra;
  const size_t body_len = std::min<size_t>(size - 2 - extra, MGMT_BUF_SIZE - 24);
  w->vap.iv_debug = (sel & 1) ? ~0ull : 0;
  static const uint8_t kSubtypes[4] = {0x00, 0x20, 0x40, 0xD0};
  const uint8_t subtype = kSubtypes[(sel >> 1) & 3];
  ieee80211_node* ni = &w->clients[((sel >> 3) & 3) % 3];
  ieee80211_p2p_prot_go* pg = w->go.prot_go;
  for (ieee80211_node& c : w->clients) {
    ieee80211_mlme_event ev{};
    ev.type = MLME_EVENT_NODE_JOIN;
    ev.ni = &c;
    prot_go_mlme_event_callback(&w->vap, &ev, pg);
  }

  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(&w->ic);
  if (buf != nullptr) {
    uint8_t* f = buf->data;
    memset(f, 0, 24);
    f[0] = subtype;
    memcpy(f + 4, kMe, 6);
    memcpy(f + 10, ni->ni_macaddr, 6);
    memcpy(f + 16, kMe, 6);
    memcpy(f + 24, body, body_len);
    buf->length = static_cast<ULONG>(24 + body_len);
    buf->ni = ni;
    mgmt_rx_status rs{};
    rs.rs_freq = (sel & 0x40) ? 2412 : 2437;
    ieee80211_p2p_go_input_filter_mgmt(&w->vap, buf, subtype, 0, &rs);
    if (sel & 0x20) reassoc_indication(pg, ni->ni_macaddr, 0, f, buf->length, subtype == 0x20);
    buf->ni = nullptr;
    mgmt_buf_free(buf);
  }
  uint8_t* ie = nullptr;
  uint16_t ie_len = 0;
  if (wlan_p2p_prot_GO_get_probe_resp_ie_with_attributes(&w->go, attrs, static_cast<uint16_t>(extra), &ie, &ie_len) ==
      STATUS_SUCCESS) {
    ieee80211_osdev_free(nullptr, ie);
  }
  for (ieee80211_node& c : w->clients) {
    ieee80211_mlme_event ev{};
    ev.type = MLME_EVENT_NODE_LEAVE;
    ev.ni = &c;
    prot_go_mlme_event_callback(&w->vap, &ev, pg);
  }
  return 0;
}
