// CCMP: header handling, packet-number replay state and software AES-CCM (8-byte MIC, 2-byte length field).
#include "umac/core/ccmp.h"

#include "umac/core/cipher_chain.h"
#include "umac/core/cipher_common.h"
#include "umac/core/none_cipher.h"

namespace {

LONG g_ccmp_attached = 0;

constexpr ULONG kJumpSmall = 33;    // PN steps accepted without a MIC check
constexpr ULONG kJumpLarge = 1000;  // PN steps accepted after a MIC check

// The counter-block template: B0 with the flags of a counter block; the counter goes in the last two bytes.
inline void ccmp_ctr_template(UCHAR a[16], const UCHAR b0[16]) {
  std::memcpy(a, b0, 16);
  a[0] = 0x01;
}

inline void ccmp_ctr(UCHAR a[16], ULONG i) {
  a[14] = (UCHAR)(i >> 8);
  a[15] = (UCHAR)i;
}

inline void xor_block(UCHAR* dst, const UCHAR* src, ULONG n) {
  for (ULONG i = 0; i < n; ++i) dst[i] ^= src[i];
}

// Records a PN accepted without moving the counter; FALSE when the TID has no room left to remember it.
bool ccmp_remember_unconfirmed(ieee80211_key* k, int tid, ULONGLONG pn) {
  for (ULONGLONG& slot : k->wk_pn_unconfirmed[tid])
    if (slot == 0) {
      slot = pn;
      return true;
    }
  return false;
}

bool ccmp_is_unconfirmed(const ieee80211_key* k, int tid, ULONGLONG pn) {
  for (ULONGLONG slot : k->wk_pn_unconfirmed[tid])
    if (slot != 0 && slot == pn) return true;
  return false;
}

bool ccmp_has_unconfirmed(const ieee80211_key* k, int tid) {
  for (ULONGLONG slot : k->wk_pn_unconfirmed[tid])
    if (slot != 0) return true;
  return false;
}

void ccmp_update_rsc(ieee80211_key* k, int tid, ULONGLONG pn) {
  k->wk_keyrsc[tid] = pn;
  k->wk_last_pn = pn;
  k->wk_pn_candidate[tid] = 0;
  // Entries at or below the counter are refused by the counter itself from now on.
  for (ULONGLONG& slot : k->wk_pn_unconfirmed[tid])
    if (slot <= pn) slot = 0;
}

void ccmp_replay(ieee80211_vap* vap, ieee80211_key* k, const UCHAR* wh, const UCHAR* ivp, int tid, ULONGLONG pn,
                 ULONGLONG* block) {
  ULONGLONG r = k->wk_keyrsc[tid];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO,
                    "CCMP Replay! Throw away. new pn=0x%x%x, current pn=0x%x%x. seq=0x%x,Rsvd=0x%x,keyID=0x%x,tid=%d\n",
                    (ULONG)(pn >> 32), (ULONG)pn, (ULONG)(r >> 32), (ULONG)r, (ULONG)(wh[22] | (wh[23] << 8)),
                    (ULONG)ivp[2], (ULONG)ivp[3], tid);
  ieee80211_notify_replay_failure(vap, wh, k, pn);
  block[IEEE80211_RXS_CCMP_REPLAYS]++;
}

void ccmp_ask_offload(ieee80211_radio* ic) {
  // The target protects management frames itself (mode 2); the answer only confirms that nothing is left to do.
  if (ic != nullptr && ic->ic_crypto_offload_mode != nullptr) (void)ic->ic_crypto_offload_mode(ic);
}

// The body's MIC state and counter blocks stay words from block to block: stored as bytes and loaded back as words,
// each block waited on store forwarding.
struct CcmWords {
  ULONG x[4];    // MIC state
  ULONG ctr[4];  // counter block template (counter 0)
  CcmWords(const UCHAR x_bytes[16], const UCHAR b0[16]) {
    aes_load_words(x, x_bytes);
    UCHAR a[16];
    ccmp_ctr_template(a, b0);
    ccmp_ctr(a, 0);
    aes_load_words(ctr, a);
  }
  void Counter(ULONG k[4], ULONG i) const {
    k[0] = ctr[0];
    k[1] = ctr[1];
    k[2] = ctr[2];
    k[3] = ctr[3] | (i & 0xFFFF);
  }
  // MIC input of a block of n bytes (zero-padded when shorter than a block).
  void Absorb(const UCHAR* p, ULONG n) {
    UCHAR padded[16];
    if (n < 16) {
      std::memset(padded, 0, sizeof(padded));
      std::memcpy(padded, p, n);
      p = padded;
    }
    for (int j = 0; j < 4; ++j) x[j] ^= aes_get_be32(p + 4 * j);
  }
};

