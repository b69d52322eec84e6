// A radar pulse source: builds the chip's radar phy-error reports for chosen radar pulse trains and plays them
// on the simulated clock.
//
// Report formats, as the chip writes them:
//  - Ivo: one byte, the pulse duration.
//  - Sivo / Tamrin: FFT packets (70 bytes on a 40-MHz channel, 31 on a 20-MHz one), then three bytes: primary
//    pulse length, extension pulse length, bandwidth bits (0 primary, 1 extension, 2 early extension).
//    Packet layout (40 MHz / 20 MHz byte): bins 0..63 / 0..27; lower half bin count 64 / 28, peak magnitude low
//    65 / 29, peak index << 2 | magnitude bits 8..9 at 66 / 30; upper half 67..69 (40 MHz only). On 20 MHz the
//    stored index is the peak index XOR 32.
//  - TLV: a sequence of {u32 LE header: length bits 0..15, signature 16..23, tag 24..31; body}. Signature 0xF8 is
//    the radar summary (word 0: chirp bit 31, delta peak bits 10..15, sidx bits 0..9; word 1: TSF offset bits
//    8..15, pulse duration bits 0..7); 0xFB an FFT search report (word 1 bits 8..17 the peak magnitude).
// Where the chip's behaviour is open, the source picks the simplest: the stamp of a TLV report is the pulse time
// plus the summary's TSF offset, and the 64-bit TSF is the pulse time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace vk::air {

struct RadarPulse {
  uint64_t tsf_us;  // when the pulse is reported
  uint8_t width;    // duration in report units
  uint8_t rssi;
  bool chirp;       // a long chirped pulse
};

enum class RadarReportFormat { Ivo, Sivo, Tamrin, Tlv };

struct RadarReportOptions {
  RadarReportFormat format = RadarReportFormat::Tlv;
  // Sivo / Tamrin.
  bool ht40 = false;
  bool on_extension = false;  // pulse on the extension 20 MHz instead of the primary
  int fft_packets = 4;
  int chirp_bins_per_packet = 2;  // peak movement per packet for chirped pulses
  // TLV.
  uint8_t tsf_offset = 3;
  int sidx = 0;
  int delta_peak = 2;  // for chirped pulses
  bool fft_report_first = false;
  int peak_mag = 200;
};

struct RadarReport {
  std::vector<uint8_t> data;
  uint8_t rssi = 0;
  uint32_t tstamp = 0;
  uint64_t fulltsf = 0;
};

RadarReport EncodeRadarReport(const RadarPulse& pulse, const RadarReportOptions& options);

// TLV helpers for hand-made frames.
void AppendTlv(std::vector<uint8_t>* frame, uint8_t sig, const std::vector<uint8_t>& body, uint8_t tag = 0);
std::vector<uint8_t> RadarSummaryBody(uint8_t pulsedur, uint8_t tsf_offset, int sidx, int delta_peak, bool chirp);
std::vector<uint8_t> FftSearchReportBody(int peak_mag);

// Pulse trains.
std::vector<RadarPulse> FixedPriTrain(uint64_t start_us, uint32_t pri_us, int count, uint8_t width, uint8_t rssi);
// Intervals taken in turn from `pris`.
std::vector<RadarPulse> StaggeredPriTrain(uint64_t start_us, const std::vector<uint32_t>& pris, int count,
                                          uint8_t width, uint8_t rssi);
// PRI drawn uniformly from [min_pri, max_pri] for every interval.
std::vector<RadarPulse> VariablePriTrain(uint64_t start_us, uint32_t min_pri, uint32_t max_pri, int count,
                                         uint8_t width, uint8_t rssi, uint32_t seed);
// Long chirped pulses: one pulse at start, then one after each gap (1.5 ms inside a burst, seconds between).
std::vector<RadarPulse> LongPulseTrain(uint64_t start_us, const std::vector<uint64_t>& gaps_us, uint8_t width,
                                       uint8_t rssi, bool chirp);
// Random pulses (width 1..max_width, random RSSI) spread over [start_us, start_us + span_us).
std::vector<RadarPulse> NoisePulses(uint64_t start_us, uint64_t span_us, int count, uint8_t max_width,
                                    uint32_t seed);
// Merges trains in time order.
std::vector<RadarPulse> MergeTrains(std::vector<RadarPulse> a, const std::vector<RadarPulse>& b);

// Plays reports on the simulated clock: before each pulse the clock advances to the pulse's time (timers due on
// the way, such as the radar task, run then). The first pulse's time is the clock's origin for the source.
class RadarPulseSource {
 public:
  using Sink = std::function<void(const RadarReport&)>;
  explicit RadarPulseSource(Sink sink) : sink_(std::move(sink)) {}
  void Play(const std::vector<RadarPulse>& train, const RadarReportOptions& options);
  // Per-pulse options (false-detect reports interleaved, say).
  void Play(const std::vector<RadarPulse>& train, const std::function<RadarReportOptions(size_t)>& options_of);

 private:
  Sink sink_;
  bool started_ = false;
  uint64_t last_us_ = 0;
};

}  // namespace vk::air
