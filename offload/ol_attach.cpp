// Offload bring-up up to the firmware's start: the framework attach, the bootloader session, target information
// and set-up, the download, HTC creation, the HIF claim and BMI Done. What follows (the firmware channel) is the
// seam ol_cvn_attach_firmware_channel. Also the teardown and the target-status and suspend-complete calls.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/print_ctrl.h"
#include "core/tracked_memory.h"
#include "offload/ol_firmware.h"
#include "offload/ol_neighbours.h"
#include "transport/bmi.h"
#include "transport/hif_pci.h"
#include "transport/htc.h"

VOID __ol_target_failure(PVOID context, LONG status);

namespace {

#define OL_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

constexpr ULONG kSetupAttempts = 10;
constexpr LONG kHtcCreateFailed = -5499;
constexpr ULONG kDriverModeHtcWaitMs = 1000;

volatile LONG g_attach_count = 0;
NIC_DEV* g_last_osdev = nullptr;
// The framework's default allocator and its print sink run under these two locks, made at the first attach.
NDIS_SPIN_LOCK g_amem_lock, g_print_lock;
volatile LONG g_locks_made = 0;

BOOLEAN FullOffloadVersion(ULONG v) { return v == 0x5020000u || v == 0x5020001u || v == 0x5030000u; }

}  // namespace

VOID ol_yvs_yvf_detach(ol_cvn_softc* scn) {
  // The default allocator allocates with this device's record: it goes with the device's framework attach.
  if (yvs_amem_default_instance.context == scn->sc_osdev) yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (scn->yvs_instance == nullptr) return;
  yvs_amem_destroy((yvs_amem_instance*)scn->yvs_instance, nullptr);
  scn->yvs_instance = nullptr;
}

ULONG ol_yvs_yvf_attach(ol_cvn_softc* scn) {
  NIC_DEV* osdev = scn->sc_osdev;
  OL_LOG("%s:yvs_yvf_attach_num:%d,scn:%p,osdev:%p,osdev_prev:%p\n", "ol_yvs_yvf_attach", ReadAcquire(&g_attach_count),
         scn, osdev, g_last_osdev);
  g_last_osdev = osdev;
  if (InterlockedCompareExchange(&g_locks_made, 1, 0) == 0) {
    NdisAllocateSpinLock(&g_amem_lock);
    NdisAllocateSpinLock(&g_print_lock);
  } else {
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    yvs_print_setup(nullptr, nullptr, nullptr, nullptr);
  }
  if (InterlockedIncrement(&g_attach_count) == 0) InterlockedIncrement(&g_attach_count);
  yvs_print_set_register_cb(MpApplyYvsPrintCtrl);
  yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, osdev, __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb,
                 &g_amem_lock);
  yvs_print_setup(MpLogVPrint, __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb, &g_print_lock);
  if (scn->yvs_instance == nullptr) {
    scn->yvs_instance = yvs_amem_create(__yvf_os_mem_alloc, __yvf_os_mem_free, osdev, __yvf_os_spin_lock_cb,
                                        __yvf_os_spin_unlock_cb, &scn->yvs_instance_lock, nullptr);
    if (scn->yvs_instance == nullptr) return (ULONG)STATUS_INSUFFICIENT_RESOURCES;
  }
  return 0;
}

