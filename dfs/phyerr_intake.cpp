// Phy-error intake: one radar report from the chip becomes one radar event on the right queue. Reports are
// outside input: every read is bounded by the report's length, and a malformed report is dropped.
#include "dfs/dfs.h"

// Builds the value byte by byte, lowest byte first, so neither the alignment of p nor the host's
// byte order matters. Bytes 01 02 03 04 give 0x04030201. The caller must already know that four
// bytes are readable at p.
static ULONG dfs_le32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// Reads the low `bits` bits of v as a two's complement number. Higher bits are masked off first,
// so callers may pass a shifted word as it is. With bits = 6 and v = 0x3F, m is 0x20, the XOR
// gives 0x1F and the subtraction gives -1. bits must lie between 1 and 31, or a shift here is out
// of range.
static int dfs_sign_extend(ULONG v, int bits) {
  const ULONG m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<int>((v ^ m) - m);
}

static ieee80211_channel* dfs_curchan(cvn_dfs* dfs) { return dfs_operating_channel(dfs->ic); }

// Prints sixteen bytes per line behind their offset. A length of zero prints nothing and never
// reads d, which is what lets dfs_process_phyerr pass a null buffer once it has set the length to
// zero.
void dump_phyerr_contents(const UCHAR* d, int len) {
  // Three characters for each of 16 bytes, plus six for the offset prefix and one for the
  // terminator, need 55 of these 56 bytes. The prefix stays at four digits because report lengths
  // are 16-bit.
  char line[16 * 3 + 8];
  for (int off = 0; off < len; off += 16) {
    int pos = VkSnprintf(line, sizeof(line), "%04x: ", off);
    for (int i = off; i < len && i < off + 16; i++) {
      pos += VkSnprintf(line + pos, sizeof(line) - pos, "%02x ", d[i]);
    }
    MpLogPrint(0, nullptr, nullptr, "%s: %s\n", "dump_phyerr_contents", line);
  }
}

// Returns a duration from 63 to 145 inclusive, taken from the performance counter alone; both
// arguments are ignored. dfs_process_phyerr uses it to replace the duration of a chirping pulse
// that was measured shorter than 63.
int dfs_get_random_bin5_dur(cvn_dfs* dfs, ULONGLONG tstamp) {
  (void)dfs;
  (void)tstamp;
  const ULONGLONG pc = dfs_perf_counter();
  const ULONG b = (static_cast<ULONG>(pc) & 0xFF) ^ (static_cast<ULONG>(pc >> 32) & 0xFF);
  return 63 + static_cast<int>(b % 83);
}

// Returns MHz, or 0 without a channel. is_dc is tested first because the Sivo decoder also sets
// is_pri or is_ext for such a pulse. On a 5260 MHz HT40PLUS channel a DC pulse gives 5270, an
// extension pulse 5280 and a primary pulse 5260; HT40MINUS mirrors this to 5250 and 5240. Without
// either HT40 flag the offset is 0 and all three cases agree.
int dfs_pulse_centre_freq(cvn_dfs* dfs, int is_pri, int is_ext, int is_dc) {
  (void)is_pri;
  ieee80211_channel* chan = dfs_curchan(dfs);
  int mhz = 0;
  int offset = 0;
  if (dfs->ic != nullptr && dfs->ic->ic_curchan == IEEE80211_CHAN_ANY) {
    mhz = IEEE80211_CHAN_ANY_IEEE;  // the any-channel marker reads as 255
  } else if (chan != nullptr) {
    mhz = chan->ic_freq;
    if (chan->ic_flags & IEEE80211_CHAN_HT40PLUS) {
      offset = 20;
    } else if (chan->ic_flags & IEEE80211_CHAN_HT40MINUS) {
      offset = -20;
    }
  }
  if (is_dc) return mhz + offset / 2;
  if (is_ext) return mhz + offset;
  return mhz;
}

// ----- Older report formats ----------------------------------------------------------------------------------------
int dfs_process_phyerr_ivo(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                           ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e) {
  (void)ext_rssi;
  // Counted before any check, so the total includes reports that are dropped below.
  dfs->ath_dfs_stats.ivo_reports++;
  // Only the first payload byte is used, as the duration. An empty report has duration 0 but is
  // still accepted if its RSSI is non-zero; only a report with neither is discarded.
  const UCHAR dur = (datalen != 0 && buf != nullptr) ? static_cast<const UCHAR*>(buf)[0] : 0;
  if (rssi == 0 && dur == 0) {
    dfs->ath_dfs_stats.datalen_discards++;
    return 0;
  }
  e->rssi = rssi;
  e->dur = dur;
  e->fulltsf = fulltsf;
  e->rs_tstamp = rs_tstamp;
  // Flags are ORed in, here and in the other decoders, so the caller must hand over a zeroed
  // record.
  e->flags |= DFS_PE_PRI;
  ieee80211_channel* chan = dfs_curchan(dfs);
  // Without a channel the three frequency fields keep the zeros the caller put there.
  if (chan != nullptr) {
    // MHz becomes kHz, and the band reaches 10 MHz to each side: 5260 gives 5260000 with limits
    // 5250000 and 5270000.
    e->freq = chan->ic_freq * 1000u;
    e->freq_lo = e->freq - 10000;
    e->freq_hi = e->freq + 10000;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_FREQ, "%s: rssi=%u dur=%u, freq=%d MHz, freq_lo=%d MHz, freq_hi=%d MHz\n", __func__,
              e->rssi, e->dur, e->freq / 1000, e->freq_lo / 1000, e->freq_hi / 1000);
  return 1;
}

