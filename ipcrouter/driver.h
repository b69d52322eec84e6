// The router driver: framework driver and device, registry configuration, the kernel query interface and the
// control device "\Device\IPC" with its read, write and I/O-control protocol.
#pragma once

#include "ipcrouter/ipc_router.h"
#include "ipcrouter/ipc_transport_smem.h"
#include "ipcrouter/ipcr_socket.h"
#include "platform/wdf/wdf_io.h"

// Control-device I/O controls.
#define IOCTL_IPCR_NEXT_CONTROL_EVENT 0x122000u
#define IOCTL_IPCR_NOP 0x122004u
#define IOCTL_IPCR_LOOKUP 0x122008u
#define IOCTL_IPCR_REGISTER_SERVER 0x12200Cu
#define IOCTL_IPCR_UNREGISTER_SERVER 0x122010u
// The low two bits of a control code give the transfer method: 0x122017 & 3 is 3 (METHOD_NEITHER),
// as in the next code, while the codes above give 0 (METHOD_BUFFERED). With METHOD_NEITHER the I/O
// manager passes on the caller's pointers without copying or locking the buffers.
#define IOCTL_IPCR_WAIT_FOR_DATA 0x122017u
#define IOCTL_IPCR_WAIT_FOR_CONTROL_EVENT 0x12201Bu

#define IPCR_CONTROL_EVENT_SIZE 20u
#define IPCR_LOOKUP_REQUEST_SIZE 16u
#define IPCR_BUGCHECK_SURPRISE_REMOVAL 0x14E
#define IPCR_BUGCHECK_TAG 0x7A697063u  // 'zipc'

extern const GUID GUID_IPCR_CONTROL_DEVICE_INTERFACE;  // {58354DB3-F2A3-406A-A5FD-3EA0D99DDCDB}
extern const GUID GUID_IPCR_KERNEL_INTERFACE;          // {80932DC7-7F69-4040-9312-F9997D587C76}
extern const GUID GUID_IPCR_RMX_INTERFACE;             // {F9D15453-8335-434C-AA72-FCD925F135F3}

// The kernel query interface: 256 bytes, version 1, 28 routines.
typedef struct _IPCR_KERNEL_INTERFACE {
  INTERFACE Header;
  // `options->flags` says which option fields count: bit 0 for the priority, bit 1 for the mask,
  // so 3 supplies both.
  ULONG (*OpenPort)(IPCR_PORT** handle, ULONG port_id, IPCR_RX_ROUTINE* rx, PVOID rx_ctx, IPCR_EVENT_ROUTINE* ev,
                    PVOID ev_ctx, const IPCR_PORT_OPTIONS* options);
  ULONG (*ClosePort)(IPCR_PORT* port);
  ULONG (*SendTo)(IPCR_PORT* port, const IPCR_ADDR* dst, const void* buffer, ULONG length);
  IPCR_PACKET (*AllocPacket)();
  ULONG (*SendPacket)(IPCR_PORT* port, const IPCR_ADDR* dst, IPCR_PACKET pkt);
  ULONG (*RegisterServer)(IPCR_PORT* port, const IPCR_NAME* name);
  ULONG (*UnregisterServer)(IPCR_PORT* port, const IPCR_NAME* name);
  ULONG (*FindServers)(IPCR_PORT* port, const IPCR_NAME* name, IPCR_SERVER_INFO* array, ULONG* count, ULONG* result,
                       ULONG mask);
  ULONG (*SendResume)(IPCR_PORT* port, const IPCR_ADDR* src);
  IPCR_PACKET (*PktNew)();
  // Takes the address of the packet handle, as the reads and the free do, so the caller's head
  // pointer can change; use the updated handle afterwards.
  ULONG (*PktAppend)(IPCR_PACKET* pkt, const void* bytes, ULONG n);
  ULONG (*PktRead)(IPCR_PACKET* pkt, void* dst, ULONG n);
  ULONG (*PktRead2)(IPCR_PACKET* pkt, void* dst, ULONG n);
  VOID (*PktFree)(IPCR_PACKET* pkt);
  PVOID (*PktPeek)(IPCR_CHUNK* chunk, ULONG n);
  LONG (*FindName)(PVOID ignored, const IPCR_NAME* name, IPCR_SOCKADDR* addrs, ULONG* instances, ULONG* count,
                   ULONG flags);
  // From here on, calls name a socket by a signed id instead of an IPCR_PORT pointer, and results
  // are signed.
  LONG (*Socket)(LONG family, LONG type);
  LONG (*Connect)(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen);
  LONG (*Bind)(LONG id, const IPCR_SOCKADDR* addr, ULONG addrlen);
  LONG (*SendToSock)(LONG id, const void* buf, ULONG len, ULONG flags, const IPCR_SOCKADDR* addr, ULONG addrlen);
  LONG (*Send)(LONG id, const void* buf, ULONG len, ULONG flags);
  LONG (*RecvFrom)(LONG id, void* buf, ULONG len, ULONG flags, IPCR_SOCKADDR* addr, ULONG* addrlen);
  LONG (*Recv)(LONG id, void* buf, ULONG len, ULONG flags);
  LONG (*GetSockOpt)(LONG id, LONG level, LONG option, void* value, ULONG* size);
  LONG (*SetSockOpt)(LONG id, LONG level, LONG option, const void* value, ULONG size);
  LONG (*Poll)(IPCR_POLL_ITEM* items, ULONG count, ULONG wait_ms);
  LONG (*Close)(LONG id);
  LONG (*Shutdown)(LONG id, LONG how);
} IPCR_KERNEL_INTERFACE;
// With 8-byte pointers, the 32-byte INTERFACE header plus 28 * 8 bytes of routines makes 256.
// Callers reach routines by offset, so the order matters too: swapping two entries would pass this
// check and still break them.
static_assert(sizeof(IPCR_KERNEL_INTERFACE) == 256, "the query interface is 256 bytes");

// Device context of the router's device.
struct DEVICE_CONTEXT {
  // A fast mutex is not recursive: a thread that already holds it deadlocks on taking it again.
  FAST_MUTEX lock;
  // The list links records through their own `next` and `prev`, so a record can be in only one
  // such list at a time.
  IPCR_LIST<IPCR_TRANSPORT_CONFIG> configs;
  // Running transport receive threads have their own holds on the router, so its release routine
  // waits for the last of them, not just for the owner.
  IPC_ROUTER* router;
};

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
EVT_WDF_DRIVER_DEVICE_ADD IpcrEvtDeviceAdd;
// The router of the driver's device (none before device add).
IPC_ROUTER* IpcrDriverRouter(WDFDEVICE device);
