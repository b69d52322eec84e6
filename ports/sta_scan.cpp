// The station's WDI scan task and the port's scan control: the task's parameters become a scan request for the
// scanner; every frame the scan table stores during the task goes to the platform as a BSS-entry-list indication;
// the scan's end (or the watchdog's cancel, or the platform's abort) completes the task exactly once.
#include "ports/sta_scan.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_message.h"
#include "ports/nic_accessors.h"
#include "ports/p2p_client.h"
#include "ports/port_roles.h"
#include "ports/sta_nlo.h"
#include "umac/core/country.h"
#include "umac/core/vap.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "ports/station.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

constexpr ULONG kScanTag = VK_TAG('S', 'c', 'a', 'n');
// Present bits of the scan task's optional fields (their rows in the message's table).
constexpr ULONG kScanTimesPresent = 0x1u | 0x20u | 0x40u;  // active dwell, passive dwell, maximum scan time
constexpr ULONG kScanBssidPresent = 0x80u;
// Present bits of a BSS entry: signal, link quality, channel.
constexpr ULONG kBssEntryPresent = 0x2u | 0x4u | 0x8u;
// A scan of the task is being started (the task's first pass or a repeated one): the port is claimed from the check
// that it is free until the scan runs or failed. While it is claimed no other task starts, an abort is only noted
// (the starter stops the scan it started) and the end of the scan is only noted (the starter ends the pass).
constexpr ULONG kScanTaskStarting = 0x800u;
constexpr ULONG kScanAbortPending = 0x1000u;
// Not 0x2000: that bit is the deferred-operation handler's, which a reset or a cancel clears.
constexpr ULONG kScanEndedEarly = 0x10000u;
#define SCAN_LOG(Level, ...) MP_LOG(0x100u, (Level), __VA_ARGS__)

// The scan fields of a station (kept beside the station's record).
struct StaScan {
  PMP_PORT Port = nullptr;
  NDIS_SPIN_LOCK ScanLock;
  ULONG ScanFlags = STA_SCAN_NO_TASK_PENDING;
  USHORT Requestor = 0;
  ULONG ScanId = 0;  // written by the scanner before its command leaves: always read and written atomically
  NDIS_STATUS EarlyStatus = NDIS_STATUS_SUCCESS;  // the status of a scan that ended while it was being started
  ULONG Priority = 1;
  PVOID TransactionId = nullptr;
  WDI_MESSAGE_HEADER Header{};
  USHORT RepeatCount = 0;
  ieee80211_scan_params Saved{};
  bool HaveSaved = false;
  PMP_TIMER Watchdog = nullptr;
  PMP_TIMER RepeatTimer = nullptr;
  PPORT_BSS_ENTRY Pending = nullptr;
  ULONG PendingCount = 0;
  // The platform's own scan (0x1 while it runs): its request id, answered by the scan confirmation at its end.
  PVOID OsRequestId = nullptr;
  UCHAR OsConfirmPending = 0;
  ULONG LowPriorityScanCounter = 0;
  // The station's own scans: the timer that starts one, the opt-in of the plain forced scan (nothing turns it on),
  // whether the running station scan (0x1) is the station's own rather than the platform's, and the multiplier of
  // the gap between them.
  PMP_TIMER InternalScanTimer = nullptr;
  ULONG InternalScanOptIn = 0;
  bool InternalScan = false;
  ULONG ScanMultiplier = 1;
  ULONGLONG LastInternalScanTime = 0;
  // Platform scan tasks waiting for the station's own scan to end: no new own scan starts meanwhile.
  ULONG TasksWaiting = 0;
  // The last scan of the station that covered every channel, and how many did.
  ULONGLONG LastFullScanTime = 0;
  ULONG FullScanCount = 0;
  // Lookups that use the context now (scan events on the interrupt thread, timers, the platform's requests): its
  // release waits for them to end before the context, and then the station's record, go.
  volatile LONG Users = 0;
};

std::mutex g_contexts_lock;
// Never destroyed: a port still open when the process ends keeps its context reachable (and no lookup on a late
// thread meets a destroyed map).
std::map<PMP_PORT, StaScan*>& g_contexts = *new std::map<PMP_PORT, StaScan*>();

// The port's scan context, held for as long as the reference lives. The port is only a key here: a scan event for a
// station whose context is gone (or going) finds nothing and touches nothing of it.
class ScanRef {
 public:
  explicit ScanRef(PMP_PORT Port) {
    std::lock_guard<std::mutex> lk(g_contexts_lock);
    auto it = g_contexts.find(Port);
    if (it != g_contexts.end()) {
      s_ = it->second;
      InterlockedIncrement(&s_->Users);
    }
  }
  ~ScanRef() {
    if (s_ != nullptr) InterlockedDecrement(&s_->Users);
  }
  ScanRef(const ScanRef&) = delete;
  ScanRef& operator=(const ScanRef&) = delete;
  operator StaScan*() const { return s_; }
  StaScan* operator->() const { return s_; }

 private:
  StaScan* s_ = nullptr;
};

// Takes the context out of the lookup (no new user finds it) and waits for the users it has to end.
StaScan* TakeContext(PMP_PORT Port) {
  StaScan* s;
  {
    std::lock_guard<std::mutex> lk(g_contexts_lock);
    auto it = g_contexts.find(Port);
    if (it == g_contexts.end()) return nullptr;
    s = it->second;
    g_contexts.erase(it);
  }
  while (ReadAcquire(&s->Users) != 0) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
      NdisMSleep(1000);
    else
      KeStallExecutionProcessor(25);
  }
  return s;
}

PVOID Alloc(PMP_PORT Port, ULONG Size) {
  PVOID p = MpAllocateMemory(Port->MiniportAdapterHandle, Size, kScanTag, 16, "StaScan", __LINE__, 0);
  if (p != nullptr) RtlZeroMemory(p, Size);
  return p;
}

// The task that ends, taken under the scan lock together with the mark that frees the port: once the lock is let go
// the platform may start its next task, which replaces the header, the transaction and the watchdog.
struct EndingTask {
  WDI_MESSAGE_HEADER Header;
  PVOID TransactionId;
};

ULONG LoadScanId(const StaScan* s) { return __atomic_load_n(&s->ScanId, __ATOMIC_ACQUIRE); }

EndingTask EndTaskLocked(StaScan* s) {
  s->ScanFlags |= STA_SCAN_NO_TASK_PENDING;
  MpTimerCancel(&s->Watchdog);  // never waits: safe under the lock
  return EndingTask{s->Header, s->TransactionId};
}

void IndicateScanComplete(StaScan* s, const EndingTask& task, NDIS_STATUS Status) {
  WDI_MESSAGE_HEADER header = task.Header;
  header.Status = Status;
  WdiIndicateStatus(s->Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, task.TransactionId,
                    &header, sizeof(header));
}

VOID WatchdogFired(PVOID, PVOID Context, PVOID, PVOID) {
  ScanRef s((PMP_PORT)Context);
  if (s == nullptr) return;
  const ULONG scan_id = LoadScanId(s);
  SCAN_LOG(1, "%s: Port=%u scan id %u did not end in %u ms: cancelled\n", "StaTaskScanTimeout",
           s->Port->PortNumber, scan_id, STA_TASK_SCAN_WATCHDOG_MS);
  wlan_scan_cancel(s->Port->Vap, s->Requestor, scan_id, 2);
}

// What a starter does once its scan was started and the port is let go: stop it (an abort came meanwhile), or end
// the pass (the scan ended meanwhile).
struct AfterStart {
  bool cancel = false;
  bool repeat = false;
  bool complete = false;
  EndingTask ending{};
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
};

