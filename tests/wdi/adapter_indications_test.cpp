// The driver core's unsolicited status: dot11 status on a port, link state, roaming needed, disconnect complete, IHV events.
#include "wdi/adapter_indications.h"

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "ports/station.h"
#include "umac/mgmt/scan_table.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

// Runs the driver core's indication functions against a hand-built station port and checks what
// the NDIS layer of the test environment recorded. SetUp hooks the port into adapter slot 2; a
// test then calls an indication function, or sends a task through WdiProcessOid, and reads the
// results from vk::ndis::StatusIndications(). WDI messages are checked in two parts: a 16-byte
// header copied out with memcpy, then a body given to WdiParseMessage. The station starts
// unconnected, so tests that expect a link-state message must call Associate() first. The port,
// station and AP entry are members of the fixture, which owns them.
class AdapterIndicationTest : public WdiTest {
 protected:
  void SetUp() override {
    WdiTest::SetUp();
    // A station port record in slot 2.
    NdisAllocateSpinLock(&station_.ConnectContext.Lock);
    NdisAllocateSpinLock(&ap_.se_lock);
    NdisAllocateSpinLock(&ap_.se_frame_lock);
    // Gives the AP the address 10:11:12:13:14:15. The link-state test looks for the last byte,
    // 0x15, to see that the peer address came from this entry.
    for (UCHAR i = 0; i < 6; i++) ap_.se_bssid[i] = (UCHAR)(0x10 + i);
    station_.Port.Adapter = adapter_;
    station_.Port.PortType = EXTSTA_PORT;
    // Number, index and list slot are all 2, so a request addressed to port 2 and an indication
    // sent from this record name the same port.
    station_.Port.PortNumber = 2;
    station_.Port.PortIndex = 2;
    port_ = &station_.Port;
    adapter_->PortList[2] = port_;
  }
  void TearDown() override {
    // The slot points into this fixture object, so it is emptied before the base teardown handles
    // the adapter.
    adapter_->PortList[2] = nullptr;
    NdisFreeSpinLock(&station_.ConnectContext.Lock);
    NdisFreeSpinLock(&ap_.se_frame_lock);
    NdisFreeSpinLock(&ap_.se_lock);
    WdiTest::TearDown();
  }
  // An associated station: ready to roam, associated with the AP 10:11:12:13:14:15.
  void Associate() {
    station_.ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_ROAM;
    station_.ConnectContext.AssocState = STA_ASSOCIATED;
    // Borrowed pointer: ap_ is a fixture member and outlives its use here.
    station_.ConnectContext.ActiveAP = &ap_;
  }
  STATION station_{};
  ieee80211_scan_entry ap_{};
  struct _MP_PORT* port_ = nullptr;
};

TEST_F(AdapterIndicationTest, Dot11StatusGoesOnThePortsNumber) {
  // The third byte repeats the array's length, 12; bytes not listed are zero. The whole record
  // must arrive unchanged as the status buffer.
  UCHAR record[12] = {0x80, 1, 12, 0};
  Mp11IndicateDot11Status(port_, (NDIS_STATUS)0x4003000B, (PVOID)0x55, record, sizeof(record));
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].port, 2u);
  EXPECT_EQ(all[0].requestId, (PVOID)0x55);
  EXPECT_EQ(all[0].header.Size, 0x70);
  EXPECT_EQ(all[0].buffer, std::vector<uint8_t>(record, record + 12));
}

