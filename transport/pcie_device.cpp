// The PCIe device: chip detection, the host-interface state and the attach rounds, the HIF probe, removal,
// suspend and resume, the wake manager; target configuration, cold and warm reset and the link-control byte.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "platform/ndis/ndis_bus.h"
#include "platform/ndis/ndis_device.h"
#include "ports/port_services.h"
#include "transport/hif_pci.h"
#include "transport/pcie.h"
#include "transport/pcie_common.h"
#include "transport/pcie_neighbours.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

namespace {

#define PCI_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

constexpr ULONG kProbePolls = 200;
constexpr ULONG kProbePollMs = 10;
constexpr ULONG kDmaWaitSteps = 10000;

using namespace pcie;

ULONG GlobalResetAddress() { return HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_SOC_GLOBAL_RESET_ADDRESS); }
ULONG FwIndicatorAddress() { return TGT_REG(TGT_FW_INDICATOR_ADDRESS); }

VOID SleepMs(ULONG ms) {
  LARGE_INTEGER d;
  d.QuadPart = -(LONGLONG)ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &d);
}
VOID SleepUs(ULONG us) {
  LARGE_INTEGER d;
  d.QuadPart = -(LONGLONG)us * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &d);
}
// A 1-ms wait made of 25-us stalls.
VOID StallMs(ULONG ms) {
  for (ULONG i = 0; i < ms * 40; i++) KeStallExecutionProcessor(25);
}

ol_cvn_softc* Scn(hif_sc* sc) { return sc != nullptr ? sc->scn : nullptr; }
ULONG TargetStatus(hif_sc* sc) {
  ol_cvn_softc* scn = Scn(sc);
  return scn != nullptr ? (ULONG)ReadAcquire(&scn->target_status) : OL_TARGET_STATUS_UP;
}

VOID FreeHifSc(hif_sc* sc) {
  auto* osdev = (NIC_DEV*)sc->os_dev;
  if (osdev != nullptr && osdev->offload_hif == sc) osdev->offload_hif = nullptr;
  yvs_amem_free(osdev != nullptr ? osdev->AmemInstance : nullptr, sc);
}

// The interrupt's context is the state freed here: a registration still held goes first, then the
// interrupt-service thread, then the state.
VOID ReleaseHifSc(PADAPTER adapter, hif_sc* sc) {
  ol_cvn_pci_deregister_interrupt(adapter);
  ol_cvn_pci_stop_thread(sc);
  FreeHifSc(sc);
}


// The link control byte around a reset, when PcieLinkControlWAR is on and the byte is found: ASPM turned off
// (0x40, the common clock kept) on construction, and Restore puts back the saved byte, or 0x42 (L1 on) with
// PcieL1RestoreWAR.
class LinkControl {
 public:
  LinkControl(hif_sc* sc, const char* fn) : sc_(sc), fn_(fn) {
    MpConfigGroup0* g0 = Group0();
    if (g0 == nullptr || !g0->PcieLinkControlWAR || !cvn_pci_get_power_management_l0l1_config(sc, &offset_, &saved_) ||
        hif_target_surprise_removed()) {
      return;
    }
    restore_l1_ = g0->PcieL1RestoreWAR != 0;
    UCHAR value = 0x40;
    Write(value);
    PCI_LOG("%s: PCIE Power Management L0L1 Setting, addr:0x%x, value:0x%x, new value:0x%x\n", fn_, offset_, saved_,
            value);
    KeStallExecutionProcessor(10000);
    changed_ = TRUE;
  }
  VOID Restore() {
    if (!changed_) return;
    UCHAR value = restore_l1_ ? 0x42 : saved_;
    if (restore_l1_) PCI_LOG("%s: Restore PCIE Power Management L0L1 Setting as:0x%x forcely!\n", fn_, value);
    Write(value);
    PCI_LOG("%s: PCIE Power Management L0L1 Setting, addr:0x%x, value:0x%x\n", fn_, offset_, value);
    KeStallExecutionProcessor(1000);
    changed_ = FALSE;
  }

 private:
  VOID Write(UCHAR value) {
    NdisMSetBusData(((NIC_DEV*)sc_->os_dev)->NdisHandle, PCI_WHICHSPACE_CONFIG, offset_, &value, 1);
  }
  hif_sc* sc_;
  const char* fn_;
  ULONG offset_ = 0;
  UCHAR saved_ = 0;
  BOOLEAN restore_l1_ = FALSE;
  BOOLEAN changed_ = FALSE;
};
}  // namespace

// ----- Chip table ---------------------------------------------------------------------------------------------------

