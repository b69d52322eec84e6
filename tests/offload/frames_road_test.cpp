// Offload control's frames and commands against the simulated world: the scan channel list's reordering and
// network-list offload with the firmware's match; management receive events and their receive status; the
// channel-switch report; the peer-association and block-ack commands; beacons in template mode on the air, by
// reference at a software beacon alert, the TBTT offset; the group owner's power save and the beacon filter.
#include <map>
#include <memory>
#include <mutex>

#include "umac/mgmt/scan_table.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"
#include "core/adapter.h"
#include "offload/ol_beacon.h"
#include "offload/ol_mgmt.h"
#include "offload/ol_power.h"
#include "offload/ol_scanner.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/air/station.h"
#include "sim/chip/wmi_peer.h"
#include "tests/offload/vap_world.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::AccessPoint;
using vk::air::ApConfig;
using vk::air::Channel;

std::mutex g_lock;
std::vector<mgmt_rx_status> g_status;
std::vector<std::pair<ieee80211_vap*, ULONG>> g_nlo;

// The station's beacon handling after the scan table took the frame: the receive status it was handed.
void RecordStatus(ieee80211_node*, mgmt_buf*, ULONG, mgmt_rx_status* rs, ieee80211_scan_entry*) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_status.push_back(*rs);
}
void RecordMatch(ieee80211_vap* vap, void* arg, ULONG event) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_nlo.push_back({vap, event});
  *(int*)arg += 1;
}

std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(w >> (8 * i)));
  return b;
}

class FramesRoadTest : public VapWorldTest {
 protected:
  void SetUp() override {
    VapWorldTest::SetUp();
    ieee80211_recv_beacon_sta_hook = RecordStatus;
    std::lock_guard<std::mutex> lk(g_lock);
    g_status.clear();
    g_nlo.clear();
  }
  void TearDown() override {
    ieee80211_recv_beacon_sta_hook = nullptr;
    VapWorldTest::TearDown();
  }
  std::vector<mgmt_rx_status> Statuses() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_status;
  }
  ol_scanner* Scanner() { return (ol_scanner*)ic_->ic_scanner; }
  void Run(ULONG ms) {
    for (ULONG t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      Settle();
    }
  }
};

TEST_F(FramesRoadTest, ChannelListReorderAndNetworkListOffload) {
  ol_scanner* ss = Scanner();
  // Active channels keep their order; passive ones follow in reverse.
  const ULONG freqs[] = {5745, 5260, 5765, 5280};
  ss->chan_count = 4;
  for (int i = 0; i < 4; i++) {
    ss->chan_list[i] = Chan(freqs[i]);
    ASSERT_NE(ss->chan_list[i], nullptr);
  }
  ASSERT_TRUE(ss->chan_list[1]->ic_flags & IEEE80211_CHAN_DFS);
  ASSERT_FALSE(ss->chan_list[0]->ic_flags & IEEE80211_CHAN_DFS);
  ASSERT_EQ(ss->base.ops->randomize_channel_list(&ss->base), 0);
  auto sent = wmi().ScanChannels();
  ASSERT_EQ(sent.size(), 4u);
  const ULONG expected[] = {5745, 5765, 5280, 5260};
  for (int i = 0; i < 4; i++) EXPECT_EQ(sent[i].freq, expected[i]);
  EXPECT_EQ(wmi().ScanBatches().back().flags, 0u);
  ASSERT_EQ(ss->base.ops->update_channel_list(&ss->base), 0);

  // Network-list offload: 16 networks and 48 channels at most.
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  auto list = std::make_unique<wlan_nlo_list>();
  std::memset(list.get(), 0, sizeof(*list));
  list->num_networks = 20;
  for (int i = 0; i < 16; i++) {
    wlan_nlo_network& n = list->networks[i];
    n.ssid_valid = 1;
    n.ssid_len = (ULONG)std::snprintf((char*)n.ssid, sizeof(n.ssid), "nlo-%d", i);
  }
  int matches = 0;
  list->callback = RecordMatch;
  list->callback_arg = &matches;
  ieee80211_scan_params p;
  ss->base.ops->fill_default_params(&ss->base, sta, &p, IEEE80211_M_STA, TRUE, FALSE, FALSE, FALSE, 0, nullptr, 0);
  std::vector<USHORT> chans(60, 6);
  p.chan_list = chans.data();
  p.num_channels = 60;
  Mark();
  ASSERT_EQ(ss->base.ops->enable_offload_scanning(sta, &p, list.get()), 0);
  auto nlo = Sent(WMI_NETWORK_LIST_OFFLOAD_CONFIG_CMDID);
  ASSERT_EQ(nlo.size(), 1u);
  EXPECT_EQ(nlo[0].size(), 68u + 76 * 16 + 4 * 48);
  EXPECT_EQ(Word(nlo[0], 4), 0x2u);
  EXPECT_EQ(Word(nlo[0], 48), 16u);
  EXPECT_EQ(Word(nlo[0], 52), 48u);
  const ULONG vdev = ol_cvn_vap(sta)->vdev_id;
  auto offloads = wmi().NetworkListOffloads();
  ASSERT_EQ(offloads.count(vdev), 1u);
  EXPECT_EQ(offloads[vdev].ssids.size(), 16u);
  EXPECT_EQ(offloads[vdev].channels, std::vector<uint32_t>(48, 2437));
  // The firmware hears one of the networks and the port's callback runs with the vap and 2.
  ApConfig c;
  c.ssid = "nlo-3";
  c.channel = Channel::Of(1);  // where the radio sits
  {
    AccessPoint ap(peer_.world().air(), c);
    Run(300);
  }
  EXPECT_EQ(matches, 1);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_EQ(g_nlo.size(), 1u);
    EXPECT_EQ(g_nlo[0].first, sta);
    EXPECT_EQ(g_nlo[0].second, 2u);
  }
  Mark();
  ASSERT_EQ(ss->base.ops->disable_offload_scanning(sta), 0);
  nlo = Sent(WMI_NETWORK_LIST_OFFLOAD_CONFIG_CMDID);
  ASSERT_EQ(nlo.size(), 1u);
  EXPECT_EQ(nlo[0].size(), 68u);
  EXPECT_EQ(Word(nlo[0], 4), 0x1u);
  EXPECT_EQ(wmi().NetworkListOffloads().count(vdev), 0u);
  EXPECT_EQ(Scanner()->nlo_callback, nullptr);
  DeleteVap(sta);
}

