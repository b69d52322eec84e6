// Registry configuration: the value catalogue, the table-driven reader and writer, the test values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/config.h"
#include "core/tracked_memory.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_bus.h"
#include "tests/core/debug_settings_guard.h"

namespace {

using vk::kernel::U16;

// SetUp ties handle_ to this key, so whatever a test stores here is what the next Read through
// that handle finds.
const std::u16string kKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Control\\Class\\Test\\0001";
// The driver's own constant names this key. Test values are looked up here rather than under the
// adapter's key, so tests that need them write to it directly.
const std::u16string kTestKey = MP_TEST_CONFIGURATION_KEY;

// Wraps a literal as a counted string without copying it. Lengths are in bytes and only
// MaximumLength includes the terminator: u"mac" gives 6 and 8. The result points into the literal,
// whose const is cast away, so nothing may write through it.
UNICODE_STRING Name(const char16_t* s) {
  USHORT bytes = (USHORT)(std::char_traits<char16_t>::length(s) * sizeof(WCHAR));
  return {bytes, (USHORT)(bytes + sizeof(WCHAR)), const_cast<PWSTR>(s)};
}

// Length is in bytes, hence the division. The name is taken by its length, so no terminator is
// relied on.
std::u16string NameOf(const MpRegEntry& e) { return std::u16string(e.Name.Buffer, e.Name.Length / sizeof(WCHAR)); }

// The first row of a group with this name, or null.
const MpRegEntry* Find(ULONG group, const std::u16string& name) {
  // The search stops at the first match. For btCoexLowACKPwr in group 4, which has two rows, the
  // second can therefore only be reached by walking the table.
  for (ULONG i = 0; i < MpRegGroups[group].Count; ++i) {
    if (NameOf(MpRegGroups[group].Table[i]) == name) return &MpRegGroups[group].Table[i];
  }
  // Null is also a usable answer: the integer range test asks group 0 first and takes a null to
  // mean the name belongs to group 1.
  return nullptr;
}

// Adds the group's offset in the whole record to the field's offset in its group, then copies Size
// bytes into a zeroed ULONG. Narrow fields come back zero-extended: two bytes of 0xFF read as
// 0xFFFF. Use it only for rows of at most four bytes, since a text row would overrun the local.
ULONG FieldValue(const MpStaticConfiguration& config, ULONG group, const MpRegEntry& e) {
  const UCHAR* p = (const UCHAR*)&config + MpRegGroups[group].Offset + e.FieldOffset;
  ULONG v = 0;
  std::memcpy(&v, p, e.Size);
  return v;
}

// Gives each test a reset simulated kernel and NDIS layer, an existing but empty adapter key, and
// log output that can be searched. Tests fill the registry first and then call Read, because the
// record is a snapshot that later registry changes do not touch.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated registry and NDIS state are shared by the whole process, so they are reset
    // before this test's key is bound and created.
    vk::kernel::Reset();
    vk::ndis::Reset();
    // MSISupported depends on the PCI configuration space as well as on the registry. A space set
    // by an earlier test must not decide the result of this one.
    vk::ndis::ClearPciConfigSpaces();
    vk::ndis::SetAdapterConfigurationKey(handle_, kKey);
    vk::kernel::RegistryCreateKey(kKey);
    // Many tests assert on logged text, so level and components are set here instead of being
    // inherited from whichever test ran before.
    MpSetDebugLevel(2);
    MpSetDebugComponents(MP_DEBUG_COMPONENTS_DEFAULT);
    MpSetDebugBypassEtw(1);  // log lines go to the debugger, where the test sees them
  }

  // Runs the full reader over a record filled with 0xA5. A field that the reader fails to store
  // then shows the pattern instead of a zero that could pass for a default.
  MpStaticConfiguration Read() {
    MpStaticConfiguration config;
    std::memset(&config, 0xA5, sizeof(config));
    MpReadStaticConfiguration(handle_, &config);
    return config;
  }

  // As a member it is constructed before SetUp and destroyed after the test body, so its lifetime
  // encloses the debug settings that SetUp changes.
  DebugSettingsGuard guard_;
  // Only the address matters: it gives the fixture a distinct non-null handle. The value is not
  // used.
  int adapterToken_ = 0;
  NDIS_HANDLE handle_ = &adapterToken_;
};

// ----- The catalogue -------------------------------------------------------------------------------------------

TEST(ConfigCatalogue, GroupsHoldTheirCountsOf544Values) {
  // These are counts of rows, not of distinct names, so both btCoexLowACKPwr rows are in the 111
  // of group 4. The sum is 142 + 14 + 41 + 167 + 111 + 52 + 1 + 16 = 544; adding a row means
  // changing its group's number and the total.
  const ULONG expected[MP_REG_GROUP_COUNT] = {142, 14, 41, 167, 111, 52, 1, 16};
  ULONG total = 0;
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
    EXPECT_EQ(MpRegGroups[g].Count, expected[g]) << "group " << g;
    total += MpRegGroups[g].Count;
  }
  EXPECT_EQ(total, 544u);
}

// A field's address is the record's start plus group offset plus field offset. This holds only
// while each group part begins exactly where the previous one ends, with no padding between them,
// and while each row stays inside its own part.
TEST(ConfigCatalogue, GroupPartsFollowEachOtherAndRowsFitTheirFields) {
  const size_t sizes[MP_REG_GROUP_COUNT] = {sizeof(MpConfigGroup0), sizeof(MpConfigGroup1), sizeof(MpConfigGroup2),
                                            sizeof(MpConfigGroup3), sizeof(MpConfigGroup4), sizeof(MpConfigGroup5),
                                            sizeof(MpConfigGroup6), sizeof(MpConfigGroup7)};
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
    if (g > 0) {
      EXPECT_EQ(MpRegGroups[g].Offset, MpRegGroups[g - 1].Offset + sizes[g - 1]) << "group " << g;
    }
    // One flag per byte of the group part. A row at offset 4 with size 2 claims bytes 4 and 5; a
    // later row touching either is reported. Bytes that no row claims are not an error.
    std::vector<bool> used(sizes[g], false);
    for (ULONG i = 0; i < MpRegGroups[g].Count; ++i) {
      const MpRegEntry& e = MpRegGroups[g].Table[i];
      // This has to stop the test rather than just record a failure, because the loop below
      // indexes the flags with these offsets and vector's operator[] does not check bounds.
      ASSERT_LE(e.FieldOffset + e.Size, sizes[g]) << "group " << g << " row " << i;
      // Find returns the first row of that name, so a row with the name but another address is the
      // second one. It shares the first row's field on purpose and is left out of the overlap
      // check.
      bool second = NameOf(e) == u"btCoexLowACKPwr" && Find(g, u"btCoexLowACKPwr") != &e;
      for (ULONG b = e.FieldOffset; b < e.FieldOffset + e.Size && !second; ++b) {
        EXPECT_FALSE(used[b]) << "overlap at row " << i << " of group " << g;
        used[b] = true;
      }
    }
  }
}

