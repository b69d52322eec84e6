// The WDI message library: every known message round-trips; malformed bodies are refused without leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/wdi/wdi_messages.h"

namespace {

// An allocator that counts live blocks and can fail its n-th allocation.
struct CountingAllocator {
  // Blocks handed out and not yet freed. Reset sets it to 0 without freeing anything, so a test
  // resets before it allocates and expects 0 again at the end.
  static inline int live = 0;
  static inline int failAt = -1;  // allocation index that fails
  static inline int count = 0;
  static inline size_t bytes = 0;  // allocated since the reset
  // A failed attempt uses up an index too: with failAt 2 the first two calls succeed, the third
  // returns null and the fourth succeeds again. A failAt of -1 matches no index, since count
  // starts at 0. Blocks come zeroed, which FillField needs because it ORs marks into the present
  // word of nested records.
  static PVOID Alloc(ULONG size, PVOID) {
    if (count++ == failAt) return nullptr;
    live++;
    bytes += size;
    return std::calloc(1, size);
  }
  // Each call lowers live, a null pointer included, so the balance comes out at 0 when the library
  // frees each block once and passes nothing else.
  static VOID Free(PVOID p) {
    live--;
    std::free(p);
  }
  // Has to run while no block is live; a block freed afterwards would take live below 0.
  static void Reset(int fail = -1) {
    live = 0;
    failAt = fail;
    count = 0;
    bytes = 0;
  }
};
const WDI_ALLOCATOR kAllocator = {CountingAllocator::Alloc, CountingAllocator::Free, nullptr};

// Declared ahead because FillField and Fill call each other for nested records.
void Fill(PCWDI_MESSAGE_DESC desc, PVOID record, int seed);

// Fills field i of a record with a value derived from the seed (n bytes or elements for strings, arrays and lists),
// as a sender would, and marks it present.
void FillField(PCWDI_MESSAGE_DESC desc, ULONG i, PVOID record, int seed, ULONG n) {
  auto* base = static_cast<UCHAR*>(record);
  const WDI_FIELD_DESC& f = desc->Fields[i];
  switch (f.Kind) {
    case WDI_FIELD_U8: base[f.Offset] = (UCHAR)(seed + i); break;
    case WDI_FIELD_U16: { USHORT v = (USHORT)(0x1234 + seed + i); std::memcpy(base + f.Offset, &v, 2); break; }
    case WDI_FIELD_U32: { ULONG v = 0xA0000000u + seed * 16 + i; std::memcpy(base + f.Offset, &v, 4); break; }
    case WDI_FIELD_FIXED: for (ULONG k = 0; k < f.Size; k++) base[f.Offset + k] = (UCHAR)(k * 7 + seed); break;
    case WDI_FIELD_BYTES:
    case WDI_FIELD_ARRAY: {
      // For a byte string n is the length; for an array it counts elements, so 3 elements of 4
      // bytes take 12 bytes, while the count stored in the record stays 3.
      const ULONG bytes = f.Kind == WDI_FIELD_BYTES ? n : n * f.Size;
      // An empty value still gets a block of one byte. The field then has a non-null pointer and a
      // count of 0, which is how the tests build a value that is present but empty.
      auto* p = static_cast<UCHAR*>(kAllocator.Alloc(bytes == 0 ? 1 : bytes, nullptr));
      for (ULONG k = 0; k < bytes; k++) p[k] = (UCHAR)(k ^ seed);
      *reinterpret_cast<UCHAR**>(base + f.Offset) = p;
      *reinterpret_cast<ULONG*>(base + f.CountOffset) = n;
      break;
    }
    // A container lies inside its parent record, so it needs no block and no count, unlike a list,
    // whose records go into a separate block. The seed moves on so that nested values differ from
    // the parent's.
    case WDI_FIELD_CONTAINER: Fill(f.Nested, base + f.Offset, seed + 1); break;
    case WDI_FIELD_CONTAINER_LIST: {
      // The nested records lie one after another in a single block, RecordSize apart. With seed 5
      // two entries are filled from seeds 7 and 8, so entries swapped on the way would show.
      auto* p = static_cast<UCHAR*>(kAllocator.Alloc(n == 0 ? 1 : n * f.Nested->RecordSize, nullptr));
      for (ULONG k = 0; k < n; k++) Fill(f.Nested, p + k * f.Nested->RecordSize, seed + 2 + (int)k);
      *reinterpret_cast<UCHAR**>(base + f.Offset) = p;
      *reinterpret_cast<ULONG*>(base + f.CountOffset) = n;
      break;
    }
  }
  // Some records have no present word, and there is no bit to set for them. Otherwise the bit
  // comes from WdiPresentBit and not from the index, because the two can differ: the EAPOL id of
  // the add-patterns message is its third part and uses bit 4, not bit 2.
  if (desc->PresentOffset != WDI_NO_PRESENT_WORD) {
    *reinterpret_cast<ULONG*>(base + desc->PresentOffset) |= WdiPresentBit(desc, i);
  }
}

// Fills every field of a record: strings of 11 bytes (or their limit), 40 without a limit, arrays of 3, lists of 2.
void Fill(PCWDI_MESSAGE_DESC desc, PVOID record, int seed) {
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    // A MaxCount of 0 means no limit. A string limited to 6 gets 6 bytes, one limited to 32 gets
    // 11, and an unlimited one 40. Numbers, fixed fields and containers are handed the 2 as well,
    // which FillField ignores for them.
    const ULONG n = f.Kind == WDI_FIELD_BYTES ? (f.MaxCount ? std::min<ULONG>(f.MaxCount, 11) : 40)
                    : f.Kind == WDI_FIELD_ARRAY ? 3 : 2;
    FillField(desc, i, record, seed, n);
  }
}

// Frees the blocks of field i (as a clean-up would) before the test gives it other contents.
void ClearField(PCWDI_MESSAGE_DESC desc, ULONG i, PVOID record) {
  const WDI_FIELD_DESC& f = desc->Fields[i];
  auto* base = static_cast<UCHAR*>(record);
  // The nested records go first: the pointers to their own blocks lie inside the list's block and
  // would be lost with it.
  if (f.Kind == WDI_FIELD_CONTAINER_LIST) {
    auto* p = *reinterpret_cast<UCHAR**>(base + f.Offset);
    const ULONG n = *reinterpret_cast<ULONG*>(base + f.CountOffset);
    for (ULONG k = 0; k < n; k++) WdiCleanupRecord(f.Nested, &kAllocator, p + k * f.Nested->RecordSize);
  }
  // Fields without a block of their own are left as they are. Pointer and count are zeroed after
  // the free so that a later WdiCleanupRecord on the record does not free the block again. The
  // present bit stays; a caller that wants the field absent clears it itself.
  if (f.Kind == WDI_FIELD_BYTES || f.Kind == WDI_FIELD_ARRAY || f.Kind == WDI_FIELD_CONTAINER_LIST) {
    kAllocator.Free(*reinterpret_cast<PVOID*>(base + f.Offset));
    *reinterpret_cast<PVOID*>(base + f.Offset) = nullptr;
    *reinterpret_cast<ULONG*>(base + f.CountOffset) = 0;
  }
}

// Returns the message, its 16 header bytes included, as a copy and gives the library's buffer back
// at once, so live is the same after the call as before. A refusal is reported with EXPECT, since
// ASSERT cannot be used in a function that returns a value.
std::vector<UCHAR> Generate(PCWDI_MESSAGE_DESC desc, const VOID* record) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  EXPECT_EQ(WdiGenerateRecord(desc, record, WDI_MESSAGE_HEADER_SIZE, &kAllocator, &length, &buffer), 0);
  std::vector<UCHAR> out(buffer, buffer + length);
  WdiFreeGenerated(&kAllocator, buffer);
  return out;
}

TEST(WdiCodec, EveryKnownMessageRoundTrips) {
  ASSERT_GE(WdiMessageCount(), 20u);
  for (size_t m = 0; m < WdiMessageCount(); m++) {
    PCWDI_MESSAGE_DESC desc = WdiMessageAt(m);
    SCOPED_TRACE(desc->Name);
    // Finding the same descriptor by its id also rules out two messages with one id, as the lookup
    // could return just one of them.
    EXPECT_EQ(WdiFindMessage(desc->Id), desc);
    // Reset comes before Fill, whose blocks are counted in live until the clean-up at the end of
    // the round. The message index serves as the seed, so messages get different contents.
    CountingAllocator::Reset();
    std::vector<UCHAR> original(desc->RecordSize), parsed(desc->RecordSize);
    Fill(desc, original.data(), (int)m);
    std::vector<UCHAR> wire = Generate(desc, original.data());
    ASSERT_GE(wire.size(), WDI_MESSAGE_HEADER_SIZE);
    // Generation reserves the 16 header bytes and leaves them zero; the parse is given just the
    // body behind them.
    EXPECT_EQ(std::vector<UCHAR>(wire.begin(), wire.begin() + 16), std::vector<UCHAR>(16, 0));
    // Taken after Fill and Generate, so that the difference holds what the parse allocated and
    // nothing else. A body of 100 bytes may cost 1,600 at most.
    const size_t before = CountingAllocator::bytes;
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, parsed.data()), 0);
    EXPECT_LE(CountingAllocator::bytes - before, 16 * (wire.size() - 16)) << "allocation bounded by the body";
    EXPECT_EQ(Generate(desc, parsed.data()), wire);
    // Fixed parts of the record come back as they were.
    for (ULONG i = 0; i < desc->FieldCount; i++) {
      const WDI_FIELD_DESC& f = desc->Fields[i];
      // Just the fields stored in place can be compared byte by byte. Strings, arrays and lists
      // hold pointers that differ between the two records, and containers may hold such pointers
      // too; their contents are covered by the comparison of the two generated messages.
      if (f.Kind == WDI_FIELD_U32 || f.Kind == WDI_FIELD_U16 || f.Kind == WDI_FIELD_U8 || f.Kind == WDI_FIELD_FIXED) {
        ULONG width = f.Kind == WDI_FIELD_U32 ? 4 : f.Kind == WDI_FIELD_U16 ? 2 : f.Kind == WDI_FIELD_U8 ? 1 : f.Size;
        EXPECT_EQ(std::memcmp(original.data() + f.Offset, parsed.data() + f.Offset, width), 0) << i;
      }
    }
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
    // Clean-up does more than free blocks: it leaves the whole record zero, numbers and present
    // bits included.
    EXPECT_EQ(parsed, std::vector<UCHAR>(desc->RecordSize, 0));
    WdiCleanupRecord(desc, &kAllocator, original.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

// Two fields of one record on one TLV type would make generation write a duplicate that the parse refuses.
void ExpectDistinctTypes(PCWDI_MESSAGE_DESC desc) {
  // Types are compared within one record. The same type may occur in different records of one
  // message, as the MAC address does in both the ARP and the NS part of the offload message, so
  // the recursion checks nested records on their own.
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    for (ULONG j = i + 1; j < desc->FieldCount; j++) {
      EXPECT_NE(desc->Fields[i].TlvType, desc->Fields[j].TlvType) << desc->Name << " fields " << i << ", " << j;
    }
    if (desc->Fields[i].Nested != nullptr) ExpectDistinctTypes(desc->Fields[i].Nested);
  }
}
TEST(WdiCodec, EveryRecordHasOneTlvTypePerField) {
  for (size_t m = 0; m < WdiMessageCount(); m++) ExpectDistinctTypes(WdiMessageAt(m));
}

// Calls fn(message, field index) for every field of every message the library knows.
template <typename Fn>
void ForEachField(Fn fn) {
  // Visits the fields of the message's own record and does not go down into nested ones. A return
  // inside fn skips one field, and an ASSERT that fails there ends that field's check, not the
  // loop.
  for (size_t m = 0; m < WdiMessageCount(); m++) {
    for (ULONG i = 0; i < WdiMessageAt(m)->FieldCount; i++) fn(WdiMessageAt(m), i);
  }
}

