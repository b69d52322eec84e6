// Radar reports from the chip through intake and classification.
// Input: byte 0 selects the decoder (bits 0-1: TLV, Tamrin, Sivo, Ivo), the domain (bits 2-3), a 40-MHz channel
// with the extension above (bit 4) or below (bit 5), every trace message (bit 6); bytes 1-2 RSSI and extension RSSI; bytes 3-6 the 32-bit
// stamp; bytes 7-8 a 16-bit step of the 64-bit TSF; the rest is the report.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "dfs/dfs.h"
#include "fuzz/fuzz_support.h"
#include "platform/kernel/sim_control.h"
#include "tests/dfs/dfs_radio_world.h"

namespace {

dfs_test::DfsRadioWorld* g_world;
ieee80211_radio* g_ic;
ieee80211_channel g_chans[3];
ieee80211_vap g_vap;
ULONGLONG g_tsf = 1000000;

ieee80211_channel* FindChannel(ieee80211_radio*, ULONG freq, ULONG) {
  for (auto& c : g_chans) {
    if (c.ic_freq == freq) return &c;
  }
  return nullptr;
}

constexpr ULONG kChanFlags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20 | IEEE80211_CHAN_DFS;

void Setup() {
  vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
  g_world = new dfs_test::DfsRadioWorld();  // lives as long as the process
  if (!g_world->ok()) __builtin_trap();
  g_ic = g_world->radio();
  const int freqs[3] = {5260, 5280, 5300};
  for (int i = 0; i < 3; i++) {
    g_chans[i] = {};
    g_chans[i].ic_freq = static_cast<USHORT>(freqs[i]);
    g_chans[i].ic_ieee = static_cast<UCHAR>((freqs[i] - 5000) / 5);
    g_chans[i].ic_flags = kChanFlags;
  }
  g_ic->ic_opmode = IEEE80211_M_HOSTAP;
  g_ic->ic_curchan = &g_chans[1];
  g_ic->ic_vap_list.tqh_first = &g_vap;
  g_ic->ic_vap_list.tqh_last = &g_vap.iv_next;
  g_vap = {};
  g_vap.iv_ic = g_ic;
  g_vap.iv_opmode = IEEE80211_M_HOSTAP;
  g_vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
  g_vap.iv_bsschan = &g_chans[1];
  g_ic->ic_dfs_enable = dfs_test::DfsRadioWorld::FastClockEnableSlot;
  g_ic->ic_find_channel = FindChannel;
  g_ic->ic_ieee2mhz = [](ULONG chan, ULONG) -> ULONG { return 5000 + 5 * chan; };
  g_ic->ic_get_ext_busy = [](ieee80211_radio*) { return 45; };
  if (dfs_attach(g_ic) != 0) __builtin_trap();
  // The fuzzer runs the classification itself; NOL entries would pile up with timers that never fire.
  InterlockedOr(&g_ic->ic_dfs->dfs_radar_task_pending, 1);
  g_ic->ic_dfs->dfs_rinfo_rn_use_nol = 0;
  // Enabled once here, so the long-pulse state that each later enable replaces exists before the first input.
  dfs_radar_info info;
  dfs_seam_build_radar_info(DFS_DOMAIN_FCC, &info);
  dfs_radar_enable(g_ic, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  vkfuzz::Input input;
  if (size < 9) return 0;
  const uint8_t sel = data[0];
  static const ULONG caps[4] = {DFS_CAP_TLV, DFS_CAP_TAMRIN | DFS_CAP_SIVO, DFS_CAP_SIVO, 0};
  cvn_dfs* dfs = g_ic->ic_dfs;
  dfs->dfs_caps[0] = caps[sel & 3];
  dfs->dfs_debug_mask = (sel & 0x40) ? 0x7FF00u : 0;
  ieee80211_channel* cur = &g_chans[1];
  cur->ic_flags = kChanFlags;
  if (sel & 0x10) cur->ic_flags |= IEEE80211_CHAN_HT40PLUS;
  if (sel & 0x20) cur->ic_flags |= IEEE80211_CHAN_HT40MINUS;
  for (auto& c : g_chans) c.ic_extflags = 0;
  const ULONG domain = (sel >> 2) & 3;
  if (domain != dfs->dfsdomain || (sel & 0x30) != 0) {
    dfs_radar_info info;
    dfs_seam_build_radar_info(domain, &info);
    dfs_radar_enable(g_ic, &info);
  }
  uint32_t tstamp;
  std::memcpy(&tstamp, data + 3, 4);
  g_tsf += static_cast<uint16_t>(data[7] | (data[8] << 8));
  // The report gets a buffer of exactly its own length, so any read past it is caught.
  const size_t len = size - 9 > 0xFFFF ? 0xFFFF : size - 9;
  uint8_t* report = new uint8_t[len ? len : 1];
  std::memcpy(report, data + 9, len);
  dfs_process_phyerr(g_ic, len ? report : nullptr, static_cast<USHORT>(len), data[1], data[2], tstamp, g_tsf);
  delete[] report;
  dfs_process_radarevent(dfs, cur);
  return 0;
}
