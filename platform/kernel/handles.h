// Handle table of the kernel stand-in: threads, registry keys and files share one table, as on the platform.
#pragma once

#include <functional>

#include "platform/kernel/kernel.h"

namespace vk::kernel::detail {

enum class HandleKind { Thread, Key, File, Event, Other };

// The object of a user-mode event handle.
struct EventHandleRecord {
  PKEVENT event;
  ACCESS_MASK granted;
};

// Inserts an object; `close` runs when the handle is closed (or the table is reset).
HANDLE HandleInsert(HandleKind kind, PVOID object, std::function<void(PVOID)> close);
// Looks a handle up; false when unknown or of another kind.
bool HandleLookup(HANDLE h, HandleKind kind, PVOID* object);
// Closes a handle; false when unknown.
bool HandleClose(HANDLE h);

}  // namespace vk::kernel::detail
