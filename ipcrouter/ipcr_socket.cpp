// Kernel socket interface: numbered socket records, each owning one router port, with receive queues, blocking
// sends and receives, poll and control sockets.
#include "ipcrouter/ipcr_socket.h"

namespace {

// Gives kernel callers numbered sockets on top of router ports. The router pushes datagrams and
// events in through SockRx and SockEvent, which queue them on the socket and wake matching
// waiters; the calls find a record with Lookup, work under its lock and finish with Drop. A
// blocking call first registers a POLL_WAITER, then tests its condition, then sleeps, so a wake
// that falls between test and sleep is kept. A record outlives ipcr_close until the router reports
// the port freed and the last call in progress has dropped its reference. ipcr_socket_layer_init
// must have run on the current router before a socket can be created.
struct RXQ_ENTRY {
  RXQ_ENTRY* next;
  RXQ_ENTRY* prev;
  IPCR_PACKET pkt;
  // Payload bytes; 0 for the marker SockEvent queues when a resume finds no blocked sender, whose
  // pkt is null.
  ULONG size;
  ULONG src_node;
  ULONG src_port;
  // Nonzero when the sender expects a resume once this datagram has been taken or refused.
  ULONG confirm_rx;
};

struct IPCR_SOCKET {
  LONG id;
  ULONG type;
  IPCR_PORT* port;  // null once shut down or closed
  IPCR_ADDR port_addr;
  // Counted under the layer's list_lock, not under the socket's own lock.
  LONG refs;  // 1 held by the router port, one per call in progress
  ULONG send_wait;
  ULONG recv_wait;
  // Guards the port pointer, the queue, flags, state and peer once the socket is in use.
  FAST_MUTEX lock;
  IPCR_LIST<RXQ_ENTRY> rxq;
  UCHAR flags;  // bit 0 receiving allowed, bit 1 sending allowed
  LONG state;   // 0 not connected, 1 connected (or filtered), -1 the peer has gone
  bool closed;  // ipcr_close ran: the record stays only for the calls still in progress
  ULONG peer_node;
  ULONG peer_port;
  IPC_ROUTER* router;
  IPCR_SOCKET* prev;
  IPCR_SOCKET* next;
};

// One blocked call. The record lives on that call's stack, so it must be unregistered before the
// call returns. With has_filter set, a wake that names an address reaches it only when the address
// equals filter; a waiter without a filter is passed over by such wakes.
struct POLL_WAITER {
  IPCR_POLL_ITEM* items;
  ULONG count;
  KEVENT event;
  ULONG wait_ms;
  BOOLEAN timed_out;
  BOOLEAN has_filter;
  IPCR_ADDR filter;
  POLL_WAITER* prev;
  POLL_WAITER* next;
};

}  // namespace

// list_lock covers the socket list, the id counter and the reference counts; waiter_lock covers
// the waiter list. Neither is taken here while the other or a socket's lock is held, and a change
// should keep it so to rule out deadlock.
struct IPCR_SOCKET_LAYER {
  FAST_MUTEX list_lock;
  IPCR_LIST<IPCR_SOCKET> sockets;
  LONG next_id;
  FAST_MUTEX waiter_lock;
  IPCR_LIST<POLL_WAITER> waiters;
};

