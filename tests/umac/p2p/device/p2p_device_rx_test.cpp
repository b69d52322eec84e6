// The P2P device's input filter: probe requests answered while listening, frames handed on as RX_FRAME, the
// action-frame sequence tracker, the device-type match and the service descriptors of a service-hash request.
#include <atomic>

#include "p2p_device_fixture.h"
#include "umac/core/country.h"

namespace p2pdev {
namespace {

// Drives received management frames through the device's input filter and checks three outcomes:
// the filter's result, the frames recorded in Sent and the reports in events. A result of 1 means
// the frame was consumed, 0 that it goes on to the vap. The fixture class starts a listen on 2437
// before each test, so a test of the idle device has to stop it first. The later tests fill the
// advertised services and prefixes, then look them up by hash, both through a probe request and
// directly.
const Bytes kOfdm = {0x8C, 0x12, 0x98, 0x24};
// A request listing just these rates gets no answer, though it is still reported as RX_FRAME.
const Bytes k11b = {0x82, 0x84, 0x8B, 0x96};

class P2pDeviceRxTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    ASSERT_NE(Create(), nullptr);
    // A listen on 2437 with request id 5 and a duration of 500. No scan event is delivered
    // afterwards, so the request alone is enough for probe requests to be answered, and the id
    // comes back in the RX_FRAME events.
    ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2437, 5, 500, 0), 0);
  }
  // The first element of a probe response's body with this id, or empty.
  static Bytes FindIe(const Bytes& frame, uint8_t id) {
    // Elements start at 36: 24 octets of header plus 12 of fixed fields. Each step skips the id,
    // the length and the body. An element with an empty body looks the same to the caller as a
    // missing one.
    for (size_t pos = 36; pos + 2 <= frame.size(); pos += 2 + frame[pos + 1]) {
      if (frame[pos] == id) return Bytes(frame.begin() + pos + 2, frame.begin() + pos + 2 + frame[pos + 1]);
    }
    return {};
  }
};

TEST_F(P2pDeviceRxTest, ProbeRequestDuringListenIsAnswered) {
  ic->ic_radio_flags.set(IEEE80211_F_SHSLOT);
  EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm), 2437), 1);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& f = Sent()[0];
  EXPECT_EQ(f[0], 0x50);
  EXPECT_EQ(memcmp(f.data() + 4, kPeer, 6), 0);
  EXPECT_EQ(memcmp(f.data() + 10, p2p->vap->iv_myaddr, 6), 0);
  // The capability field follows the 8-octet timestamp and the 2-octet beacon interval, so it sits
  // at 24 + 10 = 34, low octet first.
  const uint16_t capinfo = static_cast<uint16_t>(f[34] | (f[35] << 8));
  // Short slot time, announced because the radio flag was set above.
  EXPECT_EQ(capinfo & 0x0400, 0x0400);
  // ESS and IBSS are both clear, as a P2P device outside a group is neither an AP nor an ad hoc
  // station.
  EXPECT_EQ(capinfo & 0x0003, 0);
  EXPECT_EQ(FindIe(f, 0), Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-'}));
  EXPECT_FALSE(FindIe(f, 1).empty());
  // Answering does not replace reporting: the same request is also handed to the handler.
  ASSERT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), 1);
  const ieee80211_p2p_event& ev = events.back().ev;
  EXPECT_EQ(ev.u.rx_frame.subtype, 0x40);
  EXPECT_EQ(ev.u.rx_frame.freq, 2437u);
  EXPECT_EQ(ev.u.rx_frame.rssi, 40);
  EXPECT_EQ(ev.req_id, 5u);
}