// The limits of a message's own strings, arrays and lists: at the limit the record is generated and its message
// parses; one over, generation refuses it as the parse would. A required list may not be empty.
TEST(WdiCodec, GenerationRefusesWhatParseRefuses) {
  // Counted because the lambda passes over fields that have no limit; without the check at the
  // end, a library whose limits had vanished would pass with nothing tested.
  int limits = 0;
  ForEachField([&](PCWDI_MESSAGE_DESC desc, ULONG i) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    const bool counted = f.Kind == WDI_FIELD_BYTES || f.Kind == WDI_FIELD_ARRAY || f.Kind == WDI_FIELD_CONTAINER_LIST;
    // Two kinds of field go on: those with a MaxCount, and required lists, whose lower limit of
    // one entry matters even without a MaxCount.
    if (!counted || (f.MaxCount == 0 && !(f.Required && f.Kind == WDI_FIELD_CONTAINER_LIST))) return;
    // A limit of 32 is tried with 32 and 33. A required list without a limit is tried with 1 and
    // 0; a required list that has a limit is tried around that limit and not with 0.
    const std::vector<ULONG> counts = f.MaxCount != 0 ? std::vector<ULONG>{f.MaxCount, f.MaxCount + 1}
                                                      : std::vector<ULONG>{1, 0};
    for (ULONG n : counts) {
      SCOPED_TRACE(std::string(desc->Name) + " field " + std::to_string(i) + " count " + std::to_string(n));
      const bool allowed = f.MaxCount != 0 ? n <= f.MaxCount : n != 0;
      CountingAllocator::Reset();
      std::vector<UCHAR> record(desc->RecordSize), parsed(desc->RecordSize);
      Fill(desc, record.data(), 3);
      // The field has to be emptied between the two fills, or the blocks of the first would leak
      // and live would not return to 0. The other fields keep their valid contents, so a refusal
      // can be laid to field i.
      ClearField(desc, i, record.data());
      FillField(desc, i, record.data(), 5, n);
      // Both outputs start with values other than 0 and null, so the checks below prove that a
      // refused generation resets them.
      ULONG length = 1;
      UCHAR* buffer = reinterpret_cast<UCHAR*>(1);
      const NDIS_STATUS s = WdiGenerateRecord(desc, record.data(), 16, &kAllocator, &length, &buffer);
      if (allowed) {
        ASSERT_EQ(s, 0);
        EXPECT_EQ(WdiParseRecord(desc, length - 16, buffer + 16, &kAllocator, parsed.data()), 0);
        WdiCleanupRecord(desc, &kAllocator, parsed.data());
        WdiFreeGenerated(&kAllocator, buffer);
      } else {
        EXPECT_EQ(s, NDIS_STATUS_INVALID_DATA);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0u);
      }
      WdiCleanupRecord(desc, &kAllocator, record.data());
      EXPECT_EQ(CountingAllocator::live, 0);
      limits++;
    }
  });
  // Each field that takes part adds two rounds, so 16 stands for eight limited fields.
  EXPECT_GE(limits, 16);  // the key lists may be empty since they carry no count limit
}

// Limits inside nested records and values that cannot be written.
TEST(WdiCodec, GenerationRefusesNestedLimitsAndMissingValues) {
  CountingAllocator::Reset();
  std::vector<UCHAR> name(33, 'n');
  // The length is set to 33, one over what a scan accepts for an SSID. These records point at
  // local storage and not at blocks of the allocator, so they must not go through the clean-up.
  WDI_SSID_ENTRY ssid{name.data(), 33};
  WDI_SCAN_PARAMETERS scan{};
  scan.Ssids = &ssid;
  scan.SsidCount = 1;
  std::vector<UCHAR> key(65, 0x11);
  WDI_CIPHER_KEY cipher{};
  cipher.KeyMaterial = key.data();
  cipher.KeyMaterialLength = 65;
  WDI_CIPHER_KEYS_PARAMETERS keys{&cipher, 1};
  // A null pointer with a count above 0 says that data should be there and is not; the same holds
  // for the channel count of 2 below.
  WDI_IHV_EVENT_PARAMETERS ihv{nullptr, 5};
  WDI_SCAN_PARAMETERS channels{};
  channels.ChannelCount = 2;
  const struct {
    const char* what;
    ULONG id;
    const VOID* record;
  } cases[] = {
      {"SSID of 33 bytes in a scan's list", WDI_MSG_TASK_SCAN, &scan},
      {"key of 65 bytes in a key list", WDI_MSG_SET_ADD_CIPHER_KEYS, &keys},
      {"IHV data missing", WDI_MSG_INDICATION_IHV_EVENT, &ihv},
      {"channels missing", WDI_MSG_TASK_SCAN, &channels},
  };
  for (const auto& c : cases) {
    ULONG length = 1;
    UCHAR* buffer = reinterpret_cast<UCHAR*>(1);
    EXPECT_EQ(WdiGenerateMessage(c.id, c.record, 16, &kAllocator, &length, &buffer), NDIS_STATUS_INVALID_DATA)
        << c.what;
    EXPECT_EQ(buffer, nullptr) << c.what;
  }
  // The cases hold pointers to scan and keys, which in turn point at ssid and cipher, so lowering
  // the two lengths to 32 and 64 changes the first two cases in place. At the limit both must
  // pass, which shows that the length was the reason for the refusal.
  ssid.SsidLength = 32;
  cipher.KeyMaterialLength = 64;
  for (const auto& c : {cases[0], cases[1]}) {
    ULONG length = 0;
    UCHAR* buffer = nullptr;
    EXPECT_EQ(WdiGenerateMessage(c.id, c.record, 16, &kAllocator, &length, &buffer), 0) << c.what;
    WdiFreeGenerated(&kAllocator, buffer);
  }
  EXPECT_EQ(CountingAllocator::live, 0);
}

// An optional string or array sent empty is still sent: parse and generation keep it, and the regenerated message
// is the one that was parsed.
TEST(WdiCodec, EmptyOptionalStringsAndArraysRoundTrip) {
  int empties = 0;
  ForEachField([&](PCWDI_MESSAGE_DESC desc, ULONG i) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    // Required fields and lists are left out; the test is about values that may be absent, where
    // empty and absent have to stay apart on the wire.
    if (f.Required || (f.Kind != WDI_FIELD_BYTES && f.Kind != WDI_FIELD_ARRAY)) return;
    SCOPED_TRACE(std::string(desc->Name) + " field " + std::to_string(i));
    CountingAllocator::Reset();
    std::vector<UCHAR> record(desc->RecordSize), parsed(desc->RecordSize);
    Fill(desc, record.data(), 9);
    ClearField(desc, i, record.data());
    // An n of 0 gives a one-byte block, a stored count of 0 and the present bit: sent, but empty.
    FillField(desc, i, record.data(), 9, 0);
    std::vector<UCHAR> wire = Generate(desc, record.data());
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, parsed.data()), 0);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(parsed.data() + f.CountOffset), 0u);
    EXPECT_EQ(Generate(desc, parsed.data()), wire);
    // The empty TLV is there: without it the body is 4 bytes shorter.
    ClearField(desc, i, record.data());
    // Clearing the contents alone would leave the field marked as sent, so the bit is taken back
    // as well.
    if (desc->PresentOffset != WDI_NO_PRESENT_WORD) {
      *reinterpret_cast<ULONG*>(record.data() + desc->PresentOffset) &= ~WdiPresentBit(desc, i);
    }
    // An empty TLV is just its header, two bytes of type and two of length, hence the 4.
    EXPECT_EQ(Generate(desc, record.data()).size() + 4, wire.size());
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
    WdiCleanupRecord(desc, &kAllocator, record.data());
    EXPECT_EQ(CountingAllocator::live, 0);
    empties++;
  });
  EXPECT_GE(empties, 20);
}

