// The P2P protocol module's interface: lifecycle, the discovery machine's frame (its OFF and IDLE states; the
// discovery states are the machine's own work), timers, the parameter store, channels and request contexts.
#include "umac/core/country.h"
#include "umac/p2p/p2p_prot_module.h"

#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/core/channel.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"

#define PROT_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)
#define PROT_IC_PRINT(ic, ...) IEEE80211_IC_DPRINTF((ic), P2P_PROT_CAT, __VA_ARGS__)

const char* const p2p_disc_event_names[P2P_DISC_EVENT_COUNT] = {
    "NULL",          "START",           "RESET",         "END",
    "TX_GO_NEG_REQ", "TX_GO_NEG_RESP",  "TX_GO_NEG_CONF", "TX_INVITE_REQ",
    "TX_INVITE_RESP", "TX_PROV_DISC_REQ", "TX_PROV_DISC_RESP", "TX_GEN_ACTION_REQ",
    "TX_GEN_ACTION_RESP", "START_GO",    "START_CLIENT",  "SCAN_START",
    "SCAN_END",      "SCAN_DEQUEUE",    "ON_CHAN_START", "ON_CHAN_END",
    "TX_COMPLETE",   "RX_MGMT",         "SCAN_INIT",     "DISC_SCAN_REQ",
    "DISC_SCAN_CANCEL", "LISTEN_ST_DISC_REQ", "START_PEND_DISCSCAN", "APP_IE_UPDATE",
    "DISC_SCAN_STOP", "P2P_DISC_EVENT_COUNTRY_CHANGED", "BG_DISC_SCAN_START", "BG_DISC_SCAN_STOP",
    "ABORT_ACT_FRAME", "TMR_DISC_LISTEN", "TMR_SET_CHAN_SWITCH", "TMR_TX_RETRY",
    "TMR_RETRY_SET_CHAN", "TMR_RETRY_SET_SCAN", "TMR_DISC_SCAN_EXPIRE", "TMR_TX_REQ_EXPIRE",
    "TMR_DISC_NEXT_CYCLE_START", "TMR_BG_DISC_NEXT", "TMR_DISC_NEXT", "TMR_WAIT_RESP_EXPIRE"};

namespace {

constexpr uint8_t kSocial[3] = {1, 6, 11};
constexpr uint8_t kListenRegClass = 81;
constexpr int kStopPolls = 20;
const char* const kModuleTimerNames[P2P_PROT_NUM_TIMERS] = {
    "DISC_LISTEN",   "SET_CHAN_SWITCH",       "TX_RETRY",     "RETRY_SET_CHAN", "RETRY_SET_SCAN",  "DISC_SCAN_EXPIRE",
    "TX_REQ_EXPIRE", "DISC_NEXT_CYCLE_START", "BG_DISC_NEXT", "DISCOVER_NEXT",  "WAIT_RESP_EXPIRE"};

bool is_social(uint8_t c) { return c == 1 || c == 6 || c == 11; }

// ----- The discovery machine's frame ------------------------------------------------------------------------------
// The pointer an event's data carries after its id and a zero word.
void* event_pointer(PVOID data, USHORT len) {
  void* p = nullptr;
  if (data != nullptr && len >= 8 + sizeof(p)) memcpy(&p, static_cast<uint8_t*>(data) + 8, sizeof(p));
  return p;
}

bool take_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info);

}  // namespace

int p2p_disc_event_data_ok(ieee80211_p2p_prot* prot, USHORT event, const void* data, USHORT len) {
  if (event == 0 || event >= P2P_DISC_EVENT_COUNT) {
    PROT_PRINT(prot, "Unhandled event %s, 0x%x. Please add to this function.\n", "?", event);
    return 1;
  }
  const bool needs_data = (event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_GEN_ACTION_RESP) ||
                          (event >= P2P_DISC_EVENT_SCAN_START && event <= P2P_DISC_EVENT_RX_MGMT) ||
                          event == P2P_DISC_EVENT_DISC_SCAN_REQ || event == P2P_DISC_EVENT_DISC_SCAN_CANCEL ||
                          event == P2P_DISC_EVENT_APP_IE_UPDATE || event == P2P_DISC_EVENT_BG_DISC_SCAN_START ||
                          event == P2P_DISC_EVENT_BG_DISC_SCAN_STOP;
  if (needs_data && (data == nullptr || len < P2P_DISC_EVENT_DATA_LEN)) {
    PROT_PRINT(prot, "Invalid event data. ptr=%p, len=%d, min size=%d.\n", data, len, P2P_DISC_EVENT_DATA_LEN);
    return 0;
  }
  return 1;
}

namespace {

// A received action frame that answers one of ours (GO Negotiation, Invitation or Provision Discovery Response):
// the wait for it ends. True when the event was such a frame.
bool proc_event_act_resp_frame(ieee80211_p2p_prot* prot, PVOID data, USHORT len) {
  ieee80211_p2p_event ev;
  if (data == nullptr || len < 8 + sizeof(ev)) return false;
  memcpy(&ev, static_cast<uint8_t*>(data) + 8, sizeof(ev));
  const uint8_t t = ev.u.rx_frame.p2p_subtype;
  if (ev.u.rx_frame.subtype != 0xD0 || (t != 1 && t != 4 && t != 8)) return false;
  PROT_PRINT(prot, "%s: recv response, stop timer and clear flag\n", __func__);
  if (prot->wait_resp_timer) {
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_WAIT_RESP_EXPIRE].timer);
    prot->wait_resp_timer = 0;
  }
  InterlockedExchange(&prot->wait_resp, 0);
  return true;
}

}  // namespace

// RESET and END are acknowledged in every state; END leaves the machine in OFF. A background request is kept
// (or replaced, or dropped), and the default probe-request element updated, in every state. A transmission that
// starts outside the channel states waits for its channel in PRE_ONCHAN.
namespace {
bool in_channel_period(UCHAR state) {
  return state == P2P_DISC_PRE_ONCHAN || state == P2P_DISC_ONCHAN || state == P2P_DISC_PRE_LISTEN ||
         state == P2P_DISC_LISTEN;
}
}  // namespace

int p2p_disc_handle_common(ieee80211_p2p_prot* prot, USHORT event, USHORT len, void* data) {
  if (event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_GEN_ACTION_RESP) {
    if (p2p_prot_proc_common_tx_action_frame_event(prot, event, data) != 0) return 1;
    p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
    p2p_disc_detach_tx_record(event, data);
    uint32_t next = 0;
    const int in_idle = ieee80211_sm_get_curstate(prot->disc_sm) == P2P_DISC_IDLE;
    p2p_prot_start_transmission(prot, event, rec, in_idle, &next);
    if (next != 0) ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
    return 1;
  }
  switch (event) {
    case P2P_DISC_EVENT_BG_DISC_SCAN_START: {
      auto* info = static_cast<p2p_bg_disc_info*>(event_pointer(data, len));
      if (info == nullptr) return 0;
      proc_event_bg_disc_scan_req(prot, info);
      return 1;
    }
    case P2P_DISC_EVENT_BG_DISC_SCAN_STOP:
      bg_disc_scan_abort(prot);
      return 1;
    case P2P_DISC_EVENT_APP_IE_UPDATE:
      proc_event_app_ie_update(prot, data, len);
      return 1;
    case P2P_DISC_EVENT_TX_COMPLETE: {
      uint32_t next = 0;
      proc_event_tx_complete(prot, data, &next);
      if (next != 0) ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
      return 1;
    }
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
    case P2P_DISC_EVENT_ABORT_ACT_FRAME:
      PROT_PRINT(prot, "Tx Request Timer Expired. Abort tx action frame request. num_outstanding_tx=%d\n",
                 prot->num_outstanding_tx);
      complete_outstanding_tx_req(prot);
      return 1;
    case P2P_DISC_EVENT_RX_MGMT:
      proc_event_act_resp_frame(prot, data, len);
      return 1;
    case P2P_DISC_EVENT_TMR_BG_DISC_NEXT:
      // The background timer runs on through a discoverability listen: the pass it brings is due and starts when
      // the machine is back in IDLE.
      if (prot->bg_disc_info == nullptr || !in_channel_period(ieee80211_sm_get_curstate(prot->disc_sm))) return 0;
      prot->bg_disc_due = 1;
      return 1;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
      // The time of a foreground request that waits for a channel period is up before it could scan: it ends
      // here, as it would while scanning (a mini-find fails its frame, whose own limit a later frame replaced);
      // otherwise it would scan without any limit once IDLE starts it.
      if (prot->curr_disc_scan_info == nullptr) return 0;
      PROT_PRINT(prot, "Timeout while waiting for device discovery to complete. Abort.\n");
      p2p_disc_scan_abort(prot);
      return 1;
    case P2P_DISC_EVENT_DISC_SCAN_CANCEL: {
      // Heard in every channel state, the setting up of a listen too: a cancel dropped there would leave the
      // discovery to run once the channel periods end, for ever when it has no time limit.
      const UCHAR state = ieee80211_sm_get_curstate(prot->disc_sm);
      p2p_disc_scan_info* info = prot->curr_disc_scan_info;
      if (info == nullptr) {
        PROT_PRINT(prot, "No pending disc scan.\n");
        return 1;
      }
      PROT_PRINT(prot, "Have pended Discovery Scan request.\n");
      if (info->minifind.is_minifind) {
        proc_event_disc_scan_stop(prot);  // not the operating system's discovery
        return 1;
      }
      // LISTEN aborts the discovery and keeps listening. Around an action frame (PRE_ONCHAN, ONCHAN, PRE_LISTEN) a
      // request that has not begun scanning ends here as cancelled; one already scanning ends in its own state.
      if (state == P2P_DISC_LISTEN) {
        p2p_disc_scan_abort(prot);
      } else if (!prot->disc_scan_active) {
        st_disc_scan_complete_pending_req(prot);
      }
      return 1;
    }
    case P2P_DISC_EVENT_DISC_SCAN_REQ: {
      // During a channel period the request waits; IDLE starts it.
      auto* info = static_cast<p2p_disc_scan_info*>(event_pointer(data, len));
      if (info == nullptr) return 0;
      if (!take_disc_scan_req(prot, info)) return 1;
      prot->disc_scan_active = 0;
      PROT_PRINT(prot, "Discovery Scan request in %s state. Queue and do later.\n",
                 ieee80211_sm_get_current_state_name(prot->disc_sm));
      return 1;
    }
    case P2P_DISC_EVENT_TMR_WAIT_RESP_EXPIRE:
      PROT_PRINT(prot, "%s: wait resp timer expire, clear flag\n", __func__);
      InterlockedExchange(&prot->wait_resp, 0);
      prot->wait_resp_timer = 0;
      return 1;
    case P2P_DISC_EVENT_RESET:
    case P2P_DISC_EVENT_END:
      // Nothing of the machine runs on after a stop: a background pass waits for the reset's end; every
      // transmission still held is completed.
      for (p2p_prot_timer& t : prot->timers) MpTimerCancel(&t.timer);
      if (prot->on_chan.requested) wlan_p2p_cancel_channel(prot->p2p_handle, 0);
      prot->on_chan.requested = 0;
      prot->on_chan.started = 0;
      prot->on_chan.cancel_pending = 0;
      prot->on_chan.cancelled_id = 0xFFFFFFFFu;
      prot->resp_listen_state = 0;
      prot->resp_listen_time = 0;
      InterlockedExchange(&prot->wait_resp, 0);
      prot->wait_resp_timer = 0;
      // No exchange outlives the stop: a late answer to one begun before it answers nothing begun after.
      NdisAcquireSpinLock(&prot->param_lock);
      prot->awaited_resp.set = 0;
      prot->awaited_conf.set = 0;
      NdisReleaseSpinLock(&prot->param_lock);
      if (prot->curr_disc_scan_info != nullptr) {
        PROT_PRINT(prot, "Going down. Abort discovery scan request.\n");
        p2p_disc_scan_abort(prot);
      }
      complete_outstanding_tx_req(prot);
      // Discoverability ends too: a listen timer that fired as the stop was posted must find the device no longer
      // discoverable, or its event, queued behind this one, would start a listen on the stopped module.
      p2p_discoverability_listen_stop(prot);
      for (p2p_prot_timer& t : prot->timers) MpTimerCancel(&t.timer);
      // The machine is where the stop leaves it before the stop is acknowledged: the caller reads its state next.
      if (event == P2P_DISC_EVENT_END) {
        ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_OFF);
      } else if (in_channel_period(ieee80211_sm_get_curstate(prot->disc_sm))) {
        ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_IDLE);
      }
      InterlockedExchange(&prot->stop_done, 1);
      return 1;
    default:
      return 0;
  }
}

