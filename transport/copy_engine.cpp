// Copy engines: ring set-up and tear-down, posting and reaping descriptors, interrupts and the service loop.
#include "transport/copy_engine.h"

#include <cstring>

#include "core/adapter.h"
#include "core/log.h"
#include "platform/ndis/ndis_shared_memory.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"
#include "offload/ol_firmware.h"  // the register patch file re-applied on every send
#include "transport/pcie.h"

namespace {

constexpr ULONG kCeTag = VK_TAG('C', 'v', 'n', 'H');
// Service passes that reap nothing although the read index says more: beyond this the engine's indexes are not
// believed and the pass ends (the next interrupt starts a new one).
constexpr int kFruitlessPassesMax = 8;
// Reads of an engine's ring sizes, 10 us apart, before a stop that the engine never reported is given up.
constexpr int kStopPollsMax = 100;

#define CE_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

inline ULONG Reg(CE_state* s, ULONG word) { return s->ctrl_addr + TGT_REG(word); }
inline ULONG RingDelta(ULONG mask, ULONG from, ULONG to) { return (to - from) & mask; }

struct ce_lock_guard {
  explicit ce_lock_guard(hif_sc* sc) : sc_(sc) { KeAcquireSpinLock(&sc_->ce_lock, &irql_); }
  ~ce_lock_guard() { KeReleaseSpinLock(&sc_->ce_lock, irql_); }
  hif_sc* sc_;
  KIRQL irql_ = PASSIVE_LEVEL;
};

struct keep_awake_vote {
  explicit keep_awake_vote(hif_sc* sc) : sc_(sc) { hif_pci_sleep_state_adjust(sc_, FALSE, TRUE); }
  ~keep_awake_vote() { hif_pci_sleep_state_adjust(sc_, TRUE, FALSE); }
  hif_sc* sc_;
};

BOOLEAN AdapterShuttingDown() {
  PADAPTER a = MpGlobalAdapter;
  return a != nullptr && (ReadAcquire(&a->AdapterStatus) & MP_ADAPTER_SHUTDOWN) != 0;
}

CE_ring_state* RingAlloc(ULONG nentries) {
  SIZE_T size = sizeof(CE_ring_state) + (SIZE_T)nentries * sizeof(PVOID);
  auto* ring = (CE_ring_state*)ExAllocatePoolWithTag(NonPagedPoolNx, size, kCeTag);
  if (ring == nullptr) return nullptr;
  std::memset(ring, 0, size);
  ring->nentries = nentries;
  ring->nentries_mask = nentries - 1;
  ring->per_transfer_context = (PVOID*)(ring + 1);
  return ring;
}

VOID RingFree(CE_ring_state* ring) {
  if (ring == nullptr) return;
  if (ring->base_addr_owner_space_unaligned != nullptr) {
    hif_free_dma_mem(nullptr, ring->dma_length, ring->base_addr_owner_space_unaligned,
                     ring->base_addr_CE_space_unaligned);
  }
  if (ring->shadow_base_unaligned != nullptr) ExFreePoolWithTag(ring->shadow_base_unaligned, kCeTag);
  ExFreePoolWithTag(ring, kCeTag);
}

// DMA memory of entries + 1 descriptors, zeroed and aligned to 8 bytes; FALSE when none can be had.
BOOLEAN RingDmaAlloc(CE_ring_state* ring, BOOLEAN shadow) {
  ring->dma_length = (ring->nentries + 1) * CE_DESC_SIZE;
  ULONG pa = 0;
  PVOID va = hif_alloc_dma_mem(nullptr, ring->dma_length, &pa);
  if (va == nullptr) return FALSE;
  std::memset(va, 0, ring->dma_length);
  ring->base_addr_owner_space_unaligned = va;
  ring->base_addr_CE_space_unaligned = pa;
  ULONG pad = (CE_DESC_SIZE - (pa & (CE_DESC_SIZE - 1))) & (CE_DESC_SIZE - 1);
  ring->base_addr_owner_space = (PUCHAR)va + pad;
  ring->base_addr_CE_space = pa + pad;
  if (shadow) {
    SIZE_T bytes = ring->dma_length;
    ring->shadow_base_unaligned = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kCeTag);
    if (ring->shadow_base_unaligned == nullptr) return FALSE;
    std::memset(ring->shadow_base_unaligned, 0, bytes);
    auto addr = (ULONG_PTR)ring->shadow_base_unaligned;
    ring->shadow_base = (PVOID)((addr + CE_DESC_SIZE - 1) & ~(ULONG_PTR)(CE_DESC_SIZE - 1));
  }
  return TRUE;
}

inline volatile ULONG* Desc(PVOID base, ULONG index) { return (volatile ULONG*)((PUCHAR)base + index * CE_DESC_SIZE); }

