// HIF over copy engines: probe and target layout, pipes and their completion queue, sends, receive buffers,
// keep-awake votes and the firmware-indicator interrupt.
#include "transport/hif_pci.h"

#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "core/hang_diagnose.h"  // the host-interest address of a target type
#include "core/log.h"
#include "transport/htc.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"
#include "transport/pcie.h"

ULONG hif_debug_mask = 0x1;

namespace {

// Receive buffers go to a ring in batches of at most this many: one lock, one keep-awake vote and one index write
// each. A pipe refills when an eighth of its ring (capped here) is owed.
constexpr LONG kRecvPostBatch = 16;
// Delay of a refill retried by the timer, after the pool had no buffer.
constexpr LONGLONG kRecvRefillRetryMs = 50;

constexpr ULONG kHifTag = VK_TAG('C', 'v', 'n', 'H');
#define HIF_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)
#define HIF_TRACE(bits, ...)                                                     \
  do {                                                                          \
    if (hif_debug_mask & (bits)) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__);  \
  } while (0)

constexpr ULONG kAwakeWaitMaxUs = 8000;
constexpr ULONG kAwakeStallUs = 5;
ULONG g_target_type = 13;

struct spin_guard {
  explicit spin_guard(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~spin_guard() { KeReleaseSpinLock(lock_, irql_); }
  KSPIN_LOCK* lock_;
  KIRQL irql_ = PASSIVE_LEVEL;
};

struct hif_pci_keep_awake_vote {
  explicit hif_pci_keep_awake_vote(hif_sc* sc) : sc_(sc) { hif_pci_sleep_state_adjust(sc_, FALSE, TRUE); }
  ~hif_pci_keep_awake_vote() { hif_pci_sleep_state_adjust(sc_, TRUE, FALSE); }
  hif_sc* sc_;
};

// Target engine configuration: pipe, direction, entries, largest transfer, flags.
struct target_pipe_cfg {
  ULONG pipenum, pipedir, nentries, nbytes_max, flags;
};
constexpr target_pipe_cfg kTargetCeConfig[7] = {
    {0, 2, 32, 256, 0}, {1, 1, 32, 2048, 0}, {2, 1, 32, 2048, 0}, {3, 2, 32, 2048, 0},
    {4, 2, 256, 256, 0}, {5, 2, 32, 2048, 0}, {6, 3, 32, 4096, 0},
};

// Service-to-pipe map: service, direction, pipe (the last entry ends it).
struct service_to_pipe {
  ULONG service_id, pipedir, pipenum;
};
constexpr service_to_pipe kTargetServiceToPipe[17] = {
    {0x104, 2, 3}, {0x104, 1, 2}, {0x102, 2, 3}, {0x102, 1, 2}, {0x101, 2, 3}, {0x101, 1, 2},
    {0x103, 2, 3}, {0x103, 1, 2}, {0x100, 2, 3}, {0x100, 1, 2}, {1, 2, 0},     {1, 1, 1},
    {0xFE00, 2, 0}, {0xFE00, 1, 1}, {0x300, 2, 4}, {0x300, 1, 1}, {0, 0, 0},
};

VOID PutLe32(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
  p[2] = (UCHAR)(v >> 16);
  p[3] = (UCHAR)(v >> 24);
}

PVOID OsDev(hif_device* hif) { return hif->sc != nullptr ? hif->sc->os_dev : nullptr; }

hif_completion_state* FreeqTake(hif_pipe_info* pipe) {
  spin_guard lock(&pipe->completion_freeq_lock);
  hif_completion_state* c = pipe->completion_freeq_head;
  if (c != nullptr) {
    pipe->completion_freeq_head = c->next;
    if (pipe->completion_freeq_head == nullptr) pipe->completion_freeq_tail = nullptr;
    c->next = nullptr;
  }
  return c;
}

// Puts a record back; `sends_freed` ring slots become free with it (a delivered send's), under the one lock both
// live under.
VOID FreeqPut(hif_pipe_info* pipe, hif_completion_state* c, ULONG sends_freed = 0) {
  std::memset(c, 0, sizeof(*c));
  spin_guard lock(&pipe->completion_freeq_lock);
  if (pipe->completion_freeq_tail != nullptr) {
    pipe->completion_freeq_tail->next = c;
  } else {
    pipe->completion_freeq_head = c;
  }
  pipe->completion_freeq_tail = c;
  pipe->num_sends_allowed += sends_freed;
}

VOID SendsAllowedAdd(hif_pipe_info* pipe, ULONG n) {
  spin_guard lock(&pipe->completion_freeq_lock);
  pipe->num_sends_allowed += n;
}

// Appends a chain to the device's completion queue; TRUE when the queue was empty before.
BOOLEAN PendingAppend(hif_device* hif, hif_completion_state* head, hif_completion_state* tail) {
  spin_guard lock(&hif->completion_pendingq_lock);
  BOOLEAN was_empty = hif->completion_pendingq_head == nullptr;
  if (hif->completion_pendingq_tail != nullptr) {
    hif->completion_pendingq_tail->next = head;
  } else {
    hif->completion_pendingq_head = head;
  }
  hif->completion_pendingq_tail = tail;
  return was_empty;
}

hif_completion_state* PendingPop(hif_device* hif) {
  spin_guard lock(&hif->completion_pendingq_lock);
  hif_completion_state* c = hif->completion_pendingq_head;
  if (c != nullptr) {
    hif->completion_pendingq_head = c->next;
    if (hif->completion_pendingq_head == nullptr) hif->completion_pendingq_tail = nullptr;
    c->next = nullptr;
  }
  return c;
}

BOOLEAN PendingEmpty(hif_device* hif) {
  spin_guard lock(&hif->completion_pendingq_lock);
  return hif->completion_pendingq_head == nullptr;
}

// Frees every engine and the device after a failed probe.
int ProbeFailed(hif_sc* sc, hif_device* hif) {
  for (ULONG id = 0; id < CE_COUNT_MAX; id++) {
    if (sc->CE_id_to_state[id] != nullptr) CE_fini(sc->CE_id_to_state[id]);
  }
  for (hif_pipe_info& p : hif->pipe_info) p.ce_hdl = nullptr;
  ExFreePoolWithTag(hif, kHifTag);
  sc->hif_device = nullptr;
  return 1;
}

MpConfigGroup0* HifGroup0() {
  PADAPTER a = MpGlobalAdapter;
  if (a == nullptr || a->pStaticConfig == nullptr) return nullptr;
  return &((MpStaticConfiguration*)a->pStaticConfig)->Group0;
}

}  // namespace

