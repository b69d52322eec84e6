// The sleep road against the simulated world: a station connected to an open access point goes to D3 with wake on
// wireless (a wake pattern, a magic packet and an ARP offload), the firmware answers the access point's ARP request
// while the host sleeps, a frame that matches the pattern wakes the host, and after D0 the platform hears why and
// with which packet, the station is still associated and its data reaches the access point again.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <functional>
#include <cstring>
#include <memory>
#include <vector>

#include "core/adapter.h"
#include "core/device_power.h"
#include "offload/ol_bringup.h"
#include "offload/ol_osif_ops.h"
#include "offload/ol_vap.h"
#include "offload/ol_wow.h"
#include "offload/target_failure.h"
#include "umac/core/vap_params.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/wdi_peer.h"
#include "sim/world.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "wdi/adapter_indications.h"
#include "ports/nic.h"
#include "ports/nic_power.h"
#include "ports/sta_nlo.h"
#include "ports/sta_scan.h"
#include "ports/sta_wol.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "transport/hif_pci.h"
#include "transport/pcie.h"
#include "transport/reg_tables.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using vk::host::PlatformPeer;

constexpr ULONG kPatternId = 7, kMagicId = 8, kArpOffloadId = 0x21, kRekeyOffloadId = 0x23;
const uint8_t kHostIp[4] = {192, 168, 1, 20};
const uint8_t kApIp[4] = {192, 168, 1, 1};
constexpr ULONG kDisassociation = 0x40050033u;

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
    ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_));
  }
  void TearDown() override {
    supplicant_.reset();
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  // The firmware once it took everything the host sent. A request the driver completed may still wait in its send
  // queue (for credits, or for the sender another thread runs), so the chip's queue alone is not enough.
  vk::firmware::WmiFirmware& Firmware() {
    peer_.world().chip().Flush();
    kernel::Settle();
    return peer_.world().wmi();
  }
  void Run(ULONG ms) {
    RunWorld(ms, 10, [this] {
      if (supplicant_) supplicant_->Poll();
    });
  }
  air::Mac Own() {
    air::Mac m;
    std::memcpy(m.data(), port_->CurrentMacAddress, 6);
    return m;
  }
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(ConnectToOpenNetwork("vk-open", 1));
    dp_->ResumeReceive();
  }
  // The access point protects its network with WPA2-PSK: the platform connects with RSNA-PSK and CCMP, and its
  // supplicant runs the 4-way handshake over the data path.
  // With `pmf`, management frames are protected too (the access point requires it, the platform enables it).
  void ConnectProtected(bool pmf = false) {
    air::ApConfig c = ap_->config();
    c.ssid = "vk-wpa2";
    c.security = pmf ? air::Security::Wpa2PskPmf : air::Security::Wpa2Psk;
    c.passphrase = "correct horse battery";
    ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    WDI_BSS_ENTRY candidate{};
    std::vector<uint8_t> beacon;
    ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
    dp_->ResumeReceive();
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-wpa2", 7};
    ULONG auth = DOT11_AUTH_ALGO_RSNA_PSK, ccmp = DOT11_CIPHER_ALGO_CCMP;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &auth, &ccmp, &candidate);
    params.Settings.MfpEnabled = pmf ? 1 : 0;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
    RunUntil(0x4005004Cu, 2000);  // the association result
    vk::host::SupplicantConfig sc;
    if (pmf) sc.akm = air::kAkmPskSha256;
    sc.own = Own();
    sc.bssid = c.bssid;
    sc.ssid = c.ssid;
    sc.passphrase = c.passphrase;
    for (const auto& i : wdi_->Indications()) {
      if (i.code != 0x4005004Cu) continue;
      sc.sta_rsne = vk::host::AssociationRequestRsne(i.body);
      sc.ap_rsne = vk::host::AssociationBeaconRsne(i.body);
    }
    ASSERT_EQ(sc.ap_rsne, ap_->Rsne());
    ASSERT_FALSE(sc.sta_rsne.empty());
    supplicant_ = std::make_unique<vk::host::OsSupplicant>(*dp_, sc, vk::host::WdiKeyPlumbing(*wdi_, 0));
    Run(1000);
    ASSERT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events());
  }
  // The platform's group-key rekey offload: the pairwise keys' KCK and KEK and the last replay counter.
  WDI_RSN_REKEY_OFFLOAD RekeyOffload() {
    WDI_RSN_REKEY_OFFLOAD rekey{};
    rekey.OffloadId = kRekeyOffloadId;
    std::memcpy(rekey.Kck, supplicant_->ptk().kck.data(), 16);
    std::memcpy(rekey.Kek, supplicant_->ptk().kek.data(), 16);
    rekey.KeyReplayCounter = supplicant_->replay_counter();
    return rekey;
  }
  // The replay counter the driver reports for the rekey offload (the platform's read-back after a sleep).
  bool RekeyReplayCounter(uint64_t* replay) {
    WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS none{};  // the request carries no body
    const auto answer = wdi_->SendMessage(OID_WDI_GET_PM_PROTOCOL_OFFLOAD, 0, &none);
    if (answer.status != NDIS_STATUS_SUCCESS) return false;
    WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS stored{};
    if (WdiParseMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, (ULONG)answer.body.size(), answer.body.data(),
                        &vk::host::WdiPeerAllocator, &stored) != NDIS_STATUS_SUCCESS)
      return false;
    const bool found = (stored.Present & WDI_PM_OFFLOAD_REKEY_PRESENT) && stored.Rekey.OffloadId == kRekeyOffloadId;
    if (found) *replay = stored.Rekey.KeyReplayCounter;
    WdiCleanupMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, &vk::host::WdiPeerAllocator, &stored);
    return found;
  }
  // A connected station sleeps with wake on wireless, and its firmware asserts meanwhile.
  void CrashWhileAsleep() {
    ol_target_failure_forget();
    Connect();
    ArmWakeSettings();
    peer_.Pause();
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP), NDIS_STATUS_SUCCESS);
    std::vector<uint32_t> context(60, 0);
    context[2] = 0x5150;
    peer_.world().AssertFirmware(context);
    peer_.world().chip().Flush();
    kernel::Settle();
  }
  // The platform's wake settings: an IPv4/UDP pattern for this station, the magic packet and the ARP answer; with
  // a rekey offload, the same protocol-offload message carries it behind the ARP part.
  void ArmWakeSettings(const WDI_RSN_REKEY_OFFLOAD* rekey = nullptr) {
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
    wol.Present = WDI_WOL_BITMAP_PRESENT | WDI_WOL_MAGIC_PRESENT;
    wol.Patterns = &bitmap;
    wol.PatternCount = 1;
    wol.MagicPatternId = kMagicId;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status, NDIS_STATUS_SUCCESS);
    // ARP: any remote address, the host's address and the station's MAC address.
    WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS offloads{};
    offloads.Present = WDI_PM_OFFLOAD_ARP_PRESENT;
    offloads.Arp.OffloadId = kArpOffloadId;
    std::memcpy(offloads.Arp.HostIpv4Address, kHostIp, 4);
    std::memcpy(offloads.Arp.MacAddress, port_->CurrentMacAddress, 6);
    if (rekey != nullptr) {
      offloads.Present |= WDI_PM_OFFLOAD_REKEY_PRESENT;
      offloads.Rekey = *rekey;
    }
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, 0, &offloads).status, NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS SetPower(ULONG state, ULONG patterns = 0, ULONG offloads = 0, ULONG events = 0) {
    WDI_SET_POWER_STATE_PARAMETERS p{};
    p.PowerState = state;
    if (state != MP_DEVICE_POWER_D0) {
      p.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
      p.WakeMasks[0] = patterns;
      p.WakeMasks[1] = offloads;
      p.WakeMasks[3] = events;
    }
    const NDIS_STATUS s = wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &p).status;
    peer_.world().chip().Flush();
    kernel::Settle();
    return s;
  }
  // The platform adds one bitmap wake pattern.
  NDIS_STATUS AddBitmapPattern(ULONG id, std::vector<uint8_t> pattern, std::vector<uint8_t> mask) {
    WDI_WOL_PATTERN bitmap{};
    bitmap.PatternId = id;
    bitmap.Mask = mask.data();
    bitmap.MaskLength = (ULONG)mask.size();
    bitmap.Pattern = pattern.data();
    bitmap.PatternLength = (ULONG)pattern.size();
    WDI_WOL_PATTERN_PARAMETERS wol{};
    wol.Present = 0x1;
    wol.Patterns = &bitmap;
    wol.PatternCount = 1;
    return wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status;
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
  // An IPv4/UDP datagram of the access point to the station (`id`: its identification field).
  void ApSendsUdp(uint8_t id = 0) {
    air::Bytes ip(28, 0);
    ip[0] = 0x45;
    ip[5] = id;
    ip[3] = 28;
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip.data() + 12, kApIp, 4);
    std::memcpy(ip.data() + 16, kHostIp, 4);
    ap_->SendData(Own(), 0x0800, ip);
  }
  // While the host sleeps: the firmware answers the access point's ARP request for it (protected as the network
  // is) and the host hears nothing; then a datagram that matches the pattern wakes it, and the platform brings the
  // device back to D0.
  void ArpAnsweredThenAPatternWakes(bool protected_network) {
    auto& wmi = peer_.world().wmi();
    const size_t indications = wdi_->Indications().size();
    ApAsksFor(kHostIp);
    Run(50);
    EXPECT_EQ(wmi.arp_answers(), 1u);
    bool answered = false;
    for (const auto& p : ap_->Received()) {
      answered |= p.ethertype == 0x0806 && p.payload.size() >= 28 && p.payload[7] == 2 &&
                  p.was_protected == protected_network && std::memcmp(p.payload.data() + 14, kHostIp, 4) == 0 &&
                  std::memcmp(p.payload.data() + 8, port_->CurrentMacAddress, 6) == 0;
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(wmi.host_woken());
    ApSendsUdp();
    Run(50);
    ASSERT_TRUE(wmi.host_woken());
    EXPECT_EQ(wdi_->Indications().size(), indications);
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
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
  // The last wake-reason indication the platform heard, parsed (the caller cleans it up).
  bool WakeReason(WDI_WAKE_REASON_PARAMETERS* reason) {
    std::optional<vk::host::WdiIndicationSeen> wake;
    for (const auto& i : wdi_->Indications())
      if (i.code == NDIS_STATUS_WDI_INDICATION_WAKE_REASON) wake = i;
    return wake.has_value() && WdiParseMessage(WDI_MSG_INDICATION_WAKE_REASON, (ULONG)wake->body.size(),
                                              wake->body.data(), &vk::host::WdiPeerAllocator,
                                              reason) == NDIS_STATUS_SUCCESS;
  }
  std::optional<vk::host::WdiIndicationSeen> Find(ULONG code) {
    for (const auto& i : wdi_->Indications())
      if (i.code == code) return i;
    return std::nullopt;
  }

  // Sleeps with the wake settings armed; a datagram wakes the host and two more follow before its wake-up: all
  // three reach the platform once it is awake.
  void KeptDatagramsReachThePlatformAfterTheWake() {
    Connect();
    ArmWakeSettings();
    dp_->ClearReceived();
    peer_.Pause();
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC, MP_PM_OFFLOAD_ARP), NDIS_STATUS_SUCCESS);
    ApSendsUdp(1);
    Run(50);
    ASSERT_TRUE(peer_.world().wmi().host_woken());
    ApSendsUdp(2);
    ApSendsUdp(3);
    Run(50);
    EXPECT_TRUE(dp_->Received().empty());
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    Run(50);
    std::vector<uint8_t> ids;
    const uint8_t ipv4[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45};
    for (const auto& f : dp_->Received()) {
      auto at = std::search(f.bytes.begin(), f.bytes.end(), ipv4, ipv4 + sizeof(ipv4));
      if (f.bytes.end() - at >= 8 + 6) ids.push_back(at[8 + 5]);  // the IPv4 identification's low byte
    }
    EXPECT_EQ(ids, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }

  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<air::AccessPoint> ap_;
  std::unique_ptr<vk::host::OsSupplicant> supplicant_;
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

  ASSERT_NO_FATAL_FAILURE(ArpAnsweredThenAPatternWakes(false));
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D0);
  EXPECT_EQ((ULONG)a->PowerFlags & 0x7u, 0u);
  EXPECT_FALSE(wmi.wow_enabled());

  WDI_WAKE_REASON_PARAMETERS reason{};
  ASSERT_TRUE(WakeReason(&reason));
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

