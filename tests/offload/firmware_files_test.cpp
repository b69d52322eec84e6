// The parsers of the bring-up's files over their bytes: the image container and its sign headers, the segment
// lists, the register patch file, the MAC address file's text and the code-swap records. Files come from our
// firmware-file builder, then are cut or bent to show each refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"
#include "sim/firmware/firmware_files.h"
#include "tests/core/debug_settings_guard.h"

namespace {

using vk::firmware::BuildContainer;
using vk::firmware::BuildSegments;
using Bytes = std::vector<uint8_t>;

constexpr ULONG kNormal = 0x80000000u;
constexpr ULONG kUtf = 0x40000000u;
// The status the parsers give for malformed input. It is distinct from 0 for success and from
// OL_CONTAINER_END, which marks the end of a well-formed chain.
constexpr ULONG kAllOnes = 0xFFFFFFFFu;

// Writes v little-endian, low byte first, so 17 becomes 11 00 00 00 in hex. There is no bounds
// check: at + 4 must not exceed the size of b.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}
// Neighbouring bytes differ by 3 and wrap at 256, so data copied from or to a shifted offset no
// longer compares equal. Fill(3, 2) gives 2, 5, 8.
Bytes Fill(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 3);
  return b;
}
// A tag's signed data: a 32-byte sign header giving the lengths, the payload, the trailer.
Bytes Signed(const Bytes& payload, const Bytes& trailer) {
  // Header bytes that are not set below stay 0xEE. Offset 4 holds the total length and offset 8
  // the end of the payload, both counted from the start of the header: 100 bytes of payload and 16
  // of trailer give 148 and 132.
  Bytes b(32 + payload.size() + trailer.size(), 0xEE);
  Set32(b, 4, (uint32_t)b.size());
  Set32(b, 8, (uint32_t)(32 + payload.size()));
  // The inner copy returns the position just past the payload, which is where the outer copy puts
  // the trailer.
  std::copy(trailer.begin(), trailer.end(), std::copy(payload.begin(), payload.end(), b.begin() + 32));
  return b;
}

// Starts each test from a reset simulated kernel, with the debug settings chosen so that the
// parsers' messages can be checked. The guard member is constructed before SetUp runs and
// destroyed after the test, so its lifetime spans both settings changes.
class FileParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
  }
  // Searches everything captured since the last clear or reset, not just the latest call's output.
  static bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }
  DebugSettingsGuard settings_;
};

// Each case bends one field of a container that is otherwise well formed, then checks both the
// status and the message, since nearly all the refusals share one status.
TEST_F(FileParserTest, ContainerWalkRefusesEachMalformedHeaderAndTag) {
  Bytes one = BuildContainer({{1, kNormal, 0, Fill(1, 1)}});  // 16 + 32 + 1 = 49 bytes: walked
  Bytes bad_magic = one;
  bad_magic[0] = 'X';
  Bytes first_past_end = one;
  Set32(first_past_end, 12, 17);  // 17 + 32 reaches the end
  Bytes utf_only = BuildContainer({{1, kUtf, 0, Fill(8, 1)}});
  Bytes data_outside = BuildContainer({{1, kNormal, 0, Fill(8, 1)}});
  // The length field sits 20 bytes into the tag that starts at 16. Claiming 9 bytes where 8 follow
  // puts the end of the data one byte past the end of the file.
  Set32(data_outside, 16 + 20, 9);
  Bytes next_outside = BuildContainer({{1, kUtf, 0, Fill(8, 1)}, {2, kNormal, 0, Fill(8, 2)}});
  // The next-tag field sits 12 bytes into the tag. Size - 31 is the smallest offset at which a
  // 32-byte tag header no longer fits: it would end one byte past the file.
  Set32(next_outside, 16 + 12, (uint32_t)next_outside.size() - 31);
  // Two tags of another type pointing at each other: the walk ends instead of circling.
  Bytes loop = BuildContainer({{1, kUtf, 0, {}}, {2, kUtf, 0, {}}});
  // With no data, the second tag starts at 16 + 32 = 48. Its next offset now leads back to the
  // first tag at 16.
  Set32(loop, 48 + 12, 16);
  struct Case {
    const char* what;
    Bytes file;
    ULONG status;
    const char* message;
  } cases[] = {
      {"49 bytes", one, 0, "bin id: 1, bin len: 1, next tag offset: 0"},
      {"48 bytes", Bytes(one.begin(), one.begin() + 48), kAllOnes, "file size error!"},
      {"magic", bad_magic, kAllOnes, "one binary magic num is error"},
      {"first tag offset", first_past_end, kAllOnes, "one binary first tag offset is error: 17"},
      {"no tag of the wanted type", utf_only, kAllOnes, "tag offset is error: bin id: 1, bin len: 8, tag offset: 0"},
      {"data outside", data_outside, kAllOnes, "tag offset is error: bin id: 1, bin len: 9"},
      {"next tag outside", next_outside, kAllOnes, "tag offset is error: bin id: 1, bin len: 8"},
      {"loop", loop, kAllOnes, "tag offset is error: bin id: 2, bin len: 0, tag offset: 16"},
  };
  for (const Case& c : cases) {
    // Needed because the message expected for "next tag outside" is also the beginning of the one
    // logged for "no tag of the wanted type"; leftover output would satisfy the later case.
    vk::kernel::ClearDebugOutput();
    ol_container_tag tag = {};
    EXPECT_EQ(ol_container_find(c.file.data(), (ULONG)c.file.size(), kNormal, &tag), c.status) << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what;
  }
}

