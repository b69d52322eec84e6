// The firmware message database ("Data.msc"): loading, descriptor expansion, lookups, the formatter of database
// messages and the diagnostic event.
#include "tests/diag/diag_fixture.h"

namespace {

using diagtest::Bytes;
using diagtest::DiagEvent;
using diagtest::DiagMessage;
using diagtest::Logged;

// Adds nothing to the base fixture. The tests that load a database or decode events use it, while
// the formatter test further down needs neither and is a plain TEST.
class MessageDatabase : public diagtest::DecoderTest {};

// Each line brings its own parsing case: a CR before the newline, leading blanks before a negative
// id, commas inside a format, repeat counts in a descriptor, and a line that is no entry.
const char kFixture[] =
    "VERSION:5\n"
    "100,3i,Channel %u width %u mode %u\r\n"
    "  -7,b,negative id %c\n"
    "200,Plain text\n"
    "204,i,a, b, c %u\n"
    "201,0i,nothing to read\n"
    "202,i2h,three %x %x %x\n"
    "garbage line without comma\n"
    "203,q,wide %lld\n";

TEST_F(MessageDatabase, AFixtureLoadsWithItsDescriptorsExpanded) {
  ASSERT_TRUE(LoadDb(kFixture));
  ASSERT_NE(diag_db(), nullptr);
  EXPECT_EQ(diag_db()->version, 5u);
  // Nine lines, less the version line and the one without a comma.
  EXPECT_EQ(diag_db()->entries, 7u);
  struct Case {
    ULONG id;
    const char* descriptor;  // null: none
    const char* format;
  };
  // A count repeats the letter after it, so "3i" becomes "iii", "i2h" becomes "ihh" and "0i"
  // becomes an empty string. An empty descriptor differs from none: id 200 has a single comma and
  // gets null. For 204 only the first two commas separate fields, and the rest stay in the format.
  const Case cases[] = {
      {100, "iii", "Channel %u width %u mode %u"},
      {(ULONG)-7, "b", "negative id %c"},
      {200, nullptr, "Plain text"},
      {204, "i", "a, b, c %u"},
      {201, "", "nothing to read"},
      {202, "ihh", "three %x %x %x"},
      {203, "q", "wide %lld"},
  };
  KIRQL irql;
  // The database is freed under this same lock, so entries are looked up and read while it is
  // held.
  diag_lock_acquire(&irql);
  for (const Case& c : cases) {
    diag_entry* e = diag_find_by_id(c.id);
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_STREQ(e->format, c.format);
    if (c.descriptor == nullptr) {
      EXPECT_EQ(e->descriptor, nullptr);
    } else {
      EXPECT_STREQ(e->descriptor, c.descriptor);
    }
  }
  EXPECT_EQ(diag_find_by_id(101), nullptr);
  diag_lock_release(irql);
  // Freed whole by the teardown's release.
  diag_lock_acquire(&irql);
  ol_cvn_free_dbfile();
  diag_lock_release(irql);
  // Zero means that no allocation with this tag outlived the free.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 0u);
}

TEST_F(MessageDatabase, LoadsThatFailOrSucceedAtTheEdges) {
  struct Case {
    const char* name;
    std::string text;
    // What LoadDb returns. A text without entries gives false, yet diag_db() is still expected to
    // be non-null, with a count of 0.
    bool built;
    ULONG entries;
  };
  std::string longFormat(1500, 'x');
  const Case cases[] = {
      {"no version line", "100,i,%u\n", false, 0},
      {"version only", "VERSION:3\n", false, 0},
      {"one entry", "VERSION:3\n1,one", true, 1},
      // Four entries would not have fitted the three slots a table of "lines less two" gives.
      {"four entries", "VERSION:3\n1,a\n2,b\n3,c\n4,d\n", true, 4},
      // A line longer than the parser takes is cut: its first part is an entry, its rest a line without comma.
      {"overlong line", "VERSION:3\n9," + longFormat + "\n10,after\n", true, 2},
  };
  KIRQL irql;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diag_lock_acquire(&irql);
    // Drops the previous case's database, so that the counts below can come only from this text.
    ol_cvn_free_dbfile();
    diag_lock_release(irql);
    EXPECT_EQ(LoadDb(c.text), c.built);
    ASSERT_NE(diag_db(), nullptr);
    EXPECT_EQ(diag_db()->entries, c.entries);
  }
  diag_lock_acquire(&irql);
  // The last case's database is still loaded after the loop, so id 9 is the overlong line's first
  // part.
  diag_entry* e = diag_find_by_id(9);
  ASSERT_NE(e, nullptr);
  // The "9," in front uses two of the characters the parser keeps from a line.
  EXPECT_EQ(strlen(e->format), (size_t)DIAG_MAX_LINE - 2);
  diag_lock_release(irql);
}

