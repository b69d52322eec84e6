// Files on user-mode devices and their overlapped I/O.
//
// A request's OVERLAPPED carries its state as on the platform: Internal is STATUS_PENDING until the device
// completes it, then the final status, InternalHigh the byte count; the event is signalled on completion.
#include <list>
#include <map>

#include "platform/kernel/sim_control.h"
#include "platform/user/ipc_device.h"
#include "platform/user/user_objects.h"

namespace vk::user::detail {

namespace {

// Turns user-mode file calls into requests on registered devices and reports their results the
// Win32 way. Opening a name finds the device and wraps it in a file object; reads, writes and
// device controls all pass through Issue, which lists the request on the file and hands it to the
// device. The device answers through CompleteIo, on any thread and possibly before its Io call
// returns. Each file's lock guards its pending list and the completion fields of its requests.
// Closing a file cancels what is pending and waits for it before the device's own Close runs.
struct FileObj;

struct IoReq {
  // CompleteIo casts the device's UserIo pointer straight back to IoReq, so a member placed ahead
  // of this one would break every completion.
  UserIo io;  // first: the device sees only this
  FileObj* fo;
  LPOVERLAPPED ov;
  Object* event;  // the OVERLAPPED's event, referenced until the request completes (the caller may close its handle)
  KEVENT done;
  std::atomic<int> refs{2};  // the issuer's and the completion's
  bool completed = false;
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR info = 0;
};

struct FileObj : Object {
  vk::user::UserDevice* dev = nullptr;
  std::u16string name;
  void* file = nullptr;
  std::mutex lock;
  std::list<IoReq*> pending;
  bool closed = false;
  FileObj() : Object(ObjKind::File) {}
};

std::mutex g_devLock;
std::mutex g_hookLock;
std::function<void(vk::user::IssueStage, HANDLE, const UserIo&)> g_issueHook;

void RunIssueHook(vk::user::IssueStage stage, HANDLE file, const UserIo& io) {
  std::function<void(vk::user::IssueStage, HANDLE, const UserIo&)> hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = g_issueHook;
  }
  if (hook) hook(stage, file, io);
}
std::map<std::u16string, UserDevice*>& Devices() {
  static auto* m = new std::map<std::u16string, UserDevice*>();  // lives as long as the process: no exit-time teardown
  return *m;
}

// Two holders start with refs at 2: the first drop sees 2 and leaves the record, the second sees 1
// and frees it. The file pointer is saved first because the request's reference on the file is
// given back only after the record is gone.
void DropReq(IoReq* r) {
  if (r->refs.fetch_sub(1) == 1) {
    FileObj* fo = r->fo;
    delete r;
    Release(fo);
  }
}

// Adds no reference. The kind check is what makes the downcast valid; another kind of object
// yields null.
FileObj* AsFile(HANDLE h) {
  Object* o = FromHandle(h);
  return o && o->kind == ObjKind::File ? static_cast<FileObj*>(o) : nullptr;
}

// STATUS_PENDING is 0x103, which NT_SUCCESS accepts, so it is excluded by name. The byte count is
// stored for failures too.
BOOL Finish(NTSTATUS st, ULONG_PTR info, LPDWORD bytes) {
  if (bytes) *bytes = (DWORD)info;
  if (NT_SUCCESS(st) && st != STATUS_PENDING) return TRUE;
  SetError(RtlNtStatusToDosError(st));
  return FALSE;
}

BOOL Issue(HANDLE h, IoKind kind, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen, LPDWORD bytes,
           LPOVERLAPPED ov) {
  FileObj* fo = AsFile(h);
  if (!fo) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (bytes) *bytes = 0;
  auto* r = new (std::nothrow) IoReq();
  if (!r) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  r->io = UserIo{kind, code, in, inLen, out, outLen, fo->file, false};
  r->fo = fo;
  r->ov = ov;
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  // The request keeps the file object alive until its last holder drops it.
  AddRef(fo);
  r->event = nullptr;
  if (ov) {
    // Must be set before the device sees the request: a device that completes inside Io writes the
    // final status here, and a later store would overwrite it.
    __atomic_store_n(&ov->Internal, (ULONG_PTR)(ULONG)STATUS_PENDING, __ATOMIC_SEQ_CST);
    ov->InternalHigh = 0;
    if (ov->hEvent) {
      // A signal left from an earlier request would end the caller's wait too soon.
      ResetEvent(ov->hEvent);
      r->event = FromHandle(ov->hEvent);
      if (r->event) AddRef(r->event);
    }
  }
  RunIssueHook(vk::user::IssueStage::kUnlisted, h, r->io);
  {
    std::lock_guard<std::mutex> g(fo->lock);
    fo->pending.push_back(r);
  }
  // Listed but not yet with the device: a cancellation from here on finds the request and sets its
  // flag, while one before the listing finds nothing.
  RunIssueHook(vk::user::IssueStage::kListed, h, r->io);
  fo->dev->Io(&r->io);
  bool completed;
  {
    std::lock_guard<std::mutex> g(fo->lock);
    completed = r->completed;
  }
  // Only an overlapped request still running returns early. One completed inside Io reports its
  // result directly, and one without an OVERLAPPED waits below.
  if (!completed && ov) {
    DropReq(r);
    SetError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (!completed) KeWaitForSingleObject(&r->done, UserRequest, UserMode, FALSE, nullptr);
  // Copied out before the drop, which may free the request.
  NTSTATUS st = r->status;
  ULONG_PTR info = r->info;
  DropReq(r);
  return Finish(st, info, bytes);
}

}  // namespace

// The two locks are taken one after the other, never nested. Files already open keep their own
// device pointer.
void ResetDevices() {
  {
    std::lock_guard<std::mutex> g(g_devLock);
    Devices().clear();
  }
  std::lock_guard<std::mutex> g(g_hookLock);
  g_issueHook = nullptr;
}

void CloseFileObject(Object* o) {
  auto* fo = static_cast<FileObj*>(o);
  std::vector<IoReq*> cancel;
  {
    std::lock_guard<std::mutex> g(fo->lock);
    fo->closed = true;
    for (IoReq* r : fo->pending) {
      __atomic_store_n(&r->io.cancelRequested, true, __ATOMIC_SEQ_CST);  // a device may read it unlocked
      // Once the lock is released the device may complete the request at any moment; this extra
      // reference keeps the record valid for the Cancel call.
      r->refs.fetch_add(1);
      cancel.push_back(r);
    }
  }
  // Runs without the file's lock, since a device may complete the request inside Cancel and
  // CompleteIo takes that same lock.
  for (IoReq* r : cancel) {
    fo->dev->Cancel(&r->io);
    DropReq(r);
  }
  // The device finishes the cancelled requests before the file goes away.
  for (;;) {
    // The front is fetched afresh each round because completions shrink the list meanwhile.
    // Removal and the done event happen under one lock hold, so a request found here will still
    // signal.
    IoReq* r = nullptr;
    {
      std::lock_guard<std::mutex> g(fo->lock);
      if (fo->pending.empty()) break;
      r = fo->pending.front();
      r->refs.fetch_add(1);
    }
    KeWaitForSingleObject(&r->done, UserRequest, UserMode, FALSE, nullptr);
    DropReq(r);
  }
  fo->dev->Close(fo->file);
  Release(fo);
}

}  // namespace vk::user::detail

