// Status indications, hanging commands, status names, and the adapter services (ACPI, scan claims, stall).
#include "datapath/tal_rx.h"
#include "platform/wdf/sim_wdf_miniport.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

// Adds two helpers to the fixture: one sends an indication as the driver would, the other leaves a
// task waiting so that an indication has something to finish.
class WdiIndicationTest : public WdiTest {
 protected:
  // The header always carries transaction 9 and status 0, while a task booked by PendTask keeps
  // the request default of 7.
  void Indicate(ULONG code, USHORT port = 0) {
    WDI_MESSAGE_HEADER h{port, 0, 0, 9, 0};
    WdiIndicateStatus(adapter_, (NDIS_STATUS)code, nullptr, &h, sizeof(h));
  }
  // Puts a task in the pending slot as the dispatcher would have left it after its handler returned.
  void PendTask(ULONG oid) {
    // The request lives on the heap in a member because the booked slot goes on referring to it
    // after this helper returns; a local would leave the slot pointing at a dead request.
    pending_ = std::make_unique<WdiRequest>(oid, 0);
    ASSERT_NE(BookTask(*pending_), nullptr);
    ASSERT_NE(state_->PendingTaskCmd.RowIndex, 0u);
  }
  std::unique_ptr<WdiRequest> pending_;
};

TEST_F(WdiIndicationTest, IndicationRecordCarriesTheCallersHeader) {
  WDI_MESSAGE_HEADER h{3, 0, 0, 42, 0};
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, (PVOID)0x77, &h, sizeof(h));
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].header.Type, NDIS_OBJECT_TYPE_STATUS_INDICATION);
  EXPECT_EQ(all[0].header.Revision, 1);
  EXPECT_EQ(all[0].header.Size, 112);
  EXPECT_EQ(all[0].source, adapter_->MiniportAdapterHandle);
  EXPECT_EQ(all[0].adapter, adapter_->MiniportAdapterHandle);
  // The WDI port travels only in the message header: port 3 is found in the buffer below, while
  // the NDIS record itself stays on port 0.
  EXPECT_EQ(all[0].port, 0u);
  EXPECT_EQ(all[0].requestId, nullptr);  // the request id only reaches the log
  ASSERT_EQ(all[0].buffer.size(), 16u);
  WDI_MESSAGE_HEADER seen;
  std::memcpy(&seen, all[0].buffer.data(), sizeof(seen));
  EXPECT_EQ(seen.PortId, 3);
  EXPECT_EQ(seen.TransactionId, 42u);
}

