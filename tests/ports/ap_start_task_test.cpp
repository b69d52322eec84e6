// The platform's start-AP task on the real ports: what it refuses before anything starts (with START_AP_COMPLETE
// carrying the refusal, or without one when the channel preparation refuses), the beacon that an IBSS start holds,
// a group owner that is to serve 802.11b stations, and the configured beacon interval that overrides the platform's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/os_services.h"
#include "offload/ol_vap.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_security.h"
#include "sim/air/dot11.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "wdi/ap_channel.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;

constexpr ULONG kStartApComplete = 0x40050046u;
constexpr ULONG kStopApComplete = 0x40050047u;
constexpr USHORT kApPort = 1;

class StartApTask : public vk::ports_test::WdiAdapter {
 protected:
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  void SetUp() override {
    WdiAdapter::SetUp();
    ASSERT_NE(CreateStationPort(), nullptr);
    ap_ = vk::ports_test::AddPort(Adapter(), kApPort, EXTAP_PORT);
    ASSERT_NE(ap_, nullptr);
    // The platform's data path runs, as it does once the adapter is open (its start arms the copy engines'
    // interrupts).
    ASSERT_EQ(dp_.Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_.Start(), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    Run(20);
    for (ULONG slot = 1; slot < MP_MAX_PORTS; slot++)
      if (PMP_PORT p = (PMP_PORT)Adapter()->PortList[slot]) vk::ports_test::RemovePort(Adapter(), p);
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    dp_.Stop();
    dp_.Deinitialize();
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) { RunWorld(ms, 10); }
  // A WPA2-PSK start with the SSID and the beacon period given.
  NDIS_STATUS Start(USHORT port, std::string ssid = "vk-softap", ULONG period = 100, UCHAR support11b = 0) {
    return StartWpa2Ap(port, ssid, period, WDI_START_AP_PRESENT_SUPPORT_11B, support11b);
  }
  // The statuses of the START_AP_COMPLETE indications so far.
  std::vector<NDIS_STATUS> Completions() {
    std::vector<NDIS_STATUS> out;
    for (const auto& i : wdi_->Indications())
      if (i.code == kStartApComplete) out.push_back(i.header.Status);
    return out;
  }
  // Runs the world until the START_AP_COMPLETE indications number `n` (at most 2 s).
  void RunUntilCompletions(size_t n) {
    for (ULONG t = 0; t < 2000 && Completions().size() < n; t += 10) Run(10);
  }
  // A group owner with its vap in slot 2, made in place of the soft AP: the radio's addresses go to a Wi-Fi Direct
  // device port and the group owner, which takes the first interface address the capability builders left.
  PMP_PORT GroupOwnerInSlotTwo() {
    vk::ports_test::RemovePort(Adapter(), ap_);
    ap_ = nullptr;
    if (vk::ports_test::AddPort(Adapter(), MP_MAX_PORTS - 1, WFDDEV_PORT) == nullptr) return nullptr;
    PMP_PORT go = vk::ports_test::AllocateGroupOwner(Adapter(), Adapter()->InterfaceMacAddress[0]);
    if (go == nullptr) return nullptr;
    vk::ports_test::Place(Adapter(), 2, go);
    return go->Vap != nullptr ? go : nullptr;
  }
  LONG ApState() { return InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0); }
  // After a second create of the access point's vdev: the old vdev was deleted right before the new one was made,
  // and the new vdev got no down.
  void ExpectNoDownOfTheNewVdev() {
    constexpr uint32_t kCreate = 0x5001, kDelete = 0x5002, kDown = 0x5007;
    std::vector<std::pair<uint32_t, uint32_t>> seq;  // (command, vdev id) in order
    size_t creates = 0;
    for (const auto& c : peer_.world().wmi().Commands()) {
      if (c.id != kCreate && c.id != kDelete && c.id != kDown) continue;
      if (c.tlvs.size() < 8) continue;
      uint32_t vid = 0;
      std::memcpy(&vid, c.tlvs.data() + 4, 4);
      if (c.id == kCreate && c.tlvs.size() >= 22 && std::memcmp(c.tlvs.data() + 16, ap_->Vap->iv_myaddr, 6) == 0)
        creates++;
      seq.emplace_back(c.id, vid);
    }
    ASSERT_GE(creates, 2u);
    size_t newCreate = 0;
    for (size_t i = 0; i < seq.size(); i++)
      if (seq[i].first == kCreate) newCreate = i;
    ASSERT_GT(newCreate, 0u);
    EXPECT_EQ(seq[newCreate - 1].first, kDelete);
    const uint32_t newId = seq[newCreate].second;
    size_t downs = 0;
    for (size_t i = newCreate + 1; i < seq.size(); i++) downs += seq[i].first == kDown && seq[i].second == newId;
    EXPECT_EQ(downs, 0u) << "the old stop's vdev down reached the new vdev";
  }
  PMP_PORT ap_ = nullptr;
  vk::host::DataPathPlatform dp_;
};

