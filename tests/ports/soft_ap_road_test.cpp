// The soft-AP road on the real port: the platform's start-AP task starts a WPA2-PSK access point that beacons on
// the air, two stations of the simulated air authenticate and ask to associate, the platform accepts each through
// its association-response task, the platform's authenticator runs the 4-way handshake with each over the data path
// and plumbs the keys through the WDI key properties, data crosses the air protected both ways, a station leaves,
// and the platform's stop-AP task ends it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/adapter.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_security.h"
#include "sim/air/station.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_authenticator.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "tests/shell.h"
#include "tests/temp_dir.h"
#include "umac/core/vap.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;

constexpr ULONG kStartApComplete = 0x40050046u;
constexpr ULONG kAssocRequestReceived = 0x40050037u;
constexpr ULONG kAssocResponseComplete = 0x40050049u;
constexpr ULONG kDisassociation = 0x40050033u;
constexpr ULONG kStopApComplete = 0x40050047u;
constexpr USHORT kApPort = 1;
const char kSsid[] = "vk-softap";
const char kPassphrase[] = "hotspot passphrase";

class SoftApRoad : public vk::ports_test::WdiAdapter {
 protected:
  // The access point on its configured channel.
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  void SetUp() override {
    WdiAdapter::SetUp();
    ASSERT_NE(CreateStationPort(), nullptr);
    // No task of the platform makes a soft-AP port: it is given to the port base as its type.
    ap_ = vk::ports_test::AddPort(Adapter(), kApPort, EXTAP_PORT);
    ASSERT_NE(ap_, nullptr);
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    authenticator_.reset();
    stations_.clear();
    Run(20);
    if (ap_ != nullptr) vk::ports_test::RemovePort(Adapter(), ap_);
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    dp_->Stop();
    dp_->Deinitialize();
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    RunWorld(ms, 10, [this] {
      if (authenticator_) authenticator_->Poll();
    });
  }
  air::Mac Bssid() {
    air::Mac m;
    std::memcpy(m.data(), ap_->Vap->iv_myaddr, 6);
    return m;
  }
  // The indications of a code so far.
  std::vector<vk::host::WdiIndicationSeen> Seen(ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (const auto& i : wdi_->Indications())
      if (i.code == code) out.push_back(i);
    return out;
  }
  // Runs until `n` indications of the code came (at most `limit_ms`).
  void RunUntilCount(ULONG code, size_t n, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Count(code) < n; t += 10) Run(10);
  }
  // The platform's start-AP task for a WPA2-PSK network with CCMP both ways; what the task answered.
  NDIS_STATUS StartAp() {
    return StartWpa2Ap(kApPort, kSsid, 100, WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED, 0, 1);
  }
  // The platform's answer to the station's association request (the last one indicated for it): accepted, with
  // the device context handed back. The elements of the request (for the authenticator).
  air::Bytes Accept(const air::Mac& station) {
    air::Bytes ies;
    for (const auto& i : Seen(kAssocRequestReceived)) {
      WDI_ASSOCIATION_REQUEST_RECEIVED_PARAMETERS req{};
      if (WdiParseMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &req) != NDIS_STATUS_SUCCESS)
        continue;
      if (std::memcmp(req.PeerMacAddress, station.data(), 6) == 0) {
        const ULONG fixed = req.Reassociation ? 10 : 4;
        ies.assign(req.RequestFrame + std::min(fixed, req.RequestFrameLength), req.RequestFrame + req.RequestFrameLength);
        WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
        std::memcpy(answer.PeerMacAddress, station.data(), 6);
        answer.AcceptRequest = 1;
        answer.Reassociation = req.Reassociation;
        answer.Present = 0x4 | 0x10;  // the reassociation flag, the device context
        answer.DeviceContext = req.DeviceContext;
        answer.DeviceContextLength = req.DeviceContextLength;
        EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, kApPort, &answer).status,
                  NDIS_STATUS_SUCCESS);
      }
      WdiCleanupMessage(WDI_MSG_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, &vk::host::WdiPeerAllocator, &req);
    }
    return ies;
  }
  static air::Mac StationAddress(air::Station& s) { return s.address(); }
  air::Station& AddStation(uint8_t last) {
    air::StationConfig sc;
    sc.address = {0x02, 0x00, 0x00, 0x00, 0x5A, last};
    sc.passphrase = kPassphrase;
    sc.channel = air::Channel::Of(ChannelNumber());
    sc.mfp_capable = false;
    stations_.push_back(std::make_unique<air::Station>(peer_.world().air(), sc));
    return *stations_.back();
  }
  ULONG ChannelNumber() {
    ieee80211_channel* c = ap_->Vap->iv_bsschan;
    return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
  }
  // Beacons of the access point that crossed the air so far.
  std::vector<air::Bytes> Beacons() {
    std::vector<air::Bytes> out;
    const air::Mac bssid = Bssid();
    for (const auto& r : peer_.world().air().History()) {
      auto v = air::ParseFrame(r.mpdu);
      if (v && v->type == 0 && v->subtype == 8 && v->a2 == bssid) out.push_back(r.mpdu);
    }
    return out;
  }

  PMP_PORT ap_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::host::OsAuthenticator> authenticator_;
  std::vector<std::unique_ptr<air::Station>> stations_;
};

