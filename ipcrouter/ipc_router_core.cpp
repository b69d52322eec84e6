// Routing core: ports, sending, receiving and routing messages, the control protocol with other nodes, flow
// control and the trace ring.
#include "ipcrouter/ipc_router.h"

namespace {

const char kUnit[] = "ipc_router_core";
thread_local IPC_ROUTER* t_current = nullptr;
IPC_ROUTER* volatile g_image_router = nullptr;

const char* const kTypeNames[] = {"Invalid", "Data", "Hello", "Bye", "New_server", "Rem_server", "Rem_client",
                                  "Resume_tx"};


IPCR_TRACE_ENTRY* TraceBegin(IPC_ROUTER* r) {
  KeWaitForSingleObject(&r->trace_lock, Executive, KernelMode, FALSE, nullptr);
  IPCR_TRACE_ENTRY* e = &r->trace[r->trace_index];
  r->trace_index = r->trace_index == IPCR_TRACE_ENTRIES - 1 ? 0 : r->trace_index + 1;
  RtlZeroMemory(e, sizeof(*e));
  e->thread = PsGetCurrentThread();
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  e->time = now.QuadPart;
  return e;
}
VOID TraceEnd(IPC_ROUTER* r) { KeSetEvent(&r->trace_lock, 0, FALSE); }

VOID UpdateRoute(IPCR_PORT* p, IPCR_TRANSPORT* route) {
  ExAcquireFastMutex(&p->route_lock);
  if (p->route_state == 0) {
    p->route_state = 1;
    p->route_transport = route;
  } else if (p->route_state == 1 && p->route_transport != route) {
    p->route_state = 2;
    p->route_transport = nullptr;
  }
  ExReleaseFastMutex(&p->route_lock);
}

VOID SetRouteState(IPCR_PORT* p, ULONG state) {
  ExAcquireFastMutex(&p->route_lock);
  p->route_state = state;
  if (state == 2) p->route_transport = nullptr;
  ExReleaseFastMutex(&p->route_lock);
}

// Sends a control payload over one transport. A type other than Hello is skipped while the link is down.
ULONG SendControl(IPC_ROUTER* r, IPCR_TRANSPORT* t, const ULONG* payload, const ULONG* node) {
  if (payload[0] != IPCR_MSG_HELLO && !IpcrLinkUp(t)) return IPCR_OK;
  IPCR_HEADER hdr = {};
  hdr.type = payload[0];
  hdr.src_node = r->local_node;
  hdr.src_port = IPCR_CONTROL_PORT;
  hdr.size = IPCR_CONTROL_PAYLOAD_SIZE;
  hdr.dst_node = node ? *node : IpcrRemoteNode(t);
  hdr.dst_port = node ? IPCR_CONTROL_PORT : t->remote_port;
  UCHAR raw[IPCR_CONTROL_PAYLOAD_SIZE];
  for (int i = 0; i < 5; i++) IpcrPutLe32(raw + 4 * i, payload[i]);
  IPCR_PACKET pkt = ipc_router_pkt_new_with_header_room();
  ULONG res = IPCR_ERR_NOMEM;
  if (pkt && ipc_router_pkt_append(&pkt, raw, sizeof(raw)) == sizeof(raw)) {
    res = t->codec->encode(&hdr, &pkt);
    if (res == IPCR_OK) res = t->ops->write(t->handle, pkt);
  }
  if (res != IPCR_OK) {
    ipc_router_pkt_free(&pkt);
    IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: failed to write control message type=%u to %u\n", payload[0],
               hdr.dst_node);
    return res;
  }
  ipcr_trace_control(r, 1, payload);
  return IPCR_OK;
}

// Sends to every listed transport that has an edge bit in `edgeMask` and a priority of at most `priority`.
VOID Broadcast(IPC_ROUTER* r, const ULONG* payload, ULONG edgeMask, ULONG priority) {
  ULONG limit = priority == 0 ? 3 : priority;
  ULONG n = 0;
  IPCR_TRANSPORT** snap = ipcr_db_snapshot_transports(r, &n);
  for (ULONG i = 0; i < n; i++) {
    IPCR_TRANSPORT* t = snap[i];
    if (ipcr_db_take_transport(r, t) != IPCR_OK) continue;
    if ((t->edge & edgeMask) && t->priority <= limit) SendControl(r, t, payload, nullptr);
    ipcr_db_release_transport(r, t);
  }
  IpcrFree(snap);
}

inline ULONG OtherEdges(const IPCR_TRANSPORT* t) { return ~t->edge & 0xFF; }

VOID NotifyServer(IPC_ROUTER* r, ULONG event, const IPCR_NAME& name, const IPCR_ADDR& addr) {
  ULONG data[4] = {name.service, name.instance, addr.node, addr.port};
  ipcr_db_notify_local_ports(r, event, data, &addr);
}

// A port goes away: tell the nodes that heard from it.
VOID ClientRemoval(IPC_ROUTER* r, IPCR_PORT* p, IPCR_TRANSPORT* origin) {
  ExAcquireFastMutex(&p->route_lock);
  ULONG state = p->route_state;
  IPCR_TRANSPORT* route = p->route_transport;
  ExReleaseFastMutex(&p->route_lock);
  ULONG payload[5] = {IPCR_MSG_REM_CLIENT, p->addr.node, p->addr.port, 0, 0};
  if (state == 2) {
    if (origin) Broadcast(r, payload, OtherEdges(origin), 0);
    else Broadcast(r, payload, 0xFF, p->priority);
  } else if (state == 1 && route) {
    if (ipcr_db_take_transport(r, route) == IPCR_OK) {
      SendControl(r, route, payload, nullptr);
      ipcr_db_release_transport(r, route);
    }
  }
}