// XORs the keystream block k over n bytes at p.
inline void apply_keystream(UCHAR* p, const ULONG k[4], ULONG n) {
  if (n == 16) {
    for (int j = 0; j < 4; ++j) aes_put_be32(p + 4 * j, aes_get_be32(p + 4 * j) ^ k[j]);
    return;
  }
  UCHAR ks[16];
  aes_store_words(ks, k);
  xor_block(p, ks, n);
}

// Whole blocks of the body that lie in the first buffer, from off: these run in registers where the processor
// allows it.
ULONG ccm_whole_blocks_in_first(const cipher_buf* buf, ULONG off, ULONG dlen) {
  if (off >= buf->len) return 0;
  ULONG here = buf->len - off;
  return (here < dlen ? here : dlen) / 16;
}

// MIC state and keystream over the body for encryption (plaintext in, ciphertext out).
void ccm_encrypt_body(const aes_context* aes, cipher_buf* buf, ULONG off, ULONG dlen, UCHAR x[16],
                      const UCHAR b0[16]) {
  CcmWords w(x, b0);
  ULONG i = 1;
  ULONG whole = ccm_whole_blocks_in_first(buf, off, dlen);
  if (whole > 0 && aes_ccm_encrypt_blocks(aes->ek, aes->rounds, w.x, w.ctr, i, buf->data + off, whole)) {
    i += whole;
    off += 16 * whole;
    dlen -= 16 * whole;
  }
  cipher_chain_for_each_block(buf, off, dlen, 16, [&](UCHAR* p, ULONG n) {
    w.Absorb(p, n);
    ULONG k[4];
    w.Counter(k, i++);
    aes_encrypt_words2(aes->ek, aes->rounds, w.x, k);
    apply_keystream(p, k, n);
  });
  aes_store_words(x, w.x);
}

// Decrypts the body in place and feeds the plaintext into the MIC state.
void ccm_decrypt_body(const aes_context* aes, cipher_buf* buf, ULONG off, ULONG dlen, UCHAR x[16],
                      const UCHAR b0[16]) {
  CcmWords w(x, b0);
  ULONG i = 1;
  ULONG k[4];
  ULONG whole = ccm_whole_blocks_in_first(buf, off, dlen);
  if (whole > 0 && aes_ccm_decrypt_blocks(aes->ek, aes->rounds, w.x, w.ctr, i, buf->data + off, whole, k)) {
    i += whole + 1;
    off += 16 * whole;
    dlen -= 16 * whole;
  } else {
    w.Counter(k, i++);
    aes_encrypt_words(aes->ek, aes->rounds, k);
  }
  ULONG left = dlen;
  cipher_chain_for_each_block(buf, off, dlen, 16, [&](UCHAR* p, ULONG n) {
    apply_keystream(p, k, n);
    w.Absorb(p, n);
    left -= n;
    if (left > 0) {
      w.Counter(k, i++);
      aes_encrypt_words2(aes->ek, aes->rounds, w.x, k);
    } else {
      aes_encrypt_words(aes->ek, aes->rounds, w.x);
    }
  });
  aes_store_words(x, w.x);
}

void ccm_mac_body(const aes_context* aes, cipher_buf* buf, ULONG off, ULONG dlen, UCHAR x[16]) {
  cipher_chain_for_each_block(buf, off, dlen, 16, [&](UCHAR* p, ULONG n) {
    xor_block(x, p, n);
    aes_encrypt_block(aes->ek, aes->rounds, x, x);
  });
}

}  // namespace

LONG ccmp_attach_count() { return ReadAcquire(&g_ccmp_attached); }

void* ccmp_attach(ieee80211_vap* vap, ieee80211_key*) {
  return cipher_ctx_alloc(vap, sizeof(ccmp_ctx), &g_ccmp_attached);
}

void ccmp_detach(ieee80211_key* key) { cipher_ctx_free(key, sizeof(ccmp_ctx), &g_ccmp_attached, "ccmp_detach"); }

int ccmp_setkey(ieee80211_key* key) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  if (key->wk_keylen != 16) {
    IEEE80211_DPRINTF(ctx ? ctx->cc_vap : nullptr, IEEE80211_MSG_CRYPTO, "Invalid key length %u, expecting %u.\n",
                      (ULONG)key->wk_keylen, 16u);
    return 0;
  }
  if (ctx == nullptr) return 0;
  aes_set_key(&ctx->cc_aes, key->wk_key, 128);
  return 1;
}

