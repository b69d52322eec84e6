// HTC send and receive: credits, credit reports, trailers, control messages, the data path's direct send,
// completions and delivery.
#include "tests/transport/firmware_channel_fixture.h"

namespace {

// Packets of a test endpoint over pooled network buffers, with the completions they got.
class HtcSendRecv : public FirmwareChannelTest {
 protected:
  // A packet of `payload` bytes on the endpoint, its buffer from the stand-in's pool with HTC's head room.
  HTC_PACKET* Packet(ULONG endpoint, ULONG payload, UCHAR fill = 0) {
    packets_.push_back(std::make_unique<HTC_PACKET>());
    HTC_PACKET* p = packets_.back().get();
    yvf_nbuf_t buf = __yvf_nbuf_alloc(hif_->pool(), 2048, 64, 4, 0);
    EXPECT_NE(buf, nullptr);
    PUCHAR data = yvf_nbuf_put_tail(buf, payload);
    std::memset(data, fill, payload);
    p->Endpoint = endpoint;
    p->pNetBuf = buf;
    p->pBuffer = data;
    p->ActualLength = payload;
    return p;
  }

  // An endpoint whose completions this fixture records.
  HTCEndpoint& Endpoint(ULONG id) {
    HTCEndpoint& ep = htc_->EndPoint[id];
    ep.EpCallBacks.pContext = this;
    ep.EpCallBacks.EpTxComplete = Completed;
    return ep;
  }

  // Completion callbacks of a test endpoint: every packet completed, with its status; buffers freed.
  static VOID Completed(PVOID ctx, HTC_PACKET* p) {
    auto* self = (HtcSendRecv*)ctx;
    self->completed_.push_back({p, p->Status});
    __yvf_nbuf_free(p->pNetBuf);
  }

  // Frames 0, 1 and 2 of the data endpoint all reached HIF in their order, none is left queued or guarded, and all
  // complete.
  void ExpectThreeSentInOrderAndCompleted(const HTCEndpoint& ep) {
  ASSERT_EQ(hif_->sent().size(), 3u);
  for (UCHAR i = 0; i < 3; i++) EXPECT_EQ(hif_->sent()[i].bytes[8], i);
  EXPECT_EQ(ep.TxQueue.Depth, 0u);
  EXPECT_EQ(ep.TxProcessCount, 0);
  hif_->CompleteAll();
  EXPECT_EQ(completed_.size(), 3u);
  }

  std::vector<std::unique_ptr<HTC_PACKET>> packets_;
  std::vector<std::pair<HTC_PACKET*, LONG>> completed_;
};

TEST_F(HtcSendRecv, CreditsPerPacketAndTheNeedCreditUpdateFlag) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  // 504 payload bytes fill one 512-byte credit with the header; 505 need two.
  ep.TxCredits = 4;
  ep.TxCreditsPerMaxMsg = 2;
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 504)), A_OK);
  EXPECT_EQ(ep.TxCredits, 3);
  EXPECT_EQ(packets_.back()->CreditsUsed, 1u);
  // 3 credits left, 2 per maximum message: 2 remain, no update asked.
  EXPECT_EQ(target_->frames.back().flags, 0);
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 100)), A_OK);
  EXPECT_EQ(ep.TxCredits, 2);
  EXPECT_EQ(target_->frames.back().flags, 0);
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 100)), A_OK);
  EXPECT_EQ(ep.TxCredits, 1);
  EXPECT_EQ(target_->frames.back().flags, HTC_FLAGS_NEED_CREDIT_UPDATE);

  // 505 bytes need 2 credits: the packet waits for a credit report.
  size_t before = target_->frames.size();
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 505, 0x5A)), A_OK);
  EXPECT_EQ(target_->frames.size(), before);
  EXPECT_EQ(ep.TxQueue.Depth, 1u);
  ASSERT_EQ(target_->SendCredits({{2, 3}}), A_OK);
  ASSERT_EQ(target_->frames.size(), before + 1);
  const vk::chip::HtcTargetFrame& frame = target_->frames.back();
  EXPECT_EQ(frame.endpoint, 2);
  EXPECT_EQ(frame.payload.size(), 505u);
  EXPECT_EQ(frame.payload[504], 0x5A);
  EXPECT_EQ(ep.TxCredits, 2);
  EXPECT_EQ(packets_.back()->CreditsUsed, 2u);
  // Sequence numbers count up per endpoint.
  EXPECT_EQ(frame.seq, (UCHAR)(target_->frames[target_->frames.size() - 2].seq + 1));
}

