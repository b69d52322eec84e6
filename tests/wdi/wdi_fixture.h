// One adapter record with its WDI state, on the simulated clock, and WDI method requests built as the platform
// sends them: a 16-byte header and a TLV body in one information buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core/debug_settings_guard.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/acpi/sim_acpi.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "core/miniport_handlers.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

// A method request over its own buffer.
struct WdiRequest {
  std::vector<uint8_t> buffer;
  NDIS_OID_REQUEST request{};

  WdiRequest(ULONG oid, USHORT port, std::vector<uint8_t> body = {}, ULONG outputLength = 256,
             ULONG transactionId = 7) {
    WDI_MESSAGE_HEADER header{port, 0, 0x5A5A5A5A, transactionId, 0};
    buffer.resize(std::max<size_t>(sizeof(header) + body.size(), outputLength), 0xEE);
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (!body.empty()) std::memcpy(buffer.data() + sizeof(header), body.data(), body.size());
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, sizeof(NDIS_OID_REQUEST)};
    request.RequestType = NdisRequestMethod;
    request.RequestId = reinterpret_cast<PVOID>(0x1234);
    auto& m = request.DATA.METHOD_INFORMATION;
    m.Oid = oid;
    m.InformationBuffer = buffer.data();
    m.InputBufferLength = (ULONG)(sizeof(header) + body.size());
    m.OutputBufferLength = outputLength;
    m.BytesWritten = 0xBEEF;
    m.BytesNeeded = 0xBEEF;
  }
  PNDIS_OID_REQUEST Req() { return &request; }
  WDI_MESSAGE_HEADER Header() const {
    WDI_MESSAGE_HEADER h;
    std::memcpy(&h, buffer.data(), sizeof(h));
    return h;
  }
  const NDIS_OID_REQUEST::_REQUEST_DATA::_METHOD& Method() const { return request.DATA.METHOD_INFORMATION; }
};

// The body of a radio-state task asking for the software radio state `on`. The bare adapter has no NIC, so its
// hardware switch reads off and the task completes inside its request.
inline std::vector<uint8_t> RadioStateBody(UCHAR on) {
  WDI_SET_RADIO_STATE_PARAMETERS params{0, on};
  ULONG length = 0;
  UCHAR* message = nullptr;
  std::vector<uint8_t> body;
  if (WdiGenerateMessage(WDI_MSG_TASK_SET_RADIO_STATE, &params, sizeof(WDI_MESSAGE_HEADER), &WdiDriverAllocator,
                         &length, &message) == NDIS_STATUS_SUCCESS) {
    body.assign(message + sizeof(WDI_MESSAGE_HEADER), message + length);
    WdiFreeGenerated(&WdiDriverAllocator, message);
  }
  return body;
}

// The target recovery of the adapter ends this many milliseconds from now (on the simulated clock).
class RecoveryEndsIn {
 public:
  RecoveryEndsIn(PADAPTER adapter, LONGLONG ms) {
    MpAdapterSetStatus(adapter, MP_ADAPTER_TARGET_RECOVERY);
    KeInitializeTimer(&timer_);
    KeInitializeDpc(
        &dpc_,
        [](PKDPC, PVOID ctx, PVOID, PVOID) { MpAdapterClearStatus(static_cast<PADAPTER>(ctx), MP_ADAPTER_TARGET_RECOVERY); },
        adapter);
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000LL;
    KeSetTimer(&timer_, due, &dpc_);
  }
  ~RecoveryEndsIn() { KeCancelTimer(&timer_); }
  RecoveryEndsIn(const RecoveryEndsIn&) = delete;
  RecoveryEndsIn& operator=(const RecoveryEndsIn&) = delete;

 private:
  KTIMER timer_;
  KDPC dpc_;
};

class WdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::ndis::Reset();
    vk::ndis::ResetOid();
    vk::acpi::Reset();
    adapter_ = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('T', 'A', 'd', 'p')));
    ASSERT_NE(adapter_, nullptr);
    adapter_->MiniportAdapterHandle = &handle_;
    adapter_->DevicePowerState = MP_DEVICE_POWER_D0;
    MpGlobalAdapter = adapter_;
    ASSERT_EQ(MpWdiAllocateAdapterState(adapter_), NDIS_STATUS_SUCCESS);
    state_ = MpWdiState(adapter_);
    ASSERT_NE(state_, nullptr);
  }

  void TearDown() override {
    MpSetOidSetBar(0);
    MpWdiFreeAdapterState(adapter_);
    MpGlobalAdapter = nullptr;
    ExFreePool(adapter_);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 0u);
  }

  // Books the request's task in the pending slot through the dispatcher's own prevalidation and history, as the
  // dispatcher leaves a task whose handler accepted the work: handler returned, waiting for its completion
  // indication. `answeredPending`: the handler answered NDIS_STATUS_PENDING, so the request itself waits for the
  // completion too and the history entry stays busy. Null when prevalidation refused it.
  PWDI_PENDING_CMD BookTask(WdiRequest& r, bool answeredPending = false) {
    PWDI_PENDING_CMD cmd = nullptr;
    if (WdiCmdPrevalAndFillPendingCmd(adapter_, r.Req(), &cmd) != NDIS_STATUS_SUCCESS) return nullptr;
    ULONG history = WDI_CMD_HISTORY_COUNT;
    NdisAcquireSpinLock(&state_->PendingTaskLock);  // booked under the slot lock, as the dispatcher does
    const NDIS_STATUS recorded = WdiCmdRecordNew(adapter_, cmd, 1, &history);
    NdisReleaseSpinLock(&state_->PendingTaskLock);
    if (recorded != NDIS_STATUS_SUCCESS) return nullptr;
    const NDIS_STATUS answer = answeredPending ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
    WdiCmdRecordStatus(adapter_, cmd->HistoryIndex, WDI_HISTORY_HANDLER_RETURNED, answer, 0);
    InterlockedOr(&cmd->Progress, (LONG)(WDI_PROGRESS_HANDLER_RETURNED |
                                         (answeredPending ? WDI_PROGRESS_ANSWERED_PENDING : 0u)));
    if (!answeredPending) WdiCmdRecordDone(adapter_, history, 0);
    return cmd;
  }

  // Log lines go to the captured debugger output.
  void CaptureLog(ULONG level = 3) {
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
    MpSetDebugBypassEtw(1);
    MpSetDebugLevel(level);
    vk::kernel::ClearDebugOutput();
  }
  std::string LogText() const {
    std::string all;
    for (const auto& line : vk::kernel::DebugOutput()) all += line.text;
    return all;
  }

  // Status codes of the indications NDIS received.
  std::vector<ULONG> IndicatedCodes() const {
    std::vector<ULONG> codes;
    for (const auto& i : vk::ndis::StatusIndications()) codes.push_back((ULONG)i.code);
    return codes;
  }

  UCHAR handle_ = 0;
  PADAPTER adapter_ = nullptr;
  PWDI_ADAPTER_STATE state_ = nullptr;
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};
