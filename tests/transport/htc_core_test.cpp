// HTC start-up against the scripted target: ready, service connection, setup complete, and their failures.
#include "tests/transport/firmware_channel_fixture.h"

namespace {

using HtcCore = FirmwareChannelTest;

// Drives the HTC start-up calls against a scripted target and a test host interface, then checks
// both ends: the endpoint table in htc_ and what target_ recorded. BringUp runs the whole sequence
// of ready, HTT connect, WMI connect and HTCStart, while other tests stop after StartHtc and take
// the next step by hand. Failures are scripted through target_ fields, which have to be set before
// the call that provokes the answer. The last tests leave a WMI command queued for lack of credits
// and check who completes it at stop and at surprise removal.
TEST_F(HtcCore, BringUpConnectsControlDataAndWmiServicesInOrder) {
  BringUp();
  // Ready {credits 4, size 512}: the control service sits on endpoint 0 without a message exchange.
  EXPECT_EQ(htc_->TotalTransmitCredits, 4u);
  EXPECT_EQ(htc_->TargetCreditSize, 512u);
  EXPECT_EQ(htc_->EndPoint[0].ServiceID, HTC_CTRL_RSVD_SVC);
  EXPECT_EQ(htc_->EndPoint[0].MaxMsgLength, 256u);
  EXPECT_EQ(htc_->EndPoint[0].UL_PipeID, 0);
  EXPECT_EQ(htc_->EndPoint[0].DL_PipeID, 1);

  ASSERT_EQ(target_->connects.size(), 2u);
  // 0x300 with flag bit 3: no credits allocated, endpoint 1 without credit flow, polled upload pipe 4.
  EXPECT_EQ(target_->connects[0].service, HTT_DATA_MSG_SVC);
  EXPECT_EQ(target_->connects[0].flags, 0x0008);
  EXPECT_EQ(target_->connects[0].length, 8u);
  const HTCEndpoint& htt = htc_->EndPoint[1];
  EXPECT_EQ(htt.ServiceID, HTT_DATA_MSG_SVC);
  EXPECT_EQ(htt.TxCreditFlowEnabled, 0u);
  EXPECT_EQ(htt.TxCredits, 0);
  EXPECT_EQ(htt.UL_PipeID, 4);
  EXPECT_EQ(htt.ul_is_polled, 1u);
  // 0x100 gets every credit of the ready message, endpoint 2 with credit flow on pipes 3/2.
  EXPECT_EQ(target_->connects[1].service, WMI_CONTROL_SVC);
  // The high byte of the flags carries the credit count: 4 credits give 0x0400. The low byte stays
  // 0, so bit 3 does not switch credit flow off as it does for HTT.
  EXPECT_EQ(target_->connects[1].flags, 4 << 8);
  const HTCEndpoint& wmi = htc_->EndPoint[2];
  EXPECT_EQ(wmi.ServiceID, WMI_CONTROL_SVC);
  EXPECT_EQ(wmi.TxCredits, 4);
  EXPECT_EQ(wmi.TxCreditFlowEnabled, 1u);
  EXPECT_EQ(wmi.UL_PipeID, 3);
  EXPECT_EQ(wmi.DL_PipeID, 2);
  EXPECT_EQ(wmi_->endpoint, 2u);
  // 1600-byte messages at 512 bytes per credit.
  EXPECT_EQ(wmi.TxCreditsPerMaxMsg, 4u);

  // HTCStart: message 5 of 12 bytes, all else zero, on endpoint 0 without spending credits.
  ASSERT_EQ(target_->setup_complete_count, 1u);
  EXPECT_EQ(target_->setup_complete_length, 12u);
  EXPECT_EQ(wmi.TxCredits, 4);
  // Every control packet completed and went back to the pool.
  EXPECT_EQ(hif_->FreeBuffers(), 256u);
}

// HTCStart needs the ready step but no connected service, so the setup message is the last frame
// the target has seen.
TEST_F(HtcCore, StartSendsSetupCompleteOnEndpointZero) {
  ASSERT_EQ(StartHtc(), A_OK);
  ASSERT_EQ(HTCStart(htc_), A_OK);
  const vk::chip::HtcTargetFrame& setup = target_->frames.back();
  EXPECT_EQ(setup.endpoint, 0);
  EXPECT_EQ(setup.payload, std::vector<uint8_t>({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The host interface counts the 12-byte message plus the 8 bytes of header in front of it.
  EXPECT_EQ(hif_->sent().back().nbytes, 20u);
  EXPECT_EQ(hif_->sent().back().pipe, 0);
}

TEST_F(HtcCore, BadReadyMessagesReturn18) {
  struct Case {
    const char* name;
    ULONG length;
    USHORT id;
    USHORT credits;
    USHORT size;
    const char* log;
  };
  // Each row spoils one value of a good ready message (12 bytes, id 1, 4 credits, size 512), so a
  // failing row points at a single check.
  const Case cases[] = {
      {"short", 11, 1, 4, 512, "Invalid HTC Ready Msg Len:11!"},
      {"wrong id", 12, 2, 4, 512, "Invalid HTC Ready Msg : 0x2 !"},
      {"no credits", 12, 1, 0, 512, "transmit resources : 0 size:512"},
      {"no credit size", 12, 1, 4, 0, "transmit resources : 4 size:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is rebuilt by hand for each row. The pairs stay balanced because gtest's own
    // SetUp came before the body and its TearDown follows the last row.
    TearDown();
    SetUp();
    target_->ready_length = c.length;
    target_->ready_id = c.id;
    target_->ready_credits = c.credits;
    target_->ready_credit_size = c.size;
    EXPECT_EQ(StartHtc(), A_BAD_READY_MSG);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(htc_->EndPoint[0].ServiceID, 0);  // nothing connected
  }
}

TEST_F(HtcCore, NoReadyTimesOutAfterTheWaitTime) {
  target_->send_ready = false;
  // Created directly instead of through StartHtc, so that the wait time can be set between
  // HTCCreate and HTCWaitTarget.
  htc_ = HTCCreate(hif_->device(), &initInfo_, osdev());
  ASSERT_NE(htc_, nullptr);
  HTCSetWaitTimeout(htc_, 3000);
  uint64_t before = vk::kernel::Now100ns();
  EXPECT_EQ(HTCWaitTarget(htc_), A_TIMEOUT);
  // The clock counts in 100 ns units, 10000 to the millisecond: 3000 ms is 30,000,000 units. Only
  // the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(vk::kernel::Now100ns() - before, 3000ull * 10000);
  EXPECT_TRUE(Logged("HTCWaitRecvCtrlMessage wait target event timeout"));
  EXPECT_TRUE(hif_->started());
}

TEST_F(HtcCore, ConnectFailures) {
  ASSERT_EQ(StartHtc(), A_OK);
  HTCServiceConnectResp resp = {};

  // A refused connection reports the target's status.
  target_->connect_status = 3;
  EXPECT_EQ(ConnectHtt(&resp), A_EPROTO);
  // The response code is filled in even though the call itself fails, so the caller can tell a
  // refusal by the target from other errors.
  EXPECT_EQ(resp.ConnectRespCode, 3);
  EXPECT_TRUE(Logged("Target failed service 0x300 connect request (status:3)"));
  // The pending flag stays set after a failed response: the next control message is refused.
  EXPECT_EQ(target_->SendControl({3, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), A_TIMEOUT);
  EXPECT_TRUE(Logged("HTC Rx Ctrl still processing"));
}

TEST_F(HtcCore, ResponsesThatCannotBeUsedReturn19) {
  struct Case {
    const char* name;
    ULONG length;
    UCHAR endpoint;
    USHORT max_msg;
  };
  // Again one changed value per row, against a good response of 12 bytes, endpoint 1 and 1600-byte
  // messages.
  const Case cases[] = {{"short response", 11, 1, 1600}, {"endpoint 9", 12, 9, 1600}, {"no message size", 12, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_EQ(StartHtc(), A_OK);
    target_->response_length = c.length;
    target_->endpoint_for_service[HTT_DATA_MSG_SVC] = c.endpoint;
    target_->max_msg_size = c.max_msg;
    HTCServiceConnectResp resp = {};
    EXPECT_EQ(ConnectHtt(&resp), A_EPROTO);
    for (const HTCEndpoint& ep : htc_->EndPoint) {
      // Endpoint 0 is skipped because the ready step has already given it to the control service.
      // The others must still be free: a rejected response may not leave a half-assigned endpoint.
      if (ep.Id != 0) {
        EXPECT_EQ(ep.ServiceID, 0) << ep.Id;
      }
    }
  }
}

TEST_F(HtcCore, EndpointAlreadyInUseIsLeftUntouched) {
  ASSERT_EQ(StartHtc(), A_OK);
  HTCServiceConnectResp resp = {};
  ASSERT_EQ(ConnectHtt(&resp), A_OK);
  ASSERT_EQ(resp.Endpoint, 1u);
  // The target answers the WMI connect with the endpoint that HTT already holds.
  target_->endpoint_for_service[WMI_CONTROL_SVC] = 1;
  HTCServiceConnectReq req = {};
  req.ServiceID = WMI_CONTROL_SVC;
  EXPECT_EQ(HTCConnectService(htc_, &req, &resp), A_EPROTO);
  EXPECT_EQ(htc_->EndPoint[1].ServiceID, HTT_DATA_MSG_SVC);
  // The WMI request has no flags set and would turn credit flow on, so a 0 here shows that the
  // refused connect did not overwrite HTT's settings.
  EXPECT_EQ(htc_->EndPoint[1].TxCreditFlowEnabled, 0u);
}

TEST_F(HtcCore, ResponseMetaDataIsCopiedWithinBothLengths) {
  ASSERT_EQ(StartHtc(), A_OK);
  UCHAR meta[4] = {};
  HTCServiceConnectResp resp = {};
  resp.pMetaData = meta;
  resp.BufferLength = sizeof(meta);
  target_->response_meta = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  target_->response_meta_length = 10;
  ASSERT_EQ(ConnectHtt(&resp), A_OK);
  // BufferLength gives the room and ActualLength returns the bytes copied: the smaller of 10 sent
  // and 4 available.
  EXPECT_EQ(resp.ActualLength, 4);
  EXPECT_EQ(std::vector<uint8_t>(meta, meta + 4), std::vector<uint8_t>({1, 2, 3, 4}));

  // A meta length above 128 is not copied.
  UCHAR big[200] = {};
  HTCServiceConnectResp resp2 = {};
  resp2.pMetaData = big;
  resp2.BufferLength = sizeof(big);
  target_->response_meta.assign(200, 0xAB);
  target_->response_meta_length = 200;
  // A different service is needed for the second connect, as HTT's endpoint is now in use and
  // would be refused.
  HTCServiceConnectReq req = {};
  req.ServiceID = WMI_CONTROL_SVC;
  ASSERT_EQ(HTCConnectService(htc_, &req, &resp2), A_OK);
  // Both lengths are 200, so only the limit of 128 stops the copy. The connect still succeeds,
  // just without meta data.
  EXPECT_EQ(resp2.ActualLength, 0);
  EXPECT_EQ(big[0], 0);
}

TEST_F(HtcCore, ServiceWithoutCreditsStillSendsItsRequestAndMetaData) {
  ASSERT_EQ(StartHtc(), A_OK);
  UCHAR meta[5] = {9, 8, 7, 6, 5};
  HTCServiceConnectReq req = {};
  req.ServiceID = 0x101;
  req.ConnectionFlags = 0x0102;  // only the low byte travels
  req.pMetaData = meta;
  req.MetaDataLength = sizeof(meta);
  HTCServiceConnectResp resp = {};
  ASSERT_EQ(HTCConnectService(htc_, &req, &resp), A_OK);
  ASSERT_EQ(target_->connects.size(), 1u);
  // 0x0102 is cut to 0x02. If the caller's high byte got through, the target would read it as a
  // request for 1 credit.
  EXPECT_EQ(target_->connects[0].flags, 0x0002);
  EXPECT_EQ(target_->connects[0].meta_length, 5);
  EXPECT_EQ(target_->connects[0].meta, std::vector<uint8_t>(meta, meta + 5));
  // 8 bytes of request, as in the HTT connect, plus 5 of meta data.
  EXPECT_EQ(target_->connects[0].length, 13u);
  EXPECT_TRUE(Logged("Service 257 does not allocate target credits!"));
}

TEST_F(HtcCore, FirmwareEventAndSuspendCompleteReachTheInitCallbacks) {
  struct Seen {
    PVOID failureCtx = nullptr;
    LONG failureStatus = 0;
    int suspends = 0;
  } seen;
  // The callbacks and their context have to be in place before BringUp, which hands initInfo_ to
  // HTC.
  initInfo_.pContext = &seen;
  initInfo_.TargetFailure = [](PVOID ctx, LONG status) {
    ((Seen*)ctx)->failureCtx = ctx;
    ((Seen*)ctx)->failureStatus = status;
  };
  initInfo_.TargetSendSuspendComplete = [](PVOID ctx) { ((Seen*)ctx)->suspends++; };
  BringUp();
  hif_->RaiseFirmwareEvent();
  EXPECT_EQ(seen.failureCtx, &seen);
  EXPECT_EQ(seen.failureStatus, -1);
  ULONG freeBefore = hif_->FreeBuffers();
  EXPECT_EQ(target_->SendControl({6, 0}), A_OK);
  EXPECT_EQ(seen.suspends, 1);
  EXPECT_EQ(hif_->FreeBuffers(), freeBefore);
}

TEST_F(HtcCore, StopFlushesQueuesWithCancelledAndDestroyDetachesHif) {
  BringUp();
  // Spend the WMI credits so that a packet stays queued.
  htc_->EndPoint[2].TxCredits = 0;
  wmi_buf_t buf = Command({0x04, 0x00, 0x57, 0x00, 3, 0, 0, 0});
  // Running out of credits is not an error for the sender: the call returns 0 and the command
  // waits in TxQueue.
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, buf, 8, WMI_VDEV_DELETE_CMDID), 0u);
  ASSERT_EQ(htc_->EndPoint[2].TxQueue.Depth, 1u);
  HTCStop(htc_);
  EXPECT_EQ(htc_->EndPoint[2].TxQueue.Depth, 0u);
  EXPECT_EQ(mgmt_->outstanding(), 0u);
  // A full cookie pool shows that the cancelled command was completed back to WMI, not merely
  // dropped from the queue.
  EXPECT_EQ(g_wmi_cookie_pool.free_count, WMI_MAX_CMD_COOKIES);
  EXPECT_EQ(hif_->stops(), 1u);
  EXPECT_EQ(htc_->EndPoint[2].ServiceID, 0);
  HTCDestroy(htc_);
  htc_ = nullptr;
  EXPECT_FALSE(hif_->callbacks_installed());
}

}  // namespace

namespace {

TEST_F(HtcCore, SurpriseRemovalLeavesTheFlushToTheRemovalPath) {
  BringUp();
  htc_->EndPoint[2].TxCredits = 0;
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command({0x04, 0x00, 0x57, 0x00, 3, 0, 0, 0}), 8, WMI_VDEV_DELETE_CMDID), 0u);
  // The status must be set before HTCStop, which uses it to decide whether to flush the endpoints.
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_SURPRISE_REMOVED);
  HTCStop(htc_);
  EXPECT_TRUE(Logged("HTCStop: skip cleanup EP. already done in surprise remove"));
  // The endpoints were reset without completing the queued command; the removal path owns it now.
  EXPECT_EQ(mgmt_->outstanding(), 1u);
  EXPECT_EQ(htc_->EndPoint[2].ServiceID, 0);
}

TEST_F(HtcCore, FlushAfterSurpriseRemovalCompletesQueuedPacketsAndCleansHif) {
  BringUp();
  htc_->EndPoint[2].TxCredits = 0;
  ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command({0x04, 0x00, 0x57, 0x00, 3, 0, 0, 0}), 8, WMI_VDEV_DELETE_CMDID), 0u);
  // This is the flush that HTCStop skips after a surprise removal: it completes the queued
  // command, returning its buffer and cookie, and then resets the endpoints.
  HTCFlushSurpriseRemove(htc_);
  EXPECT_EQ(mgmt_->outstanding(), 0u);
  EXPECT_EQ(g_wmi_cookie_pool.free_count, WMI_MAX_CMD_COOKIES);
  EXPECT_EQ(hif_->cleanups(), 1u);
  EXPECT_EQ(htc_->EndPoint[2].ServiceID, 0);
}

}  // namespace