TEST_F(HtcSendRecv, CreditReportEndsAtEndpointNine) {
  BringUp();
  htc_->EndPoint[2].TxCredits = 0;
  htc_->EndPoint[3].TxCredits = 0;
  ASSERT_EQ(target_->SendCredits({{2, 5}, {9, 1}, {3, 7}}), A_OK);
  EXPECT_EQ(htc_->EndPoint[2].TxCredits, 5);
  EXPECT_EQ(htc_->EndPoint[3].TxCredits, 0);
}

TEST_F(HtcSendRecv, MalformedFramesAreFreedAndRefused) {
  BringUp();
  ULONG freeBefore = hif_->FreeBuffers();
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int status;
    const char* log;
  };
  std::vector<uint8_t> payload(8, 0);
  auto withTrailerLength = [&](UCHAR length) {
    std::vector<uint8_t> f = vk::chip::HtcFrame(2, HTC_FLAGS_RECV_TRAILER, payload);
    f[4] = length;
    return f;
  };
  const Case cases[] = {
      {"endpoint 9", vk::chip::HtcFrame(9, 0, payload), A_TIMEOUT, "HTC Rx: invalid EndpointID=9"},
      {"payload beyond the frame", [&] {
         auto f = vk::chip::HtcFrame(2, 0, payload);
         f[2] = 9;
         return f;
       }(), A_TIMEOUT, "HTC Rx: insufficient length, got:16 expected =17"},
      {"shorter than a header", {2, 0, 0}, A_TIMEOUT, "HTC Rx: insufficient length, got:3"},
      {"trailer of 3", withTrailerLength(3), A_EPROTO, "invalid header (payloadlength should be :8, CB[0] is:3)"},
      {"trailer beyond the payload", withTrailerLength(9), A_EPROTO, "CB[0] is:9"},
      {"record beyond the trailer", vk::chip::HtcFrame(2, HTC_FLAGS_RECV_TRAILER, {}, {1, 8, 0, 0, 2, 1, 0, 0}),
       A_EPROTO, "[HTC] invalid record length: 8 (id:1) buffer has: 4 bytes left"},
      {"trailer with a partial record", vk::chip::HtcFrame(2, HTC_FLAGS_RECV_TRAILER, {}, {7, 0, 0, 0, 1, 0}),
       A_EPROTO, "BAD Recv Trailer"},
      {"credit record before a partial one",
       vk::chip::HtcFrame(2, HTC_FLAGS_RECV_TRAILER, {}, {1, 4, 0, 0, 2, 3, 0, 0, 1, 0}), A_EPROTO,
       "BAD Recv Trailer"},
  };
  htc_->EndPoint[2].TxCredits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    EXPECT_EQ(hif_->Deliver(2, c.frame), c.status);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
  }
  // The records before the fault are applied (the walk ends at the fault): only the credit record that came
  // before the partial one granted anything.
  EXPECT_EQ(htc_->EndPoint[2].TxCredits, 3);
}

TEST_F(HtcSendRecv, ReceivedFramesReachTheirEndpointWithoutTrailer) {
  BringUp();
  ULONG freeBefore = hif_->FreeBuffers();
  htc_->EndPoint[2].TxCredits = 0;
  // HTT endpoint 1: payload of 6 bytes followed by a credit trailer of 8.
  std::vector<uint8_t> message = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(target_->SendFrame(1, message, vk::chip::HtcCreditRecord({{2, 1}})), A_OK);
  ASSERT_EQ(httReceived_.size(), 1u);
  EXPECT_EQ(httReceived_[0], message);
  EXPECT_EQ(htc_->EndPoint[2].TxCredits, 1);
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
  // The data endpoint's pipe is polled: every received frame reaps its completions.
  EXPECT_EQ(hif_->forced_polls(4), 1u);
  // The descriptor went back to the pool: 32 more frames still find one each.
  for (int i = 0; i < 40; i++) ASSERT_EQ(target_->SendFrame(1, message), A_OK);
  EXPECT_EQ(httReceived_.size(), 41u);
}

