// The platform's WDI layer against the dispatcher: one task at a time, each ended by its own completion.
#include "sim/host/wdi_peer.h"

#include <vector>

#include "platform/wdi/wdi_messages.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

class WdiPeerTest : public WdiTest {};

TEST_F(WdiPeerTest, TasksEndWithTheirOwnCompletionAndIndicationsDecode) {
  vk::host::WdiPeer peer(adapter_, MPOidRequest, MPDirectOidRequest);
  // The radio task of the bare adapter (its hardware switch reads off) completes inside its request.
  WDI_SET_RADIO_STATE_PARAMETERS radioOn{0, 1};
  vk::host::WdiAnswer a = peer.SendMessage(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, &radioOn);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.bytesWritten, 16u);
  EXPECT_FALSE(peer.TaskOutstanding());
  EXPECT_TRUE(peer.Problems().empty());
  ASSERT_EQ(peer.Indications().size(), 2u);
  EXPECT_EQ(peer.Indications()[0].name, "RADIO_STATUS");
  EXPECT_EQ(peer.Indications()[1].name, "SET_RADIO_STATE_COMPLETE");
  EXPECT_EQ(peer.Indications()[1].header.TransactionId, a.header.TransactionId);

  // An indication with a body is decoded with the library.
  WDI_RADIO_STATUS_PARAMETERS radio{0, 1, 0};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  ASSERT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_RADIO_STATUS, &radio, 16, &WdiDriverAllocator, &length, &buffer), 0);
  reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer)->PortId = 0xFFFF;
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  const auto seen = peer.Indications().back();
  EXPECT_TRUE(seen.decoded);
  EXPECT_EQ(vk::host::WdiPeer::Describe(seen),
            "RADIO_STATUS on adapter, transaction 0, status 0x00000000 NDIS_STATUS_SUCCESS: "
            "tlv 0x10[1]=01, tlv 0x11[1]=00");
}

// A driver that accepts every task and ends it from a thread of its own, as the real one does from its work items.
struct ThreadedDriver {
  PADAPTER adapter = nullptr;
  std::vector<PVOID> threads;
  ULONG transaction = 0;
} g_driver;

VOID EndTaskOnOwnThread(PVOID) {
  WDI_MESSAGE_HEADER header{0xFFFF, 0, NDIS_STATUS_SUCCESS, g_driver.transaction, 0};
  WdiIndicateStatus(g_driver.adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, nullptr, &header,
                    sizeof(header));
  WdiIndicateStatus(g_driver.adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, nullptr,
                    &header, sizeof(header));
}

NDIS_STATUS AcceptTask(NDIS_HANDLE, PNDIS_OID_REQUEST request) {
  g_driver.transaction =
      reinterpret_cast<PWDI_MESSAGE_HEADER>(request->DATA.METHOD_INFORMATION.InformationBuffer)->TransactionId;
  HANDLE handle;
  if (PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, EndTaskOnOwnThread, nullptr) !=
      STATUS_SUCCESS) {
    return NDIS_STATUS_RESOURCES;
  }
  PVOID thread = nullptr;
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  g_driver.threads.push_back(thread);
  return NDIS_STATUS_SUCCESS;
}

// The platform reads what it saw and asks whether a task is outstanding while the driver's thread ends that task:
// the peer's records are shared with the threads that indicate.
TEST_F(WdiPeerTest, TasksEndedOnTheDriversThreadsWhileThePlatformReads) {
  g_driver = {adapter_, {}, 0};
  vk::host::WdiPeer peer(adapter_, AcceptTask, AcceptTask);
  constexpr size_t kTasks = 20;
  for (size_t n = 0; n < kTasks; n++) {
    WDI_SET_RADIO_STATE_PARAMETERS radioOn{0, 1};
    ASSERT_EQ(peer.SendMessage(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, &radioOn).status, NDIS_STATUS_SUCCESS);
    // Meanwhile the task may or may not have ended; what was seen is whole either way, and a task seen ended was
    // seen with its completion.
    const bool outstanding = peer.TaskOutstanding();
    const size_t seen = peer.Indications().size();
    EXPECT_TRUE(seen == 2 * n || seen == 2 * n + 1 || seen == 2 * n + 2) << seen;
    if (!outstanding) EXPECT_EQ(seen, 2 * n + 2);
    ASSERT_EQ(g_driver.threads.size(), n + 1);
    EXPECT_EQ(KeWaitForSingleObject(g_driver.threads.back(), Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(peer.TaskOutstanding());
  }
  for (PVOID thread : g_driver.threads) ObDereferenceObject(thread);
  EXPECT_EQ(peer.Indications().size(), 2 * kTasks);
  EXPECT_TRUE(peer.Problems().empty());
}

// Drivers that answer a property twice: completed and answered at once, or pended and completed twice. The
// platform notes each (the OID fuzz target relies on it), and the property is no longer outstanding.
NDIS_HANDLE g_miniport = nullptr;
NDIS_STATUS CompleteAndAnswer(NDIS_HANDLE, PNDIS_OID_REQUEST request) {
  NdisMOidRequestComplete(g_miniport, request, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS PendAndCompleteTwice(NDIS_HANDLE, PNDIS_OID_REQUEST request) {
  NdisMOidRequestComplete(g_miniport, request, NDIS_STATUS_SUCCESS);
  NdisMOidRequestComplete(g_miniport, request, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_PENDING;
}

TEST_F(WdiPeerTest, APropertyAnsweredTwiceIsNoted) {
  g_miniport = adapter_->MiniportAdapterHandle;
  for (MINIPORT_OID_REQUEST* driver : {CompleteAndAnswer, PendAndCompleteTwice}) {
    vk::host::WdiPeer peer(adapter_, driver, driver);
    const vk::host::WdiAnswer a = peer.Send(OID_WDI_SET_ADAPTER_CONFIGURATION, 0xFFFF);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(peer.Problems().size(), 1u);
    EXPECT_FALSE(peer.PropertyOutstanding());
  }
}

}  // namespace
