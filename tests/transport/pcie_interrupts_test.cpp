// Interrupts of the PCIe device against the simulated chip: where a message vector's DPC leads on the
// interrupt-service thread (with eight and with four vectors), and which line interrupts the service routine claims.
#include <algorithm>

#include "offload/ol_softc.h"
#include "tests/transport/sim_chip_fixture.h"
#include "transport/pcie.h"

namespace {

constexpr ULONG kFwIndicator = 0x3A028;  // initialised bit 1, event-pending bit 0
constexpr ULONG kPcieCause = 0x3A00C;
constexpr ULONG kPcieEnable = 0x3A008;
constexpr ULONG kSocWake = 0x80004;

class InterruptTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    ASSERT_TRUE(StartHif(&upper_));
    // The device's own interrupt-service thread replaces the harness's.
    host_->StopInterruptThread();
    sc()->scn = scn_.get();
    ASSERT_EQ(ol_cvn_pci_start_thread(sc()), STATUS_SUCCESS);
  }
  void TearDown() override {
    ol_cvn_pci_stop_thread(sc());
    HIFStop(hif());
    sc()->scn = nullptr;
    SimChipTest::TearDown();
  }
  // One frame from the target on each pipe, placed in the host's buffers without anyone servicing them.
  void Arrive(std::initializer_list<UCHAR> pipes) {
    for (UCHAR p : pipes) chip_->SendToHost(p, Pattern(40, p));
    chip_->Flush();
  }
  // The platform runs the message DPC of `vector`; the thread then does the work.
  void MessageDpc(ULONG vector) {
    vk::kernel::RunAtDispatch([&] { ol_cvn_pci_msg_dpc(sc(), vector, nullptr, nullptr, nullptr); });
    vk::kernel::Settle();
  }
  HifUpper upper_;
  std::unique_ptr<ol_cvn_softc> scn_ = std::make_unique<ol_cvn_softc>();
};

TEST_F(InterruptTest, EightVectorsServiceOneEngineEachAndTheFirmwareOnlyOnceAttached) {
  sc()->num_msi = 8;
  Arrive({1, 2});
  MessageDpc(3);  // engine 2 only
  EXPECT_EQ(upper_.Pipes(), std::vector<UCHAR>({2}));
  MessageDpc(2);
  EXPECT_EQ(upper_.Pipes(), std::vector<UCHAR>({2, 1}));

  chip_->SetRegister(kFwIndicator, 0x3);
  MessageDpc(0);  // no offload device attached yet: ignored
  EXPECT_EQ(upper_.events, 0);
  EXPECT_EQ(chip_->Register(kFwIndicator), 0x3u);
  scn_->device_attached = 1;
  MessageDpc(0);
  EXPECT_EQ(upper_.events, 1);
  EXPECT_EQ(upper_.Received(), 2u);
  for (volatile LONG& m : sc()->msi_pending) EXPECT_EQ(m, 0);
}

TEST_F(InterruptTest, FourVectorsRunTheFirmwareHandlerAndEveryFlaggedEngine) {
  sc()->num_msi = 4;
  Arrive({1, 2});
  chip_->SetRegister(kFwIndicator, 0x3);
  MessageDpc(1);
  EXPECT_EQ(upper_.events, 1);
  auto pipes = upper_.Pipes();
  std::sort(pipes.begin(), pipes.end());
  EXPECT_EQ(pipes, std::vector<UCHAR>({1, 2}));
}

TEST_F(InterruptTest, NothingIsServicedWhileTheTargetHasFailedOrTheAdapterSleeps) {
  sc()->num_msi = 8;
  Arrive({2});
  InterlockedExchange(&scn_->target_status, OL_TARGET_STATUS_FAILED);
  MessageDpc(3);
  EXPECT_EQ(upper_.Received(), 0u);
  EXPECT_EQ(sc()->msi_pending[3], 0);  // the DPC did not even mark the vector
  InterlockedExchange(&scn_->target_status, OL_TARGET_STATUS_UP);
  // Suspended for a low-power transition: the target suspended and either work held in D0 or a D3 state, with no
  // return to D0 running. Work held alone (a transition still talking to its target) is serviced.
  struct Case {
    const char* what;
    ULONG status, power_flags;
    bool serviced;
  } cases[] = {
      {"work held, target up", MP_ADAPTER_POWER_PAUSED, 0, true},
      {"work held, target suspended", MP_ADAPTER_POWER_PAUSED | MP_ADAPTER_TARGET_SUSPENDED, 0, false},
      {"D3 without wake-on-wireless", MP_ADAPTER_TARGET_SUSPENDED, MP_ADAPTER_PS_D3_POWEROFF_STATE, false},
      {"returning to D0", MP_ADAPTER_POWER_PAUSED | MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_TRANSITION, 0,
       true},
  };
  adapter_->DevicePowerState = MP_DEVICE_POWER_D0;
  for (const Case& c : cases) {
    InterlockedExchange(&adapter_->AdapterStatus, (LONG)c.status);
    InterlockedExchange(&adapter_->PowerFlags, (LONG)c.power_flags);
    size_t before = upper_.Received();
    Arrive({2});
    MessageDpc(3);
    EXPECT_EQ(upper_.Received() > before, c.serviced) << c.what;
    InterlockedExchange(&adapter_->AdapterStatus, 0);
    InterlockedExchange(&adapter_->PowerFlags, 0);
    MessageDpc(3);  // what was held back is serviced once the adapter is back
  }
  EXPECT_TRUE(Logged("ol_cvn_pci_msg_dpc: line 370."));
}

