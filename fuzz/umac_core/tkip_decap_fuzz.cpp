// TKIP decapsulation followed by the Michael check, as the receive path runs them, on random frames.
#include "fuzz/fuzz_support.h"
#include "fuzz/umac_core/cipher_fuzz_support.h"
#include "umac/core/tkip.h"

// Sets up a world around a fixed 32-byte key, has the input shape one frame and its receive
// status, and frees the chain after both steps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<UCHAR> kKey = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12,
                                          0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34,
                                          0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34};
  cipherfuzz::World* w = cipherfuzz::Setup(&ieee80211_cipher_tkip, kKey);
  vkfuzz::Input input;
  cipherfuzz::Input in;
  if (!cipherfuzz::Apply(w, data, size, &in)) return 0;
  // Byte 3 moves the clock on by 0 to 255 whole seconds before decapsulation; a value of 10 gives
  // 10000 ms.
  vk::kernel::AdvanceMs(data[3] * 1000u);
  if (tkip_decap(&w->key, in.chain->buf(), in.hdrlen, &in.rs))
    tkip_demic(&w->key, in.chain->buf(), in.hdrlen, data[0] & 1, &in.rs);
  delete in.chain;
  return 0;
}
