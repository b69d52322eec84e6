// Phy-error intake: report decoding, the chirp step and the pulse filter, on byte-level reports.
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

using vk::air::AppendTlv;
using vk::air::FftSearchReportBody;
using vk::air::RadarSummaryBody;

// The single event queued on the radar queue (and its return to the free list).
bool TakeQueued(cvn_dfs* dfs, dfs_event* out) {
  // An empty queue returns false and leaves `out` untouched.
  dfs_event* e = dfs_event_list_pop(&dfs->dfs_radarq);
  if (e == nullptr) return false;
  *out = *e;
  // The record is copied before it is released, because once on the free list it can be filled
  // again by the next report.
  dfs_event_release(dfs, e);
  return true;
}

// One frame, the RSSI it is reported with and the walk's result: 1 to go on, 0 for a false detect.
// A null log means that no message is checked for that case.
struct TlvCase {
  const char* name;
  std::vector<uint8_t> frame;
  UCHAR rssi;
  int result;
  const char* log;
};

TEST_F(DfsTest, TlvWalkFalseDetectsShortFramesAndOversizeTlvs) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.SetDebug(DFS_DEBUG_PHYERR | DFS_DEBUG_FREQ);
  std::vector<uint8_t> fft79, fft80, summary, runout, oversize, unknown, shortbody;
  // The two FFT frames differ just in the peak, 79 against 80, and a third case raises the RSSI
  // from 50 to 51. The report is a false detect when both values are low; either one above its
  // limit lets it pass. A frame with a summary alone has no peak to judge and passes at RSSI 50.
  AppendTlv(&fft79, 0xFB, FftSearchReportBody(79));
  AppendTlv(&fft79, 0xF8, RadarSummaryBody(1, 0, 0, 0, false));
  AppendTlv(&fft80, 0xFB, FftSearchReportBody(80));
  AppendTlv(&fft80, 0xF8, RadarSummaryBody(1, 0, 0, 0, false));
  AppendTlv(&summary, 0xF8, RadarSummaryBody(1, 0, 0, 0, false));
  runout = summary;
  // A TLV header takes four bytes, so three bytes left over cannot start another one and the whole
  // frame is refused, although the summary before them was good.
  runout.insert(runout.end(), {0xF8, 0x00, 0x01});
  oversize = summary;
  // Unlike leftover bytes, a TLV that is longer than the frame just ends the walk: the summary
  // already decoded stands and the result is 1.
  AppendTlv(&oversize, 0xF8, {1, 2, 3});
  oversize.resize(oversize.size() - 1);  // header promises 3 bytes, 2 are there
  AppendTlv(&unknown, 0x42, {1, 2});
  AppendTlv(&unknown, 0xF8, RadarSummaryBody(1, 0, 0, 0, false));
  // A summary body of one byte where eight are expected is logged, and the frame still counts as
  // walked.
  AppendTlv(&shortbody, 0xF8, {0x05});
  const TlvCase cases[] = {
      {"fft first, rssi 50, peak 79", fft79, 50, 0, "setting false_detect to TRUE"},
      {"fft first, rssi 50, peak 80", fft80, 50, 1, nullptr},
      {"fft first, rssi 51, peak 79", fft79, 51, 1, nullptr},
      {"summary only", summary, 50, 1, nullptr},
      {"3 bytes left", runout, 30, 0, "ran out of bytes"},
      {"oversize TLV", oversize, 30, 1, "TLV oversize"},
      {"unknown signature", unknown, 30, 1, "unknown entry, SIG=0x42"},
      {"short summary body", shortbody, 30, 1, "len (1) < expected (8)"},
  };
  for (const TlvCase& c : cases) {
    // Clearing the log ties each message to its own case.
    vk::kernel::ClearDebugOutput();
    rx_radar_status rs{};
    rx_search_fft_report rsfr{};
    EXPECT_EQ(tlv_parse_frame(r.dfs(), &rs, &rsfr, c.frame.data(), static_cast<USHORT>(c.frame.size()), c.rssi),
              c.result)
        << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.name;
    }
  }

  // Through intake: a failed walk counts a false detect and queues nothing.
  const ULONG rejects = r.dfs()->dfs_phyerr_reject_count;
  dfs_process_phyerr(&r.ic, runout.data(), static_cast<USHORT>(runout.size()), 30, 30, 1000, 1000);
  dfs_process_phyerr(&r.ic, fft79.data(), static_cast<USHORT>(fft79.size()), 50, 50, 2000, 2000);
  EXPECT_EQ(r.dfs()->dfs_phyerr_reject_count, rejects + 2);
  EXPECT_TRUE(dfs_event_list_empty(&r.dfs()->dfs_radarq));
}

