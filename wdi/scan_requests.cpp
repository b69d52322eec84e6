// The platform's scan, network-list and reset requests, the station's receive-coalescing filters and the radio's
// scan claim. A scan or network-list request waits (briefly) for an internal reset to end before the port layer
// takes it; a reset request only queues the adapter's reset work item, whose end answers the platform. Only one scan
// owns the radio at a time: the claim is the three scan bits of AdapterStatus.
#include "wdi/scan_requests.h"

#include <cstring>

#include "core/log.h"
#include "core/os_services.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

constexpr ULONG kScanLog = 0x100u;   // scan component
constexpr ULONG kResetLog = 0x4u;    // request component
constexpr ULONG kResetWaitMs = 500;  // how long a scan waits for an internal reset, and retries behind one
// The window is judged by uptime and not by counting steps: 500 ms at 50 ms a step is about ten
// sleeps, and fewer when the sleeps run long.
constexpr ULONG kResetPollMs = 50;
constexpr ULONG kMaxSsidLength = 32;
constexpr ULONG kMaxCoalescingFilterId = 11;  // the station's filter slots are 1 to 11
constexpr ULONG kScanApiMissing = 0x3FFFFFF3u;

// Milliseconds since the system started. Unlike the time of day it does not jump when the clock is
// set, so the difference of two readings is a true wait.
ULONGLONG UpTimeMs() {
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  return (ULONGLONG)now.QuadPart;
}

// Copies the four bytes instead of casting the pointer, so a field may sit at any alignment. The
// caller must already know that the four bytes lie inside the buffer.
ULONG Read32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Sleeps one poll step; true (and logged) once the window that began at `start` is over.
bool PollWindowOver(PMP_PORT Port, const char* Fn, ULONGLONG start, bool retrying) {
  // NdisMSleep takes microseconds, hence the factor of 1000. It may only be called at passive
  // level, so no caller of this function may hold a spin lock.
  NdisMSleep(kResetPollMs * 1000);
  const ULONGLONG waited = UpTimeMs() - start;
  // The time is tested after the sleep, so a caller gets at least one full step even when its
  // window is nearly spent.
  if (waited < kResetWaitMs) return false;
  if (retrying) {
    MP_LOG(kScanLog, 1, "%s: Port=%u Timeout retrying scan: %llu ms\n", Fn, Port->PortNumber,
           (unsigned long long)waited);
  } else {
    MP_LOG(kScanLog, 1, "%s: Port=%u Timeout retrying scan in %llu ms\n", Fn, Port->PortNumber,
           (unsigned long long)waited);
  }
  return true;
}

// Waits while an internal reset runs, at most 500 ms; then goes on and lets the port layer answer.
void WaitForInternalReset(PMP_PORT Port, const char* Fn) {
  // Returns at once when no reset is running. A timeout is not reported to the caller, which goes
  // on in the same way in both cases.
  const ULONGLONG start = UpTimeMs();
  while (MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_RESET_IN_PROGRESS)) {
    MP_LOG(kScanLog, 1, "%s: Port=%u Wait for internal reset completion AdapterStatus=%08X\n", Fn, Port->PortNumber,
           (unsigned)ReadAcquire((volatile LONG*)&Port->Adapter->AdapterStatus));
    if (PollWindowOver(Port, Fn, start, false)) return;
  }
}

