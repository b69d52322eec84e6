// The query handler of the OIDs outside WDI messages on an opened adapter's station port: each row with a short and an
// exact buffer (OID, buffer length, status, bytes written, bytes needed), the walk of the supported-OID list through
// the miniport's OID entry, and the rows that read the vap when the port has none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis/sim_ndis.h"
#include "ports/port.h"
#include "tests/ports/oid_fixture.h"
#include "umac/core/vap_accessors.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

using vk::ports_test::Query;
using OidQuery = vk::ports_test::OidPort;

using Row = vk::ports_test::OidRow;

// Where two rows for an OID differ by one byte they pin its exact limit: 1223 bytes for the
// supported list are refused with a need of 1224, which is 306 four-byte OIDs, and 1224 bytes
// succeed.
TEST_F(OidQuery, EachRowAnswersItsLengthsStatusesAndCounts) {
  // Two statuses stand for a buffer that is too small, and the OID decides which one comes back.
  // With 3 bytes the short retry limit gives INVALID_LENGTH and the RTS threshold gives
  // BUFFER_OVERFLOW, so a row has to state its own.
  constexpr NDIS_STATUS kOk = NDIS_STATUS_SUCCESS, kShort = NDIS_STATUS_INVALID_LENGTH,
                        kOverflow = NDIS_STATUS_BUFFER_OVERFLOW;
  // Columns are label, OID, buffer length, status, bytes written, bytes needed. Needed is 0 on
  // success except for the desired country, which reports 3 in both counts. A need can grow in
  // steps: the domain values ask for 16 when given 4 bytes, and for the full 64 when given 20.
  const Row rows[] = {
      {"supported list short", 0x00010101, 1223, kShort, 0, 1224},
      {"supported list exact", 0x00010101, 1224, kOk, 1224, 0},
      {"hardware status", 0x00010102, 4, kOk, 4, 0},
      {"media supported short", 0x00010103, 3, kShort, 0, 4},
      {"media in use", 0x00010104, 4, kOk, 4, 0},
      {"maximum lookahead", 0x00010105, 4, kOk, 4, 0},
      {"maximum frame size", 0x00010106, 4, kOk, 4, 0},
      {"link speed", 0x00010107, 4, kOk, 4, 0},
      {"transmit buffer space", 0x00010108, 4, kOk, 4, 0},
      {"receive buffer space", 0x00010109, 4, kOk, 4, 0},
      {"transmit block size", 0x0001010A, 8, kOk, 4, 0},
      {"vendor id", 0x0001010C, 4, kOk, 4, 0},
      {"vendor description short", 0x0001010D, 4, kShort, 0, 8},
      {"vendor description exact", 0x0001010D, 8, kOk, 8, 0},
      {"driver version", 0x00010110, 2, kOk, 2, 0},
      {"driver version short", 0x00010110, 1, kShort, 0, 2},
      {"MAC options", 0x00010113, 4, kOk, 4, 0},
      {"vendor driver version", 0x00010116, 4, kOk, 4, 0},
      {"supported GUIDs refused", 0x00010117, 64, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
      {"physical medium", 0x00010202, 4, kOk, 4, 0},
      {"link state short", 0x00010207, 39, kOverflow, 0, 40},
      {"link state exact", 0x00010207, 40, kOk, 40, 0},
      {"transmits", 0x00020101, 4, kOk, 4, 0},
      {"receive errors", 0x00020104, 4, kOk, 4, 0},
      {"receive no buffer", 0x00020105, 4, kOk, 4, 0},
      {"statistics unanswered", 0x00020106, 64, NDIS_STATUS_INVALID_OID, 0, 0},
      {"packet filter unanswered", 0x0001010E, 64, NDIS_STATUS_INVALID_OID, 0, 0},
      {"802.3 permanent address short", 0x01010101, 5, kShort, 0, 6},
      {"802.3 current address", 0x01010102, 6, kOk, 6, 0},
      {"maximum list size", 0x0D010705, 4, kOk, 4, 0},
      {"NIC power state empty", 0x0D010311, 0, kOverflow, 0, 1},
      {"NIC power state", 0x0D010311, 1, kOk, 1, 0},
      {"station id short", 0x0D010314, 5, kShort, 0, 6},
      {"station id", 0x0D010314, 6, kOk, 6, 0},
      {"RTS threshold short", 0x0D01031F, 3, kOverflow, 0, 4},
      {"RTS threshold", 0x0D01031F, 4, kOk, 4, 0},
      {"short retry limit short", 0x0D010320, 3, kShort, 0, 4},
      {"long retry limit", 0x0D010321, 4, kOk, 4, 0},
      {"fragmentation threshold short", 0x0D010322, 3, kOverflow, 0, 4},
      {"fragmentation threshold", 0x0D010322, 4, kOk, 4, 0},
      {"receive lifetime short", 0x0D010324, 2, kShort, 0, 4},
      {"receive lifetime", 0x0D010324, 4, kOk, 4, 0},
      {"PHY types short", 0x0D010326, 7, kShort, 0, 8},
      {"regulatory domain short", 0x0D010327, 3, kOverflow, 0, 4},
      {"regulatory domain", 0xFF000022, 4, kOk, 4, 0},
      {"domain values, no header", 0x0D01033D, 4, kOverflow, 0, 16},
      {"domain values, no entries", 0x0D01033D, 20, kOverflow, 0, 64},
      {"domain values", 0x0D01033D, 64, kOk, 64, 0},
      {"multi-domain enabled empty", 0x0D01034B, 0, kOverflow, 0, 1},
      {"country string short", 0x0D01034C, 2, kOverflow, 0, 3},
      {"extension without the marker", 0x0D01035C, 16, kOk, 0, 0},
      {"unreachable threshold short", 0x0E010194, 3, kOverflow, 0, 4},
      {"supported countries short", 0x0E010198, 11, kOverflow, 0, 12},
      {"supported countries", 0x0E010198, 12, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
      {"desired country short", 0x0E010199, 2, kOverflow, 0, 3},
      {"desired country", 0x0E010199, 3, kOk, 3, 3},
      {"multi-domain capability refused", 0x0D01034D, 8, NDIS_STATUS_NOT_SUPPORTED, 0, 0},
      {"PnP capabilities accepted empty", 0xFD010100, 16, kOk, 0, 0},
      {"CCA mode accepted empty", 0x0D010337, 16, kOk, 0, 0},
      {"unknown standard OID", 0x00010999, 64, NDIS_STATUS_INVALID_OID, 0, 0},
  };
  // All rows share one port and run in table order. The helper uses EXPECT checks, so a mismatch
  // is reported under its label and the later rows still run.
  vk::ports_test::ExpectQueryRows(port_, rows);
}

TEST_F(OidQuery, ValuesOfTheAnswers) {
  // Eight bytes hold the seven letters and one terminating zero, so the comparison also proves the
  // string is terminated.
  Query vendor(0x0001010D, 8);
  ASSERT_EQ(MpQueryInformation(port_, &vendor.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(vendor.buffer.data(), "Corvane\0", 8), 0);

  Query version(0x00010110, 2);
  ASSERT_EQ(MpQueryInformation(port_, &version.request), NDIS_STATUS_SUCCESS);
  // The answer is two bytes, but U32 reads four and picks up two 0xEE guard bytes, hence the mask.
  // The high byte is the NDIS major version and the low byte the minor: 0x061E is 6.30, 0x0614 is
  // 6.20.
  EXPECT_EQ(version.U32() & 0xFFFF, NdisGetVersion() >= 0x6001E ? 0x061Eu : 0x0614u);

  // The buffer starts as 0xEE bytes, so reading 0 shows that the handler stored a zero and did not
  // merely return success.
  Query noBuffer(0x00020105, 4);
  ASSERT_EQ(MpQueryInformation(port_, &noBuffer.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(noBuffer.U32(), 0u);

  Query space(0x00010108, 4);
  ASSERT_EQ(MpQueryInformation(port_, &space.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(space.U32(), Adapter()->TransmitBuffers * 2342u);

  // This address is compared with the vap's, the next one with the port's CurrentMacAddress: the
  // two OIDs are checked against separate sources.
  Query station(0x0D010314, 6);
  ASSERT_EQ(MpQueryInformation(port_, &station.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(station.buffer.data(), wlan_vap_get_macaddr(port_->Vap), 6), 0);

  Query current(0x0D01031E, 6);
  ASSERT_EQ(MpQueryInformation(port_, &current.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(current.buffer.data(), port_->CurrentMacAddress, 6), 0);

  Query domains(0x0D01033D, 64);
  ASSERT_EQ(MpQueryInformation(port_, &domains.request), NDIS_STATUS_SUCCESS);
  // Two counts, both 7, then seven pairs of index and domain value: 8 + 7 x 8 = 64 bytes, the need
  // the row table expects.
  const ULONG expected[] = {7, 7, 0, 0x00, 1, 0x10, 2, 0x20, 3, 0x30, 4, 0x31, 5, 0x32, 6, 0x40};
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(domains.U32(i * 4), expected[i]) << i;

  // Bytes 0 and 1 are the object header's type and revision; the connect state follows at 4 and
  // the duplex state at 8.
  Query link(0x00010207, 40);
  ASSERT_EQ(MpQueryInformation(port_, &link.request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(link.buffer[0], 0x80);
  EXPECT_EQ(link.buffer[1], 1);
  EXPECT_EQ(link.U32(4), 1u);  // connected
  EXPECT_EQ(link.U32(8), 2u);  // full duplex

  // Room for one PHY of several: the first PHY, both counts, and an overflow.
  ASSERT_GT(Adapter()->NumPhyTypes, 1u);
  // 12 bytes are two 4-byte counts and one PHY. Unlike the short rows of the table, this overflow
  // still writes a usable part: the first count says how many entries fit, the second how many
  // exist. With 5 PHYs the need would be (5 + 2) x 4 = 28.
  Query phys(0x0D010326, 12);
  EXPECT_EQ(MpQueryInformation(port_, &phys.request), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(phys.U32(0), 1u);
  EXPECT_EQ(phys.U32(4), Adapter()->NumPhyTypes);
  EXPECT_EQ(phys.U32(8), Adapter()->PhyType[0]);
  EXPECT_EQ(phys.Written(), 12u);
  EXPECT_EQ(phys.Needed(), (Adapter()->NumPhyTypes + 2) * 4);

  // The OID is replaced before the request is sent, so the handler sees 0x0E010198. It fills in
  // the object header before it refuses, so NOT_SUPPORTED does not mean an untouched buffer.
  Query supported(0x0D010198, 12);
  supported.request.DATA.QUERY_INFORMATION.Oid = 0x0E010198;
  EXPECT_EQ(MpQueryInformation(port_, &supported.request), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(supported.buffer[0], 0x80);
  EXPECT_EQ(supported.buffer[2], 16);
}

// The port lives on the stack with just its adapter and type set, so a handler that needs the vap
// must check for it before use.
TEST_F(OidQuery, RowsThatReadTheVapRefuseAPortWithout) {
  MP_PORT bare{};
  bare.Adapter = Adapter();
  bare.PortType = EXTAP_PORT;
  const Row rows[] = {
      {"station id", 0x0D010314, 6, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"RTS threshold", 0x0D01031F, 4, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"fragmentation threshold", 0x0D010322, 4, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"multi-domain enabled", 0x0D01034B, 1, NDIS_STATUS_INVALID_DEVICE_STATE, 0, 0},
      {"link speed answers 0", 0x00010107, 4, NDIS_STATUS_SUCCESS, 4, 0},
  };
  for (const Row& r : rows) {
    Query q(r.oid, r.length);
    EXPECT_EQ(MpQueryInformation(&bare, &q.request), r.status) << r.what;
    EXPECT_EQ(q.Written(), r.written) << r.what;
  }
  // Link state still succeeds without a vap and reports 300 Mbit/s both ways. The two speeds are
  // 8-byte fields at offsets 16 and 24, behind the header, the two states and padding.
  Query link(0x00010207, 40);
  ASSERT_EQ(MpQueryInformation(&bare, &link.request), NDIS_STATUS_SUCCESS);
  ULONGLONG tx, rx;
  std::memcpy(&tx, link.buffer.data() + 16, 8);
  std::memcpy(&rx, link.buffer.data() + 24, 8);
  EXPECT_EQ(tx, 300000000ull);
  EXPECT_EQ(rx, 300000000ull);
}

// The private values fill indexes 0 to 118. The list has 306 entries but 303 distinct values, so
// removing the repeats would change both its length and this count.
TEST_F(OidQuery, TheSupportedListHoldsItsOrderAndDuplicates) {
  const ULONG* list = MpSupportedOidList();
  EXPECT_EQ(list[0], 0xFF500012u);
  EXPECT_EQ(list[118], 0xFF000100u);
  EXPECT_EQ(list[119], 0x00010101u);  // the name table starts behind the private values
  std::set<ULONG> distinct(list, list + MP_SUPPORTED_OID_COUNT);
  EXPECT_EQ(distinct.size(), 303u);
  // Gives the index of the first occurrence, or the list's length when the OID is absent, so two
  // missing OIDs cannot pass as neighbours.
  auto at = [&](ULONG oid) { return std::find(list, list + MP_SUPPORTED_OID_COUNT, oid) - list; };
  EXPECT_EQ(at(0x0E040204), at(0x0E040101) + 1);  // between create and delete MAC
  EXPECT_EQ(at(0x0E040102), at(0x0E040204) + 1);
  EXPECT_EQ(at(0x0E050110), at(0x0E060107) + 1);  // the dialog token behind the group-join parameters
  EXPECT_EQ(at(0x0E05010E), at(0x0E050110) + 1);
  EXPECT_EQ(list[MP_SUPPORTED_OID_COUNT - 1], 0xFFA31013u);
}

// Every listed OID asked through the miniport's OID entry with a short, an exact and a large buffer: no answer is
// written past the buffer, a refusal for length names what it needs, and an answer that fits once still fits in a
// larger buffer with the same count.
TEST_F(OidQuery, EveryListedOidIsAskedWithShortExactAndLargeBuffers) {
  // Requests go through the registered miniport entry, not straight to MpQueryInformation as in
  // the tests above.
  auto reg = vk::ndis::CurrentRegistration();
  auto entry = reg->miniport.OidRequestHandler;
  const ULONG* list = MpSupportedOidList();
  size_t answered = 0;
  // Asking can change state: the first entry, 0xFF500012, also sets the port's BssListSuppressed.
  for (ULONG i = 0; i < MP_SUPPORTED_OID_COUNT; i++) {
    ULONG oid = list[i];
    Query large(oid, 2048);
    NDIS_STATUS s = entry(peer_.AdapterContext(), &large.request);
    // The request and its buffer die with this iteration, so a pended request would outlive them;
    // the test stops here instead.
    ASSERT_NE(s, NDIS_STATUS_PENDING) << std::hex << oid;
    EXPECT_TRUE(large.TailIntact(2048)) << std::hex << oid;
    // Skipping empty answers also keeps size - 1 below from wrapping around at 0.
    if (s != NDIS_STATUS_SUCCESS || large.Written() == 0) continue;
    answered++;
    ULONG size = large.Written();
    Query exact(oid, size);
    EXPECT_EQ(entry(peer_.AdapterContext(), &exact.request), NDIS_STATUS_SUCCESS) << std::hex << oid;
    EXPECT_EQ(exact.Written(), size) << std::hex << oid;
    EXPECT_TRUE(exact.TailIntact(size)) << std::hex << oid;
    Query shorter(oid, size - 1);
    NDIS_STATUS ss = entry(peer_.AdapterContext(), &shorter.request);
    EXPECT_TRUE(shorter.TailIntact(size - 1)) << std::hex << oid;
    // Success with one byte less is accepted, with the tail checked all the same; a refusal must
    // be one of the two length statuses and name at least the full size.
    if (ss != NDIS_STATUS_SUCCESS) {
      EXPECT_TRUE(ss == NDIS_STATUS_INVALID_LENGTH || ss == NDIS_STATUS_BUFFER_OVERFLOW) << std::hex << oid;
      EXPECT_GE(shorter.Needed(), size) << std::hex << oid;
    }
  }
  // Without this floor the loop would pass even if every OID were refused or answered with
  // nothing.
  EXPECT_GE(answered, 20u);
}

}  // namespace
