// The roam road against the simulated world: two access points of one network on channels 1 and 6; the station
// connects to the first, the first fades, the firmware reports the low signal, the platform hears that a roam is
// needed and answers with a roam task, and the station reassociates to the second; data crosses before and after.
// Beside it the link's other ends: a firmware beacon miss, and a roam task the signal does not call for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/config.h"
#include "platform/iphlp/sim_iphlp.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/country.h"
#include "offload/ol_vap.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using vk::ports_test::Logged;

constexpr ULONG kAssociationResult = 0x4005004Cu;
constexpr ULONG kDisassociation = 0x40050033u;
constexpr ULONG kRoamingNeeded = 0x40050034u;
constexpr ULONG kRoamComplete = 0x40050065u;
constexpr ULONG kWdiReasonRoaming = 10;     // DOT11 reason 11, roaming to a better AP
constexpr ULONG kWdiReasonUnreachable = 2;  // DOT11 reason 2
constexpr ULONG kRoamReasonLowRssi = 15;
constexpr ULONG kRoamReasonBetterAp = 10;
constexpr ULONG kFtParamsNeeded = 0x4005007Eu;
constexpr uint16_t kMobilityDomain = 0x5A4D;
constexpr uint32_t kWmiAddBeaconFilter = 0x12001, kWmiRemoveBeaconFilter = 0x12002, kWmiStaKeepAlive = 0x1C005,
                   kWmiStartScan = 0x3001;

// The firmware's copies of the host's commands of one id, in order.
std::vector<std::vector<uint8_t>> WmiCommandsOf(vk::host::PlatformPeer& peer, uint32_t id) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : peer.world().wmi().Commands())
    if (c.id == id) out.push_back(c.tlvs);
  return out;
}
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}
constexpr char kPassphrase[] = "correct horse battery";

class RoamRoad;
void AbortRoamAndExpectOneAbortedCompletion(RoamRoad& t, bool on_air);

class RoamRoad : public vk::ports_test::WdiAdapter {
  friend void AbortRoamAndExpectOneAbortedCompletion(RoamRoad& t, bool on_air);

 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    ap1_ = MakeAp(1, 0x01, 40);
    ap2_ = MakeAp(6, 0x02, 50);
    ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_));
  }
  void TearDown() override {
    ap1_.reset();
    ap2_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  // An access point of the network; with `ft` a WPA2-PSK one of the mobility domain 0x5A4D, capable of fast
  // transition.
  std::unique_ptr<air::AccessPoint> MakeAp(int channel, uint8_t last, int path_loss, bool ft = false) {
    air::ApConfig c;
    c.ssid = "vk-roam";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0C, last};
    c.channel = air::Channel::Of(channel);
    c.security = ft ? air::Security::Wpa2Psk : air::Security::Open;
    if (ft) {
      c.passphrase = kPassphrase;
      c.mobility_domain = kMobilityDomain;
    }
    auto ap = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap.get(), peer_.world().wmi().radio(), path_loss);
    return ap;
  }
  air::Mac Own() {
    air::Mac m;
    std::memcpy(m.data(), port_->CurrentMacAddress, 6);
    return m;
  }
  PSTATION Station() { return StaFromPort(port_); }

  // The platform's scan of channels 1 and 6: the BSS entry of each access point, as a connect or roam task takes a
  // candidate (the frame's bytes stay in `frames_`).
  bool ScanBoth() {
    std::vector<ULONG> channels = {1, 6};
    WDI_SCAN_PARAMETERS p = ScanParameters(channels);
    if (wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &p).status != NDIS_STATUS_SUCCESS) return false;
    RunUntil(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      WDI_BSS_LIST_PARAMETERS list{};
      if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                          &vk::host::WdiPeerAllocator, &list) != NDIS_STATUS_SUCCESS)
        continue;
      for (ULONG k = 0; k < list.EntryCount; k++) {
        const WDI_BSS_ENTRY& e = list.Entries[k];
        const int which = e.Bssid[5] == 0x01 ? 0 : e.Bssid[5] == 0x02 ? 1 : -1;
        const UCHAR* frame = e.ProbeResponse != nullptr ? e.ProbeResponse : e.Beacon;
        const ULONG length = e.ProbeResponse != nullptr ? e.ProbeResponseLength : e.BeaconLength;
        if (which < 0 || frame == nullptr || !frames_[which].empty()) continue;
        entries_[which] = e;
        frames_[which].assign(frame, frame + length);
        probe_[which] = e.ProbeResponse != nullptr;
      }
      WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
    }
    for (int w = 0; w < 2; w++) {
      WDI_BSS_ENTRY& e = entries_[w];
      e.Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL |
                  (probe_[w] ? WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE : WDI_BSS_ENTRY_PRESENT_BEACON);
      e.ProbeResponse = probe_[w] ? frames_[w].data() : nullptr;
      e.ProbeResponseLength = probe_[w] ? (ULONG)frames_[w].size() : 0;
      e.Beacon = probe_[w] ? nullptr : frames_[w].data();
      e.BeaconLength = probe_[w] ? 0 : (ULONG)frames_[w].size();
    }
    return !frames_[0].empty() && !frames_[1].empty();
  }
  // A connect (or roam) task over the given candidates.
  vk::host::WdiAnswer Task(ULONG oid, std::vector<WDI_BSS_ENTRY> candidates) {
    candidates_ = std::move(candidates);
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid_, &auth_, &cipher_, candidates_.data());
    params.CandidateCount = (ULONG)candidates_.size();
    return wdi_->SendMessage(oid, 0, &params);
  }
  bool ConnectToFirst() {
    if (!ScanBoth()) return false;
    if (Task(OID_WDI_TASK_CONNECT, {entries_[0]}).status != NDIS_STATUS_SUCCESS) return false;
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
    auto info = ap1_->StationInfoOf(Own());
    return info.has_value() && info->associated;
  }
  std::vector<vk::host::WdiIndicationSeen> Since(size_t from, ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (size_t i = from; i < wdi_->Indications().size(); i++)
      if (wdi_->Indications()[i].code == code) out.push_back(wdi_->Indications()[i]);
    return out;
  }
  size_t Now() { return wdi_->Indications().size(); }
  // The platform's task with these candidates is taken and completes exactly once within 5 s; `completed` gets the
  // completion's status.
  void TaskCompletesOnce(ULONG oid, std::vector<WDI_BSS_ENTRY> candidates, ULONG completion, NDIS_STATUS* completed) {
    const size_t mark = Now();
    ASSERT_EQ(Task(oid, std::move(candidates)).status, NDIS_STATUS_SUCCESS);
    RunUntilAfter(mark, completion, 5000);
    auto done = Since(mark, completion);
    ASSERT_EQ(done.size(), 1u);
    *completed = done[0].header.Status;
  }
  // The platform's connect task to the second access point completes with success.
  void ExpectTheNextConnectCompletes() {
    NDIS_STATUS completed = NDIS_STATUS_FAILURE;
    ASSERT_NO_FATAL_FAILURE(
        TaskCompletesOnce(OID_WDI_TASK_CONNECT, {entries_[1]}, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, &completed));
    EXPECT_EQ(completed, NDIS_STATUS_SUCCESS);
    auto info = ap2_->StationInfoOf(Own());
    EXPECT_TRUE(info.has_value() && info->associated);
  }
  void Run(ULONG ms) { RunWorld(ms, 20); }
  void RunUntilAfter(size_t from, ULONG code, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Since(from, code).empty(); t += 20) Run(20);
  }
  ULONG DisassociationReason(const vk::host::WdiIndicationSeen& i) {
    WDI_DISASSOCIATION_PARAMETERS d{};
    EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &d),
              NDIS_STATUS_SUCCESS);
    const ULONG reason = d.Reason;
    WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &d);
    return reason;
  }
  // One data frame from the station to the access point `bssid` through the platform's data path; whether the
  // access point received it.
  bool Uplink(const air::AccessPoint& ap) {
    const size_t before = ap.Received().size();
    const air::Mac bssid = ap.config().bssid;
    air::Bytes frame = air::DataHeader(false, 0, bssid, Own(), bssid, 0, air::kFcToDs);
    air::Bytes body = air::LlcSnap(0x88B5, air::Bytes{'r', 'o', 'a', 'm'});
    frame.insert(frame.end(), body.begin(), body.end());
    if (dp_->Queue(0, frame.data(), frame.size()) != NDIS_STATUS_SUCCESS) return false;
    dp_->Send();
    if (!dp_->WaitReleased()) return false;
    Run(60);
    return ap.Received().size() == before + 1;
  }

  PMP_PORT port_ = nullptr;
  std::unique_ptr<air::AccessPoint> ap1_, ap2_;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  WDI_BSS_ENTRY entries_[2] = {};
  std::vector<uint8_t> frames_[2];
  bool probe_[2] = {};
  std::vector<WDI_BSS_ENTRY> candidates_;
  WDI_SSID_ENTRY ssid_{(PUCHAR)"vk-roam", 7};
  ULONG auth_ = DOT11_AUTH_ALGO_80211_OPEN, cipher_ = DOT11_CIPHER_ALGO_NONE;
};

