// Hostile frames into an access point's receive path with the production handlers: PS-Polls (any AID, cut short,
// from known, unassociated and unknown stations), neighbours' beacons and probe responses that drive ERP and HT
// protection and the HT40 fall-back, and whatever else arrives, with the protection hold running out between frames.
// Every buffer must come back: none leaks.
// Input: byte 0 configures the world; byte 1: bits 0-1 the peer's association id form (none, 1, 0xC001, 0xC7D7),
// bit 2 protection configured, bit 3 the AP OBSS scan setting, bit 4 the BSS on 2.4-GHz HT40. Then frames, each
// a length byte and that many bytes; a zero length lets 10 s pass and ages the protection instead.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/scan_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vkfuzz::Input input;
  if (size < 2) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0], IEEE80211_M_HOSTAP);
  mgmtfuzz::World& w = *world;
  const UCHAR opts = data[1];
  static const USHORT kAids[4] = {0, 1, 0xC001, 0xC7D7};
  w.peer.ni_associd = kAids[opts & 3];
  w.ic.ic_protmode = (opts & 4) ? 1 : 0;
  w.ic.ic_ap_obss_scan = (opts >> 3) & 1;
  if (opts & 0x10) w.chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS;
  w.vap.iv_bsschan = &w.chan;
  mgmt_stack = mgmt_stack_production;
  if (ieee80211_scan_table_create(&w.ic, &w.ic.ic_scan_table, nullptr) != 0) return 0;
  w.ic.ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    mgmt_tx_status ts = {0, 0};
    ieee80211_complete_wbuf(static_cast<mgmt_buf*>(wbuf), &ts);
    return 0;
  };
  mgmt_rx_status rs{};
  rs.rs_rssi_valid = 1;
  rs.rs_rssi = -40;
  rs.rs_chan = &w.chan;
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left > 0) {
    size_t n = p[0];
    p++;
    left--;
    if (n > left) n = left;
    if (n == 0) {
      vk::kernel::AdvanceMs(IEEE80211_PROT_HOLD_MS);
      ieee80211_update_erp(&w.vap);
      continue;
    }
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)n);
    if (b == nullptr) break;
    std::memcpy(b->data, p, n);
    b->length = (ULONG)n;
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
  }
  ieee80211_scan_table_terminate(&w.ic.ic_scan_table);
  mgmt_stack = mgmt_stack_production;
  if (w.pool.Outstanding() != 0) __builtin_trap();
  return 0;
}
