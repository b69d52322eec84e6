// System work items of the kernel stand-in: run at PASSIVE_LEVEL on a small pool of worker threads, in the order
// they were queued (a worker picks the oldest item). Always on a worker, also with DPCs on the settling thread: an
// item may wait, and a thread settling the world must not be the one that waits (time would run inside Settle, and
// the item would run inside whatever the settling thread holds).
#include <mutex>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

using namespace vk::kernel::detail;

struct _IO_WORKITEM {
  LIST_ENTRY Link;
  PDEVICE_OBJECT Device;
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  volatile LONG Queued;
};

namespace {

constexpr int kWorkers = 4;

KSPIN_LOCK g_queueLock = 0;
LIST_ENTRY g_queue;
KSEMAPHORE g_queueCount;
std::once_flag g_once;

// Takes the oldest item off the queue and runs it on the calling thread at PASSIVE_LEVEL; false when none was there.
bool RunOldestItem() {
  KIRQL old;
  KeAcquireSpinLock(&g_queueLock, &old);
  PLIST_ENTRY e = IsListEmpty(&g_queue) ? nullptr : RemoveHeadList(&g_queue);
  PIO_WORKITEM item = e ? CONTAINING_RECORD(e, _IO_WORKITEM, Link) : nullptr;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID ctx = nullptr;
  PDEVICE_OBJECT dev = nullptr;
  if (item) {
    routine = item->Routine;
    ctx = item->Context;
    dev = item->Device;
    item->Queued = 0;  // the routine may queue or free its own item
  }
  KeReleaseSpinLock(&g_queueLock, old);
  if (!routine) return false;
  try {
    routine(dev, ctx);
  } catch (const vk::kernel::KeBugCheckException&) {
    // Recorded; the thread carries on.
  }
  Self()->irql = PASSIVE_LEVEL;
  return true;
}

void Worker(PVOID) {
  for (;;) {
    KeWaitForSingleObject(&g_queueCount, Executive, KernelMode, FALSE, nullptr);
    RunOldestItem();
  }
}

void EnsureWorkers() {
  std::call_once(g_once, [] {
    InitializeListHead(&g_queue);
    KeInitializeSemaphore(&g_queueCount, 0, 0x7FFFFFFF);
    for (int i = 0; i < kWorkers; i++) StartServiceThread(Worker, nullptr);
  });
}

}  // namespace

namespace vk::kernel::detail {
void ResetWorkQueue() {
  EnsureWorkers();
  KIRQL old;
  KeAcquireSpinLock(&g_queueLock, &old);
  while (!IsListEmpty(&g_queue)) {
    PLIST_ENTRY e = RemoveHeadList(&g_queue);
    CONTAINING_RECORD(e, _IO_WORKITEM, Link)->Queued = 0;
  }
  KeReleaseSpinLock(&g_queueLock, old);
}
}  // namespace vk::kernel::detail

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* item = static_cast<PIO_WORKITEM>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(_IO_WORKITEM), VK_TAG('I', 'o', 'W', 'I')));
  if (!item) return nullptr;
  item->Device = DeviceObject;
  return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem->Queued) KeBugCheckEx(0xE4 /* WORKER_INVALID */, 1, (ULONG_PTR)IoWorkItem, 0, 0);
  ExFreePoolWithTag(IoWorkItem, VK_TAG('I', 'o', 'W', 'I'));
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
  EnsureWorkers();
  KIRQL old;
  KeAcquireSpinLock(&g_queueLock, &old);
  if (IoWorkItem->Queued) {
    KeReleaseSpinLock(&g_queueLock, old);
    KeBugCheckEx(0xE4 /* WORKER_INVALID */, 0, (ULONG_PTR)IoWorkItem, 0, 0);
  }
  IoWorkItem->Routine = WorkerRoutine;
  IoWorkItem->Context = Context;
  IoWorkItem->Queued = 1;
  InsertTailList(&g_queue, &IoWorkItem->Link);
  KeReleaseSpinLock(&g_queueLock, old);
  KeReleaseSemaphore(&g_queueCount, 0, 1, FALSE);
}

namespace vk::kernel {

void Reset(ClockMode mode) {
  {
    std::unique_lock<std::mutex> lk(DispatcherLock());
    // The hook's callers may still be in it: they use what its setter gave it, which may go once this returns.
    ReplaceDpcWakeHookLocked(lk, nullptr);
    ResetClockLocked(mode == ClockMode::Simulated);
    ResetTimersLocked();
  }
  ResetWorkQueue();
  ResetPool();
  ResetDebug();
  ResetRegistryAndFiles();
  ResetPortIo();
  Self()->irql = PASSIVE_LEVEL;
}

}  // namespace vk::kernel