TEST_F(HtcSendRecv, ControlMessageWhileOneIsPendingIsDropped) {
  BringUp();
  ULONG freeBefore = hif_->FreeBuffers();
  htc_->CtrlResponseProcessing = 1;  // a waiter still reads the previous one
  EXPECT_EQ(target_->SendControl({3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), A_TIMEOUT);
  EXPECT_TRUE(Logged("HTC Rx Ctrl still processing"));
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
  htc_->CtrlResponseProcessing = 0;
  std::vector<uint8_t> big(300, 0x11);
  EXPECT_EQ(target_->SendControl(big), A_OK);
  EXPECT_EQ(htc_->CtrlResponseLength, 256u);  // at most 256 bytes are kept
}

TEST_F(HtcSendRecv, OutOfOrderCompletionFindsItsPacket) {
  BringUp();
  HTCEndpoint& ep = Endpoint(1);
  HTC_PACKET* a = Packet(1, 20);
  HTC_PACKET* b = Packet(1, 20);
  HTC_PACKET* c = Packet(1, 20);
  for (HTC_PACKET* p : {a, b, c}) ASSERT_EQ(HTCSendPkt(htc_, p), A_OK);
  ASSERT_EQ(hif_->pending().size(), 3u);
  ASSERT_TRUE(hif_->CompleteSend(1));  // b before a
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].first, b);
  EXPECT_EQ(completed_[0].second, A_OK);
  EXPECT_EQ(ep.TxLookupQueue.Depth, 2u);
  EXPECT_EQ(HTC_GET_PKT_AT_HEAD(&ep.TxLookupQueue), a);
  hif_->CompleteAll();
  ASSERT_EQ(completed_.size(), 3u);
  EXPECT_EQ(completed_[1].first, a);
  EXPECT_EQ(completed_[2].first, c);
  // A completion nobody waits for is logged and changes nothing.
  EXPECT_EQ(HTCOnTxComplete(htc_, packets_[0]->pNetBuf, 1), A_OK);
  EXPECT_TRUE(Logged("HTC TX lookup failed!"));
  EXPECT_EQ(HTCOnTxComplete(htc_, packets_[0]->pNetBuf, 9), A_TIMEOUT);
}

TEST_F(HtcSendRecv, AFullPipeKeepsTheBatchQueuedInOrderUntilACompletionFreesRoom) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  ep.TxCredits = 0;
  for (UCHAR i = 0; i < 3; i++) ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 40, i)), A_OK);
  ASSERT_EQ(ep.TxQueue.Depth, 3u);
  hif_->RefuseAfter(1);  // the pipe is full at the second of the batch
  ASSERT_EQ(target_->SendCredits({{2, 3}}), A_OK);
  // Nothing is lost: the two the pipe turned away wait at the front of the queue, in order, with their credits
  // given back; only the packet that reached HIF holds one.
  EXPECT_TRUE(completed_.empty());
  ASSERT_EQ(hif_->sent().size(), 1u);
  EXPECT_EQ(ep.TxCredits, 2);
  EXPECT_EQ(ep.TxLookupQueue.Depth, 1u);
  ASSERT_EQ(ep.TxQueue.Depth, 2u);
  EXPECT_EQ(HTC_GET_PKT_AT_HEAD(&ep.TxQueue), packets_[1].get());

  // The first one's completion frees room: the other two leave, in order, with the credits they need.
  ASSERT_TRUE(hif_->CompleteSend(0));
  ASSERT_EQ(hif_->sent().size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(hif_->sent()[i].bytes[8], i);
    EXPECT_EQ(hif_->sent()[i].bytes[5], packets_[i]->SeqNo);
  }
  EXPECT_EQ(ep.TxCredits, 0);
  EXPECT_EQ(ep.TxQueue.Depth, 0u);
  hif_->CompleteAll();
  ASSERT_EQ(completed_.size(), 3u);
  for (const auto& c : completed_) EXPECT_EQ(c.second, A_OK);
}

