// Common set-up of the cipher decapsulation fuzz targets. The input's first 8 octets choose the state (software
// flags, receive-status bits, vap mode, header length, where the frame is split into buffers, replay counters);
// the rest is the frame. Every buffer is allocated to its exact length, so any read past a frame is caught.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "umac/core/cipher_common.h"
#include "umac/core/crypto.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"

namespace cipherfuzz {

inline int OffloadMode2(ieee80211_radio*) { return 2; }

// The fuzz world's peer record is its own: the radio's node allocation hands it out, as offload control hands
// out records of its own.
inline ieee80211_node*& NextNodeRecord() {
  static ieee80211_node* next = nullptr;
  return next;
}
inline ieee80211_node* WorldNodeAlloc(ieee80211_vap*, const UCHAR*, int) {
  ieee80211_node* ni = NextNodeRecord();
  NextNodeRecord() = nullptr;
  if (ni != nullptr) std::memset(ni, 0, sizeof(*ni));
  return ni;
}

struct World {
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_node peer{};
  ieee80211_key key{};
};

// One world per target, made on first use with a key of this cipher and material.
inline World* Setup(const ieee80211_cipher* cip, const std::vector<UCHAR>& material) {
  static World* w = nullptr;
  if (w == nullptr) {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    w = new World();
    w->ic.ic_crypto_offload_mode = OffloadMode2;
    w->vap.iv_ic = &w->ic;
    w->vap.iv_flags = IEEE80211_F_PRIVACY;
    const UCHAR mac[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
    ieee80211_node_attach(&w->ic);
    w->ic.ic_node_alloc = WorldNodeAlloc;
    NextNodeRecord() = &w->peer;
    ieee80211_alloc_node(&w->ic.ic_sta, &w->vap, mac);  // the world keeps the reference for its lifetime
    w->key.wk_cipher = cip;
    w->key.wk_private = cip->cip_attach(&w->vap, &w->key);
    w->key.wk_keylen = (UCHAR)(material.size() > 16 ? 16 : material.size());
    std::memcpy(w->key.wk_key, material.data(), material.size());
    cip->cip_setkey(&w->key);
    w->key.wk_valid = 1;
  }
  return w;
}

// A frame split into exactly sized buffers.
struct Chain {
  std::vector<std::vector<UCHAR>> stores;
  std::vector<cipher_buf> bufs;
  Chain(const uint8_t* data, size_t size, size_t cut1, size_t cut2, int cuts) {
    std::vector<size_t> bounds{0};
    if (cuts >= 1 && size > 0) bounds.push_back(cut1 % (size + 1));
    if (cuts >= 2 && size > 0) bounds.push_back(cut2 % (size + 1));
    if (bounds.size() == 3 && bounds[2] < bounds[1]) std::swap(bounds[1], bounds[2]);
    bounds.push_back(size);
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
      stores.emplace_back(data + bounds[i], data + bounds[i + 1]);
    bufs.resize(stores.size());
    for (size_t i = 0; i < stores.size(); ++i) {
      bufs[i].head = stores[i].data();
      bufs[i].data = stores[i].data();
      bufs[i].size = (ULONG)stores[i].size();
      bufs[i].len = (ULONG)stores[i].size();
      bufs[i].next = i + 1 < stores.size() ? &bufs[i + 1] : nullptr;
    }
  }
  cipher_buf* buf() { return &bufs[0]; }
};

struct Input {
  ieee80211_rx_status rs{};
  int hdrlen = 24;
  Chain* chain = nullptr;
};

constexpr size_t kStateLen = 8;

// Applies the state octets to the world; returns false when the input is too short to carry them.
inline bool Apply(World* w, const uint8_t* data, size_t size, Input* in) {
  if (size < kStateLen) return false;
  uint8_t mode = data[0];
  w->key.wk_flags = KEY_FLAG_RX | ((mode & 0x01) ? KEY_FLAG_SW_DECRYPT : 0) | ((mode & 0x02) ? KEY_FLAG_SW_CHECK_MIC : 0);
  in->rs.rs_flags = ((mode & 0x04) ? IEEE80211_RX_MIC_ERROR : 0) | ((mode & 0x08) ? IEEE80211_RX_DECRYPT_ERROR : 0) |
                    ((mode & 0x10) ? IEEE80211_RX_SW_DECRYPT : 0);
  w->vap.iv_opmode = (mode & 0x20) ? IEEE80211_M_HOSTAP : IEEE80211_M_STA;
  w->vap.iv_sw_decrypt = (mode & 0x40) ? 1 : 0;
  w->vap.iv_debug = (mode & 0x80) ? ~0ULL : 0;
  w->vap.iv_flags = IEEE80211_F_PRIVACY | ((data[1] & 0x40) ? IEEE80211_F_COUNTERM : 0);
  in->hdrlen = 20 + (data[1] & 0x0F);
  ULONGLONG rsc = (ULONGLONG)data[4] | ((ULONGLONG)data[5] << 8) | ((ULONGLONG)data[6] << 16);
  for (ULONGLONG& r : w->key.wk_keyrsc) r = rsc;
  w->key.wk_last_pn = (data[7] & 1) ? rsc : 0;
  if ((data[7] & 2) == 0) {
    std::memset(w->key.wk_pn_candidate, 0, sizeof(w->key.wk_pn_candidate));
    std::memset(w->key.wk_pn_unconfirmed, 0, sizeof(w->key.wk_pn_unconfirmed));
  }
  if ((data[7] & 4) == 0) std::memset(w->vap.iv_rx_stats, 0, sizeof(w->vap.iv_rx_stats));
  in->chain = new Chain(data + kStateLen, size - kStateLen, data[2], data[3], (data[1] >> 4) & 3);
  return true;
}

}  // namespace cipherfuzz
