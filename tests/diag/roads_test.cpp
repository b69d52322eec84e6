// The diagnostics end to end: a tool on the diagnostic device against the simulated firmware's diagnostic side, over
// the WMI channel and (for packet-log traffic) the data path. The packet log is started, read while it wraps,
// resumed and stopped; the firmware's debug log and diagnostic messages reach the tool as readable lines; a forced
// hang silences the firmware after its delay.
#include "offload/ol_firmware.h"
#include "sim/chip/wmi_diag_peer.h"
#include "tests/diag/device_world.h"

namespace {

using diagtest::Bytes;
using vk::chip::WmiDiagPeer;
using vk::tools::DiagClient;

// One packet-log record as the reader returns it.
struct Rec {
  uint16_t type;
  uint32_t ts;
  Bytes payload;
};
std::vector<Rec> Parse(const Bytes& data) {
  std::vector<Rec> out;
  for (size_t i = 0; i + 12 <= data.size();) {
    uint16_t size = (uint16_t)(data[i + 6] | data[i + 7] << 8);
    if (i + 12 + size > data.size()) break;
    Rec r{(uint16_t)(data[i + 4] | data[i + 5] << 8),
          (uint32_t)(data[i + 8] | data[i + 9] << 8 | data[i + 10] << 16 | (uint32_t)data[i + 11] << 24),
          Bytes(data.begin() + (long)i + 12, data.begin() + (long)(i + 12 + size))};
    out.push_back(r);
    i += 12 + size;
  }
  return out;
}

class DiagRoads : public diagtest::DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    firmware_ = std::make_unique<WmiDiagPeer>(*target_);
    saved_global_ = MpGlobalAdapter;
    MpGlobalAdapter = adapter_.get();
    KeInitializeEvent(&signal_, NotificationEvent, FALSE);
    handle_event_ = vk::kernel::InsertEventHandle(&signal_, EVENT_MODIFY_STATE | SYNCHRONIZE);
  }
  void TearDown() override {
    vk::kernel::CloseEventHandle(handle_event_);
    MpGlobalAdapter = saved_global_;
    firmware_.reset();
    DeviceWorld::TearDown();
  }

  // The firmware carries one frame: its packet-log messages reach the host through the data path.
  void Frame(uint32_t seq) {
    for (const vk::chip::PacketLogMessage& m : firmware_->TrafficMessages(seq, 48)) {
      pktlog_msg_view view{m.bytes.data(), (ULONG)m.bytes.size()};
      wdi_event_handler(m.event, pdev_, &view);
    }
  }
  // What the tool reads: the header (which pauses the log), then the data.
  std::vector<Rec> ReadLog(size_t size) {
    DiagClient::Result header = client_.PktlogReadHeader();
    EXPECT_EQ(header.status, STATUS_SUCCESS);
    DiagClient::Result data = client_.PktlogReadData(size);
    EXPECT_EQ(data.status, STATUS_SUCCESS);
    data.out.resize(data.information);
    return Parse(data.out);
  }

  std::unique_ptr<WmiDiagPeer> firmware_;
  PADAPTER saved_global_ = nullptr;
  KEVENT signal_;
  HANDLE handle_event_ = nullptr;
};

TEST_F(DiagRoads, ThePacketLogIsStartedReadAcrossItsWrapResumedAndStopped) {
  const ULONG kSize = 2048;
  ASSERT_EQ(client_.PktlogSetSize(kSize).status, STATUS_SUCCESS);
  ASSERT_EQ(client_.PktlogStart(handle_event_).status, STATUS_SUCCESS);
  EXPECT_NE(firmware_->pktlog_mask(), 0u);
  // Traffic until the ring wraps, which the tool's event tells.
  uint32_t seq = 0;
  while (KeReadStateEvent(&signal_) == 0 && seq < 1000) Frame(seq++);
  ASSERT_LT(seq, 1000u);
  EXPECT_GT(seq, 2u);
  const uint32_t wrapped_at = seq;
  for (int i = 0; i < 3; i++) Frame(seq++);

  std::vector<Rec> recs = ReadLog(kSize);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(KeReadStateEvent(&signal_), 0);  // the read reset the tool's event
  // The newest records, oldest first, without a gap: the last frame's are at the end and the first frames' are gone.
  for (size_t i = 1; i < recs.size(); i++) EXPECT_LT(recs[i - 1].ts, recs[i].ts) << i;
  EXPECT_EQ(recs.back().ts / 10, seq - 1);
  EXPECT_GT(recs.front().ts / 10, 0u);
  EXPECT_LT(recs.front().ts / 10, wrapped_at);

  // Reading paused the log: a frame now is not logged.
  Frame(seq++);
  EXPECT_EQ(ReadLog(kSize).back().ts / 10, seq - 2);
  // Starting again resumes it.
  ASSERT_EQ(client_.PktlogStart(handle_event_).status, STATUS_SUCCESS);
  Frame(seq++);
  EXPECT_EQ(ReadLog(kSize).back().ts / 10, seq - 1);

  // Stopped: the firmware is told and makes no more packet-log traffic.
  ASSERT_EQ(client_.PktlogStop().status, STATUS_SUCCESS);
  EXPECT_EQ(firmware_->pktlog_mask(), 0u);
  EXPECT_TRUE(firmware_->TrafficMessages(seq).empty());
}

