// An access point's channel and PHY mode before it starts: the refusals of port combinations the radio cannot
// serve, the channel taken from a running port, the configured channel with its fallbacks, the band switch and the
// downgrade ladder, the restricted channels and the regulatory fallback, on an opened adapter's radio.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "tests/core/debug_settings_guard.h"
#include "ports/ap.h"
#include "ports/station.h"
#include "sim/air/access_point.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"
#include "wdi/ap_channel.h"

namespace {

using vk::ports_test::AddPort;

constexpr NDIS_STATUS kRefused = NDIS_STATUS_FAILURE;

class ApPrepare : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    vk::kernel::Settle();  // the bring-up's last completions log on the interrupt thread: let them finish first
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_SOFTAP));
    MpSetDebugLevel(3);
    MpSetDebugBypassEtw(1);
    Config()->DeferredSap = 0;
    ap_ = AddPort(Adapter(), 1, EXTAP_PORT);
    ASSERT_NE(ap_, nullptr);
    ASSERT_NE(ap_->Vap, nullptr);
    vk::kernel::ClearDebugOutput();
  }
  void TearDown() override {
    for (PMP_PORT p : Adapter()->PortList)
      if (p != nullptr) vk::ports_test::RemovePort(Adapter(), p);
    OpenedAdapter::TearDown();
  }
  ieee80211_radio* Radio() { return (ieee80211_radio*)ap_->Scn; }
  MpConfigGroup1* Config() { return (MpConfigGroup1*)MpGetConfigGroup(Adapter(), 1); }
  // A vap of the port (the stand-in roles make none for an access point or group owner).
  void GiveVap(PMP_PORT port, ULONG opmode) {
    if (port->Vap != nullptr) return;
    auto* ic = (ieee80211_radio*)Hw11GetScn((PNIC)Adapter()->pNic);
    port->Scn = ic;
    port->Vap = wlan_vap_create(ic, opmode, 0, 0, port->AllocatedMacAddress, nullptr);
    ASSERT_NE(port->Vap, nullptr);
    wlan_vap_set_os_handle(port->Vap, port);
  }
  // A running port of the type whose BSS is on the channel (0: none). A group owner needs the Wi-Fi Direct device
  // port, which sits in the last slot.
  PMP_PORT Running(ULONG slot, ULONG type, ULONG channel, ULONG mode = 8) {
    if (type == WFDGO_PORT && Adapter()->PortList[MP_MAX_PORTS - 1] == nullptr)
      AddPort(Adapter(), MP_MAX_PORTS - 1, WFDDEV_PORT);
    PMP_PORT p = type == WFDGO_PORT ? vk::ports_test::AddGroupOwner(Adapter(), slot) : AddPort(Adapter(), slot, type);
    GiveVap(p, IEEE80211_M_STA);
    p->PortState = MP_PORT_STATE_OP;
    p->Vap->iv_bsschan = channel == 0 ? nullptr : ieee80211_find_dot11_channel(p->Scn, channel, mode);
    if (type == EXTSTA_PORT) Connect(p);
    return p;
  }
  // The station as a finished connection leaves it.
  static void Connect(PMP_PORT p) {
    STA_CONNECT_CONTEXT& c = StaFromPort(p)->ConnectContext;
    c.ConnectState = STA_CONN_STATE_READY_TO_ROAM;
    c.AssocState = STA_ASSOCIATED;
  }
  ULONG ChannelOf(PMP_PORT p) {
    ieee80211_channel* c = wlan_get_current_channel(p->Vap, 0);
    return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
  }
  ULONG Mode() { return wlan_get_desired_phymode(ap_->Vap); }
  std::string Log() {
    std::string all;
    for (const auto& d : vk::kernel::DebugOutput()) all += d.text;
    return all;
  }
  PMP_PORT ap_ = nullptr;
  DebugSettingsGuard settings_;  // the global debug settings, restored after each test
};

