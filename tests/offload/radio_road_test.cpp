// Radio-wide roads against the simulated world: the firmware's statistics reach the WDI statistics answer of a
// connected station, the firmware's radio events reach their handlers (transmit pause, temperature, frequency
// avoidance, roaming, multi-channel beacon interval), a channel change restarts the access points' vdevs, and
// automatic channel selection picks the one clear channel from the firmware's utilisation figures of the air.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <functional>
#include <thread>

#include "core/fw_statistics.h"
#include "core/miniport_handlers.h"
#include "core/port_view.h"
#include "offload/ol_radio.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "sim/air/medium.h"
#include "sim/host/wdi_peer.h"
#include "tests/offload/vap_world.h"
#include "umac/core/acs.h"
#include "offload/ol_scanner.h"
#include "umac/mgmt/scan_api.h"

namespace {

namespace kernel = vk::kernel;
using vk::firmware::WmiFirmware;

const UCHAR kAp[6] = {0x00, 0x0B, 0x86, 0x10, 0x20, 0x30};

// What the port layer's firmware-statistics handlers do: the port's statistics event is signalled, the calls of
// the misc slots are counted.
struct MiscSeen {
  int fw_stats = 0;
  int unsafe_calls = 0;
  std::vector<UCHAR> unsafe;
  ULONG best = 0;
  int switches = 0;
  ULONG switch_mode = 0;
  int better_ap = 0;
  int beacon_rssi = 0;
  PKEVENT stats_event = nullptr;
};
void OnBetterAp(void* arg, ...) { ((MiscSeen*)arg)->better_ap++; }
void OnBeaconRssi(void* arg, ...) { ((MiscSeen*)arg)->beacon_rssi++; }
void OnFwStats(void* arg, ...) {
  auto* seen = (MiscSeen*)arg;
  seen->fw_stats++;
  if (seen->stats_event != nullptr) KeSetEvent(seen->stats_event, 0, FALSE);
}
void OnUnsafe(void* arg, ...) {
  auto* seen = (MiscSeen*)arg;
  va_list ap;
  va_start(ap, arg);
  const UCHAR* list = va_arg(ap, const UCHAR*);
  const ULONG count = va_arg(ap, ULONG);
  seen->best = va_arg(ap, ULONG);
  va_end(ap);
  seen->unsafe.assign(list, list + count);
  seen->unsafe_calls++;
}
void OnSwitch(void* arg, ...) {
  auto* seen = (MiscSeen*)arg;
  va_list ap;
  va_start(ap, arg);
  va_arg(ap, ieee80211_channel*);
  seen->switch_mode = va_arg(ap, ULONG);
  va_end(ap);
  seen->switches++;
}
ieee80211_misc_event_table MiscTable() {
  ieee80211_misc_event_table t = {};
  t.misc_fw_stats = OnFwStats;
  t.misc_unsafe_channels = OnUnsafe;
  t.misc_channel_switch = OnSwitch;
  t.misc_better_ap = OnBetterAp;
  t.misc_beacon_rssi = OnBeaconRssi;
  return t;
}
const ieee80211_misc_event_table kMisc = MiscTable();

class RadioRoadTest : public VapWorldTest {
 protected:
  void BeforeAllocate() override {
    // The firmware's transmit-pause and temperature events are taken.
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"HandlePauseEvent", 1);
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"FirmwareThermalControlEnable", 1);
  }
  void TearDown() override {
    PADAPTER a = Adapter();
    for (ULONG i = 0; i < MP_MAX_PORTS; i++)
      if (a->PortList[i] == Port(i)) a->PortList[i] = nullptr;
    VapWorldTest::TearDown();
  }
  PADAPTER Adapter() { return (PADAPTER)peer_.AdapterContext(); }
  struct _MP_PORT* Port(ULONG n) { return (struct _MP_PORT*)&ports_[n]; }
  // A port record the statistics and channel-safety code read (a station's peer is its vap's BSS).
  struct _MP_PORT* AddPort(ULONG n, ULONG type, ieee80211_vap* vap) {
    ports_[n].PortType = type;
    ports_[n].PortState = MP_PORT_STATE_OP;
    ports_[n].Vap = vap;
    ports_[n].Adapter = Adapter();
    ports_[n].PortNumber = n;
    Adapter()->PortList[n] = Port(n);
    return Port(n);
  }
  ieee80211_vap* ConnectedStation() {
    ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
    ieee80211_node* bss = AddNode(sta, kAp);
    std::memcpy(bss->ni_bssid, kAp, 6);
    ieee80211_node_set_bss(sta, bss);
    ieee80211_free_node(bss);
    return sta;
  }
  void Event(uint32_t id, const std::vector<uint8_t>& tlvs) {
    ASSERT_TRUE(peer_.world().wmi().SendEvent(id, tlvs));
    Settle();
  }
  MP_PORT ports_[MP_MAX_PORTS] = {};  // records the port base reads its adapter and number from
};

