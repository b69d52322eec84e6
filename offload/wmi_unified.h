// The WMI channel: the command and event channel between the host and the target over the HTC service 0x100.
// One wmi_handle per offload device; message buffers; the command send with its checks and the pool of command
// cookies; the transmit completion; the receive routine and its dispatch; the registry of event handlers; the
// optional command and event history rings.
//
// Wire format: a 32-bit header (bits 0-23 the id; bits 24-31 left as found on send, ignored on receive) followed
// by the TLV block.
#pragma once

#include "core/wbuf.h"
#include "offload/wmi_ids.h"
#include "offload/wmi_tlv.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "transport/htc.h"

#define WMI_CMD_HDR_SIZE 4u
#define WMI_MAX_EVENT_HANDLERS 256u
#define WMI_MAX_CMD_COOKIES 1024u
#define WMI_HISTORY_ENTRIES 32u
#define WMI_HISTORY_DATA_SIZE 1024u
#define WMI_REFUSED 0xFFFFFFFFu

// A command's buffer: a wbuf of the internal management kind whose head room holds the WMI and HTC headers.
typedef wbuf_t wmi_buf_t;

// Handler of a registered event: (device, parameter block of the TLV check, TLV block length, context); its result
// is ignored.
typedef int (*wmi_unified_event_handler)(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);

typedef struct wmi_handle {
  ol_cvn_softc* scn;
  PVOID osdev;  // the device's NIC_DEV: its NDIS handle first, then the adapter
  ULONG endpoint;
  ULONG event_id[WMI_MAX_EVENT_HANDLERS];
  wmi_unified_event_handler event_handler[WMI_MAX_EVENT_HANDLERS];
  PVOID event_ctx[WMI_MAX_EVENT_HANDLERS];
  ULONG max_event_handlers;
  HTCTargetState* htc_handle;
  NDIS_SPIN_LOCK cmd_log_lock;
  NDIS_SPIN_LOCK event_log_lock;
  // The thread running an event handler now (null between events): what a handler starts and then waits for can
  // only come after it returns.
  volatile HANDLE event_thread;
} wmi_handle, *wmi_unified_t;

// 1 when the caller runs inside an event handler of this handle.
inline BOOLEAN wmi_on_event_thread(wmi_handle* wmi) {
  return wmi != nullptr && ReadPointerAcquire((PVOID volatile*)&wmi->event_thread) == PsGetCurrentThreadId();
}

typedef struct wmi_cmd_cookie {
  wmi_buf_t buf;
  HTCPacketDesc packet;
  struct wmi_cmd_cookie* next;
} wmi_cmd_cookie;

typedef struct wmi_cookie_pool {
  wmi_cmd_cookie cookies[WMI_MAX_CMD_COOKIES];
  wmi_cmd_cookie* free_head;
  ULONG free_count;
  NDIS_SPIN_LOCK lock;
} wmi_cookie_pool;
extern wmi_cookie_pool g_wmi_cookie_pool;

// History rings (global, one for commands, one for events).
typedef struct wmi_history_entry {
  ULONG id;
  ULONG time;
  UCHAR data[WMI_HISTORY_DATA_SIZE];
  ULONG length;
} wmi_history_entry;

typedef struct wmi_history {
  wmi_history_entry entries[WMI_HISTORY_ENTRIES];
  ULONG next;
  ULONG total;
} wmi_history;
extern wmi_history* wmi_command_log_buffer;
extern wmi_history* wmi_event_log_buffer;

// The adapter of a device's OS record (its second pointer field), or null.
inline struct _ADAPTER* wmi_osdev_adapter(PVOID osdev) {
  return osdev != nullptr ? ((struct _ADAPTER**)osdev)[1] : nullptr;
}

wmi_handle* wmi_unified_attach(ol_cvn_softc* scn, PVOID osdev);
VOID wmi_unified_free(wmi_handle* wmi);
ULONG wmi_unified_connect_htc_service(wmi_handle* wmi, HTCTargetState* htc);
VOID wmi_cookie_pool_init(PVOID device);
wmi_cmd_cookie* wmi_cookie_alloc(PVOID device);
VOID wmi_cookie_free(PVOID device, wmi_cmd_cookie* cookie);

// A buffer whose first `length` data bytes are zero and whose length is `length`, or null.
wmi_buf_t wmi_buf_alloc(wmi_handle* wmi, ULONG length);
// Gives a buffer back (what the channel does with every buffer it consumes).
VOID wmi_buf_free(wmi_buf_t buf);
// The buffer's send-completion callback: once the command it carries completes (sent, or flushed), the channel calls
// it with the buffer, `arg` and HTC's status, then releases the buffer. Not called for a refused command.
VOID wmi_buf_set_send_complete(wmi_buf_t buf, wbuf_send_complete_fn fn, PVOID arg);
// Sends the TLV block of `len` bytes at the buffer's data as command `id`. Consumes the buffer in every case.
// 0; WMI_REFUSED on refusal; 0xC000009A without head room or cookie.
ULONG wmi_unified_cmd_send(wmi_handle* wmi, wmi_buf_t buf, ULONG len, ULONG id);

ULONG wmi_unified_register_event_handler(wmi_handle* wmi, ULONG id, wmi_unified_event_handler handler, PVOID ctx);
ULONG wmi_unified_unregister_event_handler(wmi_handle* wmi, ULONG id);
ULONG wmi_unified_find_event_handler(wmi_handle* wmi, ULONG id);

// HTC callbacks of the endpoint (context = the handle).
VOID wmi_control_rx(PVOID ctx, HTCPacketDesc* packet);
VOID wmi_htc_tx_complete(PVOID ctx, HTCPacketDesc* packet);