TEST_F(RoamRoad, AFadingAccessPointLeadsToAReassociationWithTheBetterOne) {
  ASSERT_TRUE(ConnectToFirst());
  EXPECT_TRUE(Uplink(*ap1_)) << "data before the roam";

  // The first access point fades: the firmware's low-signal report asks the platform for a roam.
  size_t mark = Now();
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);  // to -80 dBm, 16 dB above the noise
  RunUntilAfter(mark, kRoamingNeeded, 3000);
  auto needed = Since(mark, kRoamingNeeded);
  ASSERT_EQ(needed.size(), 1u) << peer_.world().wmi().roam_events() << " roam events";
  WDI_ROAMING_NEEDED_PARAMETERS roaming{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ROAMING_NEEDED, (ULONG)needed[0].body.size(), needed[0].body.data(),
                            &vk::host::WdiPeerAllocator, &roaming),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(roaming.Reason, kRoamReasonLowRssi);

  // The platform's roam task with both access points: the station leaves the first and reassociates to the second.
  mark = Now();
  const size_t ap1_heard = ap1_->Events().size();
  ASSERT_EQ(Task(OID_WDI_TASK_ROAM, {entries_[1], entries_[0]}).status, NDIS_STATUS_SUCCESS);
  RunUntilAfter(mark, kRoamComplete, 5000);
  std::vector<ULONG> order;
  for (size_t i = mark; i < Now(); i++) {
    const ULONG code = wdi_->Indications()[i].code;
    if (code == kDisassociation || code == kAssociationResult || code == kRoamComplete) order.push_back(code);
  }
  EXPECT_EQ(order, (std::vector<ULONG>{kDisassociation, kAssociationResult, kRoamComplete}));
  auto disassoc = Since(mark, kDisassociation);
  ASSERT_EQ(disassoc.size(), 1u);
  EXPECT_EQ(DisassociationReason(disassoc[0]), kWdiReasonRoaming);
  auto done = Since(mark, kRoamComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].header.Status, NDIS_STATUS_SUCCESS);
  auto info = ap2_->StationInfoOf(Own());
  ASSERT_TRUE(info.has_value()) << ::testing::PrintToString(ap2_->Events());
  EXPECT_TRUE(info->associated);
  // A reassociation: the old access point heard nothing more from the station.
  EXPECT_EQ(ap1_->Events().size(), ap1_heard) << ::testing::PrintToString(ap1_->Events());
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);
  EXPECT_EQ(Station()->RoamingState, STA_ROAM_STATE_IDLE);
  EXPECT_TRUE(Uplink(*ap2_)) << "data after the roam";
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

TEST_F(RoamRoad, ARoamTaskWhileTheSignalHoldsLeavesTheAccessPointAlone) {
  // Without the firmware's roaming the station checks the signal against its roam policy itself.
  ((MpConfigGroup2*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_ROAMING))->LFR2_0Enabled = 0;
  ASSERT_TRUE(ConnectToFirst());
  const size_t mark = Now();
  const size_t ap1_heard = ap1_->Events().size(), ap2_heard = ap2_->Events().size();
  vk::host::WdiAnswer roam = Task(OID_WDI_TASK_ROAM, {entries_[1], entries_[0]});
  EXPECT_EQ(roam.status, NDIS_STATUS_SUCCESS);
  Run(500);
  EXPECT_TRUE(Since(mark, kDisassociation).empty());
  EXPECT_TRUE(Since(mark, kAssociationResult).empty());
  ASSERT_EQ(Since(mark, kRoamComplete).size(), 1u) << "the task answers for itself";
  EXPECT_EQ(ap1_->Events().size(), ap1_heard);
  EXPECT_EQ(ap2_->Events().size(), ap2_heard) << "no frame went out";
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);
  EXPECT_TRUE(Logged(peer_, "AP signal changes better, Stop roaming process."));
}