// Sets up one ring of the engine: indexes read from the engine, DMA memory, base, size and watermarks
// programmed. FALSE when the engine's indexes cannot be read or memory cannot be had.
BOOLEAN RingSetup(CE_state* state, CE_ring_state** slot, ULONG requested, BOOLEAN source) {
  hif_sc* sc = state->sc;
  ULONG nentries = CE_ring_entries(requested);
  if (nentries == 0) return FALSE;
  CE_ring_state* ring = RingAlloc(nentries);
  if (ring == nullptr) return FALSE;
  ULONG read_index = A_TARGET_READ(sc, Reg(state, source ? TGT_CURRENT_SRRI_ADDRESS : TGT_CURRENT_DRRI_ADDRESS));
  ULONG write_index = A_TARGET_READ(sc, Reg(state, source ? TGT_SR_WR_INDEX_ADDRESS : TGT_DST_WR_INDEX_ADDRESS));
  // The engine's indexes come from the chip: a value outside the ring would index past it.
  if (read_index == 0xFFFFFFFFu || write_index == 0xFFFFFFFFu || read_index > ring->nentries_mask ||
      write_index > ring->nentries_mask) {
    RingFree(ring);
    return FALSE;
  }
  ring->sw_index = read_index;
  ring->hw_index = read_index;
  ring->write_index = write_index;
  if (!RingDmaAlloc(ring, source)) {
    RingFree(ring);
    return FALSE;
  }
  if (source) {
    A_TARGET_WRITE(sc, Reg(state, TGT_SR_BA_ADDRESS), ring->base_addr_CE_space);
    A_TARGET_WRITE(sc, Reg(state, TGT_SR_SIZE_ADDRESS), nentries);
    ULONG ctrl1 = A_TARGET_READ(sc, Reg(state, TGT_CE_CTRL1_ADDRESS));
    ULONG mask = TGT_REG(TGT_CE_CTRL1_DMAX_LENGTH_MASK);
    ctrl1 = (ctrl1 & ~mask) | ((state->src_sz_max << TGT_REG(TGT_CE_CTRL1_DMAX_LENGTH_LSB)) & mask);
    A_TARGET_WRITE(sc, Reg(state, TGT_CE_CTRL1_ADDRESS), ctrl1);
    ULONG wm = A_TARGET_READ(sc, Reg(state, TGT_SRC_WATERMARK_ADDRESS));
    wm &= ~(TGT_REG(TGT_SRC_WATERMARK_LOW_MASK) | TGT_REG(TGT_SRC_WATERMARK_HIGH_MASK));
    wm |= (nentries << TGT_REG(TGT_SRC_WATERMARK_HIGH_LSB)) & TGT_REG(TGT_SRC_WATERMARK_HIGH_MASK);
    A_TARGET_WRITE(sc, Reg(state, TGT_SRC_WATERMARK_ADDRESS), wm);
  } else {
    A_TARGET_WRITE(sc, Reg(state, TGT_DR_BA_ADDRESS), ring->base_addr_CE_space);
    A_TARGET_WRITE(sc, Reg(state, TGT_DR_SIZE_ADDRESS), nentries);
    ULONG wm = A_TARGET_READ(sc, Reg(state, TGT_DST_WATERMARK_ADDRESS));
    wm &= ~(TGT_REG(TGT_DST_WATERMARK_LOW_MASK) | TGT_REG(TGT_DST_WATERMARK_HIGH_MASK));
    wm |= (nentries << TGT_REG(TGT_DST_WATERMARK_HIGH_LSB)) & TGT_REG(TGT_DST_WATERMARK_HIGH_MASK);
    A_TARGET_WRITE(sc, Reg(state, TGT_DST_WATERMARK_ADDRESS), wm);
  }
  *slot = ring;
  return TRUE;
}

// Whether the cached hardware index shows entries done that are still to be reaped: it lies past the software index
// and not past the write index. It lies behind the software index once sends the target had not read yet were taken
// back (the target still reads them): it shows nothing then, and the engine's index is read again.
BOOLEAN SourceEntriesKnownDone(const CE_ring_state* ring) {
  const ULONG sw = ring->sw_index, hw = ring->hw_index;
  return hw != sw && hw <= ring->nentries_mask &&
         RingDelta(ring->nentries_mask, sw, hw) <= RingDelta(ring->nentries_mask, sw, ring->write_index);
}

// Reads the engine's source read index into the cached hardware index; an index outside the ring, or one that
// claims entries the host never posted, is an index error. All ones is no index at all but a device that did not
// answer (gone, or gone for a moment): it is read again, never kept, and while it lasts the absence is marked for
// the target-presence check.
VOID RefreshSourceReadIndex(CE_state* state, CE_ring_state* ring) {
  hif_sc* sc = state->sc;
  ULONG value = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_SRRI_ADDRESS));
  // The engine's index moves only forward from the last one read (read when none it showed is left), up to the
  // write index: it may lie behind the software index when sends it had not read were taken back.
  const ULONG from = ring->hw_index <= ring->nentries_mask ? ring->hw_index : ring->sw_index;
  auto impossible = [&](ULONG v) {
    return v != 0xFFFFFFFFu && (v > ring->nentries_mask || RingDelta(ring->nentries_mask, from, v) >
                                                                RingDelta(ring->nentries_mask, from,
                                                                          ring->write_index));
  };
  if (!AdapterShuttingDown() && (value == 0xFFFFFFFFu || impossible(value))) {
    CE_LOG("%s, CE ID: 0x%x, first time, hw_index: 0x%x, ", "CE_completed_send_next_nolock", state->id, value);
    value = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_SRRI_ADDRESS));
    CE_LOG("second time, hw_index: 0x%x, ", value);
    value = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_SRRI_ADDRESS));
    CE_LOG("third time, hw_index: 0x%x, \n", value);
    if (value == 0xFFFFFFFFu) {
      InterlockedCompareExchange(&state->target_absent, CE_TARGET_ABSENT_PENDING, CE_TARGET_ABSENT_NONE);
      return;
    }
    if (impossible(value) && MpGlobalAdapter != nullptr) {
      InterlockedOr(&MpGlobalAdapter->PowerFlags, (LONG)MP_ADAPTER_PS_CE_INDEX_ERROR);
    }
  }
  if (value == 0xFFFFFFFFu) return;
  // Read first: the mark is nearly always clear, and a clear mark can only be set again under the engine lock held
  // here.
  if (ReadAcquire(&state->target_absent) != CE_TARGET_ABSENT_NONE) {
    InterlockedExchange(&state->target_absent, CE_TARGET_ABSENT_NONE);
  }
  ring->hw_index = value;
}

