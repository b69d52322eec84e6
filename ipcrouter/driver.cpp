// Router driver shell: driver entry, device add with the registry configuration, the wait for the channel
// driver's interface, the kernel query interface, and the control device with one router port per open file.
#include "ipcrouter/driver.h"

// Offers the IPC router to user mode as a control device and to kernel drivers as a table of
// functions. Device add starts the router, creates the device and registers, for each configured
// transport, for the channel driver's interface, whose notification creates the transport. An open
// file has one router port and three manual queues that park reads, data waits and event requests.
// The port's callbacks complete a parked request or queue the item for a later one; a lock per
// list makes looking for an item and parking a request one step. Closing the file closes the port,
// and the port-freed event then releases the file's context.
const GUID GUID_IPCR_CONTROL_DEVICE_INTERFACE = {0x58354DB3, 0xF2A3, 0x406A,
                                                 {0xA5, 0xFD, 0x3E, 0xA0, 0xD9, 0x9D, 0xDC, 0xDB}};
const GUID GUID_IPCR_KERNEL_INTERFACE = {0x80932DC7, 0x7F69, 0x4040, {0x93, 0x12, 0xF9, 0x99, 0x7D, 0x58, 0x7C, 0x76}};
const GUID GUID_IPCR_RMX_INTERFACE = {0xF9D15453, 0x8335, 0x434C, {0xAA, 0x72, 0xFC, 0xD9, 0x25, 0xF1, 0x35, 0xF3}};

namespace {

// One received datagram. The entry owns its packet until CopyMessage or FreePortContextLists frees
// it.
struct RX_ENTRY {
  IPCR_PACKET packet;
  ULONG size;
  ULONG src_node;
  ULONG src_port;
  ULONG confirm_rx;
  RX_ENTRY* prev;
  RX_ENTRY* next;
};

struct EV_ENTRY {
  ULONG event;  // control-event type (0 resume, 1 new server, 2 removed server, 3 removed client)
  ULONG data[4];
  EV_ENTRY* prev;
  EV_ENTRY* next;
};

#define PORT_FLAG_READS_MAY_PEND 0x1u
// Set by the first IOCTL_IPCR_WAIT_FOR_CONTROL_EVENT. From then on a completed event request only
// announces an event, which stays queued until IOCTL_IPCR_NEXT_CONTROL_EVENT fetches it.
#define PORT_FLAG_CONTROL_MODE 0x2u

// Port events a file keeps for 0x122000. Every port of the node hears of every client and server that comes and
// goes, and a data socket reads events only while a send waits: past this many the oldest go.
#define CDEV_MAX_QUEUED_EVENTS 256u
// Datagrams a file keeps until they are read. The largest is the largest a reader takes (the socket library reads
// at most 1 MiB of payload): a larger one could never leave the queue and would block every read behind it. Past
// the count or the bytes (which one datagram of the largest size always fits in) newcomers go. Either drop is counted.
#define CDEV_MAX_DATAGRAM 0x100000u
// Whichever limit is met first applies: four datagrams of 1 MiB use up the bytes, while datagrams
// below 4 KiB reach the count first.
#define CDEV_MAX_QUEUED_MESSAGES 1024u
#define CDEV_MAX_QUEUED_BYTES (4u * CDEV_MAX_DATAGRAM)

// Lives in the context space of the WDF file object, so it is valid only while that object is
// referenced. EvtFileCreate takes a reference for the router's callbacks, and the port-freed event
// drops it.
struct PORT_CONTEXT {
  WDFFILEOBJECT file;
  IPCR_PORT* port;
  IPC_ROUTER* router;
  FAST_MUTEX read_lock;
  IPCR_LIST<RX_ENTRY> messages;
  ULONG64 queued_bytes;       // payload bytes of `messages`, under the read lock
  ULONG messages_dropped;     // under the read lock
  FAST_MUTEX event_lock;
  IPCR_LIST<EV_ENTRY> events;
  ULONG events_dropped;  // under the event lock
  WDFQUEUE read_queue;
  WDFQUEUE wait_queue;
  WDFQUEUE event_queue;
  // Changed with an interlocked OR outside both locks.
  volatile LONG flags;
};

DEVICE_CONTEXT* DevCtx(WDFDEVICE d) { return (DEVICE_CONTEXT*)WdfObjectGetContext((WDFOBJECT)d); }
// A request can come without a file object, so callers must check for null.
PORT_CONTEXT* FileCtx(WDFFILEOBJECT f) { return f ? (PORT_CONTEXT*)WdfObjectGetContext((WDFOBJECT)f) : nullptr; }

// ----- Query interface -------------------------------------------------------------------------------------------
VOID InterfaceNoop(PVOID) {}

ULONG PktReadSlot(IPCR_PACKET* pkt, void* dst, ULONG n) { return ipc_router_pkt_read(pkt, dst, n); }

// Filled by position, so the order must match the fields of IPCR_KERNEL_INTERFACE. Reference and
// dereference do nothing: a client holding the interface does not keep the device alive through
// it.
const IPCR_KERNEL_INTERFACE kInterfaceTemplate = {
    {sizeof(IPCR_KERNEL_INTERFACE), 1, nullptr, InterfaceNoop, InterfaceNoop},
    ipc_router_open_port,
    ipc_router_close_port,
    ipc_router_send_to,
    ipc_router_pkt_new_with_header_room,
    ipc_router_send_pkt,
    ipc_router_register_server,
    ipc_router_unregister_server,
    ipc_router_find_servers,
    ipc_router_send_resume,
    ipc_router_pkt_new,
    ipc_router_pkt_append,
    ipc_router_pkt_read,
    PktReadSlot,
    ipc_router_pkt_free,
    ipc_router_pkt_peek,
    ipcr_find_name_kernel,
    ipcr_socket,
    ipcr_connect,
    ipcr_bind,
    ipcr_sendto,
    ipcr_send,
    ipcr_recvfrom,
    ipcr_recv,
    ipcr_getsockopt,
    ipcr_setsockopt,
    ipcr_poll,
    ipcr_close,
    ipcr_shutdown,
};

// ----- Copying a message to user mode ------------------------------------------------------------------------------
// [source node][source port][payload]; consumes the entry's packet.
VOID CopyMessage(RX_ENTRY* e, PUCHAR out) {
  IpcrPutLe32(out, e->src_node);
  IpcrPutLe32(out + 4, e->src_port);
  // An empty datagram has no payload to read but still delivers its 8-byte header.
  if (e->size) ipc_router_pkt_read(&e->packet, out + 8, e->size);
  ipc_router_pkt_free(&e->packet);
}

VOID WriteEvent(const EV_ENTRY* e, PUCHAR out) {
  // Cleared first, so that words an event does not use reach the caller as zero and not as
  // leftover memory.
  RtlZeroMemory(out, IPCR_CONTROL_EVENT_SIZE);
  IpcrPutLe32(out, e->event);
  IpcrPutLe32(out + 4, e->data[0]);
  IpcrPutLe32(out + 8, e->data[1]);
  // Server events carry four data words; for the others the last two stay zero.
  if (e->event == 1 || e->event == 2) {
    IpcrPutLe32(out + 12, e->data[2]);
    IpcrPutLe32(out + 16, e->data[3]);
  }
}

// Completes a read with the message (buffer checked by the caller); sends the resume the message asked for.
VOID CompleteRead(PORT_CONTEXT* ctx, WDFREQUEST req, RX_ENTRY* e, PUCHAR out) {
  // Size, source and confirm flag are taken first, because the entry is freed before they are
  // used.
  ULONG_PTR n = (ULONG_PTR)e->size + 8;
  IPCR_ADDR src = {e->src_node, e->src_port};
  bool confirm = e->confirm_rx != 0;
  CopyMessage(e, out);
  IpcrFree(e);
  // Sent before the request is completed: the pending request keeps the file open, and with it the
  // context and its port.
  if (confirm) ipc_router_send_resume(ctx->port, &src);
  WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, n);
}

