// Transmit faults against the simulated world. Whatever goes wrong, every frame the driver accepted is completed
// toward the platform exactly once (a transfer completion, and a send completion unless the transfer failed),
// nothing is completed twice, and the teardown leaves no leak, no mapped list and nothing in the bus space.
#include "offload/wmi_ids.h"
#include "offload/wmi_vdev.h"
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/adapter_lifecycle.h"
#include "sim/world.h"
#include "transport/hif_pci.h"
#include "tests/datapath/datapath_fixture.h"

namespace vk::test {
namespace {

class TxFaultTest : public DataPathTest {
 protected:
  // Every frame released, each completed once.
  void ExpectEachCompletedOnce() {
    ASSERT_TRUE(dp_->WaitReleased());
    EXPECT_EQ(dp_->in_flight(), 0u);
    EXPECT_EQ(dp_->stray_completions(), 0u);
    for (const auto& o : dp_->Outcomes()) {
      EXPECT_EQ(o.transfers, 1u) << o.frame_id;
      EXPECT_EQ(o.sends, o.transfer_status == WDI_TxFrameStatus_TransferFailed ? 0u : 1u) << o.frame_id;
    }
  }
  // One thread sends `rounds` rounds of 8 frames (refused when everything is in flight) while another aborts
  // everything until the sender is done, and `beside`, if given, runs on a third thread meanwhile (it reads `sending`
  // to know when to stop).
  void RaceSendsAgainstAborts(int rounds, const std::function<void(const std::atomic<bool>& sending)>& beside = {}) {
    std::atomic<bool> sending{true};
    kernel::Thread sender([&] {
      auto f = DataFrame(200);
      for (int round = 0; round < rounds; round++) {
        for (int i = 0; i < 8; i++) dp_->Queue(0, f.data(), f.size());
        dp_->Send();
      }
      sending = false;
    });
    kernel::Thread aborter([&] {
      while (sending) {
        dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
        std::this_thread::yield();
      }
    });
    std::unique_ptr<kernel::Thread> third;
    if (beside) third = std::make_unique<kernel::Thread>([&] { beside(sending); });
    {
      kernel::ExternalWaitScope outside;
      sender.join();
      aborter.join();
      if (third) third->join();
    }
  }
  // After threads raced sends, aborts and target completions: the chip's last completions in, one more abort for
  // what is left, then every frame completed once and nothing completed after its release.
  void ExpectEachCompletedOnceAfterTheRace() {
    peer_->world().chip().Flush();
    kernel::Settle();
    dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
    ExpectEachCompletedOnce();
    EXPECT_GT(dp_->Outcomes().size(), 0u);
    kernel::Settle();
    EXPECT_EQ(dp_->stray_completions(), 0u);
  }
  LONG PortPending() { return MpPortDataPath(adapter()->PortList[0])->PendingTxData; }
};

TEST_F(TxFaultTest, WhenRecordsOrDescriptorsRunOutTheFrameIsRefusedAndNothingChanges) {
  DataPathSetup setup;
  setup.registry = {{u"*TransmitBuffers", 64}};
  Bring(setup);
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  auto f = DataFrame(120);
  for (int i = 0; i < 64; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS) << i;
  // The port's allowance and the records are used up: the 65th frame stays with the platform.
  EXPECT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(PortPending(), 64);
  dp_->Send();
  EXPECT_EQ(fw().tx_frames(), 64u);
  EXPECT_EQ(fw().ReleaseWithheld(0), 64u);
  ExpectEachCompletedOnce();
  EXPECT_EQ(PortPending(), 0);

  // The descriptor pool empty: the frame is refused, its record goes back and the port's count is as before.
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  while (ol_tx_desc* d = ol_tx_desc_pop(pdev(), vdev(), nullptr, nullptr)) InsertTailList(&taken, &d->list);
  EXPECT_EQ(ol_txrx_get_tx_pending(pdev()), descriptors_);
  LONG records = pdev()->tal.msdu_free_count;
  EXPECT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(pdev()->tal.msdu_free_count, records);
  EXPECT_EQ(PortPending(), 0);
  ol_tx_desc_list_free(pdev(), &taken, 0);
  EXPECT_EQ(ol_txrx_get_tx_pending(pdev()), 0u);
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
  SendFrames(1);
  ExpectEachCompletedOnce();
}

// The platform hands descriptor init a chain of lists and keeps the whole chain when it fails: a refusal of a later
// frame leaves the earlier ones as they came (no record, no descriptor, no count), so the chain can be offered again.
TEST_F(TxFaultTest, ARefusalInTheMiddleOfAChainLeavesTheWholeChainAsItCame) {
  Bring();
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.fAllocateNetBuffer = TRUE;
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &params);
  ASSERT_NE(pool, nullptr);
  auto frame = DataFrame(100);
  struct Frame {
    PMDL mdl;
    PNET_BUFFER_LIST nbl;
    WDI_FRAME_METADATA md;
  } frames[3] = {};
  const uint16_t ports[3] = {0, 0, 3};  // the third names a port the adapter does not have
  for (int i = 0; i < 3; i++) {
    frames[i].mdl = NdisAllocateMdl(nullptr, frame.data(), (UINT)frame.size());
    frames[i].nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, frames[i].mdl, 0, frame.size());
    ASSERT_NE(frames[i].nbl, nullptr);
    frames[i].md.pNBL = frames[i].nbl;
    frames[i].md.PortId = ports[i];
    frames[i].md.FrameID = (USHORT)(0x700 + i);
    WDI_SET_FRAME_METADATA(frames[i].nbl, &frames[i].md);
    if (i > 0) NET_BUFFER_LIST_NEXT_NBL(frames[i - 1].nbl) = frames[i].nbl;
  }
  LONG records = pdev()->tal.msdu_free_count;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  dp_->handlers().TxTargetDescInitHandler(dp_->context(), frames[0].nbl, &status);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  for (const auto& f : frames) EXPECT_EQ(TAL_NBL_RECORD(f.nbl), nullptr);
  EXPECT_EQ(pdev()->tal.msdu_free_count, records);
  EXPECT_EQ(ol_txrx_get_tx_pending(pdev()), 0u);
  EXPECT_EQ(PortPending(), 0);
  EXPECT_EQ(adapter()->PendingSends, 0);

