// The firmware's HTC layer over the simulated chip's pipes.
#include "sim/chip/htc_firmware.h"

#include "sim/chip/hif_stand_in.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {
// Stores the low byte first and does not check the range: `at + 1` must already lie inside the
// vector.
void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return (uint16_t)(v[at] | v[at + 1] << 8); }

// The pipe a service's frames take to the host: WMI services down pipe 2, everything else pipe 1.
uint32_t DownloadPipe(uint16_t service) { return service >= WMI_CONTROL_SVC && service <= 0x104 ? 2 : 1; }
}  // namespace

ChipHtcFirmware::ChipHtcFirmware(TargetChip& chip, uint16_t credits, uint16_t credit_size)
    : chip_(chip), credits_(credits), credit_size_(credit_size) {
  chip_.on_transfer = [this](const ChipTransfer& t) { OnTransfer(t); };
}

// The hook captures `this`, so it has to be gone before the members are. Flush runs first, while
// the hook still points at a whole object.
ChipHtcFirmware::~ChipHtcFirmware() {
  chip_.Flush();
  chip_.on_transfer = nullptr;
}

// Only the connections and the halt are reset. Recorded frames, counters, withheld services,
// refused credits and service handlers carry over into the new boot.
void ChipHtcFirmware::Boot() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    assigned_.clear();
    service_of_.clear();
    download_pipe_.clear();
    credit_flow_.clear();
    next_endpoint_ = 1;
    halted_ = false;
  }
  std::vector<uint8_t> ready(12, 0);
  Put16(ready, 0, HTC_MSG_READY_ID);
  Put16(ready, 2, credits_);
  Put16(ready, 4, credit_size_);
  // Called after lock_ is released, as with the other calls into the chip here: OnTransfer takes
  // the same non-recursive mutex.
  chip_.BootFirmware(HtcFrame(0, 0, ready, {}));
}

std::vector<ChipHtcFrame> ChipHtcFirmware::Frames() {
  // Flush must come before the lock, because OnTransfer needs lock_ on the chip's thread to get
  // through its work. The result is a copy, so the caller reads it without the lock.
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return frames_;
}

std::map<uint16_t, uint8_t> ChipHtcFirmware::Assigned() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return assigned_;
}

uint32_t ChipHtcFirmware::setup_complete() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return setup_complete_;
}

uint32_t ChipHtcFirmware::credit_reports() {
  chip_.Flush();
  std::lock_guard<std::mutex> lk(lock_);
  return credit_reports_;
}

// An entry made with `once` is used up by the next connect request; the other kind stays for the
// life of the object, across boots.
void ChipHtcFirmware::WithholdConnectResponse(uint16_t service, bool once) {
  std::lock_guard<std::mutex> lk(lock_);
  (once ? withheld_once_ : withheld_).insert(service);
}

void ChipHtcFirmware::SetServiceHandler(uint16_t service, std::function<void(const std::vector<uint8_t>&)> handler) {
  std::lock_guard<std::mutex> lk(lock_);
  if (handler) {
    service_handlers_[service] = std::move(handler);
  } else {
    service_handlers_.erase(service);
  }
}

void ChipHtcFirmware::SetRecording(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  recording_ = on;
}

void ChipHtcFirmware::RefuseCredits(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  refuse_credits_ = on;
}

// Also returns false while halted. The endpoint and pipe are copied under the lock so that the
// send itself can run without it.
bool ChipHtcFirmware::SendToService(uint16_t service, const std::vector<uint8_t>& payload) {
  uint8_t endpoint = 0;
  uint32_t pipe = 0;
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = assigned_.find(service);
    if (halted_ || it == assigned_.end()) return false;
    endpoint = it->second;
    pipe = download_pipe_[endpoint];
  }
  chip_.SendToHost(pipe, HtcFrame(endpoint, 0, payload));
  return true;
}

void ChipHtcFirmware::Halt() {
  std::lock_guard<std::mutex> lk(lock_);
  halted_ = true;
}

void ChipHtcFirmware::SendSuspendComplete() {
  std::vector<uint8_t> message(4, 0);
  Put16(message, 0, HTC_MSG_SEND_SUSPEND_COMPLETE);
  chip_.SendToHost(1, HtcFrame(0, 0, message));
}