// Raw TLV bytes.
struct Tlvs {
  std::vector<UCHAR> bytes;
  // Add states the true length of the value, so the TLV is well formed. A value must stay under
  // 65,536 bytes to fit the 16-bit length.
  Tlvs& Add(USHORT type, std::vector<UCHAR> value) {
    return AddRaw(type, (USHORT)value.size(), value);
  }
  // The length is stated apart from the value, so a test can claim more than is there: a length of
  // 7 with the six bytes of kMac makes a value that runs past the end. Returning the object itself
  // lets calls be chained.
  Tlvs& AddRaw(USHORT type, USHORT length, const std::vector<UCHAR>& value) {
    UCHAR h[4];
    WdiTlvWriteHeader(h, type, length);
    bytes.insert(bytes.end(), h, h + 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // A container is a TLV whose value is again a row of TLVs, so nesting copies the inner bytes as
  // they stand at that moment.
  Tlvs& Nest(USHORT type, const Tlvs& inner) { return Add(type, inner.bytes); }
};

const std::vector<UCHAR> kMac = {1, 2, 3, 4, 5, 6};

TEST(WdiCodec, MalformedBodiesAreRefusedWithoutLeaks) {
  Tlvs ssid33;
  ssid33.Add(WDI_TLV_SSID, std::vector<UCHAR>(33, 'a'));
  Tlvs ssidOk;
  ssidOk.Add(WDI_TLV_SSID, {'n', 'e', 't'});
  Tlvs many;
  // All 17 entries are well formed, so their number is the reason for the refusal.
  for (int i = 0; i < 17; i++) many.Nest(WDI_TLV_SSID_ENTRY, ssidOk);
  Tlvs truncatedNested;
  // The second entry is four bytes long and holds one header that claims 9 bytes of value, which
  // would lie past the end of its container. A good entry stands before it, so the parse meets the
  // bad one after a valid one.
  truncatedNested.Nest(WDI_TLV_SSID_ENTRY, ssidOk).AddRaw(WDI_TLV_SSID_ENTRY, 4, {0x0B, 0x00, 0x09, 0x00});
  const struct {
    const char* what;
    ULONG id;
    std::vector<UCHAR> body;
    NDIS_STATUS expected;
  } cases[] = {
      {"MAC alone", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, 0},
      {"half a header", WDI_MSG_TASK_DISCONNECT, {0x05, 0x00}, NDIS_STATUS_INVALID_DATA},
      {"value past the end", WDI_MSG_TASK_DISCONNECT, Tlvs().AddRaw(WDI_TLV_MAC_ADDRESS, 7, kMac).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"short MAC", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_MAC_ADDRESS, {1, 2, 3, 4, 5}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"duplicate MAC", WDI_MSG_TASK_DISCONNECT,
       Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, NDIS_STATUS_INVALID_DATA},
      {"missing MAC", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_DISCONNECT_REASON, {1, 0, 0, 0}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"unknown TLV skipped", WDI_MSG_TASK_DISCONNECT,
       Tlvs().Add(0x7777, {9, 9}).Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, 0},
      {"SSID of 33 bytes", WDI_MSG_TASK_SCAN, Tlvs().Nest(WDI_TLV_SSID_ENTRY, ssid33).bytes, NDIS_STATUS_INVALID_DATA},
      {"17 SSIDs", WDI_MSG_TASK_SCAN, many.bytes, NDIS_STATUS_INVALID_DATA},
      {"channel list of 6 bytes", WDI_MSG_TASK_SCAN, Tlvs().Add(WDI_TLV_CHANNEL_LIST, {1, 0, 0, 0, 6, 0}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"nested value past its container", WDI_MSG_TASK_SCAN, truncatedNested.bytes, NDIS_STATUS_INVALID_DATA},
      {"action frame without channel", WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED,
       Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).Add(WDI_TLV_ACTION_FRAME, {0xD0}).bytes, NDIS_STATUS_INVALID_DATA},
      {"empty body of a header-only message", WDI_MSG_TASK_OPEN, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingAllocator::Reset();
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(c.id);
    ASSERT_NE(desc, nullptr);
    // The record starts with 0xCC bytes, so an all-zero record after a refusal shows that the
    // parse wrote the whole of it and that the clean-up below finds no stray pointers in it.
    std::vector<UCHAR> record(desc->RecordSize, 0xCC);
    // A copy sized exactly so that ASan sees any read past the body.
    std::vector<UCHAR> body(c.body);
    // An empty body is passed as null with length 0, which the header-only message must accept.
    EXPECT_EQ(WdiParseRecord(desc, (ULONG)body.size(), body.empty() ? nullptr : body.data(), &kAllocator,
                             record.data()),
              c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(record, std::vector<UCHAR>(desc->RecordSize, 0));
    }
    WdiCleanupRecord(desc, &kAllocator, record.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
  // An id the library does not know is refused before the null record matters.
  EXPECT_EQ(WdiParseMessage(0xEE, 0, nullptr, &kAllocator, nullptr), NDIS_STATUS_NOT_SUPPORTED);
}

TEST(WdiCodec, WpsAndEncapsulationSwitchesComeFromTheirOwnTlvs) {
  CountingAllocator::Reset();
  WDI_WPS_ENABLED_PARAMETERS wps{};
  std::vector<UCHAR> wpsBody = Tlvs().Add(0x00F7, {1}).bytes;
  ASSERT_EQ(WdiParseMessage(WDI_MSG_SET_P2P_WPS_ENABLED, (ULONG)wpsBody.size(), wpsBody.data(), &kAllocator, &wps), 0);
  EXPECT_EQ(wps.WpsEnabled, 1);
  // Other TLVs between the two switches are skipped; each switch is one byte.
  WDI_ENCAPSULATION_OFFLOAD_PARAMETERS encap{};
  // The switches stand in reverse order, 0x00FE with 1 first and 0x00FD with 0 last. FirstSwitch
  // still reads 0 and SecondSwitch 1, so each is bound to its type and not to its position.
  std::vector<UCHAR> body = Tlvs().Add(0x00FE, {1}).Add(0x0010, {0, 0, 0, 0}).Add(0x00FD, {0}).bytes;
  ASSERT_EQ(WdiParseMessage(WDI_MSG_SET_ENCAPSULATION_OFFLOAD, (ULONG)body.size(), body.data(), &kAllocator, &encap),
            0);
  EXPECT_EQ(encap.FirstSwitch, 0);
  EXPECT_EQ(encap.SecondSwitch, 1);
  // A switch of two bytes is refused although its first byte alone would be a valid value: the
  // width has to match exactly.
  std::vector<UCHAR> wide = Tlvs().Add(0x00FD, {0, 1}).Add(0x00FE, {1}).bytes;
  EXPECT_EQ(WdiParseMessage(WDI_MSG_SET_ENCAPSULATION_OFFLOAD, (ULONG)wide.size(), wide.data(), &kAllocator, &encap),
            NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(CountingAllocator::live, 0);
}

// A body of 16,383 empty list entries is refused before anything is allocated: what a parse allocates is bounded by
// what the body holds.
TEST(WdiCodec, RefusedListAllocatesNothing) {
  Tlvs empty;
  // Each entry is a bare header of 4 bytes: 16,383 * 4 = 65,532. Were the list allocated from the
  // entry count, this small body would ask for 16,383 full records.
  for (int i = 0; i < 16383; i++) empty.AddRaw(WDI_TLV_BSS_ENTRY, 0, {});
  ASSERT_EQ(empty.bytes.size(), 65532u);
  CountingAllocator::Reset();
  WDI_BSS_LIST_PARAMETERS list;
  EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)empty.bytes.size(), empty.bytes.data(),
                            &kAllocator, &list),
            NDIS_STATUS_INVALID_DATA);
  // count also counts attempts that fail, so 0 means that the parse did not even ask for memory.
  EXPECT_EQ(CountingAllocator::count, 0);
  // One good entry among them changes nothing.
  Tlvs mixed;
  mixed.Nest(WDI_TLV_BSS_ENTRY, Tlvs().Add(WDI_TLV_BSSID, kMac));
  // 4,000 bytes of empty entries are 1,000 of them. The good entry comes first, so the parse has
  // to look beyond it before it allocates anything.
  mixed.bytes.insert(mixed.bytes.end(), empty.bytes.begin(), empty.bytes.begin() + 4000);
  EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)mixed.bytes.size(), mixed.bytes.data(),
                            &kAllocator, &list),
            NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(CountingAllocator::count, 0);
}

// A body in the library's field order comes back byte for byte, empty optional values included.
TEST(WdiCodec, ParsedBodiesRegenerateByteForByte) {
  Tlvs ssid;
  ssid.Add(WDI_TLV_SSID, {});
  const struct {
    const char* what;
    ULONG id;
    std::vector<UCHAR> body;
  } cases[] = {
      {"empty vendor IEs", WDI_MSG_TASK_P2P_DISCOVER,
       Tlvs().Add(WDI_TLV_DISCOVER_TYPE, {1, 0, 0, 0}).Add(WDI_TLV_SCAN_TYPE, {2, 0, 0, 0}).Add(WDI_TLV_VENDOR_IES, {})
           .bytes},
      {"empty channel list and an empty SSID", WDI_MSG_TASK_SCAN,
       Tlvs().Nest(WDI_TLV_SSID_ENTRY, ssid).Add(WDI_TLV_CHANNEL_LIST, {}).bytes},
      {"empty wake payload", WDI_MSG_INDICATION_WAKE_REASON,
       Tlvs().Add(WDI_TLV_WAKE_REASON, {7, 0, 0, 0}).Add(WDI_TLV_WAKE_PAYLOAD, {}).bytes},
      {"empty multicast list", WDI_MSG_SET_MULTICAST_LIST, Tlvs().Add(WDI_TLV_MULTICAST_ADDRESSES, {}).bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingAllocator::Reset();
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(c.id);
    std::vector<UCHAR> record(desc->RecordSize);
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)c.body.size(), c.body.data(), &kAllocator, record.data()), 0);
    std::vector<UCHAR> wire = Generate(desc, record.data());
    // The header is cut off, since the parse saw just the body. The body can match to the byte
    // because the cases list their TLVs in field order; a record does not remember the order in
    // which a parse met them.
    EXPECT_EQ(std::vector<UCHAR>(wire.begin() + 16, wire.end()), c.body);
    WdiCleanupRecord(desc, &kAllocator, record.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

TEST(WdiCodec, AllocationFailuresAnywhereLeaveNothingBehind) {
  Tlvs ssid;
  ssid.Add(WDI_TLV_SSID, {'a', 'b'});
  std::vector<UCHAR> body =
      Tlvs().Nest(WDI_TLV_SSID_ENTRY, ssid).Nest(WDI_TLV_SSID_ENTRY, ssid).Add(WDI_TLV_CHANNEL_LIST, {1, 0, 0, 0}).bytes;
  WDI_SCAN_PARAMETERS scan;
  // The failing index moves from the first allocation to the fourth. A round in which nothing
  // failed would return 0, so the parse of this body must make at least four. What was allocated
  // before the failure has to be gone on return, without a clean-up call.
  for (int fail = 0; fail < 4; fail++) {
    CountingAllocator::Reset(fail);
    EXPECT_EQ(WdiParseMessage(WDI_MSG_TASK_SCAN, (ULONG)body.size(), body.data(), &kAllocator, &scan),
              NDIS_STATUS_RESOURCES)
        << fail;
    EXPECT_EQ(CountingAllocator::live, 0) << fail;
  }
  CountingAllocator::Reset();
  ASSERT_EQ(WdiParseMessage(WDI_MSG_TASK_SCAN, (ULONG)body.size(), body.data(), &kAllocator, &scan), 0);
  EXPECT_EQ(scan.SsidCount, 2u);
  EXPECT_EQ(scan.Ssids[1].SsidLength, 2u);
  EXPECT_EQ(scan.ChannelCount, 1u);
  EXPECT_EQ(scan.Channels[0], 1u);
  EXPECT_EQ(scan.Present & 1u, 0u);  // no dwell time
  WdiCleanupMessage(WDI_MSG_TASK_SCAN, &kAllocator, &scan);
  EXPECT_EQ(CountingAllocator::live, 0);

  // A value too long for one TLV cannot be generated.
  WDI_IHV_EVENT_PARAMETERS big{nullptr, 0x10000};
  // 0x10000 is one more than the 16-bit length of a TLV can state, so the value is complete and
  // still cannot be written. The status differs from that of a broken count limit: invalid length,
  // not invalid data.
  std::vector<UCHAR> data(0x10000);
  big.Data = data.data();
  ULONG length = 1;
  UCHAR* buffer = reinterpret_cast<UCHAR*>(1);
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_IHV_EVENT, &big, 16, &kAllocator, &length, &buffer),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(buffer, nullptr);
  // The first allocation fails. The record below takes no blocks, so the failing one belongs to
  // the generation itself.
  CountingAllocator::Reset(0);
  WDI_RADIO_STATUS_PARAMETERS radio{0, 1, 1};
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_RADIO_STATUS, &radio, 16, &kAllocator, &length, &buffer),
            NDIS_STATUS_RESOURCES);
}

// The value of the TLV at `path` (a type per nesting level) in a body, or nothing.
std::optional<std::vector<UCHAR>> FindTlv(const UCHAR* body, ULONG length, std::vector<USHORT> path) {
  ULONG offset = 0;
  WDI_TLV_VIEW tlv;
  BOOLEAN malformed = FALSE;
  // The walk also ends at a malformed header, so a broken body looks the same as an absent TLV;
  // both fail the comparison with an expected value.
  while (WdiTlvNext(body, length, &offset, &tlv, &malformed)) {
    // The first TLV of the wanted type decides: the search goes down into it and does not come
    // back for a later one. In a list of entries just the first is therefore looked at.
    if (tlv.Type != path.front()) continue;
    if (path.size() == 1) return std::vector<UCHAR>(tlv.Value, tlv.Value + tlv.Length);
    // The rest of the path is searched inside the value: {WDI_TLV_CHANNEL_INFO, WDI_TLV_BAND_ID}
    // first finds the channel container and then looks for the band in its bytes. The path must
    // hold at least one type.
    return FindTlv(tlv.Value, tlv.Length, std::vector<USHORT>(path.begin() + 1, path.end()));
  }
  return std::nullopt;
}

// Builds the bytes by hand, lowest first, so that expected values do not pass through the library:
// 433300 is 0x00069C94 and gives {0x94, 0x9C, 0x06, 0x00}.
std::vector<UCHAR> Le32(ULONG v) { return {(UCHAR)v, (UCHAR)(v >> 8), (UCHAR)(v >> 16), (UCHAR)(v >> 24)}; }

// A field of a generated message: its TLV path and the value found there.
struct Field {
  // From the outermost container to the field itself.
  std::vector<USHORT> path;
  std::vector<UCHAR> value;
};
// Generates the message from the record: every field is at its TLV with its value, and a parse gives the record
// back (generated again byte for byte) without a leak.
void ExpectCarried(ULONG id, const VOID* record, const std::vector<Field>& fields) {
  PCWDI_MESSAGE_DESC desc = WdiFindMessage(id);
  ASSERT_NE(desc, nullptr) << id;
  SCOPED_TRACE(desc->Name);
  // The counters start over, so the caller must have no blocks of the allocator in its record.
  CountingAllocator::Reset();
  std::vector<UCHAR> wire = Generate(desc, record);
  const UCHAR* body = wire.data() + 16;
  const ULONG length = (ULONG)wire.size() - 16;
  // A TLV that is not found yields no value, which differs from each expected one, an empty one
  // included.
  for (const Field& f : fields) EXPECT_EQ(FindTlv(body, length, f.path), f.value) << f.path.back();
  std::vector<UCHAR> parsed(desc->RecordSize);
  ASSERT_EQ(WdiParseRecord(desc, length, body, &kAllocator, parsed.data()), 0);
  EXPECT_EQ(Generate(desc, parsed.data()), wire);
  WdiCleanupRecord(desc, &kAllocator, parsed.data());
  EXPECT_EQ(CountingAllocator::live, 0);
}

