// What the port tasks (wdi/wdi_port_tasks.cpp) use beside the port layer: the port list, the disconnect request
// and the reset work item of WDI control, and the connect and roam task of WDI control.
#pragma once

#include "ports/port.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"

// Puts the port into the first free slot of the adapter's list (its number and slot field become the slot).
VOID MpAddPortToList(PADAPTER Adapter, PMP_PORT Port);
// The disconnect of a station or client port that connected (0xC0000184 for one that did not); the port layer
// answers later with DISCONNECT_COMPLETE (wdi/wdi_connect.cpp).
NDIS_STATUS MpDisconnectRequest(PMP_PORT Port);
// The connect and roam tasks (wdi/wdi_connect.cpp).
NDIS_STATUS WdiTaskConnectRoamHdlr(PWDI_PENDING_CMD Cmd, BOOLEAN Roam);
// Ends the port's connect or roam early; the port layer then indicates the task's completion.
NDIS_STATUS MpConnRoamAbort(PMP_PORT Port);
