// The scan road: the platform's scan task on the station port runs through the port layer, the scan API and the
// offload scanner to the firmware, whose radio hops an air of access points (open, WPA2, hidden SSID, one on a
// radar channel); every frame the scan table stores comes back as a BSS-entry-list indication with its body and
// signal, and the task ends with exactly one SCAN_COMPLETE carrying its transaction id. Then the faults: a scan the
// firmware never ends, an abort in the middle, a second scan while the first still owes its completion, and a
// refusal by the scan permission.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "core/log.h"
#include "offload/ol_vap.h"
#include "offload/wmi_ids.h"
#include "wdi/adapter_indications.h"
#include "wdi/scan_requests.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/scan_table.h"
#include "sim/air/access_point.h"
#include "sim/chip/wmi_peer.h"
#include "sim/firmware/wmi_firmware.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"
#include "tests/offload/held_notification.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::AccessPoint;
using vk::air::ApConfig;
using vk::air::Channel;
using vk::host::WdiAnswer;

struct Found {
  ULONG channel = 0;
  LONG rssi = 0;
  bool beacon = false, probe = false;
  std::vector<uint8_t> body;
};

class ScanRoad : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    AddAp("vk-open", 0x01, 1, vk::air::Security::Open, false, 40);
    AddAp("vk-wpa2", 0x02, 6, vk::air::Security::Wpa2Psk, false, 50);
    AddAp("vk-hidden", 0x03, 11, vk::air::Security::Open, true, 45);
    AddAp("vk-radar", 0x04, 52, vk::air::Security::Open, false, 55);
  }
  void TearDown() override {
    aps_.clear();
    // Firmware events still on their way land before the port goes.
    peer_.world().chip().Flush();
    kernel::Settle();
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port_ != nullptr) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    WdiAdapter::TearDown();
  }
  void AddAp(const char* ssid, UCHAR last, uint8_t channel, vk::air::Security security, bool hidden, int loss) {
    ApConfig c;
    c.ssid = ssid;
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, last};
    c.channel = Channel::Of(channel);
    c.security = security;
    c.hidden = hidden;
    if (security != vk::air::Security::Open) c.passphrase = "correct horse battery";
    aps_.push_back(std::make_unique<AccessPoint>(peer_.world().air(), c));
    peer_.world().air().SetPathLoss(aps_.back().get(), peer_.world().wmi().radio(), loss);
  }
  WdiAnswer Scan(std::vector<ULONG> channels, ULONG dwell = 150, ULONG trigger = 1, UCHAR repeat = 0) {
    channels_ = std::move(channels);
    WDI_SCAN_PARAMETERS p = ScanParameters(channels_, dwell, trigger);
    if (repeat != 0) {
      p.Present |= 0x200;  // repeated until the task is aborted
      p.RepeatScan = repeat;
    }
    return wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &p);
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  // Runs the simulated clock in steps until the task's completion came (or `limit_ms` passed).
  void RunUntilComplete(ULONG limit_ms) {
    for (ULONG t = 0; t < limit_ms && Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) == 0; t += 20) {
      kernel::AdvanceMs(20);
      peer_.world().chip().Flush();
      kernel::Settle();
    }
  }
  void Run(ULONG ms) { RunWorld(ms, 20); }
  // The station's scan flags, read under its scan lock (scan events change them on the interrupt thread).
  ULONG ScanFlags() {
    PNDIS_SPIN_LOCK lock = StaScanLock(port_);
    NdisAcquireSpinLock(lock);
    const ULONG flags = *StaScanFlags(port_, nullptr);
    NdisReleaseSpinLock(lock);
    return flags;
  }
  // The platform's scan confirmations (the dot11 scan-confirm status indication) seen for `request`.
  size_t Confirms(PVOID request) {
    size_t n = 0;
    const auto all = vk::ndis::StatusIndications();
    for (size_t k = confirm_base_; k < all.size(); k++)
      n += all[k].code == (NDIS_STATUS)NDIS_STATUS_DOT11_SCAN_CONFIRM && all[k].requestId == request;
    return n;
  }
  std::optional<vk::host::WdiIndicationSeen> Completion() {
    for (const auto& i : wdi_->Indications())
      if (i.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) return i;
    return std::nullopt;
  }
  // Every BSS entry the indications carried, by BSSID (the last one seen of each).
  std::map<std::array<uint8_t, 6>, Found> Entries(ULONG transaction) {
    std::map<std::array<uint8_t, 6>, Found> out;
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      if (transaction != 0) EXPECT_EQ(i.header.TransactionId, transaction) << "the entries carry the task's id";
      WDI_BSS_LIST_PARAMETERS list{};
      EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(),
                                &vk::host::WdiPeerAllocator, &list),
                NDIS_STATUS_SUCCESS);
      for (ULONG k = 0; k < list.EntryCount; k++) {
        const WDI_BSS_ENTRY& e = list.Entries[k];
        std::array<uint8_t, 6> b;
        std::memcpy(b.data(), e.Bssid, 6);
        Found& f = out[b];
        f.channel = e.Channel.ChannelNumber;
        f.rssi = (LONG)e.Rssi;
        if (e.Beacon != nullptr) {
          f.beacon = true;
          f.body.assign(e.Beacon, e.Beacon + e.BeaconLength);
        }
        if (e.ProbeResponse != nullptr) {
          f.probe = true;
          f.body.assign(e.ProbeResponse, e.ProbeResponse + e.ProbeResponseLength);
        }
      }
      WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &vk::host::WdiPeerAllocator, &list);
    }
    return out;
  }
  static std::string SsidOf(const std::vector<uint8_t>& body) {
    for (size_t at = 12; at + 2 <= body.size(); at += 2u + body[at + 1]) {
      if (body[at] == 0 && at + 2 + body[at + 1] <= body.size())
        return std::string(body.begin() + (long)at + 2, body.begin() + (long)at + 2 + body[at + 1]);
    }
    return "?";
  }

  // A task given to the port directly (not through the platform's side): channel 11, forced.
  WDI_SCAN_PARAMETERS DirectParams() {
    direct_channels_ = {11};
    WDI_SCAN_PARAMETERS p{};
    p.Present = 0x1 | 0x8 | 0x20 | 0x40;
    p.DwellTime = p.PassiveDwellTime = 150;
    p.MaximumScanTime = 5000;
    p.Channels = direct_channels_.data();
    p.ChannelCount = 1;
    p.ScanTrigger = 1;
    return p;
  }
  // The platform's side knew of no task for the completion of one given to the port directly.
  // Resets given to the port directly: the platform's side knew of no task for their completions.
  void ForgetResetCompletions() {
    for (const std::string& p : wdi_->Problems())
      EXPECT_EQ(p, "completion DOT11_RESET_COMPLETE with no task outstanding");
    wdi_.reset();
    wdi_ = MakeWdiPeer();
  }
  void ForgetDirectTaskCompletion() {
    EXPECT_EQ(wdi_->Problems(), std::vector<std::string>{"completion SCAN_COMPLETE with no task outstanding"});
    wdi_.reset();
    wdi_ = MakeWdiPeer();
  }

  PMP_PORT port_ = nullptr;
  size_t confirm_base_ = vk::ndis::StatusIndications().size();  // the records of earlier tests
  std::vector<ULONG> channels_, direct_channels_;
  std::vector<std::unique_ptr<AccessPoint>> aps_;
};

TEST_F(ScanRoad, EveryAccessPointComesBackAndTheTaskCompletesOnce) {
  WdiAnswer task = Scan({1, 6, 11, 52});
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntilComplete(4000);
  Run(500);  // nothing more arrives after the completion
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  const auto done = Completion();
  EXPECT_EQ(done->header.TransactionId, task.header.TransactionId);
  EXPECT_EQ(done->header.Status, 0);
  auto found = Entries(task.header.TransactionId);
  ASSERT_EQ(found.size(), 4u) << "each access point, whatever its security, channel or SSID";
  const struct {
    uint8_t last;
    ULONG channel;
    const char* ssid;
  } expected[] = {{1, 1, "vk-open"}, {2, 6, "vk-wpa2"}, {3, 11, ""}, {4, 52, "vk-radar"}};
  for (const auto& x : expected) {
    SCOPED_TRACE(x.ssid);
    const Found& f = found[{0x02, 0x00, 0x00, 0x00, 0x0B, x.last}];
    EXPECT_EQ(f.channel, x.channel);
    EXPECT_TRUE(f.beacon || f.probe);
    EXPECT_GT(f.body.size(), 12u) << "the frame body from the timestamp on";
    EXPECT_LT(f.rssi, -10);
    EXPECT_GT(f.rssi, -95) << "a signal the air carried";
    if (x.ssid[0] != 0) EXPECT_EQ(SsidOf(f.body), x.ssid);
  }
  EXPECT_EQ(SsidOf(found[{0x02, 0x00, 0x00, 0x00, 0x0B, 3}].body), "") << "the hidden network's beacon names none";
  // The WPA2 network's frame carries its RSN element.
  const auto& wpa2 = found[{0x02, 0x00, 0x00, 0x00, 0x0B, 2}].body;
  bool rsn = false;
  for (size_t at = 12; at + 2 <= wpa2.size(); at += 2u + wpa2[at + 1]) rsn |= wpa2[at] == 48;
  EXPECT_TRUE(rsn);
  EXPECT_EQ(ieee80211_scan_table_count(wlan_get_scan_table(port_->Vap)), 0u) << "the end of the task flushed the table";
}

TEST_F(ScanRoad, AScanTheFirmwareNeverEndsIsCancelledAtTheWatchdogAndCompletesOnce) {
  peer_.world().wmi().StallScans(true);
  WdiAnswer task = Scan({1, 6});
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(STA_TASK_SCAN_WATCHDOG_MS - 200);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u) << "still waiting before the watchdog";
  Run(600);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
  EXPECT_EQ((ULONG)Completion()->header.Status, (ULONG)NDIS_STATUS_FAILURE) << "a cancelled scan";
  EXPECT_FALSE(peer_.world().wmi().scanning());
  Run(1000);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
}

// Another scan event being delivered (a synchronous cancel on a caller's thread, say) holds the port-free guard while
// this scan ends. No port is being freed, so the scan's own events still reach the station.
TEST_F(ScanRoad, AScanEndsWhileAnotherEventIsBeingDelivered) {
  InterlockedIncrement(&Adapter()->PortFreeGuard);
  WdiAnswer task = Scan({1, 6});
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntilComplete(4000);
  InterlockedDecrement(&Adapter()->PortFreeGuard);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.Status, 0) << "ended by the firmware, not cancelled by the watchdog";
}

TEST_F(ScanRoad, ThePortDeletedWhileItsScanRunsLeavesNothingBehind) {
  WdiAnswer task = Scan({1, 6, 11, 52}, 300);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(400);
  ASSERT_TRUE(peer_.world().wmi().scanning());
  // A platform side that lost track of its task deletes the port under the running scan.
  wdi_ = MakeWdiPeer();
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  const WdiAnswer deleted = wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
  Run(2000);
  EXPECT_EQ(deleted.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->PortList[0], nullptr);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u) << "nothing indicated for the port that is gone";
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
  for (const std::string& p : wdi_->Problems()) ADD_FAILURE() << p;
  wdi_ = MakeWdiPeer();
  port_ = nullptr;
}

