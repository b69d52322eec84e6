// The platform's WDI layer toward the driver.
#include "sim/host/wdi_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/status_names.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "wdi/wdi_control.h"

namespace vk::host {

namespace {
// Plays the platform's side of the command exchange with the driver. Send frames a command, passes
// it to an OID handler and turns what comes back into a WdiAnswer; a request answered pending
// stays in pending_, where OnCompletion finds it by address. A task holds its slot until
// OnIndication sees the matching completion code and transaction id. Both callbacks may run on
// driver threads during a send, so the shared state is under lock_, which is released around calls
// into the driver and the hook. Newly created ports wait in a queue that Send works off around its
// own command.
PVOID PeerAlloc(ULONG size, PVOID) { return std::calloc(1, size); }
VOID PeerFree(PVOID block) { std::free(block); }

bool IsTask(ULONG oid) { return MpOidIsWdiTask(oid); }

std::string PeerHex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
  return b;
}

// The TLVs of a body, readable: type and length, values of up to 8 bytes shown in hex.
std::string TlvText(const std::vector<uint8_t>& body) {
  std::string out;
  ULONG offset = 0;
  WDI_TLV_VIEW tlv;
  BOOLEAN malformed = FALSE;
  // WdiTlvNext moves offset past each TLV it yields. A two-byte value 01 00 of type 5 prints as
  // "tlv 0x5[2]=0100"; with nine bytes it would print just "tlv 0x5[9]".
  while (WdiTlvNext(body.data(), (ULONG)body.size(), &offset, &tlv, &malformed)) {
    if (!out.empty()) out += ", ";
    out += "tlv " + PeerHex(tlv.Type) + "[" + std::to_string(tlv.Length) + "]";
    if (tlv.Length <= 8) {
      out += "=";
      for (ULONG i = 0; i < tlv.Length; i++) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", tlv.Value[i]);
        out += b;
      }
    }
  }
  // The TLVs read before the damage stay in the text, and the note follows them.
  if (malformed) out += (out.empty() ? "" : ", ") + std::string("malformed tail");
  return out;
}
}  // namespace

const WDI_ALLOCATOR WdiPeerAllocator = {PeerAlloc, PeerFree, nullptr};

// One request in flight. It owns the memory the driver works on, so it must outlive the driver's
// use of the request.
struct WdiPeer::Pending {
  std::vector<uint8_t> buffer;
  NDIS_OID_REQUEST request{};
  WdiAnswer answer;
  bool done = false;
};

WdiPeer::WdiPeer(NDIS_HANDLE adapterContext, OidHandler oidHandler, OidHandler directOidHandler)
    : adapter_(adapterContext), oid_(oidHandler), direct_(directOidHandler) {
  ndis::SetStatusIndicationListener(
      [this](const ndis::StatusIndication& s) { OnIndication(s.buffer, s.code); });
  ndis::SetOidCompletionListener([this](const ndis::OidCompletion& c) { OnCompletion(c.request, c.status); });
}

// The listeners capture this, so they are removed before the members they use go away.
WdiPeer::~WdiPeer() {
  ndis::SetStatusIndicationListener(nullptr);
  ndis::SetOidCompletionListener(nullptr);
}

void WdiPeer::FilterCreatedPorts() {
  // SendMessage below goes through Send, which calls this method again. The flag ends that
  // recursion at once, and the loop here picks up ports queued meanwhile.
  if (filtering_) return;
  filtering_ = true;
  for (;;) {
    USHORT port;
    {
      std::lock_guard<std::mutex> lk(lock_);
      // The filter is a property, so with one still outstanding it would be refused. The ports
      // stay queued for a later Send.
      if (portsToFilter_.empty() || propertyOutstanding_) break;
      port = portsToFilter_.front();
      // The port leaves the queue before its filter is sent, so a refused filter is noted as a
      // problem and not retried. The lock must be free by then, because SendOne takes it.
      portsToFilter_.erase(portsToFilter_.begin());
    }
    WDI_U32_PARAMETER filter{1, kPortPacketFilter};
    WdiAnswer answer = SendMessage(OID_WDI_BASE | WDI_MSG_SET_RECEIVE_PACKET_FILTER, port, &filter);
    if (answer.status != NDIS_STATUS_SUCCESS) {
      Problem("the packet filter of port " + std::to_string(port) +
              " was refused: " + vk::StatusText(answer.status, true));
    }
  }
  filtering_ = false;
}

