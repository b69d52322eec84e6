// The P2P client port's scans: the platform's WDI scan task on the client's vap (repeated every 10 ms until the
// repeat count is cleared), BSS entries indicated as they are heard, the wait for a scan to end, the scan request
// record of the platform's own scan, and the vap's power save.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_message.h"
#include "ports/p2p_client.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "ports/wfd_device.h"
#include "umac/core/power_save.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_disc.h"
#include "wdi/adapter_indications.h"
#include "wdi/scan_requests.h"

// Keeps one record of the scan run for the platform and turns scanner events into indications. A
// start saves the message header and sets RUNNING before it calls the scanner. When a pass ends,
// P2pClientHandleTaskScanEvent either arms the repeat timer or sends the completion; the timer
// callback starts the next pass, or completes the task if the repeat was cleared meanwhile.
// ScanLock guards the record and the list of waiting BSS entries, and is dropped around scanner
// calls and indications. P2pClientInitScanState must run first: it obtains the requestor id by
// which events are matched, and the timer.
#define CSCAN_LOG(Level, ...) MP_LOG(0x100u, (Level), __VA_ARGS__)

namespace {

// Acquire load, because the scanner may write the id through the pointer handed to it while other
// threads read it.
ULONG LoadScanId(const P2P_CLIENT* c) { return __atomic_load_n(&c->ScanId, __ATOMIC_ACQUIRE); }

constexpr NDIS_STATUS kIndicationScanComplete = (NDIS_STATUS)0x4005003DL;
constexpr NDIS_STATUS kIndicationBssEntryList = (NDIS_STATUS)0x4005003EL;
// Passed to wlan_scan_cancel in place of a scan id, to cancel without naming one scan.
constexpr ULONG kScanAllOfVap = 0x1000000u;
constexpr ULONG kScanAll = 0x4000000u;
// The cancel result that ends the wait in P2pClientWaitForScanCompletion early.
constexpr int kNothingToCancel = 0x7FFFFFFB;
// Top bit of the request's scan type; the remaining bits are the kind of scan.
constexpr ULONG kP2pForcedScan = 0x80000000u;
// The dot11 scan request's fields read here (offsets in its fixed part; the variable part starts at 56).
constexpr ULONG kP2pReqScanType = 12;
constexpr ULONG kP2pReqRestricted = 16;  // the restricted-scan byte
constexpr ULONG kP2pReqSsidOffset = 20;
constexpr ULONG kP2pReqSsidCount = 24;
constexpr ULONG kReqUseRequestIe = 36;
constexpr ULONG kP2pReqIeOffset = 48;
constexpr ULONG kP2pReqIeLength = 52;
// The SSID and element offsets in the request count from here, not from the start of the request.
constexpr ULONG kP2pReqVariable = 56;

// Copies the bytes instead of casting the pointer, since the offsets come from the request and
// need not be aligned.
ULONG P2pScanRead32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Checks that `count` items of `size` bytes lie within the request. With length 100, offset 20,
// count 2 and size 12, start is 76 and 24 bytes are needed of the 24 left, so it fits. The sums
// are 64-bit, so a huge offset or count cannot wrap round to a small value, and `start <= length`
// must be tested first to keep the subtraction from going negative.
bool Inside(ULONG length, ULONG offset, ULONGLONG count, ULONG size) {
  const ULONGLONG start = (ULONGLONG)kP2pReqVariable + offset;
  return start <= length && count * size <= length - start;
}

PP2P_CLIENT P2pScanClientOf(PMP_PORT Port) { return P2pClientOf(Port); }

const char* EventName(ULONG t) { return wlan_scan_notification_event_name(t); }
const char* ReasonName(ULONG r) { return wlan_scan_notification_reason_name(r); }

// Sends the scan task's completion with the saved header.
void IndicateScanComplete(PMP_PORT Port, NDIS_STATUS Status) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  // Handle and header are taken together and the handle is cleared under the lock, so that a
  // request handle is handed back at most once. The indication itself goes out after the lock is
  // released.
  NdisAcquireSpinLock(&c->ScanLock);
  WDI_MESSAGE_HEADER header = c->WdiScanHeader;
  PVOID handle = c->ScanRequestHandle;
  c->ScanRequestHandle = nullptr;
  NdisReleaseSpinLock(&c->ScanLock);
  // Changes the local copy only; the saved header keeps the transaction id that a later abort is
  // compared with.
  header.PortId = (USHORT)Port->PortNumber;
  header.Status = Status;
  WdiIndicateStatus(Port->Adapter, kIndicationScanComplete, handle, &header, sizeof(header));
}

// The next pointer is read before the entry is freed. An empty list is fine.
void FreePendingList(PPORT_BSS_ENTRY list) {
  while (list != nullptr) {
    PPORT_BSS_ENTRY next = list->Next;
    PortFreeBssEntry(list);
    list = next;
  }
}

// Takes the waiting entries away (the caller frees or sends them), behind `First` when given, and counts them: the
// record's 8-bit count stops at 255, the list does not.
PPORT_BSS_ENTRY TakePending(PP2P_CLIENT c, ULONG* Count, PPORT_BSS_ENTRY First = nullptr) {
  NdisAcquireSpinLock(&c->ScanLock);
  PPORT_BSS_ENTRY list = c->PendingBssEntries;
  // Linked in under the same lock hold that detaches the waiting entries, so no other thread can
  // come between the two steps.
  if (First != nullptr) {
    First->Next = list;
    list = First;
  }
  c->PendingBssEntries = nullptr;
  c->PendingBssEntryCount = 0;
  NdisReleaseSpinLock(&c->ScanLock);
  *Count = 0;
  // Counted without the lock: once detached, the list belongs to the caller. This count is exact,
  // unlike the record's, and is used to size arrays.
  for (PPORT_BSS_ENTRY p = list; p != nullptr; p = p->Next) ++*Count;
  return list;
}

// Saturates instead of wrapping: 250 + 10 is 260 and gives 255, where a plain cast would give 4.
UCHAR AddCount(UCHAR Count, ULONG More) { return (UCHAR)(Count + More > 255 ? 255 : Count + More); }

