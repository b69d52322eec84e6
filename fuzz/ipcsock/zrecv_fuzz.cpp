// What the router's control device answers, as the library reads it: the record size a wait request reports, the
// bytes a read returns, and control-event records. Byte 0: receive flags (bits 0-2), control socket (bit 3),
// buffer length (bits 4-7, times 4); bytes 1-4: the size the wait reports; the rest: what reads and event requests
// return.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcsock/scripted_control_device.h"
#include "ipcsock/zsocket.h"

namespace zrecv_fuzz {

class Device : public zsock_fuzz::ScriptedControlDevice {
 public:
  DWORD size = 0;
  std::vector<uint8_t> bytes;
  void Io(vk::user::UserIo* io) override {
    if (io->kind == vk::user::IoKind::DeviceControl &&
        (io->code == ZIOCTL_WAIT_FOR_DATA || io->code == ZIOCTL_WAIT_FOR_CONTROL_EVENT)) {
      vk::user::CompleteIo(io, STATUS_SUCCESS, size);
      return;
    }
    // Reads and next-event requests: the scripted bytes, as many as fit.
    vk::user::CompleteIo(io, STATUS_SUCCESS, Fill(io, bytes));
  }
};

}  // namespace zrecv_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zrecv_fuzz;
  Device* dev = zsock_fuzz::Install<Device>();
  vkfuzz::Input input;
  if (size < 5) return 0;
  std::memcpy(&dev->size, data + 1, 4);
  dev->bytes.assign(data + 5, data + size);
  LONG s = zsocket(AF_IPC_ROUTER, 1);
  if (s <= 0) return 0;
  if (data[0] & 8) zsetsockopt(s, 0, 1, nullptr, 0);
  ULONG len = (ULONG)(data[0] >> 4) * 4;
  std::vector<uint8_t> buf(len ? len : 1);
  zsockaddr_ipcr from;
  ULONG fromLen = sizeof from;
  zrecvfrom(s, len ? buf.data() : nullptr, len, data[0] & 7, &from, &fromLen);
  zpollitem item = {s, ZPOLLIN, 0};
  zpoll(&item, 1, 0);
  zrecv(s, len ? buf.data() : nullptr, len, 2);
  zclose(s);
  return 0;
}
