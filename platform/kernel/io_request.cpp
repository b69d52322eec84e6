// I/O request packets, the probes of caller addresses and user-mode event handles.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/sim_control.h"

namespace {

// Builds request packets, walks them down through drivers and back up on completion, and checks
// probed addresses against the ranges opened on the current thread. A packet's CurrentLocation
// starts one above its stack, drops by one per dispatch and rises by one per completion step.
// Buffer scopes must be open on the thread that probes, because the ranges are thread-local.
constexpr ULONG kIrpTag = VK_TAG('K', 'I', 'r', 'p');

struct UserRange {
  uintptr_t start;
  size_t length;
  bool writable;
};

// The ranges the requests running on this thread made accessible (innermost last).
thread_local std::vector<UserRange> t_ranges;
// Each entry is the size t_ranges had when a scope opened, so closing that scope cuts the list
// back to it.
thread_local std::vector<size_t> t_scopes;

bool Covered(const volatile VOID* address, SIZE_T length, bool write) {
  auto a = (uintptr_t)address;
  // A span that wraps past the top of the address space would have a small end and could pass the
  // comparison below.
  if (a + length < a) return false;
  for (const UserRange& r : t_ranges) {
    // One range must hold the whole span; adjacent ranges are not joined. With 16 bytes at 0x1000,
    // a probe of 8 at 0x1008 passes and one of 9 fails.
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
  // Scopes must end in reverse order, on the thread that opened them.
  t_ranges.resize(t_scopes.back());
  t_scopes.pop_back();
}

HANDLE InsertEventHandle(PKEVENT event, ACCESS_MASK granted) {
  // The table entry owns the record: its close callback deletes the record and leaves the event
  // alone.
  auto* record = new detail::EventHandleRecord{event, granted};
  return detail::HandleInsert(detail::HandleKind::Event, record,
                              [](PVOID o) { delete static_cast<detail::EventHandleRecord*>(o); });
}

void CloseEventHandle(HANDLE handle) { detail::HandleClose(handle); }

}  // namespace vk::kernel

namespace vk::kernel {

NTSTATUS CallDispatchRoutine(PDRIVER_DISPATCH routine, PDEVICE_OBJECT device, PIRP irp) {
  // With two locations, CurrentLocation goes 3, 2, 1 over two calls, and a third call stops here
  // by exception.
  if (irp->CurrentLocation <= 1) KeBugCheckEx(0x35 /* NO_MORE_IRP_STACK_LOCATIONS */, (ULONG_PTR)irp, 0, 0, 0);
  irp->CurrentLocation--;
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
  if (routine) return routine(device, irp);
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // The status is a constant because a completion routine may already have freed the packet.
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace vk::kernel

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
  if (StackSize < 1) return nullptr;
  // The stack locations follow the packet in the same block, so one free releases both.
  size_t bytes = sizeof(IRP) + (size_t)StackSize * sizeof(IO_STACK_LOCATION);
  auto* irp = (PIRP)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kIrpTag);
  if (!irp) return nullptr;
  std::memset(irp, 0, bytes);
  irp->StackCount = StackSize;
  irp->CurrentLocation = (CHAR)(StackSize + 1);
  irp->Stack = (PIO_STACK_LOCATION)(irp + 1);
  return irp;
}

VOID IoFreeIrp(PIRP Irp) {
  if (Irp) ExFreePoolWithTag(Irp, kIrpTag);
}

VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context, BOOLEAN InvokeOnSuccess,
                            BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  // The routine goes into the next lower driver's location, so it must be set before IoCallDriver
  // moves the packet down.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UCHAR major = IoGetNextIrpStackLocation(Irp)->MajorFunction;
  PDRIVER_DISPATCH dispatch = DeviceObject != nullptr && DeviceObject->DriverObject != nullptr &&
                                      major <= IRP_MJ_MAXIMUM_FUNCTION
                                  ? DeviceObject->DriverObject->MajorFunction[major]
                                  : nullptr;
  return vk::kernel::CallDispatchRoutine(dispatch, DeviceObject, Irp);
}

VOID IoCompleteRequest(PIRP Irp, CHAR) {
  if (Irp->CurrentLocation > Irp->StackCount) KeBugCheckEx(0x44 /* MULTIPLE_IRP_COMPLETE_REQUESTS */, (ULONG_PTR)Irp, 0, 0, 0);
  InterlockedExchange(&Irp->Completed, 1);
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0;
    Irp->CurrentLocation++;
    // The routine in the location below the caller's belongs to the caller: it runs with the caller's device.
    PDEVICE_OBJECT caller = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                                                     : nullptr;
    // Read again at each step, since a completion routine may have changed the status.
    NTSTATUS status = Irp->IoStatus.Status;
    UCHAR wanted = status == STATUS_CANCELLED ? SL_INVOKE_ON_CANCEL
                   : NT_SUCCESS(status)       ? SL_INVOKE_ON_SUCCESS
                                              : SL_INVOKE_ON_ERROR;
    if (done->CompletionRoutine && (done->Control & wanted) &&
        done->CompletionRoutine(caller, Irp, done->Context) == STATUS_MORE_PROCESSING_REQUIRED) {
      // The routine now owns the packet and may have freed it, so nothing here touches it again.
      // CurrentLocation has already moved up, so a later IoCompleteRequest resumes with the next
      // location.
      return;
    }
  }
}

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG) {
  // An empty span passes at any address, null included.
  if (Length != 0 && !Covered(Address, Length, false)) throw NtStructuredException{STATUS_ACCESS_VIOLATION};
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG) {
  if (Length != 0 && !Covered(Address, Length, true)) throw NtStructuredException{STATUS_ACCESS_VIOLATION};
}
