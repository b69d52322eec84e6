// The diagnostics on the real port layer of an opened adapter: the coexistence client moves a running soft access
// point off an unsafe channel, tells the Wi-Fi Direct device port the channels to avoid, and stops the access point
// under Cx thermal mitigation; tool commands read and write the real vap's parameters, WMM settings and country.
#include "diag/lte_coex.h"
#include "diag/mp_dev.h"
#include "diag/tool_cmds.h"
#include "ports/wfd_device.h"
#include "sim/peers/oxbr_peer.h"
#include "sim/air/dot11.h"
#include "sim/air/medium.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/country.h"

namespace {

using vk::sim::OxbrPeer;
using vk::sim::OxbrReport;

class DiagOnPorts : public vk::ports_test::WdiAdapter {
 protected:
  static constexpr USHORT kApSlot = 2;
  // The access point on channel 6.
  void Configure() override {
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  // A station port, the Wi-Fi Direct device port and a soft-AP port, in that order of the slots.
  void SetUp() override {
    WdiAdapter::SetUp();
    ASSERT_NE(Adapter()->pAdapterOxbrContext, nullptr) << "the adapter's open starts the coexistence client";
    sta_ = CreateStationPort();
    ASSERT_NE(sta_, nullptr);
    dev_ = Add(1, WFDDEV_PORT, Adapter()->DeviceMacAddress);
    ASSERT_NE(dev_, nullptr);
    ap_ = Add(kApSlot, EXTAP_PORT, Adapter()->InterfaceMacAddress[0]);
    ASSERT_NE(ap_, nullptr);
    StartDataPath(dp_, false);
  }
  void TearDown() override {
    peer_oxbr_.reset();
    RunWorld(20, 10);
    for (PMP_PORT p : {go_, ap_, dev_}) {
      if (p == nullptr) continue;
      Port11TerminatePort(p);
      Port11TakeOutOfList(Adapter(), p);
      Port11FreePortByType(p);
    }
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    StopDataPath(dp_);
    for (const std::string& p : wdi_->Problems()) ADD_FAILURE() << p;
    wdi_->TakeProblems();
    WdiAdapter::TearDown();
  }
  // A port of the type made by the port base in the slot, with one of the addresses the radio pre-allocated for the
  // adapter (they stay the adapter's).
  PMP_PORT Add(ULONG slot, ULONG type, const UCHAR* mac) {
    PMP_PORT port = nullptr;
    if (type == WFDGO_PORT) {
      port = vk::ports_test::AllocateGroupOwner(Adapter(), mac);
    } else {
      EXPECT_EQ(Port11AllocatePort(Adapter(), type, mac, &port), NDIS_STATUS_SUCCESS);
    }
    return port != nullptr ? vk::ports_test::Place(Adapter(), slot, port) : nullptr;
  }
  void Run(ULONG ms) { RunWorld(ms, 10); }
  LONG ApState(PMP_PORT port) { return ReadAcquire(&MP_GET_AP(port)->ApState); }
  ULONG ChannelNumber() {
    ieee80211_channel* c = ap_->Vap->iv_bsschan;
    return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
  }
  // The channels the access point's beacons went out on so far, in order.
  std::vector<int> BeaconChannels() {
    std::vector<int> out;
    vk::air::Mac bssid;
    std::memcpy(bssid.data(), ap_->Vap->iv_myaddr, 6);
    for (const auto& r : peer_.world().air().History()) {
      auto v = vk::air::ParseFrame(r.mpdu);
      if (v && v->type == 0 && v->subtype == 8 && v->a2 == bssid) out.push_back(r.channel.number);
    }
    return out;
  }
  // The soft AP started and beaconing (its first beacon out); its channel.
  ULONG StartAp() {
    EXPECT_EQ(StartApTask(kApSlot, "coex", 100, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE),
              NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 200 && Count(kStartApComplete) == 0; i++) Run(10);
    EXPECT_EQ(ApState(ap_), AP_STATE_STARTED);
    for (int i = 0; i < 50 && BeaconChannels().empty(); i++) Run(10);
    return ChannelNumber();
  }
  // The coexistence driver arrives; the client reads once the Wi-Fi Direct device is up.
  void Connect() {
    InterlockedExchange(&Adapter()->bWfdDeviceInitialized, 1);
    peer_oxbr_ = std::make_unique<OxbrPeer>();
    peer_oxbr_->Arrive();
    for (int i = 0; i < 100 && peer_oxbr_->held_reads() == 0; i++) Run(100);
    ASSERT_EQ(peer_oxbr_->held_reads(), 1u);
  }
  // Delivers a report and runs the world until the client reads again (processing may restart the access point).
  void Report(const OxbrReport& r) {
    const size_t reads = peer_oxbr_->reads();
    ASSERT_TRUE(peer_oxbr_->DeliverReport(r.Bytes()));
    for (int i = 0; i < 200 && peer_oxbr_->reads() == reads; i++) Run(50);
    ASSERT_EQ(peer_oxbr_->reads(), reads + 1);
  }

  // A report of one active LTE carrier sending on the frequency (MHz) with the bandwidth.
  static OxbrReport Lte(uint32_t freq, uint32_t bandwidth) {
    OxbrReport r;
    r.lte_count = 1;
    r.lte[0] = {freq, bandwidth, 1};
    return r;
  }

  struct Result {
    NTSTATUS status;
    MPDEV_REPLY reply;
  };
  // A tool command addressed to the port by its address.
  Result Cmd(PMP_PORT port, const char* name, std::vector<ULONG> ui = {}, const std::string& str = "") {
    MPDEV_REQUEST req = {};
    std::memcpy(req.name, name, std::strlen(name));
    std::memcpy(req.mac, port->CurrentMacAddress, 6);
    req.args.ui_count = (UCHAR)ui.size();
    for (size_t i = 0; i < ui.size(); i++) req.args.param[i] = ui[i];
    req.args.str_count = str.empty() ? 0 : 1;
    std::memcpy(req.args.str, str.data(), str.size());
    Result r{};
    r.status = MpDevGenPrivCmd(Adapter(), &req, &r.reply);
    return r;
  }

  static constexpr ULONG kStartApComplete = 0x40050046u;
  PMP_PORT sta_ = nullptr, dev_ = nullptr, ap_ = nullptr, go_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<OxbrPeer> peer_oxbr_;
};

TEST_F(DiagOnPorts, AnUnsafeChannelMovesTheRunningAccessPointAndTheDeviceHearsOfIt) {
  ASSERT_EQ(StartAp(), 6u);
  // Band 40 sub-band 2 makes channels 1 to 9 unsafe: 10 and 11 are left (12 to 14 are never chosen), and with no
  // scan-table entries a tie goes to the higher channel.
  Adapter()->CoexChannelData.LteBitmap[2] = 0x01FF;
  Connect();
  const OxbrReport r = Lte(2350, 20);
  Report(r);
  Run(500);
  EXPECT_EQ(((PWLAN_OXBR_INTERAFCE_CONTEXT)Adapter()->pAdapterOxbrContext)->bestChannel[0], 11);
  EXPECT_EQ(ApState(ap_), AP_STATE_STARTED);
  EXPECT_EQ(ChannelNumber(), 11u);
  const std::vector<int> channels = BeaconChannels();
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.front(), 6);
  EXPECT_EQ(channels.back(), 11);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "LCOEX: WlanLteCoexInterfaceChangeChannel: Started AP"));
  // The Wi-Fi Direct device port keeps the unsafe channels and the best one.
  PP2P_WFD_DEVICE d = P2pWfdDevice(dev_);
  EXPECT_EQ(std::vector<UCHAR>(d->UnsafeChannelList, d->UnsafeChannelList + d->UnsafeChannelCount),
            (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(d->BestChannel, 11);
}

// Every channel the client may choose is unsafe: there is nowhere better to go, so the access point keeps running
// where it is (12 to 14, never chosen, are no way out).
TEST_F(DiagOnPorts, WithEveryChannelUnsafeTheAccessPointStays) {
  ASSERT_EQ(StartAp(), 6u);
  Adapter()->CoexChannelData.LteBitmap[2] = 0x3FFF;  // channels 1 to 14
  Connect();
  const OxbrReport r = Lte(2350, 20);
  Report(r);
  Run(500);
  EXPECT_EQ(((PWLAN_OXBR_INTERAFCE_CONTEXT)Adapter()->pAdapterOxbrContext)->bestChannel[0], 0);
  EXPECT_FALSE(vk::ports_test::Logged(peer_, "Stopping AP"));
  EXPECT_EQ(ApState(ap_), AP_STATE_STARTED);
  EXPECT_EQ(ChannelNumber(), 6u);
  EXPECT_EQ(P2pWfdDevice(dev_)->UnsafeChannelCount, 14u);
}

TEST_F(DiagOnPorts, AnAccessPointThatDoesNotComeBackIsOnlyReported) {
  ASSERT_EQ(StartAp(), 6u);
  Adapter()->CoexChannelData.LteBitmap[3] = 0x0020;  // channel 6
  Connect();
  peer_.world().wmi().WithholdStartResponses(true);
  const OxbrReport r = Lte(2580, 40);
  Report(r);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "LCOEX: WlanLteCoexInterfaceChangeChannel: AP Start Stuck...Invetsigate"));
  EXPECT_NE(ApState(ap_), AP_STATE_STARTED);
  // The stopped port is out of operation until a start completes: it is left alone.
  const size_t stops = vk::ports_test::TimesLogged(peer_, "Stopping AP");
  Report(r);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "LCOEX: WlanLteCoexInterfaceChangeChannel: AP is not in op state"));
  EXPECT_EQ(vk::ports_test::TimesLogged(peer_, "Stopping AP"), stops);
  peer_.world().wmi().WithholdStartResponses(false);
}

