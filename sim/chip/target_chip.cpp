// The simulated chip: register window, target memory, copy-engine models, diagnostic engine and bootloader.
#include "sim/chip/target_chip.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "platform/dma/sim_dma.h"
#include "platform/dma/sim_register_window.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/sim_support.h"
#include "transport/reg_tables.h"

namespace vk::chip {

namespace {

// This engine copies between addresses on both sides, so Pass gives it to ServiceDiagnostic and
// leaves it out of the source and destination loops.
constexpr uint32_t kDiagEngine = 7;
constexpr uint32_t kWarmResetEnable = 0x3800C;
constexpr uint32_t kPcieLocalBytes = 0x100;  // the PCIe local registers in front of the SoC
// Engine 0 has bit 11 and engine 7 bit 18.
constexpr uint32_t kCeCauseShift = 11;  // engine n's bit in the PCIe interrupt cause
// Holds for a pipe until the host has written a non-zero size into that pipe's configuration
// entry.
constexpr uint32_t kDefaultLargestTransfer = 2048;
// Engine register offsets (the same in every table).
constexpr uint32_t kSrBase = 0x00, kSrSize = 0x04, kDrBase = 0x08, kDrSize = 0x0C, kHostIe = 0x2C,
                   kHostIs = 0x30, kSrWrite = 0x3C, kDrWrite = 0x40, kSrRead = 0x44, kDrRead = 0x48;

uint32_t Le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
// Appends the low byte first, the reverse of Le32: 12 becomes 0C 00 00 00.
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// The register-table pair of a PCI device id and revision (host, target), or 0s for a chip without tables.
void ChipTables(uint16_t device, uint8_t revision, uint32_t* host, uint32_t* target) {
  *host = *target = 0;
  if (device == 0x42) {
    // Any other revision of this device keeps the zeros set above, whereas 0x3E and 0x41 fall back
    // to 9 and 11.
    if (revision == 0x30 || revision == 0x31) *host = 11, *target = 13;
  } else if (device == 0x3E || device == 0x41) {
    if (revision == 0x30 || revision == 0x32) {
      *host = 11, *target = 13;
    } else if (revision == 0x20) {
      *host = 10, *target = 12;
    } else {
      *host = 9, *target = 11;
    }
  } else if (device == 0x3C) {
    *host = 8, *target = 10;
  } else if (device == 0xABCD) {
    *host = 6, *target = 7;
  }
}

}  // namespace

// Registers and memory get their boot state before the window is mapped and the thread started,
// because both call into this object from then on. The page count is rounded up so that a partial
// last page has a flag of its own: with pages of 4096 bytes, a memory of 10000 bytes would have 3.
TargetChip::TargetChip(const TargetChipConfig& config)
    : config_(config), dram_(config.dram_size), dram_dirty_((config.dram_size + kDramPage - 1) / kDramPage, 0) {
  ChipTables(config.device_id, config.revision, &host_table_, &target_table_);
  // Looked up once: the layout never changes, and the lookup is the driver's code, so asking it on every register
  // access would charge the chip's register work to the driver where a benchmark tells the two apart.
  target_regs_ = hif_target_reg_table_of(target_table_);
  host_regs_ = hif_host_reg_table_of(host_table_);
  const target_register_table* t = target_regs_;
  const host_register_table* h = host_regs_;
  // A new chip shows its firmware as initialised at once, without going through a reset first.
  if (t != nullptr) regs_[t->w[TGT_FW_INDICATOR_ADDRESS]] = h != nullptr ? h->w[HST_FW_IND_INITIALIZED] : 0x2;
  regs_[kWarmResetEnable] = 0x200;
  ResetState();
  mem_ = vk::dma::MapRegisterWindow(
      kWindowBytes, [this](uint32_t offset) { return ReadReg(offset); },
      [this](uint32_t offset, uint32_t value) { WriteReg(offset, value); });
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  thread_ = StartKernelThread(ThreadMain, this);
}

TargetChip::~TargetChip() {
  // The flag goes up before the wake, so that the woken thread finds it. The thread is joined
  // before the register window is unmapped and the members it works on are destroyed.
  InterlockedExchange(&stop_, 1);
  KeSetEvent(&wake_, 0, FALSE);
  JoinKernelThread(thread_);
  vk::dma::UnmapRegisterWindow(mem_);
}

void TargetChip::Checkpoint() {
  std::lock_guard<std::mutex> lk(lock_);
  // The three record lists are saved as lengths only, since Rewind just cuts them back. Engine
  // indices, queued messages and the fault settings are not part of the checkpoint.
  saved_ = {regs_,     dram_,         bmi_done_, lz_address_,       lz_open_,
            image_,    sign_streams_, executed_, app_start_,        transfers_.size(),
            bmi_requests_.size(), unvoted_.size()};
  // Memory and the saved copy are equal from here on, so a set flag means the page differs or may
  // differ.
  std::fill(dram_dirty_.begin(), dram_dirty_.end(), 0);
}

void TargetChip::DramWritten(size_t offset, size_t length) {
  // Code that changes dram_ has to report it here, or Rewind leaves the changed bytes in place.
  // The last page is found from offset + length - 1, so 4 bytes starting 2 before a page boundary
  // mark both pages; a length of 0 has to leave first, because that subtraction would then point
  // before the write.
  if (length == 0) return;
  for (size_t page = offset / kDramPage; page <= (offset + length - 1) / kDramPage && page < dram_dirty_.size(); page++)
    dram_dirty_[page] = 1;
}

void TargetChip::Rewind() {
  std::lock_guard<std::mutex> lk(lock_);
  regs_ = saved_.regs;
  if (saved_.dram.size() != dram_.size()) {
    dram_ = saved_.dram;
  } else {
    // Only the pages written since the checkpoint: copying the whole memory cost more than most runs.
    for (size_t page = 0; page < dram_dirty_.size(); page++) {
      if (dram_dirty_[page] == 0) continue;
      const size_t at = page * kDramPage;
      // The last page may be shorter than kDramPage, so the copy is cut at the end of memory.
      std::memcpy(&dram_[at], &saved_.dram[at], std::min(kDramPage, dram_.size() - at));
    }
  }
  std::fill(dram_dirty_.begin(), dram_dirty_.end(), 0);
  bmi_done_ = saved_.bmi_done;
  lz_address_ = saved_.lz_address;
  lz_open_ = saved_.lz_open;
  image_ = saved_.image;
  sign_streams_ = saved_.sign_streams;
  executed_ = saved_.executed;
  app_start_ = saved_.app_start;
  // Records made since are dropped (a long campaign would otherwise grow them without end).
  if (transfers_.size() > saved_.transfers) transfers_.erase(transfers_.begin() + (ptrdiff_t)saved_.transfers, transfers_.end());
  // A list cleared since the checkpoint can be shorter than its saved length; then nothing is cut.
  if (bmi_requests_.size() > saved_.bmi_requests) bmi_requests_.erase(bmi_requests_.begin() + (ptrdiff_t)saved_.bmi_requests, bmi_requests_.end());
  if (unvoted_.size() > saved_.unvoted) unvoted_.erase(unvoted_.begin() + (ptrdiff_t)saved_.unvoted, unvoted_.end());
}

// Bootloader defaults of target memory: the host-interest area's pointers and the board-data address.
void TargetChip::ResetState() {
  // Takes target addresses and marks the page, so that a reset after a checkpoint is undone by
  // Rewind as well.
  auto put = [&](uint32_t address, uint32_t value) {
    std::memcpy(&dram_[address - kDramBase], &value, 4);
    DramWritten(address - kDramBase, 4);
  };
  // The host follows these pointers: the host-interest area leads to the PCIe state record, and
  // that to the pipe configuration and the service map. ServiceDestination later reads the pipe
  // configuration from the same fixed area, so the pointer and the constant must agree.
  put(kHostInterest + 0xF8, kPcieStateRecord);
  put(kHostInterest + 0x54, kBoardDataAddress);
  put(kPcieStateRecord + 0, kPipeConfigArea);
  put(kPcieStateRecord + 4, kServiceMapArea);
  image_.clear();
  sign_streams_.clear();
  executed_.clear();
  app_start_ = 0;
  bmi_done_ = false;
  lz_open_ = false;
  // Indices and buffered bytes go, and messages queued for the host are lost with them. Corrupted
  // indices and false byte counts set by a test stay in force across the reset.
  for (Engine& e : engines_) {
    e.src_read = e.dst_read = e.src_write = e.dst_write = 0;
    e.gather.clear();
    e.outbound.clear();
  }
}

// A SoC that never wakes answers only through the PCIe block in front of it (RTC state, wake, global reset).
bool TargetChip::Unreachable(uint32_t offset) const {
  const host_register_table* h = host_regs_;
  // Being asleep does not close the window by itself; a chip that can still be woken shows its
  // sleep only in the RTC state that ReadReg composes.
  if (!asleep_ || !unwakeable_ || h == nullptr) return false;
  uint32_t local = h->w[HST_PCIE_LOCAL_BASE_ADDRESS];
  return offset < local || offset >= local + kPcieLocalBytes;
}

// Moves the cold reset along the simulated clock (lock held).
void TargetChip::UpdateReset(uint64_t now) {
  const host_register_table* h = host_regs_;
  const target_register_table* t = target_regs_;
  if (h == nullptr || t == nullptr) return;
  uint32_t fw_ind = t->w[TGT_FW_INDICATOR_ADDRESS];
  // The reset takes effect only when it has been held for the whole assert time. Nothing runs on a
  // timer: register accesses, passes and cold_resets() call this with the current time, and
  // WriteReg does so before it takes a release, so a hold that was long enough counts even if
  // nobody polled. The clock ticks in 100 ns, so 5 ms are 50000 ticks.
  if (reset_held_ && !mask_shown_ && !assert_stuck_ && now >= reset_asserted_at_ + config_.reset_assert_ms * 10000ull) {
    mask_shown_ = true;
  }
  if (!reset_held_ && mask_shown_ && !release_stuck_ &&
      now >= reset_released_at_ + config_.reset_release_ms * 10000ull) {
    mask_shown_ = false;
    // Arms the last step below, which brings the firmware indicator back.
    released_ = false;
    cold_resets_++;
    // The SoC's registers take their reset values again: the warm-reset enable, and the core's PCIe interrupt
    // cause and enable (a firmware event of the firmware that died is not pending after the reset).
    regs_[kWarmResetEnable] = 0x200;
    uint32_t core = t->w[TGT_SOC_CORE_BASE_ADDRESS];
    regs_[core | t->w[TGT_PCIE_INTR_CAUSE_ADDRESS]] = 0;
    regs_[core | t->w[TGT_PCIE_INTR_ENABLE_ADDRESS]] = 0;
    ResetState();
    // Only noted here, because lock_ is held; Pass calls the reset handler after letting go of it.
    reset_pending_ = true;
  }
  // Both delays count from the release: with 10 ms and 20 ms the indicator returns 30 ms after it.
  // A call that comes late can take this step and the one above together.
  if (!reset_held_ && !mask_shown_ && !released_ &&
      now >= reset_released_at_ + (config_.reset_release_ms + config_.firmware_ready_ms) * 10000ull) {
    released_ = true;
    regs_[fw_ind] |= h->w[HST_FW_IND_INITIALIZED];
  }
}

uint64_t TargetChip::thread_cpu_ns() const {
  timespec ts = {};
  // The flag is set after cpu_clock_ has been filled in, so the clock is not used before that;
  // until then the answer is 0.
  if (ReadAcquire(&cpu_clock_set_) == 0 || clock_gettime(cpu_clock_, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void TargetChip::ThreadMain(PVOID context) { ((TargetChip*)context)->Run(); }

void TargetChip::Run() {
  // Flush compares against this to recognise a call from the chip's own thread.
  chip_thread_id_ = (void*)PsGetCurrentThread();
  if (pthread_getcpuclockid(pthread_self(), &cpu_clock_) == 0) InterlockedExchange(&cpu_clock_set_, 1);
  while (ReadAcquire(&stop_) == 0) {
    LARGE_INTEGER timeout;
    PLARGE_INTEGER wait = nullptr;
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (!delayed_.empty()) {
        uint64_t due = delayed_.front().due100ns;
        // The delay can be changed between replies, so the list need not be in order of due time
        // and the earliest has to be searched for.
        for (const Delayed& d : delayed_) due = d.due100ns < due ? d.due100ns : due;
        uint64_t now = vk::kernel::Now100ns();
        // A negative timeout is relative, in units of 100 ns. A reply that is already due gets the
        // shortest wait, 1, and with no delayed reply the thread waits for a doorbell alone.
        timeout.QuadPart = -(LONGLONG)(due > now ? due - now : 1);
        wait = &timeout;
      }
    }
    KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, wait);
    if (ReadAcquire(&stop_) != 0) break;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(seq_lock_);
      // Taken before the pass, so that a doorbell rung during it is not counted as handled. If 5
      // were rung and a sixth arrives while Pass works, handled_ becomes 5, and the sixth has set
      // the event again for another pass.
      seen = rung_;
    }
    Pass();
    {
      std::lock_guard<std::mutex> lk(seq_lock_);
      handled_ = seen;
    }
    seq_cv_.NotifyAll();
  }
  {
    std::lock_guard<std::mutex> lk(seq_lock_);
    // The highest value satisfies every waiter, so Flush does not hang on a chip whose thread has
    // ended.
    handled_ = ~0ull;
  }
  seq_cv_.NotifyAll();
}

void TargetChip::Doorbell() {
  {
    // The count rises before the event is set. The other way round, the thread could use up the
    // wake, note the old count and go back to sleep, leaving a Flush waiting for this doorbell.
    // The event merges several rings into one wake; the count does not.
    std::lock_guard<std::mutex> lk(seq_lock_);
    rung_++;
  }
  KeSetEvent(&wake_, 0, FALSE);
}

uint64_t TargetChip::doorbells() {
  std::lock_guard<std::mutex> lk(seq_lock_);
  return rung_;
}

void TargetChip::Flush() {
  // A handler running on the chip's thread may read registers, and ReadReg flushes; waiting here
  // would be waiting for the pass it is part of.
  if ((void*)PsGetCurrentThread() == chip_thread_id_) return;
  std::unique_lock<std::mutex> lk(seq_lock_);
  // Only doorbells rung before the call are waited for, so a steady stream of new ones does not
  // hold the caller. Replies still being delayed are not waited for either.
  uint64_t target = rung_;
  seq_cv_.Wait(lk, [&] { return handled_ >= target; });
}

uint32_t TargetChip::Ctrl(uint32_t engine) const {
  const target_register_table* t = target_regs_;
  if (t == nullptr) return 0;
  // Engine blocks are evenly spaced, so the first two bases give the distance: bases of 0x1000 and
  // 0x1400 would put engine 3 at 0x1C00. Without a table the result is 0, which EngineOfCtrl takes
  // as no engines.
  return t->w[TGT_CE0_BASE_ADDRESS] + engine * (t->w[TGT_CE1_BASE_ADDRESS] - t->w[TGT_CE0_BASE_ADDRESS]);
}

int TargetChip::EngineOfCtrl(uint32_t offset, uint32_t* reg) const {
  uint32_t base = Ctrl(0);
  // Covers eight blocks of 0x400 bytes. An offset of base + 0x83C is engine 2, register 0x3C, its
  // source write index.
  if (base == 0 || offset < base || offset >= base + 8 * 0x400) return -1;
  *reg = (offset - base) % 0x400;
  return (int)((offset - base) / 0x400);
}

uint32_t TargetChip::ReadReg(uint32_t offset) {
  InterlockedIncrement64(&accesses_);
  if (gone_) return 0xFFFFFFFFu;
  // A read sees the effect of all doorbells rung before it, so a write followed by a read gives a
  // settled answer. It must come before lock_ is taken, because the chip's thread needs that lock
  // to finish its pass.
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  // Asked again because the work just waited for may be the write with which the chip leaves the
  // bus.
  if (gone_) return 0xFFFFFFFFu;
  UpdateReset(vk::kernel::Now100ns());
  const host_register_table* h = host_regs_;
  const target_register_table* t = target_regs_;
  NoteAccess(offset);
  uint32_t reg = 0;
  int id = EngineOfCtrl(offset, &reg);
  if (id >= 0) {
    Engine& e = engines_[id];
    switch (reg) {
      case kSrRead:
        if (!e.corrupt) return e.src_read;
        // A count of 3 gives three false reads: the third brings it to 0 and ends the corruption,
        // but still returns the false value. A count that starts at 0 lasts until ClearCorruption.
        if (e.corrupt_reads != 0 && --e.corrupt_reads == 0) e.corrupt = false;
        return e.corrupt_value;
      case kDrRead: return e.dst_read;
      case kSrWrite: return e.src_write;
      case kDrWrite: return e.dst_write;
      default: break;
    }
  }
  if (h != nullptr && offset == h->w[HST_PCIE_LOCAL_BASE_ADDRESS] + h->w[HST_RTC_STATE_ADDRESS]) {
    // The RTC state is worked out on each read rather than stored: 0 when powered down, 1 when
    // asleep without an effective wake vote, otherwise on. The cold-reset bit is added on top for
    // as long as the reset shows.
    uint32_t wake = regs_[h->w[HST_PCIE_LOCAL_BASE_ADDRESS] + h->w[HST_PCIE_SOC_WAKE_ADDRESS]];
    bool woken = (wake & h->w[HST_PCIE_SOC_WAKE_V_MASK]) && !unwakeable_;
    uint32_t state = powered_down_ ? 0u : asleep_ && !woken ? 1u : h->w[HST_RTC_STATE_V_ON];
    return mask_shown_ ? state | h->w[HST_RTC_STATE_COLD_RESET_MASK] : state;
  }
  if (Unreachable(offset)) return 0xFFFFFFFFu;
  // Window offsets map straight onto dram_, so kMmioDramWindow + 0x10 reads the word at byte 0x10.
  // A word that would run past the end is looked up as a register instead.
  if (offset >= kMmioDramWindow && offset - kMmioDramWindow + 4 <= dram_.size()) {
    uint32_t word = 0;
    std::memcpy(&word, &dram_[offset - kMmioDramWindow], 4);
    return word;
  }
  // Answered from the configuration, so a write to this register does not change the chip id.
  if (t != nullptr && offset == (t->w[TGT_SOC_CHIP_ID_ADDRESS] | t->w[TGT_RTC_SOC_BASE_ADDRESS])) return config_.chip_id;
  auto it = regs_.find(offset);
  return it != regs_.end() ? it->second : 0;
}

void TargetChip::WriteReg(uint32_t offset, uint32_t value) {
  InterlockedIncrement64(&accesses_);
  if (gone_) return;
  bool ring = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    NoteAccess(offset);
    const host_register_table* h = host_regs_;
    const target_register_table* t = target_regs_;
    uint64_t now = vk::kernel::Now100ns();
    UpdateReset(now);
    if (Unreachable(offset)) return;
    uint32_t core = t != nullptr ? t->w[TGT_SOC_CORE_BASE_ADDRESS] : ~0u;
    uint32_t reg = 0;
    if (h != nullptr && offset == h->w[HST_PCIE_LOCAL_BASE_ADDRESS] + h->w[HST_SOC_GLOBAL_RESET_ADDRESS]) {
      // Only a change of bit 0 moves the reset along; writing the same state again keeps the first
      // time stamp and so does not prolong the wait.
      bool hold = (value & 1u) != 0;
      if (hold && !reset_held_) {
        reset_held_ = true;
        reset_asserted_at_ = now;
        // The indicator drops as soon as the hold begins, so a host that polls it after the reset
        // does not take the old firmware for the new one.
        if (t != nullptr) regs_[t->w[TGT_FW_INDICATOR_ADDRESS]] &= ~h->w[HST_FW_IND_INITIALIZED];
      } else if (!hold && reset_held_) {
        reset_held_ = false;
        reset_released_at_ = now;
      }
      regs_[offset] = value;
      return;
    }
    if (t != nullptr && offset == (core | t->w[TGT_PCIE_INTR_CLR_ADDRESS]) ) {
      // Ones clear: a cause of 0x1800 written with 0x800 leaves 0x1000.
      regs_[core | t->w[TGT_PCIE_INTR_CAUSE_ADDRESS]] &= ~value;
      return;
    }
    if (t != nullptr && offset == (core | t->w[TGT_PCIE_INTR_ENABLE_ADDRESS])) {
      regs_[offset] = value;
      // A cause may have become pending while it was disabled. This flag lets Pass raise the line
      // for it although nothing new has happened.
      enable_written_ = true;
      ring = true;
    }
    int id = EngineOfCtrl(offset, &reg);
    if (id >= 0 && reg == kSrWrite) {
      // The write indices live in the engine and not in regs_; ReadReg returns them from there.
      engines_[id].src_write = value;
      ring = true;
    } else if (id >= 0 && reg == kDrWrite) {
      engines_[id].dst_write = value;
      ring = true;
    } else if (id >= 0 && reg == kHostIs) {
      uint32_t& is = regs_[offset];
      is &= ~value;
      // The wrapper's summary bit, 8 + id, goes only when the last status bit of the engine is
      // clear; for engine 3 that is bit 11.
      if (is == 0 && t != nullptr) regs_[t->w[TGT_CE_WRAPPER_BASE_ADDRESS]] &= ~(1u << (8 + id));
    } else if (!ring) {
      // The interrupt enable has been stored above and has set ring, so it does not come through
      // here.
      regs_[offset] = value;
    }
  }
  // Rung after lock_ is released, so the woken thread can start its pass at once.
  if (ring) Doorbell();
}

