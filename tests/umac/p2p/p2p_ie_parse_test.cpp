// Reading P2P and WPS elements from received frames: attribute limits, element concatenation, the WPS attribute
// rules, action-frame headers, the dialog-token tracker and the attribute sub-parsers.
#include <cstring>

#include "p2p_test_support.h"
#include "umac/p2p/p2p_ie.h"

namespace {

using namespace p2ptest;

// Feeds hand-built elements and frames to the P2P and WPS readers and checks the result, the
// fields filled in and the logged lines. Most tests go through Parse, which drops the previous
// result and reads new elements into parsed_. After a successful parse the attribute pointers in
// parsed_ lead into a buffer that lives until ieee80211_p2p_parse_free, so they must be checked
// before the next parse or free. The later tests call the smaller readers directly: frame headers,
// the duplicate tracker, the Status rewrite and the sub-parsers for channel lists, group ids and
// absence schedules.
class P2pParseTest : public P2pTest {
 protected:
  int Parse(const Bytes& ies) {
    ieee80211_p2p_parse_free(&parsed_);
    // Starting from zeros means an attribute missing from the new input reads as null instead of
    // keeping a pointer from the last parse.
    memset(&parsed_, 0, sizeof(parsed_));
    return ieee80211_p2p_parse_ies(nullptr, &vap_, ies.data(), ies.size(), &parsed_);
  }
  void TearDown() override {
    // Frees what the last parse left behind while the base fixture is still up.
    ieee80211_p2p_parse_free(&parsed_);
    P2pTest::TearDown();
  }
  ieee80211_p2p_parsed_ie parsed_{};
};

struct AttrCase {
  const char* name;
  uint8_t id;
  size_t len;
  int expect;
};

TEST_F(P2pParseTest, AttributeLengthLimits) {
  // Several limits follow from a fixed part plus repeated units. Notice of Absence is 2 octets
  // plus 13 per descriptor, at most four: 54 is 2 + 4 * 13, 67 would be a fifth, and 10 leaves 8,
  // not a whole descriptor. Group ID is a 6-octet address plus an SSID of up to 32, hence 38 and
  // 39. Service hashes are 6 octets each, so 12 passes and 7 does not.
  const AttrCase cases[] = {
      {"status empty", P2P_ATTR_STATUS, 0, -1},
      {"status", P2P_ATTR_STATUS, 1, 0},
      {"capability short", P2P_ATTR_CAPABILITY, 1, -1},
      {"capability", P2P_ATTR_CAPABILITY, 2, 0},
      {"device id short", P2P_ATTR_DEVICE_ID, 5, -1},
      {"device id", P2P_ATTR_DEVICE_ID, 6, 0},
      {"go intent empty", P2P_ATTR_GROUP_OWNER_INTENT, 0, -1},
      {"config timeout short", P2P_ATTR_CONFIGURATION_TIMEOUT, 1, -1},
      {"listen channel empty is ignored", P2P_ATTR_LISTEN_CHANNEL, 0, 0},
      {"listen channel 1", P2P_ATTR_LISTEN_CHANNEL, 1, -1},
      {"listen channel 2", P2P_ATTR_LISTEN_CHANNEL, 2, 0},
      {"listen channel 4", P2P_ATTR_LISTEN_CHANNEL, 4, 0},
      {"listen channel", P2P_ATTR_LISTEN_CHANNEL, 5, 0},
      {"op channel empty is ignored", P2P_ATTR_OPERATING_CHANNEL, 0, 0},
      {"op channel 1", P2P_ATTR_OPERATING_CHANNEL, 1, -1},
      {"op channel 2", P2P_ATTR_OPERATING_CHANNEL, 2, 0},
      {"op channel 3", P2P_ATTR_OPERATING_CHANNEL, 3, 0},
      {"op channel", P2P_ATTR_OPERATING_CHANNEL, 5, 0},
      {"intended address short", P2P_ATTR_INTENDED_INTERFACE_ADDR, 5, -1},
      {"channel list short", P2P_ATTR_CHANNEL_LIST, 2, -1},
      {"channel list country only", P2P_ATTR_CHANNEL_LIST, 3, 0},
      {"noa 1", P2P_ATTR_NOTICE_OF_ABSENCE, 1, -1},
      {"noa no descriptors", P2P_ATTR_NOTICE_OF_ABSENCE, 2, 0},
      {"noa bad size", P2P_ATTR_NOTICE_OF_ABSENCE, 10, -1},
      {"noa 4 descriptors", P2P_ATTR_NOTICE_OF_ABSENCE, 54, 0},
      {"noa 5 descriptors", P2P_ATTR_NOTICE_OF_ABSENCE, 67, -1},
      {"group info empty", P2P_ATTR_GROUP_INFO, 0, 0},
      {"group id short", P2P_ATTR_GROUP_ID, 5, -1},
      {"group id bare", P2P_ATTR_GROUP_ID, 6, 0},
      {"group id 32-octet ssid", P2P_ATTR_GROUP_ID, 38, 0},
      {"group id too long", P2P_ATTR_GROUP_ID, 39, -1},
      {"invitation flags empty", P2P_ATTR_INVITATION_FLAGS, 0, -1},
      {"service hash empty", P2P_ATTR_SERVICE_HASH, 0, -1},
      {"service hash 7", P2P_ATTR_SERVICE_HASH, 7, -1},
      {"service hash two", P2P_ATTR_SERVICE_HASH, 12, 0},
      {"unknown 1", 1, 3, 0},
      {"unknown 7", 7, 6, 0},
      {"unknown 22", 22, 0, 0},
      {"unknown 200", 200, 9, 0},
  };
  for (const AttrCase& c : cases) {
    // All bodies hold the same filler octet, so within one attribute id only the length can change
    // the result.
    Bytes body(c.len, 0x24);
    EXPECT_EQ(Parse(P2pIes(Attr(c.id, body))), c.expect) << c.name;
    if (c.expect == 0) {
      // The buffer is kept even when its one attribute was ignored or unknown, so it has to be
      // freed after each successful parse.
      EXPECT_NE(parsed_.p2p_attributes, nullptr) << c.name;
    } else {
      EXPECT_EQ(parsed_.p2p_attributes, nullptr) << c.name << ": a failed parse frees its buffer";
    }
    ieee80211_p2p_parse_free(&parsed_);
  }
  EXPECT_EQ(Parse(P2pIes(Attr(P2P_ATTR_LISTEN_CHANNEL, {}))), 0);
  // An empty channel attribute does not fail the parse but leaves the pointer null, so a result of
  // 0 does not promise that the field is there.
  EXPECT_EQ(parsed_.listen_channel, nullptr);
  EXPECT_TRUE(Logged("* listen Channel: Ignore null channel (len 0)"));
}

TEST_F(P2pParseTest, StoredValues) {
  // Index 7, one octet of flags and 13 octets of descriptor make 15, which is 2 + 13 and so one
  // descriptor.
  Bytes noa = {7, 0x8A};
  for (int i = 0; i < 13; i++) noa.push_back(static_cast<uint8_t>(i));
  // The intent octet keeps the tie breaker in bit 0 and the value above it: (7 << 1) | 1 is 15 and
  // logs as intent 7, tie breaker 1. The 18 octets of service hash below are three hashes of 6.
  // Status is present twice, first 3 and then 9.
  Bytes attrs = Cat({Attr(P2P_ATTR_STATUS, {3}), Attr(P2P_ATTR_CAPABILITY, {0x25, 0x0B}),
                     Attr(P2P_ATTR_GROUP_OWNER_INTENT, {(7 << 1) | 1}),
                     Attr(P2P_ATTR_LISTEN_CHANNEL, {'U', 'S', 4, 81, 6}), Attr(P2P_ATTR_NOTICE_OF_ABSENCE, noa),
                     Attr(P2P_ATTR_SERVICE_HASH, Bytes(18, 0xAB)), Attr(P2P_ATTR_STATUS, {9})});
  ASSERT_EQ(Parse(P2pIes(attrs)), 0);
  ASSERT_NE(parsed_.status, nullptr);
  EXPECT_EQ(parsed_.status[0], 9) << "a later attribute with the same id replaces the earlier";
  EXPECT_EQ(parsed_.capability[1], 0x0B);
  EXPECT_EQ(parsed_.listen_channel[4], 6);
  EXPECT_EQ(parsed_.noa_num_desc, 1);
  EXPECT_EQ(parsed_.service_hash_count, 3);
  EXPECT_TRUE(Logged("* GO Intent: Intent 7 Tie breaker 1"));
  EXPECT_TRUE(Logged("* Listen Channel: Country=55 53 4, Regulatory Class 81 Channel Number 6"));
}

// Listen Channel and Operating Channel bodies of 2 to 4 octets are kept with their length, and nothing past them is
// read: the log shows the missing octets as 0, not the octets of the attribute that follows.
TEST_F(P2pParseTest, ShortChannelAttributesKeepTheirLength) {
  const struct {
    uint8_t id;
    Bytes body;
    const char* log;
  } cases[] = {
      {P2P_ATTR_LISTEN_CHANNEL, {'U', 'S'}, "* Listen Channel: Country=55 53 0, Regulatory Class 0 Channel Number 0"},
      {P2P_ATTR_LISTEN_CHANNEL, {'U', 'S', 4, 81}, "* Listen Channel: Country=55 53 4, Regulatory Class 81 Channel "
                                                   "Number 0"},
      {P2P_ATTR_OPERATING_CHANNEL, {'X', 'X', 4}, "* Op Channel: Country=58 58 4, Regulatory Class 0 Channel Number 0"},
      {P2P_ATTR_OPERATING_CHANNEL, {'X', 'X', 4, 115, 36, 9}, "* Op Channel: Country=58 58 4, Regulatory Class 115 "
                                                              "Channel Number 36"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier case could satisfy the check for this one.
    vk::kernel::ClearDebugOutput();
    // The unknown attribute puts known octets right behind the body: reading past {'U', 'S'} would
    // pick up its id 200 and length 2 where the log must show zeros.
    ASSERT_EQ(Parse(P2pIes(Cat({Attr(c.id, c.body), Attr(200, {0xEE, 0xEE})}))), 0) << c.log;
    const bool listen = c.id == P2P_ATTR_LISTEN_CHANNEL;
    const uint8_t* body = listen ? parsed_.listen_channel : parsed_.operating_channel;
    ASSERT_NE(body, nullptr) << c.log;
    // The stored length is that of the body received, so the case with 6 octets keeps 6 although
    // the log line uses five of them.
    EXPECT_EQ(listen ? parsed_.listen_channel_len : parsed_.operating_channel_len, c.body.size()) << c.log;
    EXPECT_EQ(Bytes(body, body + c.body.size()), c.body) << c.log;
    EXPECT_TRUE(Logged(c.log)) << c.log;
    ieee80211_p2p_parse_free(&parsed_);
  }
}

// A parse's attribute buffers come from the device's allocator instance and go back to it.
TEST_F(P2pParseTest, AttributeBuffersGoBackToTheDevicesAllocator) {
  DeviceAllocator device;
  NIC_DEV osdev{};
  osdev.AmemInstance = device.instance();
  // Taken before the parse, so that blocks the allocator instance already holds do not count.
  const int64_t device_blocks = DeviceLiveBlocks();
  // Both kinds of element are present, so the parse has to gather P2P and WPS attributes from the
  // device's instance.
  const Bytes ies = Cat({P2pIes(Attr(P2P_ATTR_STATUS, {0})), WpsIe(WpsAttr(WPS_ATTR_DEV_PASSWORD_ID, {0, 4}))});
  // A local result is used because Parse in the fixture passes no device.
  ieee80211_p2p_parsed_ie parsed{};
  ASSERT_EQ(ieee80211_p2p_parse_ies(&osdev, &vap_, ies.data(), ies.size(), &parsed), 0);
  EXPECT_EQ(DeviceLiveBlocks(), device_blocks + 1);  // the P2P attributes; the WPS ones are gone already
  ieee80211_p2p_parse_free(&parsed);
  EXPECT_EQ(DeviceLiveBlocks(), device_blocks);
  EXPECT_EQ(LiveBlocks(), 0) << "nothing taken from or given back to the default instance";
}

TEST_F(P2pParseTest, DeviceInfoName) {
  struct Case {
    const char* name;
    Bytes body;
    int expect;
    const char* stored;
  };
  Bytes n32(32, 'a');
  Bytes n33(33, 'a');
  Bytes bad_type = DeviceInfoBody({'x'});
  // With no secondary types the fixed part is 17 octets: address 6, config methods 2, primary type
  // 8 and a count of 1. The name's type is therefore at 17 and 18, its length at 19 and 20, and
  // its text starts at 21.
  bad_type[17] = 0x10;
  bad_type[18] = 0x12;
  Bytes over = DeviceInfoBody({'a', 'b'});
  over[20] = 3;  // declares 3 name octets, 2 present
  Bytes nul = DeviceInfoBody({'a', 0x00, 0x01});
  Bytes bare = DeviceInfoBody({});
  Bytes sec_missing(bare.begin(), bare.begin() + 17);
  // The count at offset 16 promises two secondary types, but the body ends right after it.
  sec_missing[16] = 2;
  // A name may be 32 octets long, and 33 fails the parse instead of being cut. A tab and 0xE9
  // become underscores, while 0x7F is kept as it is. The last case is one octet short of the fixed
  // part of 17.
  const Case cases[] = {
      {"32 characters", DeviceInfoBody(n32), 0, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"33 characters", DeviceInfoBody(n33), -1, nullptr},
      {"control and non-ASCII replaced", DeviceInfoBody({'P', 0x09, 'h', 0xE9, 0x7F}), 0, "P_h_\x7F"},
      {"empty name", DeviceInfoBody({}), 0, ""},
      {"stops at NUL", nul, 0, "a"},
      {"wrong name type", bad_type, -1, nullptr},
      {"name runs past the body", over, -1, nullptr},
      {"secondary types missing", sec_missing, -1, nullptr},
      {"no name header", Bytes(bare.begin(), bare.begin() + 19), -1, nullptr},
      {"16 octets", Bytes(16, 0), -1, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Parse(P2pIes(Attr(P2P_ATTR_DEVICE_INFO, c.body))), c.expect) << c.name;
    if (c.expect == 0) {
      EXPECT_STREQ(parsed_.device_name, c.stored) << c.name;
      EXPECT_EQ(parsed_.config_methods, 0x0188) << c.name;
      EXPECT_EQ(parsed_.p2p_device_addr[5], 0x55) << c.name;
    }
    ieee80211_p2p_parse_free(&parsed_);
  }
  // Two secondary types of 8 octets each push the name header from offset 17 to 33, so this checks
  // that the reader steps over them.
  Bytes sec = DeviceInfoBody({'d', 'e', 'v'}, 2);
  ASSERT_EQ(Parse(P2pIes(Attr(P2P_ATTR_DEVICE_INFO, sec))), 0);
  EXPECT_EQ(parsed_.num_sec_dev_types, 2);
  EXPECT_STREQ(parsed_.device_name, "dev");
  EXPECT_TRUE(Logged("primary device type 10-0050F204-5 device name 'dev' config methods 0x188"));
}

TEST_F(P2pParseTest, AttributesSplitAcrossElementsParseWhole) {
  // 300 octets are more than one element can hold, as its length is a single octet. The counting
  // pattern makes a piece that is lost, doubled or out of order show up in the comparison.
  Bytes group_info(300);
  for (size_t i = 0; i < group_info.size(); i++) group_info[i] = static_cast<uint8_t>(i);
  Bytes attrs = Cat({Attr(P2P_ATTR_DEVICE_INFO, DeviceInfoBody({'s', 'p', 'l', 'i', 't'})),
                     Attr(P2P_ATTR_GROUP_INFO, group_info)});
  // Cut at 10 attribute octets per element: every attribute straddles element boundaries.
  Bytes ies = Cat({Bytes{0, 3, 'a', 'b', 'c'}, P2pIes(attrs, 10), Bytes{3, 1, 6}});
  // Other elements stand before and after the P2P ones, and the parse has to step over them while
  // joining the pieces.
  ASSERT_EQ(Parse(ies), 0);
  EXPECT_STREQ(parsed_.device_name, "split");
  ASSERT_EQ(parsed_.group_info_len, 300u);
  EXPECT_EQ(Bytes(parsed_.group_info, parsed_.group_info + 300), group_info);
}

TEST_F(P2pParseTest, WalkErrorsOfTheAttributeBuffer) {
  // An attribute header is an id and a two-octet length, low octet first. Two octets cannot hold
  // it; the second input has a whole header but declares 5 octets with 2 left.
  EXPECT_EQ(Parse(P2pIes({P2P_ATTR_STATUS, 1})), -1);
  EXPECT_TRUE(Logged("Invalid P2P subelement"));
  EXPECT_EQ(Parse(P2pIes({P2P_ATTR_STATUS, 5, 0, 1, 2})), -1);
  EXPECT_TRUE(Logged("Subelement underflow (len=5 left=2)"));
  EXPECT_EQ(Parse(P2pIes({})), 0) << "an element without attributes";
  // A failed parse leaves no pointer into the attribute buffer it freed.
  EXPECT_EQ(Parse(P2pIes(Cat({Attr(P2P_ATTR_STATUS, {1}), Attr(P2P_ATTR_CHANNEL_LIST, {'U', 'S', 4}),
                              Attr(P2P_ATTR_CAPABILITY, {1})}))),
            -1);
  // Status and Channel List had been read before the one-octet Capability failed the parse, so
  // these nulls come from the cleanup and not from attributes that were never reached.
  EXPECT_EQ(parsed_.status, nullptr);
  EXPECT_EQ(parsed_.channel_list, nullptr);
  EXPECT_EQ(parsed_.channel_list_len, 0u);
}

TEST_F(P2pParseTest, RatesSsidAndElementWalk) {
  Bytes rates = {1, 8};
  for (int i = 0; i < 8; i++) rates.push_back(static_cast<uint8_t>(0x80 | (i + 2)));
  // Together the two rate elements offer 8 + 255 rates, far more than the 36 that are kept.
  Bytes xrates = {50, 255};
  for (int i = 0; i < 255; i++) xrates.push_back(static_cast<uint8_t>(0x80 | 0x40));
  Bytes ies = Cat({Bytes{0, 4, 'w', 'x', 'y', 'z'}, rates, xrates, Bytes{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'}});
  ASSERT_EQ(Parse(ies), 0);
  EXPECT_EQ(parsed_.num_rates, 36);
  // The top bit, which marks a basic rate, is stripped from each stored value: 0x82 becomes 2 and
  // 0xC0 becomes 0x40.
  EXPECT_EQ(parsed_.rates[0], 2);
  EXPECT_EQ(parsed_.rates[35], 0x40);
  ASSERT_NE(parsed_.ssid, nullptr);
  // The pointer leads to the element's header, not its text, so index 1 is the length octet.
  EXPECT_EQ(parsed_.ssid[1], 7) << "the last SSID element counts";
  EXPECT_EQ(parsed_.flags & P2P_PARSED_FLAG_SSID_IS_DIRECT, P2P_PARSED_FLAG_SSID_IS_DIRECT);

  // An element that runs past the end ends the walk; what came before stands.
  ASSERT_EQ(Parse({1, 2, 0x82, 0x84, 0, 9, 'x'}), 0);
  EXPECT_EQ(parsed_.num_rates, 2);
  EXPECT_EQ(parsed_.ssid, nullptr);
  ASSERT_EQ(Parse({0, 8, 'D', 'I', 'R', 'E', 'C', 'T', '-', 'x'}), 0);
  // The flag needs the SSID to be exactly the seven octets of the wildcard; a group name that
  // merely begins with them does not set it.
  EXPECT_EQ(parsed_.flags, 0);
}

TEST_F(P2pParseTest, WpsValuesAndRules) {
  // WPS attributes have a two-octet type and a two-octet length, high octet first, and so do their
  // numbers: {0x43, 0x88} reads as 0x4388.
  Bytes wps = Cat({WpsAttr(WPS_ATTR_VERSION, {0x10}), WpsAttr(WPS_ATTR_CONFIG_METHODS, {0x43, 0x88}),
                   WpsAttr(WPS_ATTR_SELECTED_REGISTRAR, {1}), WpsAttr(0x1001, {1, 2}), WpsAttr(0x1006, {}),
                   WpsAttr(WPS_ATTR_VENDOR_EXT, {0, 0x37, 0x2A}), WpsAttr(0x2000, {9})});
  // One more than the ten device types and ten credentials a parse accepts. The device types are
  // filled with 0 to 10, which shows which of them is stored in the end.
  for (uint8_t i = 0; i < 11; i++) wps = Cat({wps, WpsAttr(WPS_ATTR_REQUESTED_DEV_TYPE, Bytes(8, i))});
  for (int i = 0; i < 11; i++) wps = Cat({wps, WpsAttr(WPS_ATTR_CRED, {1, 2, 3})});
  // The single attributes take 38 octets, the device types 11 * 12 and four credentials 4 * 7,
  // together 198, so a cut at 200 leaves two octets of the fifth credential's header.
  ASSERT_EQ(Parse(WpsIe(Bytes(wps.begin(), wps.begin() + 200))), -1) << "cut inside an attribute";
  // Split over two WPS elements.
  Bytes ies = Cat({WpsIe(Bytes(wps.begin(), wps.begin() + 20)), WpsIe(Bytes(wps.begin() + 20, wps.end()))});
  // The first piece ends after 5 + 6 + 5 + 4 = 20 octets, between the header and the value of
  // attribute 0x1001, so the pieces must be joined before they are read.
  ASSERT_EQ(Parse(ies), 0);
  EXPECT_EQ(parsed_.wps_config_methods, 0x4388);
  EXPECT_EQ(parsed_.wps_sel_reg_present, 1u);
  EXPECT_EQ(parsed_.wps_sel_reg, 1);
  // The limit of ten does not hold for this field: the eleventh type is logged as skipped, yet its
  // value is the one found here.
  EXPECT_EQ(parsed_.wps_req_dev_type[0], 10) << "the last Requested Device Type";
  EXPECT_TRUE(Logged("Unsupported attribute type 0x1001 len=2"));
  EXPECT_TRUE(Logged("Unsupported attribute type 0x1006 len=0"));
  EXPECT_TRUE(Logged("Unsupported attribute type 0x2000 len=1"));
  EXPECT_TRUE(Logged("Skipped Requested Device Type attribute (max 10 types)"));
  EXPECT_TRUE(Logged("Skipped Credential attribute (max 10 credentials)"));

  ASSERT_EQ(Parse(WpsIe(WpsAttr(WPS_ATTR_REQUEST_TYPE, {0}))), 0);
  // The separate presence flag tells a registrar attribute that was not sent from one sent with
  // the value 0.
  EXPECT_EQ(parsed_.wps_sel_reg_present, 0u);

  struct Case {
    const char* name;
    Bytes attrs;
    int expect;
  };
  // Fixed-size attributes need their exact length, while a device name may be of 200 octets. Three
  // octets left over are too few for the four of a header and fail the parse, but no octets at all
  // are fine.
  const Case cases[] = {
      {"version of length 2", WpsAttr(WPS_ATTR_VERSION, {0x10, 0x20}), -1},
      {"uuid of length 15", WpsAttr(WPS_ATTR_UUID_E, Bytes(15, 1)), -1},
      {"oob password 54", WpsAttr(WPS_ATTR_OOB_DEVICE_PASSWORD, Bytes(54, 1)), 0},
      {"requested type 7", WpsAttr(WPS_ATTR_REQUESTED_DEV_TYPE, Bytes(7, 1)), -1},
      {"device name any length", WpsAttr(WPS_ATTR_DEV_NAME, Bytes(200, 'n')), 0},
      {"three octets left", {0x10, 0x4A, 0x00}, -1},
      {"empty payload", {}, 0},
  };
  for (const Case& c : cases) {
    // A valid P2P element follows each WPS one, so a broken WPS attribute has to fail the whole
    // parse and release the P2P attributes as well.
    EXPECT_EQ(Parse(Cat({WpsIe(c.attrs), P2pIes(Attr(P2P_ATTR_STATUS, {0}))})), c.expect) << c.name;
    if (c.expect != 0) {
      EXPECT_EQ(parsed_.p2p_attributes, nullptr) << c.name;
    }
    ieee80211_p2p_parse_free(&parsed_);
  }
  EXPECT_TRUE(Logged("Invalid Version length 2"));
}

TEST_F(P2pParseTest, WpsRequestType) {
  struct Case {
    Bytes ie;
    int expect;
  };
  // Types 0 and 3 are accepted and 4 is not. In the fifth case a valid type is followed by a
  // Version of the wrong length, and the whole element is then refused. The last one carries the
  // OUI with type 5 instead of 4, so it is not a WPS element.
  const Case cases[] = {
      {WpsIe(WpsAttr(WPS_ATTR_REQUEST_TYPE, {0})), 1},
      {WpsIe(WpsAttr(WPS_ATTR_REQUEST_TYPE, {3})), 1},
      {WpsIe(WpsAttr(WPS_ATTR_REQUEST_TYPE, {4})), 0},
      {WpsIe(WpsAttr(WPS_ATTR_VERSION, {0x10})), 0},
      {WpsIe(Cat({WpsAttr(WPS_ATTR_REQUEST_TYPE, {1}), WpsAttr(WPS_ATTR_VERSION, {1, 2})})), 0},
      {Bytes{221, 4, 0x00, 0x50, 0xF2, 0x05}, 0},
  };
  ieee80211_radio ic{};
  vap_.iv_ic = &ic;
  ieee80211_node ni{};
  ni.ni_vap = &vap_;
  for (const Case& c : cases) {
    // The node is given a bare pointer, so the element's own length octet is what bounds the read.
    ni.ni_wps_ie = const_cast<uint8_t*>(c.ie.data());
    EXPECT_EQ(ieee80211_wps_check_request_type(&ni), c.expect);
  }
  ni.ni_wps_ie = nullptr;
  EXPECT_EQ(ieee80211_wps_check_request_type(&ni), 0) << "a node without a saved WPS element";
  EXPECT_EQ(ieee80211_wps_check_request_type(nullptr), 0);
}

TEST_F(P2pParseTest, ConcatenationRefusesABrokenArea) {
  // The first element claims 60 octets with only 11 behind it. The complete P2P element further on
  // is not used, because the walk cannot tell where it begins.
  Bytes ies = Cat({Bytes{3, 60, 6}, P2pIes(Attr(P2P_ATTR_STATUS, {0}))});
  EXPECT_EQ(ieee802_11_vendor_ie_concat(nullptr, ies.data(), ies.size(), P2P_OUI, P2P_OUI_TYPE), nullptr);
  EXPECT_TRUE(Logged("Err: wrong ie"));
  // An element id with no length octet behind it is refused as well.
  Bytes one = {221};
  EXPECT_EQ(ieee802_11_vendor_ie_concat(nullptr, one.data(), one.size(), P2P_OUI, P2P_OUI_TYPE), nullptr);
  // A vendor element too short for OUI and type is not a match.
  Bytes short_vendor = {221, 3, 0x50, 0x6F, 0x9A};
  EXPECT_EQ(ieee802_11_vendor_ie_concat(nullptr, short_vendor.data(), short_vendor.size(), P2P_OUI, P2P_OUI_TYPE),
            nullptr);
  // A failed allocation reads as absence of the elements.
  FailAllocs() = 1;
  Bytes good = P2pIes(Attr(P2P_ATTR_STATUS, {0}));
  // The caller sees success with a null Status, so it has to test the pointers as well as the
  // result.
  EXPECT_EQ(Parse(good), 0);
  EXPECT_EQ(parsed_.status, nullptr);
}

TEST_F(P2pParseTest, ActionFrameBodyParse) {
  // An action frame body starts with the dialog token, and the elements follow from the second
  // octet on.
  Bytes body = Cat({Bytes{0x42}, P2pIes(Attr(P2P_ATTR_STATUS, {1}))});
  ASSERT_EQ(ieee80211_p2p_parse(nullptr, &vap_, body.data(), body.size(), &parsed_), 0);
  EXPECT_EQ(parsed_.dialog_token, 0x42);
  EXPECT_EQ(parsed_.status[0], 1);
  ieee80211_p2p_parse_free(&parsed_);
  // With a length of zero there is not even a token, which is an error, unlike an element area
  // without attributes.
  EXPECT_EQ(ieee80211_p2p_parse(nullptr, &vap_, body.data(), 0, &parsed_), -1);
  EXPECT_TRUE(Logged("No Dialog Token in the message"));
  EXPECT_EQ(ieee80211_p2p_parse_ies(nullptr, &vap_, body.data(), body.size(), nullptr), -1);
}

// Builds the 24-octet management header: 0xD0 marks an action frame, the receiver address is at
// offset 4 and the sender's at 10. The rest stays zero. The tracker tests need the sender to tell
// peers apart.
Bytes Header(const uint8_t* sa) {
  Bytes h(24, 0);
  h[0] = 0xD0;
  for (int i = 0; i < 6; i++) h[4 + i] = static_cast<uint8_t>(0xA0 + i);
  for (int i = 0; i < 6; i++) h[10 + i] = sa[i];
  return h;
}

TEST_F(P2pParseTest, ActionFrameHeaders) {
  const uint8_t sa[6] = {2, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    Bytes body;
    int expect;
  };
  // The first row is complete: category 4, action 9, three OUI octets, OUI type 9, subtype and
  // token. The others are cut short or change one field of it, so each shows one check at work.
  const Case cases[] = {
      {"negotiation request", {4, 9, 0x50, 0x6F, 0x9A, 9, 0, 0x33}, 1},
      {"header only, no subtype and token", {4, 9, 0x50, 0x6F, 0x9A, 9}, 0},
      {"no dialog token", {4, 9, 0x50, 0x6F, 0x9A, 9, 0}, 0},
      {"category", {127, 9, 0x50, 0x6F, 0x9A, 9, 0, 1}, 0},
      {"action", {4, 10, 0x50, 0x6F, 0x9A, 9, 0, 1}, 0},
      {"oui", {4, 9, 0x50, 0x6F, 0x9B, 9, 0, 1}, 0},
      {"oui type", {4, 9, 0x50, 0x6F, 0x9A, 10, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    Bytes f = Cat({Header(sa), c.body});
    // Subtype 0 is the expected value, so starting from 0xFF shows that the parser wrote it.
    uint8_t st = 0xFF, tok = 0;
    EXPECT_EQ(ieee80211_parse_p2p_action_frame_type_and_dialog_token(&vap_, f.data(), f.size(), &st, &tok),
              c.expect)
        << c.name;
    if (c.expect) {
      EXPECT_EQ(st, 0);
      EXPECT_EQ(tok, 0x33);
    }
  }
  // Ten octets are less than the management header alone.
  Bytes tiny(10, 0);
  uint8_t st = 0, tok = 0;
  EXPECT_EQ(ieee80211_parse_p2p_action_frame_type_and_dialog_token(&vap_, tiny.data(), tiny.size(), &st, &tok), 0);

  for (uint8_t sub = 0; sub <= 4; sub++) {
    // The vendor-specific category has no action octet, so the OUI comes right after 127. The body
    // handed back starts behind the token, here the two octets 0xAA and 0xBB.
    Bytes f = Cat({Header(sa), Bytes{127, 0x50, 0x6F, 0x9A, 9, sub, 0x77, 0xAA, 0xBB}});
    const uint8_t* body = nullptr;
    size_t body_len = 0;
    int r = ieee80211_parse_p2p_vender_specific_action_frame(&vap_, f.data(), f.size(), &st, &body, &body_len, &tok);
    // Subtypes 0 to 3 are known and 4 is refused.
    EXPECT_EQ(r, sub <= 3 ? 1 : 0) << int(sub);
    if (r) {
      EXPECT_EQ(tok, 0x77);
      EXPECT_EQ(body_len, 2u);
      EXPECT_EQ(body[0], 0xAA);
    }
  }
  EXPECT_TRUE(Logged("Action frame  type= P2P Notice of Absence"));
  Bytes bare = Cat({Header(sa), Bytes{127, 0x50, 0x6F, 0x9A, 9, 1, 5}});
  const uint8_t* body = nullptr;
  // A frame may end with its token. Starting from 99 shows that the length is set to 0 and not
  // just left alone.
  size_t body_len = 99;
  EXPECT_EQ(ieee80211_parse_p2p_vender_specific_action_frame(&vap_, bare.data(), bare.size(), &st, &body, &body_len,
                                                             &tok),
            1);
  EXPECT_EQ(body_len, 0u);
  Bytes bad_oui = Cat({Header(sa), Bytes{127, 0x50, 0x6F, 0x9B, 9, 1, 5}});
  EXPECT_EQ(ieee80211_parse_p2p_vender_specific_action_frame(&vap_, bad_oui.data(), bad_oui.size(), &st, &body,
                                                             &body_len, &tok),
            0);
}

TEST_F(P2pParseTest, DialogTokenTrackerDropsRetriesWithinFourSeconds) {
  p2p_dialog_token_entry table[P2P_DIALOG_TOKEN_ENTRIES] = {};
  const uint8_t sa[6] = {2, 0, 0, 0, 0, 1};
  Bytes f = Header(sa);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 5), 1);
  // The entry is made at time 0 and asked for again at 3999, 4000 and 4001 ms: the first two are
  // duplicates, the third is new. Had the duplicate at 3999 renewed the entry, the one at 4001
  // would still be dropped.
  vk::kernel::AdvanceMs(3999);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 5), 0);
  EXPECT_TRUE(Logged("RETRY/DUPLICATE, dropping"));
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 1, 5), 1) << "another subtype";
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 5), 0) << "exactly 4000 ms still tracked";
  vk::kernel::AdvanceMs(1);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 5), 1)
      << "a dropped duplicate does not extend the entry's life";
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 6), 1) << "a new token";
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, table, f.data(), 0, 6), 0);

  // 35 distinct peers fill the table; the 36th is accepted without being tracked.
  p2p_dialog_token_entry full[P2P_DIALOG_TOKEN_ENTRIES] = {};
  // Each peer differs in the last address octet only and sends the same token, so the sender
  // address must be part of the match.
  for (uint8_t i = 0; i < 36; i++) {
    uint8_t peer[6] = {2, 0, 0, 0, 1, i};
    Bytes h = Header(peer);
    EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, full, h.data(), 0, 9), 1);
  }
  EXPECT_TRUE(Logged("No room in act frm diaglog token tracker"));
  uint8_t last[6] = {2, 0, 0, 0, 1, 35};
  Bytes h = Header(last);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, full, h.data(), 0, 9), 1) << "untracked, so never a duplicate";
  // The first peer is still recognised, so a full table turns the newcomer away and does not push
  // out an older entry.
  uint8_t first[6] = {2, 0, 0, 0, 1, 0};
  h = Header(first);
  EXPECT_EQ(ieee80211_check_p2p_dialog_token(&vap_, full, h.data(), 0, 9), 0);
}

