// The device port's action frames without the air: refusals of the send tasks, the queue's order, flush and abort,
// the completion indication of every frame type, and the indication of received frames with their context.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_roles.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::ports_test::Logged;

constexpr NDIS_STATUS kGenericFailure = (NDIS_STATUS)0x3FFFFFF3;
const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0xD0, 0x01};

class WfdActionFrames : public vk::ports_test::StationAndDevicePorts {
 protected:
  // A send task's record addressed to the peer.
  template <typename Record>
  static Record Task(UCHAR Type) {
    Record m{};
    m.FrameType = Type;
    std::memcpy(m.PeerDeviceAddress, kPeer, 6);
    m.DialogToken = 7;
    m.SendTimeout = 200;
    return m;
  }
  static WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS Request(UCHAR Type) {
    return Task<WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS>(Type);
  }
  static WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS Response(UCHAR Type) {
    return Task<WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS>(Type);
  }
  // Runs the world until the platform's task has ended (at most a second).
  void SettleUntilNoTask() {
    kernel::Settle();
    for (int t = 0; t < 100 && wdi_->TaskOutstanding(); t++) {
      kernel::AdvanceMs(10);
      kernel::Settle();
    }
  }
  // The platform aborts the device's sends once the engine is at rest; the engine's transmit event ends the task.
  void AbortSends() {
    kernel::Settle();
    EXPECT_EQ(Port11AbortSendActionFrame(device_), NDIS_STATUS_SUCCESS);
    SettleUntilNoTask();
  }
  // A generic action request handed straight to the device port (as the generic send task does).
  NDIS_STATUS Generic(ULONG Length = 8) {
    std::vector<UCHAR> body(Length, 0x7F);
    return WdiP2pSendGenActionReq(device_, 1, 6, kPeer, 100, 0, body.data(), Length);
  }
  size_t Queued() {
    size_t n = 0;
    NdisAcquireSpinLock(&Dev()->ActionFrameLock);
    for (PWFD_TX_PARAM* at = &Dev()->ActionFrameQueue.First; *at != nullptr; n++)
      at = (PWFD_TX_PARAM*)((PUCHAR)*at + sizeof(p2p_act_frame_req));
    NdisReleaseSpinLock(&Dev()->ActionFrameLock);
    return n;
  }
  // The last received-frame indication, parsed (the test cleans it up).
  bool LastReceived(WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS* p) {
    const auto seen = wdi_->Indications();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->code == NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED)
        return WdiParseMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, (ULONG)it->body.size(), it->body.data(),
                               &WdiDriverAllocator, p) == NDIS_STATUS_SUCCESS;
    return false;
  }
};