// The tag serves as the cursor: find fills it with the first image of the wanted type, and next
// reads it and moves it on to the following one.
TEST_F(FileParserTest, ContainerWalkGoesOnToEachLaterImageOfTheWantedType) {
  // The first tag is at 16 with its 20 data bytes at 48, so the UTF tag begins at 68. The third
  // tag has the wanted type again and is reached only by stepping over the UTF one.
  Bytes file = BuildContainer({{1, kNormal, 0, Fill(20, 1)}, {7, kUtf, 0, Fill(4, 2)}, {3, kNormal, 3, Fill(12, 3)}});
  ol_container_tag tag = {};
  ASSERT_EQ(ol_container_find(file.data(), (ULONG)file.size(), kNormal, &tag), 0u);
  EXPECT_EQ(tag.offset, 16u);
  EXPECT_EQ(tag.data_offset, 48u);
  EXPECT_EQ(tag.data_length, 20u);
  ASSERT_EQ(ol_container_next(file.data(), (ULONG)file.size(), kNormal, &tag), 0u);
  EXPECT_EQ(tag.bin_id, 3u);
  EXPECT_EQ(tag.flags, 3u);
  EXPECT_EQ(Bytes(file.begin() + tag.data_offset, file.begin() + tag.data_offset + tag.data_length), Fill(12, 3));
  // Running out of images gives its own status, so a caller can tell a finished walk from a
  // refused container.
  EXPECT_EQ(ol_container_next(file.data(), (ULONG)file.size(), kNormal, &tag), OL_CONTAINER_END);
  ASSERT_EQ(ol_container_find(file.data(), (ULONG)file.size(), kUtf, &tag), 0u);
  EXPECT_EQ(ol_container_next(file.data(), (ULONG)file.size(), kUtf, &tag), OL_CONTAINER_END);

  // A later tag that is malformed, or images of the wanted type that point at each other, refuse the container
  // before its first image is handed out; a walk handed a tag of such a chain still ends.
  Bytes bent = file;
  Set32(bent, 16 + 32 + 20 + 12, 0x7FFFFFF0);  // the UTF tag's next offset
  EXPECT_EQ(ol_container_find(bent.data(), (ULONG)bent.size(), kNormal, &tag), kAllOnes);
  Bytes loop = BuildContainer({{1, kNormal, 0, {}}, {2, kNormal, 0, {}}});
  Set32(loop, 48 + 12, 16);
  EXPECT_EQ(ol_container_find(loop.data(), (ULONG)loop.size(), kNormal, &tag), kAllOnes);
  // Filled in by hand, because find refuses this chain and so hands out no tag to start from.
  tag = {16, 1, kNormal, 48, 80, 0, 0, 1};
  int steps = 0;
  while (ol_container_next(loop.data(), (ULONG)loop.size(), kNormal, &tag) == 0) steps++;
  // The bound is how many 32-byte tag headers the file could hold: 16 + 2 * 32 = 80 bytes gives 80
  // / 32 = 2 steps.
  EXPECT_LE(steps, (int)(loop.size() / 32));
}