TEST_F(DiagOnPorts, StopWaitsForReportProcessingAndCancelsTheRead) {
  ASSERT_EQ(StartAp(), 6u);
  Adapter()->CoexChannelData.LteBitmap[2] = 0x0020;
  Connect();
  peer_.world().wmi().WithholdStartResponses(true);  // the restart takes its full 4 s
  const OxbrReport r = Lte(2350, 20);
  ASSERT_TRUE(peer_oxbr_->DeliverReport(r.Bytes()));
  // The stop comes while the report is processed; nothing of the client is left afterwards.
  EXPECT_EQ(lte_coex_Deinit(Adapter()), 0);
  EXPECT_EQ(Adapter()->pAdapterOxbrContext, nullptr);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "AP Start Stuck"));
  EXPECT_EQ(peer_oxbr_->held_reads(), 0u);
  peer_.world().wmi().WithholdStartResponses(false);
}

// The platform's start-AP task of another access point is waiting for its BSS while the client moves the running
// one: the moved access point's start has no task, so the waiting task is answered only by its own port's start.
TEST_F(DiagOnPorts, AMovedAccessPointDoesNotAnswerAnotherPortsStartTask) {
  ASSERT_EQ(StartAp(), 6u);
  Adapter()->CoexChannelData.LteBitmap[2] = 0x0020;  // channel 6
  Connect();
  go_ = Add(3, EXTAP_PORT, Adapter()->InterfaceMacAddress[1]);
  ASSERT_NE(go_, nullptr);
  peer_.world().wmi().WithholdStartResponses(true);  // this start waits for the firmware until it times out
  StartApTask(3, "second", 100, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  Run(50);
  peer_.world().wmi().WithholdStartResponses(false);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  ASSERT_EQ(Count(kStartApComplete), 1u);
  const OxbrReport r = Lte(2350, 20);
  Report(r);
  ASSERT_TRUE(vk::ports_test::Logged(peer_, "LCOEX: WlanLteCoexInterfaceChangeChannel: Started AP"));
  EXPECT_NE(ChannelNumber(), 6u);
  EXPECT_EQ(Count(kStartApComplete), 1u) << "the moved access point answered port 3's start";
  EXPECT_TRUE(wdi_->TaskOutstanding());
  // Port 3's own start ends its task (here by the firmware's silence), with port 3's number.
  for (int i = 0; i < 100 && wdi_->TaskOutstanding(); i++) Run(50);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  std::vector<USHORT> ports;
  for (const auto& i : wdi_->Indications())
    if (i.code == kStartApComplete) ports.push_back(i.header.PortId);
  EXPECT_EQ(ports, (std::vector<USHORT>{kApSlot, 3}));
}

// The platform stops the access point while the client has it stopped to move it: it stays stopped, and the
// platform can start it again.
TEST_F(DiagOnPorts, APlatformStopDuringAMoveIsNotUndone) {
  ASSERT_EQ(StartAp(), 6u);
  Adapter()->CoexChannelData.LteBitmap[2] = 0x0020;
  Connect();
  const OxbrReport r = Lte(2350, 20);
  const size_t reads = peer_oxbr_->reads();
  ASSERT_TRUE(peer_oxbr_->DeliverReport(r.Bytes()));
  for (int i = 0; i < 100 && !vk::ports_test::Logged(peer_, "Stopped AP"); i++) Run(10);
  ASSERT_TRUE(vk::ports_test::Logged(peer_, "Stopped AP"));
  EXPECT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApSlot).status, NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 200 && peer_oxbr_->reads() == reads; i++) Run(50);
  Run(500);
  EXPECT_EQ(ApState(ap_), AP_STATE_STOPPED) << "the platform stopped it";
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);
  EXPECT_FALSE(vk::ports_test::Logged(peer_, "Starting AP"));
  const size_t completions = Count(kStartApComplete);
  EXPECT_EQ(StartApTask(kApSlot, "again", 100, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE),
            NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 200 && Count(kStartApComplete) == completions; i++) Run(10);
  EXPECT_EQ(ApState(ap_), AP_STATE_STARTED);
}