const CE_attr host_CE_config[HIF_PIPE_COUNT] = {
    {0, 0, 16, 256, 0, nullptr},     {0, 0, 0, 2048, 512, nullptr},   {0, 0, 0, 2048, 32, nullptr},
    {0, 0, 32, 2048, 0, nullptr},    {CE_ATTR_DISABLE_INTR, 0, 1024, 256, 0, nullptr},
    {0, 0, 0, 0, 0, nullptr},        {0, 0, 0, 0, 0, nullptr},        {0, 0, 2, 2048, 2, nullptr},
};

VOID hif_target_ce_config_bytes(UCHAR out[HIF_TARGET_CE_CONFIG_BYTES]) {
  std::memset(out, 0, HIF_TARGET_CE_CONFIG_BYTES);
  for (ULONG i = 0; i < 7; i++) {
    const target_pipe_cfg& c = kTargetCeConfig[i];
    UCHAR* p = out + i * 24;
    PutLe32(p, c.pipenum);
    PutLe32(p + 4, c.pipedir);
    PutLe32(p + 8, c.nentries);
    PutLe32(p + 12, c.nbytes_max);
    PutLe32(p + 16, c.flags);
  }
}

VOID hif_target_service_map_bytes(UCHAR out[HIF_TARGET_SERVICE_MAP_BYTES]) {
  for (ULONG i = 0; i < 17; i++) {
    PutLe32(out + i * 12, kTargetServiceToPipe[i].service_id);
    PutLe32(out + i * 12 + 4, kTargetServiceToPipe[i].pipedir);
    PutLe32(out + i * 12 + 8, kTargetServiceToPipe[i].pipenum);
  }
}

VOID hif_set_target_type(ULONG target_type) { g_target_type = target_type; }

