// The protocol client and its machine "P2PPROTCLIENT".
#include "umac/p2p/p2p_prot_client.h"

#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2pbuf.h"

// The macro reads `pc->vap`, so both pointers must be valid even when the category is switched
// off.
#define PC_PRINT(pc, ...) IEEE80211_DPRINTF((pc)->vap, P2P_PROT_CAT, __VA_ARGS__)
#define PC_CAND_PRINT(pc, ...) IEEE80211_DPRINTF((pc)->vap, 19, __VA_ARGS__)

namespace {

constexpr ULONG kVapParamDisassocRetry = 155;
constexpr uint64_t kGoEntryMaxAgeMs = P2P_GO_ENTRY_MAX_AGE_MS;
constexpr uint32_t kRadioFeatureProbeIe = 0x8;
// Passed to the completion callback when a CONNECT_TO cannot start or is still open on entry to
// idle. Its two severity bits are clear, so NT_SUCCESS() holds for it: a callback has to compare
// with STATUS_SUCCESS to tell a failure.
constexpr NTSTATUS kClientFailed = static_cast<NTSTATUS>(0x3FFFFFFF);
// Returned by reset once its event is queued, and by the completion query until the machine has
// processed it. The value has error severity, so NT_SUCCESS() is false although the request was
// accepted.
constexpr NTSTATUS kPending = static_cast<NTSTATUS>(0xC0232001);
// Indexed like `timers[]`: slot 0 limits the whole connect request, slot 1 spaces the scans.
const char* const kClientTimerNames[2] = {"CONNECT_EXPIRE", "NEXT_SCAN"};
// Indexed by event number, so the order must follow the P2P_CLIENT_SM_* values. The machine gets
// the same table for its own prints.
const char* kEventNames[P2P_CLIENT_SM_EVENT_COUNT] = {
    "NULL",     "RESET",   "CONNECT_TO",        "SCAN_START",      "SCAN_END",          "SCAN_DEQUEUE",
    "RX_MGMT",  "UPDATE_JOIN_PARAM", "UPDATE_GROUP_ID", "TMR_CONNECT_EXPIRE", "TMR_NEXT_SCAN"};

ieee80211_p2p_prot_client* of(ieee80211_p2p_client* client) {
  return client != nullptr ? client->prot_client : nullptr;
}
// The attached protocol client of a port-layer call, or null after "not attached".
ieee80211_p2p_prot_client* need(ieee80211_p2p_client* client) {
  // A null client gives null without a print, because there is no vap to print through.
  ieee80211_p2p_prot_client* pc = of(client);
  if (pc == nullptr && client != nullptr) {
    IEEE80211_DPRINTF(client->vap, P2P_PROT_CAT, "Error, protocol module not attached.\n");
  }
  return pc;
}

// Queues one event for the machine. The buffer has a fixed layout: the event number in octets 0 to
// 3, zeros in 4 to 7, the payload from octet 8. Handlers therefore read their payload at `data +
// 8`. A payload longer than the remaining room is cut, and the full buffer is sent whatever the
// payload's length.
NTSTATUS post(ieee80211_p2p_prot_client* pc, USHORT event, const void* payload, size_t len) {
  uint8_t data[P2P_PROT_CLIENT_EVENT_DATA_LEN] = {};
  const uint32_t id = event;
  memcpy(data, &id, sizeof(id));
  if (payload != nullptr) memcpy(data + 8, payload, len <= sizeof(data) - 8 ? len : sizeof(data) - 8);
  return ieee80211_sm_dispatch(pc->sm, event, sizeof(data), data);
}

void timer_start(ieee80211_p2p_prot_client* pc, uint32_t i, uint32_t ms) {
  PC_PRINT(pc, "OS Timer %s(%d) started. Duration=%d millisec\n", kClientTimerNames[i], i, ms);
  MpTimerSet(&pc->timers[i].timer, ms);
}
void timer_stop(ieee80211_p2p_prot_client* pc, uint32_t i) {
  PC_PRINT(pc, "OS Timer %s(%d) stopped.\n", kClientTimerNames[i], i);
  MpTimerCancel(&pc->timers[i].timer);
}


// ----- Elements ----------------------------------------------------------------------------------------------------

// The association request's P2P element: capability and device info. Under the client lock.
void update_assoc_req_ie(ieee80211_p2p_prot_client* pc) {
  NdisAcquireSpinLock(&pc->lock);
  p2pbuf b;
  p2pbuf_init(&b, pc->assoc_req_ie, sizeof(pc->assoc_req_ie));
  // The header goes in before its length is known. The returned position is kept so that
  // p2pbuf_update_ie_hdr() can complete it after the attributes are written.
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  p2pbuf_add_capability(&b, pc->dev_capab, 0);
  p2pbuf_add_device_info(&b, pc->p2p_dev_addr, pc->device_name, pc->device_name_len, pc->config_methods,
                         pc->pri_dev_type, pc->num_sec_dev_types, pc->sec_dev_types);
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  // A device description that does not fit the element leaves the association request unmarked.
  pc->assoc_req_ie_len = p2pbuf_overflowed(&b) ? 0 : static_cast<uint32_t>(p2pbuf_len(&b));
  NdisReleaseSpinLock(&pc->lock);
  if (wlan_mlme_app_ie_set(pc->app_ie, IEEE80211_FRAME_TYPE_ASSOCREQ, pc->assoc_req_ie, pc->assoc_req_ie_len) !=
      STATUS_SUCCESS) {
    IEEE80211_DPRINTF(pc->vap, 63, "wlan_mlme_app_ie_set failed \n");
  }
}

// Rewrites the capability element in place. `scan.ie` points at this same buffer, so a changed
// capability needs no new registration with the scan request. The length stays 0 unless attach
// built the element, which it does only for radios with the matching feature bit, and then nothing
// is written.
void update_probe_req_ie(ieee80211_p2p_prot_client* pc) {
  NdisAcquireSpinLock(&pc->lock);
  if (pc->probe_req_ie_len < P2P_PROT_CLIENT_PROBE_IE_LEN) {
    NdisReleaseSpinLock(&pc->lock);
    PC_PRINT(pc, "Error: probe_req_ie not allocated!\n");
    return;
  }
  ieee80211_p2p_add_capability_ie(pc->probe_req_ie, pc->dev_capab, 0);
  NdisReleaseSpinLock(&pc->lock);
}

// ----- Channels ------------------------------------------------------------------------------------------------------

void build_chan_list(ieee80211_p2p_prot_client* pc, ieee80211_radio* ic) {
  // Builds the P2P channel list from the radio's channels, then flattens it into the channel
  // numbers to scan. `pc->country` must be complete before the call, since the class lookup below
  // depends on it.
  memset(&pc->chan_list, 0, sizeof(pc->chan_list));
  auto** chans = static_cast<ieee80211_channel**>(
      ieee80211_osdev_zalloc(pc->osdev, P2P_MAX_RADIO_CHANNELS * sizeof(ieee80211_channel*)));
  // Preset to a failure, so that a failed allocation takes the same fallback as a failed channel
  // query.
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  if (chans == nullptr) {
    IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "Error: failed to alloc param buf, size=%d\n",
                         static_cast<int>(P2P_MAX_RADIO_CHANNELS * sizeof(ieee80211_channel*)));
  } else {
    st = wlan_get_channel_list(ic, 0, chans, P2P_MAX_RADIO_CHANNELS);
    if (st != STATUS_SUCCESS) IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "Error: wlan_get_channel_list ret=0x%x\n", st);
  }
  if (st != STATUS_SUCCESS) {
    IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "Replace with default channel list of channel 1-11\n");
    // One class, 81, with channels 1 to 11 stored in slots 0 to 10.
    pc->chan_list.reg_classes = 1;
    pc->chan_list.reg_class[0].reg_class = 81;
    for (uint8_t c = 1; c <= 11; c++) pc->chan_list.reg_class[0].channel[c - 1] = c;
    pc->chan_list.reg_class[0].channels = 11;
  } else {
    int added = 0;
    // The array was allocated zeroed, so the first null pointer marks the end of what the radio
    // filled in. A completely full array ends at the size limit instead.
    for (ULONG i = 0; i < P2P_MAX_RADIO_CHANNELS && chans[i] != nullptr; i++) {
      const ieee80211_channel* c = chans[i];
      if (!p2p_prot_is_usable_chan(c, 0)) {
        IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "Remove unsupported channel, freq=%d, ieee=%d, flags=0x%x\n",
                             c->ic_freq, c->ic_ieee, c->ic_flags);
        continue;
      }
      if (!p2p_prot_is_chan_mode_usable(ic, c)) {
        IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "%s: remove ht40 channel at 2.4g, freq=%d, ieee=%u, flags=0x%x\n",
                             __func__, c->ic_freq, c->ic_ieee, c->ic_flags);
        continue;
      }
      uint8_t cls = 0, ch = 0;
      // Nonzero means the channel has no class and number in the P2P numbering. Such a channel is
      // left out, because peers could not be told about it.
      if (p2p_ieee_chan_to_reg_class(c, pc->country, &cls, &ch) != 0) {
        IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT,
                             "Cannot find p2p reg_class and chan num, freq=%d, ieee=%d, flags=0x%x\n", c->ic_freq,
                             c->ic_ieee, c->ic_flags);
        continue;
      }
      if (p2p_add_chan_to_chan_list(&pc->chan_list, cls, ch) == 0) added++;
    }
    IEEE80211_IC_DPRINTF(ic, P2P_PROT_CAT, "Added %d p2p channels\n", added);
  }
  if (chans != nullptr) ieee80211_osdev_free(pc->osdev, chans);
  // The distinct channel numbers, class after class, are the scans' channel list.
  pc->scan.num_chans = 0;
  // Different classes can hold the same channel number. If 6 stands in two classes, the first
  // occurrence is stored and the second is skipped, so one pass does not visit it twice.
  for (uint64_t i = 0; i < pc->chan_list.reg_classes && i < P2P_MAX_REG_CLASSES; i++) {
    const p2p_reg_class& r = pc->chan_list.reg_class[i];
    for (uint8_t j = 0; j < r.channels && j < P2P_MAX_REG_CLASS_CHANNELS; j++) {
      bool seen = false;
      for (uint8_t k = 0; k < pc->scan.num_chans && !seen; k++) seen = pc->scan.chans[k] == r.channel[j];
      if (seen) continue;
      // A full scan list ends the work here: the numbers already stored stay valid and the later
      // ones are not scanned. `chan_list` itself keeps them.
      if (pc->scan.num_chans >= P2P_SCAN_MAX_CHANNELS) {
        PC_PRINT(pc, "Error: too many scan channels, max size=%d\n", P2P_SCAN_MAX_CHANNELS);
        return;
      }
      pc->scan.chans[pc->scan.num_chans++] = r.channel[j];
    }
  }
  PC_PRINT(pc, "Found %d unique channel numbers\n", pc->scan.num_chans);
}

