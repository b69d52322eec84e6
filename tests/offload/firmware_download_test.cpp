// The download into the simulated chip's memory through the bootloader: board data at the address the target
// names, a signed container image (sign header, payload, trailer, execute), OTP passed over, segment lists through
// the diagnostic window, refused containers; the target set-up words; the register patch file re-applied on every
// copy-engine send.
#include <atomic>

#include "offload/ol_firmware.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic.h"
#include "sim/firmware/firmware_files.h"
#include "tests/transport/sim_chip_fixture.h"
#include "transport/bmi.h"

namespace {

using vk::chip::TargetChip;
using vk::firmware::BuildContainer;
using vk::firmware::BuildSegments;
using vk::firmware::FirmwareFiles;
using Bytes = std::vector<uint8_t>;

constexpr ULONG kAllOnes = 0xFFFFFFFFu;
const std::u16string kDrivers = u"\\SystemRoot\\System32\\drivers\\";

// The offload device over the simulated chip in its bootloader phase (target information read).
class BootloaderTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    ASSERT_EQ(host_->Probe(), 0);
    osdev_.Adapter = adapter_.get();
    scn_->sc_osdev = &osdev_;
    scn_->hif_device = hif();
    scn_->hif_sc = sc();
    sc()->scn = scn_.get();
    ASSERT_EQ(BMIInit(hif(), scn()), 0);
    bmi_target_info info = {};
    ASSERT_EQ(BMIGetTargetInfo(hif(), &info, scn()), 0);
    scn_->target_type = info.target_type;
    scn_->target_version = info.target_ver;
  }
  void TearDown() override {
    BMICleanup(hif(), scn());
    sc()->scn = nullptr;
    SimChipTest::TearDown();
  }
  ol_cvn_softc* scn() { return scn_.get(); }
  // Installs the files and points the device at them, as the attach composes the paths.
  void Install(const FirmwareFiles& files) {
    files.Install();
    snprintf(scn_->FWFileName, OL_PATH_CHARS, "%s%s", OL_DRIVERS_DIR, files.firmware_name.c_str());
    snprintf(scn_->BoardDataPathName, OL_PATH_CHARS, "%s", files.board_data_path.c_str());
    scn_->single_binary = 1;
  }
  // The commands of the bootloader requests from the first one of `from` on, repeats folded.
  std::vector<ULONG> Commands(ULONG from) {
    std::vector<ULONG> out;
    for (auto& r : chip_->BmiRequests()) {
      if (out.empty() && r.command != from) continue;
      if (out.empty() || out.back() != r.command) out.push_back(r.command);
    }
    return out;
  }
  static Bytes SignedData(const Bytes& payload, const Bytes& trailer) {
    Bytes b = Pattern(32, 0x51);
    for (int i = 0; i < 4; i++) {
      b[4 + i] = (uint8_t)((32 + payload.size() + trailer.size()) >> (8 * i));
      b[8 + i] = (uint8_t)((32 + payload.size()) >> (8 * i));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  }
  NIC_DEV osdev_ = {};
  std::unique_ptr<ol_cvn_softc> scn_ = std::make_unique<ol_cvn_softc>();
};