// Scan events delivered on another thread while the station lets its scan state go (as its release does when the
// port is freed): each delivery finds the state whole or finds none, and the release waits for those in flight.
TEST_F(ScanRoad, ScanEventsDeliveredWhileTheStationsScanStateGoesFindItWholeOrGone) {
  WdiAnswer task = Scan({1, 6, 11, 52}, 300);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(100);
  USHORT requestor = 0;
  PULONG slot = nullptr;
  ASSERT_EQ(Sta11GetScanIdentifiers(port_, &requestor, &slot), NDIS_STATUS_SUCCESS);
  const ULONG scan_id = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  std::atomic<int> deliveries{0};
  vk::kernel::Thread deliverer([&, port = port_] {  // the port is only a key to the handlers once its state is gone
    for (int k = 0; k < 4000; k++) {
      ieee80211_scan_event ev{};
      ev.type = k % 2 ? IEEE80211_SCAN_FOREIGN_CHANNEL : IEEE80211_SCAN_HOME_CHANNEL;
      ev.requestor = requestor;
      ev.scan_id = scan_id;
      StaHandleTaskScanEvent(nullptr, &ev, port);
      Sta11NotifyScanentryUpdate(port, nullptr, 0);
      deliveries++;
    }
  });
  while (deliveries.load() < 100) std::this_thread::yield();
  StaFreeScanContext(port_);
  deliverer.join();
  EXPECT_EQ(StaScanLock(port_), nullptr);
  // The road goes on without it: the task's end finds no state to complete; the platform's side forgets the task.
  Run(2000);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u);
  wdi_ = MakeWdiPeer();
}

// Every update of an entry the running task hears goes to the platform, even when the intake replaces the entry's
// frame (here one byte longer each time) while the update is being read.
TEST_F(ScanRoad, AnEntryUpdatedWhileItsFrameIsReplacedIsStillIndicated) {
  WdiAnswer task = Scan({1, 6, 11, 52}, 300);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(100);
  static const UCHAR kBssid[6] = {0x02, 0, 0, 0, 0x0B, 0x21};
  auto body = [](size_t pad) {
    std::vector<UCHAR> b = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x01, 0x00, 0, 4, 'v', 'k', '-', 'x', 1, 1, 0x82, 221,
                            (UCHAR)pad};
    b.resize(b.size() + pad, 0xA5);
    return b;
  };
  ieee80211_channel* chan = port_->Vap->iv_ic->ic_curchan;
  const std::vector<UCHAR> first = body(0);
  ieee80211_scan_entry* entry = ieee80211_add_scan_entry_from_ies(
      port_->Vap, kBssid, first.data(), (ULONG)first.size(), IEEE80211_SCAN_SUBTYPE_BEACON, 40, chan);
  ASSERT_NE(entry, nullptr);
  peer_.world().chip().Flush();
  kernel::Settle();
  const size_t before = Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST);
  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  kernel::Thread intake([&] {
    for (size_t k = 1; !done.load() || stored.load() < 50; k++) {
      const std::vector<UCHAR> b = body(k % 200);
      ieee80211_scan_entry* again = ieee80211_add_scan_entry_from_ies(
          port_->Vap, kBssid, b.data(), (ULONG)b.size(), IEEE80211_SCAN_SUBTYPE_BEACON, 40, chan);
      if (again != nullptr) wlan_scan_entry_remove_reference(again);
      stored++;
    }
  });
  constexpr size_t kUpdates = 300;
  for (size_t k = 0; k < kUpdates; k++) Sta11NotifyScanentryUpdate(port_, entry, 0);
  done = true;
  intake.join();
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) - before, kUpdates);
  wlan_scan_entry_remove_reference(entry);
  RunUntilComplete(5000);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
}

// The platform's abort meets the station's scan state whole or not at all while it is freed and made again: it never
// takes the lock of one state and reads another (or none).
TEST_F(ScanRoad, AnAbortWhileTheStationsScanStateIsFreedAndMadeAgainFindsItWholeOrGone) {
  std::atomic<bool> done{false};
  vk::kernel::Thread aborter([&, port = port_] {
    const WDI_ABORT_TASK_PARAMETERS other{0x3, OID_WDI_TASK_SCAN, 0xABCDu};  // no task of the port has this id
    for (int k = 0; k < 20000; k++) {
      const NDIS_STATUS st = PortWdiAbortTaskScan(port, &other);
      if (st != NDIS_STATUS_SUCCESS && st != NDIS_STATUS_INVALID_PARAMETER) ADD_FAILURE() << st;
    }
    done = true;
  });
  while (!done.load()) {
    StaFreeScanContext(port_);
    ASSERT_EQ(StaInitializeScanContext(port_), NDIS_STATUS_SUCCESS);
  }
  aborter.join();
  ASSERT_NE(StaScanLock(port_), nullptr);
}

// A port is freed only once the scan event deliveries in flight have ended; meanwhile its vdev is marked so that
// later events of it are held back.
TEST_F(ScanRoad, APortsFreeWaitsForTheScanEventsBeingDelivered) {
  PADAPTER a = Adapter();
  const UCHAR vdev = ol_cvn_vap(port_->Vap)->vdev_id;
  InterlockedIncrement(&a->PortFreeGuard);  // a delivery in flight
  std::atomic<bool> deleted{false};
  vk::kernel::Thread deleter([&] {
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
    deleted = true;
  });
  auto marked = [&] { return ReadAcquire(&a->PortFreeVdevMask) == (1 << vdev); };
  for (int k = 0; k < 500 && !marked(); k++) Run(20);
  EXPECT_TRUE(marked()) << "the free marked the port's vdev";
  Run(500);
  EXPECT_FALSE(deleted.load());
  EXPECT_NE(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u) << "the port is still there";
  InterlockedDecrement(&a->PortFreeGuard);  // the delivery ends
  for (ULONG t = 0; t < 2000 && !deleted.load(); t += 20) Run(20);
  deleter.join();
  EXPECT_TRUE(deleted.load());
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
  EXPECT_EQ(ReadAcquire(&a->PortFreeGuard), 0);
  EXPECT_EQ(ReadAcquire(&a->PortFreeVdevMask), 0) << "no port being freed";
  port_ = nullptr;
}

// Two station ports whose vaps took address slots 4 and 3 (the default station, device and interface addresses hold
// 0 to 3; the second interface address is given back for the second port) and vdevs 0 and 1. The first is freed
// while a delivery in flight holds its free: the free marks its vdev, and until it is gone the firmware's scan events
// and statistics records of that vdev are dropped, while the other port's still come through.
class PortFreeGuardRoad : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    for (ULONG i = 0; i < 2; i++) {
      if (i == 1) Hw11FreeMacAddr((PNIC)Adapter()->pNic, Adapter()->InterfaceMacAddress[1]);
      ports_[i] = vk::ports_test::AddPort(Adapter(), i);
      ASSERT_NE(ports_[i], nullptr);
      vaps_[i] = ports_[i]->Vap;
      ASSERT_EQ(ol_cvn_vap(vaps_[i])->vdev_id, i);
    }
    ASSERT_NE(vaps_[0]->iv_unit, 0u) << "the slot and the vdev id differ";
  }
  void TearDown() override {
    if (remover_.joinable()) EndFree();
    if (ports_[1] != nullptr) vk::ports_test::RemovePort(Adapter(), ports_[1]);
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) { RunWorld(ms, 20); }
  // The first port's free, on another thread, waiting for a delivery that is still running; returns once the free
  // marked a vdev.
  void HoldFreeOfFirst() {
    InterlockedIncrement(&Adapter()->PortFreeGuard);
    StartFreeOfFirst();
  }
  // The first port's free, on another thread; returns once the free marked a vdev and had time to end (it must
  // still be waiting).
  void StartFreeOfFirst() {
    PADAPTER a = Adapter();
    remover_ = vk::kernel::Thread([this, a] {
      vk::ports_test::RemovePort(a, ports_[0]);
      removed_ = true;
    });
    for (int k = 0; k < 100 && ReadAcquire(&a->PortFreeVdevMask) == 0; k++) Run(20);
    Run(100);
    ASSERT_FALSE(removed_.load()) << "the free waits for the delivery";
  }
  // The delivery ends and the free goes on to its end.
  void EndFree() {
    InterlockedDecrement(&Adapter()->PortFreeGuard);
    JoinFree();
  }
  void JoinFree() {
    for (int k = 0; k < 100 && !removed_.load(); k++) Run(20);
    remover_.join();
    EXPECT_TRUE(removed_.load());
  }
  PMP_PORT ports_[2] = {};
  ieee80211_vap* vaps_[2] = {};
  vk::kernel::Thread remover_;
  std::atomic<bool> removed_{false};
};

struct HeardScans {
  std::mutex lock;
  std::vector<ieee80211_vap*> vaps;
};
void HeardScan(ieee80211_vap* vap, ieee80211_scan_event*, void* arg) {
  auto* h = (HeardScans*)arg;
  std::lock_guard<std::mutex> g(h->lock);
  h->vaps.push_back(vap);
}

TEST_F(PortFreeGuardRoad, TheScanEventsOfThePortBeingFreedAreHeldBackAndNoOthers) {
  HeardScans heard;
  ASSERT_EQ(wlan_scan_register_event_handler(vaps_[1], HeardScan, &heard), 0);
  HoldFreeOfFirst();
  EXPECT_EQ(ReadAcquire(&Adapter()->PortFreeVdevMask), 1) << "the first port's vdev";
  for (uint32_t vdev : {0u, 1u}) {
    std::vector<uint8_t> body(24, 0);
    body[0] = 0x8;  // foreign channel, of no scan in particular (scan id 0)
    body[20] = (uint8_t)vdev;
    ASSERT_TRUE(peer_.world().wmi().SendEvent(WMI_SCAN_EVENTID, vk::chip::WmiTlvBytes(36, body)));
  }
  Run(100);
  {
    std::lock_guard<std::mutex> g(heard.lock);
    EXPECT_EQ(heard.vaps, std::vector<ieee80211_vap*>{vaps_[1]});
  }
  EndFree();
  EXPECT_EQ(wlan_scan_unregister_event_handler(vaps_[1], HeardScan, &heard), 0);
}

TEST_F(PortFreeGuardRoad, TheStatisticsRecordOfThePortBeingFreedIsSkippedAndNoOthers) {
  HoldFreeOfFirst();
  vk::firmware::WmiVdevStats stats;
  stats.words[4] = 1234;  // received frames
  using vk::firmware::WmiFirmware;
  ASSERT_TRUE(peer_.world().wmi().SendEvent(
      WMI_UPDATE_STATS_EVENTID,
      WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(0, stats), WmiFirmware::VdevRecord(1, stats)}, {},
                                   {})));
  Run(100);
  EXPECT_NE(vaps_[0]->iv_fw_stats.rx_frames, 1234u);
  EXPECT_EQ(vaps_[1]->iv_fw_stats.rx_frames, 1234u);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "discard statistic info for vdev 0"));
  EndFree();
}

