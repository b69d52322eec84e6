// Fuzz target: the target's HTC control messages, the ready message and the connect-service responses, through the
// host-interface stand-in of the simulated chip. The input is a list of records {u8 length, bytes}: the first is the
// message the target sends when HIF starts, each next one answers the next connect request. The host waits for the
// target, connects the data service (no credit flow) and the WMI control service, each with a meta-data buffer of
// exact size, starts, and sends one message on every endpoint it got; then it stops and destroys HTC.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/tracked_memory.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "ports/nic.h"
#include "sim/chip/hif_stand_in.h"
#include "sim/chip/sim_support.h"
#include "transport/htc.h"

namespace htc_control_fuzz {

struct World {
  NIC_DEV osdev = {};
  vk::chip::HifStandIn hif{16, 512};
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;

  // The next record as a control message on endpoint 0; nothing once the input is used up.
  void SendNext() {
    if (pos >= size) return;
    size_t n = data[pos++];
    n = n < size - pos ? n : size - pos;
    std::vector<uint8_t> message(data + pos, data + pos + n);
    pos += n;
    hif.Deliver(1, vk::chip::HtcFrame(0, 0, message));
  }
};

World* Setup() {
  static World* world = [] {
    vkfuzz::DriverGlobalsOnce();
    auto* w = new World();
    w->osdev.NdisHandle = &w->osdev;
    w->osdev.NbufPool = w->hif.pool();
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &w->osdev, nullptr, nullptr, nullptr);
    w->hif.SetAutoComplete(true);
    vk::chip::PrimeNbufPool(w->hif.pool());
    w->hif.on_start = [w] { w->SendNext(); };
    w->hif.on_send = [w](const vk::chip::HifSentFrame& f) {
      // A connect request on endpoint 0: the next record answers it.
      if (f.bytes.size() >= HTC_HDR_LENGTH + 2 && f.bytes[0] == 0 && f.bytes[8] == HTC_MSG_CONNECT_SERVICE_ID) {
        w->SendNext();
      }
    };
    return w;
  }();
  return world;
}

// Packets of the test services are allocated one by one and given back on completion (or flush).
VOID Completed(PVOID, HTC_PACKET* packet) {
  __yvf_nbuf_free(packet->pNetBuf);
  delete packet;
}

// A service connection with a meta-data buffer of `meta` bytes, exactly allocated; the endpoint, or ENDPOINT_MAX.
ULONG Connect(HTCTargetState* htc, USHORT service, USHORT flags, UCHAR meta) {
  auto buffer = std::make_unique<UCHAR[]>(meta != 0 ? meta : 1);
  HTCServiceConnectReq req = {};
  req.ServiceID = service;
  req.ConnectionFlags = flags;
  req.MaxSendQueueDepth = 4;
  req.EpCallbacks.EpTxComplete = Completed;
  HTCServiceConnectResp resp = {};
  resp.pMetaData = meta != 0 ? buffer.get() : nullptr;
  resp.BufferLength = meta;
  if (HTCConnectService(htc, &req, &resp) != A_OK) return ENDPOINT_MAX;
  if (resp.ActualLength > meta || resp.Endpoint >= ENDPOINT_MAX) abort();
  return resp.Endpoint;
}

// One message on the endpoint, as long as the endpoint takes (capped at 600 bytes).
VOID SendOn(World* w, HTCTargetState* htc, ULONG endpoint) {
  HTCEndpoint& ep = htc->EndPoint[endpoint];
  ULONG length = ep.MaxMsgLength < 600 ? ep.MaxMsgLength : 600;
  yvf_nbuf_t buf = __yvf_nbuf_alloc(w->hif.pool(), 512, 16, 4, 0);
  if (buf == nullptr) return;
  PUCHAR payload = yvf_nbuf_put_tail(buf, length < 400 ? length : 400);
  if (payload == nullptr) {
    __yvf_nbuf_free(buf);
    return;
  }
  auto* packet = new HTC_PACKET();
  packet->Endpoint = endpoint;
  packet->pNetBuf = buf;
  packet->pBuffer = payload;
  packet->ActualLength = yvf_nbuf_len(buf);
  if (HTCSendPkt(htc, packet) != A_OK) {
    __yvf_nbuf_free(buf);
    delete packet;
  }
}

}  // namespace htc_control_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace htc_control_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  w->data = data;
  w->size = size;
  w->pos = 0;
  HTCInitInfo info = {};
  HTCTargetState* htc = HTCCreate(w->hif.device(), &info, &w->osdev);
  if (htc == nullptr) abort();
  HTCSetWaitTimeout(htc, 10);
  if (HTCWaitTarget(htc) == A_OK) {
    ULONG htt = Connect(htc, HTT_DATA_MSG_SVC, HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL, 4);
    ULONG wmi = Connect(htc, WMI_CONTROL_SVC, 0, 130);
    HTCStart(htc);
    if (htt != ENDPOINT_MAX) SendOn(w, htc, htt);
    if (wmi != ENDPOINT_MAX) SendOn(w, htc, wmi);
  }
  HTCStop(htc);
  HTCDestroy(htc);
  w->hif.CompleteAll();
  w->hif.ClearSent();
  return 0;
}
