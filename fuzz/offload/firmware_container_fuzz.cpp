// Fuzz target: a firmware image file of any bytes, walked as the download walks it. For both image types the
// container's chain is followed from tag to tag; each tag's data is split into sign header, payload and trailer,
// and the payload's segment lists are walked as the fast download would write them. The whole file is also taken
// as one unsigned image (a file that is no container). Every range handed on is read to its last byte, so a range
// outside the exact-size copy of the input is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"

namespace firmware_container_fuzz {

volatile UCHAR g_sink;

void Touch(const UCHAR* p, ULONG n) {
  UCHAR x = 0;
  for (ULONG i = 0; i < n; i++) x ^= p[i];
  g_sink = x;
}

ULONG Record(PVOID, ULONG, const UCHAR* data, ULONG length) {
  Touch(data, length);
  return 0;
}

void Image(const UCHAR* file, ULONG size, const ol_container_tag& tag) {
  ol_image_part part;
  if (ol_image_part_of(file, size, &tag, &part) != 0) return;
  if (part.sign_header != nullptr) Touch(part.sign_header, OL_SIGN_HEADER_BYTES);
  Touch(part.payload, part.payload_length);
  Touch(part.trailer, part.trailer_length);
  ol_segments_walk(part.payload, part.payload_length, Record, nullptr, nullptr);
}

}  // namespace firmware_container_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace firmware_container_fuzz;
  MpSetDebugLevel(0);  // the refusals' messages would pile up in the captured debugger output
  vkfuzz::Input input;
  if (size > 0x100000) return 0;
  auto file = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(file.get(), data, size);
  ULONG n = (ULONG)size;
  for (ULONG wanted : {0x80000000u, 0x40000000u}) {
    ol_container_tag tag = {};
    if (ol_container_find(file.get(), n, wanted, &tag) != 0) continue;
    // Each step of the chain moves on: the walk ends within the tags the file can hold.
    for (ULONG steps = 0;; steps++) {
      if (steps > n / OL_CONTAINER_TAG_BYTES + 1) abort();
      Image(file.get(), n, tag);
      if (ol_container_next(file.get(), n, wanted, &tag) != 0) break;
    }
  }
  ol_container_tag whole = {0, 0, 0x80000000u, 0, 0, n, 0, 0};
  Image(file.get(), n, whole);
  return 0;
}
