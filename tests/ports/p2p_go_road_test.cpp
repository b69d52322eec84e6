// The group-owner road against the simulated world: the platform's start-AP task on a group-owner port starts an
// autonomous group; a Wi-Fi Direct device of the air finds it (its beacons and the probe responses to its P2P probe
// requests carry the P2P element of a group owner), joins it as a client with WPA2 (the platform's authenticator
// runs the 4-way handshake); data crosses the air protected both ways; the client leaves cleanly and the platform
// stops the group.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/kernel/sim_control.h"
#include "sim/air/p2p_peer.h"
#include "tests/ports/soft_ap_fixture.h"
#include "umac/core/crypto.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot_go.h"

namespace {

namespace air = vk::air;
namespace kernel = vk::kernel;
using vk::ports_test::kDisassociation;
using vk::ports_test::kStartApComplete;
using vk::ports_test::kStopApComplete;
using vk::ports_test::SoftApFixture;

const char kGroupSsid[] = "DIRECT-vk-owner";
const char kPassphrase[] = "wifi direct group key";

// The body of the first P2P element of a management frame (its elements behind `fixed` octets); empty when none.
air::Bytes P2pElementOf(const air::Bytes& mpdu, size_t fixed) {
  auto v = air::ParseFrame(mpdu);
  if (!v || v->body_len < fixed) return {};
  auto elements = air::ParseElements(v->body + fixed, v->body_len - fixed);
  if (!elements) return {};
  for (const air::Element& e : *elements)
    if (e.id == 221 && e.len >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A && e.data[3] == 0x09)
      return air::Bytes(e.data, e.data + e.len);
  return {};
}

// The group capability of a P2P element body's P2P Capability attribute, or -1 when it has none.
int GroupCapability(const air::Bytes& p2p) {
  size_t a = 4;
  while (p2p.size() >= a + 3) {
    const size_t len = p2p[a + 1] | p2p[a + 2] << 8;
    if (p2p.size() - a - 3 < len) break;
    if (p2p[a] == 2 && len >= 2) return p2p[a + 4];
    a += 3 + len;
  }
  return -1;
}

class P2pGoRoad : public SoftApFixture {
 protected:
  void SetUp() override {
    SoftApFixture::SetUp();
    // The platform's Wi-Fi Direct device port (on the device address), whose engine the group owner's object comes
    // from; then the group-owner port takes the access point's place for the group the device owns.
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = WDI_OPERATION_MODE_P2P_DEVICE;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status, NDIS_STATUS_SUCCESS);
    ASSERT_NE(Adapter()->PortList[kDevicePort], nullptr);
    WDI_U32_PARAMETER mode{0, WDI_OPERATION_MODE_P2P_DEVICE};
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, kDevicePort, &mode).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(((PMP_PORT)Adapter()->PortList[kDevicePort])->PortType, WFDDEV_PORT);
    vk::ports_test::RemovePort(Adapter(), ap_);
    ap_ = nullptr;
    ap_ = vk::ports_test::AddGroupOwner(Adapter(), kApPort);
    ASSERT_NE(ap_, nullptr);
    ASSERT_EQ(ap_->PortType, WFDGO_PORT);
    air::P2pPeerConfig c;
    c.name = c.device_name = "joiner";
    c.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, 0x07};
    device_ = std::make_unique<air::P2pPeer>(peer_.world().air(), c);
  }
  void TearDown() override {
    device_.reset();
    // The group owner goes before the device port its object came from.
    if (ap_ != nullptr) vk::ports_test::RemovePort(Adapter(), ap_);
    ap_ = nullptr;
    Run(20);
    if (Adapter()->PortList[kDevicePort] != nullptr) {
      WDI_DELETE_PORT_PARAMETERS del{0, kDevicePort};
      wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    }
    SoftApFixture::TearDown();
  }
  static constexpr USHORT kDevicePort = 2;
  ieee80211_p2p_go* Go() { return static_cast<ieee80211_p2p_go*>(ap_->Vap->iv_p2p_object); }
  // The group starts: the start-AP task completes with success and the group's beacons go out.
  void StartGroup() {
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
    dp_->ResumeReceive();
    // The platform advertises the group owner first: the device's description and the group's capability, from
    // which the group's P2P element is built.
    constexpr ULONG kAdvertisementOid = 0xE4400059;
    UCHAR name[] = {'v', 'k'};
    WDI_ADVERTISEMENT_PARAMETERS ad{};
    ad.Present = 0x0E;  // device info, device capability, group-owner capability
    ad.DeviceInfo = {0, {}, 0x0188, {10, {0x00, 0x50, 0xF2, 0x04}, 5}, name, sizeof(name)};
    std::memcpy(ad.DeviceInfo.DeviceAddress, Adapter()->DeviceMacAddress, 6);
    ad.DeviceCapability = {0, 0x25, 0};
    ad.GroupOwnerCapability = {0, 0x0B, 4};  // group owner, persistent group, intra-BSS distribution
    ASSERT_EQ(wdi_->SendMessage(kAdvertisementOid, kApPort, &ad).status, NDIS_STATUS_SUCCESS);
    // A protected group: the platform excludes unencrypted data, as it does for a group it owns.
    ASSERT_EQ(StartWpa2Ap(kApPort, kGroupSsid, 100, WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED, 0, 1),
              NDIS_STATUS_SUCCESS);
    RunUntilCount(kStartApComplete, 1, 2000);
    auto started = Seen(kStartApComplete);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0].header.Status, NDIS_STATUS_SUCCESS);
    ASSERT_NE(ChannelNumber(), 0u);
    ASSERT_NE(Go(), nullptr) << "the group-owner port runs the engine's group-owner object";
    ASSERT_NE(ap_->Vap->iv_flags & IEEE80211_F_DROPUNENC, 0u) << "the group drops unencrypted data";
  }
  // The device of the air joins the group as a client: it probes for it, associates, the platform accepts and its
  // authenticator runs the 4-way handshake.
  air::Station& Join() {
    const air::Mac iface = {0x02, 0x00, 0x00, 0x00, 0xD1, 0x07};
    air::Station& s = device_->BecomeClient(iface, kPassphrase, air::Channel::Of((uint8_t)ChannelNumber()));
    const air::Bytes rsne = GroupRsne();
    authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
        *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kGroupSsid, kPassphrase, air::kAkmPsk, rsne},
        vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
    air::Bytes ies = Associate(s, kGroupSsid);
    EXPECT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()))
        << ::testing::PrintToString(authenticator_->events());
    for (int i = 0;
         i < 100 && !(s.state() == air::Station::State::Connected && authenticator_->Authorized(s.address())); i++)
      Run(10);
    return s;
  }
  // The RSNE of the group's beacons.
  air::Bytes GroupRsne() {
    auto beacons = Beacons();
    if (beacons.empty()) return {};
    auto v = air::ParseFrame(beacons.back());
    auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
    const air::Element* rsn = elements ? air::FindElement(*elements, 48) : nullptr;
    return rsn != nullptr ? air::Bytes(rsn->data - 2, rsn->data + rsn->len) : air::Bytes{};
  }
  // Probe responses of the group to `to` so far.
  std::vector<air::Bytes> ProbeResponsesTo(const air::Mac& to) {
    std::vector<air::Bytes> out;
    for (const auto& r : peer_.world().air().History()) {
      auto v = air::ParseFrame(r.mpdu);
      if (v && v->type == air::kMgmt && v->subtype == 5 && v->a2 == Bssid() && v->a1 == to) out.push_back(r.mpdu);
    }
    return out;
  }

  size_t ProbeRequestsFrom(const air::Mac& from) {
    size_t n = 0;
    for (const auto& r : peer_.world().air().History()) {
      auto v = air::ParseFrame(r.mpdu);
      if (v && v->type == air::kMgmt && v->subtype == air::kProbeReq && v->a2 == from) n++;
    }
    return n;
  }

  std::unique_ptr<air::P2pPeer> device_;
};