uint32_t TargetChip::Register(uint32_t offset) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = regs_.find(offset);
  return it != regs_.end() ? it->second : 0;
}

void TargetChip::SetRegister(uint32_t offset, uint32_t value) {
  // A plain store: no doorbell, no clearing by ones and no enable_written_, unlike the same write
  // through WriteReg.
  std::lock_guard<std::mutex> lk(lock_);
  regs_[offset] = value;
}

void TargetChip::WriteTarget(uint32_t address, const void* data, size_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  if (address >= kDramBase && address - kDramBase + length <= dram_.size()) {
    std::memcpy(&dram_[address - kDramBase], data, length);
    DramWritten(address - kDramBase, length);
    return;
  }
  auto* p = (const uint8_t*)data;
  // Outside target memory the bytes become whole register words, and a remainder is dropped: 10
  // bytes write two words.
  for (size_t i = 0; i + 4 <= length; i += 4) regs_[address + (uint32_t)i] = Le32(p + i);
}

std::vector<uint8_t> TargetChip::ReadTarget(uint32_t address, size_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<uint8_t> out(length);
  if (address >= kDramBase && address - kDramBase + length <= dram_.size()) {
    std::memcpy(out.data(), &dram_[address - kDramBase], length);
    return out;
  }
  for (size_t i = 0; i < length; i++) {
    uint32_t word = regs_.count((address + (uint32_t)i) & ~3u) ? regs_[(address + (uint32_t)i) & ~3u] : 0;
    // Registers read low byte first: address 0x1002 gives bits 16 to 23 of the word at 0x1000.
    out[i] = (uint8_t)(word >> (8 * ((address + i) & 3)));
  }
  return out;
}

