// What the router knows: nodes, ports of every node, servers by name, and the transport list.
// Three fast mutexes (ports, transports, servers); never two at once, never held while calling out.
#include "ipcrouter/ipc_router.h"
#include "platform/kernel/bcrypt.h"

namespace {

const char kDatabaseUnit[] = "ipc_router_database";

VOID MallocError(ULONG allocLine) {
  IpcrRuntimeError(kDatabaseUnit, __LINE__);
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s: %d. ipc_router_database:%u malloc() error", kDatabaseUnit,
             __LINE__, allocLine);
}

// Under a table's lock: the router has stopped and the tables take no new record.
bool RouterCleared(const IPC_ROUTER* r) { return __atomic_load_n(&r->cleared, __ATOMIC_ACQUIRE) != 0; }

// The bucket of a port id (listing order).
ULONG PortBucket(ULONG port) { return port & (IPCR_PORT_BUCKETS - 1); }

// A mix of key words with the router's seed: another node, which does not know the seed, cannot choose keys that
// share an index slot; its records spread over the slots whatever keys it picks.
ULONG SeededMix(const IPC_ROUTER* r, const ULONG* words, ULONG count) {
  ULONG h = r->index_seed;
  for (ULONG i = 0; i < count; i++) {
    h ^= words[i];
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
  }
  return h;
}

// The index slot of a port id.
ULONG PortSlot(const IPC_ROUTER* r, ULONG port) { return SeededMix(r, &port, 1) & (IPCR_PORT_INDEX_SLOTS - 1); }

enum RecordKind { kNodeRecord, kPortRecord, kServerRecord };

// Counts a record refused by the bounds; told at the first refusal of its kind and then at every doubling.
VOID Refused(IPC_ROUTER* r, RecordKind kind, ULONG node) {
  static const char* const kNames[] = {"node", "port", "server"};
  ULONG n = (ULONG)InterlockedIncrement((volatile LONG*)&r->records_refused[kind]);
  if ((n & (n - 1)) == 0)
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s: %d. %s record for node %u refused: %u refused in all\n",
               kDatabaseUnit, __LINE__, kNames[kind], node, n);
}

IPCR_NODE* FindNode(IPC_ROUTER* r, ULONG node) {
  for (IPCR_NODE* n = r->nodes[node & (IPCR_NODE_BUCKETS - 1)].first; n; n = n->next)
    if (n->node_id == node) return n;
  return nullptr;
}

IPCR_PORT* FindInNodeLocked(IPC_ROUTER* r, IPCR_NODE* n, ULONG port) {
  for (IPCR_PORT* p = n->index[PortSlot(r, port)]; p; p = p->index_next) {
    r->port_probes++;
    if (p->addr.port == port) return p;
  }
  return nullptr;
}

IPCR_PORT* FindPortLocked(IPC_ROUTER* r, const IPCR_ADDR* addr) {
  IPCR_NODE* n = FindNode(r, addr->node);
  return n ? FindInNodeLocked(r, n, addr->port) : nullptr;
}

VOID LinkPortLocked(IPC_ROUTER* r, IPCR_NODE* n, IPCR_PORT* p) {
  IpcrListAppend(&n->ports[PortBucket(p->addr.port)], p);
  IPCR_PORT** slot = &n->index[PortSlot(r, p->addr.port)];
  p->index_next = *slot;
  *slot = p;
  n->port_count++;
}

VOID UnlinkPortLocked(IPC_ROUTER* r, IPCR_NODE* n, IPCR_PORT* p) {
  IpcrListUnlink(&n->ports[PortBucket(p->addr.port)], p);
  for (IPCR_PORT** at = &n->index[PortSlot(r, p->addr.port)]; *at; at = &(*at)->index_next)
    if (*at == p) {
      *at = p->index_next;
      break;
    }
  p->index_next = nullptr;
  n->port_count--;
}

// The record's count fell below 0: nobody holds it any more.
VOID FreePortRecord(IPC_ROUTER* r, IPCR_PORT* p) {
  ipcr_core_apply_resume(r, p);
  if (p->ev) {
    ULONG data[4] = {p->addr.node, p->addr.port, 0, 0};
    p->ev(p, p->ev_ctx, IPCR_EVENT_PORT_FREED, data);
  }
  IPCR_WAITER* w;
  while ((w = IpcrListPopFirst(&p->flow_waiters)) != nullptr) IpcrFree(w);
  p->self = nullptr;
  IpcrFree(p);
}