TEST_F(InterruptTest, LineServiceRoutineClaimsOnlyAnAwakeTargetsOwnCause) {
  sc()->num_msi = 0;
  struct Case {
    const char* what;
    bool powered_down, asleep;
    ULONG cause;
    BOOLEAN claimed;
    ULONG wake_after;  // the SoC wake register afterwards
  } cases[] = {
      {"RTC state bit 0 clear", true, false, 0x800, FALSE, 1},
      {"no firmware or engine bit, target was asleep", false, true, 0x1, FALSE, 0},
      {"no firmware or engine bit, target was awake", false, false, 0x0, FALSE, 1},
      {"engine 0 completed", false, false, 0x800, TRUE, 1},
      {"firmware event", false, true, 0x400, TRUE, 1},
  };
  for (const Case& c : cases) {
    chip_->SetPoweredDown(c.powered_down);
    chip_->SetAsleep(c.asleep);
    chip_->SetRegister(kSocWake, 0);
    chip_->SetRegister(kPcieEnable, 0x7FC00);
    chip_->SetRegister(kPcieCause, c.cause);
    InterlockedExchange(&ol_cvn_pci_latched_cause, 0);
    BOOLEAN queue = !c.claimed;
    EXPECT_EQ(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr), c.claimed) << c.what;
    EXPECT_EQ(queue, c.claimed) << c.what;
    EXPECT_EQ(chip_->Register(kSocWake), c.wake_after) << c.what;
    if (c.claimed) {
      // Latched, masked and acknowledged.
      EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, c.cause) << c.what;
      EXPECT_EQ(chip_->Register(kPcieEnable), 0u) << c.what;
      EXPECT_EQ(chip_->Register(kPcieCause), 0u) << c.what;
    } else {
      EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, 0u) << c.what;
      EXPECT_EQ(chip_->Register(kPcieEnable), 0x7FC00u) << c.what;
    }
  }
  EXPECT_TRUE(Logged("Target is in sleep state but ISR toggled with 0."));
  chip_->SetPoweredDown(false);
  chip_->SetAsleep(false);
}

TEST_F(InterruptTest, LineDpcWakesTheThreadWhichServicesTheLatchedCauseAndReenables) {
  sc()->num_msi = 0;
  Arrive({2});
  chip_->SetRegister(kPcieEnable, 0x7FC00);
  chip_->SetRegister(kPcieCause, 0x1000);  // engine 1 flagged: every engine is looked at
  BOOLEAN queue = FALSE;
  ASSERT_TRUE(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr));
  vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
  vk::kernel::Settle();
  EXPECT_EQ(upper_.Pipes(), std::vector<UCHAR>({2}));
  EXPECT_EQ(upper_.events, 0);
  EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, 0u);
  EXPECT_EQ(chip_->Register(kPcieEnable), 0x7FC00u);
  EXPECT_TRUE(ol_cvn_pci_interrupts_enabled(sc()));
}

// The line is unmasked again (the resume does it twice) before the thread has serviced the firmware event the first
// interrupt latched and acknowledged; a second interrupt, for an engine, adds its cause to the latched one: the
// thread services both, once.
TEST_F(InterruptTest, ASecondLineInterruptBeforeTheThreadRunsKeepsTheFirstOnesCause) {
  sc()->num_msi = 0;
  Arrive({2});
  chip_->SetRegister(kFwIndicator, 0x3);
  InterlockedExchange(&ol_cvn_pci_latched_cause, 0);
  BOOLEAN queue = FALSE;
  for (ULONG cause : {0x400u, 0x1000u}) {
    chip_->SetRegister(kPcieEnable, 0x7FC00);
    chip_->SetRegister(kPcieCause, cause);
    ASSERT_TRUE(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr)) << cause;
  }
  EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, 0x1400u);
  vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
  vk::kernel::Settle();
  EXPECT_EQ(upper_.events, 1);
  EXPECT_EQ(upper_.Pipes(), std::vector<UCHAR>({2}));
  EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, 0u);
  EXPECT_EQ(chip_->Register(kPcieEnable), 0x7FC00u);
}

