// The offload scanner: creation and its routine table, requestor ids, the event-handler table, the default request,
// start, cancel, update and priority table, the firmware's scan events and the last-scan information.
#include <cstring>

#include "core/adapter.h"
#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_radio.h"
#include "offload/ol_scanner.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/aplist.h"

namespace {

#define SCAN_NOTE(ic, ...) IEEE80211_IC_DPRINTF((ic), IEEE80211_MSG_SCAN, __VA_ARGS__)

constexpr ULONG kRequestorBits = IEEE80211_SCAN_REQUESTOR_BASE;
constexpr ULONG kServiceScanScheduler = 4 * 32 + 3;  // bit 3 of service-bitmap word 4
constexpr ULONG kStopScanHeader = 0x004E0010u;
constexpr ULONG kScanUpdateHeader = 0x00B80018u;
// The channel's attribute table knows the fixed part as tag 0xB0 of 12 bytes (vdev type, row count); a header of
// tag 0x0B, length 12, would be refused by the channel's own check and never reach the firmware.
constexpr ULONG kPriorityTableHeader = 0x00B00008u;

// Stack codes.
constexpr int kBusy = 0x3FFEFFE3;
// These codes are positive, and read as an NTSTATUS they count as success, so callers must test
// for non-zero.
constexpr int kNoMemory = 0x3FFFFF66;
constexpr int kInvalid = 0x3FFFFFF3;
constexpr int kFailure = 0x3FFFFFFF;

using namespace ol_wire;

// The cast needs base to be the scanner's first member: ol_scan_create hands out &ss->base, and
// Detach frees the address it gets back. Scn needs the radio to come first in the softc in the
// same way.
ol_scanner* Scanner(ieee80211_scanner* ss) { return (ol_scanner*)ss; }
ol_cvn_softc* Scn(ol_scanner* ss) { return (ol_cvn_softc*)ss->ic; }
bool HasScheduler(ol_scanner* ss) { return ol_service(Scn(ss), kServiceScanScheduler); }

// Takes the base bits off an id, so kRequestorBits | 3 gives 3. An id that does not come from
// GetRequestorId may give an index beyond the table, so callers compare it with
// IEEE80211_SCAN_REQUESTOR_MAX before use.
ULONG RequestorIndex(ULONG requestor) { return requestor & ~kRequestorBits & 0xFFFFu; }

ULONGLONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// With the lock held.
bool AnyInProgress(ol_scanner* ss) {
  for (const ol_scan_requestor& r : ss->requestors)
    if (r.in_progress) return true;
  return false;
}
// si_flags also holds the home-channel bit and is read, changed and written back, so the lock must
// be held or a change can be lost.
void SetInProgress(ol_scanner* ss, bool on) {
  if (on) {
    ss->base.si_flags |= IEEE80211_SCANNER_IN_PROGRESS;
  } else {
    ss->base.si_flags &= ~IEEE80211_SCANNER_IN_PROGRESS;
  }
}
// 1 when the requestor's entry is marked in progress for this very scan.
bool RequestorRunning(ol_scanner* ss, ULONG requestor, ULONG scan_id) {
  // The scan id is compared too, so a late end of an older scan is not taken for the current one.
  const ULONG i = RequestorIndex(requestor);
  return i < IEEE80211_SCAN_REQUESTOR_MAX && ss->requestors[i].in_progress && ss->requestors[i].scan_id == scan_id;
}
// The end of an older scan of the requestor (a synchronous cancel completes a scan before the firmware does, and
// the requestor may have started its next one since) leaves the mark of the scan the entry follows now.
void RequestorDone(ol_scanner* ss, ULONG requestor, ULONG scan_id) {
  const ULONG i = RequestorIndex(requestor);
  if (i >= IEEE80211_SCAN_REQUESTOR_MAX) return;
  ol_scan_requestor& r = ss->requestors[i];
  if (r.scan_id != scan_id) {
    OL_LOG("Warning: requestor: %x, expected scanid:%d, actual scanid:%d\n", requestor, r.scan_id, scan_id);
    return;
  }
  r.in_progress = 0;
}
void SetHomeChannel(ol_scanner* ss, bool on) {
  if (on) {
    ss->base.si_flags |= IEEE80211_SCANNER_HOME_CHANNEL;
  } else {
    ss->base.si_flags &= ~IEEE80211_SCANNER_HOME_CHANNEL;
  }
}

// The whole id is compared, so a cleared slot, or another id with the same index, answers
// "unknown". Otherwise the pointer leads into the scanner's own table and is good as long as the
// scanner lives.
const char* NameOf(ol_scanner* ss, ULONG requestor) {
  const ULONG i = RequestorIndex(requestor);
  if (i < IEEE80211_SCAN_REQUESTOR_MAX && ss->requestors[i].id == requestor) return ss->requestors[i].name;
  return "unknown";
}

// ----- Slots ------------------------------------------------------------------------------------------------------

void DoNothing(ieee80211_scanner*) {}
int ReturnZero(ieee80211_scanner*) { return 0; }
int BeaconSeen(ieee80211_scanner*, ULONG) { return 0; }
LONG_PTR Unsupported(void*, ...) { return kInvalid; }

// Leftover handlers are logged and cleared, then the owner's pointer is set to null before the
// memory goes, so whoever reads that pointer afterwards finds null. No other call on this scanner
// may be running, since its lock is freed with it.
int Detach(ieee80211_scanner** field) {
  ol_scanner* ss = Scanner(*field);
  if (ss == nullptr) return kInvalid;
  if (ss->num_handlers != 0) {
    OL_LOG("Event handler table not empty: %d entries\n", ss->num_handlers);
    NdisAcquireSpinLock(&ss->lock);
    for (ULONG i = 0; i < IEEE80211_SCAN_MAX_HANDLERS; i++) {
      if (ss->handlers[i] == nullptr) continue;
      OL_LOG("evhandler=%08p arg=%08p not unregistered\n", (void*)ss->handlers[i], ss->handler_args[i]);
      ss->handlers[i] = nullptr;
      ss->handler_args[i] = nullptr;
    }
    ss->num_handlers = 0;
    NdisReleaseSpinLock(&ss->lock);
  }
  *field = nullptr;
  NdisFreeSpinLock(&ss->lock);
  yvs_amem_free(ss->osdev->AmemInstance, ss);
  return kInvalid;
}

// Entries are keyed by handler and argument together, so one handler may be registered with
// several arguments. They lie without gaps in slots 0 to num_handlers - 1; UnregisterHandler and
// DeliverEvent count on that.
int RegisterHandler(ieee80211_scanner* s, ieee80211_scan_event_handler handler, void* arg) {
  ol_scanner* ss = Scanner(s);
  NdisAcquireSpinLock(&ss->lock);
  for (ULONG i = 0; i < IEEE80211_SCAN_MAX_HANDLERS; i++) {
    // An empty slot holds two nulls; the last test keeps a null handler from being reported as
    // already registered there.
    if (ss->handlers[i] == handler && ss->handler_args[i] == arg && handler != nullptr) {
      NdisReleaseSpinLock(&ss->lock);
      OL_LOG("evhandler=%08p arg=%08p already registered\n", (void*)handler, arg);
      return kBusy;
    }
  }
  if (ss->num_handlers >= IEEE80211_SCAN_MAX_HANDLERS) {
    NdisReleaseSpinLock(&ss->lock);
    OL_LOG("ERROR: No more space: evhandler=%08p arg=%08p\n", (void*)handler, arg);
    return kNoMemory;
  }
  ss->handlers[ss->num_handlers] = handler;
  ss->handler_args[ss->num_handlers] = arg;
  ss->num_handlers++;
  NdisReleaseSpinLock(&ss->lock);
  return 0;
}

// Whether the pair is being called on another thread than this one (lock held).
bool CalledElsewhere(ol_scanner* ss, ieee80211_scan_event_handler handler, void* arg) {
  // The records in calls live on the stacks of the delivering threads. One made by this thread is
  // passed over, or a handler that unregisters itself would wait for its own return.
  const PETHREAD self = PsGetCurrentThread();
  for (const ol_scan_handler_call* c = ss->calls; c != nullptr; c = c->next)
    if (c->handler == handler && c->arg == arg && c->thread != self) return true;
  return false;
}

// Returns 0 once the pair is out of the table and no other thread is inside a call of it. The
// caller must hold no lock that the handler needs, because this waits for the handler to end.
int UnregisterHandler(ieee80211_scanner* s, ieee80211_scan_event_handler handler, void* arg) {
  ol_scanner* ss = Scanner(s);
  // Read before the lock is taken, as a held spin lock raises the IRQL to DISPATCH_LEVEL and the
  // answer would then be no.
  const bool may_sleep = KeGetCurrentIrql() <= APC_LEVEL;
  NdisAcquireSpinLock(&ss->lock);
  for (ULONG i = 0; i < ss->num_handlers; i++) {
    if (ss->handlers[i] != handler || ss->handler_args[i] != arg) continue;
    // The last entry moves into the hole, which keeps the table packed but not in order: removing
    // A from A B C leaves C B. If the entry is itself the last one, it is copied onto itself and
    // then cleared.
    const ULONG last = ss->num_handlers - 1u;
    ss->handlers[i] = ss->handlers[last];
    ss->handler_args[i] = ss->handler_args[last];
    ss->handlers[last] = nullptr;
    ss->handler_args[last] = nullptr;
    ss->num_handlers--;
    // The caller frees what the argument points at once this returns: a delivery that chose the pair before it was
    // taken out ends its call first. A handler unregistering itself from its own call does not wait for itself. A
    // caller at raised IRQL (none should be: it cannot free there anyway) spins instead of sleeping.
    while (CalledElsewhere(ss, handler, arg)) {
      // The delivering thread needs this lock to take its record off the list, so waiting with it
      // held would not end.
      NdisReleaseSpinLock(&ss->lock);
      if (may_sleep) {
        NdisMSleep(100);
      } else {
        KeStallExecutionProcessor(10);
      }
      NdisAcquireSpinLock(&ss->lock);
    }
    NdisReleaseSpinLock(&ss->lock);
    return 0;
  }
  NdisReleaseSpinLock(&ss->lock);
  OL_LOG("Failed to unregister evhandler=%08p arg=%08p\n", (void*)handler, arg);
  return kFailure;
}

// A last_scan_time of 0 means that no scan has been started yet, and the call fails. With a null
// info it just answers whether there was one.
int GetLastScanInfo(ieee80211_scanner* s, ieee80211_scan_info* info) {
  ol_scanner* ss = Scanner(s);
  NdisAcquireSpinLock(&ss->lock);
  if (ss->last_scan_time == 0) {
    NdisReleaseSpinLock(&ss->lock);
    return kFailure;
  }
  if (info != nullptr) {
    const bool running = (ss->base.si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0;
    std::memset(info, 0, sizeof(*info));
    info->scan_mode = ss->last_scan_mode;
    info->requestor = ss->last_requestor;
    info->scan_id = ss->cur_scan_id;
    info->priority = ss->cur_priority;
    info->state = running ? 1u : 3u;
    std::memcpy(info->timing, ss->saved_timing, sizeof(info->timing));
    info->burst_duration = ss->saved_burst_duration;
    info->repeat_probe_time = ss->saved_repeat_probe_time;
    info->repeat_count = ss->last_repeat_count;
    info->flags = ss->last_flags;
    info->last_scan_time = ss->last_scan_time;
    info->spare2 = ss->spare[1];
    info->channel_count = ss->chan_count;
    info->spare1 = ss->spare[0];
    info->result = (running ? IEEE80211_SCAN_INFO_RUNNING : 0u) |
                   (ss->last_reason == IEEE80211_REASON_CANCELLED ? IEEE80211_SCAN_INFO_CANCELLED : 0u) |
                   (ss->last_reason == IEEE80211_REASON_PREEMPTED ? IEEE80211_SCAN_INFO_PREEMPTED : 0u) |
                   (ss->last_word18_bit ? IEEE80211_SCAN_INFO_WORD18 : 0u);
  }
  NdisReleaseSpinLock(&ss->lock);
  return 0;
}

int UpdateChannelList(ieee80211_scanner* s) { return (int)ol_scan_update_channel_list(Scanner(s)); }
int RandomizeChannelList(ieee80211_scanner* s) { return (int)ol_scan_randomize_channel_list_order(Scanner(s)); }

// Both times are those of a scan's start. The full one is copied from last_scan_time when a scan
// ends with the completed reason, so a cancelled scan does not move it.
ULONGLONG LastScanTime(ieee80211_scanner* s) { return Scanner(s)->last_scan_time; }
ULONGLONG LastFullScanTime(ieee80211_scanner* s) { return Scanner(s)->last_full_scan_time; }

// The first slot with id 0 is free and is taken. The base bits must not be 0, or slot 0 would look
// free after it was given out. A name longer than the field is cut; strncpy does not terminate it
// then, hence the explicit zero.
int GetRequestorId(ieee80211_scanner* s, const char* module, USHORT* requestor) {
  ol_scanner* ss = Scanner(s);
  if (module == nullptr) {
    OL_LOG("Missing module name\n");
    return kInvalid;
  }
  NdisAcquireSpinLock(&ss->lock);
  for (ULONG i = 0; i < IEEE80211_SCAN_REQUESTOR_MAX; i++) {
    ol_scan_requestor& r = ss->requestors[i];
    if (r.id != 0) continue;
    r.id = (USHORT)(kRequestorBits | i);
    std::strncpy(r.name, module, sizeof(r.name) - 1);
    r.name[sizeof(r.name) - 1] = '\0';
    if (requestor != nullptr) *requestor = r.id;
    NdisReleaseSpinLock(&ss->lock);
    OL_LOG("module=%s requestor=%X\n", module, kRequestorBits | i);
    return 0;
  }
  NdisReleaseSpinLock(&ss->lock);
  OL_LOG("No IDs left module=%s\n", module);
  return kNoMemory;
}

// Frees the slot for reuse by clearing the id. in_progress and scan_id stay, so a scan still
// running under the id is counted down when its end arrives.
void ClearRequestorId(ieee80211_scanner* s, USHORT requestor) {
  ol_scanner* ss = Scanner(s);
  OL_LOG("requestor=%X\n", requestor);
  const ULONG i = RequestorIndex(requestor);
  if (i >= IEEE80211_SCAN_REQUESTOR_MAX) return;
  NdisAcquireSpinLock(&ss->lock);
  ss->requestors[i].id = 0;
  ss->requestors[i].name[0] = '\0';
  NdisReleaseSpinLock(&ss->lock);
}

const char* GetRequestorName(ieee80211_scanner* s, USHORT requestor) { return NameOf(Scanner(s), requestor); }

// Clears the whole request first, so a caller's own values must be set afterwards. chan_list stays
// null, and unless the caller fills it in, the start command names no channels. For IBSS the scan
// mode and repeat count follow peer_count, for the other modes connected.
void FillDefaultParams(ieee80211_scanner*, ieee80211_vap* vap, ieee80211_scan_params* p, ULONG opmode,
                       BOOLEAN active, BOOLEAN high_priority, BOOLEAN connected, BOOLEAN external, ULONG nssid,
                       const void* ssids, int peer_count) {
  std::memset(p, 0, sizeof(*p));
  if (opmode != IEEE80211_M_IBSS) {
    p->scan_mode = connected ? 0u : 1u;
    p->min_rest_time = 50;
    p->repeat_count = connected ? 1u : 0u;
  } else {
    p->scan_mode = peer_count <= 0 ? 1u : 0u;
    p->min_rest_time = 250;
    p->repeat_count = peer_count > 0 ? 3u : 0u;
  }
  p->min_dwell_time_active = active ? 105u : 130u;
  p->max_dwell_time_active = 500;
  p->min_dwell_time_passive = 130;
  p->max_dwell_time_passive = 500;
  p->max_rest_time = high_priority ? 500u : 1000u;
  p->burst_duration = 0;
  p->repeat_probe_time = 50;
  p->idle_time = 200;
  p->max_scan_time = 50000;
  p->probe_delay = 0;
  p->word12 = 100;
  p->word14 = 3;
  p->word15 = 1000;
  USHORT flags = IEEE80211_SCAN_DEFAULT_FLAGS;
  if (external) flags |= IEEE80211_SCAN_EXTERNAL;
  if (high_priority) flags |= IEEE80211_SCAN_HIGH_PRIORITY;
  flags |= active ? IEEE80211_SCAN_ACTIVE : IEEE80211_SCAN_PASSIVE;
  p->flags = flags;
  p->other_vaps_active = ol_scan_other_vap_active(vap->iv_ic, vap);
  // Comes after the base value of 105 or 130 is set: without a connection an active scan ends up
  // with 210 and a passive one with 260, both below the maximum of 500.
  if (!connected) p->min_dwell_time_active *= 2;
  if (nssid > IEEE80211_SCAN_MAX_SSID) nssid = IEEE80211_SCAN_MAX_SSID;
  if (ssids == nullptr) nssid = 0;
  p->num_ssid = nssid;
  for (ULONG i = 0; i < nssid; i++) {
    std::memcpy(&p->ssid_list[i], (const UCHAR*)ssids + sizeof(ieee80211_scan_ssid) * i, sizeof(ieee80211_scan_ssid));
    if (p->ssid_list[i].len > IEEE80211_SCAN_SSID_LEN) p->ssid_list[i].len = 0;
  }
  ULONG nbssid = wlan_aplist_get_desired_bssid_count(vap);
  if (nbssid > IEEE80211_SCAN_MAX_BSSID) nbssid = IEEE80211_SCAN_MAX_BSSID;
  ULONG copied = 0;
  for (; copied < nbssid; copied++) {
    UCHAR* bssid = nullptr;
    // Stops at the first address that cannot be had, so num_bssid counts those copied and the list
    // has no gaps.
    if (wlan_aplist_get_desired_bssid(vap, copied, &bssid) != 0 || bssid == nullptr) break;
    std::memcpy(p->bssid_list[copied], bssid, 6);
  }
  p->num_bssid = copied;
}

// Step 5 of the start: the vap's 11g rate set carries a CCK rate (1, 2, 5.5 or 11 Mbit/s).
NTSTATUS CckRates(ieee80211_vap* vap, BOOLEAN* cck) {
  UCHAR rates[IEEE80211_RATE_MAXSIZE];
  ULONG count = 0;
  NTSTATUS status = wlan_get_vap_supported_rates(vap, IEEE80211_MODE_11G, rates, sizeof(rates), &count);
  if (status != 0) return status;
  *cck = FALSE;
  for (ULONG i = 0; i < count && i < sizeof(rates); i++) {
    // Rates are in units of 500 kbit/s and the top bit marks a basic rate: 0x8B becomes 11, which
    // is 5.5 Mbit/s.
    const UCHAR r = rates[i] & 0x7F;
    if (r == 2 || r == 4 || r == 11 || r == 22) *cck = TRUE;
  }
  return 0;
}

// Marks the scan as running, saves its parameters and then sends the command. The order matters
// because events can arrive before the send returns: without a scheduler DeliverEvent compares
// their id with cur_scan_id, and EndOrRestart looks for the requestor's mark. A failed send takes
// the marks back. No one else may use p during the call, as its flags and element fields are
// changed here.
int Start(ieee80211_scanner* s, ieee80211_vap* vap, ieee80211_scan_params* p, ULONG requestor, ULONG priority,
          ULONG* scan_id_out) {
  ol_scanner* ss = Scanner(s);
  ol_cvn_softc* scn = Scn(ss);
  ol_cvn_set_ht_vht_ies(vap);
  NdisAcquireSpinLock(&ss->lock);
  // Without the firmware's scan scheduler one scan runs at a time, so a second start is refused;
  // with it scans may overlap.
  if (!HasScheduler(ss) && (ss->base.si_flags & IEEE80211_SCANNER_IN_PROGRESS)) {
    NdisReleaseSpinLock(&ss->lock);
    return kBusy;
  }
  ss->last_scan_time = UptimeMs();
  SetInProgress(ss, true);
  ss->base.si_scan_nums++;
  ss->scan_id_counter++;
  const ULONG scan_id = (ULONG)ss->scan_id_counter | OL_SCAN_ID_BASE;
  // Written before the command leaves, atomically: a requestor that matches events by id reads its place while the
  // scan runs, and the first event may come before this call returns.
  if (scan_id_out != nullptr) __atomic_store_n(scan_id_out, scan_id, __ATOMIC_RELEASE);
  const ULONG idx = RequestorIndex(requestor);
  if (idx < IEEE80211_SCAN_REQUESTOR_MAX) {
    ol_scan_requestor& r = ss->requestors[idx];
    // Just a warning: the entry follows the new scan from here, and RequestorDone will ignore the
    // end of the older one.
    if (r.in_progress) {
      OL_LOG("Warning: requestor:%x,current scanid:%d is in progress, new scanid:%d\n", requestor, r.scan_id,
             scan_id);
    }
    r.scan_id = scan_id;
    r.in_progress = 1;
  }
  NdisReleaseSpinLock(&ss->lock);

  BOOLEAN cck = FALSE;
  NTSTATUS rates = CckRates(vap, &cck);
  if (rates != 0) return (int)rates;

  NdisAcquireSpinLock(&ss->lock);
  ss->last_flags = p->flags;
  ss->saved_timing[0] = p->min_dwell_time_active;
  ss->saved_timing[1] = p->max_dwell_time_active;
  ss->saved_timing[2] = p->min_dwell_time_passive;
  ss->saved_timing[3] = p->max_dwell_time_passive;
  ss->saved_timing[4] = p->min_rest_time;
  ss->saved_timing[5] = p->max_rest_time;
  ss->saved_repeat_probe_time = p->repeat_probe_time;
  ss->saved_burst_duration = p->burst_duration;
  ss->last_repeat_count = p->repeat_count;
  ss->last_scan_mode = p->scan_mode;
  ss->last_requestor = (USHORT)requestor;
  ss->cur_scan_id = scan_id;
  ss->cur_priority = priority;
  ss->last_reason = 0;
  ss->last_word18_bit = p->behaviour_flags & 1u;
  NdisReleaseSpinLock(&ss->lock);
  // Written into the caller's request and left there, unlike the element pointer and length, which
  // are put back after the send. last_flags was saved before this bit was added.
  if (scn->nic_config.enableActiveScanOnDfsChan != 0) p->flags |= IEEE80211_SCAN_ACTIVE_ON_DFS;
  OL_LOG("%s: issue scan request Requestor: %s, requestor id:%d ,scan id %d, num of channels to scan is %d, scan "
         "flag %x\n",
         "ol_scan_start", NameOf(ss, requestor), requestor, scan_id, p->num_channels, p->flags);

  // The vap's own probe-request elements go first, the request's behind them.
  UCHAR* const own_ie = p->ie_data;
  const ULONG own_len = p->ie_len;
  UCHAR* joined = nullptr;
  if (vap->iv_probereq_ie != nullptr && vap->iv_probereq_ie_len != 0) {
    // 20 bytes from the vap and 12 from the request give 32. If the memory cannot be had, the
    // request goes out with its own elements alone.
    const ULONG total = vap->iv_probereq_ie_len + (own_ie != nullptr ? own_len : 0);
    joined = (UCHAR*)yvs_amem_alloc(ss->osdev->AmemInstance, total, nullptr);
    if (joined != nullptr) {
      std::memcpy(joined, vap->iv_probereq_ie, vap->iv_probereq_ie_len);
      if (own_ie != nullptr && own_len != 0) std::memcpy(joined + vap->iv_probereq_ie_len, own_ie, own_len);
      p->ie_data = joined;
      p->ie_len = total;
    }
  }
  const ULONG status = wmi_unified_scan_start_send(scn->wmi_handle, ol_cvn_vap(vap)->vdev_id, p, cck, requestor,
                                                   priority, scan_id);
  if (status != 0) {
    NdisAcquireSpinLock(&ss->lock);
    ss->base.si_scan_nums--;
    // The mark is cleared before the flag is worked out again, so the flag drops if this was the
    // last running scan and stays set if another requestor's is still going.
    RequestorDone(ss, requestor, scan_id);
    SetInProgress(ss, AnyInProgress(ss));
    NdisReleaseSpinLock(&ss->lock);
  }
  // The caller's pointer comes back before joined is freed; the send has copied the bytes into its
  // own buffer, so nothing refers to joined any more.
  p->ie_data = own_ie;
  p->ie_len = own_len;
  if (joined != nullptr) yvs_amem_free(ss->osdev->AmemInstance, joined);
  return (int)status;
}

void HandleEvent(ol_cvn_softc* scn, const wmi_scan_event& ev);

// The scan a synchronous cancel completes, with the lock held. Without a scan scheduler one scan runs: the current
// one. With it scans overlap and the current scan id is only the last start's (0 once any scan ended), so the
// completion names the scan the mask names, or for a mask of several scans the requestor's own running one.
ULONG CancelledScanId(ol_scanner* ss, bool scheduler, ULONG requestor, ULONG mask) {
  if (!scheduler) return ss->cur_scan_id;
  if (mask != WMI_SCAN_STOP_ALL && mask != WMI_SCAN_STOP_VDEV_ALL) return mask;
  const ULONG i = RequestorIndex(requestor);
  if (i < IEEE80211_SCAN_REQUESTOR_MAX && ss->requestors[i].in_progress) return ss->requestors[i].scan_id;
  return ss->cur_scan_id;
}

// A scan ends in one of two ways: the firmware is asked to stop and reports the end later, or the
// host completes it here. The host does so when the caller passes OL_SCAN_CANCEL_SYNC, or when the
// target is gone and gets no command. The handlers then run on this thread before the return, so
// the caller must not hold a lock they need.
int Cancel(ieee80211_scanner* s, ieee80211_vap* vap, ULONG requestor, ULONG mask, ULONG flags) {
  const char* fn = "ol_scan_cancel";
  ol_scanner* ss = Scanner(s);
  ol_cvn_softc* scn = Scn(ss);
  SCAN_NOTE(ss->ic, "Requestor: %s scan_id(mask) %x\n", NameOf(ss, requestor), mask);
  const bool scheduler = HasScheduler(ss);
  NdisAcquireSpinLock(&ss->lock);
  const bool running = (ss->base.si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0;
  const LONG nums = ss->base.si_scan_nums;
  const ULONG cancelled = CancelledScanId(ss, scheduler, requestor, mask);
  NdisReleaseSpinLock(&ss->lock);
  if (!running) {
    OL_LOG("Warning, Requestor: %s scan_id(mask) %x cancel failed(si_scan_in_progress == 0),si_scan_nums:%d \n",
           NameOf(ss, requestor), mask, nums);
    return kFailure;
  }
  const ULONG vdev_id = vap != nullptr ? ol_cvn_vap(vap)->vdev_id : 0;
  if (!ol_target_gone(scn)) {
    ULONG scan_id = 0, req_type = WMI_SCAN_STOP_ONE, stop_vdev = 0;
    if (!scheduler) {
      // Without a scheduler the request is to stop one scan, and the low 24 bits of the mask are
      // its id.
      scan_id = mask & 0xFFFFFFu;
    } else if (mask == WMI_SCAN_STOP_ALL) {
      req_type = WMI_SCAN_STOP_ALL;
    } else if (mask == WMI_SCAN_STOP_VDEV_ALL) {
      req_type = WMI_SCAN_STOP_VDEV_ALL;
      stop_vdev = vdev_id;
    } else {
      scan_id = mask;
    }
    wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 20);
    if (buf == nullptr) {
      OL_LOG("%s: wmi_buf_alloc failed\n", fn);
      return kNoMemory;
    }
    Put(buf->data, kStopScanHeader);
    Put(buf->data + 4, requestor);
    Put(buf->data + 8, scan_id);
    Put(buf->data + 12, req_type);
    Put(buf->data + 16, stop_vdev);
    OL_LOG("%s: requestor=%d, scan_id=%d, req_type=%d, vdev_id=%d\n", fn, requestor, scan_id, req_type, stop_vdev);
    wmi_unified_cmd_send(scn->wmi_handle, buf, 20, WMI_STOP_SCAN_CMDID);
    if (!(flags & OL_SCAN_CANCEL_SYNC)) return 0;
  }
  // The host completes the scan at once, as if the firmware had reported it.
  const wmi_scan_event ev = {WMI_SCAN_EVENT_COMPLETED, WMI_SCAN_REASON_CANCELLED, 0, requestor, cancelled, vdev_id};
  // Called without the lock, which DeliverEvent takes itself. When the firmware's own completion
  // follows, the requestor's mark is already clear, so si_scan_nums is not lowered twice.
  HandleEvent(scn, ev);
  return 0;
}

// The bits of update choose what changes: 1 the priority, 2 the minimum rest, 4 the maximum rest.
// The buffer is allocated first, so a failure leaves the saved values as they were.
int UpdateRequest(ieee80211_scanner* s, ULONG requestor, ULONG scan_id, ULONG update, ULONG priority,
                  ULONG min_rest, ULONG max_rest) {
  const char* fn = "ol_scan_update_request";
  ol_scanner* ss = Scanner(s);
  ol_cvn_softc* scn = Scn(ss);
  wmi_buf_t buf = wmi_buf_alloc(scn->wmi_handle, 28);
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return kNoMemory;
  }
  ULONG sent_flags = 0;
  ULONG sent_priority = priority;
  NdisAcquireSpinLock(&ss->lock);
  if (update & 0x1u) {
    ss->cur_priority = priority;
    sent_flags |= 0x1u;
  }
  // A short rest time raises a lower priority to 2 even if the caller did not ask for it. With
  // update 4, max_rest 300 and a current priority of 1, the command carries flags 5 and priority
  // 2. This comes after the first test so that a priority just set is raised too.
  if ((update & 0x4u) && max_rest <= 500 && ss->cur_priority < 2) {
    sent_flags |= 0x1u;
    ss->cur_priority = 2;
    sent_priority = 2;
  }
  if (update & 0x2u) {
    ss->saved_timing[4] = min_rest;
    sent_flags |= 0x2u;
  }
  if (update & 0x4u) {
    ss->saved_timing[5] = max_rest;
    sent_flags |= 0x4u;
  }
  NdisReleaseSpinLock(&ss->lock);
  Put(buf->data, kScanUpdateHeader);
  Put(buf->data + 4, requestor);
  Put(buf->data + 8, scan_id);
  Put(buf->data + 12, sent_flags);
  Put(buf->data + 16, sent_priority);
  Put(buf->data + 20, min_rest);
  Put(buf->data + 24, max_rest);
  OL_LOG("%s: requestor=%d, scan_id=%d, scan_update_flags=%d, scan_priority=%d, min_rest_time=%d, "
         "max_rest_time=%d\n",
         fn, requestor, scan_id, sent_flags, sent_priority, min_rest, max_rest);
  wmi_unified_cmd_send(scn->wmi_handle, buf, 28, WMI_SCAN_UPDATE_REQUEST_CMDID);
  return 0;
}

// Needs the scan scheduler and fails without it. A null table is sent as one with no rows.
int SetPriorityTable(ieee80211_scanner* s, ULONG opmode, ULONG rows, const void* table) {
  const char* fn = "ol_scan_set_priority_table";
  ol_scanner* ss = Scanner(s);
  ol_cvn_softc* scn = Scn(ss);
  if (!HasScheduler(ss)) {
    OL_LOG("%s: not supported due to no scan scheduler\n", fn);
    return kFailure;
  }
  ULONG vdev_type;
  switch (opmode) {
    case IEEE80211_M_IBSS: vdev_type = WMI_VDEV_TYPE_IBSS; break;
    case IEEE80211_M_STA: case 34: vdev_type = WMI_VDEV_TYPE_STA; break;
    case IEEE80211_M_HOSTAP: case 33: case 35: vdev_type = WMI_VDEV_TYPE_AP; break;
    case IEEE80211_M_MONITOR: vdev_type = WMI_VDEV_TYPE_MONITOR; break;
    default:
      OL_LOG("%s: Invalid opmode Prameter\n", fn);
      vdev_type = 0;
      break;
  }
  if (table == nullptr) rows = 0;
  const ULONG len = 16 + 20 * rows;
  // 0xFFFF / 20 is 3276 rows, or 65520 bytes, the most whole rows whose size fits the header's
  // 16-bit length. More rows end in the same failure as a missing buffer.
  wmi_buf_t buf = rows <= 0xFFFFu / 20 ? wmi_buf_alloc(scn->wmi_handle, len) : nullptr;
  if (buf == nullptr) {
    OL_LOG("%s: wmi_buf_alloc failed\n", fn);
    return kNoMemory;
  }
  Put(buf->data, kPriorityTableHeader);
  Put(buf->data + 4, vdev_type);
  Put(buf->data + 8, rows);
  Put(buf->data + 12, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_UINT32, 20 * rows));
  if (rows != 0) std::memcpy(buf->data + 16, table, 20 * rows);
  OL_LOG("%s: vdev_type=%d, number_rows=%d\n", fn, vdev_type, rows);
  wmi_unified_cmd_send(scn->wmi_handle, buf, len, WMI_SCAN_SCH_PRIO_TBL_CMDID);
  return 0;
}