// Hands a marked absence to the target-presence check of the bug-check policy (with no engine lock held: the check
// may wait for the device).
VOID ReportAbsence(CE_state* state) {
  // Read first: every reaped send passes here, and an interlocked exchange would cost more than the reap.
  if (ReadAcquire(&state->target_absent) == CE_TARGET_ABSENT_PENDING &&
      InterlockedCompareExchange(&state->target_absent, CE_TARGET_ABSENT_REPORTED, CE_TARGET_ABSENT_PENDING) ==
      CE_TARGET_ABSENT_PENDING) {
    cvn_pci_targ_is_present(state->sc, state->sc->mem);
  }
}

// Waits until no call of the engine's callbacks runs.
VOID WaitCallbacksIdle(CE_state* state) {
  while (ReadAcquire(&state->callbacks_running) != 0) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
      LARGE_INTEGER tick;
      tick.QuadPart = -10 * 100;
      KeDelayExecutionThread(KernelMode, FALSE, &tick);
    } else {
      KeStallExecutionProcessor(10);
    }
  }
}

// Hands out the source entry at the software index (from the shadow copy) and moves past it.
VOID TakeSourceEntry(CE_state* state, CE_ring_state* ring, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                     ULONG* nbytes, ULONG* transfer_id) {
  ULONG sw = ring->sw_index;
  volatile ULONG* desc = Desc(ring->shadow_base, sw);
  if (ce_context) *ce_context = state->send_context;
  if (buffer) *buffer = desc[0];
  if (nbytes) *nbytes = desc[1] & CE_DESC_NBYTES_MASK;
  if (transfer_id) *transfer_id = (desc[1] >> CE_DESC_META_SHIFT) & CE_DESC_META_MASK;
  if (transfer_context) *transfer_context = ring->per_transfer_context[sw];
  ring->per_transfer_context[sw] = nullptr;
  ring->sw_index = (sw + 1) & ring->nentries_mask;
}

BOOLEAN IndexErrorRaised() {
  PADAPTER a = MpGlobalAdapter;
  return a != nullptr && (ReadAcquire(&a->PowerFlags) & MP_ADAPTER_PS_CE_INDEX_ERROR) != 0;
}

}  // namespace

ULONG CE_ring_entries(ULONG requested) {
  if (requested == 0) return 0;
  if ((requested & (requested - 1)) == 0) return requested;
  ULONG n = 4;
  for (int i = 0; i < 29; i++) {
    if (n > requested) return n;
    n <<= 1;
  }
  return 0;
}

CE_state* CE_init(hif_sc* sc, ULONG ce_id, const CE_attr* attr) {
  if (sc == nullptr || ce_id >= CE_COUNT_MAX) return nullptr;
  ULONG ctrl_addr =
      TGT_REG(TGT_CE0_BASE_ADDRESS) + ce_id * (TGT_REG(TGT_CE1_BASE_ADDRESS) - TGT_REG(TGT_CE0_BASE_ADDRESS));
  CE_state* state;
  {
    ce_lock_guard lock(sc);
    state = sc->CE_id_to_state[ce_id];
  }
  if (state == nullptr) {
    auto* fresh = (CE_state*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CE_state), kCeTag);
    if (fresh == nullptr) return nullptr;
    std::memset(fresh, 0, sizeof(*fresh));
    fresh->sc = sc;
    fresh->id = ce_id;
    fresh->ctrl_addr = ctrl_addr;
    fresh->attr_flags = attr != nullptr ? attr->flags : 0;
    {
      ce_lock_guard lock(sc);
      state = sc->CE_id_to_state[ce_id];
      if (state == nullptr) {
        sc->CE_id_to_state[ce_id] = fresh;
        state = fresh;
        fresh = nullptr;
      }
    }
    if (fresh != nullptr) ExFreePoolWithTag(fresh, kCeTag);
    if (state->src_sz_max == 0 && attr != nullptr) state->src_sz_max = attr->src_sz_max;
  }
  if (attr == nullptr) return state;
  keep_awake_vote vote(sc);
  if (attr->src_nentries != 0 && state->src_ring == nullptr) {
    if (!RingSetup(state, &state->src_ring, attr->src_nentries, TRUE)) return nullptr;
  }
  if (attr->dest_nentries != 0 && state->dest_ring == nullptr) {
    if (!RingSetup(state, &state->dest_ring, attr->dest_nentries, FALSE)) return nullptr;
  }
  if (!hif_target_surprise_removed()) {
    ULONG ie = A_TARGET_READ(sc, Reg(state, TGT_MISC_IE_ADDRESS));
    A_TARGET_WRITE(sc, Reg(state, TGT_MISC_IE_ADDRESS), ie | CE_ERROR_INTR_BITS);
  }
  return state;
}