// The split depends on the tag's signed flag, the top bit of its flags: with it set the data must
// open with a valid sign header, without it the same bytes are all payload.
TEST_F(FileParserTest, SignHeaderSplitsHeaderPayloadAndTrailerOrIsRefused) {
  Bytes payload = Fill(100, 5), trailer = Fill(16, 9);
  Bytes good = Signed(payload, trailer);
  Bytes claims_more = good;
  // Claims 149 bytes where the tag carries 148.
  Set32(claims_more, 4, (uint32_t)good.size() + 1);
  // The smallest signed data accepted: total length and payload end are both 32, which leaves an
  // empty payload and an empty trailer.
  Bytes header_only = Signed({}, {});
  struct Case {
    const char* what;
    Bytes data;
    ULONG flags;
    ULONG status;
    ULONG payload, trailer;
  } cases[] = {
      {"signed", good, 0x80000003u, 0, 100, 16},
      {"unsigned: all of it is payload", good, 0x3u, 0, (ULONG)good.size(), 0},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), 0x80000000u, kAllOnes, 0, 0},
      {"total beyond the data", claims_more, 0x80000000u, kAllOnes, 0, 0},
      {"header alone", header_only, 0x80000000u, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes file = BuildContainer({{1, kNormal, c.flags, c.data}});
    ol_container_tag tag = {};
    // The container is sound in every case, even where the sign header is not, so find must
    // succeed and the refusal must come from ol_image_part_of.
    ASSERT_EQ(ol_container_find(file.data(), (ULONG)file.size(), kNormal, &tag), 0u) << c.what;
    ol_image_part part;
    ASSERT_EQ(ol_image_part_of(file.data(), (ULONG)file.size(), &tag, &part), c.status) << c.what;
    if (c.status != 0) continue;
    EXPECT_EQ(part.payload_length, c.payload) << c.what;
    EXPECT_EQ(part.trailer_length, c.trailer) << c.what;
    EXPECT_EQ(part.sign_header != nullptr, (c.flags & OL_TAG_FLAG_SIGNED) != 0) << c.what;
  }
  // The loop above does not clear the debug output, so the message of its 31-byte case is still
  // there.
  EXPECT_TRUE(Logged("sign header size is error: bin id: 1, bin len: 31, sign header size: 32"));
  Bytes file = BuildContainer({{1, kNormal, 0x80000000u, good}});
  ol_container_tag tag = {};
  ol_image_part part;
  ASSERT_EQ(ol_container_find(file.data(), (ULONG)file.size(), kNormal, &tag), 0u);
  ASSERT_EQ(ol_image_part_of(file.data(), (ULONG)file.size(), &tag, &part), 0u);
  EXPECT_EQ(Bytes(part.payload, part.payload + part.payload_length), payload);
  EXPECT_EQ(Bytes(part.trailer, part.trailer + part.trailer_length), trailer);
  // The part points into the file's own bytes instead of a copy: 16 bytes of container header and
  // 32 of tag put the sign header at 48. The file must therefore outlive the part.
  EXPECT_EQ(part.sign_header, file.data() + 48);
}

// Collects what the segment walk reports. The walk passes the object back as the context pointer
// of both callbacks.
struct Seen {
  std::vector<std::pair<ULONG, Bytes>> records;
  std::vector<ULONG> starts;
  // The record count at which Record starts to refuse. The default of -1 never equals a count, so
  // nothing is refused.
  int fail_at = -1;
  static ULONG Record(PVOID ctx, ULONG address, const UCHAR* data, ULONG length) {
    auto* s = (Seen*)ctx;
    // With fail_at 1 the first record is stored and the second refused with 5. The walk turns that
    // into its own all-ones status and does not report the start address.
    if ((int)s->records.size() == s->fail_at) return 5;
    s->records.emplace_back(address, Bytes(data, data + length));
    return 0;
  }
  static VOID Start(PVOID ctx, ULONG address) { ((Seen*)ctx)->starts.push_back(address); }
};

