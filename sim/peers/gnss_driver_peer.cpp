// The simulated GNSS driver.
#include "sim/peers/gnss_driver_peer.h"

#include <cstring>

namespace vk::sim {

namespace {

// Plays the driver's side of a device-control conversation for a test. Three request codes are
// parked in a queue per code until a test completes or fails them or they are cancelled; four
// record codes are checked for size, stored and completed at once. Queues, records, counters and
// fault settings share lock_, and signal_ wakes waiting test threads after a change. Whoever takes
// a request off its queue under the lock completes it after releasing the lock, so a held request
// is completed once.
constexpr DWORD kDataReq = 0x220510, kStatusReply = 0x220514, kEmergencyReq = 0x220520, kEmergencyAnswer = 0x220524,
                kScanReport = 0x22052C, kMbbReq = 0x220530, kCellInfo = 0x220540;

// The size each record the service sends must have; 0 for codes the driver does not take from the service.
DWORD InboundSize(DWORD code) {
  switch (code) {
    case kStatusReply: return 176;
    case kEmergencyAnswer: return 16;
    case kScanReport: return 4016;
    case kCellInfo: return 40;
    default: return 0;
  }
}

bool IsRequest(DWORD code) { return code == kDataReq || code == kMbbReq || code == kEmergencyReq; }

void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

}  // namespace

GnssDriverPeer::GnssDriverPeer() { vk::user::RegisterDevice(u"GnssDriver", this); }

GnssDriverPeer::~GnssDriverPeer() {
  vk::user::RegisterDevice(u"GnssDriver", nullptr);
  std::vector<vk::user::UserIo*> held;
  {
    // Requests are gathered under the lock but completed after it: lock_ is not recursive, and a
    // completion that led back into this class would try to take it again.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [code, q] : pending_)
      for (auto* io : q) held.push_back(io);
    pending_.clear();
  }
  for (auto* io : held) vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
}

NTSTATUS GnssDriverPeer::Open(void** file) {
  std::lock_guard<std::mutex> g(lock_);
  if (openFails_) return STATUS_NO_SUCH_DEVICE;
  // Counts successful opens only; an open refused by openFails_ has returned before this.
  opens_++;
  *file = this;
  return STATUS_SUCCESS;
}

void GnssDriverPeer::Close(void*) {}

void GnssDriverPeer::Io(vk::user::UserIo* io) {
  if (io->kind != vk::user::IoKind::DeviceControl) {
    vk::user::CompleteIo(io, STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  if (IsRequest(io->code)) {
    // A minimum for the output buffer, whereas the records coming in must match their size
    // exactly.
    DWORD need = io->code == kEmergencyReq ? 16 : 560;
    if (io->outputLength < need) {
      vk::user::CompleteIo(io, STATUS_BUFFER_TOO_SMALL, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      // Once the lock is released another thread may complete this request, so io is not touched
      // after it is queued.
      pending_[io->code].push_back(io);
    }
    signal_.Notify();
    return;
  }
  DWORD size = InboundSize(io->code);
  if (size == 0) {
    vk::user::CompleteIo(io, STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  NTSTATUS st;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (io->inputLength != size || !io->input) {
      sizeErrors_++;
      st = STATUS_INVALID_PARAMETER;
    } else {
      auto* p = static_cast<const uint8_t*>(io->input);
      sent_.push_back(Sent{io->code, std::vector<uint8_t>(p, p + io->inputLength)});
      // The record is stored even when a failing status is set, so a test can still inspect what
      // was sent.
      st = sendStatus_;
    }
  }
  signal_.Notify();
  vk::user::CompleteIo(io, st, 0);
}

void GnssDriverPeer::Cancel(vk::user::UserIo* io) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [code, q] : pending_)
      for (auto it = q.begin(); it != q.end(); ++it)
        if (*it == io) {
          q.erase(it);
          found = true;
          break;
        }
  }
  // If Inject or FailPending took the request first, it is not found here and completing it is
  // left to them.
  if (found) vk::user::CompleteIo(io, STATUS_CANCELLED, 0);
}

vk::user::UserIo* GnssDriverPeer::TakePending(DWORD code) {
  std::lock_guard<std::mutex> g(lock_);
  auto& q = pending_[code];
  if (q.empty()) return nullptr;
  vk::user::UserIo* io = q.front();
  q.pop_front();
  return io;
}

bool GnssDriverPeer::Inject(DWORD code, const std::vector<uint8_t>& record) {
  vk::user::UserIo* io = TakePending(code);
  if (io == nullptr) return false;
  // A 560-byte record for a 600-byte buffer copies 560 bytes; a 20-byte record for a 16-byte
  // buffer is cut to 16.
  size_t n = std::min<size_t>(record.size(), io->outputLength);
  std::memcpy(io->output, record.data(), n);
  vk::user::CompleteIo(io, STATUS_SUCCESS, n);
  return true;
}

bool GnssDriverPeer::FailPending(DWORD code, NTSTATUS status) {
  vk::user::UserIo* io = TakePending(code);
  if (io == nullptr) return false;
  vk::user::CompleteIo(io, status, 0);
  return true;
}

bool GnssDriverPeer::WaitPending(DWORD code, uint32_t ms) {
  return signal_.WaitUntil(lock_, [&] { return !pending_[code].empty(); }, ms);
}

// The count covers the peer's whole lifetime because sent_ is not cleared: after one record of a
// code, waiting for the next means passing 2.
bool GnssDriverPeer::WaitSent(DWORD code, size_t count, uint32_t ms) {
  return signal_.WaitUntil(
      lock_,
      [&] {
        size_t n = 0;
        for (const auto& s : sent_)
          if (s.code == code) n++;
        return n >= count;
      },
      ms);
}

std::vector<GnssDriverPeer::Sent> GnssDriverPeer::SentRecords(DWORD code) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Sent> r;
  for (const auto& s : sent_)
    if (s.code == code) r.push_back(s);
  return r;
}

size_t GnssDriverPeer::PendingCount(DWORD code) {
  std::lock_guard<std::mutex> g(lock_);
  return pending_[code].size();
}

size_t GnssDriverPeer::SizeErrors() {
  std::lock_guard<std::mutex> g(lock_);
  return sizeErrors_;
}

size_t GnssDriverPeer::Opens() {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

void GnssDriverPeer::SetOpenFails(bool fail) {
  std::lock_guard<std::mutex> g(lock_);
  openFails_ = fail;
}

void GnssDriverPeer::SetSendStatus(NTSTATUS status) {
  std::lock_guard<std::mutex> g(lock_);
  sendStatus_ = status;
}

std::vector<uint8_t> GnssDriverPeer::ActivateRequest(DWORD tag, DWORD kind, const std::u16string& name) {
  std::vector<uint8_t> b(560, 0);
  Put32(b, 8, 1);
  Put32(b, 28, tag);
  // Copies at most 64 UTF-16 units, into offsets 32 to 159; a 70-unit name loses its last 6.
  for (size_t i = 0; i < name.size() && i < 64; i++) std::memcpy(b.data() + 32 + 2 * i, &name[i], 2);
  Put32(b, 552, kind);
  return b;
}

std::vector<uint8_t> GnssDriverPeer::DeactivateRequest(DWORD tag, DWORD kind, ULONG64 handle) {
  std::vector<uint8_t> b(560, 0);
  Put32(b, 8, 2);
  Put32(b, 24, tag);
  std::memcpy(b.data() + 32, &handle, 8);
  Put32(b, 40, kind);
  return b;
}

}  // namespace vk::sim
