// The access point's scan bookkeeping: its scan requestor and the handler of the scanner's events.
#include "core/log.h"
#include "ports/ap.h"
#include "umac/core/core_seams.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/mgmt/scan_api.h"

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
