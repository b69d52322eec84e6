// The WDI dispatcher: gates, prevalidation, pending slots, command history and settlement.
#include "tests/wdi/wdi_fixture.h"

namespace {

constexpr NDIS_STATUS kNotInTable = NDIS_STATUS_NOT_SUPPORTED;
// A property whose handler still stands in as a seam, so that a test can program it (clearing a receive-coalescing
// filter).
constexpr ULONG kSeamProperty = 0xE4400057u;
// What a handler answers a message without its required fields.
constexpr NDIS_STATUS kEmptyMessage = (NDIS_STATUS)0xC0010015L;

struct RefusalCase {
  const char* what;
  ULONG oid;
  USHORT port;
  ULONG status;        // adapter status bits set first
  ULONG power;         // device power state
  NDIS_STATUS expected;
  bool handlerRuns;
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
    int runs = 0;
    OnHandler([&](PWDI_PENDING_CMD, const std::string&) {
      runs++;
      return NDIS_STATUS_SUCCESS;
    });
    WdiRequest r(c.oid, c.port);
    EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), c.expected);
    EXPECT_EQ(runs, c.handlerRuns ? 1 : 0);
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
    EXPECT_EQ(vk::seams::Count("WdiTaskSetRadioHdlr"), 0u);
  }
}

