// The MLME record of a vap: attach and detach, the event list, the request timer with its time-out and cancel,
// the connection mark, the application elements and the small queries of the port layer.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/rsn.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/swbmiss.h"
#include "umac/mgmt/vap_state.h"

namespace {

// Tags the record and its element buffers. The beacon copy carries a tag of its own, so it is
// freed separately.
constexpr ULONG kPoolTag = VK_TAG('M', 'l', 'm', 'e');
constexpr ULONG kMaxRadioVaps = 16;
constexpr ULONG kAgeCapMs = 75000;
constexpr ULONG kVapEventPortOpen = 12;

// The context is the vap given to MpTimerInit. Expiry takes the same path as a cancel and differs
// only in the status reported.
VOID request_timer_fired(PVOID, PVOID context, PVOID, PVOID) {
  mlme_timeout_callback(static_cast<ieee80211_vap*>(context), MLME_STATUS_TIMEOUT);
}
VOID idle_timer_fired(PVOID, PVOID, PVOID, PVOID) {}

// Leaves the element empty with a `cap` of 0, which makes a later set allocate instead of writing
// to the freed buffer.
void free_appie(mlme_appie* ie) {
  if (ie->buf != nullptr) ExFreePoolWithTag(ie->buf, kPoolTag);
  ie->buf = nullptr;
  ie->len = 0;
  ie->cap = 0;
}

// Serves both element getters. The needed length is stored even when the buffer is too small, so
// the caller can retry: 40 stored bytes and a `size` of 16 give 40 in `*len`, 0x80000005 and no
// copy. With nothing stored, `buf` is not touched and may be null.
NTSTATUS copy_out(ieee80211_vap* vap, const mlme_appie* ie, UCHAR* buf, ULONG* len, ULONG size) {
  NdisAcquireSpinLock(&vap->iv_lock);
  const ULONG need = ie->len;
  *len = need;
  NTSTATUS st = 0;
  if (size < need) {
    st = (NTSTATUS)0x80000005;
  } else if (need != 0) {
    std::memcpy(buf, ie->buf, need);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return st;
}

}  // namespace

// Gives null for a null vap and for one that is not attached, so callers need just one test.
ieee80211_mlme_priv* ieee80211_mlme_of(ieee80211_vap* vap) {
  return vap != nullptr ? static_cast<ieee80211_mlme_priv*>(vap->iv_mlme) : nullptr;
}

// The interrupt time counts units of 100 ns, so 10000 of them make a millisecond.
ULONG mlme_tick_ms() { return (ULONG)(KeQueryInterruptTime() / 10000); }

void mlme_set_request(ieee80211_mlme_priv* mlme, ULONG type) { InterlockedExchange(&mlme->im_request_type, (LONG)type); }
ULONG mlme_request(ieee80211_mlme_priv* mlme) { return (ULONG)ReadAcquire(&mlme->im_request_type); }
// Ends the request only if it is still of the given type. When a completion and the time-out race,
// the atomic exchange lets one of them take the request and the other finds MLME_REQ_NONE. That
// value is refused as a type, since comparing it with an idle record would otherwise count as a
// claim.
bool mlme_claim_request(ieee80211_mlme_priv* mlme, ULONG type) {
  return type != MLME_REQ_NONE &&
         (ULONG)InterlockedCompareExchange(&mlme->im_request_type, MLME_REQ_NONE, (LONG)type) == type;
}

void mlme_arm_request_timer(ieee80211_mlme_priv* mlme, ULONG ms) { MpTimerSet(&mlme->im_timer, ms); }

bool mlme_cancel_request_timer(ieee80211_mlme_priv* mlme) {
  // A record without a timer (no adapter to run it on) has nothing that could have fired.
  if (mlme->im_timer == nullptr) return true;
  return MpTimerCancel(&mlme->im_timer) != 0;
}

// Passes the indication to the vap's event tables that have a deauth handler. `call` lives on this
// stack, so its contents are good only during the visit.
void mlme_deliver_deauth_indication(ieee80211_vap* vap, const UCHAR* mac, USHORT reason, mgmt_buf* frame) {
  struct Call {
    const UCHAR* mac;
    USHORT reason;
  } call{mac, reason};
  // The slot carries no frame of its own: a received frame is lent through the MLME record while its indication
  // is delivered (slot handlers read it with wlan_mlme_indicated_deauth_frame).
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  // An indication without a frame leaves the slot alone, so it doesn't wipe a frame that another
  // thread is lending.
  const bool lend = frame != nullptr && mlme != nullptr;
  if (lend) InterlockedExchangePointer((PVOID volatile*)&mlme->im_deauth_frame, frame);
  ieee80211_vap_visit_mlme_tables(
      vap,
      [](const ieee80211_mlme_event_table* t, void* arg, void* context) {
        auto* c = static_cast<Call*>(context);
        if (t->mlme_deauth_indication != nullptr) t->mlme_deauth_indication(arg, c->mac, c->reason, 0);
      },
      &call);
  // Clears the slot only if it still holds this frame; one lent by another delivery in the
  // meantime stays.
  if (lend) InterlockedCompareExchangePointer((PVOID volatile*)&mlme->im_deauth_frame, nullptr, frame);
}

// Meant to be called from within a deauth handler, with the address and reason it was given. The
// frame is only lent, so the pointer must not be kept after the handler returns.
const mgmt_buf* wlan_mlme_indicated_deauth_frame(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  ieee80211_mlme_priv* mlme = vap != nullptr ? ieee80211_mlme_of(vap) : nullptr;
  if (mlme == nullptr || mac == nullptr) return nullptr;
  const auto* frame = (const mgmt_buf*)ReadPointerAcquire((PVOID volatile*)&mlme->im_deauth_frame);
  // Only the frame of this indication: a generated one running meanwhile on another thread finds another sender
  // or reason in the lent frame.
  if (frame == nullptr || frame->data == nullptr || frame->length < 26) return nullptr;
  // Offset 10 is the transmitter address in the 802.11 header. The reason is little-endian: bytes
  // 07 00 at offsets 24 and 25 give 7.
  if (std::memcmp(frame->data + 10, mac, 6) != 0 || (USHORT)(frame->data[24] | frame->data[25] << 8) != reason)
    return nullptr;
  return frame;
}

// ----- Set-up ------------------------------------------------------------------------------------------------------

int ieee80211_mlme_vattach(ieee80211_vap* vap) {
  // A second attach is refused and leaves the existing record as it is.
  if (vap->iv_mlme != nullptr) return (int)0xFFFFFFFF;
  auto* mlme = static_cast<ieee80211_mlme_priv*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ieee80211_mlme_priv),
                                                                         kPoolTag));
  if (mlme == nullptr) return (int)0xC000009A;
  // The zeroes matter: a null timer means there is none to cancel, null handlers are free slots,
  // and elements with a `cap` of 0 own no buffer.
  std::memset(mlme, 0, sizeof(*mlme));
  mlme->im_vap = vap;
  mlme->im_osdev = vap->iv_ic->ic_osdev;
  // The timers live on the adapter behind the radio's OS device; without one there is nothing to run them on.
  if (mgmt_radio_adapter(vap->iv_ic) != nullptr) MpTimerInit(mlme->im_osdev, &mlme->im_timer, request_timer_fired, vap);
  vap->iv_sa_query_count = 0;
  mlme->im_timeout_ms = MLME_DEFAULT_TIMEOUT_MS;
  // Stored before the station set-up, so that helpers given only the vap can find the record
  // through it.
  vap->iv_mlme = mlme;
  if (vap->iv_opmode == IEEE80211_M_STA) mlme_sta_vattach(vap, mlme);
  return 0;
}