VOID ol_cvn_pci_chip_tables(USHORT device_id, UCHAR revision, ULONG* host_type, ULONG* target_type) {
  *host_type = *target_type = 0;
  if (device_id == 0x42) {
    if (revision == 0x30 || revision == 0x31) *host_type = 11, *target_type = 13;
  } else if (device_id == 0x3E || device_id == 0x41) {
    if (revision == 0x30 || revision == 0x32) {
      *host_type = 11, *target_type = 13;
    } else if (revision == 0x20) {
      *host_type = 10, *target_type = 12;
    } else {
      *host_type = 9, *target_type = 11;
    }
  } else if (device_id == 0x3C) {
    *host_type = 8, *target_type = 10;
  } else if (device_id == 0xABCD) {
    *host_type = 6, *target_type = 7;
  }
}

namespace {
VOID LogChip(USHORT device_id, UCHAR revision) {
  const char* fn = "ol_cvn_pci_initialize";
  if (device_id == 0x42) {
    PCI_LOG("%s: VR3400 Brumic detected !\n", fn);
    if (revision == 0x30 || revision == 0x31) PCI_LOG("%s: Chip BR 1.x !!!\n", fn);
  } else if (device_id == 0x3E || device_id == 0x41) {
    PCI_LOG("%s: VR2300 Tessa, devid : %X detected!\n", fn, device_id);
    if (revision == 0x30 || revision == 0x32) {
      PCI_LOG("%s: Chip 3.x, revid : %X!!!\n", fn, revision);
    } else if (revision == 0x20) {
      PCI_LOG("%s: Chip 2.x !!!\n", fn);
    } else {
      PCI_LOG("%s: Chip 1.x !!!\n", fn);
    }
  } else if (device_id == 0x3C) {
    PCI_LOG("%s: VR1200 2.0 detected!", fn);
  } else if (device_id == 0xABCD) {
    PCI_LOG("%s: VR1200 simulator detected!", fn);
  }
}
}  // namespace

// ----- Initialisation -------------------------------------------------------------------------------------------------

