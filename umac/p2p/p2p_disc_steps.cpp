// Foreground discovery: the request turned into a record and posted, the record's walk through its protocol scans
// and listens, its completion (with a renewed attempt when its desired peer was not seen and time remains) and its
// abort; and the mini-find, a discovery for one peer that holds a frame until the peer is located. The routines
// below the posting ones run on the discovery machine's queue.
#include <cstring>

#include "core/hsm.h"
#include "core/os_services.h"
#include "umac/core/channel.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_module.h"

#define DISC_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

constexpr uint32_t kFindDevCount = 5;
constexpr uint32_t kSocialCycles = 15;
constexpr uint64_t kSocialCycleMs = 190;
constexpr uint64_t kSocialIdleBelowMs = 185;
constexpr uint64_t kRetryMinMs = 500;
constexpr uint64_t kShortDiscoveryMs = 4000;
constexpr uint32_t kRetrySetScanMs = 10;
// Scan priorities of a listen: the one after an answered exchange, and every other.
constexpr uint32_t kAnsweredListenPriority = 3;
constexpr uint32_t kListenPriority = 2;
// The operating class the listen-channel attribute names (the listen channels are the 2.4 GHz social channels).
constexpr uint8_t kListenAttrClass = 81;
constexpr NTSTATUS kAborted = static_cast<NTSTATUS>(0xC0232001);

void arm(ieee80211_p2p_prot* prot, uint32_t timer, uint32_t ms) { MpTimerSet(&prot->timers[timer].timer, ms); }
void disarm(ieee80211_p2p_prot* prot, uint32_t timer) { MpTimerCancel(&prot->timers[timer].timer); }

uint32_t partial_cycles(ieee80211_p2p_prot* prot) {
  const uint32_t u = prot->num_disc_chans;
  return u == 0 ? 1 : (u - 1) / 7 + 1;
}

// The protocol scan inputs both kinds of record give: elements, dwell, SSIDs and channels.
void load_common_inputs(ieee80211_p2p_prot* prot, const uint8_t* ie, uint32_t ie_len, uint32_t scan_flags,
                        const uint8_t* ssids, uint32_t ssid_len, const uint16_t* chans, uint32_t num_chans) {
  p2p_prot_scan_info* s = &prot->scan_info;
  s->partial_start = 0;
  s->ie = ie_len != 0 ? ie : nullptr;
  s->ie_len = ie_len;
  s->short_dwell = scan_flags == 0 || scan_flags == 2;
  s->ssids = ssid_len != 0 ? reinterpret_cast<const ieee80211_scan_ssid*>(ssids) : nullptr;
  s->ssid_len = ssid_len;
  s->num_req_chans = static_cast<uint8_t>(num_chans);
  s->req_chans = num_chans != 0 ? chans : nullptr;
  const uint16_t n = prot->num_disc_chans < P2P_SCAN_MAX_CHANNELS ? prot->num_disc_chans : P2P_SCAN_MAX_CHANNELS;
  memcpy(s->chans, prot->disc_chans, n * sizeof(uint16_t));
  s->num_chans = static_cast<uint8_t>(n);
}

// The protocol scan inputs from the record (first step).
void load_inputs(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  auto* base = reinterpret_cast<uint8_t*>(info);
  const uint8_t* ssids = nullptr;
  uint32_t ssid_len = 0;
  if (info->ssid_len != 0) {
    ssids = base + info->ssid_offset;
    ssid_len = info->ssid_len;
  } else if (info->probe_ssid_offset != 0) {
    ssids = base + info->probe_ssid_offset;
    ssid_len = P2P_DISC_SSID_ENTRY_LEN;
  }
  load_common_inputs(prot, base + info->ie_offset, info->ie_len, info->req.scan_flags, ssids, ssid_len,
                     reinterpret_cast<const uint16_t*>(base + info->chan_offset), info->chan_len / 2);
  p2p_prot_scan_info* s = &prot->scan_info;
  s->find_dev_chan = static_cast<uint16_t>(info->target_freq);
  s->bcast_probe = info->req.bcast_probe;
  s->max_active_dwell = info->req.max_active_dwell;
  s->max_passive_dwell = info->req.max_passive_dwell;
}

// After a social or partial scan that leaves `num_find_cycle` at k ≥ 1: a listen or the type's base scan.
uint32_t listen_choice(ieee80211_p2p_prot* prot, int32_t k, uint32_t base) {
  if (prot->listen_state == 2) return P2P_PROT_SCAN_TYPE_LISTEN;
  if (prot->listen_state == 1) return (k % 2) == 1 ? static_cast<uint32_t>(P2P_PROT_SCAN_TYPE_LISTEN) : base;
  return base;
}

NTSTATUS post_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info);

constexpr uint32_t kTxFailed = 0xC0000001u;
const uint8_t kWildcardSsid[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

uint32_t clamp_ms(uint64_t ms) { return ms < 0xFFFFFFFFull ? static_cast<uint32_t>(ms) : 0xFFFFFFFFu; }

// A request that names a group (a provision discovery with a group ID) looks for that group's owner.
bool names_group(const p2p_prot_tx_req* rec) {
  return rec->use_group_id && rec->group_id.ssid_len != 0 && rec->group_id.ssid_len <= sizeof(rec->group_id.ssid);
}

// The peer of a mini-find's held request in the scan table: by its group when the request names one, else by
// device. With `pd_retry`, a provision discovery whose group was not found is looked for once more as a device.
// On success the entry carries a reference for the caller.
int find_minifind_peer(ieee80211_p2p_prot* prot, const p2p_disc_scan_info* info, bool pd_retry,
                       ieee80211_scan_entry** entry, ieee80211_scan_p2p_info* peer) {
  const auto* rec = static_cast<const p2p_prot_tx_req*>(info->minifind.tx_fr_request);
  if (rec == nullptr) return 0;
  if (names_group(rec)) {
    p2p_ssid_record ssid{};
    ssid.len = rec->group_id.ssid_len;
    memcpy(ssid.ssid, rec->group_id.ssid, ssid.len);
    if (find_p2p_peer(prot, rec->da, P2P_FIND_BY_GROUP, &ssid, entry, peer)) return 1;
    if (!pd_retry || rec->req.frame_type != P2P_ACT_FRAME_PROV_DISC_REQ) return 0;
  }
  return find_p2p_peer(prot, rec->da, P2P_FIND_BY_DEVICE, nullptr, entry, peer);
}

// Stops the protocol scan or listen a running discovery has asked for.
void stop_disc_activity(ieee80211_p2p_prot* prot) {
  if (!prot->disc_scan_active) return;
  ieee80211_p2p_prot_cancel_scan(&prot->scan_info);
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info != nullptr && info->phase == P2P_PROT_SCAN_TYPE_LISTEN) wlan_p2p_cancel_channel(prot->p2p_handle, 0);
}