// Hands a packet to a local port; the packet is cut to the header's size. On failure the packet stays the caller's.
ULONG DeliverLocal(IPCR_PORT* p, const IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  if (p->transport || !p->rx) return IPCR_ERR_FAILED;
  IPCR_PACKET data = *pkt;
  *pkt = nullptr;
  if (hdr->size == 0) {
    ipc_router_pkt_free(&data);
  } else {
    ULONG sum = 0;
    for (IPCR_CHUNK* c = data; c; c = c->next) {
      if (sum + c->data_len >= hdr->size) {
        c->data_len = hdr->size - sum;
        ipc_router_pkt_free(&c->next);
        break;
      }
      sum += c->data_len;
    }
  }
  IPCR_ADDR src = {hdr->src_node, hdr->src_port};
  p->rx(p, p->rx_ctx, data, &src, hdr->size, hdr->confirm_rx);
  return IPCR_OK;
}

// Writes a data message over a transport with the given header. On failure the packet is as it was.
ULONG WriteOver(IPC_ROUTER* r, IPCR_TRANSPORT* t, const IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  if (ipcr_db_take_transport(r, t) != IPCR_OK) return IPCR_ERR_FAILED;
  ULONG res = t->codec->encode(hdr, pkt);
  if (res == IPCR_OK) {
    res = t->ops->write(t->handle, *pkt);
    if (res == IPCR_OK) {
      *pkt = nullptr;
      if (hdr->type == IPCR_MSG_DATA) ipcr_trace_data(r, 1, hdr, t);
    } else {
      UCHAR strip[IPCR_HEADER_V1_SIZE];
      ipc_router_pkt_read(pkt, strip, sizeof(strip));
    }
  }
  ipcr_db_release_transport(r, t);
  return res;
}

// A link may speak only for the nodes behind it: never for the local node; the node at its other end, unless that
// node's configured link is up and this one is not configured (the configured link took the node over); a node with
// a link of its own that is up only over such a link; otherwise over the link the node was first reached over (any
// link while the node is unknown).
bool NodeOwnedBy(IPC_ROUTER* r, ULONG node, IPCR_TRANSPORT* t) {
  if (node == r->local_node) return false;
  if (IpcrLinkUp(t) && IpcrRemoteNode(t) == node && (t->node_named || !ipcr_db_direct_transport(r, node, t, TRUE)))
    return true;
  if (ipcr_db_direct_transport(r, node, t)) return false;
  IPCR_TRANSPORT* owner = nullptr;
  if (!ipcr_db_node_known(r, node, &owner)) return true;
  return owner == t;
}

// A node's own Hello over a link: taken unless it names the local node, the link is up to another node already, or
// the configuration names another node for the link. A node may have more than one link of its own (several channel
// ports), but only those the configuration names as its own come up beside one that is up: any other link could
// otherwise claim a connected node and speak for it. The first link keeps the node's traffic while it stays up.
bool AcceptHello(IPC_ROUTER* r, ULONG node, IPCR_TRANSPORT* t) {
  if (node == r->local_node || node == 0xFFFFFFFFu) return false;
  ULONG remote = IpcrRemoteNode(t);
  if (IpcrLinkUp(t) && remote != 0xFFFFFFFFu && remote != node) return false;
  if (t->node_named) return t->named_node == node;
  return !ipcr_db_direct_transport(r, node, t);
}

VOID LinkUp(IPC_ROUTER* r, IPCR_TRANSPORT* t) {
  IpcrSetLinkUp(t, true);
  if (!t->hello_sent) {
    t->hello_sent = 1;
    ULONG hello[5] = {IPCR_MSG_HELLO, 0, 0, 0, 0};
    if (SendControl(r, t, hello, nullptr) != IPCR_OK) {
      t->hello_sent = 0;
      return;
    }
  }
  IPCR_LIST<IPCR_LISTING> servers;
  ipcr_db_list_servers(r, IPCR_LIST_ALL, nullptr, nullptr, nullptr, 0, &servers);
  for (IPCR_LISTING* s = servers.first; s; s = s->next) {
    if (s->transport && (s->transport->edge & t->edge)) continue;
    ULONG priority = 0;
    IPCR_PORT* p = ipcr_db_find_port(r, &s->addr);
    if (p) {
      priority = p->priority;
      ipcr_db_release_port(r, p);
    }
    if (priority != 0 && priority < t->priority) continue;
    ULONG payload[5] = {IPCR_MSG_NEW_SERVER, s->name.service, s->name.instance, s->addr.node, s->addr.port};
    SendControl(r, t, payload, nullptr);
  }
  ipcr_db_free_listing(&servers);
}

ULONG RegisterRemoteServer(IPC_ROUTER* r, const IPCR_NAME& name, const IPCR_ADDR& addr, IPCR_TRANSPORT* t) {
  IPCR_PORT* p = nullptr;
  ULONG res = ipcr_db_find_or_create_port(r, &addr, t, &p, nullptr, nullptr, nullptr, nullptr, IPCR_DEFAULT_PRIORITY,
                                          ~0ULL, 2);
  if (res != IPCR_OK && res != IPCR_ERR_EXISTS) return res;
  SetRouteState(p, 2);
  ipcr_db_release_port(r, p);
  ExAcquireFastMutex(&r->announce_lock);
  res = ipcr_db_add_server(r, &addr, &name, t);
  if (res == IPCR_OK) {
    ULONG payload[5] = {IPCR_MSG_NEW_SERVER, name.service, name.instance, addr.node, addr.port};
    Broadcast(r, payload, OtherEdges(t), 0);
  }
  ExReleaseFastMutex(&r->announce_lock);
  if (res == IPCR_OK) NotifyServer(r, IPCR_EVENT_NEW_SERVER, name, addr);
  return res;
}