// The expected descriptor of one row. The size is the width of the field in bytes, and for text it
// includes the terminator: CountryName's 4 leaves room for three characters.
struct RowCase {
  ULONG group;
  const char16_t* name;
  ULONG type, size, def, min, max;
};

TEST(ConfigCatalogue, RowsHoldTheirTypeWidthDefaultAndRange) {
  // Default, minimum and maximum are kept as ULONG whatever the field's width or sign. So
  // ocsEnable has a default wider than its two bytes, txTrigLevelMax has a default of 0 outside
  // its 1 to 63, and rssiAdjust's minimum 0xFFFFFF9C is -100 in two's complement. The reader tests
  // show what becomes of each.
  const RowCase cases[] = {
      {0, u"MPGlobalDebugLevel", MP_REG_INTEGER, 4, 2, 0, 100},
      {0, u"MPGlobalDebugComponents", MP_REG_INTEGER, 4, 0x05FC0986, 0, 0xFFFFFFFF},
      {0, u"BugCheckOnTargetFailure", MP_REG_INTEGER, 4, 0x122, 0, 4095},
      {0, u"TargetVersion", MP_REG_INTEGER, 4, 0x05010000, 0, 0xFFFFFFFF},
      {0, u"*ReceiveBuffers", MP_REG_INTEGER, 4, 256, 64, 512},
      {0, u"*TransmitBuffers", MP_REG_INTEGER, 4, 768, 64, 1024},
      {0, u"attachRetryCnt", MP_REG_INTEGER, 4, 3, 1, 3},
      {0, u"ocsEnable", MP_REG_INTEGER, 2, 0xFFFFFFFF, 0, 1},
      {0, u"EnableSmartGO", MP_REG_INTEGER, 1, 1, 0, 1},
      {0, u"gEnableWlanLteCoex", MP_REG_INTEGER, 1, 1, 0, 2},
      {0, u"coexBand2690-2400-2370", MP_REG_INTEGER, 4, 0x3E0001FF, 0, 0xFFFFFFFF},
      {0, u"BeaconInterval", MP_REG_INTEGER, 2, 100, 0, 65535},
      {0, u"TXBF_WAR", MP_REG_INTEGER, 1, 1, 0, 1},
      {0, u"maxVapPendingTxNBL", MP_REG_INTEGER, 4, 384, 1, 2048},
      {0, u"FWFileName", MP_REG_STRING, 133, 0, 0, 0},
      {0, u"gsm_channels_freq_824_849", MP_REG_STRING, 100, 0, 0, 0},
      {0, u"txThrottlingWindowsLevel3", MP_REG_INTEGER, 4, 682, 0, 1048575},  // from the coexistence client
      {0, u"NumOfMapRegisters", MP_REG_INTEGER, 4, 10, 10, 64},              // from the data path
      {0, u"D3TimingOpEnable", MP_REG_INTEGER, 4, 1, 0, 0xFFFFFFFF},         // from the port layer
      {0, u"BanksSwitched", MP_REG_INTEGER, 4, 255, 0, 0xFFFFFFFF},          // 255: the chip's own bank count
      {1, u"defaultApChannel", MP_REG_INTEGER, 1, 11, 1, 1000},
      {1, u"ApKeepAliveTimeout", MP_REG_INTEGER, 4, 20, 1, 2000},
      {1, u"PreferredSap5GPhyMode", MP_REG_INTEGER, 4, 5, 0, 5},
      {2, u"roamRateA", MP_REG_INTEGER, 4, 24000, 0, 54000},
      {2, u"roamRateBOnly", MP_REG_INTEGER, 4, 5000, 0, 11000},
      {2, u"rssiAdjust", MP_REG_CONVERTER, 4, 0, 0xFFFFFF9C, 100},
      {2, u"vapBssNodeFreedNew", MP_REG_INTEGER, 4, 1, 0, 1},
      {3, u"adhocBand", MP_REG_INTEGER, 2, 0x00FFFE6F, 0, 65535},
      {3, u"kelpt", MP_REG_INTEGER, 1, 255, 0, 255},
      {3, u"RegulatoryDomainCode", MP_REG_INTEGER, 2, 106, 0, 65535},
      {3, u"CountryName", MP_REG_STRING, 4, 0, 0, 0},
      {3, u"ChannelBandSelection", MP_REG_INTEGER, 4, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {3, u"ThrottlePeriod", MP_REG_INTEGER, 4, 50, 40, 300},
      {3, u"gAntennaDiversity", MP_REG_INTEGER, 4, 0, 0, 3},
      {4, u"NetworkAddress", MP_REG_NETWORK_ADDRESS, 6, 0, 0, 0},
      {4, u"MacAddress", MP_REG_STRING, 20, 0, 0, 0},
      {4, u"regdmn", MP_REG_INTEGER, 4, 106, 0, 0xFFFFFFFF},
      {4, u"btCoexLowACKPwr", MP_REG_INTEGER, 4, 0x00230001, 0, 0xFFFFFFFF},
      {4, u"VapNumber", MP_REG_INTEGER, 4, 4, 0, 5},
      {4, u"txChainMask", MP_REG_INTEGER, 4, 7, 0, 7},
      {5, u"fastDlBinary", MP_REG_INTEGER, 1, 1, 0, 15},
      {5, u"txTrigLevelMax", MP_REG_INTEGER, 1, 0, 1, 63},
      {5, u"MSISupported", MP_REG_HEX_INTEGER, 4, 0, 0, 1},
      {6, u"oidDebugLevel", MP_REG_INTEGER, 4, 3, 0, 256},
      {7, u"module1Enabled", MP_REG_INTEGER, 4, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {7, u"vapEnabled", MP_REG_INTEGER, 4, 0xFFFF, 0, 0xFFFF},
      {7, u"UartDumpFwDelay", MP_REG_INTEGER, 4, 0, 0, 60},
      {7, u"wdtEnable", MP_REG_INTEGER, 4, 0, 0, 1},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(vk::kernel::Narrow(c.name));
    const MpRegEntry* e = Find(c.group, c.name);
    // The row is dereferenced right below, so a missing name ends the test here and the cases
    // after it are not looked at.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Type, c.type);
    EXPECT_EQ(e->Size, c.size);
    // Text and network address rows do not use the numeric columns, so the zeros in the table
    // above are placeholders for them and are not compared.
    if (c.type != MP_REG_STRING && c.type != MP_REG_NETWORK_ADDRESS) {
      EXPECT_EQ(e->Default, c.def);
      EXPECT_EQ(e->Min, c.min);
      EXPECT_EQ(e->Max, c.max);
    }
  }
  EXPECT_EQ(Find(2, u"rssiAdjust")->Converter, &MpRegDecimalToInteger);
  EXPECT_STREQ(Find(0, u"tdscdma_channels_freq_1908_1915")->DefaultText, "149,153,157,161");
  EXPECT_STREQ(Find(0, u"gsm_channels_freq_1850_1910")->DefaultText, "112,116,120,124,128,132,136,140,157,161,165");
  // A null default text is allowed; the reader then leaves an empty string.
  EXPECT_EQ(Find(0, u"FWFileName")->DefaultText, nullptr);
}

// Row order has a visible effect, because rows are stored one after another and a later row on the
// same field overwrites an earlier one. Group 6 has a single row, which is therefore both first
// and last.
TEST(ConfigCatalogue, FirstAndLastRowsOfEachGroupAreInReadingOrder) {
  const char16_t* ends[MP_REG_GROUP_COUNT][2] = {
      {u"MPGlobalDebugLevel", u"WmmQosTestEnable"}, {u"enableAp80211d", u"DeferredSap"},
      {u"roamPolicy", u"useUEbssidOrder"},         {u"rateCtrlEnable", u"enableActiveScanOnDfsChan"},
      {u"CvnDebugLevel", u"PktLogEnable"},         {u"halPciePowerSaveEnable", u"halBeaconFilterInterval"},
      {u"oidDebugLevel", u"oidDebugLevel"},        {u"reportEnable", u"wdtEnable"}};
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
    EXPECT_EQ(NameOf(MpRegGroups[g].Table[0]), ends[g][0]);
    EXPECT_EQ(NameOf(MpRegGroups[g].Table[MpRegGroups[g].Count - 1]), ends[g][1]);
  }
}

TEST(ConfigCatalogue, BtCoexLowAckPowerHasTwoRowsWithOneField) {
  std::vector<const MpRegEntry*> rows;
  // Walks the whole table, since Find would return the first row twice.
  for (ULONG i = 0; i < MpRegGroups[4].Count; ++i) {
    if (NameOf(MpRegGroups[4].Table[i]) == u"btCoexLowACKPwr") rows.push_back(&MpRegGroups[4].Table[i]);
  }
  ASSERT_EQ(rows.size(), 2u);
  // With equal offsets the later row has the last word. When the registry has no such value,
  // 0x00280301 is what stays in the field.
  EXPECT_EQ(rows[0]->FieldOffset, rows[1]->FieldOffset);
  EXPECT_EQ(rows[0]->Default, 0x00230001u);
  EXPECT_EQ(rows[1]->Default, 0x00280301u);
}

// ----- Reader --------------------------------------------------------------------------------------------------

TEST_F(ConfigTest, EmptyKeyGivesEveryDefaultAndLogsEachMissingValue) {
  // Nothing has been stored under the key, so every row takes its missing-value path.
  MpStaticConfiguration config = Read();
  for (ULONG g = 0; g < MP_REG_GROUP_COUNT; ++g) {
    for (ULONG i = 0; i < MpRegGroups[g].Count; ++i) {
      const MpRegEntry& e = MpRegGroups[g].Table[i];
      std::string name = vk::kernel::Narrow(NameOf(e));
      SCOPED_TRACE(name);
      const char* field = (const char*)&config + MpRegGroups[g].Offset + e.FieldOffset;
      if (e.Type == MP_REG_STRING) {
        EXPECT_STREQ(field, e.DefaultText ? e.DefaultText : "");
      } else if (e.Type == MP_REG_NETWORK_ADDRESS) {
        EXPECT_EQ(std::memcmp(field, "\0\0\0\0\0\0", 6), 0);
      } else if (name != "btCoexLowACKPwr" && name != "SKUReductionDevCap" && name != "ChannelBandSelection") {
        // The stored default is cut to the field: one byte keeps 0xFF, two bytes keep 0xFFFF. Four
        // bytes are handled apart because shifting a 32-bit value by 32 is undefined. The three
        // names excluded above end up with something other than their row's default and are
        // checked one by one after the loop.
        ULONG mask = e.Size == 4 ? 0xFFFFFFFFu : (1u << (8 * e.Size)) - 1;
        EXPECT_EQ(FieldValue(config, g, e), e.Default & mask);
      }
      // The message is expected for text and address rows too, with their numeric default. The
      // number is printed as signed, so ocsEnable's 0xFFFFFFFF appears as -1.
      EXPECT_TRUE(vk::kernel::DebugOutputContains(
          "Registry: can't read " + name + ". Use default: " + std::to_string((int)e.Default) + "\n"));
    }
  }
  EXPECT_EQ(config.Group0.MPGlobalDebugComponents, 0x05FC0986u);
  EXPECT_EQ(config.Group0.ocsEnable, 0xFFFF);
  // The row's default is 0x00FFFE6F, and the two-byte field keeps its low half.
  EXPECT_EQ(config.Group3.adhocBand, 0xFE6F);
  EXPECT_EQ(config.Group3.RegulatoryDomainCode, 106);
  EXPECT_EQ(config.Group5.txTrigLevelMax, 0);  // a default outside its own range is kept
  EXPECT_EQ(config.Group4.btCoexLowACKPwr, 0x00280301u);  // the second row's default
  EXPECT_EQ(config.Group3.SKUReductionDevCap, 0x00FFFE6Fu);  // taken from wModeSelect
  EXPECT_EQ(config.Group3.ChannelBandSelection, 0x00FFFE6Fu);  // taken from NetBand
  // No PCI configuration space was set for this handle, so support is reported as absent and the
  // log says so.
  EXPECT_EQ(config.Group5.MSISupported, 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("MpReadRegistryConfiguration - no MSI support.\n"));
}

TEST_F(ConfigTest, NoConfigurationGivesDefaultsAndEmptyStrings) {
  MpStaticConfiguration config;
  // The fill proves that the defaults are written even when there is no configuration to read
  // from: any field left alone would hold 0x5A bytes.
  std::memset(&config, 0x5A, sizeof(config));
  // A null handle makes the open fail. The reader must still go through the tables, since its
  // callers rely on a completely filled record.
  MpReadStaticConfiguration(nullptr, &config);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Unable to Open Configuration. Will revert to defaults for all values\n"));
  EXPECT_EQ(config.Group0.attachRetryCnt, 3u);
  EXPECT_STREQ(config.Group0.FWFileName, "");
  EXPECT_STREQ(config.Group0.tdscdma_channels_freq_1901_1908, "149,153,157,161");
  EXPECT_EQ(config.Group2.rssiAdjust, 0u);
}

// Pairs the DWORD put in the registry with the field's value afterwards, zero-extended from the
// field's width.
struct IntegerCase {
  const char* what;
  const char16_t* name;
  uint32_t registry;
  ULONG expected;
};

TEST_F(ConfigTest, IntegersOutsideTheirRangeOrFieldTakeTheDefault) {
  // Values out of range are replaced, not clamped: attachRetryCnt allows 1 to 3 with default 3,
  // and 0 gives 3 rather than the minimum 1. Passing the range check is not enough either, as 300
  // is 0x12C and its low byte alone would store channel 44, so the default 11 is taken.
  const IntegerCase cases[] = {
      {"in range", u"attachRetryCnt", 2, 2},
      {"above maximum", u"attachRetryCnt", 4, 3},
      {"below minimum", u"attachRetryCnt", 0, 3},
      {"unsigned compare", u"MPGlobalDebugLevel", 0xFFFFFFFF, 2},
      {"maximum is accepted", u"*TransmitBuffers", 1024, 1024},
      {"minimum is accepted", u"*ReceiveBuffers", 64, 64},
      {"fits one byte", u"defaultApChannel", 200, 200},
      // In range (1..1000) but wider than the one-byte field: its low byte would be another channel.
      {"wider than its field", u"defaultApChannel", 300, 11},
      {"two-byte field", u"BeaconInterval", 200, 200},
      {"full range", u"ThreadAffinity", 0xFFFFFFFF, 0xFFFFFFFF},
  };
  // Each case reads in its own pass, since several share a value name.
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Values from earlier cases stay under the key. That does no harm, since each case overwrites
    // the name it uses and compares only that field.
    vk::kernel::RegistrySetDword(kKey, c.name, c.registry);
    MpStaticConfiguration config = Read();
    // The names above live in group 0 or 1. A case from another group needs this choice extended,
    // because the second Find would return null and is dereferenced.
    ULONG group = Find(0, c.name) ? 0 : 1;
    EXPECT_EQ(FieldValue(config, group, *Find(group, c.name)), c.expected);
  }
}

