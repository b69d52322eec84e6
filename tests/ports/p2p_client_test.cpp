// The P2P client port on an opened adapter beside the station and the Wi-Fi Direct device ports: its creation, the
// connect glue around the engine's connect-to, the connection machine's events as WDI indications, the scans of
// the connection machine around the group owner's channel, and the platform's scan task on the port.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "ports/p2p_client.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "umac/p2p/p2p_base.h"
#include "umac/p2p/p2p_client.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/channel.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/scan_api.h"
#include "wdi/scan_requests.h"

namespace {

using vk::ports_test::StationAndDevicePorts;

constexpr ULONG kAssociationResult = 0x4005004C;
constexpr ULONG kConnectComplete = 0x40050040;
constexpr ULONG kDisassociation = 0x40050033;
constexpr ULONG kScanComplete = 0x4005003D;

class P2pClientPort : public StationAndDevicePorts {
 protected:
  void SetUp() override {
    StationAndDevicePorts::SetUp();
    completionsWithoutTask_ = true;  // the connect and scan tasks are driven from inside the port here
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_GENERAL | 0x100u));
    MpSetDebugLevel(5);
    MpSetDebugBypassEtw(1);
    client_ = vk::ports_test::AddPort(Adapter(), 2, WFDCLIENT_PORT);
    ASSERT_NE(client_, nullptr);
    ieee80211_radio* ic = client_->Vap->iv_ic;
    for (ULONG i = 0; i < ic->ic_channel_count && goChannel_ == nullptr; i++)
      if (ic->ic_channels[i].ic_ieee == 6) goChannel_ = &ic->ic_channels[i];
    ASSERT_NE(goChannel_, nullptr);
    NdisAllocateSpinLock(&go_.se_lock);
    go_.se_refcount = 1;
    go_.se_chan = goChannel_;
    const UCHAR bssid[6] = {0x02, 0x60, 0, 0, 0, 0x06};
    std::memcpy(go_.se_bssid, bssid, 6);
    std::memcpy(go_.se_macaddr, bssid, 6);
  }
  void TearDown() override {
    if (client_ != nullptr) vk::ports_test::RemovePort(Adapter(), client_);
    EXPECT_EQ(go_.se_refcount, 1) << "the port gave back the group owner's entry";
    NdisFreeSpinLock(&go_.se_lock);
    StationAndDevicePorts::TearDown();
  }
  PP2P_CLIENT C() { return P2pClientOf(client_); }
  wlan_connection_sm* Sm() { return C()->ConnectionSm; }
  // An event of the connection machine, as it hands it to the port.
  void Event(ULONG type, ULONG reason, ieee80211_scan_entry* entry) {
    wlan_connection_sm_event_info ev{type, reason, 0, entry, 0};
    Sm()->handler(Sm(), Sm()->handler_arg, &ev);
  }
  void Settle() { vk::kernel::Settle(); }
  // The platform's scan task on channel 6, repeated until its repeat count is cleared.
  NDIS_STATUS StartRepeatedScan(ULONG transaction) {
    WDI_SCAN_PARAMETERS params{};
    params.RepeatScan = 1;
    ULONG channels[] = {6};
    params.Channels = channels;
    params.ChannelCount = 1;
    WDI_MESSAGE_HEADER header{};
    header.TransactionId = transaction;
    return P2pClient11StartWdiTaskScan(client_, nullptr, &header, &params);
  }
  PMP_PORT client_ = nullptr;
  ieee80211_channel* goChannel_ = nullptr;
  ieee80211_scan_entry go_{};
};