// Callbacks run while the walk is still going, so a failure does not undo earlier ones: with the
// last 8 bytes cut off, both records and the start address have already been delivered when the
// walk refuses.
TEST_F(FileParserTest, SegmentListsYieldTheirRecordsAndRefuseWhatDoesNotFit) {
  Bytes a = Fill(10, 1), b = Fill(3, 2);
  Bytes list = BuildSegments({{0x404000, a}, {0x500000, b}}, 0x404000);
  // Six bytes of filler put the first list at an offset that is not a multiple of 4, so the walk
  // has to find lists at unaligned positions.
  Bytes two = Fill(6, 7);  // a filler, then two lists
  // Built without a start address, which is why two lists yield three records but a single start.
  Bytes second = BuildSegments({{0x410000, b}}, std::nullopt);
  two.insert(two.end(), list.begin(), list.end());
  two.insert(two.end(), second.begin(), second.end());
  Bytes nonzero = list;
  Set32(nonzero, 4, 1);
  Bytes too_long = list;
  // The first record's length, after the magic, the zero word and the record's address. 0x1000 is
  // 4096 bytes, far more than the image holds.
  Set32(too_long, 12, 0x1000);
  struct Case {
    const char* what;
    Bytes image;
    int fail_at;
    ULONG status;
    size_t records, starts;
  } cases[] = {
      {"one list", list, -1, 0, 2, 1},
      {"two lists behind filler", two, -1, 0, 3, 1},
      {"no list", Fill(40, 3), -1, 0, 0, 0},
      {"word after the magic is 1", nonzero, -1, kAllOnes, 0, 0},
      {"record longer than the image", too_long, -1, kAllOnes, 0, 0},
      {"cut inside a record", Bytes(list.begin(), list.begin() + 20), -1, kAllOnes, 0, 0},
      {"no end record", Bytes(list.begin(), list.end() - 8), -1, kAllOnes, 2, 1},
      {"a record cannot be written", list, 1, kAllOnes, 1, 0},
  };
  for (const Case& c : cases) {
    Seen s;
    s.fail_at = c.fail_at;
    EXPECT_EQ(ol_segments_walk(c.image.data(), (ULONG)c.image.size(), Seen::Record, Seen::Start, &s), c.status) << c.what;
    EXPECT_EQ(s.records.size(), c.records) << c.what;
    EXPECT_EQ(s.starts.size(), c.starts) << c.what;
  }
  Seen s;
  ASSERT_EQ(ol_segments_walk(two.data(), (ULONG)two.size(), Seen::Record, Seen::Start, &s), 0u);
  ASSERT_EQ(s.records.size(), 3u);
  EXPECT_EQ(s.records[0], std::make_pair((ULONG)0x404000, a));
  EXPECT_EQ(s.records[1], std::make_pair((ULONG)0x500000, b));
  EXPECT_EQ(s.records[2], std::make_pair((ULONG)0x410000, b));
  EXPECT_EQ(s.starts, std::vector<ULONG>({0x404000}));
}

TEST_F(FileParserTest, PatchFileEntriesNeedBothPrefixesAndWholeDigits) {
  std::string many;
  // More well-formed lines than the output array takes, for the capacity check at the end.
  for (int i = 0; i < 70; i++) many += "0x0040=0x00000001\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<ULONG, ULONG>> entries;
  } cases[] = {
      {"two lines", "0x0040=0x00000001\r\n0x0044=0x00000002\r\n", {{0x40, 1}, {0x44, 2}}},
      {"no equals sign, text between", "# a\n0x00ab 0xdeadbeef\r\nx", {{0xAB, 0xDEADBEEF}}},
      {"no prefix at all", "0040=00000001\r\n", {}},
      {"value cut short", "0x0040=0x0000", {}},
      {"address cut short", "0x00", {}},
      {"second entry cut", "0x0040=0x00000001\r\n0x0044=0x0", {{0x40, 1}}},
  };
  for (const Case& c : cases) {
    ol_hw_patch_entry out[OL_HW_PATCH_MAX_ENTRIES];
    ULONG n = ol_parse_hw_patch((const UCHAR*)c.text.data(), (ULONG)c.text.size(), out, OL_HW_PATCH_MAX_ENTRIES);
    std::vector<std::pair<ULONG, ULONG>> got;
    // Only the first n entries are read; the array is not initialised beyond what the parser
    // wrote.
    for (ULONG i = 0; i < n; i++) got.emplace_back(out[i].address, out[i].value);
    EXPECT_EQ(got, c.entries) << c.what;
  }
  ol_hw_patch_entry out[OL_HW_PATCH_MAX_ENTRIES];
  // Surplus entries are dropped without an error: 70 lines give 64.
  EXPECT_EQ(ol_parse_hw_patch((const UCHAR*)many.data(), (ULONG)many.size(), out, OL_HW_PATCH_MAX_ENTRIES), 64u);
}

