// Fuzz target: a send refused as busy and the control events the library then reads while it waits for the
// destination's resume, as the router answers them (status, byte count, the event's bytes), with the writes that
// follow refused, failed or taken.
// Input: byte 0: the send's flags (bits 0-1) and send wait (bits 2-3: 0, 10 ms, 1 s, 5 s); then one record per
// request the library makes, in order: a byte whose low 2 bits say how the request ends (writes: taken, busy, failed;
// event requests: the bytes given, a byte count beyond them, failed, left pending) and whose high bits give the byte
// count's excess, a length byte and that many bytes (an event request's reply). Once the records are used up, writes
// are taken and event requests wait. An event request left pending ends when the library cancels it.
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcsock/scripted_control_device.h"
#include "ipcsock/zsocket.h"

namespace send_events_fuzz {

struct Record {
  uint8_t how;
  std::vector<uint8_t> bytes;
};

class Device : public zsock_fuzz::ScriptedControlDevice {
 public:
  std::mutex lock;
  std::vector<Record> script;
  size_t next = 0;
  std::vector<vk::user::UserIo*> held;
  void Cancel(vk::user::UserIo* io) override {
    {
      std::lock_guard<std::mutex> g(lock);
      auto it = std::find(held.begin(), held.end(), io);
      if (it == held.end()) return;
      held.erase(it);
    }
    vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
  }
  void Io(vk::user::UserIo* io) override {
    Record r;
    bool scripted;
    {
      std::lock_guard<std::mutex> g(lock);
      scripted = next < script.size();
      if (scripted) r = script[next++];
    }
    bool write = io->kind == vk::user::IoKind::Write;
    uint8_t how = scripted ? r.how & 3 : (write ? 0 : 3);
    if (write && how == 3) how = 0;  // a write is never left waiting: the library waits for it without limit
    if (how == 3) {
      std::lock_guard<std::mutex> g(lock);
      held.push_back(io);
      return;
    }
    if (how == 2) {
      vk::user::CompleteIo(io, STATUS_INVALID_DEVICE_REQUEST, 0);
    } else if (write) {
      vk::user::CompleteIo(io, how == 1 ? (NTSTATUS)0x80000011L : STATUS_SUCCESS, how == 1 ? 0 : io->inputLength);
    } else {
      size_t n = Fill(io, r.bytes);
      vk::user::CompleteIo(io, STATUS_SUCCESS, how == 0 ? n : n + (r.how >> 2));
    }
  }
};

}  // namespace send_events_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace send_events_fuzz;
  Device* dev = zsock_fuzz::Install<Device>();
  vkfuzz::Input input;
  if (size < 1) return 0;
  {
    std::lock_guard<std::mutex> g(dev->lock);
    dev->script.clear();
    dev->next = 0;
    // The first write is refused as busy: the wait for a resume is what is fuzzed.
    dev->script.push_back({1, {}});
    for (size_t i = 1; i + 2 <= size;) {
      Record r{data[i], {}};
      size_t len = std::min<size_t>(data[i + 1], size - i - 2);
      r.bytes.assign(data + i + 2, data + i + 2 + len);
      dev->script.push_back(std::move(r));
      i += 2 + len;
    }
  }
  static const DWORD kWaits[4] = {0, 10, 1000, 5000};
  LONG s = zsocket(AF_IPC_ROUTER, 2);
  if (s <= 0) return 0;
  DWORD wait = kWaits[(data[0] >> 2) & 3];
  zsetsockopt(s, 1, 2, &wait, sizeof wait);
  zsockaddr_ipcr to = {};
  to.family = AF_IPC_ROUTER;
  to.type = IPCR_ADDR_PORT;
  to.node = 1;
  to.port = 5;
  zsendto(s, "payload", 7, data[0] & 3, &to, sizeof to);
  zclose(s);
  return 0;
}
