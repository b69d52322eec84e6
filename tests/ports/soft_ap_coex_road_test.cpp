// The soft AP between the platform and the LTE coexistence client: a report that finds the access point's channel
// unsafe moves it (stop, new channel, start), but never against a stop the platform asked for meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "core/adapter.h"
#include "offload/target_failure.h"
#include "offload/wmi_ids.h"
#include "platform/kernel/sim_control.h"
#include "ports/wfd_device.h"
#include "umac/p2p/p2p_prot.h"
#include "wdi/oid_entry.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/peers/oxbr_peer.h"
#include "tests/ports/soft_ap_fixture.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using namespace vk::ports_test;

const char kSsid[] = "vk-coex";

class SoftApCoexRoad : public SoftApFixture {
 protected:
  // The access point on channel 6.
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  void TearDown() override {
    if (held_) Release();
    wdi_->SetIndicationHook(nullptr);
    if (closed_) {
      // The test closed the adapter, and its ports went with it: it is only freed.
      authenticator_.reset();
      stations_.clear();
      oxbr_.reset();
      wdi_.reset();
      peer_.FreeAdapter();
      peer_.Unload();
      EXPECT_EQ(LinesWith(peer_, "LEAK"), "");
      EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
      return;
    }
    oxbr_.reset();
    Run(20);
    if (device_ != nullptr) {
      Port11TerminatePort(device_);
      Port11TakeOutOfList(Adapter(), device_);
      Port11FreePortByType(device_);
    }
    SoftApFixture::TearDown();
  }
  // The Wi-Fi Direct device port in slot 2, on the adapter's device address (the radio's own addresses are taken by
  // the other two ports).
  void AddDevicePort() {
    PMP_PORT port = nullptr;
    ASSERT_EQ(Port11AllocatePort(Adapter(), WFDDEV_PORT, Adapter()->DeviceMacAddress, &port), NDIS_STATUS_SUCCESS);
    ASSERT_NE(port, nullptr);
    device_ = Place(Adapter(), 2, port);
  }
  // The platform's side holds the first indication of the code on the driver's thread that makes it, until Release.
  void HoldFirst(ULONG code) {
    KeInitializeEvent(&release_, NotificationEvent, FALSE);
    wdi_->SetIndicationHook([this, code](const vk::host::WdiIndicationSeen& i) {
      if (i.code == code && !held_.exchange(true))
        KeWaitForSingleObject(&release_, Executive, KernelMode, FALSE, nullptr);
    });
  }
  void Release() { KeSetEvent(&release_, 0, FALSE); }
  LONG ApState() { return ReadAcquire(&MP_GET_AP(ap_)->ApState); }
  // Back to D0 after a power-cut D3, the firmware restarted: the access point's port has a vap again and the
  // access point stays stopped (3 s pass), whatever a move had under way.
  void PowerUpLeavesTheAccessPointStopped() {
    WDI_SET_POWER_STATE_PARAMETERS power{};
    power.PowerState = MP_DEVICE_POWER_D0;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_NE(ap_->Vap, nullptr);
    Run(3000);
    EXPECT_EQ(ApState(), AP_STATE_STOPPED);
  }
  // The open access point started and beaconing on channel 6, with a station of the air associated.
  void StartWithAStation() {
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
    dp_->ResumeReceive();
    ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
    RunUntilCount(kStartApComplete, 1, 2000);
    Run(300);
    ASSERT_EQ(ApState(), AP_STATE_STARTED);
    ASSERT_EQ(ChannelNumber(), 6u);
    air::Station& sta = AddStation(0x31, "");
    Associate(sta, kSsid);
    for (int i = 0; i < 50 && sta.state() != air::Station::State::Connected; i++) Run(10);
    ASSERT_EQ(sta.state(), air::Station::State::Connected) << sta.Failure();
  }
  // The coexistence driver arrives with channels 1 to 9 unsafe under LTE band 40 sub-band 2; the client reads once
  // the Wi-Fi Direct device is up.
  void ConnectCoexistence() {
    Adapter()->CoexChannelData.LteBitmap[2] = 0x01FF;
    InterlockedExchange(&Adapter()->bWfdDeviceInitialized, 1);
    oxbr_ = std::make_unique<vk::sim::OxbrPeer>();
    oxbr_->Arrive();
    for (int i = 0; i < 100 && oxbr_->held_reads() == 0; i++) Run(100);
    ASSERT_EQ(oxbr_->held_reads(), 1u);
  }
  // A report of one LTE carrier sending at 2350 MHz, 20 MHz wide: band 40 sub-band 2.
  static vk::sim::OxbrReport UnsafeFor6() {
    vk::sim::OxbrReport r;
    r.lte_count = 1;
    r.lte[0] = {2350, 20, 1};
    return r;
  }
  // Beacons of the BSS (by its address, which outlives the port) on a channel so far.
  size_t BeaconsOn(const air::Mac& bssid, int channel) {
    size_t n = 0;
    for (const auto& r : peer_.world().air().History()) {
      auto v = air::ParseFrame(r.mpdu);
      if (v && v->type == 0 && v->subtype == 8 && v->a2 == bssid && r.channel.number == channel) n++;
    }
    return n;
  }
  // A report moves the access point off channel 6; the move has stopped it and waits before its start on channel 11.
  void StartAMove(air::Mac* bssid) {
    StartWithAStation();
    ConnectCoexistence();
    *bssid = Bssid();
    ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
    for (int i = 0; i < 150 && ApState() != AP_STATE_STOPPED; i++) Run(10);
    ASSERT_EQ(ApState(), AP_STATE_STOPPED) << "the move stopped the access point";
  }
  // A move whose own start on channel 11 the firmware never answers: the move has given up on it.
  void FailAMovesStart() {
    air::Mac bssid{};
    ASSERT_NO_FATAL_FAILURE(StartAMove(&bssid));
    peer_.world().wmi().WithholdStartResponses(true);
    Run(8000);
    peer_.world().wmi().WithholdStartResponses(false);
    EXPECT_EQ(ApState(), AP_STATE_STOPPED);
  }
  // A report moves the access point off channel 6; `platform` (on a thread of its own) stops it its own way while
  // the move waits between its stop and its start on channel 11. The move must leave the access point and its vap
  // alone from then on: it never comes up on channel 11.
  void InterruptAMove(const std::function<void()>& platform) {
    air::Mac bssid{};
    ASSERT_NO_FATAL_FAILURE(StartAMove(&bssid));
    std::atomic<bool> done{false};
    kernel::Thread thread([&] {
      platform();
      done = true;
    });
    for (int i = 0; i < 1500 && !done; i++) Run(10);
    ASSERT_TRUE(done);
    thread.join();
    Run(8000);
    EXPECT_EQ(BeaconsOn(bssid, 11), 0u) << "the move started the access point again";
  }
  std::unique_ptr<vk::sim::OxbrPeer> oxbr_;
  PMP_PORT device_ = nullptr;
  bool closed_ = false;
  KEVENT release_{};
  std::atomic<bool> held_{false};
};