uint32_t TargetChip::ReadTarget32(uint32_t address) { return Le32(ReadTarget(address, 4).data()); }

void TargetChip::WriteTarget32(uint32_t address, uint32_t value) {
  uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  WriteTarget(address, b, 4);
}

bool TargetChip::ReadAddress(uint32_t address, void* out, size_t length) {
  // Engine addresses fall into three ranges: from kBusBase up is host memory, bit 20 marks target
  // memory with its offset in the low 20 bits, and the rest are registers. So 0x100400 is byte
  // 0x400 of dram_. The caller holds lock_.
  if (address >= vk::dma::kBusBase) return vk::dma::Read(address, out, length);
  if (address & 0x100000u) {
    size_t off = address & 0xFFFFFu;
    if (off + length > dram_.size()) return false;
    std::memcpy(out, &dram_[off], length);
    return true;
  }
  auto* p = (uint8_t*)out;
  for (size_t i = 0; i < length; i++) {
    uint32_t a = (address & 0xFFFFFu) + (uint32_t)i;
    auto it = regs_.find(a & ~3u);
    p[i] = it != regs_.end() ? (uint8_t)(it->second >> (8 * (a & 3))) : 0;
  }
  return true;
}

bool TargetChip::WriteAddress(uint32_t address, const void* data, size_t length) {
  if (address >= vk::dma::kBusBase) return vk::dma::Write(address, data, length);
  if (address & 0x100000u) {
    size_t off = address & 0xFFFFFu;
    // A copy that does not fit is refused whole, with nothing written; ServiceDiagnostic then
    // reports a count of 0.
    if (off + length > dram_.size()) return false;
    std::memcpy(&dram_[off], data, length);
    DramWritten(off, length);
    return true;
  }
  auto* p = (const uint8_t*)data;
  // Stored directly, so a register written by an engine rings no doorbell and clears nothing.
  for (size_t i = 0; i + 4 <= length; i += 4) regs_[(address & 0xFFFFFu) + (uint32_t)i] = Le32(p + i);
  return true;
}