VOID RemoveServersOfPort(IPC_ROUTER* r, const IPCR_ADDR& addr) {
  IPCR_LIST<IPCR_LISTING> servers;
  ipcr_db_list_servers(r, IPCR_LIST_BY_ADDRESS, &addr, nullptr, nullptr, 0, &servers);
  for (IPCR_LISTING* s = servers.first; s; s = s->next)
    if (ipcr_db_remove_server(r, &s->name, &s->addr) == IPCR_OK) NotifyServer(r, IPCR_EVENT_REMOVE_SERVER, s->name, s->addr);
  ipcr_db_free_listing(&servers);
}

VOID HandleControl(IPC_ROUTER* r, const IPCR_HEADER* hdr, const ULONG* w, IPCR_TRANSPORT* t) {
  switch (w[0]) {
    case IPCR_MSG_HELLO: {
      // Checked and acted on under the announcement lock: Hellos of two links for one node, handled at the same
      // moment on their receive threads, would otherwise both find no link of the node up and both come up.
      ExAcquireFastMutex(&r->announce_lock);
      if (!AcceptHello(r, hdr->src_node, t)) {
        ExReleaseFastMutex(&r->announce_lock);
        IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: control message type=%u about node %u refused\n", w[0],
                   hdr->src_node);
        return;
      }
      __atomic_store_n(&t->remote_node, hdr->src_node, __ATOMIC_RELEASE);
      t->remote_port = hdr->src_port;
      // What was learned of the node over other links (a relay, or a datagram that named it as its source) goes
      // over its own link from now on, unless another link of its own already carries it. The link the
      // configuration names for the node takes it over from one it does not name, which spoke for it meanwhile.
      bool configured = t->node_named && !ipcr_db_direct_transport(r, hdr->src_node, t, TRUE);
      if (configured || !ipcr_db_direct_transport(r, hdr->src_node, t)) ipcr_db_rehome_node(r, hdr->src_node, t);
      LinkUp(r, t);
      ExReleaseFastMutex(&r->announce_lock);
      return;
    }
    case IPCR_MSG_BYE:
      // Only the node at the other end of the link can end it.
      if (hdr->src_node != IpcrRemoteNode(t)) {
        IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: control message type=%u about node %u refused\n", w[0],
                   hdr->src_node);
        return;
      }
      ipc_router_link_down(t);
      return;
    default:
      break;
  }
  if (w[0] < IPCR_MSG_NEW_SERVER || w[0] > IPCR_MSG_RESUME_TX) return;
  ULONG node = (w[0] == IPCR_MSG_NEW_SERVER || w[0] == IPCR_MSG_REM_SERVER) ? w[3] : w[1];
  if (!NodeOwnedBy(r, node, t)) {
    IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: control message type=%u about node %u refused\n", w[0], node);
    return;
  }
  switch (w[0]) {
    case IPCR_MSG_NEW_SERVER: {
      IPCR_NAME name = {w[1], w[2]};
      IPCR_ADDR addr = {w[3], w[4]};
      ULONG res = RegisterRemoteServer(r, name, addr, t);
      if (res != IPCR_OK)
        IPCR_ERROR(kUnit, "%s: %d. register server %u:%u failure with %d\n", name.service, name.instance, (int)res);
      return;
    }
    case IPCR_MSG_REM_SERVER: {
      IPCR_NAME name = {w[1], w[2]};
      IPCR_ADDR addr = {w[3], w[4]};
      if (ipcr_db_remove_server(r, &name, &addr) != IPCR_OK) return;
      NotifyServer(r, IPCR_EVENT_REMOVE_SERVER, name, addr);
      Broadcast(r, w, OtherEdges(t), 0);
      return;
    }
    case IPCR_MSG_REM_CLIENT: {
      IPCR_ADDR addr = {w[1], w[2]};
      IPCR_PORT* p = ipcr_db_find_port(r, &addr);
      if (p) {
        ClientRemoval(r, p, t);
        ipcr_db_release_port(r, p);
      }
      ipcr_db_remove_port(r, &addr);
      if (p) RemoveServersOfPort(r, addr);
      return;
    }
    case IPCR_MSG_RESUME_TX: {
      IPCR_ADDR addr = {w[1], w[2]};
      IPCR_PORT* p = ipcr_db_find_port(r, &addr);
      if (p) {
        ipcr_core_apply_resume(r, p);
        ipcr_db_release_port(r, p);
      }
      return;
    }
  }
}

// Finds or makes the record of a datagram's source, which arrived over `in`, and notes the way its traffic takes
// (`out`, none for local delivery). A source the router may not record (past the bounds on another node's records)
// is not delivered from: its result is the refusal.
ULONG RecordSource(IPC_ROUTER* r, const IPCR_ADDR& src, IPCR_TRANSPORT* in, IPCR_TRANSPORT* out) {
  IPCR_PORT* s = nullptr;
  ULONG sr = ipcr_db_find_or_create_port(r, &src, in, &s, nullptr, nullptr, nullptr, nullptr, IPCR_DEFAULT_PRIORITY,
                                         ~0ULL, 0);
  bool known = sr == IPCR_OK || sr == IPCR_ERR_EXISTS;
  if (s) {
    if (known) UpdateRoute(s, out);
    ipcr_db_release_port(r, s);
  }
  return known ? IPCR_OK : sr;
}