NTSTATUS EnableOffload(ieee80211_vap* vap, ieee80211_scan_params* p, wlan_nlo_list* list) {
  return ol_cvn_enable_offload_scanning(vap, p, list);
}

// Scanners made by ol_scan_create share this one table, so it can hold no state of a single
// scanner. Slots without work of their own hold a stub instead of null, so they can be called.
const ieee80211_scanner_ops kOps = {
    .scan_attach_done = DoNothing,
    .scan_detach = Detach,
    .scan_detach_prepare = DoNothing,
    .scan_start = Start,
    .scan_cancel = Cancel,
    .register_event_handler = RegisterHandler,
    .unregister_event_handler = UnregisterHandler,
    .get_last_scan_info = GetLastScanInfo,
    .update_channel_list = UpdateChannelList,
    .channel_list_flag = ReturnZero,
    .randomize_channel_list = RandomizeChannelList,
    .beacon_seen = BeaconSeen,
    .get_last_scan_time = LastScanTime,
    .get_last_full_scan_time = LastFullScanTime,
    .scan_op14 = DoNothing,
    .fill_default_params = FillDefaultParams,
    .get_requestor_id = GetRequestorId,
    .clear_requestor_id = ClearRequestorId,
    .get_requestor_name = GetRequestorName,
    .scan_op19 = Unsupported,
    .scan_op20 = Unsupported,
    .update_request = UpdateRequest,
    .scan_op22 = Unsupported,
    .set_priority_table = SetPriorityTable,
    .scan_op24 = Unsupported,
    .scan_op25 = Unsupported,
    .scan_op26 = Unsupported,
    .enable_offload_scanning = EnableOffload,
    .disable_offload_scanning = ol_cvn_disable_offload_scanning,
};

