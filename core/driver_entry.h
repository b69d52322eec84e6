// Driver entry, registration and unload of the Wi-Fi miniport.
#pragma once

#include "platform/etw/etw.h"
#include "platform/ndis/ndis.h"
#include "platform/wdf/wdf.h"

// Driver-wide state (one driver, one device).
extern PDRIVER_OBJECT MpDriverObject;
extern REGHANDLE MpEtwRegHandle;
extern NDIS_HANDLE MpMiniportDriverHandle;
extern KMUTEX MpCntlMutex;
extern WDFDRIVER MpWdfDriver;

// What the enabling trace session asked for, and one enabled bit per event of the provider (bit n-1 for event n).
extern volatile UCHAR MpEtwEnableLevel;
extern volatile ULONGLONG MpEtwEnableMatchAny;
extern volatile ULONGLONG MpEtwEnableMatchAll;
extern volatile LONG MpEtwEnableBits;

// The driver's event-tracing provider {BB6F5B93-635C-47BE-816F-E895E77064A8}.
extern const GUID MpEtwProviderGuid;

// Events of the provider: 1 and 2 carry log lines (Part of the log call), 3 a power transition, 4 a wake reason.
extern const EVENT_DESCRIPTOR MpEtwEventLogLevel1;
extern const EVENT_DESCRIPTOR MpEtwEventLogLevel2;
extern const EVENT_DESCRIPTOR MpEtwEventPowerTransition;
extern const EVENT_DESCRIPTOR MpEtwEventWakeReason;
// 802.11 management events (level 4, task 3): frames sent and received that end or start an association. Each
// carries the vap and node pointers, two MAC addresses and then its 16-bit values.
extern const EVENT_DESCRIPTOR MpEtwEventDeauthSent;     // destination, BSSID, reason
extern const EVENT_DESCRIPTOR MpEtwEventDisassocSent;   // destination, BSSID, reason
extern const EVENT_DESCRIPTOR MpEtwEventAuthSent;       // destination, BSSID, algorithm, sequence, status
extern const EVENT_DESCRIPTOR MpEtwEventDeauthRecv;     // address 2, address 3, reason
extern const EVENT_DESCRIPTOR MpEtwEventDisassocRecv;   // address 2, address 3, reason
extern const EVENT_DESCRIPTOR MpEtwEventAuthRecv;       // address 2, address 3, algorithm, sequence, status
// True when the trace session has the event enabled (1-based event id). The session's callback changes the bits
// while any thread may be logging.
inline bool MpEtwEventIsEnabled(ULONG eventId) {
  return eventId >= 1 && eventId <= 32 && (ReadAcquire(&MpEtwEnableBits) & (1L << (eventId - 1))) != 0;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID DriverUnload(PDRIVER_OBJECT DriverObject);
NDIS_STATUS MPSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
NTSTATUS MpCreateWdfDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The lowest NDIS the WDI model runs on (6.40).
#define MP_MIN_NDIS_VERSION 0x60028
#define MP_WDI_VERSION 0x10001