TEST_F(ConfigTest, WrongKindOfValueTakesTheDefault) {
  // These bytes would make 2 as a little-endian integer, but the registry type is binary, so the
  // value is refused and 3 remains.
  vk::kernel::RegistrySetBinary(kKey, u"attachRetryCnt", {2, 0, 0, 0});
  vk::kernel::RegistrySetDword(kKey, u"CountryName", 5);
  // A converter row works on text. An integer under its name is the wrong kind even though 5 lies
  // within -100 to 100.
  vk::kernel::RegistrySetDword(kKey, u"rssiAdjust", 5);
  MpStaticConfiguration config = Read();
  EXPECT_EQ(config.Group0.attachRetryCnt, 3u);
  EXPECT_STREQ(config.Group3.CountryName, "");
  EXPECT_EQ(config.Group2.rssiAdjust, 0u);
}

// The registry's 1 is only a request. MSISupported stays 1 when bit 0 of byte 0x52 in the PCI
// configuration space is also set, so both parts are arranged here.
TEST_F(ConfigTest, HexadecimalValueIsReadAsHexadecimal) {
  vk::kernel::RegistrySetString(kKey, u"MSISupported", u"1");
  std::vector<uint8_t> space(256, 0);
  space[0x52] = 0x01;
  vk::ndis::SetPciConfigSpace(handle_, space);
  EXPECT_EQ(Read().Group5.MSISupported, 1u);
  // Every bit except bit 0 is set, which shows that no other bit of this byte can stand in for it.
  space[0x52] = 0xFE;  // bit 0 clear
  vk::ndis::SetPciConfigSpace(handle_, space);
  EXPECT_EQ(Read().Group5.MSISupported, 0u);
}

