/*
 * Stands in for the management layer by noting notifications in one shared list and answering scan
 * entry queries from fields a test filled in. Deauthentication requests, node departures, freed
 * bss nodes and spectrum updates go through Record in call order. Nothing is sent and no node
 * changes, so a test does any follow-up itself.
 */
#include "tests/umac/core/mgmt_standin.h"

#include <cstring>
#include <mutex>

#include "umac/core/crypto.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/vap_state.h"

namespace core80211_test {

namespace {
// Covers only the append in Record; CountMgmt and direct users of MgmtCalls read without it, so
// read once no other thread can record.
std::mutex g_lock;
}  // namespace

// The address is copied, since the caller's buffer may be gone when a test looks; a null one
// leaves zeros. The node and vap pointers take no reference.
void Record(const char* what, ieee80211_node* ni, ieee80211_vap* vap, const UCHAR* mac, ULONG value) {
  MgmtCall c{what, ni, vap, {}, value};
  if (mac != nullptr) std::memcpy(c.mac, mac, 6);
  std::lock_guard<std::mutex> g(g_lock);
  MgmtCalls().push_back(c);
}

std::vector<MgmtCall>& MgmtCalls() {
  static std::vector<MgmtCall> calls;
  return calls;
}

int CountMgmt(const std::string& what) {
  int n = 0;
  for (const auto& c : MgmtCalls()) n += c.what == what;
  return n;
}

}  // namespace core80211_test

using core80211_test::Record;

int wlan_mlme_deauth_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason) {
  Record("deauth", nullptr, vap, mac, reason);
  return 0;
}
void ieee80211_mlme_node_leave(ieee80211_node* ni) { Record("node_leave", ni, ni->ni_vap, ni->ni_macaddr, 0); }
void ieee80211_vap_bss_node_freed(ieee80211_vap* vap) { Record("bss_freed", nullptr, vap, nullptr, 0); }

// The ssid and element vectors get their own storage, while chan still points to the same channel.
ieee80211_scan_entry* ieee80211_copy_scan_entry(ieee80211_vap*, ieee80211_scan_entry* entry) {
  return entry != nullptr ? new ieee80211_scan_entry(*entry) : nullptr;
}
void ieee80211_free_scan_entry_copy(ieee80211_vap*, ieee80211_scan_entry* copy) { delete copy; }
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_scan_entry* se) { return se->chan; }
ULONG ieee80211_scan_entry_copy_ssid(ieee80211_scan_entry* se, UCHAR* buf) {
  std::memcpy(buf, se->ssid.data(), se->ssid.size() <= 32 ? se->ssid.size() : 32);
  return (ULONG)se->ssid.size();
}
void wlan_scan_entry_copy_bssid(ieee80211_scan_entry* se, UCHAR* bssid) { std::memcpy(bssid, se->bssid, 6); }
const UCHAR* wlan_scan_entry_macaddr(ieee80211_scan_entry* se) { return se->bssid; }
USHORT wlan_scan_entry_capinfo(ieee80211_scan_entry* se) { return se->capinfo; }
UCHAR wlan_scan_entry_erpinfo(ieee80211_scan_entry* se) { return se->erp; }
USHORT wlan_scan_entry_beacon_interval(ieee80211_scan_entry* se) { return se->intval; }
ULONGLONG wlan_scan_entry_tsf(ieee80211_scan_entry* se) { return se->tsf; }
const UCHAR* ieee80211_scan_entry_ie(ieee80211_scan_entry* se, ULONG kind) {
  return kind < IEEE80211_SE_KIND_COUNT && !se->ies[kind].empty() ? se->ies[kind].data() : nullptr;
}
// The total is two header bytes plus the body: ie[1] = 20 needs 22 bytes, and a smaller buffer
// gets nothing and 0.
ULONG ieee80211_scan_entry_copy_ie(ieee80211_scan_entry* se, ULONG kind, UCHAR* buf, ULONG size) {
  const UCHAR* ie = ieee80211_scan_entry_ie(se, kind);
  if (ie == nullptr || buf == nullptr || 2u + ie[1] > size) return 0;
  std::memcpy(buf, ie, 2u + ie[1]);
  return 2u + ie[1];
}
void ieee80211_update_spectrumrequirement(ieee80211_vap* vap) { Record("spectrum", nullptr, vap, nullptr, 0); }