void mlme_sta_vattach(ieee80211_vap* vap, ieee80211_mlme_priv* mlme) {
  NdisAllocateSpinLock(&mlme->im_sta_lock);
  if (mgmt_radio_adapter(vap->iv_ic) != nullptr)
    MpTimerInit(mlme->im_osdev, &mlme->im_sta_idle_timer, idle_timer_fired, vap);
  mlme->im_sta_word = 1;
  mlme_sta_swbmiss_timer_attach(vap);
  // Detach goes by this mark and not by the operating mode, so the station part is taken down
  // exactly when it was set up.
  mlme->im_sta_attached = 1;
}

// The timers are stopped before the lock is freed, and the lock goes last because the response is
// still taken under it.
void mlme_sta_vdetach(ieee80211_vap* vap, ieee80211_mlme_priv* mlme) {
  mlme_sta_swbmiss_timer_detach(vap);
  MpTimerCancel(&mlme->im_sta_idle_timer);
  MpTimerFree(&mlme->im_sta_idle_timer);
  NdisAcquireSpinLock(&mlme->im_sta_lock);
  // The pointer is moved out under the lock, which makes this call the only owner of the clone;
  // the free itself then runs without the lock.
  mgmt_buf* clone = mlme->im_assoc_result.resp;
  mlme->im_assoc_result.resp = nullptr;
  NdisReleaseSpinLock(&mlme->im_sta_lock);
  if (clone != nullptr) mgmt_buf_free(clone);  // a peer-association result that never came
  NdisFreeSpinLock(&mlme->im_sta_lock);
}

