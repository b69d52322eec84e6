// Overlapping-BSS scanning of a station in a 2.4-GHz 20/40 MHz BSS whose access point sends the Overlapping BSS Scan
// Parameters element: every BSS Channel Width Trigger Scan Interval the station scans, counts the 40-MHz-intolerant
// BSSs and the channels of legacy BSSs it heard, and reports them to its access point in a 20/40 BSS Coexistence
// frame. Radios that scan for overlapping BSSs in the firmware do it there instead.
#include "umac/mgmt/obss_scan.h"

#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/osdev.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/vap_state.h"

namespace {

constexpr ULONG kCat = 21;  // debug category of these traces
constexpr ULONG kMaxScanChannels = 48;
constexpr ULONG kMaxExtraIe = 64;
constexpr ULONG kLegacyChannels = 16;
constexpr ULONGLONG kMaxAgeSlackMs = 60000;
constexpr USHORT kHtCapIntolerant40 = 0x4000;

// In OS_IDLE no scan is outstanding and the timer may be armed. The timer callback moves to
// OS_SCANNING once the scanner accepts a request, and a disable during that scan moves to
// OS_STOPPING until the scanner's final event brings back OS_IDLE.
enum : LONG { OS_IDLE = 1, OS_SCANNING = 2, OS_STOPPING = 3 };

struct obss_params {
  USHORT passive_dwell, active_dwell, trigger_interval, passive_total, active_total, delay_factor, threshold;
};
// The enable copies the node's stored parameters over this struct byte for byte, so its fields
// must keep the order and the 7 * 2 = 14 bytes of that record, with no padding.
static_assert(sizeof(obss_params) == 14, "seven u16 in element order");

// The OBSS parameter record the enable and update hand to their locked part.
struct obss_param_record {
  ULONG vdev_id;
  ULONG active;
  ULONG opclass;
  ULONG intolerant40;
  ULONG chan_count;
  UCHAR channels[16];
  ULONG extra_len;
  UCHAR extra[kMaxExtraIe];
  obss_params params;
};

// One context per running vap, allocated zeroed by scan up and freed by scan down. The timer
// callback, the scan events and the enable and disable calls all meet here, and the lock guards
// the state, the configuration, the period and the armed mark.
struct ieee80211_obss_scan_ctx {
  LONG osState;
  NDIS_SPIN_LOCK lock;
  // Set by scan up and cleared first by scan down; the handler of a vap leaving RUN tears the
  // context down only while it is set.
  UCHAR active_flag;
  // The scanner fills this in when a scan starts, and the disable passes it back to cancel that
  // scan.
  ULONG scan_id;
  struct {
    UCHAR valid;
    ULONG active;
    obss_params params;
    UCHAR intolerant40;
    UCHAR chan_count;
    USHORT channels[kMaxScanChannels];
    UCHAR opclass;
    USHORT extra_len;
    UCHAR extra[kMaxExtraIe];
  } cfg;
  // Zero, as allocated, means that no interval has been taken yet.
  USHORT period;  // seconds
  PMP_TIMER timer;
  // Software record that a scan is due. It outlives a pause, which cancels the timer but leaves
  // the mark, and it is 0 throughout OS_SCANNING.
  UCHAR armed;
};

#define OBSS_NOTE(vap, ...) mgmt_note((vap), kCat, __VA_ARGS__)

ieee80211_obss_scan_ctx* ctx_of(ieee80211_vap* vap) {
  return static_cast<ieee80211_obss_scan_ctx*>(vap->iv_obss_ctx);
}

// Called with the context lock held, so that the timer and its mark change together. The interval
// is in seconds and the timer takes milliseconds: 300 becomes 300000, and even 65535 seconds fits
// in 32 bits.
void arm(ieee80211_obss_scan_ctx* c) {
  MpTimerSet(&c->timer, (ULONG)c->period * 1000u);
  c->armed = 1;
}

// The operating class of a 2.4-GHz channel (81 for channels 1 to 13, 82 for 14).
UCHAR opclass_of(const ieee80211_channel* chan) {
  if (chan == nullptr || !(chan->ic_flags & IEEE80211_CHAN_2GHZ)) return 0;
  return chan->ic_ieee == 14 ? 82 : 81;
}

// Builds one scan request from the stored configuration; the timer callback calls it with the
// context lock held. It returns the scanner's result, where 0 means that the request was accepted
// and a later event will end the scan.
int ieee80211_obss_start_scan(ieee80211_vap* vap, ieee80211_obss_scan_ctx* c) {
  ieee80211_scan_params p;
  std::memset(&p, 0, sizeof(p));
  const bool active = c->cfg.active != 0;
  p.scan_mode = 0;
  // Minimum and maximum are equal, so the dwell on a channel is fixed at the per-channel total of
  // the parameters, not at their shorter dwell fields.
  p.min_dwell_time_active = p.max_dwell_time_active = c->cfg.params.active_total;
  p.min_dwell_time_passive = p.max_dwell_time_passive = c->cfg.params.passive_total;
  p.min_rest_time = 110;
  p.max_rest_time = 220;
  p.burst_duration = 140;
  // An active scan repeats its probe halfway through the dwell: a total of 20 gives a repeat time
  // of 10. A passive scan sends no probes and leaves this at 0.
  p.repeat_probe_time = active ? c->cfg.params.active_total / 2u : 0;
  p.idle_time = 200;
  p.max_scan_time = 50000;
  p.probe_delay = 0;
  p.word12 = 100;
  p.repeat_count = 1;
  p.word14 = 3;
  p.word15 = 1000;
  p.flags = active ? 0x22 : 0x21;
  p.num_channels = (UCHAR)(c->cfg.chan_count < kMaxScanChannels ? c->cfg.chan_count : kMaxScanChannels);
  p.chan_list = c->cfg.channels;
  p.num_ssid = 1;  // the wildcard SSID
  p.num_bssid = 1;
  // All ones is the broadcast BSSID, so the scan is not limited to one access point.
  std::memset(p.bssid_list[0], 0xFF, 6);
  p.ie_len = c->cfg.extra_len;
  p.ie_data = c->cfg.extra_len != 0 ? c->cfg.extra : nullptr;
  return wlan_scan_start(vap, &p, IEEE80211_OBSS_REQUESTOR, 2, &c->scan_id);
}

// Carries the filter settings into the table walk and the totals out of it. It starts zeroed, and
// buf holds numLegacyChans distinct channel numbers, which become the payload of the report.
struct coex_info {
  ieee80211_radio* ic;
  bool after_connection_scan;  // the connection machine's report: own BSS counted, 2.4-GHz legacy channels, no traces
  UCHAR bssid[6];
  ULONGLONG max_age;
  ULONG intolerant40;
  ULONG numLegacyChans;
  UCHAR buf[kLegacyChannels];
};

// Called for the entries of the scan table; adds one BSS to the totals in arg. An entry with an HT
// Capabilities element can only raise the intolerant count, and one without it can only add a
// legacy channel.
int ieee80211Get2040CoexInfo(PVOID arg, ieee80211_scan_entry* se) {
  auto* info = static_cast<coex_info*>(arg);
  // The intake rewrites the channel and BSSID with every frame and a connect renames the entry, under its frame lock.
  ieee80211_channel* chan = ieee80211_scan_entry_channel(se);
  const ULONG number = chan != nullptr ? chan->ic_ieee : 0;
  const ULONG age = ieee80211_scan_entry_age(se);
  if (!info->after_connection_scan) {
    UCHAR ssid[32], bssid[6];
    const ULONG ssid_len = wlan_scan_entry_copy_ssid(se, ssid);
    wlan_scan_entry_copy_bssid(se, bssid);
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: ssid %.*s chan %u age %u max age %llu flags 0x%x\n",
                         __func__, (int)ssid_len, (const char*)ssid, number, age, (unsigned long long)info->max_age,
                         chan != nullptr ? chan->ic_flags : 0u);
    // The periodic report is about neighbours, so the station's own access point is left out here;
    // the report after a connection scan does not take this branch.
    if (mgmt_addr_eq(bssid, info->bssid)) return 0;
  }
  NdisAcquireSpinLock(&se->se_lock);
  // Entries that are too old no longer show what is on the air. With a limit of 72000 ms, an entry
  // aged 71999 counts and one aged 72000 does not.
  if (age < info->max_age) {
    // The view of the stored frame and the element pointer taken from it are used only while the
    // entry's lock is held, because a newly received frame may replace them.
    const scan_entry_frame frame(se);
    const UCHAR* htcap = frame.slot(SE_IE_HTCAP);
    if (htcap != nullptr) {
      // The entry keeps the element's body: the HT Capability Information is its first two bytes.
      if (get16(htcap) & kHtCapIntolerant40) info->intolerant40++;
    } else if (chan != nullptr && (info->after_connection_scan ? (chan->ic_flags & IEEE80211_CHAN_2GHZ) != 0
                                                                 : !(chan->ic_flags & IEEE80211_CHAN_5GHZ))) {
      bool known = false;
      // Each channel is listed once, however many legacy BSSs use it: BSSs on 6, 6 and 11 give the
      // list 6, 11 and a count of 2. Once the buffer is full, further channels are dropped.
      for (ULONG i = 0; i < info->numLegacyChans; ++i) known = known || info->buf[i] == number;
      if (!known && info->numLegacyChans < kLegacyChannels) {
        info->buf[info->numLegacyChans++] = (UCHAR)number;
        if (!info->after_connection_scan)
          ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s,pInfoParam->buf[%u]=%u\n", __func__,
                               info->numLegacyChans, number);
      }
    }
  }
  NdisReleaseSpinLock(&se->se_lock);
  return 0;
}