TEST_F(BootloaderTest, DownloadPlacesBoardDataAndASignedImageThenExecutesIt) {
  FirmwareFiles files;
  Bytes payload = Pattern(300, 9), trailer = Pattern(20, 3);
  Bytes data = SignedData(payload, trailer);
  files.container_override = BuildContainer({{1, 0x80000000u, 0x80000003u, data}});
  Install(files);
  ASSERT_EQ(ol_cvn_download_firmware(scn()), 0u);
  // Board data at the address of host-interest item 0x54, then item 0x58 set.
  EXPECT_EQ(chip_->ReadTarget(TargetChip::kBoardDataAddress, files.board_data_size), files.BoardData());
  EXPECT_EQ(chip_->ReadTarget32(TargetChip::kHostInterest + 0x58), 1u);
  // OTP is not read with a single binary.
  EXPECT_FALSE(Logged("otp file"));
  // Sign header at the image address, payload written there, trailer at address 0, then executed.
  auto streams = chip_->SignStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].address, OL_IMAGE_ADDRESS);
  EXPECT_EQ(streams[0].bytes, Bytes(data.begin(), data.begin() + 32));
  EXPECT_EQ(streams[1].address, 0u);
  EXPECT_EQ(streams[1].bytes, trailer);
  EXPECT_EQ(chip_->ImageMemory(OL_IMAGE_ADDRESS, payload.size()), payload);
  EXPECT_EQ(chip_->Executed(), (std::vector<std::pair<uint32_t, uint32_t>>{{OL_IMAGE_ADDRESS, 0}}));
  EXPECT_EQ(Commands(BMI_SIGN_STREAM_START),
            std::vector<ULONG>({BMI_SIGN_STREAM_START, BMI_WRITE_MEMORY, BMI_SIGN_STREAM_START, BMI_EXECUTE,
                                BMI_WRITE_MEMORY}));  // the last: UART item 0x14
  EXPECT_EQ(chip_->ReadTarget32(TargetChip::kHostInterest + 0x14), 0u);
}

// A chip kept for many downloads (the fuzz world's) rewinds to its checkpoint: memory, registers and what the
// bootloader was given are as they were, and the host, whose copy engines went on, downloads again over it.
TEST_F(BootloaderTest, ARewoundChipTakesTheNextDownloadAsItTookTheFirst) {
  FirmwareFiles files;
  Bytes data = SignedData(Pattern(300, 9), Pattern(20, 3));
  files.container_override = BuildContainer({{1, 0x80000000u, 0x80000003u, data}});
  Install(files);
  chip_->Checkpoint();
  const Bytes boardBefore = chip_->ReadTarget(TargetChip::kBoardDataAddress, files.board_data_size);
  const size_t requestsBefore = chip_->BmiRequests().size();
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(ol_cvn_download_firmware(scn()), 0u) << round;
    EXPECT_EQ(chip_->ReadTarget(TargetChip::kBoardDataAddress, files.board_data_size), files.BoardData()) << round;
    EXPECT_EQ(chip_->SignStreams().size(), 2u) << round;
    EXPECT_EQ(chip_->Executed().size(), 1u) << round;
    chip_->SetRegister(0xAC, 0x4A8000);  // as a BMI register write would leave it
    chip_->Rewind();
    EXPECT_EQ(chip_->ReadTarget(TargetChip::kBoardDataAddress, files.board_data_size), boardBefore) << round;
    EXPECT_EQ(chip_->ReadTarget32(TargetChip::kHostInterest + 0x58), 0u) << round;
    EXPECT_TRUE(chip_->SignStreams().empty() && chip_->Executed().empty() && chip_->app_start() == 0) << round;
    EXPECT_TRUE(chip_->ImageMemory(OL_IMAGE_ADDRESS, 300).empty()) << round;
    EXPECT_EQ(chip_->Register(0xAC), 0u) << round;
    EXPECT_EQ(chip_->BmiRequests().size(), requestsBefore) << round;
  }
}

TEST_F(BootloaderTest, BoardDataOfTheTargetsOwnSizeMarksTheExtendedArea) {
  // Target type 13 has no host-interest base for this: items 0xAC and 0xB0 are read and written at those addresses.
  struct Case {
    ULONG size, extended;
    bool marked;
  } cases[] = {{8000, 0x4A8000, false}, {8192, 0, false}, {8192, 0x4A8000, true}};
  for (const Case& c : cases) {
    FirmwareFiles files;
    files.board_data_size = c.size;
    Install(files);
    chip_->SetRegister(0xAC, c.extended);
    ASSERT_EQ(ol_transfer_bin_file(scn(), OL_FILE_TYPE_BOARD_DATA, TargetChip::kBoardDataAddress, FALSE), 0u);
    EXPECT_EQ(chip_->ReadTarget(TargetChip::kBoardDataAddress, c.size), files.BoardData()) << c.size;
    EXPECT_EQ(chip_->ImageMemory(0xB0, 4), c.marked ? Bytes({1, 0, 0, 0}) : Bytes()) << c.size << " " << c.extended;
  }
  EXPECT_TRUE(Logged("Board extended Data download address: 0x4a8000"));
}

