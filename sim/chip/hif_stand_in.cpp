// The scriptable host interface and the HIF calls it answers.
#include "sim/chip/hif_stand_in.h"

#include <algorithm>
#include <cstring>

#include "platform/dma/dma.h"
#include "platform/ndis/ndis_nbl.h"
#include "transport/hif_pci.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {
HifStandIn* g_current = nullptr;
constexpr ULONG kNblTag = VK_TAG('S', 'H', 'i', 'f');
}  // namespace

HifStandIn::HifStandIn(ULONG rx_buffers, ULONG rx_size) : pool_owner_(rx_buffers, rx_size, kNblTag) {
  g_current = this;
}

HifStandIn::~HifStandIn() {
  if (g_current == this) g_current = nullptr;
}

HifStandIn* HifStandIn::Current() { return g_current; }

ULONG HifStandIn::FreeBuffers() { return pool_owner_.FreeBuffers(); }

// Replaces what is left of an earlier count. While the count is above zero Send does not look at
// the RefuseAfter countdown, so the two add up one after the other.
void HifStandIn::RefuseNextSends(ULONG count, int status) {
  refuse_count_ = count;
  refuse_status_ = status;
}

// Works once: with `accepted` 2, two sends pass, the third is refused and the trap disarms. The
// status is shared with RefuseNextSends, so the later call of the two sets it for both.
void HifStandIn::RefuseAfter(ULONG accepted, int status) {
  refuse_after_ = accepted;
  refuse_armed_ = true;
  refuse_status_ = status;
}

int HifStandIn::Start() {
  // Until here completions and received frames find no handler. The copy comes before on_start
  // because that hook may deliver a frame at once, as HtcTargetScript does with Ready.
  installed_ = pending_callbacks_;
  started_ = true;
  if (on_start) on_start();
  return 0;
}

void HifStandIn::Stop() {
  started_ = false;
  stops_++;
}

// A refusal is decided before anything is recorded, so a refused send appears in neither list and
// its buffer never gets a completion.
int HifStandIn::Send(UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf) {
  NoteIrql();
  bool refuse = false;
  if (refuse_count_ > 0) {
    refuse_count_--;
    refuse = true;
  } else if (refuse_armed_) {
    if (refuse_after_ == 0) {
      refuse_armed_ = false;
      refuse = true;
    } else {
      refuse_after_--;
    }
  }
  if (refuse) {
    if (on_refuse) on_refuse();
    return refuse_status_;
  }
  HifSentFrame frame;
  frame.pipe = pipe;
  frame.transfer_id = transfer_id;
  frame.nbytes = nbytes;
  frame.netbuf = netbuf;
  PUCHAR data = yvf_nbuf_frag_vaddr(netbuf, 0);
  ULONG available = yvf_nbuf_len(netbuf);
  // The bytes are copied so that sent() stays readable after the completion has handed the buffer
  // back. With nbytes 100 and a buffer length of 60, 60 bytes are kept while frame.nbytes still
  // says 100.
  ULONG n = nbytes < available ? nbytes : available;
  if (data != nullptr) frame.bytes.assign(data, data + n);
  // Recorded before on_send runs, so the hook finds this send in pending() and may complete it
  // itself.
  pending_.push_back(frame);
  sent_.push_back(frame);
  if (on_send) on_send(frame);
  if (auto_complete_) {
    // Complete this send (it is the newest pending one).
    for (size_t i = pending_.size(); i-- > 0;) {
      // Matched by buffer instead of taking the last entry, since on_send may have queued other
      // sends or completed this one; in the latter case nothing matches and no second completion
      // is made.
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
  // Copied out and erased before the callback, because the handler may send again and change
  // pending_, which would invalidate a reference into it.
  HifSentFrame frame = pending_[index];
  pending_.erase(pending_.begin() + (ptrdiff_t)index);
  if (installed_.txCompletionHandler != nullptr) {
    installed_.txCompletionHandler(installed_.Context, frame.netbuf, frame.transfer_id);
  }
  return true;
}

// Also completes the sends that a handler makes during the loop, since it runs until the list is
// empty.
void HifStandIn::CompleteAll() {
  while (!pending_.empty()) CompleteSend(0);
}

int HifStandIn::Deliver(UCHAR pipe, const std::vector<uint8_t>& frame) {
  yvf_nbuf_pool* pool = pool_owner_.pool();
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool, pool->BufferSize, 0, 4, 0);
  if (buf == nullptr) return HIF_STATUS_NO_RESOURCES;
  // A frame longer than the pool's buffers is cut: with 2048-byte buffers, 3000 bytes arrive as
  // the first 2048.
  ULONG n = frame.size() < pool->BufferSize ? (ULONG)frame.size() : pool->BufferSize;
  if (n != 0) std::memcpy(yvf_nbuf_data(buf), frame.data(), n);
  yvf_nbuf_set_len(buf, n);
  if (installed_.rxCompletionHandler == nullptr) {
    // With no handler to take the buffer it goes back to the pool here; otherwise the handler
    // receives it and this method does not touch it again.
    __yvf_nbuf_free(buf);
    return HIF_STATUS_NO_PIPE;
  }
  return installed_.rxCompletionHandler(installed_.Context, buf, pipe);
}

void HifStandIn::RaiseFirmwareEvent() {
  if (installed_.fwEventHandler != nullptr) installed_.fwEventHandler(installed_.Context);
}

void HifStandIn::Poll(UCHAR pipe, int force) {
  NoteIrql();
  // The mask keeps the index within the eight counters, so pipe 9 counts as pipe 1; on_poll still
  // gets the number unmasked.
  polls_[pipe & 7]++;
  if (force) forced_polls_[pipe & 7]++;
  if (on_poll) on_poll(pipe);
}

// awake_votes_ is a balance and votes_taken_ a running total: two awake votes and one sleep vote
// leave 1 and 2. A balance of zero means that the votes pair up.
void HifStandIn::Vote(BOOLEAN sleep_ok) {
  NoteIrql();
  if (sleep_ok) {
    awake_votes_--;
  } else {
    awake_votes_++;
    votes_taken_++;
  }
}

std::vector<uint8_t> HtcFrame(UCHAR endpoint, UCHAR flags, const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& trailer) {
  // Sized once and filled in place: growing a short header vector by inserts costs a reallocation per part.
  size_t length = payload.size() + trailer.size();
  std::vector<uint8_t> frame(HTC_HDR_LENGTH + length);
  // The length in bytes 2 and 3, low byte first, covers payload and trailer but not the header. A
  // 300-byte payload with an 8-byte trailer gives 308, stored as 0x34, 0x01, and byte 4 holds 8.
  // That byte limits a trailer to 255 bytes.
  frame[0] = endpoint;
  frame[1] = flags;
  frame[2] = (uint8_t)length;
  frame[3] = (uint8_t)(length >> 8);
  frame[4] = (uint8_t)trailer.size();
  auto body = std::copy(payload.begin(), payload.end(), frame.begin() + HTC_HDR_LENGTH);
  std::copy(trailer.begin(), trailer.end(), body);
  return frame;
}

std::vector<uint8_t> HtcCreditRecord(const std::vector<std::pair<UCHAR, UCHAR>>& entries) {
  // The length byte leaves out the 4-byte record header, so one entry gives length 4 in an 8-byte
  // record. It can describe at most 63 entries.
  std::vector<uint8_t> record = {HTC_RECORD_CREDITS, (uint8_t)(entries.size() * 4), 0, 0};
  for (const auto& [endpoint, credits] : entries) {
    record.insert(record.end(), {endpoint, credits, 0, 0});
  }
  return record;
}

}  // namespace vk::chip