TEST_F(AdapterIndicationTest, LinkStateOnlyWhenConnected) {
  // The receive speed comes first, then the transmit speed, in bits per second. With no
  // association the call sends nothing and leaves LinkStateIndicated false.
  Mp11IndicateLinkSpeed(port_, 54000000, 72000000);
  EXPECT_TRUE(vk::ndis::StatusIndications().empty());
  EXPECT_FALSE(MpWdiPortState(port_)->LinkStateIndicated);
  Associate();
  station_.LinkQuality = 80;
  Mp11IndicateLinkSpeed(port_, 54000000, 72000000);
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((ULONG)all[0].code, NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE);
  WDI_MESSAGE_HEADER h;
  std::memcpy(&h, all[0].buffer.data(), sizeof(h));
  EXPECT_EQ(h.PortId, 2);
  WDI_LINK_STATE_CHANGE_PARAMETERS link;
  // The body starts after the 16-byte header, so both pointer and length move by 16. The assertion
  // stops the test if parsing fails, because link would then hold no usable values.
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_LINK_STATE_CHANGE, (ULONG)all[0].buffer.size() - 16,
                            all[0].buffer.data() + 16, &WdiDriverAllocator, &link),
            0);
  // Bits per second become kilobits: 72000000 / 1000 = 72000 for transmit and 54000000 / 1000 =
  // 54000 for receive.
  EXPECT_EQ(link.TxLinkSpeedKbps, 72000u);
  EXPECT_EQ(link.RxLinkSpeedKbps, 54000u);
  EXPECT_EQ(link.LinkQuality, 80u);
  EXPECT_EQ(link.PeerMacAddress[5], 0x15);
  WdiCleanupMessage(WDI_MSG_INDICATION_LINK_STATE_CHANGE, &WdiDriverAllocator, &link);
  EXPECT_TRUE(MpWdiPortState(port_)->LinkStateIndicated);
}

// A station's link-quality work and the firmware statistics set a port's speeds from their own threads: each
// indication carries one setter's pair, never the receive speed of one and the transmit speed of the other.
TEST_F(AdapterIndicationTest, LinkSpeedsSetFromTwoThreadsAreIndicatedAsPairs) {
  Associate();
  constexpr int kEach = 100;
  // Each thread passes equal receive and transmit speeds, so a message mixing the two setters
  // shows up as 72000 against 54000.
  vk::kernel::Thread other([&] {
    for (int i = 0; i < kEach; i++) Mp11IndicateLinkSpeed(port_, 72000000, 72000000);
  });
  for (int i = 0; i < kEach; i++) Mp11IndicateLinkSpeed(port_, 54000000, 54000000);
  // Joining first ensures that both threads' indications are recorded before the list is read.
  other.join();
  auto all = vk::ndis::StatusIndications();
  // 2 * 100 = 200: repeating an unchanged speed still sends an indication for each call.
  ASSERT_EQ(all.size(), 2u * kEach);
  int torn = 0;
  for (const auto& i : all) {
    WDI_LINK_STATE_CHANGE_PARAMETERS link;
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_LINK_STATE_CHANGE, (ULONG)i.buffer.size() - 16, i.buffer.data() + 16,
                              &WdiDriverAllocator, &link),
              0);
    if (link.TxLinkSpeedKbps != link.RxLinkSpeedKbps) torn++;
    WdiCleanupMessage(WDI_MSG_INDICATION_LINK_STATE_CHANGE, &WdiDriverAllocator, &link);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(MpWdiPortState(port_)->LinkStateIndicated);
}

TEST_F(AdapterIndicationTest, RoamingNeededIsRateLimitedUnlessForced) {
  EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 3, FALSE), 0);
  vk::kernel::AdvanceMs(500);
  // Only 500 ms after the first, this one is held back yet still returns 0, so the return value
  // does not tell whether anything was sent; the count does.
  EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 3, FALSE), 0);
  EXPECT_EQ(vk::ndis::StatusIndications().size(), 1u);
  // Forcing bypasses the limit with no time having passed since the suppressed call.
  EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 4, TRUE), 0);
  EXPECT_EQ(vk::ndis::StatusIndications().size(), 2u);
  // Now 1500 ms after the first indication and 1000 ms after the forced one, an unforced call goes
  // out again.
  vk::kernel::AdvanceMs(1000);
  EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 5, FALSE), 0);
  EXPECT_EQ(vk::ndis::StatusIndications().size(), 3u);
  for (const auto& i : vk::ndis::StatusIndications()) EXPECT_EQ((ULONG)i.code, NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED);
}