// Runs after the pause between two passes. Starts the saved request again, or ends the task when
// the repeat has been withdrawn.
VOID P2pClientRepeatScanTimerCallback(PVOID, PVOID Context, PVOID, PVOID) {
  auto port = (PMP_PORT)Context;
  PP2P_CLIENT c = P2pScanClientOf(port);
  NdisAcquireSpinLock(&c->ScanLock);
  // P2pClient11ClearRepeatScan ran during the pause. No scan is running that could produce an end
  // event, so the completion has to be sent from here.
  if (c->RepeatScanCount == 0 || !c->HaveRepeatScanRequest) {
    NdisReleaseSpinLock(&c->ScanLock);
    IndicateScanComplete(port, NDIS_STATUS_SUCCESS);
    CSCAN_LOG(1, "Port=%u Repeat scan aborted\n", port->PortNumber);
    return;
  }
  // Taken as a structure copy under the lock, because the scanner is called without it. The copy
  // still points to the channel list and elements owned by the record, so it must not be freed
  // here.
  ieee80211_scan_params request = c->RepeatScanRequest;
  const ULONG priority = c->RepeatScanPriority;
  NdisReleaseSpinLock(&c->ScanLock);
  ULONG id = 0;
  const int rc = port->Vap != nullptr ? wlan_scan_start(port->Vap, &request, P2pClientScanRequestor(c), priority, &id)
                                      : (int)NDIS_STATUS_FAILURE;
  NdisAcquireSpinLock(&c->ScanLock);
  if (rc == 0) {
    __atomic_store_n(&c->ScanId, id, __ATOMIC_RELEASE);
    // Clears the low 16 bits, IDLE among them. While IDLE is set P2pClientNotifyScanEntryUpdate
    // drops what is heard, so the new pass could not report its entries.
    InterlockedAnd(&c->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_EVENT_BITS);
    InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_REPEATED);
    c->RepeatScanCount++;
  } else {
    CSCAN_LOG(1, "Port=%u RepeatScan %d: fail\n", port->PortNumber, (int)c->RepeatScanCount);
    // A failed start is tried again after 20 ms, unless the count was set to zero while the lock
    // was released.
    if (c->RepeatScanCount != 0) MpTimerSet(&c->RepeatScanTimer, P2P_CLIENT_REPEAT_RETRY_MS);
  }
  NdisReleaseSpinLock(&c->ScanLock);
}

}  // namespace

// ----- Scan state
// ----------------------------------------------------------------------------------------------------------
NDIS_STATUS P2pClientInitScanState(PMP_PORT Port) {
  // The flags start as IDLE, so entries heard before the first scan are not indicated and an abort
  // finds nothing to cancel.
  PP2P_CLIENT c = P2pScanClientOf(Port);
  NdisAcquireSpinLock(&c->ScanLock);
  c->ScanRequestHandle = nullptr;
  c->WdiScanId = 0;
  InterlockedExchange(&c->ScanFlags, P2P_CLIENT_SCAN_IDLE);
  __atomic_store_n(&c->ScanId, 0u, __ATOMIC_RELEASE);
  RtlZeroMemory(&c->WdiScanHeader, sizeof(c->WdiScanHeader));
  c->RepeatScanCount = 0;
  NdisReleaseSpinLock(&c->ScanLock);
  // The id is requested only while it is 0, so initialising again keeps the one already held.
  if (Port->Vap != nullptr && P2pClientScanRequestor(c) == 0) {
    ULONG id = 0;
    if (wlan_scan_get_requestor_id(Port->Vap, "P2P_CLIENT", &id) == 0)
      __atomic_store_n(&c->ClientScanRequestorId, (USHORT)id, __ATOMIC_RELEASE);
  }
  // The timer is likewise allocated once. If that fails, P2pClientFreeScanState gives back the
  // requestor id as well, leaving no half-initialised state.
  if (c->RepeatScanTimer == nullptr && MpTimerAlloc(Port->MiniportAdapterHandle, &c->RepeatScanTimer,
                                                    P2pClientRepeatScanTimerCallback, Port) != NDIS_STATUS_SUCCESS) {
    P2pClientFreeScanState(Port);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Also serves as the clean-up of a failed initialisation, hence the checks on timer, vap and id.
VOID P2pClientFreeScanState(PMP_PORT Port) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  if (c->RepeatScanTimer != nullptr) {
    // The timer goes first, because its callback uses the saved request that is freed next.
    MpTimerCancel(&c->RepeatScanTimer);
    MpTimerFree(&c->RepeatScanTimer);
  }
  P2pClient11ClearRepeatScan(Port);
  if (Port->Vap != nullptr && P2pClientScanRequestor(c) != 0)
    wlan_scan_clear_requestor_id(Port->Vap, P2pClientScanRequestor(c));
  // With 0 stored, events carrying the old id no longer match this port, and a later
  // initialisation asks for a new id.
  __atomic_store_n(&c->ClientScanRequestorId, (USHORT)0, __ATOMIC_RELEASE);
  ULONG count = 0;
  FreePendingList(TakePending(c, &count));
}

// Hands out the address of the record's ScanId, not its value: the scanner stores the id of the
// scan it starts through this pointer.
NDIS_STATUS P2pClientGetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  *Requestor = P2pClientScanRequestor(c);
  *ScanId = &c->ScanId;
  return NDIS_STATUS_SUCCESS;
}

// ----- The BSS list
// ---------------------------------------------------------------------------------------------------------
namespace {

constexpr ULONG kClientBssListAgeMs = 75000;

// The client's record: always an infrastructure BSS, the RSSI in dBm unclamped and the entry's RSSI as the link
// quality.
NDIS_STATUS ClientBssEntry(PUCHAR Record, ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                           LONG NoiseFloor) {
  // The entry's RSSI is relative to the noise floor: an RSSI of 40 with a noise floor of -95 is
  // written as -55 dBm, with 40 as the link quality.
  const LONG rssi = wlan_scan_entry_rssi(Entry);
  return PortWriteNativeBssEntry(Record, Entry, BytesFree, Port, rssi + NoiseFloor, (ULONG)rssi, 1, "P2PCLIENT ");
}

}  // namespace

// Checks the vap and the buffer, works out how old an entry may be, and leaves the walk over the
// scan table to PortEnumerateScanTable, which calls ClientBssEntry for the records.
NDIS_STATUS P2pClient11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  if (Array == nullptr || Length < 12) return NDIS_STATUS_INVALID_LENGTH;
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  const ULONGLONG full = wlan_scan_get_last_full_scan_time(Port->Vap);
  // Zero if the recorded time is not in the past, so the unsigned subtraction cannot wrap.
  const ULONGLONG since = full != 0 && (ULONGLONG)up.QuadPart > full ? (ULONGLONG)up.QuadPart - full : 0;
  // If the last full scan was 10 s ago the limit is 75000 + 10000 = 85000 ms, so entries that scan
  // found are not dropped merely because no scan has run since. Without a full scan it is 2 *
  // 75000 = 150000 ms.
  const ULONGLONG limit = kClientBssListAgeMs + (full != 0 ? since : kClientBssListAgeMs);
  const ULONG age_limit = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)limit;
  CSCAN_LOG(2, "%s: Port=%u TotalLength=%d AgeLimit=%lu LastCompleteScan=%llu\n", "P2pClient11EnumerateBSSList",
            Port->PortNumber, (int)Length, (unsigned long)age_limit, (unsigned long long)full);
  return PortEnumerateScanTable(Port, Array, Length, age_limit, 0xFFFFFFFFu, FALSE, ClientBssEntry, "p2p client ");
}