BOOLEAN CE_stop(CE_state* state) {
  if (state == nullptr || (state->src_ring == nullptr && state->dest_ring == nullptr)) return TRUE;
  if (hif_target_surprise_removed()) return TRUE;
  hif_sc* sc = state->sc;
  keep_awake_vote vote(sc);
  struct {
    CE_ring_state* ring;
    ULONG size_reg, base_reg;
  } rings[] = {{state->src_ring, TGT_SR_SIZE_ADDRESS, TGT_SR_BA_ADDRESS},
               {state->dest_ring, TGT_DR_SIZE_ADDRESS, TGT_DR_BA_ADDRESS}};
  for (const auto& r : rings) {
    if (r.ring == nullptr) continue;
    A_TARGET_WRITE(sc, Reg(state, r.size_reg), 0);
    A_TARGET_WRITE(sc, Reg(state, r.base_reg), 0);
  }
  // The read that returns a disabled size comes after the engine took the writes above and let go of the rings.
  for (int poll = 0; poll < kStopPollsMax; poll++) {
    BOOLEAN stopped = TRUE;
    for (const auto& r : rings) {
      if (r.ring == nullptr) continue;
      ULONG size = A_TARGET_READ(sc, Reg(state, r.size_reg));
      if (size == 0xFFFFFFFFu) return TRUE;  // the device left the bus: it writes nothing more
      if ((size & 0xFFFFu) != 0) stopped = FALSE;
    }
    if (stopped) return TRUE;
    KeStallExecutionProcessor(10);
  }
  CE_LOG("%s: CE %d did not stop its DMA\n", "CE_stop", state->id);
  return FALSE;
}

VOID CE_fini(CE_state* state) {
  if (state == nullptr) return;
  hif_sc* sc = state->sc;
  CE_stop(state);
  {
    ce_lock_guard lock(sc);
    if (state->id < CE_COUNT_MAX && sc->CE_id_to_state[state->id] == state) sc->CE_id_to_state[state->id] = nullptr;
  }
  RingFree(state->src_ring);
  RingFree(state->dest_ring);
  ExFreePoolWithTag(state, kCeTag);
}

namespace {
// CE_engine_interrupts_set with the engine lock (and a vote) held.
VOID EngineInterruptsSetLocked(CE_state* state, ULONG disable) {
  hif_sc* sc = state->sc;
  state->disable_copy_compl_intr = disable;
  ULONG ie = A_TARGET_READ(sc, Reg(state, TGT_HOST_IE_ADDRESS));
  if (ie == 0xFFFFFFFFu) return;
  ULONG complete = TGT_REG(TGT_HOST_IE_COPY_COMPLETE_MASK);
  if (!disable && (state->send_cb != nullptr || state->recv_cb != nullptr)) {
    ie |= complete;
  } else {
    ie &= ~complete;
  }
  ie &= ~CE_WATERMARK_INTR_BITS;
  A_TARGET_WRITE_FLUSH(sc, Reg(state, TGT_HOST_IE_ADDRESS), ie);
}
}  // namespace

VOID CE_engine_interrupts_set(CE_state* state, ULONG disable) {
  if (state == nullptr) return;
  keep_awake_vote vote(state->sc);
  ce_lock_guard lock(state->sc);
  EngineInterruptsSetLocked(state, disable);
}

namespace {
// Sets one callback slot of the engine under its lock; a removal waits for the calls under way.
template <typename Callback>
VOID RegisterCallback(CE_state* state, Callback CE_state::*slot, PVOID CE_state::*context_slot, Callback fn,
                      PVOID context, ULONG disable_interrupts) {
  if (state == nullptr) return;
  {
    keep_awake_vote vote(state->sc);
    ce_lock_guard lock(state->sc);
    state->*slot = fn;
    state->*context_slot = context;
    EngineInterruptsSetLocked(state, disable_interrupts);
  }
  if (fn == nullptr) WaitCallbacksIdle(state);
}
}  // namespace

VOID CE_send_cb_register(CE_state* state, CE_send_cb fn, PVOID context, ULONG disable_interrupts) {
  RegisterCallback(state, &CE_state::send_cb, &CE_state::send_context, fn, context, disable_interrupts);
}

VOID CE_recv_cb_register(CE_state* state, CE_recv_cb fn, PVOID context, ULONG disable_interrupts) {
  RegisterCallback(state, &CE_state::recv_cb, &CE_state::recv_context, fn, context, disable_interrupts);
}

int CE_send_nolock(CE_state* state, PVOID transfer_context, ULONG buffer, ULONG nbytes, ULONG transfer_id,
                   ULONG flags) {
  CE_ring_state* ring = state->src_ring;
  if (ring == nullptr) return CE_STATUS_NONE;
  ULONG mask = ring->nentries_mask;
  ULONG write_index = ring->write_index;
  if (((ring->sw_index - write_index - 1) & mask) == 0) {
    ol_cvn_count_ce_ring_full(state->sc->scn);
    return CE_STATUS_RING_FULL;
  }
  volatile ULONG* shadow = Desc(ring->shadow_base, write_index);
  ULONG word1 = (nbytes & CE_DESC_NBYTES_MASK) | ((transfer_id & CE_DESC_META_MASK) << CE_DESC_META_SHIFT);
  if (flags & CE_SEND_FLAG_GATHER) word1 |= CE_DESC_GATHER;
  if ((state->attr_flags & CE_ATTR_BYTE_SWAP_DATA) && !(flags & CE_SEND_FLAG_SWAP_DISABLE)) word1 |= CE_DESC_BYTE_SWAP;
  shadow[0] = buffer;
  shadow[1] = word1;
  // One 8-byte store: the engine never sees half a descriptor.
  ULONG64 whole = (ULONG64)buffer | ((ULONG64)word1 << 32);
  __atomic_store_n((volatile ULONG64*)Desc(ring->base_addr_owner_space, write_index), whole, __ATOMIC_RELEASE);
  ring->per_transfer_context[write_index] = transfer_context;
  write_index = (write_index + 1) & mask;
  if (!(flags & CE_SEND_FLAG_GATHER)) {
    if (state->send_holds != 0) {
      state->doorbell_owed = 1;
    } else {
      A_TARGET_WRITE_FLUSH(state->sc, Reg(state, TGT_SR_WR_INDEX_ADDRESS), write_index);
    }
  }
  ring->write_index = write_index;
  return CE_STATUS_OK;
}