// ----- Events -------------------------------------------------------------------------------------------------------

ULONG StackType(ULONG event) {
  switch (event) {
    case WMI_SCAN_EVENT_STARTED: return IEEE80211_SCAN_STARTED;
    case WMI_SCAN_EVENT_COMPLETED: return IEEE80211_SCAN_COMPLETED;
    case WMI_SCAN_EVENT_BSS_CHANNEL: return IEEE80211_SCAN_HOME_CHANNEL;
    case WMI_SCAN_EVENT_FOREIGN_CHANNEL: return IEEE80211_SCAN_FOREIGN_CHANNEL;
    case WMI_SCAN_EVENT_DEQUEUED: return IEEE80211_SCAN_DEQUEUED;
    case WMI_SCAN_EVENT_PREEMPTED: return IEEE80211_SCAN_PREEMPTED;
    // A failed start is reported as a start; DeliverEvent follows it with a completion, so a
    // handler that waits for the pair sees both.
    case WMI_SCAN_EVENT_START_FAILED: return IEEE80211_SCAN_STARTED;
    case WMI_SCAN_EVENT_RESTARTED: return IEEE80211_SCAN_RESTARTED;
    // Makes DeliverEvent drop the event before the scan's state is changed.
    default: return ~0u;
  }
}

ULONG StackReason(ULONG reason) {
  switch (reason) {
    case WMI_SCAN_REASON_COMPLETED: return IEEE80211_REASON_COMPLETED;
    case WMI_SCAN_REASON_CANCELLED: return IEEE80211_REASON_CANCELLED;
    case WMI_SCAN_REASON_PREEMPTED: return IEEE80211_REASON_PREEMPTED;
    case WMI_SCAN_REASON_TIMEDOUT: return IEEE80211_REASON_TIMEDOUT;
    default: return IEEE80211_REASON_NONE;
  }
}

