// Shared-memory transport: opens a channel port through a framework I/O target, reads whole messages on one
// receive thread per port and writes packets as whole messages, one MDL per chunk.
#include "ipcrouter/ipc_transport_smem.h"

namespace {

struct IPCR_CHANNEL_PORT {
  WDFDEVICE device;
  CHAR port_name[IPCR_SMEM_PORT_NAME_SIZE + 1];  // zero-terminated within its 20 bytes
  ULONG edge;
  ULONG flags;
  ULONG fifo_size;
  WDFIOTARGET target;
  KEVENT data_event;
  KEVENT opened_event;
  KEVENT closed_event;
  HANDLE thread;
  HANDLE thread_id;
  IPCR_TRANSPORT* transport;
  // Cleared by the close while the receive thread may be looking at it (between reads, or while it polls), so it is
  // only ever read and written as an atomic.
  volatile UCHAR running;
  volatile UCHAR closed;
  ULONG read_failures;  // failed reads in a row of the message at the head of the channel (receive thread only)
  UCHAR sent_from_rx;  // the receive thread wrote data to the channel since it last polled (receive thread only)
};

VOID FreeChunkBuffer(PVOID base, PVOID) { ExFreePoolWithTag(base, IPCR_POOL_TAG); }

VOID FreeMdlChain(PIRP irp) {
  PMDL m = irp ? irp->MdlAddress : nullptr;
  while (m) {
    PMDL next = m->Next;
    IoFreeMdl(m);
    m = next;
  }
  if (irp) irp->MdlAddress = nullptr;
}

bool SendSync(WDFREQUEST req, WDFIOTARGET target) {
  WDF_REQUEST_SEND_OPTIONS opts;
  WDF_REQUEST_SEND_OPTIONS_INIT(&opts, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
  return WdfRequestSend(req, target, &opts) && NT_SUCCESS(WdfRequestGetStatus(req));
}

enum ReadResult { kReadDone, kReadFailed };

// One synchronous read into `room` bytes at `buf`; false when the request could not be made or sent.
bool SendRead(IPCR_CHANNEL_PORT* cp, PVOID buf, ULONG room, NTSTATUS* status, ULONG_PTR* information) {
  WDFREQUEST req;
  if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, cp->target, &req))) return false;
  WdfIoTargetFormatRequestForRead(cp->target, req, nullptr, nullptr, nullptr);
  PIRP irp = WdfRequestWdmGetIrp(req);
  bool sent = false;
  if (IoAllocateMdl(buf, room, FALSE, FALSE, irp)) {
    MmBuildMdlForNonPagedPool(irp->MdlAddress);
    WDF_REQUEST_SEND_OPTIONS opts;
    WDF_REQUEST_SEND_OPTIONS_INIT(&opts, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    sent = WdfRequestSend(req, cp->target, &opts);
    *status = WdfRequestGetStatus(req);
    *information = WdfRequestGetInformation(req);
  }
  FreeMdlChain(irp);
  WdfObjectDelete((WDFOBJECT)req);
  return sent;
}

// Reads in a row that may fail on the message at the head of the channel before it is dropped. The channel keeps a
// message it could not give, so without a bound one such message would stop the link's traffic for good.
constexpr ULONG kReadTries = 4;

// Reads the head message of n bytes into a header-sized buffer, which the channel answers by dropping the rest of it:
// the message is taken off the channel without being delivered and nothing of its size is allocated. A longer message
// must be answered with an overflow: a channel that kept it would report the same size again, so anything else counts
// as a failed read (and the caller backs off instead of asking again at once).
ReadResult Discard(IPCR_CHANNEL_PORT* cp, ULONG n) {
  UCHAR head[IPCR_HEADER_V1_SIZE];
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR got = 0;
  if (!SendRead(cp, head, sizeof(head), &status, &got)) return kReadFailed;
  bool taken = n > sizeof(head) ? status == STATUS_BUFFER_OVERFLOW : NT_SUCCESS(status) && got == n;
  return taken ? kReadDone : kReadFailed;
}

