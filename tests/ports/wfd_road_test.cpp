// The Wi-Fi Direct road against the simulated world: the platform's operation-mode task turns a station port into
// the Wi-Fi Direct device port (with its engine object, and the channel attributes the platform hears of); a
// discover task whose scans find the Wi-Fi Direct devices on the air and report them as BSS entries until the task
// completes with its own header, or its time limit ends it; and group formation through the action-frame tasks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "offload/wmi_ids.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_power.h"
#include "ports/wfd_device.h"
#include "sim/air/access_point.h"
#include "sim/air/p2p_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/datapath_platform.h"
#include "sim/world.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap.h"
#include "umac/mgmt/sm_table.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::P2pPeer;
using vk::air::P2pPeerConfig;

class WfdRoad : public vk::ports_test::WdiAdapter {
 protected:
  void TearDown() override {
    // The device's vap goes first: its stop still reaches the data path through the data-path port it was given.
    // That port's view is no port record, so the port layer's lookups on the way must not meet it in the list.
    if (dp_ != nullptr) Adapter()->PortList[kDataPathSlot] = nullptr;
    if (device_ != nullptr) vk::ports_test::RemovePort(Adapter(), device_);
    if (dp_ != nullptr) {
      dp_->DeletePort(kDataPathSlot);
      kernel::Settle();
      dp_->Stop();
      dp_->Deinitialize();
      dp_.reset();
    }
    peers_.clear();
    WdiAdapter::TearDown();
  }
  void AddPeer(uint8_t last, uint8_t listen) {
    P2pPeerConfig c;
    c.name = c.device_name = "peer-" + std::to_string(last);
    c.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, last};
    c.listen_channel = listen;
    c.listen_ms = 300;
    peers_.push_back(std::make_unique<P2pPeer>(peer_.world().air(), c));
    peer_.world().air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
  }
  // An automatic discovery on the social channels with the time limit.
  vk::host::WdiAnswer DiscoverOnSocialChannels(ULONG TimeLimitMs) {
    std::vector<ULONG> social = {1, 6, 11};
    WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
    WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
    WDI_P2P_DISCOVER_PARAMETERS discover{};
    discover.DiscoverType = 3;  // auto
    discover.ScanType = 1;
    discover.TimeLimit = TimeLimitMs;
    discover.ActiveDwellTime = 120;
    discover.Present = (1u << 6) | (1u << 8);  // the dwell time and the time limit go with the task
    discover.ChannelGroups = &group;
    discover.ChannelGroupCount = 1;
    return wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, 1, &discover);
  }
  // The platform turns the port in slot 1 into the Wi-Fi Direct device: the task completes under its own header
  // and the platform hears the device's channels.
  void BecomeDevice() {
    PMP_PORT station = vk::ports_test::AddPort(Adapter(), 1);
    ASSERT_NE(station, nullptr);
    WDI_U32_PARAMETER mode{0, WDI_OPERATION_MODE_P2P_DEVICE};
    const vk::host::WdiAnswer changed = wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &mode);
    ASSERT_EQ(changed.status, NDIS_STATUS_SUCCESS);
    device_ = Adapter()->PortList[1];
    ASSERT_NE(device_, nullptr);
    ASSERT_EQ(device_->PortType, WFDDEV_PORT);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE), 1u);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES), 1u);
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  // The transmitters of the BSS entries indicated so far.
  std::set<uint8_t> Reported() {
    std::set<uint8_t> found;
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      WDI_BSS_LIST_PARAMETERS list{};
      if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(), &WdiDriverAllocator,
                          &list) != NDIS_STATUS_SUCCESS)
        continue;
      for (ULONG k = 0; k < list.EntryCount; k++)
        if (list.Entries[k].Bssid[4] == 0xD0) found.insert(list.Entries[k].Bssid[5]);
      WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &WdiDriverAllocator, &list);
    }
    return found;
  }
  // The device's vap on a data-path port of its own in a free slot, through which its management frames reach the
  // firmware (the data path does not read the port records themselves).
  void AttachDataPath() {
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
    ASSERT_NE(dp_->AddPort(kDataPathSlot, device_->Vap), nullptr);
  }
  template <typename Done>
  static bool runUntil(Done done) {
    for (int t = 0; t < 400; t++) {
      kernel::Settle();  // the world at rest before the platform's side looks
      if (done()) return true;
      kernel::AdvanceMs(10);
    }
    return false;
  }
  // The last received frame of a WDI type, parsed (cleaned up by the caller), or false.
  bool received(UCHAR type, WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS* p) {
    const auto seen = wdi_->Indications();
    for (auto i = seen.rbegin(); i != seen.rend(); ++i) {
      if (i->code != NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED) continue;
      WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS r{};
      if (WdiParseMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, (ULONG)i->body.size(), i->body.data(),
                          &WdiDriverAllocator, &r) != NDIS_STATUS_SUCCESS)
        continue;
      if (r.FrameType == type) {
        *p = r;
        return true;
      }
      WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &r);
    }
    return false;
  }
  // A send-request task to the peer on its listen channel.
  static WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS request(const P2pPeer& peer, UCHAR type, UCHAR token) {
    const auto& addr = peer.config().device_address;
    WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS m{};
    m.FrameType = type;
    std::copy(addr.begin(), addr.end(), m.PeerDeviceAddress);
    m.DialogToken = token;
    m.SendTimeout = 3000;
    m.Present = 1u << 5;  // the target device
    std::copy(addr.begin(), addr.end(), m.TargetDevice.DeviceAddress);
    m.TargetDevice.ListenChannel = peer.config().listen_channel;
    return m;
  }
  // A GO Negotiation Request task to the peer with our intent, the device's address as the intended interface.
  WDI_P2P_SEND_REQUEST_ACTION_FRAME_PARAMETERS negotiation(const P2pPeer& peer, UCHAR token, UCHAR intent) {
    auto m = request(peer, WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_REQUEST, token);
    m.Present |= 1u << 6;
    m.GoNegotiation.GoIntent = intent;
    m.GoNegotiation.GoConfigTimeout = 10;
    m.GoNegotiation.ClientConfigTimeout = 10;
    std::memcpy(m.GoNegotiation.IntendedInterfaceAddress, device_->HardwareMacAddress, 6);
    return m;
  }
  // The status of the task's completion, or -1 before it.
  LONG completed(ULONG code, ULONG transaction) {
    for (const auto& i : wdi_->Indications())
      if (i.code == code && i.header.TransactionId == transaction) return (LONG)i.header.Status;
    return (LONG)-1;
  }
  // The platform's background discovery on the social channels, a pass every second.
  NDIS_STATUS StartBackgroundDiscovery() {
    std::vector<ULONG> social = {1, 6, 11};
    WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
    WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
    WDI_BACKGROUND_DISCOVERY_PARAMETERS bg{};
    bg.Present = 0x1;
    bg.ChannelGroups = &group;
    bg.ChannelGroupCount = 1;
    bg.DiscoverType = 3;
    bg.ServiceDiscoveryType = 1;
    bg.DeviceVisibilityTimeout = 1000;
    return wdi_->SendMessage(0xE4400077, 1, &bg).status;
  }
  bool InBackgroundPass() {
    return ieee80211_sm_get_curstate(P2pWfdDevice(device_)->P2pProtHandle->disc_sm) == P2P_DISC_BG_DISCSCAN;
  }
  // The platform's listen state 24 on channel 6, 200 ms of every 500, and a background discovery.
  void ListenAndDiscoverInTheBackground() {
    WDI_LISTEN_STATE_PARAMETERS state{};
    state.Present = 0xF;
    state.ListenState = 24;
    state.Channel.ChannelNumber = 6;
    state.ListenCycleTime = 500;
    state.ListenActiveTime = 200;
    ASSERT_EQ(wdi_->SendMessage(kListenStateOid, 1, &state).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(StartBackgroundDiscovery(), NDIS_STATUS_SUCCESS);
  }
  // Six seconds of the device's life: its background passes, and the moments (of 10 ms) its machine listened.
  void Live(size_t* passes, size_t* listening) {
    const size_t p0 = Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE);
    *listening = 0;
    for (int t = 0; t < 600; t++) {
      kernel::AdvanceMs(10);
      kernel::Settle();
      *listening += ieee80211_sm_get_curstate(P2pWfdDevice(device_)->P2pProtHandle->disc_sm) == P2P_DISC_LISTEN;
    }
    *passes = Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) - p0;
  }
  static constexpr ULONG kListenStateOid = 0xE440001A;
  PMP_PORT device_ = nullptr;
  std::vector<std::unique_ptr<P2pPeer>> peers_;
  static constexpr ULONG kDataPathSlot = 3;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
};

