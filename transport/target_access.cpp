// Target memory access (the directly mapped window and the diagnostic copy engine) and the BMI message exchange
// on pipes 0 and 1.
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/dma/dma.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/ndis_shared_memory.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

// Moves data to and from the chip's memory and exchanges request and response messages with it
// over two copy-engine pipes. Addresses below the window limit are reached by direct register
// access; the others go in chunks through a DMA bounce buffer and the diagnostic engine, whose
// completions are polled. When a transfer fails, that engine is drained before the bounce buffer
// is freed. A message exchange hangs one pool record on both pipes, and the two completion
// callbacks set flags in it until the blocked caller is woken or times out.
hif_diag_failure_record hif_diag_last_failure = {};

namespace {

constexpr ULONG kBmiTag = VK_TAG('C', 'v', 'n', 'H');
// Bounds the busy wait for one completion to about a millisecond. A transfer polls twice, so one
// chunk can spin for about two.
constexpr ULONG kDiagPollsMax = 1001;
#define DIAG_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

// Scope guard around target access: the destructor reverses the constructor's sleep-state
// adjustment, so early returns and failed loops give the vote back too.
struct target_access_keep_awake_vote {
  explicit target_access_keep_awake_vote(hif_sc* sc) : sc_(sc) { hif_pci_sleep_state_adjust(sc_, FALSE, TRUE); }
  ~target_access_keep_awake_vote() { hif_pci_sleep_state_adjust(sc_, TRUE, FALSE); }
  hif_sc* sc_;
};

// TGT_REG yields 0 while no target table is selected; no address is then below the limit, and the
// callers here take the copy-engine path.
BOOLEAN InWindow(ULONG address) { return address < TGT_REG(TGT_DRAM_BASE_ADDRESS); }

// Takes back whatever a failed diagnostic transfer left on the engine, so that the next one starts clean.
VOID DiagDrain(CE_state* ce) {
  PVOID a, b;
  ULONG c, d, e;
  // The returned contexts and buffers are dropped on purpose: diagnostic transfers are posted with
  // null contexts, and the caller owns the bounce buffer.
  while (CE_cancel_send_next(ce, &a, &b, &c, &d, &e) == CE_STATUS_OK) {
  }
  while (CE_revoke_recv_next(ce, &a, &b, &c) == CE_STATUS_OK) {
  }
}

// Polls one completion of the diagnostic engine; 0, or 13 after 1001 polls 1 us apart.
int DiagPoll(CE_state* ce, BOOLEAN send, ULONG* buffer, ULONG* nbytes) {
  PVOID ce_ctx, xfer;
  ULONG id, flags;
  for (ULONG i = 0; i < kDiagPollsMax; i++) {
    int status = send ? CE_completed_send_next(ce, &ce_ctx, &xfer, buffer, nbytes, &id)
                      : CE_completed_recv_next(ce, &ce_ctx, &xfer, buffer, nbytes, &id, &flags);
    if (status == CE_STATUS_OK) return 0;
    KeStallExecutionProcessor(1);
  }
  return HIF_DIAG_STATUS_TIMEOUT;
}

// One diagnostic transfer of `nbytes` from `src` to `dst` (engine or bus addresses): the destination is posted,
// the source sent, and both completions checked against what was asked. 0 or a diagnostic status; `step`
// names the failing step.
int DiagTransfer(CE_state* ce, ULONG src, ULONG dst, ULONG nbytes, BOOLEAN reading, ULONG* step) {
  // Posted before the send so that the data has a place to land as soon as the source goes out.
  // The context can stay null because completions are matched by address.
  int status = CE_recv_buf_enqueue(ce, nullptr, dst);
  if (status != CE_STATUS_OK) {
    *step = 1;
    return status;
  }
  status = CE_send(ce, nullptr, src, nbytes, 0, 0);
  if (status != CE_STATUS_OK) {
    *step = 2;
    return status;
  }
  // Steps 3 to 5 check the send completion (timeout, length, address) and steps 6 to 8 the receive
  // completion in the same order. Reads report distinct mismatch codes, while writes report
  // HIF_STATUS_ERROR for both kinds.
  ULONG buf = 0, done = 0;
  if ((status = DiagPoll(ce, TRUE, &buf, &done)) != 0) {
    *step = 3;
    return status;
  }
  if (done != nbytes) {
    DIAG_LOG("DiagCE TX fail! nbytes=%d bytes, completed_nbytes=%d bytes.\n", nbytes, done);
    *step = 4;
    return reading ? HIF_DIAG_STATUS_NBYTES_MISMATCH : HIF_STATUS_ERROR;
  }
  if (buf != src) {
    DIAG_LOG("DiagCE TX fail! address=0x%x bytes, buf=0x%x bytes.\n", src, buf);
    *step = 5;
    return reading ? HIF_DIAG_STATUS_ADDRESS_MISMATCH : HIF_STATUS_ERROR;
  }
  if ((status = DiagPoll(ce, FALSE, &buf, &done)) != 0) {
    *step = 6;
    return status;
  }
  if (done != nbytes) {
    DIAG_LOG("[HIF] DiagCE RX fail! nbytes=%d bytes, completed_nbytes=%d bytes.\n", nbytes, done);
    *step = 7;
    return reading ? HIF_DIAG_STATUS_NBYTES_MISMATCH : HIF_STATUS_ERROR;
  }
  if (buf != dst) {
    DIAG_LOG("[HIF] DiagCE RX fail! address=0x%x bytes, buf=0x%x bytes.\n", dst, buf);
    *step = 8;
    return reading ? HIF_DIAG_STATUS_ADDRESS_MISMATCH : HIF_STATUS_ERROR;
  }
  return 0;
}

// Copies `nbytes` from the host bounce buffer to `dst` (an engine address or a host bus address) in chunks.
int DiagWrite(hif_device* hif, ULONG dst, const UCHAR* data, ULONG nbytes, ULONG* step, ULONG* failed_at) {
  if (hif == nullptr || hif->ce_diag == nullptr) return HIF_STATUS_ERROR;
  ULONG pa = 0;
  // An empty request still allocates 4 bytes. The free below must repeat the same expression,
  // because shared memory is released with the length it was allocated with.
  auto* bounce = (PUCHAR)hif_alloc_dma_mem(nullptr, nbytes != 0 ? nbytes : 4, &pa);
  if (bounce == nullptr) return HIF_DIAG_STATUS_NO_BUFFER;
  if (nbytes != 0) std::memcpy(bounce, data, nbytes);
  int status = 0;
  {
    target_access_keep_awake_vote vote(hif->sc);
    // For a length of HIF_DIAG_CHUNK_MAX + 10, the first pass moves a full chunk and the second
    // moves 10 bytes. The first failure ends the loop, leaving earlier chunks already written.
    for (ULONG pos = 0; pos < nbytes && status == 0; pos += HIF_DIAG_CHUNK_MAX) {
      ULONG chunk = nbytes - pos < HIF_DIAG_CHUNK_MAX ? nbytes - pos : HIF_DIAG_CHUNK_MAX;
      status = DiagTransfer(hif->ce_diag, pa + pos, dst + pos, chunk, FALSE, step);
      if (status != 0) *failed_at = dst + pos;
    }
    // Descriptors of the failed chunk may still point into the bounce buffer, so they are taken
    // back before it is freed, and while the vote is still held.
    if (status != 0) DiagDrain(hif->ce_diag);
  }
  hif_free_dma_mem(nullptr, nbytes != 0 ? nbytes : 4, bounce, pa);
  return status;
}

}  // namespace