// A statistics event being delivered (here, inside the other port's statistics notification) holds a port's free
// back until the delivery ends, as a scan event delivery does: its records may reach a role the free would end.
TEST_F(PortFreeGuardRoad, APortsFreeWaitsForTheStatisticsEventBeingDelivered) {
  HeldNotification held(&ieee80211_misc_event_table::misc_fw_stats);
  ASSERT_EQ(held.Register(vaps_[1]), 0);
  using vk::firmware::WmiFirmware;
  ASSERT_TRUE(peer_.world().wmi().SendEvent(
      WMI_UPDATE_STATS_EVENTID, WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(1, {})}, {}, {})));
  for (int k = 0; k < 100 && !held.Entered(); k++) Run(20);
  ASSERT_TRUE(held.Entered()) << "the statistics event is being delivered";
  StartFreeOfFirst();
  Run(400);
  EXPECT_FALSE(removed_.load()) << "the free waits for the statistics event";
  held.Release();
  JoinFree();
  EXPECT_EQ(ReadAcquire(&Adapter()->PortFreeGuard), 0);
  EXPECT_EQ(held.Unregister(vaps_[1]), 0);
}

// Two frees at once (a delete-port task beside a reset that gives port 0 a new address): the second free's mark
// must not replace the first's, so the events and records of both vdevs are held back until each port is gone.
TEST_F(PortFreeGuardRoad, TwoPortsFreedAtOnceHoldBackTheEventsOfBoth) {
  HoldFreeOfFirst();
  PADAPTER a = Adapter();
  std::atomic<bool> second_removed{false};
  vk::kernel::Thread second([&] {
    vk::ports_test::RemovePort(a, ports_[1]);
    second_removed = true;
  });
  Run(200);
  ASSERT_FALSE(second_removed.load()) << "the second free waits for the same delivery";
  HeardScans heard;
  ASSERT_EQ(wlan_scan_register_event_handler(vaps_[0], HeardScan, &heard), 0);
  for (uint32_t vdev : {0u, 1u}) {
    std::vector<uint8_t> body(24, 0);
    body[0] = 0x8;
    body[20] = (uint8_t)vdev;
    ASSERT_TRUE(peer_.world().wmi().SendEvent(WMI_SCAN_EVENTID, vk::chip::WmiTlvBytes(36, body)));
  }
  vk::firmware::WmiVdevStats stats;
  stats.words[4] = 1234;
  using vk::firmware::WmiFirmware;
  ASSERT_TRUE(peer_.world().wmi().SendEvent(
      WMI_UPDATE_STATS_EVENTID,
      WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(0, stats), WmiFirmware::VdevRecord(1, stats)}, {},
                                   {})));
  Run(100);
  {
    std::lock_guard<std::mutex> g(heard.lock);
    EXPECT_TRUE(heard.vaps.empty()) << heard.vaps.size() << " scan events of ports being freed were delivered";
  }
  EXPECT_NE(vaps_[0]->iv_fw_stats.rx_frames, 1234u);
  EXPECT_NE(vaps_[1]->iv_fw_stats.rx_frames, 1234u);
  EXPECT_EQ(wlan_scan_unregister_event_handler(vaps_[0], HeardScan, &heard), 0);
  EndFree();
  for (int k = 0; k < 100 && !second_removed.load(); k++) Run(20);
  second.join();
  EXPECT_TRUE(second_removed.load());
  ports_[1] = nullptr;
  EXPECT_EQ(ReadAcquire(&a->PortFreeGuard), 0);
}

TEST_F(ScanRoad, AnAbortInTheMiddleCancelsTheScanAndTheTaskCompletesOnce) {
  WdiAnswer task = Scan({1, 6, 11, 52}, 300);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(400);
  ASSERT_TRUE(peer_.world().wmi().scanning());
  WDI_ABORT_TASK_PARAMETERS wrong{0x3, OID_WDI_TASK_SCAN, (ULONG)task.header.TransactionId + 1};
  EXPECT_EQ(PortWdiAbortTaskScan(port_, &wrong), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(peer_.world().wmi().scanning()) << "another task's abort leaves the scan running";
  WDI_ABORT_TASK_PARAMETERS abort{0x3, OID_WDI_TASK_SCAN, (ULONG)task.header.TransactionId};
  EXPECT_EQ(PortWdiAbortTaskScan(port_, &abort), NDIS_STATUS_SUCCESS);
  RunUntilComplete(1000);
  Run(500);
  EXPECT_FALSE(peer_.world().wmi().scanning());
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
  EXPECT_EQ((ULONG)Completion()->header.Status, (ULONG)NDIS_STATUS_FAILURE);
}

// The platform's abort property, at each point where a scan task waits: the scan ends, the task completes exactly
// once with the cancelled scan's status, and the firmware scans no more. An abort that comes after the end (the port
// still holds the task's header) is taken and indicates nothing more.
TEST_F(ScanRoad, AnAbortAtEachPointTheTaskWaitsEndsItExactlyOnce) {
  struct Case {
    const char* waiting;
    bool stall;      // the firmware never ends its scan
    UCHAR repeat;    // the port scans again after each pass
    ULONG run_ms;    // simulated time before the abort
    bool ended;      // the task has completed before the abort
    NDIS_STATUS abort_status;
    NDIS_STATUS completion;
  };
  const Case cases[] = {
      {"taken, the start command on its way", false, 0, 0, false, NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
      {"dwelling on a channel", false, 0, 400, false, NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
      {"the firmware silent, the watchdog armed", true, 0, 1000, false, NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
      {"between the passes of a repeated scan", false, 1, 2000, false, NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE},
      {"ended and indicated", false, 0, 3000, true, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    wdi_.reset();
    wdi_ = MakeWdiPeer();
    peer_.world().wmi().StallScans(c.stall);
    WdiAnswer task = Scan({1, 6, 11, 52}, 300, 1, c.repeat);
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    Run(c.run_ms);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), c.ended ? 1u : 0u);
    WDI_ABORT_TASK_PARAMETERS abort{0x2, OID_WDI_TASK_SCAN, (ULONG)task.header.TransactionId, 0};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_ABORT_TASK, 0, &abort).status, c.abort_status);
    Run(STA_TASK_SCAN_WATCHDOG_MS + 600);  // long enough for a watchdog or another pass to show
    EXPECT_FALSE(peer_.world().wmi().scanning());
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
    EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
    EXPECT_EQ((ULONG)Completion()->header.Status, (ULONG)c.completion);
    EXPECT_FALSE(wdi_->TaskOutstanding());
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
  peer_.world().wmi().StallScans(false);
}

// The platform sends its next scan as soon as the first one's completion reaches it (the clock has not moved): the
// second runs on a scanner and a port that have just finished the first, finds its networks and ends once, with its
// own transaction id.
TEST_F(ScanRoad, AScanStartedAtTheFirstOnesCompletionRunsAndEndsOnItsOwn) {
  WdiAnswer first = Scan({1, 6});
  ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
  RunUntilComplete(3000);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  const size_t before = wdi_->Indications().size();
  WdiAnswer second = Scan({11, 52});
  ASSERT_EQ(second.status, NDIS_STATUS_SUCCESS);
  for (ULONG t = 0; t < 3000 && Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) < 2; t += 20) Run(20);
  Run(300);
  std::map<ULONG, size_t> completions;  // by transaction id
  std::set<ULONG> channels;
  for (size_t i = 0; i < wdi_->Indications().size(); i++) {
    const auto ind = wdi_->Indications()[i];
    if (ind.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) completions[(ULONG)ind.header.TransactionId]++;
  }
  EXPECT_EQ(completions, (std::map<ULONG, size_t>{{(ULONG)first.header.TransactionId, 1},
                                                  {(ULONG)second.header.TransactionId, 1}}));
  size_t second_entries = 0;
  for (size_t i = before; i < wdi_->Indications().size(); i++) {
    const auto ind = wdi_->Indications()[i];
    if (ind.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
    EXPECT_EQ(ind.header.TransactionId, second.header.TransactionId);
    second_entries++;
  }
  EXPECT_GT(second_entries, 0u) << "the second scan found its networks";
}

// The platform may send its next task from another thread the moment the port has taken the first one's end, while
// that end is still being indicated: the first completion carries the first task's id and the next task still
// completes once, with its own id. The firmware still runs the first scan (only the port was told it ended), so it
// refuses the next one; that refusal comes back on the firmware's own thread, without the clock moving, and may end
// the next task at any moment: only the order of the completions is fixed, and they are read once it has landed.
TEST_F(ScanRoad, ANextTaskStartedWhileTheFirstEndIsIndicatedKeepsBothCompletionsApart) {
  peer_.world().wmi().StallScans(true);
  WdiAnswer first = Scan({1, 6});
  ASSERT_EQ(first.status, NDIS_STATUS_SUCCESS);
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  ASSERT_EQ(Sta11GetScanIdentifiers(port_, &requestor, &scan_id), NDIS_STATUS_SUCCESS);
  ieee80211_scan_event end{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, nullptr, requestor, *scan_id};
  WDI_MESSAGE_HEADER next_header = first.header;
  next_header.TransactionId = first.header.TransactionId + 0x100;
  const WDI_SCAN_PARAMETERS next = DirectParams();
  // The next task is refused until the first one's end frees the port, then taken at once.
  vk::kernel::Thread platform([&] {
    while (Sta11StartWdiTaskScan(port_, (PVOID)0x5C, &next_header, &next) != NDIS_STATUS_SUCCESS)
      std::this_thread::yield();
  });
  StaHandleTaskScanEvent(port_->Vap, &end, port_);
  platform.join();
  peer_.world().chip().Flush();  // the refusal may be on its way: the indications are read once it has landed
  kernel::Settle();
  ASSERT_TRUE(Completion().has_value());
  EXPECT_EQ(Completion()->header.TransactionId, first.header.TransactionId) << "the first end is indicated first";
  Run(STA_TASK_SCAN_WATCHDOG_MS + 600);
  std::map<ULONG, size_t> completions;  // by transaction id
  for (const auto& ind : wdi_->Indications())
    if (ind.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) completions[(ULONG)ind.header.TransactionId]++;
  EXPECT_EQ(completions, (std::map<ULONG, size_t>{{(ULONG)first.header.TransactionId, 1},
                                                  {(ULONG)next_header.TransactionId, 1}}));
  ForgetDirectTaskCompletion();
}

// Two tasks reach the port at once: one is taken, the other refused, and the one taken completes once, with its id.
TEST_F(ScanRoad, TwoTasksAtOnceOneIsTakenAndCompletesOnce) {
  const WDI_SCAN_PARAMETERS params = DirectParams();
  WDI_MESSAGE_HEADER headers[2]{};
  NDIS_STATUS results[2]{};
  std::atomic<int> ready{0};
  std::vector<vk::kernel::Thread> platform;
  for (int i = 0; i < 2; i++) {
    headers[i].TransactionId = 0x700u + (ULONG)i;
    platform.emplace_back([&, i] {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      results[i] = Sta11StartWdiTaskScan(port_, (PVOID)(uintptr_t)(0x70 + i), &headers[i], &params);
    });
  }
  for (vk::kernel::Thread& t : platform) t.join();
  ASSERT_EQ((results[0] == NDIS_STATUS_SUCCESS) + (results[1] == NDIS_STATUS_SUCCESS), 1)
      << std::hex << results[0] << " " << results[1];
  const int taken = results[0] == NDIS_STATUS_SUCCESS ? 0 : 1;
  EXPECT_EQ(results[1 - taken], NDIS_STATUS_SCAN_REFUSED);
  RunUntilComplete(3000);
  Run(300);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.TransactionId, headers[taken].TransactionId);
  ForgetDirectTaskCompletion();
}

// The scanner's start with a step of the test run inside it, once: what the platform or a timer does while a scan of
// the task is being started.
class StartWindow {
 public:
  explicit StartWindow(ieee80211_vap* vap) : scanner_(vap->iv_ic->ic_scanner), real_(scanner_->ops) {
    ops_ = *real_;
    ops_.scan_start = Start;
    ops_.update_request = Update;
    ops_.get_last_scan_info = Info;
    current_ = this;
    scanner_->ops = &ops_;
  }
  ~StartWindow() {
    scanner_->ops = real_;
    current_ = nullptr;
  }
  void Arm(std::function<void()> step) { step_ = std::move(step); }
  // Runs once the next start was taken (its scan id written), before the start returns to the port.
  void ArmAfter(std::function<void(ULONG scan_id)> step) { after_ = std::move(step); }
  // Every later start answers `rc` without reaching the firmware; the starts are counted.
  void Answer(int rc) { answer_ = rc; }
  int starts() const { return starts_; }
  // The updates of running scans: {scan id, flags, priority, maximum rest time}.
  const std::vector<std::array<ULONG, 4>>& updates() const { return updates_; }
  ULONG last_priority() const { return last_priority_; }

 private:
  static int Start(ieee80211_scanner* ss, ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor,
                   ULONG priority, ULONG* scan_id) {
    StartWindow* w = current_;
    std::function<void()> step = std::move(w->step_);
    w->step_ = nullptr;
    if (step) step();
    w->starts_++;
    w->last_priority_ = priority;
    int rc = w->answer_;
    if (rc == 0) *scan_id = 0x5CA0;
    if (rc < 0) rc = w->real_->scan_start(ss, vap, params, requestor, priority, scan_id);
    std::function<void(ULONG)> after = std::move(w->after_);
    w->after_ = nullptr;
    if (rc == 0 && after) after(*scan_id);
    return rc;
  }
  static int Info(ieee80211_scanner*, ieee80211_scan_info* info) {
    *info = ieee80211_scan_info{};
    info->priority = current_->last_priority_;
    return 0;
  }
  static int Update(ieee80211_scanner*, ULONG, ULONG scan_id, ULONG flags, ULONG priority, ULONG, ULONG max_rest) {
    current_->updates_.push_back({scan_id, flags, priority, max_rest});
    return 0;
  }
  static inline StartWindow* current_ = nullptr;
  std::vector<std::array<ULONG, 4>> updates_;
  ieee80211_scanner* scanner_;
  const ieee80211_scanner_ops* real_;
  ieee80211_scanner_ops ops_{};
  std::function<void()> step_;
  std::function<void(ULONG)> after_;
  int answer_ = -1;
  int starts_ = 0;
  ULONG last_priority_ = 0;
};

// The platform aborts the task while its scan is being started: the abort is taken, the scan stops once it runs and
// the task completes once, cancelled, long before the watchdog.
TEST_F(ScanRoad, AnAbortWhileTheScanIsBeingStartedStopsIt) {
  peer_.world().wmi().StallScans(true);
  StartWindow window(port_->Vap);
  NDIS_STATUS aborted = NDIS_STATUS_FAILURE;
  window.Arm([&] {
    WDI_MESSAGE_HEADER header{};
    StaScanFlags(port_, &header);
    WDI_ABORT_TASK_PARAMETERS abort{0x3, OID_WDI_TASK_SCAN, (ULONG)header.TransactionId};
    aborted = PortWdiAbortTaskScan(port_, &abort);
  });
  WdiAnswer task = Scan({1, 6});
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(aborted, NDIS_STATUS_SUCCESS);
  RunUntilComplete(1000);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u) << "the scan was stopped, not left to the watchdog";
  EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
  EXPECT_EQ((ULONG)Completion()->header.Status, (ULONG)NDIS_STATUS_FAILURE);
  EXPECT_FALSE(peer_.world().wmi().scanning());
}

