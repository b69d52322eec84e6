/*
 * Provides the cipher templates with a zeroed per-key context and shifts the 802.11 header to open
 * or close the gap for cipher bytes. On receive the length check has to pass before the strip,
 * which ignores the results of its pull and trim.
 */
#include "umac/core/cipher_common.h"

void* cipher_ctx_alloc(ieee80211_vap* vap, SIZE_T size, LONG* live) {
  cipher_ctx_head* head = (cipher_ctx_head*)ieee80211_crypto_alloc(vap->iv_ic, size);
  if (head == nullptr) {
    vap->iv_crypto_stats.is_crypto_nomem++;
    return nullptr;
  }
  std::memset(head, 0, size);
  head->vap = vap;
  head->ic = vap->iv_ic;
  if (live != nullptr) InterlockedIncrement(live);
  return head;
}

void cipher_ctx_free(ieee80211_key* key, SIZE_T size, LONG* live, const char* who) {
  cipher_ctx_head* head = (cipher_ctx_head*)key->wk_private;
  if (head == nullptr) return;
  if (live != nullptr && ReadAcquire(live) < 1) ieee80211_crypto_log0(who, "imbalanced attach/detach");
  // Read before the wipe below, which clears the radio pointer along with the rest of the context.
  ieee80211_radio* ic = head->ic;
  RtlZeroMemory(head, size);
  ieee80211_crypto_free(ic, head);
  key->wk_private = nullptr;
  if (live != nullptr) InterlockedDecrement(live);
}

BOOLEAN cipher_frame_fits(const cipher_buf* buf, int hdrlen, ULONG first, ULONG total) {
  // The 24-byte test precedes the header size lookup, which reads the frame itself, and a negative
  // length is rejected before the casts to ULONG.
  if (hdrlen < 0 || buf->len < 24 || hdrlen < ieee80211_hdrsize(buf->data)) return FALSE;
  if (buf->len < (ULONG)hdrlen + first) return FALSE;
  return cipher_buf_length(buf) >= (ULONG)hdrlen + total;
}

UCHAR* cipher_open_header(cipher_buf* buf, int hdrlen, ULONG n) {
  UCHAR* wh = cipher_buf_push(buf, n);
  std::memmove(wh, wh + n, hdrlen);
  return wh;
}

void cipher_strip(cipher_buf* buf, int hdrlen, ULONG header, ULONG trailer) {
  std::memmove(buf->data + header, buf->data, hdrlen);
  cipher_buf_pull(buf, header);
  cipher_buf_trim(buf, trailer);
}