TEST_F(FileParserTest, MacTextGivesSixBytesOrNothing) {
  struct Case {
    const char* text;
    bool ok;
    Bytes mac;
  } cases[] = {
      {"02:11:22:33:44:55", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"2:11:22:33:44:55", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},  // a single digit before a separator
      {"02:11:22:33:44:5", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x05}},  // the last character ends a byte
      {"0A-bB.cc:DD-ee-Ff", true, {0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"021122334455", true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"02 11 22 33 44 55", false, {}},  // the blank stops the parse after one byte
      {"02:11:22:33:44", false, {}},
      {"02:1g:22:33:44:55", false, {}},
  };
  for (const Case& c : cases) {
    UCHAR mac[6] = {};
    EXPECT_EQ(ol_parse_mac_text((const UCHAR*)c.text, (ULONG)strlen(c.text), mac) != 0, c.ok) << c.text;
    // The bytes are compared only after a successful parse; the buffer's content after a refusal
    // is not part of what is checked.
    if (c.ok) EXPECT_EQ(Bytes(mac, mac + 6), c.mac) << c.text;
  }
  // The two expectations are for the two values of the second argument: any with FALSE, local with
  // TRUE, which also demands the locally administered bit (0x02) in the first byte. 0x00 passes
  // only the first; 0x03 and 0xFF have the group bit (0x01) and fail both, as does the all-zero
  // address.
  struct Usable {
    Bytes mac;
    bool any, local;
  } usable[] = {
      {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, true},   {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true, false},
      {{0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, false, false}, {{0, 0, 0, 0, 0, 0}, false, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, false},
  };
  for (const Usable& u : usable) {
    EXPECT_EQ(ol_mac_usable(u.mac.data(), FALSE) != 0, u.any) << (int)u.mac[0];
    EXPECT_EQ(ol_mac_usable(u.mac.data(), TRUE) != 0, u.local) << (int)u.mac[0];
  }
}

TEST_F(FileParserTest, CodeSwapRecordsFillTheRegionOrRefuseABadLength) {
  // Builds an 8-byte header with the length at offset 4, then the data. The length is passed
  // separately so that a record can claim something other than what it carries.
  auto record = [](const Bytes& data, ULONG length) {
    Bytes r(8 + data.size(), 0);
    Set32(r, 4, length);
    std::copy(data.begin(), data.end(), r.begin() + 8);
    return r;
  };
  Bytes a = Fill(12, 1), b = Fill(5, 2);
  Bytes good = record(a, 12);
  Bytes rb = record(b, 5);
  good.insert(good.end(), rb.begin(), rb.end());
  Bytes tail = good;
  tail.insert(tail.end(), 7, 0xAA);  // too short for another record header: left over
  // The copied total counts data without headers: 12 + 5 = 17. A region of 16 takes the first
  // record but not the second, as 17 exceeds 16, and record(a, 13) claims one byte more than the
  // file has left.
  struct Case {
    const char* what;
    Bytes file;
    ULONG region;
    ULONG status, copied;
  } cases[] = {
      {"two records", good, 64, 0, 17},
      {"short tail", tail, 64, 0, 17},
      {"length 0", record({}, 0), 64, kAllOnes, 0},
      {"longer than the file", record(a, 13), 64, kAllOnes, 0},
      {"longer than the region", good, 16, kAllOnes, 12},
  };
  for (const Case& c : cases) {
    Bytes region(c.region, 0);
    ULONG copied = 0;
    EXPECT_EQ(ol_code_swap_fill(c.file.data(), (ULONG)c.file.size(), region.data(), c.region, &copied), c.status)
        << c.what;
    if (c.status == 0) EXPECT_EQ(copied, c.copied) << c.what;
  }
  Bytes region(64, 0);
  ULONG copied = 0;
  ASSERT_EQ(ol_code_swap_fill(good.data(), (ULONG)good.size(), region.data(), 64, &copied), 0u);
  // Turns a into the expected region content, the two records' data back to back without their
  // headers. The file was built earlier and is not affected.
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(Bytes(region.begin(), region.begin() + 17), a);
  // Logged by the zero-length case in the loop above; the output has not been cleared since.
  EXPECT_TRUE(Logged("wrong length read:0"));
}

}  // namespace
