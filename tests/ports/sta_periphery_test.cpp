// The station's periphery on one port without the air: link-quality maps and roam thresholds, the roaming sequence
// and last-connection recovery, the vap event handlers' guards, and the small settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/crypto.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"

namespace {

namespace kernel = vk::kernel;
using vk::ports_test::AddPort;
using vk::ports_test::Logged;
using vk::ports_test::RemovePort;

constexpr ULONG kRoamingNeeded = 0x40050034u;
constexpr ULONG kRoamComplete = 0x40050065u;
constexpr ULONG kMicFailure = 0x4005003Bu;

TEST(StaLinkQuality, BothMapsFollowTheirBreakpoints) {
  const struct {
    LONG rssi;
    ULONG plain, alt;
  } cases[] = {{-2, 0, 0},  {-1, 2, 2},   {0, 4, 4},    {7, 18, 18},   {8, 26, 32},
               {12, 34, 40}, {13, 36, 46}, {39, 88, 98}, {40, 90, 100}, {44, 98, 100}, {45, 100, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(StaRssiToLinkQuality(c.rssi), c.plain) << c.rssi;
    EXPECT_EQ(StaRssiToLinkQualityAlt(c.rssi), c.alt) << c.rssi;
  }
}

class StaPeriphery : public vk::ports_test::StationPort {
 protected:
  // A scan entry of the station's table (the AP's beacon heard at `rssi` on channel slot `chan`) with one reference
  // for the caller.
  ieee80211_scan_entry* Entry(LONG rssi = 40, int chan = 5) {
    static const UCHAR kBody[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00, 0, 4, 'v', 'k', '-', 'p', 1, 1, 0x82};
    static const UCHAR kBssid[6] = {0x02, 0, 0, 0, 0x0E, 0x01};
    return ieee80211_add_scan_entry_from_ies(port_->Vap, kBssid, kBody, sizeof(kBody), IEEE80211_SCAN_SUBTYPE_BEACON,
                                             rssi, &port_->Scn->ic_channels[chan]);
  }
  // Runs `read(i)` while an intake thread refreshes the AP's entry (its signal, and its channel heard on two channels
  // in turn) with every beacon, until this side made `rounds` reads and the intake stored 100 beacons.
  template <typename Read>
  void ReadWhileBeaconsRefresh(int rounds, Read read) {
    std::atomic<bool> done{false};
    std::atomic<int> heard{0};
    kernel::Thread intake([&] {
      for (int i = 0; !done.load() || heard.load() < 50; i++) {
        ieee80211_scan_entry* again = Entry(30 + i % 20, 5 + i % 2);
        if (again != nullptr) wlan_scan_entry_remove_reference(again);
        heard++;
      }
    });
    for (int i = 0; i < rounds || heard.load() < 100; i++) read(i);
    done = true;
    intake.join();
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  void Associate(ieee80211_scan_entry* entry) {
    StaConnectLock lock(st_);
    st_->ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_ROAM;
    st_->ConnectContext.AssocState = STA_ASSOCIATED;
    st_->ConnectContext.ActiveAP = entry;
  }
  ieee80211_scan_entry* Leave() {
    StaConnectLock lock(st_);
    ieee80211_scan_entry* e = st_->ConnectContext.ActiveAP;
    st_->ConnectContext.ActiveAP = nullptr;
    st_->ConnectContext.ConnectState = STA_CONN_STATE_DISCONNECTED;
    st_->ConnectContext.AssocState = STA_NOT_ASSOCIATED;
    return e;
  }
};

TEST_F(StaPeriphery, TheRoamThresholdRowFollowsTheBssChannelAndAnInvalidPolicyUsesTheDefault) {
  ieee80211_channel chan = *port_->Scn->ic_curchan;
  ieee80211_channel* saved = port_->Vap->iv_bsschan;
  port_->Vap->iv_bsschan = &chan;
  const struct {
    ULONG flags, policy;
    LONG threshold, period;
  } cases[] = {{0x140, 1, 7, 6000}, {0xA0, 2, 12, 5000}, {0xC0, 5, 35, 36000}, {0x80 | 0x10000, 4, 29, 67000},
               {0x100 | 0x20000, 5, 34, 68000}, {0x80 | 0x100000, 2, 16, 12000}, {0x100 | 0x100000, 3, 24, 12000},
               {0x0, 1, 8, 1000}};
  for (const auto& c : cases) {
    chan.ic_flags = c.flags;
    st_->RoamPolicy = c.policy;
    const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port_);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->RoamThreshold, c.threshold) << std::hex << c.flags;
    EXPECT_EQ(t->RoamScanPeriod, c.period) << std::hex << c.flags;
  }
  EXPECT_TRUE(Logged(peer_, "No roam mode. chan flag==0x0. Skip check."));
  chan.ic_flags = 0x140;
  st_->RoamPolicy = 7;
  EXPECT_EQ(StaGetRoamThresholds(port_)->RoamThreshold, 24) << "policy 3's row";
  EXPECT_TRUE(Logged(peer_, "roam policy is invalid==7. Use default."));
  port_->Vap->iv_bsschan = saved;
}

TEST_F(StaPeriphery, ARoamingSequenceCompletesOnceAndMarksAConcurrentAccessPoint) {
  // A second port that stands for a concurrent access point (type 2), with an address the fixture held back.
  Hw11FreeMacAddr((PNIC)Adapter()->pNic, Adapter()->InterfaceMacAddress[1]);
  PMP_PORT ap = AddPort(Adapter(), 2);
  ASSERT_NE(ap, nullptr);
  ap->PortType = EXTAP_PORT;
  st_->RoamStartTime = 0;
  StaStartRoamingSequence(st_, 0);
  EXPECT_EQ(st_->RoamingState, STA_ROAM_STATE_ACTIVE);
  EXPECT_NE(st_->RoamStartTime, 0u);
  EXPECT_NE(st_->RecordFlags & STA_RECORD_ROAMING_START, 0u);
  EXPECT_EQ(ap->Vap->iv_sta_roaming, 1u) << "the access point holds its channel while the station roams";
  // A second start changes nothing; the completion is made once (no roam task runs here: the platform's answer
  // itself is the roam road's).
  port_->AssocAttempt.ResultIndicated = TRUE;
  StaStartRoamingSequence(st_, 0);
  EXPECT_EQ(StaCompleteRoamingSequence(st_, STA_DOT11_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaCompleteRoamingSequence(st_, STA_DOT11_ASSOC_SUCCESS), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->RoamingState, STA_ROAM_STATE_IDLE);
  EXPECT_EQ(st_->RecordFlags & STA_RECORD_ROAMING_START, 0u);
  const std::string completions = vk::ports_test::LinesWith(peer_, "Sta11IndicateRoamingCompletion: Port=0");
  EXPECT_EQ(completions.find("CompletionStatus"), completions.rfind("CompletionStatus"));
  EXPECT_NE(completions.find("CompletionStatus=0"), std::string::npos);
  EXPECT_EQ(Count(kRoamComplete), 0u);
  ap->Vap->iv_sta_roaming = 0;
  ap->PortType = EXTSTA_PORT;
  RemovePort(Adapter(), ap);
}

TEST_F(StaPeriphery, LastConnectionRecoveryFallsBackToAFastScan) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  const ULONG refs = wlan_scan_entry_reference_count(entry);
  StaSetLastConnectionContext(st_, entry);
  EXPECT_TRUE(StaIsLastConnectionRecoverRequired(st_));
  EXPECT_EQ(wlan_scan_entry_reference_count(entry), refs + 1);
  st_->ConnectContext.LastConnectionChannelIndex = 3;
  // The caller gets its own reference: a beacon miss that clears the context before the rejoin starts gives
  // back only the context's.
  ASSERT_EQ(StaGetLastConnectionAP(st_), entry);
  EXPECT_EQ(wlan_scan_entry_reference_count(entry), refs + 2);
  EXPECT_EQ(entry->se_chan, &port_->Scn->ic_channels[3]) << "the entry is put back on the remembered channel";
  StaClearLastConnectionContext(st_);
  EXPECT_EQ(wlan_scan_entry_reference_count(entry), refs + 1);
  wlan_scan_entry_remove_reference(entry);
  StaSetLastConnectionContext(st_, entry);
  ieee80211_scan_params params{};
  USHORT channels[2] = {1, 6};
  ieee80211_scan_ssid ssid{4, {'v', 'k', '-', 'p'}};
  EXPECT_EQ(StaGetLastConnectionContextScanParameters(st_, &params, channels, 2, &ssid), NDIS_STATUS_FAILURE);

  // The rejoin failed: a fast scan follows, and the AP's reference is given back (the entry lives in the candidate
  // table, which the vap's scan table does not list).
  StaSetFastScanRequired(st_);
  EXPECT_TRUE(StaIsFastScanRequired(st_));
  EXPECT_EQ(StaGetLastConnectionAP(st_), nullptr);
  EXPECT_EQ(wlan_scan_entry_reference_count(entry), refs);
  ASSERT_EQ(StaGetLastConnectionContextScanParameters(st_, &params, channels, 2, &ssid), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(params.max_dwell_time_active, 60u);
  EXPECT_EQ(params.min_dwell_time_passive, 110u);
  EXPECT_EQ(params.max_scan_time, 7000u);
  EXPECT_EQ(params.num_channels, 2u);
  EXPECT_EQ(params.ssid_list[0].len, 4u);
  // Any other failure forgets the context.
  StaSetFastScanRequired(st_);
  EXPECT_EQ(st_->ConnectContext.RecoveryState, 0u);
  wlan_scan_entry_remove_reference(entry);
}

// The intake refreshes the entry the station keeps (its address, signal and channel with every beacon, here heard on
// two channels in turn) while the station's own paths read it.
TEST_F(StaPeriphery, TheStationReadsTheEntryItKeepsWholeWhileBeaconsRefreshIt) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  ReadWhileBeaconsRefresh(200, [&](int) {
    StaSetLastConnectionContext(st_, entry);
    EXPECT_EQ(std::memcmp(st_->ConnectContext.LastConnectionBssid, "\x02\0\0\0\x0E\x01", 6), 0);
    StaClearLastConnectionContext(st_);
  });
  wlan_scan_entry_remove_reference(entry);
}

// The same refresh while the station is associated with the entry: the current-BSSID query (asked on the data path
// for every peer lookup) and the better-AP report read the entry's address and channel as the intake rewrites them.
TEST_F(StaPeriphery, TheAssociatedEntrysAddressAndChannelAreReadWholeWhileBeaconsRefreshThem) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  Associate(entry);
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
  ReadWhileBeaconsRefresh(100, [&](int i) {
    UCHAR bssid[6] = {};
    ASSERT_EQ(StaGetCurrentBssid(port_, bssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(bssid, "\x02\0\0\0\x0E\x01", 6), 0);
    if (i == 50) Sta11NotifyBetterAp(st_);
  });
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) - before, 1u);
  wlan_scan_entry_remove_reference(Leave());
}

