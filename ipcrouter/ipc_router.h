// IPC router: packets, wire header, routing core, database of nodes, ports, servers and transports.
//
// Conventions of the router: plain structures, doubly linked lists kept as {first, last, count}, every allocation
// with the pool tag "IPCR", results as the router's result codes (IPCR_*), logging to the kernel debugger.
//
// One image holds one router. The simulated world runs several nodes in one process, so the router's state is one
// record (IPC_ROUTER) and each thread works for one router at a time (IpcrCurrent); threads the router starts
// (transport receive threads) and every call that carries a port handle or a transport select it themselves.
#pragma once

#include <cstring>

#include "platform/kernel/kernel.h"

#define IPCR_POOL_TAG VK_TAG('I', 'P', 'C', 'R')

// Result codes of the core and the database.
#define IPCR_OK 0
#define IPCR_ERR_FAILED 1       // transport missing or refused, entry not found, no receive routine
#define IPCR_ERR_ARG 2          // bad argument; a forward back over the incoming edge
#define IPCR_ERR_WAIT 3         // internal: flow-control limit reached
#define IPCR_ERR_OPTHDR 4       // malformed optional header
#define IPCR_ERR_NOMEM 5        // out of memory; packet shorter than the header
#define IPCR_ERR_NO_TRANSPORT 6 // no transport reaches the node
#define IPCR_ERR_NO_ROUTE 7     // node or transport unknown; server entry already present
#define IPCR_ERR_EXISTS 8       // entry exists; the send would block
#define IPCR_ERR_PERM 10        // refused by a permission check
#define IPCR_ERR_NO_PORT 11     // no such port

// Message types.
#define IPCR_MSG_INVALID 0
#define IPCR_MSG_DATA 1
#define IPCR_MSG_HELLO 2
#define IPCR_MSG_BYE 3
#define IPCR_MSG_NEW_SERVER 4
#define IPCR_MSG_REM_SERVER 5
#define IPCR_MSG_REM_CLIENT 6
#define IPCR_MSG_RESUME_TX 7
#define IPCR_MSG_NAME_DATA 8

// Port events.
#define IPCR_EVENT_NEW_SERVER 1
#define IPCR_EVENT_REMOVE_SERVER 2
#define IPCR_EVENT_REMOVE_CLIENT 3
#define IPCR_EVENT_RESUME_TX 4
#define IPCR_EVENT_PORT_FREED 5

#define IPCR_CONTROL_PORT 0xFFFFFFFEu
#define IPCR_CONTROL_PAYLOAD_SIZE 20u
#define IPCR_HEADER_V1_SIZE 32u
#define IPCR_CHUNK_MARKER 0xDEADBEEFu
#define IPCR_FLOW_LIMIT 5u
#define IPCR_DEFAULT_PRIORITY 2u
#define IPCR_TRACE_ENTRIES 256u
#define IPCR_NODE_BUCKETS 4u
#define IPCR_PORT_BUCKETS 32u
#define IPCR_SERVER_BUCKETS 32u
// Each node's ports are also indexed by a seeded mix of the port id, so that ids another node picks cannot line its
// ports up in one chain: the buckets above keep the listing order, the index serves lookups.
#define IPCR_PORT_INDEX_SLOTS 256u
// What other nodes may make the router keep: they name any node as a source and announce any server, so the records
// made for them are bounded (beyond, refused as out of memory, counted and logged). The local node is not bounded.
#define IPCR_MAX_NODES 64u
#define IPCR_MAX_PORTS_PER_REMOTE_NODE 1024u
#define IPCR_MAX_SERVERS_PER_REMOTE_NODE 1024u

struct IPC_ROUTER;
struct IPCR_TRANSPORT;
struct IPCR_PORT;

// ----- Lists {first, last, count} -------------------------------------------------------------------------------
template <class T>
struct IPCR_LIST {
  T* first;
  T* last;
  ULONG count;
};
template <class T>
inline void IpcrListAppend(IPCR_LIST<T>* l, T* e) {
  e->next = nullptr;
  e->prev = l->last;
  if (l->last) l->last->next = e; else l->first = e;
  l->last = e;
  l->count++;
}
template <class T>
inline void IpcrListPrepend(IPCR_LIST<T>* l, T* e) {
  e->prev = nullptr;
  e->next = l->first;
  if (l->first) l->first->prev = e; else l->last = e;
  l->first = e;
  l->count++;
}
template <class T>
inline void IpcrListUnlink(IPCR_LIST<T>* l, T* e) {
  if (e->prev) e->prev->next = e->next; else l->first = e->next;
  if (e->next) e->next->prev = e->prev; else l->last = e->prev;
  e->prev = e->next = nullptr;
  l->count--;
}
template <class T>
inline T* IpcrListPopFirst(IPCR_LIST<T>* l) {
  T* e = l->first;
  if (e) IpcrListUnlink(l, e);
  return e;
}

