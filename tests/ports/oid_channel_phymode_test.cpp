// The supported channel and phymode query: the bands the adapter was given, the radio's phymodes and the channels
// the Wi-Fi Direct device may use, each once, in a 120-byte head and 8 bytes per channel.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "tests/ports/oid_fixture.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/channel.h"
#include "wdi/oid_handlers.h"

namespace {

using vk::ports_test::Query;

constexpr ULONG kOid = 0xFFA31020u;
constexpr ULONG kHead = 120;

class ChannelPhymode : public vk::ports_test::StationAndDevicePorts {
 protected:
  struct Answer {
    USHORT bands;
    ULONG allow2g, allow5g;
    USHORT modes;
    ULONG entries;
    std::vector<std::pair<ULONG, UCHAR>> channels;  // frequency, IEEE number
  };
  static Answer Read(const Query& q) {
    Answer a{};
    std::memcpy(&a.bands, q.buffer.data(), 2);
    a.allow2g = q.U32(4);
    a.allow5g = q.U32(8);
    std::memcpy(&a.modes, q.buffer.data() + 12, 2);
    a.entries = q.U32(16);
    for (ULONG i = 0; i < a.entries; i++) a.channels.emplace_back(q.U32(kHead + i * 8), q.buffer[kHead + i * 8 + 4]);
    return a;
  }
  NDIS_STATUS Ask(Query& q) { return MpQueryInformation(station_, &q.request); }
};

TEST_F(ChannelPhymode, TheAnswerFollowsTheBandsAndListsEachUsableChannelOnce) {
  ULONG modes[25] = {};
  ULONG modeCount = 0;
  ASSERT_EQ(wlan_get_supported_phymodes(station_->Scn, modes, &modeCount, 25), STATUS_SUCCESS);
  const struct {
    UCHAR capability;
    USHORT bands;
    ULONG allow2g, allow5g;
  } cases[] = {{0, 2, 1, 1}, {1, 1, 1, 0}, {2, 1, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capability);
    Adapter()->BandCapability = c.capability;
    const ULONG length = kHead + 255 * 8;
    Query q(kOid, length);
    ASSERT_EQ(Ask(q), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(q.TailIntact(length));
    Answer a = Read(q);
    EXPECT_EQ(a.bands, c.bands);
    EXPECT_EQ(a.allow2g, c.allow2g);
    EXPECT_EQ(a.allow5g, c.allow5g);
    EXPECT_EQ(a.modes, modeCount);
    for (ULONG i = 0; i < modeCount; i++) EXPECT_EQ(q.U32(20 + i * 4), modes[i]) << i;
    EXPECT_EQ(q.Written(), (a.entries + 15) * 8);
    std::set<UCHAR> numbers;
    for (auto [freq, ieee] : a.channels) {
      EXPECT_TRUE(numbers.insert(ieee).second) << (int)ieee;  // each channel once
      const bool is2g = freq < 3000;
      EXPECT_TRUE(is2g ? c.allow2g : c.allow5g) << freq;
      EXPECT_EQ(freq, is2g ? (ieee == 14 ? 2484u : 2407u + 5u * ieee) : 5000u + 5u * ieee) << (int)ieee;
    }
    EXPECT_GT(a.entries, 0u);
    // The bytes behind the last entry stay zero.
    for (ULONG i = q.Written(); i < length; i++) ASSERT_EQ(q.buffer[i], 0) << i;
  }
  Adapter()->BandCapability = 0;
}

// A buffer without room for the head is answered with nothing; one without room for every channel is refused with
// the length the whole answer needs, and nothing is written past it.
TEST_F(ChannelPhymode, ShortBuffersAndAMissingDeviceAreRefusedWithoutWritingPastTheBuffer) {
  Query full(kOid, kHead + 255 * 8);
  ASSERT_EQ(Ask(full), NDIS_STATUS_SUCCESS);
  const ULONG needed = full.Written();
  ASSERT_GT(needed, kHead + 8);

  Query head(kOid, kHead - 1);
  EXPECT_EQ(Ask(head), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(head.Written(), 0u);
  EXPECT_TRUE(head.TailIntact(kHead - 1));
  for (ULONG i = 0; i < kHead - 1; i++) ASSERT_EQ(head.buffer[i], 0) << i;

  for (ULONG length : {kHead, needed - 8, needed - 1}) {
    SCOPED_TRACE(length);
    Query tight(kOid, length);
    EXPECT_EQ(Ask(tight), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(tight.Needed(), needed);
    EXPECT_EQ(tight.Written(), 0u);
    EXPECT_TRUE(tight.TailIntact(length));
  }
  Query exact(kOid, needed);
  EXPECT_EQ(Ask(exact), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(exact.Written(), needed);
  EXPECT_TRUE(exact.TailIntact(needed));

  vk::ports_test::RemovePort(Adapter(), device_);
  device_ = nullptr;
  Query none(kOid, kHead + 255 * 8);
  EXPECT_EQ(Ask(none), NDIS_STATUS_RESOURCES);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "MpQuerySupportChannelPhymode: Error: Can't find wfdDevPort"));
}

}  // namespace
