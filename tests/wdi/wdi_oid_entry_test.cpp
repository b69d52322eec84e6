// OID entry for OIDs outside WDI, OID names and the OID log, the message-library callbacks.
#include <memory>

#include "ports/port.h"
#include "ports/station.h"
#include "wdi/oid_entry.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

// Drives the OID entry points directly on a bare adapter and judges them by returned status,
// request byte counts, captured log text and pool allocations counted by tag. Plain requests go
// through MPOidRequest, which resolves the port, waits out a recovery, runs the handler and then
// replays what the port held back; MPDirectOidRequest accepts a much smaller set. Tests that need
// a port call WithPort0 first, and TearDown empties the slot again. Switches a test changes, such
// as the set bar, the pool failures and the global adapter, are put back inside that test.
class WdiOidEntryTest : public WdiTest {
 protected:
  // A plain request of the given type over a small buffer.
  struct PlainRequest {
    uint8_t buffer[64] = {};
    NDIS_OID_REQUEST request{};
    PlainRequest(NDIS_REQUEST_TYPE type, ULONG oid, ULONG port = 0) {
      request.RequestType = type;
      request.PortNumber = port;
      // DATA is a union whose query, set and method members all begin with the OID, the buffer and
      // its length, so filling the method member serves the three types.
      request.DATA.METHOD_INFORMATION.Oid = oid;
      request.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
      request.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(buffer);
      // In a query or set this field shares its storage with BytesWritten or BytesRead, which
      // therefore starts at 32. Tests that expect zero bytes written must clear it first.
      request.DATA.METHOD_INFORMATION.OutputBufferLength = 32;
    }
  };
  // A station port record in slot 0, in state INIT.
  void WithPort0() {
    portStorage_.Adapter = adapter_;
    portStorage_.PortType = EXTSTA_PORT;
    portStorage_.OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    portStorage_.PortState = MP_PORT_STATE_INIT;
    adapter_->PortList[0] = &portStorage_;
  }
  void TearDown() override {
    // The port is a member of this fixture, so the adapter must stop pointing at it before the
    // base class tears the adapter down.
    adapter_->PortList[0] = nullptr;
    WdiTest::TearDown();
  }
  // A station record: the port layer's station handlers reach the station behind the port.
  STATION stationStorage_{};
  MP_PORT& portStorage_ = stationStorage_.Port;
};

