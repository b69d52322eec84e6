// seam: filled by the offload device record (ol_cvn_softc). The WMI channel
// reaches those subsystems only through the calls below; until they land, the definitions in offload_seams.cpp stand
// in (weak, so that the subsystem that owns each call replaces it). The two start-up event handlers are offload
// control's own (ol_ready_events.cpp).
#pragma once

#include "core/adapter.h"
#include "core/tracked_memory.h"
#include "offload/wmi_tlv.h"

// Offload device record: 0 up, 1 failed, 2 halted, 3 suspended.
#define OL_TARGET_STATUS_SUSPENDED 3u
ULONG ol_cvn_get_target_status(ol_cvn_softc* scn);
// The allocator instance of the device's OS record (TLV parameter blocks and padding copies).
yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc* scn);

// Offload control takes over the two start-up events with their parameter blocks (offload/ol_bringup.h).
int ol_cvn_service_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params);
int ol_cvn_ready_event(ol_cvn_softc* scn, wmitlv_param_entry* params);

