// The host side around HIF for tests and benchmarks over the simulated chip, standing in for what the PCIe device
// layer and its interrupt-service thread will do: the register tables of the chip selected, a `hif_sc` over the
// chip's register window, the HIF state and probe, a network-buffer pool for receive buffers, and a kernel thread
// that services the engines whenever the chip raises its interrupt line.
// seam: filled by the PCIe device layer (initialisation and HIF probe) and the interrupt-service thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/nbuf.h"
#include "sim/chip/sim_support.h"
#include "sim/chip/target_chip.h"
#include "ports/nic.h"
#include "transport/hif_pci.h"

namespace vk::chip {

class PcieHostHarness {
 public:
  explicit PcieHostHarness(TargetChip& chip, ULONG rx_buffers = 1200, ULONG buffer_size = 2048);
  ~PcieHostHarness();
  PcieHostHarness(const PcieHostHarness&) = delete;
  PcieHostHarness& operator=(const PcieHostHarness&) = delete;

  hif_sc* sc() { return &sc_; }
  hif_device* hif() { return sc_.hif_device; }
  yvf_nbuf_pool* pool() { return pool_.pool(); }
  PVOID osdev() { return &dev_; }
  ULONG FreeBuffers();

  // HIF_State_Init and HIF_PCIDeviceProbed; 0 or the probe's failure.
  int Probe();
  // The interrupt-service thread: every interrupt of the chip services the engines (and the firmware
  // indicator). Started by the constructor; Stop ends it (the destructor does too).
  void StopInterruptThread();
  ULONG interrupts() const { return (ULONG)ReadAcquire(&interrupts_); }
  // Returns once the chip has handled every doorbell and the interrupt-service thread every interrupt raised so far
  // (and those its own servicing led to): nothing of the host's runs on that thread until the chip is rung again.
  // A world that changes what that thread reads between runs calls it first.
  void Quiesce();

 private:
  static void ThreadMain(PVOID context);
  TargetChip& chip_;
  std::mutex idle_lock_;
  vk::kernel::Condition idle_cv_;
  uint64_t raised_ = 0;    // interrupts the chip raised
  uint64_t serviced_ = 0;  // of those, the ones the thread has serviced
  hif_sc sc_ = {};
  NIC_DEV dev_ = {};
  NbufPoolOwner pool_;
  KEVENT irq_;
  PKTHREAD thread_ = nullptr;
  volatile LONG stop_ = 0;
  volatile LONG interrupts_ = 0;
};

}  // namespace vk::chip
