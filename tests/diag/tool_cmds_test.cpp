// Tool commands: the command table, the interpreter and its handlers, the dumps and their register sequences, the
// firmware-log cache read-out and the forced hang.
#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "diag/tool_cmds.h"
#include "tests/diag/diag_world.h"

namespace {

using diagtest::Bytes;
using Access = diagtest::RegisterMap::Access;

// Exercises the driver's diagnostic tool interface against simulated registers and a simulated
// firmware target. A fixture plants one port with a hand-made vap in the adapter, and its helper
// packs a name, integers and strings into a request, runs it and hands back status and reply. The
// tests then look for the effect in shared state: vap and radio fields, the register access log,
// the commands sent to the firmware and the log lines. Dumps go through a start and a data step,
// and the log cache is driven by raw dispatch requests. The access log and captured commands
// accumulate, so several tests clear them between steps.
const UCHAR kMac[6] = {0x02, 0, 0, 0, 0, 0x10};

class ToolCommands : public diagtest::DiagWorld {
 protected:
  void SetUp() override {
    DiagWorld::SetUp();
    // Zeroed plain heap memory owned by the fixture: TearDown frees it. It has to come after the
    // base SetUp, because the next line links it to the radio inside scn_.
    vap_ = (ieee80211_vap*)calloc(1, sizeof(ieee80211_vap));
    vap_->iv_ic = &scn_->radio;
    vap_->iv_opmode = 1;
    scn_->radio.ic_osdev = &nicdev_;
    scn_->radio.ic_phymode_caps = 0xFFFFFF;
    port_ = NewPort(EXTSTA_PORT, kMac, vap_);
    // The port goes straight into slot 0, without the driver's own port creation. Port commands
    // find it there by the address in kMac; a request with another address fails the lookup.
    adapter_->PortList[0] = reinterpret_cast<struct _MP_PORT*>(port_);
    adapter_->NumberOfPorts = 1;
  }
  void TearDown() override {
    // The slot is emptied before the vap is freed, so the base teardown cannot reach a port whose
    // vap is already gone.
    adapter_->PortList[0] = nullptr;
    free(vap_);
    DiagWorld::TearDown();
  }

  struct Result {
    NTSTATUS status;
    MPDEV_REPLY reply;
  };
  // Builds one request and runs it synchronously through the interpreter. The request starts
  // zeroed, so the gap left after each string acts as its terminator: {"ab", "c"} is stored as a,
  // b, 0, c. The strings are copied without a bounds check, so callers must keep their total
  // within the string area. A name as long as the field is stored without a terminator.
  Result Cmd(const char* name, std::vector<ULONG> ui = {}, std::vector<std::string> strs = {},
             const UCHAR* mac = kMac) {
    MPDEV_REQUEST req = {};
    std::memcpy(req.name, name, std::min(std::strlen(name), sizeof(req.name)));
    std::memcpy(req.mac, mac, 6);
    req.args.ui_count = (UCHAR)ui.size();
    req.args.str_count = (UCHAR)strs.size();
    // Only four values are copied, while ui_count keeps the size of the whole vector.
    for (size_t i = 0; i < ui.size() && i < 4; i++) req.args.param[i] = ui[i];
    size_t pos = 0;
    for (const std::string& s : strs) {
      std::memcpy(req.args.str + pos, s.data(), s.size());
      pos += s.size() + 1;
    }
    Result r{};
    r.status = MpDevGenPrivCmd(adapter_.get(), &req, &r.reply);
    return r;
  }
  // Keeps the register writes in the order they happened, counted from the last ClearAccesses, so
  // that a test can compare a whole write sequence at once.
  std::vector<Access> Writes() {
    std::vector<Access> w;
    for (const Access& a : regs_.accesses()) {
      if (a.write) w.push_back(a);
    }
    return w;
  }

