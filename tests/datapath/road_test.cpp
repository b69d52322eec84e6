// Transmit roads end to end: a data frame the platform queues on a station port, and a management frame the 802.11
// stack hands to the data path, go through TAL, HTT, HTC and the copy engines to the simulated firmware, which
// fetches them by bus address and puts them on the air; their completions come back to the platform with their
// frame ids. The air's capture decodes in tshark without a malformed frame.
#include <cstdio>
#include <filesystem>
#include <set>

#include "diag/pktlog.h"
#include "tests/datapath/datapath_fixture.h"

namespace vk::test {
namespace {

// tshark's reading of a capture: one line per frame with the fields asked for (empty without tshark).
std::vector<std::string> Tshark(const std::string& path, const std::string& args) {
  std::string cmd = "tshark -r '" + path + "' " + args + " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  pclose(p);
  return lines;
}

bool HaveTshark() { return std::system("command -v tshark > /dev/null 2>&1") == 0; }

struct MgmtSeen {
  int downloads = 0, completions = 0;
  LONG status = -1;
};
VOID MgmtDownload(PVOID ctx, yvf_nbuf_t, LONG) { ((MgmtSeen*)ctx)->downloads++; }
VOID MgmtCompletion(PVOID ctx, yvf_nbuf_t, LONG status) {
  ((MgmtSeen*)ctx)->completions++;
  ((MgmtSeen*)ctx)->status = status;
}

// A public action frame from the station to the access point, 80 bytes.
std::vector<uint8_t> ActionToTheAccessPoint() {
  std::vector<uint8_t> action(80, 0);
  action[0] = 0xD0;  // action
  std::memcpy(&action[4], kBssid, 6);
  std::memcpy(&action[10], kStaMac, 6);
  std::memcpy(&action[16], kBssid, 6);
  action[22] = 0x10;  // sequence 1
  action[24] = 4;     // public action
  action[25] = 0;
  return action;
}

// The frame in a management buffer of the 802.11 stack.
wbuf_t MgmtBuffer(ol_txrx_pdev* pdev, const std::vector<uint8_t>& frame) {
  wbuf_t buf = wbuf_alloc(pdev->osdev, WBUF_TX_MGMT, (ULONG)frame.size());
  if (buf == nullptr) return nullptr;
  std::memcpy(buf->data, frame.data(), frame.size());
  if (buf->ops->put(buf, (ULONG)frame.size()) != NDIS_STATUS_SUCCESS) return nullptr;
  return buf;
}

// Sends the frame again from the first completion, as the action-frame protocols retry.
struct Resend {
  ol_txrx_vdev* vdev;
  std::vector<uint8_t> frame;
  int completions = 0;
  ULONG sent = ~0u;
};
VOID ResendFromCompletion(PVOID ctx, yvf_nbuf_t, LONG) {
  auto* r = (Resend*)ctx;
  if (r->completions++ != 0) return;
  wbuf_t buf = MgmtBuffer(r->vdev->pdev, r->frame);
  if (buf != nullptr) r->sent = ol_txrx_mgmt_send(r->vdev, buf, 0, 0);
}

TEST_F(DataPathTest, ADataFrameAndAManagementFrameReachTheAirAndTheirCompletionsReachThePlatform) {
  Bring();
  std::string pcap = (std::filesystem::temp_directory_path() / ("vk_datapath_road_" + std::to_string(getpid()) + ".pcap")).string();
  ASSERT_TRUE(air().OpenCapture(pcap));

  // The start told the firmware the HTT version and the receive ring.
  auto messages = fw().Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, HTT_H2T_MSG_TYPE_VERSION_REQ);
  EXPECT_EQ(messages[1].type, HTT_H2T_MSG_TYPE_RX_RING_CFG);
  EXPECT_EQ(descriptors_, 1024);

