// Classic trace providers: registration, the control callback driven by a session, numbered messages.
#include <vector>

#include "platform/user/user_objects.h"

namespace vk::user::detail {
namespace {

// Keeps a list of registered trace providers, one session state and the recorded message numbers,
// all behind one lock. TraceControl plays the session's part: it finds a provider by GUID, updates
// the session and calls the provider back with a Session buffer. The callback takes the logger
// handle from that buffer, and TraceMessage records numbers while that handle matches the enabled
// session.
struct Provider {
  GUID guid;
  WMIDPREQUEST cb;
  PVOID ctx;
  // Unregistering clears this instead of erasing the entry, because handles are positions in the
  // list.
  bool live;
};
struct Session {
  TRACEHANDLE handle;
  UCHAR level;
  ULONG flags;
};

std::mutex g_trace_lock;
std::vector<Provider>& Providers() {
  static auto* v = new std::vector<Provider>();  // lives as long as the process: no exit-time teardown
  return *v;
}
std::vector<USHORT>& Messages() {
  static auto* v = new std::vector<USHORT>();  // lives as long as the process: no exit-time teardown
  return *v;
}
TRACEHANDLE g_session = 0;  // the one session of the stand-in (logger handle), 0 when none is enabled
UCHAR g_level = 0;
ULONG g_flags = 0;

}  // namespace

void ResetTracing() {
  std::lock_guard<std::mutex> g(g_trace_lock);
  Providers().clear();
  Messages().clear();
  // Level and flags may stay: their getters return them only for a handle matching a non-zero
  // session.
  g_session = 0;
}

}  // namespace vk::user::detail

using namespace vk::user::detail;

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid, ULONG, PTRACE_GUID_REGISTRATION,
                          LPCWSTR, LPCWSTR, PTRACEHANDLE RegistrationHandle) {
  if (!RequestAddress || !ControlGuid || !RegistrationHandle) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_trace_lock);
  Providers().push_back(Provider{*ControlGuid, RequestAddress, RequestContext, true});
  *RegistrationHandle = Providers().size();
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE h) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  // Handles are index plus one, so 0 is invalid and handle 1 is entry 0. A second unregister fails
  // on the live flag.
  if (h == 0 || h > Providers().size() || !Providers()[h - 1].live) return ERROR_INVALID_PARAMETER;
  Providers()[h - 1].live = false;
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID Buffer) { return Buffer ? static_cast<Session*>(Buffer)->handle : 0; }
UCHAR GetTraceEnableLevel(TRACEHANDLE h) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  return h && h == g_session ? g_level : 0;
}
ULONG GetTraceEnableFlags(TRACEHANDLE h) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  return h && h == g_session ? g_flags : 0;
}

ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG, LPCGUID, USHORT MessageNumber, ...) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  if (!LoggerHandle || LoggerHandle != g_session) return ERROR_INVALID_HANDLE;
  Messages().push_back(MessageNumber);
  return ERROR_SUCCESS;
}

namespace vk::user {

bool TraceProviderRegistered(const GUID& control) {
  std::lock_guard<std::mutex> g(g_trace_lock);
  for (const auto& p : Providers())
    if (p.live && IsEqualGUID(p.guid, control)) return true;
  return false;
}

ULONG TraceControl(const GUID& control, WMIDPREQUESTCODE code, UCHAR level, ULONG flags) {
  WMIDPREQUEST cb = nullptr;
  PVOID ctx = nullptr;
  {
    std::lock_guard<std::mutex> g(g_trace_lock);
    // The loop runs on after a match, so the latest live registration of a GUID wins.
    for (const auto& p : Providers())
      if (p.live && IsEqualGUID(p.guid, control)) {
        cb = p.cb;
        ctx = p.ctx;
      }
    if (code == WMI_ENABLE_EVENTS) {
      // Set before the callback runs, so the provider already reads the new level and flags.
      g_session = 0x7A11;
      g_level = level;
      g_flags = flags;
    }
  }
  if (!cb) return ERROR_NOT_FOUND;
  Session s{0x7A11, level, flags};
  ULONG size = sizeof(s);
  // Called with the lock released: the mutex is not recursive, and the callback may call the
  // getters or TraceMessage, which take it.
  ULONG r = cb(code, ctx, &size, &s);
  if (code == WMI_DISABLE_EVENTS) {
    std::lock_guard<std::mutex> g(g_trace_lock);
    // Cleared after the callback, so a provider can still log while it handles the disable.
    g_session = 0;
  }
  return r;
}

std::vector<USHORT> TraceMessageNumbers() {
  std::lock_guard<std::mutex> g(g_trace_lock);
  return Messages();
}

}  // namespace vk::user
