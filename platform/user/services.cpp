// Service control manager, device-interface notifications, modules, the WLAN and cellular services and classic
// tracing, as seen by user-mode components; the sim_user controls that drive them.
#include <algorithm>
#include <map>
#include <vector>

#include "platform/user/user_objects.h"

namespace vk::user::detail {
namespace {

// Keeps in-memory tables of services, device-interface notifications and modules, plus one WLAN
// and one cellular provider, and answers the Win32-style calls from them. The vk::user functions
// near the end fill those tables and raise events, while the Win32-style functions read them or
// add registrations. The handles given out for services, notifications and modules are the
// addresses of their records, so they last only until the record is deleted. One mutex guards the
// tables, and it is released before a control handler, notification callback or provider is
// called, so that code may call back in here.
struct ServiceRec {
  std::u16string name;
  LPHANDLER_FUNCTION handler = nullptr;
  std::vector<SERVICE_STATUS> history;
};

std::mutex g_lock;  // guards everything in this file's tables
// One event serves all services, so a wake-up only means that some service reported;
// WaitServiceState looks at the history again each time.
KEVENT g_statusChanged;
bool g_statusEventReady = false;
bool g_failServiceRegistration = false;
std::map<std::u16string, ServiceRec*>& Services() {
  static auto* m = new std::map<std::u16string, ServiceRec*>();  // lives as long as the process: no exit-time teardown
  return *m;
}

}  // namespace
}  // namespace vk::user::detail

struct _HCMNOTIFICATION {
  GUID cls;
  PVOID ctx;
  PCM_NOTIFY_CALLBACK cb;
  // Callbacks chosen or running for this registration. Notify raises it under g_lock, and
  // CM_Unregister_Notification frees the record only once it is back to zero.
  std::atomic<int> running{0};
  bool live = true;
};

namespace vk::user::detail {
namespace {

std::vector<HCMNOTIFICATION>& Notifications() {
  static auto* v = new std::vector<HCMNOTIFICATION>();  // lives as long as the process: no exit-time teardown
  return *v;
}

// The address of this record is the HMODULE that LoadLibraryW returns.
struct ModuleRec {
  std::u16string name;
  std::vector<ModuleExport> exports;
};
std::map<std::u16string, ModuleRec*>& Modules() {
  static auto* m = new std::map<std::u16string, ModuleRec*>();  // lives as long as the process: no exit-time teardown
  return *m;
}

WlanProvider* g_wlan = nullptr;
CellularProvider* g_cellular = nullptr;

// Call with g_lock held: the flag is a plain bool, and a second initialization would wipe a signal
// already set.
void EnsureStatusEvent() {
  if (!g_statusEventReady) {
    KeInitializeEvent(&g_statusChanged, NotificationEvent, FALSE);
    g_statusEventReady = true;
  }
}

}  // namespace

void ResetServices() {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto& [k, s] : Services()) delete s;
  Services().clear();
  // Unlike CM_Unregister_Notification, this does not wait for the running count, so no callback
  // may be in progress here.
  for (auto* n : Notifications()) delete n;
  Notifications().clear();
  g_failServiceRegistration = false;
  // Clearing the flag makes the next line initialize the event afresh, so no signal carries over
  // from before the reset.
  g_statusEventReady = false;
  EnsureStatusEvent();
}

void ResetModulesAndProviders() {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto& [k, m] : Modules()) delete m;
  Modules().clear();
  // Providers belong to whoever set them: only the pointers are dropped, whereas the module
  // records above are deleted.
  g_wlan = nullptr;
  g_cellular = nullptr;
}

}  // namespace vk::user::detail

using namespace vk::user::detail;

// ----- Service control -------------------------------------------------------------------------------------------
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  if (!lpServiceName || !lpHandlerProc) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lock);
  if (g_failServiceRegistration) {
    SetError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  std::u16string key = Fold(lpServiceName);
  ServiceRec*& s = Services()[key];
  // Registering the same name again reuses the record: the handle and the status history stay, and
  // only the name and handler are replaced.
  if (!s) s = new ServiceRec();
  s->name = lpServiceName;
  s->handler = lpHandlerProc;
  return s;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS st) {
  if (!h || !st) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_lock);
  // The handle is compared with the known records before it is used, so an unknown one ends in
  // ERROR_INVALID_HANDLE without being dereferenced.
  for (auto& [k, s] : Services()) {
    if (s == h) {
      s->history.push_back(*st);
      EnsureStatusEvent();
      KeSetEvent(&g_statusChanged, 0, FALSE);
      return TRUE;
    }
  }
  SetError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// ----- Device-interface notifications ---------------------------------------------------------------------------
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER pFilter, PVOID pContext, PCM_NOTIFY_CALLBACK pCallback,
                                   HCMNOTIFICATION* pNotifyContext) {
  if (!pFilter || !pCallback || !pNotifyContext || pFilter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE)
    return CR_INVALID_DATA;
  auto* n = new (std::nothrow) _HCMNOTIFICATION();
  if (!n) return CR_FAILURE;
  n->cls = pFilter->DeviceInterface.ClassGuid;
  n->ctx = pContext;
  n->cb = pCallback;
  // Notify takes the same lock, so the caller's handle is stored before any callback can be
  // started for it.
  std::lock_guard<std::mutex> g(g_lock);
  Notifications().push_back(n);
  *pNotifyContext = n;
  return CR_SUCCESS;
}

