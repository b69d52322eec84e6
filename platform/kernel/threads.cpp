// System threads and thread objects of the kernel stand-in.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/kernel/handles.h"
#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

using namespace vk::kernel::detail;

// Header is the first member, so a pointer to the thread object is also a pointer to its
// dispatcher header.
struct _KTHREAD {
  DISPATCHER_HEADER Header;  // signalled when the thread has ended
  // Starts at 1 for the thread itself; an open handle and each ObfReferenceObject add one. Release
  // deletes the object at 0.
  volatile LONG RefCount;
  ThreadCtx* Ctx;
  PKSTART_ROUTINE Routine;
  PVOID Context;
  KPRIORITY Priority;
  KAFFINITY Affinity;
  NTSTATUS ExitStatus;
  // True for an object PsGetCurrentThread made for a thread that PsCreateSystemThread did not
  // start.
  bool Foreign;
};

namespace {

// Carries the exit status from PsTerminateSystemThread up to ThreadRoot; the unwinding runs the
// destructors of the frames between.
struct ThreadExitSignal {
  NTSTATUS status;
};

// Never destroyed: detached kernel threads may still run while the process exits.
std::mutex& g_liveLock = *new std::mutex;
// Addresses of the existing thread objects. IsThread looks a pointer up here without reading
// through it, so it can be asked about an object of some other kind.
std::set<PKTHREAD>& g_live = *new std::set<PKTHREAD>;

bool IsThread(PVOID o) {
  std::lock_guard<std::mutex> lk(g_liveLock);
  return g_live.count(static_cast<PKTHREAD>(o)) != 0;
}

PKTHREAD NewThreadObject(bool foreign) {
  auto* t = new _KTHREAD();
  t->Header.Type = ThreadObject;
  t->Header.SignalState = 0;
  t->RefCount = 1;
  t->Priority = 8;
  t->Foreign = foreign;
  std::lock_guard<std::mutex> lk(g_liveLock);
  // Added last, when the fields set here are filled in.
  g_live.insert(t);
  return t;
}

LONG Release(PKTHREAD t) {
  LONG left = InterlockedDecrement(&t->RefCount);
  if (left == 0) {
    {
      std::lock_guard<std::mutex> lk(g_liveLock);
      // Taken out of the set before the delete: otherwise a new object at the reused address could
      // be mistaken for a thread.
      g_live.erase(t);
    }
    delete t;
  }
  return left;
}

void ThreadRoot(PKTHREAD t) {
  // Must come first, so that the routine's own calls work with the record PsCreateSystemThread
  // registered.
  AdoptSelf(t->Ctx);
  NTSTATUS exitStatus = STATUS_SUCCESS;
  try {
    t->Routine(t->Context);
  } catch (const ThreadExitSignal& e) {
    exitStatus = e.status;
  } catch (const vk::kernel::KeBugCheckException&) {
    // Recorded by KeBugCheckEx; the thread ends with the scenario.
    exitStatus = STATUS_UNSUCCESSFUL;
  }
  {
    // Status and signal are set under the same lock as the wake-up, so a thread woken by it finds
    // both in place.
    std::lock_guard<std::mutex> lk(DispatcherLock());
    t->ExitStatus = exitStatus;
    t->Header.SignalState = 1;
    WakeWaitersLocked(t);
  }
  // Drops the thread's own reference, after the last use of the object here. With a handle still
  // open the count goes from 2 to 1 and the object stays readable.
  Release(t);
  // The thread-local record unregisters from simulated time when the host thread ends.
}

}  // namespace

namespace vk::kernel::detail {

// Acts only on a context whose object PsGetCurrentThread created. It signals the object as
// ThreadRoot does, then gives up the reference; with the pointer cleared, a second call does
// nothing.
void FreeForeignThreadObject(ThreadCtx* ctx) {
  if (ctx->ownsKthread && ctx->kthread) {
    {
      std::lock_guard<std::mutex> lk(DispatcherLock());
      ctx->kthread->Header.SignalState = 1;
      WakeWaitersLocked(ctx->kthread);
    }
    Release(ctx->kthread);
    ctx->kthread = nullptr;
  }
}

void StartServiceThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE h;
  PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
  // Closing the handle does not end the thread: its own reference keeps the object alive until the
  // routine has returned.
  ZwClose(h);
}

}  // namespace vk::kernel::detail

// Types are told apart by address alone and are not read through here, so the two values only have
// to differ.
POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(0x7468);
POBJECT_TYPE g_eventType = reinterpret_cast<POBJECT_TYPE>(0x6576);
POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* ExEventObjectType = &g_eventType;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  PKTHREAD t = NewThreadObject(false);
  t->Routine = StartRoutine;
  t->Context = StartContext;
  t->Ctx = new ThreadCtx();
  t->Ctx->id = NextThreadId();
  t->Ctx->kthread = t;
  {
    // Registered before it starts, so simulated time cannot move on without it.
    std::lock_guard<std::mutex> lk(DispatcherLock());
    RegisterLocked(t->Ctx);
  }
  // Taken before the host thread starts. A routine that ends at once then brings the count from 2
  // to 1, and the handle still names a live object.
  InterlockedIncrement(&t->RefCount);  // the handle's reference
  *ThreadHandle = HandleInsert(HandleKind::Thread, t, [](PVOID o) { Release(static_cast<PKTHREAD>(o)); });
  if (ClientId) {
    ClientId->UniqueProcess = (HANDLE)4;
    ClientId->UniqueThread = (HANDLE)t;
  }
  // Nothing joins the host thread; its end is seen through the object's Header.
  std::thread(ThreadRoot, t).detach();
  return STATUS_SUCCESS;
}