using namespace vk::user::detail;

namespace vk::user {

// A null device removes the name. The table stores a bare pointer, so the device must outlive its
// registration and every file opened on it.
void RegisterDevice(const std::u16string& name, UserDevice* device) {
  std::lock_guard<std::mutex> g(g_devLock);
  if (device)
    Devices()[Fold(name)] = device;
  else
    Devices().erase(Fold(name));
}

void SetIssueHook(std::function<void(IssueStage, HANDLE, const UserIo&)> hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_issueHook = std::move(hook);
}

// Consumes the completion's reference, so the device must not touch the UserIo afterwards.
void CompleteIo(UserIo* io, NTSTATUS status, ULONG_PTR information) {
  auto* r = reinterpret_cast<IoReq*>(io);
  FileObj* fo = r->fo;
  {
    std::lock_guard<std::mutex> g(fo->lock);
    if (r->completed) return;  // a device that completes twice is ignored the second time
    r->completed = true;
    r->status = status;
    r->info = information;
    fo->pending.remove(r);
    if (r->ov) {
      r->ov->InternalHigh = information;
      // Stored after InternalHigh, so a caller polling Internal that sees a final status also
      // finds the byte count. The ULONG cast stops sign extension: 0xC0000120 is kept as that
      // value with zero upper bits.
      __atomic_store_n(&r->ov->Internal, (ULONG_PTR)(ULONG)status, __ATOMIC_SEQ_CST);
      // From here the caller may reuse the OVERLAPPED and close its event: only the referenced object is used.
      if (r->event) KeSetEvent(static_cast<PRKEVENT>(r->event->Waitable()), 0, FALSE);
    }
    KeSetEvent(&r->done, 0, FALSE);
  }
  if (r->event) Release(r->event);
  r->event = nullptr;
  DropReq(r);
}

}  // namespace vk::user