TEST_F(P2pClientPort, CreationMakesTheVapTheConnectionMachineAndTheEngineClient) {
  ASSERT_NE(client_->Vap, nullptr);
  EXPECT_NE(C()->P2pClientHandle, nullptr);
  EXPECT_NE(C()->P2pClientHandle->prot_client, nullptr) << "the Wi-Fi Direct glue is attached";
  ASSERT_NE(Sm(), nullptr);
  EXPECT_EQ(Sm()->reconnect_timeout_ms, 12000u);
  EXPECT_EQ(Sm()->bad_ap_timeout_ms, 50u);
  EXPECT_EQ(Sm()->p2p_fast_roaming, 1);
  EXPECT_EQ(client_->Vap->iv_auto_assoc, 1);
  EXPECT_NE(Sm()->channel_count, 0u) << "the engine's channels are the machine's scan channels";
  EXPECT_NE(client_->Vap->iv_u11, nullptr) << "the U11 action-frame object is on the client's vap";
  const ULONGLONG mask = MpBuildVapDebugFlags() | (1ULL << 63);
  EXPECT_EQ(client_->Vap->iv_debug, mask) << "the fixed-rate mask marks that a category is on (bit 63)";
  EXPECT_EQ(client_->Vap->iv_ic->ic_debug, mask);
}

// The radio's scan events reach every port's handler, on the interrupt thread, from the moment the port registers
// it: the handler's log reads the port's number while the number is still being given to the port.
struct ClientScanEventReader {
  PMP_PORT port;
  int go;
};

VOID ReadClientScanEventOnThread(PVOID Context) {
  auto* r = (ClientScanEventReader*)Context;
  while (__atomic_load_n(&r->go, __ATOMIC_RELAXED) == 0) {
  }  // spins without any ordering with the writer
  ieee80211_scan_event ev{};
  ev.type = IEEE80211_SCAN_STARTED;
  ev.requestor = 0x7FFF;  // another port's scan: the handler only logs it
  P2pClientHandleTaskScanEvent(r->port->Vap, &ev, r->port);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(P2pClientPort, AScanEventDuringThePortsNumberingReadsTheNumberSafely) {
  vk::kernel::ClearDebugOutput();
  ClientScanEventReader reader{client_, 0};
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReadClientScanEventOnThread,
                                 &reader),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  Port11SetPortNumber(client_, 2);
  __atomic_store_n(&reader.go, 1, __ATOMIC_RELAXED);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("P2pClientHandleTaskScanEvent: Port=2 "));
}

// A successful connect-to queues one work item however often it is told; the item starts the connection machine.
TEST_F(P2pClientPort, ConnectToSuccessStartsTheConnectionMachineFromOneWorkItem) {
  vk::kernel::ClearDebugOutput();
  ASSERT_EQ(MpWorkItemHold(Adapter()), STATUS_SUCCESS);  // both events come before the item runs
  P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, 0);
  P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, 0);
  EXPECT_EQ(ReadAcquire(&C()->ConnectToPending), 1);
  ASSERT_EQ(MpWorkItemResume(Adapter()), STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(ReadAcquire(&C()->ConnectToPending), 0);
  EXPECT_EQ(wlan_connection_sm_is_running(Sm()), 1);
  size_t starts = 0;
  for (const auto& d : vk::kernel::DebugOutput())
    starts += d.text.find("sm start to connect to GO") != std::string::npos;
  EXPECT_EQ(starts, 1u);
  ASSERT_EQ(wlan_connection_sm_stop(Sm(), WLAN_CONNECTION_SM_STOP_NO_DISASSOC), 0);
  for (int i = 0; i < 10 && wlan_connection_sm_is_running(Sm()); ++i) {
    vk::kernel::AdvanceMs(500);
    Settle();
  }
  EXPECT_EQ(wlan_connection_sm_is_running(Sm()), 0);
}

