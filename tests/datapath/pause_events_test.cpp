// Transmit pause per reason and the thermal throttle's duty cycle; data-path event subscriptions and the protocol
// analyzer's rate limits.
#include <atomic>

#include "tests/datapath/datapath_fixture.h"

namespace vk::test {
namespace {

size_t CountLogged(host::PlatformPeer& peer, const std::string& fragment) {
  size_t n = 0;
  for (const auto& l : peer.TraceLines()) n += l.find(fragment) != std::string::npos;
  return n;
}

TEST_F(DataPathTest, APortIsPausedOncePerReasonAndRestartedPerReason) {
  Bring();
  ol_txrx_vdev_pause(vdev(), OL_TXQ_PAUSE_REASON_THERMAL);
  ol_txrx_vdev_pause(vdev(), OL_TXQ_PAUSE_REASON_THERMAL);
  ol_txrx_vdev_unpause(vdev(), OL_TXQ_PAUSE_REASON_FW);  // not paused for that reason: nothing to say
  auto p = dp_->Pauses();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].pause);
  EXPECT_EQ(p[0].port, 0);
  EXPECT_EQ(p[0].peer, 0xFFFF);
  EXPECT_EQ(p[0].tid_mask, 0xFFFFFFFFu);
  EXPECT_EQ(p[0].reason, WDI_TX_PAUSE_REASON_THERMAL);
  EXPECT_EQ(ol_txrx_vdev_get_pause_flag(vdev()), 0);  // the last call was an unpause
  ol_txrx_vdev_pause(vdev(), OL_TXQ_PAUSE_REASON_FW);
  ol_txrx_vdev_unpause(vdev(), OL_TXQ_PAUSE_REASON_FW_ALT);  // reason 3 clears reason 1
  ol_txrx_vdev_unpause(vdev(), OL_TXQ_PAUSE_REASON_THERMAL);
  p = dp_->Pauses();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2].reason, WDI_TX_PAUSE_REASON_FIRMWARE);
  EXPECT_FALSE(p[2].pause);
  EXPECT_EQ(p[3].reason, WDI_TX_PAUSE_REASON_THERMAL);
  EXPECT_EQ(vdev()->pause.paused_reason, 0u);
  // A port that is not operational cannot be paused; it can be restarted.
  MpPortDataPath(adapter()->PortList[0])->PortState = 1;
  ol_txrx_vdev_pause(vdev(), OL_TXQ_PAUSE_REASON_FW);
  EXPECT_EQ(dp_->Pauses().size(), 4u);
  EXPECT_TRUE(Logged("TXRX: can't pause this vdev"));
  vdev()->pause.paused_reason = 1;
  ol_txrx_vdev_unpause(vdev(), OL_TXQ_PAUSE_REASON_FW);
  EXPECT_EQ(dp_->Pauses().size(), 5u);
  MpPortDataPath(adapter()->PortList[0])->PortState = MP_PORT_STATE_OPERATIONAL;
}

TEST_F(DataPathTest, TheThermalThrottleAlternatesEveryPortWithItsLevelsDutyCycle) {
  Bring();
  ol_cvn_softc* scn = pdev()->ctrl_pdev;
  scn->thermal.enable = 1;
  scn->thermal.period = 100;
  ol_tx_thermal_throttle_setup(pdev());
  const ULONG on[4] = {100, 50, 25, 6}, off[4] = {0, 50, 75, 94};
  for (int level = 0; level < 4; level++) {
    EXPECT_EQ(pdev()->tx_throttle.throttle_time_ms[level].on_ms, on[level]);
    EXPECT_EQ(pdev()->tx_throttle.throttle_time_ms[level].off_ms, off[level]);
  }
  ol_tx_throttle_set_level(pdev(), 2);  // paused now; on after 75 ms, off again 25 ms later
  auto reasons = [&] {
    std::vector<bool> v;
    for (const auto& p : dp_->Pauses()) v.push_back(p.pause);
    return v;
  };
  EXPECT_EQ(reasons(), std::vector<bool>{true});
  kernel::AdvanceMs(75);
  kernel::Settle();
  EXPECT_EQ(reasons(), (std::vector<bool>{true, false}));
  kernel::AdvanceMs(25);
  kernel::Settle();
  EXPECT_EQ(reasons(), (std::vector<bool>{true, false, true}));
  ol_tx_throttle_set_level(pdev(), 4);
  ol_tx_throttle_set_level(pdev(), -1);
  EXPECT_TRUE(Logged("invalid throttle level set 4, ignoring"));
  EXPECT_EQ(pdev()->tx_throttle.current_throttle_level, 2u);
  ol_tx_throttle_set_level(pdev(), 0);
  kernel::AdvanceMs(200);
  kernel::Settle();
  EXPECT_EQ(reasons(), (std::vector<bool>{true, false, true, false}));
  for (const auto& p : dp_->Pauses()) EXPECT_EQ(p.reason, WDI_TX_PAUSE_REASON_THERMAL);
  // The duty-cycle record is configurable only.
  ol_tx_throttle_set_duty_cycle_param(pdev(), 2, 0x5, 1);
  EXPECT_EQ(ol_tx_duty_cycle_table[1][0], 1u);
  EXPECT_EQ(ol_tx_duty_cycle_table[1][2], 1u);
  EXPECT_EQ(ol_tx_duty_cycle_table[1][5], 0u);
  ol_tx_throttle_set_duty_cycle_param(pdev(), 2, 0x21, 1);  // restore 0 and 5
  EXPECT_EQ(pdev()->duty_cycle->window_ms, 20u);
}

