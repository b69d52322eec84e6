// The PCIe device: the chip table, and the initialisation of an allocated adapter against the simulated world
// (register tables, wake loop, cold-reset handshake, interrupt-service thread, attach rounds).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/os_services.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic.h"
#include "ports/port_services.h"
#include "sim/host/platform_peer.h"
#include "tests/transport/sim_chip_fixture.h"
#include "transport/pcie.h"
#include "transport/reg_tables.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

TEST(PcieChipTable, DeviceAndRevisionSelectTheRegisterTables) {
  struct Case {
    USHORT device;
    UCHAR revision;
    ULONG host, target;
  } cases[] = {
      {0x42, 0x30, 11, 13}, {0x42, 0x31, 11, 13}, {0x42, 0x32, 0, 0},   // VR3400: 1.x only
      {0x3E, 0x32, 11, 13}, {0x41, 0x30, 11, 13}, {0x3E, 0x20, 10, 12},  // VR2300 3.x, 2.x
      {0x3E, 0x31, 9, 11},  {0x41, 0x21, 9, 11},                          // VR2300 1.x
      {0x3C, 0x00, 8, 10},  {0xABCD, 0x77, 6, 7}, {0x3D, 0x30, 0, 0},
  };
  for (const Case& c : cases) {
    ULONG host = 99, target = 99;
    ol_cvn_pci_chip_tables(c.device, c.revision, &host, &target);
    EXPECT_EQ(host, c.host) << std::hex << c.device << "/" << (int)c.revision;
    EXPECT_EQ(target, c.target) << std::hex << c.device << "/" << (int)c.revision;
  }
}

// An adapter allocated by the platform peer over the simulated world; the test runs the PCIe initialisation itself.
class PcieInitTest : public ::testing::Test {
 protected:
  void Start(PeerOptions o, ULONG attach_rounds = 0) {
    peer_ = std::make_unique<PlatformPeer>(o);
    if (attach_rounds != 0) kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"attachRetryCnt", attach_rounds);
    ASSERT_EQ(peer_->Load(), STATUS_SUCCESS);
    ASSERT_EQ(peer_->AllocateAdapter(), NDIS_STATUS_SUCCESS);
    adapter_ = (PADAPTER)peer_->AdapterContext();
  }
  void TearDown() override {
    if (adapter_ != nullptr && adapter_->InterruptHandle != nullptr) {
      NdisMDeregisterInterruptEx(adapter_->InterruptHandle);
      adapter_->InterruptHandle = nullptr;
    }
    if (peer_ != nullptr && peer_->AdapterContext() != nullptr) peer_->FreeAdapter();
    if (peer_ != nullptr && peer_->Loaded()) peer_->Unload();
    EXPECT_FALSE(kernel::DebugOutputContains("LEAK"));
    peer_.reset();
  }
  bool Logged(const std::string& fragment) {
    for (const auto& l : peer_->TraceLines()) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return kernel::DebugOutputContains(fragment);
  }
  hif_sc* Hif() { return ((PNIC)adapter_->pNic)->sc_osdev->offload_hif; }
  vk::chip::TargetChip& chip() { return peer_->world().chip(); }

  std::unique_ptr<PlatformPeer> peer_;
  PADAPTER adapter_ = nullptr;
};