// The device port's engine goes with a mode change, a delete or a suspend of that port, under the port-configuration
// mutex. A connect-to item that runs meanwhile starts the connection machine but leaves the engine alone; with the
// mutex free, it tells the engine of the client.
TEST_F(P2pClientPort, TheConnectToItemLeavesTheDeviceEngineAloneWhileThePortConfigurationIsChanging) {
  const auto toldEngine = [] {
    size_t n = 0;
    for (const auto& d : vk::kernel::DebugOutput()) n += d.text.find("START_CLIENT") != std::string::npos;
    return n;
  };
  // The engine logs its events. Its timers read the mask on their own thread: the write waits until they are idle,
  // so their next run is ordered after it.
  Settle();
  device_->Vap->iv_debug |= (1ULL << P2P_PROT_CAT) | (1ULL << IEEE80211_MSG_ANY);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    vk::kernel::ClearDebugOutput();
    if (held) ASSERT_EQ(KeWaitForSingleObject(&Adapter()->PortConfigMutex, Executive, KernelMode, FALSE, nullptr), 0);
    P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, 0);
    Settle();
    if (held) KeReleaseMutex(&Adapter()->PortConfigMutex, FALSE);
    EXPECT_EQ(wlan_connection_sm_is_running(Sm()), 1);
    if (held)
      EXPECT_EQ(toldEngine(), 0u);
    else
      EXPECT_GT(toldEngine(), 0u);
    ASSERT_EQ(wlan_connection_sm_stop(Sm(), WLAN_CONNECTION_SM_STOP_NO_DISASSOC), 0);
    for (int i = 0; i < 10 && wlan_connection_sm_is_running(Sm()); ++i) {
      vk::kernel::AdvanceMs(500);
      Settle();
    }
    ASSERT_EQ(wlan_connection_sm_is_running(Sm()), 0);
  }
}

// A connect-to success whose work item has not run yet when the platform disconnects or aborts: the item must not
// start the connection machine afterwards (the platform was told the client is not connecting).
TEST_F(P2pClientPort, ADisconnectOrAbortWithdrawsAConnectToNotYetStarted) {
  for (int abort : {0, 1}) {
    SCOPED_TRACE(abort);
    ASSERT_EQ(MpWorkItemHold(Adapter()), STATUS_SUCCESS);
    P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, 0);
    ASSERT_EQ(ReadAcquire(&C()->ConnectToPending), 1);
    if (abort)
      EXPECT_EQ(P2PWfdClientConnectAbort(client_), NDIS_STATUS_SUCCESS);
    else
      EXPECT_EQ(P2pWfdClient11DisConnect(client_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MpWorkItemResume(Adapter()), STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(wlan_connection_sm_is_running(Sm()), 0);
    EXPECT_EQ(ReadAcquire(&C()->ConnectToPending), 0);
  }
}

// The port goes while its connect-to item waits to retry a machine that still runs: the item stops touching the
// port (nothing is started on a machine being deleted, nothing read from a freed record).
TEST_F(P2pClientPort, DeletingThePortWhileTheConnectToItemRetriesIsSafe) {
  ASSERT_EQ(wlan_connection_sm_start(Sm()), 0);
  P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, 0);
  Settle();  // the item found the machine running and sleeps before its next attempt
  vk::ports_test::RemovePort(Adapter(), client_);
  client_ = nullptr;
  vk::kernel::AdvanceMs(1000);
  Settle();
}

// Clients made and removed one after another, some with a connect-to under way, give back everything they took.
TEST_F(P2pClientPort, RepeatedCreateAndDeleteOfTheClientPort) {
  vk::ports_test::RemovePort(Adapter(), client_);
  client_ = nullptr;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    PMP_PORT p = vk::ports_test::AddPort(Adapter(), 2, WFDCLIENT_PORT);
    ASSERT_NE(p, nullptr);
    if (i % 2 == 1) P2pProtClientHandleEventHandler(P2pClientOf(p)->P2pClientHandle, 0, p, 0);
    vk::ports_test::RemovePort(Adapter(), p);
    Settle();
  }
}