// ----- Router port routines of a file --------------------------------------------------------------------------
VOID FreePortContextLists(PORT_CONTEXT* ctx) {
  RX_ENTRY* m;
  while ((m = IpcrListPopFirst(&ctx->messages)) != nullptr) {
    ipc_router_pkt_free(&m->packet);
    IpcrFree(m);
  }
  EV_ENTRY* e;
  while ((e = IpcrListPopFirst(&ctx->events)) != nullptr) IpcrFree(e);
}

// Takes over the packet on every path, whether it is dropped, queued or handed to a parked read.
// One datagram takes at most one parked read and one parked data wait, and both are completed
// after the lock is released.
VOID CdevRx(IPCR_PORT* port, PVOID context, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size, ULONG confirm_rx) {
  auto* ctx = (PORT_CONTEXT*)context;
  WDFREQUEST read = nullptr, wait = nullptr;
  PVOID out = nullptr;
  size_t outLen = 0;
  RX_ENTRY* direct = nullptr;
  ULONG dropped = 0;
  ExAcquireFastMutex(&ctx->read_lock);
  // The byte total is 64 bits wide, so the sum cannot wrap. With 3.5 MiB queued, a datagram of 1
  // MiB is dropped while one of 512 KiB just fits.
  if (size > CDEV_MAX_DATAGRAM || ctx->messages.count >= CDEV_MAX_QUEUED_MESSAGES ||
      ctx->queued_bytes + size > CDEV_MAX_QUEUED_BYTES) {
    // Copied under the lock, since another datagram may raise the count before the message is
    // printed.
    dropped = ++ctx->messages_dropped;
    ExReleaseFastMutex(&ctx->read_lock);
    // Told at the first drop and then at every doubling of the count.
    if ((dropped & (dropped - 1)) == 0)
      DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s:%d: %u datagrams dropped on port 0x%x\n", "rx_cb",
                 __LINE__, dropped, port->port_id);
    ipc_router_pkt_free(&pkt);
    if (confirm_rx) ipc_router_send_resume(port, src);  // its sender must not stay blocked on it
    return;
  }
  // Taken under the lock that EvtIoRead and the data wait hold while they park a request, so none
  // can be parked unnoticed between this look and the append.
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ctx->read_queue, &read))) read = nullptr;
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ctx->wait_queue, &wait))) wait = nullptr;
  // A minimum of 0 accepts a buffer of any size and gives its true length; no usable buffer counts
  // as length 0.
  if (read && !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(read, 0, &out, &outLen))) outLen = 0;
  auto* e = (RX_ENTRY*)IpcrAlloc(sizeof(RX_ENTRY));
  if (e) {
    e->packet = pkt;
    e->size = size;
    e->src_node = src->node;
    e->src_port = src->port;
    e->confirm_rx = confirm_rx;
    // A parked read that is too small does not consume the datagram. It fails below with the size
    // needed, and the datagram waits in the list for a larger read.
    if (!read || outLen < (size_t)size + 8) {
      IpcrListAppend(&ctx->messages, e);
      ctx->queued_bytes += size;
    } else {
      // Handed over directly: the entry never enters the list, so queued_bytes does not change.
      direct = e;
    }
  }
  ExReleaseFastMutex(&ctx->read_lock);
  if (!e) {
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s:%d: malloc failed\n", "rx_cb", __LINE__);
    ipc_router_pkt_free(&pkt);
    // The message is lost; its sender must not stay blocked on it.
    if (confirm_rx) ipc_router_send_resume(port, src);
  }
  // A data wait gets no data, only the buffer size a read would need: 108 for a payload of 100
  // bytes.
  if (wait) WdfRequestCompleteWithInformation(wait, STATUS_SUCCESS, (ULONG_PTR)size + 8);
  if (read) {
    if (direct) CompleteRead(ctx, read, direct, (PUCHAR)out);
    else WdfRequestCompleteWithInformation(read, STATUS_BUFFER_TOO_SMALL, (ULONG_PTR)size + 8);
  }
}

