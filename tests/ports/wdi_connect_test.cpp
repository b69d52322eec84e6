// The connect and roam tasks on an opened adapter: the task's refusals and the association result each answers with,
// the platform's candidates turned into the scan table the join chooses from, the desired SSID taken from the
// list, receive indications held back until the completion, and the setters of the desired lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "datapath/tal_rx.h"
#include "platform/kernel/sim_control.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/station.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_connect.h"
#include "wdi/wdi_port_tasks.h"

namespace {

using vk::ports_test::Logged;

// A beacon body: timestamp, interval, capability, the SSID given and one rate.
std::vector<UCHAR> BeaconBody(const std::string& ssid) {
  static const UCHAR kFixed[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00};
  static const UCHAR kRates[] = {1, 1, 0x82};
  std::vector<UCHAR> b(sizeof(kFixed) + 2 + ssid.size() + sizeof(kRates));
  std::memcpy(b.data(), kFixed, sizeof(kFixed));
  b[sizeof(kFixed)] = 0;
  b[sizeof(kFixed) + 1] = (UCHAR)ssid.size();
  std::memcpy(b.data() + sizeof(kFixed) + 2, ssid.data(), ssid.size());
  std::memcpy(b.data() + sizeof(kFixed) + 2 + ssid.size(), kRates, sizeof(kRates));
  return b;
}

class WdiConnect : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    station_ = vk::ports_test::AddPort(Adapter(), 0);
    ASSERT_NE(station_, nullptr);
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
    beacon_ = BeaconBody("vk-open");
  }
  void TearDown() override {
    vk::ports_test::RemovePort(Adapter(), station_);
    for (const auto& p : wdi_->Problems())
      if (!(completionsWithoutTask_ && p.find("with no task outstanding") != std::string::npos)) ADD_FAILURE() << p;
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  // The test calls the port's requests directly, with no WDI task behind their completions.
  bool completionsWithoutTask_ = false;
  // A candidate on a 2.4-GHz channel with the beacon seen.
  WDI_BSS_ENTRY Candidate(UCHAR last, ULONG channel = 6, ULONG band = 1) {
    WDI_BSS_ENTRY e{};
    e.Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL | WDI_BSS_ENTRY_PRESENT_BEACON;
    const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0B, last};
    std::memcpy(e.Bssid, bssid, 6);
    e.Rssi = (ULONG)-50;
    e.Channel = {0x3, channel, band};
    e.Beacon = beacon_.data();
    e.BeaconLength = (ULONG)beacon_.size();
    return e;
  }
  PVOID Table(PMP_PORT port) {
    return port->Vap->iv_scan_table2 != nullptr ? port->Vap->iv_scan_table2 : wlan_get_scan_table(port->Vap);
  }
  // The indications seen since `from` with the given code.
  std::vector<vk::host::WdiIndicationSeen> Seen(size_t from, ULONG code) {
    std::vector<vk::host::WdiIndicationSeen> out;
    for (size_t i = from; i < wdi_->Indications().size(); i++)
      if (wdi_->Indications()[i].code == code) out.push_back(wdi_->Indications()[i]);
    return out;
  }
  std::unique_ptr<vk::host::WdiPeer> wdi_;
  DebugSettingsGuard settings_;
  PMP_PORT station_ = nullptr;
  std::vector<UCHAR> beacon_;
};