namespace {

constexpr UCHAR kRx = 1, kTx = 2;

LONG MapResult(ULONG res) {
  switch (res) {
    case IPCR_OK: return 0;
    case IPCR_ERR_NOMEM: return IPCR_ENOMEM;
    // For a send this result means the destination takes no more for now: ipcr_sendto waits and
    // tries again on it.
    case IPCR_ERR_EXISTS: return IPCR_EWOULDBLOCK;
    case IPCR_ERR_NO_PORT: return IPCR_ENOPORT;
    default: return IPCR_EFAIL;
  }
}

IPCR_SOCKET_LAYER* Layer() {
  IPC_ROUTER* r = IpcrCurrent();
  return r ? r->sockets : nullptr;
}

// Finds a socket by id and takes a reference; each successful call needs one Drop. The count rises
// under the same lock that Drop uses to unlink, so a record found here cannot be freed before the
// caller uses it. A null layer gives null.
IPCR_SOCKET* Lookup(IPCR_SOCKET_LAYER* L, LONG id) {
  if (!L) return nullptr;
  ExAcquireFastMutex(&L->list_lock);
  IPCR_SOCKET* s = L->sockets.first;
  while (s && s->id != id) s = s->next;
  if (s) s->refs++;
  ExReleaseFastMutex(&L->list_lock);
  return s;
}

// Sets the event of each waiter that lists the socket with an event in mask and returns how many
// waiters were woken. Hang-up and invalid-socket wakes reach a waiter whether it asked for them or
// not. The caller must not hold waiter_lock.
ULONG Wake(IPCR_SOCKET_LAYER* L, ULONG mask, LONG id, const IPCR_ADDR* addr) {
  ULONG woken = 0;
  ExAcquireFastMutex(&L->waiter_lock);
  for (POLL_WAITER* w = L->waiters.first; w; w = w->next) {
    if (addr && (!w->has_filter || !IpcrAddrEqual(w->filter, *addr))) continue;
    for (ULONG i = 0; i < w->count; i++) {
      if (w->items[i].id == id && ((w->items[i].events | IPCR_POLLHUP | IPCR_POLLNVAL) & mask)) {
        KeSetEvent(&w->event, 0, FALSE);
        woken++;
        // One match is enough, so a waiter that lists the same socket twice is counted once.
        break;
      }
    }
  }
  ExReleaseFastMutex(&L->waiter_lock);
  return woken;
}

VOID FreeEntry(RXQ_ENTRY* e) {
  ipc_router_pkt_free(&e->pkt);
  IpcrFree(e);
}

// Gives back one reference. The last one unlinks the record under list_lock, so no new Lookup can
// find it, and then frees the queue and the record outside the lock. The caller must not touch the
// socket afterwards.
VOID Drop(IPCR_SOCKET_LAYER* L, IPCR_SOCKET* s) {
  ExAcquireFastMutex(&L->list_lock);
  bool last = --s->refs == 0;
  if (last) IpcrListUnlink(&L->sockets, s);
  ExReleaseFastMutex(&L->list_lock);
  if (!last) return;
  // The id is saved because the wake comes after the record is freed: pollers then look the id up
  // again and find it gone.
  LONG id = s->id;
  RXQ_ENTRY* e;
  while ((e = IpcrListPopFirst(&s->rxq)) != nullptr) FreeEntry(e);
  IpcrFree(s);
  Wake(L, ~0u, id, nullptr);
}

// The socket's port with a hold taken, or none once the socket was shut down.
IPCR_PORT* HoldPort(IPCR_SOCKET* s) {
  // Only the address is copied under the lock. The router is asked for the port after the lock is
  // released, and the caller must release the port it gets.
  ExAcquireFastMutex(&s->lock);
  bool attached = s->port != nullptr;
  IPCR_ADDR addr = s->port_addr;
  ExReleaseFastMutex(&s->lock);
  return attached ? ipcr_db_find_port(s->router, &addr) : nullptr;
}

VOID RegisterWaiter(IPCR_SOCKET_LAYER* L, POLL_WAITER* w) {
  // A notification event stays set until it is cleared, so a wake that comes before the wait
  // starts still ends that wait.
  KeInitializeEvent(&w->event, NotificationEvent, FALSE);
  ExAcquireFastMutex(&L->waiter_lock);
  IpcrListAppend(&L->waiters, w);
  ExReleaseFastMutex(&L->waiter_lock);
}
VOID UnregisterWaiter(IPCR_SOCKET_LAYER* L, POLL_WAITER* w) {
  ExAcquireFastMutex(&L->waiter_lock);
  IpcrListUnlink(&L->waiters, w);
  ExReleaseFastMutex(&L->waiter_lock);
}
// TRUE when the wait timed out. 0 and 0xFFFFFFFF wait without limit.
bool WaitMs(POLL_WAITER* w, ULONG ms) {
  LARGE_INTEGER timeout;
  // A negative value is a relative time in units of 100 ns: 5000 ms becomes -50,000,000.
  timeout.QuadPart = -(LONGLONG)ms * 10000;
  bool forever = ms == 0 || ms == 0xFFFFFFFFu;
  NTSTATUS st = KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, forever ? nullptr : &timeout);
  w->timed_out = st == STATUS_TIMEOUT;
  return w->timed_out;
}

// Appends one entry; the caller holds the socket's lock. On success the queue owns pkt, on failure
// the caller still has to free it.
bool Enqueue(IPCR_SOCKET* s, IPCR_PACKET pkt, ULONG size, ULONG node, ULONG port, ULONG confirm) {
  auto* e = (RXQ_ENTRY*)IpcrAlloc(sizeof(RXQ_ENTRY));
  if (!e) return false;
  e->pkt = pkt;
  e->size = size;
  e->src_node = node;
  e->src_port = port;
  e->confirm_rx = confirm;
  IpcrListAppend(&s->rxq, e);
  return true;
}

