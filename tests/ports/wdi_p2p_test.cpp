// The WDI commands of Wi-Fi Direct and of action frames on an opened adapter with a station port (0) and the
// Wi-Fi Direct device port (1): which port takes which command, what a send task leaves in the port, the order in
// which an advertisement reaches its setters, the dialog token and the WPS switch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/port_view.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/wfd_device.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/osdev.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;
using vk::ports_test::Tlv;

constexpr ULONG kAdvertisementOid = 0xE4400059, kDialogTokenOid = 0xE440006C, kWpsOid = 0xE440007B;

class WdiP2p : public vk::ports_test::StationAndDevicePorts {
 protected:
  // The send task a port keeps for its completion and the abort.
  static WDI_MESSAGE_HEADER& Saved(PMP_PORT port) { return MpWdiPortState(port)->SendActionHeader; }
};

// The Wi-Fi Direct send tasks belong to the device port alone; a send leaves its identity there for the completion
// and the abort. An empty task is refused by the parse, so every task ends at once.
TEST_F(WdiP2p, P2pSendTasksReachOnlyTheDevicePortAndLeaveTheirIdentity) {
  const struct {
    ULONG oid;
    const char* routine;
  } cases[] = {{OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, "P2pWfdSendReqActionFrame"},
               {OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, "P2pWfdSendRespActionFrame"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routine);
    Saved(station_) = {};
    Saved(device_) = {};
    EXPECT_EQ(wdi_->Send(c.oid, 0).status, NDIS_STATUS_INVALID_PORT);
    EXPECT_EQ(Saved(station_).TransactionId, 0u) << "nothing saved on the station";
    const vk::host::WdiAnswer answer = wdi_->Send(c.oid, 1);
    EXPECT_EQ(answer.status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged(peer_, std::string("[ERROR] WDI ") + c.routine));
    EXPECT_EQ(Saved(device_).TransactionId, answer.header.TransactionId);
    EXPECT_EQ(Saved(device_).PortId, 1u);
  }
}

// Generic action frames go through the port's action-frame entry with what the task carried; the station's U11
// protocol takes the request. This port has no data path, so the frame cannot leave the host: the request ends at
// once with a failure instead of being retried without end.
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
  // A task without its frame is refused by the parse and leaves the port's saved task alone.
  const ULONG saved = Saved(station_).TransactionId;
  EXPECT_NE(wdi_->Send(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0, Tlv(WDI_TLV_MAC_ADDRESS, {1, 2, 3, 4, 5, 6})).status,
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Saved(station_).TransactionId, saved);
  const vk::host::WdiAnswer answer = wdi_->SendMessage(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0, &send);
  EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Saved(station_).TransactionId, answer.header.TransactionId);
  EXPECT_TRUE(Logged(peer_,
                     "BandId = 1, Channel = 11, sendTimeout = 300, postAckDwellTime = 40 bodyLength=5, isRequest = 1"));
  for (int t = 0; t < 50 && Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE) == 0; t++) {
    vk::kernel::AdvanceMs(20);
    peer_.world().chip().Flush();
    vk::kernel::Settle();
  }
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), 1u);
  for (const auto& i : wdi_->Indications())
    if (i.code == NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE)
      EXPECT_EQ(i.header.Status, NDIS_STATUS_FAILURE);
}