  // Offered again without the frame of the missing port, the chain is taken and goes out as any other.
  frames[2].md.PortId = 0;
  dp_->handlers().TxTargetDescInitHandler(dp_->context(), frames[0].nbl, &status);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PortPending(), 3);
  dp_->handlers().TxTargetDescDeInitHandler(dp_->context(), frames[0].nbl);
  EXPECT_EQ(PortPending(), 0);
  EXPECT_EQ(pdev()->tal.msdu_free_count, records);
  EXPECT_EQ(ol_txrx_get_tx_pending(pdev()), 0u);
  for (auto& f : frames) {
    NdisFreeNetBufferList(f.nbl);
    NdisFreeMdl(f.mdl);
  }
  NdisFreeNetBufferListPool(pool);
}

struct MappingCase {
  const char* name;
  uint32_t dma_v3;
  ndis::SgCallbackMode mode;
};

class SgRefusalTest : public TxFaultTest, public ::testing::WithParamInterface<MappingCase> {};

// A request refused in the middle of a frame's NET_BUFFERs ends the frame with one transfer failure, whichever of
// the refusal and the earlier lists comes last; in a batch the other frames still go out.
TEST_P(SgRefusalTest, ARefusalInTheMiddleOfAFrameFailsThatFrameOnly) {
  DataPathSetup setup;
  setup.registry = {{u"enableDMAv3", GetParam().dma_v3}};
  Bring(setup);
  ndis::SgDmaSettings s;
  s.mode = GetParam().mode;
  s.refuse_at = 3;  // the third of the four NET_BUFFERs
  ndis::SetSgDmaSettings(s);
  auto f = DataFrame(400);
  ASSERT_EQ(dp_->Queue(0, f.data(), f.size(), 0, nullptr, 0, 4), NDIS_STATUS_SUCCESS);
  dp_->Send();
  ExpectEachCompletedOnce();
  auto outcomes = dp_->Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].transfer_status, WDI_TxFrameStatus_TransferFailed);
  EXPECT_EQ(fw().tx_frames(), 0u);
  EXPECT_EQ(ndis::GetSgDmaCounts().outstanding, 0u);

  // Three frames of one batch, the second refused: the first and the third reach the air.
  dp_->ClearOutcomes();
  s.refuse_at = 2;
  ndis::SetSgDmaSettings(s);
  for (int i = 0; i < 3; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS);
  dp_->Send();
  ExpectEachCompletedOnce();
  int failed = 0;
  for (const auto& o : dp_->Outcomes()) failed += o.transfer_status == WDI_TxFrameStatus_TransferFailed;
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(fw().tx_frames(), 2u);
  EXPECT_EQ(ndis::GetSgDmaCounts().outstanding, 0u);
  EXPECT_EQ(PortPending(), 0);
}