// Events of the port's requestor that name another scan (a late one of an earlier scan) leave the task running;
// the event of its own scan ends it.
TEST_F(ScanRoad, OnlyTheEventsOfTheTasksOwnScanEndIt) {
  peer_.world().wmi().StallScans(true);
  WdiAnswer task = Scan({1, 6});
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  Run(100);
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  ASSERT_EQ(Sta11GetScanIdentifiers(port_, &requestor, &scan_id), NDIS_STATUS_SUCCESS);
  const ULONG own = *scan_id;
  for (ULONG other : {own - 1, own + 1}) {
    for (ULONG type : {(ULONG)IEEE80211_SCAN_COMPLETED, (ULONG)IEEE80211_SCAN_DEQUEUED}) {
      ieee80211_scan_event late{type, IEEE80211_REASON_COMPLETED, nullptr, requestor, other};
      StaHandleTaskScanEvent(port_->Vap, &late, port_);
    }
  }
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u);
  ieee80211_scan_event end{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, nullptr, requestor, own};
  StaHandleTaskScanEvent(port_->Vap, &end, port_);
  kernel::Settle();
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
  EXPECT_EQ(Completion()->header.Status, 0);
}

// While a repeated pass is being started, the platform aborts the task and at once sends the next one (which would
// replace the saved request the pass is reading): the next task is refused until the first ended, the pass is
// stopped, and the first task completes once.
TEST_F(ScanRoad, AnAbortAndANextTaskDuringARepeatedPassWaitForThePassToStart) {
  WDI_SCAN_PARAMETERS params = DirectParams();
  params.RepeatScan = 1;
  WDI_MESSAGE_HEADER first{}, next{};
  first.TransactionId = 0x901;
  next.TransactionId = 0x902;
  ASSERT_EQ(Sta11StartWdiTaskScan(port_, (PVOID)0x91, &first, &params), NDIS_STATUS_SUCCESS);
  // The first pass was started before the window opened: the next start through the scanner is the repeated pass.
  StartWindow window(port_->Vap);
  NDIS_STATUS aborted = NDIS_STATUS_FAILURE, taken = NDIS_STATUS_SUCCESS;
  window.Arm([&] {
    WDI_ABORT_TASK_PARAMETERS abort{0x3, OID_WDI_TASK_SCAN, first.TransactionId};
    aborted = PortWdiAbortTaskScan(port_, &abort);
    WDI_SCAN_PARAMETERS again = DirectParams();
    again.RepeatScan = 1;
    taken = Sta11StartWdiTaskScan(port_, (PVOID)0x92, &next, &again);
  });
  RunUntilComplete(2000);
  Run(300);
  EXPECT_GT(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u) << "the first pass ran";
  EXPECT_EQ(aborted, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(taken, NDIS_STATUS_SCAN_REFUSED) << "the first task still owed its completion";
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.TransactionId, first.TransactionId);
  EXPECT_FALSE(peer_.world().wmi().scanning()) << "the pass started during the abort was stopped";
  ForgetDirectTaskCompletion();
}

// The permission is the adapter's setting (WDI control takes it to none while WMM power save runs).
TEST_F(ScanRoad, AScanThePermissionRefusesCompletesAtOnceWithTheRefusal) {
  Adapter()->StaScanSetting = STA_SCAN_PERMISSION_NONE;
  WdiAnswer task = Scan({1});
  EXPECT_EQ((ULONG)task.status, (ULONG)NDIS_STATUS_SCAN_REFUSED);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ((ULONG)Completion()->header.Status, (ULONG)NDIS_STATUS_SCAN_REFUSED);
  EXPECT_FALSE(peer_.world().wmi().scanning());
  EXPECT_TRUE(peer_.world().wmi().Scans().empty()) << "nothing reached the firmware";
  Adapter()->StaScanSetting = STA_SCAN_PERMISSION_ALL;
  // Nor while the station's BSS gets its address.
  port_->Vap->iv_bss->ni_flags |= IEEE80211_NODE_DHCP;
  WdiAnswer during_dhcp = Scan({1});
  port_->Vap->iv_bss->ni_flags &= ~IEEE80211_NODE_DHCP;
  EXPECT_EQ((ULONG)during_dhcp.status, (ULONG)NDIS_STATUS_SCAN_REFUSED);
  EXPECT_TRUE(peer_.world().wmi().Scans().empty());
}

}  // namespace

namespace {

// The BSS list the platform reads from the station: native BSS entries of 64 bytes and the elements, the total
// needed even when the buffer holds none, signals clamped in dBm, and nothing older than a minute.
TEST_F(ScanRoad, TheBssListReportsWhatFitsTheTotalNeededAndNothingStale) {
  ieee80211_vap* vap = port_->Vap;
  ieee80211_channel* chan = vap->iv_ic->ic_curchan;
  ASSERT_NE(chan, nullptr);
  auto frame = [&](UCHAR last, const char* ssid) {
    const size_t n = std::strlen(ssid);
    std::vector<UCHAR> f(24 + 12 + 2 + n + 7, 0);  // header, fixed fields, SSID, rates and DS channel
    f[0] = 0x80;
    const UCHAR ta[6] = {0x02, 0, 0, 0, 0x0D, last};
    std::memcpy(f.data() + 10, ta, 6);
    std::memcpy(f.data() + 16, ta, 6);
    f[32] = 100;
    f[34] = 0x01;
    f[37] = (UCHAR)n;
    std::memcpy(f.data() + 38, ssid, n);
    const UCHAR rates[] = {1, 2, 0x82, 0x84, 3, 1, (UCHAR)chan->ic_ieee};
    std::memcpy(f.data() + 38 + n, rates, sizeof(rates));
    return f;
  };
  const auto loud = frame(1, "loud"), quiet = frame(2, "quiet");
  ieee80211_scan_table_update(vap, loud.data(), (ULONG)loud.size(), 0x80, 90, chan);
  ieee80211_scan_table_update(vap, quiet.data(), (ULONG)quiet.size(), 0x80, 0, chan);
  const ULONG need = 2 * 64 + (ULONG)(loud.size() - 36) + (ULONG)(quiet.size() - 36);
  UCHAR small[12];
  EXPECT_EQ(Sta11EnumerateBSSList(port_, small, sizeof(small)), NDIS_STATUS_BUFFER_OVERFLOW);
  ULONG written, total;
  std::memcpy(&written, small + 4, 4);
  std::memcpy(&total, small + 8, 4);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(total, need);
  std::vector<UCHAR> big(12 + need);
  ASSERT_EQ(Sta11EnumerateBSSList(port_, big.data(), (ULONG)big.size()), NDIS_STATUS_SUCCESS);
  std::memcpy(&written, big.data() + 4, 4);
  EXPECT_EQ(written, need);
  std::map<UCHAR, LONG> rssi;  // by the BSSID's last byte
  for (ULONG at = 12; at + 64 <= 12 + written;) {
    LONG r;
    ULONG len;
    std::memcpy(&r, big.data() + at + 28, 4);
    std::memcpy(&len, big.data() + at + 60, 4);
    rssi[big[at + 16 + 5]] = r;
    at += 64 + len;
  }
  EXPECT_EQ(rssi, (std::map<UCHAR, LONG>{{1, -10}, {2, -95}})) << "90 above -95 clamps to -10; 0 is the floor";
  kernel::AdvanceMs(60100);
  kernel::Settle();
  ASSERT_EQ(Sta11EnumerateBSSList(port_, big.data(), (ULONG)big.size()), NDIS_STATUS_SUCCESS);
  std::memcpy(&total, big.data() + 8, 4);
  EXPECT_EQ(total, 0u) << "entries older than a minute are left out";
}

}  // namespace