TEST_F(P2pClientPort, ConnectToFailureIsAFailedAssociationResult) {
  P2pProtClientHandleEventHandler(C()->P2pClientHandle, 0, client_, (NTSTATUS)0x3FFFFFFF);
  Settle();
  EXPECT_EQ(Count(kAssociationResult), 1u);
  EXPECT_EQ(Count(kConnectComplete), 1u);
  EXPECT_EQ(ReadAcquire(&C()->ConnectToPending), 0);
  EXPECT_EQ(wlan_connection_sm_is_running(Sm()), 0);
  P2pProtClientHandleEventHandler(C()->P2pClientHandle, 3, client_, 0);  // not a connect-to result: ignored
  EXPECT_EQ(Count(kAssociationResult), 1u);
}

// Connection up: the association result and the connect completion go out, the group owner's entry is held and
// its channel kept; the machine's next five scans stay on that channel, the sixth uses the engine's list.
TEST_F(P2pClientPort, ConnectionUpIndicatesTheResultAndNarrowsTheNextFiveScans) {
  go_.se_rssi = 41;
  EXPECT_EQ(Port11GetLinkQuality(client_), 0u) << "no group owner's entry yet";
  Event(WLAN_CONNECTION_SM_EVENT_CONNECTION_UP, 0, &go_);
  EXPECT_EQ(Port11GetLinkQuality(client_), 41u) << "the owner entry's RSSI";
  Settle();
  EXPECT_EQ(Count(kAssociationResult), 1u);
  EXPECT_EQ(Count(kConnectComplete), 1u);
  EXPECT_EQ(C()->ApEntry, &go_);
  EXPECT_EQ(go_.se_refcount, 2);
  EXPECT_EQ(C()->GroupOperatingChannel, 6u);
  UCHAR peer[6];
  EXPECT_EQ(P2pClientGetBssid(client_, peer), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(peer, go_.se_macaddr, 6));
  for (ULONG scans = 0; scans < 6; ++scans) {
    SCOPED_TRACE(scans);
    ieee80211_scan_params p{};
    ULONG priority = 1;
    Sm()->scan_param_cb(Sm(), Sm()->scan_param_arg, scans, &p, &priority);
    EXPECT_EQ(priority, 2u);
    EXPECT_EQ(p.flags, 0x22E);
    if (scans < 5) {
      ASSERT_EQ(Sm()->channel_count, 1u);
      EXPECT_EQ(Sm()->channels[0], 6u);
    } else {
      EXPECT_GT(Sm()->channel_count, 1u);
    }
  }
  // A drop by the group owner: one disassociation with status 7, the entry given back.
  Event(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, 2, nullptr);
  EXPECT_EQ(Count(kDisassociation), 1u);
  EXPECT_EQ(C()->ApEntry, nullptr);
  EXPECT_EQ(ReadAcquire(&C()->ConnectionSmActive), 0);
  EXPECT_EQ(P2pClientGetBssid(client_, peer), (NDIS_STATUS)0xC0000184L);
  EXPECT_EQ(Port11GetLinkQuality(client_), 0u);
}

TEST_F(P2pClientPort, ConnectionDownByTimeOutIsAFailedResultNotADisassociation) {
  Event(WLAN_CONNECTION_SM_EVENT_CONNECTION_DOWN, WLAN_CONNECTION_SM_CONNECT_FAILED, nullptr);
  EXPECT_EQ(Count(kAssociationResult), 1u);
  EXPECT_EQ(Count(kDisassociation), 0u);
}

