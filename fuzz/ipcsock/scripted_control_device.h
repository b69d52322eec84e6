// The router's control device as the library's fuzz targets script it: "\\.\IPC" opens it, and a target's device
// answers each request from its script.
#pragma once

#include <cstring>
#include <vector>

#include "platform/user/sim_user.h"

namespace zsock_fuzz {

class ScriptedControlDevice : public vk::user::UserDevice {
 public:
  NTSTATUS Open(void** file) override {
    *file = this;
    return STATUS_SUCCESS;
  }
  void Close(void*) override {}
  void Cancel(vk::user::UserIo*) override {}
  // Copies as much of `bytes` as the request's output takes; returns how much.
  static size_t Fill(vk::user::UserIo* io, const std::vector<uint8_t>& bytes) {
    size_t n = std::min<size_t>(bytes.size(), io->outputLength);
    if (io->output && n) std::memcpy(io->output, bytes.data(), n);
    return n;
  }
};

// The process's one device of type T, registered as "IPC" on first use.
template <class T>
T* Install() {
  static T* device = [] {
    auto* d = new T();
    vk::user::RegisterDevice(u"IPC", d);
    return d;
  }();
  return device;
}

}  // namespace zsock_fuzz
