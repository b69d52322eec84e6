// Action frames of every category through the management receive path into the action dispatch: block
// acknowledgement, public (20/40 coexistence, channel switch, GAS), HT width and SM power save, SA Query, WMM
// admission control, VHT, and the categories the U11 protocol takes; what the stack answers goes out through the
// radio and completes.
// Input: byte 0 configures the world; byte 1 sets the vap's role and state (bit 0 station, bit 1 not running, bit 2
// HT peer, bit 3 admission control, bit 4 coexistence off, bit 5 a U11 protocol object attached to the vap, whose
// port callback reads every received frame it is handed); then frames, each a flag byte (bit 0 group-addressed,
// bit 1 from another BSS), a length byte and that many body bytes (category, action, ...).
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "tests/umac/mgmt/scanner_stub.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/u11.h"

namespace action_fuzz {

volatile ULONG g_sink;

// The port's side of the U11 protocol: it reads the whole body and the source of a received frame.
void U11Callback(U11_prot_event* event, PVOID) {
  if (event->kind != U11_PROT_EVENT_IND_RX_FRM) return;
  ULONG sum = event->u.rx.body_len;
  for (ULONG i = 0; i < event->u.rx.body_len; i++) sum += event->u.rx.body[i];
  for (ULONG i = 0; i < 6; i++) sum += event->u.rx.src[i];
  if (event->u.rx.chan != nullptr) sum += event->u.rx.chan->ic_freq;
  g_sink = sum;
}

}  // namespace action_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace action_fuzz;
  vkfuzz::Input input;
  if (size < 2) return 0;
  const uint8_t role = data[1];
  const bool u11 = (role & 0x20) != 0;
  ScannerStub scanner;  // outlives the world, whose vap teardown still asks the radio's scanner
  auto world = u11 ? std::make_unique<mgmtfuzz::World>(data[0], mgmtfuzz::World::WithOsDevice{})
                   : std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  ieee80211_vap& vap = w.vap;
  vap.iv_opmode = (role & 1) ? IEEE80211_M_STA : IEEE80211_M_HOSTAP;
  if (role & 2) vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
  if (role & 4) {
    w.peer.ni_flags |= IEEE80211_NODE_HT;
    w.peer.ni_associd = 1;
    w.peer.ni_chan = &w.chan;
  }
  w.ic.ic_wmmac = (role & 8) ? 1 : 0;
  if (role & 16) w.ic.ic_radio_flags.set(IEEE80211_F_COEXT_DISABLE);
  w.ic.ic_channel_count = 1;
  w.ic.ic_channels[0] = w.chan;
  w.ic.ic_channels[0].ic_ieee = 1;
  mgmt_stack = mgmt_stack_production;
  w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    mgmt_tx_status ts = {0, 0};
    ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
    return 0;
  };
  if (u11) {
    scanner.Install(&w.ic);
    if (ieee80211_U11_attach(&vap, U11Callback, nullptr) != 0) __builtin_trap();
  }
  static const UCHAR kOther[6] = {0x02, 9, 9, 9, 9, 9};
  static const UCHAR kGroup[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left >= 2) {
    const UCHAR flags = p[0];
    size_t n = p[1];
    p += 2;
    left -= 2;
    if (n > left) n = left;
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)(24 + n));
    if (b == nullptr) break;
    UCHAR* f = b->data;
    std::memset(f, 0, 24);
    f[0] = MGMT_FC0_ACTION;
    std::memcpy(f + 4, (flags & 1) ? kGroup : vap.iv_myaddr, 6);
    std::memcpy(f + 10, w.peer.ni_macaddr, 6);
    std::memcpy(f + 16, (flags & 2) ? kOther : w.peer.ni_bssid, 6);
    if (n != 0) std::memcpy(f + 24, p, n);
    b->length = (ULONG)(24 + n);
    ieee80211_recv_mgmt(&w.peer, b, MGMT_FC0_ACTION, nullptr);
    mgmt_buf_free(b);
    p += n;
    left -= n;
  }
  if (u11) {
    ieee80211_U11_detach(&vap);
    if (vap.iv_u11 != nullptr) __builtin_trap();
  }
  if (w.pool.Outstanding() != 0) __builtin_trap();
  mgmt_stack = {};
  return 0;
}