uint32_t TargetChip::Reported(Engine& e, uint32_t count) {
  // With reported_times at 2 the next two completions carry the false count and the third the true
  // one again. The false count is cut to the 16 bits that a descriptor has for it.
  if (e.reported_times == 0) return count;
  e.reported_times--;
  return e.reported_count & 0xFFFFu;
}

void TargetChip::NoteAccess(uint32_t offset) {
  const host_register_table* h = host_regs_;
  if (h == nullptr) return;
  uint32_t local = h->w[HST_PCIE_LOCAL_BASE_ADDRESS];
  // The local block may be used without a vote, since the wake vote itself is written there.
  if (offset >= local && offset < local + 0x1000) return;
  auto it = regs_.find(local + h->w[HST_PCIE_SOC_WAKE_ADDRESS]);
  bool voted = it != regs_.end() && (it->second & h->w[HST_PCIE_SOC_WAKE_V_MASK]) != 0;
  // The list stops at 256 entries, so a host that never votes does not grow it without end.
  if (!voted && unvoted_.size() < 256) unvoted_.push_back(offset);
}

std::vector<uint32_t> TargetChip::UnvotedAccesses() {
  std::lock_guard<std::mutex> lk(lock_);
  return unvoted_;
}

void TargetChip::ClearUnvotedAccesses() {
  std::lock_guard<std::mutex> lk(lock_);
  unvoted_.clear();
}

void TargetChip::Record(ChipTransfer transfer) {
  // Callers that would have to copy the bytes test recording_ themselves first, to spare the copy.
  if (recording_) transfers_.push_back(std::move(transfer));
}

void TargetChip::RaiseEngine(uint32_t id) {
  uint32_t ctrl = Ctrl(id);
  // The status is set even with the engine's interrupt disabled, so a host that polls still finds
  // it; only the cause and the vector depend on the enable.
  regs_[ctrl + kHostIs] |= 1u;
  const target_register_table* t = target_regs_;
  if (t != nullptr) regs_[t->w[TGT_CE_WRAPPER_BASE_ADDRESS]] |= 1u << (8 + id);
  if (regs_[ctrl + kHostIe] & 1u) {
    uint32_t n = config_.msi_vectors;
    // Without message-signalled interrupts the vector is 0, and with 8 it is the engine number
    // plus 1. Other counts share: with 4 vectors, engine 3 uses vector 0 and engine 4 vector 1.
    Cause(1u << (kCeCauseShift + id), n == 0 ? 0 : (n == 8 ? id + 1 : (id + 1) % n));
  }
}

