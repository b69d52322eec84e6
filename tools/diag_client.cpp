// The tool side of the diagnostic device.
#include "tools/diag_client.h"

#include <algorithm>
#include <cstring>

#include "diag/dbglog.h"

namespace vk::tools {

namespace {

// Builds the input buffer of each diagnostic I/O control and sends it through Raw, which makes the
// one device call and returns status, byte count and output buffer together. Put32 appends words
// low byte first, so 0x00010203 becomes 03 02 01 00; other methods copy fields to fixed offsets in
// a zeroed buffer. The methods share the handle in file_, so Open has to succeed before any of
// them is used. Packet-log parameters travel differently: they are placed in the output buffer
// before the call.
void Put32(DiagClient::Bytes& b, ULONG v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

}  // namespace

NTSTATUS DiagClient::Open(const std::string& caller) {
  // Releases the handle of an earlier Open, which would otherwise be lost when file_ is
  // overwritten.
  Close();
  return vk::ndis::OpenDevice(u"\\\\.\\CVN_WIFIDEV.00", caller, &file_);
}

void DiagClient::Close() {
  if (file_ != nullptr) vk::ndis::CloseDevice(file_);
  // Clearing the handle lets Close run again, as the destructor does, without closing the same
  // file twice.
  file_ = nullptr;
}

DiagClient::Result DiagClient::Raw(ULONG code, const Bytes& in, size_t out_len, const Bytes& out_fill) {
  Result r;
  r.out.assign(out_len, 0);
  // The fill is cut to the output length, and what it does not cover stays zero.
  if (!out_fill.empty() && out_len != 0) std::memcpy(r.out.data(), out_fill.data(), std::min(out_fill.size(), out_len));
  vk::ndis::DeviceIoResult io = vk::ndis::DeviceIoControl(file_, code, in.empty() ? nullptr : in.data(), in.size(),
                                                          out_len != 0 ? r.out.data() : nullptr, out_len);
  r.status = io.status;
  r.information = io.information;
  return r;
}

DiagClient::Command DiagClient::Cmd(const std::string& name, const std::vector<ULONG>& ui,
                                    const std::vector<std::string>& strs, const uint8_t mac[6]) {
  MPDEV_REQUEST req = {};
  std::memcpy(req.name, name.data(), std::min(name.size(), sizeof(req.name)));  // a full-length name has no NUL
  if (mac != nullptr) std::memcpy(req.mac, mac, 6);
  req.args.ui_count = (UCHAR)ui.size();
  req.args.str_count = (UCHAR)strs.size();
  for (size_t i = 0; i < ui.size() && i < MPDEV_MAX_UI; i++) req.args.param[i] = ui[i];
  // Strings are packed one after another, each ended by a zero already present in the cleared
  // request. For "ab" and "c", pos goes 0, 3, 5.
  size_t pos = 0;
  for (const std::string& s : strs) {
    size_t n = std::min(s.size(), sizeof(req.args.str) - pos);
    std::memcpy(req.args.str + pos, s.data(), n);
    pos += n + 1;
    // After a string that fills the area, pos is one past its size; going on would make the
    // unsigned subtraction above wrap to a huge length.
    if (pos >= sizeof(req.args.str)) break;
  }
  Bytes in((const uint8_t*)&req, (const uint8_t*)&req + sizeof(req));
  Result r = Raw(IOCTL_GEN_PRIV_CMD, in, sizeof(MPDEV_REPLY));
  Command c{r.status, {}};
  // Raw returns a buffer of the requested length even when the request fails, so this copy stays
  // in bounds; check status before using the reply.
  std::memcpy(&c.reply, r.out.data(), sizeof(c.reply));
  return c;
}

DiagClient::Result DiagClient::SelfTest(ULONG operation, ULONG type) {
  Bytes in;
  // The operation is at byte 0 and the type at byte 8 of six words.
  for (ULONG w : {operation, 0u, type, 0u, 0u, 0u}) Put32(in, w);
  return Raw(IOCTL_SELF_TEST, in, 24);
}

DiagClient::Result DiagClient::SsidRssi(const std::string& ssid) {
  // The name is padded with zeros to 32 bytes, and a longer one is cut; no length is sent.
  Bytes in(32, 0);
  std::memcpy(in.data(), ssid.data(), std::min<size_t>(ssid.size(), 32));
  return Raw(IOCTL_GET_SSID_RSSI, in, 40);
}

DiagClient::Result DiagClient::ReadPciConfig(ULONG offset) {
  Bytes in;
  Put32(in, offset);
  return Raw(IOCTL_READ_PCI_CONFIG, in, 4);
}

DiagClient::Result DiagClient::ShutdownGo(ULONG indicate) {
  Bytes in;
  Put32(in, indicate);
  return Raw(IOCTL_SHUTDOWN_GO, in, 0);
}

DiagClient::Result DiagClient::DfsControl(ULONG id, const Bytes& input, size_t out_len) {
  Bytes in(4 + input.size(), 0);
  std::memcpy(in.data(), &id, 4);
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!input.empty()) std::memcpy(in.data() + 4, input.data(), input.size());
  return Raw(IOCTL_DFS_CONTROL, in, out_len);
}

DiagClient::Result DiagClient::TgTool(ULONG oid, uint8_t value) {
  Bytes in(28, 0);
  std::memcpy(in.data() + 4, &oid, 4);
  in[24] = value;
  return Raw(IOCTL_TGTOOL_CMD_MSG, in, 0);
}

DiagClient::Result DiagClient::WlanTool(ULONG kind, ULONG oid, const Bytes& info) {
  // A 24-byte header precedes the data: kind at 0, OID at 4, data length at 12. Four bytes of data
  // give 28 bytes in and room for 28 out.
  Bytes in(24 + info.size(), 0);
  std::memcpy(in.data(), &kind, 4);
  std::memcpy(in.data() + 4, &oid, 4);
  ULONG len = (ULONG)info.size();
  std::memcpy(in.data() + 12, &len, 4);
  if (!info.empty()) std::memcpy(in.data() + 24, info.data(), info.size());
  return Raw(IOCTL_WLANTOOL_MSG, in, in.size());
}

DiagClient::Result DiagClient::DumpStart(const std::string& option, const std::vector<ULONG>& params) {
  MPDEV_DUMP_REQUEST req = {};
  std::memcpy(req.name, option.data(), std::min(option.size(), sizeof(req.name)));
  req.params = (UCHAR)params.size();
  for (size_t i = 0; i < params.size() && i < 4; i++) req.q[i] = params[i];
  return Raw(IOCTL_DUMP_START, Bytes((const uint8_t*)&req, (const uint8_t*)&req + sizeof(req)), 0);
}

DiagClient::Result DiagClient::DumpData(const std::string& option) {
  Bytes in(sizeof(MPDEV_DUMP_RECORD), 0);
  // Copies at most 16 characters and zero-fills the rest of the field; a name of 16 or more has no
  // terminator.
  std::strncpy((char*)in.data(), option.c_str(), 16);
  return Raw(IOCTL_DUMP_DATA, in, sizeof(MPDEV_DUMP_RECORD));
}

DiagClient::Result DiagClient::RegdomainChaninfo() {
  Bytes in(sizeof(MPDEV_DUMP_RECORD), 0);
  std::strncpy((char*)in.data(), "regdomain", 16);
  return Raw(IOCTL_GET_REGDOMAIN_CHANINFO, in, sizeof(MPDEV_DUMP_RECORD));
}

DiagClient::Result DiagClient::WmiLog(ULONG op, HANDLE event, size_t out_len) {
  Bytes in(16, 0);
  std::memcpy(in.data(), &op, 4);
  // The handle is widened to 64 bits and placed at byte 8, so the layout does not depend on the
  // tool's pointer size.
  ULONGLONG h = (ULONGLONG)(ULONG_PTR)event;
  std::memcpy(in.data() + 8, &h, 8);
  return Raw(IOCTL_WMI_LOG, in, out_len);
}

DiagClient::Result DiagClient::Pktlog(ULONG sub, size_t out_len, const Bytes& out_fill) {
  Bytes in;
  Put32(in, sub);
  return Raw(IOCTL_PKTLOG, in, out_len, out_fill);
}

DiagClient::Result DiagClient::PktlogStart(HANDLE event) {
  Bytes handle(8, 0);
  ULONGLONG h = (ULONGLONG)(ULONG_PTR)event;
  std::memcpy(handle.data(), &h, 8);
  // The event handle goes in as the initial content of the output buffer; the input carries only
  // the subcommand.
  return Pktlog(MPDEV_PKTLOG_START, 8, handle);
}

DiagClient::Result DiagClient::PktlogSetSize(ULONG size) {
  Bytes value;
  Put32(value, size);
  return Pktlog(MPDEV_PKTLOG_SET_SIZE, 4, value);
}

std::vector<std::string> FirmwareLogLines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  // Takes whole lines only: 300 bytes give the lines at 0 and 128, and the last 44 bytes are
  // ignored.
  for (size_t off = 0; off + WMI_LOG_LINE_SIZE <= bytes.size(); off += WMI_LOG_LINE_SIZE) {
    const char* p = (const char*)bytes.data() + off;
    // The length is bounded because a full line has no terminator.
    std::string line(p, strnlen(p, WMI_LOG_LINE_SIZE));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace vk::tools
