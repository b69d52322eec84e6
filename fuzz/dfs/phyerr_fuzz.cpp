// Trains of radar reports from the chip through intake and classification: enough pulses reach the delay lines
// for the PRI, fixed-pattern, staggered and long-pulse checks, and on a 2.4-GHz turbo channel the aggregate-radar
// statistics.
// Input: byte 0 selects the decoder (bits 0-1: TLV, Tamrin, Sivo, Ivo), the domain (bits 2-3), a 40-MHz channel
// with the extension above (bit 4) or below (bit 5), every trace message (bit 6), a 2.4-GHz turbo channel with
// aggregate radar instead of a 5-GHz one (bit 7). Then reports, each: u16 length, RSSI, extension RSSI, u32
// stamp, u32 step of the 64-bit TSF in microseconds (all little-endian), then the report itself.
#include <cstring>

#include "fuzz/dfs/fuzz_support.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_dfs.h"

namespace phyerr_fuzz {

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

}  // namespace phyerr_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace phyerr_fuzz;
  dfsfuzz::Radio& r = dfsfuzz::Radio::Get();
  static bool attached = false;
  if (!attached) {
    r.extra.ic_freq = 2437;  // 2.4-GHz turbo: aggregate radar only
    r.extra.ic_ieee = 6;
    r.extra.ic_flags = IEEE80211_CHAN_108G;
    if (dfs_attach(r.ic) != 0) __builtin_trap();
    // The fuzzer runs the classification itself; NOL entries would pile up with timers that never fire.
    InterlockedOr(&r.ic->ic_dfs->dfs_radar_task_pending, 1);
    r.ic->ic_dfs->dfs_rinfo_rn_use_nol = 0;
    // Enabled once here, so the long-pulse state that each input's enable replaces exists before the first input.
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &info);
    dfs_radar_enable(r.ic, &info);
    attached = true;
  }
  vkfuzz::Input input;
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  static const ULONG caps[4] = {DFS_CAP_TLV, DFS_CAP_TAMRIN | DFS_CAP_SIVO, DFS_CAP_SIVO, 0};
  cvn_dfs* dfs = r.ic->ic_dfs;
  dfs->dfs_caps[0] = caps[sel & 3];
  dfs->dfs_debug_mask = (sel & 0x40) ? 0x7FF00u : 0;
  // Every input starts from fresh detection state: its train alone decides.
  ieee80211_channel* cur = (sel & 0x80) ? &r.extra : &r.chans[1];
  r.chans[1].ic_flags = dfsfuzz::kDfsChanFlags;
  if (sel & 0x10) r.chans[1].ic_flags |= IEEE80211_CHAN_HT40PLUS;
  if (sel & 0x20) r.chans[1].ic_flags |= IEEE80211_CHAN_HT40MINUS;
  for (auto& c : r.chans) c.ic_extflags = 0;
  r.extra.ic_extflags = 0;
  r.ic->ic_curchan = cur;
  r.vap.iv_bsschan = cur;
  dfs_radar_info info;
  ol_if_dfs_build_radar_info((sel >> 2) & 3, &info);
  dfs_radar_enable(r.ic, &info);
  dfs_reset_radarq(dfs);
  dfs_reset_alldelaylines(dfs);
  dfs_reset_ar(dfs);
  dfs_reset_arq(dfs);
  dfs->dfs_rinfo.rn_lastfull_ts = 0;
  if (sel & 0x80) {
    InterlockedOr(&dfs->dfs_proc_phyerr, static_cast<LONG>(DFS_AR_EN));
  } else {
    InterlockedAnd(&dfs->dfs_proc_phyerr, ~static_cast<LONG>(DFS_AR_EN));
  }
  ULONGLONG tsf = 1000000;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left >= 12) {
    size_t len = p[0] | (p[1] << 8);
    const UCHAR rssi = p[2], ext_rssi = p[3];
    const uint32_t tstamp = Le32(p + 4);
    tsf += Le32(p + 8);
    p += 12;
    left -= 12;
    if (len > left) len = left;
    // The report gets a buffer of exactly its own length, so any read past it is caught.
    uint8_t* report = new uint8_t[len ? len : 1];
    std::memcpy(report, p, len);
    dfs_process_phyerr(r.ic, len ? report : nullptr, static_cast<USHORT>(len), rssi, ext_rssi, tstamp, tsf);
    delete[] report;
    // The radar task, which runs as soon as reports are queued.
    dfs_process_radarevent(dfs, cur);
    p += len;
    left -= len;
  }
  return 0;
}
