// The Win32 user-mode calls that the platform's user-mode components use: handles, events and waits, critical
// sections, threads, overlapped device I/O, thread-pool waits, modules, debug output and the bounded runtime calls.
//
// Waits run on the kernel stand-in's clock (simulated in tests): every waitable object is a dispatcher object of
// platform/kernel, so a 3000-ms time-out costs no wall time. Devices opened by name are user-mode device objects
// registered through platform/user/sim_user.h.
#pragma once

#include <cstdarg>

#include "platform/kernel/kernel.h"
#include "platform/kernel/nt_types.h"

typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef HANDLE HMODULE;
typedef HANDLE HINSTANCE;
typedef void (*FARPROC)(void);  // cast to the export's own type before calling
typedef int errno_t;

#define WINAPI
#define CALLBACK
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define MAKEINTRESOURCEA(i) ((LPCSTR)(ULONG_PTR)(WORD)(i))

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// Win32 error codes the stand-ins produce.
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_BUSY 170u
#define ERROR_MORE_DATA 234u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_IO_PENDING 997u
#define ERROR_NOT_FOUND 1168u
#define ERROR_SERVICE_NOT_ACTIVE 1062u
#define ERROR_DRIVER_PROCESS_TERMINATED 1291u
#define ERROR_SEM_TIMEOUT 121u

// Files and devices.
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define OPEN_EXISTING 3u

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal holds the request's NTSTATUS (STATUS_PENDING while in flight), InternalHigh its byte count.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

DWORD GetLastError();
VOID SetLastError(DWORD dwErrCode);
// The error a failed call reports for an NTSTATUS of a device request.
ULONG RtlNtStatusToDosError(NTSTATUS Status);

BOOL CloseHandle(HANDLE hObject);

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Events and waits.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
VOID Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// Critical sections (recursive, as on the platform).
typedef struct _CRITICAL_SECTION {
  KMUTEX Mutex;
  LONG Initialized;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Threads. The handle is signalled when the routine has returned.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
DWORD GetCurrentThreadId();

// Thread-pool waits: one-shot (re-armed by another SetThreadpoolWait); one callback at a time per wait.
typedef struct _TP_WAIT TP_WAIT, *PTP_WAIT;
typedef struct _TP_CALLBACK_INSTANCE TP_CALLBACK_INSTANCE, *PTP_CALLBACK_INSTANCE;
typedef struct _TP_CALLBACK_ENVIRON TP_CALLBACK_ENVIRON, *PTP_CALLBACK_ENVIRON;
typedef ULONG TP_WAIT_RESULT;
typedef VOID(CALLBACK* PTP_WAIT_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context, PTP_WAIT Wait,
                                          TP_WAIT_RESULT WaitResult);
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME;
PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK pfnwa, PVOID pv, PTP_CALLBACK_ENVIRON pcbe);
// A null handle disarms; pftTimeout null waits without limit, a negative value is relative (100-ns units).
VOID SetThreadpoolWait(PTP_WAIT pwa, HANDLE h, PFILETIME pftTimeout);
VOID WaitForThreadpoolWaitCallbacks(PTP_WAIT pwa, BOOL fCancelPendingCallbacks);
VOID CloseThreadpoolWait(PTP_WAIT pwa);

// Modules: registered images reached by name, exports by name or ordinal.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// Debug output: goes to the debugger capture of the kernel stand-in.
VOID OutputDebugStringA(LPCSTR lpOutputString);

// The runtime's bounded calls. Results are errno values; on a bounds failure the destination is emptied.
#define STRUNCATE 80
#define _TRUNCATE ((size_t)-1)
errno_t memcpy_s(void* dest, size_t destSize, const void* src, size_t count);
int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list argptr);
int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);
errno_t mbstowcs_s(size_t* pReturnValue, WCHAR* wcstr, size_t sizeInWords, const char* mbstr, size_t count);
errno_t wcsncpy_s(WCHAR* dest, size_t destSize, const WCHAR* src, size_t count);