// Tasks the port refuses before anything is queued: unknown frame types, an invitation to a channel outside the
// engine's list, a provision discovery response without the request it answers, a context that is no context, and
// hostile lengths. None leaves a request behind.
TEST_F(WfdActionFrames, RefusedTasksSendNothing) {
  auto badType = Request(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE);
  auto badChannel = Request(WDI_P2P_ACTION_FRAME_INVITATION_REQUEST);
  badChannel.Present = 1u << 7;
  badChannel.Invitation.Present = 1u << 4;
  badChannel.Invitation.OperatingChannel = {0, {'U', 'S', 4}, 115, 200};
  badChannel.Invitation.GroupId.SsidLength = 0;
  UCHAR ssid[9] = "DIRECT-x";
  badChannel.Invitation.GroupId.Ssid = ssid;
  badChannel.Invitation.GroupId.SsidLength = 8;
  auto noContext = Response(WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_RESPONSE);
  auto respType = Response(WDI_P2P_ACTION_FRAME_INVITATION_REQUEST);
  UCHAR junk[40] = {};
  auto badContext = Response(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE);
  badContext.Present = 1u << 5;
  badContext.RequestContext = junk;
  badContext.RequestContextLength = sizeof(junk);
  const struct {
    const char* name;
    ULONG oid;
    const void* record;
    NDIS_STATUS status;
  } cases[] = {
      {"a response type as a request", OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, &badType, kGenericFailure},
      {"invitation off the list", OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, &badChannel,
       NDIS_STATUS_INVALID_PARAMETER},
      {"a request type as a response", OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, &respType, kGenericFailure},
      {"provision response without context", OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, &noContext,
       kGenericFailure},
      {"a context cut short", OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, &badContext, NDIS_STATUS_RESOURCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wdi_->SendMessage(c.oid, 1, c.record).status, c.status);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  }
  EXPECT_TRUE(Logged(peer_, "Channel invalid, regclass 115,channel 200"));
  EXPECT_TRUE(Logged(peer_, "request_context NULL"));
  // Generic frames: only the device port, never an empty body.
  UCHAR body[4] = {4, 9, 0x50, 0x6F};
  EXPECT_EQ(WdiP2pSendGenActionReq(device_, 1, 6, kPeer, 100, 0, body, 0), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WdiP2pSendGenActionResp(device_, 1, 6, kPeer, 100, 0, nullptr, 4), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WdiP2pSendGenActionReq(station_, 1, 6, kPeer, 100, 0, body, 4), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged(peer_, "bodyLength(0) <= 0"));
  EXPECT_TRUE(Logged(peer_, "!= WFDDEV_PORT"));
  // Nor without a channel to send on (channel 0).
  EXPECT_EQ(WdiP2pSendGenActionReq(device_, 1, 0, kPeer, 100, 0, body, 4), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(WdiP2pSendGenActionResp(device_, 1, 0, kPeer, 100, 0, body, 4), NDIS_STATUS_INVALID_PARAMETER);
  kernel::Settle();
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  // A body beyond what the engine sends is refused by the engine: the queue gives the caller the failure.
  EXPECT_EQ(Generic(P2P_SD_MAX_BODY + 1), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  EXPECT_EQ(Queued(), 0u);
}

// One request at a time: a second waits behind the active one; a flush completes every waiting one with 0xC0000001
// and leaves the active one; an abort ends the active one, whose transmit event completes it.
TEST_F(WfdActionFrames, TheQueueSendsOneAtATimeFlushesWaitersAndAbortsTheActive) {
  completionsWithoutTask_ = true;  // four generic requests, more than one task could have
  ASSERT_EQ(Generic(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  PWFD_TX_PARAM first = Dev()->ActiveActionFrame;
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Generic(), NDIS_STATUS_SUCCESS) << "queued behind the active one";
  kernel::Settle();
  EXPECT_EQ(Dev()->ActiveActionFrame, first);
  EXPECT_EQ(Queued(), 3u);
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  wlan_p2p_prot_flush_act_frame(device_);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 3);
  for (size_t i = wdi_->Indications().size() - 3; i < wdi_->Indications().size(); i++)
    EXPECT_EQ((ULONG)wdi_->Indications()[i].header.Status, (ULONG)NDIS_STATUS_FAILURE);
  EXPECT_EQ(Dev()->ActiveActionFrame, first);
  EXPECT_EQ(Queued(), 0u);
  // The abort ends the active one; its completion arrives from the engine.
  AbortSends();
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 4);
}

// Requests queued from two threads while the engine's completions send the next ones: each goes out once and
// completes once, in whatever order the queue took them.
TEST_F(WfdActionFrames, RequestsQueuedFromTwoThreadsEachCompleteOnce) {
  completionsWithoutTask_ = true;
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  auto queue = [this] {
    for (int i = 0; i < 4; i++) EXPECT_EQ(Generic(), NDIS_STATUS_SUCCESS);
  };
  vk::kernel::Thread other(queue);
  queue();
  other.join();
  for (int t = 0; t < 400 && Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE) < before + 8; t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 8);
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  EXPECT_EQ(Queued(), 0u);
}