// ----- The WDI scan task
// ---------------------------------------------------------------------------------------------------
NDIS_STATUS P2pClient11StartWdiTaskScan(PMP_PORT Port, PVOID RequestHandle, const WDI_MESSAGE_HEADER* Header,
                                        const WDI_SCAN_PARAMETERS* Params) {
  // Starts the platform's scan if the adapter's permission allows it. The outcome arrives later
  // through P2pClientHandleTaskScanEvent; the status returned here only says whether the scan
  // started.
  PP2P_CLIENT c = P2pScanClientOf(Port);
  // Triggers 1 and 4 count as forced: they pass the FORCED permission and start with 2 instead of
  // 1.
  const bool forced = Params->ScanTrigger == 1 || Params->ScanTrigger == 4;
  const ULONG permission = __atomic_load_n(&Port->Adapter->StaScanSetting, __ATOMIC_RELAXED);
  switch (permission) {
    case STA_SCAN_PERMISSION_NONE:
      CSCAN_LOG(1, " Port[%u] scan fail: No external scan allowed\n", Port->PortNumber);
      return NDIS_STATUS_SCAN_REFUSED;
    case STA_SCAN_PERMISSION_FORCED:
      if (!forced) {
        CSCAN_LOG(1, " Port[%u] scan fail: only forced scans allowed\n", Port->PortNumber);
        return NDIS_STATUS_SCAN_REFUSED;
      }
      break;
    case STA_SCAN_PERMISSION_ALL:
      break;
    // An unknown permission value is logged and then treated like ALL.
    default:
      CSCAN_LOG(1, "    Invalid scan permission %d\n", (int)permission);
      break;
  }
  // Handle, header and RUNNING must be in place before the scan starts, since its events may come
  // before the start call returns and the completion is built from them.
  NdisAcquireSpinLock(&c->ScanLock);
  c->ScanRequestHandle = RequestHandle;
  c->WdiScanHeader = *Header;
  InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_RUNNING);
  NdisReleaseSpinLock(&c->ScanLock);
  const NDIS_STATUS status = PortStartWdiTaskScan(Port, forced ? 2 : 1, Params);
  if (status != NDIS_STATUS_SUCCESS) {
    CSCAN_LOG(1, "%s: Port=%u Mp11StartScan failed status=0x%08X\n", "P2pClient11StartWdiTaskScan", Port->PortNumber,
              status);
    // No scan will end, so the handle is taken back and RUNNING cleared. Otherwise a later
    // completion would carry this request's handle and a cancellation would wait for nothing.
    NdisAcquireSpinLock(&c->ScanLock);
    c->ScanRequestHandle = nullptr;
    InterlockedAnd(&c->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_RUNNING);
    NdisReleaseSpinLock(&c->ScanLock);
  }
  return status;
}

