// WDI message bodies are outside input: any bytes parsed as any known message must be refused or give a record
// whose Present word holds only the bits of the message's own fields; that record generates a body which parses to
// the same record and generates the same bytes again; nothing allocated on the way is left behind.
// Input: byte 0 picks the message; the rest is the body behind the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/platform_wdi/counting_allocator.h"
#include "platform/wdi/wdi_messages.h"

namespace message_parse_fuzz {

using vkfuzz::g_wdi_live;
const WDI_ALLOCATOR& kAllocator = vkfuzz::kWdiAllocator;

// Generates the body of a record (without header room); empty on a refusal.
std::vector<uint8_t> Body(PCWDI_MESSAGE_DESC desc, const VOID* record, NDIS_STATUS* status) {
  ULONG length = 0;
  UCHAR* wire = nullptr;
  *status = WdiGenerateRecord(desc, record, 0, &kAllocator, &length, &wire);
  std::vector<uint8_t> out;
  if (*status == NDIS_STATUS_SUCCESS) out.assign(wire, wire + length);
  WdiFreeGenerated(&kAllocator, wire);
  return out;
}

}  // namespace message_parse_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace message_parse_fuzz;
  vkfuzz::Input input;
  if (size < 1) return 0;
  PCWDI_MESSAGE_DESC desc = WdiMessageAt(data[0] % WdiMessageCount());
  // An exact copy, so that a read past the body's end is one past the allocation.
  std::vector<uint8_t> body(data + 1, data + size);
  std::vector<uint8_t> parsed(desc->RecordSize), again(desc->RecordSize);
  if (WdiParseRecord(desc, (ULONG)body.size(), body.empty() ? nullptr : body.data(), &kAllocator, parsed.data()) ==
      NDIS_STATUS_SUCCESS) {
    if (desc->PresentOffset != WDI_NO_PRESENT_WORD) {
      ULONG known = 0, present = 0;
      for (ULONG i = 0; i < desc->FieldCount; i++) known |= WdiPresentBit(desc, i);
      std::memcpy(&present, parsed.data() + desc->PresentOffset, 4);
      if ((present & ~known) != 0) __builtin_trap();
    }
    NDIS_STATUS generated;
    const std::vector<uint8_t> canonical = Body(desc, parsed.data(), &generated);
    // A parsed record is within its descriptor's limits: only a value too long for one TLV may refuse it.
    if (generated == NDIS_STATUS_SUCCESS) {
      if (WdiParseRecord(desc, (ULONG)canonical.size(), canonical.empty() ? nullptr : canonical.data(), &kAllocator,
                         again.data()) != NDIS_STATUS_SUCCESS) {
        __builtin_trap();
      }
      NDIS_STATUS regenerated;
      if (Body(desc, again.data(), &regenerated) != canonical || regenerated != NDIS_STATUS_SUCCESS) __builtin_trap();
      WdiCleanupRecord(desc, &kAllocator, again.data());
    } else if (generated != NDIS_STATUS_INVALID_LENGTH) {
      __builtin_trap();
    }
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
  }
  if (g_wdi_live != 0) __builtin_trap();
  return 0;
}