TEST_F(RadioRoadTest, FirmwareStatisticsReachTheWdiStatisticsAnswerOfAConnectedStation) {
  ieee80211_vap* sta = ConnectedStation();
  ASSERT_NE(sta, nullptr);
  const ULONG vdev = ol_cvn_vap(sta)->vdev_id;
  sta->iv_cur_mode = IEEE80211_MODE_11NG_HT20;
  // What the data path counted for the station's unicast and group-addressed frames.
  for (ULONG k = 0; k < IEEE80211_RX_STATS_COUNT; k++) {
    sta->iv_rx_stats[0][k] = 1000 + k;
    sta->iv_rx_stats[1][k] = 2000 + k;
  }
  // What the firmware counted.
  vk::firmware::WmiVdevStats vs;
  vs.rssi[0] = -40;
  vs.rssi[1] = -42;
  for (ULONG k = 0; k < 18; k++) vs.words[k] = 10 * (k + 1);
  peer_.world().wmi().SetVdevStats(vdev, vs);
  peer_.world().wmi().SetPdevStats({-93, 111, 222, 333, 4444, 5, 17});
  peer_.world().wmi().SetPeerStats(kAp, {-41, 54000, 65000});

  struct _MP_PORT* port = AddPort(0, MP_PORT_TYPE_STA, sta);
  MiscSeen seen;
  PMP_PORT_FW_STATS_STATE state = MpPortFwStatsState(port);
  KeInitializeEvent(&state->StatisticsEvent, SynchronizationEvent, FALSE);
  state->StatisticsEventReady = TRUE;
  seen.stats_event = &state->StatisticsEvent;
  ASSERT_EQ(ieee80211_vap_register_misc_events(sta, &seen, &kMisc), 0);
  // The radio, vdev and peer counters, asked as the driver core asks them, land in the radio.
  ASSERT_EQ(MpQueryFwStatistics(port, vk::firmware::kStatsPeer | vk::firmware::kStatsPdev | vk::firmware::kStatsVdev),
            0x103);
  Settle();
  EXPECT_EQ(seen.fw_stats, 1);
  // The get-statistics property asks the firmware for the station's statistics and leaves the request pending; the
  // firmware's answer (or the end of the 5-ms wait) completes it with what the radio holds.
  vk::host::WdiPeer wdi(Adapter(), MPOidRequest, MPDirectOidRequest);
  const uint64_t start = kernel::Now100ns();
  vk::host::WdiAnswer answer = wdi.Send(OID_WDI_GET_STATISTICS, 0);
  Settle();
  EXPECT_EQ(port->FwStats.StatisticsAnswerPending, 1);
  EXPECT_LE(kernel::Now100ns() - start, 50000u);  // at most the 5-ms wait
  EXPECT_EQ(peer_.world().wmi().stats_requests(), 2u);
  EXPECT_EQ(answer.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(answer.header.Status, NDIS_STATUS_SUCCESS);
  WDI_STATISTICS_PARAMETERS stats{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_GET_STATISTICS, (ULONG)answer.body.size(), answer.body.data(),
                            &vk::host::WdiPeerAllocator, &stats),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(stats.MacStatisticsCount, 2u);
  ASSERT_EQ(stats.PhyStatisticsCount, 1u);
  // The MAC entries: the station's own address with the unicast block, the broadcast address with the group block,
  // in the order of the answer's counters.
  EXPECT_EQ(0, std::memcmp(stats.MacStatistics[0].MacAddress, sta->iv_myaddr, 6));
  const UCHAR all_ones[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(stats.MacStatistics[1].MacAddress, all_ones, 6));
  const ULONG order[13] = {0, 1, 10, 17, 15, 18, 20, 19, 21, 11, 14, 12, 13};
  for (ULONG k = 0; k < 13; k++) {
    EXPECT_EQ(stats.MacStatistics[0].Counters[k], 1000u + order[k]) << k;
    EXPECT_EQ(stats.MacStatistics[1].Counters[k], 2000u + order[k]) << k;
  }
  // The PHY entry carries the firmware's vdev counters: transmitted (10+20+30+40), failed (100..130), multiple
  // retries (60..90), RTS successes and failures, ACK failures, received frames and FCS errors.
  const WDI_PHY_STATISTICS& phy = stats.PhyStatistics[0];
  const ULONG id = Mp11PhyModeToPhyId(Adapter(), IEEE80211_MODE_11NG_HT20);
  EXPECT_EQ(phy.PhyType, id < MP_MAX_PHY_TYPES ? Adapter()->PhyType[id] : 0u);
  EXPECT_EQ(phy.Counters[0], 100u);
  EXPECT_EQ(phy.Counters[2], 460u);
  EXPECT_EQ(phy.Counters[4], 300u);
  EXPECT_EQ(phy.Counters[7], 150u);
  EXPECT_EQ(phy.Counters[8], 140u);
  EXPECT_EQ(phy.Counters[9], 180u);
  EXPECT_EQ(phy.Counters[10], 50u);
  EXPECT_EQ(phy.Counters[17], 170u);
  WdiCleanupMessage(WDI_MSG_GET_STATISTICS, &vk::host::WdiPeerAllocator, &stats);
  // The radio and peer records landed where the radio's slots read them.
  UCHAR mib[OL_MIB_COUNTERS_BYTES];
  ic_->ic_get_mib_counters(ic_, mib);
  ULONG words[4];
  std::memcpy(words, mib, 16);
  EXPECT_EQ(std::vector<ULONG>(words, words + 4), (std::vector<ULONG>{111, 222, 333, 4444}));
  EXPECT_EQ(ic_->ic_get_chan_nf(ic_), -93);
  ieee80211_node* ni = ieee80211_find_node(&ic_->ic_sta, kAp);
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ol_cvn_node(ni)->an_ni_tx_rate, 54000u);
  EXPECT_EQ(ol_cvn_node(ni)->an_ni_rx_rate, 65000u);
  EXPECT_EQ(ol_cvn_node(ni)->an_txpower, 17u);
  ieee80211_free_node(ni);
  EXPECT_TRUE(wdi.Problems().empty());
  ieee80211_vap_unregister_misc_events(sta, &seen, &kMisc);
  DeleteVap(sta);
}

