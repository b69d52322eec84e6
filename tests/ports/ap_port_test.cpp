// The access-point role on an opened adapter: its record and vap, the default configuration, start (at once and
// completed later), stop, the radar stop and its work item, the vdev of a deferred soft AP, and the channel-switch
// downgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "tests/core/debug_settings_guard.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "tests/ports/port_fixture.h"
#include "tests/umac/mgmt/held_channel_change.h"
#include "umac/core/channel.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/p2p/p2p_go.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::AddPort;
using vk::ports_test::Logged;

constexpr ULONG kStartApComplete = 0x40050046u;
constexpr ULONG kStopAp = 0x40050073u;
constexpr ULONG kCanSustainAp = 0x40050074u;

class ApPort : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    vk::ndis::ResetOid();
    vk::kernel::Settle();  // the bring-up's last completions log on the interrupt thread: let them finish first
    MpSetDebugComponents(0xFFFFFFFFu);
    MpSetDebugLevel(3);
    MpSetDebugBypassEtw(1);
  }
  void TearDown() override {
    for (PMP_PORT p : Adapter()->PortList)
      if (p != nullptr) vk::ports_test::RemovePort(Adapter(), p);
    if (resmgr_ != nullptr) resmgr_->ops = real_ops_;
    OpenedAdapter::TearDown();
  }
  // The radio's resource manager answers a vap start with `start_result` (0: started at once); its other
  // operations are the real ones.
  static inline NTSTATUS start_result = 0;
  ieee80211_resmgr* resmgr_ = nullptr;
  const ieee80211_resmgr_ops* real_ops_ = nullptr;
  ieee80211_resmgr_ops test_ops_{};
  // The port can start its BSS: a desired SSID and a channel, and a resource manager that answers as programmed.
  void Startable(PMP_PORT p, NTSTATUS result = 0) {
    ieee80211_vap* vap = p->Vap;
    ieee80211_ssid_entry ssid{6, {'S', 'o', 'f', 't', 'A', 'p'}};
    ASSERT_EQ(wlan_set_desired_ssidlist(vap, 1, &ssid), 0);
    if (!ieee80211_chan_is_real(vap->iv_des_chan[vap->iv_des_mode])) ASSERT_EQ(wlan_set_channel(vap, 6), 0);
    start_result = result;
    if (resmgr_ == nullptr) {
      resmgr_ = vap->iv_ic->ic_resmgr;
      ASSERT_NE(resmgr_, nullptr);
      real_ops_ = resmgr_->ops;
      test_ops_ = *real_ops_;
      test_ops_.vap_start = [](ieee80211_resmgr*, ieee80211_vap*, ieee80211_channel*) { return start_result; };
      resmgr_->ops = &test_ops_;
    }
  }
  MpConfigGroup1* Config() { return (MpConfigGroup1*)MpGetConfigGroup(Adapter(), 1); }
  PMP_PORT SoftAp(ULONG deferred) {
    Config()->DeferredSap = deferred;
    PMP_PORT p = AddPort(Adapter(), 1, EXTAP_PORT);
    EXPECT_NE(p, nullptr);
    return p;
  }
  // The status indications of a code, with their 32-bit reason (the body's first TLV value) where they carry one.
  std::vector<vk::ndis::StatusIndication> Indications(ULONG code) {
    std::vector<vk::ndis::StatusIndication> out;
    for (const auto& i : vk::ndis::StatusIndications())
      if ((ULONG)i.code == code) out.push_back(i);
    return out;
  }
  static ULONG Reason(const vk::ndis::StatusIndication& i) {
    ULONG reason = 0;
    if (i.buffer.size() >= WDI_MESSAGE_HEADER_SIZE + 8) std::memcpy(&reason, i.buffer.data() + WDI_MESSAGE_HEADER_SIZE + 4, 4);
    return reason;
  }
  DebugSettingsGuard settings_;
  static WDI_MESSAGE_HEADER Header(const vk::ndis::StatusIndication& i) {
    WDI_MESSAGE_HEADER h{};
    if (i.buffer.size() >= sizeof(h)) std::memcpy(&h, i.buffer.data(), sizeof(h));
    return h;
  }
};

