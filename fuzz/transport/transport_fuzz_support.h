// A register file standing in for the chip's window in the transport's fuzz targets: engine indexes the input
// chooses, the RTC state awake, writes stored. Doorbell writes (engine write indexes) are reported to a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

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

}  // namespace fuzz_transport