// Takes one datagram from the router. It is queued only on a data socket that may receive and
// whose peer has not gone. Otherwise, or when no entry can be allocated, the packet is freed here.
// It takes fast mutexes, so it must run at or below APC_LEVEL.
VOID SockRx(IPCR_PORT* port, PVOID ctx, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size, ULONG confirm_rx) {
  auto* s = (IPCR_SOCKET*)ctx;
  IPCR_SOCKET_LAYER* L = s->router->sockets;
  bool accepted = false, fromPeer = true;
  ExAcquireFastMutex(&s->lock);
  if (s->state != -1 && (s->flags & kRx) && (s->type == 1 || s->type == 2)) {
    // An unconnected socket takes datagrams from any source; a connected one only from its peer,
    // with both node and port matching.
    fromPeer = s->state == 0 || (s->peer_node == src->node && s->peer_port == src->port);
    if (fromPeer) accepted = Enqueue(s, pkt, size, src->node, src->port, confirm_rx);
  }
  ExReleaseFastMutex(&s->lock);
  if (accepted) {
    Wake(L, IPCR_POLLIN, s->id, nullptr);
    return;
  }
  ipc_router_pkt_free(&pkt);
  // A refused datagram must not leave its sender blocked.
  if (confirm_rx) ipc_router_send_resume(port, src);
}

VOID SockEvent(IPCR_PORT* port, PVOID ctx, ULONG event, const ULONG* data) {
  auto* s = (IPCR_SOCKET*)ctx;
  IPCR_SOCKET_LAYER* L = s->router->sockets;
  if (event == IPCR_EVENT_PORT_FREED) {
    // Gives back the reference the record was created with. This may free the socket, so nothing
    // after it may use s.
    Drop(L, s);
    return;
  }
  ExAcquireFastMutex(&s->lock);
  if (!(s->flags & kRx)) {
    ExReleaseFastMutex(&s->lock);
    return;
  }
  ULONG wake = 0;
  IPCR_ADDR resumed = {};
  bool resume = false;
  if (event >= IPCR_EVENT_NEW_SERVER && event <= IPCR_EVENT_REMOVE_CLIENT && s->type == IPCR_SOCK_CONTROL_TYPE) {
    // Server events pass unless a node filter is set and names another node. Client removals pass
    // whatever the filter says.
    bool pass = event == IPCR_EVENT_REMOVE_CLIENT || s->state != 1 || data[0] == s->peer_node;
    if (pass) {
      ULONG rec[5];
      if (event == IPCR_EVENT_REMOVE_CLIENT) {
        rec[0] = IPCR_MSG_REM_CLIENT; rec[1] = data[0]; rec[2] = data[1]; rec[3] = 0; rec[4] = 0;
      } else {
        // Every control record is five ULONGs, 20 bytes; a client removal fills the last two with
        // 0.
        rec[0] = event == IPCR_EVENT_NEW_SERVER ? IPCR_MSG_NEW_SERVER : IPCR_MSG_REM_SERVER;
        rec[1] = data[0]; rec[2] = data[1]; rec[3] = data[2]; rec[4] = data[3];
      }
      IPCR_PACKET pkt = nullptr;
      if (ipc_router_pkt_append(&pkt, rec, sizeof(rec)) == sizeof(rec) &&
          Enqueue(s, pkt, sizeof(rec), 0xFFFFFFFFu, 0xFFFFFFFFu, 0))
        wake = IPCR_POLLIN;
      else
        ipc_router_pkt_free(&pkt);
    }
  } else if (event == IPCR_EVENT_REMOVE_CLIENT && s->state == 1 && s->type != IPCR_SOCK_CONTROL_TYPE &&
             s->peer_node == data[0] && s->peer_port == data[1]) {
    // The connected peer went away. Unread datagrams are discarded, and receives fail with
    // IPCR_ENOPORT until ipcr_connect sets a new peer.
    s->state = -1;
    s->peer_node = s->peer_port = 0;
    RXQ_ENTRY* e;
    while ((e = IpcrListPopFirst(&s->rxq)) != nullptr) FreeEntry(e);
    wake = IPCR_POLLIN | IPCR_POLLHUP;
  } else if (event == IPCR_EVENT_RESUME_TX) {
    // Only noted here: the wake and the possible second Enqueue happen after the lock is released,
    // as they take their own locks.
    resume = true;
    resumed = {data[0], data[1]};
  }
  ExReleaseFastMutex(&s->lock);
  if (resume) {
    if (Wake(L, IPCR_POLLOUT, s->id, &resumed) == 0) {
      // Nobody blocked on that port: a reader sees a 0-byte datagram from it.
      ExAcquireFastMutex(&s->lock);
      bool queued = Enqueue(s, nullptr, 0, resumed.node, resumed.port, 0);
      ExReleaseFastMutex(&s->lock);
      if (queued) Wake(L, IPCR_POLLIN, s->id, nullptr);
    }
    return;
  }
  if (wake) Wake(L, wake, s->id, nullptr);
}