TEST_F(P2pParseTest, StatusRewriteTouchesOnlyTheFirstStatus) {
  Bytes ies = Cat({Bytes{0, 1, 'x'}, P2pIes(Cat({Attr(P2P_ATTR_CAPABILITY, {1, 2})})),
                   P2pIes(Cat({Attr(P2P_ATTR_STATUS, {0}), Attr(P2P_ATTR_STATUS, {0})}))});
  Bytes before = ies;
  ASSERT_EQ(ieee80211_p2p_hack_p2p_ie_status_code(&vap_, ies.data(), ies.size(), 7), 1);
  // Skips the SSID element (3), the first P2P element (2 + 4 + 5 = 11), the header, OUI and type
  // of the second (6) and the Status attribute's own header (3), which gives offset 23.
  size_t first_status = 3 + 11 + 6 + 3;
  EXPECT_EQ(ies[first_status], 7);
  before[first_status] = 7;
  // Comparing the whole buffer shows that the second Status and all other octets were left alone.
  EXPECT_EQ(ies, before);
  Bytes none = P2pIes(Attr(P2P_ATTR_STATUS, {}));
  EXPECT_EQ(ieee80211_p2p_hack_p2p_ie_status_code(&vap_, none.data(), none.size(), 7), 0) << "empty Status";
  // The Status here declares 5 octets, but the element ends behind its header, so there is nothing
  // to overwrite.
  Bytes cut = {221, 7, 0x50, 0x6F, 0x9A, 9, 0, 5, 0};
  EXPECT_EQ(ieee80211_p2p_hack_p2p_ie_status_code(&vap_, cut.data(), cut.size(), 7), 0);
}

