// Seam: the WDI data-path initialise and de-initialise handlers registered at driver entry. The data-path
// subsystem fills them (transmit/receive threads, the one-second timer); until then initialisation is refused.
#include "core/miniport_handlers.h"

// seam: filled by the data path
NDIS_STATUS TalHandler_TalTxRxInitialize(NDIS_HANDLE, PVOID, struct _NDIS_WDI_DATA_API*, PVOID* MiniportTalTxRxContext,
                                         struct _NDIS_WDI_DATA_HANDLERS*) {
  if (MiniportTalTxRxContext) *MiniportTalTxRxContext = nullptr;
  return NDIS_STATUS_NOT_SUPPORTED;
}

// seam: filled by the data path
VOID TalHandler_TalTxRxDeinitialize(PVOID) {}
