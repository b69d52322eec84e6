// TKIP: the "TKIP" cipher template (header 8, trailer 4, Michael MIC 8), key mixing, replay state and the
// MIC-failure bookkeeping behind countermeasures.
#pragma once

#include "umac/core/crypto.h"
#include "umac/core/michael.h"

#define TKIP_HEADER_LEN 8
#define TKIP_ICV_LEN 4
#define TKIP_MFP_ELEMENT_LEN 14
#define TKIP_MIC_FAILURE_WINDOW_MS 60000

struct tkip_ctx {
  ieee80211_vap* tc_vap;
  ieee80211_radio* tc_ic;
  USHORT tx_ttak[5];
  ULONG tx_phase1_done;
  UCHAR tx_rc4key[16];
  USHORT rx_ttak[5];
  ULONG rx_phase1_done;
  UCHAR rx_rc4key[16];
  ULONGLONG rx_rsc;  // TSC of the frame being received (decapsulation to MIC check)
  // What the receive phase-1 key was computed for: it is reused only for the same transmitter and IV32, whatever
  // TID the frame belongs to.
  ULONG rx_phase1_iv32;
  UCHAR rx_phase1_ta[IEEE80211_ADDR_LEN];
};

extern const ieee80211_cipher ieee80211_cipher_tkip;

void* tkip_attach(ieee80211_vap* vap, ieee80211_key* key);
int tkip_setkey(ieee80211_key* key);
int tkip_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
int tkip_enmic(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv);
int tkip_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);
// MIC check of a frame that tkip_decap has accepted: header (hdrlen bytes), data, then the 8-byte MIC.
int tkip_demic(ieee80211_key* key, cipher_buf* buf, int hdrlen, int force, ieee80211_rx_status* rs);
int tkip_encrypt(tkip_ctx* ctx, ieee80211_key* key, cipher_buf* buf, int hdrlen);
int tkip_decrypt(tkip_ctx* ctx, ieee80211_key* key, cipher_buf* buf, int hdrlen);

void tkip_mixing_phase1(USHORT ttak[5], const UCHAR* tk, const UCHAR* ta, ULONG iv32);
void tkip_mixing_phase2(UCHAR rc4key[16], const UCHAR* tk, const USHORT ttak[5], USHORT iv16);
int tkip_rc4_encrypt_icv(const UCHAR rc4key[16], cipher_buf* buf, ULONG offset, ULONG length);
int tkip_rc4_decrypt_icv(const UCHAR rc4key[16], cipher_buf* buf, ULONG offset, ULONG length);
// Writes the 14-byte management element into the last 14 bytes of the frame (single buffer, room taken).
void tkip_mfp_add_element(cipher_buf* last);
int tkip_mfp_element_valid(const cipher_buf* buf, ULONG frame_len, ULONG mic_len);

void tkip_register(ieee80211_radio* ic);
void tkip_unregister(ieee80211_radio* ic);
