// The simulated shared-memory channel driver "\Device\RMX".
#include "sim/peers/ipc_rmx_channel.h"

namespace vk::sim {

// Joins two ends opened under one port name and moves whole messages between them. A driver's end
// starts detached in Open and takes one of the port's two slots through the open-port control; a
// scripted end does both in one call. A write then lands in the partner's inbox, while a read or
// size query looks at the end's own. lock_ guards ports, ends, faults and spare buffers; events
// are collected under it and set after its release. Close detaches an end before Release frees it.
// Ports last until Uninstall, so faults and counters outlive the ends.
const GUID kRmxInterfaceGuid = {0xF9D15453, 0x8335, 0x434C, {0xAA, 0x72, 0xFC, 0xD9, 0x25, 0xF1, 0x35, 0xF3}};

namespace {
RmxChannel* g_channel = nullptr;
const char16_t kRmxLink[] = u"\\??\\RMX#{F9D15453-8335-434C-AA72-FCD925F135F3}";

constexpr size_t kSpareBuffers = 64, kSpareBufferSize = 64 * 1024;

void Signal(PKEVENT e) {
  if (e) KeSetEvent(e, 0, FALSE);
}
}  // namespace

struct RmxChannel::Port {
  std::string name;
  End* ends[2] = {nullptr, nullptr};
  bool channelClosed = false;
  RmxFaults faults;
  uint64_t written = 0;
  uint64_t reads = 0;  // read requests of either end, answered or failed
};

// One side of a channel. Without a port it is detached: Peer gives null, writes fail and reads
// find an empty inbox. queued is the byte total of inbox and has to change with it under the lock,
// because the FIFO check relies on it.
struct RmxChannel::End {
  Port* port = nullptr;
  bool configured = false;
  RmxOpenRecord rec{};
  PKEVENT data = nullptr;
  PKEVENT opened = nullptr;
  PKEVENT closed = nullptr;
  KEVENT own[3];  // a scripted end's events
  std::deque<std::vector<uint8_t>> inbox;
  size_t queued = 0;
  End* Peer() const {
    if (!port) return nullptr;
    End* other = port->ends[0] == this ? port->ends[1] : port->ends[0];
    return other && other->configured ? other : nullptr;
  }
};

RmxChannel* RmxChannel::Install() {
  if (!g_channel) {
    g_channel = new RmxChannel();
    vk::wdf::RegisterSimDevice(u"\\Device\\RMX", g_channel);
  }
  vk::wdf::InterfaceArrival(kRmxInterfaceGuid, kRmxLink);
  return g_channel;
}

void RmxChannel::Uninstall() {
  if (!g_channel) return;
  vk::wdf::InterfaceRemoval(kRmxInterfaceGuid, kRmxLink);
  vk::wdf::RegisterSimDevice(u"\\Device\\RMX", nullptr);
  // Frees only the ends still in a slot; an end detached by Close has left its port and is freed
  // by Release.
  for (Port* p : g_channel->ports_) {
    for (End* e : p->ends) delete e;
    delete p;
  }
  delete g_channel;
  g_channel = nullptr;
}

RmxChannel* RmxChannel::Get() { return g_channel; }

// Searches by exact name; callers hold lock_. The counters and the close and reopen controls pass
// create as false, so asking about an unknown name leaves no port behind.
RmxChannel::Port* RmxChannel::FindPort(const std::string& name, bool create) {
  for (Port* p : ports_)
    if (p->name == name) return p;
  if (!create) return nullptr;
  auto* p = new Port();
  p->name = name;
  ports_.push_back(p);
  return p;
}

NTSTATUS RmxChannel::Open(const WDF_IO_TARGET_OPEN_PARAMS&, void** file) {
  *file = new End();
  return STATUS_SUCCESS;
}

// The end leaves its port at once (a request still on its way finds it detached and empty); it is freed only at
// Release, once no request can reach it.
void RmxChannel::Close(void* file) {
  auto* e = static_cast<End*>(file);
  PKEVENT tell = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock_);
    End* peer = e->Peer();
    if (e->port) {
      // The partner is told only if the channel was still open, as CloseChannel has already
      // signalled the ends it found.
      if (peer && !e->port->channelClosed) tell = peer->closed;
      for (End*& slot : e->port->ends)
        if (slot == e) slot = nullptr;
      if (peer) {
        peer->inbox.clear();
        peer->queued = 0;
      }
    }
    e->port = nullptr;
    e->inbox.clear();
    e->queued = 0;
  }
  Signal(tell);
}