int ieee80211_mlme_vdetach(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return (int)0xFFFFFFFF;
  // The request timer goes first, as its callback works on the record that is freed below.
  MpTimerCancel(&mlme->im_timer);
  MpTimerFree(&mlme->im_timer);
  InterlockedExchange(&vap->iv_sa_query_state, 2);
  if (mlme->im_sta_attached) mlme_sta_vdetach(vap, mlme);
  for (mlme_appie& ie : mlme->im_appie) free_appie(&ie);
  free_appie(&mlme->im_optie);
  if (mlme->im_bcn_copy != nullptr) ExFreePoolWithTag(mlme->im_bcn_copy, IEEE80211_BEACON_COPY_TAG);
  // Cleared before the free, so a later lookup through ieee80211_mlme_of gets null, and the vap
  // can be attached again.
  vap->iv_mlme = nullptr;
  ExFreePoolWithTag(mlme, kPoolTag);
  return 0;
}

// ----- Event list --------------------------------------------------------------------------------------------------

int ieee80211_mlme_unregister_event_handler(ieee80211_vap* vap, ieee80211_mlme_event_handler handler, void* arg) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return IEEE80211_STATUS_NOT_FOUND;
  int rc = 0x3FFFFFF3;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < MLME_EVENT_HANDLERS; ++i) {
    if (mlme->im_handlers[i] == handler && mlme->im_handler_args[i] == arg) {
      mlme->im_handlers[i] = nullptr;
      mlme->im_handler_args[i] = nullptr;
      rc = 0;
      break;
    }
  }
  // A call of the handler on another thread ends before this returns: the caller may free its argument.
  if (rc == 0) {
    ieee80211_delivery_wait(&vap->iv_lock, &vap->iv_calls, ieee80211_place_key(handler), ieee80211_place_key(arg));
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return rc;
}