TEST_F(StaPeriphery, LowSignalReportsAskForARoamOnlyWhenNothingElseRuns) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  Associate(entry);
  port_->Vap->iv_roam_rssi = 12;
  // A roam already requested: nothing.
  st_->ConnectContext.RoamRequested = 1;
  Sta11NotifyBeaconRssi(st_);
  EXPECT_EQ(Count(kRoamingNeeded), 0u);
  EXPECT_TRUE(Logged(peer_, "Low Rssi Event handling is in progress"));
  st_->ConnectContext.RoamRequested = 0;
  // The platform's link-quality threshold is not reached (quality of 12 dB is 34): nothing.
  port_->ConnectionQualityHint = 2;
  port_->Vap->iv_roam_lq_threshold = 30;
  Sta11NotifyBeaconRssi(st_);
  EXPECT_EQ(Count(kRoamingNeeded), 0u);
  EXPECT_TRUE(Logged(peer_, "Do not indicate Roaming Needed since not reach the UE Threshold"));
  port_->Vap->iv_roam_lq_threshold = 40;
  // Two reports within a second: one indication; the report became the AP's average.
  Sta11NotifyBeaconRssi(st_);
  Sta11NotifyBeaconRssi(st_);
  EXPECT_EQ(Count(kRoamingNeeded), 1u);
  EXPECT_EQ(wlan_scan_entry_rssi(entry), 12);
  EXPECT_EQ(st_->ConnectContext.LowRssiRoam, 1);
  // The indication stands as the station's roam request until the platform's roam task answers it: a roam task
  // that finds no better AP ends it, and the next low-signal report asks again.
  EXPECT_EQ(st_->ConnectContext.RoamRequested, 1u);
  vk::kernel::AdvanceMs(1500);
  const size_t inProgress = vk::ports_test::TimesLogged(peer_, "Low Rssi Event handling is in progress");
  Sta11NotifyBeaconRssi(st_);
  EXPECT_EQ(Count(kRoamingNeeded), 1u);
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "Low Rssi Event handling is in progress"), inProgress + 1);
  BOOLEAN failed = FALSE;
  StaPerformRoam(st_, 0, &failed);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(Logged(peer_, "Unable to obtain better AP"));
  EXPECT_EQ(st_->ConnectContext.RoamRequested, 0u);
  Sta11NotifyBeaconRssi(st_);
  EXPECT_EQ(Count(kRoamingNeeded), 2u);
  // A better-AP report while a roaming sequence runs does nothing.
  st_->RoamingState = STA_ROAM_STATE_ACTIVE;
  Sta11NotifyBetterAp(st_);
  EXPECT_TRUE(Logged(peer_, "roaming is in progress"));
  st_->RoamingState = STA_ROAM_STATE_IDLE;
  wlan_scan_entry_remove_reference(Leave());
}

