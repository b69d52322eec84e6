// CCMP receive rules under random sequences of genuine frames: each record of the input picks a packet number,
// a TID, whether the host or the target decrypts, a corrupted MIC, and vap resets between frames. Whatever the
// sequence, no packet number may be accepted twice for one key and TID; a violation stops the run.
#include <set>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/ccmp.h"

namespace ccmp_sequence_fuzz {

struct Keys {
  ieee80211_key tx{};
  ieee80211_key rx{};
};

}  // namespace ccmp_sequence_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ccmp_sequence_fuzz;
  static const std::vector<UCHAR> kTk = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                         0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
  cipherfuzz::World* w = cipherfuzz::Setup(&ieee80211_cipher_ccmp, kTk);
  static Keys* keys = nullptr;
  if (keys == nullptr) {
    keys = new Keys();
    for (ieee80211_key* k : {&keys->tx, &keys->rx}) {
      k->wk_cipher = &ieee80211_cipher_ccmp;
      k->wk_private = ccmp_attach(&w->vap, k);
      k->wk_keylen = 16;
      std::memcpy(k->wk_key, kTk.data(), 16);
      ccmp_setkey(k);
      k->wk_valid = 1;
    }
    keys->tx.wk_flags = KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT;
  }
  vkfuzz::Input input;
  // A fresh key install: counters from the first octets, nothing accepted yet.
  if (size < 2) return 0;
  ieee80211_key& rx = keys->rx;
  ULONGLONG initial = (ULONGLONG)data[0] | ((ULONGLONG)data[1] << 8);
  for (ULONGLONG& r : rx.wk_keyrsc) r = initial;
  std::memset(rx.wk_pn_candidate, 0, sizeof(rx.wk_pn_candidate));
  std::memset(rx.wk_pn_unconfirmed, 0, sizeof(rx.wk_pn_unconfirmed));
  rx.wk_last_pn = 0;
  std::memset(w->vap.iv_rx_stats, 0, sizeof(w->vap.iv_rx_stats));
  w->vap.iv_debug = 0;

  std::set<std::pair<int, ULONGLONG>> accepted;
  for (size_t i = 2; i + 4 <= size; i += 4) {
    ULONGLONG pn = (ULONGLONG)data[i] | ((ULONGLONG)data[i + 1] << 8) | ((ULONGLONG)(data[i + 2] & 0x0F) << 16);
    UCHAR ctl = data[i + 3];
    int tid = (ctl & 0x10) ? (ctl & 0x0F) : IEEE80211_NONQOS_TID;
    if (pn == 0) pn = 1;
    // Data frame from the peer, QoS when a TID is chosen.
    std::vector<UCHAR> frame = {(UCHAR)(tid == IEEE80211_NONQOS_TID ? 0x08 : 0x88), 0x01, 0, 0,
                                0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                0x00, 0x11, 0x22, 0x33, 0x44, 0x66, 0x30, 0x01};
    if (tid != IEEE80211_NONQOS_TID) {
      frame.push_back((UCHAR)tid);
      frame.push_back(0);
    }
    int hdrlen = (int)frame.size();
    for (int n = 0; n < 20; ++n) frame.push_back((UCHAR)(n + ctl));
    std::vector<UCHAR> store(16 + frame.size() + 16);
    std::memcpy(store.data() + 16, frame.data(), frame.size());
    cipher_buf b{store.data(), store.data() + 16, (ULONG)store.size(), (ULONG)frame.size(), nullptr};
    keys->tx.wk_keytsc = pn - 1;
    if (!ccmp_encap(&keys->tx, &b, 0)) __builtin_trap();
    if (ctl & 0x20) b.data[b.len - 1] ^= 0x01;  // corrupted MIC
    bool host_decrypts = (ctl & 0x40) != 0;
    if (!host_decrypts) {
      // The target decrypted the body; the MIC stays in place.
      ieee80211_key copy = rx;
      copy.wk_flags = 0;
      ccmp_decrypt(&copy, pn, &b, hdrlen, 0);
    }
    rx.wk_flags = KEY_FLAG_RX | (host_decrypts ? KEY_FLAG_SW_DECRYPT : 0);
    if (ctl & 0x80) std::memset(w->vap.iv_rx_stats, 0, sizeof(w->vap.iv_rx_stats));  // vap reset
    ieee80211_rx_status rs{};
    if (ccmp_decap(&rx, &b, hdrlen, &rs)) {
      w->vap.iv_rx_stats[IEEE80211_RXS_UNICAST][IEEE80211_RXS_DECRYPTED]++;  // as the receive path counts
      if (!accepted.insert({tid, pn}).second) __builtin_trap();  // the same packet number accepted twice
    }
  }
  return 0;
}