// The datagram that woke the host is traffic it was woken for: the firmware keeps it, and what the access point
// sends after it while the host wakes, and hands them over once the host is awake, in order and once each (as
// frames it delivers itself: by bus address under full reorder offload, from the ring's read index otherwise).
class SleepRoadHostReorder : public SleepRoad {
 protected:
  void Configure() override {
    SleepRoad::Configure();
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"RxFullOffloadEnable", 0);
  }
  void SetUp() override {
    SleepRoad::SetUp();
    peer_.world().htt().SetRxFullOffload(false);
  }
};

TEST_F(SleepRoad, TheDatagramThatWokeTheHostAndThoseBehindItReachThePlatformAfterTheWake) {
  KeptDatagramsReachThePlatformAfterTheWake();
}

TEST_F(SleepRoadHostReorder, TheDatagramThatWokeTheHostAndThoseBehindItReachThePlatformAfterTheWake) {
  KeptDatagramsReachThePlatformAfterTheWake();
}

// The protected leg: the access point renews its group key while the host sleeps and the firmware answers the
// group-key handshake with the offloaded KCK, KEK and replay counter, then answers an ARP request sent under the new
// group key; a pattern wakes the host, which after D0 reads the firmware's replay counter back through the
// offload, and broadcast data under the new group key reaches the platform.
TEST_F(SleepRoad, TheFirmwareRenewsTheGroupKeyWhileTheHostSleepsAndTheHostLearnsItsReplayCounter) {
  ASSERT_NO_FATAL_FAILURE(ConnectProtected());
  const WDI_RSN_REKEY_OFFLOAD rekey = RekeyOffload();
  ASSERT_NO_FATAL_FAILURE(ArmWakeSettings(&rekey));
  const uint64_t replay_before = supplicant_->replay_counter();
  auto& wmi = peer_.world().wmi();

  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC, MP_PM_OFFLOAD_ARP | MP_PM_OFFLOAD_REKEY),
            NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wmi.wow_enabled());

  // The rekey: group message 1 reaches the firmware, whose group message 2 completes it at the access point.
  const size_t indications = wdi_->Indications().size();
  ap_->RekeyGroup();
  Run(100);
  EXPECT_EQ(wmi.gtk_rekeys(), 1u);
  EXPECT_EQ(supplicant_->group_rekeys(), 0u);
  EXPECT_FALSE(wmi.host_woken());
  EXPECT_EQ(wdi_->Indications().size(), indications);
  // The ARP request goes out under the new group key; the firmware opens it and answers under the pairwise key.
  ASSERT_NO_FATAL_FAILURE(ArpAnsweredThenAPatternWakes(true));
  WDI_WAKE_REASON_PARAMETERS reason{};
  ASSERT_TRUE(WakeReason(&reason));
  EXPECT_EQ(reason.PatternId, kPatternId);
  WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);

  // The platform reads the replay counter back: the one group message the firmware answered.
  uint64_t replay = 0;
  ASSERT_TRUE(RekeyReplayCounter(&replay));
  EXPECT_EQ(replay, replay_before + 1);
  supplicant_->TakeReplayCounter(replay);

  // Broadcast data under the new group key reaches the platform, and the link carries the next rekey awake.
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  const air::Bytes hello = {'a', 'l', 'l'};
  const size_t received = dp_->Received().size();
  ap_->SendData({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x88B5, hello);
  Run(50);
  size_t broadcast = 0;
  const auto frames = dp_->Received();
  for (size_t i = received; i < frames.size(); i++) broadcast += frames[i].bytes.size() == 24 + 8 + hello.size();
  EXPECT_EQ(broadcast, 1u);
  ap_->RekeyGroup();
  Run(200);
  EXPECT_EQ(supplicant_->group_rekeys(), 1u) << ::testing::PrintToString(supplicant_->events());
  EXPECT_EQ(wmi.gtk_rekeys(), 1u);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// Under management frame protection the access point's rekey while the host sleeps renews the integrity key as
// well: the firmware's wake report carries it, and after D0 the station checks group management frames with the
// new key under its new id.
TEST_F(SleepRoad, AnIntegrityKeyRenewedWhileTheHostSleepsIsInstalledAfterTheWake) {
  ASSERT_NO_FATAL_FAILURE(ConnectProtected(true));
  ieee80211_key& igtk = port_->Vap->iv_igtk;
  ASSERT_TRUE(igtk.wk_valid);
  const USHORT before = igtk.wk_keyix;
  const WDI_RSN_REKEY_OFFLOAD rekey = RekeyOffload();
  ASSERT_NO_FATAL_FAILURE(ArmWakeSettings(&rekey));
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC, MP_PM_OFFLOAD_ARP | MP_PM_OFFLOAD_REKEY),
            NDIS_STATUS_SUCCESS);
  ap_->RekeyGroup();
  Run(100);
  ASSERT_EQ(peer_.world().wmi().gtk_rekeys(), 1u);
  ASSERT_NO_FATAL_FAILURE(ArpAnsweredThenAPatternWakes(true));
  const air::GroupKey renewed = ap_->IntegrityKey();
  ASSERT_NE(renewed.key_id, before);
  EXPECT_TRUE(igtk.wk_valid);
  EXPECT_EQ(igtk.wk_keyix, renewed.key_id);
  ASSERT_EQ(renewed.key.size(), 16u);
  EXPECT_EQ(igtk.wk_keylen, 16);
  EXPECT_EQ(std::memcmp(igtk.wk_key, renewed.key.data(), 16), 0);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// The unassociated leg: the platform offloads its preferred network, the device sleeps with the NLO wake event,
