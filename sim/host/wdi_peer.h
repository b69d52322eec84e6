// The platform's WDI layer toward the Wi-Fi driver: sends WDI tasks and properties as method OIDs (16-byte header
// and a TLV body built with the WDI message library), at most one task and one property outstanding, standard
// and direct OIDs, and records the synchronous answers, the completions of requests answered pending and the
// status indications, decoded with the library. It checks that every task ends with its own completion
// indication carrying its transaction id.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/ndis_oid.h"
#include "platform/wdi/wdi_message.h"
#include "platform/wdi/wdi_messages.h"

namespace vk::host {

struct WdiAnswer {
  NDIS_STATUS status = 0;  // what the OID handler returned (or the completion status of a pending request)
  bool completedLater = false;
  WDI_MESSAGE_HEADER header{};
  std::vector<uint8_t> body;  // what the driver wrote behind the header
  ULONG bytesWritten = 0;
  ULONG bytesNeeded = 0;
};

struct WdiIndicationSeen {
  ULONG code = 0;
  std::string name;  // the code's name as the driver's log names it
  WDI_MESSAGE_HEADER header{};
  std::vector<uint8_t> body;
  bool decoded = false;  // the library knows the message and parsed its body
  std::string fields;    // the body's TLVs, readable
};

class WdiPeer {
 public:
  using OidHandler = NDIS_STATUS (*)(NDIS_HANDLE, PNDIS_OID_REQUEST);
  // The adapter context and the driver's two OID handlers (as registered).
  WdiPeer(NDIS_HANDLE adapterContext, OidHandler oidHandler, OidHandler directOidHandler);
  ~WdiPeer();
  WdiPeer(const WdiPeer&) = delete;
  WdiPeer& operator=(const WdiPeer&) = delete;

  // The receive packet filter the platform sets on every port it created (directed, multicast and broadcast data),
  // before the next command it sends after the port's creation completed.
  static constexpr ULONG kPortPacketFilter = 0x1 | 0x2 | 0x8;

  // A WDI command with a raw body. A second task (or property) while one is outstanding is not sent: the answer
  // is NDIS_STATUS_NOT_ACCEPTED and a problem is noted. A direct task goes beside a standard one (at most one of
  // each outstanding) and is ended by its own completion, matched by its transaction id.
  WdiAnswer Send(ULONG oid, USHORT port, const std::vector<uint8_t>& body = {}, bool direct = false,
                 ULONG outputLength = 4096);
  // A WDI command whose body the library generates from the record of the message (id = the OID's low byte).
  WdiAnswer SendMessage(ULONG oid, USHORT port, const void* record, bool direct = false);
  // A query or set of an OID outside WDI.
  NDIS_STATUS SendPlain(NDIS_REQUEST_TYPE type, ULONG oid, ULONG port, std::vector<uint8_t>* buffer);

  // Indications arrive on the driver's threads while the platform reads them: each reader gets a copy of those
  // already in, so an indication arriving meanwhile never moves what it holds.
  std::vector<WdiIndicationSeen> Indications() const {
    std::lock_guard<std::mutex> lk(lock_);
    return indications_;
  }
  // Protocol faults seen so far: a task ended by another task's completion code or a wrong transaction id, an
  // indication without a header, a second outstanding task, a request completed twice (or completed and
  // answered at once).
  std::vector<std::string> Problems() const {
    std::lock_guard<std::mutex> lk(lock_);
    return problems_;
  }
  // Hands the faults seen so far to a test that expected them, and forgets them.
  std::vector<std::string> TakeProblems() {
    std::lock_guard<std::mutex> lk(lock_);
    return std::exchange(problems_, {});
  }
  bool TaskOutstanding() const {
    std::lock_guard<std::mutex> lk(lock_);
    return taskOid_ != 0 || directTaskOid_ != 0;
  }
  bool PropertyOutstanding() const {
    std::lock_guard<std::mutex> lk(lock_);
    return propertyOutstanding_;
  }
  // Runs on the driver's thread that indicates, once the indication is recorded, for every indication (nullptr: no
  // hook). A test holds the driver inside a request with it, as a platform that answers at once could.
  void SetIndicationHook(std::function<void(const WdiIndicationSeen&)> hook);
  // One readable line for an indication.
  static std::string Describe(const WdiIndicationSeen& indication);

 private:
  WdiAnswer SendOne(ULONG oid, USHORT port, const std::vector<uint8_t>& body, bool direct, ULONG outputLength);
  void OnIndication(const std::vector<uint8_t>& buffer, NDIS_STATUS code);
  // Sets the packet filter of the ports whose creation completed since.
  void FilterCreatedPorts();
  void OnCompletion(PNDIS_OID_REQUEST request, NDIS_STATUS status);
  void Problem(std::string problem);

  NDIS_HANDLE adapter_;
  OidHandler oid_;
  OidHandler direct_;
  ULONG nextTransaction_ = 1;
  bool filtering_ = false;
  // Shared with the driver's threads, which indicate and complete: everything below is under lock_.
  mutable std::mutex lock_;
  ULONG taskOid_ = 0;
  ULONG taskTransaction_ = 0;
  ULONG directTaskOid_ = 0;
  ULONG directTaskTransaction_ = 0;
  bool propertyOutstanding_ = false;
  std::vector<WdiIndicationSeen> indications_;
  std::vector<USHORT> portsToFilter_;
  std::vector<std::string> problems_;
  std::function<void(const WdiIndicationSeen&)> hook_;
  struct Pending;
  std::vector<std::unique_ptr<Pending>> pending_;
};

// The peer's allocator for the library (plain heap).
extern const WDI_ALLOCATOR WdiPeerAllocator;

// An access point a scan reported, as the platform's connect task hands it over as a candidate: its entry (signal,
// channel, and its beacon or probe response, whose bytes `frame` keeps and the entry points to; a move keeps the
// entry valid, a copy does not).
struct ScannedBss {
  WDI_BSS_ENTRY entry{};
  std::vector<uint8_t> frame;
};
// The access points of the BSS_ENTRY_LIST indications from index `from` on, once each, in the order first reported.
std::vector<ScannedBss> ScannedCandidates(const WdiPeer& wdi, size_t from = 0);

}  // namespace vk::host
