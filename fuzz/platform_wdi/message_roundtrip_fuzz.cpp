// The WDI message generator under a fuzzer: a record of any known message, filled from the input within its
// descriptor's limits, is generated, parsed back and compared field by field; the parsed record generates the
// same bytes again, and nothing allocated on the way is left behind.
// Input: byte 0 picks the message; the rest is consumed as the record is filled (presence of optional fields,
// lengths and counts, then values), zeros once it runs out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/platform_wdi/counting_allocator.h"
#include "platform/wdi/wdi_messages.h"

namespace message_roundtrip_fuzz {

using vkfuzz::g_wdi_live;
const WDI_ALLOCATOR& kAllocator = vkfuzz::kWdiAllocator;

// Limits of what the fuzzer fills where a descriptor sets none.
constexpr ULONG kBytesLimit = 600;
constexpr ULONG kArrayLimit = 16;
constexpr ULONG kListLimit = 4;
constexpr int kDepthLimit = 3;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  ULONG Upto(ULONG limit) {
    ULONG v = Byte() | (Byte() << 8);
    return v % (limit + 1);
  }
  void Take(UCHAR* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = Byte();
  }
};

template <typename T>
T& At(PVOID record, ULONG offset) {
  return *reinterpret_cast<T*>(static_cast<UCHAR*>(record) + offset);
}

ULONG Width(const WDI_FIELD_DESC& f) {
  return f.Kind == WDI_FIELD_U8 ? 1 : f.Kind == WDI_FIELD_U16 ? 2 : f.Kind == WDI_FIELD_U32 ? 4 : f.Size;
}

bool Optional(PCWDI_MESSAGE_DESC desc, const WDI_FIELD_DESC& f) {
  return !f.Required && desc->PresentOffset != WDI_NO_PRESENT_WORD;
}

void Fill(PCWDI_MESSAGE_DESC desc, PVOID record, Reader& r, int depth) {
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    switch (f.Kind) {
      case WDI_FIELD_BYTES: {
        ULONG n = r.Upto(f.MaxCount != 0 ? f.MaxCount : kBytesLimit);
        if (n == 0 && !f.Required) break;
        auto* p = static_cast<UCHAR*>(vkfuzz::WdiAlloc(n == 0 ? 1 : n, nullptr));
        r.Take(p, n);
        At<UCHAR*>(record, f.Offset) = p;
        At<ULONG>(record, f.CountOffset) = n;
        break;
      }
      case WDI_FIELD_ARRAY: {
        ULONG n = r.Upto(f.MaxCount != 0 ? f.MaxCount : kArrayLimit);
        if (n == 0 && !f.Required) break;
        auto* p = static_cast<UCHAR*>(vkfuzz::WdiAlloc(n == 0 ? 1 : n * f.Size, nullptr));
        r.Take(p, (size_t)n * f.Size);
        At<UCHAR*>(record, f.Offset) = p;
        At<ULONG>(record, f.CountOffset) = n;
        break;
      }
      case WDI_FIELD_CONTAINER_LIST: {
        // A required list has an element: a record without one is outside its descriptor.
        ULONG limit = f.MaxCount != 0 && f.MaxCount < kListLimit ? f.MaxCount : kListLimit;
        ULONG n = depth < kDepthLimit ? r.Upto(limit) : 0;
        if (f.Required && n == 0) n = 1;
        if (n == 0) break;
        auto* p = static_cast<UCHAR*>(vkfuzz::WdiAlloc(n * f.Nested->RecordSize, nullptr));
        for (ULONG k = 0; k < n; k++) Fill(f.Nested, p + (size_t)k * f.Nested->RecordSize, r, depth + 1);
        At<UCHAR*>(record, f.Offset) = p;
        At<ULONG>(record, f.CountOffset) = n;
        break;
      }
      default: {
        if (Optional(desc, f)) {
          if ((r.Byte() & 1) == 0) break;
          At<ULONG>(record, desc->PresentOffset) |= WdiPresentBit(desc, i);
        }
        if (f.Kind == WDI_FIELD_CONTAINER) {
          Fill(f.Nested, &At<UCHAR>(record, f.Offset), r, depth + 1);
        } else {
          r.Take(&At<UCHAR>(record, f.Offset), Width(f));
        }
        break;
      }
    }
  }
}

