// WEP decapsulation (ICV check in software) on random frames.
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/wep.h"

// Runs one input-shaped frame through decapsulation with a fixed five-byte key, the 40-bit WEP
// size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<UCHAR> kKey = {0x01, 0x02, 0x03, 0x04, 0x05};
  cipherfuzz::World* w = cipherfuzz::Setup(&ieee80211_cipher_wep, kKey);
  vkfuzz::Input input;
  cipherfuzz::Input in;
  if (!cipherfuzz::Apply(w, data, size, &in)) return 0;
  // The result is dropped, so accepted and rejected frames both reach the delete below.
  wep_decap(&w->key, in.chain->buf(), in.hdrlen, &in.rs);
  delete in.chain;
  return 0;
}