// The low-signal report and better-AP work items indicate from their own threads, each forced one going out.
TEST_F(AdapterIndicationTest, RoamingNeededFromTwoThreadsAtOnceIsSentByEach) {
  constexpr int kEach = 20;
  vk::kernel::Thread other([&] {
    for (int i = 0; i < kEach; i++) EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 4, TRUE), 0);
  });
  for (int i = 0; i < kEach; i++) EXPECT_EQ(MpWdiIndicateRoamingNeeded(port_, 3, TRUE), 0);
  other.join();
  // 2 * 20 = 40, though the test never advances the clock: forced calls are not merged or dropped.
  EXPECT_EQ(vk::ndis::StatusIndications().size(), 2u * kEach);
  EXPECT_TRUE(MpWdiPortState(port_)->RoamingIndicated);
}

TEST_F(AdapterIndicationTest, DisconnectCompleteEchoesTheSavedHeader) {
  // A disconnect of a port that never connected is refused at once: nothing is left to complete later.
  WDI_DISCONNECT_PARAMETERS disconnect{0x2, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, 3};
  ULONG length = 0;
  UCHAR* body = nullptr;
  ASSERT_EQ(WdiGenerateMessage(WDI_MSG_TASK_DISCONNECT, &disconnect, 0, &WdiDriverAllocator, &length, &body), 0);
  // The final argument, 33, is the transaction ID expected back in the completion. The request
  // gets its own vector copy of the body, so the generated buffer can be freed next.
  WdiRequest r(OID_WDI_TASK_DISCONNECT, 2, std::vector<uint8_t>(body, body + length), 256, 33);
  WdiFreeGenerated(&WdiDriverAllocator, body);
  ASSERT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);
  EXPECT_EQ(station_.DisconnectReason, 3u);
  EXPECT_TRUE(vk::ndis::StatusIndications().empty());
  // The completion of a disconnect that ran echoes the header the task saved in the port.
  MpWdiSendDisconnectComplete(port_);
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((ULONG)all[0].code, NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
  WDI_MESSAGE_HEADER h;
  std::memcpy(&h, all[0].buffer.data(), sizeof(h));
  EXPECT_EQ(h.TransactionId, 33u);
  EXPECT_EQ(h.Status, 0);
  EXPECT_EQ(h.PortId, 2);
}

TEST_F(AdapterIndicationTest, IhvEventOnlyForMediaSpecificIndications) {
  UCHAR payload[5] = {9, 8, 7, 6, 5};
  NDIS_STATUS_INDICATION dot11{};
  // Any code other than the media-specific one serves here; the payload stays the same, so only
  // the code decides whether an event is sent.
  dot11.StatusCode = (NDIS_STATUS)0x40010011;
  dot11.StatusBuffer = payload;
  dot11.StatusBufferSize = sizeof(payload);
  Mp11IndicateIhvEvent(port_, &dot11);
  EXPECT_TRUE(vk::ndis::StatusIndications().empty());
  dot11.StatusCode = (NDIS_STATUS)NDIS_STATUS_MEDIA_SPECIFIC_INDICATION;
  Mp11IndicateIhvEvent(port_, &dot11);
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((ULONG)all[0].code, NDIS_STATUS_WDI_INDICATION_IHV_EVENT);
  const std::vector<uint8_t> body(all[0].buffer.begin() + 16, all[0].buffer.end());
  // The payload is wrapped in a four-byte prefix: two bytes of type, then the length 5 as a
  // little-endian 16-bit value, followed by the five bytes.
  EXPECT_EQ(body, (std::vector<uint8_t>{0x13, 0, 5, 0, 9, 8, 7, 6, 5}));
}