TEST_F(DiagOnPorts, CxMitigationStopsTheAccessPoint) {
  StartAp();
  Connect();
  OxbrReport cx;
  cx.wwan_valid = 0;
  cx.cx_valid = 1;
  cx.cx = 30;
  Report(cx);
  EXPECT_TRUE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_THERMAL_RADIO_OFF));
  EXPECT_EQ(ApState(ap_), AP_STATE_STOPPED);
  // Its beacons end.
  Run(300);
  const size_t beacons = BeaconChannels().size();
  Run(500);
  EXPECT_EQ(BeaconChannels().size(), beacons);
}

// Cx mitigation stops an access point whose platform start is still waiting for the firmware: the platform's task
// ends, and the access point stays stopped whatever the firmware answers later.
TEST_F(DiagOnPorts, CxMitigationDuringThePlatformsStartEndsItsTask) {
  Connect();
  peer_.world().wmi().WithholdStartResponses(true);
  StartApTask(kApSlot, "coex", 100, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
  Run(50);
  ASSERT_TRUE(wdi_->TaskOutstanding());
  ASSERT_EQ(ApState(ap_), AP_STATE_STARTING);
  OxbrReport cx;
  cx.wwan_valid = 0;
  cx.cx_valid = 1;
  cx.cx = 30;
  Report(cx);
  peer_.world().wmi().WithholdStartResponses(false);
  EXPECT_EQ(ApState(ap_), AP_STATE_STOPPED);
  for (int i = 0; i < 100 && wdi_->TaskOutstanding(); i++) Run(50);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Count(kStartApComplete), 1u);
  EXPECT_EQ(ApState(ap_), AP_STATE_STOPPED);
  EXPECT_NE(ap_->PortState, (ULONG)MP_PORT_STATE_OP);
}