// the network appears while the host sleeps, the firmware wakes the host, and after D0 the platform hears why and
// gets one NLO discovery that carries the network.
TEST_F(SleepRoad, AListedNetworkAppearingWhileAsleepWakesTheHostWithOneNloDiscovery) {
  ap_.reset();  // nothing the list names is on the air yet
  static UCHAR ssid[] = "vk-home";
  WDI_AUTH_CIPHER_PAIR open{1, 0};
  ULONG hints[] = {1, 6, 6, 11, 36};  // five hints: the fifth is not kept
  WDI_NLO_NETWORK network{};
  network.Ssid = ssid;
  network.SsidLength = 7;
  network.Pairs = &open;
  network.PairCount = 1;
  network.ChannelHints = hints;
  network.ChannelHintCount = 5;
  WDI_NLO_PARAMETERS nlo{};
  nlo.Present = WDI_NLO_SCAN_SETTINGS_PRESENT;
  nlo.Flags = WDI_NLO_FLAG_ENABLE;
  nlo.Networks = &network;
  nlo.NetworkCount = 1;
  nlo.FastScanPeriod = 10;
  nlo.FastScanIterations = 3;
  nlo.SlowScanPeriod = 60;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &nlo).status, NDIS_STATUS_SUCCESS);
  PSTA_NLO_CONTEXT n = StaFromPort(port_)->Nlo;
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->Installed);
  EXPECT_TRUE(port_->Vap->iv_offload_scanning);
  EXPECT_EQ(n->FastScanPeriod, 10000u);
  EXPECT_EQ(n->SlowScanPeriod, 60000u);
  // The hints first (each once, the fifth dropped), then the preferred set, then the radio's other channels.
  const std::vector<USHORT> head(n->Channels, n->Channels + 6);
  EXPECT_EQ(head, (std::vector<USHORT>{1, 6, 11, 2, 3, 4}));
  EXPECT_EQ(std::count(n->Channels, n->Channels + n->ChannelCount, (USHORT)36), 1);
  auto& wmi = Firmware();
  auto offloads = wmi.NetworkListOffloads();
  ASSERT_EQ(offloads.size(), 1u);
  EXPECT_EQ(offloads.begin()->second.ssids, std::vector<std::string>{"vk-home"});
  ASSERT_FALSE(offloads.begin()->second.channels.empty());
  EXPECT_EQ(offloads.begin()->second.channels.front(), 2412u);

  peer_.Pause();
  WDI_SET_POWER_STATE_PARAMETERS p{};
  p.PowerState = MP_DEVICE_POWER_D3;
  p.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
  p.WakeMasks[0] = MP_PM_WOL_MAGIC;
  p.WakeMasks[3] = MP_PM_WAKE_NLO_DISCOVERY;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &p).status, NDIS_STATUS_SUCCESS);
  Run(20);
  ASSERT_TRUE(wmi.wow_enabled());
  EXPECT_FALSE(wmi.host_woken());

  // The network appears on its hinted channel: the firmware wakes the host, and the host hears nothing yet.
  const size_t indications = wdi_->Indications().size();
  air::ApConfig c;
  c.ssid = "vk-home";
  c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x07};
  c.channel = air::Channel::Of(1);
  ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
  peer_.world().air().SetPathLoss(ap_.get(), wmi.radio(), 40);
  Run(300);
  ASSERT_TRUE(wmi.host_woken());
  EXPECT_EQ(wdi_->Indications().size(), indications);

  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  Run(500);  // more beacons of the network: still one discovery until the next offload scan end
  WDI_WAKE_REASON_PARAMETERS reason{};
  ASSERT_TRUE(WakeReason(&reason));
  EXPECT_EQ(reason.Reason, 0x1000u);
  WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);

  size_t discoveries = 0;
  for (const auto& i : wdi_->Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY) continue;
    discoveries++;
    WDI_BSS_LIST_PARAMETERS list{};
    ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_NLO_DISCOVERY, (ULONG)i.body.size(), i.body.data(),
                              &vk::host::WdiPeerAllocator, &list),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.EntryCount, 1u);
    EXPECT_EQ(0, std::memcmp(list.Entries[0].Bssid, c.bssid.data(), 6));
    WdiCleanupMessage(WDI_MSG_INDICATION_NLO_DISCOVERY, &vk::host::WdiPeerAllocator, &list);
  }
  EXPECT_EQ(discoveries, 1u);

  // A list with enable clear takes the offload out of the firmware and forgets the networks.
  WDI_NLO_PARAMETERS off{};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &off).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(n->Installed);
  EXPECT_EQ(n->NetworkCount, 0u);
  EXPECT_FALSE(port_->Vap->iv_offload_scanning);
  EXPECT_TRUE(Firmware().NetworkListOffloads().empty());
  for (const auto& pr : wdi_->Problems()) ADD_FAILURE() << pr;
}

}  // namespace

namespace {

using vk::ports_test::Logged;

// With modulated DTIM configured (up to 3 DTIM periods, at most 10 beacon intervals).
class ModulatedDtimSleep : public SleepRoad {
 protected:
  void Configure() override {
    SleepRoad::Configure();
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"gEnableModulatedDTIM", 3);
  }
  uint32_t VdevParam(uint32_t id) {
    for (const auto& [n, v] : peer_.world().wmi().Vdevs()) {
      auto it = v.params.find(id);
      if (it != v.params.end()) return it->second;
    }
    return 0xFFFFFFFFu;
  }
};

TEST_F(ModulatedDtimSleep, TheKeptLinkListensOverThreeDtimPeriodsAndTheWakeUpRestoresTheDtimPolicy) {
  Connect();
  ArmWakeSettings();
  port_->Vap->iv_dtim_period = ap_->config().dtim_period;  // as the access point's beacons announce it
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  // DTIM period 2: K = min(10 / 2, 3) = 3, listen interval 6; the firmware's DTIM policy 2.
  EXPECT_EQ(wlan_get_param(port_->Vap, IEEE80211_LISTEN_INTVAL), 6u);
  EXPECT_EQ(VdevParam(71), 2u);
  // The station asked to stay awake: its vdev is the one the firmware keeps.
  auto* scn = (ol_cvn_softc*)Hw11GetScn((PNIC)Adapter()->pNic);
  ASSERT_NE(scn->scn_wowInfo, nullptr);
  EXPECT_EQ(scn->scn_wowInfo->enabled_vdevs, 1u << ((cvn_vap*)port_->Vap)->vdev_id);
  EXPECT_TRUE(Logged(peer_, "Sta11PowerSleep: Port=0 stop WdiPeriodic."));
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(VdevParam(71), 3u);
  EXPECT_EQ(wlan_get_param(port_->Vap, IEEE80211_LISTEN_INTVAL), 6u);  // not changed back
  EXPECT_TRUE(Logged(peer_, "Sta11PowerWakeup: Port=0 flushing scan table."));
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
}

TEST_F(SleepRoad, AfterAFailedResumeTheNextSleepTouchesNothing) {
  Connect();
  PADAPTER a = Adapter();
  MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "resumed failed and need not do anything when trying to enter D3"));
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D3);
  EXPECT_FALSE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_WOW_STATE | MP_ADAPTER_PS_D3_POWEROFF_STATE));
  EXPECT_FALSE(peer_.world().wmi().wow_enabled());
  EXPECT_FALSE(peer_.world().wmi().suspended());
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  // The same state again and a state outside D0..D3 change nothing.
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MpWdiSetPower(a, 5), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D3);
  // What the failed resume would have left: the adapter back at full power for the close.
  MpAdapterClearPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
}

// The platform's bug-check policy chooses no bug check, so that the recovery request is only recorded.
class NoBugCheckSleep : public SleepRoad {
 protected:
  void Configure() override {
    SleepRoad::Configure();
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"BugCheckOnTargetFailure", 0);
  }
};

TEST_F(NoBugCheckSleep, AWakeWithoutTheFirmwaresWakeEventCountsAsAFirmwareFailure) {
  Connect();
  peer_.world().wmi().WithholdWakeEvent(true);
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  const LONG before = MpBugCheckRecordsSinceLoad;
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "Wait for wow wake up reason event time out"));
  EXPECT_TRUE(Logged(peer_, "WOW: No Wake Event Received from firmware"));
  bool requested = false;
  for (LONG i = before; i < MpBugCheckRecordsSinceLoad && i < (LONG)MP_BUGCHECK_RECORD_COUNT; i++)
    requested |= Adapter()->BugCheckRecords[i].Code == 0x1D5u;
  EXPECT_TRUE(requested);
  EXPECT_FALSE(Find(NDIS_STATUS_WDI_INDICATION_WAKE_REASON).has_value());
  EXPECT_EQ(Adapter()->DevicePowerState, MP_DEVICE_POWER_D0);
  peer_.Restart();
}

// A NIC that cannot read a wake reason (no reading routine in its table) gives the wake no reason at all: the
// zeroed summary's reason 0 must not be reported as a network-list wake, though that wake event is armed; the
// wake counts as one without the firmware's event.
TEST_F(SleepRoad, AWakeWhoseReasonCannotBeReadReportsNoNetworkListWake) {
  Connect();
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0, MP_PM_WAKE_NLO_DISCOVERY), NDIS_STATUS_SUCCESS);
  PNIC nic = (PNIC)Adapter()->pNic;
  const PVOID* saved = nic->osif_ops;
  std::vector<PVOID> ops(saved, saved + OL_OSIF_OPS_COUNT);
  ops[137] = nullptr;  // the wake-reason reader
  nic->osif_ops = ops.data();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  nic->osif_ops = saved;
  EXPECT_FALSE(Find(NDIS_STATUS_WDI_INDICATION_WAKE_REASON).has_value());
  EXPECT_TRUE(Logged(peer_, "WOW: No Wake Event Received from firmware"));
  EXPECT_EQ(Adapter()->DevicePowerState, MP_DEVICE_POWER_D0);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
}