TEST_F(StaPeriphery, AResetForgetsTheConnectAndRoamDeferredBehindAScan) {
  constexpr ULONG kDeferred = 0x2000u | 0x4000u | 0x8000u;  // handler registered, connect deferred, roam deferred
  ULONG* flags = StaScanFlags(port_, nullptr);
  ASSERT_NE(flags, nullptr);
  *flags |= kDeferred;
  EXPECT_EQ(Port11WaitForDeferredOperations(port_, MP_PORT_SYNC_RESET), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(*flags & kDeferred, 0u);
  EXPECT_NE(*flags & STA_SCAN_NO_TASK_PENDING, 0u) << "the scan's own marks stay";
  wlan_vap_clear_roam_flag(port_->Vap, IEEE80211_ROAM_FLAG_BLOCKED);
}

TEST_F(StaPeriphery, AGroupMicFailureNamesTheFirstDefaultKeySlotInUse) {
  ieee80211_vap* vap = port_->Vap;
  for (int i : {2, 3}) {
    ASSERT_EQ(ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_TKIP, 0, &vap->iv_default_keys[i]), 1);
    vap->iv_default_keys[i].wk_keylen = 32;
  }
  UCHAR header[24] = {0x08, 0x02, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0x0E, 0x01};
  Sta11NotifyMichaelFailure(st_, header, 0);
  UCHAR unicast[24] = {0x08, 0x02, 0, 0, 0x02, 0, 0, 0, 0, 0x05, 0x02, 0, 0, 0, 0x0E, 0x01};
  Sta11NotifyMichaelFailure(st_, unicast, 3);
  std::vector<std::pair<ULONG, ULONG>> got;
  for (const auto& i : wdi_->Indications()) {
    if (i.code != kMicFailure) continue;
    WDI_TKIP_MIC_FAILURE_PARAMETERS p{};
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_TKIP_MIC_FAILURE, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &p),
              NDIS_STATUS_SUCCESS);
    got.push_back({p.KeyId, p.DefaultKey});
    WdiCleanupMessage(WDI_MSG_INDICATION_TKIP_MIC_FAILURE, &vk::host::WdiPeerAllocator, &p);
  }
  EXPECT_EQ(got, (std::vector<std::pair<ULONG, ULONG>>{{2, 1}, {0, 0}}));
  for (int i : {2, 3}) ieee80211_crypto_delkey(vap, &vap->iv_default_keys[i], nullptr);
}

