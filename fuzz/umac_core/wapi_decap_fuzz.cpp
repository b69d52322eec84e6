// WPI header checks, packet-number order and parity on random frames.
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/wapi.h"

// Shapes one frame from the input in a world with a fixed 16-byte key, decapsulates it and frees
// the chain whatever the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<UCHAR> kKey(16, 0x5A);
  cipherfuzz::World* w = cipherfuzz::Setup(&ieee80211_cipher_wpi_sms4, kKey);
  vkfuzz::Input input;
  cipherfuzz::Input in;
  if (!cipherfuzz::Apply(w, data, size, &in)) return 0;
  // This comes before decapsulation, which takes the same key.
  wlan_wapi_set_key_pn(&w->vap, &w->key);
  wpi_sms4_decap(&w->key, in.chain->buf(), in.hdrlen, &in.rs);
  delete in.chain;
  return 0;
}
