// The socket calls over the router's control device.
//
// Per socket: the device handle, a wait slot (the wait-for-data and wait-for-event requests) and a transfer slot
// (reads and next-event requests of receives), each an OVERLAPPED with its own manual-reset event, and a queue of
// notices that say how large the next record waiting in the router is. Every request is awaited (or cancelled and
// awaited) by the call that made it before its buffers go: one call at a time uses the transfer slot, and a send
// that waits for a resume does so on an OVERLAPPED of its own.
//
// Receives on one socket may run at once. A notice tells the size of the datagram at the head of the router's queue
// when it was learned, and another receive may take that datagram first: a read that finds a larger one reads it
// again with the room the router asks for, and one that finds none left returns 0, as when another receive took the
// notice itself. So no receive fails for another's sake, and each that returns data returns one whole datagram.
//
// The router gives a socket's events to whichever of its next-event requests comes first, so the sends that wait on
// one socket share what they read: each waiting send is listed on the socket with its destination, and an event one
// of them reads for another's destination is handed to that one.
#include "ipcsock/zsocket.h"

#include <cstdlib>

#include "platform/user/winsvc.h"

namespace {

constexpr DWORD kDataNoticeHeader = 8;     // [node][port] before a datagram's payload
constexpr DWORD kEventSize = 20;           // a control event record
constexpr DWORD kMaxRecord = 0x100000 + 8; // the largest record the library takes from the router
constexpr UCHAR kRxAllowed = 1, kTxAllowed = 2;

struct NOTICE {
  LIST_ENTRY link;
  DWORD size;
  UCHAR* buffer;
};

// A send waiting for its destination to take messages again.
struct SEND_WAITER {
  LIST_ENTRY link;
  ULONG node, port;  // the destination
  LONG outcome;      // 0 nothing yet; 1 resumed; ZE_PEERGONE: the destination went away
  HANDLE wake;       // auto-reset: set when another call hands this send its outcome (null until it waits)
};

struct ZSOCKET {
  LIST_ENTRY link;
  LONG id;
  DWORD type;  // a data socket may become a control socket while calls run: read through Get
  HANDLE device;
  LONG refs;
  bool closed;
  // Read by any call and set by zsetsockopt, zconnect and zclose while other calls run: always through Get and Set.
  DWORD sendWait;
  DWORD recvWait;
  OVERLAPPED waitSlot;
  OVERLAPPED transferSlot;
  CRITICAL_SECTION transferLock;  // one request at a time on the transfer slot, from its issue to its completion
  bool waitPending;  // a wait request on the wait slot has not been taken yet
  UCHAR flags;
  LONG connected;           // set (release) only after the peer, under the socket's lock
  ULONG peerNode, peerPort;
  CRITICAL_SECTION lock;  // the notice queue, waitPending and the waiting sends
  LIST_ENTRY notices;
  ULONG noticeCount;
  LIST_ENTRY senders;   // SEND_WAITER of the sends that may wait
  HANDLE closedEvent;   // manual-reset: set by zclose, so that no send goes on waiting on a closed socket
};

struct Library {
  CRITICAL_SECTION listLock;  // the socket list, the id counter and the reference counts
  LIST_ENTRY sockets;
  ULONG count;
  LONG nextId;
  TRACEHANDLE registration;
  TRACEHANDLE logger;
  UCHAR level;
  ULONG enableFlags;
  LONG attached;
};

Library& Lib() {
  static Library* lib = [] {
    auto* l = new Library();
    InitializeCriticalSection(&l->listLock);
    InitializeListHead(&l->sockets);
    l->nextId = 1;
    return l;
  }();
  return *lib;
}

const GUID kTraceControl = {0xFFC49484, 0x393B, 0x4AF2, {0x92, 0xC4, 0xAB, 0xEE, 0xA6, 0xB9, 0x53, 0x22}};

// ----- Socket records ---------------------------------------------------------------------------------------------
template <class T>
T Get(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void Set(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

void FreeNotice(NOTICE* n) {
  std::free(n->buffer);
  std::free(n);
}

void Destroy(ZSOCKET* s) {
  while (!IsListEmpty(&s->notices)) FreeNotice(CONTAINING_RECORD(RemoveHeadList(&s->notices), NOTICE, link));
  DeleteCriticalSection(&s->lock);
  DeleteCriticalSection(&s->transferLock);
  if (s->device != INVALID_HANDLE_VALUE) CloseHandle(s->device);
  if (s->waitSlot.hEvent) CloseHandle(s->waitSlot.hEvent);
  if (s->transferSlot.hEvent) CloseHandle(s->transferSlot.hEvent);
  if (s->closedEvent) CloseHandle(s->closedEvent);
  std::free(s);
}

ZSOCKET* Acquire(LONG id) {
  Library& L = Lib();
  EnterCriticalSection(&L.listLock);
  for (PLIST_ENTRY e = L.sockets.Flink; e != &L.sockets; e = e->Flink) {
    ZSOCKET* s = CONTAINING_RECORD(e, ZSOCKET, link);
    if (s->id == id && !s->closed) {
      s->refs++;
      LeaveCriticalSection(&L.listLock);
      return s;
    }
  }
  LeaveCriticalSection(&L.listLock);
  return nullptr;
}

void Release(ZSOCKET* s) {
  Library& L = Lib();
  EnterCriticalSection(&L.listLock);
  bool last = --s->refs == 0;
  if (last) {
    RemoveEntryList(&s->link);
    L.count--;
  }
  LeaveCriticalSection(&L.listLock);
  if (last) Destroy(s);
}

// Holds a reference for the duration of a call.
struct Ref {
  ZSOCKET* s;
  explicit Ref(LONG id) : s(Acquire(id)) {}
  ~Ref() {
    if (s) Release(s);
  }
};

bool QueueNotice(ZSOCKET* s, DWORD size) {
  auto* n = static_cast<NOTICE*>(std::calloc(1, sizeof(NOTICE)));
  UCHAR* b = n ? static_cast<UCHAR*>(std::malloc(size ? size : 1)) : nullptr;
  if (!n || !b) {
    std::free(n);
    return false;
  }
  n->size = size;
  n->buffer = b;
  EnterCriticalSection(&s->lock);
  InsertTailList(&s->notices, &n->link);
  s->noticeCount++;
  LeaveCriticalSection(&s->lock);
  return true;
}

bool HasNotice(ZSOCKET* s) {
  EnterCriticalSection(&s->lock);
  bool any = s->noticeCount != 0;
  LeaveCriticalSection(&s->lock);
  return any;
}

// ----- Device requests --------------------------------------------------------------------------------------------

// Waits for a request's event or for the socket's close: true when the socket was closed first.
bool WaitOrClosed(ZSOCKET* s, HANDLE event, DWORD ms, DWORD* result) {
  HANDLE both[2] = {event, s->closedEvent};
  *result = WaitForMultipleObjects(2, both, FALSE, ms);
  return *result == WAIT_OBJECT_0 + 1;
}

// Awaits a request issued on an overlapped slot until it ends; a close of the socket cancels it (the close's own
// cancellation misses a request issued after it). Returns the byte count, or -1 on failure; when the buffer was too
// small, `needed` (if given) gets the size the device asked for.
LONG Await(ZSOCKET* s, OVERLAPPED* ov, BOOL issued, DWORD* needed = nullptr) {
  DWORD bytes = 0;
  if (!issued && GetLastError() != ERROR_IO_PENDING) {
    // Failed at once: the request's outcome is in the OVERLAPPED all the same.
    if (needed && GetLastError() == ERROR_INSUFFICIENT_BUFFER) *needed = (DWORD)ov->InternalHigh;
    return -1;
  }
  DWORD w;
  if (WaitOrClosed(s, ov->hEvent, INFINITE, &w)) {
    CancelIoEx(s->device, ov);
    GetOverlappedResult(s->device, ov, &bytes, TRUE);
    return -1;
  }
  if (!GetOverlappedResult(s->device, ov, &bytes, TRUE)) {
    if (needed && GetLastError() == ERROR_INSUFFICIENT_BUFFER) *needed = bytes;
    return -1;
  }
  return (LONG)bytes;
}

// A read or a next-event request on the transfer slot, issued and awaited while the slot is this call's.
LONG Transfer(ZSOCKET* s, bool read, void* out, DWORD outLen, DWORD* needed = nullptr) {
  EnterCriticalSection(&s->transferLock);
  BOOL issued = read ? ReadFile(s->device, out, outLen, nullptr, &s->transferSlot)
                     : DeviceIoControl(s->device, ZIOCTL_NEXT_CONTROL_EVENT, nullptr, 0, out, outLen, nullptr,
                                       &s->transferSlot);
  LONG got = Await(s, &s->transferSlot, issued, needed);
  LeaveCriticalSection(&s->transferLock);
  return got;
}

// A request on a private OVERLAPPED, awaited; the system error is left for GetLastError on failure.
bool SyncRequest(ZSOCKET* s, bool write, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen,
                 DWORD* bytes) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return false;
  BOOL ok = write ? WriteFile(s->device, in, inLen, bytes, &ov)
                  : DeviceIoControl(s->device, code, const_cast<void*>(in), inLen, out, outLen, bytes, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(s->device, &ov, bytes, TRUE);
  DWORD err = GetLastError();
  CloseHandle(ov.hEvent);
  SetLastError(err);
  return ok;
}

// The wait slot's request: none in flight, still in flight, completed and now taken by the caller, or failed.
enum class WaitSlot { kNone, kInFlight, kTaken, kFailed };

// Under the socket's lock: takes the outcome of the wait slot's request when it has completed. Exactly one caller
// takes each completion.
WaitSlot TakeWaitLocked(ZSOCKET* s, DWORD* size) {
  if (!s->waitPending) return WaitSlot::kNone;
  DWORD bytes = 0;
  if (GetOverlappedResult(s->device, &s->waitSlot, &bytes, FALSE)) {
    s->waitPending = false;
    *size = bytes;
    return WaitSlot::kTaken;
  }
  if (GetLastError() == ERROR_IO_INCOMPLETE) return WaitSlot::kInFlight;
  s->waitPending = false;
  return WaitSlot::kFailed;
}

// Under the socket's lock: issues the wait request on the wait slot. kTaken with the size when it completed at once.
WaitSlot IssueWaitLocked(ZSOCKET* s, DWORD* size) {
  DWORD code = Get(s->type) == ZSOCK_CONTROL_TYPE ? ZIOCTL_WAIT_FOR_CONTROL_EVENT : ZIOCTL_WAIT_FOR_DATA;
  DWORD bytes = 0;
  if (DeviceIoControl(s->device, code, nullptr, 0, nullptr, 0, &bytes, &s->waitSlot)) {
    *size = bytes;
    return WaitSlot::kTaken;
  }
  if (GetLastError() != ERROR_IO_PENDING) return WaitSlot::kFailed;
  s->waitPending = true;
  return WaitSlot::kInFlight;
}

// What a wait for the next record came to.
enum class Waited { kSize, kNothing, kLookAgain, kFailed, kClosed };

// Cancels the wait slot's request and takes its outcome: the size it reported when it completed anyway, else
// nothing. The slot stays this call's until the request has ended, so that nothing is issued on it while it is in
// flight.
Waited CancelWait(ZSOCKET* s, DWORD* size) {
  EnterCriticalSection(&s->lock);
  if (!s->waitPending) {
    LeaveCriticalSection(&s->lock);
    return Waited::kLookAgain;  // another call took it
  }
  CancelIoEx(s->device, &s->waitSlot);
  BOOL ok = GetOverlappedResult(s->device, &s->waitSlot, size, TRUE);
  s->waitPending = false;
  LeaveCriticalSection(&s->lock);
  return ok ? Waited::kSize : Waited::kNothing;
}

// Takes the size the wait slot's request reported, issuing the request when none is in flight. A request left
// in flight by an earlier call (a poll) is reused, never issued a second time on the same slot. kNothing when the
// call may not wait or the wait ran out; kLookAgain when another call took the completion (a notice may be queued
// now).
Waited WaitForRecord(ZSOCKET* s, bool mayWait, DWORD waitMs, DWORD* size) {
  *size = 0;
  EnterCriticalSection(&s->lock);
  WaitSlot st = TakeWaitLocked(s, size);
  if (st == WaitSlot::kNone) st = IssueWaitLocked(s, size);
  LeaveCriticalSection(&s->lock);
  if (st == WaitSlot::kTaken) return Waited::kSize;
  if (st == WaitSlot::kFailed) return Waited::kFailed;
  if (!mayWait) return CancelWait(s, size);
  DWORD w;
  if (WaitOrClosed(s, s->waitSlot.hEvent, waitMs, &w)) {
    CancelWait(s, size);
    return Waited::kClosed;
  }
  if (w == WAIT_TIMEOUT) return CancelWait(s, size);
  if (w != WAIT_OBJECT_0) return Waited::kFailed;
  EnterCriticalSection(&s->lock);
  st = TakeWaitLocked(s, size);
  LeaveCriticalSection(&s->lock);
  if (st == WaitSlot::kTaken) return Waited::kSize;
  return st == WaitSlot::kFailed ? Waited::kFailed : Waited::kLookAgain;
}

// Takes the oldest notice off the queue (the caller owns it then); null when none.
NOTICE* PopNoticeLocked(ZSOCKET* s) {
  if (!s->noticeCount) return nullptr;
  s->noticeCount--;
  return CONTAINING_RECORD(RemoveHeadList(&s->notices), NOTICE, link);
}

// Queues the notice of a record the wait request reported: the event record's size on a control socket; on a data
// socket the size the router gave, believed only within what a datagram can be. 0, or the call's error.
LONG NoticeOfWait(ZSOCKET* s, DWORD size) {
  if (Get(s->type) == ZSOCK_CONTROL_TYPE) size = kEventSize;
  else if (size < kDataNoticeHeader || size > kMaxRecord) return ZE_DEVICE;
  return QueueNotice(s, size) ? 0 : ZE_NOMEM;
}

// Waits for a record (a notice) unless one is queued. 1: a notice is queued; otherwise the call's result.
LONG EnsureNotice(ZSOCKET* s, bool mayWait) {
  while (!HasNotice(s)) {
    DWORD size = 0;
    Waited w = WaitForRecord(s, mayWait, Get(s->recvWait), &size);
    if (w == Waited::kLookAgain) continue;
    if (w == Waited::kFailed || w == Waited::kClosed) return ZE_DEVICE;
    // Nothing came: a data wait that reports nothing, or a control wait that may not wait.
    if ((w == Waited::kNothing || size == 0) && (Get(s->type) != ZSOCK_CONTROL_TYPE || !mayWait)) return 0;
    LONG err = NoticeOfWait(s, size);
    if (err) return err;
  }
  return 1;
}

void FillPortAddress(zsockaddr_ipcr* a, ULONG node, ULONG port) {
  std::memset(a, 0, sizeof(*a));
  a->family = AF_IPC_ROUTER;
  a->type = IPCR_ADDR_PORT;
  a->node = node;
  a->port = port;
}

bool ValidAddress(const zsockaddr_ipcr* a, ULONG len) { return a && len >= ZSOCK_SOCKADDR_SIZE && a->family == AF_IPC_ROUTER; }

bool DataSocket(const ZSOCKET* s) {
  DWORD type = Get(s->type);
  return type == 1 || type == 2;
}

// ----- Receive paths ---------------------------------------------------------------------------------------------

// Reads the datagram at the head of the router's queue into the notice's buffer. The notice's size is that of the
// datagram that was at the head when it was learned; another receive on this socket may have taken that one since,
// so a larger datagram is read again with the room the router asks for. 0 when no datagram is left (another receive
// took the last), else the bytes read or -1.
LONG ReadHead(ZSOCKET* s, NOTICE* n) {
  for (;;) {
    DWORD needed = 0;
    LONG got = Transfer(s, true, n->buffer, n->size, &needed);
    if (got >= 0 || needed <= n->size || needed > kMaxRecord) return got;
    auto* larger = static_cast<UCHAR*>(std::malloc(needed));
    if (!larger) return -1;
    std::free(n->buffer);
    n->buffer = larger;
    n->size = needed;
  }
}

LONG RecvData(ZSOCKET* s, UCHAR* buf, ULONG len, ULONG flags, bool mayWait, zsockaddr_ipcr* addr) {
  LONG ready = EnsureNotice(s, mayWait);
  if (ready <= 0) return ready;
  EnterCriticalSection(&s->lock);
  NOTICE* n = s->noticeCount ? CONTAINING_RECORD(s->notices.Flink, NOTICE, link) : nullptr;
  // A datagram that would be cut is refused before it is read, so it stays in the router for a larger buffer.
  if (n && !(flags & ZRECV_PEEK) && (flags & ZRECV_NO_TRUNCATE) && n->size - kDataNoticeHeader > len) {
    LeaveCriticalSection(&s->lock);
    return ZE_TOOBIG;
  }
  n = PopNoticeLocked(s);
  LeaveCriticalSection(&s->lock);
  if (!n) return 0;  // another call took it
  if (flags & ZRECV_PEEK) {
    LONG r = (LONG)(n->size - kDataNoticeHeader);
    FreeNotice(n);
    return r;
  }
  LONG got = ReadHead(s, n);
  if (got == 0) {
    FreeNotice(n);
    return 0;  // another receive took the datagram this notice told of
  }
  LONG result;
  if (got < 0 || (DWORD)got < kDataNoticeHeader || (DWORD)got > n->size) {
    result = ZE_DEVICE;
  } else {
    DWORD payload = (DWORD)got - kDataNoticeHeader;
    DWORD copy = payload < len ? payload : len;
    if (copy) std::memcpy(buf, n->buffer + kDataNoticeHeader, copy);  // a zero-length buffer may be null
    if (addr && payload) {
      ULONG node, port;
      std::memcpy(&node, n->buffer, 4);
      std::memcpy(&port, n->buffer + 4, 4);
      FillPortAddress(addr, node, port);
    }
    result = (LONG)copy;
  }
  FreeNotice(n);
  return result;
}

LONG RecvControl(ZSOCKET* s, UCHAR* buf, ULONG len, ULONG flags, bool mayWait, zsockaddr_ipcr* addr) {
  LONG ready = EnsureNotice(s, mayWait);
  if (ready <= 0) return ready;
  EnterCriticalSection(&s->lock);
  NOTICE* n = PopNoticeLocked(s);
  LeaveCriticalSection(&s->lock);
  if (!n) return 0;
  FreeNotice(n);
  DWORD ev[5] = {};
  LONG got = Transfer(s, false, ev, sizeof(ev));
  if (got < 0) return ZE_DEVICE;
  DWORD rec[5] = {};
  if ((DWORD)got < kEventSize) return 0;  // no event after all
  switch (ev[0]) {
    case 1: rec[0] = 4; rec[1] = ev[1]; rec[2] = ev[2]; rec[3] = ev[3]; rec[4] = ev[4]; break;
    case 2: rec[0] = 5; rec[1] = ev[1]; rec[2] = ev[2]; rec[3] = ev[3]; rec[4] = ev[4]; break;
    case 3: rec[0] = 6; rec[1] = ev[1]; rec[2] = ev[2]; break;
    default: return 0;  // a resume or an unknown event: nothing for the caller
  }
  if (addr) FillPortAddress(addr, 0xFFFFFFFF, 0xFFFFFFFF);
  if (flags & ZRECV_PEEK) return (LONG)kEventSize;
  if (len < kEventSize && (flags & ZRECV_NO_TRUNCATE)) return ZE_TOOBIG;
  DWORD copy = len < kEventSize ? len : kEventSize;
  if (copy) std::memcpy(buf, rec, copy);
  return (LONG)copy;
}

// Gives an event a waiting send read to the sends it concerns: a resume or the removal of their destination. Events
// that concern no waiting send go by. Under the socket's lock.
void HandOutEventLocked(ZSOCKET* s, const DWORD ev[5]) {
  LONG outcome = ev[0] == 0 ? 1 : ev[0] == 3 ? ZE_PEERGONE : 0;
  if (!outcome) return;
  for (PLIST_ENTRY e = s->senders.Flink; e != &s->senders; e = e->Flink) {
    SEND_WAITER* w = CONTAINING_RECORD(e, SEND_WAITER, link);
    if (w->node != ev[1] || w->port != ev[2] || w->outcome == ZE_PEERGONE) continue;
    w->outcome = outcome;
    if (w->wake) SetEvent(w->wake);
  }
}

// Takes the outcome handed to this send (0 when none) and clears it. Under the socket's lock.
LONG TakeOutcomeLocked(SEND_WAITER* me) {
  LONG o = me->outcome;
  me->outcome = 0;
  return o;
}

// Waits for the router to say that the destination of `me` takes messages again, until `deadline` (the tick count;
// none when `bounded` is false). 1: resumed; ZE_TIMEDOUT; ZE_PEERGONE: the destination went away; ZE_DEVICE (the
// socket was closed, or a request failed); ZE_NOMEM. Each request is awaited, or cancelled and awaited, before this
// returns: its buffer lives in this frame.
LONG WaitForResume(ZSOCKET* s, SEND_WAITER* me, bool bounded, ULONGLONG deadline) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return ZE_NOMEM;
  LONG result = 0;
  while (!result) {
    EnterCriticalSection(&s->lock);
    result = TakeOutcomeLocked(me);  // handed over by another call since this send last looked
    LeaveCriticalSection(&s->lock);
    if (result) break;
    DWORD ev[5] = {};
    if (!DeviceIoControl(s->device, ZIOCTL_NEXT_CONTROL_EVENT, nullptr, 0, ev, sizeof(ev), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      result = ZE_DEVICE;
      break;
    }
    DWORD left = INFINITE;
    if (bounded) {
      ULONGLONG now = GetTickCount64();
      left = now >= deadline ? 0 : (DWORD)(deadline - now);
    }
    HANDLE handles[3] = {ov.hEvent, me->wake, s->closedEvent};
    DWORD w = WaitForMultipleObjects(3, handles, FALSE, left);
    if (w != WAIT_OBJECT_0) CancelIoEx(s->device, &ov);
    DWORD bytes = 0;
    BOOL done = GetOverlappedResult(s->device, &ov, &bytes, TRUE);  // the request has ended from here on
    EnterCriticalSection(&s->lock);
    if (done && bytes >= kEventSize) HandOutEventLocked(s, ev);  // this send's own event among them
    result = TakeOutcomeLocked(me);
    LeaveCriticalSection(&s->lock);
    if (result) break;
    if (w == WAIT_OBJECT_0 + 2 || w == WAIT_FAILED || (w == WAIT_OBJECT_0 && (!done || bytes < kEventSize)))
      result = ZE_DEVICE;
    else if (w == WAIT_TIMEOUT)
      result = ZE_TIMEDOUT;
  }
  CloseHandle(ov.hEvent);
  return result;
}

// Writes the frame of a send that may wait: while the destination is full, waits (within the send wait) for its
// resume and writes again. A resume may be an old one (from an earlier refusal): when the destination is still full,
// the router has counted this sender again and the wait goes on.
LONG SendWaiting(ZSOCKET* s, ULONG node, ULONG port, const UCHAR* frame, DWORD frameLen) {
  SEND_WAITER me{};
  me.node = node;
  me.port = port;
  // Listed before the first write, so that a resume read by another call between a refusal and this send's wait is
  // handed to it.
  EnterCriticalSection(&s->lock);
  InsertTailList(&s->senders, &me.link);
  LeaveCriticalSection(&s->lock);
  DWORD sendWait = Get(s->sendWait);
  bool bounded = sendWait != INFINITE;
  ULONGLONG deadline = GetTickCount64() + sendWait;
  LONG result;
  for (;;) {
    DWORD bytes = 0;
    if (SyncRequest(s, true, 0, frame, frameLen, nullptr, 0, &bytes)) {
      result = (LONG)bytes - (LONG)kDataNoticeHeader;
      break;
    }
    if (GetLastError() != ERROR_BUSY) {
      result = ZE_DEVICE;
      break;
    }
    if (!me.wake) {
      HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!wake) {
        result = ZE_NOMEM;
        break;
      }
      EnterCriticalSection(&s->lock);
      me.wake = wake;
      LeaveCriticalSection(&s->lock);
    }
    result = WaitForResume(s, &me, bounded, deadline);
    if (result != 1) break;
  }
  EnterCriticalSection(&s->lock);
  RemoveEntryList(&me.link);
  LeaveCriticalSection(&s->lock);
  if (me.wake) CloseHandle(me.wake);
  return result;
}

// A helper of WaitForAny: waits for a group of events, or for the caller's wake event, and wakes the caller.
struct WaitGroup {
  const HANDLE* handles;  // the group's events, then the wake event
  DWORD count;            // with the wake event
};

DWORD WINAPI WaitGroupThread(LPVOID p) {
  auto* g = static_cast<WaitGroup*>(p);
  WaitForMultipleObjects(g->count, g->handles, FALSE, INFINITE);
  SetEvent(g->handles[g->count - 1]);
  return 0;
}

// Waits for the first of n manual-reset events, up to ms: its index, WAIT_TIMEOUT or WAIT_FAILED. One wait takes at
// most MAXIMUM_WAIT_OBJECTS objects; beyond that, helper threads wait for the rest in groups and wake this call,
// which then looks for the event that fired.
DWORD WaitForAny(const HANDLE* events, DWORD n, DWORD ms) {
  if (n <= MAXIMUM_WAIT_OBJECTS) return WaitForMultipleObjects(n, events, FALSE, ms);
  constexpr DWORD kGroup = MAXIMUM_WAIT_OBJECTS - 1;  // and the wake event
  DWORD groups = (n + kGroup - 1) / kGroup;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto* lists = static_cast<HANDLE*>(std::calloc(groups, MAXIMUM_WAIT_OBJECTS * sizeof(HANDLE)));
  auto* args = static_cast<WaitGroup*>(std::calloc(groups, sizeof(WaitGroup)));
  auto* threads = static_cast<HANDLE*>(std::calloc(groups, sizeof(HANDLE)));
  DWORD result = WAIT_FAILED;
  if (wake && lists && args && threads) {
    for (DWORD g = 0; g < groups; g++) {
      DWORD first = g * kGroup, count = n - first < kGroup ? n - first : kGroup;
      HANDLE* list = lists + g * MAXIMUM_WAIT_OBJECTS;
      std::memcpy(list, events + first, count * sizeof(HANDLE));
      list[count] = wake;
      args[g] = WaitGroup{list, count + 1};
    }
    bool started = true;
    for (DWORD g = 1; g < groups && started; g++)
      started = (threads[g] = CreateThread(nullptr, 0, WaitGroupThread, &args[g], 0, nullptr)) != nullptr;
    DWORD w = started ? WaitForMultipleObjects(args[0].count, args[0].handles, FALSE, ms) : WAIT_FAILED;
    SetEvent(wake);
    for (DWORD g = 1; g < groups; g++)
      if (threads[g]) {
        WaitForSingleObject(threads[g], INFINITE);
        CloseHandle(threads[g]);
      }
    if (w == WAIT_TIMEOUT || w == WAIT_FAILED) {
      result = w;
    } else {
      result = WAIT_TIMEOUT;  // a helper woke this call: which event fired is looked up
      for (DWORD i = 0; i < n && result == WAIT_TIMEOUT; i++)
        if (WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0) result = WAIT_OBJECT_0 + i;
    }
  }
  std::free(lists);
  std::free(args);
  std::free(threads);
  if (wake) CloseHandle(wake);
  return result;
}

ULONG WINAPI TraceControl(WMIDPREQUESTCODE code, PVOID, ULONG*, PVOID buffer) {
  Library& L = Lib();
  switch (code) {
    case WMI_ENABLE_EVENTS:
      L.logger = GetTraceLoggerHandle(buffer);
      L.level = GetTraceEnableLevel(L.logger);
      L.enableFlags = GetTraceEnableFlags(L.logger);
      return ERROR_SUCCESS;
    case WMI_DISABLE_EVENTS:
      L.logger = 0;
      L.level = 0;
      L.enableFlags = 0;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

extern "C" {

LONG zsocket(LONG family, LONG type) {
  if (family != AF_IPC_ROUTER) return ZE_FAMILY;
  if (type != 1 && type != 2) return ZE_UNSUPPORTED;
  auto* s = static_cast<ZSOCKET*>(std::calloc(1, sizeof(ZSOCKET)));
  if (!s) return ZE_NOMEM;
  s->type = (DWORD)type;
  s->device = INVALID_HANDLE_VALUE;
  s->refs = 1;
  s->sendWait = 5000;
  s->recvWait = INFINITE;
  s->flags = kRxAllowed | kTxAllowed;
  InitializeCriticalSection(&s->lock);
  InitializeCriticalSection(&s->transferLock);
  InitializeListHead(&s->notices);
  InitializeListHead(&s->senders);
  s->waitSlot.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->transferSlot.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s->closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->waitSlot.hEvent || !s->transferSlot.hEvent || !s->closedEvent) {
    Destroy(s);
    return ZE_NOMEM;
  }
  Library& L = Lib();
  EnterCriticalSection(&L.listLock);
  s->id = L.nextId++;
  InsertTailList(&L.sockets, &s->link);
  L.count++;
  LeaveCriticalSection(&L.listLock);
  s->device = CreateFileW(u"\\\\.\\IPC", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (s->device == INVALID_HANDLE_VALUE) {
    Release(s);
    return ZE_DEVICE;
  }
  return s->id;
}

LONG zconnect(LONG id, const zsockaddr_ipcr* addr, ULONG addrlen) {
  if (!ValidAddress(addr, addrlen) || addr->type != IPCR_ADDR_PORT) return ZE_INVAL;
  Ref r(id);
  if (!r.s) return ZE_NOSOCK;
  if (!DataSocket(r.s)) return ZE_UNSUPPORTED;
  EnterCriticalSection(&r.s->lock);
  bool already = Get(r.s->connected) != 0;
  if (!already) {
    r.s->peerNode = addr->node;
    r.s->peerPort = addr->port;
    Set(r.s->connected, (LONG)1);
  }
  LeaveCriticalSection(&r.s->lock);
  return already ? ZE_ISCONN : 0;
}

LONG zbind(LONG id, const zsockaddr_ipcr* addr, ULONG addrlen) {
  if (!ValidAddress(addr, addrlen)) return ZE_INVAL;
  if (addr->type != IPCR_ADDR_NAME) return ZE_NAMETYPE;
  Ref r(id);
  if (!r.s) return ZE_NOSOCK;
  if (!DataSocket(r.s)) return ZE_UNSUPPORTED;
  ULONG name[2] = {addr->node, addr->port};
  DWORD bytes = 0;
  if (SyncRequest(r.s, false, ZIOCTL_REGISTER_SERVER, name, sizeof(name), nullptr, 0, &bytes)) return 0;
  // Busy is -12; any other failure is the system's error number itself, a positive number.
  DWORD err = GetLastError();
  return err == ERROR_BUSY ? ZE_WOULDBLOCK : (LONG)err;
}

LONG zsendto(LONG id, const void* buf, ULONG len, ULONG flags, const zsockaddr_ipcr* addr, ULONG addrlen) {
  if (!buf || len == 0) return ZE_INVAL;
  if (addr) {
    if (addrlen < ZSOCK_SOCKADDR_SIZE || addr->family != AF_IPC_ROUTER) return ZE_INVAL;
    if (addr->type == IPCR_ADDR_NAME) return ZE_FAMILY;
    if (addr->type != IPCR_ADDR_PORT) return ZE_INVAL;
  }
  if (len > kMaxRecord - kDataNoticeHeader) return ZE_INVAL;
  Ref r(id);
  ZSOCKET* s = r.s;
  if (!s) return ZE_NOSOCK;
  if (!DataSocket(s)) return ZE_UNSUPPORTED;
  ULONG node, port;
  if (addr) {
    node = addr->node;
    port = addr->port;
  } else {
    if (!Get(s->connected)) return ZE_NOTCONN;
    node = s->peerNode;
    port = s->peerPort;
  }
  if (!(Get(s->flags) & kTxAllowed)) return ZE_UNSUPPORTED;
  auto* frame = static_cast<UCHAR*>(std::malloc(len + kDataNoticeHeader));
  if (!frame) return ZE_NOMEM;
  std::memcpy(frame, &node, 4);
  std::memcpy(frame + 4, &port, 4);
  std::memcpy(frame + 8, buf, len);
  LONG result;
  if ((Get(s->sendWait) == 0 && flags == 0) || (flags & ZMSG_DONTWAIT)) {
    DWORD bytes = 0;
    if (SyncRequest(s, true, 0, frame, len + kDataNoticeHeader, nullptr, 0, &bytes))
      result = (LONG)bytes - (LONG)kDataNoticeHeader;
    else
      result = GetLastError() == ERROR_BUSY ? ZE_WOULDBLOCK : ZE_DEVICE;
  } else {
    result = SendWaiting(s, node, port, frame, len + kDataNoticeHeader);
  }
  std::free(frame);
  return result;
}

LONG zsend(LONG id, const void* buf, ULONG len, ULONG flags) { return zsendto(id, buf, len, flags, nullptr, 0); }

LONG zrecvfrom(LONG id, void* buf, ULONG len, ULONG flags, zsockaddr_ipcr* addr, ULONG* addrlen) {
  if (len != 0 && !buf) return ZE_INVAL;
  if (addr) {
    if (!addrlen || *addrlen < ZSOCK_SOCKADDR_SIZE) return ZE_INVAL;
    *addrlen = ZSOCK_SOCKADDR_SIZE;
  }
  Ref r(id);
  ZSOCKET* s = r.s;
  if (!s) return ZE_NOSOCK;
  if (!(Get(s->flags) & kRxAllowed)) return ZE_UNSUPPORTED;
  bool mayWait = !(flags & ZMSG_DONTWAIT) && !(Get(s->recvWait) == 0 && flags == 0);
  auto* b = static_cast<UCHAR*>(buf);
  return Get(s->type) == ZSOCK_CONTROL_TYPE ? RecvControl(s, b, len, flags, mayWait, addr)
                                       : RecvData(s, b, len, flags, mayWait, addr);
}

LONG zrecv(LONG id, void* buf, ULONG len, ULONG flags) { return zrecvfrom(id, buf, len, flags, nullptr, nullptr); }

LONG zpoll(zpollitem* items, ULONG count, DWORD wait_ms) {
  if (!items || count == 0) return ZE_INVAL;
  auto* socks = static_cast<ZSOCKET**>(std::calloc(count, sizeof(ZSOCKET*)));
  // The wait events of the sockets that wait, then the close events of all of them.
  auto* handles = static_cast<HANDLE*>(std::calloc(2 * (size_t)count, sizeof(HANDLE)));
  auto* owners = static_cast<ULONG*>(std::calloc(count, sizeof(ULONG)));
  LONG result = 0;
  if (!socks || !handles || !owners) {
    result = ZE_NOMEM;
  } else {
    ULONG ready = 0, waiting = 0;
    for (ULONG i = 0; i < count && result == 0; i++) {
      zpollitem& it = items[i];
      if (it.id < 0) continue;
      it.revents = 0;
      ZSOCKET* s = socks[i] = Acquire(it.id);
      if (!s) {
        it.revents = ZPOLLNVAL;
        result = ZE_NOSOCK;
        break;
      }
      if (it.events & ZPOLLIN) {
        if (HasNotice(s)) {
          it.revents |= ZPOLLIN;  // a record is already known to be waiting
        } else {
          // A wait request left in flight by an earlier call may have completed since: it is looked at first.
          DWORD size = 0;
          EnterCriticalSection(&s->lock);
          WaitSlot st = TakeWaitLocked(s, &size);
          if (st == WaitSlot::kNone) st = IssueWaitLocked(s, &size);
          LeaveCriticalSection(&s->lock);
          if (st == WaitSlot::kTaken) {
            result = NoticeOfWait(s, size);
            if (result == 0) it.revents |= ZPOLLIN;
          } else if (st == WaitSlot::kFailed) {
            result = ZE_DEVICE;
          } else {
            handles[waiting] = s->waitSlot.hEvent;
            owners[waiting++] = i;
          }
        }
      }
      if ((it.events & ZPOLLOUT) && !Get(s->connected)) it.revents |= ZPOLLOUT;
      if (it.revents) ready++;
    }
    if (result == 0 && ready) result = (LONG)ready;
    if (result == 0 && wait_ms != 0 && waiting) {
      // A close of a polled socket ends the poll: the close's cancellation misses a request issued after it.
      DWORD watched = waiting;
      for (ULONG i = 0; i < count; i++)
        if (socks[i]) handles[watched++] = socks[i]->closedEvent;
      DWORD w = WaitForAny(handles, watched, wait_ms);
      if (w == WAIT_TIMEOUT) {
        result = 0;  // the requests stay in flight, to be taken by the next poll or receive
      } else if (w >= waiting && w < watched) {
        result = ZE_DEVICE;
      } else if (w >= waiting) {
        result = ZE_NOSOCK;
      } else {
        ULONG i = owners[w];
        ZSOCKET* s = socks[i];
        items[i].revents |= ZPOLLIN;
        DWORD size = 0;
        EnterCriticalSection(&s->lock);
        WaitSlot st = TakeWaitLocked(s, &size);
        LeaveCriticalSection(&s->lock);
        if (st == WaitSlot::kFailed) {
          result = ZE_DEVICE;
        } else if (st == WaitSlot::kTaken) {
          LONG err = NoticeOfWait(s, size);
          result = err ? err : 1;
        } else {
          result = 1;  // another call took the completion and queued its notice
        }
      }
    }
  }
  if (socks)
    for (ULONG i = 0; i < count; i++)
      if (socks[i]) Release(socks[i]);
  std::free(socks);
  std::free(handles);
  std::free(owners);
  return result;
}

LONG zclose(LONG id) {
  Library& L = Lib();
  ZSOCKET* s = nullptr;
  EnterCriticalSection(&L.listLock);
  for (PLIST_ENTRY e = L.sockets.Flink; e != &L.sockets; e = e->Flink) {
    ZSOCKET* c = CONTAINING_RECORD(e, ZSOCKET, link);
    if (c->id == id && !c->closed) {
      s = c;
      break;
    }
  }
  if (s) {
    s->closed = true;
    Set(s->flags, (UCHAR)0);
  }
  LeaveCriticalSection(&L.listLock);
  if (!s) return ZE_NOSOCK;
  // Requests of calls still in progress end now, and no waiting send issues another; the handle itself closes with
  // the last reference, so that no call uses a closed handle.
  SetEvent(s->closedEvent);
  CancelIoEx(s->device, nullptr);
  Release(s);
  return 0;
}

LONG zgetsockopt(LONG, LONG, LONG, void*, ULONG*) { return ZE_UNSUPPORTED; }

LONG zsetsockopt(LONG id, LONG level, LONG option, const void* value, ULONG size) {
  Ref r(id);
  ZSOCKET* s = r.s;
  if (!s) return ZE_NOSOCK;
  if (level == 1 && (option == 1 || option == 2)) {
    if (!value || size < 4) return ZE_INVAL;
    DWORD ms;
    std::memcpy(&ms, value, 4);
    Set(option == 1 ? s->recvWait : s->sendWait, ms);
    return 0;
  }
  if (level == 0 && option == 1) {
    EnterCriticalSection(&s->lock);
    bool ok = !Get(s->connected) && s->noticeCount == 0;
    if (ok) {
      Set(s->type, (DWORD)ZSOCK_CONTROL_TYPE);
      Set(s->flags, kRxAllowed);
    }
    LeaveCriticalSection(&s->lock);
    return ok ? 0 : ZE_UNSUPPORTED;
  }
  if (level == 0 && option == 2) {
    if (Get(s->type) != ZSOCK_CONTROL_TYPE) return ZE_UNSUPPORTED;
    if (!value || size < 4) return ZE_INVAL;
    Set(s->connected, (LONG)1);  // no filter reaches the router: every event still arrives
    return 0;
  }
  return ZE_UNSUPPORTED;
}

LONG ipcr_find_name(LONG id, const zipcr_name* name, zsockaddr_ipcr* addrs, PVOID, ULONG* count, ULONG flags) {
  if (!name || !addrs || !count || *count == 0) return ZE_INVAL;
  ULONG n = *count;
  if (n > (kMaxRecord - 8) / 16) return ZE_INVAL;
  DWORD outLen = 8 + 16 * n;
  auto* out = static_cast<UCHAR*>(std::calloc(1, outLen));
  if (!out) return ZE_NOMEM;
  Ref r(id);
  if (!r.s) {
    std::free(out);
    return ZE_NOSOCK;
  }
  ULONG req[4] = {name->service, name->instance, (flags & 1) ? 0u : 0xFFFFFFFFu, n};
  DWORD bytes = 0;
  LONG result = ZE_DEVICE;
  if (SyncRequest(r.s, false, ZIOCTL_LOOKUP, req, sizeof(req), out, outLen, &bytes) && bytes >= 8) {
    ULONG returned;
    std::memcpy(&returned, out + 4, 4);
    // Only entries the reply really holds are read.
    ULONG fit = (bytes - 8) / 16;
    if (returned > fit) returned = fit;
    if (returned > n) returned = n;
    for (ULONG i = 0; i < returned; i++) {
      ULONG node, port;
      std::memcpy(&node, out + 8 + 16 * i + 8, 4);
      std::memcpy(&port, out + 8 + 16 * i + 12, 4);
      zsockaddr_ipcr* a = &addrs[i];
      a->family = AF_IPC_ROUTER;
      a->type = IPCR_ADDR_PORT;
      a->node = node;
      a->port = port;
    }
    result = (LONG)returned;
  }
  std::free(out);
  return result;
}

VOID ipcr_freeaddrinfo(PVOID p) {
  if (p) std::free(p);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  Library& L = Lib();  // the first attach sets up the critical sections
  if (reason == DLL_PROCESS_ATTACH) {
    if (InterlockedIncrement(&L.attached) == 1)
      RegisterTraceGuidsW(TraceControl, nullptr, &kTraceControl, 0, nullptr, nullptr, nullptr, &L.registration);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (InterlockedDecrement(&L.attached) == 0 && L.registration) {
      UnregisterTraceGuids(L.registration);
      L.registration = 0;
    }
  }
  return TRUE;
}

}  // extern "C"