// Each refusal before the access point starts is the task's answer and the status of its one completion; the port
// stays in its initial state and the beacon is nobody's.
TEST_F(StartApTask, RefusalsCompleteTheTaskWithTheirStatus) {
  const struct {
    const char* what;
    USHORT port;
    std::string ssid;
    ULONG period;
    NDIS_STATUS status;
  } cases[] = {
      {"no port in the slot", 3, "vk-softap", 100, (NDIS_STATUS)0xC023002D},
      {"a station port", 0, "vk-softap", 100, (NDIS_STATUS)0xC0000184},
      {"no SSID", kApPort, "", 100, (NDIS_STATUS)0xC000000D},
      {"an SSID of 33 bytes", kApPort, std::string(33, 's'), 100, (NDIS_STATUS)0xC000000D},
      {"a beacon period of 0", kApPort, "vk-softap", 0, (NDIS_STATUS)0xC0010015},
      {"a beacon period above 65535", kApPort, "vk-softap", 65536, (NDIS_STATUS)0xC0010015},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Start(c.port, c.ssid, c.period), c.status);
    auto done = Completions();
    ASSERT_EQ(done.size(), ++n);
    EXPECT_EQ(done.back(), c.status);
    EXPECT_EQ(ap_->PortState, MP_PORT_STATE_INIT);
  }
  // A 32-byte SSID is the longest taken.
  EXPECT_EQ(Start(kApPort, std::string(32, 's')), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(n + 1);
  EXPECT_EQ(Completions().back(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
}

// An IBSS start holding the beacon, or an IBSS owning it, refuses the start with 0xC0000001; the ownership counter
// is handed back every time and the access point never owned the beacon.
TEST_F(StartApTask, TheBeaconHeldByAnIbssRefusesTheStart) {
  PADAPTER a = Adapter();
  for (bool starting : {true, false}) {
    SCOPED_TRACE(starting ? "an IBSS start holds the counter" : "an IBSS owns the beacon");
    if (starting)
      InterlockedDecrement(&a->BeaconOwnership);
    else
      a->IbssOwnsBeacon = 1;
    EXPECT_EQ(Start(kApPort), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Completions().back(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(a->BeaconOwnership, starting ? 0 : 1);
    EXPECT_EQ(a->SoftApOwnsBeacon, 0);
    EXPECT_NE(ApState(), AP_STATE_STARTED);
    EXPECT_TRUE(wdi_->Problems().empty()) << ::testing::PrintToString(wdi_->Problems());
    if (starting)
      InterlockedIncrement(&a->BeaconOwnership);
    else
      a->IbssOwnsBeacon = 0;
  }
  EXPECT_EQ(Start(kApPort), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(3);
  EXPECT_EQ(Completions().size(), 3u);
  EXPECT_EQ(Completions().back(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
  EXPECT_EQ(a->SoftApOwnsBeacon, 1);
  EXPECT_EQ(a->BeaconOwnership, 1);
}

// A started access point refuses a second start until it is stopped; the configured beacon interval (not 100)
// replaces the platform's period, as the firmware's vdev shows.
TEST_F(StartApTask, ASecondStartIsRefusedUntilTheStopAndTheConfiguredIntervalWins) {
  Adapter()->BeaconInterval = 200;
  EXPECT_EQ(Start(kApPort, "vk-softap", 300), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(1);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0], NDIS_STATUS_SUCCESS);
  ULONG interval = 0;
  peer_.world().chip().Flush();
  for (const auto& [id, v] : peer_.world().wmi().Vdevs())
    if (std::memcmp(v.mac, ap_->Vap->iv_myaddr, 6) == 0) interval = v.beacon_interval;
  EXPECT_EQ(interval, 200u);

  EXPECT_EQ(Start(kApPort), (NDIS_STATUS)0xC0000184);
  EXPECT_EQ(Completions().back(), (NDIS_STATUS)0xC0000184);
  EXPECT_EQ(ApState(), AP_STATE_STARTED) << "the running access point is left alone";
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
  EXPECT_EQ(Start(kApPort), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(3);
  EXPECT_EQ(Completions().back(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
  size_t stops = 0;
  for (const auto& i : wdi_->Indications()) stops += i.code == kStopApComplete;
  EXPECT_EQ(stops, 1u);
}

// A stop on a port without a vap (its vap gone) still gives up the radio's connection-sharing channel.
TEST_F(StartApTask, AStopGivesUpTheConnectionSharingChannelAlsoWithoutAVap) {
  ieee80211_radio* ic = ap_->Vap->iv_ic;
  ASSERT_EQ(ap_->Scn, ic);
  for (bool withVap : {true, false}) {
    SCOPED_TRACE(withVap ? "with its vap" : "without a vap");
    ic->ic_bSetICSChanPyh = 1;
    ieee80211_vap* vap = ap_->Vap;
    if (!withVap) ap_->Vap = nullptr;
    const NDIS_STATUS status = wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status;
    ap_->Vap = vap;
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ic->ic_bSetICSChanPyh, 0u);
  }
}

// The next start's preparation after a stop while the adapter's work items wait: the vap's node-freed event (queued
// when the old vdev's deletion releases its last node) has run before the new vdev exists, so nothing of the old
// vap's stop reaches the new vdev (which may carry the same id) once the work items run.
TEST_F(StartApTask, ThePreparationAfterAStopLetsTheVapsNodeFreedEventRunBeforeTheNewVdevExists) {
  EXPECT_EQ(Start(kApPort), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(1);
  ASSERT_EQ(ApState(), AP_STATE_STARTED);
  // The adapter's work items wait while the stop runs: its node-freed event stays queued (and so does the stop
  // task's completion, so the next start's preparation is called here directly).
  ASSERT_EQ(MpWorkItemHold(Adapter()), STATUS_SUCCESS);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ApState(), AP_STATE_STOPPED);
  EXPECT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(MpWorkItemResume(Adapter()), STATUS_SUCCESS);
  Run(50);
  ExpectNoDownOfTheNewVdev();
}

// The firmware's vdev-stopped event ends the stop's wait only once the old beacon has been handed back (with the
// reference on the vap's node it holds): a beacon completion that takes a while on the event's thread does not let
// the stop, and the next start's preparation, run ahead of the node's release and its vdev down.
TEST_F(StartApTask, TheVdevStoppedEventEndsTheStopOnlyOnceTheOldBeaconIsHandedBack) {
  EXPECT_EQ(Start(kApPort), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(1);
  ASSERT_EQ(ApState(), AP_STATE_STARTED);
  cvn_vap* cv = ol_cvn_vap(ap_->Vap);
  ASSERT_NE(cv->beacon_buf, nullptr);
  static bool stopSeen;
  stopSeen = false;
  cv->beacon_buf->complete_arg = &cv->vdev_stopped_event;
  cv->beacon_buf->complete = [](ieee80211_vap*, mgmt_buf*, void* arg, const UCHAR*, const UCHAR*, const UCHAR*,
                                ULONG) {
    stopSeen = KeReadStateEvent(&((PNDIS_EVENT)arg)->Event) != 0;
    NdisMSleep(50 * 1000);  // 50 ms on the event's thread before the beacon's node goes
  };
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ApState(), AP_STATE_STOPPED);
  EXPECT_FALSE(stopSeen) << "the stop was told the vdev stopped before its beacon was handed back";
  EXPECT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  Run(100);
  ExpectNoDownOfTheNewVdev();
}

// A BSS the radio's resource manager starts at once (no completion later) still ends the platform's task with
// exactly one START_AP_COMPLETE, as a start that completes later does.
TEST_F(StartApTask, AStartThatRunsAtOnceCompletesTheTaskExactlyOnce) {
  ieee80211_resmgr* rm = ap_->Vap->iv_ic->ic_resmgr;
  ASSERT_NE(rm, nullptr);
  const ieee80211_resmgr_ops* real = rm->ops;
  ieee80211_resmgr_ops at_once = *real;
  at_once.vap_start = [](ieee80211_resmgr*, ieee80211_vap*, ieee80211_channel*) -> NTSTATUS { return 0; };
  rm->ops = &at_once;
  EXPECT_EQ(Start(kApPort), NDIS_STATUS_SUCCESS);
  Run(100);
  rm->ops = real;
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

// A group owner asked to serve 802.11b stations becomes a soft access point (its P2P engine turns the firmware's
// group-owner vdev into a plain access point's, the vap is marked); when the group owner's channel preparation
// refuses, the task ends with its status and no completion.
TEST_F(StartApTask, AGroupOwnerForElevenBBecomesASoftApAndAPreparationRefusalIsNotCompleted) {
  PMP_PORT go = GroupOwnerInSlotTwo();
  ASSERT_NE(go, nullptr);
  auto subtype = [&] {
    Run(20);
    for (const auto& [id, v] : peer_.world().wmi().Vdevs())
      if (std::memcmp(v.mac, go->Vap->iv_myaddr, 6) == 0) return (int)v.subtype;
    return -1;
  };
  EXPECT_GT(subtype(), 0) << "made as a P2P vdev";
  // A radar channel is one an access point may not start on.
  Ap11SetDesiredChan(go, 52, 0);
  EXPECT_EQ(Start(2, "DIRECT-vk", 100, 1), NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Completions().empty());
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "AP channel configured is 52, which is restricted"));
  EXPECT_EQ(subtype(), 0) << "the firmware's vdev is a plain access point's now";
  EXPECT_EQ(go->Vap->iv_softap_subtype, 1u);
  EXPECT_EQ(go->PortState, MP_PORT_STATE_INIT);
  EXPECT_EQ(Adapter()->BeaconOwnership, 1);
}

// The same group owner started on a channel it may use runs as a soft access point until the platform stops it:
// the vdev switch re-creates the firmware's own peer while the new BSS adds a second own peer of the port, and the
// data path's peers go with their nodes (the teardown's leak check and the peer maps' references hold).
TEST_F(StartApTask, AGroupOwnerForElevenBStartedOnItsChannelRunsAsASoftApUntilStopped) {
  PMP_PORT go = GroupOwnerInSlotTwo();
  ASSERT_NE(go, nullptr);
  Run(20);
  Ap11SetDesiredChan(go, 6, 1);
  EXPECT_EQ(Start(2, "DIRECT-vk", 100, 1), NDIS_STATUS_SUCCESS);
  RunUntilCompletions(1);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(go->Vap->iv_softap_subtype, 1u);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(go)->ApState, 0, 0), AP_STATE_STARTED);
  // The switch made the vdev and its own peer again: the firmware has the one own peer on the vdev of the group's
  // address, and refused none of the host's commands.
  std::vector<uint32_t> own, vdevs;
  for (const auto& p : peer_.world().wmi().Peers())
    if (std::memcmp(p.mac, go->Vap->iv_myaddr, 6) == 0) own.push_back(p.vdev_id);
  for (const auto& [id, v] : peer_.world().wmi().Vdevs())
    if (std::memcmp(v.mac, go->Vap->iv_myaddr, 6) == 0) vdevs.push_back(id);
  EXPECT_EQ(own, vdevs);
  EXPECT_EQ(own.size(), 1u);
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, 2).status, NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(go)->ApState, 0, 0), AP_STATE_STOPPED);
}

// Security the access point cannot serve fails the start with the setter's status and nothing starts; security it
// serves is what its beacons advertise (RSNA-PSK with SHA-256 key derivation: that one AKM suite).
TEST_F(StartApTask, SecurityItCannotServeFailsTheStartAndWhatItServesIsAdvertised) {
  // The AKM suites of the access point's last beacon's RSNE (empty without a beacon or an RSNE).
  auto akms = [this] {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : peer_.world().air().History()) {
      auto v = vk::air::ParseFrame(r.mpdu);
      if (!v || v->type != 0 || v->subtype != 8 || std::memcmp(v->a2.data(), ap_->Vap->iv_myaddr, 6) != 0) continue;
      out.clear();
      auto elements = v->body_len > 12 ? vk::air::ParseElements(v->body + 12, v->body_len - 12) : std::nullopt;
      const vk::air::Element* rsn = elements ? vk::air::FindElement(*elements, 48) : nullptr;
      if (rsn == nullptr || rsn->len < 8) continue;
      size_t at = 6;
      const size_t pairwise = rsn->data[at] | (rsn->data[at + 1] << 8);
      at += 2 + 4 * pairwise;
      if (at + 2 > rsn->len) continue;
      const size_t count = rsn->data[at] | (rsn->data[at + 1] << 8);
      for (size_t i = 0; i < count && at + 2 + 4 * (i + 1) <= rsn->len; i++)
        out.emplace_back(rsn->data + at + 2 + 4 * i, rsn->data + at + 6 + 4 * i);
      out.push_back({});  // marks a beacon with an RSNE
    }
    return out;
  };
  const ULONG kUnknownAlgorithm = 9;
  EXPECT_EQ(WdiAdapter::StartApTask(kApPort, "vk-softap", 100, kUnknownAlgorithm, DOT11_CIPHER_ALGO_CCMP),
            (NDIS_STATUS)0xC0010015);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0], (NDIS_STATUS)0xC0010015);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, MP_PORT_STATE_INIT);
  Run(500);
  EXPECT_TRUE(akms().empty()) << "nothing beacons";

  ASSERT_EQ(
      WdiAdapter::StartApTask(kApPort, "vk-softap", 100, DOT11_AUTH_ALGO_RSNA_PSK_SHA256, DOT11_CIPHER_ALGO_CCMP),
      NDIS_STATUS_SUCCESS);
  RunUntilCompletions(2);
  ASSERT_EQ(Completions().size(), 2u);
  EXPECT_EQ(Completions()[1], NDIS_STATUS_SUCCESS);
  Run(500);
  EXPECT_EQ(akms(), (std::vector<std::vector<uint8_t>>{{0x00, 0x0F, 0xAC, 0x06}, {}}));
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

}  // namespace