TEST_F(WfdRoad, TheDevicePortFindsTheWifiDirectDevicesOnTheAir) {
  AddPeer(1, 1);
  AddPeer(2, 6);
  AddPeer(3, 11);
  BecomeDevice();
  ASSERT_NE(P2pWfdDevice(device_)->P2pProtHandle, nullptr) << "the engine object came with the port";

  // The channels the platform heard of once the operation mode was the device's.
  WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS attributes{};
  const auto seen = wdi_->Indications().back();
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, (ULONG)seen.body.size(),
                            seen.body.data(), &WdiDriverAllocator, &attributes),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(attributes.ListenChannel.CountryString[2], 4);
  EXPECT_EQ(attributes.ListenChannel.OperatingClass, 81);
  EXPECT_GT(attributes.ChannelList.EntryCount, 0u);
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, &WdiDriverAllocator, &attributes);

  // A discovery on the social channels, long enough for every device to be heard while it listens.
  const vk::host::WdiAnswer started = DiscoverOnSocialChannels(6000);
  ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
  for (int t = 0; t < 300 && Reported().size() < 3; t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_EQ(Reported(), (std::set<uint8_t>{1, 2, 3})) << "every device was reported as a BSS entry";
  // The platform ends the discovery once it has what it looked for; the task completes with its own header.
  EXPECT_TRUE(wdi_->TaskOutstanding());
  EXPECT_EQ(vk::ports_test::AbortDiscoverAndSettle(*wdi_, started.header.TransactionId, 1), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), 1u);
  EXPECT_EQ(wdi_->Indications().back().header.TransactionId, started.header.TransactionId);
  EXPECT_EQ(P2pWfdDevice(device_)->DiscoverActive, 0);
}

