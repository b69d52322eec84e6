// The WPA2 road on the real station port: the platform's scan task finds a WPA2-PSK access point on the air, its
// connect task hands it to the station, which joins, authenticates and associates with it, the platform's supplicant runs the 4-way and
// group-key handshakes over the data path and plumbs the keys through the WDI key properties, and data frames
// cross the air protected both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_security.h"
#include "sim/air/access_point.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;

constexpr ULONG kAssociationResult = 0x4005004Cu;

class Wpa2Road : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    MakeAccessPoint(air::Security::Wpa2Psk);
    ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_, false));
  }
  void TearDown() override {
    supplicant_.reset();
    ap_.reset();
    Run(20);
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    RunWorld(ms, 10, [this] {
      if (supplicant_) supplicant_->Poll();
    });
  }
  void MakeAccessPoint(air::Security security) {
    ap_.reset();
    air::ApConfig c;
    c.ssid = "vk-wpa2";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x02};
    c.channel = air::Channel::Of(6);
    c.security = security;
    c.passphrase = "correct horse battery";
    ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
  }
  // The platform's scan and connect task (RSNA-PSK, CCMP, management-frame protection as given), then its
  // supplicant with the passphrase given, run for two seconds. False when no association result came.
  bool ConnectWithSupplicant(const std::string& passphrase, bool mfp) {
    WDI_BSS_ENTRY candidate{};
    std::vector<uint8_t> beacon;
    if (!ScanForTheAccessPoint(6, &candidate, &beacon)) return false;
    const size_t results = Count(kAssociationResult);
    dp_->ClearReceived();  // the EAPOL frames of an earlier attempt are not this supplicant's
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
    dp_->ResumeReceive();
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-wpa2", 7};
    ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &auth, &ccmp, &candidate);
    params.Settings.MfpEnabled = mfp ? 1 : 0;
    if (wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status != NDIS_STATUS_SUCCESS) return false;
    RunUntil(kAssociationResult, 2000, results + 1);
    vk::host::SupplicantConfig sc;
    if (!vk::host::SupplicantForAssociation(*wdi_, StationAddress(), *ap_, passphrase, mfp, &sc)) return false;
    supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, 0));
    Run(2000);
    return true;
  }
  // Keys the firmware holds for the access point's peer.
  size_t FirmwareKeys() {
    size_t keys = 0;
    for (const auto& p : peer_.world().wmi().Peers())
      if (std::memcmp(p.mac, ap_->config().bssid.data(), 6) == 0) keys = p.keys.size();
    return keys;
  }
  air::Mac StationAddress() {
    air::Mac m;
    std::memcpy(m.data(), port_->Vap->iv_myaddr, 6);
    return m;
  }

  PMP_PORT port_ = nullptr;
  std::unique_ptr<air::AccessPoint> ap_;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::host::OsSupplicant> supplicant_;
};

