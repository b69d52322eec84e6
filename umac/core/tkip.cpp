// TKIP: extended IV, TSC replay state, Michael on transmit and receive, software key mixing with RC4 and the
// CRC-32 ICV, the management-frame element, and the MIC-failure window behind countermeasures.
#include "umac/core/tkip.h"

#include "umac/core/aes_sbox.h"
#include "umac/core/cipher_common.h"
#include "umac/core/rc4.h"
#include "umac/core/wep.h"

namespace {

// TKIP S-box: the AES S-box with the MixColumns multipliers 2 and 3, as a 16-bit word.
struct TkipSbox {
  // Indexed by the low byte of the input, with twice the S-box value in the high half and three
  // times in the low half. The hi table holds the same words with their bytes swapped.
  USHORT lo[256];
  USHORT hi[256];
};

constexpr TkipSbox make_tkip_sbox() {
  TkipSbox t{};
  for (int i = 0; i < 256; ++i) {
    UCHAR s = aes_tables::kSBox.s[i];
    UCHAR s2 = aes_tables::gf_mul2(s);
    // Three times s in this field is twice s XOR s. For index 0, s is 0x63, s2 is 0xC6 and s3 is
    // 0xA5, so lo[0] is 0xC6A5 and hi[0] is 0xA5C6.
    UCHAR s3 = (UCHAR)(s2 ^ s);
    t.lo[i] = (USHORT)((s2 << 8) | s3);
    t.hi[i] = (USHORT)((s3 << 8) | s2);
  }
  return t;
}

constexpr TkipSbox kTkipSbox = make_tkip_sbox();
// Stops the build if the shared AES table or the byte order of the words changes.
static_assert(kTkipSbox.lo[0] == 0xC6A5, "TKIP S-box");

// Each byte is looked up in its own table and the results are XORed: tkip_s(0) is 0xC6A5 ^ 0xA5C6,
// which is 0x6363.
inline USHORT tkip_s(USHORT v) { return (USHORT)(kTkipSbox.lo[v & 0xFF] ^ kTkipSbox.hi[v >> 8]); }
inline USHORT mk16(UCHAR hi, UCHAR lo) { return (USHORT)((hi << 8) | lo); }
// Reads the key as little-endian 16-bit words; n runs from 0 to 7 for a 16-byte key.
inline USHORT tk16(const UCHAR* tk, int n) { return mk16(tk[2 * n + 1], tk[2 * n]); }
inline USHORT rotr1(USHORT v) { return (USHORT)((v >> 1) | (v << 15)); }

// Only a request: a radio without the callback is skipped and the answer is ignored, so callers
// must not rely on a mode change.
void tkip_ask_offload(ieee80211_radio* ic) {
  if (ic != nullptr && ic->ic_crypto_offload_mode != nullptr) (void)ic->ic_crypto_offload_mode(ic);
}

void tkip_mic_failure(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* wh, ULONGLONG* block) {
  block[IEEE80211_RXS_TKIP_MIC]++;
  ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_tkipmic);
  ieee80211_notify_michael_failure(vap, wh, key->wk_keyix);
  // Group and unicast frames have separate records, so one failure of each kind does not make a
  // pair.
  ieee80211_mic_failure* rec =
      &vap->iv_mic_failures[ieee80211_is_group(ieee80211_addr1(wh)) ? IEEE80211_RXS_MULTICAST : IEEE80211_RXS_UNICAST];
  ULONG now = ieee80211_crypto_uptime_ms();
  // The first failure on record opens the window as well, so that two failures inside 60 s are always caught.
  if (rec->count == 0 || (ULONG)(now - rec->time) > TKIP_MIC_FAILURE_WINDOW_MS) {
    rec->count = 1;
    rec->time = now;
  } else {
    rec->count++;
    if (rec->count == 2) {
      block[IEEE80211_RXS_TKIP_COUNTERMEASURES]++;
      rec->time = now;
    }
  }
}

}  // namespace