// Group formation through the platform's tasks: a provision discovery and a GO negotiation request go out through
// the engine to the device on the air; each task ends with its completion under its own header; the device's answers
// come back as received frames, the negotiation response with the engine's context, which the confirmation task
// hands back; the device then holds the negotiation done.
TEST_F(WfdRoad, ActionFrameTasksFormAGroupWithTheDeviceOnTheAir) {
  AddPeer(1, 6);
  P2pPeer& peer = *peers_.back();
  BecomeDevice();
  const auto& addr = peer.config().device_address;
  AttachDataPath();
  // Provision discovery.
  auto pd = request(peer, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST, 1);
  pd.Present |= 1u << 8;
  const vk::host::WdiAnswer pdTask = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &pd);
  ASSERT_EQ(pdTask.status, NDIS_STATUS_SUCCESS);
  WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS pdResp{};
  ASSERT_TRUE(runUntil([&] { return !wdi_->TaskOutstanding() && received(7, &pdResp); }))
      << [&] {
           std::string all;
           for (const auto& i : wdi_->Indications()) all += vk::host::WdiPeer::Describe(i) + "\n";
           return all;
         }();
  EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                      pdTask.header.TransactionId),
            0);
  EXPECT_EQ(pdResp.DialogToken, 1);
  EXPECT_EQ(pdResp.RequestContext, nullptr) << "a response carries no context";
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &pdResp);

  // GO negotiation: we insist on owning the group.
  auto neg = negotiation(peer, 2, 14);
  const vk::host::WdiAnswer negTask = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &neg);
  ASSERT_EQ(negTask.status, NDIS_STATUS_SUCCESS);
  WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS negResp{};
  ASSERT_TRUE(runUntil([&] { return !wdi_->TaskOutstanding() && received(2, &negResp); }));
  EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
                      negTask.header.TransactionId),
            0);
  ASSERT_NE(negResp.RequestContext, nullptr) << "the response comes with the engine's context";

  // The confirmation hands the context back.
  WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS conf{};
  conf.FrameType = WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM;
  std::copy(addr.begin(), addr.end(), conf.PeerDeviceAddress);
  conf.DialogToken = negResp.DialogToken;
  conf.SendTimeout = 1000;
  conf.Present = (1u << 5) | (1u << 7);
  conf.RequestContext = negResp.RequestContext;
  conf.RequestContextLength = negResp.RequestContextLength;
  UCHAR ssid[] = "DIRECT-vk";
  conf.GoNegotiationConfirm.Present = 1u << 2;
  std::memcpy(conf.GoNegotiationConfirm.GroupId.DeviceAddress, device_->HardwareMacAddress, 6);
  conf.GoNegotiationConfirm.GroupId.Ssid = ssid;
  conf.GoNegotiationConfirm.GroupId.SsidLength = 9;
  const vk::host::WdiAnswer confTask = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, 1, &conf);
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &negResp);
  ASSERT_EQ(confTask.status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(runUntil([&] { return !wdi_->TaskOutstanding() && peer.Negotiation().done; }));
  EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                      confTask.header.TransactionId),
            0);
  EXPECT_FALSE(peer.Negotiation().peer_is_go) << "our intent won";
  EXPECT_EQ(P2pWfdDevice(device_)->ActiveActionFrame, nullptr);
}