TEST_F(P2pParseTest, DeviceAddressFromBeaconAndProbeResponse) {
  uint8_t addr[6] = {};
  // The frame subtype decides where the address is looked for: Device ID in a beacon (0x80),
  // Device Info in a probe response (0x50). A probe request (0x40) yields 0 even with a good
  // Device Info.
  Bytes beacon = P2pIes(Attr(P2P_ATTR_DEVICE_ID, {2, 1, 2, 3, 4, 5}));
  EXPECT_EQ(wlan_p2p_prot_get_dev_addr_from_ie(&vap_, beacon.data(), beacon.size(), 0x80, nullptr, addr), 1);
  EXPECT_EQ(addr[5], 5);
  EXPECT_EQ(wlan_p2p_prot_get_dev_addr_from_ie(&vap_, beacon.data(), beacon.size(), 0x50, nullptr, addr), 0);
  EXPECT_TRUE(Logged("Error, Probe Resp missing Device Info."));
  Bytes presp = P2pIes(Attr(P2P_ATTR_DEVICE_INFO, DeviceInfoBody({'p'})));
  // Cleared so that the address checked below can only come from this call.
  memset(addr, 0, 6);
  EXPECT_EQ(wlan_p2p_prot_get_dev_addr_from_ie(&vap_, presp.data(), presp.size(), 0x50, nullptr, addr), 1);
  EXPECT_EQ(addr[1], 0x11);
  EXPECT_EQ(wlan_p2p_prot_get_dev_addr_from_ie(&vap_, presp.data(), presp.size(), 0x40, nullptr, addr), 0);
  Bytes bad = P2pIes(Attr(P2P_ATTR_DEVICE_ID, {1}));
  // Elements that do not parse give 0, the same answer as a missing address; only the log tells
  // them apart.
  EXPECT_EQ(wlan_p2p_prot_get_dev_addr_from_ie(&vap_, bad.data(), bad.size(), 0x80, nullptr, addr), 0);
  EXPECT_TRUE(Logged("Error in parsing IE. SubType=0x80"));
}

