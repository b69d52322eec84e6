// The tool side of the Wi-Fi driver's diagnostic device, as the platform's diagnostic, factory and radio-test tools
// use it: it opens "\\.\CVN_WIFIDEV.00" and issues each I/O control with the buffers its layout gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diag/mp_dev.h"
#include "diag/tool_cmds.h"
#include "platform/ndis/sim_ndis_device.h"

namespace vk::tools {

class DiagClient {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Result {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    Bytes out;  // the output buffer after the request
  };

  // Opens the device as a caller ("BA" an administrator by default).
  NTSTATUS Open(const std::string& caller = "BA");
  void Close();
  ~DiagClient() { Close(); }
  bool open() const { return file_ != nullptr; }

  // Any request with the given buffers (input bytes; output of `out_len` bytes, pre-filled with `out_fill`).
  Result Raw(ULONG code, const Bytes& in, size_t out_len, const Bytes& out_fill = {});

  // Tool command by name: the 112-byte request, the 84-byte reply.
  struct Command {
    NTSTATUS status;
    MPDEV_REPLY reply;
  };
  Command Cmd(const std::string& name, const std::vector<ULONG>& ui = {}, const std::vector<std::string>& strs = {},
              const uint8_t mac[6] = nullptr);

  Result SoftwareVersion() { return Raw(IOCTL_GET_SOFTWARE_VERSION, {}, 28); }
  Result HardwareVersion() { return Raw(IOCTL_GET_HARDWARE_VERSION, {}, 40); }
  Result VersionNumber() { return Raw(IOCTL_GET_VERSION_NUMBER, {}, 64); }
  Result SetCountry(const std::string& code) { return Raw(IOCTL_SET_COUNTRY_CODE, Bytes(code.begin(), code.end()), 0); }
  Result TxPowerCap(ULONG code, int8_t cap) { return Raw(code, {(uint8_t)cap}, 0); }
  Result SelfTest(ULONG operation, ULONG type);
  Result SsidRssi(const std::string& ssid);
  Result ReadPciConfig(ULONG offset);
  Result KivrelStation() { return Raw(IOCTL_GET_KIVREL_STATION, {}, 16); }
  Result SetKivrel(uint8_t on) { return Raw(IOCTL_SET_KIVREL, {on}, 0); }
  Result ShutdownGo(ULONG indicate);
  Result CanSustainAp() { return Raw(IOCTL_INDICATE_CAN_SUSTAIN_AP, {}, 0); }
  Result DfsControl(ULONG id, const Bytes& input, size_t out_len);
  Result TgTool(ULONG oid, uint8_t value);
  Result WlanTool(ULONG kind, ULONG oid, const Bytes& info);
  Result RadioTest(const Bytes& request, size_t out_len) { return Raw(IOCTL_RADIO_TEST_CMD, request, out_len); }

  // Dumps and the regulatory channel list (36-byte request, 8212-byte records).
  Result DumpStart(const std::string& option, const std::vector<ULONG>& params);
  Result DumpData(const std::string& option);
  Result RegdomainChaninfo();

  // Firmware-log cache: open (with an event handle or 0), read, close.
  Result LogOpen(HANDLE event = nullptr) { return WmiLog(WMI_LOG_OPEN, event, 0); }
  Result LogRead(size_t out_len) { return WmiLog(WMI_LOG_READ, nullptr, out_len); }
  Result LogClose() { return WmiLog(WMI_LOG_CLOSE, nullptr, 0); }

  // Packet log: start (with an event handle or 0), read the header, read the data, set the size, stop.
  Result PktlogStart(HANDLE event = nullptr);
  Result PktlogReadHeader() { return Pktlog(MPDEV_PKTLOG_READ_HEADER, 8, {}); }
  Result PktlogReadData(size_t buffer_size) { return Pktlog(MPDEV_PKTLOG_READ_DATA, buffer_size, {}); }
  Result PktlogSetSize(ULONG size);
  Result PktlogStop() { return Pktlog(MPDEV_PKTLOG_STOP, 0, {}); }
  Result Pktlog(ULONG sub, size_t out_len, const Bytes& out_fill);

 private:
  Result WmiLog(ULONG op, HANDLE event, size_t out_len);
  vk::ndis::DeviceFile* file_ = nullptr;
};

// The readable lines of the firmware-log cache: each 128-byte line up to its terminator, empty ones left out.
std::vector<std::string> FirmwareLogLines(const std::vector<uint8_t>& cache_bytes);

}  // namespace vk::tools