TEST_F(WdiOidEntryTest, PortRequestsRefuseMissingPortsAndAnswerBarredOids) {
  // Port 5 has no record, so the request ends at the port lookup, before any handler sees the OID.
  PlainRequest noPort(NdisRequestQueryInformation, 0x00010107, 5);
  CaptureLog();
  EXPECT_EQ(MPOidRequest(adapter_, &noPort.request), NDIS_STATUS_INVALID_PORT);
  EXPECT_NE(LogText().find("return err status=0xc023002d for oid 0x10107 (OID_GEN_LINK_SPEED)"), std::string::npos)
      << LogText();

  WithPort0();
  // With the bar at 1 this set is answered with success without being carried out. The same set
  // with the bar at 0 fails in the port layer, which shows that the first success came from the
  // bar.
  MpSetOidSetBar(1);
  PlainRequest barred(NdisRequestSetInformation, 0x0D010335);
  EXPECT_EQ(MPOidRequest(adapter_, &barred.request), NDIS_STATUS_SUCCESS);
  MpSetOidSetBar(0);
  PlainRequest unbarred(NdisRequestSetInformation, 0x0D010335);  // reaches the port layer's check again
  EXPECT_NE(MPOidRequest(adapter_, &unbarred.request), NDIS_STATUS_SUCCESS);
  // The bar is on again here, yet the next set still fails: the bar answers particular OIDs, not
  // every set.
  MpSetOidSetBar(1);
  PlainRequest other(NdisRequestSetInformation, 0xFF100001);  // outside the port layer's validity table
  EXPECT_EQ(MPOidRequest(adapter_, &other.request), NDIS_STATUS_INVALID_OID);  // the set handler knows it not

  // The OID is one that a query answers, so the refusal can come only from the request type.
  PlainRequest unknownType(static_cast<NDIS_REQUEST_TYPE>(3), 0x00010107);
  EXPECT_EQ(MPOidRequest(adapter_, &unknownType.request), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(WdiOidEntryTest, RecoveryHoldsPlainOidsIn100MsStepsOrRefusesAtDispatchLevel) {
  WithPort0();
  // A thread at dispatch level must not block, so the request cannot wait for recovery to end and
  // has to fail at once.
  adapter_->AdapterStatus = (LONG)MP_ADAPTER_TARGET_RECOVERY;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  PlainRequest atDispatch(NdisRequestQueryInformation, 0x00010107);
  atDispatch.request.DATA.QUERY_INFORMATION.BytesWritten = 0;
  NDIS_STATUS status = MPOidRequest(adapter_, &atDispatch.request);
  // The IRQL is lowered before the checks, so that their reporting does not run at dispatch level.
  KeLowerIrql(old);
  EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(atDispatch.request.DATA.QUERY_INFORMATION.BytesWritten, 0u);

  // Recovery is polled every 100 ms: at 100 and 200 ms it is still on, at 300 ms it is found over.
  // A recovery of 250 ms therefore costs 300 ms, or 3,000,000 units of 100 ns.
  RecoveryEndsIn recovery(adapter_, 250);
  uint64_t start = vk::kernel::Now100ns();
  PlainRequest waits(NdisRequestQueryInformation, 0x00010107);
  EXPECT_EQ(MPOidRequest(adapter_, &waits.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 300u * 10000u);
  EXPECT_EQ(waits.request.DATA.QUERY_INFORMATION.BytesWritten, 4u);  // the query ran once recovery ended
}

TEST_F(WdiOidEntryTest, ARecoveryThatNeverEndsFailsThePlainOidAfterThirtySeconds) {
  WithPort0();
  // Had the wait no bound, the request would run once recovery ends 31 s from now.
  RecoveryEndsIn recovery(adapter_, 31000);
  PlainRequest waits(NdisRequestQueryInformation, 0x00010107);
  waits.request.DATA.QUERY_INFORMATION.BytesWritten = 0;
  EXPECT_EQ(MPOidRequest(adapter_, &waits.request), NDIS_STATUS_FAILURE);
  // The clock is compared with zero as its start, so nothing before the request may advance it.
  // The wait gives up at 30 s, one second before recovery would have ended.
  EXPECT_EQ(vk::kernel::Now100ns(), 30000u * 10000u);
  EXPECT_EQ(waits.request.DATA.QUERY_INFORMATION.BytesWritten, 0u);
}

// Held-back requests are replayed in arrival order after the arriving one succeeds, and the first
// failure aborts those behind it. For set, short set, set the completions are 0, 0xC0010014 and
// aborted. If the arriving request itself fails, none is replayed and all are aborted.
TEST_F(WdiOidEntryTest, EveryHeldBackRequestIsCompletedExactlyOnce) {
  // The request that arrives is a query (of the link speed, answered 0, or of an OID nobody answers); the held-back
  // ones are sets of automatic power management (a whole record is taken, a short one answered 0xC0010014) and
  // BSS-list enumerations, which this port without a vap refuses with 0xC000000D.
  enum Held { kSet, kShortSet, kEnum };
  struct Case {
    const char* what;
    bool arrivingSucceeds;
    std::vector<Held> held;
    std::vector<NDIS_STATUS> completed;  // of the held-back requests, in order
  };
  const NDIS_STATUS kAborted = NDIS_STATUS_REQUEST_ABORTED, kShort = (NDIS_STATUS)0xC0010014L,
                    kNoVap = NDIS_STATUS_INVALID_PARAMETER;
  const Case cases[] = {
      {"all replayed", true, {kSet, kSet}, {0, 0}},
      {"a replayed set fails", true, {kSet, kShortSet, kSet}, {0, kShort, kAborted}},
      {"a replayed method fails", true, {kEnum, kSet}, {kNoVap, kAborted}},
      {"the arriving request fails", false, {kSet, kEnum}, {kAborted, kAborted}},
  };
  WithPort0();
  adapter_->ThirdPortEnabled = 1;
  auto* port = &portStorage_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the completions of the previous case, so the count below covers this case alone.
    vk::ndis::ResetOid();
    // Each request sits in its own allocation because its InformationBuffer points into the same
    // object and the queued copy remembers its address. Growing a vector of plain values would
    // move them and leave both pointers stale.
    std::vector<std::unique_ptr<PlainRequest>> sources;
    for (Held h : c.held) {
      sources.push_back(std::make_unique<PlainRequest>(h == kEnum ? NdisRequestMethod : NdisRequestSetInformation,
                                                       h == kEnum ? OID_DOT11_ENUM_BSS_LIST : 0x0E070101u));
      // Two bytes are too few for the power management record, so the replay fails on length.
      if (h == kShortSet) sources.back()->request.DATA.SET_INFORMATION.InformationBufferLength = 2;
      ASSERT_EQ(MpWdiPortHoldBackRequest(port, &sources.back()->request), NDIS_STATUS_SUCCESS);
    }
    // The queue holds copies that name the platform's requests.
    PNDIS_OID_REQUEST head = MpWdiPortQueuedRequest(port);
    ASSERT_NE(head, nullptr);
    EXPECT_NE(head, &sources[0]->request);
    // The queue hands out the request embedded in the clone; stepping back to the enclosing record
    // gives Source, the request that must finally be completed.
    EXPECT_EQ(CONTAINING_RECORD(head, MP_OID_CLONE, Request)->Source, &sources[0]->request);
    PlainRequest arriving(NdisRequestQueryInformation, c.arrivingSucceeds ? 0x00010107u : 0x00010999u);
    // A replay that fails leaves the arriving request's own result.
    EXPECT_EQ(MPOidRequest(adapter_, &arriving.request),
              c.arrivingSucceeds ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_OID);
    // The arriving request is answered by its return value and must not show up here, so the list
    // holds exactly the held-back ones.
    auto done = vk::ndis::OidCompletions();
    ASSERT_EQ(done.size(), c.completed.size());
    for (size_t i = 0; i < done.size(); i++) {
      EXPECT_EQ(done[i].request, &sources[i]->request) << i;
      EXPECT_EQ(done[i].status, c.completed[i]) << i;
    }
    EXPECT_EQ(MpWdiPortQueuedRequest(port), nullptr);  // every copy was freed (the pool check at the end agrees)
  }
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_OID_CLONE_MARK), 0u);
}

