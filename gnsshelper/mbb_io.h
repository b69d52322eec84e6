// Mobile-broadband device I/O: one I/O control per call, sent to "\\.\MBB_1" on a worker thread of its own, whose
// answer goes to a completion routine.
#pragma once

#include "platform/user/win32.h"

namespace gnss {

constexpr DWORD IOCTL_MBB_CONNECTION = 0x82008;
constexpr DWORD kMbbRecordSize = 29;
constexpr DWORD kMbbStatusUntouched = 17;  // preset in every output: an answer the device never wrote is a failure

constexpr DWORD MBB_OK = 0;
constexpr DWORD MBB_NO_CONNECTION = 5;
constexpr DWORD MBB_BAD_ROUTINE = 6;
constexpr DWORD MBB_NO_MEMORY = 7;
constexpr DWORD MBB_NO_THREAD = 9;

#pragma pack(push, 1)
struct MBB_CONNECTION_REQUEST {
  DWORD status;
  ULONG64 handle;
  UCHAR open;  // 1 open, 0 close
  UCHAR reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(MBB_CONNECTION_REQUEST) == kMbbRecordSize, "packed record");

// Called on the worker thread with the output's connection handle and status.
typedef VOID (*MBB_COMPLETION_ROUTINE)(ULONG64 handle, DWORD status, PVOID context);

// Called once when the request's resources are freed, whether or not the completion routine ran (a worker that
// cannot open the device never calls it); the context may be let go of from then on.
typedef VOID (*MBB_RELEASE_ROUTINE)(PVOID context);

struct MBB_ASYNC_REQUEST;
typedef VOID (*MBB_DISPATCH_ROUTINE)(MBB_ASYNC_REQUEST* request);

struct MBB_ASYNC_REQUEST {
  MBB_DISPATCH_ROUTINE dispatch;
  MBB_COMPLETION_ROUTINE completion;
  MBB_RELEASE_ROUTINE release;
  PVOID context;
  DWORD code;
  MBB_CONNECTION_REQUEST* input;
  DWORD inputLength;
  MBB_CONNECTION_REQUEST* output;
  DWORD outputLength;
  OVERLAPPED overlapped;
  HANDLE device;
};

// The release routine (optional) runs once when the call returned MBB_OK, or MBB_NO_CONNECTION for a close.
DWORD MbbOpenConnection(MBB_COMPLETION_ROUTINE completion, PVOID context, MBB_RELEASE_ROUTINE release = nullptr);
DWORD MbbCloseConnection(ULONG64 handle, MBB_COMPLETION_ROUTINE completion, PVOID context,
                         MBB_RELEASE_ROUTINE release = nullptr);
// Takes ownership of input and output (freed by the worker, or here when the worker cannot start).
DWORD MbbStartAsyncRequest(MBB_DISPATCH_ROUTINE dispatch, MBB_COMPLETION_ROUTINE completion, DWORD code,
                           MBB_CONNECTION_REQUEST* input, DWORD inputLength, MBB_CONNECTION_REQUEST* output,
                           DWORD outputLength, PVOID context, MBB_RELEASE_ROUTINE release = nullptr);

// Workers that have not ended yet (a device that never answers keeps its worker).
LONG MbbWorkersRunning();

}  // namespace gnss