TEST_F(AdapterIndicationTest, Dot11StatusNames) {
  // One past the last named code of this range, 0x40030023, which is checked below.
  EXPECT_STREQ(GetDot11StatusString(0x40030024), "Invalid Value");
  EXPECT_STREQ(GetDot11StatusString(0x40010002), "Invalid Value");
  EXPECT_STREQ(GetDot11StatusString(0x40030000), "NDIS_STATUS_DOT11_SCAN_CONFIRM");
  EXPECT_STREQ(GetDot11StatusString(0x40030023), "NDIS_STATUS_DOT11_OFFLAOD_NETWORK_STATUS_CHANGED");
  // A code inside the range but without a symbolic name yields its number as text, unlike the
  // out-of-range "Invalid Value".
  EXPECT_STREQ(GetDot11StatusString(0x4001001A), "0x4001001AL");
  EXPECT_STREQ(GetDot11StatusString(0x40010024), "NDIS_STATUS_IP_OPER_STATUS");
}

}  // namespace

namespace {

TEST_F(AdapterIndicationTest, ActionFramesAndSendActionCompletionsOfThePortLayer) {
  const UCHAR peer[6] = {2, 4, 6, 8, 10, 12};
  const UCHAR frame[3] = {0xD0, 0x00, 0x7F};
  WdiIndicateActionFrame(port_, peer, frame, sizeof(frame), nullptr);  // no channel: number and band stay 0
  auto all = vk::ndis::StatusIndications();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ((ULONG)all[0].code, NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED);
  WDI_ACTION_FRAME_RECEIVED_PARAMETERS p;
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED, (ULONG)all[0].buffer.size() - 16,
                            all[0].buffer.data() + 16, &WdiDriverAllocator, &p),
            0);
  EXPECT_EQ(std::memcmp(p.PeerMacAddress, peer, 6), 0);
  EXPECT_EQ(p.Channel.ChannelNumber, 0u);
  EXPECT_EQ(p.Channel.BandId, 0u);
  // An assertion, not an expectation, because the next line indexes the third byte of the frame.
  ASSERT_EQ(p.FrameLength, 3u);
  EXPECT_EQ(p.Frame[2], 0x7F);
  WdiCleanupMessage(WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &p);

  // A station port without a radio behind it refuses the send-action task at once: the task completes with the
  // failure and nothing stays pending (the completed road runs in the U11 road tests on a real port).
  PMP_PORT_WDI_STATE s = MpWdiPortState(port_);
  WDI_SEND_ACTION_FRAME_PARAMETERS send{};
  UCHAR body[3] = {0x04, 0x09, 0x7F};
  send.Frame = body;
  send.FrameLength = sizeof(body);
  ULONG length = 0;
  UCHAR* message = nullptr;
  ASSERT_EQ(WdiGenerateMessage(WDI_MSG_TASK_SEND_REQUEST_ACTION_FRAME, &send, 0, &WdiDriverAllocator, &length,
                               &message),
            0);
  WdiRequest r(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 2, std::vector<uint8_t>(message, message + length), 256, 61);
  WdiFreeGenerated(&WdiDriverAllocator, message);
  EXPECT_EQ(WdiProcessOid(adapter_, r.Req(), 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(state_->PendingTaskCmd.RowIndex, 0u);

  // The completion indication carries the header the station's action-frame glue saved, with the given status.
  s->SendActionHeader = WDI_MESSAGE_HEADER{};
  // Filled in by hand, so the completion check does not depend on what the refused task left
  // behind. The decimal ID 61 and the request ID 0x61 (97) are different values.
  s->SendActionHeader.PortId = 2;
  s->SendActionHeader.TransactionId = 61;
  s->SendActionRequestId = (PVOID)0x61;
  WdiIndicateSendActionStatus(port_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                              NDIS_STATUS_FAILURE);
  const auto all2 = vk::ndis::StatusIndications();
  // The list still holds the earlier action-frame indication, so the newest entry is the one to
  // check. all2 keeps the copy alive for this reference.
  const auto& last = all2.back();
  EXPECT_EQ((ULONG)last.code, NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  WDI_MESSAGE_HEADER h;
  std::memcpy(&h, last.buffer.data(), sizeof(h));
  EXPECT_EQ(h.PortId, 2u);
  EXPECT_EQ(h.TransactionId, 61u);
  // The saved header was zeroed, so this status can only come from the argument of the call.
  EXPECT_EQ(h.Status, NDIS_STATUS_FAILURE);
}

}  // namespace