int ieee80211_mlme_register_event_handler(ieee80211_vap* vap, ieee80211_mlme_event_handler handler, void* arg) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  // A null handler is refused because null marks a free slot.
  if (mlme == nullptr || handler == nullptr) return IEEE80211_STATUS_NO_ROOM;
  // Removing the same pair first keeps it to one slot, so it gets each event once. It also waits
  // for a running call of that pair. The result doesn't matter here, since a pair not yet
  // registered is the normal case.
  ieee80211_mlme_unregister_event_handler(vap, handler, arg);
  int rc = IEEE80211_STATUS_NO_ROOM;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < MLME_EVENT_HANDLERS; ++i) {
    if (mlme->im_handlers[i] == nullptr) {
      mlme->im_handlers[i] = handler;
      mlme->im_handler_args[i] = arg;
      rc = 0;
      break;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return rc;
}

// Calls the handlers in slot order, with the vap's lock released around each call so that a
// handler may take it itself. Slots are read afresh after each call, so a handler removed
// meanwhile from a later slot is not called.
void ieee80211_mlme_deliver_event(ieee80211_mlme_priv* mlme, ieee80211_mlme_event* event) {
  if (mlme == nullptr) return;
  ieee80211_vap* vap = mlme->im_vap;
  NdisAcquireSpinLock(&vap->iv_lock);
  for (int i = 0; i < MLME_EVENT_HANDLERS; ++i) {
    ieee80211_mlme_event_handler h = mlme->im_handlers[i];
    void* arg = mlme->im_handler_args[i];
    if (h == nullptr) continue;
    ieee80211_delivery rec;
    // Recorded while the lock is still held, so there is no gap in which an unregister could miss
    // the coming call and return too early. `rec` is on the stack and must be ended before it goes
    // out of scope.
    ieee80211_delivery_begin(&vap->iv_calls, &rec, ieee80211_place_key(h), ieee80211_place_key(arg));
    NdisReleaseSpinLock(&vap->iv_lock);
    h(vap, event, arg);
    NdisAcquireSpinLock(&vap->iv_lock);
    ieee80211_delivery_end(&vap->iv_calls, &rec);
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

// ----- Time-out and cancel ---------------------------------------------------------------------------------------

void mlme_timeout_callback(ieee80211_vap* vap, ULONG status) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  // Taking the type and clearing it are one atomic step. If an association response has already
  // claimed the request, this finds MLME_REQ_NONE and reports nothing, so the completion isn't
  // delivered twice.
  const ULONG type = (ULONG)InterlockedExchange(&mlme->im_request_type, MLME_REQ_NONE);
  mgmt_note(vap, IEEE80211_MSG_MLME, "Request type = %d\n", (int)type);
  switch (type) {
    case MLME_REQ_NONE:
      mgmt_note(vap, IEEE80211_MSG_MLME, "mlme_request_type is MLME_REQ_NONE, do nothing.\n");
      break;
    case MLME_REQ_JOIN_INFRA:
    case MLME_REQ_JOIN_ADHOC:
      // The request is ours (taken above), so no join completion can end it meanwhile.
      if (InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE) >= MLME_JOIN_STARTED) {
        mgmt_note(vap, IEEE80211_MSG_MLME, "Cancelled the Join Operation as it took too long\n");
        // The join type only selects which member of the event table is called. A join that had
        // not reached MLME_JOIN_STARTED ends without a completion.
        mlme_deliver(vap,
                     type == MLME_REQ_JOIN_INFRA ? &ieee80211_mlme_event_table::mlme_join_complete_infra
                                                 : &ieee80211_mlme_event_table::mlme_join_complete_adhoc,
                     status);
      }
      break;
    case MLME_REQ_AUTH:
      mgmt_note(vap, IEEE80211_MSG_MLME, "Cancelled the Auth Operation as it took too long\n");
      // Reset before the completion is delivered, because a handler may start a new authentication
      // from within it.
      mlme->im_expected_auth_seq = 0;
      // No response frame exists on this path, so handlers must accept a null frame along with the
      // failure status.
      mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_auth_complete, status, (mgmt_buf*)nullptr);
      break;
    case MLME_REQ_ASSOC:
      mgmt_note(vap, IEEE80211_MSG_MLME, "Cancelled the Assoc Operation as it took too long\n");
      mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_complete, status, 0u, (mgmt_buf*)nullptr);
      break;
    case MLME_REQ_REASSOC:
      mgmt_note(vap, IEEE80211_MSG_MLME, "Cancelled the Reassoc Operation as it took too long\n");
      mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_reassoc_complete, status, 0u, (mgmt_buf*)nullptr);
      break;
    default:
      break;
  }
}

// Cancels at once instead of waiting for the time-out. If the timer was still pending, a request
// of any type ends here: an association waiting for its response gets its completion with
// MLME_STATUS_CANCELLED. Without a pending timer, only an infrastructure join or an authentication
// is ended; other types are left as they are.
void wlan_mlme_cancel(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  const bool pending = mlme->im_timer != nullptr && MpTimerCancel(&mlme->im_timer) != 0;
  // Read after the timer is cancelled. This is only a look at the type; the time-out callback
  // takes the request atomically, so a completion that gets in between still wins.
  const ULONG type = mlme_request(mlme);
  if (pending && type != MLME_REQ_NONE) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Trigger early timeout\n");
    mlme_timeout_callback(vap, MLME_STATUS_CANCELLED);
  } else if (type == MLME_REQ_JOIN_INFRA) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "***Cancel Pending Join Request***\n");
    mlme_timeout_callback(vap, MLME_STATUS_CANCELLED);
  } else if (type == MLME_REQ_AUTH) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "error: ***Cancel Pending Auth Request***\n");
    mlme_timeout_callback(vap, MLME_STATUS_CANCELLED);
  }
}

// Only stores the value; a timer that is already running keeps its old time.
void wlan_mlme_set_timeout_param(ieee80211_vap* vap, ULONG ms) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme != nullptr) mlme->im_timeout_ms = ms;
}