// Every message the driver's handlers send, built as they build it, carries every field they fill (found at its
// TLV with its value) and comes back from a parse as it was sent. The completions they send with a bare header
// have bodies the library reads as empty.
TEST(WdiCodec, MessagesOfTheDriversHandlersCarryEveryField) {
  const std::vector<UCHAR> peer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<UCHAR> frame = {0xD0, 0x00, 0x04, 0x09, 0x50, 0x6F, 0x9A};
  std::vector<UCHAR> ihv = {0xDD, 0x05, 0x00, 0x10, 0x18, 0x01, 0x02};
  WDI_ACTION_FRAME_RECEIVED_PARAMETERS action{};
  std::copy(peer.begin(), peer.end(), action.PeerMacAddress);
  // Number 149 and band 2 are expected on the wire although the first member is 0.
  action.Channel = {0, 149, 2};
  action.Frame = frame.data();
  action.FrameLength = (ULONG)frame.size();
  WDI_RADIO_STATUS_PARAMETERS radio{0, 1, 0};
  WDI_LINK_STATE_CHANGE_PARAMETERS link{};
  std::copy(peer.begin(), peer.end(), link.PeerMacAddress);
  link.TxLinkSpeedKbps = 433300;
  link.RxLinkSpeedKbps = 390000;
  link.LinkQuality = 87;
  WDI_ROAMING_NEEDED_PARAMETERS roaming{0, 0x00000004};
  WDI_IHV_EVENT_PARAMETERS event{ihv.data(), (ULONG)ihv.size()};
  WDI_STOP_AP_PARAMETERS stop{0, 1};
  // The top byte is set, so a field narrower than 32 bits would show.
  WDI_CAN_SUSTAIN_AP_PARAMETERS sustain{0, 0xFF000000};
  const struct {
    ULONG id;
    const VOID* record;
    std::vector<Field> fields;
  } messages[] = {
      {WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED, &action,
       {{{WDI_TLV_MAC_ADDRESS}, peer},
        {{WDI_TLV_CHANNEL_INFO, WDI_TLV_CHANNEL_NUMBER}, Le32(149)},
        {{WDI_TLV_CHANNEL_INFO, WDI_TLV_BAND_ID}, Le32(2)},
        {{WDI_TLV_ACTION_FRAME}, frame}}},
      {WDI_MSG_INDICATION_RADIO_STATUS, &radio, {{{WDI_TLV_HW_RADIO_STATE}, {1}}, {{WDI_TLV_SW_RADIO_STATE}, {0}}}},
      {WDI_MSG_INDICATION_LINK_STATE_CHANGE, &link,
       {{{WDI_TLV_MAC_ADDRESS}, peer},
        {{WDI_TLV_TX_LINK_SPEED}, Le32(433300)},
        {{WDI_TLV_RX_LINK_SPEED}, Le32(390000)},
        {{WDI_TLV_LINK_QUALITY}, Le32(87)}}},
      {WDI_MSG_INDICATION_ROAMING_NEEDED, &roaming, {{{WDI_TLV_ROAMING_REASON}, Le32(4)}}},
      {WDI_MSG_INDICATION_IHV_EVENT, &event, {{{WDI_TLV_IHV_DATA}, ihv}}},
      {WDI_MSG_INDICATION_STOP_AP, &stop, {{{WDI_TLV_STOP_AP_REASON}, Le32(1)}}},
      {WDI_MSG_INDICATION_CAN_SUSTAIN_AP, &sustain, {{{WDI_TLV_CAN_SUSTAIN_AP_REASON}, Le32(0xFF000000)}}},
  };
  for (const auto& m : messages) ExpectCarried(m.id, m.record, m.fields);
  for (ULONG id : {WDI_MSG_INDICATION_DISCONNECT_COMPLETE, WDI_MSG_INDICATION_SET_RADIO_STATE_COMPLETE,
                   WDI_MSG_INDICATION_SCAN_COMPLETE, WDI_MSG_INDICATION_P2P_DISCOVERY_COMPLETE,
                   WDI_MSG_INDICATION_DOT11_RESET_COMPLETE, WDI_MSG_INDICATION_CONNECT_COMPLETE,
                   WDI_MSG_INDICATION_DELETE_PORT_COMPLETE, WDI_MSG_INDICATION_START_AP_COMPLETE,
                   WDI_MSG_INDICATION_STOP_AP_COMPLETE,
                   WDI_MSG_INDICATION_CHANGE_OPERATION_MODE_COMPLETE, WDI_MSG_INDICATION_OPEN_COMPLETE,
                   WDI_MSG_INDICATION_CLOSE_COMPLETE, WDI_MSG_INDICATION_ROAM_COMPLETE,
                   WDI_MSG_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                   WDI_MSG_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE, WDI_MSG_INDICATION_FIRMWARE_STALLED}) {
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(id);
    ASSERT_NE(desc, nullptr) << id;
    // With no fields in the descriptor there is nothing to look up, so what remains to check is
    // that an empty body, null with length 0, is accepted.
    EXPECT_EQ(desc->FieldCount, 0u) << desc->Name;
    WDI_EMPTY_PARAMETERS empty;
    EXPECT_EQ(WdiParseRecord(desc, 0, nullptr, &kAllocator, &empty), 0) << desc->Name;
  }
}

// The messages of the port tasks and the port layer's MIC-failure indication, each with every field set: every
// field is found at its TLV with its value, and a parse gives the sender's record back (generated again byte for
// byte).
TEST(WdiCodec, PortTaskMessagesCarryEveryField) {
  const std::vector<UCHAR> mac = {0x02, 0x0A, 0x31, 0x00, 0x00, 0x41};
  WDI_CREATE_PORT_PARAMETERS create{0x2, 0x19, 3};
  WDI_DELETE_PORT_PARAMETERS del{0, 4};
  // The reason 0x0103 has two different bytes, so the expected {3, 1} pins down both the width of
  // two bytes and the order, low byte first.
  WDI_DISCONNECT_PARAMETERS disconnect{0x2, {}, 0x0103};
  std::copy(mac.begin(), mac.end(), disconnect.MacAddress);
  WDI_DOT11_RESET_PARAMETERS reset{0x2, 1, {}};
  std::copy(mac.begin(), mac.end(), reset.MacAddress);
  WDI_CREATE_PORT_COMPLETE_PARAMETERS complete{0, {}, 3};
  std::copy(mac.begin(), mac.end(), complete.MacAddress);
  WDI_TKIP_MIC_FAILURE_PARAMETERS mic{0, 2, {}, 1};
  std::copy(mac.begin(), mac.end(), mic.PeerMacAddress);
  // One type in place of a path, since none of these fields lies in a container. Within this test
  // the name hides the Field declared above.
  struct Field {
    USHORT tlv;
    std::vector<UCHAR> value;
  };
  const struct {
    ULONG id;
    const VOID* record;
    std::vector<Field> fields;
  } messages[] = {
      {WDI_MSG_TASK_CREATE_PORT, &create, {{WDI_TLV_OPERATION_MODE_MASK, Le32(0x19)}, {WDI_TLV_NDIS_PORT_NUMBER, Le32(3)}}},
      {WDI_MSG_TASK_DELETE_PORT, &del, {{WDI_TLV_PORT_NUMBER, {4, 0}}}},
      {WDI_MSG_TASK_DISCONNECT, &disconnect, {{WDI_TLV_MAC_ADDRESS, mac}, {WDI_TLV_DISCONNECT_REASON, {3, 1}}}},
      {WDI_MSG_TASK_DOT11_RESET, &reset, {{WDI_TLV_SET_DEFAULT_MIB, {1}}, {WDI_TLV_MAC_ADDRESS, mac}}},
      {WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, &complete, {{WDI_TLV_MAC_ADDRESS, mac}, {WDI_TLV_PORT_NUMBER, {3, 0}}}},
      {WDI_MSG_INDICATION_TKIP_MIC_FAILURE, &mic,
       {{WDI_TLV_KEY_ID, Le32(2)}, {WDI_TLV_MAC_ADDRESS, mac}, {WDI_TLV_DEFAULT_KEY, {1}}}},
  };
  for (const auto& m : messages) {
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(m.id);
    ASSERT_NE(desc, nullptr) << m.id;
    SCOPED_TRACE(desc->Name);
    // Counting the fields ties the table to the descriptor: a field added to the library's record
    // makes this fail until the table names it too.
    ASSERT_EQ(desc->FieldCount, m.fields.size()) << "every field of the record is checked";
    CountingAllocator::Reset();
    std::vector<UCHAR> wire = Generate(desc, m.record);
    const UCHAR* body = wire.data() + 16;
    const ULONG length = (ULONG)wire.size() - 16;
    for (const Field& f : m.fields) EXPECT_EQ(FindTlv(body, length, {f.tlv}), f.value) << f.tlv;
    std::vector<UCHAR> parsed(desc->RecordSize);
    ASSERT_EQ(WdiParseRecord(desc, length, body, &kAllocator, parsed.data()), 0);
    EXPECT_EQ(Generate(desc, parsed.data()), wire);
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

// The access point's association round trip (the request indicated with its device context, the platform's response
// task handing the context back, the completion, and the disassociation of a station), each with every field set.
TEST(WdiCodec, AccessPointAssociationMessagesCarryEveryField) {
  std::vector<UCHAR> mac = {0x02, 0x0A, 0x31, 0x00, 0x00, 0x42};
  std::vector<UCHAR> request = {0x01, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x61, 0x70};
  std::vector<UCHAR> context = {0x80, 0x01, 0x40, 0x00, 0x02, 0x0A, 0x31, 0x00, 0x00, 0x42};
  std::vector<UCHAR> ies = {0xDD, 0x04, 0x00, 0x50, 0xF2, 0x04};
  std::vector<UCHAR> response = {0x01, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x01, 0x82};
  std::vector<UCHAR> beacon = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x64, 0x00, 0x01, 0x00};
  std::vector<UCHAR> deauth = {0x02, 0x00};
  std::vector<UCHAR> disassoc = {0x08, 0x00};
  ULONG phys[1] = {7};
  // These are more bits than the four records have fields, nine at most. The marks without a field
  // must have no effect on what is generated.
  const ULONG all = 0xFFFFFFFFu;
  WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS received{};
  received.Present = all;
  std::copy(mac.begin(), mac.end(), received.PeerMacAddress);
  received.RequestFrame = request.data();
  received.RequestFrameLength = (ULONG)request.size();
  received.Reassociation = 1;
  // The same context bytes go out with the request and come back in the answer, so both messages
  // must carry them unchanged.
  received.DeviceContext = context.data();
  received.DeviceContextLength = (ULONG)context.size();
  WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
  answer.Present = all;
  std::copy(mac.begin(), mac.end(), answer.PeerMacAddress);
  answer.AcceptRequest = 1;
  answer.ReasonCode = 17;
  answer.ResponseIes = ies.data();
  answer.ResponseIesLength = (ULONG)ies.size();
  answer.Reassociation = 1;
  answer.P2pAssociationStatus = 3;
  answer.DeviceContext = context.data();
  answer.DeviceContextLength = (ULONG)context.size();
  WDI_AP_ASSOCIATION_RESPONSE_COMPLETE_PARAMETERS complete{};
  complete.Present = all;
  std::copy(mac.begin(), mac.end(), complete.PeerMacAddress);
  complete.ReassociationRequest = 1;
  complete.ReassociationResponse = 1;
  complete.AuthAlgorithm = 7;
  complete.UnicastCipher = 4;
  complete.MulticastCipher = 2;
  complete.ResponseFrame = response.data();
  complete.ResponseFrameLength = (ULONG)response.size();
  complete.BeaconFrame = beacon.data();
  complete.BeaconFrameLength = (ULONG)beacon.size();
  // A list with one element has the same bytes on the wire as a single 32-bit number, which is why
  // Le32(7) serves as the expected value.
  complete.ActivePhyTypes = phys;
  complete.ActivePhyTypeCount = 1;
  WDI_DISASSOCIATION_PARAMETERS gone{};
  gone.Present = all;
  std::copy(mac.begin(), mac.end(), gone.PeerMacAddress);
  // Here the reason is 32 bits wide, while the disconnect task sends two bytes under the same TLV
  // type. The width belongs to the field of the message, not to the type.
  gone.Reason = 13;
  gone.DeauthFrame = deauth.data();
  gone.DeauthFrameLength = (ULONG)deauth.size();
  gone.DisassociationFrame = disassoc.data();
  gone.DisassociationFrameLength = (ULONG)disassoc.size();
  struct Field {
    USHORT tlv;
    std::vector<UCHAR> value;
  };
  const struct {
    ULONG id;
    const VOID* record;
    std::vector<Field> fields;
  } messages[] = {
      {WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &received,
       {{WDI_TLV_MAC_ADDRESS, mac},
        {WDI_TLV_REQUEST_FRAME, request},
        {WDI_TLV_REASSOCIATION, {1}},
        {WDI_TLV_ASSOCIATION_DEVICE_CONTEXT, context}}},
      {WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE, &answer,
       {{WDI_TLV_MAC_ADDRESS, mac},
        {WDI_TLV_ACCEPT_REQUEST, {1}},
        {WDI_TLV_REASON_CODE, {17, 0}},
        {WDI_TLV_RESPONSE_IES, ies},
        {WDI_TLV_REASSOCIATION, {1}},
        {WDI_TLV_P2P_ASSOCIATION_STATUS, {3}},
        {WDI_TLV_ASSOCIATION_DEVICE_CONTEXT, context}}},
      {WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, &complete,
       {{WDI_TLV_MAC_ADDRESS, mac},
        {WDI_TLV_REASSOCIATION, {1}},
        {WDI_TLV_REASSOCIATION_RESPONSE, {1}},
        {WDI_TLV_AUTH_ALGORITHMS, Le32(7)},
        {WDI_TLV_UNICAST_CIPHERS, Le32(4)},
        {WDI_TLV_MULTICAST_CIPHERS, Le32(2)},
        {WDI_TLV_ASSOCIATION_RESPONSE_FRAME, response},
        {WDI_TLV_BEACON_FRAME, beacon},
        {WDI_TLV_ACTIVE_PHY_TYPE_LIST, Le32(7)}}},
      {WDI_MSG_INDICATION_DISASSOCIATION, &gone,
       {{WDI_TLV_MAC_ADDRESS, mac},
        {WDI_TLV_DISCONNECT_REASON, Le32(13)},
        {WDI_TLV_DEAUTH_FRAME, deauth},
        {WDI_TLV_DISASSOCIATION_FRAME, disassoc}}},
  };
  for (const auto& m : messages) {
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(m.id);
    ASSERT_NE(desc, nullptr) << m.id;
    SCOPED_TRACE(desc->Name);
    ASSERT_EQ(desc->FieldCount, m.fields.size()) << "every field of the record is checked";
    CountingAllocator::Reset();
    std::vector<UCHAR> wire = Generate(desc, m.record);
    const UCHAR* body = wire.data() + 16;
    const ULONG length = (ULONG)wire.size() - 16;
    for (const Field& f : m.fields) EXPECT_EQ(FindTlv(body, length, {f.tlv}), f.value) << f.tlv;
    std::vector<UCHAR> parsed(desc->RecordSize);
    ASSERT_EQ(WdiParseRecord(desc, length, body, &kAllocator, parsed.data()), 0);
    EXPECT_EQ(Generate(desc, parsed.data()), wire);
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

// The start-AP task with every field set, the group owner's start parameters included: each is found at its TLV
// (the presence bit of the group-start parameters is bit 0), and a parse gives the sender's record back. An SSID
// longer than 32 bytes and a beacon period of 0 still parse: the task refuses them with its own statuses.
TEST(WdiCodec, StartApTaskCarriesEveryField) {
  std::vector<UCHAR> ssid = {'v', 'k', '-', 's', 'o', 'f', 't', 'a', 'p'};
  std::vector<UCHAR> beaconIes = {0xDD, 0x03, 0x00, 0x50, 0xF2};
  std::vector<UCHAR> probeIes = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};
  ULONG auth[1] = {7}, mcast[1] = {4}, ucast[2] = {4, 2};
  WDI_START_AP_PARAMETERS start{};
  start.Present = 0xFFFFFFFFu;
  // Class 81 and channel 6 travel as one byte each inside the group-start container, unlike the
  // channel number 11 below, which takes four.
  start.GroupStart = {0, {'X', 'X', 0x04}, 81, 6};
  start.Ssid = ssid.data();
  start.SsidLength = (ULONG)ssid.size();
  start.BeaconPeriod = 200;
  start.ExcludeUnencrypted = 1;
  start.Support11b = 1;
  start.AuthAlgorithms = auth;
  start.AuthAlgorithmCount = 1;
  start.MulticastCiphers = mcast;
  start.MulticastCipherCount = 1;
  start.UnicastCiphers = ucast;
  start.UnicastCipherCount = 2;
  start.Channel = {0, 11, 1};
  start.BeaconIes = beaconIes.data();
  start.BeaconIesLength = (ULONG)beaconIes.size();
  start.ProbeResponseIes = probeIes.data();
  start.ProbeResponseIesLength = (ULONG)probeIes.size();
  start.HiddenNetwork = 1;
  // The two ciphers share one TLV, eight bytes with 4 before 2; the order of the array is kept.
  std::vector<UCHAR> both = Le32(4);
  for (UCHAR b : Le32(2)) both.push_back(b);
  ExpectCarried(WDI_MSG_TASK_START_AP, &start,
                {{{WDI_TLV_GROUP_START_PARAMETERS, WDI_TLV_COUNTRY_STRING}, {'X', 'X', 0x04}},
                 {{WDI_TLV_GROUP_START_PARAMETERS, WDI_TLV_OPERATING_CLASS}, {81}},
                 {{WDI_TLV_GROUP_START_PARAMETERS, WDI_TLV_OPERATING_CHANNEL_NUMBER}, {6}},
                 {{WDI_TLV_SSID}, ssid},
                 {{WDI_TLV_BEACON_PERIOD}, Le32(200)},
                 {{WDI_TLV_EXCLUDE_UNENCRYPTED}, {1}},
                 {{WDI_TLV_SUPPORT_11B}, {1}},
                 {{WDI_TLV_AUTH_ALGORITHMS}, Le32(7)},
                 {{WDI_TLV_MULTICAST_CIPHERS}, Le32(4)},
                 {{WDI_TLV_UNICAST_CIPHERS}, both},
                 {{WDI_TLV_CHANNEL_INFO, WDI_TLV_CHANNEL_NUMBER}, Le32(11)},
                 {{WDI_TLV_CHANNEL_INFO, WDI_TLV_BAND_ID}, Le32(1)},
                 {{WDI_TLV_BEACON_IES}, beaconIes},
                 {{WDI_TLV_PROBE_RESPONSE_IES}, probeIes},
                 {{WDI_TLV_HIDDEN_NETWORK}, {1}}});
  PCWDI_MESSAGE_DESC desc = WdiFindMessage(WDI_MSG_TASK_START_AP);
  ASSERT_NE(desc, nullptr);
  // The 15 paths above cover 12 fields: the group-start container accounts for three of them and
  // the channel for two, and the other ten fields have one each.
  EXPECT_EQ(desc->FieldCount, 12u) << "every field of the record is checked above";

  // The group-start parameters marked in bit 0 of the parsed record; a 40-byte SSID and a zero period come through.
  std::vector<UCHAR> longSsid(40, 'a');
  WDI_START_AP_PARAMETERS odd{};
  // Just the beacon period is marked. For a number the mark is what tells a period of 0 from none
  // at all, whereas the SSID, which has a pointer and a length, is written without one.
  odd.Present = WDI_START_AP_PRESENT_BEACON_PERIOD;
  odd.Ssid = longSsid.data();
  odd.SsidLength = 40;
  CountingAllocator::Reset();
  std::vector<UCHAR> wire = Generate(desc, &odd);
  WDI_START_AP_PARAMETERS parsed{};
  ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, &parsed), 0);
  EXPECT_EQ(parsed.SsidLength, 40u);
  EXPECT_EQ(parsed.Present & WDI_START_AP_PRESENT_BEACON_PERIOD, WDI_START_AP_PRESENT_BEACON_PERIOD);
  EXPECT_EQ(parsed.BeaconPeriod, 0u);
  EXPECT_EQ(parsed.Present & WDI_START_AP_PRESENT_GROUP_START, 0u);
  // The clean-up comes before parsed is used again, as it still owns the SSID of the earlier
  // parse.
  WdiCleanupRecord(desc, &kAllocator, &parsed);
  ASSERT_EQ(WdiParseRecord(desc, 0, nullptr, &kAllocator, &parsed), 0) << "every field is optional to the library";
  EXPECT_EQ(CountingAllocator::live, 0);
}