// ----- The HIF calls: the current stand-in answers for its own device; every other device is a real host
// interface over copy engines and goes to it.

using vk::chip::HifStandIn;

namespace {
HifStandIn* Mine(PVOID device) {
  HifStandIn* s = HifStandIn::Current();
  return s != nullptr && device == (PVOID)s ? s : nullptr;
}
}  // namespace

VOID HIFPostInit(hif_device* hif, PVOID context, const hif_msg_callbacks* callbacks) {
  if (auto* s = Mine(hif)) {
    s->PostInit(context, callbacks);
  } else {
    hif_pci_post_init(hif, context, callbacks);
  }
}
VOID HIFDetachHTC(hif_device* hif) {
  if (auto* s = Mine(hif)) {
    s->Detach();
  } else {
    hif_pci_detach_htc(hif);
  }
}
int HIFStart(hif_device* hif) {
  if (auto* s = Mine(hif)) return s->Start();
  return hif != nullptr ? hif_pci_start(hif) : -1;
}
VOID HIFStop(hif_device* hif) {
  if (auto* s = Mine(hif)) {
    s->Stop();
  } else {
    hif_pci_stop(hif);
  }
}
int HIFMapServiceToPipe(hif_device* hif, USHORT service, UCHAR* ul_pipe, UCHAR* dl_pipe, int* ul_is_polled,
                        int* dl_is_polled) {
  return hif_pci_map_service_to_pipe(hif, service, ul_pipe, dl_pipe, ul_is_polled, dl_is_polled);
}
VOID HIFGetControlPipes(hif_device* hif, UCHAR* ul_pipe, UCHAR* dl_pipe) {
  hif_pci_get_control_pipes(hif, ul_pipe, dl_pipe);
}
VOID hif_buffer_cleanup(hif_device* hif) {
  if (auto* s = Mine(hif)) {
    s->Cleanup();
  } else {
    hif_pci_buffer_cleanup(hif);
  }
}
PVOID HIFGetTargetId(hif_device* hif) {
  if (Mine(hif) != nullptr) return hif;
  return hif_pci_get_target_id(hif);
}
int HIFSend_head(hif_device* hif, UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf) {
  if (auto* s = Mine(hif)) return s->Send(pipe, transfer_id, nbytes, netbuf);
  return hif != nullptr ? hif_pci_send_head(hif, pipe, transfer_id, nbytes, netbuf) : HIF_STATUS_NO_RESOURCES;
}
VOID HIFSendHold(hif_device* hif, UCHAR pipe, BOOLEAN hold) {
  // The stand-in's own sends reach its firmware at once: nothing to hold.
  if (Mine(hif) == nullptr) hif_pci_send_hold(hif, pipe, hold);
}
ULONG HIFGetFreeQueueNumber(hif_device* hif, UCHAR pipe) {
  if (auto* s = Mine(hif)) return s->FreeQueueNumber(pipe);
  return hif_pci_get_free_queue_number(hif, pipe);
}
VOID HIFPollSendCompletions(hif_device* hif, UCHAR pipe, int force) {
  if (auto* s = Mine(hif)) {
    s->Poll(pipe, force);
  } else {
    hif_pci_poll_send_completions(hif, pipe, force);
  }
}
VOID HIFTargetSleepStateAdjust(PVOID hif_sc, BOOLEAN sleep_ok, BOOLEAN wait_for_it) {
  if (auto* s = Mine(hif_sc)) {
    // wait_for_it has no effect here, as the vote is counted at once.
    s->Vote(sleep_ok);
  } else {
    hif_pci_sleep_state_adjust(hif_sc, sleep_ok, wait_for_it);
  }
}