TEST_F(P2pGoRoad, ADeviceFindsTheGroupJoinsWithWpa2AndExchangesDataUntilTheGroupStops) {
  StartGroup();
  Run(300);
  // The group's beacons carry the RSNE and the P2P element of a group owner.
  auto beacons = Beacons();
  ASSERT_GE(beacons.size(), 2u);
  const air::Bytes p2p = P2pElementOf(beacons.back(), 12);
  ASSERT_FALSE(p2p.empty()) << "the beacon's P2P element";
  EXPECT_EQ(GroupCapability(p2p) & 0x01, 0x01) << "P2P Group Owner bit";
  ASSERT_FALSE(GroupRsne().empty());

  air::Station& client = Join();
  ASSERT_EQ(client.state(), air::Station::State::Connected)
      << client.Failure() << ::testing::PrintToString(client.Events())
      << ::testing::PrintToString(authenticator_->events());
  EXPECT_TRUE(authenticator_->Authorized(client.address()));
  // The client's P2P probe requests were answered once each, by the group owner with the group's P2P element (the
  // firmware's probe-response template, without it, is for the others); the association request's P2P element made
  // the station a P2P client of the group.
  auto responses = ProbeResponsesTo(client.address());
  ASSERT_FALSE(responses.empty());
  EXPECT_LE(responses.size(), ProbeRequestsFrom(client.address())) << "one answer per probe request";
  for (const air::Bytes& response : responses) {
    const air::Bytes answer = P2pElementOf(response, 12);
    ASSERT_FALSE(answer.empty()) << "the probe response's P2P element";
    EXPECT_EQ(GroupCapability(answer) & 0x01, 0x01);
  }
  ieee80211_node* ni = ieee80211_find_node(&ap_->Vap->iv_ic->ic_sta, client.address().data());
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_p2p_client, 1);
  ieee80211_free_node(ni);
  // The group's member list holds the client with the device description of its association request.
  const p2p_prot_go_member* member = Go()->prot_go->members;
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(std::memcmp(member->if_addr, client.address().data(), 6), 0);
  ASSERT_GE(member->info_len, 6u);
  EXPECT_EQ(std::memcmp(member->info, device_->config().device_address.data(), 6), 0);

  // Data both ways, protected on the air.
  ExchangeData(client, true);

  // The client leaves: the platform hears of it once.
  device_->LeaveGroup();
  Run(50);
  EXPECT_EQ(Seen(kDisassociation).size(), 1u);
  EXPECT_EQ(Go()->prot_go->members, nullptr) << "the client left the group's member list";
  authenticator_->StationLeft({0x02, 0x00, 0x00, 0x00, 0xD1, 0x07});

  // The platform stops the group: completed with 0, no beacon any more.
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  auto stopped = Seen(kStopApComplete);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].header.Status, NDIS_STATUS_SUCCESS);
  const size_t before = Beacons().size();
  Run(500);
  EXPECT_EQ(Beacons().size(), before);
}

}  // namespace
