// The IPC socket library: socket calls over the IPC router's control device "\\.\IPC". Each socket is one open
// handle of the device, so one router port. Calls return negative error numbers.
#pragma once

#include "platform/user/win32.h"

#define AF_IPC_ROUTER 27
#define IPCR_ADDR_PORT 0
#define IPCR_ADDR_NAME 1
#define ZSOCK_SOCKADDR_SIZE 44

// Socket address of family 27: a port address {node, port} or a name address {service, instance}.
typedef struct _zsockaddr_ipcr {
  USHORT family;
  USHORT reserved0;
  UCHAR type;
  UCHAR reserved1[3];
  ULONG node;  // or service
  ULONG port;  // or instance
  UCHAR reserved2[28];
} zsockaddr_ipcr;
static_assert(sizeof(zsockaddr_ipcr) == ZSOCK_SOCKADDR_SIZE, "the socket address is 44 bytes");

typedef struct _zipcr_name {
  ULONG service;
  ULONG instance;
} zipcr_name;

typedef struct _zpollitem {
  LONG id;
  SHORT events;
  SHORT revents;
} zpollitem;

// Error numbers.
#define ZE_NOSOCK (-1)
#define ZE_PEERGONE (-2)
#define ZE_NOTCONN (-3)
#define ZE_DEVICE (-4)
#define ZE_INVAL (-5)
#define ZE_ISCONN (-6)
#define ZE_TOOBIG (-7)
#define ZE_NOMEM (-9)
#define ZE_NAMETYPE (-11)
#define ZE_WOULDBLOCK (-12)
#define ZE_FAMILY (-14)
#define ZE_UNSUPPORTED (-15)
#define ZE_TIMEDOUT (-16)

// Receive flags. Bit 2 refuses truncation here (the kernel's socket calls use it the other way round).
#define ZRECV_PEEK 0x1
#define ZMSG_DONTWAIT 0x2
#define ZRECV_NO_TRUNCATE 0x4

#define ZPOLLIN 1
#define ZPOLLOUT 2
#define ZPOLLHUP 4
#define ZPOLLNVAL 8

#define ZSOCK_CONTROL_TYPE 0xFFFF0000u

extern "C" {
LONG zsocket(LONG family, LONG type);
LONG zbind(LONG id, const zsockaddr_ipcr* addr, ULONG addrlen);
LONG zconnect(LONG id, const zsockaddr_ipcr* addr, ULONG addrlen);
LONG zsendto(LONG id, const void* buf, ULONG len, ULONG flags, const zsockaddr_ipcr* addr, ULONG addrlen);
LONG zsend(LONG id, const void* buf, ULONG len, ULONG flags);
LONG zrecvfrom(LONG id, void* buf, ULONG len, ULONG flags, zsockaddr_ipcr* addr, ULONG* addrlen);
LONG zrecv(LONG id, void* buf, ULONG len, ULONG flags);
LONG zpoll(zpollitem* items, ULONG count, DWORD wait_ms);
LONG zclose(LONG id);
LONG zgetsockopt(LONG id, LONG level, LONG option, void* value, ULONG* size);
LONG zsetsockopt(LONG id, LONG level, LONG option, const void* value, ULONG size);
LONG ipcr_find_name(LONG id, const zipcr_name* name, zsockaddr_ipcr* addrs, PVOID ignored, ULONG* count,
                    ULONG flags);
VOID ipcr_freeaddrinfo(PVOID p);
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
}

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1

// Control-device I/O controls.
#define ZIOCTL_NEXT_CONTROL_EVENT 0x122000u
#define ZIOCTL_LOOKUP 0x122008u
#define ZIOCTL_REGISTER_SERVER 0x12200Cu
#define ZIOCTL_WAIT_FOR_DATA 0x122017u
#define ZIOCTL_WAIT_FOR_CONTROL_EVENT 0x12201Bu