TEST_F(FramesRoadTest, ManagementReceiveEventsBecomeReceiveStatus) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  sta->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;  // a running vap takes every management frame
  // A beacon from an unknown transmitter.
  const std::vector<uint8_t> beacon = {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 7, 1,
                                       2,    0, 0, 0, 7,    1,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,
                                       100,  0, 1, 0, 0,    2,    'a',  'b', 1, 1, 0x82};
  auto event = [&](uint32_t channel, const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> padded = frame;
    padded.resize((padded.size() + 3) & ~size_t(3), 0);
    // Channel, SNR 40, rate, phy mode 11g, length, status, chain RSSI (0x80: none), three spare words.
    std::vector<uint8_t> block =
        vk::chip::WmiTlvBytes(44, Le32({channel, 40, 1000, 1, (uint32_t)frame.size(), 0, 40, 0x80, 0x80, 0x80, 0, 0, 0}));
    std::vector<uint8_t> bytes = vk::chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, padded);
    block.insert(block.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(wmi().SendEvent(WMI_MGMT_RX_EVENTID, block));
    Settle();
  };
  event(6, beacon);
  auto st = Statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].rs_signal, 40);
  EXPECT_EQ(st[0].rs_signal_dbm, -56);
  EXPECT_EQ(st[0].rs_freq, 2437u);
  EXPECT_EQ(st[0].rs_channum, 6u);
  EXPECT_EQ(st[0].rs_chains, 1u);
  EXPECT_EQ(st[0].rs_phymode, (ULONG)IEEE80211_MODE_11G);
  ASSERT_NE(st[0].rs_chan, nullptr);
  EXPECT_EQ(st[0].rs_chan->ic_freq, 2437u);
  // Dropped: shorter than 16 bytes, and on a channel the radio does not have.
  event(6, std::vector<uint8_t>(beacon.begin(), beacon.begin() + 15));
  event(200, beacon);
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_TRUE(AllMgmtBuffersBack());
  DeleteVap(sta);
}

TEST_F(FramesRoadTest, AChannelSwitchReportStartsTheSwitchOfTheTransmittersVap) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  const UCHAR ap[6] = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x07};
  ieee80211_node* ni = AddNode(sta, ap);
  ASSERT_NE(ni, nullptr);
  ni->ni_chan = ieee80211_find_channel(ic_, 2437, IEEE80211_CHAN_G);
  // Frame control and duration; address 1 (ours) and 2 (the access point) in two words each; the announcement
  // element (switch to channel 11 in 3 beacons); the extended element too, which the plain one overrides.
  std::vector<uint8_t> body = Le32({0x00000080});
  std::vector<uint8_t> a1 = {sta->iv_myaddr[0], sta->iv_myaddr[1], sta->iv_myaddr[2], sta->iv_myaddr[3],
                             sta->iv_myaddr[4], sta->iv_myaddr[5], 0, 0};
  std::vector<uint8_t> a2 = {ap[0], ap[1], ap[2], ap[3], ap[4], ap[5], 0, 0};
  body.insert(body.end(), a1.begin(), a1.end());
  body.insert(body.end(), a2.begin(), a2.end());
  const std::vector<uint8_t> csa = {37, 3, 1, 11, 3, 0, 0, 0}, xcsa = {60, 4, 1, 81, 1, 3, 0, 0};
  body.insert(body.end(), csa.begin(), csa.end());
  body.insert(body.end(), xcsa.begin(), xcsa.end());
  body.resize(48, 0);
  const std::vector<uint8_t> flags = Le32({0x3});
  body.insert(body.end(), flags.begin(), flags.end());
  ASSERT_TRUE(wmi().SendEvent(WMI_CSA_HANDLING_EVENTID, vk::chip::WmiTlvBytes(58, body)));
  Settle();
  ASSERT_NE(sta->iv_chanswitch_target, nullptr);
  EXPECT_EQ(sta->iv_chanswitch_target->ic_ieee, 11u);
  EXPECT_TRUE(ni->ni_capinfo & 0x0100);
  // A report naming a transmitter without a node changes nothing.
  body[16] ^= 0xFF;
  ASSERT_TRUE(wmi().SendEvent(WMI_CSA_HANDLING_EVENTID, vk::chip::WmiTlvBytes(58, body)));
  Settle();
  EXPECT_EQ(sta->iv_chanswitch_target->ic_ieee, 11u);
  // The vap is not running: the switch itself refused, and the radio is not left marked switching.
  EXPECT_FALSE(ic_->ic_radio_flags_ext & IEEE80211_FEXT_CHANSWITCH_RUNNING);
  RemoveNode(ni);
  DeleteVap(sta);
}