TEST_F(ApPrepare, AFixedChannelIsRefusedWhereTheRadioCannotServeIt) {
  struct Case {
    const char* name;
    ULONG goCount, goChannel, stations, stationChannel;
    UCHAR go2g, go5g;  // the configured group-owner channels (the preferred band is 2.4 GHz)
    NDIS_STATUS status;
    const char* line;
  } cases[] = {
      {"two group owners", 2, 6, 0, 0, 0, 0, kRefused, "Already 2 GO started, can't start SAP!"},
      {"a group owner elsewhere", 1, 6, 0, 0, 0, 0, kRefused,
       "Go already up on channel : 6, can't start SAP on channel :11"},
      {"a group owner on the channel", 1, 11, 0, 0, 0, 0, NDIS_STATUS_SUCCESS, "AP set channel to 11."},
      {"three stations and clients", 0, 0, 3, 1, 0, 0, kRefused, "already 3 ports(STA+GC) exists. Fail this SAP!"},
      {"two stations elsewhere", 0, 0, 2, 1, 0, 0, kRefused, "Already MCC on channels other than channel :11"},
      {"two stations, one on the channel", 0, 0, 2, 11, 0, 0, NDIS_STATUS_SUCCESS, "AP set channel to 11."},
      {"two stations elsewhere, a 2.4-GHz group-owner channel", 0, 0, 2, 1, 6, 0, NDIS_STATUS_SUCCESS,
       "AP set channel to 11."},
      {"two stations elsewhere, a 5-GHz group-owner channel only", 0, 0, 2, 1, 0, 36, NDIS_STATUS_SUCCESS,
       "AP set channel to 11."},
  };
  Config()->enableApConf = 1;
  Config()->defaultApChannel = 11;
  Config()->defaultApPhyMode = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    Radio()->WfdPreferredBand = 0;
    Radio()->WfdPreferred2GOpChan = c.go2g;
    Radio()->WfdPreferred5GOpChan = c.go5g;
    ULONG slot = 2;
    for (ULONG i = 0; i < c.goCount; i++) Running(slot++, WFDGO_PORT, c.goChannel);
    for (ULONG i = 0; i < c.stations; i++) Running(slot++, i == 0 ? EXTSTA_PORT : WFDCLIENT_PORT, i == 0 ? c.stationChannel : 1 + 5 * i);
    EXPECT_EQ(MpPrepareSap(ap_), c.status);
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    if (c.status == NDIS_STATUS_SUCCESS) EXPECT_EQ(ChannelOf(ap_), 11u);
    for (ULONG s = 2; s < MP_MAX_PORTS; s++)
      if (Adapter()->PortList[s] != nullptr) vk::ports_test::RemovePort(Adapter(), Adapter()->PortList[s]);
  }
}

TEST_F(ApPrepare, AnAutomaticChannelFollowsTheConnectedStationUnlessItIsPassive) {
  Config()->enableApConf = 0;
  Config()->PreferredSapBand = 0;
  Config()->PreferredSap2GPhyMode = 2;  // 11NGHT20
  MpApChannelSelectBypass = 1;
  PMP_PORT sta = Running(0, EXTSTA_PORT, 6);
  ASSERT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MP_GET_AP(ap_)->DesiredChannel, 6u);
  EXPECT_EQ(MP_GET_AP(ap_)->DesiredBand, 1u);
  EXPECT_EQ(ChannelOf(ap_), 6u);
  EXPECT_NE(Log().find("MpPrepareSap: channel : num = 6"), std::string::npos);

  // A passive 5-GHz channel gives no channel: the access point keeps the one it has.
  ieee80211_channel* passive = nullptr;
  for (ULONG i = 0; i < Radio()->ic_channel_count && passive == nullptr; i++) {
    ieee80211_channel* c = &Radio()->ic_channels[i];
    if ((c->ic_flags & IEEE80211_CHAN_5GHZ) && wlan_channel_is_passive(c, 1)) passive = c;
  }
  ASSERT_NE(passive, nullptr) << "the simulated regulatory domain has passive 5-GHz channels";
  sta->Vap->iv_bsschan = passive;
  // The channel the previous preparation took from the station does not carry over.
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MP_GET_AP(ap_)->DesiredChannel, 0u);
  EXPECT_NE(Log().find("No desired channel. Keep using the current channel."), std::string::npos);
  MpApChannelSelectBypass = 0;
}

