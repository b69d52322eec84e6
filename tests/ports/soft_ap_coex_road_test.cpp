// The soft AP between the platform and the LTE coexistence client: a report that finds the access point's channel
// unsafe moves it (stop, new channel, start), but never against a stop the platform asked for meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "core/adapter.h"
#include "offload/target_failure.h"
#include "platform/kernel/sim_control.h"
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
    wdi_->SetIndicationHook(nullptr);
    oxbr_.reset();
    Run(20);
    SoftApFixture::TearDown();
  }
  LONG ApState() { return ReadAcquire(&MP_GET_AP(ap_)->ApState); }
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
};

// The platform's STOP_AP is held inside its disassociation of the station (the platform's side takes the
// indication on the driver's thread) while a report finds channel 6 unsafe: the client's move must not bring the
// access point back once the platform's stop has completed.
TEST_F(SoftApCoexRoad, APlatformStopWinsOverAMoveTheClientRunsMeanwhile) {
  StartWithAStation();
  ConnectCoexistence();
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::atomic<bool> held{false}, stopped{false};
  wdi_->SetIndicationHook([&](const vk::host::WdiIndicationSeen& i) {
    if (i.code == kDisassociation && !held.exchange(true))
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  });
  NDIS_STATUS stop_status = NDIS_STATUS_FAILURE;
  kernel::Thread platform([&] {
    stop_status = wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status;
    stopped = true;
  });
  for (int i = 0; i < 100 && !held; i++) Run(10);
  ASSERT_TRUE(held) << "the stop disassociates the station first";
  ASSERT_TRUE(oxbr_->DeliverReport(UnsafeFor6().Bytes()));
  // Left alone, the client's move stops the access point and waits a second before it starts it on channel 11; the
  // platform's stop goes on 200 ms into that second (or 1.7 s after the report, when the move has to wait for it).
  for (int i = 0; i < 150 && ApState() != AP_STATE_STOPPED; i++) Run(10);
  Run(200);
  KeSetEvent(&release, 0, FALSE);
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
  power.PowerState = MP_DEVICE_POWER_D0;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_NE(ap_->Vap, nullptr);
  Run(3000);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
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
  air::Mac bssid{};
  ASSERT_NO_FATAL_FAILURE(StartAMove(&bssid));
  peer_.world().wmi().WithholdStartResponses(true);
  Run(8000);
  peer_.world().wmi().WithholdStartResponses(false);
  EXPECT_EQ(ApState(), AP_STATE_STOPPED);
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

class SoftApCoexRecoveryRoad : public SoftApCoexRoad {
 protected:
  void Configure() override {
    SoftApCoexRoad::Configure();
    vk::ports_test::EnableTargetRecovery();
  }
};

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