// Whatever a batch's mappings come to (all made, one refused at the first or a later NET_BUFFER, a frame of more
// NET_BUFFERs than a record keeps), the adapter's count of mappings in flight is back where it was once the batch
// was handed on: a pause drains it, and one left behind (or given back twice) hangs or skips that drain.
TEST_P(SgRefusalTest, EveryBatchGivesItsCountOfMappingsInFlightBack) {
  DataPathSetup setup;
  setup.registry = {{u"enableDMAv3", GetParam().dma_v3}};
  Bring(setup);
  const LONG base = ReadAcquire(&adapter()->SgDmaPendingCount);
  struct Case {
    const char* name;
    uint32_t parts, frames, refuse_at;
    bool refuse_all;
  };
  const Case cases[] = {
      {"all made", 4, 3, 0, false},          {"the first request refused", 1, 3, 1, false},
      {"a later NET_BUFFER refused", 3, 3, 5, false}, {"more NET_BUFFERs than lists", 5, 2, 0, false},
      {"every request refused", 2, 3, 1, true},
  };
  auto f = DataFrame(400);
  for (const Case& c : cases) {
    ndis::SgDmaSettings s;
    s.mode = GetParam().mode;
    s.refuse_at = c.refuse_at;
    s.refuse_all = c.refuse_all;
    ndis::SetSgDmaSettings(s);
    for (uint32_t i = 0; i < c.frames; i++) {
      ASSERT_EQ(dp_->Queue(0, f.data(), f.size(), 0, nullptr, 0, c.parts), NDIS_STATUS_SUCCESS) << c.name;
    }
    dp_->Send();
    ExpectEachCompletedOnce();
    EXPECT_EQ(ReadAcquire(&adapter()->SgDmaPendingCount), base) << c.name;
    EXPECT_EQ(ndis::GetSgDmaCounts().outstanding, 0u) << c.name;
    dp_->ClearOutcomes();
  }
  ndis::SetSgDmaSettings({});
}

INSTANTIATE_TEST_SUITE_P(
    Mapping, SgRefusalTest,
    ::testing::Values(MappingCase{"OwnAdapterSync", 1, ndis::SgCallbackMode::Synchronous},
                      MappingCase{"OwnAdapterOtherThread", 1, ndis::SgCallbackMode::OtherThread},
                      MappingCase{"NdisSync", 0, ndis::SgCallbackMode::Synchronous},
                      MappingCase{"NdisOtherThread", 0, ndis::SgCallbackMode::OtherThread}),
    [](const ::testing::TestParamInfo<MappingCase>& i) { return std::string(i.param.name); });

