// Discovery records and the P2P elements discovery puts into probe requests and probe responses; the discovery
// intake of received probe requests, probe responses and beacons.
#include "umac/p2p/p2p_disc.h"

#include <cstring>

#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/p2p/p2p_clock.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2pbuf.h"

#define DISC_PRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

// Seven octets without a terminating zero, so it is compared with memcmp and its length comes from
// sizeof, never from a string function.
const uint8_t kWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};
constexpr uint32_t kProbeRespIeRoom = 255;

// Closes an element whose parts were added without checking each one: the header's length is
// filled in, then a single overflow check covers all the additions. On overflow `out_len` is left
// untouched, so callers must look at the status first.
NTSTATUS finish(p2pbuf* b, uint8_t* len, uint32_t* out_len) {
  p2pbuf_update_ie_hdr(b, len, nullptr);
  if (p2pbuf_overflowed(b)) return STATUS_INVALID_PARAMETER;
  *out_len = static_cast<uint32_t>(p2pbuf_len(b));
  return STATUS_SUCCESS;
}

// A discovery record of `size` octets, zeroed, its first word the size.
void* alloc_record(ieee80211_p2p_prot* prot, uint64_t size) {
  // The zeroing matters: the prepare functions write flags such as own_ie, stop_when_disc and
  // in_social_chans_only only when they are set, and a probe_ssid_offset left at 0 means that
  // there is no entry.
  void* rec = ieee80211_osdev_zalloc(prot->osdev, static_cast<ULONG>(size));
  if (rec == nullptr) {
    DISC_PRINT(prot, "Failed to alloc param buf, size=%d\n", static_cast<int>(size));
    return nullptr;
  }
  const uint32_t total = static_cast<uint32_t>(size);
  // Works for both record types because each has total_size at offset 0, which the static_assert
  // in the header enforces.
  memcpy(rec, &total, sizeof(total));
  return rec;
}

// Writes a 32-bit length in host order followed by the SSID octets. The caller must keep `len` at
// 32 or less, since the entry is 36 octets; what follows a shorter SSID stays zero from the
// allocation.
void set_probe_ssid(uint8_t* entry, const uint8_t* ssid, uint32_t len) {
  memcpy(entry, &len, 4);
  memcpy(entry + 4, ssid, len);
}

}  // namespace

namespace {

// The probe-request P2P element: capability, the one desired peer's Device ID when there is one, the listen
// channel, extended listen timing when an interval is set, and the service hashes.
NTSTATUS add_probe_req_ie(ieee80211_p2p_prot* prot, const uint8_t* device_id, const uint8_t* hashes,
                          uint32_t num_hashes, uint8_t* buf, uint32_t size, uint32_t* out_len) {
  p2pbuf b;
  p2pbuf_init(&b, buf, size);
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  // The capability, listen channel and timing are read under one hold of param_lock, so the
  // element cannot mix old and new parameters. The service hashes come from the request, not from
  // `prot`, and are added after the release.
  NdisAcquireSpinLock(&prot->param_lock);
  p2pbuf_add_capability(&b, prot->dev_capab, prot->group_capab);
  if (device_id != nullptr) p2pbuf_add_device_id(&b, device_id);
  p2pbuf_add_listen_channel(&b, prot->country, prot->listen_reg_class, prot->listen_chan);
  if (prot->listen_interval != 0) p2pbuf_add_ext_listen_timing(&b, prot->listen_period, prot->listen_interval);
  NdisReleaseSpinLock(&prot->param_lock);
  if (num_hashes != 0 && hashes != nullptr) p2pbuf_add_service_hash_attributes(&b, hashes, num_hashes);
  return finish(&b, len, out_len);
}

}  // namespace