TEST_F(RadioRoadTest, RadioEventsReachTheirHandlers) {
  // Three access points on vdevs 0, 1 and 2.
  ieee80211_vap* ap[3];
  for (auto& v : ap) {
    v = CreateVap(IEEE80211_M_HOSTAP);
    ASSERT_NE(v, nullptr);
  }
  // Transmit pause for vdevs 0 and 2: their data-path ports pause, vdev 1's does not; unpause releases them.
  Event(WMI_TX_PAUSE_EVENTID, WmiFirmware::TxPauseTlvs(1, 0, 0x5, 3, 0xFF));
  EXPECT_EQ(ol_cvn_check_hang(ap[0]), 1u);
  EXPECT_EQ(ol_cvn_check_hang(ap[1]), 0u);
  EXPECT_EQ(ol_cvn_check_hang(ap[2]), 1u);
  Event(WMI_TX_PAUSE_EVENTID, WmiFirmware::TxPauseTlvs(2, 0, 0x2, 0, 0));  // type 2: logged, nothing paused
  EXPECT_EQ(ol_cvn_check_hang(ap[1]), 0u);
  EXPECT_TRUE(Logged("wmi_pause_evt(unhandled):vdev_map 00000002 type 2 Op 0"));
  Event(WMI_TX_PAUSE_EVENTID, WmiFirmware::TxPauseTlvs(7, 1, 0x7, 0, 0));
  for (auto* v : ap) EXPECT_EQ(ol_cvn_check_hang(v), 0u);

  // A statistics event with one radio record updates the MIB counters and notifies no vap; a vdev record of the
  // vdev being freed is discarded, the other reaches its vap.
  MiscSeen seen[3];
  for (int i = 0; i < 3; i++) ASSERT_EQ(ieee80211_vap_register_misc_events(ap[i], &seen[i], &kMisc), 0);
  Event(WMI_UPDATE_STATS_EVENTID, WmiFirmware::UpdateStatsTlvs(2, {WmiFirmware::PdevRecord({-90, 7, 8, 9, 10, 0, 0})},
                                                               {}, {}, {}));
  EXPECT_EQ(scn_->mib_tx_frame_count, 7u);
  EXPECT_EQ(scn_->mib_cycle_count, 10u);
  for (auto& s : seen) EXPECT_EQ(s.fw_stats, 0);
  vk::firmware::WmiVdevStats vs;
  vs.words[4] = 77;  // received frames
  PADAPTER a = Adapter();
  InterlockedOr(&a->PortFreeVdevMask, 1 << 1);  // as a port's free marks its vdev
  InterlockedIncrement(&a->PortFreeGuard);
  Event(WMI_UPDATE_STATS_EVENTID,
        WmiFirmware::UpdateStatsTlvs(4, {}, {WmiFirmware::VdevRecord(1, vs), WmiFirmware::VdevRecord(2, vs)}, {}, {}));
  InterlockedDecrement(&a->PortFreeGuard);
  InterlockedAnd(&a->PortFreeVdevMask, ~(1 << 1));
  EXPECT_TRUE(Logged("discard statistic info for vdev 1"));
  EXPECT_EQ(seen[1].fw_stats, 0);
  EXPECT_EQ(ap[1]->iv_fw_stats.rx_frames, 0u);
  EXPECT_EQ(seen[2].fw_stats, 1);
  EXPECT_EQ(ap[2]->iv_fw_stats.rx_frames, 77u);

  // Temperature: with thermal management on and the default levels, 100 degrees means throttle level 1.
  scn_->thermal = {{0, 70, 90, 110}, {95, 110, 125, 255}, 1, 0, 0, 100};
  Event(WMI_THERMAL_MGMT_EVENTID, WmiFirmware::ThermalTlvs(100));
  EXPECT_EQ(scn_->thermal.level, 1u);
  ol_cvn_thermal_set_level(scn_, 2);  // the platform's report: level 2 becomes the floor
  Event(WMI_THERMAL_MGMT_EVENTID, WmiFirmware::ThermalTlvs(60));
  EXPECT_EQ(scn_->thermal.level, 2u);
  EXPECT_TRUE(Logged("Could not back to higher perf level due to System ACPI thermal control!"));

  // Frequency avoidance: 2412-2437 MHz is unsafe. The access point on channel 1 is asked to move to channel 11; the
  // Wi-Fi Direct device is told channels 1 to 6 and the best channel 11.
  ieee80211_vap* dev = CreateVap(IEEE80211_M_STA, IEEE80211_CLONE_MACADDR | IEEE80211_P2PDEV_VAP);
  ASSERT_NE(dev, nullptr);
  MiscSeen dev_seen;
  ASSERT_EQ(ieee80211_vap_register_misc_events(dev, &dev_seen, &kMisc), 0);
  ap[0]->iv_bsschan = ieee80211_find_dot11_channel(ic_, 1, IEEE80211_MODE_11NG_HT20);
  ASSERT_NE(ap[0]->iv_bsschan, nullptr);
  ap[0]->iv_flags |= IEEE80211_F_FREQ_AVOID;
  AddPort(0, MP_PORT_TYPE_SAP, ap[0]);
  AddPort(1, MP_PORT_TYPE_WFD_DEVICE, dev);
  Event(WMI_WLAN_FREQ_AVOID_EVENTID, WmiFirmware::FreqAvoidTlvs({{2412, 2437}}));
  EXPECT_EQ(dev_seen.unsafe, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(dev_seen.best, 11u);
  EXPECT_EQ(seen[0].switches, 1);
  EXPECT_EQ(seen[0].switch_mode, (ULONG)IEEE80211_MODE_11NG_HT20);
  EXPECT_EQ(a->UnsafeChanCount, 6u);
  // A report of no channels after a non-empty one still tells the device; a second empty one is ignored.
  Event(WMI_WLAN_FREQ_AVOID_EVENTID, WmiFirmware::FreqAvoidTlvs({}));
  Event(WMI_WLAN_FREQ_AVOID_EVENTID, WmiFirmware::FreqAvoidTlvs({}));
  EXPECT_EQ(dev_seen.unsafe_calls, 2);
  EXPECT_TRUE(dev_seen.unsafe.empty());
  EXPECT_EQ(dev_seen.best, 0u);

  // Roaming: a better access point for a running station vap reaches the platform through its MLME (while the
  // firmware follows the beacons); the same event for an access point is refused in the log.
  const ULONG beacon_offload = ((ol_cvn_softc*)ic_)->nic_config.beaconOffload;
  ((ol_cvn_softc*)ic_)->nic_config.beaconOffload = 1;
  const ULONG dev_state = dev->iv_state_info.iv_state;
  dev->iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  Event(WMI_ROAM_EVENTID, WmiFirmware::RoamTlvs(ol_cvn_vap(dev)->vdev_id, 1, (uint32_t)-60));
  EXPECT_EQ(dev_seen.better_ap, 1);
  EXPECT_EQ(dev->iv_roam_rssi, -60);
  Event(WMI_ROAM_EVENTID, WmiFirmware::RoamTlvs(0, 3, (uint32_t)-80));
  EXPECT_EQ(dev_seen.beacon_rssi, 0);
  EXPECT_EQ(seen[0].beacon_rssi, 0);
  EXPECT_TRUE(Logged("Recieved Invalid WMI event in AP Mode"));
  dev->iv_state_info.iv_state = dev_state;
  ((ol_cvn_softc*)ic_)->nic_config.beaconOffload = beacon_offload;

  // The multi-channel scheduler's beacon-interval request reaches an access point's BSS node; a station's is refused.
  Event(WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID, WmiFirmware::MccBeaconIntervalTlvs(ol_cvn_vap(ap[1])->vdev_id, 200));
  ieee80211_node* bss = ieee80211_ref_bss_node(ap[1]);
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->ni_intval, 200u);
  EXPECT_EQ(ap[1]->iv_bcn_intvl_changed, 1u);
  ieee80211_free_node(bss);
  Event(WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID, WmiFirmware::MccBeaconIntervalTlvs(ol_cvn_vap(dev)->vdev_id, 300));
  EXPECT_TRUE(Logged("Not a valid operation mode(1) for MCC beacon interval change"));

  for (int i = 0; i < 3; i++) ieee80211_vap_unregister_misc_events(ap[i], &seen[i], &kMisc);
  ieee80211_vap_unregister_misc_events(dev, &dev_seen, &kMisc);
  DeleteVap(dev);
  for (auto* v : ap) DeleteVap(v);
}

