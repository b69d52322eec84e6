// Recording stand-ins of the services the node table, join and key code call that later parts of 802.11
// management provide (deauthentication requests, node-leave reports, bss-node-freed notices, template rebuilds,
// short slot, the scan entry); the element parsers and frame senders are the real ones.
#pragma once

#include <string>
#include <vector>

#include "umac/core/node.h"
#include "umac/mgmt/scan_entry.h"

namespace core80211_test {

struct MgmtCall {
  std::string what;
  ieee80211_node* ni;
  ieee80211_vap* vap;
  UCHAR mac[6];
  ULONG value;
};

// Calls in order since the last Clear; the tests read and clear them.
std::vector<MgmtCall>& MgmtCalls();
inline void ClearMgmtCalls() { MgmtCalls().clear(); }
int CountMgmt(const std::string& what);

void Record(const char* what, ieee80211_node* ni, ieee80211_vap* vap, const UCHAR* mac, ULONG value);

}  // namespace core80211_test

// A scan entry as 802.11 management keeps it, with the elements the join reads.
struct ieee80211_scan_entry {
  ieee80211_channel* chan = nullptr;
  std::vector<UCHAR> ssid;
  UCHAR bssid[6] = {};
  USHORT capinfo = 0;
  UCHAR erp = 0;
  USHORT intval = 100;
  ULONGLONG tsf = 0;
  std::vector<UCHAR> ies[IEEE80211_SE_KIND_COUNT];
  int rsn_parse_result = 0;  // what the RSN parser answers
};
