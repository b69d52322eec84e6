// The firmware debug log over the WMI channel: the configuration commands as the firmware receives them, and
// debug-message and diagnostic events from the firmware reaching the decoder through the event registry.
#include <functional>

#include "tests/diag/diag_world.h"

namespace {

using diagtest::Bytes;

class DebugLogChannel : public diagtest::DiagWorld {};

// Builds the 20 words expected of one command: four leading words, then the mask padded with zeros
// to 16 words. CfgCommand(5, 2, {1, 2, 3}) ends in 1, 2, 3 and thirteen zeros, so a test names
// just the mask words that matter.
std::vector<ULONG> CfgCommand(ULONG param, ULONG value, std::vector<ULONG> mask = {}) {
  std::vector<ULONG> w = {0x00BE0008, param, value, 0x00100040};
  mask.resize(16, 0);
  w.insert(w.end(), mask.begin(), mask.end());
  return w;
}

TEST_F(DebugLogChannel, ConfigurationCommandsAsTheFirmwareReceivesThem) {
  struct Case {
    const char* name;
    std::function<ULONG()> send;
    std::vector<ULONG> words;  // empty: nothing is sent
  };
  const ULONG masks[3] = {1, 2, 3};
  // Module settings share one value, with the module in the upper half: module 9 gives 0x00090001
  // when on and 0x00090005 when off, and 0xFFFF there addresses every module. A vap number is the
  // whole value, and on or off picks parameter 2 or 3.
  const Case cases[] = {
      {"level 3 for every module", [&] { return dbglog_set_log_lvl(wmi_, 3); }, CfgCommand(1, 0xFFFF0003)},
      {"module 9 on", [&] { return dbglog_module_log_enable(wmi_, 9, TRUE); }, CfgCommand(1, 0x00090001)},
      {"module 9 off", [&] { return dbglog_module_log_enable(wmi_, 9, FALSE); }, CfgCommand(1, 0x00090005)},
      {"module 60 refused", [&] { return dbglog_module_log_enable(wmi_, 60, TRUE); }, {}},
      {"vap 15 on", [&] { return dbglog_vap_log_enable(wmi_, 15, TRUE); }, CfgCommand(2, 15)},
      {"vap 3 off", [&] { return dbglog_vap_log_enable(wmi_, 3, FALSE); }, CfgCommand(3, 3)},
      {"vap 16 refused", [&] { return dbglog_vap_log_enable(wmi_, 16, TRUE); }, {}},
      {"reporting", [&] { return dbglog_cfg_set_enable(wmi_, 7); }, CfgCommand(4, 7)},
      {"level and mask", [&] { return dbglog_cfg_set_level_mask(wmi_, 2, masks, 3); }, CfgCommand(5, 2, {1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted target keeps the frames of earlier cases, which would upset the count below.
    target_->frames.clear();
    ULONG status = c.send();
    auto cmds = Commands(WMI_DBGLOG_CFG_CMDID);
    if (c.words.empty()) {
      EXPECT_NE(status, 0u);
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    EXPECT_EQ(status, 0u);
    // Stops the test here, since the next lines index the first command.
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].valid);
    EXPECT_EQ(Words(cmds[0]), c.words);
  }
}

TEST_F(DebugLogChannel, TheRegistrySettingsGoOutAtNicStart) {
  dbglog_configure(scn_, TRUE, 5, 0xFFFFFFFF, 31);
  auto cmds = Commands(WMI_DBGLOG_CFG_CMDID);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(Words(cmds[0]), CfgCommand(4, 0xFFFF));
  EXPECT_EQ(Words(cmds[1]), CfgCommand(5, 5, {0xFFFFFFFF, 31}));
  EXPECT_EQ(dbglog_get_process_type(), config_->Group7.dbglogHostParserType);
  target_->frames.clear();
  // Switching reporting off still sends both commands, now with 0 for reporting and an all-zero
  // mask.
  dbglog_configure(scn_, FALSE, 6, 0, 0);
  cmds = Commands(WMI_DBGLOG_CFG_CMDID);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(Words(cmds[0]), CfgCommand(4, 0));
  EXPECT_EQ(Words(cmds[1]), CfgCommand(5, 6));
}

TEST_F(DebugLogChannel, FirmwareEventsReachTheDecoderThroughTheRegistry) {
  // Given the real WMI handle, so the events below travel through HTC and WMI instead of being
  // handed straight to the parser.
  dbglog_module_setup(wmi_);
  ASSERT_EQ(Event(WMI_DEBUG_MESG_EVENTID, diagtest::DebugEvent(0, {diagtest::Record(42, 26, 5, 1, {})})), 0);
  EXPECT_TRUE(diagtest::Logged("FWLOG: [42] vap-1 ANI Restart"));
  Bytes version = {3, 0, 0, 0};
  ASSERT_EQ(Event(WMI_DIAG_EVENTID, diagtest::DiagEvent({diagtest::DiagMessage(0, 1, 0, 0, version)})), 0);
  EXPECT_EQ(diag_fw_db_version(), 3u);
  // The version is not tied to a device record, so it is cleared for whatever runs next.
  diag_reset_fw_db_version();
}

}  // namespace
