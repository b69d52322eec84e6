/*
 * Checks where a log line goes and what it looks like on the way: to the debugger, to event
 * tracing or to a ring buffer in memory. The fixture sends lines to the debugger and turns event
 * tracing off; tests that need another route switch it themselves. A ring record is a marker byte,
 * eight bytes of local time and the bare text, and the helpers build and read that form so whole
 * records can be compared. Other tests cover concurrent writers, failed start-up, debug flags
 * derived from the component mask, address formatting and settings read from the registry.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/tracked_memory.h"
#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"

namespace {

NDIS_HANDLE const kHandle = (NDIS_HANDLE)0x2000;

// Runs the routine on one system thread per context and waits on each thread object until all have ended.
template <typename Context>
void RunOnSystemThreads(PKSTART_ROUTINE routine, Context* contexts, size_t count) {
  // All threads are started before the first wait, so they run side by side; waiting inside the
  // loop above would run them one by one. The contexts may live on the caller's stack, because a
  // normal return comes only after every thread has ended.
  std::vector<PVOID> threads;
  for (size_t i = 0; i < count; ++i) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &contexts[i]),
              STATUS_SUCCESS);
    PVOID thread;
    // The object reference is taken before the handle is closed, so the thread object stays valid
    // for the wait below even if the thread has already ended.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    threads.push_back(thread);
  }
  for (PVOID thread : threads) {
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
  }
}

// Calls the print sink as the print-control framework would.
VOID PrintThroughSink(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  // The sink takes a va_list, so this wrapper turns ordinary arguments into one.
  MpLogVPrint(format, args);
  va_end(args);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(MP_DEBUG_LEVEL_DEFAULT);
    MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT);
    // Sends lines to the debugger output, which is what DebugLines reads.
    MpSetDebugBypassEtw(1);
    savedEnableBits_ = MpEtwEnableBits;
    MpEtwEnableBits = 0;
  }
  void TearDown() override {
    // Frees the ring and line buffer before the pool is counted; it runs for each test, also for
    // those that never started the memory log.
    MpMemLogDeinit();
    MpEtwEnableBits = savedEnableBits_;
    // Drops injected failures that a test did not use up, so they cannot hit the next one.
    vk::kernel::ClearPoolFailures();
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_MEMLOG), 0u);
  }


  // The local time a record written now carries.
  static ULONGLONG LocalNow() {
    // Expected records carry this value and are compared byte for byte, so the simulated clock
    // must not move between this call and the write.
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    return (ULONGLONG)local.QuadPart;
  }

  // Reads n bytes of the ring from pos on, wrapping at its end.
  static std::vector<UCHAR> RingBytes(ULONG pos, ULONG n) {
    std::vector<UCHAR> out;
    // The modulo makes positions past the end continue at the start: from MP_MEMLOG_SIZE - 2, the
    // third byte comes from index 0.
    for (ULONG i = 0; i < n; ++i) out.push_back(MpMemLog.Ring[(pos + i) % MP_MEMLOG_SIZE]);
    return out;
  }

  // Builds the expected bytes: 0xFF, the time with its lowest byte first, then the text without
  // terminator or length. "T" takes 10 bytes and "hello" 14.
  static std::vector<UCHAR> Record(ULONGLONG time, const std::string& text) {
    std::vector<UCHAR> r = {0xFF};
    for (int i = 0; i < 8; ++i) r.push_back((UCHAR)(time >> (8 * i)));
    r.insert(r.end(), text.begin(), text.end());
    return r;
  }

  DebugSettingsGuard settings_;
  LONG savedEnableBits_ = 0;
};

TEST_F(LogTest, LineIsBuiltOnlyBelowTheGlobalLevel) {
  MpMemLogInit(kHandle);  // level 0 finds its memory log
  // A line is shown when its level is strictly below the global one: 1 passes at 2, but 2 does
  // not. At global level 0 even level 0 is silent.
  struct Case {
    ULONG globalLevel, level;
    bool shown;
  } cases[] = {{2, 2, false}, {2, 1, true}, {2, 0, true}, {3, 2, true}, {0, 0, false}, {1, 1, false}};
  for (const Case& c : cases) {
    vk::kernel::ClearDebugOutput();
    MpSetDebugLevel(c.globalLevel);
    MpLogPrint(c.level, "MP", nullptr, "==> %s \n", "MpTraced");
    const auto lines = DebugLines();
    if (c.shown) {
      ASSERT_EQ(lines.size(), 1u) << c.globalLevel << "/" << c.level;
      EXPECT_EQ(lines[0], "MP: ==> MpTraced \n");
      EXPECT_EQ(vk::kernel::DebugOutput()[0].component, (uint32_t)DPFLTR_IHVNETWORK_ID);
    } else {
      EXPECT_TRUE(lines.empty()) << c.globalLevel << "/" << c.level;
    }
  }
}

TEST_F(LogTest, LineJoinsModuleAndPrefixWhenGiven) {
  // A null module or prefix drops out together with its colon and blank. A null format leaves the
  // joined start of the line with nothing after it.
  struct Case {
    const char* module;
    const char* prefix;
    const char* format;
    const char* line;
  } cases[] = {
      {"MP", "X", "T", "MP: X: T"},
      {nullptr, "X", "T", "X: T"},
      {"OL", nullptr, "T %d", "OL: T 7"},
      {nullptr, nullptr, "T %d", "T 7"},
      {"MP", "X", nullptr, "MP: X: "},
  };
  for (const Case& c : cases) {
    vk::kernel::ClearDebugOutput();
    // Every case gets the argument 7; formats without %d ignore it.
    MpLogPrint(1, c.module, c.prefix, c.format, 7);
    EXPECT_EQ(DebugLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(LogTest, LongTextIsCutAtTheEndOfTheLine) {
  const std::string longText(700, 'z');
  MpLogPrint(1, "MP", "Prefix", "%s", longText.c_str());
  const auto lines = DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  // One byte of the line buffer is kept for the terminator.
  EXPECT_EQ(lines[0].size(), MP_LOG_LINE_SIZE - 1);
  // 12 is the length of "MP: Prefix: ", so the text gets what remains of the line.
  EXPECT_EQ(lines[0], "MP: Prefix: " + longText.substr(0, MP_LOG_LINE_SIZE - 1 - 12));

  vk::kernel::ClearDebugOutput();
  // The module alone overfills the line, so nothing of the prefix or the text is left.
  const std::string longModule(600, 'm');
  MpLogPrint(1, longModule.c_str(), "P", "T");
  EXPECT_EQ(DebugLines(), std::vector<std::string>{longModule.substr(0, MP_LOG_LINE_SIZE - 1)});
}

TEST_F(LogTest, LevelZeroTextAloneGoesToTheMemoryLog) {
  MpMemLogInit(kHandle);
  ASSERT_TRUE(MpMemLog.RingPresent);
  // Must come before LocalNow. With a bias of 0, local and system time would be equal and the test
  // could not tell which one the record holds.
  vk::kernel::SetTimeZoneBiasMinutes(120);
  const ULONGLONG now = LocalNow();

  MpLogPrint(0, "MP", "X", "T");
  MpLogPrint(1, "MP", "X", "not kept");
  MpLogPrint(0, "MP", "X", "%s", "second");
  // The debugger gets all three lines with module and prefix, while the ring below holds only the
  // level 0 texts without them.
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{"MP: X: T", "MP: X: not kept", "MP: X: second"}));

  std::vector<UCHAR> expected = Record(now, "T");
  const std::vector<UCHAR> second = Record(now, "second");
  expected.insert(expected.end(), second.begin(), second.end());
  // 10 bytes for "T" and 15 for "second" make 25; the level 1 line adds nothing.
  EXPECT_EQ(MpMemLog.WriteCounter, (LONG)expected.size());
  EXPECT_EQ(RingBytes(0, (ULONG)expected.size()), expected);

  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  // Time counts in 100-nanosecond units, so 120 minutes are 120 * 60 * 10,000,000 =
  // 72,000,000,000.
  EXPECT_EQ(now, (ULONGLONG)system.QuadPart + 120ULL * 60 * 10000000);  // local time, not system time
}

TEST_F(LogTest, RecordStraddlingTheRingEndIsSplit) {
  MpMemLogInit(kHandle);
  ASSERT_TRUE(MpMemLog.RingPresent);
  const ULONGLONG now = LocalNow();
  // The position is the counter modulo the ring size. A record starting 12 bytes before the end
  // puts its 9 head bytes and "hel" there and "lo" at the start.
  struct Case {
    ULONG counter;  // write counter before the record
    ULONG pos;      // where the record starts
  } cases[] = {
      {MP_MEMLOG_SIZE - 4, MP_MEMLOG_SIZE - 4},    // the head straddles
      {MP_MEMLOG_SIZE - 12, MP_MEMLOG_SIZE - 12},  // the text straddles
      {MP_MEMLOG_SIZE - 9, MP_MEMLOG_SIZE - 9},    // the text starts the ring again
      {0xFFFFFFFEu, MP_MEMLOG_SIZE - 2},           // the 32-bit counter wraps with the ring
      {3 * MP_MEMLOG_SIZE + 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    // The ring is zeroed for each case, so that any stray write next to the record shows up as a
    // nonzero byte.
    RtlZeroMemory(MpMemLog.Ring, MP_MEMLOG_SIZE);
    MpMemLog.WriteCounter = (LONG)c.counter;
    MpMemLogPrintk("hello");
    EXPECT_EQ(RingBytes(c.pos, 14), Record(now, "hello"));
    // Unsigned arithmetic, so 0xFFFFFFFE + 14 is expected to wrap to 12.
    EXPECT_EQ((ULONG)MpMemLog.WriteCounter, c.counter + 14);
    // Nothing outside the record was touched.
    EXPECT_EQ(MpMemLog.Ring[(c.pos + 14) % MP_MEMLOG_SIZE], 0);
    // The byte before the record; adding the ring size first keeps the index from going below zero
    // when the position is 0.
    EXPECT_EQ(MpMemLog.Ring[(c.pos + MP_MEMLOG_SIZE - 1) % MP_MEMLOG_SIZE], 0);
  }
}

struct WriterContext {
  ULONG id;
  ULONG records;
};

VOID MemLogWriter(PVOID context) {
  auto* w = static_cast<WriterContext*>(context);
  // Writer id and record number make each text unique, and 0 to 22 letters follow them, always
  // fewer than the 26 available.
  for (ULONG r = 0; r < w->records; ++r) {
    // Lengths differ per record so that a torn record cannot line up with a neighbour by chance.
    MpLogPrint(0, "MP", "W", "w%02lu-%05lu:%.*s", w->id, r, (int)(r % 23), "abcdefghijklmnopqrstuvwxyz");
  }
}

// Eight threads write to the ring at once, and afterwards each text must be found whole and
// exactly once.
TEST_F(LogTest, ConcurrentWritersNeverTearARecord) {
  MpSetDebugBypassEtw(0);  // memory log only
  MpMemLogInit(kHandle);
  ASSERT_TRUE(MpMemLog.RingPresent);

  // A record takes 19 bytes plus up to 22 letters, so 8,000 records come to 239,472 bytes. Raising
  // either number can break the no-wrap check below.
  constexpr ULONG kThreads = 8, kRecords = 1000;
  WriterContext contexts[kThreads];
  for (ULONG i = 0; i < kThreads; ++i) contexts[i] = {i, kRecords};
  RunOnSystemThreads(MemLogWriter, contexts, kThreads);

  // Walk the records back to back: marker, 8 time bytes, text up to the next marker.
  const ULONG end = (ULONG)MpMemLog.WriteCounter;
  ASSERT_LT(end, MP_MEMLOG_SIZE);  // the test's traffic fits without wrapping
  std::map<std::string, int> seen;
  ULONG pos = 0;
  while (pos < end) {
    ASSERT_EQ(MpMemLog.Ring[pos], 0xFF) << "at " << pos;
    // Skips the marker and the time without looking at them, as a time byte may itself be 0xFF.
    // The text is plain ASCII, so the next 0xFF is the start of the next record.
    ULONG text = pos + 9, stop = text;
    while (stop < end && MpMemLog.Ring[stop] != 0xFF) ++stop;
    seen[std::string((const char*)MpMemLog.Ring + text, stop - text)]++;
    pos = stop;
  }
  // Counts distinct texts: a torn record would add an unexpected one or take an expected one away.
  ASSERT_EQ(seen.size(), (size_t)kThreads * kRecords);
  for (ULONG i = 0; i < kThreads; ++i) {
    for (ULONG r = 0; r < kRecords; ++r) {
      const std::string expected =
          Formatted("w%02lu-%05lu:%.*s", i, r, (int)(r % 23), "abcdefghijklmnopqrstuvwxyz");
      // Looking up an absent text creates it with count 0, so lost and doubled records both fail
      // here.
      ASSERT_EQ(seen[expected], 1) << expected;
    }
  }
}

TEST_F(LogTest, MemoryLogStartUpFailuresAndRepeatedStartUp) {
  // No line buffer: the static one is used and no ring is made.
  vk::kernel::FailPoolAllocations(1, MP_MEM_TAG_MEMLOG);
  MpMemLogInit(kHandle);
  EXPECT_FALSE(MpMemLog.RingPresent);
  EXPECT_NE(MpMemLog.LineBuffer, nullptr);
  EXPECT_FALSE(MpMemLog.LineBufferFromPool);
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{"MpMemLogInit: Failed to allocate buffer for log.\n",
                                                     "MpMemLogInit: Static buffer will be used, no MemLog will be "
                                                     "available.\n"}));
  vk::kernel::ClearDebugOutput();
  // Without a ring the memory log reports that it is not initialized, but the line itself still
  // reaches the debugger.
  MpLogPrint(0, nullptr, nullptr, "lost");
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{"MpMemLogPrintk: MemLog is not initialized.\n", "lost"}));
  // Needed before the next start-up, which would otherwise meet a log that is already set up.
  MpMemLogDeinit();

  // A line buffer but no ring.
  vk::kernel::ClearDebugOutput();
  // The last argument lets one allocation through first, so the line buffer succeeds and the ring
  // after it fails.
  vk::kernel::FailPoolAllocations(1, MP_MEM_TAG_MEMLOG, 1);
  MpMemLogInit(kHandle);
  EXPECT_FALSE(MpMemLog.RingPresent);
  EXPECT_TRUE(MpMemLog.LineBufferFromPool);
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"MpMemLogInit: Failed to allocate buffer for MemLog.\n"});
  MpMemLogDeinit();
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_MEMLOG), 0u);

  // A second start-up (an adapter allocated again) keeps the running log instead of losing it.
  MpMemLogInit(kHandle);
  MpMemLogPrintk("kept");
  PUCHAR ring = MpMemLog.Ring;
  MpMemLogInit(kHandle);
  EXPECT_EQ(MpMemLog.Ring, ring);
  // 9 head bytes and the 4 of "kept": the second start-up did not reset the counter.
  EXPECT_EQ(MpMemLog.WriteCounter, 13);
  // Line buffer and ring, one allocation each; the repeated start-up added none.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_MEMLOG), 2u);
  MpMemLogDeinit();
  EXPECT_FALSE(MpMemLog.RingPresent);
  EXPECT_EQ(MpMemLog.Ring, nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_MEM_TAG_MEMLOG), 0u);
}

TEST_F(LogTest, VapDebugFlagsFollowTheComponentMask) {
  // 0x40000000 is set for every mask, even 0, and each selected component bit adds its own flags.
  // Bit 8 adds 0x200000, giving 0x40200000. Bit 24 adds 0x400000000, which needs more than 32
  // bits, hence the wider result type.
  struct Case {
    ULONG components;
    ULONGLONG flags;
  } cases[] = {
      {0, 0x40000000ULL},
      {1u << 8, 0x40200000ULL},
      {1u << 12, 0x40000008ULL},
      {1u << 11, 0x40000000ULL | 0x90000420ULL | 0x800000ULL},
      {1u << 7, 0x40040000ULL},
      {1u << 26, 0x40080000ULL},
      {1u << 27, 0x48000000ULL},
      {1u << 24, 0x440000000ULL},
      {0xFFFFFFFFu, 0x40000000ULL | 0x200000 | 0x8 | 0x90000420ULL | 0x800000 | 0x40000 | 0x80000 | 0x8000000 |
                        0x400000000ULL},
      {MP_DEBUG_COMPONENTS_DEFAULT, 0x40000000ULL | 0x200000 | 0x90000420ULL | 0x800000 | 0x40000},
  };
  for (const Case& c : cases) {
    MpSetDebugComponents(c.components);
    EXPECT_EQ(MpBuildVapDebugFlags(), c.flags) << std::hex << c.components;
  }
}

struct MacFormatterContext {
  UCHAR last;                  // last byte of this thread's address
  // Shared by all the threads and raised with an interlocked add; the test reads it once they have
  // ended.
  volatile LONG* failures;
};

VOID MacFormatter(PVOID context) {
  auto* c = static_cast<MacFormatterContext*>(context);
  const UCHAR mine[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, c->last};
  const std::string expected = Formatted("02:1a:2b:3c:4d:%02x", c->last);
  for (int i = 0; i < 2000; ++i) {
    // If the threads shared one text buffer, the last byte of another thread's address would turn
    // up here sooner or later.
    if (expected != MpMacAddressToString(mine)) InterlockedIncrement(c->failures);
  }
}

TEST_F(LogTest, MacAddressTextIsLowerCaseAndPerThread) {
  const UCHAR mac[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_STREQ(MpMacAddressToString(mac), "02:1a:2b:3c:4d:5e");
  EXPECT_STREQ(MpMacAddressToString(nullptr), "Null Mac Addr");

  volatile LONG failures = 0;
  MacFormatterContext contexts[4];
  // The addresses differ only in the last byte, A0 to A3, so a mix-up between threads is visible
  // there.
  for (int i = 0; i < 4; ++i) contexts[i] = {(UCHAR)(0xA0 + i), &failures};
  RunOnSystemThreads(MacFormatter, contexts, 4);
  EXPECT_EQ(failures, 0);
}

TEST_F(LogTest, PrintSinkFormatsToTheDebuggerWhenBypassed) {
  MpMemLogInit(kHandle);
  PrintThroughSink("vap-%d: %s\n", 3, "joined");
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"vap-3: joined\n"});
  // While the bypass is on, text from the sink goes to the debugger only and the ring stays empty.
  EXPECT_EQ(MpMemLog.WriteCounter, 0);

  // Without the bypass and with event tracing idle, the text goes to the memory log.
  MpSetDebugBypassEtw(0);
  vk::kernel::ClearDebugOutput();
  PrintThroughSink("%s", "kept");
  EXPECT_TRUE(DebugLines().empty());
  // Starts at 9 to skip the marker and the time of the first record.
  EXPECT_EQ(RingBytes(9, 4), (std::vector<UCHAR>{'k', 'e', 'p', 't'}));
}

TEST_F(LogTest, EventTracingCarriesLevelZeroAndOneLinesWhileEventOneIsEnabled) {
  vk::etw::Reset();
  // The driver's registration handle is replaced for this test and put back at the end, after the
  // test's own registration is gone.
  const REGHANDLE savedHandle = MpEtwRegHandle;
  ASSERT_EQ(EtwRegister(&MpEtwProviderGuid, nullptr, nullptr, &MpEtwRegHandle), STATUS_SUCCESS);
  vk::etw::Enable(MpEtwProviderGuid, 0, 0);  // a session listens; the driver's own bits pick the events
  MpSetDebugBypassEtw(0);
  MpSetDebugLevel(3);
  MpMemLogInit(kHandle);

  // Bit 0 enables event 1 and bit 1 event 2, so 0x2 further down silences the log lines while the
  // sink can still write.
  MpEtwEnableBits = 0x1;
  MpLogPrint(0, "MP", "X", "T");
  MpLogPrint(1, "MP", nullptr, "one");
  MpLogPrint(2, "MP", nullptr, "two");  // built, but not an event-tracing level
  MpEtwEnableBits = 0x2;
  MpLogPrint(1, "MP", nullptr, "event one disabled");

  auto events = vk::etw::Events();
  // Of the four lines only the first two count: the third has a level that is not traced, and the
  // fourth came after event 1 was disabled.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.descriptor.Id, 1);
    EXPECT_EQ(e.descriptor.Version, 0);
    EXPECT_EQ(e.descriptor.Channel, 8);
    EXPECT_EQ(e.descriptor.Level, 1);
    EXPECT_EQ(e.descriptor.Opcode, 5);
    EXPECT_EQ(e.descriptor.Task, 0);
    EXPECT_EQ(e.descriptor.Keyword, 0x8000000000000000ULL);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].back(), 0);  // one terminated 8-bit string
  }
  EXPECT_EQ(events[0].Text(), "MP: X: T");
  EXPECT_EQ(events[1].Text(), "MP: one");
  EXPECT_TRUE(DebugLines().empty());
  // The level 0 text is in the ring as well, so tracing it does not replace the memory log.
  EXPECT_EQ(RingBytes(9, 1), std::vector<UCHAR>{'T'});

  // The print sink: event 2 when enabled, and the memory log unless event 1 is enabled.
  vk::etw::ClearEvents();
  const LONG before = MpMemLog.WriteCounter;
  MpEtwEnableBits = 0x2;
  PrintThroughSink("%s", "p");
  // 9 head bytes and one letter: with only event 2 enabled, the sink writes to both places.
  EXPECT_EQ(MpMemLog.WriteCounter, before + 10);
  MpEtwEnableBits = 0x3;
  PrintThroughSink("%s", "q");
  // Unchanged, since event 1 is now enabled and the sink then leaves the ring alone.
  EXPECT_EQ(MpMemLog.WriteCounter, before + 10);
  events = vk::etw::Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].descriptor.Id, 2);
  EXPECT_EQ(events[0].descriptor.Level, 2);
  EXPECT_EQ(events[0].Text(), "p");
  EXPECT_EQ(events[1].Text(), "q");

  EtwUnregister(MpEtwRegHandle);
  MpEtwRegHandle = savedHandle;
}

const std::u16string kDriverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkwlan7731";

TEST_F(LogTest, GlobalDebugSettingsReplaceOnlyWhatWasRead) {
  ScopedDriverConfiguration driver(kDriverKey);
  ASSERT_NE(driver.handle(), nullptr);
  vk::kernel::RegistrySetDword(kDriverKey, u"MPGlobalDebugLevel", 3);
  vk::kernel::RegistrySetDword(kDriverKey, u"MPGlobalDebugComponents", 0x05FC0986);
  vk::kernel::RegistrySetDword(kDriverKey, u"DebugBypassETW", 1);
  vk::kernel::RegistrySetBinary(kDriverKey, u"MPGlobalDebugPrint", {1, 2, 3, 4});  // not an integer: ignored
  // Set to a known value beforehand, so the test can see that the unusable registry value did not
  // overwrite it.
  MPGlobalDebugPrint = 0x77;

  MpReadGlobalDebugSettings(driver.handle());
  EXPECT_EQ(MPGlobalDebugLevel, 3u);
  EXPECT_EQ(MPGlobalDebugComponents, 0x05FC0986u);
  EXPECT_EQ(DebugBypassETW, 1u);
  EXPECT_EQ(MPGlobalDebugPrint, 0x77u);
  // Each setting is printed with the value now in effect, so the last line shows 0x77 although it
  // was not read.
  EXPECT_EQ(DebugLines(), (std::vector<std::string>{"MP: GlobalDebugLevel = 0x3\n",
                                                     "MP: GlobalDebugComponents = 0x5fc0986\n",
                                                     "MP: DebugBypassETW = 1\n", "MP: GlobalDebugPrint = 0x77\n"}));

  vk::kernel::ClearDebugOutput();
  MpReadGlobalDebugSettings(nullptr);
  EXPECT_EQ(DebugLines(), std::vector<std::string>{
                              "MP: Unable to Open Configuration. Will revert to defaults for all values\n"});
  // A null handle changes nothing: the level read earlier is still in place.
  EXPECT_EQ(MPGlobalDebugLevel, 3u);
}

}  // namespace
