// Handles, events, waits, critical sections and threads over the kernel stand-in's dispatcher objects.
#include <cerrno>
#include <cstdio>

#include "platform/kernel/sim_control.h"
#include "platform/user/user_objects.h"

namespace vk::user::detail {

namespace {

// Implements handles, events, waits, critical sections, threads and bounded runtime calls on
// kernel dispatcher objects. A handle is the address of a reference-counted Object; FromHandle
// turns it back by checking its kind tag, and Waitable supplies the kernel event that
// WaitForMultipleObjects passes down. A thread object carries two references, one for its handle
// and one for the running thread, so either may end first. Failing handle, event, wait and thread
// calls store a per-thread error, which successful ones leave unchanged.
thread_local DWORD t_lastError = 0;

struct EventObj : Object {
  KEVENT ev;
  EventObj() : Object(ObjKind::Event) {}
  PVOID Waitable() override { return &ev; }
};

struct ThreadObj : Object {
  KEVENT done;
  LPTHREAD_START_ROUTINE routine;
  LPVOID param;
  DWORD id;
  ThreadObj() : Object(ObjKind::Thread) {}
  PVOID Waitable() override { return &done; }
};

std::atomic<DWORD> g_nextThreadId{0x100};

VOID ThreadRoot(PVOID p) {
  auto* t = static_cast<ThreadObj*>(p);
  t->routine(t->param);
  // Signal before dropping the reference: if the handle was closed earlier, the count is 1 here
  // and Release deletes the object that holds the event.
  KeSetEvent(&t->done, 0, FALSE);
  Release(t);  // the thread's own reference
}

// Negative due times are relative, in 100-ns units: 3000 ms becomes -30000000. The cast comes
// before the minus and the product, so neither is done in 32 bits.
LARGE_INTEGER Relative(DWORD ms) {
  LARGE_INTEGER li;
  li.QuadPart = -(LONGLONG)ms * 10000;
  return li;
}

}  // namespace

void AddRef(Object* o) { o->refs.fetch_add(1); }
// fetch_sub returns the count before the decrement, so 1 marks the last reference. The virtual
// destructor lets the delete work through the base pointer.
void Release(Object* o) {
  if (o->refs.fetch_sub(1) == 1) delete o;
}

Object* FromHandle(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  // The handle is cast straight from void*, so the Object base must sit at the start of every
  // derived object; a second base placed ahead of it would break this.
  auto* o = static_cast<Object*>(h);
  switch (o->kind) {
    case ObjKind::Event:
    case ObjKind::Thread:
    case ObjKind::File:
      return o;
  }
  return nullptr;
}

void SetError(DWORD e) { t_lastError = e; }

// Folds ASCII a to z only; other characters, accented letters included, pass through and must
// match exactly.
std::u16string Fold(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
  return r;
}

}  // namespace vk::user::detail

using namespace vk::user::detail;

DWORD GetLastError() { return t_lastError; }
VOID SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  // NTSTATUS is signed, so the cast lets the labels with the high bit set match. Several statuses
  // share one error, so the mapping cannot be reversed.
  switch ((ULONG)Status) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x00000103: return ERROR_IO_PENDING;
    case 0x80000005: return ERROR_MORE_DATA;
    case 0x80000011: return ERROR_BUSY;  // the device is busy
    case 0xC0000001: return ERROR_GEN_FAILURE;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;
    case 0xC000000F: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010: return ERROR_INVALID_FUNCTION;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC000009A: return ERROR_NOT_ENOUGH_MEMORY;
    case 0xC00000B5: return ERROR_SEM_TIMEOUT;
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;
    case 0xC0000120: return ERROR_OPERATION_ABORTED;
    case 0xC0000225: return ERROR_NOT_FOUND;
    case 0xC0000450: return ERROR_DRIVER_PROCESS_TERMINATED;
    default: return 317;  // no message for the status, as the platform answers
  }
}