TEST_F(RadioRoadTest, AChannelChangeRestartsTheRunningAccessPointsAndTheCapabilityElementsGoOnce) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  ieee80211_channel* c36 = Chan(5180);
  ASSERT_NE(c36, nullptr);
  ASSERT_EQ(Rm()->ops->vap_start(Rm(), ap, c36), (NTSTATUS)OL_STATUS_PENDING);
  Settle();
  ap->iv_dfs_flags |= IEEE80211_DFS_F_CAC_RUNNING;  // it waits out its channel-availability check
  // Without a current channel nothing is sent.
  ic_->ic_curchan = nullptr;
  Mark();
  EXPECT_EQ(ol_cvn_set_channel(ic_, nullptr), 0);
  EXPECT_TRUE(Sent(WMI_VDEV_RESTART_REQUEST_CMDID).empty());
  EXPECT_TRUE(Sent(WMI_PDEV_SET_PARAM_CMDID).empty());
  // Channel 40: the access point's vdev restarts on it and the interference mitigation is restored.
  ieee80211_channel* c40 = Chan(5200);
  ic_->ic_curchan = c40;
  EXPECT_EQ(ol_cvn_set_channel(ic_, c40), 0);
  Settle();
  auto restarts = Sent(WMI_VDEV_RESTART_REQUEST_CMDID);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(wmi().Vdevs()[ol_cvn_vap(ap)->vdev_id].freq, 5200u);
  EXPECT_EQ(ap->iv_bsschan, c40);
  EXPECT_EQ(Sent(WMI_PDEV_SET_PARAM_CMDID).size(), 1u);
  // The HT and VHT capability elements go to the firmware once per device.
  Mark();
  ol_cvn_set_ht_vht_ies(ap);
  ol_cvn_set_ht_vht_ies(ap);
  EXPECT_EQ(Sent(WMI_PDEV_SET_HT_CAP_IE_CMDID).size(), 1u);
  EXPECT_EQ(Sent(WMI_PDEV_SET_VHT_CAP_IE_CMDID).size(), 1u);
  DeleteVap(ap);
}

