// A scriptable host interface for tests of HTC and everything above it: it implements the HIF calls HTC makes
// (replacing the driver's weak seams when linked), keeps every send until the script completes it (in or out of
// order) or completes it at once, refuses sends with a chosen status, and delivers received frames from its own
// pool of network buffers (`pool()`), which the OS device of the test names as its own (NIC_DEV::NbufPool) so that
// HTC's control messages come from it too.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/nbuf.h"
#include "sim/chip/sim_support.h"
#include "transport/hif.h"

namespace vk::chip {

struct HifSentFrame {
  UCHAR pipe = 0;
  ULONG transfer_id = 0;
  ULONG nbytes = 0;
  yvf_nbuf_t netbuf = nullptr;
  std::vector<uint8_t> bytes;  // the nbytes sent, HTC header first
};

class HifStandIn {
 public:
  // `rx_buffers` network buffers of `rx_size` bytes for received frames and control messages.
  explicit HifStandIn(ULONG rx_buffers = 64, ULONG rx_size = 2048);
  ~HifStandIn();
  HifStandIn(const HifStandIn&) = delete;
  HifStandIn& operator=(const HifStandIn&) = delete;

  // The one stand-in in use (the HIF calls act on it), or null.
  static HifStandIn* Current();
  hif_device* device() { return reinterpret_cast<hif_device*>(this); }
  yvf_nbuf_pool* pool() { return pool_owner_.pool(); }
  ULONG FreeBuffers();

  // ----- Script --------------------------------------------------------------------------------------------------
  // Complete every accepted send at once (inside HIFSend_head), in order.
  void SetAutoComplete(bool on) { auto_complete_ = on; }
  // The next `count` sends return `status` and send nothing.
  void RefuseNextSends(ULONG count, int status = HIF_STATUS_NO_RESOURCES);
  // Refuse the send that comes after `accepted` more accepted sends.
  void RefuseAfter(ULONG accepted, int status = HIF_STATUS_NO_RESOURCES);
  void SetFreeQueueNumber(UCHAR pipe, ULONG n) { free_queue_[pipe & 7] = n; }
  // Called for every accepted send (after it is recorded, before any auto completion).
  std::function<void(const HifSentFrame&)> on_send;
  // Called for every refused send, before the refusal returns (another processor's work meanwhile, say).
  std::function<void()> on_refuse;
  // Called for every poll of a pipe's send completions (completions the poll reaps, say).
  std::function<void(UCHAR pipe)> on_poll;
  // Called when a pipe's free entries are asked for, after the answer is taken (another processor's completion just
  // after it, say).
  std::function<void(UCHAR pipe)> on_free_query;
  // Called by HIFStart, after the callbacks are installed.
  std::function<void()> on_start;

  // Sends handed to HIF and not completed yet, oldest first.
  const std::vector<HifSentFrame>& pending() const { return pending_; }
  // Every accepted send, oldest first.
  const std::vector<HifSentFrame>& sent() const { return sent_; }
  void ClearSent() { sent_.clear(); }
  // Completes the pending send at `index` through HTC's transmit completion; false when there is none.
  bool CompleteSend(size_t index);
  void CompleteAll();
  // A received frame on a pipe through HTC's receive completion; HTC's result, or 22 without a buffer.
  int Deliver(UCHAR pipe, const std::vector<uint8_t>& frame);
  // The firmware-event callback.
  void RaiseFirmwareEvent();

  // ----- Observations --------------------------------------------------------------------------------------------
  bool started() const { return started_; }
  bool callbacks_installed() const { return installed_.Context != nullptr; }
  ULONG polls(UCHAR pipe) const { return polls_[pipe & 7]; }
  ULONG forced_polls(UCHAR pipe) const { return forced_polls_[pipe & 7]; }
  LONG awake_votes() const { return awake_votes_; }
  ULONG votes_taken() const { return votes_taken_; }
  ULONG stops() const { return stops_; }
  // HIF calls made with a spin lock held (above passive level): the layer above must not hold its locks across them.
  ULONG calls_at_raised_irql() const { return calls_at_raised_irql_; }
  ULONG cleanups() const { return cleanups_; }

  // The HIF calls (used by the definitions of hif.h).
  void PostInit(PVOID context, const hif_msg_callbacks* callbacks) { pending_callbacks_ = *callbacks; (void)context; }
  void Detach() { pending_callbacks_ = {}; installed_ = {}; }
  int Start();
  void Stop();
  int Send(UCHAR pipe, ULONG transfer_id, ULONG nbytes, yvf_nbuf_t netbuf);
  ULONG FreeQueueNumber(UCHAR pipe) {
    NoteIrql();
    ULONG n = free_queue_[pipe & 7];
    if (on_free_query) on_free_query(pipe);
    return n;
  }
  void Poll(UCHAR pipe, int force);
  void Vote(BOOLEAN sleep_ok);
  void Cleanup() { cleanups_++; }

 private:
  void NoteIrql() {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) calls_at_raised_irql_++;
  }
  NbufPoolOwner pool_owner_;
  hif_msg_callbacks pending_callbacks_ = {};
  hif_msg_callbacks installed_ = {};
  std::vector<HifSentFrame> pending_;
  std::vector<HifSentFrame> sent_;
  bool auto_complete_ = false;
  bool started_ = false;
  ULONG refuse_count_ = 0;
  ULONG refuse_after_ = 0;
  bool refuse_armed_ = false;
  int refuse_status_ = HIF_STATUS_NO_RESOURCES;
  ULONG free_queue_[8] = {32, 32, 32, 32, 32, 32, 32, 32};
  ULONG polls_[8] = {};
  ULONG forced_polls_[8] = {};
  LONG awake_votes_ = 0;
  ULONG votes_taken_ = 0;
  ULONG stops_ = 0;
  ULONG cleanups_ = 0;
  ULONG calls_at_raised_irql_ = 0;
};

// The HTC frame header (8 bytes) in front of a payload and a trailer.
std::vector<uint8_t> HtcFrame(UCHAR endpoint, UCHAR flags, const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& trailer = {});
// A credit-report trailer record {id 1, length 4k} with entries {endpoint, credits}.
std::vector<uint8_t> HtcCreditRecord(const std::vector<std::pair<UCHAR, UCHAR>>& entries);

}  // namespace vk::chip