// Walks the scan table and sends the coexistence frame to the current access point. The periodic
// path calls it with the context lock held, so nothing in here may take that lock; entry locks
// nest inside it.
void send_coex_report(ieee80211_vap* vap, bool after_connection_scan) {
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  coex_info info{};
  info.ic = vap->iv_ic;
  info.after_connection_scan = after_connection_scan;
  std::memcpy(info.bssid, bss->ni_bssid, 6);
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  const ULONGLONG last_full = wlan_scan_get_last_full_scan_time(vap);
  // An entry qualifies if it was heard since the last full scan or up to a minute before it. If
  // that scan was 12000 ms ago, the limit is 12000 + 60000 = 72000 ms.
  info.max_age = (ULONGLONG)now.QuadPart - last_full + kMaxAgeSlackMs;
  wlan_scan_table_iterate(vap, ieee80211Get2040CoexInfo, &info);
  OBSS_NOTE(vap, " numLegacyChans=%u,intolerant40=%u\n", info.numLegacyChans, info.intolerant40);
  // With no intolerant BSS and no legacy channel there is nothing to report, and no frame is sent.
  if (info.intolerant40 != 0 || info.numLegacyChans != 0) {
    OBSS_NOTE(vap, " ieee80211_send_action\n");
    // The count of intolerant BSSs shrinks to a flag of 0 or 1, while the legacy channels go out
    // as a count plus the list in buf.
    ieee80211_action_mgt_args args{IEEE80211_ACTION_CAT_PUBLIC, IEEE80211_ACTION_2040_COEX,
                                   info.intolerant40 != 0 ? 1u : 0u, 0, info.numLegacyChans};
    ieee80211_send_action(bss, &args, info.buf);
  }
  ieee80211_free_node(bss);
}