namespace {

int handle_common(ieee80211_p2p_prot* prot, USHORT event, USHORT len, PVOID data) {
  return p2p_disc_handle_common(prot, event, len, data);
}

int state_off_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (event == P2P_DISC_EVENT_START) {
    if (prot->num_outstanding_tx > 0) {
      PROT_PRINT(prot, "Error: have outstanding tx=%d. Switch to IDLE\n", prot->num_outstanding_tx);
    }
    ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_IDLE);
    return 1;
  }
  if (event == P2P_DISC_EVENT_TX_COMPLETE) {
    PROT_PRINT(prot, "Late completion of Tx frame.\n");
    proc_event_tx_complete_no_retry(prot, data);
    return 1;
  }
  if (event >= P2P_DISC_EVENT_TX_GO_NEG_REQ && event <= P2P_DISC_EVENT_TX_GEN_ACTION_RESP) {
    // A stopped machine sends nothing; the request still completes, so that its caller hears of it.
    p2p_prot_tx_req* rec = p2p_prot_event_tx_record(event, data);
    if (rec == nullptr) return 0;
    p2p_disc_detach_tx_record(event, data);
    complete_tx_action_frame_event(prot, rec, 0xC0000001u);
    return 1;
  }
  return handle_common(prot, event, len, data);
}

void state_idle_entry(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (prot->num_outstanding_tx > 0) {
    PROT_PRINT(prot, "ERROR: should not have outstanding tx=%d here.\n", prot->num_outstanding_tx);
  }
  if (ReadAcquire(&prot->country_change_pending)) {
    PROT_PRINT(prot, "%s: Have pending country change request.\n", "p2p_disc_state_IDLE_entry");
    p2p_prot_post(prot, P2P_DISC_EVENT_COUNTRY_CHANGED, 0, nullptr);
  }
  // A discovery that waited for the channel periods starts now; otherwise discoverability resumes.
  if (prot->curr_disc_scan_info != nullptr) {
    PROT_PRINT(prot, "Have pended Discovery Scan request.\n");
    p2p_prot_post(prot, P2P_DISC_EVENT_START_PEND_DISCSCAN, 0, nullptr);
    return;
  }
  p2p_prot_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, 0, nullptr);
  // The next background pass, unless the module was stopped (a reset keeps the record for the restart). A pass
  // already due starts from that event.
  if (prot->bg_disc_info != nullptr && prot->prot_state != 0 && !prot->bg_disc_due) {
    PROT_PRINT(prot, "Restarting bg_scan timer\n");
    bg_disc_scan_restart_timer(prot);
  }
}

void state_idle_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  // A discoverability listen keeps the device discoverable, and the background timer running so that a pass falling
  // due meanwhile is marked; anything else ends both.
  if (ieee80211_sm_get_nextstate(prot->disc_sm) == P2P_DISC_PRE_LISTEN) {
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_LISTEN].timer);
  } else {
    p2p_discoverability_listen_stop(prot);
    MpTimerCancel(&prot->timers[P2P_PROT_TIMER_BG_DISC_NEXT].timer);
  }
}

// The listen frequency of a desired peer from the scan table or the peer cache: a device by its address, a group
// owner by its group's SSID, a filter of both kinds by the first and then the second. 0 when not known.
uint32_t desired_peer_freq(ieee80211_p2p_prot* prot, const p2p_device_filter& f) {
  uint32_t freq = 0;
  if ((f.bitmask & P2P_FILTER_MATCH_DEVICE) != 0 && find_p2p_device_listen_freq(prot, f.dev_addr, &freq) &&
      freq != 0) {
    return freq;
  }
  if ((f.bitmask & P2P_FILTER_MATCH_GO) != 0) {
    p2p_ssid_record ssid{};
    ssid.len = f.ssid_len <= sizeof(ssid.ssid) ? f.ssid_len : static_cast<uint32_t>(sizeof(ssid.ssid));
    memcpy(ssid.ssid, f.ssid, ssid.len);
    freq = 0;
    if (find_p2p_GO_listen_freq(prot, f.dev_addr, &ssid, &freq) && freq != 0) return freq;
  }
  return 0;
}

// A discovery that stops when it finds its desired peers looks for them first where they were last heard: an
// automatic one becomes a find-device discovery on the first known peer's frequency; a scan-only one starts with
// find-device scans there (for peers sought by address or by group alone) and keeps its kind.
void aim_at_desired_peers(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  info->target_freq = 0;
  const bool auto_type = info->req.disc_type == disc_type_auto;
  if (!auto_type && info->req.disc_type != disc_type_scan_only) return;
  const p2p_device_filter* f = p2p_disc_filters(info);
  for (uint32_t i = 0; i < info->num_filters; i++) {
    const uint8_t mask = f[i].bitmask & (P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO);
    if (!auto_type && mask != P2P_FILTER_MATCH_DEVICE && mask != P2P_FILTER_MATCH_GO) continue;
    const uint8_t* a = f[i].dev_addr;
    if (!auto_type && mask == P2P_FILTER_MATCH_GO) {
      char name[33] = {};
      memcpy(name, f[i].ssid, f[i].ssid_len <= 32 ? f[i].ssid_len : 32);
      PROT_PRINT(prot, "ssid=%s\n", name);
    }
    const uint32_t freq = desired_peer_freq(prot, f[i]);
    if (freq == 0) {
      PROT_PRINT(prot, "Did not find peer %02x:%02x:%02x:%02x:%02x:%02x not in scan table. listen_freq=%d\n", a[0],
                 a[1], a[2], a[3], a[4], a[5], freq);
      continue;
    }
    info->target_freq = freq;
    if (auto_type) {
      info->req.disc_type = disc_type_find_dev;
      PROT_PRINT(prot,
                 "Will try to discover at dest_freq=%d for peer %02x:%02x:%02x:%02x:%02x:%02x. DiscType is FIND_DEV.\n",
                 freq, a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
      PROT_PRINT(prot, "Will try to discover at dest_freq=%d for peer %02x:%02x:%02x:%02x:%02x:%02x.\n", freq, a[0],
                 a[1], a[2], a[3], a[4], a[5]);
    }
    return;
  }
}

// A foreground record becomes the current one: its desired peers and its time limit. False: one is current already
// (a mini-find), and the new one was refused.
bool take_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  if (prot->curr_disc_scan_info != nullptr) {
    p2p_disc_refuse_scan_req(prot, info);
    return false;
  }
  prot->curr_disc_scan_info = info;
  prot->disc_scan_active = 1;
  // While the device listens for connections, a scan-only discovery also finds (scans and listens).
  if (info->req.disc_type == disc_type_scan_only && prot->listen_state == 2 &&
      prot->ic->WfdEnableListenForConnect != 0) {
    PROT_PRINT(prot, "Info, change discover type from scan_only to find_auto\n");
    info->req.disc_type = disc_type_auto;
  }
  if (info->own_ie) p2p_prot_clear_default_probe_req_ie(prot);
  if (info->num_filters != 0) set_device_filters(prot);
  if (info->stop_when_disc) aim_at_desired_peers(prot, info);
  if (info->remaining_timeout_ms != 0) {
    const uint64_t t = info->remaining_timeout_ms;
    MpTimerSet(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer, t > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)t);
  }
  return true;
}