TEST_F(Wpa2Road, TheStationConnectsAndDataCrossesTheAirProtected) {
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> beacon;
  ASSERT_TRUE(ScanForTheAccessPoint(6, &candidate, &beacon));
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
  dp_->ResumeReceive();
  // RSNA with a PSK, CCMP both ways.
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-wpa2", 7};
  ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
  WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &auth, &ccmp, &candidate);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
  RunUntil(kAssociationResult, 2000);

  // The platform's supplicant starts on the association result: it repeats the RSNE of the request it reports and
  // holds message 3 to the RSNE of the access point's beacon it reports.
  vk::host::SupplicantConfig sc;
  sc.own = StationAddress();
  sc.bssid = ap_->config().bssid;
  sc.ssid = "vk-wpa2";
  sc.passphrase = "correct horse battery";
  for (const auto& i : wdi_->Indications()) {
    if (i.code != kAssociationResult) continue;
    sc.sta_rsne = vk::host::AssociationRequestRsne(i.body);
    sc.ap_rsne = vk::host::AssociationBeaconRsne(i.body);
  }
  ASSERT_FALSE(sc.sta_rsne.empty());
  // The access point's beacon in the result carries the RSNE it advertises, which message 3 must repeat.
  EXPECT_EQ(sc.ap_rsne, ap_->Rsne());
  supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, 0));
  Run(2000);

  EXPECT_EQ(Count(kAssociationResult), 1u);
  auto info = ap_->StationInfoOf(sc.own);
  ASSERT_TRUE(info.has_value()) << ::testing::PrintToString(ap_->Events());
  EXPECT_TRUE(info->associated);
  EXPECT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events()) << ::testing::PrintToString(ap_->Events());
  EXPECT_TRUE(info->authorized);
  // The keys reached the firmware's peer for the access point.
  size_t keys = 0;
  for (const auto& p : peer_.world().wmi().Peers())
    if (std::memcmp(p.mac, sc.bssid.data(), 6) == 0) keys = p.keys.size();
  EXPECT_EQ(keys, 2u) << "pairwise and group";
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);

  // Data both ways, protected on the air.
  air::Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ap_->SendData(sc.own, 0x88B5, hello);
  air::Bytes up = air::DataHeader(false, 0, sc.bssid, sc.own, sc.bssid, 0, air::kFcToDs);
  air::Bytes body = air::LlcSnap(0x88B5, hello);
  up.insert(up.end(), body.begin(), body.end());
  ASSERT_EQ(dp_->Queue(0, up.data(), up.size()), NDIS_STATUS_SUCCESS);
  dp_->Send();
  ASSERT_TRUE(dp_->WaitReleased());
  Run(50);
  auto got = ap_->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].was_protected);
  size_t indicated = 0;
  for (const auto& f : dp_->Received()) indicated += f.bytes.size() == 24 + 8 + hello.size();
  EXPECT_EQ(indicated, 1u);
}

// Message 3 carries an RSNE other than the one the access point's beacon advertised (TKIP offered as the pairwise
// cipher, a downgrade): the supplicant refuses it and plumbs no key, the platform leaves with its disconnect task,
// the station deauthenticates on the air and can connect again.
TEST_F(Wpa2Road, AMessage3RsneThatDiffersFromTheBeaconIsRefusedAndTheStationLeaves) {
  air::Bytes forged = ap_->Rsne();
  ASSERT_GE(forged.size(), 14u);
  forged[13] = 2;  // the first pairwise suite: TKIP instead of CCMP
  ap_->ForgeMessage3Rsne(forged);
  ASSERT_TRUE(ConnectWithSupplicant("correct horse battery", false));
  EXPECT_FALSE(supplicant_->connected());
  bool refused = false;
  for (const auto& e : supplicant_->events()) refused |= e.find("RSNE differs") != std::string::npos;
  EXPECT_TRUE(refused) << ::testing::PrintToString(supplicant_->events());
  EXPECT_EQ(FirmwareKeys(), 0u);

  WDI_DISCONNECT_PARAMETERS d{};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &d).status, NDIS_STATUS_SUCCESS);
  Run(200);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE), 1u);
  auto info = ap_->StationInfoOf(StationAddress());
  EXPECT_FALSE(info.has_value() && info->associated) << ::testing::PrintToString(ap_->Events());
  auto* station = (PSTATION)port_;
  EXPECT_EQ(station->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(station->ConnectContext.AssocState, STA_NOT_ASSOCIATED);

  // The real RSNE again: the next connect completes its handshake.
  ap_->ForgeMessage3Rsne(std::nullopt);
  supplicant_.reset();
  ASSERT_TRUE(ConnectWithSupplicant("correct horse battery", false));
  EXPECT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events());
  EXPECT_EQ(FirmwareKeys(), 2u);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// Someone else on the air, sending what it likes in the access point's name.
class Forger : public air::Participant {
 public:
  explicit Forger(air::Medium& medium) : medium_(medium) { medium_.Attach(this, "forger", air::Channel::Of(6)); }
  ~Forger() override { medium_.Detach(this); }
  void OnReceive(const air::Bytes&, const air::RxInfo&) override {}
  void Send(air::Bytes mpdu) { medium_.Transmit(this, std::move(mpdu)); }

 private:
  air::Medium& medium_;
};