// An abort that comes just after the active request's own completion finds nothing to end: each request completes
// once, and the one queued behind goes out and is ended by the abort.
TEST_F(WfdActionFrames, AnAbortRightAfterACompletionEndsEachRequestOnce) {
  completionsWithoutTask_ = true;
  ASSERT_EQ(Generic(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Generic(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  PWFD_TX_PARAM first = Dev()->ActiveActionFrame;
  ASSERT_NE(first, nullptr);
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  for (int t = 0; t < 200 && Dev()->ActiveActionFrame == first; t++) {
    kernel::AdvanceMs(5);
    kernel::Settle();
  }
  ASSERT_NE(Dev()->ActiveActionFrame, first) << "the first request never completed";
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 1);
  AbortSends();
  AbortSends();
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 2);
}

// The port goes while a request is on the air and two wait behind it: the waiters complete with failure, the active
// one ends with the engine, and nothing of theirs is left behind (the sanitizer's leak check sees the rest).
TEST_F(WfdActionFrames, DeletingThePortEndsTheActiveAndTheQueuedRequests) {
  completionsWithoutTask_ = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(Generic(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  ASSERT_NE(Dev()->ActiveActionFrame, nullptr);
  ASSERT_EQ(Queued(), 2u);
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  PMP_PORT gone = device_;
  device_ = nullptr;
  vk::ports_test::RemovePort(Adapter(), gone);
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 3);
}

// What a request task builds for the engine: the intent byte, the negotiation channel in place of the target's
// listen channel, the target's blobs copied into the request (the parsed task is gone by the time the engine reads
// them), and the element buffer in its order: vendor IEs, then the session information as its last octets.
TEST_F(WfdActionFrames, RequestsCarryTheTasksFieldsAndTheirOwnCopies) {
  UCHAR beacon[5] = {0xDD, 0x03, 0x50, 0x6F, 0x9A};
  UCHAR vendor[4] = {0xDD, 0x02, 0xAA, 0xBB};
  auto neg = Request(WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST);
  neg.Present = (1u << 4) | (1u << 5) | (1u << 6) | (1u << 9);
  neg.PostAckDwellTime = 30;
  std::memcpy(neg.TargetDevice.DeviceAddress, kPeer, 6);
  neg.TargetDevice.Present = 1u << 1;
  neg.TargetDevice.BeaconIes = beacon;
  neg.TargetDevice.BeaconIesLength = sizeof(beacon);
  neg.TargetDevice.ListenChannel = 1;
  neg.GoNegotiation.Present = 1u << 6;
  neg.GoNegotiation.GoIntent = 9;
  neg.GoNegotiation.TieBreaker = 1;
  neg.GoNegotiation.NegotiationChannel = 11;
  neg.VendorIes = vendor;
  neg.VendorIesLength = sizeof(vendor);
  const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &neg);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  // The request's fields lead its record.
  const auto* r = (const p2p_act_frame_req*)Dev()->ActiveActionFrame;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->frame_type, (uint32_t)P2P_ACT_FRAME_GO_NEG_REQ);
  EXPECT_EQ(r->post_ack_dwell_ms, 30u);
  EXPECT_EQ(r->u.go_neg_req.intent, 9 << 1 | 1);
  EXPECT_EQ(r->u.go_neg_req.dialog_token, 7);
  EXPECT_EQ(r->target.listen_chan, 11u) << "the negotiation channel overrides the listen channel";
  ASSERT_EQ(r->target.attr_a_len, sizeof(beacon));
  EXPECT_EQ(std::memcmp(r->target.attr_a, beacon, sizeof(beacon)), 0);
  std::memset(beacon, 0, sizeof(beacon));
  EXPECT_EQ(r->target.attr_a[0], 0xDD) << "a copy, not the task's bytes";
  ASSERT_EQ(r->u.go_neg_req.ie_len, sizeof(vendor));
  EXPECT_EQ(std::memcmp(r->u.go_neg_req.ie, vendor, sizeof(vendor)), 0);
  EXPECT_TRUE(Logged(peer_, "Overwrite neg_req channelNum 1 to 11"));
  // The abort ends it with its completion under the task's header.
  AbortSends();
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE), 1u);
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);

  // A provision discovery request: the session information follows the vendor IEs.
  std::vector<UCHAR> session(40, 0x5A);
  auto pd = Request(WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST);
  pd.Present = (1u << 8) | (1u << 9);
  pd.ProvisionDiscovery.Present = 1u << 4;
  pd.ProvisionDiscovery.SessionInformation = session.data();
  pd.ProvisionDiscovery.SessionInformationLength = (ULONG)session.size();
  pd.VendorIes = vendor;
  pd.VendorIesLength = sizeof(vendor);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &pd).status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  r = (const p2p_act_frame_req*)Dev()->ActiveActionFrame;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->u.prov_disc_req.session_info_len, session.size());
  // The engine takes the session information as the last octets of the elements it is given.
  EXPECT_EQ(r->u.prov_disc_req.ie_len, sizeof(vendor) + session.size());
  EXPECT_EQ(r->u.prov_disc_req.session_info, r->u.prov_disc_req.ie + sizeof(vendor));
  EXPECT_EQ(std::memcmp(r->u.prov_disc_req.session_info, session.data(), session.size()), 0);
  AbortSends();
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
}