// A key of the add-keys property with every field set, each kind of key material included: the presence bits follow
// the fields, and parsing gives back every value.
TEST(WdiCodec, CipherKeyCarriesEveryField) {
  // Each kind of key gets its own fill byte, so key bytes that landed under another type would
  // show.
  std::vector<UCHAR> ccmp(16, 0xCC), tkip(16, 0x7C), mic(16, 0x31), bip(16, 0xB1), plain(13, 0x0E);
  WDI_CIPHER_KEY key{};
  // 0x3FF marks ten of the eleven fields; the key type is left unmarked and must be written anyway
  // because it is required. The parse then marks it, which gives 0x7FF.
  key.Present = 0x3FF;
  const UCHAR peer[6] = {0x02, 0, 0, 0, 0, 0x55};
  std::copy(peer, peer + 6, key.PeerMacAddress);
  key.KeyId = 2;
  const UCHAR rsc[6] = {1, 2, 3, 4, 5, 6};
  std::copy(rsc, rsc + 6, key.ReceiveSequenceCount);
  key.CcmpKey = ccmp.data();
  key.CcmpKeyLength = 16;
  // Two values of 16 bytes, the key and its MIC keys, travel in a container of their own, hence
  // the paths with three types below.
  key.TkipKey = {tkip.data(), 16, mic.data(), 16};
  key.BipKey = bip.data();
  key.BipKeyLength = 16;
  key.KeyMaterial = plain.data();
  key.KeyMaterialLength = 13;
  key.CipherAlgorithm = 4;
  key.Direction = 3;
  key.IsStatic = 1;
  key.KeyType = 1;
  WDI_CIPHER_KEYS_PARAMETERS keys{&key, 1};
  CountingAllocator::Reset();
  PCWDI_MESSAGE_DESC desc = WdiFindMessage(WDI_MSG_SET_ADD_CIPHER_KEYS);
  ASSERT_NE(desc, nullptr);
  std::vector<UCHAR> wire = Generate(desc, &keys);
  const UCHAR* body = wire.data() + 16;
  const ULONG length = (ULONG)wire.size() - 16;
  const struct {
    std::vector<USHORT> path;
    std::vector<UCHAR> value;
  } fields[] = {
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_MAC_ADDRESS}, std::vector<UCHAR>(peer, peer + 6)},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_ID}, Le32(2)},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_RECEIVE_SEQUENCE_COUNT}, std::vector<UCHAR>(rsc, rsc + 6)},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_CCMP_KEY}, ccmp},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_TKIP_KEY_INFO, WDI_TLV_TKIP_KEY}, tkip},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_TKIP_KEY_INFO, WDI_TLV_TKIP_MIC_KEYS}, mic},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_BIP_KEY}, bip},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_MATERIAL}, plain},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_CIPHER_ALGORITHM}, Le32(4)},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_DIRECTION}, Le32(3)},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_STATIC}, {1}},
      {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_TYPE}, Le32(1)},
  };
  for (const auto& f : fields) EXPECT_EQ(FindTlv(body, length, f.path), f.value) << f.path.back();
  WDI_CIPHER_KEYS_PARAMETERS parsed{};
  ASSERT_EQ(WdiParseRecord(desc, length, body, &kAllocator, &parsed), 0);
  ASSERT_EQ(parsed.KeyCount, 1u);
  // k refers into a block owned by parsed, so its last use has to come before the clean-up frees
  // that.
  const WDI_CIPHER_KEY& k = parsed.Keys[0];
  EXPECT_EQ(k.Present, 0x7FFu);  // the required key type is marked present as well
  EXPECT_EQ(std::vector<UCHAR>(k.TkipKey.MicKeys, k.TkipKey.MicKeys + k.TkipKey.MicKeysLength), mic);
  EXPECT_EQ(std::vector<UCHAR>(k.ReceiveSequenceCount, k.ReceiveSequenceCount + 6), std::vector<UCHAR>(rsc, rsc + 6));
  EXPECT_EQ(k.IsStatic, 1);
  // Present differs between the two records, 0x3FF and 0x7FF, and the bytes must not: the mark of
  // a required field changes nothing on the wire.
  EXPECT_EQ(Generate(desc, &parsed), wire);
  WdiCleanupRecord(desc, &kAllocator, &parsed);
  // Only the key type is required: a delete names the key by its id alone.
  WDI_CIPHER_KEY del{};
  del.Present = WDI_CIPHER_KEY_PRESENT_KEY_ID;
  del.KeyId = 1;
  WDI_CIPHER_KEYS_PARAMETERS dels{&del, 1};
  std::vector<UCHAR> delWire = Generate(WdiFindMessage(WDI_MSG_SET_DELETE_CIPHER_KEYS), &dels);
  // 16 bytes of message header, 4 for the container's header, and 8 each for the key id and the
  // key type: 36 in all. The key type is 0 here and still written.
  EXPECT_EQ(delWire.size(), 16u + 4 + (4 + 4) + (4 + 4));
  EXPECT_EQ(CountingAllocator::live, 0);
}