NTSTATUS p2p_prot_add_probe_req_ie(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req, uint8_t* buf,
                                   uint32_t size, uint32_t* out_len) {
  const uint8_t* device_id = nullptr;
  // Only a list of exactly one filter puts a Device ID in the element. With two or more, none is
  // added and the probe is not narrowed to one peer; an empty list or a null request also gives
  // none.
  if (req != nullptr && req->num_filters == 1 && req->filters != nullptr) {
    device_id = req->filters[0].dev_addr;
  } else if (req != nullptr && req->num_filters > 1) {
    DISC_PRINT(prot, "Multiple device filter list=%d. Do not add device ID in probe req IE\n", req->num_filters);
  }
  return add_probe_req_ie(prot, device_id, req != nullptr ? req->service_hashes : nullptr,
                          req != nullptr ? req->num_service_hashes : 0, buf, size, out_len);
}

// Passes no Device ID even when the request lists device addresses; only the service hashes are
// taken from the request.
NTSTATUS bg_disc_add_probe_req_ie(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req, uint8_t* buf,
                                  uint32_t size, uint32_t* out_len) {
  return add_probe_req_ie(prot, nullptr, req != nullptr ? req->service_hashes : nullptr,
                          req != nullptr ? req->num_service_hashes : 0, buf, size, out_len);
}

// Builds the element from the device's parameters under param_lock, then appends the extra bytes
// behind it. `out_len` covers both parts and is written only on success.
NTSTATUS p2p_prot_add_probe_resp_ie(ieee80211_p2p_prot* prot, uint8_t* buf, uint32_t size, uint32_t* out_len,
                                    const uint8_t* extra, uint32_t extra_len) {
  p2pbuf b;
  p2pbuf_init(&b, buf, size);
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  NdisAcquireSpinLock(&prot->param_lock);
  p2pbuf_add_capability(&b, prot->dev_capab, prot->group_capab);
  if (prot->listen_interval != 0) p2pbuf_add_ext_listen_timing(&b, prot->listen_period, prot->listen_interval);
  p2pbuf_add_device_info(&b, prot->vap->iv_myaddr, prot->device_name, prot->device_name_len, prot->config_methods,
                         prot->pri_dev_type, prot->num_sec_dev_types, prot->sec_dev_types);
  NdisReleaseSpinLock(&prot->param_lock);
  // The header's length is settled before the extra bytes are appended, so they are not counted as
  // part of this element.
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  if (p2pbuf_overflowed(&b)) return STATUS_INVALID_PARAMETER;
  // The extra bytes (a service-descriptor attribute) follow the element unchanged.
  if (extra_len != 0) {
    // The memcpy below writes straight to b.pos, past the p2pbuf helpers and their overflow
    // tracking, so the room has to be checked here. Both the position and the remaining count are
    // then advanced to keep the buffer's state consistent for p2pbuf_len.
    if (extra_len > b.remaining) return STATUS_INVALID_PARAMETER;
    memcpy(b.pos, extra, extra_len);
    b.pos += extra_len;
    b.remaining -= extra_len;
  }
  *out_len = static_cast<uint32_t>(p2pbuf_len(&b));
  return STATUS_SUCCESS;
}