// The queue keeps arrival order, and removing its head frees that copy.
TEST_F(WdiOidEntryTest, HeldBackCopiesKeepTheirOrderAndAreFreedOneByOne) {
  WithPort0();
  PlainRequest a(NdisRequestSetInformation, 0x0E070101u), b(NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST);
  ASSERT_EQ(MpWdiPortHoldBackRequest(&portStorage_, &a.request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(MpWdiPortHoldBackRequest(&portStorage_, &b.request), NDIS_STATUS_SUCCESS);
  // One clone per held-back request; a and b themselves live on the stack and are not counted
  // under this tag.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_OID_CLONE_MARK), 2u);
  EXPECT_EQ(CONTAINING_RECORD(MpWdiPortQueuedRequest(&portStorage_), MP_OID_CLONE, Request)->Source, &a.request);
  MpWdiPortRemoveQueuedRequest(&portStorage_);
  EXPECT_EQ(CONTAINING_RECORD(MpWdiPortQueuedRequest(&portStorage_), MP_OID_CLONE, Request)->Source, &b.request);
  MpWdiPortRemoveQueuedRequest(&portStorage_);
  EXPECT_EQ(MpWdiPortQueuedRequest(&portStorage_), nullptr);
  MpWdiPortRemoveQueuedRequest(&portStorage_);  // an empty queue stays empty
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_OID_CLONE_MARK), 0u);
}

