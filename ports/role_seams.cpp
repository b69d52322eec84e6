// seam: filled by the port roles: what is left of the group owner (its engine object's connected peer). Every call
// is recorded (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "ports/port_roles.h"

// ----- Group owner: filled by the group owner's engine object -----------------------------------------------------
NDIS_STATUS Ap11GetConnectedPeer(PMP_PORT, UCHAR[6]) { return MpSeamCall("Ap11GetConnectedPeer", NDIS_STATUS_FAILURE); }