// Outside control mode an event goes straight to a parked request, or into the list when there is
// none. In control mode it is always listed, and a parked request is merely woken.
VOID CdevEvent(IPCR_PORT* port, PVOID context, ULONG event, const ULONG* data) {
  auto* ctx = (PORT_CONTEXT*)context;
  // The port's last event, so the lists are emptied without their locks. The dereferences match
  // the references taken in EvtFileCreate; the file goes last because ctx lives inside it.
  if (event == IPCR_EVENT_PORT_FREED) {
    FreePortContextLists(ctx);
    WdfObjectDereference((WDFOBJECT)ctx->read_queue);
    WdfObjectDereference((WDFOBJECT)ctx->wait_queue);
    WdfObjectDereference((WDFOBJECT)ctx->event_queue);
    WdfObjectDereference((WDFOBJECT)ctx->file);  // the context goes with the file object
    return;
  }
  if (event < IPCR_EVENT_NEW_SERVER || event > IPCR_EVENT_RESUME_TX) return;
  EV_ENTRY ev = {};
  // User mode sees a resume as event 0, while the other types keep their router numbers.
  ev.event = event == IPCR_EVENT_RESUME_TX ? 0 : event;
  for (int i = 0; i < 4; i++) ev.data[i] = data[i];
  WDFREQUEST req = nullptr;
  bool controlMode = (ctx->flags & PORT_FLAG_CONTROL_MODE) != 0;
  ExAcquireFastMutex(&ctx->event_lock);
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ctx->event_queue, &req))) req = nullptr;
  ULONG dropped = 0;
  if (!req || controlMode) {
    auto* e = (EV_ENTRY*)IpcrAlloc(sizeof(EV_ENTRY));
    if (e) {
      *e = ev;
      IpcrListAppend(&ctx->events, e);
      // The new event is already in the list here, so the count briefly reaches 257 before the
      // oldest goes and the newest 256 remain.
      if (ctx->events.count > CDEV_MAX_QUEUED_EVENTS) {
        IpcrFree(IpcrListPopFirst(&ctx->events));
        dropped = ++ctx->events_dropped;
      }
    }
  }
  ExReleaseFastMutex(&ctx->event_lock);
  // Counted, and told at the first drop and then at every doubling of the count.
  if (dropped && (dropped & (dropped - 1)) == 0)
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s:%d: %u control events dropped on port 0x%x\n", "ev_cb",
               __LINE__, dropped, port->port_id);
  if (!req) return;
  // Only the information field is set and no event is written; the caller fetches the event with
  // IOCTL_IPCR_NEXT_CONTROL_EVENT.
  if (controlMode) {
    WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, IPCR_CONTROL_EVENT_SIZE);
    return;
  }
  PVOID out;
  if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(req, IPCR_CONTROL_EVENT_SIZE, &out, nullptr))) {
    WdfRequestCompleteWithInformation(req, STATUS_BUFFER_TOO_SMALL, 0);
    return;
  }
  WriteEvent(&ev, (PUCHAR)out);
  WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, IPCR_CONTROL_EVENT_SIZE);
}

// ----- Queues ------------------------------------------------------------------------------------------------------
VOID EvtQueueStop(WDFQUEUE, WDFREQUEST req, ULONG flags) {
  // STATUS_CANCELLED means that the cancel routine completes the request, so it must not be
  // touched here. Otherwise the stop is acknowledged without requeueing, and the driver keeps the
  // request.
  if ((flags & WdfRequestStopRequestCancelable) && WdfRequestUnmarkCancelable(req) == STATUS_CANCELLED) return;
  WdfRequestStopAcknowledge(req, FALSE);
}

// With this callback set, the framework leaves a request cancelled in the queue to the driver, and
// it would stay open if it were not completed here.
VOID EvtQueueCanceled(WDFQUEUE, WDFREQUEST req) { WdfRequestCompleteWithInformation(req, STATUS_CANCELLED, 0); }