TEST_F(StaPeriphery, AnUnchangedLinkSpeedIndicatesNothing) {
  Sta11NotifyLinkSpeed(st_, 54000000u, 72000000u);
  ULONG rx = 0, tx = 0;
  MpWdiGetLinkSpeeds(&port_->WdiState, &rx, &tx);
  EXPECT_EQ(rx, 54000000u);
  EXPECT_EQ(tx, 72000000u);
  MpWdiSetLinkSpeeds(&port_->WdiState, 0, tx);
  Sta11NotifyLinkSpeed(st_, 54000000u, 72000000u);
  MpWdiGetLinkSpeeds(&port_->WdiState, &rx, &tx);
  EXPECT_EQ(rx, 0u) << "nothing went to the platform";
  EXPECT_EQ(st_->PrevRxLinkSpeed, 54000000u);
}

TEST_F(StaPeriphery, TheUnreachableThresholdClampsTheMlmeTimeout) {
  const struct {
    ULONG set, timeout, second;
  } cases[] = {{4000, 5000, 4000}, {7000, 7000, 5000}, {40000, 30000, 38000}};
  for (const auto& c : cases) {
    EXPECT_EQ(Sta11SetUnreachableDetectionThreshold(port_, c.set), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ieee80211_mlme_of(port_->Vap)->im_timeout_ms, c.timeout) << c.set;
    EXPECT_EQ(st_->Config.CurrentUnreachableDetectionThreshold, c.second) << c.set;
    ULONG back = 0;
    EXPECT_EQ(Sta11QueryUnreachableDetectionThreshold(port_, &back), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(back, c.set);
  }
}

TEST_F(StaPeriphery, TheVendorAssociationElementMustLieInsideItsRequest) {
  UCHAR request[20] = {};
  const ULONG flags = 0x4, offset = 12, length = 8;
  std::memcpy(request, &flags, 4);
  std::memcpy(request + 4, &offset, 4);
  std::memcpy(request + 8, &length, 4);
  request[12] = 0xDD;
  EXPECT_EQ(Sta11SetCvnAssocReqIe(port_, request, 19), NDIS_STATUS_RESOURCES) << "one byte short";
  EXPECT_EQ(st_->VendorAssocIes.Data, nullptr);
  const ULONG huge = 0xFFFFFFF8u;
  std::memcpy(request + 4, &huge, 4);
  EXPECT_EQ(Sta11SetCvnAssocReqIe(port_, request, 20), NDIS_STATUS_RESOURCES) << "an offset that wraps";
  std::memcpy(request + 4, &offset, 4);
  EXPECT_EQ(Sta11SetCvnAssocReqIe(port_, request, 20), NDIS_STATUS_SUCCESS);
  ASSERT_NE(st_->VendorAssocIes.Data, nullptr);
  EXPECT_EQ(st_->VendorAssocIes.Length, 8u);
  EXPECT_EQ(st_->VendorAssocIes.Data[0], 0xDD);
  Sta11ResetAssocParams(port_);
  EXPECT_EQ(st_->VendorAssocIes.Data, nullptr);
}

TEST_F(StaPeriphery, AfterWmmPowerSaveBackgroundScanningFollowsTheRegistryAgain) {
  Roaming()->bkScanEnable = 1;
  st_->Config.PowerSaveLevel = 8;
  EXPECT_EQ(Sta11StartWmmPowerSave(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->Config.bkScanEnable, 0);
  EXPECT_EQ(st_->Config.WmmPowerSaveActive, 1u);
  // A level set meanwhile waits for the end of WMM power save.
  EXPECT_EQ(Sta11SetPowerSaveLevel(port_, 16), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->Config.PowerSaveLevel, 8u);
  EXPECT_EQ(Sta11StopWmmPowerSave(port_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st_->Config.bkScanEnable, 1);
  EXPECT_EQ(st_->Config.PowerSaveLevel, 16u);
  EXPECT_EQ(Sta11SetPowerSaveLevel(port_, 12), (NDIS_STATUS)0xC0010015L);
}

TEST_F(StaPeriphery, FirmwareStatisticsMoveTheLinkQualityOnlyAfterTheAssociationSettledAndPastTheHysteresis) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  Associate(entry);
  port_->PortState = MP_PORT_STATE_OP;
  st_->LinkReportEnabled = 1;
  st_->rssiAdjust = 0;
  st_->LinkQuality = 0;
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  entry->se_last_assoc_time = (ULONGLONG)now.QuadPart;
  ieee80211_scan_entry_set_avg_rssi(entry, 30);
  // Within 1100 ms of the association nothing changes.
  StaHandleFwStatisticsEvent(port_);
  EXPECT_EQ(st_->LinkQuality, 0u);
  kernel::AdvanceMs(1200);
  // Hysteresis settings of 100 turn the updates off.
  Roaming()->linkQualityChangeThresh = 100;
  Roaming()->txRateChangeThresh = 100;
  StaHandleFwStatisticsEvent(port_);
  EXPECT_EQ(st_->LinkQuality, 0u);
  // With the default 10 % the quality of 30 dB (70) is taken.
  Roaming()->linkQualityChangeThresh = 10;
  StaHandleFwStatisticsEvent(port_);
  EXPECT_EQ(st_->LinkQuality, 70u);
  // A change below the hysteresis is not.
  ieee80211_scan_entry_set_avg_rssi(entry, 33);
  StaHandleFwStatisticsEvent(port_);
  EXPECT_EQ(st_->LinkQuality, 70u);
  wlan_scan_entry_remove_reference(Leave());
}

// The link answers and the statistics read the time of the association while an association response on another
// thread stamps it again (under the entry's frame lock, where every reader of the entry's marks looks).
TEST_F(StaPeriphery, TheLinkAnswersReadTheAssociationTimeWhileAResponseStampsIt) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  Associate(entry);
  port_->PortState = MP_PORT_STATE_OP;
  st_->LinkReportEnabled = 1;
  st_->LinkQuality = 0;
  auto stamp = [entry](ULONGLONG at) {
    NdisAcquireSpinLock(&entry->se_frame_lock);
    entry->se_last_assoc_time = at;
    NdisReleaseSpinLock(&entry->se_frame_lock);
  };
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  stamp((ULONGLONG)now.QuadPart);
  std::atomic<bool> done{false};
  std::atomic<int> stamped{0};
  kernel::Thread response([&] {
    while (!done.load() || stamped.load() < 100) {
      stamp((ULONGLONG)now.QuadPart);
      stamped++;
    }
  });
  UCHAR summary[34];
  for (int i = 0; i < 3000 || stamped.load() < 100; i++) {
    StaFillLinkInfo(port_, summary, sizeof(summary));
    StaHandleFwStatisticsEvent(port_);
  }
  done = true;
  response.join();
  EXPECT_EQ(st_->LinkQuality, 0u) << "the association has not settled";
  kernel::AdvanceMs(1500);
  StaFillLinkInfo(port_, summary, sizeof(summary));
  ULONG since = 0;
  std::memcpy(&since, summary + 29, 4);
  EXPECT_GE(since, 1500u);
  EXPECT_LT(since, 60000u);
  wlan_scan_entry_remove_reference(Leave());
}

TEST_F(StaPeriphery, AScanThatFoundABetterApAsksForARoamOnlyWhenConnected) {
  ieee80211_scan_entry* entry = Entry();
  ASSERT_NE(entry, nullptr);
  auto roam_start = [&] {
    NdisAcquireSpinLock(&st_->ConnectContext.Lock);
    StaRoamStart(st_);
    NdisReleaseSpinLock(&st_->ConnectContext.Lock);
  };
  // Associated without a reason to roam: nothing.
  Associate(entry);
  roam_start();
  EXPECT_EQ(Count(kRoamingNeeded), 0u);
  // A better AP found: the platform hears of it (reason 10).
  st_->RoamNeeded = 1;
  roam_start();
  ASSERT_EQ(Count(kRoamingNeeded), 1u);
  for (const auto& i : wdi_->Indications()) {
    if (i.code != kRoamingNeeded) continue;
    WDI_ROAMING_NEEDED_PARAMETERS r{};
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_ROAMING_NEEDED, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &r),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.Reason, 10u);
  }
  // An independent BSS never roams.
  st_->Config.BssType = STA_BSS_TYPE_INDEPENDENT;
  roam_start();
  EXPECT_EQ(Count(kRoamingNeeded), 1u);
  st_->Config.BssType = STA_BSS_TYPE_INFRASTRUCTURE;
  st_->RoamNeeded = 0;
  wlan_scan_entry_remove_reference(Leave());
}