// Reads the next whole message of n bytes and hands it to the routing core. A message that cannot be genuine (larger
// than the port's FIFO or the largest message the router takes), or whose read has failed kReadTries times in a row,
// is discarded. kReadFailed: the channel could not give the message (it may still hold it).
ReadResult ReadOne(IPCR_CHANNEL_PORT* cp, ULONG n) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR got = 0;
  ULONG limit = cp->fifo_size ? cp->fifo_size : IPCR_SMEM_MAX_MESSAGE;
  if (n > limit || n > IPCR_SMEM_MAX_MESSAGE || cp->read_failures >= kReadTries) return Discard(cp, n);
  auto* buf = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, n ? n : 1, IPCR_POOL_TAG);
  if (!buf) return kReadFailed;
  if (!SendRead(cp, buf, n, &status, &got) || !NT_SUCCESS(status) || got != n) {
    ExFreePoolWithTag(buf, IPCR_POOL_TAG);
    return kReadFailed;
  }
  IPCR_PACKET pkt = n >= IPCR_HEADER_V1_SIZE ? ipc_router_pkt_wrap(buf, n, FreeChunkBuffer, nullptr) : nullptr;
  if (pkt) ipc_router_process_message(pkt, cp->transport);
  else ExFreePoolWithTag(buf, IPCR_POOL_TAG);  // shorter than a header (or no memory to wrap it): dropped
  return kReadDone;
}

// Reads every whole message the channel holds. False when a read failed: the caller backs off before trying again,
// since a channel that keeps the message it could not give would answer with the same message at once.
bool Drain(IPCR_CHANNEL_PORT* cp) {
  WDFREQUEST req;
  if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, cp->target, &req))) return false;
  bool ok = true;
  for (;;) {
    WdfIoTargetFormatRequestForInternalIoctl(cp->target, req, IPCR_RMX_IOCTL_NEXT_SIZE, nullptr, nullptr, nullptr,
                                             nullptr);
    if (!SendSync(req, cp->target)) break;
    ULONG_PTR size = WdfRequestGetInformation(req);
    if (size == 0) break;
    ok = ReadOne(cp, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (ULONG)size) == kReadDone;
    cp->read_failures = ok ? 0 : cp->read_failures + 1;
    WdfObjectDelete((WDFOBJECT)req);
    req = nullptr;
    if (!ok || !NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, cp->target, &req))) break;
  }
  if (req) WdfObjectDelete((WDFOBJECT)req);
  return ok;
}

// Back-off after failed reads: 10 ms, doubling up to 1 s.
constexpr LONGLONG kBackoffFirst = 10 * 10000LL, kBackoffMax = 1000 * 10000LL;

// Polls of the data event before the receive thread sleeps, after it wrote a data message to the channel itself (a
// routine answered or sent on it): the other end's reply usually comes within a round trip, and taking it without
// sleeping spares a sleep and a wake-up, which cost more than the rest of the message's trip. The polls are bounded
// (a thousand pause hints, tens of microseconds). A thread that only receives, or only sends control messages (flow
// control confirmations, which get no reply), never polls.
constexpr int kAnswerPolls = 1000;

void PollForAnswer(IPCR_CHANNEL_PORT* cp) {
  if (!cp->sent_from_rx) return;
  cp->sent_from_rx = 0;
  for (int i = 0; i < kAnswerPolls && !KeReadStateEvent(&cp->data_event) && ReadUCharNoFence(&cp->running); i++)
    YieldProcessor();
}

VOID ReceiveThread(PVOID context) {
  auto* cp = (IPCR_CHANNEL_PORT*)context;
  cp->thread_id = PsGetCurrentThreadId();
  IPCR_TRANSPORT* t = cp->transport;
  IPC_ROUTER* r = t->router;
  IpcrCurrentScope scope(r);
  PVOID events[3] = {&cp->data_event, &cp->opened_event, &cp->closed_event};
  KWAIT_BLOCK blocks[3];
  LONGLONG backoff = 0;
  for (;;) {
    if (!cp->closed) {
      if (Drain(cp)) backoff = 0;
      else backoff = backoff ? (backoff * 2 > kBackoffMax ? kBackoffMax : backoff * 2) : kBackoffFirst;
    }
    if (!backoff && !cp->closed) PollForAnswer(cp);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -backoff;
    NTSTATUS st = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE,
                                           backoff ? &timeout : nullptr, blocks);
    if (st == STATUS_TIMEOUT) {
      continue;  // try the failed read again
    } else if (st == STATUS_WAIT_0) {
      if (!ReadUCharNoFence(&cp->running)) break;
    } else if (st == STATUS_WAIT_0 + 1) {
      if (cp->closed) cp->closed = 0;
      if (!IpcrLinkUp(t)) {
        t->hello_sent = 1;
        if (ipc_router_send_hello(t) != IPCR_OK) t->hello_sent = 0;
      }
    } else if (st == STATUS_WAIT_0 + 2) {
      if (!cp->closed) cp->closed = 1;
      // A closed channel has thrown away what it held: the message whose reads failed is gone, and nothing is
      // read (so nothing is tried again) until it opens. The first message after that gets all its tries.
      cp->read_failures = 0;
      backoff = 0;
      if (IpcrLinkUp(t)) ipc_router_link_down(t);
    } else {
      break;
    }
  }
  HANDLE h = cp->thread;
  cp->thread = nullptr;
  ipcr_db_remove_transport(r, t);
  // A sender that took the transport before it left the list may still write through this record: the record and
  // its (closed) target go with the transport's last hold (FreeTransport), not here.
  ipcr_db_release_transport(r, t);
  if (h) ZwClose(h);
  ipc_router_release(r);
}