TEST_F(ConfigTest, ShortPciConfigurationSpaceMeansNoMsi) {
  // 0x53 bytes cover offsets 0 to 0x52. The byte with bit 0 set is there but the one after it is
  // not, and a partly read word must not count as support.
  vk::ndis::SetPciConfigSpace(handle_, std::vector<uint8_t>(0x53, 0x01));  // one byte of the word
  EXPECT_EQ(Read().Group5.MSISupported, 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("MpReadRegistryConfiguration - no MSI support.\n"));
}

// Text for rssiAdjust and the signed result. Refused texts give 0, the row's default, and no
// accepted case expects 0, so the two outcomes cannot be confused.
struct TextCase {
  const char* what;
  const char16_t* text;
  LONG expected;
};

TEST_F(ConfigTest, ConvertedValuesAreCheckedAgainstTheirRange) {
  // The limits are stored unsigned but have to be compared as signed: taken as unsigned,
  // 0xFFFFFF9C to 100 would be an empty range and even -5 would fail. Both ends are inclusive, so
  // -100 and 100 pass while -120 and 101 do not. The whole text must be a number, hence the
  // refusal of 12x and of a lone sign.
  const TextCase cases[] = {
      {"negative", u"-5", -5},  {"signed limit", u"-100", -100}, {"plus sign", u"+100", 100},
      {"not a number", u"abc", 0}, {"trailing junk", u"12x", 0},  {"sign only", u"-", 0},
      {"below the range", u"-120", 0}, {"above the range", u"101", 0}, {"overflow", u"99999999999", 0},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    vk::kernel::RegistrySetString(kKey, u"rssiAdjust", c.text);
    EXPECT_EQ((LONG)Read().Group2.rssiAdjust, c.expected);
  }
}

