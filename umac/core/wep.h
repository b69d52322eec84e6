// WEP: the "WEP" cipher template (header 4, trailer 4), IV choice that avoids weak RC4 keys, RC4 with the ICV.
#pragma once

#include "umac/core/crypto.h"

#define WEP_HEADER_LEN 4
#define WEP_TRAILER_LEN 4

struct wep_ctx {
  ieee80211_vap* wc_vap;
  ieee80211_radio* wc_ic;
  ULONG wc_iv;  // next IV candidate; its low 24 bits go on the air
};

extern const ieee80211_cipher ieee80211_cipher_wep;

void* wep_attach(ieee80211_vap* vap, ieee80211_key* key);
// Frees the key's context; shared by WEP and TKIP, whose contexts both begin with the vap and the radio.
void cipher_detach(ieee80211_key* key);
int wep_setkey(ieee80211_key* key);
int wep_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
int wep_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);
int wep_encrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen);
int wep_decrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen);
// TRUE for an IV (low 24 bits) of a known weak RC4 key class.
BOOLEAN wep_iv_is_weak(ULONG iv);

void wep_register(ieee80211_radio* ic);
void wep_unregister(ieee80211_radio* ic);