void RmxChannel::Release(void* file) { delete static_cast<End*>(file); }

void RmxChannel::Io(vk::wdf::SimIo* io) {
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  ULONG_PTR info = 0;
  std::vector<PKEVENT> signal;
  auto* e = static_cast<End*>(io->file);
  if (io->major == vk::wdf::SimMajor::Read) {
    uint32_t holdMs;
    {
      std::lock_guard<std::mutex> lk(lock_);
      // The lock is dropped before the delay so that other requests can proceed. The end may be
      // detached meanwhile, so the port is looked at afresh afterwards.
      holdMs = e->port ? e->port->faults.holdReadsMs : 0;
    }
    if (holdMs) {
      LARGE_INTEGER delay;
      // Negative means relative, in units of 100 ns: 5 ms becomes -50000.
      delay.QuadPart = -(LONGLONG)holdMs * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
  }
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (io->major == vk::wdf::SimMajor::InternalDeviceControl && io->code == IPC_RMX_IOCTL_OPEN_PORT) {
      const auto* in = static_cast<const uint8_t*>(io->input);
      // The 48-byte record holds a pointer to the name at offset 0, edge at 8, flags at 12, FIFO
      // size at 16, and the data, opened and closed event pointers at 24, 32 and 40. The 8-byte
      // copies assume 64-bit pointers.
      if (!in || io->inputLength != 48) {
        status = STATUS_INVALID_PARAMETER;
      } else if (e->configured) {
        status = STATUS_INVALID_DEVICE_STATE;
      } else {
        const char* name;
        std::memcpy(&name, in, sizeof(name));
        RmxOpenRecord rec{};
        // Looks at no more than 20 characters, so a name with no terminator among them is cut
        // there, and longer names that share their first 20 meet on one port.
        rec.name.assign(name, strnlen(name, 20));
        std::memcpy(&rec.edge, in + 8, 4);
        std::memcpy(&rec.flags, in + 12, 4);
        std::memcpy(&rec.fifoSize, in + 16, 4);
        Port* p = FindPort(rec.name, true);
        int slot = p->ends[0] == nullptr ? 0 : p->ends[1] == nullptr ? 1 : -1;
        if (p->faults.failOpen) {
          status = STATUS_UNSUCCESSFUL;
        } else if (slot < 0) {
          status = STATUS_ACCESS_DENIED;
        } else {
          // The end is filled in only once nothing can refuse the open; after a refusal it stays
          // unconfigured and may try again.
          std::memcpy(&e->data, in + 24, 8);
          std::memcpy(&e->opened, in + 32, 8);
          std::memcpy(&e->closed, in + 40, 8);
          e->rec = rec;
          e->port = p;
          e->configured = true;
          p->ends[slot] = e;
          Pair(p, &signal);
          status = STATUS_SUCCESS;
        }
      }
    } else if (io->major == vk::wdf::SimMajor::InternalDeviceControl && io->code == IPC_RMX_IOCTL_NEXT_SIZE) {
      status = STATUS_SUCCESS;
      info = e->inbox.empty() ? 0 : e->inbox.front().size();
    } else if (io->major == vk::wdf::SimMajor::Read) {
      if (e->port) e->port->reads++;
      RmxFaults* f = e->port ? &e->port->faults : nullptr;
      if (f && (f->failReads || f->failNextReads)) {
        if (f->failNextReads) f->failNextReads--;
        status = STATUS_IO_DEVICE_ERROR;
      }
      else if (e->inbox.empty()) status = STATUS_NO_MORE_ENTRIES;
      else {
        // Whole messages only: a smaller buffer takes what fits and the rest of the message is dropped.
        std::vector<uint8_t> msg = std::move(e->inbox.front());
        e->inbox.pop_front();
        e->queued -= msg.size();
        size_t off = 0;
        // Spreads the message over the buffer chain: 100 bytes into two buffers of 64 fill 64 and
        // then 36. With a single buffer of 64, off stops at 64 and the read reports an overflow.
        for (PMDL m = io->mdl; m && off < msg.size(); m = m->Next) {
          size_t n = std::min<size_t>(m->ByteCount, msg.size() - off);
          std::memcpy(MmGetMdlVirtualAddress(m), msg.data() + off, n);
          off += n;
        }
        info = off;
        status = off < msg.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
        if (spare_.size() < kSpareBuffers && msg.capacity() <= kSpareBufferSize) spare_.push_back(std::move(msg));
      }
    } else if (io->major == vk::wdf::SimMajor::Write) {
      std::vector<uint8_t> msg;
      if (!spare_.empty()) {
        msg = std::move(spare_.back());
        spare_.pop_back();
        msg.clear();
      }
      for (PMDL m = io->mdl; m; m = m->Next) {
        auto* b = static_cast<const uint8_t*>(MmGetMdlVirtualAddress(m));
        msg.insert(msg.end(), b, b + m->ByteCount);
      }
      End* peer = e->Peer();
      if (!peer || e->port->channelClosed) {
        status = STATUS_DEVICE_NOT_READY;
      } else if (msg.empty()) {
        status = STATUS_SUCCESS;  // nothing to deliver: the size query could not tell it from no message
      } else {
        RmxFaults& f = e->port->faults;
        // Counted before the drop fault and the FIFO check, so a dropped or refused message counts
        // too. The length reported to the writer is likewise the one from before truncation.
        e->port->written++;
        info = msg.size();
        status = STATUS_SUCCESS;
        if (f.dropNext) {
          f.dropNext--;
        } else {
          if (f.corruptNext && !msg.empty()) {
            f.corruptNext--;
            msg[0] ^= 0xFF;
          }
          // Messages of 16 bytes or fewer pass whole and leave the counter for a longer one.
          if (f.truncateNext && msg.size() > 16) {
            f.truncateNext--;
            msg.resize(16);
          }
          int copies = 1;
          if (f.duplicateNext) {
            f.duplicateNext--;
            copies = 2;
          }
          for (int i = 0; i < copies; i++) {
            // A FIFO size of 0 means no limit. With a size of 100 and 40 bytes queued, 60 more fit
            // and 61 are refused.
            if (peer->rec.fifoSize && peer->queued + msg.size() > peer->rec.fifoSize) {
              status = STATUS_INSUFFICIENT_RESOURCES;
              break;
            }
            peer->queued += msg.size();
            if (i + 1 < copies) peer->inbox.push_back(msg);
            else peer->inbox.push_back(std::move(msg));
            signal.push_back(peer->data);
          }
        }
      }
    }
  }
  // With the lock released, a woken thread or a completion that comes back to the channel can take
  // it.
  for (PKEVENT ev : signal) Signal(ev);
  vk::wdf::CompleteSimIo(io, status, info);
}