// Decodes the last three bytes of the report: primary pulse length, extension pulse length and a
// bandwidth byte that says which of the two lengths counts. Everything before them is left to the
// chirp check. Returns 0 for a dropped report, and e is written only after the last check has
// passed.
int dfs_process_phyerr_sivo(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                            ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e) {
  const UCHAR* data = static_cast<const UCHAR*>(buf);
  if (datalen == 0 || data == nullptr) {
    dfs->ath_dfs_stats.datalen_discards++;
    return 0;
  }
  // The indexes below count back from the end, so a shorter report would make them reach in front
  // of the buffer.
  if (datalen < 3) {
    DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: short error frame (%d bytes)\n", __func__, datalen);
    dfs->ath_dfs_stats.datalen_discards++;
    return 0;
  }
  const UCHAR pri_len = data[datalen - 3];
  const UCHAR ext_len = data[datalen - 2];
  const UCHAR bw = data[datalen - 1] & 0x07;
  bool pri = false, ext = false;
  UCHAR dur;
  // Both low bits set means a pulse seen on both halves, and the longer length wins with ties
  // going to the extension side: 20 and 20 select extension, 21 primary and 20 extension select
  // primary. This test must come before the single-bit ones, which would otherwise take the value
  // 3 as extension only.
  if ((bw & 0x03) == 0x03) {
    dfs->ath_dfs_stats.dc_phy_errors++;
    if (ext_len >= pri_len) {
      dur = ext_len;
      ext = true;
    } else {
      dur = pri_len;
      pri = true;
    }
  } else if (bw & 0x02) {
    dfs->ath_dfs_stats.ext_phy_errors++;
    dur = ext_len;
    ext = true;
  } else if (bw & 0x01) {
    dfs->ath_dfs_stats.pri_phy_errors++;
    dur = pri_len;
    // Bit 2 is looked at last, so it counts only when both lower bits are clear; a value of 6 has
    // already been handled as a plain extension pulse.
    pri = true;
  } else if (bw & 0x04) {
    dfs->ath_dfs_stats.early_ext_phy_errors++;
    dur = ext_len;
    ext = true;
    DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "EARLY ext channel dur=%u rssi=%u datalen=%d\n", dur, rssi, datalen);
  } else {
    // None of the three bits is set, so no length can be chosen. The report is counted as a
    // bandwidth error and dropped.
    DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "ERROR channel dur=%u rssi=%u pulse_bw_info=0x%x datalen MOD 4 = %d\n",
                pri_len, rssi, bw, datalen % 4);
    dfs->ath_dfs_stats.bwinfo_errors++;
    return 0;
  }
  // Takes the stronger of the two RSSI values, so 20 and 30 give 30. An extension value of 128 or
  // more is ignored; dfs_process_phyerr has already zeroed those, so the test matters only to a
  // caller that has not.
  UCHAR r = rssi;
  if (ext_rssi < 128 && ext_rssi > r) r = ext_rssi;
  e->rssi = r;
  e->dur = dur;
  e->fulltsf = fulltsf;
  e->rs_tstamp = rs_tstamp;
  if (pri) e->flags |= DFS_PE_PRI;
  if (ext) e->flags |= DFS_PE_EXT;
  // The third argument is true for a pulse on both halves and overrides the other two, so its
  // frequency is the midpoint of the pair, whichever length was chosen above.
  const int mhz = dfs_pulse_centre_freq(dfs, pri, ext, (bw & 0x03) == 0x03);
  e->freq = static_cast<ULONG>(mhz) * 1000;
  e->freq_lo = e->freq - 10000;
  e->freq_hi = e->freq + 10000;
  DFS_DPRINTK(dfs, DFS_DEBUG_FREQ,
              "%s: pulse_bw_info=0x%x pulse_length_ext=%u pulse_length_pri=%u rssi=%u ext_rssi=%u, freq=%d MHz, "
              "freq_lo=%d MHz, freq_hi=%d MHz\n",
              __func__, bw, ext_len, pri_len, rssi, ext_rssi, e->freq / 1000, e->freq_lo / 1000, e->freq_hi / 1000);
  return 1;
}