TEST(DiagFormat, GoldenOutputs) {
  struct Case {
    const char* format;
    const char* descriptor;
    Bytes args;
    const char* expected;
  };
  // Arguments are little-endian: this is -5 in 64 bits, and the next one is 0x1122334455667788.
  const Bytes minusFive = {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes wide = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // %b prints the lowest bit first, with a dot for a clear bit: 5 gives "1.1" and then dots. An
  // "i" argument is widened without its sign, so four 0xFF bytes under %d print 4294967295, while
  // a "q" keeps the sign. Without "ll" just the low 32 bits of a "q" are printed. In the last case
  // "i" takes 4 of the 8 bytes and "q" finds 4 where it needs 8.
  const Case cases[] = {
      {"%b", "i", {5, 0, 0, 0}, "1.1............................."},
      {"%4b|", "b", {0x0A}, ".1.1|"},
      {"%llb", "q", wide, "...1...1111.111..11..11.1.1.1.1...1...1.11..11...1...1..1...1..."},
      {"%d", "q", minusFive, "-5"},
      {"%d", "i", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {"%x", "q", wide, "55667788"},
      {"%llx", "q", wide, "1122334455667788"},
      {"%08X", "i", {0xBC, 0x0A, 0, 0}, "00000ABC"},
      {"[%-5u]", "b", {7}, "[7    ]"},
      {"[%5u]", "h", {7, 0}, "[    7]"},
      {"[%5.2d]", "i", {3, 0, 0, 0}, "[00003]"},
      {"[%06d]", "q", minusFive, "[-00005]"},
      {"%p", "i", {0x34, 0x12, 0, 0}, "0x00001234"},
      {"%s and %S", "", {}, "<null> and <null>"},
      {"%c%C", "bb", {'O', 'K'}, "OK"},
      {"100%% %q", "", {}, "100% %q"},
      {"%u %u", "z", {}, "0 0"},
      // Fewer bytes than the descriptor needs: the text ends at that conversion.
      {"a=%u b=%u tail", "iq", {1, 0, 0, 0, 2, 0, 0, 0}, "a=1 b="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char out[DIAG_TEXT_SIZE];
    diag_format(out, sizeof(out), c.format, c.descriptor, c.args.data(), (ULONG)c.args.size());
    EXPECT_STREQ(out, c.expected);
  }
  // A small sink keeps the text terminated and counts everything produced.
  char small[4];
  // The bytes are 0x3039, which is 12345: five characters are counted, but three and the
  // terminator fit.
  EXPECT_EQ(diag_format(small, sizeof(small), "%u", "i", (const UCHAR*)"\x39\x30\x00\x00", 4), 5);
  EXPECT_STREQ(small, "123");
}

TEST_F(MessageDatabase, DiagnosticEventsDecodeWithTheDatabase) {
  ASSERT_TRUE(LoadDb(kFixture));
  OpenCache();
  Bytes version = {5, 0, 0, 0};
  // Three little-endian words, 1, 20 and 2, one for each "i" of entry 100's expanded descriptor.
  Bytes three = {1, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0, 0};
  // The version comes alone: a message of type 0 ends the walk of its event.
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(0, 1, 0, 0, version), DiagMessage(3, 76, 200, 2, {})})), 0);
  EXPECT_FALSE(Logged("[76]"));
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(3, 77, 100, 2, three), DiagMessage(3, 78, 200, 2, {}),
                                  DiagMessage(1, 79, 300, 0, {9, 9})})),
            0);
  // The version was learned from the earlier event and still holds for this one.
  EXPECT_EQ(diag_fw_db_version(), 5u);
  EXPECT_TRUE(Logged("FWLOG: [77] buf = Channel 1 width 20 mode 2 \n"));
  EXPECT_TRUE(Logged("FWLOG: [78] buf = Plain text \n"));
  EXPECT_TRUE(Logged("process_diagfw_msg: DIAG_TYPE_FW_EVENT: id = 300 payloadlen = 2"));
  // The cache gets the bare text, without the log's prefix, and the type 1 message adds no line to
  // it.
  EXPECT_EQ(CachedLines(), (std::vector<std::string>{"Channel 1 width 20 mode 2", "Plain text"}));
}