TEST_F(DfsTest, SummaryFieldsDecodeWithSigns) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  // sidx is a signed 10-bit value and the peak delta a signed 6-bit one: 0x3FF is -1, 0x200 is
  // -512 and 0x1FF is 511, while 0x3F is -1 and 0x1F is 31. The frequency offset is sidx times
  // 343. Reading either field without its sign would put the pulse on the wrong side of the
  // channel centre.
  const struct {
    int sidx;
    int delta;
    int want_sidx;
    int want_offset;
    int want_delta;
  } cases[] = {{0x3FF, 0, -1, -343, 0}, {0x200, 0x3F, -512, -512 * 343, -1}, {0x1FF, 0x1F, 511, 511 * 343, 31}};
  for (auto c : cases) {
    std::vector<uint8_t> f;
    AppendTlv(&f, 0xF8, RadarSummaryBody(77, 9, c.sidx, c.delta, true));
    rx_radar_status rs{};
    rx_search_fft_report rsfr{};
    ASSERT_EQ(tlv_parse_frame(r.dfs(), &rs, &rsfr, f.data(), static_cast<USHORT>(f.size()), 30), 1);
    EXPECT_EQ(rs.sidx, c.want_sidx);
    EXPECT_EQ(rs.freq_offset, c.want_offset);
    EXPECT_EQ(rs.delta_peak, c.want_delta);
    EXPECT_EQ(rs.pulse_duration, 77);
    EXPECT_EQ(rs.tsf_offset, 9);
    EXPECT_EQ(rs.is_chirp, 1);
  }
  // A TLV pulse: cooked stamp and frequency from the channel centre plus the offset.
  std::vector<uint8_t> f;
  // The report is stamped 1007 and its summary holds a TSF offset of 7, so the pulse itself is
  // placed at 1000. The frequency is in kHz: 5260000 plus -1 times 343. The low edge lies another
  // 687 below that.
  AppendTlv(&f, 0xF8, RadarSummaryBody(3, 7, 0x3FF, 0, false));
  dfs_phy_err e{};
  ASSERT_EQ(dfs_process_phyerr_bb_tlv(r.dfs(), f.data(), static_cast<USHORT>(f.size()), 40, 40, 1007, 99, &e), 1);
  EXPECT_EQ(e.rs_tstamp, 1000u);
  EXPECT_EQ(e.freq, 5260000u - 343);
  EXPECT_EQ(e.freq_lo, e.freq - 687);
  EXPECT_EQ(e.dur, 3);
  EXPECT_EQ(e.flags, static_cast<ULONG>(DFS_PE_PRI | DFS_PE_CHIRP_APPLIES));
}