// Sets cause bits and notes the vector to raise (lock held).
void TargetChip::Cause(uint32_t bits, uint32_t vector) {
  const target_register_table* t = target_regs_;
  if (t != nullptr) regs_[t->w[TGT_SOC_CORE_BASE_ADDRESS] | t->w[TGT_PCIE_INTR_CAUSE_ADDRESS]] |= bits;
  // Queued rather than delivered, because the handler must not run under lock_; Pass hands the
  // vectors out.
  raised_.push_back(vector);
}

void TargetChip::RaiseFirmwareEvent() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    const target_register_table* t = target_regs_;
    const host_register_table* h = host_regs_;
    if (t == nullptr || h == nullptr) return;
    // The indicator bit and the cause are set under one lock, so a pass sees both or neither.
    regs_[t->w[TGT_FW_INDICATOR_ADDRESS]] |= h->w[HST_FW_IND_EVENT_PENDING];
    Cause(t->w[TGT_FW_IND_HELPER], 0);
  }
  Doorbell();
}

void TargetChip::Pass() {
  // Whatever the handlers are to receive is collected under lock_ and delivered after its release,
  // so a handler may read registers or send to the host without blocking on its own thread.
  std::vector<ChipTransfer> for_callback;
  std::vector<uint32_t> vectors;
  bool reset = false, boot = false;
  BootImage image;
  {
    std::lock_guard<std::mutex> lk(lock_);
    uint64_t now = vk::kernel::Now100ns();
    for (size_t i = 0; i < delayed_.size();) {
      if (delayed_[i].due100ns <= now) {
        // Replies that have fallen due join their pipe before the engines are served, so they
        // leave in this same pass.
        engines_[delayed_[i].pipe].outbound.emplace_back(std::move(delayed_[i].bytes), 0);
        delayed_.erase(delayed_.begin() + (ptrdiff_t)i);
      } else {
        i++;
      }
    }
    size_t before = transfers_.size();
    bool was_recording = recording_;
    // The callback list is built from the records of this pass; with nobody to call, nothing is recorded that the
    // pass would drop again.
    if (on_transfer) recording_ = true;
    for (uint32_t id = 0; id < 8; id++) {
      if (id == kDiagEngine) {
        ServiceDiagnostic();
      } else {
        ServiceSource(id);
      }
    }
    for (size_t i = before; i < transfers_.size(); i++) {
      // Bootloader requests and echoed messages are dealt with inside the chip, so only the other
      // messages go to the callback.
      if (transfers_[i].meaning == "htc") for_callback.push_back(transfers_[i]);
    }
    // With recording off, this pass's records served only the callback list and are cut away
    // again.
    if (!was_recording) transfers_.resize(before);
    recording_ = was_recording;
    // Destinations come after all sources, so that an echo or a bootloader reply caused by this
    // pass also goes out in it.
    for (uint32_t id = 0; id < 8; id++) {
      if (id != kDiagEngine) ServiceDestination(id);
    }
    UpdateReset(now);
    const target_register_table* t = target_regs_;
    if (config_.msi_vectors == 0) {
      // Level-triggered line: raised while an enabled cause is pending after something changed.
      uint32_t core = t != nullptr ? t->w[TGT_SOC_CORE_BASE_ADDRESS] : 0;
      uint32_t pending = t != nullptr ? regs_[core | t->w[TGT_PCIE_INTR_CAUSE_ADDRESS]] &
                                            regs_[core | t->w[TGT_PCIE_INTR_ENABLE_ADDRESS]]
                                      : 0;
      // One call stands for all pending causes. It takes both an enabled cause and something new,
      // so a cause left pending does not raise the line on every pass.
      if ((!raised_.empty() || enable_written_) && pending != 0) vectors.push_back(0);
    } else {
      // One call per queued vector. The core's enable register is not consulted here.
      vectors.swap(raised_);
    }
    // In level mode a vector dropped while masked is not lost: its cause bit stays, and writing
    // the enable register makes a pass look again.
    raised_.clear();
    enable_written_ = false;
    if (reset_pending_) {
      reset_pending_ = false;
      reset = true;
    }
    if (boot_pending_) {
      boot_pending_ = false;
      boot = true;
      // Taken under lock_, since it reads target memory and may apply segments to it; the handler
      // gets its own copy.
      image = TakeBootImage();
    }
  }
  if (reset) {
    // The handler runs with irq_lock_ held, so once a Set...Handler call has returned, the old
    // handler is no longer running and will not be called again. In turn, a handler must not call
    // one of those setters, as it would wait for itself.
    std::lock_guard<std::mutex> lk(irq_lock_);
    if (on_reset_) on_reset_();
  }
  if (boot) {
    std::lock_guard<std::mutex> lk(irq_lock_);
    if (on_boot_) on_boot_(image);
  }
  if (on_transfer) {
    for (const ChipTransfer& t : for_callback) on_transfer(t);
  }
  if (!vectors.empty()) {
    std::lock_guard<std::mutex> lk(irq_lock_);
    if (on_interrupt_) {
      for (uint32_t v : vectors) on_interrupt_(v);
      __atomic_add_fetch(&interrupts_, vectors.size(), __ATOMIC_SEQ_CST);
    }
  }
}

void TargetChip::ServiceSource(uint32_t id) {
  uint32_t ctrl = Ctrl(id);
  uint32_t base = regs_[ctrl + kSrBase];
  uint32_t size = regs_[ctrl + kSrSize] & 0xFFFFu;
  // The mask needs a power of two: for 6, 6 & 5 is 4, and the ring is not served. A ring the host
  // has not set up yet has a base or size of 0.
  if (base == 0 || size == 0 || (size & (size - 1)) != 0) return;
  Engine& e = engines_[id];
  uint32_t mask = size - 1;
  uint32_t write = e.src_write & mask;
  bool any = false;
  // Equal indices mean an empty ring. In a ring of 8 with read at 7 and write at 1, slots 7 and 0
  // are taken.
  while ((e.src_read & mask) != write) {
    uint8_t desc[8];
    if (!vk::dma::Read(base + (e.src_read & mask) * 8, desc, 8)) break;
    uint32_t addr = Le32(desc), word1 = Le32(desc + 4);
    uint32_t n = word1 & 0xFFFFu;
    size_t at = e.gather.size();
    e.gather.resize(at + n);
    // A buffer that cannot be read adds no bytes, but its descriptor is still consumed.
    if (n != 0 && !vk::dma::Read(addr, &e.gather[at], n)) e.gather.resize(at);
    e.src_read = (e.src_read + 1) & mask;
    any = true;
    // Bit 16 says that the message continues in the next descriptor. The pieces stay in gather,
    // across passes too, until one comes without the bit. A word of 0x00140040 ends a message with
    // 64 bytes and transfer id 5.
    if (!(word1 & 0x10000u)) {
      std::vector<uint8_t> bytes;
      bytes.swap(e.gather);
      Deliver(id, std::move(bytes), (word1 >> 18) & 0x3FFFu);
    }
  }
  // One interrupt covers all descriptors taken in this pass.
  if (any) RaiseEngine(id);
}