  ieee80211_vap* vap_ = nullptr;
  PMP_PORT port_ = nullptr;
};

TEST(ToolCommandTables, CountsAndSampleRows) {
  ULONG classes[4] = {};
  std::set<std::string> names;
  for (const mpdev_tool_cmd& r : mpdev_tool_cmds) {
    // Must stop the test before the next line: a class of 4 or more would index past the counters.
    ASSERT_LT(r.cls, 4u);
    classes[r.cls]++;
    names.insert(r.name);
  }
  EXPECT_EQ(names.size(), MPDEV_TOOL_CMD_COUNT);  // no two rows share a name
  // The four class counts add up to 180 rows, which agrees with the last sample row below sitting
  // at index 179.
  EXPECT_EQ(classes[MPDEV_PORT_GET], 52u);
  EXPECT_EQ(classes[MPDEV_PORT_SET], 60u);
  EXPECT_EQ(classes[MPDEV_ADAPT_GET], 18u);
  EXPECT_EQ(classes[MPDEV_ADAPT_SET], 50u);
  struct Row {
    size_t index;
    ULONG cls, id;
    UCHAR ui, str;
    const char* name;
  };
  // Each sample is pinned to its position in the table. The ids are not unique across classes:
  // aifs and get_aifs both carry 21 and differ only by class, with the set form taking one integer
  // more than the get form.
  const Row rows[] = {
      {0, 1, 0, 0, 1, "mode"},         {1, 0, 0, 0, 0, "get_mode"},        {41, 1, 21, 3, 0, "aifs"},
      {42, 0, 21, 2, 0, "get_aifs"},   {57, 1, 84, 0, 1, "dl_loglevel"},   {108, 3, 34, 1, 0, "txchainmask"},
      {112, 3, 30, 2, 0, "cvndiag_reg"}, {157, 3, 54, 2, 0, "force_fw_hang"}, {160, 2, 104, 1, 0, "get_subver_id"},
      {170, 3, 114, 3, 0, "set_fixed_mas"}, {179, 3, 123, 1, 0, "force_le_ssr"},
  };
  for (const Row& r : rows) {
    const mpdev_tool_cmd& c = mpdev_tool_cmds[r.index];
    EXPECT_STREQ(c.name, r.name);
    EXPECT_EQ(c.cls, r.cls) << r.name;
    EXPECT_EQ(c.id, r.id) << r.name;
    EXPECT_EQ(c.ui_count, r.ui) << r.name;
    EXPECT_EQ(c.str_count, r.str) << r.name;
  }
  // These tables carry no length; a row with a null name ends them, and without it this loop would
  // run off the end.
  auto count = [](const mpdev_name_value* t) {
    size_t n = 0;
    while (t[n].name != nullptr) n++;
    return n;
  };
  EXPECT_EQ(count(mpdev_phymode_names), 25u);
  EXPECT_EQ(count(mpdev_dbglog_levels), 4u);
  EXPECT_EQ(count(mpdev_dbglog_modules), 39u);
  ULONG v = 0;
  EXPECT_TRUE(MpDevPhymodeByName("11ngHT40", &v));
  EXPECT_EQ(v, 13u);
  EXPECT_STREQ(MpDevPhymodeName(24), "11ACVHT80_2G");
  EXPECT_TRUE(MpDevDbglogLevelByName("dbglog_warn", &v));
  EXPECT_EQ(v, 4u);
  EXPECT_TRUE(MpDevDbglogModuleByName("WLAN_MODULE_TDLS", &v));
  EXPECT_EQ(v, 38u);
  EXPECT_FALSE(MpDevDbglogModuleByName("WLAN_MODULE_NONE", &v));
  EXPECT_STREQ(mpdev_dump_options[4].name, "anyreg");
  EXPECT_EQ(mpdev_dump_options[4].params, 2u);
}

TEST(ToolCommandTables, StringArgumentsStayInsideTheArea) {
  CHAR area[MPDEV_STRING_AREA] = {};
  // Copies exactly eight bytes, so the terminator of "two" comes from the zeroed area. The doubled
  // zero checks that an empty stretch does not count as a string: index 1 must give "two".
  std::memcpy(area, "one\0\0two", 8);
  std::memset(area + 60, 'x', 4);  // runs to the end of the area without a terminator
  area[59] = '\0';
  // One byte larger than the area, so even a string filling all of it has room for the terminator
  // that the source lacks.
  CHAR out[MPDEV_STRING_AREA + 1];
  ASSERT_TRUE(MpDevGetSubstring(area, 0, out));
  EXPECT_STREQ(out, "one");
  ASSERT_TRUE(MpDevGetSubstring(area, 1, out));
  EXPECT_STREQ(out, "two");
  ASSERT_TRUE(MpDevGetSubstring(area, 2, out));
  EXPECT_STREQ(out, "xxxx");
  // The area holds three non-empty strings, so index 3 lies past the last one and must fail rather
  // than give an empty string.
  EXPECT_FALSE(MpDevGetSubstring(area, 3, out));
}

TEST_F(ToolCommands, InterpreterFindsRowsByExactNameAndChecksCounts) {
  // The flag is set beforehand so that the first mode command can be seen clearing it; the second
  // one then has to set it again.
  scn_->radio.ic_radio_flags.set(0x40000000);
  ASSERT_EQ(Cmd("mode", {}, {"11ngHT40"}).status, STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_des_mode, 13u);
  EXPECT_EQ(scn_->radio.ic_radio_flags & 0x40000000, 0u);
  ASSERT_EQ(Cmd("mode", {}, {"11NAHT20"}).status, STATUS_SUCCESS);
  EXPECT_NE(scn_->radio.ic_radio_flags & 0x40000000, 0u);
  EXPECT_EQ(Cmd("mode", {}, {"11XYZ"}).status, STATUS_INVALID_PARAMETER);
  struct Case {
    const char* name;
    std::vector<ULONG> ui;
    NTSTATUS status;
  };
  // The first two rows fail before any handler runs: one on the letter case of the name, the other
  // on the integer count. The later rows match a table row and are judged by the values: 15 is
  // accepted as the third aifs value and 16 is not.
  const Case cases[] = {
      {"GET_MODE", {}, (NTSTATUS)0xC02300BB},
      {"get_vhtmcs", {1}, STATUS_INVALID_PARAMETER},
      {"aifs", {1, 0, 16}, STATUS_INVALID_PARAMETER},
      {"aifs", {1, 0, 15}, STATUS_SUCCESS},
      {"powersave", {4}, STATUS_INVALID_PARAMETER},
      {"amsdu", {0}, STATUS_UNSUCCESSFUL},
      {"list_intval", {5}, STATUS_NOT_SUPPORTED},  // the radio cannot configure its listen interval
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cmd(c.name, c.ui).status, c.status);
  }
  EXPECT_TRUE(diagtest::Logged("MPDEV: command GET_MODE not recognize, notice small letters only."));
  EXPECT_TRUE(diagtest::Logged("MPDEV: supply ui_cnt(1) substr(0), need ui_cnt(0) substr(0)"));
  const UCHAR other[6] = {9, 9, 9, 9, 9, 9};
  // Name and counts are right here, so the refusal comes from the address lookup alone.
  EXPECT_EQ(Cmd("get_vhtmcs", {}, {}, other).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(diagtest::Logged("MPDEV: port based but mac address not found in Adapter."));
}

TEST_F(ToolCommands, ParametersAreSetAndReadBack) {
  ASSERT_EQ(Cmd("vhtmcs", {7}).status, STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_fixed_vht_mcs, 7u);
  Result r = Cmd("get_vhtmcs");
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.reply.int_flag, 1);
  EXPECT_EQ(r.reply.value, 7u);
  ASSERT_EQ(Cmd("gtxBWMask", {3}).status, STATUS_SUCCESS);
  // The power-save state and the next one, from radio slots offload control has not filled here.
  EXPECT_EQ(Cmd("get_powersave").reply.value, 0u);
  EXPECT_EQ(Cmd("get_ps_state").reply.value, 16u);
  // Offload configuration: a chain mask wider than the target supports is refused; one it supports goes to the
  // firmware as a radio parameter and is read back.
  EXPECT_EQ(Cmd("txchainmask", {3}).status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Commands(WMI_PDEV_SET_PARAM_CMDID).empty());
  // The same request was refused just above and sent nothing. Raising the supported mask to 3 is
  // the only change, so the success that follows is due to this field.
  scn_->wlan_resource_config.tx_chain_mask = 3;
  ASSERT_EQ(Cmd("txchainmask", {3}).status, STATUS_SUCCESS);
  auto set = Commands(WMI_PDEV_SET_PARAM_CMDID);
  ASSERT_EQ(set.size(), 1u);
  // Word 2 of the command holds the parameter id and word 3 its value.
  EXPECT_EQ(Words(set[0])[2], (ULONG)WMI_PDEV_PARAM_TX_CHAIN_MASK);
  EXPECT_EQ(Words(set[0])[3], 3u);
  EXPECT_EQ(Cmd("get_txchainmask").reply.value, 3u);
  r = Cmd("fw_build_ver");
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  // Changed between two reads, to show that the command reports the field's value at the time of
  // the call.
  scn_->fw_build_version = 0x12345;
  EXPECT_EQ(Cmd("fw_build_ver").reply.value, 0x12345u);
  EXPECT_EQ(Cmd("host_build_ver").reply.value, 278u);
  // A text result clears the integer flag.
  std::memcpy(scn_->radio.ic_country.iso, "DE ", 3);
  r = Cmd("get_country_id");
  EXPECT_EQ(r.reply.int_flag, 0);
  EXPECT_EQ(r.reply.text_flag, 1);
  EXPECT_STREQ(r.reply.text, "DE ");
  scn_->radio.ic_phymode_caps = 0xFFFFFF;
  // Without a BSS channel there is nothing to report: the command must fail and leave the integer
  // flag clear, so a tool does not take a zero value for a channel number.
  vap_->iv_bsschan = nullptr;
  r = Cmd("get_channel");
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.reply.int_flag, 0);
  // Setting the timer resolution to 0 without an earlier request changes nothing.
  ASSERT_EQ(Cmd("set_timer", {0}).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->TimerResolutionSet, 0);
  ASSERT_EQ(Cmd("set_timer", {5000}).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_->TimerResolutionSet, 1);
  // A set the port refuses reports the refusal: a channel out of range, firmware statistics of a port without a
  // data-path vdev.
  EXPECT_EQ(Cmd("channel", {255}).status, STATUS_INVALID_PARAMETER);
  // Guards the premise of the next two checks: they mean something only while the port has no
  // data-path vdev.
  ASSERT_EQ(port_->TxRxVdev, nullptr);
  EXPECT_EQ(Cmd("txrx_fw_stats", {1}).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Cmd("txrx_fw_st_rst", {1}).status, STATUS_INVALID_DEVICE_STATE);
  // The tool names the status; only success or an error status can complete the request.
  EXPECT_EQ(Cmd("test_id", {0}).status, STATUS_SUCCESS);
  // 0x103 is STATUS_PENDING, which NT_SUCCESS would accept, so a plain success test would not be
  // enough to catch it.
  EXPECT_EQ(Cmd("test_id", {0x103}).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Cmd("test_id", {0xC0000022}).status, (NTSTATUS)0xC0000022);
  // This value has the error severity bits set and is still replaced, unlike 0xC0000022 above,
  // which passes through unchanged.
  EXPECT_EQ(Cmd("test_id", {0xFFFFFFFF}).status, STATUS_UNSUCCESSFUL);
}

