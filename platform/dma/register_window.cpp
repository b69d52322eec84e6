// Register windows: accesses inside a registered window are handed to its device model.
#include "platform/dma/sim_register_window.h"

#include <map>
#include <memory>
#include <mutex>

namespace vk::dma {
namespace {

struct Window {
  std::unique_ptr<uint8_t[]> reserve;  // gives the window a unique address range; never accessed
  size_t length = 0;
  RegisterRead read;
  RegisterWrite write;
  bool gone = false;
};

std::mutex g_lock;
std::map<uintptr_t, std::shared_ptr<Window>>& Windows() {
  static std::map<uintptr_t, std::shared_ptr<Window>> windows;
  return windows;
}

// The window holding the 4 bytes at `address`, and the offset inside it.
std::shared_ptr<Window> Find(uintptr_t address, uint32_t* offset) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto& windows = Windows();
  auto it = windows.upper_bound(address);
  if (it == windows.begin()) return nullptr;
  --it;
  if (address + 4 > it->first + it->second->length) return nullptr;
  *offset = (uint32_t)(address - it->first);
  return it->second;
}

}  // namespace

volatile ULONG* MapRegisterWindow(size_t length, RegisterRead read, RegisterWrite write) {
  auto window = std::make_shared<Window>();
  // Left uninitialised: nothing reads it, and zeroing megabytes for every simulated device made it their most costly
  // part.
  window->reserve = std::make_unique_for_overwrite<uint8_t[]>(length);
  window->length = length;
  window->read = std::move(read);
  window->write = std::move(write);
  auto base = (uintptr_t)window->reserve.get();
  std::lock_guard<std::mutex> lk(g_lock);
  Windows()[base] = window;
  return (volatile ULONG*)base;
}

void UnmapRegisterWindow(volatile ULONG* base) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = Windows().find((uintptr_t)base);
  if (it == Windows().end()) return;
  it->second->gone = true;
  Windows().erase(it);
}

size_t RegisterWindows() {
  std::lock_guard<std::mutex> lk(g_lock);
  return Windows().size();
}

}  // namespace vk::dma

ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
  uint32_t offset = 0;
  if (auto window = vk::dma::Find((uintptr_t)Register, &offset)) {
    return window->gone || !window->read ? 0xFFFFFFFFu : window->read(offset);
  }
  return *Register;
}

VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
  uint32_t offset = 0;
  if (auto window = vk::dma::Find((uintptr_t)Register, &offset)) {
    if (!window->gone && window->write) window->write(offset, Value);
    return;
  }
  *Register = Value;
}
