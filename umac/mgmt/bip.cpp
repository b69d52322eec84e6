// BIP MIC of group-addressed management frames.
#include <cstring>

#include "umac/core/cmac.h"
#include "umac/core/aes.h"

// Kept apart from the management headers: the cipher headers name the core records in their own way.
void mgmt_bip_mic(const aes_context* ctx, const UCHAR* frame, ULONG total, UCHAR mic[8]);

void mgmt_bip_mic(const aes_context* ctx, const UCHAR* frame, ULONG total, UCHAR mic[8]) {
  UCHAR aad[20];
  aad[0] = frame[0];
  aad[1] = (UCHAR)(frame[1] & 0xC7);
  std::memcpy(aad + 2, frame + 4, 18);
  static const UCHAR kZero[8] = {};
  aes_cmac_state st;
  aes_cmac_init(&st, ctx);
  aes_cmac_update(&st, aad, sizeof(aad));
  aes_cmac_update(&st, frame + 24, total - 24 - 8);
  aes_cmac_update(&st, kZero, sizeof(kZero));
  UCHAR tag[AES_BLOCK_SIZE];
  aes_cmac_final(&st, tag);
  std::memcpy(mic, tag, 8);
}