TEST_F(WdiOidEntryTest, CreateMacForExtApIsRefusedBeforeTheUnsupportedHandler) {
  PlainRequest createMac(NdisRequestMethod, 0x0E040101);
  const ULONG mask = 0x8;
  // The rest of the buffer stays zero, so the mask at byte 4 is the one value the request carries.
  std::memcpy(createMac.buffer + 4, &mask, 4);
  CaptureLog();
  EXPECT_EQ(MPOidRequest(adapter_, &createMac.request), NDIS_STATUS_NOT_SUPPORTED);
  // Both refusals return the same status, so only this log line shows that the request was stopped
  // before the general handler.
  EXPECT_NE(LogText().find("OID_DOT11_CREATE_MAC return NDIS_STATUS_NOT_SUPPORTED"), std::string::npos);
  // Every other refused OID reaches the unsupported-request handler, which refuses it too.
  PlainRequest deleteMac(NdisRequestMethod, 0x0E040102);
  EXPECT_EQ(MPOidRequest(adapter_, &deleteMac.request), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(WdiOidEntryTest, DirectEntryTakesOnlyItsFourOids) {
  // The send-response tasks and the fast-transition parameters run their handlers, which find no port here, or
  // (the association response) a message without its fields.
  const struct {
    ULONG oid;
    NDIS_STATUS status;
  } direct[] = {{0xE440000Au, NDIS_STATUS_INVALID_PORT},
                {0xE4400011u, NDIS_STATUS_INVALID_DATA},
                {0xE4400069u, NDIS_STATUS_INVALID_PORT},
                {0xE440007Fu, NDIS_STATUS_INVALID_PORT}};
  for (const auto& d : direct) {
    const ULONG oid = d.oid;
    WdiRequest r(oid, 0);
    EXPECT_EQ(MPDirectOidRequest(adapter_, r.Req()), d.status) << std::hex << oid;
    // A handler may leave its task recorded as pending. It is cleared so that the next OID is
    // judged on its own and not against an unfinished task.
    if (state_->PendingTaskCmd.RowIndex) WdiCmdClearPendingCmd(&state_->PendingTaskCmd);
  }
  // A WDI task and a plain query are refused as well: being valid on the ordinary path does not
  // admit an OID here.
  for (ULONG oid : {0xE4400001u, 0x00010107u, 0xE440005Cu}) {
    WdiRequest r(oid, 0);
    EXPECT_EQ(MPDirectOidRequest(adapter_, r.Req()), NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
  }
}

TEST_F(WdiOidEntryTest, OidLogKeepsTheLast200NonDirectRequests) {
  PlainRequest q(NdisRequestMethod, 0x00010107);
  q.request.DATA.METHOD_INFORMATION.BytesWritten = 4;
  q.request.DATA.METHOD_INFORMATION.BytesRead = 5;
  q.request.DATA.METHOD_INFORMATION.BytesNeeded = 6;
  // MPLogOidData fills the entry at the current index and MPLogOidCompletionStatus adds the byte
  // counts and moves the index on, so the two must be called in pairs. After 200 pairs the index
  // has wrapped from 199 to 0.
  for (int i = 0; i < 200; i++) {
    MPLogOidData(adapter_, &q.request, 0);
    MPLogOidCompletionStatus(adapter_, NDIS_STATUS_SUCCESS, &q.request, 0);
  }
  EXPECT_EQ(state_->ndisOidLogIndex, 0u);
  const auto& e = state_->ndisOidLogList[199];
  EXPECT_EQ(e.InputLength, 64u);
  EXPECT_EQ(e.OutputLength, 32u);
  EXPECT_EQ(e.BytesWritten, 4u);
  EXPECT_EQ(e.BytesRead, 5u);
  EXPECT_EQ(e.BytesNeeded, 6u);
  PlainRequest next(NdisRequestSetInformation, 0x0001010E);
  // Overwrites the oldest entry. No completion follows, so the index stays at 0 for the checks
  // further down.
  MPLogOidData(adapter_, &next.request, 0);
  EXPECT_EQ(state_->ndisOidLogList[0].Oid, 0x0001010Eu);
  EXPECT_EQ(state_->ndisOidLogList[0].InputLength, 64u);
  // A set has no output length. The entry held 32 from the first round, so the logger must reset
  // the field rather than leave it.
  EXPECT_EQ(state_->ndisOidLogList[0].OutputLength, 0u);

  // Direct requests and unknown types leave the log alone.
  PlainRequest direct(NdisRequestQueryInformation, 0x00010101);
  // The last argument marks a direct request, which both log calls ignore.
  MPLogOidData(adapter_, &direct.request, 1);
  MPLogOidCompletionStatus(adapter_, 0, &direct.request, 1);
  CaptureLog();
  PlainRequest odd(static_cast<NDIS_REQUEST_TYPE>(3), 0x00010101);
  MPLogOidData(adapter_, &odd.request, 0);
  MPLogOidCompletionStatus(adapter_, 0, &odd.request, 0);
  EXPECT_EQ(state_->ndisOidLogIndex, 0u);
  EXPECT_EQ(state_->ndisOidLogList[0].Oid, 0x0001010Eu);
  EXPECT_NE(LogText().find("MPLogOidData: requestType=0x3 not support"), std::string::npos);
  EXPECT_NE(LogText().find("MPLogOidCompletionStatus: requestType=0x3 not support"), std::string::npos);
}

TEST_F(WdiOidEntryTest, OidRequestLineFollowsTheOidDebugLevel) {
  // The pool call returns zeroed memory, so every setting other than the debug level is 0.
  auto* config = static_cast<PMpStaticConfiguration>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MpStaticConfiguration), VK_TAG('T', 'C', 'f', 'g')));
  adapter_->pStaticConfig = config;
  WithPort0();  // the line reads the OID debug level of the port's adapter
  // Level 0 prints nothing, levels 1 and 2 print the type, and level 3 adds the length.
  // OID_GEN_STATISTICS stays silent at 3 and appears at 10; it is also the OID for which
  // MpOidToString clears its flag. An OID without a name is printed as bare hex digits.
  const struct {
    ULONG level;
    ULONG oid;
    const char* expected;  // null: no line
  } cases[] = {
      {3, 0x00020106, nullptr},
      {10, 0x00020106, "Type = OID_GEN_STATISTICS (0x20106)"},
      {0, 0x00010107, nullptr},
      {3, 0xFF000001, "Len = 0008, Type = ff000001"},
      {2, 0x00010107, "Port=0 Set OID: Type = OID_GEN_LINK_SPEED (0x10107)"},
      {1, 0xFF000001, "Set OID: Type = ff000001"},
  };
  for (const auto& c : cases) {
    config->Group6.oidDebugLevel = c.level;
    // Capturing starts afresh for each case; otherwise a line from an earlier case would spoil the
    // check for no output.
    CaptureLog();
    MpLogOidRequest(&portStorage_, c.oid, 1, nullptr, 8);
    if (c.expected == nullptr) {
      EXPECT_EQ(LogText(), "") << c.level;
    } else {
      EXPECT_NE(LogText().find(c.expected), std::string::npos) << LogText();
    }
  }
  // Detached before it is freed, so that teardown does not follow a dangling pointer.
  adapter_->pStaticConfig = nullptr;
  ExFreePool(config);
}

