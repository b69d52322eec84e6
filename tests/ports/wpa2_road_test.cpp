// The WPA2 road on the real station port: the platform's scan task finds a WPA2-PSK access point on the air, the
// station's connect joins, authenticates and associates with it, the platform's supplicant runs the 4-way and
// group-key handshakes over the data path and plumbs the keys through the WDI key properties, and data frames
// cross the air protected both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "ports/port_security.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_table.h"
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
    air::ApConfig c;
    c.ssid = "vk-wpa2";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x02};
    c.channel = air::Channel::Of(6);
    c.security = air::Security::Wpa2Psk;
    c.passphrase = "correct horse battery";
    ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    supplicant_.reset();
    ap_.reset();
    Run(20);
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port_ != nullptr) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    // The connect was given to the station directly: the platform's side knew of no task for its completion.
    for (const std::string& p : wdi_->Problems()) EXPECT_NE(p.find("completion CONNECT_COMPLETE"), std::string::npos) << p;
    wdi_ = MakeWdiPeer();
    if (dp_) {
      dp_->Stop();
      dp_->Deinitialize();
    }
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    for (ULONG t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      peer_.world().chip().Flush();
      kernel::Settle();
      if (supplicant_) supplicant_->Poll();
    }
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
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

// Disabled: the join stops at the firmware's vdev-start answer until the VAP state machine lands.
TEST_F(Wpa2Road, DISABLED_TheStationConnectsAndDataCrossesTheAirProtected) {
  std::vector<ULONG> channels = {6};
  WDI_SCAN_PARAMETERS scan = ScanParameters(channels);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status, NDIS_STATUS_SUCCESS);
  for (ULONG t = 0; t < 2000 && Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) == 0; t += 10) Run(10);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  // What the connect task's parameters set: the network, RSNA with a PSK, CCMP both ways.
  MP_DOT11_SSID ssid{7, {}};
  std::memcpy(ssid.ucSSID, "vk-wpa2", 7);
  const ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
  ASSERT_EQ(Port11SetDesiredSSIDList(port_, &ssid, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Port11SetEnabledAuthenticationAlgorithm(port_, &auth, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Port11SetEnabledUnicastCipherAlgorithm(port_, &ccmp, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Port11SetEnabledMulticastCipherAlgorithm(port_, &ccmp, 1), NDIS_STATUS_SUCCESS);
  // The connect task puts the platform's BSS entries in the station's candidate table; here the entry the scan
  // reported goes there directly.
  ieee80211_scan_entry* entry = nullptr;
  for (const auto& i : wdi_->Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST || entry != nullptr) continue;
    WDI_BSS_LIST_PARAMETERS list{};
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &list),
              NDIS_STATUS_SUCCESS);
    for (ULONG k = 0; k < list.EntryCount && entry == nullptr; k++) {
      const WDI_BSS_ENTRY& e = list.Entries[k];
      const UCHAR* body = e.Beacon != nullptr ? e.Beacon : e.ProbeResponse;
      const ULONG length = e.Beacon != nullptr ? e.BeaconLength : e.ProbeResponseLength;
      if (body == nullptr || length <= 12 || std::memcmp(e.Bssid, ap_->config().bssid.data(), 6) != 0) continue;
      ieee80211_channel* chan = ieee80211_find_channel_by_ieee(port_->Vap, 6);
      entry = ieee80211_add_scan_entry_from_ies(port_->Vap, e.Bssid, body, length,
                                                IEEE80211_SCAN_SUBTYPE_BEACON, (LONG)e.Rssi, chan);
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
  }
  ASSERT_NE(entry, nullptr);
  // The candidate list as the connect's own build makes it (still a seam of the station role).
  wlan_candidate_list_change_scan_table(port_->Vap, 1);
  wlan_candidate_list_build(port_->Vap, 0, nullptr, 751000, 1);
  ASSERT_EQ(wlan_candidate_list_count(port_->Vap), 1u);

  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);

  vk::host::SupplicantConfig sc;
  sc.own = StationAddress();
  sc.bssid = ap_->config().bssid;
  sc.ssid = "vk-wpa2";
  sc.passphrase = "correct horse battery";
  sc.ap_rsne = ap_->Rsne();
  sc.sta_rsne = air::RsneElement(air::Rsne{});
  supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, 0));
  dp_->ResumeReceive();
  ASSERT_EQ(Sta11Connect(port_), NDIS_STATUS_SUCCESS);
  Run(2000);

  EXPECT_EQ(Count(kAssociationResult), 1u);
  auto info = ap_->StationInfoOf(sc.own);
  ASSERT_TRUE(info.has_value()) << ::testing::PrintToString(ap_->Events());
  EXPECT_TRUE(info->associated);
  EXPECT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events());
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
  wlan_scan_entry_remove_reference(entry);
}

}  // namespace
