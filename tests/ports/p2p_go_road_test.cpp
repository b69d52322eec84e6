// The group-owner road against the simulated world: the platform's start-AP task on a group-owner port starts an
// autonomous group; a Wi-Fi Direct device of the air finds it (its beacons and the probe responses to its P2P probe
// requests carry the P2P element of a group owner), joins it as a client with WPA2 (the platform's authenticator
// runs the 4-way handshake); data crosses the air protected both ways; the client leaves cleanly and the platform
// stops the group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "offload/target_failure.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/p2p_peer.h"
#include "tests/ports/p2p_invitation.h"
#include "ports/wfd_device.h"
#include "tests/ports/soft_ap_fixture.h"
#include "umac/core/crypto.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_go.h"
#include "wdi/wdi_control.h"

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

// The notice-of-absence attribute (whole) among the P2P attributes of a beacon; empty when none.
air::Bytes NoaAttributeOf(const air::Bytes& beacon) {
  auto v = air::ParseFrame(beacon);
  auto elements = v ? air::ParseElements(v->body + 12, v->body_len - 12) : std::nullopt;
  if (!elements) return {};
  air::Bytes attrs;
  for (const air::Element& e : *elements)
    if (e.id == 221 && e.len >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A && e.data[3] == 0x09)
      attrs.insert(attrs.end(), e.data + 4, e.data + e.len);
  for (size_t a = 0; a + 3 <= attrs.size();) {
    const size_t len = attrs[a + 1] | attrs[a + 2] << 8;
    if (attrs.size() - a - 3 < len) break;
    if (attrs[a] == 12) return air::Bytes(attrs.begin() + (ptrdiff_t)a, attrs.begin() + (ptrdiff_t)(a + 3 + len));
    a += 3 + len;
  }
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
  using SoftApFixture::SoftApFixture;
  // A group owner's start follows the operating channel the engine preferred last for half a minute.
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"WfdPreferChanTimeout", 30);
  }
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
    // The device's data-path port is no port record: the port layer's lookups on the way must not meet it.
    if (deviceDataPath_) Adapter()->PortList[kDeviceDataPath] = nullptr;
    if (Adapter()->PortList[kDevicePort] != nullptr) {
      WDI_DELETE_PORT_PARAMETERS del{0, kDevicePort};
      wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    }
    if (deviceDataPath_) {
      dp_->DeletePort(kDeviceDataPath);
      kernel::Settle();
    }
    SoftApFixture::TearDown();
  }
  static constexpr USHORT kDevicePort = 2;
  static constexpr ULONG kDeviceDataPath = 3;
  // The device's vap on a data-path port of its own in a free slot, through which its action frames reach the
  // firmware (the data path does not read the port records themselves).
  void AttachDeviceDataPath() {
    ASSERT_NE(dp_->AddPort(kDeviceDataPath, ((PMP_PORT)Adapter()->PortList[kDevicePort])->Vap), nullptr);
    deviceDataPath_ = true;
  }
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
  // After the vaps went (power cut, firmware recovery): the device port has its engine again, the group owner its
  // vap and an object made from that engine, and its group starts, beacons and stops.
  void ExpectBothPortsBackWithARunningGroup() {
    auto* dev = (PMP_PORT)Adapter()->PortList[kDevicePort];
    ASSERT_NE(P2pWfdDevice(dev)->P2pProtHandle, nullptr);
    ASSERT_NE(ap_->Vap, nullptr) << "the group owner did not come back";
    ASSERT_NE(Go(), nullptr);
    EXPECT_EQ(Go()->p2p_device, wlan_p2p_prot_get_p2p_device(P2pWfdDevice(dev)->P2pProtHandle));
    StartGroup();
    const size_t beacons = Beacons().size();
    Run(300);
    EXPECT_GT(Beacons().size(), beacons);
    ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
    Run(50);
  }
  // The owner that did not come back has no vap for a group: its start is refused, not run on the missing vap.
  void ExpectTheGroupsStartRefused() {
    const size_t completions = Seen(kStartApComplete).size();
    EXPECT_EQ(StartWpa2Ap(kApPort, kGroupSsid, 100, WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED, 0, 1),
              (NDIS_STATUS)0xC0000184);
    const auto refused = Seen(kStartApComplete);
    ASSERT_EQ(refused.size(), completions + 1);
    EXPECT_EQ(refused.back().header.Status, (NDIS_STATUS)0xC0000184);
    EXPECT_EQ(ap_->Vap, nullptr);
  }
  // The device of the air joins the group as a client: it probes for it, associates, the platform accepts and its
  // authenticator runs the 4-way handshake.
  air::Station& Join() {
    const air::Mac iface = {0x02, 0x00, 0x00, 0x00, 0xD1, 0x07};
    air::Station& s = device_->BecomeClient(iface, kPassphrase, air::Channel::Of((uint8_t)ChannelNumber()));
    Authorize(s, Associate(s, kGroupSsid));
    return s;
  }
  // The platform's authenticator for the group takes the client whose association request had the elements `ies`
  // and runs the 4-way handshake with it.
  void Authorize(air::Station& s, const air::Bytes& ies) {
    const air::Bytes rsne = GroupRsne();
    authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
        *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kGroupSsid, kPassphrase, air::kAkmPsk, rsne},
        vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
    EXPECT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()))
        << ::testing::PrintToString(authenticator_->events());
    for (int i = 0;
         i < 100 && !(s.state() == air::Station::State::Connected && authenticator_->Authorized(s.address())); i++)
      Run(10);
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

  // The platform's group-owner power-save requests (the driver's private OIDs in an IHV request on the group
  // owner's port): opportunistic power save, CTWindow, and a NoA schedule entry of iterations, start offset after
  // the next beacon (ms) and duration (ms).
  NDIS_STATUS GoPowerSave(ULONG oid, const std::vector<ULONG>& values) {
    constexpr ULONG kSet = 1;
    std::vector<uint8_t> block(24 + 4 * values.size(), 0);
    std::memcpy(block.data(), &kSet, 4);
    std::memcpy(block.data() + 4, &oid, 4);
    std::memcpy(block.data() + 24, values.data(), 4 * values.size());
    return wdi_->Send(OID_WDI_IHV_REQUEST, kApPort, vk::ports_test::IhvRequestBody(block), false, 256).status;
  }
  NDIS_STATUS SetNoa(ULONG iterations, ULONG offset_ms, ULONG duration_ms) {
    return GoPowerSave(0xFFA50006, {iterations, offset_ms, duration_ms, 0});
  }
  // The group owner's vdev in the firmware.
  vk::firmware::WmiVdev GoVdev() {
    for (const auto& [id, v] : peer_.world().wmi().Vdevs())
      if (v.type == 1 && std::memcmp(v.mac, ap_->Vap->iv_myaddr, 6) == 0) return v;
    ADD_FAILURE() << "no group-owner vdev";
    return {};
  }
  // The notice of absence of the group's last beacon on the air.
  std::optional<air::NoticeOfAbsence> BeaconNoa() {
    auto beacons = Beacons();
    if (beacons.empty()) return std::nullopt;
    auto v = air::ParseFrame(beacons.back());
    auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
    return elements ? air::FindNoticeOfAbsence(*elements) : std::nullopt;
  }

  void NoticeOfAbsenceLeg() {
    StartGroup();
    Run(300);
    air::Station& client = Join();
    ASSERT_EQ(client.state(), air::Station::State::Connected) << client.Failure();

    // 255 absences of 40 ms, 10 ms after every beacon (interval 100 TU).
    ASSERT_EQ(SetNoa(255, 10, 40), NDIS_STATUS_SUCCESS);
    Run(400);
    const vk::firmware::WmiVdev fw = GoVdev();
    ASSERT_EQ(fw.go_noa.size(), 1u) << "the firmware runs the schedule";
    const air::NoticeOfAbsence want = fw.go_noa[0];
    EXPECT_EQ(want.count, 255);
    EXPECT_EQ(want.duration_us, 40000u);
    EXPECT_EQ(want.interval_us, 102400u);
    EXPECT_NE(want.index, 0);
    // The owner's object keeps the attribute of the firmware's report: id 12, index, CTWindow, one descriptor.
    ASSERT_EQ(Go()->noa_attr_len, 18u);
    EXPECT_EQ(Go()->noa_attr[0], 12);
    EXPECT_EQ(Go()->noa_attr[3], want.index);
    uint32_t start = 0;
    std::memcpy(&start, Go()->noa_attr + 14, 4);
    EXPECT_EQ(start, want.start_us);

    auto same = [&](const std::optional<air::NoticeOfAbsence>& got) {
      return got && got->index == want.index && got->count == want.count && got->duration_us == want.duration_us &&
             got->interval_us == want.interval_us && got->start_us == want.start_us;
    };
    EXPECT_TRUE(same(BeaconNoa())) << "the group's beacons carry the notice";
    // A P2P device probing the group hears the notice in the probe response.
    air::StationConfig pc;
    pc.address = {0x02, 0x00, 0x00, 0x00, 0xD2, 0x07};
    pc.channel = air::Channel::Of((uint8_t)ChannelNumber());
    pc.extra_elements = {221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00};
    air::Station prober(peer_.world().air(), pc);
    auto probe_noa = [&]() -> std::optional<air::NoticeOfAbsence> {
      const size_t seen = ProbeResponsesTo(pc.address).size();
      prober.Probe("");
      Run(100);
      const auto responses = ProbeResponsesTo(pc.address);
      for (size_t i = seen; i < responses.size(); i++) {
        const air::Bytes& r = responses[i];
        auto v = air::ParseFrame(r);
        auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
        if (elements && !P2pElementOf(r, 12).empty()) return air::FindNoticeOfAbsence(*elements);
      }
      return std::nullopt;
    };
    EXPECT_TRUE(same(probe_noa())) << "the probe response carries the notice";

    // Data both ways, a frame every 20 ms over two intervals: some fall into absences, all arrive.
    dp_->ClearReceived();
    const size_t before = client.Received().size();
    const air::Bytes hello = {'n', 'o', 'a'};
    constexpr int kFrames = 12;
    for (int k = 0; k < kFrames; k++) {
      client.SendData(0x88B5, hello);
      air::Bytes down = air::DataHeader(false, 0, client.address(), Bssid(), Bssid(), 0, air::kFcFromDs);
      air::Bytes body = air::LlcSnap(0x88B5, hello);
      down.insert(down.end(), body.begin(), body.end());
      ASSERT_EQ(dp_->Queue(kApPort, down.data(), down.size()), NDIS_STATUS_SUCCESS);
      dp_->Send();
      Run(20);
    }
    Run(200);
    ASSERT_TRUE(dp_->WaitReleased());
    size_t up = 0;
    for (const auto& f : dp_->Received()) {
      auto v = air::ParseFrame(f.bytes);
      up += f.port == kApPort && v && v->a2 == client.address();
    }
    EXPECT_EQ(up, (size_t)kFrames);
    EXPECT_EQ(client.Received().size(), before + kFrames);
    EXPECT_GT(client.FramesDeferredForAbsence(), 0u) << "the client waited for the owner";
    EXPECT_GT(peer_.world().wmi().frames_held_for_absence(), 0u) << "the owner's frames waited for its return";

    // The platform clears the schedule (an entry without duration): no notice any more.
    ASSERT_EQ(SetNoa(0, 0, 0), NDIS_STATUS_SUCCESS);
    Run(300);
    EXPECT_TRUE(GoVdev().go_noa.empty());
    EXPECT_EQ(Go()->noa_attr_len, 0u);
    EXPECT_FALSE(BeaconNoa().has_value());
    EXPECT_FALSE(probe_noa().has_value());
    EXPECT_TRUE(NoaAttributeOf(Beacons().back()).empty());

    // Opportunistic power save with a CTWindow of 10 TU: a notice without descriptors (the attribute's second octet:
    // CTWindow, bit 7 opportunistic power save); both off again: none.
    ASSERT_EQ(GoPowerSave(0xFFA50005, {10}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(GoPowerSave(0xFFA50004, {1}), NDIS_STATUS_SUCCESS);
    Run(300);
    const air::Bytes oppps = NoaAttributeOf(Beacons().back());
    ASSERT_EQ(oppps.size(), 5u);
    EXPECT_EQ(oppps[4], 0x8A);
    EXPECT_EQ(Go()->noa_attr_len, 5u);
    EXPECT_EQ(Go()->noa_attr[4], 0x8A);
    ASSERT_EQ(GoPowerSave(0xFFA50004, {0}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(GoPowerSave(0xFFA50005, {0}), NDIS_STATUS_SUCCESS);
    Run(300);
    EXPECT_TRUE(NoaAttributeOf(Beacons().back()).empty());
    EXPECT_EQ(Go()->noa_attr_len, 0u);
    EXPECT_TRUE(peer_.world().wmi().Errors().empty()) << ::testing::PrintToString(peer_.world().wmi().Errors());
  }

  std::unique_ptr<air::P2pPeer> device_;
  bool deviceDataPath_ = false;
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

// The device port's engine goes while the group owner's group does not run (the platform turns the device port into
// a station and back): the owner must not keep the engine that went. Its group then starts and a P2P device probes it
// for a service the owner does not advertise, which sends the owner to the device's services: it asks the device's
// new engine and answers.
TEST_F(P2pGoRoad, AnIdleOwnerFollowsTheDeviceEngineThroughAModeChangeAndAnswersServiceProbes) {
  for (ULONG m : {WDI_OPERATION_MODE_STA, WDI_OPERATION_MODE_P2P_DEVICE}) {
    WDI_U32_PARAMETER mode{0, m};
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, kDevicePort, &mode).status, NDIS_STATUS_SUCCESS);
  }
  auto* dev = (PMP_PORT)Adapter()->PortList[kDevicePort];
  ASSERT_EQ(dev->PortType, WFDDEV_PORT);
  ASSERT_NE(P2pWfdDevice(dev)->P2pProtHandle, nullptr);
  StartGroup();
  EXPECT_EQ(Go()->p2p_device, wlan_p2p_prot_get_p2p_device(P2pWfdDevice(dev)->P2pProtHandle));
  Run(300);

  air::StationConfig pc;
  pc.address = {0x02, 0x00, 0x00, 0x00, 0xD3, 0x07};
  pc.channel = air::Channel::Of((uint8_t)ChannelNumber());
  // A P2P element with the device's capability and the hash of a service nobody advertises.
  pc.extra_elements = {221, 18, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00, 21, 6, 0, 1, 2, 3, 4, 5, 6};
  air::Station prober(peer_.world().air(), pc);
  prober.Probe("");
  Run(100);
  EXPECT_FALSE(ProbeResponsesTo(pc.address).empty());
}

// The owner's probe-response template goes with its group: once the platform has stopped the group and turned the
// owner's port into a station, probe requests on the group's channel (a P2P device's and a plain station's, for any
// network and for the group's name) get no answer in the group's name, and no vdev of the firmware keeps it.
TEST_F(P2pGoRoad, TheOwnersProbeResponseTemplateGoesWithItsGroupWhenThePortBecomesAStation) {
  StartGroup();
  Run(300);
  const air::Mac group = Bssid();
  const uint8_t channel = (uint8_t)ChannelNumber();
  struct Prober {
    uint8_t last;
    bool p2p;
  };
  std::vector<std::unique_ptr<air::Station>> probers;
  for (Prober p : {Prober{0xE1, true}, Prober{0xE2, false}}) {
    air::StationConfig pc;
    pc.address = {0x02, 0x00, 0x00, 0x00, p.last, 0x07};
    pc.channel = air::Channel::Of(channel);
    if (p.p2p) pc.extra_elements = {221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00};
    probers.push_back(std::make_unique<air::Station>(peer_.world().air(), pc));
  }
  // Answers in the group's name to each prober, after each probes for any network and for the group.
  auto answers = [&] {
    std::vector<size_t> n;
    for (auto& prober : probers) {
      prober->Probe("");
      prober->Probe(kGroupSsid);
      Run(100);
      size_t k = 0;
      for (const auto& r : peer_.world().air().History()) {
        auto v = air::ParseFrame(r.mpdu);
        k += v && v->type == air::kMgmt && v->subtype == 5 && v->a2 == group && v->a1 == prober->address();
      }
      n.push_back(k);
    }
    return n;
  };
  const std::vector<size_t> running = answers();
  ASSERT_GT(running[0], 0u) << "the group answers a P2P device";
  ASSERT_GT(running[1], 0u) << "the group answers a station";

  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  WDI_U32_PARAMETER mode{0, WDI_OPERATION_MODE_STA};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, kApPort, &mode).status, NDIS_STATUS_SUCCESS);
  ap_ = (PMP_PORT)Adapter()->PortList[kApPort];
  ASSERT_NE(ap_, nullptr);
  ASSERT_EQ(ap_->PortType, EXTSTA_PORT);
  Run(300);
  ASSERT_EQ(peer_.world().wmi().tuned_freq(), air::Channel::Of(channel).FrequencyMhz())
      << "the radio still hears the group's channel";
  EXPECT_EQ(answers(), running) << "an answer in the name of the group that stopped";
  for (const auto& [id, v] : peer_.world().wmi().Vdevs()) {
    EXPECT_TRUE(v.prb_tmpl.empty()) << "vdev " << id << " of type " << v.type << " keeps a probe-response template";
    EXPECT_FALSE(v.type == 1 && v.up) << "vdev " << id << " is still an access point that is up";
  }
}