// The parts of an advertisement reach the device port's engine in the documented forms; only the parts present are
// touched, an empty service list clears the engine's, and a part without its required fields refuses the whole.
TEST_F(WdiP2p, AdvertisementPartsReachTheEngineInTheirForms) {
  ieee80211_p2p_prot* prot = P2pWfdDevice(device_)->P2pProtHandle;
  ieee80211_p2p* p2p = wlan_p2p_prot_get_p2p_device(prot);
  UCHAR name[] = {'T', 'V'};
  WDI_P2P_DEVICE_TYPE types[2] = {{10, {0x00, 0x50, 0xF2, 0x04}, 5}, {1, {0x00, 0x50, 0xF2, 0x04}, 1}};
  UCHAR svcName[] = {'o', 'r', 'g', '.', 'x'}, info[] = {7, 7};
  WDI_P2P_SERVICE_ENTRY services[1] = {
      {0, svcName, sizeof(svcName), {1, 2, 3, 4, 5, 6}, info, sizeof(info), 0x11, 0x88}};
  UCHAR prefix[] = {'o', 'r'};
  WDI_P2P_SERVICE_PREFIX_ENTRY prefixes[1] = {{0, prefix, sizeof(prefix), {9, 8, 7, 6, 5, 4}}};
  WDI_ADVERTISEMENT_PARAMETERS ad{};
  ad.Present = 0x3E;  // everything but the additional IEs
  ad.DeviceInfo = {0, {2, 0, 0, 0, 0, 1}, 0x0188, types[0], name, sizeof(name)};
  ad.DeviceCapability = {0, 0x25, 7};
  ad.GroupOwnerCapability = {0, 0x0A, 4};
  ad.SecondaryDeviceTypes = {types, 2};
  ad.AdvertisedServices = {0x3, {services, 1}, {prefixes, 1}};
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 1, &ad).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(prot->dev_capab, 0x25);
  EXPECT_EQ(prot->dev_capab_aux, 7);
  EXPECT_EQ(prot->group_capab, 0x0A);
  EXPECT_EQ(prot->max_group_limit, 4);
  EXPECT_EQ(prot->config_methods, 0x0188);
  EXPECT_EQ(std::string(prot->device_name, prot->device_name_len), "TV");
  const UCHAR primary[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};  // big-endian category and sub-category
  EXPECT_EQ(std::memcmp(prot->pri_dev_type, primary, 8), 0);
  ASSERT_EQ(prot->num_sec_dev_types, 2);
  EXPECT_EQ(std::memcmp(prot->sec_dev_types, primary, 8), 0);
  ASSERT_NE(p2p->services, nullptr);
  ASSERT_EQ(p2p->services->count, 1);
  const p2p_service_entry& e = p2p->services->entries[0];
  EXPECT_EQ(e.adv_id, 0x11u);
  EXPECT_EQ(e.config_methods, 0x88);
  EXPECT_EQ(std::string((const char*)e.name, e.name_len), "org.x");
  EXPECT_EQ(e.info_len, 2);
  EXPECT_EQ(e.name, (const uint8_t*)&p2p->services->entries[1]) << "the names follow the entries";
  ASSERT_NE(p2p->prefixes, nullptr);
  ASSERT_EQ(p2p->prefixes->count, 1);
  EXPECT_EQ(std::string((const char*)p2p->prefixes->entries[0].prefix, p2p->prefixes->entries[0].len), "or");

  // Only the prefixes: the services stay; then an empty service list clears them.
  WDI_ADVERTISEMENT_PARAMETERS only{};
  only.Present = 0x20;
  only.AdvertisedServices = {0x2, {}, {prefixes, 1}};
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 1, &only).status, NDIS_STATUS_SUCCESS);
  EXPECT_NE(p2p->services, nullptr);
  only.AdvertisedServices = {0x1, {}, {}};
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 1, &only).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(p2p->services == nullptr || p2p->services->count == 0);
  EXPECT_TRUE(Logged(peer_, "No Service Entry. to Clear cached Services"));

  // A part whose required fields are missing is refused by the parse; nothing changes.
  EXPECT_NE(
      wdi_->Send(kAdvertisementOid, 1, Tlv(WDI_TLV_DEVICE_CAPABILITY, Tlv(WDI_TLV_CAPABILITY_BITMAP, {0x01}))).status,
      NDIS_STATUS_SUCCESS);
  EXPECT_EQ(prot->dev_capab, 0x25);
}

