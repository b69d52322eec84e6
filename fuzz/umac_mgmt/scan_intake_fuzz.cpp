// Beacons and probe responses with random elements through the receive path into the scan table, then out again
// as the BSS list reads it: every entry's frame copy and elements are copied into buffers of exactly their size
// (any read past them stops the sanitizer), every element slot must point inside the entry's own copy, and the
// flush and the table's end leave nothing behind.
// Input: byte 0 configures the world; byte 1 the radio's flags for the intake (bit 0: a beacon may replace a
// stored probe response; bit 1: pre-standard HT elements); then frames, each a subtype byte (bit 0: probe
// response), a transmitter byte, a channel byte, an RSSI byte, a length byte and that many body bytes.
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_mgmt/fuzz_support.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/scan_table.h"

namespace scan_intake_fuzz {

int CheckEntry(PVOID, ieee80211_scan_entry* se) {
  ULONG len = wlan_scan_entry_beacon_len(se);
  std::vector<UCHAR> body(len);
  ULONG got = len;
  if (wlan_scan_entry_copy_beacon_data(se, body.data(), &got) != 0 || got != len) __builtin_trap();
  USHORT ie_len = wlan_scan_entry_ie_len(se);
  std::vector<UCHAR> ies(ie_len);
  if (wlan_scan_entry_copy_ie_data(se, ies.data(), &ie_len) != 0) __builtin_trap();
  for (ULONG subtype : {0x80u, 0x50u}) {
    USHORT n = ieee80211_scan_specific_frame_ie_len(se, subtype);
    std::vector<UCHAR> own(n);
    if (ieee80211_scan_specific_frame_copy_ie_data(se, subtype, own.data(), &n) != 0) __builtin_trap();
  }
  const UCHAR* data = ieee80211_scan_entry_beacon_data(se);
  for (ULONG slot = 0; slot < IEEE80211_SE_IE_SLOTS; slot++) {
    const UCHAR* p = ieee80211_scan_entry_slot(se, slot);
    if (p == nullptr) continue;
    // An element slot (or an element body slot) lies in the copy, its length byte and body with it.
    if (data == nullptr || p < data || p >= data + len) __builtin_trap();
    // The HT body slots carry no length: their readers take the whole fixed body as there.
    const ULONG body = slot == SE_IE_HTCAP ? 26u : slot == SE_IE_HTINFO ? 22u : 0u;
    if ((ULONG)(data + len - p) < body) __builtin_trap();
  }
  UCHAR ssid[32];
  if (wlan_scan_entry_copy_ssid(se, ssid) > 32) __builtin_trap();
  UCHAR country[4];
  wlan_scan_entry_country(se, country);
  return 0;
}

}  // namespace scan_intake_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace scan_intake_fuzz;
  vkfuzz::Input input;
  if (size < 2) return 0;
  auto world = std::make_unique<mgmtfuzz::World>(data[0]);
  mgmtfuzz::World& w = *world;
  mgmt_stack = {};
  w.vap.iv_opmode = IEEE80211_M_STA;
  w.ic.ic_radio_flags_ext = ((data[1] & 1) ? 0x800u : 0) | ((data[1] & 2) ? (1u << 26) : 0);
  if (ieee80211_scan_table_create(&w.ic, &w.ic.ic_scan_table, nullptr) != 0) return 0;
  static const UCHAR kMe[6] = {0x02, 0, 0, 0, 0, 0x01};
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  while (left >= 5) {
    const UCHAR subtype = (p[0] & 1) ? 0x50 : 0x80;
    const UCHAR ta = p[1];
    const UCHAR chan = p[2];
    mgmt_rx_status rs{};
    rs.rs_rssi_valid = 1;
    rs.rs_rssi = (CHAR)p[3];
    size_t n = p[4];
    p += 5;
    left -= 5;
    if (n > left) n = left;
    std::vector<UCHAR> frame(24 + n, 0);
    frame[0] = subtype;
    std::memcpy(frame.data() + 4, subtype == 0x80 ? (const UCHAR*)"\xff\xff\xff\xff\xff\xff" : kMe, 6);
    const UCHAR addr[6] = {0x02, 0, 0, 0, (UCHAR)(ta >> 5), ta};
    std::memcpy(frame.data() + 10, addr, 6);
    std::memcpy(frame.data() + 16, addr, 6);
    if (n != 0) std::memcpy(frame.data() + 24, p, n);
    for (ULONG i = 0; i < w.ic.ic_channel_count; i++)
      if (w.ic.ic_channels[i].ic_ieee == chan) rs.rs_chan = &w.ic.ic_channels[i];
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&w.ic, nullptr, (ULONG)frame.size());
    if (b == nullptr) break;
    std::memcpy(b->data, frame.data(), frame.size());
    b->length = (ULONG)frame.size();
    ieee80211_recv_beacon(&w.bss, b, subtype, &rs);
    mgmt_buf_free(b);
    p += n;
    left -= n;
  }
  ieee80211_scan_table_iterate(w.ic.ic_scan_table, CheckEntry, nullptr);
  ieee80211_scan_table_flush(w.ic.ic_scan_table);
  if (ieee80211_scan_table_count(w.ic.ic_scan_table) != 0) __builtin_trap();  // nothing holds an entry
  ieee80211_scan_table_terminate(&w.ic.ic_scan_table);
  if (w.pool.Outstanding() != 0) __builtin_trap();
  return 0;
}