// ----- Addresses and names -----------------------------------------------------------------------------------
typedef struct _IPCR_ADDR {
  ULONG node;
  ULONG port;
} IPCR_ADDR;
typedef struct _IPCR_NAME {
  ULONG service;
  ULONG instance;
} IPCR_NAME;
inline bool IpcrAddrEqual(const IPCR_ADDR& a, const IPCR_ADDR& b) { return a.node == b.node && a.port == b.port; }

// ----- Packets ---------------------------------------------------------------------------------------------------
typedef VOID IPCR_CHUNK_RELEASE(PVOID base, PVOID arg);
typedef struct _IPCR_CHUNK {
  struct _IPCR_CHUNK* next;
  ULONG data_len;
  PUCHAR data;
  PUCHAR base;
  ULONG capacity;  // bytes from data to the end of the buffer
  IPCR_CHUNK_RELEASE* release;
  PVOID release_arg;
  ULONG marker;
} IPCR_CHUNK, *IPCR_PACKET;

IPCR_PACKET ipc_router_pkt_new();
IPCR_PACKET ipc_router_pkt_new_with_header_room();
ULONG ipc_router_pkt_append(IPCR_PACKET* pkt, const void* bytes, ULONG n);
ULONG ipc_router_pkt_prepend(IPCR_PACKET* pkt, const void* bytes, ULONG n);
ULONG ipc_router_pkt_read(IPCR_PACKET* pkt, void* dst, ULONG n);
PVOID ipc_router_pkt_peek(IPCR_CHUNK* chunk, ULONG n);
IPCR_PACKET ipc_router_pkt_linearize(IPCR_PACKET pkt);
VOID ipc_router_pkt_free(IPCR_PACKET* pkt);
ULONG ipc_router_pkt_length(IPCR_PACKET pkt);
// Wraps a buffer owned by somebody else as a one-chunk packet; `release` runs when the chunk is freed.
IPCR_PACKET ipc_router_pkt_wrap(PUCHAR buffer, ULONG length, IPCR_CHUNK_RELEASE* release, PVOID arg);
// Chunks freed whose marker was not alive (corruption count).
LONG ipc_router_pkt_bad_markers();

// ----- Wire header -------------------------------------------------------------------------------------------
typedef struct _IPCR_HEADER {
  ULONG version;
  ULONG type;
  ULONG src_node;
  ULONG src_port;
  ULONG confirm_rx;
  ULONG size;
  ULONG dst_node;
  ULONG dst_port;
} IPCR_HEADER;

typedef struct _IPCR_CODEC {
  ULONG (*encode)(const IPCR_HEADER* hdr, IPCR_PACKET* pkt);
  ULONG (*decode)(IPCR_HEADER* hdr, IPCR_PACKET* pkt);
} IPCR_CODEC;
extern const IPCR_CODEC ipcr_codec_v1;
// Version 3: 16 bytes with 16-bit addresses, and optional headers (a type-8 destination beyond 16 bits).
extern const IPCR_CODEC ipcr_codec_v3;
#define IPCR_HEADER_V3_SIZE 16u
ULONG ipcr_header_v3_encode(const IPCR_HEADER* hdr, IPCR_PACKET* pkt);
ULONG ipcr_header_v3_decode(IPCR_HEADER* hdr, IPCR_PACKET* pkt);
ULONG ipcr_header_v1_encode(const IPCR_HEADER* hdr, IPCR_PACKET* pkt);
ULONG ipcr_header_v1_decode(IPCR_HEADER* hdr, IPCR_PACKET* pkt);