// A transmitter that keeps its channel busy: a 1500-byte frame at 6 Mb/s every 10 ms.
class Jammer : public vk::air::Participant {
 public:
  Jammer(vk::air::Medium& medium, uint8_t channel) : medium_(medium) {
    medium_.Attach(this, "jammer", vk::air::Channel::Of(channel));
    Next();
  }
  ~Jammer() override { medium_.Detach(this); }
  void OnReceive(const vk::air::Bytes&, const vk::air::RxInfo&) override {}

 private:
  void Next() {
    vk::air::Bytes frame(1500, 0);
    frame[0] = 0x08;  // data
    std::fill(frame.begin() + 4, frame.begin() + 10, 0xFF);
    medium_.Transmit(this, frame, {});
    medium_.Schedule(this, 100000, [this] { Next(); });
  }
  vk::air::Medium& medium_;
};

void AcsDone(void* arg, ieee80211_channel* chan) { *(ieee80211_channel**)arg = chan; }

// Channel selection for an 11na access point over an air where the listed 5-GHz channels are busy. The scan dwells
// 100 ms on each channel an access point may take without radar detection; the firmware reports each channel's
// counters as the scan enters and leaves it (a noise floor set here replaces the air's). The scan ends complete or
// not.
class ChannelSelectionTest : public RadioRoadTest {
 protected:
  // The firmware's scans stay on their first step: the test reports each channel's counters itself and ends the
  // scan when it has.
  void SetUp() override {
    RadioRoadTest::SetUp();
    peer_.world().wmi().StallScans(true);
  }
  size_t Scans() {
    Settle();
    return peer_.world().wmi().Scans().size();
  }
  USHORT Handlers() { return ((ol_scanner*)ic_->ic_scanner)->num_handlers; }
  ieee80211_channel* Select(const std::vector<uint8_t>& busy, const std::map<ULONG, int16_t>& noise, bool complete,
                            bool odd_time = false) {
    std::vector<std::unique_ptr<Jammer>> jammers;
    for (uint8_t c : busy) jammers.push_back(std::make_unique<Jammer>(peer_.world().air(), c));
    peer_.world().wmi().RestartUtilisation();
    ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
    EXPECT_NE(ap, nullptr);
    if (ap == nullptr) return nullptr;
    ap->iv_des_mode = IEEE80211_MODE_11NA_HT20;
    ieee80211_channel* chosen = nullptr;
    EXPECT_EQ(ieee80211_acs_register_event_handler(ap, AcsDone, &chosen), 0);
    const size_t starts = Scans();
    const USHORT handlers = Handlers();
    EXPECT_EQ(ieee80211_autoselect_infra_bss_channel(ap), 0);
    EXPECT_EQ(Scans(), starts + 1);
    EXPECT_EQ(ieee80211_autoselect_infra_bss_channel(ap), IEEE80211_ACS_STATUS_BUSY);
    for (ULONG freq : {5180u, 5200u, 5220u, 5240u, 5745u, 5765u, 5785u, 5805u, 5825u}) {
      auto nf = noise.find(freq);
      if (nf == noise.end()) {
        EXPECT_TRUE(peer_.world().wmi().SendChanInfo((uint16_t)freq, 0));
        Settle();
        kernel::AdvanceMs(100);
        EXPECT_TRUE(peer_.world().wmi().SendChanInfo((uint16_t)freq, 1));
        Settle();
      } else {
        Event(WMI_CHAN_INFO_EVENTID, WmiFirmware::ChanInfoTlvs(0, freq, 0, 0, 0, 0));
        kernel::AdvanceMs(100);
        Event(WMI_CHAN_INFO_EVENTID, WmiFirmware::ChanInfoTlvs(0, freq, 1, nf->second, 0, 1000000));
      }
    }
    acs_ = *(ieee80211_acs*)ic_->ic_acs;
    // The tie between equally clear channels is broken by the low bits of the system time.
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (((now.QuadPart & 1) != 0) != odd_time) kernel::Advance(1);
    EXPECT_TRUE(peer_.world().wmi().FinishScan(complete ? 0 : 1));
    Settle();
    EXPECT_EQ(ieee80211_acs_in_progress(ap), 0);
    EXPECT_EQ(Handlers(), handlers) << "the selection's scan handler went with its scan";
    ieee80211_acs_unregister_event_handler(ap, AcsDone, &chosen);
    jammers.clear();
    DeleteVap(ap);
    return chosen;
  }
  static ULONG Number(ieee80211_channel* c) { return c != nullptr && c != IEEE80211_CHAN_ANY ? c->ic_ieee : 0; }
  ieee80211_acs acs_ = {};
};

