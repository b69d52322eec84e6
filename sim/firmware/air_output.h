// Where the simulated firmware's HTT layer puts the frames the host sends. In a World it is the firmware's radio on
// the medium (WmiFirmware::RadioOutput); CaptureAir stands for the air where no medium is wanted (the data-path
// suites and benchmark): every frame is acknowledged at once, kept (when asked) and written to a capture file
// (radiotap and 802.11, the link type tshark reads) when one is open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vk::firmware {

struct AirFrame {
  std::vector<uint8_t> mpdu;      // the 802.11 frame, without FCS
  uint16_t freq_mhz = 2412;
  uint16_t rate_500kbps = 12;
  uint64_t cookie = 0;            // handed back with the outcome
};

class AirOutput {
 public:
  virtual ~AirOutput() = default;
  // Puts a frame on the air. Its outcome comes back through on_status, on any thread, possibly before Transmit
  // returns.
  virtual void Transmit(const AirFrame& frame) = 0;
  std::function<void(uint64_t cookie, bool acked)> on_status;
};

// Writes frames as pcap records: link type 127, a radiotap header with flags, rate and channel, then the frame.
class PcapWriter {
 public:
  ~PcapWriter();
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const AirFrame& frame, uint64_t time_100ns);

 private:
  std::FILE* file_ = nullptr;
};

class CaptureAir : public AirOutput {
 public:
  bool OpenCapture(const std::string& path);
  void CloseCapture();
  void Transmit(const AirFrame& frame) override;
  // Keep every frame for Frames() (off for benchmarks).
  void SetKeep(bool on);
  std::vector<AirFrame> Frames();
  uint64_t count();

 private:
  std::mutex lock_;
  PcapWriter pcap_;
  std::vector<AirFrame> frames_;
  bool keep_ = true;
  uint64_t count_ = 0;
};

}  // namespace vk::firmware