VOID CE_send_hold(CE_state* state, BOOLEAN hold) {
  if (state == nullptr || state->src_ring == nullptr) return;
  keep_awake_vote vote(state->sc);
  ce_lock_guard lock(state->sc);
  if (hold) {
    state->send_holds++;
    return;
  }
  if (state->send_holds == 0) return;
  if (--state->send_holds != 0 || !state->doorbell_owed) return;
  state->doorbell_owed = 0;
  A_TARGET_WRITE_FLUSH(state->sc, Reg(state, TGT_SR_WR_INDEX_ADDRESS), state->src_ring->write_index);
}

int CE_send(CE_state* state, PVOID transfer_context, ULONG buffer, ULONG nbytes, ULONG transfer_id, ULONG flags) {
  if (state == nullptr) return CE_STATUS_NONE;
  PADAPTER a = MpGlobalAdapter;
  if (a != nullptr && a->HwPatchDebug) ol_cvn_parse_hw_file(state->sc->scn);
  {
    // While a hold defers the doorbell the send touches only host memory: no vote (the release of the hold rings
    // under its own).
    ce_lock_guard lock(state->sc);
    if (state->send_holds != 0) return CE_send_nolock(state, transfer_context, buffer, nbytes, transfer_id, flags);
  }
  keep_awake_vote vote(state->sc);
  ce_lock_guard lock(state->sc);
  return CE_send_nolock(state, transfer_context, buffer, nbytes, transfer_id, flags);
}

VOID CE_sendlist_init(CE_sendlist* list) { std::memset(list, 0, sizeof(*list)); }

NTSTATUS CE_sendlist_buf_add(CE_sendlist* list, ULONG buffer, ULONG nbytes, ULONG flags) {
  if (list->num_items >= CE_SENDLIST_ITEMS_MAX) return STATUS_BUFFER_OVERFLOW;
  if (nbytes == 0) return STATUS_INVALID_PARAMETER;
  CE_sendlist_item& item = list->item[list->num_items++];
  item.send_type = 0;
  item.data = buffer;
  item.nbytes = nbytes;
  item.flags = flags;
  return STATUS_SUCCESS;
}

namespace {
int SendListLocked(CE_state* state, PVOID transfer_context, CE_sendlist* list, ULONG transfer_id) {
  CE_ring_state* ring = state->src_ring;
  ULONG count = list->num_items;
  ULONG free_entries = (ring->sw_index - ring->write_index - 1) & ring->nentries_mask;
  if (free_entries < count) return CE_STATUS_RING_FULL;
  int status = CE_STATUS_OK;
  for (ULONG i = 0; i + 1 < count; i++) {
    const CE_sendlist_item& item = list->item[i];
    status = CE_send_nolock(state, CE_SENDLIST_ITEM_CTXT, item.data, item.nbytes, transfer_id,
                            item.flags | CE_SEND_FLAG_GATHER);
  }
  const CE_sendlist_item& last = list->item[count - 1];
  status = CE_send_nolock(state, transfer_context, last.data, last.nbytes, transfer_id, last.flags);
  return status;
}
}  // namespace

int CE_sendlist_send(CE_state* state, PVOID transfer_context, CE_sendlist* list, ULONG transfer_id) {
  if (state == nullptr || state->src_ring == nullptr) return CE_STATUS_NONE;
  CE_ring_state* ring = state->src_ring;
  ULONG count = list->num_items;
  if (count == 0 || count >= ring->nentries || count > CE_SENDLIST_ITEMS_MAX) return CE_STATUS_BAD_SENDLIST;
  {
    // A batch under a send hold (the data path's) rings once when the hold ends: each frame of it touches only
    // host memory and needs no keep-awake vote of its own.
    ce_lock_guard lock(state->sc);
    if (state->send_holds != 0) return SendListLocked(state, transfer_context, list, transfer_id);
  }
  keep_awake_vote vote(state->sc);
  ce_lock_guard lock(state->sc);
  return SendListLocked(state, transfer_context, list, transfer_id);
}

VOID CE_dump_send_list(const CE_sendlist* list) {
  CE_LOG("--------  dump the copy engine send list --------\n");
  for (ULONG i = 0; i < list->num_items && i < CE_SENDLIST_ITEMS_MAX; i++) {
    const CE_sendlist_item& item = list->item[i];
    CE_LOG("Entry:%d send type:%d addr:%p length:%d flags:%d \n", i, item.send_type, (PVOID)(ULONG_PTR)item.data,
           item.nbytes, item.flags);
  }
  CE_LOG("-------------------------------------------------\n");
}