void ieee80211_Send2040CoexistInfo(ieee80211_vap* vap) { send_coex_report(vap, false); }

// Starts the scan that is due. The next period begins when the scan ends, not when it starts,
// because the timer is armed again from the completion event.
void ieee80211_obss_scan_timeout_callback(PVOID, PVOID context, PVOID, PVOID) {
  auto* vap = static_cast<ieee80211_vap*>(context);
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) {
    OBSS_NOTE(vap, " OBSS == NULL\n");
    return;
  }
  // The lock is held across the start and the change to OS_SCANNING, so a completion arriving on
  // another thread cannot set OS_IDLE first and then have it overwritten.
  NdisAcquireSpinLock(&c->lock);
  if (c->osState == OS_IDLE) {
    c->armed = 0;
    // A scan the scanner refused sends no event that would bring the context back: it tries again one period on.
    if (ieee80211_obss_start_scan(vap, c) == 0)
      c->osState = OS_SCANNING;
    else
      arm(c);
  } else {
    OBSS_NOTE(vap, " obssCtx->osState=%d,Start Scan Offload Request Ignored in state\n", (int)c->osState);
  }
  NdisReleaseSpinLock(&c->lock);
}

void ieee80211_obss_scan_event(ieee80211_vap* vap, ieee80211_scan_event* event, void*) {
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) {
    OBSS_NOTE(vap, " OBSS == NULL\n");
    return;
  }
  // The vap's scan events also cover scans of other requestors; those must not move this state
  // machine.
  if (event->requestor != IEEE80211_OBSS_REQUESTOR) return;
  NdisAcquireSpinLock(&c->lock);
  if (event->type == IEEE80211_SCAN_STARTED) {
    OBSS_NOTE(vap, " IEEE80211_SCAN_STARTED\n");
  } else if (event->type == IEEE80211_SCAN_COMPLETED || event->type == IEEE80211_SCAN_DEQUEUED) {
    OBSS_NOTE(vap, " IEEE80211_SCAN_COMPLETED|IEEE80211_SCAN_DEQUEUED event->type = %u,event->reason = %u\n",
              event->type, event->reason);
    // A scan that ends after a disable goes idle without arming the timer, which stops the cycle.
    // Otherwise the next period starts here, whether the scan completed or was dequeued.
    if (c->osState == OS_STOPPING) {
      c->osState = OS_IDLE;
    } else {
      c->osState = OS_IDLE;
      arm(c);
    }
    // Only a scan that ran to its end is reported; one that was cancelled or dequeued has not
    // covered all its channels.
    if (event->type == IEEE80211_SCAN_COMPLETED && event->reason == IEEE80211_REASON_COMPLETED) {
      OBSS_NOTE(vap, " IEEE80211_SCAN_COMPLETED&&IEEE80211_REASON_COMPLETED\n");
      ieee80211_Send2040CoexistInfo(vap);
    }
  }
  NdisReleaseSpinLock(&c->lock);
}