TEST_F(SleepRoad, WakeSettingsReachTheFirmwareAsItsEventWords) {
  PNIC nic = (PNIC)Adapter()->pNic;
  auto* scn = (ol_cvn_softc*)Hw11GetScn(nic);
  ASSERT_EQ(Hw11SetPmParameters(nic, MP_PM_WOL_BITMAP | MP_PM_WOL_MAGIC, MP_PM_OFFLOAD_ARP | MP_PM_OFFLOAD_NS, 0,
                                MP_PM_WAKE_AP_ASSOC_LOST | MP_PM_WAKE_GTK_HS_ERROR),
            STATUS_SUCCESS);
  EXPECT_EQ(scn->scn_wowInfo->flags, 11u | 0x200u | 0x400u);
  EXPECT_EQ(scn->scn_wowInfo->wake_event_words[2], 32u + 64u);
  EXPECT_EQ(Hw11GetWowFlags(nic), MP_WOW_FLAG_PATTERNS | MP_WOW_FLAG_MAGIC | MP_WOW_FLAG_EAPOL);
  UCHAR caps[MP_PM_CAPABILITIES_SIZE];
  ASSERT_EQ(Hw11QueryPMCapabilities(nic, caps), NDIS_STATUS_SUCCESS);
  auto word = [&](int i) {
    ULONG v;
    std::memcpy(&v, caps + 4 + 4 * i, 4);
    return v;
  };
  EXPECT_EQ(caps[0], 0x80);
  EXPECT_EQ(caps[1], 2);
  EXPECT_EQ(caps[2], 60);
  EXPECT_EQ(word(1), 0x10003u);
  EXPECT_EQ(word(2), 22u);
  EXPECT_EQ(word(6), 0x83u);  // rekey, ARP and NS offloads
  EXPECT_EQ(word(13), 15u);
}

TEST_F(SleepRoad, ProtocolOffloadSlotsHoldTwoArpTwoNsAndOneRekey) {
  PADAPTER a = Adapter();
  auto add = [&](ULONG type, ULONG id) {
    UCHAR record[MP_PROTOCOL_OFFLOAD_SIZE] = {};
    std::memcpy(record + MP_PM_OFFLOAD_TYPE_OFFSET, &type, 4);
    std::memcpy(record + MP_PM_OFFLOAD_ID_OFFSET, &id, 4);
    return Hw11AddOneProtocolOffload(a, record);
  };
  struct Case {
    ULONG type, id;
    NDIS_STATUS status;
  };
  const Case cases[] = {
      {MP_PM_OFFLOAD_TYPE_ARP, 1, NDIS_STATUS_SUCCESS}, {MP_PM_OFFLOAD_TYPE_ARP, 2, NDIS_STATUS_SUCCESS},
      {MP_PM_OFFLOAD_TYPE_ARP, 3, NDIS_STATUS_NOT_SUPPORTED},  // no third ARP slot
      {MP_PM_OFFLOAD_TYPE_ARP, 2, NDIS_STATUS_SUCCESS},        // the same id replaces its slot
      {MP_PM_OFFLOAD_TYPE_NS, 2, NDIS_STATUS_SUCCESS},  {MP_PM_OFFLOAD_TYPE_NS, 4, NDIS_STATUS_SUCCESS},
      {MP_PM_OFFLOAD_TYPE_RSN_REKEY, 5, NDIS_STATUS_SUCCESS},  {4, 6, NDIS_STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(add(c.type, c.id), c.status) << c.type << "/" << c.id;
  EXPECT_TRUE(Logged(peer_, "(WOW) unsupported ProtocolOffload ID=0x6"));
  // Id 2 is held by an ARP and an NS slot: the removal clears the ARP slot only.
  EXPECT_EQ(Hw11RemoveProtocolOffload(a, 2), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(a->ArpOffloads[0].Valid);
  EXPECT_FALSE(a->ArpOffloads[1].Valid);
  EXPECT_TRUE(a->NsOffloads[0].Valid);
  UCHAR record[MP_PROTOCOL_OFFLOAD_SIZE] = {2};
  ULONG read = 0, needed = 0;
  EXPECT_EQ(Hw11GetProtocolOffloads(a, record, sizeof(record), &read, &needed), NDIS_STATUS_SUCCESS);
  ULONG type;
  std::memcpy(&type, record + MP_PM_OFFLOAD_TYPE_OFFSET, 4);
  EXPECT_EQ(type, MP_PM_OFFLOAD_TYPE_NS);
}

// One protocol-offload message carries an ARP and a rekey offload: both are stored, the ARP one first, with every
// parameter where the NIC layer reads it, and the neighbour-solicitation slots stay empty. The get property
// answers no part while nothing is stored, and afterwards every part with every field, also when an offload of
// another kind shares the id.
TEST_F(SleepRoad, OneProtocolOffloadMessageStoresArpAndRekeyAndTheGetAnswersEveryField) {
  PADAPTER a = Adapter();
  auto get = [&](WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS* out) {
    WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS none{};
    const auto answer = wdi_->SendMessage(OID_WDI_GET_PM_PROTOCOL_OFFLOAD, 0, &none);
    ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(WdiParseMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, (ULONG)answer.body.size(), answer.body.data(),
                              &vk::host::WdiPeerAllocator, out),
              NDIS_STATUS_SUCCESS);
  };
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS back{};
  ASSERT_NO_FATAL_FAILURE(get(&back));
  EXPECT_EQ(back.Present, 0u);
  for (const char* kind : {"IPV4Arp", "IPV6NS", "RSNRekey"})
    EXPECT_TRUE(Logged(peer_, std::string("ProtocolOffload ") + kind + " not found")) << kind;

  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS sent{};
  sent.Present = WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT;
  sent.Arp = {kArpOffloadId, {192, 168, 1, 1}, {192, 168, 1, 20}, {0x02, 0x0A, 0x31, 0x00, 0x00, 0x41}};
  sent.Rekey.OffloadId = kRekeyOffloadId;
  sent.Rekey.KeyReplayCounter = 0x0102030405060708ull;
  for (UCHAR i = 0; i < 16; i++) {
    sent.Rekey.Kck[i] = (UCHAR)(0x80 + i);
    sent.Rekey.Kek[i] = (UCHAR)(0x90 + i);
  }
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, 0, &sent).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(a->ArpOffloads[0].Valid);
  ASSERT_TRUE(a->RekeyOffload.Valid);
  EXPECT_FALSE(a->ArpOffloads[1].Valid);
  EXPECT_FALSE(a->NsOffloads[0].Valid || a->NsOffloads[1].Valid);
  const UCHAR* arp = a->ArpOffloads[0].Record;
  ULONG word = 0;
  EXPECT_EQ((std::memcpy(&word, arp + MP_PM_OFFLOAD_TYPE_OFFSET, 4), word), MP_PM_OFFLOAD_TYPE_ARP);
  EXPECT_EQ((std::memcpy(&word, arp + MP_PM_OFFLOAD_ID_OFFSET, 4), word), kArpOffloadId);
  const UCHAR* params = arp + MP_PM_OFFLOAD_PARAMS_OFFSET;
  EXPECT_EQ(std::memcmp(params + MP_PM_ARP_REMOTE_OFFSET, sent.Arp.RemoteIpv4Address, 4), 0);
  EXPECT_EQ(std::memcmp(params + MP_PM_ARP_HOST_OFFSET, sent.Arp.HostIpv4Address, 4), 0);
  EXPECT_EQ(std::memcmp(params + MP_PM_ARP_MAC_OFFSET, sent.Arp.MacAddress, 6), 0);
  const UCHAR* rekey = a->RekeyOffload.Record + MP_PM_OFFLOAD_PARAMS_OFFSET;
  EXPECT_EQ(std::memcmp(rekey + MP_PM_REKEY_KCK_OFFSET, sent.Rekey.Kck, 16), 0);
  EXPECT_EQ(std::memcmp(rekey + MP_PM_REKEY_KEK_OFFSET, sent.Rekey.Kek, 16), 0);
  EXPECT_EQ(std::memcmp(rekey + MP_PM_REKEY_REPLAY_OFFSET, &sent.Rekey.KeyReplayCounter, 8), 0);
  const std::string added = vk::ports_test::LinesWith(peer_, "(WOW) Add ");
  ASSERT_NE(added.find("Add ARP offload id:00000021"), std::string::npos) << added;
  ASSERT_NE(added.find("Add GTK offload id:00000023"), std::string::npos) << added;
  EXPECT_LT(added.find("Add ARP offload"), added.find("Add GTK offload"));

  // A neighbour-solicitation offload under the ARP offload's id, in a message of its own.
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS ns{};
  ns.Present = WDI_PM_OFFLOAD_NS_PRESENT;
  ns.Ns.OffloadId = kArpOffloadId;
  for (UCHAR i = 0; i < 16; i++) {
    ns.Ns.RemoteIpv6Address[i] = (UCHAR)(0x40 + i);
    ns.Ns.SolicitedNodeIpv6Address[i] = (UCHAR)(0x50 + i);
    ns.Ns.TargetIpv6Address1[i] = (UCHAR)(0x60 + i);
    ns.Ns.TargetIpv6Address2[i] = (UCHAR)(0x70 + i);
  }
  std::memcpy(ns.Ns.MacAddress, sent.Arp.MacAddress, 6);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD, 0, &ns).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(a->NsOffloads[0].Valid);

  ASSERT_NO_FATAL_FAILURE(get(&back));
  EXPECT_EQ(back.Present, WDI_PM_OFFLOAD_ARP_PRESENT | WDI_PM_OFFLOAD_NS_PRESENT | WDI_PM_OFFLOAD_REKEY_PRESENT);
  // Field by field: the parts have padding.
  EXPECT_EQ(back.Arp.OffloadId, kArpOffloadId);
  EXPECT_EQ(std::memcmp(back.Arp.RemoteIpv4Address, sent.Arp.RemoteIpv4Address, 4), 0);
  EXPECT_EQ(std::memcmp(back.Arp.HostIpv4Address, sent.Arp.HostIpv4Address, 4), 0);
  EXPECT_EQ(std::memcmp(back.Arp.MacAddress, sent.Arp.MacAddress, 6), 0);
  EXPECT_EQ(back.Ns.OffloadId, kArpOffloadId);
  EXPECT_EQ(std::memcmp(back.Ns.RemoteIpv6Address, ns.Ns.RemoteIpv6Address, 16), 0);
  EXPECT_EQ(std::memcmp(back.Ns.SolicitedNodeIpv6Address, ns.Ns.SolicitedNodeIpv6Address, 16), 0);
  EXPECT_EQ(std::memcmp(back.Ns.TargetIpv6Address1, ns.Ns.TargetIpv6Address1, 16), 0);
  EXPECT_EQ(std::memcmp(back.Ns.TargetIpv6Address2, ns.Ns.TargetIpv6Address2, 16), 0);
  EXPECT_EQ(std::memcmp(back.Ns.MacAddress, ns.Ns.MacAddress, 6), 0);
  EXPECT_EQ(back.Rekey.OffloadId, kRekeyOffloadId);
  EXPECT_EQ(std::memcmp(back.Rekey.Kck, sent.Rekey.Kck, 16), 0);
  EXPECT_EQ(std::memcmp(back.Rekey.Kek, sent.Rekey.Kek, 16), 0);
  // The replay counter is the firmware's: it has answered no group message yet.
  EXPECT_EQ(back.Rekey.KeyReplayCounter, 0u);
  WdiCleanupMessage(WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, &vk::host::WdiPeerAllocator, &back);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// The add-patterns message's EAPOL request-identity part (bit 4) fills the station's EAPOL slot; the same id
// marked with bit 2 is no EAPOL request. The remove frees the slot.
TEST_F(SleepRoad, TheEapolRequestIdentityPartOfTheAddPatternsMessageIsStoredUnderItsId) {
  PSTATION sta = StaFromPort(port_);
  WDI_WOL_PATTERN_PARAMETERS wol{};
  wol.Present = 0x4;
  wol.EapolPatternId = 0x55;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(sta->WolEapolPattern.InUse);
  wol.Present = WDI_WOL_EAPOL_PRESENT;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_ADD_WOL_PATTERN, 0, &wol).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(sta->WolEapolPattern.InUse);
  EXPECT_EQ(sta->WolEapolPattern.PatternId, 0x55u);
  EXPECT_FALSE(sta->WolMagicPattern.InUse);
  WDI_U32_PARAMETER remove{0, 0x55};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_REMOVE_WOL_PATTERN, 0, &remove).status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(sta->WolEapolPattern.InUse);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

