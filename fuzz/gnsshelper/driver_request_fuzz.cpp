// Fuzz target: the GNSS driver's pending requests as the running service takes them: the bytes a completed request
// carries and the byte count the driver reports for it (which may claim more than the buffer holds), then the data
// connection, mobile-broadband or emergency handling they lead to.
// Input: byte 0 picks the request (data connection, mobile broadband, emergency) and whether the request fails;
// bytes 1-4: the byte count; byte 5: the connection manager's answer (result, kind); the rest: the request's bytes.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/gnsshelper/gnss_fuzz_support.h"
#include "gnsshelper/gnss_service.h"
#include "gnsshelper/mbb_io.h"
#include "platform/kernel/sim_control.h"

namespace driver_request_fuzz {

using namespace gnss;

// The connection manager: activations answer as the input says.
class Cellular : public vk::user::CellularProvider {
 public:
  BOOL result = TRUE;
  DWORD kind = 0;
  ULONG64 next = 0x100;
  BOOL Activate(LPCWSTR, WCHAR description[65], DWORD* k, ULONG64* handle) override {
    std::memcpy(description, u"fuzz", 5 * sizeof(WCHAR));
    *k = kind;
    *handle = next++;
    return result;
  }
  BOOL Deactivate(ULONG64) override { return TRUE; }
};

// The mobile-broadband device: every request is answered at once with a connection.
class Mbb : public vk::user::UserDevice {
 public:
  NTSTATUS Open(void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Cancel(vk::user::UserIo*) override {}
  void Io(vk::user::UserIo* io) override {
    MBB_CONNECTION_REQUEST answer = {};
    answer.handle = 0x77;
    if (io->output && io->outputLength >= sizeof(answer)) std::memcpy(io->output, &answer, sizeof(answer));
    vk::user::CompleteIo(io, STATUS_SUCCESS, sizeof(answer));
  }
};

DWORD WINAPI RunService(LPVOID) {
  ServiceMain(0, nullptr);
  return 0;
}

struct World {
  gnss_fuzz::Driver driver;
  Cellular cellular;
  Mbb mbb;
  World() {
    vk::user::SetCellularProvider(&cellular);
    vk::user::RegisterDevice(u"MBB_1", &mbb);
    CloseHandle(CreateThread(nullptr, 0, RunService, nullptr, 0, nullptr));
    vk::user::WaitServiceState(u"VkGnssSvc", SERVICE_RUNNING, 60000);
    vk::kernel::Settle();
  }
};

}  // namespace driver_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace driver_request_fuzz;
  World* w = gnss_fuzz::Once<World>();
  vkfuzz::Input input;
  if (size < 6) return 0;
  static const DWORD kCodes[3] = {IOCTL_GNSS_DATA_CONNECTION_REQ, IOCTL_GNSS_MBB_REQ, IOCTL_GNSS_EMERGENCY_REQ};
  DWORD code = kCodes[(data[0] & 3) % 3];
  uint32_t count;
  std::memcpy(&count, data + 1, 4);
  w->cellular.result = data[5] & 1;
  w->cellular.kind = data[5] >> 1;
  std::vector<uint8_t> request(data + 6, data + size);
  // A request that failed is no longer served: the driver's next arrival issues it again.
  if (!w->driver.Complete(code, request, count, (data[0] & 4) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS)) {
    vk::user::DeviceInterfaceArrival(GUID_GNSS_DEVICE_INTERFACE, u"\\\\?\\gnss#fuzz");
    vk::kernel::Settle();
    w->driver.Complete(code, request, count, STATUS_SUCCESS);
  }
  vk::kernel::Settle();
  return 0;
}