TEST_F(WdiIndicationTest, CompletionWithNoPendingTaskStillReachesThePlatform) {
  Indicate(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
  EXPECT_EQ(IndicatedCodes(), std::vector<ULONG>{NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE});
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
}

TEST_F(WdiIndicationTest, AfterTheHangingMarkTheNextIndicationIsSwallowed) {
  PendTask(OID_WDI_TASK_SET_RADIO_STATE);
  // The copy must be taken before the pending record is marked, so that the hanging record holds
  // the whole command without the mark.
  state_->HangingTaskCmd = state_->PendingTaskCmd;  // what hang diagnosis does
  state_->PendingTaskCmd.MovedToHanging = 1;
  // This code completes no task and would normally leave the slot alone. With the mark set, it
  // empties the pending slot and is dropped instead of reaching the platform.
  Indicate(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
  EXPECT_TRUE(IndicatedCodes().empty());
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  // The mark went with the slot, so the same code now gets through.
  Indicate(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
  EXPECT_EQ(IndicatedCodes().size(), 1u);

  // Surprise removal completes the hanging copy and then indicates its completion.
  WdiCmdCompleteHangingCmd(adapter_, &state_->HangingTaskCmd, NDIS_STATUS_FAILURE);
  ASSERT_EQ(vk::ndis::OidCompletions().size(), 1u);
  EXPECT_EQ(vk::ndis::OidCompletions()[0].status, NDIS_STATUS_FAILURE);
  // Completing the request does not free the hanging record; its header is still needed for the
  // indication, and WdiIndicateHangingStatus is what empties it.
  EXPECT_NE(state_->HangingTaskCmd.RowIndex, 0u);
  // Taken by value, so the failure status goes into a copy and the header stays valid while the
  // call clears the record it came from.
  WDI_MESSAGE_HEADER h = state_->HangingTaskCmd.Header;
  h.Status = NDIS_STATUS_FAILURE;
  WdiIndicateHangingStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr, &h,
                           sizeof(h));
  EXPECT_EQ(state_->HangingTaskCmd.RowIndex, 0u);
  EXPECT_EQ(IndicatedCodes().back(), NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
}

TEST_F(WdiIndicationTest, ConnectAndRoamCompletionsResumeReceive) {
  const struct {
    ULONG code;
    unsigned resumes;
  } cases[] = {{NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 1},
               {NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, 1},
               {NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, 0}};
  // A data path whose receive side holds its indications back.
  ol_txrx_pdev pdev = {};
  tal_rx rx = {};
  // The receive side is otherwise zeroed; the event and the queue lock are set up because resuming
  // works on a live receive queue.
  KeInitializeEvent(&rx.ind_work, SynchronizationEvent, FALSE);
  NdisAllocateSpinLock(&rx.queue_lock);
  pdev.tal.rx = &rx;
  PVOID saved = adapter_->pTxRxPdev;
  adapter_->pTxRxPdev = &pdev;
  for (const auto& c : cases) {
    // Paused afresh for each case, since the case before may have resumed it.
    rx.ind_status = TAL_RX_STATUS_PAUSED;
    Indicate(c.code);
    EXPECT_EQ(rx.ind_status, c.resumes ? 0 : TAL_RX_STATUS_PAUSED) << std::hex << c.code;
  }
  // The data path lives on this stack frame, so the adapter must let go of it before the lock is
  // freed and the test returns.
  adapter_->pTxRxPdev = saved;
  NdisFreeSpinLock(&rx.queue_lock);
}

TEST_F(WdiIndicationTest, StatusNamesAndCompletionSet) {
  // A code without a name comes back as its own hexadecimal text.
  EXPECT_STREQ(WdiStatusToString(0x40050048), "0x40050048");
  EXPECT_STREQ(WdiStatusToString(0x4005003E), "BSS_ENTRY_LIST");
  EXPECT_STREQ(WdiStatusToString(0x40050033), "DISASSOCIATION");
  EXPECT_STREQ(WdiStatusToString(0x4005007E), "FT_ASSOC_PARAMS_NEEDED");
  int completions = 0;
  for (ULONG code = 0x40050000; code < 0x40050100; code++) completions += WdiIsTaskCompletionCode(code) ? 1 : 0;
  // The sweep covers 256 codes, so adding or removing a completion code means changing this count.
  EXPECT_EQ(completions, 19);
  // Every task of the table has its own completion code.
  for (const auto& row : WdiCmdTable) {
    if (row.Kind != WDI_CMD_KIND_TASK) continue;
    ULONG code = WdiTaskCompletionCode(row.Oid);
    EXPECT_TRUE(WdiIsTaskCompletionCode(code)) << std::hex << row.Oid;
  }
}

TEST_F(WdiIndicationTest, FirmwareStallIsAnAdapterLevelIndication) {
  EXPECT_EQ(MpWdiIndicateFwStall(adapter_), NDIS_STATUS_SUCCESS);
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((ULONG)all[0].code, NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED);
  // The first two bytes are port 0xFFFF, the adapter level; the zeros after it include status and
  // transaction 0, as no request caused this.
  const std::vector<uint8_t> expected = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(all[0].buffer, expected);
  // The next pool allocation fails, so the stall reports a lack of resources and sends nothing:
  // the count below stays at 1.
  vk::kernel::FailPoolAllocations(1);
  EXPECT_EQ(MpWdiIndicateFwStall(adapter_), NDIS_STATUS_RESOURCES);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(vk::ndis::StatusIndications().size(), 1u);
}

TEST_F(WdiIndicationTest, ScanClaimsHaveOneOwnerAndUndoOnlyTheirOwnBit) {
  // In the masks 0x2000 is a running scan, 0x800 an ordinary owner and 0x1000 a restricted one. A
  // refused claim must leave the mask as it was: a restricted claim on 0x2000 ends at 0x2000, not
  // 0x3000.
  const struct {
    const char* what;
    ULONG before;
    ULONG restricted;
    NDIS_STATUS expected;
    ULONG after;
  } cases[] = {
      {"free radio", 0, 0, NDIS_STATUS_SUCCESS, 0x800 | 0x2000},
      {"free radio, restricted", 0, 1, NDIS_STATUS_SUCCESS, 0x1000 | 0x2000},
      {"running scan only", 0x2000, 0, (NDIS_STATUS)0xC0232001, 0x2000},
      {"restricted owner", 0x1000 | 0x2000, 0, (NDIS_STATUS)0xC0232001, 0x1000 | 0x2000},
      {"owner of the same kind", 0x800 | 0x2000, 0, (NDIS_STATUS)0xC0232001, 0x800 | 0x2000},
      {"restricted claim on a running scan", 0x2000, 1, (NDIS_STATUS)0xC0232001, 0x2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The radio-off bit is a bystander; comparing the whole word afterwards shows that claiming
    // and backing out leave it alone.
    adapter_->AdapterStatus = (LONG)(c.before | MP_ADAPTER_RADIO_OFF);
    EXPECT_EQ(MpSetScanInProgress(adapter_, c.restricted), c.expected);
    EXPECT_EQ((ULONG)adapter_->AdapterStatus, c.after | MP_ADAPTER_RADIO_OFF);
  }
}

TEST_F(WdiIndicationTest, RadioStateGoesToAcpiThroughTheLocalIoTarget) {
  // Without a framework device the request fails and nothing else changes.
  adapter_->RadioOn = 1;
  vk::acpi::SetIoctlStatus(STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(NT_SUCCESS(MpSyncRadioStateToAcpi(adapter_)));
  EXPECT_EQ(adapter_->RadioOn, 1);
  // Drops the forced failure so that the calls below can succeed.
  vk::acpi::Reset();

  WDFDRIVER driver = nullptr;
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  // Keeps the framework from taking over the driver object's dispatch table, as a miniport needs.
  config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
  DRIVER_OBJECT driverObject{};
  UNICODE_STRING path{};
  ASSERT_EQ(WdfDriverCreate(&driverObject, &path, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver), STATUS_SUCCESS);
  DEVICE_OBJECT fdo{}, next{}, pdo{};
  WDFDEVICE device = nullptr;
  ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, &fdo, &next, &pdo, &device), STATUS_SUCCESS);
  adapter_->WdfDevice = device;
  // On comes first, so the first recorded request below is the one with argument 1.
  for (UCHAR on : {1, 0}) {
    adapter_->RadioOn = on;
    EXPECT_EQ(MpSyncRadioStateToAcpi(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(vk::acpi::LastWlmrArgument(), on);
  }
  auto ioctls = vk::acpi::Ioctls();
  ASSERT_EQ(ioctls.size(), 2u);
  EXPECT_EQ(ioctls[0].code, 0x0032C004u);
  EXPECT_EQ(ioctls[0].target, WdfDeviceGetIoTarget(device));
  EXPECT_FALSE(ioctls[0].requestObject);
  EXPECT_FALSE(ioctls[0].sendOptions);
  EXPECT_EQ(ioctls[0].outputLength, 20u);
  // Twelve bytes: the ACPI signature for a single integer argument, the method name WLMR, then the
  // radio state as a little-endian 32-bit 1.
  const std::vector<uint8_t> input = {'A', 'e', 'i', 'I', 'W', 'L', 'M', 'R', 1, 0, 0, 0};
  EXPECT_EQ(ioctls[0].input, input);
  // Cleared before the deletes so the adapter never holds a dead handle; the device goes before
  // the driver that owns it.
  adapter_->WdfDevice = nullptr;
  WdfObjectDelete(reinterpret_cast<WDFOBJECT>(device));
  WdfObjectDelete(reinterpret_cast<WDFOBJECT>(driver));
}

}  // namespace