TEST_F(DfsTest, ReportOnAFlaggedChannelIsDroppedBeforeDecodingButCounted) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.Find(5260)->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  std::vector<uint8_t> runout = {1, 2, 3};  // would be a false detect if decoded
  dfs_process_phyerr(&r.ic, runout.data(), 3, 30, 30, 1000, 1000);
  // The counters show where the report stops: it is counted on arrival, but neither the reject
  // counter nor the error counter behind it moves, so the decoder did not see the three bytes.
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, 1u);
  EXPECT_EQ(r.dfs()->dfs_phyerr_reject_count, 0u);
  EXPECT_EQ(r.dfs()->ath_dfs_stats.owl_phy_errors, 0u);
  // Likewise while the radio switches channel.
  r.Find(5260)->ic_extflags &= static_cast<UCHAR>(~IEEE80211_CHAN_EXT_RADAR_FOUND);
  // The radar-found flag was removed first, so the channel switch alone must hold this report
  // back.
  r.ic.ic_radio_flags.set(IEEE80211_F_CHANSWITCH);
  dfs_process_phyerr(&r.ic, runout.data(), 3, 30, 30, 1000, 1000);
  EXPECT_EQ(r.dfs()->dfs_phyerr_reject_count, 0u);
}

// The last three bytes of a report: the primary duration, the extension duration and the bandwidth
// bits, where 1 is primary, 2 is extension and 3 is both.
std::vector<uint8_t> SivoTail(UCHAR pri, UCHAR ext, UCHAR bw) { return {pri, ext, bw}; }

TEST_F(DfsTest, SivoAndTamrinDecodersChooseLengthRssiAndFrequency) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_ETSI, 5280, IEEE80211_CHAN_HT40MINUS);  // extension 20 MHz below
  cvn_dfs* dfs = r.dfs();
  dfs_phy_err e{};
  // With both bits set the stronger RSSI is taken, 12 over 10, and the frequency lies halfway
  // between 5280 and 5260 MHz.
  auto both = SivoTail(20, 20, 3);
  ASSERT_EQ(dfs_process_phyerr_sivo(dfs, both.data(), 3, 10, 12, 0, 0, &e), 1);
  EXPECT_EQ(e.dur, 20);
  EXPECT_EQ(e.flags, static_cast<ULONG>(DFS_PE_EXT));
  EXPECT_EQ(e.rssi, 12);
  EXPECT_EQ(e.freq, 5270000u);  // both halves: half the offset

  e = {};
  // With the extension bit alone, the duration comes from the second byte, 14, and the 9 in the
  // first byte is passed over.
  auto ext = SivoTail(9, 14, 2);
  ASSERT_EQ(dfs_process_phyerr_sivo(dfs, ext.data(), 3, 10, 200, 0, 0, &e), 1);
  EXPECT_EQ(e.dur, 14);
  EXPECT_EQ(e.freq, 5260000u);  // extension only: 20 MHz below
  EXPECT_EQ(e.rssi, 10);        // an extension RSSI of 128 or more is ignored

  e = {};
  auto pri = SivoTail(9, 14, 1);
  ASSERT_EQ(dfs_process_phyerr_sivo(dfs, pri.data(), 3, 10, 5, 0, 0, &e), 1);
  EXPECT_EQ(e.dur, 9);
  EXPECT_EQ(e.freq, 5280000u);

  e = {};
  // Without a bandwidth bit the pulse belongs to neither half and is refused. The calls after that
  // declare 2 and 0 bytes, too few for the three-byte tail, and are counted under a different
  // statistic.
  auto none = SivoTail(9, 14, 0);
  EXPECT_EQ(dfs_process_phyerr_sivo(dfs, none.data(), 3, 10, 5, 0, 0, &e), 0);
  EXPECT_EQ(dfs->ath_dfs_stats.bwinfo_errors, 1u);
  EXPECT_EQ(dfs_process_phyerr_sivo(dfs, none.data(), 2, 10, 5, 0, 0, &e), 0);
  EXPECT_EQ(dfs_process_phyerr_sivo(dfs, none.data(), 0, 10, 5, 0, 0, &e), 0);
  EXPECT_EQ(dfs->ath_dfs_stats.datalen_discards, 2u);

  // Tamrin RSSI choice for extension-only pulses.
  const struct {
    UCHAR rssi, ext;
    UCHAR bw;
    UCHAR want;
  } cases[] = {{20, 10, 2, 10}, {22, 10, 2, 0}, {10, 12, 1, 10}, {10, 13, 1, 0}, {10, 30, 3, 30}};
  // A pulse on one half is doubted when the other half is much stronger, and its RSSI then becomes
  // 0. For extension pulses a primary lead of 10 (20 against 10) still passes and 12 does not; for
  // primary pulses an extension lead of 2 passes and 3 does not. With both halves the stronger
  // value, 30, is used.
  for (auto c : cases) {
    e = {};
    auto tail = SivoTail(5, 5, c.bw);
    ASSERT_EQ(dfs_process_phyerr_tamrin(dfs, tail.data(), 3, c.rssi, c.ext, 0, 0, &e), 1);
    EXPECT_EQ(e.rssi, c.want) << int(c.rssi) << "/" << int(c.ext);
  }
}