// A data message that asked for confirmation and will not reach its destination: its sender counted it and waits for
// a Resume_tx the destination will never give, so this node gives it in the destination's name over the link the
// message came in on (only to a source that link speaks for).
VOID ResumeForLostMessage(IPC_ROUTER* r, const IPCR_HEADER* hdr, IPCR_TRANSPORT* in) {
  if (hdr->type != IPCR_MSG_DATA || !hdr->confirm_rx || !NodeOwnedBy(r, hdr->src_node, in)) return;
  ULONG payload[5] = {IPCR_MSG_RESUME_TX, hdr->dst_node, hdr->dst_port, 0, 0};
  ULONG srcNode = hdr->src_node;
  SendControl(r, in, payload, &srcNode);
}

VOID Forward(IPC_ROUTER* r, const IPCR_HEADER* hdr, IPCR_PACKET pkt, IPCR_TRANSPORT* in) {
  ULONG res;
  IPCR_TRANSPORT* out = nullptr;
  if (hdr->type == IPCR_MSG_DATA) {
    IPCR_ADDR dst = {hdr->dst_node, hdr->dst_port};
    IPCR_ADDR src = {hdr->src_node, hdr->src_port};
    IPCR_PORT* d = ipcr_db_find_port(r, &dst);
    if (!d) {
      res = IPCR_ERR_NO_PORT;
    } else if (!NodeOwnedBy(r, src.node, in)) {
      res = IPCR_ERR_PERM;  // the link does not speak for that source
    } else {
      out = d->transport;
      res = RecordSource(r, src, in, out);
    }
    if (d) ipcr_db_release_port(r, d);
  } else {
    out = ipcr_db_node_transport(r, hdr->dst_node);
    res = NodeOwnedBy(r, hdr->src_node, in) ? IPCR_OK : IPCR_ERR_PERM;
  }
  if (res == IPCR_OK) {
    if (!out) res = IPCR_ERR_NO_ROUTE;
    else if (out->edge & in->edge) res = IPCR_ERR_ARG;
    else res = WriteOver(r, out, hdr, &pkt);
  }
  if (res != IPCR_OK) {
    ipc_router_pkt_free(&pkt);
    IPCR_ERROR(kUnit, "%s: %d. forward 0x%u->%u failed due to %d\n", hdr->src_node, hdr->dst_node, (int)res);
    ResumeForLostMessage(r, hdr, in);
  }
}

VOID LocalData(IPC_ROUTER* r, const IPCR_HEADER* hdr, IPCR_PACKET pkt, IPCR_TRANSPORT* in) {
  ULONG res;
  IPCR_ADDR src = {hdr->src_node, hdr->src_port};
  if (!NodeOwnedBy(r, src.node, in)) {
    res = IPCR_ERR_PERM;  // the link does not speak for that source (a local port among others)
  } else {
    // The source's record is made only for a datagram that has somewhere to go.
    IPCR_ADDR dst = {r->local_node, hdr->dst_port};
    IPCR_PORT* d = ipcr_db_find_port(r, &dst);
    if (!d) {
      res = IPCR_ERR_NO_PORT;
    } else {
      res = RecordSource(r, src, in, nullptr);
      if (res == IPCR_OK) res = DeliverLocal(d, hdr, &pkt);
      ipcr_db_release_port(r, d);
    }
  }
  if (res != IPCR_OK) {
    ipc_router_pkt_free(&pkt);
    IPCR_ERROR(kUnit, "%s: %d. handle data from %u->L:%u failed with ret = %d\n", hdr->src_node, hdr->dst_port,
               (int)res);
  }
}

}  // namespace

// ----- Instance, logging and trace ------------------------------------------------------------------------------
IPC_ROUTER* IpcrCurrent() { return t_current ? t_current : g_image_router; }
VOID IpcrSetImageRouter(IPC_ROUTER* router) {
  InterlockedExchangePointer((PVOID volatile*)&g_image_router, router);
}
VOID IpcrForgetImageRouter(IPC_ROUTER* router) {
  InterlockedCompareExchangePointer((PVOID volatile*)&g_image_router, nullptr, router);
}
IPC_ROUTER* IpcrSetCurrent(IPC_ROUTER* router) {
  IPC_ROUTER* previous = t_current;
  t_current = router;
  return previous;
}

VOID ipcr_trace_init(IPC_ROUTER* r) {
  if (r->trace_ready) return;
  KeInitializeEvent(&r->trace_lock, SynchronizationEvent, TRUE);
  r->trace_index = 0;
  r->trace_ready = TRUE;
}

VOID ipcr_trace_data(IPC_ROUTER* r, UCHAR direction, const IPCR_HEADER* hdr, IPCR_TRANSPORT* transport) {
  IPCR_TRACE_ENTRY* e = TraceBegin(r);
  e->direction = direction;
  e->type = (UCHAR)hdr->type;
  e->a = (USHORT)hdr->src_node;
  e->b = (USHORT)hdr->dst_node;
  e->c = (USHORT)hdr->src_port;
  e->d = (USHORT)hdr->dst_port;
  e->value = hdr->size;
  TraceEnd(r);
  IPCR_TRACE("TRACE: 0x%x:0x%x <- 0x%x:0x%x Type: [%s] Conf: %u Size: %u If: %s\n", hdr->dst_node, hdr->dst_port,
             hdr->src_node, hdr->src_port, hdr->type < ARRAYSIZE(kTypeNames) ? kTypeNames[hdr->type] : "",
             hdr->confirm_rx, hdr->size, transport ? transport->name : "LOCAL");
}

