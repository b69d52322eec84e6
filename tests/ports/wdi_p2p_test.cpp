// The WDI commands of Wi-Fi Direct and of action frames on an opened adapter with a station port (0) and the
// Wi-Fi Direct device port (1): which port takes which command, what a send task leaves in the port, the order in
// which an advertisement reaches its setters, the dialog token and the WPS switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/port_view.h"
#include "core/seam_recorder.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/wfd_device.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/vap.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;
using vk::ports_test::Tlv;
namespace seams = vk::seams;
using Calls = std::vector<std::string>;

constexpr ULONG kAdvertisementOid = 0xE4400059, kDialogTokenOid = 0xE440006C, kWpsOid = 0xE440007B;

class WdiP2p : public vk::ports_test::StationAndDevicePorts {
 protected:
  // The send task a port keeps for its completion and the abort.
  static WDI_MESSAGE_HEADER& Saved(PMP_PORT port) { return MpWdiPortState(port)->SendActionHeader; }
};

// The Wi-Fi Direct send tasks belong to the device port alone; a send leaves its identity there for the completion
// and the abort. The routines behind them answer a failure here, so every task ends at once.
TEST_F(WdiP2p, P2pSendTasksReachOnlyTheDevicePortAndLeaveTheirIdentity) {
  const struct {
    ULONG oid;
    const char* routine;
  } cases[] = {{OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, "P2pWfdSendReqActionFrame"},
               {OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, "P2pWfdSendRespActionFrame"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    seams::Reset();
    seams::SetResult(c.routine, NDIS_STATUS_FAILURE);
    Saved(station_) = {};
    Saved(device_) = {};
    EXPECT_EQ(wdi_->Send(c.oid, 0).status, NDIS_STATUS_INVALID_PORT);
    EXPECT_EQ(seams::Count(c.routine), 0u);
    EXPECT_EQ(Saved(station_).TransactionId, 0u) << "nothing saved on the station";
    const vk::host::WdiAnswer answer = wdi_->Send(c.oid, 1);
    EXPECT_EQ(answer.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(seams::Count(c.routine), 1u);
    EXPECT_EQ(Saved(device_).TransactionId, answer.header.TransactionId);
    EXPECT_EQ(Saved(device_).PortId, 1u);
  }
}

// Generic action frames go through the port's action-frame entry with what the task carried; the station's glue
// answers a failure so the task ends at once.
TEST_F(WdiP2p, GenericSendTasksHandTheirFrameToThePortWithTheRequestFlag) {
  UCHAR frame[5] = {0x04, 0x09, 0x50, 0x6F, 0x9A};
  WDI_SEND_ACTION_FRAME_PARAMETERS send{};
  send.Present = (1u << 2) | (1u << 4) | (1u << 5);
  std::memcpy(send.PeerMacAddress, "\x02\x11\x22\x33\x44\x55", 6);
  send.Channel = {3, 11, 1};
  send.Frame = frame;
  send.FrameLength = sizeof(frame);
  send.SendTimeout = 300;
  send.PostAckDwellTime = 40;
  seams::SetResult("StaU11SendActionFrame", NDIS_STATUS_FAILURE);
  for (const auto& [oid, flag] : {std::pair{OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 1},
                                  std::pair{OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, 0}}) {
    SCOPED_TRACE(flag);
    const vk::host::WdiAnswer answer = wdi_->SendMessage(oid, 0, &send, flag == 0);
    EXPECT_EQ(answer.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(Saved(station_).TransactionId, answer.header.TransactionId);
    EXPECT_TRUE(Logged(peer_, "BandId = 1, Channel = 11, sendTimeout = 300, postAckDwellTime = 40 bodyLength=5, "
                              "isRequest = " +
                                  std::to_string(flag)));
  }
  EXPECT_EQ(seams::Count("StaU11SendActionFrame"), 2u);
  // The device port sends them through its engine.
  seams::SetResult("WdiP2pSendGenActionReq", NDIS_STATUS_FAILURE);
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 1, &send).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(seams::Count("WdiP2pSendGenActionReq"), 1u);
  // A task without its frame is refused by the parse and leaves the port's saved task alone.
  const ULONG saved = Saved(station_).TransactionId;
  EXPECT_NE(wdi_->Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0, Tlv(WDI_TLV_MAC_ADDRESS, {1, 2, 3, 4, 5, 6})).status,
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Saved(station_).TransactionId, saved);
  EXPECT_EQ(seams::Count("StaU11SendActionFrame"), 2u);
}

// The parts of an advertisement reach their setters in the engine's order, whatever their order in the message.
TEST_F(WdiP2p, AdvertisementPartsReachTheirSettersInOrder) {
  const struct {
    ULONG present, services;
    Calls calls;
  } cases[] = {
      {0x3F, 0x3,
       {"WdiP2pSetAdditionalIEs", "WdiP2pSetDeviceCapability", "WdiP2pSetDeviceInfo", "WdiP2pSetGroupOwnerCapability",
        "WdiP2pSetSecondDeviceTypes", "WdiP2pSetAdvertisedServices", "WdiP2pSetAdvertisedServicePrefixNames"}},
      {0x20, 0x2, {"WdiP2pSetAdvertisedServicePrefixNames"}},
      {0x20, 0x0, {}},
      {0x20, 0x1, {"WdiP2pSetAdvertisedServices"}},  // an empty list: the setter clears the device's
      {0x06, 0x0, {"WdiP2pSetDeviceCapability", "WdiP2pSetDeviceInfo"}},
  };
  UCHAR name[] = {'T', 'V'};
  WDI_P2P_DEVICE_TYPE types[2] = {{10, {0x00, 0x50, 0xF2, 0x04}, 5}, {1, {0x00, 0x50, 0xF2, 0x04}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    WDI_ADVERTISEMENT_PARAMETERS ad{};
    ad.Present = c.present;
    ad.DeviceInfo.DeviceName = name;
    ad.DeviceInfo.DeviceNameLength = sizeof(name);
    if (c.present & (1u << 4)) ad.SecondaryDeviceTypes = {types, 2};
    ad.AdvertisedServices.Present = c.services;
    seams::Reset();
    // Setter failures are not the property's.
    seams::SetResult("WdiP2pSetDeviceInfo", NDIS_STATUS_FAILURE);
    EXPECT_EQ(wdi_->SendMessage(kAdvertisementOid, 1, &ad).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(seams::Calls(), c.calls);
  }
  // A part whose required fields are missing is refused by the parse; no setter runs.
  seams::Reset();
  EXPECT_NE(wdi_->Send(kAdvertisementOid, 1, Tlv(WDI_TLV_DEVICE_INFO, Tlv(WDI_TLV_CONFIG_METHODS, {0x88, 0x01})))
                .status,
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(seams::Calls().empty());
}

using Token = std::pair<NDIS_STATUS, ULONG>;

TEST_F(WdiP2p, DialogTokensAreNonZeroAndWrapToOne) {
  auto token = [&](USHORT port, ULONG output = 4096) {
    vk::host::WdiAnswer a = wdi_->Send(kDialogTokenOid, port, {}, false, output);
    WDI_DIALOG_TOKEN_PARAMETERS p{};
    if (a.status == NDIS_STATUS_SUCCESS)
      EXPECT_EQ(WdiParseMessage(WDI_MSG_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, (ULONG)a.body.size(), a.body.data(),
                                &WdiDriverAllocator, &p),
                NDIS_STATUS_SUCCESS);
    return Token(a.status, p.DialogToken);
  };
  EXPECT_EQ(token(1), Token(NDIS_STATUS_SUCCESS, 1));
  EXPECT_EQ(token(1), Token(NDIS_STATUS_SUCCESS, 2));
  station_->DialogToken = 254;
  EXPECT_EQ(token(0), Token(NDIS_STATUS_SUCCESS, 255));
  EXPECT_EQ(token(0), Token(NDIS_STATUS_SUCCESS, 1)) << "zero is skipped";
  // No room for the answer: refused before a token is taken.
  EXPECT_EQ(token(0, 8).first, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(token(0), Token(NDIS_STATUS_SUCCESS, 2));
}

TEST_F(WdiP2p, WpsSwitchTakesOnlyItsOwnTlv) {
  const struct {
    std::vector<uint8_t> body;
    NDIS_STATUS status;
    ULONG mode;  // the vap's WPS mode after it
  } cases[] = {
      {Tlv(0xF7, {1}), NDIS_STATUS_SUCCESS, 1},
      {Tlv(0xF7, {1, 0}), NDIS_STATUS_INVALID_PARAMETER, 1},
      {Tlv(0xF6, {0}), NDIS_STATUS_INVALID_PARAMETER, 1},
      {{0xF7, 0x00, 0x01}, NDIS_STATUS_INVALID_PARAMETER, 1},  // shorter than a TLV header
      {{0xF7, 0x00, 0x01, 0x00}, NDIS_STATUS_INVALID_PARAMETER, 1},  // the value byte is missing
      {Tlv(0xF7, {0}), NDIS_STATUS_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(wdi_->Send(kWpsOid, 0, c.body).status, c.status);
    EXPECT_EQ(station_->Vap->iv_wps_mode, c.mode);
  }
  EXPECT_TRUE(Logged(peer_, "type=0xf6,length=1"));
}

}  // namespace
