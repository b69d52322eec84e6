// The port-bound WDI properties of checksum and encapsulation offload, connection quality, statistics, association
// parameters and automatic power save on an opened adapter's station port, through the platform's WDI side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/device_power.h"
#include "core/log.h"
#include "core/port_view.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "tests/core/debug_settings_guard.h"
#include "umac/core/vap.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "wdi/oid_handlers.h"
#include "umac/core/mgmt_state.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;
using vk::ports_test::Tlv;

constexpr ULONG kTcpOffloadOid = 0xE4400075, kEncapOid = 0xE440007C, kConnectionQualityOid = 0xE4400020,
                kAssocParamsOid = 0xE4400063, kAutoPowerSaveOid = 0xE440004E;
constexpr ULONG kTaskOffloadIndication = 0x40050068;

class WdiProperty : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    port_ = vk::ports_test::AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    Adapter()->enableTCPChkSumOffload = 1;
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
  }
  void TearDown() override {
    EXPECT_TRUE(wdi_->Problems().empty());
    vk::ports_test::RemovePort(Adapter(), port_);
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  // The last task-offload indication, decoded.
  WDI_TCP_OFFLOAD_CAPABILITIES LastOffloadIndication() {
    WDI_TCP_OFFLOAD_CAPABILITIES_MESSAGE m{};
    const auto seen = wdi_->Indications();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->code != kTaskOffloadIndication) continue;
      EXPECT_EQ(WdiParseMessage(WDI_MSG_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG, (ULONG)it->body.size(),
                                it->body.data(), &WdiDriverAllocator, &m),
                NDIS_STATUS_SUCCESS);
      return m.Capabilities;
    }
    ADD_FAILURE() << "no task-offload indication";
    return m.Capabilities;
  }
  std::unique_ptr<vk::host::WdiPeer> wdi_;
  PMP_PORT port_ = nullptr;
  DebugSettingsGuard settings_;
};