// A DMA adapter whose lists come back after the request returned, in whatever order and thread the test picks (the
// platform may answer later than the request: the stand-in answers before it returns).
struct DeferredLists {
  struct Answer {
    PROCESS_SG_LIST routine;
    PDEVICE_OBJECT device;
    PSCATTER_GATHER_LIST list;
    PVOID context;
  };
  static inline std::vector<Answer> answers;
  static inline NTSTATUS (*build)(PDMA_ADAPTER, PDEVICE_OBJECT, PVOID, PMDL, ULONG, ULONG, PROCESS_SG_LIST, PVOID,
                                  BOOLEAN, PVOID, ULONG) = nullptr;
  static inline PROCESS_SG_LIST routine = nullptr;
  static VOID Keep(PDEVICE_OBJECT device, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
    answers.push_back({routine, device, list, context});
  }
  static NTSTATUS Build(PDMA_ADAPTER a, PDEVICE_OBJECT device, PVOID transfer, PMDL mdl, ULONG offset, ULONG length,
                        PROCESS_SG_LIST r, PVOID context, BOOLEAN write, PVOID buffer, ULONG size) {
    routine = r;
    return build(a, device, transfer, mdl, offset, length, Keep, context, write, buffer, size);
  }
  // Puts the deferring list builder in front of the adapter's own until destroyed.
  explicit DeferredLists(PDMA_ADAPTER adapter) : dma(adapter), own(adapter->DmaOperations), deferred(*own) {
    build = own->BuildScatterGatherListEx;
    answers.clear();
    deferred.BuildScatterGatherListEx = Build;
    dma->DmaOperations = &deferred;
  }
  ~DeferredLists() { dma->DmaOperations = own; }
  // Answers list `i` as the platform would, at dispatch level.
  static void Answer(size_t i) {
    const auto& answer = answers[i];
    KIRQL old = KeRaiseIrqlToDpcLevel();
    answer.routine(answer.device, nullptr, answer.list, answer.context);
    KeLowerIrql(old);
  }
  PDMA_ADAPTER dma;
  PDMA_OPERATIONS own;
  DMA_OPERATIONS deferred;
};

// Lists answered after the batch's requests all returned, last first and on another thread: nothing goes out and
// the count of mappings in flight is held (a pause waits) until the last answer, then the batch goes out whole,
// once, and the count is given back.
TEST_F(TxFaultTest, ABatchWhoseListsAnswerLateAndOutOfOrderGoesOutOnceAfterTheLast) {
  DataPathSetup setup;
  setup.registry = {{u"enableDMAv3", 1}};
  Bring(setup);
  ASSERT_NE(adapter()->DmaAdapter, nullptr);
  auto deferred = std::make_unique<DeferredLists>(adapter()->DmaAdapter);
  const LONG base = ReadAcquire(&adapter()->SgDmaPendingCount);
  auto f = DataFrame(400);
  for (int i = 0; i < 3; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size(), 0, nullptr, 0, 2), NDIS_STATUS_SUCCESS);
  dp_->Send();
  Settle();
  ASSERT_EQ(DeferredLists::answers.size(), 6u);
  EXPECT_EQ(fw().tx_frames(), 0u);
  EXPECT_GT(ReadAcquire(&adapter()->SgDmaPendingCount), base);
  PADAPTER a = adapter();
  kernel::Thread late([a, base] {
    for (size_t i = DeferredLists::answers.size(); i-- > 0;) {
      DeferredLists::Answer(i);
      if (i != 0) EXPECT_GT(ReadAcquire(&a->SgDmaPendingCount), base) << i;
    }
  });
  {
    kernel::ExternalWaitScope outside;
    late.join();
  }
  Settle();  // the frames' completions free their lists through the operations the reset puts back
  deferred.reset();
  ExpectEachCompletedOnce();
  EXPECT_EQ(fw().tx_frames(), 3u);
  EXPECT_EQ(ReadAcquire(&adapter()->SgDmaPendingCount), base);
}

// A pause that begins while a batch's lists are still out waits for them: it ends only after the last answer handed
// the batch on.
TEST_F(TxFaultTest, APauseWhileABatchMapsEndsAfterTheBatchWasHandedOn) {
  DataPathSetup setup;
  setup.registry = {{u"enableDMAv3", 1}};
  Bring(setup);
  PADAPTER a = adapter();
  ASSERT_EQ(MPRestartRoutine(a), NDIS_STATUS_SUCCESS);
  auto deferred = std::make_unique<DeferredLists>(a->DmaAdapter);
  auto f = DataFrame(400);
  for (int i = 0; i < 2; i++) ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS);
  dp_->Send();
  Settle();
  ASSERT_EQ(DeferredLists::answers.size(), 2u);
  std::atomic<bool> paused{false};
  kernel::Thread pause([&] {
    MpPauseCountEnter(a);  // the drain of a pause
    paused = true;
  });
  // Long past the pause's settling sleep: it waits on the mappings now.
  LARGE_INTEGER later;
  later.QuadPart = -2000LL * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &later);
  EXPECT_FALSE(paused);
  for (size_t i = 0; i < DeferredLists::answers.size(); i++) DeferredLists::Answer(i);
  {
    kernel::ExternalWaitScope outside;
    pause.join();
  }
  EXPECT_TRUE(paused);
  Settle();  // the frames' completions free their lists through the operations the reset puts back
  deferred.reset();
  EXPECT_EQ(ReadAcquire(&a->SgDmaPendingCount), 0);
  EXPECT_TRUE(MpPauseCountLeave(a));
  ExpectEachCompletedOnce();
}

