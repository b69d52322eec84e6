// Fuzz target: the mobile-broadband device's answer to an open or a close, as the worker reads it: the status, the
// byte count and the bytes it writes into the output record, given at once or after the request waited.
// Input: byte 0: open or close (bit 0), answer at once or later (bit 1), the status (bits 2-3); bytes 1-4: the byte
// count; the rest: the bytes written into the output.
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gnsshelper/mbb_io.h"
#include "platform/kernel/sim_control.h"
#include "platform/user/sim_user.h"

namespace mbb_answer_fuzz {

class Device : public vk::user::UserDevice {
 public:
  std::mutex lock;
  bool later = false;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR count = 0;
  std::vector<uint8_t> answer;
  vk::user::UserIo* held = nullptr;
  NTSTATUS Open(void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Cancel(vk::user::UserIo*) override {}
  void Io(vk::user::UserIo* io) override {
    {
      std::lock_guard<std::mutex> g(lock);
      if (later) {
        held = io;
        return;
      }
    }
    Answer(io);
  }
  void Answer(vk::user::UserIo* io) {
    size_t n = std::min<size_t>(answer.size(), io->outputLength);
    if (io->output && n) std::memcpy(io->output, answer.data(), n);
    vk::user::CompleteIo(io, status, count);
  }
  void AnswerHeld() {
    vk::user::UserIo* io;
    {
      std::lock_guard<std::mutex> g(lock);
      io = held;
      held = nullptr;
    }
    if (io) Answer(io);
  }
};

struct Call {
  HANDLE done;
  ULONG64 handle;
  DWORD status;
};
VOID Completion(ULONG64 handle, DWORD status, PVOID context) {
  auto* c = static_cast<Call*>(context);
  c->handle = handle;
  c->status = status;
}
VOID Release(PVOID context) { SetEvent(static_cast<Call*>(context)->done); }

}  // namespace mbb_answer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mbb_answer_fuzz;
  static Device* dev = [] {
    vk::kernel::Reset();
    vk::user::Reset();
    auto* d = new Device();
    vk::user::RegisterDevice(u"MBB_1", d);
    return d;
  }();
  vkfuzz::Input input;
  if (size < 5) return 0;
  static const NTSTATUS kStatus[4] = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_BUFFER_OVERFLOW, STATUS_CANCELLED};
  dev->later = data[0] & 2;
  dev->status = kStatus[(data[0] >> 2) & 3];
  uint32_t count;
  std::memcpy(&count, data + 1, 4);
  dev->count = count;
  dev->answer.assign(data + 5, data + size);
  Call call = {CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, 0};
  DWORD started = (data[0] & 1) ? gnss::MbbCloseConnection(0x1234, Completion, &call, Release)
                                : gnss::MbbOpenConnection(Completion, &call, Release);
  if (started == gnss::MBB_OK) {
    vk::kernel::Settle();
    dev->AnswerHeld();
    WaitForSingleObject(call.done, INFINITE);
  }
  CloseHandle(call.done);
  return 0;
}