AfterStart ReleaseClaimLocked(StaScan* s) {
  AfterStart a;
  const bool abort = (s->ScanFlags & kScanAbortPending) != 0;
  const bool ended = (s->ScanFlags & kScanEndedEarly) != 0;
  s->ScanFlags &= ~(kScanTaskStarting | kScanAbortPending | kScanEndedEarly);
  if (abort) s->RepeatCount = 0;
  if (!ended) {
    s->ScanFlags |= STA_SCAN_TASK_RUNNING;
    if (abort) s->ScanFlags |= STA_SCAN_ABORTED;
    a.cancel = abort;  // the cancel's events end the task
  } else if (s->RepeatCount != 0) {
    a.repeat = true;
  } else if ((s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0) {
    a.complete = true;
    a.ending = EndTaskLocked(s);
    a.status = s->EarlyStatus;
  }
  return a;
}

// The station's connection state, read under its connection lock.
bool StationAssociated(PMP_PORT Port, bool ReadyToRoam) {
  PSTATION station = StaFromPort(Port);
  StaConnectLock lock(station);
  return station->ConnectContext.AssocState == STA_ASSOCIATED &&
         (!ReadyToRoam || station->ConnectContext.ConnectState == STA_CONN_STATE_READY_TO_ROAM);
}

// Before a task scan leaves the channel: the firmware's beacon filter of the connection goes, so that the beacons
// the scan hears reach the host. Taken away before the scan starts, so that an end that comes at once cannot put
// it back before it went.
bool RemoveBeaconFilterForScan(PMP_PORT Port) {
  if (!StationAssociated(Port, true)) return false;
  StaRemoveBeaconFilter(StaFromPort(Port));
  return true;
}

// With 802.11d on, a station that is not associated takes the country the access points it heard vote for.
void VoteCountry(PMP_PORT Port) {
  if (Port->Scn != nullptr && wlan_get_11d_state(Port->Scn) != 0 && !StationAssociated(Port, false))
    Sta11FindAndUpdate11DCountry(Port);
}

// When a task ends the connection's beacon filter comes back, before the platform hears of the end (its next scan
// takes the filter away again).
void RestoreBeaconFilter(PMP_PORT Port) {
  if (StationAssociated(Port, true)) StaSetBeaconFilter(StaFromPort(Port));
}

// After a pass of the task ended: a station that is not associated takes the country the access points around
// vote for (when 802.11d is on), before the flush (the vote reads the table the pass filled); then the end of the
// task itself. A pass that ends in a timer callback skips the vote: a country change may restart vaps, which waits,
// and the timer runs at dispatch level; the next pass (or scan) votes again.
void AfterTaskPass(StaScan* s, bool TaskEnded, bool MayVote) {
  if (MayVote) VoteCountry(s->Port);
  if (TaskEnded) RestoreBeaconFilter(s->Port);
}

void AfterStartUnlocked(StaScan* s, const AfterStart& a, bool MayVote) {
  if (a.cancel) wlan_scan_cancel(s->Port->Vap, s->Requestor, LoadScanId(s), 1);
  if (a.complete || a.repeat) AfterTaskPass(s, a.complete, MayVote);
  if (a.complete) IndicateScanComplete(s, a.ending, a.status);
  if (a.repeat) MpTimerSet(&s->RepeatTimer, STA_SCAN_REPEAT_DELAY_MS);
  if (a.complete || a.repeat) Sta11FlushBSSList(s->Port);
}

VOID RepeatFired(PVOID, PVOID Context, PVOID, PVOID) {
  ScanRef s((PMP_PORT)Context);
  if (s == nullptr) return;
  NdisAcquireSpinLock(&s->ScanLock);
  if (s->RepeatCount == 0 || !s->HaveSaved || (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) != 0) {
    NdisReleaseSpinLock(&s->ScanLock);
    return;
  }
  if (s->ScanFlags & kScanTaskStarting) {
    NdisReleaseSpinLock(&s->ScanLock);
    MpTimerSet(&s->RepeatTimer, STA_SCAN_REPEAT_RETRY_MS);
    return;
  }
  // The claim keeps the saved request (and the buffers it points to) in place: only a task that claims the port
  // replaces it, and the abort that would end this task waits for the claim to be let go.
  s->ScanFlags |= kScanTaskStarting;
  ieee80211_scan_params params = s->Saved;
  NdisReleaseSpinLock(&s->ScanLock);
  const int rc = wlan_scan_start(s->Port->Vap, &params, s->Requestor, s->Priority, &s->ScanId);
  NdisAcquireSpinLock(&s->ScanLock);
  if (rc == 0) {
    if (s->RepeatCount != 0 && (s->ScanFlags & kScanAbortPending) == 0) s->RepeatCount++;
    const AfterStart after = ReleaseClaimLocked(s);
    NdisReleaseSpinLock(&s->ScanLock);
    AfterStartUnlocked(s, after, false);
    return;
  }
  // Nothing runs: an abort that came meanwhile ends the task here, otherwise the pass is tried again.
  const bool aborted = (s->ScanFlags & kScanAbortPending) != 0;
  s->ScanFlags &= ~(kScanTaskStarting | kScanAbortPending | kScanEndedEarly);
  EndingTask ending{};
  if (aborted) {
    s->RepeatCount = 0;
    ending = EndTaskLocked(s);
  }
  NdisReleaseSpinLock(&s->ScanLock);
  if (aborted) {
    RestoreBeaconFilter(s->Port);
    IndicateScanComplete(s, ending, NDIS_STATUS_REQUEST_ABORTED);
    return;
  }
  SCAN_LOG(1, "Sta repeatscan %u Fail to restart scan %d\n", s->Port->PortNumber, rc);
  MpTimerSet(&s->RepeatTimer, STA_SCAN_REPEAT_RETRY_MS);
}

ULONGLONG UpTimeMs() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return (ULONGLONG)up.QuadPart;
}

constexpr ULONG kDeferredOperations = STA_SCAN_DEFER_HANDLER | STA_SCAN_DEFER_CONNECT | STA_SCAN_DEFER_ROAM;
constexpr ULONG kInternalScanPriority = 1;
constexpr ULONG kInternalScanDelayMs = 5, kInternalScanRecoveryDelayMs = 10;
constexpr ULONG kScanMultiplierLimit = 70;

// The station's own scan, started by its timer: every channel, actively, as a low-priority scan of the station's
// requestor. It runs as a station scan (0x1) so that the platform's scans wait for it or hurry it along, and its
// end goes through the station's scan completion like the platform's own scan.
VOID InternalScanFired(PVOID, PVOID Context, PVOID, PVOID) {
  static const char kFn[] = "StaInternalScanTimer";
  auto* port = (PMP_PORT)Context;
  ScanRef s(port);
  if (s == nullptr || port->Vap == nullptr || !StationAssociated(port, true)) return;
  if (MpAdapterTestStatus(port->Adapter, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_PAUSED |
                                             MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET))
    return;
  ieee80211_vap* vap = port->Vap;
  ieee80211_scan_params params;
  const BOOLEAN joined = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  wlan_set_default_scan_parameters(vap, &params, vap->iv_opmode, 1, 0, joined, 0, 0, nullptr, 0);
  StaAdjustScanParameters(port, &params, kInternalScanPriority, joined, TRUE, (ULONG)wlan_scan_channel_list_flag(vap));
  NdisAcquireSpinLock(&s->ScanLock);
  // Only on a free station: no scan of its own or of the platform runs, no task owes its completion, periodic
  // scans are not stopped.
  if ((s->ScanFlags & (STA_SCAN_PERIODIC_STOPPED | STA_SCAN_RUNNING | STA_SCAN_TASK_RUNNING | kScanTaskStarting)) != 0 ||
      (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0 || s->TasksWaiting != 0) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(2, "%s: Port=%u busy, no internal scan (ScanFlags=%08X)\n", kFn, port->PortNumber, s->ScanFlags);
    return;
  }
  s->ScanFlags |= STA_SCAN_RUNNING | STA_SCAN_ROAM_SCAN;
  s->InternalScan = true;
  s->LastInternalScanTime = UpTimeMs();
  NdisReleaseSpinLock(&s->ScanLock);
  const int rc = wlan_scan_start(vap, &params, s->Requestor, kInternalScanPriority, &s->ScanId);
  SCAN_LOG(1, "%s: Port=%u internal scan started rc=%d ScanId=%u\n", kFn, port->PortNumber, rc, LoadScanId(s));
  if (rc != 0) {
    NdisAcquireSpinLock(&s->ScanLock);
    s->ScanFlags &= ~(STA_SCAN_RUNNING | STA_SCAN_ROAM_SCAN);
    s->InternalScan = false;
    NdisReleaseSpinLock(&s->ScanLock);
  }
}

// The adapter's scan permission (no platform scans, forced ones only, all): WDI control sets it, and takes it to
// none while WMM power save runs.
ULONG StaScanPermission(PMP_PORT Port) { return __atomic_load_n(&Port->Adapter->StaScanSetting, __ATOMIC_RELAXED); }

void FreePending(PPORT_BSS_ENTRY e) {
  while (e != nullptr) {
    PPORT_BSS_ENTRY next = e->Next;
    PortFreeBssEntry(e);
    e = next;
  }
}

}  // namespace

// ----- Context ---------------------------------------------------------------------------------------------------------
NDIS_STATUS StaInitializeScanContext(PMP_PORT Port) {
  if (Port == nullptr || Port->Vap == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  auto* s = new StaScan();
  s->Port = Port;
  NdisAllocateSpinLock(&s->ScanLock);
  ULONG requestor = 0;
  if (MpTimerAlloc(Port->MiniportAdapterHandle, &s->Watchdog, WatchdogFired, Port) != NDIS_STATUS_SUCCESS ||
      MpTimerAlloc(Port->MiniportAdapterHandle, &s->RepeatTimer, RepeatFired, Port) != NDIS_STATUS_SUCCESS ||
      MpTimerAlloc(Port->MiniportAdapterHandle, &s->InternalScanTimer, InternalScanFired, Port) != NDIS_STATUS_SUCCESS ||
      wlan_scan_get_requestor_id(Port->Vap, "ExtSta", &requestor) != 0) {
    MpTimerFree(&s->Watchdog);
    MpTimerFree(&s->RepeatTimer);
    MpTimerFree(&s->InternalScanTimer);
    NdisFreeSpinLock(&s->ScanLock);
    delete s;
    return NDIS_STATUS_RESOURCES;
  }
  s->Requestor = (USHORT)requestor;
  std::lock_guard<std::mutex> lk(g_contexts_lock);
  g_contexts[Port] = s;
  return NDIS_STATUS_SUCCESS;
}

VOID StaFreeScanContext(PMP_PORT Port) {
  StaScan* s = TakeContext(Port);
  if (s == nullptr) return;
  if (Port->Vap != nullptr) wlan_scan_clear_requestor_id(Port->Vap, s->Requestor);
  MpTimerCancel(&s->Watchdog);
  MpTimerCancel(&s->RepeatTimer);
  MpTimerCancel(&s->InternalScanTimer);
  MpTimerFree(&s->Watchdog);
  MpTimerFree(&s->RepeatTimer);
  MpTimerFree(&s->InternalScanTimer);
  NdisAcquireSpinLock(&s->ScanLock);
  PPORT_BSS_ENTRY pending = s->Pending;
  s->Pending = nullptr;
  s->PendingCount = 0;
  s->RepeatCount = 0;
  NdisReleaseSpinLock(&s->ScanLock);
  FreePending(pending);
  if (s->HaveSaved) Port11FreeScanParameters(&s->Saved);
  NdisFreeSpinLock(&s->ScanLock);
  delete s;
}

PNDIS_SPIN_LOCK StaScanLock(PMP_PORT Port) {
  ScanRef s(Port);
  return s != nullptr ? &s->ScanLock : nullptr;
}

ULONG* StaScanFlags(PMP_PORT Port, WDI_MESSAGE_HEADER* Header) {
  ScanRef s(Port);
  if (s == nullptr) return nullptr;
  if (Header != nullptr) *Header = s->Header;
  return &s->ScanFlags;
}

VOID StaClearScanRepeat(PMP_PORT Port) {
  ScanRef s(Port);
  if (s != nullptr) s->RepeatCount = 0;
}

VOID StaCancelScanTimers(PMP_PORT Port) {
  ScanRef s(Port);
  if (s != nullptr) {
    MpTimerCancel(&s->Watchdog);
    MpTimerCancel(&s->RepeatTimer);
    MpTimerCancel(&s->InternalScanTimer);
  }
}

NDIS_STATUS Sta11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId) {
  ScanRef s(Port);
  if (s == nullptr) return NDIS_STATUS_INVALID_PORT;
  *Requestor = s->Requestor;
  *ScanId = &s->ScanId;  // the scanner writes the id of the scan it starts here, before the scan can report
  return NDIS_STATUS_SUCCESS;
}

