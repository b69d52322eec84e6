// The management world (radio with its node table and channel table, vap, bss node and peer) for the fuzz
// targets, configured from the first input byte.
#pragma once

#include <cstring>
#include <memory>

#include "core/adapter.h"
#include "core/os_services.h"
#include "fuzz/driver_globals.h"
#include "tests/umac/mgmt/mgmt_world.h"
#include "umac/mgmt/ieee80211_ie.h"

namespace mgmtfuzz {

// The least an object that lives on an OS device needs (the U11 protocol: memory, a state machine whose queue runs
// from a timer, timers): one adapter on the adapter list with its work-item and deferred-call threads, made once per
// process and never taken down.
inline NDIS_HANDLE OsDeviceHandle() {
  static NDIS_HANDLE handle = [] {
    static UCHAR storage;
    vkfuzz::DriverGlobalsOnce();
    auto* adapter = static_cast<PADAPTER>(std::calloc(1, sizeof(ADAPTER)));
    adapter->MiniportAdapterHandle = &storage;
    MpAdapterListAdd(adapter);
    if (MpWorkItemThreadStart(adapter) != STATUS_SUCCESS || MpDeferThreadStart(adapter) != STATUS_SUCCESS)
      __builtin_trap();
    return (NDIS_HANDLE)&storage;
  }();
  return handle;
}

struct World : mgmt_test::MgmtWorld {
  explicit World(UCHAR cfg) : World(cfg, NDIS_HANDLE{nullptr}) {}
  // A world whose radio lives on the process's OS device (OsDeviceHandle()).
  struct WithOsDevice {};
  World(UCHAR cfg, WithOsDevice) : World(cfg, OsDeviceHandle()) {}

 private:
  World(UCHAR cfg, NDIS_HANDLE handle) {
    Start(handle);
    vap.iv_debug = 0;
    chan.ic_ieee = (cfg & 1) ? 36 : 6;
    chan.ic_flags = (cfg & 1) ? (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80 | IEEE80211_CHAN_HT40PLUS)
                              : (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS);
    ic.ic_tx_chainmask = (UCHAR)((2u << ((cfg >> 1) & 3)) - 1);  // 1 to 4 chains
    ic.ic_rx_chainmask = (UCHAR)((2u << ((cfg >> 3) & 3)) - 1);
    ic.ic_ht40_2g_allowed = ic.ic_ht40_5g_allowed = 1;
    ic.ic_sgi_enable = 3;
    ic.ic_phymode_caps = 0x1FFFFFFu;
    vap.iv_opmode = (cfg & 0x20) ? IEEE80211_M_HOSTAP : IEEE80211_M_STA;
    vap.iv_obss_on = (cfg >> 6) & 1;
    vap.iv_rx_stbc = vap.iv_tx_stbc = vap.iv_sgi80 = (cfg >> 7) & 1;
    peer.ni_nss = 1;
    LoadChannels();
  }

 public:
  // A world whose vap has the given operating mode whatever the configuration byte says.
  World(UCHAR cfg, ULONG opmode) : World(cfg) { vap.iv_opmode = opmode; }
  ~World() { Stop(); }

  // 2.4-GHz channels 1 to 14 and eight 5-GHz channels in the modes a switch announcement can ask for.
  void LoadChannels() {
    ULONG n = 0;
    auto add = [&](UCHAR ieee, ULONG flags) {
      ieee80211_channel& c = ic.ic_channels[n++];
      c = ieee80211_channel{};
      c.ic_ieee = ieee;
      c.ic_flags = flags;
      c.ic_freq = (USHORT)((flags & IEEE80211_CHAN_2GHZ) ? (ieee == 14 ? 2484 : 2407 + 5 * ieee) : 5000 + 5 * ieee);
    };
    for (UCHAR i = 1; i <= 14; ++i) {
      const ULONG g = IEEE80211_CHAN_2GHZ;
      for (ULONG f : {IEEE80211_CHAN_CCK, IEEE80211_CHAN_OFDM, IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20,
                      IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS, IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40MINUS})
        add(i, g | f);
    }
    for (UCHAR i : {36, 40, 44, 48, 149, 153, 157, 161}) {
      const ULONG a = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
      for (ULONG f : {0u, IEEE80211_CHAN_HT20, IEEE80211_CHAN_HT40PLUS, IEEE80211_CHAN_HT40MINUS, IEEE80211_CHAN_VHT20,
                      IEEE80211_CHAN_VHT40PLUS, IEEE80211_CHAN_VHT40MINUS, IEEE80211_CHAN_VHT80})
        add(i, a | f);
    }
    ic.ic_channel_count = n;
  }
};

}  // namespace mgmtfuzz