TEST_F(MessageDatabase, StateMachineAndUnknownIdsOutsideTheDatabase) {
  ASSERT_TRUE(LoadDb(kFixture));
  Bytes version = {5, 0, 0, 0};
  Bytes sm = {0x00, 0x01, 0x00, 0x00};  // STA PS: IDLE => ACTIVE, arguments 1 to 3 absent (0)
  // Two whole words and two bytes over. The leftover bytes are logged as one zero-extended value,
  // 0x0000bbaa.
  Bytes odd = {1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB};
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(0, 1, 0, 0, version)})), 0);
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(3, 5, 0x85F4, 1, sm), DiagMessage(3, 6, 0x1234, 1, odd)})), 0);
  EXPECT_TRUE(Logged("FWLOG: [5] vap-1 STA PS: IDLE => ACTIVE (0, 0, 0)"));
  // 4660 is 0x1234, and the module id 9 equals 4660 >> 9.
  EXPECT_TRUE(Logged("FWLOG: [6] unknow FW-log id = 4660 moduleid= 9"));
  EXPECT_TRUE(Logged("0x00000001 0x00000002 \n"));
  EXPECT_TRUE(Logged("Payload error: value 0x0000bbaa\n"));
}

TEST_F(MessageDatabase, VersionMismatchAndMissingDatabaseStopDecoding) {
  Bytes version = {6, 0, 0, 0};
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(0, 1, 0, 0, version)})), 0);
  // No database is loaded yet. The message is dropped with a log line, and the event still returns
  // 0.
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(3, 2, 100, 0, {})})), 0);
  EXPECT_TRUE(Logged("process_diagfw_msg:**ERROR** Diag not Initialized\n"));
  ASSERT_TRUE(LoadDb(kFixture));
  // Version 6 was remembered from before the load, so the same message now fails the comparison
  // with the file's version 5.
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(3, 2, 100, 0, {})})), 0);
  EXPECT_TRUE(Logged("Data.msc Version 5 doesn't match with Firmware version 6"));
  EXPECT_FALSE(Logged("buf = "));
}

TEST_F(MessageDatabase, AShortVersionMessageTeachesNothing) {
  // Two bytes where the version takes four: the event is accepted, but the known version stays 0.
  Bytes shortVersion = {5, 0};
  ASSERT_EQ(DecodeDiag(DiagEvent({DiagMessage(0, 1, 0, 0, shortVersion)})), 0);
  EXPECT_EQ(diag_fw_db_version(), 0u);
  EXPECT_EQ(diag_parse_event(scn_, nullptr, 0), -1);
}

}  // namespace