// The throttle's level set to 0 while its timer is pausing the ports (here from within the platform's pause of the
// first port): no port stays paused for the throttle, and the timer does not run on.
TEST_F(DataPathTest, AThrottleLevelSetWhileTheTimerPausesThePortsHasTheLastWord) {
  Bring();
  const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x56};
  ASSERT_NE(dp_->CreateStationPort(1, bssid), nullptr);
  ol_txrx_vdev* vdevs[2] = {vdev(), dp_->port(1)->vdev};
  ol_cvn_softc* scn = pdev()->ctrl_pdev;
  scn->thermal.enable = 1;
  scn->thermal.period = 100;
  ol_tx_thermal_throttle_setup(pdev());
  ol_tx_throttle_set_level(pdev(), 2);
  kernel::AdvanceMs(75);  // on: both ports run
  kernel::Settle();
  for (auto* v : vdevs) ASSERT_EQ(v->pause.paused_reason & 2, 0u);
  tal_pdev& tal = pdev()->tal;
  using Tap = CallbackTap<struct LevelDuringToggle, VOID, NDIS_HANDLE, WDI_PORT_ID, WDI_PEER_ID, ULONG, ULONG>;
  Tap::original = tal.callbacks.TxSendPauseIndication;
  Tap::once = [this] { ol_tx_throttle_set_level(pdev(), 0); };
  tal.callbacks.TxSendPauseIndication = Tap::Call;
  kernel::AdvanceMs(25);  // off: the timer pauses the ports, and the level goes to 0 after the first
  kernel::Settle();
  tal.callbacks.TxSendPauseIndication = Tap::original;
  EXPECT_EQ(pdev()->tx_throttle.current_throttle_level, 0u);
  for (auto* v : vdevs) EXPECT_EQ(v->pause.paused_reason & 2, 0u);
  size_t records = dp_->Pauses().size();
  kernel::AdvanceMs(300);
  kernel::Settle();
  EXPECT_EQ(dp_->Pauses().size(), records);
  for (auto* v : vdevs) EXPECT_EQ(v->pause.paused_reason & 2, 0u);
  dp_->DeletePort(1);
  kernel::Settle();
}

// A port deleted while the throttle walks the ports (here from within the platform's pause of the first port):
// the walk reaches no freed port, and the ports that remain are still paused.
TEST_F(DataPathTest, APortDeletedWhileTheThrottleWalksThePortsIsNotReachedAfterItsFree) {
  Bring();
  const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x57};
  ASSERT_NE(dp_->CreateStationPort(1, bssid), nullptr);
  Settle();
  ol_cvn_softc* scn = pdev()->ctrl_pdev;
  scn->thermal.enable = 1;
  scn->thermal.period = 100;
  ol_tx_thermal_throttle_setup(pdev());
  tal_pdev& tal = pdev()->tal;
  using Tap = CallbackTap<struct DeleteDuringWalk, VOID, NDIS_HANDLE, WDI_PORT_ID, WDI_PEER_ID, ULONG, ULONG>;
  Tap::original = tal.callbacks.TxSendPauseIndication;
  Tap::once = [this] {
    dp_->DeletePort(1);
    Settle();
  };
  tal.callbacks.TxSendPauseIndication = Tap::Call;
  ol_tx_throttle_set_level(pdev(), 2);
  tal.callbacks.TxSendPauseIndication = Tap::original;
  ASSERT_EQ(dp_->port(1), nullptr);
  EXPECT_NE(vdev()->pause.paused_reason & 2, 0u);
  ol_tx_throttle_set_level(pdev(), 0);
  EXPECT_EQ(vdev()->pause.paused_reason & 2, 0u);
}

