// Command throughput of the firmware channel: wmi_unified_cmd_send through the TLV check, the cookie pool, the
// history ring and HTC's credit accounting down to a host interface that completes every send at once, with the
// target's credit reports applied as they would arrive. Also the receive side: an event from HTC's receive path to
// its handler. Reports commands (or events) per second and bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "core/wbuf.h"
#include "offload/wmi_unified.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic.h"
#include "transport/htc.h"

namespace {

// The host interface below HTC: every send completes at once.
HTCTargetState* g_target = nullptr;

// WMI message buffers (type 7) from a small pool standing in for the NIC layer's management-frame records.
struct BufferRecord {
  wbuf w;
  bool in_use;
  uint8_t bytes[2500];
};
std::vector<std::unique_ptr<BufferRecord>> g_records;
std::vector<BufferRecord*> g_free;

PVOID OwnerAlloc(PVOID, ULONG, ULONG, wbuf_t* record) {
  if (g_free.empty()) return nullptr;
  BufferRecord* r = g_free.back();
  g_free.pop_back();
  std::memset(&r->w, 0, sizeof(r->w));
  *record = &r->w;
  return r;
}
VOID OwnerRelease(wbuf_t buf) { g_free.push_back((BufferRecord*)buf->owner); }
BOOLEAN OwnerBuffer(ULONG, PVOID owner, wbuf_owner_buffer* out) {
  *out = {};
  out->buffer = ((BufferRecord*)owner)->bytes;
  out->size = sizeof(BufferRecord::bytes);
  return TRUE;
}
const wbuf_owner_services kServices = {OwnerAlloc, OwnerRelease, OwnerBuffer};

// The channel as the bring-up leaves it: WMI on endpoint 2 with credit flow, 4 credits of 512 bytes.
struct Channel {
  explicit Channel(ULONG cmd_history) {
    vk::kernel::Reset();
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &osdev, nullptr, nullptr, nullptr);
    for (int i = 0; i < 64; i++) {
      g_records.push_back(std::make_unique<BufferRecord>());
      g_free.push_back(g_records.back().get());
    }
    wbuf_set_owner_services(&kServices);
    adapter = std::make_unique<ADAPTER>();
    config = std::make_unique<MpStaticConfiguration>();
    config->Group7.CmdHistoryLog = cmd_history;
    adapter->pStaticConfig = config.get();
    osdev.Adapter = adapter.get();
    HTCInitInfo info = {};
    htc = HTCCreate(nullptr, &info, &osdev);
    g_target = htc;
    htc->TargetCreditSize = 512;
    HTCEndpoint& ep = htc->EndPoint[2];
    ep.ServiceID = WMI_CONTROL_SVC;
    ep.TxCredits = 4;
    ep.TxCreditSize = 512;
    ep.TxCreditsPerMaxMsg = 4;
    ep.MaxMsgLength = 2048;
    ep.UL_PipeID = 3;
    ep.DL_PipeID = 2;
    ep.EpCallBacks.EpTxComplete = wmi_htc_tx_complete;
    ep.EpCallBacks.EpRecv = wmi_control_rx;
    wmi = wmi_unified_attach(nullptr, &osdev);
    wmi->htc_handle = htc;
    wmi->endpoint = 2;
    ep.EpCallBacks.pContext = wmi;
    wmi_cookie_pool_init(nullptr);
  }
  ~Channel() {
    wmi_unified_free(wmi);
    HTCDestroy(htc);
    g_target = nullptr;
    wbuf_set_owner_services(nullptr);
    g_free.clear();
    g_records.clear();
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  NIC_DEV osdev = {&osdev, nullptr};
  std::unique_ptr<ADAPTER> adapter;
  std::unique_ptr<MpStaticConfiguration> config;
  HTCTargetState* htc = nullptr;
  wmi_handle* wmi = nullptr;
};

// A valid TLV block of `length` bytes: a vdev delete (8) or an install-key command with a key array.
std::vector<uint8_t> Block(ULONG length) {
  std::vector<uint8_t> block(length, 0);
  if (length == 8) {
    block[0] = 4;
    block[2] = 0x57;
    return block;
  }
  block[0] = 92;
  block[2] = 0x60;
  ULONG key = length - 100;
  block[96] = (uint8_t)key;
  block[97] = (uint8_t)(key >> 8);
  block[98] = 0x11;
  return block;
}

void CommandSend(benchmark::State& state, ULONG history) {
  Channel channel(history);
  ULONG length = (ULONG)state.range(0);
  ULONG id = length == 8 ? (ULONG)WMI_VDEV_DELETE_CMDID : (ULONG)WMI_VDEV_INSTALL_KEY_CMDID;
  std::vector<uint8_t> block = Block(length);
  // The target's credit report for one command of this size.
  UCHAR credits = (UCHAR)((length + 12 + 511) / 512);
  UCHAR report[4] = {2, credits, 0, 0};
  for (auto _ : state) {
    wmi_buf_t buf = wmi_buf_alloc(channel.wmi, length);
    std::memcpy(buf->data, block.data(), length);
    if (wmi_unified_cmd_send(channel.wmi, buf, length, id) != 0) {
      state.SkipWithError("command refused");
      break;
    }
    HTCProcessCreditRpt(channel.htc, report, 1, 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)(length + 4));
}

void BM_WmiCommandSend(benchmark::State& state) { CommandSend(state, 1); }
BENCHMARK(BM_WmiCommandSend)->Arg(8)->Arg(256)->Arg(1100);
void BM_WmiCommandSendNoHistory(benchmark::State& state) { CommandSend(state, 0); }
BENCHMARK(BM_WmiCommandSendNoHistory)->Arg(8)->Arg(256)->Arg(1100);

int CountEvent(ol_cvn_softc*, wmitlv_param_entry* params, ULONG, PVOID ctx) {
  ++*(int64_t*)ctx;
  benchmark::DoNotOptimize(params[0].data);
  return 0;
}

// An event of the vdev start response (40 bytes) from HTC's receive completion to its handler.
void BM_WmiEventReceive(benchmark::State& state) {
  Channel channel(1);
  int64_t handled = 0;
  wmi_unified_register_event_handler(channel.wmi, WMI_VDEV_START_RESP_EVENTID, CountEvent, &handled);
  std::vector<uint8_t> frame(8 + 4 + 40, 0);
  frame[0] = 2;
  frame[2] = 44;
  frame[8] = 0x01;
  frame[9] = 0x50;
  frame[12] = 36;
  frame[14] = 40;
  std::vector<uint8_t> copy(frame.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), frame.data(), frame.size());
    wbuf buf = {};
    buf.type = WBUF_NONE;
    buf.head = buf.data = copy.data();
    buf.length = buf.size = (ULONG)copy.size();
    HTCRecvCompleteHandler(channel.htc, &buf, 2);
  }
  if (handled != (int64_t)state.iterations()) state.SkipWithError("events lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)frame.size());
}
BENCHMARK(BM_WmiEventReceive);

}  // namespace

// The host interface calls HTC makes, answered by the completing stand-in above (they replace the driver's seams
// in this program).
VOID HIFPostInit(hif_device*, PVOID, const hif_msg_callbacks*) {}
VOID HIFGetControlPipes(hif_device*, UCHAR* ul, UCHAR* dl) {
  *ul = 0;
  *dl = 1;
}
VOID HIFSendHold(hif_device*, UCHAR, BOOLEAN) {}
int HIFSend_head(hif_device*, UCHAR, ULONG transfer_id, ULONG, yvf_nbuf_t netbuf) {
  HTCOnTxComplete(g_target, netbuf, transfer_id);
  return 0;
}
