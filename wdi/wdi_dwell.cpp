// The end-of-dwell-time property: ends the port's current listen or post-action-frame dwell.
#include "core/adapter.h"
#include "core/log.h"
#include "ports/port.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_handlers.h"

// Looks up the port named in the command's header on the command's adapter and answers with
// whatever Port11EndDwellTime returns for it. An id that resolves to no port is logged and
// answered NDIS_STATUS_INVALID_PORT.
NDIS_STATUS WdiPropertySetEndDwellTime(PWDI_PENDING_CMD Cmd) {
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", "WdiPropertySetEndDwellTime");
  auto port = (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  NDIS_STATUS status;
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "Invalid port number passed to send action frame %d\n", (int)Cmd->Header.PortId);
    status = NDIS_STATUS_INVALID_PORT;
  } else {
    status = Port11EndDwellTime(port);
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", "WdiPropertySetEndDwellTime");
  return status;
}