TEST_F(WdiDispatcherTest, UnfilledHandlerSeamRefusesCleanlyAndClearsItsSlot) {
  WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(vk::seams::Count("WdiTaskSetRadioHdlr"), 1u);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);  // a failed task never waits for an indication
  const auto& h = state_->WdiCmdHistory[0];
  EXPECT_EQ(h.Oid, OID_WDI_TASK_SET_RADIO_STATE);
  EXPECT_EQ((ULONG)h.Progress, WDI_HISTORY_STATUS_RECORDED | WDI_HISTORY_HANDLER_RETURNED | WDI_HISTORY_TASK_FINISHED);
  EXPECT_EQ(h.Header.Status, NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(WdiDispatcherTest, TaskSlotLivesUntilItsOwnCompletionInEitherOrder) {
  // Handler returns first, then the completion comes.
  OnHandler([](PWDI_PENDING_CMD cmd, const std::string&) {
    PVOID p = tlv_alloc_chained(24, &cmd->AllocationChain);  // an answer array living as long as the command
    return p ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
  });
  WdiRequest a(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF);
  ASSERT_EQ(WdiProcessOid(adapter_, a.Req(), 0), NDIS_STATUS_SUCCESS);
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

  // The completion comes while the handler still runs: the slot goes when the handler returns.
  PADAPTER adapter = adapter_;
  PWDI_ADAPTER_STATE state = state_;
  OnHandler([adapter, state](PWDI_PENDING_CMD cmd, const std::string&) {
    tlv_alloc_chained(8, &cmd->AllocationChain);
    WDI_MESSAGE_HEADER h = cmd->Header;
    h.Status = 0;
    WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, cmd->RequestId, &h,
                      sizeof(h));
    EXPECT_NE(state->PendingTaskCmd.RowIndex, 0u);
    return NDIS_STATUS_SUCCESS;
  });
  WdiRequest b(OID_WDI_TASK_SET_RADIO_STATE, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, b.Req(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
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
  struct Case {
    const char* what;
    ULONG running;  // runs when the direct request arrives
    ULONG direct;
    ULONG runningCode;  // completion codes of tasks (0: a property)
    ULONG directCode;
  };
  // (Every direct task now runs its own handler: only the direct property is still a programmable stand-in.)
  const Case cases[] = {
      {"direct property during a property", 0xE440002E /* receive coalescing */, OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS,
       0, 0},
  };
  const uint8_t answer[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WdiRequest running(c.running, 0, {}, 256, 7);
    WdiRequest direct(c.direct, 0, {}, 256, 99);
    WdiRequest second(c.direct, 0, {}, 256, 100);
    NDIS_STATUS directStatus = 0, secondStatus = 0;
    OnHandler([&](PWDI_PENDING_CMD cmd, const std::string&) {
      if (cmd->Oid == c.direct) {
        // A second direct request of the kind while this one still runs finds its record busy.
        secondStatus = MPDirectOidRequest(adapter_, second.Req());
        return tlv_alloc_chained(16, &cmd->AllocationChain) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
      }
      directStatus = MPDirectOidRequest(adapter_, direct.Req());
      if (tlv_alloc_chained(32, &cmd->AllocationChain) == nullptr) return NDIS_STATUS_RESOURCES;
      return WdiCmdFillResponse(cmd, cmd->Request, answer, sizeof(answer));
    });
    EXPECT_EQ(WdiProcessOid(adapter_, running.Req(), 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(directStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(secondStatus, NDIS_STATUS_FAILURE);
    // Each answer is in its own request.
    EXPECT_EQ(running.Method().BytesWritten, 20u);
    EXPECT_EQ(std::memcmp(running.buffer.data() + 16, answer, sizeof(answer)), 0);
    EXPECT_EQ(direct.Method().BytesWritten, 16u);
    EXPECT_EQ(direct.Header().Status, 0);
    // Tasks wait for their completions; each completion finishes its own task.
    if (c.runningCode != 0) {
      for (auto [code, transaction] : {std::pair<ULONG, ULONG>{c.directCode, 99}, {c.runningCode, 7}}) {
        WDI_MESSAGE_HEADER h{0, 0, 0, transaction, 0};
        WdiIndicateStatus(adapter_, (NDIS_STATUS)code, nullptr, &h, sizeof(h));
      }
    }
    for (const WDI_PENDING_CMD* r : {&state_->PendingTaskCmd, &state_->DirectTaskCmd, &state_->PendingPropertyCmd,
                                     &state_->DirectPropertyCmd}) {
      EXPECT_EQ(r->RowIndex, 0u);
    }
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);
  }
}

TEST_F(WdiDispatcherTest, ATaskAnsweredPendingIsCompletedWhenItFinishes) {
  NDIS_STATUS outcomeDuringHandler = 0;
  bool indicateInside = false;
  PADAPTER adapter = adapter_;
  OnHandler([&](PWDI_PENDING_CMD cmd, const std::string&) {
    if (cmd->Oid != OID_WDI_TASK_SET_RADIO_STATE) return NDIS_STATUS_SUCCESS;
    if (indicateInside) {
      WDI_MESSAGE_HEADER h = cmd->Header;
      h.Status = outcomeDuringHandler;
      WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, cmd->RequestId, &h,
                        sizeof(h));
    }
    return NDIS_STATUS_PENDING;  // the radio changes later
  });
  WdiRequest start(OID_WDI_TASK_SET_RADIO_STATE, 0, {}, 256, 5);
  ASSERT_EQ(WdiProcessOid(adapter_, start.Req(), 0), NDIS_STATUS_PENDING);
  const ULONG entry = state_->PendingTaskCmd.HistoryIndex;
  EXPECT_TRUE(vk::ndis::OidCompletions().empty());
  // Its history entry stays busy meanwhile; the history wraps round it and keeps taking commands.
  for (int i = 0; i < 200; i++) {
    WdiRequest r(kSeamProperty, 0, {}, 256, (ULONG)(1000 + i));
    ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_SUCCESS) << i;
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

  // A completion that went out while the handler ran answers the request at once with the task's outcome.
  indicateInside = true;
  outcomeDuringHandler = (NDIS_STATUS)0xC000000D;
  WdiRequest quick(OID_WDI_TASK_SET_RADIO_STATE, 0, {}, 256, 6);
  EXPECT_EQ(WdiProcessOid(adapter_, quick.Req(), 0), (NDIS_STATUS)0xC000000D);
  EXPECT_EQ(quick.Header().Status, (NDIS_STATUS)0xC000000D);
  EXPECT_EQ(vk::ndis::OidCompletions().size(), 1u);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
}

TEST_F(WdiDispatcherTest, PropertySlotIsEmptyAsSoonAsItsHandlerReturns) {
  OnHandler([](PWDI_PENDING_CMD cmd, const std::string& name) {
    EXPECT_EQ(name, "WdiPropertySetClearReceiveCoalescing");
    EXPECT_EQ(cmd->Kind, WDI_CMD_KIND_PROPERTY);
    tlv_alloc_chained(100, &cmd->AllocationChain);
    return NDIS_STATUS_SUCCESS;
  });
  WdiRequest r(kSeamProperty, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(state_->PendingPropertyCmd.RowIndex, 0u);
  EXPECT_EQ(state_->PendingPropertyCmd.AllocationChain, nullptr);
}

TEST_F(WdiDispatcherTest, BusyHistoryRefusesWithoutRunningTheHandler) {
  for (auto& e : state_->WdiCmdHistory) e.Progress = (LONG)WDI_HISTORY_WRITTEN;
  int runs = 0;
  OnHandler([&](PWDI_PENDING_CMD, const std::string&) {
    runs++;
    return NDIS_STATUS_SUCCESS;
  });
  WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  for (auto& e : state_->WdiCmdHistory) e.Progress = 0;
}

TEST_F(WdiDispatcherTest, HistoryWrapsAfter200Commands) {
  OnHandler([](PWDI_PENDING_CMD, const std::string&) { return NDIS_STATUS_SUCCESS; });
  for (int i = 0; i < 201; i++) {
    WdiRequest r(kSeamProperty, 0, {}, 256, (ULONG)i);
    ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_SUCCESS) << i;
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
  OnHandler([](PWDI_PENDING_CMD, const std::string&) { return NDIS_STATUS_SUCCESS; });
  WdiRequest r(kSeamProperty, 0);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vk::kernel::Now100ns() - start, 40u * 10000u);  // four 10-ms sleeps

  // At dispatch level the wait is refused at once.
  adapter_->AdapterStatus = (LONG)MP_ADAPTER_RESET_IN_PROGRESS;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  WdiRequest s(kSeamProperty, 0);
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
  OnHandler([](PWDI_PENDING_CMD, const std::string&) { return NDIS_STATUS_SUCCESS; });
  WdiRequest ft(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, 0);
  EXPECT_EQ(MPDirectOidRequest(adapter_, ft.Req()), NDIS_STATUS_SUCCESS);
  WdiRequest radio(OID_WDI_TASK_SET_RADIO_STATE, 0);
  EXPECT_EQ(MPDirectOidRequest(adapter_, radio.Req()), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(MPOidRequest(adapter_, radio.Req()), NDIS_STATUS_SUCCESS);
  WdiCmdClearPendingCmd(&state_->PendingTaskCmd);
}

}  // namespace

#include <atomic>
#include <thread>

namespace {

TEST_F(WdiDispatcherTest, CompletionsFromAnotherThreadRaceTheDispatcherSafely) {
  OnHandler([](PWDI_PENDING_CMD cmd, const std::string&) {
    return tlv_alloc_chained(32, &cmd->AllocationChain) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
  });
  vk::ndis::KeepOidRecords(false);
  std::atomic<bool> stop{false};
  PADAPTER adapter = adapter_;
  std::thread indicator([&] {
    vk::kernel::AttachCurrentThread();
    WDI_MESSAGE_HEADER h{0xFFFF, 0, 0, 0, 0};
    while (!stop) {
      WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr, &h,
                        sizeof(h));
    }
    vk::kernel::DetachCurrentThread();
  });
  for (int i = 0; i < 2000; i++) {
    WdiRequest r(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF);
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
