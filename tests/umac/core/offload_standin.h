// A recording stand-in of offload control for the tests of the radio, channel and vap code. It builds a radio the
// way offload control will: the record zeroed, the two spin locks initialised, the operation slots at their
// defaults and filled (vap create allocating the vap with an offload part behind it, scanner and resource-manager
// create), and a synthetic channel table: 2.4 GHz channels 1 to 14 (11B, 11G, HT20, HT40) and 5 GHz channels 36
// to 165 (11A, HT20, HT40, VHT20, VHT40, VHT80, radar detection on 52 to 144). Every slot call is recorded.
#pragma once

#include <string>
#include <vector>

#include "umac/core/channel.h"
#include "umac/core/vap.h"

namespace core80211_test {

// The vap block offload control allocates: the 802.11 part first, its own part behind it.
struct standin_vap {
  ieee80211_vap vap;
  ULONG vdev_id;
};

class OffloadStandin {
 public:
  OffloadStandin();
  ~OffloadStandin();
  OffloadStandin(const OffloadStandin&) = delete;
  OffloadStandin& operator=(const OffloadStandin&) = delete;

  ieee80211_radio* radio() { return ic_; }
  NIC_DEV* osdev() { return &dev_; }

  // Synthetic tables. The full table is loaded by the constructor.
  void LoadFullTable();
  void LoadTable(const std::vector<ieee80211_channel>& chans);
  ieee80211_channel* Find(ULONG ieee, ULONG flags);  // first entry of the number holding all of flags

  // Slot calls in order ("scanner_create", "resmgr_create", "scan_start", "vap_create:<opmode>", ...).
  std::vector<std::string> calls;
  void ClearCalls() { calls.clear(); }
  bool fail_vap_create = false;
  ULONG live_vaps = 0;
  ULONG outstanding_allocations() const;

  static OffloadStandin* current;

 private:
  NIC_DEV dev_{};
  yvs_amem_instance* amem_ = nullptr;
  ieee80211_radio* ic_ = nullptr;
};

// Vaps the stand-in allocated and has not freed yet; the stand-in deletes and detaches them when it goes, as the
// vap state machine would.
extern std::vector<ieee80211_vap*> g_standin_vaps;

// A 20-MHz or wider channel entry.
ieee80211_channel Chan(ULONG ieee, ULONG flags, UCHAR vht_center = 0);

}  // namespace core80211_test