TEST_F(P2pParseTest, ChannelListAttribute) {
  // Left uninitialised on purpose of the checks below: zeros found in it later were written by the
  // parser.
  p2p_chan_list list;
  uint8_t country[3] = {};
  Bytes body = {'U', 'S', 4, 81, 25};
  for (int i = 0; i < 25; i++) body.push_back(static_cast<uint8_t>(i + 1));
  body.insert(body.end(), {115, 25});
  for (int i = 0; i < 25; i++) body.push_back(static_cast<uint8_t>(100 + i));
  ASSERT_EQ(wlan_p2p_parse_channel_list(&vap_, body.data(), body.size(), &list, country), 0);
  EXPECT_EQ(country[0], 'U');
  ASSERT_EQ(list.reg_classes, 2u);
  // Of the 25 channels sent, the first 20 are kept and the parse still succeeds.
  EXPECT_EQ(list.reg_class[0].channels, 20);
  EXPECT_EQ(list.reg_class[0].channel[19], 20);
  EXPECT_EQ(list.reg_class[1].reg_class, 115);
  EXPECT_EQ(list.reg_class[1].channel[0], 100) << "channels beyond 20 are skipped, not misread";

  // Class 115 declares four channels and two are left, which fails the whole list, although class
  // 81 before it was complete.
  Bytes cut = {'U', 'S', 4, 81, 3, 1, 6, 115, 4, 36, 40};
  EXPECT_EQ(wlan_p2p_parse_channel_list(&vap_, cut.data(), cut.size(), &list, country), -1);
  EXPECT_TRUE(Logged("P2P: Invalid peer Channel List"));
  EXPECT_EQ(wlan_p2p_parse_channel_list(&vap_, cut.data(), 2, &list, country), -1);

  Bytes many = {'X', 'X', 0};
  // Thirteen classes of one channel each are sent; the first eleven fit and the rest are dropped
  // with a result of 0.
  for (uint8_t c = 0; c < 13; c++) many.insert(many.end(), {static_cast<uint8_t>(100 + c), 1, 36});
  ASSERT_EQ(wlan_p2p_parse_channel_list(&vap_, many.data(), many.size(), &list, country), 0);
  EXPECT_EQ(list.reg_classes, 11u);
  EXPECT_EQ(list.reserved[0], 0);
}

