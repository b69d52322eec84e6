// The router's control device from user mode. "\\.\IPC" opens the router's control device ("\DosDevices\IPC") in this
// process through the framework stand-in; its requests are submitted there and completed back as user-mode I/O.
//
// The framework stand-in gives no completion notice for a request that pends, so each pending request has a
// watcher thread that waits for it in short steps of the stand-in's clock and passes a cancellation on; a
// completion routine on the framework side would replace the watcher.
#include "platform/user/ipc_device.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/user/ipc_remote.h"
#include "platform/wdf/sim_wdf_io.h"

namespace vk::user {

namespace {

constexpr uint64_t kWatchStepMs = 10;

struct Watch {
  UserIo* io;
  vk::wdf::SimRequest* request;
  bool cancel = false;
};

class IpcBridge : public UserDevice {
 public:
  NTSTATUS Open(void** file) override {
    vk::wdf::SimFile* f = nullptr;
    NTSTATUS st = vk::wdf::OpenFile(u"\\DosDevices\\IPC", &f);
    if (NT_SUCCESS(st)) *file = f;
    return st;
  }

  void Close(void* file) override { vk::wdf::CloseFile(static_cast<vk::wdf::SimFile*>(file)); }

  void Io(UserIo* io) override {
    vk::wdf::SimMajor major = io->kind == IoKind::Read    ? vk::wdf::SimMajor::Read
                              : io->kind == IoKind::Write ? vk::wdf::SimMajor::Write
                                                          : vk::wdf::SimMajor::DeviceControl;
    vk::wdf::SimRequest* r = vk::wdf::Submit(static_cast<vk::wdf::SimFile*>(io->file), major, io->code, io->input,
                                             io->inputLength, io->output, io->outputLength);
    if (vk::wdf::IsComplete(r)) {
      vk::wdf::IoResult res = vk::wdf::Wait(r);
      CompleteIo(io, res.status, res.information);
      return;
    }
    auto* w = new Watch{io, r};
    {
      std::lock_guard<std::mutex> g(lock_);
      watches_[io] = w;
    }
    HANDLE t = CreateThread(nullptr, 0, Watcher, w, 0, nullptr);
    if (t) {
      CloseHandle(t);
      return;
    }
    // No watcher: wait here rather than lose the request.
    Watcher(w);
  }

  void Cancel(UserIo* io) override {
    std::lock_guard<std::mutex> g(lock_);
    auto it = watches_.find(io);
    if (it != watches_.end()) it->second->cancel = true;
  }

 private:
  static DWORD WINAPI Watcher(LPVOID p) {
    auto* w = static_cast<Watch*>(p);
    IpcBridge& self = Instance();
    vk::wdf::IoResult res{};
    bool cancelled = false;
    while (!vk::wdf::WaitFor(w->request, kWatchStepMs, &res)) {
      bool cancel;
      {
        std::lock_guard<std::mutex> g(self.lock_);
        cancel = w->cancel;
      }
      if (cancel && !cancelled) {
        cancelled = true;
        vk::wdf::Cancel(w->request);
      }
    }
    {
      std::lock_guard<std::mutex> g(self.lock_);
      self.watches_.erase(w->io);
    }
    CompleteIo(w->io, res.status, res.information);
    delete w;
    return 0;
  }

 public:
  static IpcBridge& Instance() {
    static IpcBridge* bridge = new IpcBridge();
    return *bridge;
  }

 private:
  std::mutex lock_;
  std::map<UserIo*, Watch*> watches_;
};

}  // namespace

UserDevice* LocalIpcControlDevice() { return &IpcBridge::Instance(); }

UserDevice* IpcControlDevice() {
  // A program whose environment names a router process reaches that one; otherwise the router in this process.
  const char* remote = std::getenv(kIpcSocketVariable);
  if (remote && *remote) return RemoteIpcDevice(remote);
  return &IpcBridge::Instance();
}

}  // namespace vk::user
