// The GNSS helper service: start and stop under the service manager, the GNSS driver's pending requests for
// cellular data connections, mobile-broadband sessions and the emergency state.
#include <cstdlib>

#include "gnsshelper/gnss_internal.h"
#include "platform/user/cellular.h"
#include "gnsshelper/mbb_io.h"

namespace gnss {

const GUID GUID_GNSS_DEVICE_INTERFACE = {0x3336E5E4, 0x018A, 0x4669, {0x84, 0xC5, 0xBD, 0x05, 0xF3, 0xBD, 0x36, 0x8B}};
const GUID GUID_GNSS_TRACE_CONTROL = {0x30EB435F, 0xC9DA, 0x4BA7, {0xA1, 0xC2, 0xE3, 0x04, 0x9C, 0x10, 0x58, 0xFF}};
const GUID GUID_GNSS_TRACE_CONTROL_2 = {0x6C620503, 0x7EB5, 0x48D9, {0xBD, 0x73, 0xAC, 0xC0, 0x00, 0xE6, 0x7D, 0xC0}};
const GUID GUID_GNSS_TRACE_MESSAGES = {0x161F9813, 0x05F5, 0x23B6, {0x9A, 0x63, 0xD0, 0xC8, 0x0A, 0xC3, 0x34, 0x90}};

namespace {

// Trace message numbers.
enum : USHORT {
  kTrStart = 10,
  kTrStop = 11,
  kTrDriverOpened = 20,
  kTrDriverOpenFailed = 21,
  kTrArmFailed = 22,
  kTrReplyFailed = 30,
  kTrRequestMalformed = 31,
  kTrRequestIgnored = 32,
  kTrDeactivateRefused = 33,
  kTrActivateRefused = 34,
  kTrMbbStartFailed = 40,
  kTrMbbTimeout = 41,
};

}  // namespace

GnssProcess& G() {
  static GnssProcess* g = [] {
    auto* p = new GnssProcess();
    InitializeCriticalSection(&p->lock);
    return p;
  }();
  return *g;
}

void ResetProcessState() {
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  CRITICAL_SECTION keep = g.lock;
  std::memset(static_cast<void*>(&g), 0, sizeof(g));
  g.lock = keep;
  LeaveCriticalSection(&g.lock);
}

DWORD RegistrationStateForTest() {
  EnterCriticalSection(&G().lock);
  DWORD s = G().registrationState;
  LeaveCriticalSection(&G().lock);
  return s;
}

DWORD EmergencyFlagForTest() {
  EnterCriticalSection(&G().lock);
  DWORD s = G().emergencyFlag;
  LeaveCriticalSection(&G().lock);
  return s;
}

void DebugLine(const char* format, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, format);
  int n = _vsnprintf_s(msg, sizeof(msg), 511, format, ap);
  va_end(ap);
  if (n < 0 && msg[0] == '\0') return;
  char line[540];
  _snprintf_s(line, sizeof(line), _TRUNCATE, "GNSSHELPER-SERVICE::L%s\n", msg);
  OutputDebugStringA(line);
}

void Trace(USHORT number) {
  TRACEHANDLE logger;
  EnterCriticalSection(&G().lock);
  logger = G().logger;
  LeaveCriticalSection(&G().lock);
  if (logger) TraceMessage(logger, 0, &GUID_GNSS_TRACE_MESSAGES, number);
}

