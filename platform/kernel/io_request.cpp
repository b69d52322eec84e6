// I/O request packets, the probes of caller addresses and user-mode event handles.
#include <cstdint>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"

namespace {

struct UserRange {
  uintptr_t start;
  size_t length;
  bool writable;
};

// The ranges the requests running on this thread made accessible (innermost last).
thread_local std::vector<UserRange> t_ranges;
thread_local std::vector<size_t> t_scopes;

bool Covered(const volatile VOID* address, SIZE_T length, bool write) {
  auto a = (uintptr_t)address;
  if (a + length < a) return false;
  for (const UserRange& r : t_ranges) {
    if ((!write || r.writable) && a >= r.start && a + length <= r.start + r.length) return true;
  }
  return false;
}

}  // namespace

namespace vk::kernel {

UserBufferScope::UserBufferScope(const void* input, size_t inputLength, void* output, size_t outputLength) {
  t_scopes.push_back(t_ranges.size());
  if (input != nullptr && inputLength != 0) t_ranges.push_back({(uintptr_t)input, inputLength, false});
  if (output != nullptr && outputLength != 0) t_ranges.push_back({(uintptr_t)output, outputLength, true});
}

UserBufferScope::~UserBufferScope() {
  t_ranges.resize(t_scopes.back());
  t_scopes.pop_back();
}

HANDLE InsertEventHandle(PKEVENT event, ACCESS_MASK granted) {
  auto* record = new detail::EventHandleRecord{event, granted};
  return detail::HandleInsert(detail::HandleKind::Event, record,
                              [](PVOID o) { delete static_cast<detail::EventHandleRecord*>(o); });
}

void CloseEventHandle(HANDLE handle) { detail::HandleClose(handle); }

}  // namespace vk::kernel

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return &Irp->Stack; }

VOID IoCompleteRequest(PIRP Irp, CHAR) {
  if (InterlockedExchange(&Irp->Completed, 1) != 0) KeBugCheckEx(0x44, (ULONG_PTR)Irp, 0, 0, 0);
}

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG) {
  if (Length != 0 && !Covered(Address, Length, false)) throw NtStructuredException{STATUS_ACCESS_VIOLATION};
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG) {
  if (Length != 0 && !Covered(Address, Length, true)) throw NtStructuredException{STATUS_ACCESS_VIOLATION};
}