// The transport's last hold went: nothing can reach its channel port any more.
VOID FreeTransport(IPCR_TRANSPORT* t) {
  auto* cp = (IPCR_CHANNEL_PORT*)t->handle;
  if (cp) {
    WdfObjectDelete((WDFOBJECT)cp->target);
    ExFreePoolWithTag(cp, IPCR_POOL_TAG);
  }
  IpcrFree(t);
}

ULONG SmemOpen(PVOID config, IPCR_TRANSPORT* transport, PVOID* handle) {
  auto* cfg = (IPCR_TRANSPORT_CONFIG*)config;
  *handle = nullptr;
  auto* cp = (IPCR_CHANNEL_PORT*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IPCR_CHANNEL_PORT), IPCR_POOL_TAG);
  if (!cp) return IPCR_ERR_FAILED;
  RtlZeroMemory(cp, sizeof(*cp));
  cp->device = cfg->device;
  RtlCopyMemory(cp->port_name, cfg->port_name, IPCR_SMEM_PORT_NAME_SIZE);
  cp->edge = cfg->edge;
  cp->flags = cfg->flags;
  cp->fifo_size = cfg->fifo_size;
  cp->transport = transport;
  KeInitializeEvent(&cp->data_event, SynchronizationEvent, FALSE);
  KeInitializeEvent(&cp->opened_event, SynchronizationEvent, FALSE);
  KeInitializeEvent(&cp->closed_event, SynchronizationEvent, FALSE);

  WDFREQUEST req = nullptr;
  WDFMEMORY mem = nullptr;
  WDF_OBJECT_ATTRIBUTES attrs;
  WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
  attrs.ContextSize = sizeof(IPCR_CHANNEL_PORT*);
  bool ok = NT_SUCCESS(WdfIoTargetCreate(cfg->device, &attrs, &cp->target));
  if (ok) {
    *(IPCR_CHANNEL_PORT**)WdfObjectGetContext((WDFOBJECT)cp->target) = cp;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\RMX");
    WDF_IO_TARGET_OPEN_PARAMS params;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &name, 0x1F0000);
    params.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    params.CreateDisposition = FILE_OPEN;
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    ok = NT_SUCCESS(WdfIoTargetOpen(cp->target, &params));
  }
  PUCHAR rec = nullptr;
  if (ok) ok = NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, cp->target, &req));
  if (ok)
    ok = NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, IPCR_POOL_TAG,
                                    IPCR_RMX_OPEN_RECORD_SIZE, &mem, (PVOID*)&rec));
  if (ok) {
    RtlZeroMemory(rec, IPCR_RMX_OPEN_RECORD_SIZE);
    PVOID ptrs[4] = {cp->port_name, &cp->data_event, &cp->opened_event, &cp->closed_event};
    RtlCopyMemory(rec + 0, &ptrs[0], 8);
    IpcrPutLe32(rec + 8, cp->edge);
    IpcrPutLe32(rec + 12, cp->flags | 9);
    IpcrPutLe32(rec + 16, cp->fifo_size);
    RtlCopyMemory(rec + 24, &ptrs[1], 8);
    RtlCopyMemory(rec + 32, &ptrs[2], 8);
    RtlCopyMemory(rec + 40, &ptrs[3], 8);
    ok = NT_SUCCESS(WdfIoTargetFormatRequestForInternalIoctl(cp->target, req, IPCR_RMX_IOCTL_OPEN_PORT, mem, nullptr,
                                                            nullptr, nullptr)) &&
         SendSync(req, cp->target);
  }
  if (mem) WdfObjectDelete((WDFOBJECT)mem);
  if (req) WdfObjectDelete((WDFOBJECT)req);
  if (ok) {
    cp->running = 1;
    *handle = cp;  // the receive thread may answer a Hello at once
    IPC_ROUTER* r = transport->router;
    ipc_router_hold(r);
    ok = NT_SUCCESS(PsCreateSystemThread(&cp->thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReceiveThread, cp));
    if (!ok) {
      cp->running = 0;
      *handle = nullptr;
      ipc_router_release(r);
    }
  }
  if (!ok) {
    if (cp->target) WdfObjectDelete((WDFOBJECT)cp->target);
    ExFreePoolWithTag(cp, IPCR_POOL_TAG);
    return IPCR_ERR_FAILED;
  }
  return IPCR_OK;
}