namespace {

ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer) {
  GnssProcess& g = G();
  switch (code) {
    case WMI_ENABLE_EVENTS:
      EnterCriticalSection(&g.lock);
      g.logger = GetTraceLoggerHandle(buffer);
      LeaveCriticalSection(&g.lock);
      return ERROR_SUCCESS;
    case WMI_DISABLE_EVENTS:
      EnterCriticalSection(&g.lock);
      g.logger = 0;
      LeaveCriticalSection(&g.lock);
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// Controls accepted: none while starting and in the first stop-pending report, stop otherwise.
void ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint, bool acceptStop = true) {
  GnssProcess& g = G();
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = (state == SERVICE_START_PENDING || !acceptStop) ? 0 : SERVICE_ACCEPT_STOP;
  s.dwWin32ExitCode = exitCode;
  s.dwWaitHint = waitHint;
  EnterCriticalSection(&g.lock);
  s.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++g.checkPoint;
  SERVICE_STATUS_HANDLE h = g.statusHandle;
  LeaveCriticalSection(&g.lock);
  SetServiceStatus(h, &s);
}

// ----- Driver handle and requests -------------------------------------------------------------------------------

void OpenDriver(GNSS_CONTEXT* ctx) {
  if (ctx->driver != INVALID_HANDLE_VALUE) return;
  ctx->driver = CreateFileW(u"\\\\.\\GnssDriver", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (ctx->driver != INVALID_HANDLE_VALUE) {
    ctx->driverOpened = 1;
    Trace(kTrDriverOpened);
  } else {
    Trace(kTrDriverOpenFailed);
  }
}

void SendStatusReply(GNSS_CONTEXT* ctx, const Request& req, DWORD result, const ReplyConnection& conn) {
  UCHAR reply[kStatusReplySize];
  BuildStatusReply(reply, req, result, conn);
  if (!SendToDriver(ctx, IOCTL_GNSS_STATUS_REPLY, reply, sizeof(reply))) Trace(kTrReplyFailed);
}

// The connection a reply names: the latest one activated, or none. Under the lock.
ReplyConnection CellularConnection(GNSS_CONTEXT* ctx) {
  if (!ctx->connectionCount) return ReplyConnection{0, MapConnectionKind(0), 1, nullptr};
  const CellularConnectionRecord& c = ctx->connections[ctx->connectionCount - 1];
  return ReplyConnection{c.handle, MapConnectionKind(c.kind), 1, c.description};
}

// The activated connection with this handle, or null. Under the lock.
CellularConnectionRecord* FindConnection(GNSS_CONTEXT* ctx, ULONG64 handle) {
  for (DWORD i = 0; handle && i < ctx->connectionCount; i++)
    if (ctx->connections[i].handle == handle) return &ctx->connections[i];
  return nullptr;
}

// Takes the completed request's data and issues the request again; false when the request stops being served.
bool TakeRequest(GNSS_CONTEXT* ctx, int slotIndex, UCHAR* copy, DWORD* bytes) {
  RequestSlot& slot = ctx->slots[slotIndex];
  ResetEvent(slot.event);
  *bytes = 0;
  EnterCriticalSection(&G().lock);
  HANDLE driver = ctx->driver;
  LeaveCriticalSection(&G().lock);
  if (!GetOverlappedResult(driver, &slot.overlapped, bytes, FALSE)) {
    DWORD err = GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return false;  // not ours: the request is still in flight
    EnterCriticalSection(&G().lock);
    slot.inFlight = false;
    LeaveCriticalSection(&G().lock);
    if (err != 0) {
      OutputDebugStringA("VKGPSHS: IOCTL Error: \n");
      return false;
    }
  }
  if (*bytes > slot.size) *bytes = slot.size;
  std::memcpy(copy, slot.buffer, *bytes);
  EnterCriticalSection(&G().lock);
  slot.inFlight = false;
  ArmRequest(ctx, slotIndex);
  bool armed = slot.inFlight;
  LeaveCriticalSection(&G().lock);
  (void)armed;  // the data of this completion is acted on whether or not the next request could be issued
  return true;
}

// Takes the next request of a slot and reads it; false when there is none to act on.
bool NextRequest(GNSS_CONTEXT* ctx, int slotIndex, Request* req) {
  UCHAR data[kRequestSize];
  DWORD bytes;
  if (!TakeRequest(ctx, slotIndex, data, &bytes)) return false;
  if (!ParseRequest(data, bytes, req)) {
    Trace(kTrRequestMalformed);
    return false;
  }
  return true;
}

// ----- Mobile-broadband calls ----------------------------------------------------------------------------------
// The worker's completion may arrive after the service stopped waiting (or after it stopped altogether): it
// writes only into this record, which lives until both sides have let go of it.
struct MbbCall {
  LONG volatile refs;
  HANDLE done;
  bool open;
  bool completed;
  bool hadConnection;
  ULONG64 handle;
  DWORD status;
};

void ReleaseCall(MbbCall* c) {
  if (InterlockedDecrement(&c->refs) == 0) {
    CloseHandle(c->done);
    std::free(c);
  }
}

VOID MbbCompletion(ULONG64 handle, DWORD status, PVOID context) {
  auto* c = static_cast<MbbCall*>(context);
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  c->completed = true;
  c->handle = handle;
  c->status = status;
  // A late completion still updates the kept connection of a running service.
  if (g.ctx) {
    if (c->open && status == 0) g.ctx->mbbHandle = handle;
    if (!c->open) g.ctx->mbbHandle = 0;
  }
  SetEvent(c->done);
  LeaveCriticalSection(&g.lock);
}

VOID MbbRelease(PVOID context) { ReleaseCall(static_cast<MbbCall*>(context)); }

// Runs one open or close and waits for it at most 3000 ms; returns the request's result (1 success, 0 failure).
DWORD RunMbbCall(bool open, ULONG64 handle) {
  auto* c = static_cast<MbbCall*>(std::calloc(1, sizeof(MbbCall)));
  if (!c) return 0;
  c->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!c->done) {
    std::free(c);
    return 0;
  }
  c->refs = 2;  // this call's and the worker's
  c->open = open;
  c->hadConnection = handle != 0;
  DWORD started = open ? MbbOpenConnection(MbbCompletion, c, MbbRelease)
                       : MbbCloseConnection(handle, MbbCompletion, c, MbbRelease);
  if (started != MBB_OK && !(started == MBB_NO_CONNECTION && !open)) {
    Trace(kTrMbbStartFailed);
    ReleaseCall(c);  // no worker took it
    ReleaseCall(c);
    return 0;
  }
  DWORD result = 0;
  if (WaitForSingleObject(c->done, kResultWaitMs) == WAIT_OBJECT_0) {
    EnterCriticalSection(&G().lock);
    if (open) {
      result = c->status == 0 ? 1 : 0;
    } else if (!c->hadConnection) {
      result = 1;  // nothing to close
    } else {
      // The output is preset to status 17 with handle 0: a handle of 0 alone does not show that the device closed
      // the connection, its status must say so too.
      result = (c->handle == 0 && c->status == 0) ? 1 : 0;
    }
    LeaveCriticalSection(&G().lock);
  } else {
    Trace(kTrMbbTimeout);
  }
  ReleaseCall(c);
  return result;
}

// ----- Request callbacks ---------------------------------------------------------------------------------------

VOID CALLBACK DataConnectionCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  Request req;
  if (!NextRequest(ctx, SLOT_DATA, &req)) return;
  GnssProcess& g = G();
  if (req.type == 1 && req.kind < 2) {
    // Only this callback adds connections (one callback of a wait runs at a time): the room seen now stays.
    EnterCriticalSection(&g.lock);
    bool room = ctx->connectionCount < kMaxCellularConnections;
    LeaveCriticalSection(&g.lock);
    WCHAR description[kConnectionNameChars + 1] = {};
    DWORD kind = 0;
    ULONG64 handle = 0;
    // With every slot taken, a connection could not be released later: it is not made.
    BOOL ok = room ? ActivateCellularConnection(req.name, description, &kind, &handle) : FALSE;
    if (!room) Trace(kTrActivateRefused);
    description[kConnectionNameChars] = 0;
    EnterCriticalSection(&g.lock);
    if (ok == 1) {
      CellularConnectionRecord& c = ctx->connections[ctx->connectionCount++];
      c.handle = handle;
      c.kind = kind;
      std::memcpy(c.description, description, sizeof(description));
      SendStatusReply(ctx, req, 1, CellularConnection(ctx));
    } else {
      // A failed activation names no connection: neither a handle nor an earlier connection's kind or description.
      SendStatusReply(ctx, req, 0, ReplyConnection{0, MapConnectionKind(kind), 1, nullptr});
    }
    LeaveCriticalSection(&g.lock);
  } else if (req.type == 2 && req.kind < 2) {
    // Any connection this service activated may be torn down by its handle; others are not the driver's to choose.
    EnterCriticalSection(&g.lock);
    bool ours = FindConnection(ctx, req.handle) != nullptr;
    LeaveCriticalSection(&g.lock);
    DWORD result = 0;
    if (ours) {
      result = DeactivateCellularConnection(req.handle) == 1 ? 1 : 0;
      EnterCriticalSection(&g.lock);
      // A connection the manager did not let go of stays listed, so that the driver can ask again.
      CellularConnectionRecord* c = result ? FindConnection(ctx, req.handle) : nullptr;
      if (c) {
        DWORD i = (DWORD)(c - ctx->connections);
        std::memmove(c, c + 1, (ctx->connectionCount - i - 1) * sizeof(*c));
        ctx->connectionCount--;
        std::memset(&ctx->connections[ctx->connectionCount], 0, sizeof(*c));
      }
      LeaveCriticalSection(&g.lock);
    } else {
      Trace(kTrDeactivateRefused);
    }
    EnterCriticalSection(&g.lock);
    SendStatusReply(ctx, req, result, ReplyConnection{});
    LeaveCriticalSection(&g.lock);
  } else {
    Trace(kTrRequestIgnored);
  }
}