// ----- The machine's work -------------------------------------------------------------------------------------------

void indicate_connect_to(ieee80211_p2p_prot_client* pc, NTSTATUS status) {
  // Ends a connect request with the given status. The expiry timer is cancelled first so that it
  // does not go on running for a finished request. The callback runs while `connect_to_pending`
  // still has its old value; the flag drops only after it returns.
  MpTimerCancel(&pc->timers[0].timer);
  if (pc->complete != nullptr) pc->complete(pc->client, 0, pc->complete_arg, status);
  pc->connect_to_pending = 0;
}

void unregister_client_handler(ieee80211_p2p_prot_client* pc);

// Abandons the current request. Used both for an explicit reset and for the connect timeout, so in
// both cases the requester sees STATUS_INVALID_PARAMETER.
void proc_event_reset(ieee80211_p2p_prot_client* pc) {
  PC_PRINT(pc, "Reseting. have_connect_to_req=%d, wait_for_scan_end_before_ind=%d\n", pc->connect_to_pending,
           pc->ind_delayed);
  timer_stop(pc, 0);
  if (pc->connect_to_pending) {
    // Cleared before the state is left. Otherwise the exit handler's deliver_delayed() would
    // report success for a request that has just been failed.
    pc->ind_delayed = 0;
    indicate_connect_to(pc, STATUS_INVALID_PARAMETER);
  }
  // The join parameters do not survive a reset; they have to be set again before the next connect
  // request.
  memset(&pc->join, 0, sizeof(pc->join));
}

// Requests a scan of the given kind, with the owner's frequency as the device channel (0 while it
// is unknown). When the scanner refuses, timer 1 brings the machine back here after 100 ms through
// TMR_NEXT_SCAN, so a refusal does not stall the search.
void start_scan(ieee80211_p2p_prot_client* pc, uint32_t kind) {
  pc->scan.find_dev_chan = static_cast<uint16_t>(pc->go_freq);
  if (ieee80211_p2p_prot_request_scan(&pc->scan, kind, p2p_prot_scan_no_adjust) != STATUS_SUCCESS) {
    timer_start(pc, 1, 100);  // asked again shortly
  }
}

void transition(ieee80211_p2p_prot_client* pc, uint32_t next) {
  // 0 stands for "stay". Event handlers start with `next = 0` and set it only when they want
  // another state.
  if (next == 0) return;
  PC_PRINT(pc, "End of function and switching state to %s(%d).\n", ieee80211_sm_get_state_name(pc->sm, next), next);
  ieee80211_sm_transition_to(pc->sm, static_cast<UCHAR>(next));
}

// The SSID of a scan entry equals the group's.
bool same_ssid(const p2p_group_id& g, ieee80211_scan_entry* se) {
  UCHAR ssid_buf[32];
  ULONG len = wlan_scan_entry_copy_ssid(se, ssid_buf);
  // An entry with an empty SSID never matches, not even a group whose own SSID length is 0.
  const UCHAR* ssid = len != 0 ? ssid_buf : nullptr;
  return ssid != nullptr && len == g.ssid_len && memcmp(ssid, g.ssid, len) == 0;
}

// Search state handed through the iterators. `freq` doubles as the found flag: 0 means keep
// looking.
struct GoSearch {
  ieee80211_p2p_prot_client* pc;
  uint32_t freq;
};
// Scan table callback that looks for the group's owner by P2P device address and SSID. It returns
// 0 in all cases, so the walk is not stopped; the test of `freq` makes the first match win.
int find_go_entry(PVOID arg, ieee80211_scan_entry* se) {
  auto* s = static_cast<GoSearch*>(arg);
  if (s->freq != 0) return 0;
  p2p_scan_p2p_info info{};
  if (ieee80211_scan_entry_get_p2p_info(se, &info) != 0 || !info.is_p2p) return 0;
  // An old entry may name a channel the owner has left, so it is passed over and the search falls
  // back on scanning.
  if (ieee80211_scan_entry_age(se) > kGoEntryMaxAgeMs) return 0;
  const p2p_group_id& g = s->pc->group_id;
  if (!same_ssid(g, se) || memcmp(info.p2p_dev_addr, g.dev_addr, 6) != 0) return 0;
  ieee80211_channel* c = ieee80211_scan_entry_channel(se);
  // A match without a channel leaves `freq` at 0, and a later entry can still supply it.
  if (c != nullptr) s->freq = c->ic_freq;
  return 0;
}
struct VapWalk {
  GoSearch* search;
};
void find_go_in_vap(void* arg, ieee80211_vap* vap) {
  auto* w = static_cast<VapWalk*>(arg);
  // Vaps created with neither of these flags are passed over, as are the remaining vaps once a
  // frequency is known.
  if (w->search->freq != 0 || (vap->iv_create_flags & (0x20 | 0x80)) == 0) return;
  wlan_scan_table_iterate(vap, find_go_entry, w->search);
}

// The group owner's frequency from the scan tables of the radio's P2P vaps; 0 when not found.
uint32_t find_go_op_chan(ieee80211_p2p_prot_client* pc) {
  const p2p_group_id& g = pc->group_id;
  // The wildcard SSID names no particular group, so a table lookup by SSID could not identify the
  // owner. Returning 0 sends the connect request into the full scan.
  if (g.ssid_len == P2P_WILDCARD_SSID_LEN && memcmp(g.ssid, P2P_WILDCARD_SSID, P2P_WILDCARD_SSID_LEN) == 0) {
    PC_PRINT(pc, "grp_id_ssid is a p2p wildcard ssid.\n");
    return 0;
  }
  GoSearch s{pc, 0};
  VapWalk w{&s};
  wlan_iterate_vap_list(pc->vap->iv_ic, find_go_in_vap, &w);
  return s.freq;
}

// Shows how the two group bits are encoded throughout: 0 when the frame did not carry the
// attribute, 1 for a clear bit, 2 for a set bit.
const char* state_text(uint32_t v) {
  switch (v) {
    case 0: return "not present";
    case 1: return "0";
    case 2: return "1";
    default: return "invalid";
  }
}