namespace {
// Retries a failed refill while the target is up and the device not stopping. A target asleep is left alone (posting
// would wake it): its resume arms the timer again. A retry that fails again arms it again.
VOID RecvRefillRetry(PKDPC, PVOID context, PVOID, PVOID) {
  auto* hif = (hif_device*)context;
  if (ReadAcquire(&hif->stopping) != 0 || ReadAcquire(&hif->started) == 0) return;
  ol_cvn_softc* scn = hif->sc != nullptr ? hif->sc->scn : nullptr;
  if (scn != nullptr && (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_SUSPENDED) return;
  if (InterlockedExchange(&hif->recv_refill_failed, 0) != 0) hif_post_recv_buffers_all(hif);
}

// No retry is pending or running once this returns, provided nothing arms the timer any more (`stopping` is set and
// no completion is being handled). Passive level.
VOID StopRecvRefillRetry(hif_device* hif) {
  // A routine that ran before `stopping` was seen may have armed the timer again: cancel and wait twice.
  for (int round = 0; round < 2; round++) {
    KeCancelTimer(&hif->recv_refill_timer);
    KeFlushQueuedDpcs();
  }
}
}  // namespace

VOID hif_recv_refill_retry_arm(hif_device* hif) {
  if (hif == nullptr || ReadAcquire(&hif->stopping) != 0 || ReadAcquire(&hif->recv_refill_failed) == 0) return;
  LARGE_INTEGER due;
  due.QuadPart = -kRecvRefillRetryMs * 10000;
  KeSetTimer(&hif->recv_refill_timer, due, &hif->recv_refill_dpc);
}

int HIF_State_Init(hif_sc* sc) {
  auto* hif = (hif_device*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(hif_device), kHifTag);
  if (hif == nullptr) return (int)STATUS_INSUFFICIENT_RESOURCES;
  std::memset(hif, 0, sizeof(*hif));
  hif->sc = sc;
  KeInitializeSpinLock(&hif->keep_awake_lock);
  KeInitializeSpinLock(&hif->completion_pendingq_lock);
  KeInitializeTimer(&hif->recv_refill_timer);
  KeInitializeDpc(&hif->recv_refill_dpc, RecvRefillRetry, hif);
  hif->hif_thread_idle = 1;
  hif->keep_awake_count = 0;
  hif->fw_indicator_address = TGT_REG(TGT_FW_INDICATOR_ADDRESS);
  hif->targid = sc;
  KeInitializeSpinLock(&sc->ce_lock);
  if (sc->ce_count == 0) sc->ce_count = TGT_REG(TGT_CE_COUNT);
  sc->hif_device = hif;
  return 0;
}

int HIF_PCIDeviceProbed(hif_sc* sc) {
  hif_device* hif = sc != nullptr ? sc->hif_device : nullptr;
  if (hif == nullptr) return 1;
  ULONG count = sc->ce_count < HIF_PIPE_COUNT ? sc->ce_count : HIF_PIPE_COUNT;
  for (ULONG id = 0; id < count; id++) {
    hif_pipe_info& pipe = hif->pipe_info[id];
    pipe.pipe_num = (UCHAR)id;
    pipe.HIF_device = hif;
    const CE_attr& attr = host_CE_config[id];
    pipe.ce_hdl = CE_init(sc, id, &attr);
    if (pipe.ce_hdl == nullptr) {
      HIF_LOG("%s: Initialize CE handle failed!\n", "HIF_PCIDeviceProbed");
      return ProbeFailed(sc, hif);
    }
    if (id == count - 1) {
      hif->ce_diag = pipe.ce_hdl;
      continue;
    }
    pipe.buf_sz = attr.src_sz_max;
    KeInitializeSpinLock(&pipe.recv_bufs_needed_lock);
    KeInitializeSpinLock(&pipe.completion_freeq_lock);
    pipe.recv_bufs_needed = attr.dest_nentries != 0 ? (LONG)attr.dest_nentries - 1 : 0;
    // An eighth of the ring at most, so that the engine always has most of it to write into.
    const LONG batch = (LONG)(attr.dest_nentries / 8);
    pipe.recv_refill_batch = batch < 1 ? 1 : batch > kRecvPostBatch ? kRecvPostBatch : batch;
  }
  CE_send_cb_register(hif->pipe_info[0].ce_hdl, hif_bmi_send_complete, &hif->pipe_info[0], 0);
  CE_recv_cb_register(hif->pipe_info[1].ce_hdl, hif_bmi_recv_complete, &hif->pipe_info[1], 0);

  int status;
  ULONG pcie_state = 0, addr = 0, value = 0;
  UCHAR table[HIF_TARGET_SERVICE_MAP_BYTES];
  if ((status = HIFDiagRead32(hif, WlanTargetRegBaseAddr(g_target_type, HI_ITEM_PCIE_STATE), &pcie_state)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get pcie state addr (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if (pcie_state == 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed pcie state addr is 0\n");
    return ProbeFailed(sc, hif);
  }
  if ((status = HIFDiagRead32(hif, pcie_state, &addr)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get pipe cfg addr (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if (addr == 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed pipe cfg addr is 0\n");
    return ProbeFailed(sc, hif);
  }
  hif_target_ce_config_bytes(table);
  if ((status = HIFDiagWriteMem(hif, addr, table, HIF_TARGET_CE_CONFIG_BYTES)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed write pipe cfg (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if ((status = HIFDiagRead32(hif, pcie_state + 4, &addr)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get svc/pipe map (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if (addr == 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed svc_to_pipe map is 0\n");
    return ProbeFailed(sc, hif);
  }
  hif_target_service_map_bytes(table);
  if ((status = HIFDiagWriteMem(hif, addr, table, HIF_TARGET_SERVICE_MAP_BYTES)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed write svc/pipe map (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if ((status = HIFDiagRead32(hif, pcie_state + 32, &value)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get pcie config_flags (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if ((status = HIFDiagWrite32(hif, pcie_state + 32, value | PCIE_CONFIG_FLAG_ENABLE)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed write pcie config_flags (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  ULONG early_addr = WlanTargetRegBaseAddr(g_target_type, HI_ITEM_EARLY_ALLOC);
  ULONG early = 0;
  if ((status = HIFDiagRead32(hif, early_addr, &early)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get early alloc val (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  early |= HI_EARLY_ALLOC_MAGIC;
  ULONG chip_id = 0;
  ULONG chip_id_addr = TGT_REG(TGT_SOC_CHIP_ID_ADDRESS) | TGT_REG(TGT_RTC_SOC_BASE_ADDRESS);
  if ((status = HIFDiagRead32(hif, chip_id_addr, &chip_id)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get chip id val (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  ULONG version = (chip_id & TGT_REG(TGT_SOC_CHIP_ID_VERSION_MASK)) >> TGT_REG(TGT_SOC_CHIP_ID_VERSION_LSB);
  ULONG revision = (chip_id & TGT_REG(TGT_SOC_CHIP_ID_REVISION_MASK)) >> TGT_REG(TGT_SOC_CHIP_ID_REVISION_LSB);
  MpConfigGroup0* g0 = HifGroup0();
  if (g0 != nullptr && g0->EnableSetChipInfo) {
    revision = g0->ChipIdRevision;
    HIF_LOG("%s:Use registry settings, now chip id revision=%d\n", "HIF_PCIDeviceProbed", revision);
  }
  ULONG banks = 1;
  if (version == 13) {
    if (revision <= 1 || revision == 4 || revision == 5) {
      banks = 3;
    } else if (revision == 2) {
      banks = 2;
    } else if (revision >= 8 && revision <= 10) {
      banks = 9;
    }
  } else if (version == 14 && revision <= 1) {
    banks = 9;
  }
  if (g0 != nullptr && g0->BanksSwitched != 255) {
    banks = g0->BanksSwitched;
    HIF_LOG("%s:Use registry settings, now banks_switched=%d\n", "HIF_PCIDeviceProbed", banks);
  }
  HIF_LOG("[HIF] Chip version is %d, revision is %d, BANKS Switched is %d\n", version, revision, banks);
  if ((status = HIFDiagWrite32(hif, early_addr, early | (banks & 0xF))) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed set early alloc val (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  ULONG option_addr = WlanTargetRegBaseAddr(g_target_type, HI_ITEM_OPTION_FLAG2);
  if ((status = HIFDiagRead32(hif, option_addr, &value)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed get option val (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  if ((status = HIFDiagWrite32(hif, option_addr, value | HI_OPTION_FLAG2_PROBED)) != 0) {
    HIF_LOG("cvn: HIF_PCIDeviceProbed set option val (%d)\n", status);
    return ProbeFailed(sc, hif);
  }
  {
    hif_pci_keep_awake_vote vote(sc);
    ULONG core_ctrl = TGT_REG(TGT_SOC_CORE_BASE_ADDRESS) | TGT_REG(TGT_CORE_CTRL_ADDRESS);
    ULONG v = A_TARGET_READ(sc, core_ctrl);
    if (v != 0xFFFFFFFFu) A_TARGET_WRITE(sc, core_ctrl, v | TGT_REG(TGT_CORE_CTRL_CPU_INTR_MASK));
  }
  return 0;
}

VOID HIFClaimDevice(hif_device* hif, PVOID context) {
  if (hif != nullptr) hif->claimedContext = context;
}

VOID HIFReleaseDevice(hif_device* hif) {
  if (hif != nullptr) hif->claimedContext = nullptr;
}

VOID hif_pci_post_init(hif_device* hif, PVOID, const hif_msg_callbacks* callbacks) {
  if (hif != nullptr && callbacks != nullptr) hif->msg_callbacks_pending = *callbacks;
}

VOID hif_pci_detach_htc(hif_device* hif) {
  if (hif == nullptr) return;
  std::memset(&hif->msg_callbacks_pending, 0, sizeof(hif->msg_callbacks_pending));
  std::memset(&hif->msg_callbacks_current, 0, sizeof(hif->msg_callbacks_current));
}

int hif_pci_map_service_to_pipe(hif_device*, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe, int* ul_polled,
                                int* dl_polled) {
  UCHAR ul, dl;
  if (service == 1 || service == 0xFE00) {
    ul = 0;
    dl = 1;
  } else if (service >= 0x100 && service <= 0x104) {
    ul = 3;
    dl = 2;
  } else if (service == 0x300) {
    ul = 4;
    dl = 1;
  } else {
    if (dl_polled != nullptr) *dl_polled = 0;
    return HIF_STATUS_NO_PIPE;
  }
  if (dl_polled != nullptr) *dl_polled = 0;
  if (ul_pipe != nullptr) *ul_pipe = ul;
  if (dl_pipe != nullptr) *dl_pipe = dl;
  if (ul_polled != nullptr) *ul_polled = (host_CE_config[ul].flags & CE_ATTR_DISABLE_INTR) ? 1 : 0;
  return 0;
}

VOID hif_pci_get_control_pipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe) {
  int ul_polled = 0, dl_polled = 0;
  hif_pci_map_service_to_pipe(hif, 1, ul_pipe, dl_pipe, &ul_polled, &dl_polled);
}

PVOID hif_pci_get_target_id(hif_device* hif) {
  if (hif == nullptr) {
    HIF_LOG("%s: hif_device is NULL\n", "HIFGetTargetId");
    return nullptr;
  }
  return hif->targid;
}

VOID hif_install_ce_callbacks(hif_device* hif) {
  {
    spin_guard lock(&hif->completion_pendingq_lock);
    hif->completion_pendingq_head = hif->completion_pendingq_tail = nullptr;
  }
  for (ULONG id = 0; id < HIF_PIPE_COUNT; id++) {
    hif_pipe_info& pipe = hif->pipe_info[id];
    if (pipe.ce_hdl == nullptr || pipe.ce_hdl == hif->ce_diag) continue;
    const CE_attr& attr = host_CE_config[id];
    ULONG disable = (attr.flags & CE_ATTR_DISABLE_INTR) ? 1 : 0;
    if (attr.src_nentries != 0) {
      CE_send_cb_register(pipe.ce_hdl, HIF_PCI_CE_send_done, &pipe, disable);
      pipe.num_sends_allowed = attr.src_nentries - 1;
    }
    if (attr.dest_nentries != 0) CE_recv_cb_register(pipe.ce_hdl, HIF_PCI_CE_recv_data, &pipe, disable);
    ULONG records = attr.src_nentries + attr.dest_nentries;
    if (records == 0 || pipe.completion_space != nullptr) continue;
    pipe.completion_space =
        (hif_completion_state*)ExAllocatePoolWithTag(NonPagedPoolNx, records * sizeof(hif_completion_state), kHifTag);
    if (pipe.completion_space == nullptr) continue;
    pipe.completion_space_count = records;
    std::memset(pipe.completion_space, 0, records * sizeof(hif_completion_state));
    pipe.completion_freeq_head = pipe.completion_freeq_tail = nullptr;
    for (ULONG i = 0; i < records; i++) FreeqPut(&pipe, &pipe.completion_space[i]);
  }
}

int hif_post_recv_buffers_for_pipe(hif_pipe_info* pipe) {
  if (pipe->buf_sz == 0 || pipe->ce_hdl == nullptr || pipe->ce_hdl->dest_ring == nullptr) return 0;
  hif_device* hif = pipe->HIF_device;
  PVOID osdev = OsDev(hif);
  for (;;) {
    // Every receive completion offers every pipe a refill; most need nothing, and find that without the lock (the
    // count is checked again under it before buffers are claimed).
    if (ReadAcquire(&pipe->recv_bufs_needed) <= 0) return 0;
    LONG claimed = 0;
    {
      spin_guard lock(&pipe->recv_bufs_needed_lock);
      const LONG needed = ReadAcquire(&pipe->recv_bufs_needed);
      if (needed <= 0) return 0;
      claimed = needed < kRecvPostBatch ? needed : kRecvPostBatch;
      InterlockedAdd(&pipe->recv_bufs_needed, -claimed);
    }
    yvf_nbuf_t bufs[kRecvPostBatch];
    PVOID contexts[kRecvPostBatch];
    ULONG addresses[kRecvPostBatch];
    ULONG ready = 0;
    int result = 0;
    for (LONG i = 0; i < claimed; i++) {
      yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(osdev), pipe->buf_sz, 0, 4, 0);
      if (buf == nullptr) {
        HIF_LOG("%s buf alloc error [%d] needed %d\n", "hif_post_recv_buffers_for_pipe", pipe->pipe_num,
                ReadAcquire(&pipe->recv_bufs_needed));
        result = 1;
        break;
      }
      int ret = (int)__yvf_nbuf_map(osdev, buf, 1);
      ULONG pa = buf->nbuf.frags[0].paddr;
      if (ret != 0 || pa == 0) {
        HIF_LOG("%s mapping error, ret=%d\n", "hif_post_recv_buffers_for_pipe", ret);
        __yvf_nbuf_free(buf);
        result = 1;
        break;
      }
      bufs[ready] = buf;
      contexts[ready] = buf;
      addresses[ready] = pa;
      ready++;
    }
    const ULONG posted = CE_recv_bufs_enqueue(pipe->ce_hdl, contexts, addresses, ready);
    for (ULONG i = posted; i < ready; i++) {
      __yvf_nbuf_unmap(osdev, bufs[i], 1);
      __yvf_nbuf_free(bufs[i]);
    }
    if (posted < ready) result = 1;
    // What was claimed and not posted is still needed.
    if ((LONG)posted < claimed) InterlockedAdd(&pipe->recv_bufs_needed, claimed - (LONG)posted);
    if (result != 0) {
      InterlockedExchange(&hif->recv_refill_failed, 1);
      hif_recv_refill_retry_arm(hif);
      return 1;
    }
  }
}

int hif_post_recv_buffers_all(hif_device* hif) {
  for (ULONG id = 0; id < HIF_PIPE_COUNT; id++) {
    if (hif_post_recv_buffers_for_pipe(&hif->pipe_info[id]) == 1) return 1;
  }
  return 0;
}

int hif_pci_start(hif_device* hif) {
  if (hif == nullptr) return HIF_STATUS_ERROR;
  InterlockedExchange(&hif->stopping, 0);
  hif_install_ce_callbacks(hif);
  hif->msg_callbacks_current = hif->msg_callbacks_pending;
  hif_post_recv_buffers_all(hif);
  InterlockedExchange(&hif->started, 1);
  return 0;
}

int hif_pci_send_head(hif_device* hif, UCHAR pipe_num, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf) {
  if (hif == nullptr || netbuf == nullptr || pipe_num >= HIF_PIPE_COUNT) return HIF_STATUS_ERROR;
  hif_pipe_info* pipe = &hif->pipe_info[pipe_num];
  if (pipe->ce_hdl == nullptr || pipe->ce_hdl->src_ring == nullptr) return HIF_STATUS_ERROR;
  CE_sendlist list;
  CE_sendlist_init(&list);
  ULONG remaining = nbytes;
  ULONG extra = netbuf->nbuf.num_extra_frags;
  ULONG data = netbuf->nbuf.num_frags;
  if (extra > YVF_NBUF_MAX_EXTRA_FRAGS) extra = YVF_NBUF_MAX_EXTRA_FRAGS;
  if (data > YVF_NBUF_MAX_FRAGS) data = YVF_NBUF_MAX_FRAGS;
  for (ULONG i = 0; i < extra + data && remaining != 0; i++) {
    const yvf_nbuf_frag& frag = i < extra ? netbuf->nbuf.extra_frags[i] : netbuf->nbuf.frags[i - extra];
    ULONG len = frag.len < remaining ? frag.len : remaining;
    if (len == 0) continue;
    ULONG flags = __yvf_nbuf_get_frag_flag(netbuf, i) ? 0 : CE_SEND_FLAG_SWAP_DISABLE;
    if (CE_sendlist_buf_add(&list, frag.paddr, len, flags) == STATUS_BUFFER_OVERFLOW) {
      // Sending what the list holds would hand the target a cut frame reported as sent: refuse it instead.
      HIF_LOG("%s: Some fragments for this net buffer crashed.\n", "HIFSend_head");
      CE_dump_send_list(&list);
      return HIF_STATUS_ERROR;
    }
    remaining -= len;
  }
  if (list.num_items == 0) return HIF_STATUS_ERROR;
  {
    spin_guard lock(&pipe->completion_freeq_lock);
    if (pipe->num_sends_allowed < list.num_items) {
      ol_cvn_count_hif_send_shortage(hif->sc->scn);
      return HIF_STATUS_NO_RESOURCES;
    }
    pipe->num_sends_allowed -= list.num_items;
  }
  int status = CE_sendlist_send(pipe->ce_hdl, netbuf, &list, transfer_id);
  // Nothing was posted: the slots are still free.
  if (status != CE_STATUS_OK) SendsAllowedAdd(pipe, list.num_items);
  return status;
}

VOID hif_pci_send_hold(hif_device* hif, UCHAR pipe_num, BOOLEAN hold) {
  if (hif == nullptr || pipe_num >= HIF_PIPE_COUNT) return;
  CE_send_hold(hif->pipe_info[pipe_num].ce_hdl, hold);
}

ULONG hif_pci_get_free_queue_number(hif_device* hif, UCHAR pipe_num) {
  if (hif == nullptr || pipe_num >= HIF_PIPE_COUNT) return 0;
  hif_pipe_info* pipe = &hif->pipe_info[pipe_num];
  spin_guard lock(&pipe->completion_freeq_lock);
  return pipe->num_sends_allowed;
}

VOID HIF_PCI_CE_send_done(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                          ULONG transfer_id) {
  auto* pipe = (hif_pipe_info*)ce_context;
  hif_device* hif = pipe->HIF_device;
  hif_completion_state *head = nullptr, *tail = nullptr;
  BOOLEAN out_of_records = FALSE;
  do {
    if (transfer_context == CE_SENDLIST_ITEM_CTXT) {
      SendsAllowedAdd(pipe, 1);
      continue;
    }
    // An entry without a context was not sent by this host (a ring taken over with entries outstanding).
    if (transfer_context == nullptr) continue;
    hif_completion_state* c = FreeqTake(pipe);
    if (c == nullptr) {
      HIF_LOG("%s, compl_state is NULL", "HIF_PCI_CE_send_done");
      out_of_records = TRUE;
      break;
    }
    c->send_or_recv = HIF_CE_COMPLETE_SEND;
    c->copyeng = state;
    c->pipe_info = pipe;
    c->transfer_context = transfer_context;
    c->data = buffer;
    c->nbytes = nbytes;
    c->transfer_id = transfer_id;
    if (tail != nullptr) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
  } while (CE_completed_send_next(state, &ce_context, &transfer_context, &buffer, &nbytes, &transfer_id) ==
           CE_STATUS_OK);
  if (head != nullptr && PendingAppend(hif, head, tail)) hif_completion_thread(hif);
  if (out_of_records) {
    // The reaped send still completes (after those queued before it) so that its buffer is not lost.
    hif_completion_thread(hif);
    SendsAllowedAdd(pipe, 1);
    if (hif->msg_callbacks_current.txCompletionHandler != nullptr) {
      hif->msg_callbacks_current.txCompletionHandler(hif->msg_callbacks_current.Context, (yvf_nbuf_t)transfer_context,
                                                     transfer_id);
    }
  }
}

namespace {
// Puts the buffer of a completion that is not delivered straight back on its ring, so that the pipe never runs out
// of buffers; when that fails it is freed and counted as needed, and the pipe's posting replaces it.
VOID RepostUndelivered(hif_pipe_info* pipe, yvf_nbuf_t buf) {
  PVOID osdev = OsDev(pipe->HIF_device);
  __yvf_nbuf_map(osdev, buf, 1);
  ULONG pa = buf->nbuf.frags[0].paddr;
  if (pa != 0 && CE_recv_buf_enqueue(pipe->ce_hdl, buf, pa) == CE_STATUS_OK) return;
  __yvf_nbuf_unmap(osdev, buf, 1);
  __yvf_nbuf_free(buf);
  InterlockedIncrement(&pipe->recv_bufs_needed);
  hif_post_recv_buffers_for_pipe(pipe);
}
}  // namespace

VOID HIF_PCI_CE_recv_data(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                          ULONG transfer_id, ULONG flags) {
  auto* pipe = (hif_pipe_info*)ce_context;
  hif_device* hif = pipe->HIF_device;
  PVOID osdev = OsDev(hif);
  hif_completion_state *head = nullptr, *tail = nullptr;
  do {
    auto* buf = (yvf_nbuf_t)transfer_context;
    if (buf == nullptr) continue;
    // The next buffer's record, fetched while this one is handled (it came back a ring of buffers ago). A stale
    // hint costs a useless prefetch, nothing else.
    if (auto* next = (const wbuf*)__atomic_load_n(&state->recv_next_hint, __ATOMIC_RELAXED))
      yvf_nbuf_prefetch_record(next);
    // The message's first bytes, written by the target and out of the caches: the handler reads them first.
    __builtin_prefetch(buf->data);
    ULONG posted = buf->nbuf.frags[0].paddr;
    __yvf_nbuf_unmap(osdev, buf, 1);
    // The byte count and address come from the target: a count beyond the posted buffer or another address
    // than the one posted is not delivered.
    ULONG room = yvf_nbuf_len(buf) + yvf_nbuf_tailroom(buf);
    if (nbytes > pipe->buf_sz || nbytes > room || buffer != posted) {
      HIF_TRACE(1, "%s: pipe %d dropped a completion of %d bytes\n", "HIF_PCI_CE_recv_data", pipe->pipe_num, nbytes);
      RepostUndelivered(pipe, buf);
      continue;
    }
    hif_completion_state* c = FreeqTake(pipe);
    if (c == nullptr) {
      HIF_LOG("%s, compl_state is NULL", "HIF_PCI_CE_recv_data");
      RepostUndelivered(pipe, buf);
      break;
    }
    c->send_or_recv = HIF_CE_COMPLETE_RECV;
    c->copyeng = state;
    c->pipe_info = pipe;
    c->transfer_context = buf;
    c->data = buffer;
    c->nbytes = nbytes;
    c->transfer_id = transfer_id;
    c->flags = flags;
    if (tail != nullptr) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
  } while (CE_completed_recv_next(state, &ce_context, &transfer_context, &buffer, &nbytes, &transfer_id, &flags) ==
           CE_STATUS_OK);
  if (head != nullptr) PendingAppend(hif, head, tail);
  hif_completion_thread(hif);
}

VOID hif_completion_thread(hif_device* hif) {
  for (;;) {
    if (InterlockedDecrement(&hif->hif_thread_idle) != 0) {
      InterlockedIncrement(&hif->hif_thread_idle);
      return;
    }
    while (InterlockedExchange(&hif->fw_event_pending, 0) != 0) {
      if (hif->msg_callbacks_current.fwEventHandler != nullptr) {
        hif->msg_callbacks_current.fwEventHandler(hif->msg_callbacks_current.Context);
      }
    }
    while (hif_completion_state* c = PendingPop(hif)) {
      hif_pipe_info* pipe = c->pipe_info;
      const hif_msg_callbacks& cb = hif->msg_callbacks_current;
      if (c->send_or_recv == HIF_CE_COMPLETE_RECV) {
        auto* buf = (yvf_nbuf_t)c->transfer_context;
        const bool batch_due = InterlockedIncrement(&pipe->recv_bufs_needed) >= pipe->recv_refill_batch;
        // Cleared before the attempt: a failure in it (or in a concurrent repost) sets it again.
        if (batch_due ||
            (ReadAcquire(&hif->recv_refill_failed) != 0 && InterlockedExchange(&hif->recv_refill_failed, 0) != 0)) {
          hif_post_recv_buffers_all(hif);
        }
        yvf_nbuf_set_len(buf, c->nbytes);
        HIF_TRACE(2, "HIF_PCI_CE_recv_data netbuf=%p  nbytes=%d\n", buf, c->nbytes);
        if (cb.rxCompletionHandler != nullptr) {
          cb.rxCompletionHandler(cb.Context, buf, pipe->pipe_num);
        } else {
          __yvf_nbuf_free(buf);
        }
      } else if (c->send_or_recv == HIF_CE_COMPLETE_SEND) {
        // The slot is free before the layer above hears of it: a completion that sends what waited (HTC's
        // completion does for an endpoint without credit flow) must find the room it just made. The record goes
        // back with it: what the layer above needs of it is read first.
        auto* buf = (yvf_nbuf_t)c->transfer_context;
        const ULONG transfer_id = c->transfer_id;
        FreeqPut(pipe, c, 1);
        if (cb.txCompletionHandler != nullptr) cb.txCompletionHandler(cb.Context, buf, transfer_id);
        continue;
      }
      FreeqPut(pipe, c);
    }
    InterlockedIncrement(&hif->hif_thread_idle);
    // Completions queued while the guard was held would otherwise wait for the next interrupt.
    if (PendingEmpty(hif) && ReadAcquire(&hif->fw_event_pending) == 0) return;
  }
}

int HIF_fw_interrupt_handler(PVOID, hif_sc* sc) {
  hif_device* hif = sc != nullptr ? sc->hif_device : nullptr;
  if (hif == nullptr) return 1;
  ULONG value;
  {
    hif_pci_keep_awake_vote vote(sc);
    value = A_TARGET_READ(sc, hif->fw_indicator_address);
    if (value == 0xFFFFFFFFu || !(value & HST_REG(HST_FW_IND_EVENT_PENDING))) return 1;
    A_TARGET_WRITE_FLUSH(sc, hif->fw_indicator_address, value & ~HST_REG(HST_FW_IND_EVENT_PENDING));
  }
  if (ReadAcquire(&hif->started) != 0) {
    InterlockedExchange(&hif->fw_event_pending, 1);
    hif_completion_thread(hif);
  } else {
    HIF_LOG("[HIF] %s: cvn ERROR: Early firmware event indicated\n", "HIF_fw_interrupt_handler");
  }
  return 1;
}

namespace {
VOID PollSendCompletions(hif_device* hif, UCHAR pipe_num, int force) {
  CE_state* ce = hif->pipe_info[pipe_num].ce_hdl;
  if (ce == nullptr || ce->src_ring == nullptr) return;
  if (!force) {
    CE_ring_state* ring = ce->src_ring;
    ULONG free_entries;
    {
      spin_guard lock(&hif->sc->ce_lock);  // the indexes move under it (a service pass on another thread)
      free_entries = (ring->sw_index - ring->write_index - 1) & ring->nentries_mask;
    }
    if (free_entries > ring->nentries / 8) return;
  }
  CE_per_engine_service(hif->sc, ce->id);
}
}  // namespace

VOID hif_pci_poll_send_completions(hif_device* hif, UCHAR pipe_num, int force) {
  if (hif == nullptr || pipe_num >= HIF_PIPE_COUNT) return;
  // A poll runs the completion routine on the sender's thread: HIFStop waits for it before it frees the completion
  // records and the engines, and a poll that finds HIF stopping leaves the engine alone.
  InterlockedIncrement(&hif->polls_active);
  if (ReadAcquire(&hif->stopping) == 0) PollSendCompletions(hif, pipe_num, force);
  InterlockedDecrement(&hif->polls_active);
}

VOID hif_pci_wait_completions_handed_up(hif_device* hif) {
  if (hif == nullptr) return;
  for (ULONG waited_ms = 0;; waited_ms++) {
    hif_completion_thread(hif);
    if (PendingEmpty(hif) && ReadAcquire(&hif->hif_thread_idle) == 1) return;
    if (waited_ms == 1000) {
      HIF_LOG("%s: still waiting for a completion routine\n", "hif_pci_wait_completions_handed_up");
    }
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
}

VOID hif_pci_buffer_cleanup(hif_device* hif) {
  if (hif == nullptr || ReadAcquire(&hif->started) == 0) return;
  PVOID osdev = OsDev(hif);
  for (ULONG id = 0; id < HIF_PIPE_COUNT; id++) {
    hif_pipe_info& pipe = hif->pipe_info[id];
    if (pipe.buf_sz == 0 || pipe.ce_hdl == nullptr) continue;
    PVOID ce_ctx, xfer;
    ULONG buf, nbytes, id_out;
    while (CE_revoke_recv_next(pipe.ce_hdl, &ce_ctx, &xfer, &buf) == CE_STATUS_OK) {
      if (xfer == nullptr) continue;
      __yvf_nbuf_unmap(osdev, (yvf_nbuf_t)xfer, 1);
      __yvf_nbuf_free((yvf_nbuf_t)xfer);
    }
    while (CE_cancel_send_next(pipe.ce_hdl, &ce_ctx, &xfer, &buf, &nbytes, &id_out) == CE_STATUS_OK) {
      if (xfer == nullptr || xfer == CE_SENDLIST_ITEM_CTXT) continue;
      const hif_msg_callbacks& cb = hif->msg_callbacks_current;
      if (cb.txCompletionHandler != nullptr) cb.txCompletionHandler(cb.Context, (yvf_nbuf_t)xfer, id_out);
    }
  }
}

VOID hif_pci_stop(hif_device* hif) {
  if (hif == nullptr || ReadAcquire(&hif->started) == 0) return;
  hif_sc* sc = hif->sc;
  InterlockedExchange(&hif->stopping, 1);
  CE_disable_interrupts_all(sc);
  // The device's DMA stops first: below, the receive buffers posted on the rings and then the rings themselves go
  // back to the host, and a device still writing would write into freed memory.
  for (hif_pipe_info& pipe : hif->pipe_info) CE_stop(pipe.ce_hdl);
  // Completion records and engines are freed below: an interrupt being handled now, or a sender's poll, must end
  // first, however long it takes. Its completion routine holds a record until the layer above returns from the
  // completion, and puts it back afterwards; going on without it would free the record and the engine under it.
  for (ULONG waited_ms = 0; ReadAcquire(&sc->intr_active) != 0 || ReadAcquire(&hif->polls_active) != 0; waited_ms++) {
    if (waited_ms == 1000) {
      HIF_LOG("%s: still waiting for a completion routine (interrupts %d, polls %d)\n", "HIFStop",
              ReadAcquire(&sc->intr_active), ReadAcquire(&hif->polls_active));
    }
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  // Nothing arms the retry any more (`stopping` is set, no interrupt is being handled): none may run on the rings
  // torn down below.
  StopRecvRefillRetry(hif);
  PADAPTER a = MpGlobalAdapter;
  if (a != nullptr && MpAdapterInLowPowerSuspend(a)) {
    LARGE_INTEGER delay;
    delay.QuadPart = -50LL * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // Completions still queued (the completion routine busy elsewhere): a send's buffer belongs to the layer that sent
  // it and goes back through its transmit completion; a received buffer is HIF's and is freed.
  while (hif_completion_state* c = PendingPop(hif)) {
    if (c->transfer_context == nullptr) continue;
    if (c->send_or_recv == HIF_CE_COMPLETE_SEND) {
      const hif_msg_callbacks& cb = hif->msg_callbacks_current;
      if (cb.txCompletionHandler != nullptr) {
        cb.txCompletionHandler(cb.Context, (yvf_nbuf_t)c->transfer_context, c->transfer_id);
      }
    } else {
      __yvf_nbuf_free((yvf_nbuf_t)c->transfer_context);
    }
  }
  for (hif_pipe_info& pipe : hif->pipe_info) {
    if (pipe.completion_space != nullptr) ExFreePoolWithTag(pipe.completion_space, kHifTag);
    pipe.completion_space = nullptr;
    pipe.completion_space_count = 0;
    pipe.completion_freeq_head = pipe.completion_freeq_tail = nullptr;
  }
  hif_completion_thread(hif);
  hif_pci_buffer_cleanup(hif);
  for (hif_pipe_info& pipe : hif->pipe_info) {
    if (pipe.ce_hdl != nullptr) CE_fini(pipe.ce_hdl);
    pipe.ce_hdl = nullptr;
  }
  hif->ce_diag = nullptr;
  InterlockedExchange(&hif->started, 0);
}

VOID HIFShutDownDevice(hif_device* hif) {
  if (hif == nullptr) return;
  hif_pci_stop(hif);
  InterlockedExchange(&hif->stopping, 1);
  StopRecvRefillRetry(hif);  // a device never started (or stopped already) may still have one armed
  hif_sc* sc = hif->sc;
  for (hif_pipe_info& pipe : hif->pipe_info) {
    if (pipe.ce_hdl != nullptr) CE_fini(pipe.ce_hdl);
    pipe.ce_hdl = nullptr;
  }
  if (sc != nullptr && sc->hif_device == hif) sc->hif_device = nullptr;
  ExFreePoolWithTag(hif, kHifTag);
}

VOID hif_pci_sleep_state_adjust(PVOID target, BOOLEAN sleep_ok, BOOLEAN wait_for_it) {
  auto* sc = (hif_sc*)target;
  hif_device* hif = sc != nullptr ? sc->hif_device : nullptr;
  if (hif == nullptr) return;
  ULONG wake_addr = HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_PCIE_SOC_WAKE_ADDRESS);
  if (sleep_ok) {
    spin_guard lock(&hif->keep_awake_lock);
    if (hif->keep_awake_count != 0 && --hif->keep_awake_count == 0) {
      hif->verified_awake = 0;
      A_TARGET_WRITE_FLUSH(sc, wake_addr, HST_REG(HST_PCIE_SOC_WAKE_RESET));
    }
    return;
  }
  // The count and the verified flag are shared by every voter: both only under the lock.
  ULONG verified;
  {
    spin_guard lock(&hif->keep_awake_lock);
    if (hif->keep_awake_count == 0) A_TARGET_WRITE_FLUSH(sc, wake_addr, HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
    hif->keep_awake_count++;
    verified = hif->verified_awake;
  }
  if (!wait_for_it || verified) return;
  ULONG waited = 0;
  while (!cvn_pci_target_awake_check(sc) && waited < kAwakeWaitMaxUs) {
    A_TARGET_WRITE_FLUSH(sc, wake_addr, HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
    KeStallExecutionProcessor(kAwakeStallUs);
    waited += kAwakeStallUs;
  }
  BOOLEAN awake = cvn_pci_target_awake_check(sc);
  ULONG count;
  {
    spin_guard lock(&hif->keep_awake_lock);
    if (waited > hif->max_awake_wait_us) hif->max_awake_wait_us = waited;
    if (awake) hif->verified_awake = 1;  // this vote is still held: the count cannot have dropped to 0
    count = hif->keep_awake_count;
  }
  if (awake) return;
  ULONG rtc = A_TARGET_READ(sc, HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_RTC_STATE_ADDRESS));
  ULONG wake = A_TARGET_READ(sc, wake_addr);
  if (cvn_pci_targ_is_present(sc, sc->mem)) {
    HIF_LOG("%s: keep_awake_count %d RTC_STATE_ADDRESS:0x%x, PCIE_SOC_WAKE_ADDRESS = 0x%x\n",
            "HIFTargetSleepStateAdjust", count, rtc, wake);
    cvn_pcie_bug_check(sc, 0x1D4, 3036, rtc, wake, 0);
  } else {
    HIF_LOG("%s: Target not present!! keep_awake_count=%d tot_delay=%d\n", "HIFTargetSleepStateAdjust", count,
            waited);
  }
}

// ----- The calls HTC makes. Weak: a test build may link a scripted host interface of the simulated chip that
// answers for its own devices and forwards every other device here.
__attribute__((weak)) VOID HIFPostInit(hif_device* hif, PVOID context, const hif_msg_callbacks* callbacks) {
  hif_pci_post_init(hif, context, callbacks);
}
__attribute__((weak)) VOID HIFDetachHTC(hif_device* hif) { hif_pci_detach_htc(hif); }
__attribute__((weak)) int HIFStart(hif_device* hif) { return hif_pci_start(hif); }
__attribute__((weak)) VOID HIFStop(hif_device* hif) { hif_pci_stop(hif); }
__attribute__((weak)) int HIFMapServiceToPipe(hif_device* hif, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe,
                                              int* ul_is_polled, int* dl_is_polled) {
  return hif_pci_map_service_to_pipe(hif, service, ul_pipe, dl_pipe, ul_is_polled, dl_is_polled);
}
__attribute__((weak)) VOID HIFGetControlPipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe) {
  hif_pci_get_control_pipes(hif, ul_pipe, dl_pipe);
}
__attribute__((weak)) VOID hif_buffer_cleanup(hif_device* hif) { hif_pci_buffer_cleanup(hif); }
__attribute__((weak)) PVOID HIFGetTargetId(hif_device* hif) { return hif_pci_get_target_id(hif); }
__attribute__((weak)) int HIFSend_head(hif_device* hif, UCHAR pipe, ULONG transferID, ULONG nbytes,
                                       yvf_nbuf_t netbuf) {
  return hif_pci_send_head(hif, pipe, transferID, nbytes, netbuf);
}
__attribute__((weak)) VOID HIFSendHold(hif_device* hif, UCHAR pipe, BOOLEAN hold) {
  hif_pci_send_hold(hif, pipe, hold);
}
__attribute__((weak)) ULONG HIFGetFreeQueueNumber(hif_device* hif, UCHAR pipe) {
  return hif_pci_get_free_queue_number(hif, pipe);
}
__attribute__((weak)) VOID HIFPollSendCompletions(hif_device* hif, UCHAR pipe, int force) {
  hif_pci_poll_send_completions(hif, pipe, force);
}
__attribute__((weak)) VOID HIFTargetSleepStateAdjust(PVOID hif_sc, BOOLEAN sleep_ok, BOOLEAN wait_for_it) {
  hif_pci_sleep_state_adjust(hif_sc, sleep_ok, wait_for_it);
}