VOID ipcr_trace_control(IPC_ROUTER* r, UCHAR direction, const ULONG* w) {
  IPCR_TRACE_ENTRY* e = TraceBegin(r);
  e->direction = direction;
  e->type = (UCHAR)w[0];
  const char* dir = direction == 1 ? "->" : "<-";
  if (w[0] == IPCR_MSG_NEW_SERVER || w[0] == IPCR_MSG_REM_SERVER) {
    e->a = (USHORT)w[3];
    e->b = (USHORT)w[1];
    e->c = (USHORT)w[4];
    e->d = (USHORT)w[2];
    TraceEnd(r);
    IPCR_TRACE("TRACE: %s %s(0x%x, 0x%x)\n", dir, w[0] == IPCR_MSG_NEW_SERVER ? "+" : "-", w[1], w[2]);
  } else if (w[0] == IPCR_MSG_REM_CLIENT || w[0] == IPCR_MSG_RESUME_TX) {
    e->a = (USHORT)w[1];
    e->c = (USHORT)w[2];
    TraceEnd(r);
    IPCR_TRACE("TRACE: %s %s0x%x:0x%x\n", dir, w[0] == IPCR_MSG_REM_CLIENT ? "-" : "~", w[1], w[2]);
  } else {
    TraceEnd(r);
  }
}

// ----- Start and stop ------------------------------------------------------------------------------------------
ULONG ipc_router_start(IPC_ROUTER* r, ULONG local_node) {
  if (!r) return IPCR_ERR_ARG;
  r->local_node = local_node;
  ExInitializeFastMutex(&r->port_id_lock);
  ExInitializeFastMutex(&r->announce_lock);
  r->last_port_id = 0;
  r->holds = 1;
  ipcr_db_init(r);
  ipcr_trace_init(r);
  return IPCR_OK;
}

VOID ipc_router_stop(IPC_ROUTER* r) {
  ULONG n = 0;
  IPCR_TRANSPORT** snap = ipcr_db_snapshot_transports(r, &n);
  for (ULONG i = 0; i < n; i++) {
    IPCR_TRANSPORT* t = snap[i];
    ULONG bye[5] = {IPCR_MSG_BYE, 0, 0, 0, 0};
    SendControl(r, t, bye, nullptr);
    ipc_router_link_down(t);
    ipcr_db_remove_transport(r, t);
    t->ops->close(t->handle);  // the transport ends and frees itself from here on
  }
  IpcrFree(snap);
  ipcr_db_clear(r);
}

VOID ipc_router_hold(IPC_ROUTER* r) { InterlockedIncrement(&r->holds); }
VOID ipc_router_release(IPC_ROUTER* r) {
  if (InterlockedDecrement(&r->holds) == 0 && r->release_routine) r->release_routine(r);
}

ULONG ipc_router_send_hello(IPCR_TRANSPORT* t) {
  ULONG hello[5] = {IPCR_MSG_HELLO, 0, 0, 0, 0};
  return SendControl(t->router, t, hello, nullptr);
}

VOID ipc_router_link_down(IPCR_TRANSPORT* t) {
  IPC_ROUTER* r = t->router;
  IpcrSetLinkUp(t, false);
  t->hello_sent = 0;
  // A node that is still reached over another link of its own keeps what was learned of it: it moves there, to a
  // link the configuration names for it when one is up, since beside such a link one it does not name no longer
  // speaks for the node and must not carry its traffic either.
  ULONG remote = IpcrRemoteNode(t);
  IPCR_TRANSPORT* other = ipcr_db_direct_transport(r, remote, t, TRUE);
  if (!other) other = ipcr_db_direct_transport(r, remote, t);
  if (other) ipcr_db_rehome_node(r, remote, other);
  IPCR_LIST<IPCR_LISTING> list;
  ipcr_db_list_servers(r, IPCR_LIST_BY_TRANSPORT, nullptr, t, nullptr, 0, &list);
  for (IPCR_LISTING* s = list.first; s; s = s->next) {
    ULONG payload[5] = {IPCR_MSG_REM_SERVER, s->name.service, s->name.instance, s->addr.node, s->addr.port};
    Broadcast(r, payload, OtherEdges(t), 0);
    if (ipcr_db_remove_server(r, &s->name, &s->addr) == IPCR_OK) NotifyServer(r, IPCR_EVENT_REMOVE_SERVER, s->name, s->addr);
  }
  ipcr_db_free_listing(&list);
  ipcr_db_list_ports(r, t, FALSE, &list);
  for (IPCR_LISTING* e = list.first; e; e = e->next) {
    IPCR_PORT* p = ipcr_db_find_port(r, &e->addr);
    if (p) {
      ClientRemoval(r, p, t);
      ipcr_db_release_port(r, p);
    }
    ipcr_db_remove_port(r, &e->addr);
  }
  ipcr_db_free_listing(&list);
  ipcr_db_list_nodes(r, t, FALSE, &list);
  for (IPCR_LISTING* e = list.first; e; e = e->next) ipcr_db_delete_node(r, e->node_id);
  ipcr_db_free_listing(&list);
}

// ----- Ports ---------------------------------------------------------------------------------------------------
ULONG ipcr_core_next_port_id(IPC_ROUTER* r) {
  ExAcquireFastMutex(&r->port_id_lock);
  USHORT id = (USHORT)(r->last_port_id + 1);
  if (id == 0) id = 1;
  r->last_port_id = id;
  ExReleaseFastMutex(&r->port_id_lock);
  return id;
}

