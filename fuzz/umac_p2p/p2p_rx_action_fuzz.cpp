// Received P2P action frames with arbitrary bodies through the module's receive side: sorting, parsing, validation,
// the peer's channel list against the local list, the P2P cache and the indication; each indicated context is
// marshalled and taken back as the port layer does, and answered with the response frame built from it.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"

namespace p2p_rx_action_fuzz {

struct World {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_p2p_prot prot{};
};

// A received context answered: the response record filled from it and built.
void Answer(ieee80211_p2p_prot* prot, const rx_context* ctx, uint32_t rx_type) {
  uint32_t len = 0;
  uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, ctx, &len);
  if (image == nullptr) return;
  rx_context* back = wlan_p2p_prot_unmarshal_req_context(prot, image, len);
  ieee80211_osdev_free(prot->osdev, image);
  if (back == nullptr) return;
  auto rec = std::make_unique<p2p_prot_tx_req>();
  memset(rec.get(), 0, sizeof(*rec));
  rec->ie_offset = sizeof(p2p_prot_tx_req);
  rec->prev_frame_parsed = back->valid;
  rec->we_are_go = back->we_are_go;
  rec->start_new_group = back->start_new_group;
  rec->is_go = back->peer_go_intent & 1;
  if (back->parsed.operating_channel != nullptr && back->parsed.operating_channel_len >= 5) {
    rec->op_chan_present = 1;
    memcpy(rec->op_chan_attr, back->parsed.operating_channel, 5);
  }
  if (back->chan_list_present) {
    rec->peer_chan_list_present = 1;
    p2p_chan_list_intersect(&prot->chanlist, &back->chan_list, &rec->intersect_chan_list);
  }
  switch (rx_type) {
    case P2P_ACT_FRAME_GO_NEG_REQ: p2p_prot_build_group_neg_resp_frame(prot, rec.get()); break;
    case P2P_ACT_FRAME_GO_NEG_RESP: p2p_prot_build_group_neg_conf_frame(prot, rec.get()); break;
    case P2P_ACT_FRAME_INVITE_REQ: p2p_prot_build_invit_resp_frame(prot, rec.get()); break;
    default:
      rec->req.u.prov_disc_resp.service_attrs_present = 1;
      p2p_prot_build_prov_disc_resp_frame(prot, rec.get());
      break;
  }
  p2p_prot_free_rx_context(prot, back);
}

void OnEvent(void* arg, const void* ev) {
  auto* w = static_cast<World*>(arg);
  uint32_t kind;
  memcpy(&kind, ev, sizeof(kind));
  if (kind != IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) return;
  const auto* ind = static_cast<const p2p_rx_frame_indication*>(ev);
  const rx_context* ctx = nullptr;
  if (ind->frame_type == P2P_ACT_FRAME_GO_NEG_REQ || ind->frame_type == P2P_ACT_FRAME_GO_NEG_RESP) {
    ctx = ind->u.frame.context;
  } else if (ind->frame_type == P2P_ACT_FRAME_PROV_DISC_REQ || ind->frame_type == P2P_ACT_FRAME_INVITE_REQ) {
    ctx = ind->u.req.context;
  }
  if (ctx != nullptr) Answer(&w->prot, ctx, ind->frame_type);
}

World* Setup() {
  p2pfuzz::Init();
  auto* w = new World;
  w->vap.iv_ic = &w->ic;
  const uint8_t me[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(w->vap.iv_myaddr, me, 6);
  w->prot.vap = &w->vap;
  w->prot.ic = &w->ic;
  w->prot.event_cb = OnEvent;
  w->prot.event_arg = w;
  NdisAllocateSpinLock(&w->prot.param_lock);
  NdisAllocateSpinLock(&w->ic.ic_vap_lock);
  const uint8_t country[3] = {'U', 'S', 4};
  memcpy(w->prot.country, country, 3);
  w->prot.chanlist.reg_classes = 2;
  w->prot.chanlist.reg_class[0] = {81, {1, 6, 11}, 3};
  w->prot.chanlist.reg_class[1] = {115, {36, 40}, 2};
  w->prot.op_reg_class = 81;
  w->prot.op_chan = 6;
  p2p_desired_peer_init(&w->prot);
  return w;
}

}  // namespace p2p_rx_action_fuzz

// Input: selector octet (bit 0 prints; bits 1-4 the P2P subtype, 15 a raw body; bit 5 the vendor-specific
// category instead of public; bit 6 the negotiation-status override), then the body after the header (after the
// subtype for P2P frames).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p_rx_action_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  w->vap.iv_debug = (sel & 1) ? ~0ull : 0;
  w->ic.ic_p2p_neg_status_override = (sel >> 6) & 1;
  const uint8_t subtype = (sel >> 1) & 0xF;
  std::vector<uint8_t> frame(24, 0);
  frame[0] = 0xD0;
  const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  memcpy(frame.data() + 4, w->vap.iv_myaddr, 6);
  memcpy(frame.data() + 10, peer, 6);
  memcpy(frame.data() + 16, peer, 6);
  if (subtype != 15) {
    const uint8_t hdr[7] = {static_cast<uint8_t>((sel & 0x20) ? 127 : 4), 9, 0x50, 0x6F, 0x9A, 9, subtype};
    frame.insert(frame.end(), hdr, hdr + sizeof(hdr));
  }
  frame.insert(frame.end(), data + 1, data + size);
  ieee80211_p2p_event ev{};
  ev.type = IEEE80211_P2P_EVENT_RX_FRAME;
  ev.u.rx_frame.subtype = 0xD0;
  ev.u.rx_frame.frame = frame.data();
  ev.u.rx_frame.frame_len = static_cast<uint32_t>(frame.size());
  ev.u.rx_frame.ie_buf = frame.data() + 24;
  ev.u.rx_frame.ie_len = static_cast<uint32_t>(frame.size() - 24);
  ev.u.rx_frame.src_addr = frame.data() + 10;
  ev.u.rx_frame.freq = 2437;
  proc_rx_frame(&w->prot, &ev);
  return 0;
}
