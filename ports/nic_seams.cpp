// seam: filled by the NIC layer's power management (deep sleep, RF kill, wake-on-wireless), platform clients and
// offload control's radio operations and configuration parameters. Each records its call (core/seam_recorder.h) and
// returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "offload/ol_softc.h"
#include "ports/nic_neighbours.h"
#include "ports/port_services.h"

// seam: filled by the NIC layer's power management (no wake-on-wireless feature)
ULONG Hw11GetWowFlags(PNIC) { return (ULONG)MpSeamCall("Hw11GetWowFlags", 0); }
BOOLEAN Hw11IsWowSupported(PNIC) { return MpSeamCall("Hw11IsWowSupported", 0) != 0; }
VOID Hw11NicDeepSleepEnable(PNIC, USHORT, UCHAR) { MpSeamCall("Hw11NicDeepSleepEnable", 0); }
// seam: filled by the NIC layer's RF kill, whose configuration reads the switch: a programmed 1 stands for a switch
// that holds the radio off (the hardware radio state in the device handle goes off).
VOID Hw11RFKillCfg(PNIC nic) {
  if (MpSeamCall("Hw11RFKillCfg", 0) == 1 && nic->cvn_dev != nullptr) nic->cvn_dev->radio_flags &= ~CVN_DEV_RADIO_FLAG_HW_ON;
}
// seam: filled by offload control's radio operations (RF and LED state, GPIO output)
VOID ol_cvn_set_rf_state(ol_cvn_softc*, ULONG) { MpSeamCall("ol_cvn_set_rf_state", 0); }
VOID ol_cvn_set_led_state(ol_cvn_softc*, ULONG) { MpSeamCall("ol_cvn_set_led_state", 0); }
ULONG wmi_unified_gpio_output(ol_cvn_softc*, ULONG, ULONG) { return (ULONG)MpSeamCall("wmi_unified_gpio_output", 0); }