TEST_F(P2pParseTest, ReceivedChannelListLeavesTheRadioAlone) {
  ieee80211_radio ic{};
  const uint8_t initial[P2P_CHANSWITCH_LIST_LEN] = {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  11,
                                                   12, 13, 36, 40, 44, 48, 149, 153, 157, 161, 165};
  memcpy(ic.ic_chanswitch_list, initial, sizeof(initial));
  vap_.iv_ic = &ic;
  Bytes attr = {'U', 'S', 4, 81, 1, 6};
  ASSERT_EQ(Parse(P2pIes(Attr(P2P_ATTR_CHANNEL_LIST, attr))), 0);
  EXPECT_EQ(parsed_.channel_list_len, 6u);
  // Parsing an element may come from any peer in range, so it must not change which channels the
  // radio may use.
  EXPECT_EQ(memcmp(ic.ic_chanswitch_list, initial, sizeof(initial)), 0);

  // Narrowing is an explicit step for the negotiated peer's list.
  Bytes peer = {'U', 'S', 4, 81, 2, 6, 11, 115, 1, 36, 124, 9, 149};
  // Class 124 declares nine channels with one present, so the incomplete entry is not used and 149
  // is removed although it is in the data.
  ieee80211_p2p_restrict_radio_chan_list(&ic, peer.data(), peer.size());
  for (size_t i = 0; i < P2P_CHANSWITCH_LIST_LEN; i++) {
    bool keep = initial[i] == 6 || initial[i] == 11 || initial[i] == 36;
    // A removed channel becomes 0 in its own place and the others do not move up, so readers of
    // the list have to skip zeros.
    EXPECT_EQ(ic.ic_chanswitch_list[i], keep ? initial[i] : 0) << i;
  }
}