VOID CALLBACK MobileBroadbandCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  Request req;
  if (!NextRequest(ctx, SLOT_MBB, &req)) return;
  GnssProcess& g = G();
  if (req.type == 1) {
    DWORD result = 1;
    if (req.kind == 2) {
      EnterCriticalSection(&g.lock);
      ctx->mbbHandle = 0;
      LeaveCriticalSection(&g.lock);
      result = RunMbbCall(true, 0);
    }
    EnterCriticalSection(&g.lock);
    ReplyConnection conn = req.kind == 2 ? ReplyConnection{ctx->mbbHandle, 1, 0, nullptr} : CellularConnection(ctx);
    SendStatusReply(ctx, req, result, conn);
    LeaveCriticalSection(&g.lock);
  } else if (req.type == 2) {
    DWORD result = 1;
    if (req.kind == 2) {
      EnterCriticalSection(&g.lock);
      ULONG64 kept = ctx->mbbHandle;
      LeaveCriticalSection(&g.lock);
      result = RunMbbCall(false, kept);
      EnterCriticalSection(&g.lock);
      ctx->mbbHandle = 0;
      LeaveCriticalSection(&g.lock);
    }
    EnterCriticalSection(&g.lock);
    SendStatusReply(ctx, req, result, ReplyConnection{});
    LeaveCriticalSection(&g.lock);
  } else {
    Trace(kTrRequestIgnored);
  }
}

