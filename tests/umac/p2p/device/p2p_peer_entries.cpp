// The scan table of the peer-lookup tests: real scan entries in a list that the vap's table walk iterates.
#include "p2p_peer_entries.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "umac/mgmt/scan_table.h"

namespace p2pdev {
namespace {

std::vector<ieee80211_scan_entry*>& Entries() {
  static std::vector<ieee80211_scan_entry*> entries;
  return entries;
}

ULONG NowMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONG)t.QuadPart;
}

// A P2P element holding only its header: the entry carried one.
const UCHAR kP2pElement[] = {0xDD, 0x04, 0x50, 0x6F, 0x9A, 0x09};

}  // namespace

ieee80211_scan_entry* PeerEntryAdd(const uint8_t* mac, const uint8_t* dev, const std::string& ssid,
                                   ieee80211_channel* chan, uint32_t age_ms) {
  auto* se = static_cast<ieee80211_scan_entry*>(calloc(1, sizeof(ieee80211_scan_entry)));
  se->se_refcount = 1;  // the table's
  memcpy(se->se_macaddr, mac, 6);
  memcpy(se->se_bssid, mac, 6);
  se->se_ssid[1] = (UCHAR)ssid.size();
  memcpy(se->se_ssid + 2, ssid.data(), ssid.size());
  se->se_chan = chan;
  se->se_p2p_device = ssid == "DIRECT-" ? 1 : 0;
  se->se_ie_list[SE_IE_P2P] = kP2pElement;
  se->se_p2p_devaddr_valid = 1;
  memcpy(se->se_p2p_devaddr, dev, 6);
  PeerEntrySetAge(se, age_ms);
  Entries().push_back(se);
  return se;
}

void PeerEntrySetAge(ieee80211_scan_entry* se, uint32_t age_ms) { se->se_timestamp = NowMs() - age_ms; }

ieee80211_scan_entry* PeerEntryAt(size_t index) { return Entries().at(index); }

void PeerEntriesClear() {
  for (ieee80211_scan_entry* se : Entries()) free(se);
  Entries().clear();
}

long PeerEntryExtraRefs() {
  long refs = 0;
  for (ieee80211_scan_entry* se : Entries()) refs += wlan_scan_entry_reference_count(se) - 1;
  return refs;
}

void PeerEntryRelease(ieee80211_scan_entry* se) { wlan_scan_entry_remove_reference(se); }

}  // namespace p2pdev

// The vap's scan-table walk and address test over these entries.
int wlan_scan_table_iterate(ieee80211_vap*, ieee80211_scan_iterate_fn fn, PVOID arg) {
  for (ieee80211_scan_entry* se : p2pdev::Entries()) {
    const int rc = fn(arg, se);
    if (rc != 0) return rc;
  }
  return 0;
}
int ieee80211_scan_entry_macaddr_equal(ieee80211_scan_entry* se, const UCHAR* mac) {
  return memcmp(se->se_macaddr, mac, 6) == 0;
}