// The group owner by the address its frame came from: a P2P entry of the group's SSID on a known channel.
int find_go_by_addr(PVOID arg, ieee80211_scan_entry* se) {
  // Unlike find_go_entry(), this walk is already limited to the sender's address, so neither the
  // device address nor the entry's age is tested.
  auto* s = static_cast<GoSearch*>(arg);
  if (s->freq != 0) return 0;
  p2p_scan_p2p_info info{};
  if (ieee80211_scan_entry_get_p2p_info(se, &info) != 0 || !info.is_p2p) return 0;
  ieee80211_p2p_prot_client* pc = s->pc;
  // A group without an SSID accepts whatever SSID the sender has. With one set, a different or
  // missing SSID rejects the entry, and the rest of the block only prints why.
  if (pc->group_id.ssid_len != 0 && !same_ssid(pc->group_id, se)) {
    UCHAR ssid_buf[32];
    ULONG len = wlan_scan_entry_copy_ssid(se, ssid_buf);
    const UCHAR* ssid = len != 0 ? ssid_buf : nullptr;
    if (ssid == nullptr) {
      PC_PRINT(pc, "Error: scan entry %p has no SSID.\n", static_cast<void*>(se));
    } else {
      // SSIDs carry no terminator. The zeroed 33-octet buffers leave one after at most 32 copied
      // octets.
      char have[33] = {};
      memcpy(have, ssid, len <= 32 ? len : 32);
      char want[33] = {};
      memcpy(want, pc->group_id.ssid, pc->group_id.ssid_len <= 32 ? pc->group_id.ssid_len : 32);
      PC_PRINT(pc, "Error: SSID mismatched. Entry: ssid=%s, len=%d. Desired: ssid=%s, len=%d\n", have,
               static_cast<int>(len), want, pc->group_id.ssid_len);
    }
    return 0;
  }
  ieee80211_channel* c = ieee80211_scan_entry_channel(se);
  if (c == nullptr || c->ic_freq == 0) {
    PC_PRINT(pc, "Error: missing listen in scan entry %p or zero frequency.\n", static_cast<void*>(se));
    return 0;
  }
  s->freq = c->ic_freq;
  return 0;
}

// A frame of the group: whether its states are what the join asks for. -1: refused (owner unknown).
int proc_event_rx_mgmt(ieee80211_p2p_prot_client* pc, uint32_t formation, uint32_t registrar, const uint8_t* sa) {
  // The last values are kept only to print changes. They are updated even for a frame that is
  // refused further down.
  if (formation != pc->last_group_formation) {
    PC_PRINT(pc, "in_group_formation bit changed from %s to %s,Join_param: ingrop %d ,wps %d\n",
             state_text(pc->last_group_formation), state_text(formation), pc->join.in_group_formation,
             pc->join.wps_sel_reg);
  }
  if (registrar != pc->last_selected_registrar) {
    PC_PRINT(pc, "wps_selected_registrar bit changed from %s to %s,Join_param: ingrop %d ,wps %d\n",
             state_text(pc->last_selected_registrar), state_text(registrar), pc->join.in_group_formation,
             pc->join.wps_sel_reg);
  }
  pc->last_group_formation = formation;
  pc->last_selected_registrar = registrar;
  // The formation bit must be present and equal to what the join asks for; the registrar bit
  // counts only when the join wants it. With both wanted, (2, 2) matches and (2, 1) does not. With
  // neither wanted, formation 1 matches whatever the registrar, while formation 0, attribute
  // absent, does not.
  const bool matched = (pc->join.in_group_formation ? formation == 2 : formation == 1) &&
                       (!pc->join.wps_sel_reg || registrar == 2);
  // The frequency is needed even when the bits do not match yet, because the GO_FOUND state scans
  // on it. It is looked up once and then kept until a new connect request or a full scan clears
  // it.
  if (pc->go_freq == 0) {
    GoSearch s{pc, 0};
    wlan_scan_macaddr_iterate(pc->vap, sa, find_go_by_addr, &s);
    if (s.freq == 0) {
      PC_PRINT(pc, "Error: no match scan entry for GO.\n");
      return -1;
    }
    PC_PRINT(pc, "Update the device frequency to %d.\n", s.freq);
    pc->go_freq = s.freq;
  }
  return matched ? 1 : 0;
}

// Called by the client object for beacons and probe responses of the group. It only copies the
// frame's facts into an event; the decision is made by the machine in scan_states_event().
void client_event_handler(ieee80211_p2p_client*, const ieee80211_p2p_client_event* ev, void* arg) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(arg);
  if (ev->type != P2P_CLIENT_EVENT_GROUP_BEACON && ev->type != P2P_CLIENT_EVENT_GROUP_PROBE_RESP) return;
  PC_PRINT(pc, "event type=%d, grpform=%d, sel_reg=%d\n", ev->type, ev->u.group.group_formation,
           ev->u.group.selected_registrar);
  // The layout is read back by offset. Behind the 8 octets that post() puts in front, `type` is at
  // 8, `formation` at 12, `registrar` at 16 and `sa` at 20. A changed member order must be
  // followed in the RX_MGMT case.
  struct {
    uint32_t type, formation, registrar;
    uint8_t sa[6];
  } payload{ev->type, ev->u.group.group_formation, ev->u.group.selected_registrar, {}};
  memcpy(payload.sa, ev->u.group.sender, 6);
  // As for the timers: a client being detached takes no more frames into its machine.
  NdisAcquireSpinLock(&pc->lock);
  if (!pc->closing) post(pc, P2P_CLIENT_SM_RX_MGMT, &payload, sizeof(payload));
  NdisReleaseSpinLock(&pc->lock);
}

void unregister_client_handler(ieee80211_p2p_prot_client* pc) {
  // Makes repeated calls harmless: idle entry, the connect shortcut and detach can each call this
  // without knowing whether a registration exists.
  if (!pc->handler_registered) return;
  ieee80211_p2p_client_unregister_event_handler(pc->client, client_event_handler, pc);
  pc->handler_registered = 0;
}

void client_scan_evhandler(ieee80211_vap*, ieee80211_scan_event* ev, void* arg) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(arg);
  if (pc == nullptr) {
    ieee80211_dprintf_nv(1, P2P_PROT_CAT, __func__, "prot_handle is NULL\n");
    return;
  }
  // The handler is registered on the vap, so it also sees scans that others asked for. Only those
  // made under this client's requestor id concern the machine.
  if (ev->requestor != pc->scan.requestor) return;
  USHORT event = 0;
  switch (ev->type) {
    case IEEE80211_SCAN_STARTED: event = P2P_CLIENT_SM_SCAN_START; break;
    case IEEE80211_SCAN_COMPLETED: event = P2P_CLIENT_SM_SCAN_END; break;
    case IEEE80211_SCAN_DEQUEUED: event = P2P_CLIENT_SM_SCAN_DEQUEUE; break;
    default: return;
  }
  // The whole event is copied because the machine later needs its `scan_id` to tell the current
  // scan from an earlier one.
  post(pc, event, ev, sizeof(*ev));
}

// ----- States ------------------------------------------------------------------------------------------------------

bool common_event(ieee80211_p2p_prot_client* pc, USHORT event, const uint8_t* data, uint32_t* next) {
  // Handles the events that mean the same in idle and in the scanning states. It returns false for
  // an event it does not know, and stores a wanted state in `next` without changing state itself;
  // the caller does that afterwards.
  const UCHAR cur = ieee80211_sm_get_curstate(pc->sm);
  switch (event) {
    case P2P_CLIENT_SM_RESET:
      proc_event_reset(pc);
      // Raised only after proc_event_reset(), so whoever polls for the reset finds the open
      // connect request already completed.
      InterlockedExchange(&pc->reset_complete, 1);
      // Idle is not entered again from idle.
      if (cur != P2P_CLIENT_IDLE) *next = P2P_CLIENT_IDLE;
      return true;
    case P2P_CLIENT_SM_UPDATE_JOIN_PARAM:
      memcpy(&pc->join, data + 8, sizeof(pc->join));
      return true;
    case P2P_CLIENT_SM_UPDATE_GROUP_ID: {
      if (cur != P2P_CLIENT_IDLE) {
        PC_PRINT(pc, "Warning: we should not be updating GroupID unless in IDLE state. curr_state=%d\n", cur);
      }
      p2p_group_id g;
      memcpy(&g, data + 8, sizeof(g));
      ieee80211_ssid_entry ssid{};
      ssid.len = g.ssid_len;
      memcpy(ssid.ssid, g.ssid, g.ssid_len <= 32 ? g.ssid_len : 32);
      // The client object must accept the SSID before the group is adopted. On failure the
      // previous `group_id` stays, so the two do not drift apart.
      NTSTATUS st = wlan_p2p_client_set_desired_ssid(pc->client, &ssid);
      if (st != STATUS_SUCCESS) {
        PC_PRINT(pc, "Error: wlan_p2p_client_set_desired_ssidlist ret=0x%x\n", static_cast<uint32_t>(st));
        return true;
      }
      pc->group_id = g;
      return true;
    }
    case P2P_CLIENT_SM_TMR_CONNECT_EXPIRE:
      PC_PRINT(pc, "Timeout, do a reset. Outstanding have_connect_to_req=%d\n", pc->connect_to_pending);
      // The timeout works like a reset, except that `reset_complete` is left alone because nobody
      // asked for one.
      proc_event_reset(pc);
      if (cur != P2P_CLIENT_IDLE) *next = P2P_CLIENT_IDLE;
      return true;
    default:
      PC_PRINT(pc, "Called. rejected event_type=%s. ctx=0x%p.\n",
               event < P2P_CLIENT_SM_EVENT_COUNT ? kEventNames[event] : "?", static_cast<void*>(pc));
      return false;
  }
}