// With no HIF device to service them (a probe before its engines exist, a shutdown under way, HIF stopping) the
// interrupts leave the engines alone, but a line interrupt is still unmasked: the service routine masked it, and a
// probe that goes on would otherwise never hear the target again (its bootloader exchanges waited for ever).
TEST_F(InterruptTest, WithoutAHifDeviceNothingIsServicedAndTheLineIsUnmaskedAgain) {
  struct Case {
    const char* what;
    LONG gone, stopping;
    ULONG vectors;
  } cases[] = {
      {"line, no HIF device yet", 1, 0, 0},
      {"line, HIF stopping", 0, 1, 0},
      {"eight vectors, no HIF device yet", 1, 0, 8},
      {"four vectors, HIF stopping", 0, 1, 4},
  };
  for (const Case& c : cases) {
    sc()->num_msi = c.vectors;
    InterlockedExchange(&sc()->hif_gone, c.gone);
    InterlockedExchange(&hif()->stopping, c.stopping);
    size_t received = upper_.Received();
    LONG events = upper_.events;
    Arrive({2});
    chip_->SetRegister(kFwIndicator, 0x3);
    if (c.vectors == 0) {
      chip_->SetRegister(kPcieEnable, 0x7FC00);
      chip_->SetRegister(kPcieCause, 0x1400);
      BOOLEAN queue = FALSE;
      ASSERT_TRUE(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr)) << c.what;
      vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
      vk::kernel::Settle();
      EXPECT_EQ((ULONG)ol_cvn_pci_latched_cause, 0u) << c.what;
      EXPECT_EQ(chip_->Register(kPcieEnable), 0x7FC00u) << c.what;
    } else {
      scn_->device_attached = 1;
      MessageDpc(0);
      MessageDpc(3);
      for (volatile LONG& m : sc()->msi_pending) EXPECT_EQ(m, 0) << c.what;
    }
    EXPECT_EQ(upper_.Received(), received) << c.what;
    EXPECT_EQ(upper_.events, events) << c.what;
    EXPECT_EQ(chip_->Register(kFwIndicator), 0x3u) << c.what;
    EXPECT_EQ(ReadAcquire(&sc()->intr_active), 0) << c.what;
    InterlockedExchange(&sc()->hif_gone, 0);
    InterlockedExchange(&hif()->stopping, 0);
    // What waited is serviced once there is a device again.
    if (c.vectors == 0) {
      vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
      vk::kernel::Settle();
    } else {
      MessageDpc(0);
      MessageDpc(3);
    }
    EXPECT_EQ(upper_.Received(), received + 1) << c.what;
    EXPECT_EQ(upper_.events, events + 1) << c.what;
  }
}


// The host masks the line on purpose (the data path's stop) while a line interrupt's deferred part is still queued:
// that deferred part must not lift the host's mask when it ends, or the target keeps interrupting into a data path
// that is gone and a later suspend waits for a pause answer with the line live.
TEST_F(InterruptTest, TheLineDpcLeavesAMaskTheHostPutOnMeanwhile) {
  sc()->num_msi = 0;
  Arrive({2});
  chip_->SetRegister(kPcieEnable, 0x7FC00);
  chip_->SetRegister(kPcieCause, 0x1000);
  BOOLEAN queue = FALSE;
  ASSERT_TRUE(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr));
  ol_config_ce_interrupt(sc(), FALSE);
  vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
  vk::kernel::Settle();
  EXPECT_EQ(upper_.Pipes(), std::vector<UCHAR>({2}));  // what was latched is still serviced
  EXPECT_EQ(chip_->Register(kPcieEnable), 0u);
  EXPECT_TRUE(ol_cvn_pci_interrupts_held_off(sc()));
  // The host's own unmask ends the hold: the next interrupt's deferred part unmasks again.
  ol_config_ce_interrupt(sc(), TRUE);
  EXPECT_FALSE(ol_cvn_pci_interrupts_held_off(sc()));
  chip_->SetRegister(kPcieCause, 0x1000);
  ASSERT_TRUE(ol_cvn_pci_legacy_isr(sc(), &queue, nullptr));
  vk::kernel::RunAtDispatch([&] { ol_cvn_pci_legacy_dpc(sc(), nullptr, nullptr, nullptr); });
  vk::kernel::Settle();
  EXPECT_EQ(chip_->Register(kPcieEnable), 0x7FC00u);
}
}  // namespace