// A provision discovery request for a service session, with the platform's session information, with and without a
// vendor element of its own: on the air the request's P2P element carries the session information as its Session
// Information Data attribute, and the vendor element follows whole.
TEST_F(WfdRoad, AProvisionDiscoveryRequestCarriesTheSessionInformationOnTheAir) {
  AddPeer(1, 6);
  P2pPeer& peer = *peers_.back();
  BecomeDevice();
  AttachDataPath();
  UCHAR session[] = {'s', 'e', 's', 's', 'i', 'o', 'n', '-', 'i', 'n', 'f', 'o'};
  // A vendor element of 16 octets (14 of body).
  UCHAR vendor[16] = {0xDD, 14, 0x00, 0x11, 0x22, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (const bool withVendor : {false, true}) {
    SCOPED_TRACE(withVendor);
    auto pd = request(peer, WDI_P2P_ACTION_FRAME_PROVISION_DISCOVERY_REQUEST, 1);
    pd.Present |= 1u << 8;
    pd.ProvisionDiscovery.Present = (1u << 2) | (1u << 4);  // service attributes, session information
    pd.ProvisionDiscovery.ServiceAttributes.ConnectionCapability = 1;
    pd.ProvisionDiscovery.ServiceAttributes.AdvertisementId = 0x1234;
    pd.ProvisionDiscovery.ServiceAttributes.SessionId = 7;
    pd.ProvisionDiscovery.SessionInformation = session;
    pd.ProvisionDiscovery.SessionInformationLength = sizeof(session);
    if (withVendor) {
      pd.Present |= 1u << 9;
      pd.VendorIes = vendor;
      pd.VendorIesLength = sizeof(vendor);
    }
    const size_t before = peer_.world().air().History().size();
    const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &pd);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil([&] {
      return completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE, task.header.TransactionId) !=
             -1;
    }));
    EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE, task.header.TransactionId),
              0);
    // The request on the air: public action, P2P OUI type 9, subtype 7 (provision discovery request).
    std::optional<vk::air::Bytes> sent;
    const auto history = peer_.world().air().History();
    for (size_t i = before; i < history.size(); i++) {
      auto v = vk::air::ParseFrame(history[i].mpdu);
      if (v && v->type == vk::air::kMgmt && v->subtype == vk::air::kAction && v->body_len >= 8 && v->body[0] == 4 &&
          v->body[1] == 9 && v->body[5] == 9 && v->body[6] == 7)
        sent = vk::air::Bytes(v->body + 8, v->body + v->body_len);
    }
    ASSERT_TRUE(sent.has_value()) << "the request went out";
    auto elements = vk::air::ParseElements(sent->data(), sent->size());
    ASSERT_TRUE(elements.has_value()) << "well-formed elements";
    const auto info = vk::air::FindP2pAttribute(sent->data(), sent->size(), 22);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, vk::air::Bytes(session, session + sizeof(session)));
    const vk::air::Element* own = nullptr;
    for (const auto& e : *elements)
      if (e.id == 221 && e.len >= 3 && e.data[0] == 0x00 && e.data[1] == 0x11 && e.data[2] == 0x22) own = &e;
    if (withVendor) {
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(vk::air::Bytes(own->data, own->data + own->len), vk::air::Bytes(vendor + 2, vendor + sizeof(vendor)));
    } else {
      EXPECT_EQ(own, nullptr);
    }
    EXPECT_EQ(elements->size(), withVendor ? 2u : 1u) << "the P2P element, then the vendor element; nothing else";
  }
}

