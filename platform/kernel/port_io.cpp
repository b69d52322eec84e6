// Port I/O stand-in: the legacy PCI configuration mechanism. A dword written to 0xCF8 selects a function's
// configuration dword (bit 31 enables); 0xCFC reads or writes it. Functions are placed by tests; anything else
// reads all ones, as an empty slot does. Other ports read all ones and take no writes.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

namespace {

constexpr uintptr_t kAddressPort = 0xCF8;
constexpr uintptr_t kDataPort = 0xCFC;
constexpr uint32_t kEnable = 0x80000000u;

struct State {
  std::mutex lock;
  uint32_t latch = 0;
  std::map<uint32_t, std::vector<uint8_t>> functions;  // function address (register bits clear) -> 256 bytes
  uint64_t accesses = 0;
};
State& S() {
  static State* s = new State();
  return *s;
}

// The selected function and register, or nothing when the latch is disabled or the slot is empty.
std::vector<uint8_t>* Selected(State& s, uint32_t* reg) {
  if (!(s.latch & kEnable)) return nullptr;
  auto it = s.functions.find(s.latch & 0xFFFFFF00u);
  if (it == s.functions.end()) return nullptr;
  *reg = s.latch & 0xFCu;
  return &it->second;
}

}  // namespace

ULONG READ_PORT_ULONG(PULONG Port) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.accesses++;
  uintptr_t port = (uintptr_t)Port;
  if (port == kAddressPort) return s.latch;
  uint32_t reg = 0;
  std::vector<uint8_t>* f = port == kDataPort ? Selected(s, &reg) : nullptr;
  if (f == nullptr) return 0xFFFFFFFFu;
  ULONG v;
  std::memcpy(&v, f->data() + reg, 4);
  return v;
}

VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.accesses++;
  uintptr_t port = (uintptr_t)Port;
  if (port == kAddressPort) {
    s.latch = Value;
    return;
  }
  uint32_t reg = 0;
  std::vector<uint8_t>* f = port == kDataPort ? Selected(s, &reg) : nullptr;
  if (f != nullptr) std::memcpy(f->data() + reg, &Value, 4);
}

namespace vk::kernel {

void SetLegacyPciFunction(uint32_t address, const std::vector<uint8_t>& config) {
  std::vector<uint8_t> bytes(256, 0xFF);
  std::memcpy(bytes.data(), config.data(), config.size() < 256 ? config.size() : 256);
  std::lock_guard<std::mutex> lk(S().lock);
  S().functions[address & 0xFFFFFF00u] = bytes;
}

std::vector<uint8_t> LegacyPciFunction(uint32_t address) {
  std::lock_guard<std::mutex> lk(S().lock);
  auto it = S().functions.find(address & 0xFFFFFF00u);
  return it != S().functions.end() ? it->second : std::vector<uint8_t>();
}

uint64_t PortAccesses() {
  std::lock_guard<std::mutex> lk(S().lock);
  return S().accesses;
}

namespace detail {
void ResetPortIo() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.lock);
  s.latch = 0;
  s.functions.clear();
  s.accesses = 0;
}
}  // namespace detail

}  // namespace vk::kernel
