// The reset of a port's 802.11 state: wait for the port's deferred work and the firmware's vdev start, then the
// stack's reset start, the stop of every vap and the reset end, between the port's reset notifications.
#include "core/internal_reset.h"

#include "core/log.h"
#include "ports/port_services.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"

namespace {
constexpr ULONG kVapEventResetDone = 2;
}  // namespace

NDIS_STATUS MpResetInternalRoutine(PADAPTER, const MP_RESET_REQUEST* Request, PMP_PORT Port) {
  if (Port == nullptr) return NDIS_STATUS_SUCCESS;
  ieee80211_vap* vap = Port->Vap;
  if (Port->PortType == EXTAP_PORT && vap == nullptr) return NDIS_STATUS_SUCCESS;
  MP_LOG(MP_DBG_GENERAL, 1, "%s: type %u flags 0x%x\n", "MpResetInternalRoutine", Request->Type, Request->Flags);
  Port11WaitForDeferredOperations(Port, MP_PORT_SYNC_RESET);
  Port11WaitVdevStartResponse(Port);
  Port11ResetStart(Port, nullptr);
  // Flag bit 4 asks the stack for its full reset start and end.
  ieee80211_reset_request req = {};
  req.type = Request->Type;
  req.flags = Request->Flags;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (vap != nullptr) {
    status = (NDIS_STATUS)wlan_reset_start(vap, &req);
    if (status != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "An error 0x%08x occured during wlan_reset_start. Aborting reset request\n",
                 (unsigned)status);
      Port11NotifyVapEvent(Port, kVapEventResetDone);
      return status;
    }
    int stopped = wlan_vap_stop_all(vap, &req);
    if (stopped != 0) {
      MpLogPrint(0, "MP", nullptr, "Failure occured while resetting the NIC. Reset Type: %d, Error: 0x%08x\n",
                 (int)Request->Type, (unsigned)stopped);
    }
    status = (NDIS_STATUS)wlan_reset_end(vap, &req);
    if (status != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "MP", nullptr, "An error 0x%08x occured during wlan_reset_end.\n", (unsigned)status);
    }
  }
  Port11ResetEnd(Port, nullptr);
  Port11NotifyVapEvent(Port, kVapEventResetDone);
  return status;
}