TEST_F(PcieInitTest, InitialisationSelectsTheTablesWakesResetsAndAttaches) {
  PeerOptions o;
  o.world.chip.msi_vectors = 8;
  Start(o);
  chip().SetAsleep(true);  // the wake loop has to wake it
  LONG records = MpBugCheckRecordsSinceLoad;
  ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hif_host_reg_table, hif_host_reg_table_of(11));
  EXPECT_EQ(hif_target_reg_table, hif_target_reg_table_of(13));
  EXPECT_TRUE(Logged("ol_cvn_pci_initialize: VR2300 Tessa, devid : 3E detected!"));
  EXPECT_TRUE(Logged("ol_cvn_pci_initialize: Chip 3.x, revid : 32!!!"));
  // One cold reset whose assert (RTC mask 0x2000 set) and release (cleared) both showed: no delayed bug check.
  EXPECT_EQ(chip().cold_resets(), 1u);
  EXPECT_FALSE(Logged("bugcheck1DAWorkItem queued"));
  EXPECT_FALSE(Logged("bugcheck1DBWorkItem queued"));
  EXPECT_EQ(MpBugCheckRecordsSinceLoad, records);
  EXPECT_EQ(chip().Register(0x102C), 3u);   // system sleep
  hif_sc* sc = Hif();
  ASSERT_NE(sc, nullptr);
  EXPECT_NE(sc->thread, nullptr);
  EXPECT_EQ(sc->num_msi, 8u);
  ASSERT_NE(sc->scn, nullptr);
  EXPECT_EQ(sc->scn->target_status, (LONG)OL_TARGET_STATUS_UP);
  EXPECT_EQ(sc->scn->target_type, 13u);
  EXPECT_EQ(sc->scn->device_attached, 1u);
  EXPECT_TRUE(Logged("WMI is ready"));
  EXPECT_EQ(peer_->world().boots(), 1u);
  EXPECT_EQ(sc->in_pci_initializing, 0u);  // the initialisation's end was marked

  // Taking the device down resets the target again, with ASPM off around the reset when the workaround is on.
  ((MpConfigGroup0*)MpGetConfigGroup(adapter_, MP_REG_GROUP_GLOBAL))->PcieLinkControlWAR = 1;
  ASSERT_EQ(peer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(chip().cold_resets(), 2u);
  EXPECT_TRUE(Logged("ol_cvn_pci_remove: PCIE Power Management L0L1 Setting, addr:0x70, value:0x43, new value:0x40"));
  EXPECT_TRUE(Logged("ol_cvn_pci_remove: Restore PCIE Power Management L0L1 Setting as:0x42 forcely!"));
}

TEST_F(PcieInitTest, OneAttachRoundThatFailsLeavesNothingBehind) {
  PeerOptions o;
  o.world.wmi.withhold_ready = true;  // the attach fails after the firmware started
  Start(o, 1);
  EXPECT_EQ(ol_cvn_pci_initialize(adapter_, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(peer_->world().boots(), 1u);
  EXPECT_FALSE(Logged("WMI is ready"));
  EXPECT_TRUE(Logged("ol_cvn_pci_initialize: Fail to attach to Adapter during initialization(0)."));
  EXPECT_EQ(Hif(), nullptr);
  EXPECT_EQ(((PNIC)adapter_->pNic)->cvn_dev, nullptr);
  EXPECT_EQ(adapter_->InterruptHandle, nullptr);
  EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer_->AdapterHandle()).registered);
}

