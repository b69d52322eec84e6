// BIP MIC of group-addressed management frames.
#include "umac/core/cmac.h"
#include "umac/mgmt/ie_util.h"

// Runs CMAC over masked frame control, the three addresses and the body after the 24-byte header,
// which total must cover.
int mgmt_bip_mic(const ieee80211_key* key, const UCHAR* frame, ULONG total, UCHAR mic[8]) {
  UCHAR aad[20];
  aad[0] = frame[0];
  aad[1] = (UCHAR)(frame[1] & 0xC7);
  std::memcpy(aad + 2, frame + 4, 18);
  return ieee80211_cmac_calc_mic(key, aad, frame + 24, total - 24, mic);
}
