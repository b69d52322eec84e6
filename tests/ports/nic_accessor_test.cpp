// NIC accessors: answers drawn from a slot of the static operation table (a table of the test's own here), the
// supported-rate snapping, and the radio accessors over a port's vap and its BSS node.
#include <gtest/gtest.h>

#include <cstring>

#include "ports/nic_accessors.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"

namespace {

ULONG g_keyCache;
ULONG KeyCache(cvn_dev*) { return g_keyCache; }
// A cipher slot of the crypto operations' shape that supports CCMP (id 2) alone.
int OnlyCcmp(ieee80211_key*, cipher_buf*, int cipher, int) { return cipher == 2; }

struct NicWithTable {
  PVOID slots[257] = {};
  NIC nic{};
  NicWithTable() { nic.osif_ops = slots; }
};

TEST(NicAccessors, KeyTableSizesFollowTheKeyCacheLessTheFourDefaultKeys) {
  NicWithTable t;
  t.slots[83] = (PVOID)KeyCache;
  const struct {
    ULONG cache, pairwise;
  } cases[] = {{32, 4}, {20, 1}, {16, 0}, {8, 0}, {0, 0}};
  for (const auto& c : cases) {
    g_keyCache = c.cache;
    EXPECT_EQ(Hw11GetKeyMappingTableSize(&t.nic), c.pairwise) << c.cache;
  }
  EXPECT_EQ(Hw11GetDefaultKeyTableSize(&t.nic), 4u);
  // Without the slot there is no key cache at all.
  t.slots[83] = nullptr;
  EXPECT_EQ(Hw11GetKeyMappingTableSize(&t.nic), 0u);
}

ULONG g_registerReads;
// A register reads as its own offset.
ULONG RegisterValue(cvn_dev*, ULONG offset) {
  g_registerReads++;
  return offset;
}

// The register dump walks its blocks inside the caller's buffer whatever the descriptors say: the values follow
// their descriptor, a block that does not fit stops at the end of the buffer, a descriptor of another kind ends the
// walk, and a block of no registers is skipped however often it asks to be repeated.
TEST(NicAccessors, RegisterDumpStaysInsideItsBuffer) {
  NicWithTable t;
  t.slots[181] = (PVOID)RegisterValue;
  struct Request {
    ULONG header[4];
    ULONG empty[6];   // no registers, repeated for ever
    ULONG block[6];   // two registers twice
    ULONG values[4];
    ULONG huge[6];    // more registers than the buffer holds
    ULONG room[2];
  } r{};
  r.header[1] = 0xFFFFFFFFu;
  const ULONG empty[6] = {4, 0x900, 4, 0, 0xFFFFFFFFu, 0};
  const ULONG block[6] = {4, 0x100, 8, 2, 2, 0};
  const ULONG huge[6] = {4, 0x200, 4, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  std::memcpy(r.empty, empty, sizeof(empty));
  std::memcpy(r.block, block, sizeof(block));
  std::memcpy(r.huge, huge, sizeof(huge));
  g_registerReads = 0;
  ULONG written = 0;
  EXPECT_EQ(Hw11ReadRegisterBlocks(&t.nic, (PUCHAR)&r, sizeof(r), &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, (ULONG)sizeof(r));
  const ULONG expected[4] = {0x100, 0x108, 0x100, 0x108};
  EXPECT_EQ(std::memcmp(r.values, expected, sizeof(expected)), 0);
  EXPECT_EQ(r.room[0], 0x200u);
  EXPECT_EQ(r.room[1], 0x204u);
  EXPECT_EQ(g_registerReads, 6u);
  // Another kind ends the walk before its block.
  r.block[0] = 3;
  r.values[0] = 0xAA;
  EXPECT_EQ(Hw11ReadRegisterBlocks(&t.nic, (PUCHAR)&r, sizeof(r), &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.values[0], 0xAAu);
}

// A register range past the mapped window is read up to the window's end (a tool's range of millions of registers
// held the request for minutes): the answer is still the range's last register. A device with no mapped window has
// nothing to walk.
TEST(NicAccessors, ARegisterRangeIsWalkedOnlyInsideTheWindow) {
  NicWithTable t;
  t.slots[181] = (PVOID)RegisterValue;
  NIC_DEV dev{};
  t.nic.sc_osdev = &dev;
  const struct {
    ULONG window, first, last, value, reads;
  } cases[] = {
      {0x1000, 0x100, 0x10C, 0x10C, 4},                // inside: every register
      {0x1000, 0xFF0, 0x00100002, 0x00100000, 4 + 1},   // past the end: the window's rest, then the last asked for
      {0x1000, 0x00800000, 0x00800010, 0x00800010, 1},  // wholly past the end: only the last
      {0x1000, 0x200, 0x100, 0, 0},                     // backwards: nothing
      {0, 0x100, 0x10100, 0x10100, 1},                  // no window: only the last
  };
  for (const auto& c : cases) {
    dev.RegisterLength = c.window;
    g_registerReads = 0;
    SCOPED_TRACE(testing::Message() << std::hex << c.window << ": " << c.first << "-" << c.last);
    EXPECT_EQ(Hw11ReadRegister(&t.nic, c.first, c.last), c.value);
    EXPECT_EQ(g_registerReads, c.reads);
  }
}

TEST(NicAccessors, CipherAnswersAskTheSlotPerCipher) {
  NicWithTable t;
  t.slots[2] = (PVOID)OnlyCcmp;
  EXPECT_TRUE(Hw11CCMPSupported(&t.nic));
  EXPECT_FALSE(Hw11TKIPSupported(&t.nic));
  EXPECT_FALSE(Hw11WEPSupported(&t.nic));
  EXPECT_FALSE(Hw11IhvCipherSupported(&t.nic));
  // Empty slots: nothing is supported and a transmit request is refused rather than calling nothing.
  t.slots[2] = nullptr;
  EXPECT_FALSE(Hw11CCMPSupported(&t.nic));
  EXPECT_EQ(Hw11TxWbuf(&t.nic, nullptr), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Hw11GetDiversitySupport(&t.nic), 2u);
}

TEST(NicAccessors, RatesSnapToTheFirstEntryOfThePeersTableNotBelowThem) {
  constexpr USHORT k40 = 0x2, kSgi20 = 0x20, kSgi40 = 0x40;
  const struct {
    bool ht;
    USHORT htcap;
    ULONG rate, snapped;
  } cases[] = {
      {true, 0, 60000, 65000},          // 20 MHz, long guard interval
      {true, kSgi20, 60000, 65000},     // 20 MHz, short guard interval: 57800 is below
      {true, kSgi20, 57800, 57800},     // an entry itself
      {true, k40, 60000, 81000},        // 40 MHz, long guard interval
      {true, k40 | kSgi40, 60000, 60000},
      {true, k40 | kSgi20, 300000, 324000},  // the 20 MHz short-interval bit does not count at 40 MHz
      {true, 0, 300000, 195000},        // above every entry: the last one
      {true, k40, 500000, 405000},      // the 26-entry table's last entry
      {false, 0, 60000, 54000},
      {false, 0, 7000, 9000},
      {false, 0, 1000, 1000},
      {false, 0, 500, 1000},            // below the first entry: the first one
      {false, 0, 0, 1000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hw11BuildSupportedRates(c.ht, c.htcap, c.rate), c.snapped) << c.ht << "/" << c.htcap << "/" << c.rate;
}

TEST(NicAccessors, FindRateIndexEdges) {
  const ULONG table[] = {10, 20, 30, 40};
  const struct {
    ULONG count, rate, index;
  } cases[] = {{4, 5, 0}, {4, 10, 0}, {4, 11, 1}, {4, 30, 2}, {4, 31, 3}, {4, 40, 3}, {4, 99, 3},
               {2, 5, 0}, {2, 15, 1}, {1, 99, 0}, {0, 5, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Hw11FindRateIndex(c.count, table, c.rate), c.index) << c.count << "/" << c.rate;
}

TEST(NicAccessors, SnprintfReturnsZeroWhenTheTextIsCutShort) {
  char buf[8];
  EXPECT_EQ(MpSnprintf(buf, sizeof(buf), "%s", "1234567"), 7u);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(MpSnprintf(buf, sizeof(buf), "%s", "12345678"), 0u);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(MpSnprintf(buf, 0, "x"), 0u);
}

// The radio accessors of a port's vap ask the radio's node slots about the vap's BSS node.
class NicRadioAccessors : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    port_ = vk::ports_test::AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    ic_ = port_->Vap->iv_ic;
    savedRssi_ = ic_->ic_node_getrssi;
    savedRate_ = ic_->ic_node_getrate;
    ic_->ic_node_getrssi = [](ieee80211_node*, LONG, ULONG flags) -> LONG {
      g_rssiFlags = flags;
      return g_rssi;
    };
    ic_->ic_node_getrate = [](ieee80211_node*, ULONG kind) -> int { return kind == 0 ? (int)g_rate : 0; };
  }
  void TearDown() override {
    ic_->ic_node_getrssi = savedRssi_;
    ic_->ic_node_getrate = savedRate_;
    vk::ports_test::RemovePort(Adapter(), port_);
    OpenedAdapter::TearDown();
  }
  static inline LONG g_rssi;
  static inline ULONG g_rssiFlags;
  static inline ULONG g_rate;
  PMP_PORT port_ = nullptr;
  ieee80211_radio* ic_ = nullptr;
  ieee80211_op_node_getrssi savedRssi_ = nullptr;
  ieee80211_op_node_getrate savedRate_ = nullptr;
};

TEST_F(NicRadioAccessors, AnRssiOfAllOnesIsReportedAsNoneAndTheRateSnapsOnlyWhenAsked) {
  ieee80211_vap* vap = port_->Vap;
  const struct {
    LONG slot, bss, data;
  } rssi[] = {{-1, HW11_RSSI_NONE, HW11_RSSI_NONE}, {40, 40, 40}, {0, 0, 0}};
  for (const auto& r : rssi) {
    g_rssi = r.slot;
    EXPECT_EQ(Hw11GetBssRssi(vap), r.bss);
    EXPECT_EQ(g_rssiFlags, 8u);
    EXPECT_EQ(Hw11GetBssDataRssi(vap), r.data);
    EXPECT_EQ(g_rssiFlags, 1u);
  }
  g_rssi = -1;
  EXPECT_EQ(Hw11GetBssRxRssi(vap), -1);  // the receive RSSI is passed on as it is
  EXPECT_EQ(Hw11GetBssRssi(nullptr), HW11_RSSI_NONE);

  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  ASSERT_NE(bss, nullptr);
  bss->ni_flags |= IEEE80211_NODE_HT;
  bss->ni_htcap = 0;
  ieee80211_free_node(bss);
  g_rate = 60000;
  vap->iv_rate_snap = 0;
  EXPECT_EQ(Hw11GetCurrentTxRate(vap), 60000u);
  vap->iv_rate_snap = 1;
  EXPECT_EQ(Hw11GetCurrentTxRate(vap), 65000u);
}

}  // namespace
