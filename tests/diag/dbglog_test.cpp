// The firmware debug-record decoder: the event walk and its malformed records, the generic, record and raw printers,
// the module print routines, the name tables, and the firmware-log cache the decoded lines go to.
#include "diag/dbglog_tables.h"
#include "tests/diag/diag_fixture.h"

namespace {

using diagtest::Bytes;
using diagtest::DebugEvent;
using diagtest::LinesWith;
using diagtest::Logged;
using diagtest::Record;

// Each test starts with the module print routines set up and the cache closed. A test that looks
// at cached lines has to call OpenCache first.
class DebugRecords : public diagtest::DecoderTest {};

TEST_F(DebugRecords, KnownRecordsGoThroughTheirModuleAndOthersToTheGenericPrinter) {
  OpenCache();
  KEVENT event;
  // A notification event stays signalled once set, so its state can be read after decoding has
  // returned.
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // The event lives on the test's stack; CloseCache, run by TearDown, clears this pointer.
  scn_->wmi_log_cache.event = &event;
  // One record for each route: module 2 has a routine for id 2, id 200 of module 5 has no name,
  // and vap 20 is printed without a vap prefix.
  ASSERT_EQ(Decode(DebugEvent(0, {Record(100, 2, 2, 1, {2, 0}), Record(101, 5, 200, 3, {1, 2}),
                                  Record(102, 12, 0, 20, {})})),
            0);
  EXPECT_TRUE(Logged("FWLOG: [100] vap-1 STA PS: SLEEP SUCCESS"));
  EXPECT_TRUE(Logged("FWLOG: [101] vap-3 UNKNOWN 5:200 (0x1,0x2)"));
  // The final record without arguments is printed too; module 12's empty name counts as none.
  EXPECT_TRUE(Logged("FWLOG: [102] UNKNOWN 12:0\n"));
  // Cached lines carry neither timestamp nor vap. The generic ones keep their newline, and their
  // parentheses even without arguments, unlike the debugger's line for record 102.
  EXPECT_EQ(CachedLines(), (std::vector<std::string>{"STA PS: SLEEP SUCCESS", "UNKNOWN 5:200 (0x1,0x2)\n",
                                                     "UNKNOWN 12:0 ()\n"}));
  EXPECT_EQ(dbglog_cache_owner(), scn_);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST_F(DebugRecords, AMalformedRecordEndsTheEventWithoutTheCompletion) {
  OpenCache();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  scn_->wmi_log_cache.event = &event;
  struct Case {
    const char* name;
    Bytes bad;
  };
  const Case cases[] = {
      // 63 arguments announced, two given.
      {"arguments past the end", Record(7, 2, 2, 0, {1, 2}, 63)},
      {"module out of range", Record(7, 59, 1, 0, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases expect the same line for timestamp 5, so one left from the first case would hide
    // a failure in the second.
    vk::kernel::ClearDebugOutput();
    // The bad record sits between two good ones: the line stamped 5 must appear and the one
    // stamped 9 must not, because the walk cannot go on past a bad record.
    Bytes ev = DebugEvent(0, {Record(5, 2, 4, 0, {1}), c.bad, Record(9, 2, 4, 0, {0})});
    // The return value is 0 even so; a cut-short event shows only in the missing lines and the
    // unsignalled completion.
    ASSERT_EQ(Decode(ev), 0);
    EXPECT_TRUE(Logged("FWLOG: [5] vap-0 STA PS COEX MODE ENABLED"));
    EXPECT_FALSE(Logged("[9]"));
    EXPECT_EQ(KeReadStateEvent(&event), 0);
  }
}

TEST_F(DebugRecords, DroppedBuffersAreLoggedAndAnEmptyEventStillCompletes) {
  OpenCache();
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  scn_->wmi_log_cache.event = &event;
  ASSERT_EQ(Decode(DebugEvent(3, {})), 0);
  EXPECT_TRUE(Logged("FWLOG: 3 log buffers are dropped"));
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // A missing or too short event is refused.
  EXPECT_EQ(dbglog_parse_debug_logs(scn_, nullptr, 0), -1);
  Bytes two = {1, 2};
  EXPECT_EQ(Decode(two), -1);
}

TEST_F(DebugRecords, VapFifteenKeepsItsPrefixOnlyInTheGenericPrint) {
  // Vap 15 reads as "vap-15" in the generic line and is left out by the module routine, while vap
  // 20 elsewhere in these tests has no prefix in either.
  ASSERT_EQ(Decode(DebugEvent(0, {Record(1, 5, 200, 15, {}), Record(2, 2, 4, 15, {0})})), 0);
  EXPECT_TRUE(Logged("FWLOG: [1] vap-15 UNKNOWN 5:200"));
  EXPECT_TRUE(Logged("FWLOG: [2] STA PS COEX MODE DISABLED"));
  EXPECT_FALSE(Logged("FWLOG: [2] vap-15"));
}

// What the module print routines make of records (vap 20, so without the vap prefix).
TEST_F(DebugRecords, ModuleRoutinesPrintTheirRecords) {
  struct Case {
    uint32_t module, id;
    std::vector<uint32_t> args;
    const char* expected;  // the line after "FWLOG: [1] ", or the generic line when the routine leaves it
  };
  // Several arguments are packed. In 0x12340104 the upper half is fc 1234, the next byte qos 1 and
  // the low byte the result; 0x000A0964 is flags 10 and frequency 0x0964 = 2404. Id 1000 is a
  // state-machine record whose top byte is its kind: for kind 0 the next two bytes are the old and
  // new state, so 0x00010200 goes from state 1 to 2. In 0x00250000 the old state is 0x25, beyond
  // the 13 named states, and prints as 37.
  const Case cases[] = {
      {2, 1, {10, 0x40, 0x50, 1}, "PM ARB request flags=40, last_time=50 RC: SLEEP"},
      {2, 6, {2, 7}, "STA PS SET_PARAM TXRX_INACTIVITY => 7 (us)"},
      {2, 6, {3, 7}, "STA PS SET_PARAM MAX_TX_BEFORE_WAKE => 0x7"},
      {2, 6, {16, 7}, "STA PS SET_PARAM 10 => 0x7"},
      {2, 3, {1, 2, 3, 4, 0x12340104}, "STA PS poll: queue=1 comp=2 rsp=3 rsp_dur=4 fc=1234 qos=1 RSP_TIMEOUT"},
      {4, 155, {5, 1, 0, 0, 0}, "COEX_SCHED_START (0x5,0x1,0,0,0)"},  // no text for a0: the generic line
      {4, 155, {1, 0xFFFFFFFF, 0, 2, 3}, "COEX_SCHED_START: SCHED_REQ_BT, DETERMINE_DURATION, TRF_MGMT_FREERUN, "
                                         "WLAN_XPUT_CRITICAL, INVALID_RSSI"},
      {4, 171, {3, 9}, "COEX_TRF_SHAPE_PSP: STATE_READY, CurrT(9)"},
      {10, 7, {255, 0x0203, 4, 5, 6}, "GtxInitPwrCfg [bw[last 2|cur 3] rtcode 0x4 tpc 5 tpc_init_pwr_cfg 6] "},
      {11, 14, {1, 2, 3, 4, 0x00070009}, "AP PS: AID=1 UAPSD response tid=2, n_mpdu=3 flags=0x4 max_sp=7 current_sp=9"},
      {14, 1, {1, 2, 0x00040003}, "DATA RX seq=0x1, len=0x2, stored=0x4, duperr=0x3"},
      {19, 5, {0x000A0964, 1, 1, 1}, "WAL channel change (force reset) freq=2404, flags=10 mode=1 rx_ok=1 tx_ok=1"},
      {19, 3, {1, 2, 3}, "WAL NETWORK SLEEP => AWAKE, req_count=3"},
      {26, 40, {1, 2, 3}, "ANI arg1 1 arg2 2 arg3 3"},
      {26, 12, {1}, "ANI Enable:  1"},
      {31, 21, {1, 2, 3}, "WOW_BEACON_OFFLOAD_TX (1, 2, 3)"},
      // Arguments beyond the count read as 0.
      {35, 8, {5}, "STA_SMPS STA 0x5 Signal SMPS mode as DISABLED; cb_flags 0"},
      {35, 1000, {0x00010200, 1, 2, 3}, "STA_SMPS SM: S_STATIC => S_DYNAMIC (0x1, 0x2, 0x3)"},
      {9, 1000, {0x01000300, 0, 0, 0}, "SCAN: IDLE < FOREIGN_CHAN (0, 0, 0)"},
      {2, 1000, {0x02000103, 0, 0, 0}, "STA PS: unhandled event UNPAUSE in state ACTIVE (0, 0, 0)"},
      {2, 1000, {0x00250000, 0, 0, 0}, "STA PS: 37 => 0 (0, 0, 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    vk::kernel::ClearDebugOutput();
    ASSERT_EQ(Decode(DebugEvent(0, {Record(1, c.module, c.id, 20, c.args)})), 0);
    EXPECT_TRUE(Logged(std::string("FWLOG: [1] ") + c.expected));
  }
}

// A routine can claim a record without printing it. The generic printer then stays out as well, so
// such a record leaves no line at all.
TEST_F(DebugRecords, ClaimedRecordsPrintNothingElse) {
  struct Case {
    const char* name;
    uint32_t module, id;
    std::vector<uint32_t> args;
  };
  const Case cases[] = {
      {"state machine of kind 3", 19, 1000, {0x03000000, 0, 0, 0}},
      {"station power save with another count", 2, 2, {1}},
      {"access-point power save with another count", 11, 1, {1}},
      {"rate control, id without a line", 10, 99, {}},
      {"early receive with another count", 17, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    ASSERT_EQ(Decode(DebugEvent(0, {Record(1, c.module, c.id, 20, c.args)})), 0);
    EXPECT_TRUE(LinesWith("FWLOG: [1]").empty());
  }
}

TEST_F(DebugRecords, CoexistenceCountersAreOnlyLogged) {
  OpenCache();
  // The cache is open here, so its staying empty shows that this record goes to the debugger
  // alone.
  ASSERT_EQ(Decode(DebugEvent(0, {Record(4, 4, 177, 1, {1, 2, 3})})), 0);
  EXPECT_TRUE(Logged("FWLOG: [4] vap-1 COEX_SINGLECHAIN_DBG_1: 1, 2, 3\n"));
  EXPECT_TRUE(CachedLines().empty());
}

TEST_F(DebugRecords, RawPrintNamesRecordsAndSkipsLongOnes) {
  ASSERT_EQ(dbglog_set_process_type(DBGLOG_PROCESS_PRINT_RAW), 0);
  // A refused type leaves the one set before in force.
  EXPECT_EQ(dbglog_set_process_type(3), -1);
  EXPECT_EQ(dbglog_get_process_type(), DBGLOG_PROCESS_PRINT_RAW);
  // The raw line shows the timestamp and the record's second word in hex. That word holds the
  // argument count from bit 26, the module from bit 10 and the id below: two arguments, module 2
  // and id 2 give 0x08000000 + 0x800 + 2 = 8000802. The record with ten arguments is the one
  // skipped.
  ASSERT_EQ(Decode(DebugEvent(0, {Record(0x10, 2, 2, 0, {0xa, 0xb}), Record(0x11, 9, 1000, 0, {1}),
                                  Record(0x12, 3, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                                  Record(0x13, 5, 300, 0, {})})),
            0);
  EXPECT_TRUE(Logged("fw:PS_STA_DELIVER_EVENT(10 8000802):a b \n"));
  EXPECT_TRUE(Logged("fw:DBGLOG_SM_MSG:m:9,id:3e8(11 40027e8):1 \n"));
  EXPECT_TRUE(Logged("fw:UNKNOWN:m:5,id:12c(13 152c):\n"));
  EXPECT_FALSE(Logged("(12 "));
}

TEST_F(DebugRecords, TheCacheHoldsFiveHundredLinesAndDropsTheRest) {
  OpenCache();
  std::vector<Bytes> records;
  // One line short of full, so the next event holds both the last line that fits and the first
  // that does not.
  for (uint32_t i = 0; i < 499; i++) records.push_back(Record(i, 2, 4, 0, {1}));
  ASSERT_EQ(Decode(DebugEvent(0, records)), 0);
  EXPECT_EQ(scn_->wmi_log_cache.cached, 499u * WMI_LOG_LINE_SIZE);
  ASSERT_EQ(Decode(DebugEvent(0, {Record(500, 2, 4, 0, {1}), Record(501, 2, 4, 0, {0})})), 0);
  EXPECT_EQ(scn_->wmi_log_cache.cached, WMI_LOG_CACHE_SIZE);
  EXPECT_EQ(scn_->wmi_log_cache.write, scn_->wmi_log_cache.base);
  EXPECT_TRUE(Logged("the log buffer filled some log should be dropped  cachedatalen = 64000"));
  // Record 501 would read DISABLED. Finding ENABLED last shows that a full cache drops the new
  // line and keeps the old ones.
  EXPECT_EQ(CachedLines().back(), "STA PS COEX MODE ENABLED");
}

TEST_F(DebugRecords, NoOwnerWithoutAnOpenCacheAndTheOwnerCanBeReleased) {
  // Decoding with the cache closed must not claim ownership; the same record does once the cache
  // is open.
  ASSERT_EQ(Decode(DebugEvent(0, {Record(1, 2, 4, 0, {1})})), 0);
  EXPECT_EQ(dbglog_cache_owner(), nullptr);
  OpenCache();
  ASSERT_EQ(Decode(DebugEvent(0, {Record(1, 2, 4, 0, {1})})), 0);
  EXPECT_EQ(dbglog_cache_owner(), scn_);
  dbglog_release_cache_owner(scn_);
  EXPECT_EQ(dbglog_cache_owner(), nullptr);
}

// ----- Name tables -----------------------------------------------------------------------------------------------

size_t NamedIds(uint32_t module) {
  size_t last = 0;
  for (size_t id = 0; id < DBGLOG_MAX_DBGID; id++) {
    if (dbglog_debug_id_names[module][id] != nullptr) last = id + 1;
  }
  return last;
}

TEST(DebugLogTables, CountsAndSampleRows) {
  struct Module {
    uint32_t module;
    size_t ids;
    uint32_t sample;
    const char* name;
  };
  // Most samples are the last named id, one below the count, which pins the end of the table. The
  // trailing space in module 1's sample belongs to the name.
  const Module modules[] = {
      {0, 4, 1, "INF_ASSERTION_FAILED"},
      {1, 53, 31, "WMI_SENDING_RSSI_INDB_THRESHOLD_EVENT "},
      {3, 39, 38, "WHAL_DBGID_DEFINITION_END"},
      {4, 255, 254, "COEX_DEBUG_ID_END"},
      {4, 255, 155, "COEX_SCHED_START"},
      {7, 61, 60, "RESMGR_DEFINITION_END"},
      {19, 60, 59, "WAL_DBGID_DEFINITION_END"},
      {22, 21, 20, "RTT_TIMER_START"},
      {27, 40, 39, "P2P_DBGID_DEFINITION_END"},
      {38, 20, 19, "TDLS_DBGID_PEER_EVT_DELETE"},
      {40, 19, 18, "TXBFEE_DBGID_END"},
  };
  for (const Module& m : modules) {
    SCOPED_TRACE(m.module);
    EXPECT_EQ(NamedIds(m.module), m.ids);
    EXPECT_STREQ(dbglog_debug_id_names[m.module][m.sample], m.name);
  }
  EXPECT_EQ(dbglog_debug_id_name(22, 4), nullptr);  // a gap in module 22
  EXPECT_EQ(dbglog_debug_id_name(12, 0), nullptr);  // an empty name
  for (uint32_t module = 41; module < DBGLOG_MAX_MODULE_ID; module++) EXPECT_EQ(NamedIds(module), 0u);
  // Without a usable name, the string falls back to the module and id numbers.
  EXPECT_STREQ(dbglog_get_debug_string(12, 0), "UNKNOWN 12:0");
  EXPECT_STREQ(dbglog_get_debug_string(59, 1), "UNKNOWN 59:1");

  EXPECT_STREQ(dbglog_module_short_name(0), "INF");
  EXPECT_STREQ(dbglog_module_short_name(34), "TESTPOINT");
  EXPECT_STREQ(dbglog_module_short_name(38), "TDLS");
  for (uint32_t none : {23u, 28u, 33u, 36u, 37u, 39u}) EXPECT_STREQ(dbglog_module_short_name(none), "UNKNOWN");

  // Each pair is the number of states, then of events, in the order of dbglog_sm_tables.
  const size_t machineSizes[DBGLOG_SM_COUNT][2] = {{13, 19}, {5, 8}, {4, 8}, {6, 8}, {5, 9}, {5, 9}, {7, 11}};
  for (size_t i = 0; i < DBGLOG_SM_COUNT; i++) {
    EXPECT_EQ(dbglog_sm_tables[i].states.count, machineSizes[i][0]) << dbglog_sm_tables[i].machine;
    EXPECT_EQ(dbglog_sm_tables[i].events.count, machineSizes[i][1]) << dbglog_sm_tables[i].machine;
  }
  EXPECT_STREQ(dbglog_sm_tables[DBGLOG_SM_STA_PS].events.names[18], "SEND_SPEC_PSPOLL");
  // The loop runs to DBGLOG_COEX_ENUM_COUNT, not to this list's length, so a new enum table needs
  // an entry here too.
  const size_t coexSizes[] = {23, 6, 2, 9, 3, 6, 4, 4, 7, 6, 8, 5, 4};
  for (size_t i = 0; i < DBGLOG_COEX_ENUM_COUNT; i++) EXPECT_EQ(dbglog_coex_enums[i].count, coexSizes[i]) << i;
  EXPECT_STREQ(dbglog_coex_enums[DBGLOG_COEX_PSP_EVENT].names[22], "RX_NO_MORE_DATA_DATAFRM");

  // The row order is fixed as well as the set of modules; this list must keep one entry per row.
  const uint32_t order[] = {2, 11, 19, 9, 10, 26, 4, 17, 14, 35, 27, 21, 31};
  for (size_t i = 0; i < DBGLOG_MODULE_PRINT_COUNT; i++) EXPECT_EQ(dbglog_module_print_rows[i].module, order[i]);
}

TEST(DebugLogTables, ARoutineAlreadyRegisteredKeepsItsSlot) {
  // There is no fixture here, so the test fills the routine slots itself.
  dbglog_module_setup(nullptr);
  // Module 2 already has its routine, so this answers 0 without replacing it: success does not
  // mean the new routine is in place. The next call uses the first module number past the range
  // and is refused.
  EXPECT_EQ(dbglog_register_module_print(2, dbglog_print_wow), 0);
  EXPECT_EQ(dbglog_register_module_print(DBGLOG_MAX_MODULE_ID, dbglog_print_wow), -1);
  ULONG args[4] = {0x00010000, 0, 0, 0};
  // Module 2 still prints its own record.
  EXPECT_EQ(dbglog_call_module_print((USHORT)(2 << 9), args, 0, 0), 1);
}

}  // namespace