BOOL CloseHandle(HANDLE hObject) {
  Object* o = FromHandle(hObject);
  if (!o) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Files take their own path because CloseFileObject also drops the handle's reference; a Release
  // here as well would drop it twice.
  if (o->kind == ObjKind::File) {
    CloseFileObject(o);
    return TRUE;
  }
  Release(o);
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  auto* e = new (std::nothrow) EventObj();
  if (!e) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A manual-reset event stays signalled until ResetEvent; the other kind releases one waiter and
  // resets itself. The name is ignored, so two calls with the same name give two separate events.
  KeInitializeEvent(&e->ev, bManualReset ? NotificationEvent : SynchronizationEvent, bInitialState ? TRUE : FALSE);
  return e;
}

static EventObj* AsEvent(HANDLE h) {
  Object* o = FromHandle(h);
  return o && o->kind == ObjKind::Event ? static_cast<EventObj*>(o) : nullptr;
}

BOOL SetEvent(HANDLE hEvent) {
  EventObj* e = AsEvent(hEvent);
  if (!e) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeSetEvent(&e->ev, 0, FALSE);
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  EventObj* e = AsEvent(hEvent);
  if (!e) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  KeResetEvent(&e->ev);
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  PVOID objs[MAXIMUM_WAIT_OBJECTS];
  // Every handle is resolved before the wait starts, so one bad entry fails the call without
  // consuming any signal. No reference is taken: the handles must stay open during the wait.
  for (DWORD i = 0; i < nCount; i++) {
    Object* o = FromHandle(lpHandles[i]);
    objs[i] = o ? o->Waitable() : nullptr;
    if (!objs[i]) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  LARGE_INTEGER timeout = Relative(dwMilliseconds);
  // INFINITE is passed as a null timeout, which waits without limit; the value computed above is
  // then unused. Zero milliseconds gives a zero timeout, which just polls.
  NTSTATUS st = KeWaitForMultipleObjects(nCount, objs, bWaitAll ? WaitAll : WaitAny, UserRequest, UserMode, FALSE,
                                         dwMilliseconds == INFINITE ? nullptr : &timeout, nullptr);
  // STATUS_TIMEOUT is itself a non-negative status, so it is picked out before the index test.
  // With three handles, statuses 0 to 2 count as an index.
  if (st == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (st >= 0 && (DWORD)st < nCount) return WAIT_OBJECT_0 + (DWORD)st;
  SetError(ERROR_GEN_FAILURE);
  return WAIT_FAILED;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

VOID Sleep(DWORD dwMilliseconds) {
  LARGE_INTEGER li = Relative(dwMilliseconds);
  KeDelayExecutionThread(UserMode, FALSE, &li);
}

// Interrupt time is in 100-ns units, so 10000 make a millisecond. The 32-bit result wraps after
// about 49.7 days; compare ticks by unsigned subtraction.
DWORD GetTickCount() { return (DWORD)(KeQueryInterruptTime() / 10000); }
ULONGLONG GetTickCount64() { return KeQueryInterruptTime() / 10000; }

VOID InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  KeInitializeMutex(&cs->Mutex, 0);
  cs->Initialized = 1;
}
// The kernel mutex is recursive for its owner, so each Enter needs its own Leave on the same
// thread.
VOID EnterCriticalSection(LPCRITICAL_SECTION cs) {
  KeWaitForSingleObject(&cs->Mutex, UserRequest, UserMode, FALSE, nullptr);
}
VOID LeaveCriticalSection(LPCRITICAL_SECTION cs) { KeReleaseMutex(&cs->Mutex, FALSE); }
VOID DeleteCriticalSection(LPCRITICAL_SECTION cs) { cs->Initialized = 0; }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD, LPDWORD lpThreadId) {
  auto* t = new (std::nothrow) ThreadObj();
  if (!t) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  KeInitializeEvent(&t->done, NotificationEvent, FALSE);
  t->routine = lpStartAddress;
  t->param = lpParameter;
  t->id = g_nextThreadId.fetch_add(4);
  // Taken before the thread starts, since ThreadRoot may finish and release its reference before
  // creation returns.
  AddRef(t);  // the thread's own reference
  HANDLE kh = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&kh, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadRoot, t))) {
    // ThreadRoot will not run, so both references are dropped here, the thread's and the handle's;
    // the second deletes the object.
    Release(t);
    Release(t);
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ZwClose(kh);
  // Reading the object is still valid if the thread has already ended, because the handle's
  // reference is held until the caller closes it.
  if (lpThreadId) *lpThreadId = t->id;
  return t;
}

