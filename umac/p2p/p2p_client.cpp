// The P2P client role object. The radio is offloaded: the group owner's absence schedule, opportunistic power save
// and CTWindow are the firmware's, so the object keeps no schedule of its own.
#include "umac/p2p/p2p_client.h"

#include <cstring>

#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_prot_client.h"
#include "umac/p2p/p2p_base.h"
#include "umac/p2p/p2pbuf.h"

// Ties a station vap to a P2P client object and turns its management traffic into events. The
// receive filter sends beacons and probe responses towards the masked handler slots and action
// frames to the single OS handler, while the transmit filter adds a capability element to
// requests. Parsed elements update the group state in the object before a group event reports it.
// The spin lock guards the slots, their combined mask and the OS handler, and is dropped around
// the handler calls. Deletion first closes the object to the vap's filters and frees the lock and
// memory last.
#define CLI_PRINT(vap, ...) IEEE80211_DPRINTF((vap), P2P_PROT_CAT, __VA_ARGS__)
#define CLI_IC_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), P2P_PROT_CAT, __VA_ARGS__)

namespace {

// The management header: frame control, duration, three addresses and sequence control. Code below
// relies on its layout: receiver at 4, sender at 10, sequence control at 22.
constexpr size_t kHdr = 24;
// Timestamp (8), beacon interval (2) and capability (2) stand before the elements.
constexpr size_t kBeaconFixed = 12;
// These values are the first frame-control octet of a management frame: type bits zero, subtype in
// the high four bits.
constexpr uint8_t kSubtypeAssocReq = 0x00;
constexpr uint8_t kSubtypeAssocResp = 0x10;
constexpr uint8_t kSubtypeProbeReq = 0x40;
constexpr uint8_t kSubtypeProbeResp = 0x50;
constexpr uint8_t kSubtypeBeacon = 0x80;
constexpr uint8_t kSubtypeAction = 0xD0;
constexpr uint8_t kGroupFormation = 0x40;
// The association-request vendor element that marks a P2P device's request.
const uint8_t kAssocReqIe[6] = {0xDD, 0x04, 0x00, 0x17, 0xF2, 0x05};
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

// Little-endian, with the fragment number in the low four bits: octets 0x30 0x12 give 0x1230,
// which is sequence 0x123, fragment 0.
uint16_t seq_of(const uint8_t* wh) { return static_cast<uint16_t>(wh[22] | wh[23] << 8); }

// With an offloaded radio the firmware follows the group owner; the MLME events need nothing here.
const ieee80211_mlme_event_table kMlmeEvents = {};

// A slot taken out of use: no new call starts, a call under way keeps it counted with its argument (so the slot
// is not reused and an unregister can wait for the call) until it returns.
void retire_slot(p2p_client_handler_slot& s) {
  s.handler = nullptr;
  s.mask = 0;
  if (s.calls == 0) s.arg = nullptr;
}

// Call with the lock held after each change to the slots. The union lets the receive path judge a
// frame without walking them.
void update_mask(ieee80211_p2p_client* c) {
  c->mask = 0;
  for (const p2p_client_handler_slot& s : c->handlers) c->mask |= s.handler != nullptr ? s.mask : 0;
}

// The client whose handlers this thread is calling (an unregister from inside such a call cannot wait for it).
thread_local const ieee80211_p2p_client* t_delivering = nullptr;

// Each handler is called outside the lock, counted in its slot, so that an unregister can wait for the call.
void deliver_event(ieee80211_p2p_client* c, const ieee80211_p2p_client_event& ev) {
  // Saved and restored because a handler may set off another delivery on the same thread.
  const ieee80211_p2p_client* outer = t_delivering;
  t_delivering = c;
  NdisAcquireSpinLock(&c->lock);
  for (p2p_client_handler_slot& s : c->handlers) {
    if (s.handler == nullptr || (s.mask & ev.type) == 0) continue;
    ieee80211_p2p_client_event_handler h = s.handler;
    void* arg = s.arg;
    // The count pins the slot while the lock is off: registration takes only slots without calls,
    // so s is still the same registration, or its retired remains, afterwards. Later slots are
    // read afresh, so a handler added there during the call also gets this event.
    s.calls++;
    NdisReleaseSpinLock(&c->lock);
    h(c, &ev, arg);
    NdisAcquireSpinLock(&c->lock);
    // Only the last call to leave a retired slot frees it and wakes the waiter. The waiter's event
    // lives on the unregistering thread's stack, so the pointer to it is cleared before the lock
    // is released.
    if (--s.calls == 0 && s.handler == nullptr) {
      s.arg = nullptr;  // the retired slot is free now
      if (s.waiter != nullptr) KeSetEvent(s.waiter, 0, FALSE);
      s.waiter = nullptr;
    }
  }
  NdisReleaseSpinLock(&c->lock);
  t_delivering = outer;
}

void deliver_p2p_event(ieee80211_p2p_client* c, ieee80211_p2p_event* ev) {
  // Handler, argument and request id are read as one set under the lock. The handler runs without
  // it and may therefore call functions here that take the lock.
  NdisAcquireSpinLock(&c->lock);
  ieee80211_p2p_event_handler h = c->os_handler;
  void* arg = c->os_arg;
  ev->req_id = c->os_req_id;
  NdisReleaseSpinLock(&c->lock);
  if (ev->type == IEEE80211_P2P_EVENT_RX_FRAME) {
    CLI_PRINT(c->vap, "P2P_EVENT: RX_FRAME SA[" MAC_FMT "]: frame type[%02x]\n", MAC_ARGS(ev->u.rx_frame.src_addr),
              ev->u.rx_frame.subtype);
  } else {
    CLI_PRINT(c->vap, "P2P_EVENT: type %x\n", ev->type);
  }
  if (h != nullptr) h(arg, ev);
}

uint32_t wanted(ieee80211_p2p_client* c) {
  NdisAcquireSpinLock(&c->lock);
  const uint32_t m = c->mask;
  NdisReleaseSpinLock(&c->lock);
  return m;
}

// Beacons and probe responses: the BSS's own, and the desired group's.
void on_beacon(ieee80211_p2p_client* c, mgmt_buf* buf, uint8_t subtype, mgmt_rx_status* rs, uint32_t mask) {
  ieee80211_vap* vap = c->vap;
  const uint8_t* wh = buf->data;
  ieee80211_scan_entry* se = ieee80211_update_beacon_with_ref(buf->ni, buf, wh, subtype, rs);
  // The entry itself is not used here, so the reference that came with the update is given back at
  // once.
  if (se != nullptr) ieee80211_scan_entry_remove_reference(se, "ieee80211_update_beacon", 243);
  const bool from_bss = vap->iv_bss != nullptr && memcmp(wh + 10, vap->iv_bss->ni_bssid, 6) == 0;
  const bool group_wanted = (mask & (P2P_CLIENT_EVENT_GROUP_BEACON | P2P_CLIENT_EVENT_GROUP_PROBE_RESP)) != 0;
  // A frame from another sender can only lead to a group event, so without a listener for those
  // the parse is saved.
  if (!from_bss && !group_wanted) return;
  bool desired = false;
  ieee80211_p2p_parsed_ie parsed{};
  // The receive filter has already dropped beacons and probe responses of 36 octets or less, so
  // the remaining length is at least 1 and cannot wrap.
  if (ieee80211_p2p_parse_ies(c->ic->ic_osdev, vap, wh + kHdr + kBeaconFixed, buf->length - kHdr - kBeaconFixed,
                              &parsed) == 0) {
    ieee80211_p2p_client_parse_p2p_ie(c, &parsed);
    const uint8_t* ssid = parsed.ssid;
    // The SSID element holds its length in octet 1 and its text from octet 2. An empty desired
    // SSID matches nothing. A failed parse leaves desired false, which holds back the group event
    // but not the one for the vap's own BSS.
    desired = ssid != nullptr && c->desired_ssid.len != 0 && ssid[1] == c->desired_ssid.len &&
              memcmp(ssid + 2, c->desired_ssid.ssid, c->desired_ssid.len) == 0;
  }
  ieee80211_p2p_parse_free(&parsed);
  const bool beacon = subtype == kSubtypeBeacon;
  ieee80211_p2p_client_event ev{};
  ev.type = beacon ? P2P_CLIENT_EVENT_BEACON : P2P_CLIENT_EVENT_PROBE_RESP;
  if (from_bss && (mask & ev.type) != 0) deliver_event(c, ev);
  ev.type = beacon ? P2P_CLIENT_EVENT_GROUP_BEACON : P2P_CLIENT_EVENT_GROUP_PROBE_RESP;
  if (desired && (mask & ev.type) != 0) {
    ev.u.group.group_formation = c->group_formation;
    ev.u.group.selected_registrar = c->selected_registrar;
    memcpy(ev.u.group.sender, wh + 10, 6);
    deliver_event(c, ev);
  }
}

void on_action(ieee80211_p2p_client* c, mgmt_buf* buf, mgmt_rx_status* rs) {
  ieee80211_vap* vap = c->vap;
  const uint8_t* wh = buf->data;
  const bool from_bss = vap->iv_bss != nullptr && memcmp(wh + 10, vap->iv_bss->ni_bssid, 6) == 0;
  uint8_t sub = 0, token = 0;
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  // Only a notice from the joined BSS updates the group state. Whatever this step finds, the frame
  // still goes to the OS handler below.
  if (from_bss && ieee80211_parse_p2p_vender_specific_action_frame(vap, wh, buf->length, &sub, &body, &body_len, &token) &&
      sub == 0 && body_len != 0) {
    // A Notice of Absence from the group owner: its P2P element is read like a beacon's.
    ieee80211_p2p_parsed_ie parsed{};
    if (ieee80211_p2p_parse_ies(c->ic->ic_osdev, vap, body, body_len, &parsed) == 0) {
      ieee80211_p2p_client_parse_p2p_ie(c, &parsed);
    }
    ieee80211_p2p_parse_free(&parsed);
  }
  CLI_PRINT(vap, "ACTION DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u]\n", MAC_ARGS(wh + 4), MAC_ARGS(wh + 10),
            seq_of(wh), rs != nullptr ? rs->rs_freq : 0);
  ieee80211_p2p_event ev{};
  // Action frames are exempt from the receive filter's check for elements, so the body passed on
  // can be empty.
  ieee80211_p2p_fill_rx_frame(&ev, buf, kSubtypeAction, wh + kHdr, buf->length - kHdr, rs);
  deliver_p2p_event(c, &ev);
}

// Whether the elements hold a P2P element.
bool has_p2p_ie(const uint8_t* ies, size_t len) {
  // The walk ends at an element whose stated length runs past the buffer. A length above 3
  // guarantees that the type octet at i + 5 belongs to the element: two octets of header, three of
  // OUI, then the type.
  for (size_t i = 0; i + 2 <= len && i + 2 + ies[i + 1] <= len; i += 2 + ies[i + 1]) {
    if (ies[i] == 0xDD && ies[i + 1] > 3 && memcmp(ies + i + 2, P2P_OUI, 3) == 0 && ies[i + 5] == P2P_OUI_TYPE) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ----- Lifecycle ----------------------------------------------------------------------------------------------------

ieee80211_p2p_client* wlan_p2p_client_create(ieee80211_radio* ic, const uint8_t* mac) {
  if (wlan_get_device_param(ic, P2P_DEVICE_PARAM_P2P_CAPABLE) == 0) {
    CLI_IC_PRINT(ic, "Error: P2P unsupported.\n");
    return nullptr;
  }
  auto* c = static_cast<ieee80211_p2p_client*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_p2p_client)));
  if (c == nullptr) {
    CLI_IC_PRINT(ic, "Failed to create p2p_client object.\n");
    return nullptr;
  }
  memset(c, 0, sizeof(*c));
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 1, mac != nullptr ? 0x80 : 0x81, mac, nullptr);
  if (vap == nullptr) {
    CLI_IC_PRINT(ic, "Failed to create vap for p2p_client object.\n");
    ieee80211_osdev_free(ic->ic_osdev, c);
    return nullptr;
  }
  c->ic = ic;
  c->vap = vap;
  vap->iv_input_filter = ieee80211_p2p_client_input_filter_mgmt;
  vap->iv_output_filter = ieee80211_p2p_client_output_filter;
  ieee80211_vap_set_p2p_object(vap, c);
  ieee80211_p2p_setup_rates(vap);
  wlan_set_param(vap, IEEE80211_MGMT_RATE, 12);
  NdisAllocateSpinLock(&c->lock);
  // The empty table is registered all the same, and deletion unregisters it with the same
  // arguments. On failure the object is closed to the filters before its lock, vap and memory go.
  if (wlan_vap_register_mlme_event_handlers(vap, c, &kMlmeEvents) != 0) {
    CLI_IC_PRINT(ic, "Failed to register with mlme module.\n");
    ieee80211_vap_close_p2p_object(vap, c);
    NdisFreeSpinLock(&c->lock);
    wlan_vap_delete(vap);
    ieee80211_osdev_free(ic->ic_osdev, c);
    return nullptr;
  }
  // Without the element the association requests simply go unmarked.
  c->app_ie = wlan_mlme_app_ie_create(vap);
  if (c->app_ie != nullptr) {
    wlan_mlme_app_ie_set(c->app_ie, IEEE80211_FRAME_TYPE_ASSOCREQ, kAssocReqIe, sizeof(kAssocReqIe));
  }
  return c;
}

