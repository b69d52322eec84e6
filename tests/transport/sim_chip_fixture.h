// Test fixture over the simulated chip: the adapter (for the surprise-removal and power-flag bits and the
// configuration), the chip of device 0x3E revision 0x32 (host table 11, target table 13) and the host harness
// with its interrupt-service thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/debug_settings_guard.h"
#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/dma/dma.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/pcie_host_harness.h"
#include "sim/chip/target_chip.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"
#include "transport/pcie.h"

// The layer above HIF: records what HIF hands up (on the interrupt-service thread).
struct HifUpper {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> received;
  std::vector<UCHAR> pipes;
  std::vector<std::pair<yvf_nbuf_t, ULONG>> sent;
  volatile LONG events = 0;
  static int Tx(PVOID ctx, yvf_nbuf_t buf, ULONG id) {
    auto* self = (HifUpper*)ctx;
    std::lock_guard<std::mutex> lk(self->lock);
    self->sent.emplace_back(buf, id);
    return 0;
  }
  static int Rx(PVOID ctx, yvf_nbuf_t buf, UCHAR pipe) {
    auto* self = (HifUpper*)ctx;
    {
      std::lock_guard<std::mutex> lk(self->lock);
      self->received.emplace_back(yvf_nbuf_data(buf), yvf_nbuf_data(buf) + yvf_nbuf_len(buf));
      self->pipes.push_back(pipe);
    }
    __yvf_nbuf_free(buf);
    return 0;
  }
  static VOID Fw(PVOID ctx) { InterlockedIncrement(&((HifUpper*)ctx)->events); }
  hif_msg_callbacks callbacks() { return {this, Tx, Rx, nullptr, Fw}; }
  size_t Received() {
    std::lock_guard<std::mutex> lk(lock);
    return received.size();
  }
  size_t Sent() {
    std::lock_guard<std::mutex> lk(lock);
    return sent.size();
  }
  std::vector<UCHAR> Pipes() {
    std::lock_guard<std::mutex> lk(lock);
    return pipes;
  }
};

class SimChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    adapter_ = std::make_unique<ADAPTER>();
    config_ = std::make_unique<MpStaticConfiguration>();
    config_->Group0.BanksSwitched = 255;
    adapter_->pStaticConfig = config_.get();
    savedAdapter_ = MpGlobalAdapter;
    MpGlobalAdapter = adapter_.get();
    // The bug-check policy records codes and, with LE hang detection, indicates a stall instead of a bug check.
    adapter_->LeHangDetectionRR = 1;
    KeInitializeMutex(&adapter_->DumpMutex, 0);
    KeInitializeMutex(&adapter_->AdapterMutex, 0);
    MpBugCheckRecordsSinceLoad = 0;
    chip_ = std::make_unique<vk::chip::TargetChip>(chipConfig_);
    host_ = std::make_unique<vk::chip::PcieHostHarness>(*chip_);
  }

  void TearDown() override {
    host_.reset();
    chip_.reset();
    MpGlobalAdapter = savedAdapter_;
  }

  hif_sc* sc() { return host_->sc(); }
  // Probes, hands HIF the upper layer's callbacks and starts it; false when a step failed.
  bool StartHif(HifUpper* upper) {
    if (host_->Probe() != 0) return false;
    hif_msg_callbacks cb = upper->callbacks();
    HIFPostInit(hif(), this, &cb);
    return HIFStart(hif()) == 0;
  }
  hif_device* hif() { return host_->hif(); }

  // Contiguous host memory filled with `bytes`; its bus address in *pa. Freed by the fixture.
  PUCHAR HostBuffer(const std::vector<uint8_t>& bytes, ULONG* pa) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFFll;
    auto* p = (PUCHAR)MmAllocateContiguousMemory(bytes.empty() ? 1 : bytes.size(), highest);
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    *pa = (ULONG)MmGetPhysicalAddress(p).QuadPart;
    buffers_.push_back(std::unique_ptr<UCHAR, void (*)(PUCHAR)>(p, [](PUCHAR b) { MmFreeContiguousMemory(b); }));
    return p;
  }

  // Host transfers the chip saw with a meaning.
  std::vector<vk::chip::ChipTransfer> Seen(const std::string& meaning) {
    std::vector<vk::chip::ChipTransfer> out;
    for (auto& t : chip_->Transfers()) {
      if (t.meaning == meaning) out.push_back(t);
    }
    return out;
  }

  static bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }

  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
    return v;
  }

  vk::chip::TargetChipConfig chipConfig_;
  std::unique_ptr<ADAPTER> adapter_;
  std::unique_ptr<MpStaticConfiguration> config_;
  std::unique_ptr<vk::chip::TargetChip> chip_;
  std::unique_ptr<vk::chip::PcieHostHarness> host_;
  std::vector<std::unique_ptr<UCHAR, void (*)(PUCHAR)>> buffers_;
  PADAPTER savedAdapter_ = nullptr;
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};
