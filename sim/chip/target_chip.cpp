// The simulated chip: register window, target memory, copy-engine models, diagnostic engine and bootloader.
#include "sim/chip/target_chip.h"

#include <cstring>

#include "platform/dma/sim_dma.h"
#include "platform/dma/sim_register_window.h"
#include "platform/kernel/sim_control.h"
#include "sim/chip/sim_support.h"
#include "transport/reg_tables.h"

namespace vk::chip {

namespace {

constexpr uint32_t kDiagEngine = 7;
constexpr uint32_t kDefaultLargestTransfer = 2048;
// Engine register offsets (the same in every table).
constexpr uint32_t kSrBase = 0x00, kSrSize = 0x04, kDrBase = 0x08, kDrSize = 0x0C, kHostIe = 0x2C,
                   kHostIs = 0x30, kSrWrite = 0x3C, kDrWrite = 0x40, kSrRead = 0x44, kDrRead = 0x48;

uint32_t Le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// The register-table pair of a PCI device id and revision (host, target), or 0s for a chip without tables.
void ChipTables(uint16_t device, uint8_t revision, uint32_t* host, uint32_t* target) {
  *host = *target = 0;
  if (device == 0x42) {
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

TargetChip::TargetChip(const TargetChipConfig& config) : config_(config), dram_(config.dram_size) {
  ChipTables(config.device_id, config.revision, &host_table_, &target_table_);
  const target_register_table* t = hif_target_reg_table_of(target_table_);
  const host_register_table* h = hif_host_reg_table_of(host_table_);
  if (t != nullptr) regs_[t->w[TGT_FW_INDICATOR_ADDRESS]] = h != nullptr ? h->w[HST_FW_IND_INITIALIZED] : 0x2;
  WriteTarget32(kHostInterest + 0xF8, kPcieStateRecord);
  WriteTarget32(kPcieStateRecord + 0, kPipeConfigArea);
  WriteTarget32(kPcieStateRecord + 4, kServiceMapArea);
  mem_ = vk::dma::MapRegisterWindow(
      kWindowBytes, [this](uint32_t offset) { return ReadReg(offset); },
      [this](uint32_t offset, uint32_t value) { WriteReg(offset, value); });
  KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
  thread_ = StartKernelThread(ThreadMain, this);
}

TargetChip::~TargetChip() {
  InterlockedExchange(&stop_, 1);
  KeSetEvent(&wake_, 0, FALSE);
  JoinKernelThread(thread_);
  vk::dma::UnmapRegisterWindow(mem_);
}

void TargetChip::ThreadMain(PVOID context) { ((TargetChip*)context)->Run(); }

void TargetChip::Run() {
  chip_thread_id_ = (void*)PsGetCurrentThread();
  while (ReadAcquire(&stop_) == 0) {
    LARGE_INTEGER timeout;
    PLARGE_INTEGER wait = nullptr;
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (!delayed_.empty()) {
        uint64_t due = delayed_.front().due100ns;
        for (const Delayed& d : delayed_) due = d.due100ns < due ? d.due100ns : due;
        uint64_t now = vk::kernel::Now100ns();
        timeout.QuadPart = -(LONGLONG)(due > now ? due - now : 1);
        wait = &timeout;
      }
    }
    KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, wait);
    if (ReadAcquire(&stop_) != 0) break;
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lk(seq_lock_);
      seen = rung_;
    }
    Pass();
    {
      std::lock_guard<std::mutex> lk(seq_lock_);
      handled_ = seen;
    }
    seq_cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lk(seq_lock_);
    handled_ = ~0ull;
  }
  seq_cv_.notify_all();
}

void TargetChip::Doorbell() {
  {
    std::lock_guard<std::mutex> lk(seq_lock_);
    rung_++;
  }
  KeSetEvent(&wake_, 0, FALSE);
}

void TargetChip::Flush() {
  if ((void*)PsGetCurrentThread() == chip_thread_id_) return;
  std::unique_lock<std::mutex> lk(seq_lock_);
  uint64_t target = rung_;
  seq_cv_.wait(lk, [&] { return handled_ >= target; });
}

uint32_t TargetChip::Ctrl(uint32_t engine) const {
  const target_register_table* t = hif_target_reg_table_of(target_table_);
  if (t == nullptr) return 0;
  return t->w[TGT_CE0_BASE_ADDRESS] + engine * (t->w[TGT_CE1_BASE_ADDRESS] - t->w[TGT_CE0_BASE_ADDRESS]);
}

int TargetChip::EngineOfCtrl(uint32_t offset, uint32_t* reg) const {
  uint32_t base = Ctrl(0);
  if (base == 0 || offset < base || offset >= base + 8 * 0x400) return -1;
  *reg = (offset - base) % 0x400;
  return (int)((offset - base) / 0x400);
}

uint32_t TargetChip::ReadReg(uint32_t offset) {
  if (gone_) return 0xFFFFFFFFu;
  Flush();
  std::lock_guard<std::mutex> lk(lock_);
  if (gone_) return 0xFFFFFFFFu;
  const host_register_table* h = hif_host_reg_table_of(host_table_);
  const target_register_table* t = hif_target_reg_table_of(target_table_);
  uint32_t reg = 0;
  int id = EngineOfCtrl(offset, &reg);
  if (id >= 0) {
    Engine& e = engines_[id];
    switch (reg) {
      case kSrRead: return e.corrupt ? e.corrupt_value : e.src_read;
      case kDrRead: return e.dst_read;
      case kSrWrite: return e.src_write;
      case kDrWrite: return e.dst_write;
      default: break;
    }
  }
  if (h != nullptr && offset == h->w[HST_PCIE_LOCAL_BASE_ADDRESS] + h->w[HST_RTC_STATE_ADDRESS]) {
    uint32_t wake = regs_[h->w[HST_PCIE_LOCAL_BASE_ADDRESS] + h->w[HST_PCIE_SOC_WAKE_ADDRESS]];
    bool woken = (wake & h->w[HST_PCIE_SOC_WAKE_V_MASK]) && !unwakeable_;
    return asleep_ && !woken ? 1u : h->w[HST_RTC_STATE_V_ON];
  }
  if (t != nullptr && offset == (t->w[TGT_SOC_CHIP_ID_ADDRESS] | t->w[TGT_RTC_SOC_BASE_ADDRESS])) return config_.chip_id;
  auto it = regs_.find(offset);
  return it != regs_.end() ? it->second : 0;
}

void TargetChip::WriteReg(uint32_t offset, uint32_t value) {
  if (gone_) return;
  bool ring = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    uint32_t reg = 0;
    int id = EngineOfCtrl(offset, &reg);
    if (id >= 0 && reg == kSrWrite) {
      engines_[id].src_write = value;
      ring = true;
    } else if (id >= 0 && reg == kDrWrite) {
      engines_[id].dst_write = value;
      ring = true;
    } else if (id >= 0 && reg == kHostIs) {
      uint32_t& is = regs_[offset];
      is &= ~value;
      const target_register_table* t = hif_target_reg_table_of(target_table_);
      if (is == 0 && t != nullptr) regs_[t->w[TGT_CE_WRAPPER_BASE_ADDRESS]] &= ~(1u << (8 + id));
    } else {
      regs_[offset] = value;
    }
  }
  if (ring) Doorbell();
}