// Responses the platform sends without the context of a request (the request reached it another way): each goes to
// the peer where it listens, found as a request without a channel finds it, and its task completes with success.
TEST_F(WfdRoad, ResponsesWithoutARequestContextGoToThePeerWhereItListens) {
  AddPeer(1, 6);
  // The peer stays on its listen channel, so that every frame sent there reaches it.
  P2pPeerConfig c = peers_.back()->config();
  c.listen_ms = 600000;
  peers_.back() = std::make_unique<P2pPeer>(peer_.world().air(), c);
  peer_.world().air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
  BecomeDevice();
  AttachDataPath();
  P2pPeer& listener = *peers_.back();
  const auto& addr = listener.config().device_address;
  const struct {
    const char* name;
    UCHAR type;
    uint8_t subtype;  // on the air
  } cases[] = {
      {"GO negotiation response", WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE, 1},
      {"GO negotiation confirmation", WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_CONFIRM, 2},
      {"invitation response", WDI_P2P_ACTION_FRAME_INVITATION_RESPONSE, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WDI_P2P_SEND_RESPONSE_ACTION_FRAME_PARAMETERS m{};
    m.FrameType = c.type;
    std::copy(addr.begin(), addr.end(), m.PeerDeviceAddress);
    m.DialogToken = 5;
    m.SendTimeout = 2000;
    if (c.type == WDI_P2P_ACTION_FRAME_GO_NEGOTIATION_RESPONSE) {
      m.Present = 1u << 6;
      m.GoNegotiationResponse.Status = 1;  // information unavailable: no group to describe
    }
    const size_t before = peer_.world().air().History().size();
    const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, 1, &m);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil([&] {
      return completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                       task.header.TransactionId) != -1;
    }));
    EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE, task.header.TransactionId),
              0);
    size_t sent = 0;
    const auto history = peer_.world().air().History();
    for (size_t i = before; i < history.size(); i++) {
      auto v = vk::air::ParseFrame(history[i].mpdu);
      sent += v && v->type == vk::air::kMgmt && v->subtype == vk::air::kAction && v->a1 == addr &&
              v->body_len >= 8 && v->body[0] == 4 && v->body[1] == 9 && v->body[5] == 9 && v->body[6] == c.subtype &&
              history[i].channel.number == listener.config().listen_channel && history[i].acked;
    }
    EXPECT_GE(sent, 1u) << "on the air, on the peer's listen channel";
  }
}

// The device, a persistent group's owner, invites the peer to the group it owned before (its group ID, BSSID and
// operating channel); the peer heard the request naming the group, but does not know that group: the platform hears
// its refusal, status 8 (unknown P2P group), and the peer goes on discovering instead of looking for the group.
// (The re-invocation that the peer accepts runs to the group's data in P2pGoRoad.)
TEST_F(WfdRoad, AnInvitationToAGroupTheDeviceOnTheAirDoesNotKnowIsRefused) {
  AddPeer(1, 6);
  P2pPeer& peer = *peers_.back();
  BecomeDevice();
  AttachDataPath();
  auto inv = request(peer, WDI_P2P_ACTION_FRAME_INVITATION_REQUEST, 9);
  inv.Present |= 1u << 7;
  inv.Invitation.Present = (1u << 3) | (1u << 4);  // the group's BSSID and operating channel
  inv.Invitation.InvitationFlags = 1;              // invoke the persistent group
  inv.Invitation.GoConfigTimeout = 10;
  inv.Invitation.ClientConfigTimeout = 10;
  std::memcpy(inv.Invitation.GroupBssid, device_->HardwareMacAddress, 6);
  inv.Invitation.OperatingChannel.OperatingClass = 81;
  inv.Invitation.OperatingChannel.ChannelNumber = 6;
  std::memcpy(inv.Invitation.OperatingChannel.CountryString, "US\x04", 3);
  UCHAR ssid[] = "DIRECT-vk";
  std::memcpy(inv.Invitation.GroupId.DeviceAddress, device_->Vap->iv_myaddr, 6);
  inv.Invitation.GroupId.Ssid = ssid;
  inv.Invitation.GroupId.SsidLength = 9;
  const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &inv);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS resp{};
  ASSERT_TRUE(runUntil([&] { return !wdi_->TaskOutstanding() && received(5, &resp); }));
  EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE, task.header.TransactionId), 0);
  EXPECT_EQ(resp.DialogToken, 9);
  const auto status = vk::air::FindP2pAttribute(resp.Ies, resp.IesLength, 0);
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &WdiDriverAllocator, &resp);
  ASSERT_TRUE(status.has_value() && status->size() == 1);
  EXPECT_EQ((*status)[0], 8);
  bool invited = false;
  for (const auto& a : peer.Actions()) invited = invited || (a.subtype == 3 && a.token == 9 && a.has_group_id);
  EXPECT_TRUE(invited) << "the peer heard an Invitation Request naming the group";
  EXPECT_EQ(P2pWfdDevice(device_)->ActiveActionFrame, nullptr);
  ASSERT_TRUE(runUntil([&] { return peer.listening(); })) << "the peer listens again on its listen channel";
  EXPECT_EQ(peer.client(), nullptr);
}