TEST_F(ApPort, ASoftApGetsItsVapAndTheProtectedDefaultConfiguration) {
  struct Case {
    ULONG deferred;
    bool vdev;
  } cases[] = {{1, false}, {0, true}};
  Config()->ApDTIMPeroid = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deferred);
    PMP_PORT p = SoftAp(c.deferred);
    PACCESS_POINT ap = MP_GET_AP(p);
    ASSERT_NE(p->Vap, nullptr);
    EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
    EXPECT_EQ(ap->DeferredVdev, c.deferred);
    EXPECT_EQ(p->Vap->iv_get_vdev_handle != nullptr, c.vdev) << "a deferred soft AP has no firmware vdev yet";
    EXPECT_EQ(p->Vap->iv_os_handle, p);
    EXPECT_NE(p->Vap->iv_flags & IEEE80211_F_AP_PORT, 0u);
    const struct {
      ULONG id, value;
    } params[] = {{IEEE80211_BEACON_INTVAL, 100}, {IEEE80211_DTIM_INTVAL, 3},   {IEEE80211_TRIGGER_ASSOC_RESP, 1},
                  {IEEE80211_FEATURE_DROP_UNENC, 0}, {IEEE80211_PARAM_FEATURE_WMM, 1}};
    if (c.vdev)  // a vap without a vdev keeps them waiting for it
      for (const auto& q : params) EXPECT_EQ(wlan_get_param(p->Vap, q.id), q.value) << q.id;
    EXPECT_EQ(wlan_get_rsn_cipher_param(p->Vap, 3), 2u) << "RSN with CCMP";
    EXPECT_EQ(p->Vap->iv_debug, MpBuildVapDebugFlags() | (1ULL << 63))
        << "the fixed-rate mask marks that a category is on (bit 63)";
    vk::ports_test::RemovePort(Adapter(), p);
  }
}