  // A data frame of the station: one frame on the air, the firmware read it whole by bus address.
  auto frame = DataFrame(300);
  uint16_t frame_id = 0xFFFF;
  ASSERT_EQ(dp_->Queue(0, frame.data(), frame.size(), 0, &frame_id), NDIS_STATUS_SUCCESS);
  dp_->Send();
  ASSERT_TRUE(dp_->WaitReleased());
  auto seen = fw().TxFrames();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pkt_type, HTT_PKT_TYPE_NATIVE_WIFI);
  EXPECT_EQ(seen[0].vdev_id, 0);
  EXPECT_EQ(seen[0].length, frame.size());
  EXPECT_EQ(seen[0].download, 82u - 24u);  // the download length less the descriptor element
  EXPECT_TRUE(seen[0].fetched);
  EXPECT_TRUE(seen[0].head_matches);
  auto on_air = air().Frames();
  ASSERT_EQ(on_air.size(), 1u);
  std::vector<uint8_t> expected = frame;
  expected[22] = on_air[0].mpdu[22];  // the firmware numbers the frame
  expected[23] = on_air[0].mpdu[23];
  EXPECT_EQ(on_air[0].mpdu, expected);
  auto outcomes = dp_->Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].frame_id, frame_id);
  EXPECT_EQ(outcomes[0].transfers, 1u);
  EXPECT_EQ(outcomes[0].transfer_status, WDI_TxFrameStatus_Ok);
  EXPECT_EQ(outcomes[0].sends, 1u);
  EXPECT_EQ(outcomes[0].send_status, 0u);
  EXPECT_EQ(MpPortDataPath(adapter()->PortList[0])->PendingTxData, 0);
  EXPECT_EQ(adapter()->PendingSends, 0);

  // A management frame of the 802.11 stack (an action frame to the access point) through the injection slot.
  MgmtSeen mgmt;
  ol_txrx_mgmt_tx_cb_set(pdev(), 0, MgmtDownload, MgmtCompletion, &mgmt);
  const std::vector<uint8_t> action = ActionToTheAccessPoint();
  wbuf_t buf = MgmtBuffer(pdev(), action);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(ol_txrx_mgmt_send(vdev(), buf, 0, 0), 0u);
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(dp_->injected(), 1u);
  seen = fw().TxFrames();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].pkt_type, HTT_PKT_TYPE_MGMT);
  EXPECT_EQ(seen[1].ext_tid, HTT_TX_EXT_TID_MGMT);
  EXPECT_EQ(seen[1].download, 88u - 24u);
  EXPECT_EQ(seen[1].frame, action);
  outcomes = dp_->Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[1].mgmt);
  EXPECT_EQ(outcomes[1].sends, 1u);
  EXPECT_EQ(outcomes[1].send_status, 0u);
  EXPECT_EQ(mgmt.downloads, 1);
  EXPECT_EQ(mgmt.completions, 1);
  EXPECT_EQ(mgmt.status, 0);
  EXPECT_EQ(dp_->stray_completions(), 0u);
  air().CloseCapture();

  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  auto decoded = Tshark(pcap, "-T fields -e wlan.fc.type_subtype -e wlan.da -e ip.dst -e udp.dstport");
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_NE(decoded[0].find("02:aa:bb:cc:dd:ee"), std::string::npos) << decoded[0];
  EXPECT_NE(decoded[0].find("192.168.1.1"), std::string::npos) << decoded[0];
  EXPECT_NE(decoded[0].find("\t7"), std::string::npos) << decoded[0];
  EXPECT_NE(decoded[1].find("0x000d"), std::string::npos) << decoded[1];
  auto malformed = Tshark(pcap, "-Y _ws.malformed");
  EXPECT_TRUE(malformed.empty()) << malformed[0];
  if (malformed.empty()) std::remove(pcap.c_str());
}

// A frame the platform hands over in several NET_BUFFERs is one frame of their total length: the target reads all
// the pieces and puts the frame on the air whole.
// With the packet log's transmit kind on, the target follows each data frame's completion with a transmit-status
// record, which the data path hands to the packet log: one record per frame, naming its descriptor. Once logging
// stops the target sends none.
TEST_F(DataPathTest, ThePacketLogGetsATransmitStatusRecordFromTheTargetForEachFrameSent) {
  Bring();
  auto* scn = (ol_cvn_softc*)pdev()->ctrl_pdev;
  ASSERT_EQ(pktlog_enable(scn, PKTLOG_EVENT_TX), 0);
  Settle();
  SendFrames(3);
  ASSERT_TRUE(dp_->WaitReleased());
  Settle();
  auto read = [&] {
    std::vector<uint8_t> data((size_t)scn->pl_dev->pl_info->buffer_size);
    ULONG needed = 0, written = 0;
    EXPECT_EQ(pktlog_read_data(scn, data.data(), (ULONG)data.size(), &needed, &written), STATUS_SUCCESS);
    data.resize(written);
    // Records: flags and missed count, log type, size, timestamp, then the record's bytes.
    std::vector<std::pair<uint16_t, uint16_t>> records;  // log type, descriptor id
    for (size_t i = 0; i + 12 <= data.size();) {
      const uint16_t type = (uint16_t)(data[i + 4] | data[i + 5] << 8), size = (uint16_t)(data[i + 6] | data[i + 7] << 8);
      if (i + 12 + size > data.size() || size < 2) break;
      records.push_back({type, (uint16_t)(data[i + 12] | data[i + 13] << 8)});
      i += 12 + size;
    }
    return records;
  };
  std::set<uint16_t> ids;
  for (const auto& f : fw().TxFrames()) ids.insert(f.desc_id);
  const auto records = read();
  ASSERT_EQ(records.size(), 3u);
  std::set<uint16_t> logged;
  for (const auto& [type, id] : records) {
    EXPECT_EQ(type, PKTLOG_TYPE_TX_STAT);
    logged.insert(id);
  }
  EXPECT_EQ(logged, ids);
  ASSERT_EQ(pktlog_enable(scn, 0), 0);
  Settle();
  SendFrames(2);
  ASSERT_TRUE(dp_->WaitReleased());
  Settle();
  EXPECT_EQ(read().size(), 3u);
}