TEST_F(PcieInitTest, AChipWithoutRegisterTablesIsNotTouched) {
  PeerOptions o;
  o.world.chip.device_id = 0x42;
  o.world.chip.revision = 0x33;
  Start(o);
  uint64_t accesses = chip().register_accesses();
  EXPECT_EQ(ol_cvn_pci_initialize(adapter_, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(chip().register_accesses(), accesses);
  EXPECT_EQ(Hif(), nullptr);
  EXPECT_TRUE(Logged("ol_cvn_pci_initialize: VR3400 Brumic detected !"));
}

TEST_F(PcieInitTest, LinkControlIsFoundThroughTheCapabilityListAndL0sTurnedOff) {
  struct Case {
    const char* what;
    bool capability;
    UCHAR link;
    ULONG space;
    int found;
    UCHAR after;  // the link control byte after cvn_pci_disable_l0s
  } cases[] = {
      {"L0s on", true, 0x43, 256, 1, 0x42},
      {"L0s off", true, 0x42, 256, 1, 0x42},
      {"link control beyond the bytes read", true, 0x43, 0x70, 0, 0},
      {"no capability list", false, 0x43, 256, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    PeerOptions o;
    o.world.chip.pcie_capability = c.capability;
    o.world.chip.link_control = c.link;
    o.world.chip.config_space_length = c.space;
    Start(o);
    hif_sc sc = {};
    sc.os_dev = ((PNIC)adapter_->pNic)->sc_osdev;
    ULONG offset = 0;
    UCHAR value = 0;
    ASSERT_EQ(cvn_pci_get_power_management_l0l1_config(&sc, &offset, &value), c.found);
    if (!c.found) continue;
    EXPECT_EQ(offset, 0x70u);
    EXPECT_EQ(value, c.link);
    cvn_pci_disable_l0s(&sc);
    ASSERT_EQ(cvn_pci_get_power_management_l0l1_config(&sc, &offset, &value), 1);
    EXPECT_EQ(value, c.after);
  }
}

TEST_F(PcieInitTest, TargetConfigurationTurnsAspmOffForTheResetAndRestoresL1) {
  PeerOptions o;
  o.world.chip.link_control = 0x41;  // L0s only
  Start(o);
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(adapter_, MP_REG_GROUP_GLOBAL);
  g0->PcieLinkControlWAR = 1;
  hif_host_reg_table_attach(11);
  hif_target_reg_table_attach(13);
  hif_sc sc = {};
  sc.os_dev = ((PNIC)adapter_->pNic)->sc_osdev;
  sc.mem = ((PNIC)adapter_->pNic)->sc_osdev->RegisterBase;
  // The cold reset returns the SoC's PCIe interrupt cause and enable to their reset values (clear): an interrupt
  // the host keeps across the reset must be unmasked again.
  constexpr ULONG kPcieEnable = 0x3A008, kPcieCause = 0x3A00C;
  chip().SetRegister(kPcieEnable, 0x7FC00);
  chip().SetRegister(kPcieCause, 0x400);
  ol_cvn_pci_target_configure(&sc);
  EXPECT_EQ(chip().Register(kPcieEnable), 0u);
  EXPECT_EQ(chip().Register(kPcieCause), 0u);
  EXPECT_TRUE(Logged("PCIE Power Management L0L1 Setting, addr:0x70, value:0x41, new value:0x40"));
  EXPECT_TRUE(Logged("Restore PCIE Power Management L0L1 Setting as:0x42 forcely!"));
  ULONG offset = 0;
  UCHAR value = 0;
  ASSERT_EQ(cvn_pci_get_power_management_l0l1_config(&sc, &offset, &value), 1);
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(chip().cold_resets(), 1u);
  // Without the reset the target is only woken.
  g0->DisableTargetReset = 1;
  chip().SetRegister(kPcieEnable, 0x7FC00);
  ol_cvn_pci_target_configure(&sc);
  EXPECT_EQ(chip().cold_resets(), 1u);
  EXPECT_EQ(chip().Register(kPcieEnable), 0x7FC00u);
  EXPECT_TRUE(Logged("ol_cvn_pci_target_configure:Use registry settings, disableTargetReset=1"));
}

// Suspend: a halted target only gets the suspended bit; a running one is marked suspend-pending in the firmware
// indicator, its interrupts masked and reported inactive. Resume clears the mark (or says it was not there), reports
// the interrupt active, unmasks and brings the target up; a resume the target refuses gives up the interrupt.
TEST_F(PcieInitTest, SuspendAndResumeMarkMaskAndReportTheInterrupt) {
  constexpr ULONG kFwIndicator = 0x3A028;
  PeerOptions o;
  o.world.chip.msi_vectors = 8;
  Start(o);
  ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
  hif_sc* sc = Hif();
  ASSERT_NE(adapter_->InterruptHandle, nullptr);
  auto suspended = [&] { return MpAdapterTestStatus(adapter_, MP_ADAPTER_TARGET_SUSPENDED) != FALSE; };

  __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_HALTED);
  size_t reports = vk::ndis::InterruptActivityReports().size();
  EXPECT_EQ(ol_cvn_pci_suspend(sc, 1, 0, 0), 0);
  EXPECT_TRUE(suspended());
  EXPECT_TRUE(Logged("Target is not in connected state, actual status is 2."));
  EXPECT_EQ(vk::ndis::InterruptActivityReports().size(), reports);
  EXPECT_EQ(sc->scn->target_status, (LONG)OL_TARGET_STATUS_HALTED);

  __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_UP);
  for (bool pending_mark_lost : {false, true}) {
    SCOPED_TRACE(pending_mark_lost ? "mark lost" : "mark kept");
    EXPECT_EQ(ol_cvn_pci_suspend(sc, 1, 0, 0), 0);
    EXPECT_TRUE(suspended());
    EXPECT_EQ(sc->scn->target_status, (LONG)OL_TARGET_STATUS_SUSPENDED);
    EXPECT_EQ(chip().Register(kFwIndicator) & 0x8u, 0x8u);
    EXPECT_FALSE(ol_cvn_pci_interrupts_enabled(sc));
    EXPECT_EQ(adapter_->InterruptReportedActive, 0u);
    EXPECT_EQ(vk::ndis::InterruptActivityReports().back(), false);
    if (pending_mark_lost) chip().SetRegister(kFwIndicator, chip().Register(kFwIndicator) & ~0x8u);

    EXPECT_EQ(ol_cvn_pci_resume(sc, 0), 0);
    EXPECT_FALSE(suspended());
    EXPECT_EQ(sc->scn->target_status, (LONG)OL_TARGET_STATUS_UP);
    EXPECT_EQ(chip().Register(kFwIndicator) & 0x8u, 0u);
    EXPECT_TRUE(ol_cvn_pci_interrupts_enabled(sc));
    EXPECT_EQ(adapter_->InterruptReportedActive, 1u);
    EXPECT_EQ(vk::ndis::InterruptActivityReports().back(), true);
    EXPECT_TRUE(Logged(pending_mark_lost ? "Target is not in pending state, need to investigate it."
                                         : "Target is in pending state, so clear it."));
  }
  // A resume of a target that is not suspended does nothing; one the target refuses gives up the interrupt.
  EXPECT_EQ(ol_cvn_pci_resume(sc, 0), 0);
  EXPECT_TRUE(Logged("ol_cvn_pci_resume :target is not in suspend state, actual status is 0."));
  EXPECT_EQ(ol_cvn_pci_suspend(sc, 1, 0, 0), 0);
  wmi_handle* wmi = sc->scn->wmi_handle;
  sc->scn->wmi_handle = nullptr;  // the resume command cannot be sent
  EXPECT_EQ(ol_cvn_pci_resume(sc, 0), -1);
  sc->scn->wmi_handle = wmi;
  EXPECT_TRUE(Logged("ol_cvn_pci_resume["));
  EXPECT_EQ(adapter_->InterruptHandle, nullptr);
  EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer_->AdapterHandle()).registered);
  peer_->CloseAdapter();
}