// Lets the Sivo decoder do the whole job and then replaces only the RSSI, by weighing the primary
// reading against the extension reading. A reading that loses sets the RSSI to 0 but still returns
// 1; such a pulse is left to the RSSI threshold in dfs_process_phyerr.
int dfs_process_phyerr_tamrin(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                              ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e) {
  if (!dfs_process_phyerr_sivo(dfs, buf, datalen, rssi, ext_rssi, rs_tstamp, fulltsf, e)) return 0;
  const UCHAR bw = static_cast<const UCHAR*>(buf)[datalen - 1] & 0x03;  // length checked by the Sivo decoder
  const int r = rssi;
  const int x = ext_rssi;
  int chosen = 0;
  switch (bw) {
    case 1:
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "RAW RSSI: rssi=%u ext_rssi=%u\n", rssi, ext_rssi);
      // A primary pulse keeps its RSSI only while the extension side is less than 3 stronger. With
      // r = 20, x = 22 keeps 20 and x = 23 gives 0.
      chosen = x < r + 3 ? r : 0;
      break;
    case 2:
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "RAW RSSI: rssi=%u ext_rssi=%u\n", rssi, ext_rssi);
      // An extension pulse keeps its RSSI only while the primary side is less than 12 stronger.
      // With x = 10, r = 21 keeps 10 and r = 22 gives 0.
      chosen = r < x + 12 ? x : 0;
      break;
    case 3:
      chosen = r > x ? r : x;
      break;
    // Only the low two bits were kept above, so a pulse Sivo accepted through bit 2 alone arrives
    // here and gets RSSI 0.
    default:
      chosen = 0;
      break;
  }
  e->rssi = static_cast<UCHAR>(chosen);
  return 1;
}

// ----- Radar-summary TLVs ----------------------------------------------------------------------------------------
static void radar_summary_parse(cvn_dfs* dfs, const UCHAR* body, ULONG len, rx_radar_status* rs) {
  // The body is copied into a zeroed eight-byte buffer so that both words can be decoded whatever
  // length the TLV claims. Bytes after the eighth are ignored. If a report carries several
  // summaries, each overwrites the one before.
  UCHAR raw[8] = {0};
  if (len < 8) {
    DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR | DFS_DEBUG_FREQ, "%s: len (%d) < expected (%d)!\n", "radar_summary_parse",
                len, 8);
  }
  // Missing bytes read as zero: nothing beyond the TLV is touched.
  RtlCopyMemory(raw, body, len < 8 ? len : 8);
  const ULONG w0 = dfs_le32(raw);
  const ULONG w1 = dfs_le32(raw + 4);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: two 32 bit values are: %08x %08x\n", __func__, w0, w1);
  rs->is_chirp = (w0 >> 31) & 1;
  rs->agc_total_gain = static_cast<int>((w0 >> 16) & 0xF);
  // No mask is needed after the shift because dfs_sign_extend drops the higher bits. The result
  // runs from -32 to 31, and its sign later tells which way a chirp sweeps.
  rs->delta_peak = dfs_sign_extend(w0 >> 10, 6);
  rs->sidx = dfs_sign_extend(w0, 10);
  // The offset is in kHz, since callers add it to a frequency in kHz. A sidx of -2 gives -686.
  rs->freq_offset = rs->sidx * 343;
  rs->tsf_offset = static_cast<int>((w1 >> 8) & 0xFF);
  rs->pulse_duration = static_cast<int>(w1 & 0xFF);
}

// Decodes the same way as radar_summary_parse: short bodies are filled up with zeros. The eight
// fields cover all 64 bits without gap or overlap, so changing one shift or mask affects its
// neighbours. Only peak_mag feeds a decision, the false-detect test in tlv_parse_frame; the others
// are just logged.
void radar_fft_search_report_parse(cvn_dfs* dfs, const UCHAR* body, ULONG len, rx_search_fft_report* rsfr) {
  UCHAR raw[8] = {0};
  if (len < 8) {
    DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR | DFS_DEBUG_FREQ, "%s: len (%d) < expected (%d)!\n", __func__, len, 8);
  }
  RtlCopyMemory(raw, body, len < 8 ? len : 8);
  const ULONG w0 = dfs_le32(raw);
  const ULONG w1 = dfs_le32(raw + 4);
  rsfr->total_gain_db = static_cast<int>((w0 >> 23) & 0x1FF);
  rsfr->base_pwr_db = static_cast<int>((w0 >> 14) & 0x1FF);
  rsfr->fft_chn_idx = static_cast<int>((w0 >> 12) & 0x3);
  // A signed twelve-bit field from -2048 to 2047; 0xFFF reads as -1.
  rsfr->peak_sidx = dfs_sign_extend(w0, 12);
  rsfr->relpwr_db = static_cast<int>((w1 >> 26) & 0x3F);
  rsfr->avgpwr_db = static_cast<int>((w1 >> 18) & 0xFF);
  rsfr->peak_mag = static_cast<int>((w1 >> 8) & 0x3FF);
  rsfr->num_str_bins_ib = static_cast<int>(w1 & 0xFF);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->total_gain_db = %d\n", __func__, rsfr->total_gain_db);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->base_pwr_db = %d\n", __func__, rsfr->base_pwr_db);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->fft_chn_idx = %d\n", __func__, rsfr->fft_chn_idx);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->peak_sidx = %d\n", __func__, rsfr->peak_sidx);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->relpwr_db = %d\n", __func__, rsfr->relpwr_db);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->avgpwr_db = %d\n", __func__, rsfr->avgpwr_db);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->peak_mag = %d\n", __func__, rsfr->peak_mag);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: rsfr->num_str_bins_ib = %d\n", __func__, rsfr->num_str_bins_ib);
}

