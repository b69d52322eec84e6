// The none cipher refuses to protect a frame: a key on it has no material, so the caller drops the frame. Its
// context is the vap itself, which is where the refusal is counted.
#include "umac/core/none_cipher.h"

#include "umac/core/debug_print.h"
#include "umac/core/vap.h"

namespace {

void* none_attach(ieee80211_vap* vap, ieee80211_key*) { return vap; }
void none_detach(ieee80211_key*) {}
int none_setkey(ieee80211_key*) { return 1; }
int none_decap(ieee80211_key*, cipher_buf*, int, ieee80211_rx_status*) { return 0; }
int none_demic(ieee80211_key*, cipher_buf*, int, int, ieee80211_rx_status*) { return 0; }

}  // namespace

int none_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid) {
  ieee80211_vap* vap = (ieee80211_vap*)key->wk_private;
  if (buf != nullptr && buf->len >= 10)
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr1(buf->data), "Key id %u is not set (encap).\n",
                       (ULONG)(keyid >> 6));
  if (vap != nullptr) vap->iv_crypto_stats.is_tx_nokey++;
  return 0;
}

int none_enmic(ieee80211_key* key, cipher_buf*, int, int) {
  ieee80211_vap* vap = (ieee80211_vap*)key->wk_private;
  if (vap != nullptr) vap->iv_crypto_stats.is_tx_nokey++;
  return 0;
}

const ieee80211_cipher ieee80211_cipher_none = {
    "NONE", IEEE80211_CIPHER_NONE, 0, 0, 0, none_attach, none_detach, none_setkey,
    none_encap, none_decap, none_enmic, none_demic,
};

int ieee80211_is_pmf_enabled(const ieee80211_vap* vap, const ieee80211_node* ni) {
  if ((vap->iv_rsn.rsn_caps & RSN_CAP_MFP_CAPABLE) != 0 && ni != nullptr &&
      (ni->ni_rsn.rsn_caps & RSN_CAP_MFP_CAPABLE) != 0)
    return 1;
  return (vap->iv_rsn.rsn_caps & RSN_CAP_MFP_REQUIRED) != 0 ? 1 : 0;
}

int wlan_vap_is_pmf_required(const ieee80211_vap* vap) {
  return (vap->iv_rsn.rsn_caps & RSN_CAP_MFP_CAPABLE) != 0 ? 1 : 0;
}
