// The platform's mobile-broadband device "\\.\MBB_1", simulated: it answers the connection I/O control with a
// scripted status and handle, fails it (leaving the output untouched), holds it unanswered, or cannot be opened.
#pragma once

#include <deque>
#include <vector>

#include "platform/user/sim_user.h"
#include "sim/peers/gnss_peer_support.h"

namespace vk::sim {

class MbbDevicePeer : public vk::user::UserDevice {
 public:
  enum class Mode { Answer, Fail, Hold };

  MbbDevicePeer();   // registers "MBB_1"
  ~MbbDevicePeer() override;  // releases held requests (cancelled) and unregisters

  void SetMode(Mode mode);
  void SetAnswer(DWORD status, ULONG64 handle);
  void SetOpenFails(bool fail);

  // The 29-byte input records received, in order.
  std::vector<std::vector<uint8_t>> Requests();
  // Answers the oldest held request with the scripted answer; false when none is held.
  bool ReleaseOne();
  // Cancels every held request.
  void ReleaseAll();
  bool WaitHeld(size_t count, uint32_t ms);

  NTSTATUS Open(void** file) override;
  void Close(void* file) override;
  void Io(vk::user::UserIo* io) override;
  void Cancel(vk::user::UserIo* io) override;

 private:
  void Answer(vk::user::UserIo* io);

  std::mutex lock_;
  PeerSignal signal_;
  Mode mode_ = Mode::Answer;
  DWORD status_ = 0;
  ULONG64 handle_ = 0;
  bool openFails_ = false;
  std::vector<std::vector<uint8_t>> requests_;
  std::deque<vk::user::UserIo*> held_;
};

}  // namespace vk::sim