// The first pass serves ports created since the last command, so their filter precedes this one;
// the second serves ports whose creation completed while this command was being handled.
WdiAnswer WdiPeer::Send(ULONG oid, USHORT port, const std::vector<uint8_t>& body, bool direct, ULONG outputLength) {
  FilterCreatedPorts();
  WdiAnswer answer = SendOne(oid, port, body, direct, outputLength);
  FilterCreatedPorts();
  return answer;
}

WdiAnswer WdiPeer::SendOne(ULONG oid, USHORT port, const std::vector<uint8_t>& body, bool direct,
                           ULONG outputLength) {
  bool task = IsTask(oid);
  std::unique_lock<std::mutex> lk(lock_);
  // References to the slot of the chosen path, so the code below serves both kinds of task. They
  // name members under lock_ and may change while the lock is released for the handler call.
  ULONG& outstanding = direct ? directTaskOid_ : taskOid_;
  ULONG& outstandingTransaction = direct ? directTaskTransaction_ : taskTransaction_;
  // Standard and direct tasks have separate slots, but properties share a single flag whichever
  // handler they go to.
  if ((task && outstanding != 0) || (!task && propertyOutstanding_)) {
    problems_.push_back(std::string("not sent: ") + WdiOidToString(oid) + " while another " +
                        (task ? "task" : "property") + " is outstanding");
    WdiAnswer refused;
    refused.status = NDIS_STATUS_NOT_ACCEPTED;
    return refused;
  }
  // Allocated on the heap so that the request and its buffer keep their addresses while pending_
  // grows or shrinks. The driver holds those addresses, and OnCompletion compares them.
  auto p = std::make_unique<Pending>();
  ULONG transaction = nextTransaction_++;
  WDI_MESSAGE_HEADER header{port, 0, 0, transaction, 0};
  size_t input = sizeof(header) + body.size();
  // One buffer serves both directions and must hold the larger. A 10-byte body behind the 16-byte
  // header makes 26 input bytes, yet with the default output length the buffer is 4096 bytes,
  // zeroed past the input.
  p->buffer.assign(std::max<size_t>(input, outputLength), 0);
  std::memcpy(p->buffer.data(), &header, sizeof(header));
  if (!body.empty()) std::memcpy(p->buffer.data() + sizeof(header), body.data(), body.size());
  p->request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
  p->request.RequestType = NdisRequestMethod;
  p->request.PortNumber = 0;
  p->request.RequestId = reinterpret_cast<PVOID>((ULONG_PTR)transaction);
  auto& m = p->request.DATA.METHOD_INFORMATION;
  m.Oid = oid;
  m.InformationBuffer = p->buffer.data();
  m.InputBufferLength = (ULONG)input;
  m.OutputBufferLength = outputLength;
  // The slot is taken before the handler runs, since the task's completion may be indicated from
  // inside that call and OnIndication would then report a completion with no task outstanding.
  if (task) {
    outstanding = oid;
    outstandingTransaction = transaction;
  } else {
    propertyOutstanding_ = true;
  }
  Pending* raw = p.get();
  pending_.push_back(std::move(p));
  // The driver may complete the request, or end the task, on its own threads before the handler returns.
  lk.unlock();
  // lock_ is not recursive, and OnCompletion and OnIndication both take it, so holding it here
  // would deadlock a driver that calls back on this thread.
  NDIS_STATUS status = (direct ? direct_ : oid_)(adapter_, &raw->request);
  lk.lock();
  WdiAnswer answer;
  // A request answered at once is the driver's to forget: completing it as well is a second answer.
  if (status != NDIS_STATUS_PENDING && raw->done) {
    problems_.push_back(std::string("a completion of ") + WdiOidToString(oid) + " that was also answered at once");
  }
  if (status == NDIS_STATUS_PENDING && raw->done) {
    answer = raw->answer;  // completed before the handler returned
  } else {
    // Covers an immediate answer and a request still pending. In the latter case the status is
    // NDIS_STATUS_PENDING and the fields show the request as it stands now.
    answer.status = status;
    answer.bytesWritten = m.BytesWritten;
    answer.bytesNeeded = m.BytesNeeded;
    std::memcpy(&answer.header, raw->buffer.data(), sizeof(answer.header));
    // The driver's count is capped at the buffer size before it is used as a range. It includes
    // the header: 20 bytes written give a 4-byte body, and 16 or fewer leave the body empty.
    ULONG written = std::min<ULONG>(m.BytesWritten, (ULONG)raw->buffer.size());
    if (written > sizeof(header)) answer.body.assign(raw->buffer.begin() + sizeof(header), raw->buffer.begin() + written);
  }
  // A pending property that OnCompletion has already finished must not be marked outstanding
  // again, or later properties would be refused.
  if (!task) propertyOutstanding_ = status == NDIS_STATUS_PENDING && !raw->done;
  // A task the driver refused never completes; one it accepted waits for its completion indication.
  if (task && status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING && outstandingTransaction == transaction) {
    outstanding = 0;
  }
  // A request still pending keeps its entry, because the driver still refers to it. OnCompletion
  // leaves the entry in place too, which is how a second completion is recognised.
  if (raw->done || status != NDIS_STATUS_PENDING) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->get() == raw) {
        pending_.erase(it);
        break;
      }
    }
  }
  return answer;
}

