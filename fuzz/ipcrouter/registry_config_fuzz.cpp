// Fuzz target: the router driver's registry configuration, read at device add (ProcessorID, NumTransports and each
// transport subkey's Type, Edge, Flags, FifoSize and PortName), with the channel driver present so that every
// transport the values describe is created, and then the device's removal.
// Input: a sequence of values. Each starts with a byte: its low 3 bits name the value (ProcessorID, NumTransports,
// Type, Edge, Flags, FifoSize, PortName), bits 3-4 the subkey, bits 5-7 the registry type (a DWORD, a string, or raw
// data of another type); then a length byte and that many bytes of data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ipcrouter/driver.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdf/sim_wdf_io.h"

namespace registry_config_fuzz {

const std::u16string kParams = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";
const char16_t* const kNames[8] = {u"ProcessorID", u"NumTransports", u"Type",     u"Edge",
                                   u"Flags",       u"FifoSize",      u"PortName", u"Type"};

// The channel driver: it takes every port the configuration opens and never has a message.
class Channel : public vk::wdf::SimDevice {
 public:
  NTSTATUS Open(const WDF_IO_TARGET_OPEN_PARAMS&, void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Io(vk::wdf::SimIo* io) override { vk::wdf::CompleteSimIo(io, STATUS_SUCCESS, 0); }
};

}  // namespace registry_config_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace registry_config_fuzz;
  vk::kernel::Reset();
  vk::wdf::Reset();
  vk::wdf::ResetIo();
  vkfuzz::Input input;
  vk::wdf::SetParametersKeyPath(kParams);
  static Channel channel;
  vk::wdf::RegisterSimDevice(u"\\Device\\RMX", &channel);
  vk::wdf::InterfaceArrival(GUID_IPCR_RMX_INTERFACE, u"\\??\\RMX#1");
  vk::kernel::RegistryCreateKey(kParams);
  size_t i = 0;
  while (i + 2 <= size) {
    uint8_t sel = data[i], len = data[i + 1];
    i += 2;
    size_t take = std::min<size_t>(len, size - i);
    std::vector<uint8_t> bytes(data + i, data + i + take);
    i += take;
    int which = sel & 7;
    std::u16string key = which < 2 ? kParams : kParams + u"\\" + (char16_t)(u'0' + ((sel >> 3) & 3));
    uint32_t type = sel >> 5;
    if (type == 0) {
      uint32_t v = 0;
      for (size_t k = 0; k < bytes.size() && k < 4; k++) v |= (uint32_t)bytes[k] << (8 * k);
      if (which == 1) v &= 7;  // a handful of transports, each with its receive thread
      vk::kernel::RegistrySetDword(key, kNames[which], v);
    } else if (type == 1) {
      std::u16string s;
      for (size_t k = 0; k + 1 < bytes.size(); k += 2) s.push_back((char16_t)(bytes[k] | (bytes[k + 1] << 8)));
      vk::kernel::RegistrySetString(key, kNames[which], s);
    } else {
      vk::kernel::RegistrySetRaw(key, kNames[which], type, bytes);
    }
  }
  DRIVER_OBJECT drv = {};
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731");
  if (DriverEntry(&drv, &path) == STATUS_SUCCESS) {
    vk::wdf::AddDevice(WdfGetDriver(), IpcrEvtDeviceAdd);
    WDFDEVICE device = vk::wdf::FindDevice(u"\\Device\\IPC");
    if (device) vk::wdf::RemoveDevice(device);
    vk::kernel::Settle();
    if (WdfGetDriver()) WdfDriverMiniportUnload(WdfGetDriver());
  }
  vk::kernel::Settle();
  vk::wdf::InterfaceRemoval(GUID_IPCR_RMX_INTERFACE, u"\\??\\RMX#1");
  return 0;
}