// ----- Transports --------------------------------------------------------------------------------------------
typedef struct _IPCR_TRANSPORT_OPS {
  ULONG (*open)(PVOID config, IPCR_TRANSPORT* transport, PVOID* handle);
  VOID (*close)(PVOID handle);
  // 0: accepted, the packet belongs to the transport. Otherwise the packet stays the caller's.
  ULONG (*write)(PVOID handle, IPCR_PACKET pkt);
} IPCR_TRANSPORT_OPS;

struct IPCR_TRANSPORT {
  const char* name;
  LONG refcount;  // under the transports lock; 0 while only the transport list holds it
  ULONG remote_node;       // 0xFFFFFFFF until the first Hello
  ULONG remote_port;       // the remote control port
  const IPCR_TRANSPORT_OPS* ops;
  const IPCR_CODEC* codec;
  ULONG edge;
  ULONG priority;
  ULONG64 mask;
  PVOID handle;
  volatile UCHAR link_up;     // written by the transport's receive thread, read by every sender: see IpcrLinkUp
  volatile UCHAR hello_sent;
  IPC_ROUTER* router;
  VOID (*free_routine)(IPCR_TRANSPORT* transport);  // frees the record (null: pool free)
  // The node the configuration names as the one at the other end (when named): such a link is that node's own even
  // while another link to the node is up.
  BOOLEAN node_named;
  ULONG named_node;
};

inline bool IpcrLinkUp(const IPCR_TRANSPORT* t) { return __atomic_load_n(&t->link_up, __ATOMIC_ACQUIRE) != 0; }
inline VOID IpcrSetLinkUp(IPCR_TRANSPORT* t, bool up) {
  __atomic_store_n(&t->link_up, (UCHAR)(up ? 1 : 0), __ATOMIC_RELEASE);
}
inline ULONG IpcrRemoteNode(const IPCR_TRANSPORT* t) { return __atomic_load_n(&t->remote_node, __ATOMIC_ACQUIRE); }

// ----- Ports -------------------------------------------------------------------------------------------------
typedef VOID IPCR_RX_ROUTINE(IPCR_PORT* port, PVOID ctx, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size,
                             ULONG confirm_rx);
typedef VOID IPCR_EVENT_ROUTINE(IPCR_PORT* port, PVOID ctx, ULONG event, const ULONG* data /* 4 words */);

typedef struct _IPCR_PORT_OPTIONS {
  ULONG flags;  // bit 0 priority valid, bit 1 mask valid
  ULONG priority;
  ULONG64 mask;
} IPCR_PORT_OPTIONS;

struct IPCR_WAITER {
  ULONG node;
  ULONG port;
  IPCR_WAITER* next;
  IPCR_WAITER* prev;
};

struct IPCR_PORT {
  IPCR_ADDR addr;
  ULONG port_id;
  ULONG priority;
  ULONG64 mask;
  IPCR_RX_ROUTINE* rx;
  PVOID rx_ctx;
  IPCR_EVENT_ROUTINE* ev;
  PVOID ev_ctx;
  IPCR_TRANSPORT* transport;  // none for a local port
  FAST_MUTEX flow_lock;
  ULONG flow_limit;
  ULONG flow_count;
  ULONG flow_refusals;
  IPCR_LIST<IPCR_WAITER> flow_waiters;
  FAST_MUTEX route_lock;
  IPCR_TRANSPORT* route_transport;
  ULONG route_state;
  IPCR_PORT* self;
  LONG refs;  // under the ports lock; 0 while only the database holds the record
  IPC_ROUTER* router;
  IPCR_PORT* prev;
  IPCR_PORT* next;
  IPCR_PORT* index_next;  // the node's index slot chain
};

struct IPCR_NODE {
  ULONG node_id;
  IPCR_TRANSPORT* transport;
  ULONG port_count;
  IPCR_LIST<IPCR_PORT> ports[IPCR_PORT_BUCKETS];
  IPCR_PORT* index[IPCR_PORT_INDEX_SLOTS];
  IPCR_NODE* prev;
  IPCR_NODE* next;
};