// Replaces the whole configuration under the lock and restarts the wait. Returns 1 when the vap
// has no context, otherwise 0.
int locked_enable_or_update(ieee80211_vap* vap, const obss_param_record* r) {
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) {
    OBSS_NOTE(vap, " OBSS == NULL\n");
    return 1;
  }
  NdisAcquireSpinLock(&c->lock);
  std::memset(&c->cfg, 0, sizeof(c->cfg));
  c->cfg.active = r->active != 0;
  c->cfg.params = r->params;
  c->cfg.intolerant40 = (UCHAR)r->intolerant40;
  // Counts are cut to the record's array sizes before the copies below, so an oversized count
  // cannot read past the record.
  c->cfg.chan_count = (UCHAR)(r->chan_count <= sizeof(r->channels) ? r->chan_count : sizeof(r->channels));
  for (ULONG i = 0; i < c->cfg.chan_count; ++i) c->cfg.channels[i] = r->channels[i];
  c->cfg.opclass = (UCHAR)r->opclass;
  c->cfg.extra_len = (USHORT)(r->extra_len <= kMaxExtraIe ? r->extra_len : kMaxExtraIe);
  std::memcpy(c->cfg.extra, r->extra, c->cfg.extra_len);
  c->cfg.valid = 1;
  if (c->armed) {
    MpTimerCancel(&c->timer);
    c->armed = 0;
  }
  // The period only ever shrinks while the context lives.
  if (c->period == 0 || c->period > r->params.trigger_interval) c->period = r->params.trigger_interval;
  // While a scan runs the timer stays off; its completion event arms it with the period just set.
  if (c->osState != OS_SCANNING) arm(c);
  NdisReleaseSpinLock(&c->lock);
  return 0;
}