LONG ol_cvn_attach(USHORT device_id, ol_cvn_softc* scn, PVOID nic_group, PVOID hook) {
  const char* fn = "ol_cvn_attach";
  PADAPTER a = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  auto* g0 = (MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  hif_device* hif = scn->hif_device;
  LONG status = 0;
  NdisAllocateSpinLock(&scn->scn_lock);

  BMIInit(hif, scn);
  OL_LOG("%s() BMI inited.\n", fn);
  if (!scn->bmi_target_info_skip) {
    bmi_target_info info = {};
    if (BMIGetTargetInfo(hif, &info, scn) != 0) {
      status = (LONG)0xFFFFFFFFu;
      goto cleanup;
    }
    OL_LOG("%s() BMI Get Target Info.\n", fn);
    scn->target_type = info.target_type;
    scn->target_version = info.target_ver;
    if (g0 != nullptr && g0->EnableSetChipInfo) {
      scn->target_version = g0->TargetVersion;
      OL_LOG("%s:Use registry settings, now target version =%x\n", fn, scn->target_version);
    }
    scn->full_rx_offload = FullOffloadVersion(scn->target_version) ? (g0 != nullptr ? g0->RxFullOffloadEnable : 1) : 0;
    OL_LOG("%s() TARGET TYPE: %d Vers 0x%x\n", fn, scn->target_type, scn->target_version);
    LONG setup = 0;
    for (ULONG attempt = 1; attempt <= kSetupAttempts; attempt++) {
      setup = ol_cvn_target_setup(scn, device_id);
      if (setup == 0) {
        OL_LOG("%s(%d) configure Target .\n", fn, attempt);
        break;
      }
      OL_LOG("%s(%d) configure Target fail (%d).\n", fn, attempt, setup);
    }
    if (setup != 0) {
      ol_cvn_read_target_reg_table(scn);
      status = setup;
      goto cleanup;
    }
    if (ol_cvn_download_firmware(scn) != 0) {
      status = (LONG)STATUS_UNSUCCESSFUL;
      goto cleanup;
    }
    OL_LOG("%s() Download FW. \n", fn);
    if (a != nullptr && a->HwPatchDebug) {
      if (ol_cvn_read_hw_debug_file(scn) != STATUS_SUCCESS) {
        OL_LOG("No HW debug file exist. \n");
      } else {
        OL_LOG("%s() read hw debug file.\n", fn);
      }
    }
  }
  {
    HTCInitInfo init = {scn, __ol_target_failure, ol_target_send_suspend_complete};
    scn->htc_handle = HTCCreate(hif, &init, scn->sc_osdev);
    if (scn->htc_handle == nullptr) {
      status = kHtcCreateFailed;
      goto cleanup;
    }
    if (scn->driver_mode != 0) HTCSetWaitTimeout(scn->htc_handle, kDriverModeHtcWaitMs);
    OL_LOG("%s() HT Create .\n", fn);
  }
  HIFClaimDevice(hif, scn);
  OL_LOG("%s() HIF Claim.\n", fn);
  if (BMIDone(hif, scn) != 0) {
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  OL_LOG("%s() BMI Done. \n", fn);
  status = ol_cvn_attach_firmware_channel(scn, nic_group, hook);
  if (status == 0) return 0;

cleanup:
  if (scn->htc_handle != nullptr) {
    HTCStop(scn->htc_handle);
    HTCDestroy(scn->htc_handle);
    scn->htc_handle = nullptr;
  }
  BMICleanup(hif, scn);
  // The next round sets up its own code-swap region (when the download got that far, this one has one).
  ol_cvn_free_code_swap(scn);
  // The next round creates its own framework instance.
  ol_yvs_yvf_detach(scn);
  NdisFreeSpinLock(&scn->scn_lock);
  return status;
}

ULONG ol_cvn_teardown(ol_cvn_softc* scn, ULONG flag) {
  ol_cvn_teardown_firmware_channel(scn, flag);
  ol_yvs_yvf_detach(scn);
  if (scn->htc_handle != nullptr) {
    HTCStop(scn->htc_handle);
    HTCDestroy(scn->htc_handle);
    scn->htc_handle = nullptr;
  }
  BMICleanup(scn->hif_device, scn);
  if (scn->hif_device != nullptr) HIFReleaseDevice(scn->hif_device);
  ol_cvn_hif_shutdown(scn);
  auto* g3 = (MpConfigGroup3*)ol_cvn_config_group(scn, MP_REG_GROUP_PROTOCOL);
  if ((scn->target_version == 0x5020000u || scn->target_version == 0x5030000u) && g3 != nullptr &&
      g3->enableCodeSwap) {
    ol_cvn_free_code_swap(scn);
  }
  return 0;
}

VOID ol_cvn_hif_shutdown(ol_cvn_softc* scn) {
  hif_device* hif = scn->hif_device;
  if (hif == nullptr) return;
  // The interrupt-service thread leaves the device alone once it is marked gone, and ends its passes: wait for the
  // pass under way (HIF's own stop waits only when HIF was started, and the device itself is freed here).
  InterlockedExchange(&hif->stopping, 1);
  if (scn->hif_sc != nullptr) InterlockedExchange(&scn->hif_sc->hif_gone, 1);
  for (ULONG i = 0; i < 1000 && scn->hif_sc != nullptr && ReadAcquire(&scn->hif_sc->intr_active) != 0; i++) {
    LARGE_INTEGER d;
    d.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  }
  HIFShutDownDevice(hif);
  scn->hif_device = nullptr;
}

VOID ol_cvn_set_target_status(ol_cvn_softc* scn, ULONG status) {
  if (scn != nullptr) InterlockedExchange(&scn->target_status, (LONG)status);
}

VOID ol_target_send_suspend_complete(PVOID context) {
  auto* scn = (ol_cvn_softc*)context;
  if (scn != nullptr) scn->target_paused = 1;
}