// Spectrum management is announced only when the radio has it on and the device's vap enables it.
TEST_F(P2pDeviceRxTest, ProbeResponseAnnouncesSpectrumManagementWhenRadioAndVapHaveIt) {
  struct Case {
    bool radio, vap, announced;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const Case& c : cases) {
    Sent().clear();
    ic->ic_radio_flags_ext2 = c.radio ? ic->ic_radio_flags_ext2 | IEEE80211_FEXT2_DOTH
                                      : ic->ic_radio_flags_ext2 & ~IEEE80211_FEXT2_DOTH;
    // The vap's flag word is overwritten whole, so each case starts with no other bit of it set.
    p2p->vap->iv_flags2 = c.vap ? IEEE80211_VAP_FLAGS2_DOTH : 0;
    EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm), 2437), 1);
    ASSERT_EQ(Sent().size(), 1u);
    const uint16_t capinfo = static_cast<uint16_t>(Sent()[0][34] | (Sent()[0][35] << 8));
    EXPECT_EQ((capinfo & 0x0100) != 0, c.announced) << c.radio << c.vap;
  }
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_DOTH);
  p2p->vap->iv_flags2 = 0;
}

TEST_F(P2pDeviceRxTest, ProbeRequestsThatGetNoAnswer) {
  // rx_frames separates two kinds of refusal: some requests go unanswered but are still reported,
  // while one on another frequency or without a P2P element is not reported either.
  struct Case {
    const char* what;
    Bytes frame;
    uint32_t freq;
    int rx_frames;
  } cases[] = {
      {"11b rates only", ProbeRequest(kPeer, k11b), 2437, 1},
      {"no wildcard SSID", ProbeRequest(kPeer, kOfdm, {}, {'x'}), 2437, 1},
      {"no rates", ProbeRequest(kPeer, {}), 2437, 1},
      {"another frequency", ProbeRequest(kPeer, kOfdm), 2412, 0},
      {"no P2P element", Cat({Header(0x40, kBroadcast, kPeer, kBroadcast), Elem(0, {'D', 'I', 'R', 'E', 'C', 'T', '-'}),
                              Elem(1, kOfdm)}),
       2437, 0},
      {"requested type of another category",
       ProbeRequest(kPeer, kOfdm, {}, {}, WpsIe({0x10, 0x6A, 0, 8, 0, 9, 0, 0x50, 0xF2, 4, 0, 1})), 2437, 1},
  };
  // The device's own type has category 1. The last case asks for category 9, so it fails on the
  // type alone; the other cases carry no requested type and are refused for their own reasons.
  const uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  ASSERT_EQ(wlan_p2p_set_primary_dev_type(p2p, pri), STATUS_SUCCESS);
  for (const Case& c : cases) {
    events.clear();
    Sent().clear();
    // The result is 1 in every case, so it cannot tell an answered request from an ignored one;
    // Sent and events do.
    EXPECT_EQ(Receive(c.frame, c.freq), 1) << c.what;
    EXPECT_TRUE(Sent().empty()) << c.what;
    EXPECT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), c.rx_frames) << c.what;
  }
}

