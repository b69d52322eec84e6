// The hardware RF-kill switch, the radio's RF state and the system LED as the firmware handles them.
#pragma once

#include "offload/ol_softc.h"
#include "offload/wmi_tlv.h"

// Sends the RF-kill configuration word (bits 0..5 `first`, bit 6 `flag`, bits 7..10 `second`) and waits, at most
// 1000 polls of 50 us, for the firmware's state event. 0, or all ones on a time-out.
ULONG ol_cvn_wait_rfkill_state(ol_cvn_softc* scn, ULONG first, ULONG second, ULONG flag);
// The firmware's RF-kill state event: awaited, it only records the switch; otherwise a change of the switch goes to
// the adapter's PHY-state handling. 0.
int wmi_hw_rfkill_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG length, PVOID context);
// The system LED (1 on, anything else off) and the radio's RF state (0 off); the send status.
ULONG ol_cvn_set_led_state(ol_cvn_softc* scn, ULONG on);
ULONG ol_cvn_set_rf_state(ol_cvn_softc* scn, ULONG on);