TEST_F(ChannelSelectionTest, OverTheAirPicksTheClearChannel) {
  EXPECT_EQ(Number(Select({36, 40, 44, 48, 149, 153, 161, 165}, {}, true)), 157u);
  EXPECT_GT(acs_.acs_chan_load[36], 10u);
  EXPECT_EQ(acs_.acs_chan_load[157], 0u);
  EXPECT_EQ(acs_.acs_noisefloor[157], -95);
}

TEST_F(ChannelSelectionTest, ANoisyChannelIsNeverChosenAndTiesGoByTheClock) {
  const std::vector<uint8_t> busy = {36, 40, 44, 48, 149, 161, 165};
  // 153 and 157 are clear; a noise floor of -80 dBm on 157 leaves 153 whatever the clock says.
  EXPECT_EQ(Number(Select(busy, {{5785, -80}}, true, false)), 153u);
  EXPECT_EQ(Number(Select(busy, {{5785, -80}}, true, true)), 153u);
  // Both quiet: the clock's parity picks one or the other.
  const ULONG even = Number(Select(busy, {{5765, -95}, {5785, -95}}, true, false));
  const ULONG odd = Number(Select(busy, {{5765, -95}, {5785, -95}}, true, true));
  EXPECT_EQ(std::set<ULONG>({even, odd}), (std::set<ULONG>{153, 157}));
}

TEST_F(ChannelSelectionTest, AnIncompleteScanReportsAnyChannel) {
  EXPECT_EQ(Select({36}, {}, false), IEEE80211_CHAN_ANY);
}

