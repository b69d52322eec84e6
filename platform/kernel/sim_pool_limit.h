// Test control of the pool stand-in: the largest single block it grants.
#pragma once

#include "platform/kernel/kernel.h"

namespace vk::kernel {

// The largest single allocation the pool grants (0, the default after Reset: any size). A real pool refuses a block
// far beyond what the machine has; a world that lets outside input choose a size sets this so that such a request
// fails as it would there, instead of taking the host's memory.
void LimitPoolAllocation(SIZE_T max_bytes);

}  // namespace vk::kernel
