// The generic TLV codec: one walk per record, driven by its descriptor rows. Every length is checked against
// what remains of the buffer before anything is read.
#include <cstring>

#include "platform/wdi/wdi_message.h"

namespace {

constexpr NDIS_STATUS kMalformed = NDIS_STATUS_INVALID_DATA;

// Offsets come straight from descriptor rows, with no bounds or alignment check here, so a row
// must match the layout of its record struct.
template <typename T>
T* At(PVOID record, ULONG offset) {
  return reinterpret_cast<T*>(static_cast<UCHAR*>(record) + offset);
}
template <typename T>
const T* At(const VOID* record, ULONG offset) {
  return reinterpret_cast<const T*>(static_cast<const UCHAR*>(record) + offset);
}

// Widths of the kinds copied straight into the record. CheckField demands exactly this length and
// WriteInto emits it; the kinds with variable or nested values get 0.
ULONG ScalarWidth(WDI_FIELD_KIND kind, const WDI_FIELD_DESC& f) {
  switch (kind) {
    case WDI_FIELD_U8: return 1;
    case WDI_FIELD_U16: return 2;
    case WDI_FIELD_U32: return 4;
    case WDI_FIELD_FIXED: return f.Size;
    default: return 0;
  }
}

bool IsScalar(WDI_FIELD_KIND kind) {
  return kind == WDI_FIELD_U8 || kind == WDI_FIELD_U16 || kind == WDI_FIELD_U32 || kind == WDI_FIELD_FIXED;
}

ULONG* PresentWord(PCWDI_MESSAGE_DESC desc, PVOID record) {
  return desc->PresentOffset == WDI_NO_PRESENT_WORD ? nullptr : At<ULONG>(record, desc->PresentOffset);
}
// Whether generation writes field `index`. A required field always; an optional scalar or container when its
// Present bit says so (always in a record without a Present word); an optional string or array when it holds
// something or is marked present, by its Present bit or, in a record without one, by its pointer, as a parse
// leaves an empty one; a list when it holds elements.
bool IsPresent(PCWDI_MESSAGE_DESC desc, const VOID* record, ULONG index) {
  const WDI_FIELD_DESC& f = desc->Fields[index];
  // Decided before the Present bit or count is looked at, so a required byte string of length 0
  // still goes out as a bare 4-byte header.
  if (f.Required) return true;
  const bool noWord = desc->PresentOffset == WDI_NO_PRESENT_WORD;
  // The noWord test must come first: it keeps WDI_NO_PRESENT_WORD from being used as an offset
  // into the record.
  const bool marked = noWord || (*At<ULONG>(record, desc->PresentOffset) & WdiPresentBit(desc, index)) != 0;
  switch (f.Kind) {
    case WDI_FIELD_BYTES:
    case WDI_FIELD_ARRAY:
      if (*At<ULONG>(record, f.CountOffset) != 0) return true;
      return noWord ? *At<const VOID*>(record, f.Offset) != nullptr : marked;
    case WDI_FIELD_CONTAINER_LIST:
      // The Present bit is not consulted: elements are separate TLVs, so an empty list has nothing
      // that could represent it.
      return *At<ULONG>(record, f.CountOffset) != 0;
    default:
      return marked;
  }
}

// Declared ahead because CheckField and CheckInto call each other to descend into containers.
NDIS_STATUS CheckInto(PCWDI_MESSAGE_DESC desc, ULONG length, const UCHAR* body, ULONG* seen);

// Checks one TLV against its field: value lengths and counts within the field's limits, nested records whole.
NDIS_STATUS CheckField(const WDI_FIELD_DESC& f, const WDI_TLV_VIEW& tlv) {
  if (IsScalar(f.Kind)) return tlv.Length == ScalarWidth(f.Kind, f) ? NDIS_STATUS_SUCCESS : kMalformed;
  // A nested check needs its own counters; sharing the caller's array would wipe the outer
  // record's counts. They are dropped afterwards, and ParseInto counts again when it reaches the
  // nested record.
  ULONG seen[WDI_MAX_FIELDS];
  switch (f.Kind) {
    case WDI_FIELD_BYTES:
      return f.MaxCount != 0 && tlv.Length > f.MaxCount ? kMalformed : NDIS_STATUS_SUCCESS;
    case WDI_FIELD_ARRAY:
      // The zero test guards the division. With Size 6, a value of 18 bytes holds 3 elements,
      // while one of 20 bytes is refused.
      if (f.Size == 0 || tlv.Length % f.Size != 0) return kMalformed;
      return f.MaxCount != 0 && tlv.Length / f.Size > f.MaxCount ? kMalformed : NDIS_STATUS_SUCCESS;
    case WDI_FIELD_CONTAINER:
    case WDI_FIELD_CONTAINER_LIST:
      return CheckInto(f.Nested, tlv.Length, tlv.Value, seen);
    default:
      return kMalformed;
  }
}

// Everything a parse refuses, found before it allocates anything: framing, duplicate single fields, missing
// required fields, list lengths and every value, nested records included. `seen` receives the TLV count per field.
NDIS_STATUS CheckInto(PCWDI_MESSAGE_DESC desc, ULONG length, const UCHAR* body, ULONG* seen) {
  // The seen and fill arrays have WDI_MAX_FIELDS slots indexed by row, so a longer table would run
  // past them.
  if (desc->FieldCount > WDI_MAX_FIELDS) return kMalformed;
  // A null body of length 0 is accepted as an empty message: the walk ends before touching the
  // buffer, and the required-field check below decides the result.
  if (length != 0 && body == nullptr) return kMalformed;
  std::memset(seen, 0, sizeof(ULONG) * WDI_MAX_FIELDS);
  ULONG offset = 0;
  WDI_TLV_VIEW tlv;
  BOOLEAN malformed = FALSE;
  while (WdiTlvNext(body, length, &offset, &tlv, &malformed)) {
    // The first row with a matching type takes the TLV. A type without a row falls through the
    // loop and is skipped, so unknown TLVs do not fail a parse.
    for (ULONG i = 0; i < desc->FieldCount; i++) {
      const WDI_FIELD_DESC& f = desc->Fields[i];
      if (f.TlvType != tlv.Type) continue;
      seen[i]++;
      // A repeat has to be refused here: ParseField would overwrite the pointer of a string or
      // array, and the first block would leak.
      if (f.Kind != WDI_FIELD_CONTAINER_LIST && seen[i] > 1) return kMalformed;
      if (f.Kind == WDI_FIELD_CONTAINER_LIST && f.MaxCount != 0 && seen[i] > f.MaxCount) return kMalformed;
      NDIS_STATUS s = CheckField(f, tlv);
      if (s != NDIS_STATUS_SUCCESS) return s;
      break;
    }
  }
  // The walk returns FALSE both at a clean end and at a truncated TLV; this flag tells them apart.
  if (malformed) return kMalformed;
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    if (desc->Fields[i].Required && seen[i] == 0) return kMalformed;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ParseInto(PCWDI_MESSAGE_DESC desc, ULONG length, const UCHAR* body, PCWDI_ALLOCATOR a, PVOID record);

// Fills one field from one TLV that CheckInto accepted.
NDIS_STATUS ParseField(const WDI_FIELD_DESC& f, const WDI_TLV_VIEW& tlv, PCWDI_ALLOCATOR a, PVOID record,
                       ULONG* listFill) {
  if (IsScalar(f.Kind)) {
    // The length equals the field's width because CheckInto compared them. The bytes are copied
    // unconverted, so multi-byte scalars rely on a little-endian host; memcpy also copes with
    // unaligned values.
    std::memcpy(At<UCHAR>(record, f.Offset), tlv.Value, tlv.Length);
    return NDIS_STATUS_SUCCESS;
  }
  switch (f.Kind) {
    case WDI_FIELD_BYTES:
    case WDI_FIELD_ARRAY: {
      // An empty value still gets a one-byte block. Its non-null pointer is how IsPresent
      // recognises an empty string or array in a record without a Present word, and null keeps
      // meaning that the allocation failed.
      auto* p = static_cast<UCHAR*>(a->Alloc(tlv.Length == 0 ? 1 : tlv.Length, a->Context));
      if (p == nullptr) return NDIS_STATUS_RESOURCES;
      if (tlv.Length) std::memcpy(p, tlv.Value, tlv.Length);
      *At<UCHAR*>(record, f.Offset) = p;
      *At<ULONG>(record, f.CountOffset) = f.Kind == WDI_FIELD_BYTES ? tlv.Length : tlv.Length / f.Size;
      return NDIS_STATUS_SUCCESS;
    }
    case WDI_FIELD_CONTAINER:
      // The nested record is embedded, so nothing is allocated for it here. ParseInto zeroes it
      // and checks its body again before filling it.
      return ParseInto(f.Nested, tlv.Length, tlv.Value, a, At<UCHAR>(record, f.Offset));
    case WDI_FIELD_CONTAINER_LIST: {
      UCHAR* base = *At<UCHAR*>(record, f.Offset);
      // Parses into the next free slot of the block ParseInto sized from the same TLV count. The
      // count is raised even when this element fails, so that CleanupInto reaches whatever the
      // element had already allocated.
      NDIS_STATUS s = ParseInto(f.Nested, tlv.Length, tlv.Value, a, base + (size_t)(*listFill) * f.Nested->RecordSize);
      (*listFill)++;
      *At<ULONG>(record, f.CountOffset) = *listFill;
      return s;
    }
    default:
      return kMalformed;
  }
}

NDIS_STATUS ParseInto(PCWDI_MESSAGE_DESC desc, ULONG length, const UCHAR* body, PCWDI_ALLOCATOR a, PVOID record) {
  // Must precede the check: after a refusal WdiParseRecord still runs CleanupInto, which would
  // otherwise free whatever stale pointers the caller's memory held.
  std::memset(record, 0, desc->RecordSize);
  ULONG seen[WDI_MAX_FIELDS];
  NDIS_STATUS s = CheckInto(desc, length, body, seen);
  if (s != NDIS_STATUS_SUCCESS) return s;
  // List blocks are allocated before any value is read, because elements may be interleaved with
  // other TLVs and the block never grows. Three SSID entries of 16 bytes, the size with 64-bit
  // pointers, take one block of 48 bytes.
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    if (f.Kind == WDI_FIELD_CONTAINER_LIST && seen[i] != 0) {
      size_t bytes = (size_t)seen[i] * f.Nested->RecordSize;
      // Alloc takes a ULONG, so a larger product would be cut down and the block would be too
      // small for its elements.
      if (bytes > 0xFFFFFFFFu) return kMalformed;
      PVOID list = a->Alloc((ULONG)bytes, a->Context);
      if (list == nullptr) return NDIS_STATUS_RESOURCES;
      *At<PVOID>(record, f.Offset) = list;
    }
  }
  // The values.
  ULONG fill[WDI_MAX_FIELDS] = {};
  ULONG* present = PresentWord(desc, record);
  ULONG offset = 0;
  WDI_TLV_VIEW tlv;
  BOOLEAN malformed = FALSE;
  // Second walk over bytes that CheckInto accepted, which is why the malformed flag is not tested
  // again afterwards. Failures from here on come from allocations.
  while (WdiTlvNext(body, length, &offset, &tlv, &malformed)) {
    for (ULONG i = 0; i < desc->FieldCount; i++) {
      if (desc->Fields[i].TlvType != tlv.Type) continue;
      s = ParseField(desc->Fields[i], tlv, a, record, &fill[i]);
      if (s != NDIS_STATUS_SUCCESS) return s;
      // Set for required fields too, and for each list element in turn, which merely repeats the
      // same bit.
      if (present) *present |= WdiPresentBit(desc, i);
      break;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Works from the record alone, without the message body. Pointers are cleared as they are freed,
// so cleaning the same record twice frees nothing twice.
VOID CleanupInto(PCWDI_MESSAGE_DESC desc, PCWDI_ALLOCATOR a, PVOID record) {
  for (ULONG i = 0; i < desc->FieldCount && i < WDI_MAX_FIELDS; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    switch (f.Kind) {
      case WDI_FIELD_BYTES:
      case WDI_FIELD_ARRAY: {
        PVOID& p = *At<PVOID>(record, f.Offset);
        if (p) a->Free(p);
        p = nullptr;
        *At<ULONG>(record, f.CountOffset) = 0;
        break;
      }
      case WDI_FIELD_CONTAINER:
        CleanupInto(f.Nested, a, At<UCHAR>(record, f.Offset));
        break;
      case WDI_FIELD_CONTAINER_LIST: {
        PVOID& p = *At<PVOID>(record, f.Offset);
        if (p) {
          // A parse that failed part-way leaves later elements zeroed: cleaning them is harmless.
          ULONG n = *At<ULONG>(record, f.CountOffset);
          // Elements go first, since their own pointers live inside the block that is freed next.
          for (ULONG k = 0; k < n; k++) CleanupInto(f.Nested, a, static_cast<UCHAR*>(p) + (size_t)k * f.Nested->RecordSize);
          a->Free(p);
        }
        p = nullptr;
        *At<ULONG>(record, f.CountOffset) = 0;
        break;
      }
      default:
        break;
    }
  }
  // Clears what the switch leaves alone: the scalars and the Present word.
  std::memset(record, 0, desc->RecordSize);
}

// Bytes of the TLVs of a record (without the record's own TLV header). Refuses what a parse of the result would
// refuse (0xC0010015: a string, array or list over its limit, an empty required list, a count without its
// values) and a value too long for a TLV (0xC0010014).
NDIS_STATUS SizeOf(PCWDI_MESSAGE_DESC desc, const VOID* record, size_t* size) {
  if (desc->FieldCount > WDI_MAX_FIELDS) return kMalformed;
  size_t total = 0;
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    if (!IsPresent(desc, record, i)) continue;
    const WDI_FIELD_DESC& f = desc->Fields[i];
    size_t value = 0;
    switch (f.Kind) {
      case WDI_FIELD_BYTES:
      case WDI_FIELD_ARRAY: {
        const ULONG n = *At<ULONG>(record, f.CountOffset);
        if (f.MaxCount != 0 && n > f.MaxCount) return kMalformed;
        if (f.Kind == WDI_FIELD_ARRAY && f.Size == 0) return kMalformed;
        // Without this, WriteInto would emit a header announcing bytes that it never copies.
        if (n != 0 && *At<const VOID*>(record, f.Offset) == nullptr) return kMalformed;
        // Widened before multiplying so the limit check below sees the true size where size_t has
        // 64 bits: 0x40000001 elements of 4 bytes would wrap to 4 in a ULONG.
        value = f.Kind == WDI_FIELD_BYTES ? n : (size_t)n * f.Size;
        break;
      }
      case WDI_FIELD_CONTAINER: {
        NDIS_STATUS s = SizeOf(f.Nested, At<UCHAR>(record, f.Offset), &value);
        if (s != NDIS_STATUS_SUCCESS) return s;
        break;
      }
      case WDI_FIELD_CONTAINER_LIST: {
        const ULONG n = *At<ULONG>(record, f.CountOffset);
        const UCHAR* p = *At<const UCHAR*>(record, f.Offset);
        // An empty required list gets here because IsPresent accepts required fields
        // unconditionally; it would produce no TLV, and a parse would then miss the field.
        if ((f.Required && n == 0) || (f.MaxCount != 0 && n > f.MaxCount) || (n != 0 && p == nullptr)) {
          return kMalformed;
        }
        for (ULONG k = 0; k < n; k++) {
          size_t one = 0;
          NDIS_STATUS s = SizeOf(f.Nested, p + (size_t)k * f.Nested->RecordSize, &one);
          if (s != NDIS_STATUS_SUCCESS) return s;
          if (one > WDI_TLV_MAX_VALUE) return NDIS_STATUS_INVALID_LENGTH;
          // Each element carries its own header, so the shared addition after the switch is
          // skipped. Elements with bodies of 10 and 6 bytes add 14 + 10 = 24.
          total += WDI_TLV_HEADER_SIZE + one;
        }
        continue;
      }
      default:
        value = ScalarWidth(f.Kind, f);
        break;
    }
    // Keeps the USHORT casts in WriteInto lossless. Container bodies are held to it as well, since
    // their length field is the same 16 bits.
    if (value > WDI_TLV_MAX_VALUE) return NDIS_STATUS_INVALID_LENGTH;
    total += WDI_TLV_HEADER_SIZE + value;
  }
  *size = total;
  return NDIS_STATUS_SUCCESS;
}

// Writes without any bounds check and returns the position behind the last byte. The buffer must
// have been sized by a successful SizeOf on the same, unchanged record; both use IsPresent, so
// they agree on which fields count.
UCHAR* WriteInto(PCWDI_MESSAGE_DESC desc, const VOID* record, UCHAR* out) {
  for (ULONG i = 0; i < desc->FieldCount && i < WDI_MAX_FIELDS; i++) {
    if (!IsPresent(desc, record, i)) continue;
    const WDI_FIELD_DESC& f = desc->Fields[i];
    switch (f.Kind) {
      case WDI_FIELD_BYTES:
      case WDI_FIELD_ARRAY: {
        ULONG n = *At<ULONG>(record, f.CountOffset);
        ULONG bytes = f.Kind == WDI_FIELD_BYTES ? n : n * f.Size;
        WdiTlvWriteHeader(out, f.TlvType, (USHORT)bytes);
        const UCHAR* p = *At<const UCHAR*>(record, f.Offset);
        if (bytes && p) std::memcpy(out + WDI_TLV_HEADER_SIZE, p, bytes);
        out += WDI_TLV_HEADER_SIZE + bytes;
        break;
      }
      case WDI_FIELD_CONTAINER: {
        size_t bytes = 0;
        // The header comes before the value, so the nested body is measured again here. The status
        // can be dropped because the outer SizeOf already accepted this record.
        SizeOf(f.Nested, At<UCHAR>(record, f.Offset), &bytes);
        WdiTlvWriteHeader(out, f.TlvType, (USHORT)bytes);
        out = WriteInto(f.Nested, At<UCHAR>(record, f.Offset), out + WDI_TLV_HEADER_SIZE);
        break;
      }
      case WDI_FIELD_CONTAINER_LIST: {
        ULONG n = *At<ULONG>(record, f.CountOffset);
        const UCHAR* p = *At<const UCHAR*>(record, f.Offset);
        for (ULONG k = 0; k < n; k++) {
          const UCHAR* element = p + (size_t)k * f.Nested->RecordSize;
          size_t bytes = 0;
          SizeOf(f.Nested, element, &bytes);
          WdiTlvWriteHeader(out, f.TlvType, (USHORT)bytes);
          out = WriteInto(f.Nested, element, out + WDI_TLV_HEADER_SIZE);
        }
        break;
      }
      default: {
        ULONG width = ScalarWidth(f.Kind, f);
        WdiTlvWriteHeader(out, f.TlvType, (USHORT)width);
        std::memcpy(out + WDI_TLV_HEADER_SIZE, At<UCHAR>(record, f.Offset), width);
        out += WDI_TLV_HEADER_SIZE + width;
        break;
      }
    }
  }
  return out;
}

}  // namespace

ULONG WdiPresentBit(PCWDI_MESSAGE_DESC Desc, ULONG Index) {
  // The default shift needs an index below 32, which WDI_MAX_FIELDS ensures for the codec's loops;
  // field 5 gets 0x20.
  return Desc->PresentBits != nullptr ? Desc->PresentBits[Index] : 1u << Index;
}

BOOLEAN WdiTlvNext(const UCHAR* Buffer, ULONG Length, ULONG* Offset, WDI_TLV_VIEW* Tlv, BOOLEAN* Malformed) {
  ULONG off = *Offset;
  // Malformed is not touched at a clean end, so the caller has to set it to FALSE before the walk.
  if (off >= Length) return FALSE;
  // Comparing what remains, rather than adding to the offset, avoids wrap-around: off is below
  // Length here, and the later subtraction of the header size relies on this test.
  if (Length - off < WDI_TLV_HEADER_SIZE) {
    *Malformed = TRUE;
    return FALSE;
  }
  // Assembled bytewise, so neither alignment nor host byte order matters. The bytes 0B 00 03 00
  // give type 0x000B and length 3, and a walk at offset 0 moves on to 7.
  USHORT type = (USHORT)(Buffer[off] | (Buffer[off + 1] << 8));
  USHORT len = (USHORT)(Buffer[off + 2] | (Buffer[off + 3] << 8));
  if (Length - off - WDI_TLV_HEADER_SIZE < len) {
    *Malformed = TRUE;
    return FALSE;
  }
  Tlv->Type = type;
  Tlv->Length = len;
  Tlv->Value = Buffer + off + WDI_TLV_HEADER_SIZE;
  *Offset = off + WDI_TLV_HEADER_SIZE + len;
  return TRUE;
}

VOID WdiTlvWriteHeader(UCHAR* Out, USHORT Type, USHORT Length) {
  Out[0] = (UCHAR)Type;
  Out[1] = (UCHAR)(Type >> 8);
  Out[2] = (UCHAR)Length;
  Out[3] = (UCHAR)(Length >> 8);
}

NDIS_STATUS WdiParseRecord(PCWDI_MESSAGE_DESC Desc, ULONG BodyLength, const UCHAR* Body, PCWDI_ALLOCATOR Allocator,
                           PVOID Record) {
  if (Desc == nullptr || Allocator == nullptr || Record == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  NDIS_STATUS s = ParseInto(Desc, BodyLength, Body, Allocator, Record);
  // The caller owes no cleanup after a failed parse: partial allocations are freed and the record
  // is left zeroed.
  if (s != NDIS_STATUS_SUCCESS) CleanupInto(Desc, Allocator, Record);
  return s;
}

VOID WdiCleanupRecord(PCWDI_MESSAGE_DESC Desc, PCWDI_ALLOCATOR Allocator, PVOID Record) {
  if (Desc == nullptr || Allocator == nullptr || Record == nullptr) return;
  CleanupInto(Desc, Allocator, Record);
}

NDIS_STATUS WdiGenerateRecord(PCWDI_MESSAGE_DESC Desc, const VOID* Record, ULONG HeaderRoom,
                              PCWDI_ALLOCATOR Allocator, ULONG* Length, UCHAR** Buffer) {
  // Cleared before the parameter check so that the outputs given are defined on each failure path.
  if (Buffer) *Buffer = nullptr;
  if (Length) *Length = 0;
  if (Desc == nullptr || Record == nullptr || Allocator == nullptr || Length == nullptr || Buffer == nullptr) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  size_t body = 0;
  NDIS_STATUS s = SizeOf(Desc, Record, &body);
  if (s != NDIS_STATUS_SUCCESS) return s;
  if (body + HeaderRoom > 0x7FFFFFFFu) return NDIS_STATUS_INVALID_LENGTH;
  ULONG total = (ULONG)(body + HeaderRoom);
  // A message with no body and no header room still gets a block, so null can only mean failure;
  // the reported length stays 0.
  auto* out = static_cast<UCHAR*>(Allocator->Alloc(total == 0 ? 1 : total, Allocator->Context));
  if (out == nullptr) return NDIS_STATUS_RESOURCES;
  // The body needs no clearing, as WriteInto fills it completely. With 16 bytes of header room and
  // a single U32 field, the total is 24 and the value starts at byte 20.
  std::memset(out, 0, HeaderRoom);
  WriteInto(Desc, Record, out + HeaderRoom);
  *Buffer = out;
  *Length = total;
  return NDIS_STATUS_SUCCESS;
}

VOID WdiFreeGenerated(PCWDI_ALLOCATOR Allocator, UCHAR* Buffer) {
  if (Allocator != nullptr && Buffer != nullptr) Allocator->Free(Buffer);
}

NDIS_STATUS WdiParseMessage(ULONG MessageId, ULONG BodyLength, const UCHAR* Body, PCWDI_ALLOCATOR Allocator,
                            PVOID Record) {
  PCWDI_MESSAGE_DESC d = WdiFindMessage(MessageId);
  // Returns before the record is zeroed, so for an unknown id its contents are still the caller's.
  if (d == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
  return WdiParseRecord(d, BodyLength, Body, Allocator, Record);
}

VOID WdiCleanupMessage(ULONG MessageId, PCWDI_ALLOCATOR Allocator, PVOID Record) {
  // An unknown id yields a null descriptor, which WdiCleanupRecord ignores.
  WdiCleanupRecord(WdiFindMessage(MessageId), Allocator, Record);
}

NDIS_STATUS WdiGenerateMessage(ULONG MessageId, const VOID* Record, ULONG HeaderRoom, PCWDI_ALLOCATOR Allocator,
                               ULONG* Length, UCHAR** Buffer) {
  PCWDI_MESSAGE_DESC d = WdiFindMessage(MessageId);
  if (d == nullptr) {
    // WdiGenerateRecord is not reached for an unknown id, so its clearing of the outputs is
    // repeated here.
    if (Buffer) *Buffer = nullptr;
    if (Length) *Length = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  return WdiGenerateRecord(d, Record, HeaderRoom, Allocator, Length, Buffer);
}
