// seam: filled by the host interface over copy engines. HTC reaches HIF only through the calls of hif.h; until
// HIF lands, these weak stand-ins answer as a host interface with no pipes and no room, so that anything sent is
// refused and nothing is received. A stand-in with the same names (the simulated chip's host interface) replaces
// them when linked.
#include "transport/hif.h"

__attribute__((weak)) VOID HIFPostInit(hif_device*, PVOID, const hif_msg_callbacks*) {}
__attribute__((weak)) VOID HIFDetachHTC(hif_device*) {}
__attribute__((weak)) int HIFStart(hif_device*) { return 0; }
__attribute__((weak)) VOID HIFStop(hif_device*) {}
__attribute__((weak)) int HIFMapServiceToPipe(hif_device*, USHORT, UCHAR*, UCHAR*, int*, int*) {
  return HIF_STATUS_NO_PIPE;
}
__attribute__((weak)) VOID HIFGetControlPipes(hif_device*, UCHAR*, UCHAR*) {}
__attribute__((weak)) VOID hif_buffer_cleanup(hif_device*) {}
__attribute__((weak)) PVOID HIFGetTargetId(hif_device*) { return nullptr; }
__attribute__((weak)) int HIFSend_head(hif_device*, UCHAR, ULONG, ULONG, yvf_nbuf_t) { return HIF_STATUS_NO_RESOURCES; }
__attribute__((weak)) ULONG HIFGetFreeQueueNumber(hif_device*, UCHAR) { return 0; }
__attribute__((weak)) VOID HIFPollSendCompletions(hif_device*, UCHAR, int) {}
__attribute__((weak)) VOID HIFTargetSleepStateAdjust(PVOID, BOOLEAN, BOOLEAN) {}