// Collects the opened events of both ends; the caller holds lock_ and signals them later. With one
// end absent or the channel closed by the test it adds nothing, and ReopenChannel calls it again.
void RmxChannel::Pair(Port* p, std::vector<PKEVENT>* signal) {
  if (p->channelClosed || !p->ends[0] || !p->ends[1] || !p->ends[0]->configured || !p->ends[1]->configured) return;
  signal->push_back(p->ends[0]->opened);
  signal->push_back(p->ends[1]->opened);
}

void RmxChannel::SetFaults(const std::string& port, const RmxFaults& faults) {
  std::lock_guard<std::mutex> lk(lock_);
  // Replaces the whole set, including counters partly used up, and creates the port so that faults
  // can be set before anything opens it.
  FindPort(port, true)->faults = faults;
}

void RmxChannel::CloseChannel(const std::string& port) {
  std::vector<PKEVENT> signal;
  {
    std::lock_guard<std::mutex> lk(lock_);
    Port* p = FindPort(port, false);
    if (!p || p->channelClosed) return;
    p->channelClosed = true;
    for (End* e : p->ends)
      if (e && e->configured) {
        signal.push_back(e->closed);
        // Unread messages on both sides are lost, but the ends keep their slots, so ReopenChannel
        // can join the same two again.
        e->inbox.clear();
        e->queued = 0;
      }
  }
  for (PKEVENT ev : signal) Signal(ev);
}

