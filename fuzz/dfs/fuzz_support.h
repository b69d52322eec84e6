// The radio the radar fuzz targets share: three 5-GHz DFS channels (5260, 5280, 5300 MHz) found by frequency, an
// access-point vap on the middle one and the offload slots radar detection calls, in a driver world that lives as
// long as the process.
#pragma once

#include <cstdint>

#include "dfs/dfs.h"
#include "platform/kernel/sim_control.h"
#include "tests/dfs/dfs_radio_world.h"

namespace dfsfuzz {

constexpr ULONG kDfsChanFlags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20 | IEEE80211_CHAN_DFS;

struct Radio {
  ieee80211_radio* ic = nullptr;
  ieee80211_channel chans[3]{};
  ieee80211_channel extra{};  // one more channel a target may set up (found by its frequency too)
  ieee80211_vap vap{};

  static Radio& Get() {
    static Radio* radio = new Radio();  // lives as long as the process
    return *radio;
  }

 private:
  Radio() {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    auto* world = new dfs_test::DfsRadioWorld();
    if (!world->ok()) __builtin_trap();
    ic = world->radio();
    const int freqs[3] = {5260, 5280, 5300};
    for (int i = 0; i < 3; i++) {
      chans[i].ic_freq = static_cast<USHORT>(freqs[i]);
      chans[i].ic_ieee = static_cast<UCHAR>((freqs[i] - 5000) / 5);
      chans[i].ic_flags = kDfsChanFlags;
    }
    world->SetApVap(&vap, &chans[1]);
    ic->ic_dfs_enable = dfs_test::DfsRadioWorld::FastClockEnableSlot;
    ic->ic_find_channel = [](ieee80211_radio*, ULONG freq, ULONG) -> ieee80211_channel* {
      Radio& r = Get();
      for (auto& c : r.chans) {
        if (c.ic_freq == freq) return &c;
      }
      return r.extra.ic_freq == freq ? &r.extra : nullptr;
    };
    ic->ic_ieee2mhz = [](ULONG chan, ULONG) -> ULONG { return 5000 + 5 * chan; };
    ic->ic_get_ext_busy = [](ieee80211_radio*) { return 45; };
  }
};

}  // namespace dfsfuzz