// Tests the debug mask once at the top, then logs directly, so that a disabled mask skips the
// whole block.
void radar_summary_print(cvn_dfs* dfs, const rx_radar_status* rs) {
  if (dfs == nullptr || (dfs->dfs_debug_mask & DFS_DEBUG_PHYERR) == 0) return;
  MpLogPrint(0, nullptr, nullptr, "%s: start\n", __func__);
  MpLogPrint(0, nullptr, nullptr, "    pulsedur=%d\n", rs->pulse_duration);
  MpLogPrint(0, nullptr, nullptr, "    rssi=%d\n", rs->rssi);
  MpLogPrint(0, nullptr, nullptr, "    ischirp=%d\n", rs->is_chirp);
  MpLogPrint(0, nullptr, nullptr, "    sidx=%d\n", rs->sidx);
  MpLogPrint(0, nullptr, nullptr, "    raw tsf=%d\n", rs->raw_tsf);
  MpLogPrint(0, nullptr, nullptr, "    tsf_offset=%d\n", rs->tsf_offset);
  // Subtracted as unsigned so that a timestamp that has just wrapped gives the same value as the
  // one dfs_process_phyerr_bb_tlv stores in the record.
  MpLogPrint(0, nullptr, nullptr, "    cooked tsf=%d\n",
             static_cast<int>(static_cast<ULONG>(rs->raw_tsf) - static_cast<ULONG>(rs->tsf_offset)));
  MpLogPrint(0, nullptr, nullptr, "    frequency offset=%d.%d MHz (oversampling=%d)\n", rs->freq_offset / 1000,
             (rs->freq_offset % 1000 + 1000) % 1000, 1);
  MpLogPrint(0, nullptr, nullptr, "%s: exit\n", __func__);
}

// Walks the TLVs one after another and returns 1 if the report may be used, 0 if it must be
// dropped. An empty report returns 1 and leaves rs and rsfr as they came in, so the caller has to
// initialise both.
int tlv_parse_frame(cvn_dfs* dfs, rx_radar_status* rs, rx_search_fft_report* rsfr, const UCHAR* buf, USHORT len,
                    UCHAR rssi) {
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: total length = %d bytes\n", __func__, len);
  ULONG i = 0;
  bool first_tlv = true;
  bool false_detect = false;
  while (i < len && !false_detect) {
    const ULONG left = len - i;
    // A header needs four bytes. Left-over bytes at the end reject the whole report, even when
    // earlier TLVs were good: 12 bytes can hold one TLV with an eight-byte body, while 14 bytes
    // leave two over and fail.
    if (left < 4) {
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR | DFS_DEBUG_FREQ, "%s: ran out of bytes, len=%d, i=%d\n", __func__, len, i);
      return 0;
    }
    // Low 16 bits are the body length, the next eight the signature and the top eight the tag,
    // which is only logged.
    const ULONG hdr = dfs_le32(buf + i);
    const ULONG tlv_len = hdr & 0xFFFF;
    const ULONG sig = (hdr >> 16) & 0xFF;
    const ULONG tag = (hdr >> 24) & 0xFF;
    DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: HDR: TLV SIG=0x%x, TAG=0x%x, LEN=%d bytes\n", __func__, sig, tag,
                tlv_len);
    // left is at least 4 here, so the subtraction cannot wrap. A body longer than the rest of the
    // report ends the walk but does not reject it: what was parsed so far is kept and the function
    // returns 1.
    if (tlv_len > left - 4) {
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: TLV oversize: TLV LEN=%d, available=%d, i=%d\n", __func__, tlv_len,
                  left - 4, i);
      break;
    }
    const UCHAR* body = buf + i + 4;
    if (sig == 0xF8) {
      radar_summary_parse(dfs, body, tlv_len, rs);
    } else if (sig == 0xFB) {
      radar_fft_search_report_parse(dfs, body, tlv_len, rsfr);
      // A report counts as a false detection only when its very first TLV is an FFT report, the
      // RSSI equals the configured value exactly and the peak is below twice the configured
      // magnitude. With a magnitude of 100, a peak of 199 qualifies and 200 does not. An FFT
      // report that follows any other TLV is not tested.
      if (first_tlv && static_cast<ULONG>(rssi) == dfs->dfs_phyerr_false_rssi_thres &&
          static_cast<ULONG>(rsfr->peak_mag) < 2 * dfs->dfs_phyerr_false_peak_mag) {
        false_detect = true;
        DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: setting false_detect to TRUE\n", __func__);
      }
    } else {
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: unknown entry, SIG=0x%02x\n", __func__, sig);
    }
    // tlv_len does not include the header. Adding 4 also guarantees progress when a body is empty,
    // so the loop always ends.
    i += 4 + tlv_len;
    first_tlv = false;
  }
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: done\n\n", __func__);
  return false_detect ? 0 : 1;
}