// The platform's STOP_AP is held inside its disassociation of the station (the platform's side takes the
// indication on the driver's thread) while a report finds channel 6 unsafe: the client's move must not bring the
// access point back once the platform's stop has completed.
TEST_F(SoftApCoexRoad, APlatformStopWinsOverAMoveTheClientRunsMeanwhile) {
  StartWithAStation();
  ConnectCoexistence();
  HoldFirst(kDisassociation);
  std::atomic<bool> stopped{false};
  NDIS_STATUS stop_status = NDIS_STATUS_FAILURE;
  kernel::Thread platform([&] {
    stop_status = wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status;
    stopped = true;
  });
  for (int i = 0; i < 100 && !held_; i++) Run(10);
  ASSERT_TRUE(held_) << "the stop disassociates the station first";
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  // Left alone, the client's move stops the access point and waits a second before it starts it on channel 11; the
  // platform's stop goes on 200 ms into that second (or 1.7 s after the report, when the move has to wait for it).
  for (int i = 0; i < 150 && ApState() != AP_STATE_STOPPED; i++) Run(10);
  Run(200);
  Release();
  for (int i = 0; i < 500 && !stopped; i++) Run(10);
  ASSERT_TRUE(stopped);
  platform.join();
  wdi_->SetIndicationHook(nullptr);
  EXPECT_EQ(stop_status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(Seen(kStopApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  Run(500);
  const size_t beacons = Beacons().size();
  Run(8000);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED) << "the platform stopped the access point";
  EXPECT_EQ(Beacons().size(), beacons) << "no beacon after the platform's stop";
  EXPECT_EQ(Count(kStartApComplete), 1u);
}

// The port goes (the platform deletes it without a stop first) while a move is under way.
TEST_F(SoftApCoexRoad, AMoveDoesNotStartTheAccessPointOfAPortThatGoes) {
  PMP_PORT port = ap_;
  InterruptAMove([&] { RemovePort(Adapter(), port); });
  ap_ = nullptr;
}

// The adapter goes to D3 with its power cut (the access point's vap goes with it) while a move is under way; the
// access point stays stopped after D0 too, until the platform starts it.
TEST_F(SoftApCoexRoad, AMoveLeavesTheAccessPointAndItsVapAloneAfterAPowerDown) {
  WDI_SET_POWER_STATE_PARAMETERS power{};
  InterruptAMove([&] {
    peer_.Pause();
    power.PowerState = MP_DEVICE_POWER_D3;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  });
  EXPECT_EQ(ap_->Vap, nullptr);
  ASSERT_NO_FATAL_FAILURE(PowerUpLeavesTheAccessPointStopped());
  EXPECT_EQ(Count(kStartApComplete), 1u);
}

// The platform holds the station's disassociation on the coexistence client's thread, inside the move's stop step
// (the client holds the adapter's port list there, after reading the ports and the station port's scan table), while
// a D3 with the power cut comes: no port's vap goes while the client holds the list. Once let go, the D3 ends, and
// after D0 the access point stays stopped until the platform starts it.
TEST_F(SoftApCoexRoad, APowerDownFreesNoVapWhileAMoveHoldsThePortList) {
  StartWithAStation();
  ConnectCoexistence();
  const air::Mac bssid = Bssid();
  PMP_PORT station = (PMP_PORT)Adapter()->PortList[0];
  ASSERT_NE(station, nullptr);
  ASSERT_NE(station->Vap, nullptr);
  HoldFirst(kDisassociation);
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  for (int i = 0; i < 150 && !held_; i++) Run(10);
  ASSERT_TRUE(held_) << "the move stops the access point, disassociating its station";
  WDI_SET_POWER_STATE_PARAMETERS power{};
  NDIS_STATUS down_status = NDIS_STATUS_FAILURE;
  std::atomic<bool> down{false};
  kernel::Thread platform([&] {
    peer_.Pause();
    power.PowerState = MP_DEVICE_POWER_D3;
    down_status = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
    down = true;
  });
  Run(2000);
  EXPECT_NE(station->Vap, nullptr) << "the station port's vap went while the move held the port list";
  EXPECT_NE(ap_->Vap, nullptr) << "the access point's vap went under the move's step";
  EXPECT_FALSE(down);
  Release();
  for (int i = 0; i < 1500 && !down; i++) Run(10);
  ASSERT_TRUE(down);
  platform.join();
  wdi_->SetIndicationHook(nullptr);
  EXPECT_EQ(down_status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->Vap, nullptr);
  EXPECT_EQ(ap_->Vap, nullptr);
  ASSERT_NO_FATAL_FAILURE(PowerUpLeavesTheAccessPointStopped());
  EXPECT_EQ(BeaconsOn(bssid, 11), 0u) << "the move started the access point after the power came back";
  EXPECT_EQ(Count(kStartApComplete), 1u);
}

// A dot11 reset of the station port while a move waits between its stop and its start: the reset is not held up
// by the move's wait, and the access point still comes up on channel 11.
TEST_F(SoftApCoexRoad, OtherPortsAreServedWhileAMoveWaits) {
  air::Mac bssid{};
  ASSERT_NO_FATAL_FAILURE(StartAMove(&bssid));
  WDI_DOT11_RESET_PARAMETERS reset{0x2, 1, {}};
  std::memcpy(reset.MacAddress, ((PMP_PORT)Adapter()->PortList[0])->CurrentMacAddress, 6);
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset).status, NDIS_STATUS_SUCCESS);
  Run(300);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), before + 1) << "the reset waited for the move";
  EXPECT_EQ(ApState(), AP_STATE_STOPPED) << "the move is still waiting";
  Run(3000);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
  EXPECT_GT(BeaconsOn(bssid, 11), 0u) << "the move ended on channel 11";
}

