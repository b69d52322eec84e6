// seam: filled by the offload device record, the service-ready and ready exchange, the target-failure handling and
// the driver core (see offload_seams.h). Each stand-in answers as a device that is up, has no wake-on-wireless and
// hands the start-up events to nobody.
#include "offload/offload_seams.h"

__attribute__((weak)) ULONG ol_cvn_get_target_status(ol_cvn_softc*) { return 0; }
__attribute__((weak)) yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc*) { return nullptr; }
__attribute__((weak)) int ol_cvn_service_ready_event(ol_cvn_softc*, wmitlv_param_entry*) { return 0; }
__attribute__((weak)) int ol_cvn_ready_event(ol_cvn_softc*, wmitlv_param_entry*) { return 0; }
__attribute__((weak)) ULONG OlGetLFTimer(ol_cvn_softc*) { return 0; }
__attribute__((weak)) ULONG MpGetNicPowerState(PADAPTER) { return 0; }