int locked_disable(ieee80211_vap* vap) {
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) {
    OBSS_NOTE(vap, " OBSS == NULL\n");
    return 1;
  }
  NdisAcquireSpinLock(&c->lock);
  c->cfg.valid = 0;
  if (c->osState == OS_SCANNING) {
    // The state changes before the cancel is issued, so the event that answers it finds
    // OS_STOPPING and does not arm the timer.
    c->osState = OS_STOPPING;
    wlan_scan_cancel(vap, IEEE80211_OBSS_REQUESTOR, __atomic_load_n(&c->scan_id, __ATOMIC_ACQUIRE), 0);
  } else {
    MpTimerCancel(&c->timer);
    c->armed = 0;
  }
  NdisReleaseSpinLock(&c->lock);
  return 0;
}

// Only traces the received frame and changes no state. It reads up to wh[23], so the caller must
// supply the full 24-byte management header.
void ieee80211_obss_scan_mgmt_event_handler(ieee80211_node* ni, const UCHAR* wh, ULONG subtype, void*) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) return;
  NdisAcquireSpinLock(&c->lock);
  if (subtype == 0x50) {
    OBSS_NOTE(vap, " IEEE80211_FC0_SUBTYPE_PROBE_RESP, subtype=%x\n", subtype);
  } else if (subtype == 0x80) {
    OBSS_NOTE(vap, " IEEE80211_FC0_SUBTYPE_BEACON, subtype=%x\n", subtype);
  } else if (subtype == 0xD0) {
    OBSS_NOTE(vap, " IEEE80211_FC0_SUBTYPE_ACTION, subtype=%x\n", subtype);
    // The handler sees the header only: the body is not its to read.
  }
  OBSS_NOTE(vap,
            " fc=0x%x-0x%x, addr1=0x%x-0x%x-0x%x-0x%x-0x%x-0x%x, addr2=0x%x-0x%x-0x%x-0x%x-0x%x-0x%x, "
            "addr3=0x%x-0x%x-0x%x-0x%x-0x%x-0x%x, seq=0x%x-0x%x\n",
            wh[0], wh[1], wh[4], wh[5], wh[6], wh[7], wh[8], wh[9], wh[10], wh[11], wh[12], wh[13], wh[14], wh[15],
            wh[16], wh[17], wh[18], wh[19], wh[20], wh[21], wh[22], wh[23]);
  NdisReleaseSpinLock(&c->lock);
}

// Registers or removes the same callback for beacons, probe responses and action frames, so the
// two directions must keep the same subtype list.
void ieee80211_obss_scan_register_unregister_mgmt(ieee80211_node* ni, int reg) {
  ieee80211_vap* vap = ni->ni_vap;
  OBSS_NOTE(vap, " isregister=%u\n", (ULONG)reg);
  for (UCHAR subtype : {(UCHAR)0x80, (UCHAR)0x50, (UCHAR)0xD0}) {
    if (reg)
      ieee80211_register_mgmt_handler(vap, nullptr, ieee80211_obss_scan_mgmt_event_handler, subtype);
    else
      ieee80211_unregister_mgmt_handler(vap, nullptr, ieee80211_obss_scan_mgmt_event_handler, subtype);
  }
}

