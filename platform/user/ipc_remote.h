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
  // Connections the server holds a record or a thread of: those being served and those whose end is not reaped yet.
  size_t Connections();
  // Waits until the server holds at most `most` connections, up to `ms` milliseconds of the host's clock (the
  // connections end on the host's sockets); false when it still holds more.
  bool WaitConnections(size_t most, uint32_t ms);

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};

}  // namespace vk::user
