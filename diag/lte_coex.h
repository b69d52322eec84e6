// The LTE coexistence client: it opens the platform's coexistence driver when its interface arrives, agrees a client
// version, keeps one 180-byte report read outstanding, moves a soft access point off cellular-unsafe 2.4-GHz channels,
// tells the Wi-Fi Direct device port which channels to avoid, and maps the platform's thermal figures to transmit
// throttling and Cx thermal mitigation.
#pragma once

#include "diag/diag_neighbours.h"
#include "core/config.h"
#include "platform/wdf/wdf_io.h"

// {FDAE87E4-EB5F-48A9-ACF8-735C9C8DBD2E}
extern const GUID GUID_DEVINTERFACE_OXBR;
#define OXBR_LINK_SUFFIX u"WLAN"
#define OXBR_OPEN_ACCESS 0x001F0000u
#define IOCTL_OXBR_SET_VERSION 0x80102000u
#define OXBR_CLIENT_VERSION 10062u
#define OXBR_REPORT_SIZE 180u
#define OXBR_POOL_TAG VK_TAG('C', 'v', 'n', '0')
#define OXBR_VERSION_WAIT_MS 5000u
#define OXBR_WFD_WAIT_MS 10000u
#define OXBR_MUTEX_WAIT_MS 8000u
#define OXBR_AP_RESTART_WAIT_MS 4000u
// The reason the platform is given when a move leaves the access point stopped (no particular reason).
#define OXBR_AP_STOPPED_REASON 0xFF000000u
#define OXBR_READ_RETRY_MS 100u       // wait before the read that follows a failed one...
#define OXBR_READ_RETRY_MAX_MS 2000u  // ...doubled for each further failure in a row, up to this

// The coexistence report (little-endian words).
#define OXBR_ENTRIES 4u
typedef struct OXBR_STATE_ENTRY {
  ULONG freq;       // MHz
  ULONG bandwidth;  // MHz
  ULONG direction;  // 1 uplink, 2 downlink
} OXBR_STATE_ENTRY;
typedef struct OXBR_STATE_INFO {
  ULONG count;
  OXBR_STATE_ENTRY entries[OXBR_ENTRIES];
} OXBR_STATE_INFO;
typedef struct OXBR_COEX_REPORT {
  ULONG coex_revision;
  OXBR_STATE_INFO lte;
  OXBR_STATE_INFO tds;
  OXBR_STATE_INFO gsm;
  ULONG wwan_valid;
  ULONG perf_valid;
  ULONG perf_percentage;
  ULONG cx_valid;
  ULONG cx_thermal;
} OXBR_COEX_REPORT;
static_assert(sizeof(OXBR_COEX_REPORT) == OXBR_REPORT_SIZE, "the coexistence report is 180 bytes");

typedef struct WLAN_OXBR_INTERAFCE_CONTEXT {
  PADAPTER adapter;
  ol_cvn_softc* scn;
  WDFWORKITEM WlanOxbrWorkItem;
  WDFREQUEST processRequest;
  WDFREQUEST currentRead;
  PUCHAR readBuffer;
  WDFIOTARGET coexMgrTarget;
  BOOLEAN targetOpen;
  PVOID pWlanOxbrNotificationEntry;
  UNICODE_STRING symbolicLink;
  WCHAR symbolicLinkBuffer[256];
  UCHAR bestChannel[3];  // LTE, TD-SCDMA, GSM
  KEVENT versionEvent;
  volatile LONG versionValid;
  ULONG lastPerformance;
  ULONG lastCxThermal;
  volatile LONG processingCount;  // 0 idle, 1 processing; a stop request adds 1
  volatile LONG failedReads;      // reads in a row that failed
  yvs_amem_instance* allocator;   // the instance the record came from
} WLAN_OXBR_INTERAFCE_CONTEXT, *PWLAN_OXBR_INTERAFCE_CONTEXT;

// 0, or -1 on failure (the caller goes on without coexistence).
LONG lte_coex_init(PVOID Nic, PVOID* ContextField, WDFDRIVER Driver, PADAPTER Adapter);
// 0, or -1 without a context or when the notification cannot be unregistered.
LONG lte_coex_Deinit(PADAPTER Adapter);
NTSTATUS WlanOxbrPlugPlayCallback(PVOID Notification, PVOID Context);

// The cellular band of a report: LTE 40 (sub-band 0 to 2), 41 or 7; TD-SCDMA and GSM bands from 1; 0 for none.
ULONG WlanLteCoexBand(const OXBR_STATE_INFO* lte, PULONG subband);
ULONG WlanTdsCdmaBand(const OXBR_STATE_INFO* tds);
ULONG WlanGsmBand(const OXBR_STATE_INFO* gsm);
// The throttling level of a performance percentage under the configuration's map.
ULONG WlanThrottleLevel(const MpConfigGroup0* g0, ULONG performance);
// Processes one report as the work-item thread does (the caller holds nothing).
VOID WlanProcessCoexReport(PWLAN_OXBR_INTERAFCE_CONTEXT ctx, const OXBR_COEX_REPORT* report);