TEST_F(FramesRoadTest, PeerAssociationAndBlockAckCommands) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x05};
  ieee80211_node* ni = AddNode(ap, mac);
  ASSERT_NE(ni, nullptr);
  ni->ni_associd = 0xC005;
  ni->ni_flags |= IEEE80211_NODE_HT;
  ni->ni_phymode = IEEE80211_MODE_11NG_HT20;
  ni->ni_rates.rs_nrates = 5;
  const UCHAR rates[5] = {0x82, 0x84, 0x8B, 0x96, 0x0C};
  std::memcpy(ni->ni_rates.rs_rates, rates, 5);
  ni->ni_htrates.rs_nrates = 0;
  Mark();
  ol_cvn_new_assoc_setup(ni, 1);
  auto assoc = Sent(WMI_PEER_ASSOC_CMDID);
  ASSERT_EQ(assoc.size(), 1u);
  const auto& a = assoc[0];
  EXPECT_EQ(Word(a, 0), 0x0065004Cu);
  EXPECT_EQ(0, std::memcmp(a.data() + 4, mac, 6));
  EXPECT_EQ(Word(a, 20), 5u);  // the association id without its top bits
  EXPECT_EQ(Word(a, 60), 5u);  // 11NG HT20 in the firmware's numbering
  EXPECT_EQ(Word(a, 72), 5u);
  EXPECT_EQ(Word(a, 76), 8u);  // marked HT without HT rates: MCS 0-7
  EXPECT_EQ(Word(a, 80), 0x00110008u);
  EXPECT_EQ(0, std::memcmp(a.data() + 84, rates, 5));
  EXPECT_EQ(Word(a, 92), 0x00110008u);
  for (UCHAR m = 0; m < 8; m++) EXPECT_EQ(a[96 + m], m);
  EXPECT_EQ(Word(a, 104), 0x00660010u);
  EXPECT_EQ(a.size(), 108u + 8 + 8);
  Settle();
  EXPECT_EQ(ap->iv_peer_assoc_status, 1u);  // the send completed
  EXPECT_EQ(ol_cvn_node(ni)->an_cmds_pending, 0);
  EXPECT_EQ(0, std::memcmp(ap->iv_last_assoc_peer, mac, 6));

  // Block ack through the radio's slots.
  Mark();
  ic_->ic_addba_send(ni, 3UL, 64UL);
  ic_->ic_delba_send(ni, 3UL, 1UL, 37UL);
  ic_->ic_addba_setresponse(ni, 3UL, 0UL);
  ic_->ic_send_singleamsdu(ni, 3UL);
  ic_->ic_addba_clearresponse(ni);
  const std::pair<ULONG, size_t> lengths[] = {{WMI_ADDBA_SEND_CMDID, 24},
                                              {WMI_DELBA_SEND_CMDID, 28},
                                              {WMI_ADDBA_SET_RESP_CMDID, 24},
                                              {WMI_SEND_SINGLEAMSDU_CMDID, 20},
                                              {WMI_ADDBA_CLEAR_RESP_CMDID, 16}};
  for (const auto& [id, len] : lengths) {
    auto c = Sent(id);
    ASSERT_EQ(c.size(), 1u) << id;
    EXPECT_EQ(c[0].size(), len) << id;
    EXPECT_EQ(Word(c[0], 4), ol_cvn_vap(ap)->vdev_id);
    EXPECT_EQ(0, std::memcmp(c[0].data() + 8, mac, 6));
  }
  EXPECT_EQ(Word(Sent(WMI_DELBA_SEND_CMDID)[0], 24), 37u);
  RemoveNode(ni);
  DeleteVap(ap);
}

// The peer flags and rate capabilities of the association command, by the node's width, phy mode, capabilities and
// security and the vap's flags.
TEST_F(FramesRoadTest, PeerFlagsAndRateCapabilities) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x06};
  ieee80211_node* ni = AddNode(ap, mac);
  ASSERT_NE(ni, nullptr);
  struct FlagCase {
    const char* name;
    ULONG phymode, chwidth, htcap, authmodes;
    bool open;
    ULONG flags;
  };
  // An HT node is QoS (0x2) and HT (0x1000); without SM power-save bits it is static (0x40000).
  const FlagCase flag_cases[] = {
      {"40 MHz node in a 20-MHz mode", IEEE80211_MODE_11NA_HT20, 1, 0, 0, false, 0x00041002},
      {"40 MHz node in HT40", IEEE80211_MODE_11NA_HT40PLUS, 1, 0, 0, false, 0x00043002},
      {"80 MHz node in VHT80", IEEE80211_MODE_11AC_VHT80, 2, 0, 0, false, 0x06043002},
      {"LDPC, STBC, dynamic SM power save", IEEE80211_MODE_11NA_HT20, 0, 0x010D, 0, false, 0x00239002},
      {"RSN with group key handshake", IEEE80211_MODE_11NA_HT20, 0, 0, 0x20, false, 0x00041016},
      {"open vap clears the handshakes", IEEE80211_MODE_11NA_HT20, 0, 0, 0x20, true, 0x80041002},
  };
  ni->ni_flags = IEEE80211_NODE_HT;
  for (const FlagCase& c : flag_cases) {
    SCOPED_TRACE(c.name);
    ni->ni_phymode = c.phymode;
    ni->ni_chwidth = c.chwidth;
    ni->ni_htcap = c.htcap;
    ni->ni_rsn.rsn_authmodeset = c.authmodes;
    if (c.open) {
      ap->iv_flags_ext |= IEEE80211_FEXT_PEER_OPEN;
    } else {
      ap->iv_flags_ext &= ~IEEE80211_FEXT_PEER_OPEN;
    }
    EXPECT_EQ(ol_cvn_peer_assoc_flags(ic_, ni, ol_cvn_ieee80211_to_wmi_phymode(c.phymode)), c.flags)
        << std::hex << ol_cvn_peer_assoc_flags(ic_, ni, ol_cvn_ieee80211_to_wmi_phymode(c.phymode));
  }
  ap->iv_flags_ext &= ~IEEE80211_FEXT_PEER_OPEN;
  ni->ni_rsn.rsn_authmodeset = 0;

  // Rate capabilities on a 20-MHz current channel.
  ieee80211_channel narrow = {};
  narrow.ic_flags = IEEE80211_CHAN_2GHZ;
  narrow.ic_freq = 2412;
  narrow.ic_ieee = 1;
  ieee80211_channel* saved = ic_->ic_curchan;
  ic_->ic_curchan = &narrow;
  struct RateCase {
    const char* name;
    ULONG node_flags, htcap, nss;
    bool smps_limit;
    ULONG caps;
  };
  const RateCase rate_cases[] = {
      {"legacy node", 0, 0, 1, false, 0},
      {"legacy node with U-APSD", 0x40, 0, 1, false, 0x400},
      {"3 streams, SM power save off", IEEE80211_NODE_HT, 0x000C, 3, false, 0x209},
      {"3 streams, static SM power save", IEEE80211_NODE_HT, 0, 3, false, 0x8},
      {"2 streams, dynamic", IEEE80211_NODE_HT, 0x0004, 2, false, 0x9},
      {"2 streams, dynamic, limited by the vap", IEEE80211_NODE_HT, 0x0004, 2, true, 0x8},
      {"short GI at 20 MHz and receive STBC", IEEE80211_NODE_HT, 0x032C, 1, false, 0xCC},
  };
  for (const RateCase& c : rate_cases) {
    SCOPED_TRACE(c.name);
    ni->ni_flags = c.node_flags;
    ni->ni_htcap = c.htcap;
    ni->ni_nss = (UCHAR)c.nss;
    ni->ni_chwidth = 0;
    if (c.smps_limit) {
      ap->iv_misc_flags.set(IEEE80211_MISC_SMPS_LIMIT);
    } else {
      ap->iv_misc_flags.clear(IEEE80211_MISC_SMPS_LIMIT);
    }
    EXPECT_EQ(ol_cvn_peer_rate_caps(ic_, ni), c.caps) << std::hex << ol_cvn_peer_rate_caps(ic_, ni);
  }
  ic_->ic_curchan = saved;
  ap->iv_misc_flags.clear(IEEE80211_MISC_SMPS_LIMIT);
  RemoveNode(ni);
  DeleteVap(ap);
}

