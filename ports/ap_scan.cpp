// The access point's scan bookkeeping: its scan requestor and the handler of the scanner's events.
#include "core/log.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "umac/core/core_seams.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/vap.h"
#include "umac/mgmt/scan_api.h"
#include "wdi/scan_requests.h"

NDIS_STATUS Ap11InitScanState(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  ap->ApScanInProgress = 0;
  ap->ApScanRequestId = 0;
  ap->ApScanFlags = 0;
  ap->ApScanRequestorId = 0;
  ap->ApScanId = 0;
  NdisAllocateSpinLock(&ap->ApScanLock);
  ULONG requestor = 0;
  if (Port->Vap != nullptr && wlan_scan_get_requestor_id(Port->Vap, "ExtAp", &requestor) == 0)
    ap->ApScanRequestorId = (USHORT)requestor;
  return NDIS_STATUS_SUCCESS;
}

VOID Ap11HandleScanEvent(struct ieee80211_vap*, struct ieee80211_scan_event* Event, PMP_PORT Port) {
  if (Port->PortType != EXTAP_PORT && Port->PortType != EXTAP2_PORT) return;
  PACCESS_POINT ap = MP_GET_AP(Port);
  switch (Event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_RESTARTED:
    case IEEE80211_SCAN_DEQUEUED:
    case IEEE80211_SCAN_PREEMPTED:
      MP_LOG(MP_DBG_GENERAL, 2,
             "%s: Port=%d EvtScanId=%d PortScanId=%d InProgress=%d Flags=%08X type=%s reason=%s chan=%3d\n",
             "Ap11HandleScanEvent", Port->PortNumber, Event->scan_id, ap->ApScanId,
             InterlockedCompareExchange(&ap->ApScanInProgress, 0, 0), ap->ApScanFlags,
             wlan_scan_notification_event_name(Event->type), wlan_scan_notification_reason_name(Event->reason),
             ieee80211_chan_is_real(Event->chan) ? (int)Event->chan->ic_ieee : 0);
      break;
    default: return;
  }
  // Nothing of this system starts an access point's own scan: the bookkeeping only ends one that is marked.
  if (InterlockedCompareExchange(&ap->ApScanInProgress, 0, 0) == 0 || Event->scan_id != ap->ApScanId) return;
  if (Event->type == IEEE80211_SCAN_COMPLETED || Event->type == IEEE80211_SCAN_DEQUEUED)
    InterlockedExchange(&ap->ApScanInProgress, 0);
}

NDIS_STATUS Ap11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, PVOID,
                                  ULONG, UCHAR, PVOID LengthPlace, ULONG ScanKind) {
  ieee80211_vap* vap = Port->Vap;
  const ULONG length = LengthPlace != nullptr ? *(const ULONG*)LengthPlace : MP_DOT11_SCAN_REQUEST_SIZE;
  ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
  const ULONG count = Port11ScanRequestSsids(ScanRequest, length, ssids);
  // An access point only listens, and the platform's request is an external one.
  wlan_set_default_scan_parameters(vap, Scan, vap->iv_opmode, 0, ScanKind >= 3, ieee80211_vap_ready_is_set(vap) != 0,
                                   1, count, count != 0 ? ssids : nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}