// The platform's discovery on a client port: one scan of the client's scan machinery, whose completion ends the
// task. The probe requests carry the platform's vendor elements and, when there is a device port, its P2P element.
NDIS_STATUS P2pClientStartWdiTaskDiscover(PMP_PORT Port, const WDI_MESSAGE_HEADER* TaskHeader,
                                          PP2P_DISCOVER_SCAN_PARAM Params) {
  // Builds the scan parameters from defaults, overlays what the platform asked for, and starts the
  // scan. The exits after the buffers are attached to `scan` release them through
  // Port11FreeScanParameters.
  static const char kFn[] = "P2pClientStartWdiTaskDiscover";
  constexpr ULONG kP2pIeRoom = 510;
  PP2P_CLIENT c = P2pScanClientOf(Port);
  ieee80211_vap* vap = Port->Vap;
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  NDIS_STATUS status = Port11GetScanIdentifiers(Port, &requestor, &scan_id);
  if (status != NDIS_STATUS_SUCCESS || vap == nullptr) {
    // The identifiers may be found while the vap is missing; success must not be returned then.
    if (status == NDIS_STATUS_SUCCESS) status = NDIS_STATUS_FAILURE;
    CSCAN_LOG(1, "%s: PortType=%u Failure! Can't get ScanIdentifiers ndisStatus:%u\n", kFn, Port->PortType, status);
    return status;
  }
  ieee80211_scan_params scan{};
  NdisAcquireSpinLock(&c->ScanLock);
  c->ScanRequestHandle = nullptr;  // the discovery's completion goes out by its header alone
  c->WdiScanHeader = *TaskHeader;
  NdisReleaseSpinLock(&c->ScanLock);
  const ULONG ready = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  // Fills in defaults first. The fields set below override them, and those the platform does not
  // give keep them.
  wlan_set_default_scan_parameters(vap, &scan, vap->iv_opmode, 1, 0, ready, 1, 0, nullptr, 0);

  // The vendor elements and room for the device's P2P element; a length the room cannot hold is refused.
  if (Params->VendorIesLength > 0xFFFFu - kP2pIeRoom) return NDIS_STATUS_INVALID_LENGTH;
  // One buffer holds both parts: the vendor elements at the start and up to 510 bytes for the P2P
  // element behind them. The check above limits the vendor part to 65535 - 510 = 65025 bytes.
  auto* ies = (UCHAR*)MpAllocateMemory(Port->MiniportAdapterHandle, Params->VendorIesLength + kP2pIeRoom,
                                       P2P_CLIENT_TAG, 16, kFn, __LINE__, 0);
  if (ies == nullptr) {
    CSCAN_LOG(1, "Port=%u Memory allocation failed\n", Port->PortNumber);
    return NDIS_STATUS_RESOURCES;
  }
  if (Params->VendorIesLength != 0) RtlCopyMemory(ies, Params->VendorIes, Params->VendorIesLength);
  uint32_t p2p_len = 0;
  PMP_PORT device = Port11FindWfdDevPort(Port->Adapter);
  if (device != nullptr && P2pWfdDevice(device)->P2pProtHandle != nullptr) {
    // If the element cannot be built its length is set to 0 and the scan goes out with the vendor
    // elements alone.
    if (p2p_prot_add_probe_req_ie(P2pWfdDevice(device)->P2pProtHandle, nullptr, ies + Params->VendorIesLength,
                                  kP2pIeRoom, &p2p_len) != 0) {
      p2p_len = 0;
    }
    CSCAN_LOG(2, "%s add p2p ie len :%d\n", kFn, (int)p2p_len);
  }
  // From here the buffer belongs to `scan`, so later exits must free the parameters rather than
  // `ies`.
  scan.ie_data = ies;
  scan.ie_len = Params->VendorIesLength + p2p_len;

  if (Params->Channels != nullptr && Params->ChannelCount != 0) {
    // Two bytes per channel. Without a list from the platform the defaults' channels stay in use.
    scan.chan_list = (USHORT*)MpAllocateMemory(Port->MiniportAdapterHandle, 2u * Params->ChannelCount,
                                               P2P_CLIENT_TAG, 16, kFn, __LINE__, 0);
    if (scan.chan_list == nullptr) {
      Port11FreeScanParameters(&scan);
      CSCAN_LOG(1, "Port=%u  Task_scan can't parse channel list\n", Port->PortNumber);
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(scan.chan_list, Params->Channels, 2u * Params->ChannelCount);
    scan.num_channels = Params->ChannelCount;
  }
  if (Params->Ssids != nullptr && Params->SsidCount != 0) {
    // More SSIDs than the parameter block can hold are cut off, which keeps the copy inside
    // ssid_list.
    const ULONG n = Params->SsidCount < IEEE80211_SCAN_MAX_SSID ? Params->SsidCount : IEEE80211_SCAN_MAX_SSID;
    RtlCopyMemory(scan.ssid_list, Params->Ssids, n * sizeof(ieee80211_scan_ssid));
    // A length above the maximum would make readers run past the SSID bytes; such an entry becomes
    // a zero-length SSID.
    for (ULONG i = 0; i < n; i++)
      if (scan.ssid_list[i].len > IEEE80211_SCAN_SSID_LEN) scan.ssid_list[i].len = 0;
    scan.num_ssid = n;
  }
  if (scan.num_ssid == 0) scan.num_ssid = 1;  // the defaults' broadcast SSID
  // Without a BSSID in the defaults the broadcast address is used, so the probes are not aimed at
  // one access point.
  if (scan.num_bssid == 0) {
    scan.num_bssid = 1;
    RtlFillMemory(scan.bssid_list[0], 6, 0xFF);
  }
  scan.max_dwell_time_active = Params->ActiveDwellTime;
  // The platform's maximum wins over the default minimum: a maximum of 20 with a default minimum
  // of 50 lowers the minimum to 20. The passive times are treated the same way.
  if (scan.min_dwell_time_active > scan.max_dwell_time_active) scan.min_dwell_time_active = scan.max_dwell_time_active;
  scan.max_dwell_time_passive = Params->PassiveDwellTime;
  if (scan.min_dwell_time_passive > scan.max_dwell_time_passive)
    scan.min_dwell_time_passive = scan.max_dwell_time_passive;
  // The rest times matter only when other vaps share the radio. With no active vap, minimum and
  // maximum are the same value; otherwise they come from a separate pair.
  if (scan.other_vaps_active != 0) {
    ieee80211_radio* ic = vap->iv_ic;
    if (wlan_get_active_vap_count(ic) == 0) {
      scan.min_rest_time = scan.max_rest_time = ic->ic_p2p_concurrent_rest_time;
    } else {
      scan.min_rest_time = ic->ic_p2p_sap_min_rest_time;
      scan.max_rest_time = ic->ic_p2p_sap_max_rest_time;
    }
  }
  scan.scan_mode = 1;
  // Replaces the default flags instead of adding to them, so a flag a forced scan needs must be
  // listed here.
  if (Params->ForceScan != 0)
    scan.flags = IEEE80211_SCAN_ACTIVE | IEEE80211_SCAN_HIGH_PRIORITY | IEEE80211_SCAN_DEFAULT_FLAGS;

  NdisAcquireSpinLock(&c->ScanLock);
  // Set before the start, for an event may arrive before wlan_scan_start returns. Set afterwards,
  // it could overwrite the state of a scan already ended.
  InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_RUNNING);
  NdisReleaseSpinLock(&c->ScanLock);
  const int rc = wlan_scan_start(vap, &scan, requestor, 2, scan_id);
  if (rc != 0) {
    MpLogPrint(0, "MP", nullptr, "%s: wlan_scan_start failed rc=0x%08X\n", kFn, rc);
    NdisAcquireSpinLock(&c->ScanLock);
    // No event will follow a failed start, so RUNNING is taken back here and the caller gets the
    // error instead of a completion.
    InterlockedAnd(&c->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_RUNNING);
    NdisReleaseSpinLock(&c->ScanLock);
    Port11FreeScanParameters(&scan);
    return NDIS_STATUS_SCAN_START_FAILED;
  }
  // A discovery without a repeat count is repeated until the platform ends it; the client keeps its own copy.
  if (Params->ScanRepeatCount == 0) {
    CSCAN_LOG(2, "Port[%u] PortType=%u issues repeat scan", Port->PortNumber, Port->PortType);
    // Saved only after the first pass has started, so a failed start leaves no repeat behind.
    P2pClient11SaveWdiTaskScanParameters(Port, &scan, 2);
  }
  Port11FreeScanParameters(&scan);
  return NDIS_STATUS_SUCCESS;
}

// Builds the copy completely before it is put into the record, so the timer callback never sees
// half a request. When memory runs out nothing is saved, and the earlier request is already gone.
NDIS_STATUS P2pClient11SaveWdiTaskScanParameters(PMP_PORT Port, const ieee80211_scan_params* Scan, ULONG Priority) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  P2pClient11ClearRepeatScan(Port);
  // The saved request owns copies of the channel list and the elements.
  ieee80211_scan_params copy = *Scan;
  // The structure copy still holds the caller's pointers. They are cleared so that freeing `copy`
  // on the failure path below cannot free the caller's buffers.
  copy.chan_list = nullptr;
  copy.ie_data = nullptr;
  if (Scan->chan_list != nullptr && Scan->num_channels != 0) {
    copy.chan_list = (USHORT*)MpAllocateMemory(Port->MiniportAdapterHandle, Scan->num_channels * sizeof(USHORT),
                                               P2P_CLIENT_TAG, 16, "P2pClient11SaveWdiTaskScanParameters", __LINE__, 0);
    if (copy.chan_list == nullptr) return NDIS_STATUS_RESOURCES;
    RtlCopyMemory(copy.chan_list, Scan->chan_list, Scan->num_channels * sizeof(USHORT));
  }
  if (Scan->ie_data != nullptr && Scan->ie_len != 0) {
    copy.ie_data = (UCHAR*)MpAllocateMemory(Port->MiniportAdapterHandle, Scan->ie_len, P2P_CLIENT_TAG, 16,
                                            "P2pClient11SaveWdiTaskScanParameters", __LINE__, 0);
    if (copy.ie_data == nullptr) {
      Port11FreeScanParameters(&copy);
      return NDIS_STATUS_RESOURCES;
    }
    RtlCopyMemory(copy.ie_data, Scan->ie_data, Scan->ie_len);
  }
  NdisAcquireSpinLock(&c->ScanLock);
  // The record takes over both buffers here; P2pClient11ClearRepeatScan releases them.
  c->RepeatScanRequest = copy;
  c->HaveRepeatScanRequest = TRUE;
  c->RepeatScanPriority = Priority;
  // A count other than zero is what keeps the repeat going. The timer callback adds one per pass
  // it starts, so 1 stands for the pass already running.
  c->RepeatScanCount = 1;
  NdisReleaseSpinLock(&c->ScanLock);
  return NDIS_STATUS_SUCCESS;
}

