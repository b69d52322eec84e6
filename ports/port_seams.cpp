// seam: filled by the port layer's scan control and cipher pairs. Stand-ins for the operations the driver core calls;
// each records its call (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "ports/port_security.h"
#include "ports/port_services.h"

// seam: filled by the port layer (cipher pairs)
NDIS_STATUS PortSetCipherAlgorithmPair(PMP_PORT, const ULONG*, ULONG, ULONG) {
  return MpSeamCall("PortSetCipherAlgorithmPair", NDIS_STATUS_SUCCESS);
}
// seam: filled by the station port (an association the target recovery left pending)
VOID Sta11WaitForAssocFinish(PADAPTER) { MpSeamCall("Sta11WaitForAssocFinish", 0); }
