// The station's network-list offload on a station port of a running adapter: what it keeps of the platform's list,
// the channel list it builds, what reaches the firmware, and how often a match is indicated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_device.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/sta_nlo.h"
#include "ports/station.h"
#include "sim/firmware/wmi_firmware.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;

constexpr USHORT kPreferred[] = {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  11,  12,  13,
                                 14, 36, 40, 44, 48, 52,  56,  60,  64,  100, 104, 108, 112,
                                 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

class StaNlo : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    nlo_ = StaFromPort(port_)->Nlo;
    ASSERT_NE(nlo_, nullptr);
  }
  // `count` networks "nlo-0".. without hints, offloaded through the WDI property.
  NDIS_STATUS Offload(ULONG count) {
    ssids_.assign(count, std::string());
    std::vector<WDI_NLO_NETWORK> networks(count);
    for (ULONG i = 0; i < count; i++) {
      ssids_[i] = "nlo-" + std::to_string(i);
      networks[i].Ssid = (PUCHAR)ssids_[i].data();
      networks[i].SsidLength = (ULONG)ssids_[i].size();
    }
    WDI_NLO_PARAMETERS p{};
    p.Present = WDI_NLO_SCAN_SETTINGS_PRESENT;
    p.Flags = WDI_NLO_FLAG_ENABLE;
    p.Networks = networks.data();
    p.NetworkCount = count;
    p.FastScanPeriod = 5;
    p.SlowScanPeriod = 30;
    const NDIS_STATUS s = wdi_->SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &p).status;
    peer_.world().chip().Flush();
    kernel::Settle();
    return s;
  }
  // A beacon of `ssid` from `bssid` (header, fixed fields, SSID element).
  static std::vector<UCHAR> Beacon(const std::string& ssid, UCHAR last) {
    std::vector<UCHAR> f(36, 0);
    f[0] = 0x80;
    std::memset(f.data() + 4, 0xFF, 6);
    const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0C, last};
    std::memcpy(f.data() + 10, bssid, 6);
    std::memcpy(f.data() + 16, bssid, 6);
    f[32] = 100;  // beacon interval
    f.push_back(0);
    f.push_back((UCHAR)ssid.size());
    f.insert(f.end(), ssid.begin(), ssid.end());
    return f;
  }
  void Match(const std::string& ssid, UCHAR last) {
    const std::vector<UCHAR> f = Beacon(ssid, last);
    StaNloMatchScanEntry(port_, (const UCHAR*)ssid.data(), (ULONG)ssid.size(), -50, 6, f.data() + 16, 8, f.data(),
                         (ULONG)f.size(), TRUE);
  }
  size_t Discoveries() {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY;
    return n;
  }

  PMP_PORT port_ = nullptr;
  PSTA_NLO_CONTEXT nlo_ = nullptr;
  std::vector<std::string> ssids_;
};

