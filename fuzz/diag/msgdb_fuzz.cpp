// Fuzz target: the message database file ("Data.msc") parser, then a diagnostic event formatted with what it built
// (format strings and argument descriptors from the file, argument bytes from the firmware). Input: the file's length
// (u16 little-endian), the file's text, then diagnostic events, each {u16 little-endian length, bytes} (the last one
// takes what is left); each in an allocation of exactly its size. The firmware's database version (which an event
// carries alone) is forgotten and the database freed after each input, and nothing of it may stay allocated.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/diag/diag_fuzz_support.h"
#include "fuzz/fuzz_support.h"

namespace msgdb_fuzz {

std::unique_ptr<UCHAR[]> Copy(const uint8_t* p, size_t n) {
  std::unique_ptr<UCHAR[]> b(new UCHAR[n != 0 ? n : 1]);
  if (n != 0) std::memcpy(b.get(), p, n);
  return b;
}

}  // namespace msgdb_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace msgdb_fuzz;
  ol_cvn_softc* scn = diagfuzz::Scn();
  vkfuzz::Input input;
  if (size < 2) return 0;
  size_t text_len = (size_t)(data[0] | data[1] << 8);
  if (text_len > size - 2) text_len = size - 2;
  std::unique_ptr<UCHAR[]> text = Copy(data + 2, text_len);
  diag_reset_fw_db_version();
  diag_load_dbfile(nullptr, text.get(), (ULONG)text_len);
  for (size_t pos = 2 + text_len; size - pos >= 2;) {
    size_t n = (size_t)(data[pos] | data[pos + 1] << 8);
    pos += 2;
    if (n > size - pos) n = size - pos;
    std::unique_ptr<UCHAR[]> event = Copy(data + pos, n);
    diag_parse_event(scn, event.get(), (ULONG)n);
    pos += n;
  }
  KIRQL irql;
  diag_lock_acquire(&irql);
  ol_cvn_free_dbfile();
  diag_lock_release(irql);
  if (diag_db_loaded() || vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')) != 0) __builtin_trap();
  return 0;
}