// Returns null and leaves *physical untouched when the allocation fails or when the block has bus
// address 0 or one that needs more than 32 bits; such a block is freed again first. Release the
// memory with hif_free_dma_mem and the same length.
PVOID hif_alloc_dma_mem(PVOID, ULONG length, ULONG* physical) {
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = 0;
  NdisMAllocateSharedMemory(nullptr, length, TRUE, &va, &pa);
  if (va == nullptr) return nullptr;
  // The engines carry 32-bit bus addresses only.
  if ((pa.QuadPart >> 32) != 0 || (ULONG)pa.QuadPart == 0) {
    NdisMFreeSharedMemory(nullptr, length, TRUE, va, pa);
    return nullptr;
  }
  *physical = (ULONG)pa.QuadPart;
  return va;
}

// Widening the 32-bit address loses nothing, since hif_alloc_dma_mem hands out no block above 4
// GB. A null va is ignored.
VOID hif_free_dma_mem(PVOID, ULONG length, PVOID va, ULONG physical) {
  if (va == nullptr) return;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = physical;
  NdisMFreeSharedMemory(nullptr, length, TRUE, va, pa);
}

// Builds the address the engine uses from the core base register, bit 20 and the low 20 bits. With
// a core value of 2, address 0x412345 becomes 0x400000 | 0x100000 | 0x12345 = 0x512345. It reads a
// register, so callers hold a keep-awake vote.
ULONG hif_diag_engine_address(hif_device* hif, ULONG address) {
  ULONG core = A_TARGET_READ(hif->sc, TGT_REG(TGT_SOC_CORE_BASE_ADDRESS));
  // All ones is what a refused read yields; shifted as it is, it would fill bits 21 to 31 of the
  // result.
  if (core == 0xFFFFFFFFu) core = 0;
  return (address >= 0x100000u ? 0x100000u : 0u) | (core << 21) | (address & 0xFFFFFu);
}

