// The WMI channel: handle, buffers, command send, cookies, transmit completion, receive dispatch, event handlers.
#include "offload/wmi_unified.h"

#include "core/adapter.h"
#include "core/config.h"
#include "core/device_power.h"
#include "core/log.h"
#include "core/nbuf.h"
#include "core/tracked_memory.h"
#include "offload/ol_softc.h"
#include "offload/wmi_history.h"
#include "ports/nic.h"

// Carries firmware commands out and firmware events in over one HTC endpoint. A command passes the
// state and TLV checks in wmi_unified_cmd_send, gets a four-byte header and a cookie, and goes to
// HTC; wmi_htc_tx_complete later gives back both buffer and cookie. Events arrive in
// wmi_control_rx, which strips the header, checks the TLVs and calls the handler found in the
// handle's table. The cookie pool and the two history rings are globals, while endpoint, locks and
// handlers sit in the handle. Sending needs wmi_cookie_pool_init and a successful
// wmi_unified_connect_htc_service first.
#define WMI_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

wmi_cookie_pool g_wmi_cookie_pool;

namespace {

yvs_amem_instance* Allocator(const wmi_handle* wmi) { return MpOsDevAllocator(wmi->osdev); }

PADAPTER Adapter(const wmi_handle* wmi) { return wmi_osdev_adapter(wmi->osdev); }

// Null when there is no adapter or no static configuration; attach and free both take that as
// history logging being off.
const MpConfigGroup7* FwLogConfig(PADAPTER adapter) {
  return adapter != nullptr && adapter->pStaticConfig != nullptr
             ? (const MpConfigGroup7*)MpGetConfigGroup(adapter, MP_REG_GROUP_FW_LOG)
             : nullptr;
}

}  // namespace

// ----- Handle ------------------------------------------------------------------------------------------------------

wmi_handle* wmi_unified_attach(ol_cvn_softc* scn, PVOID osdev) {
  // The allocator comes from osdev because no handle exists yet; wmi_unified_free reaches the same
  // one through the stored osdev.
  yvs_amem_instance* allocator = MpOsDevAllocator(osdev);
  auto* wmi = (wmi_handle*)yvs_amem_alloc(allocator, sizeof(wmi_handle), nullptr);
  if (wmi == nullptr) {
    WMI_LOG("%s: Allocation of wmi handle failed %d\n", __func__, (int)sizeof(wmi_handle));
    return nullptr;
  }
  // Zeroing makes the handler table empty and leaves event_thread null, which the lookup and
  // wmi_on_event_thread rely on.
  RtlZeroMemory(wmi, sizeof(*wmi));
  wmi->scn = scn;
  wmi->osdev = osdev;
  if (const MpConfigGroup7* config = FwLogConfig(Adapter(wmi))) {
    bool failed = false;
    // The rings are held in locals until both allocations have succeeded, so a failed attach never
    // leaves a global pointing at freed memory.
    wmi_history* commands = nullptr;
    wmi_history* events = nullptr;
    if (config->CmdHistoryLog) {
      NdisAllocateSpinLock(&wmi->cmd_log_lock);
      commands = wmi_history_alloc(allocator);
      failed = commands == nullptr;
    }
    // Skipped once the command ring has failed, as the attach is given up anyway.
    if (!failed && config->EventHistoryLog) {
      NdisAllocateSpinLock(&wmi->event_log_lock);
      events = wmi_history_alloc(allocator);
      failed = events == nullptr;
    }
    if (failed) {
      WMI_LOG("allocation of wmi_command_log_buffer handle failed %d \n", (int)sizeof(wmi_history));
      // Only the command ring can need freeing here: if the event ring had been allocated, nothing
      // would have failed.
      if (commands != nullptr) yvs_amem_free(allocator, commands);
      yvs_amem_free(allocator, wmi);
      return nullptr;
    }
    if (commands != nullptr) wmi_command_log_buffer = commands;
    if (events != nullptr) wmi_event_log_buffer = events;
  }
  return wmi;
}