VOID CALLBACK EmergencyCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  UCHAR data[kEmergencySize];
  DWORD bytes;
  if (!TakeRequest(ctx, SLOT_EMERGENCY, data, &bytes)) return;  // the question's content is not read
  UCHAR answer[kEmergencySize];
  BuildEmergencyAnswer(answer, IsDeviceInEmergency(ctx));
  EnterCriticalSection(&G().lock);
  if (!SendToDriver(ctx, IOCTL_GNSS_EMERGENCY_ANSWER, answer, sizeof(answer)) && GetLastError() != ERROR_IO_PENDING)
    OutputDebugStringA("VKGPSHS: handle_emmode_req_cb DeviceIoControl Error:\n");
  LeaveCriticalSection(&G().lock);
}

// ----- Device-interface notifications -------------------------------------------------------------------------

void ArmAll(GNSS_CONTEXT* ctx) {
  for (int i = 0; i < SLOT_COUNT; i++)
    if (!ctx->slots[i].inFlight) ArmRequest(ctx, i);
}

DWORD CALLBACK InterfaceNotification(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA, DWORD) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  GnssProcess& g = G();
  if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL) {
    bool startRadio = false;
    EnterCriticalSection(&g.lock);
    OpenDriver(ctx);
    if (ctx->driver != INVALID_HANDLE_VALUE) {
      ArmAll(ctx);
      if (!ctx->radioClientStarted) {
        ctx->radioClientStarted = 1;
        startRadio = true;
      }
    }
    LeaveCriticalSection(&g.lock);
    if (startRadio) StartRadioClient(ctx);
  } else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
    EnterCriticalSection(&g.lock);
    CloseDriverHandle(ctx);
    LeaveCriticalSection(&g.lock);
  }
  return ERROR_SUCCESS;
}

// ----- Start and stop ------------------------------------------------------------------------------------------

bool CreateContextEvents(GNSS_CONTEXT* ctx) {
  HANDLE* events[] = {&ctx->slots[SLOT_DATA].event, &ctx->slots[SLOT_MBB].event, &ctx->slots[SLOT_EMERGENCY].event,
                      &ctx->stopEvent, &ctx->radioResultEvent, &ctx->emergencyResultEvent,
                      &ctx->cellUpdateEvent, &ctx->cellResultEvent};
  for (HANDLE* e : events) {
    *e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!*e) return false;
  }
  for (RequestSlot& slot : ctx->slots) slot.overlapped.hEvent = slot.event;
  return true;
}

