// The station port's scans: the WDI scan task from the platform's request to the scanner and back as BSS-entry-list
// indications and one scan-complete indication, its abort and watchdog, and the BSS-entry records the port builds
// from scan-table entries.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "umac/mgmt/scan_api.h"

struct ieee80211_scan_entry;

// ScanFlags bits of the station.
#define STA_SCAN_RUNNING 0x1u
#define STA_SCAN_NO_TASK_PENDING 0x2u
#define STA_SCAN_TASK_RUNNING 0x4u
#define STA_SCAN_STARTED 0x8u
#define STA_SCAN_PREEMPTED 0x10u
#define STA_SCAN_DEQUEUED 0x20u
#define STA_SCAN_COMPLETED 0x40u
#define STA_SCAN_FORCED 0x80u
#define STA_SCAN_ABORTED 0x80u  // the port's abort mark in the same word
#define STA_SCAN_PERIODIC_STOPPED 0x100u
#define STA_SCAN_ROAM_SCAN 0x200u
#define STA_SCAN_DONE 0x400u
#define STA_SCAN_DEFER_HANDLER 0x2000u
#define STA_SCAN_DEFER_CONNECT 0x4000u
#define STA_SCAN_DEFER_ROAM 0x8000u
// Scan types of the station's scan entry points: 0 is the platform's own (dot11) scan request.
#define STA_SCAN_TYPE_OS 0u
// Request-record flags the station's adjustment adds: a low-latency scan, and the two it always adds.
#define STA_SCAN_FLAG_LOW_LATENCY 0x200u
#define STA_SCAN_FLAG_ADJUSTED 0x2200u
#define STA_SCAN_EVENT_BITS (STA_SCAN_STARTED | STA_SCAN_PREEMPTED | STA_SCAN_DEQUEUED | STA_SCAN_COMPLETED)

#define STA_TASK_SCAN_WATCHDOG_MS 9500u
#define STA_SCAN_REPEAT_DELAY_MS 10u
#define STA_SCAN_REPEAT_RETRY_MS 20u
#define PORT_WDI_SCAN_MAX_CHANNELS 68u
#define PORT_SCAN_TIME_SHARED 9300u
#define STA_NOISE_FLOOR (-95)

// Scan permission (the adapter's setting): 0 refuses platform scans, 1 allows forced ones only, 2 allows all.
#define STA_SCAN_PERMISSION_NONE 0u
#define STA_SCAN_PERMISSION_FORCED 1u
#define STA_SCAN_PERMISSION_ALL 2u

#define NDIS_STATUS_SCAN_REFUSED ((NDIS_STATUS)0xC0232001L)
#define NDIS_STATUS_SCAN_START_FAILED ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_SCAN_WRONG_PORT ((NDIS_STATUS)0xC0232002L)

// One scan result on its way to the platform: the record the WDI library generates from, and the frame copied
// behind it.
typedef struct _PORT_BSS_ENTRY {
  struct _PORT_BSS_ENTRY* Next;
  WDI_BSS_ENTRY Entry;
} PORT_BSS_ENTRY, *PPORT_BSS_ENTRY;

// ----- The station's scan context ------------------------------------------------------------------------------------
NDIS_STATUS StaInitializeScanContext(PMP_PORT Port);
VOID StaFreeScanContext(PMP_PORT Port);
NDIS_STATUS Sta11StartWdiTaskScan(PMP_PORT Port, PVOID RequestId, const WDI_MESSAGE_HEADER* Header,
                                  const WDI_SCAN_PARAMETERS* Params);
NDIS_STATUS Sta11ScanFilter(PMP_PORT Port, ULONG ScanTrigger, ULONG Priority, BOOLEAN Forced);
VOID StaHandleTaskScanEvent(ieee80211_vap* Vap, ieee80211_scan_event* Event, PVOID Arg);
VOID Sta11NotifyScanentryUpdate(PMP_PORT Port, ieee80211_scan_entry* Entry, ULONG New);
NDIS_STATUS StaWdiScanBssEntryListIndication(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid,
                                             ULONG Subtype, const UCHAR* Frame, ULONG Length);
NDIS_STATUS Sta11FlushBSSList(PMP_PORT Port);
NDIS_STATUS Sta11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId);
ULONG Sta11IsScanInProgress(PMP_PORT Port);
// The station's scan flags and the saved header of its running WDI scan task (the abort compares them).
PNDIS_SPIN_LOCK StaScanLock(PMP_PORT Port);
ULONG* StaScanFlags(PMP_PORT Port, WDI_MESSAGE_HEADER* Header);
VOID StaClearScanRepeat(PMP_PORT Port);
// Cancels the scan task's watchdog and repeat timers (never waits).
VOID StaCancelScanTimers(PMP_PORT Port);
LONG StaClampRssi(LONG Rssi);
NDIS_STATUS Sta11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length);
// Writes one native BSS record (64 fixed bytes, then the elements) of a scan entry; `BytesFree` is the room for the
// elements.
typedef NDIS_STATUS (*PORT_BSS_ENTRY_WRITER)(PUCHAR Record, struct ieee80211_scan_entry* Entry, ULONG BytesFree,
                                             PMP_PORT Port, LONG NoiseFloor);
// The native BSS list of the port's scan table into a byte array (12-byte header: object header, bytes written,
// bytes needed): entries not older than `AgeLimit` ms (nor aged by the table, with `SkipAged`) while the bytes
// needed stay below `MaxTotal`; an entry that does not fit is counted and left out (0x80000005). `Tag` marks the
// trace lines.
NDIS_STATUS PortEnumerateScanTable(PMP_PORT Port, PUCHAR Array, ULONG Length, ULONG AgeLimit, ULONG MaxTotal,
                                   BOOLEAN SkipAged, PORT_BSS_ENTRY_WRITER Write, PCSTR Tag);