// Up to 15 social scans, each starting at least 190 ms after the one before (an idle wait when a scan was quick).
// 0 when the discovery is complete.
uint32_t social_channels_step(ieee80211_p2p_prot* prot, uint32_t orig, int32_t* cycles, uint32_t* idle,
                              uint64_t* cycle_start, bool* idle_only) {
  if (orig == 0) {
    *cycles = 1;
    *idle = 0;
    *cycle_start = p2p_now_ms();
    return P2P_PROT_SCAN_TYPE_SOCIAL;
  }
  disarm(prot, P2P_PROT_TIMER_DISC_NEXT_CYCLE_START);
  const uint64_t elapsed = p2p_now_ms() - *cycle_start;
  if (*cycles >= static_cast<int32_t>(kSocialCycles)) return 0;
  if (!*idle && elapsed < kSocialIdleBelowMs) {
    *idle = 1;
    DISC_PRINT(prot, "disc_type_scan_social_channels: idle cycle ,idle %d ms, num_cycle=%d\n",
               static_cast<int>(kSocialCycleMs - elapsed), *cycles);
    arm(prot, P2P_PROT_TIMER_DISC_NEXT_CYCLE_START, static_cast<uint32_t>(kSocialCycleMs - elapsed));
    *idle_only = true;
    return 0;
  }
  *cycle_start = p2p_now_ms();
  (*cycles)++;
  *idle = 0;
  return P2P_PROT_SCAN_TYPE_SOCIAL;
}

// Requests the step's scan or listen; on failure the phase goes back to `orig` and the step is tried again in
// 10 ms.
NTSTATUS request_step(ieee80211_p2p_prot* prot, uint32_t phase, uint32_t* phase_slot, uint32_t orig,
                      uint32_t disc_type) {
  disarm(prot, P2P_PROT_TIMER_RETRY_SET_SCAN);
  NTSTATUS rc;
  if (phase == P2P_PROT_SCAN_TYPE_LISTEN) {
    rc = p2p_prot_request_listen_scan(prot, 0);
    if (rc == STATUS_SUCCESS) {
      DISC_PRINT(prot, "P2P_PROT_SCAN_TYPE_LISTEN : wlan_scan_start OK. returned set_chan_req_id=%d\n",
                 prot->set_chan_req_id);
    } else {
      DISC_PRINT(prot, "Listen state scan req failed\n");
    }
  } else if (phase >= P2P_PROT_SCAN_TYPE_FULL && phase <= P2P_PROT_SCAN_TYPE_CHANNELS) {
    rc = ieee80211_p2p_prot_request_scan(&prot->scan_info, phase, nullptr);
  } else {
    rc = STATUS_UNSUCCESSFUL;
  }
  if (rc != STATUS_SUCCESS) {
    *phase_slot = orig;
    DISC_PRINT(prot,
               "Warning: st_disc_scan_request_scan(%d) failed (ret=0x%x).  Orig ScanType=%d, disc_type=%d, Retry "
               "later.\n",
               phase, rc, orig, disc_type);
    arm(prot, P2P_PROT_TIMER_RETRY_SET_SCAN, kRetrySetScanMs);
  }
  return rc;
}

}  // namespace