TEST_F(DfsTest, ChirpStepOfSivoChipsInTheFcc) {
  RadioFixture& r = radio();
  // This is set before Start because the chip's capabilities are taken over when the instance is
  // attached, and they decide which decoder is used.
  r.caps_word0 = DFS_CAP_SIVO;
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  InterlockedOr(&dfs->dfs_radar_task_pending, 1);  // the test takes the queued events itself
  vk::air::RadarReportOptions sivo;
  sivo.format = vk::air::RadarReportFormat::Sivo;

  // Not chirping, duration 100: becomes 245 and the duration filter (151) drops it.
  auto flat = vk::air::EncodeRadarReport({1000, 100, 40, false}, sivo);
  r.Feed(flat);
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_radarq));
  // Despite its name this counter also rises for pulses dropped by duration; the RSSI of 40 was
  // not the cause here.
  EXPECT_EQ(dfs->ath_dfs_stats.rssi_discards, 1u);

  // Chirping, duration 40: a duration from 63 to 145, flagged as a software chirp.
  for (int i = 0; i < 20; i++) {
    // The same report is fed 20 times, since the new duration is known just by its range. Taking
    // each event out returns its record to the free list and leaves the queue empty for the next
    // round.
    auto chirp = vk::air::EncodeRadarReport({2000, 40, 40, true}, sivo);
    r.Feed(chirp);
    dfs_event ev{};
    ASSERT_TRUE(TakeQueued(dfs, &ev));
    EXPECT_GE(ev.re_dur, 63);
    EXPECT_LE(ev.re_dur, 145);
    EXPECT_EQ(ev.re_flags, DFS_EVENT_CHECKCHIRP | DFS_EVENT_SW_CHIRP);
  }
  // 145 and more: 195, above the FCC's longest pulse, so dropped as well.
  r.SetDebug(DFS_DEBUG_DECISION);
  r.Feed(vk::air::EncodeRadarReport({3000, 150, 40, false}, sivo));
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_radarq));
  EXPECT_TRUE(Logged("Extension channel pulse is discarded: dur=195, maxpulsedur=151"));
}