// In the window the status is 0 even if the register read yields all ones, so the value itself
// must be examined for a removed device. On the engine path *value changes only on success.
int HIFDiagRead32(hif_device* hif, ULONG address, ULONG* value) {
  if (hif == nullptr || value == nullptr) return HIF_STATUS_ERROR;
  if (InWindow(address)) {
    target_access_keep_awake_vote vote(hif->sc);
    *value = A_TARGET_READ(hif->sc, address);
    return 0;
  }
  UCHAR bytes[4] = {};
  int status = HIFDiagReadMemEss(hif, address, bytes, 4);
  if (status == 0) std::memcpy(value, bytes, 4);
  return status;
}

int HIFDiagWrite32(hif_device* hif, ULONG address, ULONG value) {
  if (hif == nullptr) return HIF_STATUS_ERROR;
  if (InWindow(address)) {
    target_access_keep_awake_vote vote(hif->sc);
    A_TARGET_WRITE(hif->sc, address, value);
    return 0;
  }
  UCHAR bytes[4];
  std::memcpy(bytes, &value, 4);
  return HIFDiagWriteMem(hif, address, bytes, 4);
}

int HIFDiagReadBlock(hif_device* hif, ULONG address, PUCHAR data, ULONG nbytes) {
  if (hif == nullptr || data == nullptr) return HIF_STATUS_ERROR;
  // The start address alone picks the path for the whole block.
  if (!InWindow(address)) return HIFDiagReadMemEss(hif, address, data, nbytes);
  if ((address & 3) != 0 || ((ULONG_PTR)data & 3) != 0) return (int)STATUS_UNSUCCESSFUL;
  target_access_keep_awake_vote vote(hif->sc);
  // Reads whole words but copies only what was asked for: with nbytes = 10 the last word supplies
  // 2 bytes, so nothing is written past data + 10.
  for (ULONG pos = 0; pos < nbytes; pos += 4) {
    // Tested for each word, so that a removal midway ends in an error instead of filling the rest
    // with all ones.
    if (hif_target_surprise_removed()) return HIF_STATUS_ERROR;
    ULONG word = A_TARGET_READ(hif->sc, address + pos);
    ULONG n = nbytes - pos < 4 ? nbytes - pos : 4;
    std::memcpy(data + pos, &word, n);
  }
  return 0;
}

int HIFDiagReadMemEss(hif_device* hif, ULONG address, PUCHAR data, ULONG nbytes) {
  if (hif == nullptr || hif->ce_diag == nullptr || data == nullptr) return HIF_STATUS_ERROR;
  ULONG pa = 0;
  auto* bounce = (PUCHAR)hif_alloc_dma_mem(nullptr, nbytes != 0 ? nbytes : 4, &pa);
  if (bounce == nullptr) return HIF_DIAG_STATUS_NO_BUFFER;
  std::memset(bounce, 0, nbytes != 0 ? nbytes : 4);
  int status = 0;
  ULONG step = 0, ce_address = 0;
  {
    // The vote covers the address conversion, which reads a register, as well as the transfers and
    // the drain.
    target_access_keep_awake_vote vote(hif->sc);
    ce_address = hif_diag_engine_address(hif, address);
    for (ULONG pos = 0; pos < nbytes && status == 0; pos += HIF_DIAG_CHUNK_MAX) {
      ULONG chunk = nbytes - pos < HIF_DIAG_CHUNK_MAX ? nbytes - pos : HIF_DIAG_CHUNK_MAX;
      status = DiagTransfer(hif->ce_diag, ce_address + pos, pa + pos, chunk, TRUE, &step);
    }
    if (status != 0) DiagDrain(hif->ce_diag);
  }
  if (status == 0) {
    // The caller's buffer is filled only after all chunks have arrived; a failed read leaves it
    // untouched.
    std::memcpy(data, bounce, nbytes);
  } else {
    // Keeps the engine address of the start of the block, not of the failing chunk. A later failed
    // read overwrites the record; writes leave it alone.
    hif_diag_last_failure = {step, ce_address, status};
    DIAG_LOG("%s failure line=%d, status=%x address=0x%x\n", "HIFDiagReadMemEss", step, status, address);
  }
  hif_free_dma_mem(nullptr, nbytes != 0 ? nbytes : 4, bounce, pa);
  return status;
}