// A GO negotiation the radio cannot hold. The station is connected on channel 6; then the firmware asks to avoid
// channel 6 and the device's channel list loses it. A radio of one channel at a time could run the group only beside
// the station, on 6: the platform's request task completes with 0xC0232001 and no frame goes on the air.
TEST_F(WfdRoad, AGoNegotiationOnTheStationsAvoidedChannelFailsBeforeAnyFrame) {
  AddPeer(1, 6);
  P2pPeer& peer = *peers_.back();
  vk::air::ApConfig c;
  c.ssid = "vk-open";
  c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x06};
  c.channel = vk::air::Channel::Of(6);
  c.security = vk::air::Security::Open;
  auto ap = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
  peer_.world().air().SetPathLoss(ap.get(), peer_.world().wmi().radio(), 40);
  ASSERT_NE(CreateStationPort(), nullptr);
  BecomeDevice();
  AttachDataPath();
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
  ASSERT_NO_FATAL_FAILURE(ConnectToOpenNetwork("vk-open", 6));
  ASSERT_EQ(P2pWfdChannelIsSupported(device_, 6), 1u);
  ASSERT_TRUE(peer_.world().wmi().SendEvent(WMI_WLAN_FREQ_AVOID_EVENTID,
                                            vk::firmware::WmiFirmware::FreqAvoidTlvs({{2437, 2437}})));
  ASSERT_TRUE(runUntil([&] { return P2pWfdChannelIsSupported(device_, 6) == 0; })) << "channel 6 is avoided";

  const size_t aired = peer_.world().air().History().size();
  auto neg = negotiation(peer, 3, 7);
  const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 1, &neg);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(runUntil([&] { return !wdi_->TaskOutstanding(); }));
  EXPECT_EQ(completed(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE, task.header.TransactionId),
            (LONG)0xC0232001);
  const auto history = peer_.world().air().History();
  vk::air::Mac own;
  std::memcpy(own.data(), device_->Vap->iv_myaddr, 6);
  size_t actions = 0;
  for (size_t k = aired; k < history.size(); k++) {
    auto f = vk::air::ParseFrame(history[k].mpdu);
    actions += f && f->type == vk::air::kMgmt && f->subtype == vk::air::kAction && f->a2 == own;
  }
  EXPECT_EQ(actions, 0u) << "nothing went on the air";
  EXPECT_TRUE(peer.Actions().empty());
  EXPECT_EQ(P2pWfdDevice(device_)->ActiveActionFrame, nullptr);

  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
  ap.reset();
  peer_.world().chip().Flush();
  kernel::Settle();
}

// The platform takes the device back to a station right after a discovery, and makes it the device again: the
// engine object goes with the device record and a new one comes with the next, which discovers as the first did.
TEST_F(WfdRoad, TheDeviceBecomesAStationAndTheDeviceAgain) {
  AddPeer(1, 6);
  BecomeDevice();
  const vk::host::WdiAnswer first = DiscoverOnSocialChannels(6000);
  ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
  kernel::AdvanceMs(200);
  kernel::Settle();
  EXPECT_EQ(vk::ports_test::AbortDiscoverAndSettle(*wdi_, first.header.TransactionId, 1), NDIS_STATUS_SUCCESS);
  WDI_U32_PARAMETER station{0, WDI_OPERATION_MODE_STA};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &station).status, NDIS_STATUS_SUCCESS);
  device_ = Adapter()->PortList[1];
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(device_->PortType, EXTSTA_PORT);
  WDI_U32_PARAMETER again{0, WDI_OPERATION_MODE_P2P_DEVICE};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &again).status, NDIS_STATUS_SUCCESS);
  device_ = Adapter()->PortList[1];
  ASSERT_NE(device_, nullptr);
  ASSERT_EQ(device_->PortType, WFDDEV_PORT);
  ASSERT_NE(P2pWfdDevice(device_)->P2pProtHandle, nullptr);
  const size_t heard = Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
  const vk::host::WdiAnswer second = DiscoverOnSocialChannels(1500);
  ASSERT_EQ(second.status, NDIS_STATUS_SUCCESS);
  for (int t = 0; t < 300 && wdi_->TaskOutstanding(); t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_GT(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), heard) << "the new engine heard the device";
  EXPECT_EQ(Reported().count(1), 1u);
}