WdiAnswer WdiPeer::SendMessage(ULONG oid, USHORT port, const void* record, bool direct) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The message id is the low byte of the OID. The generator reserves room for a header, which is
  // cut off below because SendOne writes its own with the transaction id.
  NDIS_STATUS s = WdiGenerateMessage(oid & 0xFF, record, WDI_MESSAGE_HEADER_SIZE, &WdiPeerAllocator, &length, &buffer);
  if (s != NDIS_STATUS_SUCCESS) {
    Problem(std::string("cannot generate ") + WdiOidToString(oid));
    WdiAnswer failed;
    failed.status = s;
    return failed;
  }
  std::vector<uint8_t> body(buffer + WDI_MESSAGE_HEADER_SIZE, buffer + length);
  WdiFreeGenerated(&WdiPeerAllocator, buffer);
  return Send(oid, port, body, direct);
}

// Goes straight to the standard handler, outside the transaction ids and the limits on outstanding
// tasks and properties. A null or empty buffer is passed as a null pointer with length 0.
NDIS_STATUS WdiPeer::SendPlain(NDIS_REQUEST_TYPE type, ULONG oid, ULONG port, std::vector<uint8_t>* buffer) {
  NDIS_OID_REQUEST r{};
  r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
  r.RequestType = type;
  r.PortNumber = port;
  r.DATA.QUERY_INFORMATION.Oid = oid;
  r.DATA.QUERY_INFORMATION.InformationBuffer = buffer && !buffer->empty() ? buffer->data() : nullptr;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = buffer ? (UINT)buffer->size() : 0;
  return oid_(adapter_, &r);
}