// The beacon-side settings through the radio's slots: each command's layout as the firmware took it.
TEST_F(FramesRoadTest, BeaconSideSettingsCommands) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  const ULONG vdev = ol_cvn_vap(sta)->vdev_id;
  ieee80211_channel* target = ol_cvn_find_channel(ic_, 5180);
  ASSERT_NE(target, nullptr);
  sta->iv_chanswitch_target = target;
  const UCHAR wfd[5] = {221, 3, 0x50, 0x6F, 0x9A};
  Mark();
  EXPECT_EQ(ic_->ic_set_beacon_filter(sta, nullptr), 0);
  EXPECT_EQ(ic_->ic_remove_beacon_filter(sta), 0);
  EXPECT_EQ(ol_cvn_csa_offload_enable(sta, 1), 0u);
  EXPECT_EQ(ol_cvn_csa_offload_chanswitch_done(sta), 0u);
  ic_->ic_beacon_wfd_ie_update(sta->iv_bss, wfd, sizeof(wfd));
  EXPECT_EQ(ic_->ic_set_bcn_roam_scan_period(ic_, sta, 30), 0u);
  EXPECT_EQ(ic_->ic_clear_bcn_roam_scan_period(ic_, sta), 0u);
  EXPECT_EQ(ic_->ic_set_rssi_change_threshold(ic_, sta, 5), 0u);
  EXPECT_EQ(ic_->ic_set_vap_rssi_threshold(ic_, sta, 20), 0u);
  struct Expected {
    ULONG id;
    size_t length;
    std::vector<uint32_t> words;  // from the TLV header on
  };
  const Expected expected[] = {
      {WMI_ADD_BCN_FILTER_CMDID, 44, {0x00750004, vdev, 0x00100020, 0x1008, 0x30004520}},
      {WMI_RMV_BCN_FILTER_CMDID, 8, {0x00760004, vdev}},
      {WMI_CSA_OFFLOAD_ENABLE_CMDID, 12, {0x00920008, vdev, 1}},
      {WMI_CSA_OFFLOAD_CHANSWITCH_CMDID, 36, {0x00930004, vdev, 0x00500018, 5180, 0, 0, 0x2000, 0, 0}},
      {WMI_P2P_GO_SET_BEACON_IE, 24, {0x005A0008, vdev, 5, 0x00110008}},
      {WMI_ROAM_SCAN_PERIOD, 16, {0x0071000C, vdev, 30, 0}},
      {WMI_ROAM_SCAN_PERIOD, 16, {0x0071000C, vdev, 0, 0}},
      {WMI_ROAM_SCAN_RSSI_CHANGE_THRESHOLD, 20, {0x00720010, vdev, 5, 0, 0}},
      {WMI_ROAM_SCAN_RSSI_THRESHOLD, 28, {0x00700018, vdev, 20, 0, 0, 0, 0}},
  };
  std::map<ULONG, size_t> seen;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    auto sent = Sent(e.id);
    const size_t k = seen[e.id]++;
    ASSERT_GT(sent.size(), k);
    EXPECT_EQ(sent[k].size(), e.length);
    for (size_t i = 0; i < e.words.size(); i++) EXPECT_EQ(Word(sent[k], 4 * i), e.words[i]) << i;
  }
  EXPECT_EQ(0, std::memcmp(Sent(WMI_P2P_GO_SET_BEACON_IE)[0].data() + 16, wfd, sizeof(wfd)));
  EXPECT_EQ(ic_->ic_get_radio_state(ic_), 1u);
  sta->iv_chanswitch_target = nullptr;
  DeleteVap(sta);
}

// Beamforming reports land in the buffers the radio's queries read; an upload that claims more than it carries
// keeps what it carries.
TEST_F(FramesRoadTest, BeamformingReportsReachTheQueryBuffers) {
  const std::vector<uint8_t> upload = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> block = vk::chip::WmiTlvBytes(0xC1, Le32({40, 0}));
  auto bytes = vk::chip::WmiTlvBytes(WMITLV_TAG_ARRAY_BYTE, upload);
  block.insert(block.end(), bytes.begin(), bytes.end());
  ASSERT_TRUE(wmi().SendEvent(WMI_UPLOADH_EVENTID, block));
  const std::vector<uint8_t> capture = Le32({0xA1, 0xB2, 0xC3});
  ASSERT_TRUE(wmi().SendEvent(WMI_CAPTUREH_EVENTID, vk::chip::WmiTlvBytes(0xC2, capture)));
  Settle();
  const UCHAR* data = nullptr;
  ULONG len = 0;
  ic_->ic_get_txbf_upload(ic_, &data, &len);
  ASSERT_EQ(len, upload.size());
  EXPECT_EQ(0, std::memcmp(data, upload.data(), len));
  ic_->ic_get_txbf_capture(ic_, &data, &len);
  ASSERT_EQ(len, 16u);  // the report's structure with its header
  EXPECT_EQ(0, std::memcmp(data + 4, capture.data(), capture.size()));
}