TEST_F(SoftApRoad, StationsJoinAProtectedSoftApAndExchangeDataUntilItStops) {
  vk::test::TempDir dir;
  const std::string capture = dir.File("softap.pcap");
  ASSERT_TRUE(peer_.world().air().OpenCapture(capture));
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();

  // The start: answered at once, completed once the BSS runs.
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 2000);
  auto started = Seen(kStartApComplete);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(started[0].header.PortId, kApPort);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0), AP_STATE_STARTED);
  EXPECT_EQ(Adapter()->SoftApOwnsBeacon, 1);
  EXPECT_EQ(Adapter()->BeaconOwnership, 1) << "handed back after the start";
  ASSERT_NE(ChannelNumber(), 0u);

  // Beacons on the air, every beacon interval, carrying the network's RSNE (PSK, CCMP both ways).
  Run(500);
  auto beacons = Beacons();
  ASSERT_GE(beacons.size(), 4u);
  auto view = air::ParseFrame(beacons[0]);
  ASSERT_TRUE(view.has_value());
  ASSERT_GE(view->body_len, 12u);
  auto elements = air::ParseElements(view->body + 12, view->body_len - 12);
  ASSERT_TRUE(elements.has_value());
  const air::Element* rsn = air::FindElement(*elements, 48);
  ASSERT_NE(rsn, nullptr);
  const air::Bytes rsne(rsn->data - 2, rsn->data + rsn->len);
  // The beacon as the access point sends it (after the timestamp): interval 100, ESS and privacy, the SSID, the
  // rates, channel 6, a TIM of DTIM period 1, the RSNE (CCMP both ways, PSK), the WMM parameters.
  const air::Bytes golden = {
      0x64, 0x00, 0x11, 0x00, 0x00, 0x09, 'v',  'k',  '-',  's',  'o',  'f',  't',  'a',  'p',  0x01, 0x04, 0x82,
      0x84, 0x8B, 0x96, 0x03, 0x01, 0x06, 0x05, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x14,
      0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02,
      0x00, 0x00, 0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00, 0x03, 0xA5, 0x00, 0x00, 0x27, 0xA5,
      0x00, 0x00, 0x42, 0x54, 0xBC, 0x00, 0x62, 0x43, 0x66, 0x00, 0xDD, 0x09, 0x00, 0x1C, 0xA7, 0x01, 0x01, 0x00,
      0x00, 0xFF, 0x7F};
  ASSERT_GE(beacons[0].size(), 32u);
  EXPECT_EQ(air::Bytes(beacons[0].begin() + 32, beacons[0].end()), golden);
  EXPECT_EQ(view->a1, (air::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(view->a3, Bssid());

  air::Station& one = AddStation(0x01);
  air::Station& two = AddStation(0x02);
  authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
      *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kSsid, kPassphrase, air::kAkmPsk, rsne},
      vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
  size_t n = 0;
  for (air::Station* s : {&one, &two}) {
    SCOPED_TRACE(n);
    s->Probe(kSsid);
    Run(50);
    s->Connect(Bssid());
    RunUntilCount(kAssocRequestReceived, ++n, 500);
    ASSERT_EQ(Count(kAssocRequestReceived), n) << s->Failure();
    air::Mac address = StationAddress(*s);
    air::Bytes ies = Accept(address);
    RunUntilCount(kAssocResponseComplete, n, 500);
    ASSERT_EQ(Count(kAssocResponseComplete), n);
    EXPECT_EQ(Seen(kAssocResponseComplete)[n - 1].header.Status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(authenticator_->StationAccepted(address, ies.data(), ies.size()))
        << ::testing::PrintToString(authenticator_->events());
    for (int i = 0; i < 100 && !(s->state() == air::Station::State::Connected && authenticator_->Authorized(address));
         i++)
      Run(10);
    EXPECT_EQ(s->state(), air::Station::State::Connected)
        << s->Failure() << ::testing::PrintToString(s->Events()) << ::testing::PrintToString(authenticator_->events());
    EXPECT_TRUE(authenticator_->Authorized(address)) << ::testing::PrintToString(authenticator_->events());
  }

  // Data both ways between each station and the platform, protected on the air.
  const air::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  for (air::Station* s : {&one, &two}) {
    const air::Mac address = StationAddress(*s);
    SCOPED_TRACE(air::MacToString(address));
    dp_->ClearReceived();
    s->SendData(0x88B5, hello);
    Run(50);
    size_t up = 0;
    for (const auto& f : dp_->Received()) {
      auto v = air::ParseFrame(f.bytes);
      up += f.port == kApPort && v && v->a2 == address && f.bytes.size() == 24 + 8 + hello.size();
    }
    EXPECT_EQ(up, 1u);
    air::Bytes down = air::DataHeader(false, 0, address, Bssid(), Bssid(), 0, air::kFcFromDs);
    air::Bytes body = air::LlcSnap(0x88B5, hello);
    down.insert(down.end(), body.begin(), body.end());
    ASSERT_EQ(dp_->Queue(kApPort, down.data(), down.size()), NDIS_STATUS_SUCCESS);
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased());
    Run(50);
    auto got = s->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].was_protected);
    EXPECT_EQ(got[0].payload, hello);
  }
  size_t clear = 0, sealed = 0;
  for (const auto& r : peer_.world().air().History()) {
    auto v = air::ParseFrame(r.mpdu);
    if (!v || v->type != 2 || v->body_len < 8) continue;
    uint16_t ethertype = 0;
    size_t at = 0;
    if (v->is_protected()) sealed++;
    else if (air::ReadLlcSnap(v->body, v->body_len, &ethertype, &at) && ethertype == 0x88B5) clear++;
  }
  EXPECT_EQ(clear, 0u) << "no data frame crossed the air in the clear";
  EXPECT_GE(sealed, 4u);

  // The first station leaves: the platform hears it, once.
  one.Disconnect(3);
  Run(50);
  auto gone = Seen(kDisassociation);
  ASSERT_EQ(gone.size(), 1u);
  WDI_DISASSOCIATION_PARAMETERS d{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)gone[0].body.size(), gone[0].body.data(),
                            &vk::host::WdiPeerAllocator, &d),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(d.PeerMacAddress, one.address().data(), 6), 0);
  WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &d);
  authenticator_->StationLeft(one.address());

  // The stop: completed with 0, the port back in its initial state, no beacon any more.
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  auto stopped = Seen(kStopApComplete);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, MP_PORT_STATE_INIT);
  const size_t before = Beacons().size();
  Run(500);
  EXPECT_EQ(Beacons().size(), before);
  peer_.world().air().CloseCapture();

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string quoted = "'" + capture + "'";
  EXPECT_EQ(vk::test::Shell("tshark -r " + quoted + " -Y _ws.malformed 2>/dev/null"), "");
  const std::string eapol = vk::test::Shell("tshark -r " + quoted + " -Y eapol 2>/dev/null");
  EXPECT_EQ(std::count(eapol.begin(), eapol.end(), '\n'), 8) << "two 4-way handshakes";
}

}  // namespace
