// What the driver core uses of WDI control.
#pragma once

#include "core/os_services.h"

typedef struct _MP_PORT MP_PORT, *PMP_PORT;

// Takes the port out of the adapter's port list.
VOID MpRemovePortFromList(PADAPTER Adapter, PMP_PORT Port);
// Pushes the adapter's radio state to the platform's ACPI method.
NDIS_STATUS MpSyncRadioStateToAcpi(PADAPTER Adapter);
// The PHY-state-change work item's routine.
VOID MpPHYStateChangeWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem);
// Queues that routine on a new work item of the adapter, freed as well when the dispatcher drops it unrun; FALSE
// when no work item can be had.
BOOLEAN MpQueuePHYStateChange(PADAPTER Adapter);
// Hands a change of the hardware radio state to the adapter's PHY-state handling.
VOID Mp11HandlePhyStateChange(PADAPTER Adapter, BOOLEAN HwRadioOn);
// The dot11 reset of the port (context) that the reset task stored in it, on the adapter's work-item thread; and its
// completion, which sets the port's defaults again for reset types 2 and 3 when asked to.
VOID MpDot11ResetWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem);
VOID MpDot11ResetComplete(PMP_PORT Port, const struct _MP_DOT11_RESET_REQUEST* Request);
// Filled by the station role: clears the station's association parameters.
VOID Sta11ResetAssocParams(PMP_PORT Port);
// Sends the completion indication, with Status in its header, of every task whose handler has returned and
// whose completion has not gone out yet (what is left waiting when the device goes away).
VOID WdiCmdCompleteWaitingTasks(PADAPTER Adapter, NDIS_STATUS Status);