void CloseContextEvents(GNSS_CONTEXT* ctx) {
  HANDLE events[] = {ctx->slots[SLOT_DATA].event, ctx->slots[SLOT_MBB].event, ctx->slots[SLOT_EMERGENCY].event,
                     ctx->stopEvent, ctx->radioResultEvent, ctx->emergencyResultEvent,
                     ctx->cellUpdateEvent, ctx->cellResultEvent};
  for (HANDLE e : events)
    if (e) CloseHandle(e);
}

void InitSlots(GNSS_CONTEXT* ctx) {
  ctx->slots[SLOT_DATA].code = IOCTL_GNSS_DATA_CONNECTION_REQ;
  ctx->slots[SLOT_DATA].buffer = ctx->dataRequest;
  ctx->slots[SLOT_DATA].size = kRequestSize;
  ctx->slots[SLOT_DATA].callback = DataConnectionCallback;
  ctx->slots[SLOT_MBB].code = IOCTL_GNSS_MBB_REQ;
  ctx->slots[SLOT_MBB].buffer = ctx->mbbRequest;
  ctx->slots[SLOT_MBB].size = kRequestSize;
  ctx->slots[SLOT_MBB].callback = MobileBroadbandCallback;
  ctx->slots[SLOT_EMERGENCY].code = IOCTL_GNSS_EMERGENCY_REQ;
  ctx->slots[SLOT_EMERGENCY].buffer = ctx->emergencyRequest;
  ctx->slots[SLOT_EMERGENCY].size = kEmergencySize;
  ctx->slots[SLOT_EMERGENCY].callback = EmergencyCallback;
}

void Stop(GNSS_CONTEXT* ctx) {
  GnssProcess& g = G();
  // No arrival may arm requests on a context that is going away.
  if (ctx->notification) CM_Unregister_Notification(ctx->notification);
  // From here nothing arms a wait or issues a request again (a callback that is running included). Each wait is
  // disarmed first, so that no completion can start a callback any more, and only then are the callbacks that
  // already run waited for: a callback started in between would outlive the context.
  EnterCriticalSection(&g.lock);
  ctx->stopping = true;
  LeaveCriticalSection(&g.lock);
  PTP_WAIT waits[] = {ctx->slots[SLOT_DATA].wait, ctx->slots[SLOT_MBB].wait, ctx->slots[SLOT_EMERGENCY].wait,
                      ctx->cellWait};
  for (PTP_WAIT w : waits)
    if (w) SetThreadpoolWait(w, nullptr, nullptr);
  for (PTP_WAIT w : waits) {
    if (!w) continue;
    WaitForThreadpoolWaitCallbacks(w, TRUE);
    CloseThreadpoolWait(w);
  }
  StopWlanClient(ctx);
  EnterCriticalSection(&g.lock);
  // The requests the driver still holds point into this context: cancel them before it is freed.
  CloseDriverHandle(ctx);
  g.ctx = nullptr;
  LeaveCriticalSection(&g.lock);
  CloseContextEvents(ctx);
  Trace(kTrStop);
  ReportStatus(SERVICE_STOPPED, 0, 0);
  std::free(ctx);
  for (TRACEHANDLE& t : g.traceRegistration)
    if (t) {
      UnregisterTraceGuids(t);
      t = 0;
    }
}

