// What the driver core uses of WDI control. The real WDI control implements these; until it lands,
// wdi/wdi_seams.cpp stands in for them.
#pragma once

#include "core/os_services.h"

typedef struct _MP_PORT MP_PORT, *PMP_PORT;

// Takes the port out of the adapter's port list.
VOID MpRemovePortFromList(PADAPTER Adapter, PMP_PORT Port);
// Pushes the adapter's radio state to the platform's ACPI method.
NDIS_STATUS MpSyncRadioStateToAcpi(PADAPTER Adapter);
// The PHY-state-change work item's routine.
VOID MpPHYStateChangeWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem);
// Hands a change of the hardware radio state to the adapter's PHY-state handling.
VOID Mp11HandlePhyStateChange(PADAPTER Adapter, BOOLEAN HwRadioOn);
// Sends the completion indication, with Status in its header, of every task whose handler has returned and
// whose completion has not gone out yet (what is left waiting when the device goes away).
VOID WdiCmdCompleteWaitingTasks(PADAPTER Adapter, NDIS_STATUS Status);