TEST_F(HtcSendRecv, ACompletionWhileThePipeTurnsABatchAwayStillSendsIt) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  ep.TxCredits = 4;
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 40, 0)), A_OK);
  ASSERT_EQ(hif_->pending().size(), 1u);
  // The pipe is full when the second goes; meanwhile (another processor) the first one's completion frees room and
  // finds the sender busy. It is the last completion: the packet must not wait for one that never comes.
  hif_->RefuseNextSends(1);
  hif_->on_refuse = [&] { hif_->CompleteSend(0); };
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 40, 1)), A_OK);
  hif_->on_refuse = nullptr;
  ASSERT_EQ(hif_->sent().size(), 2u);
  EXPECT_EQ(hif_->sent()[1].bytes[8], 1);
  EXPECT_EQ(ep.TxQueue.Depth, 0u);
  EXPECT_EQ(ep.TxCredits, 2);
}

TEST_F(HtcSendRecv, AFailedIssueCompletesTheWholeBatchAndGivesCreditsBack) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  ep.TxCredits = 0;
  for (int i = 0; i < 3; i++) ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 40)), A_OK);
  ASSERT_EQ(ep.TxQueue.Depth, 3u);
  hif_->RefuseAfter(1, A_ERROR);  // the second of the batch fails (not a full pipe)
  ASSERT_EQ(target_->SendCredits({{2, 3}}), A_OK);
  ASSERT_EQ(completed_.size(), 2u);
  EXPECT_EQ(completed_[0].first, packets_[1].get());
  EXPECT_EQ(completed_[0].second, A_ERROR);
  EXPECT_EQ(completed_[1].first, packets_[2].get());
  EXPECT_EQ(completed_[1].second, A_ERROR);
  // Only the packet that reached HIF keeps its credit.
  EXPECT_EQ(ep.TxCredits, 2);
  EXPECT_EQ(ep.TxLookupQueue.Depth, 1u);
  EXPECT_EQ(ep.TxQueue.Depth, 0u);
}

TEST_F(HtcSendRecv, QueuedSendGoesWhenACompletionFreesThePipeRightAfterTheSenderAskedForRoom) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  ep.TxCreditFlowEnabled = 0;  // the pipe's free entries pace the endpoint
  ASSERT_EQ(HTCSendPkt(htc_, Packet(2, 40, 0)), A_OK);
  ASSERT_EQ(hif_->pending().size(), 1u);
  // Room for one: the first of the next two fills the pipe. The sender asks for room again; just after the answer
  // (none) the earlier send completes on another processor and finds the sender busy. It was the last completion.
  hif_->SetFreeQueueNumber(ep.UL_PipeID, 1);
  hif_->on_send = [&](const vk::chip::HifSentFrame& f) { hif_->SetFreeQueueNumber(f.pipe, 0); };
  ULONG queries = 0;
  hif_->on_free_query = [&](UCHAR pipe) {
    if (++queries != 2) return;
    hif_->SetFreeQueueNumber(pipe, 32);
    hif_->CompleteSend(0);
  };
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE(&queue);
  for (UCHAR i = 1; i < 3; i++) HTC_PACKET_ENQUEUE(&queue, Packet(2, 40, i));
  ASSERT_EQ(HTCSendPktsMultiple(htc_, &queue), A_OK);
  hif_->on_send = nullptr;
  hif_->on_free_query = nullptr;
  ASSERT_GE(queries, 2u);
  ASSERT_EQ(completed_.size(), 1u);
  ASSERT_EQ(hif_->sent().size(), 3u);
  for (UCHAR i = 0; i < 3; i++) EXPECT_EQ(hif_->sent()[i].bytes[HTC_HDR_LENGTH], i);
  EXPECT_EQ(ep.TxQueue.Depth, 0u);
  EXPECT_EQ(ep.TxProcessCount, 0);
}

