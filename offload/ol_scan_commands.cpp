// The start-scan command and the scan tracing events (the stop, update and priority-table commands are built by
// the scanner itself, ol_scanner.cpp).
#include <cstring>

#include "core/driver_entry.h"
#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_scanner.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"

namespace {

constexpr ULONG kStartScanHeader = 0x004D0054u;  // tag 0x4D, 84 bytes
// The header word and the 84 bytes it counts; the first array header follows directly.
constexpr ULONG kStartScanFixed = 88;
constexpr ULONGLONG kTraceKeyword = 0x2000000000000000ull;

// Version 0, channel 16, level 4, opcode 0, task 1.
constexpr EVENT_DESCRIPTOR TraceEvent(USHORT id) { return EVENT_DESCRIPTOR{id, 0, 16, 4, 0, 1, kTraceKeyword}; }
constexpr EVENT_DESCRIPTOR kScanStartEvent = TraceEvent(100);
constexpr EVENT_DESCRIPTOR kScanSsidEvent = TraceEvent(101);
constexpr EVENT_DESCRIPTOR kScanFwEvent = TraceEvent(102);

using namespace ol_wire;

// A zero handle means that there is no provider to write to. Asking first saves building
// descriptors nobody reads.
bool TraceEnabled(const EVENT_DESCRIPTOR& e) { return MpEtwRegHandle != 0 && EtwEventEnabled(MpEtwRegHandle, &e); }

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// Event 100: the scan, its BSSIDs and channels; event 101 for each SSID of non-zero length.
void TraceStart(const ieee80211_scan_params* p, ULONG scan_id, ULONG requestor, ULONG flags, ULONG nssid, ULONG nbssid,
                const UCHAR* freqs, ULONG nchan) {
  if (TraceEnabled(kScanStartEvent)) {
    // A descriptor holds a pointer and a size, not a copy, so what it points at must live until
    // EtwWrite returns. freqs points into the command buffer, which is why the caller traces
    // before sending.
    EVENT_DATA_DESCRIPTOR d[8];
    EventDataDescCreate(&d[0], &scan_id, 4);
    EventDataDescCreate(&d[1], &requestor, 4);
    EventDataDescCreate(&d[2], &flags, 4);
    EventDataDescCreate(&d[3], &nssid, 4);
    EventDataDescCreate(&d[4], &nbssid, 4);
    EventDataDescCreate(&d[5], p->bssid_list, 6 * nbssid);
    EventDataDescCreate(&d[6], &nchan, 4);
    EventDataDescCreate(&d[7], freqs, 4 * nchan);
    EtwWrite(MpEtwRegHandle, &kScanStartEvent, nullptr, 8, d);
  }
  if (!TraceEnabled(kScanSsidEvent)) return;
  for (ULONG i = 0; i < nssid; i++) {
    ULONG len = Min(p->ssid_list[i].len, IEEE80211_SCAN_SSID_LEN);
    // The index i is written with the event, so a skipped empty entry shows as a gap in the
    // numbers.
    if (len == 0) continue;
    EVENT_DATA_DESCRIPTOR d[3];
    EventDataDescCreate(&d[0], &i, 4);
    EventDataDescCreate(&d[1], &len, 4);
    EventDataDescCreate(&d[2], p->ssid_list[i].ssid, len);
    EtwWrite(MpEtwRegHandle, &kScanSsidEvent, nullptr, 3, d);
  }
}

}  // namespace

// A request may give channel numbers or MHz: 6 is below 1000 and is converted, 2437 is returned
// unchanged.
ULONG ol_scan_chan_freq(USHORT value) { return value < 1000 ? ieee80211_ieee2mhz(value, 0) : value; }

