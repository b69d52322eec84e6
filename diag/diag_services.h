// What the driver core uses of the platform clients and diagnostics: the diagnostic control device
// (diag/mp_dev.h), the LTE coexistence client (diag/lte_coex.h), the packet-log tables (diag/pktlog.h) and the
// restart/dump service client (diag/sxr_client.h).
#pragma once

#include "core/adapter.h"
#include "platform/wdf/wdf.h"

// ----- Diagnostic control device and LTE coexistence ------------------------------------------------------------
NDIS_STATUS MPRegisterDevice(NDIS_HANDLE MiniportDriverHandle, PADAPTER Adapter, PKMUTEX Mutex);
VOID MPDeregisterDevice(PADAPTER Adapter, PKMUTEX Mutex);
// Negative on failure.
LONG lte_coex_init(PVOID Nic, PVOID* ContextField, WDFDRIVER Driver, PADAPTER Adapter);
LONG lte_coex_Deinit(PADAPTER Adapter);
VOID pktlog_tables_install();

// ----- Restart/dump service client ------------------------------------------------------------------------------
#include "diag/sxr_client.h"
