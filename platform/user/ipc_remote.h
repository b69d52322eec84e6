// "\\.\IPC" across processes: a router process serves its control device on a Unix-domain socket, and programs
// in other processes open it there. Each open file is one connection; requests, their cancellation and their
// completions travel as small framed messages.
#pragma once

#include <string>

#include "platform/user/sim_user.h"

namespace vk::user {

// The environment variable that names the socket of a router process; when set, "\\.\IPC" opens there.
constexpr const char* kIpcSocketVariable = "VK_IPC_SOCKET";

// Client side: the device that reaches the router process listening on `path`.
UserDevice* RemoteIpcDevice(const std::string& path);

// Server side: serves this process's "\\.\IPC" (the router in this process) on `path`.
class IpcSocketServer {
 public:
  IpcSocketServer() = default;
  ~IpcSocketServer() { Stop(); }
  IpcSocketServer(const IpcSocketServer&) = delete;
  IpcSocketServer& operator=(const IpcSocketServer&) = delete;
  bool Start(const std::string& path);
  // Stops accepting, closes every connection (their requests are cancelled) and waits for their threads.
  void Stop();

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

}  // namespace vk::user