ULONG Sta11IsScanInProgress(PMP_PORT Port) {
  ScanRef s(Port);
  if (s == nullptr) return 0;
  NdisAcquireSpinLock(&s->ScanLock);  // scan events change the flags on the interrupt thread
  const ULONG running = s->ScanFlags & STA_SCAN_RUNNING;
  NdisReleaseSpinLock(&s->ScanLock);
  return running;
}

// A new vap starts without a probe-request element of its own: the station's probe requests carry only what each
// scan request adds.
VOID StaClearProbeReqIe(PSTATION Station) {
  PMP_PORT port = (PMP_PORT)Station;
  if (port->Vap != nullptr) wlan_mlme_set_appie(port->Vap, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0);
}

// ----- The WDI scan task -----------------------------------------------------------------------------------------------
NDIS_STATUS Sta11ScanFilter(PMP_PORT Port, ULONG ScanTrigger, ULONG Priority, BOOLEAN Forced) {
  SCAN_LOG(2, "%s scanTrigger %d, ScanPriority %d, isForcedScan %d\n", "Sta11ScanFilter", (int)ScanTrigger,
           (int)Priority, (int)Forced);
  const ULONG permission = StaScanPermission(Port);
  switch (permission) {
    case STA_SCAN_PERMISSION_NONE:
      SCAN_LOG(1, " STA scan fail: No external scan allowed\n");
      return NDIS_STATUS_SCAN_REFUSED;
    case STA_SCAN_PERMISSION_FORCED:
      if (!Forced) {
        SCAN_LOG(1, " STA scan fail: only forced scans allowed\n");
        return NDIS_STATUS_SCAN_REFUSED;
      }
      break;
    case STA_SCAN_PERMISSION_ALL: break;
    default: SCAN_LOG(1, "    Invalid scan permission %d\n", (int)permission); break;
  }
  // Leaving the channel while the station gets its address would lose the exchange.
  ieee80211_node* bss = Port->Vap != nullptr ? ieee80211_ref_bss_node(Port->Vap) : nullptr;
  const bool dhcp = ieee80211_node_table_flag_is_set(bss) != 0;
  if (bss != nullptr) ieee80211_free_node(bss);
  if (dhcp) {
    SCAN_LOG(1, "Skip scan when DHCP on\n");
    return NDIS_STATUS_SCAN_REFUSED;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11StartWdiTaskScan(PMP_PORT Port, PVOID RequestId, const WDI_MESSAGE_HEADER* Header,
                                  const WDI_SCAN_PARAMETERS* Params) {
  ScanRef s(Port);
  if (s == nullptr) return NDIS_STATUS_INVALID_PORT;
  const bool forced = Params->ScanTrigger == 1 || Params->ScanTrigger == 4;
  const ULONG priority = forced ? 2 : 1;
  NDIS_STATUS status = Sta11ScanFilter(Port, Params->ScanTrigger, priority, forced);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The station's own roaming scan is background work: the platform's scan cancels it and takes the radio once it
  // has ended (its end still goes through the station's completion).
  NdisAcquireSpinLock(&s->ScanLock);
  const bool own_scan = (s->ScanFlags & STA_SCAN_RUNNING) != 0 && s->InternalScan;
  if (own_scan) s->TasksWaiting++;
  NdisReleaseSpinLock(&s->ScanLock);
  if (own_scan) StaWaitForScanCompletion(Port, 2);
  NdisAcquireSpinLock(&s->ScanLock);
  if (own_scan) s->TasksWaiting--;
  if ((s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0 || (s->ScanFlags & (kScanTaskStarting | STA_SCAN_RUNNING)) != 0) {
    // One scan at a time: the running task still owes its completion, another is being started, or the platform's
    // own scan runs (the scans share the port's scan id: the second would hide the first one's end).
    NdisReleaseSpinLock(&s->ScanLock);
    return NDIS_STATUS_SCAN_REFUSED;
  }
  s->ScanFlags |= kScanTaskStarting;
  s->TransactionId = RequestId;
  s->Header = *Header;
  s->Priority = priority;
  NdisReleaseSpinLock(&s->ScanLock);
  const bool filter_removed = RemoveBeaconFilterForScan(Port);
  status = PortStartWdiTaskScan(Port, priority, Params);
  if (status != NDIS_STATUS_SUCCESS) {
    SCAN_LOG(1, "%s: Port=%u Mp11StartScan failed status=0x%08X\n", "Sta11StartWdiTaskScan", Port->PortNumber,
             status);
    if (filter_removed) RestoreBeaconFilter(Port);
    NdisAcquireSpinLock(&s->ScanLock);
    s->TransactionId = nullptr;
    s->ScanFlags &= ~(kScanTaskStarting | kScanAbortPending | kScanEndedEarly);
    NdisReleaseSpinLock(&s->ScanLock);
    return status;
  }
  NdisAcquireSpinLock(&s->ScanLock);
  s->ScanFlags &= ~(STA_SCAN_NO_TASK_PENDING | STA_SCAN_FORCED);
  // Armed before the claim is let go: an end that comes right after finds it armed and cancels it.
  MpTimerSet(&s->Watchdog, STA_TASK_SCAN_WATCHDOG_MS);
  const AfterStart after = ReleaseClaimLocked(s);
  NdisReleaseSpinLock(&s->ScanLock);
  AfterStartUnlocked(s, after, true);
  return NDIS_STATUS_SUCCESS;
}

VOID StaHandleTaskScanEvent(ieee80211_vap*, ieee80211_scan_event* Event, PVOID Arg) {
  auto* port = (PMP_PORT)Arg;
  ScanRef s(port);
  // Only the events of the scan the port runs: a late event of an earlier scan of the same requestor must not end it.
  if (s == nullptr || Event->requestor != s->Requestor || Event->scan_id != LoadScanId(s)) return;
  const ULONG type = Event->type;
  NdisAcquireSpinLock(&s->ScanLock);
  if (type == IEEE80211_SCAN_STARTED || type == IEEE80211_SCAN_COMPLETED || type == IEEE80211_SCAN_RESTARTED ||
      type == IEEE80211_SCAN_DEQUEUED || type == IEEE80211_SCAN_PREEMPTED) {
    SCAN_LOG(2, "%s: Port=%u EvtScanId=%d PortScanId=%d flags=%08X type=%s reason=%s chan=%3d\n",
             "StaHandleTaskScanEvent", Port11NumberOf(port), (int)Event->scan_id, (int)LoadScanId(s), s->ScanFlags,
             wlan_scan_notification_event_name(type), wlan_scan_notification_reason_name(Event->reason),
             Event->chan != nullptr ? (int)Event->chan->ic_ieee : 0);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool finished = false, indicate = false;
  if (MpAdapterTestStatus(port->Adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    if (Event->reason == IEEE80211_REASON_CANCELLED) {
      SCAN_LOG(1, " STA scan: Aborted\n");
      status = NDIS_STATUS_FAILURE;
    }
    indicate = (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0;
    s->ScanFlags &= ~(STA_SCAN_TASK_RUNNING | STA_SCAN_EVENT_BITS);
    s->RepeatCount = 0;
    finished = true;
  } else {
    s->ScanFlags &= ~STA_SCAN_EVENT_BITS;
    switch (type) {
      case IEEE80211_SCAN_STARTED:
      case IEEE80211_SCAN_RESTARTED: s->ScanFlags |= STA_SCAN_STARTED; break;
      case IEEE80211_SCAN_COMPLETED: s->ScanFlags |= STA_SCAN_COMPLETED; break;
      case IEEE80211_SCAN_DEQUEUED: s->ScanFlags |= STA_SCAN_DEQUEUED; break;
      case IEEE80211_SCAN_PREEMPTED: s->ScanFlags |= STA_SCAN_PREEMPTED; break;
      case IEEE80211_SCAN_HOME_CHANNEL:
      case IEEE80211_SCAN_FOREIGN_CHANNEL:
      case IEEE80211_SCAN_BSSID_MATCH:
      case IEEE80211_SCAN_FOREIGN_CHANNEL_GET_NF: break;
      default:
        SCAN_LOG(1, "%s: Port=%u scan_id=%d UNKNOWN EVENT=%02d reason=%02d chan=%3d\n", "StaHandleTaskScanEvent",
                 port->PortNumber, (int)Event->scan_id, (int)type, (int)Event->reason, 0);
        break;
    }
    if (s->ScanFlags & (STA_SCAN_COMPLETED | STA_SCAN_DEQUEUED)) {
      finished = true;
      if (Event->reason == IEEE80211_REASON_CANCELLED) {
        SCAN_LOG(1, " STA scan: canceled\n");
        status = NDIS_STATUS_FAILURE;
      }
      indicate = (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0;
      s->ScanFlags &= ~STA_SCAN_TASK_RUNNING;
    }
  }
  if (finished && (s->ScanFlags & (STA_SCAN_RUNNING | kScanTaskStarting)) == STA_SCAN_RUNNING) {
    // The platform's own scan ended. Its results stay in the scan table for the BSS-list query the confirmation
    // leads to.
    NdisReleaseSpinLock(&s->ScanLock);
    Sta11ScanComplete(port, Event->reason);
    return;
  }
  if (finished && (s->ScanFlags & kScanTaskStarting) != 0) {
    // The scan ended before its starter let the port go: the starter ends the pass.
    s->ScanFlags = (s->ScanFlags & ~STA_SCAN_TASK_RUNNING) | kScanEndedEarly;
    s->EarlyStatus = status;
    NdisReleaseSpinLock(&s->ScanLock);
    return;
  }
  bool repeat = false;
  EndingTask ending{};
  if (finished) {
    repeat = s->RepeatCount != 0 && !MpAdapterTestStatus(port->Adapter, MP_ADAPTER_SURPRISE_REMOVED);
    // The first end of the task completes it; a second COMPLETED finds the mark set and says nothing.
    if (!repeat && indicate) ending = EndTaskLocked(s);
    if (!repeat && !indicate) MpTimerCancel(&s->Watchdog);
  }
  NdisReleaseSpinLock(&s->ScanLock);
  if (!finished) return;
  AfterTaskPass(s, !repeat, true);
  if (!repeat) {
    // An aborted task was answered by its abort; only a task the platform still waits for hears the end.
    if (indicate) IndicateScanComplete(s, ending, status);
  } else {
    MpTimerSet(&s->RepeatTimer, STA_SCAN_REPEAT_DELAY_MS);
  }
  Sta11FlushBSSList(port);
}

// ----- The platform's own scan request ---------------------------------------------------------------------------
namespace {

constexpr ULONG kForcedScan = 0x80000000u;
constexpr ULONG kAdhocJoined = 4;

// A request the station ends without scanning is answered at once: the platform waits for a confirmation of
// every scan request it was told succeeded.
NDIS_STATUS EndWithoutScan(PMP_PORT Port, PVOID RequestId) {
  Port11IndicateScanConfirm(Port, RequestId);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS Sta11StartScan(PMP_PORT Port, PVOID RequestId, const UCHAR* ScanRequest, ULONG Length, ULONG ScanType) {
  switch (ScanType) {
    case STA_SCAN_TYPE_OS:
    case 2: return Sta11StartBssScan(Port, RequestId, ScanRequest, Length, ScanType);
    case 1: return NDIS_STATUS_SUCCESS;
    default:
      SCAN_LOG(1, "%s: Port=%u Invalid scan type %d\n", "Sta11StartScan", Port->PortNumber, (int)ScanType);
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS Sta11StartBssScan(PMP_PORT Port, PVOID RequestId, const UCHAR* ScanRequest, ULONG Length,
                              ULONG ScanType) {
  static const char kFn[] = "Sta11StartBssScan";
  ScanRef s(Port);
  if (s == nullptr || Port->Vap == nullptr) return NDIS_STATUS_INVALID_PORT;
  PSTATION station = StaFromPort(Port);
  ULONG os_type;
  std::memcpy(&os_type, ScanRequest + 12, sizeof(os_type));
  const bool forced = (os_type & kForcedScan) != 0;
  const ULONG priority = forced ? 2 : 1;
  NdisAcquireSpinLock(&station->ConnectContext.Lock);
  const ULONG conn = station->ConnectContext.ConnectState, assoc = station->ConnectContext.AssocState;
  NdisReleaseSpinLock(&station->ConnectContext.Lock);
  NdisAcquireSpinLock(&station->AdhocLock);
  const ULONG adhoc = station->AdhocState;
  NdisReleaseSpinLock(&station->AdhocLock);

  // Low-priority scans give way to a group owner, group client or soft AP (every second one passes when allowed).
  bool allowed = true;
  ULONG counter = 0;
  if (!forced) {
    ULONG aps = 0, clients = 0, gos = 0;
    Port11GetActivePortCount(Port, nullptr, nullptr, &aps, nullptr, nullptr, &clients, &gos);
    if (aps + clients + gos != 0) {
      NdisAcquireSpinLock(&s->ScanLock);  // requests may come at once
      counter = ++s->LowPriorityScanCounter;
      NdisReleaseSpinLock(&s->ScanLock);
      allowed = station->Config.LowPriorityScanEnable != 0 && (counter % 2) == 0;
      if (!allowed)
        SCAN_LOG(1, "%s Port=%u Low priority external scan not allowed because of P2P_GO/P2P_Client/SoftAp port "
                 "active\n", kFn, Port->PortNumber);
    }
  }
  // The flags as they are now: another request or a scan event may change them at any moment.
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONG flags_now = s->ScanFlags;
  NdisReleaseSpinLock(&s->ScanLock);
  SCAN_LOG(1, "%s: Port=%u State=(%s,%s) scanType=%08X priority=%d Flags=%08X Allowed=%d\n", kFn, Port->PortNumber,
           StaAssocStateToString(assoc), StaConnStateToString(conn), os_type, (int)priority, flags_now,
           (int)allowed);
  if (!allowed) {
    SCAN_LOG(1, "%s: STA Port Scan cancelled: GCPort=0x%08x LowPriorityScanCounter=%d\n", kFn, 0u,
             (int)counter);
    return EndWithoutScan(Port, RequestId);
  }

  NdisAcquireSpinLock(&s->ScanLock);
  if (s->ScanFlags & STA_SCAN_RUNNING) {
    // A scan of the station runs: the new request hurries it along instead.
    const ULONG scan_id = LoadScanId(s);
    NdisReleaseSpinLock(&s->ScanLock);
    ieee80211_scan_info info{};
    wlan_scan_get_last_scan_info(Port->Vap, &info);
    SCAN_LOG(1, "    External scan already in progress. Updating priority %d=>%d\n and forced flag %d=>%d",
             (int)info.priority, (int)priority, 0, (int)forced);
    if (priority > info.priority)
      wlan_scan_update_request(Port->Vap, s->Requestor, scan_id, 1, priority, 0, 0);
    else if (forced && info.priority <= 1)
      wlan_scan_update_request(Port->Vap, s->Requestor, scan_id, 4, 0, 0, 500);
    return EndWithoutScan(Port, RequestId);
  }
  if ((s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0 || (s->ScanFlags & (kScanTaskStarting | STA_SCAN_TASK_RUNNING))) {
    // A WDI scan task owns the station's scan (and its scan id) until it completes.
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "%s: Port=%u a WDI scan task is running\n", kFn, Port->PortNumber);
    return NDIS_STATUS_SCAN_REFUSED;
  }
  const ULONG permission = StaScanPermission(Port);
  if (permission == STA_SCAN_PERMISSION_NONE || (permission == STA_SCAN_PERMISSION_FORCED && !forced)) {
    NdisReleaseSpinLock(&s->ScanLock);
    return EndWithoutScan(Port, RequestId);
  }
  if (permission != STA_SCAN_PERMISSION_ALL && permission != STA_SCAN_PERMISSION_FORCED)
    SCAN_LOG(1, "    Invalid scan permission %d\n", (int)permission);
  if (!forced && (Port->MediaStreamingEnabled & 0xFF) != 0) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "Non-forced scan rejected due to MediaStreamingMode\n");
    return EndWithoutScan(Port, RequestId);
  }
  if (adhoc != 0 && adhoc != kAdhocJoined) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "    Rejecting OS scan due to adhoc connection in progress\n");
    return EndWithoutScan(Port, RequestId);
  }
  const bool associated = (conn >= STA_CONN_STATE_READY_TO_CONNECT && assoc == STA_ASSOCIATED) || adhoc == kAdhocJoined;
  if (associated && !station->Config.bkScanEnable) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "    Disabling background scan. Skipping OS scan\n");
    return EndWithoutScan(Port, RequestId);
  }
  if (!forced && conn >= STA_CONN_STATE_READY_TO_CONNECT && assoc != STA_NOT_ASSOCIATED && assoc != STA_ASSOCIATED) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "    Not a forced scan. Skipping OS scan due to association\n");
    return EndWithoutScan(Port, RequestId);
  }
  s->ScanFlags |= STA_SCAN_RUNNING | STA_SCAN_NO_TASK_PENDING;
  s->OsRequestId = RequestId;
  s->OsConfirmPending = 1;
  NdisReleaseSpinLock(&s->ScanLock);
  ULONG length = Length;
  const NDIS_STATUS status = Mp11StartScan(Port, ScanRequest, RequestId, priority, &length, ScanType);
  if (status != NDIS_STATUS_SUCCESS) {
    SCAN_LOG(1, "%s: Port=%u Mp11StartScan failed status=0x%08X\n", kFn, Port->PortNumber, status);
    NdisAcquireSpinLock(&s->ScanLock);
    s->OsConfirmPending = 0;
    s->OsRequestId = nullptr;
    s->ScanFlags &= ~STA_SCAN_RUNNING;
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "%s: Port=%u ndisStatus=%08X\n", kFn, Port->PortNumber, status);
  }
  return status;
}

namespace {

// After the station's own scan, while it still counts as running (no roam task builds the candidate list
// meanwhile): whether the best candidate of the network is another access point than the one the station is
// associated with. A better one found asks for a roam (StaRoamStart); none clears an earlier find.
bool FoundBetterAccessPoint(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  ieee80211_scan_entry* home;
  {
    StaConnectLock lock(station);
    home = station->ConnectContext.AssocState == STA_ASSOCIATED ? station->ConnectContext.ActiveAP : nullptr;
    if (home != nullptr) wlan_scan_entry_add_reference(home);
  }
  if (home == nullptr) return false;
  bool better = false;
  // The access points the scan heard are in the vap's own table (the candidate table holds the platform's).
  if (StaGetCandidateAPListFromTable(Port, TRUE, STA_SCAN_RESULTS_LAST_FULL, 0) == NDIS_STATUS_SUCCESS) {
    ieee80211_scan_entry* best = wlan_candidate_list_count(vap) != 0 ? wlan_candidate_list_get(vap, 0) : nullptr;
    UCHAR b[6] = {}, h[6];
    if (best != nullptr) wlan_scan_entry_copy_bssid(best, b);
    wlan_scan_entry_copy_bssid(home, h);
    better = best != nullptr && best != home && std::memcmp(b, h, 6) != 0;
    if (best != nullptr)
      SCAN_LOG(1, "%s: Port=%u best candidate %02x:%02x:%02x:%02x:%02x:%02x rssi=%d home rssi=%d better=%d\n",
               "Sta11ScanComplete", Port->PortNumber, b[0], b[1], b[2], b[3], b[4], b[5], wlan_scan_entry_rssi(best),
               wlan_scan_entry_rssi(home), (int)better);
    StaFreeCandidateAPList(Port);
  }
  wlan_candidate_list_change_scan_table(vap, 1);
  wlan_scan_entry_remove_reference(home);
  StaConnectLock lock(station);
  station->RoamNeeded = better ? 1u : 0u;
  return better;
}

}  // namespace

VOID Sta11ScanComplete(PMP_PORT Port, ULONG Reason) {
  ScanRef s(Port);
  if (s == nullptr) return;
  PSTATION station = StaFromPort(Port);
  NdisAcquireSpinLock(&s->ScanLock);
  const bool internal = (s->ScanFlags & STA_SCAN_RUNNING) != 0 && s->InternalScan;
  NdisReleaseSpinLock(&s->ScanLock);
  const bool better = internal && FoundBetterAccessPoint(Port);
  ieee80211_scan_info info{};
  const bool have_info = Port->Vap != nullptr && wlan_scan_get_last_scan_info(Port->Vap, &info) == 0;
  NdisAcquireSpinLock(&s->ScanLock);
  const bool own = (s->ScanFlags & STA_SCAN_RUNNING) != 0;
  const bool scanned = own || (s->ScanFlags & STA_SCAN_TASK_RUNNING) != 0;
  // A scan that was neither cancelled nor pre-empted went over every channel it was given.
  const bool full = have_info && (info.result & (IEEE80211_SCAN_INFO_CANCELLED | IEEE80211_SCAN_INFO_PREEMPTED)) == 0 &&
                    Reason != IEEE80211_REASON_CANCELLED && Reason != IEEE80211_REASON_TIMEDOUT;
  if (scanned && full) {
    s->LastFullScanTime = UpTimeMs();
    s->FullScanCount++;
  }
  SCAN_LOG(1, "%s: Port=%u Flags=%04X BMISS=%d Reason=%s ScanId=%d AdapterStatus=%08X Started=%d Running=%d "
           "ScannedChannels=%d/%d Cancelled=%d last full scan time=%ld\n", "Sta11ScanComplete",
           Port11NumberOf(Port), s->ScanFlags,
           (int)__atomic_load_n(&station->BeaconMissScan, __ATOMIC_RELAXED), wlan_scan_notification_reason_name(Reason),
           (int)LoadScanId(s), (ULONG)ReadNoFence((LONG const volatile*)&Port->Adapter->AdapterStatus),
           (int)((s->ScanFlags & STA_SCAN_STARTED) != 0), (int)own, (int)(full ? info.channel_count : 0),
           (int)info.channel_count, (int)((info.result & IEEE80211_SCAN_INFO_CANCELLED) != 0),
           (long)s->LastFullScanTime);
  __atomic_store_n(&s->ScanId, 0u, __ATOMIC_RELEASE);
  s->ScanFlags &= ~(STA_SCAN_RUNNING | STA_SCAN_STARTED | STA_SCAN_PREEMPTED | STA_SCAN_DEQUEUED | STA_SCAN_FORCED |
                    STA_SCAN_ROAM_SCAN);
  s->ScanFlags |= STA_SCAN_DONE;
  s->InternalScan = false;
  const bool confirm = own && s->OsConfirmPending != 0;
  PVOID request = s->OsRequestId;
  s->OsConfirmPending = 0;
  s->OsRequestId = nullptr;
  NdisReleaseSpinLock(&s->ScanLock);
  // The radio is free for the next scan before the platform hears that this one ended (the station's own scan
  // never claimed it).
  if (own && !internal) Mp11ScanComplete(Port);
  if (scanned) {
    // A station waiting to connect tries the access points the scan found; one that found a better access point
    // than its own asks the platform for a roam. An own scan that went everywhere and found nothing better makes the
    // next one wait longer (one cut short, say by the platform's scan, proved nothing).
    StaPeriodicScanComplete(Port, NDIS_STATUS_SUCCESS);
    StaUpdateScanStartConditions(Port, internal && full && !better);
    // Without the firmware's roaming the station's roam thresholds follow the channel it is on now.
    const auto* g2 = (const MpConfigGroup2*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_ROAMING);
    if (g2 != nullptr && g2->LFR2_0Enabled == 0 && StationAssociated(Port, true)) StaProgramRoamRssiThreshold(station);
    StaCheckPMKIDCandidate(Port);
  }
  // A station on its way to low power leaves the regulatory state as it is.
  if (own && __atomic_load_n(&Port->Adapter->D3Entering, __ATOMIC_RELAXED) == 0) VoteCountry(Port);
  if (confirm) Port11IndicateScanConfirm(Port, request);
}

// ----- Cancel and wait -----------------------------------------------------------------------------------------------
namespace {

constexpr ULONG kWaitStepMs = 50, kWaitStepLowPowerMs = 15, kWaitLimitMs = 5000;
constexpr ULONG kScanAllOfRequestor = 0x1000000u;

ULONG ScanFlagsNow(StaScan* s) {
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONG flags = s->ScanFlags;
  NdisReleaseSpinLock(&s->ScanLock);
  return flags;
}

// Bit 0 of the wait flags waits for a running station scan (0x10), bit 1 for the platform's own scan (0x1).
bool Waited(ULONG Flags, ULONG WaitFlags) {
  return ((WaitFlags & 1u) && (Flags & STA_SCAN_PREEMPTED)) || ((WaitFlags & 2u) && (Flags & STA_SCAN_RUNNING));
}

}  // namespace

// No deferred-operation scan handler is ever registered here (nothing defers a connect or roam behind a scan), so
// clearing the marks is all there is to do.
VOID StaClearDeferrOperForScan(PMP_PORT Port) {
  ScanRef s(Port);
  if (s == nullptr) return;
  NdisAcquireSpinLock(&s->ScanLock);
  s->ScanFlags &= ~kDeferredOperations;
  NdisReleaseSpinLock(&s->ScanLock);
}

VOID Sta11ClearDeferredScanOperations(PMP_PORT Port) { StaClearDeferrOperForScan(Port); }

// ----- The station's own scans -----------------------------------------------------------------------------------------
VOID StaPeriodicScanComplete(PMP_PORT Port, NDIS_STATUS Status) {
  static const char kFn[] = "StaPeriodicScanComplete";
  ScanRef s(Port);
  if (s == nullptr) return;
  PSTATION station = StaFromPort(Port);
  // Nothing in this system registers the deferred-operation handler (0x2000), so connects and roams are not
  // deferred in practice; the marks stay for a handler that would be.
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONG flags = s->ScanFlags;
  NdisReleaseSpinLock(&s->ScanLock);
  const bool deferring = (flags & STA_SCAN_DEFER_HANDLER) != 0;
  ULONG defer = 0;
  STA_CONNECT_CONTEXT& c = station->ConnectContext;
  NdisAcquireSpinLock(&c.Lock);
  const bool to_connect = c.ConnectState == STA_CONN_STATE_READY_TO_CONNECT && c.AssocState == STA_NOT_ASSOCIATED;
  const bool to_roam = c.ConnectState == STA_CONN_STATE_READY_TO_ROAM;
  SCAN_LOG(1, "%s: Port=%u State=(%s,%s) ndisStatus=%08X Flags=%08X MustRoam=%d ScanForRoam=%d\n", kFn,
           Port->PortNumber, StaConnStateToString(c.ConnectState), StaAssocStateToString(c.AssocState), Status, flags,
           (int)c.RoamRequested, (int)station->RoamNeeded);
  if (Status == NDIS_STATUS_REQUEST_ABORTED) {
    SCAN_LOG(1, "%s: scan cancelled by status NDIS_STATUS_REQUEST_ABORTED\n", kFn);
    if (to_connect) {
      NdisReleaseSpinLock(&c.Lock);
      StaConnectStop(station);
      NdisAcquireSpinLock(&c.Lock);
    }
  } else if (to_connect) {
    if (deferring) {
      defer = STA_SCAN_DEFER_CONNECT;
    } else {
      NdisReleaseSpinLock(&c.Lock);
      StaConnectStart(station, FALSE);
      NdisAcquireSpinLock(&c.Lock);
    }
  } else if (to_roam) {
    if (deferring)
      defer = STA_SCAN_DEFER_ROAM;
    else
      StaRoamStart(station);  // drops the lock around its indication
  }
  NdisReleaseSpinLock(&c.Lock);
  if (defer != 0) {
    NdisAcquireSpinLock(&s->ScanLock);
    s->ScanFlags |= defer;
    NdisReleaseSpinLock(&s->ScanLock);
  }
}

VOID StaUpdateScanStartConditions(PMP_PORT Port, BOOLEAN Backoff) {
  ScanRef s(Port);
  if (s == nullptr) return;
  PSTATION station = StaFromPort(Port);
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONG multiplier = s->ScanMultiplier;
  if (Backoff) s->ScanMultiplier = multiplier * 2 > kScanMultiplierLimit ? 1u : multiplier * 2;
  NdisReleaseSpinLock(&s->ScanLock);
  SCAN_LOG(1, "%s: Port=%u bActualScanFlag=%d BMISS=%d RoamingGap=%d\n", "StaUpdateScanStartConditions",
           Port->PortNumber, (int)Backoff, (int)__atomic_load_n(&station->BeaconMissScan, __ATOMIC_RELAXED),
           (int)multiplier);
  __atomic_store_n(&station->BeaconMissScan, (UCHAR)0, __ATOMIC_RELAXED);
}

namespace {

NDIS_STATUS ForceInternalScan(PMP_PORT Port, bool ScanToRoam) {
  static const char kFn[] = "StaForceInternalScan";
  ScanRef s(Port);
  if (s == nullptr) return NDIS_STATUS_INVALID_PORT;
  PSTATION station = StaFromPort(Port);
  NdisAcquireSpinLock(&s->ScanLock);
  SCAN_LOG(1, "%s: Port=%u bScanToRoam=%d ScanFlag=%d\n", kFn, Port->PortNumber, (int)ScanToRoam, s->ScanFlags);
  if (!ScanToRoam && s->InternalScanOptIn == 0) {
    NdisReleaseSpinLock(&s->ScanLock);
    SCAN_LOG(1, "[ERROR] WDI %s:%d, no internal scan required if OptIn is turned off \n", kFn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  NdisReleaseSpinLock(&s->ScanLock);
  const bool recovering = StaIsLastConnectionRecoverRequired(station) != FALSE;
  NdisAcquireSpinLock(&s->ScanLock);
  s->ScanFlags |= STA_SCAN_DONE;
  if (s->ScanFlags & STA_SCAN_PERIODIC_STOPPED) {
    NdisReleaseSpinLock(&s->ScanLock);
    return NDIS_STATUS_SUCCESS;
  }
  const bool running = s->InternalScan && (s->ScanFlags & STA_SCAN_RUNNING) != 0;
  const ULONG delay = running ? 0u : recovering ? kInternalScanRecoveryDelayMs : kInternalScanDelayMs;
  const ULONG was_pending = MpTimerCancel(&s->InternalScanTimer);
  MpTimerSet(&s->InternalScanTimer, delay);
  NdisReleaseSpinLock(&s->ScanLock);
  if (running) SCAN_LOG(1, "%s: Port=%u Set timer = %d\n", kFn, Port->PortNumber, (int)delay);
  if (!was_pending) {
    if (ScanToRoam)
      SCAN_LOG(2, "%s:Failed to cancel the peridioc scan timer\n", kFn);
    else
      SCAN_LOG(2, "%s:Failed to cancel the peridioc scan timer %d\n", kFn, 0);
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS StaForceInternalScan(PMP_PORT Port) { return ForceInternalScan(Port, false); }
NDIS_STATUS StaForceInternalScanForRoaming(PMP_PORT Port) { return ForceInternalScan(Port, true); }

VOID StaCheckRoamingScan(PMP_PORT Port) {
  ScanRef s(Port);
  if (s == nullptr || Port->Vap == nullptr) return;
  const auto* g2 = (const MpConfigGroup2*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_ROAMING);
  // The firmware roams for the station while its roaming is on.
  if (g2 == nullptr || g2->LFR2_0Enabled != 0) return;
  const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(Port);
  if (t == nullptr) return;
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONGLONG last = s->LastInternalScanTime;
  const ULONGLONG gap = (ULONGLONG)(ULONG)t->RoamScanPeriod * s->ScanMultiplier;
  NdisReleaseSpinLock(&s->ScanLock);
  if (last != 0 && UpTimeMs() - last < gap) return;
  ULONG scan_mode = 0;
  if (StaIsRoamingScanNeeded(Port, &scan_mode)) StaForceInternalScanForRoaming(Port);
}

VOID StaResumePeriodicScans(PMP_PORT Port) {
  ScanRef s(Port);
  if (s == nullptr) return;
  NdisAcquireSpinLock(&s->ScanLock);
  s->ScanFlags &= ~STA_SCAN_PERIODIC_STOPPED;
  NdisReleaseSpinLock(&s->ScanLock);
}

ULONGLONG StaGetLastFullScanTime(PMP_PORT Port, PULONG FullScans) {
  ScanRef s(Port);
  if (s == nullptr) return 0;
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONGLONG last = s->LastFullScanTime;
  if (FullScans != nullptr) *FullScans = s->FullScanCount;
  NdisReleaseSpinLock(&s->ScanLock);
  return last;
}

ULONG StaGetScanMultiplier(PMP_PORT Port) {
  ScanRef s(Port);
  if (s == nullptr) return 0;
  NdisAcquireSpinLock(&s->ScanLock);
  const ULONG m = s->ScanMultiplier;
  NdisReleaseSpinLock(&s->ScanLock);
  return m;
}

VOID StaWaitForScanCompletion(PMP_PORT Port, ULONG WaitFlags) {
  static const char kFn[] = "StaWaitForScanCompletion";
  NT_ASSERT(KeGetCurrentIrql() < DISPATCH_LEVEL);
  ScanRef s(Port);
  if (s == nullptr) return;
  ULONG flags = ScanFlagsNow(s);
  SCAN_LOG(1, "%s: Port=%u WaitFlags=%08X ScanFlags=%08X\n", kFn, Port->PortNumber, WaitFlags, flags);
  if (!Waited(flags, WaitFlags)) return;
  wlan_scan_cancel(Port->Vap, s->Requestor, LoadScanId(s), 1);
  PADAPTER a = Port->Adapter;
  ULONGLONG total = 0;
  while (Waited(flags = ScanFlagsNow(s), WaitFlags)) {
    // A device on its way to low power waits in shorter steps.
    const bool low_power = __atomic_load_n(&a->D3Entering, __ATOMIC_RELAXED) != 0 && a->D3TimingOpEnable != 0;
    const ULONG step = low_power ? kWaitStepLowPowerMs : kWaitStepMs;
    NdisMSleep(step * 1000u);
    total += step;
    SCAN_LOG(1, "%s: Port=%u Waiting for scan to terminate TotalDelay=%llu Flags=%08X\n", kFn, Port->PortNumber,
             total, ScanFlagsNow(s));
    if (total >= kWaitLimitMs) {
      SCAN_LOG(1, "%s: Port=%u Timeout terminating scan %llu ms\n", kFn, Port->PortNumber, total);
      Sta11ScanComplete(Port, IEEE80211_REASON_TIMEDOUT);
      break;
    }
  }
  SCAN_LOG(1, "%s: Port=%u Scan Completed Flags=%08X\n", kFn, Port->PortNumber, ScanFlagsNow(s));
}

VOID StaWaitForStationScans(PSTATION Station) { StaWaitForScanCompletion(&Station->Port, 3); }

NDIS_STATUS Sta11CancelScan(PMP_PORT Port, ULONG, ULONG StopPeriodicScan) {
  ScanRef s(Port);
  if (s == nullptr) return NDIS_STATUS_SUCCESS;
  StaClearDeferrOperForScan(Port);
  PADAPTER a = Port->Adapter;
  const ULONGLONG ms = UpTimeMs();
  NdisAcquireSpinLock(&s->ScanLock);
  if (StopPeriodicScan) {
    s->ScanFlags |= STA_SCAN_PERIODIC_STOPPED;
    if (MpTimerCancel(&s->InternalScanTimer) != 0) s->ScanFlags &= ~STA_SCAN_COMPLETED;
  }
  const ULONG flags = s->ScanFlags;
  NdisReleaseSpinLock(&s->ScanLock);
  const bool running = (flags & (STA_SCAN_RUNNING | STA_SCAN_PREEMPTED)) != 0;
  SCAN_LOG(1, "%d.%03d | %s: Port=%u bStopPeriodicScan=%d Status=%08X Flags=%08X ScanFlags=%08X AdapterStatus=%08X "
           "bIsAnyScanInProgress=%d\n", (int)(ms / 1000), (int)(ms % 1000), "Sta11CancelScan", Port->PortNumber,
           (int)StopPeriodicScan, Port11GetState(Port), (ULONG)Port->Flags, flags,
           (ULONG)ReadNoFence((LONG const volatile*)&a->AdapterStatus), (int)running);
  if (running && !MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED)) StaWaitForScanCompletion(Port, 3);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11CancelScan(PMP_PORT Port, ULONG ScanArgument, ULONG StopInternalScan) {
  static const char kFn[] = "Port11CancelScan";
  SCAN_LOG(1, "%s: Port=%u bStopInternalScan=%d Status=%08X Flags=%02X AdapterStatus=%08X\n", kFn,
           Port->PortNumber, (int)StopInternalScan, Port11GetState(Port), (ULONG)Port->Flags,
           (ULONG)ReadNoFence((LONG const volatile*)&Port->Adapter->AdapterStatus));
  KeWaitForSingleObject(&Port->PortMutex, Executive, KernelMode, FALSE, nullptr);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (Port->PortType) {
    case EXTSTA_PORT: status = Sta11CancelScan(Port, ScanArgument, StopInternalScan); break;
    case EXTAP_PORT:
    case WFDGO_PORT:
    case RESERVED6_PORT:
    case EXTAP2_PORT:
      if (Port->Vap != nullptr) wlan_scan_cancel(Port->Vap, Port->ScanRequestorId, kScanAllOfRequestor, 1);
      break;
    case WFDDEV_PORT:
    case RESERVED7_PORT: break;
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: status = P2pClient11CancelScan(Port, nullptr); break;
    default:
      SCAN_LOG(1, "%s: Port=%u Attempting to cancel scan on unrecognized port type %d\n", kFn, Port->PortNumber,
               (int)Port->PortType);
      status = NDIS_STATUS_INVALID_PARAMETER;
      break;
  }
  KeReleaseMutex(&Port->PortMutex, FALSE);
  return status;
}

// ----- Scan results to the platform ------------------------------------------------------------------------------------
VOID Sta11NotifyScanentryUpdate(PMP_PORT Port, ieee80211_scan_entry* Entry, ULONG New) {
  ScanRef s(Port);
  if (s == nullptr || Entry == nullptr || Port->Vap == nullptr || Port->Vap->iv_ic->ic_curchan == nullptr) return;
  NdisAcquireSpinLock(&s->ScanLock);
  const bool task = (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0;
  NdisReleaseSpinLock(&s->ScanLock);
  if (!task && !(Port->Vap->iv_offload_scanning && StaFromPort(Port)->Nlo != nullptr && StaFromPort(Port)->Nlo->Installed))
    return;
  // The intake may replace the entry's frame at any time: its length, bytes, subtype and BSSID are read from the one
  // frame the view holds.
  wlan_scan_entry_lock(Entry);
  const scan_entry_frame_copy heard = scan_entry_copy_frame(Entry, [&](ULONG n) { return Alloc(Port, n); });
  const LONG rssi = wlan_scan_entry_rssi(Entry);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  UCHAR ssid_copy[32];
  ULONG ssid_len = wlan_scan_entry_copy_ssid(Entry, ssid_copy);
  SCAN_LOG(2, "%s: Port=%u scan entry updated: chan=%d, ssid=%32.*s, scan_entry=%p bNew = %d, rssi=%d, "
           "bssid=%02X:%02X:%02X:%02X:%02X:%02X.\n",
           "Sta11NotifyScanentryUpdate", Port->PortNumber, chan != nullptr ? (int)chan->ic_ieee : 0, (int)ssid_len,
           (const char*)ssid_copy, (void*)Entry, (int)New, (int)rssi, heard.bssid[0], heard.bssid[1], heard.bssid[2],
           heard.bssid[3], heard.bssid[4], heard.bssid[5]);
  wlan_scan_entry_unlock(Entry);
  const bool whole = heard.data != nullptr && chan != nullptr;
  if (task && whole)
    StaWdiScanBssEntryListIndication(Port, rssi, chan->ic_ieee, heard.bssid, heard.subtype, heard.data, heard.len);
  if (chan != nullptr)
    StaNloMatchScanEntry(Port, ssid_copy, ssid_len, rssi, chan->ic_ieee, heard.bssid, heard.subtype,
                         whole ? heard.data : nullptr, heard.len, task && whole);
  if (heard.data != nullptr) MpFreeMemory(heard.data);
}

NDIS_STATUS StaWdiScanBssEntryListIndication(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid,
                                             ULONG Subtype, const UCHAR* Frame, ULONG Length) {
  ScanRef s(Port);
  if (s == nullptr) return NDIS_STATUS_INVALID_PORT;
  PPORT_BSS_ENTRY e = PortConstructBssEntry(Port, Rssi, Channel, Bssid, Subtype, Frame, Length);
  if (e == nullptr) {
    SCAN_LOG(1, " %s fail to construct the BssEntry\n", "StaWdiScanBssEntryListIndication");
    return NDIS_STATUS_RESOURCES;
  }
  NdisAcquireSpinLock(&s->ScanLock);
  e->Next = s->Pending;
  s->Pending = e;
  s->PendingCount++;
  PPORT_BSS_ENTRY list = s->Pending;
  const ULONG count = s->PendingCount;
  PVOID transaction = s->TransactionId;
  const WDI_MESSAGE_HEADER task = s->Header;
  s->Pending = nullptr;
  s->PendingCount = 0;
  NdisReleaseSpinLock(&s->ScanLock);
  auto* array = (WDI_BSS_ENTRY*)Alloc(Port, count * (ULONG)sizeof(WDI_BSS_ENTRY));
  NDIS_STATUS status = NDIS_STATUS_RESOURCES;
  if (array == nullptr) {
    SCAN_LOG(1, " %s fail to alloc indbuf\n", "StaWdiScanBssEntryListIndication");
  } else {
    ULONG i = 0;
    for (PPORT_BSS_ENTRY p = list; p != nullptr; p = p->Next) array[i++] = p->Entry;
    WDI_BSS_LIST_PARAMETERS params{array, count};
    ULONG length = 0;
    UCHAR* buffer = nullptr;
    status = WdiGenerateMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &params, WDI_MESSAGE_HEADER_SIZE,
                                &WdiDriverAllocator, &length, &buffer);
    if (status != NDIS_STATUS_SUCCESS) {
      SCAN_LOG(1, " %s: failed to generate indication buffer\n", "StaWdiScanBssEntryListIndication");
    } else {
      auto* header = (PWDI_MESSAGE_HEADER)buffer;
      header->PortId = (USHORT)Port->PortNumber;
      header->Status = NDIS_STATUS_SUCCESS;
      header->TransactionId = task.TransactionId;
      WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, transaction, buffer,
                        length);
      WdiFreeGenerated(&WdiDriverAllocator, buffer);
    }
    MpFreeMemory(array);
  }
  if (array == nullptr) {
    // The entries stay pending and go out with the next indication.
    NdisAcquireSpinLock(&s->ScanLock);
    PPORT_BSS_ENTRY tail = list;
    while (tail->Next != nullptr) tail = tail->Next;
    tail->Next = s->Pending;
    s->Pending = list;
    s->PendingCount += count;
    NdisReleaseSpinLock(&s->ScanLock);
  } else {
    FreePending(list);
  }
  return status;
}

NDIS_STATUS Sta11FlushBSSList(PMP_PORT Port) {
  if (Port->Vap != nullptr) wlan_scan_table_flush(Port->Vap);
  return NDIS_STATUS_SUCCESS;
}

LONG StaClampRssi(LONG Rssi) { return Rssi > -10 ? -10 : Rssi < -200 ? -200 : Rssi; }


// ----- The port's scan control -----------------------------------------------------------------------------------------
NDIS_STATUS Port11StartWdiTaskScanRequest(PMP_PORT Port, PVOID RequestId, const WDI_MESSAGE_HEADER* Header,
                                          const WDI_SCAN_PARAMETERS* Params) {
  switch (Port->PortType) {
    case EXTSTA_PORT: return Sta11StartWdiTaskScan(Port, RequestId, Header, Params);
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: return P2pClient11StartWdiTaskScan(Port, RequestId, Header, Params);
    case 3: case 5: case 7: return NDIS_STATUS_SUCCESS;
    case 2: case 6: case 9: return NDIS_STATUS_SCAN_WRONG_PORT;
    default:
      SCAN_LOG(1, "%s: Port=%u Attempting to start scan on unrecognized port type %d\n",
               "Port11StartWdiTaskScanRequest", Port->PortNumber, (int)Port->PortType);
      return NDIS_STATUS_SCAN_WRONG_PORT;
  }
}

NDIS_STATUS Port11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId) {
  if (Port->PortType == EXTSTA_PORT) return Sta11GetScanIdentifiers(Port, Requestor, ScanId);
  if (Port->PortType == WFDCLIENT_PORT || Port->PortType == EXTSTA2_PORT)
    return P2pClientGetScanIdentifiers(Port, Requestor, ScanId);
  *Requestor = 0;
  *ScanId = nullptr;
  SCAN_LOG(1, "%s: Port=%u Unrecognized port type %d\n", "Port11GetScanIdentifiers", Port->PortNumber,
           (int)Port->PortType);
  return NDIS_STATUS_INVALID_PORT;
}

VOID Port11FreeScanParameters(ieee80211_scan_params* Scan) {
  if (Scan->chan_list != nullptr) MpFreeMemory(Scan->chan_list);
  if (Scan->ie_data != nullptr) MpFreeMemory(Scan->ie_data);
  Scan->chan_list = nullptr;
  Scan->ie_data = nullptr;
  Scan->num_channels = 0;
  Scan->ie_len = 0;
}

NDIS_STATUS Port11SetWdiTaskScanParameters(PMP_PORT Port, ULONG Kind, ieee80211_scan_params* Scan,
                                           const WDI_SCAN_PARAMETERS* Params) {
  ieee80211_vap* vap = Port->Vap;
  const ULONG ready = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  const ULONG active = Params->ScanType != 2;
  wlan_set_default_scan_parameters(vap, Scan, vap->iv_opmode, active, Kind > 2, ready, 1, 0, nullptr, 0);
  if (Params->Ies != nullptr && Params->IesLength != 0) {
    Scan->ie_data = (UCHAR*)Alloc(Port, Params->IesLength);
    if (Scan->ie_data == nullptr) {
      SCAN_LOG(1, "Port=%u Task_scan can't parse scan Ie\n", Port->PortNumber);
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(Scan->ie_data, Params->Ies, Params->IesLength);
    Scan->ie_len = Params->IesLength;
  }
  if (Params->Channels != nullptr && Params->ChannelCount != 0) {
    const ULONG n = Params->ChannelCount < PORT_WDI_SCAN_MAX_CHANNELS ? Params->ChannelCount
                                                                      : PORT_WDI_SCAN_MAX_CHANNELS;
    Scan->chan_list = (USHORT*)Alloc(Port, n * (ULONG)sizeof(USHORT));
    if (Scan->chan_list == nullptr) {
      Port11FreeScanParameters(Scan);
      SCAN_LOG(1, "Port=%u  Task_scan can't parse channel list\n", Port->PortNumber);
      return NDIS_STATUS_RESOURCES;
    }
    for (ULONG i = 0; i < n; i++) Scan->chan_list[i] = (USHORT)Params->Channels[i];
    Scan->num_channels = (UCHAR)n;
  } else {
    SCAN_LOG(2, "%s: if channel list not given. randomize supported channel list order\n",
             "Port11SetWdiTaskScanParameters");
    wlan_scan_randomize_channel_list(vap, 0);
  }
  Scan->num_ssid = 0;
  for (ULONG i = 0; i < Params->SsidCount && Scan->num_ssid < IEEE80211_SCAN_MAX_SSID; i++) {
    const WDI_SSID_ENTRY& e = Params->Ssids[i];
    if (e.SsidLength > IEEE80211_SCAN_SSID_LEN) continue;  // skipped, not cut
    ieee80211_scan_ssid& slot = Scan->ssid_list[Scan->num_ssid++];
    slot.len = e.SsidLength;
    RtlZeroMemory(slot.ssid, sizeof(slot.ssid));
    if (e.SsidLength != 0) RtlCopyMemory(slot.ssid, e.Ssid, e.SsidLength);
  }
  if (Scan->num_ssid == 0) {
    Scan->num_ssid = 1;  // one broadcast SSID
    Scan->ssid_list[0].len = 0;
  }
  Scan->num_bssid = 1;
  if (Params->Present & kScanBssidPresent)
    RtlCopyMemory(Scan->bssid_list[0], Params->Bssid, 6);
  else
    RtlFillMemory(Scan->bssid_list[0], 6, 0xFF);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  const ULONG active_dwell = Params->DwellTime, passive_dwell = Params->PassiveDwellTime;
  const ULONG max_time = Params->MaximumScanTime;
  const bool have_times = (Params->Present & kScanTimesPresent) != 0;
  if (have_times && (active_dwell == 0 || passive_dwell == 0 || max_time == 0)) {
    SCAN_LOG(1, "%s: invalid dwellTime, active=%d, passive=%d, maximum scan time=%d\n",
             "Port11SetWdiTaskScanParameters", (int)active_dwell, (int)passive_dwell, (int)max_time);
    result = NDIS_STATUS_INVALID_PARAMETER;
  } else if (have_times) {
    Scan->max_dwell_time_active = active_dwell;
    if (Scan->min_dwell_time_active > active_dwell) Scan->min_dwell_time_active = active_dwell;
    Scan->max_dwell_time_passive = passive_dwell;
    if (Scan->min_dwell_time_passive > passive_dwell) Scan->min_dwell_time_passive = passive_dwell;
    Scan->max_scan_time = ready ? PORT_SCAN_TIME_SHARED : max_time;
  }
  SCAN_LOG(2, "%s: active min dwell time %d, passive min dwell time %d, max off time %d, max scan time %d\n",
           "Port11SetWdiTaskScanParameters", (int)Scan->min_dwell_time_active, (int)Scan->min_dwell_time_passive,
           (int)Scan->burst_duration, (int)Scan->max_scan_time);
  return result;
}

NDIS_STATUS PortStartWdiTaskScan(PMP_PORT Port, ULONG Kind, const WDI_SCAN_PARAMETERS* Params) {
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  NDIS_STATUS status = Port11GetScanIdentifiers(Port, &requestor, &scan_id);
  if (status != NDIS_STATUS_SUCCESS) {
    SCAN_LOG(1, "%s: PortType=%u Failure! Can't get ScanIdentifiers ndisStatus:%u\n", "PortStartWdiTaskScan",
             Port->PortType, status);
    return status;
  }
  ieee80211_scan_params scan{};
  status = Port11SetWdiTaskScanParameters(Port, Kind, &scan, Params);
  if (status != NDIS_STATUS_SUCCESS) {
    Port11FreeScanParameters(&scan);
    return status;
  }
  ScanRef s(Port);
  int rc = wlan_scan_start(Port->Vap, &scan, requestor, Kind, scan_id);
  if (rc != 0) {
    MpLogPrint(0, "MP", nullptr, "%s: wlan_scan_start failed rc=0x%08X\n", "PortStartWdiTaskScan", rc);
    Port11FreeScanParameters(&scan);
    return NDIS_STATUS_SCAN_START_FAILED;
  }
  if (Params->RepeatScan && s != nullptr) {
    SCAN_LOG(2, "Port[%u] PortType=%u issues repeat scan", Port->PortNumber, Port->PortType);
    // The caller holds the port's claim, so no repeated pass reads the request being replaced.
    NdisAcquireSpinLock(&s->ScanLock);
    ieee80211_scan_params old = s->Saved;
    const bool had = s->HaveSaved;
    s->Saved = scan;  // the saved request owns its buffers now
    s->HaveSaved = true;
    s->RepeatCount = 1;
    NdisReleaseSpinLock(&s->ScanLock);
    if (had) Port11FreeScanParameters(&old);
  } else {
    // A client port keeps its own copy of a repeated request.
    if (Params->RepeatScan && (Port->PortType == WFDCLIENT_PORT || Port->PortType == EXTSTA2_PORT))
      P2pClient11SaveWdiTaskScanParameters(Port, &scan, Kind);
    Port11FreeScanParameters(&scan);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PortWdiAbortTaskScan(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS* Abort) {
  // The client keeps its scan task in its own record, under its own scan lock.
  if (Port->PortType == WFDCLIENT_PORT || Port->PortType == EXTSTA2_PORT) return P2pClient11AbortWdiTaskScan(Port, Abort);
  // One counted lookup for the whole abort: the lock and the state it guards stay those of one live context even
  // when the station's scan state is freed (and another made) meanwhile.
  ScanRef s(Port->PortType == EXTSTA_PORT ? Port : nullptr);
  if (s == nullptr) {
    SCAN_LOG(1, "%s: Port[%u] PortType=%u can't get scan lock - do nothing\n", "PortWdiAbortTaskScan",
             Port->PortNumber, Port->PortType);
    return NDIS_STATUS_SUCCESS;
  }
  const PNDIS_SPIN_LOCK lock = &s->ScanLock;
  NdisAcquireSpinLock(lock);
  if ((ULONG)s->Header.TransactionId != Abort->TransactionId) {
    SCAN_LOG(1, "%s: Port[%u] PortType=%u Failure! Transaction Id mismatch, cur=0x%x, abort=0x%x\n",
             "PortWdiAbortTaskScan", Port->PortNumber, Port->PortType, (unsigned)s->Header.TransactionId,
             (unsigned)Abort->TransactionId);
    NdisReleaseSpinLock(lock);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  s->RepeatCount = 0;
  SCAN_LOG(2, "%s: Port[%u] 0x%08x\n", "PortWdiAbortTaskScan", Port->PortNumber, s->ScanFlags);
  if (s->ScanFlags & kScanTaskStarting) {
    // A scan of the task is being started: its starter stops it once it runs (or ends the task if none starts).
    s->ScanFlags |= kScanAbortPending;
    NdisReleaseSpinLock(lock);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG scan_id = LoadScanId(s);
  const bool running = (s->ScanFlags & STA_SCAN_TASK_RUNNING) != 0;
  NdisReleaseSpinLock(lock);
  MpTimerCancel(&s->RepeatTimer);
  if (!running) {
    // Between two passes of a repeated scan: nothing runs, the task ends here.
    NdisAcquireSpinLock(lock);
    const bool owed = (s->ScanFlags & STA_SCAN_NO_TASK_PENDING) == 0;
    EndingTask ending{};
    if (owed) ending = EndTaskLocked(s);
    NdisReleaseSpinLock(lock);
    if (owed) {
      RestoreBeaconFilter(Port);
      IndicateScanComplete(s, ending, NDIS_STATUS_REQUEST_ABORTED);
    }
    return NDIS_STATUS_SUCCESS;
  }
  int rc = wlan_scan_cancel(Port->Vap, s->Requestor, scan_id, 1);
  if (rc == 0) {
    NdisAcquireSpinLock(lock);
    s->ScanFlags |= STA_SCAN_ABORTED;
    NdisReleaseSpinLock(lock);
  }
  return NDIS_STATUS_SUCCESS;
}

PPORT_BSS_ENTRY PortConstructBssEntry(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid, ULONG Subtype,
                                      const UCHAR* Frame, ULONG Length) {
  auto* e = (PPORT_BSS_ENTRY)Alloc(Port, (ULONG)sizeof(PORT_BSS_ENTRY) + Length);
  if (e == nullptr) {
    SCAN_LOG(1, "%s malloc fail: %d\n", "PortConstructBssEntry", (int)Length);
    SCAN_LOG(1, "%s: Port[%u] PortType=%u Failure! \n", "PortConstructBssEntry", Port->PortNumber, Port->PortType);
    return nullptr;
  }
  UCHAR* copy = (UCHAR*)(e + 1);
  RtlCopyMemory(e->Entry.Bssid, Bssid, 6);
  if (Length != 0) RtlCopyMemory(copy, Frame, Length);
  if (Subtype == IEEE80211_SCAN_SUBTYPE_BEACON) {
    e->Entry.Beacon = copy;
    e->Entry.BeaconLength = Length;
  } else {
    e->Entry.ProbeResponse = copy;
    e->Entry.ProbeResponseLength = Length;
  }
  const LONG dbm = Rssi + STA_NOISE_FLOOR;
  e->Entry.Rssi = (ULONG)(Port->PortType == EXTSTA_PORT ? StaClampRssi(dbm) : dbm);
  e->Entry.LinkQuality = Port->PortType == EXTSTA_PORT ? StaPortRssiToLinkQuality(Port, Rssi) : (ULONG)dbm;
  e->Entry.Present = kBssEntryPresent;
  e->Entry.Channel.ChannelNumber = Channel;
  e->Entry.Channel.BandId = Channel <= 14 ? 1 : 2;
  return e;
}

VOID PortFreeBssEntry(PPORT_BSS_ENTRY Entry) { MpFreeMemory(Entry); }