void SvcInit() {
  GnssProcess& g = G();
  OutputDebugStringA("VKGNSSSVC SvcInit  -->\n");
  RegisterTraceGuidsW(TraceControlCallback, nullptr, &GUID_GNSS_TRACE_CONTROL, 0, nullptr, nullptr, nullptr,
                      &g.traceRegistration[0]);
  RegisterTraceGuidsW(TraceControlCallback, nullptr, &GUID_GNSS_TRACE_CONTROL_2, 0, nullptr, nullptr, nullptr,
                      &g.traceRegistration[1]);
  OutputDebugStringA("VKGNSSSVC WPP_INIT_TRACING\n");
  Trace(kTrStart);

  auto* ctx = static_cast<GNSS_CONTEXT*>(std::calloc(1, sizeof(GNSS_CONTEXT)));
  if (!ctx) {
    ReportStatus(SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY, 0);
    return;
  }
  ctx->driver = INVALID_HANDLE_VALUE;
  InitSlots(ctx);
  if (!CreateContextEvents(ctx)) {
    CloseContextEvents(ctx);
    std::free(ctx);
    ReportStatus(SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY, 0);
    return;
  }
  EnterCriticalSection(&g.lock);
  g.ctx = ctx;
  LeaveCriticalSection(&g.lock);

  ReportStatus(SERVICE_START_PENDING, 0, 3000);
  CM_NOTIFY_FILTER filter{};
  filter.cbSize = sizeof(filter);
  filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
  filter.DeviceInterface.ClassGuid = GUID_GNSS_DEVICE_INTERFACE;
  CM_Register_Notification(&filter, ctx, InterfaceNotification, &ctx->notification);

  OutputDebugStringA("VKGNSSSVC SvcInit File Open --> 20140909 0\n");
  bool startRadio = false;
  EnterCriticalSection(&g.lock);
  OpenDriver(ctx);
  OutputDebugStringA("VKGNSSSVC SvcInit File Open --> 20140909  Test1\n");
  if (ctx->driver != INVALID_HANDLE_VALUE) {
    ArmAll(ctx);
    OutputDebugStringA("VKGNSSSVC SvcInit File Open --> 20140909  Test2\n");
    if (!ctx->radioClientStarted) {
      ctx->radioClientStarted = 1;
      startRadio = true;
    }
  }
  LeaveCriticalSection(&g.lock);
  if (startRadio) {
    OutputDebugStringA("VKGNSSSVC SvcInit File Open --> 20140909  Test3\n");
    StartRadioClient(ctx);
  }
  OutputDebugStringA("VKGNSSSVC SvcInit File Open --> 20140909  1\n");
  StartWlanClient(ctx);

  ReportStatus(SERVICE_RUNNING, 0, 0);
  WaitForSingleObject(ctx->stopEvent, INFINITE);
  Stop(ctx);
}

}  // namespace

void ArmRequest(GNSS_CONTEXT* ctx, int slotIndex) {
  RequestSlot& slot = ctx->slots[slotIndex];
  if (ctx->driver == INVALID_HANDLE_VALUE || slot.inFlight || ctx->stopping) return;
  if (!slot.wait) {
    slot.wait = CreateThreadpoolWait(slot.callback, ctx, nullptr);
    if (!slot.wait) {
      Trace(kTrArmFailed);
      return;
    }
  }
  SetThreadpoolWait(slot.wait, slot.event, nullptr);
  DWORD bytes = 0;
  if (DeviceIoControl(ctx->driver, slot.code, nullptr, 0, slot.buffer, slot.size, &bytes, &slot.overlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    slot.inFlight = true;
    return;
  }
  DWORD err = GetLastError();
  SetThreadpoolWait(slot.wait, nullptr, nullptr);
  Trace(kTrArmFailed);
  if (err == ERROR_DRIVER_PROCESS_TERMINATED) CloseDriverHandle(ctx);
}

bool SendToDriver(GNSS_CONTEXT* ctx, DWORD code, const void* data, DWORD size) {
  if (ctx->driver == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD bytes = 0;
  if (DeviceIoControl(ctx->driver, code, const_cast<void*>(data), size, nullptr, 0, &bytes, nullptr)) return true;
  return false;
}

void CloseDriverHandle(GNSS_CONTEXT* ctx) {
  if (ctx->driver == INVALID_HANDLE_VALUE) return;
  HANDLE h = ctx->driver;
  ctx->driver = INVALID_HANDLE_VALUE;
  CloseHandle(h);  // cancels the requests still held; their callbacks see the cancellation
}

}  // namespace gnss

using namespace gnss;

extern "C" VOID WINAPI ServiceMain(DWORD, LPWSTR*) {
  GnssProcess& g = G();
  OutputDebugStringA("VKGNSSSVC SvcMain -->\n");
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerW(u"VkGnssSvc", SvcCtrlHandler);
  if (!h) return;
  EnterCriticalSection(&g.lock);
  g.statusHandle = h;
  g.checkPoint = 0;
  LeaveCriticalSection(&g.lock);
  ReportStatus(SERVICE_START_PENDING, 0, 3000);
  SvcInit();
}

extern "C" VOID WINAPI SvcCtrlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  GnssProcess& g = G();
  EnterCriticalSection(&g.lock);
  if (g.ctx) {
    ReportStatus(SERVICE_STOP_PENDING, 0, 0, false);
    SetEvent(g.ctx->stopEvent);
    ReportStatus(SERVICE_STOP_PENDING, 0, 0, true);
  }
  LeaveCriticalSection(&g.lock);
}