// Server entries are also indexed by keys mixed with a seed, so that names another node picks cannot line them up in
// one chain: by the whole entry (adds and removals), by name (lookups under the full mask), by service and the
// instance's low 8 bits, as the lookup of the control device compares them (lookups whose mask keeps those bits),
// by service (lookups under any other mask), and by address (the servers of a port that goes away). A slot's chain
// holds one entry per key, the key's first in listing order; the key's other entries follow it in that order (a
// port's entries span buckets, so a listing by address is sorted into listing order after). A lookup looks at the
// keys that share its slot, then only at entries of its own key.
enum {
  IPCR_SERVER_BY_ENTRY,
  IPCR_SERVER_BY_NAME,
  IPCR_SERVER_BY_LOW_NAME,
  IPCR_SERVER_BY_SERVICE,
  IPCR_SERVER_BY_ADDRESS,
  IPCR_SERVER_INDEXES
};
#define IPCR_INSTANCE_COMPARED 0xFFu
struct IPCR_SERVER;
struct IPCR_SERVER_LINK {
  IPCR_SERVER* prev;    // the slot's chain (a key's first entry only)
  IPCR_SERVER* next;
  IPCR_SERVER* before;  // entries of the same key
  IPCR_SERVER* after;
  IPCR_SERVER* last;    // the key's last entry (a key's first entry only)
};

struct IPCR_SERVER {
  IPCR_NAME name;
  IPCR_ADDR addr;
  IPCR_TRANSPORT* transport;
  IPCR_SERVER* prev;
  IPCR_SERVER* next;
  LONG64 order;  // the entry's place in its bucket: entries put first draw ever lower numbers, the others ever higher
  IPCR_SERVER_LINK chain[IPCR_SERVER_INDEXES];
};

// Servers a remote node has in the table (under the servers lock).
struct IPCR_NODE_SERVERS {
  ULONG node_id;
  ULONG count;
  IPCR_NODE_SERVERS* prev;
  IPCR_NODE_SERVERS* next;
};

struct IPCR_TRANSPORT_ENTRY {
  IPCR_TRANSPORT* transport;
  IPCR_TRANSPORT_ENTRY* prev;
  IPCR_TRANSPORT_ENTRY* next;
};

// Listing entries handed to callers (freed with ipcr_db_free_listing).
struct IPCR_LISTING {
  IPCR_ADDR addr;
  IPCR_NAME name;
  ULONG node_id;
  IPCR_TRANSPORT* transport;  // server listings: learned over (none: local)
  IPCR_PORT* port;            // held records (local-port notification)
  LONG64 order;               // server listings by address: the entry's place in its bucket
  IPCR_LISTING* prev;
  IPCR_LISTING* next;
};

typedef struct _IPCR_TRACE_ENTRY {
  UCHAR direction;  // 1 sent, 2 received
  UCHAR type;
  USHORT a, b, c, d;
  ULONG value;
  PVOID thread;
  LONGLONG time;
} IPCR_TRACE_ENTRY;

struct IPCR_SOCKET_LAYER;

struct IPC_ROUTER {
  ULONG local_node;
  // database
  FAST_MUTEX ports_lock;
  FAST_MUTEX transports_lock;
  FAST_MUTEX servers_lock;
  IPCR_LIST<IPCR_NODE> nodes[IPCR_NODE_BUCKETS];
  IPCR_LIST<IPCR_SERVER> servers[IPCR_SERVER_BUCKETS];
  IPCR_LIST<IPCR_NODE_SERVERS> remote_servers;
  IPCR_LIST<IPCR_TRANSPORT_ENTRY> transports;
  ULONG node_count;       // under the ports lock
  ULONG records_refused[3];  // node, port and server records refused by the bounds (atomic)
  LONG cleared;              // set (atomic) once the router stopped: the tables take no new port or server record
  ULONG index_seed;          // drawn at start
  ULONG64 port_probes;       // under the ports lock: port records a lookup looked at, in all
  // Under the servers lock: the server index (IPCR_SERVER_INDEXES tables of server_slots chains, one block; made
  // with the first server, freed with the last), the entries it holds, and the entries an add, a removal or a lookup
  // looked at, in all.
  IPCR_SERVER** server_index;
  ULONG server_slots;
  ULONG server_count;
  ULONG64 server_probes;
  LONG64 server_front, server_back;  // the last orders drawn for entries put first and last in their buckets
  // core
  FAST_MUTEX port_id_lock;
  USHORT last_port_id;
  FAST_MUTEX announce_lock;
  KEVENT trace_lock;  // a synchronization event used as a lock
  ULONG trace_index;
  BOOLEAN trace_ready;
  IPCR_TRACE_ENTRY trace[IPCR_TRACE_ENTRIES];
  // kernel socket layer
  IPCR_SOCKET_LAYER* sockets;
  // Holds on the router: one for its owner, one per running transport receive thread (they touch the router
  // until they end). The last one to let go runs release_routine.
  volatile LONG holds;
  VOID (*release_routine)(IPC_ROUTER* router);
};