TEST_F(P2pParseTest, GroupIdNoaAndCapability) {
  const uint8_t* dev = nullptr;
  const uint8_t* ssid = nullptr;
  // Starts at 9 to show that a body with only the address sets the length to 0.
  size_t ssid_len = 9;
  Bytes gid = {2, 1, 2, 3, 4, 5};
  ASSERT_EQ(wlan_p2p_parse_group_id(&vap_, gid.data(), gid.size(), &dev, &ssid, &ssid_len), 0);
  EXPECT_EQ(ssid, nullptr);
  EXPECT_EQ(ssid_len, 0u);
  gid.insert(gid.end(), {'D', 'I'});
  ASSERT_EQ(wlan_p2p_parse_group_id(&vap_, gid.data(), gid.size(), &dev, &ssid, &ssid_len), 0);
  EXPECT_EQ(ssid_len, 2u);
  EXPECT_EQ(ssid[1], 'I');
  EXPECT_EQ(wlan_p2p_parse_group_id(&vap_, gid.data(), 5, &dev, &ssid, &ssid_len), -1);
  // An SSID is at most 32 octets: a body naming a longer one is refused whole, never cut to a different group name.
  gid.resize(6 + 32, 'x');
  ASSERT_EQ(wlan_p2p_parse_group_id(&vap_, gid.data(), gid.size(), &dev, &ssid, &ssid_len), 0);
  EXPECT_EQ(ssid_len, 32u);
  gid.push_back('y');
  ssid_len = 0;
  EXPECT_EQ(wlan_p2p_parse_group_id(&vap_, gid.data(), gid.size(), &dev, &ssid, &ssid_len), -1);

  // Numbers in the descriptor have their low octet first: 0x10 0x27 0 0 is 0x2710, a duration of
  // 10000, and 0xA0 0x86 1 0 is 0x186A0, an interval of 100000.
  Bytes noa = {3, 0x80 | 10, 1, 0x10, 0x27, 0, 0, 0xA0, 0x86, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  p2p_noa_info info{};
  ieee80211_p2p_parse_noa(noa.data(), 1, &info);
  EXPECT_EQ(info.index, 3);
  // The octet is stored rearranged: on the air the top bit is the power-save flag and the window
  // sits below it, here the flag is bit 0 and the window above it, so 0x8A becomes 21.
  EXPECT_EQ(info.ctwindow_opps, (10 << 1) | 1);
  EXPECT_EQ(info.noa_descriptors[0].duration, 10000u);
  EXPECT_EQ(info.noa_descriptors[0].interval, 100000u);
  EXPECT_EQ(info.noa_descriptors[0].start_time, 0xFFFFFFFFu);

  uint8_t d = 0, g = 0;
  // The first octet holds the device capabilities and the second the group's.
  Bytes cap = {0x25, 0x08};
  ieee80211_p2p_parse_capability(cap.data(), &d, &g);
  EXPECT_EQ(d, 0x25);
  EXPECT_EQ(g, 0x08);
}

}  // namespace