// Depends only on the key, the transmitter address and the upper 32 bits of the counter, so one
// result serves up to 65536 consecutive frames. That is why the callers cache it.
void tkip_mixing_phase1(USHORT ttak[5], const UCHAR* tk, const UCHAR* ta, ULONG iv32) {
  ttak[0] = (USHORT)iv32;
  ttak[1] = (USHORT)(iv32 >> 16);
  ttak[2] = mk16(ta[1], ta[0]);
  ttak[3] = mk16(ta[3], ta[2]);
  ttak[4] = mk16(ta[5], ta[4]);
  for (int i = 0; i < 8; ++i) {
    // Switches between 0 and 2, so even rounds use key bytes 0-1, 4-5, 8-9 and 12-13, and odd
    // rounds use the bytes between them.
    int j = 2 * (i & 1);
    ttak[0] = (USHORT)(ttak[0] + tkip_s(ttak[4] ^ mk16(tk[1 + j], tk[0 + j])));
    ttak[1] = (USHORT)(ttak[1] + tkip_s(ttak[0] ^ mk16(tk[5 + j], tk[4 + j])));
    ttak[2] = (USHORT)(ttak[2] + tkip_s(ttak[1] ^ mk16(tk[9 + j], tk[8 + j])));
    ttak[3] = (USHORT)(ttak[3] + tkip_s(ttak[2] ^ mk16(tk[13 + j], tk[12 + j])));
    ttak[4] = (USHORT)(ttak[4] + tkip_s(ttak[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
  }
}

// Runs for each frame, because the low 16 counter bits enter here. It works on a copy of ttak, so
// the cached phase 1 result stays usable.
void tkip_mixing_phase2(UCHAR rc4key[16], const UCHAR* tk, const USHORT ttak[5], USHORT iv16) {
  USHORT ppk[6];
  for (int i = 0; i < 5; ++i) ppk[i] = ttak[i];
  ppk[5] = (USHORT)(ttak[4] + iv16);
  ppk[0] = (USHORT)(ppk[0] + tkip_s(ppk[5] ^ tk16(tk, 0)));
  ppk[1] = (USHORT)(ppk[1] + tkip_s(ppk[0] ^ tk16(tk, 1)));
  ppk[2] = (USHORT)(ppk[2] + tkip_s(ppk[1] ^ tk16(tk, 2)));
  ppk[3] = (USHORT)(ppk[3] + tkip_s(ppk[2] ^ tk16(tk, 3)));
  ppk[4] = (USHORT)(ppk[4] + tkip_s(ppk[3] ^ tk16(tk, 4)));
  ppk[5] = (USHORT)(ppk[5] + tkip_s(ppk[4] ^ tk16(tk, 5)));
  ppk[0] = (USHORT)(ppk[0] + rotr1(ppk[5] ^ tk16(tk, 6)));
  ppk[1] = (USHORT)(ppk[1] + rotr1(ppk[0] ^ tk16(tk, 7)));
  ppk[2] = (USHORT)(ppk[2] + rotr1(ppk[1]));
  ppk[3] = (USHORT)(ppk[3] + rotr1(ppk[2]));
  ppk[4] = (USHORT)(ppk[4] + rotr1(ppk[3]));
  ppk[5] = (USHORT)(ppk[5] + rotr1(ppk[4]));
  rc4key[0] = (UCHAR)(iv16 >> 8);
  // The first three key bytes also travel in the clear in the IV. The middle one repeats the high
  // byte with bit 5 set and bit 7 cleared, which avoids a known group of weak RC4 keys. For iv16
  // 0x80FF the bytes are 0x80, 0x20 and 0xFF.
  rc4key[1] = (UCHAR)(((iv16 >> 8) | 0x20) & 0x7F);
  rc4key[2] = (UCHAR)iv16;
  rc4key[3] = (UCHAR)((ppk[5] ^ tk16(tk, 0)) >> 1);
  for (int i = 0; i < 6; ++i) {
    rc4key[4 + 2 * i] = (UCHAR)ppk[i];
    rc4key[5 + 2 * i] = (UCHAR)(ppk[i] >> 8);
  }
}

int tkip_rc4_encrypt_icv(const UCHAR rc4key[16], cipher_buf* buf, ULONG offset, ULONG length) {
  return rc4_encrypt_icv(rc4key, 16, buf, offset, length);
}

int tkip_rc4_decrypt_icv(const UCHAR rc4key[16], cipher_buf* buf, ULONG offset, ULONG length) {
  return rc4_decrypt_icv(rc4key, 16, buf, offset, length);
}

// The buffer must hold the header at its start and the reserved element space at its end, so this
// works only on a frame in a single buffer. tkip_encap refuses chained robust frames for that
// reason.
void tkip_mfp_add_element(cipher_buf* last) {
  UCHAR* wh = last->data;
  wh[22] = 0;
  wh[23] = 0;
  // Clears the retry, power-management and more-data bits and sets the protected bit. It must
  // precede the copy into e[7], because tkip_mfp_element_valid expects exactly that pattern there.
  wh[1] = (UCHAR)((wh[1] & 0x87) | 0x40);
  UCHAR* e = last->data + last->len - TKIP_MFP_ELEMENT_LEN;
  e[0] = 0xDD;
  // The length counts the bytes that follow it: four fixed ones, two of frame control and six of
  // address 3, which makes twelve.
  e[1] = 0x0C;
  e[2] = 0x00;
  e[3] = 0x40;
  e[4] = 0x96;
  e[5] = 0x10;
  e[6] = wh[0];
  e[7] = wh[1];
  std::memcpy(e + 8, ieee80211_addr3(wh), 6);
}

int tkip_mfp_element_valid(const cipher_buf* buf, ULONG frame_len, ULONG mic_len) {
  // Also keeps the offset below from going negative. With a frame of 60 bytes, a MIC of 8 and an
  // element of 14, the element is read from offset 38. It is copied out because it may span two
  // buffers.
  if (buf->len < 24 || frame_len < 24 + mic_len + TKIP_MFP_ELEMENT_LEN) return 0;
  UCHAR e[TKIP_MFP_ELEMENT_LEN];
  if (cipher_buf_copy_out(buf, frame_len - mic_len - TKIP_MFP_ELEMENT_LEN, TKIP_MFP_ELEMENT_LEN, e) !=
      TKIP_MFP_ELEMENT_LEN)
    return 0;
  static const UCHAR kHead[6] = {0xDD, 0x0C, 0x00, 0x40, 0x96, 0x10};
  if (std::memcmp(e, kHead, sizeof(kHead)) != 0) return 0;
  if ((e[7] & 0x40) == 0 || (e[7] & 0x38) != 0) return 0;
  // Ties the element to this frame: its address must equal address 3 in the header.
  return std::memcmp(e + 8, ieee80211_addr3(buf->data), 6) == 0 ? 1 : 0;
}

void* tkip_attach(ieee80211_vap* vap, ieee80211_key*) { return cipher_ctx_alloc(vap, sizeof(tkip_ctx), nullptr); }

int tkip_setkey(ieee80211_key* key) {
  tkip_ctx* ctx = (tkip_ctx*)key->wk_private;
  if (key->wk_keylen != 16) {
    IEEE80211_DPRINTF(ctx ? ctx->tc_vap : nullptr, IEEE80211_MSG_CRYPTO, "Invalid key length %u, expecting %u.\n",
                      (ULONG)key->wk_keylen, 16u);
    return 0;
  }
  if (ctx == nullptr) return 0;
  // Both cached phase 1 results came from the previous key. Keeping either would encrypt or
  // decrypt with a mix of old and new key material.
  ctx->tx_phase1_done = 0;
  ctx->rx_phase1_done = 0;
  return 1;
}

// Returns 1 without touching the frame when the MIC is neither forced nor left to software.
// hdr_has_iv tells whether the IV is already in place, so that it can be kept out of the MIC.
int tkip_enmic(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv) {
  tkip_ctx* ctx = (tkip_ctx*)key->wk_private;
  if (!force && (key->wk_flags & KEY_FLAG_SW_ADD_MIC) == 0) return 1;
  if (ctx == nullptr || buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(buf->data)) return 0;
  ieee80211_vap* vap = ctx->tc_vap;
  vap->iv_crypto_stats.is_crypto_tkipenmic++;
  ULONG off = (ULONG)ieee80211_crypto_hdrspace(ctx->tc_ic, buf->data) + (hdr_has_iv ? TKIP_HEADER_LEN : 0);
  // Measured before the MIC space is added, so the hash stops at the end of the payload. With end
  // 100 and off 32 it covers 68 bytes.
  ULONG end = cipher_buf_length(buf);
  if (end < off) return 0;
  if (cipher_buf_put(buf, MICHAEL_MIC_LEN) == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No room for Michael MIC, tailroom %u.\n",
                      cipher_buf_tailroom(cipher_buf_last(buf)));
    return 0;
  }
  UCHAR mic[MICHAEL_MIC_LEN];
  if (michael_mic(ctx, ieee80211_key_txmic(key), buf, off, end - off, mic) != STATUS_SUCCESS) {
    // Takes back the space added above, so that a failed frame has its old length again.
    cipher_buf_trim(buf, MICHAEL_MIC_LEN);
    return 0;
  }
  cipher_buf* last = cipher_buf_last(buf);
  std::memcpy(last->data + last->len - MICHAEL_MIC_LEN, mic, MICHAEL_MIC_LEN);
  return 1;
}

// Expects the IV already written from the current wk_keytsc and any MIC already appended, since
// both the payload and the MIC are encrypted. The counter moves on only after success.
int tkip_encrypt(tkip_ctx* ctx, ieee80211_key* key, cipher_buf* buf, int hdrlen) {
  ieee80211_vap* vap = ctx->tc_vap;
  vap->iv_crypto_stats.is_crypto_tkip++;
  ULONG total = cipher_buf_length(buf);
  if (cipher_buf_tailroom(cipher_buf_last(buf)) < TKIP_ICV_LEN) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No room for TKIP CRC, tailroom %u.\n",
                      cipher_buf_tailroom(cipher_buf_last(buf)));
    return 0;
  }
  if (buf->len < 24 || total < (ULONG)hdrlen + TKIP_HEADER_LEN) return 0;
  if (!ctx->tx_phase1_done) {
    tkip_mixing_phase1(ctx->tx_ttak, key->wk_key, ieee80211_addr2(buf->data), (ULONG)(key->wk_keytsc >> 16));
    ctx->tx_phase1_done = 1;
  }
  tkip_mixing_phase2(ctx->tx_rc4key, key->wk_key, ctx->tx_ttak, (USHORT)key->wk_keytsc);
  if (tkip_rc4_encrypt_icv(ctx->tx_rc4key, buf, hdrlen + TKIP_HEADER_LEN, total - hdrlen - TKIP_HEADER_LEN) != 0)
    return 0;
  key->wk_keytsc++;
  // Phase 1 covers the upper counter bits, so its result expires when the low 16 bits wrap, as
  // from 0x1FFFF to 0x20000.
  if ((USHORT)key->wk_keytsc == 0) ctx->tx_phase1_done = 0;
  return 1;
}

