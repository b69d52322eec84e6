// Frames from the firmware's radio: the capture writer and the acknowledging stand-in of the medium.
#include "sim/firmware/air_output.h"

#include <cstring>

#include "platform/kernel/sim_control.h"

namespace vk::firmware {

namespace {

// Stands in for the air by recording each transmitted frame and reporting it as acknowledged at
// once. Transmit counts the frame, writes it to an open capture and keeps a copy, all under lock_,
// then calls on_status on the caller's thread. PcapWriter has no lock of its own and relies on the
// one in CaptureAir.
constexpr uint32_t kPcapMagic = 0xA1B2C3D4u;
constexpr uint32_t kLinkTypeRadiotap = 127;
// Eight fixed bytes, then one for flags, one for rate and four for channel; it must change
// together with the present bits.
constexpr uint16_t kRadiotapLength = 14;
constexpr uint32_t kRadiotapPresent = (1u << 1) | (1u << 2) | (1u << 3);  // flags, rate, channel
constexpr uint16_t kChan2GHz = 0x0080, kChan5GHz = 0x0100, kChanOfdm = 0x0040, kChanCck = 0x0020;

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void AirPut32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string& path) {
  // Closing first means that a second Open does not leak the earlier file. If opening fails, file_
  // stays null and Write does nothing.
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  uint8_t header[24] = {};
  AirPut32(header, kPcapMagic);
  Put16(header + 4, 2);
  Put16(header + 6, 4);
  AirPut32(header + 16, 65535);
  AirPut32(header + 20, kLinkTypeRadiotap);
  std::fwrite(header, 1, sizeof(header), file_);
  return true;
}

void PcapWriter::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void PcapWriter::Write(const AirFrame& frame, uint64_t time_100ns) {
  if (file_ == nullptr) return;
  uint8_t rt[kRadiotapLength] = {};
  Put16(rt + 2, kRadiotapLength);
  AirPut32(rt + 4, kRadiotapPresent);
  rt[8] = 0;  // no FCS at the end
  rt[9] = (uint8_t)frame.rate_500kbps;
  Put16(rt + 10, frame.freq_mhz);
  bool five = frame.freq_mhz >= 4900;
  // Rates count in 500 kb/s units, so 2, 4, 11 and 22 are the CCK rates of 1, 2, 5.5 and 11 Mb/s.
  // A frame at 2412 MHz and rate 12 is marked OFDM, giving 0x00C0.
  bool cck = !five && (frame.rate_500kbps == 2 || frame.rate_500kbps == 4 || frame.rate_500kbps == 11 ||
                       frame.rate_500kbps == 22);
  Put16(rt + 12, (uint16_t)((five ? kChan5GHz : kChan2GHz) | (cck ? kChanCck : kChanOfdm)));
  uint32_t length = (uint32_t)(sizeof(rt) + frame.mpdu.size());
  uint8_t record[16];
  AirPut32(record, (uint32_t)(time_100ns / 10000000u));
  // The remainder of the second becomes microseconds: 25000015 ticks give 2 seconds and 500001
  // microseconds.
  AirPut32(record + 4, (uint32_t)((time_100ns % 10000000u) / 10));
  // Captured and original length are equal and include the radiotap header, so a 100-byte frame is
  // recorded as 114.
  AirPut32(record + 8, length);
  AirPut32(record + 12, length);
  std::fwrite(record, 1, sizeof(record), file_);
  std::fwrite(rt, 1, sizeof(rt), file_);
  std::fwrite(frame.mpdu.data(), 1, frame.mpdu.size(), file_);
  std::fflush(file_);
}

bool CaptureAir::OpenCapture(const std::string& path) {
  std::lock_guard<std::mutex> lk(lock_);
  return pcap_.Open(path);
}

void CaptureAir::CloseCapture() {
  std::lock_guard<std::mutex> lk(lock_);
  pcap_.Close();
}

void CaptureAir::Transmit(const AirFrame& frame) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    count_++;
    if (pcap_.IsOpen()) pcap_.Write(frame, kernel::Now100ns());
    if (keep_) frames_.push_back(frame);
  }
  // Called after the lock is released, so the handler may itself call Transmit or Frames without
  // deadlock.
  if (on_status) on_status(frame.cookie, true);
}

void CaptureAir::SetKeep(bool on) {
  std::lock_guard<std::mutex> lk(lock_);
  // Turning this off stops further copies but leaves the frames already kept.
  keep_ = on;
}

std::vector<AirFrame> CaptureAir::Frames() {
  std::lock_guard<std::mutex> lk(lock_);
  return frames_;
}

uint64_t CaptureAir::count() {
  std::lock_guard<std::mutex> lk(lock_);
  return count_;
}

}  // namespace vk::firmware