// D3 with the power cut, then D0. The group owner's port (slot 1) gets its object from the device port's P2P object
// (slot 2): the device port comes back first, then the owner, and D0 reports success. Without a device port the
// owner cannot come back: the other ports still do, and D0 reports the failure.
TEST_F(P2pGoRoad, TheWifiDirectPortsComeBackFromD3WhateverTheirSlotsAndAFailedOneIsReported) {
  for (const bool withDevice : {true, false}) {
    SCOPED_TRACE(withDevice);
    if (!withDevice) {
      WDI_DELETE_PORT_PARAMETERS del{0, kDevicePort};
      ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
      ASSERT_EQ(Adapter()->PortList[kDevicePort], nullptr);
    }
    peer_.Pause();
    WDI_SET_POWER_STATE_PARAMETERS power{};
    power.PowerState = MP_DEVICE_POWER_D3;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(vk::ports_test::Logged(peer_, "System will cut off the power supply for WLAN."));
    ASSERT_EQ(ap_->Vap, nullptr);
    power.PowerState = MP_DEVICE_POWER_D0;
    const NDIS_STATUS d0 = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_NE(((PMP_PORT)Adapter()->PortList[0])->Vap, nullptr) << "the station came back";
    if (withDevice) {
      EXPECT_EQ(d0, NDIS_STATUS_SUCCESS);
      EXPECT_FALSE(vk::ports_test::Logged(peer_, "Failed to resume port"));
      ExpectBothPortsBackWithARunningGroup();
    } else {
      EXPECT_NE(d0, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(ap_->Vap, nullptr);
      EXPECT_TRUE(vk::ports_test::Logged(peer_, "Failed to resume port1"));
      ExpectTheGroupsStartRefused();
    }
  }
}

class P2pGoRecoveryRoad : public vk::ports_test::WithTargetRecovery<P2pGoRoad> {};

// The firmware asserts and the driver recovers it: as after D3, the group owner's port (slot 1) comes back only once
// the device port (slot 2) has its engine again, and its group starts and beacons.
TEST_F(P2pGoRecoveryRoad, TheGroupOwnerInALowerSlotThanTheDevicePortComesBackFromARecovery) {
  ol_target_failure_forget();  // no earlier assertion counts as a repeat of this one
  AssertFirmwareAndRecover(0x1234);
  ASSERT_EQ(peer_.world().boots(), 2u);
  EXPECT_TRUE(peer_.BugChecks().empty());
  EXPECT_FALSE(vk::ports_test::Logged(peer_, "wlan_p2p_GO_create returns error"));
  ExpectBothPortsBackWithARunningGroup();
}

// A recovery in which a port cannot come back: without the device port the group owner's port (slot 1) has no
// engine to make its object from. As after D3, the other ports come back, the failure is logged, the owner is left
// without a vap (its group's start refused) and the platform hears that the adapter is not whole: the
// firmware-stalled indication, after which it resets the device.
TEST_F(P2pGoRecoveryRoad, AGroupOwnerThatCannotComeBackFromARecoveryIsReportedAndNotUsed) {
  WDI_DELETE_PORT_PARAMETERS del{0, kDevicePort};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Adapter()->PortList[kDevicePort], nullptr);
  ol_target_failure_forget();
  AssertFirmwareAndRecover(0x1234);
  ASSERT_EQ(peer_.world().boots(), 2u);
  EXPECT_TRUE(peer_.BugChecks().empty());
  EXPECT_NE(((PMP_PORT)Adapter()->PortList[0])->Vap, nullptr) << "the station came back";
  EXPECT_EQ(ap_->Vap, nullptr);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "Failed to resume port1"));
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED), 1u);
  ExpectTheGroupsStartRefused();
}