int HIFDiagWriteMem(hif_device* hif, ULONG address, const UCHAR* data, ULONG nbytes) {
  if (hif == nullptr || data == nullptr) return HIF_STATUS_ERROR;
  PADAPTER a = MpGlobalAdapter;
  if (a != nullptr && a->pStaticConfig != nullptr &&
      (((MpStaticConfiguration*)a->pStaticConfig)->Group0.EnableRegisterAccessPrint & 4)) {
    DIAG_LOG("[HIF][targetaddr] func:%s, address=0x%p length=%d\n", "HIFDiagWriteMem", (PVOID)(ULONG_PTR)address,
             nbytes);
    for (ULONG i = 0; i < nbytes; i++) DIAG_LOG("0x%02x ", data[i]);
  }
  ULONG ce_address;
  {
    // This vote serves the address conversion only; DiagWrite takes its own for the transfer.
    target_access_keep_awake_vote vote(hif->sc);
    ce_address = hif_diag_engine_address(hif, address);
  }
  ULONG step = 0, failed_at = 0;
  int status = DiagWrite(hif, ce_address, data, nbytes, &step, &failed_at);
  if (status != 0) {
    // failed_at is the start of the failing chunk, or 0 when the write failed before its first
    // chunk, for instance without a bounce buffer.
    DIAG_LOG("%s failure (0x%x), status %d, target address 0x%x, length %d \n", "HIFDiagWriteMem", failed_at, status,
             address, nbytes);
  }
  return status;
}

int HIFDiagWriteHostPhysicalMem(hif_device* hif, ULONG host_address, const UCHAR* data, ULONG nbytes) {
  if (hif == nullptr || data == nullptr) return HIF_STATUS_ERROR;
  ULONG step = 0, failed_at = 0;
  // The destination is already a bus address, so it is passed on without the engine address
  // conversion.
  int status = DiagWrite(hif, host_address, data, nbytes, &step, &failed_at);
  if (status != 0) DIAG_LOG("%s failure (0x%x)\n", "HIFDiagWriteHostPhysicalMem", failed_at);
  return status;
}

int HIFMemWindowSelect(hif_device* hif, ULONG window) {
  if (hif == nullptr || window > 15) return HIF_STATUS_ERROR;
  target_access_keep_awake_vote vote(hif->sc);
  A_TARGET_WRITE(hif->sc, HIF_MEM_WINDOW_SELECT_ADDRESS, window);
  return 0;
}

// ----- BMI exchange -----------------------------------------------------------------------------------------

namespace {

#define BMI_REQ_SENT 0x1
#define BMI_RESP_RECEIVED 0x2

// State of one exchange, in non-paged memory because completion callbacks touch it. A null
// bmi_response_host marks a request without an answer. With an answer, the callback that sets the
// second flag wakes the waiter, in whichever order the two completions come.
typedef struct BMI_transaction {
  hif_device* hif;
  NDIS_EVENT wait_for_bmi;
  PUCHAR bmi_request_host;
  ULONG bmi_request_CE;
  ULONG bmi_request_length;
  PUCHAR bmi_response_host;
  ULONG bmi_response_CE;
  ULONG bmi_response_length;
  volatile LONG bmi_transaction_flags;
} BMI_transaction;

// Returns 0 for an address beyond 32 bits, which the exchange refuses. Only the start of the
// buffer is translated, so the buffer must be physically contiguous.
ULONG BusAddress(PVOID va) {
  PHYSICAL_ADDRESS pa = MmGetPhysicalAddress(va);
  return (pa.QuadPart >> 32) == 0 ? (ULONG)pa.QuadPart : 0;
}

}  // namespace

VOID hif_bmi_send_complete(CE_state* state, PVOID, PVOID transfer_context, ULONG, ULONG, ULONG) {
  for (;;) {
    auto* t = (BMI_transaction*)transfer_context;
    if (t != nullptr) {
      // Nothing of the record is read after the flag is set: the response may complete it and its waiter free it.
      BOOLEAN response_expected = t->bmi_response_host != nullptr;
      LONG old = InterlockedOr(&t->bmi_transaction_flags, BMI_REQ_SENT);
      if (!response_expected || (old & BMI_RESP_RECEIVED)) NdisSetEvent(&t->wait_for_bmi);
    }
    // The engine hands the callback one completion; others that have finished meanwhile are
    // fetched here, until none is left.
    PVOID ce_ctx;
    ULONG buf, nbytes, id;
    if (CE_completed_send_next(state, &ce_ctx, &transfer_context, &buf, &nbytes, &id) != CE_STATUS_OK) return;
  }
}

