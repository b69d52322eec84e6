// Service control, device-interface notifications and classic event tracing for user-mode services and libraries.
#pragma once

#include "platform/user/win32.h"

// ----- Service control -----------------------------------------------------------------------------------------
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
// A bit for the dwControlsAccepted mask, unlike SERVICE_CONTROL_STOP, which is the code handed to
// the handler. Both equal 1 but are not interchangeable.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_CONTROL_STOP 1u
#define SERVICE_CONTROL_PAUSE 2u
#define SERVICE_CONTROL_INTERROGATE 4u

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
// A plain HANDLE alias, so the compiler will not catch another kind of handle passed in its place.
typedef HANDLE SERVICE_STATUS_HANDLE;
typedef VOID(WINAPI* LPHANDLER_FUNCTION)(DWORD dwControl);

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// ----- Device-interface notifications ---------------------------------------------------------------------------
typedef DWORD CONFIGRET;
// CONFIGRET codes are a separate number space from Win32 errors: 0x13 here does not mean Win32
// error 19.
#define CR_SUCCESS 0u
#define CR_FAILURE 0x13u
#define CR_INVALID_DATA 0x1Fu
// Points to a distinct struct type, so unlike the HANDLE aliases it cannot be swapped for another
// handle type without a cast.
typedef struct _HCMNOTIFICATION* HCMNOTIFICATION;
typedef enum _CM_NOTIFY_FILTER_TYPE {
  CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
} CM_NOTIFY_FILTER_TYPE;
typedef enum _CM_NOTIFY_ACTION {
  CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
  CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL = 1,
} CM_NOTIFY_ACTION;
typedef struct _CM_NOTIFY_FILTER {
  DWORD cbSize;
  DWORD Flags;
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  struct {
    GUID ClassGuid;
  } DeviceInterface;
} CM_NOTIFY_FILTER, *PCM_NOTIFY_FILTER;
typedef struct _CM_NOTIFY_EVENT_DATA {
  CM_NOTIFY_FILTER_TYPE FilterType;
  DWORD Reserved;
  struct {
    GUID ClassGuid;
    // Stored inline with a fixed size: a terminated link has room for 127 characters.
    WCHAR SymbolicLink[128];
  } DeviceInterface;
} CM_NOTIFY_EVENT_DATA, *PCM_NOTIFY_EVENT_DATA;
typedef DWORD(CALLBACK* PCM_NOTIFY_CALLBACK)(HCMNOTIFICATION hNotify, PVOID Context, CM_NOTIFY_ACTION Action,
                                             PCM_NOTIFY_EVENT_DATA EventData, DWORD EventDataSize);
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   HCMNOTIFICATION* pNotifyContext);
// Returns when no callback of the registration runs any more.
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION NotifyContext);

// ----- Classic event tracing -----------------------------------------------------------------------------------
typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;
// The values are not consecutive; TraceControl hands the code to the callback unchanged, so
// providers should compare against the names.
typedef enum _WMIDPREQUESTCODE {
  WMI_GET_ALL_DATA = 0,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
} WMIDPREQUESTCODE;
// TraceControl passes the buffer's size by pointer and returns the callback's result to its own
// caller.
typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize,
                                    PVOID Buffer);
// RegisterTraceGuidsW ignores this structure, so RegHandle keeps whatever the caller put there.
typedef struct _TRACE_GUID_REGISTRATION {
  LPCGUID Guid;
  HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;
// Errors come back as the return value; GetLastError is not set. Only the callback, its context,
// the control GUID and the output handle are used, and the context may be null.
ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid, ULONG GuidCount,
                          PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                          PTRACEHANDLE RegistrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
// Inside a control callback: the session's logger handle, level and flags carried by the enable request's buffer.
TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer);
// Takes the logger handle, not the registration handle: the first registration gets 1 while the
// session is 0x7A11, so passing the former yields 0. A level of 0 can therefore also mean that the
// handle matches no enabled session.
UCHAR GetTraceEnableLevel(TRACEHANDLE TraceHandle);
ULONG GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// A numbered message of a provider; the stand-in records the message number when a session is enabled.
ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid, USHORT MessageNumber, ...);