// A persistent group re-formed by invitation. The device of the air was the group's client before and kept the
// group's passphrase. The platform's device port invites it back to the group it owns (the group's ID, BSSID and
// operating channel); the device accepts; the platform starts the group again with its saved SSID and passphrase,
// on the channel the invitation named; the device finds the group there, joins it with WPA2 and data flows.
TEST_F(P2pGoRoad, AnInvitationReformsThePersistentGroupAndItsClientRejoinsWithWpa2) {
  air::P2pPeerConfig c = device_->config();
  device_.reset();
  c.persistent_ssid = kGroupSsid;
  c.persistent_passphrase = kPassphrase;
  c.interface_address = {0x02, 0x00, 0x00, 0x00, 0xD1, 0x07};
  device_ = std::make_unique<air::P2pPeer>(peer_.world().air(), c);
  constexpr UCHAR kChannel = 11;
  AttachDeviceDataPath();
  PMP_PORT dev = (PMP_PORT)Adapter()->PortList[kDevicePort];

  std::string ssid = kGroupSsid;
  auto inv = vk::ports_test::PersistentGroupInvitation(c, 4, dev->Vap->iv_myaddr, ssid);
  inv.Invitation.Present = (1u << 3) | (1u << 4);  // the group's BSSID and operating channel
  std::memcpy(inv.Invitation.GroupBssid, ap_->Vap->iv_myaddr, 6);
  inv.Invitation.OperatingChannel.OperatingClass = 81;
  inv.Invitation.OperatingChannel.ChannelNumber = kChannel;
  std::memcpy(inv.Invitation.OperatingChannel.CountryString, "US\x04", 3);
  const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, kDevicePort, &inv);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntilCount(NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, 1, 3000);
  const auto sent = Seen(NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.Status, NDIS_STATUS_SUCCESS);
  // The platform hears the device's acceptance: an Invitation Response with status 0.
  const auto heard = Seen(NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED);
  ASSERT_EQ(heard.size(), 1u);
  WDI_P2P_ACTION_FRAME_RECEIVED_PARAMETERS resp{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, (ULONG)heard[0].body.size(),
                            heard[0].body.data(), &vk::host::WdiPeerAllocator, &resp),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(resp.FrameType, 5);
  EXPECT_EQ(resp.DialogToken, 4);
  const auto status = air::FindP2pAttribute(resp.Ies, resp.IesLength, 0);
  ASSERT_TRUE(status.has_value() && !status->empty());
  EXPECT_EQ((*status)[0], 0) << "accepted";
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_ACTION_FRAME_RECEIVED, &vk::host::WdiPeerAllocator, &resp);

  // The platform re-starts the group it owns: its beacons go out on the channel of the invitation.
  StartGroup();
  EXPECT_EQ(ChannelNumber(), kChannel);
  // The device finds the group and associates on its own; the platform accepts it and runs the 4-way handshake.
  RunUntilCount(vk::ports_test::kAssocRequestReceived, 1, 3000);
  ASSERT_EQ(Count(vk::ports_test::kAssocRequestReceived), 1u);
  air::Station* client = device_->client();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->address(), c.interface_address);
  const air::Bytes ies = Accept(client->address());
  RunUntilCount(vk::ports_test::kAssocResponseComplete, 1, 500);
  Authorize(*client, ies);
  ASSERT_EQ(client->state(), air::Station::State::Connected) << client->Failure();
  EXPECT_TRUE(authenticator_->Authorized(client->address()));
  ExchangeData(*client, true);
}