ULONG ipc_router_open_port(IPCR_PORT** handle, ULONG port_id, IPCR_RX_ROUTINE* rx, PVOID rx_ctx,
                           IPCR_EVENT_ROUTINE* ev, PVOID ev_ctx, const IPCR_PORT_OPTIONS* options) {
  IPC_ROUTER* r = IpcrCurrent();
  if (!handle || !rx || !ev || port_id >= 0xFFFFFFF0u) return IPCR_ERR_ARG;
  *handle = nullptr;
  if (!r) return IPCR_ERR_FAILED;
  ULONG priority = IPCR_DEFAULT_PRIORITY;
  ULONG64 mask = ~0ULL;
  if (options) {
    if (options->flags & 1) {
      ULONG p = options->priority;
      if (p > 3) {
        DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "%s: %d. Invalid priority option: %u using default value\n",
                   kUnit, __LINE__, p);
        p = 0;
      }
      priority = p == 0 ? IPCR_DEFAULT_PRIORITY : p;
    }
    if (options->flags & 2) mask = options->mask;
  }
  ULONG attempts = port_id == 0 ? 0xFFFE : 1;
  for (ULONG i = 0; i < attempts; i++) {
    IPCR_ADDR addr = {r->local_node, port_id == 0 ? ipcr_core_next_port_id(r) : port_id};
    IPCR_PORT* p = nullptr;
    ULONG res = ipcr_db_find_or_create_port(r, &addr, nullptr, &p, rx, rx_ctx, ev, ev_ctx, priority, mask, 0);
    if (res == IPCR_OK) {
      *handle = p;
      return IPCR_OK;
    }
    if (p) ipcr_db_release_port(r, p);
    if (res != IPCR_ERR_EXISTS) return res;
  }
  return IPCR_ERR_EXISTS;
}

ULONG ipcr_core_close_port_record(IPC_ROUTER* r, IPCR_PORT* port) {
  IPCR_ADDR addr = port->addr;
  ClientRemoval(r, port, nullptr);
  ipcr_db_remove_port(r, &addr);
  RemoveServersOfPort(r, addr);
  ipcr_db_release_port(r, port);  // the opener's hold; the record goes with it (event 5)
  return IPCR_OK;
}

ULONG ipc_router_close_port(IPCR_PORT* port) {
  if (!port) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  return ipcr_core_close_port_record(r, port);
}

namespace {

// Tells the sends refused by a destination's flow control that they may try again.
VOID ResumeWaiters(IPC_ROUTER* r, IPCR_PORT* d, IPCR_LIST<IPCR_WAITER>* waiters) {
  IPCR_WAITER* w;
  while ((w = IpcrListPopFirst(waiters)) != nullptr) {
    IPCR_ADDR addr = {w->node, w->port};
    IpcrFree(w);
    IPCR_PORT* s = ipcr_db_find_port(r, &addr);
    if (!s) continue;
    if (s->ev) {
      ULONG data[4] = {d->addr.node, d->addr.port, 0, 0};
      s->ev(s, s->ev_ctx, IPCR_EVENT_RESUME_TX, data);
    }
    ipcr_db_release_port(r, s);
  }
}

// A message that never left takes back its place in the destination's flow control. When it was the one that asked
// for confirmation, the sends refused since would wait for a resume that never comes: they try again, and the next
// message to reach the limit asks for it.
VOID Uncount(IPC_ROUTER* r, IPCR_PORT* d) {
  ExAcquireFastMutex(&d->flow_lock);
  if (d->flow_count) d->flow_count--;
  IPCR_LIST<IPCR_WAITER> waiters = d->flow_waiters;
  d->flow_waiters = {};
  ExReleaseFastMutex(&d->flow_lock);
  ResumeWaiters(r, d, &waiters);
}

// Sends a data packet from local port P to the port record D; on failure the packet stays the caller's.
ULONG SendData(IPC_ROUTER* r, IPCR_PORT* P, IPCR_PORT* D, IPCR_PACKET* pkt, ULONG size) {
  ULONG confirm = 0;
  ExAcquireFastMutex(&D->flow_lock);
  if (D->flow_count < D->flow_limit) {
    D->flow_count++;
    confirm = D->flow_count == D->flow_limit ? 1 : 0;
  } else {
    bool known = false, allocFailed = false;
    for (IPCR_WAITER* w = D->flow_waiters.first; w; w = w->next)
      if (w->node == r->local_node && w->port == P->port_id) known = true;
    if (!known) {
      auto* w = (IPCR_WAITER*)IpcrAlloc(sizeof(IPCR_WAITER));
      if (w) {
        w->node = r->local_node;
        w->port = P->port_id;
        IpcrListAppend(&D->flow_waiters, w);
      } else {
        allocFailed = true;
      }
    }
    D->flow_refusals++;
    ExReleaseFastMutex(&D->flow_lock);
    if (allocFailed) {
      IpcrRuntimeError("ipc_router_database", __LINE__);
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s: %d. ipc_router_database:%u malloc() error",
                 "ipc_router_database", __LINE__, __LINE__);
    }
    return IPCR_ERR_EXISTS;
  }
  ExReleaseFastMutex(&D->flow_lock);

