// Controls of the bus address space for tests and the simulated devices. Driver code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dma/dma.h"

namespace vk::dma {

// Bus addresses are handed out from here on, page-aligned.
constexpr uint32_t kBusBase = 0x80000000u;
constexpr uint32_t kPageSize = 0x1000u;

// Maps host memory the caller owns at a new bus address (0 when the space is exhausted); Unmap removes it.
uint32_t Map(void* host, size_t length);
void Unmap(uint32_t busAddress);
// Host address of [busAddress, busAddress + length) when one mapped range holds it whole, else null.
void* Resolve(uint32_t busAddress, size_t length);
// Copies through the bus as a device does, concurrently with the host: atomic accesses, writes releasing and reads
// acquiring; false when the range is not mapped whole.
bool Read(uint32_t busAddress, void* destination, size_t length);
bool Write(uint32_t busAddress, const void* source, size_t length);

// Device reads and writes that found no mapped range, since the start: on a real bus an access to memory the host
// never gave the device or has taken back (freed, or reused for something else). Only grows.
size_t StrayAccesses();

// Mapped ranges (contiguous allocations included); tests check it returns to its starting value.
size_t MappedRanges();
// Contiguous allocations larger than this fail (0: no limit), as on a platform whose memory is fragmented.
void SetContiguousLimit(size_t bytes);
// Frees every contiguous allocation, forgets every mapping and lifts the contiguous limit.
void Reset();

}  // namespace vk::dma