int CE_recv_buf_enqueue(CE_state* state, PVOID transfer_context, ULONG buffer) {
  return CE_recv_bufs_enqueue(state, &transfer_context, &buffer, 1) == 1 ? CE_STATUS_OK : CE_STATUS_NONE;
}

ULONG CE_recv_bufs_enqueue(CE_state* state, PVOID const* transfer_contexts, const ULONG* buffers, ULONG count) {
  if (state == nullptr || state->dest_ring == nullptr || count == 0) return 0;
  CE_ring_state* ring = state->dest_ring;
  keep_awake_vote vote(state->sc);
  ce_lock_guard lock(state->sc);
  ULONG write_index = ring->write_index;
  const ULONG free_entries = (ring->sw_index - write_index - 1) & ring->nentries_mask;
  const ULONG posted = count < free_entries ? count : free_entries;
  if (posted == 0) return 0;
  for (ULONG i = 0; i < posted; i++) {
    ULONG64 whole = (ULONG64)buffers[i];
    __atomic_store_n((volatile ULONG64*)Desc(ring->base_addr_owner_space, write_index), whole, __ATOMIC_RELEASE);
    ring->per_transfer_context[write_index] = transfer_contexts[i];
    write_index = (write_index + 1) & ring->nentries_mask;
  }
  // The engine may fill every entry up to the index once it is written: each one holds its buffer by then.
  A_TARGET_WRITE_FLUSH(state->sc, Reg(state, TGT_DST_WR_INDEX_ADDRESS), write_index);
  ring->write_index = write_index;
  return posted;
}

int CE_completed_recv_next_nolock(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                                  ULONG* nbytes, ULONG* transfer_id, ULONG* flags) {
  CE_ring_state* ring = state->dest_ring;
  if (ring == nullptr) return CE_STATUS_NONE;
  ULONG sw = ring->sw_index;
  // Only a posted entry can complete, whatever the engine wrote into the others.
  if (sw == ring->write_index) return CE_STATUS_NONE;
  volatile ULONG* desc = Desc(ring->base_addr_owner_space, sw);
  ULONG word1 = __atomic_load_n(&desc[1], __ATOMIC_ACQUIRE);
  ULONG count = word1 & CE_DESC_NBYTES_MASK;
  if (count == 0) return CE_STATUS_NONE;
  desc[1] = 0;
  if (ce_context) *ce_context = state->recv_context;
  if (buffer) *buffer = desc[0];
  if (nbytes) *nbytes = count;
  if (transfer_id) *transfer_id = (word1 >> CE_DESC_META_SHIFT) & CE_DESC_META_MASK;
  if (flags) *flags = (word1 & CE_DESC_BYTE_SWAP) ? 1 : 0;
  if (transfer_context) *transfer_context = ring->per_transfer_context[sw];
  ring->per_transfer_context[sw] = nullptr;
  const ULONG next = (sw + 1) & ring->nentries_mask;
  ring->sw_index = next;
  // The ring completes strictly in order: the entry after this one is the receiver's next record.
  __atomic_store_n(&state->recv_next_hint, next != ring->write_index ? ring->per_transfer_context[next] : nullptr,
                   __ATOMIC_RELAXED);
  return CE_STATUS_OK;
}

int CE_completed_recv_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                           ULONG* nbytes, ULONG* transfer_id, ULONG* flags) {
  if (state == nullptr) return CE_STATUS_NONE;
  ce_lock_guard lock(state->sc);
  return CE_completed_recv_next_nolock(state, ce_context, transfer_context, buffer, nbytes, transfer_id, flags);
}

int CE_completed_send_next_nolock(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                                  ULONG* nbytes, ULONG* transfer_id) {
  CE_ring_state* ring = state->src_ring;
  if (ring == nullptr) return CE_STATUS_NONE;
  ULONG sw = ring->sw_index;
  if (!SourceEntriesKnownDone(ring)) RefreshSourceReadIndex(state, ring);
  ULONG hw = ring->hw_index;
  if (hw == sw || hw == 0xFFFFFFFFu) return CE_STATUS_NONE;
  // Never reap past what was posted, whatever the engine reports.
  if (hw > ring->nentries_mask ||
      RingDelta(ring->nentries_mask, sw, hw) > RingDelta(ring->nentries_mask, sw, ring->write_index)) {
    return CE_STATUS_NONE;
  }
  TakeSourceEntry(state, ring, ce_context, transfer_context, buffer, nbytes, transfer_id);
  return CE_STATUS_OK;
}

int CE_completed_send_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                           ULONG* nbytes, ULONG* transfer_id) {
  if (state == nullptr) return CE_STATUS_NONE;
  int status;
  BOOLEAN reaped = FALSE;
  {
    // Entries the last read of the engine's index showed done are reaped from host memory alone (the index is read
    // again only once they are all taken): no register access, so no keep-awake vote for each of them.
    ce_lock_guard lock(state->sc);
    CE_ring_state* ring = state->src_ring;
    if (ring == nullptr || SourceEntriesKnownDone(ring)) {
      status = CE_completed_send_next_nolock(state, ce_context, transfer_context, buffer, nbytes, transfer_id);
      reaped = TRUE;
    }
  }
  if (reaped) {
    ReportAbsence(state);
    return status;
  }
  keep_awake_vote vote(state->sc);
  {
    ce_lock_guard lock(state->sc);
    status = CE_completed_send_next_nolock(state, ce_context, transfer_context, buffer, nbytes, transfer_id);
  }
  ReportAbsence(state);
  return status;
}

