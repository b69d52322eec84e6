// seam: filled by WDI control. Stand-ins for the WDI-control routines the driver core calls; each records its call
// (core/seam_recorder.h).
#include "core/seam_recorder.h"
#include "wdi/wdi_services.h"

// seam: filled by WDI control (port-list removal)
VOID MpRemovePortFromList(PADAPTER Adapter, PMP_PORT Port) {
  MpSeamCall("MpRemovePortFromList", 0);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (Adapter->PortList[i] == (struct _MP_PORT*)Port) {
      Adapter->PortList[i] = nullptr;
      Adapter->NumberOfPorts--;
    }
  }
}
// seam: filled by WDI control (radio state to ACPI)
NDIS_STATUS MpSyncRadioStateToAcpi(PADAPTER) { return MpSeamCall("MpSyncRadioStateToAcpi", 0); }
// seam: filled by WDI control (PHY-state work item). Frees its work item as the real routine does.
VOID MpPHYStateChangeWorkItem(PVOID, PMP_WORK_ITEM WorkItem) {
  MpSeamCall("MpPHYStateChangeWorkItem", 0);
  MpWorkItemFree(WorkItem);
}