// Settings (4, 0, 2, 3, 1): IPv4 header checksum on both ways, TCP/IPv4 unchanged, UDP/IPv4 transmit only,
// TCP/IPv6 receive only, UDP/IPv6 off; the indication reports them, and the next capability answer the defaults.
TEST_F(WdiProperty, TcpOffloadParametersAreReportedOnceThenTheDefaultsReturn) {
  PADAPTER a = Adapter();
  a->OffloadSettings[MP_OFFLOAD_TX(1)] = 2;  // TCP/IPv4 as it was: transmit off, receive on
  a->OffloadSettings[MP_OFFLOAD_RX(1)] = 1;
  WDI_TCP_OFFLOAD_PARAMETERS params{};
  const UCHAR settings[5] = {4, 0, 2, 3, 1};
  std::memcpy(params.Settings, settings, 5);
  params.Encapsulation = 32;
  ASSERT_EQ(wdi_->SendMessage(kTcpOffloadOid, 0, &params).status, NDIS_STATUS_SUCCESS);
  const UCHAR tx[5] = {1, 2, 1, 2, 2}, rx[5] = {1, 1, 2, 1, 2};
  for (ULONG k = 0; k < 5; k++) {
    EXPECT_EQ(a->OffloadSettings[MP_OFFLOAD_TX(k)], tx[k]) << k;
    EXPECT_EQ(a->OffloadSettings[MP_OFFLOAD_RX(k)], rx[k]) << k;
  }
  EXPECT_EQ(a->OffloadSettings[MP_OFFLOAD_CURRENT], 0);
  WDI_TCP_OFFLOAD_CAPABILITIES sent = LastOffloadIndication();
  EXPECT_EQ(sent.Ipv4Transmit.IpChecksum, 1);
  EXPECT_EQ(sent.Ipv4Transmit.TcpChecksum, 2);
  EXPECT_EQ(sent.Ipv4Receive.TcpChecksum, 1);
  EXPECT_EQ(sent.Ipv4Transmit.UdpChecksum, 1);
  EXPECT_EQ(sent.Ipv4Receive.UdpChecksum, 2);
  EXPECT_EQ(sent.Ipv6Transmit.TcpChecksum, 2);
  EXPECT_EQ(sent.Ipv6Receive.TcpChecksum, 1);
  EXPECT_EQ(sent.Ipv6Transmit.UdpChecksum, 2);
  EXPECT_EQ(sent.Ipv6Receive.UdpChecksum, 2);
  EXPECT_EQ(sent.Ipv6Receive.IpOptions, 1);
  EXPECT_EQ(sent.Ipv4Transmit.Encapsulation, 32u);

  WDI_TCP_OFFLOAD_CAPABILITIES after;
  ASSERT_EQ(WdiGetTcpOffloadCaps(a, &after), NDIS_STATUS_SUCCESS);
  for (const auto* r : {&after.Ipv4Transmit, &after.Ipv4Receive, &after.Ipv6Transmit, &after.Ipv6Receive}) {
    EXPECT_EQ(r->Encapsulation, 32u);
    EXPECT_EQ(r->TcpChecksum, 1);
    EXPECT_EQ(r->UdpChecksum, 1);
  }
  EXPECT_EQ(after.Ipv4Receive.IpChecksum, 1);
  EXPECT_EQ(after.Ipv6Receive.IpChecksum, 0);

  // Without checksum offload in the configuration nothing is reported.
  a->enableTCPChkSumOffload = 0;
  ASSERT_EQ(WdiGetTcpOffloadCaps(a, &after), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(after.Ipv4Transmit.Encapsulation, 0u);
  EXPECT_EQ(after.Ipv4Transmit.TcpChecksum, 0);
}

TEST_F(WdiProperty, EncapsulationTlvsAreWalkedByHand) {
  PADAPTER a = Adapter();
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    NDIS_STATUS status;
    int first, second;  // the switches after the request (-1: unchanged)
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<uint8_t> out(total);  // sized once
    size_t at = 0;
    for (const auto& p : parts) {
      std::copy(p.begin(), p.end(), out.begin() + at);
      at += p.size();
    }
    return out;
  };
  const Case cases[] = {
      {"both, an unknown TLV between", cat({Tlv(0xFE, {1}), Tlv(0x10, {1, 2, 3, 4}), Tlv(0xFD, {0})}),
       NDIS_STATUS_SUCCESS, 0, 1},
      {"a later TLV replaces an earlier one", cat({Tlv(0xFD, {0}), Tlv(0xFE, {0}), Tlv(0xFD, {1})}),
       NDIS_STATUS_SUCCESS, 1, 0},
      {"first switch of length 2 ends the walk", cat({Tlv(0xFD, {1, 1}), Tlv(0xFE, {1})}), NDIS_STATUS_FAILURE, -1,
       -1},
      {"both seen before an overlong TLV", cat({Tlv(0xFD, {1}), Tlv(0xFE, {1}), {0x10, 0, 0x40, 0}}),
       NDIS_STATUS_SUCCESS, 1, 1},
      {"one switch only", Tlv(0xFE, {1}), NDIS_STATUS_FAILURE, -1, -1},
      {"a header without a TLV", {}, NDIS_STATUS_INVALID_PARAMETER, -1, -1},
      {"a truncated TLV header", {0xFD, 0}, NDIS_STATUS_INVALID_PARAMETER, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(0)] = 7;
    a->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(1)] = 7;
    vk::kernel::ClearDebugOutput();
    size_t before = wdi_->Indications().size();
    EXPECT_EQ(wdi_->Send(kEncapOid, 0, c.body).status, c.status);
    EXPECT_EQ(a->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(0)], c.first < 0 ? 7 : c.first);
    EXPECT_EQ(a->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(1)], c.second < 0 ? 7 : c.second);
    EXPECT_EQ(wdi_->Indications().size(), before + (c.status == NDIS_STATUS_SUCCESS ? 1 : 0));
  }
  vk::kernel::ClearDebugOutput();
  wdi_->Send(kEncapOid, 0, cases[0].body);
  EXPECT_TRUE(Logged(peer_, "unknown offload TLV type=0x10"));
}

