// The WDI dispatcher: gates, prevalidation, pending slots, command history and settlement.
#include "platform/kernel/sim_control.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

constexpr NDIS_STATUS kNotInTable = NDIS_STATUS_NOT_SUPPORTED;
// A property whose handler runs and finds no port here (clearing a receive-coalescing filter).
constexpr ULONG kPortProperty = 0xE4400057u;
// What a handler answers a message without its required fields.
constexpr NDIS_STATUS kEmptyMessage = (NDIS_STATUS)0xC0010015L;

struct RefusalCase {
  const char* what;
  ULONG oid;
  USHORT port;
  ULONG status;        // adapter status bits set first
  ULONG power;         // device power state
  NDIS_STATUS expected;
  bool handlerRuns;   // the radio-state task ran and completed itself
};

class WdiDispatcherTest : public WdiTest {};

TEST_F(WdiDispatcherTest, GatesAndPrevalidationAnswerAsTheTableSays) {
  KeInitializeMutex(&adapter_->PortConfigMutex, 0);  // the set-power handler holds it
  const RefusalCase cases[] = {
      {"outside the table", OID_WDI_TASK_DELETE_PEER_STATE, 0, 0, MP_DEVICE_POWER_D0, kNotInTable, false},
      {"adapter-level command on 0xFFFF", OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, 0, MP_DEVICE_POWER_D0,
       NDIS_STATUS_SUCCESS, true},
      {"port-bound command on 0xFFFF", OID_WDI_TASK_SCAN, 0xFFFF, 0, MP_DEVICE_POWER_D0, NDIS_STATUS_INVALID_PORT,
       false},
      {"port 5", OID_WDI_TASK_SET_RADIO_STATE, 5, 0, MP_DEVICE_POWER_D0, NDIS_STATUS_INVALID_PORT, false},
      {"after shutdown", OID_WDI_TASK_OPEN, 0, MP_ADAPTER_SHUTDOWN, MP_DEVICE_POWER_D0, (NDIS_STATUS)0xC001000C,
       false},
      {"in D3", OID_WDI_TASK_OPEN, 0, 0, MP_DEVICE_POWER_D3, (NDIS_STATUS)0xC001000C, false},
      {"set power in D3", OID_WDI_SET_POWER_STATE, 0, 0, MP_DEVICE_POWER_D3, kEmptyMessage, false},
      {"platform-level reset", OID_WDI_TASK_OPEN, 0, MP_ADAPTER_PLR_PENDING, MP_DEVICE_POWER_D0, NDIS_STATUS_FAILURE,
       false},
      {"surprise removal", OID_WDI_TASK_OPEN, 0, MP_ADAPTER_SURPRISE_REMOVED, MP_DEVICE_POWER_D0,
       (NDIS_STATUS)0x00010003, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    adapter_->AdapterStatus = (LONG)c.status;
    adapter_->DevicePowerState = c.power;
    const size_t before = IndicatedCodes().size();
    WdiRequest r(c.oid, c.port, c.oid == OID_WDI_TASK_SET_RADIO_STATE ? RadioStateBody(1) : std::vector<uint8_t>{});
    EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), c.expected);
    const std::vector<ULONG> all = IndicatedCodes();
    const std::vector<ULONG> completed{NDIS_STATUS_WDI_INDICATION_RADIO_STATUS,
                                       NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE};
    EXPECT_EQ(std::vector<ULONG>(all.begin() + (std::ptrdiff_t)before, all.end()) == completed, c.handlerRuns);
    if (c.expected == kNotInTable || c.expected == NDIS_STATUS_INVALID_PORT) {
      // The answer is the header alone, its status the refusal.
      EXPECT_EQ(r.Method().BytesWritten, 16u);
      EXPECT_EQ(r.Method().BytesNeeded, 16u);
      EXPECT_EQ(r.Header().Status, c.expected);
      EXPECT_EQ(r.Header().TransactionId, 7u);
    }
    EXPECT_EQ(state_->PendingPropertyCmd.RowIndex, 0u);
    // A task that succeeded waits for its completion indication; clear it for the next case.
    if (state_->PendingTaskCmd.RowIndex != 0) WdiCmdClearPendingCmd(&state_->PendingTaskCmd);
  }
}