// Drops one hold under the ports lock; returns the record when it must be freed once the lock is released.
IPCR_PORT* DropLocked(IPCR_PORT* p) {
  p->refs--;
  return p->refs < 0 ? p : nullptr;
}

bool AppendListing(IPCR_LIST<IPCR_LISTING>* out, const IPCR_ADDR* addr, const IPCR_NAME* name, ULONG node,
                   IPCR_TRANSPORT* t, ULONG line) {
  auto* e = (IPCR_LISTING*)IpcrAlloc(sizeof(IPCR_LISTING));
  if (!e) {
    MallocError(line);
    return false;
  }
  if (addr) e->addr = *addr;
  if (name) e->name = *name;
  e->node_id = node;
  e->transport = t;
  IpcrListAppend(out, e);
  return true;
}

}  // namespace

VOID ipcr_db_init(IPC_ROUTER* r) {
  ExInitializeFastMutex(&r->ports_lock);
  ExInitializeFastMutex(&r->transports_lock);
  ExInitializeFastMutex(&r->servers_lock);
  for (auto& b : r->nodes) b = {};
  for (auto& b : r->servers) b = {};
  r->transports = {};
  r->port_probes = 0;
  r->server_index = nullptr;
  r->server_slots = 0;
  r->server_count = 0;
  r->server_probes = 0;
  r->server_front = r->server_back = 0;
  r->cleared = 0;
  ULONG seed = 0;
  if (!NT_SUCCESS(BCryptGenRandom(nullptr, (PUCHAR)&seed, sizeof(seed), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    seed = (ULONG)now.QuadPart ^ (ULONG)(now.QuadPart >> 32) ^ (ULONG)(ULONG_PTR)r;
  }
  r->index_seed = seed;
}

IPCR_PORT* ipcr_db_find_port(IPC_ROUTER* r, const IPCR_ADDR* addr) {
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_PORT* p = FindPortLocked(r, addr);
  if (p) p->refs++;
  ExReleaseFastMutex(&r->ports_lock);
  return p;
}

VOID ipcr_db_release_port(IPC_ROUTER* r, IPCR_PORT* port) {
  if (!port) return;
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_PORT* dead = DropLocked(port);
  ExReleaseFastMutex(&r->ports_lock);
  if (dead) FreePortRecord(r, dead);
}

ULONG ipcr_db_find_or_create_port(IPC_ROUTER* r, const IPCR_ADDR* addr, IPCR_TRANSPORT* transport, IPCR_PORT** handle,
                                  IPCR_RX_ROUTINE* rx, PVOID rx_ctx, IPCR_EVENT_ROUTINE* ev, PVOID ev_ctx,
                                  ULONG priority, ULONG64 mask, ULONG route_state) {
  if (handle) *handle = nullptr;
  ExAcquireFastMutex(&r->ports_lock);
  if (RouterCleared(r)) {
    ExReleaseFastMutex(&r->ports_lock);
    return IPCR_ERR_FAILED;
  }
  IPCR_NODE* n = FindNode(r, addr->node);
  bool remote = addr->node != r->local_node;
  if (!n && remote && r->node_count >= IPCR_MAX_NODES) {
    ExReleaseFastMutex(&r->ports_lock);
    Refused(r, kNodeRecord, addr->node);
    return IPCR_ERR_NOMEM;
  }
  if (!n) {
    n = (IPCR_NODE*)IpcrAlloc(sizeof(IPCR_NODE));
    if (!n) {
      ExReleaseFastMutex(&r->ports_lock);
      MallocError(__LINE__);
      return IPCR_ERR_NOMEM;
    }
    n->node_id = addr->node;
    n->transport = transport;
    IpcrListAppend(&r->nodes[addr->node & (IPCR_NODE_BUCKETS - 1)], n);
    r->node_count++;
  }
  if (IPCR_PORT* p = FindInNodeLocked(r, n, addr->port)) {
    ULONG result = IPCR_ERR_EXISTS;
    if (transport && p->transport && p->transport->priority < transport->priority) {
      p->transport = transport;
      p->mask &= mask;
      result = IPCR_OK;
    }
    if (handle) {
      p->refs++;
      *handle = p;
    }
    ExReleaseFastMutex(&r->ports_lock);
    return result;
  }
  if (remote && n->port_count >= IPCR_MAX_PORTS_PER_REMOTE_NODE) {
    ExReleaseFastMutex(&r->ports_lock);
    Refused(r, kPortRecord, addr->node);
    return IPCR_ERR_NOMEM;
  }
  auto* p = (IPCR_PORT*)IpcrAlloc(sizeof(IPCR_PORT));
  if (!p) {
    ExReleaseFastMutex(&r->ports_lock);
    MallocError(__LINE__);
    return IPCR_ERR_NOMEM;
  }
  p->addr = *addr;
  p->port_id = addr->port;
  p->priority = priority;
  p->mask = mask;
  p->rx = rx;
  p->rx_ctx = rx_ctx;
  p->ev = ev;
  p->ev_ctx = ev_ctx;
  p->transport = transport;
  p->flow_limit = IPCR_FLOW_LIMIT;
  ExInitializeFastMutex(&p->flow_lock);
  ExInitializeFastMutex(&p->route_lock);
  p->route_state = route_state;
  p->self = p;
  p->router = r;
  LinkPortLocked(r, n, p);
  if (handle) {
    p->refs++;
    *handle = p;
  }
  ExReleaseFastMutex(&r->ports_lock);
  return IPCR_OK;
}

ULONG ipcr_db_remove_port(IPC_ROUTER* r, const IPCR_ADDR* addr) {
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_NODE* n = FindNode(r, addr->node);
  IPCR_PORT* p = n ? FindInNodeLocked(r, n, addr->port) : nullptr;
  IPCR_PORT* dead = nullptr;
  if (p) {
    UnlinkPortLocked(r, n, p);
    dead = DropLocked(p);
  }
  ExReleaseFastMutex(&r->ports_lock);
  if (dead) FreePortRecord(r, dead);
  ULONG data[4] = {addr->node, addr->port, 0, 0};
  ipcr_db_notify_local_ports(r, IPCR_EVENT_REMOVE_CLIENT, data, addr);
  return p ? IPCR_OK : IPCR_ERR_FAILED;
}

ULONG64 ipcr_db_port_mask(IPC_ROUTER* r, const IPCR_ADDR* addr) {
  IPCR_PORT* p = ipcr_db_find_port(r, addr);
  if (!p) return 0;
  ULONG64 m = p->mask;
  ipcr_db_release_port(r, p);
  return m;
}

ULONG ipcr_db_list_ports(IPC_ROUTER* r, IPCR_TRANSPORT* transport, BOOLEAN all, IPCR_LIST<IPCR_LISTING>* out) {
  *out = {};
  ExAcquireFastMutex(&r->ports_lock);
  bool ok = true;
  for (ULONG b = 0; ok && b < IPCR_NODE_BUCKETS; b++)
    for (IPCR_NODE* n = r->nodes[b].first; ok && n; n = n->next)
      for (ULONG pb = 0; ok && pb < IPCR_PORT_BUCKETS; pb++)
        for (IPCR_PORT* p = n->ports[pb].first; ok && p; p = p->next)
          if (all || p->transport == transport) ok = AppendListing(out, &p->addr, nullptr, 0, p->transport, __LINE__);
  ExReleaseFastMutex(&r->ports_lock);
  return out->count;
}

IPCR_TRANSPORT* ipcr_db_node_transport(IPC_ROUTER* r, ULONG node_id) {
  IPCR_TRANSPORT* t = nullptr;
  ipcr_db_node_known(r, node_id, &t);
  return t;
}

BOOLEAN ipcr_db_node_known(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT** transport) {
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_NODE* n = FindNode(r, node_id);
  if (transport) *transport = n ? n->transport : nullptr;
  ExReleaseFastMutex(&r->ports_lock);
  return n != nullptr;
}

IPCR_TRANSPORT* ipcr_db_direct_transport(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT* except, BOOLEAN named_only) {
  IPCR_TRANSPORT* found = nullptr;
  ExAcquireFastMutex(&r->transports_lock);
  for (IPCR_TRANSPORT_ENTRY* e = r->transports.first; e && !found; e = e->next)
    if (e->transport != except && IpcrLinkUp(e->transport) && IpcrRemoteNode(e->transport) == node_id &&
        (!named_only || e->transport->node_named))
      found = e->transport;
  ExReleaseFastMutex(&r->transports_lock);
  return found;
}

VOID ipcr_db_rehome_node(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT* transport) {
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_NODE* n = FindNode(r, node_id);
  if (n && n->transport != transport && node_id != r->local_node) {
    n->transport = transport;
    for (auto& bucket : n->ports)
      for (IPCR_PORT* p = bucket.first; p; p = p->next)
        if (p->transport) p->transport = transport;
  }
  ExReleaseFastMutex(&r->ports_lock);
  ExAcquireFastMutex(&r->servers_lock);
  for (auto& bucket : r->servers)
    for (IPCR_SERVER* s = bucket.first; s; s = s->next)
      if (s->addr.node == node_id && s->transport) s->transport = transport;
  ExReleaseFastMutex(&r->servers_lock);
}

namespace {
// Unlinks the node and collects its records whose last hold went; they are freed after the lock is released.
VOID DeleteNodeLocked(IPC_ROUTER* r, IPCR_NODE* n, IPCR_LIST<IPCR_PORT>* dead) {
  for (auto& bucket : n->ports) {
    IPCR_PORT* p;
    while ((p = IpcrListPopFirst(&bucket)) != nullptr)
      if (DropLocked(p)) IpcrListAppend(dead, p);
  }
  IpcrListUnlink(&r->nodes[n->node_id & (IPCR_NODE_BUCKETS - 1)], n);
  r->node_count--;
  IpcrFree(n);
}
VOID FreeDead(IPC_ROUTER* r, IPCR_LIST<IPCR_PORT>* dead) {
  IPCR_PORT* p;
  while ((p = IpcrListPopFirst(dead)) != nullptr) FreePortRecord(r, p);
}
}  // namespace

ULONG ipcr_db_delete_node(IPC_ROUTER* r, ULONG node_id) {
  IPCR_LIST<IPCR_PORT> dead = {};
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_NODE* n = FindNode(r, node_id);
  if (n) DeleteNodeLocked(r, n, &dead);
  ExReleaseFastMutex(&r->ports_lock);
  FreeDead(r, &dead);
  return n ? IPCR_OK : IPCR_ERR_FAILED;
}

ULONG ipcr_db_list_nodes(IPC_ROUTER* r, IPCR_TRANSPORT* transport, BOOLEAN all, IPCR_LIST<IPCR_LISTING>* out) {
  *out = {};
  ExAcquireFastMutex(&r->ports_lock);
  bool ok = true;
  for (ULONG b = 0; ok && b < IPCR_NODE_BUCKETS; b++)
    for (IPCR_NODE* n = r->nodes[b].first; ok && n; n = n->next)
      if (all || n->transport == transport) ok = AppendListing(out, nullptr, nullptr, n->node_id, n->transport, __LINE__);
  ExReleaseFastMutex(&r->ports_lock);
  return out->count;
}

VOID ipcr_db_clear(IPC_ROUTER* r) {
  // A receive thread may still be handling a message it read before its link closed. Marked before the tables are
  // emptied, so that what it would add is refused instead of being left behind when the router is freed: one that
  // takes a table's lock after the clear did sees the mark.
  __atomic_store_n(&r->cleared, 1, __ATOMIC_RELEASE);
  IPCR_LIST<IPCR_PORT> dead = {};
  ExAcquireFastMutex(&r->ports_lock);
  for (auto& bucket : r->nodes)
    while (bucket.first) DeleteNodeLocked(r, bucket.first, &dead);
  ExReleaseFastMutex(&r->ports_lock);
  FreeDead(r, &dead);

  ExAcquireFastMutex(&r->servers_lock);
  for (auto& bucket : r->servers) {
    IPCR_SERVER* s;
    while ((s = IpcrListPopFirst(&bucket)) != nullptr) IpcrFree(s);
  }
  IpcrFree(r->server_index);
  r->server_index = nullptr;
  r->server_slots = 0;
  r->server_count = 0;
  IPCR_NODE_SERVERS* c;
  while ((c = IpcrListPopFirst(&r->remote_servers)) != nullptr) IpcrFree(c);
  ExReleaseFastMutex(&r->servers_lock);

  ExAcquireFastMutex(&r->transports_lock);
  IPCR_TRANSPORT_ENTRY* e;
  while ((e = IpcrListPopFirst(&r->transports)) != nullptr) IpcrFree(e);
  ExReleaseFastMutex(&r->transports_lock);
}

// ----- Servers ---------------------------------------------------------------------------------------------------
namespace {

// Under the servers lock: the count of a remote node's servers (made when `create`), or none.
IPCR_NODE_SERVERS* RemoteServersLocked(IPC_ROUTER* r, ULONG node, bool create) {
  for (IPCR_NODE_SERVERS* c = r->remote_servers.first; c; c = c->next)
    if (c->node_id == node) return c;
  if (!create) return nullptr;
  auto* c = (IPCR_NODE_SERVERS*)IpcrAlloc(sizeof(IPCR_NODE_SERVERS));
  if (c) {
    c->node_id = node;
    IpcrListAppend(&r->remote_servers, c);
  }
  return c;
}

IPCR_LIST<IPCR_SERVER>* ServerBucket(IPC_ROUTER* r, ULONG service) {
  return &r->servers[service & (IPCR_SERVER_BUCKETS - 1)];
}

bool SameKey(ULONG k, const IPCR_SERVER* s, const IPCR_NAME* name, const IPCR_ADDR* addr) {
  if (k == IPCR_SERVER_BY_ADDRESS) return IpcrAddrEqual(s->addr, *addr);
  if (s->name.service != name->service) return false;
  if (k == IPCR_SERVER_BY_SERVICE) return true;
  if (k == IPCR_SERVER_BY_LOW_NAME) return ((s->name.instance ^ name->instance) & IPCR_INSTANCE_COMPARED) == 0;
  if (s->name.instance != name->instance) return false;
  return k == IPCR_SERVER_BY_NAME || IpcrAddrEqual(s->addr, *addr);
}

// Under the servers lock, with an index: the slot of index `k` for entries keyed like `name` and `addr` (either
// may be missing where the key does not use it).
IPCR_SERVER** ServerSlot(IPC_ROUTER* r, ULONG k, const IPCR_NAME* name, const IPCR_ADDR* addr) {
  ULONG words[4] = {0, 0, 0, 0};
  ULONG count = 2;
  if (k == IPCR_SERVER_BY_ADDRESS) {
    words[0] = addr->node;
    words[1] = addr->port;
  } else {
    words[0] = name->service;
    words[1] = name->instance;
  }
  if (k == IPCR_SERVER_BY_ENTRY) {
    words[2] = addr->node;
    words[3] = addr->port;
    count = 4;
  } else if (k == IPCR_SERVER_BY_LOW_NAME) {
    words[1] &= IPCR_INSTANCE_COMPARED;
  } else if (k == IPCR_SERVER_BY_SERVICE) {
    count = 1;
  }
  return &r->server_index[k * r->server_slots + (SeededMix(r, words, count) & (r->server_slots - 1))];
}

// Under the servers lock, with an index: the first entry of the key in index `k`, or none.
IPCR_SERVER* FirstOfKeyLocked(IPC_ROUTER* r, ULONG k, const IPCR_NAME* name, const IPCR_ADDR* addr) {
  for (IPCR_SERVER* s = *ServerSlot(r, k, name, addr); s; s = s->chain[k].next) {
    r->server_probes++;
    if (SameKey(k, s, name, addr)) return s;
  }
  return nullptr;
}

// `by` takes the place of `was` in its slot's chain.
VOID TakeSlotPlace(IPCR_SERVER** slot, ULONG k, IPCR_SERVER* was, IPCR_SERVER* by) {
  IPCR_SERVER_LINK* w = &was->chain[k];
  by->chain[k].prev = w->prev;
  by->chain[k].next = w->next;
  if (w->prev) w->prev->chain[k].next = by;
  else *slot = by;
  if (w->next) w->next->chain[k].prev = by;
  w->prev = w->next = nullptr;
}

// Puts the entry in every index, first or last among the entries of its key as it stands in its bucket.
VOID IndexServerLocked(IPC_ROUTER* r, IPCR_SERVER* e, bool first) {
  for (ULONG k = 0; k < IPCR_SERVER_INDEXES; k++) {
    IPCR_SERVER** slot = ServerSlot(r, k, &e->name, &e->addr);
    IPCR_SERVER_LINK* l = &e->chain[k];
    *l = {};
    IPCR_SERVER* head = FirstOfKeyLocked(r, k, &e->name, &e->addr);
    if (!head) {
      l->next = *slot;
      if (*slot) (*slot)->chain[k].prev = e;
      *slot = e;
      l->last = e;
    } else if (first) {
      TakeSlotPlace(slot, k, head, e);
      l->after = head;
      l->last = head->chain[k].last;
      head->chain[k].before = e;
      head->chain[k].last = nullptr;
    } else {
      IPCR_SERVER* tail = head->chain[k].last;
      tail->chain[k].after = e;
      l->before = tail;
      head->chain[k].last = e;
    }
  }
}

VOID UnindexServerLocked(IPC_ROUTER* r, IPCR_SERVER* e) {
  for (ULONG k = 0; k < IPCR_SERVER_INDEXES; k++) {
    IPCR_SERVER** slot = ServerSlot(r, k, &e->name, &e->addr);
    IPCR_SERVER_LINK* l = &e->chain[k];
    if (!l->before) {  // the key's first entry: the next of its key takes its place, if any
      if (IPCR_SERVER* n = l->after) {
        TakeSlotPlace(slot, k, e, n);
        n->chain[k].before = nullptr;
        n->chain[k].last = l->last;
      } else {
        if (l->prev) l->prev->chain[k].next = l->next;
        else *slot = l->next;
        if (l->next) l->next->chain[k].prev = l->prev;
      }
    } else {
      l->before->chain[k].after = l->after;
      if (l->after) l->after->chain[k].before = l->before;
      else FirstOfKeyLocked(r, k, &e->name, &e->addr)->chain[k].last = l->before;
    }
    *l = {};
  }
}

// The index starts small and doubles while its chains would hold more than 2 entries on average, up to a size that
// keeps them short for every server the bounds let other nodes announce.
const ULONG kFirstServerSlots = 64;
const ULONG kMostServerSlots = 32768;

// Under the servers lock: makes the index for a first server, or grows it. An index that cannot grow keeps serving
// with longer chains; false only when there is none.
bool GrowServerIndexLocked(IPC_ROUTER* r) {
  ULONG slots = r->server_slots;
  if (slots && (r->server_count < 2 * slots || slots >= kMostServerSlots)) return true;
  ULONG grown = slots ? slots * 2 : kFirstServerSlots;
  auto* index = (IPCR_SERVER**)IpcrAlloc(sizeof(IPCR_SERVER*) * IPCR_SERVER_INDEXES * grown);
  if (!index) {
    if (!slots) MallocError(__LINE__);
    return slots != 0;
  }
  IpcrFree(r->server_index);
  r->server_index = index;
  r->server_slots = grown;
  // Indexed again in listing order, which keeps each key's entries in that order. This is no lookup: not counted.
  ULONG64 probes = r->server_probes;
  for (auto& bucket : r->servers)
    for (IPCR_SERVER* s = bucket.first; s; s = s->next) IndexServerLocked(r, s, false);
  r->server_probes = probes;
  return true;
}

VOID DropEmptyServerIndexLocked(IPC_ROUTER* r) {
  if (r->server_count) return;
  IpcrFree(r->server_index);
  r->server_index = nullptr;
  r->server_slots = 0;
}

// Under the servers lock: one server of a node fewer.
VOID UncountServerLocked(IPC_ROUTER* r, ULONG node) {
  IPCR_NODE_SERVERS* c = node == r->local_node ? nullptr : RemoteServersLocked(r, node, false);
  if (c && --c->count == 0) {
    IpcrListUnlink(&r->remote_servers, c);
    IpcrFree(c);
  }
}

}  // namespace

ULONG ipcr_db_add_server(IPC_ROUTER* r, const IPCR_ADDR* addr, const IPCR_NAME* name, IPCR_TRANSPORT* transport) {
  ExAcquireFastMutex(&r->servers_lock);
  if (RouterCleared(r)) {
    ExReleaseFastMutex(&r->servers_lock);
    return IPCR_ERR_FAILED;
  }
  if (!GrowServerIndexLocked(r)) {
    ExReleaseFastMutex(&r->servers_lock);
    return IPCR_ERR_NOMEM;
  }
  if (FirstOfKeyLocked(r, IPCR_SERVER_BY_ENTRY, name, addr)) {
    ExReleaseFastMutex(&r->servers_lock);
    return IPCR_ERR_NO_ROUTE;
  }
  IPCR_SERVER* firstOfService = FirstOfKeyLocked(r, IPCR_SERVER_BY_SERVICE, name, addr);
  IPCR_NODE_SERVERS* counted = nullptr;
  if (addr->node != r->local_node) {
    counted = RemoteServersLocked(r, addr->node, true);
    if (!counted || counted->count >= IPCR_MAX_SERVERS_PER_REMOTE_NODE) {
      ExReleaseFastMutex(&r->servers_lock);
      if (counted) Refused(r, kServerRecord, addr->node);
      else MallocError(__LINE__);
      return IPCR_ERR_NOMEM;
    }
  }
  auto* e = (IPCR_SERVER*)IpcrAlloc(sizeof(IPCR_SERVER));
  if (!e) {
    if (counted && counted->count == 0) {
      IpcrListUnlink(&r->remote_servers, counted);
      IpcrFree(counted);
    }
    DropEmptyServerIndexLocked(r);
    ExReleaseFastMutex(&r->servers_lock);
    MallocError(__LINE__);
    return IPCR_ERR_NOMEM;
  }
  if (counted) counted->count++;
  e->name = *name;
  e->addr = *addr;
  e->transport = transport;
  // First when its service's first entry was learned over a link, else last: the order listings show.
  bool first = firstOfService && firstOfService->transport;
  e->order = first ? --r->server_front : ++r->server_back;
  if (first) IpcrListPrepend(ServerBucket(r, name->service), e);
  else IpcrListAppend(ServerBucket(r, name->service), e);
  IndexServerLocked(r, e, first);
  r->server_count++;
  ExReleaseFastMutex(&r->servers_lock);
  return IPCR_OK;
}

ULONG ipcr_db_remove_server(IPC_ROUTER* r, const IPCR_NAME* name, const IPCR_ADDR* addr) {
  ExAcquireFastMutex(&r->servers_lock);
  IPCR_SERVER* s = r->server_index ? FirstOfKeyLocked(r, IPCR_SERVER_BY_ENTRY, name, addr) : nullptr;
  if (s) {
    IpcrListUnlink(ServerBucket(r, name->service), s);
    UnindexServerLocked(r, s);
    r->server_count--;
    DropEmptyServerIndexLocked(r);
    UncountServerLocked(r, addr->node);
  }
  ExReleaseFastMutex(&r->servers_lock);
  IpcrFree(s);
  return s ? IPCR_OK : IPCR_ERR_FAILED;
}

namespace {
bool ListedBefore(const IPCR_LISTING* a, const IPCR_LISTING* b) {
  ULONG ba = a->name.service & (IPCR_SERVER_BUCKETS - 1), bb = b->name.service & (IPCR_SERVER_BUCKETS - 1);
  return ba != bb ? ba < bb : a->order < b->order;
}

// Puts a server listing in listing order: bucket by bucket, each bucket in its own order (a merge sort).
VOID SortServerListing(IPCR_LIST<IPCR_LISTING>* l) {
  if (l->count < 2) return;
  IPCR_LIST<IPCR_LISTING> half = {};
  for (ULONG n = l->count / 2; n; n--) IpcrListAppend(&half, IpcrListPopFirst(l));
  SortServerListing(&half);
  SortServerListing(l);
  IPCR_LIST<IPCR_LISTING> merged = {};
  while (half.first || l->first) {
    bool fromHalf = !l->first || (half.first && ListedBefore(half.first, l->first));
    IpcrListAppend(&merged, IpcrListPopFirst(fromHalf ? &half : l));
  }
  *l = merged;
}
}  // namespace

ULONG ipcr_db_list_servers(IPC_ROUTER* r, ULONG kind, const IPCR_ADDR* addr, IPCR_TRANSPORT* transport,
                           const IPCR_NAME* name, ULONG mask, IPCR_LIST<IPCR_LISTING>* out) {
  *out = {};
  ExAcquireFastMutex(&r->servers_lock);
  bool ok = true;
  if (kind == IPCR_LIST_BY_NAME) {
    ULONG k = IPCR_SERVER_BY_SERVICE;
    if (mask == ~0u) k = IPCR_SERVER_BY_NAME;
    else if ((mask & IPCR_INSTANCE_COMPARED) == IPCR_INSTANCE_COMPARED) k = IPCR_SERVER_BY_LOW_NAME;
    IPCR_SERVER* s = r->server_index ? FirstOfKeyLocked(r, k, name, nullptr) : nullptr;
    for (; ok && s; s = s->chain[k].after) {
      r->server_probes++;
      if (s->name.service == name->service && (s->name.instance & mask) == (name->instance & mask))
        ok = AppendListing(out, &s->addr, &s->name, 0, s->transport, __LINE__);
    }
  } else if (kind == IPCR_LIST_BY_ADDRESS) {
    // The port's entries, from the index, then in the order a walk of the buckets would list them.
    IPCR_SERVER* s = r->server_index ? FirstOfKeyLocked(r, IPCR_SERVER_BY_ADDRESS, nullptr, addr) : nullptr;
    for (; ok && s; s = s->chain[IPCR_SERVER_BY_ADDRESS].after) {
      r->server_probes++;
      ok = AppendListing(out, &s->addr, &s->name, 0, s->transport, __LINE__);
      if (ok) out->last->order = s->order;
    }
    SortServerListing(out);
  } else {
    for (ULONG b = 0; ok && b < IPCR_SERVER_BUCKETS; b++)
      for (IPCR_SERVER* s = r->servers[b].first; ok && s; s = s->next) {
        r->server_probes++;
        bool take = kind == IPCR_LIST_ALL || (kind == IPCR_LIST_BY_TRANSPORT && s->transport == transport);
        if (take) ok = AppendListing(out, &s->addr, &s->name, 0, s->transport, __LINE__);
      }
  }
  ExReleaseFastMutex(&r->servers_lock);
  return out->count;
}

VOID ipcr_db_free_listing(IPCR_LIST<IPCR_LISTING>* list) {
  IPCR_LISTING* e;
  while ((e = IpcrListPopFirst(list)) != nullptr) IpcrFree(e);
}

// ----- Transports ------------------------------------------------------------------------------------------------
ULONG ipcr_db_add_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t) {
  auto* e = (IPCR_TRANSPORT_ENTRY*)IpcrAlloc(sizeof(IPCR_TRANSPORT_ENTRY));
  if (!e) {
    MallocError(__LINE__);
    return IPCR_ERR_NOMEM;
  }
  e->transport = t;
  ExAcquireFastMutex(&r->transports_lock);
  IpcrListAppend(&r->transports, e);
  ExReleaseFastMutex(&r->transports_lock);
  return IPCR_OK;
}

ULONG ipcr_db_remove_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t) {
  ExAcquireFastMutex(&r->transports_lock);
  for (IPCR_TRANSPORT_ENTRY* e = r->transports.first; e; e = e->next) {
    if (e->transport == t) {
      IpcrListUnlink(&r->transports, e);
      ExReleaseFastMutex(&r->transports_lock);
      IpcrFree(e);
      return IPCR_OK;
    }
  }
  ExReleaseFastMutex(&r->transports_lock);
  return IPCR_ERR_ARG;
}