// Without the firmware's roaming the station looks for a better access point itself. Its access point fades: the
// firmware reports the low signal (the platform hears ROAMING_NEEDED, reason 15), the station scans every channel on
// its own, finds the stronger access point of its network and asks again with reason 10 (a better access point);
// the platform's roam task then moves it, and on the strong new link it neither scans on its own nor asks again.
TEST_F(RoamRoad, AFadingAccessPointMakesTheStationScanOnItsOwnAndAskForARoam) {
  ((MpConfigGroup2*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_ROAMING))->LFR2_0Enabled = 0;
  ASSERT_TRUE(ConnectToFirst());
  size_t scans = WmiCommandsOf(peer_, kWmiStartScan).size();
  size_t mark = Now();
  Run(3000);
  EXPECT_EQ(WmiCommandsOf(peer_, kWmiStartScan).size(), scans) << "no scan of its own on a strong link";
  EXPECT_TRUE(Since(mark, kRoamingNeeded).empty());

  ULONG full_scans = 0;
  const ULONGLONG full_before = StaGetLastFullScanTime(port_, &full_scans);
  const ULONG full_scans_before = full_scans;
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);  // to -80 dBm, 15 dB above the noise
  std::vector<ULONG> reasons;
  for (ULONG t = 0; t < 10000 && (reasons.empty() || reasons.back() != kRoamReasonBetterAp); t += 20) {
    Run(20);
    reasons.clear();
    for (const auto& i : Since(mark, kRoamingNeeded)) {
      WDI_ROAMING_NEEDED_PARAMETERS roaming{};
      ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ROAMING_NEEDED, (ULONG)i.body.size(), i.body.data(),
                                &vk::host::WdiPeerAllocator, &roaming),
                NDIS_STATUS_SUCCESS);
      reasons.push_back(roaming.Reason);
    }
  }
  EXPECT_EQ(reasons, (std::vector<ULONG>{kRoamReasonLowRssi, kRoamReasonBetterAp}));
  EXPECT_GT(WmiCommandsOf(peer_, kWmiStartScan).size(), scans) << "the station's own scan";
  EXPECT_GT(StaGetLastFullScanTime(port_, &full_scans), full_before);
  EXPECT_EQ(full_scans, full_scans_before + 1);
  EXPECT_EQ(Station()->RoamNeeded, 1u);
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED) << "the platform decides the roam";

  NDIS_STATUS roamed = NDIS_STATUS_FAILURE;
  ASSERT_NO_FATAL_FAILURE(TaskCompletesOnce(OID_WDI_TASK_ROAM, {entries_[1], entries_[0]}, kRoamComplete, &roamed));
  EXPECT_EQ(roamed, NDIS_STATUS_SUCCESS);
  auto info = ap2_->StationInfoOf(Own());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->associated);
  EXPECT_EQ(Station()->RoamNeeded, 0u);

  scans = WmiCommandsOf(peer_, kWmiStartScan).size();
  mark = Now();
  Run(8000);
  EXPECT_EQ(WmiCommandsOf(peer_, kWmiStartScan).size(), scans);
  EXPECT_TRUE(Since(mark, kRoamingNeeded).empty());
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// Alone on a fading link there is nothing better to find: the station keeps its access point, finds no better one,
// and each scan that found nothing doubles the wait before the next one (1, 2, 4, ... 64 roam scan periods,
// then 1 again).
TEST_F(RoamRoad, AFadingAccessPointWithNoBetterOneAroundIsScannedForLessAndLessOften) {
  ((MpConfigGroup2*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_ROAMING))->LFR2_0Enabled = 0;
  ASSERT_TRUE(ConnectToFirst());
  ap2_.reset();
  const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port_);
  ASSERT_NE(t, nullptr);
  const ULONG period = (ULONG)t->RoamScanPeriod;
  ASSERT_GT(period, 0u);
  const size_t scans = WmiCommandsOf(peer_, kWmiStartScan).size();
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);
  // Without the back-off the station would scan once per period: 1 + 2 + 4 periods hold three scans, not seven.
  Run(7 * period + 1000);
  const size_t own = WmiCommandsOf(peer_, kWmiStartScan).size() - scans;
  EXPECT_GE(own, 2u);
  EXPECT_LE(own, 4u);
  EXPECT_GT(StaGetScanMultiplier(port_), 1u);
  EXPECT_EQ(Station()->RoamNeeded, 0u);
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);

  std::vector<ULONG> multipliers;
  for (int i = 0; i < 7; i++) {
    StaUpdateScanStartConditions(port_, FALSE);
    const ULONG unchanged = StaGetScanMultiplier(port_);
    StaUpdateScanStartConditions(port_, TRUE);
    if (StaGetScanMultiplier(port_) == 1) {
      multipliers.push_back(unchanged);
      break;
    }
  }
  ASSERT_FALSE(multipliers.empty()) << "the multiplier comes back to 1";
  EXPECT_EQ(multipliers.back(), 64u) << "after 64";
  // The plain forced scan needs an opt-in nothing gives.
  EXPECT_EQ(StaForceInternalScan(port_), NDIS_STATUS_FAILURE);

  // A pause or a sleep stops the station's own scans; its periodic work restarting after it lets them run again.
  Run(1000);
  Sta11CancelScan(port_, 0, TRUE);
  size_t before = WmiCommandsOf(peer_, kWmiStartScan).size();
  EXPECT_EQ(StaForceInternalScanForRoaming(port_), NDIS_STATUS_SUCCESS);
  Run(200);
  EXPECT_EQ(WmiCommandsOf(peer_, kWmiStartScan).size(), before) << "stopped";
  Sta11ResumePeriodicTimers(port_);
  EXPECT_EQ(StaForceInternalScanForRoaming(port_), NDIS_STATUS_SUCCESS);
  Run(200);
  EXPECT_EQ(WmiCommandsOf(peer_, kWmiStartScan).size(), before + 1) << "running again";
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// The station's own roaming scan is background work: a scan the platform asks for meanwhile is not refused. It takes
// the radio from the own scan and completes with what it heard; the own scan it cut short found nothing out, so the
// gap before the next one stays as it was.
TEST_F(RoamRoad, APlatformScanDuringTheStationsOwnScanTakesTheRadioAndCompletes) {
  ((MpConfigGroup2*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_ROAMING))->LFR2_0Enabled = 0;
  ASSERT_TRUE(ConnectToFirst());
  ap2_.reset();  // nothing better around: only a finished own scan may back off
  ieee80211_node* bss = ieee80211_ref_bss_node(port_->Vap);
  ASSERT_NE(bss, nullptr);
  ieee80211_node_stop_dhcp(bss);
  ieee80211_free_node(bss);
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);
  for (ULONG t = 0; t < 10000 && Sta11IsScanInProgress(port_) == 0; t += 20) Run(20);
  ASSERT_NE(Sta11IsScanInProgress(port_), 0u) << "the station's own scan runs";

  const ULONG multiplier = StaGetScanMultiplier(port_);
  const size_t mark = Now();
  std::vector<ULONG> channels = {1, 6};
  WDI_SCAN_PARAMETERS p = ScanParameters(channels);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &p).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaGetScanMultiplier(port_), multiplier) << "the cancelled own scan does not back off";
  RunUntilAfter(mark, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
  auto done = Since(mark, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Since(mark, NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST).empty()) << "the task's scan heard the air";
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);
  for (const auto& pr : wdi_->Problems()) ADD_FAILURE() << pr;
}