// The bookkeeping of an event that ends or restarts a scan, with the lock held. Only the end of a scan the host
// counts as running counts down: the firmware may report an end twice, or for a scan never started.
void EndOrRestart(ol_scanner* ss, const wmi_scan_event& ev) {
  switch (ev.event) {
    case WMI_SCAN_EVENT_COMPLETED: {
      // Asked before RequestorDone, which clears the mark it looks at. With scans 5 and 6 of two
      // requestors running, the end of 5 lowers the count from 2 to 1, and the in-progress flag
      // stays set for 6.
      if (RequestorRunning(ss, ev.requestor, ev.scan_id)) ss->base.si_scan_nums--;
      RequestorDone(ss, ev.requestor, ev.scan_id);
      ss->cur_scan_id = 0;
      SetInProgress(ss, AnyInProgress(ss));
      SetHomeChannel(ss, true);
      break;
    }
    case WMI_SCAN_EVENT_BSS_CHANNEL:
      SetHomeChannel(ss, true);
      break;
    case WMI_SCAN_EVENT_FOREIGN_CHANNEL:
      SetHomeChannel(ss, false);
      break;
    case WMI_SCAN_EVENT_DEQUEUED:
      if (RequestorRunning(ss, ev.requestor, ev.scan_id)) ss->base.si_scan_nums--;
      RequestorDone(ss, ev.requestor, ev.scan_id);
      SetInProgress(ss, AnyInProgress(ss));
      break;
    case WMI_SCAN_EVENT_START_FAILED:
      if (RequestorRunning(ss, ev.requestor, ev.scan_id)) ss->base.si_scan_nums--;
      RequestorDone(ss, ev.requestor, ev.scan_id);
      ss->cur_scan_id = 0;
      SetInProgress(ss, AnyInProgress(ss));
      break;
    case WMI_SCAN_EVENT_RESTARTED:
      // Start counted the scan and a preemption does not lower the count, so it is not raised
      // again here.
      SetInProgress(ss, true);
      ss->cur_scan_id = ev.scan_id;
      break;
    default:
      break;
  }
}