// Detaches the socket's port and closes it like the port interface's close.
VOID DetachAndClose(IPCR_SOCKET* s) {
  // The pointer is taken and cleared under the lock, so of two racing callers only one closes the
  // port. The close itself runs without the lock, since SockEvent takes the same lock.
  ExAcquireFastMutex(&s->lock);
  IPCR_PORT* port = s->port;
  s->port = nullptr;
  ExReleaseFastMutex(&s->lock);
  if (port) ipcr_core_close_port_record(s->router, port);
}

LONG CheckAddress(const IPCR_SOCKADDR* addr, ULONG addrlen) {
  if (!addr) return IPCR_EINVAL;
  if (addrlen != IPCR_SOCKADDR_SIZE) return IPCR_EINVAL;
  if (addr->family != IPCR_AF) return IPCR_EAFNOSUPPORT;
  return 0;
}

VOID WriteAddress(IPCR_SOCKADDR* a, ULONG node, ULONG port) {
  RtlZeroMemory(a, sizeof(*a));
  a->family = IPCR_AF;
  a->type = IPCR_ADDR_PORT;
  a->node = node;
  a->port = port;
}

}  // namespace

ULONG ipcr_socket_layer_init(IPC_ROUTER* r) {
  // A second call on the same router keeps the existing layer and succeeds.
  if (r->sockets) return IPCR_OK;
  auto* L = (IPCR_SOCKET_LAYER*)IpcrAlloc(sizeof(IPCR_SOCKET_LAYER));
  if (!L) return IPCR_ERR_NOMEM;
  ExInitializeFastMutex(&L->list_lock);
  ExInitializeFastMutex(&L->waiter_lock);
  L->next_id = 1;
  r->sockets = L;
  return IPCR_OK;
}

// Frees the layer record only and does not walk the socket list. The sockets must be gone first,
// because the router callbacks reach the layer through the router.
VOID ipcr_socket_layer_free(IPC_ROUTER* r) {
  IpcrFree(r->sockets);
  r->sockets = nullptr;
}

LONG ipcr_socket(LONG family, LONG type) {
  if (family != IPCR_AF) return IPCR_EAFNOSUPPORT;
  if (type != 1 && type != 2) return IPCR_EUNSUPPORTED;
  IPC_ROUTER* r = IpcrCurrent();
  IPCR_SOCKET_LAYER* L = Layer();
  if (!L) return IPCR_EFAIL;
  // The state, the closed mark and the queue are not set below, so this code needs the allocation
  // to come back zeroed.
  auto* s = (IPCR_SOCKET*)IpcrAlloc(sizeof(IPCR_SOCKET));
  if (!s) return IPCR_ENOMEM;
  s->type = (ULONG)type;
  // This reference belongs to the router port and is dropped when SockEvent gets the port-freed
  // event.
  s->refs = 1;
  s->send_wait = 5000;
  s->recv_wait = 0xFFFFFFFFu;
  s->flags = kRx | kTx;
  s->router = r;
  ExInitializeFastMutex(&s->lock);
  ExAcquireFastMutex(&L->list_lock);
  s->id = L->next_id++;
  IpcrListAppend(&L->sockets, s);
  ExReleaseFastMutex(&L->list_lock);
  ULONG res = IPCR_ERR_EXISTS;
  // A port id already in use gives IPCR_ERR_EXISTS and the next id is tried, for at most 65,534
  // tries. Any other failure ends the loop at once.
  for (ULONG i = 0; i < 0xFFFE && res == IPCR_ERR_EXISTS; i++) {
    IPCR_ADDR addr = {r->local_node, ipcr_core_next_port_id(r)};
    IPCR_PORT* p = nullptr;
    res = ipcr_db_find_or_create_port(r, &addr, nullptr, &p, SockRx, s, SockEvent, s, IPCR_DEFAULT_PRIORITY, ~0ULL, 0);
    if (res == IPCR_OK) {
      s->port = p;
      s->port_addr = addr;
    } else if (p) {
      ipcr_db_release_port(r, p);
    }
  }
  if (res != IPCR_OK) {
    ExAcquireFastMutex(&L->list_lock);
    // No port was created, so no port-freed event will come to drop the first reference: the
    // record is unlinked and freed here.
    IpcrListUnlink(&L->sockets, s);
    ExReleaseFastMutex(&L->list_lock);
    IpcrFree(s);
    return MapResult(res);
  }
  return s->id;
}