// The data path's stop waits 1.024 s for a target that stopped completing, then takes the target's HTC endpoints
// down as for a device that has gone and completes the frames itself; the target's late answers reach nobody.
TEST_F(TxFaultTest, ATargetThatStopsCompletingIsGivenUpAfterOneSecond) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  SendFrames(5);
  EXPECT_EQ(fw().tx_frames(), 5u);
  uint64_t before = kernel::Now100ns();
  dp_->Stop();
  EXPECT_GE(kernel::Now100ns() - before, TAL_WAIT_PENDING_LIMIT_100NS);
  EXPECT_TRUE(Logged("TalTxWaitForPending: WARNING - wait too long time"));
  ExpectEachCompletedOnce();
  ASSERT_EQ(dp_->Outcomes().size(), 5u);
  for (const auto& o : dp_->Outcomes()) EXPECT_EQ(o.send_status, WDI_TxFrameStatus_Flushed);
  fw().ReleaseWithheld(0);
  kernel::Settle();
  EXPECT_EQ(dp_->stray_completions(), 0u);
}

TEST_F(TxFaultTest, AbortingAPortWithFramesInFlightCompletesThemOnce) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  SendFrames(6);
  EXPECT_EQ(fw().tx_frames(), 6u);
  dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
  EXPECT_TRUE(Logged("TalHandler_TxAbort: WDI_PORT_ANY. Calling ol_txrx_discard_tx_pending"));
  ExpectEachCompletedOnce();
  EXPECT_EQ(fw().ReleaseWithheld(0), 6u);
  kernel::Settle();
  EXPECT_EQ(dp_->stray_completions(), 0u);

  // A port's own peer: the target is asked to flush it and completes the frames itself.
  dp_->ClearOutcomes();
  SendFrames(3);
  ol_txrx_peer* ap = ap_peer();
  ASSERT_NE(ap, nullptr);
  const size_t commands = wmi().Commands().size();
  dp_->Abort(0, ap->local_id);
  auto sent = wmi().Commands();
  ASSERT_EQ(sent.size(), commands + 1);
  EXPECT_EQ(sent.back().id, (uint32_t)WMI_PEER_FLUSH_TIDS_CMDID);
  const std::vector<uint8_t>& flush = sent.back().tlvs;  // TLV header, vdev id, peer address, TID mask
  ASSERT_GE(flush.size(), 20u);
  EXPECT_EQ(0, std::memcmp(flush.data() + 8, kBssid, 6));
  uint32_t tids;
  std::memcpy(&tids, flush.data() + 16, 4);
  EXPECT_EQ(tids, 0xFFFDFFFFu);
  dp_->Abort(0, WDI_PEER_ANY);
  EXPECT_TRUE(Logged("TalHandler_TxAbort: WDI_PEER_ANY not supported."));
  Settle();
  EXPECT_EQ(fw().withheld(), 0u);
  ExpectEachCompletedOnce();
  ASSERT_EQ(dp_->Outcomes().size(), 3u);
  for (const auto& o : dp_->Outcomes()) EXPECT_NE(o.send_status, WDI_TxFrameStatus_Ok) << o.frame_id;
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
}