// With management-frame protection required by the access point: the station offers it, the handshake plumbs the
// integrity key beside the pairwise and group keys, and a deauthentication forged in the access point's name
// without protection does not end the association: the station asks the access point with an SA Query, which the
// access point answers, and data still flows.
TEST_F(Wpa2Road, WithProtectedManagementFramesAForgedDeauthenticationLeavesTheAssociation) {
  MakeAccessPoint(air::Security::Wpa2PskPmf);
  ASSERT_TRUE(ConnectWithSupplicant("correct horse battery", true));
  const air::Mac sta = StationAddress(), bssid = ap_->config().bssid;
  ASSERT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events())
                                        << ::testing::PrintToString(ap_->Events());
  ASSERT_TRUE(ap_->StationInfoOf(sta).has_value());
  EXPECT_TRUE(ap_->StationInfoOf(sta)->authorized);
  EXPECT_EQ(FirmwareKeys(), 2u) << "pairwise and group";
  EXPECT_EQ(port_->Vap->iv_igtk.wk_valid, 1) << "the integrity key, which the host checks group frames with";
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);

  const size_t disassociations = Count(0x40050033u);
  peer_.world().air().ClearHistory();
  Forger forger(peer_.world().air());
  air::Bytes deauth = air::MgmtHeader(air::kDeauth, sta, bssid, bssid, 0x123);
  deauth.push_back(7);
  deauth.push_back(0);
  forger.Send(deauth);
  Run(500);
  EXPECT_EQ(Count(0x40050033u), disassociations) << "no disassociation indicated";
  ASSERT_TRUE(ap_->StationInfoOf(sta).has_value());
  EXPECT_TRUE(ap_->StationInfoOf(sta)->associated);
  // The station's SA Query request went out protected.
  size_t queries = 0;
  for (const auto& r : peer_.world().air().History()) {
    auto f = air::ParseFrame(r.mpdu);
    queries += f && r.attempt == 1 && f->type == 0 && f->subtype == air::kAction && f->a2 == sta && f->a1 == bssid &&
               f->is_protected();
  }
  EXPECT_GE(queries, 1u);
  EXPECT_EQ(port_->Vap->iv_sa_query_state, 0) << "the access point's answer ended the query";
  EXPECT_EQ(((PSTATION)port_)->ConnectContext.AssocState, STA_ASSOCIATED);

  air::Bytes hello = {'s', 't', 'i', 'l', 'l'};
  ap_->SendData(sta, 0x88B5, hello);
  Run(50);
  size_t indicated = 0;
  for (const auto& f : dp_->Received()) indicated += f.bytes.size() == 24 + 8 + hello.size();
  EXPECT_EQ(indicated, 1u);

  // The platform's disconnect: disassociation and deauthentication go out protected, and the access point, which
  // ignores unprotected ones from a protected station, lets the station go.
  peer_.world().air().ClearHistory();
  WDI_DISCONNECT_PARAMETERS d{};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &d).status, NDIS_STATUS_SUCCESS);
  Run(200);
  std::vector<std::pair<uint8_t, bool>> left;
  for (const auto& r : peer_.world().air().History()) {
    auto f = air::ParseFrame(r.mpdu);
    if (f && r.attempt == 1 && f->type == 0 && f->a2 == sta && (f->subtype == air::kDisassoc || f->subtype == air::kDeauth))
      left.emplace_back(f->subtype, f->is_protected());
  }
  EXPECT_EQ(left, (std::vector<std::pair<uint8_t, bool>>{{air::kDisassoc, true}, {air::kDeauth, true}}));
  EXPECT_FALSE(ap_->StationInfoOf(sta).has_value() && ap_->StationInfoOf(sta)->associated)
      << ::testing::PrintToString(ap_->Events());
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// With management-frame protection, group-addressed deauthentications reach the station through its BSS's
// filter: one forged without the integrity check is dropped and the association stays; the access point's own,
// protected with its integrity key, ends it with one disassociation.
TEST_F(Wpa2Road, WithProtectedManagementFramesOnlyTheAccessPointsBroadcastDeauthenticationEndsTheAssociation) {
  MakeAccessPoint(air::Security::Wpa2PskPmf);
  ASSERT_TRUE(ConnectWithSupplicant("correct horse battery", true));
  ASSERT_TRUE(supplicant_->connected());
  const air::Mac sta = StationAddress(), bssid = ap_->config().bssid;
  const size_t disassociations = Count(0x40050033u);
  Forger forger(peer_.world().air());
  air::Bytes forged = air::MgmtHeader(air::kDeauth, air::kBroadcast, bssid, bssid, 0x123);
  forged.push_back(3);
  forged.push_back(0);
  forger.Send(forged);
  Run(500);
  EXPECT_EQ(Count(0x40050033u), disassociations);
  EXPECT_EQ(((PSTATION)port_)->ConnectContext.AssocState, STA_ASSOCIATED);

  ap_->Deauthenticate(air::kBroadcast, 3);
  Run(500);
  EXPECT_EQ(Count(0x40050033u), disassociations + 1);
  EXPECT_NE(((PSTATION)port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  EXPECT_EQ(((PSTATION)port_)->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_FALSE(ap_->StationInfoOf(sta).has_value() && ap_->StationInfoOf(sta)->associated);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// With management-frame protection, an unprotected deauthentication (reason 7) or disassociation (reason 6)
// while the access point answers nothing: the station's SA Query gives up after 27 requests 200 ms apart, and only
// then does it leave, at passive level, with one disassociation indicated to the platform; the port can be
// deleted afterwards.
class Wpa2SilentApRoad : public Wpa2Road, public ::testing::WithParamInterface<std::pair<uint8_t, uint16_t>> {};

TEST_P(Wpa2SilentApRoad, AnUnansweredSaQueryEndsInOneDisassociation) {
  MakeAccessPoint(air::Security::Wpa2PskPmf);
  ASSERT_TRUE(ConnectWithSupplicant("correct horse battery", true));
  ASSERT_TRUE(supplicant_->connected());
  const air::Mac sta = StationAddress(), bssid = ap_->config().bssid;
  const size_t disassociations = Count(0x40050033u);
  ap_->SetSilent(true);
  peer_.world().air().ClearHistory();
  Forger forger(peer_.world().air());
  air::Bytes frame = air::MgmtHeader(GetParam().first, sta, bssid, bssid, 0x123);
  frame.push_back((uint8_t)GetParam().second);
  frame.push_back(0);
  forger.Send(frame);
  Run(5000);
  EXPECT_EQ(Count(0x40050033u), disassociations) << "the query still runs";
  Run(1000);
  EXPECT_TRUE(peer_.BugChecks().empty());
  EXPECT_EQ(Count(0x40050033u), disassociations + 1);
  size_t queries = 0;
  for (const auto& r : peer_.world().air().History()) {
    auto f = air::ParseFrame(r.mpdu);
    queries += f && r.attempt == 1 && f->type == 0 && f->subtype == air::kAction && f->a2 == sta && f->a1 == bssid;
  }
  EXPECT_EQ(queries, 27u);
  EXPECT_NE(((PSTATION)port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

INSTANTIATE_TEST_SUITE_P(DeauthenticationAndDisassociation, Wpa2SilentApRoad,
                         ::testing::Values(std::pair<uint8_t, uint16_t>{air::kDeauth, 7},
                                           std::pair<uint8_t, uint16_t>{air::kDisassoc, 6}));

// A wrong passphrase: the access point never accepts message 2, the supplicant plumbs nothing and the firmware
// holds no key for the access point; once the access point gives up on the handshake it deauthenticates the
// station (reason 15), which the platform hears as one disassociation, and the port is left disconnected.
TEST_F(Wpa2Road, AWrongPassphraseFailsTheHandshakeAndPlumbsNoKey) {
  ASSERT_TRUE(ConnectWithSupplicant("wrong horse battery", false));
  EXPECT_FALSE(supplicant_->connected());
  auto info = ap_->StationInfoOf(StationAddress());
  EXPECT_FALSE(info.has_value() && info->authorized);
  EXPECT_EQ(FirmwareKeys(), 0u);
  EXPECT_EQ(Count(0x40050033u), 0u);
  Run(3000);
  EXPECT_EQ(Count(0x40050033u), 1u) << ::testing::PrintToString(ap_->Events());
  auto* station = (PSTATION)port_;
  EXPECT_EQ(station->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(station->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