TEST_F(SleepRoad, TheWakeNamesThePlatformsPatternOnlyForAStoredIndex) {
  PSTATION sta = StaFromPort(port_);
  sta->WolPatterns[3].InUse = 1;
  sta->WolPatterns[3].PatternId = 0x33;
  sta->WolMagicPattern.InUse = 1;
  sta->WolMagicPattern.PatternId = 0x44;
  struct Case {
    ULONG reason, index;
    BOOLEAN found;
    ULONG id;
  };
  for (const Case& c : {Case{9, 3, TRUE, 0x33}, Case{9, 22, FALSE, 0}, Case{9, 2, FALSE, 0}, Case{10, 0, TRUE, 0x44},
                        Case{6, 0, FALSE, 0}, Case{1, 3, FALSE, 0}}) {
    MP_WOW_WAKE_SUMMARY wake{};
    wake.Reason = c.reason;
    wake.PatternIndex = c.index;
    ULONG id = 0;
    EXPECT_EQ(MpGetWowPatternId(Adapter(), &wake, &id), c.found) << c.reason << "/" << c.index;
    EXPECT_EQ(id, c.id);
  }
  sta->WolPatterns[3].InUse = 0;
  sta->WolMagicPattern.InUse = 0;
}

TEST_F(SleepRoad, APatternLongerThanItsMaskIsRefusedBeforeAnythingIsStored) {
  struct Case {
    ULONG id, pattern, mask;
    NDIS_STATUS status;
  };
  for (const Case& c : {Case{9, 24, 1, (NDIS_STATUS)0xC0010016L},   // 8 mask bits for 24 pattern bytes
                        Case{10, 129, 17, (NDIS_STATUS)0xC0010016L},  // longer than the largest pattern
                        Case{11, 16, 129, (NDIS_STATUS)0xC0010016L},  // a mask longer than the largest pattern
                        Case{12, 128, 16, NDIS_STATUS_SUCCESS}}) {
    EXPECT_EQ(AddBitmapPattern(c.id, std::vector<uint8_t>(c.pattern, 0x11), std::vector<uint8_t>(c.mask, 0xFF)),
              c.status)
        << c.id;
    EXPECT_EQ((bool)StaIsWolPatternIdStored(port_, c.id), c.status == NDIS_STATUS_SUCCESS) << c.id;
  }
  Run(50);
  EXPECT_EQ(peer_.world().wmi().wow_patterns(), 1u);
}

// A scan the platform's task runs when the device goes to D3: the firmware ends it as it suspends, and the task
// completes once, as cancelled; nothing more comes of it after the wake (its watchdog is gone with it).
TEST_F(SleepRoad, AScanTaskRunningWhenTheDeviceSleepsEndsOnceAsCancelled) {
  auto& wmi = peer_.world().wmi();
  wmi.StallScans(true);
  std::vector<ULONG> channels = {1, 6, 11};
  WDI_SCAN_PARAMETERS scan = ScanParameters(channels);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_TRUE(wmi.scanning());
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_MAGIC, 0), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wmi.scanning());
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_EQ(Find(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE)->header.Status, NDIS_STATUS_FAILURE);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  Run(STA_TASK_SCAN_WATCHDOG_MS + 500);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  wmi.StallScans(false);
}

// The platform's own scan when the device goes to D3: the station's sleep cancels it and waits, in 15-ms steps as
// the device is entering low power, for its end, which the platform hears once as the scan's confirmation. A
// firmware that ignores the stop is waited for 5 s, and the scan is then completed on the host as timed out.
TEST_F(SleepRoad, ThePlatformsOwnScanEndsOnceBeforeTheDeviceSleeps) {
  auto& wmi = peer_.world().wmi();
  wmi.StallScans(true);
  std::vector<UCHAR> request(96, 0);  // any BSS, active, one wildcard SSID
  const ULONG bss_any = 3, active = 1, ssids_at = 4, one_ssid = 1;
  std::memcpy(request.data(), &bss_any, 4);
  std::memcpy(request.data() + 12, &active, 4);
  std::memcpy(request.data() + 20, &ssids_at, 4);
  std::memcpy(request.data() + 24, &one_ssid, 4);
  auto confirms = [](PVOID id) {
    size_t n = 0;
    for (const auto& i : vk::ndis::StatusIndications())
      n += i.code == (NDIS_STATUS)NDIS_STATUS_DOT11_SCAN_CONFIRM && i.requestId == id;
    return n;
  };
  struct Case {
    const char* what;
    bool ignore_stop;
    PVOID id;
  };
  for (const Case& c : {Case{"the firmware ends it", false, (PVOID)0x5A01},
                        Case{"the firmware ignores the stop", true, (PVOID)0x5A02}}) {
    SCOPED_TRACE(c.what);
    wmi.IgnoreScanStops(c.ignore_stop);
    const uint64_t start = kernel::Now100ns();
    ASSERT_EQ(Port11StartScan(port_, 0, c.id, request.data(), (ULONG)request.size(), 0), NDIS_STATUS_SUCCESS);
    Run(20);
    ASSERT_TRUE(Sta11IsScanInProgress(port_));
    const size_t steps = vk::ports_test::TimesLogged(peer_, "Waiting for scan to terminate TotalDelay=15 ");
    peer_.Pause();
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_MAGIC, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sta11IsScanInProgress(port_), 0u);
    EXPECT_EQ(confirms(c.id), 1u);
    EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "Waiting for scan to terminate TotalDelay=15 "), steps + 1);
    EXPECT_EQ(Logged(peer_, "Timeout terminating scan "), c.ignore_stop);
    EXPECT_EQ(kernel::Now100ns() - start >= 5000ull * 10000, c.ignore_stop);
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    Run(200);
    EXPECT_EQ(confirms(c.id), 1u);
  }
  wmi.IgnoreScanStops(false);
  wmi.StallScans(false);
}

// Without wake on wireless configured the capabilities are the header and zeros.
using NoWowAdapter = vk::ports_test::WdiAdapter;
TEST_F(NoWowAdapter, PowerCapabilitiesAreEmptyWithoutWakeOnWireless) {
  UCHAR caps[MP_PM_CAPABILITIES_SIZE];
  std::memset(caps, 0xEE, sizeof(caps));
  ASSERT_EQ(Hw11QueryPMCapabilities((PNIC)Adapter()->pNic, caps), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(caps[0], 0x80);
  EXPECT_EQ(caps[2], 60);
  for (size_t i = 4; i < sizeof(caps); i++) EXPECT_EQ(caps[i], 0) << i;
  EXPECT_EQ(Hw11GetWowFlags((PNIC)Adapter()->pNic), 0u);
}

}  // namespace

