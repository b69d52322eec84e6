// The rate set-up of a joining peer on elements from the air: supported and extended rates, the HT capability
// and operation elements and the peer's VHT maps, on a channel, with set-up flags and local maps chosen by the
// input. Each element sits in a buffer of exactly its own length. Whatever the input, the sets stay within their
// 36 entries, the HT set holds only what the peer offered, and no VHT stream is negotiated that either side marks
// "not supported"; a violation stops the run.
//
// Input: [0] legacy flags, [1] HT and VHT flags, [2] channel, [3] chain configuration, debug and TKIP bits,
// [4..13] radio transmit, receive and basic VHT maps and the peer's transmit and receive maps (little-endian), then
// four elements (rates, extended rates, HT capability, HT operation body), each a length octet and its bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "umac/core/channel.h"
#include "umac/core/rates.h"
#include "umac/core/vap.h"

namespace rates_setup_fuzz {

struct World {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_node ni{};
  std::vector<ieee80211_channel> chans;
};

ieee80211_channel Channel(ULONG ieee, ULONG flags) {
  ieee80211_channel c{};
  c.ic_ieee = (UCHAR)ieee;
  c.ic_flags = flags;
  c.ic_freq = (USHORT)ieee80211_ieee2mhz(ieee, flags);
  return c;
}

void Fill(ieee80211_rateset* rs, std::initializer_list<UCHAR> rates) {
  rs->rs_nrates = 0;
  for (UCHAR r : rates) rs->rs_rates[rs->rs_nrates++] = r;
}

World* Setup() {
  static World* w = nullptr;
  if (w != nullptr) return w;
  vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
  w = new World();
  const ULONG g2 = IEEE80211_CHAN_2GHZ, g5 = IEEE80211_CHAN_5GHZ;
  w->chans = {Channel(1, IEEE80211_CHAN_B),
              Channel(6, IEEE80211_CHAN_PUREG),
              Channel(6, g2 | IEEE80211_CHAN_HT20),
              Channel(36, IEEE80211_CHAN_A),
              Channel(36, g5 | IEEE80211_CHAN_HT20),
              Channel(36, g5 | IEEE80211_CHAN_VHT80),
              Channel(36, IEEE80211_CHAN_A | IEEE80211_CHAN_HALF),
              Channel(36, IEEE80211_CHAN_A | IEEE80211_CHAN_QUARTER)};
  ieee80211_radio* ic = &w->ic;
  for (ULONG m = 0; m < IEEE80211_MODE_MAX; ++m) {
    Fill(&ic->ic_sup_rates[m], {2 | 0x80, 4 | 0x80, 11, 22, 12 | 0x80, 18, 24 | 0x80, 36, 48 | 0x80, 72, 96, 108});
    ieee80211_rateset& ht = ic->ic_sup_ht_rates[m];
    ht.rs_nrates = 0;
    for (UCHAR mcs = 0; mcs < 32; ++mcs) ht.rs_rates[ht.rs_nrates++] = (UCHAR)(mcs < 2 ? mcs | 0x80 : mcs);
  }
  Fill(&ic->ic_sup_half_rates, {6 | 0x80, 9, 12 | 0x80, 18, 24 | 0x80, 36, 48, 54});
  Fill(&ic->ic_sup_quarter_rates, {3 | 0x80, 4, 6 | 0x80, 9, 12 | 0x80, 18, 24, 27});
  w->vap.iv_ic = ic;
  ieee80211_vap_copy_ratesets(ic, &w->vap);
  w->ni.ni_vap = &w->vap;
  w->ni.ni_ic = ic;
  return w;
}

// One element (id, length, body) in a buffer of its own length, taken from the input; empty when absent.
std::vector<UCHAR> TakeElement(const uint8_t*& p, const uint8_t* end, UCHAR id) {
  if (p >= end) return {};
  size_t len = *p++;
  if (len > (size_t)(end - p)) len = (size_t)(end - p);
  std::vector<UCHAR> e = {id, (UCHAR)len};
  e.insert(e.end(), p, p + len);
  p += len;
  return e;
}

USHORT Map(const uint8_t* p) { return (USHORT)(p[0] | (p[1] << 8)); }

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// No stream below the count may be one that either map marks not supported, and nothing past it is offered.
void CheckVht(USHORT negotiated, UCHAR streams, USHORT a, USHORT b, bool both) {
  ieee80211_vht_mcs n, ma, mb;
  ieee80211_vht_mcs_unpack(negotiated, &n);
  ieee80211_vht_mcs_unpack(a, &ma);
  ieee80211_vht_mcs_unpack(b, &mb);
  for (int i = 0; i < 8; ++i) {
    if (i >= streams) {
      Check(n.mcs[i] == IEEE80211_VHT_MCS_NONE);
      continue;
    }
    Check(n.mcs[i] != IEEE80211_VHT_MCS_NONE && ma.mcs[i] != IEEE80211_VHT_MCS_NONE && n.mcs[i] <= ma.mcs[i]);
    if (both) Check(mb.mcs[i] != IEEE80211_VHT_MCS_NONE && n.mcs[i] <= mb.mcs[i]);
  }
}

}  // namespace rates_setup_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rates_setup_fuzz;
  constexpr size_t kState = 14;
  World* w = Setup();
  vkfuzz::Input input;
  if (size < kState) return 0;
  ieee80211_radio* ic = &w->ic;
  ieee80211_vap* vap = &w->vap;
  ieee80211_node* ni = &w->ni;
  const ULONG legacy_flags = data[0] & 0x3D;
  const ULONG ht_flags = data[1] & 0x0D;
  const ULONG vht_flags = (data[1] >> 4) & 0x0C;
  ni->ni_chan = &w->chans[data[2] % w->chans.size()];
  ic->ic_chain_config = data[3] & 0x07;
  vap->iv_debug = (data[3] & 0x08) ? ~0ULL : 0;
  ic->ic_radio_flags_ext2 = (data[3] & 0x10) ? 0x1u : 0u;
  ni->ni_rsn.rsn_ucastcipherset = (data[3] & 0x20) ? (1u << IEEE80211_CIPHER_TKIP) : 0u;
  ic->ic_vht_tx_mcs = Map(data + 4);
  ic->ic_vht_rx_mcs = Map(data + 6);
  ic->ic_vht_basic_mcs = Map(data + 8);
  const USHORT peer_tx = Map(data + 10), peer_rx = Map(data + 12);
  ni->ni_vht_txmap = peer_tx;
  ni->ni_vht_rxmap = peer_rx;

  const uint8_t* p = data + kState;
  const uint8_t* end = data + size;
  std::vector<UCHAR> rates = TakeElement(p, end, 1);
  std::vector<UCHAR> xrates = TakeElement(p, end, 50);
  std::vector<UCHAR> htcap = TakeElement(p, end, 45);
  std::vector<UCHAR> htinfo = TakeElement(p, end, 61);

  ieee80211_setup_rates(ni, rates.empty() ? nullptr : rates.data(), xrates.empty() ? nullptr : xrates.data(),
                        legacy_flags);
  Check(ni->ni_rates.rs_nrates <= IEEE80211_RATE_MAXSIZE);

  ieee80211_setup_ht_rates(ni, htcap.empty() ? nullptr : htcap.data(), ht_flags);
  Check(ni->ni_htrates.rs_nrates <= IEEE80211_RATE_MAXSIZE);
  const bool bitmap = htcap.size() >= 2 + 3 + 16;
  for (ULONG i = 0; i < ni->ni_htrates.rs_nrates; ++i) {
    const UCHAR mcs = ni->ni_htrates.rs_rates[i] & IEEE80211_RATE_VAL;
    Check(bitmap && (htcap[2 + 3 + (mcs >> 3)] & (1u << (mcs & 7))) != 0);
  }
  if (htinfo.size() > 2) ieee80211_setup_basic_ht_rates(ni, htinfo.data() + 2, (ULONG)(htinfo.size() - 2));

  ieee80211_setup_vht_rates(ni, nullptr, vht_flags);
  Check(ni->ni_streams <= 8);
  const bool xsect = (vht_flags & IEEE80211_F_DOXSECT) != 0;
  CheckVht(ni->ni_vht_txmap, ni->ni_streams, peer_rx, ic->ic_vht_tx_mcs, xsect);
  ieee80211_vht_mcs rx;
  ieee80211_vht_mcs_unpack(ni->ni_vht_rxmap, &rx);
  UCHAR rx_streams = 0;
  while (rx_streams < 8 && rx.mcs[rx_streams] != IEEE80211_VHT_MCS_NONE) ++rx_streams;
  CheckVht(ni->ni_vht_rxmap, rx_streams, peer_tx, ic->ic_vht_rx_mcs, xsect);
  return 0;
}
