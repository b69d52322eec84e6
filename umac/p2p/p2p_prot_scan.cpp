// Scan requests of the P2P protocol module: per-kind channels and timing, concurrency and media-streaming
// adjustments, start, cancel and the end of a cancelled scan.
#include "umac/p2p/p2p_prot_scan.h"

#include <cstring>

#include "offload/ol_scanner.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap.h"

// Builds a scan request for one of five kinds, starts it, and tracks one running scan and one
// cancelled scan whose end is still awaited. The caller's p2p_prot_scan_info carries all the
// state: the channel list and parameters are built inside it, and the start, cancel and end-event
// functions communicate through its ids and flags. A successful start sets scan_requested and
// cur_scan_id; cancelling moves that id to cancelled_scan_id and sets cancel_pending; the matching
// end event clears it. p2p_prot_scan_init has to come first, since the other functions work
// through the vap it stores.
#define P2P_SCAN_PRINT(vap, ...) IEEE80211_DPRINTF((vap), IEEE80211_MSG_P2P_PROT, __VA_ARGS__)

namespace {

constexpr USHORT kScanFlags = 0x22E;
constexpr USHORT kBcastProbe = 0x80;
constexpr ULONG kScanPriority = 2;
constexpr ULONG kFullScanMinRest = 50;

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case P2P_PROT_SCAN_TYPE_FULL: return "P2P_PROT_SCAN_TYPE_FULL";
    case P2P_PROT_SCAN_TYPE_PARTIAL: return "P2P_PROT_SCAN_TYPE_PARTIAL";
    case P2P_PROT_SCAN_TYPE_SOCIAL: return "P2P_PROT_SCAN_TYPE_SOCIAL";
    case P2P_PROT_SCAN_TYPE_FIND_DEV: return "P2P_PROT_SCAN_TYPE_FIND_DEV";
    default: return "P2P_PROT_SCAN_TYPE_CHANNELS";
  }
}

// A partial scan's channels: the next slice of the channel scan list, then the operating channel (a vap made for
// a P2P client) or the listen channel.
uint8_t partial_channels(p2p_prot_scan_info* info) {
  ieee80211_vap* vap = info->vap;
  // A partial_count outside 1 to 6 falls back to the default slice size.
  const uint32_t cap = info->partial_count >= 1 && info->partial_count <= 6 ? info->partial_count
                                                                            : P2P_SCAN_PARTIAL_DEFAULT;
  uint32_t n = cap < info->num_chans ? cap : info->num_chans;
  // Shortens a slice that would run past the end of the list: with 11 channels, start 8 and a cap
  // of 4, only 3 are taken. The first test keeps the subtraction from going below zero when the
  // index lies beyond the list.
  if (info->partial_start <= info->num_chans && info->num_chans - info->partial_start < n) {
    n = info->num_chans - info->partial_start;
  }
  P2P_SCAN_PRINT(vap, "Scan num_chan=%d, start index=%d,partial num %d,requested num %d\n", info->num_chans,
                 info->partial_start, cap, n);
  uint8_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (info->partial_start >= info->num_chans) info->partial_start = 0;
    info->req_list[count++] = info->chans[info->partial_start++];
  }
  ieee80211_radio* ic = vap->iv_ic;
  // The extra channel comes on top of the slice, so the result can be n + 1 entries, and it is not
  // checked against the slice for duplicates. no_listen_chan has no effect on a client vap.
  if (vap->iv_create_flags & IEEE80211_P2PCLI_VAP) {
    info->req_list[count++] = ic->WfdOpChan;
  } else if (!info->no_listen_chan) {
    info->req_list[count++] = ic->ic_p2p_listen_chan;
  }
  return count;
}

}  // namespace

// Sets only these fields; the flags, pointers and lengths that later calls read must already hold
// valid values.
void p2p_prot_scan_init(p2p_prot_scan_info* info, ieee80211_vap* vap, uint16_t requestor) {
  info->vap = vap;
  info->requestor = requestor;
  info->social_chans[0] = 1;
  info->social_chans[1] = 6;
  info->social_chans[2] = 11;
}

