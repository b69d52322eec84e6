// The user-mode stand-ins: overlapped device I/O and its error mapping, waits on the simulated clock, thread-pool
// waits, service records, modules, classic tracing and the bounded runtime calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "platform/kernel/sim_control.h"
#include "platform/user/sim_user.h"

namespace {

// A device that holds every request until the test completes it.
class HoldingDevice : public vk::user::UserDevice {
 public:
  // The device hands out itself as the file context, so repeated opens share one queue and one set
  // of switches. Close ignores the context it gets and just counts.
  NTSTATUS Open(void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override { closed++; }
  void Io(vk::user::UserIo* io) override {
    // In this mode the request is completed inside the call that issued it and does not enter
    // held, so Take and Cancel cannot see it. The byte count is the full output length whatever
    // the status.
    if (completeAtOnce) {
      vk::user::CompleteIo(io, immediateStatus, io->outputLength);
      return;
    }
    std::lock_guard<std::mutex> g(lock);
    held.push_back(io);
  }
  // Cancel competes with Take for a request: whichever removes it from held under the lock is the
  // one to complete it. A request no longer held is left alone, so it is not completed twice. The
  // lock is released before CompleteIo runs.
  void Cancel(vk::user::UserIo* io) override {
    {
      std::lock_guard<std::mutex> g(lock);
      auto it = std::find(held.begin(), held.end(), io);
      if (it == held.end()) return;
      held.erase(it);
    }
    vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
  }
  // Hands out the oldest held request, or null when there is none. From then on the caller has to
  // complete it, since Cancel no longer finds it.
  vk::user::UserIo* Take() {
    std::lock_guard<std::mutex> g(lock);
    if (held.empty()) return nullptr;
    auto* io = held.front();
    held.pop_front();
    return io;
  }
  std::mutex lock;
  std::deque<vk::user::UserIo*> held;
  bool completeAtOnce = false;
  NTSTATUS immediateStatus = STATUS_SUCCESS;
  int closed = 0;
};

class UserStandins : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::user::Reset();
    vk::user::RegisterDevice(u"Holder", &dev);
  }
  HANDLE Open() {
    return CreateFileW(u"\\\\.\\holder", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  HoldingDevice dev;
};

TEST_F(UserStandins, OverlappedRequestsCompleteCancelAndMapTheirStatus) {
  EXPECT_EQ(CreateFileW(u"\\\\.\\nothing", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  // Manual-reset and already signalled, so the wait that times out after the request is issued
  // shows that issuing cleared the event.
  ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  char out[16];
  DWORD bytes = 99;
  EXPECT_FALSE(DeviceIoControl(h, 0x1234, nullptr, 0, out, sizeof out, &bytes, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT) << "issuing resets the event";
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  vk::user::UserIo* io = dev.Take();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, 0x1234u);
  vk::user::CompleteIo(io, STATUS_SUCCESS, 7);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 7u);

  // The busy status of a device reads as error 170; others map as the platform maps them.
  struct {
    NTSTATUS st;
    DWORD err;
  } map[] = {{(NTSTATUS)0x80000011L, 170}, {STATUS_BUFFER_TOO_SMALL, 122}, {STATUS_CANCELLED, 995},
             {STATUS_NOT_FOUND, 1168},     {(NTSTATUS)0xC0000450L, 1291}, {STATUS_INVALID_DEVICE_REQUEST, 1}};
  dev.completeAtOnce = true;
  // One OVERLAPPED serves the whole table because each request is over before the next is issued.
  // The error has to appear twice: from WriteFile itself and again from GetOverlappedResult.
  for (const auto& m : map) {
    dev.immediateStatus = m.st;
    EXPECT_FALSE(WriteFile(h, "x", 1, &bytes, &ov));
    EXPECT_EQ(GetLastError(), m.err) << std::hex << m.st;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), m.err);
  }
  // The device has to hold requests again, or the two reads below would finish at once and leave
  // nothing to cancel.
  dev.completeAtOnce = false;

  // Cancel one request; closing the handle cancels the rest before the device closes the file.
  OVERLAPPED ov2 = {};
  ov2.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(h, out, sizeof out, nullptr, &ov));
  EXPECT_FALSE(ReadFile(h, out, sizeof out, nullptr, &ov2));
  // The OVERLAPPED selects the request, so ov2 stays pending. Cancel completes ov with
  // STATUS_CANCELLED, which the table above maps to 995, so the waiting call that follows returns.
  EXPECT_TRUE(CancelIoEx(h, &ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(h, &ov));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(dev.closed, 1);
  EXPECT_FALSE(GetOverlappedResult(h, &ov2, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(ov.hEvent);
  CloseHandle(ov2.hEvent);
}

TEST_F(UserStandins, WaitsRunOnTheSimulatedClock) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  uint64_t t0 = vk::kernel::Now100ns();
  EXPECT_EQ(WaitForSingleObject(e, 3000), WAIT_TIMEOUT);
  // The clock counts 100 ns units, 10,000 to a millisecond, so a timeout of 3000 ms must move it
  // by exactly 30,000,000.
  EXPECT_EQ(vk::kernel::Now100ns() - t0, 3000u * 10000);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "auto-reset";
  HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {e, m};
  SetEvent(m);
  // The auto-reset event e was used up by the waits above, so just m, at index 1, is signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // recursive
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  CloseHandle(e);
  CloseHandle(m);
}

// Shared by the test and the pool's callback. fired counts entries and finished counts returns, so
// a difference of one shows a callback under way. It lives on the test's stack and must outlast
// the last callback.
struct TpState {
  HANDLE event;
  HANDLE gate = nullptr;  // when set, the callback waits for it
  LONG volatile fired = 0;
  LONG volatile finished = 0;
};
VOID CALLBACK OnWait(PTP_CALLBACK_INSTANCE, PVOID ctx, PTP_WAIT, TP_WAIT_RESULT) {
  auto* st = static_cast<TpState*>(ctx);
  InterlockedIncrement(&st->fired);
  if (st->gate) WaitForSingleObject(st->gate, INFINITE);
  InterlockedIncrement(&st->finished);
}

TEST_F(UserStandins, ThreadPoolWaitsFireOncePerArming) {
  TpState st;
  st.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PTP_WAIT w = CreateThreadpoolWait(OnWait, &st, nullptr);
  ASSERT_NE(w, nullptr);
  SetThreadpoolWait(w, st.event, nullptr);
  SetEvent(st.event);
  Sleep(10);
  WaitForThreadpoolWaitCallbacks(w, FALSE);
  EXPECT_EQ(st.fired, 1);
  Sleep(10);
  EXPECT_EQ(st.fired, 1) << "one-shot: the event stays set but the wait is not armed";
  SetThreadpoolWait(w, st.event, nullptr);
  Sleep(10);
  EXPECT_EQ(st.fired, 2);
  // Disarmed before its event: no callback. Waiting for callbacks leaves an armed wait armed.
  ResetEvent(st.event);
  SetThreadpoolWait(w, st.event, nullptr);
  SetThreadpoolWait(w, nullptr, nullptr);
  SetEvent(st.event);
  Sleep(10);
  EXPECT_EQ(st.fired, 2);
  ResetEvent(st.event);
  SetThreadpoolWait(w, st.event, nullptr);
  WaitForThreadpoolWaitCallbacks(w, TRUE);
  SetEvent(st.event);
  Sleep(10);
  EXPECT_EQ(st.fired, 3);
  // Closing does not wait for a callback that runs: the object goes when it returns.
  st.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is still set from the step before, so arming fires at once: fired goes to 4 while
  // the callback stands at the gate and finished stays 3. The gate and st are in use until the
  // callback has returned, which is why the handles are closed last.
  SetThreadpoolWait(w, st.event, nullptr);
  Sleep(10);
  ASSERT_EQ(st.fired, 4);
  CloseThreadpoolWait(w);
  EXPECT_EQ(st.finished, 3);
  SetEvent(st.gate);
  Sleep(10);
  EXPECT_EQ(st.finished, 4);
  CloseHandle(st.gate);
  CloseHandle(st.event);
}

LONG Seven() { return 7; }

TEST_F(UserStandins, ServicesModulesAndTracing) {
  EXPECT_EQ(LoadLibraryW(u"absent.dll"), nullptr);
  vk::user::RegisterModule(u"Some.dll", {{3, nullptr, reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&Seven))}});
  HMODULE m = LoadLibraryW(u"some.DLL");
  ASSERT_NE(m, nullptr);
  auto f = reinterpret_cast<LONG (*)()>(GetProcAddress(m, MAKEINTRESOURCEA(3)));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 7);
  EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(4)), nullptr);

  // A lambda converts to a plain function pointer when it captures nothing, so the handler leaves
  // the control code in a static. It is read right after SendServiceControl, which therefore has
  // to run the handler before returning.
  static DWORD lastControl = 0;
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerW(u"Svc", [](DWORD c) { lastControl = c; });
  ASSERT_NE(h, nullptr);
  SERVICE_STATUS s = {};
  s.dwCurrentState = SERVICE_RUNNING;
  EXPECT_TRUE(SetServiceStatus(h, &s));
  EXPECT_TRUE(vk::user::WaitServiceState(u"svc", SERVICE_RUNNING, 0));
  EXPECT_FALSE(vk::user::WaitServiceState(u"svc", SERVICE_STOPPED, 100));
  EXPECT_TRUE(vk::user::SendServiceControl(u"Svc", SERVICE_CONTROL_STOP));
  EXPECT_EQ(lastControl, (DWORD)SERVICE_CONTROL_STOP);

  static const GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  TRACEHANDLE reg = 0;
  // TraceControl passes back what this callback returns, so the 87 for WMI_GET_ALL_DATA shows that
  // the request reached it.
  WMIDPREQUEST cb = [](WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID) -> ULONG {
    return code == WMI_ENABLE_EVENTS || code == WMI_DISABLE_EVENTS ? 0 : 87;
  };
  ASSERT_EQ(RegisterTraceGuidsW(cb, nullptr, &g, 0, nullptr, nullptr, nullptr, &reg), 0u);
  EXPECT_TRUE(vk::user::TraceProviderRegistered(g));
  EXPECT_EQ(vk::user::TraceControl(g, WMI_GET_ALL_DATA, 0, 0), 87u);
  EXPECT_EQ(vk::user::TraceControl(g, WMI_ENABLE_EVENTS, 4, 1), 0u);
  EXPECT_EQ(UnregisterTraceGuids(reg), 0u);
  EXPECT_FALSE(vk::user::TraceProviderRegistered(g));
}