TEST_F(WdiProperty, SmallPropertiesPassTheirValuesOnAndAnswerMissingPorts) {
  WDI_CONNECTION_QUALITY_PARAMETERS quality{};
  quality.Present = 1u << 1;
  quality.Quality = 2;
  quality.Limits[0] = 20;
  quality.Limits[1] = 40;
  EXPECT_EQ(wdi_->SendMessage(kConnectionQualityOid, 0, &quality).status, NDIS_STATUS_SUCCESS);
  PMP_PORT station = (PMP_PORT)Adapter()->PortList[0];
  ASSERT_NE(station, nullptr);
  EXPECT_EQ(station->ConnectionQualityHint, 2u);
  EXPECT_EQ(station->MediaStreamingEnabled, 1u);
  EXPECT_EQ(station->Vap->iv_max_offchan_time, 20u);
  EXPECT_EQ(station->Vap->iv_roam_lq_threshold, 40u);

  // The station keeps at most three PMKIDs: the fourth entry is left out.
  WDI_PMKID_ENTRY entries[4] = {};
  for (UCHAR i = 0; i < 4; i++) {
    entries[i].Bssid[0] = 0x02;
    entries[i].Bssid[5] = i;
    entries[i].Pmkid[0] = (UCHAR)(0xA0 + i);
  }
  WDI_ASSOCIATION_PARAMETERS assoc{entries, 4};
  vk::host::WdiAnswer a = wdi_->SendMessage(kAssocParamsOid, 0, &assoc);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.header.Status, NDIS_STATUS_SUCCESS);
  ieee80211_vap* vap = ((PMP_PORT)Adapter()->PortList[0])->Vap;
  ASSERT_NE(vap, nullptr);
  EXPECT_EQ(vap->iv_pmkid_count, 3u);

  // An empty port slot: the association parameters still write the status into the header.
  Adapter()->PortList[2] = nullptr;
  a = wdi_->SendMessage(kAssocParamsOid, 2, &assoc);
  EXPECT_EQ(a.status, NDIS_STATUS_INVALID_PORT);

  vk::host::WdiAnswer power = wdi_->Send(kAutoPowerSaveOid, 0);
  EXPECT_EQ(power.status, NDIS_STATUS_SUCCESS);
  WDI_AUTO_POWER_SAVE_PARAMETERS state{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_GET_AUTO_POWER_SAVE, (ULONG)power.body.size(), power.body.data(),
                            &WdiDriverAllocator, &state),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(state.Enabled, 0);
  EXPECT_EQ(state.State.Mode, port_->AutoPowerMgmt ? 5u : 0u);  // the offload radio reports no power-save mode
  EXPECT_EQ(state.State.MsSinceAllocation, [&] {
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    return (ULONGLONG)now.QuadPart - Adapter()->AllocationUptime;
  }());
}

// A statistics request the firmware takes leaves the answer owed until the dispatcher completes it; a port without a
// vap cannot ask and owes nothing.
TEST_F(WdiProperty, StatisticsRequestsMarkTheAnswerPendingOnlyWhenTheFirmwareTakesThem) {
  PMP_PORT_FW_STATS_STATE s = MpPortFwStatsState(port_);
  vk::host::WdiAnswer a = wdi_->Send(OID_WDI_GET_STATISTICS, 0);
  EXPECT_TRUE(a.completedLater);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->StatisticsRequestRunning, 0);
  EXPECT_EQ(s->StatisticsAnswerPending, 1);
  // The dispatcher completed the request through the property slot and left the slot free.
  EXPECT_EQ(MpWdiState(Adapter())->PendingPropertyCmd.RowIndex, 0u);

  auto* vap = port_->Vap;
  port_->Vap = nullptr;
  a = wdi_->Send(OID_WDI_GET_STATISTICS, 0);
  port_->Vap = vap;
  EXPECT_EQ(a.status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(s->StatisticsAnswerPending, 0);
  EXPECT_EQ(wdi_->Send(OID_WDI_GET_STATISTICS, 3).status, NDIS_STATUS_INVALID_PORT);
}