int ccmp_init_blocks(const aes_context* ctx, const UCHAR* wh, ULONGLONG pn, SIZE_T dlen, UCHAR b0[16],
                     UCHAR aad[32], UCHAR mic_state[16], UCHAR s0[16], int mgmt) {
  bool qos = ieee80211_is_qos_data(wh);
  bool four = ieee80211_is_4addr(wh);
  UCHAR tid = qos ? (UCHAR)(wh[four ? 30 : 24] & 0x0F) : 0;

  b0[0] = 0x59;
  b0[1] = (UCHAR)((mgmt ? 0x10 : 0) | tid);
  std::memcpy(b0 + 2, ieee80211_addr2(wh), 6);
  for (int i = 0; i < 6; ++i) b0[8 + i] = (UCHAR)(pn >> (8 * (5 - i)));
  b0[14] = (UCHAR)(dlen >> 8);
  b0[15] = (UCHAR)dlen;

  std::memset(aad, 0, 32);
  int aad_len = 22 + (four ? 6 : 0) + (qos ? 2 : 0);
  aad[1] = (UCHAR)aad_len;
  aad[2] = mgmt ? wh[0] : (UCHAR)(wh[0] & 0xCF);
  aad[3] = (UCHAR)((wh[1] & 0x87) | 0x40);
  std::memcpy(aad + 4, wh + 4, 18);  // addresses 1, 2, 3
  aad[22] = (UCHAR)(wh[22] & 0x0F);
  aad[23] = 0;
  int pos = 24;
  if (four) {
    std::memcpy(aad + pos, wh + 24, 6);
    pos += 6;
  }
  if (qos) {
    aad[pos] = tid;
    aad[pos + 1] = 0;
  }

  UCHAR a0[16];
  std::memcpy(a0, b0, 16);
  a0[0] &= 0x07;
  a0[14] = 0;
  a0[15] = 0;
  // B0 and the MIC's counter block A0 are independent: one pair.
  aes_encrypt_block2(ctx->ek, ctx->rounds, b0, mic_state, a0, s0);
  xor_block(mic_state, aad, 16);
  aes_encrypt(ctx, mic_state, mic_state);
  xor_block(mic_state, aad + 16, 16);
  aes_encrypt(ctx, mic_state, mic_state);
  return aad_len;
}

int ccmp_encrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen, int mgmt) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  ctx->cc_vap->iv_crypto_stats.is_crypto_ccmp++;
  ULONG total = cipher_buf_length(buf);
  if (total < (ULONG)hdrlen + CCMP_HEADER_LEN || cipher_buf_tailroom(cipher_buf_last(buf)) < CCMP_MIC_LEN) return 0;
  ULONG dlen = total - hdrlen - CCMP_HEADER_LEN;
  const UCHAR* wh = buf->data;
  UCHAR b0[16], aad[32], x[16], s0[16];
  ccmp_init_blocks(&ctx->cc_aes, wh, key->wk_keytsc & 0xFFFFFFFFFFFFULL, dlen, b0, aad, x, s0, mgmt);
  ccm_encrypt_body(&ctx->cc_aes, buf, hdrlen + CCMP_HEADER_LEN, dlen, x, b0);
  UCHAR* mic = cipher_buf_put(buf, CCMP_MIC_LEN);
  for (int i = 0; i < CCMP_MIC_LEN; ++i) mic[i] = (UCHAR)(x[i] ^ s0[i]);
  return 1;
}

int ccmp_decrypt(ieee80211_key* key, ULONGLONG pn, cipher_buf* buf, int hdrlen, int mgmt) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  ieee80211_vap* vap = ctx->cc_vap;
  vap->iv_crypto_stats.is_crypto_ccmp++;
  ULONG total = cipher_buf_length(buf);
  if (total < (ULONG)hdrlen + CCMP_HEADER_LEN + CCMP_MIC_LEN) return 0;
  ULONG dlen = total - hdrlen - CCMP_HEADER_LEN - CCMP_MIC_LEN;
  const UCHAR* wh = buf->data;
  UCHAR b0[16], aad[32], x[16], s0[16];
  ccmp_init_blocks(&ctx->cc_aes, wh, pn, dlen, b0, aad, x, s0, mgmt);
  UCHAR rx_mic[CCMP_MIC_LEN];
  cipher_buf_copy_out(buf, total - CCMP_MIC_LEN, CCMP_MIC_LEN, rx_mic);
  xor_block(rx_mic, s0, CCMP_MIC_LEN);
  ccm_decrypt_body(&ctx->cc_aes, buf, hdrlen + CCMP_HEADER_LEN, dlen, x, b0);
  if (std::memcmp(rx_mic, x, CCMP_MIC_LEN) == 0) return 1;
  IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh),
                     "AES-CCM decrypt failed; MIC mismatch (keyix %u, rsc %llu).\n", (ULONG)key->wk_keyix, pn);
  ieee80211_crypto_rx_block(vap, wh)[IEEE80211_RXS_CCMP_DECRYPT]++;
  ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_ccmpmic);
  return 0;
}

