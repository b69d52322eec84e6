// The scriptable host interface and the HIF calls it answers.
#include "sim/chip/hif_stand_in.h"

#include <cstring>

#include "platform/dma/dma.h"
#include "platform/ndis/ndis_nbl.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {
HifStandIn* g_current = nullptr;
constexpr ULONG kNblTag = VK_TAG('S', 'H', 'i', 'f');
}  // namespace

HifStandIn::HifStandIn(ULONG rx_buffers, ULONG rx_size) : records_(rx_buffers) {
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  params.fAllocateNetBuffer = TRUE;
  params.PoolTag = kNblTag;
  pool_.NdisHandle = &pool_;
  pool_.NblPool = NdisAllocateNetBufferListPool(&pool_, &params);
  InitializeSListHead(&pool_.FreeList);
  KeInitializeSpinLock(&pool_.FreeLock);
  pool_.BufferSize = rx_size;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFFll;
  for (wbuf& record : records_) {
    std::memset(&record, 0, sizeof(record));
    auto* memory = (PUCHAR)MmAllocateContiguousMemory(rx_size, highest);
    memory_.push_back(memory);
    record.nbuf.dma_buffer = memory;
    yvf_nbuf_pool_put(&pool_, &record);
  }
  g_current = this;
}

HifStandIn::~HifStandIn() {
  if (g_current == this) g_current = nullptr;
  for (wbuf& record : records_) {
    if (auto* nbl = (PNET_BUFFER_LIST)record.owner) {
      PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
      NdisFreeNetBufferList(nbl);
      NdisFreeMdl(mdl);
    }
  }
  for (PUCHAR memory : memory_) MmFreeContiguousMemory(memory);
  NdisFreeNetBufferListPool(pool_.NblPool);
}

HifStandIn* HifStandIn::Current() { return g_current; }

ULONG HifStandIn::FreeBuffers() { return QueryDepthSList(&pool_.FreeList); }

void HifStandIn::RefuseNextSends(ULONG count, int status) {
  refuse_count_ = count;
  refuse_status_ = status;
}

void HifStandIn::RefuseAfter(ULONG accepted, int status) {
  refuse_after_ = accepted;
  refuse_armed_ = true;
  refuse_status_ = status;
}

int HifStandIn::Start() {
  installed_ = pending_callbacks_;
  started_ = true;
  if (on_start) on_start();
  return 0;
}

void HifStandIn::Stop() {
  started_ = false;
  stops_++;
}

int HifStandIn::Send(UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf) {
  if (refuse_count_ > 0) {
    refuse_count_--;
    return refuse_status_;
  }
  if (refuse_armed_) {
    if (refuse_after_ == 0) {
      refuse_armed_ = false;
      return refuse_status_;
    }
    refuse_after_--;
  }
  HifSentFrame frame;
  frame.pipe = pipe;
  frame.transfer_id = transfer_id;
  frame.nbytes = nbytes;
  frame.netbuf = netbuf;
  PUCHAR data = yvf_nbuf_frag_vaddr(netbuf, 0);
  ULONG available = yvf_nbuf_len(netbuf);
  ULONG n = nbytes < available ? nbytes : available;
  if (data != nullptr) frame.bytes.assign(data, data + n);
  pending_.push_back(frame);
  sent_.push_back(frame);
  if (on_send) on_send(frame);
  if (auto_complete_) {
    // Complete this send (it is the newest pending one).
    for (size_t i = pending_.size(); i-- > 0;) {
      if (pending_[i].netbuf == netbuf) {
        CompleteSend(i);
        break;
      }
    }
  }
  return 0;
}

bool HifStandIn::CompleteSend(size_t index) {
  if (index >= pending_.size()) return false;
  HifSentFrame frame = pending_[index];
  pending_.erase(pending_.begin() + (ptrdiff_t)index);
  if (installed_.txCompletionHandler != nullptr) {
    installed_.txCompletionHandler(installed_.Context, frame.netbuf, frame.transfer_id);
  }
  return true;
}

void HifStandIn::CompleteAll() {
  while (!pending_.empty()) CompleteSend(0);
}

int HifStandIn::Deliver(UCHAR pipe, const std::vector<uint8_t>& frame) {
  yvf_nbuf_t buf = __yvf_nbuf_alloc(&pool_, pool_.BufferSize, 0, 4, 0);
  if (buf == nullptr) return HIF_STATUS_NO_RESOURCES;
  ULONG n = frame.size() < pool_.BufferSize ? (ULONG)frame.size() : pool_.BufferSize;
  if (n != 0) std::memcpy(yvf_nbuf_data(buf), frame.data(), n);
  yvf_nbuf_set_len(buf, n);
  if (installed_.rxCompletionHandler == nullptr) {
    __yvf_nbuf_free(buf);
    return HIF_STATUS_NO_PIPE;
  }
  return installed_.rxCompletionHandler(installed_.Context, buf, pipe);
}