void RmxChannel::ReopenChannel(const std::string& port) {
  std::vector<PKEVENT> signal;
  {
    std::lock_guard<std::mutex> lk(lock_);
    Port* p = FindPort(port, false);
    if (!p || !p->channelClosed) return;
    p->channelClosed = false;
    Pair(p, &signal);
  }
  for (PKEVENT ev : signal) Signal(ev);
}

size_t RmxChannel::OpenEnds(const std::string& port) {
  std::lock_guard<std::mutex> lk(lock_);
  Port* p = FindPort(port, false);
  if (!p) return 0;
  return (p->ends[0] && p->ends[0]->configured) + (p->ends[1] && p->ends[1]->configured);
}

std::vector<RmxOpenRecord> RmxChannel::OpenRecords() {
  std::lock_guard<std::mutex> lk(lock_);
  std::vector<RmxOpenRecord> out;
  for (Port* p : ports_)
    for (End* e : p->ends)
      if (e && e->configured) out.push_back(e->rec);
  return out;
}

uint64_t RmxChannel::MessagesWritten(const std::string& port) {
  std::lock_guard<std::mutex> lk(lock_);
  Port* p = FindPort(port, false);
  return p ? p->written : 0;
}

uint64_t RmxChannel::ReadRequests(const std::string& port) {
  std::lock_guard<std::mutex> lk(lock_);
  Port* p = FindPort(port, false);
  return p ? p->reads : 0;
}

RmxChannel::End* RmxChannel::OpenScriptedEnd(const std::string& port, uint32_t fifoSize) {
  auto* e = new End();
  for (KEVENT& k : e->own) KeInitializeEvent(&k, SynchronizationEvent, FALSE);
  e->data = &e->own[0];
  e->opened = &e->own[1];
  e->closed = &e->own[2];
  std::vector<PKEVENT> signal;
  {
    std::lock_guard<std::mutex> lk(lock_);
    Port* p = FindPort(port, true);
    int slot = p->ends[0] == nullptr ? 0 : p->ends[1] == nullptr ? 1 : -1;
    // Both sides are taken, so the new end is discarded and the caller gets null.
    if (slot < 0) {
      delete e;
      return nullptr;
    }
    e->rec = {port, 1, 9, fifoSize};
    e->port = p;
    e->configured = true;
    p->ends[slot] = e;
    Pair(p, &signal);
  }
  for (PKEVENT ev : signal) Signal(ev);
  return e;
}

void RmxChannel::CloseScriptedEnd(End* end) {
  Close(end);
  Release(end);
}

// Delivers straight to the partner, past the port's faults, and counts only messages that were
// queued.
bool RmxChannel::ScriptedWrite(End* e, const std::vector<uint8_t>& message) {
  PKEVENT tell = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock_);
    End* peer = e->Peer();
    if (!peer || e->port->channelClosed) return false;
    if (message.empty()) return true;  // nothing to deliver, as for a driver's write
    if (peer->rec.fifoSize && peer->queued + message.size() > peer->rec.fifoSize) return false;
    peer->queued += message.size();
    peer->inbox.push_back(message);
    e->port->written++;
    tell = peer->data;
  }
  Signal(tell);
  return true;
}

// Does not wait: an empty inbox gives false at once. Read faults and the hold time do not apply,
// and the read is not counted in ReadRequests.
bool RmxChannel::ScriptedRead(End* e, std::vector<uint8_t>* message) {
  std::lock_guard<std::mutex> lk(lock_);
  if (e->inbox.empty()) return false;
  *message = std::move(e->inbox.front());
  e->inbox.pop_front();
  e->queued -= message->size();
  return true;
}

}  // namespace vk::sim