// ----- File objects ----------------------------------------------------------------------------------------------
VOID EvtFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
  PORT_CONTEXT* ctx = FileCtx(file);
  if (!ctx) {
    WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  ctx->file = file;
  ctx->router = DevCtx(device)->router;
  ExInitializeFastMutex(&ctx->read_lock);
  ExInitializeFastMutex(&ctx->event_lock);
  WDFQUEUE* queues[3] = {&ctx->read_queue, &ctx->wait_queue, &ctx->event_queue};
  NTSTATUS status = STATUS_SUCCESS;
  for (WDFQUEUE* q : queues) {
    WDF_IO_QUEUE_CONFIG cfg;
    // Manual dispatch: a request stays parked until CdevRx or CdevEvent retrieves it, or until it
    // is cancelled.
    WDF_IO_QUEUE_CONFIG_INIT(&cfg, WdfIoQueueDispatchManual);
    cfg.EvtIoStop = EvtQueueStop;
    cfg.EvtIoCanceledOnQueue = EvtQueueCanceled;
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    // As children of the file object the queues are deleted with it, so a failure halfway through
    // the loop needs no clean-up.
    attrs.ParentObject = (WDFOBJECT)file;
    status = WdfIoQueueCreate(device, &cfg, &attrs, q);
    if (!NT_SUCCESS(status)) break;
  }
  if (!NT_SUCCESS(status)) {
    WdfRequestComplete(request, status);
    return;
  }
  // Taken before the port is opened, because its callbacks may run as soon as it exists. The
  // port-freed event drops these references, or the failure branch below does.
  WdfObjectReference((WDFOBJECT)file);
  for (WDFQUEUE* q : queues) WdfObjectReference((WDFOBJECT)*q);
  IpcrCurrentScope scope(ctx->router);
  if (ipc_router_open_port(&ctx->port, 0, CdevRx, ctx, CdevEvent, ctx, nullptr) != IPCR_OK) {
    for (WDFQUEUE* q : queues) WdfObjectDereference((WDFOBJECT)*q);
    WdfObjectDereference((WDFOBJECT)file);
    WdfRequestComplete(request, STATUS_INTERNAL_ERROR);
    return;
  }
  WdfRequestComplete(request, status);
}

// Only the port is closed here. The lists and references are left to the port-freed event, since
// callbacks may still use the context until then.
VOID EvtFileClose(WDFFILEOBJECT file) {
  PORT_CONTEXT* ctx = FileCtx(file);
  if (ctx && ctx->port) {
    IPCR_PORT* port = ctx->port;
    ctx->port = nullptr;
    ipc_router_close_port(port);
  }
}

// ----- Read, write, device control ---------------------------------------------------------------------------
VOID EvtIoWrite(WDFQUEUE, WDFREQUEST req, size_t) {
  PVOID buf;
  size_t len;
  // The buffer is [destination node][destination port][payload]. The header alone is a valid write
  // with an empty payload; anything shorter is refused, with 8 as the size needed.
  if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(req, 8, &buf, &len))) {
    WdfRequestCompleteWithInformation(req, STATUS_BUFFER_TOO_SMALL, 8);
    return;
  }
  PORT_CONTEXT* ctx = FileCtx(WdfRequestGetFileObject(req));
  if (!ctx || !ctx->port) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  // The router takes a 32-bit length, and the cast below would silently cut a larger one.
  if (len - 8 > 0xFFFFFFFFull) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  auto* in = (const UCHAR*)buf;
  IPCR_ADDR dst = {IpcrGetLe32(in), IpcrGetLe32(in + 4)};
  ULONG res = ipc_router_send_to(ctx->port, &dst, in + 8, (ULONG)(len - 8));
  // The header counts as written: 100 bytes of payload report 108.
  if (res == IPCR_OK) WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, len);
  else if (res == IPCR_ERR_EXISTS) WdfRequestComplete(req, (NTSTATUS)0x80000011L);  // busy: flow control
  else WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
}

VOID EvtIoRead(WDFQUEUE, WDFREQUEST req, size_t) {
  PORT_CONTEXT* ctx = FileCtx(WdfRequestGetFileObject(req));
  if (!ctx) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  PVOID out = nullptr;
  size_t len = 0;
  // A missing buffer is no error yet: with length 0, a waiting datagram is answered with the size
  // it needs.
  if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(req, 0, &out, &len))) {
    out = nullptr;
    len = 0;
  }
  ExAcquireFastMutex(&ctx->read_lock);
  RX_ENTRY* e = ctx->messages.first;
  if (e) {
    ULONG_PTR needed = (ULONG_PTR)e->size + 8;
    // The datagram stays at the head of the list, so the caller can repeat the read with the
    // reported size. A payload of 100 bytes and a buffer of 64 give 108.
    if (!out || needed > len) {
      ExReleaseFastMutex(&ctx->read_lock);
      WdfRequestCompleteWithInformation(req, STATUS_BUFFER_TOO_SMALL, needed);
      return;
    }
    // Once unlinked the entry belongs to this request alone, so copying and completing can happen
    // outside the lock.
    IpcrListUnlink(&ctx->messages, e);
    ctx->queued_bytes -= e->size;
    ExReleaseFastMutex(&ctx->read_lock);
    CompleteRead(ctx, req, e, (PUCHAR)out);
    return;
  }
  // Without this flag an empty list ends the read at once, with success and 0 bytes.
  if (!(ctx->flags & PORT_FLAG_READS_MAY_PEND)) {
    ExReleaseFastMutex(&ctx->read_lock);
    WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, 0);
    return;
  }
  // Parked before the lock is released; otherwise a datagram arriving in between would be queued
  // while this read slept on.
  NTSTATUS st = WdfRequestForwardToIoQueue(req, ctx->read_queue);
  ExReleaseFastMutex(&ctx->read_lock);
  if (!NT_SUCCESS(st)) WdfRequestComplete(req, st);
}