TEST_F(ApPrepare, WithoutABypassTheAutomaticSelectionIsWaitedForAtMostSixSeconds) {
  Config()->enableApConf = 0;
  ASSERT_NE(Radio()->ic_acs, nullptr);
  const uint64_t start = vk::kernel::Now100ns();
  MpPrepareSap(ap_);
  const uint64_t waited = vk::kernel::Now100ns() - start;
  // The vap is not up, so no selection starts and its done flag never comes.
  EXPECT_NE(Log().find("Auto Channel Select timeout"), std::string::npos);
  EXPECT_GE(waited, 6000ull * 10000);
  EXPECT_LT(waited, 6500ull * 10000);
  EXPECT_EQ(Mode(), 8u) << "the preferred 2.4-GHz mode became the selection's mode";
}

// A group owner about to start: a recent channel the P2P engine preferred, else the channel of a running access
// point or group owner (refused when the radio would serve too many), a configured group-owner channel the running
// ports must share, a connected station's channel, or the channel its group start asked for.
TEST_F(ApPrepare, AGroupOwnerTakesAPreferredOrSharedChannelAndIsRefusedWhereTheRadioCannotServeIt) {
  struct Case {
    const char* name;
    USHORT ocs;
    UCHAR preferred;  // with class 81
    ULONG ageMs;
    ULONG runningAp, runningGo, runningSta;  // their channels, 0: not running
    UCHAR configured;                        // the configured 2.4-GHz group-owner channel
    NDIS_STATUS status;
    const char* line;
    UCHAR desired;  // the desired channel afterwards (the group start asked for 6)
  } cases[] = {
      {"ocsEnable clear", 0, 11, 0, 0, 0, 0, 0, NDIS_STATUS_SUCCESS, nullptr, 6},
      {"a recent preferred channel", 0xFF, 11, 1000, 0, 0, 0, 0, NDIS_STATUS_SUCCESS,
       "Try prefer_op_chan: num=11, reg=81.", 11},
      {"a stale preferred channel", 0xFF, 11, 61000, 0, 0, 0, 0, NDIS_STATUS_SUCCESS,
       "MpPrepareWfdGo: use default channel : num = 6", 6},
      {"a soft AP runs", 0xFF, 0, 0, 1, 0, 0, 0, NDIS_STATUS_SUCCESS, "MpPrepareWfdGo: use SAP's channel", 1},
      {"a soft AP and a group owner run", 0xFF, 0, 0, 1, 1, 0, 0, kRefused,
       "already too many AP/GOs. Softap:1 GO:1  Failed this GO start request!", 6},
      {"a configured channel the soft AP is not on", 0xFF, 0, 0, 1, 0, 0, 6, kRefused,
       "Sap already up on channel :1, can't start Go on channel :6", 6},
      {"a connected station", 0xFF, 0, 0, 0, 0, 11, 0, NDIS_STATUS_SUCCESS, "MpPrepareWfdGo: use GC/STA's channel", 11},
  };
  AddPort(Adapter(), MP_MAX_PORTS - 1, WFDDEV_PORT);
  PMP_PORT go = vk::ports_test::AddGroupOwner(Adapter(), 3);
  ASSERT_NE(go, nullptr);
  Radio()->ic_prefer_op_chan_valid_secs = 60;
  const ULONG apState = ap_->PortState;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    Adapter()->ocsEnable = c.ocs;
    Radio()->WfdPreferred2GOpChan = c.configured;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    Adapter()->PreferredGoOpChannel = c.preferred;
    Adapter()->PreferredGoOpClass = c.preferred != 0 ? 81 : 0;
    Adapter()->PreferredGoChoiceTimeMs = (ULONGLONG)now.QuadPart - c.ageMs;
    Ap11SetDesiredChan(go, 6, 1);
    const ULONG modeBefore = wlan_get_desired_phymode(go->Vap);
    if (c.runningAp != 0) {  // the fixture's soft AP runs
      ap_->PortState = MP_PORT_STATE_OP;
      ap_->Vap->iv_bsschan = ieee80211_find_dot11_channel(Radio(), c.runningAp, 8);
    }
    if (c.runningGo != 0) Running(2, WFDGO_PORT, c.runningGo);
    if (c.runningSta != 0) Running(0, EXTSTA_PORT, c.runningSta);
    EXPECT_EQ(MpPrepareWfdGo(go), c.status);
    EXPECT_EQ(MP_GET_AP(go)->DesiredChannel, c.desired);
    if (c.line != nullptr) {
      EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log().find("MpPrepareWfdGo"), std::string::npos) << "the port is left alone";
      EXPECT_EQ(wlan_get_desired_phymode(go->Vap), modeBefore);
    }
    if (c.status == NDIS_STATUS_SUCCESS && c.line != nullptr) EXPECT_EQ(ChannelOf(go), (ULONG)c.desired);
    for (ULONG s : {0u, 2u})
      if (Adapter()->PortList[s] != nullptr) vk::ports_test::RemovePort(Adapter(), Adapter()->PortList[s]);
    ap_->PortState = apState;
  }
}

