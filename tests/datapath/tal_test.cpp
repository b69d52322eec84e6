// TAL: the data handler table and the kept callbacks, the start sequence and its undoing, port peer ids,
// capabilities, the per-port allowance, completion grouping and statuses, the one-second timer, the transmit entry's
// batches and the NIC's DMA buffer pool.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "datapath/tal_rx.h"
#include "platform/ndis/sim_ndis_device.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"
#include "tests/datapath/datapath_fixture.h"
#include "umac/core/vap.h"

namespace vk::test {
namespace {

TEST_F(DataPathTest, InitialiseFillsTheHandlerTableAndKeepsThePlatformsCallbacks) {
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  const NDIS_WDI_DATA_HANDLERS& t = dp_->handlers();
  EXPECT_EQ(t.Header.Type, 193);
  EXPECT_EQ(t.Header.Revision, 1);
  EXPECT_EQ(t.Header.Size, 196);
  const PVOID slots[24] = {(PVOID)TalHandler_TxAbort,          (PVOID)TalHandler_TxTargetDescInit,
                           (PVOID)TalHandler_TxTargetDescDeInit, (PVOID)TalHandler_TxDataSend,
                           (PVOID)TalHandler_TxTalSend,          (PVOID)TalHandler_TxTalSendComplete,
                           (PVOID)TalHandler_TxTalQueueInOrder,  (PVOID)TalHandler_TxPeerBacklog,
                           (PVOID)TalHandler_RxStop,             (PVOID)TalHandler_RxFlush,
                           (PVOID)TalHandler_RxRestart,          (PVOID)TalHandler_RxGetMpdus,
                           (PVOID)TalHandler_RxReturnFrames,     (PVOID)TalHandler_RxResume,
                           (PVOID)TalHandler_RxThrottle,         (PVOID)TalHandler_RxPpduRssi,
                           (PVOID)TalHandler_TalTxRxStart,       (PVOID)TalHandler_TalTxRxStop,
                           (PVOID)TalHandler_TalTxRxAddPort,     (PVOID)TalHandler_TalTxRxDeletePort,
                           (PVOID)TalHandler_TalTxRxSetPortOpMode, (PVOID)TalHandler_TalTxRxResetPort,
                           (PVOID)TalHandler_TalTxRxPeerConfig,  (PVOID)TalHandler_TalTxRxPeerDeleteConfirm};
  for (int i = 0; i < 24; i++) {
    PVOID slot;
    std::memcpy(&slot, (const UCHAR*)&t + 4 + 8 * i, sizeof(slot));
    EXPECT_EQ(slot, slots[i]) << i;
  }
  EXPECT_EQ(dp_->context(), TalPdevOf(adapter()));
  EXPECT_EQ(std::memcmp(&pdev()->tal.callbacks, &dp_->callbacks(), sizeof(NDIS_WDI_DATA_API)), 0);
  EXPECT_EQ(adapter()->pTxRxPdev, pdev());
  WDI_DATA_PATH_CAPABILITIES caps = {};
  TalGetDatapathCapabilities(pdev(), &caps);
  EXPECT_EQ(caps.Flags, 1u);
  EXPECT_EQ(caps.PeerCount, pdev()->ctrl_pdev->wlan_resource_config.num_peers + 5);
  EXPECT_EQ(caps.Byte9, 1);
  EXPECT_EQ(caps.Short10, 10);
  EXPECT_EQ(caps.Short16, 4);
  EXPECT_EQ(caps.Mtu, 1500u);
}

TEST_F(DataPathTest, AStartThatFailsUndoesWhatItBuiltAndALaterStartSucceeds) {
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  dp_->Stop();
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* message;
  };
  const Case cases[] = {
      // The port table first, then the transmit records.
      {"transmit", [] { kernel::FailPoolAllocations(1, OL_TXRX_TAG, 1); }, "Failed to initialize TxEng"},
      {"receive", [] { kernel::FailPoolAllocations(1, TAL_RX_TAG); }, "Failed to initialize RxEng"},
      // The receive ring's refill timer is the first timer a start allocates.
      {"htt", [] { kernel::FailPoolAllocations(1, MP_TIMER_TAG); }, "Failed to attach htt part2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LONG records = kernel::GetPoolStats().outstanding;
    c.inject();
    EXPECT_EQ(dp_->Start(), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_TRUE(Logged("TalTxRxStartHandler failed"));
    EXPECT_EQ(kernel::GetPoolStats().outstanding, (uint64_t)records);
    EXPECT_FALSE(pdev()->tal.tx_up);
    kernel::ClearPoolFailures();
  }
  ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
}

TEST_F(DataPathTest, APortsPeersAreNamedByItsSlotAndASlotIsReused) {
  Bring();
  auto has = [&](uint16_t port, uint16_t peer, const uint8_t mac[6], bool deleted) {
    for (const auto& r : dp_->Peers()) {
      if (r.port == port && r.peer == peer && std::memcmp(r.mac, mac, 6) == 0 && r.deleted == deleted) return true;
    }
    return false;
  };
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(has(0, 0xFFFE, kStaMac, false));
  EXPECT_TRUE(has(0, 0xFFFD, broadcast, false));
  tal_port_entry* e = TalFindPortEntry(pdev(), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->slot, 0u);
  dp_->handlers().TalTxRxDeletePortHandler(pdev(), 0);
  EXPECT_TRUE(has(0, 0xFFFE, kStaMac, true));
  EXPECT_EQ(TalFindPortEntry(pdev(), 0), nullptr);
  dp_->handlers().TalTxRxAddPortHandler(pdev(), 0);
  EXPECT_EQ(TalFindPortEntry(pdev(), 0)->self_peer_id, 0xFFFE);
  size_t peers = dp_->Peers().size();
  dp_->handlers().TalTxRxAddPortHandler(pdev(), 5);  // no such port number
  dp_->handlers().TalTxRxAddPortHandler(pdev(), 3);  // no port record
  EXPECT_EQ(dp_->Peers().size(), peers);
  EXPECT_EQ(TalFindPortEntry(pdev(), 3), nullptr);
}

// The platform's port tasks take a port out of the adapter's list (and free it, or put a record of another type in
// its slot) under the list's write lock. The handlers that look a port up by its number wait for a removal under
// way, held here on the test's thread, and then find the slot empty, instead of reading the record under it.
TEST_F(DataPathTest, HandlersThatLookAPortUpWaitForARemovalFromTheListAndFindThePortGone) {
  Bring();
  const auto frame = DataFrame(100);
  struct Walk {
    const char* name;
    std::function<void()> run;
    std::function<bool()> saw_no_port;
  };
  size_t peers = 0;
  NDIS_STATUS queued = NDIS_STATUS_SUCCESS;
  const Walk walks[] = {
      {"add port", [&] { dp_->handlers().TalTxRxAddPortHandler(pdev(), 0); },
       [&] { return TalFindPortEntry(pdev(), 0) == nullptr && dp_->Peers().size() == peers; }},
      {"transmit", [&] { queued = dp_->Queue(0, frame.data(), frame.size()); },
       [&] { return queued == NDIS_STATUS_RESOURCES; }},
      {"abort", [&] { dp_->Abort(0, 0); }, [&] { return Logged("TalHandler_TxAbort: ERROR - Invalid port"); }},
  };
  dp_->handlers().TalTxRxDeletePortHandler(pdev(), 0);  // so that the add has something to add
  PADAPTER a = adapter();
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    peers = dp_->Peers().size();
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<bool> done{false};
    kernel::Thread walker([&] {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      w.run();
      done = true;
    });
    LOCK_STATE_EX state;
    NdisAcquireRWLockWrite(a->PortListLock, &state, 0);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    while (ndis::RWLockWaiters(a->PortListLock) == 0 && !done) std::this_thread::yield();
    const bool waited = !done;
    PMP_PORT port = a->PortList[0];
    a->PortList[0] = nullptr;  // the removal
    NdisReleaseRWLock(a->PortListLock, &state);
    {
      kernel::ExternalWaitScope outside;
      walker.join();
    }
    EXPECT_TRUE(waited) << "the handler read the port list while a port was being taken out of it";
    EXPECT_TRUE(w.saw_no_port());
    a->PortList[0] = port;
  }
  dp_->handlers().TalTxRxAddPortHandler(pdev(), 0);
  SendFrames(1);
  ASSERT_TRUE(dp_->WaitReleased());
}

TEST_F(DataPathTest, WithTwoChannelsInUseAPortHoldsHalfTheRecords) {
  DataPathSetup setup;
  setup.registry = {{u"*TransmitBuffers", 64}};
  Bring(setup);
  TalGetChanInfo(pdev(), 0, 0, 0, 2);
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  auto f = DataFrame(100);
  for (int i = 0; i < 32; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(MpPortDataPath(adapter()->PortList[0])->PendingTxData, 32);
  dp_->Send();
  fw().ReleaseWithheld(0);
  ASSERT_TRUE(dp_->WaitReleased());
}

TEST_F(DataPathTest, CompletionsReachThePlatformSixtyFourFrameIdsAtATime) {
  Bring();
  fw().SetCompletionBatch(130);
  SendFrames(130);
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(dp_->SendCallSizes(), (std::vector<uint16_t>{64, 64, 2}));
}

// A send completion the platform is still taking when the data path stops: the stop waits for the completion
// thread, and the thread's group record goes back before the records are freed (none is left behind).
struct HeldCompletion {
  static inline WDI_TX_SEND_COMPLETE_IND original = nullptr;
  static inline std::mutex lock;
  static inline vk::kernel::Condition changed;
  static inline bool entered = false;
  static inline KEVENT go;  // a kernel wait: the simulated clock goes on while the thread is held
  static inline std::vector<USHORT> ids;
  static inline ULONG status = 0;
  static VOID Shim(NDIS_HANDLE, ULONG s, USHORT count, PUSHORT frame_ids, ULONG) {
    std::unique_lock<std::mutex> lk(lock);
    if (entered) return;
    status = s;
    ids.assign(frame_ids, frame_ids + count);
    entered = true;
    changed.NotifyAll();
    lk.unlock();
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
  }
};

TEST_F(DataPathTest, AStopWhileThePlatformTakesACompletionLeavesNoGroupRecordBehind) {
  Bring();
  tal_pdev& tal = pdev()->tal;
  KeInitializeEvent(&HeldCompletion::go, NotificationEvent, FALSE);
  HeldCompletion::original = tal.callbacks.TxSendCompleteIndication;
  tal.callbacks.TxSendCompleteIndication = HeldCompletion::Shim;
  SendFrames(1);
  {
    std::unique_lock<std::mutex> lk(HeldCompletion::lock);
    HeldCompletion::changed.Wait(lk, [] { return HeldCompletion::entered; });
  }
  // The platform has the completion: the frame is released while the completion thread is still in the call.
  HeldCompletion::original(tal.platform_handle, HeldCompletion::status, (USHORT)HeldCompletion::ids.size(),
                           HeldCompletion::ids.data(), 0);
  ASSERT_TRUE(dp_->WaitReleased());
  kernel::Thread stop([&] { dp_->Stop(); });
  // The stop has dealt with the group records when it tells the thread to end.
  KeWaitForSingleObject(&tal.compl_stop, Executive, KernelMode, FALSE, nullptr);
  KeSetEvent(&HeldCompletion::go, 0, FALSE);
  {
    kernel::ExternalWaitScope outside;
    stop.join();
  }
  EXPECT_EQ(tal.entry_free, nullptr);
  dp_->DeletePort(0);
  kernel::Settle();  // the firmware's unmap frees the access point's peer
  dp_->Deinitialize();
  dp_.reset();
}

// The platform's metadata for a received frame, asked for by the interrupt-service thread from inside the receive
// engine's service: the first request is held there until released (a kernel wait: the simulated clock goes on).
struct HeldReceive {
  static inline WDI_ALLOCATE_FRAME_METADATA original = nullptr;
  static inline std::atomic<bool> taken{false};
  static inline KEVENT entered, release;
  static PWDI_FRAME_METADATA Shim(NDIS_HANDLE handle) {
    if (!taken.exchange(true)) {
      KeSetEvent(&entered, 0, FALSE);
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    }
    return original(handle);
  }
};

struct StopOverlap {
  const char* name;
  ULONG vectors;  // 0: the line
  // The pass is woken during the stop, by an interrupt on this vector delivered after the hold (a firmware event, or
  // one the target asserted before the mask), instead of being in the receive engine's service when the stop begins.
  bool woken_during_stop;
  ULONG vector;
};

// The data path's stop frees the transmit descriptors and the receive side while the firmware channel stays up: a
// service pass of the interrupt thread that is in the receive engine when the stop begins has to end first, however
// long it takes, and one that starts during the stop leaves the receive engine alone. Before, the stop waited a fixed
// 50 ms and freed the receive side under a pass still delivering into it, and a pass woken during the stop served
// the receive engine as usual.
class StopAgainstAServicePassTest : public DataPathTest, public ::testing::WithParamInterface<StopOverlap> {};

TEST_P(StopAgainstAServicePassTest, NoPassServesTheReceiveEngineIntoWhatTheStopFrees) {
  const StopOverlap& c = GetParam();
  DataPathSetup setup;
  setup.peer.world.chip.msi_vectors = c.vectors;
  Bring(setup);
  ASSERT_FALSE(HasFatalFailure());
  tal_pdev& tal = pdev()->tal;
  hif_sc* sc = pdev()->htt_pdev->htc_pdev->hif_dev->sc;
  const firmware::HttRxFrame frame{ApFrame(1, 0, 0x42), ap_peer()->peer_ids[0]};
  KeInitializeEvent(&HeldReceive::entered, NotificationEvent, FALSE);
  KeInitializeEvent(&HeldReceive::release, NotificationEvent, FALSE);
  HeldReceive::taken = false;
  HeldReceive::original = tal.callbacks.AllocateFrameMetadata;
  tal.callbacks.AllocateFrameMetadata = HeldReceive::Shim;
  std::atomic<bool> stopped{false};
  std::optional<kernel::Thread> stopper;
  auto start_stop = [&] {
    stopper.emplace([&] {
      dp_->Stop();
      stopped = true;
    });
  };
  if (!c.woken_during_stop) {
    ASSERT_TRUE(fw().HearData(frame));
    peer_->world().chip().Flush();
    KeWaitForSingleObject(&HeldReceive::entered, Executive, KernelMode, FALSE, nullptr);
    start_stop();
  } else {
    start_stop();
    kernel::Settle();  // the stop has held the interrupts off and waits out the engines' work in flight
    ASSERT_EQ(ReadAcquire(&sc->ce_interrupts_held_off), 1);
    ASSERT_TRUE(fw().HearData(frame));
    peer_->world().chip().Flush();  // on the receive engine's ring, its interrupt held off
    ndis::AssertInterrupt(peer_->AdapterHandle(), c.vector);
    Settle();
    EXPECT_EQ(KeReadStateEvent(&HeldReceive::entered), 0) << "a pass served the receive engine during the stop";
  }
  kernel::AdvanceMs(5000);
  if (!c.woken_during_stop) EXPECT_FALSE(stopped) << "the stop went on under the pass in the receive engine";
  KeSetEvent(&HeldReceive::release, 0, FALSE);
  {
    kernel::ExternalWaitScope joining;
    stopper->join();
  }
  EXPECT_TRUE(stopped);
  tal.callbacks.AllocateFrameMetadata = HeldReceive::original;
  dp_->DeletePort(0);
  kernel::Settle();
  dp_->Deinitialize();
  dp_.reset();
}

// With 8 vectors the receive engine (1) has vector 2 to itself; with fewer, every vector serves every engine that has
// something for the host, the firmware's (0) included; the line serves every engine too.
INSTANTIATE_TEST_SUITE_P(
    Passes, StopAgainstAServicePassTest,
    ::testing::Values(StopOverlap{"InTheReceiveEngineWith8Vectors", 8, false, 0},
                      StopOverlap{"InTheReceiveEngineWith4Vectors", 4, false, 0},
                      StopOverlap{"InTheReceiveEngineOnTheLine", 0, false, 0},
                      StopOverlap{"WokenByTheReceiveEnginesVectorDuringTheStop", 8, true, 2},
                      StopOverlap{"WokenByTheFirmwaresVectorDuringTheStop", 4, true, 0},
                      StopOverlap{"WokenByTheLineDuringTheStop", 0, true, 0}),
    [](const ::testing::TestParamInfo<StopOverlap>& info) { return info.param.name; });

TEST_F(DataPathTest, TargetAndDownloadStatusesMapToThePlatformsStatuses) {
  Bring();
  struct Case {
    ULONG target, platform;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{5, 0}, Case{7, 0}}) {
    EXPECT_EQ(ol_tx_platform_status(c.target), c.platform) << c.target;
  }
  fw().SetCompletionStatus(5);
  SendFrames(1);
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(dp_->Outcomes().back().send_status, 0u);
  fw().SetCompletionStatus(0xFF);

  for (const Case& c : {Case{0, WDI_TxFrameStatus_Ok}, Case{0x10, WDI_TxFrameStatus_Flushed},
                        Case{1, WDI_TxFrameStatus_TransferFailed}, Case{(ULONG)-1, WDI_TxFrameStatus_TransferFailed}}) {
    EXPECT_EQ(ol_tx_transfer_status((LONG)c.target), c.platform) << c.target;
  }
}

// A frame the target reports as failed, or that the data path discards, is counted and reported as failed when its
// record completes; a frame sent well as sent.
TEST_F(DataPathTest, AFrameThatFailedCompletesItsRecordAsFailed) {
  Bring();
  struct Case {
    const char* name;
    uint8_t target_status;  // 0xFF: withheld, then discarded by an abort
    bool failed;
  };
  for (const Case& c : {Case{"sent", 0, false}, Case{"not acknowledged", 1, true}, Case{"dropped", 2, true},
                        Case{"discarded", 0xFF, true}}) {
    LONG64 ok = adapter()->TxSuccessCount, failed = adapter()->TxFailureCount;
    const ieee80211_vap_stats& stats = MpPortDataPath(adapter()->PortList[0])->Vap->iv_stats;
    const ULONG frames = stats.is_tx_frames[0];
    const ULONGLONG bytes = stats.is_tx_bytes[0];
    if (c.target_status == 0xFF) {
      fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
    } else {
      fw().SetCompletionStatus(c.target_status);
    }
    SendFrames(1);
    if (c.target_status == 0xFF) dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
    ASSERT_TRUE(dp_->WaitReleased()) << c.name;
    EXPECT_EQ(adapter()->TxFailureCount - failed, c.failed ? 1 : 0) << c.name;
    EXPECT_EQ(adapter()->TxSuccessCount - ok, c.failed ? 0 : 1) << c.name;
    // The vap's statistics count the frame and its bytes once it was sent, and nothing of a failed one.
    EXPECT_EQ(stats.is_tx_frames[0] - frames, c.failed ? 0u : 1u) << c.name;
    EXPECT_EQ(stats.is_tx_bytes[0] - bytes, c.failed ? 0u : 100u) << c.name;
    if (c.target_status == 0xFF) {
      fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
      fw().ReleaseWithheld(0);
      kernel::Settle();
    }
  }
  fw().SetCompletionStatus(0xFF);
}

// A frame sent to the access point marks the last frame to it (and, to a unicast address behind it, the last
// unicast one); a frame to another receiver marks neither.
TEST_F(DataPathTest, AFrameSentToTheAccessPointMarksTheLastFrameToIt) {
  Bring();
  ieee80211_vap_stats& stats = MpPortDataPath(adapter()->PortList[0])->Vap->iv_stats;
  const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    const uint8_t* receiver;
    const uint8_t* to;
    bool marks_ap, marks_unicast;
  };
  constexpr ULONGLONG kUnset = ~0ull;
  for (const Case& c : {Case{"to a host through the access point", kBssid, kGateway, true, true},
                        Case{"broadcast through the access point", kBssid, broadcast, true, false},
                        Case{"to another receiver", other, kGateway, false, false}}) {
    stats.iv_last_ap_frame = stats.iv_last_unicast_ap_frame = kUnset;
    auto f = DataFrame(100, c.to);
    std::memcpy(&f[4], c.receiver, 6);
    ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS) << c.name;
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased()) << c.name;
    EXPECT_EQ(stats.iv_last_ap_frame != kUnset, c.marks_ap) << c.name;
    EXPECT_EQ(stats.iv_last_unicast_ap_frame != kUnset, c.marks_unicast) << c.name;
  }
}