// ----- Break-it experiments: repeated and crossing transitions, full pools, vanishing peers ---------------------------
namespace {

using vk::ports_test::Logged;

// D0 while at D0 and D3 while at D3 are the state again: nothing is woken or armed a second time, and the one sleep
// in between still wakes on its pattern with its reason.
TEST_F(SleepRoad, TheSameStateAgainArmsNothingTwiceAndTheSleepStillWakesOnce) {
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  const size_t before = wdi_->Indications().size();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wdi_->Indications().size(), before);
  EXPECT_FALSE(Logged(peer_, "Wait for wow wake up reason event time out"));
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, MP_PM_OFFLOAD_ARP), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wmi.wow_enabled());
  const size_t suspends = vk::ports_test::TimesLogged(peer_, "System will retain power supply for WLAN.");
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, MP_PM_OFFLOAD_ARP), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "System will retain power supply for WLAN."), suspends);
  EXPECT_TRUE(wmi.wow_enabled());
  EXPECT_EQ(Adapter()->DevicePowerState, MP_DEVICE_POWER_D3);
  ApSendsUdp();
  Run(50);
  ASSERT_TRUE(wmi.host_woken());
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), 1u);
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// The platform's connect is still joining an access point that went silent when the device goes to D3: the sleep
// ends the join, the connect task completes once, and nothing of it comes back after the wake.
TEST_F(SleepRoad, ASleepDuringAConnectToASilentAccessPointCompletesTheConnectOnce) {
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> beacon;
  ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
  ap_->SetSilent(true);
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ULONG open = 1, none = 0;
  WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &candidate);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
  Run(30);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_MAGIC, 0), NDIS_STATUS_SUCCESS);
  EXPECT_NE(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ap_->SetSilent(false);
  Run(6000);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
  EXPECT_NE(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

// The association dropped with the station's vap and its scan table (a sleep without wake settings, a firmware
// recovery): the platform's disconnect ends the connection the station kept for its recovery, and after a sleep a
// new connect to the same access point works.
class LostVapRoad : public SleepRoad {
 protected:
  void Configure() override {
    SleepRoad::Configure();
    vk::ports_test::EnableTargetRecovery();
  }
  void Disconnect() {
    Run(100);
    WDI_DISCONNECT_PARAMETERS d{};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DISCONNECT, 0, &d).status, NDIS_STATUS_SUCCESS);
    Run(200);
    ASSERT_FALSE(wdi_->TaskOutstanding());
    EXPECT_EQ(StaFromPort(port_)->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
    EXPECT_TRUE(peer_.BugChecks().empty());
  }
  void ConnectAgain() {
    const size_t completions = Count(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    WDI_BSS_ENTRY candidate{};
    std::vector<uint8_t> beacon;
    ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
    WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
    ULONG open = 1, none = 0;
    WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &candidate);
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status, NDIS_STATUS_SUCCESS);
    RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000, completions + 1);
    EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
    auto info = ap_->StationInfoOf(Own());
    EXPECT_TRUE(info.has_value() && info->associated);
    for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  }
};

TEST_F(LostVapRoad, AfterASleepWithoutWakeSettings) {
  Connect();
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3), NDIS_STATUS_SUCCESS);
  EXPECT_NE(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  ConnectAgain();
}

TEST_F(LostVapRoad, AfterAFirmwareRecovery) {
  ol_target_failure_forget();  // no earlier assertion counts as a repeat of this one
  Connect();
  AssertFirmwareAndRecover(0x1234);
  ASSERT_EQ(peer_.world().boots(), 2u);
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  // The recovery's own pause ended with it: the adapter scans and connects again.
  EXPECT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_PAUSED));
  ConnectAgain();
}

// After a wake from a sleep with wake on wireless the statistics periods (parameters 73 and 74) reach the firmware
// again: the target's pause of the suspend ended with the wake.
TEST_F(SleepRoad, StatisticsPeriodsReachTheFirmwareAfterAWake) {
  Connect();
  ArmWakeSettings();
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ol_cvn_softc* scn = ol_cvn_softc_of(Adapter());
  ASSERT_NE(scn, nullptr);
  const ULONG vdev = 700, pdev = 900;
  ASSERT_EQ(ol_cvn_set_config_param(scn, 73, &vdev), 0u);
  ASSERT_EQ(ol_cvn_set_config_param(scn, 74, &pdev), 0u);
  Run(50);
  const auto params = peer_.world().wmi().PdevParams();
  EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(32u, 700u)), params.end());
  EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(31u, 900u)), params.end());
}

// The firmware stops completing frames; the platform deletes the station port and then stops its data path (the
// order a road's end uses): the frames the firmware still owes are released at the stop, and their completion
// reads neither the deleted port nor its vap.
TEST_F(SleepRoad, FramesOwedForADeletedPortAreReleasedAtTheStopWithoutThePort) {
  Connect();
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Withhold);
  air::Bytes frame = air::DataHeader(false, 0, ap_->config().bssid, Own(), ap_->config().bssid, 0, air::kFcToDs);
  const air::Bytes body = air::LlcSnap(0x88B5, air::Bytes(64, 0x5A));
  frame.insert(frame.end(), body.begin(), body.end());
  for (int i = 0; i < 4; i++) ASSERT_EQ(dp_->Queue(0, frame.data(), frame.size()), NDIS_STATUS_SUCCESS);
  dp_->Send();
  Run(50);
  ASSERT_EQ(dp_->in_flight(), 4u);
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
  port_ = nullptr;
  StopDataPath(dp_);
  EXPECT_EQ(dp_->in_flight(), 0u);
  dp_.reset();
  EXPECT_EQ(Adapter()->PendingSends, 0);
  EXPECT_TRUE(peer_.BugChecks().empty());
}

// The firmware asserts while the host sleeps with wake on wireless: the failure stays a failure through the wake
// (no wake-reason bug check on a dead firmware) and is recovered once the device is back in D0.
TEST_F(LostVapRoad, AFirmwareCrashDuringASleepIsRecoveredAtD0) {
  ASSERT_NO_FATAL_FAILURE(CrashWhileAsleep());
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  RunSeconds(10);
  PADAPTER a = Adapter();
  EXPECT_EQ(a->AssertCounter, 1u);
  EXPECT_EQ(peer_.world().boots(), 2u);
  EXPECT_EQ((ULONG)ReadAcquire(&ol_cvn_softc_of(a)->target_status), (ULONG)OL_TARGET_STATUS_UP);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_DUMPED | MP_ADAPTER_TARGET_RECOVERY | MP_ADAPTER_RESET_IN_PROGRESS));
  for (LONG i = 0; i < ReadAcquire(&MpBugCheckRecordsSinceLoad) && i < (LONG)MP_BUGCHECK_RECORD_COUNT; i++) {
    ADD_FAILURE() << std::hex << "the bug-check policy was asked about 0x" << a->BugCheckRecords[i].Code;
  }
  EXPECT_TRUE(peer_.BugChecks().empty());
  // The recovered adapter takes the platform's requests again: the connection it kept for the recovery ends, and
  // the rebooted firmware, which knows nothing of the sleep, lets the scan hear the access point to connect again.
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_PAUSED));
  ConnectAgain();
}

// With every default (no recovery, the bug-check policy's default bits) the same crash during a sleep is the one
// failure it is: the wake finds a failed target and no wake reason, which the policy is not asked to judge as a
// second, missing-wake-event fault (0x1D5, which its default bits would raise).
TEST_F(SleepRoad, AFirmwareCrashDuringASleepWithEveryDefaultIsNoSecondFaultAtD0) {
  ASSERT_NO_FATAL_FAILURE(CrashWhileAsleep());
  const LONG before = ReadAcquire(&MpBugCheckRecordsSinceLoad);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  RunSeconds(2);
  PADAPTER a = Adapter();
  EXPECT_EQ(a->AssertCounter, 1u);
  EXPECT_EQ((ULONG)ReadAcquire(&ol_cvn_softc_of(a)->target_status), (ULONG)OL_TARGET_STATUS_FAILED);
  for (LONG i = before; i < ReadAcquire(&MpBugCheckRecordsSinceLoad) && i < (LONG)MP_BUGCHECK_RECORD_COUNT; i++) {
    EXPECT_NE(a->BugCheckRecords[i].Code, 0x1D5u);
  }
  EXPECT_TRUE(peer_.BugChecks().empty());
}

// The access point ends the association while the host sleeps with wake on a lost association armed (it
// deauthenticates, disassociates or leaves the air): the firmware wakes the host, and after D0 the platform hears
// the wake reason "association lost" and one disassociation, the station is disconnected and connects again.
TEST_F(LostVapRoad, AnAccessPointLeavingWhileTheHostSleepsWakesItAndEndsTheConnection) {
  struct Case {
    const char* what;
    std::function<void(air::AccessPoint&, const air::Mac&)> leave;
    bool gone_from_the_air;  // it comes back as a new access point for the next connect
  };
  const Case cases[] = {
      {"deauthentication", [](air::AccessPoint& ap, const air::Mac& sta) { ap.Deauthenticate(sta, 3); }, false},
      {"disassociation", [](air::AccessPoint& ap, const air::Mac& sta) { ap.Disassociate(sta, 8); }, false},
      {"silence", [](air::AccessPoint& ap, const air::Mac&) { ap.Vanish(); }, true},
  };
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reasons = Count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON);
    const size_t gone = Count(kDisassociation);
    peer_.Pause();
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0, MP_PM_WAKE_AP_ASSOC_LOST), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wmi.wow_enabled());
    c.leave(*ap_, Own());
    Run(3000);
    ASSERT_TRUE(wmi.host_woken());
    EXPECT_EQ(Count(kDisassociation), gone) << "nothing reaches a sleeping host";
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    Run(200);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), reasons + 1);
    WDI_WAKE_REASON_PARAMETERS reason{};
    ASSERT_TRUE(WakeReason(&reason));
    EXPECT_EQ(reason.Reason, 0x1001u);
    WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);
    EXPECT_EQ(Count(kDisassociation), gone + 1);
    EXPECT_NE(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
    EXPECT_EQ(StaFromPort(port_)->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
    if (c.gone_from_the_air) {
      const air::ApConfig config = ap_->config();
      ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), config);
      peer_.world().air().SetPathLoss(ap_.get(), wmi.radio(), 40);
    }
    ConnectAgain();
  }
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
  EXPECT_TRUE(peer_.BugChecks().empty());
}

