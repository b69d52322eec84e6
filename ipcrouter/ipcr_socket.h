// Kernel socket interface of the IPC router: socket-style calls for kernel clients over router ports.
#pragma once

#include "ipcrouter/ipc_router.h"

#define IPCR_AF 27
#define IPCR_ADDR_PORT 0
#define IPCR_ADDR_NAME 1
#define IPCR_SOCKADDR_SIZE 44
#define IPCR_SOCK_CONTROL_TYPE 0xFFFF0000u

// Socket address, 44 bytes, shared with the user-mode library.
typedef struct _IPCR_SOCKADDR {
  USHORT family;  // 27
  USHORT reserved0;
  UCHAR type;  // 0 port address, 1 name address
  UCHAR reserved1[3];
  ULONG node;  // or service
  ULONG port;  // or instance
  UCHAR reserved2[28];
} IPCR_SOCKADDR;
static_assert(sizeof(IPCR_SOCKADDR) == IPCR_SOCKADDR_SIZE, "socket address is 44 bytes");

// Error numbers.
#define IPCR_ENOSOCK (-1)
#define IPCR_ENOPORT (-2)
#define IPCR_ENOTCONN (-3)
#define IPCR_EFAIL (-4)
#define IPCR_EINVAL (-5)
#define IPCR_EISCONN (-6)
#define IPCR_ETOOBIG (-7)
#define IPCR_ENOMEM (-9)
#define IPCR_ENAMETYPE (-11)
#define IPCR_EWOULDBLOCK (-12)
#define IPCR_EAFNOSUPPORT (-14)
#define IPCR_EUNSUPPORTED (-15)
#define IPCR_ETIMEDOUT (-16)
#define IPCR_EDESTUNKNOWN (-17)
#define IPCR_EEMPTY (-19)

// Poll events.
#define IPCR_POLLIN 1
#define IPCR_POLLOUT 2
#define IPCR_POLLHUP 4
#define IPCR_POLLNVAL 8

// recvfrom flags (kernel): bit 0 peek, bit 1 do not wait, bit 2 allow truncation.
#define IPCR_MSG_PEEK 1
#define IPCR_MSG_DONTWAIT 2
#define IPCR_MSG_TRUNC 4

typedef struct _IPCR_POLL_ITEM {
  LONG id;
  ULONG events;
  ULONG revents;
} IPCR_POLL_ITEM;

// Set up and tear down the socket layer of a router.
ULONG ipcr_socket_layer_init(IPC_ROUTER* r);
VOID ipcr_socket_layer_free(IPC_ROUTER* r);

LONG ipcr_socket(LONG family, LONG type);
LONG ipcr_connect(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen);
LONG ipcr_bind(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen);
LONG ipcr_sendto(LONG id, const void* buf, ULONG len, ULONG flags, const IPCR_SOCKADDR* addr, ULONG addrlen);
LONG ipcr_send(LONG id, const void* buf, ULONG len, ULONG flags);
LONG ipcr_recvfrom(LONG id, void* buf, ULONG len, ULONG flags, IPCR_SOCKADDR* addr, ULONG* addrlen);
LONG ipcr_recv(LONG id, void* buf, ULONG len, ULONG flags);
LONG ipcr_getsockopt(LONG id, LONG level, LONG option, void* value, ULONG* size);
LONG ipcr_setsockopt(LONG id, LONG level, LONG option, const void* value, ULONG size);
LONG ipcr_poll(IPCR_POLL_ITEM* items, ULONG count, ULONG wait_ms);
LONG ipcr_close(LONG id);
LONG ipcr_shutdown(LONG id, LONG how);
LONG ipcr_find_name_kernel(PVOID ignored, const IPCR_NAME* name, IPCR_SOCKADDR* addrs, ULONG* instances, ULONG* count,
                           ULONG flags);