// A group owner that keeps its own PHY mode gets the mode's channel width: 80 MHz for the widest 5-GHz mode.
TEST_F(ApPrepare, AGroupOwnerInItsOwnPhyModeTakesTheModesChannelWidth) {
  AddPort(Adapter(), MP_MAX_PORTS - 1, WFDDEV_PORT);
  PMP_PORT go = vk::ports_test::AddGroupOwner(Adapter(), 3);
  ASSERT_NE(go, nullptr);
  MP_GET_AP(go)->GoOwnPhymodeOnly = 1;
  Radio()->WfdPreferredBand = 1;
  Radio()->WfdPreferred5GPhyMode = 5;  // VHT80
  Ap11SetDesiredChan(go, 36, 0);
  ASSERT_EQ(MpPrepareWfdGo(go), NDIS_STATUS_SUCCESS) << Log();
  EXPECT_EQ(wlan_get_desired_phymode(go->Vap), 19u);
  EXPECT_EQ(go->Vap->iv_chwidth, 2u);
  EXPECT_EQ(ChannelOf(go), 36u);
}

TEST_F(ApPrepare, TheTwoGigahertzPreferenceMapsToItsPhyMode) {
  const ULONG modes[] = {2, 3, 8, 13};
  for (ULONG v = 0; v < 4; v++) EXPECT_EQ(Reg2GMappingToPhyMode(v), modes[v]) << v;
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(Reg2GMappingToPhyMode(7), 8u);
  EXPECT_NE(Log().find("Reg2GMappingToPhyMode: invalid regPhyMode 7"), std::string::npos);
}