TEST_F(WdiOidEntryTest, OidNames) {
  // This value lies inside the range of WDI OIDs but has no name, while 0xE4400081 lies just past
  // its end; both get the placeholder text.
  EXPECT_STREQ(WdiOidToString(0xE4400003), "WDI_OID_UNKNOWN");
  EXPECT_STREQ(WdiOidToString(0xE4400080), "OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES");
  EXPECT_STREQ(WdiOidToString(0xE4400081), "WDI_OID_UNKNOWN");
  EXPECT_STREQ(WdiOidToString(0xE4400001), "OID_WDI_TASK_OPEN");
  // Starts at a value the function never returns, so the 0 below proves that the flag was written.
  UCHAR flag = 7;
  EXPECT_STREQ(MpOidToString(0x00020106, &flag), "OID_GEN_STATISTICS");
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(MpOidToString(0x0D01031B, &flag), "OID_DOT11_BEACON_PERIOD");
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(MpOidToString(0xFFA31013, &flag), "OID_CVN_WFD_SET_OPERATING_CHANNEL");
  flag = 0;
  // Unlike WdiOidToString, this lookup returns null for an unknown OID, so callers must test the
  // result before printing it.
  EXPECT_EQ(MpOidToString(0x12345678, &flag), nullptr);
  EXPECT_EQ(flag, 1);
  // Every WDI table OID and every WDI OID set member has a name.
  for (ULONG oid = 0xE4400001; oid <= 0xE4400080; oid++) {
    if (MpOidIsWdiOid(nullptr, oid)) {
      EXPECT_STRNE(WdiOidToString(oid), "WDI_OID_UNKNOWN") << std::hex << oid;
    }
  }
}