// Builds the context and starts the cycle. The timer, lock and state are set up before the context
// is published in the vap, and the handlers are registered after that, since they look the context
// up there.
void ieee80211_obss_scan_up(ieee80211_vap* vap) {
  vap->iv_obss_ctx = nullptr;
  OBSS_NOTE(vap, "scan up\n");
  ieee80211_radio* ic = vap->iv_ic;
  auto* c = static_cast<ieee80211_obss_scan_ctx*>(ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(ieee80211_obss_scan_ctx)));
  if (c == nullptr) {
    OBSS_NOTE(vap, " OBSS : Memory allocation failed\n");
    return;
  }
  MpTimerInit(ic->ic_osdev, &c->timer, ieee80211_obss_scan_timeout_callback, vap);
  NdisAllocateSpinLock(&c->lock);
  c->osState = OS_IDLE;
  c->active_flag = 1;
  vap->iv_obss_ctx = c;
  const int rc = wlan_scan_register_event_handler(vap, ieee80211_obss_scan_event, vap);
  if (rc != 0) OBSS_NOTE(vap, "wlan_scan_register_event_handler() failed rc=%08X\n", rc);
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_obss_scan_register_unregister_mgmt(bss, 1);
    ieee80211_free_node(bss);
  }
  // With update 0 this acts only while iv_obss_on is clear; it loads the access point's parameters
  // and arms the first wait.
  ieee80211_obss_scan_handle_enable_or_update(vap, 0);
}

// Undoes scan up. The disable comes first because it still needs the context and its lock; the
// handlers and the timer go next, and the memory is freed last, after the vap's pointer is
// cleared.
void ieee80211_obss_scan_down(ieee80211_vap* vap) {
  OBSS_NOTE(vap, "scan down\n");
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr) return;
  c->active_flag = 0;
  ieee80211_obss_scan_handle_disable(vap);
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_obss_scan_register_unregister_mgmt(bss, 0);
    ieee80211_free_node(bss);
  }
  const int rc = wlan_scan_unregister_event_handler(vap, ieee80211_obss_scan_event, vap);
  if (rc != 0) OBSS_NOTE(vap, "wlan_scan_unregister_event_handler() failed rc=%08X\n", rc);
  if (c->timer != nullptr) {
    MpTimerCancel(&c->timer);
    MpTimerFree(&c->timer);
  }
  vap->iv_obss_ctx = nullptr;
  NdisFreeSpinLock(&c->lock);
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, c);
}

void ieee80211_obss_scan_vap_event_handler(ieee80211_vap* vap, ieee80211_vap_event* event, void*) {
  OBSS_NOTE(vap, " event type %u\n", event->type);
  if (event->type == IEEE80211_VAP_UP) {
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    // Scanning starts only if the access point's node is marked as having sent the parameters;
    // without that mark no context is created.
    const bool has_params = bss != nullptr && (bss->ni_flags & IEEE80211_NODE_OBSS_SCAN) != 0;
    if (bss != nullptr) ieee80211_free_node(bss);
    if (has_params) ieee80211_obss_scan_up(vap);
  } else if (event->type == IEEE80211_VAP_LEFT_RUN) {
    ieee80211_obss_scan_ctx* c = ctx_of(vap);
    if (c != nullptr && c->active_flag) ieee80211_obss_scan_down(vap);
  }
}

}  // namespace

int is_need_enable_obss(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  const bool need = vap->iv_opmode == IEEE80211_M_STA && ic->ic_ht40_2g_allowed &&
                    !(ic->ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD);
  OBSS_NOTE(vap, need ? " true\n" : " false\n");
  return need ? 1 : 0;
}

void ieee80211_obss_scan_vattach(ieee80211_vap* vap) {
  OBSS_NOTE(vap, " attach\n");
  if (is_need_enable_obss(vap)) wlan_vap_register_event_handler(vap, ieee80211_obss_scan_vap_event_handler, nullptr);
}

