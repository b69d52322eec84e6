// Fuzz target: the router's answers to a name lookup (and to a bind), as the library reads them: the status, the
// byte count the request reports and the reply's bytes.
// Input: byte 0: the number of entries asked for (low 3 bits, 0 included), the flags (bit 3) and whether a bind comes
// first (bit 4); byte 1: the status (low 2 bits); bytes 2-5: the byte count reported; the rest: the reply.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/ipcsock/scripted_control_device.h"
#include "ipcsock/zsocket.h"

namespace lookup_reply_fuzz {

class Device : public zsock_fuzz::ScriptedControlDevice {
 public:
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  std::vector<uint8_t> reply;
  void Io(vk::user::UserIo* io) override {
    Fill(io, reply);
    vk::user::CompleteIo(io, status, information);
  }
};

}  // namespace lookup_reply_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lookup_reply_fuzz;
  Device* dev = zsock_fuzz::Install<Device>();
  vkfuzz::Input input;
  if (size < 6) return 0;
  static const NTSTATUS kStatus[4] = {STATUS_SUCCESS, (NTSTATUS)0xC0000225L, (NTSTATUS)0x80000011L,
                                      STATUS_INVALID_DEVICE_REQUEST};
  dev->status = kStatus[data[1] & 3];
  uint32_t info;
  std::memcpy(&info, data + 2, 4);
  dev->information = info;
  dev->reply.assign(data + 6, data + size);
  LONG s = zsocket(AF_IPC_ROUTER, 1);
  if (s <= 0) return 0;
  if (data[0] & 0x10) {
    zsockaddr_ipcr name = {};
    name.family = AF_IPC_ROUTER;
    name.type = IPCR_ADDR_NAME;
    zbind(s, &name, sizeof name);
  }
  ULONG count = data[0] & 7;
  // Exactly as many addresses as asked for, so that a write past them is caught.
  std::vector<zsockaddr_ipcr> addrs(count ? count : 1);
  zipcr_name name = {0x1234, 1};
  ipcr_find_name(s, &name, addrs.data(), nullptr, &count, (data[0] >> 3) & 1);
  zclose(s);
  return 0;
}