// Stops what the discovery has running: its protocol scan, or its listen.
void cancel_disc_activity(ieee80211_p2p_prot* prot) {
  ieee80211_p2p_prot_cancel_scan(&prot->scan_info);
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info != nullptr && info->phase == P2P_PROT_SCAN_TYPE_LISTEN) wlan_p2p_cancel_channel(prot->p2p_handle, 0);
}

int state_idle_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  switch (event) {
    case P2P_DISC_EVENT_DISC_SCAN_CANCEL:
      return 0;
    case P2P_DISC_EVENT_DISC_SCAN_REQ: {
      auto* info = static_cast<p2p_disc_scan_info*>(event_pointer(data, len));
      if (info == nullptr) return 0;
      if (take_disc_scan_req(prot, info)) ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_DISCSCAN);
      return 1;
    }
    case P2P_DISC_EVENT_BG_DISC_SCAN_START:
    case P2P_DISC_EVENT_TMR_BG_DISC_NEXT: {
      if (event == P2P_DISC_EVENT_BG_DISC_SCAN_START && !handle_common(prot, event, len, data)) return 0;
      uint32_t next = 0;
      p2p_prot_start_bg_disc(prot, &next);
      // A pass put off is due and waits for the return to IDLE, not for the timer.
      if (next != 0) {
        ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
      } else if (event == P2P_DISC_EVENT_TMR_BG_DISC_NEXT && !prot->bg_disc_due) {
        bg_disc_scan_restart_timer(prot);
      }
      return 1;
    }
    case P2P_DISC_EVENT_COUNTRY_CHANGED:
      if (InterlockedCompareExchange(&prot->country_change_pending, 0, 1) == 1) {
        wlan_p2p_prot_set_op_chanlist(prot, 0);
        p2p_prot_announce_channel_update(prot);
      }
      return 1;
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
      // Posted on every return to IDLE: a background pass that fell due meanwhile runs now, before the next listen.
      if (prot->bg_disc_due && prot->bg_disc_info != nullptr && prot->prot_state != 0) {
        uint32_t next = 0;
        p2p_prot_start_bg_disc(prot, &next);
        if (next != 0) {
          ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
          return 1;
        }
      }
      p2p_discoverability_listen_timer_param_changed(prot);
      return 1;
    case P2P_DISC_EVENT_START_PEND_DISCSCAN:
      if (prot->curr_disc_scan_info == nullptr) {
        PROT_PRINT(prot, "No Pended Discovery Scan request. enable listen timer\n");
        p2p_prot_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, 0, nullptr);
        return 1;
      }
      PROT_PRINT(prot, "Pended Discovery Scan request. Switching to DISC_SCAN state. Timeout=%d\n",
                 static_cast<int>(prot->curr_disc_scan_info->remaining_timeout_ms));
      prot->curr_disc_scan_info->phase = 0;
      prot->disc_scan_active = 1;
      ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_DISCSCAN);
      return 1;
    case P2P_DISC_EVENT_TMR_DISC_LISTEN:
      if (prot->is_discoverable) {
        PROT_PRINT(prot, "Called. Request a listen scan of duration=%d.\n", prot->listen_period);
        PROT_PRINT(prot, "Switch to pre_listen.\n");
        ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_PRE_LISTEN);
      } else {
        PROT_PRINT(prot, "Called but is_discoverable is false. Ignored.\n");
      }
      return 1;
    case P2P_DISC_EVENT_START_CLIENT:
      return 1;
    default:
      return handle_common(prot, event, len, data);
  }
}

// DISCSCAN: the foreground discovery's scans and listens, one step after the other.
void state_discscan_entry(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  p2p_prot_post(prot, P2P_DISC_EVENT_SCAN_INIT, 0, nullptr);
}

// Leaving DISCSCAN stops what the discovery runs; a discovery still there (a transmission took the radio) ends.
void state_discscan_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  // A mini-find that a transmission started here waits for IDLE to begin: it is not this state's scan, and the
  // end it armed (its last lookup) stays.
  const bool waiting_minifind = info != nullptr && info->minifind.is_minifind && !prot->disc_scan_active;
  if (!waiting_minifind) MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer);
  MpTimerCancel(&prot->timers[P2P_PROT_TIMER_RETRY_SET_SCAN].timer);
  MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_NEXT_CYCLE_START].timer);
  if (info != nullptr && !waiting_minifind) {
    cancel_disc_activity(prot);
    PROT_PRINT(prot, "Warning: should have completed this disc scan earlier. Abort this scan.\n");
    p2p_disc_scan_abort(prot);
  }
}

int state_discscan_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  uint32_t next = 0xFF;
  switch (event) {
    case P2P_DISC_EVENT_SCAN_INIT:
    case P2P_DISC_EVENT_TMR_DISC_NEXT:
    case P2P_DISC_EVENT_TMR_RETRY_SET_SCAN:
    case P2P_DISC_EVENT_TMR_DISC_NEXT_CYCLE_START:
      if (info == nullptr) return 0;
      st_disc_scan_next_step(prot, info, &next);
      break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE: {
      if (info == nullptr || data == nullptr || len < 8 + sizeof(ieee80211_scan_event)) return 0;
      ieee80211_scan_event ev;
      memcpy(&ev, static_cast<uint8_t*>(data) + 8, sizeof(ev));
      if (event_scan_end_from_cancel_scan(&prot->scan_info, ev.scan_id)) return 1;
      if (!prot->scan_info.scan_requested || ev.scan_id != prot->scan_info.cur_scan_id) return 1;
      prot->scan_info.scan_requested = 0;
      st_disc_scan_next_step(prot, info, &next);
      break;
    }
    case P2P_DISC_EVENT_ON_CHAN_END:
      if (info == nullptr) return 0;
      if (info->phase == P2P_PROT_SCAN_TYPE_LISTEN) st_disc_scan_next_step(prot, info, &next);
      break;
    case P2P_DISC_EVENT_RX_MGMT:
      if (proc_event_act_resp_frame(prot, data, len)) return 1;
      // The received frame completed the desired peers.
      if (info == nullptr) return 0;
      if (info->minifind.is_minifind) {
        cancel_disc_activity(prot);
        proc_event_rx_mgmt(prot, &next);
        if (next == 0xFF) next = P2P_DISC_IDLE;
        break;
      }
      proc_event_rx_mgmt(prot, &next);
      if (info->stop_when_disc) {
        cancel_disc_activity(prot);
        st_disc_scan_complete_req(prot, STATUS_SUCCESS, &next);
        if (next == 0xFF) next = P2P_DISC_IDLE;
      }
      break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
    case P2P_DISC_EVENT_DISC_SCAN_CANCEL:
      if (event == P2P_DISC_EVENT_DISC_SCAN_CANCEL && info != nullptr && info->minifind.is_minifind) {
        proc_event_disc_scan_stop(prot);  // the operating system's cancel leaves the device's mini-find running
        return 1;
      }
      cancel_disc_activity(prot);
      if (event == P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE) {
        disc_scan_timer_expired(prot, &next);
      } else {
        p2p_disc_scan_abort(prot);
      }
      if (next == 0xFF) next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_ABORT_ACT_FRAME:
    case P2P_DISC_EVENT_TMR_TX_REQ_EXPIRE:
      // A mini-find's frame that ends ends the mini-find: the machine leaves its scans.
      if (info != nullptr && info->minifind.is_minifind) cancel_disc_activity(prot);
      handle_common(prot, event, len, data);
      if (info != nullptr && prot->curr_disc_scan_info == nullptr) next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_RESET:
    case P2P_DISC_EVENT_END:
      cancel_disc_activity(prot);
      p2p_disc_scan_abort(prot);
      if (event == P2P_DISC_EVENT_RESET) ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_IDLE);
      return handle_common(prot, event, len, data);
    default:
      return handle_common(prot, event, len, data);
  }
  if (next != 0xFF) ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
  return 1;
}

// BG_DISCSCAN: one pass of the background discovery, limited to its time per pass.
void state_bg_discscan_entry(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  p2p_bg_disc_info* info = prot->bg_disc_info;
  if (info != nullptr) {
    LARGE_INTEGER up;
    NdisGetSystemUpTimeEx(&up);
    info->pass_start_ms = static_cast<uint64_t>(up.QuadPart);
    const uint64_t t = info->pass_time_ms;
    MpTimerSet(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer, t > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)t);
  }
  p2p_prot_post(prot, P2P_DISC_EVENT_SCAN_INIT, 0, nullptr);
}

