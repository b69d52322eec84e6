// The station's scan results: the BSS list the platform reads (its age limit, signal and record layout), how old a
// result may be for each kind of use (on the simulated clock, against the scanner's record of its scans), and the
// candidate list built from the vap's candidate scan table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "offload/ol_scanner.h"
#include "platform/kernel/sim_control.h"
#include "core/adapter.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/rsn.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_table.h"

namespace {

using vk::ports_test::AddPort;
using vk::ports_test::Logged;
using vk::ports_test::RemovePort;

constexpr ULONG kNone = ~0u;  // no such scan recorded

class StaBssList : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    PreallocateAddresses();
    port_ = AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    // An open network is wanted: the test's access points match it.
    const ULONG open = IEEE80211_AUTH_OPEN, none = IEEE80211_CIPHER_NONE;
    ASSERT_EQ(wlan_set_authmodes(port_->Vap, &open, 1), STATUS_SUCCESS);
    ASSERT_EQ(wlan_set_ucast_ciphers(port_->Vap, &none, 1), STATUS_SUCCESS);
    // Up-time 0 means "never" to the scanner: start well after boot.
    vk::kernel::AdvanceMs(200000);
  }
  void TearDown() override {
    StaFreeCandidateAPList(port_);
    for (ieee80211_scan_entry* e : entries_) wlan_scan_entry_remove_reference(e);
    SetScans(kNone, kNone);
    RemovePort(Adapter(), port_);
    OpenedAdapter::TearDown();
  }
  ULONGLONG NowMs() { return vk::kernel::Now100ns() / 10000; }
  // The scanner's record: the last scan started `current` ms ago and the last full scan `full` ms ago.
  void SetScans(ULONG current, ULONG full) {
    auto* scanner = (ol_scanner*)port_->Vap->iv_ic->ic_scanner;
    scanner->last_scan_time = current == kNone ? 0 : NowMs() - current;
    scanner->last_full_scan_time = full == kNone ? 0 : NowMs() - full;
  }
  // A beacon heard now from an open access point, put into the vap's candidate scan table.
  ieee80211_scan_entry* Ap(UCHAR last) {
    static const UCHAR kBody[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00,  // timestamp, interval, capability
                                  0, 4, 'v', 'k', '-', 'b', 1, 1, 0x82};       // SSID, rates
    const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0C, last};
    ieee80211_scan_entry* e = ieee80211_add_scan_entry_from_ies(port_->Vap, bssid, kBody, sizeof(kBody),
                                                                IEEE80211_SCAN_SUBTYPE_BEACON, 40,
                                                                &port_->Scn->ic_channels[5]);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) entries_.push_back(e);
    return e;
  }
  // A beacon heard now on the current channel with `rssi` above the noise floor, in the vap's own scan table.
  void Heard(UCHAR last, LONG rssi) {
    vk::ports_test::HearBeacon(port_->Vap, last, kBeaconBody, sizeof(kBeaconBody), rssi);
  }
  // The BSS list read into a buffer of `length` bytes: status, and each record's (signal, quality, PHY id,
  // element length) by its BSSID's last byte.
  struct Record {
    LONG rssi;
    ULONG quality, phy, elements;
    bool operator==(const Record&) const = default;
  };
  NDIS_STATUS BssList(ULONG length, std::map<UCHAR, Record>* out, ULONG* total) {
    std::vector<UCHAR> buf(length);
    const NDIS_STATUS status = Sta11EnumerateBSSList(port_, buf.data(), length);
    ULONG written;
    std::memcpy(&written, buf.data() + 4, 4);
    std::memcpy(total, buf.data() + 8, 4);
    out->clear();
    for (ULONG at = 12; at + 64 <= 12 + written;) {
      Record r;
      std::memcpy(&r.phy, buf.data() + at, 4);
      std::memcpy(&r.rssi, buf.data() + at + 28, 4);
      std::memcpy(&r.quality, buf.data() + at + 32, 4);
      std::memcpy(&r.elements, buf.data() + at + 60, 4);
      (*out)[buf[at + 16 + 5]] = r;
      at += 64 + r.elements;
    }
    return status;
  }
  static constexpr UCHAR kBeaconBody[] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00,  // timestamp, interval, capability
                                          0, 4, 'v', 'k', '-', 'd', 1, 1, 0x82};       // SSID, rates
  std::vector<ieee80211_scan_entry*> CandidateList() {
    std::vector<ieee80211_scan_entry*> got;
    for (ULONG i = 0; i < wlan_candidate_list_count(port_->Vap); i++)
      got.push_back(wlan_candidate_list_get(port_->Vap, i));
    return got;
  }
  PMP_PORT port_ = nullptr;
  std::vector<ieee80211_scan_entry*> entries_;
};