// An automatic discovery the platform never aborts ends at its time limit, its listens and scans notwithstanding.
TEST_F(WfdRoad, AnAutomaticDiscoveryEndsAtItsTimeLimit) {
  AddPeer(1, 6);
  BecomeDevice();
  const vk::host::WdiAnswer started = DiscoverOnSocialChannels(1500);
  ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
  for (int t = 0; t < 300 && wdi_->TaskOutstanding(); t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_FALSE(wdi_->TaskOutstanding()) << "the time limit ended the task";
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), 1u);
  EXPECT_EQ(wdi_->Indications().back().header.TransactionId, started.header.TransactionId);
  EXPECT_EQ(P2pWfdDevice(device_)->DiscoverActive, 0);
}

}  // namespace

namespace {

// A background discovery every second makes its passes and reports the devices it hears whatever the device's
// listen state: with one set, the passes take turns with the listens instead of waiting for listening to stop.
TEST_F(WfdRoad, BackgroundDiscoveryRunsBesideEveryListenState) {
  constexpr ULONG kListenStateOid = 0xE440001A, kBgStopOid = 0xE4400078;
  AddPeer(1, 6);
  BecomeDevice();
  for (const ULONG listen : {0u, 8u, 16u, 24u}) {
    SCOPED_TRACE(listen);
    WDI_LISTEN_STATE_PARAMETERS state{};
    state.ListenState = listen;
    ASSERT_EQ(wdi_->SendMessage(kListenStateOid, 1, &state).status, NDIS_STATUS_SUCCESS);
    const size_t passes = Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE);
    const size_t entries = Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
    ASSERT_EQ(StartBackgroundDiscovery(), NDIS_STATUS_SUCCESS);
    for (int t = 0; t < 600; t++) {
      kernel::AdvanceMs(10);
      kernel::Settle();
    }
    EXPECT_GE(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) - passes, 3u) << "passes in 6 s";
    EXPECT_GT(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), entries) << "the device on the air was reported";
    ASSERT_EQ(wdi_->Send(kBgStopOid, 1).status, NDIS_STATUS_SUCCESS);
    kernel::Settle();
  }
}

// The platform turns the device into a station and back while a background pass runs: the pass and its record go
// with the engine, and the new device starts with no background discovery.
TEST_F(WfdRoad, TheDeviceTurnedIntoAStationDuringABackgroundPassComesBackWithout) {
  AddPeer(1, 6);
  BecomeDevice();
  ASSERT_EQ(StartBackgroundDiscovery(), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(runUntil([&] { return InBackgroundPass(); }));
  WDI_U32_PARAMETER station{0, WDI_OPERATION_MODE_STA};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &station).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Adapter()->PortList[1]->PortType, EXTSTA_PORT);
  WDI_U32_PARAMETER again{0, WDI_OPERATION_MODE_P2P_DEVICE};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, 1, &again).status, NDIS_STATUS_SUCCESS);
  device_ = Adapter()->PortList[1];
  ASSERT_EQ(device_->PortType, WFDDEV_PORT);
  EXPECT_EQ(P2pWfdDevice(device_)->BackgroundDiscoverActive, 0);
  const size_t passes = Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE);
  for (int t = 0; t < 300; t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), passes) << "no pass of the old device";
  EXPECT_EQ(P2pWfdDevice(device_)->P2pProtHandle->bg_disc_info, nullptr);
}