// A probe response leaves with the negated TSF offset in its timestamp; other frames keep their bytes.
TEST_F(FramesRoadTest, AProbeResponseCarriesTheNegatedTsfOffset) {
  StartDataPath();
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  AddPort(ap);
  ol_cvn_vap(ap)->tsf_offset = 1000;
  for (UCHAR fc0 : {UCHAR(0x50), UCHAR(0xD0)}) {
    SCOPED_TRACE(fc0);
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic_);
    ASSERT_NE(buf, nullptr);
    std::memset(buf->data, 0x11, 40);
    buf->data[0] = fc0;
    buf->data[1] = 0;
    std::memset(buf->data + 4, 0xFF, 6);  // group addressed: no acknowledgement awaited on the air
    std::memcpy(buf->data + 10, ap->iv_myaddr, 6);
    buf->length = 40;
    buf->ni = ieee80211_ref_node(ap->iv_bss);
    const size_t before = peer_.world().htt().TxFrames().size();
    ASSERT_EQ(ic_->ic_mgtstart(ic_, buf), 0);
    Run(10);
    auto sent = peer_.world().htt().TxFrames();
    ASSERT_EQ(sent.size(), before + 1);
    const auto& f = sent.back().frame;
    ASSERT_GE(f.size(), 32u);
    ULONGLONG stamp;
    std::memcpy(&stamp, f.data() + 24, 8);
    EXPECT_EQ(stamp, fc0 == 0x50 ? (ULONGLONG)-1000ll : 0x1111111111111111ull);
  }
  EXPECT_TRUE(AllMgmtBuffersBack());
  DeleteVap(ap);
}

// The stack builds its frames in the adapter's management buffers: with every one of them taken, a send is refused
// for want of a buffer and nothing reaches the firmware; with buffers back a frame built in one goes out, and its
// buffer returns to the pool once the frame is done.
TEST_F(FramesRoadTest, WithTheManagementPoolDryASendIsRefusedForWantOfABuffer) {
  StartDataPath();
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  AddPort(ap);
  Settle();
  const size_t before = peer_.world().htt().TxFrames().size();
  {
    MgmtPoolDrain dry((PADAPTER)peer_.AdapterContext());
    ASSERT_GT(dry.Taken(), 0u);
    EXPECT_EQ(ieee80211_send_deauth(ap->iv_bss, 3), MGMT_STATUS_NO_RESOURCES);
    Run(10);
    EXPECT_EQ(peer_.world().htt().TxFrames().size(), before);
  }
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic_);
  ASSERT_NE(buf, nullptr);
  std::memset(buf->data, 0, 26);
  buf->data[0] = 0xC0;
  std::memset(buf->data + 4, 0xFF, 6);  // group addressed: no acknowledgement awaited on the air
  std::memcpy(buf->data + 10, ap->iv_myaddr, 6);
  buf->length = 26;
  buf->ni = ieee80211_ref_node(ap->iv_bss);
  ASSERT_EQ(ic_->ic_mgtstart(ic_, buf), 0);
  Run(10);
  ASSERT_EQ(peer_.world().htt().TxFrames().size(), before + 1);
  EXPECT_EQ(peer_.world().htt().TxFrames().back().frame[0], 0xC0);
  EXPECT_TRUE(AllMgmtBuffersBack());
  DeleteVap(ap);
}

// A frame the data path refuses comes back to the stack as refused (1), and its buffer goes back to the adapter's
// management buffers once the stack frees it.
TEST_F(FramesRoadTest, AManagementFrameTheDataPathRefusesLeavesNoCopyBehind) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  Settle();
  auto free_records = [&] {
    auto* a = (PADAPTER)peer_.AdapterContext();
    size_t n = 0;
    NdisAcquireSpinLock(&a->TxMMPDULock);
    for (LIST_ENTRY* e = a->TxMMPDUFreeList.Flink; e != &a->TxMMPDUFreeList; e = e->Flink) n++;
    NdisReleaseSpinLock(&a->TxMMPDULock);
    return n;
  };
  const size_t before = free_records();
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic_);
  ASSERT_NE(buf, nullptr);
  std::memset(buf->data, 0, 30);
  buf->data[0] = 0xD0;
  std::memcpy(buf->data + 4, ap->iv_myaddr, 6);
  buf->length = 30;
  buf->ni = ieee80211_ref_node(ap->iv_bss);
  // The vap has no port on the platform's data path: the data path refuses its frames.
  EXPECT_EQ(ic_->ic_mgtstart(ic_, buf), 1);
  ieee80211_free_node(buf->ni);  // what the stack does with a refused frame
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  Settle();
  EXPECT_EQ(free_records(), before);
  EXPECT_TRUE(AllMgmtBuffersBack());
  DeleteVap(ap);
}

TEST_F(FramesRoadTest, SmallRadioOperations) {
  struct WidthCase {
    ULONG flags;
    int width;
  };
  const WidthCase widths[] = {{IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, 2},
                              {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40PLUS, 1},
                              {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20, 0},
                              {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, 0},
                              {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS, 1},
                              {IEEE80211_CHAN_2GHZ, 0}};
  for (const auto& w : widths) {
    ieee80211_channel c = {};
    c.ic_flags = w.flags;
    EXPECT_EQ(ol_cvn_get_chan_width(&c), w.width) << std::hex << w.flags;
  }
  // VHT80 around centre 42: 36 and 44 have the secondary above, 40 and 48 below.
  ieee80211_channel* saved = ic_->ic_curchan;
  for (const auto& [primary, offset] : std::vector<std::pair<UCHAR, int>>{{36, 1}, {40, -1}, {44, 1}, {48, -1}}) {
    ieee80211_channel c = {};
    c.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
    c.ic_ieee = primary;
    c.ic_freq = 5000 + 5 * primary;
    c.ic_vht_center = 42;
    ic_->ic_curchan = &c;
    EXPECT_EQ(ol_cvn_get_chan_ext_offset(ic_), offset) << (int)primary;
  }
  ic_->ic_curchan = saved;
  ULONG map[OL_BCN_FILTER_WORDS];
  ol_cvn_default_beacon_filter(map);
  EXPECT_EQ(map[0], (1u << 3) | (1u << 12));
  EXPECT_EQ(map[1], (1u << 5) | (1u << 8) | (1u << 10) | (1u << 14) | (1u << 28) | (1u << 29));
  for (int i = 2; i < OL_BCN_FILTER_WORDS; i++) EXPECT_EQ(map[i], 0u);
}

