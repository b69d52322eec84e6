// What the service's fuzz targets share: the GNSS driver, which takes every record the service sends and holds the
// service's pending requests until a target completes one with the bytes and byte count of its choice; and the one
// world of a target, made on a freshly reset stand-in.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "gnsshelper/gnss_records.h"
#include "gnsshelper/gnss_service.h"
#include "platform/kernel/sim_control.h"
#include "platform/user/sim_user.h"

namespace gnss_fuzz {

class Driver : public vk::user::UserDevice {
 public:
  Driver() { vk::user::RegisterDevice(u"GnssDriver", this); }
  // A handle of the driver, as the service opens it.
  static HANDLE OpenHandle() {
    return CreateFileW(u"\\\\.\\GnssDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  }
  NTSTATUS Open(void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Cancel(vk::user::UserIo* io) override {
    if (Take(io)) vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
  }
  void Io(vk::user::UserIo* io) override {
    DWORD c = io->code;
    if (c == gnss::IOCTL_GNSS_DATA_CONNECTION_REQ || c == gnss::IOCTL_GNSS_MBB_REQ ||
        c == gnss::IOCTL_GNSS_EMERGENCY_REQ) {
      std::lock_guard<std::mutex> g(lock_);
      held_[c] = io;
      return;
    }
    vk::user::CompleteIo(io, STATUS_SUCCESS, 0);  // a reply, a cell record or a scan report
  }
  // Completes the held request of this code with `bytes` (as many as fit) and the byte count `count`; false when
  // none is held.
  bool Complete(DWORD code, const std::vector<uint8_t>& bytes, ULONG_PTR count, NTSTATUS status = STATUS_SUCCESS) {
    vk::user::UserIo* io;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = held_.find(code);
      if (it == held_.end()) return false;
      io = it->second;
      held_.erase(it);
    }
    size_t n = std::min<size_t>(bytes.size(), io->outputLength);
    if (io->output && n) std::memcpy(io->output, bytes.data(), n);
    vk::user::CompleteIo(io, status, count);
    return true;
  }

 private:
  bool Take(vk::user::UserIo* io) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (it->second == io) {
        held_.erase(it);
        return true;
      }
    return false;
  }
  std::mutex lock_;
  std::map<DWORD, vk::user::UserIo*> held_;
};

template <class World>
World* Once() {
  static World* w = [] {
    vk::kernel::Reset();
    vk::user::Reset();
    gnss::ResetProcessState();
    return new World();
  }();
  return w;
}

}  // namespace gnss_fuzz