// D3 with the power cut and D0 rebuild the device's engine object. The platform set the listen state, its channel
// and timing and a background discovery once and does not send them again: the device listens and makes its
// passes after D0 as before D3.
TEST_F(WfdRoad, ListenAndBackgroundDiscoveryGoOnAfterD3AndD0) {
  constexpr ULONG kBgStopOid = 0xE4400078;
  AddPeer(1, 6);
  BecomeDevice();
  ListenAndDiscoverInTheBackground();
  const auto live = [&](size_t* passes, size_t* listening) { Live(passes, listening); };
  size_t passes = 0, listening = 0;
  live(&passes, &listening);
  ASSERT_GE(passes, 3u) << "before D3";
  ASSERT_GT(listening, 0u) << "before D3";
  ASSERT_TRUE(runUntil([&] { return InBackgroundPass(); })) << "the power goes during a pass";

  peer_.Pause();
  WDI_SET_POWER_STATE_PARAMETERS power{};
  power.PowerState = MP_DEVICE_POWER_D3;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(vk::ports_test::Logged(peer_, "System will cut off the power supply for WLAN."));
  ASSERT_EQ(P2pWfdDevice(device_)->P2pProtHandle, nullptr);
  power.PowerState = MP_DEVICE_POWER_D0;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Adapter()->PortList[1], device_);
  ieee80211_p2p_prot* prot = P2pWfdDevice(device_)->P2pProtHandle;
  ASSERT_NE(prot, nullptr);
  EXPECT_EQ(P2pWfdDevice(device_)->BackgroundDiscoverActive, 1);
  EXPECT_EQ(prot->listen_chan, 6);
  EXPECT_EQ(prot->listen_interval, 500);
  EXPECT_EQ(prot->listen_period, 200);

  live(&passes, &listening);
  EXPECT_GE(passes, 3u) << "after D0";
  EXPECT_GT(listening, 0u) << "after D0";

  // Stopped, the background discovery stays stopped through the next D3 and D0.
  ASSERT_EQ(wdi_->Send(kBgStopOid, 1).status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  peer_.Pause();
  power.PowerState = MP_DEVICE_POWER_D3;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  power.PowerState = MP_DEVICE_POWER_D0;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(P2pWfdDevice(device_)->BackgroundDiscoverActive, 0);
  live(&passes, &listening);
  EXPECT_EQ(passes, 0u);
  EXPECT_GT(listening, 0u) << "the listen state stays";
}

// Wake on wireless armed: the firmware keeps its power and the device keeps its engine object through D3, whose
// power event stops the engine. The platform does not send the listen state or the background discovery again: after
// D0 the device listens on the same channel and timing and makes its passes as before, and a stop after D0 ends the
// passes for good.
class WfdWowRoad : public WfdRoad {
 protected:
  void Configure() override { kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"wowEnable", 1); }
  NDIS_STATUS SetPower(ULONG state) {
    WDI_SET_POWER_STATE_PARAMETERS p{};
    p.PowerState = state;
    if (state != MP_DEVICE_POWER_D0) {
      p.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
      p.WakeMasks[0] = MP_PM_WOL_MAGIC;
    }
    const NDIS_STATUS s = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &p).status;
    peer_.world().chip().Flush();
    kernel::Settle();
    return s;
  }
};

TEST_F(WfdWowRoad, ListenAndBackgroundDiscoveryGoOnAfterD3AndD0WithThePowerKept) {
  constexpr ULONG kBgStopOid = 0xE4400078;
  AddPeer(1, 6);
  BecomeDevice();
  ListenAndDiscoverInTheBackground();
  size_t passes = 0, listening = 0;
  Live(&passes, &listening);
  ASSERT_GE(passes, 3u) << "before D3";
  ASSERT_GT(listening, 0u) << "before D3";
  ieee80211_p2p_prot* const kept = P2pWfdDevice(device_)->P2pProtHandle;

  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(vk::ports_test::Logged(peer_, "System will retain power supply for WLAN."));
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(P2pWfdDevice(device_)->P2pProtHandle, kept) << "the engine object lived through the sleep";
  EXPECT_EQ(kept->listen_state, 2u);
  EXPECT_EQ(kept->listen_chan, 6);
  EXPECT_EQ(kept->listen_interval, 500);
  EXPECT_EQ(kept->listen_period, 200);
  EXPECT_EQ(P2pWfdDevice(device_)->BackgroundDiscoverActive, 1);
  Live(&passes, &listening);
  EXPECT_GE(passes, 3u) << "after D0";
  EXPECT_GT(listening, 0u) << "after D0";

  ASSERT_EQ(wdi_->Send(kBgStopOid, 1).status, NDIS_STATUS_SUCCESS);
  kernel::Settle();
  Live(&passes, &listening);
  EXPECT_EQ(passes, 0u) << "stopped";
  EXPECT_GT(listening, 0u) << "the listen state stays";

  // A second sleep: the listen state comes back again, the stopped background discovery does not.
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(P2pWfdDevice(device_)->BackgroundDiscoverActive, 0);
  Live(&passes, &listening);
  EXPECT_EQ(passes, 0u) << "after the second D0";
  EXPECT_GT(listening, 0u) << "after the second D0";
}

}  // namespace
