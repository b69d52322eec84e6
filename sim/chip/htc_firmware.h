// The firmware's HTC layer on the simulated chip: once booted it sends Ready on pipe 1, answers every connect
// request on endpoint 0 (endpoints assigned from 1 in connection order), hands setup complete and every frame of a
// connected service to the layer above, and returns the credits each frame of a credit-flow endpoint used (a credit
// report alone on the endpoint's download pipe). Runs on the chip's thread. A new boot forgets the connections.
//
// Knobs: the connect response of one service can be withheld (the host's connect times out), and credits can be
// refused (the host gets the Ready credits and never any back). A halted firmware (asserted, or hung) takes every
// frame and answers none until the next boot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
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
  // The largest message a connected service takes from the host: its largest command (a channel-list batch of 58
  // channels, 1644 bytes) fits, as it does on a real target.
  static constexpr uint16_t kMaxMessage = 2048;

  explicit ChipHtcFirmware(TargetChip& chip, uint16_t credits = 4, uint16_t credit_size = 512);
  ~ChipHtcFirmware();
  // Ends the bootloader and queues Ready.
  void Boot();
  std::vector<ChipHtcFrame> Frames();
  std::map<uint16_t, uint8_t> Assigned();
  uint32_t setup_complete();

  // ----- The layer above (set before the chip runs; called on the chip's thread) ---------------------------------
  std::function<void()> on_setup_complete;
  // A frame of a connected service (the payload after the HTC header).
  std::function<void(uint16_t service, const std::vector<uint8_t>& payload)> on_service_frame;
  // Sends a frame of a connected service to the host on its endpoint; false when the service is not connected.
  bool SendToService(uint16_t service, const std::vector<uint8_t>& payload);
  // A layer of its own for one service: its frames go to `handler` instead of on_service_frame (null: removed).
  void SetServiceHandler(uint16_t service, std::function<void(const std::vector<uint8_t>& payload)> handler);
  // Keep a record of every frame in Frames() (off for benchmarks).
  void SetRecording(bool on);
  // The control message that tells the host the target is suspended (HTC message 6, on endpoint 0).
  void SendSuspendComplete();

  // ----- Knobs ---------------------------------------------------------------------------------------------------
  // The service's connect requests go unanswered: all of them, or (`once`) only the next one.
  void WithholdConnectResponse(uint16_t service, bool once = false);
  void RefuseCredits(bool on);
  void Halt();
  // Credit reports sent (frames that carried only a credit trailer).
  uint32_t credit_reports();

 private:
  void OnTransfer(const ChipTransfer& transfer);
  TargetChip& chip_;
  uint16_t credits_, credit_size_;
  std::mutex lock_;
  std::vector<ChipHtcFrame> frames_;
  std::map<uint16_t, uint8_t> assigned_;       // service -> endpoint
  std::map<uint8_t, uint16_t> service_of_;     // endpoint -> service
  std::map<uint8_t, uint32_t> download_pipe_;  // endpoint -> pipe of its frames to the host
  std::map<uint8_t, bool> credit_flow_;
  std::set<uint16_t> withheld_;
  std::set<uint16_t> withheld_once_;
  std::map<uint16_t, std::function<void(const std::vector<uint8_t>&)>> service_handlers_;
  bool recording_ = true;
  bool refuse_credits_ = false;
  bool halted_ = false;
  uint8_t next_endpoint_ = 1;
  uint32_t setup_complete_ = 0;
  uint32_t credit_reports_ = 0;
};

}  // namespace vk::chip