int off_event(PVOID, USHORT, USHORT, PVOID) { return 0; }

// The vap's candidate list rebuilt (entries under 750 s old, sorted): its count when a candidate not marked as a bad
// access point is in it, else 0.
uint32_t check_candidate_list(ieee80211_p2p_prot_client* pc) {
  // The list exists only between the build and the free below, so its entries must not be used
  // after this function returns. The loop stops at the first entry whose bad-access-point time is
  // 0, since one is enough. A null entry ends it as well, and the result is then 0.
  constexpr ULONG kMaxAgeMs = 750000;
  wlan_candidate_list_build(pc->vap, 1, nullptr, kMaxAgeMs, 1);
  const ULONG count = wlan_candidate_list_count(pc->vap);
  bool usable = false;
  for (ULONG i = 0; i < count && !usable; i++) {
    ieee80211_scan_entry* se = wlan_candidate_list_get(pc->vap, i);
    if (se == nullptr) {
      PC_CAND_PRINT(pc, "Candidate list corrupted! index=%d/%d\n", static_cast<int>(i), static_cast<int>(count));
      break;
    }
    usable = scan_entry_locked_read(se, &ieee80211_scan_entry::se_bad_ap_time) == 0;
  }
  wlan_candidate_list_free(pc->vap);
  const uint32_t result = usable ? count : 0;
  PC_CAND_PRINT(pc, "Candidate list count %d\n", static_cast<int>(result));
  return result;
}

void idle_entry(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  // The usual ways into idle complete the request before the transition. This catches one that is
  // still open, so its requester is not left without an answer.
  if (pc->connect_to_pending) {
    PC_PRINT(pc, "Error: Outstanding Connect_To request.\n");
    indicate_connect_to(pc, kClientFailed);
  }
  // Group frames matter only while searching, so the handler is dropped whenever idle is entered.
  unregister_client_handler(pc);
}

// The join parameters: the desired SSID must be readable, and the owner's frequency comes from them when given.
bool check_and_setup_join_params(ieee80211_p2p_prot_client* pc) {
  // The SSID is fetched only to see that one is configured; its value is not used here. The scans
  // probe for the SSID in `group_id` instead.
  ieee80211_ssid_entry* ssid = nullptr;
  NTSTATUS st = wlan_get_desired_ssid(pc->vap, 0, &ssid);
  if (st != STATUS_SUCCESS || ssid == nullptr) {
    PC_PRINT(pc, "Invalid desired SSID. retval=0x%x.\n", static_cast<uint32_t>(st));
    return false;
  }
  // Cleared for each request, so that a frequency from an earlier group cannot be taken for this
  // one.
  pc->go_freq = 0;
  if (pc->join.chan == 0) {
    PC_PRINT(pc, "Unknown GO frequency. op_class=%d, chan_number=%d\n", pc->join.op_class, pc->join.chan);
  } else {
    // Converted with the country given in the join parameters, not with the client's own. A
    // channel that cannot be converted is treated like an unknown one: `go_freq` stays 0 and the
    // owner is searched for.
    const uint32_t f = p2p_chan_to_freq(pc->join.country, pc->join.op_class, pc->join.chan);
    if (f == 0xFFFFFFFFu) {
      PC_PRINT(pc, "Unable to convert GO frequency. op_class=%d, chan_number=%d\n", pc->join.op_class,
               pc->join.chan);
    } else {
      pc->go_freq = f;
    }
  }
  PC_PRINT(pc, "GO's op channel freq=%d.\n", pc->go_freq);
  pc->scan_ssid.len = pc->group_id.ssid_len <= 32 ? pc->group_id.ssid_len : 32;
  memcpy(pc->scan_ssid.ssid, pc->group_id.ssid, pc->scan_ssid.len);
  // The scan request keeps a pointer into the client, so the SSID remains in place for the later
  // scans too.
  pc->scan.ssids = &pc->scan_ssid;
  pc->scan.ssid_len = sizeof(pc->scan_ssid);
  return true;
}

// Idle is where a connect request starts. A CONNECT_TO event is checked, armed with a handler and
// the expiry timer, and then sent to one of two searching states or completed on the spot. Other
// events go to common_event().
int idle_event(PVOID ctx, USHORT event, USHORT, PVOID data) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  uint32_t next = 0;
  if (event != P2P_CLIENT_SM_CONNECT_TO) {
    const bool handled = common_event(pc, event, static_cast<const uint8_t*>(data), &next);
    transition(pc, next);
    return handled ? 1 : 0;
  }
  if (p2p_prot_client_connect_to_hook != nullptr) p2p_prot_client_connect_to_hook(pc);
  if (!check_and_setup_join_params(pc)) {
    PC_PRINT(pc, "Error: got event CONNECT_TO but join params are invalid.\n");
    // Nothing has been armed yet at this point, so completing the request is all the cleanup
    // needed, and the machine stays idle.
    indicate_connect_to(pc, kClientFailed);
    return 1;
  }
  NTSTATUS st = ieee80211_p2p_client_register_event_handler(
      pc->client, client_event_handler, pc, P2P_CLIENT_EVENT_GROUP_BEACON | P2P_CLIENT_EVENT_GROUP_PROBE_RESP);
  if (st != STATUS_SUCCESS) {
    PC_PRINT(pc, "Error=0x%x from ieee80211_p2p_client_register_event_handler()\n", static_cast<uint32_t>(st));
    indicate_connect_to(pc, kClientFailed);
    return 1;
  }
  PC_PRINT(pc, "Register p2p client event handler.\n");
  pc->handler_registered = 1;
  // Time zero for the scan pacing in FIND_GO_OPCHAN, which compares the time since then with the
  // owner's configuration time.
  pc->connect_start_ms = p2p_now_ms();
  timer_start(pc, 0, P2P_PROT_CLIENT_CONNECT_EXPIRE_MS);
  pc->connect_to_pending = 1;
  if (pc->go_freq == 0) {
    // The join gave no usable frequency, so the scan tables are asked. A hit saves the full scan
    // and leads to scans on that frequency only.
    pc->go_freq = find_go_op_chan(pc);
    if (pc->go_freq == 0) {
      PC_PRINT(pc, "Unknown GO's op channel, do a full scan.\n");
      next = P2P_CLIENT_DO_FULLSCAN;
    } else {
      PC_PRINT(pc, "Found cached GO's op channel %d.\n", pc->go_freq);
      next = P2P_CLIENT_FIND_GO_OPCHAN;
    }
  } else if (!pc->join.in_group_formation && !pc->join.wps_sel_reg && check_candidate_list(pc) != 0) {
    // Shortcut for a running group: the owner's channel is known, neither group bit has to be set,
    // and a usable candidate exists, so no scan is needed. The machine stays idle here, which
    // means idle_entry() does not run again; the handler must therefore be unregistered by hand.
    PC_PRINT(pc, "Unregister p2p client event handler.\n");
    unregister_client_handler(pc);
    PC_PRINT(pc, "GO freq %d,in_grp 0,wps_ready 0, do connect to...\n", pc->go_freq);
    indicate_connect_to(pc, STATUS_SUCCESS);
  } else {
    next = P2P_CLIENT_FIND_GO_OPCHAN;
  }
  transition(pc, next);
  return 1;
}