VOID SmemClose(PVOID handle) {
  auto* cp = (IPCR_CHANNEL_PORT*)handle;
  if (!cp) return;
  WdfIoTargetClose(cp->target);
  WriteUCharNoFence(&cp->running, 0);
  KeSetEvent(&cp->data_event, 0, FALSE);  // the receive thread ends and frees the record
}

// Whether an encoded message (version-1 header: the type is the second word) carries data for a port.
bool IsDataMessage(IPCR_PACKET pkt) {
  if (!pkt || pkt->data_len < 8) return false;
  ULONG type = IpcrGetLe32(pkt->data + 4);
  return type == IPCR_MSG_DATA || type == IPCR_MSG_NAME_DATA;
}

// 0: the channel took the message and the packet is freed. Otherwise the packet stays the caller's (it frees it).
// The write waits for the channel's answer, so that a message the channel refuses (one larger than the receiving
// end's FIFO, say) is reported to the sender and not counted as sent. The channel answers at once, taking or refusing
// the message, and never waits for the other end to read it; writers hold the announcement lock meanwhile (Hello,
// server announcements), which is safe only because no answer waits on a receive thread.
ULONG SmemWrite(PVOID handle, IPCR_PACKET pkt) {
  auto* cp = (IPCR_CHANNEL_PORT*)handle;
  if (!cp) return IPCR_ERR_ARG;
  WDFREQUEST req;
  if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, cp->target, &req))) return IPCR_ERR_NOMEM;
  WdfIoTargetFormatRequestForWrite(cp->target, req, nullptr, nullptr, nullptr);
  PIRP irp = WdfRequestWdmGetIrp(req);
  bool first = true;
  for (IPCR_CHUNK* c = pkt; c; c = c->next) {
    PMDL m = IoAllocateMdl(c->data, c->data_len, first ? FALSE : TRUE, FALSE, irp);
    if (!m) {
      FreeMdlChain(irp);
      WdfObjectDelete((WDFOBJECT)req);
      return IPCR_ERR_NOMEM;
    }
    MmBuildMdlForNonPagedPool(m);
    first = false;
  }
  bool written = SendSync(req, cp->target);
  if (written && PsGetCurrentThreadId() == cp->thread_id && IsDataMessage(pkt)) cp->sent_from_rx = 1;
  FreeMdlChain(irp);
  WdfObjectDelete((WDFOBJECT)req);
  if (!written) return IPCR_ERR_FAILED;
  ipc_router_pkt_free(&pkt);
  return IPCR_OK;
}

}  // namespace

const IPCR_TRANSPORT_OPS ipcr_smem_ops = {SmemOpen, SmemClose, SmemWrite};

IPCR_TRANSPORT* ipcr_smem_create_transport(IPC_ROUTER* r, IPCR_TRANSPORT_CONFIG* config) {
  auto* t = (IPCR_TRANSPORT*)IpcrAlloc(sizeof(IPCR_TRANSPORT));
  if (!t) return nullptr;
  t->name = "RMX";
  t->remote_node = 0xFFFFFFFFu;
  t->remote_port = IPCR_CONTROL_PORT;
  t->ops = &ipcr_smem_ops;
  t->codec = &ipcr_codec_v1;
  // The registry's Edge goes to the channel driver in the open record; the router's own edge mask is 1 for every
  // transport, so a node never relays between its channel ports.
  t->edge = 1;
  t->priority = 2;
  t->mask = ~0ULL;
  t->router = r;
  t->node_named = config->remote_node_named;
  t->named_node = config->remote_node;
  t->free_routine = FreeTransport;
  if (ipcr_db_add_transport(r, t) != IPCR_OK) {
    IpcrFree(t);
    return nullptr;
  }
  if (t->ops->open(config, t, &t->handle) != IPCR_OK) {
    ipcr_db_remove_transport(r, t);
    IpcrFree(t);
    return nullptr;
  }
  return t;
}