// A pattern wakes the host, and its access point leaves the air before the platform has brought the device back to
// D0: the wake already taken, the beacon miss still reaches the host once awake, so the connection ends with one
// disassociation and a new one is made.
TEST_F(LostVapRoad, AnAccessPointLostAfterAnotherWakeEndsTheConnectionOnceTheHostIsAwake) {
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  const size_t gone = Count(kDisassociation);
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0, MP_PM_WAKE_AP_ASSOC_LOST), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wmi.wow_enabled());
  ApSendsUdp();
  Run(50);
  ASSERT_TRUE(wmi.host_woken());
  ap_->Vanish();
  Run(3000);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  Run(3000);
  WDI_WAKE_REASON_PARAMETERS reason{};
  ASSERT_TRUE(WakeReason(&reason));
  EXPECT_EQ(reason.Reason, 1u) << "the pattern woke the host";
  WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);
  EXPECT_EQ(Count(kDisassociation), gone + 1) << wmi.roam_events() << " roam events";
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.ConnectState, STA_CONN_STATE_DISCONNECTED);
  const air::ApConfig config = ap_->config();
  ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), config);
  peer_.world().air().SetPathLoss(ap_.get(), wmi.radio(), 40);
  ConnectAgain();
  EXPECT_TRUE(peer_.BugChecks().empty());
}

// Twenty-two distinct wake patterns fill the station's slots and the firmware's table; the twenty-third is refused
// as the slots being full, and the firmware keeps only the twenty-two the station knows.
TEST_F(SleepRoad, TheTwentyThirdPatternIsRefusedAsSlotsFullAndLeavesNothingInTheFirmware) {
  auto add = [&](ULONG id) {
    std::vector<uint8_t> pattern(16, 0);
    std::memcpy(pattern.data(), port_->CurrentMacAddress, 6);
    pattern[14] = (uint8_t)id;
    return AddBitmapPattern(id, pattern, {0xFF, 0xFF});
  };
  for (ULONG id = 100; id < 100 + STA_WOL_PATTERN_COUNT; id++) ASSERT_EQ(add(id), NDIS_STATUS_SUCCESS) << id;
  EXPECT_EQ(add(100 + STA_WOL_PATTERN_COUNT), (NDIS_STATUS)0xC0232003L);
  Run(100);
  EXPECT_EQ(peer_.world().wmi().wow_patterns(), STA_WOL_PATTERN_COUNT);
  EXPECT_FALSE(StaIsWolPatternIdStored(port_, 100 + STA_WOL_PATTERN_COUNT));
  // A freed slot takes the next pattern.
  WDI_U32_PARAMETER remove{};
  remove.Value = 105;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_REMOVE_WOL_PATTERN, 0, &remove).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(add(100 + STA_WOL_PATTERN_COUNT), NDIS_STATUS_SUCCESS);
  Run(100);
  EXPECT_EQ(peer_.world().wmi().wow_patterns(), STA_WOL_PATTERN_COUNT);
  EXPECT_TRUE(StaIsWolPatternIdStored(port_, 100 + STA_WOL_PATTERN_COUNT));
}

// A list of twenty networks keeps the first sixteen; a network beyond them, and a network the platform has taken
// off the list meanwhile, are never discovered; a listed one is, once.
TEST_F(SleepRoad, OnlyTheNetworksStillListedAreDiscovered) {
  ap_.reset();
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++) names.push_back("net" + std::to_string(100 + i));
  auto offload = [&](const std::vector<std::string>& list) {
    std::vector<WDI_NLO_NETWORK> networks(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      networks[i].Ssid = (PUCHAR)list[i].data();
      networks[i].SsidLength = (ULONG)list[i].size();
    }
    WDI_NLO_PARAMETERS nlo{};
    nlo.Present = WDI_NLO_SCAN_SETTINGS_PRESENT;
    nlo.Flags = WDI_NLO_FLAG_ENABLE;
    nlo.Networks = networks.data();
    nlo.NetworkCount = (ULONG)networks.size();
    nlo.FastScanPeriod = 1;
    nlo.FastScanIterations = 3;
    nlo.SlowScanPeriod = 2;
    return wdi_->SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &nlo).status;
  };
  ASSERT_EQ(offload(names), NDIS_STATUS_SUCCESS);
  auto& wmi = peer_.world().wmi();
  std::vector<std::unique_ptr<air::AccessPoint>> aps;
  auto appear = [&](const std::string& name, uint8_t last) {
    air::ApConfig c;
    c.ssid = name;
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0C, last};
    c.channel = air::Channel::Of(1);  // where the awake radio listens
    aps.push_back(std::make_unique<air::AccessPoint>(peer_.world().air(), c));
    peer_.world().air().SetPathLoss(aps.back().get(), wmi.radio(), 40);
    Run(3000);
  };
  appear(names[17], 1);  // beyond the sixteen kept
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY), 0u);
  ASSERT_EQ(offload({names[5]}), NDIS_STATUS_SUCCESS);
  appear(names[3], 2);  // taken off the list
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY), 0u);
  appear(names[5], 3);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY), 1u);
  WDI_NLO_PARAMETERS off{};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, 0, &off).status, NDIS_STATUS_SUCCESS);
  aps.clear();
  for (const auto& pr : wdi_->Problems()) ADD_FAILURE() << pr;
}

// Without wake on wireless the power is cut at D3. A bootloader that stops answering fails every attach round of
// the return to D0: the resume failure is kept, the next sleep touches nothing, and the adapter still closes.
class PowerCutSleep : public SleepRoad {
 protected:
  void Configure() override {
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"BugCheckOnTargetFailure", 0);
  }
};

TEST_F(PowerCutSleep, AResumeThatCannotAttachLeavesTheNextSleepUntouched) {
  PADAPTER a = Adapter();
  auto& world = peer_.world();
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE));
  ASSERT_TRUE(Logged(peer_, "System will cut off the power supply for WLAN."));
  world.chip().WithholdResponses(true);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "Hw11ResumeNic: Fail to attach to Adapter after resume."));
  EXPECT_TRUE(Logged(peer_, "MpWdiSetPower: Failed to resume NIC"));
  EXPECT_TRUE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED));
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D0);
  const size_t cuts = vk::ports_test::TimesLogged(peer_, "System will cut off the power supply for WLAN.");
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer_, "resumed failed and need not do anything when trying to enter D3"));
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "System will cut off the power supply for WLAN."), cuts);
  // The bootloader answers again: the next return to D0 attaches and clears the mark.
  world.chip().WithholdResponses(false);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED));
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
}

}  // namespace

namespace {

// With the wake manager's forced-awake votes enabled: the station's vote on the device's power mode.
class ForceAwakeRoad : public SleepRoad {
 protected:
  void Configure() override {
    SleepRoad::Configure();
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"EnableForceAwake", 1);
  }
  LONG PowerModeVote() {
    hif_sc* sc = ((PNIC)Adapter()->pNic)->sc_osdev->offload_hif;
    KIRQL irql;
    KeAcquireSpinLock(&sc->wake_lock, &irql);
    const LONG vote = sc->wake_requests[PCIE_WAKE_CLIENT_POWER_MODE];
    KeReleaseSpinLock(&sc->wake_lock, irql);
    return vote;
  }
};

// The connect's end asks for full power only for an associated station that saves no power itself and does not
// leave its power to the platform; any of them lets the device manage its power again.
TEST_F(ForceAwakeRoad, OnlyAnAssociatedStationWithoutPowerSaveKeepsTheDeviceAtFullPower) {
  PSTATION sta = StaFromPort(port_);
  ASSERT_EQ(port_->AutoPowerMgmt, 0u);
  Connect();
  EXPECT_EQ(PowerModeVote(), PCIE_WAKE_FORCE_AWAKE);
  struct Case {
    ULONG auto_pm, level, assoc;
    LONG vote;
  };
  for (const Case& c : {Case{1, 0, STA_ASSOCIATED, PCIE_WAKE_NORMAL}, Case{0, 24, STA_ASSOCIATED, PCIE_WAKE_NORMAL},
                        Case{0, 0, STA_NOT_ASSOCIATED, PCIE_WAKE_NORMAL}, Case{0, 0, STA_ASSOCIATED, PCIE_WAKE_FORCE_AWAKE}}) {
    port_->AutoPowerMgmt = c.auto_pm;
    sta->Config.PowerSaveLevel = c.level;
    NdisAcquireSpinLock(&sta->ConnectContext.Lock);
    sta->ConnectContext.AssocState = c.assoc;
    NdisReleaseSpinLock(&sta->ConnectContext.Lock);
    StaUpdateDevicePowerMode(sta);
    EXPECT_EQ(PowerModeVote(), c.vote) << c.auto_pm << "/" << c.level << "/" << c.assoc;
  }
}

}  // namespace

namespace {

// The low-power period the platform reads back runs from the first request that left D0 to the return to D0: a
// repeated D3 does not restart it, and neither a D0 at D0 nor a refused state records one.
TEST_F(SleepRoad, TheLowPowerPeriodRunsFromTheSleepThatLeftD0ToTheWake) {
  PADAPTER a = Adapter();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->LastLowPowerDuration, 0u);
  ASSERT_EQ(SetPower(2), NDIS_STATUS_SUCCESS);  // D1: not a state this device enters
  EXPECT_EQ(a->DevicePowerState, MP_DEVICE_POWER_D0);
  EXPECT_EQ(a->LowPowerEntryUptime, 0u);
  peer_.Pause();
  const uint64_t start = kernel::Now100ns() / 10000;
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_MAGIC, 0), NDIS_STATUS_SUCCESS);
  kernel::AdvanceMs(3000);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_MAGIC, 0), NDIS_STATUS_SUCCESS);
  kernel::AdvanceMs(2000);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  const uint64_t end = kernel::Now100ns() / 10000;
  EXPECT_GE(a->LastLowPowerDuration, 5000u);
  EXPECT_LE(a->LastLowPowerDuration, end - start);
  EXPECT_EQ(a->LowPowerEntryUptime, 0u);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
}

}  // namespace

