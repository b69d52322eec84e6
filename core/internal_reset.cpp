// The reset of a port's 802.11 state: wait for the port's deferred work and the firmware's vdev start, then the
// stack's reset start, the stop of every vap and the reset end, between the port's reset notifications.
#include "core/internal_reset.h"

#include "core/log.h"
#include "ports/port_services.h"
#include "umac/core/core_seams.h"
#include "umac/core/vap.h"

namespace {
constexpr ULONG kDeferredRoamOrJoin = 2;
constexpr ULONG kVapEventResetDone = 2;
constexpr ULONG kPortTypeAccessPoint = 2;
}  // namespace

NDIS_STATUS MpResetInternalRoutine(PADAPTER, const MP_RESET_REQUEST* Request, PMP_PORT Port) {
  if (Port == nullptr) return NDIS_STATUS_SUCCESS;
  ieee80211_vap* vap = Port11GetVap(Port);
  if (Port11GetPortType(Port) == kPortTypeAccessPoint && vap == nullptr) return NDIS_STATUS_SUCCESS;
  MP_LOG(MP_DBG_GENERAL, 1, "%s: type %u flags 0x%x\n", "MpResetInternalRoutine", Request->Type, Request->Flags);
  Port11WaitForDeferredOperations(Port, kDeferredRoamOrJoin);
  Port11WaitVdevStartResponse(Port);
  Port11ResetStart(Port);
  BOOLEAN full = (Request->Flags & MP_RESET_FLAG_FULL) != 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (vap != nullptr) {
    status = (NDIS_STATUS)wlan_reset_start(vap, full);
    if (status != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "An error 0x%08x occured during wlan_reset_start. Aborting reset request\n",
                 (unsigned)status);
      Port11NotifyVapEvent(Port, kVapEventResetDone);
      return status;
    }
    ieee80211_reset_request req = {};
    req.type = Request->Type;
    req.flags = Request->Flags;
    int stopped = wlan_vap_stop_all(vap, &req);
    if (stopped != 0) {
      MpLogPrint(0, "MP", nullptr, "Failure occured while resetting the NIC. Reset Type: %d, Error: 0x%08x\n",
                 (int)Request->Type, (unsigned)stopped);
    }
    status = (NDIS_STATUS)wlan_reset_end(vap, full);
    if (status != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "An error 0x%08x occured during wlan_reset_end.\n", (unsigned)status);
    }
  }
  Port11ResetEnd(Port);
  Port11NotifyVapEvent(Port, kVapEventResetDone);
  return status;
}
