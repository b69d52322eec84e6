// CCMP: the "AES-CCM" cipher template (header 8, trailer 8), its packet-number replay state and software AES-CCM.
#pragma once

#include "umac/core/aes.h"
#include "umac/core/crypto.h"

#define CCMP_HEADER_LEN 8
#define CCMP_MIC_LEN 8

struct ccmp_ctx {
  ieee80211_vap* cc_vap;
  ieee80211_radio* cc_ic;
  aes_context cc_aes;
};

extern const ieee80211_cipher ieee80211_cipher_ccmp;
// Number of CCMP contexts alive.
LONG ccmp_attach_count();

void* ccmp_attach(ieee80211_vap* vap, ieee80211_key* key);
void ccmp_detach(ieee80211_key* key);
int ccmp_setkey(ieee80211_key* key);
int ccmp_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
int ccmp_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);

// Software AES-CCM over a frame whose header (hdrlen bytes) and CCMP header lie in its first buffer.
int ccmp_encrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen, int mgmt);
int ccmp_decrypt(ieee80211_key* key, ULONGLONG pn, cipher_buf* buf, int hdrlen, int mgmt);
int ccmp_verify_mic(ieee80211_key* key, cipher_buf* buf, int hdrlen, ULONGLONG pn);
// B0, the two AAD blocks, the MIC state after them and S0 for a frame. Returns the AAD length.
int ccmp_init_blocks(const aes_context* ctx, const UCHAR* wh, ULONGLONG pn, SIZE_T dlen, UCHAR b0[16],
                     UCHAR aad[32], UCHAR mic_state[16], UCHAR s0[16], int mgmt);

void ccmp_register(ieee80211_radio* ic);
void ccmp_unregister(ieee80211_radio* ic);