TEST_F(DataPathTest, TheOneSecondTimerFollowsTheBytesCompletedInTheLastSecond) {
  // The hang checks that ran so far (each ends with its status line).
  auto HangChecks = [&] {
    size_t n = 0;
    for (const auto& l : peer_->TraceLines()) n += l.find("MPCheckForHang status :0x") != std::string::npos;
    return n;
  };
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  struct Step {
    ULONG bytes;
    ULONG max_perf, short_res;
    const char* message;
  };
  const Step steps[] = {{0x1900001, 1, 1, "Max performance mode is turned on."},
                        {0x1900000, 0, 1, "Max performance mode is turned off."},  // at the mark: off
                        {0x1400000, 0, 1, nullptr},                                // between: unchanged
                        {0x13FFFFF, 0, 0, "set default timer resolution"}};
  for (const Step& s : steps) {
    pdev()->tal.bytes_this_second = s.bytes;
    size_t hang_checks = HangChecks();
    kernel::RunAtDispatch([&] { TalMaxPerformanceModeCallback(nullptr, pdev(), nullptr, nullptr); });
    EXPECT_EQ(pdev()->tal.max_perf, s.max_perf) << s.bytes;
    EXPECT_EQ(pdev()->tal.short_res, s.short_res) << s.bytes;
    EXPECT_EQ(pdev()->tal.bytes_this_second, 0u);
    // The hang check it scheduled ran in its work item.
    Settle();
    EXPECT_EQ(HangChecks(), hang_checks + 1);
    if (s.message != nullptr) EXPECT_TRUE(Logged(s.message)) << s.message;
  }
}