// Must not be called from the registration's own callback: the running count drops only after that
// callback returns, so the wait below would never end.
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION h) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto& v = Notifications();
    auto it = std::find(v.begin(), v.end(), h);
    if (it == v.end()) return CR_INVALID_DATA;
    // Once the record is off the list no later Notify can pick it up; the wait after the lock then
    // covers those that already had.
    v.erase(it);
    h->live = false;
  }
  while (h->running.load() != 0) Sleep(1);
  delete h;
  return CR_SUCCESS;
}

// ----- Modules ---------------------------------------------------------------------------------------------------
HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Modules().find(Fold(name));
  if (it == Modules().end()) {
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Loads are not counted: every load of a registered name gives the same handle, and FreeLibrary
  // leaves the record in place.
  return it->second;
}

FARPROC GetProcAddress(HMODULE h, LPCSTR proc) {
  std::lock_guard<std::mutex> g(g_lock);
  for (auto& [k, m] : Modules()) {
    if (m != h) continue;
    for (const auto& e : m->exports) {
      // A value up to 0xFFFF is an ordinal rather than a string pointer. For example, (LPCSTR)45
      // matches the export with ordinal 45, while a null proc counts as ordinal 0 and matches
      // nothing, since 0 marks an export by name only.
      bool byOrdinal = (ULONG_PTR)proc <= 0xFFFF;
      if (byOrdinal ? (e.ordinal && e.ordinal == (WORD)(ULONG_PTR)proc) : (e.name && std::strcmp(e.name, proc) == 0))
        return e.proc;
    }
    SetError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL FreeLibrary(HMODULE) { return TRUE; }

// ----- WLAN and cellular services -------------------------------------------------------------------------------
static vk::user::WlanProvider* Wlan() {
  // The lock covers only the copy of the pointer. The caller uses the provider afterwards without
  // it, so a provider must outlive calls still in progress when it is replaced.
  std::lock_guard<std::mutex> g(g_lock);
  return g_wlan;
}

DWORD WlanOpenHandle(DWORD, PVOID, PDWORD negotiated, PHANDLE client) {
  if (!client) return ERROR_INVALID_PARAMETER;
  auto* w = Wlan();
  if (!w) return ERROR_SERVICE_NOT_ACTIVE;
  // Written before the provider is asked, so it is set even if opening then fails.
  if (negotiated) *negotiated = 2;
  return w->OpenHandle(client);
}
DWORD WlanCloseHandle(HANDLE client, PVOID) {
  auto* w = Wlan();
  if (!client) return ERROR_INVALID_PARAMETER;
  return w ? w->CloseHandle(client) : ERROR_INVALID_HANDLE;
}
DWORD WlanRegisterNotification(HANDLE client, DWORD source, BOOL, WLAN_NOTIFICATION_CALLBACK cb, PVOID ctx, PVOID,
                               PDWORD prev) {
  if (prev) *prev = 0;
  auto* w = Wlan();
  if (!client) return ERROR_INVALID_PARAMETER;
  return w ? w->RegisterNotification(client, source, cb, ctx) : ERROR_INVALID_HANDLE;
}
DWORD WlanEnumInterfaces(HANDLE client, PVOID, PWLAN_INTERFACE_INFO_LIST* list) {
  if (!client || !list) return ERROR_INVALID_PARAMETER;
  *list = nullptr;
  auto* w = Wlan();
  return w ? w->EnumInterfaces(client, list) : ERROR_INVALID_HANDLE;
}
DWORD WlanGetNetworkBssList(HANDLE client, const GUID* itf, const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                            BOOL security, PVOID, PWLAN_BSS_LIST* list) {
  if (!client || !itf || !list) return ERROR_INVALID_PARAMETER;
  *list = nullptr;
  auto* w = Wlan();
  return w ? w->GetNetworkBssList(client, itf, ssid, type, security, list) : ERROR_INVALID_HANDLE;
}
VOID WlanFreeMemory(PVOID p) {
  if (!p) return;
  if (auto* w = Wlan()) w->FreeMemory(p);
}

BOOL ActivateCellularConnection(LPCWSTR name, WCHAR description[65], DWORD* kind, ULONG64* handle) {
  vk::user::CellularProvider* c;
  {
    std::lock_guard<std::mutex> g(g_lock);
    c = g_cellular;
  }
  // The provider is reached only if it exists and all four arguments are non-null; otherwise the
  // result is FALSE.
  return c && name && description && kind && handle ? c->Activate(name, description, kind, handle) : FALSE;
}

BOOL DeactivateCellularConnection(ULONG64 handle) {
  vk::user::CellularProvider* c;
  {
    std::lock_guard<std::mutex> g(g_lock);
    c = g_cellular;
  }
  return c ? c->Deactivate(handle) : FALSE;
}

// ----- Controls ----------------------------------------------------------------------------------------------------
namespace vk::user {

std::vector<SERVICE_STATUS> ServiceHistory(const std::u16string& service) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Services().find(Fold(service));
  return it == Services().end() ? std::vector<SERVICE_STATUS>{} : it->second->history;
}

bool SendServiceControl(const std::u16string& service, DWORD control) {
  LPHANDLER_FUNCTION h = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Services().find(Fold(service));
    if (it != Services().end()) h = it->second->handler;
  }
  if (!h) return false;
  // Called without g_lock, because a handler normally answers through SetServiceStatus, which
  // takes that non-recursive mutex.
  h(control);
  return true;
}

// Searches the whole history, not just the latest status: after RUNNING then STOPPED, a wait for
// RUNNING succeeds at once. With ms 0 it checks once and returns.
bool WaitServiceState(const std::u16string& service, DWORD state, uint32_t ms) {
  // Interrupt time counts in 100 ns units, so 1500 ms adds 15,000,000.
  ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)ms * 10000;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      EnsureStatusEvent();
      auto it = Services().find(Fold(service));
      if (it != Services().end())
        for (const auto& s : it->second->history)
          if (s.dwCurrentState == state) return true;
      // Reset after the history check and under the same lock: SetServiceStatus needs that lock to
      // add a status, so the signal for a status this check missed comes after the reset and is
      // not erased by it.
      KeResetEvent(&g_statusChanged);
    }
    ULONGLONG now = KeQueryInterruptTime();
    if (now >= deadline) return false;
    LARGE_INTEGER li;
    // A negative timeout is relative. It is recomputed on each pass, so wake-ups for other states
    // or services do not extend the total wait.
    li.QuadPart = -(LONGLONG)(deadline - now);
    KeWaitForSingleObject(&g_statusChanged, UserRequest, UserMode, FALSE, &li);
  }
}