// Decides everything under the lock, then sends and calls the layer above after releasing it, so
// that a handler can call SendToService, which locks again.
void ChipHtcFirmware::OnTransfer(const ChipTransfer& t) {
  if (t.bytes.size() < HTC_HDR_LENGTH) return;
  ChipHtcFrame frame;
  frame.pipe = t.pipe;
  frame.endpoint = t.bytes[0];
  frame.flags = t.bytes[1];
  // Takes everything behind the header without consulting the header's length field, so a trailer
  // would be part of the payload.
  frame.payload.assign(t.bytes.begin() + HTC_HDR_LENGTH, t.bytes.end());
  std::vector<uint8_t> answer;
  uint32_t answer_pipe = 1;
  bool setup_complete = false;
  uint16_t service = 0;
  std::function<void(const std::vector<uint8_t>&)> own_handler;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Recorded before the halt check, so Frames() also shows what the host sent to a halted
    // firmware.
    if (recording_) frames_.push_back(frame);
    if (halted_) return;
    if (frame.endpoint == 0 && frame.payload.size() >= 2) {
      uint16_t id = Get16(frame.payload, 0);
      if (id == HTC_MSG_CONNECT_SERVICE_ID && frame.payload.size() >= 6) {
        uint16_t wanted = Get16(frame.payload, 2);
        uint16_t flags = Get16(frame.payload, 4);
        // The one-time entry is tested first and erased by the test itself. A withheld request
        // gets no endpoint number, so the next service answered takes the one it would have had.
        if (withheld_once_.erase(wanted) == 0 && withheld_.count(wanted) == 0) {
          uint8_t endpoint = next_endpoint_++;
          assigned_[wanted] = endpoint;
          service_of_[endpoint] = wanted;
          download_pipe_[endpoint] = DownloadPipe(wanted);
          credit_flow_[endpoint] = !(flags & HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL);
          std::vector<uint8_t> rsp(12, 0);
          Put16(rsp, 0, HTC_MSG_CONNECT_SERVICE_RESPONSE_ID);
          Put16(rsp, 2, wanted);
          rsp[4] = 0;
          rsp[5] = endpoint;
          Put16(rsp, 6, kMaxMessage);
          answer = HtcFrame(0, 0, rsp);
        }
      } else if (id == HTC_MSG_SETUP_COMPLETE_EX_ID) {
        setup_complete_++;
        setup_complete = true;
      }
    } else if (frame.endpoint != 0) {
      auto known = service_of_.find(frame.endpoint);
      // An endpoint that was never connected leaves service at 0, and no handler below is called
      // for it. Its credit_flow_ lookup yields false, so no credits go back either.
      if (known != service_of_.end()) service = known->second;
      auto handler = service_handlers_.find(service);
      // Copied, because SetServiceHandler may replace or erase the entry once the lock is
      // released.
      if (handler != service_handlers_.end()) own_handler = handler->second;
      if (credit_flow_[frame.endpoint] && !refuse_credits_) {
        // Rounds up over the whole transfer, header included: with 512-byte credits, 512 bytes use
        // 1, and 513 use 2 since (513 + 511) / 512 is 2.
        uint32_t used =
            t.bytes.size() <= credit_size_ ? 1 : (uint32_t)((t.bytes.size() + credit_size_ - 1) / credit_size_);
        std::vector<uint8_t> trailer = HtcCreditRecord({{frame.endpoint, (UCHAR)used}});
        answer = HtcFrame(frame.endpoint, HTC_FLAGS_RECV_TRAILER, {}, trailer);
        answer_pipe = download_pipe_[frame.endpoint];
        credit_reports_++;
      }
    }
  }
  // Credits go back before the layer above answers, as a target frees the buffer before it handles the command.
  if (!answer.empty()) chip_.SendToHost(answer_pipe, answer);
  if (setup_complete && on_setup_complete) on_setup_complete();
  // A service's own handler takes the frame in place of on_service_frame; the two never both see
  // it.
  if (service != 0 && own_handler) {
    own_handler(frame.payload);
  } else if (service != 0 && on_service_frame) {
    on_service_frame(service, frame.payload);
  }
}

}  // namespace vk::chip