ULONG ipcr_db_take_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t) {
  ExAcquireFastMutex(&r->transports_lock);
  for (IPCR_TRANSPORT_ENTRY* e = r->transports.first; e; e = e->next) {
    if (e->transport == t) {
      t->refcount++;
      ExReleaseFastMutex(&r->transports_lock);
      return IPCR_OK;
    }
  }
  ExReleaseFastMutex(&r->transports_lock);
  return IPCR_ERR_ARG;
}

VOID ipcr_db_release_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t) {
  ExAcquireFastMutex(&r->transports_lock);
  bool free = t->refcount == 0;
  if (!free) t->refcount--;
  ExReleaseFastMutex(&r->transports_lock);
  if (free) {
    if (t->free_routine) t->free_routine(t);
    else IpcrFree(t);
  }
}

IPCR_TRANSPORT** ipcr_db_snapshot_transports(IPC_ROUTER* r, ULONG* count) {
  *count = 0;
  ExAcquireFastMutex(&r->transports_lock);
  ULONG n = r->transports.count;
  auto** arr = n ? (IPCR_TRANSPORT**)IpcrAlloc(sizeof(IPCR_TRANSPORT*) * n) : nullptr;
  if (arr) {
    ULONG i = 0;
    for (IPCR_TRANSPORT_ENTRY* e = r->transports.first; e; e = e->next) arr[i++] = e->transport;
    *count = i;
  }
  ExReleaseFastMutex(&r->transports_lock);
  if (n && !arr) MallocError(__LINE__);
  return arr;
}

