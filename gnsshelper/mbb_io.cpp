// Mobile-broadband connection requests on worker threads.
#include "gnsshelper/mbb_io.h"

#include <cstdlib>

namespace gnss {

namespace {

// Runs mobile-broadband connection requests on threads of their own, so that a caller does not
// wait for the device. An open or close builds a zeroed input record and a preset output record;
// MbbStartAsyncRequest wraps them in a request block, and the worker opens the device, issues the
// control, waits for its end and dispatches the output. The block and both records belong to the
// worker once its thread exists. This counter, changed only by interlocked operations, covers a
// worker from just before its thread is created until its resources are freed.
LONG volatile g_workers = 0;

// Handle and status are read from the output, so an output shorter than a whole record is not
// passed on.
VOID MbbDispatch(MBB_ASYNC_REQUEST* r) {
  if (r->completion && r->output && r->outputLength >= kMbbRecordSize)
    r->completion(r->output->handle, r->output->status, r->context);
}

// Also serves a failed thread start, when the event is still null and the device still
// INVALID_HANDLE_VALUE. Input and output may be one block, which must be freed only once.
void FreeRequest(MBB_ASYNC_REQUEST* r) {
  if (r->overlapped.hEvent) CloseHandle(r->overlapped.hEvent);
  if (r->output && r->output != r->input) std::free(r->output);
  std::free(r->input);
  if (r->device && r->device != INVALID_HANDLE_VALUE) CloseHandle(r->device);
  std::free(r);
}

DWORD WINAPI MbbWorker(LPVOID p) {
  auto* r = static_cast<MBB_ASYNC_REQUEST*>(p);
  r->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (r->overlapped.hEvent) {
    char name[129];
    WCHAR wname[129];
    size_t converted = 0;
    if (_snprintf_s(name, sizeof(name), 128, "%s_%u", "\\\\.\\MBB", 1u) > 0 &&
        mbstowcs_s(&converted, wname, 129, name, _TRUNCATE) == 0) {
      r->device = CreateFileW(wname, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (r->device != INVALID_HANDLE_VALUE) {
        DWORD bytes = 0;
        // With ERROR_IO_PENDING the final TRUE blocks until the device is done; the buffers and
        // the event must not be freed while the request is in flight.
        if (!DeviceIoControl(r->device, r->code, r->input, r->inputLength, r->output, r->outputLength, &bytes,
                             &r->overlapped) &&
            GetLastError() == ERROR_IO_PENDING)
          GetOverlappedResult(r->device, &r->overlapped, &bytes, TRUE);
        // Succeeded, completed late or failed: the output tells (an untouched one still reads 17).
        r->dispatch(r);
      }
    }
  }
  // Copied out because FreeRequest frees the block that holds them.
  MBB_RELEASE_ROUTINE release = r->release;
  PVOID context = r->context;
  FreeRequest(r);
  InterlockedDecrement(&g_workers);  // before the release: whoever waits for it finds the worker done
  if (release) release(context);
  return 0;
}

MBB_CONNECTION_REQUEST* NewRecord(DWORD status, ULONG64 handle, UCHAR open) {
  // Zeroed whole: the bytes after the open flag reach the device too.
  auto* rec = static_cast<MBB_CONNECTION_REQUEST*>(std::calloc(1, sizeof(MBB_CONNECTION_REQUEST)));
  if (rec) {
    rec->status = status;
    rec->handle = handle;
    rec->open = open;
  }
  return rec;
}

}  // namespace

LONG MbbWorkersRunning() { return InterlockedExchangeAdd(&g_workers, 0); }

DWORD MbbStartAsyncRequest(MBB_DISPATCH_ROUTINE dispatch, MBB_COMPLETION_ROUTINE completion, DWORD code,
                           MBB_CONNECTION_REQUEST* input, DWORD inputLength, MBB_CONNECTION_REQUEST* output,
                           DWORD outputLength, PVOID context, MBB_RELEASE_ROUTINE releaseRoutine) {
  // The records are owned from entry, so the early failures free them here.
  auto release = [&] {
    if (output && output != input) std::free(output);
    std::free(input);
  };
  if (!dispatch || !completion) {
    release();
    return MBB_BAD_ROUTINE;
  }
  auto* r = static_cast<MBB_ASYNC_REQUEST*>(std::calloc(1, sizeof(MBB_ASYNC_REQUEST)));
  if (!r) {
    release();
    return MBB_NO_MEMORY;
  }
  r->dispatch = dispatch;
  r->completion = completion;
  r->context = context;
  r->release = releaseRoutine;
  r->code = code;
  r->input = input;
  r->inputLength = inputLength;
  r->output = output;
  r->outputLength = outputLength;
  r->device = INVALID_HANDLE_VALUE;
  // Counted before the thread starts; a quick worker could otherwise decrement first and take the
  // count below zero.
  InterlockedIncrement(&g_workers);
  // The worker owns the request from here on and may have freed it before CreateThread returns.
  HANDLE thread = CreateThread(nullptr, 0, MbbWorker, r, 0, nullptr);
  if (!thread) {
    InterlockedDecrement(&g_workers);
    FreeRequest(r);
    return MBB_NO_THREAD;
  }
  // Closing the handle does not end the thread; nobody joins it, and MbbWorkersRunning is the way
  // to see it finish.
  CloseHandle(thread);
  return MBB_OK;
}

namespace {

DWORD StartConnectionRequest(ULONG64 handle, UCHAR open, MBB_COMPLETION_ROUTINE completion, PVOID context,
                             MBB_RELEASE_ROUTINE release) {
  MBB_CONNECTION_REQUEST* in = NewRecord(0, handle, open);
  MBB_CONNECTION_REQUEST* out = NewRecord(kMbbStatusUntouched, 0, 0);
  if (!in || !out) {
    std::free(in);
    std::free(out);
    return MBB_NO_MEMORY;
  }
  return MbbStartAsyncRequest(MbbDispatch, completion, IOCTL_MBB_CONNECTION, in, kMbbRecordSize, out,
                              kMbbRecordSize, context, release);
}

}  // namespace

DWORD MbbOpenConnection(MBB_COMPLETION_ROUTINE completion, PVOID context, MBB_RELEASE_ROUTINE release) {
  return StartConnectionRequest(0, 1, completion, context, release);
}

DWORD MbbCloseConnection(ULONG64 handle, MBB_COMPLETION_ROUTINE completion, PVOID context,
                         MBB_RELEASE_ROUTINE release) {
  // With no handle to close, both routines run on the caller's own thread, before this call
  // returns.
  if (!handle) {
    if (completion) completion(0, MBB_NO_CONNECTION, context);
    if (release) release(context);
    return MBB_NO_CONNECTION;
  }
  return StartConnectionRequest(handle, 0, completion, context, release);
}

}  // namespace gnss
