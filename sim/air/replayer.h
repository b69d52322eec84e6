// An eavesdropper on one channel that keeps the protected data frames one transmitter sends, and sends any of them
// again later as an attacker replaying sniffed frames does: with a fresh sequence number (which neither CCMP nor
// TKIP covers) and the retry bit clear, so that only the packet number gives it away.
#pragma once

#include <mutex>
#include <vector>

#include "sim/air/dot11.h"
#include "sim/air/medium.h"

namespace vk::air {

class Replayer : public Participant {
 public:
  Replayer(Medium& air, const Mac& transmitter, Channel channel);
  ~Replayer() override;
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // The protected data frames heard from the transmitter so far, in order (retries of one frame kept once).
  std::vector<Bytes> Heard();
  // Sends `mpdu` (one of those heard) again under sequence number `seq`.
  void Replay(const Bytes& mpdu, uint16_t seq);

  void OnReceive(const Bytes& mpdu, const RxInfo& rx) override;

 private:
  Medium& air_;
  Mac transmitter_;
  std::mutex lock_;
  std::vector<Bytes> heard_;
};

}  // namespace vk::air