TEST_F(DfsTest, ChirpTestsNeedFourPacketsAndAPeakThatMoves) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  dfs->dfs_radar_detecting_chan = r.Find(5260);
  int slope = 0, dc = 0;
  const struct {
    vk::air::RadarReportFormat format;
    int packets;
    int step;
    int chirp;
  } cases[] = {
      {vk::air::RadarReportFormat::Sivo, 4, 2, 1},  // the peak moves 4 bins between packets 0 and n-2
      {vk::air::RadarReportFormat::Sivo, 4, 1, 0},  // 2 bins: no chirp
      {vk::air::RadarReportFormat::Sivo, 3, 4, 0},  // too few packets
      {vk::air::RadarReportFormat::Tamrin, 4, 2, 1},
      {vk::air::RadarReportFormat::Tamrin, 4, 11, 0},  // moves too far per packet
      {vk::air::RadarReportFormat::Tamrin, 3, 2, 0},
  };
  for (auto c : cases) {
    vk::air::RadarReportOptions o;
    o.format = c.format;
    o.fft_packets = c.packets;
    o.chirp_bins_per_packet = c.step;
    auto rep = vk::air::EncodeRadarReport({0, 60, 40, true}, o);
    // The length has to match the format, as the number of FFT packets follows from it. Four Sivo
    // packets of 70 bytes and the three-byte tail make 283, four Tamrin packets of 31 bytes make
    // 127. That is also why each report goes to the check of its own chip.
    const USHORT len = static_cast<USHORT>(rep.data.size());
    int got = c.format == vk::air::RadarReportFormat::Sivo
                  ? dfs_check_chirping_sivo(dfs, rep.data.data(), len, 1, 0, &slope, &dc)
                  : dfs_check_chirping_tamrin(dfs, rep.data.data(), len, 1, 0, &slope, &dc);
    EXPECT_EQ(got, c.chirp) << c.packets << " packets, step " << c.step;
  }
}

TEST_F(DfsTest, PulseFilterAndQueueExhaustion) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  vk::air::RadarReportOptions tlv;
  // TLV chips use the plain filter: weak pulses are dropped whatever their duration.
  r.Feed(vk::air::EncodeRadarReport({1000, 1, 17, false}, tlv));
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_radarq));
  EXPECT_EQ(dfs->ath_dfs_stats.rssi_discards, 1u);
  // 152 is one above the longest FCC pulse of 151, so a strong signal is dropped for its duration
  // alone.
  r.Feed(vk::air::EncodeRadarReport({1000, 152, 40, false}, tlv));
  EXPECT_EQ(dfs->ath_dfs_stats.rssi_discards, 2u);

  // Detection off: nothing is queued.
  dfs_control(&r.ic, DFS_DISABLE_DETECT, nullptr, 0, nullptr, nullptr);
  // With RSSI 40 and duration 1 this pulse would pass the filter; the disabled detection is what
  // keeps it out.
  r.Feed(vk::air::EncodeRadarReport({1000, 1, 40, false}, tlv));
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_radarq));
  dfs_control(&r.ic, DFS_ENABLE_DETECT, nullptr, 0, nullptr, nullptr);

  // 1024 records: the 1025th report finds none; the task is held back so that nothing is consumed.
  InterlockedOr(&dfs->dfs_radar_task_pending, 1);
  // The stamps run from 1000 to 2024, and the last report finds the free list empty. It is dropped
  // without being counted as queued, so the counter stops at 1024.
  for (int i = 0; i < DFS_MAX_EVENTS + 1; i++) r.Feed(vk::air::EncodeRadarReport({1000u + i, 1, 40, false}, tlv));
  EXPECT_EQ(dfs->dfs_phyerr_queued_count, static_cast<ULONG>(DFS_MAX_EVENTS));
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_eventq));
  // The reset hands the queued events back to the free list, and the walk below proves that none
  // was lost. The pending bit is cleared after that, when there is nothing left for a task run to
  // consume.
  dfs_reset_radarq(dfs);
  InterlockedAnd(&dfs->dfs_radar_task_pending, ~1);
  int n = 0;
  for (dfs_event* e = dfs->dfs_eventq.head; e != nullptr; e = e->re_next) n++;
  EXPECT_EQ(n, DFS_MAX_EVENTS);
}

TEST_F(DfsTest, HexDumpPrintsSixteenBytesPerLine) {
  // Twenty bytes give one full line and one of four bytes. The offset at the start of a line is in
  // hex, so the second line begins with 0010.
  std::vector<UCHAR> d(20);
  for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<UCHAR>(i);
  dump_phyerr_contents(d.data(), static_cast<int>(d.size()));
  EXPECT_TRUE(Logged("dump_phyerr_contents: 0000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "));
  EXPECT_TRUE(Logged("dump_phyerr_contents: 0010: 10 11 12 13 "));
}

}  // namespace
}  // namespace dfs_test