TEST_F(BootloaderTest, OtpFollowsVersionAndSingleBinary) {
  struct Case {
    ULONG version;
    ULONG single_binary;
    ULONG status;
    const char* message;
  } cases[] = {
      {0x5020000, 1, OL_OTP_SKIPPED, nullptr},
      {0x5000001, 1, OL_OTP_SKIPPED, nullptr},
      {0x5020000, 0, OL_OTP_SKIPPED, "otp file \\SystemRoot\\System32\\drivers\\otp_VR2300.bin"},  // not there
      {0x5020001, 1, (ULONG)STATUS_INSUFFICIENT_RESOURCES, "no otp file defined"},
  };
  for (const Case& c : cases) {
    vk::kernel::ClearDebugOutput();
    scn_->target_version = c.version;
    scn_->single_binary = c.single_binary;
    EXPECT_EQ(ol_transfer_bin_file(scn(), OL_FILE_TYPE_OTP, OL_IMAGE_ADDRESS, TRUE), c.status) << std::hex << c.version;
    if (c.message != nullptr) EXPECT_TRUE(Logged(c.message)) << c.message;
    if (c.message == nullptr) EXPECT_FALSE(Logged("otp file")) << std::hex << c.version;
  }
  EXPECT_TRUE(chip_->Executed().empty());
}

TEST_F(BootloaderTest, RefusedContainersFailTheDownloadBeforeAnythingRuns) {
  Bytes good = BuildContainer({{1, 0x80000000u, 0x3u, Pattern(64, 1)}});
  Bytes later_outside = BuildContainer({{1, 0x80000000u, 0, Pattern(64, 1)}, {2, 0x80000000u, 0x3u, Pattern(8, 2)}});
  later_outside[16 + 32 + 64 + 20] = 0x7F;  // the second tag's data length
  // An executable image that names itself as its continuation (the tag's next offset is its own).
  Bytes circling = good;
  circling[16 + 12] = 16;
  struct Case {
    const char* what;
    Bytes container;
    const char* message;
  } cases[] = {
      {"48 bytes", Bytes(good.begin(), good.begin() + 48), "file size error!"},
      {"only a test image", BuildContainer({{1, 0x40000000u, 0x3u, Pattern(64, 1)}}), "tag offset is error"},
      {"a later tag outside the file", later_outside, "tag offset is error: bin id: 2, bin len: 127"},
      {"a chain back to its own tag", circling, "tag offset is error: bin id: 1, bin len: 64, tag offset: 16"},
  };
  for (const Case& c : cases) {
    vk::kernel::ClearDebugOutput();
    FirmwareFiles files;
    files.container_override = c.container;
    Install(files);
    EXPECT_EQ(ol_cvn_download_firmware(scn()), kAllOnes) << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what;
    EXPECT_TRUE(chip_->Executed().empty()) << c.what;
    EXPECT_TRUE(chip_->ImageMemory(OL_IMAGE_ADDRESS, 64) != Pattern(64, 1)) << c.what;
  }
  // A missing firmware file (and none of the fallbacks) fails too.
  vk::kernel::FileRemove(kDrivers + u"vr2300fw.bin");
  EXPECT_EQ(ol_cvn_download_firmware(scn()), kAllOnes);
  EXPECT_TRUE(Logged("ol_read_bin_file_dir:ZwCreateFile failed"));
}