TEST_F(UserStandins, BoundedRuntimeCalls) {
  char d[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(memcpy_s(d, sizeof d, "0123456", 7), ERANGE);
  EXPECT_EQ(d[0], 0) << "the destination is emptied";
  EXPECT_EQ(memcpy_s(d, sizeof d, "012", 3), 0);
  EXPECT_EQ(std::string(d, 3), "012");
  char b[8];
  // The text would be nine characters, and the buffer takes seven and a terminator: _TRUNCATE
  // keeps the first seven, dropping "_1", and the call returns -1. Without _TRUNCATE, text that
  // does not fit leaves an empty string, as the last of these calls shows.
  EXPECT_EQ(_snprintf_s(b, sizeof b, _TRUNCATE, "%s_%u", "\\\\.\\MBB", 1u), -1);
  EXPECT_STREQ(b, "\\\\.\\MBB");
  EXPECT_EQ(_snprintf_s(b, sizeof b, 7, "%d", 12), 2);
  EXPECT_EQ(_snprintf_s(b, sizeof b, sizeof b, "%s", "far too long"), -1);
  EXPECT_STREQ(b, "");
  WCHAR w[4];
  size_t n = 0;
  EXPECT_EQ(mbstowcs_s(&n, w, 4, "abc", _TRUNCATE), 0);
  // The count includes the terminator, 3 + 1 = 4. With "abcdef", _TRUNCATE keeps three characters
  // and a terminator in w[3], while an explicit count of 6 would need seven elements and empties
  // the buffer.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(w[2], u'c');
  EXPECT_EQ(mbstowcs_s(&n, w, 4, "abcdef", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(w[3], 0);
  EXPECT_EQ(mbstowcs_s(&n, w, 4, "abcdef", 6), ERANGE);
  EXPECT_EQ(w[0], 0);
}

}  // namespace
