// The sleep road against the simulated world: a station connected to an open access point goes to D3 with wake on
// wireless (a wake pattern, a magic packet and an ARP offload), the firmware answers the access point's ARP request
// while the host sleeps, a frame that matches the pattern wakes the host, and after D0 the platform hears why and
// with which packet, the station is still associated and its data reaches the access point again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/adapter.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/wdi_peer.h"
#include "sim/world.h"
#include "ports/nic_power.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using vk::host::PlatformPeer;

constexpr ULONG kPatternId = 7, kMagicId = 8, kArpOffloadId = 0x21;
const uint8_t kHostIp[4] = {192, 168, 1, 20};
const uint8_t kApIp[4] = {192, 168, 1, 1};

class SleepRoad : public vk::ports_test::WdiAdapter {
 protected:
  void Configure() override { kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"wowEnable", 1); }
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    air::ApConfig c;
    c.ssid = "vk-open";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
    c.channel = air::Channel::Of(1);
    ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port_ != nullptr && !wdi_->TaskOutstanding()) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    if (dp_) {
      dp_->Stop();
      dp_->Deinitialize();
    }
    WdiAdapter::TearDown();
  }
  void Run(ULONG ms) {
    for (ULONG t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      peer_.world().chip().Flush();
      kernel::Settle();
    }
  }
  air::Mac Own() {
    air::Mac m;
    std::memcpy(m.data(), port_->CurrentMacAddress, 6);
    return m;
  }
  void Connect() {
    WDI_BSS_ENTRY candidate{};
    std::vector<uint8_t> beacon;
    ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
    ULONG open = 1, none = 0;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &candidate);
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
    dp_->ResumeReceive();
  }
  // The platform's wake settings: an IPv4/UDP pattern for this station, the magic packet and the ARP answer.
  void ArmWakeSettings() {
    // Destination address, EtherType 0800, IP version/length 0x45 and protocol 17 must match.
    std::vector<uint8_t> pattern(24, 0), mask = {0x3F, 0x70, 0x80};
    std::memcpy(pattern.data(), port_->CurrentMacAddress, 6);
    pattern[12] = 0x08;
    pattern[14] = 0x45;
    pattern[23] = 17;
    WDI_WOL_PATTERN bitmap{};
    bitmap.PatternId = kPatternId;
    bitmap.Mask = mask.data();
    bitmap.MaskLength = (ULONG)mask.size();
    bitmap.Pattern = pattern.data();
    bitmap.PatternLength = (ULONG)pattern.size();
    WDI_WOL_PATTERN_PARAMETERS wol{};
    wol.Present = 0x1 | 0x2;
    wol.Patterns = &bitmap;
    wol.PatternCount = 1;
    wol.MagicPatternId = kMagicId;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status, NDIS_STATUS_SUCCESS);
    // ARP parameters: flags, remote address (any), host address, the station's MAC address.
    std::vector<uint8_t> arp(18, 0);
    std::memcpy(arp.data() + 8, kHostIp, 4);
    std::memcpy(arp.data() + 12, port_->CurrentMacAddress, 6);
    WDI_PM_PROTOCOL_OFFLOAD offload{};
    offload.OffloadId = kArpOffloadId;
    offload.OffloadType = MP_PM_OFFLOAD_TYPE_ARP;
    offload.Payload = arp.data();
    offload.PayloadLength = (ULONG)arp.size();
    offload.Present = 1;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, 0, &offload).status, NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS SetPower(ULONG state, ULONG patterns = 0, ULONG offloads = 0) {
    WDI_SET_POWER_STATE_PARAMETERS p{};
    p.PowerState = state;
    if (state != MP_DEVICE_POWER_D0) {
      p.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
      p.WakeMasks[0] = patterns;
      p.WakeMasks[1] = offloads;
    }
    const NDIS_STATUS s = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &p).status;
    peer_.world().chip().Flush();
    kernel::Settle();
    return s;
  }
  // An ARP request of the access point for `ip`, to everyone.
  void ApAsksFor(const uint8_t ip[4]) {
    air::Bytes arp = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    arp.insert(arp.end(), ap_->config().bssid.begin(), ap_->config().bssid.end());
    arp.insert(arp.end(), kApIp, kApIp + 4);
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), ip, ip + 4);
    ap_->SendData({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0806, arp);
  }
  // An IPv4/UDP datagram of the access point to the station.
  void ApSendsUdp() {
    air::Bytes ip(28, 0);
    ip[0] = 0x45;
    ip[3] = 28;
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip.data() + 12, kApIp, 4);
    std::memcpy(ip.data() + 16, kHostIp, 4);
    ap_->SendData(Own(), 0x0800, ip);
  }
  // A frame of the platform's data path to the access point.
  void SendToAp(const air::Bytes& payload) {
    air::Bytes frame = air::DataHeader(false, 0, ap_->config().bssid, Own(), ap_->config().bssid, 0, air::kFcToDs);
    const air::Bytes body = air::LlcSnap(0x88B5, payload);
    frame.insert(frame.end(), body.begin(), body.end());
    ASSERT_EQ(dp_->Queue(0, frame.data(), frame.size()), NDIS_STATUS_SUCCESS);
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased());
    Run(50);
  }
  const vk::host::WdiIndicationSeen* Find(ULONG code) {
    for (const auto& i : wdi_->Indications())
      if (i.code == code) return &i;
    return nullptr;
  }

  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<air::AccessPoint> ap_;
};