// Sends nothing: it only records the peer, which becomes the default destination and the only
// accepted source. Datagrams already queued from other sources stay. A socket whose peer has gone
// (state -1) may connect again; one in state 1 may not.
LONG ipcr_connect(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen) {
  LONG err = CheckAddress(addr, addrlen);
  if (err) return err;
  if (addr->type != IPCR_ADDR_PORT) return IPCR_EUNSUPPORTED;
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  LONG ret = 0;
  ExAcquireFastMutex(&s->lock);
  if (s->type != 1 && s->type != 2) ret = IPCR_EUNSUPPORTED;
  else if (s->state == 1) ret = IPCR_EISCONN;
  else {
    s->peer_node = addr->node;
    s->peer_port = addr->port;
    s->state = 1;
  }
  ExReleaseFastMutex(&s->lock);
  Drop(L, s);
  return ret;
}

LONG ipcr_bind(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen) {
  LONG err = CheckAddress(addr, addrlen);
  if (err) return err;
  if (addr->type != IPCR_ADDR_NAME) return IPCR_EUNSUPPORTED;
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  LONG ret;
  if (s->type != 1 && s->type != 2) {
    ret = IPCR_EUNSUPPORTED;
  } else {
    IPCR_PORT* p = HoldPort(s);
    if (!p) {
      ret = IPCR_EFAIL;
    } else {
      // In a name address the node and port fields carry service and instance.
      IPCR_NAME name = {addr->node, addr->port};
      ret = MapResult(ipc_router_register_server(p, &name));
      ipcr_db_release_port(s->router, p);
    }
  }
  Drop(L, s);
  return ret;
}

// Sends to a name, to a port address or, with no address, to the connected peer, and returns len
// on success. A name send does not wait. A port send waits while the destination is full, unless
// bit 1 of flags is set or both the send wait and flags are 0.
LONG ipcr_sendto(LONG id, const void* buf, ULONG len, ULONG flags, const IPCR_SOCKADDR* addr, ULONG addrlen) {
  if (!buf || len == 0) return IPCR_EINVAL;
  if (addr) {
    LONG err = CheckAddress(addr, addrlen);
    if (err) return err;
    if (addr->type > IPCR_ADDR_NAME) return IPCR_EUNSUPPORTED;
  } else if (addrlen) {
    return IPCR_EINVAL;
  }
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  IPC_ROUTER* r = s->router;
  LONG ret;
  IPCR_PORT* p = HoldPort(s);

  if (addr && addr->type == IPCR_ADDR_NAME) {
    if (s->type != 1) ret = IPCR_ENAMETYPE;
    else if (!p) ret = IPCR_EFAIL;
    else {
      IPCR_HEADER hdr = {};
      hdr.type = IPCR_MSG_NAME_DATA;
      hdr.src_node = r->local_node;
      hdr.src_port = p->port_id;
      // The header carries the true length, without the padding added below.
      hdr.size = len;
      hdr.dst_node = addr->node;
      hdr.dst_port = addr->port;
      IPCR_PACKET pkt = ipc_router_pkt_new_with_header_room();
      static const UCHAR kZero[4] = {};
      bool ok = pkt && ipc_router_pkt_append(&pkt, buf, len) == len;
      // Pads the payload to a multiple of 4: for len 10, 10 & 3 is 2, so 2 zero bytes bring it to
      // 12. A multiple of 4 gets none.
      if (ok && (len & 3)) ok = ipc_router_pkt_append(&pkt, kZero, 4 - (len & 3)) == 4 - (len & 3);
      if (!ok) {
        ipc_router_pkt_free(&pkt);
        ret = IPCR_ENOMEM;
      } else {
        ULONG res = ipcr_core_name_fanout(r, &hdr, pkt, nullptr);
        ret = res == IPCR_OK ? (LONG)len : MapResult(res);
      }
    }
    if (p) ipcr_db_release_port(r, p);
    Drop(L, s);
    return ret;
  }

  ExAcquireFastMutex(&s->lock);
  bool allowed = (s->type == 1 || s->type == 2) && (s->flags & kTx);
  bool connected = s->state == 1;
  // Read under the lock so that the peer's node and port belong together even when another call
  // connects the socket meanwhile.
  IPCR_ADDR dst = addr ? IPCR_ADDR{addr->node, addr->port} : IPCR_ADDR{s->peer_node, s->peer_port};
  ULONG sendWait = s->send_wait;
  ExReleaseFastMutex(&s->lock);
  // A missing port means an unknown destination for an unconnected socket, and a lost peer for a
  // connected one.
  auto mapSend = [&](ULONG res) {
    LONG m = MapResult(res);
    return (m == IPCR_ENOPORT && !connected) ? IPCR_EDESTUNKNOWN : m;
  };
  if (!allowed) ret = IPCR_EUNSUPPORTED;
  else if (!addr && !connected) ret = IPCR_ENOTCONN;
  else if (!p) ret = IPCR_EFAIL;
  else if ((sendWait == 0 && flags == 0) || (flags & 2)) {
    ULONG res = ipc_router_send_to(p, &dst, buf, len);
    ret = res == IPCR_OK ? (LONG)len : mapSend(res);
  } else {
    IPCR_POLL_ITEM item = {s->id, IPCR_POLLOUT, 0};
    POLL_WAITER w = {};
    w.items = &item;
    w.count = 1;
    w.wait_ms = sendWait;
    w.has_filter = TRUE;
    w.filter = dst;
    // Registered before the first attempt: a resume that arrives between the refusal and the wait
    // has already set the event.
    RegisterWaiter(L, &w);
    for (;;) {
      // A close (or a shutdown of sending) ends the wait: nothing will resume it.
      ExAcquireFastMutex(&s->lock);
      allowed = (s->flags & kTx) != 0;
      ExReleaseFastMutex(&s->lock);
      if (!allowed) {
        ret = IPCR_EUNSUPPORTED;
        break;
      }
      ULONG res = ipc_router_send_to(p, &dst, buf, len);
      if (res == IPCR_OK) {
        ret = (LONG)len;
        break;
      }
      if (res != IPCR_ERR_EXISTS) {
        ret = mapSend(res);
        break;
      }
      // The limit applies to each wait, not to the whole call: when a resume comes but the
      // destination is full again, the next wait gets the full time.
      if (WaitMs(&w, sendWait)) {
        ret = IPCR_ETIMEDOUT;
        break;
      }
      // Cleared before the next attempt. Clearing after it could erase the resume that answers
      // that attempt's refusal.
      KeClearEvent(&w.event);
    }
    UnregisterWaiter(L, &w);
  }
  if (p) ipcr_db_release_port(r, p);
  Drop(L, s);
  return ret;
}

