// The offload device record and its attach glue: allocation of the softc, its device handle and network-buffer
// pool, one attach round (registry copies, PCI identity, HIF probe, file paths, MAC sources, the bring-up), the wait
// for the firmware's ready event, suspend, resume, teardown and release, and the firmware event recorder.
#include <cstring>

#include "offload/target_dump.h"
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "core/print_ctrl.h"
#include "diag/dbglog.h"
#include "offload/ol_firmware.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_osif_ops.h"
#include "offload/wmi_pdev.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_nbl.h"
#include "transport/hif_pci.h"
#include "transport/pcie.h"
#include "umac/core/vap.h"

namespace {

constexpr ULONG kPrintLevels = 5;
constexpr ULONG kReadyWaitRounds = 5;
constexpr ULONG kReadyTimeoutCode = 6385;
constexpr ULONG kWmiPdevParamL1ssEnable = 24;
constexpr ULONGLONG kSuspendPoll100ns = 100;        // 10 us
constexpr ULONGLONG kSuspendRound100ns = 20000000;  // 2 s
constexpr ULONGLONG kPendingRound100ns = 10240001;  // about 1.024 s

PADAPTER AdapterOf(NIC_DEV* osdev) { return osdev != nullptr ? osdev->Adapter : nullptr; }

PVOID Group(PADAPTER a, ULONG group) {
  return a != nullptr && a->pStaticConfig != nullptr ? MpGetConfigGroup(a, group) : nullptr;
}

// The five module print levels copied from the registry at every attach.
ULONG g_print_levels[kPrintLevels] = {1, 1, 1, 1, 1};

// Copies a registry string (at most OL_PATH_CHARS) into `out`; returns its length, or 0 when it has no terminator
// inside the buffer (it then counts as empty).
size_t RegString(const CHAR* value, CHAR* out) {
  // An unterminated string makes strnlen return OL_PATH_CHARS, the one case set to 0. A kept
  // length is thus at most OL_PATH_CHARS - 1, and the terminator still fits.
  size_t n = strnlen(value, OL_PATH_CHARS);
  if (n >= OL_PATH_CHARS) n = 0;
  std::memcpy(out, value, n);
  out[n] = 0;
  return n;
}

// dest = a + b, cut to the buffer.
VOID Compose(CHAR* dest, const CHAR* a, const CHAR* b) {
  size_t at = 0;
  for (const CHAR* s : {a, b}) {
    // `at` runs on across both strings, and the + 1 keeps the last byte for the terminator, so an
    // overlong pair is cut at OL_PATH_CHARS - 1 characters.
    for (; *s != 0 && at + 1 < OL_PATH_CHARS; s++) dest[at++] = *s;
  }
  dest[at] = 0;
}

// Builds the three file names in the softc from the registry strings. A missing group 0 gives
// empty strings: the firmware name is then the bare drivers directory, the board data name is
// empty and the MAC file is the default one.
VOID ComposePaths(ol_cvn_softc* scn, const MpConfigGroup0* g0) {
  const char* fn = "__ol_cvn_attach";
  CHAR fw[OL_PATH_CHARS], bpath[OL_PATH_CHARS], bname[OL_PATH_CHARS], mac[OL_PATH_CHARS];
  RegString(g0 != nullptr ? (const CHAR*)g0->FWFileName : "", fw);
  size_t lp = RegString(g0 != nullptr ? (const CHAR*)g0->BoardDataFilePath : "", bpath);
  size_t ln = RegString(g0 != nullptr ? (const CHAR*)g0->BoardDataFileName : "", bname);
  size_t lm = RegString(g0 != nullptr ? (const CHAR*)g0->MacLocation : "", mac);
  Compose(scn->FWFileName, OL_DRIVERS_DIR, fw);
  OL_LOG("%s: scn->FWFileName add default PATH %s\n", fn, OL_DRIVERS_DIR);
  OL_LOG("%s: scn->FWFileName path+nameFromRegKey %s\n", fn, scn->FWFileName);
  OL_LOG("%s: len=%d pMpRegParameters->BoardDataFilePath %s\n", fn, (int)lp, bpath);
  OL_LOG("%s: len=%d pMpRegParameters->BoardDataFileName %s\n", fn, (int)ln, bname);
  // The directory is used only when both parts exist and fit together with the terminator.
  // Otherwise the bare name is taken, because Compose would cut a joined path and so name a
  // different file. No separator is added, so the registry path must end in its own.
  if (lp != 0 && ln != 0 && lp + ln < OL_PATH_CHARS) {
    Compose(scn->BoardDataPathName, bpath, bname);
  } else {
    Compose(scn->BoardDataPathName, bname, "");
  }
  OL_LOG("%s: boarddata_Path+Name %s\n", fn, scn->BoardDataPathName);
  OL_LOG("%s: len=%d pMpRegParameters->MacLocation %s\n", fn, (int)lm, mac);
  if (lm != 0) {
    Compose(scn->MacLocationPathName, mac, "macaddress.txt");
  } else {
    Compose(scn->MacLocationPathName, OL_DRIVERS_DIR "macaddress.txt", "");
  }
  OL_LOG("%s: MacLocationPathName %s\n", fn, scn->MacLocationPathName);
}

ULONGLONG Now100ns() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return (ULONGLONG)t.QuadPart;
}

