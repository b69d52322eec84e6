// seam: filled by the port layer. Stand-ins for the port and NAN-relay operations the driver core calls; each
// records its call (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "ports/port_services.h"

// seam: filled by the port layer (NAN relay)
NDIS_STATUS MpNanInit(PADAPTER) { return MpSeamCall("MpNanInit", NDIS_STATUS_SUCCESS); }
// seam: filled by the port layer (NAN relay)
VOID MpNanDeInit(PADAPTER) { MpSeamCall("MpNanDeInit", 0); }
// seam: filled by the port layer
VOID Port11CancelScan(PMP_PORT, ULONG, ULONG) { MpSeamCall("Port11CancelScan", 0); }
// seam: filled by the port layer
NDIS_STATUS Port11NotifyResetStart(PMP_PORT, ULONG) { return MpSeamCall("Port11NotifyResetStart", 0); }
// seam: filled by the port layer
VOID Port11OnSurpriseRemoval(PMP_PORT) { MpSeamCall("Port11OnSurpriseRemoval", 0); }
// seam: filled by the port layer
VOID Port11NotifyShutdown(PMP_PORT) { MpSeamCall("Port11NotifyShutdown", 0); }
// seam: filled by the port layer
VOID Port11TerminatePort(PMP_PORT) { MpSeamCall("Port11TerminatePort", 0); }
// seam: filled by the port layer
VOID Port11FreePortByType(PMP_PORT) { MpSeamCall("Port11FreePortByType", 0); }
// seam: filled by the port layer
VOID Port11SetBandStates(PMP_PORT, BOOLEAN, BOOLEAN, BOOLEAN, BOOLEAN) { MpSeamCall("Port11SetBandStates", 0); }
// seam: filled by the port layer
VOID Port11SignalVapEvent(PMP_PORT, ULONG) { MpSeamCall("Port11SignalVapEvent", 0); }
// seam: filled by the port layer (target recovery and the 802.11 reset of a port)
VOID Port11OnTargetAssertStart(PMP_PORT) { MpSeamCall("Port11OnTargetAssertStart", 0); }
VOID Port11SuspendPortByType(PMP_PORT) { MpSeamCall("Port11SuspendPortByType", 0); }
VOID Port11NotifyPowerState(PMP_PORT) { MpSeamCall("Port11NotifyPowerState", 0); }
VOID Port11OnTargetAssertEnd(PMP_PORT) { MpSeamCall("Port11OnTargetAssertEnd", 0); }
VOID Port11WaitForDeferredOperations(PMP_PORT, ULONG) { MpSeamCall("Port11WaitForDeferredOperations", 0); }
VOID Port11WaitVdevStartResponse(PMP_PORT) { MpSeamCall("Port11WaitVdevStartResponse", 0); }
VOID Port11ResetStart(PMP_PORT) { MpSeamCall("Port11ResetStart", 0); }
VOID Port11ResetEnd(PMP_PORT) { MpSeamCall("Port11ResetEnd", 0); }
VOID Port11NotifyVapEvent(PMP_PORT, ULONG) { MpSeamCall("Port11NotifyVapEvent", 0); }
struct ieee80211_vap* Port11GetVap(PMP_PORT) { return (struct ieee80211_vap*)MpSeamPointer("Port11GetVap"); }
ULONG Port11GetPortType(PMP_PORT) { return 0; }
BOOLEAN Port11WaitsForVapEvent(PMP_PORT, ULONG) { return (BOOLEAN)MpSeamAnswer("Port11WaitsForVapEvent", FALSE); }
// seam: filled by the station port
VOID Sta11WaitForAssocFinish(PADAPTER) { MpSeamCall("Sta11WaitForAssocFinish", 0); }