// The platform's abort ends a roam wherever it waits: before the station reached the air (`on_air` false), or while
// it waits for a new access point that hears it but does not answer. Either way the roam completes once, with the
// aborted status.
void AbortRoamAndExpectOneAbortedCompletion(RoamRoad& t, bool on_air) {
  ASSERT_TRUE(t.ConnectToFirst());
  // The first access point fades, so that the roam goes ahead.
  t.ap1_->RampSignal(t.peer_.world().wmi().radio(), 100, 20'000'000, 10);
  t.Run(2500);
  t.ap2_->SetSilent(true);
  const size_t mark = t.Now();
  t.peer_.world().air().ClearHistory();
  // Management frames the station sent to the second access point.
  auto sentToSecond = [&t] {
    size_t n = 0;
    for (const auto& r : t.peer_.world().air().History()) {
      auto f = air::ParseFrame(r.mpdu);
      n += f && f->type == 0 && f->a1 == t.ap2_->config().bssid && f->a2 == t.Own();
    }
    return n;
  };
  vk::host::WdiAnswer roam = t.Task(OID_WDI_TASK_ROAM, {t.entries_[1], t.entries_[0]});
  ASSERT_EQ(roam.status, NDIS_STATUS_SUCCESS);
  for (ULONG ms = 0; on_air && ms < 3000 && sentToSecond() == 0; ms += 20) t.Run(20);
  EXPECT_EQ(sentToSecond() > 0, on_air);
  ASSERT_TRUE(t.Since(mark, kRoamComplete).empty());

  WDI_ABORT_TASK_PARAMETERS abort{0x3, OID_WDI_TASK_ROAM, roam.header.TransactionId, 0};
  EXPECT_EQ(t.wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &abort).status, NDIS_STATUS_SUCCESS);
  t.Run(3000);
  auto done = t.Since(mark, kRoamComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].header.Status, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(done[0].header.TransactionId, roam.header.TransactionId);
  EXPECT_FALSE(t.wdi_->TaskOutstanding());
  if (!on_air) return;
  // The roam left the first access point: the port is disconnected and takes the platform's next connect.
  EXPECT_EQ(t.Station()->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  t.ap2_->SetSilent(false);
  t.ExpectTheNextConnectCompletes();
}

TEST_F(RoamRoad, ARoamAbortedBeforeTheAirCompletesOnceWithTheAbortedStatus) {
  AbortRoamAndExpectOneAbortedCompletion(*this, false);
}

TEST_F(RoamRoad, ARoamAbortedWhileTheNewAccessPointIsSilentCompletesOnceWithTheAbortedStatus) {
  AbortRoamAndExpectOneAbortedCompletion(*this, true);
}

// The only roam candidate refuses the reassociation: the roam completes once as failed, the port is disconnected
// and the platform's next connect works.
TEST_F(RoamRoad, ARoamTheCandidateRefusesLeavesThePortToTheNextConnect) {
  ASSERT_TRUE(ConnectToFirst());
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);
  Run(2500);
  ap2_->RefuseAssociation(17);
  NDIS_STATUS roamed = NDIS_STATUS_SUCCESS;
  ASSERT_NO_FATAL_FAILURE(TaskCompletesOnce(OID_WDI_TASK_ROAM, {entries_[1]}, kRoamComplete, &roamed));
  EXPECT_NE(roamed, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Station()->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_NE(Station()->ConnectContext.AssocState, STA_ASSOCIATED);
  ap2_->RefuseAssociation(std::nullopt);
  ExpectTheNextConnectCompletes();
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

TEST_F(RoamRoad, ABeaconMissEndsTheConnectionOnceAndALowSignalReportMeanwhileIsIgnored) {
  ASSERT_TRUE(ConnectToFirst());
  // The connection installed the firmware's beacon filter on the station's vdev: an element map that lets only a
  // channel-switch element (37) through, unless the radio handles channel switches itself.
  peer_.world().chip().Flush();
  const uint32_t vdev = Station()->Port.Vap != nullptr ? ol_cvn_vap(Station()->Port.Vap)->vdev_id : 0xFF;
  auto filters = WmiCommandsOf(peer_, kWmiAddBeaconFilter);
  ASSERT_EQ(filters.size(), 1u);
  ASSERT_EQ(filters[0].size(), 44u);
  EXPECT_EQ(Word(filters[0], 4), vdev);
  const bool hostSwitches = (wlan_get_radio_capability(Station()->Port.Scn, 0) & 1u) == 0;
  for (size_t w = 0; w < 8; w++)
    EXPECT_EQ(Word(filters[0], 12 + 4 * w), w == 1 && hostSwitches ? 0x20u : 0u) << "map word " << w;
  EXPECT_TRUE(WmiCommandsOf(peer_, kWmiRemoveBeaconFilter).empty());

  // A low-signal report while a beacon miss is handled asks for nothing.
  size_t mark = Now();
  {
    StaConnectLock lock(Station());
    Station()->ConnectContext.BeaconMissInProgress = 1;
  }
  Sta11NotifyBeaconRssi(Station());
  {
    StaConnectLock lock(Station());
    Station()->ConnectContext.BeaconMissInProgress = 0;
  }
  EXPECT_TRUE(Since(mark, kRoamingNeeded).empty());
  EXPECT_TRUE(Logged(peer_, "BMIS handling is in progress don't process low rssi indication"));

  // The access point goes silent: the firmware's beacon miss ends the connection.
  mark = Now();
  ap1_->Vanish();
  RunUntilAfter(mark, kDisassociation, 4000);
  Run(1000);
  auto disassoc = Since(mark, kDisassociation);
  ASSERT_EQ(disassoc.size(), 1u);
  EXPECT_EQ(DisassociationReason(disassoc[0]), kWdiReasonUnreachable);
  EXPECT_EQ(Station()->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(Station()->ConnectContext.ActiveAP, nullptr);
  EXPECT_TRUE(Since(mark, kRoamingNeeded).empty());
  peer_.world().chip().Flush();
  auto removed = WmiCommandsOf(peer_, kWmiRemoveBeaconFilter);
  ASSERT_FALSE(removed.empty()) << "the ended connection left its beacon filter in the firmware";
  EXPECT_EQ(Word(removed[0], 4), vdev);
}

// A scan task while connected leaves the channel with the connection's beacon filter taken away (the scan's beacons
// must reach the host) and puts it back once the task ends: a single pass, or a repeated scan the platform aborts.
TEST_F(RoamRoad, AScanTaskWhileConnectedLiftsTheBeaconFilterAndPutsItBackAtItsEnd) {
  ASSERT_TRUE(ConnectToFirst());
  // The station has its address: the scan no longer waits for the DHCP exchange.
  ieee80211_node* bss = ieee80211_ref_bss_node(port_->Vap);
  ASSERT_NE(bss, nullptr);
  ieee80211_node_stop_dhcp(bss);
  ieee80211_free_node(bss);
  peer_.world().chip().Flush();
  const uint32_t vdev = ol_cvn_vap(Station()->Port.Vap)->vdev_id;
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "a repeated scan, aborted" : "one pass");
    const size_t from = peer_.world().wmi().Commands().size();
    const size_t mark = Now();
    std::vector<ULONG> channels = {1, 6};
    WDI_SCAN_PARAMETERS p = ScanParameters(channels);
    if (repeated) {
      p.Present |= 0x200;  // scanned again until the platform aborts the task
      p.RepeatScan = 1;
    }
    const vk::host::WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &p);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    if (repeated) {
      Run(2500);  // a pass or more
      ASSERT_TRUE(Since(mark, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE).empty());
      WDI_ABORT_TASK_PARAMETERS abort{0x2, OID_WDI_TASK_SCAN, (ULONG)task.header.TransactionId, 0};
      ASSERT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &abort).status, NDIS_STATUS_SUCCESS);
    }
    RunUntilAfter(mark, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
    ASSERT_EQ(Since(mark, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE).size(), 1u);
    Run(200);
    peer_.world().chip().Flush();
    // The filter and scan commands the firmware got, in order: the filter goes before the first scan start and
    // comes back once, after the last.
    std::vector<uint32_t> order;
    const auto commands = peer_.world().wmi().Commands();
    for (size_t i = from; i < commands.size(); i++) {
      const auto& c = commands[i];
      if (c.id == kWmiAddBeaconFilter || c.id == kWmiRemoveBeaconFilter) EXPECT_EQ(Word(c.tlvs, 4), vdev);
      if (c.id == kWmiAddBeaconFilter || c.id == kWmiRemoveBeaconFilter || c.id == kWmiStartScan)
        order.push_back(c.id);
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), kWmiRemoveBeaconFilter);
    EXPECT_EQ(order.back(), kWmiAddBeaconFilter);
    EXPECT_EQ(std::count(order.begin(), order.end(), kWmiRemoveBeaconFilter), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), kWmiAddBeaconFilter), 1);
    EXPECT_EQ((size_t)std::count(order.begin(), order.end(), kWmiStartScan), order.size() - 2);
    if (repeated) EXPECT_GE(std::count(order.begin(), order.end(), kWmiStartScan), 2) << "at least one repeat";
    EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);
  }
  for (const auto& pr : wdi_->Problems()) ADD_FAILURE() << pr;
}