void WdiPeer::OnIndication(const std::vector<uint8_t>& buffer, NDIS_STATUS code) {
  // The native 802.11 status indications (0x4003xxxx: a scan confirmation, say) are not WDI messages; the
  // platform's other layers take them.
  if (((ULONG)code & 0xFFFF0000u) == 0x40030000u) return;
  WdiIndicationSeen seen;
  seen.code = (ULONG)code;
  seen.name = WdiStatusToString(seen.code);
  // Recorded with a zeroed header. It returns before the completion checks and the hook, so it
  // cannot end a task.
  if (buffer.size() < WDI_MESSAGE_HEADER_SIZE) {
    std::lock_guard<std::mutex> lk(lock_);
    problems_.push_back("indication " + seen.name + " without a WDI header");
    indications_.push_back(seen);
    return;
  }
  std::memcpy(&seen.header, buffer.data(), sizeof(seen.header));
  seen.body.assign(buffer.begin() + WDI_MESSAGE_HEADER_SIZE, buffer.end());
  seen.fields = TlvText(seen.body);
  // A trial parse: the record is thrown away and just the success is kept. A message the library
  // does not know leaves decoded false. This runs before locking, as it touches local data alone.
  if (PCWDI_MESSAGE_DESC desc = WdiFindMessage(seen.code & 0xFF)) {
    std::vector<uint8_t> record(desc->RecordSize);
    seen.decoded = WdiParseRecord(desc, (ULONG)seen.body.size(), seen.body.data(), &WdiPeerAllocator,
                                  record.data()) == NDIS_STATUS_SUCCESS;
    WdiCleanupRecord(desc, &WdiPeerAllocator, record.data());
  }
  std::unique_lock<std::mutex> lk(lock_);
  // Background discovery reports each cycle's end with the discover task's completion code and no transaction:
  // a report, not the end of a task.
  const bool backgroundCycle = seen.code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE &&
                               seen.header.TransactionId == 0 && taskOid_ != OID_WDI_TASK_P2P_DISCOVER;
  const bool directCompletion = directTaskOid_ != 0 && WdiTaskCompletionCode(directTaskOid_) == seen.code;
  if (directCompletion) {
    // A wrong id leaves the slot taken. If the direct task is transaction 7 and the completion
    // carries 6, a problem is noted and the task is still outstanding.
    if (seen.header.TransactionId != directTaskTransaction_) {
      problems_.push_back("completion " + seen.name + " with transaction " + std::to_string(seen.header.TransactionId) +
                          " for direct task transaction " + std::to_string(directTaskTransaction_));
    } else {
      directTaskOid_ = 0;
    }
  } else if (WdiIsTaskCompletionCode(seen.code) && !backgroundCycle) {
    // The slot is freed only when a task is outstanding, the code is its own and the transaction
    // id matches. Any other completion is noted as a problem and changes nothing.
    if (taskOid_ == 0) {
      problems_.push_back("completion " + seen.name + " with no task outstanding");
    } else if (WdiTaskCompletionCode(taskOid_) != seen.code) {
      problems_.push_back("completion " + seen.name + " while " + WdiOidToString(taskOid_) + " is outstanding");
    } else if (seen.header.TransactionId != taskTransaction_) {
      problems_.push_back("completion " + seen.name + " with transaction " + std::to_string(seen.header.TransactionId) +
                          " for task transaction " + std::to_string(taskTransaction_));
    } else {
      taskOid_ = 0;
    }
  }
  // The port is queued and its filter is not sent from here, since this may be a driver thread
  // still inside a request. A failed creation queues nothing.
  if (seen.code == NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE && seen.header.Status == NDIS_STATUS_SUCCESS) {
    WDI_CREATE_PORT_COMPLETE_PARAMETERS created{};
    if (WdiParseMessage(WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, (ULONG)seen.body.size(), seen.body.data(),
                        &WdiPeerAllocator, &created) == NDIS_STATUS_SUCCESS) {
      portsToFilter_.push_back(created.PortNumber);
      WdiCleanupMessage(WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, &WdiPeerAllocator, &created);
    }
  }
  indications_.push_back(seen);
  // Copied under the lock so SetIndicationHook can replace the hook meanwhile. A call already
  // under way finishes with the old one.
  std::function<void(const WdiIndicationSeen&)> hook = hook_;
  lk.unlock();
  // Outside the lock: the hook may block the indicating thread, as a platform component that acts at once would.
  if (hook) hook(seen);
}

void WdiPeer::SetIndicationHook(std::function<void(const WdiIndicationSeen&)> hook) {
  std::lock_guard<std::mutex> lk(lock_);
  hook_ = std::move(hook);
}