// The request gives service, instance and, at offset 12, the number of entries the caller has room
// for. The answer is [found][count] followed by 16 bytes per entry.
VOID Lookup(PORT_CONTEXT* ctx, WDFREQUEST req, size_t outLen, size_t inLen) {
  PVOID in = nullptr, out = nullptr;
  if (inLen != IPCR_LOOKUP_REQUEST_SIZE || !NT_SUCCESS(WdfRequestRetrieveInputBuffer(req, inLen, &in, nullptr))) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  auto* w = (const UCHAR*)in;
  IPCR_NAME name = {IpcrGetLe32(w), IpcrGetLe32(w + 4)};
  // Instances always compare in their low 8 bits: the request's third word (a mask the library fills) is not used.
  const ULONG mask = 0xFFu;
  ULONG n = IpcrGetLe32(w + 12);
  // The output must have exactly the size that n implies, 56 bytes for n = 3. The 64-bit product
  // matters: in 32 bits n = 0x10000000 would wrap and ask for just 8 bytes.
  if (outLen != 8 + 16 * (ULONG64)n || !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(req, outLen, &out, nullptr))) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  IPCR_SERVER_INFO* servers = nullptr;
  // With n = 0 the array stays null, and a successful answer is the 8-byte header alone.
  if (n) {
    servers = (IPCR_SERVER_INFO*)IpcrAlloc((SIZE_T)n * sizeof(IPCR_SERVER_INFO));
    if (!servers) {
      WdfRequestComplete(req, STATUS_NO_MEMORY);
      return;
    }
  }
  ULONG count = n, found = 0;
  ipc_router_find_servers(ctx->port, &name, servers, &count, &found, mask);
  if (found == 0) {
    IpcrFree(servers);
    WdfRequestComplete(req, STATUS_NOT_FOUND);
    return;
  }
  auto* o = (PUCHAR)out;
  IpcrPutLe32(o, found);
  IpcrPutLe32(o + 4, count);
  for (ULONG i = 0; i < count; i++) {
    PUCHAR e = o + 8 + 16 * (SIZE_T)i;
    IpcrPutLe32(e, servers[i].name.service);
    IpcrPutLe32(e + 4, servers[i].name.instance);
    IpcrPutLe32(e + 8, servers[i].addr.node);
    IpcrPutLe32(e + 12, servers[i].addr.port);
  }
  IpcrFree(servers);
  // Only filled entries are reported: room for 10 with 2 filled gives 40 bytes.
  WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, 8 + 16 * (ULONG_PTR)count);
}

// An input that is not exactly 8 bytes leaves the preset error in place, so it ends with the same
// status as a refusal by the router.
VOID ServerIoctl(PORT_CONTEXT* ctx, WDFREQUEST req, size_t inLen, bool reg) {
  PVOID in = nullptr;
  ULONG res = IPCR_ERR_ARG;
  if (inLen == 8 && NT_SUCCESS(WdfRequestRetrieveInputBuffer(req, 8, &in, nullptr))) {
    auto* w = (const UCHAR*)in;
    IPCR_NAME name = {IpcrGetLe32(w), IpcrGetLe32(w + 4)};
    res = reg ? ipc_router_register_server(ctx->port, &name) : ipc_router_unregister_server(ctx->port, &name);
  }
  WdfRequestCompleteWithInformation(req, res == IPCR_OK ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 8);
}