VOID Sleep10us() {
  LARGE_INTEGER d;
  // A negative due time is relative to now; a positive one would be an absolute time long past,
  // and the delay would end at once.
  d.QuadPart = -kSuspendPoll100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &d);
}

// Frees the pool: the records' NBLs and MDLs, the chunks, the record array, the NBL pool and the record.
VOID FreePool(ol_nbuf_pool* pool, NIC_DEV* osdev) {
  // Takes a pool at any stage of its construction: __ol_cvn_mem_alloc zeroes the record and the
  // array, so whatever was not reached is null and is passed over. The lists and MDLs describe
  // chunk memory and go before the chunks, and the list pool goes after its lists.
  if (pool == nullptr) return;
  if (pool->records != nullptr) {
    for (ULONG i = 0; i < pool->count; i++) {
      auto* nbl = (PNET_BUFFER_LIST)pool->records[i].owner;
      if (nbl == nullptr) continue;
      PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
      while (mdl != nullptr) {
        // The successor is read before the MDL is freed, and the byte count goes back to the size
        // the MDL was allocated with, whatever length it was given in between.
        PMDL next = mdl->Next;
        mdl->ByteCount = pool->base.BufferSize;
        NdisFreeMdl(mdl);
        mdl = next;
      }
      NdisFreeNetBufferList(nbl);
    }
  }
  for (ULONG c = 0; c < OL_NBUF_CHUNKS; c++) {
    if (pool->chunk_va[c] != nullptr) MpFreeContiguousMemory(osdev, OL_NBUF_CHUNK_SIZE, TRUE, pool->chunk_va[c], pool->chunk_pa[c]);
  }
  if (pool->records != nullptr) MpFreeMemory(pool->records);
  if (pool->base.NblPool != nullptr) NdisFreeNetBufferListPool(pool->base.NblPool);
  MpFreeMemory(pool);
}

}  // namespace

// ----- Small accessors ------------------------------------------------------------------------------------------

ol_bmi_state* ol_cvn_bmi_state(ol_cvn_softc* scn) { return scn != nullptr ? &scn->bmi : nullptr; }

ULONG ol_cvn_get_target_status(ol_cvn_softc* scn) {
  return scn != nullptr ? (ULONG)ReadAcquire(&scn->target_status) : OL_TARGET_STATUS_UP;
}

yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc* scn) {
  return scn != nullptr && scn->sc_osdev != nullptr ? scn->sc_osdev->AmemInstance : nullptr;
}

VOID ol_cvn_count_ce_ring_full(ol_cvn_softc* scn) {
  if (scn != nullptr) InterlockedIncrement(&scn->ce_ring_full_count);
}
VOID ol_cvn_count_hif_send_shortage(ol_cvn_softc* scn) {
  if (scn != nullptr) InterlockedIncrement(&scn->hif_send_shortage_count);
}

