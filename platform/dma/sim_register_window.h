// Controls of the register windows for simulated devices. Driver code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/dma/register_window.h"

namespace vk::dma {

using RegisterRead = std::function<uint32_t(uint32_t offset)>;
using RegisterWrite = std::function<void(uint32_t offset, uint32_t value)>;

// Reserves `length` bytes of address space as a register window whose accesses go to the handlers (offsets from
// the window's start) and returns its base: the "mapped register base" a driver is handed. Never dereference it.
volatile ULONG* MapRegisterWindow(size_t length, RegisterRead read, RegisterWrite write);
// Removes the window; later accesses to it read all ones and drop writes (a device that has gone).
void UnmapRegisterWindow(volatile ULONG* base);
// Windows that are mapped (tests check it returns to its starting value).
size_t RegisterWindows();

}  // namespace vk::dma