// Wi-Fi Display IEs go out only while the device is display-capable, merged behind the platform's IEs of the kind.
TEST_F(WdiP2p, WifiDisplayIesAreMergedOnlyWhenDisplayCapable) {
  PADAPTER a = Adapter();
  // Two store entries: a probe-request and probe-response IE, and a beacon-only one.
  const std::vector<UCHAR> wfd = {0xDD, 0x06, 0x50, 0x6F, 0x9A, 0x0A, 0x00, 0x01};
  std::vector<UCHAR> store;
  for (const auto& [mask, ie] : {std::pair<ULONG, std::vector<UCHAR>>{0x6, wfd}, {0x1, {0xDD, 0x01, 0xAA}}}) {
    const ULONG head[4] = {0, mask, 0, (ULONG)ie.size()};
    store.insert(store.end(), (const UCHAR*)head, (const UCHAR*)head + 16);
    store.insert(store.end(), ie.begin(), ie.end());
  }
  a->WfdIeStore = (PUCHAR)MpAllocateMemory(a->MiniportAdapterHandle, (ULONG)store.size(), VK_TAG('T', 'W', 'f', 'd'),
                                           16, "test", __LINE__, 0);
  std::memcpy(a->WfdIeStore, store.data(), store.size());
  a->WfdIeStoreLength = (ULONG)store.size();
  const UCHAR ies[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
  for (ULONG capable : {0u, 1u}) {
    SCOPED_TRACE(capable);
    a->WfdDisplayCapable = capable;
    ULONG len = 0;
    PUCHAR merged = P2pWfdMergeWfdIe(device_, ies, sizeof(ies), 0x4, &len);
    ASSERT_NE(merged, nullptr);
    std::vector<UCHAR> want(ies, ies + sizeof(ies));
    if (capable) want.insert(want.end(), wfd.begin(), wfd.end());
    EXPECT_EQ(std::vector<UCHAR>(merged, merged + len), want);
    ULONG found = 0;
    const UCHAR* ie = GetWfdIeFromMsIe(merged, len, &found);
    EXPECT_EQ(ie != nullptr, capable != 0 && len >= 15);
    ieee80211_osdev_free(device_->Scn->ic_osdev, merged);
  }
  // A list of 14 bytes or fewer is never searched.
  ULONG found = 0;
  EXPECT_EQ(GetWfdIeFromMsIe(wfd.data(), (ULONG)wfd.size(), &found), nullptr);
  // The probe-response IEs of an advertisement reach the engine merged.
  WDI_ADVERTISEMENT_PARAMETERS ad{};
  ad.Present = 0x1;
  ad.AdditionalIes.Present = 0x2;
  ad.AdditionalIes.ProbeResponseIes = (PUCHAR)ies;
  ad.AdditionalIes.ProbeResponseIesLength = sizeof(ies);
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 1, &ad).status, NDIS_STATUS_SUCCESS);
  UCHAR got[64] = {};
  uint32_t got_len = sizeof(got);
  ASSERT_EQ(wlan_p2p_prot_get_app_ie(P2pWfdDevice(device_)->P2pProtHandle, 2, got, &got_len, sizeof(got)), 0);
  EXPECT_EQ(got_len, sizeof(ies) + wfd.size());
  a->WfdDisplayCapable = 0;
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
      {{0xF7, 0x00, 0x01}, NDIS_STATUS_INVALID_PARAMETER, 1},        // shorter than a TLV header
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

