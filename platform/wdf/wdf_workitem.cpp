// Framework work items: the callback runs at passive level on a system worker thread, one run at a time. Deleting
// the item (or its parent) waits until it is neither queued nor running, unless its own callback deletes it; a queued
// run holds a reference, so the item's memory outlives its last run.
#include <mutex>

#include "platform/wdf/wdf_io.h"

namespace {

constexpr uint32_t kWorkItem = 50;

struct WorkItem : vk::wdf::ObjectBase {
  EVT_WDF_WORKITEM* func = nullptr;
  PIO_WORKITEM io = nullptr;
  std::mutex lock;
  bool queued = false;
  bool running = false;
  PKTHREAD runner = nullptr;
  KEVENT idle;       // set while neither queued nor running
  KMUTEX serialize;  // one run at a time
  void Quiesce() override {
    {
      std::lock_guard<std::mutex> lk(lock);
      if (running && runner == KeGetCurrentThread()) return;
    }
    KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
  }
  ~WorkItem() override {
    if (io != nullptr) IoFreeWorkItem(io);
  }
};

VOID Run(PDEVICE_OBJECT, PVOID context) {
  auto* w = static_cast<WorkItem*>(context);
  // The item stays queued (a second queueing is ignored) until its run begins, after any run under way.
  KeWaitForSingleObject(&w->serialize, Executive, KernelMode, FALSE, nullptr);
  {
    std::lock_guard<std::mutex> lk(w->lock);
    w->queued = false;
    w->running = true;
    w->runner = KeGetCurrentThread();
  }
  // An item deleted while it was queued does not run.
  if (vk::wdf::FromHandle(reinterpret_cast<WDFOBJECT>(w), kWorkItem) != nullptr) {
    w->func(reinterpret_cast<WDFWORKITEM>(w));
  }
  {
    std::lock_guard<std::mutex> lk(w->lock);
    w->running = false;
    w->runner = nullptr;
    if (!w->queued) KeSetEvent(&w->idle, 0, FALSE);
  }
  KeReleaseMutex(&w->serialize, FALSE);
  WdfObjectDereference(reinterpret_cast<WDFOBJECT>(w));
}

}  // namespace

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFWORKITEM* Item) {
  if (Config == nullptr || Config->EvtWorkItemFunc == nullptr || Attributes == nullptr ||
      Attributes->ParentObject == nullptr || Item == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* w = new WorkItem();
  w->func = Config->EvtWorkItemFunc;
  w->io = IoAllocateWorkItem(nullptr);
  if (w->io == nullptr) {
    delete w;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeEvent(&w->idle, NotificationEvent, TRUE);
  KeInitializeMutex(&w->serialize, 0);
  vk::wdf::InitObject(w, kWorkItem, Attributes, nullptr);
  *Item = reinterpret_cast<WDFWORKITEM>(w);
  return STATUS_SUCCESS;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM Item) {
  auto* w = static_cast<WorkItem*>(vk::wdf::FromHandle(reinterpret_cast<WDFOBJECT>(Item), kWorkItem));
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(w->lock);
    if (w->queued) return;
    w->queued = true;
    KeClearEvent(&w->idle);
    WdfObjectReference(reinterpret_cast<WDFOBJECT>(w));
  }
  IoQueueWorkItem(w->io, Run, DelayedWorkQueue, w);
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM Item) {
  auto* w = vk::wdf::FromHandle(reinterpret_cast<WDFOBJECT>(Item), kWorkItem);
  return w != nullptr ? reinterpret_cast<WDFOBJECT>(w->parent) : nullptr;
}