TEST_F(HtcSendRecv, DataDirectRequeuesARefusedBatchInOrder) {
  BringUp();
  HTCEndpoint& ep = Endpoint(1);
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE(&queue);
  std::vector<HTC_PACKET*> sent;
  for (UCHAR i = 0; i < 4; i++) {
    HTC_PACKET* p = Packet(1, 30, i);
    sent.push_back(p);
    HTC_PACKET_ENQUEUE(&queue, p);
  }
  hif_->RefuseAfter(1);
  EXPECT_EQ(HTCSendDataDirect(htc_, &queue), A_NO_RESOURCE);
  EXPECT_EQ(hif_->sent().size(), 1u);
  EXPECT_TRUE(completed_.empty());  // nothing is completed
  ASSERT_EQ(ep.TxQueue.Depth, 3u);
  std::vector<HTC_PACKET*> queued;
  for (PLIST_ENTRY e = ep.TxQueue.QueueHead.Flink; e != &ep.TxQueue.QueueHead; e = e->Flink) {
    queued.push_back(CONTAINING_RECORD(e, HTC_PACKET, ListLink));
  }
  EXPECT_EQ(queued, std::vector<HTC_PACKET*>(sent.begin() + 1, sent.end()));
  // One keep-awake vote for the batch, released; the polled pipe reaped before and after.
  EXPECT_EQ(hif_->votes_taken(), 1u);
  EXPECT_EQ(hif_->awake_votes(), 0);
  EXPECT_EQ(hif_->polls(4), 2u);

  // The next send (an empty queue) sends them in their order, with the sequence numbers they were given.
  EXPECT_EQ(HTCSendDataDirect(htc_, nullptr), A_OK);
  ASSERT_EQ(hif_->sent().size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(hif_->sent()[i].bytes[8], i);
    EXPECT_EQ(hif_->sent()[i].bytes[5], sent[i]->SeqNo);
    EXPECT_EQ(hif_->sent()[i].bytes[0], 1);
  }
  hif_->CompleteAll();
  EXPECT_EQ(completed_.size(), 4u);
}

TEST_F(HtcSendRecv, DataDirectSendsWhatAFullPipeTurnedAwayWhenACompletionFoundItBusy) {
  BringUp();
  HTCEndpoint& ep = Endpoint(1);
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE_AND_ADD(&queue, Packet(1, 30, 0));
  ASSERT_EQ(HTCSendDataDirect(htc_, &queue), A_OK);
  ASSERT_EQ(hif_->pending().size(), 1u);
  // The pipe is full when the next two go; meanwhile (another processor) the first one's completion frees room and
  // finds the sender busy. It is the last completion: the two must not wait for a send that may never come.
  for (UCHAR i = 1; i < 3; i++) HTC_PACKET_ENQUEUE(&queue, Packet(1, 30, i));
  hif_->RefuseNextSends(1);
  hif_->on_refuse = [&] { hif_->CompleteSend(0); };
  HTCSendDataDirect(htc_, &queue);
  hif_->on_refuse = nullptr;
  ExpectThreeSentInOrderAndCompleted(ep);
  EXPECT_EQ(ep.TxLookupQueue.Depth, 0u);
}

TEST_F(HtcSendRecv, DataDirectSendsWhenItsOwnPollFreesAFullPipe) {
  BringUp();
  HTCEndpoint& ep = Endpoint(1);
  ASSERT_NE(ep.ul_is_polled, 0u);
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE_AND_ADD(&queue, Packet(1, 30, 0));
  ASSERT_EQ(HTCSendDataDirect(htc_, &queue), A_OK);
  ASSERT_EQ(hif_->pending().size(), 1u);
  // The pipe has no free entry when the next two are queued; the poll made while the sender holds the guard reaps
  // the first send, which frees the room. That was the last outstanding send: nothing else will send the two.
  hif_->SetFreeQueueNumber(ep.UL_PipeID, 0);
  ULONG polls = 0;
  hif_->on_poll = [&](UCHAR pipe) {
    if (++polls != 2) return;
    hif_->SetFreeQueueNumber(pipe, 32);
    hif_->CompleteSend(0);
  };
  for (UCHAR i = 1; i < 3; i++) HTC_PACKET_ENQUEUE(&queue, Packet(1, 30, i));
  HTCSendDataDirect(htc_, &queue);
  hif_->on_poll = nullptr;
  ASSERT_GE(polls, 2u);  // the reaping poll came
  ExpectThreeSentInOrderAndCompleted(ep);
}