// Returns the centre of the whole operating channel in MHz, not of its primary 20 MHz part. Zero
// means that no radio or channel was available, and tlv_calc_event_freq_chirp depends on that
// value.
int tlv_calc_freq_info(cvn_dfs* dfs, const rx_radar_status* rs) {
  (void)rs;
  ieee80211_radio* ic = dfs->ic;
  ieee80211_channel* chan = dfs_operating_channel(ic);
  if (ic == nullptr || chan == nullptr) {
    MpLogPrint(0, nullptr, nullptr, "%s: dfs->ic=%p, that or curchan is null?\n", __func__, static_cast<void*>(ic));
    return 0;
  }
  // For 80 MHz channels the primary frequency says nothing about the centre, so the centre channel
  // number is converted instead. Without a conversion callback the 5 GHz formula is used: 58 gives
  // 5290.
  if ((chan->ic_flags & IEEE80211_CHAN_VHT80) && (chan->ic_flags & IEEE80211_CHAN_5GHZ)) {
    if (ic->ic_ieee2mhz) return static_cast<int>(ic->ic_ieee2mhz(chan->ic_vht_center, IEEE80211_CHAN_5GHZ));
    return 5000 + 5 * chan->ic_vht_center;
  }
  // A 40 MHz channel is centred 10 MHz from its primary frequency, so 5260 becomes 5270 for the
  // plus variants and 5250 for the minus variants.
  int mhz = chan->ic_freq;
  if (chan->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT40PLUS)) {
    mhz += 10;
  } else if (chan->ic_flags & (IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT40MINUS)) {
    mhz -= 10;
  }
  return mhz;
}

// Derives the swept bandwidth from peak drift times duration, then places it on the side of the
// start frequency that the sign of the drift selects. With delta_peak 10 and duration 50 the
// product is 2148000, which gives 21480 kHz. Returns 0 without a channel and then sets only the
// centre, so callers must preset the two limits.
int tlv_calc_event_freq_chirp(cvn_dfs* dfs, const rx_radar_status* rs, int* freq_centre, int* freq_lo,
                              int* freq_hi) {
  const LONGLONG total_bw = static_cast<LONGLONG>(rs->delta_peak) * rs->pulse_duration * 4296;
  const int bw_khz = static_cast<int>(total_bw / 100);
  DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR | DFS_DEBUG_FREQ,
              "%s: delta_peak=%d, pulse_duration=%d, bin_resolution=%d.%dKHz, radar_fft_long_period=%d, "
              "total_bw=%d.%ldKHz\n",
              __func__, rs->delta_peak, rs->pulse_duration, 34, 375, 8, static_cast<int>(total_bw / 100),
              static_cast<long>(total_bw < 0 ? (-total_bw) % 100 : total_bw % 100));
  const int centre = tlv_calc_freq_info(dfs, rs);
  if (centre == 0) {
    *freq_centre = 0;
    return 0;
  }
  const int start = centre * 1000 + rs->freq_offset;
  // A downward sweep ends below its start, so the roles swap to keep freq_lo at or below freq_hi.
  // A start of 5300000 with -21480 gives 5278520 to 5300000 and a centre of 5289260.
  if (bw_khz > 0) {
    *freq_lo = start;
    *freq_hi = start + bw_khz;
  } else {
    *freq_lo = start + bw_khz;
    *freq_hi = start;
  }
  *freq_centre = *freq_lo + (bw_khz < 0 ? -bw_khz : bw_khz) / 2;
  return 1;
}

