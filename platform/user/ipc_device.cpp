// The router's control device from user mode. "\\.\IPC" opens the router's control device ("\DosDevices\IPC") in this
// process through the framework stand-in; its requests are submitted there and completed back as user-mode I/O.
//
// A request that pends is completed back through the framework stand-in's completion routine. A cancellation is
// passed on at once when the request is known, else as soon as its submission returns: one that arrives while the
// request is still being issued is not lost.
#include "platform/user/ipc_device.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/user/ipc_remote.h"
#include "platform/wdf/sim_wdf_io.h"

namespace vk::user {

namespace {

// One request on its way through the framework. The record lives until the request has completed and nobody holds it
// any more (the submission, and a cancellation passing the request on).
struct Pending {
  UserIo* io;
  vk::wdf::SimRequest* request = nullptr;  // null while it is being submitted
  bool cancel = false;
  bool done = false;
  int holds = 2;  // the submission's and the completion's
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
    auto* p = new Pending{io};
    {
      std::lock_guard<std::mutex> g(lock_);
      pending_[io] = p;
      // A cancellation that came before the request was listed here.
      p->cancel = __atomic_load_n(&io->cancelRequested, __ATOMIC_SEQ_CST);
    }
    vk::wdf::SimRequest* r =
        vk::wdf::Submit(static_cast<vk::wdf::SimFile*>(io->file), major, io->code, io->input, io->inputLength,
                        io->output, io->outputLength, [this, p](vk::wdf::SimRequest* done, vk::wdf::IoResult res) {
                          Completed(p, done, res);
                        });
    bool cancelNow;
    {
      std::lock_guard<std::mutex> g(lock_);
      p->request = r;
      cancelNow = p->cancel && !p->done;
    }
    if (cancelNow) vk::wdf::Cancel(r);
    Drop(p);
  }

  void Cancel(UserIo* io) override {
    Pending* p = nullptr;
    vk::wdf::SimRequest* r = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = pending_.find(io);
      if (it == pending_.end()) return;
      it->second->cancel = true;
      // While the submission runs, it passes the cancellation on once it has the request.
      if (!it->second->request || it->second->done) return;
      p = it->second;
      r = p->request;
      p->holds++;
    }
    vk::wdf::Cancel(r);
    Drop(p);
  }

  static IpcBridge& Instance() {
    static IpcBridge* bridge = new IpcBridge();
    return *bridge;
  }

 private:
  void Completed(Pending* p, vk::wdf::SimRequest* r, vk::wdf::IoResult res) {
    {
      std::lock_guard<std::mutex> g(lock_);
      p->done = true;
      p->request = r;  // completed during its submission: the submission has not stored it yet
      pending_.erase(p->io);
    }
    CompleteIo(p->io, res.status, res.information);
    Drop(p);
  }

  // Takes away one hold; the last (after completion, which counts as one) frees the request and the record.
  void Drop(Pending* p) {
    bool last;
    {
      std::lock_guard<std::mutex> g(lock_);
      last = --p->holds == 0;
    }
    if (!last) return;
    vk::wdf::Free(p->request);
    delete p;
  }

  std::mutex lock_;
  std::map<UserIo*, Pending*> pending_;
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