void state_bg_discscan_exit(PVOID ctx) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (prot->curr_disc_scan_info == nullptr) MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer);
  MpTimerCancel(&prot->timers[P2P_PROT_TIMER_RETRY_SET_SCAN].timer);
  MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_NEXT_CYCLE_START].timer);
  ieee80211_p2p_prot_cancel_scan(&prot->scan_info);
  p2p_bg_disc_info* info = prot->bg_disc_info;
  if (info != nullptr && info->phase == P2P_PROT_SCAN_TYPE_LISTEN) wlan_p2p_cancel_channel(prot->p2p_handle, 0);
  if (info != nullptr) PROT_PRINT(prot, "bg_disc_scan is still active.\n");
}

int state_bg_discscan_event(PVOID ctx, USHORT event, USHORT len, PVOID data) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (!p2p_disc_event_data_ok(prot, event, data, len)) return STATUS_INVALID_PARAMETER;
  p2p_bg_disc_info* info = prot->bg_disc_info;
  uint32_t next = 0;
  bool step = false;
  switch (event) {
    case P2P_DISC_EVENT_SCAN_INIT:
    case P2P_DISC_EVENT_TMR_RETRY_SET_SCAN:
    case P2P_DISC_EVENT_TMR_DISC_NEXT_CYCLE_START:
      step = true;
      break;
    case P2P_DISC_EVENT_SCAN_END:
    case P2P_DISC_EVENT_SCAN_DEQUEUE: {
      if (data == nullptr || len < 8 + sizeof(ieee80211_scan_event)) return 0;
      ieee80211_scan_event ev;
      memcpy(&ev, static_cast<uint8_t*>(data) + 8, sizeof(ev));
      if (event_scan_end_from_cancel_scan(&prot->scan_info, ev.scan_id)) return 1;
      if (!prot->scan_info.scan_requested || ev.scan_id != prot->scan_info.cur_scan_id) return 1;
      prot->scan_info.scan_requested = 0;
      step = true;
      break;
    }
    case P2P_DISC_EVENT_ON_CHAN_END:
      step = info != nullptr && info->phase == P2P_PROT_SCAN_TYPE_LISTEN;
      break;
    case P2P_DISC_EVENT_DISC_SCAN_REQ: {
      // A foreground discovery goes first: the pass ends here and resumes at the next interval.
      auto* fg = static_cast<p2p_disc_scan_info*>(event_pointer(data, len));
      if (fg == nullptr) return 0;
      if (prot->curr_disc_scan_info == nullptr) MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer);
      if (!take_disc_scan_req(prot, fg)) return 1;
      next = P2P_DISC_DISCSCAN;
      break;
    }
    case P2P_DISC_EVENT_LISTEN_ST_DISC_REQ:
      next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_BG_DISC_SCAN_START:
      MpTimerCancel(&prot->timers[P2P_PROT_TIMER_DISC_SCAN_EXPIRE].timer);
      if (!handle_common(prot, event, len, data)) return 0;
      next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_BG_DISC_SCAN_STOP:
      handle_common(prot, event, len, data);
      next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_TMR_DISC_SCAN_EXPIRE:
      PROT_PRINT(prot, "Discovery took too long. Timeout event=%s arrives\n", p2p_disc_event_names[event]);
      bg_disc_scan_complete(prot, STATUS_SUCCESS);
      next = P2P_DISC_IDLE;
      break;
    case P2P_DISC_EVENT_RESET:
      PROT_PRINT(prot, "Reset, abort this scan.\n");
      ieee80211_sm_transition_to(prot->disc_sm, P2P_DISC_IDLE);
      return handle_common(prot, event, len, data);
    case P2P_DISC_EVENT_END:
      PROT_PRINT(prot, "Shut down, abort this scan.\n");
      return handle_common(prot, event, len, data);
    case P2P_DISC_EVENT_RX_MGMT:
      proc_event_act_resp_frame(prot, data, len);
      return 1;
    default:
      return handle_common(prot, event, len, data);
  }
  if (step && info != nullptr) {
    bg_disc_scan_next_step(prot, info, &next);
    if (next != 0) bg_disc_scan_complete(prot, STATUS_SUCCESS);
  }
  if (next != 0) ieee80211_sm_transition_to(prot->disc_sm, static_cast<UCHAR>(next));
  return 1;
}

const ieee80211_state_info kDiscStates[] = {
    {P2P_DISC_OFF, 255, 255, 0, "P2P_DISC_OFF", nullptr, nullptr, state_off_event},
    {P2P_DISC_IDLE, 255, 255, 0, "P2P_DISC_IDLE", state_idle_entry, state_idle_exit, state_idle_event},
    {P2P_DISC_PRE_LISTEN, 255, 255, 0, "P2P_DISC_PRE_LISTEN", p2p_disc_state_pre_listen_entry,
     p2p_disc_state_pre_listen_exit, p2p_disc_state_pre_listen_event},
    {P2P_DISC_LISTEN, 255, 255, 0, "P2P_DISC_LISTEN", p2p_disc_state_listen_entry, p2p_disc_state_listen_exit,
     p2p_disc_state_listen_event},
    {P2P_DISC_PRE_ONCHAN, 255, 255, 0, "P2P_DISC_PRE_ONCHAN", p2p_disc_state_pre_onchan_entry,
     p2p_disc_state_pre_onchan_exit, p2p_disc_state_pre_onchan_event},
    {P2P_DISC_ONCHAN, 255, 255, 0, "P2P_DISC_ONCHAN", p2p_disc_state_onchan_entry, p2p_disc_state_onchan_exit,
     p2p_disc_state_onchan_event},
    {P2P_DISC_DISCSCAN, 255, 255, 0, "P2P_DISC_DISCSCAN", state_discscan_entry, state_discscan_exit,
     state_discscan_event},
    {P2P_DISC_BG_DISCSCAN, 255, 255, 0, "P2P_DISC_BG_DISCSCAN", state_bg_discscan_entry, state_bg_discscan_exit,
     state_bg_discscan_event},
};

void p2p_prot_disc_sm_debug_print(PVOID ctx, const char* fmt, ...) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(ctx);
  if (prot == nullptr || prot->vap == nullptr || !ieee80211_msg_enabled(prot->vap->iv_debug, P2P_PROT_CAT)) return;
  if (!ieee80211_dprintf_wanted(prot->vap->iv_ic, 1)) return;
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  VkVsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  ieee80211_vap_dprintf(prot->vap, 1, P2P_PROT_CAT, "p2p_prot_disc_sm_debug_print", "%s", line);
}

VOID p2p_disc_timer_cb(PVOID, PVOID context, PVOID, PVOID) {
  auto* slot = static_cast<p2p_prot_timer*>(context);
  PROT_PRINT(slot->prot, "Timer %s expired.\n", kModuleTimerNames[slot->index]);
  p2p_prot_post(slot->prot, static_cast<USHORT>(slot->event), 0, nullptr);
}

// Posts `event` and waits (20 polls of 1 ms) for the machine to acknowledge it.
void post_and_wait(ieee80211_p2p_prot* prot, USHORT event, const char* msg) {
  InterlockedExchange(&prot->stop_done, 0);
  KeMemoryBarrier();
  p2p_prot_post(prot, event, 0, nullptr);
  int waits = 0;
  while (ReadAcquire(&prot->stop_done) != 1 && waits <= kStopPolls) {
    if (waits == kStopPolls) {
      waits++;
      break;
    }
    NdisMSleep(1000);
    waits++;
  }
  PROT_PRINT(prot, msg, waits, ieee80211_sm_get_current_state_name(prot->disc_sm));
}

void unregister_scan_handler(ieee80211_p2p_prot* prot);

void module_scan_evhandler(ieee80211_vap*, ieee80211_scan_event* event, void* arg) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(arg);
  if (prot == nullptr) return;
  if (event->requestor != prot->scan_requestor) {
    PROT_PRINT(prot, "Scan event ignored, mismatch Request ID. given=%d, mine=%d\n", event->requestor,
               prot->scan_requestor);
    return;
  }
  USHORT posted = 0;
  switch (event->type) {
    case IEEE80211_SCAN_STARTED: posted = P2P_DISC_EVENT_SCAN_START; break;
    case IEEE80211_SCAN_COMPLETED: posted = P2P_DISC_EVENT_SCAN_END; break;
    case IEEE80211_SCAN_DEQUEUED: posted = P2P_DISC_EVENT_SCAN_DEQUEUE; break;
    default: return;
  }
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = posted;
  memcpy(data, &id, 4);
  memcpy(data + 8, event, sizeof(*event) <= sizeof(data) - 8 ? sizeof(*event) : sizeof(data) - 8);
  p2p_prot_post(prot, posted, sizeof(data), data);
}

