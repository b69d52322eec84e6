// What the port tasks (wdi/wdi_port_tasks.cpp) use beside the port layer: the port list, the disconnect request
// and the reset work item of WDI control, and the connect and roam task of WDI control.
#pragma once

#include "ports/port.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"

// Puts the port into the first free slot of the adapter's list (its number and slot field become the slot).
VOID MpAddPortToList(PADAPTER Adapter, PMP_PORT Port);
// seam: filled by WDI control's connect and roam (wdi/wdi_seams.cpp stands in): the disconnect of a station or
// client port, answered later with DISCONNECT_COMPLETE.
NDIS_STATUS MpDisconnectRequest(PMP_PORT Port);
// seam: filled by WDI control's connect and roam (wdi/wdi_seams.cpp stands in).
NDIS_STATUS WdiTaskConnectRoamHdlr(PWDI_PENDING_CMD Cmd, BOOLEAN Roam);
// seam: filled by WDI control's connect and roam (wdi/wdi_seams.cpp stands in): ends the port's connect or roam
// early; the road then indicates the task's completion.
NDIS_STATUS MpConnRoamAbort(PMP_PORT Port);