// A listen period on the listen channel through the P2P device: duration 0 asks for 1 to 3 × 100 TU.
NTSTATUS p2p_prot_request_listen_scan(ieee80211_p2p_prot* prot, uint32_t duration_ms, uint32_t* freq_out) {
  // The listen after an answered exchange goes before other scans: the peer's next frame follows the answer at once.
  const uint32_t priority =
      prot->resp_listen_state == 2 && prot->resp_listen_time != 0 ? kAnsweredListenPriority : kListenPriority;
  if (duration_ms == 0) {
    LARGE_INTEGER up;
    NdisGetSystemUpTimeEx(&up);
    duration_ms = static_cast<uint32_t>((up.QuadPart % 3 + 1) * 1024 / 10);
  }
  // Unless an answer is still awaited on the channel a request went out on, the listen is on the device's own listen
  // channel: a wait that ended (answered, expired or stopped) leaves no trace in where the device listens. The frames
  // we send name the channel we listen on, so their listen-channel attribute follows it.
  ieee80211_radio* ic = prot->ic;
  NdisAcquireSpinLock(&prot->param_lock);
  if (ReadAcquire(&prot->wait_resp) == 0) {
    if (prot->listen_channel == nullptr || prot->listen_channel->ic_ieee != ic->ic_p2p_listen_chan) {
      ieee80211_channel* c = ieee80211_find_dot11_channel(ic, ic->ic_p2p_listen_chan, 0);
      DISC_PRINT(prot, "Listen channel changed %d -> %d \n",
                 prot->listen_channel != nullptr ? prot->listen_channel->ic_ieee : 0, ic->ic_p2p_listen_chan);
      if (c != nullptr) prot->listen_channel = c;
    }
    prot->listen_reg_class = kListenAttrClass;
    prot->listen_chan = ic->ic_p2p_listen_chan;
  }
  const uint32_t freq = prot->listen_channel != nullptr ? prot->listen_channel->ic_freq : 0;
  NdisReleaseSpinLock(&prot->param_lock);
  DISC_PRINT(prot, "Called. Listen scan. My listen Freq=%d\n", freq);
  prot->set_chan_req_id++;
  const int rc = wlan_p2p_set_channel(prot->p2p_handle, 1, freq, prot->set_chan_req_id, duration_ms, priority);
  if (freq_out != nullptr) *freq_out = freq;
  return rc == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS st_disc_scan_request_scan(ieee80211_p2p_prot* prot, uint32_t phase, p2p_disc_scan_info* info,
                                   uint32_t orig_phase) {
  return request_step(prot, phase, &info->phase, orig_phase, info->req.disc_type);
}

void st_disc_scan_next_step(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, uint32_t* next_state) {
  const uint32_t orig = info->phase;
  uint32_t next = 0;  // 0: complete
  bool idle_only = false;  // a timer decides what comes next
  if (orig == 0) load_inputs(prot, info);
  const uint32_t type = info->req.disc_type;
  const bool have_chans = info->chan_len != 0;
  switch (type) {
    case disc_type_scan_only:
      if (orig == 0) {
        if (info->target_freq != 0) {
          info->num_find_cycle = kFindDevCount;
          next = P2P_PROT_SCAN_TYPE_FIND_DEV;
        } else {
          info->repeat_counter = info->req.repeat_count;
          if (have_chans) {
            info->idle = 0;
            next = P2P_PROT_SCAN_TYPE_CHANNELS;
          } else {
            info->num_find_cycle = static_cast<int32_t>(partial_cycles(prot));
            next = P2P_PROT_SCAN_TYPE_SOCIAL;
          }
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_FIND_DEV) {
        if (--info->num_find_cycle > 0) {
          next = P2P_PROT_SCAN_TYPE_FIND_DEV;
        } else {
          info->num_find_cycle = static_cast<int32_t>(partial_cycles(prot));
          next = P2P_PROT_SCAN_TYPE_SOCIAL;
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        next = info->in_social_chans_only ? P2P_PROT_SCAN_TYPE_SOCIAL : P2P_PROT_SCAN_TYPE_PARTIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_PARTIAL) {
        if (--info->num_find_cycle > 0) {
          next = P2P_PROT_SCAN_TYPE_SOCIAL;
        } else if (!info->minifind.is_minifind &&
                   (info->req.repeat_count == 0 || --info->repeat_counter > 0)) {
          info->phase = 0;
          arm(prot, P2P_PROT_TIMER_DISCOVER_NEXT, info->req.disc_interval_ms);
          idle_only = true;
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_CHANNELS) {
        DISC_PRINT(prot, "disc_type_scan_only: Done a Channels scan.\n");
        if (info->req.repeat_count != 0 && --info->repeat_counter <= 0) break;
        if (!info->idle) {
          info->idle = 1;
          arm(prot, P2P_PROT_TIMER_DISCOVER_NEXT, info->req.disc_interval_ms);
          idle_only = true;
        } else {
          info->idle = 0;
          next = P2P_PROT_SCAN_TYPE_CHANNELS;
        }
      } else {
        next = orig;
      }
      break;
    case disc_type_find_only:
      if (orig == 0) {
        info->repeat_counter = info->req.repeat_count;
        DISC_PRINT(prot, "disc_type_find_only: Just started. request P2P_PROT_SCAN_TYPE_SOCIAL, repeat_count=%d\n",
                   info->req.repeat_count);
        next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        next = P2P_PROT_SCAN_TYPE_LISTEN;
      } else if (orig == P2P_PROT_SCAN_TYPE_LISTEN) {
        DISC_PRINT(prot, "disc_type_find_only: all completed. complete request\n");
      } else {
        next = orig;
      }
      break;
    case disc_type_auto:
    case disc_type_find_dev: {
      const bool auto_type = type == disc_type_auto;
      const uint32_t base = auto_type ? P2P_PROT_SCAN_TYPE_SOCIAL : P2P_PROT_SCAN_TYPE_FIND_DEV;
      if (orig == 0) {
        if (auto_type && have_chans) {
          info->repeat_counter = info->req.repeat_count;
          next = P2P_PROT_SCAN_TYPE_CHANNELS;
        } else {
          info->num_find_cycle = static_cast<int32_t>(partial_cycles(prot));
          next = auto_type ? P2P_PROT_SCAN_TYPE_SOCIAL : P2P_PROT_SCAN_TYPE_FIND_DEV;
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_CHANNELS) {
        DISC_PRINT(prot, "disc_type_auto: Done the channels scan \n");
        next = P2P_PROT_SCAN_TYPE_LISTEN;
      } else if (orig == P2P_PROT_SCAN_TYPE_FIND_DEV) {
        next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        if (!info->in_social_chans_only) {
          next = P2P_PROT_SCAN_TYPE_PARTIAL;
        } else if (--info->num_find_cycle > 0) {
          next = listen_choice(prot, info->num_find_cycle, base);
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_PARTIAL) {
        if (--info->num_find_cycle > 0) {
          next = listen_choice(prot, info->num_find_cycle, base);
        } else if (auto_type && !(info->req.repeat_count != 0 && --info->repeat_counter <= 0)) {
          info->phase = 0;
          DISC_PRINT(prot, "disc_type_auto: Done the Partial scan. Start another scan after %d ms\n",
                     info->req.disc_interval_ms);
          arm(prot, P2P_PROT_TIMER_DISCOVER_NEXT, info->req.disc_interval_ms);
          idle_only = true;
        }
      } else if (orig == P2P_PROT_SCAN_TYPE_LISTEN) {
        if (auto_type) DISC_PRINT(prot, "disc_type_auto: Done the Listen state.\n");
        next = auto_type ? (have_chans ? P2P_PROT_SCAN_TYPE_CHANNELS : P2P_PROT_SCAN_TYPE_SOCIAL)
                         : P2P_PROT_SCAN_TYPE_FIND_DEV;
      } else {
        next = orig;
      }
      break;
    }
    case disc_type_scan_social_channels:
      next = social_channels_step(prot, orig, &info->repeat_counter, &info->idle, &info->social_cycle_start_ms,
                                  &idle_only);
      break;
    default:
      break;
  }
  if (idle_only) return;
  if (next == 0) {
    DISC_PRINT(prot, "disc_type_auto: all completed. complete request\n");
    uint32_t named = 0xFF;
    st_disc_scan_complete_req(prot, STATUS_SUCCESS, &named);
    if (named == 0xFF) {
      DISC_PRINT(prot, "Disc scan done. Switch back to IDLE state.\n");
      *next_state = P2P_DISC_IDLE;
    } else {
      *next_state = named;
    }
    return;
  }
  info->phase = next;
  st_disc_scan_request_scan(prot, next, info, orig);
}

void st_disc_scan_complete_req(ieee80211_p2p_prot* prot, NTSTATUS status, uint32_t* next_state) {
  disarm(prot, P2P_PROT_TIMER_DISC_SCAN_EXPIRE);
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info == nullptr) {
    DISC_PRINT(prot, "Called but no current scan parameters.\n");
    return;
  }
  if (status == STATUS_SUCCESS) {
    DISC_PRINT(prot, "Discovery Scan complete. status=0x%x, arg=%p.\n", status, (void*)info);
  } else {
    DISC_PRINT(prot, "Called. Some error in status=0x%x\n", status);
  }
  prot->disc_scan_active = 0;
  prot->curr_disc_scan_info = nullptr;
  complete_disc_scan_req_event(prot, info, status, next_state);
}

void complete_disc_scan_req_event(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status,
                                  uint32_t* next_state) {
  clear_desired_peer(prot);
  if (info->minifind.is_minifind) {
    // Not the operating system's discovery: its end is that of the frame it holds.
    complete_minifind_tx_fr_req_event(prot, info, status, next_state);
    p2p_disc_scan_info_free(prot, info);
    return;
  }
  p2p_prot_restore_default_probe_req_ie(prot);
  if (status == STATUS_SUCCESS && !(info->stop_when_disc && info->found)) {
    const uint64_t elapsed = p2p_now_ms() - info->start_time_ms;
    if (info->stop_when_disc || elapsed < kShortDiscoveryMs) {
      if (info->remaining_timeout_ms >= elapsed + kRetryMinMs) {
        if (info->req.disc_type == disc_type_find_dev) info->req.disc_type = disc_type_auto;
        info->found = 0;
        info->target_freq = 0;
        p2p_device_filter* f = p2p_disc_filters(info);
        for (uint32_t i = 0; i < info->num_filters; i++) f[i].discovered = 0;
        const uint64_t orig = info->remaining_timeout_ms;
        info->remaining_timeout_ms = orig - elapsed;
        info->req.timeout_ms = info->remaining_timeout_ms;
        info->phase = 0;
        info->start_time_ms = p2p_now_ms();
        DISC_PRINT(prot,
                   "Desired peer not found or not enough time scanning. Start another scan. time_elapsed_msec=%d, "
                   "orig timeout=%d, curr timeout=%d\n",
                   static_cast<int>(elapsed), static_cast<int>(orig), static_cast<int>(info->remaining_timeout_ms));
        if (post_disc_scan_req(prot, info) == STATUS_SUCCESS) return;
        // The machine's queue is full: the request ends here instead, so that its caller still hears of it.
        DISC_PRINT(prot, "Error: cannot post the renewed discovery. Complete it.\n");
      } else if (info->num_filters != 0) {
        DISC_PRINT(prot, "Not sure if desired peer is found but anyway, no time(%d) for retry.\n",
                   static_cast<int>(elapsed));
      } else {
        DISC_PRINT(prot, "Did not spend enough time scanning but anyway, no time(%d) for retry.\n",
                   static_cast<int>(elapsed));
      }
    }
  }
  if (status == kAborted && prot->report_abort_as_success) {
    DISC_PRINT(prot, "for Win10 WHCK Wi-Fi Direct Basic Discovery Tests, change status to EOK\n");
    status = STATUS_SUCCESS;
  }
  report_disc_scan_complete(prot, info, status);
}

void report_disc_scan_complete(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status) {
  info->event.type = IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL;
  info->event.status = static_cast<uint32_t>(status);
  DISC_PRINT(prot, "Called. status=0x%x, called event handler with event=IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL\n",
             info->event.status);
  // The record is detached: a new request is welcome from here on, from the callback itself too.
  InterlockedExchange(&prot->disc_req_posted, 0);
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &info->event);
  p2p_disc_scan_info_free(prot, info);
}

void st_disc_scan_complete_pending_req(ieee80211_p2p_prot* prot) {
  disarm(prot, P2P_PROT_TIMER_DISC_SCAN_EXPIRE);
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info == nullptr) {
    DISC_PRINT(prot, "Called but no current scan parameters.\n");
    return;
  }
  prot->curr_disc_scan_info = nullptr;
  prot->disc_scan_active = 0;
  clear_desired_peer(prot);
  p2p_prot_restore_default_probe_req_ie(prot);
  // It never began: the operating system hears that it was cancelled, not that it ran.
  report_disc_scan_complete(prot, info, kAborted);
}

void p2p_disc_scan_abort(ieee80211_p2p_prot* prot) {
  DISC_PRINT(prot, "Called.\n");
  if (prot->curr_disc_scan_info != nullptr && prot->curr_disc_scan_info->minifind.is_minifind) {
    DISC_PRINT(prot, "Disc scan is due to minifind. Abort this tx frame too.\n");
    prot->curr_disc_scan_info->minifind.aborted = 1;
  }
  uint32_t ignored = 0xFF;
  st_disc_scan_complete_req(prot, kAborted, &ignored);
}

void disc_scan_timer_expired(ieee80211_p2p_prot* prot, uint32_t* next_state) {
  DISC_PRINT(prot, "Timeout while waiting for device discovery to complete. Abort.\n");
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info != nullptr && info->minifind.is_minifind) {
    // The end of a mini-find's own time is its normal end, not an abort: the peer may be in the scan table
    // without having completed the desired-peer set (a provision discovery for a group finds its owner as a
    // device), so the last lookup still runs.
    st_disc_scan_complete_req(prot, kAborted, next_state);
    return;
  }
  p2p_disc_scan_abort(prot);
}

void proc_event_disc_scan_stop(ieee80211_p2p_prot* prot) {
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info != nullptr && !info->minifind.is_minifind) {
    DISC_PRINT(prot, "Stopping existing discovery scan.\n");
    p2p_disc_scan_abort(prot);
    return;
  }
  DISC_PRINT(prot, "No outstanding disc scan to stop. prot_handle->curr_disc_scan_info=%p\n", (void*)info);
  if (info != nullptr) DISC_PRINT(prot, "Current disc scan is for minifind\n");
}

void p2p_disc_refuse_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  const p2p_disc_scan_info* curr = prot->curr_disc_scan_info;
  DISC_PRINT(prot, "Error: already have discovery scan request. Is current scan a minifind=%d\n",
             curr != nullptr ? curr->minifind.is_minifind : 0);
  // The refused record never ran: the current one's desired peers and elements stay as they are.
  info->event.type = IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL;
  info->event.status = kTxFailed;
  DISC_PRINT(prot, "Called. status=0x%x, called event handler with event=IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL\n",
             info->event.status);
  InterlockedExchange(&prot->disc_req_posted, 0);
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &info->event);
  p2p_disc_scan_info_free(prot, info);
}

