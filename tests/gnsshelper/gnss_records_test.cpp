// Records of the GNSS helper service: scan report and channel table, status replies, cell records, registration
// states, the emergency rule and request parsing.
#include <gtest/gtest.h>

#include <vector>

#include "gnsshelper/gnss_records.h"

namespace {

using namespace gnss;

// Checks the fixed-layout records byte by byte, without a driver or a running service. Builders
// write into a caller's buffer and the tests read fields back at literal offsets, so moving a
// field breaks them even if builder and parser still agree. The parsing tests go the other way,
// filling raw buffers and shortening the stated length until the input is refused.
DWORD U32(const UCHAR* p) { return Rd32(p); }

TEST(GnssRecords, FrequencyToChannel) {
  // In the 2.4 GHz band the channel is (MHz - 2407) / 5, so 2437 gives 6, with 2484 as the
  // exception for 14. In the 5 GHz band it is (MHz - 5000) / 5, so 5180 gives 36. Frequencies
  // between or outside the listed channels give 0.
  struct {
    DWORD mhz, channel;
  } cases[] = {{2412, 1},   {2437, 6},   {2472, 13},  {2484, 14},  {2413, 0},   {2477, 0},  {5170, 34},
               {5180, 36},  {5240, 48},  {5250, 0},   {5260, 52},  {5320, 64},  {5340, 0},  {5500, 100},
               {5700, 140}, {5720, 0},   {5745, 149}, {5785, 157}, {5825, 165}, {5845, 0},  {5955, 0},
               {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(FrequencyToChannel(c.mhz), c.channel) << c.mhz;
}

std::vector<uint8_t> BssList(DWORD n, std::vector<WLAN_BSS_ENTRY>* keep = nullptr) {
  // The list structure already contains one entry, so an empty list still needs room for one.
  size_t size = offsetof(WLAN_BSS_LIST, wlanBssEntries) + std::max<DWORD>(n, 1) * sizeof(WLAN_BSS_ENTRY);
  std::vector<uint8_t> b(size, 0);
  auto* l = reinterpret_cast<WLAN_BSS_LIST*>(b.data());
  l->dwTotalSize = (DWORD)size;
  l->dwNumberOfItems = n;
  for (DWORD i = 0; i < n; i++) {
    WLAN_BSS_ENTRY& e = l->wlanBssEntries[i];
    e.dot11Bssid[0] = 0x02;
    // The last address byte carries the index, which lets a test tell entries apart.
    e.dot11Bssid[5] = (UCHAR)i;
    e.dot11BssType = i == 1 ? dot11_BSS_type_independent : dot11_BSS_type_infrastructure;
    e.lRssi = -40 - (LONG)i;
    // Frequencies here are in kHz, while the report holds MHz: 2484000 becomes 2484.
    e.ulChCenterFrequency = i == 0 ? 2484000 : 5785000;
    e.ullHostTimestamp = 0x1122334455667788ULL + i;
  }
  return b;
}

TEST(GnssRecords, ScanReportTakesFiftyEntriesInOrder) {
  auto list = BssList(60);
  // Filled with 0xEE so that a byte the builder leaves unwritten cannot pass as zero.
  std::vector<UCHAR> out(kScanReportSize, 0xEE);
  ASSERT_EQ(BuildScanReport(out.data(), reinterpret_cast<WLAN_BSS_LIST*>(list.data())), 50u);
  // A 16-byte header and 50 entries of 80 bytes make 4016.
  EXPECT_EQ(U32(&out[0]), 4016u);
  EXPECT_EQ(U32(&out[4]), 2u);
  EXPECT_EQ(U32(&out[8]), 0u);
  EXPECT_EQ(U32(&out[12]), 50u);
  const UCHAR* e0 = &out[16];
  EXPECT_EQ(U32(e0), 1u);
  EXPECT_EQ(e0[4], 0x02);
  SHORT rssi;
  std::memcpy(&rssi, e0 + 42, 2);
  EXPECT_EQ(rssi, -40);
  USHORT ch;
  std::memcpy(&ch, e0 + 44, 2);
  EXPECT_EQ(ch, 14);
  EXPECT_EQ(U32(e0 + 48), 2484u);
  ULONGLONG ts;
  std::memcpy(&ts, e0 + 72, 8);
  EXPECT_EQ(ts, 0x1122334455667788ULL);
  const UCHAR* e1 = &out[16 + 80];
  EXPECT_EQ(U32(e1), 2u);  // not an infrastructure BSS
  std::memcpy(&ch, e1 + 44, 2);
  EXPECT_EQ(ch, 157);
  const UCHAR* last = &out[16 + 49 * 80];
  // The address starts at offset 4 of an entry, so byte 9 is its last and holds index 49.
  EXPECT_EQ(last[9], 49);
  // A BSS type the enumeration does not name is taken as it came: not an infrastructure BSS.
  DWORD unnamed = 256;
  std::memcpy(&reinterpret_cast<WLAN_BSS_LIST*>(list.data())->wlanBssEntries[2].dot11BssType, &unnamed, 4);
  ASSERT_EQ(BuildScanReport(out.data(), reinterpret_cast<WLAN_BSS_LIST*>(list.data())), 50u);
  EXPECT_EQ(U32(&out[16 + 2 * 80]), 2u);
  // Everything outside the listed fields is zero.
  for (int off : {10, 20, 40, 46, 52, 64}) EXPECT_EQ(e0[off], 0) << off;
}

TEST(GnssRecords, StatusReplyLayouts) {
  Request r1{};
  r1.type = 1;
  r1.tag = 0x77;
  const WCHAR desc[] = u"LTE data";
  UCHAR out[kStatusReplySize];
  BuildStatusReply(out, r1, 1, ReplyConnection{0x1122334455ULL, MapConnectionKind(1), 1, desc});
  // The total of 176 is 16 bytes plus the 160 announced in the fifth word. Type, result and tag
  // are the third, fourth and last words.
  const DWORD head1[] = {176, 2, 1, 1, 160, 2, 1, 0x77};
  for (int i = 0; i < 8; i++) EXPECT_EQ(U32(out + 4 * i), head1[i]) << i;
  ULONG64 h;
  std::memcpy(&h, out + 32, 8);
  EXPECT_EQ(h, 0x1122334455ULL);
  EXPECT_EQ(U32(out + 40), 2u);
  EXPECT_EQ(U32(out + 44), 1u);
  EXPECT_EQ(out[48], 'L');
  EXPECT_EQ(out[50], 'T');

  Request r2{};
  r2.type = 2;
  r2.tag = 0x55;
  // The buffer still holds the first reply and a connection is passed in, yet everything from
  // offset 32 on must be zero for type 2.
  BuildStatusReply(out, r2, 0, ReplyConnection{0x99, 3, 1, desc});
  const DWORD head2[] = {176, 2, 2, 0, 16, 2, 0, 0x55};
  for (int i = 0; i < 8; i++) EXPECT_EQ(U32(out + 4 * i), head2[i]) << i;
  for (DWORD i = 32; i < kStatusReplySize; i++) ASSERT_EQ(out[i], 0) << i;

  EXPECT_EQ(MapConnectionKind(0), 1u);
  EXPECT_EQ(MapConnectionKind(2), 3u);
  // Kinds 0, 1 and 2 map to 1, 2 and 3; an unknown kind such as 9 falls back to 1.
  EXPECT_EQ(MapConnectionKind(9), 1u);
}

TEST(GnssRecords, CellRecordsAndNoCell) {
  UCHAR out[kCellRecordSize];
  BuildCellRecord(out, NoCellValues());
  EXPECT_EQ(U32(out + 16), 0u);
  EXPECT_EQ(U32(out + 24), 0xFFFFFFFFu);
  EXPECT_EQ(U32(out + 28), 0xFFFFFFFFu);
  EXPECT_EQ(out[32], 0);
  CellValues a{1, 2, 3, 4, 1}, b = a;
  EXPECT_TRUE(SameCell(a, b));
  // The cell numbers stay equal, so the registered flag alone makes the cells differ.
  b.registered = 0;
  EXPECT_FALSE(SameCell(a, b));
}

TEST(GnssRecords, RegistrationStates) {
  // With system 4, statuses 1, 2 and 5 give states 2, 3 and 4; status 1 with system 0 gives 1.
  // Other pairs keep the previous state, as the two rows with status 2 and system 0 show: 0 stays
  // 0 and 4 stays 4.
  struct {
    DWORD status, system, previous, state;
  } cases[] = {{1, 0, 3, 1}, {1, 4, 0, 2}, {2, 4, 0, 3}, {5, 4, 0, 4},
               {3, 4, 2, 2}, {2, 0, 0, 0}, {2, 0, 4, 4}, {1, 1, 0, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(RegistrationState(Registration{c.status, c.system}, c.previous), c.state)
        << c.status << "/" << c.system;
}

TEST(GnssRecords, EmergencyRuleNeedsTheWholeRecord) {
  std::vector<UCHAR> rec(kEmergencyRecordSize, 0);
  Wr32(&rec[4], (1u << 11) | (1u << 3));
  Wr32(&rec[1604], 2);
  DWORD flag = 0;
  for (DWORD v : {2u, 4u}) {
    // Cleared on each pass, so the value 4 has to set the flag itself.
    flag = 0;
    Wr32(&rec[20], v);
    ASSERT_TRUE(ApplyEmergencyRecord(rec.data(), (DWORD)rec.size(), &flag));
    EXPECT_EQ(flag, 1u);
  }
  // The flag is still 1 from the loop, so this shows that 5 clears it.
  Wr32(&rec[20], 5);
  ASSERT_TRUE(ApplyEmergencyRecord(rec.data(), (DWORD)rec.size(), &flag));
  EXPECT_EQ(flag, 0u);
  Wr32(&rec[20], 2);
  Wr32(&rec[1604], 0);  // flags bit 1 clear: not decisive
  ASSERT_TRUE(ApplyEmergencyRecord(rec.data(), (DWORD)rec.size(), &flag));
  EXPECT_EQ(flag, 0u);
  Wr32(&rec[1604], 2);
  // The contents would set the flag, but one missing byte refuses the record and leaves the flag
  // alone.
  EXPECT_FALSE(ApplyEmergencyRecord(rec.data(), kEmergencyRecordSize - 1, &flag));
  EXPECT_EQ(flag, 0u);
}

TEST(GnssRecords, RequestsAreReadOnlyAsFarAsDelivered) {
  std::vector<UCHAR> req(kRequestSize, 0);
  Wr32(&req[8], 1);
  Wr32(&req[28], 9);
  Wr32(&req[552], 2);
  for (int i = 0; i < 64; i++) {  // a name without a terminator inside its 64 characters
    req[32 + 2 * i] = 'a';
  }
  Request r;
  ASSERT_TRUE(ParseRequest(req.data(), kRequestSize, &r));
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(r.tag, 9u);
  EXPECT_EQ(r.name[63], u'a');
  // The parser adds the terminator behind the 64 characters, so the name needs room for 65.
  EXPECT_EQ(r.name[64], 0);
  // For type 1 the kind at 552 ends at 556, so 555 bytes cut it short.
  EXPECT_FALSE(ParseRequest(req.data(), 555, &r));
  Wr32(&req[8], 2);
  // Type 2 has its kind at 40, so 44 bytes are enough and 43 are not.
  Wr32(&req[40], 2);
  EXPECT_TRUE(ParseRequest(req.data(), 44, &r));
  EXPECT_FALSE(ParseRequest(req.data(), 43, &r));
  // Eleven bytes do not even hold the whole type field, which ends at 12.
  EXPECT_FALSE(ParseRequest(req.data(), 11, &r));
}

}  // namespace