// The target flushes only the peer and TIDs named: frames of another TID stay queued until they go out.
TEST_F(TxFaultTest, ATargetFlushOfOnePeersTidsLeavesTheOtherTidsFramesQueued) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  SendFrames(2);
  ol_txrx_peer* ap = ap_peer();
  ASSERT_NE(ap, nullptr);
  const std::vector<firmware::HttTxFrame> frames = fw().TxFrames();
  ASSERT_FALSE(frames.empty());
  const uint8_t tid = frames.back().ext_tid;
  const uint32_t others = 0xFFFDFFFFu & ~(1u << (tid & 31));
  ASSERT_EQ(wmi_unified_peer_flush_tids_send(pdev()->ctrl_pdev->wmi_handle, ap->mac_addr, others, vdev()->vdev_id), 0u);
  Settle();
  EXPECT_EQ(fw().withheld(), 2u);
  const uint8_t stranger[6] = {0x02, 9, 9, 9, 9, 9};
  ASSERT_EQ(wmi_unified_peer_flush_tids_send(pdev()->ctrl_pdev->wmi_handle, stranger, 0xFFFDFFFFu, vdev()->vdev_id), 0u);
  Settle();
  EXPECT_EQ(fw().withheld(), 2u);
  ASSERT_EQ(wmi_unified_peer_flush_tids_send(pdev()->ctrl_pdev->wmi_handle, ap->mac_addr, 1u << (tid & 31),
                                             vdev()->vdev_id), 0u);
  Settle();
  EXPECT_EQ(fw().withheld(), 0u);
  ExpectEachCompletedOnce();
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
}

// The copy engine may still be reading frames when the platform aborts everything. The abort gives their send
// completions at once, but each frame stays the driver's until HTC's transfer completion for it, so the platform
// never releases a buffer that HTC or an engine still holds; a frame the engine is done with goes at once.
TEST_F(TxFaultTest, AnAbortLeavesFramesTheCopyEngineStillHoldsToHtc) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  chip::TargetChip& chip = peer_->world().chip();
  HTCTargetState* htc = pdev()->htt_pdev->htc_pdev;
  HTCEndpoint& ep = htc->EndPoint[pdev()->htt_pdev->htc_endpoint];
  CE_state* engine = htc->hif_dev->pipe_info[ep.UL_PipeID].ce_hdl;
  auto in_htc = [&] {
    NdisAcquireSpinLock(&htc->HTCTxLock);
    ULONG depth = ep.TxLookupQueue.Depth;
    NdisReleaseSpinLock(&htc->HTCTxLock);
    return depth;
  };
  // The engine has read the first frame; for the host it goes on reading the four after it.
  SendFrames(1);
  chip.Flush();
  chip.CorruptSourceReadIndex(engine->id, engine->src_ring->write_index);
  SendFrames(4);
  chip.Flush();
  EXPECT_EQ(in_htc(), 5u);

  dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
  EXPECT_EQ(dp_->released(), 1u);
  EXPECT_EQ(dp_->in_flight(), 4u);
  EXPECT_EQ(in_htc(), 4u);

  // The engine is done; the target's late completions reap the ring and HTC hands the frames back.
  chip.ClearCorruption();
  EXPECT_EQ(fw().ReleaseWithheld(0), 5u);
  ExpectEachCompletedOnce();
  EXPECT_EQ(in_htc(), 0u);
  ASSERT_EQ(dp_->Outcomes().size(), 5u);
  for (const auto& o : dp_->Outcomes()) {
    EXPECT_EQ(o.transfer_status, WDI_TxFrameStatus_Discarded) << o.frame_id;
    EXPECT_EQ(o.send_status, WDI_TxFrameStatus_Flushed) << o.frame_id;
  }
  kernel::Settle();
  EXPECT_EQ(dp_->stray_completions(), 0u);
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
}

// The platform aborts everything while another of its threads sends: a frame the sender has just marked pending is
// on its way to HTC, and nothing of the abort may let the platform release it while HTT, HTC or an engine reads it.
TEST_F(TxFaultTest, AbortingEverythingWhileAnotherThreadSendsReleasesNoFrameInUse) {
  Bring();
  RaceSendsAgainstAborts(150);
  ExpectEachCompletedOnceAfterTheRace();
}