// Every candidate is excluded: the channels without radar detection are noisy and the low band needs radar detection
// here (as it does in some domains). The fallback takes a channel without radar detection; when the mode has none
// left, the selection ends without a channel.
TEST_F(ChannelSelectionTest, TheFallbackNeverTakesARadarChannel) {
  std::vector<ieee80211_channel*> marked;
  auto mark = [&](ULONG lo, ULONG hi) {
    for (ULONG i = 0; i < ic_->ic_channel_count; i++) {
      ieee80211_channel* c = &ic_->ic_channels[i];
      if (c->ic_freq < lo || c->ic_freq > hi || (c->ic_flags & IEEE80211_CHAN_DFS) != 0) continue;
      c->ic_flags |= IEEE80211_CHAN_DFS;
      marked.push_back(c);
    }
  };
  const std::map<ULONG, int16_t> noisy = {{5745, -80}, {5765, -80}, {5785, -80}, {5805, -80}, {5825, -80}};
  mark(5150, 5350);
  EXPECT_EQ(Number(Select({}, noisy, true)), 149u);
  mark(5350, 5925);
  EXPECT_EQ(Select({}, noisy, true), IEEE80211_CHAN_ANY);
  for (ieee80211_channel* c : marked) c->ic_flags &= ~IEEE80211_CHAN_DFS;
}

// An access point deleted while its selection scans: the selection ends as a cancelled scan would (the other
// waiters hear "any channel"), the channel setter's handler for the deleted vap is dropped with it, and the radio
// can select again for the next access point.
TEST_F(ChannelSelectionTest, AVapDeletedDuringItsSelectionEndsItAndLeavesNothingBehind) {
  const USHORT before = Handlers();  // the vap's own state machine registers with the scanner too
  ieee80211_vap* gone = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(gone, nullptr);
  gone->iv_des_mode = IEEE80211_MODE_11NA_HT20;
  ieee80211_channel* waiter = nullptr;
  ASSERT_EQ(ieee80211_acs_register_event_handler(gone, spectral_eacs_event_handler, gone), 0);
  ASSERT_EQ(ieee80211_acs_register_event_handler(gone, AcsDone, &waiter), 0);
  const USHORT handlers = Handlers();
  ASSERT_EQ(ieee80211_autoselect_infra_bss_channel(gone), 0);
  ASSERT_EQ(Handlers(), handlers + 1);
  DeleteVap(gone);
  Settle();
  EXPECT_EQ(Handlers(), before);
  // The stalled firmware scan of the deleted vap ends as the firmware ends a vdev's scans when the vdev goes.
  if (peer_.world().wmi().scanning()) peer_.world().wmi().FinishScan(1);
  Settle();
  EXPECT_EQ(waiter, IEEE80211_CHAN_ANY);

  ieee80211_vap* next = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(next, nullptr);
  next->iv_des_mode = IEEE80211_MODE_11NA_HT20;
  EXPECT_EQ(ieee80211_acs_in_progress(next), 0);
  ieee80211_channel* chosen = nullptr;
  ASSERT_EQ(ieee80211_acs_register_event_handler(next, AcsDone, &chosen), 0);
  ASSERT_EQ(ieee80211_autoselect_infra_bss_channel(next), 0);
  Settle();
  ASSERT_TRUE(peer_.world().wmi().scanning()) << "the next selection's scan reached the firmware";
  EXPECT_TRUE(peer_.world().wmi().FinishScan(0));
  Settle();
  EXPECT_TRUE(ieee80211_chan_is_real(chosen));
  EXPECT_EQ(ieee80211_acs_in_progress(next), 0);
  // Only the handlers still registered were told: the deleted vap's setter is gone.
  EXPECT_EQ(ieee80211_acs_unregister_event_handler(next, spectral_eacs_event_handler, gone),
            IEEE80211_ACS_STATUS_NOT_FOUND);
  ieee80211_acs_unregister_event_handler(next, AcsDone, &waiter);
  ieee80211_acs_unregister_event_handler(next, AcsDone, &chosen);
  DeleteVap(next);
}

// Whether a selection runs is read by other threads (the scanner's start of another vap) while selections start and
// end: the answer is taken under the object's lock like every change of it.
TEST_F(ChannelSelectionTest, InProgressIsReadUnderTheLockWhileSelectionsStartAndEnd) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  ap->iv_des_mode = IEEE80211_MODE_11NA_HT20;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  KEVENT go;  // a round of reads, while the selection starts or ends on the driver's threads
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  vk::kernel::Thread reader([&] {
    for (;;) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      if (stop.load()) return;
      for (int i = 0; i < 200; i++) {
        seen += ieee80211_acs_in_progress(ap);
        std::this_thread::yield();
      }
    }
  });
  // Runs the world (the reader reading meanwhile) until `done` holds, for at most a simulated second.
  auto runUntil = [&](const std::function<bool()>& done) {
    for (int ms = 0; ms < 1000 && !done(); ms++) {
      KeSetEvent(&go, 0, FALSE);
      vk::kernel::AdvanceMs(1);
    }
  };
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(ieee80211_autoselect_infra_bss_channel(ap), 0);
    // The scan's start and its end cross to the firmware and back.
    runUntil([&] { return peer_.world().wmi().scanning(); });
    ASSERT_TRUE(peer_.world().wmi().FinishScan(0));
    runUntil([&] { return ieee80211_acs_in_progress(ap) == 0; });
  }
  stop = true;
  KeSetEvent(&go, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    reader.join();
  }
  EXPECT_EQ(ieee80211_acs_in_progress(ap), 0);
  DeleteVap(ap);
}

}  // namespace