TEST_F(DiagOnPorts, TheGroupOwnerShutdownStopsItAndTellsThePlatform) {
  const ULONG kStopAp = 0x40050000u | WDI_MSG_INDICATION_STOP_AP;
  const ULONG kCanSustain = 0x40050000u | WDI_MSG_INDICATION_CAN_SUSTAIN_AP;
  // Without a group owner nothing happens.
  MpShutdownGo(Adapter(), 1);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "MpShutdownGo could not find GO port."));
  EXPECT_EQ(Count(kStopAp) + Count(kCanSustain), 0u);
  go_ = Add(3, WFDGO_PORT, Adapter()->InterfaceMacAddress[1]);
  ASSERT_NE(go_, nullptr);
  MpShutdownGo(Adapter(), 1);
  EXPECT_EQ(Count(kStopAp) + Count(kCanSustain), 0u) << "a group owner that never started is not in operation";
  go_->PortState = MP_PORT_STATE_OP;  // as a start leaves it
  // The stop reaches the platform with the shutdown's reason; the can-sustain indication only when asked for.
  for (ULONG indicate : {0u, 1u}) {
    SCOPED_TRACE(indicate);
    const size_t stops = Count(kStopAp), sustains = Count(kCanSustain);
    MpShutdownGo(Adapter(), indicate);
    Run(50);
    EXPECT_EQ(Count(kStopAp), stops + 1);
    EXPECT_EQ(Count(kCanSustain), sustains + indicate);
    EXPECT_LE(ApState(go_), AP_STATE_STOPPED);
  }
}