void proc_event_rx_mgmt(ieee80211_p2p_prot* prot, uint32_t* next_state) {
  p2p_disc_scan_info* info = prot->curr_disc_scan_info;
  if (info == nullptr) {
    DISC_PRINT(prot, "Called but no current scan parameters. Ignore this matched peer frame.\n");
    return;
  }
  if (!info->minifind.is_minifind) {
    DISC_PRINT(prot, "Complete a discovery scan since desired device is found.\n");
    info->found = 1;
    return;
  }
  ieee80211_scan_entry* entry = nullptr;
  ieee80211_scan_p2p_info peer{};
  if (!find_minifind_peer(prot, info, false, &entry, &peer)) {
    DISC_PRINT(prot, "Error: desired device is not found, abort minifind.\n");
    st_disc_scan_complete_req(prot, kAborted, next_state);
    return;
  }
  DISC_PRINT(prot, "Desired device is found.\n");
  disarm(prot, P2P_PROT_TIMER_DISC_SCAN_EXPIRE);
  prot->curr_disc_scan_info = nullptr;
  prot->disc_scan_active = 0;
  // The peer is found: its filter would only go on matching the peer's frames.
  clear_desired_peer(prot);
  post_minifind_start_tx_action(prot, info, entry, &peer, next_state);
  wlan_scan_entry_remove_reference(entry);
  p2p_disc_scan_info_free(prot, info);
}

