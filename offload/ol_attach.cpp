// Offload bring-up: the framework attach, then one attach attempt from the bootloader session to a firmware that has
// accepted the host's configuration (download, HTC, WMI, the data-path device, the service-ready and ready
// exchange, the radio's settings, regulatory domain, rate sets, operation slots, radar glue and channel list); the
// clean-up of a failed attempt, the teardown, and the target-status and suspend-complete calls.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/print_ctrl.h"
#include "core/tracked_memory.h"
#include "offload/ol_firmware.h"
#include "offload/ol_dfs.h"
#include "offload/ol_beacon.h"
#include "offload/ol_log.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_unified.h"
#include "transport/bmi.h"
#include "transport/hif_pci.h"
#include "transport/htc.h"
#include "umac/core/radio.h"

// Declared here because ol_cvn_attach hands it to HTC as the target-failure callback, registered
// together with the softc as context.
VOID __ol_target_failure(PVOID context, LONG status);

namespace {

// ol_cvn_attach calls ol_cvn_target_setup up to this many times in a row, with no delay between
// the tries, before it gives the attempt up.
constexpr ULONG kSetupAttempts = 10;
constexpr LONG kHtcCreateFailed = -5499;
// Passed to HTCSetWaitTimeout when driver_mode is non-zero; in mode zero HTC keeps its own limit.
constexpr ULONG kDriverModeHtcWaitMs = 1000;

// Counts framework attaches over all devices and is not lowered by a detach, so it numbers the
// attaches in the log rather than the devices present.
volatile LONG g_attach_count = 0;
// Kept for the log line that shows the previous device next to the new one. It is not
// dereferenced, so it may go on naming a device that has left.
NIC_DEV* g_last_osdev = nullptr;
// The framework's default allocator and its print sink run under these two locks, made at the first attach.
NDIS_SPIN_LOCK g_amem_lock, g_print_lock;
// Flips from 0 to 1 once, by compare-exchange. The two locks above are shared by all devices,
// which is why no device's detach frees them.
volatile LONG g_locks_made = 0;

// The target versions on which full receive offload can be on. For any other version ol_cvn_attach
// sets full_rx_offload to 0, whatever the registry holds.
BOOLEAN FullOffloadVersion(ULONG v) { return v == 0x5020000u || v == 0x5020001u || v == 0x5030000u; }

}  // namespace

// Undoes ol_yvs_yvf_attach, both after a failed attempt and at teardown. The default allocator is
// cleared only if it still carries this device: with two adapters, the later attach owns it, and
// detaching the earlier one must not take it away. The print sink is not tied to a device and
// stays set.
VOID ol_yvs_yvf_detach(ol_cvn_softc* scn) {
  // The default allocator allocates with this device's record: it goes with the device's framework attach.
  if (yvs_amem_default_instance.context == scn->sc_osdev) yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Null after an earlier detach or a failed create, so a repeated call ends here.
  if (scn->yvs_instance == nullptr) return;
  yvs_amem_destroy((yvs_amem_instance*)scn->yvs_instance, nullptr);
  scn->yvs_instance = nullptr;
}

// Points the framework's default allocator and print sink at this device, then makes the device's
// own allocator instance. The defaults follow the latest attach, while the instance belongs to
// this softc until ol_yvs_yvf_detach. Returns 0, or an NTSTATUS cast to ULONG when the instance
// can't be made.
ULONG ol_yvs_yvf_attach(ol_cvn_softc* scn) {
  NIC_DEV* osdev = scn->sc_osdev;
  OL_LOG("%s:yvs_yvf_attach_num:%d,scn:%p,osdev:%p,osdev_prev:%p\n", "ol_yvs_yvf_attach", ReadAcquire(&g_attach_count),
         scn, osdev, g_last_osdev);
  g_last_osdev = osdev;
  // The compare-exchange yields the old value, so one caller sees 0 and makes the locks; later
  // callers see 1 and must not initialise locks that may be in use.
  if (InterlockedCompareExchange(&g_locks_made, 1, 0) == 0) {
    NdisAllocateSpinLock(&g_amem_lock);
    NdisAllocateSpinLock(&g_print_lock);
  } else {
    // From the second attach on, the previous device's allocator and the print sink are taken out
    // before the new ones go in.
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    yvs_print_setup(nullptr, nullptr, nullptr, nullptr);
  }
  // The count steps over zero when it wraps: at -1 the first increment gives 0 and the second
  // gives 1.
  if (InterlockedIncrement(&g_attach_count) == 0) InterlockedIncrement(&g_attach_count);
  yvs_print_set_register_cb(MpApplyYvsPrintCtrl);
  yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, osdev, __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb,
                 &g_amem_lock);
  yvs_print_setup(MpLogVPrint, __yvf_os_spin_lock_cb, __yvf_os_spin_unlock_cb, &g_print_lock);
  // An instance the softc already has is reused; creating a second would lose the pointer to the
  // first.
  if (scn->yvs_instance == nullptr) {
    scn->yvs_instance = yvs_amem_create(__yvf_os_mem_alloc, __yvf_os_mem_free, osdev, __yvf_os_spin_lock_cb,
                                        __yvf_os_spin_unlock_cb, &scn->yvs_instance_lock, nullptr);
    if (scn->yvs_instance == nullptr) return (ULONG)STATUS_INSUFFICIENT_RESOURCES;
  }
  return 0;
}