int ccmp_verify_mic(ieee80211_key* key, cipher_buf* buf, int hdrlen, ULONGLONG pn) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  ULONG total = cipher_buf_length(buf);
  if (total < (ULONG)hdrlen + CCMP_HEADER_LEN + CCMP_MIC_LEN) return 0;
  ULONG dlen = total - hdrlen - CCMP_HEADER_LEN - CCMP_MIC_LEN;
  const UCHAR* wh = buf->data;
  UCHAR b0[16], aad[32], x[16], s0[16];
  ccmp_init_blocks(&ctx->cc_aes, wh, pn, dlen, b0, aad, x, s0, ieee80211_is_robust_mgmt(wh) ? 1 : 0);
  ccm_mac_body(&ctx->cc_aes, buf, hdrlen + CCMP_HEADER_LEN, dlen, x);
  UCHAR rx_mic[CCMP_MIC_LEN];
  cipher_buf_copy_out(buf, total - CCMP_MIC_LEN, CCMP_MIC_LEN, rx_mic);
  xor_block(x, s0, CCMP_MIC_LEN);
  return std::memcmp(rx_mic, x, CCMP_MIC_LEN) == 0 ? 1 : 0;
}

int ccmp_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(buf->data)) return 0;
  ieee80211_radio* ic = ctx->cc_ic;
  int hdrlen = ieee80211_crypto_hdrspace(ic, buf->data);
  if (buf->len < (ULONG)hdrlen) return 0;
  bool sw = (key->wk_flags & KEY_FLAG_SW_ENCRYPT) != 0;
  // Take every byte the frame needs before anything changes, so that a refusal leaves frame and counter alone.
  if (cipher_buf_headroom(buf) < CCMP_HEADER_LEN) return 0;
  if (sw && cipher_buf_tailroom(cipher_buf_last(buf)) < CCMP_MIC_LEN) return 0;

  UCHAR* wh = cipher_open_header(buf, hdrlen, CCMP_HEADER_LEN);
  UCHAR* ivp = wh + hdrlen;

  ieee80211_node* ni = ic != nullptr ? ieee80211_find_node(&ic->ic_sta, ieee80211_addr1(wh)) : nullptr;
  ULONGLONG step = 1;
  if (ieee80211_is_4addr(wh) && ieee80211_is_qos_data(wh) && ni != nullptr &&
      (ni->ni_flags_ext & IEEE80211_NODE_ADV_CAP) != 0)
    step = 16;
  key->wk_keytsc += step;
  ULONGLONG pn = key->wk_keytsc;
  ivp[0] = (UCHAR)pn;
  ivp[1] = (UCHAR)(pn >> 8);
  ivp[2] = 0;
  ivp[3] = (UCHAR)(keyid | 0x20);
  ivp[4] = (UCHAR)(pn >> 16);
  ivp[5] = (UCHAR)(pn >> 24);
  ivp[6] = (UCHAR)(pn >> 32);
  ivp[7] = (UCHAR)(pn >> 40);

  bool robust = ieee80211_is_robust_mgmt(wh);
  int ok = 1;
  if (sw) ok = ccmp_encrypt(key, buf, hdrlen, robust ? 1 : 0);
  if (ok && robust &&
      ((key->wk_flags & KEY_FLAG_MGMT) != 0 || ieee80211_is_pmf_enabled(ctx->cc_vap, ni)))
    ccmp_ask_offload(ic);
  if (ni != nullptr) ieee80211_free_node(ni);
  return ok;
}