// Frees the rings under the same configuration switches that attach used and clears each global,
// since senders and the receive path test those pointers before recording. The handle goes last
// because its osdev supplies the adapter and allocator.
VOID wmi_unified_free(wmi_handle* wmi) {
  if (wmi == nullptr) return;
  yvs_amem_instance* allocator = Allocator(wmi);
  if (const MpConfigGroup7* config = FwLogConfig(Adapter(wmi))) {
    if (config->CmdHistoryLog && wmi_command_log_buffer != nullptr) {
      yvs_amem_free(allocator, wmi_command_log_buffer);
      wmi_command_log_buffer = nullptr;
    }
    if (config->EventHistoryLog && wmi_event_log_buffer != nullptr) {
      yvs_amem_free(allocator, wmi_event_log_buffer);
      wmi_event_log_buffer = nullptr;
    }
  }
  yvs_amem_free(allocator, wmi);
}

// Makes this handle the context of both endpoint callbacks, so wmi_htc_tx_complete and
// wmi_control_rx get it back as ctx. The HTC handle and endpoint are stored only on success, and
// wmi_unified_cmd_send reads both. Any HTC error is reported as WMI_REFUSED.
ULONG wmi_unified_connect_htc_service(wmi_handle* wmi, HTCTargetState* htc) {
  HTCServiceConnectReq req = {};
  HTCServiceConnectResp resp = {};
  req.ServiceID = WMI_CONTROL_SVC;
  req.EpCallbacks.pContext = wmi;
  req.EpCallbacks.EpTxComplete = wmi_htc_tx_complete;
  req.EpCallbacks.EpRecv = wmi_control_rx;
  int status = HTCConnectService(htc, &req, &resp);
  if (status != A_OK) {
    WMI_LOG("%s: Failed to connect to WMI CONTROL service status:%d\n", __func__, status);
    return WMI_REFUSED;
  }
  wmi->htc_handle = htc;
  wmi->endpoint = resp.Endpoint;
  return 0;
}

// ----- Cookies -----------------------------------------------------------------------------------------------------

VOID wmi_cookie_pool_init(PVOID device) {
  wmi_cookie_pool& pool = g_wmi_cookie_pool;
  pool.free_count = 0;
  pool.free_head = nullptr;
  RtlZeroMemory(pool.cookies, sizeof(pool.cookies));
  // Must come before the loop, because wmi_cookie_free takes this lock.
  NdisAllocateSpinLock(&pool.lock);
  for (ULONG i = 0; i < WMI_MAX_CMD_COOKIES; i++) wmi_cookie_free(device, &pool.cookies[i]);
}

// Pops the head of the free list under the lock, or returns null when the list is empty. This caps
// the commands in flight at WMI_MAX_CMD_COOKIES, over all handles. The device argument is unused.
wmi_cmd_cookie* wmi_cookie_alloc(PVOID) {
  wmi_cookie_pool& pool = g_wmi_cookie_pool;
  NdisAcquireSpinLock(&pool.lock);
  wmi_cmd_cookie* cookie = pool.free_head;
  if (cookie != nullptr) {
    pool.free_head = cookie->next;
    cookie->next = nullptr;
    pool.free_count--;
  }
  NdisReleaseSpinLock(&pool.lock);
  return cookie;
}

// Pushes the cookie on the free list. It must be non-null and given back once per allocation:
// pushing the current head again would link it to itself.
VOID wmi_cookie_free(PVOID, wmi_cmd_cookie* cookie) {
  wmi_cookie_pool& pool = g_wmi_cookie_pool;
  NdisAcquireSpinLock(&pool.lock);
  cookie->next = pool.free_head;
  pool.free_head = cookie;
  pool.free_count++;
  NdisReleaseSpinLock(&pool.lock);
}

// ----- Buffers -----------------------------------------------------------------------------------------------------

wmi_buf_t wmi_buf_alloc(wmi_handle* wmi, ULONG length) {
  if (wmi == nullptr) return nullptr;
  wmi_buf_t buf = wbuf_alloc(wmi->osdev, WBUF_TX_MGMT_WMI, length);
  if (buf == nullptr) return nullptr;
  // Starts without a callback, since wmi_htc_tx_complete calls whatever is set in the buffer.
  wmi_buf_set_send_complete(buf, nullptr, nullptr);
  RtlZeroMemory(buf->data, length);
  if (buf->ops != nullptr && buf->ops->put != nullptr) {
    // Length drops to zero so that put extends an empty buffer and ends at exactly `length`.
    buf->length = 0;
    buf->ops->put(buf, length);
  } else {
    buf->length = length;
  }
  return buf;
}

VOID wmi_buf_set_send_complete(wmi_buf_t buf, wbuf_send_complete_fn fn, PVOID arg) {
  if (buf == nullptr) return;
  buf->send_complete = fn;
  buf->send_complete_arg = arg;
}