VOID EvtIoDeviceControl(WDFQUEUE, WDFREQUEST req, size_t outLen, size_t inLen, ULONG code) {
  PORT_CONTEXT* ctx = FileCtx(WdfRequestGetFileObject(req));
  if (!ctx || !ctx->port) {
    WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
    return;
  }
  switch (code) {
    case IOCTL_IPCR_NEXT_CONTROL_EVENT: {
      PVOID out = nullptr;
      if (outLen != IPCR_CONTROL_EVENT_SIZE ||
          !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(req, IPCR_CONTROL_EVENT_SIZE, &out, nullptr))) {
        WdfRequestCompleteWithInformation(req, STATUS_INVALID_DEVICE_REQUEST, IPCR_CONTROL_EVENT_SIZE);
        return;
      }
      ExAcquireFastMutex(&ctx->event_lock);
      EV_ENTRY* e = IpcrListPopFirst(&ctx->events);
      NTSTATUS st = STATUS_SUCCESS;
      bool done = true;
      // In control mode an empty list completes at once with success and 0 bytes, as the caller
      // waits by the other control. Otherwise the request is parked and CdevEvent writes the event
      // into it.
      if (!e && !(ctx->flags & PORT_FLAG_CONTROL_MODE)) {
        st = WdfRequestForwardToIoQueue(req, ctx->event_queue);
        // After a successful forward the request may already have been completed on another
        // thread, so it must not be touched again.
        done = !NT_SUCCESS(st);
      }
      ExReleaseFastMutex(&ctx->event_lock);
      if (e) {
        WriteEvent(e, (PUCHAR)out);
        IpcrFree(e);
        WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, IPCR_CONTROL_EVENT_SIZE);
      } else if (done) {
        WdfRequestCompleteWithInformation(req, st, 0);
      }
      return;
    }
    case IOCTL_IPCR_NOP: {
      PVOID in;
      // Nothing is done with the input; the status only tells whether its buffer could be fetched.
      WdfRequestCompleteWithInformation(req, WdfRequestRetrieveInputBuffer(req, 0, &in, nullptr), 0);
      return;
    }
    case IOCTL_IPCR_LOOKUP:
      Lookup(ctx, req, outLen, inLen);
      return;
    case IOCTL_IPCR_REGISTER_SERVER:
    case IOCTL_IPCR_UNREGISTER_SERVER:
      ServerIoctl(ctx, req, inLen, code == IOCTL_IPCR_REGISTER_SERVER);
      return;
    case IOCTL_IPCR_WAIT_FOR_DATA: {
      ExAcquireFastMutex(&ctx->read_lock);
      RX_ENTRY* e = ctx->messages.first;
      // Read under the lock, because another read may free the entry once the lock is gone. After
      // that e is only compared with null.
      ULONG_PTR size = e ? (ULONG_PTR)e->size + 8 : 0;
      NTSTATUS st = e ? STATUS_SUCCESS : WdfRequestForwardToIoQueue(req, ctx->wait_queue);
      ExReleaseFastMutex(&ctx->read_lock);
      if (e) WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, size);
      else if (!NT_SUCCESS(st)) WdfRequestComplete(req, st);
      return;
    }
    case IOCTL_IPCR_WAIT_FOR_CONTROL_EVENT: {
      // Nothing here clears the flag again, so one such wait switches the file for the rest of its
      // life.
      InterlockedOr(&ctx->flags, PORT_FLAG_CONTROL_MODE);
      ExAcquireFastMutex(&ctx->event_lock);
      bool queued = ctx->events.count != 0;
      NTSTATUS st = queued ? STATUS_SUCCESS : WdfRequestForwardToIoQueue(req, ctx->event_queue);
      ExReleaseFastMutex(&ctx->event_lock);
      // The event itself stays in the list; this completion only says that one is there.
      if (queued) WdfRequestCompleteWithInformation(req, STATUS_SUCCESS, IPCR_CONTROL_EVENT_SIZE);
      else if (!NT_SUCCESS(st)) WdfRequestComplete(req, st);
      return;
    }
    default:
      WdfRequestComplete(req, STATUS_INVALID_DEVICE_REQUEST);
      return;
  }
}

// ----- Device --------------------------------------------------------------------------------------------------
NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }

VOID EvtSurpriseRemoval(WDFDEVICE) {
  // Halts the whole system; no orderly teardown follows when the device vanishes without a normal
  // removal.
  KeBugCheckEx(IPCR_BUGCHECK_SURPRISE_REMOVAL, IPCR_BUGCHECK_TAG, 0, 0, 0);
}

// Installed as the router's release routine, so the socket layer's state lasts until the last
// reference to the router is gone.
VOID FreeRouter(IPC_ROUTER* r) {
  ipcr_socket_layer_free(r);
  IpcrFree(r);
}

// Notifications are unregistered first, so that no new transport is created on a router that is
// being stopped.
VOID EvtDeviceCleanup(WDFOBJECT device) {
  DEVICE_CONTEXT* dc = (DEVICE_CONTEXT*)WdfObjectGetContext(device);
  if (!dc) return;
  IPCR_LIST<IPCR_TRANSPORT_CONFIG> configs;
  // The list is moved out in one step because unregistering needs PASSIVE_LEVEL, and a held fast
  // mutex raises the thread to APC_LEVEL.
  ExAcquireFastMutex(&dc->lock);
  configs = dc->configs;
  dc->configs = {};
  ExReleaseFastMutex(&dc->lock);
  IPCR_TRANSPORT_CONFIG* c;
  while ((c = IpcrListPopFirst(&configs)) != nullptr) {
    // Returns only when no callback is running any more, so InterfaceNotify cannot still be using
    // the configuration freed next.
    if (c->notification) IoUnregisterPlugPlayNotificationEx(c->notification);
    IpcrFree(c);
  }
  if (dc->router) {
    IPC_ROUTER* r = dc->router;
    dc->router = nullptr;
    // Undoes IpcrSetImageRouter before the router is stopped and possibly freed.
    IpcrForgetImageRouter(r);
    {
      // The inner block ends the scope before the release below, which may free the router the
      // scope was made for.
      IpcrCurrentScope scope(r);
      ipc_router_stop(r);
    }
    // Receive threads may still be ending; the last holder frees the router.
    r->release_routine = FreeRouter;
    ipc_router_release(r);
  }
}