TEST_F(FramesRoadTest, GroupOwnerPowerSave) {
  ieee80211_vap* go = CreateVap(IEEE80211_M_HOSTAP, IEEE80211_CLONE_MACADDR | IEEE80211_P2PGO_VAP);
  ASSERT_NE(go, nullptr);
  const ULONG vdev = ol_cvn_vap(go)->vdev_id;
  UCHAR descs[32] = {};
  descs[0] = 2;
  descs[4] = 0x10;
  descs[16] = 255;
  struct Case {
    LONG count;
    ULONG result;
    size_t length;  // 0: nothing sent
  };
  const Case cases[] = {{0, 0, 16}, {2, 0, 60}, {3, 0xFFFFFFFFu, 0}, {-1, 0xFFFFFFFFu, 0}};
  for (const Case& c : cases) {
    Mark();
    EXPECT_EQ((ULONG)ic_->ic_set_p2p_go_noa(go, c.count, (const UCHAR*)descs), c.result) << c.count;
    auto sent = Sent(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID);
    ASSERT_EQ(sent.size(), c.length != 0 ? 1u : 0u) << c.count;
    if (c.length == 0) continue;
    EXPECT_EQ(sent[0].size(), c.length);
    EXPECT_EQ(Word(sent[0], 4), vdev);
    EXPECT_EQ(Word(sent[0], 8), c.count != 0 ? 1u : 0u);
  }
  Mark();
  EXPECT_EQ(ic_->ic_set_p2p_go_oppps(go, 1UL, 200UL), 0);
  auto oppps = Sent(WMI_P2P_SET_OPPPS_PARAM_CMDID);
  ASSERT_EQ(oppps.size(), 1u);
  EXPECT_EQ(Word(oppps[0], 8), 1u | (72u << 1));
  // The firmware's NoA information: changed, index 4, attribute byte 0x23, one descriptor.
  const std::vector<uint8_t> info = Le32({0x00450054, 0x01230401, 0x00590010, 3, 100, 1000, 777});
  wlan_p2p_noa_record r;
  ol_cvn_p2p_noa_record(info.data(), (ULONG)info.size(), &r);
  EXPECT_EQ(r.index, 4);
  EXPECT_EQ(r.oppps_ctwindow, 0x23);
  EXPECT_EQ(r.num_descriptors, 1);
  EXPECT_EQ(r.descriptors[0].count, 3);
  EXPECT_EQ(r.descriptors[0].duration, 100u);
  EXPECT_EQ(r.descriptors[0].start_time, 777u);
  DeleteVap(go);
}

