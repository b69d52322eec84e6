// Fuzz target: a register patch file ("ce-patch.txt") of any bytes, parsed from an exact-size copy; at most the
// table's entries come back, each from whole digits inside the text.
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
  if (size > 0x10000) return 0;
  auto text = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(text.get(), data, size);
  ol_hw_patch_entry entries[OL_HW_PATCH_MAX_ENTRIES];
  ULONG n = ol_parse_hw_patch(text.get(), (ULONG)size, entries, OL_HW_PATCH_MAX_ENTRIES);
  // Each entry takes at least "0x" + 4 digits + "0x" + 8 digits of the text.
  if (n > OL_HW_PATCH_MAX_ENTRIES || (ULONGLONG)n * 16 > size) abort();
  for (ULONG i = 0; i < n; i++) {
    if (entries[i].address > 0xFFFF) abort();
  }
  return 0;
}