TEST_F(BootloaderTest, FastDownloadWritesSegmentListsThroughTheWindowAndFallsBackOnAFault) {
  Bytes body = Pattern(600, 4);
  Bytes segments = BuildSegments({{0x404000, body}}, 0x404000);
  FirmwareFiles files;
  files.container_override = BuildContainer({{1, 0x80000000u, 0, segments}});
  Install(files);
  scn_->fast_dl_binary = 3;  // through the window, read back and compared
  ASSERT_EQ(ol_transfer_bin_file(scn(), OL_FILE_TYPE_FIRMWARE, OL_IMAGE_ADDRESS, FALSE), 0u);
  EXPECT_EQ(chip_->ReadTarget(0x404000, body.size()), body);
  EXPECT_EQ(chip_->app_start(), 0x404000u);
  EXPECT_FALSE(Seen("diag write").empty());

  segments[4] = 1;  // the word after the magic must be 0
  files.container_override = BuildContainer({{1, 0x80000000u, 0, segments}});
  Install(files);
  config_->Group5.fastDlBinary = 1;
  osdev_.Adapter->pStaticConfig = config_.get();
  EXPECT_EQ(ol_transfer_bin_file(scn(), OL_FILE_TYPE_FIRMWARE, OL_IMAGE_ADDRESS, FALSE), kAllOnes);
  EXPECT_TRUE(Logged("fast download failed"));
  EXPECT_EQ(scn_->fast_dl_binary, 0u);
  EXPECT_EQ(config_->Group5.fastDlBinary, 0u);
}

TEST_F(BootloaderTest, TargetSetUpWritesTheHostInterestWordsItsSettingsAsk) {
  const ULONG hi = TargetChip::kHostInterest;
  struct Case {
    const char* what;
    void (*settings)(MpConfigGroup0*);
    std::vector<std::pair<ULONG, ULONG>> words;  // (offset, value) afterwards
  } cases[] = {
      {"defaults", [](MpConfigGroup0*) {},
       {{0x00, 2}, {0x10, 0x2209}, {0x44, 0}, {0xBC, 0x3E}, {0x104, 0}, {0xCC, 0x11}, {0xFC, 0x100}, {0xDC, 0x10}}},
      {"BE latency and external LDO", [](MpConfigGroup0* g) { g->EnableBeLatency = g->EnableExtLdo = 1; },
       {{0xCC, 0x151}}},
      {"coexistence", [](MpConfigGroup0* g) { g->CoexConfig = 2; }, {{0xFC, 0x102}}},
      {"WMM QoS test", [](MpConfigGroup0* g) { g->WmmQosTestEnable = 1; }, {{0xDC, 0x14}}},
      {"JTAG debug", [](MpConfigGroup0* g) { g->JtagDebugEnable = 1; }, {{0xBC, 0x8000003E}}},
  };
  osdev_.Adapter->pStaticConfig = config_.get();
  for (const Case& c : cases) {
    for (auto [offset, value] : std::vector<std::pair<ULONG, ULONG>>{
             {0x00, 0}, {0x10, 0x1}, {0x44, 0x55}, {0xBC, 0xFFFF}, {0x104, 0x77}, {0xCC, 0x11}, {0xFC, 0x100},
             {0xDC, 0x10}}) {
      chip_->WriteTarget32(hi + offset, value);
    }
    config_->Group0 = {};
    config_->Group0.BanksSwitched = 255;
    c.settings(&config_->Group0);
    ASSERT_EQ(ol_cvn_target_setup(scn(), 0x3E), 0) << c.what;
    for (auto [offset, value] : c.words) {
      EXPECT_EQ(chip_->ReadTarget32(hi + offset), value) << c.what << " item 0x" << std::hex << offset;
    }
  }
  EXPECT_TRUE(Logged("NUM_DEV=1 FWMODE=0x2 FWSUBMODE=0x0 FWBR_BUF 0"));
  // A bootloader that stops answering fails the first read with its step's status.
  chip_->WithholdResponses(true);
  EXPECT_EQ(ol_cvn_target_setup(scn(), 0x3E), -522);
  EXPECT_TRUE(Logged("BMIReadMemory for setting fwmode failed"));
}