  IPCR_HEADER hdr = {};
  hdr.type = IPCR_MSG_DATA;
  hdr.src_node = r->local_node;
  hdr.src_port = P->port_id;
  hdr.confirm_rx = confirm;
  hdr.size = size;
  hdr.dst_node = D->addr.node;
  hdr.dst_port = D->addr.port;
  ULONG res;
  if (D->transport) {
    IPCR_TRANSPORT* t = D->transport;
    res = WriteOver(r, t, &hdr, pkt);
    if (res == IPCR_OK) UpdateRoute(P, t);
  } else {
    res = DeliverLocal(D, &hdr, pkt);
    if (res == IPCR_OK) UpdateRoute(P, nullptr);
  }
  if (res != IPCR_OK) Uncount(r, D);
  return res;
}

}  // namespace

ULONG ipc_router_send_to(IPCR_PORT* port, const IPCR_ADDR* dst, const void* buffer, ULONG length) {
  if (!port || !dst || (!buffer && length)) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  IPCR_PORT* d = ipcr_db_find_port(r, dst);
  if (!d) return IPCR_ERR_NO_PORT;
  IPCR_PACKET pkt = ipc_router_pkt_new_with_header_room();
  static const UCHAR kZero[4] = {0, 0, 0, 0};
  bool ok = pkt != nullptr;
  if (ok && length) ok = ipc_router_pkt_append(&pkt, buffer, length) == length;
  if (ok && (length & 3)) ok = ipc_router_pkt_append(&pkt, kZero, 4 - (length & 3)) == 4 - (length & 3);
  ULONG res = ok ? SendData(r, port, d, &pkt, length) : IPCR_ERR_NOMEM;
  ipc_router_pkt_free(&pkt);
  ipcr_db_release_port(r, d);
  return res;
}

ULONG ipc_router_send_pkt(IPCR_PORT* port, const IPCR_ADDR* dst, IPCR_PACKET pkt) {
  if (!port || !dst || !pkt) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  IPCR_PORT* d = ipcr_db_find_port(r, dst);
  if (!d) return IPCR_ERR_NO_PORT;
  IPCR_PACKET p = pkt;
  ULONG res = SendData(r, port, d, &p, ipc_router_pkt_length(pkt));
  ipcr_db_release_port(r, d);
  return res;
}

ULONG ipc_router_register_server(IPCR_PORT* port, const IPCR_NAME* name) {
  if (!port || !name) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  IPCR_ADDR addr = port->addr;
  SetRouteState(port, 2);
  ExAcquireFastMutex(&r->announce_lock);
  ULONG res = ipcr_db_add_server(r, &addr, name, nullptr);
  if (res == IPCR_OK) {
    ULONG payload[5] = {IPCR_MSG_NEW_SERVER, name->service, name->instance, addr.node, addr.port};
    Broadcast(r, payload, 0xFF, port->priority);
  }
  ExReleaseFastMutex(&r->announce_lock);
  if (res != IPCR_OK) return res;
  NotifyServer(r, IPCR_EVENT_NEW_SERVER, *name, addr);
  return IPCR_OK;
}

ULONG ipc_router_unregister_server(IPCR_PORT* port, const IPCR_NAME* name) {
  if (!port || !name) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  IPCR_ADDR addr = port->addr;
  if (ipcr_db_remove_server(r, name, &addr) != IPCR_OK) return IPCR_ERR_FAILED;
  NotifyServer(r, IPCR_EVENT_REMOVE_SERVER, *name, addr);
  ULONG payload[5] = {IPCR_MSG_REM_SERVER, name->service, name->instance, addr.node, addr.port};
  Broadcast(r, payload, 0xFF, 0);
  return IPCR_OK;
}

ULONG ipc_router_find_servers(IPCR_PORT* port, const IPCR_NAME* name, IPCR_SERVER_INFO* array, ULONG* count,
                              ULONG* result, ULONG mask) {
  if (!port || !name) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IPCR_LIST<IPCR_LISTING> list;
  ULONG found = ipcr_db_list_servers(r, IPCR_LIST_BY_NAME, nullptr, nullptr, name, mask, &list);
  ULONG room = (count && array) ? *count : 0;
  ULONG written = 0;
  for (IPCR_LISTING* s = list.first; s && written < room; s = s->next, written++) {
    array[written].name = s->name;
    array[written].addr = s->addr;
  }
  ipcr_db_free_listing(&list);
  if (count) *count = written;
  if (result) *result = found;
  return found ? IPCR_OK : IPCR_ERR_FAILED;
}

VOID ipcr_core_apply_resume(IPC_ROUTER* r, IPCR_PORT* d) {
  ExAcquireFastMutex(&d->flow_lock);
  d->flow_count = 0;
  d->flow_refusals = 0;
  IPCR_LIST<IPCR_WAITER> waiters = d->flow_waiters;
  d->flow_waiters = {};
  ExReleaseFastMutex(&d->flow_lock);
  ResumeWaiters(r, d, &waiters);
}

ULONG ipc_router_send_resume(IPCR_PORT* port, const IPCR_ADDR* src) {
  if (!port || !src) return IPCR_ERR_ARG;
  IPC_ROUTER* r = port->router;
  IpcrCurrentScope scope(r);
  if (src->node == r->local_node) {
    ipcr_core_apply_resume(r, port);
    return IPCR_OK;
  }
  IPCR_TRANSPORT* t = ipcr_db_node_transport(r, src->node);
  if (!t || ipcr_db_take_transport(r, t) != IPCR_OK) return IPCR_ERR_NO_TRANSPORT;
  ULONG payload[5] = {IPCR_MSG_RESUME_TX, r->local_node, port->port_id, 0, 0};
  ULONG res = SendControl(r, t, payload, &src->node);
  ipcr_db_release_transport(r, t);
  return res;
}