// A dot11 reset of the access point's port takes the move back, as the platform's own stop does.
TEST_F(SoftApCoexRoad, AResetOfTheAccessPointsPortEndsAMove) {
  InterruptAMove([&] {
    WDI_DOT11_RESET_PARAMETERS reset{0x2, 1, {}};
    std::memcpy(reset.MacAddress, ap_->CurrentMacAddress, 6);
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, kApPort, &reset).status, NDIS_STATUS_SUCCESS);
  });
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 1u);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
}

// The device is surprise-removed while a move waits: the move does not start the access point on it.
TEST_F(SoftApCoexRoad, ASurpriseRemovalEndsAMove) {
  InterruptAMove([&] { peer_.PnPEvent(NdisDevicePnPEventSurpriseRemoved); });
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
}

// The move's own start on channel 11 is never answered by the firmware: the move gives up with the access point
// stopped (not half started) and the platform told, and the platform's next START_AP brings it up.
TEST_F(SoftApCoexRoad, AMoveWhoseStartFailsLeavesTheAccessPointStoppedAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(FailAMovesStart());
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);
  // (the indication itself goes through the Wi-Fi Direct device port, which this adapter does not have)
  EXPECT_TRUE(Logged(peer_, "ApIndicateStopAp")) << "the platform is told the access point stopped";
  EXPECT_EQ(Count(kStartApComplete), 1u) << "only the platform's own start is answered";
  Run(2000);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED) << "the move does not try again later";

  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  Run(300);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
}