// ----- Mini-find --------------------------------------------------------------------------------------------------

void p2p_prot_start_transmission(ieee80211_p2p_prot* prot, USHORT tx_event, p2p_prot_tx_req* rec, int in_idle,
                                 uint32_t* next_state) {
  if (rec->need_minifind) {
    start_minifind(prot, tx_event, rec, in_idle, next_state);
  } else {
    proc_event_tx_frame(prot, tx_event, rec, next_state);
  }
}

void start_minifind(ieee80211_p2p_prot* prot, USHORT tx_event, p2p_prot_tx_req* rec, int in_idle,
                    uint32_t* next_state) {
  if (prot->curr_tx_info != nullptr) {
    p2p_prot_tx_req* old = prot->curr_tx_info;
    DISC_PRINT(prot, "Warning: Two Tx request. Failed the first one (%p) with error.\n", (void*)old);
    prot->curr_tx_info = nullptr;
    complete_tx_action_frame_event(prot, old, kTxFailed);
  }
  if (prot->curr_disc_scan_info != nullptr) {
    DISC_PRINT(prot, "Fails pending discovery scan request since mini-find is starting.\n");
    stop_disc_activity(prot);
    p2p_disc_scan_abort(prot);
  }
  // The temporary request: an automatic discovery for the one peer, its filter right after it.
  const uint32_t size = sizeof(p2p_disc_scan_request) + sizeof(p2p_device_filter);
  auto* req = static_cast<p2p_disc_scan_request*>(ieee80211_osdev_zalloc(prot->osdev, size));
  p2p_disc_scan_info* info = nullptr;
  if (req == nullptr) {
    DISC_PRINT(prot, "Failed to alloc param buf, size=%d\n", size);
  } else {
    auto* filter = reinterpret_cast<p2p_device_filter*>(req + 1);
    req->disc_type = disc_type_auto;
    req->reserved = 1;
    req->scan_flags = 2;
    req->timeout_ms = rec->send_timeout_ms;
    req->filters = filter;
    req->num_filters = 1;
    memcpy(filter->dev_addr, rec->da, sizeof(filter->dev_addr));
    if (names_group(rec)) {
      filter->bitmask = P2P_FILTER_MATCH_GO;
      filter->ssid_len = rec->group_id.ssid_len;
      memcpy(filter->ssid, rec->group_id.ssid, rec->group_id.ssid_len);
    } else {
      filter->bitmask = P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO;
      filter->ssid_len = sizeof(kWildcardSsid);
      memcpy(filter->ssid, kWildcardSsid, sizeof(kWildcardSsid));
    }
    filter->reserved = P2P_MINIFIND_FILTER_MARKER;
    info = prepare_disc_scan_event_info(prot, req);
    ieee80211_osdev_free(prot->osdev, req);
    if (info == nullptr) DISC_PRINT(prot, "Failed to prepare event info structure for discovery scan.\n");
  }
  if (info == nullptr) {
    DISC_PRINT(prot, "Abort tx request since create_minifind_disc_scan_request() failed.\n");
    complete_tx_action_frame_event(prot, rec, kTxFailed);
    return;
  }
  info->minifind.is_minifind = 1;
  info->minifind.tx_event_id = tx_event;
  info->minifind.tx_fr_request = rec;
  prot->curr_disc_scan_info = info;
  set_device_filters(prot);
  rec->minifind_start_ms = p2p_now_ms();
  const uint64_t timeout = rec->send_timeout_ms;
  arm(prot, P2P_PROT_TIMER_TX_REQ_EXPIRE, clamp_ms(timeout));
  // The discovery ends just before the request's own time limit, so that its last lookup still may send.
  arm(prot, P2P_PROT_TIMER_DISC_SCAN_EXPIRE, clamp_ms(timeout > 1 ? timeout - 1 : 1));
  DISC_PRINT(prot, "Start the mini-find. Timeout is %d\n", static_cast<int>(timeout));
  if (in_idle) {
    info->phase = 0;
    prot->disc_scan_active = 1;
    *next_state = P2P_DISC_DISCSCAN;
  } else {
    *next_state = P2P_DISC_IDLE;  // whose entry starts the discovery
  }
}