int tkip_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid) {
  tkip_ctx* ctx = (tkip_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(buf->data)) return 0;
  ieee80211_vap* vap = ctx->tc_vap;
  const UCHAR* wh0 = buf->data;
  // Read while the header is still where it arrived and before the element step zeroes the
  // sequence field. A fragment gets no MIC here, because Michael covers the whole unfragmented
  // payload.
  bool fragment = (wh0[1] & IEEE80211_FC1_MORE_FRAG) != 0 || (wh0[22] & 0x0F) != 0;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_COUNTERM) != 0) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh0), "Discard frame due to countermeasures.\n");
    vap->iv_crypto_stats.is_crypto_tkipcm++;
    return 0;
  }
  int hdrlen = ieee80211_crypto_hdrspace(ctx->tc_ic, wh0);
  if (buf->len < (ULONG)hdrlen) return 0;
  bool robust = ieee80211_is_robust_mgmt(wh0);
  bool sw = (key->wk_flags & KEY_FLAG_SW_ENCRYPT) != 0;

  // Every byte the frame will need is checked before anything changes: a frame that cannot take its IV, its
  // management element, its MIC or its ICV is refused whole, with the counter untouched.
  if (cipher_buf_headroom(buf) < TKIP_HEADER_LEN) return 0;
  if (robust && buf->next != nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No room for Michael MIC, tailroom %u.\n",
                      cipher_buf_tailroom(cipher_buf_last(buf)));
    return 0;
  }
  // A robust, unfragmented frame encrypted in software needs 14 + 8 + 4 = 26 bytes; an ordinary
  // one left to hardware needs only the 8 of the MIC.
  ULONG tail = (robust ? TKIP_MFP_ELEMENT_LEN : 0) + (fragment ? 0 : MICHAEL_MIC_LEN) + (sw ? TKIP_ICV_LEN : 0);
  if (cipher_buf_tailroom(cipher_buf_last(buf)) < tail) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No room for Michael MIC, tailroom %u.\n",
                      cipher_buf_tailroom(cipher_buf_last(buf)));
    return 0;
  }

  UCHAR* wh = cipher_open_header(buf, hdrlen, TKIP_HEADER_LEN);
  UCHAR* ivp = wh + hdrlen;
  ULONGLONG tsc = key->wk_keytsc;
  // For counter 0x010203040506 the eight bytes are 05, 25, 06, the key id byte, then 04, 03, 02,
  // 01. They must follow the same counter value that tkip_encrypt uses for its key.
  ivp[0] = (UCHAR)(tsc >> 8);
  ivp[1] = (UCHAR)(((tsc >> 8) | 0x20) & 0x7F);
  ivp[2] = (UCHAR)tsc;
  // The key id is ORed in as it stands, so the caller must pass it already shifted to the top two
  // bits. Bit 0x20 announces the extended IV, which tkip_decap insists on.
  ivp[3] = (UCHAR)(keyid | 0x20);
  ivp[4] = (UCHAR)(tsc >> 16);
  ivp[5] = (UCHAR)(tsc >> 24);
  ivp[6] = (UCHAR)(tsc >> 32);
  ivp[7] = (UCHAR)(tsc >> 40);

  // The element goes in before the MIC so that the MIC covers it, and both are in place before
  // encryption.
  if (robust) {
    cipher_buf_put(buf, TKIP_MFP_ELEMENT_LEN);
    tkip_mfp_add_element(buf);
  }
  if (!fragment && !tkip_enmic(key, buf, 1, 1)) return 0;
  if (!sw) {
    if (robust && (key->wk_flags & KEY_FLAG_MGMT) != 0) tkip_ask_offload(ctx->tc_ic);
    // Hardware does the encryption here, but the counter must still advance, or the next frame
    // would go out with the same IV.
    key->wk_keytsc++;
    return 1;
  }
  return tkip_encrypt(ctx, key, buf, hdrlen);
}