// The platform's abort of a request action frame waiting on the air: another transaction's abort is refused and
// leaves it waiting; its own ends it with one completion under its header.
TEST_F(WfdActionFrames, ThePlatformsAbortEndsAWaitingActionFrameTaskOnce) {
  auto pd = Request(WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST);
  const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &pd);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  ASSERT_NE(Dev()->ActiveActionFrame, nullptr);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE);

  WDI_ABORT_TASK_PARAMETERS other{0x3, OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, task.header.TransactionId + 1, 1};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 1, &other).status, NDIS_STATUS_INVALID_PORT);
  kernel::Settle();
  EXPECT_TRUE(wdi_->TaskOutstanding());
  EXPECT_NE(Dev()->ActiveActionFrame, nullptr);

  WDI_ABORT_TASK_PARAMETERS own{0x3, OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, task.header.TransactionId, 1};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 1, &own).status, NDIS_STATUS_SUCCESS);
  SettleUntilNoTask();
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Dev()->ActiveActionFrame, nullptr);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 1);
  for (const auto& i : wdi_->Indications())
    if (i.code == NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE)
      EXPECT_EQ(i.header.TransactionId, task.header.TransactionId);
  // Aborting it again finds nothing left and indicates nothing more.
  wdi_->SendMessage(OID_WDI_ABORT_TASK, 1, &own);
  SettleUntilNoTask();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE), before + 1);
}