namespace {

// The radio's regulatory settings, from the 802.11 and NIC groups of the registry.
VOID FillRegSettings(ol_cvn_softc* scn) {
  // Everything starts at zero, so a missing protocol group leaves the domain code, country and
  // options at 0. The two mode masks are the exception: they get a default that only the NIC group
  // replaces.
  ieee80211_reg_settings& r = scn->radio.ic_reg_parm;
  RtlZeroMemory(&r, sizeof(r));
  auto* g3 = (const MpConfigGroup3*)ol_cvn_config_group(scn, MP_REG_GROUP_PROTOCOL);
  auto* g4 = (const MpConfigGroup4*)ol_cvn_config_group(scn, MP_REG_GROUP_NIC);
  r.mode_select = 0x00FFFE6Fu;
  r.net_band = 0x00FFFE6Fu;
  if (g3 != nullptr) {
    r.regdmn = (USHORT)g3->RegulatoryDomainCode;
    // Copies at most three characters, narrowing each to CHAR, and stops at the first zero. A name
    // of "US" fills two places, and the third keeps the zero from the clearing above.
    for (int i = 0; i < 3 && g3->CountryName[i] != 0; i++) r.country_name[i] = (CHAR)g3->CountryName[i];
    r.band_restriction = g3->BandCapability;
    r.ch144_options = g3->ch144_options;
    r.ext_chan_mode = g3->ExtChannelMode;
    // The registry value may be any non-zero number; the radio gets a plain 0 or 1.
    r.passive_etsi = (UCHAR)(g3->PassiveScan11d != 0);
    scn->radio.ic_add_new_channels = (UCHAR)(g3->AddNewChannelfor11d != 0);
  }
  if (g4 != nullptr) {
    r.mode_select = g4->wModeSelect;
    r.net_band = g4->NetBand;
  }
}

// The capabilities the firmware reported that the channel build reads from the radio.
VOID FillRegCapabilities(ol_cvn_softc* scn) {
  // Must run after ol_cvn_connect_htc, since the values come from the firmware's exchange, and
  // before ol_regdmn_start and the channel list update. Channel limits are narrowed to USHORT and
  // the power limits to CHAR.
  ieee80211_radio* ic = &scn->radio;
  const wmi_hal_reg_capabilities& hal = scn->hal_reg_capabilities;
  ic->ic_wmode_caps = hal.wireless_modes;
  ic->ic_low_2ghz_chan = (USHORT)hal.low_2ghz_chan;
  ic->ic_high_2ghz_chan = (USHORT)hal.high_2ghz_chan;
  ic->ic_low_5ghz_chan = (USHORT)hal.low_5ghz_chan;
  ic->ic_high_5ghz_chan = (USHORT)hal.high_5ghz_chan;
  ic->ic_regcap = hal.regcap1;
  ic->ic_regcap_ext = hal.regcap2;
  ic->ic_maxpower = (CHAR)scn->max_tx_power;
  ic->ic_minpower = (CHAR)scn->min_tx_power;
}

// Reads the softc's own configuration copy, so it must follow the copy at the top of
// ol_cvn_attach. With mitigation off the whole block stays zero, the enable field included; with
// it on, all four levels are filled, index i holding level i.
VOID ThermalConfig(ol_cvn_softc* scn) {
  const MpConfigGroup3& c = scn->nic_config;
  RtlZeroMemory(&scn->thermal, sizeof(scn->thermal));
  if (!c.ThermalMitigationEnable) return;
  const ULONG mins[4] = {c.ThermalTempMinLevel0, c.ThermalTempMinLevel1, c.ThermalTempMinLevel2,
                         c.ThermalTempMinLevel3};
  const ULONG maxs[4] = {c.ThermalTempMaxLevel0, c.ThermalTempMaxLevel1, c.ThermalTempMaxLevel2,
                         c.ThermalTempMaxLevel3};
  for (int i = 0; i < 4; i++) {
    scn->thermal.tmin[i] = mins[i];
    scn->thermal.tmax[i] = maxs[i];
  }
  scn->thermal.enable = c.ThermalMitigationEnable;
  scn->thermal.period = c.ThrottlePeriod;
}

// Starts with interference handling off and its thresholds at fixed defaults. The event handler
// goes in last, so the fields are set before an event can reach it; the WMI handle must exist by
// then.
VOID DcsInit(ol_cvn_softc* scn) {
  scn->dcs.enable = 0;
  scn->dcs.debug = 0;
  const ULONG thresholds[7] = {500, 300, 1000, 30, 50, 6, 10};
  for (int i = 0; i < 7; i++) scn->dcs.thresholds[i] = thresholds[i];
  scn->dcs.flag_a = 0;
  scn->dcs.flag_b = 0;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_DCS_INTERFERENCE_EVENTID,
                                     wmi_unified_dcs_interference_handler, nullptr);
}

