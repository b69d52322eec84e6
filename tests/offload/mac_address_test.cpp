// MAC address sources: the MAC address file, the registry's NetworkAddress and MacAddress, the provisioning
// record, their precedence over the firmware's address at the ready event, the interface slots and the random-MAC
// mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "offload/ol_firmware.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic.h"
#include "tests/core/debug_settings_guard.h"

namespace {

using Mac = std::vector<UCHAR>;
// The first byte has bits 0 and 1 clear, so this is a unicast, universally administered address.
// It shares no first byte with the locally administered file and NetworkAddress values below, so a
// test can tell which source won.
const Mac kFirmware = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9A};
const std::u16string kMacFile = u"\\SystemRoot\\System32\\drivers\\macaddress.txt";
const std::u16string kDppRecord = u"\\DosDevices\\C:\\DPP\\VLKR\\WLAN.PROVISION";

// Each test puts address sources into the simulated files and the registry configuration, runs the
// attach steps on a softc and then reads the outcome from it. The softc, the NIC_DEV, the adapter
// and the configuration are linked by raw pointers, so the fixture owns them all for the whole
// test.
class MacSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    adapter_ = std::make_unique<ADAPTER>();
    config_ = std::make_unique<MpStaticConfiguration>();
    adapter_->pStaticConfig = config_.get();
    osdev_.Adapter = adapter_.get();
    // The ready event handler signals this event, so it has to be initialized before any test
    // calls the handler.
    NdisInitializeEvent(&osdev_.wmi_ready_event);
    // This global outlives a test, and a file of the wrong length leaves it as it was, so an
    // address from an earlier test could otherwise win here.
    std::memset(gMacAddr, 0, sizeof(gMacAddr));
    // The ready event widens this global mask; TearDown puts the saved bytes back so that later
    // tests start from the same value.
    std::memcpy(savedMask_, g_RandomMacMask, sizeof(savedMask_));
    Fresh();
  }
  void TearDown() override { std::memcpy(g_RandomMacMask, savedMask_, sizeof(savedMask_)); }
  // A softc as a new attach round leaves it before the ready event: the firmware's address in the radio.
  void Fresh() {
    // The new softc starts zeroed, with no slots and no override, but gMacAddr is global and is
    // not reset here.
    scn_ = std::make_unique<ol_cvn_softc>();
    scn_->sc_osdev = &osdev_;
    std::snprintf(scn_->MacLocationPathName, OL_PATH_CHARS, "%s", "\\SystemRoot\\System32\\drivers\\macaddress.txt");
    std::memcpy(scn_->radio.ic_myaddr, kFirmware.data(), 6);
  }
  // The attach's reads, then the ready event's choice.
  void Attach() {
    // Both reads come first because the ready event chooses among the addresses they have left
    // behind.
    ol_cvn_get_dpp_macaddr(scn_.get());
    Get_MacAddress_From_RegPath(scn_.get());
    __ol_cvn_wmi_ready_event(scn_.get());
  }
  Mac Station() const { return Mac(scn_->radio.ic_myaddr, scn_->radio.ic_myaddr + 6); }
  // The bytes are stored without a terminator, so a plain address makes a file of exactly 17
  // bytes.
  static void Text(const std::string& s) { vk::kernel::FileSet(kMacFile, std::vector<uint8_t>(s.begin(), s.end())); }
  static bool Logged(const std::string& fragment) { return vk::kernel::DebugOutputContains(fragment); }

  std::unique_ptr<ADAPTER> adapter_;
  std::unique_ptr<MpStaticConfiguration> config_;
  NIC_DEV osdev_ = {};
  std::unique_ptr<ol_cvn_softc> scn_;
  UCHAR savedMask_[6] = {};
  // As a member it is constructed before SetUp changes the debug level, and so can restore the
  // earlier settings.
  DebugSettingsGuard settings_;
};

TEST_F(MacSourceTest, TheFileAddressBecomesTheStationAddress) {
  Text("02:11:22:33:44:55");
  Attach();
  const Mac file = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(Station(), file);
  EXPECT_EQ(Mac(scn_->hw_addr, scn_->hw_addr + 6), file);
  EXPECT_EQ(scn_->host_mac_override, 1u);
  EXPECT_EQ(Mac(scn_->mac_list[0], scn_->mac_list[0] + 6), file);
  EXPECT_TRUE(Logged("Use Mac Address in macaddress.txt: 02:11:22:33:44:55"));
  EXPECT_TRUE(NdisWaitEvent(&osdev_.wmi_ready_event, 1));
}