// An access point up on channel 1: its beacon and probe-response templates reach the firmware, which beacons and
// answers probes on the air; a TBTT offset lands in the beacon's timestamp.
TEST_F(FramesRoadTest, AnAccessPointBeaconsOnTheAir) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  cvn_vap* cv = ol_cvn_vap(ap);
  ieee80211_node* bss = ap->iv_bss;
  ASSERT_NE(bss, nullptr);
  std::memcpy(bss->ni_bssid, ap->iv_myaddr, 6);
  std::memcpy(bss->ni_essid, "vk-ap", 5);
  bss->ni_esslen = 5;
  bss->ni_intval = 100;
  static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  bss->ni_rates.rs_nrates = sizeof(kRates);
  std::memcpy(bss->ni_rates.rs_rates, kRates, sizeof(kRates));
  // WPA2 with CCMP, WMM.
  ap->iv_flags |= IEEE80211_F_PRIVACY;
  ap->iv_flags2 |= IEEE80211_FEATURE_WMM;
  ap->iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  ap->iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  ap->iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK;
  bss->ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  ieee80211_channel* c1 = ieee80211_find_dot11_channel(ic_, 1, IEEE80211_MODE_11NG_HT20);
  ASSERT_NE(c1, nullptr);
  ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), ap, c1), OL_STATUS_PENDING);
  Settle();
  Mark();
  ap->iv_bsschan = c1;  // as the AP MLME's start of the BSS leaves it
  ASSERT_EQ(ap->iv_up(ap), 0);
  auto tmpl = Sent(WMI_BCN_TMPL_CMDID);
  ASSERT_EQ(tmpl.size(), 1u);
  ASSERT_NE(cv->beacon_buf, nullptr);
  const ULONG len = cv->beacon_buf->length;
  EXPECT_EQ(tmpl[0].size(), 32u + ((len + 3) & ~3u));
  EXPECT_EQ(Word(tmpl[0], 12), len);
  EXPECT_EQ(Word(tmpl[0], 8), (ULONG)(cv->beacon_offsets.bo_tim - cv->beacon_buf->data));
  EXPECT_EQ(Sent(WMI_PRB_TMPL_CMDID).size(), 1u);
  vk::air::StationConfig sc;
  sc.channel = Channel::Of(1);
  vk::air::Station station(peer_.world().air(), sc);
  const size_t before = peer_.world().air().History().size();
  station.Probe("vk-ap");
  Run(350);
  size_t beacons = 0, responses = 0;
  auto history = peer_.world().air().History();
  for (size_t i = before; i < history.size(); i++) {
    const auto& m = history[i].mpdu;
    if (m.size() < 24 || std::memcmp(m.data() + 10, ap->iv_myaddr, 6) != 0) continue;
    if (m[0] == 0x80) beacons++;
    if (m[0] == 0x50 && !std::memcmp(m.data() + 4, sc.address.data(), 6)) responses++;
    if (m[0] != 0x80 && m[0] != 0x50) continue;
    // What a station decodes of them: SSID, rates, DS parameters, TIM (beacons), RSN, HT, WMM.
    auto frame = vk::air::ParseFrame(m);
    ASSERT_TRUE(frame.has_value());
    auto body = vk::air::ParseBeacon(frame->body, frame->body_len);
    ASSERT_TRUE(body.has_value()) << "every element whole";
    EXPECT_EQ(body->interval, 100);
    EXPECT_EQ(body->capability & (vk::air::kCapEss | vk::air::kCapPrivacy), vk::air::kCapEss | vk::air::kCapPrivacy);
    EXPECT_EQ(vk::air::SsidOf(body->elements), "vk-ap");
    const auto* rates = vk::air::FindElement(body->elements, 1);
    const auto* xrates = vk::air::FindElement(body->elements, 50);
    ASSERT_TRUE(rates != nullptr && xrates != nullptr);
    EXPECT_EQ(rates->len + xrates->len, 12);
    const auto* ds = vk::air::FindElement(body->elements, 3);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->data[0], 1);
    const auto* tim = vk::air::FindElement(body->elements, 5);
    EXPECT_EQ(tim != nullptr, m[0] == 0x80);
    if (tim != nullptr) EXPECT_GE(tim->len, 4);
    const auto* rsn = vk::air::FindElement(body->elements, 48);
    ASSERT_NE(rsn, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(rsn->data, rsn->data + 8), (std::vector<uint8_t>{1, 0, 0, 0x0F, 0xAC, 4, 1, 0}));
    EXPECT_NE(vk::air::FindElement(body->elements, 45), nullptr);
    EXPECT_NE(vk::air::FindElement(body->elements, 61), nullptr);
    EXPECT_NE(vk::air::FindVendorElement(body->elements, 0x0050F2, 2), nullptr);
  }
  EXPECT_GE(beacons, 3u);
  EXPECT_EQ(responses, 1u);
  bool heard = false;
  for (const auto& b : station.Bsses()) {
    if (std::memcmp(b.bssid.data(), ap->iv_myaddr, 6) != 0) continue;
    heard = true;
    EXPECT_EQ(b.ssid, "vk-ap");
    EXPECT_TRUE(b.ht && b.wmm);
    EXPECT_FALSE(b.rsne.empty());
  }
  EXPECT_TRUE(heard);
  EXPECT_TRUE(Logged("wmi_bcn_tx_status_handler: if_id:"));

  // A TBTT offset of 1000 is written into the beacon's timestamp as -1000.
  ap->iv_misc_flags.set(IEEE80211_MISC_TSF_OFFSET);
  std::vector<uint8_t> offsets(64, 0);
  offsets[4 * cv->vdev_id] = 0xE8;
  offsets[4 * cv->vdev_id + 1] = 0x03;
  std::vector<uint8_t> block = vk::chip::WmiTlvBytes(45, Le32({1u << cv->vdev_id}));
  auto arr = vk::chip::WmiTlvBytes(WMITLV_TAG_ARRAY_UINT32, offsets);
  block.insert(block.end(), arr.begin(), arr.end());
  Mark();
  ASSERT_TRUE(wmi().SendEvent(WMI_TBTTOFFSET_UPDATE_EVENTID, block));
  Settle();
  EXPECT_EQ(cv->tsf_offset, 1000u);
  ULONGLONG stamp;
  std::memcpy(&stamp, cv->beacon_buf->data + 24, 8);
  EXPECT_EQ((LONGLONG)stamp, -1000);
  EXPECT_EQ(Sent(WMI_BCN_TMPL_CMDID).size(), 1u);
  ASSERT_EQ(ap->iv_stopping(ap), 0);
  Settle();
  EXPECT_EQ(cv->deferred_beacons, nullptr);
  EXPECT_EQ(cv->prb_rsp_buf, nullptr);
  DeleteVap(ap);
}

// An extended channel switch announced by the access point: the beacons on the air count the element down from 5,
// and once the last has gone the vap moves to the new channel with its switch event pending.
TEST_F(FramesRoadTest, AnExtendedChannelSwitchIsCountedDownInTheBeaconsOnTheAir) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  ieee80211_node* bss = ap->iv_bss;
  std::memcpy(bss->ni_bssid, ap->iv_myaddr, 6);
  std::memcpy(bss->ni_essid, "vk-ap", 5);
  bss->ni_esslen = 5;
  bss->ni_intval = 100;
  ieee80211_channel* c1 = ieee80211_find_dot11_channel(ic_, 1, IEEE80211_MODE_11NG_HT20);
  ASSERT_NE(c1, nullptr);
  ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), ap, c1), OL_STATUS_PENDING);
  Settle();
  ap->iv_bsschan = c1;  // as the AP MLME's start of the BSS leaves it
  ASSERT_EQ(ap->iv_up(ap), 0);
  Run(150);
  const size_t before = peer_.world().air().History().size();
  ASSERT_NE(ic_->ic_start_ecsa, nullptr);
  ic_->ic_start_ecsa(ic_, 6u, (ULONG)IEEE80211_MODE_11NG_HT20);
  ieee80211_beacon_template_update(bss);
  Run(1000);
  std::vector<int> counts;
  auto history = peer_.world().air().History();
  for (size_t i = before; i < history.size(); i++) {
    const auto& m = history[i].mpdu;
    if (m.size() < 24 || m[0] != 0x80 || std::memcmp(m.data() + 10, ap->iv_myaddr, 6) != 0) continue;
    auto frame = vk::air::ParseFrame(m);
    auto body = frame ? vk::air::ParseBeacon(frame->body, frame->body_len) : std::nullopt;
    ASSERT_TRUE(body.has_value());
    const auto* ecsa = vk::air::FindElement(body->elements, 60);
    if (ecsa == nullptr) continue;
    ASSERT_EQ(ecsa->len, 4);
    EXPECT_EQ(ecsa->data[0], 1);   // no transmissions until the switch
    EXPECT_EQ(ecsa->data[1], 81);  // operating class of 2.4-GHz 20-MHz channels
    EXPECT_EQ(ecsa->data[2], 6);
    if (counts.empty() || counts.back() != ecsa->data[3]) counts.push_back(ecsa->data[3]);
  }
  EXPECT_EQ(counts, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(ic_->ic_curchan->ic_ieee, 6);
  EXPECT_TRUE(ap->iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING);
  EXPECT_EQ(ic_->ic_radio_flags_ext & (IEEE80211_FEXT_DOTH | IEEE80211_FEXT_ECSA), 0u);
  ASSERT_EQ(ap->iv_stopping(ap), 0);
  Settle();
  DeleteVap(ap);
}

