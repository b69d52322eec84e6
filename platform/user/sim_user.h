// Controls of the user-mode stand-in for tests and the simulated peers. Component code never includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/cellular.h"
#include "platform/user/win32.h"
#include "platform/user/winsvc.h"
#include "platform/user/wlanapi.h"

namespace vk::user {

// Forgets devices, services, notifications, modules, providers and trace sessions. Call after vk::kernel::Reset()
// with no user-mode thread of the previous test still running.
void Reset();

// ----- Devices opened with CreateFileW("\\\\.\\<name>") --------------------------------------------------------
enum class IoKind { Read, Write, DeviceControl };

// One request in flight. The device completes it (now or later, on any thread) with CompleteIo and must not touch
// it afterwards; input and output are the caller's buffers.
struct UserIo {
  IoKind kind;
  DWORD code;  // device controls only
  const void* input;
  DWORD inputLength;
  void* output;
  DWORD outputLength;
  void* file;             // the device's per-open context
  bool cancelRequested;   // set before Cancel is called
};

class UserDevice {
 public:
  virtual ~UserDevice() = default;
  // STATUS_SUCCESS, or the status the open fails with.
  virtual NTSTATUS Open(void** file) = 0;
  // All requests of the file have been completed or cancelled before Close.
  virtual void Close(void* file) = 0;
  virtual void Io(UserIo* io) = 0;
  // Asked to complete the request soon (with STATUS_CANCELLED, typically). Complete it at most once.
  virtual void Cancel(UserIo* io) = 0;
};

// Registers (or, with null, removes) a device under its name without the "\\.\" prefix ("GnssDriver", "MBB_1").
void RegisterDevice(const std::u16string& name, UserDevice* device);
void CompleteIo(UserIo* io, NTSTATUS status, ULONG_PTR information);

// Runs `hook` on the issuing thread twice for every request issued on a file: before the file lists it (a
// cancellation of the file's requests does not see it yet) and once it is listed, before its device has it. A test
// acts there (closes or cancels, say) in a window it could not otherwise reach. Null: none.
enum class IssueStage { kUnlisted, kListed };
void SetIssueHook(std::function<void(IssueStage, HANDLE file, const UserIo&)> hook);

// ----- Thread-pool waits ---------------------------------------------------------------------------------------------
// Runs `hook` on the caller's thread each time WaitForThreadpoolWaitCallbacks has waited, before it returns: a test
// acts there in the window before the caller's next step. Null: none.
void SetThreadpoolWaitedHook(std::function<void()> hook);

// ----- Service control manager -------------------------------------------------------------------------------------
std::vector<SERVICE_STATUS> ServiceHistory(const std::u16string& service);
// Calls the service's control handler on the calling thread; false when none is registered.
bool SendServiceControl(const std::u16string& service, DWORD control);
// Waits (simulated clock) until the service has reported this state; false after `ms` without it.
bool WaitServiceState(const std::u16string& service, DWORD state, uint32_t ms);
// The next registrations of a control handler fail (ERROR_SERVICE_NOT_ACTIVE-like: null handle).
void FailServiceRegistration(bool fail);

// ----- Device-interface notifications ------------------------------------------------------------------------------
// Runs the registered callbacks of the class on the calling thread.
void DeviceInterfaceArrival(const GUID& cls, const std::u16string& link);
void DeviceInterfaceRemoval(const GUID& cls, const std::u16string& link);
size_t NotificationCount(const GUID& cls);

// ----- Modules -------------------------------------------------------------------------------------------------------
struct ModuleExport {
  WORD ordinal;       // 0: exported by name only
  const char* name;   // null: by ordinal only
  FARPROC proc;
};
void RegisterModule(const std::u16string& name, const std::vector<ModuleExport>& exports);
void UnregisterModule(const std::u16string& name);

// ----- Platform services behind plain calls ------------------------------------------------------------------------
class WlanProvider {
 public:
  virtual ~WlanProvider() = default;
  virtual DWORD OpenHandle(PHANDLE client) = 0;
  virtual DWORD CloseHandle(HANDLE client) = 0;
  virtual DWORD RegisterNotification(HANDLE client, DWORD source, WLAN_NOTIFICATION_CALLBACK cb, PVOID ctx) = 0;
  virtual DWORD EnumInterfaces(HANDLE client, PWLAN_INTERFACE_INFO_LIST* list) = 0;
  virtual DWORD GetNetworkBssList(HANDLE client, const GUID* itf, const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                                  BOOL security, PWLAN_BSS_LIST* list) = 0;
  virtual void FreeMemory(PVOID p) = 0;
};
void SetWlanProvider(WlanProvider* provider);  // null: the WLAN service is not running

class CellularProvider {
 public:
  virtual ~CellularProvider() = default;
  virtual BOOL Activate(LPCWSTR name, WCHAR description[65], DWORD* kind, ULONG64* handle) = 0;
  virtual BOOL Deactivate(ULONG64 handle) = 0;
};
void SetCellularProvider(CellularProvider* provider);  // null: every call fails

// ----- Classic tracing -----------------------------------------------------------------------------------------------
bool TraceProviderRegistered(const GUID& control);
// Sends a request to the provider's control callback, as a trace session would; returns the callback's result
// (ERROR_NOT_FOUND without a provider).
ULONG TraceControl(const GUID& control, WMIDPREQUESTCODE code, UCHAR level, ULONG flags);
std::vector<USHORT> TraceMessageNumbers();

}  // namespace vk::user
