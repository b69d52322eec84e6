// The P2P elements our writers build, carried in probe requests and P2P action frames, written to a capture file
// and decoded by tshark: the decoder must find no malformed packet and no error-level expert note. Skipped where
// tshark is not installed. (The tshark of this platform reports every Persistent Group Info attribute as
// malformed whatever its content, so that attribute is checked by its golden bytes only.)
#include <cstdio>
#include <cstring>
#include <string>

#include "p2p_test_support.h"
#include "tests/temp_dir.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2pbuf.h"

namespace {

using namespace p2ptest;

const uint8_t kDev[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kPeer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const uint8_t kCountry[3] = {'U', 'S', 0x04};
const uint8_t kPriType[8] = {0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};

Bytes Header(uint8_t fc0, const uint8_t* da, const uint8_t* bssid) {
  return Cat({{fc0, 0, 0, 0}, Bytes(da, da + 6), Bytes(kDev, kDev + 6), Bytes(bssid, bssid + 6), {0x10, 0x00}});
}

// Builds one frame: header, optional fixed body, one P2P element from the attribute writers.
template <typename Attrs>
Bytes Frame(const Bytes& head, Attrs attrs, int subtype = -1) {
  std::vector<uint8_t> area(2347, 0);
  p2pbuf b;
  p2pbuf_init(&b, area.data(), static_cast<int64_t>(area.size()));
  if (subtype >= 0) p2pbuf_add_public_action_hdr(&b, static_cast<uint8_t>(subtype), 0x21);
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  attrs(&b);
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  EXPECT_FALSE(p2pbuf_overflowed(&b));
  Bytes f = head;
  f.insert(f.end(), area.data(), b.pos);
  return f;
}

void Put32(FILE* f, uint32_t v) { fwrite(&v, 4, 1, f); }

TEST(P2pTsharkTest, WrittenElementsDecodeCleanly) {
  FILE* probe = popen("command -v tshark", "r");
  char path[256] = {};
  bool found = probe != nullptr && fgets(path, sizeof(path), probe) != nullptr;
  if (probe != nullptr) pclose(probe);
  if (!found) GTEST_SKIP() << "tshark is not installed";

  p2p_chan_list cl{};
  for (uint8_t ch = 1; ch <= 11; ch++) p2p_add_chan_to_chan_list(&cl, 81, ch);
  for (uint8_t ch : {36, 40, 44, 48}) p2p_add_chan_to_chan_list(&cl, 115, ch);
  uint8_t sec[8 * 5];
  for (int i = 0; i < 5; i++) memcpy(sec + 8 * i, kPriType, 8);
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'};

  std::vector<Bytes> frames;
  // Probe request: SSID "DIRECT-", OFDM rates, then the P2P element.
  Bytes preq = Cat({Header(0x40, bcast, bcast), Bytes{0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'},
                    Bytes{1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}});
  frames.push_back(Frame(preq, [&](p2pbuf* b) {
    p2pbuf_add_capability(b, 0x25, 0x00);
    p2pbuf_add_listen_channel(b, kCountry, 81, 6);
    p2pbuf_add_ext_listen_timing(b, 500, 1000);
    p2pbuf_add_device_id(b, kPeer);
  }));
  // GO Negotiation Request.
  frames.push_back(Frame(Header(0xD0, kPeer, kPeer), [&](p2pbuf* b) {
    p2pbuf_add_capability(b, 0x25, 0x0A);
    p2pbuf_add_go_intent(b, (7 << 1) | 1);
    p2pbuf_add_config_timeout(b, 100, 20);
    p2pbuf_add_listen_channel(b, kCountry, 81, 6);
    p2pbuf_add_ext_listen_timing(b, 500, 1000);
    p2pbuf_add_intended_addr(b, kDev);
    p2pbuf_add_channel_list(b, kCountry, &cl);
    p2pbuf_add_device_info(b, kDev, "Living room", 11, 0x0188, kPriType, 5, sec);
    p2pbuf_add_operating_channel(b, kCountry, 115, 36);
  }, 0));
  // A GO Negotiation Request whose attributes run over 251 octets and are split into two elements. tshark reads
  // each element on its own, so the attributes are sized to meet the cut at an attribute boundary; an attribute
  // cut in the middle is reassembled by our parser (see the round-trip test).
  uint8_t many[8 * 20];
  for (int i = 0; i < 20; i++) memcpy(many + 8 * i, kPriType, 8);
  frames.push_back(Frame(Header(0xD0, kPeer, kPeer), [&](p2pbuf* b) {
    p2pbuf_add_capability(b, 0x25, 0x0A);
    p2pbuf_add_go_intent(b, (7 << 1) | 1);
    p2pbuf_add_channel_list(b, kCountry, &cl);
    p2pbuf_add_device_info(b, kDev, "Living room", 11, 0x0188, kPriType, 20, many);
    p2pbuf_add_operating_channel(b, kCountry, 115, 36);
    p2pbuf_add_config_timeout(b, 100, 20);
    p2pbuf_add_intended_addr(b, kDev);  // octet 251
    p2pbuf_add_listen_channel(b, kCountry, 81, 6);
    p2pbuf_add_ext_listen_timing(b, 500, 1000);
  }, 0));
  ASSERT_EQ(frames.back()[24 + 8 + 1], 255);
  ASSERT_EQ(frames.back()[24 + 8 + 2 + 255 + 1], 4 + 15);
  // GO Negotiation Response with status.
  frames.push_back(Frame(Header(0xD0, kPeer, kPeer), [&](p2pbuf* b) {
    p2pbuf_add_status(b, 0);
    p2pbuf_add_capability(b, 0x25, 0x0A);
    p2pbuf_add_go_intent(b, 15 << 1);
    p2pbuf_add_config_timeout(b, 100, 20);
    p2pbuf_add_operating_channel(b, kCountry, 81, 6);
    p2pbuf_add_intended_addr(b, kDev);
    p2pbuf_add_channel_list(b, kCountry, &cl);
    p2pbuf_add_device_info(b, kDev, "Living room", 11, 0x0188, kPriType, 0, nullptr);
    p2pbuf_add_group_id(b, kDev, ssid, sizeof(ssid));
  }, 1));
  // Invitation Request.
  frames.push_back(Frame(Header(0xD0, kPeer, kPeer), [&](p2pbuf* b) {
    p2pbuf_add_config_timeout(b, 0, 0);
    p2pbuf_add_invitation_flags(b, 1);
    p2pbuf_add_operating_channel(b, kCountry, 81, 11);
    p2pbuf_add_group_bssid(b, kDev);
    p2pbuf_add_channel_list(b, kCountry, &cl);
    p2pbuf_add_group_id(b, kDev, ssid, sizeof(ssid));
    p2pbuf_add_device_info(b, kDev, "TV", 2, 0x0188, kPriType, 0, nullptr);
  }, 3));
  // Provision Discovery Request with the service attributes.
  frames.push_back(Frame(Header(0xD0, kPeer, kPeer), [&](p2pbuf* b) {
    p2pbuf_add_capability(b, 0x25, 0x00);
    p2pbuf_add_device_info(b, kDev, "Printer", 7, 0x0188, kPriType, 0, nullptr);
    p2pbuf_add_connection_capability(b, 1);
    p2pbuf_add_advertisement_id(b, 0x1234, kDev);
    p2pbuf_add_session_id(b, 7, kDev);
    p2pbuf_add_feature_capability(b, 0x0001);
  }, 7));
  // Probe request with service hashes; Notice of Absence in a presence response.
  const uint8_t hashes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  frames.push_back(Frame(preq, [&](p2pbuf* b) {
    p2pbuf_add_capability(b, 0x25, 0x00);
    p2pbuf_add_service_hash_attributes(b, hashes, 2);
  }));
  p2p_noa_info noa{};
  noa.index = 1;
  noa.ctwindow_opps = (10 << 1) | 1;
  noa.num_descriptors = 1;
  noa.noa_descriptors[0] = {255, 25000, 102400, 5000};
  Bytes presence = Cat({Header(0xD0, kPeer, kDev), Bytes{127, 0x50, 0x6F, 0x9A, 9, 2, 0x21}});
  frames.push_back(Frame(presence, [&](p2pbuf* b) {
    p2pbuf_add_status(b, 0);
    b->pos = ieee80211_p2p_add_noa_attr(b->pos, &noa, 0);
    b->remaining -= 2 + 3 + 13 + 2;
  }));

  vk::test::TempDir dir;
  std::string file = dir.File("p2p_written_elements.pcap");
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  Put32(f, 0xA1B2C3D4);
  uint16_t ver[2] = {2, 4};
  fwrite(ver, 2, 2, f);
  Put32(f, 0);
  Put32(f, 0);
  Put32(f, 65535);
  Put32(f, 105);  // IEEE 802.11 without radio header
  for (size_t i = 0; i < frames.size(); i++) {
    Put32(f, static_cast<uint32_t>(i));
    Put32(f, 0);
    Put32(f, static_cast<uint32_t>(frames[i].size()));
    Put32(f, static_cast<uint32_t>(frames[i].size()));
    fwrite(frames[i].data(), 1, frames[i].size(), f);
  }
  fclose(f);

  std::string cmd = "tshark -n -r '" + file + "' -V -o wlan.check_fcs:FALSE 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char line[1024];
  while (fgets(line, sizeof(line), out) != nullptr) text += line;
  pclose(out);
  EXPECT_NE(text.find("Frame 8:"), std::string::npos) << text;
  EXPECT_NE(text.find("P2P"), std::string::npos);
  EXPECT_NE(text.find("Living room"), std::string::npos) << "the Device Info name is decoded";
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_EQ(text.find("[Expert Info (Error"), std::string::npos) << text;
}

}  // namespace
