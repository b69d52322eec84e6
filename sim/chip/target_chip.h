// The simulated chip below the transport: a register window with the register tables of its chip type, target
// memory with the host-interest area, eight copy-engine models that reach host memory only through bus addresses,
// the diagnostic engine and a bootloader that answers every BMI message. It runs on its own kernel thread, woken
// by doorbell writes (engine write indexes), and never calls into the host on the writer's thread.
//
// Where the transport leaves the target's behaviour open, the chip does the simplest thing a real target would:
// - It is awake: RTC state reads "on" (3) whatever the wake register holds; with SetAsleep it reads 1 until the
//   host writes the wake value (and for ever with SetUnwakeable); with SetPoweredDown it reads 0.
// - The firmware indicator reads "initialised" (bit 1) from the start.
// - Cold reset: setting bit 0 of the SoC global reset register shows the RTC cold-reset mask in RTC state
//   `reset_assert_ms` later and clears the firmware indicator; clearing the bit removes the mask
//   `reset_release_ms` later, restarts the bootloader (memory written by it, the sign streams, the start address
//   and a running firmware are forgotten) and sets the indicator's initialised bit `firmware_ready_ms` after that.
//   The warm-reset enable register (0x3800C) reads 0x200 until the host writes it, and again after each cold reset;
//   the cold reset also clears the PCIe interrupt cause and enable registers.
// - PCIe interrupts: an engine completion whose copy-complete interrupt is enabled sets its cause bit (bit 11 + n),
//   a firmware event bit 10. With a line interrupt (`msi_vectors` 0) the line is raised while cause AND the PCIe
//   interrupt enable register is non-zero, after each pass that set a cause bit and after each write of the enable
//   register; the clear register is write-1-to-clear. With message-signalled interrupts the PCIe enable register is
//   not consulted: 8 vectors give vector n + 1 for engine n and vector 0 for firmware events; with fewer vectors an
//   engine uses vector (n + 1) mod count.
// - The interrupt output is called on the chip's own thread, never on the thread that wrote a register.
// - A host read of any register first waits until the chip has handled every doorbell written before it (a fast
//   target: completions are visible to the next index read). Responses held back by a knob are not waited for.
// - Engine addresses of the diagnostic engine (below the 2-GB bus base): bit 20 set selects DRAM, the target
//   address being 0x400000 plus the low 20 bits; bit 20 clear selects the register space at the low 20 bits.
//   Bus addresses at or above 0x80000000 are host memory.
// - An engine's ring is disabled while its size or base register holds 0: the host writing 0 there stops the
//   engine's DMA on that ring once the transfer in hand is done (a pass of the chip's thread ends before any later
//   register access is handled), and the size reads back 0 from then on. A disabled ring is neither read nor
//   written; transfers for the host wait in the engine until a ring is programmed again.
// - A transfer on a destination ring is written only into a posted buffer and never beyond the largest transfer
//   the host gave the engine's pipe; the byte count is written after the data.
// - Engine interrupts: after a completion the engine's status bit and its bit in the wrapper summary are set, and
//   the interrupt line is raised when the engine's copy-complete interrupt is enabled. Acknowledging the status
//   clears the summary bit. The PCIe interrupt enable register is not consulted (nothing programs it yet).
// - Bootloader: Read memory serves up to 256 bytes, Write memory stores the data, Execute answers
//   `execute_result`, Read SoC register answers the register file, Get target info answers {12, version, type},
//   LZ stream start opens (0 closes) a stream that LZ data appends to uncompressed, Signed stream start records
//   its data as a sign stream of its address (header at a non-zero address, trailer at 0) without storing it.
//   Memory writes below DRAM go to the bootloader's image memory (0x1234 and up), not to registers; Set app start
//   and Execute are recorded. After Done the bootloader stops answering; transfers then go to `on_transfer`, and
//   `on_boot` is handed the image to start: the bytes at the start address (or at 0x1234 without one), after any
//   segment lists ("SGMT") found there were applied to memory.
#pragma once

#include <ctime>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"

struct target_register_table;
struct host_register_table;