// The target raising a firmware event and the platform delivering its interrupt every 100 us of simulated time,
// until the storm is over. Paced on the simulated clock, so that the storm is the same on a slow build (a
// sanitizer's) as on a fast one, and time still moves while it blows.
class InterruptStorm {
 public:
  InterruptStorm(vk::chip::TargetChip& chip, NDIS_HANDLE adapter, ULONG vectors)
      : thread_([this, &chip, adapter, vectors] {
          for (ULONG v = 0; !stop_.load(); v++) {
            chip.RaiseFirmwareEvent();
            vk::ndis::AssertInterrupt(adapter, vectors != 0 ? v % vectors : 0);
            LARGE_INTEGER pace;
            pace.QuadPart = -1000;  // 100 us
            KeDelayExecutionThread(KernelMode, FALSE, &pace);
          }
        }) {}
  ~InterruptStorm() {
    stop_ = true;
    kernel::ExternalWaitScope joining;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  kernel::Thread thread_;
};

// Taking HIF down while the target keeps interrupting: the close, the NIC's suspend (the interrupt stays registered
// across it), attach rounds that fail. The service thread never works on HIF state being freed (ThreadSanitizer
// showed it servicing freed engines and reading a freed HIF device) and nothing is left registered.
TEST_F(PcieInitTest, HifGoesDownSafelyWhileTheTargetKeepsInterrupting) {
  for (ULONG vectors : {0u, 8u, 4u}) {
    SCOPED_TRACE(vectors);
    PeerOptions o;
    o.world.chip.msi_vectors = vectors;
    TearDown();
    Start(o);
    ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
    {
      InterruptStorm storm(chip(), peer_->AdapterHandle(), vectors);
      peer_->CloseAdapter();
    }
    EXPECT_EQ(adapter_->InterruptHandle, nullptr);
    EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer_->AdapterHandle()).registered);

    TearDown();
    Start(o);
    ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
    PNIC nic = (PNIC)adapter_->pNic;
    {
      InterruptStorm storm(chip(), peer_->AdapterHandle(), vectors);
      Hw11SuspendNic(nic);
    }
    peer_->CloseAdapter();

    o.world.wmi.ready_namespace = 0x5F585858u;  // every round fails once the firmware runs
    TearDown();
    Start(o, 2);
    {
      InterruptStorm storm(chip(), peer_->AdapterHandle(), vectors);
      EXPECT_NE(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
    }
    EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer_->AdapterHandle()).registered);
  }
}

// A code raised at dispatch level finishes on a work item; when that runs after the adapter was closed (its device
// removed) it works on what is there then, never on the freed host-interface state.
TEST_F(PcieInitTest, APolicyWorkItemThatRunsAfterRemovalUsesNoFreedState) {
  PeerOptions o;
  o.world.chip.msi_vectors = 0;
  Start(o);
  ASSERT_EQ(peer_->OpenAdapter(), NDIS_STATUS_SUCCESS);
  adapter_->LeHangDetectionRR = 1;
  size_t stalls = vk::ndis::StatusIndications().size();
  MpWorkItemHold(adapter_);
  hif_sc* sc = Hif();
  kernel::RunAtDispatch([&] { cvn_pcie_bug_check(sc, 0x1D4, 1, 2, 3, 4); });
  peer_->CloseAdapter();  // the device is removed with the work item still waiting
  EXPECT_EQ(Hif(), nullptr);
  MpWorkItemResume(adapter_);
  kernel::Settle();
  // The adapter was closed meanwhile: nothing is left to tell.
  EXPECT_EQ(vk::ndis::StatusIndications().size(), stalls);
  EXPECT_FALSE(Logged("LE Hang Detection, Bug check: 0x1d4"));
}