// The port's transmit entry as the data path registered it, counting its calls.
ol_txrx_tx_fp g_entry = nullptr;
std::vector<ULONG> g_batches;
ULONG CountingEntry(ol_txrx_vdev* vdev, yvf_nbuf_t frames) {
  ULONG n = 0;
  for (yvf_nbuf_t f = frames; f != nullptr; f = f->next) n++;
  g_batches.push_back(n);
  return g_entry(vdev, frames);
}

TEST_F(DataPathTest, FramesGoToThePortsTransmitEntryInBatches) {
  Bring();
  PMP_PORT_DATAPATH port = MpPortDataPath(adapter()->PortList[0]);
  g_entry = port->TxEntry;
  g_batches.clear();
  port->TxEntry = CountingEntry;
  SendFrames(32);
  ASSERT_TRUE(dp_->WaitReleased());
  SendFrames(33);
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(g_batches, (std::vector<ULONG>{32, 32, 1}));
  port->TxEntry = g_entry;
}

TEST_F(DataPathTest, TheNicsDmaPoolServesPagesFromBlocksAndPassesOverATooSmallOneForGood) {
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  NIC nic = {};
  nic.sc_osdev = ((PNIC)adapter()->pNic)->sc_osdev;
  MpAllocTxDmaPool(&nic, 32);  // two blocks of 16 pages
  TX_MMPDU r[4] = {};
  ASSERT_EQ(MpAllocTxDmaBuf(&nic, 15 * 4096, &r[0]), NDIS_STATUS_SUCCESS);  // block 0 keeps one page
  EXPECT_EQ(r[0].BufferSize, 15u * 4096);
  ASSERT_EQ(MpAllocTxDmaBuf(&nic, 4097, &r[1]), NDIS_STATUS_SUCCESS);  // two pages: block 1
  EXPECT_EQ(r[1].BufferSize, 2u * 4096);
  EXPECT_EQ(r[1].BusAddress & 0xFFF, 0u);                     // the start of a block, not block 0's last page
  EXPECT_NE(r[1].BusAddress, r[0].BusAddress + 15 * 4096);
  ASSERT_EQ(MpAllocTxDmaBuf(&nic, 100, &r[2]), NDIS_STATUS_SUCCESS);  // block 0 is not looked at again
  EXPECT_EQ(r[2].BusAddress, r[1].BusAddress + 2 * 4096);
  ASSERT_EQ(MpAllocTxDmaBuf(&nic, 0x20000, &r[3]), NDIS_STATUS_SUCCESS);  // larger than a block: its own buffer
  EXPECT_NE(r[3].DmaRecord, nullptr);
  EXPECT_EQ(r[3].BufferSize, 0x20000u);
  MpFreeTxDmaDirectAllocBuf(&nic, &r[3]);
  EXPECT_EQ(r[3].Buffer, nullptr);
  MpResetTxDmaPool(&nic);
  TX_MMPDU again = {};
  ASSERT_EQ(MpAllocTxDmaBuf(&nic, 100, &again), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(again.BusAddress, r[0].BusAddress);
  MpFreeTxDmaPool(&nic);
}


// The close suspends the target after the platform stopped the data path, whose stop masked the engines'
// interrupts: the target's pause answer has no way in, so the suspend must not wait a two-second round for it.
TEST_F(DataPathTest, TheCloseDoesNotWaitForAPauseAnswerTheMaskedEnginesCannotDeliver) {
  Bring();
  const uint64_t kSuspendRound = 2ull * 10 * 1000 * 1000;  // 100-ns units
  uint64_t took = CloseInPlatformOrder();
  EXPECT_LT(took, kSuspendRound);
  EXPECT_TRUE(Logged("__ol_cvn_suspend: target interupt is alreadly disabled."));
  EXPECT_FALSE(Logged("suspend failed: Wait too long time"));
  EXPECT_TRUE(kernel::BugChecks().empty());
}

// With the data path running, the shutdown handler's suspend reads the target's answer in its first round.
TEST_F(DataPathTest, TheShutdownHandlerWithTheDataPathRunningReadsThePauseAnswer) {
  Bring();
  const uint64_t start = kernel::Now100ns();
  peer_->Shutdown(NdisShutdownPowerOff);
  EXPECT_LT(kernel::Now100ns() - start, 2ull * 10 * 1000 * 1000);
  EXPECT_EQ(ol_cvn_softc_of(adapter())->target_paused, 1u);
  EXPECT_TRUE(Logged("suspend round 1 took"));
  EXPECT_FALSE(Logged("alreadly disabled"));
}

}  // namespace
// The platform stops the data path, then takes the device through D3 with the power cut and back to D0: the
// re-attach hears the target's control messages on the engine the data path's receive shares, whatever the stop held
// off before the power went.
class StoppedThroughAPowerCutTest : public DataPathTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(StoppedThroughAPowerCutTest, TheReattachHearsTheNewFirmware) {
  DataPathSetup setup;
  setup.peer.world.chip.msi_vectors = GetParam();
  setup.station = false;
  Bring(setup);
  ASSERT_FALSE(HasFatalFailure());
  dp_->Stop();
  PADAPTER a = adapter();
  PNIC nic = (PNIC)a->pNic;
  Hw11SuspendNic(nic);
  a->DevicePowerState = MP_DEVICE_POWER_D3;
  const uint32_t ready = wmi().ready_sent();
  EXPECT_EQ(Hw11ResumeNic(nic), NDIS_STATUS_SUCCESS);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  EXPECT_EQ(wmi().ready_sent(), ready + 1);
}

INSTANTIATE_TEST_SUITE_P(Vectors, StoppedThroughAPowerCutTest, ::testing::Values(8u, 4u, 0u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                           return info.param == 0 ? std::string("Line") : std::to_string(info.param) + "Vectors";
                         });

}  // namespace vk::test