// ----- Connection mark -------------------------------------------------------------------------------------------

int wlan_mlme_connection_up(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return 0;
  // Set before the handshake test, so wlan_mlme_is_connection_up reports 1 even while the port is
  // still waiting for the keys.
  mlme->im_connection_up = 1;
  // A station that still needs its 4-way handshake opens the port when the keys are in, not now.
  if (vap->iv_opmode == IEEE80211_M_STA && wlan_vap_needs_rsn_4way(vap)) return 0;
  ieee80211_vap_event ev{kVapEventPortOpen};
  ieee80211_vap_deliver_event(vap, &ev);
  return 0;
}

void wlan_mlme_connection_down(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme != nullptr) mlme->im_connection_up = 0;
}

// Takes the connection down locally: the mark is cleared first, then the BSS node leaves, and then
// the vap goes down. Without a BSS node the vap is still brought down.
int wlan_mlme_connection_reset(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return 0;
  mlme->im_connection_up = 0;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    ieee80211_sta_leave(bss);
    // Gives back the reference taken by ieee80211_ref_bss_node; the node must not be used after
    // this.
    ieee80211_free_node(bss);
  }
  ieee80211_vap_down(vap, 0);
  if (vap->iv_opmode == IEEE80211_M_STA) mlme_sta_swbmiss_timer_stop(vap);
  return 0;
}

int wlan_mlme_is_connection_up(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  return mlme != nullptr && mlme->im_connection_up == 1;
}

// A snapshot only: the request can end on another thread right after the read.
int wlan_mlme_operation_in_progress(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  return mlme != nullptr && mlme_request(mlme) != MLME_REQ_NONE;
}

// For a station the swbmiss timer stops as well, and wlan_mlme_resume_bss restarts it.
NTSTATUS wlan_mlme_pause_bss(ieee80211_vap* vap) {
  if (vap->iv_opmode == IEEE80211_M_STA) mlme_sta_swbmiss_timer_stop(vap);
  // A paused access point takes no new stations.
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) InterlockedOr(&mlme->im_pause_flags, MLME_PAUSE);
  return 0;
}

NTSTATUS wlan_mlme_resume_bss(ieee80211_vap* vap) {
  if (vap->iv_opmode == IEEE80211_M_STA) mlme_sta_swbmiss_timer_restart(vap);
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) InterlockedAnd(&mlme->im_pause_flags, ~MLME_PAUSE);
  return 0;
}

// ----- Application elements --------------------------------------------------------------------------------------

NTSTATUS wlan_mlme_set_appie(ieee80211_vap* vap, ULONG ftype, const UCHAR* buf, ULONG len) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  mgmt_note(vap, IEEE80211_MSG_MLME, "ftype=%x, ie_len=%x\n", ftype, len);
  if (mlme == nullptr || ftype >= IEEE80211_APPIE_MAX_FRAME) return MGMT_STATUS_INVALID_PARAMETER;
  mlme_appie* ie = &mlme->im_appie[ftype];
  UCHAR* fresh = nullptr;
  // The allocation is made before the lock is taken, and a failure returns with the stored
  // elements unchanged.
  if (len > ie->cap) {
    fresh = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, len, kPoolTag));
    if (fresh == nullptr) return MGMT_STATUS_NO_RESOURCES;
  }
  UCHAR* old = nullptr;
  NdisAcquireSpinLock(&vap->iv_lock);
  // The running beacon rewrites its application elements at its next update.
  vap->iv_app_ie_changed = 1;
  if (fresh != nullptr) {
    old = ie->buf;
    ie->buf = fresh;
    ie->cap = len;
  }
  // A length without a buffer drops the stored elements, unlike a failed allocation, which keeps
  // them. A new buffer installed just above stays as spare capacity.
  if (len != 0 && buf == nullptr) {
    ie->len = 0;
    NdisReleaseSpinLock(&vap->iv_lock);
    if (old != nullptr) ExFreePoolWithTag(old, kPoolTag);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  // A length of 0 clears the elements but keeps the buffer for the next set.
  ie->len = len;
  if (len != 0) std::memcpy(ie->buf, buf, len);
  NdisReleaseSpinLock(&vap->iv_lock);
  // Nothing refers to the replaced buffer once the lock is released, so it is freed outside it.
  if (old != nullptr) ExFreePoolWithTag(old, kPoolTag);
  return 0;
}

