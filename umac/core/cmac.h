// AES-128-CMAC and the integrity group key that protects group-addressed robust management frames.
#pragma once

#include "umac/core/aes.h"
#include "umac/core/crypto.h"
#include "umac/core/key_api.h"

// CMAC over a message given in pieces; nothing is allocated. The context must outlive the state.
struct aes_cmac_state {
  const aes_context* ctx;
  UCHAR k1[AES_BLOCK_SIZE];
  UCHAR k2[AES_BLOCK_SIZE];
  UCHAR x[AES_BLOCK_SIZE];    // chaining value
  UCHAR buf[AES_BLOCK_SIZE];  // the block not yet processed (the last one is held back for the subkey)
  ULONG buflen;
};

void aes_cmac_init(aes_cmac_state* st, const aes_context* ctx);
void aes_cmac_update(aes_cmac_state* st, const UCHAR* data, SIZE_T len);
void aes_cmac_final(aes_cmac_state* st, UCHAR tag[AES_BLOCK_SIZE]);
void aes_cmac(const aes_context* ctx, const UCHAR* msg, SIZE_T len, UCHAR tag[AES_BLOCK_SIZE]);

// MIC of the management MIC element: the first 8 bytes of CMAC(AAD || body[0 .. length-8) || 8 zero bytes).
// Returns 1, or 0 with a zero MIC when the key has no usable schedule or the body cannot hold the MIC field.
int ieee80211_cmac_calc_mic(const ieee80211_key* key, const UCHAR* aad, const UCHAR* body, ULONG length,
                            UCHAR mic[8]);

// Stores the integrity group key of the vap: 0, 0xC000000D (key longer than 16 bytes, nothing changed) or
// 0xC000009A (no AES context could be had; the material is kept, the key not valid).
NTSTATUS ieee80211_set_igtk(ieee80211_vap* vap, USHORT keyid, const wlan_key_request* req);
NTSTATUS ieee80211_set_igtk_from_fw(ieee80211_vap* vap, USHORT keyid, ULONG keylen, ULONGLONG rx_ipn,
                                    ULONGLONG tx_ipn, const UCHAR* keydata);
// Frees the AES schedule of the integrity key and marks it not valid (part of clearing the vap's keys).
void ieee80211_clear_igtk(ieee80211_vap* vap);
