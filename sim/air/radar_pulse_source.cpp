/*
 * Builds lists of radar pulses and turns each pulse into the bytes and timestamps of a phy-error
 * report. The train functions produce pulses with absolute microsecond times, and MergeTrains
 * interleaves two such lists. Play walks a list, moves the simulated clock by the gap to the next
 * pulse, encodes the pulse with the options for its index and hands the report to the sink. Its
 * time position outlives a call, so successive trains share one timeline.
 */
#include "sim/air/radar_pulse_source.h"

#include <algorithm>
#include <random>

#include "platform/kernel/sim_control.h"

namespace vk::air {

namespace {

void PutLe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One FFT packet whose peak sits at `index` in the pulse's half of the band.
void AppendFftPacket(std::vector<uint8_t>* out, bool ht40, bool sivo, bool on_ext, int index) {
  // Sivo uses the 70-byte layout even without ht40. The 31-byte layout has no extension half, so
  // on_ext has no effect there.
  const size_t size = (ht40 || sivo) ? 70 : 31;
  std::vector<uint8_t> p(size, 0);
  const uint8_t mag = 100;
  if (ht40 || sivo) {
    const uint8_t field = static_cast<uint8_t>((index & 0x3F) << 2);
    if (on_ext) {
      p[67] = 8;
      p[68] = mag;
      p[69] = field;
    } else {
      p[64] = 8;
      p[65] = mag;
      p[66] = field;
    }
  } else {
    p[28] = 8;
    p[29] = mag;
    // Index 10 is stored as 10 ^ 32 = 42, shifted left by two to 0xA8. The two low bits stay zero
    // because a magnitude of 100 needs no bits 8 and 9.
    p[30] = static_cast<uint8_t>(((index ^ 32) & 0x3F) << 2);
  }
  out->insert(out->end(), p.begin(), p.end());
}

}  // namespace

void AppendTlv(std::vector<uint8_t>* frame, uint8_t sig, const std::vector<uint8_t>& body, uint8_t tag) {
  // An 8-byte body with signature 0xF8 and tag 0 gives 0x00F80008, written as 08 00 F8 00.
  PutLe32(frame, static_cast<uint32_t>(body.size() & 0xFFFF) | (static_cast<uint32_t>(sig) << 16) |
                     (static_cast<uint32_t>(tag) << 24));
  frame->insert(frame->end(), body.begin(), body.end());
}

std::vector<uint8_t> RadarSummaryBody(uint8_t pulsedur, uint8_t tsf_offset, int sidx, int delta_peak, bool chirp) {
  std::vector<uint8_t> body;
  // The mask keeps the low six bits of a signed delta, so -1 becomes 0x3F. A chirp with delta 2
  // and sidx 0 gives 0x80000800.
  const uint32_t w0 = (chirp ? 0x80000000u : 0) | ((static_cast<uint32_t>(delta_peak) & 0x3F) << 10) |
                      (static_cast<uint32_t>(sidx) & 0x3FF);
  const uint32_t w1 = (static_cast<uint32_t>(tsf_offset) << 8) | pulsedur;
  PutLe32(&body, w0);
  PutLe32(&body, w1);
  return body;
}

std::vector<uint8_t> FftSearchReportBody(int peak_mag) {
  std::vector<uint8_t> body;
  PutLe32(&body, 0);
  PutLe32(&body, (static_cast<uint32_t>(peak_mag) & 0x3FF) << 8);
  return body;
}

RadarReport EncodeRadarReport(const RadarPulse& pulse, const RadarReportOptions& o) {
  RadarReport r;
  r.rssi = pulse.rssi;
  r.fulltsf = pulse.tsf_us;
  r.tstamp = static_cast<uint32_t>(pulse.tsf_us);
  switch (o.format) {
    case RadarReportFormat::Ivo:
      r.data.push_back(pulse.width);
      break;
    case RadarReportFormat::Sivo:
    case RadarReportFormat::Tamrin: {
      const bool sivo = o.format == RadarReportFormat::Sivo;
      for (int k = 0; k < o.fft_packets; k++) {
        // A chirped pulse moves its peak from packet to packet, at the defaults through 10, 12, 14
        // and 16; other pulses stay at 10.
        const int index = 10 + (pulse.chirp ? k * o.chirp_bins_per_packet : 0);
        AppendFftPacket(&r.data, o.ht40, sivo, o.on_extension, index);
      }
      r.data.push_back(o.on_extension ? 0 : pulse.width);
      r.data.push_back(o.on_extension ? pulse.width : 0);
      r.data.push_back(o.on_extension ? 0x02 : 0x01);
      break;
    }
    case RadarReportFormat::Tlv:
      if (o.fft_report_first) AppendTlv(&r.data, 0xFB, FftSearchReportBody(o.peak_mag));
      AppendTlv(&r.data, 0xF8,
                RadarSummaryBody(pulse.width, o.tsf_offset, o.sidx, pulse.chirp ? o.delta_peak : 0, pulse.chirp));
      // Only the 32-bit stamp takes the offset; fulltsf stays at the pulse time. The cast keeps
      // the low 32 bits, so the stamp wraps about every 71.6 minutes.
      r.tstamp = static_cast<uint32_t>(pulse.tsf_us + o.tsf_offset);
      break;
  }
  return r;
}

std::vector<RadarPulse> FixedPriTrain(uint64_t start_us, uint32_t pri_us, int count, uint8_t width, uint8_t rssi) {
  return StaggeredPriTrain(start_us, {pri_us}, count, width, rssi);
}

std::vector<RadarPulse> StaggeredPriTrain(uint64_t start_us, const std::vector<uint32_t>& pris, int count,
                                          uint8_t width, uint8_t rssi) {
  std::vector<RadarPulse> out;
  uint64_t t = start_us;
  for (int i = 0; i < count; i++) {
    out.push_back({t, width, rssi, false});
    // The intervals repeat in a cycle: from 0 with {1000, 1200} and count 4, the pulses fall at 0,
    // 1000, 2200 and 3200. pris must not be empty when count is positive.
    t += pris[static_cast<size_t>(i) % pris.size()];
  }
  return out;
}

std::vector<RadarPulse> VariablePriTrain(uint64_t start_us, uint32_t min_pri, uint32_t max_pri, int count,
                                         uint8_t width, uint8_t rssi, uint32_t seed) {
  std::mt19937 rng(seed);
  // min_pri must not exceed max_pri. The seed makes a train repeatable with the same standard
  // library.
  std::uniform_int_distribution<uint32_t> pri(min_pri, max_pri);
  std::vector<RadarPulse> out;
  uint64_t t = start_us;
  for (int i = 0; i < count; i++) {
    out.push_back({t, width, rssi, false});
    t += pri(rng);
  }
  return out;
}

std::vector<RadarPulse> LongPulseTrain(uint64_t start_us, const std::vector<uint64_t>& gaps_us, uint8_t width,
                                       uint8_t rssi, bool chirp) {
  std::vector<RadarPulse> out;
  uint64_t t = start_us;
  // The first pulse needs no gap, so n gaps give n + 1 pulses.
  out.push_back({t, width, rssi, chirp});
  for (uint64_t g : gaps_us) {
    t += g;
    out.push_back({t, width, rssi, chirp});
  }
  return out;
}

std::vector<RadarPulse> NoisePulses(uint64_t start_us, uint64_t span_us, int count, uint8_t max_width,
                                    uint32_t seed) {
  std::mt19937 rng(seed);
  // span_us must be at least 1, since 0 - 1 would wrap to the largest 64-bit value.
  std::uniform_int_distribution<uint64_t> when(0, span_us - 1);
  std::uniform_int_distribution<int> width(1, max_width);
  std::uniform_int_distribution<int> rssi(5, 60);
  std::vector<RadarPulse> out;
  for (int i = 0; i < count; i++) {
    out.push_back({start_us + when(rng), static_cast<uint8_t>(width(rng)), static_cast<uint8_t>(rssi(rng)), false});
  }
  // The times are drawn in random order, while Play advances the clock only for a pulse later than
  // those before it.
  std::sort(out.begin(), out.end(), [](const RadarPulse& a, const RadarPulse& b) { return a.tsf_us < b.tsf_us; });
  return out;
}

std::vector<RadarPulse> MergeTrains(std::vector<RadarPulse> a, const std::vector<RadarPulse>& b) {
  a.insert(a.end(), b.begin(), b.end());
  // The stable sort keeps pulses of equal time in order, those from a ahead of those from b.
  std::stable_sort(a.begin(), a.end(), [](const RadarPulse& x, const RadarPulse& y) { return x.tsf_us < y.tsf_us; });
  return a;
}

void RadarPulseSource::Play(const std::vector<RadarPulse>& train, const RadarReportOptions& options) {
  Play(train, [&](size_t) { return options; });
}

void RadarPulseSource::Play(const std::vector<RadarPulse>& train,
                            const std::function<RadarReportOptions(size_t)>& options_of) {
  for (size_t i = 0; i < train.size(); i++) {
    const RadarPulse& p = train[i];
    // Advance counts in 100 ns units, hence the factor 10: going from 5000 to 6000 us advances by
    // 10000. A pulse at or before last_us_ is delivered without moving the clock.
    if (started_ && p.tsf_us > last_us_) vk::kernel::Advance((p.tsf_us - last_us_) * 10);
    started_ = true;
    last_us_ = std::max(last_us_, p.tsf_us);
    sink_(EncodeRadarReport(p, options_of(i)));
  }
  vk::kernel::Settle();
}

}  // namespace vk::air