VOID hif_bmi_recv_complete(CE_state* state, PVOID, PVOID transfer_context, ULONG buffer, ULONG nbytes, ULONG,
                           ULONG) {
  for (;;) {
    auto* t = (BMI_transaction*)transfer_context;
    // Only the buffer this transaction posted answers it.
    if (t != nullptr && buffer == t->bmi_response_CE) {
      // Stored before the flag is set, because from then on the send callback may wake the waiter,
      // which reads the length. If the response comes first, old is 0 here and the send callback
      // signals instead.
      t->bmi_response_length = nbytes;
      LONG old = InterlockedOr(&t->bmi_transaction_flags, BMI_RESP_RECEIVED);
      if (old & BMI_REQ_SENT) NdisSetEvent(&t->wait_for_bmi);
    }
    PVOID ce_ctx;
    ULONG id, flags;
    if (CE_completed_recv_next(state, &ce_ctx, &transfer_context, &buffer, &nbytes, &id, &flags) != CE_STATUS_OK) {
      return;
    }
  }
}

// Blocks until both completions are in or the timeout passes, so it must run at passive level.
// Both pipes need their callbacks registered beforehand, and a timeout removes them. The request
// and response buffers must stay valid until it returns.
NTSTATUS HIFExchangeBMIMsg(hif_device* hif, PUCHAR request, ULONG request_length, PUCHAR response,
                           ULONG* response_length, ULONG) {
  if (hif == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
  CE_state* send_ce = hif->pipe_info[0].ce_hdl;
  CE_state* recv_ce = hif->pipe_info[1].ce_hdl;
  if (send_ce == nullptr || (response != nullptr && recv_ce == nullptr)) return STATUS_UNSUCCESSFUL;
  auto* t = (BMI_transaction*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(BMI_transaction), kBmiTag);
  if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(t, 0, sizeof(*t));
  t->hif = hif;
  NdisInitializeEvent(&t->wait_for_bmi);
  t->bmi_request_host = request;
  t->bmi_request_CE = BusAddress(request);
  t->bmi_request_length = request_length;
  t->bmi_response_host = response;
  t->bmi_response_CE = response != nullptr ? BusAddress(response) : 0;
  NTSTATUS result;
  if (t->bmi_request_CE == 0 || (response != nullptr && t->bmi_response_CE == 0)) {
    ExFreePoolWithTag(t, kBmiTag);
    return STATUS_UNSUCCESSFUL;
  }
  if (response != nullptr) {
    // Posted before the request goes out, so that a quick answer finds both a buffer and its
    // record.
    int status = CE_recv_buf_enqueue(recv_ce, t, t->bmi_response_CE);
    if (status != CE_STATUS_OK) {
      ExFreePoolWithTag(t, kBmiTag);
      return (NTSTATUS)status;
    }
  }
  int status = CE_send(send_ce, t, t->bmi_request_CE, request_length, 0xFFFFFFFFu, 0);
  if (status != CE_STATUS_OK) {
    // Nothing went out: take the response buffer back so that nothing refers to the record.
    if (response != nullptr) {
      PVOID a, b;
      ULONG c;
      CE_revoke_recv_next(recv_ce, &a, &b, &c);
    }
    ExFreePoolWithTag(t, kBmiTag);
    return (NTSTATUS)status;
  }
  if (NdisWaitEvent(&t->wait_for_bmi, HIF_BMI_EXCHANGE_TIMEOUT_MS)) {
    // The record starts zeroed, so a request without a response reports length 0.
    if (response_length != nullptr) *response_length = t->bmi_response_length;
    result = STATUS_SUCCESS;
  } else {
    DIAG_LOG("HIFExchangeBMIMsg wait target event timeout \n");
    // A response at the limit may be in the interrupt-service thread's hands: removing the callbacks waits until it
    // is out of them, and none is called after.
    CE_send_cb_register(send_ce, nullptr, nullptr, 1);
    CE_recv_cb_register(recv_ce, nullptr, nullptr, 1);
    // The engines must not hand the freed record to anyone later.
    PVOID a, b;
    ULONG c, d, e;
    while (CE_cancel_send_next(send_ce, &a, &b, &c, &d, &e) == CE_STATUS_OK) {
    }
    if (response != nullptr) {
      while (CE_revoke_recv_next(recv_ce, &a, &b, &c) == CE_STATUS_OK) {
      }
    }
    result = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(t, kBmiTag);
  return result;
}