// ----- The platform's fast-transition parameters and neighbour report ---------------------------------------------

class StaFtProperties : public StaPeriphery {
 protected:
  static constexpr ULONG kFtOid = 0xE440007F, kNeighborOid = 0xE4400080;
  // A request of the station for the FT parameters of the AP being joined, whose per-BSS slot holds `Old`.
  ieee80211_scan_entry* AskedFor(const std::vector<UCHAR>& Old) {
    ieee80211_scan_entry* e = Entry();
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(Sta11AddPerBssAssocParams(port_, e->se_bssid, nullptr, 0, Old.data(), (ULONG)Old.size(), Old.data(),
                                        (ULONG)Old.size(), TRUE),
              NDIS_STATUS_SUCCESS);
    StaConnectLock lock(st_);
    st_->ConnectContext.ConnectState = STA_CONN_STATE_DISCONNECTED;
    st_->ConnectContext.AssocState = STA_RECEIVED_AUTHENTICATE;
    st_->ConnectContext.ActiveAP = e;
    st_->FtInfo.FtFlags = STA_FT_FLAG_PARAMS_REQUESTED;
    return e;
  }
  // The attempt's end may have taken the AP (and its reference) already.
  void Done() {
    // The attempt ends with the association result of a connect no platform task is waiting for here.
    for (const std::string& p : wdi_->TakeProblems())
      EXPECT_EQ(p, "completion CONNECT_COMPLETE with no task outstanding");
    StaFreePerBssAssocParams(st_);
    if (ieee80211_scan_entry* e = Leave()) wlan_scan_entry_remove_reference(e);
    st_->FtInfo.FtFlags = 0;
  }
  NDIS_STATUS Send(ULONG Status, std::vector<UCHAR> Mdie, USHORT Port = 0) {
    static std::vector<UCHAR> ft = {55, 4, 1, 2, 3, 4}, rsn = {48, 2, 1, 0};
    WDI_FT_PARAMETERS p{};
    p.Status = Status;
    std::memset(p.Bssid, 0x0E, 6);
    p.MobilityDomainIe = Mdie.data();
    p.MobilityDomainIeLength = (ULONG)Mdie.size();
    p.FastTransitionIe = ft.data();
    p.FastTransitionIeLength = (ULONG)ft.size();
    p.RsnIe = rsn.data();
    p.RsnIeLength = (ULONG)rsn.size();
    p.Present = 0x1C;
    return wdi_->SendMessage(kFtOid, Port, &p).status;
  }
  const STA_BSS_ASSOC_PARAMS& Slot() { return st_->BssAssocParams[0]; }
};