VOID ipcr_db_notify_local_ports(IPC_ROUTER* r, ULONG event, const ULONG* data, const IPCR_ADDR* subject) {
  // Take a hold on every local port under the lock, call out without it.
  IPCR_LIST<IPCR_LISTING> held = {};
  ExAcquireFastMutex(&r->ports_lock);
  IPCR_NODE* n = FindNode(r, r->local_node);
  for (ULONG pb = 0; n && pb < IPCR_PORT_BUCKETS; pb++)
    for (IPCR_PORT* p = n->ports[pb].first; p; p = p->next) {
      if (p->transport || (subject && IpcrAddrEqual(p->addr, *subject)) || !p->ev) continue;
      auto* e = (IPCR_LISTING*)IpcrAlloc(sizeof(IPCR_LISTING));
      if (!e) {
        MallocError(__LINE__);
        break;
      }
      p->refs++;
      e->addr = p->addr;
      e->port = p;
      IpcrListAppend(&held, e);
    }
  ExReleaseFastMutex(&r->ports_lock);
  IPCR_LISTING* e;
  while ((e = IpcrListPopFirst(&held)) != nullptr) {
    IPCR_PORT* p = e->port;
    p->ev(p, p->ev_ctx, event, data);
    ipcr_db_release_port(r, p);
    IpcrFree(e);
  }
}