// The client reads once the adapter's Wi-Fi Direct device port is initialised (nothing else tells it so), and its
// report then moves the access point off channel 6.
TEST_F(SoftApCoexRoad, TheClientReadsOnceTheDevicePortIsUpAndItsReportMovesTheAccessPoint) {
  StartWithAStation();
  const air::Mac bssid = Bssid();
  PMP_PORT device = nullptr;
  ASSERT_EQ(Port11AllocatePort(Adapter(), WFDDEV_PORT, Adapter()->DeviceMacAddress, &device), NDIS_STATUS_SUCCESS);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Port11InitializePort(device), NDIS_STATUS_SUCCESS);
  Adapter()->CoexChannelData.LteBitmap[2] = 0x01FF;
  oxbr_ = std::make_unique<vk::sim::OxbrPeer>();
  oxbr_->Arrive();
  for (int i = 0; i < 150 && oxbr_->held_reads() == 0; i++) Run(100);
  EXPECT_EQ(oxbr_->held_reads(), 1u) << "the client never read";
  if (oxbr_->held_reads() == 1) {
    ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
    Run(3000);
    EXPECT_EQ(ApState(), AP_STATE_STARTED);
    EXPECT_GT(BeaconsOn(bssid, 10) + BeaconsOn(bssid, 11), 0u) << "the report moved the access point";
  }
  oxbr_.reset();
  Run(20);
  Port11TerminatePort(device);
  Port11FreePortByType(device);
}

// The station port in the first slot is gone: the access point in the slot after the hole is still moved.
TEST_F(SoftApCoexRoad, AnAccessPointAfterAnEmptySlotIsMoved) {
  StartWithAStation();
  const air::Mac bssid = Bssid();
  PMP_PORT station = (PMP_PORT)Adapter()->PortList[0];
  ASSERT_NE(station, nullptr);
  RemovePort(Adapter(), station);
  ASSERT_EQ(Adapter()->PortList[0], nullptr);
  ASSERT_EQ((PMP_PORT)Adapter()->PortList[kApPort], ap_);
  ConnectCoexistence();
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  Run(3000);
  EXPECT_EQ(ApState(), AP_STATE_STARTED);
  EXPECT_GT(BeaconsOn(bssid, 10) + BeaconsOn(bssid, 11), 0u) << "the report moved the access point";
}