// The answer replaces the (re)association elements of the AP being joined with mobility domain, FT and RSN
// elements, records the domain on the radio and resumes the paused association; refusals leave the old elements.
TEST_F(StaFtProperties, TheAnswerReplacesTheReassociationElementsAndResumesTheAssociation) {
  const std::vector<UCHAR> old = {0xDD, 1, 9};
  const std::vector<UCHAR> mdie = {54, 3, 0x34, 0x12, 0x01};
  // Not asked for: refused, nothing taken.
  ieee80211_scan_entry* e = AskedFor(old);
  st_->FtInfo.FtFlags = 0;
  EXPECT_EQ(Send(0, mdie), NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(Logged(peer_, "ReAssocParamsIEs not requested by LE"));
  EXPECT_EQ(std::vector<UCHAR>(Slot().FtAssocIes, Slot().FtAssocIes + Slot().FtAssocIesLength), old);
  Done();
  // Asked for: taken, and the association goes on (here it finds the connection gone and ends there).
  e = AskedFor(old);
  ASSERT_EQ(Send(0, mdie), NDIS_STATUS_FAILURE);
  std::vector<UCHAR> want = mdie;
  for (UCHAR b : {55, 4, 1, 2, 3, 4, 48, 2, 1, 0}) want.push_back(b);
  EXPECT_EQ(std::vector<UCHAR>(Slot().FtAssocIes, Slot().FtAssocIes + Slot().FtAssocIesLength), want);
  EXPECT_EQ(std::vector<UCHAR>(port_->Scn->ic_mdie, port_->Scn->ic_mdie + 5), mdie);
  EXPECT_EQ(port_->Scn->ic_assoc_flag, 1u);
  EXPECT_TRUE(Logged(peer_, "Received OK to Associate Event."));
  Done();
  (void)e;
}

// Each refusal of an asked-for answer ends the paused association with the deauthentication status and code 13.
TEST_F(StaFtProperties, ARefusedAnswerEndsThePausedAssociation) {
  const std::vector<UCHAR> old = {0xDD, 1, 9};
  const struct {
    const char* name;
    ULONG status;
    std::vector<UCHAR> mdie;
    bool noSlot;
    NDIS_STATUS result;
    const char* log;
  } cases[] = {
      {"platform failure", 0xC0000001u, {54, 3, 0, 0, 0}, false, NDIS_STATUS_FAILURE,
       "UE failed FTReAssocParams request with error -1073741823, cancel assoc"},
      {"five bytes of another element", 0, {55, 3, 0, 0, 0}, false, (NDIS_STATUS)0xC000000D, "MDIE set is invalid"},
      {"no slot for the AP", 0, {54, 3, 0, 0, 0}, true, NDIS_STATUS_INVALID_DEVICE_STATE,
       "pReAssocParamsIEs match not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskedFor(old);
    if (c.noSlot) StaFreePerBssAssocParams(st_);
    EXPECT_EQ(Send(c.status, c.mdie), c.result);
    EXPECT_TRUE(Logged(peer_, c.log));
    EXPECT_TRUE(Logged(peer_, "error in FT auth - complete association with error"));
    EXPECT_EQ(st_->ConnectContext.AssocState, STA_NOT_ASSOCIATED) << "the attempt ended";
    EXPECT_EQ(st_->FtInfo.FtFlags, 0u);
    if (!c.noSlot) EXPECT_EQ(std::vector<UCHAR>(Slot().FtAssocIes, Slot().FtAssocIes + Slot().FtAssocIesLength), old);
    Done();
  }
  // A port that is not a station's, or none, is refused before anything is read.
  port_->PortType = EXTAP_PORT;
  EXPECT_EQ(Send(0, {54, 3, 0, 0, 0}), NDIS_STATUS_INVALID_PORT);
  WDI_NEIGHBOR_REPORT_PARAMETERS none{};
  EXPECT_EQ(wdi_->SendMessage(kNeighborOid, 0, &none).status, NDIS_STATUS_INVALID_PORT);
  port_->PortType = EXTSTA_PORT;
  EXPECT_EQ(Send(0, {54, 3, 0, 0, 0}, 4), NDIS_STATUS_INVALID_PORT);
}

// The roaming channel lists the radio is given (list type, then the frequencies), recorded in place of the
// firmware command.
std::vector<std::pair<ULONG, std::vector<ULONG>>> g_roamLists;
LONG_PTR RecordRoamChannelList(void* Vap, ...) {
  va_list ap;
  va_start(ap, Vap);
  const ULONG type = va_arg(ap, ULONG);
  const ULONG count = va_arg(ap, ULONG);
  const auto* list = va_arg(ap, const UCHAR*);
  va_end(ap);
  std::vector<ULONG> freqs(count);
  if (count != 0) std::memcpy(freqs.data(), list, count * sizeof(ULONG));
  g_roamLists.emplace_back(type, std::move(freqs));
  return 0;
}

// The neighbour report's channels become the roaming channel list in order; an empty report gives an empty list
// and a report longer than the list is cut at its 128 entries.
TEST_F(StaFtProperties, NeighbourReportChannelsBecomeTheRoamingChannelList) {
  Roaming()->LFR2_0Enabled = 1;
  ieee80211_radio* ic = port_->Vap->iv_ic;
  const auto saved = ic->ic_set_roam_channel_list;
  const auto savedState = ic->ic_get_radio_state;
  ic->ic_set_roam_channel_list = RecordRoamChannelList;
  ic->ic_get_radio_state = [](ieee80211_radio*) -> ULONG { return 0; };  // the radio answers "on"
  auto send = [&](const std::vector<ULONG>& channels) {
    std::vector<WDI_NEIGHBOR_ENTRY> entries(channels.size());
    for (size_t i = 0; i < channels.size(); i++) {
      entries[i].Present = 0x3;
      entries[i].ChannelNumber = channels[i];
      entries[i].Bssid[5] = (UCHAR)i;
    }
    WDI_NEIGHBOR_REPORT_PARAMETERS report{entries.data(), (ULONG)entries.size()};
    g_roamLists.clear();
    EXPECT_EQ(wdi_->SendMessage(kNeighborOid, 0, &report).status, NDIS_STATUS_SUCCESS);
  };
  send({1, 36, 149});
  ASSERT_EQ(g_roamLists.size(), 2u) << "a new connection resets the firmware's list, then updates it";
  EXPECT_EQ(g_roamLists[0].first, 2u);
  EXPECT_EQ(g_roamLists[1].first, 3u);
  EXPECT_EQ(g_roamLists[1].second, (std::vector<ULONG>{2412, 5180, 5745}));
  EXPECT_TRUE(Logged(peer_, "WDI WdiPropertySetNeighborReportEntries: channel:149,hz:5745"));
  send({});
  ASSERT_EQ(g_roamLists.size(), 2u);
  EXPECT_TRUE(g_roamLists[1].second.empty());
  std::vector<ULONG> many;
  for (ULONG c = 1; c <= 130; c++) many.push_back(c <= 14 ? c : 20 + c);
  send(many);
  ASSERT_EQ(g_roamLists.size(), 2u);
  ASSERT_EQ(g_roamLists[1].second.size(), 128u);
  EXPECT_EQ(g_roamLists[1].second[127], 5000u + 5 * (20 + 128));
  ic->ic_set_roam_channel_list = saved;
  ic->ic_get_radio_state = savedState;
}

// The fast-transition state: both FT keys must be in (a pairwise key only with TKIP or CCMP), and the FT-in-use
// marks a connect or roam left end with it, so that the next connection (an AP without a mobility domain) neither
// advertises fast transition nor roams with it.
TEST_F(StaFtProperties, TheKeyMarksNeedBothKeysAndTheFtMarksEndWithTheConnection) {
  StaFtClearInstalledMarks(st_);
  Sta11FtNotifyKeyInstalled(port_, FALSE, FALSE);
  Sta11FtNotifyKeyInstalled(port_, TRUE, FALSE);
  EXPECT_FALSE(StaFtKeysInstalled(st_)) << "a WEP pairwise key is no FT handshake's";
  Sta11FtNotifyKeyInstalled(port_, FALSE, TRUE);
  EXPECT_TRUE(StaFtKeysInstalled(st_));
  st_->AssocParamFlags = STA_ASSOC_PARAM_FT;
  EXPECT_TRUE(Sta11IsFtEnabled(port_));
  StaResetFtInfo(st_);
  EXPECT_FALSE(Sta11IsFtEnabled(port_));
  EXPECT_TRUE(StaFtKeysInstalled(st_)) << "the key marks stay until the next first connect attempt";
  StaFtClearInstalledMarks(st_);
}

}  // namespace