int wlan_p2p_client_delete(ieee80211_p2p_client* c) {
  ieee80211_vap* vap = c->vap;
  // The vap's receive and transmit filters reach the object through the vap on their own threads: none may be
  // inside it while it is taken down.
  ieee80211_vap_close_p2p_object(vap, c);
  if (c->prot_client != nullptr) {
    CLI_PRINT(c->vap, "Warning: Did not attach Protocol module.\n");
    wlan_p2p_prot_client_detach(c);
  }
  wlan_vap_unregister_mlme_event_handlers(vap, c, &kMlmeEvents);
  wlan_mlme_app_ie_delete(c->app_ie);
  c->app_ie = nullptr;
  vap->iv_input_filter = nullptr;
  vap->iv_output_filter = nullptr;
  wlan_vap_delete(vap);
  // Lock and memory go only after the vap, which held this object and its filters.
  NdisFreeSpinLock(&c->lock);
  ieee80211_osdev_free(c->ic->ic_osdev, c);
  return 0;
}

// ----- Handlers and parameters --------------------------------------------------------------------------------------

NTSTATUS ieee80211_p2p_client_register_event_handler(ieee80211_p2p_client* c,
                                                     ieee80211_p2p_client_event_handler handler, void* arg,
                                                     uint32_t mask) {
  if (c == nullptr) return STATUS_INVALID_PARAMETER;
  NdisAcquireSpinLock(&c->lock);
  // Registering the same handler and argument again replaces the old entry and its mask, so an
  // event is not delivered twice.
  for (p2p_client_handler_slot& s : c->handlers) {
    if (s.handler == handler && s.arg == arg) retire_slot(s);
  }
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  for (p2p_client_handler_slot& s : c->handlers) {
    // A retired slot with a call under way is passed over, so a repeated registration may land in
    // a different slot. When the slots are all taken or still busy, the result is
    // STATUS_INSUFFICIENT_RESOURCES.
    if (s.handler == nullptr && s.calls == 0) {
      s = {handler, arg, mask, 0, nullptr};
      st = STATUS_SUCCESS;
      break;
    }
  }
  update_mask(c);
  NdisReleaseSpinLock(&c->lock);
  return st;
}