void post_minifind_start_tx_action(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, ieee80211_scan_entry* entry,
                                   const ieee80211_scan_p2p_info* peer, uint32_t* next_state) {
  auto* rec = static_cast<p2p_prot_tx_req*>(info->minifind.tx_fr_request);
  info->minifind.tx_fr_request = nullptr;
  rec->need_minifind = 0;
  if (peer->listen_chan != nullptr) rec->dest_freq = peer->listen_chan->ic_freq;
  const UCHAR* mac = ieee80211_scan_entry_macaddr(entry);
  if (mac != nullptr) memcpy(rec->da, mac, sizeof(rec->da));
  const uint64_t elapsed = p2p_now_ms() - rec->minifind_start_ms;
  if (elapsed < rec->send_timeout_ms) {
    rec->send_timeout_ms -= elapsed;
    DISC_PRINT(prot, "Time for mini-find=%d, Re-adjusting timeout=%d\n", static_cast<int>(elapsed),
               static_cast<int>(rec->send_timeout_ms));
  } else {
    DISC_PRINT(prot, "Error: too much time has elapsed=%d. Timeout=%d\n", static_cast<int>(elapsed),
               static_cast<int>(rec->send_timeout_ms));
    rec->send_timeout_ms = 1;
  }
  const uint8_t* d = rec->da;
  DISC_PRINT(prot, "After mini-find, start tx action frame for peer %02x:%02x:%02x:%02x:%02x:%02x. freq=%d\n", d[0],
             d[1], d[2], d[3], d[4], d[5], rec->dest_freq);
  proc_event_tx_frame(prot, static_cast<USHORT>(info->minifind.tx_event_id), rec, next_state);
}

void complete_minifind_tx_fr_req_event(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info, NTSTATUS status,
                                       uint32_t* next_state) {
  auto* rec = static_cast<p2p_prot_tx_req*>(info->minifind.tx_fr_request);
  if (rec == nullptr) {
    DISC_PRINT(prot, "disc_scan_info->minifind.tx_fr_request is NULL\n");
    return;
  }
  if (info->minifind.aborted) {
    DISC_PRINT(prot, "Discovery scan for mini-find aborted.\n");
  } else {
    if (status != STATUS_SUCCESS) {
      DISC_PRINT(prot, "Discovery scan for mini-find failed (0x%x). Still try to find peer.\n",
                 static_cast<uint32_t>(status));
    }
    ieee80211_scan_entry* entry = nullptr;
    ieee80211_scan_p2p_info peer{};
    if (find_minifind_peer(prot, info, true, &entry, &peer)) {
      post_minifind_start_tx_action(prot, info, entry, &peer, next_state);
      wlan_scan_entry_remove_reference(entry);
      return;
    }
    const uint8_t* d = rec->da;
    DISC_PRINT(prot,
               "Even after mini-find, cannot find peer %02x:%02x:%02x:%02x:%02x:%02x. Failed this tx. "
               "num_outstanding_tx=%d\n",
               d[0], d[1], d[2], d[3], d[4], d[5], prot->num_outstanding_tx);
  }
  info->minifind.tx_fr_request = nullptr;
  complete_tx_action_frame_event(prot, rec, kTxFailed);
}

namespace {

// Posts DISC_SCAN_REQ with the record; on failure the record stays the caller's.
NTSTATUS post_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  DISC_PRINT(prot, "Posting event P2P_DISC_EVENT_DISC_SCAN_REQ.\n");
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = P2P_DISC_EVENT_DISC_SCAN_REQ;
  memcpy(data, &id, 4);
  memcpy(data + 8, &info, sizeof(info));
  return ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_DISC_SCAN_REQ, sizeof(data), data);
}

}  // namespace

NTSTATUS dispatch_disc_scan_req(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  NTSTATUS rc = post_disc_scan_req(prot, info);
  if (rc != STATUS_SUCCESS) p2p_disc_scan_info_free(prot, info);  // the record goes with the event, or here
  return rc;
}