// Follows adapter, NIC, device and HIF record to the softc and gives null at the first missing
// link. Since __ol_cvn_mem_alloc sets sc->scn and __ol_cvn_mem_release clears it, the result is
// also null before the one and after the other.
ol_cvn_softc* ol_cvn_softc_of(PADAPTER adapter) {
  auto* nic = adapter != nullptr ? (PNIC)adapter->pNic : nullptr;
  NIC_DEV* osdev = nic != nullptr ? nic->sc_osdev : nullptr;
  hif_sc* sc = osdev != nullptr ? osdev->offload_hif : nullptr;
  return sc != nullptr ? sc->scn : nullptr;
}

PVOID ol_cvn_config_group(ol_cvn_softc* scn, ULONG group) {
  return Group(scn != nullptr ? AdapterOf(scn->sc_osdev) : nullptr, group);
}

// ----- Allocation -------------------------------------------------------------------------------------------------

NTSTATUS __ol_cvn_mem_alloc(hif_sc* sc, const ol_pci_identity*, NIC_DEV* osdev) {
  // Builds the device handle, the softc and the network-buffer pool in that order and links the
  // softc into the HIF record. A failure at one step gives back the memory of the steps before it;
  // after a success that is the work of __ol_cvn_mem_release.
  PADAPTER a = AdapterOf(osdev);
  auto* nic = a != nullptr ? (PNIC)a->pNic : nullptr;
  auto* dev = (cvn_dev*)yvs_amem_alloc(osdev->AmemInstance, sizeof(cvn_dev), nullptr);
  if (dev == nullptr) {
    OL_LOG("%s: Unable to allocate device object.\n", "__ol_cvn_mem_alloc");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(dev, 0, sizeof(*dev));
  dev->sc_osdev = osdev;
  if (nic != nullptr) {
    nic->cvn_dev = dev;
    nic->osif_ops = ol_cvn_osif_ops;
  }
  auto* scn = (ol_cvn_softc*)yvs_amem_alloc(osdev->AmemInstance, sizeof(ol_cvn_softc), nullptr);
  ol_nbuf_pool* pool = nullptr;
  // Captures by reference, so a call sees how far pool and scn have come by then. It clears
  // nic->cvn_dev and sc->scn as well, so that ol_cvn_softc_of cannot hand out freed memory.
  auto fail = [&]() {
    FreePool(pool, osdev);
    if (scn != nullptr) yvs_amem_free(osdev->AmemInstance, scn);
    yvs_amem_free(osdev->AmemInstance, dev);
    if (nic != nullptr) nic->cvn_dev = nullptr;
    sc->scn = nullptr;
    return STATUS_INSUFFICIENT_RESOURCES;
  };
  if (scn == nullptr) {
    OL_LOG("cvn: Cannot allocate softc\n");
    return fail();
  }
  std::memset((void*)scn, 0, sizeof(*scn));  // raw pool memory: no object yet
  sc->scn = scn;
  scn->sc_osdev = osdev;
  scn->hif_sc = sc;
  std::memset(scn->vdev_map, 0xFF, sizeof(scn->vdev_map));
  NdisAllocateSpinLock(&scn->yvs_instance_lock);

  pool = (ol_nbuf_pool*)MpAllocateMemory(osdev->NdisHandle, sizeof(ol_nbuf_pool), OL_SOFTC_TAG, 16, __func__,
                                          __LINE__, 0);
  if (pool == nullptr) return fail();
  std::memset(pool, 0, sizeof(*pool));
  pool->base.NdisHandle = osdev->NdisHandle;
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  params.fAllocateNetBuffer = TRUE;
  params.PoolTag = OL_NBL_POOL_TAG;
  pool->base.NblPool = NdisAllocateNetBufferListPool(osdev->NdisHandle, &params);
  if (pool->base.NblPool == nullptr) return fail();
  pool->count = OL_NBUF_COUNT;
  KeInitializeSpinLock(&pool->base.FreeLock);
  InitializeSListHead(&pool->base.FreeList);
  pool->records = (wbuf*)MpAllocateMemory(osdev->NdisHandle, OL_NBUF_COUNT * sizeof(wbuf), OL_POOL_TAG, 16, __func__,
                                          __LINE__, 0);
  if (pool->records == nullptr) return fail();
  std::memset(pool->records, 0, OL_NBUF_COUNT * sizeof(wbuf));
  pool->base.BufferSize = OL_NBUF_SIZE;
  for (ULONG c = 0; c < OL_NBUF_CHUNKS; c++) {
    PVOID va = nullptr;
    ULONG pa = 0;
    if (MpAllocateContiguousMemory(osdev, OL_NBUF_CHUNK_SIZE, TRUE, &va, &pa) != STATUS_SUCCESS || va == nullptr) {
      OL_LOG("yvf_nbuf pool allcation failed!");
      return fail();
    }
    std::memset(va, 0, OL_NBUF_CHUNK_SIZE);
    pool->chunk_va[c] = va;
    pool->chunk_pa[c] = pa;
    for (ULONG k = 0; k < OL_NBUF_PER_CHUNK; k++) {
      // Record c * OL_NBUF_PER_CHUNK + k points k * OL_NBUF_SIZE bytes into chunk c, so chunk 1
      // starts with the record of index OL_NBUF_PER_CHUNK. OL_NBUF_COUNT has to equal
      // OL_NBUF_CHUNKS * OL_NBUF_PER_CHUNK, or records would lack a buffer or the index would
      // leave the array.
      pool->records[c * OL_NBUF_PER_CHUNK + k].nbuf.dma_buffer = (PUCHAR)va + k * OL_NBUF_SIZE;
    }
  }
  for (ULONG i = 0; i < OL_NBUF_COUNT; i++) {
    wbuf& record = pool->records[i];
    PMDL mdl = NdisAllocateMdl(osdev->NdisHandle, record.nbuf.dma_buffer, OL_NBUF_SIZE);
    PNET_BUFFER_LIST nbl = mdl != nullptr ? NdisAllocateNetBufferAndNetBufferList(pool->base.NblPool, 0, 0, mdl, 0, 0)
                                          : nullptr;
    // FreePool reaches an MDL only through its list, so one that got no list has to go here.
    if (nbl == nullptr && mdl != nullptr) NdisFreeMdl(mdl);
    record.owner = nbl;  // a record without a list gets one at its first use
  }
  // Every record is free, in index order.
  for (ULONG i = OL_NBUF_COUNT; i > 0; i--) yvf_nbuf_pool_put(&pool->base, &pool->records[i - 1]);
  // Published only when complete: until here only the local pointer knows the pool, and fail()
  // frees it through that.
  scn->nbuf_pool = pool;
  osdev->NbufPool = &pool->base;
  return STATUS_SUCCESS;
}

VOID __ol_cvn_mem_release(PADAPTER adapter) {
  auto* nic = adapter != nullptr ? (PNIC)adapter->pNic : nullptr;
  NIC_DEV* osdev = nic != nullptr ? nic->sc_osdev : nullptr;
  hif_sc* sc = osdev != nullptr ? osdev->offload_hif : nullptr;
  ol_cvn_softc* scn = sc != nullptr ? sc->scn : nullptr;
  // The release clears sc->scn at its end, so a repeated call stops here.
  if (scn == nullptr) return;
  // Memory granted to a firmware whose attach failed stays with the device record until it goes.
  ol_cvn_fw_mem_free(scn);
  // The framework's callbacks carry this device as their context: they go with it.
  yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  yvs_print_setup(nullptr, nullptr, nullptr, nullptr);
  osdev->NbufPool = nullptr;
  FreePool(scn->nbuf_pool, osdev);
  scn->nbuf_pool = nullptr;
  // A data-path device kept over a power transition goes with the device record.
  if (scn->txrx_pdev != nullptr) {
    ol_txrx_set_suspended(scn->txrx_pdev, 0);
    ol_txrx_pdev_free(scn->txrx_pdev);
    scn->txrx_pdev = nullptr;
  }
  yvs_amem_free(osdev->AmemInstance, scn);
  sc->scn = nullptr;
  if (nic->cvn_dev != nullptr) yvs_amem_free(osdev->AmemInstance, nic->cvn_dev);
  nic->cvn_dev = nullptr;
}

// ----- One attach round ---------------------------------------------------------------------------------------------

NTSTATUS __ol_cvn_attach(hif_sc* sc, const ol_pci_identity* id, NIC_DEV* osdev, PVOID bringup_context) {
  // Needs the softc from __ol_cvn_mem_alloc and can run again on it after a failure. A failed
  // round therefore undoes what it had built: the instance after a failed probe, the interrupt and
  // the HIF state after a failed bring-up. The softc and its buffer pool stay for the next round
  // or for __ol_cvn_mem_release.
  ol_cvn_softc* scn = sc->scn;
  PADAPTER a = AdapterOf(osdev);
  auto* g0 = (MpConfigGroup0*)Group(a, MP_REG_GROUP_GLOBAL);
  auto* g5 = (MpConfigGroup5*)Group(a, MP_REG_GROUP_HAL);
  auto* g7 = (MpConfigGroup7*)Group(a, MP_REG_GROUP_FW_LOG);
  if (g0 != nullptr) {
    scn->pcie_l1ss_config = g0->PcieL1ssConfig;
    scn->utf_trace_level = g0->UtfTraceLevel;
    scn->driver_mode = g0->DriverMode;
    // A nonzero driver mode overrides the registry. With PcieL1ssConfig 2 and mode 0 the value
    // stays 2, which skips the firmware command near the end; with 2 and mode 1 it becomes 0, and
    // that 0 is sent.
    if (scn->driver_mode != 0) scn->pcie_l1ss_config = 0;
  }
  if (g7 != nullptr) {
    const ULONG levels[kPrintLevels] = {g7->bmilvl, g7->hiflvl, g7->htclvl, g7->wmilvl, g7->httlvl};
    std::memcpy(g_print_levels, levels, sizeof(levels));
  }
  scn->yvs_instance = nullptr;
  NTSTATUS status = (NTSTATUS)ol_yvs_yvf_attach(scn);
  if (status != STATUS_SUCCESS) return status;

  // Target type from the PCI identity (the bootloader's answer replaces it later).
  if (id->device_id == 0x42 && (id->revision_id == 0x30 || id->revision_id == 0x31)) scn->target_type = 13;
  // For 0x3E and 0x41 the revision decides: 0x30 and 0x32 give 13, 0x20 gives 12, and another one
  // such as 0x21 gives 11. An identity that none of these tests matches keeps the type already in
  // the softc, which is 0 after the allocation.
  if (id->device_id == 0x3E || id->device_id == 0x41) {
    scn->target_type = (id->revision_id == 0x30 || id->revision_id == 0x32) ? 13 : id->revision_id == 0x20 ? 12 : 11;
  }
  if (id->device_id == 0x3C || id->device_id == 0xABCD) scn->target_type = 7;
  hif_set_target_type(scn->target_type);

  hif_device* hif = nullptr;
  if (ol_cvn_pci_hif_probe(sc, &hif) != 0) {
    // The next round clears the pointer: the instance of this one goes now.
    ol_yvs_yvf_detach(scn);
    return STATUS_UNSUCCESSFUL;
  }
  scn->hif_device = hif;
  if (scn->nbuf_pool != nullptr && a != nullptr) scn->nbuf_pool->wdf_device = a->WdfDevice;
  scn->bmi_target_info_skip = id->bus_kind == 1 ? 1 : 0;
  // The ready word, the flag and the event are all reset before the bring-up starts, so that a
  // ready left from an earlier round cannot satisfy the wait of this one.
  osdev->wmi_ready_word = 0;
  scn->wmi_ready = 0;
  NdisInitializeEvent(&osdev->wmi_ready_event);
  if (a != nullptr) {
    scn->idle_power_save = a->IdlePowerSave;
    scn->protocol_power_save = a->ProtocolPowerSave;
  }
  if (g7 != nullptr) {
    scn->uart_print_enable = g7->EnableUartPrint;
    scn->uart_dump_fw_delay = g7->UartDumpFwDelay;
  }
  if (g5 != nullptr) {
    scn->pll_switch = g5->halPllSwitch;
    scn->single_binary = g5->singleBinary;
    scn->fast_dl_binary = (UCHAR)g5->fastDlBinary;
    scn->otp_param = g5->otpParm;
  }
  scn->rec_event_hook = a != nullptr && a->RecEventEnable == 1 ? MpRecEventRecord : nullptr;
  // Read by the interrupt-service thread, which the probe's interrupt may already have woken.
  __atomic_store_n(&scn->device_attached, 0u, __ATOMIC_SEQ_CST);
  KeInitializeSpinLock(&scn->wmi_log_cache.lock);
  ComposePaths(scn, g0);
  ol_cvn_get_dpp_macaddr(scn);
  Get_MacAddress_From_RegPath(scn);

  LONG attached =
      ol_cvn_attach(id->device_id, scn, Group(a, MP_REG_GROUP_PROTOCOL), ol_cvn_win_update_fw_config_cb);
  if (attached != 0) {
    // The interrupt is withdrawn first, so that its service does not run against engines the
    // shutdown below takes down.
    ol_cvn_pci_deregister_interrupt(a);
    // The next round probes afresh: the engines and the HIF state of this one go now.
    ol_cvn_hif_shutdown(scn);
    return (NTSTATUS)attached;
  }
  PVOID pdev = scn->txrx_pdev;
  // A mark of 1 belongs to a data-path device kept over a power transition. It is resumed before
  // the device counts as attached, and the mark is cleared only at the end, after the L1ss
  // command.
  if (pdev != nullptr && ol_txrx_get_suspended(pdev) == 1) TalTxRxResume(pdev);
  __atomic_store_n(&scn->device_attached, 1u, __ATOMIC_SEQ_CST);
  if (scn->pcie_l1ss_config != 2) {
    OL_LOG("%s PCI-E L1ss config value: %d\n", "__ol_cvn_attach", scn->pcie_l1ss_config);
    wmi_unified_pdev_set_param(scn->wmi_handle, kWmiPdevParamL1ssEnable, scn->pcie_l1ss_config);
  }
  if (pdev != nullptr && ol_txrx_get_suspended(pdev) == 1) ol_txrx_set_suspended(pdev, 0);
  return STATUS_SUCCESS;
}

VOID __ol_cvn_set_target_status(ol_cvn_softc* scn, ULONG status) {
  if (scn != nullptr) InterlockedExchange(&scn->target_status, (LONG)status);
}

NTSTATUS __ol_cvn_check_wmi_ready(ol_cvn_softc* scn) {
  auto* g0 = (MpConfigGroup0*)ol_cvn_config_group(scn, MP_REG_GROUP_GLOBAL);
  // In milliseconds: 5 * 1000 = 5000 without a registry group, 5 * 300 = 1500 for a registry value
  // of 300. A product of 0 is turned into 1 below, because NdisWaitEvent takes 0 as a wait without
  // end.
  ULONG wait = kReadyWaitRounds * (g0 != nullptr ? g0->WaitTargetEventTime : 1000);
  if (NdisWaitEvent(&scn->sc_osdev->wmi_ready_event, wait == 0 ? 1 : wait)) {
    // An NDIS event stays signalled until it is reset, so without this the next wait would pass at
    // once on the old signal.
    NdisResetEvent(&scn->sc_osdev->wmi_ready_event);
    OL_LOG("%s: check wmi ready end!\n", "__ol_cvn_check_wmi_ready");
    return STATUS_SUCCESS;
  }
  OL_LOG("%s: Fail to receive wmi ready event: %d.\n", "__ol_cvn_check_wmi_ready", kReadyTimeoutCode);
  return STATUS_INSUFFICIENT_RESOURCES;
}

// ----- Suspend and resume --------------------------------------------------------------------------------------------

ULONG __ol_cvn_suspend(ol_cvn_softc* scn, ULONG skip_pending, ULONG wow, ULONG wow_option) {
  // Waits for the frames still pending, then asks the target to pause and waits for its answer,
  // which shows as target_paused becoming 1. With skip_pending the frames count neither here nor
  // in done(). The result is 0 for a suspend or for an end accepted without the answer, and
  // 0xFFFFFFFF for a failure.
  if (!skip_pending) {
    ULONGLONG start = Now100ns();
    while (ol_txrx_get_tx_pending(scn->txrx_pdev) != 0) {
      Sleep10us();
      // 10240001 units of 100 ns are just over 1.024 s. Running out of time is no failure here:
      // the pause is requested anyway, and done() goes on asking for an empty queue.
      if (Now100ns() - start > kPendingRound100ns) {
        OL_LOG("wait too long time: %d us for pending frames : %d.\n", (ULONG)((Now100ns() - start) / 10),
               ol_txrx_get_tx_pending(scn->txrx_pdev));
        start = Now100ns();
        break;
      }
    }
  }
  // Cleared before the request goes out, since the answer may come at any moment after it.
  // Clearing later could wipe out the new answer, and not clearing would let an old one pass for
  // it.
  __atomic_store_n(&scn->target_paused, (UCHAR)0, __ATOMIC_RELEASE);
  if (!__atomic_load_n(&scn->device_attached, __ATOMIC_SEQ_CST)) return 0xFFFFFFFFu;
  ULONG r;
  if (wow) {
    r = scn->radio.ic_wow_enable != nullptr ? (ULONG)scn->radio.ic_wow_enable(scn, (ULONG_PTR)wow_option) : 0xFFFFFFFFu;
  } else {
    if (scn->radio.ic_wow_reset_wakeup_info != nullptr) scn->radio.ic_wow_reset_wakeup_info(scn);
    r = ol_cvn_suspend_target(scn, 0);
  }
  if (r != 0) return 0xFFFFFFFFu;
  auto done = [&] {
    return __atomic_load_n(&scn->target_paused, __ATOMIC_ACQUIRE) == 1 &&
           (skip_pending || ol_txrx_get_tx_pending(scn->txrx_pdev) == 0);
  };
  const char* kind = wow ? "WoW" : "non-WoW";
  // The pause answer comes through the copy engines' interrupts. With the host holding them masked (the data
  // path's stop masks them, and the platform stops the data path before it closes the adapter) nothing can deliver
  // it: waiting a round would only hold the close for two seconds before the same end. A mask the interrupt service
  // put on for its own run is lifted again and does not count.
  if (!done() && scn->hif_sc != nullptr && ol_cvn_pci_interrupts_held_off(scn->hif_sc)) {
    OL_LOG("%s: target interupt is alreadly disabled.\n", "__ol_cvn_suspend");
    return 0;
  }
  // Two rounds of 2 s each. The first may end with 0 although no answer came, when the interrupts
  // are off or driver_mode is nonzero; otherwise the copy engines are checked and the second round
  // starts. A second timeout leads to the bug check, about 4 s after the first poll.
  for (int round = 1; round <= 2; round++) {
    ULONGLONG start = Now100ns();
    while (Now100ns() - start < kSuspendRound100ns) {
      if (done()) {
        OL_LOG("suspend round %d took %llu us for %s sleep\n", round, (Now100ns() - start) / 10, kind);
        return 0;
      }
      Sleep10us();
    }
    if (round == 2) break;
    if (scn->hif_sc != nullptr && !ol_cvn_pci_interrupts_enabled(scn->hif_sc)) {
      OL_LOG("%s: target interupt is alreadly disabled.\n", "__ol_cvn_suspend");
      return 0;
    }
    if (scn->driver_mode != 0) return 0;
    OL_LOG("suspend failed: Wait too long time for target event with target_paused= %d\n", scn->target_paused);
    if (scn->hif_sc != nullptr) ol_cvn_pci_check_ce_status(scn->hif_sc, FALSE);
  }
  cvn_pcie_bug_check(scn->hif_sc, 725, scn->target_paused, 0, 0, 0);
  return 0xFFFFFFFFu;
}

ULONG __ol_cvn_resume(ol_cvn_softc* scn, ULONG wow) {
  ULONG r;
  if (wow) {
    OL_LOG("__ol_cvn_resume: WOW WAKE UP\n");
    r = scn->radio.ic_wow_wakeup != nullptr ? (ULONG)scn->radio.ic_wow_wakeup(scn) : 0xFFFFFFFFu;
  } else {
    OL_LOG("__ol_cvn_resume: REGULAR WAKE UP\n");
    r = ol_cvn_send_resume(scn);
  }
  // A failed wake leaves target_paused as it was, so commands stay held back rather than going to
  // a target that may still sleep.
  if (r != 0) return 0xFFFFFFFFu;
  // The suspend's pause ends with the wake: commands the pause held back go to the firmware again.
  __atomic_store_n(&scn->target_paused, (UCHAR)0, __ATOMIC_RELEASE);
  return 0;
}

VOID __ol_cvn_set_suspended(PADAPTER adapter, ULONG flag) {
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  if (scn != nullptr && scn->txrx_pdev != nullptr) ol_txrx_set_suspended(scn->txrx_pdev, flag);
}

// ----- Teardown -----------------------------------------------------------------------------------------------------

ULONG __ol_cvn_teardown(PADAPTER adapter) {
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  if (scn == nullptr) return 0;
  // Handed to ol_cvn_teardown, which thereby learns whether the target can still be counted on.
  // The adapter's state flags and the target status are both consulted, and either source is
  // enough.
  BOOLEAN failed = MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_TARGET_RECOVERY) ||
                   (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_FAILED;
  // The wait has no time limit, and the mutex is held over all the steps down to KeReleaseMutex.
  // An early return added in between would leave it owned.
  KeWaitForSingleObject(&adapter->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  // Comes ahead of the other steps, so that __ol_cvn_suspend refuses from now on instead of
  // waiting for a target on its way down.
  __atomic_store_n(&scn->device_attached, 0u, __ATOMIC_SEQ_CST);
  // Lines of a later device must not go to this one's (freed) cache.
  fwlog_cache_close(scn);
  KIRQL irql;
  diag_lock_acquire(&irql);
  ol_cvn_free_dbfile();
  diag_lock_release(irql);
  // The host copies of the last target dump belong to the firmware being torn down.
  ol_cvn_free_dump_buffers(scn->target_version);
  ol_cvn_teardown(scn, failed);
  KeReleaseMutex(&adapter->AdapterMutex, FALSE);
  return 0;
}

BOOLEAN ol_cvn_is_target_failed(struct ieee80211_vap* vap) {
  // iv_ic points to the radio, and the cast is right only while the radio is the first member of
  // ol_cvn_softc. A missing vap or softc counts as not failed.
  auto* scn = vap != nullptr ? (ol_cvn_softc*)vap->iv_ic : nullptr;
  return scn != nullptr && (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_FAILED;
}

// ----- Firmware event recorder ---------------------------------------------------------------------------------------

VOID MpRecEventRecord(ol_cvn_softc* scn, const UCHAR* record, ULONG length) {
  // Writes one firmware event into the adapter's ring of descriptors. The writer does not look at
  // the read index, so a reader that falls a full ring behind finds older entries overwritten.
  PADAPTER a = AdapterOf(scn->sc_osdev);
  if (a == nullptr) return;
  NdisAcquireSpinLock(&a->FwEventRecordLock);
  auto* slots = (PMP_FW_EVENT_DESCRIPTOR)a->FwEventRecordDescriptors;
  if (a->RecEventEnable != 1 || slots == nullptr) {
    // Finding recording off empties the ring: both indexes return to 0, and a later start writes
    // from the first slot again.
    a->FwEventRecordWriteIndex = 0;
    a->FwEventRecordReadIndex = 0;
    NdisReleaseSpinLock(&a->FwEventRecordLock);
    return;
  }
  if (record != nullptr && length >= 1 && length <= MP_FW_EVENT_RECORD_SIZE) {
    MP_FW_EVENT_DESCRIPTOR& slot = slots[a->FwEventRecordWriteIndex];
    std::memcpy(slot.Buffer, record, length);
    slot.Length = length;
  }
  // The cast to UCHAR is what makes the ring: after 255 comes 0, not 256. The descriptor array
  // therefore needs 256 entries.
  a->FwEventRecordWriteIndex = (UCHAR)(a->FwEventRecordWriteIndex + 1);
  NdisReleaseSpinLock(&a->FwEventRecordLock);
}