void device_evhandler(void* arg, const ieee80211_p2p_event* ev) {
  auto* prot = static_cast<ieee80211_p2p_prot*>(arg);
  USHORT posted = 0;
  ieee80211_p2p_event copy = *ev;
  switch (ev->type) {
    case IEEE80211_P2P_EVENT_CHAN_START: posted = P2P_DISC_EVENT_ON_CHAN_START; break;
    case IEEE80211_P2P_EVENT_CHAN_END: posted = P2P_DISC_EVENT_ON_CHAN_END; break;
    case IEEE80211_P2P_EVENT_RX_FRAME:
      if (proc_rx_frame(prot, &copy)) {
        posted = P2P_DISC_EVENT_RX_MGMT;
        // The frame is gone once the filter returns: only its description travels.
        copy.u.rx_frame.frame = nullptr;
        copy.u.rx_frame.ie_buf = nullptr;
        copy.u.rx_frame.src_addr = nullptr;
        copy.u.rx_frame.buf = nullptr;
      }
      break;
    case IEEE80211_P2P_EVENT_SRV_DESC_UPDATE: {
      NTSTATUS rc = create_and_add_probe_resp_ie(prot, ev->u.srv_desc.desc, ev->u.srv_desc.len);
      if (rc != STATUS_SUCCESS) PROT_PRINT(prot, "Err: create_and_add_probe_resp_ie returns=%x\n", rc);
      break;
    }
    default: break;
  }
  PROT_PRINT(prot, "P2P Device event: evt=%d req_id=%d, event=%s\n", ev->type, ev->req_id,
             ev->type < IEEE80211_P2P_EVENT_COUNT ? ieee80211_p2p_event_names[ev->type] : "UNKNOWN");
  if (posted == 0) return;
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = posted;
  memcpy(data, &id, 4);
  memcpy(data + 8, &copy, sizeof(copy) <= sizeof(data) - 8 ? sizeof(copy) : sizeof(data) - 8);
  // The channel reports are the device's answers to the machine's own requests and are never dropped. Received
  // frames come from the air, which may send any number: one the queue has no room for is lost like a frame the
  // air lost, and the wait for it ends by its timer.
  if (posted == P2P_DISC_EVENT_RX_MGMT) {
    ieee80211_sm_dispatch(prot->disc_sm, posted, sizeof(data), data);
  } else {
    p2p_prot_post(prot, posted, sizeof(data), data);
  }
}

void unregister_scan_handler(ieee80211_p2p_prot* prot) {
  int rc = wlan_scan_unregister_event_handler(prot->vap, module_scan_evhandler, prot);
  if (rc != 0) {
    PROT_PRINT(prot, "wlan_scan_unregister_event_handler() failed handler=%08p,%08p status=%08X\n",
               (void*)module_scan_evhandler, (void*)prot, rc);
  }
}

void free_timers(ieee80211_p2p_prot* prot) {
  for (p2p_prot_timer& t : prot->timers) {
    if (t.timer == nullptr) continue;
    MpTimerCancel(&t.timer);
    MpTimerFree(&t.timer);
  }
}

}  // namespace

// ----- Lifecycle --------------------------------------------------------------------------------------------------
ieee80211_p2p_prot* wlan_p2p_prot_create(ieee80211_radio* ic, const wlan_p2p_create_params* dev_params,
                                         void* cb_arg, ieee80211_p2p_prot_event_cb cb) {
  if ((ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_P2P) == 0) {
    IEEE80211_IC_DPRINTF(ic, P2P_DEV_CAT_EARLY, "Error: P2P unsupported.\n");
    return nullptr;
  }
  if (cb == nullptr) {
    IEEE80211_IC_DPRINTF(ic, P2P_DEV_CAT_EARLY, "Error: No event handler callback parameter.\n");
    return nullptr;
  }
  auto* prot = static_cast<ieee80211_p2p_prot*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_p2p_prot)));
  if (prot == nullptr) {
    PROT_IC_PRINT(ic, "P2P protocol device allocation failed.\n");
    return nullptr;
  }
  prot->ic = ic;
  prot->osdev = ic->ic_osdev;
  prot->p2p_handle = wlan_p2p_create(ic, dev_params);
  if (prot->p2p_handle == nullptr) {
    PROT_IC_PRINT(ic, "P2P device creation failed.\n");
    ieee80211_osdev_free(ic->ic_osdev, prot);
    return nullptr;
  }
  prot->vap = wlan_p2p_get_vap(prot->p2p_handle);
  prot->event_cb = cb;
  prot->event_arg = cb_arg;
  p2p_priv_set_listen_bits(ic, 0);
  const char* failure = nullptr;
  int made = 0;  // steps done, for the unwinding
  prot->disc_sm = ieee80211_sm_create(ic->ic_osdev, "P2PPROTDISC", prot, P2P_DISC_OFF, kDiscStates,
                                      static_cast<UCHAR>(sizeof(kDiscStates) / sizeof(kDiscStates[0])),
                                      P2P_DISC_MAX_QUEUED, P2P_DISC_EVENT_DATA_LEN, OS_MESGQ_MODE_TIMER, 0,
                                      p2p_prot_disc_sm_debug_print, const_cast<const char**>(p2p_disc_event_names),
                                      P2P_DISC_EVENT_COUNT);
  if (prot->disc_sm == nullptr) {
    failure = "ieee80211_sm_create failed for p2p protocol discovery state machine.\n";
  } else if (p2p_prot_post_init(prot) != STATUS_SUCCESS) {
    ieee80211_sm_delete(prot->disc_sm);
    failure = "Failed to init the event poster.\n";
  } else if ((prot->app_ie = wlan_mlme_app_ie_create(prot->vap)) == nullptr) {
    p2p_prot_post_close(prot);
    ieee80211_sm_delete(prot->disc_sm);
    p2p_prot_post_release(prot);
    failure = "Error in allocating Application IE.\n";
  }
  if (failure == nullptr) {
    made = 1;
    int rc = wlan_scan_register_event_handler(prot->vap, module_scan_evhandler, prot);
    if (rc != 0) {
      PROT_PRINT(prot, "wlan_scan_register_event_handler() failed handler=%08p,%08p status=%08X\n",
                 (void*)module_scan_evhandler, (void*)prot, rc);
      failure = "";
    }
  }
  if (failure == nullptr) {
    made = 2;
    NTSTATUS rc = wlan_p2p_register_event_handlers(prot->p2p_handle, prot, device_evhandler);
    if (rc != STATUS_SUCCESS) {
      PROT_PRINT(prot, "wlan_p2p_register_event_handlers() failed handler=%08p,%08p status=%08X\n",
                 (void*)device_evhandler, (void*)prot, rc);
      failure = "";
    }
  }
  if (failure == nullptr) {
    made = 3;
    ULONG requestor = 0;
    int rc = wlan_scan_get_requestor_id(prot->vap, "P2P_PROT", &requestor);
    if (rc != 0) {
      PROT_PRINT(prot, "wlan_scan_get_requestor_id() failed status=%08X\n", rc);
      failure = "";
    } else {
      prot->scan_requestor = static_cast<uint16_t>(requestor);
      made = 4;
    }
  }
  if (failure == nullptr) {
    NdisAllocateSpinLock(&prot->param_lock);
    InterlockedExchange(&prot->country_change_pending, 0);
    for (uint32_t i = 0; i < P2P_PROT_NUM_TIMERS; i++) {
      p2p_prot_timer& t = prot->timers[i];
      t.prot = prot;
      t.index = i;
      t.event = P2P_DISC_EVENT_TMR_DISC_LISTEN + i;
      MpTimerInit(ic->ic_osdev, &t.timer, p2p_disc_timer_cb, &t);
    }
    p2p_desired_peer_init(prot);
    prot->num_disallowed_chans = 0;
    prot->min_disc_interval = 1;
    prot->report_abort_as_success = 1;
    prot->max_disc_interval = 3;
    p2p_prot_scan_init(&prot->scan_info, prot->vap, prot->scan_requestor);
    if (!is_social(ic->ic_p2p_listen_chan)) ic->ic_p2p_listen_chan = 11;
    prot->listen_channel = ieee80211_find_dot11_channel(ic, ic->ic_p2p_listen_chan, 0);
    if (prot->listen_channel == nullptr) {
      PROT_PRINT(prot, "Error: cannot init. listen channel=%d.\n", ic->ic_p2p_listen_chan);
      free_timers(prot);
      NdisFreeSpinLock(&prot->desired_peer.lock);
      NdisFreeSpinLock(&prot->param_lock);
      failure = "Failed.\n";
    }
  }
  if (failure != nullptr) {
    if (failure[0] != 0) PROT_PRINT(prot, "%s", failure);
    if (made >= 4) wlan_scan_clear_requestor_id(prot->vap, prot->scan_requestor);
    if (made >= 3) wlan_p2p_register_event_handlers(prot->p2p_handle, nullptr, nullptr);
    if (made >= 2) unregister_scan_handler(prot);
    if (made >= 1) {
      wlan_mlme_app_ie_delete(prot->app_ie);
      p2p_prot_post_close(prot);
      ieee80211_sm_delete(prot->disc_sm);
      p2p_prot_post_release(prot);
    }
    wlan_p2p_delete(prot->p2p_handle);
    ieee80211_osdev_free(ic->ic_osdev, prot);
    return nullptr;
  }
  wlan_p2p_prot_set_op_chanlist(prot, 1);
  prot->listen_reg_class = kListenRegClass;
  prot->listen_chan = ic->ic_p2p_listen_chan;
  prot->listen_interval = 0;
  // The device's rest time, when one is configured, and its listen frequency.
  if (ic->ic_p2p_rest_time != 0) wlan_p2p_set_param(prot->p2p_handle, WLAN_P2P_PARAM_REST_TIME, ic->ic_p2p_rest_time);
  wlan_p2p_set_param(prot->p2p_handle, WLAN_P2P_PARAM_LISTEN_FREQ, prot->listen_channel->ic_freq);
  PROT_PRINT(prot,
             "Success. p2pdevice=%p, vap=%p, my_scan_requestor=%d,listen chan %d,op chan %d,reg %d\n",
             (void*)prot->p2p_handle, (void*)prot->vap, prot->scan_requestor, prot->listen_chan, prot->op_chan,
             prot->op_reg_class);
  p2p_prot_post(prot, P2P_DISC_EVENT_START, 0, nullptr);
  prot->prot_state = 1;
  return prot;
}