void HifStandIn::RaiseFirmwareEvent() {
  if (installed_.fwEventHandler != nullptr) installed_.fwEventHandler(installed_.Context);
}

void HifStandIn::Poll(UCHAR pipe, int force) {
  polls_[pipe & 7]++;
  if (force) forced_polls_[pipe & 7]++;
}

void HifStandIn::Vote(BOOLEAN sleep_ok) {
  if (sleep_ok) {
    awake_votes_--;
  } else {
    awake_votes_++;
    votes_taken_++;
  }
}

std::vector<uint8_t> HtcFrame(UCHAR endpoint, UCHAR flags, const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& trailer) {
  size_t length = payload.size() + trailer.size();
  std::vector<uint8_t> frame = {endpoint, flags, (uint8_t)length, (uint8_t)(length >> 8),
                                (uint8_t)trailer.size(), 0, 0, 0};
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.insert(frame.end(), trailer.begin(), trailer.end());
  return frame;
}

std::vector<uint8_t> HtcCreditRecord(const std::vector<std::pair<UCHAR, UCHAR>>& entries) {
  std::vector<uint8_t> record = {HTC_RECORD_CREDITS, (uint8_t)(entries.size() * 4), 0, 0};
  for (const auto& [endpoint, credits] : entries) {
    record.insert(record.end(), {endpoint, credits, 0, 0});
  }
  return record;
}

}  // namespace vk::chip

// ----- The HIF calls, answered by the current stand-in -----------------------------------------------------------

using vk::chip::HifStandIn;

VOID HIFPostInit(hif_device* hif, PVOID context, const hif_msg_callbacks* callbacks) {
  if (auto* s = (HifStandIn*)hif) s->PostInit(context, callbacks);
}
VOID HIFDetachHTC(hif_device* hif) {
  if (auto* s = (HifStandIn*)hif) s->Detach();
}
int HIFStart(hif_device* hif) { return hif != nullptr ? ((HifStandIn*)hif)->Start() : -1; }
VOID HIFStop(hif_device* hif) {
  if (auto* s = (HifStandIn*)hif) s->Stop();
}
int HIFMapServiceToPipe(hif_device*, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe, int* ul_is_polled,
                        int* dl_is_polled) {
  UCHAR ul, dl;
  if (service == HTC_CTRL_RSVD_SVC || service == 0xFE00) {
    ul = 0;
    dl = 1;
  } else if (service >= WMI_CONTROL_SVC && service <= 0x104) {
    ul = 3;
    dl = 2;
  } else if (service == HTT_DATA_MSG_SVC) {
    ul = 4;
    dl = 1;
  } else {
    return HIF_STATUS_NO_PIPE;
  }
  *ul_pipe = ul;
  *dl_pipe = dl;
  *ul_is_polled = ul == 4 ? 1 : 0;
  *dl_is_polled = 0;
  return 0;
}
VOID HIFGetControlPipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe) {
  int ulPolled = 0, dlPolled = 0;
  HIFMapServiceToPipe(hif, HTC_CTRL_RSVD_SVC, ul_pipe, dl_pipe, &ulPolled, &dlPolled);
}
VOID hif_buffer_cleanup(hif_device* hif) {
  if (auto* s = (HifStandIn*)hif) s->Cleanup();
}
PVOID HIFGetTargetId(hif_device* hif) { return hif; }
int HIFSend_head(hif_device* hif, UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf) {
  return hif != nullptr ? ((HifStandIn*)hif)->Send(pipe, transfer_id, nbytes, netbuf) : HIF_STATUS_NO_RESOURCES;
}
ULONG HIFGetFreeQueueNumber(hif_device* hif, UCHAR pipe) {
  return hif != nullptr ? ((HifStandIn*)hif)->FreeQueueNumber(pipe) : 0;
}
VOID HIFPollSendCompletions(hif_device* hif, UCHAR pipe, int force) {
  if (auto* s = (HifStandIn*)hif) s->Poll(pipe, force);
}
VOID HIFTargetSleepStateAdjust(PVOID hif_sc, BOOLEAN sleep_ok, BOOLEAN) {
  if (auto* s = (HifStandIn*)hif_sc) s->Vote(sleep_ok);
}

yvf_nbuf_pool* HTCOsDevNbufPool(PVOID) {
  HifStandIn* s = HifStandIn::Current();
  return s != nullptr ? s->pool() : nullptr;
}