// Takes the frame counter from ctx->rx_rsc, so tkip_decap must have stored it for this same frame.
int tkip_decrypt(tkip_ctx* ctx, ieee80211_key* key, cipher_buf* buf, int hdrlen) {
  ieee80211_vap* vap = ctx->tc_vap;
  const UCHAR* wh = buf->data;
  ULONG total = cipher_buf_length(buf);
  if (total < (ULONG)hdrlen + TKIP_HEADER_LEN + TKIP_ICV_LEN) return 0;
  ULONG iv32 = (ULONG)(ctx->rx_rsc >> 16);
  int tid = ieee80211_crypto_tid(wh);
  bool fresh = false;
  // The cached result is reused only if its upper counter bits and transmitter match this frame
  // and those bits also match the last accepted counter of the TID. Otherwise the key would be
  // derived for another sender or range.
  if (!ctx->rx_phase1_done || iv32 != (ULONG)(key->wk_keyrsc[tid] >> 16) || iv32 != ctx->rx_phase1_iv32 ||
      std::memcmp(ctx->rx_phase1_ta, ieee80211_addr2(wh), IEEE80211_ADDR_LEN) != 0) {
    tkip_mixing_phase1(ctx->rx_ttak, key->wk_key, ieee80211_addr2(wh), iv32);
    ctx->rx_phase1_done = 1;
    ctx->rx_phase1_iv32 = iv32;
    std::memcpy(ctx->rx_phase1_ta, ieee80211_addr2(wh), IEEE80211_ADDR_LEN);
    fresh = true;
  }
  tkip_mixing_phase2(ctx->rx_rc4key, key->wk_key, ctx->rx_ttak, (USHORT)ctx->rx_rsc);
  if (tkip_rc4_decrypt_icv(ctx->rx_rc4key, buf, hdrlen + TKIP_HEADER_LEN,
                           total - hdrlen - TKIP_HEADER_LEN - TKIP_ICV_LEN) == 0)
    return 1;
  // A phase 1 result made just for this frame is dropped, because the counter or address behind it
  // may be corrupt. One that was cached before stays.
  if (fresh) ctx->rx_phase1_done = 0;
  char ta[18];
  const UCHAR* a2 = ieee80211_addr2(wh);
  VkSnprintf(ta, sizeof(ta), "%02x:%02x:%02x:%02x:%02x:%02x", a2[0], a2[1], a2[2], a2[3], a2[4], a2[5]);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "[%s] TKIP ICV mismatch on decrypt (keyix %d, rsc %llu)\n", ta,
                    (int)key->wk_keyix, ctx->rx_rsc);
  ieee80211_crypto_rx_block(vap, wh)[IEEE80211_RXS_TKIP_DECRYPT]++;
  ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_tkipicv);
  return 0;
}