// A hook that leaves the request as built, with the same effect as passing a null hook.
void p2p_prot_scan_no_adjust(ieee80211_scan_params*, uint32_t, uint32_t*) {}

void p2p_prot_scan_set_concurrent_rest_times(p2p_prot_scan_info* info) {
  ieee80211_radio* ic = info->vap->iv_ic;
  ieee80211_scan_params* sp = &info->scan_params;
  sp->other_vaps_active = 1;
  // With active vaps counted, the rest time may vary between two configured limits; otherwise one
  // value serves as both minimum and maximum.
  if (wlan_get_active_vap_count(ic) > 0) {
    sp->min_rest_time = ic->ic_p2p_sap_min_rest_time;
    sp->max_rest_time = ic->ic_p2p_sap_max_rest_time;
  } else {
    sp->min_rest_time = ic->ic_p2p_concurrent_rest_time;
    sp->max_rest_time = ic->ic_p2p_concurrent_rest_time;
  }
}

NTSTATUS ieee80211_p2p_prot_request_scan(p2p_prot_scan_info* info, uint32_t kind, p2p_prot_scan_adjust_fn hook) {
  ieee80211_vap* vap = info->vap;
  ieee80211_radio* ic = vap->iv_ic;
  P2P_SCAN_PRINT(vap, "cur_scan_type=%d\n", kind);
  // Listen succeeds without starting a scan or touching the request state.
  if (kind == P2P_PROT_SCAN_TYPE_LISTEN) return STATUS_SUCCESS;
  // Relies on FULL being the lowest and CHANNELS the highest of the scan kinds; after this check
  // the default branches below can only mean CHANNELS.
  if (kind < P2P_PROT_SCAN_TYPE_FULL || kind > P2P_PROT_SCAN_TYPE_CHANNELS) return STATUS_UNSUCCESSFUL;

  ieee80211_scan_params* sp = &info->scan_params;
  // ssid_len is a length in bytes, so the division gives the number of whole entries. The other
  // kinds use just the first entry, and a null list gives none.
  ULONG nssid = kind == P2P_PROT_SCAN_TYPE_CHANNELS ? info->ssid_len / sizeof(ieee80211_scan_ssid) : 1;
  if (info->ssids == nullptr) nssid = 0;
  if (nssid > IEEE80211_SCAN_MAX_SSID) nssid = IEEE80211_SCAN_MAX_SSID;
  // Defaults go in first because everything below overrides selected fields.
  wlan_set_default_scan_parameters(vap, sp, vap->iv_opmode, 1, 0, 0, 0, nssid, (PVOID)info->ssids, 0);
  sp->num_ssid = nssid;
  if (nssid != 0) memcpy(sp->ssid_list, info->ssids, nssid * sizeof(ieee80211_scan_ssid));
  if (info->ie_len != 0) {
    sp->ie_len = info->ie_len;
    sp->ie_data = const_cast<UCHAR*>(info->ie);
  }

  // Channels.
  uint8_t n = 0;
  switch (kind) {
    case P2P_PROT_SCAN_TYPE_FULL:
      n = info->num_chans;
      memcpy(info->req_list, info->chans, n * sizeof(uint16_t));
      break;
    case P2P_PROT_SCAN_TYPE_PARTIAL:
      n = partial_channels(info);
      break;
    case P2P_PROT_SCAN_TYPE_SOCIAL:
      n = P2P_SCAN_NUM_SOCIAL;
      memcpy(info->req_list, info->social_chans, sizeof(info->social_chans));
      break;
    case P2P_PROT_SCAN_TYPE_FIND_DEV:
      n = 1;
      info->req_list[0] = info->find_dev_chan;
      break;
    default:
      if (info->num_req_chans != 0 && info->req_chans != nullptr) {
        n = info->num_req_chans;
        memcpy(info->req_list, info->req_chans, n * sizeof(uint16_t));
      } else {
        n = info->num_chans;
        memcpy(info->req_list, info->chans, n * sizeof(uint16_t));
      }
      P2P_SCAN_PRINT(vap, "Scan num_chan=%d\n", n);
      break;
  }
  sp->num_channels = n;
  // Points into info itself rather than at a copy, so the next request overwrites this list.
  sp->chan_list = info->req_list;

  // Times and flags.
  const bool s = info->short_dwell != 0;
  // For most kinds that use them, zero means no caller limit and selects the built-in dwell;
  // CHANNELS takes both as given, zero included.
  const ULONG a = info->max_active_dwell;
  const ULONG p = info->max_passive_dwell;
  // Used only for the burst length below. A full scan counts as 8 channels whatever its list
  // length, and an empty list counts as 7.
  ULONG channels = kind == P2P_PROT_SCAN_TYPE_FULL ? 8 : n != 0 ? n : 7;
  sp->repeat_probe_time = 20;
  sp->min_dwell_time_passive = 110;
  switch (kind) {
    case P2P_PROT_SCAN_TYPE_FULL:
      sp->min_dwell_time_active = s ? 30 : 110;
      sp->max_dwell_time_active = sp->min_dwell_time_active;
      sp->max_dwell_time_passive = 110;
      break;
    case P2P_PROT_SCAN_TYPE_PARTIAL:
      sp->min_dwell_time_active = s ? 30 : 110;
      sp->max_dwell_time_active = a != 0 ? a : sp->min_dwell_time_active;
      sp->max_dwell_time_passive = p != 0 ? p : 110;
      break;
    case P2P_PROT_SCAN_TYPE_SOCIAL:
      channels = 3;
      sp->min_dwell_time_active = 30;
      sp->max_dwell_time_active = a != 0 ? a : 30;
      sp->min_dwell_time_passive = 30;
      sp->max_dwell_time_passive = p != 0 ? p : 30;
      break;
    case P2P_PROT_SCAN_TYPE_FIND_DEV:
      channels = 1;
      sp->min_dwell_time_active = 90;
      sp->max_dwell_time_active = a != 0 ? a : 90;
      sp->max_dwell_time_passive = p != 0 ? p : 110;
      sp->repeat_probe_time = 30;
      break;
    default:
      sp->min_dwell_time_active = s ? 30 : 110;
      sp->max_dwell_time_active = a;
      sp->max_dwell_time_passive = p;
      break;
  }
  // A full scan gives 8 * 110 = 880 normally and 8 * 30 = 240 with short dwell.
  sp->burst_duration = channels * (s ? sp->max_dwell_time_active : sp->max_dwell_time_passive);
  sp->flags = kScanFlags;
  if ((kind == P2P_PROT_SCAN_TYPE_FULL || kind == P2P_PROT_SCAN_TYPE_PARTIAL) && info->bcast_probe) {
    sp->flags |= kBcastProbe;
  }
  sp->idle_time = 10;

  // Concurrency with the radio's other vaps.
  const ULONG others = ol_scan_other_vap_active(ic, vap);
  if (kind == P2P_PROT_SCAN_TYPE_SOCIAL) P2P_SCAN_PRINT(vap, "Note: current active ports %d.\n", others);
  if (others != 0) {
    // Here the helper would set both rest times to 0, so a full scan gets a minimum rest of its
    // own and keeps the default maximum.
    if (kind == P2P_PROT_SCAN_TYPE_FULL && wlan_get_active_vap_count(ic) == 0 && ic->ic_p2p_concurrent_rest_time == 0) {
      sp->other_vaps_active = 1;
      sp->min_rest_time = kFullScanMinRest;
    } else {
      p2p_prot_scan_set_concurrent_rest_times(info);
    }
  }
  // Media streaming: short visits off the home channel (wlan_get_sta_vap_count reports a vap streaming media).
  if (kind != P2P_PROT_SCAN_TYPE_CHANNELS && wlan_get_sta_vap_count(ic) != 0) {
    sp->max_dwell_time_active = 15;
    sp->burst_duration = s ? 15 : sp->max_dwell_time_passive;
    P2P_SCAN_PRINT(vap, "Low Latency is enabled, change the burst duration time.\n");
  }

  // A pending cancel does not block the new scan; the two are told apart by scan id.
  if (info->cancel_pending) {
    P2P_SCAN_PRINT(vap, "Note: last cancel_scan_requested(id=%d) is not completed yet.\n", info->cancelled_scan_id);
  }
  if (info->scan_requested) P2P_SCAN_PRINT(vap, "Error: should not have pending scan request here.\n");
  // Cleared before the start, so a failed start leaves nothing for the cancel function to act on.
  info->scan_requested = 0;
  P2P_SCAN_PRINT(vap,
                 "scan_params->min_dwell_time_active %d scan_params->min_dwell_time_passive %d "
                 "scan_params->max_dwell_time_active %d scan_params->max_dwell_time_passive %d\n",
                 sp->min_dwell_time_active, sp->min_dwell_time_passive, sp->max_dwell_time_active,
                 sp->max_dwell_time_passive);
  P2P_SCAN_PRINT(vap, "scan_params->min_rest_time %d scan_params->max_rest_time %d scan_params->idle_time %d\n",
                 sp->min_rest_time, sp->max_rest_time, sp->idle_time);
  P2P_SCAN_PRINT(vap,
                 "scan_params->max_offchannel_time %d scan_params->flags 0x%x scan_params->num_channels %d channel "
                 "%d\n",
                 sp->burst_duration, sp->flags, sp->num_channels, n != 0 ? info->req_list[n - 1] : 0);

  uint32_t priority = kScanPriority;
  // Runs last so that it sees the final values and can change both them and the priority; the
  // parameters logged above are those from before the hook.
  if (hook != nullptr) hook(sp, kind, &priority);
  ULONG scan_id = 0;
  int rc = wlan_scan_start(vap, sp, info->requestor, priority, &scan_id);
  if (rc != 0) {
    switch (kind) {
      case P2P_PROT_SCAN_TYPE_CHANNELS: P2P_SCAN_PRINT(vap, "channel scan req failed\n"); break;
      case P2P_PROT_SCAN_TYPE_FIND_DEV: P2P_SCAN_PRINT(vap, "Find device scan req failed\n"); break;
      case P2P_PROT_SCAN_TYPE_SOCIAL: P2P_SCAN_PRINT(vap, "Social scan req failed\n"); break;
      default: P2P_SCAN_PRINT(vap, "%s: scan req failed\n", kind_name(kind)); break;
    }
    return rc;
  }
  info->cur_scan_id = scan_id;
  P2P_SCAN_PRINT(vap, "%s: wlan_scan_start OK. returned request_id=%d\n", kind_name(kind), scan_id);
  info->scan_requested = 1;
  return STATUS_SUCCESS;
}