// A channel-switch handler that notes whether the adapter's port-list mutex is held while it runs (nothing else in
// the test takes it).
PADAPTER switchProbeAdapter;
int switchProbeCalls;
bool switchProbeMutexHeld;
void SwitchProbe(void*, ...) {
  switchProbeCalls++;
  switchProbeMutexHeld = KeReadStateMutex(&switchProbeAdapter->PortMutex) <= 0;
}

// The platform plumbs an IPv4 address: the station marks it, the firmware's keep-alive takes the address, and the
// periodic tick after 200 ms ends the firmware's DHCP offload. An address still in duplicate address detection
// changes nothing.
TEST_F(RoamRoad, APreferredAddressMarksTheStationAndTheNextTickEndsTheDhcpOffload) {
  ((MpConfigGroup3*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_PROTOCOL))->keepAliveMethod = 2;
  // The radio's state-notification switches, which pass the keep-alive on to the firmware.
  ieee80211_radio* ic = Station()->Port.Scn;
  ic->ic_ps_notify_config = 1;
  ic->ic_pwrsave_features |= 0x2u;
  ASSERT_TRUE(ConnectToFirst());
  peer_.world().chip().Flush();
  const size_t keepAlivesBefore = WmiCommandsOf(peer_, kWmiStaKeepAlive).size();
  EXPECT_EQ(keepAlivesBefore, 1u) << "the association sets the keep-alive up";
  MIB_IF_ROW2 wlan{};
  wlan.InterfaceLuid.Value = 0x0047000000000001ull;
  wlan.InterfaceIndex = 7;
  wlan.Type = IF_TYPE_IEEE80211;
  wlan.PhysicalMediumType = NdisPhysicalMediumNative802_11;
  wlan.InterfaceAndOperStatusFlags.HardwareInterface = TRUE;
  vk::iphlp::SetInterface(wlan);
  MIB_UNICASTIPADDRESS_ROW v4{};
  v4.Family = AF_INET;
  const UCHAR address[4] = {192, 168, 1, 20};
  std::memcpy(v4.Address, address, 4);
  v4.InterfaceLuid = wlan.InterfaceLuid;
  v4.InterfaceIndex = 7;
  MIB_UNICASTIPADDRESS_ROW v6 = v4;
  v6.Family = AF_INET6;
  v6.Address[0] = 0xFE;
  v6.Address[1] = 0x80;

  // Another address of the interface still in duplicate address detection: nothing happens yet.
  v4.DadState = IpDadStatePreferred;
  v6.DadState = IpDadStateTentative;
  vk::iphlp::SetAddress(v4);
  vk::iphlp::SetAddress(v6);
  EXPECT_EQ(vk::iphlp::NotifyAddressChange(v4, MibAddInstance), 1u);
  EXPECT_EQ(Station()->HasIpAddress, 0u);
  EXPECT_TRUE(Logged(peer_, "DAD yet to complete on other addresses, skip"));

  // A concurrent access point follows the station's channel through the vap's channel-switch event. It runs while
  // the port-list mutex is still held: ports leave the list only under that mutex, so the ports the event reaches
  // stay while it runs.
  switchProbeAdapter = Adapter();
  switchProbeCalls = 0;
  switchProbeMutexHeld = false;
  static const ieee80211_misc_event_table kSwitchProbe = [] {
    ieee80211_misc_event_table t{};
    t.misc_channel_switch = SwitchProbe;
    return t;
  }();
  ieee80211_vap* vap = Station()->Port.Vap;
  ULONG probeSlot = IEEE80211_MAX_MISC_EVENT_TABLES;
  for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES && probeSlot == IEEE80211_MAX_MISC_EVENT_TABLES; i++)
    if (vap->iv_misc_evtable[i] == nullptr) probeSlot = i;
  ASSERT_LT(probeSlot, (ULONG)IEEE80211_MAX_MISC_EVENT_TABLES);
  vap->iv_misc_evtable[probeSlot] = &kSwitchProbe;

  v6.DadState = IpDadStatePreferred;
  vk::iphlp::SetAddress(v6);
  EXPECT_EQ(vk::iphlp::NotifyAddressChange(v4, MibAddInstance), 1u);
  vap->iv_misc_evtable[probeSlot] = nullptr;
  EXPECT_EQ(switchProbeCalls, 1);
  EXPECT_TRUE(switchProbeMutexHeld);
  EXPECT_EQ(Station()->HasIpAddress, 1u);
  EXPECT_EQ(std::memcmp(port_->CurrentIpv4Address, address, 4), 0);
  EXPECT_TRUE(Logged(peer_, "wlan_config_keep_alive successfully mode = 2"));
  // The firmware's keep-alive (set up without addresses at the association) now answers ARP for the new address
  // from the port's MAC address, every interval.
  peer_.world().chip().Flush();
  auto keepAlives = WmiCommandsOf(peer_, kWmiStaKeepAlive);
  ASSERT_EQ(keepAlives.size(), keepAlivesBefore + 1);
  const auto& ka = keepAlives.back();
  ASSERT_EQ(ka.size(), 40u);
  EXPECT_EQ(Word(ka, 8), 1u);   // enabled
  EXPECT_EQ(Word(ka, 12), 2u);  // ARP responses
  EXPECT_EQ(Word(ka, 16), ((MpConfigGroup3*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_PROTOCOL))->keepAliveInterval);
  EXPECT_EQ(std::memcmp(ka.data() + 24, address, 4), 0);
  EXPECT_EQ(std::memcmp(ka.data() + 28, address, 4), 0);
  EXPECT_EQ(std::memcmp(ka.data() + 32, port_->CurrentMacAddress, 6), 0);
  // The IPv6 address marks the station too but leaves the keep-alive's IPv4 address as it is.
  EXPECT_EQ(vk::iphlp::NotifyAddressChange(v6, MibAddInstance), 1u);
  peer_.world().chip().Flush();
  EXPECT_EQ(WmiCommandsOf(peer_, kWmiStaKeepAlive).size(), keepAlivesBefore + 1);

  // The periodic tick ends the DHCP offload once the address is 200 ms old.
  Run(700);
  EXPECT_EQ(Station()->HasIpAddress, 0u);
  EXPECT_TRUE(Logged(peer_, "start to stop port 0 DHCP in FW"));
  vk::iphlp::Reset();
}