// Leaves the accepted counter alone: it only records the frame's value in ctx->rx_rsc. tkip_demic
// must follow for the same frame, before another is decapsulated with this key, and moves
// wk_keyrsc once the MIC step has passed.
int tkip_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs) {
  tkip_ctx* ctx = (tkip_ctx*)key->wk_private;
  // Ten bytes reach the end of address 1, which is enough to tell group from unicast frames.
  if (ctx == nullptr || buf->len < 10) return 0;
  ieee80211_vap* vap = ctx->tc_vap;
  UCHAR* wh = buf->data;
  ULONGLONG* block = ieee80211_crypto_rx_block(vap, wh);
  if (!cipher_frame_fits(buf, hdrlen, TKIP_HEADER_LEN, TKIP_HEADER_LEN + TKIP_ICV_LEN)) {
    block[IEEE80211_RXS_TOO_SHORT]++;
    return 0;
  }
  const UCHAR* ivp = wh + hdrlen;
  if (rs != nullptr && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR) != 0) {
    block[IEEE80211_RXS_TKIP_DECRYPT]++;
    ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_tkipicv);
    return 0;
  }
  if ((ivp[3] & 0x20) == 0) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh), "Missing ExtIV for TKIP cipher.\n");
    block[IEEE80211_RXS_TKIP_FORMAT]++;
    return 0;
  }
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_COUNTERM) != 0) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh), "Discard frame due to countermeasures.\n");
    vap->iv_crypto_stats.is_crypto_tkipcm++;
    return 0;
  }
  int tid = ieee80211_crypto_tid(wh);
  // Reverses the byte order written by tkip_encap. ivp[1] is skipped because it is only derived
  // from ivp[0].
  ULONGLONG tsc = (ULONGLONG)ivp[2] | ((ULONGLONG)ivp[0] << 8) | ((ULONGLONG)ivp[4] << 16) |
                  ((ULONGLONG)ivp[5] << 24) | ((ULONGLONG)ivp[6] << 32) | ((ULONGLONG)ivp[7] << 40);
  ctx->rx_rsc = tsc;
  // Equal counts as a replay too: after 5 was accepted on a TID, 5 is refused and 6 passes. Each
  // TID has its own counter.
  if (tsc <= key->wk_keyrsc[tid]) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh),
                       "Replay violation caught rx_rsc %x, keyrsc %x, tid %x\n", (ULONG)tsc,
                       (ULONG)key->wk_keyrsc[tid], (ULONG)tid);
    ieee80211_notify_replay_failure(vap, wh, key, tsc);
    block[IEEE80211_RXS_TKIP_REPLAYS]++;
    return 0;
  }
  if ((key->wk_flags & KEY_FLAG_SW_DECRYPT) != 0 && !tkip_decrypt(ctx, key, buf, hdrlen)) return 0;
  if (ieee80211_is_robust_mgmt(wh)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "MFP frame.\n");
    tkip_ask_offload(ctx->tc_ic);
  }
  cipher_strip(buf, hdrlen, TKIP_HEADER_LEN, TKIP_ICV_LEN);
  return 1;
}

