// The host harness over the simulated chip.
#include "sim/chip/pcie_host_harness.h"

#include "transport/reg_tables.h"

namespace vk::chip {

namespace {
constexpr ULONG kNblTag = VK_TAG('S', 'H', 'r', 'n');
}

PcieHostHarness::PcieHostHarness(TargetChip& chip, ULONG rx_buffers, ULONG buffer_size)
    : chip_(chip), pool_(rx_buffers, buffer_size, kNblTag) {
  hif_host_reg_table_attach(chip.host_table());
  hif_target_reg_table_attach(chip.target_table());
  hif_set_target_type(chip.config().target_type);
  sc_.mem = chip.mem();
  sc_.os_dev = &dev_;
  sc_.ce_count = TGT_REG(TGT_CE_COUNT);
  KeInitializeSpinLock(&sc_.ce_lock);

  dev_.NbufPool = pool_.pool();

  KeInitializeEvent(&irq_, SynchronizationEvent, FALSE);
  chip_.SetInterruptHandler([this](uint32_t) {
    {
      std::lock_guard<std::mutex> lk(idle_lock_);
      raised_++;
    }
    KeSetEvent(&irq_, 0, FALSE);
  });
  // The line reaches the harness while the firmware-indicator and engine causes are enabled.
  chip_.SetRegister(TGT_REG(TGT_SOC_CORE_BASE_ADDRESS) | TGT_REG(TGT_PCIE_INTR_ENABLE_ADDRESS),
                    TGT_REG(TGT_FW_IND_HELPER) | TGT_REG(TGT_CE_INTR_BITS));
  thread_ = StartKernelThread(ThreadMain, this);
}

PcieHostHarness::~PcieHostHarness() {
  StopInterruptThread();
  if (sc_.hif_device != nullptr) HIFShutDownDevice(sc_.hif_device);
  dev_.NbufPool = nullptr;
}

ULONG PcieHostHarness::FreeBuffers() { return pool_.FreeBuffers(); }

int PcieHostHarness::Probe() {
  int status = HIF_State_Init(&sc_);
  if (status != 0) return status;
  return HIF_PCIDeviceProbed(&sc_);
}

void PcieHostHarness::StopInterruptThread() {
  if (thread_ == nullptr) return;
  chip_.SetInterruptHandler(nullptr);
  InterlockedExchange(&stop_, 1);
  KeSetEvent(&irq_, 0, FALSE);
  JoinKernelThread(thread_);
  thread_ = nullptr;
  {
    std::lock_guard<std::mutex> lk(idle_lock_);
    serviced_ = raised_;  // nothing is serviced any more: none is waited for
  }
  idle_cv_.NotifyAll();
}

void PcieHostHarness::Quiesce() {
  for (;;) {
    chip_.Flush();  // the interrupts of every doorbell so far are raised
    uint64_t target;
    {
      std::unique_lock<std::mutex> lk(idle_lock_);
      target = raised_;
      idle_cv_.Wait(lk, [&] { return serviced_ >= target; });
    }
    // The servicing wrote registers of its own, which may have rung the chip again.
    chip_.Flush();
    std::lock_guard<std::mutex> lk(idle_lock_);
    if (raised_ == target) return;
  }
}

void PcieHostHarness::ThreadMain(PVOID context) {
  auto* self = (PcieHostHarness*)context;
  for (;;) {
    KeWaitForSingleObject(&self->irq_, Executive, KernelMode, FALSE, nullptr);
    if (ReadAcquire(&self->stop_) != 0) return;
    uint64_t taken;  // raised before this pass: a later one sets the event again
    {
      std::lock_guard<std::mutex> lk(self->idle_lock_);
      taken = self->raised_;
    }
    InterlockedIncrement(&self->interrupts_);
    InterlockedIncrement(&self->sc_.intr_active);
    hif_device* hif = self->sc_.hif_device;
    if (hif != nullptr && ReadAcquire(&hif->stopping) == 0) {
      HIF_fw_interrupt_handler(nullptr, &self->sc_);
      CE_per_engine_service_any(&self->sc_);
    }
    InterlockedDecrement(&self->sc_.intr_active);
    {
      std::lock_guard<std::mutex> lk(self->idle_lock_);
      self->serviced_ = taken;
    }
    self->idle_cv_.NotifyAll();
  }
}

}  // namespace vk::chip
