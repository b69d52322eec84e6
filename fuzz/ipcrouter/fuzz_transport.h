// A transport of the router's fuzz targets: listed, its link up, and every message written to it dropped.
#pragma once

#include <cstring>

#include "ipcrouter/ipc_router.h"

namespace ipcr_fuzz {

inline ULONG Open(PVOID, IPCR_TRANSPORT*, PVOID*) { return IPCR_OK; }
inline VOID Close(PVOID) {}
inline ULONG Write(PVOID, IPCR_PACKET pkt) {
  ipc_router_pkt_free(&pkt);
  return IPCR_OK;
}
inline const IPCR_TRANSPORT_OPS kOps = {Open, Close, Write};

inline IPCR_TRANSPORT* NewTransport(IPC_ROUTER* r, ULONG edge) {
  auto* t = (IPCR_TRANSPORT*)IpcrAlloc(sizeof(IPCR_TRANSPORT));
  t->name = "FUZZ";
  t->remote_node = 0xFFFFFFFFu;
  t->remote_port = IPCR_CONTROL_PORT;
  t->ops = &kOps;
  t->codec = &ipcr_codec_v1;
  t->edge = edge;
  t->priority = 2;
  t->mask = ~0ULL;
  t->router = r;
  IpcrSetLinkUp(t, true);
  ipcr_db_add_transport(r, t);
  return t;
}

inline VOID FreeCopy(PVOID base, PVOID) { ExFreePoolWithTag(base, IPCR_POOL_TAG); }

// A chunk holding a copy of exactly these bytes in a buffer of its own (a transport's read buffer), so that any read
// past them is caught.
inline IPCR_PACKET CopyChunk(const uint8_t* data, size_t n) {
  auto* buf = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, n ? n : 1, IPCR_POOL_TAG);
  if (n) std::memcpy(buf, data, n);
  return ipc_router_pkt_wrap(buf, (ULONG)n, FreeCopy, nullptr);
}

}  // namespace ipcr_fuzz