NTSTATUS ol_cvn_pci_initialize(PADAPTER adapter, PVOID attach_argument) {
  auto* nic = adapter != nullptr ? (PNIC)adapter->pNic : nullptr;
  NIC_DEV* osdev = nic != nullptr ? nic->sc_osdev : nullptr;
  if (osdev == nullptr) return STATUS_UNSUCCESSFUL;
  auto* sc = (hif_sc*)yvs_amem_alloc(osdev->AmemInstance, sizeof(hif_sc), nullptr);
  if (sc == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(sc, 0, sizeof(*sc));
  sc->mem = osdev->RegisterBase;
  sc->os_dev = osdev;
  osdev->offload_hif = sc;
  ol_pci_identity id = {osdev->DeviceId, osdev->RevisionId, OL_BUS_KIND_PCI};
  sc->device_id = id.device_id;
  sc->revision_id = id.revision_id;
  sc->bus_kind = id.bus_kind;
  KeInitializeSpinLock(&sc->ce_lock);
  KeInitializeSpinLock(&sc->wake_lock);

  ULONG host_type = 0, target_type = 0;
  ol_cvn_pci_chip_tables(id.device_id, id.revision_id, &host_type, &target_type);
  LogChip(id.device_id, id.revision_id);
  if (host_type == 0) {
    // A chip without register tables: no register may be touched.
    PCI_LOG("%s: no register tables for device %X revision %X\n", "ol_cvn_pci_initialize", id.device_id,
            id.revision_id);
    FreeHifSc(sc);
    return STATUS_UNSUCCESSFUL;
  }
  hif_host_reg_table_attach(host_type);
  hif_target_reg_table_attach(target_type);

  if (__ol_cvn_mem_alloc(sc, &id, osdev) != STATUS_SUCCESS) {
    FreeHifSc(sc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (ol_cvn_pci_start_thread(sc) != STATUS_SUCCESS) {
    __ol_cvn_mem_release(adapter);
    FreeHifSc(sc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (volatile LONG& m : sc->msi_pending) InterlockedExchange(&m, 0);

  MpConfigGroup0* g0 = Group0();
  ULONG rounds = g0 != nullptr ? g0->attachRetryCnt : 3;
  if (rounds < 1 || rounds > 3) rounds = 3;
  for (ULONG left = rounds; left > 0; left--) {
    ol_cvn_pci_target_configure(sc);
    if (__ol_cvn_attach(sc, &id, osdev, attach_argument) == STATUS_SUCCESS) {
      __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_UP);
      MpConfigGroup4* g4 = Group4();
      if (g4 != nullptr && g4->pcieDisableL0s) cvn_pci_disable_l0s(sc);
      return STATUS_SUCCESS;
    }
    PCI_LOG("%s: Fail to attach to Adapter during initialization(%d).\n", "ol_cvn_pci_initialize", left - 1);
  }
  // The service thread reads the offload device (its target status) in every pass: it ends before that goes.
  ol_cvn_pci_stop_thread(sc);
  __ol_cvn_mem_release(adapter);
  ReleaseHifSc(adapter, sc);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS ol_cvn_pci_initialize_done(struct _NIC* nic) {
  if (nic == nullptr || nic->sc_osdev == nullptr || nic->sc_osdev->offload_hif == nullptr) return STATUS_UNSUCCESSFUL;
  hif_sc* sc = nic->sc_osdev->offload_hif;
  sc->in_pci_initializing = 0;
  PCI_LOG("[SoC Power] %s(%d): sc->in_pci_initilzing = %d \n", "ol_cvn_pci_initialize_done", __LINE__, 0);
  return STATUS_SUCCESS;
}

int ol_cvn_pci_hif_probe(hif_sc* sc, hif_device** out) {
  // The interrupt-service thread leaves the HIF device alone until its engines exist.
  InterlockedExchange(&sc->hif_gone, 1);
  if (HIF_State_Init(sc) != 0) return -1;
  PADAPTER a = Adapter();
  if (a != nullptr && a->InterruptHandle == nullptr && ol_cvn_pci_register_interrupt(sc) != NDIS_STATUS_SUCCESS) {
    HIFShutDownDevice(sc->hif_device);
    return -1;
  }
  // An interrupt kept across a power cut was reported inactive when the target was suspended: the re-attach
  // reports it active again, as a fresh registration is (a recovery never reported it inactive).
  if (a != nullptr && a->InterruptHandle != nullptr && !a->InterruptReportedActive &&
      !MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY)) {
    ol_cvn_pci_report_interrupt_active(sc, 0);
  }
  // A hold of the device before (the data path's stop, a hang diagnosis) ends with the probe, whatever the interrupt:
  // a service pass leaves the data engines alone under a hold, and HTC's control messages come on the data path's
  // receive engine, so the attach would never hear the new firmware.
  InterlockedExchange(&sc->ce_interrupts_held_off, 0);
  BOOLEAN line = sc->num_msi == 0;
  if (line) {
    pcie_wake_target(sc, __LINE__);
    // An interrupt kept across a target recovery was masked by the recovery's suspend, and the target's cold reset
    // leaves the enable clear: unmask it before the bootloader is asked anything, even when the firmware indicator
    // reads initialised at the first poll and the loop below never re-enables.
    A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
  }
  ULONG indicator = 0;
  for (ULONG poll = 0; poll < kProbePolls; poll++) {
    {
      pcie_keep_awake vote(sc);
      indicator = A_TARGET_READ(sc, FwIndicatorAddress());
    }
    if (indicator != 0xFFFFFFFFu && (indicator & HST_REG(HST_FW_IND_INITIALIZED))) break;
    if (line) A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
    StallMs(kProbePollMs);
  }
  if (HIF_PCIDeviceProbed(sc) != 0) {
    ol_cvn_pci_deregister_interrupt(a);
    return -1;
  }
  InterlockedExchange(&sc->hif_gone, 0);
  *out = sc->hif_device;
  return 0;
}

// ----- Removal, suspend and resume -----------------------------------------------------------------------------------

VOID ol_cvn_pci_remove(PADAPTER adapter) {
  auto* nic = adapter != nullptr ? (PNIC)adapter->pNic : nullptr;
  hif_sc* sc = nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->offload_hif : nullptr;
  if (sc == nullptr) return;
  // Nothing may run on the state taken down below: an interrupt still registered (an open that failed after the
  // NIC came up) goes first, then the service thread, which finishes any pass a last interrupt started.
  ol_cvn_pci_deregister_interrupt(adapter);
  ol_cvn_pci_stop_thread(sc);
  PCI_LOG("Suspending Target - with disable_intr set \n");
  if (sc->scn != nullptr && ol_cvn_suspend_target(sc->scn, 1) != 0) PCI_LOG("target suspending failed!\n");
  SleepMs(200);
  if (MpDevicePowerState(adapter) == MP_DEVICE_POWER_D3 && Hw11GetWowFlags(nic) == 0) {
    __ol_cvn_mem_release(adapter);
    ol_cvn_pci_wake_apply(sc, PCIE_WAKE_NONE);
    ReleaseHifSc(adapter, sc);
    return;
  }
  __ol_cvn_teardown(adapter);
  if (!MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    const char* fn = "ol_cvn_pci_remove";
    PCI_LOG("%s: reset target device start!\n", fn);
    LinkControl link(sc, fn);
    ol_cvn_softc* scn = sc->scn;
    if (scn != nullptr && scn->target_version == 0x4100016Cu) {
      cvn_pci_device_warm_reset(sc);
    } else {
      cvn_pci_device_reset(sc);
    }
    link.Restore();
    PCI_LOG("%s: reset target device end!\n", fn);
  }
  __ol_cvn_mem_release(adapter);
  ol_cvn_pci_wake_apply(sc, PCIE_WAKE_NONE);
  ReleaseHifSc(adapter, sc);
}

int ol_cvn_pci_suspend(hif_sc* sc, ULONG wow, ULONG selector, ULONG argument) {
  PADAPTER a = Adapter();
  ULONG status = TargetStatus(sc);
  if (status == OL_TARGET_STATUS_HALTED || status == OL_TARGET_STATUS_SUSPENDED) {
    PCI_LOG("Target is not in connected state, actual status is %d.\n", status);
    if (a != nullptr) MpAdapterSetStatus(a, MP_ADAPTER_TARGET_SUSPENDED);
    return 0;
  }
  BOOLEAN failed = status == OL_TARGET_STATUS_FAILED;
  ULONG result = 0;
  {
    pcie_keep_awake vote(sc);
    ULONG v = A_TARGET_READ(sc, FwIndicatorAddress());
    if (v != 0xFFFFFFFFu) A_TARGET_WRITE_FLUSH(sc, FwIndicatorAddress(), v | 0x8u);
    ol_cvn_pci_wake_request(sc, PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_SLEEP_OK);
    if (!failed && sc->scn != nullptr) result = __ol_cvn_suspend(sc->scn, wow, selector, argument);
    if (sc->num_msi != 0) {
      CE_disable_interrupts_all(sc);
    } else {
      A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), 0);
    }
    if (a != nullptr && a->InterruptHandle != nullptr && a->InterruptReportedActive) {
      if (MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY)) {
        PCI_LOG("%s[%d]: can not inactive interrupt, Target recovery in progress!\n", "ol_cvn_pci_suspend", __LINE__);
      } else {
        ol_cvn_pci_report_interrupt_inactive(sc);
      }
    }
    if (a != nullptr) MpAdapterSetStatus(a, MP_ADAPTER_TARGET_SUSPENDED);
    ULONG waits = 0;
    while (waits < kDmaWaitSteps &&
           (ReadAcquire(&sc->intr_active) != 0 || (a != nullptr && ReadAcquire(&a->DispatchCount) != 0))) {
      SleepUs(100);
      waits++;
    }
    if (ReadAcquire(&sc->intr_active) != 0) {
      PCI_LOG("%s: ERROR - timeout waiting for DPC handler to exit. ref_count = %d\n", "ol_cvn_pci_suspend",
              ReadAcquire(&sc->intr_active));
    }
    if (a != nullptr && ReadAcquire(&a->DispatchCount) != 0) {
      PCI_LOG("%s: ERROR - timeout waiting for MPDispatch to exit. ref_count = %d\n", "ol_cvn_pci_suspend",
              ReadAcquire(&a->DispatchCount));
    }
    if (!failed) __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_SUSPENDED);
    if (!wow && result != 0 && a != nullptr && !MpAdapterTestPowerFlags(a, 0x08u /* bit 3 */)) {
      PCI_LOG("Tx queue has not been flushed! %d\n", TargetStatus(sc));
      if (!failed) {
        PVOID pdev = sc->scn != nullptr ? sc->scn->txrx_pdev : nullptr;
        cvn_pcie_bug_check(sc, selector ? 0x1D9 : 0x3D6, sc->scn != nullptr ? sc->scn->target_paused : 0,
                           ol_txrx_get_tx_pending(pdev), 0, 0);
      }
      ol_txrx_discard_tx_pending(sc->scn != nullptr ? sc->scn->txrx_pdev : nullptr,
                                 MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY));
    }
    // Receive buffers go back to a ring in batches, so a ring can be a few short when the traffic stops: the target
    // sleeps with every ring full (a wake packet needs a buffer), and that is what the check below expects.
    if (!failed && sc->hif_device != nullptr) hif_post_recv_buffers_all(sc->hif_device);
    // The rings of a target that failed (commands it never took, a wake sent while it was dead) are logged but
    // not judged: the failure is already being handled.
    ol_cvn_pci_check_ce_status(sc, failed);
  }
  if (a != nullptr) MpAdapterSetStatus(a, MP_ADAPTER_TARGET_SUSPENDED);
  return 0;
}