// A delayed indication goes out when the state is left.
void deliver_delayed(ieee80211_p2p_prot_client* pc) {
  // Covers leaving a state while a success still waits for the end of a cancelled scan. The cancel
  // was issued when the delay began, so `scan_requested` is cleared to keep the exit handler from
  // cancelling a second time.
  if (!pc->ind_delayed) return;
  pc->ind_delayed = 0;
  pc->scan.scan_requested = 0;
  indicate_connect_to(pc, STATUS_SUCCESS);
}

void find_go_entry_state(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  pc->ind_delayed = 0;
  pc->scan_kind = P2P_PROT_SCAN_TYPE_FIND_DEV;
  // Entered from idle, so the scan is requested without first testing for a running one.
  start_scan(pc, P2P_PROT_SCAN_TYPE_FIND_DEV);
}
void find_go_exit(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  timer_stop(pc, 1);
  pc->scan_kind = 0;
  deliver_delayed(pc);
  if (pc->scan.scan_requested) {
    // A scan may outlive this state when GO_FOUND follows: that state scans the same way and waits
    // for the end event. Going back to idle leaves nobody to wait for it, so it is cancelled.
    if (ieee80211_sm_get_nextstate(pc->sm) == P2P_CLIENT_IDLE) {
      PC_PRINT(pc, "Cancel scan since exiting this state and back to IDLE.\n");
      ieee80211_p2p_prot_cancel_scan(&pc->scan);
    } else {
      PC_PRINT(pc, "Active scan but let it continue.\n");
    }
  }
}
void go_found_entry(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  pc->ind_delayed = 0;
  // Restarts the scan spacing, so the first scans after finding the owner follow each other
  // without a pause.
  pc->scan_count = 0;
  pc->scan_kind = P2P_PROT_SCAN_TYPE_FIND_DEV;
  // A scan taken over from FIND_GO_OPCHAN may still be running. Its end event then starts the next
  // one.
  if (!pc->scan.scan_requested) start_scan(pc, P2P_PROT_SCAN_TYPE_FIND_DEV);
}
uint32_t listen_mode(ieee80211_p2p_prot_client* pc) { return p2p_priv_listen_bits(pc->vap->iv_ic); }
void full_scan_entry(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  // Forgets the earlier frequency, which has led nowhere. With 0 here, the next group frame makes
  // proc_event_rx_mgmt() look the channel up from the sender's scan entry.
  pc->go_freq = 0;
  pc->scan_count = 0;
  pc->ind_delayed = 0;
  const uint32_t m = listen_mode(pc);
  // Exactly one of the three listen bits selects partial scans with a channel count of 2. No bit,
  // or a combination such as 3, gives full scans.
  if (m == 1 || m == 2 || m == 4) {
    pc->scan_kind = P2P_PROT_SCAN_TYPE_PARTIAL;
    pc->scan.partial_start = 0;
    pc->scan.partial_count = 2;
    pc->scan.no_listen_chan = 0;
  } else {
    pc->scan_kind = P2P_PROT_SCAN_TYPE_FULL;
  }
  if (!pc->scan.scan_requested) start_scan(pc, pc->scan_kind);
}
// Shared by GO_FOUND and DO_FULLSCAN. In contrast to find_go_exit(), a running scan is cancelled
// whatever state comes next.
void scan_states_exit(PVOID ctx) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  timer_stop(pc, 1);
  if (ieee80211_sm_get_curstate(pc->sm) == P2P_CLIENT_DO_FULLSCAN) {
    // Resets the partial scan position, so the next full search begins at the first channel again.
    pc->scan.partial_start = 0;
    pc->scan.no_listen_chan = 0;
  }
  pc->scan_kind = 0;
  deliver_delayed(pc);
  if (pc->scan.scan_requested) {
    PC_PRINT(pc, "Cancel scan since exiting this state.\n");
    ieee80211_p2p_prot_cancel_scan(&pc->scan);
  }
}

// The events of the three scanning states.
int scan_states_event(PVOID ctx, USHORT event, USHORT, PVOID data) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  const auto* d = static_cast<const uint8_t*>(data);
  const UCHAR cur = ieee80211_sm_get_curstate(pc->sm);
  uint32_t next = 0;
  switch (event) {
    case P2P_CLIENT_SM_SCAN_START:
    case P2P_CLIENT_SM_SCAN_END:
    case P2P_CLIENT_SM_SCAN_DEQUEUE: {
      ieee80211_scan_event ev;
      memcpy(&ev, d + 8, sizeof(ev));
      // The end of a cancelled scan clears the pending cancel; it is still the end this state waits for.
      if (event != P2P_CLIENT_SM_SCAN_START) event_scan_end_from_cancel_scan(&pc->scan, ev.scan_id);
      // An event from an earlier scan, for instance one cancelled on leaving another state, must
      // not end the current one. Only the cancel bookkeeping above sees it.
      if (ev.scan_id != pc->scan.cur_scan_id) {
        PC_PRINT(pc, "Rejected scan event type=%d due to mismatched ID. scan=%d, mine=%d\n", event, ev.scan_id,
                 pc->scan.cur_scan_id);
        break;
      }
      if (event == P2P_CLIENT_SM_SCAN_START) {
        if (!pc->scan.scan_requested) PC_PRINT(pc, "Error: unexpected scan start.\n");
        break;
      }
      if (!pc->scan.scan_requested) PC_PRINT(pc, "Error: unexpected SCAN end.\n");
      // Must be clear before a follow-up scan is started below, and before a transition, whose
      // exit handler would otherwise cancel a scan that has ended.
      pc->scan.scan_requested = 0;
      pc->last_scan_end_ms = p2p_now_ms();
      // The join state had matched while this scan was still running. Now that the scan has ended,
      // the requester can be told.
      if (pc->ind_delayed) {
        pc->ind_delayed = 0;
        PC_PRINT(pc, "Do the delayed CONNECT_TO indication.\n");
        indicate_connect_to(pc, STATUS_SUCCESS);
        next = P2P_CLIENT_IDLE;
        break;
      }
      // A dequeued scan did not complete, so it is requested again at once and is not counted in
      // `scan_count`.
      if (event == P2P_CLIENT_SM_SCAN_DEQUEUE) {
        PC_PRINT(pc, "Scan dequeue. Repeat scan request again.\n");
        if (cur == P2P_CLIENT_DO_FULLSCAN) PC_PRINT(pc, "Start Full Scan now. scan_cnt=%d.\n", pc->scan_count);
        start_scan(pc, cur == P2P_CLIENT_DO_FULLSCAN ? pc->scan_kind : static_cast<uint32_t>(P2P_PROT_SCAN_TYPE_FIND_DEV));
        break;
      }
      if (cur == P2P_CLIENT_FIND_GO_OPCHAN) {
        // Three outcomes: negative gives up on this channel and searches all of them, 0 scans
        // again immediately, and a positive value waits that many milliseconds on timer 1.
        const int32_t delay =
            p2p_prot_client_find_go_next_ms(pc->last_scan_end_ms - pc->connect_start_ms, pc->join.go_config_ms);
        if (delay < 0) {
          PC_PRINT(pc, "Give up and do a full scan.\n");
          next = P2P_CLIENT_DO_FULLSCAN;
        } else if (delay == 0) {
          start_scan(pc, P2P_PROT_SCAN_TYPE_FIND_DEV);
        } else {
          PC_PRINT(pc, "Scheduling next scan in %d msec.\n", delay);
          timer_start(pc, 1, static_cast<uint32_t>(delay));
        }
        break;
      }
      pc->scan_count++;
      // The partial scans have gone past the last channel, so the next one starts over at index 0.
      // With 11 channels, a start of 10 still has a channel left to scan, while 12 wraps.
      if (pc->scan_kind == P2P_PROT_SCAN_TYPE_PARTIAL && pc->scan.partial_start >= pc->scan.num_chans) {
        PC_PRINT(pc, "Partical full scan end, index %d ,total chans %d.\n", pc->scan.partial_start,
                 pc->scan.num_chans);
        pc->scan.partial_start = 0;
      }
      // The listen mode is read afresh after each scan, so a change on the radio affects the
      // spacing without re-entering the state.
      const uint32_t delay = p2p_prot_client_go_found_next_ms(pc->scan_count, pc->scan_kind, listen_mode(pc));
      if (delay != 0) {
        PC_PRINT(pc, "Scheduling next scan in %d msec.\n", delay);
        timer_start(pc, 1, delay);
      } else {
        if (cur == P2P_CLIENT_DO_FULLSCAN) PC_PRINT(pc, "Start Full Scan now. scan_cnt=%d.\n", pc->scan_count);
        start_scan(pc, cur == P2P_CLIENT_DO_FULLSCAN ? pc->scan_kind : static_cast<uint32_t>(P2P_PROT_SCAN_TYPE_FIND_DEV));
      }
      break;
    }
    case P2P_CLIENT_SM_TMR_NEXT_SCAN:
      if (cur == P2P_CLIENT_DO_FULLSCAN) {
        PC_PRINT(pc, "Start Full Scan. scan_cnt=%d.\n", pc->scan_count);
        start_scan(pc, pc->scan_kind);
      } else {
        PC_PRINT(pc, "Start find device Scan.\n");
        start_scan(pc, P2P_PROT_SCAN_TYPE_FIND_DEV);
      }
      break;
    case P2P_CLIENT_SM_RX_MGMT: {
      // The match is already decided and only the scan's end is awaited. Later frames must not
      // undo it or complete the request twice.
      if (pc->ind_delayed) break;
      uint32_t formation = 0, registrar = 0;
      // Offsets into the record built by client_event_handler(), 8 octets further on because of
      // the post() header.
      memcpy(&formation, d + 12, 4);
      memcpy(&registrar, d + 16, 4);
      const int r = proc_event_rx_mgmt(pc, formation, registrar, d + 20);
      if (r < 0) {
        PC_PRINT(pc, "Warning: ignore this RX_MGMT.\n");
        break;
      }
      // The owner is known but its bits are not yet as wanted, so the scans go on, on its
      // frequency. When already in GO_FOUND the state is kept: entering it anew would reset
      // `scan_count` and with it the growing pauses.
      if (r == 0) {
        next = P2P_CLIENT_GO_FOUND;
        if (cur == P2P_CLIENT_GO_FOUND) next = 0;
        break;
      }
      if (pc->scan.scan_requested) {
        PC_PRINT(pc, "RX IE bits matched. Complete the CONNECT_TO.\n");
        PC_PRINT(pc, "Cancel scan and wait for SCAN_END before indication\n");
        // The success is held back until SCAN_END or SCAN_DEQUEUE, so the requester does not begin
        // connecting while the radio is still off scanning. The connect timer keeps running
        // meanwhile.
        pc->ind_delayed = 1;
        ieee80211_p2p_prot_cancel_scan(&pc->scan);
      } else {
        indicate_connect_to(pc, STATUS_SUCCESS);
        next = P2P_CLIENT_IDLE;
      }
      break;
    }
    default: {
      // Reset, timeout and parameter updates behave as in idle, except that a reset or timeout
      // also leads back there. The exit handler then stops the scan and timer 1.
      const bool handled = common_event(pc, event, d, &next);
      transition(pc, next);
      return handled ? 1 : 0;
    }
  }
  transition(pc, next);
  return 1;
}