// Returns 0 when no scan is outstanding. A failed wlan_scan_cancel is logged and returned, yet the
// scan still counts as cancelled and its end is still awaited.
int ieee80211_p2p_prot_cancel_scan(p2p_prot_scan_info* info) {
  if (!info->scan_requested) return 0;
  int rc = wlan_scan_cancel(info->vap, info->requestor, info->cur_scan_id, 0);
  if (rc != 0) P2P_SCAN_PRINT(info->vap, "Warning: wlan_scan_cancel() returns 0x%x.\n", rc);
  if (info->cancel_pending) {
    P2P_SCAN_PRINT(info->vap,
                   "Warning: cancel_scan_requested is already true for curr request_id=%d, new request_id=%d\n",
                   info->cancelled_scan_id, info->cur_scan_id);
  }
  info->scan_requested = 0;
  info->cancel_pending = 1;
  // Only the latest cancelled id is kept; a second cancel before the first end event replaces it.
  info->cancelled_scan_id = info->cur_scan_id;
  return rc;
}

// Returns 1 once for the end of the cancelled scan, so the caller can tell it from the end of a
// current one. Any other id returns 0 and changes nothing, and scan_requested is left alone
// because a newer scan may already be running.
int event_scan_end_from_cancel_scan(p2p_prot_scan_info* info, ULONG scan_id) {
  if (!info->cancel_pending || scan_id != info->cancelled_scan_id) return 0;
  P2P_SCAN_PRINT(info->vap, "Got CHAN_END for previously cancelled scan  id=%d\n", scan_id);
  info->cancel_pending = 0;
  return 1;
}