void ieee80211_obss_scan_vdetach(ieee80211_vap* vap) {
  OBSS_NOTE(vap, " detach\n");
  if (is_need_enable_obss(vap)) wlan_vap_unregister_event_handler(vap, ieee80211_obss_scan_vap_event_handler, nullptr);
  // A vap that goes away while it runs takes its context with it.
  if (ctx_of(vap) != nullptr) ieee80211_obss_scan_down(vap);
}

// An enable (0) is accepted only while scanning is off and an update (1) only while it is on; the
// other two combinations return 1 and change nothing.
int ieee80211_obss_scan_handle_enable_or_update(ieee80211_vap* vap, int update) {
  if (!is_need_enable_obss(vap) || (ULONG)(update != 0) != (ULONG)(vap->iv_obss_on != 0)) return 1;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return 1;
  ieee80211_radio* ic = vap->iv_ic;
  obss_param_record r;
  std::memset(&r, 0, sizeof(r));
  r.vdev_id = 0;
  r.active = 1;
  r.opclass = opclass_of(bss->ni_chan);
  r.intolerant40 = vap->iv_intolerant40;
  const ULONG known = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  // Keeps the 2.4-GHz channels that the radio's own table contains, matched by frequency. A radio
  // with channels 1 to 11 gets a list of 11, and the most possible, 14, fits the record's 16
  // slots.
  for (ULONG n = 1; n <= 14; ++n) {
    const ULONG freq = wlan_ieee2freq(ic, n);
    bool found = false;
    for (ULONG i = 0; i < known && !found; ++i) found = ic->ic_channels[i].ic_freq == freq;
    if (found) r.channels[r.chan_count++] = (UCHAR)n;
  }
  std::memcpy(&r.params, bss->ni_obss, sizeof(r.params));
  if (locked_enable_or_update(vap, &r) == 0)
    vap->iv_obss_on = 1;
  else
    OBSS_NOTE(vap, "Unable to enable obss scan in HOST\n");
  ieee80211_free_node(bss);
  return 0;
}

// Clears iv_obss_on once the locked part succeeds, which lets a later enable with update 0
// through.
int ieee80211_obss_scan_handle_disable(ieee80211_vap* vap) {
  if (!is_need_enable_obss(vap)) return 1;
  if (!vap->iv_obss_on) {
    OBSS_NOTE(vap, " already disable in HOST!!!\n");
    return 1;
  }
  if (locked_disable(vap) == 0)
    vap->iv_obss_on = 0;
  else
    OBSS_NOTE(vap, " Unable to disable obss scan in HOST \n");
  return 0;
}

void ieee80211_obss_scan_timer_pause(ieee80211_vap* vap) {
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr || c->timer == nullptr) return;
  NdisAcquireSpinLock(&c->lock);
  MpTimerCancel(&c->timer);
  NdisReleaseSpinLock(&c->lock);
}

// The wait starts over in full: a 300-second period paused after 200 seconds fires 300 seconds
// after the resume, not 100.
int ieee80211_obss_scan_timer_resume(ieee80211_vap* vap) {
  ieee80211_obss_scan_ctx* c = ctx_of(vap);
  if (c == nullptr || c->timer == nullptr) return 0;
  NdisAcquireSpinLock(&c->lock);
  const int armed = c->armed != 0;
  if (armed) arm(c);
  NdisReleaseSpinLock(&c->lock);
  return armed;
}

// Sends one report from the existing scan results and needs no scanning context. It does nothing
// when coexistence is disabled on the radio, or when the current channel is unknown, in 5 GHz or
// without an HT mode.
void ieee80211_obss_connection_scan_report(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic == nullptr || (ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE) != 0) return;
  const ieee80211_channel* chan = ic->ic_curchan;
  constexpr ULONG kHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;
  if (chan == nullptr || (chan->ic_flags & IEEE80211_CHAN_5GHZ) != 0 || (chan->ic_flags & kHtFlags) == 0) return;
  send_coex_report(vap, true);
}