// The group owner's advertisement goes to its own object by the group owner's parameter identifiers: the device
// description with the device address, the capabilities and the secondary types reach the protocol GO side, and the
// beacon IEs become the vap's beacon elements; a station port has no target and is refused.
TEST_F(WdiP2p, AdvertisementOfAGroupOwnerReachesItsObject) {
  AddGroupOwner();
  ieee80211_p2p_go* go = MP_GET_AP(go_)->P2pGoHandle;
  ASSERT_NE(go, nullptr);
  ASSERT_NE(go->prot_go, nullptr);
  UCHAR name[] = {'G', 'O'};
  WDI_P2P_DEVICE_TYPE types[1] = {{1, {0x00, 0x50, 0xF2, 0x04}, 1}};
  const UCHAR beacon[] = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x99, 0x01};
  WDI_ADVERTISEMENT_PARAMETERS ad{};
  ad.Present = 0x1F;  // additional IEs, device info, device capability, group-owner capability, secondary types
  ad.AdditionalIes = {0x1, (PUCHAR)beacon, sizeof(beacon), nullptr, 0, nullptr, 0};
  ad.DeviceInfo = {0, {0x02, 0, 0, 0, 0xD0, 0x09}, 0x0080, {10, {0x00, 0x50, 0xF2, 0x04}, 5}, name, sizeof(name)};
  ad.DeviceCapability = {0, 0x24, 3};
  ad.GroupOwnerCapability = {0, 0x0B, 4};
  ad.SecondaryDeviceTypes = {types, 1};
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 2, &ad).status, NDIS_STATUS_SUCCESS);
  const ieee80211_p2p_prot_go* pg = go->prot_go;
  EXPECT_EQ(pg->dev_capab, 0x24);
  EXPECT_EQ(pg->dev_capab_aux, 3);
  EXPECT_EQ(pg->group_capab, 0x0B);
  EXPECT_EQ(pg->max_group_limit, 4);
  EXPECT_EQ(pg->config_methods, 0x0080);
  EXPECT_EQ(std::string(pg->device_name, pg->device_name_len), "GO");
  const UCHAR primary[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
  EXPECT_EQ(std::memcmp(pg->pri_dev_type, primary, 8), 0);
  const UCHAR address[6] = {0x02, 0, 0, 0, 0xD0, 0x09};
  EXPECT_EQ(std::memcmp(pg->dev_addr, address, 6), 0);
  EXPECT_EQ(pg->num_sec_dev_types, 1);
  ASSERT_NE(wlan_p2p_GO_get_p2p_ie_len(go), 0u) << "the group's P2P attributes for its beacons";
  UCHAR got[32] = {};
  ULONG got_len = 0;
  ASSERT_EQ(wlan_mlme_get_appie(go_->Vap, IEEE80211_FRAME_TYPE_BEACON, got, &got_len, sizeof(got)), 0);
  EXPECT_EQ(std::vector<UCHAR>(got, got + got_len), std::vector<UCHAR>(beacon, beacon + sizeof(beacon)));

  // The station port has no advertisement target.
  WDI_ADVERTISEMENT_PARAMETERS caps{};
  caps.Present = 0x8;
  caps.GroupOwnerCapability = {0, 0x01, 1};
  ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, 0, &caps).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "Port(0): WFD group capability config on unsupported port type."));
}

}  // namespace

// The operation-mode task refuses a second Wi-Fi Direct device, an empty slot, a port past its initial state and a
// task without its mode; none of them completes the task with an indication.
TEST_F(WdiP2p, OperationModeChangesOnlyAPortInItsInitialStateAndKeepsOneDevice) {
  WDI_U32_PARAMETER device{0, WDI_OPERATION_MODE_P2P_DEVICE};
  WDI_U32_PARAMETER station{0, WDI_OPERATION_MODE_STA};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0, &device).status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Logged(peer_, "WdiTaskChangeOperationMode:WFDDEV_PORT already created!!!"));
  EXPECT_EQ(station_->PortType, EXTSTA_PORT);
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 3, &station).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_NE(wdi_->Send(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0).status, NDIS_STATUS_SUCCESS) << "no mode";
  const ULONG state = station_->PortState;
  station_->PortState = MP_PORT_STATE_OP;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0, &station).status,
            NDIS_STATUS_INVALID_DEVICE_STATE);
  station_->PortState = state;
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE), 0u);
  // A station staying a station completes, without the device's channels.
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0, &station).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE), 1u);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES), 0u);
}

// A mode change whose new port cannot be made (a group owner without a Wi-Fi Direct device port to make its object
// from) fails, and the port stays in its slot as it was: the next change of the same port works.
TEST_F(WdiP2p, AFailedModeChangeLeavesThePortItWasInItsSlot) {
  vk::ports_test::RemovePort(Adapter(), device_);
  device_ = vk::ports_test::AddPort(Adapter(), 1);
  ASSERT_NE(device_, nullptr);
  WDI_U32_PARAMETER go{0, WDI_OPERATION_MODE_P2P_GO};
  EXPECT_NE(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &go).status, NDIS_STATUS_SUCCESS);
  device_ = (PMP_PORT)Adapter()->PortList[1];
  ASSERT_NE(device_, nullptr) << "the slot is not left empty";
  EXPECT_EQ(device_->PortType, EXTSTA_PORT);
  EXPECT_NE(device_->Vap, nullptr);
  EXPECT_EQ(device_->PortNumber, 1u);
  WDI_U32_PARAMETER device{0, WDI_OPERATION_MODE_P2P_DEVICE};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &device).status, NDIS_STATUS_SUCCESS);
  device_ = (PMP_PORT)Adapter()->PortList[1];
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->PortType, WFDDEV_PORT);
  EXPECT_NE(Dev()->P2pProtHandle, nullptr);
}