// A vap that comes up again while its old buffers cannot be deferred (no memory for the entries) keeps the old ones:
// none is lost, and every buffer is completed toward the stack once the vap's buffers are released.
TEST_F(FramesRoadTest, BuffersThatCannotBeDeferredAreKept) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  cvn_vap* cv = ol_cvn_vap(ap);
  std::memcpy(ap->iv_bss->ni_bssid, ap->iv_myaddr, 6);
  ol_cvn_beacon_alloc(scn_, cv->vdev_id);
  mgmt_buf* beacon = cv->beacon_buf;
  mgmt_buf* probe = cv->prb_rsp_buf;
  ASSERT_TRUE(beacon != nullptr && probe != nullptr);
  vk::kernel::FailPoolAllocations(2, OL_SOFTC_TAG);
  ol_cvn_beacon_alloc(scn_, cv->vdev_id);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(cv->beacon_buf, beacon);
  EXPECT_EQ(cv->prb_rsp_buf, probe);
  EXPECT_EQ(cv->deferred_beacons, nullptr);
  ol_cvn_beacon_vap_free(ap);
  ol_cvn_beacon_free(scn_, cv->vdev_id);
  EXPECT_EQ(cv->beacon_buf, nullptr);
  EXPECT_EQ(cv->prb_rsp_buf, nullptr);
  EXPECT_TRUE(AllMgmtBuffersBack());
  DeleteVap(ap);
}

// In alert mode each set bit of the alert's vdev map takes the next TIM record; the beacons go to the firmware by
// bus address and onto the air.
TEST_F(FramesRoadTest, ASoftwareBeaconAlertSendsEachVapsBeaconByReference) {
  ieee80211_vap* a = CreateVap(IEEE80211_M_HOSTAP);
  ieee80211_vap* s = CreateVap(IEEE80211_M_STA);
  ieee80211_vap* b = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_TRUE(a != nullptr && s != nullptr && b != nullptr);
  ASSERT_EQ(ol_cvn_vap(a)->vdev_id, 0);
  ASSERT_EQ(ol_cvn_vap(b)->vdev_id, 2);
  for (ieee80211_vap* v : {a, b}) {
    ol_power_ap_vdetach(v);  // a traffic-indication map of two bytes
    v->iv_max_aid = 9;
    ol_power_ap_vattach(v);
    std::memcpy(v->iv_bss->ni_bssid, v->iv_myaddr, 6);
    ol_cvn_beacon_alloc(scn_, ol_cvn_vap(v)->vdev_id);
    ASSERT_NE(ol_cvn_vap(v)->beacon_buf, nullptr);
  }
  // TIM records: length 1 and bitmap 0xAA for the first; length 2, 0xBB 0xCC and multicast for the second.
  auto tim = [](uint32_t len, uint32_t mcast, std::vector<uint8_t> bitmap, uint32_t pending) {
    std::vector<uint8_t> r = Le32({0x00440020, len, mcast});
    bitmap.resize(16, 0);
    r.insert(r.end(), bitmap.begin(), bitmap.end());
    auto rest = Le32({1, pending});
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
  };
  std::vector<uint8_t> fixed = Le32({0x00430004, 0x5});
  std::vector<uint8_t> tims = tim(1, 0, {0xAA}, 3);
  auto second = tim(2, 1, {0xBB, 0xCC}, 5);
  tims.insert(tims.end(), second.begin(), second.end());
  wmitlv_param_entry params[3] = {{fixed.data(), 1, 0}, {tims.data(), 2, 0}, {nullptr, 0, 0}};
  Mark();
  const size_t before = peer_.world().air().History().size();
  EXPECT_EQ(ol_cvn_beacon_swba_handler(scn_, params, 0, nullptr), 0);
  EXPECT_EQ(ol_cvn_vap(a)->tim_bitmap[0], 0xAA);
  EXPECT_EQ(a->iv_ps_pending, 3u);
  EXPECT_EQ(ol_cvn_vap(b)->tim_bitmap[0], 0xBB);
  EXPECT_EQ(ol_cvn_vap(b)->tim_bitmap[1], 0xCC);
  EXPECT_EQ(b->iv_ps_pending, 5u);
  auto sends = Sent(WMI_PDEV_SEND_BCN_CMDID);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(Word(sends[0], 4), 0u);
  EXPECT_EQ(Word(sends[0], 20), 1u);  // DTIM count 0 without multicast
  EXPECT_EQ(Word(sends[1], 4), 2u);
  EXPECT_EQ(Word(sends[1], 20), 3u);  // DTIM count 0 with multicast
  Run(10);
  size_t on_air = 0;
  auto history = peer_.world().air().History();
  for (size_t i = before; i < history.size(); i++) {
    const auto& m = history[i].mpdu;
    if (m.size() >= 24 && m[0] == 0x80 &&
        (!std::memcmp(m.data() + 10, a->iv_myaddr, 6) || !std::memcmp(m.data() + 10, b->iv_myaddr, 6)))
      on_air++;
  }
  EXPECT_EQ(on_air, 2u);
  EXPECT_TRUE(wmi().Errors().empty());
  // A vdev the host does not know ends the alert.
  fixed = Le32({0x00430004, 0x2});
  params[0].data = fixed.data();
  EXPECT_EQ(ol_cvn_beacon_swba_handler(scn_, params, 0, nullptr), -1);
  for (ieee80211_vap* v : {a, b}) {
    ol_cvn_beacon_vap_free(v);
    ol_cvn_beacon_free(scn_, ol_cvn_vap(v)->vdev_id);
    ol_power_ap_vdetach(v);
  }
  DeleteVap(a);
  DeleteVap(s);
  DeleteVap(b);
}

}  // namespace