LONG ipcr_send(LONG id, const void* buf, ULONG len, ULONG flags) { return ipcr_sendto(id, buf, len, flags, nullptr, 0); }

// Returns the size of the oldest datagram, waiting for one if allowed. The conditions are tested
// again after the wait, because another receive may have emptied the queue or the socket may have
// been closed.
LONG ipcr_recvfrom(LONG id, void* buf, ULONG len, ULONG flags, IPCR_SOCKADDR* addr, ULONG* addrlen) {
  if (!buf && len) return IPCR_EINVAL;
  if ((addr || addrlen) && (!addrlen || *addrlen < IPCR_SOCKADDR_SIZE)) return IPCR_EINVAL;
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  ExAcquireFastMutex(&s->lock);
  LONG state = s->state;
  bool allowed = (s->flags & kRx) != 0;
  bool empty = s->rxq.count == 0;
  ULONG recvWait = s->recv_wait;
  ExReleaseFastMutex(&s->lock);
  if (state == -1 || !allowed) {
    Drop(L, s);
    return state == -1 ? IPCR_ENOPORT : IPCR_EUNSUPPORTED;
  }
  // A receive wait of 0 means no waiting only when flags is 0 too; in the waiting branch WaitMs
  // takes 0 as no limit.
  bool waiting = !(flags & IPCR_MSG_DONTWAIT) && !(recvWait == 0 && flags == 0);
  if (waiting && empty) {
    IPCR_POLL_ITEM item = {s->id, IPCR_POLLIN, 0};
    POLL_WAITER w = {};
    w.items = &item;
    w.count = 1;
    w.wait_ms = recvWait;
    RegisterWaiter(L, &w);
    for (;;) {
      ExAcquireFastMutex(&s->lock);
      bool done = s->rxq.count != 0 || s->state == -1 || !(s->flags & kRx);
      ExReleaseFastMutex(&s->lock);
      if (done) break;
      // A receive wait that runs out ends the call (nothing queued: -19).
      if (WaitMs(&w, recvWait)) break;
      KeClearEvent(&w.event);
    }
    UnregisterWaiter(L, &w);
  }
  LONG ret;
  // Once unlinked, the entry belongs to this call, so the resume and the freeing can be done
  // without the socket's lock.
  RXQ_ENTRY* taken = nullptr;
  ExAcquireFastMutex(&s->lock);
  RXQ_ENTRY* e = s->rxq.first;
  if (s->state == -1) ret = IPCR_ENOPORT;
  else if (!(s->flags & kRx)) ret = IPCR_EUNSUPPORTED;  // closed or shut down while the call waited
  else if (!e) ret = IPCR_EEMPTY;
  else if (flags & IPCR_MSG_PEEK) ret = (LONG)e->size;
  else if (len >= e->size || (flags & IPCR_MSG_TRUNC)) {
    // With a 300-byte datagram and room for 100, IPCR_MSG_TRUNC copies 100 bytes, drops the rest
    // and returns 300. Without the flag the call returns IPCR_ETOOBIG and the datagram stays
    // queued.
    ULONG n = e->size < len ? e->size : len;
    if (n) ipc_router_pkt_read(&e->pkt, buf, n);
    IpcrListUnlink(&s->rxq, e);
    taken = e;
    ret = (LONG)e->size;
  } else {
    ret = IPCR_ETOOBIG;
  }
  ExReleaseFastMutex(&s->lock);
  if (taken) {
    IPCR_ADDR src = {taken->src_node, taken->src_port};
    // The sender is let go on only now that its datagram has left the queue. If the port was
    // detached meanwhile, no resume is sent from here.
    if (taken->confirm_rx) {
      IPCR_PORT* p = HoldPort(s);
      if (p) {
        ipc_router_send_resume(p, &src);
        ipcr_db_release_port(s->router, p);
      }
    }
    if (addr) {
      WriteAddress(addr, src.node, src.port);
      *addrlen = IPCR_SOCKADDR_SIZE;
    }
    FreeEntry(taken);
  }
  Drop(L, s);
  return ret;
}