// Detaches (unless suspended and attached) and frees the data-path device.
VOID ReleaseTxrx(ol_cvn_softc* scn, BOOLEAN attached, ULONG flag) {
  // The flag attached tells a device that was only allocated from one whose attach succeeded: the
  // first is just freed, the second is detached and then freed. A suspended device is left whole
  // whatever attached says, and scn->txrx_pdev keeps pointing at it.
  PVOID pdev = scn->txrx_pdev;
  if (pdev == nullptr) return;
  if (ol_txrx_get_suspended(pdev) == 1) return;
  if (attached) ol_txrx_pdev_detach(pdev, flag);
  ol_txrx_pdev_free(pdev);
  scn->txrx_pdev = nullptr;
}

}  // namespace

// Connects the WMI service, starts HTC and waits for the firmware's ready exchange. Zero means the
// firmware is up; failures mix HTC codes, NTSTATUS values and a constant, so a caller can test
// only for non-zero, as ol_cvn_attach does. After a successful HTCStart, each failure path stops
// HTC again before it returns.
LONG ol_cvn_connect_htc(ol_cvn_softc* scn) {
  const char* fn = "ol_cvn_connect_htc";
  ULONG status = wmi_unified_connect_htc_service(scn->wmi_handle, scn->htc_handle);
  if (status != 0) return (LONG)status;
  // Prepared before HTCStart, because messages can begin to flow once HTC runs.
  wmi_cookie_pool_init(scn);
  int started = HTCStart(scn->htc_handle);
  if (started != A_OK) return started;
  NTSTATUS ready = __ol_cvn_check_wmi_ready(scn);
  if (ready != STATUS_SUCCESS) {
    HTCStop(scn->htc_handle);
    return (LONG)ready;
  }
  OL_LOG("%s() WMI is ready\n", fn);
  // The ready exchange can complete and still carry a failure: the wait above shows that the
  // firmware answered, this status what it answered.
  if (scn->wmi_ready_status != 0) {
    OL_LOG("%s Target wmi init failed with status %d\n", fn, scn->wmi_ready_status);
    HTCStop(scn->htc_handle);
    return (LONG)0x3FFEFFF8;
  }
  OL_LOG("ol_cvn_set_host_app_area TODO\n");
  return 0;
}