TEST_F(DiagRoads, TheFirmwaresDebugLogReachesTheToolAsReadableLines) {
  // The message database is installed with the firmware files and read with the first of them.
  const std::string db =
      "VERSION:7\n"
      "300,2i,Roam candidate rssi -%u on channel %u\n"
      "301,Beacon miss threshold reached\n";
  vk::kernel::FileSet(u"\\SystemRoot\\System32\\drivers\\Data.msc", Bytes(db.begin(), db.end()));
  vk::kernel::FileSet(u"\\SystemRoot\\System32\\drivers\\athwlan.bin", Bytes(64, 0xA5));
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, (PCWSTR)u"\\SystemRoot\\System32\\drivers\\athwlan.bin");
  PUCHAR image = nullptr;
  ULONG length = 0;
  ASSERT_EQ(ol_read_bin_file(TRUE, scn_, &path, &image, &length), STATUS_SUCCESS);
  MpFreeMemory(image);
  ASSERT_TRUE(diag_db_loaded());

  dbglog_module_setup(wmi_);
  ASSERT_EQ(client_.LogOpen(handle_event_).status, STATUS_SUCCESS);
  ASSERT_EQ(firmware_->SendDebugLog(vk::chip::DebugMessageEvent(
                0, {vk::chip::DebugRecord(100, 26, 5, 1, {}), vk::chip::DebugRecord(101, 19, 3, 0, {1, 2, 3})})),
            0);
  Bytes roam = {60, 0, 0, 0, 36, 0, 0, 0};
  ASSERT_EQ(firmware_->SendDiag(vk::chip::DiagEvent({vk::chip::DiagMessage(0, 1, 0, 0, {7, 0, 0, 0})})), 0);
  ASSERT_EQ(firmware_->SendDiag(vk::chip::DiagEvent(
                {vk::chip::DiagMessage(3, 102, 300, 1, roam), vk::chip::DiagMessage(3, 103, 301, 1, {})})),
            0);
  EXPECT_EQ(KeReadStateEvent(&signal_), 1);  // lines were cached

  DiagClient::Result log = client_.LogRead(WMI_LOG_CACHE_SIZE);
  ASSERT_EQ(log.status, STATUS_SUCCESS);
  log.out.resize(log.information);
  EXPECT_EQ(vk::tools::FirmwareLogLines(log.out),
            (std::vector<std::string>{"ANI Restart", "WAL NETWORK SLEEP => AWAKE, req_count=3",
                                      "Roam candidate rssi -60 on channel 36", "Beacon miss threshold reached"}));
  // Read once: the cache is empty afterwards.
  EXPECT_EQ(client_.LogRead(WMI_LOG_CACHE_SIZE).information, 0u);
  ASSERT_EQ(client_.LogClose().status, STATUS_SUCCESS);

  KIRQL irql;
  diag_lock_acquire(&irql);
  ol_cvn_free_dbfile();
  diag_lock_release(irql);
  diag_reset_fw_db_version();
}

TEST_F(DiagRoads, AForcedHangSilencesTheFirmwareAfterItsDelay) {
  EXPECT_EQ(client_.Cmd("force_fw_hang", {7, 100}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(firmware_->hang_type(), 0u);
  ASSERT_EQ(client_.Cmd("force_fw_hang", {2, 100}).status, STATUS_SUCCESS);
  EXPECT_EQ(firmware_->hang_type(), 2u);
  Bytes event = vk::chip::DebugMessageEvent(0, {vk::chip::DebugRecord(1, 26, 5, 0, {})});
  EXPECT_EQ(firmware_->SendDebugLog(event), 0);  // still alive during the delay
  vk::kernel::AdvanceMs(100);
  EXPECT_TRUE(firmware_->hung());
  EXPECT_EQ(firmware_->SendDebugLog(event), -1);
  ASSERT_EQ(client_.PktlogStart(nullptr).status, STATUS_SUCCESS);
  EXPECT_TRUE(firmware_->TrafficMessages(1).empty());
}

}  // namespace