VOID P2pClient11ClearRepeatScan(PMP_PORT Port) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  NdisAcquireSpinLock(&c->ScanLock);
  // The request is moved out under the lock and its buffers are freed after the lock is released.
  // A second call finds the flag FALSE and frees nothing.
  ieee80211_scan_params old = c->RepeatScanRequest;
  const bool had = c->HaveRepeatScanRequest;
  RtlZeroMemory(&c->RepeatScanRequest, sizeof(c->RepeatScanRequest));
  c->HaveRepeatScanRequest = FALSE;
  c->RepeatScanCount = 0;
  NdisReleaseSpinLock(&c->ScanLock);
  if (had) Port11FreeScanParameters(&old);
}

// Receives the radio's scan events, including those of other ports. Events of this port's
// requestor update the flags; one that ends a pass leads to the next pass or to the completion.
VOID P2pClientHandleTaskScanEvent(ieee80211_vap*, ieee80211_scan_event* Ev, void* Arg) {
  auto port = (PMP_PORT)Arg;
  PP2P_CLIENT c = P2pScanClientOf(port);
  const ULONG t = Ev->type;
  if (t == IEEE80211_SCAN_STARTED || t == IEEE80211_SCAN_COMPLETED || t == IEEE80211_SCAN_RESTARTED ||
      t == IEEE80211_SCAN_DEQUEUED || t == IEEE80211_SCAN_PREEMPTED) {
    CSCAN_LOG(2, "%s: Port=%u EvtScanId=%d PortScanId=%d flags=%08X type=%s reason=%s chan=%3d\n",
              "P2pClientHandleTaskScanEvent", Port11NumberOf(port), (int)Ev->scan_id, (int)LoadScanId(c),
              (ULONG)ReadAcquire(&c->ScanFlags), EventName(t), ReasonName(Ev->reason),
              Ev->chan != nullptr ? (int)Ev->chan->ic_ieee : 0);
  }
  // Without this test the end of another port's scan would complete this port's task.
  if (Ev->requestor != P2pClientScanRequestor(c)) return;
  NdisAcquireSpinLock(&c->ScanLock);
  // The low bits describe the latest event only, so the previous state is cleared before the new
  // one is set.
  InterlockedAnd(&c->ScanFlags, ~(LONG)P2P_CLIENT_SCAN_EVENT_BITS);
  switch (t) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_RESTARTED:
      InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_STARTED);
      break;
    case IEEE80211_SCAN_COMPLETED:
      InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_COMPLETED);
      break;
    case IEEE80211_SCAN_DEQUEUED:
      InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_DEQUEUED);
      break;
    case IEEE80211_SCAN_PREEMPTED:
      InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_PREEMPTED);
      break;
    case IEEE80211_SCAN_RADIO_MEASUREMENT_START:
    case IEEE80211_SCAN_RADIO_MEASUREMENT_END:
      CSCAN_LOG(1, "%s: Port=%u scan_id=%d UNKNOWN EVENT=%02d reason=%02d chan=%3d\n", "P2pClientHandleTaskScanEvent",
                port->PortNumber, (int)Ev->scan_id, (int)t, (int)Ev->reason,
                Ev->chan != nullptr ? (int)Ev->chan->ic_ieee : 0);
      break;
    default:
      break;
  }
  // Only a completed or dequeued scan ends the pass. A preempted one just has its state recorded,
  // since a restart may follow.
  if ((ReadAcquire(&c->ScanFlags) & (P2P_CLIENT_SCAN_DEQUEUED | P2P_CLIENT_SCAN_COMPLETED)) == 0) {
    NdisReleaseSpinLock(&c->ScanLock);
    return;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The event type says that the scan ended, the reason says how: a COMPLETED event with a cancel
  // reason is reported as a failure.
  if (Ev->reason != IEEE80211_REASON_COMPLETED) {
    status = NDIS_STATUS_FAILURE;
    if (Ev->reason == IEEE80211_REASON_CANCELLED)
      CSCAN_LOG(1, " PORT[%u] scan: canceled\n", port->PortNumber);
    else
      CSCAN_LOG(1, " PORT[%u] scan: timeout\n", port->PortNumber);
  }
  // From here on newly heard entries are dropped and an abort has nothing to cancel, until a later
  // event or pass clears the flag.
  InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_IDLE);
  const bool repeat = c->RepeatScanCount != 0 && c->HaveRepeatScanRequest;
  NdisReleaseSpinLock(&c->ScanLock);
  // During a repeat the platform hears nothing between passes, and this pass's status is not kept.
  // If the repeat is cleared within the 10 ms pause, the timer callback sends the completion.
  if (repeat)
    MpTimerSet(&c->RepeatScanTimer, P2P_CLIENT_REPEAT_SCAN_MS);
  else
    IndicateScanComplete(port, status);
  // The scan table is emptied after a pass whether or not another follows.
  P2pClientFlushBSSList(port);
}