// The other messages of the key, exemption, multicast and filter properties, each with every field set: every
// field is found at its TLV with its value, and a parse gives the sender's record back.
TEST(WdiCodec, KeyAndFilterPropertyMessagesCarryEveryField) {
  WDI_PRIVACY_EXEMPTION_ENTRY entries[2] = {{0x888E, 1, 3}, {0x88B4, 2, 1}};
  WDI_PRIVACY_EXEMPTION_PARAMETERS exemptions{entries, 2};
  // An array goes out as the memory of its elements, so the expected value is a plain copy of
  // entries.
  std::vector<UCHAR> entryBytes(sizeof(entries));
  std::memcpy(entryBytes.data(), entries, sizeof(entries));
  std::vector<UCHAR> groups = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA, 0x33, 0x33, 0xFF, 0x00, 0x00, 0x02};
  // The count is in addresses of six bytes: 2 for the 12 bytes in groups.
  WDI_MULTICAST_LIST_PARAMETERS multicast{groups.data(), 2};
  const std::vector<UCHAR> peer = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x01};
  WDI_DEFAULT_KEY_ID_PARAMETERS def{0x2, 3, {}};  // bit 1: the peer address
  std::copy(peer.begin(), peer.end(), def.PeerMacAddress);
  WDI_U32_PARAMETER filter{0, 0x0000002F};
  std::vector<UCHAR> ccmp(16, 0x5C);
  WDI_CIPHER_KEY key{};
  // The key id is marked but left at 0, and the table expects Le32(0): a marked number is written
  // whatever its value. The key type is required and goes without a mark.
  key.Present = WDI_CIPHER_KEY_PRESENT_PEER | WDI_CIPHER_KEY_PRESENT_KEY_ID | WDI_CIPHER_KEY_PRESENT_CCMP |
                WDI_CIPHER_KEY_PRESENT_ALGORITHM;
  std::copy(peer.begin(), peer.end(), key.PeerMacAddress);
  key.CcmpKey = ccmp.data();
  key.CcmpKeyLength = 16;
  key.CipherAlgorithm = 4;
  key.KeyType = 1;
  WDI_CIPHER_KEYS_PARAMETERS dels{&key, 1};
  const struct {
    ULONG id;
    const VOID* record;
    std::vector<Field> fields;
  } messages[] = {
      {WDI_MSG_SET_PRIVACY_EXEMPTION_LIST, &exemptions, {{{WDI_TLV_EXEMPTION_ENTRIES}, entryBytes}}},
      {WDI_MSG_SET_MULTICAST_LIST, &multicast, {{{WDI_TLV_MULTICAST_ADDRESSES}, groups}}},
      {WDI_MSG_SET_DEFAULT_KEY_ID, &def, {{{WDI_TLV_KEY_ID}, Le32(3)}, {{WDI_TLV_MAC_ADDRESS}, peer}}},
      {WDI_MSG_SET_RECEIVE_PACKET_FILTER, &filter, {{{WDI_TLV_PACKET_FILTER}, Le32(0x2F)}}},
      {WDI_MSG_SET_DELETE_CIPHER_KEYS, &dels,
       {{{WDI_TLV_CIPHER_KEY, WDI_TLV_MAC_ADDRESS}, peer},
        {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_ID}, Le32(0)},
        {{WDI_TLV_CIPHER_KEY, WDI_TLV_CCMP_KEY}, ccmp},
        {{WDI_TLV_CIPHER_KEY, WDI_TLV_CIPHER_ALGORITHM}, Le32(4)},
        {{WDI_TLV_CIPHER_KEY, WDI_TLV_KEY_TYPE}, Le32(1)}}},
  };
  for (const auto& m : messages) ExpectCarried(m.id, m.record, m.fields);
  // A key list without keys is a body without TLVs, and parses as an empty list.
  WDI_CIPHER_KEYS_PARAMETERS none{nullptr, 0}, back{};
  std::vector<UCHAR> empty = Generate(WdiFindMessage(WDI_MSG_SET_ADD_CIPHER_KEYS), &none);
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(WdiParseMessage(WDI_MSG_SET_ADD_CIPHER_KEYS, 0, nullptr, &kAllocator, &back), 0);
  EXPECT_EQ(back.KeyCount, 0u);
}

TEST(WdiCodec, ReceiveCoalescingMessagesCarryEveryField) {
  std::vector<UCHAR> fields(96);
  // Steps of 7 make the 96 bytes differ from one another, so a shifted or cut value shows.
  for (size_t i = 0; i < fields.size(); i++) fields[i] = (UCHAR)(i * 7 + 1);
  WDI_RECEIVE_COALESCING_PARAMETERS set{0x6, 3, 0x44, 250, fields.data(), (ULONG)fields.size()};
  WDI_U32_PARAMETER clear{0, 3};
  // The match count is 64 bits wide.
  WDI_MATCH_COUNT_PARAMETERS count{0x3, 9, 0x0000000500000007ull};
  const struct {
    ULONG id;
    const VOID* record;
    std::vector<Field> fields;
  } messages[] = {
      {WDI_MSG_SET_RECEIVE_COALESCING, &set,
       {{{WDI_TLV_FILTER_ID}, Le32(3)},
        {{WDI_TLV_PACKET_FILTER}, Le32(0x44)},
        {{WDI_TLV_COALESCING_DELAY}, Le32(250)},
        {{WDI_TLV_COALESCING_FIELDS}, fields}}},
      {WDI_MSG_SET_CLEAR_RECEIVE_COALESCING, &clear, {{{WDI_TLV_FILTER_ID}, Le32(3)}}},
      {WDI_MSG_GET_RECEIVE_COALESCING_MATCH_COUNT, &count,
       {{{WDI_TLV_FILTER_ID}, Le32(9)}, {{WDI_TLV_MATCH_COUNT}, {7, 0, 0, 0, 5, 0, 0, 0}}}},
  };
  for (const auto& m : messages) ExpectCarried(m.id, m.record, m.fields);
}

// The protocol-offload message (the add property and the get answer) carries one part per kind, each with every
// field: one message can offload ARP, neighbour solicitation and the group-key rekey together, and a part that is
// not there is not written.
TEST(WdiCodec, ProtocolOffloadMessagesCarryEveryPartWithEveryField) {
  // Counts up from first, so bytes(4, 10) is {10, 11, 12, 13}. The starting values below are
  // spread out so that no two of the results are alike and an address in the wrong field shows.
  auto bytes = [](size_t n, UCHAR first) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (UCHAR)(first + i);
    return v;
  };
  const auto remote4 = bytes(4, 10), host4 = bytes(4, 20), mac = bytes(6, 0x30), remote6 = bytes(16, 0x40),
             solicited = bytes(16, 0x50), target1 = bytes(16, 0x60), target2 = bytes(16, 0x70), kck = bytes(16, 0x80),
             kek = bytes(16, 0x90);
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS all{};
  all.Present = WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_NS_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT;
  all.Arp.OffloadId = 0x21;
  std::copy(remote4.begin(), remote4.end(), all.Arp.RemoteIpv4Address);
  std::copy(host4.begin(), host4.end(), all.Arp.HostIpv4Address);
  std::copy(mac.begin(), mac.end(), all.Arp.MacAddress);
  all.Ns.OffloadId = 0x22;
  std::copy(remote6.begin(), remote6.end(), all.Ns.RemoteIpv6Address);
  std::copy(solicited.begin(), solicited.end(), all.Ns.SolicitedNodeIpv6Address);
  std::copy(target1.begin(), target1.end(), all.Ns.TargetIpv6Address1);
  std::copy(target2.begin(), target2.end(), all.Ns.TargetIpv6Address2);
  std::copy(mac.begin(), mac.end(), all.Ns.MacAddress);
  all.Rekey.OffloadId = 0x23;
  // Eight different bytes, expected in reverse from 8 down to 1: the counter goes out low byte
  // first and in full width.
  all.Rekey.KeyReplayCounter = 0x0102030405060708ull;
  std::copy(kck.begin(), kck.end(), all.Rekey.Kck);
  std::copy(kek.begin(), kek.end(), all.Rekey.Kek);
  const std::vector<Field> every = {
      {{WDI_TLV_ARP_OFFLOAD, WDI_TLV_OFFLOAD_ID}, Le32(0x21)},
      {{WDI_TLV_ARP_OFFLOAD, WDI_TLV_REMOTE_IPV4_ADDRESS}, remote4},
      {{WDI_TLV_ARP_OFFLOAD, WDI_TLV_HOST_IPV4_ADDRESS}, host4},
      {{WDI_TLV_ARP_OFFLOAD, WDI_TLV_MAC_ADDRESS}, mac},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_OFFLOAD_ID}, Le32(0x22)},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_REMOTE_IPV6_ADDRESS}, remote6},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_SOLICITED_NODE_IPV6_ADDRESS}, solicited},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_TARGET_IPV6_ADDRESS_1}, target1},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_TARGET_IPV6_ADDRESS_2}, target2},
      {{WDI_TLV_NS_OFFLOAD, WDI_TLV_MAC_ADDRESS}, mac},
      {{WDI_TLV_RSN_REKEY_OFFLOAD, WDI_TLV_OFFLOAD_ID}, Le32(0x23)},
      {{WDI_TLV_RSN_REKEY_OFFLOAD, WDI_TLV_KEY_REPLAY_COUNTER}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{WDI_TLV_RSN_REKEY_OFFLOAD, WDI_TLV_KCK}, kck},
      {{WDI_TLV_RSN_REKEY_OFFLOAD, WDI_TLV_KEK}, kek},
  };
  for (ULONG id : {WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, WDI_MSG_GET_PM_PROTOCOL_OFFLOAD}) {
    ExpectCarried(id, &all, every);
    // ARP and rekey without neighbour solicitation: the parse names exactly the two parts, with their values.
    WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS two = all, back{};
    // two is a copy of all, so its neighbour part still holds real values. Just the mark is gone,
    // which shows that the mark and not the contents decides whether a part is written.
    two.Present = WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT;
    CountingAllocator::Reset();
    const std::vector<UCHAR> wire = Generate(WdiFindMessage(id), &two);
    EXPECT_FALSE(FindTlv(wire.data() + 16, (ULONG)wire.size() - 16, {WDI_TLV_NS_OFFLOAD}).has_value());
    ASSERT_EQ(WdiParseMessage(id, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, &back), 0);
    EXPECT_EQ(back.Present, WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT);
    EXPECT_EQ(back.Arp.OffloadId, 0x21u);
    EXPECT_EQ(std::vector<UCHAR>(back.Arp.HostIpv4Address, back.Arp.HostIpv4Address + 4), host4);
    EXPECT_EQ(back.Rekey.OffloadId, 0x23u);
    EXPECT_EQ(back.Rekey.KeyReplayCounter, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<UCHAR>(back.Rekey.Kek, back.Rekey.Kek + 16), kek);
    // The part that was left out must read as zero after the parse: its id is 0 and not the 0x22
    // that the sender's record still held.
    EXPECT_EQ(back.Ns.OffloadId, 0u);
    WdiCleanupMessage(id, &kAllocator, &back);
  }
  // A part must be whole: an ARP part without its host address is refused.
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS back{};
  // The TLVs given are valid in themselves; just the host address is absent, so the refusal comes
  // from a required field inside the container.
  const auto partial = Tlvs().Nest(WDI_TLV_ARP_OFFLOAD, Tlvs()
                                                            .Add(WDI_TLV_OFFLOAD_ID, Le32(1))
                                                            .Add(WDI_TLV_REMOTE_IPV4_ADDRESS, remote4)
                                                            .Add(WDI_TLV_MAC_ADDRESS, mac));
  EXPECT_EQ(WdiParseMessage(WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, (ULONG)partial.bytes.size(), partial.bytes.data(),
                            &kAllocator, &back),
            NDIS_STATUS_INVALID_DATA);
}

// The add-patterns message names its parts by bits 0 (bitmap patterns), 1 (magic packet) and 4 (EAPOL
// request-identity): the EAPOL id travels and comes back under bit 4.
TEST(WdiCodec, AddPatternsMessageCarriesTheEapolRequestUnderBitFour) {
  std::vector<UCHAR> mask = {0x3F}, pattern = {1, 2, 3, 4, 5, 6};
  WDI_WOL_PATTERN bitmap{0, 7, mask.data(), (ULONG)mask.size(), pattern.data(), (ULONG)pattern.size()};
  WDI_WOL_PATTERN_PARAMETERS wol{};
  wol.Present = WDI_WOL_BITMAP_PRESENT | WDI_WOL_MAGIC_PRESENT | WDI_WOL_EAPOL_PRESENT;
  // 0x01 + 0x02 + 0x10; bits 2 and 3 belong to no part.
  EXPECT_EQ(wol.Present, 0x13u);
  wol.Patterns = &bitmap;
  wol.PatternCount = 1;
  wol.MagicPatternId = 8;
  wol.EapolPatternId = 9;
  ExpectCarried(WDI_MSG_SET_ADD_WOL_PATTERN, &wol,
                {{{WDI_TLV_WOL_PATTERN_ENTRY, WDI_TLV_PATTERN_ID}, Le32(7)},
                 {{WDI_TLV_WOL_PATTERN_ENTRY, WDI_TLV_PATTERN_MASK}, mask},
                 {{WDI_TLV_WOL_PATTERN_ENTRY, WDI_TLV_PATTERN}, pattern},
                 {{WDI_TLV_MAGIC_PATTERN_ID}, Le32(8)},
                 {{WDI_TLV_EAPOL_PATTERN_ID}, Le32(9)}});
  struct Case {
    ULONG present;  // what the sender marks
    bool eapol;     // the EAPOL id is written
  };
  // 0x4 would be the mark if bits followed the order of the parts, the EAPOL id being the third.
  // With it set the id 9 must not be written, and the parse returns no marks and an id of 0.
  for (const Case& c : {Case{WDI_WOL_EAPOL_PRESENT, true}, Case{0x4, false}}) {
    SCOPED_TRACE(c.present);
    WDI_WOL_PATTERN_PARAMETERS only{}, back{};
    only.Present = c.present;
    only.EapolPatternId = 9;
    CountingAllocator::Reset();
    const std::vector<UCHAR> wire = Generate(WdiFindMessage(WDI_MSG_SET_ADD_WOL_PATTERN), &only);
    EXPECT_EQ(FindTlv(wire.data() + 16, (ULONG)wire.size() - 16, {WDI_TLV_EAPOL_PATTERN_ID}).has_value(), c.eapol);
    ASSERT_EQ(WdiParseMessage(WDI_MSG_SET_ADD_WOL_PATTERN, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator,
                              &back),
              0);
    EXPECT_EQ(back.Present, c.eapol ? WDI_WOL_EAPOL_PRESENT : 0u);
    EXPECT_EQ(back.EapolPatternId, c.eapol ? 9u : 0u);
    WdiCleanupMessage(WDI_MSG_SET_ADD_WOL_PATTERN, &kAllocator, &back);
  }
}