// Notice of absence: the platform's schedule reaches the firmware through the group owner's object; the notice the
// firmware reports (its index, count, duration, interval and start in the firmware's TSF) is what the group's
// beacons and the probe responses to P2P probe requests carry; the client keeps its frames while the owner is away
// and the firmware keeps the owner's; data still flows both ways; clearing the schedule takes the notice away.
TEST_F(P2pGoRoad, TheOwnersNoticeOfAbsenceIsAdvertisedHonouredAndCleared) { NoticeOfAbsenceLeg(); }

// Without the beacon-offload service the host builds every beacon: the notice comes in the software beacon alert's
// NoA record and the owner's object puts it into the beacon's P2P element itself.
class P2pGoRoadAlertMode : public P2pGoRoad {
 protected:
  P2pGoRoadAlertMode() : P2pGoRoad(vk::ports_test::WithoutBeaconOffload()) {}
};

TEST_F(P2pGoRoadAlertMode, TheOwnersNoticeOfAbsenceIsAdvertisedHonouredAndCleared) {
  NoticeOfAbsenceLeg();
  EXPECT_GT(peer_.world().wmi().swba_events(), 0u) << "the beacons were the host's";
}

// The beacon template of a group owner is sent with the length of its beacon P2P element, which the firmware adds to
// the template: the template sender counts it against the target's room. A plain soft AP has none.
size_t LastTemplateExtra(vk::host::PlatformPeer& peer, ieee80211_vap* vap) {
  const std::string lines =
      vk::ports_test::LinesWith(peer, "wmi_unified_bcn_tmpl_send:vap-" + std::to_string(vap->iv_unit) + " (");
  const size_t comma = lines.rfind(',');
  return comma == std::string::npos ? SIZE_MAX : std::stoul(lines.substr(comma + 1));
}

TEST_F(P2pGoRoad, TheOwnersBeaconTemplateCountsItsP2pElement) {
  StartGroup();
  Run(300);
  const size_t element = GoVdev().p2p_beacon_ie.size();
  ASSERT_GT(element, 0u);
  EXPECT_EQ(wlan_p2p_get_bcn_param(Go()), element);
  EXPECT_EQ(LastTemplateExtra(peer_, ap_->Vap), element);
  EXPECT_EQ(wlan_p2p_get_bcn_param(nullptr), 0u);
}

class PlainSoftAp : public SoftApFixture {
 protected:
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
};

TEST_F(PlainSoftAp, ItsBeaconTemplateHasNoP2pElementToCount) {
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();
  ASSERT_EQ(StartWpa2Ap(kApPort, "plain-ap", 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 2000);
  Run(300);
  EXPECT_EQ(ieee80211_vap_get_p2p_go(ap_->Vap), nullptr);
  EXPECT_EQ(LastTemplateExtra(peer_, ap_->Vap), 0u);
}

}  // namespace