// Above passive level the policy hands its dumps and decision to a work item; when none can be had the decision is
// still carried out there, without the dumps (they wait on a mutex and write files).
TEST_F(PcieInitTest, APolicyCallAtDispatchLevelWithoutAWorkItemStillDecides) {
  Start(PeerOptions());
  adapter_->LeHangDetectionRR = 1;
  size_t stalls = vk::ndis::StatusIndications().size();
  kernel::FailPoolAllocations(1, VK_TAG('C', 'v', 'n', 'B'));
  kernel::RunAtDispatch([&] { cvn_pcie_bug_check(nullptr, 0x1D4, 0, 0, 0, 0); });
  kernel::ClearPoolFailures();
  EXPECT_GT(vk::ndis::StatusIndications().size(), stalls);
  EXPECT_FALSE(MpAdapterTestStatus(adapter_, MP_ADAPTER_DUMPED | MP_ADAPTER_DUMP_RUNNING));  // no host dump
  EXPECT_TRUE(MpAdapterTestStatus(adapter_, MP_ADAPTER_BUGCHECK_HIT));
}

class WakeManagerTest : public SimChipTest {};

TEST_F(WakeManagerTest, SleepAllowedOutranksForceAwakeWhichOutranksNormal) {
  ASSERT_EQ(HIF_State_Init(sc()), 0);
  config_->Group4.EnableForceAwake = 1;
  struct Step {
    ULONG client;
    LONG request;
    LONG state;
    ULONG votes;
  } steps[] = {
      {PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_FORCE_AWAKE, PCIE_WAKE_FORCE_AWAKE, 1},
      {PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_SLEEP_OK, PCIE_WAKE_SLEEP_OK, 0},
      {PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_NORMAL, PCIE_WAKE_FORCE_AWAKE, 1},
      {PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_NORMAL, PCIE_WAKE_NORMAL, 0},
      {PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_NONE, PCIE_WAKE_NORMAL, 0},
  };
  for (const Step& s : steps) {
    ol_cvn_pci_wake_request(sc(), s.client, s.request);
    EXPECT_EQ(sc()->wake_state, s.state) << s.client << " " << s.request;
    EXPECT_EQ(hif()->keep_awake_count, s.votes) << s.client << " " << s.request;
  }
  EXPECT_TRUE(Logged("[PCI Wake manager]: soc force awake return to the normal state."));
  // Without EnableForceAwake requests change nothing.
  config_->Group4.EnableForceAwake = 0;
  ol_cvn_pci_wake_request(sc(), PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_FORCE_AWAKE);
  EXPECT_EQ(sc()->wake_state, PCIE_WAKE_NORMAL);
  EXPECT_EQ(hif()->keep_awake_count, 0u);
}

// Two clients asking at once: the applied state follows the slots and the forced vote is held only while applied.
TEST_F(WakeManagerTest, RequestsFromTwoThreadsAtOnceLeaveTheVoteAsTheSlotsSay) {
  ASSERT_EQ(HIF_State_Init(sc()), 0);
  config_->Group4.EnableForceAwake = 1;
  int wrong = 0;
  for (int trial = 0; trial < 300; trial++) {
    ol_cvn_pci_wake_request(sc(), PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_NORMAL);
    ol_cvn_pci_wake_request(sc(), PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_NORMAL);
    std::atomic<int> ready{0};
    auto request = [&](ULONG client, LONG value) {
      ready++;
      while (ready.load() < 2) {
      }
      ol_cvn_pci_wake_request(sc(), client, value);
    };
    {
      kernel::ExternalWaitScope joining;
      kernel::Thread power(request, PCIE_WAKE_CLIENT_POWER_MODE, PCIE_WAKE_FORCE_AWAKE);
      kernel::Thread suspend(request, PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_SLEEP_OK);
      power.join();
      suspend.join();
    }
    wrong += sc()->wake_state != PCIE_WAKE_SLEEP_OK || hif()->keep_awake_count != 0;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