// Parses the TLVs into local structures and turns the radar summary into a record. The FFT report
// serves only the false-detect test in tlv_parse_frame and adds nothing to the record. When 0 is
// returned, e has not been touched.
int dfs_process_phyerr_bb_tlv(cvn_dfs* dfs, const void* buf, USHORT datalen, UCHAR rssi, UCHAR ext_rssi,
                              ULONG rs_tstamp, ULONGLONG fulltsf, dfs_phy_err* e) {
  (void)ext_rssi;
  rx_radar_status rs;
  rx_search_fft_report rsfr;
  // A report may carry no summary TLV and still parse successfully. The zeros then stand for a
  // pulse of duration 0 with no offsets and no chirp.
  RtlZeroMemory(&rs, sizeof(rs));
  RtlZeroMemory(&rsfr, sizeof(rsfr));
  rs.raw_tsf = static_cast<int>(rs_tstamp);
  rs.rssi = rssi;
  // A null buffer of length zero passes, because the parser reads nothing from it.
  if (buf == nullptr && datalen != 0) return 0;
  if (!tlv_parse_frame(dfs, &rs, &rsfr, static_cast<const UCHAR*>(buf), datalen, rssi)) return 0;
  radar_summary_print(dfs, &rs);

  e->fulltsf = fulltsf;
  e->rssi = static_cast<UCHAR>(rs.rssi);
  e->dur = static_cast<UCHAR>(rs.pulse_duration);
  // The chirp question applies to each report of this format, whether or not the chip saw a chirp;
  // the next line records the chip's answer.
  e->flags |= DFS_PE_PRI | DFS_PE_CHIRP_APPLIES;
  if (rs.is_chirp) e->flags |= DFS_PE_HW_CHIRP;
  // Moves the timestamp back by the offset from the summary. Unsigned arithmetic wraps correctly:
  // a stamp of 10 with an offset of 20 gives 0xFFFFFFF6.
  e->rs_tstamp = rs_tstamp - static_cast<ULONG>(rs.tsf_offset);
  if (!rs.is_chirp) {
    // All in kHz. A 5270 MHz centre with sidx 2 gives 5270686, with limits 5269999 and 5271373.
    const int f = tlv_calc_freq_info(dfs, &rs) * 1000 + rs.freq_offset;
    e->freq = static_cast<ULONG>(f);
    e->freq_lo = static_cast<ULONG>(f - 687);
    e->freq_hi = static_cast<ULONG>(f + 687);
  } else {
    // The return value is not checked, so these zeros are what reaches the record when there is no
    // channel.
    int c = 0, lo = 0, hi = 0;
    tlv_calc_event_freq_chirp(dfs, &rs, &c, &lo, &hi);
    e->freq = static_cast<ULONG>(c);
    e->freq_lo = static_cast<ULONG>(lo);
    e->freq_hi = static_cast<ULONG>(hi);
  }
  const int f = static_cast<int>(e->freq);
  const int lo = static_cast<int>(e->freq_lo);
  const int hi = static_cast<int>(e->freq_hi);
  DFS_DPRINTK(dfs, DFS_DEBUG_FREQ,
              "%s: fbin=%d, freq=%d.%d MHz, raw tsf=%u, offset=%d, cooked tsf=%u, rssi=%d, dur=%d, is_chirp=%d, "
              "fulltsf=%llu, freq=%d.%d MHz, freq_lo=%d.%dMHz, freq_hi=%d.%d MHz\n",
              __func__, rs.sidx, rs.freq_offset / 1000, (rs.freq_offset % 1000 + 1000) % 1000, rs_tstamp,
              rs.tsf_offset, e->rs_tstamp, e->rssi, e->dur, rs.is_chirp, static_cast<unsigned long long>(fulltsf),
              f / 1000, (f % 1000 + 1000) % 1000, lo / 1000, (lo % 1000 + 1000) % 1000, hi / 1000,
              (hi % 1000 + 1000) % 1000);
  return 1;
}

// ----- Intake --------------------------------------------------------------------------------------------------
static UCHAR dfs_event_flags(const dfs_phy_err& e) {
  // Without DFS_PE_CHIRP_APPLIES no chirp bit is passed on. With it, DFS_EVENT_CHECKCHIRP alone
  // means the pulse was checked and found not to chirp, which differs from a pulse that was never
  // checked.
  if (!(e.flags & DFS_PE_CHIRP_APPLIES)) return 0;
  UCHAR f = DFS_EVENT_CHECKCHIRP;
  if (e.flags & DFS_PE_HW_CHIRP) f |= DFS_EVENT_HW_CHIRP;
  if (e.flags & DFS_PE_SW_CHIRP) f |= DFS_EVENT_SW_CHIRP;
  return f;
}

