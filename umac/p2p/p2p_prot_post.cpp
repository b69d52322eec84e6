// Posting to the discovery machine without losing events. The machine's queue holds a handful of events; a burst
// (received frames, a scan's reports, timers firing together) can fill it. An event that a timer, the scanner, the
// P2P device or the machine itself posts has nobody to hear of its loss, and a lost one leaves the machine waiting
// for ever (a period that never ends, a retry that never comes). Such an event is kept, behind any kept before it
// so that the machine still sees them in order, and posted again from the module's timer as room appears.
#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2p_prot_module.h"

#define POST_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

struct p2p_prot_kept_event {
  p2p_prot_kept_event* next;
  USHORT event;
  USHORT len;
  uint8_t data[P2P_DISC_EVENT_DATA_LEN];
};

namespace {

// Posts the kept events, oldest first, while the queue takes them. Under the kept list's lock.
void post_kept_locked(ieee80211_p2p_prot* prot) {
  while (prot->kept_head != nullptr) {
    p2p_prot_kept_event* k = prot->kept_head;
    if (ieee80211_sm_dispatch(prot->disc_sm, k->event, k->len, k->len != 0 ? k->data : nullptr) != STATUS_SUCCESS) {
      MpTimerSet(&prot->kept_timer, P2P_KEPT_EVENT_RETRY_MS);
      return;
    }
    prot->kept_head = k->next;
    if (prot->kept_head == nullptr) prot->kept_tail = nullptr;
    ieee80211_osdev_free(prot->osdev, k);
  }
}

VOID kept_timer_cb(PVOID, PVOID context, PVOID, PVOID) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(context);
  NdisAcquireSpinLock(&prot->kept_lock);
  if (!prot->kept_closed) post_kept_locked(prot);
  NdisReleaseSpinLock(&prot->kept_lock);
}

}  // namespace

NTSTATUS p2p_prot_post_init(ieee80211_p2p_prot* prot) {
  NdisAllocateSpinLock(&prot->kept_lock);
  prot->kept_head = prot->kept_tail = nullptr;
  prot->kept_closed = 0;
  if (MpTimerInit(prot->ic->ic_osdev, &prot->kept_timer, kept_timer_cb, prot) != NDIS_STATUS_SUCCESS) {
    NdisFreeSpinLock(&prot->kept_lock);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS p2p_prot_post(ieee80211_p2p_prot* prot, USHORT event, USHORT len, const void* data) {
  if (len > P2P_DISC_EVENT_DATA_LEN || (len != 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
  NdisAcquireSpinLock(&prot->kept_lock);
  // Nothing kept: straight to the queue. Otherwise behind what is kept, which goes first while there is room.
  if (prot->kept_head != nullptr && !prot->kept_closed) post_kept_locked(prot);
  if (prot->kept_head == nullptr && ieee80211_sm_dispatch(prot->disc_sm, event, len, data) == STATUS_SUCCESS) {
    NdisReleaseSpinLock(&prot->kept_lock);
    return STATUS_SUCCESS;
  }
  const char* name = event < P2P_DISC_EVENT_COUNT ? p2p_disc_event_names[event] : "?";
  if (prot->kept_closed) {
    NdisReleaseSpinLock(&prot->kept_lock);
    POST_PRINT(prot, "Event %s dropped: the module is going down.\n", name);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* k = static_cast<p2p_prot_kept_event*>(ieee80211_osdev_zalloc(prot->osdev, sizeof(p2p_prot_kept_event)));
  if (k == nullptr) {
    NdisReleaseSpinLock(&prot->kept_lock);
    POST_PRINT(prot, "Error: event %s lost: no room in the queue and no memory to keep it.\n", name);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  k->event = event;
  k->len = len;
  if (len != 0) memcpy(k->data, data, len);
  if (prot->kept_tail != nullptr) {
    prot->kept_tail->next = k;
  } else {
    prot->kept_head = k;
  }
  prot->kept_tail = k;
  MpTimerSet(&prot->kept_timer, P2P_KEPT_EVENT_RETRY_MS);
  NdisReleaseSpinLock(&prot->kept_lock);
  POST_PRINT(prot, "Queue full: event %s kept to post again.\n", name);
  return STATUS_SUCCESS;
}

void p2p_prot_post_close(ieee80211_p2p_prot* prot) {
  NdisAcquireSpinLock(&prot->kept_lock);
  prot->kept_closed = 1;
  NdisReleaseSpinLock(&prot->kept_lock);
  MpTimerCancel(&prot->kept_timer);
  MpTimerFree(&prot->kept_timer);
}

void p2p_prot_post_release(ieee80211_p2p_prot* prot) {
  NdisAcquireSpinLock(&prot->kept_lock);
  p2p_prot_kept_event* k = prot->kept_head;
  prot->kept_head = prot->kept_tail = nullptr;
  NdisReleaseSpinLock(&prot->kept_lock);
  while (k != nullptr) {
    p2p_prot_kept_event* next = k->next;
    // A transmit record travels with its event: its request ends here, with the report's status when the event
    // was the air's report.
    const bool carries_record = (k->event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && k->event <= P2P_DISC_EVENT_TX_GEN_ACTION_RESP) ||
                                k->event == P2P_DISC_EVENT_TX_COMPLETE;
    p2p_prot_tx_req* rec = carries_record ? p2p_prot_event_tx_record(k->event, k->data) : nullptr;
    if (rec != nullptr) {
      const uint32_t status = k->event == P2P_DISC_EVENT_TX_COMPLETE ? p2p_prot_event_tx_status(k->data) : 0xC0000001u;
      complete_tx_action_frame_event(prot, rec, status);
    }
    ieee80211_osdev_free(prot->osdev, k);
    k = next;
  }
  NdisFreeSpinLock(&prot->kept_lock);
}