NDIS_STATUS P2pClient11AbortWdiTaskScan(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS* Abort) {
  static const char kFn[] = "PortWdiAbortTaskScan";
  PP2P_CLIENT c = P2pScanClientOf(Port);
  NdisAcquireSpinLock(&c->ScanLock);
  // The header saved at the start identifies the current task. An abort meant for an earlier task
  // must not stop the one running now.
  if ((ULONG)c->WdiScanHeader.TransactionId != Abort->TransactionId) {
    CSCAN_LOG(1, "%s: Port[%u] PortType=%u Failure! Transaction Id mismatch, cur=0x%x, abort=0x%x\n", kFn,
              Port->PortNumber, Port->PortType, (unsigned)c->WdiScanHeader.TransactionId,
              (unsigned)Abort->TransactionId);
    NdisReleaseSpinLock(&c->ScanLock);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // Flags and id are read in one lock hold, so that they describe the same moment; the decision
  // below rests on this snapshot.
  const ULONG flags = (ULONG)ReadAcquire(&c->ScanFlags);
  const ULONG id = LoadScanId(c);
  CSCAN_LOG(2, "%s: Port[%u] 0x%08x\n", kFn, Port->PortNumber, flags);
  NdisReleaseSpinLock(&c->ScanLock);
  // No further pass: between two passes the armed repeat timer completes the task, during one its end does.
  P2pClient11ClearRepeatScan(Port);
  if ((flags & P2P_CLIENT_SCAN_IDLE) != 0 || Port->Vap == nullptr) return NDIS_STATUS_SUCCESS;
  // Cancels by scan id, so other scans of this requestor are left alone. The end event this causes
  // sends the completion, because the repeat has already been cleared.
  if (wlan_scan_cancel(Port->Vap, P2pClientScanRequestor(c), id, 1) == 0) {
    NdisAcquireSpinLock(&c->ScanLock);
    InterlockedOr(&c->ScanFlags, P2P_CLIENT_SCAN_ABORTED);
    NdisReleaseSpinLock(&c->ScanLock);
  }
  return NDIS_STATUS_SUCCESS;
}

// With an id, only the scan it matches is cancelled; with null, the scans of this requestor on the
// vap. A mismatch is an error, while a port without a running scan counts as success.
NDIS_STATUS P2pClient11CancelScan(PMP_PORT Port, const ULONG* WdiScanId) {
  PP2P_CLIENT c = P2pScanClientOf(Port);
  NdisAcquireSpinLock(&c->ScanLock);
  const bool other = WdiScanId != nullptr && *WdiScanId != c->WdiScanId;
  const bool running = (ReadAcquire(&c->ScanFlags) & P2P_CLIENT_SCAN_RUNNING) != 0;
  const ULONG id = LoadScanId(c);
  // Decision and id are taken under the lock, but the scanner is called without it because its
  // events take the same lock.
  NdisReleaseSpinLock(&c->ScanLock);
  if (other) return NDIS_STATUS_INVALID_PARAMETER;
  if (!running) return NDIS_STATUS_SUCCESS;
  CSCAN_LOG(1, "%s p2pclient external scan in progress, cancel wait,ScanRequestor:%x,scan id:%d\n",
            "P2pClient11CancelScan", (ULONG)P2pClientScanRequestor(c), (int)id);
  if (Port->Vap != nullptr)
    wlan_scan_cancel(Port->Vap, P2pClientScanRequestor(c), WdiScanId != nullptr ? id : kScanAllOfVap, 1);
  return NDIS_STATUS_SUCCESS;
}

// Cancels at least once. Bit 0 of WaitFlags asks it to wait as well, and it then sleeps, so the
// caller must be in a context where that is allowed.
VOID P2pClientWaitForScanCompletion(PMP_PORT Port, ULONG WaitFlags) {
  static const char kFn[] = "P2pClientWaitForScanCompletion";
  PP2P_CLIENT c = P2pScanClientOf(Port);
  CSCAN_LOG(1, "%s: Port=%u WaitFlags=%08X ScanFlags=%08X\n", kFn, Port->PortNumber, WaitFlags,
            (ULONG)ReadAcquire(&c->ScanFlags));
  if (Port->Vap == nullptr) return;
  int rc = wlan_scan_cancel(Port->Vap, P2pClientScanRequestor(c), kScanAllOfVap, 1);
  ULONG waited = 0;
  // Ends when the scanner has nothing left to cancel, when RUNNING is gone, or after 5000 ms,
  // which is 100 steps of 50 ms. The cancel is repeated in each step, so a scan started meanwhile
  // is caught too.
  while (rc != kNothingToCancel && (WaitFlags & 1) != 0 && (ReadAcquire(&c->ScanFlags) & P2P_CLIENT_SCAN_RUNNING)) {
    if (waited >= P2P_CLIENT_SCAN_WAIT_MS) {
      CSCAN_LOG(1, "%s: Port=%u Timeout terminating scan %d ms\n", kFn, Port->PortNumber, (int)waited);
      break;
    }
    NdisMSleep(P2P_CLIENT_SCAN_WAIT_STEP_MS * 1000);
    waited += P2P_CLIENT_SCAN_WAIT_STEP_MS;
    CSCAN_LOG(1, "%s: Port=%u Waiting for scan to terminate TotalDelay=%d Flags=%08X\n", kFn, Port->PortNumber,
              (int)waited, (ULONG)ReadAcquire(&c->ScanFlags));
    rc = wlan_scan_cancel(Port->Vap, P2pClientScanRequestor(c), kScanAllOfVap, 1);
  }
  CSCAN_LOG(1, "%s: Port=%u Scan Completed Flags=%08X\n", kFn, Port->PortNumber, (ULONG)ReadAcquire(&c->ScanFlags));
}

NDIS_STATUS P2pClientCancelAllScansWithFlag(PMP_PORT Port, BOOLEAN NoDisassoc) {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  // Prints the up time as seconds and milliseconds: 12345 ms appears as 12.345.
  CSCAN_LOG(1, "%d.%03d | %s: Port=%u Flags=%08X\n", (int)(up.QuadPart / 1000), (int)(up.QuadPart % 1000),
            "P2pClientCancelAllScans", Port->PortNumber, (ULONG)NoDisassoc);
  // The scan is ended before the table is flushed and the connection reset, so it does not go on
  // filling a table that was just emptied. The wait can take up to 5 s.
  if (ReadAcquire(&P2pScanClientOf(Port)->ScanFlags) & P2P_CLIENT_SCAN_RUNNING) P2pClientWaitForScanCompletion(Port, 1);
  P2pClientFlushBSSList(Port);
  return P2pClientResetConnection(Port, NoDisassoc);
}

// The ordinary stop path: NoDisassoc is FALSE, so the disassociation frame is not suppressed.
NDIS_STATUS P2pClientCancelAllScans(PMP_PORT Port) { return P2pClientCancelAllScansWithFlag(Port, FALSE); }

NDIS_STATUS P2pClientFlushBSSList(PMP_PORT Port) {
  if (Port->Vap != nullptr) wlan_scan_table_flush(Port->Vap);
  CSCAN_LOG(2, "%s: Port=%d, Flush Device List.\n", "P2pClientFlushBSSList", Port->PortNumber);
  return NDIS_STATUS_SUCCESS;
}

// ----- BSS entries as they are heard
// ------------------------------------------------------------------------------------
VOID P2pClientNotifyScanEntryUpdate(PMP_PORT Port, ieee80211_scan_entry* Entry) {
  // Sends an entry to the platform while a scan is under way, together with entries left over from
  // an earlier failed attempt. The frame copy is freed on each path after it was made.
  static const char kFn[] = "P2pClientWdiScanBssEntryListIndication";
  PP2P_CLIENT c = P2pScanClientOf(Port);
  if (Entry == nullptr || Port->Vap == nullptr || Port->Vap->iv_ic->ic_curchan == nullptr) return;
  // The intake may replace the entry's frame at any time: its length, bytes, subtype and BSSID are read from the one
  // frame the view holds.
  wlan_scan_entry_lock(Entry);
  const scan_entry_frame_copy heard = scan_entry_copy_frame(Entry, [&](ULONG n) {
    return MpAllocateMemory(Port->MiniportAdapterHandle, n, P2P_CLIENT_TAG, 16, kFn, __LINE__, 0);
  });
  // Read under the same entry lock as the frame, so signal and channel belong to what was copied.
  const LONG rssi = wlan_scan_entry_rssi(Entry);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  wlan_scan_entry_unlock(Entry);
  if (heard.data == nullptr) return;
  CSCAN_LOG(2, "==> %s \n", kFn);
  NdisAcquireSpinLock(&c->ScanLock);
  const bool idle = (ReadAcquire(&c->ScanFlags) & P2P_CLIENT_SCAN_IDLE) != 0;
  NdisReleaseSpinLock(&c->ScanLock);
  // Outside a scan there is no task to report to, so the entry is dropped and waiting ones are
  // freed. An entry without a channel is dropped too, but leaves the waiting ones alone.
  if (idle || chan == nullptr) {
    if (idle) {
      ULONG n = 0;
      FreePendingList(TakePending(c, &n));
    }
    MpFreeMemory(heard.data);
    return;
  }
  PPORT_BSS_ENTRY e =
      PortConstructBssEntry(Port, rssi, chan->ic_ieee, heard.bssid, heard.subtype, heard.data, heard.len);
  // The frame copy ends here, so the constructed entry must not keep pointers into it.
  MpFreeMemory(heard.data);
  if (e == nullptr) {
    CSCAN_LOG(1, " %s fail to construct the BssEntry\n", kFn);
    return;
  }
  // The entry and those left waiting are taken in one step: taken apart, another indication could take them all
  // in between and leave this one an empty list (and nothing to put back should its array fail).
  ULONG count = 0;
  PPORT_BSS_ENTRY list = TakePending(c, &count, e);
  // The count is at least 1, since the new entry is in the list.
  auto* array = (WDI_BSS_ENTRY*)MpAllocateMemory(Port->MiniportAdapterHandle, count * (ULONG)sizeof(WDI_BSS_ENTRY),
                                                 P2P_CLIENT_TAG, 16, kFn, __LINE__, 0);
  if (array == nullptr) {
    CSCAN_LOG(1, " %s fail to alloc indbuf\n", kFn);
    // The entries stay waiting for the next indication.
    NdisAcquireSpinLock(&c->ScanLock);
    // Entries may have been added while the lock was released. The list goes in front of them: A
    // and B put back while C waits gives A, B, C and a count of 1 + 2 = 3.
    PPORT_BSS_ENTRY tail = list;
    while (tail->Next != nullptr) tail = tail->Next;
    tail->Next = c->PendingBssEntries;
    c->PendingBssEntries = list;
    c->PendingBssEntryCount = AddCount(c->PendingBssEntryCount, count);
    NdisReleaseSpinLock(&c->ScanLock);
    return;
  }
  ULONG i = 0;
  // Copies the entry structures only; what they point to still belongs to the list, so the list
  // may be freed only after the message has been generated.
  for (PPORT_BSS_ENTRY p = list; p != nullptr; p = p->Next) array[i++] = p->Entry;
  WDI_BSS_LIST_PARAMETERS params{array, count};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // If the message cannot be built, the entries are freed below without being reported; only the
  // failed array allocation keeps them for later.
  if (WdiGenerateMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator,
                         &length, &buffer) == NDIS_STATUS_SUCCESS) {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    header->PortId = (USHORT)Port->PortNumber;
    header->Status = NDIS_STATUS_SUCCESS;
    NdisAcquireSpinLock(&c->ScanLock);
    // Transaction id and handle are read in one lock hold so that they belong to the same task.
    // The handle is not cleared here, because the completion still needs it.
    header->TransactionId = c->WdiScanHeader.TransactionId;
    PVOID handle = c->ScanRequestHandle;
    NdisReleaseSpinLock(&c->ScanLock);
    WdiIndicateStatus(Port->Adapter, kIndicationBssEntryList, handle, buffer, length);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  MpFreeMemory(array);
  FreePendingList(list);
  CSCAN_LOG(2, "<== %s \n", kFn);
}

// ----- The platform's own scan request
// ------------------------------------------------------------------------------------
NDIS_STATUS P2pClientSetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, PVOID,
                                       ULONG Level, UCHAR External, PVOID LengthPlace, ULONG) {
  // Turns the platform's raw scan request into scan parameters. Counts and offsets in the request
  // are checked against its length, and a part that does not fit is left out rather than failing
  // the request.
  static const char kFn[] = "P2pClientSetScanParameters";
  ieee80211_vap* vap = Port->Vap;
  // The caller may pass the real length; without it the fixed request size is assumed.
  const ULONG length = LengthPlace != nullptr ? *(const ULONG*)LengthPlace : MP_DOT11_SCAN_REQUEST_SIZE;
  // A type of 0x80000001 splits into forced and kind 1. Kinds 1 and 3 give an active scan, the
  // others a passive one.
  const ULONG os_type = P2pScanRead32(ScanRequest + kP2pReqScanType);
  const bool forced = (os_type & kP2pForcedScan) != 0;
  const ULONG kind = os_type & ~kP2pForcedScan;
  const bool active = kind == 1 || kind == 3;
  const bool joined = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
  ULONG count = P2pScanRead32(ScanRequest + kP2pReqSsidCount);
  // Limited before the range check, so a request with too many SSIDs still uses the first ones
  // instead of losing them all.
  if (count > IEEE80211_SCAN_MAX_SSID) count = IEEE80211_SCAN_MAX_SSID;
  const ULONG first = P2pScanRead32(ScanRequest + kP2pReqSsidOffset);
  // If the list does not lie wholly inside the request, none of it is read and the defaults' SSID
  // handling applies.
  if (!Inside(length, first, count, MP_DOT11_SCAN_SSID_ENTRY_SIZE)) count = 0;
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* e = ScanRequest + kP2pReqVariable + first + i * MP_DOT11_SCAN_SSID_ENTRY_SIZE;
    // An entry is a 4-byte length followed by the SSID bytes. The full SSID field is copied
    // whatever the length says, and an overlong length becomes 0.
    ssids[i].len = P2pScanRead32(e);
    if (ssids[i].len > IEEE80211_SCAN_SSID_LEN) ssids[i].len = 0;
    std::memcpy(ssids[i].ssid, e + 4, IEEE80211_SCAN_SSID_LEN);
  }
  wlan_set_default_scan_parameters(vap, Scan, vap->iv_opmode, active, Level >= 3 || forced, joined, External, count,
                                   count != 0 ? ssids : nullptr, 0);
  if (ScanRequest[kP2pReqRestricted] != 0) Scan->behaviour_flags = 1;
  const ULONG ie_length = P2pScanRead32(ScanRequest + kP2pReqIeLength);
  const ULONG ie_offset = P2pScanRead32(ScanRequest + kP2pReqIeOffset);
  // The elements are used only if the request's flag asks for them and they lie inside the
  // request. If the allocation fails, the scan goes on without them and still reports success.
  if (ScanRequest[kReqUseRequestIe] != 0 && ie_length != 0 && Inside(length, ie_offset, ie_length, 1)) {
    Scan->ie_data =
        (UCHAR*)MpAllocateMemory(Port->MiniportAdapterHandle, ie_length, P2P_CLIENT_TAG, 16, kFn, __LINE__, 0);
    if (Scan->ie_data != nullptr) {
      std::memcpy(Scan->ie_data, ScanRequest + kP2pReqVariable + ie_offset, ie_length);
      Scan->ie_len = ie_length;
    }
  }
  // Set after the defaults, so these minimums apply whatever the defaults chose.
  Scan->min_dwell_time_active = 110;
  Scan->min_dwell_time_passive = 110;
  Scan->idle_time = 20;  // word 9
  ULONG stations = 0, adhoc = 0, aps = 0, type6 = 0, devices = 0, clients = 0, gos = 0;
  Port11GetActivePortCount(Port, &stations, &adhoc, &aps, &type6, &devices, &clients, &gos);
  // Any active port, of whatever kind, makes the scan rest at least 200 between channels, leaving
  // the others air time.
  if (stations + adhoc + aps + type6 + devices + clients + gos != 0) {
    Scan->other_vaps_active = 1;
    Scan->min_rest_time = 200;
  }
  // 4 * 110 = 440, taken from the minimum set above; the order of these assignments matters.
  Scan->repeat_probe_time = 4 * Scan->min_dwell_time_passive;  // word 8
  Scan->flags |= 0x200;
  // Here the minimum wins and the maximum is raised to it, the reverse of what
  // P2pClientStartWdiTaskDiscover does. The passive and rest times follow the same rule.
  if (Scan->max_dwell_time_active < Scan->min_dwell_time_active)
    Scan->max_dwell_time_active = Scan->min_dwell_time_active;
  if (Scan->max_dwell_time_passive < Scan->min_dwell_time_passive)
    Scan->max_dwell_time_passive = Scan->min_dwell_time_passive;
  if (Scan->max_rest_time < Scan->min_rest_time) Scan->max_rest_time = Scan->min_rest_time;
  if (Scan->idle_time > Scan->min_dwell_time_active) Scan->idle_time = Scan->min_dwell_time_active;
  return NDIS_STATUS_SUCCESS;
}

