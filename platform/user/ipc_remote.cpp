// The control device of a router in another process, over a Unix-domain socket.
//
// Client to server: {op, id, kind, code, input length, output length} then the input; op 1 issues a request, op 2
// cancels request `id`. Server to client: after the connection is accepted, the open status (i32); then per
// completed request {id, status, information (u64), output bytes} then the output bytes. Both sides check every
// length they read against what they expect before using it.
#include "platform/user/ipc_remote.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/user/ipc_device.h"

namespace vk::user {

namespace {

constexpr uint32_t kOpIo = 1, kOpCancel = 2;
constexpr uint32_t kMaxTransfer = 0x100000 + 64;

struct WireRequest {
  uint32_t op, id, kind, code, inLen, outLen;
};
struct WireReply {
  uint32_t id;
  int32_t status;
  uint64_t info;
  uint32_t outBytes, reserved;
};

// Reads exactly n bytes; false at the end of the stream or on an error. Blocking here is outside the kernel
// stand-in's objects, so the simulated clock is told.
bool ReadAll(int fd, void* p, size_t n) {
  vk::kernel::ExternalWaitScope outside;
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= (size_t)r;
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= (size_t)r;
  }
  return true;
}

bool Address(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof(a->sun_path)) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

// ----- Client -------------------------------------------------------------------------------------------------------

struct Connection {
  int fd = -1;
  std::mutex lock;  // writes and the request table
  std::map<uint32_t, UserIo*> requests;
  uint32_t nextId = 1;
  std::thread reader;
};

class RemoteDevice : public UserDevice {
 public:
  explicit RemoteDevice(std::string path) : path_(std::move(path)) {}

  NTSTATUS Open(void** file) override {
    sockaddr_un a;
    if (!Address(path_, &a)) return STATUS_OBJECT_NAME_NOT_FOUND;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
    int32_t status = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !ReadAll(fd, &status, sizeof status)) {
      ::close(fd);
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
      ::close(fd);
      return status;
    }
    auto* c = new Connection();
    c->fd = fd;
    c->reader = std::thread(Reader, c);
    *file = c;
    return STATUS_SUCCESS;
  }

  void Close(void* file) override {
    auto* c = static_cast<Connection*>(file);
    ::shutdown(c->fd, SHUT_RDWR);
    {
      vk::kernel::ExternalWaitScope outside;
      c->reader.join();
    }
    ::close(c->fd);
    delete c;
  }

  void Io(UserIo* io) override {
    auto* c = static_cast<Connection*>(io->file);
    if (io->inputLength > kMaxTransfer || io->outputLength > kMaxTransfer) {
      CompleteIo(io, STATUS_INVALID_PARAMETER, 0);
      return;
    }
    std::unique_lock<std::mutex> g(c->lock);
    uint32_t id = c->nextId++;
    c->requests[id] = io;
    WireRequest rq{kOpIo, id, (uint32_t)io->kind, io->code, io->input ? io->inputLength : 0, io->outputLength};
    bool ok = WriteAll(c->fd, &rq, sizeof rq) && (!rq.inLen || WriteAll(c->fd, io->input, rq.inLen));
    if (!ok) {
      c->requests.erase(id);
      g.unlock();
      CompleteIo(io, STATUS_UNSUCCESSFUL, 0);
    }
  }

  void Cancel(UserIo* io) override {
    auto* c = static_cast<Connection*>(io->file);
    std::lock_guard<std::mutex> g(c->lock);
    for (auto& [id, r] : c->requests)
      if (r == io) {
        WireRequest rq{kOpCancel, id, 0, 0, 0, 0};
        WriteAll(c->fd, &rq, sizeof rq);
      }
  }

