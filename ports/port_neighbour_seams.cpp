// seam: filled by the data path (the failed-frame completion). It records its call (core/seam_recorder.h) and
// returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "ports/port_neighbours.h"
#include "umac/mgmt/mgmt_seams.h"

VOID TalCompleteFrameFailed(PVOID Frame) {
  MpSeamCall("TalCompleteFrameFailed", 0);
  if (Frame != nullptr) mgmt_buf_free((mgmt_buf*)Frame);
}