TEST_F(SleepRoad, APatternWakesTheHostWhichKeepsItsAssociation) {
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  EXPECT_EQ(wmi.wow_patterns(), 1u);

  // The platform pauses the data path and moves the device to D3 with bitmap patterns, magic packets and ARP.
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC, MP_PM_OFFLOAD_ARP), NDIS_STATUS_SUCCESS);
  PADAPTER a = Adapter();
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D3);
  EXPECT_TRUE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_WOW_STATE));
  EXPECT_FALSE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE | MP_ADAPTER_PS_D3_ENTERING));
  EXPECT_TRUE(wmi.wow_enabled());
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);

  // The firmware answers the access point's ARP request for the host; nothing reaches the host.
  const size_t indications = wdi_->Indications().size();
  ApAsksFor(kHostIp);
  Run(50);
  EXPECT_EQ(wmi.arp_answers(), 1u);
  bool answered = false;
  for (const auto& p : ap_->Received()) {
    answered |= p.ethertype == 0x0806 && p.payload.size() >= 28 && p.payload[7] == 2 &&
                std::memcmp(p.payload.data() + 14, kHostIp, 4) == 0 &&
                std::memcmp(p.payload.data() + 8, port_->CurrentMacAddress, 6) == 0;
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(wmi.host_woken());

  // A datagram that matches the pattern wakes the host.
  ApSendsUdp();
  Run(50);
  ASSERT_TRUE(wmi.host_woken());
  EXPECT_EQ(wdi_->Indications().size(), indications);

  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D0);
  EXPECT_EQ((ULONG)a->PowerFlags & 0x7u, 0u);
  EXPECT_FALSE(wmi.wow_enabled());

  const auto* wake = Find(NDIS_STATUS_WDI_INDICATION_WAKE_REASON);
  ASSERT_NE(wake, nullptr);
  WDI_WAKE_REASON_PARAMETERS reason{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_WAKE_REASON, (ULONG)wake->body.size(), wake->body.data(),
                            &vk::host::WdiPeerAllocator, &reason),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(reason.Reason, 1u);
  EXPECT_EQ(reason.PatternId, kPatternId);
  ASSERT_TRUE(reason.Present & WDI_WAKE_PAYLOAD_PRESENT);
  ASSERT_GE(reason.PayloadLength, 32u + 28u);
  // The frame as it came over the air: the IPv4 header behind the 802.11 header and LLC/SNAP.
  const uint8_t ipv4[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45};
  EXPECT_NE(std::search(reason.Payload, reason.Payload + reason.PayloadLength, ipv4, ipv4 + sizeof(ipv4)),
            reason.Payload + reason.PayloadLength);
  WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);

  // Still associated, and the station's data reaches the access point again.
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  auto info = ap_->StationInfoOf(Own());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->associated);
  const size_t heard = ap_->Received().size();
  SendToAp({'b', 'a', 'c', 'k'});
  auto got = ap_->Received();
  ASSERT_EQ(got.size(), heard + 1);
  EXPECT_EQ(got.back().ethertype, 0x88B5);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