uint32_t TargetChip::Register(uint32_t offset) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = regs_.find(offset);
  return it != regs_.end() ? it->second : 0;
}

void TargetChip::SetRegister(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lk(lock_);
  regs_[offset] = value;
}

void TargetChip::WriteTarget(uint32_t address, const void* data, size_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  if (address >= kDramBase && address - kDramBase + length <= dram_.size()) {
    std::memcpy(&dram_[address - kDramBase], data, length);
    return;
  }
  auto* p = (const uint8_t*)data;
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
    if (off + length > dram_.size()) return false;
    std::memcpy(&dram_[off], data, length);
    return true;
  }
  auto* p = (const uint8_t*)data;
  for (size_t i = 0; i + 4 <= length; i += 4) regs_[(address & 0xFFFFFu) + (uint32_t)i] = Le32(p + i);
  return true;
}

void TargetChip::Record(ChipTransfer transfer) {
  if (recording_) transfers_.push_back(std::move(transfer));
}

void TargetChip::RaiseEngine(uint32_t id) {
  uint32_t ctrl = Ctrl(id);
  regs_[ctrl + kHostIs] |= 1u;
  const target_register_table* t = hif_target_reg_table_of(target_table_);
  if (t != nullptr) regs_[t->w[TGT_CE_WRAPPER_BASE_ADDRESS]] |= 1u << (8 + id);
  if (regs_[ctrl + kHostIe] & 1u) line_raised_ = true;
}