LONG ipcr_recv(LONG id, void* buf, ULONG len, ULONG flags) { return ipcr_recvfrom(id, buf, len, flags, nullptr, nullptr); }

LONG ipcr_getsockopt(LONG, LONG, LONG, void*, ULONG*) { return IPCR_EUNSUPPORTED; }

// Level 1 sets the receive wait (option 1) or the send wait (option 2) in milliseconds. Level 0
// turns the socket into a control socket (option 1) or limits its server events to one node
// (option 2). Only the first 4 bytes of value are used.
LONG ipcr_setsockopt(LONG id, LONG level, LONG option, const void* value, ULONG size) {
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  LONG ret = 0;
  ULONG v = 0;
  bool valueOk = value && size >= 4;
  if (valueOk) RtlCopyMemory(&v, value, 4);
  ExAcquireFastMutex(&s->lock);
  if (level == 1 && (option == 1 || option == 2)) {
    if (!valueOk) ret = IPCR_EINVAL;
    else if (option == 1) s->recv_wait = v;
    else s->send_wait = v;
  } else if (level == 0 && option == 1) {
    // Only an unconnected socket with an empty queue may change, so datagrams and control records
    // do not mix in one queue.
    if (s->state != 0 || s->rxq.count != 0) ret = IPCR_EUNSUPPORTED;
    else {
      s->type = IPCR_SOCK_CONTROL_TYPE;
      // A control socket receives only; the sending bit is dropped.
      s->flags = kRx;
    }
  } else if (level == 0 && option == 2) {
    if (!valueOk) ret = IPCR_EINVAL;
    else if (s->type != IPCR_SOCK_CONTROL_TYPE) ret = IPCR_EUNSUPPORTED;
    else {
      // On a control socket, state 1 means that the node filter is on; SockEvent compares
      // peer_node alone.
      s->state = 1;
      s->peer_node = v;
      s->peer_port = 0xFFFFFFFFu;
    }
  } else {
    ret = IPCR_EUNSUPPORTED;
  }
  ExReleaseFastMutex(&s->lock);
  Drop(L, s);
  return ret;
}

