// seam: filled by the station's probe-request elements and power code. Weak stand-ins: each
// records its call (core/seam_recorder.h) and returns what a test programmed under its name; see ports/station.h.
#include "core/seam_recorder.h"
#include "ports/station.h"

#define STA_SEAM_VOID(name, ...) \
  __attribute__((weak)) VOID name(__VA_ARGS__) { MpSeamCall(#name, 0); }

STA_SEAM_VOID(StaClearProbeReqIe, PSTATION)
STA_SEAM_VOID(StaUpdateDevicePowerMode, PSTATION)

#undef STA_SEAM_VOID
