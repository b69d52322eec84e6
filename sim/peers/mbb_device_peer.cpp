// The simulated mobile-broadband device.
#include "sim/peers/mbb_device_peer.h"

#include <cstring>

namespace vk::sim {

namespace {
constexpr DWORD kConnectionIoctl = 0x82008;
// This is both the exact input length and the least output length a request may have, and it is
// the byte count reported on success. Answer itself writes the first 12 bytes of the output.
constexpr DWORD kRecord = 29;
}  // namespace

MbbDevicePeer::MbbDevicePeer() { vk::user::RegisterDevice(u"MBB_1", this); }

// The name is withdrawn before the held requests are cancelled, so the queue is emptied once no
// new open can find the device by name.
MbbDevicePeer::~MbbDevicePeer() {
  vk::user::RegisterDevice(u"MBB_1", nullptr);
  ReleaseAll();
}

void MbbDevicePeer::SetMode(Mode mode) {
  std::lock_guard<std::mutex> g(lock_);
  mode_ = mode;
}

void MbbDevicePeer::SetAnswer(DWORD status, ULONG64 handle) {
  std::lock_guard<std::mutex> g(lock_);
  status_ = status;
  handle_ = handle;
}

void MbbDevicePeer::SetOpenFails(bool fail) {
  std::lock_guard<std::mutex> g(lock_);
  openFails_ = fail;
}

std::vector<std::vector<uint8_t>> MbbDevicePeer::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

NTSTATUS MbbDevicePeer::Open(void** file) {
  std::lock_guard<std::mutex> g(lock_);
  if (openFails_) return STATUS_NO_SUCH_DEVICE;
  *file = this;
  return STATUS_SUCCESS;
}

void MbbDevicePeer::Close(void*) {}

// Must be called without lock_, which it takes itself and which is not recursive. The scripted
// values are copied under the lock and the request is completed outside it.
void MbbDevicePeer::Answer(vk::user::UserIo* io) {
  DWORD status;
  ULONG64 handle;
  {
    std::lock_guard<std::mutex> g(lock_);
    status = status_;
    handle = handle_;
  }
  std::memcpy(io->output, &status, 4);
  // The record is packed: the status fills bytes 0 to 3 and the handle bytes 4 to 11. The handle
  // is therefore not 8-byte aligned within the record, hence memcpy.
  std::memcpy(static_cast<uint8_t*>(io->output) + 4, &handle, 8);
  vk::user::CompleteIo(io, STATUS_SUCCESS, kRecord);
}

void MbbDevicePeer::Io(vk::user::UserIo* io) {
  // An input of 28 or 30 bytes is refused, while an output longer than 29 is accepted. A refused
  // request is neither recorded nor signalled.
  if (io->kind != vk::user::IoKind::DeviceControl || io->code != kConnectionIoctl || io->inputLength != kRecord ||
      io->outputLength < kRecord || !io->input || !io->output) {
    vk::user::CompleteIo(io, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  Mode mode;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto* p = static_cast<const uint8_t*>(io->input);
    requests_.emplace_back(p, p + kRecord);
    mode = mode_;
    // The request is queued under the same lock that read the mode. From here Cancel or a release
    // may complete it, so the Hold path does not touch io again.
    if (mode == Mode::Hold) held_.push_back(io);
  }
  signal_.Notify();
  if (mode == Mode::Answer) Answer(io);
  if (mode == Mode::Fail) vk::user::CompleteIo(io, STATUS_UNSUCCESSFUL, 0);
}

void MbbDevicePeer::Cancel(vk::user::UserIo* io) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Whoever takes the request out of held_ under the lock completes it. If it is not found,
    // ReleaseOne or ReleaseAll already has it, and completing it here would be a second
    // completion.
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (*it == io) {
        held_.erase(it);
        found = true;
        break;
      }
  }
  if (found) vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
}

bool MbbDevicePeer::ReleaseOne() {
  vk::user::UserIo* io = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (held_.empty()) return false;
    io = held_.front();
    held_.pop_front();
  }
  Answer(io);
  return true;
}

void MbbDevicePeer::ReleaseAll() {
  std::deque<vk::user::UserIo*> held;
  {
    std::lock_guard<std::mutex> g(lock_);
    held.swap(held_);
  }
  for (auto* io : held) vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
}

bool MbbDevicePeer::WaitHeld(size_t count, uint32_t ms) {
  return signal_.WaitUntil(lock_, [&] { return held_.size() >= count; }, ms);
}

}  // namespace vk::sim