namespace dfs_test {
namespace {

TEST_F(DfsTest, AnyChannelMarkerIsNeverReadAsAChannelRecord) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.vap.iv_bsschan = IEEE80211_CHAN_ANY;  // the vap is not associated
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), nullptr);
  r.Feed(vk::air::EncodeRadarReport({1000, 1, 30, false}, {}));
  // The report is counted and then dropped, because a vap on the marker has no radar-detecting
  // channel.
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, 1u);
  EXPECT_EQ(r.dfs()->ath_dfs_stats.owl_phy_errors, 0u);
  // The marker is a special pointer value and not the address of a channel, so each helper that
  // uses the current channel must test for it before reading a field. They answer with 255, null
  // and 0.
  r.ic.ic_curchan = IEEE80211_CHAN_ANY;
  EXPECT_EQ(dfs_pulse_centre_freq(r.dfs(), 1, 0, 0), 255);
  EXPECT_EQ(dfs_find_extchan(&r.ic), nullptr);
  rx_radar_status rs{};
  EXPECT_EQ(tlv_calc_freq_info(r.dfs(), &rs), 0);
  // The real channel is put back before the fixture takes the radio down.
  r.ic.ic_curchan = r.Find(5260);
}

}  // namespace
}  // namespace dfs_test

namespace dfs_test {
namespace {

TEST_F(DfsTest, PulseSourceWritesTheChipLayouts) {
  vk::air::RadarReportOptions tlv;
  tlv.sidx = 0x3FF;
  auto t = vk::air::EncodeRadarReport({0x12345678, 60, 40, true}, tlv);
  const std::vector<uint8_t> want = {0x08, 0x00, 0xF8, 0x00, 0xFF, 0x0B, 0x00, 0x80, 0x3C, 0x03, 0x00, 0x00};
  EXPECT_EQ(t.data, want);
  // The encoder adds 3 to the pulse time here, and the TLV decoder subtracts the offset again, so
  // a decoded pulse gets back the time it was made with.
  EXPECT_EQ(t.tstamp, 0x1234567Bu);  // pulse time plus the TSF offset
  EXPECT_EQ(t.fulltsf, 0x12345678u);

  vk::air::RadarReportOptions sivo;
  sivo.format = vk::air::RadarReportFormat::Sivo;
  sivo.on_extension = true;
  auto s = vk::air::EncodeRadarReport({0, 77, 40, true}, sivo);
  // The default is four FFT packets of 70 bytes, followed by the tail. For a pulse on the
  // extension the duration goes into the second tail byte and the first stays 0.
  ASSERT_EQ(s.data.size(), 4u * 70 + 3);
  EXPECT_EQ(s.data[s.data.size() - 3], 0);
  EXPECT_EQ(s.data[s.data.size() - 2], 77);
  EXPECT_EQ(s.data[s.data.size() - 1], 0x02);
  // The peak bin sits in the upper six bits of the last byte of each packet. It goes from 10 to 12
  // between the first two packets, the movement the chirp check looks for.
  EXPECT_EQ(s.data[69] >> 2, 10);
  EXPECT_EQ(s.data[70 + 69] >> 2, 12);

  vk::air::RadarReportOptions tamrin;
  tamrin.format = vk::air::RadarReportFormat::Tamrin;
  auto m = vk::air::EncodeRadarReport({0, 5, 40, false}, tamrin);
  ASSERT_EQ(m.data.size(), 4u * 31 + 3);
  // Tamrin packets are 31 bytes long and hold the bin with its bit of value 32 flipped, so bin 10
  // is stored as 42.
  EXPECT_EQ(m.data[30] >> 2, 10 ^ 32);
}

}  // namespace
}  // namespace dfs_test