// The 802.11d vote: the country most young APs name wins, but the debug domain "DB" never becomes the radio's.
TEST_F(RoamRoad, TheCountryVoteFollowsTheMostNamedCountryButNeverTheDebugDomain) {
  ieee80211_radio* ic = port_->Scn;
  ASSERT_NE(ic, nullptr);
  // A beacon of an access point naming `country`, in the vap's scan table.
  auto heard = [&](UCHAR last, const char* country) {
    const UCHAR frame[] = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,            // beacon to all
                           0x02, 0, 0, 0, 0x0D, last, 0x02, 0, 0, 0, 0x0D, last, 0, 0,  // from and BSSID, sequence
                           0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00,                  // timestamp, interval, capability
                           0, 4, 'v', 'k', '-', 'd', 1, 1, 0x82,                         // SSID, rates
                           7, 6, (UCHAR)country[0], (UCHAR)country[1], ' ', 1, 11, 20};  // country
    ieee80211_scan_entry* e = ieee80211_scan_table_update_with_ref(
        port_->Vap, frame, sizeof(frame), IEEE80211_SCAN_SUBTYPE_BEACON, 40, &ic->ic_channels[0],
        wlan_get_scan_table(port_->Vap), 1);
    ASSERT_NE(e, nullptr);
    wlan_scan_entry_remove_reference(e);
  };
  CHAR before[4] = {};
  wlan_get_country_iso(ic, before);
  ASSERT_NE(std::string(before, 2), "JP");
  heard(1, "DB");
  heard(2, "DB");
  heard(3, "JP");
  EXPECT_TRUE(Sta11FindAndUpdate11DCountry(port_));
  EXPECT_TRUE(Logged(peer_, "Country: New=DB"));
  CHAR now[4] = {};
  wlan_get_country_iso(ic, now);
  EXPECT_EQ(std::string(now, 2), std::string(before, 2)) << "the debug domain is never applied";
  heard(4, "JP");
  heard(5, "JP");
  EXPECT_TRUE(Sta11FindAndUpdate11DCountry(port_));
  wlan_get_country_iso(ic, now);
  EXPECT_EQ(std::string(now, 2), "JP");
}