bool Equal(PCWDI_MESSAGE_DESC desc, PVOID a, PVOID b) {
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    switch (f.Kind) {
      case WDI_FIELD_BYTES:
      case WDI_FIELD_ARRAY: {
        ULONG n = At<ULONG>(a, f.CountOffset);
        if (At<ULONG>(b, f.CountOffset) != n) return false;
        size_t bytes = f.Kind == WDI_FIELD_BYTES ? n : (size_t)n * f.Size;
        if (bytes != 0 && std::memcmp(At<UCHAR*>(a, f.Offset), At<UCHAR*>(b, f.Offset), bytes) != 0) return false;
        break;
      }
      case WDI_FIELD_CONTAINER_LIST: {
        ULONG n = At<ULONG>(a, f.CountOffset);
        if (At<ULONG>(b, f.CountOffset) != n) return false;
        for (ULONG k = 0; k < n; k++) {
          size_t at = (size_t)k * f.Nested->RecordSize;
          if (!Equal(f.Nested, At<UCHAR*>(a, f.Offset) + at, At<UCHAR*>(b, f.Offset) + at)) return false;
        }
        break;
      }
      default: {
        if (Optional(desc, f)) {
          const ULONG bit = WdiPresentBit(desc, i);
          const bool inA = (At<ULONG>(a, desc->PresentOffset) & bit) != 0;
          const bool inB = (At<ULONG>(b, desc->PresentOffset) & bit) != 0;
          if (inA != inB) return false;
          if (!inA) break;
        }
        if (f.Kind == WDI_FIELD_CONTAINER) {
          if (!Equal(f.Nested, &At<UCHAR>(a, f.Offset), &At<UCHAR>(b, f.Offset))) return false;
        } else if (std::memcmp(&At<UCHAR>(a, f.Offset), &At<UCHAR>(b, f.Offset), Width(f)) != 0) {
          return false;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace message_roundtrip_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace message_roundtrip_fuzz;
  vkfuzz::Input input;
  if (size < 1) return 0;
  PCWDI_MESSAGE_DESC desc = WdiMessageAt(data[0] % WdiMessageCount());
  Reader r{data + 1, size - 1};
  auto* original = static_cast<UCHAR*>(std::calloc(1, desc->RecordSize));
  auto* parsed = static_cast<UCHAR*>(std::calloc(1, desc->RecordSize));
  Fill(desc, original, r, 0);

  ULONG length = 0;
  UCHAR* wire = nullptr;
  NDIS_STATUS generated = WdiGenerateRecord(desc, original, WDI_MESSAGE_HEADER_SIZE, &kAllocator, &length, &wire);
  if (generated == NDIS_STATUS_SUCCESS) {
    if (length < WDI_MESSAGE_HEADER_SIZE) __builtin_trap();
    for (ULONG k = 0; k < WDI_MESSAGE_HEADER_SIZE; k++) {
      if (wire[k] != 0) __builtin_trap();  // the header's room is left zeroed for the sender
    }
    if (WdiParseRecord(desc, length - WDI_MESSAGE_HEADER_SIZE, wire + WDI_MESSAGE_HEADER_SIZE, &kAllocator, parsed) !=
        NDIS_STATUS_SUCCESS) {
      __builtin_trap();
    }
    if (!Equal(desc, original, parsed)) __builtin_trap();
    ULONG again = 0;
    UCHAR* wire2 = nullptr;
    if (WdiGenerateRecord(desc, parsed, WDI_MESSAGE_HEADER_SIZE, &kAllocator, &again, &wire2) != NDIS_STATUS_SUCCESS ||
        again != length || std::memcmp(wire, wire2, length) != 0) {
      __builtin_trap();
    }
    WdiFreeGenerated(&kAllocator, wire2);
  } else if (generated != NDIS_STATUS_INVALID_LENGTH || wire != nullptr) {
    // Only a value too long for its TLV may refuse a record, and a refusal hands nothing back.
    __builtin_trap();
  }
  WdiFreeGenerated(&kAllocator, wire);
  WdiCleanupRecord(desc, &kAllocator, parsed);
  WdiCleanupRecord(desc, &kAllocator, original);
  std::free(parsed);
  std::free(original);
  if (g_wdi_live != 0) __builtin_trap();
  return 0;
}
