// The station port's record and lifecycle: what allocation and initialisation leave in the record, the vap's event
// tables, the operation-mode switch, beamformee settings, the roam policy, suspend and resume with the saved keys,
// and the firmware-assert answers with and without an association.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "platform/iphlp/sim_iphlp.h"
#include "platform/kernel/sim_control.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/vap_state.h"
#include "ports/port_services.h"

namespace {

namespace kernel = vk::kernel;
using vk::ports_test::AddPort;
using vk::ports_test::Logged;
using vk::ports_test::RemovePort;
constexpr ULONG kDisassociationIndication = 0x40050033u;

class Station : public vk::ports_test::StationPort {
 protected:
  // A scan entry of the station's table on channel index 5, with one reference for the caller.
  ieee80211_scan_entry* Entry() {
    static const UCHAR kBody[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00,  // timestamp, interval, capability
                                  0, 4, 'v', 'k', '-', 'a', 1, 1, 0x82};       // SSID, rates
    static const UCHAR kBssid[6] = {0x02, 0, 0, 0, 0x0B, 0x01};
    return ieee80211_add_scan_entry_from_ies(port_->Vap, kBssid, kBody, sizeof(kBody), IEEE80211_SCAN_SUBTYPE_BEACON, 40,
                                             &port_->Scn->ic_channels[5]);
  }
  // The WDI indications of one code the platform saw, in order.
  std::vector<vk::host::WdiIndicationSeen> Seen(ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (const auto& i : wdi_->Indications())
      if (i.code == code) out.push_back(i);
    return out;
  }
};

TEST(StationNames, StatesHaveTheirNamesAndOthersTheirNumber) {
  const struct {
    PCSTR (*fn)(ULONG);
    ULONG value;
    const char* name;
  } rows[] = {
      {StaAssocStateToString, 0, "NOT_ASSOCIATED"},         {StaAssocStateToString, 3, "WAITING_FOR_JOIN"},
      {StaAssocStateToString, 6, "WAITING_FOR_AUTHENTICATE"}, {StaAssocStateToString, 11, "ASSOCIATED"},
      {StaAssocStateToString, 12, "12"},                      {StaAssocStateToString, 0xFFFFFFFF, "4294967295"},  // every digit kept
      {StaConnStateToString, 1, "CONN_STATE_IN_RESET"},       {StaConnStateToString, 3, "READY_TO_ROAM"},
      {StaConnStateToString, 4, "4"},                         {StaRoamStateToString, 0, "INVALID"},
      {StaRoamStateToString, 2, "ACTIVE"},                    {StaRoamStateToString, 3, "3"},
  };
  for (const auto& r : rows) EXPECT_STREQ(r.fn(r.value), r.name) << r.value;
  // Each keeps its own buffer for the decimal form: two in one log line do not overwrite each other.
  PCSTR assoc = StaAssocStateToString(21);
  PCSTR conn = StaConnStateToString(9);
  EXPECT_STREQ(assoc, "21");
  EXPECT_STREQ(conn, "9");
}

TEST_F(Station, AllocationAndInitialisationLeaveTheRecordIdleWithTheRegistryConfiguration) {
  EXPECT_EQ(st_->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(st_->RoamingState, STA_ROAM_STATE_IDLE);
  EXPECT_EQ(st_->PeriodicStopped, 1u);
  EXPECT_EQ(st_->Config.BssType, STA_BSS_TYPE_INFRASTRUCTURE);
  EXPECT_EQ(st_->Config.UnreachableDetectionThreshold, 2000u);
  EXPECT_EQ(st_->Config.bkScanEnable, 1);
  EXPECT_EQ(st_->maxScanInterval, 180000u) << "seconds in the registry, milliseconds in the record";
  EXPECT_EQ(st_->scanTimeValid, 60u);
  EXPECT_EQ(st_->Config.maxBssListIdicateSize, 60000u);
  EXPECT_EQ(st_->RoamPolicy, 3u);
  EXPECT_NE(st_->BackupCompletionBuffer, nullptr);
  EXPECT_EQ(port_->Vap->iv_os_handle, port_);
  EXPECT_EQ(port_->Vap->iv_lfr20, 1);
  EXPECT_EQ(port_->Vap->iv_connect_rssi_thresh, 45u);
  EXPECT_EQ(vk::iphlp::OpenRegistrations(), 1u) << "the station listens for IP address changes";
  // The station's MLME table is on the vap with the record as its argument: a deauthentication reaches it (and is
  // ignored, nothing being connected).
  const UCHAR peer[6] = {2, 0, 0, 0, 0x0B, 1};
  ieee80211_deliver_deauth_indication(port_->Vap, peer);
  EXPECT_EQ(st_->IgnoredDeauthCount, 1u);
  // Release gives the notification back through the work item and the record to the pool.
  RemovePort(Adapter(), port_);
  port_ = nullptr;
  kernel::Settle();
  EXPECT_EQ(vk::iphlp::OpenRegistrations(), 0u);
  EXPECT_TRUE(Logged(peer_, "Workitem DeregisterUnicastNotifyHandle has been executed."));
}

// A periodic expiry that fired as the station was stopped counts itself only after the stop has looked: it then
// reads the stop mark while the record's reset writes it. The relaxed hand-over below orders nothing, as nothing
// orders the two on the platform, so ThreadSanitizer sees any plain access on either side.
TEST_F(Station, APeriodicExpiryLateForTheStopMeetsTheRecordsResetWithoutARace) {
  ASSERT_EQ(ReadAcquire((volatile LONG*)&st_->PeriodicStopped), 1);
  std::atomic<bool> reset_done{false};
  kernel::Thread late([this, &reset_done] {
    while (!reset_done.load(std::memory_order_relaxed)) std::this_thread::yield();
    StaWdiPeriodicCallback(nullptr, st_, nullptr, nullptr);
  });
  StaInitializeStationConfig(st_);
  reset_done.store(true, std::memory_order_relaxed);
  {
    kernel::ExternalWaitScope joining;
    late.join();
  }
  EXPECT_EQ(ReadAcquire(&Adapter()->WdiPeriodicCallbacks), 0);
  EXPECT_EQ(ReadAcquire((volatile LONG*)&st_->PeriodicStopped), 1);
}

// A periodic expiry that has just found the station running re-arms its timer; the stop marking the station stopped
// and cancelling the timer in that moment must still leave no timer armed once it returns (an armed timer holds the
// adapter's outstanding work for a whole period and runs once more after the stop). The stop is started at delays
// swept across the length of one expiry, so that it lands between the expiry's last look at the mark and its re-arm.
TEST_F(Station, AStopMeetingAnExpiryAboutToReArmLeavesNoTimerArmed) {
  auto* timer = (PMP_TIMER)st_->WdiPeriodicTimer;
  ASSERT_NE(timer, nullptr);
  using sta_stop_clock = std::chrono::steady_clock;
  auto run_once = [this, timer](sta_stop_clock::duration delay) {
    InterlockedExchange((volatile LONG*)&st_->PeriodicStopped, 0);
    std::atomic<bool> go{false}, ready{false};
    kernel::Thread expiry([this, &go, &ready] {
      ready.store(true, std::memory_order_release);
      while (!go.load(std::memory_order_acquire)) {
      }
      StaWdiPeriodicCallback(nullptr, st_, nullptr, nullptr);
    });
    while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
    const auto start = sta_stop_clock::now();
    go.store(true, std::memory_order_release);
    while (sta_stop_clock::now() - start < delay) {
    }
    StaStopWdiPeriodic(st_);
    const LONG armed = ReadAcquire(&timer->Pending);
    {
      kernel::ExternalWaitScope joining;
      expiry.join();
    }
    MpTimerCancel((PMP_TIMER*)&st_->WdiPeriodicTimer);
    return armed;
  };
  // One undisturbed expiry gives the length to sweep.
  InterlockedExchange((volatile LONG*)&st_->PeriodicStopped, 0);
  const auto t0 = sta_stop_clock::now();
  StaWdiPeriodicCallback(nullptr, st_, nullptr, nullptr);
  const auto length = sta_stop_clock::now() - t0;
  StaStopWdiPeriodic(st_);
  ASSERT_EQ(ReadAcquire(&timer->Pending), 0);
  constexpr int kSteps = 1500;
  for (int i = 0; i <= kSteps; i++) {
    const auto delay = length * i * 3 / (kSteps * 2);
    ASSERT_EQ(run_once(delay), 0) << "the timer was armed after a stop started " << i << "/" << kSteps << " in";
  }
  EXPECT_EQ(ReadAcquire(&Adapter()->WdiPeriodicCallbacks), 0);
}

TEST_F(Station, AFailedRegistrationForAddressChangesIsNoError) {
  RemovePort(Adapter(), port_);
  // The removed station gives its registration back on a work item: let it run before counting.
  kernel::Settle();
  ASSERT_EQ(vk::iphlp::OpenRegistrations(), 0u);
  vk::iphlp::FailNextRegistration(STATUS_INSUFFICIENT_RESOURCES);
  port_ = AddPort(Adapter(), 0);
  ASSERT_NE(port_, nullptr);
  EXPECT_EQ(StaFromPort(port_)->UnicastNotifyHandle, nullptr);
  EXPECT_EQ(StaFromPort(port_)->UnicastNotifyWorkItem, nullptr);
  EXPECT_EQ(vk::iphlp::OpenRegistrations(), 0u);
}

TEST_F(Station, OperationModeFollowsTheBssTypeAndKeepsAVapOfTheSameMode) {
  ieee80211_vap* first = port_->Vap;
  EXPECT_EQ(StaSetWlanOperationMode(st_, IEEE80211_M_STA), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port_->Vap, first) << "the same mode keeps the vap";
  EXPECT_EQ(StaSetOperationModeForBssType(st_, STA_BSS_TYPE_ANY), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port_->Vap, first);
  EXPECT_EQ(StaSetOperationModeForBssType(st_, 7), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port_->Vap, first) << "an unknown type changes nothing";

  Sta11SetDesiredSsid(port_, (const UCHAR*)"vk-ibss", 7);
  ASSERT_EQ(StaSetOperationModeForBssType(st_, STA_BSS_TYPE_INDEPENDENT), NDIS_STATUS_SUCCESS);
  ASSERT_NE(port_->Vap, nullptr);
  EXPECT_EQ(wlan_vap_get_opmode(port_->Vap), (ULONG)IEEE80211_M_IBSS);
  EXPECT_EQ(port_->Vap->iv_connect_rssi_thresh, 0u) << "only a station vap prefers 5 GHz";
  EXPECT_TRUE(Logged(peer_, "Setting opmode to IEEE80211_M_IBSS"));

  ASSERT_EQ(StaSetWlanOperationMode(st_, IEEE80211_M_MONITOR), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->MonitorMode, 1u);
  ASSERT_EQ(StaSetOperationModeForBssType(st_, STA_BSS_TYPE_INFRASTRUCTURE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->MonitorMode, 0u) << "leaving monitor mode clears the adapter's flag";
  EXPECT_EQ(wlan_vap_get_opmode(port_->Vap), (ULONG)IEEE80211_M_STA);
  EXPECT_EQ(port_->Vap->iv_os_handle, port_);
}

// A channel set on a monitor vap starts monitor mode there: every vap stopped, then this one started on the
// channel and, once the firmware answered the start, brought up.
TEST_F(Station, AChannelSetOnAMonitorVapStartsMonitorModeOnIt) {
  ASSERT_EQ(StaSetWlanOperationMode(st_, IEEE80211_M_MONITOR), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Port11SetChannel(port_, 11), NDIS_STATUS_SUCCESS);
  // A command batch the full pipe turned away leaves with the next completion: a few rounds may be needed.
  for (int round = 0; round < 50 && ieee80211_vap_state(port_->Vap) != IEEE80211_VAP_STATE_RUN; round++)
    vk::kernel::Settle();
  ASSERT_NE(port_->Vap->iv_bsschan, nullptr);
  EXPECT_EQ(port_->Vap->iv_bsschan->ic_ieee, 11);
  EXPECT_EQ(port_->Scn->ic_curchan->ic_ieee, 11);
  EXPECT_EQ(ieee80211_vap_state(port_->Vap), (ULONG)IEEE80211_VAP_STATE_RUN);
  ASSERT_EQ(StaSetOperationModeForBssType(st_, STA_BSS_TYPE_INFRASTRUCTURE), NDIS_STATUS_SUCCESS);
}

TEST_F(Station, BeamformeeFallsBackToWhatTheRadioSupports) {
  constexpr ULONG kSu = STA_RADIO_CAP_SU_BFEE, kMu = STA_RADIO_CAP_MU_BFEE;
  const struct {
    UCHAR enable;
    ULONG requested, radio;
    UCHAR wantEnabled;
    ULONG wantValue, wantRadio;
  } rows[] = {
      {1, 141, kSu | kMu, 1, 141, kSu | kMu},
      {1, 141, kSu, 1, 140, kSu},       // no multi-user support: single-user
      {1, 141, 0, 0, 140, 0},           // neither: beamformee off, both bits clear
      {1, 140, kMu, 0, 140, 0},
      {0, 141, kSu | kMu, 0, 141, 0},   // disabled: both bits clear
  };
  ieee80211_radio* ic = port_->Scn;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requested);
    Adapter()->TxBfeeEnable = r.enable;
    Adapter()->TxBfee = r.requested;
    ic->ic_vhtcap = (ic->ic_vhtcap & ~(kSu | kMu)) | r.radio;
    // A new vap takes the settings.
    ASSERT_EQ(StaSetWlanOperationMode(st_, IEEE80211_M_IBSS), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(StaSetWlanOperationMode(st_, IEEE80211_M_STA), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port_->Vap->iv_txbfee_enable, r.wantEnabled);
    EXPECT_EQ(port_->Vap->iv_txbfee, r.wantValue);
    EXPECT_EQ(ic->ic_vhtcap & (kSu | kMu), r.wantRadio);
  }
}

TEST_F(Station, RoamPolicyTakesOneToSixAndZeroRestoresTheRegistryDefault) {
  const struct {
    ULONG set;
    NDIS_STATUS status;
    ULONG stored;
  } rows[] = {{1, NDIS_STATUS_SUCCESS, 1}, {5, NDIS_STATUS_SUCCESS, 5},
              {7, NDIS_STATUS_STA_ROAM_POLICY_INVALID, 5}, {6, NDIS_STATUS_SUCCESS, 6},
              {0, NDIS_STATUS_SUCCESS, 3}, {0xFFFFFFFF, NDIS_STATUS_STA_ROAM_POLICY_INVALID, 3}};
  for (const auto& r : rows) {
    EXPECT_EQ(Sta11SetRoamPolicy(port_, r.set), r.status) << r.set;
    ULONG stored = 0;
    EXPECT_EQ(Sta11GetRoamingPolicy(port_, &stored), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(stored, r.stored) << r.set;
  }
  EXPECT_TRUE(Logged(peer_, "new roam policy is invalid==7. No change."));
}

TEST_F(Station, ChangedRoamingTimingsMakeThePolicyUserDefined) {
  Roaming()->roamRssiA += 1;
  StaInitializeStationConfig(st_);
  EXPECT_EQ(st_->RoamPolicy, STA_ROAM_POLICY_USER_DEFINED);
  // The user-defined table takes the timings: rows 0, 5 and 6 from the A values, 1 from B-only, 2 to 4 from B.
  EXPECT_EQ(st_->CustomRoamTable[0].RoamThreshold, (LONG)Roaming()->roamRssiA);
  EXPECT_EQ(st_->CustomRoamTable[6].RoamScanPeriod, (LONG)Roaming()->roamRateA);
  EXPECT_EQ(st_->CustomRoamTable[1].RoamScanPeriod, (LONG)Roaming()->roamRateBOnly);
  EXPECT_EQ(st_->CustomRoamTable[4].RoamThreshold, (LONG)Roaming()->roamRssiB);
  EXPECT_EQ(st_->CustomRoamTable[7].RoamThreshold, 0) << "rows 7 to 12 stay as the record holds them";
  Roaming()->roamRssiA -= 1;
  StaInitializeStationConfig(st_);
  EXPECT_EQ(st_->RoamPolicy, 3u);
}

TEST_F(Station, SuspendAndResumeGiveTheNewVapTheSavedKeys) {
  Roaming()->SaveKeyForSuspend = 1;
  ieee80211_vap* vap = port_->Vap;
  ieee80211_key& key = vap->iv_default_keys[1];
  ASSERT_EQ(ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, 0, &key), 1);
  key.wk_keylen = 16;
  std::memset(key.wk_key, 0x5A, 16);
  key.wk_installed = 1;  // the target held it before the suspend
  vap->iv_def_txkey = 1;
  vap->iv_rsn.rsn_ucastcipherset = 0x10;
  vap->iv_exemption_count = 1;
  vap->iv_exemptions[0][0] = 0x88;
  const ULONG unit = vap->iv_unit;

  Port11SuspendPortByType(port_);
  EXPECT_EQ(port_->Vap, nullptr);
  EXPECT_EQ(st_->SavedVapId, unit + 1);
  EXPECT_EQ(st_->SavedOpMode, (ULONG)IEEE80211_M_STA);
  ASSERT_EQ(Port11NotifyPowerState(port_), NDIS_STATUS_SUCCESS);
  ieee80211_vap* again = port_->Vap;
  ASSERT_NE(again, nullptr);
  const ieee80211_key& restored = again->iv_default_keys[1];
  ASSERT_NE(restored.wk_cipher, nullptr);
  EXPECT_EQ(restored.wk_cipher->cip_cipher, (ULONG)IEEE80211_CIPHER_AES_CCM);
  EXPECT_EQ(restored.wk_keylen, 16);
  EXPECT_EQ(restored.wk_key[15], 0x5A);
  EXPECT_EQ(restored.wk_installed, 0) << "the new vap's vdev never had it: the same key installed again must go down";
  EXPECT_EQ(again->iv_def_txkey, 1);
  EXPECT_EQ(again->iv_rsn.rsn_ucastcipherset, 0x10u);
  EXPECT_EQ(again->iv_exemption_count, 1u);
  EXPECT_EQ(again->iv_exemptions[0][0], 0x88);
  EXPECT_TRUE(Logged(peer_, "Sta restore key info"));
  ieee80211_crypto_delkey(again, &again->iv_default_keys[1], nullptr);
}

TEST_F(Station, ResumeWithoutASavedVapIdReportsTheRandomisationErrorAndStillMakesTheVap) {
  Port11SuspendPortByType(port_);
  st_->SavedVapId = 0;
  // The port's address is randomised: not the adapter's station address.
  Adapter()->DefaultStationMacAddress[5] ^= 0x40;
  EXPECT_EQ(Sta11ResumeStation(port_), NDIS_STATUS_SUCCESS);
  Adapter()->DefaultStationMacAddress[5] ^= 0x40;
  EXPECT_TRUE(Logged(peer_, "UE apply Mac Randomization on Station vap 0"));
  EXPECT_TRUE(Logged(peer_, "Mac Randomization error happen"));
  EXPECT_NE(port_->Vap, nullptr);
}

TEST_F(Station, AFirmwareAssertWhileAssociatedLeavesTheApAndWhileConnectingForgetsTheLastConnection) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  // Only connecting: the last connection is forgotten, nothing is left.
  st_->ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_CONNECT;
  st_->ConnectContext.AssocState = STA_WAITING_FOR_ASSOCIATE;
  st_->ConnectContext.RecoveryState = 2;
  EXPECT_EQ(Sta11OnTargetAssertStart(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->ConnectContext.RecoveryState, 0u) << "the last connection was forgotten";
  EXPECT_EQ(st_->ConnectContext.LastConnectionAP, nullptr);
  EXPECT_FALSE(Logged(peer_, "will deauthenticate"));
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_WAITING_FOR_ASSOCIATE);

  // Associated: the last connection is recorded with its channel, the station leaves the AP and drops its reference.
  st_->ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_ROAM;
  st_->ConnectContext.AssocState = STA_ASSOCIATED;
  st_->ConnectContext.ActiveAP = entry;  // the station's reference
  st_->RoamStartTime = 1234;
  const ULONG refs = wlan_scan_entry_reference_count(entry);
  EXPECT_EQ(Sta11OnTargetAssertStart(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->ConnectContext.RecoveryState, 1u) << "the next connect rejoins the same AP";
  EXPECT_EQ(st_->ConnectContext.LastConnectionAP, entry);
  EXPECT_EQ(wlan_scan_entry_reference_count(entry), refs) << "the context's reference replaced the station's";
  EXPECT_EQ(st_->ConnectContext.LastConnectionChannelIndex, 5u);
  // The station asked the MLME to leave the AP (never joined here, so the MLME has no node for it and refuses) and
  // the platform heard of the disassociation.
  EXPECT_TRUE(Logged(peer_, "Port=0 will deauthenticate"));
  EXPECT_TRUE(Logged(peer_, "Failed sending disassociation packet"));
  EXPECT_EQ(Seen(kDisassociationIndication).size(), 1u);
  EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED);
  EXPECT_EQ(st_->ConnectContext.ActiveAP, nullptr);
  EXPECT_EQ(st_->RoamStartTime, 0u);
  EXPECT_EQ(st_->ConnectContext.AsyncFuncCount, 0);
  EXPECT_TRUE(Logged(peer_, "Low power with Active connection"));

  // The assert's end with nothing active: recovered, the scan table flushed.
  EXPECT_EQ(Sta11OnTargetAssertEnd(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->ConnectContext.FirmwareRecovered, 1);
  EXPECT_TRUE(Logged(peer_, "Port=0 flushing scan table."));
  EXPECT_TRUE(Logged(peer_, "State=(READY_TO_ROAM,NOT_ASSOCIATED)"));
}

}  // namespace
