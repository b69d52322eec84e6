// seam: filled by the NIC layer's power management (deep sleep, wake-on-wireless). Each records its call
// (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "offload/ol_softc.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"

// seam: filled by the NIC layer's power management (no wake-on-wireless feature)
ULONG Hw11GetWowFlags(PNIC) { return (ULONG)MpSeamCall("Hw11GetWowFlags", 0); }
BOOLEAN Hw11IsWowSupported(PNIC) { return MpSeamCall("Hw11IsWowSupported", 0) != 0; }
VOID Hw11NicDeepSleepEnable(PNIC, USHORT, UCHAR) { MpSeamCall("Hw11NicDeepSleepEnable", 0); }
