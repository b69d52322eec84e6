// Shared-memory transport: a router transport over one port of the platform's shared-memory channel driver.
#pragma once

#include "ipcrouter/ipc_router.h"
#include "platform/wdf/wdf_io.h"

#define IPCR_SMEM_PORT_NAME_SIZE 20
#define IPCR_RMX_IOCTL_OPEN_PORT 0x22003u
#define IPCR_RMX_IOCTL_NEXT_SIZE 0x22013u
#define IPCR_RMX_OPEN_RECORD_SIZE 48u
// The largest whole message the router reads when the port has no FIFO size to bound it.
#define IPCR_SMEM_MAX_MESSAGE (1024u * 1024u)

// One configured transport (registry subkey of the driver's parameters).
struct IPCR_TRANSPORT_CONFIG {
  WDFDEVICE device;
  CHAR port_name[IPCR_SMEM_PORT_NAME_SIZE];
  ULONG edge;
  ULONG flags;
  ULONG fifo_size;
  BOOLEAN remote_node_named;  // optional value RemoteNode: the node at the other end of the channel port
  ULONG remote_node;
  PVOID notification;
  ULONG transport_created;
  IPC_ROUTER* router;
  IPCR_TRANSPORT_CONFIG* prev;
  IPCR_TRANSPORT_CONFIG* next;
};

// Creates the transport, lists it and opens its channel port; none when the open failed.
IPCR_TRANSPORT* ipcr_smem_create_transport(IPC_ROUTER* r, IPCR_TRANSPORT_CONFIG* config);
extern const IPCR_TRANSPORT_OPS ipcr_smem_ops;
