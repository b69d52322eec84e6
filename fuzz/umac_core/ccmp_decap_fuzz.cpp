// CCMP decapsulation (header checks, packet-number rules, software decryption and MIC checks) on random frames.
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/ccmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The annex key, so that the annex frame in the corpus decrypts.
  static const std::vector<UCHAR> kTk = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                         0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
  cipherfuzz::World* w = cipherfuzz::Setup(&ieee80211_cipher_ccmp, kTk);
  vkfuzz::Input input;
  cipherfuzz::Input in;
  if (!cipherfuzz::Apply(w, data, size, &in)) return 0;
  ccmp_decap(&w->key, in.chain->buf(), in.hdrlen, &in.rs);
  delete in.chain;
  return 0;
}