void TargetChip::Deliver(uint32_t pipe, std::vector<uint8_t> bytes, uint32_t id) {
  // Until the done command, pipe 0 carries bootloader requests; afterwards its messages take the
  // paths below.
  if (!bmi_done_ && pipe == 0) {
    if (recording_) Record({pipe, true, id, bytes, "bmi"});
    Bootloader(bytes);
    return;
  }
  // A target pipe of 8 or more switches the echo off, which also keeps the index within engines_.
  if (pipe == echo_from_ && echo_to_ < 8) {
    if (recording_) Record({pipe, true, id, bytes, "echo"});
    engines_[echo_to_].outbound.emplace_back(std::move(bytes), id);
    return;
  }
  Record({pipe, true, id, std::move(bytes), "htc"});
}

void TargetChip::ServiceDestination(uint32_t id) {
  Engine& e = engines_[id];
  if (e.outbound.empty()) return;
  uint32_t ctrl = Ctrl(id);
  uint32_t base = regs_[ctrl + kDrBase];
  uint32_t size = regs_[ctrl + kDrSize] & 0xFFFFu;
  if (base == 0 || size == 0 || (size & (size - 1)) != 0) return;
  uint32_t mask = size - 1;
  // The largest transfer of the pipe as the host configured the target (its engine configuration).
  uint32_t largest = kDefaultLargestTransfer;
  uint32_t cfg = TargetChip::kPipeConfigArea - kDramBase + id * 24;
  // Entries are 24 bytes each, so pipe 2 starts at byte 48. An entry counts only if its first word
  // names this pipe and its size is not 0; before the host has written it, the default holds.
  if (cfg + 24 <= dram_.size() && Le32(&dram_[cfg]) == id && Le32(&dram_[cfg + 12]) != 0) {
    largest = Le32(&dram_[cfg + 12]);
  }
  bool any = false;
  // Equal indices mean that no buffer is posted; the message then stays queued until the host
  // moves the write index and rings.
  while (!e.outbound.empty() && (e.dst_read & mask) != (e.dst_write & mask)) {
    auto [bytes, xid] = std::move(e.outbound.front());
    e.outbound.pop_front();
    // Dropped without using up a buffer: empty messages, those over the pipe's limit and those too
    // long for the 16-bit count.
    if (bytes.empty() || bytes.size() > largest || bytes.size() > 0xFFFFu) continue;
    uint32_t slot = base + (e.dst_read & mask) * 8;
    uint8_t desc[8];
    if (!vk::dma::Read(slot, desc, 8)) break;
    uint32_t addr = Le32(desc);
    if (!vk::dma::Write(addr, bytes.data(), bytes.size())) continue;  // never beyond a posted buffer
    // The count fills bits 0 to 15 and the id bits 18 to 31, so 64 bytes with id 5 give
    // 0x00140040. It is written after the data, so a host that sees it finds the bytes in place.
    uint32_t word1 = Reported(e, (uint32_t)bytes.size()) | ((xid & 0x3FFFu) << 18);
    vk::dma::Write(slot + 4, &word1, 4);
    e.dst_read = (e.dst_read + 1) & mask;
    any = true;
    if (recording_) Record({id, false, xid, std::move(bytes), "to host"});
  }
  if (any) RaiseEngine(id);
}

void TargetChip::ServiceDiagnostic() {
  uint32_t ctrl = Ctrl(kDiagEngine);
  uint32_t sbase = regs_[ctrl + kSrBase], ssize = regs_[ctrl + kSrSize] & 0xFFFFu;
  uint32_t dbase = regs_[ctrl + kDrBase], dsize = regs_[ctrl + kDrSize] & 0xFFFFu;
  if (sbase == 0 || dbase == 0 || ssize == 0 || dsize == 0) return;
  Engine& e = engines_[kDiagEngine];
  uint32_t smask = ssize - 1, dmask = dsize - 1;
  bool any = false;
  // Each copy takes one descriptor from both rings, so it stops when either runs out.
  while ((e.src_read & smask) != (e.src_write & smask) && (e.dst_read & dmask) != (e.dst_write & dmask)) {
    uint8_t sdesc[8], ddesc[8];
    uint32_t dslot = dbase + (e.dst_read & dmask) * 8;
    if (!vk::dma::Read(sbase + (e.src_read & smask) * 8, sdesc, 8) || !vk::dma::Read(dslot, ddesc, 8)) break;
    uint32_t src = Le32(sdesc), n = Le32(sdesc + 4) & 0xFFFFu, dst = Le32(ddesc);
    // Only copies from the host into the target count here. The one that makes the chip vanish
    // moves no index and raises no interrupt.
    if (src >= vk::dma::kBusBase && dst < vk::dma::kBusBase && Vanishes()) return;
    std::vector<uint8_t> bytes(n);
    bool ok = ReadAddress(src, bytes.data(), n) && WriteAddress(dst, bytes.data(), n);
    uint32_t word1 = ok ? Reported(e, n) : 0;
    vk::dma::Write(dslot + 4, &word1, 4);
    // A copy that fails (an address the chip does not have) consumes both descriptors but completes nothing:
    // the host sees its receive never finish.
    e.src_read = (e.src_read + 1) & smask;
    e.dst_read = (e.dst_read + 1) & dmask;
    any = true;
    const char* meaning = src >= vk::dma::kBusBase ? (dst >= vk::dma::kBusBase ? "diag host write" : "diag write")
                                                   : "diag read";
    // The id field carries the target-side address: the destination of a write, the source of a
    // read.
    if (recording_) Record({kDiagEngine, src >= vk::dma::kBusBase, src >= vk::dma::kBusBase ? dst : src,
                            std::move(bytes), meaning});
  }
  if (any) RaiseEngine(kDiagEngine);
}

void TargetChip::Respond(std::vector<uint8_t> bytes) {
  if (gone_) return;  // a chip that left the bus answers nothing
  if (withhold_) {
    // A withheld reply is recorded but not queued, so switching the withholding off later does not
    // send it.
    Record({1, false, 0, std::move(bytes), "withheld"});
    return;
  }
  if (delay_ms_ != 0) {
    // 10000 ticks make a millisecond. Run shortens its wait to the due time, and the pass that
    // follows queues the reply on pipe 1.
    delayed_.push_back({vk::kernel::Now100ns() + (uint64_t)delay_ms_ * 10000, 1, std::move(bytes)});
    return;
  }
  engines_[1].outbound.emplace_back(std::move(bytes), 0);
}