namespace vk::chip {

struct TargetChipConfig {
  uint16_t device_id = 0x3E;
  uint8_t revision = 0x32;
  uint32_t target_version = 0x5020000;
  uint32_t target_type = 13;
  uint32_t chip_id = (13u << 18) | (2u << 8);  // version 13, revision 2
  uint32_t dram_size = 0xA8000;                // DRAM at 0x400000
  uint32_t msi_vectors = 0;                    // 0: line interrupt
  uint32_t reset_assert_ms = 2;
  uint32_t reset_release_ms = 2;
  uint32_t firmware_ready_ms = 5;
  // PCI configuration space.
  uint16_t vendor_id = 0x7731;
  uint16_t subsystem_vendor_id = 0x7731;
  uint16_t subsystem_id = 0x0001;
  bool pcie_capability = true;
  uint8_t link_control = 0x43;
  uint32_t config_space_length = 256;
};

// What the bootloader started the firmware with.
struct BootImage {
  uint32_t address = 0;            // the start address (0x1234 when none was set)
  std::vector<uint8_t> bytes;      // from the start address to the end of what was written there
};

// A sign stream the bootloader received (BMI 17): the header at the target address, the trailer at address 0.
struct SignStream {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};

// One transfer that crossed the engines, with what it means.
struct ChipTransfer {
  uint32_t pipe = 0;
  bool to_target = true;
  uint32_t transfer_id = 0;
  std::vector<uint8_t> bytes;
  std::string meaning;  // "bmi read memory", "diag read", "diag write", "htc", "echo"...
};

// A BMI request as the bootloader decoded it.
struct BmiRequest {
  uint32_t command = 0;
  std::vector<uint32_t> words;  // every word of the request, the command first
  uint32_t length = 0;          // bytes of the request
};

class TargetChip {
 public:
  static constexpr uint32_t kDramBase = 0x400000;
  static constexpr uint32_t kHostInterest = 0x400800;
  static constexpr uint32_t kPcieStateRecord = 0x401000;
  static constexpr uint32_t kPipeConfigArea = 0x401100;
  static constexpr uint32_t kServiceMapArea = 0x401200;
  static constexpr uint32_t kWindowBytes = 0x400000;
  // The register window shows DRAM from this offset on (target address = offset + 0x300000), for reads.
  static constexpr uint32_t kMmioDramWindow = 0x100000;
  static constexpr uint32_t kBoardDataAddress = 0x4A0000;  // host-interest item 0x54
  static constexpr uint32_t kImageAddress = 0x1234;

  explicit TargetChip(const TargetChipConfig& config = {});
  ~TargetChip();
  TargetChip(const TargetChip&) = delete;
  TargetChip& operator=(const TargetChip&) = delete;

  // The mapped register base a driver is handed.
  volatile ULONG* mem() const { return mem_; }
  const TargetChipConfig& config() const { return config_; }
  // Host and target register-table types of the chip (by device id and revision).
  uint32_t host_table() const { return host_table_; }
  uint32_t target_table() const { return target_table_; }

  // ----- Target memory and registers (the chip's side; no doorbell) ----------------------------------------------
  void WriteTarget(uint32_t address, const void* data, size_t length);
  std::vector<uint8_t> ReadTarget(uint32_t address, size_t length);
  uint32_t ReadTarget32(uint32_t address);
  void WriteTarget32(uint32_t address, uint32_t value);
  uint32_t Register(uint32_t offset);
  void SetRegister(uint32_t offset, uint32_t value);

  // ----- Knobs ---------------------------------------------------------------------------------------------------
  void SetGone(bool gone);                       // every register reads all ones, writes are dropped
  // The chip is pulled out at the count-th write into its memory from now (bootloader writes and diagnostic-engine
  // writes; 0: never): that write is not done and the chip is gone (SetGone) from then on.
  void VanishAfterWrites(uint32_t count);
  void WithholdResponses(bool on);               // bootloader answers are dropped
  void DelayResponsesMs(uint32_t ms);            // answers go out this much later (simulated time)
  // The engine's source read index reads `value`: for the next `reads` reads, or until cleared (0).
  void CorruptSourceReadIndex(uint32_t engine, uint32_t value, uint32_t reads = 0);
  // The next `times` completions on the engine's destination ring report `count` bytes, whatever was written.
  void ReportByteCount(uint32_t engine, uint32_t count, uint32_t times);
  void ClearCorruption();
  void SetAsleep(bool asleep);       // RTC state reads "sleeping" until the wake register is written
  // With SetAsleep: the wake register no longer wakes it, and only the PCIe local registers (RTC state, wake,
  // global reset) answer: every other register reads all ones and takes no writes.
  void SetUnwakeable(bool on);
  void SetPoweredDown(bool on);      // RTC state reads 0 (neither on nor sleeping) whatever the wake register holds
  // The cold reset never shows in RTC state (assert) or never leaves it (release).
  void SetResetStuck(bool assert_stuck, bool release_stuck);
  uint32_t execute_result = 0;