constexpr ULONG kExemptionOid = 0xE440001C, kMulticastOid = 0xE4400051, kPacketFilterOid = 0xE4400024;

// The exemptions the vap keeps, in the 802.11 core's form.
std::vector<ieee80211_privacy_exemption> VapExemptions(ieee80211_vap* vap, size_t count) {
  std::vector<ieee80211_privacy_exemption> out(count);
  for (size_t i = 0; i < count; i++) std::memcpy(&out[i], vap->iv_exemptions[i], sizeof(out[i]));
  return out;
}

// Of six exemption entries with an invalid second one, the next four valid ones are translated (ether type byte
// swapped, action and packet type counted from 0) and reach the vap; the invalid one is logged and skipped.
TEST_F(WdiProperty, ExemptionEntriesAreTranslatedAndTheFirstFourValidOnesPassed) {
  const size_t blocks = vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG);
  WDI_PRIVACY_EXEMPTION_ENTRY entries[6] = {{0x888E, 1, 1}, {0x0800, 3, 1}, {0x88B4, 2, 3},
                                            {0x86DD, 2, 2}, {0x0806, 1, 3}, {0x88C7, 1, 1}};
  WDI_PRIVACY_EXEMPTION_PARAMETERS params{entries, 6};
  ASSERT_EQ(wdi_->SendMessage(kExemptionOid, 0, &params).status, NDIS_STATUS_SUCCESS);
  auto got = VapExemptions(port_->Vap, 4);
  const ieee80211_privacy_exemption want[4] = {{0x8E88, 0, 0}, {0xB488, 1, 2}, {0xDD86, 1, 1}, {0x0608, 0, 2}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].ether_type, want[i].ether_type) << i;
    EXPECT_EQ(got[i].action, want[i].action) << i;
    EXPECT_EQ(got[i].packet_type, want[i].packet_type) << i;
  }
  EXPECT_TRUE(Logged(peer_, "[ActionType:3],[PacketType:1],[etherType:800]"));
  EXPECT_TRUE(Logged(peer_, "execemption list length (4)"));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), blocks) << "the translated list was freed";
  // Without memory for the translated list nothing is passed on and the parsed message is released.
  WDI_PRIVACY_EXEMPTION_ENTRY other{0x88C7, 2, 2};
  WDI_PRIVACY_EXEMPTION_PARAMETERS one{&other, 1};
  vk::kernel::FailPoolAllocations(1, MP_PORT_TAG);
  EXPECT_EQ(wdi_->SendMessage(kExemptionOid, 0, &one).status, NDIS_STATUS_RESOURCES);
  vk::kernel::ClearPoolFailures();
  EXPECT_TRUE(Logged(peer_, "[ERROR] WDI ERROR WdiPropertySetPrivacyExemptionList:"));
  EXPECT_EQ(VapExemptions(port_->Vap, 1)[0].ether_type, 0x8E88) << "the list stays as it was";
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG), 0u);
  // The setter's refusal (the port is no longer in its first state) does not fail the property.
  port_->PortState = MP_PORT_STATE_OP;
  EXPECT_EQ(wdi_->SendMessage(kExemptionOid, 0, &one).status, NDIS_STATUS_SUCCESS);
  port_->PortState = MP_PORT_STATE_INIT;
  EXPECT_EQ(VapExemptions(port_->Vap, 1)[0].ether_type, 0x8E88);
}