int ccmp_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs) {
  ccmp_ctx* ctx = (ccmp_ctx*)key->wk_private;
  if (ctx == nullptr) return 0;
  ieee80211_vap* vap = ctx->cc_vap;
  if (buf->len < 10) return 0;
  UCHAR* wh = buf->data;
  ULONGLONG* block = ieee80211_crypto_rx_block(vap, wh);
  // Every field read below lies inside the header, the CCMP header or the MIC, all checked here.
  if (!cipher_frame_fits(buf, hdrlen, CCMP_HEADER_LEN, CCMP_HEADER_LEN + CCMP_MIC_LEN)) {
    block[IEEE80211_RXS_TOO_SHORT]++;
    return 0;
  }
  const UCHAR* ivp = wh + hdrlen;
  bool robust = ieee80211_is_robust_mgmt(wh);
  if (robust) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "MFP frame.\n");
    ccmp_ask_offload(ctx->cc_ic);
  }
  if (rs != nullptr && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR) != 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Decrypt error.\n");
    block[IEEE80211_RXS_CCMP_DECRYPT]++;
    ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_ccmpmic);
    return 0;
  }
  if ((ivp[3] & 0x20) == 0) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh), "Missing ExtIV for AES-CCM cipher\n");
    block[IEEE80211_RXS_CCMP_FORMAT]++;
    return 0;
  }
  int tid = ieee80211_crypto_tid(wh);
  ULONGLONG pn = (ULONGLONG)ivp[0] | ((ULONGLONG)ivp[1] << 8) | ((ULONGLONG)ivp[4] << 16) |
                 ((ULONGLONG)ivp[5] << 24) | ((ULONGLONG)ivp[6] << 32) | ((ULONGLONG)ivp[7] << 40);

  // The first frame a key ever takes on a fresh vap is accepted without comparison; once the key has accepted a
  // packet number, every later one is compared, so no packet number passes twice (a vap reset zeroes the vap's
  // counters, not the key's state).
  bool first = block[IEEE80211_RXS_DECRYPTED] == 0 && block[IEEE80211_RXS_CCMP_REPLAYS] == 0 &&
               block[IEEE80211_RXS_CCMP_DECRYPT] == 0 && key->wk_last_pn == 0 && !ccmp_has_unconfirmed(key, tid);
  if (!first && (pn <= key->wk_keyrsc[tid] || ccmp_is_unconfirmed(key, tid, pn))) {
    ccmp_replay(vap, key, wh, ivp, tid, pn, block);
    return 0;
  }

  bool sw = (key->wk_flags & KEY_FLAG_SW_DECRYPT) != 0 ||
            (vap->iv_sw_decrypt != 0 && rs != nullptr && (rs->rs_flags & IEEE80211_RX_SW_DECRYPT) != 0 &&
             !ieee80211_is_group(ieee80211_addr1(wh)));
  // A robust management frame is protected with the management nonce; decrypting it with the data nonce would
  // fail every genuine frame.
  if (sw && !ccmp_decrypt(key, pn, buf, hdrlen, robust ? 1 : 0)) return 0;
  if (robust) IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "MFP frame.\n");

  ULONGLONG r = key->wk_keyrsc[tid];
  bool update = true;
  if (!(r <= 1 || pn <= r + kJumpSmall)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO,
                      "Error: Big jump in pn number. TID=%d, from %x %x to %x %x. Frame seq=0x%x\n", tid,
                      (ULONG)(r >> 32), (ULONG)r, (ULONG)(pn >> 32), (ULONG)pn, (ULONG)(wh[22] | (wh[23] << 8)));
    if (!ccmp_verify_mic(key, buf, hdrlen, pn)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: The MIC is corrupted. Drop this frame.\n", "ccmp_decap");
      return 0;
    }
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "The MIC is OK. Still use this frame and update PN.\n");
    if (pn > r + kJumpLarge) {
      ULONGLONG& p = key->wk_pn_candidate[tid];
      if (p == 0) {
        update = false;
      } else if (pn >= p) {
        update = pn < p + kJumpLarge;
      } else if (pn < key->wk_last_pn) {
        ccmp_replay(vap, key, wh, ivp, tid, pn, block);
        return 0;
      } else {
        update = false;
      }
      if (!update) {
        // Accepted above the counter without moving it: remembered, so that its copy is refused later.
        if (!ccmp_remember_unconfirmed(key, tid, pn)) {
          IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "CCMP too many unconfirmed PN jumps. tid=%d\n", tid);
          return 0;
        }
        p = pn;
      }
    }
  }

  cipher_strip(buf, hdrlen, CCMP_HEADER_LEN, CCMP_MIC_LEN);
  if (update) ccmp_update_rsc(key, tid, pn);
  return 1;
}

const ieee80211_cipher ieee80211_cipher_ccmp = {
    "AES-CCM", IEEE80211_CIPHER_AES_CCM, CCMP_HEADER_LEN, CCMP_MIC_LEN, 0, ccmp_attach, ccmp_detach, ccmp_setkey,
    ccmp_encap, ccmp_decap, ieee80211_cipher_nop_ok, ieee80211_cipher_nop_ok,
};

void ccmp_register(ieee80211_radio* ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_ccmp); }
void ccmp_unregister(ieee80211_radio* ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_ccmp); }
