// Protected frames through the 802.11 core's cipher framework: the management buffer chain is described to the
// ciphers as their buffer chain, and what they pull, push or trim is taken back into the management buffers.
#include "umac/mgmt/mgmt_frame.h"

namespace {

constexpr ULONG kMaxChain = 8;

struct CipherView {
  cipher_buf cb[kMaxChain];
  mgmt_buf* mb[kMaxChain];
  ULONG n = 0;

  // False for a chain longer than the view holds (such a frame is not ours to decrypt).
  bool Describe(mgmt_buf* buf) {
    for (mgmt_buf* b = buf; b != nullptr; b = b->next) {
      if (n == kMaxChain) return false;
      cb[n] = cipher_buf{b->head, b->data, b->size, b->length, nullptr};
      if (n > 0) cb[n - 1].next = &cb[n];
      mb[n++] = b;
    }
    return n > 0;
  }
  void TakeBack() {
    for (ULONG i = 0; i < n; ++i) {
      mb[i]->data = cb[i].data;
      mb[i]->length = cb[i].len;
    }
  }
};

ieee80211_rx_status core_status(const mgmt_rx_status* rs) {
  return ieee80211_rx_status{rs != nullptr ? rs->rs_flags : 0};
}

}  // namespace

ieee80211_key* mgmt_crypto_decap(ieee80211_node* ni, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs) {
  CipherView view;
  if (ni == nullptr || !view.Describe(buf)) return nullptr;
  ieee80211_rx_status crs = core_status(rs);
  ieee80211_key* key = ieee80211_crypto_decap(ni, view.cb, (int)hdrspace, &crs);
  view.TakeBack();
  if (rs != nullptr) rs->rs_flags = crs.rs_flags;
  if (key != nullptr && rs != nullptr && key->wk_cipher != nullptr)
    rs->rs_cryptodecapcount =
        (USHORT)(rs->rs_cryptodecapcount + key->wk_cipher->cip_header + key->wk_cipher->cip_trailer);
  return key;
}

int mgmt_crypto_demic(ieee80211_key* key, mgmt_buf* buf, ULONG hdrspace, mgmt_rx_status* rs) {
  if (key == nullptr || key->wk_cipher == nullptr || key->wk_cipher->cip_miclen == 0) return 1;
  CipherView view;
  if (!view.Describe(buf)) return 0;
  ieee80211_rx_status crs = core_status(rs);
  int ok = key->wk_cipher->cip_demic(key, view.cb, (int)hdrspace, 0, &crs);
  view.TakeBack();
  if (rs != nullptr) {
    rs->rs_flags = crs.rs_flags;
    if (ok) rs->rs_cryptodecapcount = (USHORT)(rs->rs_cryptodecapcount + key->wk_cipher->cip_miclen);
  }
  return ok;
}