 private:
  static void Reader(Connection* c) {
    std::vector<uint8_t> data;
    for (;;) {
      WireReply rp;
      if (!ReadAll(c->fd, &rp, sizeof rp) || rp.outBytes > kMaxTransfer) break;
      data.resize(rp.outBytes);
      if (rp.outBytes && !ReadAll(c->fd, data.data(), rp.outBytes)) break;
      UserIo* io = nullptr;
      {
        std::lock_guard<std::mutex> g(c->lock);
        auto it = c->requests.find(rp.id);
        if (it != c->requests.end()) {
          io = it->second;
          c->requests.erase(it);
        }
      }
      if (!io) continue;  // not a request of ours: ignored
      // Only as many bytes as the caller's buffer holds, whatever the other side says.
      size_t n = std::min<size_t>(rp.outBytes, io->outputLength);
      if (n && io->output) std::memcpy(io->output, data.data(), n);
      // A successful read never claims more bytes than were delivered, nor a write more than were given; device
      // controls and failures carry their count as it is (a size, a needed length), for the caller to check.
      uint64_t info = rp.info;
      if (NT_SUCCESS(rp.status) && io->kind == IoKind::Read) info = std::min<uint64_t>(info, n);
      if (NT_SUCCESS(rp.status) && io->kind == IoKind::Write) info = std::min<uint64_t>(info, io->inputLength);
      CompleteIo(io, rp.status, (ULONG_PTR)info);
    }
    // The router process went away: what is still pending ends.
    std::map<uint32_t, UserIo*> left;
    {
      std::lock_guard<std::mutex> g(c->lock);
      left.swap(c->requests);
    }
    for (auto& [id, io] : left) CompleteIo(io, STATUS_CANCELLED, 0);
  }

  std::string path_;
};

// ----- Server -------------------------------------------------------------------------------------------------------

struct ServedRequest {
  struct Client* client;
  uint32_t id;
  uint32_t kind;
  OVERLAPPED ov;
  std::vector<uint8_t> input, output;
};

struct Client {
  int fd;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::mutex lock;  // writes and the request table
  std::map<uint32_t, ServedRequest*> requests;
  std::atomic<int> inFlight{0};
};

DWORD WINAPI AwaitServed(LPVOID p) {
  auto* r = static_cast<ServedRequest*>(p);
  Client* c = r->client;
  DWORD bytes = 0;
  GetOverlappedResult(c->file, &r->ov, &bytes, TRUE);
  NTSTATUS status = (NTSTATUS)(ULONG)r->ov.Internal;
  uint64_t info = r->ov.InternalHigh;
  uint32_t out = r->kind == (uint32_t)IoKind::Write ? 0 : (uint32_t)std::min<uint64_t>(info, r->output.size());
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->requests.erase(r->id);
    WireReply rp{r->id, status, info, out, 0};
    if (WriteAll(c->fd, &rp, sizeof rp) && out) WriteAll(c->fd, r->output.data(), out);
  }
  CloseHandle(r->ov.hEvent);
  delete r;
  c->inFlight--;
  return 0;
}

// The server's own way to the router in this process, whatever the environment says.
constexpr const char16_t* kLocalName = u"IPC-LOCAL-ROUTER";

void Serve(Client* c) {
  c->file = CreateFileW(u"\\\\.\\IPC-LOCAL-ROUTER", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  int32_t status = c->file == INVALID_HANDLE_VALUE ? (int32_t)STATUS_OBJECT_NAME_NOT_FOUND : 0;
  if (!WriteAll(c->fd, &status, sizeof status) || status != 0) return;
  for (;;) {
    WireRequest rq;
    if (!ReadAll(c->fd, &rq, sizeof rq)) break;
    if (rq.op == kOpCancel) {
      std::lock_guard<std::mutex> g(c->lock);
      auto it = c->requests.find(rq.id);
      if (it != c->requests.end()) CancelIoEx(c->file, &it->second->ov);
      continue;
    }
    if (rq.op != kOpIo || rq.inLen > kMaxTransfer || rq.outLen > kMaxTransfer || rq.kind > (uint32_t)IoKind::DeviceControl)
      break;  // not our protocol: the connection ends
    auto* r = new ServedRequest();
    r->client = c;
    r->id = rq.id;
    r->kind = rq.kind;
    r->input.resize(rq.inLen);
    r->output.resize(rq.outLen);
    if (rq.inLen && !ReadAll(c->fd, r->input.data(), rq.inLen)) {
      delete r;
      break;
    }
    r->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
      std::lock_guard<std::mutex> g(c->lock);
      c->requests[r->id] = r;
    }
    c->inFlight++;
    void* in = r->input.empty() ? nullptr : r->input.data();
    void* out = r->output.empty() ? nullptr : r->output.data();
    if (rq.kind == (uint32_t)IoKind::Read)
      ReadFile(c->file, out, rq.outLen, nullptr, &r->ov);
    else if (rq.kind == (uint32_t)IoKind::Write)
      WriteFile(c->file, in, rq.inLen, nullptr, &r->ov);
    else
      DeviceIoControl(c->file, rq.code, in, rq.inLen, out, rq.outLen, nullptr, &r->ov);
    HANDLE t = CreateThread(nullptr, 0, AwaitServed, r, 0, nullptr);
    if (t)
      CloseHandle(t);
    else
      AwaitServed(r);
  }
  // The program went away or closed its file: its requests are cancelled with the handle.
  CloseHandle(c->file);
  while (c->inFlight.load() != 0) Sleep(1);
}

}  // namespace