// Builds the firmware's flag word. IEEE80211_SCAN_FLAG_0800 works the other way round from the
// rest: its absence sets a bit. With f of 0 and no CCK the result is therefore
// WMI_SCAN_ADD_OFDM_RATES | WMI_SCAN_FILTER_PROBE_REQ.
ULONG wmi_scan_ctrl_flags(USHORT f, BOOLEAN cck) {
  ULONG flags = WMI_SCAN_ADD_OFDM_RATES;
  if (f & IEEE80211_SCAN_PASSIVE) flags |= WMI_SCAN_FLAG_PASSIVE;
  if (cck) flags |= WMI_SCAN_ADD_CCK_RATES;
  if (f & IEEE80211_SCAN_FLAG_0400) flags |= WMI_SCAN_CHAN_STAT_EVENT;
  if (f & IEEE80211_SCAN_FLAG_0080) flags |= WMI_SCAN_ADD_BCAST_PROBE_REQ;
  if (!(f & IEEE80211_SCAN_FLAG_0800)) flags |= WMI_SCAN_FILTER_PROBE_REQ;
  if (f & IEEE80211_SCAN_FLAG_2000) flags |= WMI_SCAN_CONTINUE_ON_ERROR;
  if (f & IEEE80211_SCAN_FLAG_1000) flags |= WMI_SCAN_BYPASS_DFS_CHN;
  if (f & IEEE80211_SCAN_ACTIVE_ON_DFS) flags |= WMI_SCAN_ACTIVE_ON_DFS;
  return flags;
}

// Lays out the fixed part and then four arrays, in the order channels, SSIDs, BSSIDs and elements.
// Each array has its 4-byte header even when it is empty. The request's data is copied into the
// buffer, so the caller may change or free it after the return.
ULONG wmi_unified_scan_start_send(wmi_handle* wmi, ULONG vdev_id, const ieee80211_scan_params* p, BOOLEAN cck,
                                  ULONG requestor, ULONG priority, ULONG scan_id) {
  const char* fn = "wmi_unified_scan_start_send";
  // The request's counts are the caller's: never more than the request holds.
  const ULONG nchan = p->chan_list != nullptr ? p->num_channels : 0;
  const ULONG nssid = Min(p->num_ssid, IEEE80211_SCAN_MAX_SSID);
  const ULONG nbssid = Min(p->num_bssid, IEEE80211_SCAN_MAX_BSSID);
  const ULONG ie_len = p->ie_data != nullptr ? p->ie_len : 0;
  // Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
  const ULONG ie_padded = (ie_len + 3) & ~3u;
  // 104 is the 88-byte fixed part plus four array headers. 3 channels, 1 SSID, 1 BSSID and 5
  // element bytes give 104 + 12 + 36 + 8 + 8 = 168.
  const ULONG len = 104 + 4 * nchan + 36 * nssid + 8 * nbssid + ie_padded;
  // An array header has 16 bits for its length. ie_len is tested by itself because the rounding
  // can wrap: 0xFFFFFFFF + 3 is 2, which rounds down to 0 and would leave len small.
  if (ie_len > 0xFFFFu || len > 0xFFFFu) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0x3FFFFF66u;
  }
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return 0x3FFFFF66u;
  }
  PUCHAR b = buf->data;
  const ULONG flags = wmi_scan_ctrl_flags(p->flags, cck);
  Put(b, kStartScanHeader);
  Put(b + 4, scan_id);
  Put(b + 8, requestor);
  Put(b + 12, vdev_id);
  Put(b + 16, priority);
  Put(b + 20, 0xFF);
  Put(b + 24, p->max_dwell_time_active);
  Put(b + 28, p->max_dwell_time_passive);
  Put(b + 32, p->min_rest_time);
  Put(b + 36, p->max_rest_time);
  Put(b + 40, p->repeat_probe_time);
  Put(b + 48, p->idle_time);
  Put(b + 52, p->max_scan_time);
  Put(b + 56, p->probe_delay);
  Put(b + 60, flags);
  Put(b + 64, p->burst_duration);
  Put(b + 68, nchan);
  Put(b + 72, nbssid);
  Put(b + 76, nssid);
  // The true length; the array header below carries the padded one, so the two together tell
  // elements from padding.
  Put(b + 80, ie_len);
  Put(b + 84, 0);
  PUCHAR at = b + kStartScanFixed;
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 4 * nchan));
  at += 4;
  const PUCHAR freqs = at;
  for (ULONG i = 0; i < nchan; i++, at += 4) Put(at, ol_scan_chan_freq(p->chan_list[i]));
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_FIXED_STRUC, 36 * nssid));
  at += 4;
  for (ULONG i = 0; i < nssid; i++, at += 36) {
    // The length is cut to fit the 32 bytes that the 36-byte entry has left after its length word.
    const ULONG l = Min(p->ssid_list[i].len, IEEE80211_SCAN_SSID_LEN);
    Put(at, l);
    std::memcpy(at + 4, p->ssid_list[i].ssid, l);
  }
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_FIXED_STRUC, 8 * nbssid));
  at += 4;
  // An address takes 6 bytes of its 8-byte slot.
  for (ULONG i = 0; i < nbssid; i++, at += 8) std::memcpy(at, p->bssid_list[i], 6);
  Put(at, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, ie_padded));
  at += 4;
  if (ie_len != 0) std::memcpy(at, p->ie_data, ie_len);
  TraceStart(p, scan_id, requestor, flags, nssid, nbssid, freqs, nchan);
  OL_LOG("%s: vdev_id = %d, scan_priority = %d, scan_id = %d, scan_req_id = %d, notify_scan_events = %d,"
         "dwell_time_active = %d, dwell_time_passive = %d, burst_duration = %d, scan_ctrl_flags = %d,"
         "repeat_probe_time = %d, probe_delay = %d, idle_time = %d, min_rest_time= %d, max_rest_time = %d,"
         "max_scan_time = %d, num_chan = %d, num_ssids = %d, num_bssid = %d, ie_len = %d, n_probes = %d\n",
         fn, vdev_id, priority, scan_id, requestor, 0xFF, p->max_dwell_time_active, p->max_dwell_time_passive,
         p->burst_duration, flags, p->repeat_probe_time, p->probe_delay, p->idle_time, p->min_rest_time,
         p->max_rest_time, p->max_scan_time, nchan, nssid, nbssid, ie_len, 0);
  return wmi_unified_cmd_send(wmi, buf, len, WMI_START_SCAN_CMDID);
}