TEST_F(P2pDeviceRxTest, ProbeRequestOutsideAListenNeedsThePrivFlags) {
  // Ends the listen begun in SetUp. The first request is then consumed without an answer, and the
  // same request is answered once the listen bits are set, with no new listen.
  wlan_p2p_stop(p2p, 1);
  EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm), 2437), 1);
  EXPECT_TRUE(Sent().empty());
  p2p_priv_set_listen_bits(ic, 1);
  EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm), 2437), 1);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(P2pDeviceRxTest, RequestedDeviceTypeMatchesByCategory) {
  const uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  const uint8_t sec[8] = {0, 7, 0, 0x50, 0xF2, 4, 0, 3};
  ASSERT_EQ(wlan_p2p_set_primary_dev_type(p2p, pri), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_set_secondary_dev_type(p2p, 1, sec), STATUS_SUCCESS);
  // Category 7 with the other six octets zero. It differs from the primary type and matches the
  // secondary one, so an answer shows that secondary types are searched too.
  const Bytes category_only = WpsIe({0x10, 0x6A, 0, 8, 0, 7, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm, {}, {}, category_only), 2437), 1);
  EXPECT_EQ(Sent().size(), 1u);

  // Zeros after the two category octets ask for the category alone. Once any of those six octets
  // is set they have to match as well: the third case has the right category but ends in 2 where
  // the device has 1.
  struct Case {
    uint8_t req[8];
    uint8_t own[8];
    int match;
  } cases[] = {
      {{0, 1, 0, 0x50, 0xF2, 4, 0, 1}, {0, 1, 0, 0x50, 0xF2, 4, 0, 1}, 1},
      {{0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0x50, 0xF2, 4, 0, 1}, 1},
      {{0, 1, 0, 0, 0, 0, 0, 2}, {0, 1, 0, 0x50, 0xF2, 4, 0, 1}, 0},
      {{0, 2, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0x50, 0xF2, 4, 0, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ieee80211_p2p_match_dev_type(c.req, c.own), c.match);
}

TEST_F(P2pDeviceRxTest, OtherFramesPassOrAreConsumed) {
  const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9};
  // Addressed to the vap and carrying a P2P element, so it is both reported and passed on with 0.
  // The three frames after it are consumed, and the count staying at 1 shows that none of them is
  // reported.
  Bytes resp = Cat({Header(0x50, p2p->vap->iv_myaddr, kPeer, kPeer), Bytes(12, 0), P2pIe(Attr(2, {0, 0}))});
  EXPECT_EQ(Receive(resp, 2437), 0);
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), 1);
  Bytes beacon = Cat({Header(0x80, kBroadcast, kPeer, kPeer), Bytes(12, 0), Elem(0, {'a'})});
  EXPECT_EQ(Receive(beacon, 2437), 1);
  Bytes not_for_me = Cat({Header(0x50, other, kPeer, kPeer), Bytes(12, 0), Elem(0, {'a'})});
  EXPECT_EQ(Receive(not_for_me, 2437), 1);
  Bytes no_ies = Cat({Header(0x50, p2p->vap->iv_myaddr, kPeer, kPeer), Bytes(12, 0)});
  EXPECT_EQ(Receive(no_ies, 2437), 1);
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), 1);
  // Not running: only action frames are looked at.
  EXPECT_EQ(Receive(beacon, 2437, 1), 0);
}