// The Wi-Fi Direct device port beside the access point, listening on channel 6: a report that makes channel 6 unsafe
// moves the access point and then the device's listen channel, which the device tells the platform.
class SoftApCoexDeviceRoad : public SoftApCoexRoad {
 protected:
  void Configure() override {
    SoftApCoexRoad::Configure();
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"WfdListenChan", 6);
  }
  // Makes `call` on a platform thread while the driver's thread is held in the device's engine: two seconds on,
  // the teardown that logs `gone` has not reached the engine; once the thread is let go the call ends. True when it
  // ended.
  bool CallWhileHeld(const std::function<void()>& call, const char* gone) {
    std::atomic<bool> done{false};
    kernel::Thread platform([&] {
      call();
      done = true;
    });
    Run(2000);
    EXPECT_FALSE(Logged(peer_, gone)) << "the device's engine went while the driver was in it";
    Release();
    for (int i = 0; i < 1000 && !done; i++) Run(10);
    platform.join();
    return done;
  }
  // The device's new listen channel is held on the driver's thread that told the device's engine the unsafe channels;
  // a D3 with the power cut comes meanwhile. The D3 must not suspend the device port (deleting its engine) before
  // that thread has left the engine. The D3 ends once it is let go; then D0: the device's new engine.
  ieee80211_p2p_prot* PowerDownAndUpWhileHeld() {
    for (int i = 0; i < 500 && !held_; i++) Run(10);
    EXPECT_TRUE(held_) << "the device's listen channel left channel 6";
    if (!held_) return nullptr;
    WDI_SET_POWER_STATE_PARAMETERS power{};
    NDIS_STATUS down_status = NDIS_STATUS_FAILURE;
    const bool down = CallWhileHeld(
        [&] {
          peer_.Pause();
          power.PowerState = MP_DEVICE_POWER_D3;
          down_status = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status;
        },
        "P2pWfdSuspendPort");
    EXPECT_TRUE(down);
    wdi_->SetIndicationHook(nullptr);
    EXPECT_EQ(down_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(P2pWfdDevice(device_)->P2pProtHandle, nullptr);
    power.PowerState = MP_DEVICE_POWER_D0;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    return P2pWfdDevice(device_)->P2pProtHandle;
  }
};

// The platform takes the device's new listen channel on the coexistence client's thread and holds it there while a
// D3 with the power cut comes: the device's engine, which the client is still working in, must not be deleted under
// it. The D3 goes on once the client is done, and the unsafe channels come back with the engine after D0.
TEST_F(SoftApCoexDeviceRoad, APowerDownWaitsForTheClientToLeaveTheDevicesEngine) {
  StartWithAStation();
  ASSERT_NO_FATAL_FAILURE(AddDevicePort());
  ASSERT_NE(P2pWfdDevice(device_)->P2pProtHandle, nullptr);
  ConnectCoexistence();
  HoldFirst(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES);
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  ieee80211_p2p_prot* prot = PowerDownAndUpWhileHeld();
  ASSERT_NE(prot, nullptr);
  ASSERT_EQ(prot->num_disallowed_chans, 9);
  for (int c = 1; c <= 9; c++) EXPECT_EQ(prot->disallowed_chans[c - 1], c);
}

// The adapter's close comes, with no close task before it, while the platform holds the device's new listen channel
// on the coexistence client's thread: the close frees the device port and its engine only once the client has left.
TEST_F(SoftApCoexDeviceRoad, TheAdaptersCloseWaitsForTheClientToLeaveTheDevicesEngine) {
  RemovePort(Adapter(), ap_);
  ap_ = nullptr;
  ASSERT_NO_FATAL_FAILURE(AddDevicePort());
  ConnectCoexistence();
  HoldFirst(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES);
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  for (int i = 0; i < 500 && !held_; i++) Run(10);
  ASSERT_TRUE(held_) << "the device's listen channel left channel 6";
  StopDataPath(dp_);
  closed_ = true;
  device_ = nullptr;
  ASSERT_TRUE(CallWhileHeld([&] { peer_.CloseAdapter(); }, "P2pWfd11FreePort"));
  EXPECT_TRUE(Logged(peer_, "P2pWfd11FreePort"));
}