// The descriptors point into ev, so it must stay unchanged until the write returns; vdev_id is not
// traced.
VOID ol_scan_trace_event(const wmi_scan_event* ev) {
  if (!TraceEnabled(kScanFwEvent)) return;
  EVENT_DATA_DESCRIPTOR d[5];
  EventDataDescCreate(&d[0], &ev->scan_id, 4);
  EventDataDescCreate(&d[1], &ev->requestor, 4);
  EventDataDescCreate(&d[2], &ev->event, 4);
  EventDataDescCreate(&d[3], &ev->reason, 4);
  EventDataDescCreate(&d[4], &ev->channel_freq, 4);
  EtwWrite(MpEtwRegHandle, &kScanFwEvent, nullptr, 5, d);
}

// Returns string constants, with a text for unknown events too, so the result can go straight into
// a %s and is not to be freed.
const char* ol_scan_event_name(ULONG event) {
  switch (event) {
    case WMI_SCAN_EVENT_STARTED: return "WMI_SCAN_EVENT_STARTED";
    case WMI_SCAN_EVENT_COMPLETED: return "WMI_SCAN_EVENT_COMPLETED";
    case WMI_SCAN_EVENT_BSS_CHANNEL: return "WMI_SCAN_EVENT_BSS_CHANNEL";
    case WMI_SCAN_EVENT_FOREIGN_CHANNEL: return "WMI_SCAN_EVENT_FOREIGN_CHANNEL";
    case WMI_SCAN_EVENT_DEQUEUED: return "WMI_SCAN_EVENT_DEQUEUED";
    case WMI_SCAN_EVENT_PREEMPTED: return "WMI_SCAN_EVENT_PREEMPTED";
    case WMI_SCAN_EVENT_START_FAILED: return "WMI_SCAN_EVENT_START_FAILED";
    case WMI_SCAN_EVENT_RESTARTED: return "WMI_SCAN_EVENT_RESTARTED";
    default: return "Unknow WMI_SCAN_EVENT";
  }
}