namespace {

// The firmware never confirms the WoW suspend: the wait ends in the target-failure request, and the platform's
// return to D0 still brings the kept link back.
TEST_F(NoBugCheckSleep, ASuspendTheFirmwareNeverConfirmsIsReportedAndTheWakeStillReturns) {
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  wmi.WithholdSuspendComplete(true);
  const LONG before = MpBugCheckRecordsSinceLoad;
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  bool requested = false;
  for (LONG i = before; i < MpBugCheckRecordsSinceLoad && i < (LONG)MP_BUGCHECK_RECORD_COUNT; i++)
    requested |= Adapter()->BugCheckRecords[i].Code == 725u;
  EXPECT_TRUE(requested);
  wmi.WithholdSuspendComplete(false);
  ApSendsUdp();
  Run(50);
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaFromPort(port_)->ConnectContext.AssocState, STA_ASSOCIATED);
  const size_t heard = ap_->Received().size();
  SendToAp({'l', 'a', 't', 'e'});
  EXPECT_EQ(ap_->Received().size(), heard + 1);
}

}  // namespace

namespace {

// A received data frame becomes its Ethernet form (the platform's view of a wake packet), and that form turned
// back into a wake pattern selects exactly the frame's bytes; frames too short, without LLC/SNAP or longer than the
// largest pattern are refused.
TEST(WakePacketForm, ADataFrameBecomesItsEthernetFormAndBackAPatternThatMatchesIt) {
  const air::Mac sta = {0x02, 0, 0, 0, 0x0A, 1}, ap = {0x02, 0, 0, 0, 0x0B, 1}, src = {0x02, 0, 0, 0, 0x0C, 1};
  const air::Bytes payload = {0x45, 0x00, 0x00, 0x1C, 0x11, 0x22};
  for (bool qos : {false, true}) {
    SCOPED_TRACE(qos ? "QoS data" : "data");
    air::Bytes frame = air::DataHeader(qos, 0, sta, ap, src, 0, air::kFcFromDs);
    const air::Bytes body = air::LlcSnap(0x88B5, payload);
    frame.insert(frame.end(), body.begin(), body.end());
    UCHAR dix[STA_WOL_PATTERN_MAX];
    ULONG n = 0;
    ASSERT_EQ(Sta11ConvertCvntoOsPattern(dix, sizeof(dix), frame.data(), (ULONG)frame.size(), &n), 1);
    ASSERT_EQ(n, frame.size() - (qos ? 2 : 0) - 18);
    EXPECT_EQ(std::memcmp(dix, sta.data(), 6), 0);
    EXPECT_EQ(std::memcmp(dix + 6, src.data(), 6), 0);
    EXPECT_EQ(dix[12], 0x88);
    EXPECT_EQ(dix[13], 0xB5);
    EXPECT_EQ(std::memcmp(dix + 14, payload.data(), payload.size()), 0);
    if (qos) continue;  // patterns describe frames without QoS control
    UCHAR mask[STA_WOL_PATTERN_MAX / 8];
    std::memset(mask, 0xFF, sizeof(mask));
    UCHAR pattern[IEEE80211_WOL_DOT11_MAX], bytes[IEEE80211_WOL_DOT11_MAX];
    ULONG length = 0;
    ASSERT_EQ(ieee80211_convert_dix_to_dot11(nullptr, dix, n, mask, pattern, bytes, 0, &length), 0);
    EXPECT_EQ(length, n + 18);
    size_t selected = 0;
    for (size_t k = 0; k < frame.size(); k++) {
      if (bytes[k] != 0xFF) continue;
      selected++;
      EXPECT_EQ(pattern[k], frame[k]) << k;
    }
    EXPECT_EQ(selected, 1 + 6 + 6 + 2 + payload.size());
  }
  air::Bytes frame = air::DataHeader(false, 0, sta, ap, src, 0, air::kFcFromDs);
  const air::Bytes snap = air::LlcSnap(0x0800, air::Bytes(100, 0x5A));
  frame.insert(frame.end(), snap.begin(), snap.end());
  UCHAR dix[STA_WOL_PATTERN_MAX];
  ULONG n = 7;
  EXPECT_EQ(Sta11ConvertCvntoOsPattern(dix, sizeof(dix), frame.data(), (ULONG)frame.size(), &n), 0);  // 132 bytes
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Sta11ConvertCvntoOsPattern(dix, sizeof(dix), frame.data(), 31, &n), 0);
  frame[24] = 0x00;
  EXPECT_EQ(Sta11ConvertCvntoOsPattern(dix, sizeof(dix), frame.data(), 64, &n), 0);
  frame[24] = 0xAA;
  EXPECT_EQ(Sta11ConvertCvntoOsPattern(dix, 20, frame.data(), 64, &n), 0);  // 46 bytes do not fit in 20
  EXPECT_EQ(Sta11ConvertCvntoOsPattern(dix, sizeof(dix), frame.data(), 64, &n), 1);
  EXPECT_EQ(n, 46u);
}

}  // namespace

namespace {

// The firmware marked its scratch word as asserted while the host slept: the wake reads no wake reason, clears the
// word and requests the target-failure handling (0x2D8) instead of waiting for an event that cannot come.
TEST_F(NoBugCheckSleep, AFirmwareThatAssertedWhileTheHostSleptIsReportedAtTheWake) {
  Connect();
  peer_.Pause();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D3, MP_PM_WOL_BITMAP, 0), NDIS_STATUS_SUCCESS);
  const ULONG scratch = TGT_REG(TGT_FW_INDICATOR_ADDRESS) - 12u;
  peer_.world().chip().SetRegister(scratch, 0xFAFBFCFDu);
  const LONG before = MpBugCheckRecordsSinceLoad;
  const uint64_t start = kernel::Now100ns();
  ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
  bool requested = false;
  for (LONG i = before; i < MpBugCheckRecordsSinceLoad && i < (LONG)MP_BUGCHECK_RECORD_COUNT; i++)
    requested |= Adapter()->BugCheckRecords[i].Code == 0x2D8u;
  EXPECT_TRUE(requested);
  EXPECT_EQ(peer_.world().chip().Register(scratch), 0u);
  EXPECT_TRUE(Logged(peer_, "WOW: No Wake Event Received from firmware"));
  EXPECT_FALSE(Logged(peer_, "Wait for wow wake up reason event time out"));
  EXPECT_LT(kernel::Now100ns() - start, 512ull * 10000);
  EXPECT_FALSE(Find(NDIS_STATUS_WDI_INDICATION_WAKE_REASON).has_value());
  peer_.Restart();
}

}  // namespace

namespace {

// Wakes the firmware raises on its own reach the platform only as their reasons allow: an unknown reason is not
// reported, a pattern index beyond the table reports the match without a pattern id, and the access point's loss
// (its wake event selected) is reported as such.
TEST_F(SleepRoad, TheFirmwaresOwnWakesReachThePlatformOnlyAsTheirReasonsAllow) {
  Connect();
  ArmWakeSettings();
  auto& wmi = peer_.world().wmi();
  const uint32_t vdev = ((cvn_vap*)port_->Vap)->vdev_id;
  struct Case {
    const char* what;
    uint32_t reason, index;
    ULONG wdi_reason;  // 0: nothing reported
  };
  for (const Case& c : {Case{"unknown reason", 11, 0, 0}, Case{"pattern index beyond the table", 9, 0xFFFFFFFFu, 1},
                        Case{"access point lost", 1, 0, 0x1001}}) {
    SCOPED_TRACE(c.what);
    peer_.Pause();
    WDI_SET_POWER_STATE_PARAMETERS p{};
    p.PowerState = MP_DEVICE_POWER_D3;
    p.Present = WDI_SET_POWER_WAKE_MASKS_PRESENT;
    p.WakeMasks[0] = MP_PM_WOL_BITMAP;
    p.WakeMasks[3] = MP_PM_WAKE_AP_ASSOC_LOST;
    ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &p).status, NDIS_STATUS_SUCCESS);
    Run(20);
    ASSERT_TRUE(wmi.wow_enabled());
    const size_t reasons = Count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON);
    wmi.WakeHostWith(vdev, c.reason, c.index, air::Bytes(40, 0x5A));
    Run(20);
    ASSERT_EQ(SetPower(MP_DEVICE_POWER_D0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
    Run(200);
    ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_WAKE_REASON), reasons + (c.wdi_reason != 0 ? 1 : 0));
    if (c.wdi_reason == 0) continue;
    WDI_WAKE_REASON_PARAMETERS reason{};
    ASSERT_TRUE(WakeReason(&reason));
    EXPECT_EQ(reason.Reason, c.wdi_reason);
    EXPECT_FALSE(reason.Present & WDI_WAKE_PATTERN_ID_PRESENT);
    EXPECT_FALSE(reason.Present & WDI_WAKE_PAYLOAD_PRESENT);
    WdiCleanupMessage(WDI_MSG_INDICATION_WAKE_REASON, &vk::host::WdiPeerAllocator, &reason);
  }
  for (const auto& pr : wdi_->Problems()) ADD_FAILURE() << pr;
}

}  // namespace
