// P2P attribute writers: golden bytes, element splitting at 251 attribute octets, room checks, and the round trip
// through the parser.
#include <cstring>
#include <functional>

#include "p2p_test_support.h"
#include "umac/p2p/p2pbuf.h"

namespace {

using namespace p2ptest;

const uint8_t kAddr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kCountry[3] = {'U', 'S', 0x04};
const uint8_t kPriType[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};

// Returns the octets between the buffer's start and its write position, so a writer that moved the
// position without writing, or the reverse, shows up in the comparison.
Bytes Written(const p2pbuf& b) { return Bytes(b.start, b.pos); }

TEST(P2pBufTest, AttributeGoldenBytes) {
  // Channels of one operating class share an entry: class 81 gets count 2 and channels 1 and 6,
  // class 115 gets count 1 and channel 36. With the 3 country octets the body is 3 + 4 + 3 = 10
  // octets.
  p2p_chan_list cl{};
  p2p_add_chan_to_chan_list(&cl, 81, 1);
  p2p_add_chan_to_chan_list(&cl, 81, 6);
  p2p_add_chan_to_chan_list(&cl, 115, 36);
  p2p_chan_list empty{};
  const uint8_t hashes[18] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
  const uint8_t sec[8] = {0, 1, 0, 0x50, 0xF2, 0x04, 0, 1};
  const uint8_t ssid[9] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'};
  struct Case {
    const char* name;
    std::function<void(p2pbuf*)> write;
    Bytes expect;
  };
  // An attribute is an id, a 16-bit length with the low octet first, and the body that length
  // counts. Byte order inside the bodies varies: the listen timing 0x0102 is expected as 2, 1, but
  // the config methods 0x0188 as 0x01, 0x88. The two Device Info cases differ by the 8-octet type
  // list and the 2-octet name, hence lengths 31 and 21; the type count is written even when no
  // list is given.
  const Case cases[] = {
      {"status", [](p2pbuf* b) { p2pbuf_add_status(b, 7); }, {0, 1, 0, 7}},
      {"capability", [](p2pbuf* b) { p2pbuf_add_capability(b, 0x25, 0x08); }, {2, 2, 0, 0x25, 0x08}},
      {"device id", [](p2pbuf* b) { p2pbuf_add_device_id(b, kAddr); }, {3, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"go intent", [](p2pbuf* b) { p2pbuf_add_go_intent(b, (14 << 1) | 1); }, {4, 1, 0, 29}},
      {"config timeout", [](p2pbuf* b) { p2pbuf_add_config_timeout(b, 10, 20); }, {5, 2, 0, 10, 20}},
      {"listen channel", [](p2pbuf* b) { p2pbuf_add_listen_channel(b, kCountry, 81, 6); },
       {6, 5, 0, 'U', 'S', 4, 81, 6}},
      {"group bssid", [](p2pbuf* b) { p2pbuf_add_group_bssid(b, kAddr); }, {7, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"ext listen timing", [](p2pbuf* b) { p2pbuf_add_ext_listen_timing(b, 0x0102, 0x0304); },
       {8, 4, 0, 2, 1, 4, 3}},
      {"intended address", [](p2pbuf* b) { p2pbuf_add_intended_addr(b, kAddr); },
       {9, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"channel list", [&](p2pbuf* b) { p2pbuf_add_channel_list(b, kCountry, &cl); },
       {11, 10, 0, 'U', 'S', 4, 81, 2, 1, 6, 115, 1, 36}},
      {"channel list without classes", [&](p2pbuf* b) { p2pbuf_add_channel_list(b, kCountry, &empty); },
       {11, 3, 0, 'U', 'S', 4}},
      {"device info", [&](p2pbuf* b) { p2pbuf_add_device_info(b, kAddr, "ab", 2, 0x0188, kPriType, 1, sec); },
       {13, 31, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 1,
        0, 1, 0, 0x50, 0xF2, 0x04, 0, 1, 0x10, 0x11, 0x00, 0x02, 'a', 'b'}},
      {"device info, count without a list, no name",
       [&](p2pbuf* b) { p2pbuf_add_device_info(b, kAddr, nullptr, 0, 0x0188, kPriType, 3, nullptr); },
       {13, 21, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01, 0x88, 0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05, 3,
        0x10, 0x11, 0x00, 0x00}},
      {"group id without ssid", [](p2pbuf* b) { p2pbuf_add_group_id(b, kAddr, nullptr, 0); },
       {15, 6, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"group id", [&](p2pbuf* b) { p2pbuf_add_group_id(b, kAddr, ssid, 9); },
       {15, 15, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'}},
      {"operating channel", [](p2pbuf* b) { p2pbuf_add_operating_channel(b, kCountry, 115, 36); },
       {17, 5, 0, 'U', 'S', 4, 115, 36}},
      {"invitation flags", [](p2pbuf* b) { p2pbuf_add_invitation_flags(b, 1); }, {18, 1, 0, 1}},
      {"service hash", [&](p2pbuf* b) { p2pbuf_add_service_hash_attributes(b, hashes, 3); },
       {21, 18, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}},
      {"session info empty", [](p2pbuf* b) { p2pbuf_add_session_info(b, nullptr, 0); }, {22, 0, 0}},
      {"connection capability", [](p2pbuf* b) { p2pbuf_add_connection_capability(b, 2); }, {23, 1, 0, 2}},
      {"advertisement id", [](p2pbuf* b) { p2pbuf_add_advertisement_id(b, 0x01020304, kAddr); },
       {24, 10, 0, 4, 3, 2, 1, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"session id", [](p2pbuf* b) { p2pbuf_add_session_id(b, 0xA0B0C0D0, kAddr); },
       {26, 10, 0, 0xD0, 0xC0, 0xB0, 0xA0, 2, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"feature capability", [](p2pbuf* b) { p2pbuf_add_feature_capability(b, 0x00000105); }, {27, 4, 0, 5, 1, 0, 0}},
      {"persistent group", [&](p2pbuf* b) { p2pbuf_add_persistent_group_info(b, kAddr, ssid, 2); },
       {28, 8, 0, 2, 0x11, 0x22, 0x33, 0x44, 0x55, 'D', 'I'}},
      {"public action header", [](p2pbuf* b) { p2pbuf_add_public_action_hdr(b, 1, 0x42); },
       {4, 9, 0x50, 0x6F, 0x9A, 9, 1, 0x42}},
      {"advertised service with one descriptor",
       [](p2pbuf* b) {
         // This writer returns the address of the attribute's length field and leaves the length
         // to the caller, because descriptors are appended afterwards.
         uint8_t* len = p2pbuf_add_advertised_service_info_attributes(b);
         uint8_t* end =
             p2pbuf_append_service_descriptor(b, 0x11223344, 0x0100, 3, reinterpret_cast<const uint8_t*>("svc"));
         // The distance from the length field to the end includes the field's own 2 octets, so
         // they come off. Here 4 (id) + 2 (methods) + 1 (name length) + 3 (name) = 10.
         uint16_t n = static_cast<uint16_t>(end - len - 2);
         len[0] = static_cast<uint8_t>(n);
         len[1] = static_cast<uint8_t>(n >> 8);
       },
       {25, 10, 0, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 3, 's', 'v', 'c'}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh buffer, so its expected octets start at offset 0 and an overflow in
    // one case can't carry over into the next.
    uint8_t area[64];
    p2pbuf b;
    p2pbuf_init(&b, area, sizeof(area));
    c.write(&b);
    EXPECT_EQ(Written(b), c.expect) << c.name;
    // The room left has to shrink by exactly what was written, since later writers rely on it: a
    // 4-octet status attribute leaves 60 of 64.
    EXPECT_EQ(b.remaining, sizeof(area) - c.expect.size()) << c.name;
    EXPECT_FALSE(p2pbuf_overflowed(&b)) << c.name;
  }
}

// These writers take a bare pointer and return the end of what they wrote. They can't know how
// much room there is, so the caller must provide enough.
TEST(P2pBufTest, PlainPointerWriters) {
  uint8_t out[80];
  EXPECT_EQ(ieee80211_p2p_add_ie_hdr(out), out + 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{221, 4, 0x50, 0x6F, 0x9A, 9}));
  // The element length counts everything behind the length octet: 4 octets of OUI and type plus
  // the 5-octet capability attribute make 9, and 11 octets in all.
  EXPECT_EQ(ieee80211_p2p_add_capability_ie(out, 0x25, 0x0B), out + 11);
  EXPECT_EQ(Bytes(out, out + 11), (Bytes{221, 9, 0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0x25, 0x0B}));

  p2p_noa_info noa{};
  noa.index = 5;
  // In memory the window sits above a flag in bit 0; on the air the flag moves to bit 7 and the
  // window fills the low bits. So 21 in memory becomes 0x80 | 10. Without descriptors the body is
  // just the index and this octet, and the offset of 1000 has nothing to act on.
  noa.ctwindow_opps = (10 << 1) | 1;
  EXPECT_EQ(ieee80211_p2p_add_noa_attr(out, &noa, 1000), out + 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{12, 2, 0, 5, 0x80 | 10}));

  noa.ctwindow_opps = 0;
  noa.num_descriptors = 1;
  // One descriptor adds 13 octets (count, duration, interval, start time), so the body is 2 + 13 =
  // 15. The offset is added to the start time only: 0xFFFFFF00 + 0x200 gives 0x100, written as 0,
  // 1, 0, 0.
  noa.noa_descriptors[0] = {255, 10000, 102400, 0xFFFFFF00u};
  EXPECT_EQ(ieee80211_p2p_add_noa_attr(out, &noa, 0x200), out + 18);
  EXPECT_EQ(Bytes(out, out + 18), (Bytes{12, 15, 0, 5, 0, 255, 0x10, 0x27, 0, 0, 0x00, 0x90, 0x01, 0, 0x00, 0x01, 0,
                                         0}))
      << "start time plus offset wraps modulo 2^32";
}

// Walks a run of P2P elements and returns their length octets and the reassembled attribute octets.
void Elements(const uint8_t* p, size_t len, std::vector<int>* lengths, Bytes* attrs) {
  // The ASSERT macros need a void function, which is why results go out through pointers. A failed
  // one leaves only this helper, and the calling test carries on with whatever was collected.
  size_t i = 0;
  while (i + 2 <= len) {
    ASSERT_EQ(p[i], 221);
    ASSERT_LE(i + 2 + p[i + 1], len);
    ASSERT_EQ(Bytes(p + i + 2, p + i + 6), (Bytes{0x50, 0x6F, 0x9A, 9}));
    lengths->push_back(p[i + 1]);
    // Attributes start 6 octets into an element, behind id, length, OUI and type. A full element
    // of length 255 therefore contributes 255 - 4 = 251 octets.
    attrs->insert(attrs->end(), p + i + 6, p + i + 2 + p[i + 1]);
    i += 2 + p[i + 1];
  }
  // A stray octet behind the last element ends the loop with i short of len and is caught here.
  ASSERT_EQ(i, len);
}

TEST(P2pBufTest, ElementSplitAt251AttributeOctets) {
  struct Case {
    size_t attr_octets;
    std::vector<int> lengths;
  };
  // Each element holds up to 251 attribute octets and its length is that share plus 4: 252 splits
  // into 251 + 1, giving 255 and 5, and 800 into 3 * 251 + 47, giving a last length of 51. The
  // exact multiples differ: 251 stays a single element, while 502 is expected to end with a third
  // one of length 4 that holds no attribute octets.
  const Case cases[] = {
      {3, {7}}, {251, {255}}, {252, {255, 5}}, {502, {255, 255, 4}}, {503, {255, 255, 5}}, {800, {255, 255, 255, 51}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> area(1200, 0xEE);
    p2pbuf b;
    p2pbuf_init(&b, area.data(), static_cast<int64_t>(area.size()));
    uint8_t* len = p2pbuf_add_ie_hdr(&b);
    // The attribute's own id and length take 3 octets, so the body is that much shorter; the
    // smallest case, 3, has an empty body.
    Bytes data(c.attr_octets - 3);
    // Stepping by 7 modulo 256 makes neighbouring octets differ, so a lost, doubled or shifted
    // octet at a cut is noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    p2pbuf_add_session_info(&b, data.data(), data.size());
    // len points at the element's length octet, and the first attribute octet lies 5 further on,
    // past length, OUI and type. The copy must be taken before the update, which inserts further
    // headers between these octets.
    Bytes expect_attrs(len + 5, b.pos);
    uint32_t total = 0;
    p2pbuf_update_ie_hdr(&b, len, &total);
    std::vector<int> lengths;
    Bytes attrs;
    Elements(area.data(), p2pbuf_len(&b), &lengths, &attrs);
    EXPECT_EQ(lengths, c.lengths) << c.attr_octets;
    EXPECT_EQ(attrs, expect_attrs) << c.attr_octets;
    // The reported total leaves out the first element's id and length octets. For 252 attribute
    // octets the buffer holds 252 + 2 * 6 = 264 and the total is 262.
    EXPECT_EQ(total + 2, p2pbuf_len(&b)) << c.attr_octets;
    EXPECT_EQ(b.remaining, area.size() - p2pbuf_len(&b));
    EXPECT_EQ(area[p2pbuf_len(&b)], 0xEE) << "nothing written behind the elements";
  }
  p2pbuf b;
  uint8_t area[8];
  p2pbuf_init(&b, area, sizeof(area));
  // A null length pointer is what p2pbuf_add_ie_hdr returns when there is no room, so callers may
  // pass it straight on; the update must then leave the position alone.
  p2pbuf_update_ie_hdr(&b, nullptr, nullptr);
  EXPECT_EQ(b.pos, area);
}

TEST(P2pBufTest, WritersRefuseWhatDoesNotFit) {
  uint8_t area[40];
  memset(area, 0xEE, sizeof(area));
  p2pbuf b;
  // The buffer is told of 12 octets although the array has 40. One device id takes 9, the second
  // no longer fits the remaining 3, and the octet checked behind the first still lies inside the
  // array.
  p2pbuf_init(&b, area, 12);
  EXPECT_EQ(p2pbuf_add_device_id(&b, kAddr), 0);
  EXPECT_EQ(p2pbuf_add_device_id(&b, kAddr), -1);
  EXPECT_TRUE(p2pbuf_overflowed(&b));
  EXPECT_EQ(p2pbuf_len(&b), 9u);
  EXPECT_EQ(area[9], 0xEE);
  EXPECT_EQ(p2pbuf_add_status(&b, 0), -1) << "an overflowed buffer stays refused";

  struct Case {
    const char* name;
    std::function<int(p2pbuf*)> write;
  };
  // Static storage lets the lambdas below use these arrays without capturing them.
  static const char kName[40] = "0123456789012345678901234567890123456";
  static const uint8_t kSsid[40] = {};
  static const uint8_t kSec[8 * 255] = {};
  const Case cases[] = {
      {"33-octet device name", [](p2pbuf* x) {
         // With a 33-octet name the attribute would take 57 octets and fit the room of 200, so it
         // is the limit on the name length that must refuse it. The two 33-octet SSID cases work
         // the same way.
         return p2pbuf_add_device_info(x, kAddr, kName, 33, 0, kPriType, 0, nullptr);
       }},
      {"255 secondary types", [](p2pbuf* x) {
         return p2pbuf_add_device_info(x, kAddr, "n", 1, 0, kPriType, 255, kSec);
       }},
      {"33-octet group ssid", [](p2pbuf* x) { return p2pbuf_add_group_id(x, kAddr, kSsid, 33); }},
      {"33-octet persistent ssid", [](p2pbuf* x) { return p2pbuf_add_persistent_group_info(x, kAddr, kSsid, 33); }},
      {"session info longer than the room", [](p2pbuf* x) { return p2pbuf_add_session_info(x, kSec, 1000); }},
      {"session info beyond 16 bits", [](p2pbuf* x) { return p2pbuf_add_session_info(x, kSec, 70000); }},
      {"many service hashes", [](p2pbuf* x) { return p2pbuf_add_service_hash_attributes(x, kSec, 300); }},
      {"descriptor", [](p2pbuf* x) {
         // This writer reports failure with a null pointer, mapped here to the -1 of the others.
         // The descriptor would need 4 + 2 + 1 + 250 = 257 octets.
         return p2pbuf_append_service_descriptor(x, 1, 1, 250, kSec) == nullptr ? -1 : 0;
       }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> big(1024, 0xEE);
    p2pbuf x;
    p2pbuf_init(&x, big.data(), 200);
    EXPECT_EQ(c.write(&x), -1) << c.name;
    // A refusal is all or nothing: neither id nor length may be left behind, or a reader would
    // meet a truncated attribute.
    EXPECT_EQ(p2pbuf_len(&x), 0u) << c.name;
    EXPECT_TRUE(p2pbuf_overflowed(&x)) << c.name;
    EXPECT_EQ(big[0], 0xEE) << c.name;
  }

  // The split needs 6 octets per extra element behind the attributes.
  std::vector<uint8_t> tight(6 + 300 + 5, 0);
  p2pbuf t;
  p2pbuf_init(&t, tight.data(), static_cast<int64_t>(tight.size()));
  uint8_t* len = p2pbuf_add_ie_hdr(&t);
  // 297 octets plus the 3-octet attribute header make 300, which needs one extra element. Behind
  // the 6-octet element header and these 300 only 5 octets are free, one fewer than the split
  // takes.
  Bytes data(297, 1);
  ASSERT_EQ(p2pbuf_add_session_info(&t, data.data(), data.size()), 0);
  // Taken after the attribute is written, so the comparison below proves that the refused update
  // changed no octet at all.
  Bytes before = tight;
  p2pbuf_update_ie_hdr(&t, len, nullptr);
  EXPECT_TRUE(p2pbuf_overflowed(&t));
  EXPECT_EQ(tight, before);

  p2pbuf neg;
  // The size parameter is signed; a negative one must count as no room rather than turn into a
  // huge unsigned value.
  p2pbuf_init(&neg, area, -5);
  EXPECT_EQ(neg.remaining, 0u);
  EXPECT_EQ(p2pbuf_add_ie_hdr(&neg), nullptr);
}

// Reading back needs the vap and the log check inherited from P2pTest; the writers alone need
// neither, so the tests above use no fixture.
class P2pRoundTripTest : public P2pTest {};

TEST_F(P2pRoundTripTest, EverythingWrittenIsReadBack) {
  std::vector<uint8_t> area(2347, 0);
  p2pbuf b;
  p2pbuf_init(&b, area.data(), static_cast<int64_t>(area.size()));
  p2pbuf_add_public_action_hdr(&b, 0, 0x21);
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  p2p_chan_list cl{};
  for (uint8_t ch = 1; ch <= 11; ch++) p2p_add_chan_to_chan_list(&cl, 81, ch);
  for (uint8_t ch : {36, 40, 44, 48}) p2p_add_chan_to_chan_list(&cl, 115, ch);
  uint8_t sec[8 * 20];
  // The 160 octets all differ, so a piece of the list put back in the wrong place can't go
  // unnoticed.
  for (size_t i = 0; i < sizeof(sec); i++) sec[i] = static_cast<uint8_t>(i);
  const uint8_t hashes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};
  p2p_noa_info noa{};
  noa.index = 9;
  noa.ctwindow_opps = (20 << 1) | 1;
  noa.num_descriptors = 2;
  noa.noa_descriptors[0] = {1, 25000, 102400, 5000};
  noa.noa_descriptors[1] = {255, 10, 20, 0xFFFFFFF0u};

  p2pbuf_add_status(&b, 1);
  p2pbuf_add_capability(&b, 0x25, 0x0A);
  p2pbuf_add_go_intent(&b, (7 << 1) | 1);
  p2pbuf_add_config_timeout(&b, 100, 20);
  p2pbuf_add_listen_channel(&b, kCountry, 81, 6);
  p2pbuf_add_ext_listen_timing(&b, 500, 1000);
  p2pbuf_add_intended_addr(&b, kAddr);
  p2pbuf_add_channel_list(&b, kCountry, &cl);
  // A Device Info large enough to straddle the first element boundary.
  size_t dev_info_from = static_cast<size_t>(b.pos - len - 5);
  p2pbuf_add_device_info(&b, kAddr, "Living room TV", 14, 0x4388, kPriType, 20, sec);
  size_t dev_info_to = static_cast<size_t>(b.pos - len - 5);
  // The attributes before it take 67 octets and the Device Info 198, so it ends at 265. The cut at
  // 251 falls right in front of the name's 14 characters, which land in the second element.
  // Changing the attributes written earlier moves this point.
  ASSERT_LT(dev_info_from, 251u);
  ASSERT_GT(dev_info_to, 251u) << "the Device Info attribute is cut by the split";
  p2pbuf_add_group_id(&b, kAddr, ssid, sizeof(ssid));
  p2pbuf_add_operating_channel(&b, kCountry, 115, 44);
  p2pbuf_add_invitation_flags(&b, 1);
  p2pbuf_add_device_id(&b, kAddr);
  p2pbuf_add_service_hash_attributes(&b, hashes, 2);
  p2pbuf_add_group_bssid(&b, kAddr);
  p2pbuf_add_session_id(&b, 77, kAddr);
  p2pbuf_add_feature_capability(&b, 0x105);
  p2pbuf_add_persistent_group_info(&b, kAddr, ssid, 3);
  p2pbuf_add_connection_capability(&b, 1);
  uint8_t* noa_end = ieee80211_p2p_add_noa_attr(b.pos, &noa, 16);
  // The notice of absence writer knows nothing of the buffer, so its room and position are moved
  // by hand. The room comes first because it is computed from the old position.
  b.remaining -= static_cast<uint64_t>(noa_end - b.pos);
  b.pos = noa_end;
  size_t attr_octets = static_cast<size_t>(b.pos - len - 5);
  ASSERT_GT(attr_octets, 251u);
  uint32_t total = 0;
  p2pbuf_update_ie_hdr(&b, len, &total);
  ASSERT_FALSE(p2pbuf_overflowed(&b));
  // len is at offset 9, behind the 8-octet action header and the element id. The first element's
  // 255 octets follow it, so the next id is at 9 + 255 + 1 = 265.
  EXPECT_EQ(area[len - area.data() + 255 + 1], 221) << "a second element follows the first";

  ieee80211_p2p_parsed_ie p{};
  // The parser starts at the dialog token, the last octet of the 8-octet action header. The length
  // is that 1 octet, the 2 octets of id and length that total leaves out, and total itself.
  ASSERT_EQ(ieee80211_p2p_parse(nullptr, &vap_, area.data() + 7, total + 2 + 1, &p), 0);
  EXPECT_EQ(p.dialog_token, 0x21);
  EXPECT_EQ(p.status[0], 1);
  EXPECT_EQ(p.capability[0], 0x25);
  EXPECT_EQ(p.capability[1], 0x0A);
  EXPECT_EQ(p.go_intent[0], (7 << 1) | 1);
  EXPECT_EQ(Bytes(p.config_timeout, p.config_timeout + 2), (Bytes{100, 20}));
  EXPECT_EQ(Bytes(p.listen_channel, p.listen_channel + 5), (Bytes{'U', 'S', 4, 81, 6}));
  EXPECT_EQ(Bytes(p.intended_addr, p.intended_addr + 6), Bytes(kAddr, kAddr + 6));
  p2p_chan_list back{};
  uint8_t country[3];
  ASSERT_EQ(wlan_p2p_parse_channel_list(&vap_, p.channel_list, p.channel_list_len, &back, country), 0);
  // Both lists start zeroed, so their unused entries match as well and the structures can be
  // compared whole.
  EXPECT_EQ(memcmp(&back, &cl, sizeof(cl)), 0);
  EXPECT_EQ(Bytes(country, country + 3), Bytes(kCountry, kCountry + 3));
  EXPECT_STREQ(p.device_name, "Living room TV");
  EXPECT_EQ(p.config_methods, 0x4388);
  EXPECT_EQ(p.num_sec_dev_types, 20);
  EXPECT_EQ(Bytes(p.pri_dev_type, p.pri_dev_type + 8), Bytes(kPriType, kPriType + 8));
  // The type list starts behind the address (6), config methods (2), primary type (8) and count
  // (1), which is offset 17 of the attribute body.
  EXPECT_EQ(Bytes(p.p2p_device_info + 17, p.p2p_device_info + 17 + sizeof(sec)), Bytes(sec, sec + sizeof(sec)));
  const uint8_t* dev = nullptr;
  const uint8_t* gssid = nullptr;
  size_t gssid_len = 0;
  ASSERT_EQ(wlan_p2p_parse_group_id(&vap_, p.group_id, p.group_id_len, &dev, &gssid, &gssid_len), 0);
  EXPECT_EQ(Bytes(gssid, gssid + gssid_len), Bytes(ssid, ssid + sizeof(ssid)));
  EXPECT_EQ(dev[0], kAddr[0]);
  EXPECT_EQ(Bytes(p.operating_channel, p.operating_channel + 5), (Bytes{'U', 'S', 4, 115, 44}));
  EXPECT_EQ(p.invitation_flags[0], 1);
  EXPECT_EQ(Bytes(p.device_id, p.device_id + 6), Bytes(kAddr, kAddr + 6));
  EXPECT_EQ(p.service_hash_count, 2);
  EXPECT_EQ(Bytes(p.service_hash, p.service_hash + 12), Bytes(hashes, hashes + 12));
  ASSERT_EQ(p.noa_num_desc, 2);
  p2p_noa_info noa_back{};
  ieee80211_p2p_parse_noa(p.noa, p.noa_num_desc, &noa_back);
  EXPECT_EQ(noa_back.index, 9);
  EXPECT_EQ(noa_back.ctwindow_opps, noa.ctwindow_opps);
  EXPECT_EQ(noa_back.noa_descriptors[0].duration, 25000u);
  // The offset of 16 given to the writer has been added: 5000 becomes 5016, and 0xFFFFFFF0 wraps
  // to 0 in the second descriptor.
  EXPECT_EQ(noa_back.noa_descriptors[0].start_time, 5016u);
  EXPECT_EQ(noa_back.noa_descriptors[1].start_time, 0u);
  EXPECT_FALSE(Logged("Skipped unknown subelement 2 ")) << "known attributes are not skipped";
  // Attribute 26 is the session id written above, with a body of 4 + 6 = 10 octets. The parser is
  // expected to log it and step over it, so there is no parsed field to compare.
  EXPECT_TRUE(Logged("Skipped unknown subelement 26 (length 10)"));
  // Comes last because the checks above read through pointers held in p.
  ieee80211_p2p_parse_free(&p);
}

}  // namespace
