// The platform's scan, network-list and reset requests between the OID and WDI handlers and the port layer, the
// station's receive-coalescing filters, and the radio's scan claim around every scan start and end.
#pragma once

#include "ports/port.h"

struct ieee80211_scan_params;
struct _WDI_NLO_PARAMETERS;
struct _WDI_RECEIVE_COALESCING_PARAMETERS;

// The platform's dot11 scan request: 60 bytes before its variable part, SSID entries of 36 bytes.
#define MP_DOT11_SCAN_REQUEST_SIZE 60u
#define MP_DOT11_SCAN_SSID_ENTRY_SIZE 36u
#define MP_DOT11_RESET_REQUEST_SIZE 12u

#define NDIS_STATUS_RESET_IN_PROGRESS_SCAN ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_ADAPTER_PAUSING ((NDIS_STATUS)0xC023002AL)
#define NDIS_STATUS_SCAN_ALREADY_RUNNING ((NDIS_STATUS)0xC0232001L)
#define NDIS_STATUS_NIC_TURNED_OFF ((NDIS_STATUS)0xC0232002L)

NDIS_STATUS MpScanRequest(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed, ULONG Mode);
// Before a regulatory setting changes: the port's scan identifiers must be readable (else their status, logged under
// Function), and a scan still running on the radio is pushed on (flags 4, rest times 0 and 500) and answered with
// NDIS_STATUS_SCAN_ALREADY_RUNNING; otherwise 0.
NDIS_STATUS MpUpdatePortScanRequest(PMP_PORT Port, PCSTR Function);
// The platform's network-list offload: refused while the radio is off; otherwise it waits (briefly) for an internal
// reset as a scan request does and the port layer applies it. The port layer's status is the answer.
NDIS_STATUS MpWdiOffloadNetworkList(PMP_PORT Port, const struct _WDI_NLO_PARAMETERS* Params);
NDIS_STATUS MpResetRequest(PMP_PORT Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength, PULONG Read,
                           PULONG Written, PULONG Needed);
// Runs the dot11 reset the port keeps: 0x103 once the reset work item was queued (its end answers the platform).
NDIS_STATUS MpWdiResetRequest(PMP_PORT Port);

// The station's receive-coalescing filters (station ports only; 0xC0000001 on any other). A filter is set from the
// parsed parameters' filter id and packet filter and its field records; clearing takes a filter id from 1 to 11
// (else 0xC000000D). The match count is copied (8 bytes) to Count only when the station could read it.
NDIS_STATUS MpWdiRxFilterSetFilter(PMP_PORT Port, const struct _WDI_RECEIVE_COALESCING_PARAMETERS* Params,
                                   const UCHAR* Fields, ULONG FieldCount);
NDIS_STATUS MpWdiRxFilterClearFilter(PMP_PORT Port, ULONG FilterId);
NDIS_STATUS MpWdiRxFilterGetCoalesceMatchCount(PMP_PORT Port, PVOID Count);

// Scan start and end on any port: the radio's claim in AdapterStatus (one scan at a time) around the scanner's start.
NDIS_STATUS Mp11StartScan(PMP_PORT Port, const UCHAR* ScanRequest, PVOID A, ULONG B, PVOID C, ULONG D);
NDIS_STATUS Mp11ScanStarted(PADAPTER Adapter, ULONG Restricted);
VOID Mp11ScanComplete(PMP_PORT Port);

// The port layer (ports/os_scan.cpp): starts the platform's scan request by port type; 0xC001000D while an internal
// reset runs.
NDIS_STATUS Port11StartScan(PMP_PORT Port, ULONG Zero, PVOID RequestId, PVOID ScanRequest, ULONG Length, ULONG Mode);
// The port layer (ports/os_scan.cpp): fills the scanner's record from the platform's scan request by port type
// (buffers from MpAllocateMemory, freed by Port11FreeScanParameters). A is the request id, B the priority, C points
// to the request's length in bytes (null: the fixed part alone), D the station's scan type.
NDIS_STATUS Port11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, PVOID A,
                                    ULONG B, UCHAR InProgress, PVOID C, ULONG D);
// The Wi-Fi Direct device port's listen state ends before a reset (ports/wfd_device.cpp).
VOID P2pWfdPreMpResetRequest(PMP_PORT Port);