TEST_F(BootloaderTest, PatchFileIsWrittenBeforeEveryCopyEngineSendWhileItsSwitchIsOn) {
  std::string text = "0x0040=0x00000001\r\n0x0044=0x00000002\r\n";
  vk::kernel::FileSet(kDrivers + u"ce-patch.txt", Bytes(text.begin(), text.end()));
  ASSERT_EQ(ol_cvn_read_hw_debug_file(scn()), STATUS_SUCCESS);
  EXPECT_EQ(scn_->hw_patch_length, text.size());
  ULONG value = 0;
  for (ULONG on : {1u, 1u, 0u}) {
    adapter_->HwPatchDebug = on;
    chip_->SetRegister(0x40, 0);
    chip_->SetRegister(0x44, 0);
    ASSERT_EQ(BMIReadSOCRegister(hif(), 0x1000, &value, scn()), 0);  // one message: one send
    EXPECT_EQ(chip_->Register(0x40), on ? 1u : 0u);
    EXPECT_EQ(chip_->Register(0x44), on ? 2u : 0u);
  }
  // A file longer than the 256-byte buffer is cut there.
  std::string many;
  for (int i = 0; i < 20; i++) many += "0x0040=0x00000001\r\n";
  vk::kernel::FileSet(kDrivers + u"ce-patch.txt", Bytes(many.begin(), many.end()));
  ASSERT_EQ(ol_cvn_read_hw_debug_file(scn()), STATUS_SUCCESS);
  EXPECT_EQ(scn_->hw_patch_length, OL_HW_PATCH_BUFFER_SIZE);
  vk::kernel::FileRemove(kDrivers + u"ce-patch.txt");
  EXPECT_EQ(ol_cvn_read_hw_debug_file(scn()), (NTSTATUS)0xC0010007);
}

TEST_F(BootloaderTest, TargetMemoryReadersTakeTheDebugLogAndTheCtlIndex) {
  const ULONG hi = TargetChip::kHostInterest;
  // The debug log: header {descriptor, dropped count}, descriptor {_, buffer, _, length in bytes}.
  chip_->WriteTarget32(hi + 0x08, 0x420000);
  chip_->WriteTarget32(0x420000, 0x420100);
  chip_->WriteTarget32(0x420004, 7);
  chip_->WriteTarget32(0x420104, 0x420200);
  chip_->WriteTarget32(0x42010C, 10);
  Bytes log = Pattern(12, 5);
  chip_->WriteTarget(0x420200, log.data(), log.size());
  ULONG length = 0;
  PUCHAR block = ol_retrieve_fw_dbglog(scn(), &length);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(length, 14u);  // the dropped count, then every byte of the buffer
  Bytes expected = {7, 0, 0, 0};
  expected.insert(expected.end(), log.begin(), log.begin() + 10);
  EXPECT_EQ(Bytes(block, block + length), expected);
  MpFreeMemory(block);
  chip_->WriteTarget32(0x42010C, 0x200000);  // more than a diagnostic read carries
  EXPECT_EQ(ol_retrieve_fw_dbglog(scn(), &length), nullptr);
  EXPECT_EQ(length, 0u);

  // The CTL index: through host-interest item 0xAC of the CTL routine's base (target type 8 has one).
  scn_->service_ready = 1;
  scn_->target_type = 8;
  chip_->WriteTarget32(hi + 0xAC, 0x420300);
  chip_->WriteTarget32(0x420300, 1);
  ULONG index = 0;
  EXPECT_EQ(ol_cvn_get_current_ctl(scn(), &index), 0u);
  EXPECT_EQ(index, 1u);
  chip_->WriteTarget32(hi + 0xAC, 0);
  index = 9;
  EXPECT_EQ(ol_cvn_get_current_ctl(scn(), &index), kAllOnes);
  EXPECT_EQ(index, 9u);
  EXPECT_TRUE(Logged("Target ctl memory address 0 is invalid"));
  scn_->service_ready = 0;
  EXPECT_EQ(ol_cvn_get_current_ctl(scn(), &index), kAllOnes);
}