TEST_F(ApPrepare, ADeferredSoftApStopsAndGetsItsVdevBeforeTheChannelIsChosen) {
  Config()->enableApConf = 1;
  Config()->enableApBridge = 1;
  Config()->ApKeepAliveTimeout = 300;
  // A deferred soft AP's vap comes without a firmware vdev.
  vk::ports_test::RemovePort(Adapter(), ap_);
  Config()->DeferredSap = 1;
  ap_ = AddPort(Adapter(), 1, EXTAP_PORT);
  ASSERT_NE(ap_, nullptr);
  ASSERT_EQ(MP_GET_AP(ap_)->DeferredVdev, 1u);
  ASSERT_EQ(ap_->Vap->iv_get_vdev_handle, nullptr);
  MP_GET_AP(ap_)->ApState = AP_STATE_STARTED;
  vk::kernel::ClearDebugOutput();
  ASSERT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MP_GET_AP(ap_)->ApState, AP_STATE_STOPPED) << "the started access point was stopped first";
  EXPECT_NE(Log().find("MpPrepareSap: Create VDEV for deferred SoftAP"), std::string::npos);
  EXPECT_NE(ap_->Vap->iv_get_vdev_handle(ap_->Vap), nullptr);
  EXPECT_EQ(wlan_get_param(ap_->Vap, IEEE80211_FEATURE_APBRIDGE), 1u);
  EXPECT_EQ(wlan_get_param(ap_->Vap, IEEE80211_RUN_INACT_TIMEOUT), 300u);

  // A stopped one is not stopped again; its vdev is replaced, not doubled (the teardown finds no leak).
  vk::kernel::ClearDebugOutput();
  ASSERT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Log().find("[AP-STATE]Ap11StopAp[2]"), std::string::npos);
  EXPECT_NE(ap_->Vap->iv_get_vdev_handle(ap_->Vap), nullptr);
  EXPECT_EQ(wlan_get_param(ap_->Vap, IEEE80211_RUN_INACT_TIMEOUT), 300u);
}

