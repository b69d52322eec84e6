// Thread-pool waits: each wait object has a worker thread of the kernel stand-in that waits for the armed handle
// (or the time-out) and runs the callback, one at a time.
//
// As on the platform: a callback that has started runs to its end whatever happens to its wait; SetThreadpoolWait
// with no handle stops new callbacks; WaitForThreadpoolWaitCallbacks waits for the running one but leaves the wait
// armed; CloseThreadpoolWait does not wait, and the object goes once its running callback has returned.
#include <functional>

#include "platform/user/user_objects.h"

using namespace vk::user::detail;

struct _TP_WAIT {
  PTP_WAIT_CALLBACK cb;
  PVOID ctx;
  KEVENT control;  // synchronization: wakes the worker to look at the state again
  KEVENT idle;     // notification: no callback runs
  std::mutex lock;
  PVOID target = nullptr;
  bool armed = false;
  bool hasTimeout = false;
  LONGLONG timeout = 0;
  bool closing = false;
  ULONG generation = 0;
  PKTHREAD worker = nullptr;
};

namespace {
std::mutex g_poolHookLock;
std::function<void()>& WaitedHook() {
  static auto* hook = new std::function<void()>();  // lives as long as the process
  return *hook;
}
}  // namespace

namespace vk::user {
void SetThreadpoolWaitedHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(g_poolHookLock);
  WaitedHook() = std::move(hook);
}
}  // namespace vk::user

namespace vk::user::detail {
void ResetThreadpool() { vk::user::SetThreadpoolWaitedHook(nullptr); }
}  // namespace vk::user::detail

static VOID TpWorker(PVOID p) {
  auto* w = static_cast<PTP_WAIT>(p);
  {
    std::lock_guard<std::mutex> g(w->lock);
    w->worker = KeGetCurrentThread();
  }
  for (;;) {
    PVOID target;
    bool armed, hasTimeout;
    LONGLONG timeout;
    ULONG gen;
    {
      std::lock_guard<std::mutex> g(w->lock);
      if (w->closing) break;
      target = w->target;
      armed = w->armed;
      hasTimeout = w->hasTimeout;
      timeout = w->timeout;
      gen = w->generation;
    }
    if (!armed) {
      KeWaitForSingleObject(&w->control, UserRequest, UserMode, FALSE, nullptr);
      continue;
    }
    PVOID objs[2] = {&w->control, target};
    LARGE_INTEGER li;
    li.QuadPart = timeout;
    NTSTATUS st = KeWaitForMultipleObjects(target ? 2 : 1, objs, WaitAny, UserRequest, UserMode, FALSE,
                                           hasTimeout ? &li : nullptr, nullptr);
    if (st == STATUS_WAIT_0) continue;  // the state changed
    {
      std::lock_guard<std::mutex> g(w->lock);
      if (w->closing || !w->armed || w->generation != gen) continue;
      w->armed = false;
      KeResetEvent(&w->idle);
    }
    w->cb(nullptr, w->ctx, w, st == STATUS_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0);
    KeSetEvent(&w->idle, 0, FALSE);
  }
  KeSetEvent(&w->idle, 0, FALSE);
  delete w;  // closed: nobody waits for the object any more
}

PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK pfnwa, PVOID pv, PTP_CALLBACK_ENVIRON) {
  if (!pfnwa) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* w = new (std::nothrow) _TP_WAIT();
  if (!w) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  w->cb = pfnwa;
  w->ctx = pv;
  KeInitializeEvent(&w->control, SynchronizationEvent, FALSE);
  KeInitializeEvent(&w->idle, NotificationEvent, TRUE);
  HANDLE h;
  if (!NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TpWorker, w))) {
    delete w;
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ZwClose(h);
  return w;
}

VOID SetThreadpoolWait(PTP_WAIT w, HANDLE h, PFILETIME pftTimeout) {
  if (!w) return;
  PVOID target = nullptr;
  if (h) {
    Object* o = FromHandle(h);
    target = o ? o->Waitable() : nullptr;
  }
  {
    std::lock_guard<std::mutex> g(w->lock);
    w->generation++;
    w->target = target;
    w->armed = target != nullptr;
    w->hasTimeout = pftTimeout != nullptr;
    if (pftTimeout)
      w->timeout = (LONGLONG)(((ULONGLONG)pftTimeout->dwHighDateTime << 32) | pftTimeout->dwLowDateTime);
  }
  KeSetEvent(&w->control, 0, FALSE);
}

static bool OnWorker(PTP_WAIT w) {
  std::lock_guard<std::mutex> g(w->lock);
  return w->worker == KeGetCurrentThread();
}

VOID WaitForThreadpoolWaitCallbacks(PTP_WAIT w, BOOL) {
  // A callback starts as its wait is satisfied: none is ever queued without running, so there is nothing to cancel.
  if (!w) return;
  if (!OnWorker(w)) KeWaitForSingleObject(&w->idle, UserRequest, UserMode, FALSE, nullptr);  // not for itself
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(g_poolHookLock);
    hook = WaitedHook();
  }
  if (hook) hook();
}

VOID CloseThreadpoolWait(PTP_WAIT w) {
  if (!w) return;
  // The worker frees the object as soon as it sees it closing: it is not touched after the lock is let go.
  std::lock_guard<std::mutex> g(w->lock);
  w->closing = true;
  w->armed = false;
  KeSetEvent(&w->control, 0, FALSE);
}
