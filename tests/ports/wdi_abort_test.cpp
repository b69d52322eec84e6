// The task-abort property on an opened adapter: the platform names a task by OID, transaction id and port, and the
// row's abort handler ends it through the port layer, or refuses as the cases say.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "ports/port_roles.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;

class WdiAbort : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    station_ = vk::ports_test::AddPort(Adapter(), 0);
    client_ = vk::ports_test::AddPort(Adapter(), 1, WFDCLIENT_PORT);
    ASSERT_NE(station_, nullptr);
    ASSERT_NE(client_, nullptr);
    station_->AssocAttempt.Header.TransactionId = 0x31;
    client_->AssocAttempt.Header.TransactionId = 0x41;
    MpWdiPortState(station_)->SendActionHeader.TransactionId = 0x51;
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID | 0x100));
  }
  void TearDown() override {
    vk::ports_test::RemovePort(Adapter(), client_);
    vk::ports_test::RemovePort(Adapter(), station_);
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  NDIS_STATUS Abort(ULONG taskOid, ULONG transactionId, USHORT port) {
    WDI_ABORT_TASK_PARAMETERS params{};
    params.Present = 1u << 1;  // the transaction id (the second field)
    params.TaskOid = taskOid;
    params.TransactionId = transactionId;
    params.PortNumber = port;
    return wdi_->SendMessage(OID_WDI_ABORT_TASK, port, &params).status;
  }
  std::unique_ptr<vk::host::WdiPeer> wdi_;
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
  PMP_PORT station_ = nullptr;
  PMP_PORT client_ = nullptr;
};

TEST_F(WdiAbort, EachTaskKindIsAbortedOrRefusedAsItsRowSays) {
  struct Case {
    const char* what;
    ULONG task;
    ULONG transaction;
    USHORT port;
    NDIS_STATUS status;
    bool connRoamAbort;  // the port layer's connect or roam abort runs on the station
  };
  const Case cases[] = {
      {"start AP has no abort", OID_WDI_TASK_START_AP, 0, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"radio state has no abort", OID_WDI_TASK_SET_RADIO_STATE, 0, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"dot11 reset has no abort", OID_WDI_TASK_DOT11_RESET, 0, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"disconnect has no abort", OID_WDI_TASK_DISCONNECT, 0, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"operation mode has no abort", OID_WDI_TASK_CHANGE_OPERATION_MODE, 0, 0, NDIS_STATUS_INVALID_PARAMETER,
       false},
      {"an OID outside the table", 0xE4400099, 0, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"scan of another transaction", OID_WDI_TASK_SCAN, 9, 0, NDIS_STATUS_INVALID_PARAMETER, false},
      {"connect of another transaction", OID_WDI_TASK_CONNECT, 0x32, 0, NDIS_STATUS_SUCCESS, false},
      {"connect", OID_WDI_TASK_CONNECT, 0x31, 0, NDIS_STATUS_SUCCESS, true},
      {"roam", OID_WDI_TASK_ROAM, 0x31, 0, NDIS_STATUS_SUCCESS, true},
      {"discover on a station port does nothing", OID_WDI_TASK_P2P_DISCOVER, 1, 0, NDIS_STATUS_SUCCESS, false},
      {"discover on a client port names another scan task", OID_WDI_TASK_P2P_DISCOVER, 1, 1,
       NDIS_STATUS_INVALID_PARAMETER, false},
      {"action frame of another transaction", OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0x52, 0,
       NDIS_STATUS_INVALID_PORT, false},
      {"action frame", OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, 0x51, 0, NDIS_STATUS_SUCCESS, false},
      {"P2P action frame", OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 0x51, 0, NDIS_STATUS_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vk::kernel::ClearDebugOutput();
    station_->ConnRoamAbortRequested = 0;
    EXPECT_EQ(Abort(c.task, c.transaction, c.port), c.status);
    EXPECT_EQ(station_->ConnRoamAbortRequested, c.connRoamAbort ? 1u : 0u);
  }
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(Abort(OID_WDI_TASK_START_AP, 0, 0), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged(peer_, "abort task 0Xe440000e not handled"));
}

TEST_F(WdiAbort, APortMissingOrAFailingPortLayerIsReported) {
  for (ULONG task : {OID_WDI_TASK_SCAN, OID_WDI_TASK_CONNECT, OID_WDI_TASK_ROAM, OID_WDI_TASK_P2P_DISCOVER,
                     OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME}) {
    EXPECT_EQ(Abort(task, 0x31, 3), NDIS_STATUS_INVALID_PORT) << std::hex << task;
    EXPECT_EQ(station_->ConnRoamAbortRequested, 0u);
  }
  // The station's scan refuses an abort that names another transaction.
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(Abort(OID_WDI_TASK_SCAN, 9, 0), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged(peer_, " Port 0, abort scan fail status 0Xc000000d"));
  EXPECT_TRUE(Logged(peer_, "abort task 0Xe4400004 fail status 0xc000000d"));
}

// The client's connect ends with the abort: the engine's connect-to ends as a failed association and the connect the
// platform left waiting completes once, with the aborted status; a second abort indicates nothing more.
TEST_F(WdiAbort, AClientConnectAbortCompletesTheWaitingConnectOnce) {
  // The client's connect goes to the peer and waits for it; the task stays with the driver.
  static const UCHAR kBeacon[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00, 0, 3, 'v', 'k', 'g', 1, 1, 0x82};
  WDI_BSS_ENTRY candidate{};
  candidate.Present = WDI_BSS_ENTRY_PRESENT_CHANNEL | WDI_BSS_ENTRY_PRESENT_BEACON;
  const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0C, 1};
  std::memcpy(candidate.Bssid, bssid, 6);
  candidate.Channel = {0x3, 6, 1};
  candidate.Beacon = const_cast<PUCHAR>(kBeacon);
  candidate.BeaconLength = sizeof(kBeacon);
  WDI_CONNECT_PARAMETERS connect{};
  connect.Candidates = &candidate;
  connect.CandidateCount = 1;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 1, &connect).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  ULONG transaction = client_->AssocAttempt.Header.TransactionId;

  // The client's abort answers success: no connection machine runs yet to be cancelled.
  size_t before = wdi_->Indications().size();
  EXPECT_EQ(Abort(OID_WDI_TASK_CONNECT, transaction, 1), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Abort(OID_WDI_TASK_CONNECT, transaction, 1), NDIS_STATUS_SUCCESS);
  // The engine's connect-to, reset by the abort, ends as a failed association; then the connect completes.
  ASSERT_EQ(wdi_->Indications().size(), before + 2);
  EXPECT_EQ(wdi_->Indications()[before].code, 0x4005004Cu);
  const auto seen = wdi_->Indications().back();
  EXPECT_EQ(seen.code, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
  EXPECT_EQ(seen.header.Status, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(seen.header.TransactionId, transaction);
  // A roam abort on the client indicates nothing.
  EXPECT_EQ(Abort(OID_WDI_TASK_ROAM, transaction, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wdi_->Indications().size(), before + 2);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
