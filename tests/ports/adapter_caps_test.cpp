// The adapter-capabilities property on an opened adapter: the answer the platform decodes, part by part, with the
// pair lists, the bands and their channels, the interface attributes and the presence word; the band capability and
// the driver mode's effects; an output too short for the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/radio.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;

class AdapterCaps : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
  }
  void TearDown() override {
    if (parsed_) WdiCleanupMessage(WDI_MSG_GET_ADAPTER_CAPABILITIES, &WdiDriverAllocator, &caps_);
    WdiAdapter::TearDown();
  }
  // Asks for the capabilities and decodes the answer.
  const WDI_ADAPTER_CAPABILITIES& Ask() {
    if (parsed_) WdiCleanupMessage(WDI_MSG_GET_ADAPTER_CAPABILITIES, &WdiDriverAllocator, &caps_);
    parsed_ = false;
    vk::host::WdiAnswer a = wdi_->Send(OID_WDI_GET_ADAPTER_CAPABILITIES, 0xFFFF, {}, false, 16384);
    EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(WdiParseMessage(WDI_MSG_GET_ADAPTER_CAPABILITIES, (ULONG)a.body.size(), a.body.data(),
                              &WdiDriverAllocator, &caps_),
              NDIS_STATUS_SUCCESS);
    parsed_ = true;
    return caps_;
  }
  static bool HasPair(const WDI_AUTH_CIPHER_PAIR* pairs, ULONG count, ULONG auth, ULONG cipher) {
    for (ULONG i = 0; i < count; i++)
      if (pairs[i].Authentication == auth && pairs[i].Cipher == cipher) return true;
    return false;
  }
  WDI_ADAPTER_CAPABILITIES caps_{};
  bool parsed_ = false;
  DebugSettingsGuard settings_;
};

TEST_F(AdapterCaps, TheAnswerCarriesEveryPartTheBuildersFilled) {
  Adapter()->BandCapability = 0;  // both bands (the stand-in radio answers 3, no band)
  const WDI_ADAPTER_CAPABILITIES& c = Ask();
  // Always: the leading words, the P2P bytes, the data path, coalescing and TCP offload; the builders that work
  // here: the AP and Wi-Fi Direct attributes, bands, PHYs, the power-management capabilities and the country string.
  EXPECT_EQ(c.Present & 0x7FFu, 0x7FFu);
  EXPECT_EQ(c.LeadingWords[0], 1u);
  EXPECT_EQ(c.LeadingWords[1], 4096u);

  const auto& i = c.Interface.Fixed;
  EXPECT_EQ(i.MtuSize, 1500u);
  EXPECT_EQ(i.MaxMulticastListSize, 32u);
  EXPECT_EQ(i.BackfillSize, 64u);
  EXPECT_EQ(i.MaxTransmitRate, 54000000u);
  EXPECT_EQ(i.NumChannels, 2);
  EXPECT_EQ(i.Word1, 1u);
  EXPECT_EQ(i.MacRandomizationSupported, 1);
  ASSERT_NE(c.Interface.FirmwareVersion, nullptr);
  std::string version((const char*)c.Interface.FirmwareVersion, c.Interface.FirmwareVersionLength);
  EXPECT_EQ(version.rfind("0.0.0.9999;", 0), 0u) << version;
  EXPECT_EQ(version.back(), '\0');

  // The pair lists follow the NIC's ciphers; with WEP, TKIP and CCMP and no IHV cipher: 23 and 29.
  PNIC nic = (PNIC)Adapter()->pNic;
  const bool wep = Hw11WEPSupported(nic), tkip = Hw11TKIPSupported(nic), ccmp = Hw11CCMPSupported(nic),
             ihv = Hw11IhvCipherSupported(nic);
  const ULONG unicast = 1 + (wep ? 6 : 0) + (tkip ? 7 : 0) + (ccmp ? 9 : 0) + (ihv ? 1 : 0);
  const bool wpa = tkip || ccmp;
  const ULONG multicast = 1 + (wep ? 2 + 2 + 2 + (wpa ? 10 : 0) : 0) + (tkip ? 5 : 0) + (ccmp ? 7 : 0) + (ihv ? 1 : 0);
  EXPECT_EQ(c.Station.UnicastPairCount, unicast);
  EXPECT_EQ(c.Station.MulticastPairCount, multicast);
  if (wep && tkip && ccmp && !ihv) {
    EXPECT_EQ(unicast, 23u);
    EXPECT_EQ(multicast, 29u);
  }
  EXPECT_EQ(c.Station.Present & 0x7u, 0x7u);
  EXPECT_EQ(c.Station.MfpPairCount, 4u);
  EXPECT_TRUE(HasPair(c.Station.UnicastPairs, c.Station.UnicastPairCount, 1, 0));
  EXPECT_TRUE(HasPair(c.Station.MfpPairs, c.Station.MfpPairCount, 7, 6));
  EXPECT_EQ(c.Station.Fixed.Word128, 128u);
  EXPECT_EQ(c.Station.Fixed.MaxWepKeyLength, wep ? 13u : 0u);
  EXPECT_EQ(c.ApAttributes.UnicastPairCount, 3u);
  EXPECT_TRUE(HasPair(c.ApAttributes.MulticastPairs, 3, 7, 4));

  // Both bands: 14 channels at 2.4 GHz, 25 at 5 GHz without 5170-5230 except 5180 to 5220 and without 4.9 GHz.
  ASSERT_EQ(c.BandCount, 2u);
  EXPECT_EQ(c.Bands[0].BandId, 1u);
  EXPECT_EQ(c.Bands[0].ChannelCount, 14u);
  EXPECT_EQ(c.Bands[1].BandId, 2u);
  EXPECT_EQ(c.Bands[1].ChannelCount, 25u);
  for (ULONG k = 0; k < c.Bands[1].ChannelCount; k++) {
    ULONG f = c.Bands[1].Channels[k].Frequency;
    EXPECT_TRUE(f != 5170 && f != 5190 && f != 5210 && f != 5230 && f >= 5180) << f;
  }
  EXPECT_EQ(c.Bands[0].Channels[0].ChannelNumber, 1u);
  EXPECT_EQ(c.Bands[0].ChannelWidthCount, 5u);
  EXPECT_EQ(c.Bands[0].ChannelWidths[4], 80u);
  EXPECT_EQ(c.Bands[0].PhyTypeCount, Adapter()->NumPhyTypes);

  ASSERT_EQ(c.PhyCount, Adapter()->NumPhyTypes);
  EXPECT_EQ(c.Phys[0].Fixed.PhyType, Adapter()->PhyType[0]);
  EXPECT_EQ(c.Phys[0].Fixed.RtsThreshold, 2346u);
  EXPECT_GT(c.Phys[0].DataRateCount, 0u);
  EXPECT_EQ(c.Phys[0].DataRates[0].Flags, 10u);
  EXPECT_EQ(c.CountryStringCount, 1u);
  EXPECT_EQ(c.TcpOffload.Ipv4Transmit.Encapsulation, Adapter()->enableTCPChkSumOffload ? 32u : 0u);
}