// HTC refusing the frames handed to it (here: an endpoint it does not have) leaves them with the data path: each is
// reported as not transferred, and no packet of HTT's is lost.
TEST_F(TxFaultTest, FramesHtcRefusesAreReportedAsNotTransferred) {
  Bring();
  htt_instance* htt = pdev()->htt_pdev;
  ULONG endpoint = htt->htc_endpoint;
  htt->htc_endpoint = ENDPOINT_MAX;
  SendFrames(3);
  ExpectEachCompletedOnce();
  ASSERT_EQ(dp_->Outcomes().size(), 3u);
  for (const auto& o : dp_->Outcomes()) EXPECT_EQ(o.transfer_status, WDI_TxFrameStatus_TransferFailed);
  EXPECT_EQ(fw().tx_frames(), 0u);
  htt->htc_endpoint = endpoint;
  dp_->ClearOutcomes();
  SendFrames(2);
  ExpectEachCompletedOnce();
  EXPECT_EQ(fw().tx_frames(), 2u);
}

// The platform may send again from within the completion of a discarded frame: the new frame can take the
// descriptor just given back, and nothing of the discard may reach it. (HTC has the frame back first, so that the
// discard's send completion is the last the platform waits for.)
TEST_F(TxFaultTest, AFrameSentFromADiscardsCompletionKeepsItsDescriptorClean) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  SendFrames(1);
  ASSERT_EQ(fw().tx_frames(), 1u);
  htt_tx_reap_sent(pdev()->htt_pdev);
  using Tap = CallbackTap<struct ResendingPlatform, VOID, NDIS_HANDLE, ULONG, USHORT, PUSHORT, ULONG>;
  Tap::original = pdev()->tal.callbacks.TxSendCompleteIndication;
  Tap::once = [this] { SendFrames(1); };
  pdev()->tal.callbacks.TxSendCompleteIndication = Tap::Call;
  dp_->Abort(WDI_PORT_ANY, WDI_PEER_ANY);
  pdev()->tal.callbacks.TxSendCompleteIndication = Tap::original;
  ASSERT_EQ(fw().tx_frames(), 2u);
  ASSERT_EQ(ol_txrx_get_tx_pending(pdev()), 1u);
  auto sent = fw().TxFrames();
  ol_tx_desc* desc = ol_tx_desc_find(pdev(), sent.back().desc_id);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->in_use, OL_TX_DESC_IN_USE_PENDING);
  EXPECT_EQ(desc->status, 0u);
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
  EXPECT_EQ(fw().ReleaseWithheld(0), 2u);
  ExpectEachCompletedOnce();
}

TEST_F(TxFaultTest, DuplicateCompletionsFromTheTargetCompleteAFrameOnce) {
  Bring();
  fw().SetCompletionMode(firmware::HttCompletionMode::Duplicate);
  SendFrames(4);
  ExpectEachCompletedOnce();
  kernel::Settle();
  EXPECT_EQ(dp_->stray_completions(), 0u);
  fw().SetCompletionMode(firmware::HttCompletionMode::Normal);
}

// A target that names descriptors at random (stale ids, duplicates, ids just reused for a new frame, idle ids, ids past
// the pool) while one thread sends and another aborts everything: the sender marks its descriptors pending, the
// completions and the discards claim their bits, and every frame still completes once and is released only when HTC is
// done.
TEST_F(TxFaultTest, StrayTargetCompletionsRacingSendsAndAbortsCompleteEachFrameOnce) {
  Bring();
  RaceSendsAgainstAborts(120, [&](const std::atomic<bool>& sending) {
    USHORT id = 0;
    const USHORT size = pdev()->tx_desc.pool_size;
    while (sending) {
      // The word before the ids carries the message's flags: no ack record.
      USHORT msg[6] = {0, id, id, (USHORT)((id + 1) % size), (USHORT)((id + 7) % size), 0xFFFF};
      ol_tx_completion_handler(pdev(), 5, 0, msg + 1);
      ol_tx_mgmt_completion_handler(pdev(), 0, id);
      id = (USHORT)((id + 3) % size);
      std::this_thread::yield();
    }
  });
  ExpectEachCompletedOnceAfterTheRace();
}

}  // namespace
}  // namespace vk::test