// ----- The router instance of the calling thread -----------------------------------------------------------
// The thread's router, or else the image's router (the one its device created).
IPC_ROUTER* IpcrCurrent();
IPC_ROUTER* IpcrSetCurrent(IPC_ROUTER* router);  // returns the previous one
VOID IpcrSetImageRouter(IPC_ROUTER* router);
VOID IpcrForgetImageRouter(IPC_ROUTER* router);  // clears it when it is this one
struct IpcrCurrentScope {
  IPC_ROUTER* previous;
  explicit IpcrCurrentScope(IPC_ROUTER* r) : previous(IpcrSetCurrent(r)) {}
  ~IpcrCurrentScope() { IpcrSetCurrent(previous); }
  IpcrCurrentScope(const IpcrCurrentScope&) = delete;
  IpcrCurrentScope& operator=(const IpcrCurrentScope&) = delete;
};

// ----- Logging -----------------------------------------------------------------------------------------------
VOID IpcrRuntimeError(const char* unit, ULONG line);
// Error lines: "%s: %d." (unit, line) begins every format.
#define IPCR_ERROR(unit, fmt, ...)                                                                      \
  do {                                                                                                  \
    IpcrRuntimeError((unit), __LINE__);                                                                 \
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, fmt, (unit), __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define IPCR_TRACE(fmt, ...) DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, fmt __VA_OPT__(, ) __VA_ARGS__)

inline VOID IpcrPutLe32(PUCHAR p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
  p[2] = (UCHAR)(v >> 16);
  p[3] = (UCHAR)(v >> 24);
}
inline ULONG IpcrGetLe32(const UCHAR* p) {
  return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

PVOID IpcrAlloc(SIZE_T size);  // zeroed, tag "IPCR"
VOID IpcrFree(PVOID p);

// ----- Database ------------------------------------------------------------------------------------------------
VOID ipcr_db_init(IPC_ROUTER* r);
IPCR_PORT* ipcr_db_find_port(IPC_ROUTER* r, const IPCR_ADDR* addr);
VOID ipcr_db_release_port(IPC_ROUTER* r, IPCR_PORT* port);
ULONG ipcr_db_find_or_create_port(IPC_ROUTER* r, const IPCR_ADDR* addr, IPCR_TRANSPORT* transport, IPCR_PORT** handle,
                                  IPCR_RX_ROUTINE* rx, PVOID rx_ctx, IPCR_EVENT_ROUTINE* ev, PVOID ev_ctx,
                                  ULONG priority, ULONG64 mask, ULONG route_state);
ULONG ipcr_db_remove_port(IPC_ROUTER* r, const IPCR_ADDR* addr);
ULONG64 ipcr_db_port_mask(IPC_ROUTER* r, const IPCR_ADDR* addr);
// transport null: every port.
ULONG ipcr_db_list_ports(IPC_ROUTER* r, IPCR_TRANSPORT* transport, BOOLEAN all, IPCR_LIST<IPCR_LISTING>* out);
IPCR_TRANSPORT* ipcr_db_node_transport(IPC_ROUTER* r, ULONG node_id);
BOOLEAN ipcr_db_node_known(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT** transport);
// A listed transport other than `except` whose link is up to that node itself (and, when `named_only`, that the
// configuration names as the node's), or none.
IPCR_TRANSPORT* ipcr_db_direct_transport(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT* except,
                                         BOOLEAN named_only = FALSE);
// The node is reached over `transport` from now on: its node record, its remote port records and the servers
// learned of it move there.
VOID ipcr_db_rehome_node(IPC_ROUTER* r, ULONG node_id, IPCR_TRANSPORT* transport);
ULONG ipcr_db_delete_node(IPC_ROUTER* r, ULONG node_id);
ULONG ipcr_db_list_nodes(IPC_ROUTER* r, IPCR_TRANSPORT* transport, BOOLEAN all, IPCR_LIST<IPCR_LISTING>* out);
VOID ipcr_db_clear(IPC_ROUTER* r);
ULONG ipcr_db_add_server(IPC_ROUTER* r, const IPCR_ADDR* addr, const IPCR_NAME* name, IPCR_TRANSPORT* transport);
ULONG ipcr_db_remove_server(IPC_ROUTER* r, const IPCR_NAME* name, const IPCR_ADDR* addr);
#define IPCR_LIST_BY_ADDRESS 2
#define IPCR_LIST_BY_TRANSPORT 3
#define IPCR_LIST_BY_NAME 4
#define IPCR_LIST_ALL 5
ULONG ipcr_db_list_servers(IPC_ROUTER* r, ULONG kind, const IPCR_ADDR* addr, IPCR_TRANSPORT* transport,
                           const IPCR_NAME* name, ULONG mask, IPCR_LIST<IPCR_LISTING>* out);
VOID ipcr_db_free_listing(IPCR_LIST<IPCR_LISTING>* list);
ULONG ipcr_db_add_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t);
ULONG ipcr_db_remove_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t);
ULONG ipcr_db_take_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t);
VOID ipcr_db_release_transport(IPC_ROUTER* r, IPCR_TRANSPORT* t);
// Snapshot of the listed transports (array freed with IpcrFree); count out.
IPCR_TRANSPORT** ipcr_db_snapshot_transports(IPC_ROUTER* r, ULONG* count);
VOID ipcr_db_notify_local_ports(IPC_ROUTER* r, ULONG event, const ULONG* data, const IPCR_ADDR* subject);

