// The platform's GNSS driver "\\.\GnssDriver", simulated. It holds the service's pending requests (data connection,
// mobile broadband, emergency question) until the test injects one, records every record the service sends after
// checking its size, and can fail requests or end as a terminated driver process would.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/user/sim_user.h"
#include "sim/peers/gnss_peer_support.h"

namespace vk::sim {

class GnssDriverPeer : public vk::user::UserDevice {
 public:
  GnssDriverPeer();   // registers "GnssDriver"
  ~GnssDriverPeer() override;  // unregisters; requests still held are cancelled

  // A record the service sent, with its size as received.
  struct Sent {
    DWORD code;
    std::vector<uint8_t> data;
  };

  // Completes the service's pending request of this code with `record` (copied up to the output size, the byte
  // count is the copied length). False when the service has no request of that code pending.
  bool Inject(DWORD code, const std::vector<uint8_t>& record);
  // Completes the pending request of this code with a failure status.
  bool FailPending(DWORD code, NTSTATUS status);
  // Waits until a request of this code is pending.
  bool WaitPending(DWORD code, uint32_t ms);
  // Waits until `count` records of this code have been sent.
  bool WaitSent(DWORD code, size_t count, uint32_t ms);
  std::vector<Sent> SentRecords(DWORD code);
  size_t PendingCount(DWORD code);
  // Records whose size was not the one of their code (they were refused with STATUS_INVALID_PARAMETER).
  size_t SizeErrors();
  size_t Opens();

  // Fault knobs.
  void SetOpenFails(bool fail);
  void SetSendStatus(NTSTATUS status);  // status of the records the service sends (default success)

  // Request records of the data-connection and mobile-broadband requests.
  static std::vector<uint8_t> ActivateRequest(DWORD tag, DWORD kind, const std::u16string& name);
  static std::vector<uint8_t> DeactivateRequest(DWORD tag, DWORD kind, ULONG64 handle);

  NTSTATUS Open(void** file) override;
  void Close(void* file) override;
  void Io(vk::user::UserIo* io) override;
  void Cancel(vk::user::UserIo* io) override;

 private:
  // The oldest request held for this control code, taken off its queue; null when none is held.
  vk::user::UserIo* TakePending(DWORD code);
  std::mutex lock_;
  PeerSignal signal_;
  std::map<DWORD, std::deque<vk::user::UserIo*>> pending_;
  std::vector<Sent> sent_;
  size_t sizeErrors_ = 0;
  size_t opens_ = 0;
  bool openFails_ = false;
  NTSTATUS sendStatus_ = STATUS_SUCCESS;
};

}  // namespace vk::sim