// Every refusal answers the task at once; except for a missing port each is also the association result.
TEST_F(WdiConnect, RefusalsAnswerTheTaskAndIndicateTheResult) {
  PMP_PORT ap = vk::ports_test::AddPort(Adapter(), 1, EXTAP_PORT);
  ASSERT_NE(ap, nullptr);
  struct Case {
    const char* what;
    ULONG oid;
    USHORT port;
    ULONG adapterBit;     // set for the case
    ULONG candidateChannel;  // 0: no candidate
    NDIS_STATUS status;
    ULONG completion;     // the completion indicated, 0 for none
  };
  const Case cases[] = {
      {"no port of that number", OID_WDI_TASK_CONNECT, 3, 0, 6, NDIS_STATUS_INVALID_PORT, 0},
      {"roam on an access point", OID_WDI_TASK_ROAM, 1, 0, 6, NDIS_STATUS_FAILURE,
       NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE},
      {"no candidate", OID_WDI_TASK_CONNECT, 0, 0, 0, NDIS_STATUS_FAILURE, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
      {"a channel the radio lacks", OID_WDI_TASK_CONNECT, 0, 0, 200, NDIS_STATUS_FAILURE,
       NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
      {"halt in progress", OID_WDI_TASK_CONNECT, 0, MP_ADAPTER_HALT_IN_PROGRESS, 6, (NDIS_STATUS)0xC0232001L,
       NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
      {"radio off", OID_WDI_TASK_CONNECT, 0, MP_ADAPTER_RADIO_OFF, 6, (NDIS_STATUS)0xC0232002L,
       NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
      {"paused", OID_WDI_TASK_CONNECT, 0, MP_ADAPTER_PAUSED, 6, (NDIS_STATUS)0xC023002AL,
       NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WDI_BSS_ENTRY candidate = Candidate(1, c.candidateChannel);
    WDI_CONNECT_PARAMETERS params{};
    params.Candidates = &candidate;
    params.CandidateCount = c.candidateChannel != 0 ? 1 : 0;
    if (c.adapterBit != 0) MpAdapterSetStatus(Adapter(), c.adapterBit);
    const size_t before = wdi_->Indications().size();
    vk::host::WdiAnswer answer = wdi_->SendMessage(c.oid, c.port, &params);
    if (c.adapterBit != 0) MpAdapterClearStatus(Adapter(), c.adapterBit);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    const size_t completions = Seen(before, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE).size() +
                               Seen(before, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE).size();
    if (c.completion == 0) {
      EXPECT_EQ(completions, 0u);
      continue;
    }
    ASSERT_EQ(completions, 1u);
    auto seen = Seen(before, c.completion);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header.Status, c.status);
    EXPECT_EQ(seen[0].header.TransactionId, answer.header.TransactionId);
    EXPECT_EQ(seen[0].header.PortId, c.port);
  }
  // A reset in progress holds WDI tasks back in the dispatcher; the port layer's own refusal still stands.
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
  EXPECT_EQ(MpConnectRequest(station_), (NDIS_STATUS)0xC001000DL);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
  EXPECT_NE(station_->ConnectionState, 2u);
  EXPECT_TRUE(Logged(peer_, "got unexpected wifi_task_roam for PortType(0x2)"));
  // An access point has no connect to abort: the flag is set and the abort refused.
  EXPECT_EQ(MpConnRoamAbort(ap), NDIS_STATUS_FAILURE);
  EXPECT_EQ(ap->ConnRoamAbortRequested, 1u);
  EXPECT_TRUE(Logged(peer_, "fail to find the channel:200"));
  EXPECT_TRUE(Logged(peer_, "Connection failed as Pause is in progress on this adapter"));
  vk::ports_test::RemovePort(Adapter(), ap);
}

// A task refused because the station is still busy answers with its own transaction and leaves the attempt in
// progress (its request id and header, and its one result still to come) as it was.
TEST_F(WdiConnect, ATaskRefusedAsBusyLeavesTheAttemptInProgressAlone) {
  PSTATION st = StaFromPort(station_);
  PMP_PORT_ASSOC_ATTEMPT attempt = &station_->AssocAttempt;
  int running = 0;
  attempt->ResultIndicated = FALSE;
  attempt->RequestId = &running;
  attempt->Header.TransactionId = 0x4711;
  InterlockedIncrement(&st->ConnectContext.AsyncFuncCount);  // the attempt's outstanding work
  WDI_BSS_ENTRY candidate = Candidate(1);
  WDI_CONNECT_PARAMETERS params{};
  params.Candidates = &candidate;
  params.CandidateCount = 1;
  const size_t before = wdi_->Indications().size();
  vk::host::WdiAnswer answer = wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  EXPECT_EQ(answer.status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Logged(peer_, "other MLME module still busy"));
  auto seen = Seen(before, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.TransactionId, answer.header.TransactionId);
  EXPECT_NE(answer.header.TransactionId, 0x4711u);
  EXPECT_EQ(attempt->RequestId, &running);
  EXPECT_EQ(attempt->Header.TransactionId, 0x4711u);
  EXPECT_FALSE(attempt->ResultIndicated) << "the attempt in progress still owes its result";
  InterlockedDecrement(&st->ConnectContext.AsyncFuncCount);
  attempt->ResultIndicated = TRUE;
}

// The first SSID of a valid length is the desired one, the settings reach the vap, and receive indications wait from
// the task until its completion is indicated.
TEST_F(WdiConnect, TheTaskAppliesItsParametersAndHoldsReceiveUntilTheCompletion) {
  PMP_PORT client = vk::ports_test::AddPort(Adapter(), 1, WFDCLIENT_PORT);
  ASSERT_NE(client, nullptr);
  std::string longName(33, 'x');
  UCHAR hessid[6] = {1, 2, 3, 4, 5, 6};
  WDI_SSID_ENTRY ssids[3] = {{(PUCHAR)longName.data(), 33}, {(PUCHAR)"vk-open", 7}, {(PUCHAR)"other", 5}};
  WDI_BSS_ENTRY candidate = Candidate(1);
  WDI_CONNECT_PARAMETERS params{};
  params.Settings = {0x3F, 1, 0, 0, 1, 1, 2};
  params.Ssids = ssids;
  params.SsidCount = 3;
  params.Hessids = hessid;
  params.HessidCount = 1;
  params.Candidates = &candidate;
  params.CandidateCount = 1;

  // A data path whose receive side indicates.
  ol_txrx_pdev pdev = {};
  tal_rx rxState = {};
  tal_rx* rx = &rxState;
  KeInitializeEvent(&rx->ind_work, SynchronizationEvent, FALSE);
  NdisAllocateSpinLock(&rx->queue_lock);
  pdev.tal.rx = rx;
  PVOID saved = Adapter()->pTxRxPdev;
  Adapter()->pTxRxPdev = &pdev;

  // The station: its connect ends at once (its candidate list from the scan table is not built yet) and indicates.
  wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  EXPECT_TRUE(Logged(peer_, "ssidLen:33"));
  ieee80211_ssid_entry* desired = nullptr;
  ASSERT_EQ(wlan_get_desired_ssid(station_->Vap, 0, &desired), STATUS_SUCCESS);
  EXPECT_EQ(std::string((const char*)desired->ssid, desired->len), "vk-open");
  EXPECT_EQ(wlan_get_param(station_->Vap, 181), 1u);
  EXPECT_EQ(wlan_get_param(station_->Vap, 179), 2u);
  EXPECT_EQ(StaFromPort(station_)->RoamRequestedByHost, 1u);
  EXPECT_TRUE(Logged(peer_, "pause rx before connect"));

  // The client's connect waits for its peer: receive stays paused until the completion, whatever its status.
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 1, &params).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  EXPECT_EQ(client->ConnectionState, 2u);
  EXPECT_EQ(rx->ind_status, TAL_RX_STATUS_PAUSED);
  Port11IndicateAssociationResult(client, NDIS_STATUS_FAILURE, FALSE);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(rx->ind_status, 0);
  Adapter()->pTxRxPdev = saved;
  NdisFreeSpinLock(&rx->queue_lock);
  vk::ports_test::RemovePort(Adapter(), client);
}

// Only a port whose connect was asked for is disconnected: its scan is cancelled first, its type picks the
// disconnect, and success leaves it disconnected.
TEST_F(WdiConnect, ADisconnectRequestReachesOnlyAConnectedPort) {
  PMP_PORT client = vk::ports_test::AddPort(Adapter(), 1, WFDCLIENT_PORT);
  ASSERT_NE(client, nullptr);
  completionsWithoutTask_ = true;
  const char kCancel[] = "Port11CancelScan: Port=1 ";
  const size_t cancels = vk::ports_test::TimesLogged(peer_, kCancel);
  EXPECT_EQ(MpDisconnectRequest(client), NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, kCancel), cancels);
  client->ConnectionState = 2;
  EXPECT_EQ(MpDisconnectRequest(client), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, kCancel), cancels + 1);
  EXPECT_EQ(client->ConnectionState, 1u);
  vk::ports_test::RemovePort(Adapter(), client);
}

// A roam may run raised to dispatch level: the level is raised after the busy wait and lowered at the end, and
// nothing in between sleeps.
TEST_F(WdiConnect, ARoamRaisedToDispatchLevelRunsAndReturnsToPassive) {
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(Adapter(), 0);
  ASSERT_NE(g0, nullptr);
  g0->RaiseIrqlRoam = 1;
  WDI_BSS_ENTRY candidate = Candidate(1);
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ULONG open = 1;
  WDI_CONNECT_PARAMETERS params{};
  params.Ssids = &ssid;
  params.SsidCount = 1;
  params.AuthAlgorithms = &open;
  params.AuthAlgorithmCount = 1;
  params.Candidates = &candidate;
  params.CandidateCount = 1;
  const size_t before = wdi_->Indications().size();
  vk::host::WdiAnswer answer = wdi_->SendMessage(OID_WDI_TASK_ROAM, 0, &params);
  g0->RaiseIrqlRoam = 0;
  // The station is not connected: no attempt starts and the roam fails.
  EXPECT_EQ(answer.status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Logged(peer_, "StaPerformRoam: Port=0"));
  EXPECT_TRUE(Logged(peer_, "WdiTaskConnectRoamHdlr KeRaiseIrqlToDpcLevel oldIrql=0,newirql=2"));
  EXPECT_TRUE(Logged(peer_, "WdiTaskConnectRoamHdlr KeLowerIrql newirql=0"));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The roam of the port layer left the result to the task, which answered it.
  EXPECT_EQ(Seen(before, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE).size(), 1u);
  EXPECT_EQ(StaFromPort(station_)->IsRoamTask, 1u);
  StaFromPort(station_)->IsRoamTask = 0;
}

// The candidate build: at most eight entries, skipped and fatal candidates, the desired SSID carried, and the
// per-BSS elements a connect may or may not take.
class CandidateTable : public WdiConnect {};

TEST_F(CandidateTable, TakesTheFirstEightAcceptableCandidates) {
  std::vector<WDI_BSS_ENTRY> list;
  list.push_back(Candidate(0x30, 6, 3));  // a band this driver does not know: skipped with a warning
  WDI_BSS_ENTRY noFrame = Candidate(0x31);
  noFrame.Present |= WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE;  // announced empty: no frame even with a beacon
  list.push_back(noFrame);
  for (UCHAR i = 0; i < 10; i++) list.push_back(Candidate(i));
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  const uint64_t blocks = vk::kernel::PoolOutstandingWithTag(MP_WDI_CANDIDATE_TAG);
  EXPECT_EQ(MpWdiBuildCandidateScanTable(station_, list.data(), (ULONG)list.size(), &ssid, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_scan_table_count(Table(station_)), 8u);
  ASSERT_EQ(wlan_aplist_get_desired_bssid_count(station_->Vap), 8u);
  UCHAR* bssid = nullptr;
  ASSERT_EQ(wlan_aplist_get_desired_bssid(station_->Vap, 7, &bssid), STATUS_SUCCESS);
  EXPECT_EQ(bssid[5], 7);  // candidates 8 and 9 were never looked at
  EXPECT_TRUE(Logged(peer_, "[WARNING] WDI MpWdiBuildCandidateScanTable"));
  EXPECT_TRUE(Logged(peer_, "frameLen[0]"));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WDI_CANDIDATE_TAG), blocks);
  // A new build starts from an empty table.
  EXPECT_EQ(MpWdiBuildCandidateScanTable(station_, list.data() + 2, 1, &ssid, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_scan_table_count(Table(station_)), 1u);
}

TEST_F(CandidateTable, AnUnknownChannelEndsTheBuildWithoutADesiredList) {
  WDI_BSS_ENTRY list[2] = {Candidate(1), Candidate(2, 200)};
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  const uint64_t blocks = vk::kernel::PoolOutstandingWithTag(MP_WDI_CANDIDATE_TAG);
  EXPECT_EQ(MpWdiBuildCandidateScanTable(station_, list, 2, &ssid, 1), NDIS_STATUS_FAILURE);
  // The list stays the wildcard the port started with, though the first candidate was accepted.
  ASSERT_EQ(wlan_aplist_get_desired_bssid_count(station_->Vap), 1u);
  UCHAR* bssid = nullptr;
  ASSERT_EQ(wlan_aplist_get_desired_bssid(station_->Vap, 0, &bssid), STATUS_SUCCESS);
  EXPECT_EQ(bssid[0], 0xFF);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_WDI_CANDIDATE_TAG), blocks);
}

