// Handle table of the kernel stand-in.
#include "platform/kernel/handles.h"

#include <map>
#include <mutex>

namespace vk::kernel::detail {
namespace {

// Maps numeric handles to objects under one lock: an insert hands out the next number, a lookup
// also needs the matching kind, and a close takes the entry out and then runs its callback,
// whatever the kind.
struct Entry {
  HandleKind kind;
  PVOID object;
  std::function<void(PVOID)> close;
};

std::mutex& g_handlesLock = *new std::mutex;  // never destroyed: see the dispatcher
std::map<uintptr_t, Entry>& g_handles = *new std::map<uintptr_t, Entry>;
uintptr_t g_nextHandle = 0x1000;

}  // namespace

HANDLE HandleInsert(HandleKind kind, PVOID object, std::function<void(PVOID)> close) {
  std::lock_guard<std::mutex> lk(g_handlesLock);
  uintptr_t h = g_nextHandle;
  // Numbers run 0x1000, 0x1004, 0x1008; a closed one is not handed out again, so a stale handle
  // cannot reach a newer object.
  g_nextHandle += 4;
  g_handles[h] = Entry{kind, object, std::move(close)};
  return (HANDLE)h;
}

bool HandleLookup(HANDLE h, HandleKind kind, PVOID* object) {
  std::lock_guard<std::mutex> lk(g_handlesLock);
  auto it = g_handles.find((uintptr_t)h);
  if (it == g_handles.end() || it->second.kind != kind) return false;
  *object = it->second.object;
  return true;
}

bool HandleClose(HANDLE h) {
  Entry e;
  {
    std::lock_guard<std::mutex> lk(g_handlesLock);
    auto it = g_handles.find((uintptr_t)h);
    if (it == g_handles.end()) return false;
    e = std::move(it->second);
    g_handles.erase(it);
  }
  // Runs after the lock is released, since the callback may use the table itself and the mutex is
  // not recursive.
  if (e.close) e.close(e.object);
  return true;
}

}  // namespace vk::kernel::detail

NTSTATUS ZwClose(HANDLE Handle) {
  return vk::kernel::detail::HandleClose(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
