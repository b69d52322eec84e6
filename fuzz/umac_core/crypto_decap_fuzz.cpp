// The receive entry of the cipher framework on random frames and random key states: which default, unicast and
// per-station keys are valid and on which cipher, the vap's mode, privacy and WAPI bits, the caller's header
// length and how the frame is split into buffers. No byte outside the frame may be read.
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/rsn.h"

namespace crypto_decap_fuzz {

const ULONG kCiphers[] = {IEEE80211_CIPHER_NONE, IEEE80211_CIPHER_WEP, IEEE80211_CIPHER_TKIP,
                          IEEE80211_CIPHER_AES_CCM, IEEE80211_CIPHER_WAPI, IEEE80211_CIPHER_AES_OCB};

struct DecapWorld {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_node peer{};
};

DecapWorld* World() {
  static DecapWorld* w = nullptr;
  if (w == nullptr) {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    w = new DecapWorld();
    w->ic.ic_crypto_offload_mode = cipherfuzz::OffloadMode2;
    ieee80211_crypto_register_all(&w->ic);
    ieee80211_node_attach(&w->ic);
    w->ic.ic_node_alloc = cipherfuzz::WorldNodeAlloc;
    w->vap.iv_ic = &w->ic;
    w->vap.iv_caps = 0;  // every key in software
    ieee80211_crypto_vattach(&w->vap);
    const UCHAR mac[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    cipherfuzz::NextNodeRecord() = &w->peer;
    ieee80211_alloc_node(&w->ic.ic_sta, &w->vap, mac);  // kept for the world's lifetime
  }
  return w;
}

// Binds a key to the cipher chosen by `sel` (or leaves it invalid) with fixed material.
void SetKey(ieee80211_vap* vap, ieee80211_key* k, uint8_t sel) {
  static const UCHAR material[32] = {0x3C, 0x1A, 0x99, 0x07, 0x55, 0x21, 0xE0, 0x4B, 0x6D, 0x12, 0x88,
                                     0x73, 0x0F, 0xA4, 0x36, 0xC2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                     0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
  ieee80211_crypto_resetkey(vap, k);
  ULONG cipher = kCiphers[sel % 6];
  if ((sel & 0x80) == 0 || !_ieee80211_crypto_newkey(vap, cipher, KEY_FLAG_RX, k)) return;
  k->wk_keylen = cipher == IEEE80211_CIPHER_WEP ? 13 : 16;
  std::memcpy(k->wk_key, material, sizeof(material));
  _ieee80211_crypto_setkey(vap, k, nullptr, nullptr);
  ULONGLONG rsc = (sel >> 3) & 0x7;
  for (ULONGLONG& r : k->wk_keyrsc) r = rsc;
}

}  // namespace crypto_decap_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace crypto_decap_fuzz;
  constexpr size_t kState = 12;
  DecapWorld* w = World();
  vkfuzz::Input input;
  if (size < kState) return 0;
  ieee80211_vap* vap = &w->vap;
  const uint8_t mode = data[0];
  vap->iv_opmode = (mode & 0x3) == 0 ? IEEE80211_M_IBSS : (mode & 0x3) == 1 ? IEEE80211_M_STA : IEEE80211_M_HOSTAP;
  vap->iv_flags = (mode & 0x04) ? 0 : IEEE80211_F_PRIVACY;
  vap->iv_flags_ext2 = (mode & 0x08) ? IEEE80211_FEXT_WAPI_ENABLE : 0;
  vap->iv_rsn.rsn_authmodeset = (mode & 0x10) ? (1u << IEEE80211_AUTH_RSNA) : (1u << IEEE80211_AUTH_OPEN);
  vap->iv_debug = (mode & 0x20) ? ~0ULL : 0;
  vap->iv_sw_decrypt = (mode & 0x40) ? 1 : 0;
  for (int i = 0; i < 4; ++i) SetKey(vap, &vap->iv_default_keys[i], data[1 + i]);
  SetKey(vap, &w->peer.ni_ucastkey, data[5]);
  SetKey(vap, &w->peer.ni_persta_keys[data[6] & 3], data[6]);
  ieee80211_rx_status rs{};
  rs.rs_flags = data[7] & 0x0206;
  int hdrlen = 16 + (data[8] & 0x1F);
  cipherfuzz::Chain chain(data + kState, size - kState, data[9], data[10], data[11] & 3);
  ieee80211_key* k = ieee80211_crypto_decap(&w->peer, chain.buf(), hdrlen, &rs);
  if (k != nullptr && k->wk_cipher != nullptr && k->wk_cipher->cip_demic != nullptr)
    k->wk_cipher->cip_demic(k, chain.buf(), hdrlen, 0, &rs);
  // The keys go with the input: every block their ciphers took must come back.
  for (ieee80211_key& key : vap->iv_default_keys) ieee80211_crypto_resetkey(vap, &key);
  ieee80211_crypto_resetkey(vap, &w->peer.ni_ucastkey);
  for (ieee80211_key& key : w->peer.ni_persta_keys) ieee80211_crypto_resetkey(vap, &key);
  return 0;
}