// Makes one attempt and returns 0, or a non-zero status after undoing it at cleanup. The HIF
// device must be open on entry and is kept on failure, so that the caller can try again with the
// same softc. The steps build on each other: bootloader, HTC, WMI, data path, firmware ready, then
// the radio's settings. The last step that can fail is the regulatory start; later errors are
// logged or ignored, so cleanup needs no undo for the module attaches.
LONG ol_cvn_attach(USHORT device_id, ol_cvn_softc* scn, PVOID nic_group, ol_fw_config_hook hook) {
  const char* fn = "ol_cvn_attach";
  PADAPTER a = scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  auto* g0 = (MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  hif_device* hif = scn->hif_device;
  ieee80211_radio* ic = &scn->radio;
  LONG status = 0;
  // Set once ol_txrx_pdev_attach succeeds; cleanup passes it to ReleaseTxrx so that a device that
  // was only allocated is not detached.
  BOOLEAN txrx_attached = FALSE;

  // 1. Configuration copy, the hardware sub-version slot, the resource configuration and its hook.
  if (nic_group != nullptr) std::memcpy(&scn->nic_config, nic_group, sizeof(scn->nic_config));
  // The slot and the two locks come before the first possible jump to cleanup, which frees both
  // locks without a test.
  ic->ic_get_hw_subversion = ol_cvn_get_hw_subversion;
  NdisAllocateSpinLock(&scn->scn_lock);
  NdisAllocateSpinLock(&scn->peer_lock);
  scn->fw_config_hook = hook;
  ol_cvn_init_resource_config(&scn->wlan_resource_config);
  // The hook edits a copy of the resource configuration, which is then written back whole. This
  // has to happen here: the peer id limit and both chain masks are taken from it further down.
  if (hook != nullptr) {
    ol_fw_config_block block = {};
    block.config = scn->wlan_resource_config;
    hook(scn, &block);
    scn->wlan_resource_config = block.config;
  }

  // 2-3. Bootloader session, target information, set-up and download.
  BMIInit(hif, scn);
  OL_LOG("%s() BMI inited.\n", fn);
  // With the skip set, target information, set-up and download are all left out and target_type
  // and target_version keep the values they had. HTC, the claim and BMIDone still follow.
  if (!scn->bmi_target_info_skip) {
    bmi_target_info info = {};
    if (BMIGetTargetInfo(hif, &info, scn) != 0) {
      status = (LONG)0xFFFFFFFFu;
      goto cleanup;
    }
    OL_LOG("%s() BMI Get Target Info.\n", fn);
    scn->target_type = info.target_type;
    scn->target_version = info.target_ver;
    // The registry version replaces the reported one before anything tests it, so it also steers
    // the receive offload choice, the antenna diversity test and the version test at teardown.
    if (g0 != nullptr && g0->EnableSetChipInfo) {
      scn->target_version = g0->TargetVersion;
      OL_LOG("%s:Use registry settings, now target version =%x\n", fn, scn->target_version);
    }
    // On version 0x5020000 the registry flag decides, and without a global group the result is 1.
    // On a version FullOffloadVersion rejects, the result is 0 even if the flag is set.
    scn->full_rx_offload = FullOffloadVersion(scn->target_version) ? (g0 != nullptr ? g0->RxFullOffloadEnable : 1) : 0;
    OL_LOG("%s() TARGET TYPE: %d Vers 0x%x\n", fn, scn->target_type, scn->target_version);
    LONG setup = 0;
    // The variable setup keeps the result of the last try. If the third returns 0 the loop ends
    // there; if all ten fail, the tenth code becomes the status returned, after the target's
    // register table has been read.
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
    // The debug file is optional: without it the attach logs a line and goes on.
    if (a != nullptr && a->HwPatchDebug) {
      if (ol_cvn_read_hw_debug_file(scn) != STATUS_SUCCESS) {
        OL_LOG("No HW debug file exist. \n");
      } else {
        OL_LOG("%s() read hw debug file.\n", fn);
      }
    }
  }
  // 4-6. HTC, the HIF claim and the end of the bootloader: the firmware starts.
  {
    // HTC gets its two callbacks with the softc as context: one for a target failure, one that
    // marks a suspend as complete.
    HTCInitInfo init = {scn, __ol_target_failure, ol_target_send_suspend_complete};
    scn->htc_handle = HTCCreate(hif, &init, scn->sc_osdev);
    if (scn->htc_handle == nullptr) {
      status = kHtcCreateFailed;
      goto cleanup;
    }
    // Set before HTCWaitTarget below, so that the wait for the target already runs under this
    // limit.
    if (scn->driver_mode != 0) HTCSetWaitTimeout(scn->htc_handle, kDriverModeHtcWaitMs);
    OL_LOG("%s() HT Create .\n", fn);
  }
  HIFClaimDevice(hif, scn);
  OL_LOG("%s() HIF Claim.\n", fn);
  // HTC exists and the HIF device is claimed before this call, because it ends the bootloader
  // session and lets the firmware run, which may then talk to the host.
  if (BMIDone(hif, scn) != 0) {
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  OL_LOG("%s() BMI Done. \n", fn);

  // 7-9. The WMI channel and HTC's ready.
  scn->wmi_handle = wmi_unified_attach(scn, scn->sc_osdev);
  if (scn->wmi_handle == nullptr) {
    OL_LOG("%s() Failed to initialize WMI.\n", fn);
    status = (LONG)0xFFFFFFFFu;
    goto cleanup;
  }
  OL_LOG("%s() WMI attached. wmi_handle %p \n", fn, scn->wmi_handle);
  // Registered before the wait for the target and the service connection, so that text the
  // firmware prints while it starts has a handler.
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_DEBUG_PRINT_EVENTID, ol_cvn_fw_print_event_handler,
                                     nullptr);
  if (HTCWaitTarget(scn->htc_handle) != A_OK) {
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  // 10-15. Regulatory handle, data-path device, debug log, thermal settings, pause and temperature events.
  ol_regdmn_attach(scn);
  scn->txrx_config_word = OL_TXRX_CONFIG_WORD;
  scn->txrx_frame_format = OL_TXRX_FRAME_FORMAT_NATIVE_WIFI;
  // The target names every peer and every vdev's own peer by an id.
  scn->txrx_max_peer_id = scn->wlan_resource_config.num_peers + scn->wlan_resource_config.num_vdevs;
  // Allocation comes after the peer id limit is set: with 32 peers and 4 vdevs configured, that
  // limit is 36. An allocated device still needs ol_txrx_pdev_attach, which wants the HTC handle.
  scn->txrx_pdev = (ol_txrx_pdev*)ol_txrx_pdev_alloc(scn, scn->sc_osdev);
  if (scn->txrx_pdev == nullptr) {
    OL_LOG("%s: TxRx pdev allocation failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  dbglog_module_setup(scn->wmi_handle);
  ThermalConfig(scn);
  if (ol_txrx_pdev_attach(scn->txrx_pdev, scn, scn->htc_handle, scn->sc_osdev) != 0) {
    OL_LOG("%s: pdev attach failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  txrx_attached = TRUE;
  // The pause handler is registered only after the data path is attached. With the setting off,
  // the && stops before the registration; a failed registration costs a warning, not the attach.
  if (scn->nic_config.HandlePauseEvent &&
      wmi_unified_register_event_handler(scn->wmi_handle, WMI_TX_PAUSE_EVENTID, wmi_unified_vdev_tx_pause_evt_handler,
                                         nullptr) != 0) {
    OL_LOG("%s:Warning failed to register WMI_TX_PAUSE_EVENTID \n", fn);
  }
  if (scn->nic_config.FirmwareThermalControlEnable &&
      wmi_unified_register_event_handler(scn->wmi_handle, WMI_THERMAL_MGMT_EVENTID,
                                         wmi_unified_pdev_thermal_mgmt_evt_handler, nullptr) != 0) {
    OL_LOG("%s:Warning failed to register WMI_THERMAL_MGMT_EVENTID \n", fn);
  }
  if (scn->nic_config.DumpHTT) scn->txrx_config_flags |= 1u;
  // The data path finds the packet log of the messages it delivers through its device.
  scn->txrx_pdev->pl_dev = pktlog_dev_get(scn);
  pktlog_dev_set_scn(scn);

  // 16. The service connection and the service-ready, init and ready exchange.
  if (ol_cvn_connect_htc(scn) != 0) {
    OL_LOG("%s: connect_htc failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  // 17-22. The firmware runs: the radio's settings.
  if (scn->host_mac_override && wmi_unified_set_base_macaddr_cmd(scn->wmi_handle, ic->ic_myaddr) != 0) {
    OL_LOG("%s: set mac address failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  // Both chain masks are mandatory, unlike the tuning below: a refusal ends the attempt. The
  // radio's copy is written only after the firmware has accepted the value, so the two agree.
  if (wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_TX_CHAIN_MASK,
                                 scn->wlan_resource_config.tx_chain_mask) != 0) {
    OL_LOG("%s: set tx chani mask failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  ic->ic_tx_chainmask = (UCHAR)scn->wlan_resource_config.tx_chain_mask;
  if (wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_RX_CHAIN_MASK,
                                 scn->wlan_resource_config.rx_chain_mask) != 0) {
    OL_LOG("%s: set rx chani mask failed\n", fn);
    status = (LONG)STATUS_UNSUCCESSFUL;
    goto cleanup;
  }
  ic->ic_rx_chainmask = (UCHAR)scn->wlan_resource_config.rx_chain_mask;
  {
    const MpConfigGroup3& c = scn->nic_config;
    // From here to the end of the block the settings are optional: the result of each command is
    // logged and the attach goes on either way.
    if (c.FirmwareThermalControlEnable) {
      if (wmi_unified_pdev_set_thermal_mgmt(scn->wmi_handle, 1, scn->thermal.tmin[0], scn->thermal.tmax[0]) == 0) {
        OL_LOG("%s: enable thermal mgmt successfully\n", fn);
      } else {
        OL_LOG("%s: enable thermal mgmt failed\n", fn);
      }
    }
    // Nothing is sent when enableTTA is 2 and NoisyEnvEnhance is 0. Otherwise the low part is
    // NoisyEnvEnhance, or 1 if that is 0, and a non-zero enableTTA adds bit 30. So TTA 0 with
    // noisy 0 sends 1, TTA 1 with noisy 0 sends 0x40000001, and TTA 2 with noisy 3 sends
    // 0x40000003.
    if (!(c.enableTTA == 2 && c.NoisyEnvEnhance == 0)) {
      ULONG value = c.NoisyEnvEnhance != 0 ? c.NoisyEnvEnhance : 1;
      if (c.enableTTA != 0) value |= 1u << 30;
      if (wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_BURST_ENABLE, value) == 0) {
        OL_LOG("%s: manually enable Noisy ENV Enhancement successfully, value = 0x%x\n", fn, value);
      } else {
        OL_LOG("%s: manually enable Noisy ENV Enhancement failed. value = 0x%x\n", fn, value);
      }
    }
    // A value of 2 means leave the firmware's setting alone. Otherwise the value itself is sent,
    // with bit 30 for the RTS flag and bit 29 for the burst flag: enableANI 1 with both flags
    // gives 0x60000001.
    if (c.enableANI != 2) {
      ULONG value = c.enableANI;
      if (c.RTSOnANIFlag) value |= 1u << 30;
      if (c.BurstDisableOnANIFlag) value |= 1u << 29;
      if (wmi_unified_pdev_set_param(scn->wmi_handle, WMI_PDEV_PARAM_ANI_ENABLE, value) == 0) {
        OL_LOG("%s: ANI config successfully, value = 0x%x\n", fn, value);
      } else {
        OL_LOG("%s: ANI config failed, value = 0x%x\n", fn, value);
      }
    }
    // Sent for a single target version, and a setting of 0 sends nothing. The choice is stored in
    // the softc before the command's result is known.
    if (c.gAntennaDiversity != 0 && scn->target_version == 0x5020000u) {
      scn->antenna_setting = c.gAntennaDiversity;
      if (wmi_unified_set_antenna_diversity_cmd(scn->wmi_handle, c.gAntennaDiversity) == 0) {
        OL_LOG("%s: Set antenna diversity successfully %d\n", fn, c.gAntennaDiversity);
      } else {
        OL_LOG("%s: Set antenna diversity failed %d\n", fn, c.gAntennaDiversity);
      }
    }
  }
  // 23-24. The radio's device and regulatory domain.
  OL_LOG("%s() connect HTC. \n", fn);
  ic->ic_osdev = scn->sc_osdev;
  ic->ic_is_offload = [](ieee80211_radio*) { return 1; };
  // Both fills come before ol_regdmn_start, which takes the radio's settings by pointer. The
  // capabilities can't be filled earlier, as they arrive with the firmware's exchange.
  FillRegSettings(scn);
  FillRegCapabilities(scn);
  if (scn->ol_regdmn_handle != nullptr) {
    // The last failure that leads to cleanup. Its own code is returned, not a general one.
    status = (LONG)ol_regdmn_start(scn->ol_regdmn_handle, &ic->ic_reg_parm);
    if (status != 0) goto cleanup;
  }
  if (ic->ic_regdmn_reset != nullptr) ic->ic_regdmn_reset(ic);
  // 25-27. Rate sets, module attaches, the operation slots with the 802.11 radio attach, radar and the rest.
  ol_cvn_init_mode_rate_sets(ic);
  ol_cvn_phyerr_attach(scn);
  ol_cvn_txbf_attach(scn);
  ic->ic_radio_hwcaps |= 0x8u;
  if (scn->nic_config.wmeEnabled) ic->ic_radio_caps |= IEEE80211_C_WMM;
  ol_cvn_wow_attach(scn);
  ol_cvn_dev_attach(scn, nic_group);
  ol_if_dfs_setup(scn);
  ol_cvn_vap_ops_attach(scn);
  ol_cvn_node_ops_attach(scn);
  // Needs the WMI handle, the service bitmap from the firmware exchange and the configuration
  // copy, since it picks the beacon mode from them.
  ol_cvn_beacon_attach(scn);
  ol_cvn_rtt_meas_report_attach(scn);
  ol_cvn_utf_init(scn);
  ol_cvn_mgmt_ops_attach(scn);
  ol_cvn_csa_event_register(scn);
  ol_cvn_chan_info_attach(scn);
  DcsInit(scn);
  // 28-29. Capabilities, the firmware's channel list and adaptive scheduling.
  ic->ic_radio_caps |= 0x2002Fu;
  if (WMI_SERVICE_IS_SET(scn->wmi_service_bitmap, WMI_SERVICE_11AC)) ic->ic_radio_hwcaps |= 0x10u;
  ic->ic_radio_caps |= 0x40000u;
  // The list goes to the firmware after the regulatory domain has been set up; a radio without a
  // scanner is passed over.
  if (ic->ic_scanner != nullptr) ol_scan_update_channel_list((ol_scanner*)ic->ic_scanner);
  OL_LOG("%s: AdaptiveScheduler, 1 for Enable, 0 for Disable; current setting: %d\n", fn,
         scn->nic_config.AdaptiveSchedulerEnable);
  if (wmi_unified_pdev_enable_disable_adaptive_ocs(scn->wmi_handle, scn->nic_config.AdaptiveSchedulerEnable) != 0) {
    OL_LOG("%s:Warning failed to call wmi_unified_pdev_enable_disable_adaptive_ocs \n", fn);
  }
  // One field keeps the configured value as it is, the other reduces it to 0 or 1.
  ic->ic_adaptive_ocs = scn->nic_config.AdaptiveSchedulerEnable;
  ic->ic_adaptive_ocs_config = (UCHAR)(scn->nic_config.AdaptiveSchedulerEnable != 0);
  // 30-31. The remaining events, the dump buffer and the radar configuration.
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_WLAN_PROFILE_DATA_EVENTID, wmi_profile_data_event_handler,
                                     nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_PDEV_TPC_CONFIG_EVENTID,
                                     wmi_unified_pdev_tpc_config_event_handler, nullptr);
  // The buffer and its zero length are in place before the dump event is registered below. It
  // belongs to the softc and is freed by ol_cvn_teardown.
  scn->pdev_dump_buf = (PUCHAR)MpAllocateMemory(scn->sc_osdev->NdisHandle, OL_PDEV_DUMP_BYTES, OL_SOFTC_TAG, 16,
                                                __func__, __LINE__, 0);
  scn->pdev_dump_len = 0;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_PDEV_DUMP_EVENTID, ol_cvn_pdev_dump_event_handler,
                                     nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_GPIO_INPUT_EVENTID, wmi_unified_gpio_input_event_handler,
                                     nullptr);
  ol_if_dfs_configure(scn);
  OL_LOG("%s() UMAC attach . \n", fn);
  return 0;

cleanup:
  // HTC is stopped first, so that traffic ends before its users go. The data path and WMI were
  // both built on the HTC handle and are released before HTCDestroy. The tests for null let a jump
  // from any step land here.
  if (scn->htc_handle != nullptr) HTCStop(scn->htc_handle);
  ReleaseTxrx(scn, txrx_attached, 0);
  if (scn->wmi_handle != nullptr) {
    wmi_unified_free(scn->wmi_handle);
    scn->wmi_handle = nullptr;
  }
  if (scn->htc_handle != nullptr) {
    HTCDestroy(scn->htc_handle);
    scn->htc_handle = nullptr;
  }
  ol_regdmn_detach(scn->ol_regdmn_handle);
  scn->ol_regdmn_handle = nullptr;
  BMICleanup(hif, scn);
  // The next round sets up its own code-swap region (when the download got that far, this one has one).
  ol_cvn_free_code_swap(scn);
  // The next round creates its own framework instance.
  ol_yvs_yvf_detach(scn);
  // Freed last, once the layers that might take them are gone. The next attempt makes both anew.
  NdisFreeSpinLock(&scn->peer_lock);
  NdisFreeSpinLock(&scn->scn_lock);
  return status;
}

ULONG ol_cvn_teardown(ol_cvn_softc* scn, ULONG flag) {
  ieee80211_radio* ic = &scn->radio;
  // Statistics and the channel-switch event are undone through WMI, so they are skipped when there
  // is no handle.
  if (scn->wmi_handle != nullptr) {
    ol_cvn_stats_detach(scn);
    ol_cvn_csa_event_unregister(scn);
  }
  ol_cvn_chatter_detach(scn);
  ol_cvn_wow_detach(scn);
  wlan_radio_cleanup_hook(ic);
  ol_if_dfs_teardown(scn);
  ol_cvn_phyerr_detach(scn);
  ol_cvn_txbf_detach(scn);
  // The global is read once into a local, so the null tests and the call use the same table.
  const pktlog_attach_ops* pktlog_ops = g_pktlog_attach_ops;
  if (ic->ic_pktlog_dev != nullptr && pktlog_ops != nullptr && pktlog_ops->detach != nullptr) pktlog_ops->detach(scn);
  ol_regdmn_detach(scn->ol_regdmn_handle);
  scn->ol_regdmn_handle = nullptr;
  ol_yvs_yvf_detach(scn);
  if (scn->htc_handle != nullptr) HTCStop(scn->htc_handle);
  if (scn->pdev_dump_buf != nullptr) {
    MpFreeMemory(scn->pdev_dump_buf);
    if (scn->wmi_handle != nullptr) wmi_unified_unregister_event_handler(scn->wmi_handle, WMI_PDEV_DUMP_EVENTID);
    scn->pdev_dump_buf = nullptr;
    scn->pdev_dump_len = 0;
  }
  ol_cvn_utf_release(scn);
  PVOID pdev = scn->txrx_pdev;
  if (pdev != nullptr) {
    const BOOLEAN suspended = ol_txrx_get_suspended(pdev) == 1;
    if (suspended) TalTxRxSuspend(pdev);
    ol_txrx_pdev_detach(pdev, flag);
    ol_txrx_pdev_free(pdev);
    if (!suspended) scn->txrx_pdev = nullptr;
  }
  // Read before ieee80211_ifdetach, since the detach may change it. The radio's three locks are
  // freed only if the radio was attached, and only after the detach, which may still need them.
  const BOOLEAN radio_attached = ic->ic_attached != 0;
  ieee80211_ifdetach(ic);
  if (radio_attached) {
    NdisFreeSpinLock(&ic->ic_vap_lock);
    NdisFreeSpinLock(&ic->ic_lock2);
    NdisFreeSpinLock(&ic->ic_chanswitch_lock);
  }
  if (scn->wmi_handle != nullptr) {
    wmi_unified_free(scn->wmi_handle);
    scn->wmi_handle = nullptr;
  }
  if (scn->htc_handle != nullptr) {
    HTCDestroy(scn->htc_handle);
    scn->htc_handle = nullptr;
  }
  BMICleanup(scn->hif_device, scn);
  // The device is released before it is shut down; ol_cvn_hif_shutdown then frees it and clears
  // the softc's pointer.
  if (scn->hif_device != nullptr) HIFReleaseDevice(scn->hif_device);
  ol_cvn_hif_shutdown(scn);
  auto* g3 = (MpConfigGroup3*)ol_cvn_config_group(scn, MP_REG_GROUP_PROTOCOL);
  if ((scn->target_version == 0x5020000u || scn->target_version == 0x5030000u) && g3 != nullptr &&
      g3->enableCodeSwap) {
    ol_cvn_free_code_swap(scn);
  }
  // Firmware memory is given back after HIF is down, when the target can no longer be driven
  // through it.
  ol_cvn_fw_mem_free(scn);
  NdisFreeSpinLock(&scn->peer_lock);
  NdisFreeSpinLock(&scn->scn_lock);
  return 0;
}

// Marks the device as stopping and the service side as gone, waits for the running pass to end and
// shuts the device down. The marks must come before the wait, or new passes could keep it going.
// It sleeps, so it must be called at an IRQL that allows waiting. A second call finds a null
// pointer and returns.
VOID ol_cvn_hif_shutdown(ol_cvn_softc* scn) {
  hif_device* hif = scn->hif_device;
  if (hif == nullptr) return;
  // The interrupt-service thread leaves the device alone once it is marked gone, and ends its passes: wait for the
  // pass under way (HIF's own stop waits only when HIF was started, and the device itself is freed here). However
  // long it takes: a pass still holds the device, and one slow under load would otherwise read it freed.
  InterlockedExchange(&hif->stopping, 1);
  hif_sc* sc = scn->hif_sc;
  if (sc != nullptr) InterlockedExchange(&sc->hif_gone, 1);
  // Without a service context there is nothing to wait for. The counter goes up once per sleep of
  // about a millisecond, so the message appears once, after roughly a second, and the wait then
  // goes on without limit.
  for (ULONG waited_ms = 0; sc != nullptr && ReadAcquire(&sc->intr_active) != 0; waited_ms++) {
    if (waited_ms == 1000) {
      OL_LOG("%s: still waiting for a service pass (%d under way)\n", "ol_cvn_hif_shutdown",
             ReadAcquire(&sc->intr_active));
    }
    LARGE_INTEGER d;
    // A negative due time is relative and counts units of 100 ns: 10000 of them make 1 ms.
    d.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  }
  HIFShutDownDevice(hif);
  // Cleared so that later calls on this softc see that the device is gone.
  scn->hif_device = nullptr;
}

// Swaps the value in atomically, as the status may be read on other threads. A null softc is
// ignored.
VOID ol_cvn_set_target_status(ol_cvn_softc* scn, ULONG status) {
  if (scn != nullptr) InterlockedExchange(&scn->target_status, (LONG)status);
}

// HTC calls this with the softc it was given in ol_cvn_attach. It only raises the flag and does
// not lower it, so a waiter must start from a cleared one.
VOID ol_target_send_suspend_complete(PVOID context) {
  auto* scn = (ol_cvn_softc*)context;
  // Set on the completion thread while the suspend waits on another: published with release order.
  if (scn != nullptr) __atomic_store_n(&scn->target_paused, (UCHAR)1, __ATOMIC_RELEASE);
}