int ol_cvn_pci_resume(hif_sc* sc, ULONG argument) {
  PADAPTER a = Adapter();
  if (a != nullptr) MpAdapterClearStatus(a, MP_ADAPTER_TARGET_SUSPENDED);
  ULONG status = TargetStatus(sc);
  if (status != OL_TARGET_STATUS_SUSPENDED) {
    PCI_LOG("%s :target is not in suspend state, actual status is %d.\n", "ol_cvn_pci_resume", status);
    return 0;
  }
  int result = 0;
  {
    pcie_keep_awake vote(sc);
    ULONG v = A_TARGET_READ(sc, FwIndicatorAddress());
    if (v != 0xFFFFFFFFu && (v & 0x8u)) {
      PCI_LOG("Target is in pending state, so clear it.\n");
      A_TARGET_WRITE_FLUSH(sc, FwIndicatorAddress(), v & ~0x8u);
    } else {
      PCI_LOG("Target is not in pending state, need to investigate it.\n");
    }
    ol_cvn_pci_wake_request(sc, PCIE_WAKE_CLIENT_SUSPEND, PCIE_WAKE_NORMAL);
    if (a != nullptr && a->InterruptHandle != nullptr && !a->InterruptReportedActive) {
      if (MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY)) {
        PCI_LOG("%s[%d]: can not active interrupt, Target recovery in progress!\n", "ol_cvn_pci_resume", __LINE__);
      } else {
        ol_cvn_pci_report_interrupt_active(sc, argument);
      }
    }
    // The wake needs the target's events whatever the host held off before the suspend.
    InterlockedExchange(&sc->ce_interrupts_held_off, 0);
    if (sc->num_msi != 0) {
      CE_enable_interrupts_all(sc);
    } else {
      A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
    }
    if (sc->scn == nullptr || __ol_cvn_resume(sc->scn, argument) != 0) {
      PCI_LOG("%s[%d]: __ol_cvn_resume failed!\n", "ol_cvn_pci_resume", __LINE__);
      ol_cvn_pci_deregister_interrupt(a);
      result = -1;
    } else {
      // A wake command that went out says nothing of a firmware that failed while the host slept: a failed target
      // stays failed until a re-attach brings it back.
      LONG seen = ReadAcquire(&sc->scn->target_status);
      while ((ULONG)seen != OL_TARGET_STATUS_FAILED) {
        LONG was = InterlockedCompareExchange(&sc->scn->target_status, (LONG)OL_TARGET_STATUS_UP, seen);
        if (was == seen) break;
        seen = was;
      }
      // A ring left short when the pool ran dry before the suspend is refilled now that the target is up again.
      if (sc->hif_device != nullptr) hif_recv_refill_retry_arm(sc->hif_device);
    }
    PCI_LOG("%s is proceeding with max pwr saving path...\n", "ol_cvn_pci_resume");
  }
  return result;
}