TEST_F(DiagOnPorts, ToolCommandsReachTheVapAndTheRadio) {
  ieee80211_vap* vap = sta_->Vap;
  ASSERT_NE(vap, nullptr);
  // A vap parameter written and read back.
  ASSERT_EQ(Cmd(sta_, "rts", {1000}).status, STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_rtsthreshold, 1000u);
  EXPECT_EQ(Cmd(sta_, "get_rts").reply.value, 1000u);
  // The power-save state and the next one come from offload control's slots (the rig's empty slots answer 0 and
  // 16): the idle station's power save is on beyond both inactivity modes (3), the vap not ready (4).
  EXPECT_EQ(Cmd(sta_, "get_powersave").reply.value, 3u);
  EXPECT_EQ(Cmd(sta_, "get_ps_state").reply.value, 4u);
  // WMM parameters of both sides, by access category; a parameter of the other side only is refused.
  struct Case {
    const char* set;
    const char* get;
    ULONG ac, bss, value, read;
  };
  const Case cases[] = {{"aifs", "get_aifs", 2, 1, 7, 7},
                        {"aifs", "get_aifs", 2, 0, 3, 3},
                        {"txoplimit", "get_txoplimit", 1, 0, 3000, 2976},  // kept in units of 32 us
                        {"noackpolicy", "get_noackpolicy", 3, 0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(Cmd(sta_, c.set, {c.ac, c.bss, c.value}).status, STATUS_SUCCESS);
    Result r = Cmd(sta_, c.get, {c.ac, c.bss});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply.value, c.read);
  }
  EXPECT_EQ(Cmd(sta_, "get_aifs", {2, 1}).reply.value, 7u) << "the BSS copy kept its own value";
  EXPECT_EQ(Cmd(sta_, "noackpolicy", {0, 1, 1}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd(sta_, "get_noackpolicy", {0, 1}).status, STATUS_INVALID_PARAMETER);
  // Access categories beyond the four are refused, by the read as by the write.
  for (ULONG ac : {4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(ac);
    EXPECT_EQ(Cmd(sta_, "get_aifs", {ac, 1}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Cmd(sta_, "txoplimit", {ac, 0, 32}).status, STATUS_INVALID_PARAMETER);
  }
  // The country set through the tool is the radio's.
  ieee80211_radio* ic = vap->iv_ic;
  ASSERT_EQ(Cmd(sta_, "country_id", {}, "DE").status, STATUS_SUCCESS);
  CHAR iso[3];
  wlan_get_country_iso(ic, iso);
  EXPECT_EQ(std::string(iso, 2), "DE");
  Result country = Cmd(sta_, "get_country_id");
  EXPECT_EQ(country.reply.text_flag, 1);
  EXPECT_EQ(std::string(country.reply.text, 2), "DE");
}

// The unsafe-channel data comes from the configuration: the two LTE words hold a bitmap per 16 bits (2300-2350,
// 2350-2370, 2370-2400 and above 2400 MHz, low half first), the TD-SCDMA and GSM strings list channel numbers
// separated by commas (what is no channel number is skipped). With nothing set by hand, a report of LTE at
// 2380 MHz moves the access point off channel 6.
class DiagOnPortsConfigured : public DiagOnPorts {
 protected:
  void Configure() override {
    DiagOnPorts::Configure();
    vk::kernel::RegistrySetString(vk::host::PlatformPeer::kAdapterKey, u"gsm_channels_freq_880_915",
                                  u"1, 6,x,300,0,11,,165");
  }
};

TEST_F(DiagOnPortsConfigured, TheUnsafeChannelsComeFromTheConfigurationAndMoveTheAccessPoint) {
  const MP_COEX_CHANNEL_DATA& data = Adapter()->CoexChannelData;
  EXPECT_EQ(std::vector<USHORT>(data.LteBitmap, data.LteBitmap + 4),
            (std::vector<USHORT>{0x000F, 0x003F, 0x01FF, 0x3E00}));
  auto list = [](const MP_COEX_CHANNEL_LIST& l) { return std::vector<int>(l.Channels, l.Channels + l.Count); };
  for (const MP_COEX_CHANNEL_LIST& l : data.TdsCdma) EXPECT_EQ(list(l), (std::vector<int>{149, 153, 157, 161}));
  EXPECT_EQ(list(data.Gsm[0]), (std::vector<int>{10, 11, 12, 13, 14, 40, 44, 48, 52, 56, 60, 64, 153, 157, 161, 165}));
  EXPECT_EQ(list(data.Gsm[1]), (std::vector<int>{1, 6, 11, 165}));
  EXPECT_EQ(list(data.Gsm[3]), (std::vector<int>{112, 116, 120, 124, 128, 132, 136, 140, 157, 161, 165}));
  ASSERT_EQ(StartAp(), 6u);
  Connect();
  Report(Lte(2380, 20));
  EXPECT_EQ(ApState(ap_), AP_STATE_STARTED);
  EXPECT_EQ(ChannelNumber(), 11u);
  ASSERT_FALSE(BeaconChannels().empty());
  EXPECT_EQ(BeaconChannels().back(), 11);
}

}  // namespace