NTSTATUS wlan_mlme_get_appie(ieee80211_vap* vap, ULONG ftype, UCHAR* buf, ULONG* len, ULONG size) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  // `len` is required, as copy_out writes through it without a test.
  if (mlme == nullptr || ftype >= IEEE80211_APPIE_MAX_FRAME || len == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  return copy_out(vap, &mlme->im_appie[ftype], buf, len, size);
}

NTSTATUS wlan_mlme_get_optie(ieee80211_vap* vap, UCHAR* buf, ULONG* len, ULONG size) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr || len == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  return copy_out(vap, &mlme->im_optie, buf, len, size);
}

// ----- Small queries ---------------------------------------------------------------------------------------------

void wlan_get_linkrate(ieee80211_vap* vap, ULONG* rx, ULONG* tx) {
  *rx = 0;
  *tx = 0;
  // The reference keeps the node alive while its rates are read. Without a vap or a BSS node, both
  // rates stay 0.
  ieee80211_node* bss = vap != nullptr ? ieee80211_ref_bss_node(vap) : nullptr;
  if (bss == nullptr) return;
  mlme_get_linkrate(bss, rx, tx);
  ieee80211_free_node(bss);
}

ULONG wlan_get_assoc_comeback_time(ieee80211_vap* vap) { return vap != nullptr ? vap->iv_comeback_time : 0; }

ULONG ieee80211_vap_get_assoc_count(ieee80211_vap* vap) { return vap != nullptr ? vap->iv_sta_assoc : 0; }

// Rates come in units of 500 kbit/s: 108 gives 54000000. The product fits 32 bits for rates up to
// 8589.
ULONG ieee80211_rate500k_to_bps(ULONG rate) { return rate * 500000u; }

// Age of a time stamp in milliseconds. A stamp of 0 or one ahead of the clock gives 0. Any other
// age is capped at 75000 and then raised by 1000: 250 gives 1250, and 90000 gives 76000.
ULONG ieee80211_mlme_age_ms(PVOID, ULONGLONG stamp_ms) {
  if (stamp_ms == 0) return 0;
  ULONGLONG now = mlme_tick_ms();
  ULONGLONG age = now > stamp_ms ? now - stamp_ms : 0;
  if (age > kAgeCapMs) age = kAgeCapMs;
  return (ULONG)age + (age != 0 ? 1000u : 0u);
}

// Tells whether one of the radio's vaps has this entry's network as its BSS. The vaps are gathered
// under the list lock and compared after its release, so no node reference is taken while that
// lock is held.
int ieee80211_mlme_is_current_bss(ieee80211_radio* ic, ieee80211_scan_entry* entry) {
  ieee80211_vap* seen[kMaxRadioVaps];
  ULONG n = 0;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
    if (ieee80211_vap_flags_ext2(v) & IEEE80211_FEXT2_VAP_DELETED) continue;
    // The array is full: of 17 live vaps the last is not compared. Vaps marked as deleted take no
    // place in it.
    if (n == kMaxRadioVaps) {
      mgmt_note(v, IEEE80211_MSG_MLME, "Max Vap count reached \n");
      break;
    }
    seen[n++] = v;
  }
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  UCHAR essid_buf[32];
  ULONG elen = ieee80211_scan_entry_copy_ssid(entry, essid_buf);
  const UCHAR* essid = elen != 0 ? essid_buf : nullptr;
  UCHAR bssid[6];
  wlan_scan_entry_copy_bssid(entry, bssid);
  for (ULONG i = 0; i < n; ++i) {
    ieee80211_node* bss = ieee80211_ref_bss_node(seen[i]);
    if (bss == nullptr) continue;
    // Address, name length and name must all agree, so two networks under one address with
    // different names are told apart. An empty name matches only an empty one, and then `essid` is
    // null and the comparison of bytes is skipped.
    const bool same = mgmt_addr_eq(bss->ni_bssid, bssid) && bss->ni_esslen == elen &&
                      (elen == 0 || std::memcmp(bss->ni_essid, essid, elen) == 0);
    // The result is worked out before this release and the release comes before the return, so the
    // reference is given back on a match too.
    ieee80211_free_node(bss);
    if (same) return 1;
  }
  return 0;
}