// ----- Wake manager ------------------------------------------------------------------------------------------------

VOID ol_cvn_pci_wake_request(hif_sc* sc, ULONG client, LONG request) {
  MpConfigGroup4* g4 = Group4();
  if (sc == nullptr || client >= PCIE_WAKE_CLIENTS || g4 == nullptr || !g4->EnableForceAwake) return;
  // Combined and applied under the lock: two requests applied out of order would leave the applied state apart
  // from the slots, or a forced vote taken after its release.
  KIRQL irql;
  KeAcquireSpinLock(&sc->wake_lock, &irql);
  if (sc->wake_requests[client] != request) {
    sc->wake_requests[client] = request;
    ol_cvn_pci_wake_apply(sc, ol_cvn_pci_wake_combine(sc));
  }
  KeReleaseSpinLock(&sc->wake_lock, irql);
}

LONG ol_cvn_pci_wake_combine(hif_sc* sc) {
  BOOLEAN force = FALSE, normal = FALSE;
  for (LONG r : sc->wake_requests) {
    if (r == PCIE_WAKE_SLEEP_OK) return PCIE_WAKE_SLEEP_OK;
    force |= r == PCIE_WAKE_FORCE_AWAKE;
    normal |= r == PCIE_WAKE_NORMAL;
  }
  return force ? PCIE_WAKE_FORCE_AWAKE : normal ? PCIE_WAKE_NORMAL : PCIE_WAKE_NONE;
}

VOID ol_cvn_pci_wake_apply(hif_sc* sc, LONG state) {
  if (sc == nullptr) return;
  LONG old = InterlockedExchange(&sc->wake_state, state);
  if (old == PCIE_WAKE_FORCE_AWAKE && state != PCIE_WAKE_FORCE_AWAKE) {
    HIFTargetSleepStateAdjust(sc, TRUE, FALSE);
    PCI_LOG("[PCI Wake manager]: soc force awake return to the normal state.\n");
  } else if (old != PCIE_WAKE_FORCE_AWAKE && state == PCIE_WAKE_FORCE_AWAKE) {
    HIFTargetSleepStateAdjust(sc, FALSE, TRUE);
    PCI_LOG("[PCI Wake manager]: soc force awake by wake manager.\n");
  }
}

// ----- Target configuration and resets -------------------------------------------------------------------------------

