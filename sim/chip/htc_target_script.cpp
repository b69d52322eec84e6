// The scripted HTC target.
#include "sim/chip/htc_target_script.h"

#include "transport/htc.h"

namespace vk::chip {

namespace {
void Put16(std::vector<uint8_t>& v, size_t at, ULONG value) {
  v[at] = (uint8_t)value;
  v[at + 1] = (uint8_t)(value >> 8);
}
USHORT Get16(const std::vector<uint8_t>& v, size_t at) { return (USHORT)(v[at] | v[at + 1] << 8); }
}  // namespace

HtcTargetScript::HtcTargetScript(HifStandIn& hif) : hif_(hif) {
  hif_.on_send = [this](const HifSentFrame& frame) { OnSend(frame); };
  hif_.on_start = [this] {
    if (send_ready) SendReady();
  };
}

HtcTargetScript::~HtcTargetScript() {
  hif_.on_send = nullptr;
  hif_.on_start = nullptr;
}

int HtcTargetScript::SendControl(const std::vector<uint8_t>& message) { return hif_.Deliver(1, HtcFrame(0, 0, message)); }

int HtcTargetScript::SendReady() {
  // Kept for the credit count in OnSend, so changing ready_credit_size later has no effect there
  // until the next Ready.
  credit_size_ = ready_credit_size;
  // At least 6 bytes, so that the three writes fit, then cut to the scripted length: ready_length
  // 4 sends the id and the credits without the credit size.
  std::vector<uint8_t> msg(ready_length < 6 ? 6 : ready_length, 0);
  Put16(msg, 0, ready_id);
  Put16(msg, 2, ready_credits);
  Put16(msg, 4, ready_credit_size);
  msg.resize(ready_length);
  return SendControl(msg);
}

int HtcTargetScript::SendCredits(const std::vector<std::pair<UCHAR, UCHAR>>& entries, UCHAR on_endpoint) {
  std::vector<uint8_t> trailer = HtcCreditRecord(entries);
  UCHAR pipe = on_endpoint == 0 ? 1 : (UCHAR)2;
  return hif_.Deliver(pipe, HtcFrame(on_endpoint, HTC_FLAGS_RECV_TRAILER, {}, trailer));
}

int HtcTargetScript::SendFrame(UCHAR endpoint, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& trailer) {
  // An endpoint that is not in `assigned` stays on pipe 1.
  UCHAR pipe = 1;
  for (const auto& [service, ep] : assigned) {
    if (ep == endpoint && service >= WMI_CONTROL_SVC && service <= 0x104) pipe = 2;
  }
  return hif_.Deliver(pipe, HtcFrame(endpoint, trailer.empty() ? 0 : HTC_FLAGS_RECV_TRAILER, payload, trailer));
}

// Runs inside HifStandIn::Send, before any auto completion, so the replies made here reach the
// host's receive handler before its send call has returned.
void HtcTargetScript::OnSend(const HifSentFrame& sent) {
  if (sent.bytes.size() < HTC_HDR_LENGTH) return;
  HtcTargetFrame frame;
  frame.endpoint = sent.bytes[0];
  frame.flags = sent.bytes[1];
  frame.seq = sent.bytes[5];
  frame.payload.assign(sent.bytes.begin() + HTC_HDR_LENGTH, sent.bytes.end());
  frames.push_back(frame);

  if (frame.endpoint == 0 && frame.payload.size() >= 2) {
    USHORT id = Get16(frame.payload, 0);
    if (id == HTC_MSG_CONNECT_SERVICE_ID && frame.payload.size() >= HTC_CONNECT_SERVICE_MSG_LENGTH) {
      HtcConnectRequest req;
      req.service = Get16(frame.payload, 2);
      req.flags = Get16(frame.payload, 4);
      req.meta_length = frame.payload[6];
      req.meta.assign(frame.payload.begin() + HTC_CONNECT_SERVICE_MSG_LENGTH, frame.payload.end());
      req.length = (ULONG)frame.payload.size();
      connects.push_back(req);
      // The request is already recorded, but no endpoint is used up.
      if (!answer_connects) return;
      UCHAR endpoint;
      auto it = endpoint_for_service.find(req.service);
      // A listed endpoint does not advance the counter, so listed numbers should be ones the
      // counter will not reach.
      endpoint = it != endpoint_for_service.end() ? it->second : next_endpoint_++;
      assigned[req.service] = endpoint;
      std::vector<uint8_t> rsp(response_length < 9 ? 9 : response_length, 0);
      Put16(rsp, 0, HTC_MSG_CONNECT_SERVICE_RESPONSE_ID);
      Put16(rsp, 2, req.service);
      rsp[4] = connect_status;
      rsp[5] = endpoint;
      Put16(rsp, 6, max_msg_size);
      rsp[8] = response_meta_length;
      rsp.resize(response_length);
      // The metadata follows the response_length bytes, whatever that length is. Byte 8 is
      // scripted separately, so a test can announce a length that differs from what is sent.
      rsp.insert(rsp.end(), response_meta.begin(), response_meta.end());
      SendControl(rsp);
    } else if (id == HTC_MSG_SETUP_COMPLETE_EX_ID) {
      setup_complete_count++;
      setup_complete_length = (ULONG)frame.payload.size();
    }
    // Control messages end here: they return no credits and do not reach on_frame.
    return;
  }
  auto it = return_credits.find(frame.endpoint);
  if (it != return_credits.end() && it->second) {
    ULONG bytes = sent.nbytes;
    // A credit size of 0 counts as one credit, which also avoids the division. With 512, a
    // 600-byte send uses 2.
    ULONG used = credit_size_ == 0 || bytes <= credit_size_ ? 1 : (bytes + credit_size_ - 1) / credit_size_;
    SendCredits({{frame.endpoint, (UCHAR)used}});
  }
  if (on_frame) on_frame(frame);
}

}  // namespace vk::chip
