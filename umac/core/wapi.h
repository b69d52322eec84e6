// WAPI: the "WPI_SMS4" cipher template (header 18, trailer 16). The target does SMS4 and the WPI MIC; the host
// writes and strips the WPI header and keeps the 128-bit packet numbers with their access-point/station parity.
#pragma once

#include "umac/core/crypto.h"

#define WPI_HEADER_LEN 18
#define WPI_MIC_LEN 16
#define WPI_PN_LEN 16

struct wpi_ctx {
  ieee80211_vap* wpc_vap;
  ieee80211_radio* wpc_ic;
};

extern const ieee80211_cipher ieee80211_cipher_wpi_sms4;
LONG wpi_sms4_attach_count();

void* wpi_sms4_attach(ieee80211_vap* vap, ieee80211_key* key);
void wpi_sms4_detach(ieee80211_key* key);
int wpi_sms4_setkey(ieee80211_key* key);
int wpi_sms4_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
int wpi_sms4_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);

void wlan_wapi_set_key_pn(ieee80211_vap* vap, ieee80211_key* key);
void wlan_wapi_pn_add(ULONG* words, ULONG addend, int count);

void wpi_sms4_register(ieee80211_radio* ic);
void wpi_sms4_unregister(ieee80211_radio* ic);
