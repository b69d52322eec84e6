// The firmware's HTC layer on the simulated chip: once booted it sends Ready on pipe 1, answers every connect
// request on endpoint 0 (endpoints assigned from 1 in connection order), records setup complete and every frame
// the host sends, and returns the credits each frame of a credit-flow endpoint used (a credit report alone on the
// endpoint's download pipe). Runs on the chip's thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/chip/target_chip.h"

namespace vk::chip {

struct ChipHtcFrame {
  uint32_t pipe = 0;
  uint8_t endpoint = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> payload;  // after the 8-byte HTC header
};

class ChipHtcFirmware {
 public:
  explicit ChipHtcFirmware(TargetChip& chip, uint16_t credits = 4, uint16_t credit_size = 512);
  ~ChipHtcFirmware();
  // Ends the bootloader and queues Ready.
  void Boot();
  std::vector<ChipHtcFrame> Frames();
  std::map<uint16_t, uint8_t> Assigned();
  uint32_t setup_complete() const { return setup_complete_; }

 private:
  void OnTransfer(const ChipTransfer& transfer);
  TargetChip& chip_;
  uint16_t credits_, credit_size_;
  std::mutex lock_;
  std::vector<ChipHtcFrame> frames_;
  std::map<uint16_t, uint8_t> assigned_;       // service -> endpoint
  std::map<uint8_t, uint32_t> download_pipe_;  // endpoint -> pipe of its frames to the host
  std::map<uint8_t, bool> credit_flow_;
  uint8_t next_endpoint_ = 1;
  uint32_t setup_complete_ = 0;
};

}  // namespace vk::chip
