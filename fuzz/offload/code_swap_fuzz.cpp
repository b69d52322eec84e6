// Fuzz target: a code-swap file ("codeswap.bin") of any bytes, its records copied into a region whose size the
// first two bytes choose (the rest is the file). The region and the file are exact-size copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MpSetDebugLevel(0);  // the refusals' messages would pile up in the captured debugger output
  vkfuzz::Input input;
  if (size < 2 || size > 0x10000) return 0;
  ULONG region_length = 1 + ((ULONG)data[0] | (ULONG)data[1] << 8) % 4096;
  size -= 2;
  auto file = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(file.get(), data + 2, size);
  auto region = std::make_unique<UCHAR[]>(region_length);
  ULONG copied = 0;
  if (ol_code_swap_fill(file.get(), (ULONG)size, region.get(), region_length, &copied) == 0 && copied > region_length) {
    abort();
  }
  return 0;
}