// Results stay listed for a minute beyond the last full scan; the station's signal offset counts in the signal and
// its quality; a buffer beyond 64 KiB lists them as any other.
TEST_F(StaBssList, TheBssListAgesFromTheLastFullScanAndCarriesTheStationsSignalOffset) {
  const ULONG phy = Mp11PhyModeToPhyId(Adapter(), ieee80211_chan2mode(port_->Vap->iv_ic->ic_curchan));
  const ULONG elements = sizeof(kBeaconBody) - 12;
  StaFromPort(port_)->rssiAdjust = 5;
  Heard(0x01, 30);  // 30 + 5 - 95 dBm; 35 dB above the floor is quality 2 x (35 + 5)
  Heard(0x02, 88);  // clamped to -10
  std::map<UCHAR, Record> got;
  ULONG total = 0;
  EXPECT_EQ(BssList(70000, &got, &total), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(got, (std::map<UCHAR, Record>{{1, {-60, 80u, phy, elements}},
                                          {2, {-10, 100u, phy, elements}}}));
  EXPECT_EQ(total, 2 * (64 + elements));

  vk::kernel::AdvanceMs(90000);
  SetScans(kNone, kNone);  // no full scan: a minute
  EXPECT_EQ(BssList(4096, &got, &total), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(total, 0u);
  SetScans(kNone, 40000);  // a full scan 40 s ago: 100 s
  EXPECT_EQ(BssList(4096, &got, &total), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(got.size(), 2u);
  // A buffer holding only its header: nothing written, the total needed, and the overflow status.
  EXPECT_EQ(BssList(12, &got, &total), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(total, 2 * (64 + elements));
}

TEST_F(StaBssList, MaximumAgeOfEachKindOfScanResults) {
  struct Case {
    ULONG type;
    ULONG current_ago;  // ms since the last scan started
    ULONG full_ago;     // ms since the last full scan started
    ULONG want;
  };
  const Case cases[] = {
      // The scan running now: young enough only while it is recent.
      {STA_SCAN_RESULTS_CURRENT, kNone, kNone, 0},
      {STA_SCAN_RESULTS_CURRENT, 5000, kNone, 6000},
      {STA_SCAN_RESULTS_CURRENT, 75000, kNone, 76000},
      {STA_SCAN_RESULTS_CURRENT, 75001, kNone, 0},
      // The last full scan: capped at 75 s.
      {STA_SCAN_RESULTS_LAST_FULL, 1000, kNone, 0},
      {STA_SCAN_RESULTS_LAST_FULL, kNone, 5000, 6000},
      {STA_SCAN_RESULTS_LAST_FULL, kNone, 90000, 76000},
      // Any recent scan: 75 s beyond the last full scan.
      {STA_SCAN_RESULTS_RECENT, kNone, kNone, 76000},
      {STA_SCAN_RESULTS_RECENT, kNone, 5000, 81000},
      {STA_SCAN_RESULTS_RECENT, kNone, 150000, 226000},
      // Anything heard.
      {STA_SCAN_RESULTS_ANY, kNone, kNone, 751000},
      {STA_SCAN_RESULTS_ANY, 5000, 5000, 751000},
      {4, 5000, 5000, 0},
  };
  for (const Case& c : cases) {
    SetScans(c.current_ago, c.full_ago);
    EXPECT_EQ(StaMaximumScanEntryAge(port_, c.type), c.want)
        << "type " << c.type << " current " << c.current_ago << " full " << c.full_ago;
  }
  EXPECT_TRUE(Logged(peer_, "InvalidScanResultType 4"));
}

TEST_F(StaBssList, CandidatesAreTheEntriesYoungEnoughForTheAskedResults) {
  ieee80211_scan_entry* old_ap = Ap(0x01);
  vk::kernel::AdvanceMs(20000);
  ieee80211_scan_entry* young_ap = Ap(0x02);
  vk::kernel::AdvanceMs(5000);
  SetScans(2000, 15000);  // the old entry was heard before the last full scan, the young one during it

  // The last full scan's results: 16 s at most.
  ASSERT_EQ(StaGetCandidateAPList(port_, FALSE, STA_SCAN_RESULTS_LAST_FULL), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CandidateList(), std::vector<ieee80211_scan_entry*>{young_ap});

  // A connection takes any result: both, rebuilt (the first list's references were dropped).
  ASSERT_EQ(StaGetCandidateAPList(port_, FALSE, STA_SCAN_RESULTS_ANY), NDIS_STATUS_SUCCESS);
  const auto both = CandidateList();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), old_ap), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), young_ap), both.end());

  // The results of the running scan: none heard since it started.
  EXPECT_EQ(StaGetCandidateAPList(port_, FALSE, STA_SCAN_RESULTS_CURRENT), NDIS_STATUS_FAILURE);
  EXPECT_EQ(wlan_candidate_list_count(port_->Vap), 0u);
}

TEST_F(StaBssList, AnEmptyScanTableGivesNoCandidate) {
  EXPECT_EQ(StaGetCandidateAPList(port_, TRUE, STA_SCAN_RESULTS_ANY), NDIS_STATUS_FAILURE);
  EXPECT_EQ(NDIS_STATUS_FAILURE, (NDIS_STATUS)0xC0000001L);
  EXPECT_TRUE(Logged(peer_, "[ERROR] WDI StaGetCandidateAPList:"));
}

}  // namespace