TEST_F(WdiOidEntryTest, HexDumpAndMacLines) {
  CaptureLog(3);
  uint8_t bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = (uint8_t)(0xA0 + i);
  // A line holds 16 bytes, so the seventeenth, 0xA0 + 16 = 0xB0, starts a second one. Exactly 16
  // bytes must not leave an empty line behind, and 0 bytes print nothing.
  Mp11HexDump(bytes, 17);
  auto lines = vk::kernel::DebugOutput();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].text.find("B0 "), std::string::npos);
  vk::kernel::ClearDebugOutput();
  Mp11HexDump(bytes, 16);
  EXPECT_EQ(vk::kernel::DebugOutput().size(), 1u);
  vk::kernel::ClearDebugOutput();
  Mp11HexDump(bytes, 0);
  EXPECT_TRUE(vk::kernel::DebugOutput().empty());
  MacAddressPrint(nullptr);
  EXPECT_NE(LogText().find("BSSID=NULL"), std::string::npos);
}

TEST_F(WdiOidEntryTest, LibraryCallbacksAndChains) {
  // A size of zero still yields a block with at least one readable zero byte, so null can mean
  // failure alone.
  PVOID one = tlv_alloc_zero(0, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(*static_cast<UCHAR*>(one), 0);
  tlv_free(one);
  tlv_free(nullptr);

  PVOID chain = nullptr;
  tlv_free_chain(&chain);
  EXPECT_EQ(chain, nullptr);
  auto* a = static_cast<UCHAR*>(tlv_alloc_chained(10, &chain));
  auto* b = static_cast<UCHAR*>(tlv_alloc_chained(20, &chain));
  auto* c = static_cast<UCHAR*>(tlv_alloc_chained(30, &chain));
  ASSERT_TRUE(a && b && c);
  // Each block is filled to its full size before the chain is walked. If the link lay within the
  // caller's bytes, freeing would follow overwritten pointers.
  std::memset(a, 1, 10);
  std::memset(b, 2, 20);
  std::memset(c, 3, 30);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 3u);
  // Makes the next allocation fail: the caller gets null and the chain keeps its old head, so the
  // three earlier blocks can still be freed.
  vk::kernel::FailPoolAllocations(1);
  PVOID head = chain;
  EXPECT_EQ(tlv_alloc_chained(5, &chain), nullptr);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(chain, head);
  tlv_free_chain(&chain);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);

  PADAPTER saved = MpGlobalAdapter;
  // Without a global adapter the allocator returns null instead of using it. The pointer is
  // restored straight after, before teardown runs.
  MpGlobalAdapter = nullptr;
  EXPECT_EQ(tlv_alloc_zero(8, nullptr), nullptr);
  MpGlobalAdapter = saved;
}

}  // namespace