namespace {

// The adapter's test modes answer a scan at once, and with the Wi-Fi Direct performance setting a station's
// low-priority scan is answered at once too; a forced one runs.
TEST_F(ScanRoad, TestModesAndTheWfdPerformanceSettingAnswerAtOnce) {
  Adapter()->DriverMode = 1;
  WdiAnswer test_mode = Scan({1});
  EXPECT_EQ(test_mode.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Completion()->header.Status, 0);
  Adapter()->DriverMode = 0;
  Adapter()->P2pWFDPerf = 1;
  WdiAnswer background = Scan({1}, 150, 2);
  EXPECT_EQ(background.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 2u);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u) << "neither scanned";
  WdiAnswer forced = Scan({1}, 150, 1);
  EXPECT_EQ(forced.status, NDIS_STATUS_SUCCESS);
  RunUntilComplete(0);
  for (ULONG t = 0; t < 2000 && Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) < 3; t += 20) Run(20);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 3u);
  EXPECT_TRUE(Completion().has_value());
  EXPECT_GT(Count(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u) << "a forced scan runs and finds the network";
  Adapter()->P2pWFDPerf = 0;
}

}  // namespace

namespace {

// A dot11 scan request: the fixed 60 bytes, then `ssids` entries of 36 bytes (the array right behind the fixed part).
std::vector<UCHAR> ScanRequest(std::vector<ULONG> ssid_lengths, ULONG bss_type = 3, ULONG scan_type = 1) {
  std::vector<UCHAR> r(60 + 36 * ssid_lengths.size(), 0);
  auto put = [&](size_t at, ULONG v) { std::memcpy(r.data() + at, &v, 4); };
  put(0, bss_type);
  put(12, scan_type);
  put(20, 4);  // from offset 56: the array starts at 60
  put(24, (ULONG)ssid_lengths.size());
  for (size_t i = 0; i < ssid_lengths.size(); i++) put(60 + 36 * i, ssid_lengths[i]);
  return r;
}

TEST_F(ScanRoad, ThePlatformsScanRequestIsCheckedBeforeThePortStartsIt) {
  const NDIS_STATUS kBadLength = NDIS_STATUS_INVALID_LENGTH, kBadData = NDIS_STATUS_INVALID_DATA,
                    kUnsupported = NDIS_STATUS_NOT_SUPPORTED;
  struct Case {
    const char* what;
    std::vector<UCHAR> request;
    NDIS_STATUS status;
    ULONG read;
  };
  auto outside = ScanRequest({0});
  std::memcpy(outside.data() + 24, "\x02\0\0\0", 4);  // two SSIDs named, one in the buffer
  const Case cases[] = {
      {"broadcast, any BSS type", ScanRequest({0}), NDIS_STATUS_SUCCESS, 60},
      {"a 32-byte SSID", ScanRequest({4, 32}), NDIS_STATUS_SUCCESS, 60},
      {"scan type 0x04000000", ScanRequest({0}, 1, 0x04000000), NDIS_STATUS_SUCCESS, 60},
      {"scan type 0x80000003", ScanRequest({0}, 2, 0x80000003), NDIS_STATUS_SUCCESS, 60},
      {"no SSID", ScanRequest({}), kBadData, 60},
      {"a 33-byte SSID", ScanRequest({0, 33}), kBadLength, 60},
      {"an SSID array past the buffer", outside, kBadLength, 60},
      {"BSS type 4", ScanRequest({0}, 4), kUnsupported, 60},
      {"BSS type 0", ScanRequest({0}, 0), kUnsupported, 60},
      {"scan type 0x80000000", ScanRequest({0}, 3, 0x80000000), kUnsupported, 60},
      {"59 bytes", std::vector<UCHAR>(59), kBadLength, 59},
  };
  // A request that passes starts the station's scan; it is ended here as its last event would end it.
  StartWindow scanner(port_->Vap);
  scanner.Answer(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int starts = scanner.starts();
    std::vector<UCHAR> request = c.request;
    ULONG read = 0xFFFF, needed = 0;
    EXPECT_EQ((ULONG)MpScanRequest(port_, request.data(), (ULONG)request.size(), &read, &needed, 0), (ULONG)c.status);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(needed, 60u);
    EXPECT_EQ(scanner.starts() - starts, c.status == NDIS_STATUS_SUCCESS ? 1 : 0);
    Sta11ScanComplete(port_, IEEE80211_REASON_COMPLETED);
  }
  // Test mode answers without scanning; a radio turned off refuses.
  auto good = ScanRequest({0});
  ULONG read = 0, needed = 0;
  const int starts = scanner.starts();
  Adapter()->DriverMode = 1;
  EXPECT_EQ(MpScanRequest(port_, good.data(), (ULONG)good.size(), &read, &needed, 0), NDIS_STATUS_SUCCESS);
  Adapter()->DriverMode = 0;
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_RADIO_OFF);
  EXPECT_EQ((ULONG)MpScanRequest(port_, good.data(), (ULONG)good.size(), &read, &needed, 0),
            (ULONG)NDIS_STATUS_NIC_TURNED_OFF);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_RADIO_OFF);
  EXPECT_EQ(scanner.starts(), starts);
}

// An internal reset that outlasts the wait: the request goes on after 500 ms and then retries the start for 500 ms
// more while the port layer answers that the reset still runs.
TEST_F(ScanRoad, AScanRequestWaitsForAnInternalResetAndRetriesBehindIt) {
  auto request = ScanRequest({0});
  ULONG read = 0, needed = 0;
  StartWindow scanner(port_->Vap);
  scanner.Answer(0);
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
  const ULONGLONG before = kernel::Now100ns();
  EXPECT_EQ((ULONG)MpScanRequest(port_, request.data(), (ULONG)request.size(), &read, &needed, 0),
            (ULONG)NDIS_STATUS_RESET_IN_PROGRESS_SCAN);
  const ULONGLONG waited_ms = (kernel::Now100ns() - before) / 10000;
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
  EXPECT_GE(waited_ms, 1000u);
  EXPECT_LT(waited_ms, 1150u);
  EXPECT_EQ(scanner.starts(), 0);
  EXPECT_EQ(Sta11IsScanInProgress(port_), 0u) << "every refused try left the station's flags as they were";
  // The reset is over: the next request starts the scan.
  EXPECT_EQ(MpScanRequest(port_, request.data(), (ULONG)request.size(), &read, &needed, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scanner.starts(), 1);
  Sta11ScanComplete(port_, IEEE80211_REASON_COMPLETED);
}

VOID EndInternalReset(PKDPC, PVOID Adapter, PVOID, PVOID) {
  MpAdapterClearStatus((PADAPTER)Adapter, MP_ADAPTER_RESET_IN_PROGRESS);
}

// A network-list offload is refused while the radio is off. Behind an internal reset it waits as a scan request
// does, at most 500 ms, and then the station takes it (here: a list that removes the offload).
TEST_F(ScanRoad, ANetworkListOffloadWaitsForAnInternalResetThenThePortLayerTakesIt) {
  MpSetDebugComponents(MpDebugComponents() | (0x100u));
  MpSetDebugLevel(3);
  MpSetDebugBypassEtw(1);
  WDI_NLO_PARAMETERS nlo{};
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_RADIO_OFF);
  EXPECT_EQ((ULONG)MpWdiOffloadNetworkList(port_, &nlo), (ULONG)NDIS_STATUS_NIC_TURNED_OFF);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_RADIO_OFF);
  EXPECT_FALSE(kernel::DebugOutputContains("NLO: Remove Nlo entries from firmware"));
  struct Case {
    ULONG reset_ms;  // 0: no reset runs
    ULONG min_wait_ms, max_wait_ms;
  };
  const Case cases[] = {{0, 0, 0}, {200, 200, 250}, {600, 500, 550}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reset_ms);
    kernel::ClearDebugOutput();
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, EndInternalReset, Adapter());
    if (c.reset_ms != 0) {
      MpAdapterSetStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
      LARGE_INTEGER due;
      due.QuadPart = -(LONGLONG)c.reset_ms * 10000;
      KeSetTimer(&timer, due, &dpc);
    }
    const ULONGLONG before = kernel::Now100ns();
    EXPECT_EQ((ULONG)MpWdiOffloadNetworkList(port_, &nlo), (ULONG)NDIS_STATUS_SUCCESS);
    const ULONGLONG waited_ms = (kernel::Now100ns() - before) / 10000;
    EXPECT_GE(waited_ms, c.min_wait_ms);
    EXPECT_LE(waited_ms, c.max_wait_ms);
    EXPECT_TRUE(kernel::DebugOutputContains("NLO: Remove Nlo entries from firmware"));
    // Only the reset that outlasts the wait is still running when the port layer takes the request.
    EXPECT_EQ(MpAdapterTestStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS) != 0, c.reset_ms > 500);
    EXPECT_EQ(kernel::DebugOutputContains("Timeout retrying scan in"), c.reset_ms > 500);
    EXPECT_TRUE(kernel::DebugOutputContains("PROFILE SCANNING"));
    KeCancelTimer(&timer);
    kernel::WaitForDpcInFlight(&dpc);
    MpAdapterClearStatus(Adapter(), MP_ADAPTER_RESET_IN_PROGRESS);
  }
}