// The device is deleted while the vap's receive filter, on another thread, is inside the device's event handler for
// a frame it hands on: the deletion waits for the filter, which finds the object whole to its end.
TEST_F(P2pDeviceRxTest, DeletionWaitsForTheReceiveFilterUsingTheObject) {
  // Static because the handler is passed as a plain function pointer: its lambda cannot capture,
  // but it can still name a static object.
  static HandlerGate gate;
  gate.Reset();
  // A different handler is refused while one is registered, so the fixture's has to be cleared
  // first.
  ASSERT_EQ(wlan_p2p_register_event_handlers(p2p, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_register_event_handlers(p2p, nullptr,
                                             [](void*, const ieee80211_p2p_event* ev) {
                                               if (ev->type != IEEE80211_P2P_EVENT_RX_FRAME) return;
                                               gate.Hold();
                                             }),
            STATUS_SUCCESS);
  // Kept in a local because p2p is cleared below and the object deleted, while the vap is needed
  // up to the detach at the end.
  ieee80211_vap* vap = p2p->vap;
  const Bytes f = Cat({Header(0x50, vap->iv_myaddr, kPeer, kPeer), Bytes(12, 0), P2pIe(Attr(2, {0, 0}))});
  // Built by hand since Receive works through p2p, which is null by the time the filter runs.
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  memcpy(buf->data, f.data(), f.size());
  buf->length = static_cast<ULONG>(f.size());
  buf->ni = ieee80211_ref_bss_node(vap);
  // Starts at -1, a value the filter is not expected to return, so a call that never finished
  // would show.
  std::atomic<int> consumed{-1};
  ieee80211_p2p* owner = p2p;
  // Ownership moves to the deleting thread; TearDown then finds null and does not delete again.
  p2p = nullptr;
  ExpectDeletionWaitsForTheFilter(
      &gate,
      [vap, buf, &consumed] {
        mgmt_rx_status rs{};
        rs.rs_freq = 2437;
        consumed = ieee80211_p2p_input_filter_mgmt(vap, buf, 0x50, 0, &rs);
      },
      [owner] { wlan_p2p_delete(owner); });
  EXPECT_EQ(gate.calls.load(), 1);
  EXPECT_EQ(consumed.load(), 0) << "the probe response goes on to the vap";
  // Both threads have been joined by now, so the filter no longer uses the buffer or its node.
  ieee80211_free_node(buf->ni);
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
}

// A GAS action frame (not a P2P public action frame) from a transmitter, with this sequence control.
Bytes Action(const uint8_t* vap_addr, const uint8_t* ta, uint16_t seq, bool retry) {
  // 0x08 in the second frame control octet is the Retry bit. Everything else stays equal, so a
  // retransmission differs from its original in that bit alone.
  return Cat({Header(0xD0, vap_addr, ta, ta, seq, retry ? 0x08 : 0), {0x04, 0x0A, 0x01}});
}

TEST_F(P2pDeviceRxTest, RetransmittedActionFramesAreDroppedWithinTwoSeconds) {
  const uint8_t* me = p2p->vap->iv_myaddr;
  EXPECT_EQ(Receive(Action(me, kPeer, 0x120, false), 2437), 0);
  // The result stays 0 for the duplicate: the drop concerns the RX_FRAME report, and the frame
  // still goes on to the vap.
  EXPECT_EQ(Receive(Action(me, kPeer, 0x120, true), 2437), 0);
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), 1);
  EXPECT_GE(LinesWith("RETRY/DUPLICATE, dropping"), 1);
  // One millisecond past the window, so the same transmitter and sequence control count as a new
  // frame.
  vk::kernel::AdvanceMs(2001);
  EXPECT_EQ(Receive(Action(me, kPeer, 0x120, true), 2437), 0);
  EXPECT_EQ(Count(IEEE80211_P2P_EVENT_RX_FRAME), 2);

  // Ten new transmitters on top of kPeer make eleven, and the clock is not advanced between them.
  // Exactly one finds no room.
  for (uint8_t i = 0; i < 10; i++) {
    const uint8_t ta[6] = {0x02, 0, 0, 0, 1, i};
    Receive(Action(me, ta, 0x10, false), 2437);
  }
  EXPECT_EQ(LinesWith("No room in act frm seq tracker\n"), 1);
}

// Service block with the given names; each name's hash is its first six octets (padded with zeros).
p2p_service_block* Services(NIC_DEV* osdev, const std::vector<std::string>& names) {
  // Block, entries and name text share one allocation. For "org.print", "org.play" and "net.x" the
  // text takes 9 + 8 + 5 = 22 octets.
  size_t size = sizeof(p2p_service_block) + names.size() * sizeof(p2p_service_entry);
  for (const std::string& n : names) size += n.size();
  auto* block = static_cast<p2p_service_block*>(ieee80211_osdev_zalloc(osdev, static_cast<ULONG>(size)));
  block->count = static_cast<uint16_t>(names.size());
  auto* text = reinterpret_cast<uint8_t*>(&block->entries[names.size()]);
  for (size_t i = 0; i < names.size(); i++) {
    p2p_service_entry& e = block->entries[i];
    e.adv_id = 0x100 + static_cast<uint32_t>(i);
    e.config_methods = 0x0080;
    // The allocation is zeroed, so a short name needs no explicit padding: "net.x" becomes its
    // five characters and a zero, while "org.print" is cut to "org.pr".
    memcpy(e.name_hash, names[i].c_str(), std::min<size_t>(6, names[i].size()));
    e.name_len = static_cast<uint8_t>(names[i].size());
    memcpy(text, names[i].data(), names[i].size());
    // Points into the block itself with no terminator, so name_len is needed to read it and the
    // name lives as long as the block.
    e.name = text;
    text += names[i].size();
  }
  return block;
}