// Every optional field of a record has a Present bit of its own.
TEST(WdiCodec, EveryFieldHasItsOwnPresentBit) {
  ForEachField([](PCWDI_MESSAGE_DESC desc, ULONG i) {
    const ULONG bit = WdiPresentBit(desc, i);
    // Clearing the lowest set bit leaves 0 when at most one is set: 0x10 & 0x0F is 0, while 0x14 &
    // 0x13 is 0x10. Zero passes this test too, so the next line rules it out.
    EXPECT_EQ(bit & (bit - 1), 0u) << desc->Name << " field " << i;
    EXPECT_NE(bit, 0u) << desc->Name << " field " << i;
    // Comparing with earlier fields is enough: each pair is met once, when its later field is
    // visited.
    for (ULONG j = 0; j < i; j++) EXPECT_NE(WdiPresentBit(desc, j), bit) << desc->Name << " fields " << j << ", " << i;
  });
}

TEST(WdiCodec, TlvFramingMatchesTheHandParsedForm) {
  // {u16 type, u16 length, value}, little-endian, as the hand parsers of the offload and WPS properties read it.
  WDI_ROAMING_NEEDED_PARAMETERS roaming{0, 0x01020304};
  CountingAllocator::Reset();
  std::vector<UCHAR> wire = Generate(WdiFindMessage(WDI_MSG_INDICATION_ROAMING_NEEDED), &roaming);
  const std::vector<UCHAR> body(wire.begin() + 16, wire.end());
  // The bytes are written out in full, so this checks the framing apart from the library's own TLV
  // reader, on which other tests rely through FindTlv: type 0x0012, length 4, then the reason
  // 0x01020304 from its lowest byte.
  EXPECT_EQ(body, (std::vector<UCHAR>{0x12, 0x00, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(CountingAllocator::live, 0);
}

}  // namespace

// The scan task and the BSS-entry-list indication with every field set: each value is on the wire under its TLV, and
// the parse gives every one back.
TEST(WdiCodec, ScanTaskAndBssEntryListCarryEveryField) {
  UCHAR ssid_a[] = {'n', 'e', 't'};
  WDI_SSID_ENTRY ssids[] = {{ssid_a, 3}};
  ULONG channels[] = {1, 6, 36};
  UCHAR ies[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
  WDI_SCAN_PARAMETERS scan{};
  // Ten bits, one for each field set below.
  scan.Present = 0x3FF;
  scan.DwellTime = 40;
  scan.Ssids = ssids;
  scan.SsidCount = 1;
  scan.Channels = channels;
  scan.ChannelCount = 3;
  scan.ScanTrigger = 4;
  scan.ScanType = 2;
  scan.PassiveDwellTime = 110;
  scan.MaximumScanTime = 9300;
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0E, 1};
  std::memcpy(scan.Bssid, bssid, 6);
  scan.Ies = ies;
  scan.IesLength = sizeof(ies);
  scan.RepeatScan = 1;
  UCHAR frame[] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x11, 0x04, 0, 1, 'x'};
  WDI_BSS_ENTRY entries[2] = {};
  for (int i = 0; i < 2; i++) {
    entries[i].Present = 0x3F;
    std::memcpy(entries[i].Bssid, bssid, 6);
    // The last byte becomes 1 or 2, which tells the entries apart after the parse.
    entries[i].Bssid[5] = (UCHAR)(i + 1);
    // A negative value is kept in an unsigned field: -50 is stored as 0xFFFFFFCE and read back
    // through a cast to LONG.
    entries[i].Rssi = (ULONG)(-50 - i);
    entries[i].LinkQuality = 80;
    entries[i].Channel = {0x3, (ULONG)(i == 0 ? 6 : 36), (ULONG)(i == 0 ? 1 : 2)};
    entries[i].ProbeResponse = frame;
    entries[i].ProbeResponseLength = sizeof(frame);
    entries[i].Beacon = frame;
    // One byte less than the probe response, as both point at the same frame; equal lengths would
    // hide an exchange of the two.
    entries[i].BeaconLength = sizeof(frame) - 1;
  }
  WDI_BSS_LIST_PARAMETERS list{entries, 2};
  CountingAllocator::Reset();
  {
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(WDI_MSG_TASK_SCAN);
    ASSERT_NE(desc, nullptr);
    std::vector<UCHAR> wire = Generate(desc, &scan);
    const UCHAR* body = wire.data() + 16;
    const ULONG length = (ULONG)wire.size() - 16;
    // The SSID and the channel list are not looked up on the wire here; the checks on the parsed
    // record cover them.
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_SCAN_DWELL_TIME}), Le32(40));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_SCAN_TRIGGER}), Le32(4));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_SCAN_TYPE}), Le32(2));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_PASSIVE_DWELL_TIME}), Le32(110));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_MAXIMUM_SCAN_TIME}), Le32(9300));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_BSSID}), std::vector<UCHAR>(bssid, bssid + 6));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_SCAN_IES}), std::vector<UCHAR>(ies, ies + sizeof(ies)));
    EXPECT_EQ(FindTlv(body, length, {WDI_TLV_REPEAT_SCAN}), std::vector<UCHAR>{1});
    WDI_SCAN_PARAMETERS parsed{};
    ASSERT_EQ(WdiParseRecord(desc, length, body, &kAllocator, &parsed), 0);
    EXPECT_EQ(parsed.DwellTime, 40u);
    ASSERT_EQ(parsed.SsidCount, 1u);
    // The SSID has no terminator, so the string is built from the pointer and the length.
    EXPECT_EQ(std::string((const char*)parsed.Ssids[0].Ssid, parsed.Ssids[0].SsidLength), "net");
    ASSERT_EQ(parsed.ChannelCount, 3u);
    EXPECT_EQ(std::vector<ULONG>(parsed.Channels, parsed.Channels + 3), std::vector<ULONG>({1, 6, 36}));
    EXPECT_EQ(parsed.ScanTrigger, 4u);
    EXPECT_EQ(parsed.ScanType, 2u);
    EXPECT_EQ(parsed.PassiveDwellTime, 110u);
    EXPECT_EQ(parsed.MaximumScanTime, 9300u);
    EXPECT_EQ(std::memcmp(parsed.Bssid, bssid, 6), 0);
    ASSERT_EQ(parsed.IesLength, sizeof(ies));
    EXPECT_EQ(std::memcmp(parsed.Ies, ies, sizeof(ies)), 0);
    EXPECT_EQ(parsed.RepeatScan, 1u);
    EXPECT_EQ(Generate(desc, &parsed), wire);
    WdiCleanupRecord(desc, &kAllocator, &parsed);
  }
  {
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST);
    ASSERT_NE(desc, nullptr);
    std::vector<UCHAR> wire = Generate(desc, &list);
    WDI_BSS_LIST_PARAMETERS parsed{};
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, &parsed), 0);
    ASSERT_EQ(parsed.EntryCount, 2u);
    for (int i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      const WDI_BSS_ENTRY& e = parsed.Entries[i];
      EXPECT_EQ(e.Bssid[5], (UCHAR)(i + 1));
      EXPECT_EQ((LONG)e.Rssi, -50 - i);
      EXPECT_EQ(e.LinkQuality, 80u);
      EXPECT_EQ(e.Channel.ChannelNumber, i == 0 ? 6u : 36u);
      EXPECT_EQ(e.Channel.BandId, i == 0 ? 1u : 2u);
      EXPECT_EQ(std::vector<UCHAR>(e.ProbeResponse, e.ProbeResponse + e.ProbeResponseLength),
                std::vector<UCHAR>(frame, frame + sizeof(frame)));
      EXPECT_EQ(std::vector<UCHAR>(e.Beacon, e.Beacon + e.BeaconLength),
                std::vector<UCHAR>(frame, frame + sizeof(frame) - 1));
    }
    EXPECT_EQ(Generate(desc, &parsed), wire);
    WdiCleanupRecord(desc, &kAllocator, &parsed);
  }
  EXPECT_EQ(CountingAllocator::live, 0);
}