// The receive-coalescing filters are the station port's own; a filter is cleared by an id from 1 to 11 only, and
// the match count reaches the caller only when the station could read it.
TEST_F(ScanRoad, ReceiveCoalescingFiltersAreTheStationPortsOwn) {
  MpSetDebugComponents(MpDebugComponents() | (0x4u));
  MpSetDebugLevel(3);
  MpSetDebugBypassEtw(1);
  // Another port type's record is only an MP_PORT: nothing may read a station record behind it.
  auto other = std::make_unique<MP_PORT>();
  other->Adapter = Adapter();
  other->PortType = EXTAP_PORT;
  // One test: the frame's destination address.
  UCHAR fields[48] = {};
  fields[4] = 1;   // the destination address
  fields[8] = 1;   // equality
  fields[12] = 1;  // of the MAC header
  std::memcpy(fields + 16, port_->CurrentMacAddress, 6);
  WDI_RECEIVE_COALESCING_PARAMETERS params{};
  params.FilterId = 11;
  params.PacketFilter = 7;
  enum Op { kSet, kClear, kMatchCount };
  const NDIS_STATUS kFailure = NDIS_STATUS_FAILURE, kSlotInUse = (NDIS_STATUS)0xC000009AL,
                    kInvalid = NDIS_STATUS_INVALID_PARAMETER;
  struct Case {
    const char* what;
    Op op;
    bool station;
    ULONG id;
    bool firmware_answers;
    NDIS_STATUS status;
    const char* logged;  // a fragment the call logs
    bool exit_line;
  };
  const Case cases[] = {
      {"set on an access point port", kSet, false, 0, true, kFailure, "PortType(2) not EXTSTA_PORT", true},
      {"set", kSet, true, 0, true, NDIS_STATUS_SUCCESS, "<--MpRxFilterSetFilter status:0x0", true},
      {"set a slot in use", kSet, true, 0, true, kSlotInUse, "status:0xC000009A", true},
      {"clear on an access point port", kClear, false, 5, true, kFailure, "PortType(2) not EXTSTA_PORT", true},
      {"clear id 0", kClear, true, 0, true, kInvalid, "FilterId(0) invalid", false},
      {"clear id 12", kClear, true, 12, true, kInvalid, "FilterId(12) invalid", false},
      {"clear id 11", kClear, true, 11, true, NDIS_STATUS_SUCCESS, "D0PC:DEL idx:11", true},
      {"clear id 1, not in use", kClear, true, 1, true, kInvalid, "status:0xC000000D", true},
      {"match count", kMatchCount, true, 0, true, NDIS_STATUS_SUCCESS, "count 0, status:0x0", true},
      {"match count unanswered", kMatchCount, true, 0, false, kFailure, "[ERROR] WDI", true},
      {"match count on an access point port", kMatchCount, false, 0, true, kFailure, "not EXTSTA_PORT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.world().wmi().WithholdMatchCount(!c.firmware_answers);
    kernel::ClearDebugOutput();
    PMP_PORT port = c.station ? port_ : other.get();
    ULONGLONG count = 0xAAAAAAAAAAAAAAAAull;
    NDIS_STATUS status = 0;
    switch (c.op) {
      case kSet: status = MpWdiRxFilterSetFilter(port, &params, fields, 1); break;
      case kClear: status = MpWdiRxFilterClearFilter(port, c.id); break;
      case kMatchCount: status = MpWdiRxFilterGetCoalesceMatchCount(port, &count); break;
    }
    EXPECT_EQ((ULONG)status, (ULONG)c.status);
    EXPECT_TRUE(kernel::DebugOutputContains(c.logged)) << c.logged;
    EXPECT_EQ(kernel::DebugOutputContains("<--MpRxFilter"), c.exit_line);
    EXPECT_EQ(count, c.op == kMatchCount && c.status == NDIS_STATUS_SUCCESS ? 0u : 0xAAAAAAAAAAAAAAAAull);
  }
  peer_.world().wmi().WithholdMatchCount(false);
}

TEST_F(ScanRoad, ResetRequestsQueueTheResetWorkItemOrAreRefused) {
  struct Case {
    const char* what;
    ULONG port_type, reset_type;
    NDIS_STATUS status;
  };
  const Case cases[] = {
      {"PHY reset of a station", EXTSTA_PORT, MP_DOT11_RESET_TYPE_PHY, NDIS_STATUS_PENDING},
      {"MAC reset of an access point", EXTAP_PORT, MP_DOT11_RESET_TYPE_MAC, NDIS_STATUS_PENDING},
      {"PHY reset of an access point", EXTAP_PORT, MP_DOT11_RESET_TYPE_PHY, NDIS_STATUS_INVALID_DATA},
      {"PHY reset of a group owner", WFDGO_PORT, MP_DOT11_RESET_TYPE_PHY, NDIS_STATUS_INVALID_DATA},
      {"reset type 4", EXTSTA_PORT, 4, NDIS_STATUS_INVALID_DATA},
      {"reset type 0", EXTSTA_PORT, 0, NDIS_STATUS_INVALID_DATA},
  };
  const ULONG type = port_->PortType;
  // A reset that is queued reaches the role: an access point's is a real access-point port. A refused one is
  // decided by the type alone.
  PMP_PORT ap = vk::ports_test::AddPort(Adapter(), 1, EXTAP_PORT);
  ASSERT_NE(ap, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t answered = Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
    PMP_PORT port = c.port_type == EXTAP_PORT && c.status == NDIS_STATUS_PENDING ? ap : port_;
    port->PortType = c.port_type;
    port->ResetRequest = MP_DOT11_RESET_REQUEST{c.reset_type, {}, 0};
    port->ResetHeader.TransactionId = 0x600 + c.reset_type;
    EXPECT_EQ((ULONG)MpWdiResetRequest(port), (ULONG)c.status);
    kernel::Settle();
    port_->PortType = type;
    EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), answered + (c.status == NDIS_STATUS_PENDING))
        << "only a queued reset is answered, by the work item";
  }
  // The method request: an output too short for its answer, an input too short for the request, then one that runs.
  UCHAR in[12] = {2, 0, 0, 0};
  std::memcpy(in + 4, port_->CurrentMacAddress, 6);
  ULONG read = 0, written = 0, needed = 0;
  EXPECT_EQ(MpResetRequest(port_, in, 12, 7, &read, &written, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(MpResetRequest(port_, in, 11, 8, &read, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 12u);
  EXPECT_EQ(MpResetRequest(port_, in, 12, 8, &read, &written, &needed), NDIS_STATUS_PENDING);
  EXPECT_EQ(port_->ResetRequest.ResetType, MP_DOT11_RESET_TYPE_MAC);
  kernel::Settle();
  EXPECT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_DOT11_RESET));
  ForgetResetCompletions();
  vk::ports_test::RemovePort(Adapter(), ap);
}

// The adapter has one reset work item: a reset asked for while the first still waits for it is refused, not left
// pending with nothing to answer it.
TEST_F(ScanRoad, AResetAskedForWhileAnotherWaitsIsRefusedAndEveryPendingOneIsAnswered) {
  PADAPTER a = Adapter();
  port_->ResetRequest = MP_DOT11_RESET_REQUEST{MP_DOT11_RESET_TYPE_MAC, {}, 0};
  ASSERT_EQ(MpWorkItemHold(a), STATUS_SUCCESS);
  EXPECT_EQ(MpWdiResetRequest(port_), NDIS_STATUS_PENDING);
  EXPECT_EQ((ULONG)MpWdiResetRequest(port_), (ULONG)NDIS_STATUS_RESET_IN_PROGRESS);
  ASSERT_EQ(MpWorkItemResume(a), STATUS_SUCCESS);
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 1u);
  // Once it ran, the next reset is taken again.
  EXPECT_EQ(MpWdiResetRequest(port_), NDIS_STATUS_PENDING);
  kernel::Settle();
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 2u);
  ForgetResetCompletions();
  // The platform's reset task behind one still waiting is answered at once with the refusal.
  ASSERT_EQ(MpWorkItemHold(a), STATUS_SUCCESS);
  EXPECT_EQ(MpWdiResetRequest(port_), NDIS_STATUS_PENDING);
  WDI_DOT11_RESET_PARAMETERS reset{0x2, 0, {}};
  const WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_DOT11_RESET, 0, &reset);
  EXPECT_EQ((ULONG)task.status, (ULONG)NDIS_STATUS_RESET_IN_PROGRESS);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 1u);
  const auto done = wdi_->Indications().back();
  EXPECT_EQ(done.header.TransactionId, task.header.TransactionId);
  EXPECT_EQ((ULONG)done.header.Status, (ULONG)NDIS_STATUS_RESET_IN_PROGRESS);
  ASSERT_EQ(MpWorkItemResume(a), STATUS_SUCCESS);
  kernel::Settle();
  ForgetResetCompletions();
}