TEST_F(P2pClientPort, AChannelWithoutAP2pOperatingClassFailsTheJoinUpdate) {
  EXPECT_EQ(P2pUpdateGroupJoinParameters(client_, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(P2pUpdateGroupJoinParameters(client_, 200), NDIS_STATUS_FAILURE);
}

TEST_F(P2pClientPort, ScanPermissionOneRefusesAnUnforcedScan) {
  Adapter()->StaScanSetting = STA_SCAN_PERMISSION_FORCED;
  WDI_SCAN_PARAMETERS params{};
  WDI_MESSAGE_HEADER header{};
  EXPECT_EQ(P2pClient11StartWdiTaskScan(client_, nullptr, &header, &params), NDIS_STATUS_SCAN_REFUSED);
  Adapter()->StaScanSetting = STA_SCAN_PERMISSION_NONE;
  params.ScanTrigger = 1;
  EXPECT_EQ(P2pClient11StartWdiTaskScan(client_, nullptr, &header, &params), NDIS_STATUS_SCAN_REFUSED);
  EXPECT_EQ(ReadAcquire(&C()->ScanFlags) & P2P_CLIENT_SCAN_RUNNING, 0);
  Adapter()->StaScanSetting = STA_SCAN_PERMISSION_ALL;
}

// A repeated scan task restarts its request 10 ms after each pass and completes once, after the repeat count was
// cleared.
TEST_F(P2pClientPort, ARepeatedScanTaskRestartsUntilClearedThenCompletesOnce) {
  ASSERT_EQ(StartRepeatedScan(77), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(C()->RepeatScanCount, 1u);
  for (int i = 0; i < 40 && C()->RepeatScanCount < 3; ++i) {
    vk::kernel::AdvanceMs(100);
    Settle();
  }
  EXPECT_GE(C()->RepeatScanCount, 3u);
  EXPECT_EQ(Count(kScanComplete), 0u);
  P2pClient11ClearRepeatScan(client_);
  for (int i = 0; i < 40 && Count(kScanComplete) == 0; ++i) {
    vk::kernel::AdvanceMs(100);
    Settle();
  }
  vk::kernel::AdvanceMs(1000);
  Settle();
  EXPECT_EQ(Count(kScanComplete), 1u);
}

// The platform aborts a repeated scan task: the repeats end and the task completes once, whether the abort meets a
// pass on the air or the pause between two passes; an abort naming another task changes nothing.
TEST_F(P2pClientPort, AnAbortedRepeatedScanTaskCompletesOnce) {
  for (ULONG pause_ms : {0u, 5u}) {
    SCOPED_TRACE(pause_ms);
    const size_t before = Count(kScanComplete);
    const ULONG transaction = 90 + pause_ms;
    ASSERT_EQ(StartRepeatedScan(transaction), NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 400 && C()->RepeatScanCount < 2; ++i) {
      vk::kernel::AdvanceMs(10);
      Settle();
    }
    ASSERT_GE(C()->RepeatScanCount, 2u);
    if (pause_ms != 0) {  // to the end of a pass: the repeat timer is armed
      for (int i = 0; i < 3000 && (ReadAcquire(&C()->ScanFlags) & P2P_CLIENT_SCAN_IDLE) == 0; ++i) {
        vk::kernel::AdvanceMs(1);
        Settle();
      }
      ASSERT_NE(ReadAcquire(&C()->ScanFlags) & P2P_CLIENT_SCAN_IDLE, 0);
    }
    WDI_ABORT_TASK_PARAMETERS abort{};
    abort.TransactionId = transaction + 1;
    EXPECT_EQ(PortWdiAbortTaskScan(client_, &abort), NDIS_STATUS_INVALID_PARAMETER);
    abort.TransactionId = transaction;
    EXPECT_EQ(PortWdiAbortTaskScan(client_, &abort), NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 50; ++i) {
      vk::kernel::AdvanceMs(100);
      Settle();
    }
    EXPECT_EQ(Count(kScanComplete), before + 1);
    EXPECT_EQ(C()->RepeatScanCount, 0u);
  }
}

// Entries left waiting by earlier indications that could not be sent (255 of them, as long memory pressure leaves
// them): the next entry heard sends them all in one list, however many there are.
TEST_F(P2pClientPort, EveryWaitingBssEntryGoesOutInTheNextList) {
  const UCHAR frame[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00, 0, 4, 'v', 'k', '-', 'g', 1, 1, 0x82};
  for (int i = 0; i < 255; ++i) {
    const UCHAR bssid[6] = {0x02, 0, 0, 0, (UCHAR)(i >> 8), (UCHAR)i};
    PPORT_BSS_ENTRY e = PortConstructBssEntry(client_, 40, 6, bssid, 0x80, frame, sizeof(frame));
    ASSERT_NE(e, nullptr);
    e->Next = C()->PendingBssEntries;
    C()->PendingBssEntries = e;
  }
  C()->PendingBssEntryCount = 255;
  InterlockedAnd(&C()->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_IDLE);  // a platform scan runs
  const size_t before = Count(0x4005003E);
  vk::ports_test::HearBeacon(client_->Vap, 0x01, frame, sizeof(frame), 40);
  Settle();
  EXPECT_EQ(Count(0x4005003E), before + 1);
  EXPECT_EQ(C()->PendingBssEntries, nullptr);
  EXPECT_EQ(C()->PendingBssEntryCount, 0u);
}

// An entry heard when the array of its list cannot be had waits, with the entries that waited before it, for the
// next entry heard, whose list carries them all once; nothing is lost or sent twice.
TEST_F(P2pClientPort, EntriesWhoseListCannotBeMadeGoOutWithTheNextList) {
  InterlockedAnd(&C()->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_IDLE);  // a platform scan runs
  const UCHAR body[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00, 0, 4, 'v', 'k', '-', 'g', 1, 1, 0x82};
  auto hear = [&](UCHAR last) {
    vk::ports_test::HearBeacon(client_->Vap, last, body, sizeof(body), 40);
    Settle();
  };
  constexpr ULONG kBssList = 0x4005003E;
  const size_t before = Count(kBssList);
  for (UCHAR last : {1, 2}) {
    vk::kernel::FailPoolAllocations(1, P2P_CLIENT_TAG, 1);  // the list's array (after the frame's copy)
    hear(last);
    vk::kernel::ClearPoolFailures();
    EXPECT_EQ(Count(kBssList), before);
    EXPECT_EQ(C()->PendingBssEntryCount, last);
  }
  hear(3);
  ASSERT_EQ(Count(kBssList), before + 1);
  EXPECT_EQ(C()->PendingBssEntries, nullptr);
  EXPECT_EQ(C()->PendingBssEntryCount, 0u);
  const auto sent = wdi_->Indications().back();
  ASSERT_EQ(sent.code, kBssList);
  WDI_BSS_LIST_PARAMETERS list{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)sent.body.size(), sent.body.data(),
                            &vk::host::WdiPeerAllocator, &list),
            NDIS_STATUS_SUCCESS);
  std::vector<int> heard;
  for (ULONG i = 0; i < list.EntryCount; i++) heard.push_back(list.Entries[i].Bssid[5]);
  WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
}

// The platform's scan request on the client port: its restricted-scan flag sets the request's restricted word, and the
// external flag is the caller's, as on the access point's port.
TEST_F(P2pClientPort, ScanParametersFollowTheRestrictedAndExternalFlags) {
  constexpr ULONG kRestrictedAt = 16;  // the request's restricted-scan byte
  for (const bool restricted : {false, true}) {
    for (const UCHAR external : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "restricted " << restricted << ", external " << (int)external);
      std::vector<UCHAR> request(MP_DOT11_SCAN_REQUEST_SIZE, 0);
      request[kRestrictedAt] = restricted ? 1 : 0;
      ieee80211_scan_params scan{};
      ASSERT_EQ(P2pClientSetScanParameters(client_, &scan, request.data(), nullptr, 0, external, nullptr, 0),
                NDIS_STATUS_SUCCESS);
      EXPECT_EQ(scan.behaviour_flags, restricted ? 1u : 0u);
      EXPECT_EQ((scan.flags & IEEE80211_SCAN_EXTERNAL) != 0, external != 0);
      if (scan.ie_data != nullptr) MpFreeMemory(scan.ie_data);
    }
  }
}

}  // namespace
