// Fuzz target: a received frame through HTC's receive path (header, trailer records, credit reports, control
// messages and delivery). Endpoint 1 is a data service without credit flow, endpoint 2 a credit-flow service; the
// frame sits in an exact-size allocation and every delivered payload is read whole.
#include <cstdint>
#include <cstring>

#include "core/tracked_memory.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "ports/nic.h"
#include "transport/htc.h"

namespace htc_frame_fuzz {

volatile ULONG g_sink;

VOID ReadPayload(PVOID, HTC_PACKET* packet) {
  ULONG sum = 0;
  for (ULONG k = 0; k < packet->ActualLength; k++) sum += packet->pBuffer[k];
  g_sink = sum;
}

HTCTargetState* Setup() {
  static HTCTargetState* target = [] {
    vkfuzz::DriverGlobalsOnce();
    static NIC_DEV osdev = {};  // without an allocator instance of its own: the default one serves it
    osdev.NdisHandle = &osdev;
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &osdev, nullptr, nullptr, nullptr);
    HTCInitInfo info = {};
    HTCTargetState* t = HTCCreate(nullptr, &info, &osdev);
    t->EndPoint[0].ServiceID = HTC_CTRL_RSVD_SVC;
    t->EndPoint[1].ServiceID = HTT_DATA_MSG_SVC;
    t->EndPoint[1].TxCreditFlowEnabled = 0;
    t->EndPoint[1].EpCallBacks.EpRecv = ReadPayload;
    t->EndPoint[2].ServiceID = WMI_CONTROL_SVC;
    t->EndPoint[2].EpCallBacks.EpRecv = ReadPayload;
    t->EndPoint[2].TxCreditSize = 512;
    return t;
  }();
  return target;
}

}  // namespace htc_frame_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace htc_frame_fuzz;
  HTCTargetState* target = Setup();
  vkfuzz::Input input;
  if (size > 4096) return 0;
  auto* frame = new uint8_t[size != 0 ? size : 1];
  if (size != 0) std::memcpy(frame, data, size);
  wbuf buf = {};
  buf.type = WBUF_NONE;
  buf.head = buf.data = frame;
  buf.length = buf.size = (ULONG)size;
  target->CtrlResponseProcessing = 0;
  HTCRecvCompleteHandler(target, &buf, 1);
  NdisResetEvent(&target->CtrlResponseValid);
  for (HTCEndpoint& ep : target->EndPoint) ep.TxCredits = 0;
  delete[] frame;
  return 0;
}