  // ----- Target to host ------------------------------------------------------------------------------------------
  // Queues a transfer on a pipe's destination ring (sent as soon as a buffer is posted).
  void SendToHost(uint32_t pipe, const std::vector<uint8_t>& bytes, uint32_t transfer_id = 0);
  // Ends the bootloader phase as BMI Done would (the firmware then runs), and queues `first` on pipe 1.
  void BootFirmware(const std::vector<uint8_t>& first);
  // Every host transfer on `from_pipe` comes back on `to_pipe` (0xFF: off).
  void SetEcho(uint32_t from_pipe, uint32_t to_pipe);
  // Called on the chip's thread for each host transfer after the bootloader phase (not for echoed ones).
  std::function<void(const ChipTransfer&)> on_transfer;
  // Called on the chip's thread when it raises its interrupt line (vector 0) or a message vector (null: none).
  void SetInterruptHandler(std::function<void(uint32_t vector)> handler);
  // Called on the chip's thread after Done with the image to run (null: none).
  void SetBootHandler(std::function<void(const BootImage&)> handler);
  // Called on the chip's thread when a cold reset stops whatever firmware runs (null: none).
  void SetResetHandler(std::function<void()> handler);
  // Raises a firmware event (firmware indicator bit 0 and its interrupt), as an asserting firmware would.
  void RaiseFirmwareEvent();
  // The PCI configuration space the chip answers with (the platform keeps its own copy once plugged in).
  std::vector<uint8_t> PciConfigSpace() const;

  // ----- Observations --------------------------------------------------------------------------------------------
  std::vector<ChipTransfer> Transfers();
  size_t TransferCount();
  void ClearTransfers();
  std::vector<BmiRequest> BmiRequests();
  bool bmi_done();
  std::vector<SignStream> SignStreams();
  // (address, parameter) of every Execute, in order; the last Set app start address (0 when none).
  std::vector<std::pair<uint32_t, uint32_t>> Executed();
  uint32_t app_start();
  // The bootloader's image memory at an address below DRAM (empty when nothing was written there).
  std::vector<uint8_t> ImageMemory(uint32_t address, size_t length);
  // Cold resets the host completed (assert and release), and register accesses the host made.
  uint32_t cold_resets();
  uint64_t register_accesses() const { return (uint64_t)__atomic_load_n(&accesses_, __ATOMIC_SEQ_CST); }
  // CPU time the chip's thread (and so the firmware running on it) has used, in nanoseconds.
  uint64_t thread_cpu_ns() const;
  // Doorbells the host wrote and interrupts the chip raised.
  uint64_t doorbells();
  uint64_t interrupts() const { return (uint64_t)__atomic_load_n(&interrupts_, __ATOMIC_SEQ_CST); }
  // Blocks until the chip has handled every doorbell written so far.
  void Flush();
  // Largest transfer the host programmed for an engine (control 1), and the entries of its rings.
  uint32_t SourceEntries(uint32_t engine);
  uint32_t DestinationEntries(uint32_t engine);
  // Keep records of transfers (off for benchmarks).
  void SetRecording(bool on);
  // Host register accesses made while no keep-awake vote held the target awake (the wake register reads "sleep
  // allowed"), by offset; the host's own PCIe local block (wake and RTC state) is not counted.
  std::vector<uint32_t> UnvotedAccesses();
  void ClearUnvotedAccesses();

  // ----- One chip for many runs ------------------------------------------------------------------------------------
  // Checkpoint keeps the chip's registers, memory, bootloader state and records; Rewind puts them back, so that a
  // world that keeps one chip (and the host that probed it) can start each run from the same chip. The copy
  // engines' positions are not kept, since the host keeps its own in step with them: call both only while the host
  // has no transfer in flight.
  void Checkpoint();
  void Rewind();

 private:
  struct Engine {
    uint32_t src_read = 0;   // source read index (the engine's)
    uint32_t dst_read = 0;   // destination read index
    uint32_t src_write = 0;  // host's source write index
    uint32_t dst_write = 0;  // host's destination write index
    std::vector<uint8_t> gather;  // bytes of a transfer whose descriptors are still gathering
    std::deque<std::pair<std::vector<uint8_t>, uint32_t>> outbound;  // to the host: bytes, transfer id
    bool corrupt = false;
    uint32_t corrupt_value = 0;
    uint32_t corrupt_reads = 0;  // reads left; 0 while corrupt means until cleared
    uint32_t reported_count = 0;
    uint32_t reported_times = 0;
  };
  struct Delayed {
    uint64_t due100ns;
    uint32_t pipe;
    std::vector<uint8_t> bytes;
  };