// The firmware restarts every port while the device's only port comes and goes: the list's head links change with
// each creation and deletion, and the restart reads them only under the lock those take.
TEST_F(DataPathTest, EveryPortIsRestartedWhileTheOnlyPortComesAndGoes) {
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  const UCHAR mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x78};
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  kernel::Thread churn([&] {
    while (!stop.load() || rounds.load() < 200) {
      ol_txrx_vdev* v = ol_txrx_vdev_attach(pdev(), mac, 6, 3);
      if (v != nullptr) ol_txrx_vdev_detach(v, nullptr, nullptr);
      rounds++;
    }
  });
  for (int i = 0; i < 300 || rounds.load() < 200; i++) ol_txrx_pdev_unpause_vdevs(pdev());
  stop = true;
  {
    kernel::ExternalWaitScope joining;
    churn.join();
  }
  EXPECT_TRUE(IsListEmpty(&pdev()->vdev_list));
}

std::vector<int> g_calls;
std::vector<std::vector<uint8_t>> g_messages;  // what the packet-log events carried
VOID First(ol_txrx_pdev*, ULONG, PVOID data) {
  g_calls.push_back(1);
  if (data != nullptr) {
    auto* view = (const pktlog_msg_view*)data;
    g_messages.emplace_back(view->data, view->data + view->length);
  }
}
VOID Second(ol_txrx_pdev*, ULONG, PVOID) { g_calls.push_back(2); }

TEST_F(DataPathTest, EventSubscribersAreCalledNewestFirstForTheirIdsOnly) {
  Bring();
  wdi_event_subscribe a = {First}, b = {Second}, c = {First};
  EXPECT_EQ(wdi_event_sub(pdev(), &c, 262), 0xFFFFFFFFu);
  EXPECT_EQ(wdi_event_sub(pdev(), &c, 255), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged("Invalid event in wdi_event_sub"));
  ASSERT_EQ(wdi_event_sub(pdev(), &a, WDI_EVENT_RX_DESC), 0u);
  ASSERT_EQ(wdi_event_sub(pdev(), &b, WDI_EVENT_RX_DESC), 0u);
  g_calls.clear();
  g_messages.clear();
  // A packet-log message of log type 5 raises event 257 with the bytes behind the message word, and their count;
  // type 9 raises nothing.
  std::vector<uint8_t> pktlog(16, 0);
  pktlog[0] = HTT_T2H_MSG_TYPE_PKTLOG;
  pktlog[8] = 5;
  pktlog[15] = 0xAB;
  fw().SendRaw(pktlog);
  const std::vector<uint8_t> delivered(pktlog.begin() + 4, pktlog.end());
  pktlog[8] = 9;
  fw().SendRaw(pktlog);
  kernel::Settle();
  EXPECT_EQ(g_calls, (std::vector<int>{2, 1}));
  EXPECT_EQ(g_messages, std::vector<std::vector<uint8_t>>{delivered});
  ASSERT_EQ(wdi_event_unsub(pdev(), &b, WDI_EVENT_RX_DESC), 0u);
  g_calls.clear();
  wdi_event_handler(WDI_EVENT_RX_DESC, pdev(), nullptr);
  EXPECT_EQ(g_calls, std::vector<int>{1});
  ASSERT_EQ(wdi_event_unsub(pdev(), &a, WDI_EVENT_RX_DESC), 0u);
}

// Ethernet frames for the analyzer: ARP, TCP, UDP, ICMP or another IPv4 protocol.
std::vector<uint8_t> Ether(uint16_t type, uint8_t proto = 0, uint8_t icmp_type = 0) {
  std::vector<uint8_t> f(80, 0);
  f[12] = (uint8_t)(type >> 8);
  f[13] = (uint8_t)type;
  if (type == 0x0806) f[14 + 7] = 1;  // request
  if (type == 0x0800) {
    f[14] = 0x45;
    f[14 + 9] = proto;
    uint8_t* l4 = &f[34];
    if (proto == 6) l4[13] = 0x10;  // ACK
    if (proto == 1) {
      l4[0] = icmp_type;
      l4[5] = 7;  // ident
      l4[7] = 9;  // sequence
    }
  }
  return f;
}