// Runs after tkip_decap has removed the IV and ICV, which is why the size check allows no cipher
// header. The counter from that call is still in ctx->rx_rsc.
int tkip_demic(ieee80211_key* key, cipher_buf* buf, int hdrlen, int force, ieee80211_rx_status* rs) {
  tkip_ctx* ctx = (tkip_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 10) return 0;
  ieee80211_vap* vap = ctx->tc_vap;
  UCHAR* wh = buf->data;
  ULONGLONG* block = ieee80211_crypto_rx_block(vap, wh);
  bool robust = buf->len >= 24 && ieee80211_is_robust_mgmt(wh);
  ULONG trailer = MICHAEL_MIC_LEN + (robust ? TKIP_MFP_ELEMENT_LEN : 0);
  if (!cipher_frame_fits(buf, hdrlen, 0, trailer)) {
    block[IEEE80211_RXS_TOO_SHORT]++;
    return 0;
  }
  int tid = ieee80211_crypto_tid(wh);
  ULONGLONG r = key->wk_keyrsc[tid];
  ULONGLONG tsc = ctx->rx_rsc;
  // A hardware MIC error does not drop the frame by itself; it only forces the software check,
  // whose result decides.
  bool hw_mic_error = rs != nullptr && (rs->rs_flags & IEEE80211_RX_MIC_ERROR) != 0;
  if (hw_mic_error) IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "HW mic error is detected.\n");
  ULONG seq = (ULONG)(wh[22] | (wh[23] << 8));
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Check for PN gap: TID=%d, from %x %x to %x %x. Frame seq=0x%x\n", tid,
                    (ULONG)(r >> 32), (ULONG)r, (ULONG)(tsc >> 32), (ULONG)tsc, seq);
  // With 5 as the last accepted counter, 6 follows on and 8 is a gap. A gap forces the software
  // check even if hardware already handled the MIC.
  bool gap = tsc > r + 1;
  if (gap)
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "PN gap detected: TID=%d, from %x %x to %x %x. Frame seq=0x%x\n",
                      tid, (ULONG)(r >> 32), (ULONG)r, (ULONG)(tsc >> 32), (ULONG)tsc, seq);
  bool check = buf->next != nullptr || force || (key->wk_flags & KEY_FLAG_SW_CHECK_MIC) != 0 || hw_mic_error || gap;
  ULONG total = cipher_buf_length(buf);
  if (check) {
    if (robust && !tkip_mfp_element_valid(buf, total, MICHAEL_MIC_LEN)) {
      tkip_mic_failure(vap, key, wh, block);
      return 0;
    }
    UCHAR mic[MICHAEL_MIC_LEN];
    UCHAR rx_mic[MICHAEL_MIC_LEN];
    // For a robust frame the hashed range includes the management element, matching the order used
    // on transmit. With 100 bytes in all and a 26-byte header, 66 bytes are hashed.
    if (michael_mic(ctx, ieee80211_key_rxmic(key), buf, hdrlen, total - hdrlen - MICHAEL_MIC_LEN, mic) !=
        STATUS_SUCCESS) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "michael_mic failed.\n");
      return 0;
    }
    cipher_buf_copy_out(buf, total - MICHAEL_MIC_LEN, MICHAEL_MIC_LEN, rx_mic);
    if (std::memcmp(mic, rx_mic, MICHAEL_MIC_LEN) != 0) {
      // A mismatch after a gap that hardware did not report is dropped quietly. It is not recorded
      // as a MIC failure and so does not count towards countermeasures.
      if (gap && !hw_mic_error) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "PN gap but no HW mic error is detected, drop this frame.\n");
        return 0;
      }
      tkip_mic_failure(vap, key, wh, block);
      return 0;
    }
  }
  cipher_buf_trim(buf, trailer);
  // The only place here that moves the receive counter. Frames refused earlier leave it alone, so
  // a forged high counter that fails the MIC check cannot make later genuine frames look like
  // replays.
  key->wk_keyrsc[tid] = tsc;
  return 1;
}

// The overheads listed here do not include the management element, so tkip_encap checks for that
// extra tailroom itself.
const ieee80211_cipher ieee80211_cipher_tkip = {
    "TKIP", IEEE80211_CIPHER_TKIP, TKIP_HEADER_LEN, TKIP_ICV_LEN, MICHAEL_MIC_LEN, tkip_attach, cipher_detach,
    tkip_setkey, tkip_encap, tkip_decap, tkip_enmic, tkip_demic,
};

void tkip_register(ieee80211_radio* ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_tkip); }
void tkip_unregister(ieee80211_radio* ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_tkip); }