NTSTATUS ieee80211_p2p_client_unregister_event_handler(ieee80211_p2p_client* c,
                                                       ieee80211_p2p_client_event_handler handler, void* arg) {
  if (c == nullptr) return STATUS_INVALID_PARAMETER;
  // Below dispatch level and outside the object's own calls on this thread, the caller may free the argument once
  // this returns: every call under way with it on another thread (of this registration or an earlier one of the
  // same handler and argument) has returned by then.
  const bool may_wait = KeGetCurrentIrql() == PASSIVE_LEVEL && t_delivering != c;
  NTSTATUS st = static_cast<NTSTATUS>(0xC001001D);
  NdisAcquireSpinLock(&c->lock);
  for (p2p_client_handler_slot& s : c->handlers) {
    if (s.handler != nullptr && s.handler == handler && s.arg == arg) {
      retire_slot(s);
      st = STATUS_SUCCESS;
    }
  }
  update_mask(c);
  NdisReleaseSpinLock(&c->lock);
  // A retired slot has lost its handler, so the search goes by argument alone and may also wait
  // for another handler that shared it. One slot is waited for per round, and the loop ends when a
  // round finds none.
  while (may_wait) {
    KEVENT returned;
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    p2p_client_handler_slot* busy = nullptr;
    NdisAcquireSpinLock(&c->lock);
    for (p2p_client_handler_slot& s : c->handlers) {
      if (busy == nullptr && s.handler == nullptr && s.calls != 0 && s.arg == arg && s.waiter == nullptr) busy = &s;
    }
    // Stored under the same lock hold that saw the call count nonzero, so the last call cannot
    // return unnoticed between the check and the wait.
    if (busy != nullptr) busy->waiter = &returned;
    NdisReleaseSpinLock(&c->lock);
    if (busy == nullptr) break;
    KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, nullptr);
  }
  return st;
}