DWORD GetCurrentThreadId() { return (DWORD)(ULONG_PTR)PsGetCurrentThreadId(); }

VOID OutputDebugStringA(LPCSTR s) {
  if (s) DbgPrint("%s", s);
}

// ----- The runtime's bounded calls ------------------------------------------------------------------------------
errno_t memcpy_s(void* dest, size_t destSize, const void* src, size_t count) {
  // Tested first, so copying nothing succeeds even with null pointers.
  if (count == 0) return 0;
  if (!dest) return EINVAL;
  if (!src) {
    std::memset(dest, 0, destSize);
    return EINVAL;
  }
  if (destSize < count) {
    std::memset(dest, 0, destSize);
    return ERANGE;
  }
  std::memmove(dest, src, count);
  return 0;
}

int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list argptr) {
  if (!buffer || sizeOfBuffer == 0 || !format) return -1;
  size_t limit = sizeOfBuffer;  // characters plus terminator that may be written
  // Count excludes the terminator: size 8 and count 3 give a limit of 4, so "hello" is cut to
  // "hel" and the result is -1.
  if (count != _TRUNCATE && count < sizeOfBuffer) limit = count + 1;
  va_list ap;
  // Formatting consumes the copy, leaving the caller's argument list for the caller to end.
  va_copy(ap, argptr);
  int n = VkVsnprintf(buffer, limit, format, ap);
  va_end(ap);
  if (n >= 0 && (size_t)n < limit) return n;
  if (count == _TRUNCATE || count < sizeOfBuffer) {
    buffer[limit - 1] = '\0';
    return -1;
  }
  buffer[0] = '\0';  // did not fit and truncation was not asked for
  return -1;
}

int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = _vsnprintf_s(buffer, sizeOfBuffer, count, format, ap);
  va_end(ap);
  return n;
}

errno_t mbstowcs_s(size_t* pReturnValue, WCHAR* wcstr, size_t sizeInWords, const char* mbstr, size_t count) {
  if (pReturnValue) *pReturnValue = 0;
  if (!mbstr || (!wcstr && sizeInWords)) return EINVAL;
  size_t len = std::strlen(mbstr);
  if (count != _TRUNCATE && count < len) len = count;
  if (!wcstr) {
    if (pReturnValue) *pReturnValue = len + 1;
    return 0;
  }
  errno_t r = 0;
  if (len + 1 > sizeInWords) {
    if (count != _TRUNCATE) {
      wcstr[0] = 0;
      return ERANGE;
    }
    len = sizeInWords - 1;
    r = STRUNCATE;
  }
  // Each byte becomes one character without decoding. The unsigned cast keeps 0xE9 as 0x00E9
  // rather than sign-extending it to 0xFFE9.
  for (size_t i = 0; i < len; i++) wcstr[i] = (WCHAR)(unsigned char)mbstr[i];
  wcstr[len] = 0;
  if (pReturnValue) *pReturnValue = len + 1;
  return r;
}

errno_t wcsncpy_s(WCHAR* dest, size_t destSize, const WCHAR* src, size_t count) {
  if (!dest || destSize == 0) return EINVAL;
  if (!src) {
    dest[0] = 0;
    return EINVAL;
  }
  size_t n = 0;
  while (n < count && src[n]) n++;
  if (count == _TRUNCATE) {
    // Counts again, bounded by the buffer: with destSize 4, "abcdef" stops at 3 with more to come
    // and gives STRUNCATE, while "abc" stops at its terminator and gives 0.
    n = 0;
    while (src[n] && n < destSize - 1) n++;
    std::memcpy(dest, src, n * sizeof(WCHAR));
    dest[n] = 0;
    return src[n] ? STRUNCATE : 0;
  }
  if (n + 1 > destSize) {
    dest[0] = 0;
    return ERANGE;
  }
  std::memcpy(dest, src, n * sizeof(WCHAR));
  dest[n] = 0;
  return 0;
}