TEST_F(StaNlo, AListOfTwentyKeepsTheFirstSixteenAndTheFirmwareGetsThem) {
  ASSERT_EQ(Offload(20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(nlo_->NetworkCount, 16u);
  EXPECT_EQ(std::string((const char*)nlo_->Networks[15].Ssid, nlo_->Networks[15].SsidLength), "nlo-15");
  EXPECT_EQ(nlo_->FastScanPeriod, 5000u);
  EXPECT_EQ(nlo_->SlowScanPeriod, 30000u);
  auto offloads = peer_.world().wmi().NetworkListOffloads();
  ASSERT_EQ(offloads.size(), 1u);
  EXPECT_EQ(offloads.begin()->second.ssids.size(), 16u);
  EXPECT_EQ(offloads.begin()->second.ssids.back(), "nlo-15");
}

TEST_F(StaNlo, WithoutHintsTheChannelsAreThePreferredSetThenTheRadiosOthers) {
  ASSERT_EQ(Offload(1), NDIS_STATUS_SUCCESS);
  const size_t preferred = std::size(kPreferred);
  ASSERT_GE(nlo_->ChannelCount, preferred);
  EXPECT_TRUE(std::equal(kPreferred, kPreferred + preferred, nlo_->Channels));
  // Whatever follows is the radio's, each channel once.
  std::vector<USHORT> all(nlo_->Channels, nlo_->Channels + nlo_->ChannelCount);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(nlo_->ScanParams.chan_list, nlo_->Channels);
  EXPECT_EQ(nlo_->ScanParams.num_channels, nlo_->ChannelCount);
}

TEST_F(StaNlo, TwoMatchesBetweenOffloadScanEndsGiveOneDiscovery) {
  ASSERT_EQ(Offload(2), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(port_->Vap->iv_offload_scanning);
  Match("nlo-1", 1);
  Match("nlo-0", 2);
  Match("elsewhere", 3);
  EXPECT_EQ(Discoveries(), 1u);
  // The firmware's offload scan end lets the next match through; another port number is ignored.
  StaNLOEventHandler(port_->Vap, (PVOID)(ULONG_PTR)4, 2);
  Match("nlo-0", 2);
  EXPECT_EQ(Discoveries(), 1u);
  StaNLOEventHandler(port_->Vap, (PVOID)(ULONG_PTR)(port_->PortNumber + 1), 2);
  Match("nlo-0", 2);
  EXPECT_EQ(Discoveries(), 2u);
  // Once revoked, nothing matches any more.
  ASSERT_EQ(Sta11RevokeNloSetting(port_), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(port_->Vap->iv_offload_scanning);
  StaNLOEventHandler(port_->Vap, (PVOID)(ULONG_PTR)(port_->PortNumber + 1), 2);
  Match("nlo-0", 2);
  EXPECT_EQ(Discoveries(), 2u);
}

TEST_F(StaNlo, AnUnknownScanModeIsRefusedWhenTheRadioChoosesTheScanType) {
  if (!wlan_scan_offload_capable(port_->Vap)) GTEST_SKIP() << "the radio's scanner does not scan on its own";
  Adapter()->NloMode = 7;
  EXPECT_EQ(Offload(1), (NDIS_STATUS)0xC000000DL);
  EXPECT_FALSE(nlo_->Installed);
  Adapter()->NloMode = 2;  // passive
  ASSERT_EQ(Offload(1), NDIS_STATUS_SUCCESS);
  ULONG type;
  std::memcpy(&type, nlo_->ScanRequest + 12, 4);
  EXPECT_EQ(type, 2u);
}

// The firmware's offload scan end comes on its event thread while a port task may take the port out of the
// adapter's list (to free it, or to put a record of another type in its slot) under the list's write lock: the
// handler waits for that removal, held here on the test's thread, and then finds the slot empty instead of writing
// into the record being taken out.
TEST_F(StaNlo, AScanEndDuringThePortsRemovalWaitsForItAndFindsThePortGone) {
  ASSERT_EQ(Offload(1), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  PSTATION station = StaFromPort(port_);
  station->NloIndicated = 1;
  const ULONG slot = port_->PortNumber;
  KEVENT go;
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  std::atomic<bool> done{false};
  kernel::Thread events([&] {
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    StaNLOEventHandler(port_->Vap, (PVOID)(ULONG_PTR)(slot + 1), 2);
    done = true;
  });
  LOCK_STATE_EX state;
  NdisAcquireRWLockWrite(a->PortListLock, &state, 0);
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  while (vk::ndis::RWLockWaiters(a->PortListLock) == 0 && !done) std::this_thread::yield();
  const bool waited = !done;
  PMP_PORT port = a->PortList[slot];
  a->PortList[slot] = nullptr;  // the removal
  NdisReleaseRWLock(a->PortListLock, &state);
  {
    kernel::ExternalWaitScope outside;
    events.join();
  }
  // Put back under the write lock too: the station's periodic timer reads the list on its own thread.
  NdisAcquireRWLockWrite(a->PortListLock, &state, 0);
  a->PortList[slot] = port;
  NdisReleaseRWLock(a->PortListLock, &state);
  EXPECT_TRUE(waited) << "the scan end read the port list while a port was being taken out of it";
  EXPECT_EQ(station->NloIndicated, 1) << "the scan end reached a port no longer listed";
  // Listed again, the port hears the next scan end.
  StaNLOEventHandler(port_->Vap, (PVOID)(ULONG_PTR)(slot + 1), 2);
  EXPECT_EQ(station->NloIndicated, 0);
}

}  // namespace