UserDevice* RemoteIpcDevice(const std::string& path) {
  static std::mutex lock;
  static auto* devices = new std::map<std::string, RemoteDevice*>();
  std::lock_guard<std::mutex> g(lock);
  RemoteDevice*& d = (*devices)[path];
  if (!d) d = new RemoteDevice(path);
  return d;
}

struct IpcSocketServer::Impl {
  int listenFd = -1;
  std::string path;
  std::thread acceptor;
  std::thread reaper;
  std::mutex lock;
  std::condition_variable changed;
  std::map<Client*, std::thread> live;  // connections being served
  std::vector<std::thread> finished;    // threads of connections that ended, for the reaper to join
  size_t joining = 0;                   // threads the reaper is joining now
  bool stopping = false;
};

namespace {

// A connection's thread: serves it, then frees its record and hands its own thread to the reaper, so that a router
// process keeps nothing of the connections that came and went.
void RunClient(IpcSocketServer::Impl* im, Client* c) {
  Serve(c);
  std::lock_guard<std::mutex> g(im->lock);
  auto it = im->live.find(c);
  im->finished.push_back(std::move(it->second));
  im->live.erase(it);
  ::close(c->fd);
  delete c;
  im->changed.notify_all();
}

// Joins the threads of ended connections as they end; returns once the server stops and nothing is left.
void Reap(IpcSocketServer::Impl* im) {
  vk::kernel::ExternalWaitScope outside;
  std::unique_lock<std::mutex> lk(im->lock);
  for (;;) {
    im->changed.wait(lk, [im] { return !im->finished.empty() || (im->stopping && im->live.empty()); });
    if (im->finished.empty()) return;
    std::vector<std::thread> done;
    done.swap(im->finished);
    im->joining = done.size();
    lk.unlock();
    for (std::thread& t : done) t.join();
    lk.lock();
    im->joining = 0;
    im->changed.notify_all();
  }
}

}  // namespace

bool IpcSocketServer::Start(const std::string& path) {
  sockaddr_un a;
  if (impl_ || !Address(path, &a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return false;
  }
  RegisterDevice(kLocalName, LocalIpcControlDevice());
  impl_ = new Impl();
  impl_->listenFd = fd;
  impl_->path = path;
  Impl* im = impl_;
  im->reaper = std::thread(Reap, im);
  im->acceptor = std::thread([im] {
    for (;;) {
      int cfd;
      {
        vk::kernel::ExternalWaitScope outside;
        cfd = ::accept(im->listenFd, nullptr, nullptr);
      }
      if (cfd < 0) break;
      auto* c = new Client();
      c->fd = cfd;
      std::lock_guard<std::mutex> g(im->lock);
      im->live.emplace(c, std::thread(RunClient, im, c));
    }
  });
  return true;
}

size_t IpcSocketServer::Connections() {
  if (!impl_) return 0;
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->live.size() + impl_->finished.size() + impl_->joining;
}

bool IpcSocketServer::WaitConnections(size_t most, uint32_t ms) {
  if (!impl_) return true;
  vk::kernel::ExternalWaitScope outside;
  std::unique_lock<std::mutex> lk(impl_->lock);
  Impl* im = impl_;
  return im->changed.wait_for(lk, std::chrono::milliseconds(ms), [im, most] {
    return im->live.size() + im->finished.size() + im->joining <= most;
  });
}

void IpcSocketServer::Stop() {
  if (!impl_) return;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  {
    vk::kernel::ExternalWaitScope outside;
    impl_->acceptor.join();
  }
  ::close(impl_->listenFd);
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stopping = true;
    for (auto& entry : impl_->live) ::shutdown(entry.first->fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  {
    vk::kernel::ExternalWaitScope outside;
    impl_->reaper.join();  // once every connection has ended and its thread is joined
  }
  ::unlink(impl_->path.c_str());
  delete impl_;
  impl_ = nullptr;
}

}  // namespace vk::user
