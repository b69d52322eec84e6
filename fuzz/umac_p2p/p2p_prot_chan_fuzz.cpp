// A received GO Negotiation frame's element area through the protocol module's channel handling: the elements are
// parsed, the peer's P2P Capability read, its Channel List checked against the module's country and intersected
// with the local list, and the channel of the response or confirmation chosen against the peer's Operating
// Channel and the radio's other BSSes.
// Input: byte 0 bit 0 prints on, bit 1 a response (else a confirmation), bit 2 we become group owner, bit 3 the
// operating system failed the negotiation, bits 4-5 the number of other BSSes, bit 6 multi-channel operation, bit 7
// the module's country with national classes; one byte per other BSS (its channel, an index into the radio's
// table); the rest is the element area.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_p2p/fuzz_support.h"
#include "umac/core/node.h"
#include "umac/p2p/p2p_prot.h"

namespace p2p_prot_chan_fuzz {

struct OtherBss {
  ieee80211_vap vap;
  ieee80211_node bss;
};

struct World {
  NIC_DEV osdev{};
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_p2p_prot prot{};
  OtherBss others[3]{};
  int device = 0;

  World() {
    ic.ic_osdev = &osdev;
    NdisAllocateSpinLock(&ic.ic_vap_lock);
    ieee80211_node_attach(&ic);
    vap.iv_ic = &ic;
    std::memcpy(ic.ic_country.iso, "US ", 3);
    auto add = [&](uint16_t freq, ULONG flags, UCHAR ieee) {
      ieee80211_channel& c = ic.ic_channels[ic.ic_channel_count++];
      c = ieee80211_channel{};
      c.ic_freq = freq;
      c.ic_flags = flags;
      c.ic_ieee = ieee;
    };
    for (UCHAR ch = 1; ch <= 13; ch++) add((uint16_t)(2407 + 5 * ch), IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, ch);
    add(2437, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 6);
    for (UCHAR ch : {36, 40, 44, 48, 149, 153, 157, 161})
      add((uint16_t)(5000 + 5 * ch), IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, ch);
    add(5260, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20 | IEEE80211_CHAN_DFS, 52);
    add(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, 36);
    add(5210, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, 42);
    ieee80211_chan_init(&ic, 0);
    ic.WfdPreferred2GPhyMode = 2;  // 11NG HT20
    ic.WfdPreferred2GOpChan = 6;
    prot.p2p_handle = reinterpret_cast<ieee80211_p2p*>(&device);  // the device object is opaque here
    prot.ic = &ic;
    prot.vap = &vap;
    prot.osdev = &osdev;
    prot.disallowed_chans[0] = 11;
    prot.num_disallowed_chans = 1;
    wlan_p2p_prot_set_op_chanlist(&prot, 1);
  }

  // The radio's other active BSSes: ready vaps whose bss nodes sit on the chosen channels.
  void SetOtherBsses(const uint8_t* chans, int count) {
    ieee80211_vap** link = &ic.ic_vap_list.tqh_first;
    for (int i = 0; i < count; i++) {
      OtherBss& o = others[i];
      o = OtherBss{};
      o.vap.iv_ic = &ic;
      o.vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
      o.vap.iv_bsschan = &ic.ic_channels[chans[i] % ic.ic_channel_count];
      o.vap.iv_bss = &o.bss;
      o.bss.ni_vap = &o.vap;
      o.bss.ni_refcnt = 1;  // the vap's
      *link = &o.vap;
      link = &o.vap.iv_next;
    }
    *link = nullptr;
    ic.ic_vap_list.tqh_last = link;
  }
};

}  // namespace p2p_prot_chan_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p_prot_chan_fuzz;
  p2pfuzz::Init();
  static World* world = new World();  // lives as long as the process
  vkfuzz::Input input;
  if (size < 1) return 0;
  World& w = *world;
  const uint8_t sel = data[0];
  w.vap.iv_debug = (sel & 1) ? ~0ull : 0;
  const int bsses = (sel >> 4) & 3;
  if (size < 1u + bsses) return 0;
  w.SetOtherBsses(data + 1, bsses);
  // Multi-channel operation as the input says, through the radio's override pair.
  w.ic.ic_radio_flags_ext2 = IEEE80211_FEXT2_DEVPARAM17 | (((sel >> 6) & 1) ? IEEE80211_FEXT2_DEVPARAM9 : 0u);
  std::memcpy(w.prot.country, (sel & 0x80) ? "US\x00" : "US\x04", 3);
  const size_t off = 1 + bsses;
  std::vector<uint8_t> ies(data + off, data + size);  // exactly the input: an over-read is caught

  ieee80211_p2p_parsed_ie parsed;
  std::memset(&parsed, 0, sizeof(parsed));
  const bool ok = ieee80211_p2p_parse_ies(nullptr, &w.vap, ies.data(), ies.size(), &parsed) == 0;
  if (ok && parsed.capability != nullptr) {
    uint8_t dev_capab = 0, group_capab = 0;
    ieee80211_p2p_parse_capability(parsed.capability, &dev_capab, &group_capab);
  }
  static rx_context ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.valid = ok ? 1 : 0;
  ctx.parsed = parsed;
  if (ok && parsed.channel_list != nullptr) proc_channel_list_attrib(&w.prot, &ctx);

  static p2p_prot_tx_req req;
  std::memset(&req, 0, sizeof(req));
  req.status = (sel & 0x08) ? 1 : P2P_SC_SUCCESS;
  req.prev_frame_parsed = ctx.valid;
  req.is_go = (sel >> 2) & 1;
  if (ok && parsed.operating_channel != nullptr) {
    req.op_chan_present = 1;
    // Only the octets the peer sent (2 to 5): the class and channel it left out read as 0.
    const size_t present = parsed.operating_channel_len < sizeof(req.op_chan_attr) ? parsed.operating_channel_len
                                                                                    : sizeof(req.op_chan_attr);
    std::memcpy(req.op_chan_attr, parsed.operating_channel, present);
  }
  if (ctx.chan_list_present) {
    req.peer_chan_list_present = 1;
    req.peer_chan_list = ctx.chan_list;
    std::memcpy(req.peer_country, ctx.country, 3);
    p2p_chan_list_intersect(&w.prot.chanlist, &ctx.chan_list, &req.intersect_chan_list);
  }
  int changed = 0;
  const p2p_chan_list* list = nullptr;
  uint8_t reg_class = 0, channel = 0;
  p2p_prot_check_and_set_chan_info(&w.prot, &req, (sel >> 1) & 1, &changed, &list, &reg_class, &channel);
  ctx.parsed.p2p_attributes = nullptr;  // the parse result owns its buffers once
  ieee80211_p2p_parse_free(&parsed);
  w.SetOtherBsses(nullptr, 0);
  return 0;
}