namespace {

TEST_F(RadioRoadTest, TransmitPowerRttAndRoamingReports) {
  // The transmit-power report of two chains: CDD and beamforming tables, no STBC table. Rate rows run from CCK to
  // the duplicate rates, 109 of them; the HT20 rows start at 12.
  std::vector<uint32_t> words(11, 0);
  words[1] = 5180;  // channel
  words[7] = 200;   // rates claimed: the rows stop where the rate table ends
  words[8] = 2;     // transmit chains
  words[10] = 0x5;  // CDD and TXBF
  std::vector<uint8_t> limits(52, 30);
  limits[0] = 20;  // one chain at most 20
  limits[1] = 18;  // two chains at most 18
  limits[4 + 4] = 15;  // CDD, two chains, one stream
  Event(WMI_PDEV_TPC_CONFIG_EVENTID, WmiFirmware::TpcTlvs(words, limits, std::vector<uint8_t>(200, 25)));
  EXPECT_TRUE(Logged("TPC Config for channel 5180 mode  0"));
  EXPECT_TRUE(Logged("**************** CDD POWER TABLE ****************"));
  EXPECT_TRUE(Logged("tpc_config_disp_tables : STBC not supported"));
  EXPECT_TRUE(Logged("      11 OFDM  0x 7       20       18 "));
  EXPECT_TRUE(Logged("      12 HT20  0x80       20       15 "));  // the CDD limit of one stream on two chains
  EXPECT_TRUE(Logged("      28 HT40  0x80 "));
  EXPECT_TRUE(Logged("      20 HT20  0x90       20       18 "));  // two streams on two chains: no CDD limit
  EXPECT_TRUE(Logged("     108 HTDUP 0x 0 "));
  EXPECT_FALSE(Logged("     109 "));

  // An RTT error report with code 6.
  std::vector<uint8_t> error(16, 0);
  error[0] = 0x34;
  error[12] = 6;
  Event(WMI_RTT_ERROR_REPORT_EVENTID, WmiFirmware::ByteArrayTlvs(error));
  EXPECT_TRUE(Logged("RTT_HOST: RTT_TRANSIMISSION_ERROR"));
  EXPECT_TRUE(Logged("RTT_HOST:Request ID is:0x34"));

  // A roaming channel list without channels is the 20-byte fixed part alone.
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  Mark();
  EXPECT_EQ(ol_cvn_set_roam_channel_list(sta, 1, 0, nullptr), 0u);
  auto lists = Sent(WMI_ROAM_CHAN_LIST);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].size(), 20u);
  const UCHAR chans[2] = {1, 6};
  EXPECT_EQ(ol_cvn_set_roam_channel_list(sta, 1, 2, chans), 0u);
  lists = Sent(WMI_ROAM_CHAN_LIST);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].size(), 28u);
  EXPECT_EQ(Word(lists[1], 12), 2u);
  EXPECT_EQ(Word(lists[1], 24), 6u);
  DeleteVap(sta);
}

TEST_F(RadioRoadTest, TargetSuspendCompletesOnTheFirmwaresAnswerAndResumeWakesIt) {
  Mark();
  EXPECT_EQ(__ol_cvn_suspend(scn_, 1, 0, 0), 0u);
  EXPECT_EQ(scn_->target_paused, 1u);
  EXPECT_TRUE(wmi().suspended());
  auto suspends = Sent(WMI_PDEV_SUSPEND_CMDID);
  ASSERT_EQ(suspends.size(), 1u);
  EXPECT_EQ(Word(suspends[0], 8), 0u);  // option 0 without wake on wireless
  EXPECT_EQ(__ol_cvn_resume(scn_, 0), 0u);
  EXPECT_FALSE(wmi().suspended());
  EXPECT_EQ(Sent(WMI_PDEV_RESUME_CMDID).size(), 1u);
  EXPECT_TRUE(Logged("__ol_cvn_resume: REGULAR WAKE UP"));
  // The transport's suspend with interrupts disabled asks for option 1.
  Mark();
  EXPECT_EQ(ol_cvn_suspend_target(scn_, 1), 0u);
  suspends = Sent(WMI_PDEV_SUSPEND_CMDID);
  ASSERT_EQ(suspends.size(), 1u);
  EXPECT_EQ(Word(suspends[0], 8), 1u);
  EXPECT_EQ(__ol_cvn_resume(scn_, 0), 0u);
}

}  // namespace