// Returns how many items are ready, 0 when the time runs out, or IPCR_ENOSOCK as soon as one id is
// invalid. Each wake leads to a fresh scan of the items, and a wait after it gets the full wait_ms
// again.
LONG ipcr_poll(IPCR_POLL_ITEM* items, ULONG count, ULONG wait_ms) {
  if (!items || count == 0) return IPCR_EINVAL;
  IPCR_SOCKET_LAYER* L = Layer();
  if (!L) return IPCR_ENOSOCK;
  POLL_WAITER w = {};
  w.items = items;
  w.count = count;
  w.wait_ms = wait_ms;
  RegisterWaiter(L, &w);
  LONG ready = 0;
  for (;;) {
    // Cleared before the scan, so a wake that comes during the scan ends the next wait at once.
    KeClearEvent(&w.event);
    ready = 0;
    bool invalid = false;
    for (ULONG i = 0; i < count && !invalid; i++) {
      // A negative id marks an unused item; its revents is left as it was.
      if (items[i].id < 0) continue;
      items[i].revents = 0;
      IPCR_SOCKET* s = Lookup(L, items[i].id);
      if (!s) {
        items[i].revents = IPCR_POLLNVAL;
        invalid = true;
        break;
      }
      ExAcquireFastMutex(&s->lock);
      // Copied under the lock, because the Drop below may free the record.
      bool closed = s->closed;
      if (s->state == -1) items[i].revents = IPCR_POLLHUP;
      else {
        if ((items[i].events & IPCR_POLLIN) && s->rxq.count) items[i].revents |= IPCR_POLLIN;
        if ((items[i].events & IPCR_POLLOUT) && s->state == 0) items[i].revents |= IPCR_POLLOUT;
      }
      ExReleaseFastMutex(&s->lock);
      Drop(L, s);
      if (closed) {
        // A closed socket is gone for its callers even while its record waits for the calls in progress.
        items[i].revents = IPCR_POLLNVAL;
        invalid = true;
        break;
      }
      if (items[i].revents) ready++;
    }
    if (invalid) {
      ready = IPCR_ENOSOCK;
      break;
    }
    // A wait_ms of 0 ends here after one scan and so never reaches WaitMs, which would take it as
    // no limit.
    if (ready || wait_ms == 0) break;
    if (WaitMs(&w, wait_ms)) break;
  }
  UnregisterWaiter(L, &w);
  return ready;
}

LONG ipcr_close(LONG id) {
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  ExAcquireFastMutex(&s->lock);
  // Both directions go off before the wake below, so that a blocked send or receive sees the
  // change when it looks again.
  s->flags = 0;
  s->closed = true;
  ExReleaseFastMutex(&s->lock);
  DetachAndClose(s);
  // Every call blocked on the socket looks again and ends.
  Wake(L, ~0u, s->id, nullptr);
  Drop(L, s);
  return 0;
}

// how is 0 for receiving, 1 for sending, 2 for both; another value changes no flag. Once both
// directions are off, even through two separate calls, the port is closed too.
LONG ipcr_shutdown(LONG id, LONG how) {
  IPCR_SOCKET_LAYER* L = Layer();
  IPCR_SOCKET* s = Lookup(L, id);
  if (!s) return IPCR_ENOSOCK;
  ExAcquireFastMutex(&s->lock);
  if (how == 0 || how == 2) s->flags &= (UCHAR)~kRx;
  if (how == 1 || how == 2) s->flags &= (UCHAR)~kTx;
  bool both = (s->flags & (kRx | kTx)) == 0;
  ExReleaseFastMutex(&s->lock);
  if (both) DetachAndClose(s);
  Wake(L, ~0u, s->id, nullptr);  // a blocked call whose direction was shut down ends
  Drop(L, s);
  return 0;
}

// Lists the servers of a name as port addresses. With no count, or a count of 0, nothing is
// written and addrs may be null.
LONG ipcr_find_name_kernel(PVOID, const IPCR_NAME* name, IPCR_SOCKADDR* addrs, ULONG* instances, ULONG* count,
                           ULONG flags) {
  if (!name) return IPCR_EINVAL;
  ULONG room = count ? *count : 0;
  if (room && !addrs) return IPCR_EINVAL;
  IPC_ROUTER* r = IpcrCurrent();
  if (!r) return IPCR_EFAIL;
  IPCR_SERVER_INFO* tmp = nullptr;
  if (room) {
    tmp = (IPCR_SERVER_INFO*)IpcrAlloc((SIZE_T)room * sizeof(IPCR_SERVER_INFO));
    if (!tmp) return IPCR_ENOMEM;
  }
  IPCR_LIST<IPCR_LISTING> list;
  ULONG found = ipcr_db_list_servers(r, IPCR_LIST_BY_NAME, nullptr, nullptr, name, (flags & 1) ? 0 : ~0u, &list);
  ULONG written = 0;
  // Stops at the caller's room: with 5 entries listed and room for 3, 3 are copied and *count
  // becomes 3. The return value is the listing call's own result.
  for (IPCR_LISTING* e = list.first; e && written < room; e = e->next, written++) {
    tmp[written].name = e->name;
    tmp[written].addr = e->addr;
  }
  ipcr_db_free_listing(&list);
  for (ULONG i = 0; i < written; i++) {
    IPCR_SOCKADDR* a = &addrs[i];
    a->family = IPCR_AF;
    a->type = IPCR_ADDR_PORT;
    a->node = tmp[i].addr.node;
    a->port = tmp[i].addr.port;
    if (instances) instances[i] = tmp[i].name.instance;
  }
  IpcrFree(tmp);
  if (count) *count = written;
  return (LONG)found;
}
