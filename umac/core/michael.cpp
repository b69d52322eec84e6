// Michael: 32-bit words read little-endian, joined across buffer boundaries; padding 0x5A and zeros.
#include "umac/core/michael.h"

#include "umac/core/cipher_chain.h"
#include "umac/core/tkip.h"
#include "umac/core/cipher_common.h"

namespace {

inline ULONG rotl32(ULONG v, int s) { return (v << s) | (v >> (32 - s)); }
inline ULONG rotr32(ULONG v, int s) { return (v >> s) | (v << (32 - s)); }
// Swaps the two bytes inside each 16-bit half: 0x11223344 becomes 0x22114433.
inline ULONG xswap(ULONG v) { return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8); }
inline ULONG get_le32(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

struct michael_state {
  ULONG l, r;
  ULONG pending;  // bytes of a word not yet complete, little-endian
  // Stays 0 to 3 between calls, since the fourth byte runs the block and resets it.
  int npending;

  void init(const UCHAR* key) {
    l = get_le32(key);
    r = get_le32(key + 4);
    pending = 0;
    npending = 0;
  }
  inline void block(ULONG m) {
    l ^= m;
    r ^= rotl32(l, 17);
    l += r;
    r ^= xswap(l);
    l += r;
    r ^= rotl32(l, 3);
    l += r;
    r ^= rotr32(l, 2);
    l += r;
  }
  inline void byte(UCHAR b) {
    pending |= (ULONG)b << (8 * npending);
    if (++npending == 4) {
      block(pending);
      pending = 0;
      npending = 0;
    }
  }
  // Tops up a partial word first, then takes whole words, then keeps the tail pending, so the
  // result does not depend on where the data is split. Spans of 5 and 3 bytes mix the same two
  // words as one span of 8.
  void update(const UCHAR* p, SIZE_T n) {
    while (n > 0 && npending != 0) {
      byte(*p++);
      --n;
    }
    while (n >= 4) {
      block(get_le32(p));
      p += 4;
      n -= 4;
    }
    while (n > 0) {
      byte(*p++);
      --n;
    }
  }
  void final(UCHAR mic[MICHAEL_MIC_LEN]) {
    // Five message bytes leave one pending; 0x5A and two zeros complete that word, and the zero
    // block follows.
    byte(0x5A);
    while (npending != 0) byte(0);
    block(0);
    for (int i = 0; i < 4; ++i) {
      mic[i] = (UCHAR)(l >> (8 * i));
      mic[4 + i] = (UCHAR)(r >> (8 * i));
    }
  }
};

}  // namespace

void michael_raw(const UCHAR key[8], const UCHAR* data, SIZE_T len, UCHAR mic[MICHAEL_MIC_LEN]) {
  michael_state st;
  st.init(key);
  st.update(data, len);
  st.final(mic);
}

// On an error return `mic` is left unwritten. `ctx` may be null, as it only supplies the vap for
// the debug print.
NTSTATUS michael_mic(tkip_ctx* ctx, const UCHAR* key, cipher_buf* buf, ULONG data_off, SIZE_T data_len,
                     UCHAR mic[MICHAEL_MIC_LEN]) {
  ieee80211_vap* vap = ctx != nullptr ? ctx->tc_vap : nullptr;
  const UCHAR* wh = buf->data;
  // The 24-byte test comes first, so the header size is worked out only from bytes the front
  // buffer holds.
  if (buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(wh)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Out of data, data_len %zu\n", (size_t)data_len);
    return MICHAEL_STATUS_ERROR;
  }
  UCHAR hdr[16] = {};
  const UCHAR* a1 = wh + 4;
  const UCHAR* a2 = wh + 10;
  const UCHAR* a3 = wh + 16;
  switch (wh[1] & IEEE80211_FC1_DIR_MASK) {
    case 0x00: std::memcpy(hdr, a1, 6); std::memcpy(hdr + 6, a2, 6); break;  // no DS
    case 0x01: std::memcpy(hdr, a3, 6); std::memcpy(hdr + 6, a2, 6); break;  // to DS
    case 0x02: std::memcpy(hdr, a1, 6); std::memcpy(hdr + 6, a3, 6); break;  // from DS
    default: std::memcpy(hdr, a3, 6); std::memcpy(hdr + 6, wh + 24, 6); break;
  }
  // Other frames keep priority 0. The QoS control field sits at 24, or at 30 after a fourth
  // address.
  if (ieee80211_is_robust_mgmt(wh))
    hdr[12] = 0xFF;
  else if (ieee80211_is_qos_data(wh))
    hdr[12] = (UCHAR)(wh[ieee80211_is_4addr(wh) ? 30 : 24] & 0x0F);

  // The offset is checked before it is subtracted, or the unsigned difference would wrap; the
  // first bound keeps the ULONG cast below from truncating.
  if (data_len > 0xFFFFFFFFu || cipher_buf_length(buf) < data_off ||
      cipher_buf_length(buf) - data_off < data_len) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Out of data, data_len %zu\n", (size_t)data_len);
    return MICHAEL_STATUS_ERROR;
  }
  michael_state st;
  st.init(key);
  st.update(hdr, sizeof(hdr));
  cipher_chain_for_each_span(buf, data_off, (ULONG)data_len, [&](UCHAR* p, ULONG n) { st.update(p, n); });
  st.final(mic);
  return STATUS_SUCCESS;
}