TEST_F(ConfigTest, StringsAreCutToTheirFieldAndLongTextIsRefused) {
  // Four characters for a four-byte field: one byte goes to the terminator, so USA is kept.
  vk::kernel::RegistrySetString(kKey, u"CountryName", u"USAX");
  vk::kernel::RegistrySetString(kKey, u"MacAddress", u"00:11:22:33:44:55:66:77:88");
  vk::kernel::RegistrySetString(kKey, u"BoardDataFileName", u"board.bin");
  vk::kernel::RegistrySetString(kKey, u"gsm_channels_freq_880_915", u"36,40");
  // 133 characters (266 bytes) is too long for the conversion buffer: the default text is used instead.
  vk::kernel::RegistrySetString(kKey, u"FWFileName", std::u16string(133, u'f'));
  vk::kernel::RegistrySetString(kKey, u"gsm_channels_freq_824_849", std::u16string(133, u'1'));
  // 132 characters is the longest text accepted, one below the two refused above.
  vk::kernel::RegistrySetString(kKey, u"MacLocation", std::u16string(132, u'm'));
  // Longer than a counted string can say: it must not arrive as the few characters its length wraps to.
  vk::kernel::RegistrySetString(kKey, u"tdscdma_channels_freq_1901_1908", std::u16string(32770, u'9'));
  MpStaticConfiguration config = Read();
  EXPECT_STREQ(config.Group3.CountryName, "USA");
  // The field has 20 bytes, so 19 characters and the terminator fit. The cut falls by length
  // alone, in the middle of the seventh pair.
  EXPECT_STREQ(config.Group4.MacAddress, "00:11:22:33:44:55:6");
  EXPECT_STREQ(config.Group0.BoardDataFileName, "board.bin");
  EXPECT_STREQ(config.Group0.gsm_channels_freq_880_915, "36,40");
  // Refused text falls back to the row's default text. This row has none and ends up empty, while
  // the next one gets its channel list.
  EXPECT_STREQ(config.Group0.FWFileName, "");
  EXPECT_STREQ(config.Group0.gsm_channels_freq_824_849, "10,11,12,13,14,40,44,48,52,56,60,64,153,157,161,165");
  EXPECT_EQ(std::string(config.Group0.MacLocation), std::string(132, 'm'));
  // 32770 characters are 65540 bytes, which a 16-bit length would wrap to 4, that is the two
  // characters 99. The default list shows that the overlong value was refused as a whole.
  EXPECT_STREQ(config.Group0.tdscdma_channels_freq_1901_1908, "149,153,157,161");
}

TEST_F(ConfigTest, NetworkAddressComesFromTheAdaptersAddress) {
  vk::kernel::RegistrySetString(kKey, u"NetworkAddress", u"02-1A-2B-3C-4D-5E");
  const UCHAR expected[6] = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(std::memcmp(Read().Group4.NetworkAddress, expected, 6), 0);
  // An address that cannot be parsed gives six zero bytes. Since Read fills the record with 0xA5
  // first, those zeros were really written.
  vk::kernel::RegistrySetString(kKey, u"NetworkAddress", u"bogus");
  EXPECT_EQ(std::memcmp(Read().Group4.NetworkAddress, "\0\0\0\0\0\0", 6), 0);
}

TEST_F(ConfigTest, PresentValueLandsInBothRowsOfOneField) {
  // Both rows look up the same name, so both store 0x1234 and their order no longer matters,
  // unlike when the value is absent.
  vk::kernel::RegistrySetDword(kKey, u"btCoexLowACKPwr", 0x1234);
  // SKUReductionDevCap and ChannelBandSelection are absent from the key here. They follow
  // wModeSelect and NetBand, whether those come from the registry, as now, or from their defaults.
  vk::kernel::RegistrySetDword(kKey, u"wModeSelect", 0x77);
  vk::kernel::RegistrySetDword(kKey, u"NetBand", 0x66);
  MpStaticConfiguration config = Read();
  EXPECT_EQ(config.Group4.btCoexLowACKPwr, 0x1234u);
  EXPECT_EQ(config.Group3.SKUReductionDevCap, 0x77u);
  EXPECT_EQ(config.Group3.ChannelBandSelection, 0x66u);
}

// The text, the parser's return value and the six bytes expected. The bytes mean nothing when the
// return value is 0.
struct MacCase {
  const char* text;
  ULONG ok;
  UCHAR bytes[6];
};

TEST(ConfigMacAddress, ParsesTheFourFormsAndRefusesOthers) {
  // Dashes, colons, dots or no separator are accepted, with one digit per byte allowed where
  // separators are present. A space between bytes and an address of five bytes are refused.
  // Parsing ends after the sixth byte, so a seventh is ignored instead of making the text invalid.
  const MacCase cases[] = {
      {"00-11-22-33-44-55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"001122334455", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0:1:2:3:4:5", 1, {0, 1, 2, 3, 4, 5}},
      {"00.11.22.33.44.55", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"aA:bB:cC:dD:eE:fF", 1, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"00:11:22:33:44", 0, {}},
      {"00:11:22 33:44:55", 0, {}},
      {"00:11:22:33:44:55:66", 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"", 0, {}},
  };
  for (const MacCase& c : cases) {
    SCOPED_TRACE(c.text);
    UCHAR out[6] = {};
    ASSERT_EQ(MpParseMacAddress(c.text, (ULONG)std::strlen(c.text), out), c.ok);
    // The output is compared only after success, so callers should not count on its content after
    // a refusal.
    if (c.ok) {
      EXPECT_EQ(std::memcmp(out, c.bytes, 6), 0);
    }
  }
  UCHAR out[6] = {};
  // Six characters cover just 001122, three bytes, so the parse must fail although enough digits
  // follow in memory.
  EXPECT_EQ(MpParseMacAddress("00112233445566", 6, out), 0u);  // the length bounds the scan
}

// Every kind of descriptor through the table reader, on a record of its own.
struct KindRecord {
  // Each field has one row in the table of the test below, tied to it by offsetof, so fields may
  // be moved but the record must stay a plain standard-layout struct.
  UCHAR u8;
  USHORT u16;
  ULONG u32;
  ULONG hex;
  // Room for seven characters and the terminator: 0123456789 is stored as 0123456.
  CHAR text[8];
  UCHAR mac[6];
  // Filled by the network address row, whose value is the adapter's address, so the test sets it
  // under the name NetworkAddress.
  UCHAR address[6];
  LONG converted;
  ULONG odd;
  UCHAR odd3[3];
};

struct KindCase {
  const char* what;
  const char16_t* value;  // registry text, or null for the integer
  uint32_t integer;
  bool present;
};