// WMM admission control: the plain TSPEC request (naturally aligned, without a TID: 6) and the packed WMMAC form
// become the same record; a short request names the length it needs and sends nothing; a request goes to the
// associated access point.
TEST_F(RoamRoad, TspecRequestsAreConvertedAndLengthChecked) {
  UCHAR plain[58] = {1, 3, 5, 1, 0, 1, 1, 2};  // type, direction, priority, EDCA, HCCA, aggregation, PSB, ack
  UCHAR packed[59] = {1, 3, 5, 9, 1, 0, 1, 1, 2};
  const USHORT nominal = 0x80D0, surplus = 0x2000;
  const ULONG mean = 0x0001E848;
  std::memcpy(plain + 8, &nominal, 2);
  std::memcpy(plain + 12 + 6 * 4, &mean, 4);  // the seventh u32 from its aligned start
  std::memcpy(plain + 56, &surplus, 2);
  std::memcpy(packed + 9, &nominal, 2);
  std::memcpy(packed + 13 + 6 * 4, &mean, 4);  // packed right behind the two u16
  std::memcpy(packed + 57, &surplus, 2);
  for (bool wmmac : {false, true}) {
    ieee80211_wme_tspec ts;
    StaConvertTspec(wmmac ? packed : plain, wmmac, &ts);
    EXPECT_EQ(ts.ts_traffic_type, 1);
    EXPECT_EQ(ts.ts_direction, 3);
    EXPECT_EQ(ts.ts_up, 5);
    EXPECT_EQ(ts.ts_tid, wmmac ? 9 : 6);
    EXPECT_EQ(ts.ts_acc_policy_edca, 1);
    EXPECT_EQ(ts.ts_psb, 1);
    EXPECT_EQ(ts.ts_ack_policy, 2);
    EXPECT_EQ(ts.ts_nom_msdu, nominal);
    EXPECT_EQ(ts.ts_mean_rate, mean);
    EXPECT_EQ(ts.ts_surplus_bw, surplus);
  }
  ULONG read = 1, needed = 1;
  EXPECT_EQ(Sta11SendADDTS(port_, plain, 57, &read, &needed), (NDIS_STATUS)0xC0010014L);
  EXPECT_EQ(needed, 58u);
  EXPECT_EQ(Sta11SendDELTS(port_, plain, 20, &read, &needed), (NDIS_STATUS)0xC0010014L) << "not read past its end";
  EXPECT_EQ(Sta11WmmacSendADDTS(port_, packed, 58, &read, &needed), (NDIS_STATUS)0xC0010014L);
  EXPECT_EQ(needed, 59u);
  EXPECT_EQ(Sta11SendADDTS(port_, plain, sizeof(plain), &read, &needed), NDIS_STATUS_INVALID_DEVICE_STATE)
      << "no associated access point";
  ASSERT_TRUE(ConnectToFirst());
  EXPECT_EQ(Sta11SendADDTS(port_, plain, sizeof(plain), &read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(needed, 0u);
}

}  // namespace

namespace {

// The roam road with fast transition: two WPA2-PSK access points of one mobility domain. The station's first
// association is the FT initial mobility domain association (its 4-way handshake derives the keys from PMK-R1);
// the roam then runs FT over the air: the platform's supplicant gives the FT authentication elements with the roam
// task's candidate, answers the driver's FT-parameters request with the reassociation's elements, and plumbs the
// keys the reassociation response confirms. No 4-way handshake follows the roam.
class FastTransitionRoad : public RoamRoad {
 protected:
  void SetUp() override {
    RoamRoad::SetUp();
    ap1_ = MakeAp(1, 0x01, 40, true);
    ap2_ = MakeAp(6, 0x02, 50, true);
    auth_ = DOT11_AUTH_ALGO_RSNA_PSK;
    cipher_ = DOT11_CIPHER_ALGO_CCMP;
    dp_->ResumeReceive();
  }
  void TearDown() override {
    supplicant_.reset();
    RoamRoad::TearDown();
  }
  // The platform between world steps: its supplicant takes EAPOL frames, and it answers the driver's FT requests
  // and completes the fast transition on the reassociation's result.
  void Platform() {
    if (!supplicant_) return;
    supplicant_->Poll();
    for (; handled_ < wdi_->Indications().size(); handled_++) {
      const auto i = wdi_->Indications()[handled_];
      if (i.code == kFtParamsNeeded && answer_ft_) {
        WDI_FT_PARAMETERS ft{};
        supplicant_->AnswerFtParamsNeeded(i.body, &ft);
        ft_property_ = wdi_->SendMessage(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS, 0, &ft).status;
        ft_given_ = true;
      } else if (i.code == kAssociationResult && ft_given_ && !ft_done_) {
        ft_done_ = supplicant_->CompleteFastTransition(i.body);
      }
    }
  }
  void RunPlatform(ULONG ms) { RunWorld(ms, 20, [this] { Platform(); }); }
  void RunPlatformUntilAfter(size_t from, ULONG code, ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Since(from, code).empty(); t += 20) RunPlatform(20);
  }
  // The connect task to the first access point with its mobility domain, then the supplicant's FT initial
  // mobility domain association.
  bool ConnectWithFt() {
    if (!ScanBoth()) return false;
    WDI_BSS_ENTRY first = entries_[0];
    first.Present |= WDI_BSS_ENTRY_PRESENT_MOBILITY_DOMAIN;
    first.MobilityDomainIe = mde_.data();
    first.MobilityDomainIeLength = (ULONG)mde_.size();
    const size_t mark = Now();
    if (Task(OID_WDI_TASK_CONNECT, {first}).status != NDIS_STATUS_SUCCESS) return false;
    RunUntilAfter(mark, kAssociationResult, 3000);
    auto results = Since(mark, kAssociationResult);
    if (results.size() != 1) {
      ADD_FAILURE() << results.size() << " association results";
      return false;
    }
    vk::host::SupplicantConfig sc;
    sc.own = Own();
    sc.bssid = ap1_->config().bssid;
    sc.ssid = "vk-roam";
    sc.passphrase = kPassphrase;
    sc.akm = air::kAkmFtPsk;
    sc.ap_rsne = vk::host::AssociationBeaconRsne(results[0].body);
    sc.sta_rsne = vk::host::AssociationRequestRsne(results[0].body);
    sc.assoc_response_ies = vk::host::AssociationResponseElements(results[0].body);
    handled_ = Now();
    supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, 0));
    for (ULONG t = 0; t < 3000 && !supplicant_->connected(); t += 20) RunPlatform(20);
    RunPlatform(100);
    return supplicant_->connected() && ap1_->StationInfoOf(Own()).value_or(air::AccessPoint::StationInfo{}).authorized;
  }
  // EAPOL frames on the air since the history was cleared.
  size_t EapolOnTheAir() {
    size_t n = 0;
    for (const auto& r : peer_.world().air().History()) {
      auto f = air::ParseFrame(r.mpdu);
      uint16_t type = 0;
      size_t off = 0;
      n += f && f->type == 2 && !f->is_protected() && air::ReadLlcSnap(f->body, f->body_len, &type, &off) &&
           type == air::kEthertypeEapol;
    }
    return n;
  }
  // Management frames of `subtype` the station sent to `ap`.
  std::vector<air::Bytes> SentTo(const air::AccessPoint& ap, uint8_t subtype) {
    std::vector<air::Bytes> out;
    for (const auto& r : peer_.world().air().History()) {
      auto f = air::ParseFrame(r.mpdu);
      if (f && f->type == 0 && f->subtype == subtype && f->a1 == ap.config().bssid && f->a2 == Own())
        out.emplace_back(f->body, f->body + f->body_len);
    }
    return out;
  }

  air::Bytes mde_ = {air::kEidMobilityDomain, 3, (uint8_t)kMobilityDomain, (uint8_t)(kMobilityDomain >> 8), 0};
  std::unique_ptr<vk::host::OsSupplicant> supplicant_;
  size_t handled_ = 0;
  bool ft_given_ = false, ft_done_ = false;
  bool answer_ft_ = true;  // the platform answers the driver's FT-parameters request
  NDIS_STATUS ft_property_ = NDIS_STATUS_FAILURE;

  // The FT roam up to the driver's FT-parameters request, which the platform leaves unanswered; then, with
  // `abort`, the platform aborts the roam task. Either way the roam ends once with the status given, and the port
  // takes the next task.
  void UnansweredFtParamsEndTheRoamOnce(bool abort, NDIS_STATUS expected) {
    ASSERT_TRUE(ConnectWithFt());
    answer_ft_ = false;
    size_t mark = Now();
    ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);
    RunPlatformUntilAfter(mark, kRoamingNeeded, 3000);
    const air::Bytes auth_ies = supplicant_->FtAuthElements(ap2_->config().bssid);
    WDI_BSS_ENTRY target = entries_[1];
    target.Present |= WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS;
    target.FtElements.AuthIes = const_cast<PUCHAR>(auth_ies.data());
    target.FtElements.AuthIesLength = (ULONG)auth_ies.size();
    mark = Now();
    handled_ = Now();
    vk::host::WdiAnswer roam = Task(OID_WDI_TASK_ROAM, {target});
    ASSERT_EQ(roam.status, NDIS_STATUS_SUCCESS);
    RunPlatformUntilAfter(mark, kFtParamsNeeded, 3000);
    ASSERT_EQ(Since(mark, kFtParamsNeeded).size(), 1u);
    if (abort) {
      WDI_ABORT_TASK_PARAMETERS a{0x3, OID_WDI_TASK_ROAM, roam.header.TransactionId, 0};
      EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &a).status, NDIS_STATUS_SUCCESS);
    }
    RunPlatform(5000);
    auto done = Since(mark, kRoamComplete);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].header.Status, expected);
    EXPECT_EQ(done[0].header.TransactionId, roam.header.TransactionId);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    EXPECT_NE(Station()->ConnectContext.AssocState, STA_RECEIVED_AUTHENTICATE);
    // The failed roam left the port disconnected; it takes the platform's next connect.
    mark = Now();
    EXPECT_EQ(Task(OID_WDI_TASK_CONNECT, {entries_[1]}).status, NDIS_STATUS_SUCCESS);
    RunUntilAfter(mark, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 3000);
    EXPECT_EQ(Since(mark, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE).size(), 1u);
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
};

