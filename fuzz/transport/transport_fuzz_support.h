// A register file standing in for the chip's window in the transport's fuzz targets: engine indexes the input
// chooses, the RTC state awake, writes stored. Doorbell writes (engine write indexes) are reported to a hook. And the
// bookkeeping of the transfer contexts the targets post to the engines.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/dma/sim_register_window.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"

namespace fuzz_transport {

struct RegisterFile {
  std::mutex lock;
  std::map<uint32_t, uint32_t> regs;
  std::function<void(uint32_t engine, uint32_t reg, uint32_t value)> on_doorbell;

  static uint32_t Ctrl(uint32_t engine) { return 0x34400 + engine * 0x400; }

  uint32_t Read(uint32_t offset) {
    if (offset == 0x80000) return 3;  // RTC state: on
    std::lock_guard<std::mutex> lk(lock);
    auto it = regs.find(offset);
    return it != regs.end() ? it->second : 0;
  }
  void Write(uint32_t offset, uint32_t value) {
    {
      std::lock_guard<std::mutex> lk(lock);
      regs[offset] = value;
    }
    if (offset >= Ctrl(0) && offset < Ctrl(8)) {
      uint32_t reg = (offset - Ctrl(0)) % 0x400;
      if ((reg == 0x3C || reg == 0x40) && on_doorbell) on_doorbell((offset - Ctrl(0)) / 0x400, reg, value);
    }
  }
  void Set(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> lk(lock);
    regs[offset] = value;
  }
};

// A `hif_sc` over a register file (chip tables host 11, target 13) with its HIF state.
inline hif_sc* MakeDevice(RegisterFile* file) {
  hif_host_reg_table_attach(11);
  hif_target_reg_table_attach(13);
  static hif_sc sc = {};
  sc.mem = vk::dma::MapRegisterWindow(
      0x400000, [file](uint32_t o) { return file->Read(o); }, [file](uint32_t o, uint32_t v) { file->Write(o, v); });
  sc.ce_count = 8;
  HIF_State_Init(&sc);
  return &sc;
}

// Transfer contexts posted to the engines and not handed back yet: one handed back twice, or never posted, aborts.
inline std::set<uintptr_t> outstanding;
inline uintptr_t next_context = 1;

inline VOID Returned(PVOID ctx) {
  if (ctx == CE_SENDLIST_ITEM_CTXT) return;
  if (outstanding.erase((uintptr_t)ctx) != 1) abort();
}
inline VOID OnSend(CE_state*, PVOID, PVOID ctx, ULONG, ULONG, ULONG) { Returned(ctx); }
inline VOID OnRecv(CE_state*, PVOID, PVOID ctx, ULONG, ULONG nbytes, ULONG, ULONG) {
  if (nbytes == 0 || nbytes > 0xFFFF) abort();
  Returned(ctx);
}

// The bus address of 64 bytes of DMA memory kept for the process's life (what the engines send from and into).
inline ULONG ProcessDmaBuffer() {
  static ULONG pa = 0;
  static PVOID va = hif_alloc_dma_mem(nullptr, 64, &pa);
  (void)va;
  return pa;
}

// A send of 16 bytes at `pa`, or a buffer at `pa` posted, under a new context.
inline VOID PostSend(CE_state* ce, ULONG pa) {
  uintptr_t ctx = next_context++;
  if (CE_send(ce, (PVOID)ctx, pa, 16, (ULONG)ctx, 0) == 0) outstanding.insert(ctx);
}
inline VOID PostRecv(CE_state* ce, ULONG pa) {
  uintptr_t ctx = next_context++;
  if (CE_recv_buf_enqueue(ce, (PVOID)ctx, pa) == 0) outstanding.insert(ctx);
}

}  // namespace fuzz_transport