// A station port's legacy third-port request makes the next access point an open one, once, and only while the
// adapter has both the third-port and the legacy soft-AP features.
TEST_F(ApPort, ALegacyThirdPortRequestMakesTheNextAccessPointOpenOnce) {
  PADAPTER a = Adapter();
  const struct {
    const char* what;
    ULONG thirdPort, legacyAp, request;
    bool open;
    ULONG requestAfter;
  } cases[] = {
      {"both features and a request", 1, 1, 1, true, 0},
      {"the request was used up", 1, 1, 0, false, 0},
      {"no legacy soft-AP feature", 1, 0, 1, false, 1},
      {"no third-port feature", 0, 1, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a->ThirdPortEnabled = c.thirdPort;
    a->ThirdPortApFlag = c.legacyAp;
    a->ThirdPortRequest = c.request;
    PMP_PORT p = SoftAp(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->LegacySoftAp, c.open ? 1u : 0u);
    EXPECT_EQ(a->ThirdPortRequest, c.requestAfter);
    EXPECT_EQ(wlan_get_rsn_cipher_param(p->Vap, 3), c.open ? 0u : 2u);
    vk::ports_test::RemovePort(Adapter(), p);
  }
}

TEST_F(ApPort, ADeferredSoftApLosesItsVdevAgainWhenTheRadioGoesOff) {
  PMP_PORT p = SoftAp(0);
  MP_GET_AP(p)->DeferredVdev = 1;
  ASSERT_NE(p->Vap->iv_vdev, nullptr);
  EXPECT_EQ(Ap11NotifyResetEnd(p, 0), NDIS_STATUS_SUCCESS);
  EXPECT_NE(p->Vap->iv_vdev, nullptr) << "phy state 0 keeps it";
  EXPECT_EQ(Ap11NotifyResetEnd(p, 2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->Vap->iv_vdev, nullptr);
}

TEST_F(ApPort, StartAndStopMoveTheStatesAndAStoppedAccessPointStopsAtOnce) {
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  EXPECT_EQ(Ap11StopAp(p), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Logged(peer_, "[AP-STATE]Ap11StopAp[2]")) << "a stopped access point returns at once";

  Startable(p);
  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->ApState, AP_STATE_STARTED);
  EXPECT_EQ(p->PortState, MP_PORT_STATE_OP);
  EXPECT_TRUE(Logged(peer_, "Ap11StartApContinue: vap up"));

  ASSERT_EQ(Ap11StopAp(p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
  EXPECT_EQ(p->PortState, MP_PORT_STATE_INIT);
  EXPECT_TRUE(Logged(peer_, "[AP-STATE]Ap11StopAp[4]"));

  // A failing start of the vap: the stack's pending status is reported as the WDI one, the state goes back.
  struct Case {
    LONG result;
    NDIS_STATUS status;
  } failures[] = {{0x3FFFFFF3, (NDIS_STATUS)0xC0232001}, {(LONG)0xC0000001, NDIS_STATUS_FAILURE}};
  for (const auto& f : failures) {
    Startable(p, f.result);
    EXPECT_EQ(Ap11StartAp(p), f.status);
    EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
  }
}

TEST_F(ApPort, AStartTheMlmeCompletesLaterIsAnsweredWithStartApComplete) {
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  PWDI_ADAPTER_STATE wdi = MpWdiState(Adapter());
  // The platform's start-AP task is pending.
  wdi->PendingTaskCmd.Header = {1, 0, 0, 0x77, 0};
  wdi->PendingTaskCmd.RequestId = (PVOID)0x55;
  wdi->PendingTaskCmd.Oid = OID_WDI_TASK_START_AP;
  wdi->PendingTaskCmd.RowIndex = 1;
  struct Case {
    ULONG completion;
    NDIS_STATUS indicated;
    LONG state;
  } cases[] = {{1, (NDIS_STATUS)0xC0000184, AP_STATE_STOPPED}, {0, NDIS_STATUS_SUCCESS, AP_STATE_STARTED}};
  Startable(p, (NTSTATUS)0xC0232001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completion);
    vk::ndis::ResetOid();
    ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ap->ApState, AP_STATE_STARTING);
    Ap11CreateInfraComplete(p, c.completion);
    auto done = Indications(kStartApComplete);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(Header(done[0]).Status, c.indicated);
    EXPECT_EQ(Header(done[0]).TransactionId, 0x77u);
    EXPECT_EQ(ap->ApState, c.state);
  }
  // A restarted BSS (already started) sends nothing more.
  vk::ndis::ResetOid();
  Ap11CreateInfraComplete(p, 0);
  EXPECT_TRUE(Indications(kStartApComplete).empty());
  WdiCmdClearPendingCmd(&wdi->PendingTaskCmd);
}

TEST_F(ApPort, RadarStopsTheAccessPointOnceThroughItsWorkItem) {
  AddPort(Adapter(), 4, WFDDEV_PORT);  // the indications go out on the Wi-Fi Direct device port
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  Startable(p);
  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  // Hold the port's mutex so that the work item waits while the second event comes.
  KeWaitForSingleObject(&p->PortMutex, Executive, KernelMode, FALSE, nullptr);
  Ap11EventApStopped(p, 1);
  Ap11EventApStopped(p, 1);
  EXPECT_TRUE(Logged(peer_, "Multiple Ap Stopped Event. Ignore this one."));
  KeReleaseMutex(&p->PortMutex, FALSE);
  vk::kernel::Settle();
  auto stop = Indications(kStopAp);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(Reason(stop[0]), 1u);
  EXPECT_EQ(Header(stop[0]).PortId, 4u);
  auto sustain = Indications(kCanSustainAp);
  ASSERT_EQ(sustain.size(), 1u);
  EXPECT_EQ(Reason(sustain[0]), 0xFF000000u);
  EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
  EXPECT_EQ(p->PortState, MP_PORT_STATE_INIT);
  EXPECT_EQ(ap->StopApEventPending, 0);

  // A later event is taken again; on a stopped access point the work item only says it can sustain one; another
  // reason does nothing.
  Ap11EventApStopped(p, 1);
  vk::kernel::Settle();
  EXPECT_EQ(Indications(kStopAp).size(), 2u);
  EXPECT_EQ(Indications(kCanSustainAp).size(), 2u);
  Ap11EventApStopped(p, 2);
  vk::kernel::Settle();
  EXPECT_EQ(Indications(kStopAp).size(), 2u);
  EXPECT_TRUE(Logged(peer_, "AP is stopped. Unknown reason=2"));
}

// A power cut's suspension of one port, on a platform thread of its own.
class PowerCutThread {
 public:
  explicit PowerCutThread(PMP_PORT port) : thread_([this, port] {
    Port11SuspendPortByType(port);
    done_ = true;
  }) {}
  // Lets up to 3 s of simulated time pass, less if the suspension ends first; says whether it ended.
  bool AdvanceUntilDone() {
    for (int i = 0; i < 300 && !done_; i++) {
      vk::kernel::AdvanceMs(10);
      vk::kernel::Settle();
    }
    return done_;
  }
  bool Join() {
    AdvanceUntilDone();
    vk::kernel::ExternalWaitScope outside;
    thread_.join();
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  vk::kernel::Thread thread_;
};

// The radar stop's work item waits for the port's mutex while the port's vap goes with a power cut: the vap is
// deleted only once the work item has run (it stops the BSS through the vap).
TEST_F(ApPort, APowerCutWaitsForTheRadarStopsWorkItemBeforeTheVapGoes) {
  AddPort(Adapter(), 4, WFDDEV_PORT);
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  Startable(p);
  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  KeWaitForSingleObject(&p->PortMutex, Executive, KernelMode, FALSE, nullptr);
  Ap11EventApStopped(p, 1);
  vk::kernel::Settle();  // the work item runs and waits for the port's mutex
  PowerCutThread power(p);
  EXPECT_FALSE(power.AdvanceUntilDone());
  EXPECT_NE(p->Vap, nullptr) << "the vap went while the work item still waited to stop the BSS through it";
  KeReleaseMutex(&p->PortMutex, FALSE);
  ASSERT_TRUE(power.Join());
  EXPECT_EQ(p->Vap, nullptr);
  EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
  EXPECT_EQ(ap->StopApEventPending, 0);
  ASSERT_EQ(Indications(kStopAp).size(), 1u);
}

// The radar stop's work item is still queued (work items are held) when the port's vap goes with a power cut: it
// leaves the queue and never runs, and once the port is back the next radar stop reaches the platform again.
TEST_F(ApPort, ARadarStopDroppedByAPowerCutLeavesTheNextOneHeard) {
  AddPort(Adapter(), 4, WFDDEV_PORT);
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  Startable(p);
  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(MpWorkItemHold(Adapter()), STATUS_SUCCESS);
  Ap11EventApStopped(p, 1);
  PowerCutThread power(p);
  ASSERT_TRUE(power.Join());
  ASSERT_EQ(MpWorkItemResume(Adapter()), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(ap->StopApEventPending, 0);
  ASSERT_EQ(Port11NotifyPowerState(p), NDIS_STATUS_SUCCESS);
  ASSERT_NE(p->Vap, nullptr);
  Startable(p);
  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  Ap11EventApStopped(p, 1);
  vk::kernel::Settle();
  EXPECT_EQ(Indications(kStopAp).size(), 2u);
  EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
}

TEST_F(ApPort, AGroupOwnerStartsOnlyWithItsP2pElementUnlessItTakesElevenBStations) {
  AddPort(Adapter(), 4, WFDDEV_PORT);
  PMP_PORT go = vk::ports_test::AddGroupOwner(Adapter(), 2);
  ASSERT_NE(go, nullptr);
  PACCESS_POINT ap = MP_GET_AP(go);
  ASSERT_NE(ap->P2pGoHandle, nullptr);
  EXPECT_NE(ap->P2pGoHandle->prot_go, nullptr) << "the P2P engine's group-owner side is attached";
  ASSERT_NE(go->Vap, nullptr);
  EXPECT_EQ(ap->P2pGoHandle->vap, go->Vap) << "the port runs the owner object's vap";
  EXPECT_NE(go->Vap->iv_u11, nullptr) << "the group owner's vap carries the U11 protocol";
  EXPECT_EQ(Ap11StartAp(go), NDIS_STATUS_FAILURE);
  EXPECT_EQ(ap->ApState, AP_STATE_STOPPED) << "refused before the state changed";
  EXPECT_TRUE(Logged(peer_, "Failed to start GO because the beacon ie is empty."));
  // Once 802.11b stations are let in the element is not needed.
  ASSERT_EQ(Ap11Enable80211bDevices(go), NDIS_STATUS_SUCCESS);
  Startable(go);
  EXPECT_EQ(Ap11StartAp(go), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->ApState, AP_STATE_STARTED);
  EXPECT_TRUE(Logged(peer_, "WfdIndicateGroupOpChan: ")) << "the group's operating channel is indicated (or why not)";
  EXPECT_EQ(Ap11StopAp(go), NDIS_STATUS_SUCCESS);
}

TEST_F(ApPort, WithoutTheDevicePortTheIndicationsAreOnlyLogged) {
  PMP_PORT p = SoftAp(0);
  ApIndicateStopAp(p, 1);
  ApIndicateCanSustainAp(Adapter());
  EXPECT_TRUE(Indications(kStopAp).empty());
  EXPECT_TRUE(Indications(kCanSustainAp).empty());
  EXPECT_TRUE(Logged(peer_, "Can't find the wfd dev port"));
}

// A stop (the platform's, or the work item of a radar stop) that meets the move at the end of an extended channel
// switch: the move ends before the BSS goes down, or it would start the stopped BSS again on its new channel. The
// next start of the BSS can switch again.
TEST_F(ApPort, AStopWaitsForTheSwitchMoveBeforeTheBssGoesDown) {
  struct Case {
    const char* stop;
    void (*run)(PMP_PORT);
  } cases[] = {{"the platform's", [](PMP_PORT p) { Ap11StopAp(p); }},
               {"radar's", [](PMP_PORT p) { Ap11EventApStopped(p, 1); }}};
  PMP_PORT p = SoftAp(0);
  PACCESS_POINT ap = MP_GET_AP(p);
  ieee80211_vap* vap = p->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  auto* const set_channel = ic->ic_set_channel;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(ic, 11, IEEE80211_MODE_11NG_HT20);
  ASSERT_NE(ch11, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    Startable(p);
    ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ap->ApState, AP_STATE_STARTED);
    ASSERT_TRUE(ieee80211_start_ecsa(ic, 11, IEEE80211_MODE_11NG_HT20)) << "the restarted BSS cannot switch";
    vap->iv_chanswitch_flag = 1;  // the countdown ran out: the move is due
    vap->iv_chanswitch_target = ch11;
    HeldMove::Arm(ic);
    vk::kernel::Thread mover([vap] { ieee80211_extended_channel_switch(vap); });
    vk::kernel::Settle();
    ASSERT_NE(KeReadStateEvent(&HeldMove::inside), 0) << "the move is under way";
    const ULONG running = vap->iv_state_info.iv_state;
    vk::kernel::Thread stopper([&] { c.run(p); });
    vk::kernel::Settle();
    EXPECT_EQ(vap->iv_state_info.iv_state, running) << "the BSS went down under the move";
    KeSetEvent(&HeldMove::release, 0, FALSE);
    {
      const vk::kernel::ExternalWaitScope joining;
      mover.join();
      stopper.join();
    }
    vk::kernel::Settle();  // the radar stop's work item
    ic->ic_set_channel = set_channel;
    EXPECT_EQ(ap->ApState, AP_STATE_STOPPED);
    EXPECT_NE(vap->iv_state_info.iv_state, running);
    EXPECT_FALSE(ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA);
  }
}

TEST_F(ApPort, AChannelSwitchToFortyMegahertzOnTwoGigahertzIsNarrowedUnlessAllowed) {
  PMP_PORT p = SoftAp(0);
  auto* ic = p->Vap->iv_ic;
  ieee80211_channel* ch6 = ieee80211_find_dot11_channel(ic, 6, 8);
  ASSERT_NE(ch6, nullptr);
  struct Case {
    ULONG ht40, allow11b, mode;
    bool narrowed;
  } cases[] = {{0, 0, 11, true}, {0, 0, 12, true}, {1, 0, 11, false}, {0, 1, 11, false}, {0, 0, 13, false}};
  for (const auto& c : cases) {
    vk::kernel::ClearDebugOutput();
    ic->WfdEnable2GHT40 = c.ht40;
    p->Vap->iv_11b_allowed = c.allow11b;
    Ap11ChannelSwitch(p, ch6, c.mode);
    EXPECT_EQ(Logged(peer_, "phymode downgraded to 8 for GO."), c.narrowed) << c.ht40 << c.allow11b << c.mode;
  }
  ic->WfdEnable2GHT40 = 0;
  p->Vap->iv_11b_allowed = 0;
}

}  // namespace