// The end of a transmission becomes the completion of its own kind, under the saved task's header and status.
TEST_F(WfdActionFrames, EveryFrameTypeCompletesWithItsOwnIndication) {
  completionsWithoutTask_ = true;
  MpWdiPortState(device_)->SendActionHeader = {1, 0, 0, 0x55, 0};
  const struct {
    ULONG type;
    ULONG code;
  } cases[] = {
      {1, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE},
      {4, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE},
      {6, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE},
      {2, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
      {3, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
      {5, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
      {7, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
      {8, NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE},
      {9, NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    WFD_TX_EVENT e{};
    e.Kind = P2P_WFD_EVENT_TX_COMPLETE;
    e.FrameType = c.type;
    const bool discovery = c.type == 4 || c.type == 6;
    std::memcpy(discovery ? e.u.Discovery.PeerAddress : e.u.Frame.PeerAddress, kPeer, 6);
    (discovery ? e.u.Discovery.DialogToken : e.u.Frame.DialogToken) = 9;
    if (c.type >= 8)
      e.u.Generic.Result = 1;
    else
      (discovery ? e.u.Discovery.Status : e.u.Frame.Status) = 0xC0000001;
    const size_t before = wdi_->Indications().size();
    EventHandlerTxComplete(device_, &e);
    ASSERT_EQ(wdi_->Indications().size(), before + 1);
    const auto seen = wdi_->Indications().back();
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.header.TransactionId, 0x55u);
    EXPECT_EQ((ULONG)seen.header.Status, 0xC0000001u);
    if (c.type >= 8) continue;
    WDI_P2P_SEND_ACTION_FRAME_COMPLETE_PARAMETERS p{};
    ASSERT_EQ(WdiParseMessage(c.code & 0xFF, (ULONG)seen.body.size(), seen.body.data(), &WdiDriverAllocator, &p),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(p.PeerDeviceAddress, kPeer, 6), 0);
    EXPECT_EQ(p.DialogToken, 9);
    WdiCleanupMessage(c.code & 0xFF, &WdiDriverAllocator, &p);
  }
  WFD_TX_EVENT odd{};
  odd.FrameType = 12;
  EventHandlerTxComplete(device_, &odd);
  EXPECT_TRUE(Logged(peer_, "unhandled frame type, type=12"));
}

// Received frames reach the platform with their WDI frame type; requests carry the engine's context, which comes
// back whole from the marshalled bytes.
TEST_F(WfdActionFrames, ReceivedFramesAreIndicatedWithTheirTypeAndTheRequestsContext) {
  UCHAR ies[6] = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};
  rx_context ctx{};
  ctx.valid = 1;
  ctx.freq = 2437;
  ctx.frame_type = 1;
  const struct {
    ULONG event;
    UCHAR wdi;
    bool context;
  } cases[] = {{1, 1, true}, {2, 2, true}, {3, 3, false}, {4, 6, true}, {5, 7, false}, {6, 4, true}, {7, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    p2p_rx_frame_indication ind{};
    ind.kind = P2P_WFD_EVENT_RX_ACTION_FRAME;
    ind.frame_type = c.event;
    if (c.event <= 2) {
      std::memcpy(ind.u.frame.src_addr, kPeer, 6);
      ind.u.frame.dialog_token = 3;
      ind.u.frame.context = &ctx;
      ind.u.frame.ie = ies;
      ind.u.frame.ie_len = sizeof(ies);
    } else if (c.event == 3) {
      std::memcpy(ind.u.conf.src_addr, kPeer, 6);
      ind.u.conf.dialog_token = 3;
      ind.u.conf.ie = ies;
      ind.u.conf.ie_len = sizeof(ies);
    } else {
      std::memcpy(ind.u.req.src_addr, kPeer, 6);
      ind.u.req.dialog_token = 3;
      ind.u.req.context = &ctx;  // responses pass none even when the engine has one
      ind.u.req.ie = ies;
      ind.u.req.ie_len = sizeof(ies);
    }
    P2pWfdDevEventHandler(device_, &ind);
    WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS p{};
    ASSERT_TRUE(LastReceived(&p));
    EXPECT_EQ(p.FrameType, c.wdi);
    EXPECT_EQ(p.DialogToken, 3);
    EXPECT_EQ(std::vector<UCHAR>(p.Ies, p.Ies + p.IesLength), std::vector<UCHAR>(ies, ies + sizeof(ies)));
    EXPECT_EQ(p.RequestContext != nullptr, c.context);
    if (p.RequestContext != nullptr) {
      rx_context* back = wlan_p2p_prot_unmarshal_req_context(Dev()->P2pProtHandle, p.RequestContext,
                                                              p.RequestContextLength);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->freq, 2437u);
      p2p_prot_free_rx_context(Dev()->P2pProtHandle, back);
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &p);
  }
  // Any other action frame goes up whole as a generic one.
  UCHAR body[5] = {0x04, 0x0A, 0x01, 0x02, 0x03};
  p2p_rx_frame_indication gen{};
  gen.kind = P2P_WFD_EVENT_RX_ACTION_FRAME;
  gen.frame_type = 8;
  std::memcpy(gen.u.gen.src_addr, kPeer, 6);
  gen.u.gen.body = body;
  gen.u.gen.body_len = sizeof(body);
  P2pWfdDevEventHandler(device_, &gen);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED), 1u);
  gen.frame_type = 9;
  P2pWfdDevEventHandler(device_, &gen);
  EXPECT_TRUE(Logged(peer_, "EventHandlerRxActionFrInd: Error: unhandled frame type, type=9"));
}

}  // namespace