// The last three members are the entry, exit and event handlers. The scanning states share one
// event handler, which tells them apart by the current state.
const ieee80211_state_info kClientStates[] = {
    {P2P_CLIENT_OFF, 255, 255, 0, "P2P_CLIENT_OFF", nullptr, nullptr, off_event},
    {P2P_CLIENT_IDLE, 255, 255, 0, "P2P_CLIENT_IDLE", idle_entry, nullptr, idle_event},
    {P2P_CLIENT_FIND_GO_OPCHAN, 255, 255, 0, "P2P_CLIENT_FIND_GO_OPCHAN", find_go_entry_state, find_go_exit,
     scan_states_event},
    {P2P_CLIENT_GO_FOUND, 255, 255, 0, "P2P_CLIENT_GO_FOUND", go_found_entry, scan_states_exit, scan_states_event},
    {P2P_CLIENT_DO_FULLSCAN, 255, 255, 0, "P2P_CLIENT_DO_FULLSCAN", full_scan_entry, scan_states_exit,
     scan_states_event},
};

void sm_print(PVOID ctx, const char* fmt, ...) {
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(ctx);
  // Both filters run before the formatting, so a disabled category does not pay for it.
  if (pc == nullptr || pc->vap == nullptr || !ieee80211_msg_enabled(pc->vap->iv_debug, P2P_PROT_CAT)) return;
  if (!ieee80211_dprintf_wanted(pc->vap->iv_ic, 1)) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  VkVsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign in it is not read as a format.
  ieee80211_vap_dprintf(pc->vap, 1, P2P_PROT_CAT, "p2p_prot_client_sm_debug_print", "%s", line);
}

// Frees what the client owns, and the client itself. The machine is not deleted here: it has `pc`
// as its context, so callers must have deleted it first. Also serves attach when that fails
// halfway.
void free_client(ieee80211_p2p_prot_client* pc) {
  for (p2p_prot_client_timer& t : pc->timers) {
    // Attach can fail before the timers are set up. They are then still null from the zeroed
    // allocation.
    if (t.timer == nullptr) continue;
    MpTimerCancel(&t.timer);
    MpTimerFree(&t.timer);
  }
  if (pc->sec_dev_types != nullptr) ieee80211_osdev_free(pc->osdev, pc->sec_dev_types);
  if (pc->app_ie != nullptr) wlan_mlme_app_ie_delete(pc->app_ie);
  NdisFreeSpinLock(&pc->lock);
  ieee80211_osdev_free(pc->osdev, pc);
}

}  // namespace

// A timer that fires while the client is being detached posts nothing: its machine may be gone. The lock makes
// the test and the post one step against the detach's closing.
VOID p2p_prot_client_disc_timer_cb(PVOID, PVOID context, PVOID, PVOID) {
  // The context is the timer record, which is part of the client and names both the client and the
  // event to post. One callback can therefore serve both timers.
  auto* t = static_cast<p2p_prot_client_timer*>(context);
  ieee80211_p2p_prot_client* pc = t->pc;
  NdisAcquireSpinLock(&pc->lock);
  if (pc->closing) {
    NdisReleaseSpinLock(&pc->lock);
    return;
  }
  PC_PRINT(pc, "OS Timer %s(%d) triggered. Posting event %s, 0x%x\n", kClientTimerNames[t->index], t->index,
           kEventNames[t->event], t->event);
  post(pc, static_cast<USHORT>(t->event), nullptr, 0);
  NdisReleaseSpinLock(&pc->lock);
}

// Optional observer, null by default. Detach calls it after the machine and the handler are gone
// but before the client is freed, so `pc` can still be read.
void (*p2p_prot_client_detach_hook)(ieee80211_p2p_prot_client* pc) = nullptr;
// Optional observer, null by default. It runs in the machine for each CONNECT_TO received in idle,
// before the join parameters are checked.
void (*p2p_prot_client_connect_to_hook)(ieee80211_p2p_prot_client* pc) = nullptr;

// ----- Interface ---------------------------------------------------------------------------------------------------

int32_t p2p_prot_client_find_go_next_ms(uint64_t elapsed, uint32_t t) {
  // Paces the scans around the time `t` at which the owner should be ready. For t = 2000: 1400 ms
  // elapsed gives 500, 1500 gives 100, 2000 to 2499 gives 0, 2500 to 4999 gives 100, and from 5000
  // on -1 gives up. The additions are done in 64 bits, so a large `t` cannot wrap.
  if (elapsed + 500 < t) return 500;
  if (elapsed < t) return 100;
  if (elapsed < static_cast<uint64_t>(t) + 500) return 0;
  if (elapsed < static_cast<uint64_t>(t) + 3000) return 100;
  return -1;
}

uint32_t p2p_prot_client_go_found_next_ms(uint32_t scan_count, uint32_t kind, uint32_t mode) {
  // Partial scans ignore the count. Other scans slow down as they go: counts up to 4 give no
  // pause, 5 to 14 give 300 ms, and 15 or more give 600 ms.
  if (kind == P2P_PROT_SCAN_TYPE_PARTIAL) return mode == 1 || mode == 2 || mode == 4 ? 100 : 0;
  if (scan_count <= 4) return 0;
  return scan_count < 15 ? 300 : 600;
}