// The same with the firmware's frequency-avoidance report, which reaches the device's engine on the work-item thread:
// a D3 with the power cut that comes while the platform holds the device's new listen channel there deletes the
// engine only once the work item has left it, and the unsafe channels come back with the engine after D0.
TEST_F(SoftApCoexDeviceRoad, APowerDownWaitsForTheFrequencyAvoidanceReportToLeaveTheDevicesEngine) {
  StartWithAStation();
  ASSERT_NO_FATAL_FAILURE(AddDevicePort());
  HoldFirst(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES);
  ASSERT_TRUE(peer_.world().wmi().SendEvent(WMI_WLAN_FREQ_AVOID_EVENTID,
                                            vk::firmware::WmiFirmware::FreqAvoidTlvs({{2412, 2437}})));
  ieee80211_p2p_prot* prot = PowerDownAndUpWhileHeld();
  ASSERT_NE(prot, nullptr);
  ASSERT_EQ(prot->num_disallowed_chans, 6);
  for (int c = 1; c <= 6; c++) EXPECT_EQ(prot->disallowed_chans[c - 1], c);
}

// A report comes while a D3 with the power cut is under way (the platform holds the access point's station's
// disassociation on the D3's thread) and leaves the access point's channel 6 safe: the client cannot reach the
// device's engine, which goes with the power, yet the engine made after D0 holds the report's unsafe channels.
TEST_F(SoftApCoexDeviceRoad, AReportThatMeetsAPowerDownReachesTheDevicesEngineAfterD0) {
  StartWithAStation();
  ASSERT_NO_FATAL_FAILURE(AddDevicePort());
  ConnectCoexistence();
  Adapter()->CoexChannelData.LteBitmap[2] = 0x0007;  // channels 1 to 3
  HoldFirst(kDisassociation);
  WDI_SET_POWER_STATE_PARAMETERS power{};
  std::atomic<bool> down{false};
  kernel::Thread platform([&] {
    peer_.Pause();
    power.PowerState = MP_DEVICE_POWER_D3;
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
    down = true;
  });
  for (int i = 0; i < 150 && !held_; i++) Run(10);
  ASSERT_TRUE(held_) << "the D3 stops the access point, disassociating its station";
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  Run(2000);
  EXPECT_TRUE(Logged(peer_, "was not told the unsafe channels")) << "the client reached the engine during the D3";
  Release();
  for (int i = 0; i < 1500 && !down; i++) Run(10);
  ASSERT_TRUE(down);
  platform.join();
  wdi_->SetIndicationHook(nullptr);
  power.PowerState = MP_DEVICE_POWER_D0;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ieee80211_p2p_prot* prot = P2pWfdDevice(device_)->P2pProtHandle;
  ASSERT_NE(prot, nullptr);
  ASSERT_EQ(prot->num_disallowed_chans, 3);
  for (int c = 1; c <= 3; c++) EXPECT_EQ(prot->disallowed_chans[c - 1], c);
}

// With a device port the platform hears a move that could not start the access point again: one STOP_AP indication,
// on the device port, not one per way the access point stopped.
TEST_F(SoftApCoexDeviceRoad, AMoveWhoseStartFailsTellsThePlatformOnce) {
  ASSERT_NO_FATAL_FAILURE(AddDevicePort());
  ASSERT_NO_FATAL_FAILURE(FailAMovesStart());
  const auto stops = Seen(0x40050000u | WDI_MSG_INDICATION_STOP_AP);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].header.PortId, (USHORT)MpWdiPortNumber(device_));
  Run(3000);
  EXPECT_EQ(Seen(0x40050000u | WDI_MSG_INDICATION_STOP_AP).size(), 1u);
}

class SoftApCoexRecoveryRoad : public vk::ports_test::WithTargetRecovery<SoftApCoexRoad> {};

// The firmware asserts and is recovered while a move is under way: the recovery completes and the move does not
// start the access point on the new firmware.
TEST_F(SoftApCoexRecoveryRoad, AMoveDoesNotStartTheAccessPointAgainAfterARecovery) {
  ol_target_failure_forget();  // no earlier assertion counts as a repeat of this one
  air::Mac bssid{};
  ASSERT_NO_FATAL_FAILURE(StartAMove(&bssid));
  AssertFirmwareAndRecover(0x1234);
  EXPECT_EQ(peer_.world().boots(), 2u);
  EXPECT_TRUE(peer_.BugChecks().empty());
  Run(2000);
  EXPECT_EQ(BeaconsOn(bssid, 11), 0u) << "the move started the access point again";
}

}  // namespace