void TargetChip::Pass() {
  std::vector<ChipTransfer> for_callback;
  bool raise = false;
  {
    std::lock_guard<std::mutex> lk(lock_);
    uint64_t now = vk::kernel::Now100ns();
    for (size_t i = 0; i < delayed_.size();) {
      if (delayed_[i].due100ns <= now) {
        engines_[delayed_[i].pipe].outbound.emplace_back(std::move(delayed_[i].bytes), 0);
        delayed_.erase(delayed_.begin() + (ptrdiff_t)i);
      } else {
        i++;
      }
    }
    size_t before = transfers_.size();
    bool was_recording = recording_;
    recording_ = true;  // the callback list is built from the records of this pass
    for (uint32_t id = 0; id < 8; id++) {
      if (id == kDiagEngine) {
        ServiceDiagnostic();
      } else {
        ServiceSource(id);
      }
    }
    for (size_t i = before; i < transfers_.size(); i++) {
      if (transfers_[i].meaning == "htc") for_callback.push_back(transfers_[i]);
    }
    if (!was_recording) transfers_.resize(before);
    recording_ = was_recording;
    for (uint32_t id = 0; id < 8; id++) {
      if (id != kDiagEngine) ServiceDestination(id);
    }
    raise = line_raised_;
    line_raised_ = false;
  }
  if (on_transfer) {
    for (const ChipTransfer& t : for_callback) on_transfer(t);
  }
  if (raise) {
    std::lock_guard<std::mutex> lk(irq_lock_);
    if (on_interrupt_) on_interrupt_();
  }
}

void TargetChip::ServiceSource(uint32_t id) {
  uint32_t ctrl = Ctrl(id);
  uint32_t base = regs_[ctrl + kSrBase];
  uint32_t size = regs_[ctrl + kSrSize] & 0xFFFFu;
  if (base == 0 || size == 0 || (size & (size - 1)) != 0) return;
  Engine& e = engines_[id];
  uint32_t mask = size - 1;
  uint32_t write = e.src_write & mask;
  bool any = false;
  while ((e.src_read & mask) != write) {
    uint8_t desc[8];
    if (!vk::dma::Read(base + (e.src_read & mask) * 8, desc, 8)) break;
    uint32_t addr = Le32(desc), word1 = Le32(desc + 4);
    uint32_t n = word1 & 0xFFFFu;
    size_t at = e.gather.size();
    e.gather.resize(at + n);
    if (n != 0 && !vk::dma::Read(addr, &e.gather[at], n)) e.gather.resize(at);
    e.src_read = (e.src_read + 1) & mask;
    any = true;
    if (!(word1 & 0x10000u)) {
      std::vector<uint8_t> bytes;
      bytes.swap(e.gather);
      Deliver(id, std::move(bytes), (word1 >> 18) & 0x3FFFu);
    }
  }
  if (any) RaiseEngine(id);
}