NTSTATUS InterfaceNotify(PVOID, PVOID context) {
  auto* cfg = (IPCR_TRANSPORT_CONFIG*)context;
  // Several interfaces may be reported for one configuration; the exchange lets the first create
  // the transport and makes the others do nothing.
  if (InterlockedCompareExchange((volatile LONG*)&cfg->transport_created, 1, 0) == 0)
    ipcr_smem_create_transport(cfg->router, cfg);
  return STATUS_SUCCESS;
}

NTSTATUS QueryULong(WDFKEY key, PCWSTR name, ULONG* value) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, name);
  return WdfRegistryQueryULong(key, &s, value);
}

// Reads one transport subkey; STATUS_SUCCESS with *skip set when its type is not the shared-memory channel.
NTSTATUS ReadTransport(WDFKEY sub, IPCR_TRANSPORT_CONFIG* cfg, bool* skip) {
  ULONG type = 0;
  *skip = false;
  NTSTATUS st = QueryULong(sub, u"Type", &type);
  if (!NT_SUCCESS(st)) return st;
  if (type != 0) {
    *skip = true;
    return STATUS_SUCCESS;
  }
  // Edge, Flags, FifoSize and PortName are required: the first one missing fails this transport.
  if (!NT_SUCCESS(st = QueryULong(sub, u"Edge", &cfg->edge))) return st;
  if (!NT_SUCCESS(st = QueryULong(sub, u"Flags", &cfg->flags))) return st;
  if (!NT_SUCCESS(st = QueryULong(sub, u"FifoSize", &cfg->fifo_size))) return st;
  // Optional: the node this channel port reaches, for a node that has more than one.
  cfg->remote_node_named = NT_SUCCESS(QueryULong(sub, u"RemoteNode", &cfg->remote_node));
  WCHAR wide[64];
  // Room for 64 characters. A longer value fails the query, which is different from the cut to the
  // port name's size below.
  UNICODE_STRING value = {0, sizeof(wide), wide};
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"PortName");
  USHORT needed = 0;
  st = WdfRegistryQueryUnicodeString(sub, &name, &needed, &value);
  if (!NT_SUCCESS(st)) return st;
  // ANSI, at most 20 bytes, zero-padded; longer names are cut.
  RtlZeroMemory(cfg->port_name, sizeof(cfg->port_name));
  // Length is in bytes, so 10 bytes are 5 characters. A character outside ASCII becomes a question
  // mark.
  ULONG chars = value.Length / sizeof(WCHAR);
  for (ULONG i = 0; i < chars && i < IPCR_SMEM_PORT_NAME_SIZE; i++)
    cfg->port_name[i] = wide[i] < 0x80 ? (CHAR)wide[i] : '?';
  return STATUS_SUCCESS;
}

// *out is set as soon as the device exists, which tells the caller who owns the router after a
// failure: the caller itself while *out is null, the device's cleanup from then on.
NTSTATUS CreateControlDevice(PWDFDEVICE_INIT init, IPC_ROUTER* router, WDFDEVICE* out) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDeviceD0Exit = EvtD0Exit;
  pnp.EvtDeviceSurpriseRemoval = EvtSurpriseRemoval;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  WdfDeviceInitSetExclusive(init, FALSE);
  UNICODE_STRING sddl, name, link;
  // Full access for Local Service and the built-in Administrators, and for nobody else; the P
  // keeps inherited entries out.
  RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;LS)(A;;GA;;;BA)");
  RtlInitUnicodeString(&name, u"\\Device\\IPC");
  RtlInitUnicodeString(&link, u"\\DosDevices\\IPC");
  NTSTATUS st = WdfDeviceInitAssignSDDLString(init, &sddl);
  if (NT_SUCCESS(st)) st = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(st)) return st;
  WDF_FILEOBJECT_CONFIG fileCfg;
  WDF_FILEOBJECT_CONFIG_INIT(&fileCfg, EvtFileCreate, EvtFileClose, nullptr);
  fileCfg.AutoForwardCleanupClose = WdfUseDefault;
  fileCfg.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
  WDF_OBJECT_ATTRIBUTES fileAttrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&fileAttrs);
  fileAttrs.ContextSize = sizeof(PORT_CONTEXT);
  WdfDeviceInitSetFileObjectConfig(init, &fileCfg, &fileAttrs);

  WDF_OBJECT_ATTRIBUTES devAttrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&devAttrs);
  devAttrs.ContextSize = sizeof(DEVICE_CONTEXT);
  devAttrs.EvtCleanupCallback = EvtDeviceCleanup;
  WDFDEVICE device;
  st = WdfDeviceCreate(&init, &devAttrs, &device);
  if (!NT_SUCCESS(st)) return st;
  DEVICE_CONTEXT* dc = DevCtx(device);
  ExInitializeFastMutex(&dc->lock);
  dc->router = router;
  *out = device;

  st = WdfDeviceCreateDeviceInterface(device, &GUID_IPCR_CONTROL_DEVICE_INTERFACE, nullptr);
  if (NT_SUCCESS(st)) st = WdfDeviceCreateSymbolicLink(device, &link);
  if (!NT_SUCCESS(st)) return st;
  WDF_IO_QUEUE_CONFIG q;
  // Parallel dispatch lets handlers for the same file run at once, which is why its lists need
  // their locks.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
  // Not power managed, so requests are delivered whatever the device's power state.
  q.PowerManaged = WdfFalse;
  q.EvtIoRead = EvtIoRead;
  q.EvtIoWrite = EvtIoWrite;
  q.EvtIoDeviceControl = EvtIoDeviceControl;
  st = WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (NT_SUCCESS(st)) st = WdfDeviceCreateDeviceInterface(device, &GUID_IPCR_KERNEL_INTERFACE, nullptr);
  if (!NT_SUCCESS(st)) return st;
  // A local copy is enough, since the framework keeps its own copy of the interface structure.
  IPCR_KERNEL_INTERFACE iface = kInterfaceTemplate;
  WDF_QUERY_INTERFACE_CONFIG qi;
  WDF_QUERY_INTERFACE_CONFIG_INIT(&qi, &iface.Header, &GUID_IPCR_KERNEL_INTERFACE, nullptr);
  return WdfDeviceAddQueryInterface(device, &qi);
}

}  // namespace