void FailServiceRegistration(bool fail) {
  std::lock_guard<std::mutex> g(g_lock);
  g_failServiceRegistration = fail;
}

static void Notify(const GUID& cls, const std::u16string& link, CM_NOTIFY_ACTION action) {
  std::vector<HCMNOTIFICATION> targets;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (auto* n : Notifications())
      if (n->live && IsEqualGUID(n->cls, cls)) {
        // Counted while the lock is held, so an unregister either removes the record before this
        // loop sees it or finds the count raised and waits. All targets are counted up front, so
        // unregistering a later one also waits for the callbacks ahead of it.
        n->running.fetch_add(1);
        targets.push_back(n);
      }
  }
  CM_NOTIFY_EVENT_DATA data{};
  data.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  data.DeviceInterface.ClassGuid = cls;
  // Longer links are cut: of 200 characters the first 127 are passed on.
  size_t n = std::min(link.size(), (size_t)127);
  std::memcpy(data.DeviceInterface.SymbolicLink, link.data(), n * sizeof(WCHAR));
  for (auto* t : targets) {
    t->cb(t, t->ctx, action, &data, sizeof(data));
    // This must be the last use of the record, since a waiting unregister may delete it as soon as
    // the count reaches zero.
    t->running.fetch_sub(1);
  }
}

void DeviceInterfaceArrival(const GUID& cls, const std::u16string& link) {
  Notify(cls, link, CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL);
}
void DeviceInterfaceRemoval(const GUID& cls, const std::u16string& link) {
  Notify(cls, link, CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL);
}

size_t NotificationCount(const GUID& cls) {
  std::lock_guard<std::mutex> g(g_lock);
  size_t n = 0;
  for (auto* x : Notifications())
    if (IsEqualGUID(x->cls, cls)) n++;
  return n;
}

void RegisterModule(const std::u16string& name, const std::vector<ModuleExport>& exports) {
  std::lock_guard<std::mutex> g(g_lock);
  // Registering a known name replaces its exports in the same record, so handles already loaded
  // stay valid and see the new list.
  ModuleRec*& m = Modules()[Fold(name)];
  if (!m) m = new ModuleRec();
  m->name = name;
  m->exports = exports;
}

void UnregisterModule(const std::u16string& name) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Modules().find(Fold(name));
  if (it == Modules().end()) return;
  // Handles to this module dangle from here on; GetProcAddress only compares them with the
  // remaining records.
  delete it->second;
  Modules().erase(it);
}

void SetWlanProvider(WlanProvider* provider) {
  std::lock_guard<std::mutex> g(g_lock);
  g_wlan = provider;
}

void SetCellularProvider(CellularProvider* provider) {
  std::lock_guard<std::mutex> g(g_lock);
  g_cellular = provider;
}

void Reset() {
  detail::ResetDevices();
  detail::ResetServices();
  detail::ResetModulesAndProviders();
  detail::ResetTracing();
  detail::ResetThreadpool();
}

}  // namespace vk::user