// A handler copied before the calls is still registered when the live table holds the pair.
bool StillRegistered(ol_scanner* ss, ULONG at, ieee80211_scan_event_handler h, void* arg) {
  // Tries the copied position first; the search is needed because UnregisterHandler moves the last
  // entry into a hole.
  if (at < ss->num_handlers && ss->handlers[at] == h && ss->handler_args[at] == arg) return true;
  for (ULONG i = 0; i < ss->num_handlers; i++)
    if (ss->handlers[i] == h && ss->handler_args[i] == arg) return true;
  return false;
}

// Brings the scanner's state up to date first and then calls the handlers, so a handler that asks
// sees the state after the event. The handlers run without the lock; if there is an adapter, its
// port-free guard is held until they are done.
void DeliverEvent(ol_cvn_softc* scn, ol_scanner* ss, const wmi_scan_event& ev) {
  ieee80211_radio* ic = &scn->radio;
  const bool scheduler = HasScheduler(ss);
  NdisAcquireSpinLock(&ss->lock);
  const ULONG expected = ss->cur_scan_id;
  const LONG nums = ss->base.si_scan_nums;
  NdisReleaseSpinLock(&ss->lock);
  // A late event of a scan that has already ended is dropped here, as its id no longer equals
  // cur_scan_id. With a scheduler scans overlap, and a different id does not mean a stale event.
  if (!scheduler && ev.scan_id != expected) {
    SCAN_NOTE(ic, "Ignore scan event %d scan id %d expected %d \n", ev.event, ev.scan_id, expected);
    return;
  }
  SCAN_NOTE(ic, "%s: Accept scan event %s scan id %d channel_freq %u expected %d, si_scan_nums:%d \n",
            "ol_scan_wmi_event_handler", ol_scan_event_name(ev.event), ev.scan_id, ev.channel_freq, expected, nums);
  ol_vap_ref ref(scn, ev.vdev_id);
  ieee80211_vap* vap = ref.vap();
  ieee80211_scan_event se = {};
  se.type = StackType(ev.event);
  if (se.type == ~0u) return;
  if (ev.event == WMI_SCAN_EVENT_START_FAILED) {
    OL_LOG("Scan start failed scan id %d, send  start,completed events back to back.\n", ev.scan_id);
  }
  se.reason = StackReason(ev.reason);
  se.chan = ol_cvn_find_channel(ic, ev.channel_freq);
  se.requestor = (USHORT)ev.requestor;
  se.scan_id = ev.scan_id;

  NdisAcquireSpinLock(&ss->lock);
  EndOrRestart(ss, ev);
  NdisReleaseSpinLock(&ss->lock);
  if (ev.event == WMI_SCAN_EVENT_COMPLETED && vap != nullptr && ol_cvn_vap(vap)->csa_flag == 1) {
    ol_cvn_vap(vap)->csa_flag = 0;
    OL_LOG("Clear csa flag. \n");
  }
  NdisAcquireSpinLock(&ss->lock);
  if (ev.event == WMI_SCAN_EVENT_COMPLETED) {
    if (ev.reason == WMI_SCAN_REASON_COMPLETED) ss->last_full_scan_time = ss->last_scan_time;
    ss->last_reason = se.reason;
  }
  if (se.chan != nullptr) ic->ic_curchan = se.chan;
  PADAPTER adapter = wmi_osdev_adapter(scn->sc_osdev);
  if (adapter != nullptr) {
    const ULONG freed = MpPortFreeGuardEnter(adapter);
    // The bookkeeping above is done by now, so a dropped event still ends the scan for the host;
    // it is the handlers that miss it.
    if (MpPortFreeGuardHolds(freed, ev.vdev_id)) {
      OL_LOG("default station/go/gc port free is onging, discard scan event\n");
      MpPortFreeGuardLeave(adapter);
      NdisReleaseSpinLock(&ss->lock);
      return;
    }
  }
  // The table is copied because it can change while the lock is released for a call. A handler
  // registered during the delivery is not in the copy and does not get this event.
  const ULONG n = ss->num_handlers;
  ieee80211_scan_event_handler handlers[IEEE80211_SCAN_MAX_HANDLERS];
  void* args[IEEE80211_SCAN_MAX_HANDLERS];
  std::memcpy(handlers, ss->handlers, sizeof(handlers[0]) * n);
  std::memcpy(args, ss->handler_args, sizeof(args[0]) * n);
  for (ULONG i = 0; i < n; i++) {
    if (handlers[i] == nullptr) {
      OL_LOG("ss_event_handlers[%d]==NULL arg=%08p num_handlers=%d/%d\n", i, args[i], i, n);
      continue;
    }
    if (!StillRegistered(ss, i, handlers[i], args[i])) {
      OL_LOG("Skip event handler since it is unreg. Type=%d. cb=0x%x, arg=0x%x\n", se.type, (void*)handlers[i],
             args[i]);
      continue;
    }
    // Recorded while the pair is still seen registered, so that its unregistering waits for this call.
    ol_scan_handler_call call{handlers[i], args[i], PsGetCurrentThread(), ss->calls};
    ss->calls = &call;
    // Released for the call, as the handler may start a scan or unregister itself, and both take
    // this lock.
    NdisReleaseSpinLock(&ss->lock);
    handlers[i](vap, &se, args[i]);
    if (ev.event == WMI_SCAN_EVENT_START_FAILED) {
      OL_LOG("Generate extra SCAN_COMPLETED event due to earlier START_FAILED\n");
      ieee80211_scan_event completed = se;
      completed.type = IEEE80211_SCAN_COMPLETED;
      handlers[i](vap, &completed, args[i]);
    }
    // The record is a local of this round and must be off the list before the round ends. It is
    // searched for, because another thread may have put its own record in front of it meanwhile.
    NdisAcquireSpinLock(&ss->lock);
    ol_scan_handler_call** at = &ss->calls;
    while (*at != &call) at = &(*at)->next;
    *at = call.next;
  }
  NdisReleaseSpinLock(&ss->lock);
  if (adapter != nullptr) MpPortFreeGuardLeave(adapter);
}

