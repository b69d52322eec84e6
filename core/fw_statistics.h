// Statistics of the driver core: the WDI statistics answer built when the firmware's counters have been folded into
// the 802.11 stack, the firmware statistics and estimated-link-speed queries of a port and their periodic refresh,
// and the tool's read of the firmware event recorder.
#pragma once

#include "core/adapter.h"

struct _MP_PORT;

// Completes the adapter's pending get-statistics property for the port (0xC0000001 in its header and completion
// when the answer cannot be built).
VOID MpCompleteDot11Statistics(struct _MP_PORT* Port);
// 0x103 when the firmware was asked; 0xC00000BB for a port type without statistics; 0xC0000184 without the radio's
// request operation; 0xC0000001 when the request failed.
NDIS_STATUS MpQueryFwStatistics(struct _MP_PORT* Port, ULONG StatsId);
// As above; 0 when the port has no peer yet.
NDIS_STATUS MpQueryFwEstimatedLinkSpeed(struct _MP_PORT* Port, ULONG Kind);
// The periodic refresh from the station's WDI timer; `NextIntervalMs` (may be null) is lowered to the shortest
// interval a refreshing port needs.
VOID MpCheckPeriodicFwStats(PADAPTER Adapter, ULONGLONG NowMs, PULONG NextIntervalMs);
// Copies the recorder's filled slots from its read index up to the writer's as 1,505-byte records while they fit,
// stepping over the free slots of refused records; 0.
NDIS_STATUS MpGetFwDbgLogRecords(PADAPTER Adapter, PUCHAR Buffer, ULONG BufferSize, PULONG BytesCopied,
                                 PULONG BytesNeeded);

#define MP_STATS_FW_ID_PERIODIC 9u
#define MP_FW_RECORD_OUT_SIZE 1505u
#define MP_FW_RECORDS_ALL_SIZE (256u * MP_FW_RECORD_OUT_SIZE)
