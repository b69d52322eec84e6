// An open access point against a station of the simulated air, on the simulated clock: the MLME starts the BSS
// through the resource manager and the firmware, the station authenticates and asks to associate, the role (here
// the test, as the platform would through the port) accepts, and the station is associated; a refusal reaches the
// station as its status.
#include <cstdarg>
#include <mutex>

#include "sim/air/station.h"
#include "tests/offload/vap_world.h"
#include "umac/core/channel.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mlme_ap.h"

namespace {

std::mutex g_lock;
std::vector<std::pair<vk::air::Mac, ULONG>> g_requests;  // (station, status) of the association indications
ULONG g_join = 0xFFFF;

void JoinComplete(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  g_join = va_arg(args, ULONG);
  va_end(args);
}
void AssocIndication(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  const UCHAR* mac = va_arg(args, const UCHAR*);
  const ULONG status = va_arg(args, ULONG);
  va_end(args);
  vk::air::Mac m;
  std::memcpy(m.data(), mac, 6);
  std::lock_guard<std::mutex> lk(g_lock);
  g_requests.push_back({m, status});
}

const ieee80211_mlme_event_table kTable = [] {
  ieee80211_mlme_event_table t{};
  t.mlme_join_complete_infra = JoinComplete;
  t.mlme_assoc_indication = AssocIndication;
  return t;
}();

class ApAssocRoadTest : public VapWorldTest {
 protected:
  void SetUp() override {
    VapWorldTest::SetUp();
    std::lock_guard<std::mutex> lk(g_lock);
    g_requests.clear();
    g_join = 0xFFFF;
  }
  void Run(ULONG ms) {
    for (ULONG t = 0; t < ms; t += 5) {
      vk::kernel::AdvanceMs(5);
      Settle();
    }
  }
  size_t Requests() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_requests.size();
  }
  // An open BSS "vk-ap" on channel 1, started by the MLME and beaconing.
  ieee80211_vap* StartedAccessPoint() {
    ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
    EXPECT_NE(ap, nullptr);
    if (ap == nullptr) return nullptr;
    StartDataPath();
    AddPort(ap);
    EXPECT_EQ(ieee80211_vap_register_mlme_events(ap, nullptr, &kTable), 0);
    ieee80211_ssid_entry ssid{5, {'v', 'k', '-', 'a', 'p'}};
    EXPECT_EQ(wlan_set_desired_ssidlist(ap, 1, &ssid), 0);
    ap->iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
    EXPECT_EQ(wlan_set_channel(ap, 1), 0);
    EXPECT_EQ((ULONG)wlan_mlme_start_bss(ap), (ULONG)MLME_RESMGR_ASYNC) << "the firmware starts the vdev";
    Run(20);
    EXPECT_EQ(g_join, 0u) << "the start completed";
    EXPECT_EQ(ap->iv_bss->ni_esslen, 5u);
    EXPECT_NE(ieee80211_vap_flags_ext2(ap) & IEEE80211_FEXT2_VAP_READY, 0u) << "the started BSS runs";
    return ap;
  }
  // The station finds the BSS by a probe and asks to join it; waits (at most 100 ms) for its request.
  void StationAsks(ieee80211_vap* ap, vk::air::Station& station) {
    station.Probe("vk-ap");
    Run(20);
    ASSERT_EQ(station.Bsses().size(), 1u);
    vk::air::Mac bssid;
    std::memcpy(bssid.data(), ap->iv_myaddr, 6);
    station.Connect(bssid);
    for (int i = 0; i < 20 && Requests() == 0; i++) Run(5);
  }
  // The station asks to join and the role accepts it: the station is associated.
  void Associate(ieee80211_vap* ap, vk::air::Station& station, const vk::air::Mac& address) {
    StationAsks(ap, station);
    ASSERT_EQ(Requests(), 1u) << station.Failure();
    ASSERT_EQ(wlan_mlme_assoc_resp(ap, address.data(), 0, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    Run(20);
    ASSERT_EQ(station.state(), vk::air::Station::State::Connected) << station.Failure();
  }
  // The station's node leaves (its firmware peer goes), then the access point stops through its MLME and goes.
  void Finish(ieee80211_vap* ap, const vk::air::Mac& station) {
    if (ieee80211_node* ni = ieee80211_find_node(&ic_->ic_sta, station.data())) RemoveNode(ni);
    Settle();
    ieee80211_vap_unregister_mlme_events(ap, nullptr, &kTable);
    ASSERT_EQ(wlan_mlme_stop_bss(ap, IEEE80211_STOP_BSS_DEFAULT), 0);
    Settle();
    DeleteVap(ap);
    StopDataPath();
  }
};

TEST_F(ApAssocRoadTest, AnOpenStationAuthenticatesAndAssociatesOnceAccepted) {
  ieee80211_vap* ap = StartedAccessPoint();
  ASSERT_NE(ap, nullptr);
  vk::air::StationConfig sc;
  sc.channel = vk::air::Channel::Of(1);
  vk::air::Station station(peer_.world().air(), sc);
  StationAsks(ap, station);
  ASSERT_EQ(Requests(), 1u) << station.Failure();
  EXPECT_EQ(g_requests[0].first, sc.address);
  EXPECT_EQ(g_requests[0].second, 0u);
  EXPECT_EQ(station.state(), vk::air::Station::State::Associating) << "the decision is the platform's";
  ASSERT_EQ(wlan_mlme_assoc_resp(ap, sc.address.data(), 0, 0, 0, nullptr, 0, nullptr, nullptr), 0);
  Run(20);
  EXPECT_EQ(station.state(), vk::air::Station::State::Connected) << station.Failure();
  EXPECT_EQ(station.Aid(), 1u);
  ieee80211_node* ni = ieee80211_find_node(&ic_->ic_sta, sc.address.data());
  ASSERT_NE(ni, nullptr);
  EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
  EXPECT_EQ(IEEE80211_AID(ni->ni_associd), 1u);
  ieee80211_free_node(ni);
  Finish(ap, sc.address);
}

// The firmware kicks an associated station out (it stopped answering): the access point drops it and tells it so
// with a deauthentication, whether or not a frame to it was still pending.
TEST_F(ApAssocRoadTest, AStationTheFirmwareKicksOutIsDeauthenticated) {
  ieee80211_vap* ap = StartedAccessPoint();
  ASSERT_NE(ap, nullptr);
  vk::air::StationConfig sc;
  sc.channel = vk::air::Channel::Of(1);
  vk::air::Station station(peer_.world().air(), sc);
  Associate(ap, station, sc.address);
  ASSERT_TRUE(wmi().KickOut(sc.address.data(), 1));
  Run(20);
  EXPECT_NE(station.state(), vk::air::Station::State::Connected);
  EXPECT_NE(station.Failure().find("deauthenticated"), std::string::npos) << station.Failure();
  EXPECT_EQ(ieee80211_find_node(&ic_->ic_sta, sc.address.data()), nullptr) << "the station's node left";
  for (const auto& p : wmi().Peers()) EXPECT_NE(0, std::memcmp(p.mac, sc.address.data(), 6)) << "its peer went";
  Finish(ap, sc.address);
}

TEST_F(ApAssocRoadTest, ARefusalReachesTheStationAsItsStatus) {
  ieee80211_vap* ap = StartedAccessPoint();
  ASSERT_NE(ap, nullptr);
  vk::air::StationConfig sc;
  sc.channel = vk::air::Channel::Of(1);
  vk::air::Station station(peer_.world().air(), sc);
  StationAsks(ap, station);
  ASSERT_EQ(Requests(), 1u) << station.Failure();
  ASSERT_EQ(wlan_mlme_assoc_resp(ap, sc.address.data(), 17, 0, 0, nullptr, 0, nullptr, nullptr), 0);
  Run(20);
  EXPECT_EQ(station.state(), vk::air::Station::State::Idle);
  EXPECT_NE(station.Failure().find("17"), std::string::npos) << station.Failure();
  EXPECT_EQ(ieee80211_find_node(&ic_->ic_sta, sc.address.data()), nullptr) << "the refused station left";
  Finish(ap, sc.address);
}

// The node table is the radio's: an answer given through another vap of the radio (the platform answering on the
// wrong port) finds the station but is refused, neither admitting nor sending it away; the access point's own answer
// then admits it.
TEST_F(ApAssocRoadTest, AnAnswerThroughAnotherVapOfTheRadioIsRefused) {
  ieee80211_vap* ap = StartedAccessPoint();
  ASSERT_NE(ap, nullptr);
  ieee80211_vap* other = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(other, nullptr);
  vk::air::StationConfig sc;
  sc.channel = vk::air::Channel::Of(1);
  vk::air::Station station(peer_.world().air(), sc);
  StationAsks(ap, station);
  ASSERT_EQ(Requests(), 1u) << station.Failure();
  for (USHORT status : {USHORT{0}, USHORT{17}}) {
    EXPECT_NE(wlan_mlme_assoc_resp(other, sc.address.data(), status, 0, 0, nullptr, 0, nullptr, nullptr), 0)
        << "status " << status;
    Run(20);
    EXPECT_EQ(station.state(), vk::air::Station::State::Associating) << "status " << status << ": "
                                                                       << station.Failure();
  }
  DeleteVap(other);
  ASSERT_EQ(wlan_mlme_assoc_resp(ap, sc.address.data(), 0, 0, 0, nullptr, 0, nullptr, nullptr), 0);
  Run(20);
  EXPECT_EQ(station.state(), vk::air::Station::State::Connected) << station.Failure();
  Finish(ap, sc.address);
}

}  // namespace