TEST_F(CandidateTable, EntriesCarryTheDesiredSsidOnlyWhenThereIsOne) {
  beacon_ = BeaconBody("");  // a hidden network's beacon
  WDI_BSS_ENTRY candidate = Candidate(1);
  WDI_SSID_ENTRY one{(PUCHAR)"vk-hidden", 9};
  ASSERT_EQ(MpWdiBuildCandidateScanTable(station_, &candidate, 1, &one, 1), NDIS_STATUS_SUCCESS);
  ieee80211_scan_entry* e = ieee80211_scan_table_find_macaddr(Table(station_), candidate.Bssid);
  ASSERT_NE(e, nullptr);
  UCHAR ssid_buf[32];
  const ULONG length = wlan_scan_entry_copy_ssid(e, ssid_buf);
  EXPECT_EQ(std::string((const char*)ssid_buf, length), "vk-hidden");
  wlan_scan_entry_remove_reference(e);
  EXPECT_TRUE(Logged(peer_, "SSID different"));

  WDI_SSID_ENTRY two[2] = {{(PUCHAR)"a", 1}, {(PUCHAR)"b", 1}};
  ASSERT_EQ(MpWdiBuildCandidateScanTable(station_, &candidate, 1, two, 2), NDIS_STATUS_SUCCESS);
  e = ieee80211_scan_table_find_macaddr(Table(station_), candidate.Bssid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(wlan_scan_entry_copy_ssid(e, ssid_buf), 0u);
  wlan_scan_entry_remove_reference(e);
  EXPECT_TRUE(Logged(peer_, "nssid(2) > 1"));
}

TEST_F(CandidateTable, FastTransitionElementsAreTakenInARoamOnly) {
  UCHAR assoc[] = {0xDD, 1, 9}, ftAuth[] = {55, 1, 1}, ftAssoc[] = {55, 1, 2};
  WDI_BSS_ENTRY candidate = Candidate(1);
  candidate.Present |= WDI_BSS_ENTRY_PRESENT_ASSOC_REQUEST_IES | WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS;
  candidate.AssocRequestIes = assoc;
  candidate.AssocRequestIesLength = sizeof(assoc);
  candidate.FtElements = {0x3, ftAuth, sizeof(ftAuth), ftAssoc, sizeof(ftAssoc)};
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  PSTATION st = StaFromPort(station_);
  for (BOOLEAN roam : {FALSE, TRUE}) {
    SCOPED_TRACE(roam ? "roam" : "connect");
    StaFreePerBssAssocParams(st);
    st->AssocParamFlags = 0;
    st->IsRoamTask = roam;
    ASSERT_EQ(MpWdiBuildCandidateScanTable(station_, &candidate, 1, &ssid, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ieee80211_scan_table_count(Table(station_)), 1u);
    const STA_BSS_ASSOC_PARAMS& p = st->BssAssocParams[0];
    ASSERT_TRUE(p.Valid);
    EXPECT_EQ(std::memcmp(p.Bssid, candidate.Bssid, 6), 0);
    EXPECT_EQ(p.AssocIesLength, sizeof(assoc));
    EXPECT_EQ(p.FtAuthIesLength, roam ? sizeof(ftAuth) : 0u);
    EXPECT_EQ(p.FtAssocIesLength, roam ? sizeof(ftAssoc) : 0u);
    EXPECT_EQ(st->AssocParamFlags, roam ? STA_ASSOC_PARAM_FT : 0u);
    if (!roam) EXPECT_TRUE(Logged(peer_, "FT auth IEs set in CONNECT - ignoring the IEs"));
  }
  st->IsRoamTask = FALSE;
  // The initial association of a mobility domain: the element goes into the association request, not into the
  // authentication, and the radio learns the domain.
  UCHAR mdie[] = {54, 3, 0x34, 0x12, 0x01};
  candidate.Present = (candidate.Present & ~WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS) | WDI_BSS_ENTRY_PRESENT_MOBILITY_DOMAIN;
  candidate.MobilityDomainIe = mdie;
  candidate.MobilityDomainIeLength = sizeof(mdie);
  StaFreePerBssAssocParams(st);
  st->AssocParamFlags = 0;
  ASSERT_EQ(MpWdiBuildCandidateScanTable(station_, &candidate, 1, &ssid, 1), NDIS_STATUS_SUCCESS);
  const STA_BSS_ASSOC_PARAMS& p = st->BssAssocParams[0];
  EXPECT_EQ(p.FtAuthIesLength, 0u);
  ASSERT_EQ(p.FtAssocIesLength, sizeof(mdie));
  EXPECT_EQ(std::memcmp(p.FtAssocIes, mdie, sizeof(mdie)), 0);
  EXPECT_EQ(std::memcmp(station_->Scn->ic_mdie, mdie, sizeof(mdie)), 0);
  EXPECT_EQ(st->AssocParamFlags, STA_ASSOC_PARAM_MDIE);
  StaFreePerBssAssocParams(st);
  st->AssocParamFlags = 0;
}

TEST_F(CandidateTable, FastTransitionRoamPausesTheAssociationForThePlatformsParameters) {
  WDI_BSS_ENTRY candidate = Candidate(7);
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ASSERT_EQ(MpWdiBuildCandidateScanTable(station_, &candidate, 1, &ssid, 1), NDIS_STATUS_SUCCESS);
  ieee80211_scan_entry* e = ieee80211_scan_table_find_macaddr(Table(station_), candidate.Bssid);
  ASSERT_NE(e, nullptr);
  PSTATION st = StaFromPort(station_);
  st->AssocParamFlags = STA_ASSOC_PARAM_FT;
  st->IsRoamTask = TRUE;
  // Without the FT authentication frames kept, the indication names the target only.
  size_t from = wdi_->Indications().size();
  EXPECT_EQ(StaAssociate(st, e, TRUE), NDIS_STATUS_SUCCESS);
  auto seen = Seen(from, 0x4005007E);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].decoded);
  EXPECT_EQ(seen[0].header.PortId, station_->PortNumber);
  WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS p{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, (ULONG)seen[0].body.size(), seen[0].body.data(),
                            &WdiDriverAllocator, &p),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(p.CandidateCount, 1u);
  EXPECT_EQ(std::memcmp(p.Candidates[0].Bssid, candidate.Bssid, 6), 0);
  EXPECT_EQ(p.AuthRequestLength + p.AuthResponseLength, 0u);
  WdiCleanupMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, &WdiDriverAllocator, &p);
  EXPECT_TRUE(st->FtInfo.FtFlags & STA_FT_FLAG_PARAMS_REQUESTED);
  // With the exchange kept, the bodies behind the 802.11 headers go up too; no association request went out.
  std::vector<UCHAR> req(24 + 6, 0xA1), resp(24 + 8, 0xB2);
  StaKeepFrame(st, &st->AuthRequest, req.data(), (ULONG)req.size());
  StaKeepFrame(st, &st->AuthResponse, resp.data(), (ULONG)resp.size());
  from = wdi_->Indications().size();
  EXPECT_EQ(StaAssociate(st, e, TRUE), NDIS_STATUS_SUCCESS);
  seen = Seen(from, 0x4005007E);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, (ULONG)seen[0].body.size(), seen[0].body.data(),
                            &WdiDriverAllocator, &p),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(p.AuthRequest, p.AuthRequest + p.AuthRequestLength), std::vector<UCHAR>(6, 0xA1));
  EXPECT_EQ(std::vector<UCHAR>(p.AuthResponse, p.AuthResponse + p.AuthResponseLength), std::vector<UCHAR>(8, 0xB2));
  WdiCleanupMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, &WdiDriverAllocator, &p);
  EXPECT_TRUE(Seen(0, 0x4005004C).empty());
  // The end of the roam clears the flags.
  StaResetFtInfo(st);
  EXPECT_EQ(st->FtInfo.FtFlags, 0u);
  st->IsRoamTask = FALSE;
  st->AssocParamFlags = 0;
  wlan_scan_entry_remove_reference(e);
}