// ----- Core ----------------------------------------------------------------------------------------------------
ULONG ipc_router_start(IPC_ROUTER* r, ULONG local_node);
VOID ipc_router_stop(IPC_ROUTER* r);
VOID ipc_router_hold(IPC_ROUTER* r);
VOID ipc_router_release(IPC_ROUTER* r);

ULONG ipc_router_open_port(IPCR_PORT** handle, ULONG port_id, IPCR_RX_ROUTINE* rx, PVOID rx_ctx,
                           IPCR_EVENT_ROUTINE* ev, PVOID ev_ctx, const IPCR_PORT_OPTIONS* options);
ULONG ipc_router_close_port(IPCR_PORT* port);
ULONG ipc_router_send_to(IPCR_PORT* port, const IPCR_ADDR* dst, const void* buffer, ULONG length);
ULONG ipc_router_send_pkt(IPCR_PORT* port, const IPCR_ADDR* dst, IPCR_PACKET pkt);
ULONG ipc_router_register_server(IPCR_PORT* port, const IPCR_NAME* name);
ULONG ipc_router_unregister_server(IPCR_PORT* port, const IPCR_NAME* name);
typedef struct _IPCR_SERVER_INFO {
  IPCR_NAME name;
  IPCR_ADDR addr;
} IPCR_SERVER_INFO;
ULONG ipc_router_find_servers(IPCR_PORT* port, const IPCR_NAME* name, IPCR_SERVER_INFO* array, ULONG* count,
                              ULONG* result, ULONG mask);
ULONG ipc_router_send_resume(IPCR_PORT* port, const IPCR_ADDR* src);

// Entry from a transport's receive thread; the core owns the packet from then on.
VOID ipc_router_process_message(IPCR_PACKET pkt, IPCR_TRANSPORT* transport);
// Sends Hello over the transport (used by a transport whose channel opened). Returns the result of the send.
ULONG ipc_router_send_hello(IPCR_TRANSPORT* transport);
VOID ipc_router_link_down(IPCR_TRANSPORT* transport);

// Internal to the router library.
ULONG ipcr_core_next_port_id(IPC_ROUTER* r);
VOID ipcr_core_apply_resume(IPC_ROUTER* r, IPCR_PORT* port);
ULONG ipcr_core_name_fanout(IPC_ROUTER* r, const IPCR_HEADER* hdr, IPCR_PACKET pkt, IPCR_TRANSPORT* transport);
ULONG ipcr_core_close_port_record(IPC_ROUTER* r, IPCR_PORT* port);
VOID ipcr_trace_init(IPC_ROUTER* r);
VOID ipcr_trace_data(IPC_ROUTER* r, UCHAR direction, const IPCR_HEADER* hdr, IPCR_TRANSPORT* transport);
VOID ipcr_trace_control(IPC_ROUTER* r, UCHAR direction, const ULONG* payload);