NTSTATUS wlan_p2p_prot_disc_scan_request(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req) {
  // The flag is the callers' view of the current record (which only the machine's queue touches).
  if (InterlockedCompareExchange(&prot->disc_req_posted, 1, 0) != 0) {
    DISC_PRINT(prot, "Error: already have discovery scan request.\n");
    return static_cast<NTSTATUS>(0xC001001D);
  }
  p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, req);
  if (info == nullptr) {
    InterlockedExchange(&prot->disc_req_posted, 0);
    DISC_PRINT(prot, "Failed to prepare event info structure for discovery scan.\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (dispatch_disc_scan_req(prot, info) != STATUS_SUCCESS) {
    InterlockedExchange(&prot->disc_req_posted, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS wlan_p2p_prot_disc_scan_abort(ieee80211_p2p_prot* prot) {
  DISC_PRINT(prot, "Posting event P2P_DISC_EVENT_DISC_SCAN_CANCEL.\n");
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = P2P_DISC_EVENT_DISC_SCAN_CANCEL;
  memcpy(data, &id, 4);
  p2p_prot_post(prot, P2P_DISC_EVENT_DISC_SCAN_CANCEL, sizeof(data), data);
  return STATUS_SUCCESS;
}

// ----- The default probe-request element -------------------------------------------------------------------------
NTSTATUS p2p_prot_set_probe_req_appie(ieee80211_p2p_prot* prot, const uint8_t* ie, uint32_t len) {
  if (ie == nullptr && len != 0) return STATUS_INVALID_PARAMETER;
  uint8_t* copy = nullptr;
  if (len != 0) {
    copy = static_cast<uint8_t*>(ieee80211_osdev_zalloc(prot->osdev, len));
    if (copy == nullptr) {
      DISC_PRINT(prot, "Error: failed to alloc buf for probe req IE, size=%u\n", len);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(copy, ie, len);
  }
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = P2P_DISC_EVENT_APP_IE_UPDATE;
  memcpy(data, &id, 4);
  memcpy(data + 8, &copy, sizeof(copy));
  memcpy(data + 8 + sizeof(copy), &len, sizeof(len));
  NTSTATUS rc = ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_APP_IE_UPDATE, sizeof(data), data);
  if (rc != STATUS_SUCCESS) ieee80211_osdev_free(prot->osdev, copy);  // the copy goes with the event, or here
  return rc;
}

void proc_event_app_ie_update(ieee80211_p2p_prot* prot, PVOID data, USHORT len) {
  uint8_t* ie = nullptr;
  uint32_t ie_len = 0;
  if (data == nullptr || len < 8 + sizeof(ie) + sizeof(ie_len)) return;
  memcpy(&ie, static_cast<uint8_t*>(data) + 8, sizeof(ie));
  memcpy(&ie_len, static_cast<uint8_t*>(data) + 8 + sizeof(ie), sizeof(ie_len));
  NdisAcquireSpinLock(&prot->param_lock);  // wlan_p2p_prot_get_app_ie reads it from the caller's thread
  uint8_t* old = prot->probe_req_ie;
  prot->probe_req_ie = ie;
  prot->probe_req_ie_len = ie != nullptr ? ie_len : 0;
  NdisReleaseSpinLock(&prot->param_lock);
  ieee80211_osdev_free(prot->osdev, old);
  if (prot->probe_req_ie_cleared) {
    DISC_PRINT(prot, "Delay setting new ProbeReq IE. len=%d because discovery is ON\n", prot->probe_req_ie_len);
    return;
  }
  NTSTATUS rc =
      wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, prot->probe_req_ie, prot->probe_req_ie_len);
  DISC_PRINT(prot, "Set new ProbeReq IE. len=%d, retval=0x%x\n", prot->probe_req_ie_len, rc);
}

void p2p_prot_clear_default_probe_req_ie(ieee80211_p2p_prot* prot) {
  NTSTATUS rc = wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0);
  if (rc != STATUS_SUCCESS) {
    DISC_PRINT(prot, "Error: wlan_mlme_set_appie(IEEE80211_FRAME_TYPE_PROBEREQ) ret=0x%x\n", rc);
  } else {
    DISC_PRINT(prot, "Clear the default ProbeReq IE\n");
  }
  prot->probe_req_ie_cleared = 1;
}

void p2p_prot_restore_default_probe_req_ie(ieee80211_p2p_prot* prot) {
  if (!prot->probe_req_ie_cleared) return;
  // The foreground and the background record each hold the element off the vap while they run: the first to end
  // leaves it off for the other.
  const bool fg_own = prot->curr_disc_scan_info != nullptr && prot->curr_disc_scan_info->own_ie;
  const bool bg_own = prot->bg_disc_info != nullptr && prot->bg_disc_info->own_ie;
  if (fg_own || bg_own) return;
  NTSTATUS rc =
      wlan_mlme_set_appie(prot->vap, IEEE80211_FRAME_TYPE_PROBEREQ, prot->probe_req_ie, prot->probe_req_ie_len);
  if (rc != STATUS_SUCCESS) {
    DISC_PRINT(prot, "Error: wlan_mlme_set_appie(IEEE80211_FRAME_TYPE_PROBEREQ) ret=0x%x\n", rc);
  } else {
    DISC_PRINT(prot, "Restore the default ProbeReq IE\n");
  }
  prot->probe_req_ie_cleared = 0;
}

// ----- Background discovery ---------------------------------------------------------------------------------------
namespace {

NTSTATUS post_with_pointer(ieee80211_p2p_prot* prot, USHORT event, const void* ptr) {
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = event;
  memcpy(data, &id, 4);
  memcpy(data + 8, &ptr, sizeof(ptr));
  return ieee80211_sm_dispatch(prot->disc_sm, event, sizeof(data), data);
}

// The background record's scan inputs (first step of a pass): no SSID list but "DIRECT-", no dwell values, no
// broadcast probe.
void load_bg_inputs(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info) {
  auto* base = reinterpret_cast<uint8_t*>(info);
  load_common_inputs(prot, base + info->ie_offset, info->ie_len, info->req.scan_flags, base + info->probe_ssid_offset,
                     P2P_DISC_SSID_ENTRY_LEN, reinterpret_cast<const uint16_t*>(base + info->chan_offset),
                     info->num_chans);
  p2p_prot_scan_info* s = &prot->scan_info;
  s->find_dev_chan = 0;
  s->bcast_probe = 0;
  s->max_active_dwell = 0;
  s->max_passive_dwell = 0;
  info->chan_scan_counter = 2;
}

}  // namespace

NTSTATUS p2p_prot_start_bg_disc_scan(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req) {
  p2p_bg_disc_info* info = prepare_bg_disc_scan_event_info(prot, req);
  if (info == nullptr) return P2P_STATUS_NOT_FOUND;
  DISC_PRINT(prot, "Posting event P2P_DISC_EVENT_BG_DISC_SCAN_START.\n");
  NTSTATUS rc = post_with_pointer(prot, P2P_DISC_EVENT_BG_DISC_SCAN_START, info);
  if (rc != STATUS_SUCCESS) ieee80211_osdev_free(prot->osdev, info);  // the record goes with the event, or here
  return rc;
}

NTSTATUS p2p_prot_stop_bg_disc_scan(ieee80211_p2p_prot* prot) {
  if (prot == nullptr) {
    DbgPrint("prot_handle == NULL\n");
    return P2P_STATUS_NOT_FOUND;
  }
  DISC_PRINT(prot, "Posting event P2P_DISC_EVENT_BG_DISC_SCAN_STOP.\n");
  uint8_t data[P2P_DISC_EVENT_DATA_LEN] = {};
  const uint32_t id = P2P_DISC_EVENT_BG_DISC_SCAN_STOP;
  memcpy(data, &id, 4);
  p2p_prot_post(prot, P2P_DISC_EVENT_BG_DISC_SCAN_STOP, sizeof(data), data);
  return STATUS_SUCCESS;
}

namespace {
void free_bg_disc_info(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info) {
  DISC_PRINT(prot, "Free bg_disc_info %p\n", (void*)info);
  ieee80211_osdev_free(prot->osdev, info);
}
}  // namespace

void proc_event_bg_disc_scan_req(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info) {
  p2p_bg_disc_info* old = prot->bg_disc_info;
  if (old != nullptr) DISC_PRINT(prot, "Warning: already have bg discovery scan request. abort the old one\n");
  // The new record takes the old one's place before the old one goes: the default element comes back only when
  // neither holds it off, never for the moment between the two.
  prot->bg_disc_info = info;
  if (info->own_ie) p2p_prot_clear_default_probe_req_ie(prot);
  if (old != nullptr) {
    free_bg_disc_info(prot, old);
    p2p_prot_restore_default_probe_req_ie(prot);
  }
}

void p2p_prot_start_bg_disc(ieee80211_p2p_prot* prot, uint32_t* next_state) {
  p2p_bg_disc_info* info = prot->bg_disc_info;
  if (info == nullptr) {
    prot->bg_disc_due = 0;
    DISC_PRINT(prot, "Warning: bg discovery has been stopped\n");
    return;
  }
  info->phase = 0;
  NdisAcquireSpinLock(&prot->param_lock);
  const uint32_t listen_state = prot->listen_state;
  NdisReleaseSpinLock(&prot->param_lock);
  // A pass is put off, never dropped: a waiting foreground discovery and an action frame in progress go first, and
  // while the device is discoverable passes take turns with its listens (the pass that falls due between two
  // listens runs after the next one). The return to IDLE starts a pass that is due.
  const bool held = prot->curr_disc_scan_info != nullptr || prot->curr_tx_info != nullptr ||
                    prot->num_outstanding_tx > 0;
  const bool listen_first = listen_state != 0 && prot->is_discoverable && !prot->bg_disc_due;
  if (ieee80211_sm_get_curstate(prot->disc_sm) != P2P_DISC_IDLE || held || listen_first) {
    DISC_PRINT(prot, "bg discovery pass due; it starts back in IDLE.\n");
    prot->bg_disc_due = 1;
    return;
  }
  prot->bg_disc_due = 0;
  *next_state = P2P_DISC_BG_DISCSCAN;
}

int bg_disc_scan_restart_timer(ieee80211_p2p_prot* prot) {
  p2p_bg_disc_info* info = prot->bg_disc_info;
  if (info == nullptr) return 0;
  const uint64_t since = p2p_now_ms() - info->pass_start_ms;
  const uint64_t wait = since < info->interval_ms ? info->interval_ms - since : 1;
  arm(prot, P2P_PROT_TIMER_BG_DISC_NEXT, static_cast<uint32_t>(wait < 0xFFFFFFFFull ? wait : 0xFFFFFFFFull));
  return 1;
}

void bg_disc_scan_complete(ieee80211_p2p_prot* prot, NTSTATUS status) {
  p2p_bg_disc_info* info = prot->bg_disc_info;
  DISC_PRINT(prot, "bg_disc_scan_complete\n");
  DISC_PRINT(prot, "Called. status=0x%x, called event handler with event=IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL\n",
             status);
  if (info == nullptr) return;
  info->event.type = IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL;
  info->event.status = 0;
  if (prot->event_cb != nullptr) prot->event_cb(prot->event_arg, &info->event);
}

void bg_disc_scan_abort(ieee80211_p2p_prot* prot) {
  free_bg_disc_info(prot, prot->bg_disc_info);
  prot->bg_disc_info = nullptr;
  prot->bg_disc_due = 0;
  // A background record with elements of its own held the default element off the vap: it goes back now, not at
  // some later foreground completion.
  p2p_prot_restore_default_probe_req_ie(prot);
}

void bg_disc_scan_next_step(ieee80211_p2p_prot* prot, p2p_bg_disc_info* info, uint32_t* next_state) {
  const uint32_t orig = info->phase;
  uint32_t next = 0;  // 0: the pass is over
  bool idle_only = false;
  if (orig == 0) load_bg_inputs(prot, info);
  const uint32_t type = info->req.disc_type;
  switch (type) {
    case disc_type_scan_only:
      if (orig == 0) {
        info->num_find_cycle = static_cast<int32_t>(partial_cycles(prot));
        next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        next = P2P_PROT_SCAN_TYPE_PARTIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_PARTIAL) {
        if (--info->num_find_cycle > 0) next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_CHANNELS) {
        if (--info->chan_scan_counter > 0) next = P2P_PROT_SCAN_TYPE_CHANNELS;
      } else {
        next = orig;
      }
      break;
    case disc_type_find_only:
      if (orig == 0) {
        info->chan_scan_counter = 5;
        next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        next = P2P_PROT_SCAN_TYPE_LISTEN;
      } else if (orig == P2P_PROT_SCAN_TYPE_LISTEN) {
        if (info->chan_scan_counter >= 1) {
          info->chan_scan_counter--;
          next = P2P_PROT_SCAN_TYPE_SOCIAL;
        }
      } else {
        next = orig;
      }
      break;
    case disc_type_auto:
    case disc_type_find_dev: {
      const bool auto_type = type == disc_type_auto;
      const uint32_t base = auto_type ? P2P_PROT_SCAN_TYPE_SOCIAL : P2P_PROT_SCAN_TYPE_FIND_DEV;
      if (orig == 0) {
        info->num_find_cycle = static_cast<int32_t>(partial_cycles(prot));
        next = base;
      } else if (orig == P2P_PROT_SCAN_TYPE_CHANNELS) {
        next = P2P_PROT_SCAN_TYPE_LISTEN;
      } else if (orig == P2P_PROT_SCAN_TYPE_FIND_DEV) {
        next = P2P_PROT_SCAN_TYPE_SOCIAL;
      } else if (orig == P2P_PROT_SCAN_TYPE_SOCIAL) {
        next = P2P_PROT_SCAN_TYPE_PARTIAL;  // the background record is never social-only
      } else if (orig == P2P_PROT_SCAN_TYPE_PARTIAL) {
        if (--info->num_find_cycle > 0) next = listen_choice(prot, info->num_find_cycle, base);
      } else if (orig == P2P_PROT_SCAN_TYPE_LISTEN) {
        next = base;
      } else {
        next = orig;
      }
      break;
    }
    case disc_type_scan_social_channels:
      next = social_channels_step(prot, orig, &info->num_find_cycle, &info->idle, &info->social_cycle_start_ms,
                                  &idle_only);
      break;
    default:
      break;
  }
  if (idle_only) return;
  if (next == 0) {
    DISC_PRINT(prot, "bg discovery pass done. Switch back to IDLE state.\n");
    *next_state = P2P_DISC_IDLE;
    return;
  }
  info->phase = next;
  request_step(prot, next, &info->phase, orig, type);
}
