// The firmware's HTC layer over the simulated chip's pipes.
#include "sim/chip/htc_firmware.h"

#include "sim/chip/hif_stand_in.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return (uint16_t)(v[at] | v[at + 1] << 8); }

}  // namespace

ChipHtcFirmware::ChipHtcFirmware(TargetChip& chip, uint16_t credits, uint16_t credit_size)
    : chip_(chip), credits_(credits), credit_size_(credit_size) {
  chip_.on_transfer = [this](const ChipTransfer& t) { OnTransfer(t); };
}

ChipHtcFirmware::~ChipHtcFirmware() {
  chip_.Flush();
  chip_.on_transfer = nullptr;
}

void ChipHtcFirmware::Boot() {
  std::vector<uint8_t> ready(12, 0);
  Put16(ready, 0, HTC_MSG_READY_ID);
  Put16(ready, 2, credits_);
  Put16(ready, 4, credit_size_);
  chip_.BootFirmware(HtcFrame(0, 0, ready, {}));
}

std::vector<ChipHtcFrame> ChipHtcFirmware::Frames() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return frames_;
}

std::map<uint16_t, uint8_t> ChipHtcFirmware::Assigned() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return assigned_;
}

void ChipHtcFirmware::OnTransfer(const ChipTransfer& t) {
  if (t.bytes.size() < HTC_HDR_LENGTH) return;
  ChipHtcFrame frame;
  frame.pipe = t.pipe;
  frame.endpoint = t.bytes[0];
  frame.flags = t.bytes[1];
  frame.payload.assign(t.bytes.begin() + HTC_HDR_LENGTH, t.bytes.end());
  std::vector<uint8_t> answer;
  uint32_t answer_pipe = 1;
  {
    std::lock_guard<std::mutex> lk(lock_);
    frames_.push_back(frame);
    if (frame.endpoint == 0 && frame.payload.size() >= 2) {
      uint16_t id = Get16(frame.payload, 0);
      if (id == HTC_MSG_CONNECT_SERVICE_ID && frame.payload.size() >= 6) {
        uint16_t service = Get16(frame.payload, 2);
        uint16_t flags = Get16(frame.payload, 4);
        uint8_t endpoint = next_endpoint_++;
        assigned_[service] = endpoint;
        download_pipe_[endpoint] = service >= WMI_CONTROL_SVC && service <= 0x104 ? 2 : 1;
        credit_flow_[endpoint] = !(flags & HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL);
        std::vector<uint8_t> rsp(12, 0);
        Put16(rsp, 0, HTC_MSG_CONNECT_SERVICE_RESPONSE_ID);
        Put16(rsp, 2, service);
        rsp[4] = 0;
        rsp[5] = endpoint;
        Put16(rsp, 6, 1600);
        answer = HtcFrame(0, 0, rsp, {});
      } else if (id == HTC_MSG_SETUP_COMPLETE_EX_ID) {
        setup_complete_++;
      }
    } else if (credit_flow_[frame.endpoint]) {
      uint32_t used = t.bytes.size() <= credit_size_ ? 1 : (uint32_t)((t.bytes.size() + credit_size_ - 1) / credit_size_);
      std::vector<uint8_t> trailer = HtcCreditRecord({{frame.endpoint, (UCHAR)used}});
      answer = HtcFrame(frame.endpoint, HTC_FLAGS_RECV_TRAILER, {}, trailer);
      answer_pipe = download_pipe_[frame.endpoint];
    }
  }
  if (!answer.empty()) chip_.SendToHost(answer_pipe, answer);
}

}  // namespace vk::chip