// Every firmware scan event (and the host's own completion of a cancelled scan) comes here.
void HandleEvent(ol_cvn_softc* scn, const wmi_scan_event& ev) {
  // Traced first, so events that are dropped further on show up as well.
  ol_scan_trace_event(&ev);
  ol_scanner* ss = (ol_scanner*)scn->radio.ic_scanner;
  if (ss == nullptr) {
    OL_LOG("%s: Received scan event in wrong state drop it\n", "ol_scan_wmi_event_handler");
    return;
  }
  DeliverEvent(scn, ss, ev);
}

struct VapCount {
  ieee80211_vap* self;
  ULONG counted;
};

// Goes by the operating mode and does not look at whether the vap is up; the vap that asks is left
// out.
void CountVap(void* arg, ieee80211_vap* vap) {
  auto* c = (VapCount*)arg;
  if (vap == c->self) return;
  switch (vap->iv_opmode) {
    case IEEE80211_M_IBSS:
    case IEEE80211_M_STA:
    case IEEE80211_M_HOSTAP:
    case IEEE80211_M_BTAMP:
      c->counted++;
      break;
    default:
      break;
  }
}

}  // namespace

ULONG ol_scan_other_vap_active(ieee80211_radio* ic, ieee80211_vap* vap) {
  VapCount c = {vap, 0};
  wlan_iterate_vap_list(ic, CountVap, &c);
  return c.counted > 0 ? 1u : 0u;
}