// Builds the probe response elements in a temporary buffer and installs them as the application
// element for probe responses. The status returned is that of the first step that failed.
NTSTATUS create_and_add_probe_resp_ie(ieee80211_p2p_prot* prot, const uint8_t* extra, uint32_t extra_len) {
  // With 100 extra bytes the buffer is 610 octets; with a null pointer or a zero length it is
  // kProbeRespIeRoom.
  const uint32_t size = extra != nullptr && extra_len != 0 ? extra_len + 510 : kProbeRespIeRoom;
  auto* buf = static_cast<uint8_t*>(ieee80211_osdev_zalloc(prot->osdev, size));
  if (buf == nullptr) {
    DISC_PRINT(prot, "Error: OS_MALLOC failed. Size=%d.\n", size);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  uint32_t len = 0;
  // A null `extra` is passed with length 0 whatever `extra_len` says, so the copy of the extra
  // bytes is skipped.
  NTSTATUS rc = p2p_prot_add_probe_resp_ie(prot, buf, size, &len, extra, extra != nullptr ? extra_len : 0);
  if (rc != STATUS_SUCCESS) {
    DISC_PRINT(prot, "Error: p2p_prot_add_probe_resp_ie ret=0x%x.\n", rc);
  } else {
    rc = wlan_mlme_app_ie_set(prot->app_ie, IEEE80211_FRAME_TYPE_PROBERESP, buf, len);
    if (rc != STATUS_SUCCESS) {
      DISC_PRINT(prot, "Error: wlan_mlme_app_ie_set ret=0x%x.\n", rc);
    } else {
      DISC_PRINT(prot, "Set App IE for Probe Resp. Len=%d, buf=%x %x %x %x %x %x %x %x\n", len, buf[0], buf[1], buf[2],
                 buf[3], buf[4], buf[5], buf[6], buf[7]);
    }
  }
  // The temporary buffer belongs to this function and is released on success and on failure alike.
  ieee80211_osdev_free(prot->osdev, buf);
  return rc;
}

// Copies the request into one self-contained record, with `at` as the running offset of the next
// variable part. Each advance of `at` must match a term in `size`. Returns null when the extra
// elements are too long or the allocation fails; otherwise the caller owns the record. The
// wildcard marks are also written into the caller's own filters, which are not const.
p2p_disc_scan_info* prepare_disc_scan_event_info(ieee80211_p2p_prot* prot, const p2p_disc_scan_request* req) {
  // The handle holds two desired peers, and the extra elements are bounded: sizes are counted wide, so that no
  // request can wrap them.
  const uint32_t num_filters = req->filters != nullptr ? (req->num_filters < P2P_MAX_DESIRED_PEERS
                                                              ? req->num_filters
                                                              : P2P_MAX_DESIRED_PEERS)
                                                       : 0;
  // Tests the stated length even when `ie` is null, unlike the background version, which counts a
  // null list as length 0 first.
  if (req->ie_len > P2P_DISC_MAX_EXTRA_IE) {
    DISC_PRINT(prot, "Failed to alloc param buf, size=%d\n", req->ie_len);
    return nullptr;
  }
  // A list with a null pointer counts as empty whatever its count says. info->req keeps the
  // request's original channel, SSID and hash counts, so the record's chan_len, ssid_len and
  // hash_len tell what was really stored.
  const uint32_t num_chans = req->chans != nullptr ? req->num_chans : 0;
  const uint32_t num_ssids = req->ssids != nullptr ? req->num_ssids : 0;
  const uint32_t num_hashes = req->service_hashes != nullptr ? req->num_service_hashes : 0;
  const uint32_t ie_len = req->ie != nullptr ? req->ie_len : 0;
  const uint64_t size = sizeof(p2p_disc_scan_info) + 2ull * num_chans + 36ull * num_ssids + 6ull * num_hashes +
                        ie_len + P2P_DISC_P2P_IE_ROOM + sizeof(p2p_device_filter) * num_filters +
                        P2P_DISC_SSID_ENTRY_LEN + 8;
  auto* info = static_cast<p2p_disc_scan_info*>(alloc_record(prot, size));
  if (info == nullptr) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(info);
  // The copied pointers still lead to the caller's buffers until they are redirected near the end.
  // The element builder below reads the filters and hashes through them, which works because the
  // caller's request is valid during this call.
  info->req = *req;
  info->req.num_filters = num_filters;
  uint32_t at = sizeof(p2p_disc_scan_info);
  info->chan_offset = at;
  info->chan_len = 2 * num_chans;
  if (num_chans != 0) memcpy(base + at, req->chans, info->chan_len);
  at += info->chan_len;
  info->ssid_offset = at;
  info->ssid_len = 36 * num_ssids;
  if (num_ssids != 0) memcpy(base + at, req->ssids, info->ssid_len);
  at += info->ssid_len;
  info->hash_offset = at;
  info->hash_len = 6 * num_hashes;
  if (num_hashes != 0) memcpy(base + at, req->service_hashes, info->hash_len);
  at += info->hash_len;
  info->ie_offset = at;
  if (ie_len != 0) {
    memcpy(base + at, req->ie, ie_len);
    info->own_ie = 1;
  }
  uint32_t p2p_len = 0;
  // The P2P element goes directly behind the caller's elements so that both form one run of ie_len
  // octets. If it cannot be built, the record is still made, with the caller's elements alone.
  if (p2p_prot_add_probe_req_ie(prot, &info->req, base + at + ie_len, P2P_DISC_P2P_IE_ROOM, &p2p_len) != 0) p2p_len = 0;
  info->ie_len = ie_len + p2p_len;
  // Skips the whole reserved room, not just the part used: with 20 octets from the caller and a
  // 60-octet P2P element, ie_len is 80 but `at` moves on by 530.
  at += ie_len + P2P_DISC_P2P_IE_ROOM;
  // Filters: 8-aligned after the elements.
  at = (at + 7u) & ~7u;
  info->filter_offset = at;
  info->num_filters = num_filters;
  if (num_filters != 0) {
    // Finding the desired peers ends the discovery by default; the loop below withdraws this for a
    // wildcard group owner filter.
    info->stop_when_disc = 1;
    uint8_t mask = 0;
    for (uint32_t i = 0; i < num_filters; i++) {
      p2p_device_filter* f = &req->filters[i];
      mask |= f->bitmask;
      // Only an SSID of exactly "DIRECT-" is a wildcard; a longer name that starts with it is a
      // specific group.
      if (f->ssid_len == 7 && memcmp(f->ssid, kWildcard, 7) == 0) {
        f->wildcard = 1;
        // An equality test, not a bit test: a wildcard filter that carries other match bits
        // besides P2P_FILTER_MATCH_GO leaves stop_when_disc set.
        if (f->bitmask == P2P_FILTER_MATCH_GO) {
          info->stop_when_disc = 0;
          break;
        }
      } else {
        f->wildcard = 0;
      }
    }
    // The mask is the OR of the filters' bits, so two device filters restrict the scan to the
    // social channels, while one device filter and one group owner filter do not.
    if (mask == P2P_FILTER_MATCH_DEVICE && info->stop_when_disc) info->in_social_chans_only = 1;
    // Copied after the loop, so that the record's filters carry the wildcard marks just set.
    memcpy(base + at, req->filters, sizeof(p2p_device_filter) * num_filters);
    at += sizeof(p2p_device_filter) * num_filters;
  }
  // From here the record no longer depends on the caller's buffers. The filter and element
  // pointers are set even when nothing is stored there, so num_filters and ie_len decide whether
  // they may be read. info->ie_len includes the P2P element; info->req.ie_len does not.
  info->req.filters = p2p_disc_filters(info);
  info->req.chans = num_chans != 0 ? reinterpret_cast<const uint16_t*>(base + info->chan_offset) : nullptr;
  info->req.ssids = num_ssids != 0 ? base + info->ssid_offset : nullptr;
  info->req.service_hashes = num_hashes != 0 ? base + info->hash_offset : nullptr;
  info->req.ie = base + info->ie_offset;
  // The probe SSID entry.
  if (num_filters == 1 && req->filters[0].bitmask == P2P_FILTER_MATCH_GO) {
    info->probe_ssid_offset = at;
    const uint32_t l = req->filters[0].ssid_len <= 32 ? req->filters[0].ssid_len : 32;
    set_probe_ssid(base + at, req->filters[0].ssid, l);
  } else if (num_filters != 0 || num_ssids == 0) {
    info->probe_ssid_offset = at;
    set_probe_ssid(base + at, kWildcard, sizeof(kWildcard));
  }
  info->start_time_ms = p2p_now_ms();
  info->remaining_timeout_ms = req->timeout_ms;
  return info;
}

// Background counterpart of prepare_disc_scan_event_info, with the same ownership and null
// results. Here the cut counts are also written back to info->req, so its counts and the stored
// lists agree.
p2p_bg_disc_info* prepare_bg_disc_scan_event_info(ieee80211_p2p_prot* prot, const p2p_bg_disc_request* req) {
  // The counts the record keeps are octets: larger lists are cut there, and the sizes are counted wide.
  const uint32_t ie_len = req->ie != nullptr ? req->ie_len : 0;
  if (ie_len > P2P_DISC_MAX_EXTRA_IE) {
    DISC_PRINT(prot, "Failed to alloc param buf, size=%d\n", ie_len);
    return nullptr;
  }
  // The limit fits the record's uint8_t field: 300 addresses become 255, where a plain narrowing
  // would have left 44.
  const uint32_t num_addrs = req->dev_addrs != nullptr ? (req->num_dev_addrs < 255 ? req->num_dev_addrs : 255) : 0;
  const uint32_t num_chans =
      req->chans != nullptr ? (req->num_chans < P2P_SCAN_MAX_CHANNELS ? req->num_chans : P2P_SCAN_MAX_CHANNELS) : 0;
  const uint32_t num_hashes =
      req->service_hashes != nullptr ? (req->num_service_hashes < 255 ? req->num_service_hashes : 255) : 0;
  const uint64_t size = sizeof(p2p_bg_disc_info) + ie_len + P2P_DISC_P2P_IE_ROOM + 6ull * num_addrs +
                        2ull * num_chans + 6ull * num_hashes + P2P_DISC_SSID_ENTRY_LEN + 8;
  auto* info = static_cast<p2p_bg_disc_info*>(alloc_record(prot, size));
  if (info == nullptr) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(info);
  info->req = *req;
  info->req.num_dev_addrs = num_addrs;
  info->req.num_chans = num_chans;
  info->req.num_service_hashes = num_hashes;
  uint32_t at = sizeof(p2p_bg_disc_info);
  info->ie_offset = at;
  if (ie_len != 0) {
    memcpy(base + at, req->ie, ie_len);
    info->own_ie = 1;
  }
  uint32_t p2p_len = 0;
  // Runs while info->req still points at the caller's hashes, but with the count already cut. A
  // failure leaves the record without a P2P element rather than failing the request.
  if (bg_disc_add_probe_req_ie(prot, &info->req, base + at + ie_len, P2P_DISC_P2P_IE_ROOM, &p2p_len) != 0) {
    p2p_len = 0;
  }
  info->ie_len = ie_len + p2p_len;
  at += ie_len + P2P_DISC_P2P_IE_ROOM;
  info->dev_addr_offset = at;
  info->num_dev_addrs = static_cast<uint8_t>(num_addrs);
  if (num_addrs != 0) memcpy(base + at, req->dev_addrs, 6 * num_addrs);
  at += 6 * num_addrs;
  // The channel list and the SSID entry are read as 16- and 32-bit values: aligned.
  at = (at + 3u) & ~3u;
  info->chan_offset = at;
  info->num_chans = num_chans;
  if (num_chans != 0) memcpy(base + at, req->chans, 2 * num_chans);
  at += 2 * num_chans;
  info->hash_offset = at;
  info->num_hashes = static_cast<uint8_t>(num_hashes);
  if (num_hashes != 0) memcpy(base + at, req->service_hashes, 6 * num_hashes);
  at += 6 * num_hashes;
  // The channel list starts 4-aligned and the lists after it have even lengths, so this adds 0 or
  // 2 octets. With at most 3 from the first rounding, the 8 spare octets in `size` are enough.
  at = (at + 3u) & ~3u;
  info->probe_ssid_offset = at;
  info->wildcard = 1;
  set_probe_ssid(base + at, kWildcard, sizeof(kWildcard));
  // The copy points into the record; the caller's buffers are not kept.
  info->req.ie = base + info->ie_offset;
  info->req.dev_addrs = num_addrs != 0 ? base + info->dev_addr_offset : nullptr;
  info->req.chans = num_chans != 0 ? reinterpret_cast<const uint16_t*>(base + info->chan_offset) : nullptr;
  info->req.service_hashes = num_hashes != 0 ? base + info->hash_offset : nullptr;
  info->pass_start_ms = p2p_now_ms();
  // An interval of 0 selects the default of 5000 ms; the time per pass and the interval start out
  // equal.
  info->pass_time_ms = req->interval_ms != 0 ? req->interval_ms : P2P_BG_DISC_DEFAULT_INTERVAL_MS;
  info->interval_ms = info->pass_time_ms;
  return info;
}

// One free is enough, because the lists and elements lie inside the record's own allocation.
void p2p_disc_scan_info_free(ieee80211_p2p_prot* prot, p2p_disc_scan_info* info) {
  ieee80211_osdev_free(prot->osdev, info);
}

// ----- Discoverability listen timing ------------------------------------------------------------------------------
namespace {

// Totals per operating mode, and how many of those have their connection up. The active counts can
// never exceed the totals.
struct VapCounts {
  uint32_t hostap = 0, mode9 = 0, adhoc = 0, sta = 0;
  uint32_t active_hostap = 0, active_mode9 = 0, active_adhoc = 0, active_sta = 0;
};

// Callback for wlan_iterate_vap_list; `arg` is the VapCounts being filled. Modes without a case
// are not counted.
void count_vap(void* arg, ieee80211_vap* vap) {
  auto* c = static_cast<VapCounts*>(arg);
  const bool up = wlan_mlme_is_connection_up(vap) != 0;
  switch (vap->iv_opmode) {
    case IEEE80211_M_HOSTAP:
      c->hostap++;
      c->active_hostap += up;
      break;
    case IEEE80211_M_BTAMP:
      c->mode9++;
      c->active_mode9 += up;
      break;
    case IEEE80211_M_IBSS:
      c->adhoc++;
      c->active_adhoc += up;
      break;
    case IEEE80211_M_STA:
      c->sta++;
      c->active_sta += up;
      break;
    default:
      break;
  }
}

}  // namespace

// Picks the listen timing in milliseconds from the listen state, the pending response wait and the
// active vaps. Both results are 0 when no listening is wanted; otherwise the period never exceeds
// the interval.
void calc_listen_period_n_interval(ieee80211_p2p_prot* prot, uint16_t* period, uint16_t* interval) {
  *period = 0;
  *interval = 0;
  const uint32_t state = prot->listen_state;
  const bool wait_resp = ReadAcquire(&prot->wait_resp) != 0;
  if (state == 0 && !wait_resp) return;
  // State 3 has a fixed timing, whatever the other vaps are doing.
  if (state == 3) {
    *period = 30;
    *interval = 400;
    return;
  }
  VapCounts c;
  wlan_iterate_vap_list(prot->ic, count_vap, &c);
  uint32_t aps = 0;
  uint32_t stas = 0;
  // A lone hostap vap is not counted, even when active: with one active hostap and one active
  // station, `aps` is 0 and `stas` is 1. With two hostap vaps, one of them active, `aps` is 1.
  // Active ad hoc vaps count only when no hostap or BTAMP vap is active.
  if (c.hostap > 1 || c.mode9 != 0 || c.adhoc != 0) {
    aps = c.active_hostap + c.active_mode9;
    if (aps == 0) aps = c.active_adhoc;
  }
  // Stations matter only when no access point role was counted, so the AP timing takes precedence
  // below.
  if (aps == 0 && c.sta != 0) stas = c.active_sta;
  // Waiting for a response while the listen state is 0 uses the shorter intervals of state 2.
  // State 1 keeps its own timing even during such a wait. With nothing active, state 2 gets 500 of
  // every 500 ms, state 1 gets 500 of 1000.
  const bool mode2 = state == 2 || (state == 0 && wait_resp);
  if (aps >= 1) {
    *period = 175;
    *interval = mode2 ? 300 : 400;
  } else if (stas == 0) {
    *period = 500;
    *interval = mode2 ? 500 : 1000;
  } else {
    *period = mode2 ? 400 : 300;
    *interval = mode2 ? 450 : 1200;
  }
  DISC_PRINT(prot, "num_active_ap_vaps=%d, num_active_sta_vaps=%d, listen_period=%d, listen_interval=%d.\n", aps,
             stas, *period, *interval);
}