// Bit 1 of the first byte marks a locally administered address, bit 0 a group address. The file
// and NetworkAddress need bit 1: 0x02 and 0x06 pass, while 0x00 and 0x04 fall through to the next
// source. The provisioning record and MacAddress may be universal (0x00) but not group addresses
// (0x01, 0x03).
TEST_F(MacSourceTest, SourcesAreTakenInTheirOrderOfPrecedence) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    Mac network_address;            // registry NetworkAddress (empty: none)
    std::optional<Mac> dpp;         // the provisioning record's first address (count byte 1)
    const char* mac_address;        // registry MacAddress
    Mac station;
    ULONG override_set;
  } cases[] = {
      {"file, locally administered", "02:11:22:33:44:55", {0x06, 1, 2, 3, 4, 5}, Mac{0x0A, 1, 2, 3, 4, 5}, "",
       {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 1},
      {"file universally administered: NetworkAddress", "00:11:22:33:44:55", {0x06, 1, 2, 3, 4, 5}, std::nullopt, "",
       {0x06, 1, 2, 3, 4, 5}, 1},
      {"NetworkAddress universally administered: provisioning", std::nullopt, {0x04, 1, 2, 3, 4, 5},
       Mac{0x00, 0x22, 0x33, 0x44, 0x55, 0x66}, "", {0x00, 0x22, 0x33, 0x44, 0x55, 0x66}, 1},
      {"provisioning group address 01: MacAddress", std::nullopt, {}, Mac{0x01, 0x22, 0x33, 0x44, 0x55, 0x66},
       "00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 1},
      {"provisioning group address 03: the firmware's", std::nullopt, {}, Mac{0x03, 0x22, 0x33, 0x44, 0x55, 0x66},
       "", kFirmware, 0},
      {"file with a blank: nothing", "02 11 22 33 44 55", {}, std::nullopt, "", kFirmware, 0},
      {"MacAddress of a group address: nothing", std::nullopt, {}, std::nullopt, "01:11:22:33:44:55", kFirmware, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files outlive an iteration, so they are removed first. With no file the read fails and
    // clears gMacAddr, which keeps the previous case's address out of this one.
    vk::kernel::FileRemove(kMacFile);
    vk::kernel::FileRemove(kDppRecord);
    if (c.file) Text(*c.file);
    if (c.dpp) {
      // Three leading bytes, the last of them the count, then six address bytes: nine in all.
      std::vector<uint8_t> record(3 + c.dpp->size());
      record[2] = 1;
      std::copy(c.dpp->begin(), c.dpp->end(), record.begin() + 3);
      vk::kernel::FileSet(kDppRecord, record);
    }
    // Clearing the group leaves NetworkAddress all zero, which is how a case without one is
    // expressed.
    config_->Group4 = {};
    if (!c.network_address.empty()) std::memcpy(config_->Group4.NetworkAddress, c.network_address.data(), 6);
    std::snprintf(config_->Group4.MacAddress, sizeof(config_->Group4.MacAddress), "%s", c.mac_address);
    Fresh();
    Attach();
    EXPECT_EQ(Station(), c.station);
    // hw_addr is filled only when a source overrides the firmware; otherwise it keeps the zeros of
    // the fresh softc.
    EXPECT_EQ(Mac(scn_->hw_addr, scn_->hw_addr + 6), c.override_set ? c.station : Mac(6, 0));
    EXPECT_EQ(scn_->host_mac_override, c.override_set);
  }
}

TEST_F(MacSourceTest, AFileOfTheWrongLengthKeepsTheLastAddressAndAFailedReadForgetsIt) {
  Text("02:11:22:33:44:55");
  Get_MacAddress_From_RegPath(scn_.get());
  // The 17 address characters plus CR and LF.
  Text("02:11:22:33:44:55\r\n");  // 19 bytes
  Get_MacAddress_From_RegPath(scn_.get());
  EXPECT_TRUE(Logged("macaddress file has wrong file length 19"));
  EXPECT_EQ(Mac(gMacAddr, gMacAddr + 6), Mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
  vk::kernel::FileRemove(kMacFile);
  Get_MacAddress_From_RegPath(scn_.get());
  EXPECT_TRUE(Logged("ol_read_Mac_file:ZwCreateFile failed"));
  EXPECT_EQ(Mac(gMacAddr, gMacAddr + 6), Mac(6, 0));
}

// Entry 0 is the station address itself; the others change only its first byte. From 0x00 the list
// is 00, 02, 12, 22, 32: the differing bits are 0x32, and without the local bit 0x02 that leaves
// 0x30. From 0x02 it runs up to 0x42, and the differing bits are 0x70.
TEST_F(MacSourceTest, SlotsDeriveFromTheStationAddressAndWidenTheRandomMask) {
  struct Case {
    Mac station;
    std::vector<UCHAR> first_bytes;
    UCHAR mask0;
  } cases[] = {
      {kFirmware, {0x00, 0x02, 0x12, 0x22, 0x32}, 0x30},
      // The candidate 0x02 repeats entry 0: the search moves on.
      {{0x02, 0x12, 0x34, 0x56, 0x78, 0x9A}, {0x02, 0x12, 0x22, 0x32, 0x42}, 0x70},
  };
  for (const Case& c : cases) {
    // A softc that already has five slots would keep them, so each station address needs a new
    // one.
    Fresh();
    std::memcpy(scn_->radio.ic_myaddr, c.station.data(), 6);
    // Bits are added to whatever the mask holds, so it starts at zero for the exact comparison
    // below.
    std::memset(g_RandomMacMask, 0, 6);
    __ol_cvn_wmi_ready_event(scn_.get());
    ASSERT_EQ(scn_->mac_count, 5u);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(scn_->mac_list[i][0], c.first_bytes[i]) << i;
      EXPECT_EQ(Mac(scn_->mac_list[i] + 1, scn_->mac_list[i] + 6), Mac(c.station.begin() + 1, c.station.end())) << i;
    }
    // Bytes that differ between the slots join the mask, without the locally-administered bit.
    EXPECT_EQ(Mac(g_RandomMacMask, g_RandomMacMask + 6), Mac({c.mask0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scn_->host_mac_override, 0u);
  }
  // A later ready event keeps the five slots.
  Mac before(scn_->mac_list[4], scn_->mac_list[4] + 6);
  __ol_cvn_wmi_ready_event(scn_.get());
  EXPECT_EQ(scn_->mac_count, 5u);
  EXPECT_EQ(Mac(scn_->mac_list[4], scn_->mac_list[4] + 6), before);
}

}  // namespace