TEST_F(P2pDeviceRxTest, ServiceHashOfAPrefixAnswersEveryMatchingService) {
  ASSERT_EQ(wlan_p2p_set_advertised_services(p2p, Services(p2p->osdev, {"org.print", "org.play", "net.x"})), 0);
  auto* pre = static_cast<p2p_prefix_block*>(
      ieee80211_osdev_zalloc(p2p->osdev, sizeof(p2p_prefix_block) + sizeof(p2p_prefix_entry) + 4));
  pre->count = 1;
  // Any six octets serve here, as the test only needs the request to carry the same ones; they are
  // not computed from "org.".
  memcpy(pre->entries[0].hash, "PFXORG", 6);
  auto* text = reinterpret_cast<uint8_t*>(&pre->entries[1]);
  memcpy(text, "org.", 4);
  pre->entries[0].len = 4;
  pre->entries[0].prefix = text;
  ASSERT_EQ(wlan_p2p_set_advertised_service_prefix_names(p2p, pre), 0);

  const Bytes hash = {'P', 'F', 'X', 'O', 'R', 'G'};
  EXPECT_EQ(Receive(ProbeRequest(kPeer, kOfdm, Attr(21, hash)), 2437), 1);
  // The order matters: the descriptors, then an update with a null descriptor, then the request
  // itself as RX_FRAME.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ev.type, (uint32_t)IEEE80211_P2P_EVENT_SRV_DESC_UPDATE);
  const Bytes& d = events[0].desc;
  // Three octets of id and length, then seven octets plus the name for each match: 3 + 14 + 9 + 8
  // = 34. "net.x" lacks the prefix and adds nothing.
  ASSERT_EQ(d.size(), 3u + 2 * 7 + 9 + 8);
  EXPECT_EQ(d[0], 25);
  EXPECT_EQ(d[1] | (d[2] << 8), 2 * 7 + 9 + 8);
  EXPECT_EQ(d[3], 0x00);
  EXPECT_EQ(d[4], 0x01);  // the first service's advertisement id, little-endian
  EXPECT_EQ(events[1].ev.type, (uint32_t)IEEE80211_P2P_EVENT_SRV_DESC_UPDATE);
  EXPECT_EQ(events[1].ev.u.srv_desc.desc, nullptr);
  EXPECT_EQ(events[2].ev.type, (uint32_t)IEEE80211_P2P_EVENT_RX_FRAME);
  EXPECT_EQ(Sent().size(), 1u);

  uint8_t* out = nullptr;
  uint16_t len = 0;
  const uint8_t none[6] = {'z', 'z', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(wlan_p2p_find_service_descriptors(p2p, 1, none, &out, &len), P2P_STATUS_NOT_FOUND);
  // The hash Services stored for "net.x". It matches one service directly, without a prefix,
  // giving 3 + 7 + 5 = 15 octets.
  const uint8_t own[6] = {'n', 'e', 't', '.', 'x', 0};
  ASSERT_EQ(wlan_p2p_find_service_descriptors(p2p, 1, own, &out, &len), 0);
  EXPECT_EQ(len, 3 + 7 + 5);
  // The caller owns the returned attribute and frees it with the device's allocator.
  ieee80211_osdev_free(p2p->osdev, out);
}

TEST_F(P2pDeviceRxTest, ManyHashesCannotGrowTheAttributePastOneProbeResponse) {
  ASSERT_EQ(wlan_p2p_set_advertised_services(p2p, Services(p2p->osdev, {std::string(200, 's')})), 0);
  std::vector<uint8_t> hashes;
  // Every hash equals the one stored for the 200-character name. Unlimited, 400 matches would need
  // 400 * 207 = 82800 octets, more than the 16-bit length can express.
  for (int i = 0; i < 400; i++) hashes.insert(hashes.end(), {'s', 's', 's', 's', 's', 's'});
  uint8_t* out = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(wlan_p2p_find_service_descriptors(p2p, 400, hashes.data(), &out, &len), 0);
  EXPECT_LE(len, P2P_MAX_SERVICE_DESC_ATTR + 3);
  // The attribute's own length field must agree with the returned length after the limit was
  // applied, the 3 being the id and the length field.
  EXPECT_EQ((out[1] | (out[2] << 8)) + 3, len);
  ieee80211_osdev_free(p2p->osdev, out);
}

}  // namespace
}  // namespace p2pdev