TEST_F(DataPathTest, TheAnalyzerPrintsEveryArpFrameAndRateLimitsTcp) {
  Bring();
  ol_txrx_prot_an* tree = ol_txrx_prot_an_create_802_3(pdev(), "recv 802.3");
  ASSERT_NE(tree, nullptr);
  auto feed = [&](const std::vector<uint8_t>& f) { ol_txrx_prot_an_log_frame(tree, f.data(), (ULONG)f.size()); };
  feed(Ether(0x0806));
  feed(Ether(0x0806));
  EXPECT_EQ(CountLogged(*peer_, "ARP: cnt"), 2u);
  EXPECT_EQ(CountLogged(*peer_, "operation: req"), 2u);
  feed(Ether(0x0800, 6));
  feed(Ether(0x0800, 6));
  EXPECT_EQ(CountLogged(*peer_, "TCP: cnt"), 1u);
  kernel::AdvanceMs(5100);
  feed(Ether(0x0800, 6));
  EXPECT_EQ(CountLogged(*peer_, "TCP: cnt = 3"), 1u);
  feed(Ether(0x0800, 50));  // neither TCP, UDP nor ICMP: counted on the way, printed nowhere
  EXPECT_EQ(tree->count, 6u);
  ol_txrx_prot_an* ipv4 = tree->children;
  while (ipv4 != nullptr && ipv4->key != 0x0800) ipv4 = ipv4->next;
  ASSERT_NE(ipv4, nullptr);
  EXPECT_EQ(ipv4->count, 4u);
  feed(Ether(0x0800, 1, 8));  // echo request: type, ident and sequence
  EXPECT_EQ(CountLogged(*peer_, "ident: 7"), 1u);
  EXPECT_EQ(CountLogged(*peer_, "seq num: 9"), 1u);
  kernel::AdvanceMs(600);
  feed(Ether(0x0800, 1, 3));  // unreachable: its type only
  EXPECT_EQ(CountLogged(*peer_, "type: 3"), 1u);
  EXPECT_EQ(CountLogged(*peer_, "ident:"), 1u);
  std::vector<uint8_t> cut = {0x08};  // a frame too short to classify is counted and left
  feed(cut);
  EXPECT_EQ(tree->count, 9u);
  ol_txrx_prot_an_free(tree);
}

// With frame logging on, each transmitted frame of interest gets its one-line summary; a DHCP message is known by
// its message-type option, which lies some 300 bytes into the frame.
TEST_F(DataPathTest, TheFrameLogSummarisesUdpDnsAndDhcpFrames) {
  DataPathSetup setup;
  setup.registry = {{u"dataProtocolPrint", 1}};
  Bring(setup);
  struct Case {
    const char* name;
    uint16_t sport, dport;
    uint8_t dhcp_type;  // 0: no DHCP options
    const char* line;
  };
  const Case cases[] = {
      {"udp", 12345, 7, 0, "TX UDP 192.168.1.20:12345 -> 192.168.1.1:7 len 368"},
      {"dns", 12345, 53, 0, "TX DNS query"},
      {"dhcp discover", 68, 67, 1, "TX DHCP discover client 02:00:00:12:34:56"},
      {"dhcp request", 68, 67, 3, "TX DHCP request client 02:00:00:12:34:56"},
  };
  for (const auto& c : cases) {
    auto f = DataFrame(420);
    uint8_t* udp = &f[32 + 20];
    udp[0] = (uint8_t)(c.sport >> 8);
    udp[1] = (uint8_t)c.sport;
    udp[2] = (uint8_t)(c.dport >> 8);
    udp[3] = (uint8_t)c.dport;
    if (c.dhcp_type != 0) {
      uint8_t* dhcp = udp + 8;
      std::memcpy(dhcp + 28, kStaMac, 6);  // the client's hardware address
      const uint8_t options[] = {53, 1, c.dhcp_type, 0xFF};
      std::memcpy(dhcp + 240, options, sizeof(options));
    }
    ASSERT_EQ(dp_->Queue(0, f.data(), f.size()), NDIS_STATUS_SUCCESS) << c.name;
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased()) << c.name;
    EXPECT_EQ(CountLogged(*peer_, c.line), 1u) << c.name;
  }
}

}  // namespace
}  // namespace vk::test