TEST_F(WdiDispatcherTest, ShortBuffersAreRefusedAndLeaveTheRequestUntouched) {
  for (bool shortInput : {true, false}) {
    WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0, {}, shortInput ? 256 : 15);
    if (shortInput) r.request.DATA.METHOD_INFORMATION.InputBufferLength = 15;
    std::vector<uint8_t> before = r.buffer;
    EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.buffer, before);
    EXPECT_EQ(r.Method().BytesWritten, 0xBEEFu);
    EXPECT_EQ(r.Method().BytesNeeded, 0xBEEFu);
    EXPECT_TRUE(IndicatedCodes().empty());  // the handler never ran
    EXPECT_EQ(state_->WdiCmdHistory[0].Oid, 0u);
  }
}

TEST_F(WdiDispatcherTest, AFailedTaskClearsItsSlotAndRecordsItsStatus) {
  WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0);  // no radio state in the message
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), kEmptyMessage);
  EXPECT_TRUE(IndicatedCodes().empty());
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);  // a failed task never waits for an indication
  const auto& h = state_->WdiCmdHistory[0];
  EXPECT_EQ(h.Oid, OID_WDI_TASK_SET_RADIO_STATE);
  EXPECT_EQ((ULONG)h.Progress, WDI_HISTORY_STATUS_RECORDED | WDI_HISTORY_HANDLER_RETURNED | WDI_HISTORY_TASK_FINISHED);
  EXPECT_EQ(h.Header.Status, kEmptyMessage);
}