// ----- Receiving -----------------------------------------------------------------------------------------------
namespace {
// A name-addressed datagram whose source may not be recorded: logged and dropped.
ULONG FanoutRefused(IPC_ROUTER* r, const IPCR_ADDR& src, ULONG res, IPCR_PACKET pkt, IPCR_LIST<IPCR_LISTING>* take) {
  IPCR_ERROR(kUnit, "%s: %d. mcast: register client 0x%x:0x%x failed ret = %d!\n", src.node, src.port, (int)res);
  if (take) ipcr_db_free_listing(take);
  ipc_router_pkt_free(&pkt);
  return res;
}
}  // namespace

ULONG ipcr_core_name_fanout(IPC_ROUTER* r, const IPCR_HEADER* hdr, IPCR_PACKET pkt, IPCR_TRANSPORT* in) {
  IPCR_ADDR src = {hdr->src_node, hdr->src_port};
  if (in && !NodeOwnedBy(r, src.node, in)) return FanoutRefused(r, src, IPCR_ERR_PERM, pkt, nullptr);
  IPCR_NAME name = {hdr->dst_node, hdr->dst_port};
  IPCR_LIST<IPCR_LISTING> servers;
  ipcr_db_list_servers(r, IPCR_LIST_BY_NAME, nullptr, nullptr, &name, ~0u, &servers);
  // Delivery list: every local server, and one server per transport that does not lead back.
  IPCR_LIST<IPCR_LISTING> take = {};
  IPCR_LISTING* s;
  while ((s = IpcrListPopFirst(&servers)) != nullptr) {
    bool use = !IpcrAddrEqual(s->addr, src);
    if (use && s->transport) {
      if (in && (s->transport->edge & in->edge)) use = false;
      for (IPCR_LISTING* t = take.first; use && t; t = t->next)
        if (t->transport == s->transport) use = false;
    }
    if (use) IpcrListAppend(&take, s);
    else IpcrFree(s);
  }
  // The source's record is made only for a datagram that has somewhere to go.
  ULONG res;
  if (take.count) {
    res = ipcr_db_find_or_create_port(r, &src, in, nullptr, nullptr, nullptr, nullptr, nullptr, IPCR_DEFAULT_PRIORITY,
                                      ~0ULL, 0);
  } else {
    IPCR_PORT* known = ipcr_db_find_port(r, &src);
    res = known ? IPCR_ERR_EXISTS : IPCR_OK;
    ipcr_db_release_port(r, known);
  }
  if (res != IPCR_OK && res != IPCR_ERR_EXISTS) return FanoutRefused(r, src, res, pkt, &take);
  while ((s = IpcrListPopFirst(&take)) != nullptr) {
    IPCR_PACKET copy = take.count == 0 ? pkt : ipc_router_pkt_linearize(pkt);
    if (take.count == 0) pkt = nullptr;
    if (copy) {
      ULONG dres;
      if (s->transport) {
        dres = WriteOver(r, s->transport, hdr, &copy);
      } else {
        IPCR_PORT* d = ipcr_db_find_port(r, &s->addr);
        dres = d ? DeliverLocal(d, hdr, &copy) : IPCR_ERR_NO_PORT;
        if (d) ipcr_db_release_port(r, d);
      }
      ipc_router_pkt_free(&copy);
      if (dres == IPCR_OK) res = IPCR_OK;
    }
    IpcrFree(s);
  }
  ipc_router_pkt_free(&pkt);
  return res;
}

VOID ipc_router_process_message(IPCR_PACKET pkt, IPCR_TRANSPORT* t) {
  IPC_ROUTER* r = t->router;
  IpcrCurrentScope scope(r);
  IPCR_HEADER hdr;
  if (t->codec->decode(&hdr, &pkt) != IPCR_OK) {
    IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: illegible message received from proc:%u\n", t->remote_node);
    ipc_router_pkt_free(&pkt);
    return;
  }
  if (hdr.type == IPCR_MSG_DATA) ipcr_trace_data(r, 2, &hdr, t);
  ULONG sum = ipc_router_pkt_length(pkt);
  // Up to 3 bytes of padding may follow the payload.
  if (sum < hdr.size || sum - hdr.size > 3) {
    IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: Unexpected msg of size %u instead of %u received from proc:%u\n", sum,
               hdr.size, t->remote_node);
    ipc_router_pkt_free(&pkt);
    return;
  }
  if (hdr.type == IPCR_MSG_NAME_DATA) {
    ipcr_core_name_fanout(r, &hdr, pkt, t);
    return;
  }
  // Hello and Bye concern the link they arrive on: they are acted on here and never passed on.
  if (hdr.type != IPCR_MSG_HELLO && hdr.type != IPCR_MSG_BYE && hdr.dst_node != r->local_node) {
    Forward(r, &hdr, pkt, t);
    return;
  }
  if (hdr.type == IPCR_MSG_DATA) {
    LocalData(r, &hdr, pkt, t);
    return;
  }
  UCHAR raw[IPCR_CONTROL_PAYLOAD_SIZE];
  ULONG n = ipc_router_pkt_read(&pkt, raw, sizeof(raw));
  ipc_router_pkt_free(&pkt);
  if (n < sizeof(raw)) {
    IPCR_ERROR(kUnit, "%s: %d. ipc_router_core: control message too short!\n");
    return;
  }
  ULONG w[5];
  for (int i = 0; i < 5; i++) w[i] = IpcrGetLe32(raw + 4 * i);
  ipcr_trace_control(r, 2, w);
  HandleControl(r, &hdr, w, t);
}