TEST_F(BootloaderTest, CtlTableDownloadGoesWhereTheTargetSaysUpToItsLimit) {
  const ULONG hi = TargetChip::kHostInterest;
  scn_->target_type = 8;  // a type with a host-interest base for the CTL items
  chip_->WriteTarget32(hi + 0xAC, 0x420300);
  vk::kernel::FileSet(kDrivers + u"ctl.bin", Pattern(512, 3));
  EXPECT_EQ(ol_cvn_download_ctl_bin(scn(), "ctl.bin"), kAllOnes);  // the WMI service is not ready
  EXPECT_TRUE(Logged("WMI service is not ready, stop download ctl bin."));
  scn_->service_ready = 1;
  for (const char* outside : {"..\\ctl.bin", "sub\\ctl.bin", "/ctl.bin", ""}) {
    EXPECT_EQ(ol_cvn_download_ctl_bin(scn(), outside), kAllOnes) << outside;
  }
  ASSERT_EQ(ol_cvn_download_ctl_bin(scn(), "ctl.bin"), 0u);
  EXPECT_EQ(chip_->ReadTarget(0x420304, 512), Pattern(512, 3));
  EXPECT_EQ(chip_->ReadTarget32(hi + 0xB0), 512u << 16 | 1);
  EXPECT_EQ(scn_->ctl_downloaded, 1u);

  // The downloaded table is in use: the radio goes back to the default one before the next download (here the
  // switch cannot be sent: no firmware channel), and nothing is written. A table not in use is not switched; the
  // next download is too long.
  chip_->WriteTarget32(0x420300, 1);
  vk::kernel::FileSet(kDrivers + u"ctl.bin", Pattern(513, 4));
  EXPECT_EQ(ol_cvn_download_ctl_bin(scn(), "ctl.bin"), kAllOnes);
  EXPECT_TRUE(Logged(" ctl table switch to default old ctl ."));
  EXPECT_TRUE(Logged("Switch to old ctl failed before download ctl bin."));
  chip_->WriteTarget32(0x420300, 0);
  vk::kernel::ClearDebugOutput();
  EXPECT_EQ(ol_cvn_download_ctl_bin(scn(), "ctl.bin"), 14u);
  EXPECT_FALSE(Logged("ctl table switch"));
  EXPECT_EQ(chip_->ReadTarget(0x420304, 4), Pattern(4, 3));

  chip_->WriteTarget32(hi + 0xAC, 0);
  scn_->ctl_downloaded = 0;
  EXPECT_EQ(ol_cvn_download_ctl_bin(scn(), "ctl.bin"), kAllOnes);
  EXPECT_TRUE(Logged("Target to fill ctl memory address 0 is invalid"));
}

// An attach round that fails takes HIF down before HIF was started, so HIF's own stop waits for nothing: the
// shutdown alone keeps the device until a service pass that holds it is out, however long the pass takes (a
// completion routine slow under load, a target slow to wake). Ten seconds of simulated time stand for that.
TEST_F(BootloaderTest, HifShutdownKeepsTheDeviceUntilAServicePassHoldingItIsOut) {
  std::atomic<bool> pass_holds{false}, pass_done{false};
  LONG stopping_seen = -1;
  vk::kernel::Thread pass([&] {
    InterlockedIncrement(&sc()->intr_active);
    hif_device* device = sc()->hif_device;
    pass_holds = true;
    LARGE_INTEGER slow;
    slow.QuadPart = -10LL * 1000 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &slow);
    stopping_seen = ReadAcquire(&device->stopping);
    pass_done = true;
    InterlockedDecrement(&sc()->intr_active);
  });
  while (!pass_holds) {
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  ol_cvn_hif_shutdown(scn());
  EXPECT_TRUE(pass_done.load()) << "the device was freed under the pass";
  EXPECT_EQ(stopping_seen, 1);
  EXPECT_EQ(scn_->hif_device, nullptr);
  EXPECT_EQ(sc()->hif_device, nullptr);
  EXPECT_TRUE(Logged("still waiting for a service pass"));
  vk::kernel::ExternalWaitScope joining;
  pass.join();
}

}  // namespace
