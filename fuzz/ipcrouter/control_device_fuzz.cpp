// Fuzz target: reads, writes and I/O controls that user mode sends to the router's control device.
// Input: byte 0 picks the request (read, write or one of the I/O-control codes), bytes 1-2 the output length
// (little-endian), the rest is the input buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipcrouter/driver.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"

namespace control_device_fuzz {

const ULONG kCodes[] = {IOCTL_IPCR_NEXT_CONTROL_EVENT, IOCTL_IPCR_NOP, IOCTL_IPCR_LOOKUP, IOCTL_IPCR_REGISTER_SERVER,
                        IOCTL_IPCR_UNREGISTER_SERVER, IOCTL_IPCR_WAIT_FOR_DATA, IOCTL_IPCR_WAIT_FOR_CONTROL_EVENT,
                        0x122024};

struct World {
  World() {
    vk::kernel::Reset();
    vk::wdf::Reset();
    vk::wdf::ResetIo();
    const std::u16string params =
        u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";
    vk::kernel::RegistrySetDword(params, u"NumTransports", 0);
    vk::wdf::SetParametersKeyPath(params);
    static DRIVER_OBJECT drv = {};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731");
    DriverEntry(&drv, &path);
    vk::wdf::AddDevice(WdfGetDriver(), IpcrEvtDeviceAdd);
    // The router keeps what its first open sets up: made here, before the first input.
    vk::wdf::SimFile* file = nullptr;
    vk::wdf::OpenFile(u"\\Device\\IPC", &file);
    vk::wdf::CloseFile(file);
  }
};

}  // namespace control_device_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace control_device_fuzz;
  static World* w = new World();
  (void)w;
  vkfuzz::Input input;
  if (size < 3) return 0;
  // Two handles of their own: whatever the request left on them (a registered server, queued data) goes with
  // them when they close, so the pool is back where it was.
  vk::wdf::SimFile* file = nullptr;
  vk::wdf::SimFile* peer = nullptr;
  vk::wdf::OpenFile(u"\\Device\\IPC", &file);
  vk::wdf::OpenFile(u"\\Device\\IPC", &peer);
  uint8_t op = data[0];
  size_t outLen = data[1] | (size_t(data[2]) << 8);
  std::vector<uint8_t> in(data + 3, data + size);
  std::vector<uint8_t> out(outLen);
  vk::wdf::SimFile* f = (op & 0x80) ? peer : file;
  vk::wdf::SimMajor major = vk::wdf::SimMajor::DeviceControl;
  ULONG code = 0;
  switch (op & 0x0F) {
    case 0: major = vk::wdf::SimMajor::Read; break;
    case 1: major = vk::wdf::SimMajor::Write; break;
    default: code = kCodes[(op & 0x0F) % (sizeof(kCodes) / sizeof(kCodes[0]))]; break;
  }
  vk::wdf::SimRequest* r = vk::wdf::Submit(f, major, code, in.empty() ? nullptr : in.data(), in.size(),
                                           out.empty() ? nullptr : out.data(), out.size());
  if (!vk::wdf::IsComplete(r)) vk::wdf::Cancel(r);  // requests that wait are taken back
  vk::wdf::Wait(r);
  vk::wdf::CloseFile(file);
  vk::wdf::CloseFile(peer);
  return 0;
}