TEST_F(WdiDispatcherTest, TaskSlotLivesUntilItsOwnCompletionInEitherOrder) {
  // The handler accepted the work and returned; the completion comes later.
  WdiRequest a(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF);
  PWDI_PENDING_CMD booked = BookTask(a);
  ASSERT_NE(booked, nullptr);
  ASSERT_NE(tlv_alloc_chained(24, &booked->AllocationChain), nullptr);  // an answer living as long as the command
  ASSERT_NE(state_->PendingTaskCmd.RowIndex, 0u);
  ULONG history = state_->PendingTaskCmd.HistoryIndex;
  EXPECT_EQ(state_->WdiCmdHistory[history].Progress & (LONG)WDI_HISTORY_WRITTEN, 0);  // done when the handler returned

  // A completion of another task is sent but does not finish this one.
  WDI_MESSAGE_HEADER header{0, 0, 0, 7, 0};
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, nullptr, &header, sizeof(header));
  EXPECT_NE(state_->PendingTaskCmd.RowIndex, 0u);
  // A non-completion code leaves the slot too.
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, nullptr, &header,
                    sizeof(header));
  EXPECT_NE(state_->PendingTaskCmd.RowIndex, 0u);
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr, &header,
                    sizeof(header));
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  EXPECT_EQ(state_->WdiCmdHistory[history].Progress & (LONG)WDI_HISTORY_TASK_FINISHED, (LONG)WDI_HISTORY_TASK_FINISHED);
  EXPECT_EQ(IndicatedCodes(), (std::vector<ULONG>{NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE,
                                                  NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST,
                                                  NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE}));

  // The completion comes while the handler still runs (the radio task with the hardware switch off completes inside
  // its request): the slot goes when the handler returns.
  WdiRequest b(OID_WDI_TASK_SET_RADIO_STATE, 0, RadioStateBody(0));
  EXPECT_EQ(WdiProcessOid(adapter_, b.Req(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(IndicatedCodes().back(), NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  EXPECT_EQ(b.Header().Status, 0);
}

// A scan on a port slot that holds no port is refused, and the refusal completes the task at once.
TEST_F(WdiDispatcherTest, AScanOnAnEmptyPortSlotCompletesWithTheInvalidPortStatus) {
  WdiRequest scan(OID_WDI_TASK_SCAN, 3);
  EXPECT_NE(WdiProcessOid(adapter_, scan.Req(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  ASSERT_FALSE(IndicatedCodes().empty());
  EXPECT_EQ(IndicatedCodes().back(), NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
  const auto all = vk::ndis::StatusIndications();
  ASSERT_FALSE(all.empty());
  ASSERT_GE(all.back().buffer.size(), sizeof(WDI_MESSAGE_HEADER));
  WDI_MESSAGE_HEADER h;
  std::memcpy(&h, all.back().buffer.data(), sizeof(h));
  EXPECT_EQ((ULONG)h.Status, (ULONG)NDIS_STATUS_INVALID_PORT);
}

TEST_F(WdiDispatcherTest, DirectRequestsSettleThroughRecordsOfTheirOwn) {
  // A direct property (the fast-transition parameters, whose handler finds no port here) arrives while a property
  // holds the pending slot: it is booked, run and settled in its own record, and leaves the pending property, its
  // request and its answer alone.
  WdiRequest running(kPortProperty, 0, {}, 256, 7);
  WdiRequest direct(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, 0, {}, 256, 99);
  PWDI_PENDING_CMD pending = nullptr;
  ASSERT_EQ(WdiCmdPrevalAndFillPendingCmd(adapter_, running.Req(), &pending), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(pending, &state_->PendingPropertyCmd);
  const std::vector<uint8_t> before = running.buffer;
  EXPECT_EQ(MPDirectOidRequest(adapter_, direct.Req()), NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(state_->DirectPropertyCmd.RowIndex, 0u) << "the direct property's record is free again once it returned";
  EXPECT_NE(state_->PendingPropertyCmd.RowIndex, 0u);
  EXPECT_EQ(state_->PendingPropertyCmd.Request, running.Req());
  EXPECT_EQ(running.buffer, before);
  WdiCmdClearPendingCmd(pending);
  for (const WDI_PENDING_CMD* r : {&state_->PendingTaskCmd, &state_->DirectTaskCmd, &state_->PendingPropertyCmd,
                                   &state_->DirectPropertyCmd}) {
    EXPECT_EQ(r->RowIndex, 0u);
  }
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);
}

TEST_F(WdiDispatcherTest, ATaskAnsweredPendingIsCompletedWhenItFinishes) {
  WdiRequest start(OID_WDI_TASK_SET_RADIO_STATE, 0, {}, 256, 5);
  ASSERT_NE(BookTask(start, true), nullptr);
  const ULONG entry = state_->PendingTaskCmd.HistoryIndex;
  EXPECT_TRUE(vk::ndis::OidCompletions().empty());
  // Its history entry stays busy meanwhile; the history wraps round it and keeps taking commands.
  for (int i = 0; i < 200; i++) {
    WdiRequest r(kPortProperty, 0, {}, 256, (ULONG)(1000 + i));
    ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_INVALID_PORT) << i;
  }
  EXPECT_EQ(state_->WdiCmdHistory[entry].Oid, OID_WDI_TASK_SET_RADIO_STATE);

  // The completion completes the request first, with the task's outcome, then reaches the platform.
  std::vector<std::string> order;
  vk::ndis::SetOidCompletionListener([&](const vk::ndis::OidCompletion&) { order.push_back("request"); });
  vk::ndis::SetStatusIndicationListener([&](const vk::ndis::StatusIndication&) { order.push_back("indication"); });
  WDI_MESSAGE_HEADER h{0, 0, 0, 5, 0};
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr, &h, sizeof(h));
  vk::ndis::SetOidCompletionListener(nullptr);
  vk::ndis::SetStatusIndicationListener(nullptr);
  auto done = vk::ndis::OidCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].request, start.Req());
  EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(start.Header().Status, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"request", "indication"}));
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  EXPECT_EQ(state_->WdiCmdHistory[entry].Progress & (LONG)WDI_HISTORY_WRITTEN, 0);

}

TEST_F(WdiDispatcherTest, PropertySlotIsEmptyAsSoonAsItsHandlerReturns) {
  WdiRequest r(kPortProperty, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(state_->PendingPropertyCmd.RowIndex, 0u);
  EXPECT_EQ(state_->PendingPropertyCmd.AllocationChain, nullptr);
}

TEST_F(WdiDispatcherTest, BusyHistoryRefusesWithoutRunningTheHandler) {
  for (auto& e : state_->WdiCmdHistory) e.Progress = (LONG)WDI_HISTORY_WRITTEN;
  WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0, RadioStateBody(1));
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(IndicatedCodes().empty());  // the radio task never ran
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  for (auto& e : state_->WdiCmdHistory) e.Progress = 0;
}

TEST_F(WdiDispatcherTest, HistoryWrapsAfter200Commands) {
  for (int i = 0; i < 201; i++) {
    WdiRequest r(kPortProperty, 0, {}, 256, (ULONG)i);
    ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_INVALID_PORT) << i;
  }
  EXPECT_EQ(state_->WdiCmdHistoryNext, 1u);
  EXPECT_EQ(state_->WdiCmdHistory[0].Header.TransactionId, 200u);
  EXPECT_EQ(state_->WdiCmdHistory[1].Header.TransactionId, 1u);
}

TEST_F(WdiDispatcherTest, FillResponseFitsOrAsksForRoom) {
  const uint8_t answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WdiRequest fits(OID_WDI_GET_ADAPTER_CAPABILITIES, 0, {}, 24);
  EXPECT_EQ(WdiCmdFillResponse(nullptr, fits.Req(), answer, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fits.Method().BytesWritten, 24u);
  EXPECT_EQ(std::memcmp(fits.buffer.data() + 16, answer, 8), 0);
  EXPECT_EQ(fits.Header().Status, 0);

  WdiRequest tight(OID_WDI_GET_ADAPTER_CAPABILITIES, 0, {}, 23);
  std::vector<uint8_t> tail(tight.buffer.begin() + 16, tight.buffer.end());
  EXPECT_EQ(WdiCmdFillResponse(nullptr, tight.Req(), answer, 8), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(tight.Method().BytesNeeded, 24u);
  EXPECT_EQ(tight.Method().BytesWritten, 16u);
  EXPECT_EQ(tight.Header().Status, 0);
  EXPECT_EQ(std::vector<uint8_t>(tight.buffer.begin() + 16, tight.buffer.end()), tail);
}

TEST_F(WdiDispatcherTest, ReadinessWaitSleepsIn10MsStepsUntilRecoveryEnds) {
  RecoveryEndsIn recovery(adapter_, 35);
  uint64_t start = vk::kernel::Now100ns();
  WdiRequest r(kPortProperty, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 40u * 10000u);  // four 10-ms sleeps

  // At dispatch level the wait is refused at once.
  adapter_->AdapterStatus = (LONG)MP_ADAPTER_RESET_IN_PROGRESS;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  WdiRequest s(kPortProperty, 0);
  NDIS_STATUS status = WdiProcessOid(adapter_, s.Req(), 0);
  KeLowerIrql(old);
  EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  // A clear mask returns at once at any level.
  old = KeRaiseIrqlToDpcLevel();
  status = MpWaitForAdapterStatusReady(adapter_, MP_ADAPTER_TARGET_RECOVERY);
  KeLowerIrql(old);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
}

TEST_F(WdiDispatcherTest, DirectAndStandardEntriesReachTheDispatcher) {
  WdiRequest ft(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, 0);
  EXPECT_EQ(MPDirectOidRequest(adapter_, ft.Req()), NDIS_STATUS_INVALID_PORT) << "its handler ran and found no port";
  WdiRequest radio(OID_WDI_TASK_SET_RADIO_STATE, 0, RadioStateBody(1));
  EXPECT_EQ(MPDirectOidRequest(adapter_, radio.Req()), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(IndicatedCodes().empty());
  EXPECT_EQ(MPOidRequest(adapter_, radio.Req()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(IndicatedCodes().back(), NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
}

}  // namespace

#include <atomic>
#include <thread>

namespace {

TEST_F(WdiDispatcherTest, CompletionsFromAnotherThreadRaceTheDispatcherSafely) {
  // Each radio task completes itself inside its request while the other thread's completions land at any point.
  const std::vector<uint8_t> body = RadioStateBody(1);
  vk::ndis::KeepOidRecords(false);
  std::atomic<bool> stop{false};
  PADAPTER adapter = adapter_;
  vk::kernel::Thread indicator([&] {
    WDI_MESSAGE_HEADER h{0xFFFF, 0, 0, 0, 0};
    while (!stop) {
      WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr, &h,
                        sizeof(h));
    }
  });
  for (int i = 0; i < 2000; i++) {
    WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, body);
    ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_SUCCESS);
  }
  {
    vk::kernel::ExternalWaitScope wait;
    stop = true;
    indicator.join();
  }
  // Whatever the interleaving, at most the last command is still waiting, and it is whole.
  if (state_->PendingTaskCmd.RowIndex != 0) {
    EXPECT_EQ(state_->PendingTaskCmd.Oid, OID_WDI_TASK_SET_RADIO_STATE);
    WdiCmdClearPendingCmd(&state_->PendingTaskCmd);
  }
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);
}

}  // namespace