// The request's SSIDs, BSS type and scan type. The SSID array must lie inside the buffer the platform gave.
NDIS_STATUS ValidateScanRequest(const UCHAR* Request, ULONG Length) {
  // The fields here are read at fixed offsets up to byte 27 with no test of their own, so the
  // caller must have checked the fixed part's length first.
  const ULONG count = Read32(Request + 24);
  if (count == 0) {
    MP_LOG(kScanLog, 1, "No SSID found in the scan data\n");
    return NDIS_STATUS_INVALID_DATA;
  }
  // The offset stored at byte 20 counts from byte 56 of the request. The sum is made in 64 bits
  // because it could wrap in 32: an offset of 0xFFFFFFF0 would give 40 and pass the test, while
  // here it gives 4294967336 and is refused.
  const ULONGLONG first = 56ull + Read32(Request + 20);
  if (first + (ULONGLONG)count * MP_DOT11_SCAN_SSID_ENTRY_SIZE > Length) {
    MP_LOG(kScanLog, 1, "The SSID array (%u entries at %llu) lies outside the %u-byte request\n", (unsigned)count,
           (unsigned long long)first, (unsigned)Length);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Must stay behind the bounds test above: that test is what keeps each of these reads inside the
  // buffer and limits the loop to entries that fit in it.
  for (ULONG i = 0; i < count; i++) {
    // Each entry starts with its SSID's length. A length of 0 passes and so does 32; 33 refuses
    // the whole request, not just that entry.
    const ULONG len = Read32(Request + first + (ULONGLONG)i * MP_DOT11_SCAN_SSID_ENTRY_SIZE);
    if (len > kMaxSsidLength) {
      MP_LOG(kScanLog, 1, "The SSID length provided (%d) is greater than max SSID length (%d)\n", (int)len,
             (int)kMaxSsidLength);
      return NDIS_STATUS_INVALID_LENGTH;
    }
  }
  const ULONG bss_type = Read32(Request);
  if (bss_type < 1 || bss_type > 3) {
    MP_LOG(kScanLog, 1, "BSS Type %d not supported\n", (int)bss_type);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Matches whole values, not bits: 1 to 3, the same three with the top bit set, and 0x04000000
  // alone. A mixture such as 0x04000001 is refused.
  switch (Read32(Request + 12)) {
    case 1: case 2: case 3: case 0x80000001u: case 0x80000002u: case 0x80000003u: case 0x04000000u: break;
    default:
      MP_LOG(kScanLog, 1, "Dot11 scan type %d not supported\n", (int)Read32(Request + 12));
      return NDIS_STATUS_NOT_SUPPORTED;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ----- Scan requests -----------------------------------------------------------------------------------------------
NDIS_STATUS MpScanRequest(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed, ULONG Mode) {
  static const char kFn[] = "MpScanRequest";
  PADAPTER a = Port->Adapter;
  // This exit and the two after it come before the out parameters are set, so *Read and *Needed
  // keep whatever the caller put there.
  if (a->DriverMode != 0) return NDIS_STATUS_SUCCESS;  // test modes answer without scanning
  if (Port->Vap == nullptr) {
    MP_LOG(kScanLog, 1, "%s: Port=%u ********* VAP is not exist **********\n", kFn, Port->PortNumber);
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  if (a->MonitorMode) {
    MP_LOG(kScanLog, 1, "%s: Port=%u ********* Monitor mode enbaled Scan is not permitted**********\n", kFn,
           Port->PortNumber);
    return NDIS_STATUS_SUCCESS;
  }
  MP_LOG(kScanLog, 2, "%s: Port=%u ********* SCANNING FOR BSS **********\n", kFn, Port->PortNumber);
  *Read = 0;
  // Tested before the buffer is looked at, so with the radio off even a malformed request is
  // answered with the radio's state.
  if (MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF)) {
    MP_LOG(kScanLog, 1, "%s: Nic is currently turned off\n", kFn);
    return NDIS_STATUS_NIC_TURNED_OFF;
  }
  *Needed = MP_DOT11_SCAN_REQUEST_SIZE;
  // By now *Needed holds the required size, so a caller refused here can learn from it how large
  // the request must be.
  if (Buffer == nullptr || Length < MP_DOT11_SCAN_REQUEST_SIZE) {
    MP_LOG(kScanLog, 1, "%s: Bad length provided for scan. Length needed: %d, Length provided: %d\n", kFn,
           (int)MP_DOT11_SCAN_REQUEST_SIZE, (int)Length);
    *Read = Length;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *Read = MP_DOT11_SCAN_REQUEST_SIZE;
  // Has to follow the length test, because the validation reads the fixed part without checking it
  // again.
  NDIS_STATUS status = ValidateScanRequest((const UCHAR*)Buffer, Length);
  if (status != NDIS_STATUS_SUCCESS) return status;
  WaitForInternalReset(Port, kFn);
  // Only a Mode 0 scan carries the id of the port's pending request. For other modes, or with no
  // request pending, the port layer gets a null id.
  PVOID request_id = Mode == 0 && Port->PendingOidRequest != nullptr ? Port->PendingOidRequest->RequestId : nullptr;
  // A fresh window, separate from the one in WaitForInternalReset. With both used up, the caller
  // is blocked for about a second, plus the time spent in the start calls, so this must run where
  // sleeping is allowed.
  const ULONGLONG start = UpTimeMs();
  for (;;) {
    status = Port11StartScan(Port, 0, request_id, Buffer, Length, Mode);
    // Only this status is worth another try: Mp11StartScan gives it when it finds the adapter in
    // reset, which passes. Success and all other failures end the loop at once.
    if (status != NDIS_STATUS_RESET_IN_PROGRESS_SCAN) break;
    MP_LOG(kScanLog, 1, "%s: Port=%u Retry Port11StartScan due to internal reset AdapterStatus=%08X\n", kFn,
           Port->PortNumber, (unsigned)ReadAcquire((volatile LONG*)&a->AdapterStatus));
    // When the window runs out, status still holds the reset answer, and that is what the caller
    // gets.
    if (PollWindowOver(Port, kFn, start, true)) break;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(kResetLog, 1, "%s: Port=%u PortType=%d MpScanRequest failed ndisStatus = 0x%08x\n", kFn, Port->PortNumber,
           (int)Port->PortType, (unsigned)status);
  }
  return status;
}

// Tells a port whether the adapter is free of a running scan. Success means that none is running;
// NDIS_STATUS_SCAN_ALREADY_RUNNING means that one is, and that an update was sent for this port's
// scan id if it has a VAP. Other statuses come from the identifier lookup.
NDIS_STATUS MpUpdatePortScanRequest(PMP_PORT Port, PCSTR Function) {
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  NDIS_STATUS status = Port11GetScanIdentifiers(Port, &requestor, &scan_id);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(kScanLog, 1, "%s: PortType=%u Failure! Invalid port type ndisStatus:%u\n", Function, Port->PortType,
           (unsigned)status);
    return status;
  }
  PADAPTER a = Port->Adapter;
  if (a == nullptr || !MpAdapterTestStatus(a, MP_ADAPTER_SCAN_RUNNING)) return NDIS_STATUS_SUCCESS;
  // The lookup gives the address of the scan id, not a copy, so the id is loaded atomically at the
  // moment it is used.
  if (Port->Vap != nullptr)
    wlan_scan_update_request(Port->Vap, requestor, __atomic_load_n(scan_id, __ATOMIC_ACQUIRE), 4, 0, 0, 500);
  return NDIS_STATUS_SCAN_ALREADY_RUNNING;
}

// Unlike MpScanRequest this makes a single attempt: after the wait, whatever the port layer
// answers goes straight back, including a refusal because of a reset.
NDIS_STATUS MpWdiOffloadNetworkList(PMP_PORT Port, const WDI_NLO_PARAMETERS* Params) {
  static const char kFn[] = "MpWdiOffloadNetworkList";
  MP_LOG(kScanLog, 2, "%s: Port=%u ********* PROFILE SCANNING **********\n", kFn, Port->PortNumber);
  if (MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_RADIO_OFF)) {
    MP_LOG(kScanLog, 1, "%s: Nic is currently turned off\n", kFn);
    return NDIS_STATUS_NIC_TURNED_OFF;
  }
  WaitForInternalReset(Port, kFn);
  return Port11WdiOffloadNetworkList(Port, Params);
}

// ----- Reset requests ----------------------------------------------------------------------------------------------
NDIS_STATUS MpResetRequest(PMP_PORT Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength, PULONG Read,
                           PULONG Written, PULONG Needed) {
  MP_LOG(kResetLog, 1, "%s: Port=%u Type=%d ****  DOT11 RESET IN PROGRESS ****\n", "MpResetRequest",
         Port->PortNumber, (int)Port->PortType);
  *Written = 0;
  // The output size is tested first, so if both buffers are too short the caller hears only about
  // the 8 output bytes, and about the input on its next try.
  if (OutputLength < 8) {
    *Needed = 8;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (Buffer == nullptr || InputLength < MP_DOT11_RESET_REQUEST_SIZE) {
    *Needed = MP_DOT11_RESET_REQUEST_SIZE;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* in = (const UCHAR*)Buffer;
  // The fields are copied into the port because the work item runs later and is given only the
  // port. The type is in bytes 0 to 3, the address in bytes 4 to 9 and the MIB flag in byte 10.
  Port->ResetRequest.ResetType = Read32(in);
  std::memcpy(Port->ResetRequest.MacAddress, in + 4, 6);
  Port->ResetRequest.SetDefaultMib = in[10];
  *Read = MP_DOT11_RESET_REQUEST_SIZE;
  return MpWdiResetRequest(Port);
}

// Takes its request from Port->ResetRequest, which must be filled in before the call, as
// MpResetRequest does. NDIS_STATUS_PENDING is the good result here; any other status means that no
// reset was queued by this call.
NDIS_STATUS MpWdiResetRequest(PMP_PORT Port) {
  MP_LOG(kResetLog, 1, "%s: Port=%u Type=%d ****  DOT11 RESET IN PROGRESS ****\n", "MpWdiResetRequest",
         Port->PortNumber, (int)Port->PortType);
  switch (Port->ResetRequest.ResetType) {
    case MP_DOT11_RESET_TYPE_PHY:
      // A PHY reset would take the radio from the network an access point or group owner serves.
      if (Port->PortType == EXTAP_PORT || Port->PortType == WFDGO_PORT) return NDIS_STATUS_INVALID_DATA;
      break;
    case MP_DOT11_RESET_TYPE_MAC:
    case MP_DOT11_RESET_TYPE_PHY_AND_MAC: break;
    default: return NDIS_STATUS_INVALID_DATA;
  }
  // Must come before the queueing, since the work item may start running as soon as it is queued.
  if (Port->PortType == WFDDEV_PORT) P2pWfdPreMpResetRequest(Port);
  MP_LOG(kResetLog, 1, "%s: Port=%u Dot11 Reset in progress\n", "MpWdiResetRequest", Port->PortNumber);
  // The adapter has one reset work item: a reset asked for while another still waits for it would never be run,
  // so never answered. It is refused now instead of left pending for good.
  if (!MpWorkItemQueue(Port->Adapter->Dot11ResetWorkItem, MpDot11ResetWorkItem, Port, 0, 0, 0)) {
    MP_LOG(kResetLog, 1, "%s: Port=%u a reset is already waiting to run\n", "MpWdiResetRequest", Port->PortNumber);
    return NDIS_STATUS_RESET_IN_PROGRESS;
  }
  return NDIS_STATUS_PENDING;
}

// ----- Receive-coalescing filters ----------------------------------------------------------------------------------
namespace {

// Filters live in the station's record: any other port is refused.
bool IsStationPort(PMP_PORT Port, const char* Fn, int Line) {
  // The caller passes its own name and line so that the log points to the refused request and not
  // to this helper.
  if (Port->PortType == EXTSTA_PORT) return true;
  MP_LOG(kResetLog, 1, "[ERROR] WDI %s:%d,PortType(%d) not EXTSTA_PORT \n", Fn, Line, (int)Port->PortType);
  return false;
}

}  // namespace

NDIS_STATUS MpWdiRxFilterSetFilter(PMP_PORT Port, const WDI_RECEIVE_COALESCING_PARAMETERS* Params,
                                   const UCHAR* Fields, ULONG FieldCount) {
  MP_LOG(kResetLog, 2, "-->MpRxFilterSetFilter\n");
  // Starts as a failure so that a port of another type, which skips the station call, still
  // reaches the closing trace and returns an error.
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (IsStationPort(Port, __func__, __LINE__))
    status = StaSetRxCoalescingFilter(Port, Params->FilterId, Params->PacketFilter, Fields, FieldCount);
  MP_LOG(kResetLog, 2, "<--MpRxFilterSetFilter status:0x%X\n", (unsigned)status);
  return status;
}

NDIS_STATUS MpWdiRxFilterClearFilter(PMP_PORT Port, ULONG FilterId) {
  MP_LOG(kResetLog, 2, "-->MpRxFilterClearFilter\n");
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (IsStationPort(Port, __func__, __LINE__)) {
    // Slots count from 1, so 0 is refused as well as 12 and above.
    if (FilterId < 1 || FilterId > kMaxCoalescingFilterId) {
      MP_LOG(kResetLog, 1, "[ERROR] WDI %s:%d,FilterId(%d) invalid \n", __func__, __LINE__, (int)FilterId);
      return NDIS_STATUS_INVALID_PARAMETER;
    }
    status = StaClearRxCoalescingFilter(Port, FilterId);
    MP_LOG(kResetLog, 2, "D0PC:DEL idx:%d\n", (int)FilterId);
  }
  MP_LOG(kResetLog, 2, "<--MpRxFilterClearFilter, status:0x%X\n", (unsigned)status);
  return status;
}

NDIS_STATUS MpWdiRxFilterGetCoalesceMatchCount(PMP_PORT Port, PVOID Count) {
  MP_LOG(kResetLog, 2, "-->MpRxFilterGetCoalesceMatchCount\n");
  // The count lives in the station's record, which only a station port has.
  if (!IsStationPort(Port, __func__, __LINE__)) {
    MP_LOG(kResetLog, 2, "<--MpRxFilterGetCoalesceMatchCount, count %llu, status:0x%X\n", 0ull,
           (unsigned)NDIS_STATUS_FAILURE);
    return NDIS_STATUS_FAILURE;
  }
  // The station record may be fetched only after the port type test above.
  PSTATION station = StaFromPort(Port);
  const NDIS_STATUS status = StaGetRxCoalescingMatchCount(Port);
  if (status == NDIS_STATUS_SUCCESS) {
    // The station call leaves the count in the record, and it is copied from there. Count must
    // have room for 8 bytes but needs no alignment; on failure it is left untouched.
    std::memcpy(Count, &station->RxCoalescingMatchCount, sizeof(ULONGLONG));
  } else {
    MP_LOG(kResetLog, 1, "[ERROR] WDI %s:%d \n", __func__, __LINE__);
  }
  MP_LOG(kResetLog, 2, "<--MpRxFilterGetCoalesceMatchCount, count %llu, status:0x%X\n",
         (unsigned long long)station->RxCoalescingMatchCount, (unsigned)status);
  return status;
}

// ----- The radio's scan claim --------------------------------------------------------------------------------------
NDIS_STATUS Mp11StartScan(PMP_PORT Port, const UCHAR* ScanRequest, PVOID A, ULONG B, PVOID C, ULONG D) {
  static const char kFn[] = "Mp11StartScan";
  PADAPTER a = Port->Adapter;
  // One hold of StatusLock covers the state tests and the claim. Without it, two ports starting
  // together could both find the radio free, or the adapter could begin to pause between the test
  // and the claim.
  NdisAcquireSpinLock(&a->StatusLock);
  if (MpAdapterTestStatus(a, MP_ADAPTER_PAUSED)) {
    NdisReleaseSpinLock(&a->StatusLock);
    MP_LOG(kScanLog, 1, "%s: Port=%u Miniport is currently pausing. Cannot scan\n", kFn, Port->PortNumber);
    return NDIS_STATUS_ADAPTER_PAUSING;
  }
  // WaitForInternalReset watches only the first of these two bits, so this test is still needed
  // after that wait. The status is the one that makes MpScanRequest try again.
  if (MpAdapterTestStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET)) {
    NdisReleaseSpinLock(&a->StatusLock);
    MP_LOG(kScanLog, 1, "%s: Port=%u Miniport is in reset. Cannot perform scan\n", kFn, Port->PortNumber);
    return NDIS_STATUS_RESET_IN_PROGRESS_SCAN;
  }
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  // Looked up before the claim is made, so a port with no scan identifiers can return without
  // having anything to release.
  NDIS_STATUS status = Port11GetScanIdentifiers(Port, &requestor, &scan_id);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisReleaseSpinLock(&a->StatusLock);
    MP_LOG(kScanLog, 1, "%s: PortType=%u Failure! Invalid port type ndisStatus:%u\n", kFn, Port->PortType,
           (unsigned)status);
    return status;
  }
  ieee80211_vap* vap = Port->Vap;
  // With a scan table per VAP the first test ends the condition and no claim is made here;
  // Mp11ScanStarted makes it once the scan begins. With one shared table the claim is made now,
  // with byte 16 of the request in the argument that Mp11ScanStarted fills with Restricted.
  if (!ieee80211_ic_per_vap_scan_table(vap->iv_ic) && MpSetScanInProgress(a, ScanRequest[16]) != NDIS_STATUS_SUCCESS) {
    // Another scan owns the radio: hurry it along when it runs at low priority.
    ieee80211_scan_info info{};
    // The update is sent only if the scan's details could be read and its priority is 0 or 1; a
    // scan at 2 or above runs on undisturbed. This request is refused either way.
    if (wlan_scan_get_last_scan_info(vap, &info) == 0 && info.priority < 2)
      wlan_scan_update_request(vap, requestor, __atomic_load_n(scan_id, __ATOMIC_ACQUIRE), 4, 0, 0, 500);
    NdisReleaseSpinLock(&a->StatusLock);
    MP_LOG(kScanLog, 1, "%s: Port=%u Failure! There is a scan already in progress flag=%08X\n", kFn,
           Port->PortNumber, (unsigned)ReadAcquire((volatile LONG*)&a->AdapterStatus));
    return NDIS_STATUS_SCAN_ALREADY_RUNNING;
  }
  // The lock is dropped before the parameters are built and the scan is started. With a shared
  // table, the claim bits keep other scans out from here on.
  NdisReleaseSpinLock(&a->StatusLock);
  // Only a station port is asked whether it has a scan in progress; for any other port type the
  // answer is taken as 1.
  const UCHAR in_progress = Port->PortType == EXTSTA_PORT ? (UCHAR)(Sta11IsScanInProgress(Port) != 0) : 1;
  // Zeroed first because Port11FreeScanParameters is also called on it when
  // Port11SetScanParameters fails, perhaps with only part of it filled in.
  ieee80211_scan_params scan{};
  status = Port11SetScanParameters(Port, &scan, ScanRequest, A, B, in_progress, C, D);
  if (status == NDIS_STATUS_SUCCESS) {
    const int rc = wlan_scan_start(vap, &scan, requestor, B, scan_id);
    if (rc != 0) {
      MP_LOG(kScanLog, 0, "%s: wlan_scan_start failed rc=0x%08X\n", kFn, (unsigned)rc);
      if ((ULONG)rc == kScanApiMissing) {
        MP_LOG(kScanLog, 1,
               "    type=%08X Dwell=(%d,%d) (%d,%d) Rest=(%d,%d)rep=%d idle=%d max=%d delay=%d offch=(%d,%d) "
               "beacon=(%d,%d) fl=%08X\n",
               scan.scan_mode, (int)scan.min_dwell_time_active, (int)scan.max_dwell_time_active,
               (int)scan.min_dwell_time_passive, (int)scan.max_dwell_time_passive, (int)scan.min_rest_time,
               (int)scan.max_rest_time, (int)scan.repeat_probe_time, (int)scan.idle_time, (int)scan.max_scan_time,
               (int)scan.probe_delay, (int)scan.burst_duration, (int)scan.word12, (int)scan.word14,
               (int)scan.word15, (unsigned)scan.flags);
      }
      // Every start error becomes this one status, so the real code is found only in the log.
      status = NDIS_STATUS_INVALID_DATA;
    }
  }
  // Runs on success, on a failed start and on failed parameters alike, so nothing below may use
  // what scan points to.
  Port11FreeScanParameters(&scan);
  // A port refused by the claim test has already returned above, so it does not come here and
  // clear the bits of the scan that beat it.
  if (status != NDIS_STATUS_SUCCESS) {
    NdisAcquireSpinLock(&a->StatusLock);
    MP_LOG(kScanLog, 1, "%s: Port=%u MpInterfaceStartScan Failure 0x%08X\n", kFn, Port->PortNumber,
           (unsigned)status);
    // The radio is free again whoever claimed it: a failed start owns no scan.
    MpAdapterClearStatus(a, MP_ADAPTER_SCAN_BITS);
    NdisReleaseSpinLock(&a->StatusLock);
  }
  return status;
}

// The other half of the claim in Mp11StartScan: it claims only for a radio with a scan table per
// VAP. With a shared table the claim was made before the start, and making it again here would
// collide with the scan's own bits, so success is returned untouched.
NDIS_STATUS Mp11ScanStarted(PADAPTER Adapter, ULONG Restricted) {
  MP_LOG(kScanLog, 2, "%s: AdapterStatus=%08X bRestrictedScan=%d\n", "Mp11ScanStarted",
         (unsigned)ReadAcquire((volatile LONG*)&Adapter->AdapterStatus), (int)Restricted);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisAcquireSpinLock(&Adapter->StatusLock);
  // An adapter with no NIC or no radio object makes no claim and still reports success.
  auto* radio = Adapter->pNic != nullptr ? (ieee80211_radio*)Hw11GetScn((PNIC)Adapter->pNic) : nullptr;
  if (radio != nullptr && ieee80211_ic_per_vap_scan_table(radio)) status = MpSetScanInProgress(Adapter, Restricted);
  NdisReleaseSpinLock(&Adapter->StatusLock);
  return status;
}

// Gives up the claim whether Mp11StartScan or Mp11ScanStarted made it. It must be called once a
// started scan ends, because Mp11StartScan itself clears the bits only when the start fails.
VOID Mp11ScanComplete(PMP_PORT Port) {
  MP_LOG(kScanLog, 2, "%s: AdapterStatus=%08X\n", "Mp11ScanComplete",
         (unsigned)ReadAcquire((volatile LONG*)&Port->Adapter->AdapterStatus));
  MpAdapterClearStatus(Port->Adapter, MP_ADAPTER_SCAN_BITS);
}