int wlan_p2p_prot_delete(ieee80211_p2p_prot* prot) {
  ieee80211_radio* ic = prot->ic;
  PROT_PRINT(prot, "prot_state:%d \n", prot->prot_state);
  p2p_priv_set_listen_bits(ic, 0);
  if (prot->prot_state) {
    wlan_p2p_stop(prot->p2p_handle, 1);
    prot->prot_state = 0;
  }
  post_and_wait(prot, P2P_DISC_EVENT_END, "wait %d ,cur state:%s\n");
  // The machine sends nothing more. Frames still on the air are taken from the send path's reach: their requests
  // complete below whether the air reports them later or never.
  p2p_prot_tx_req* on_air = p2p_prot_take_frames_on_air(prot);
  // The callbacks that post to the machine go next: the scanner still reports the end of the scan that END
  // cancelled, and the device still receives frames. A second END then lets the stopped machine complete the
  // reports posted before the frames were taken.
  wlan_p2p_register_event_handlers(prot->p2p_handle, nullptr, nullptr);
  unregister_scan_handler(prot);
  post_and_wait(prot, P2P_DISC_EVENT_END, "wait %d ,cur state:%s\n");
  // Device discoverability requests it passed to a group owner that stays are answered now, while its vap is here.
  p2p_prot_go_flush_dev_disc(prot);
  // Then the machine (waiting for a handler that runs), so that no handler sees what is freed below; events it
  // never took complete their requests once it is gone.
  p2p_prot_post_close(prot);
  ieee80211_sm_delete(prot->disc_sm);
  p2p_prot_post_release(prot);
  p2p_prot_complete_taken_frames(prot, on_air);
  free_timers(prot);
  bg_disc_scan_abort(prot);
  wlan_scan_clear_requestor_id(prot->vap, prot->scan_requestor);
  // The operating system's own elements on the device's vap go with the vap.
  wlan_mlme_app_ie_delete(prot->app_ie);
  prot->app_ie = nullptr;
  ieee80211_osdev_free(prot->osdev, prot->probe_req_ie);
  ieee80211_osdev_free(prot->osdev, prot->sec_dev_types);
  NdisFreeSpinLock(&prot->desired_peer.lock);
  NdisFreeSpinLock(&prot->param_lock);
  wlan_p2p_delete(prot->p2p_handle);
  ieee80211_osdev_free(prot->osdev, prot);
  return 0;
}

int wlan_p2p_prot_stop(ieee80211_p2p_prot* prot, uint32_t flags) {
  PROT_PRINT(prot, "flag %x port_state:%d\n", flags, prot->prot_state);
  if (!prot->prot_state) {
    PROT_PRINT(prot, "Already stopped\n");
    return 0;
  }
  wlan_p2p_stop(prot->p2p_handle, flags);
  prot->prot_state = 0;
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 0);
  NdisAcquireSpinLock(&prot->param_lock);  // the machine sets these bits under the lock too
  p2p_priv_set_listen_bits(prot->ic, 0);
  NdisReleaseSpinLock(&prot->param_lock);
  post_and_wait(prot, P2P_DISC_EVENT_RESET, "Wait %d ,cur state:%s\n");
  return 0;
}

void wlan_p2p_prot_reset_start(ieee80211_p2p_prot* prot) {
  PROT_PRINT(prot, "port_state %d\n", prot->prot_state);
  wlan_p2p_reset_start(prot->p2p_handle);
}

int wlan_p2p_prot_reset_end(ieee80211_p2p_prot* prot) {
  PROT_PRINT(prot, "port_state %d\n", prot->prot_state);
  wlan_p2p_reset_end(prot->p2p_handle);
  prot->prot_state = 1;
  // A background discovery kept through the reset resumes with the rest of its interval.
  return bg_disc_scan_restart_timer(prot);
}

void wlan_p2p_prot_start_client(ieee80211_p2p_prot* prot) {
  p2p_prot_post(prot, P2P_DISC_EVENT_START_CLIENT, 0, nullptr);
}

ieee80211_p2p* wlan_p2p_prot_get_p2p_device(ieee80211_p2p_prot* prot) { return prot->p2p_handle; }

void wlan_p2p_prot_country_changed(ieee80211_p2p_prot* prot) {
  if (InterlockedCompareExchange(&prot->country_change_pending, 1, 0) == 0) {
    p2p_prot_post(prot, P2P_DISC_EVENT_COUNTRY_CHANGED, 0, nullptr);
  }
}