// The desired-list and algorithm setters: their refusals leave the port as it was.
TEST_F(WdiConnect, SettersRefuseWhatThePortCannotTake) {
  PADAPTER a = Adapter();
  ASSERT_GE(a->NumPhyTypes, 5u);
  station_->PortState = MP_PORT_STATE_INIT;
  const ULONG anyPhy[] = {3, 0, 4};
  station_->Vap->iv_des_modes = 0x6;
  ASSERT_EQ(MpWdiSetDesiredPhyList(station_, anyPhy, 3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station_->Vap->iv_des_modes, IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO));  // the single phymode 0
  const ULONG unknown[] = {1, a->NumPhyTypes};
  EXPECT_EQ(MpWdiSetDesiredPhyList(station_, unknown, 2), NDIS_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_EQ(station_->Vap->iv_des_modes, IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO));  // unchanged
  EXPECT_EQ(MpWdiSetDesiredPhyList(station_, anyPhy, 0), NDIS_STATUS_INVALID_DATA);
  std::vector<ULONG> tooMany(MP_WDI_MAX_DESIRED_PHYS + 1, 1);
  EXPECT_EQ(MpWdiSetDesiredPhyList(station_, tooMany.data(), (ULONG)tooMany.size()), NDIS_STATUS_INVALID_LENGTH);

  std::vector<UCHAR> addresses(40 * 6);
  for (size_t i = 0; i < addresses.size(); i++) addresses[i] = (UCHAR)i;
  EXPECT_EQ(MpWdiSetMulticastList(station_, addresses.data(), 40), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->MulticastListCount, 32u);
  EXPECT_EQ(a->MulticastList[31][5], addresses[31 * 6 + 5]);
  EXPECT_TRUE(Logged(peer_, "number(40)> MAX(32)"));

  std::vector<UCHAR> exemptions(5 * 12);
  EXPECT_EQ(MpWdiSetPrivacyExemptionList(station_, exemptions.data(), 5), NDIS_STATUS_INVALID_LENGTH);
  const ULONG ccmp = 4;
  EXPECT_EQ(MpWdiSetEnabledUnicastCipherAlgorithm(station_, &ccmp, 0), NDIS_STATUS_INVALID_DATA);
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF);
  EXPECT_EQ(MpWdiSetEnabledMulticastCipherAlgorithm(station_, &ccmp, 1), (NDIS_STATUS)0xC0232002L);
  EXPECT_EQ(MpWdiSetAuthAlgorithm(station_, &ccmp, 1), (NDIS_STATUS)0xC0232002L);
  MpAdapterClearStatus(a, MP_ADAPTER_RADIO_OFF);
  station_->PortState = MP_PORT_STATE_OP;
  EXPECT_EQ(MpWdiSetAuthAlgorithm(station_, &ccmp, 1), NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(MpWdiSetPrivacyExemptionList(station_, exemptions.data(), 1), NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(MpWdiSetDesiredSSIDList(station_, 0, nullptr), NDIS_STATUS_INVALID_DATA);
}

}  // namespace