void TargetChip::Bootloader(const std::vector<uint8_t>& request) {
  BmiRequest r;
  r.length = (uint32_t)request.size();
  for (size_t i = 0; i + 4 <= request.size(); i += 4) r.words.push_back(Le32(&request[i]));
  // Fewer than 4 bytes hold no command and are not recorded either.
  if (r.words.empty()) return;
  r.command = r.words[0];
  bmi_requests_.push_back(r);
  // Tested after the request is recorded, so the write with which the chip vanished still appears
  // in BmiRequests.
  if (r.command == 3 && Vanishes()) return;
  // Missing words read as 0, so a read request cut short before its length is treated as length 0
  // and gets no answer.
  auto word = [&](size_t i) { return i < r.words.size() ? r.words[i] : 0u; };
  auto data = [&](size_t at, uint32_t len) {
    // The length is cut to what was sent: a request of 20 bytes that claims 100 from byte 12 gives
    // 8.
    size_t end = at + len < request.size() ? at + len : request.size();
    return at < end ? std::vector<uint8_t>(request.begin() + (ptrdiff_t)at, request.begin() + (ptrdiff_t)end)
                    : std::vector<uint8_t>();
  };
  auto store = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
    // Addresses below kDramBase go to image memory. From kDramBase up, bytes that would run past
    // the end of target memory are dropped.
    if (address >= kDramBase && address - kDramBase + bytes.size() <= dram_.size()) {
      std::memcpy(&dram_[address - kDramBase], bytes.data(), bytes.size());
      DramWritten(address - kDramBase, bytes.size());
    } else if (address < kDramBase && !bytes.empty()) {
      StoreImage(address, bytes.data(), bytes.size());
    }
  };
  std::vector<uint8_t> answer;
  switch (r.command) {
    case 1:  // done: the firmware starts
      bmi_done_ = true;
      // The boot handler is called at the end of the current pass; the request itself gets no
      // answer.
      boot_pending_ = true;
      break;
    case 2: {  // read memory
      uint32_t address = word(1), len = word(2);
      if (len == 0 || len > 256) break;
      answer.resize(len);
      if (address >= kDramBase && address - kDramBase + len <= dram_.size()) {
        // Target memory is tried first, then the image, then the registers, where unknown ones
        // read as 0.
        std::memcpy(answer.data(), &dram_[address - kDramBase], len);
      } else if (LoadImage(address, answer.data(), len)) {
      } else {
        for (uint32_t i = 0; i < len; i++) {
          auto it = regs_.find((address + i) & ~3u);
          answer[i] = it != regs_.end() ? (uint8_t)(it->second >> (8 * ((address + i) & 3))) : 0;
        }
      }
      Respond(std::move(answer));
      break;
    }
    case 3:  // write memory
      store(word(1), data(12, word(2)));
      break;
    case 4:  // execute
      executed_.emplace_back(word(1), word(2));
      // The function is not run: the call is noted in executed_ and the preset result is returned
      // whatever the arguments.
      PutLe32(answer, execute_result);
      Respond(std::move(answer));
      break;
    case 6: {  // read SoC register
      auto it = regs_.find(word(1));
      PutLe32(answer, it != regs_.end() ? it->second : 0);
      Respond(std::move(answer));
      break;
    }
    case 7:  // write SoC register
      regs_[word(1)] = word(2);
      break;
    case 8:  // target information
      // The leading 12 equals the size in bytes of this three-word answer.
      PutLe32(answer, 12);
      PutLe32(answer, config_.target_version);
      PutLe32(answer, config_.target_type);
      Respond(std::move(answer));
      break;
    case 13:  // LZ stream start
      lz_address_ = word(1);
      // Address 0 closes the stream, and data that follows is ignored until another start.
      lz_open_ = lz_address_ != 0;
      break;
    case 14: {  // LZ data (uncompressed)
      std::vector<uint8_t> bytes = data(8, word(1));
      if (lz_open_) {
        store(lz_address_, bytes);
        // Advances by the bytes received, so a stream at 0x1000 continues at 0x1100 after 256
        // bytes.
        lz_address_ += (uint32_t)bytes.size();
      }
      break;
    }
    case 17: {  // signed stream: header (non-zero address) or trailer (0); kept aside
      uint32_t address = word(1);
      std::vector<uint8_t> bytes = data(12, word(2));
      // Chunks sent in a row with the same address form one stream; a change of address starts a
      // new entry.
      if (!sign_streams_.empty() && sign_streams_.back().address == address) {
        sign_streams_.back().bytes.insert(sign_streams_.back().bytes.end(), bytes.begin(), bytes.end());
      } else {
        sign_streams_.push_back({address, bytes});
      }
      break;
    }
    case 5:  // set application start
      app_start_ = word(1);
      break;
    default:  // anything unknown: recorded only
      break;
  }
}

void TargetChip::SetGone(bool gone) {
  std::lock_guard<std::mutex> lk(lock_);
  gone_ = gone;
}
void TargetChip::VanishAfterWrites(uint32_t count) {
  std::lock_guard<std::mutex> lk(lock_);
  vanish_after_writes_ = count;
}

// Counts one write into target memory; true when the chip leaves the bus with it (the write is not done).
bool TargetChip::Vanishes() {
  // With a count of 3, two writes go through and the chip leaves with the third. 0 means not armed
  // and is tested first, so the counter does not wrap.
  if (vanish_after_writes_ == 0 || --vanish_after_writes_ != 0) return false;
  gone_ = true;
  return true;
}
void TargetChip::WithholdResponses(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_ = on;
}
void TargetChip::DelayResponsesMs(uint32_t ms) {
  std::lock_guard<std::mutex> lk(lock_);
  delay_ms_ = ms;
}
void TargetChip::CorruptSourceReadIndex(uint32_t engine, uint32_t value, uint32_t reads) {
  std::lock_guard<std::mutex> lk(lock_);
  // The mask keeps the index within the eight engines, so 9 would mean engine 1.
  engines_[engine & 7].corrupt = true;
  engines_[engine & 7].corrupt_value = value;
  engines_[engine & 7].corrupt_reads = reads;
}
void TargetChip::ReportByteCount(uint32_t engine, uint32_t count, uint32_t times) {
  std::lock_guard<std::mutex> lk(lock_);
  engines_[engine & 7].reported_count = count;
  engines_[engine & 7].reported_times = times;
}
void TargetChip::ClearCorruption() {
  std::lock_guard<std::mutex> lk(lock_);
  for (Engine& e : engines_) {
    e.corrupt = false;
    e.reported_times = 0;
  }
}
void TargetChip::SetAsleep(bool asleep) {
  std::lock_guard<std::mutex> lk(lock_);
  asleep_ = asleep;
}

void TargetChip::SetUnwakeable(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  unwakeable_ = on;
}

void TargetChip::SetPoweredDown(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  powered_down_ = on;
}

void TargetChip::SendToHost(uint32_t pipe, const std::vector<uint8_t>& bytes, uint32_t transfer_id) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Only queued here; the message stays until the host has posted a buffer on that pipe.
    engines_[pipe & 7].outbound.emplace_back(bytes, transfer_id);
  }
  Doorbell();
}

void TargetChip::SetInterruptHandler(std::function<void(uint32_t)> handler) {
  std::lock_guard<std::mutex> lk(irq_lock_);
  on_interrupt_ = std::move(handler);
}

void TargetChip::SetBootHandler(std::function<void(const BootImage&)> handler) {
  std::lock_guard<std::mutex> lk(irq_lock_);
  on_boot_ = std::move(handler);
}

void TargetChip::SetResetHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lk(irq_lock_);
  on_reset_ = std::move(handler);
}

void TargetChip::SetResetStuck(bool assert_stuck, bool release_stuck) {
  std::lock_guard<std::mutex> lk(lock_);
  // With the first flag the reset state never shows after a hold; with the second it stays after
  // the release, which also keeps the firmware indicator down.
  assert_stuck_ = assert_stuck;
  release_stuck_ = release_stuck;
}