TEST_F(AdapterCaps, BandCapabilityDriverModeAndP2pDisableShapeTheAnswer) {
  PADAPTER a = Adapter();
  const std::pair<UCHAR, std::vector<ULONG>> bands[] = {{1, {14}}, {2, {25}}, {3, {}}};
  for (const auto& [capability, counts] : bands) {
    a->BandCapability = capability;
    const WDI_ADAPTER_CAPABILITIES& c = Ask();
    ASSERT_EQ(c.BandCount, counts.size()) << (int)capability;
    for (size_t k = 0; k < counts.size(); k++) EXPECT_EQ(c.Bands[k].ChannelCount, counts[k]);
  }
  a->BandCapability = 0;
  a->DriverMode = 1;
  EXPECT_EQ(Ask().Interface.Fixed.MacRandomizationSupported, 0);
  a->DriverMode = 0;

  auto* g3 = (MpConfigGroup3*)MpGetConfigGroup(a, 3);
  ASSERT_NE(g3, nullptr);
  g3->p2pDisable = 1;
  EXPECT_EQ(Ask().Present & 0x8u, 0u);
  EXPECT_TRUE(Logged(peer_, "p2p is disabled, not filling p2p attributes"));
  g3->p2pDisable = 0;
}

// The Wi-Fi Direct attributes name the addresses the adapter lends its roles, the same ones on every answer; a radio
// without P2P answers them all zero and lends nothing.
TEST_F(AdapterCaps, WifiDirectAttributesNameTheLentAddressesOrStayZeroWithoutP2p) {
  PADAPTER a = Adapter();
  for (int round = 0; round < 2; round++) {
    const WDI_P2P_CAPABILITIES& w = Ask().WfdAttributes;
    EXPECT_EQ(std::memcmp(w.Fixed.DeviceAddress, a->DeviceMacAddress, 6), 0) << round;
    ASSERT_EQ(w.InterfaceAddressCount, 2u);
    EXPECT_EQ(std::memcmp(w.InterfaceAddresses, a->InterfaceMacAddress[0], 6), 0);
    EXPECT_EQ(std::memcmp(w.InterfaceAddresses + 6, a->InterfaceMacAddress[1], 6), 0);
    EXPECT_EQ((int)w.Fixed.ConcurrentGOCount, 1);
    EXPECT_EQ((int)w.Fixed.ConcurrentClientCount, 2);
    EXPECT_EQ((ULONG)w.Fixed.ServiceNameAdvertisementsMaxBytes, 0x300u);
    EXPECT_EQ((int)w.Fixed.GOClientTableSize, 16);
    EXPECT_EQ((ULONG)w.Fixed.MaxVendorSpecificExtensionIESize, 0x400u);
  }
  auto* ic = (ieee80211_radio*)Hw11GetScn((PNIC)a->pNic);
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_P2P);
  UCHAR device[6];
  std::memcpy(device, a->DeviceMacAddress, 6);
  std::memset(a->DeviceMacAddress, 0, 6);
  const WDI_P2P_CAPABILITIES& w = Ask().WfdAttributes;
  EXPECT_EQ(w.InterfaceAddressCount, 0u);
  const WDI_P2P_CAPABILITIES_FIXED zero{};
  EXPECT_EQ(std::memcmp(&w.Fixed, &zero, sizeof(zero)), 0);
  EXPECT_EQ(std::memcmp(a->DeviceMacAddress, zero.DeviceAddress, 6), 0) << "no address lent";
  std::memcpy(a->DeviceMacAddress, device, 6);
  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_P2P);
}

TEST_F(AdapterCaps, AnAnswerLargerThanTheOutputAsksForItsLength) {
  vk::host::WdiAnswer a = wdi_->Send(OID_WDI_GET_ADAPTER_CAPABILITIES, 0xFFFF, {}, false, 64);
  EXPECT_EQ(a.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(a.header.Status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_GT(a.bytesNeeded, 1000u);
  // The same length is enough.
  vk::host::WdiAnswer b = wdi_->Send(OID_WDI_GET_ADAPTER_CAPABILITIES, 0xFFFF, {}, false, a.bytesNeeded);
  EXPECT_EQ(b.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(b.bytesWritten, a.bytesNeeded);
}

}  // namespace