// The record of a scan entry with the RSSI, link quality and BSS type given; fails with 0xC0010014 when more than
// 65535 bytes are offered for the elements.
NDIS_STATUS PortWriteNativeBssEntry(PUCHAR Record, struct ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                                    LONG Rssi, ULONG LinkQuality, ULONG BssType, PCSTR Tag);

// ----- The platform's own scan request on the station ------------------------------------------------------------
// Scan types 0 and 2 scan (Sta11StartBssScan); 1 answers at once; the request lies in `Length` bytes (checked).
NDIS_STATUS Sta11StartScan(PMP_PORT Port, PVOID RequestId, const UCHAR* ScanRequest, ULONG Length, ULONG ScanType);
NDIS_STATUS Sta11StartBssScan(PMP_PORT Port, PVOID RequestId, const UCHAR* ScanRequest, ULONG Length,
                              ULONG ScanType);
// The end of the station's own scan: its flags, the radio's scan claim, and the platform's scan confirmation.
VOID Sta11ScanComplete(PMP_PORT Port, ULONG Reason);
// Cancels the station's scan and waits for it: bit 0 of the wait flags waits for a running station scan, bit 1 for
// the platform's own scan; 50-ms steps (15 ms while the device enters low power), and after 5 s the scan is
// completed here as timed out. Sleeps: below dispatch level only.
VOID StaWaitForScanCompletion(PMP_PORT Port, ULONG WaitFlags);
// Stops periodic scans when asked and waits for a running station or platform scan to end (not on a
// surprise-removed adapter). Always 0.
NDIS_STATUS Sta11CancelScan(PMP_PORT Port, ULONG ScanArgument, ULONG StopPeriodicScan);
VOID StaClearDeferrOperForScan(PMP_PORT Port);

// ----- The station's own scans ---------------------------------------------------------------------------------------
// After a station scan: a station ready to connect and not associated tries to connect again, one ready to roam may
// ask the platform for a roam; an aborted scan (0xC001000C) stops the connect instead.
VOID StaPeriodicScanComplete(PMP_PORT Port, NDIS_STATUS Status);
// Clears the beacon-miss scan mark; with `Backoff` the gap between the station's own scans doubles, back to one
// period after 64.
VOID StaUpdateScanStartConditions(PMP_PORT Port, BOOLEAN Backoff);
// Arms the station's internal scan (5 ms, 10 ms while a recovery to the last AP is required, at once while one runs)
// unless periodic scans are stopped. The plain form needs the internal-scan opt-in, which nothing turns on: it
// always answers 0xC0000001.
NDIS_STATUS StaForceInternalScan(PMP_PORT Port);
NDIS_STATUS StaForceInternalScanForRoaming(PMP_PORT Port);
// From the station's periodic work: an associated station whose link the roam policy finds weak, while the
// firmware does not roam for it, scans on its own once per roam scan period (times the back-off multiplier).
VOID StaCheckRoamingScan(PMP_PORT Port);
// Periodic scans run again (the station's periodic work restarts after a pause or a sleep).
VOID StaResumePeriodicScans(PMP_PORT Port);
// When the station last completed a scan of every channel (uptime ms, 0 for never), and how many it completed.
ULONGLONG StaGetLastFullScanTime(PMP_PORT Port, PULONG FullScans);
// The back-off multiplier of the station's own scans (1 to 64).
ULONG StaGetScanMultiplier(PMP_PORT Port);
NDIS_STATUS Sta11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, ULONG Length,
                                   PVOID Context, ULONG Priority, ULONG ScanType);
// The SSIDs of a platform scan request of `Length` bytes in the scanner's slot form (at most
// IEEE80211_SCAN_MAX_SSID); their count, 0 when the list lies outside the request.
ULONG Port11ScanRequestSsids(const UCHAR* ScanRequest, ULONG Length, ieee80211_scan_ssid* Ssids);
NDIS_STATUS Sta11SetStaScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest,
                                      ULONG Length, PVOID Context, ULONG Priority, ULONG ScanType);
VOID StaAdjustScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, ULONG Priority, BOOLEAN Joined,
                             BOOLEAN Active, ULONG ChannelListFlag);
// The scan-confirm status indication (0x40030000, status 0) of the platform's scan request `RequestId`; the fake
// success answers a request no scan will answer (logged as such).
VOID Port11IndicateScanConfirm(PMP_PORT Port, PVOID RequestId);
VOID Port11FakeScanSuccess(PMP_PORT Port, PVOID RequestId);

// ----- The port's scan control ---------------------------------------------------------------------------------------
NDIS_STATUS Port11StartWdiTaskScanRequest(PMP_PORT Port, PVOID RequestId, const WDI_MESSAGE_HEADER* Header,
                                          const WDI_SCAN_PARAMETERS* Params);
NDIS_STATUS Port11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId);
NDIS_STATUS Port11SetWdiTaskScanParameters(PMP_PORT Port, ULONG Kind, ieee80211_scan_params* Scan,
                                           const WDI_SCAN_PARAMETERS* Params);
VOID Port11FreeScanParameters(ieee80211_scan_params* Scan);
NDIS_STATUS PortStartWdiTaskScan(PMP_PORT Port, ULONG Kind, const WDI_SCAN_PARAMETERS* Params);
NDIS_STATUS PortWdiAbortTaskScan(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS* Abort);
PPORT_BSS_ENTRY PortConstructBssEntry(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid, ULONG Subtype,
                                      const UCHAR* Frame, ULONG Length);
VOID PortFreeBssEntry(PPORT_BSS_ENTRY Entry);