// Only the name matters; access, sharing, disposition and flags are ignored. A name without the
// device prefix is reported as not found.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (!lpFileName) {
    SetError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string full(lpFileName);
  static const std::u16string prefix = u"\\\\.\\";
  if (full.compare(0, prefix.size(), prefix) != 0) {
    SetError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string name = Fold(full.substr(prefix.size()));
  vk::user::UserDevice* dev = nullptr;
  {
    std::lock_guard<std::mutex> g(g_devLock);
    auto it = Devices().find(name);
    if (it != Devices().end()) dev = it->second;
  }
  // A device registered under this name takes precedence over the built-in one.
  if (!dev && name == u"IPC") dev = vk::user::IpcControlDevice();
  if (!dev) {
    SetError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* fo = new (std::nothrow) FileObj();
  if (!fo) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  fo->dev = dev;
  fo->name = name;
  NTSTATUS st = dev->Open(&fo->file);
  if (!NT_SUCCESS(st)) {
    Release(fo);
    SetError(RtlNtStatusToDosError(st));
    return INVALID_HANDLE_VALUE;
  }
  return fo;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
  return Issue(hFile, vk::user::IoKind::Read, 0, nullptr, 0, lpBuffer, n, lpRead, ov);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
  return Issue(hFile, vk::user::IoKind::Write, 0, lpBuffer, n, nullptr, 0, lpWritten, ov);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD bytes,
                     LPOVERLAPPED ov) {
  return Issue(hDevice, vk::user::IoKind::DeviceControl, code, in, inLen, out, outLen, bytes, ov);
}

// Works from the OVERLAPPED alone; the file handle is not looked at. Waiting needs an event in it,
// otherwise a pending request gives ERROR_INVALID_HANDLE.
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD bytes, BOOL bWait) {
  if (!ov) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  NTSTATUS st = (NTSTATUS)(ULONG)__atomic_load_n(&ov->Internal, __ATOMIC_SEQ_CST);
  if (st == STATUS_PENDING) {
    if (!bWait) {
      SetError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (!ov->hEvent || WaitForSingleObject(ov->hEvent, INFINITE) != WAIT_OBJECT_0) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The wait only tells that the request ended, so the final status is read again.
    st = (NTSTATUS)(ULONG)__atomic_load_n(&ov->Internal, __ATOMIC_SEQ_CST);
  }
  return Finish(st, ov->InternalHigh, bytes);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED ov) {
  FileObj* fo = AsFile(hFile);
  if (!fo) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<IoReq*> cancel;
  {
    std::lock_guard<std::mutex> g(fo->lock);
    for (IoReq* r : fo->pending) {
      // A null OVERLAPPED selects all of the file's pending requests.
      if (ov && r->ov != ov) continue;
      // Set before Cancel is called, so a device that does not know the request yet can still find
      // the cancellation when it takes the request up.
      __atomic_store_n(&r->io.cancelRequested, true, __ATOMIC_SEQ_CST);  // a device may read it unlocked
      r->refs.fetch_add(1);
      cancel.push_back(r);
    }
  }
  if (cancel.empty()) {
    SetError(ERROR_NOT_FOUND);
    return FALSE;
  }
  for (IoReq* r : cancel) {
    fo->dev->Cancel(&r->io);
    DropReq(r);
  }
  // Success means the cancellation was passed on; each request still ends through CompleteIo with
  // whatever status the device gives.
  return TRUE;
}