// Takes a report through fixed stages: gates on channel state, decoding by chip capability,
// reclassifying long pulses, filtering, queueing, and finally starting the work on the queues.
// Each stage may return early, and the report is then lost.
void dfs_process_phyerr(ieee80211_radio* ic, const void* buf, USHORT datalen, UCHAR r_rssi, UCHAR r_ext_rssi,
                        ULONG r_rs_tstamp, ULONGLONG r_fulltsf) {
  cvn_dfs* dfs = ic != nullptr ? ic->ic_dfs : nullptr;
  if (dfs == nullptr) return;
  // From here on a zero length stands for a missing buffer, so the dump and the decoders need no
  // other sign that there is nothing to read.
  if (buf == nullptr) datalen = 0;
  dfs->dfs_phyerr_count++;
  if (dfs->dfs_debug_mask & DFS_DEBUG_HEXDUMP) dump_phyerr_contents(static_cast<const UCHAR*>(buf), datalen);

  ieee80211_channel* chan = dfs_get_radar_detecting_channel(ic);
  if (chan == nullptr || dfs_chan_radar_found(chan)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION,
                "%s: Can not find the channel or Radar already found in the channel,  do not queue radar data\n",
                __func__);
    return;
  }
  if (ic->ic_radio_flags.test(IEEE80211_F_CHANSWITCH)) {
    DFS_DPRINTK(dfs, DFS_DEBUG_DECISION, "%s: channel switching,  do not queue radar data\n", __func__);
    return;
  }
  dfs_set_detecting_chan(dfs, chan);
  dfs->ath_dfs_stats.owl_phy_errors++;
  DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s[%d] phyerr %d len %d\n", __func__, 539, dfs->ath_dfs_stats.owl_phy_errors,
              datalen);

  // Readings with the top bit set would be negative as signed bytes; they count as no signal, so
  // 0x85 becomes 0.
  if (r_rssi & 0x80) r_rssi = 0;
  if (r_ext_rssi & 0x80) r_ext_rssi = 0;
  dfs_phy_err e;
  // The decoders OR into the flags and may leave the frequencies unset, so a record that was not
  // cleared would carry stray values into the event.
  RtlZeroMemory(&e, sizeof(e));

  // The order of these tests decides which decoder a chip with several bits gets. A chip with both
  // the Tamrin and Sivo bits is decoded as Tamrin but still follows the Sivo rules for long pulses
  // and RSSI further down.
  const ULONG caps = dfs->dfs_caps[0];
  if (caps & DFS_CAP_TLV) {
    if (!dfs_process_phyerr_bb_tlv(dfs, buf, datalen, r_rssi, r_ext_rssi, r_rs_tstamp, r_fulltsf, &e)) {
      dfs->dfs_phyerr_reject_count++;
      return;
    }
    // The lowest and highest frequencies cover every TLV report that decoded, including those the
    // RSSI and duration filter rejects later.
    const LONG f = static_cast<LONG>(e.freq);
    if (f < dfs->dfs_phyerr_freq_min) dfs->dfs_phyerr_freq_min = f;
    if (f > dfs->dfs_phyerr_freq_max) dfs->dfs_phyerr_freq_max = f;
  } else if (caps & DFS_CAP_TAMRIN) {
    if (!dfs_process_phyerr_tamrin(dfs, buf, datalen, r_rssi, r_ext_rssi, r_rs_tstamp, r_fulltsf, &e)) return;
  } else if (caps & DFS_CAP_SIVO) {
    if (!dfs_process_phyerr_sivo(dfs, buf, datalen, r_rssi, r_ext_rssi, r_rs_tstamp, r_fulltsf, &e)) return;
  } else {
    if (!dfs_process_phyerr_ivo(dfs, buf, datalen, r_rssi, r_ext_rssi, r_rs_tstamp, r_fulltsf, &e)) return;
  }

  // Long candidates of chips without radar summaries: only chirping pulses may be long-pulse radar.
  if (!(caps & DFS_CAP_TLV) && (caps & DFS_CAP_SIVO) &&
      (dfs->dfsdomain == DFS_DOMAIN_FCC || dfs->dfsdomain == DFS_DOMAIN_MKK4)) {
    // Durations 35 to 144 are possible long pulses and need a chirp to stay so. Clearing both
    // chirp bits first makes dfs_check_chirping the only source of the verdict.
    if (e.dur >= 35 && e.dur < 145) {
      e.flags |= DFS_PE_CHIRP_APPLIES;
      e.flags &= ~(DFS_PE_HW_CHIRP | DFS_PE_SW_CHIRP);
      int slope = 0, is_dc = 0;
      if (!dfs_check_chirping(dfs, buf, datalen, (e.flags & DFS_PE_PRI) != 0, (e.flags & DFS_PE_EXT) != 0, &slope,
                              &is_dc)) {
        // A long pulse without a chirp gets duration 245, so the rn_maxpulsedur test below drops
        // it whenever that limit is lower.
        e.dur = 0xF5;
        DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: is_chirping = %d dur=%d \n", __func__, 0, e.dur);
      } else {
        DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: old dur %d slope =%d\n", __func__, e.dur, slope);
        e.flags |= DFS_PE_SW_CHIRP;
        // A chirping pulse measured at 35 to 62 is given a length from 63 to 145; one of 63 or
        // more keeps its own.
        if (e.dur < 63) e.dur = static_cast<UCHAR>(dfs_get_random_bin5_dur(dfs, e.fulltsf));
        DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s: new dur %d\n", __func__, e.dur);
      }
    } else if (e.dur >= 145) {
      // Durations of 145 and above all become 195, without a chirp check.
      e.dur = 0xC3;
    }
  }

  // dfs_eventq holds the free events. When it is empty the function leaves at once, so work
  // already waiting on the other two queues is not started by this call either.
  if (dfs_event_list_empty(&dfs->dfs_eventq)) return;

  // The constant may hold several bits, and all of them must be set. These channels feed dfs_arq
  // and skip the RSSI and duration filter used for radar events.
  if ((chan->ic_flags & IEEE80211_CHAN_108G) == IEEE80211_CHAN_108G) {
    if (!(dfs->dfs_proc_phyerr & DFS_AR_EN)) {
      DFS_DPRINTK(dfs, DFS_DEBUG_FILTER, "%s: DFS_AR_EN not enabled\n", __func__);
      return;
    }
    dfs_event* ev = dfs_event_list_pop(&dfs->dfs_eventq);
    // The empty check above reserves nothing, so the pop can still fail and has to be tested.
    if (ev == nullptr) {
      DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: no more events space left\n", __func__);
      return;
    }
    ev->re_rssi = e.rssi;
    ev->re_dur = e.dur;
    ev->re_full_ts = e.fulltsf;
    ev->re_ts = e.rs_tstamp;
    ev->re_chanindex = static_cast<UCHAR>(dfs->dfs_curchan_radindex);
    ev->re_flags = dfs_event_flags(e);
    dfs_event_list_push(&dfs->dfs_arq, ev);
  } else if (dfs_chan_needs_radar(chan)) {
    if (!(dfs->dfs_proc_phyerr & DFS_RADAR_EN)) {
      DFS_DPRINTK(dfs, DFS_DEBUG_THRESH, "%s: DFS_RADAR_EN not enabled\n", __func__);
      return;
    }
    // Without Sivo, a weak or an overlong pulse is discarded. With Sivo, a weak pulse survives if
    // its duration is at most 4: below the RSSI limit, duration 4 is kept and duration 5 dropped.
    if (!(caps & DFS_CAP_SIVO)) {
      if (e.rssi < dfs->dfs_rinfo.rn_minrssithresh || e.dur > dfs->dfs_rinfo.rn_maxpulsedur) {
        dfs->ath_dfs_stats.rssi_discards++;
        return;
      }
    } else if ((e.rssi < dfs->dfs_rinfo.rn_minrssithresh && e.dur > 4) || e.dur > dfs->dfs_rinfo.rn_maxpulsedur) {
      dfs->ath_dfs_stats.rssi_discards++;
      DFS_DPRINTK(dfs, DFS_DEBUG_DECISION,
                  "Extension channel pulse is discarded: dur=%d, maxpulsedur=%d, rssi=%d, minrssi=%d\n", e.dur,
                  dfs->dfs_rinfo.rn_maxpulsedur, e.rssi, dfs->dfs_rinfo.rn_minrssithresh);
      return;
    }
    dfs_event* ev = dfs_event_list_pop(&dfs->dfs_eventq);
    if (ev == nullptr) {
      DFS_DPRINTK(dfs, DFS_DEBUG_INIT, "%s: no more events space left\n", __func__);
      return;
    }
    // Both counters move only after an event was obtained, so they count queued pulses and not
    // reports.
    dfs->dfs_phyerr_queued_count++;
    dfs->dfs_phyerr_w53_counter++;
    ev->re_dur = e.dur;
    ev->re_full_ts = e.fulltsf;
    ev->re_ts = e.rs_tstamp;
    ev->re_rssi = e.rssi;
    ev->re_flags = dfs_event_flags(e);
    // Any pulse without the primary flag is charged to the extension channel. An invalid extension
    // index is only logged; the event is still queued with that index, cut to eight bits.
    if (e.flags & DFS_PE_PRI) {
      ev->re_chanindex = static_cast<UCHAR>(dfs->dfs_curchan_radindex);
    } else {
      if (dfs->dfs_extchan_radindex == DFS_INVALID_CHANINDEX) {
        DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s - phyerr on ext channel\n", __func__);
      }
      ev->re_chanindex = static_cast<UCHAR>(dfs->dfs_extchan_radindex);
      DFS_DPRINTK(dfs, DFS_DEBUG_PHYERR, "%s New extension channel event is added to queue\n", __func__);
    }
    dfs_event_list_push(&dfs->dfs_radarq, ev);
    // Raised after the push, so a changed count means that the event has already been put on the
    // queue.
    InterlockedIncrement(&dfs->dfs_event_seq);
  }

  // Both queues are checked whatever this report added, so events left from earlier calls are
  // picked up too. A channel that is neither 108G nor needs radar detection arrives here with
  // nothing queued.
  if (!dfs_event_list_empty(&dfs->dfs_arq)) dfs_process_ar_event(dfs, chan);
  if (!dfs_event_list_empty(&dfs->dfs_radarq)) dfs_schedule_radar_task(dfs);
}