NTSTATUS wlan_p2p_client_register_event_handlers(ieee80211_p2p_client* c, void* arg,
                                                 ieee80211_p2p_event_handler handler) {
  NdisAcquireSpinLock(&c->lock);
  // A different handler is refused until the present one is removed by passing null. The same
  // handler may register again to change its argument; each accepted call resets the request id to
  // 0.
  if (handler != nullptr && c->os_handler != nullptr && c->os_handler != handler) {
    NdisReleaseSpinLock(&c->lock);
    return STATUS_INVALID_PARAMETER;
  }
  c->os_handler = handler;
  c->os_arg = handler != nullptr ? arg : nullptr;
  c->os_req_id = 0;
  NdisReleaseSpinLock(&c->lock);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_client_set_param(ieee80211_p2p_client* c, uint32_t id, uint32_t value) {
  ieee80211_p2p_client_event ev{};
  switch (id) {
    case WLAN_P2P_CLIENT_OPPPS:
      CLI_PRINT(c->vap, "oppps %s\n", (value & 0xFF) != 0 ? "ON" : "OFF");
      ev.type = P2P_CLIENT_EVENT_OPPPS;
      // Only the low octet travels in the event, so 256 is logged as OFF and arrives as 0.
      ev.u.value = static_cast<uint8_t>(value);
      deliver_event(c, ev);
      return STATUS_SUCCESS;
    case WLAN_P2P_CLIENT_CTWINDOW:
      CLI_PRINT(c->vap, "ctwindow %d\n", value);
      ev.type = P2P_CLIENT_EVENT_CTWINDOW;
      ev.u.value = static_cast<uint8_t>(value);
      deliver_event(c, ev);
      return STATUS_SUCCESS;
    default:
      if (c->prot_client == nullptr) return static_cast<NTSTATUS>(0x3FFFFFF3);
      return wlan_p2p_prot_client_set_param(c, id, value);
  }
}

NTSTATUS wlan_p2p_client_set_param_array(ieee80211_p2p_client* c, uint32_t id, void* buf, uint32_t len) {
  NdisAcquireSpinLock(&c->lock);
  // The protocol module is called with the spin lock held. Its code for this must not wait, nor
  // enter a function here that takes the same lock, because the lock is not recursive.
  NTSTATUS st = c->prot_client != nullptr ? wlan_p2p_prot_client_set_param_array(c, id, buf, len)
                                          : static_cast<NTSTATUS>(0x3FFFFFF3);
  NdisReleaseSpinLock(&c->lock);
  return st;
}

NTSTATUS wlan_p2p_client_set_desired_ssid(ieee80211_p2p_client* c, const ieee80211_ssid_entry* ssid) {
  if (ssid == nullptr || ssid->len > sizeof(ssid->ssid)) return STATUS_INVALID_PARAMETER;
  // The vap is asked first and the object's copy changes only on success, so after a refusal
  // on_beacon goes on matching the earlier SSID.
  NTSTATUS st = wlan_set_desired_ssidlist(c->vap, 1, ssid);
  if (st != STATUS_SUCCESS) {
    CLI_PRINT(c->vap, "Error: wlan_set_desired_ssidlist ret=0x%x.\n", static_cast<uint32_t>(st));
    return st;
  }
  // One octet more than the longest 802.11 SSID (32), so the zeroed array stays terminated.
  char text[33] = {};
  memcpy(text, ssid->ssid, ssid->len);
  CLI_PRINT(c->vap, "ssid=%s\n", text);
  c->desired_ssid = *ssid;
  return STATUS_SUCCESS;
}

// ----- Frames ---------------------------------------------------------------------------------------------------

int ieee80211_p2p_client_parse_p2p_ie(ieee80211_p2p_client* c, const ieee80211_p2p_parsed_ie* parsed) {
  const uint32_t watched = P2P_CLIENT_EVENT_BEACON | P2P_CLIENT_EVENT_PROBE_RESP | P2P_CLIENT_EVENT_GROUP_BEACON |
                           P2P_CLIENT_EVENT_GROUP_PROBE_RESP;
  // With no listener for beacons or probe responses, the stored values are left as they were.
  if ((wanted(c) & watched) == 0) return 0;
  // Three states: 0 without the attribute, 1 with the bit clear, 2 with it set. The bit is in the
  // second octet, the group capability: 0x41 there gives 2, 0x01 gives 1.
  if (parsed->capability == nullptr) {
    c->group_formation = 0;
  } else {
    c->group_formation = (parsed->capability[1] & kGroupFormation) != 0 ? 2 : 1;
  }
  // The same coding: 0 when absent, 2 for a value of 1, and 1 for another value.
  if (!parsed->wps_sel_reg_present) {
    c->selected_registrar = 0;
  } else {
    c->selected_registrar = parsed->wps_sel_reg == 1 ? 2 : 1;
  }
  return 0;
}

int ieee80211_p2p_client_input_filter_mgmt(ieee80211_vap* vap, mgmt_buf* buf, ULONG subtype, int /*not_active*/,
                                           mgmt_rx_status* rs) {
  if (buf == nullptr || buf->length < kHdr) return 0;
  // The guard lives until the filter returns, which is what lets deletion shut out the filters by
  // closing the object first.
  const ieee80211_p2p_client_use use(vap);
  ieee80211_p2p_client* c = use.get();
  if (c == nullptr) return 0;
  const uint8_t* wh = buf->data;
  // One snapshot serves the whole frame, so the idle test below and the choices in on_beacon agree
  // even if a handler is registered meanwhile.
  const uint32_t mask = wanted(c);
  const bool running = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  // A vap that is not ready passes only beacons and probe responses that a group listener asked
  // for; action frames then do not reach the OS handler.
  const bool wanted_idle = (subtype == kSubtypeProbeResp && (mask & P2P_CLIENT_EVENT_GROUP_PROBE_RESP) != 0) ||
                           (subtype == kSubtypeBeacon && (mask & P2P_CLIENT_EVENT_GROUP_BEACON) != 0);
  if (!running && !wanted_idle) return 0;
  if (memcmp(wh + 4, kBroadcast, 6) != 0 && memcmp(wh + 4, vap->iv_myaddr, 6) != 0) return 0;
  const uint32_t freq = rs != nullptr ? rs->rs_freq : 0;
  // A beacon or probe response must exceed 24 + 12 = 36 octets to hold an element; for other
  // subtypes, action frames aside, the limit is 24.
  const size_t fixed = subtype == kSubtypeBeacon || subtype == kSubtypeProbeResp ? kBeaconFixed : 0;
  if (subtype != kSubtypeAction && buf->length <= kHdr + fixed) {
    CLI_PRINT(vap, "SA[" MAC_FMT "]: Freq[%4u], Frame MGMT subtype[%02x] seq[0x%04x], No IE - DISCARDING !!\n",
              MAC_ARGS(wh + 10), freq, static_cast<uint32_t>(subtype), seq_of(wh));
    return 0;
  }
  switch (subtype) {
    case kSubtypeAssocResp:
      CLI_PRINT(vap, "ASSOC_RESP DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u]\n", MAC_ARGS(wh + 4),
                MAC_ARGS(wh + 10), seq_of(wh), freq);
      break;
    case kSubtypeProbeResp:
    case kSubtypeBeacon:
      CLI_PRINT(vap, "%s DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u]\n",
                subtype == kSubtypeBeacon ? "BEACON" : "PROBE_RESP", MAC_ARGS(wh + 4), MAC_ARGS(wh + 10), seq_of(wh),
                freq);
      on_beacon(c, buf, static_cast<uint8_t>(subtype), rs, mask);
      break;
    case kSubtypeAction:
      on_action(c, buf, rs);
      break;
    default:
      CLI_PRINT(vap, "MGMT subtype[%02x] DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x] freq[%4u]\n",
                static_cast<uint32_t>(subtype), MAC_ARGS(wh + 4), MAC_ARGS(wh + 10), seq_of(wh), freq);
      break;
  }
  return 0;
}

int ieee80211_p2p_client_output_filter(ieee80211_vap* vap, mgmt_buf* buf) {
  if (buf == nullptr || buf->ni == nullptr) return STATUS_INVALID_PARAMETER;
  const ieee80211_p2p_client_use use(vap);
  ieee80211_p2p_client* c = use.get();
  uint8_t* wh = buf->data;
  if (buf->length < kHdr) return 0;
  const uint8_t fc0 = wh[0];
  const uint8_t subtype = fc0 & 0xF0;
  // Reassociation requests carry another subtype and leave here without the added element.
  if ((fc0 & 0x0C) == 0 && (subtype == kSubtypeAssocReq || subtype == kSubtypeProbeReq)) {
    const size_t fixed = subtype == kSubtypeAssocReq ? 4 : 0;  // capability and listen interval
    const size_t ies_at = kHdr + fixed;
    // Only a frame with elements and none of its own gets the capability element, and only where it fits.
    if (buf->length > ies_at && !has_p2p_ie(wh + ies_at, buf->length - ies_at) &&
        static_cast<size_t>(buf->data - buf->head) + buf->length + 11 <= buf->size) {
      // The element takes 2 octets of header, 4 of OUI and type and 5 for the capability
      // attribute, 11 in all. The room is counted from head: 64 octets of headroom, 100 of frame
      // and 11 more need a size of at least 175.
      const uint8_t dev_capab = wlan_p2p_prot_client_get_dev_capab(c);
      uint8_t* end = ieee80211_p2p_add_capability_ie(wh + buf->length, dev_capab, 0);
      buf->length = static_cast<ULONG>(end - wh);
    }
  }
  if ((fc0 & 0x0C) == 0 || (buf->flags & 0x2) == 0) {
    CLI_PRINT(vap, "Type[%02x] subtype[%02x] DA[" MAC_FMT "] SA[" MAC_FMT "] seq[%04x]\n", fc0 & 0x0C, subtype,
              MAC_ARGS(wh + 4), MAC_ARGS(wh + 10), seq_of(wh));
  }
  return 0;
}