VOID wmi_buf_free(wmi_buf_t buf) {
  if (buf == nullptr) return;
  if (yvf_nbuf_is_pooled(buf)) {
    __yvf_nbuf_free(buf);
  } else if (buf->ops != nullptr && buf->ops->free != nullptr) {
    buf->ops->free(buf);
  }
}

// ----- Send --------------------------------------------------------------------------------------------------------

ULONG wmi_unified_cmd_send(wmi_handle* wmi, wmi_buf_t buf, ULONG len, ULONG id) {
  // wmi_buf_free accepts null, so this one path serves both a missing handle and a missing buffer.
  if (wmi == nullptr || buf == nullptr) {
    wmi_buf_free(buf);
    return WMI_REFUSED;
  }
  PADAPTER adapter = Adapter(wmi);
  if (adapter != nullptr && MpAdapterTestStatus(adapter, MP_ADAPTER_NIC_SHUTDOWN | MP_ADAPTER_PLR_PENDING)) {
    WMI_LOG("Driver doesn't send wmi to FW after system shutting down: %d, or in PLDR: %d\n",
            MpAdapterTestStatus(adapter, MP_ADAPTER_NIC_SHUTDOWN) ? 1 : 0,
            MpAdapterTestStatus(adapter, MP_ADAPTER_PLR_PENDING) ? 1 : 0);
    wmi_buf_free(buf);
    return WMI_REFUSED;
  }
  // A suspended target hears nothing without wake on wireless, except the resume command that ends the suspend
  // (a regular resume sends it before the target counts as up again).
  if (id != WMI_PDEV_RESUME_CMDID && ol_cvn_get_target_status(wmi->scn) == OL_TARGET_STATUS_SUSPENDED &&
      adapter != nullptr && MpGetNicPowerState(adapter) == 0) {
    WMI_LOG("%s: target is in suspend status, should not send WMI CMD to FW.\n", __func__);
    wmi_buf_free(buf);
    return WMI_REFUSED;
  }
  // The block must lie inside the buffer before its TLVs are read.
  if (len > buf->length || wmitlv_check_command_tlv_params(nullptr, buf->data, len, id) != 0) {
    WMI_LOG("%s: Invalid WMI Parameter Buffer for cmd %s (0x%08x)\n", __func__, wmi_cmd_id_name(id), id);
    wmi_buf_free(buf);
    return WMI_REFUSED;
  }
  // The header goes into the head room in front of the TLV block, so the block itself is not
  // moved. Buffers with their own push operation use it, others the plain nbuf one.
  PUCHAR header = buf->ops != nullptr && buf->ops->push != nullptr ? buf->ops->push(buf, WMI_CMD_HDR_SIZE)
                                                                   : yvf_nbuf_push_head(buf, WMI_CMD_HDR_SIZE);
  if (header == nullptr) {
    WMI_LOG("%s: Failed to send cmd %s (0x%08x), no memory\n", __func__, wmi_cmd_id_name(id), id);
    wmi_buf_free(buf);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Built byte by byte, so the header is little-endian whatever its alignment. With 0xAB in the
  // top byte and id 0x5003 the word becomes 0xAB005003, stored as 03 50 00 AB.
  ULONG word = (ULONG)header[0] | (ULONG)header[1] << 8 | (ULONG)header[2] << 16 | (ULONG)header[3] << 24;
  word = (word & ~WMI_ID_MASK) | (id & WMI_ID_MASK);
  header[0] = (UCHAR)word;
  header[1] = (UCHAR)(word >> 8);
  header[2] = (UCHAR)(word >> 16);
  header[3] = (UCHAR)(word >> 24);

  // The cookie holds the packet descriptor for as long as HTC has the command, which outlives this
  // call.
  wmi_cmd_cookie* cookie = wmi_cookie_alloc(wmi->scn);
  if (cookie == nullptr) {
    WMI_LOG("%s: Failed to alloc cookie for cmd %s (0x%08x), no memory\n", __func__, wmi_cmd_id_name(id), id);
    wmi_buf_free(buf);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  cookie->buf = buf;
  HTCPacketDesc* packet = &cookie->packet;
  RtlZeroMemory(packet, sizeof(*packet));
  // The way back for wmi_htc_tx_complete, which recovers the cookie from the packet.
  packet->pPktContext = cookie;
  packet->pBuffer = header;
  packet->ActualLength = len + WMI_CMD_HDR_SIZE;
  packet->Endpoint = wmi->endpoint;
  packet->pNetBuf = buf;

  // Logged before the send: once HTC accepts the packet, the completion may release the buffer.
  WMI_LOG("%s: WMI buf %p, cmd %s (0x%08x)\n", __func__, buf, wmi_cmd_id_name(id), id);

  // A null ring means command history is off. Recorded data is capped at WMI_HISTORY_DATA_SIZE,
  // the size of an entry's data array.
  if (wmi_command_log_buffer != nullptr) {
    wmi_history_record(wmi_command_log_buffer, &wmi->cmd_log_lock, id, OlGetLFTimer(wmi), header,
                       (LONG)len < (LONG)WMI_HISTORY_DATA_SIZE ? len : WMI_HISTORY_DATA_SIZE, TRUE);
  }

  // On failure both cookie and buffer are returned here; on success they belong to
  // wmi_htc_tx_complete and must not be touched again.
  if (HTCSendPkt(wmi->htc_handle, packet) != A_OK) {
    wmi_cookie_free(wmi->scn, cookie);
    wmi_buf_free(buf);
    return WMI_REFUSED;
  }
  return 0;
}

// The packet lies inside the cookie, so its buffer, context and status are all read before the
// cookie goes back to the pool, where another sender could take it at once. The callback runs
// before the buffer is released and may still read it.
VOID wmi_htc_tx_complete(PVOID ctx, HTCPacketDesc* packet) {
  auto* wmi = (wmi_handle*)ctx;
  wmi_buf_t buf = packet->pNetBuf;
  auto* cookie = (wmi_cmd_cookie*)packet->pPktContext;
  if (buf != nullptr && buf->send_complete != nullptr) buf->send_complete(buf, buf->send_complete_arg, packet->Status);
  wmi_buf_free(buf);
  if (cookie != nullptr) {
    cookie->buf = nullptr;
    wmi_cookie_free(wmi != nullptr ? wmi->scn : nullptr, cookie);
  }
  WMI_LOG("%s: WMI buf %p\n", __func__, buf);
}

// ----- Receive -----------------------------------------------------------------------------------------------------

VOID wmi_control_rx(PVOID ctx, HTCPacketDesc* packet) {
  auto* wmi = (wmi_handle*)ctx;
  PADAPTER adapter = wmi != nullptr ? Adapter(wmi) : nullptr;
  if (adapter == nullptr) {
    WMI_LOG("%s: wmi buffer is most likely freed in WdiCloseAdapter path\n", __func__);
    return;
  }
  yvf_nbuf_t evt = packet->pNetBuf;
  if (MpAdapterTestStatus(adapter, MP_ADAPTER_NIC_SHUTDOWN)) {
    WMI_LOG("Driver doesn't process wmi event from FW after system shutting down\n");
    if (evt != nullptr) __yvf_nbuf_free(evt);
    return;
  }
  if (evt == nullptr) {
    WMI_LOG("%s: evt_buf is NULL\n", __func__);
    return;
  }

  wmitlv_param_entry* params = nullptr;
  ULONG id = 0;
  PUCHAR data = yvf_nbuf_data(evt);
  // A frame shorter than the header carries no id: nothing of it is read.
  if (data != nullptr && yvf_nbuf_len(evt) >= WMI_CMD_HDR_SIZE) {
    id = ((ULONG)data[0] | (ULONG)data[1] << 8 | (ULONG)data[2] << 16 | (ULONG)data[3] << 24) & WMI_ID_MASK;
    PUCHAR tlvs = HTCNetBufPullHead(evt, WMI_CMD_HDR_SIZE);
    // Read after the pull, so it counts the TLV block without the header.
    ULONG len = yvf_nbuf_len(evt);
    if (tlvs != nullptr) {
      int ret = (int)wmitlv_check_and_pad_event_tlvs(wmi->scn, tlvs, len, id, &params);
      if (ret != 0) {
        WMI_LOG("%s: Error: id=0x%d, wmitlv_check_and_pad_tlvs ret=%d\n", __func__, id, ret);
      } else {
        WMI_LOG("%s: WMI buf %p, event %s (0x%08x)\n", __func__, evt, wmi_event_id_name(id), id);
        // The two ready events go straight to the device code; they need no registration and are
        // not recorded in the event ring.
        if (id == WMI_SERVICE_READY_EVENTID) {
          ol_cvn_service_ready_event(wmi->scn, params);
        } else if (id == WMI_READY_EVENTID) {
          ol_cvn_ready_event(wmi->scn, params);
        } else if (id >= WMI_START_EVENTID) {
          ULONG index = wmi_unified_find_event_handler(wmi, id);
          if (index == WMI_REFUSED) {
            WMI_LOG("%s: Event %s (0x%08x) handler is not registered\n", __func__, wmi_event_id_name(id), id);
          } else {
            if (wmi_event_log_buffer != nullptr) {
              wmi_history_record(wmi_event_log_buffer, &wmi->event_log_lock, id, OlGetLFTimer(wmi), tlvs,
                                 len < WMI_HISTORY_DATA_SIZE ? len : WMI_HISTORY_DATA_SIZE, FALSE);
            }
            // Marks this thread for wmi_on_event_thread while the handler runs, so code called
            // from it can tell that waiting for a later event would block the very thread that
            // delivers it.
            WritePointerRelease((PVOID volatile*)&wmi->event_thread, PsGetCurrentThreadId());
            wmi->event_handler[index](wmi->scn, params, len, wmi->event_ctx[index]);
            WritePointerRelease((PVOID volatile*)&wmi->event_thread, nullptr);
          }
        } else {
          WMI_LOG("%s: Unhandled WMI event %s (0x%08x)\n", __func__, wmi_event_id_name(id), id);
        }
      }
    }
  }
  // Reached from every outcome after the null check, including short frames and failed TLV checks.
  // Handlers therefore must not keep params or the event data after they return.
  wmitlv_free_allocated_event_tlvs(id, &params);
  __yvf_nbuf_free(evt);
}

// ----- Event handlers ----------------------------------------------------------------------------------------------

ULONG wmi_unified_find_event_handler(wmi_handle* wmi, ULONG id) {
  // Scans only the used slots, which unregistering keeps packed at the front. WMI_REFUSED doubles
  // as "not found", as no index can reach it.
  for (ULONG i = 0; i < wmi->max_event_handlers; i++) {
    if (wmi->event_id[i] == id && wmi->event_handler[i] != nullptr) return i;
  }
  return WMI_REFUSED;
}

// One handler per id: a second registration is refused, not swapped in. New entries go to the slot
// at max_event_handlers, and the count rises only after the slot is filled, so a lookup stays
// within complete entries.
ULONG wmi_unified_register_event_handler(wmi_handle* wmi, ULONG id, wmi_unified_event_handler handler, PVOID ctx) {
  if (wmi_unified_find_event_handler(wmi, id) != WMI_REFUSED) {
    WMI_LOG("%s: Event %s (0x%08x) handler already registered\n", __func__, wmi_event_id_name(id), id);
    return WMI_REFUSED;
  }
  if (wmi->max_event_handlers == WMI_MAX_EVENT_HANDLERS) {
    WMI_LOG("%s: No more event handlers for event %s (0x%08x)\n", __func__, wmi_event_id_name(id), id);
    return WMI_REFUSED;
  }
  ULONG i = wmi->max_event_handlers;
  wmi->event_id[i] = id;
  wmi->event_handler[i] = handler;
  wmi->event_ctx[i] = ctx;
  wmi->max_event_handlers++;
  return 0;
}

ULONG wmi_unified_unregister_event_handler(wmi_handle* wmi, ULONG id) {
  if (wmi == nullptr) return WMI_REFUSED;
  ULONG index = wmi_unified_find_event_handler(wmi, id);
  if (index == WMI_REFUSED) {
    WMI_LOG("%s: Event %s (0x%08x) handler is not registered\n", __func__, wmi_event_id_name(id), id);
    return WMI_REFUSED;
  }
  wmi->event_handler[index] = nullptr;
  wmi->event_id[index] = 0;
  wmi->event_ctx[index] = nullptr;
  wmi->max_event_handlers--;
  // The last entry fills the gap to keep the table packed. With five handlers and index 1 removed,
  // the count falls to 4 and slot 4 moves to slot 1; removing slot 4 itself needs no move. Indexes
  // found earlier may thus name another event afterwards.
  ULONG last = wmi->max_event_handlers;
  if (index != last) {
    wmi->event_handler[index] = wmi->event_handler[last];
    wmi->event_id[index] = wmi->event_id[last];
    wmi->event_ctx[index] = wmi->event_ctx[last];
    wmi->event_handler[last] = nullptr;
    wmi->event_id[last] = 0;
    wmi->event_ctx[last] = nullptr;
  }
  return 0;
}