// *field must be null on entry. The lock is ready before the event handlers are registered, and
// *field is set last, when the scanner is complete. A null osdev gives the same error as a failed
// allocation.
int ol_scan_create(ieee80211_scanner** field, ieee80211_radio* ic, PVOID osdev, ieee80211_op_vap_ready,
                   ieee80211_op_radio_idle, ieee80211_op_radio_idle) {
  if (*field != nullptr) return kBusy;
  auto* dev = (NIC_DEV*)osdev;
  auto* ss = dev != nullptr ? (ol_scanner*)yvs_amem_alloc(dev->AmemInstance, sizeof(ol_scanner), nullptr) : nullptr;
  if (ss == nullptr) return kNoMemory;
  // The zeros carry meaning: an id of 0 is a free requestor slot, and a last_scan_time of 0 means
  // no scan yet.
  std::memset(ss, 0, sizeof(*ss));
  ss->ic = ic;
  ss->osdev = dev;
  ss->base.ops = &kOps;
  ss->base.si_flags = IEEE80211_SCANNER_OFFLOAD_CAPABLE | IEEE80211_SCANNER_HOME_CHANNEL;
  NdisAllocateSpinLock(&ss->lock);
  auto* scn = (ol_cvn_softc*)ic;
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_SCAN_EVENTID, ol_scan_wmi_event_handler, nullptr);
  wmi_unified_register_event_handler(scn->wmi_handle, WMI_NLO_MATCH_EVENTID, ol_nlo_scan_wmi_event_handler, nullptr);
  *field = &ss->base;
  return 0;
}

VOID ol_cvn_scan_attach(ol_cvn_softc* scn) { scn->radio.ic_scanner_create = ol_scan_create; }

int ol_scan_wmi_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const UCHAR* fixed = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  if (fixed == nullptr) return 0;
  wmi_scan_event ev;
  // The word at offset 0 is skipped and the six after it are copied out, so the delivery works on
  // its own copy and not on the firmware's buffer.
  ev.event = Get(fixed + 4);
  ev.reason = Get(fixed + 8);
  ev.channel_freq = Get(fixed + 12);
  ev.requestor = Get(fixed + 16);
  ev.scan_id = Get(fixed + 20);
  ev.vdev_id = Get(fixed + 24);
  HandleEvent(scn, ev);
  return 0;
}