  static void ThreadMain(PVOID context);
  void Run();
  uint32_t ReadReg(uint32_t offset);
  bool Unreachable(uint32_t offset) const;
  bool Vanishes();
  void WriteReg(uint32_t offset, uint32_t value);
  void Doorbell();
  void Pass();
  void ServiceSource(uint32_t id);
  void ServiceDestination(uint32_t id);
  void ServiceDiagnostic();
  void Deliver(uint32_t pipe, std::vector<uint8_t> bytes, uint32_t id);
  void Bootloader(const std::vector<uint8_t>& request);
  void StoreImage(uint32_t address, const uint8_t* data, size_t length);
  bool LoadImage(uint32_t address, uint8_t* out, size_t length);
  BootImage TakeBootImage();
  void ApplySegments(std::vector<uint8_t>& bytes, uint32_t* start);
  void ResetState();
  void UpdateReset(uint64_t now);
  void Cause(uint32_t bits, uint32_t vector);
  void Respond(std::vector<uint8_t> bytes);
  void RaiseEngine(uint32_t id);
  bool ReadAddress(uint32_t address, void* out, size_t length);
  bool WriteAddress(uint32_t address, const void* data, size_t length);
  void Record(ChipTransfer transfer);
  void NoteAccess(uint32_t offset);
  // The byte count a completion reports (a ReportByteCount override while one is left).
  static uint32_t Reported(Engine& e, uint32_t count);
  uint32_t Ctrl(uint32_t engine) const;
  int EngineOfCtrl(uint32_t offset, uint32_t* reg) const;

  TargetChipConfig config_;
  uint32_t host_table_ = 0, target_table_ = 0;
  const ::target_register_table* target_regs_ = nullptr;  // the layouts of those tables (null when unknown)
  const ::host_register_table* host_regs_ = nullptr;
  volatile ULONG* mem_ = nullptr;
  std::mutex lock_;  // registers, memory, engines, records
  std::map<uint32_t, uint32_t> regs_;
  std::vector<uint8_t> dram_;
  // Pages of dram_ written since the last Checkpoint (Rewind puts back only those).
  static constexpr size_t kDramPage = 4096;
  std::vector<uint8_t> dram_dirty_;
  void DramWritten(size_t offset, size_t length);
  Engine engines_[8];
  std::vector<Delayed> delayed_;
  std::vector<ChipTransfer> transfers_;
  std::vector<BmiRequest> bmi_requests_;
  std::vector<uint32_t> unvoted_;
  bool recording_ = true;
  std::atomic<bool> gone_{false};  // read without the lock on the register path
  uint32_t vanish_after_writes_ = 0;
  bool withhold_ = false;
  bool asleep_ = false;
  bool unwakeable_ = false;
  bool powered_down_ = false;
  uint32_t delay_ms_ = 0;
  uint32_t echo_from_ = 0xFF, echo_to_ = 0xFF;
  bool bmi_done_ = false;
  uint32_t lz_address_ = 0;
  bool lz_open_ = false;
  std::vector<uint32_t> raised_;  // vectors to raise after this pass
  bool enable_written_ = false;
  std::mutex irq_lock_;
  std::function<void(uint32_t)> on_interrupt_;
  std::function<void(const BootImage&)> on_boot_;
  std::function<void()> on_reset_;
  bool boot_pending_ = false;
  bool reset_pending_ = false;
  // Bootloader state beside memory.
  std::map<uint32_t, std::vector<uint8_t>> image_;  // start address -> bytes
  std::vector<SignStream> sign_streams_;
  std::vector<std::pair<uint32_t, uint32_t>> executed_;
  uint32_t app_start_ = 0;
  // Cold reset.
  bool reset_held_ = false;
  uint64_t reset_asserted_at_ = 0, reset_released_at_ = 0;
  bool mask_shown_ = false, released_ = true;
  bool assert_stuck_ = false, release_stuck_ = false;
  uint32_t cold_resets_ = 0;
  volatile LONG64 accesses_ = 0;
  // What Checkpoint kept.
  struct Saved {
    std::map<uint32_t, uint32_t> regs;
    std::vector<uint8_t> dram;
    bool bmi_done = false;
    uint32_t lz_address = 0;
    bool lz_open = false;
    std::map<uint32_t, std::vector<uint8_t>> image;
    std::vector<SignStream> sign_streams;
    std::vector<std::pair<uint32_t, uint32_t>> executed;
    uint32_t app_start = 0;
    size_t transfers = 0, bmi_requests = 0, unvoted = 0;
  } saved_;

  // Doorbells and the chip's thread.
  std::mutex seq_lock_;
  vk::kernel::Condition seq_cv_;  // waited on by threads that take part in simulated time
  uint64_t rung_ = 0;       // doorbells written
  uint64_t handled_ = 0;    // doorbells handled
  uint64_t interrupts_ = 0;
  KEVENT wake_;
  PKTHREAD thread_ = nullptr;
  volatile LONG stop_ = 0;
  void* chip_thread_id_ = nullptr;
  clockid_t cpu_clock_ = 0;
  volatile LONG cpu_clock_set_ = 0;
};

}  // namespace vk::chip