TEST_F(FastTransitionRoad, ARoamAbortedWhileWaitingForTheFtParametersCompletesOnceAsAborted) {
  UnansweredFtParamsEndTheRoamOnce(true, NDIS_STATUS_REQUEST_ABORTED);
}

TEST_F(FastTransitionRoad, FtParametersThatNeverComeEndTheRoamOnceAsFailed) {
  UnansweredFtParamsEndTheRoamOnce(false, NDIS_STATUS_FAILURE);
}

TEST_F(FastTransitionRoad, AFastTransitionRoamMovesTheKeysWithoutAFourWayHandshake) {
  ASSERT_TRUE(ConnectWithFt()) << ::testing::PrintToString(supplicant_ ? supplicant_->events()
                                                                       : std::vector<std::string>{})
                               << ::testing::PrintToString(ap1_->Events());
  EXPECT_TRUE(Uplink(*ap1_)) << "data before the roam";

  // The first access point fades; the platform answers the roaming-needed indication with a roam task whose
  // candidate carries the FT authentication elements.
  size_t mark = Now();
  ap1_->RampSignal(peer_.world().wmi().radio(), 100, 20'000'000, 10);
  RunPlatformUntilAfter(mark, kRoamingNeeded, 3000);
  ASSERT_EQ(Since(mark, kRoamingNeeded).size(), 1u);
  const air::Bytes auth_ies = supplicant_->FtAuthElements(ap2_->config().bssid);
  ASSERT_FALSE(auth_ies.empty());
  WDI_BSS_ENTRY target = entries_[1];
  target.Present |= WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS;
  target.FtElements.AuthIes = const_cast<PUCHAR>(auth_ies.data());
  target.FtElements.AuthIesLength = (ULONG)auth_ies.size();
  peer_.world().air().ClearHistory();
  mark = Now();
  handled_ = Now();
  ASSERT_EQ(Task(OID_WDI_TASK_ROAM, {target, entries_[0]}).status, NDIS_STATUS_SUCCESS);
  RunPlatformUntilAfter(mark, kRoamComplete, 5000);
  RunPlatform(200);

  // The platform heard: the old association end, the FT parameters request, the reassociation and the roam's end.
  std::vector<ULONG> order;
  for (size_t i = mark; i < Now(); i++) {
    const ULONG code = wdi_->Indications()[i].code;
    if (code == kDisassociation || code == kFtParamsNeeded || code == kAssociationResult || code == kRoamComplete)
      order.push_back(code);
  }
  EXPECT_EQ(order, (std::vector<ULONG>{kDisassociation, kFtParamsNeeded, kAssociationResult, kRoamComplete}));
  auto done = Since(mark, kRoamComplete);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ft_property_, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(ft_done_) << ::testing::PrintToString(supplicant_->events());

  // On the air: an FT authentication, then one reassociation request with exactly one RSNE, MDE and FTE.
  auto auths = SentTo(*ap2_, air::kAuth);
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(air::ParseAuth(auths[0].data(), auths[0].size())->algorithm, air::kAuthAlgorithmFt);
  auto reassocs = SentTo(*ap2_, air::kReassocReq);
  ASSERT_EQ(reassocs.size(), 1u);
  auto elements = air::ParseElements(reassocs[0].data() + 10, reassocs[0].size() - 10);
  ASSERT_TRUE(elements.has_value());
  std::map<uint8_t, int> seen;
  for (const auto& e : *elements) seen[e.id]++;
  EXPECT_EQ(seen[air::kEidRsn], 1) << "one RSN element only";
  EXPECT_EQ(seen[air::kEidMobilityDomain], 1);
  EXPECT_EQ(seen[air::kEidFastTransition], 1);
  EXPECT_EQ(EapolOnTheAir(), 0u) << "no 4-way handshake after a fast transition";
  auto events = ap2_->Events();
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.rfind("fast transition of", 0) == 0; }),
            events.end())
      << ::testing::PrintToString(events);
  auto info = ap2_->StationInfoOf(Own());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->authorized);
  EXPECT_EQ(Station()->ConnectContext.AssocState, STA_ASSOCIATED);

  // Data both ways on the new access point, protected with the keys of the fast transition.
  ASSERT_TRUE(Uplink(*ap2_)) << "data after the roam";
  EXPECT_TRUE(ap2_->Received().back().was_protected);
  const size_t before = dp_->Received().size();
  ap2_->SendData(Own(), 0x88B5, air::Bytes{'f', 't'});
  RunPlatform(60);
  size_t indicated = 0;
  const auto received = dp_->Received();
  for (size_t i = before; i < received.size(); i++) indicated += received[i].bytes.size() == 24 + 8 + 2;
  EXPECT_EQ(indicated, 1u) << "the frame the new access point sent";
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