// A frame for a receiver the target has no peer for cannot be sent: the target names it to the host in a transmit
// inspection (which the host only traces) and completes it as discarded; the frame never reaches the air, the
// platform hears its completion and nothing stays pending. A frame for the access point goes out as before.
TEST_F(DataPathTest, AFrameForAReceiverWithoutAPeerIsNamedForInspectionAndCompletedUnsent) {
  Bring();
  const ULONG mask = htt_print_ctrl_mask;
  htt_print_ctrl_mask = mask | HTT_PRINT_MSG_BIT;
  auto stranger = DataFrame(120);
  const uint8_t nobody[6] = {0x02, 0x5E, 0x00, 0x00, 0x00, 0x77};
  std::memcpy(&stranger[4], nobody, 6);
  uint16_t stranger_id = 0xFFFF;
  ASSERT_EQ(dp_->Queue(0, stranger.data(), stranger.size(), 0, &stranger_id), NDIS_STATUS_SUCCESS);
  dp_->Send();
  ASSERT_TRUE(dp_->WaitReleased());
  SendFrames(1);
  ASSERT_TRUE(dp_->WaitReleased());
  Settle();
  htt_print_ctrl_mask = mask;
  EXPECT_TRUE(Logged("T2H_TX_INSPECT_IND: num_msdus 1"));
  const auto on_air = air().Frames();
  ASSERT_EQ(on_air.size(), 1u);
  EXPECT_EQ(0, std::memcmp(on_air[0].mpdu.data() + 4, kBssid, 6));
  const auto outcomes = dp_->Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].frame_id, stranger_id);
  EXPECT_EQ(outcomes[0].transfers, 1u);
  EXPECT_EQ(outcomes[0].sends, 1u);
  EXPECT_NE(outcomes[0].send_status, 0u);
  EXPECT_EQ(outcomes[1].send_status, 0u);
  EXPECT_EQ(dp_->stray_completions(), 0u);
  EXPECT_EQ(MpPortDataPath(adapter()->PortList[0])->PendingTxData, 0);
  EXPECT_EQ(adapter()->PendingSends, 0);
}

TEST_F(DataPathTest, AFrameInSeveralNetBuffersReachesTheAirWhole) {
  Bring();
  auto frame = DataFrame(400);
  for (uint32_t parts = 1; parts <= 4; parts++) {
    ASSERT_EQ(dp_->Queue(0, frame.data(), frame.size(), 0, nullptr, 0, parts), NDIS_STATUS_SUCCESS) << parts;
  }
  dp_->Send();
  ASSERT_TRUE(dp_->WaitReleased());
  auto seen = fw().TxFrames();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].length, frame.size()) << i + 1 << " parts";
    EXPECT_TRUE(seen[i].fetched) << i + 1 << " parts";
  }
  auto on_air = air().Frames();
  ASSERT_EQ(on_air.size(), 4u);
  for (const auto& f : on_air) {
    std::vector<uint8_t> expected = frame;
    expected[22] = f.mpdu.size() > 23 ? f.mpdu[22] : 0;  // the firmware numbers the frame
    expected[23] = f.mpdu.size() > 23 ? f.mpdu[23] : 0;
    EXPECT_EQ(f.mpdu, expected);
  }
  for (const auto& o : dp_->Outcomes()) EXPECT_EQ(o.transfer_status, WDI_TxFrameStatus_Ok);
}

// A management frame sent from the completion of the last one: by then the driver has freed the last one's list, and
// the new frame's list may take the same memory. The platform still knows the new frame by its list and id: both
// are released, each once, and no completion is a stray.
TEST_F(DataPathTest, AManagementFrameSentFromTheLastOnesCompletionIsReleasedToo) {
  Bring();
  Resend resend{vdev(), ActionToTheAccessPoint()};
  ol_txrx_mgmt_tx_cb_set(pdev(), 0, nullptr, ResendFromCompletion, &resend);
  wbuf_t buf = MgmtBuffer(pdev(), resend.frame);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(ol_txrx_mgmt_send(vdev(), buf, 0, 0), 0u);
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(resend.sent, 0u);
  EXPECT_EQ(resend.completions, 2);
  EXPECT_EQ(dp_->injected(), 2u);
  EXPECT_EQ(dp_->stray_completions(), 0u);
  auto outcomes = dp_->Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_EQ(o.sends, 1u);
  ol_txrx_mgmt_tx_cb_set(pdev(), 0, nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace vk::test
