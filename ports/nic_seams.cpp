// seam: filled by the NIC layer's power management and accessors (radio states, pause, surprise removal, deep
// sleep, RF kill, wake-on-wireless). Each records its call (core/seam_recorder.h) and returns the result a test
// programmed for it; the radio states are kept here.
#include <atomic>

#include "core/seam_recorder.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"
#include "ports/seam_control.h"

namespace vk::seams::nic {
namespace {
std::atomic<bool> g_hwRadio{true};
std::atomic<bool> g_swRadio{false};
}  // namespace

void Reset() {
  g_hwRadio = true;
  g_swRadio = false;
}
void SetHwRadioOn(bool on) { g_hwRadio = on; }
bool SwRadioOn() { return g_swRadio; }

}  // namespace vk::seams::nic

using namespace vk::seams::nic;

// seam: filled by the NIC layer
VOID Hw11SetSwRadioState(PNIC, BOOLEAN On) {
  MpSeamCall("Hw11SetSwRadioState", 0);
  g_swRadio = On != FALSE;
}
// seam: filled by the NIC layer
BOOLEAN Hw11GetHwRadioState(PNIC) { return g_hwRadio ? TRUE : FALSE; }
// seam: filled by the NIC layer
BOOLEAN Hw11GetSwRadioState(PNIC) { return g_swRadio ? TRUE : FALSE; }
// seam: filled by the NIC layer
VOID Hw11Pause(PNIC) { MpSeamCall("Hw11Pause", 0); }
// seam: filled by the NIC layer
VOID Hw11OnSurpriseRemoval(PNIC, ULONG) { MpSeamCall("Hw11OnSurpriseRemoval", 0); }
// seam: filled by the NIC layer's power management (no wake-on-wireless feature)
ULONG Hw11GetWowFlags(PNIC) { return (ULONG)MpSeamCall("Hw11GetWowFlags", 0); }
BOOLEAN Hw11IsWowSupported(PNIC) { return MpSeamCall("Hw11IsWowSupported", 0) != 0; }
VOID Hw11NicDeepSleepEnable(PNIC, USHORT, UCHAR) { MpSeamCall("Hw11NicDeepSleepEnable", 0); }
VOID Hw11RFKillCfg(PNIC) { MpSeamCall("Hw11RFKillCfg", 0); }
// seam: filled by platform clients (the firmware debug log)
VOID dbglog_configure(ol_cvn_softc*, BOOLEAN, ULONG, ULONG, ULONG) { MpSeamCall("dbglog_configure", 0); }