std::vector<SignStream> TargetChip::SignStreams() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return sign_streams_;
}

std::vector<std::pair<uint32_t, uint32_t>> TargetChip::Executed() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return executed_;
}

uint32_t TargetChip::app_start() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return app_start_;
}

uint32_t TargetChip::cold_resets() {
  std::lock_guard<std::mutex> lk(lock_);
  // Brings the reset up to date first, so one whose time has run out without a register access is
  // counted.
  UpdateReset(vk::kernel::Now100ns());
  return cold_resets_;
}

std::vector<uint8_t> TargetChip::ImageMemory(uint32_t address, size_t length) {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<uint8_t> out(length);
  // An empty result means that no single segment holds the whole range.
  if (!LoadImage(address, out.data(), length)) out.clear();
  return out;
}

// Image memory: written segments by start address; a write that starts inside or right after a segment extends it.
void TargetChip::StoreImage(uint32_t address, const uint8_t* data, size_t length) {
  for (auto& [start, bytes] : image_) {
    // With 16 bytes stored at 0x1000, a write at 0x1010 extends that segment and one at 0x1011
    // starts another. Neighbouring segments are not joined afterwards.
    if (address >= start && address <= start + bytes.size()) {
      size_t at = address - start;
      if (bytes.size() < at + length) bytes.resize(at + length);
      std::memcpy(bytes.data() + at, data, length);
      return;
    }
  }
  image_[address].assign(data, data + length);
}

bool TargetChip::LoadImage(uint32_t address, uint8_t* out, size_t length) {
  for (auto& [start, bytes] : image_) {
    // The range must lie within one segment; a range spread over two is not found, even if they
    // touch.
    if (address >= start && address + length <= start + bytes.size()) {
      std::memcpy(out, bytes.data() + (address - start), length);
      return true;
    }
  }
  return false;
}

// Segment lists found at the start of the image are applied to memory; the start address they set is taken.
void TargetChip::ApplySegments(std::vector<uint8_t>& bytes, uint32_t* start) {
  size_t at = 0;
  bool any = false;
  // A list starts with the marker and a zero word, and another list may follow directly. Its
  // entries are an address, a length and that many bytes.
  while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "SGMT", 4) == 0 && Le32(&bytes[at + 4]) == 0) {
    any = true;
    at += 8;
    while (at + 8 <= bytes.size()) {
      uint32_t address = Le32(&bytes[at]), len = Le32(&bytes[at + 4]);
      at += 8;
      // This length ends the list. The one tested next carries no data either: its address is the
      // start address.
      if (len == 0xFFFFFFFFu) break;
      if (len == 0xFFFFFFFDu) {
        *start = address;
        continue;
      }
      // An entry longer than what is left ends the whole work; the segments before it stay
      // applied.
      if (len > bytes.size() - at) return;
      // WriteAddress knows target memory by bit 20, so kDramBase + 0x200 is passed as 0x100200.
      WriteAddress(address >= kDramBase ? (0x100000u | (address - kDramBase)) : address, &bytes[at], len);
      at += len;
    }
  }
  (void)any;
}

BootImage TargetChip::TakeBootImage() {
  BootImage boot;
  boot.address = app_start_ != 0 ? app_start_ : kImageAddress;
  auto read_from = [&](uint32_t address) {
    std::vector<uint8_t> out;
    if (address >= kDramBase && address - kDramBase < dram_.size()) {
      // The length of the image is not known here, so the copy runs to the end of target memory,
      // or below to the end of the segment.
      out.assign(dram_.begin() + (address - kDramBase), dram_.end());
    } else {
      for (auto& [start, bytes] : image_) {
        if (address >= start && address < start + bytes.size()) {
          out.assign(bytes.begin() + (address - start), bytes.end());
        }
      }
    }
    return out;
  };
  boot.bytes = read_from(boot.address);
  uint32_t start = 0;
  ApplySegments(boot.bytes, &start);
  // Read again only after the segments are in memory, because they may have put the code at the
  // new start address.
  if (start != 0) {
    boot.address = start;
    boot.bytes = read_from(start);
  }
  return boot;
}

std::vector<uint8_t> TargetChip::PciConfigSpace() const {
  std::vector<uint8_t> c(256, 0);
  auto put16 = [&](size_t at, uint16_t v) { c[at] = (uint8_t)v, c[at + 1] = (uint8_t)(v >> 8); };
  put16(0, config_.vendor_id);
  put16(2, config_.device_id);
  put16(4, 0x0002);                      // memory space on; the driver turns bus mastering on
  put16(6, config_.pcie_capability ? 0x0010 : 0x0000);  // capability list
  c[8] = config_.revision;
  c[0x0B] = 0x02;                        // network controller
  put16(44, config_.subsystem_vendor_id);
  put16(46, config_.subsystem_id);
  if (config_.pcie_capability) {
    // The capabilities form a chain of id and next offset: 0x34 points to 0x40, which leads to
    // 0x50 and then 0x60, where a next offset of 0 ends it.
    c[0x34] = 0x40;
    c[0x40] = 0x01, c[0x41] = 0x50;      // power management
    c[0x50] = 0x05, c[0x51] = 0x60;      // message-signalled interrupts
    c[0x60] = 0x10, c[0x61] = 0x00;      // PCI Express
    c[0x60 + 0x10] = config_.link_control;
  }
  // A shorter configured length cuts the space; a longer one still gives 256 bytes.
  c.resize(config_.config_space_length < 256 ? config_.config_space_length : 256);
  return c;
}

void TargetChip::BootFirmware(const std::vector<uint8_t>& first) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Skips the bootloader without setting boot_pending_, so the boot handler is not called; the
    // first message goes out on pipe 1.
    bmi_done_ = true;
    if (!first.empty()) engines_[1].outbound.emplace_back(first, 0);
  }
  Doorbell();
}

void TargetChip::SetEcho(uint32_t from_pipe, uint32_t to_pipe) {
  std::lock_guard<std::mutex> lk(lock_);
  echo_from_ = from_pipe;
  echo_to_ = to_pipe;
}

std::vector<ChipTransfer> TargetChip::Transfers() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return transfers_;
}

size_t TargetChip::TransferCount() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return transfers_.size();
}

void TargetChip::ClearTransfers() {
  // Does not flush, so work still under way can add records after the clearing.
  std::lock_guard<std::mutex> lk(lock_);
  transfers_.clear();
  bmi_requests_.clear();
}

std::vector<BmiRequest> TargetChip::BmiRequests() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return bmi_requests_;
}

bool TargetChip::bmi_done() {
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return bmi_done_;
}

uint32_t TargetChip::SourceEntries(uint32_t engine) { return Register(Ctrl(engine & 7) + kSrSize) & 0xFFFFu; }
uint32_t TargetChip::DestinationEntries(uint32_t engine) { return Register(Ctrl(engine & 7) + kDrSize) & 0xFFFFu; }

void TargetChip::SetRecording(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  // Governs transfers only; bootloader requests are kept either way.
  recording_ = on;
}

}  // namespace vk::chip