// Does not return to its caller. Only ThreadRoot catches the signal, so call it only on a thread
// started by PsCreateSystemThread.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { throw ThreadExitSignal{ExitStatus}; }

// A system thread already has its object. Any other thread gets one at its first call here, and
// ownsKthread marks it for FreeForeignThreadObject to release.
PETHREAD PsGetCurrentThread() {
  ThreadCtx* self = Self();
  if (!self->kthread) {
    self->kthread = NewThreadObject(true);
    self->kthread->Ctx = self;
    self->ownsKthread = true;
  }
  return self->kthread;
}

HANDLE PsGetCurrentThreadId() { return (HANDLE)(uintptr_t)Self()->id; }

// The priority is only recorded, for KeQueryPriorityThread to report; the host thread's scheduling
// is not touched.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  KPRIORITY old = Thread->Priority;
  Thread->Priority = Priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->Priority; }

LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment) {
  LONG old = Thread->Priority;
  // Counted from 8, the priority NewThreadObject gives: an Increment of 2 stores 10, whatever was
  // set before.
  Thread->Priority = (KPRIORITY)(8 + Increment);
  return old;
}

// Like the priority, the affinity is only recorded. It is 0 until first set, so the first call
// returns 0, and reverting with that value restores the initial state.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity) {
  PKTHREAD t = PsGetCurrentThread();
  KAFFINITY old = t->Affinity;
  t->Affinity = Affinity;
  return old;
}

VOID KeRevertToUserAffinityThreadEx(KAFFINITY Affinity) { PsGetCurrentThread()->Affinity = Affinity; }

ULONG KeGetCurrentProcessorNumber() { return 0; }

ULONG KeQueryActiveProcessorCount(KAFFINITY* ActiveProcessors) {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown.
  if (n == 0) n = 1;
  if (n > 64) n = 64;
  // Sets the lowest n bits: n = 4 gives (1 << 4) - 1 = 0xF. 64 is handled apart because shifting a
  // 64-bit value by 64 is undefined.
  if (ActiveProcessors) *ActiveProcessors = n == 64 ? ~(KAFFINITY)0 : (((KAFFINITY)1 << n) - 1);
  return n;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID) {
  PVOID o;
  if (HandleLookup(Handle, HandleKind::Event, &o)) {
    // A user-mode event: of the asked type, and granting what the caller asks in user mode.
    auto* e = static_cast<vk::kernel::detail::EventHandleRecord*>(o);
    if (ObjectType != nullptr && ObjectType != *ExEventObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    // Denied when any asked bit is not granted: asking 0x3 with 0x1 granted leaves 0x2.
    // Kernel-mode callers skip this test.
    if (AccessMode == UserMode && (DesiredAccess & ~e->granted) != 0) return STATUS_ACCESS_DENIED;
    *Object = e->event;
    // No reference is counted for an event; whoever inserted the handle keeps it alive.
    return STATUS_SUCCESS;
  }
  if (!HandleLookup(Handle, HandleKind::Thread, &o)) return STATUS_INVALID_HANDLE;
  // This reference belongs to the caller, who gives it back with ObfDereferenceObject.
  InterlockedIncrement(&static_cast<PKTHREAD>(o)->RefCount);
  *Object = o;
  return STATUS_SUCCESS;
}

// Reference counts are kept for thread objects and for the objects a stand-in counts (CountObject); other objects
// belong to their owners' storage.
namespace {
struct CountedObject {
  LONG_PTR references;
  std::function<void(PVOID)> deleter;
};
std::mutex& g_countedLock = *new std::mutex;  // the objects may outlive static destruction
std::map<PVOID, CountedObject>& g_counted = *new std::map<PVOID, CountedObject>;
}  // namespace

namespace vk::kernel {
void CountObject(PVOID object, std::function<void(PVOID)> deleter) {
  std::lock_guard<std::mutex> lk(g_countedLock);
  // An address already in the map starts again at 1 with the new deleter.
  g_counted[object] = CountedObject{1, std::move(deleter)};
}
size_t CountedObjects() {
  std::lock_guard<std::mutex> lk(g_countedLock);
  return g_counted.size();
}
}  // namespace vk::kernel

LONG_PTR ObfReferenceObject(PVOID Object) {
  if (IsThread(Object)) return InterlockedIncrement(&static_cast<PKTHREAD>(Object)->RefCount);
  std::lock_guard<std::mutex> lk(g_countedLock);
  auto it = g_counted.find(Object);
  // An object that is not counted gets 1 as an answer, and nothing is recorded for it.
  return it == g_counted.end() ? 1 : ++it->second.references;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  if (IsThread(Object)) return Release(static_cast<PKTHREAD>(Object));
  std::function<void(PVOID)> deleter;
  {
    std::lock_guard<std::mutex> lk(g_countedLock);
    auto it = g_counted.find(Object);
    if (it == g_counted.end()) return 0;
    LONG_PTR left = --it->second.references;
    if (left > 0) return left;
    // Moved out before the entry is erased, so the deleter can run after the lock is released. It
    // may then call the counting functions itself; under this non-recursive mutex that would
    // deadlock.
    deleter = std::move(it->second.deleter);
    g_counted.erase(it);
  }
  if (deleter) deleter(Object);
  return 0;
}