void TargetChip::Deliver(uint32_t pipe, std::vector<uint8_t> bytes, uint32_t id) {
  if (!bmi_done_ && pipe == 0) {
    Record({pipe, true, id, bytes, "bmi"});
    Bootloader(bytes);
    return;
  }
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
  if (cfg + 24 <= dram_.size() && Le32(&dram_[cfg]) == id && Le32(&dram_[cfg + 12]) != 0) {
    largest = Le32(&dram_[cfg + 12]);
  }
  bool any = false;
  while (!e.outbound.empty() && (e.dst_read & mask) != (e.dst_write & mask)) {
    auto [bytes, xid] = std::move(e.outbound.front());
    e.outbound.pop_front();
    if (bytes.empty() || bytes.size() > largest || bytes.size() > 0xFFFFu) continue;
    uint32_t slot = base + (e.dst_read & mask) * 8;
    uint8_t desc[8];
    if (!vk::dma::Read(slot, desc, 8)) break;
    uint32_t addr = Le32(desc);
    if (!vk::dma::Write(addr, bytes.data(), bytes.size())) continue;  // never beyond a posted buffer
    uint32_t word1 = (uint32_t)bytes.size() | ((xid & 0x3FFFu) << 18);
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
  while ((e.src_read & smask) != (e.src_write & smask) && (e.dst_read & dmask) != (e.dst_write & dmask)) {
    uint8_t sdesc[8], ddesc[8];
    uint32_t dslot = dbase + (e.dst_read & dmask) * 8;
    if (!vk::dma::Read(sbase + (e.src_read & smask) * 8, sdesc, 8) || !vk::dma::Read(dslot, ddesc, 8)) break;
    uint32_t src = Le32(sdesc), n = Le32(sdesc + 4) & 0xFFFFu, dst = Le32(ddesc);
    std::vector<uint8_t> bytes(n);
    bool ok = ReadAddress(src, bytes.data(), n) && WriteAddress(dst, bytes.data(), n);
    uint32_t word1 = ok ? n : 0;
    vk::dma::Write(dslot + 4, &word1, 4);
    // A copy that fails (an address the chip does not have) consumes both descriptors but completes nothing:
    // the host sees its receive never finish.
    e.src_read = (e.src_read + 1) & smask;
    e.dst_read = (e.dst_read + 1) & dmask;
    any = true;
    const char* meaning = src >= vk::dma::kBusBase ? (dst >= vk::dma::kBusBase ? "diag host write" : "diag write")
                                                   : "diag read";
    if (recording_) Record({kDiagEngine, src >= vk::dma::kBusBase, src >= vk::dma::kBusBase ? dst : src,
                            std::move(bytes), meaning});
  }
  if (any) RaiseEngine(kDiagEngine);
}

void TargetChip::Respond(std::vector<uint8_t> bytes) {
  if (withhold_) {
    Record({1, false, 0, std::move(bytes), "withheld"});
    return;
  }
  if (delay_ms_ != 0) {
    delayed_.push_back({vk::kernel::Now100ns() + (uint64_t)delay_ms_ * 10000, 1, std::move(bytes)});
    return;
  }
  engines_[1].outbound.emplace_back(std::move(bytes), 0);
}

void TargetChip::Bootloader(const std::vector<uint8_t>& request) {
  BmiRequest r;
  r.length = (uint32_t)request.size();
  for (size_t i = 0; i + 4 <= request.size(); i += 4) r.words.push_back(Le32(&request[i]));
  if (r.words.empty()) return;
  r.command = r.words[0];
  bmi_requests_.push_back(r);
  auto word = [&](size_t i) { return i < r.words.size() ? r.words[i] : 0u; };
  auto data = [&](size_t at, uint32_t len) {
    size_t end = at + len < request.size() ? at + len : request.size();
    return at < end ? std::vector<uint8_t>(request.begin() + (ptrdiff_t)at, request.begin() + (ptrdiff_t)end)
                    : std::vector<uint8_t>();
  };
  auto store = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
    if (address >= kDramBase && address - kDramBase + bytes.size() <= dram_.size()) {
      std::memcpy(&dram_[address - kDramBase], bytes.data(), bytes.size());
    } else {
      for (size_t i = 0; i + 4 <= bytes.size(); i += 4) regs_[address + (uint32_t)i] = Le32(&bytes[i]);
    }
  };
  std::vector<uint8_t> answer;
  switch (r.command) {
    case 1:  // done
      bmi_done_ = true;
      break;
    case 2: {  // read memory
      uint32_t address = word(1), len = word(2);
      if (len == 0 || len > 256) break;
      answer.resize(len);
      if (address >= kDramBase && address - kDramBase + len <= dram_.size()) {
        std::memcpy(answer.data(), &dram_[address - kDramBase], len);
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
      PutLe32(answer, 12);
      PutLe32(answer, config_.target_version);
      PutLe32(answer, config_.target_type);
      Respond(std::move(answer));
      break;
    case 13:  // LZ stream start
      lz_address_ = word(1);
      lz_open_ = lz_address_ != 0;
      break;
    case 14: {  // LZ data (uncompressed)
      std::vector<uint8_t> bytes = data(8, word(1));
      if (lz_open_) {
        store(lz_address_, bytes);
        lz_address_ += (uint32_t)bytes.size();
      }
      break;
    }
    case 17: {  // signed stream
      uint32_t address = word(1);
      std::vector<uint8_t> bytes = data(12, word(2));
      if (address != 0) store(address + sign_stream_[address], bytes);
      sign_stream_[address] += (uint32_t)bytes.size();
      break;
    }
    default:  // 5 set application start, and anything unknown: recorded only
      break;
  }
}

void TargetChip::SetGone(bool gone) {
  std::lock_guard<std::mutex> lk(lock_);
  gone_ = gone;
}
void TargetChip::WithholdResponses(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  withhold_ = on;
}
void TargetChip::DelayResponsesMs(uint32_t ms) {
  std::lock_guard<std::mutex> lk(lock_);
  delay_ms_ = ms;
}
void TargetChip::CorruptSourceReadIndex(uint32_t engine, uint32_t value) {
  std::lock_guard<std::mutex> lk(lock_);
  engines_[engine & 7].corrupt = true;
  engines_[engine & 7].corrupt_value = value;
}
void TargetChip::ClearCorruption() {
  std::lock_guard<std::mutex> lk(lock_);
  for (Engine& e : engines_) e.corrupt = false;
}
void TargetChip::SetAsleep(bool asleep) {
  std::lock_guard<std::mutex> lk(lock_);
  asleep_ = asleep;
}

void TargetChip::SetUnwakeable(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  unwakeable_ = on;
}

void TargetChip::SendToHost(uint32_t pipe, const std::vector<uint8_t>& bytes, uint32_t transfer_id) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    engines_[pipe & 7].outbound.emplace_back(bytes, transfer_id);
  }
  Doorbell();
}

void TargetChip::SetInterruptHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lk(irq_lock_);
  on_interrupt_ = std::move(handler);
}

void TargetChip::BootFirmware(const std::vector<uint8_t>& first) {
  {
    std::lock_guard<std::mutex> lk(lock_);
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

void TargetChip::ClearTransfers() {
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
  recording_ = on;
}

}  // namespace vk::chip