// Null once EvtDeviceCleanup has detached the router.
IPC_ROUTER* IpcrDriverRouter(WDFDEVICE device) {
  DEVICE_CONTEXT* dc = DevCtx(device);
  return dc ? dc->router : nullptr;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, IpcrEvtDeviceAdd);
  config.DriverPoolTag = IPCR_POOL_TAG;
  return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// The router is started before the device is created, because opening a file needs it at once.
// Transports come last, since their configurations hang on the device context.
NTSTATUS IpcrEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
  WDFKEY key;
  NTSTATUS st = WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(st)) return st;
  ULONG node = 1;
  // A missing or unreadable value means node 1; it is set again in case the failed query changed
  // it.
  if (!NT_SUCCESS(QueryULong(key, u"ProcessorID", &node))) node = 1;
  auto* router = (IPC_ROUTER*)IpcrAlloc(sizeof(IPC_ROUTER));
  if (!router || ipc_router_start(router, node) != IPCR_OK) {
    IpcrFree(router);
    WdfRegistryClose(key);
    return STATUS_INTERNAL_ERROR;
  }
  IpcrCurrentScope scope(router);
  ipcr_socket_layer_init(router);
  ipcr_trace_init(router);
  WDFDEVICE device = nullptr;
  st = CreateControlDevice(init, router, &device);
  // Without a device no cleanup callback will run, so the router is taken down here. If the device
  // exists and a later step failed, EvtDeviceCleanup does it when the framework deletes the
  // device.
  if (!device) {
    ipc_router_stop(router);
    ipcr_socket_layer_free(router);
    IpcrFree(router);
  }
  if (!NT_SUCCESS(st)) {
    WdfRegistryClose(key);
    return st;
  }
  DEVICE_CONTEXT* dc = DevCtx(device);
  // Kernel clients call the query interface on their own threads: they reach this router.
  IpcrSetImageRouter(router);
  ULONG count = 0;
  // A missing NumTransports skips the loop and fails the device add, while a count of 0 succeeds
  // without transports.
  st = QueryULong(key, u"NumTransports", &count);
  for (ULONG i = 0; NT_SUCCESS(st) && i < count; i++) {
    // Subkeys are named "0", "1" and so on. Twelve characters hold the largest ULONG, 4294967295,
    // which has ten digits.
    WCHAR num[12];
    UNICODE_STRING sub = {0, sizeof(num), num};
    RtlIntegerToUnicodeString(i, 10, &sub);
    WDFKEY subkey;
    st = WdfRegistryOpenKey(key, &sub, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &subkey);
    // Unlike bad values inside a subkey, a subkey that cannot be opened ends the loop and fails
    // the device add, whatever its position.
    if (!NT_SUCCESS(st)) break;
    auto* cfg = (IPCR_TRANSPORT_CONFIG*)IpcrAlloc(sizeof(IPCR_TRANSPORT_CONFIG));
    bool skip = false;
    st = cfg ? ReadTransport(subkey, cfg, &skip) : STATUS_INSUFFICIENT_RESOURCES;
    WdfRegistryClose(subkey);
    if (!NT_SUCCESS(st) || skip) {
      IpcrFree(cfg);
      // With three transports, a failure of 0 or 1 is forgotten and a failure of 2 is returned.
      if (!NT_SUCCESS(st) && i + 1 < count) st = STATUS_SUCCESS;  // only the last transport's failure counts
      continue;
    }
    // Filled in before the registration, which may call InterfaceNotify at once for an interface
    // that is already there.
    cfg->device = device;
    cfg->router = router;
    ExAcquireFastMutex(&dc->lock);
    IpcrListAppend(&dc->configs, cfg);
    ExReleaseFastMutex(&dc->lock);
    st = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                        PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                        (PVOID)&GUID_IPCR_RMX_INTERFACE, WdfDriverWdmGetDriverObject(driver),
                                        InterfaceNotify, cfg, &cfg->notification);
    if (!NT_SUCCESS(st)) {
      ExAcquireFastMutex(&dc->lock);
      // Taken off the list before it is freed, or EvtDeviceCleanup would later find a dangling
      // entry.
      IpcrListUnlink(&dc->configs, cfg);
      ExReleaseFastMutex(&dc->lock);
      IpcrFree(cfg);
      if (i + 1 < count) st = STATUS_SUCCESS;
    }
  }
  WdfRegistryClose(key);
  return st;
}