TEST_F(ToolCommands, ForcedHangsSendTheFirmwareCommand) {
  ASSERT_EQ(Cmd("force_fw_hang", {2, 100}).status, STATUS_SUCCESS);
  ASSERT_EQ(Cmd("force_le_ssr", {3}).status, STATUS_SUCCESS);
  auto cmds = Commands(WMI_FORCE_FW_HANG_CMDID);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(cmds[0].valid);
  // The low half of the first word, 8, is the byte length of the two words after it.
  EXPECT_EQ(Words(cmds[0]), (std::vector<ULONG>{0x00980008, 2, 100}));
  // force_le_ssr takes a single integer, so the last word goes out as 0.
  EXPECT_EQ(Words(cmds[1]), (std::vector<ULONG>{0x00980008, 3, 0}));
  EXPECT_EQ(Cmd("force_fw_hang", {0, 100}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd("force_fw_hang", {7, 100}).status, STATUS_INVALID_PARAMETER);
  // Still two commands: the refused values 0 and 7 were stopped before anything reached the
  // firmware.
  EXPECT_EQ(Commands(WMI_FORCE_FW_HANG_CMDID).size(), 2u);
}

TEST_F(ToolCommands, FixedMasSendsOnlyAQuotaBetweenOneAndNinetyNine) {
  struct Case {
    ULONG share;
    bool sent;
  };
  // The values sit on both sides of each limit. The second channel gets 100 minus the share, so 0
  // or 100 would leave one of the two channels without time.
  const Case cases[] = {{0, false}, {1, true}, {99, true}, {100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    // Drops the commands of the previous case; otherwise the size checks below would count them
    // too.
    target_->frames.clear();
    // The status is success even when the quota is rejected, so only the captured commands and the
    // log show what happened.
    EXPECT_EQ(Cmd("set_fixed_mas", {2412, 5180, c.share}).status, STATUS_SUCCESS);
    auto off = Commands(WMI_RESMGR_ADAPTIVE_OCS_ENABLE_DISABLE_CMDID);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(Words(off[0])[1], 0u);  // switched off
    auto quota = Commands(WMI_RESMGR_SET_CHAN_TIME_QUOTA_CMDID);
    if (c.sent) {
      ASSERT_EQ(quota.size(), 1u);
      std::vector<ULONG> w = Words(quota[0]);
      // The comparison starts at word 3, where the frequency and share pairs begin. A share of 99
      // must give 2412, 99, 5180, 1.
      EXPECT_EQ(std::vector<ULONG>(w.begin() + 3, w.end()), (std::vector<ULONG>{2412, c.share, 5180, 100 - c.share}));
    } else {
      EXPECT_TRUE(quota.empty());
    }
  }
  EXPECT_TRUE(diagtest::Logged("channel's time quota is not correct (100)"));
}

TEST_F(ToolCommands, PrivilegedPathsKeepToTheirChecks) {
  regs_.Set(0x100, 0xAA);
  Result r = Cmd("get_mem_reg", {0x100});
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.reply.value, 0xAAu);
  // 0x101 is not a multiple of four. The next line uses the first offset past the end of the
  // register map.
  EXPECT_EQ(Cmd("get_mem_reg", {0x101}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd("mem_reg", {diagtest::RegisterMap::kSize, 1}).status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Cmd("mem_reg", {0x104, 0x55}).status, STATUS_SUCCESS);
  EXPECT_EQ(regs_.Get(0x104), 0x55u);
  EXPECT_EQ(Cmd("pcie_reg", {4096, 1}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd("get_pcie_reg", {2}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd("cvndiag_reg", {0x18049, 1}).status, STATUS_INVALID_PARAMETER);
  // A CTL file comes from the drivers directory only.
  EXPECT_EQ(Cmd("download_ctl", {}, {"..\\sam.bin"}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Cmd("download_ctl", {}, {"C:\\x.bin"}).status, STATUS_INVALID_PARAMETER);
  // A plain name reaches the radio's CTL download, which refuses while the firmware's services are not ready.
  EXPECT_EQ(Cmd("download_ctl", {}, {"ctl.bin"}).status, STATUS_UNSUCCESSFUL);
  // Shows that the plain name got past the path check: the refusal above came from the later
  // readiness check.
  EXPECT_TRUE(diagtest::Logged("WMI service is not ready, stop download ctl bin."));
  // A target memory dump never overlaps another.
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_DUMPED);
  // A skipped dump also returns success, so the log lines tell the two outcomes apart. The absence
  // of the start line has to be checked before the second dump below writes it.
  ASSERT_EQ(Cmd("dump_fw_mem").status, STATUS_SUCCESS);
  EXPECT_TRUE(diagtest::Logged("adapt_ctrl_set_param:Target already dumpped, skip dumpping target"));
  EXPECT_FALSE(diagtest::Logged("Start to dump target memory"));
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_DUMPED);
  ASSERT_EQ(Cmd("dump_fw_mem").status, STATUS_SUCCESS);
  EXPECT_TRUE(diagtest::Logged("Start to dump target memory"));
  // The running mark must be gone once the command returns, or it would stand in the way of the
  // next dump.
  EXPECT_FALSE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_DUMP_RUNNING));
}

// ----- Dumps -------------------------------------------------------------------------------------------------------

class Dumps : public ToolCommands {
 protected:
  // Resolves the option by name and starts it. An unknown name is refused here, before the
  // driver's start function is called. The values are copied without a limit, so callers must not
  // pass more than the request holds.
  NTSTATUS Start(const char* name, std::vector<ULONG> q = {}) {
    MPDEV_DUMP_REQUEST req = {};
    std::memcpy(req.name, name, std::min(std::strlen(name), sizeof(req.name)));
    req.params = (UCHAR)q.size();
    for (size_t i = 0; i < q.size(); i++) req.q[i] = q[i];
    const mpdev_dump_option* o = MpDevFindDumpOption(req.name);
    if (o == nullptr) return STATUS_INVALID_PARAMETER;
    return adapt_dump_start(adapter_.get(), o->id, &req);
  }
  // Clears the record first, so words left from an earlier read cannot satisfy a check. The name
  // copy leaves out the last byte, which therefore stays zero as terminator.
  NTSTATUS Data(const char* name, MPDEV_DUMP_RECORD* rec) {
    std::memset(rec, 0, sizeof(*rec));
    std::memcpy(rec->name, name, std::min(std::strlen(name), sizeof(rec->name) - 1));
    const mpdev_dump_option* o = MpDevFindDumpOption(rec->name);
    return o == nullptr ? STATUS_INVALID_PARAMETER : adapt_dump_data(adapter_.get(), o->id, rec);
  }
  MPDEV_DUMP_RECORD rec_;
};

TEST_F(Dumps, AnyregReadsItsWindowOnce) {
  for (ULONG i = 0; i < 8; i++) regs_.Set(0x2000 + 4 * i, 0x100 + i);
  ASSERT_EQ(Start("anyreg", {0x2000, 8}), STATUS_SUCCESS);
  ASSERT_EQ(Data("anyreg", &rec_), STATUS_SUCCESS);
  ASSERT_EQ(rec_.words, 8u);
  for (ULONG i = 0; i < 8; i++) EXPECT_EQ(rec_.data[i], 0x100 + i);
  // The first read used up the window. A second one still succeeds but delivers no words, which
  // tells a tool that it has everything.
  ASSERT_EQ(Data("anyreg", &rec_), STATUS_SUCCESS);
  EXPECT_EQ(rec_.words, 0u);
  EXPECT_TRUE(diagtest::Logged("MPDEV: zero len to dump anyreg."));
  // One request is too long at 2049 words, one starts at the last register and runs a word past
  // the end, and one is not aligned to four bytes.
  const std::vector<ULONG> refused[] = {{0x2000, 2049}, {diagtest::RegisterMap::kSize - 4, 2}, {0x2002, 1}};
  for (const auto& q : refused) EXPECT_EQ(Start("anyreg", q), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Start("nosuch"), STATUS_INVALID_PARAMETER);
}

TEST_F(Dumps, AnyregStartedByAnotherToolDuringARead) {
  // A second tool starts a one-word window at the end of the registers while the first reads its long one: the read
  // stays in the window it started with, and the new one is left for the next read.
  const ULONG last = diagtest::RegisterMap::kSize - 4;
  ASSERT_EQ(Start("anyreg", {0, 64}), STATUS_SUCCESS);
  bool started = false;
  // Runs inside the first tool's Data call, after a register read, which puts the second start in
  // the middle of that read. The flag keeps it to one successful start.
  regs_.after_read = [&](ULONG) {
    if (!started) started = Start("anyreg", {last, 1}) == STATUS_SUCCESS;
  };
  ASSERT_EQ(Data("anyreg", &rec_), STATUS_SUCCESS);
  // The hook refers to locals of this test, so it must not stay installed after they are gone.
  regs_.after_read = nullptr;
  ASSERT_TRUE(started);
  EXPECT_EQ(rec_.words, 64u);
  // 64 words of four bytes end at offset 256, so a read that had switched to the new window would
  // show up at the far end of the map.
  for (const auto& a : regs_.accesses()) EXPECT_LT(a.offset, 64u * 4) << a.offset;
  regs_.ClearAccesses();
  ASSERT_EQ(Data("anyreg", &rec_), STATUS_SUCCESS);
  EXPECT_EQ(rec_.words, 1u);
  EXPECT_EQ(regs_.accesses(), (std::vector<diagtest::RegisterMap::Access>{{false, last, 0}}));
}

TEST_F(Dumps, ChannelInformationNeedsACompletedCapture) {
  regs_.Set(BB_CHAINMASK_REG, 3);
  regs_.Set(BB_CHANINFO_CTRL_REG, 0x38);  // capture mode 3, bit 3 set
  ASSERT_EQ(Start("chaninfo"), STATUS_SUCCESS);
  // Starting sets bit 0 and keeps the other bits: 0x38 becomes 0x39. While that bit is set the
  // capture counts as unfinished, so the read below fails with no words.
  EXPECT_EQ(regs_.Get(BB_CHANINFO_CTRL_REG), 0x39u);
  EXPECT_EQ(Data("chaninfo", &rec_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rec_.words, 0u);
  // The capture completes (bit 0 clears); two chains of 242 words each.
  regs_.Set(BB_CHANINFO_CTRL_REG, 0x38);
  regs_.Set(0x19898, 0x12345678);
  regs_.Set(0x1A898, 0x9ABCDEF0);
  regs_.ClearAccesses();
  ASSERT_EQ(Data("chaninfo", &rec_), STATUS_SUCCESS);
  // One header word and 2 * 242 data words make 485.
  ASSERT_EQ(rec_.words, 485u);
  // The header carries the words per chain in its upper half and the chain mask in its lower half.
  EXPECT_EQ(rec_.data[0], 242u << 16 | 3);
  // Each register value yields two words, upper half first: 0x12345678 becomes 0x1234 and 0x5678.
  // The second chain starts at index 1 + 242 = 243.
  EXPECT_EQ(rec_.data[1], 0x1234u);
  EXPECT_EQ(rec_.data[2], 0x5678u);
  EXPECT_EQ(rec_.data[243], 0x9ABCu);
  // The two chains are addressed 0x1000 apart. Between the two rounds of selector writes, bit 3 of
  // the control register is cleared, turning 0x38 into 0x30.
  EXPECT_EQ(Writes(), (std::vector<Access>{{true, 0x19894, 0x80003200}, {true, 0x1A894, 0x80003200},
                                           {true, BB_CHANINFO_CTRL_REG, 0x30}, {true, 0x19894, 0x80003300},
                                           {true, 0x1A894, 0x80003300}}));
  size_t chain0 = 0;
  for (const Access& a : regs_.accesses()) chain0 += !a.write && a.offset == 0x19898;
  // The same data register is read 121 times for the chain, and two words per read give the 242.
  EXPECT_EQ(chain0, 121u);
}

TEST_F(Dumps, ChannelInformationWordsPerMode) {
  const ULONG words[4] = {53, 57, 117, 242};
  regs_.Set(BB_CHAINMASK_REG, 1);
  for (ULONG mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    // The mode sits in bits 4 and 5, and bit 0 stays clear, so the capture looks complete and no
    // start is needed. Mode 0 gives 1 + 53 = 54 words.
    regs_.Set(BB_CHANINFO_CTRL_REG, mode << 4);
    ASSERT_EQ(Data("chaninfo", &rec_), STATUS_SUCCESS);
    EXPECT_EQ(rec_.words, 1 + words[mode]);
  }
}

TEST_F(Dumps, AgcArmsThenDumpsAndRestores) {
  regs_.Set(BB_AGC_CTRL_REG, 0x12);
  regs_.Set(BB_CHAINMASK_REG, 1);
  regs_.Set(BB_CHANINFO_CTRL_REG, 0x8);
  ASSERT_EQ(Start("agc"), STATUS_SUCCESS);
  // Starting puts 0x3C, which is 60, into the upper half and leaves the 0x12 below it alone. The
  // dump returns the same number of data words.
  EXPECT_EQ(regs_.Get(BB_AGC_CTRL_REG), 0x003C0012u);
  for (ULONG i = 0; i < 60; i++) regs_.Set(0x3200 + 4 * i, i);
  regs_.ClearAccesses();
  ASSERT_EQ(Data("agc", &rec_), STATUS_SUCCESS);
  ASSERT_EQ(rec_.words, 61u);
  // 60 words in the upper half and chain mask 1 in the lower, the same header layout as for the
  // channel information.
  EXPECT_EQ(rec_.data[0], 0x003C0001u);
  EXPECT_EQ(rec_.data[60], 59u);
  // The control register must return to 0x12, its value before the start. Bit 3 of the channel
  // information control is cleared on the way, from 0x8 to 0.
  EXPECT_EQ(Writes(), (std::vector<Access>{{true, BB_AGC_CTRL_REG, 0x12}, {true, BB_CHANINFO_CTRL_REG, 0},
                                           {true, BB_AGC_CTRL_REG, 0x12}}));
  ASSERT_EQ(Data("bbwatchdog", &rec_), STATUS_SUCCESS);
  EXPECT_EQ(rec_.words, 4u);
}

TEST_F(Dumps, OtpNeedsTheDumpToHaveArrived) {
  ASSERT_EQ(Start("otp"), STATUS_SUCCESS);
  auto dump = Commands(WMI_PDEV_DUMP_CMDID);
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_TRUE(dump[0].valid);
  // The test plays the firmware's part from here on. Requested but not received is what the log
  // shows as (1:0).
  scn_->otp_dump_requested = 1;
  EXPECT_EQ(Data("otp", &rec_), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(diagtest::Logged("MPDEV: otp dump not ready(1:0)."));
  UCHAR otp[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  scn_->otp_dump_buffer = otp;
  scn_->otp_dump_size = sizeof(otp);
  scn_->otp_dump_received = 1;
  ASSERT_EQ(Data("otp", &rec_), STATUS_SUCCESS);
  // Ten bytes are rounded up to three whole words.
  EXPECT_EQ(rec_.words, 3u);
  EXPECT_EQ(std::memcmp(rec_.data, otp, sizeof(otp)), 0);
  // The dump still counts as received, so this refusal is due to the size alone.
  scn_->otp_dump_size = 8193;
  EXPECT_EQ(Data("otp", &rec_), STATUS_UNSUCCESSFUL);
  // The buffer is an array on this test's stack; the driver's state must let go of it before the
  // function returns.
  scn_->otp_dump_buffer = nullptr;
  scn_->otp_dump_size = 0;
}

TEST_F(Dumps, RegulatoryChannelListWithTheBssChannel) {
  ieee80211_radio& ic = scn_->radio;
  ic.ic_channel_count = 3;
  const USHORT freqs[3] = {2412, 2437, 5180};
  for (ULONG i = 0; i < 3; i++) {
    ic.ic_channels[i].ic_freq = freqs[i];
    // Gives the channel numbers 1, 6 and 36.
    ic.ic_channels[i].ic_ieee = (UCHAR)(i < 2 ? 1 + 5 * i : 36);
    ic.ic_channels[i].ic_maxregpower = 20;
    ic.ic_channels[i].ic_flags = 0x80;
    // One bit per channel number: channel 6 is bit 6 of byte 0, and channel 36 is bit 4 of byte 4.
    ic.ic_chan_active[ic.ic_channels[i].ic_ieee / 8] |= (UCHAR)(1u << (ic.ic_channels[i].ic_ieee % 8));
  }
  vap_->iv_bsschan = &ic.ic_channels[1];
  ASSERT_EQ(adapt_get_regdomain_chaninfo(adapter_.get(), &rec_), STATUS_SUCCESS);
  // Two leading words, the index of the BSS channel and the number of channels, then two words for
  // each of three channels: 2 + 3 * 2 = 8.
  EXPECT_EQ(rec_.words, 8u);
  EXPECT_EQ((LONG)rec_.data[0], 1);
  EXPECT_EQ(rec_.data[1], 3u);
  const UCHAR* e = (const UCHAR*)&rec_.data[2] + 8;  // the second entry
  // 2437 is 0x0985, stored low byte first, followed by the channel number, the power and the flags
  // as a four-byte value.
  EXPECT_EQ(Bytes(e, e + 8), (Bytes{0x85, 0x09, 6, 20, 0x80, 0, 0, 0}));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'M')), 0u);
}

// ----- Firmware-log cache ------------------------------------------------------------------------------------------

class LogCache : public ToolCommands {
 protected:
  // Lays out the 16-byte request by hand: the operation at offset 0 and the event handle as 64
  // bits at offset 8. Without an output buffer the length passed is 0, and the returned count
  // starts at 0 in case the dispatch leaves it alone.
  bool Op(ULONG op, Bytes* out = nullptr, ULONG* got = nullptr, HANDLE event = nullptr) {
    UCHAR req[16] = {};
    std::memcpy(req, &op, 4);
    ULONGLONG h = (ULONGLONG)(ULONG_PTR)event;
    std::memcpy(req + 8, &h, 8);
    ULONG n = 0;
    BOOLEAN ok = WMI_LogDispatch(adapter_.get(), req, 16, out != nullptr ? out->data() : nullptr,
                                 out != nullptr ? (ULONG)out->size() : 0, &n);
    if (got != nullptr) *got = n;
    return ok != FALSE;
  }
  // Feeds the cache directly, without a firmware message. The write is made with the cache's spin
  // lock held, and the saved IRQL has to be given back on release.
  void Append(const std::string& text) {
    KIRQL irql;
    KeAcquireSpinLock(&scn_->wmi_log_cache.lock, &irql);
    fwlog_cache_write(scn_, 0, (const UCHAR*)text.data(), (ULONG)text.size());
    KeReleaseSpinLock(&scn_->wmi_log_cache.lock, irql);
  }
};

TEST_F(LogCache, ReadsTakeWhatFitsAndCrossTheEndInOrder) {
  ASSERT_TRUE(Op(WMI_LOG_OPEN));
  Append(std::string(25, 'a'));
  Bytes out(10);
  ULONG got = 0;
  ASSERT_TRUE(Op(WMI_LOG_READ, &out, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(scn_->wmi_log_cache.cached, 15u);
  // Fill up to the end of the ring, read it out, and write a span that wraps.
  Bytes rest(64000);
  ASSERT_TRUE(Op(WMI_LOG_READ, &rest, &got));
  EXPECT_EQ(got, 15u);
  // The write position stands at 25 after the first text, so this brings it to 63995. The ring is
  // empty again after the read that follows, but its position stays there, which makes the next
  // write wrap.
  Append(std::string(63970, 'b'));
  ASSERT_TRUE(Op(WMI_LOG_READ, &rest, &got));
  EXPECT_EQ(got, 63970u);
  std::string wrapped;
  for (int i = 0; i < 20; i++) wrapped.push_back((char)('A' + i));
  Append(wrapped);  // 5 bytes before the end, 15 from the start
  Bytes both(100);
  ASSERT_TRUE(Op(WMI_LOG_READ, &both, &got));
  ASSERT_EQ(got, 20u);
  EXPECT_EQ(std::string(both.begin(), both.begin() + 20), wrapped);
  // An empty but open cache answers with success and a count of 0.
  ASSERT_TRUE(Op(WMI_LOG_READ, &both, &got));
  EXPECT_EQ(got, 0u);
  ASSERT_TRUE(Op(WMI_LOG_CLOSE));
  EXPECT_EQ(scn_->wmi_log_cache.base, nullptr);
  ASSERT_TRUE(Op(WMI_LOG_READ, &both, &got));  // a closed cache reads nothing
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 0u);
}

TEST_F(LogCache, OpenWithAnEventThatCannotBeReferencedFails) {
  EXPECT_FALSE(Op(WMI_LOG_OPEN, nullptr, nullptr, (HANDLE)(ULONG_PTR)0x1234));
  EXPECT_TRUE(diagtest::Logged("WMI_LogDispatch: Notify event failed"));
  // The failed open must leave no ring behind.
  EXPECT_EQ(scn_->wmi_log_cache.base, nullptr);
  // A second open replaces the first ring.
  ASSERT_TRUE(Op(WMI_LOG_OPEN));
  // Puts one byte into the first ring, so the zero count after the second open shows that the new
  // ring starts empty.
  Append("x");
  ASSERT_TRUE(Op(WMI_LOG_OPEN));
  EXPECT_EQ(scn_->wmi_log_cache.cached, 0u);
  ASSERT_TRUE(Op(WMI_LOG_CLOSE));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 0u);
}

TEST_F(LogCache, TwoToolsOpeningAtOnceLeaveOneRing) {
  // Each open replaces the ring before it, whoever opened that one: no ring is lost between two tools.
  auto opens = [&] {
    for (int i = 0; i < 300; i++) EXPECT_TRUE(Op(WMI_LOG_OPEN));
  };
  // Both threads run the same 300 opens, so each may find a ring the other has just installed.
  vk::kernel::Thread other(opens);
  opens();
  {
    vk::kernel::ExternalWaitScope joining;
    other.join();
  }
  // After 600 opens, exactly one allocation may remain. A higher count would mean that a ring was
  // replaced without being freed.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 1u);
  ASSERT_TRUE(Op(WMI_LOG_CLOSE));
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(VK_TAG('C', 'v', 'n', 'W')), 0u);
}

}  // namespace