// The port's set-up queues its defaults for the vdev a deferred soft AP gets at its start; the start's own exclusion
// of unencrypted data comes later and must be what the new vdev keeps, not the queued default.
TEST_F(ApPrepare, ADeferredSoftApKeepsTheStartsExclusionOfUnencryptedData) {
  Config()->enableApConf = 1;
  vk::ports_test::RemovePort(Adapter(), ap_);
  Config()->DeferredSap = 1;
  ap_ = AddPort(Adapter(), 1, EXTAP_PORT);
  ASSERT_NE(ap_, nullptr);
  ASSERT_EQ(MP_GET_AP(ap_)->DeferredVdev, 1u);
  ASSERT_EQ(Port11SetExcludeUnencrypted(ap_, TRUE), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(MpPrepareSap(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_param(ap_->Vap, IEEE80211_FEATURE_DROP_UNENC), 1u);
}

TEST_F(ApPrepare, TheConfiguredChannelFallsBackToTheDefaultsWhenRefused) {
  struct Case {
    const char* name;
    ULONG channel, mode;
    ULONG refusedModes;  // bits of modes the radio does not offer
    ULONG result, endChannel, endMode;
    UCHAR width;
    const char* line;
  } cases[] = {
      {"the 2.4-GHz default itself", 11, 8, 0, 1, 11, 8, 255, "Port(1): AP set channel to 11."},
      {"a 5-GHz pair", 36, 7, 0, 1, 36, 7, 0, "Port(1): default channel = 36, phy_mode = 11NAHT20"},
      {"an 80-MHz pair", 36, 19, 0, 1, 36, 19, 2, "Port(1): default channel = 36, phy_mode = 11ACVHT80"},
      {"a refused mode", 6, 3, 1u << 3, 1, 11, 8, 255, "failed to set the phy_mode from registry (11G)"},
      {"a channel the radio lacks", 200, 7, 0, 0, 0, 0, 255, "Test Mode, invalid config for phymode 7 and channel 200"},
      {"no 2.4-GHz mode", 36, 7, (1u << 8) | (1u << 3) | (1u << 7), 1, 36, 1, 255,
       "AP unable to set to default 2GHZ channel 11, trying 5 GHz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    const ULONG caps = Radio()->ic_phymode_caps;
    Radio()->ic_phymode_caps &= ~c.refusedModes;
    ap_->Vap->iv_chwidth = 255;
    Config()->defaultApChannel = (UCHAR)c.channel;
    Config()->defaultApPhyMode = c.mode;
    EXPECT_EQ(MpApSetChannelPhymode(ap_), c.result);
    if (c.result == 1) {
      EXPECT_EQ(ChannelOf(ap_), c.endChannel);
      EXPECT_EQ(Mode(), c.endMode);
      EXPECT_EQ(ap_->Vap->iv_chwidth, c.width);
    }
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    Radio()->ic_phymode_caps = caps;
  }
}

TEST_F(ApPrepare, TheDesiredChannelSwitchesBandDowngradesAndRefusesRestrictedChannels) {
  struct Case {
    const char* name;
    UCHAR channel;
    ULONG band, mode;
    bool disallow;  // the radio refuses the channel in every mode (and offers every mode)
    NDIS_STATUS status;
    ULONG endChannel, endMode;
    const char* line;
  } cases[] = {
      {"5-GHz mode on a 2.4-GHz channel", 6, 1, 7, false, NDIS_STATUS_SUCCESS, 6, 8,
       "Switch phymode in G band. Orig=7, New=8."},
      {"2.4-GHz mode on a 5-GHz channel", 44, 0, 8, false, NDIS_STATUS_SUCCESS, 44, 7,
       "Convert to 5 GHz band since present PhyMode is 2.4 GHz band."},
      {"a radar channel", 52, 0, 7, false, kRefused, 52, 7, "AP channel configured is 52, which is restricted"},
      {"a refused channel down the ladder", 40, 0, 19, true, NDIS_STATUS_SUCCESS, 11, 8,
       "Cannot find a suitable phymode=1 to downgrade."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vk::kernel::ClearDebugOutput();
    ASSERT_EQ(wlan_set_desired_phymode(ap_->Vap, c.mode), STATUS_SUCCESS);
    Ap11SetDesiredChan(ap_, c.channel, c.band);
    std::vector<ieee80211_channel*> disallowed;
    for (ULONG i = 0; c.disallow && i < Radio()->ic_channel_count; i++) {
      ieee80211_channel* ch = &Radio()->ic_channels[i];
      if (ch->ic_ieee == c.channel && !(ch->ic_flags & IEEE80211_CHAN_DISALLOWED)) {
        ch->ic_flags |= IEEE80211_CHAN_DISALLOWED;
        disallowed.push_back(ch);
      }
    }
    const ULONG caps = Radio()->ic_phymode_caps;
    if (c.disallow) Radio()->ic_phymode_caps = 0x1FFFFFFu;
    EXPECT_EQ(MpApAdjustPhymode(ap_), c.status);
    Radio()->ic_phymode_caps = caps;
    EXPECT_EQ(ChannelOf(ap_), c.endChannel);
    EXPECT_EQ(Mode(), c.endMode);
    EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    for (ieee80211_channel* ch : disallowed) ch->ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
  }
  // The ladder from 19 tried each mode down to 11A before giving up.
  const std::string log = Log();
  size_t at = 0;
  for (ULONG m : {16, 15, 9, 7, 1}) {
    at = log.find("Adjusted to new phymode=" + std::to_string(m) + ".", at);
    EXPECT_NE(at, std::string::npos) << m;
  }
}

TEST_F(ApPrepare, APublicSafetyDomainMovesTheAccessPointOffTheLowFiveGigahertzBand) {
  Config()->defaultApChannel = 36;
  Radio()->ic_country.cc = 357;
  ASSERT_EQ(wlan_set_desired_phymode(ap_->Vap, 7), STATUS_SUCCESS);
  ASSERT_EQ(wlan_set_channel(ap_->Vap, 36), STATUS_SUCCESS);
  EXPECT_EQ(MpCheckWwrAgainstDesiredChannel(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ChannelOf(ap_), 11u);
  EXPECT_EQ(Mode(), 8u);
  EXPECT_NE(Log().find("Freq band 5180-5320 is NOT allowed for AP mode"), std::string::npos);
  Radio()->ic_country.cc = 0;
}

TEST_F(ApPrepare, ChannelsMapToTheirWdiBand) {
  struct Case {
    ULONG flags;
    LONG band;
  } cases[] = {
      {IEEE80211_CHAN_108G, 1},
      {IEEE80211_CHAN_A, 2},
      {IEEE80211_CHAN_TURBO | IEEE80211_CHAN_5GHZ, 2},
      {IEEE80211_CHAN_B, 1},
      {IEEE80211_CHAN_G, 1},
      {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, 2},
      {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 1},
      {IEEE80211_CHAN_5GHZ, -1},
      {IEEE80211_CHAN_2GHZ, -1},
  };
  for (const auto& c : cases) {
    ieee80211_channel ch{};
    ch.ic_flags = c.flags;
    EXPECT_EQ(MpChan2WdiWifiBandId(&ch), c.band) << std::hex << c.flags;
  }
}

TEST_F(ApPrepare, ACandidateMatchesOnlyOnItsChannelNumberAndBand) {
  ieee80211_scan_entry entry{};
  NdisAllocateSpinLock(&entry.se_lock);
  entry.se_chan = ieee80211_find_dot11_channel(Radio(), 36, 7);
  ASSERT_NE(entry.se_chan, nullptr);
  EXPECT_EQ(CheckCandidateChannel(nullptr, 36, 2, &entry), 1u);
  EXPECT_EQ(CheckCandidateChannel(nullptr, 36, 1, &entry), 0u);
  EXPECT_EQ(CheckCandidateChannel(nullptr, 40, 2, &entry), 0u);
  EXPECT_EQ(CheckCandidateChannel(nullptr, 0, 2, &entry), 0u);
  EXPECT_EQ(CheckCandidateChannel(nullptr, 36, 2, nullptr), 0u);
  entry.se_chan = nullptr;
  EXPECT_EQ(CheckCandidateChannel(nullptr, 36, 2, &entry), 0u);
  NdisFreeSpinLock(&entry.se_lock);
}


// A 2.4-GHz HT40 access point on channel 6 (secondary above, range 3..13) scans first through the station port's
// vap on the simulated air.
class ApObssCheck : public ApPrepare {
 protected:
  void SetUp() override {
    ApPrepare::SetUp();
    sta_ = AddPort(Adapter(), 0, EXTSTA_PORT);
    caps_ = Radio()->ic_phymode_caps;
    Radio()->ic_phymode_caps |= 1u << 11;  // 11NGHT40PLUS
    ASSERT_EQ(wlan_set_desired_phymode(ap_->Vap, 11), STATUS_SUCCESS);
    ASSERT_EQ(wlan_set_channel(ap_->Vap, 6), STATUS_SUCCESS);
    ap_->Vap->iv_chwidth = 1;
    // A few channels keep the scan well inside the check's 4-s wait.
    for (USHORT c : {1, 3, 6}) ap_->Vap->iv_obss_chans[ap_->Vap->iv_obss_chan_count++] = c;
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
    // The ports' setup commands reach the firmware before the check's scan starts its 4-s wait.
    peer_.world().chip().Flush();
    vk::kernel::Settle();
  }
  void TearDown() override {
    neighbours_.clear();
    Radio()->ic_phymode_caps = caps_;
    ApPrepare::TearDown();
  }
  void Neighbour(uint8_t channel) {
    vk::air::ApConfig c;
    c.ssid = "vk-neighbour";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0C, channel};
    c.channel = vk::air::Channel::Of(channel);
    neighbours_.push_back(std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c));
    peer_.world().air().SetPathLoss(neighbours_.back().get(), peer_.world().wmi().radio(), 40);
  }
  PMP_PORT sta_ = nullptr;
  ULONG caps_ = 0;
  std::vector<std::unique_ptr<vk::air::AccessPoint>> neighbours_;
};

TEST_F(ApObssCheck, ANeighbourInsideTheFortyMegahertzRangeKeepsTheAccessPointAtTwenty) {
  Neighbour(3);
  EXPECT_EQ(MpApCheck2Ght40(ap_), kRefused);
  EXPECT_NE(Log().find("found obss chan:3"), std::string::npos) << Log();
  EXPECT_NE(Log().find("revert to 2g ht20 bss"), std::string::npos);
  EXPECT_EQ(Mode(), 8u);
  EXPECT_EQ(ChannelOf(ap_), 6u);
  EXPECT_EQ(ap_->Vap->iv_chwidth, 0u);
}

TEST_F(ApObssCheck, ANeighbourOutsideTheRangePermitsForty) {
  Neighbour(1);
  EXPECT_EQ(MpApCheck2Ght40(ap_), NDIS_STATUS_SUCCESS);
  EXPECT_NE(Log().find("STA obss scan complete, ht40 permit is 1"), std::string::npos) << Log();
  EXPECT_EQ(Mode(), 11u);
  EXPECT_EQ(ap_->Vap->iv_chwidth, 1u);
}

// The scanner calls its handlers outside its lock: a call for the check's scan can still come after the check gave
// up waiting (4 s) and unregistered. The check is gone by then and the late call must not reach it.
TEST_F(ApObssCheck, AScanEventAfterTheTimeOutFindsTheCheckGone) {
  static const ieee80211_scanner_ops* real;
  static ieee80211_scan_event_handler late_handler;
  static void* late_arg;
  static ULONG late_requestor;
  ieee80211_scanner* ss = Radio()->ic_scanner;
  ASSERT_NE(ss, nullptr);
  real = ss->ops;
  late_handler = nullptr;
  ieee80211_scanner_ops ops = *real;
  ops.register_event_handler = [](ieee80211_scanner* s, ieee80211_scan_event_handler h, void* arg) {
    if (h == wlan_check2ght40obss_evhandler) {
      late_handler = h;
      late_arg = arg;
    }
    return real->register_event_handler(s, h, arg);
  };
  // The scan is taken and never reported.
  ops.scan_start = [](ieee80211_scanner*, ieee80211_vap*, ieee80211_scan_params*, ULONG requestor, ULONG,
                      ULONG* id) {
    late_requestor = requestor;
    *id = 77;
    return 0;
  };
  ss->ops = &ops;
  EXPECT_EQ(MpApCheck2Ght40(ap_), kRefused);
  ss->ops = real;
  EXPECT_NE(Log().find("STA obss scan time out"), std::string::npos) << Log();
  ASSERT_NE(late_handler, nullptr);
  vk::kernel::ClearDebugOutput();
  ieee80211_scan_event late{IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, nullptr, (USHORT)late_requestor, 77};
  late_handler(sta_->Vap, &late, late_arg);
  EXPECT_EQ(Log().find("check obss scan result"), std::string::npos) << "the late event reached no check";
  EXPECT_EQ(Mode(), 8u) << "the access point stays reverted to HT20";
}

TEST_F(ApObssCheck, AConnectedStationRevertsWithoutAScanAndOtherModesAreNotChecked) {
  sta_->PortState = MP_PORT_STATE_OP;
  Connect(sta_);
  EXPECT_EQ(MpApCheck2Ght40(ap_), kRefused);
  EXPECT_NE(Log().find("sta/gc count is 1, don't start 2g ht40 bss"), std::string::npos);
  EXPECT_EQ(Log().find("STA obss scan"), std::string::npos);
  EXPECT_EQ(Mode(), 8u);

  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(MpApCheck2Ght40(ap_), NDIS_STATUS_SUCCESS) << "an HT20 access point needs no check";
  EXPECT_EQ(Log().find("need check obss"), std::string::npos);
}

}  // namespace