TEST_F(HtcSendRecv, OverflowIsOfferedToSendFull) {
  BringUp();
  HTCEndpoint& ep = Endpoint(1);
  static int offered;
  offered = 0;
  ep.EpCallBacks.EpSendFull = [](PVOID, HTC_PACKET*) {
    offered++;
    return HTC_SEND_FULL_DROP;
  };
  hif_->SetFreeQueueNumber(4, 0);  // nothing leaves the queue
  for (int i = 0; i < 64; i++) ASSERT_EQ(HTCSendPkt(htc_, Packet(1, 10)), A_OK);
  ASSERT_EQ(ep.TxQueue.Depth, 64u);
  EXPECT_EQ(offered, 0);
  HTC_PACKET* extra = Packet(1, 10);
  ULONG headroom = yvf_nbuf_headroom(extra->pNetBuf);
  ASSERT_EQ(HTCSendPkt(htc_, extra), A_OK);
  EXPECT_EQ(offered, 1);
  ASSERT_EQ(completed_.size(), 1u);
  EXPECT_EQ(completed_[0].first, extra);
  EXPECT_EQ(completed_[0].second, A_NO_RESOURCE);
  EXPECT_EQ(ep.TxQueue.Depth, 64u);
  EXPECT_EQ(yvf_nbuf_headroom(extra->pNetBuf), headroom);  // HTC's header taken back off
}

TEST_F(HtcSendRecv, MessagesHtcCannotFrameAreRefusedUntouched) {
  BringUp();
  HTCEndpoint& ep = Endpoint(2);
  ep.TxCredits = 8;
  ASSERT_EQ(ep.MaxMsgLength, 1600u);
  struct Case {
    const char* name;
    ULONG payload;
    ULONG headroom;
    int status;
  } cases[] = {
      {"the endpoint's largest message", 1600, 64, A_OK},
      {"one byte more than the endpoint takes", 1601, 64, A_EPROTO},
      {"no head room for the HTC header", 100, 4, A_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target_->frames.clear();
    completed_.clear();
    yvf_nbuf_t buf = __yvf_nbuf_alloc(hif_->pool(), 2048, c.headroom, 0, 0);
    ASSERT_NE(buf, nullptr);
    PUCHAR data = yvf_nbuf_put_tail(buf, c.payload);
    std::memset(data, 0x3C, c.payload);
    HTC_PACKET packet = {};
    packet.Endpoint = 2;
    packet.pNetBuf = buf;
    packet.pBuffer = data;
    packet.ActualLength = c.payload;
    ASSERT_EQ(HTCSendPkt(htc_, &packet), c.status);
    if (c.status == A_OK) {
      ASSERT_EQ(target_->frames.size(), 1u);
      EXPECT_EQ(target_->frames[0].payload.size(), c.payload);
      hif_->CompleteAll();
      EXPECT_EQ(completed_.size(), 1u);
      continue;
    }
    // Not accepted: nothing sent, queued or completed, and the caller's buffer as it was.
    EXPECT_TRUE(target_->frames.empty());
    EXPECT_EQ(ep.TxQueue.Depth, 0u);
    EXPECT_TRUE(completed_.empty());
    EXPECT_EQ(yvf_nbuf_headroom(buf), c.headroom);
    EXPECT_EQ(yvf_nbuf_len(buf), c.payload);
    EXPECT_EQ(std::vector<uint8_t>(data, data + c.payload), std::vector<uint8_t>(c.payload, 0x3C));
    __yvf_nbuf_free(buf);
  }
}

TEST_F(HtcSendRecv, NoHtcLockIsHeldAcrossACallIntoHif) {
  BringUp();
  Endpoint(1);
  hif_->SetFreeQueueNumber(4, 2);
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE(&queue);
  for (int i = 0; i < 3; i++) HTC_PACKET_ENQUEUE(&queue, Packet(1, 30));
  EXPECT_EQ(HTCSendDataDirect(htc_, &queue), A_OK);
  hif_->CompleteAll();
  EXPECT_EQ(HTCSendDataDirect(htc_, nullptr), A_OK);
  ASSERT_EQ(HTCSendPkt(htc_, Packet(1, 30)), A_OK);
  hif_->CompleteAll();
  EXPECT_EQ(completed_.size(), 4u);
  EXPECT_EQ(hif_->calls_at_raised_irql(), 0u);
}

}  // namespace
