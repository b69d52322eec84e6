// Fuzz target: the firmware's test-mode answer segments, reassembled into the answer the radio-test tool reads.
// Input: byte 0 the trace level (bits 0-1), then segments, each {u16 little-endian length, bytes} in an allocation of
// exactly that length; a length that runs past the input's end sizes the tool's output buffer instead, which then
// reads the answer. The relay's state is made afresh per input.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "diag/utf_relay.h"
#include "fuzz/diag/diag_fuzz_support.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ol_cvn_softc* scn = diagfuzz::Scn();
  vkfuzz::Input input;
  std::memset((void*)scn, 0, sizeof(*scn));
  scn->utf_trace_level = size > 0 ? data[0] & 3 : 0;
  ol_cvn_utf_init(scn);
  if (scn->utf_response == nullptr) __builtin_trap();
  size_t pos = size > 0 ? 1 : 0;
  while (size - pos >= 2) {
    size_t n = (size_t)(data[pos] | data[pos + 1] << 8);
    pos += 2;
    if (n > size - pos) {
      // What is left sizes the tool's buffer.
      std::unique_ptr<UCHAR[]> out(new UCHAR[n != 0 ? n : 1]);
      LONG r = ol_cvn_utf_get_response(scn, out.get(), (ULONG)n);
      if (r == 0 && (out[0] | out[1] << 8 | out[2] << 16 | (ULONG)out[3] << 24) + 4 > n) __builtin_trap();
      break;
    }
    std::unique_ptr<UCHAR[]> segment(new UCHAR[n != 0 ? n : 1]);
    if (n != 0) std::memcpy(segment.get(), data + pos, n);
    ol_cvn_utf_segment(scn, segment.get(), (ULONG)n);
    pos += n;
  }
  ol_cvn_utf_release(scn);
  return 0;
}