// The radio's scan claim: refusals that leave AdapterStatus alone, a start that claims it, a second start refused
// while the first holds it, a scanner refusal that frees it whoever claimed it, and the end of a scan.
TEST_F(ScanRoad, AScanStartClaimsTheRadioOnceAndItsEndOrFailureFreesIt) {
  PADAPTER a = Adapter();
  auto request = ScanRequest({0});
  StartWindow scanner(port_->Vap);
  scanner.Answer(0);
  const ULONG kScanBits = MP_ADAPTER_SCAN_BITS;
  auto bits = [&] { return (ULONG)ReadAcquire(&a->AdapterStatus) & kScanBits; };
  struct Refusal {
    ULONG status_bits;
    NDIS_STATUS status;
  };
  const Refusal refusals[] = {{MP_ADAPTER_PAUSED | MP_ADAPTER_RESET_IN_PROGRESS, NDIS_STATUS_ADAPTER_PAUSING},
                              {MP_ADAPTER_RESET_IN_PROGRESS, NDIS_STATUS_RESET_IN_PROGRESS_SCAN},
                              {MP_ADAPTER_DOT11_RESET, NDIS_STATUS_RESET_IN_PROGRESS_SCAN}};
  for (const Refusal& r : refusals) {
    MpAdapterSetStatus(a, r.status_bits);
    EXPECT_EQ((ULONG)Mp11StartScan(port_, request.data(), nullptr, 2, nullptr, 0), (ULONG)r.status);
    MpAdapterClearStatus(a, r.status_bits);
    EXPECT_EQ(bits(), 0u);
  }
  EXPECT_EQ(scanner.starts(), 0);
  // A radio with one scan table for all its vaps: the start claims it.
  ieee80211_radio* ic = port_->Vap->iv_ic;
  const ULONG caps = ic->ic_radio_caps;
  ic->ic_radio_caps &= ~IEEE80211_C_PER_VAP_SCAN_TABLE;
  ASSERT_EQ(Mp11StartScan(port_, request.data(), nullptr, 1, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scanner.starts(), 1);
  EXPECT_EQ(scanner.last_priority(), 1u) << "the port's value b is the scan's priority";
  EXPECT_EQ(bits(), (ULONG)(MP_ADAPTER_SCAN_CLAIMED | MP_ADAPTER_SCAN_RUNNING));
  USHORT requestor = 0;
  PULONG scan_id = nullptr;
  ASSERT_EQ(Sta11GetScanIdentifiers(port_, &requestor, &scan_id), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(*scan_id, 0x5CA0u) << "the scanner wrote the port's slot";
  EXPECT_EQ((ULONG)Mp11StartScan(port_, request.data(), nullptr, 2, nullptr, 0),
            (ULONG)NDIS_STATUS_SCAN_ALREADY_RUNNING);
  EXPECT_EQ(scanner.starts(), 1);
  EXPECT_EQ(bits(), (ULONG)(MP_ADAPTER_SCAN_CLAIMED | MP_ADAPTER_SCAN_RUNNING)) << "the first claim stays";
  EXPECT_EQ(scanner.updates(), (std::vector<std::array<ULONG, 4>>{{0x5CA0, 4, 0, 500}}))
      << "the running low-priority scan is hurried along";
  Mp11ScanComplete(port_);
  EXPECT_EQ(bits(), 0u);
  Mp11ScanComplete(port_);
  EXPECT_EQ(bits(), 0u);
  // The scanner refuses: the radio is free afterwards.
  scanner.Answer(1);
  EXPECT_EQ((ULONG)Mp11StartScan(port_, request.data(), nullptr, 1, nullptr, 0), (ULONG)NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(bits(), 0u);
  // A radio with a scan table per vap claims when the scan starts, not before.
  ic->ic_radio_caps |= IEEE80211_C_PER_VAP_SCAN_TABLE;
  scanner.Answer(0);
  EXPECT_EQ(Mp11StartScan(port_, request.data(), nullptr, 1, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bits(), 0u);
  EXPECT_EQ(Mp11ScanStarted(a, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bits(), (ULONG)(MP_ADAPTER_RESTRICTED_SCAN_CLAIMED | MP_ADAPTER_SCAN_RUNNING));
  EXPECT_EQ((ULONG)Mp11ScanStarted(a, 0), (ULONG)NDIS_STATUS_SCAN_ALREADY_RUNNING);
  EXPECT_EQ(bits(), (ULONG)(MP_ADAPTER_RESTRICTED_SCAN_CLAIMED | MP_ADAPTER_SCAN_RUNNING));
  ic->ic_radio_caps &= ~IEEE80211_C_PER_VAP_SCAN_TABLE;
  Mp11ScanComplete(port_);
  EXPECT_EQ(Mp11ScanStarted(a, 0), NDIS_STATUS_SUCCESS) << "one scan table: the start made the claim already";
  EXPECT_EQ(bits(), 0u);
  ic->ic_radio_caps = caps;
}

// A dot11 scan request for one broadcast SSID with one PHY-type entry behind the SSID array: its dwell times in TU
// and its channel list (`numbers`: entries are channel numbers, else centre frequencies).
std::vector<UCHAR> PhyScanRequest(std::vector<ULONG> channels, bool numbers = true, UCHAR use = 1,
                                  ULONG scan_type = 1) {
  std::vector<UCHAR> r = ScanRequest({0}, 3, scan_type);
  const size_t phy = r.size();
  r.resize(phy + 28 + 4 * channels.size(), 0);
  auto put = [&](size_t at, ULONG v) { std::memcpy(r.data() + at, &v, 4); };
  put(40, (ULONG)(phy - 56));  // the entry's offset from 56
  put(44, 1);
  r[phy + 4] = use;
  put(phy + 8, 2500);  // probe delay, µs
  put(phy + 12, 100);  // channel times, TU
  put(phy + 16, 150);
  put(phy + 20, numbers ? 1 : 2);
  put(phy + 24, (ULONG)(4 * channels.size()));
  for (size_t k = 0; k < channels.size(); k++) put(phy + 28 + 4 * k, channels[k]);
  return r;
}

// The platform's own scan request runs to its confirmation against the air: the scan table then holds the access
// points of the channels asked for, the radio is free again and the next request scans anew.
TEST_F(ScanRoad, ThePlatformsScanRequestRunsToItsConfirmationAndTheBssListHoldsWhatItFound) {
  NDIS_OID_REQUEST oid{};
  oid.RequestId = (PVOID)0x5C01;
  port_->PendingOidRequest = &oid;
  auto request = PhyScanRequest({1, 6, 11});
  ULONG read = 0, needed = 0;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(MpScanRequest(port_, request.data(), (ULONG)request.size(), &read, &needed, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sta11IsScanInProgress(port_), STA_SCAN_RUNNING);
    for (ULONG t = 0; t < 4000 && Confirms(oid.RequestId) == (size_t)pass; t += 20) Run(20);
    ASSERT_EQ(Confirms(oid.RequestId), (size_t)pass + 1);
    EXPECT_EQ(Sta11IsScanInProgress(port_), 0u);
    EXPECT_EQ((ULONG)ReadAcquire(&Adapter()->AdapterStatus) & MP_ADAPTER_SCAN_BITS, 0u) << "the radio is free";
    std::vector<UCHAR> list(8192);
    ASSERT_EQ(Sta11EnumerateBSSList(port_, list.data(), (ULONG)list.size()), NDIS_STATUS_SUCCESS);
    ULONG written = 0;
    std::memcpy(&written, list.data() + 4, 4);
    std::set<UCHAR> seen;
    for (ULONG at = 12; at + 64 <= 12 + written;) {
      seen.insert(list[at + 16 + 5]);  // the BSSID's last byte
      ULONG ies = 0;
      std::memcpy(&ies, list.data() + at + 60, 4);
      at += 64 + ies;
    }
    EXPECT_EQ(seen, (std::set<UCHAR>{0x01, 0x02, 0x03})) << "channels 1, 6 and 11, not the radar channel";
  }
  port_->PendingOidRequest = nullptr;
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u) << "no WDI task was involved";
}

// With 802.11d on, a station that is not associated takes the country the access points around name (all of them
// US here) once a scan ends, the platform's scan task or its own scan request; with 802.11d ignored the radio keeps
// its country.
TEST_F(ScanRoad, AnEndedScanTakesTheCountryTheAccessPointsNameOnlyWith80211dOn) {
  ieee80211_radio* ic = port_->Scn;
  ASSERT_NE(ic, nullptr);
  // A world domain: the one where the radio learns its country from the air.
  ASSERT_EQ(wlan_set_regdomain(ic, 0x60, 0, 0, 0, 0), 0);
  ieee80211_regdmn_reset(ic);
  ASSERT_NE(wlan_get_11d_state(ic), 0u);
  CHAR before[4] = {};
  wlan_get_country_iso(ic, before);
  ASSERT_NE(std::string(before, 2), "US");
  NDIS_OID_REQUEST oid{};
  oid.RequestId = (PVOID)0x5C0D;
  port_->PendingOidRequest = &oid;
  auto request = PhyScanRequest({1, 6});
  // The scans end in this order: with 802.11d ignored, each kind keeps the country; then each kind takes it.
  const struct {
    bool task, ignored;
  } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.task ? "scan task" : "own scan request") + (c.ignored ? ", 802.11d ignored" : ""));
    if (c.ignored) ic->ic_radio_flags_ext.set(IEEE80211_FEXT_IGNORE_11D_BEACON);
    else ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_IGNORE_11D_BEACON);
    if (!c.task && !c.ignored) {  // the task before left the country set: back to the world domain
      ASSERT_EQ(wlan_set_regdomain(ic, 0x60, 0, 0, 0, 0), 0);
      ieee80211_regdmn_reset(ic);
      wlan_get_country_iso(ic, before);
      ASSERT_NE(std::string(before, 2), "US");
    }
    if (c.task) {
      const size_t done = Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
      ASSERT_EQ(Scan({1, 6}).status, NDIS_STATUS_SUCCESS);
      for (ULONG t = 0; t < 4000 && Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) == done; t += 20) Run(20);
      ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), done + 1);
    } else {
      const size_t done = Confirms(oid.RequestId);
      ULONG read = 0, needed = 0;
      ASSERT_EQ(MpScanRequest(port_, request.data(), (ULONG)request.size(), &read, &needed, 0), NDIS_STATUS_SUCCESS);
      for (ULONG t = 0; t < 4000 && Confirms(oid.RequestId) == done; t += 20) Run(20);
      ASSERT_EQ(Confirms(oid.RequestId), done + 1);
    }
    CHAR now[4] = {};
    wlan_get_country_iso(ic, now);
    EXPECT_EQ(std::string(now, 2), c.ignored ? std::string(before, 2) : "US");
  }
  port_->PendingOidRequest = nullptr;
}