void WdiPeer::OnCompletion(PNDIS_OID_REQUEST request, NDIS_STATUS status) {
  std::lock_guard<std::mutex> lk(lock_);
  // Requests are matched by address. The answer is copied out of the request and its buffer now,
  // and SendOne uses it if the handler has not yet returned.
  for (auto& p : pending_) {
    if (&p->request != request) continue;
    if (p->done) {
      problems_.push_back(std::string("a second completion of ") + WdiOidToString(p->request.DATA.METHOD_INFORMATION.Oid));
      return;
    }
    auto& m = p->request.DATA.METHOD_INFORMATION;
    p->answer.status = status;
    p->answer.completedLater = true;
    p->answer.bytesWritten = m.BytesWritten;
    p->answer.bytesNeeded = m.BytesNeeded;
    std::memcpy(&p->answer.header, p->buffer.data(), sizeof(p->answer.header));
    ULONG written = std::min<ULONG>(m.BytesWritten, (ULONG)p->buffer.size());
    if (written > sizeof(WDI_MESSAGE_HEADER)) {
      p->answer.body.assign(p->buffer.begin() + sizeof(WDI_MESSAGE_HEADER), p->buffer.begin() + written);
    }
    p->done = true;
    // For a task this finishes the request alone; its slot stays taken until the completion
    // indication.
    if (!IsTask(m.Oid)) propertyOutstanding_ = false;
    return;
  }
  problems_.push_back("completion of a request the platform did not send");
}

void WdiPeer::Problem(std::string problem) {
  std::lock_guard<std::mutex> lk(lock_);
  problems_.push_back(std::move(problem));
}

std::string WdiPeer::Describe(const WdiIndicationSeen& i) {
  // Port id 0xFFFF marks an indication that concerns the adapter as a whole.
  std::string port = i.header.PortId == 0xFFFF ? "adapter" : "port " + std::to_string(i.header.PortId);
  std::string line = i.name + " on " + port + ", transaction " + std::to_string(i.header.TransactionId) + ", status " +
                     vk::StatusText(i.header.Status, true);
  if (!i.body.empty()) line += ": " + i.fields + (i.decoded ? "" : " (not decoded)");
  return line;
}

std::vector<ScannedBss> ScannedCandidates(const WdiPeer& wdi, size_t from) {
  std::vector<ScannedBss> found;
  // Works on a snapshot, so indications that arrive during the loop are not considered.
  const std::vector<WdiIndicationSeen> seen = wdi.Indications();
  for (size_t n = from; n < seen.size(); n++) {
    const WdiIndicationSeen& i = seen[n];
    if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
    WDI_BSS_LIST_PARAMETERS list{};
    if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(), &WdiPeerAllocator,
                        &list) != NDIS_STATUS_SUCCESS)
      continue;
    for (ULONG k = 0; k < list.EntryCount; k++) {
      const WDI_BSS_ENTRY& e = list.Entries[k];
      const bool probe = e.ProbeResponse != nullptr;
      bool known = false;
      for (const ScannedBss& f : found) known |= std::memcmp(f.entry.Bssid, e.Bssid, 6) == 0;
      // The first entry that carries a frame wins for each BSSID. One with neither frame is
      // skipped without being remembered, so a later report of the same access point can still be
      // taken.
      if (known || (!probe && e.Beacon == nullptr)) continue;
      ScannedBss bss;
      bss.entry = e;
      // The entry was copied with its pointers, which refer to the parsed list freed below.
      // Present is narrowed to the signal, the channel and the one frame that is copied.
      bss.entry.Present = WDI_BSS_ENTRY_PRESENT_RSSI | WDI_BSS_ENTRY_PRESENT_CHANNEL |
                          (probe ? WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE : WDI_BSS_ENTRY_PRESENT_BEACON);
      if (probe)
        bss.frame.assign(e.ProbeResponse, e.ProbeResponse + e.ProbeResponseLength);
      else
        bss.frame.assign(e.Beacon, e.Beacon + e.BeaconLength);
      // Set after the assignment, which allocates the bytes. The move into found hands over that
      // same allocation, so the pointer stays valid.
      bss.entry.ProbeResponse = probe ? bss.frame.data() : nullptr;
      bss.entry.ProbeResponseLength = probe ? (ULONG)bss.frame.size() : 0;
      bss.entry.Beacon = probe ? nullptr : bss.frame.data();
      bss.entry.BeaconLength = probe ? 0 : (ULONG)bss.frame.size();
      found.push_back(std::move(bss));
    }
    WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &WdiPeerAllocator, &list);
  }
  return found;
}

}  // namespace vk::host