TEST_F(ConfigTest, EveryKindOfValueIsCheckedAndConverted) {
  const MpRegEntry table[] = {
      {Name(u"u8"), MP_REG_INTEGER, offsetof(KindRecord, u8), 1, 7, 1, 300, nullptr, nullptr},
      {Name(u"u16"), MP_REG_INTEGER, offsetof(KindRecord, u16), 2, 0x12345, 0, 0x20000, nullptr, nullptr},
      {Name(u"u32"), MP_REG_INTEGER, offsetof(KindRecord, u32), 4, 9, 5, 10, nullptr, nullptr},
      {Name(u"hex"), MP_REG_HEX_INTEGER, offsetof(KindRecord, hex), 4, 1, 0, 0xFFFF, nullptr, nullptr},
      {Name(u"text"), MP_REG_STRING, offsetof(KindRecord, text), 8, 0, 0, 0, "dflt", nullptr},
      {Name(u"mac"), MP_REG_MAC_TEXT, offsetof(KindRecord, mac), 6, 0, 0, 0, nullptr, nullptr},
      {Name(u"NetworkAddress"), MP_REG_NETWORK_ADDRESS, offsetof(KindRecord, address), 6, 0, 0, 0, nullptr, nullptr},
      {Name(u"conv"), MP_REG_CONVERTER, offsetof(KindRecord, converted), 4, 3, (ULONG)-10, 10, nullptr,
       MpRegDecimalToInteger},
      {Name(u"odd"), 9, offsetof(KindRecord, odd), 4, 5, 0, 9, nullptr, nullptr},  // an unknown type stores nothing
      {Name(u"odd3"), MP_REG_INTEGER, offsetof(KindRecord, odd3), 3, 5, 0, 9, nullptr, nullptr},  // nor a bad width
  };
  // Reads the table into a new record each time, so the three passes below share nothing but the
  // registry.
  auto read = [&]() {
    KindRecord record;
    // Rows that store nothing must leave this pattern in place, which is how the unknown type and
    // the three-byte width are recognised afterwards.
    std::memset(&record, 0xCC, sizeof(record));
    NDIS_HANDLE configuration = nullptr;
    // An EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in
    // a lambda that returns a record.
    EXPECT_EQ(MpOpenConfiguration(handle_, &configuration), NDIS_STATUS_SUCCESS);
    MpReadRegistryTable(configuration, &record, table, ARRAYSIZE(table));
    NdisCloseConfiguration(configuration);
    return record;
  };

  KindRecord defaults = read();
  EXPECT_EQ(defaults.u8, 7);
  EXPECT_EQ(defaults.u16, 0x2345);  // a default wider than its field keeps its low bytes
  EXPECT_EQ(defaults.u32, 9u);
  EXPECT_EQ(defaults.hex, 1u);
  EXPECT_STREQ(defaults.text, "dflt");
  EXPECT_EQ(std::memcmp(defaults.mac, "\0\0\0\0\0\0", 6), 0);
  EXPECT_EQ(std::memcmp(defaults.address, "\0\0\0\0\0\0", 6), 0);
  EXPECT_EQ(defaults.converted, 3);
  EXPECT_EQ(defaults.odd, 0xCCCCCCCCu);
  EXPECT_EQ(defaults.odd3[0], 0xCC);

  vk::kernel::RegistrySetDword(kKey, u"u8", 255);
  // Cutting this to two bytes would store 1. The value is refused instead and the default applies,
  // itself cut from 0x12345 to 0x2345: only defaults may lose their high bytes.
  vk::kernel::RegistrySetDword(kKey, u"u16", 0x10001);  // in range, too wide for two bytes
  vk::kernel::RegistrySetString(kKey, u"u32", u"7");    // decimal text read as an integer
  vk::kernel::RegistrySetString(kKey, u"hex", u"ff");
  vk::kernel::RegistrySetString(kKey, u"text", u"0123456789");
  vk::kernel::RegistrySetString(kKey, u"mac", u"00:1a:2B:3c:4D:5e");
  vk::kernel::RegistrySetString(kKey, u"NetworkAddress", u"020304050607");
  // The minimum itself, which must be accepted.
  vk::kernel::RegistrySetString(kKey, u"conv", u"-10");
  KindRecord set = read();
  EXPECT_EQ(set.u8, 255);
  EXPECT_EQ(set.u16, 0x2345);
  EXPECT_EQ(set.u32, 7u);
  EXPECT_EQ(set.hex, 0xFFu);
  EXPECT_STREQ(set.text, "0123456");
  const UCHAR mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const UCHAR address[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  EXPECT_EQ(std::memcmp(set.mac, mac, 6), 0);
  EXPECT_EQ(std::memcmp(set.address, address, 6), 0);
  EXPECT_EQ(set.converted, -10);

  // Only four values are replaced in this pass, the others remain from the one before. The fields
  // checked below must return to their defaults and not keep what the previous pass read.
  vk::kernel::RegistrySetDword(kKey, u"u8", 0);          // below the minimum
  vk::kernel::RegistrySetString(kKey, u"mac", u"00:1a:2B:3c:4D");  // five bytes
  // Read as hexadecimal this is 0xFFFFF, above the row's 0xFFFF.
  vk::kernel::RegistrySetString(kKey, u"hex", u"fffff");           // above the maximum
  vk::kernel::RegistrySetString(kKey, u"conv", u"11");
  KindRecord refused = read();
  EXPECT_EQ(refused.u8, 7);
  EXPECT_EQ(refused.hex, 1u);
  EXPECT_EQ(std::memcmp(refused.mac, "\0\0\0\0\0\0", 6), 0);
  EXPECT_EQ(refused.converted, 3);
}

// ----- Writer --------------------------------------------------------------------------------------------------

TEST_F(ConfigTest, WriterStoresIntegersAddressesAndStrings) {
  // A source record with one field for each kind of row the writer is given. The counted string
  // holds only a pointer, so its text has to outlive the save.
  struct Record {
    UCHAR radio;
    UCHAR address[6];
    ANSI_STRING version;
  } record = {1, {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, {}};
  char text[] = "1.2.3";
  // The length 5 leaves out the terminator and the maximum of 6 includes it. The writer goes by
  // the length.
  record.version = {5, sizeof(text), text};
  const MpRegEntry entries[] = {
      {Name(u"radioEnable"), MP_REG_INTEGER, offsetof(Record, radio), 1, 1, 0, 1, nullptr, nullptr},
      {Name(u"MacAddr"), MP_REG_NETWORK_ADDRESS, offsetof(Record, address), 6, 0, 0, 0, nullptr, nullptr},
      {Name(u"VkFwVersion"), MP_REG_ANSI_STRING, offsetof(Record, version), 8, 0, 0, 0, nullptr, nullptr},
      {Name(u"Bogus"), MP_REG_INTEGER, 0, 3, 0, 0, 0, nullptr, nullptr},
  };
  MpSaveRegistryValue(handle_, &record, entries, 4);

  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(vk::kernel::RegistryGet(kKey, u"radioEnable", &type, &data));
  // The field is one byte wide, but the registry value is a full DWORD; its first byte is the low
  // one.
  EXPECT_EQ(type, (uint32_t)REG_DWORD);
  EXPECT_EQ(data[0], 1);
  ASSERT_TRUE(vk::kernel::RegistryGet(kKey, u"MacAddr", &type, &data));
  EXPECT_EQ(type, (uint32_t)REG_SZ);
  std::u16string written((const char16_t*)data.data(), data.size() / 2);
  // Six pairs of digits and five dashes make 17 characters. What follows them in the stored data,
  // such as a terminator, is not compared.
  EXPECT_EQ(written.substr(0, 17), u"02-1A-2B-3C-4D-5E");
  ASSERT_TRUE(vk::kernel::RegistryGet(kKey, u"VkFwVersion", &type, &data));
  EXPECT_EQ(std::u16string((const char16_t*)data.data(), 5), u"1.2.3");
  // An integer row of three bytes has no valid width. It is logged and skipped, and the rows
  // before it are still written.
  EXPECT_FALSE(vk::kernel::RegistryGet(kKey, u"Bogus", &type, &data));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Bogus field size 3\n"));

  // The written text reads back as the same address.
  UCHAR readBack[6] = {};
  // Read back as MAC text, because such a row parses what is stored under its own name, whereas a
  // network address row takes the adapter's address.
  const MpRegEntry macText = {Name(u"MacAddr"), MP_REG_MAC_TEXT, 0, 6, 0, 0, 0, nullptr, nullptr};
  NDIS_HANDLE configuration = nullptr;
  ASSERT_EQ(MpOpenConfiguration(handle_, &configuration), NDIS_STATUS_SUCCESS);
  MpReadRegistryTable(configuration, readBack, &macText, 1);
  NdisCloseConfiguration(configuration);
  EXPECT_EQ(std::memcmp(readBack, record.address, 6), 0);
}

TEST_F(ConfigTest, WriterTakesStringFieldsAsTheReaderLeavesThem) {
  struct Record {
    char country[4];
    char version[20];
    char brim[4];  // filled to the last byte: only what the reader would have stored is written
  } record = {{'U', 'S', 'A', 0}, "10.0.19041.1", {'A', 'B', 'C', 'D'}};
  const MpRegEntry entries[] = {
      {Name(u"CountryName"), MP_REG_STRING, offsetof(Record, country), 4, 0, 0, 0, nullptr, nullptr},
      {Name(u"VkHwVersion"), MP_REG_STRING, offsetof(Record, version), 20, 0, 0, 0, nullptr, nullptr},
      {Name(u"Brim"), MP_REG_STRING, offsetof(Record, brim), 4, 0, 0, 0, nullptr, nullptr},
  };
  // The same table serves for writing and then for reading, so offsets and sizes agree and a
  // difference can only come from the conversion.
  MpSaveRegistryValue(handle_, &record, entries, 3);

  Record back = {};
  NDIS_HANDLE configuration = nullptr;
  ASSERT_EQ(MpOpenConfiguration(handle_, &configuration), NDIS_STATUS_SUCCESS);
  MpReadRegistryTable(configuration, &back, entries, 3);
  NdisCloseConfiguration(configuration);
  EXPECT_STREQ(back.country, "USA");
  EXPECT_STREQ(back.version, "10.0.19041.1");
  // The source field has no terminator in its four bytes. The writer must stop at three
  // characters; going on to look for a terminator would run past the field.
  EXPECT_STREQ(back.brim, "ABC");
}

TEST_F(ConfigTest, WrittenIntegerReadsBack) {
  // 2 is chosen because it differs from the default 3, so a write that never arrived would be
  // noticed.
  MpWriteRegistryDWord(handle_, u"attachRetryCnt", 2);
  EXPECT_EQ(Read().Group0.attachRetryCnt, 2u);
  // The open fails on the null handle before the record or the table is needed, so null pointers
  // with a count of 0 are fine here.
  MpSaveRegistryValue(nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Unable to Open Configuration. Will not save values\n"));
}

// ----- Test values ---------------------------------------------------------------------------------------------

TEST_F(ConfigTest, TestValuesComeFromTheFixedKeyAndOnePresentValueClearsTheAbsentWord) {
  ADAPTER adapter;
  // Only the handle and the test configuration are set up on this adapter. The zero fill also
  // makes TestValuesAbsent start at 0, so the 1 expected below must come from the reader.
  std::memset(&adapter, 0, sizeof(adapter));
  adapter.MiniportAdapterHandle = handle_;
  ASSERT_EQ(Mp11AllocatTestConfiguration(&adapter), NDIS_STATUS_SUCCESS);
  MpTestConfiguration* test = MpGetTestConfiguration(&adapter);
  std::memset(test, 0xEE, sizeof(*test));
  MpReadTestRegConfiguration(&adapter);
  EXPECT_EQ(adapter.TestValuesAbsent, 1u);
  // Compared as one block from the start of the record, so this list follows the order of its
  // ULONG fields. The third is the only one with a default other than 0.
  const ULONG defaults[9] = {0, 0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(test, defaults, sizeof(defaults)), 0) << "every value takes its default";
  EXPECT_TRUE(vk::kernel::DebugOutputContains("/*** MpReadTestRegConfiguration start ***/ \n"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains(
      "MpReadTestRegConfiguration: Unable to read entry fixedRate from registry. Reverting to default value: 0 \n"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("/*** MpReadTestRegConfiguration end ***/ \n"));

  // One value outside its range still counts as present: the word is cleared, the value takes its default.
  vk::kernel::RegistrySetDword(kTestKey, u"nss", 5);  // outside 0..2
  // The same adapter is read again: the word set to 1 by the first pass has to be cleared, not
  // just left unset.
  MpReadTestRegConfiguration(&adapter);
  EXPECT_EQ(adapter.TestValuesAbsent, 0u);
  EXPECT_EQ(test->nss, 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("MpReadTestRegConfiguration: Read entry nss from registry with 5 \n"));
  EXPECT_TRUE(vk::kernel::DebugOutputContains(
      "MpReadTestRegConfiguration: Invalid registry key nss value. Reverting to default value: 0 \n"));

  vk::kernel::RegistrySetDword(kTestKey, u"nss", 2);
  vk::kernel::RegistrySetDword(kTestKey, u"mcs", 7);
  vk::kernel::RegistrySetDword(kTestKey, u"chBandWidth", 3);
  MpReadTestRegConfiguration(&adapter);
  EXPECT_EQ(adapter.TestValuesAbsent, 0u);
  EXPECT_EQ(test->nss, 2u);
  EXPECT_EQ(test->mcs, 7u);
  EXPECT_EQ(test->chBandWidth, 3u);
  // This value is not under the key, so it gets its default although other values were found.
  EXPECT_EQ(test->ldpcEnable, 0u);
  MpFreeMemory(adapter.pTestConfig);
}

// The value must be exactly four bytes long. Eight bytes are not cut and two are not padded; both
// fail.
TEST_F(ConfigTest, RegistryDwordNeedsExactlyFourUsableBytes) {
  ULONG value = 0;
  vk::kernel::RegistrySetDword(kTestKey, u"four", 0x01020304);
  EXPECT_EQ(GetRegistryDWord(kTestKey.c_str(), u"four", &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0x01020304u);
  vk::kernel::RegistrySetBinary(kTestKey, u"eight", {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_FALSE(NT_SUCCESS(GetRegistryDWord(kTestKey.c_str(), u"eight", &value)));
  vk::kernel::RegistrySetBinary(kTestKey, u"two", {1, 2});
  EXPECT_FALSE(NT_SUCCESS(GetRegistryDWord(kTestKey.c_str(), u"two", &value)));
  EXPECT_FALSE(NT_SUCCESS(GetRegistryDWord(u"\\REGISTRY\\Machine\\Nowhere", u"four", &value)));
  // 40000 characters are 80000 bytes, more than the 65535 a UNICODE_STRING length can hold, so the
  // call fails before any registry access.
  std::u16string tooLong(40000, u'k');
  EXPECT_EQ(GetRegistryDWord(tooLong.c_str(), u"four", &value), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(vk::kernel::DebugOutputContains(" GetRegistryDWord fail (0xC000000D) to init string\n"));
  // Checked after one success and four failures: the scratch memory must be given back on each of
  // those paths.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_REGISTRY_SCRATCH_TAG), 0u);
}

// ----- Adapter entry points ------------------------------------------------------------------------------------

TEST_F(ConfigTest, AdapterRecordsAreAllocatedReadAndReachedByGroup) {
  ADAPTER adapter;
  std::memset(&adapter, 0, sizeof(adapter));
  adapter.MiniportAdapterHandle = handle_;
  vk::kernel::RegistrySetDword(kKey, u"roamRssiB", 30);
  ASSERT_EQ(Mp11AllocatStaticConfiguration(&adapter), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Mp11AllocatTestConfiguration(&adapter), NDIS_STATUS_SUCCESS);
  MpReadRegistryConfiguration(&adapter);
  // The returned pointer leads into the adapter's live record, not to a copy. The write to
  // roamRssiB further down relies on that.
  auto* global = (MpConfigGroup0*)MpGetConfigGroup(&adapter, MP_REG_GROUP_GLOBAL);
  auto* fwlog = (MpConfigGroup7*)MpGetConfigGroup(&adapter, MP_REG_GROUP_FW_LOG);
  EXPECT_EQ(global->TargetVersion, 0x05010000u);
  EXPECT_EQ(fwlog->logLevel, 5u);
  EXPECT_EQ(MpGetTestConfiguration(&adapter), adapter.pTestConfig);
  EXPECT_EQ(MpIsDefaultTimingConfig(&adapter), 1u);  // roamRssiB differs from 24
  ((MpConfigGroup2*)MpGetConfigGroup(&adapter, MP_REG_GROUP_ROAMING))->roamRssiB = 24;
  // Only roamRssiB changed between the two calls, so it alone turns the answer from 1 to 0.
  EXPECT_EQ(MpIsDefaultTimingConfig(&adapter), 0u);
  MpFreeMemory(adapter.pStaticConfig);
  MpFreeMemory(adapter.pTestConfig);

  // pStaticConfig still holds the address freed above. A failed allocation must overwrite it with
  // null, or the adapter would keep pointing at released memory.
  vk::kernel::FailPoolAllocations(1);
  EXPECT_EQ(Mp11AllocatStaticConfiguration(&adapter), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(adapter.pStaticConfig, nullptr);
  EXPECT_TRUE(vk::kernel::DebugOutputContains(
      "Mp11AllocatStaticConfiguration: Failed to allocate " + std::to_string(sizeof(MpStaticConfiguration)) +
      " bytes.\n"));
}

TEST_F(ConfigTest, LeHangDetectionComesFromTheDriversParametersKey) {
  ADAPTER adapter;
  std::memset(&adapter, 0, sizeof(adapter));
  // The driver handle is a global shared with other tests, so it is put back as soon as the null
  // case is done.
  const NDIS_HANDLE savedDriver = MpMiniportDriverHandle;
  MpMiniportDriverHandle = nullptr;
  // The return value says whether the key could be read, not what the setting is. Even on failure
  // the setting is given its default of 1.
  EXPECT_EQ(MpReadLeHangDetection(&adapter), 0u) << "no driver handle";
  EXPECT_EQ(adapter.LeHangDetectionRR, 1u);
  MpMiniportDriverHandle = savedDriver;

  const std::u16string driverKey = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\cfgtest";
  vk::kernel::RegistryCreateKey(driverKey);
  ScopedDriverConfiguration driver(driverKey);
  ASSERT_NE(driver.handle(), nullptr);
  // Cleared first, so that the 1 found afterwards was written by this call and is not left from
  // the previous one.
  adapter.LeHangDetectionRR = 0;
  EXPECT_EQ(MpReadLeHangDetection(&adapter), 0u);  // no Parameters subkey
  EXPECT_EQ(adapter.LeHangDetectionRR, 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Unable to read subkey parameters. \n"));

  vk::kernel::RegistryCreateKey(driverKey + u"\\Parameters");
  adapter.LeHangDetectionRR = 0;
  // The key exists but holds no such value. That still counts as a successful read, with the
  // default kept.
  EXPECT_EQ(MpReadLeHangDetection(&adapter), 1u);
  EXPECT_EQ(adapter.LeHangDetectionRR, 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Use default value, LeHangDetectionRR = 1\n"));
  // 0 differs from the default, so it shows that the stored value is really used.
  vk::kernel::RegistrySetDword(driverKey + u"\\Parameters", u"LeHangDetectionRR", 0);
  EXPECT_EQ(MpReadLeHangDetection(&adapter), 1u);
  EXPECT_EQ(adapter.LeHangDetectionRR, 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("read LeHangDetectionRR from registry: 0\n"));
}

}  // namespace