// Requests the station ends without scanning are confirmed at once; requests it cannot take are refused and leave
// its flags alone; a request while its own scan runs hurries that scan along instead.
TEST_F(ScanRoad, ThePlatformsScanRequestsTheStationEndsAreConfirmedAtOnce) {
  StartWindow scanner(port_->Vap);
  scanner.Answer(0);
  auto unforced = PhyScanRequest({1}), forced = PhyScanRequest({1}, true, 1, 0x80000001u);
  PSTATION station = StaFromPort(port_);
  struct Case {
    const char* what;
    std::function<void()> set, undo;
    std::vector<UCHAR>* request;
    NDIS_STATUS status;
    bool confirmed, started;
  };
  const Case cases[] = {
      {"permission none", [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_NONE; },
       [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_ALL; }, &forced, NDIS_STATUS_SUCCESS, true, false},
      {"forced only, unforced request", [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_FORCED; },
       [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_ALL; }, &unforced, NDIS_STATUS_SUCCESS, true, false},
      {"forced only, forced request", [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_FORCED; },
       [&] { Adapter()->StaScanSetting = STA_SCAN_PERMISSION_ALL; }, &forced, NDIS_STATUS_SUCCESS, false, true},
      {"media streaming, unforced", [&] { port_->MediaStreamingEnabled = 1; },
       [&] { port_->MediaStreamingEnabled = 0; }, &unforced, NDIS_STATUS_SUCCESS, true, false},
      {"media streaming, forced", [&] { port_->MediaStreamingEnabled = 1; },
       [&] { port_->MediaStreamingEnabled = 0; }, &forced, NDIS_STATUS_SUCCESS, false, true},
      {"associated without background scans",
       [&] {
         station->ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_ROAM;
         station->ConnectContext.AssocState = STA_ASSOCIATED;
         station->Config.bkScanEnable = 0;
       },
       [&] {
         station->ConnectContext.ConnectState = STA_CONN_STATE_DISCONNECTED;
         station->ConnectContext.AssocState = STA_NOT_ASSOCIATED;
       },
       &forced, NDIS_STATUS_SUCCESS, true, false},
      {"associating, unforced",
       [&] {
         station->ConnectContext.ConnectState = STA_CONN_STATE_READY_TO_CONNECT;
         station->ConnectContext.AssocState = STA_ASSOC_STATE_JOINED;
       },
       [&] {
         station->ConnectContext.ConnectState = STA_CONN_STATE_DISCONNECTED;
         station->ConnectContext.AssocState = STA_NOT_ASSOCIATED;
       },
       &unforced, NDIS_STATUS_SUCCESS, true, false},
      {"the scanner refuses", [&] { scanner.Answer(1); }, [&] { scanner.Answer(0); }, &unforced,
       NDIS_STATUS_INVALID_DATA, false, true},
  };
  PVOID id = (PVOID)0x5C00;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id = (PVOID)((ULONG_PTR)id + 1);
    const int starts = scanner.starts();
    c.set();
    const ULONG flags = ScanFlags();
    EXPECT_EQ((ULONG)Sta11StartScan(port_, id, c.request->data(), (ULONG)c.request->size(), STA_SCAN_TYPE_OS),
              (ULONG)c.status);
    c.undo();
    EXPECT_EQ(Confirms(id), c.confirmed ? 1u : 0u);
    EXPECT_EQ(scanner.starts() - starts, c.started ? 1 : 0);
    if (!c.started || c.status != NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(ScanFlags(), flags) << "the station's flags as they were";
    } else {
      Sta11ScanComplete(port_, IEEE80211_REASON_COMPLETED);
      EXPECT_EQ(Confirms(id), 1u) << "the scan's end confirms it";
    }
  }
  // While the station's own scan runs, a forced request hurries it along and is confirmed at once; a WDI scan task
  // is refused until it ended.
  ASSERT_EQ(Sta11StartScan(port_, (PVOID)0x5D01, unforced.data(), (ULONG)unforced.size(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sta11StartScan(port_, (PVOID)0x5D02, forced.data(), (ULONG)forced.size(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Confirms((PVOID)0x5D02), 1u);
  EXPECT_EQ(scanner.updates(), (std::vector<std::array<ULONG, 4>>{{0x5CA0, 1, 2, 0}}));
  WDI_SCAN_PARAMETERS task = DirectParams();
  WDI_MESSAGE_HEADER header{};
  EXPECT_EQ((ULONG)Sta11StartWdiTaskScan(port_, (PVOID)0x77, &header, &task), (ULONG)NDIS_STATUS_SCAN_REFUSED);
  Sta11ScanComplete(port_, IEEE80211_REASON_COMPLETED);
  EXPECT_EQ(Confirms((PVOID)0x5D01), 1u);
  // Scan types 1 and others answer without scanning or confirming.
  EXPECT_EQ(Sta11StartScan(port_, (PVOID)0x5D03, unforced.data(), (ULONG)unforced.size(), 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sta11StartScan(port_, (PVOID)0x5D03, unforced.data(), (ULONG)unforced.size(), 7), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Confirms((PVOID)0x5D03), 0u);
}

// The port type decides who answers the platform's scan request.
TEST_F(ScanRoad, ThePortTypeDecidesWhoAnswersThePlatformsScanRequest) {
  struct Case {
    ULONG type, number;
    NDIS_STATUS status;
    bool confirmed;
  };
  const NDIS_STATUS kOff = NDIS_STATUS_NIC_TURNED_OFF, kOk = NDIS_STATUS_SUCCESS;
  const Case cases[] = {{EXTSTA_PORT, 1, kOk, true},  {WFDCLIENT_PORT, 0, kOk, true}, {WFDGO_PORT, 0, kOk, true},
                        {EXTAP_PORT, 0, kOff, false}, {RESERVED6_PORT, 0, kOff, false}, {EXTAP2_PORT, 0, kOff, false},
                        {WFDDEV_PORT, 0, kOk, false}, {RESERVED7_PORT, 0, kOk, false}, {EXTSTA2_PORT, 0, kOk, false},
                        {10, 0, kOff, false}};
  auto request = ScanRequest({0});
  const ULONG type = port_->PortType, number = port_->PortNumber;
  ULONG k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " number " << c.number);
    PVOID id = (PVOID)(ULONG_PTR)(0x5E00 + ++k);
    port_->PortType = c.type;
    port_->PortNumber = c.number;
    const NDIS_STATUS status = Port11StartScan(port_, 0, id, request.data(), (ULONG)request.size(), 0);
    port_->PortType = type;
    port_->PortNumber = number;
    EXPECT_EQ((ULONG)status, (ULONG)c.status);
    EXPECT_EQ(Confirms(id), c.confirmed ? 1u : 0u);
  }
  EXPECT_EQ(Sta11IsScanInProgress(port_), 0u) << "no port but station 0 scans";
}

// The scanner's record from the platform's request: the PHY-type entry's times in milliseconds and its channels
// (numbers or frequencies), a restricted scan on the current channel, and the refusals of channels the radio does
// not have or lists the buffer does not hold.
TEST_F(ScanRoad, ThePlatformsRequestFillsTheScannersRecord) {
  struct Case {
    const char* what;
    std::vector<UCHAR> request;
    NDIS_STATUS status;
    std::vector<USHORT> channels;
  };
  auto restricted = ScanRequest({0});
  restricted[16] = 1;
  auto cut = PhyScanRequest({1, 6});
  cut.resize(cut.size() - 2);
  const ULONG current = port_->Vap->iv_ic->ic_curchan->ic_ieee;
  const Case cases[] = {
      {"channel numbers", PhyScanRequest({1, 6}), NDIS_STATUS_SUCCESS, {1, 6}},
      {"centre frequencies", PhyScanRequest({2412, 5260}, false), NDIS_STATUS_SUCCESS, {1, 52}},
      {"a channel the radio lacks", PhyScanRequest({1, 200}), NDIS_STATUS_INVALID_DATA, {}},
      {"a list past the buffer", cut, NDIS_STATUS_INVALID_LENGTH, {}},
      {"parameters not to be used", PhyScanRequest({1, 6}, true, 0), NDIS_STATUS_SUCCESS, {}},
      {"restricted", restricted, NDIS_STATUS_SUCCESS, {(USHORT)current}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ieee80211_scan_params scan{};
    ULONG length = (ULONG)c.request.size();
    EXPECT_EQ((ULONG)Port11SetScanParameters(port_, &scan, c.request.data(), nullptr, 1, 0, &length, 0),
              (ULONG)c.status);
    if (c.status == NDIS_STATUS_SUCCESS) {
      ASSERT_EQ(scan.num_channels, c.channels.size());
      for (size_t k = 0; k < c.channels.size(); k++) EXPECT_EQ(scan.chan_list[k], c.channels[k]);
      if (std::string(c.what) == "channel numbers") {
        EXPECT_EQ(scan.probe_delay, 2u);
        EXPECT_EQ(scan.min_dwell_time_active, 102u) << "100 TU";
        EXPECT_EQ(scan.max_dwell_time_passive, 153u) << "150 TU";
      }
    }
    Port11FreeScanParameters(&scan);
  }
  // The station's own values for an unforced active scan of a lone, unjoined station.
  ieee80211_scan_params scan{};
  auto plain = ScanRequest({0});
  ULONG length = (ULONG)plain.size();
  ASSERT_EQ(Port11SetScanParameters(port_, &scan, plain.data(), nullptr, 1, 0, &length, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(scan.min_dwell_time_active, 40u);
  EXPECT_EQ(scan.max_dwell_time_active, 40u);
  EXPECT_EQ(scan.min_dwell_time_passive, 110u);
  EXPECT_EQ(scan.repeat_probe_time, 20u);
  EXPECT_EQ(scan.burst_duration, 400u) << "ten active dwells";
  EXPECT_EQ(scan.flags & (STA_SCAN_FLAG_ADJUSTED | STA_SCAN_FLAG_LOW_LATENCY),
            STA_SCAN_FLAG_ADJUSTED | STA_SCAN_FLAG_LOW_LATENCY);
  EXPECT_EQ(scan.idle_time, StaFromPort(port_)->scanDataIdleTime);
  EXPECT_EQ(scan.requester_port, (PVOID)port_);
  Port11FreeScanParameters(&scan);
  // A type without a role of its own is refused once the channel steps ran.
  port_->PortType = 10;
  EXPECT_EQ((ULONG)Port11SetScanParameters(port_, &scan, plain.data(), nullptr, 1, 0, &length, 0),
            (ULONG)NDIS_STATUS_INVALID_PORT);
  port_->PortType = EXTSTA_PORT;
  Port11FreeScanParameters(&scan);
}

// The scan ends (its COMPLETED event delivered on another thread) after the scanner took it and before the starter
// marks it running, for a WDI task and for the platform's own request: each completes exactly once, with its own
// transaction or request id, and leaves nothing running (no watchdog for the task, no radio claim for the request).
TEST_F(ScanRoad, AScanThatEndsBeforeItsStarterMarksItRunningCompletesOnce) {
  auto deliver_completed = [&](ULONG scan_id) {
    USHORT requestor = 0;
    PULONG slot = nullptr;
    ASSERT_EQ(Sta11GetScanIdentifiers(port_, &requestor, &slot), NDIS_STATUS_SUCCESS);
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_COMPLETED;
    ev.reason = IEEE80211_REASON_COMPLETED;
    ev.requestor = requestor;
    ev.scan_id = scan_id;
    vk::kernel::Thread isr([&] { StaHandleTaskScanEvent(port_->Vap, &ev, port_); });
    isr.join();
  };
  peer_.world().wmi().StallScans(true);
  {
    StartWindow window(port_->Vap);
    window.ArmAfter(deliver_completed);
    WdiAnswer task = Scan({1, 6});
    ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u) << "completed by its starter";
    EXPECT_EQ(Completion()->header.TransactionId, task.header.TransactionId);
    EXPECT_EQ(Completion()->header.Status, 0);
    EXPECT_EQ(ScanFlags() & (STA_SCAN_NO_TASK_PENDING | STA_SCAN_TASK_RUNNING),
              STA_SCAN_NO_TASK_PENDING);
  }
  Run(STA_TASK_SCAN_WATCHDOG_MS + 500);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_TRUE(peer_.world().wmi().scanning()) << "no watchdog was left to cancel the scan";
  // The platform's own request, on a scanner that answers without the firmware.
  StartWindow window(port_->Vap);
  window.Answer(0);
  window.ArmAfter(deliver_completed);
  auto request = PhyScanRequest({1});
  EXPECT_EQ(Sta11StartScan(port_, (PVOID)0x5F01, request.data(), (ULONG)request.size(), STA_SCAN_TYPE_OS),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Confirms((PVOID)0x5F01), 1u);
  EXPECT_EQ(Sta11IsScanInProgress(port_), 0u);
  EXPECT_EQ((ULONG)ReadAcquire(&Adapter()->AdapterStatus) & MP_ADAPTER_SCAN_BITS, 0u);
}

}  // namespace

namespace {

// Two of the platform's scan requests at once: one scans, the other hurries it along; each is confirmed once and the
// radio is free after.
TEST_F(ScanRoad, TwoOfThePlatformsScanRequestsAtOnceAreEachConfirmedOnce) {
  auto request = PhyScanRequest({1, 6, 11});
  std::atomic<int> go{0};
  NDIS_STATUS st[2] = {};
  auto one = [&](int i) {
    go++;
    while (go.load() < 2) std::this_thread::yield();
    st[i] = Sta11StartBssScan(port_, (PVOID)(uintptr_t)(0x7100 + i), request.data(), (ULONG)request.size(),
                              STA_SCAN_TYPE_OS);
  };
  vk::kernel::Thread a(one, 0), b(one, 1);
  a.join();
  b.join();
  EXPECT_EQ(st[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(st[1], NDIS_STATUS_SUCCESS);
  for (ULONG t = 0; t < 4000 && Confirms((PVOID)0x7100) + Confirms((PVOID)0x7101) < 2; t += 20) Run(20);
  EXPECT_EQ(Confirms((PVOID)0x7100), 1u);
  EXPECT_EQ(Confirms((PVOID)0x7101), 1u);
  EXPECT_EQ(Sta11IsScanInProgress(port_), 0u);
  EXPECT_EQ((ULONG)ReadAcquire(&Adapter()->AdapterStatus) & MP_ADAPTER_SCAN_BITS, 0u);
}
}  // namespace