namespace {

// The connect task (the roam has its shape) with every field set, a candidate with its own elements among them: the
// parse gives every value back, and an SSID longer than 32 bytes passes the connect's list (the driver skips it)
// while the scan's list refuses it.
TEST(WdiCodec, ConnectTaskCarriesEveryField) {
  UCHAR name[40];
  std::memset(name, 'n', sizeof(name));
  // Both names use the same 40 bytes of 'n', so the lengths 33 and 7 are what tells them apart. 33
  // is one over the 32 that the scan accepts.
  WDI_SSID_ENTRY ssids[2] = {{name, 33}, {name, 7}};
  // Two addresses of six bytes each; HessidCount counts addresses, so the comparison below reads 6
  // * 2 bytes.
  UCHAR hessids[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  UCHAR assocParams[] = {0x30, 0x02, 0x01, 0x00};
  UCHAR extra[] = {0xDD, 0x01, 0x07};
  ULONG phys[] = {3, 7};
  ULONG auth[] = {1, 7}, mcast[] = {4}, ucast[] = {4, 2};
  UCHAR frame[] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x11, 0x04, 0, 1, 'x'};
  UCHAR assocIes[] = {0xDD, 1, 9}, mdie[] = {54, 3, 1, 2, 3}, ftAuth[] = {55, 1, 1}, ftAssoc[] = {55, 1, 2};
  WDI_BSS_ENTRY candidate{};
  candidate.Present = 0x3FF;
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0B, 1};
  std::memcpy(candidate.Bssid, bssid, 6);
  candidate.Rssi = (ULONG)-48;
  candidate.LinkQuality = 70;
  candidate.Channel = {0x3, 44, 2};
  candidate.ProbeResponse = frame;
  candidate.ProbeResponseLength = sizeof(frame);
  candidate.Beacon = frame;
  candidate.BeaconLength = sizeof(frame) - 2;
  candidate.AssocRequestIes = assocIes;
  candidate.AssocRequestIesLength = sizeof(assocIes);
  candidate.MobilityDomainIe = mdie;
  candidate.MobilityDomainIeLength = sizeof(mdie);
  candidate.FtElements = {0x3, ftAuth, sizeof(ftAuth), ftAssoc, sizeof(ftAssoc)};
  for (int i = 0; i < 16; i++) candidate.Pmkid[i] = (UCHAR)(0xA0 + i);
  WDI_CONNECT_PARAMETERS connect{};
  connect.Present = 0x3FF;
  // 0x3F sets six bits, one for each of the six settings after it.
  connect.Settings = {0x3F, 1, 1, 1, 1, 1, 3};
  connect.AssociationParameters = assocParams;
  connect.AssociationParametersLength = sizeof(assocParams);
  connect.PhyIds = phys;
  connect.PhyIdCount = 2;
  connect.Ssids = ssids;
  connect.SsidCount = 2;
  connect.Hessids = hessids;
  connect.HessidCount = 2;
  connect.ExtraAssociationIes = extra;
  connect.ExtraAssociationIesLength = sizeof(extra);
  connect.AuthAlgorithms = auth;
  connect.AuthAlgorithmCount = 2;
  connect.MulticastCiphers = mcast;
  connect.MulticastCipherCount = 1;
  connect.UnicastCiphers = ucast;
  connect.UnicastCipherCount = 2;
  connect.Candidates = &candidate;
  connect.CandidateCount = 1;
  CountingAllocator::Reset();
  // One record serves both messages, so they must share the record type. The counters are not
  // reset between the rounds, so a block left by the first would still show in the last check.
  for (ULONG id : {WDI_MSG_TASK_CONNECT, WDI_MSG_TASK_ROAM}) {
    SCOPED_TRACE(id);
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(id);
    ASSERT_NE(desc, nullptr);
    std::vector<UCHAR> wire = Generate(desc, &connect);
    WDI_CONNECT_PARAMETERS p{};
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, &p), 0);
    EXPECT_EQ(p.Present & (WDI_CONNECT_PRESENT_ASSOCIATION_PARAMETERS | WDI_CONNECT_PRESENT_PHY_LIST),
              WDI_CONNECT_PRESENT_ASSOCIATION_PARAMETERS | WDI_CONNECT_PRESENT_PHY_LIST);
    EXPECT_EQ(p.Settings.ExcludeUnencrypted, 1);
    EXPECT_EQ(p.Settings.MfpEnabled, 1);
    EXPECT_EQ(p.Settings.HostFipsMode, 1);
    EXPECT_EQ(p.Settings.RoamRequest, 1u);
    EXPECT_EQ(p.Settings.BssTransitionSupported, 1);
    EXPECT_EQ(p.Settings.AccessNetworkType, 3);
    EXPECT_EQ(std::vector<UCHAR>(p.AssociationParameters, p.AssociationParameters + p.AssociationParametersLength),
              std::vector<UCHAR>(assocParams, assocParams + sizeof(assocParams)));
    EXPECT_EQ(std::vector<ULONG>(p.PhyIds, p.PhyIds + p.PhyIdCount), std::vector<ULONG>({3, 7}));
    ASSERT_EQ(p.SsidCount, 2u);
    EXPECT_EQ(p.Ssids[0].SsidLength, 33u);
    EXPECT_EQ(p.Ssids[1].SsidLength, 7u);
    EXPECT_EQ(std::vector<UCHAR>(p.Hessids, p.Hessids + 6 * p.HessidCount),
              std::vector<UCHAR>(hessids, hessids + 12));
    EXPECT_EQ(p.ExtraAssociationIesLength, sizeof(extra));
    EXPECT_EQ(std::vector<ULONG>(p.AuthAlgorithms, p.AuthAlgorithms + p.AuthAlgorithmCount), std::vector<ULONG>({1, 7}));
    EXPECT_EQ(std::vector<ULONG>(p.MulticastCiphers, p.MulticastCiphers + p.MulticastCipherCount),
              std::vector<ULONG>({4}));
    EXPECT_EQ(std::vector<ULONG>(p.UnicastCiphers, p.UnicastCiphers + p.UnicastCipherCount),
              std::vector<ULONG>({4, 2}));
    ASSERT_EQ(p.CandidateCount, 1u);
    const WDI_BSS_ENTRY& c = p.Candidates[0];
    EXPECT_EQ(c.Present, 0x3FFu);
    EXPECT_EQ(std::memcmp(c.Bssid, bssid, 6), 0);
    EXPECT_EQ((LONG)c.Rssi, -48);
    EXPECT_EQ(c.Channel.ChannelNumber, 44u);
    EXPECT_EQ(c.Channel.BandId, 2u);
    EXPECT_EQ(c.BeaconLength, sizeof(frame) - 2);
    EXPECT_EQ(std::vector<UCHAR>(c.AssocRequestIes, c.AssocRequestIes + c.AssocRequestIesLength),
              std::vector<UCHAR>(assocIes, assocIes + sizeof(assocIes)));
    EXPECT_EQ(std::vector<UCHAR>(c.MobilityDomainIe, c.MobilityDomainIe + c.MobilityDomainIeLength),
              std::vector<UCHAR>(mdie, mdie + sizeof(mdie)));
    EXPECT_EQ(std::vector<UCHAR>(c.FtElements.AuthIes, c.FtElements.AuthIes + c.FtElements.AuthIesLength),
              std::vector<UCHAR>(ftAuth, ftAuth + sizeof(ftAuth)));
    EXPECT_EQ(std::vector<UCHAR>(c.FtElements.AssocIes, c.FtElements.AssocIes + c.FtElements.AssocIesLength),
              std::vector<UCHAR>(ftAssoc, ftAssoc + sizeof(ftAssoc)));
    EXPECT_EQ(std::memcmp(c.Pmkid, candidate.Pmkid, 16), 0);
    EXPECT_EQ(Generate(desc, &p), wire);
    WdiCleanupRecord(desc, &kAllocator, &p);
  }
  // The settings are required: a connect without them is malformed.
  WDI_CONNECT_PARAMETERS empty{};
  // A zeroed record still gives a body, because the required settings are written even without
  // marks; hence more than the 16 header bytes. The parse below gets an empty body instead, and
  // there nothing stands in for them.
  std::vector<UCHAR> none = Generate(WdiFindMessage(WDI_MSG_TASK_CONNECT), &empty);
  EXPECT_GT(none.size(), 16u);
  EXPECT_EQ(WdiParseMessage(WDI_MSG_TASK_CONNECT, 0, nullptr, &kAllocator, &empty), NDIS_STATUS_INVALID_DATA);
  WDI_SCAN_PARAMETERS scan{};
  scan.Ssids = ssids;
  // Just the entry with 33 bytes is passed to the scan; the 7-byte one would be within its limit.
  scan.SsidCount = 1;
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_TASK_SCAN, &scan, 16, &kAllocator, &length, &buffer), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(CountingAllocator::live, 0);
}

// The association result with every field set comes back whole.
TEST(WdiCodec, AssociationResultCarriesEveryField) {
  UCHAR beacon[] = {0, 4, 'v', 'k', '-', 'a'}, request[] = {0x00, 0x00, 1, 2}, response[] = {0x10, 0x00, 3};
  UCHAR auth[] = {0xB0, 0, 9};
  ULONG phys[] = {4, 7};
  WDI_ASSOCIATION_RESULT_PARAMETERS r{};
  // 19 bits for the 19 fields filled below.
  r.Present = 0x7FFFF;
  const UCHAR peer[6] = {0x02, 0, 0, 0, 0x0B, 1};
  std::memcpy(r.PeerMacAddress, peer, 6);
  r.AssociationStatus = 0;
  r.BeaconIes = beacon;
  r.BeaconIesLength = sizeof(beacon);
  r.RequestFrame = request;
  r.RequestFrameLength = sizeof(request);
  r.ResponseFrame = response;
  r.ResponseFrameLength = sizeof(response);
  r.AuthAlgorithm = 7;
  r.UnicastCipher = 4;
  r.MulticastCipher = 4;
  r.StatusCode = 17;
  r.MulticastMgmtCipher = 6;
  r.FourAddressSupported = 1;
  r.PortAuthorized = 1;
  r.QosProtocolFlags = 3;
  r.DsInfo = 2;
  r.Reassociation = 1;
  r.ComebackTime = 500;
  r.BandId = 2;
  r.AuthResponseFrame = auth;
  r.AuthResponseFrameLength = sizeof(auth);
  r.ActivePhyTypes = phys;
  r.ActivePhyTypeCount = 2;
  CountingAllocator::Reset();
  PCWDI_MESSAGE_DESC desc = WdiFindMessage(WDI_MSG_INDICATION_ASSOCIATION_RESULT);
  ASSERT_NE(desc, nullptr);
  std::vector<UCHAR> wire = Generate(desc, &r);
  WDI_ASSOCIATION_RESULT_PARAMETERS p{};
  ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, &p), 0);
  EXPECT_EQ(std::memcmp(p.PeerMacAddress, peer, 6), 0);
  // For the frames and elements the lengths are checked here; their bytes are covered by the
  // second Generate, which has to reproduce the whole message. The same comparison covers the
  // association status, which has no check of its own.
  EXPECT_EQ(p.BeaconIesLength, sizeof(beacon));
  EXPECT_EQ(p.RequestFrameLength, sizeof(request));
  EXPECT_EQ(p.ResponseFrameLength, sizeof(response));
  EXPECT_EQ(p.AuthAlgorithm, 7u);
  EXPECT_EQ(p.UnicastCipher, 4u);
  EXPECT_EQ(p.MulticastCipher, 4u);
  EXPECT_EQ(p.StatusCode, 17u);
  EXPECT_EQ(p.MulticastMgmtCipher, 6u);
  EXPECT_EQ(p.FourAddressSupported, 1);
  EXPECT_EQ(p.PortAuthorized, 1);
  EXPECT_EQ(p.QosProtocolFlags, 3);
  EXPECT_EQ(p.DsInfo, 2u);
  EXPECT_EQ(p.Reassociation, 1);
  EXPECT_EQ(p.ComebackTime, 500u);
  EXPECT_EQ(p.BandId, 2u);
  EXPECT_EQ(p.AuthResponseFrameLength, sizeof(auth));
  EXPECT_EQ(std::vector<ULONG>(p.ActivePhyTypes, p.ActivePhyTypes + p.ActivePhyTypeCount), std::vector<ULONG>({4, 7}));
  EXPECT_EQ(Generate(desc, &p), wire);
  WdiCleanupRecord(desc, &kAllocator, &p);
  EXPECT_EQ(CountingAllocator::live, 0);
}

}  // namespace

// The fast-transition exchange and the neighbour report, each with every field set: the station's request for
// reassociation parameters, the platform's answer (status, target and three elements) and the neighbour entries.
TEST(WdiCodec, FastTransitionAndNeighbourReportMessagesCarryEveryField) {
  const std::vector<UCHAR> bssid = {0x02, 0, 0, 0, 0x0B, 7}, mdie = {54, 3, 0x34, 0x12, 1};
  std::vector<UCHAR> ftie = {55, 4, 1, 2, 3, 4}, rsn = {48, 2, 1, 0}, req = {0, 0, 1, 0, 0, 0, 48}, resp = {2, 0, 2};
  // The record takes a pointer to writable bytes, which the const mdie does not give; the copy is
  // used by both messages.
  std::vector<UCHAR> md = mdie;
  WDI_FT_CANDIDATE candidate{};
  candidate.Present = 0x3;
  std::copy(bssid.begin(), bssid.end(), candidate.Bssid);
  candidate.MobilityDomainIe = md.data();
  candidate.MobilityDomainIeLength = (ULONG)md.size();
  // Three marks: the candidate list and the two frame bodies.
  WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS needed{0x7, &candidate, 1, req.data(), (ULONG)req.size(), resp.data(),
                                               (ULONG)resp.size()};
  WDI_FT_PARAMETERS answer{};
  answer.Present = 0x1F;
  answer.Status = 0xC0000001;
  std::copy(bssid.begin(), bssid.end(), answer.Bssid);
  answer.MobilityDomainIe = md.data();
  answer.MobilityDomainIeLength = (ULONG)md.size();
  answer.FastTransitionIe = ftie.data();
  answer.FastTransitionIeLength = (ULONG)ftie.size();
  answer.RsnIe = rsn.data();
  answer.RsnIeLength = (ULONG)rsn.size();
  WDI_NEIGHBOR_ENTRY entries[2] = {};
  for (ULONG i = 0; i < 2; i++) {
    entries[i].Present = 0x3;
    std::copy(bssid.begin(), bssid.end(), entries[i].Bssid);
    // The entries differ in the channel alone. FindTlv stops at the first entry, so the table can
    // name just 36; the 149 of the second is covered by the byte comparison after the parse.
    entries[i].ChannelNumber = i == 0 ? 36 : 149;
  }
  WDI_NEIGHBOR_REPORT_PARAMETERS report{entries, 2};
  ExpectCarried(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, &needed,
                {{{WDI_TLV_BSS_ENTRY, WDI_TLV_BSSID}, bssid},
                 {{WDI_TLV_BSS_ENTRY, WDI_TLV_MOBILITY_DOMAIN_IE}, mdie},
                 {{WDI_TLV_FT_AUTH_REQUEST_BODY}, req},
                 {{WDI_TLV_FT_AUTH_RESPONSE_BODY}, resp}});
  ExpectCarried(WDI_MSG_SET_FAST_BSS_TRANSITION_PARAMETERS, &answer,
                {{{WDI_TLV_FT_PARAMETERS_STATUS}, Le32(0xC0000001)},
                 {{WDI_TLV_BSSID}, bssid},
                 {{WDI_TLV_MOBILITY_DOMAIN_IE}, mdie},
                 {{WDI_TLV_FAST_TRANSITION_IE}, ftie},
                 {{WDI_TLV_RSN_IE}, rsn}});
  ExpectCarried(WDI_MSG_SET_NEIGHBOR_REPORT_ENTRIES, &report,
                {{{WDI_TLV_NEIGHBOR_ENTRY, WDI_TLV_BSSID}, bssid},
                 {{WDI_TLV_NEIGHBOR_ENTRY, WDI_TLV_CHANNEL_NUMBER}, Le32(36)}});
  EXPECT_EQ(CountingAllocator::live, 0);
}