namespace {
// Wake loop: writes the wake value and tests RTC state, stepping 5 us more per pass up to 50 us, until awake or
// the accumulated delay passes 300 ms (code 0x1D4, logged with the loop's own message). TRUE when awake.
constexpr const char* kFirstWakeTimeout =
    "%s: line %d.  RTC_STATE_ADDRESS :%x, PCIE_SOC_WAKE_ADDRESS=%x, tot_delay=%d us\n";
constexpr const char* kSecondWakeTimeout =
    "%s: line %d. RTC_STATE_ADDRESS:%x, PCIE_SOC_WAKE_ADDRESS=%x, tot_delay=%d us\n";
BOOLEAN WakeLoop(hif_sc* sc, ULONG* tot_delay, ULONG* step, ULONG line, const char* timeout = kFirstWakeTimeout) {
  for (;;) {
    A_TARGET_WRITE_FLUSH(sc, WakeAddress(), HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
    if (cvn_pci_target_awake_check(sc)) return TRUE;
    if (*tot_delay > PCIE_WAKE_LOOP_LIMIT_US) {
      ULONG rtc = A_TARGET_READ(sc, RtcStateAddress());
      ULONG wake = A_TARGET_READ(sc, WakeAddress());
      PCI_LOG(timeout, "ol_cvn_pci_target_configure", line, rtc, wake, *tot_delay);
      // A device the platform reported removed cannot wake and is not judged for it.
      if (!hif_target_surprise_removed()) cvn_pcie_bug_check(sc, 0x1D4, line, rtc, wake, 0);
      return FALSE;
    }
    KeStallExecutionProcessor(*step);
    *tot_delay += *step;
    if (*step < 50) *step += 5;
    PCI_LOG("[SoC Power] %s(%d): tot_delay=%d \n", "ol_cvn_pci_target_configure", line, *tot_delay);
  }
}
}  // namespace

// Wakes the target (write the wake value, wait for it) with the wake loop's bound; TRUE when awake.
BOOLEAN pcie_wake_target(hif_sc* sc, ULONG line) {
  ULONG tot = 0, step = 5;
  return WakeLoop(sc, &tot, &step, line);
}

VOID ol_cvn_pci_target_configure(hif_sc* sc) {
  MpConfigGroup0* g0 = Group0();
  ULONG disable_reset = g0 != nullptr ? g0->DisableTargetReset : 0;
  PCI_LOG("%s:Use registry settings, disableTargetReset=%d\n", "ol_cvn_pci_target_configure", disable_reset);
  LinkControl link(sc, "ol_cvn_pci_target_configure");
  ULONG tot = 0, step = 5;
  WakeLoop(sc, &tot, &step, __LINE__);
  if (!disable_reset) cvn_pci_device_reset(sc);
  __ol_cvn_set_target_status(sc->scn, OL_TARGET_STATUS_UP);
  WakeLoop(sc, &tot, &step, __LINE__, kSecondWakeTimeout);
  sc->in_pci_initializing = 1;
  PCI_LOG("[SoC Power] %s(%d): sc->in_pci_initilzing = %d \n", "ol_cvn_pci_target_configure", __LINE__, 1);
  A_TARGET_WRITE_FLUSH(sc, PCIE_SYSTEM_SLEEP_ADDRESS, 3);
  PCI_LOG("[SoC Power] %s(%d): Write @WLAN_SYSTEM_SLEEP <== 0x3 \n", "ol_cvn_pci_target_configure", __LINE__);
  link.Restore();
}

namespace {
// Polls the firmware indicator's initialised bit `polls` times at 1 ms; TRUE when seen.
BOOLEAN PollScratch(hif_sc* sc, ULONG polls, const char* tag, const char* fail) {
  for (ULONG k = 0; k < polls; k++) {
    ULONG v = A_TARGET_READ(sc, FwIndicatorAddress());
    if (v != 0xFFFFFFFFu && (v & HST_REG(HST_FW_IND_INITIALIZED))) {
      PCI_LOG("PCIE Poll%s SCRATCH_3 Success (k=%d)\n", tag, k);
      return TRUE;
    }
    PCI_LOG("PCIE Poll%s SCRATCH_3 0x%x\n", tag, v);
    StallMs(1);
  }
  PCI_LOG("%s", fail);
  return FALSE;
}

// Writes the global reset word and polls RTC state until its cold-reset bits are set (want TRUE) or clear, in up
// to 3 attempts of 1000 polls at 1 ms; the polls counted; TRUE when seen.
BOOLEAN ResetHandshake(hif_sc* sc, ULONG value, BOOLEAN want, ULONG* polls) {
  ULONG mask = HST_REG(HST_RTC_STATE_COLD_RESET_MASK);
  for (ULONG attempt = 0; attempt < 3; attempt++) {
    A_TARGET_WRITE_FLUSH(sc, GlobalResetAddress(), value);
    for (ULONG k = 0; k < 1000; k++) {
      ULONG rtc = A_TARGET_READ(sc, RtcStateAddress());
      BOOLEAN set = rtc != 0xFFFFFFFFu && (rtc & mask) == mask;
      if (set == want) {
        *polls = attempt * 1000 + k;
        return TRUE;
      }
      StallMs(1);
    }
  }
  *polls = 3000;
  return FALSE;
}

VOID QueueBugCheckWorkItem(MP_WORK_ITEM_CALLBACK routine, PCSTR message) {
  PADAPTER a = Adapter();
  if (a == nullptr) return;
  PMP_WORK_ITEM work = MpWorkItemAlloc(a->MiniportAdapterHandle);
  if (work == nullptr) return;
  MpWorkItemQueue(work, routine, a, 0, 0, 0);
  PCI_LOG("%s", message);
}
}  // namespace

VOID cvn_pci_device_reset(hif_sc* sc) {
  if (HST_REG(HST_SOC_GLOBAL_RESET_ADDRESS) == 0) return;
  PCI_LOG("[HIF] %s: reset target device start!\n", "cvn_pci_device_reset");
  A_TARGET_WRITE_FLUSH(sc, WakeAddress(), HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
  for (ULONG i = 0; i < 1000 && !cvn_pci_target_awake_check(sc); i++) StallMs(1);
  PollScratch(sc, 1000, "A", "PCIE PollA SCRATCH_3 Failed (1s)\n");
  ULONG warm = 0;
  for (ULONG k = 0; k < 10; k++) {
    warm = A_TARGET_READ(sc, PCIE_WARM_RESET_ENABLE_ADDRESS);
    if (warm != 0) {
      if (warm & 0x200u) {
        A_TARGET_WRITE_FLUSH(sc, PCIE_WARM_RESET_ENABLE_ADDRESS, warm & ~0x200u);
        PCI_LOG("PCIE WARM Reset Disable, Confirm Read 0x%x k=%d\n", A_TARGET_READ(sc, PCIE_WARM_RESET_ENABLE_ADDRESS),
                k);
      } else {
        PCI_LOG("PCIE WARM Reset Already Disable 0x%x\n", warm);
      }
      break;
    }
    PCI_LOG("PCIE WARM Reset Poll 0x%x\n", warm);
    StallMs(1);
  }
  if (warm == 0) PCI_LOG("PCIE Poll warm rest failed (10ms)\n");
  ULONG value = A_TARGET_READ(sc, GlobalResetAddress()) | 1u;
  ULONG polls = 0;
  if (!ResetHandshake(sc, value, TRUE, &polls)) {
    cvn_pci_targ_is_present(sc, sc->mem);
    QueueBugCheckWorkItem(bugcheck1DAWorkItem, "bugcheck1DAWorkItem queued\n");
  }
  PCI_LOG("%s %d time(s) of polling before RTC_STATE_ADDRESS set.\n", "cvn_pci_device_reset", polls);
  if (!ResetHandshake(sc, value & ~1u, FALSE, &polls)) {
    QueueBugCheckWorkItem(bugcheck1DBWorkItem, "bugcheck1DBWorkItem queued\n");
  }
  StallMs(10);
  PollScratch(sc, 10, "B", "PCIE PollB SCRATCH_3 Failed (10ms)\n");
  PCI_LOG("%s %d time(s) of polling before RTC_STATE_ADDRESS set.\n", "cvn_pci_device_reset", polls);
  if (sc->device_id == 0x42 && (sc->revision_id == 0x30 || sc->revision_id == 0x31)) {
    ULONG before = A_TARGET_READ(sc, PCIE_SOC_RESET_CONTROL_0X42);
    A_TARGET_WRITE_FLUSH(sc, PCIE_SOC_RESET_CONTROL_0X42, before | 0x20u);
    PCI_LOG("writing SOC_RESET_CONTROL(0x800) bit5 to 1,  before write value = 0x%x, after write value= 0x%x\n",
            before, A_TARGET_READ(sc, PCIE_SOC_RESET_CONTROL_0X42));
    before = A_TARGET_READ(sc, PCIE_WL_BT_GPIO_SWITCH_LOW);
    A_TARGET_WRITE_FLUSH(sc, PCIE_WL_BT_GPIO_SWITCH_LOW, before | 1u);
    PCI_LOG("writing WL_BT_GPIO_SWITCH_LOW(0xb10) bit0 to 1,  before write value = 0x%x, after write value= 0x%x\n",
            before, A_TARGET_READ(sc, PCIE_WL_BT_GPIO_SWITCH_LOW));
  }
  ULONG wake = A_TARGET_READ(sc, WakeAddress());
  A_TARGET_WRITE_FLUSH(sc, WakeAddress(), wake & ~HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
  PCI_LOG("[HIF] %s: reset target device end!\n", "cvn_pci_device_reset");
}

VOID cvn_pci_device_warm_reset(hif_sc* sc) {
  PCI_LOG("Target Warm Reset\n");
  A_TARGET_WRITE_FLUSH(sc, WakeAddress(), HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
  ULONG loops = 0;
  while (loops < 10 && !cvn_pci_target_awake_check(sc)) {
    StallMs(1);
    loops++;
  }
  if (!cvn_pci_target_awake_check(sc)) {
    PCI_LOG("%s target cannot be awaken.\n", "cvn_pci_device_warm_reset");
    return;
  }
  PCI_LOG("%s target awaken in %d loops.\n", "cvn_pci_device_warm_reset", loops);
  ULONG core = TGT_REG(TGT_SOC_CORE_BASE_ADDRESS);
  ULONG cause = core | TGT_REG(TGT_PCIE_INTR_CAUSE_ADDRESS);
  PCI_LOG("Host Intr Cause reg 0x%x : value : 0x%x \n", cause, A_TARGET_READ(sc, cause));
  PCI_LOG("Target CPU Intr Cause 0x%x \n", A_TARGET_READ(sc, core | TGT_REG(TGT_CPU_INTR_ADDRESS)));
  A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), 0);
  A_TARGET_WRITE_FLUSH(sc, core + TGT_REG(TGT_PCIE_INTR_CLR_ADDRESS), 0xFFFFFFFFu);
  KeStallExecutionProcessor(100);
  A_TARGET_WRITE_FLUSH(sc, FwIndicatorAddress(), 0);
  ULONG rtc_base = TGT_REG(TGT_RTC_SOC_BASE_ADDRESS);
  ULONG timer = rtc_base + TGT_REG(TGT_SOC_LF_TIMER_CONTROL0_ADDRESS);
  ULONG v = A_TARGET_READ(sc, timer);
  PCI_LOG("[HIF] %s: addr 0x%x :  0x%x \n", "cvn_pci_device_warm_reset", timer, v);
  A_TARGET_WRITE_FLUSH(sc, timer, v & ~TGT_REG(TGT_SOC_LF_TIMER_CONTROL0_ENABLE_MASK));
  ULONG reset = rtc_base | TGT_REG(TGT_SOC_RESET_CONTROL_ADDRESS);
  v = A_TARGET_READ(sc, reset);
  A_TARGET_WRITE_FLUSH(sc, reset, v | TGT_REG(TGT_SOC_RESET_CONTROL_CE_RST_MASK));
  KeStallExecutionProcessor(10);
  A_TARGET_WRITE_FLUSH(sc, reset, v & ~TGT_REG(TGT_SOC_RESET_CONTROL_CE_RST_MASK));
  KeStallExecutionProcessor(10);
  PCI_LOG("Target CPU Intr Cause after CE reset 0x%x \n", A_TARGET_READ(sc, core | TGT_REG(TGT_CPU_INTR_ADDRESS)));
  v = A_TARGET_READ(sc, reset);
  A_TARGET_WRITE_FLUSH(sc, reset, v | TGT_REG(TGT_SOC_RESET_CONTROL_CPU_WARM_RST_MASK));
  PCI_LOG("RESET_CONTROL after cpu warm reset 0x%x \n", A_TARGET_READ(sc, reset));
  KeStallExecutionProcessor(100);
  PCI_LOG("Target Warm reset complete\n");
}

// ----- Link control ------------------------------------------------------------------------------------------------

int cvn_pci_get_power_management_l0l1_config(hif_sc* sc, ULONG* offset, UCHAR* value) {
  if (sc == nullptr || offset == nullptr || value == nullptr) {
    PCI_LOG("%s invalid paras\n", "cvn_pci_get_power_management_l0l1_config");
    return 0;
  }
  if (hif_target_surprise_removed()) return 0;
  UCHAR config[255] = {};
  ULONG got = NdisMGetBusData(((NIC_DEV*)sc->os_dev)->NdisHandle, PCI_WHICHSPACE_CONFIG, 0, config, sizeof(config));
  PCI_LOG("%s configBufferSize:0x%x\n", "cvn_pci_get_power_management_l0l1_config", got);
  if (got <= 52 || config[0x34] == 0) return 0;
  ULONG at = config[0x34];
  for (ULONG hops = 0; at != 0 && at + 1 < got && hops < 48; hops++) {
    if (config[at] == 0x10) {
      ULONG link = at + 0x10;
      if (link >= got) return 0;
      *offset = link;
      *value = config[link];
      return 1;
    }
    at = config[at + 1];
  }
  return 0;
}

VOID cvn_pci_disable_l0s(hif_sc* sc) {
  ULONG offset = 0;
  UCHAR value = 0;
  if (!cvn_pci_get_power_management_l0l1_config(sc, &offset, &value) || !(value & 1u)) return;
  if (hif_target_surprise_removed()) return;
  UCHAR next = value & ~1u;
  if (NdisMSetBusData(((NIC_DEV*)sc->os_dev)->NdisHandle, PCI_WHICHSPACE_CONFIG, offset, &next, 1) == 1) {
    PCI_LOG("%s: PCIE Power Management L0L1 Setting, addr:0x%x, original value:0x%x, new value:0x%x\n",
            "cvn_pci_disable_l0s", offset, value, next);
  } else {
    PCI_LOG("Failed to disable L0S!\n");
  }
}