// ----- Power
// ---------------------------------------------------------------------------------------------------------------
NDIS_STATUS P2pClientSetPower(PMP_PORT Port, ULONG PowerEvent, PVOID) {
  // Event 1 leaves the port as it is. Another event ends the scan and the connection, and success
  // is returned whatever came of that.
  if (PowerEvent == 1) return NDIS_STATUS_SUCCESS;
  P2pClientCancelAllScans(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS P2pClient11SetPowerMgmtRequest(PMP_PORT Port, ULONG Level) {
  static const char kFn[] = "P2pClient11SetPowerMgmtRequest";
  ULONG mode;
  // Levels 0, 8, 16 and 24 map to modes 0 to 3, that is the level divided by 8. A value in
  // between, such as 12, is refused before the vap is touched.
  switch (Level) {
    case 0:
      mode = 0;
      break;
    case 8:
      mode = 1;
      break;
    case 16:
      mode = 2;
      break;
    case 24:
      mode = 3;
      break;
    default:
      return NDIS_STATUS_INVALID_DATA;
  }
  // A missing vap is turned into an error code, so it is logged and returned like a failure of the
  // call itself.
  const LONG_PTR rc = Port->Vap != nullptr ? wlan_set_powersave(Port->Vap, mode) : (LONG_PTR)NDIS_STATUS_FAILURE;
  if (rc != 0)
    CSCAN_LOG(1, "%s: ERROR=0x%x, Port=%u, failed to set powersave level to %d\n", kFn, (ULONG)rc, Port->PortNumber,
              (int)Level);
  else
    CSCAN_LOG(1, "%s: Port=%u, set powersave level to %d\n", kFn, Port->PortNumber, (int)Level);
  return (NDIS_STATUS)rc;
}

NDIS_STATUS P2pClient11SetForcedSleep(PMP_PORT Port, BOOLEAN Enable) {
  static const char kFn[] = "P2pClient11SetForcedSleep";
  CSCAN_LOG(1, "%s: Port=%u, call wlan_pwrsave_force_sleep, enable=%d\n", kFn, Port->PortNumber, (int)Enable);
  if (Port->Vap == nullptr) return NDIS_STATUS_FAILURE;
  // Scans are cancelled before the sleep state changes, on enabling as well as on disabling, since
  // a scan needs the radio awake. The result is ignored because there may be none to cancel.
  wlan_scan_cancel(Port->Vap, P2pClientScanRequestor(P2pScanClientOf(Port)), kScanAll, 1);
  const LONG_PTR rc = wlan_pwrsave_force_sleep(Port->Vap, Enable ? 1 : 0);
  if (rc != 0) {
    CSCAN_LOG(1, "%s: Port=%u, wlan_pwrsave_force_sleep returns error=%d\n", kFn, Port->PortNumber, (int)rc);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// WMM power save is done through forced sleep on this port: starting it puts the vap to sleep,
// stopping it wakes the vap.
NDIS_STATUS P2pClient11StartWmmPowerSave(PMP_PORT Port) { return P2pClient11SetForcedSleep(Port, TRUE); }
NDIS_STATUS P2pClient11StopWmmPowerSave(PMP_PORT Port) { return P2pClient11SetForcedSleep(Port, FALSE); }

namespace {
ULONG LinkRate(PMP_PORT Port, bool Receive) {
  // Without an active connection machine or a vap there is no link, and the rate is reported as 0.
  if (ReadAcquire(&P2pScanClientOf(Port)->ConnectionSmActive) == 0 || Port->Vap == nullptr) return 0;
  ULONG rx = 0, tx = 0;
  wlan_get_linkrate(Port->Vap, &rx, &tx);
  // Whole division by 1000 drops the remainder: 65000 gives 65 and 6500 gives 6.
  return (Receive ? rx : tx) / 1000;
}
}  // namespace

ULONG P2pClient11GetLastRcvRate(PMP_PORT Port) { return LinkRate(Port, true); }
ULONG P2pClient11GetLastXmitRate(PMP_PORT Port) { return LinkRate(Port, false); }