int CE_cancel_send_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer, ULONG* nbytes,
                        ULONG* transfer_id) {
  if (state == nullptr || state->src_ring == nullptr) return CE_STATUS_NONE;
  CE_ring_state* ring = state->src_ring;
  ce_lock_guard lock(state->sc);
  ULONG sw = ring->sw_index;
  if (sw == ring->write_index) return CE_STATUS_NONE;
  TakeSourceEntry(state, ring, ce_context, transfer_context, buffer, nbytes, transfer_id);
  return CE_STATUS_OK;
}

int CE_revoke_recv_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer) {
  if (state == nullptr || state->dest_ring == nullptr) return CE_STATUS_NONE;
  CE_ring_state* ring = state->dest_ring;
  ce_lock_guard lock(state->sc);
  ULONG sw = ring->sw_index;
  if (sw == ring->write_index) return CE_STATUS_NONE;
  volatile ULONG* desc = Desc(ring->base_addr_owner_space, sw);
  if (ce_context) *ce_context = state->recv_context;
  if (buffer) *buffer = desc[0];
  if (transfer_context) *transfer_context = ring->per_transfer_context[sw];
  ring->per_transfer_context[sw] = nullptr;
  ring->sw_index = (sw + 1) & ring->nentries_mask;
  __atomic_store_n(&state->recv_next_hint, (PVOID) nullptr, __ATOMIC_RELAXED);
  return CE_STATUS_OK;
}

VOID CE_per_engine_service(hif_sc* sc, ULONG ce_id) {
  // The probe publishes the engine's state under the engine lock while the service thread may already run.
  CE_state* state = nullptr;
  if (ce_id < CE_COUNT_MAX) {
    ce_lock_guard lock(sc);
    state = sc->CE_id_to_state[ce_id];
  }
  if (state == nullptr) {
    CE_LOG("%s %d CE state is NULL\n", "CE_per_engine_service", 1252);
    return;
  }
  keep_awake_vote vote(sc);
  int fruitless = 0;
  for (;;) {
    BOOLEAN progress = FALSE;
    // Each completion is reaped together with the callback it goes to, and counted as a running call, under the
    // engine lock: a callback removed meanwhile is neither called nor waited for in vain.
    for (;;) {
      CE_recv_cb cb;
      PVOID ce_ctx, xfer_ctx;
      ULONG buf, nbytes, id, flags;
      {
        ce_lock_guard lock(sc);
        cb = state->recv_cb;
        if (cb == nullptr ||
            CE_completed_recv_next_nolock(state, &ce_ctx, &xfer_ctx, &buf, &nbytes, &id, &flags) != CE_STATUS_OK) {
          break;
        }
        InterlockedIncrement(&state->callbacks_running);
      }
      progress = TRUE;
      cb(state, ce_ctx, xfer_ctx, buf, nbytes, id, flags);
      InterlockedDecrement(&state->callbacks_running);
    }
    for (;;) {
      CE_send_cb cb;
      PVOID ce_ctx, xfer_ctx;
      ULONG buf, nbytes, id;
      int status = CE_STATUS_NONE;
      {
        ce_lock_guard lock(sc);
        cb = state->send_cb;
        if (cb == nullptr) break;
        status = CE_completed_send_next_nolock(state, &ce_ctx, &xfer_ctx, &buf, &nbytes, &id);
        if (status == CE_STATUS_OK) InterlockedIncrement(&state->callbacks_running);
      }
      ReportAbsence(state);
      if (IndexErrorRaised()) {
        if (status == CE_STATUS_OK) InterlockedDecrement(&state->callbacks_running);
        cvn_pcie_bug_check(sc, CE_BUGCHECK_INDEX_ERROR, ce_id, 0, 0, 0);
        return;
      }
      if (status != CE_STATUS_OK) break;
      progress = TRUE;
      cb(state, ce_ctx, xfer_ctx, buf, nbytes, id);
      InterlockedDecrement(&state->callbacks_running);
    }
    A_TARGET_WRITE_FLUSH(sc, Reg(state, TGT_HOST_IS_ADDRESS), CE_HOST_IS_ALL);
    fruitless = progress ? 0 : fruitless + 1;
    if (fruitless > kFruitlessPassesMax) return;
    BOOLEAN more = FALSE;
    {
      ce_lock_guard lock(sc);
      if (state->recv_cb != nullptr && state->dest_ring != nullptr) {
        // The cached hardware index is the last read index seen: the state check compares the register with it,
        // and a destination ring's completions are found by their byte counts, never by this read.
        ULONG rri = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_DRRI_ADDRESS));
        if (rri != 0xFFFFFFFFu) state->dest_ring->hw_index = rri;
        if (rri != 0xFFFFFFFFu && RingDelta(state->dest_ring->nentries_mask, state->dest_ring->sw_index, rri) != 0) {
          more = TRUE;
        }
      }
      if (!more && state->send_cb != nullptr && state->src_ring != nullptr) {
        ULONG rri = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_SRRI_ADDRESS));
        if (rri != 0xFFFFFFFFu && RingDelta(state->src_ring->nentries_mask, state->src_ring->sw_index, rri) != 0) {
          more = TRUE;
        }
      }
    }
    if (!more) return;
  }
}