// Creates the protocol client for a port-layer client, at most one each. `complete` is later
// called with `arg` for each finished connect request. Each failure path undoes the steps taken
// before it and leaves `client->prot_client` null.
NTSTATUS wlan_p2p_prot_client_attach(ieee80211_p2p_client* client, p2p_prot_client_complete_fn complete, void* arg) {
  if (client->prot_client != nullptr) {
    IEEE80211_DPRINTF(client->vap, P2P_PROT_CAT, "Error, already attached. handle=%p\n",
                      static_cast<void*>(client->prot_client));
    return STATUS_INVALID_PARAMETER;
  }
  ieee80211_radio* ic = client->ic;
  auto* pc = static_cast<ieee80211_p2p_prot_client*>(
      ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_p2p_prot_client)));
  if (pc == nullptr) {
    IEEE80211_DPRINTF(client->vap, P2P_PROT_CAT, "Unable to alloc memory. size=%d\n",
                      static_cast<int>(sizeof(ieee80211_p2p_prot_client)));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  memset(pc, 0, sizeof(*pc));
  wlan_set_param(client->vap, kVapParamDisassocRetry, 1);
  pc->vap = client->vap;
  pc->osdev = ic->ic_osdev;
  pc->client = client;
  // Comes before the first step that can fail after the allocation, because free_client() always
  // frees the lock.
  NdisAllocateSpinLock(&pc->lock);
  // The message size must equal the buffer that post() sends. The machine starts in idle.
  pc->sm = ieee80211_sm_create(ic->ic_osdev, "P2PPROTCLIENT", pc, P2P_CLIENT_IDLE, kClientStates,
                               static_cast<UCHAR>(sizeof(kClientStates) / sizeof(kClientStates[0])), 8,
                               P2P_PROT_CLIENT_EVENT_DATA_LEN, OS_MESGQ_MODE_WORK_ITEM, 0, sm_print, kEventNames,
                               P2P_CLIENT_SM_EVENT_COUNT);
  if (pc->sm == nullptr) {
    PC_PRINT(pc, "ieee80211_sm_create failed for p2p protocol client state machine.\n");
    free_client(pc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pc->app_ie = wlan_mlme_app_ie_create(pc->vap);
  if (pc->app_ie == nullptr) {
    IEEE80211_DPRINTF(pc->vap, 63, "Error in allocating Application IE\n");
    // The machine goes before the client it refers to.
    ieee80211_sm_delete(pc->sm);
    free_client(pc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  int rc = wlan_scan_register_event_handler(pc->vap, client_scan_evhandler, pc);
  if (rc != 0) {
    PC_PRINT(pc, "wlan_scan_register_event_handler() failed handler=%08p,%08p status=%08X\n",
             reinterpret_cast<void*>(client_scan_evhandler), static_cast<void*>(pc), rc);
    ieee80211_sm_delete(pc->sm);
    free_client(pc);
    return static_cast<NTSTATUS>(rc);
  }
  ULONG requestor = 0;
  rc = wlan_scan_get_requestor_id(pc->vap, "P2P_PROT_CLIENT", &requestor);
  if (rc != 0) {
    PC_PRINT(pc, "wlan_scan_get_requestor_id() failed status=%08X\n", rc);
    wlan_scan_unregister_event_handler(pc->vap, client_scan_evhandler, pc);
    ieee80211_sm_delete(pc->sm);
    free_client(pc);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(pc->country));
  PC_PRINT(pc, "Got country code: 0x%x 0x%x 0x%x but 3rd octet changed to 0x04\n", pc->country[0], pc->country[1],
           pc->country[2]);
  // Has to be set before build_chan_list(), which looks up the classes with this country. The
  // third octet selects the global operating classes.
  pc->country[2] = P2P_COUNTRY_GLOBAL_CLASSES;
  p2p_prot_scan_init(&pc->scan, pc->vap, static_cast<uint16_t>(requestor));
  build_chan_list(pc, ic);
  for (uint32_t i = 0; i < 2; i++) {
    p2p_prot_client_timer& t = pc->timers[i];
    // The record is filled in before its address is handed to the timer, since the callback
    // depends on `pc` and `event`.
    t.pc = pc;
    t.index = i;
    t.event = i == 0 ? P2P_CLIENT_SM_TMR_CONNECT_EXPIRE : P2P_CLIENT_SM_TMR_NEXT_SCAN;
    MpTimerInit(ic->ic_osdev, &t.timer, p2p_prot_client_disc_timer_cb, &t);
  }
  pc->complete = complete;
  pc->complete_arg = arg;
  pc->scan.short_dwell = 1;
  if (ic->ic_radio_flags_ext2 & kRadioFeatureProbeIe) {
    uint8_t* end = ieee80211_p2p_add_capability_ie(pc->probe_req_ie, pc->dev_capab, 0);
    // The writer returns the position after the element, so the difference is its length. A
    // nonzero length is also what later allows update_probe_req_ie() to rewrite it.
    pc->probe_req_ie_len = static_cast<uint32_t>(end - pc->probe_req_ie);
    pc->scan.ie = pc->probe_req_ie;
    pc->scan.ie_len = pc->probe_req_ie_len;
  }
  // Published last: the interface functions find the protocol client only once it is fully set up.
  client->prot_client = pc;
  return STATUS_SUCCESS;
}

void wlan_p2p_prot_client_detach(ieee80211_p2p_client* client) {
  ieee80211_p2p_prot_client* pc = of(client);
  if (pc == nullptr) {
    IEEE80211_DPRINTF(client->vap, P2P_PROT_CAT, "Error, not attached. Nothing to do\n");
    return;
  }
  // Whoever posts to the machine goes before it: the scanner, then the timers and the client object's handler
  // (either may still be called, and then finds the client closing). The machine's last run may register that
  // handler, so it is unregistered only once the machine is gone, and that waits for a call under way. The timers
  // themselves are freed last, when nothing can arm them any more.
  wlan_scan_clear_requestor_id(pc->vap, pc->scan.requestor);
  int rc = wlan_scan_unregister_event_handler(pc->vap, client_scan_evhandler, pc);
  if (rc != 0) {
    PC_PRINT(pc, "wlan_scan_unregister_event_handler() failed handler=%08p,%08p status=%08X\n",
             reinterpret_cast<void*>(client_scan_evhandler), static_cast<void*>(pc), rc);
  }
  for (p2p_prot_client_timer& t : pc->timers) MpTimerCancel(&t.timer);
  // Taking the lock waits for a callback that has already passed its test of `closing`. Its event
  // is posted before the machine is deleted, and later callbacks post nothing.
  NdisAcquireSpinLock(&pc->lock);
  pc->closing = 1;
  NdisReleaseSpinLock(&pc->lock);
  ieee80211_sm_delete(pc->sm);
  pc->sm = nullptr;
  unregister_client_handler(pc);
  if (p2p_prot_client_detach_hook != nullptr) p2p_prot_client_detach_hook(pc);
  client->prot_client = nullptr;
  free_client(pc);
}

// The returned status tells only whether the event was queued; the outcome arrives through the
// completion callback. Join parameters and group id travel through the same queue, so they have to
// be set before this call.
NTSTATUS wlan_p2p_prot_client_connect_to(ieee80211_p2p_client* client) {
  ieee80211_p2p_prot_client* pc = need(client);
  if (pc == nullptr) return STATUS_INVALID_PARAMETER;
  PC_PRINT(pc, "Send CONNECT_TO event.\n");
  // A full queue (group beacons fill it) refuses the request: taken and lost, it would never complete.
  return post(pc, P2P_CLIENT_SM_CONNECT_TO, nullptr, 0);
}

NTSTATUS wlan_p2p_prot_client_reset(ieee80211_p2p_client* client) {
  ieee80211_p2p_prot_client* pc = need(client);
  if (pc == nullptr) return STATUS_INVALID_PARAMETER;
  // Cleared before posting, because the machine may process the reset at once and raise the flag;
  // clearing it afterwards would lose that. If the post fails, the old value is put back only
  // where the flag is still 0, so a completion that came in between is kept.
  const LONG before = InterlockedExchange(&pc->reset_complete, 0);
  PC_PRINT(pc, "Send Reset event.\n");
  const NTSTATUS st = post(pc, P2P_CLIENT_SM_RESET, nullptr, 0);
  if (st != STATUS_SUCCESS) {
    // Never queued: nobody may wait for it to complete.
    InterlockedCompareExchange(&pc->reset_complete, before, 0);
    return st;
  }
  return kPending;
}

NTSTATUS wlan_p2p_prot_client_is_reset_complete(ieee80211_p2p_client* client) {
  ieee80211_p2p_prot_client* pc = of(client);
  // With no protocol client there is nothing to wait for. An attached one reports pending until
  // its first reset has been processed, as the flag starts at 0.
  if (pc == nullptr) return STATUS_SUCCESS;
  return ReadAcquire(&pc->reset_complete) ? STATUS_SUCCESS : kPending;
}

NTSTATUS wlan_p2p_prot_client_set_param(ieee80211_p2p_client* client, uint32_t id, uint32_t value) {
  ieee80211_p2p_prot_client* pc = need(client);
  if (pc == nullptr) return STATUS_INVALID_PARAMETER;
  switch (id) {
    case WLAN_P2P_PROT_CLIENT_CONFIG_METHODS:
      pc->config_methods = static_cast<uint16_t>(value);
      update_assoc_req_ie(pc);
      return STATUS_SUCCESS;
    case WLAN_P2P_PROT_CLIENT_DEVICE_CAPABILITY:
      pc->dev_capab = static_cast<uint8_t>(value);
      // The device capability is carried in both elements, so both are rebuilt.
      update_probe_req_ie(pc);
      update_assoc_req_ie(pc);
      return STATUS_SUCCESS;
    case WLAN_P2P_PROT_CLIENT_GROUP_CAPABILITY:
      // Only stored: the elements built here are written with a group capability of 0.
      pc->group_capab = static_cast<uint8_t>(value);
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Sets the longer parameters. Those that describe the device are stored directly and end in a
// rebuilt association element. Join parameters and group id are posted to the machine instead, so
// they take effect in order with the connect and reset requests.
NTSTATUS wlan_p2p_prot_client_set_param_array(ieee80211_p2p_client* client, uint32_t id, void* buf, uint32_t len) {
  ieee80211_p2p_prot_client* pc = need(client);
  if (pc == nullptr) return STATUS_INVALID_PARAMETER;
  const auto* b = static_cast<const uint8_t*>(buf);
  switch (id) {
    case WLAN_P2P_PROT_CLIENT_PRIMARY_DEVICE_TYPE:
      if (b == nullptr || len != sizeof(pc->pri_dev_type)) return STATUS_INVALID_PARAMETER;
      memcpy(pc->pri_dev_type, b, sizeof(pc->pri_dev_type));
      break;
    case WLAN_P2P_PROT_CLIENT_SECONDARY_DEVICE_TYPES: {
      // The client takes the caller's buffer (from the device's allocator) as its own.
      if (len % 8 != 0 || len / 8 > 0xFF || (len != 0 && b == nullptr)) return STATUS_INVALID_PARAMETER;
      if (pc->sec_dev_types != nullptr) ieee80211_osdev_free(pc->osdev, pc->sec_dev_types);
      pc->sec_dev_types = static_cast<uint8_t*>(buf);
      pc->num_sec_dev_types = static_cast<uint8_t>(len / 8);
      break;
    }
    case WLAN_P2P_PROT_CLIENT_DEVICE_NAME:
      if (b == nullptr) {
        pc->device_name_len = 0;
        return STATUS_SUCCESS;
      }
      if (len > P2P_MAX_DEVICE_NAME) return STATUS_INVALID_PARAMETER;
      memcpy(pc->device_name, b, len);
      pc->device_name[len] = 0;
      pc->device_name_len = len;
      break;
    case WLAN_P2P_PROT_CLIENT_DEVICE_ADDRESS:
      if (b == nullptr || len < 6) return STATUS_INVALID_PARAMETER;
      memcpy(pc->p2p_dev_addr, b, 6);
      break;
    case WLAN_P2P_PROT_CLIENT_JOIN_PARAM: {
      if (b == nullptr || len != sizeof(p2p_join_params)) {
        PC_PRINT(pc, "Error, Set JOIN_PARAM, len=%d incorrect. expected=%d\n", len,
                 static_cast<int>(sizeof(p2p_join_params)));
        return STATUS_INVALID_PARAMETER;
      }
      p2p_join_params j;
      memcpy(&j, b, sizeof(j));
      PC_PRINT(pc, "grpform=%d, sel_reg=%d\n", j.in_group_formation, j.wps_sel_reg);
      post(pc, P2P_CLIENT_SM_UPDATE_JOIN_PARAM, &j, sizeof(j));
      return STATUS_SUCCESS;
    }
    case WLAN_P2P_PROT_CLIENT_GROUP_ID: {
      p2p_group_id g;
      if (b == nullptr || len != sizeof(g)) {
        PC_PRINT(pc, "Error, Set Group ID, len=%d incorrect. expected=%d\n", len, static_cast<int>(sizeof(g)));
        return STATUS_INVALID_PARAMETER;
      }
      memcpy(&g, b, sizeof(g));
      if (g.ssid_len > sizeof(g.ssid)) return STATUS_INVALID_PARAMETER;  // the record holds 32 octets
      char text[33] = {};
      memcpy(text, g.ssid, g.ssid_len);
      PC_PRINT(pc, "ssid=%s, dev addr=%x:%x:%x:%x:%x:%x\n", text, g.dev_addr[0], g.dev_addr[1], g.dev_addr[2],
               g.dev_addr[3], g.dev_addr[4], g.dev_addr[5]);
      post(pc, P2P_CLIENT_SM_UPDATE_GROUP_ID, &g, sizeof(g));
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Reached by the cases that changed the device description.
  update_assoc_req_ie(pc);
  return STATUS_SUCCESS;
}

uint8_t wlan_p2p_prot_client_get_dev_capab(ieee80211_p2p_client* client) {
  ieee80211_p2p_prot_client* pc = of(client);
  return pc != nullptr ? pc->dev_capab : 0;
}

// Reports the vap's current channel in P2P terms. `country` must have room for three octets and is
// written even when a later step fails, so callers may rely on the results only after
// STATUS_SUCCESS.
NTSTATUS wlan_p2p_prot_get_chan_info(ieee80211_radio* ic, ieee80211_vap* vap, uint8_t* country, uint8_t* reg_class,
                                     uint8_t* channel) {
  wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(country));
  IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Overwrite country code 3rd octet from 0x%x to 0x%x.\n", country[2],
                    P2P_COUNTRY_GLOBAL_CLASSES);
  country[2] = P2P_COUNTRY_GLOBAL_CLASSES;
  ieee80211_channel* c = wlan_get_bss_channel(vap);
  if (c == nullptr) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error: wlan_get_bss_channel ret 0 indicating that VAP is not associated.\n");
    return static_cast<NTSTATUS>(0xC0000001);
  }
  // 0xFFFF is handled as "no frequency" and is not passed on to the conversion.
  if (c->ic_freq == 0xFFFF) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error: wlan_channel_frequency ret error.\n");
    return static_cast<NTSTATUS>(0xC0000001);
  }
  const int rc = p2p_freq_to_channel(country, c->ic_freq, reg_class, channel);
  if (rc != 0) {
    IEEE80211_DPRINTF(vap, P2P_PROT_CAT, "Error: wlan_p2p_freq_to_channel ret=%d. bss_frequency=%d\n", rc,
                      c->ic_freq);
    return static_cast<NTSTATUS>(0xC0000001);
  }
  return STATUS_SUCCESS;
}

// Hands the P2P channels to the connection machine as one flat list without duplicates, in class
// order.
NTSTATUS wlan_p2p_prot_client_update_roaming_scan_channels(ieee80211_p2p_client* client, wlan_connection_sm* sm) {
  ieee80211_p2p_prot_client* pc = of(client);
  if (pc == nullptr || sm == nullptr) return STATUS_INVALID_PARAMETER;
  USHORT channels[WLAN_CONNECTION_SM_MAX_CHANNELS];
  ULONG count = 0;
  const uint64_t classes = pc->chan_list.reg_classes < P2P_MAX_REG_CLASSES ? pc->chan_list.reg_classes
                                                                           : P2P_MAX_REG_CLASSES;
  for (uint64_t i = 0; i < classes; i++) {
    const p2p_reg_class& rc = pc->chan_list.reg_class[i];
    const uint32_t n = rc.channels < P2P_MAX_REG_CLASS_CHANNELS ? rc.channels : P2P_MAX_REG_CLASS_CHANNELS;
    // Stops at the connection machine's limit as well. Once the array is full, the remaining
    // classes add nothing.
    for (uint32_t j = 0; j < n && count < WLAN_CONNECTION_SM_MAX_CHANNELS; j++) {
      bool seen = false;
      for (ULONG k = 0; k < count && !seen; k++) seen = channels[k] == rc.channel[j];
      if (!seen) channels[count++] = rc.channel[j];
    }
  }
  PC_PRINT(pc, "update p2p client roaming scan channels %d\n", (int)count);
  return wlan_connection_sm_set_scan_channels(sm, count, channels);
}