namespace {

// The set handler's cipher setters: buffer checks before the port layer, and the WAPI settings.
TEST_F(WdiConnect, CipherSettersCheckTheBufferBeforeThePortLayer) {
  ULONG read = 0, needed = 0;
  // Key-mapping key: a byte array behind a 12-byte header.
  std::vector<UCHAR> keys(16 + 20, 0);
  keys[0] = 0x80;
  keys[1] = 1;
  keys[2] = 16;
  const ULONG bytes = 20;
  std::memcpy(keys.data() + 4, &bytes, 4);
  EXPECT_EQ(MpSetCipherKeyMappingKey(station_, keys.data(), 15, &read, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 12u);
  EXPECT_EQ(MpSetCipherKeyMappingKey(station_, keys.data(), 20, &read, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 32u);
  keys[1] = 0;
  EXPECT_EQ(MpSetCipherKeyMappingKey(station_, keys.data(), (ULONG)keys.size(), &read, &needed),
            NDIS_STATUS_INVALID_DATA);
  keys[1] = 1;
  const ULONG huge = 0xFFFFFFF8u;  // the needed count must not wrap
  std::memcpy(keys.data() + 4, &huge, 4);
  EXPECT_EQ(MpSetCipherKeyMappingKey(station_, keys.data(), (ULONG)keys.size(), &read, &needed),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 0xFFFFFFFFu);
  std::memcpy(keys.data() + 4, &bytes, 4);
  // In safe mode the port layer refuses: the array reached it, and the read count is what was needed.
  ASSERT_EQ(wlan_set_param(station_->Vap, 22, 1), 0);
  EXPECT_EQ(MpSetCipherKeyMappingKey(station_, keys.data(), (ULONG)keys.size(), &read, &needed),
            NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(read, 32u);
  wlan_set_param(station_->Vap, 22, 0);

  // Multicast cipher list: INIT state, radio on, a valid header and at least one entry that fits.
  station_->PortState = MP_PORT_STATE_INIT;
  std::vector<UCHAR> list(12 + 8, 0);
  list[0] = 0x80;
  list[1] = 1;
  list[2] = 16;
  const ULONG two = 2;
  std::memcpy(list.data() + 4, &two, 4);
  EXPECT_EQ(MpSetEnabledMulticastCipherAlgorithm(station_, list.data(), 12, &read, &needed),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(MpSetEnabledMulticastCipherAlgorithm(station_, list.data(), 19, &read, &needed),
            NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 20u);
  // The list's entries become the vap's multicast ciphers.
  const ULONG tkipCcmp[2] = {DOT11_CIPHER_ALGO_TKIP, DOT11_CIPHER_ALGO_CCMP};
  std::memcpy(list.data() + 12, tkipCcmp, sizeof(tkipCcmp));
  EXPECT_EQ(MpSetEnabledMulticastCipherAlgorithm(station_, list.data(), 20, &read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read, 20u);
  EXPECT_EQ(station_->Vap->iv_rsn.rsn_mcastcipherset,
            (1u << IEEE80211_CIPHER_TKIP) | (1u << IEEE80211_CIPHER_AES_CCM));
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_RADIO_OFF);
  EXPECT_EQ(MpSetEnabledMulticastCipherAlgorithm(station_, list.data(), 20, &read, &needed), (NDIS_STATUS)0xC0232002L);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_RADIO_OFF);

  // WAPI: the key record's index and lengths are checked; a unicast key names the adapter's unicast index.
  std::vector<UCHAR> key(557, 0);
  key[8] = 2;
  EXPECT_EQ(MpSetWapiParameter(station_, 0xFF30000A, key.data(), 556, &read, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 557u);
  EXPECT_EQ(MpSetWapiParameter(station_, 0xFF30000A, key.data(), 557, &read, &needed), NDIS_STATUS_INVALID_DATA);
  key[8] = 1;
  const ULONG seventeen = 17;
  std::memcpy(key.data() + 281, &seventeen, 4);
  EXPECT_EQ(MpSetWapiParameter(station_, 0xFF30000A, key.data(), 557, &read, &needed), NDIS_STATUS_INVALID_DATA);
  const ULONG sixteen = 16;
  std::memcpy(key.data() + 281, &sixteen, 4);
  std::memcpy(key.data() + 21, &sixteen, 4);
  MpSetWapiParameter(station_, 0xFF30000A, key.data(), 557, &read, &needed);
  EXPECT_EQ(Adapter()->WapiUnicastKeyIndex, 1u);
  const ULONG mode = 0;
  EXPECT_EQ(MpSetWapiParameter(station_, 0xFF300003, (PVOID)&mode, 4, &read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read, 4u);
  Adapter()->wapiEnable = 0;
  for (ULONG oid : {0xFF300003u, 0xFF300005u, 0xFF30000Au})
    EXPECT_EQ(MpSetWapiParameter(station_, oid, key.data(), 557, &read, &needed), NDIS_STATUS_NOT_SUPPORTED);
  Adapter()->wapiEnable = 1;
}

}  // namespace