ULONG CE_pending_engines(hif_sc* sc) {
  ULONG summary = A_TARGET_READ(sc, TGT_REG(TGT_CE_WRAPPER_BASE_ADDRESS) +
                                        TGT_REG(TGT_CE_WRAPPER_INTERRUPT_SUMMARY_ADDRESS));
  if (summary == 0xFFFFFFFFu) return 0;
  ULONG engines = (summary & TGT_REG(TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_MASK)) >>
                  TGT_REG(TGT_CE_WRAPPER_INTERRUPT_SUMMARY_HOST_MSI_LSB);
  const ULONG count = sc->ce_count < 8 ? sc->ce_count : 8;
  return engines & ((1u << count) - 1);
}

VOID CE_per_engine_service_any(hif_sc* sc) {
  keep_awake_vote vote(sc);
  ULONG engines = CE_pending_engines(sc);
  for (ULONG id = 0; id < 8; id++) {
    if (engines & (1u << id)) CE_per_engine_service(sc, id);
  }
}

namespace {
BOOLEAN WantsInterrupts(CE_state* s) {
  return s != nullptr && !s->disable_copy_compl_intr && (s->send_cb != nullptr || s->recv_cb != nullptr);
}

VOID SetCopyComplete(CE_state* s, BOOLEAN on) {
  ULONG ie = A_TARGET_READ(s->sc, Reg(s, TGT_HOST_IE_ADDRESS));
  if (ie == 0xFFFFFFFFu) return;
  ULONG bit = TGT_REG(TGT_HOST_IE_COPY_COMPLETE_MASK);
  A_TARGET_WRITE_FLUSH(s->sc, Reg(s, TGT_HOST_IE_ADDRESS), on ? (ie | bit) : (ie & ~bit));
}
}  // namespace

VOID CE_enable_interrupts_all_nolock(hif_sc* sc) {
  for (ULONG id = 0; id < sc->ce_count && id < CE_COUNT_MAX; id++) {
    if (WantsInterrupts(sc->CE_id_to_state[id])) SetCopyComplete(sc->CE_id_to_state[id], TRUE);
  }
  InterlockedExchange(&sc->ce_interrupts_enabled, 1);
}

VOID CE_disable_interrupts_all_nolock(hif_sc* sc) {
  for (ULONG id = 0; id < sc->ce_count && id < CE_COUNT_MAX; id++) {
    if (WantsInterrupts(sc->CE_id_to_state[id])) SetCopyComplete(sc->CE_id_to_state[id], FALSE);
  }
  InterlockedExchange(&sc->ce_interrupts_enabled, 0);
}

VOID CE_enable_interrupts_all(hif_sc* sc) {
  keep_awake_vote vote(sc);
  ce_lock_guard lock(sc);
  CE_enable_interrupts_all_nolock(sc);
}

VOID CE_disable_interrupts_all(hif_sc* sc) {
  keep_awake_vote vote(sc);
  ce_lock_guard lock(sc);
  CE_disable_interrupts_all_nolock(sc);
}

BOOLEAN CE_interrupts_enabled(hif_sc* sc) {
  keep_awake_vote vote(sc);
  ce_lock_guard lock(sc);
  BOOLEAN any = FALSE;
  for (ULONG id = 0; id < sc->ce_count && id < CE_COUNT_MAX; id++) {
    CE_state* s = sc->CE_id_to_state[id];
    if (s == nullptr) continue;
    any = TRUE;
    if (!WantsInterrupts(s)) continue;
    ULONG ie = A_TARGET_READ(sc, Reg(s, TGT_HOST_IE_ADDRESS));
    if (ie == 0xFFFFFFFFu || !(ie & TGT_REG(TGT_HOST_IE_COPY_COMPLETE_MASK))) return FALSE;
  }
  return any;
}

ULONG CE_check_ring_state(CE_state* state, ULONG record[12]) {
  std::memset(record, 0, 12 * sizeof(ULONG));
  if (state == nullptr) return 0;
  hif_sc* sc = state->sc;
  keep_awake_vote vote(sc);
  ce_lock_guard lock(sc);
  ULONG result = 0;
  if (state->recv_cb != nullptr && state->dest_ring != nullptr) {
    CE_ring_state* r = state->dest_ring;
    ULONG wr = A_TARGET_READ(sc, Reg(state, TGT_DST_WR_INDEX_ADDRESS));
    ULONG rr = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_DRRI_ADDRESS));
    ULONG status = 0;
    if (wr != r->write_index) status |= 8;
    if (rr != r->hw_index) status |= 16;
    if (!(r->sw_index == rr && ((r->sw_index - wr - 1) & r->nentries_mask) == 0)) status |= 32;
    record[0] = status;
    record[1] = r->write_index;
    record[2] = wr;
    record[3] = r->hw_index;
    record[4] = rr;
    record[5] = r->sw_index;
    result |= status;
  }
  if (state->send_cb != nullptr && state->src_ring != nullptr) {
    CE_ring_state* r = state->src_ring;
    ULONG wr = A_TARGET_READ(sc, Reg(state, TGT_SR_WR_INDEX_ADDRESS));
    ULONG rr = A_TARGET_READ(sc, Reg(state, TGT_CURRENT_SRRI_ADDRESS));
    ULONG status = 0;
    if (wr != r->write_index) status |= 1;
    if (rr != r->hw_index) status |= 2;
    if (r->sw_index != rr || r->sw_index != wr) status |= 4;
    record[6] = status;
    record[7] = r->write_index;
    record[8] = wr;
    record[9] = r->hw_index;
    record[10] = rr;
    record[11] = r->sw_index;
    result |= status;
  }
  return result;
}