// ----- Parameters -------------------------------------------------------------------------------------------------
NTSTATUS wlan_p2p_prot_set_param(ieee80211_p2p_prot* prot, uint32_t id, uint32_t value) {
  if (prot == nullptr) {
    DbgPrint("p2p prot handle is NULL\n");
    return STATUS_INVALID_PARAMETER;
  }
  NdisAcquireSpinLock(&prot->param_lock);
  switch (id) {
    case WLAN_P2P_PROT_CONFIG_METHODS: prot->config_methods = static_cast<uint16_t>(value); break;
    case WLAN_P2P_PROT_DEVICE_CAPABILITY: prot->dev_capab = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PROT_GROUP_CAPABILITY: prot->group_capab = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX: prot->dev_capab_aux = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PROT_MAX_GROUP_LIMIT: prot->max_group_limit = static_cast<uint8_t>(value); break;
    case WLAN_P2P_PROT_LISTEN_ST_DISC:
      prot->listen_state = value;
      if (value == 0) {
        PROT_PRINT(prot, "ic->ic_p2p_priv_flags %d -> %d \n", p2p_priv_listen_bits(prot->ic), 0);
        p2p_priv_set_listen_bits(prot->ic, 0);
      }
      NdisReleaseSpinLock(&prot->param_lock);
      if (value != 0) {
        ULONG len = 0;
        NTSTATUS rc = wlan_mlme_app_ie_get(prot->app_ie, IEEE80211_FRAME_TYPE_PROBERESP, nullptr, &len, 0);
        if (rc == static_cast<NTSTATUS>(0x80000005) && len != 0) {
          PROT_PRINT(prot, "IEEE80211_FRAME_TYPE_PROBERESP P2P IE is set already (len %d) \n", len);
        } else {
          PROT_PRINT(prot, "IEEE80211_FRAME_TYPE_PROBERESP P2P IE need tobe updated... (ret %d,len %d) \n", rc, len);
          rc = create_and_add_probe_resp_ie(prot, nullptr, 0);
          if (rc != STATUS_SUCCESS) PROT_PRINT(prot, "Err: create_and_add_probe_resp_ie returns=%x\n", rc);
        }
      }
      p2p_prot_post(prot, P2P_DISC_EVENT_LISTEN_ST_DISC_REQ, 0, nullptr);
      return STATUS_SUCCESS;
    default: break;
  }
  NdisReleaseSpinLock(&prot->param_lock);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_get_param(ieee80211_p2p_prot* prot, uint32_t id, uint32_t* value) {
  NdisAcquireSpinLock(&prot->param_lock);
  switch (id) {
    case WLAN_P2P_PROT_CONFIG_METHODS: *value = prot->config_methods; break;
    case WLAN_P2P_PROT_DEVICE_CAPABILITY: *value = prot->dev_capab; break;
    case WLAN_P2P_PROT_GROUP_CAPABILITY: *value = prot->group_capab; break;
    case WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX: *value = prot->dev_capab_aux; break;
    case WLAN_P2P_PROT_MAX_GROUP_LIMIT: *value = prot->max_group_limit; break;
    case WLAN_P2P_PROT_LISTEN_CHANNEL:
      *value = prot->listen_chan;
      PROT_PRINT(prot, "WLAN_P2P_PROT_LISTEN_CHANNEL cur %d\n", prot->listen_chan);
      break;
    default: break;
  }
  NdisReleaseSpinLock(&prot->param_lock);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_param_array(ieee80211_p2p_prot* prot, uint32_t id, void* buf, uint32_t len) {
  switch (id) {
    case WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE: {
      if (len != 8) {
        PROT_PRINT(prot, "Error: set WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE: bad len=%d, exp=%d\n", len, 8);
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS rc = wlan_p2p_set_primary_dev_type(prot->p2p_handle, static_cast<const uint8_t*>(buf));
      if (rc != STATUS_SUCCESS) {
        PROT_PRINT(prot, "Error: wlan_p2p_set_primary_dev_type failed, ret=0x%x\n", rc);
        return STATUS_INVALID_PARAMETER;
      }
      NdisAcquireSpinLock(&prot->param_lock);
      memcpy(prot->pri_dev_type, buf, 8);
      NdisReleaseSpinLock(&prot->param_lock);
      return STATUS_SUCCESS;
    }
    case WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES: {
      // At most 255 types: a length that is not 8 × (its count modulo 256) is refused.
      const uint32_t count = (len / 8) % 256;
      if (len != 8 * count) {
        PROT_PRINT(prot, "Error: set WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES: bad len=%d, exp=%d\n", len, 8 * count);
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS rc = wlan_p2p_set_secondary_dev_type(prot->p2p_handle, count, static_cast<const uint8_t*>(buf));
      if (rc != STATUS_SUCCESS) {
        PROT_PRINT(prot, "Error: wlan_p2p_set_secondary_dev_type failed, ret=0x%x\n", rc);
        return STATUS_INVALID_PARAMETER;
      }
      NdisAcquireSpinLock(&prot->param_lock);
      uint8_t* old = prot->sec_dev_types;
      prot->sec_dev_types = static_cast<uint8_t*>(buf);
      prot->num_sec_dev_types = static_cast<uint8_t>(count);
      NdisReleaseSpinLock(&prot->param_lock);
      ieee80211_osdev_free(prot->osdev, old);
      return STATUS_SUCCESS;
    }
    case WLAN_P2P_PROT_DEVICE_NAME: {
      // The name field holds 32 characters: a longer name from the platform is refused.
      if (buf != nullptr && len > P2P_MAX_DEVICE_NAME) return STATUS_INVALID_PARAMETER;
      NdisAcquireSpinLock(&prot->param_lock);
      memset(prot->device_name, 0, sizeof(prot->device_name));
      prot->device_name_len = buf != nullptr ? len : 0;
      if (buf != nullptr) memcpy(prot->device_name, buf, len);
      NdisReleaseSpinLock(&prot->param_lock);
      return STATUS_SUCCESS;
    }
    case WLAN_P2P_PROT_ADVERTISED_SERVICES: {
      int rc = wlan_p2p_set_advertised_services(prot->p2p_handle, static_cast<p2p_service_block*>(buf));
      if (rc != 0) {
        PROT_PRINT(prot, "Error: wlan_p2p_set_advertised_services failed, ret=0x%x\n", rc);
        return STATUS_INVALID_PARAMETER;
      }
      return STATUS_SUCCESS;
    }
    case WLAN_P2P_PROT_SERVICE_PREFIX_NAMES: {
      int rc = wlan_p2p_set_advertised_service_prefix_names(prot->p2p_handle, static_cast<p2p_prefix_block*>(buf));
      if (rc != 0) {
        PROT_PRINT(prot, "ERROR: %s failed, ret = 0x%x\n", "wlan_p2p_set_advertised_service_prefix_names", rc);
        return STATUS_INVALID_PARAMETER;
      }
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS wlan_p2p_prot_get_param_array(ieee80211_p2p_prot* prot, uint32_t id, void* buf, uint32_t* len) {
  NTSTATUS rc = STATUS_SUCCESS;
  NdisAcquireSpinLock(&prot->param_lock);
  switch (id) {
    case WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE:
      if (*len != 8) {
        PROT_PRINT(prot, "Error: get WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE: bad len=%d, exp=%d\n", *len, 8);
        rc = STATUS_INVALID_PARAMETER;
      } else {
        memcpy(buf, prot->pri_dev_type, 8);
      }
      break;
    case WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES:
      if (buf == nullptr) {
        *len = prot->num_sec_dev_types;
      } else if (*len != prot->num_sec_dev_types) {
        rc = STATUS_INVALID_PARAMETER;
      } else if (prot->num_sec_dev_types != 0) {
        memcpy(buf, prot->sec_dev_types, 8u * prot->num_sec_dev_types);
      }
      break;
    case WLAN_P2P_PROT_DEVICE_NAME:
      if (buf == nullptr) {
        *len = static_cast<uint32_t>(prot->device_name_len + 1);
      } else if (*len <= prot->device_name_len) {
        rc = STATUS_INVALID_PARAMETER;
      } else {
        memcpy(buf, prot->device_name, prot->device_name_len + 1);
        *len = static_cast<uint32_t>(prot->device_name_len);
      }
      break;
    default:
      break;
  }
  NdisReleaseSpinLock(&prot->param_lock);
  return rc;
}

// ----- Channels ---------------------------------------------------------------------------------------------------
NTSTATUS wlan_p2p_prot_get_listen_chan(ieee80211_radio* ic, uint8_t* channel, uint8_t* reg_class) {
  *channel = ic->ic_p2p_listen_chan;
  *reg_class = kListenRegClass;
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_get_op_chan(ieee80211_radio* ic, uint8_t* channel, uint8_t* reg_class) {
  *channel = ic->WfdOpChan;
  *reg_class = ic->WfdRegClass;
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_listen_channel(ieee80211_p2p_prot* prot, uint8_t channel) {
  if (!is_social(channel)) return STATUS_INVALID_PARAMETER;
  if (prot->ic->ic_p2p_listen_chan != channel) {
    // The machine's listen timer reads these on its own thread under the same lock.
    ieee80211_channel* listen = ieee80211_find_dot11_channel(prot->ic, channel, 0);
    NdisAcquireSpinLock(&prot->param_lock);
    prot->ic->ic_p2p_listen_chan = channel;
    prot->listen_chan = channel;
    prot->listen_channel = listen;
    NdisReleaseSpinLock(&prot->param_lock);
    if (listen != nullptr) {
      wlan_p2p_set_param(prot->p2p_handle, WLAN_P2P_PARAM_LISTEN_FREQ, listen->ic_freq);
    }
    p2p_prot_announce_channel_update(prot);
  }
  PROT_PRINT(prot, "listen_chan changed to %d.\n", channel);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_listen_state(ieee80211_p2p_prot* prot, uint16_t cycle_ms, uint16_t active_ms) {
  NdisAcquireSpinLock(&prot->param_lock);
  prot->listen_interval = cycle_ms;
  prot->listen_period = active_ms;
  prot->listen_explicit = active_ms != 0 && cycle_ms > active_ms;
  NdisReleaseSpinLock(&prot->param_lock);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_set_operating_channel(ieee80211_radio* ic, uint8_t channel) {
  const bool g24 = channel >= 1 && channel <= 11;
  const bool g5 = channel >= 36 && channel <= 169;
  if (!g24 && !g5) return STATUS_INVALID_PARAMETER;
  if (g5 && (ic->ic_phymode_caps & (1u << IEEE80211_MODE_11A)) == 0) {
    IEEE80211_IC_DPRINTF(ic, P2P_DEV_CAT_EARLY, "5G not supported.\n");
    return STATUS_INVALID_PARAMETER;
  }
  ic->WfdOpChan = channel;
  if (ic->ic_sap_op_chan == 0) {
    PROT_IC_PRINT(ic, "sap_chan changed to %d from %d.\n", channel, ic->ic_sap_op_chan);
    ic->ic_sap_op_chan = channel;
  }
  const uint32_t freq = ieee80211_ieee2mhz(channel, g24 ? 0x80 : 0x100);
  uint8_t iso[3];
  wlan_get_country_iso(ic, reinterpret_cast<CHAR*>(iso));
  uint8_t reg_class = 0;
  uint8_t chan = 0;
  const int rc = p2p_freq_to_channel(iso, freq, &reg_class, &chan);
  ic->WfdRegClass = reg_class;
  PROT_IC_PRINT(ic, "op_chan changed to %d.\n", channel);
  return rc == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS wlan_p2p_prot_set_disallowed_channels(ieee80211_p2p_prot* prot, const uint8_t* channels, uint32_t count,
                                               uint8_t preferred) {
  if (count > P2P_MAX_DISALLOWED_CHANNELS) count = P2P_MAX_DISALLOWED_CHANNELS;
  if (count != 0) memcpy(prot->disallowed_chans, channels, count);
  prot->num_disallowed_chans = static_cast<int32_t>(count);
  return wlan_p2p_prot_apply_disallowed_channels(prot, preferred);
}

NTSTATUS wlan_p2p_prot_apply_disallowed_channels(ieee80211_p2p_prot* prot, uint8_t preferred) {
  ieee80211_radio* ic = prot->ic;
  memset(&prot->chanlist, 0, sizeof(prot->chanlist));
  p2p_prot_get_chan_list(prot);
  prot->op_reg_class = ic->WfdRegClass;
  prot->op_chan = ic->WfdOpChan;
  const uint8_t listen = ic->ic_p2p_listen_chan;
  if (!p2p_prot_is_valid_channel(prot, listen)) {
    uint8_t found = 0;
    for (uint8_t c : kSocial) {
      if (c == listen) continue;
      if (preferred != 0 && c == preferred) {
        found = c;
        break;
      }
      if (found == 0 && p2p_prot_is_valid_channel(prot, c)) found = c;
    }
    if (found != 0) {
      if (wlan_p2p_prot_set_listen_channel(prot, found) == STATUS_SUCCESS) {
        DbgPrintEx(0, 0, "LCOEX: Set P2P listen channel %d success \n", found);
      } else {
        DbgPrintEx(0, 0, "LCOEX: Set P2P listen channel %d failed \n", found);
      }
    }
  }
  const uint8_t op = ic->WfdOpChan;
  if (!p2p_prot_is_valid_channel(prot, op) && preferred != 0 && preferred != op) {
    if (wlan_p2p_prot_set_operating_channel(ic, preferred) == STATUS_SUCCESS) {
      DbgPrintEx(0, 0, "LCOEX: Set P2P Oper channel %d success \n", preferred);
      prot->op_reg_class = ic->WfdRegClass;
      prot->op_chan = ic->WfdOpChan;
    } else {
      DbgPrintEx(0, 0, "LCOEX: Set P2P Oper channel %d failed \n", preferred);
    }
  }
  if (ic->ic_sap_op_chan != 0 && !p2p_prot_is_valid_channel(prot, ic->ic_sap_op_chan) && preferred != 0 &&
      preferred != ic->ic_sap_op_chan) {
    DbgPrintEx(0, 0, "LCOEX: Set SAP  channel %d success \n", preferred);
    ic->ic_sap_op_chan = preferred;
  }
  return STATUS_SUCCESS;
}

void p2p_prot_announce_channel_update(ieee80211_p2p_prot* prot) {
  p2p_prot_event_chan_attr ev{};
  ev.kind = IEEE80211_P2P_PROT_EVENT_CHAN_ATTR;
  wlan_get_country_iso(prot->ic, reinterpret_cast<CHAR*>(ev.country));
  ev.op_chan = prot->ic->WfdOpChan;
  ev.op_reg_class = prot->ic->WfdRegClass;
  ev.listen_chan = prot->ic->ic_p2p_listen_chan;
  ev.listen_reg_class = kListenRegClass;
  wlan_p2p_prot_get_chanlist(prot, &ev.chan_list);
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &ev);
}

void p2p_prot_report_op_chan(ieee80211_p2p_prot* prot, uint8_t channel, uint8_t reg_class) {
  p2p_prot_event_op_chan ev{IEEE80211_P2P_PROT_EVENT_OP_CHAN, reg_class, channel};
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &ev);
}

// ----- Application elements ---------------------------------------------------------------------------------------
NTSTATUS wlan_p2p_prot_set_app_ie(ieee80211_p2p_prot* prot, uint32_t frame_type, const uint8_t* ie, uint32_t len) {
  switch (frame_type) {
    case IEEE80211_FRAME_TYPE_PROBEREQ:
      return p2p_prot_set_probe_req_appie(prot, ie, len);
    case IEEE80211_FRAME_TYPE_PROBERESP:
      if (ie == nullptr && len != 0) return STATUS_INVALID_PARAMETER;
      return wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBERESP, ie, len);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS wlan_p2p_prot_get_app_ie(ieee80211_p2p_prot* prot, uint32_t frame_type, uint8_t* buf, uint32_t* len,
                                  uint32_t size) {
  if (frame_type == IEEE80211_FRAME_TYPE_PROBERESP) {
    // Without a buffer too: the port asks the size first to save the element over a suspend, which deletes the
    // module and its vap; refusing the question would lose the element.
    ULONG have = 0;
    const NTSTATUS rc =
        wlan_mlme_get_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBERESP, buf, &have, buf != nullptr ? size : 0);
    *len = have;
    return rc;
  }
  if (frame_type != IEEE80211_FRAME_TYPE_PROBEREQ) return STATUS_INVALID_PARAMETER;
  NTSTATUS rc = STATUS_SUCCESS;
  NdisAcquireSpinLock(&prot->param_lock);  // the machine's queue replaces the element under it
  const uint32_t have = prot->probe_req_ie_len;
  if (buf == nullptr) {
    *len = have;
    rc = static_cast<NTSTATUS>(0x80000005);
  } else if (size >= have) {
    if (have != 0) memcpy(buf, prot->probe_req_ie, have);
    *len = have;
  } else {
    rc = STATUS_INVALID_PARAMETER;
  }
  NdisReleaseSpinLock(&prot->param_lock);
  return rc;
}

// ----- Request contexts -------------------------------------------------------------------------------------------
static_assert(sizeof(rx_context) <= P2P_RX_CONTEXT_LEN, "the context fits its marshalled image");

uint8_t* wlan_p2p_prot_marshal_req_context(ieee80211_p2p_prot* prot, const rx_context* ctx, uint32_t* len) {
  *len = 0;
  const ie_concat_buf* attrs = ctx->parsed.p2p_attributes;
  const uint64_t capacity = attrs != nullptr ? attrs->size : 0;
  const uint64_t total = capacity + P2P_RX_CONTEXT_MARSHAL_HDR;
  if (total > 0xFFFFFFFFull) return nullptr;
  auto* out = static_cast<uint8_t*>(ieee80211_osdev_zalloc(prot->osdev, static_cast<ULONG>(total)));
  if (out == nullptr) {
    PROT_PRINT(prot, "OS_MALLOC failed, size=%d\n", P2P_RX_CONTEXT_LEN);
    return nullptr;
  }
  memcpy(out, ctx, sizeof(rx_context));
  const uint16_t used = static_cast<uint16_t>(attrs != nullptr ? attrs->used : 0);
  out[P2P_RX_CONTEXT_LEN] = static_cast<uint8_t>(used);
  out[P2P_RX_CONTEXT_LEN + 1] = static_cast<uint8_t>(used >> 8);
  if (capacity != 0) memcpy(out + P2P_RX_CONTEXT_MARSHAL_HDR, attrs->data, capacity);
  *len = static_cast<uint32_t>(total);
  PROT_PRINT(prot, "RX_context %p size %d used %d\n", (const void*)ctx, (int)total, used);
  return out;
}

rx_context* wlan_p2p_prot_unmarshal_req_context(ieee80211_p2p_prot* prot, const uint8_t* data, uint32_t len) {
  // A string shorter than its header, or whose used length exceeds what follows, did not come from marshalling.
  if (data == nullptr || len < P2P_RX_CONTEXT_MARSHAL_HDR) return nullptr;
  const uint32_t capacity = len - P2P_RX_CONTEXT_MARSHAL_HDR;
  const uint16_t used = static_cast<uint16_t>(data[P2P_RX_CONTEXT_LEN] | (data[P2P_RX_CONTEXT_LEN + 1] << 8));
  if (used > capacity) {
    DbgPrintEx(0, 0, "iebuf %p (size=%lu used=%lu) overflow len=%lu", (const void*)data, (unsigned long)capacity,
               0ul, (unsigned long)used);
    return nullptr;
  }
  auto* ctx = static_cast<rx_context*>(ieee80211_osdev_zalloc(prot->osdev, sizeof(rx_context)));
  if (ctx == nullptr) {
    PROT_PRINT(prot, "OS_MALLOC failed, size=%d\n", P2P_RX_CONTEXT_LEN);
    return nullptr;
  }
  // Only the scalar fields come from the string: every pointer of the image is meaningless here and is rebuilt
  // by the parse below (or stays null).
  memcpy(ctx, data, sizeof(rx_context));
  const uint8_t token = ctx->parsed.dialog_token;
  memset(&ctx->parsed, 0, sizeof(ctx->parsed));
  ctx->parsed.dialog_token = token;
  ctx->rx_info = nullptr;
  yvs_amem_instance* owner = prot->osdev != nullptr ? prot->osdev->AmemInstance : nullptr;
  auto* buf = static_cast<ie_concat_buf*>(
      yvs_amem_alloc(owner, static_cast<ULONG>(sizeof(ie_concat_buf) + capacity), nullptr));
  if (buf == nullptr) {
    ieee80211_osdev_free(prot->osdev, ctx);
    PROT_PRINT(prot, "OS_MALLOC failed, size=%d\n", capacity);
    return nullptr;
  }
  memset(buf, 0, sizeof(ie_concat_buf) + capacity);
  buf->size = capacity;
  buf->owner = owner;
  memcpy(buf->data, data + P2P_RX_CONTEXT_MARSHAL_HDR, used);
  buf->used = used;
  ctx->parsed.p2p_attributes = buf;
  if (ieee80211_p2p_parse_p2p_ie(prot->vap, buf, &ctx->parsed) != 0) {
    ieee80211_p2p_parse_free(&ctx->parsed);
    ieee80211_osdev_free(prot->osdev, ctx);
    PROT_PRINT(prot, "Parse p2p ie failed, size=%d\n", len);
    return nullptr;
  }
  PROT_PRINT(prot, "dup rx_context %p size %d used %d \n", (void*)ctx, len, used);
  return ctx;
}

void p2p_prot_free_rx_context(ieee80211_p2p_prot* prot, rx_context* ctx) {
  if (ctx == nullptr) return;
  ieee80211_p2p_parse_free(&ctx->parsed);
  ieee80211_osdev_free(prot->osdev, ctx);
}

void wlan_p2p_prot_free_req_context(ieee80211_p2p_prot* prot, p2p_act_frame_req* req) {
  rx_context** slot = nullptr;
  switch (req->frame_type) {
    case P2P_ACT_FRAME_GO_NEG_RESP: slot = &req->u.go_neg_resp.req_context; break;
    case P2P_ACT_FRAME_GO_NEG_CONF: slot = &req->u.go_neg_conf.req_context; break;
    case P2P_ACT_FRAME_INVITE_RESP: slot = &req->u.invite_resp.req_context; break;
    case P2P_ACT_FRAME_PROV_DISC_RESP: slot = &req->u.prov_disc_resp.req_context; break;
    case P2P_ACT_FRAME_GO_NEG_REQ:
    case P2P_ACT_FRAME_PROV_DISC_REQ:
    case P2P_ACT_FRAME_INVITE_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_REQ:
    case P2P_ACT_FRAME_GEN_ACTION_RESP:
      break;  // requests and generic frames answer no P2P request
    default:
      PROT_PRINT(prot, "Unsupported act frame type %d,rx_context %p\n", req->frame_type, (void*)nullptr);
      break;
  }
  rx_context* ctx = slot != nullptr ? *slot : nullptr;
  PROT_PRINT(prot, "Free rx_context act frame type %d,rx_context %p\n", req->frame_type, (void*)ctx);
  if (slot == nullptr) return;
  p2p_prot_free_rx_context(prot, ctx);
  *slot = nullptr;  // a request freed twice frees its context once
}