// The multicast list and the packet filter are handed on with their setter's status; an unreadable multicast list
// is a plain failure, an unreadable filter the parser's status; no port refuses every property of the group.
TEST_F(WdiProperty, MulticastListAndPacketFilterAreHandedOn) {
  std::vector<UCHAR> addresses = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  WDI_MULTICAST_LIST_PARAMETERS list{addresses.data(), 2};
  ASSERT_EQ(wdi_->SendMessage(kMulticastOid, 0, &list).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Adapter()->MulticastListCount, 2u);
  EXPECT_EQ(std::memcmp(Adapter()->MulticastList, addresses.data(), addresses.size()), 0);
  const std::vector<uint8_t> overlong = {0x10, 0x00, 0x40, 0x00, 0x01};  // a TLV longer than the body
  EXPECT_EQ(wdi_->Send(kMulticastOid, 0, overlong).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(Adapter()->MulticastListCount, 2u);
  // An empty list (no addresses at all) clears it.
  WDI_MULTICAST_LIST_PARAMETERS empty{nullptr, 0};
  EXPECT_EQ(wdi_->SendMessage(kMulticastOid, 0, &empty).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->MulticastListCount, 0u);

  WDI_U32_PARAMETER filter{0, 0x10};
  EXPECT_EQ(wdi_->SendMessage(kPacketFilterOid, 0, &filter).status, NDIS_STATUS_NOT_SUPPORTED);
  filter.Value = 0x2F;
  EXPECT_EQ(wdi_->SendMessage(kPacketFilterOid, 0, &filter).status, NDIS_STATUS_SUCCESS);
  EXPECT_NE(Adapter()->PromiscuousPortMask & 1u, 0u);
  const NDIS_STATUS unreadable = wdi_->Send(kPacketFilterOid, 0, overlong).status;
  EXPECT_NE(unreadable, NDIS_STATUS_SUCCESS);
  EXPECT_NE(unreadable, NDIS_STATUS_FAILURE);

  WDI_PRIVACY_EXEMPTION_PARAMETERS none{nullptr, 0};
  EXPECT_EQ(wdi_->SendMessage(kExemptionOid, 4, &none).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(wdi_->SendMessage(kMulticastOid, 4, &list).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_EQ(wdi_->SendMessage(kPacketFilterOid, 4, &filter).status, NDIS_STATUS_INVALID_PORT);
  EXPECT_TRUE(Logged(peer_, "WdiPropertySetReceivePacketFilter") && Logged(peer_, ",PortId:4"));
}

}  // namespace

namespace {

// The radio's power-save policy decides who owns the port's automatic power management: 0 keeps it off, 2 keeps it
// on, 1 follows the platform's connection quality and its automatic power-management OID.
TEST_F(WdiProperty, AutomaticPowerManagementFollowsThePlatformOnlyUnderPolicyOne) {
  auto* radio = (ieee80211_radio*)Hw11GetScn((PNIC)Adapter()->pNic);
  struct Case {
    ULONG policy, quality;
    UCHAR oid_byte;
    ULONG after_quality, after_oid;
  };
  const Case cases[] = {
      {1, 1, 0, 1, 0}, {1, 4, 1, 0, 1}, {1, 3, 1, 0, 1}, {1, 2, 0, 0, 0},  // quality 2 leaves the switch alone
      {0, 1, 1, 0, 0}, {2, 4, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy) + "/" + std::to_string(c.quality));
    radio->ic_pwrsave_policy = c.policy;
    port_->AutoPowerMgmt = 0;
    EXPECT_EQ(MpWdiSetConnectionQuality(port_, c.quality, 200, 7), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port_->AutoPowerMgmt, c.after_quality);
    EXPECT_EQ(port_->Vap->iv_max_offchan_time, 90u);  // clamped
    EXPECT_EQ(port_->MediaStreamingEnabled, c.quality == 2 ? 1u : 0u);
    UCHAR buffer[6] = {0, 0, 0, 0, c.oid_byte, 0};
    ULONG needed = 0, read = 0;
    EXPECT_EQ(MpSetPowerMgmtModeAutoEnabled(port_, buffer, sizeof(buffer), &needed, &read), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(port_->AutoPowerMgmt, c.after_oid);
  }
  UCHAR shorter[5] = {};
  ULONG needed = 0, read = 0;
  EXPECT_EQ(MpSetPowerMgmtModeAutoEnabled(port_, shorter, sizeof(shorter), &needed, &read), (NDIS_STATUS)0xC0010014L);
  EXPECT_EQ(needed, 6u);
  EXPECT_EQ(read, 0u);
  radio->ic_pwrsave_policy = 1;
  port_->AutoPowerMgmt = 0;
}

// What the vap's power-save slots answer in the automatic power-save cases below.
LONG_PTR g_vapPowerSaveMode = 0, g_vapPowerSaveState = 0;
LONG_PTR VapPowerSaveMode(void*, ...) { return g_vapPowerSaveMode; }
LONG_PTR VapPowerSaveState(void*, ...) { return g_vapPowerSaveState; }

// The automatic power-save state: the mode from the port's switch, the vap's power-save mode and the port type; the
// sleep value from the vap's power-save state; the station's level and the adapter's times.
TEST_F(WdiProperty, AutomaticPowerSaveStateFollowsTheSwitchAndTheVap) {
  ieee80211_radio* ic = port_->Scn;
  const ieee80211_op_generic savedMode = ic->ic_power_get_powersave, savedState = ic->ic_power_get_state;
  ic->ic_power_get_powersave = VapPowerSaveMode;
  ic->ic_power_get_state = VapPowerSaveState;
  struct Case {
    ULONG portType, autoPowerMgmt;
    LONG_PTR vapMode, vapState;
    UCHAR enabled;
    ULONG mode, sleep;
  };
  const Case cases[] = {
      {EXTSTA_PORT, 0, 2, 1, 0, 0, 8},     // switch off: mode 0 whatever the vap does
      {EXTSTA_PORT, 1, 2, 3, 1, 3, 24},    // automatic power save on a station
      {WFDCLIENT_PORT, 1, 2, 2, 1, 4, 16},  // on a Wi-Fi Direct port
      {EXTSTA_PORT, 1, 1, 0, 0, 5, 0},     // the vap not in automatic power save
      {EXTSTA_PORT, 1, 2, 7, 1, 3, 0},     // a state outside 0 to 3 sleeps 0
  };
  const ULONG savedType = port_->PortType;
  PSTATION station = StaFromPort(port_);
  station->Config.PowerSaveLevel = 16;
  Adapter()->LastLowPowerDuration = 1234;
  Adapter()->BeaconInterval = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.portType) + "/" + std::to_string(c.vapMode) + "/" + std::to_string(c.vapState));
    port_->PortType = c.portType;
    port_->AutoPowerMgmt = c.autoPowerMgmt;
    g_vapPowerSaveMode = c.vapMode;
    g_vapPowerSaveState = c.vapState;
    WDI_AUTO_POWER_SAVE_PARAMETERS p{};
    EXPECT_EQ(MpQueryAutoPowerSaveState(port_, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.Enabled, c.enabled);
    EXPECT_EQ(p.State.Mode, c.mode);
    EXPECT_EQ(p.State.SleepValue[0], c.sleep);
    EXPECT_EQ(p.State.SleepValue[1], c.sleep);
    EXPECT_EQ(p.State.BeaconInterval, 100u);
    const UCHAR level = c.portType == EXTSTA_PORT ? 16 : 0;
    EXPECT_EQ(p.State.StationState[0], level);
    EXPECT_EQ(p.State.StationState[1], level);
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    EXPECT_EQ(p.State.MsSinceAllocation, (ULONGLONG)now.QuadPart - Adapter()->AllocationUptime);
    EXPECT_EQ(p.State.LastLowPowerMs, 1234u);
  }
  port_->PortType = savedType;
  port_->AutoPowerMgmt = 0;
  ic->ic_power_get_powersave = savedMode;
  ic->ic_power_get_state = savedState;
}

}  // namespace
