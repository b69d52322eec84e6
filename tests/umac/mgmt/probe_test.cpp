// Probe requests to the access point and its probe responses: which requests are answered, what the response
// carries, and the probe-response template offload control hands the firmware.
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"

namespace {

// Drives the probe request and probe response paths of the stack and compares the resulting frames
// byte by byte. Request builds a raw 802.11 frame, Receive passes it to ieee80211_recv_probereq,
// and whatever the stack transmits lands in `sent`, which the tests then index by offset. Later
// tests call the senders and the template functions directly instead. The radio, vap and nodes
// come from StackStandin and are shared mutable state within a test, so several tests clear `sent`
// or switch a mode or flag back between steps.
constexpr UCHAR kStation[6] = {0x02, 0, 0, 0, 0, 0x5A};

struct Probe : StackStandin {
  // A second access point of the radio (for the test that needs one); the world takes it down with the first.
  ieee80211_vap other{};
  ieee80211_node other_bss{};
  // The base SetUp has to run first, since the lines after it fill in the BSS node it provides.
  // The SSID and rates set here are the bytes the response checks look for.
  void SetUp() override {
    StackStandin::SetUp();
    bss.ni_esslen = 2;
    std::memcpy(bss.ni_essid, "ap", 2);
    bss.ni_intval = 100;
    // Rates are in units of 500 kb/s with the high bit marking a basic rate: 0x82 is 2 units, 1
    // Mb/s, and the others are 2, 5.5 and 11 Mb/s.
    static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96};
    bss.ni_rates.rs_nrates = sizeof(kRates);
    std::memcpy(bss.ni_rates.rs_rates, kRates, sizeof(kRates));
  }
  // A probe request from `sa` with these elements.
  Bytes Request(const Bytes& elements, const UCHAR* sa = kStation) {
    // Frame control 0x40 is a probe request; duration and a broadcast receiver follow. With the
    // sender, a broadcast BSSID and two bytes of sequence control the header comes to 4 + 6 + 6 +
    // 6 + 2 = 24 bytes, so the elements start at offset 24.
    Bytes f = hex("4000 0000 ffffffffffff");
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), 6, 0xFF);
    f.insert(f.end(), {0x00, 0x00});
    f.insert(f.end(), elements.begin(), elements.end());
    return f;
  }
  // `on` is the node the frame is taken to have come in on, the BSS node by default. The buffer
  // stays with the caller, so it is freed here whether the request was answered or refused.
  NTSTATUS Receive(const Bytes& frame, ieee80211_node* on = nullptr) {
    mgmt_buf* b = rx(frame);
    const NTSTATUS st = ieee80211_recv_probereq(on != nullptr ? on : &bss, b, MGMT_FC0_PROBE_REQ);
    mgmt_buf_free(b);
    return st;
  }
};

// Each row gives the request's elements, whether the SSID is hidden, and the one counter a refusal
// must raise. In the overrun rows a length byte claims more than is left: dd09 asks for 9 bytes
// where 6 follow, so the well-formed rates among those 6 must not count and the rates are reported
// missing.
TEST_F(Probe, WhichRequestsAreAnswered) {
  struct Case {
    const char* name;
    const char* elements;
    bool hidden;
    NTSTATUS result;
    ULONG missing, toobig, mismatch;
  } cases[] = {
      {"wildcard", "0000 010482848b96", false, 0, 0, 0, 0},
      {"directed to the BSS", "00026170 010482848b96", false, 0, 0, 0, 0},
      {"another SSID", "00026263 010482848b96", false, (NTSTATUS)0xC000000D, 0, 0, 1},
      {"wildcard to a hidden SSID", "0000 010482848b96", true, (NTSTATUS)0xC000000D, 0, 0, 1},
      {"directed to a hidden SSID", "00026170 010482848b96", true, 0, 0, 0, 0},
      {"no rates", "0000", false, (NTSTATUS)0xC000000D, 1, 0, 0},
      {"no SSID", "010482848b96", false, (NTSTATUS)0xC000000D, 1, 0, 0},
      {"37 rates",
       "0000 0125 02020202020202020202020202020202020202020202020202020202020202020202020202", false,
       (NTSTATUS)0xC000000D, 0, 1, 0},
      {"33-byte SSID", "0021 616161616161616161616161616161616161616161616161616161616161616161 010482848b96", false,
       (NTSTATUS)0xC000000D, 0, 1, 0},
      {"rates element overrunning the frame", "0000 010982848b96", false, (NTSTATUS)0xC000000D, 1, 0, 0},
      {"elements after an overrun are not read", "0000 dd09 010482848b96", false, (NTSTATUS)0xC000000D, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // The expected counts are per row, so the counters and the sent frames start from zero each
    // time.
    vap.iv_stats = {};
    // Only the hidden-SSID bit changes; the vap's other flags must survive from row to row.
    vap.iv_flags = c.hidden ? vap.iv_flags | 0x8000000 : vap.iv_flags & ~0x8000000u;
    EXPECT_EQ(Receive(Request(hex(c.elements))), c.result);
    EXPECT_EQ(vap.iv_stats.is_rx_elem_missing, c.missing);
    EXPECT_EQ(vap.iv_stats.is_rx_elem_toobig, c.toobig);
    EXPECT_EQ(vap.iv_stats.is_rx_ssidmismatch, c.mismatch);
    EXPECT_EQ(vap.iv_stats.is_rx_discard, c.result == 0 ? 0u : 1u);
    ASSERT_EQ(sent.size(), c.result == 0 ? 1u : 0u);
    if (c.result != 0) continue;
    const Bytes& r = sent[0];
    EXPECT_EQ(r[0], MGMT_FC0_PROBE_RESP);
    EXPECT_TRUE(mgmt_addr_eq(r.data() + 4, kStation));
    EXPECT_TRUE(mgmt_addr_eq(r.data() + 10, vap.iv_myaddr));
    EXPECT_TRUE(mgmt_addr_eq(r.data() + 16, bss.ni_bssid));
    // The response's fixed part is a 24-byte header, 8 of timestamp, 2 of beacon interval and 2 of
    // capabilities, so the SSID element starts at 36. It takes 4 bytes, which puts the rates at
    // 40.
    EXPECT_EQ(Bytes(r.begin() + 36, r.begin() + 40), hex("00026170")) << "a probe response never hides its SSID";
    EXPECT_EQ(Bytes(r.begin() + 40, r.begin() + 46), hex("010482848b96"));
  }
}

TEST_F(Probe, RefusedBySenderAndVap) {
  const Bytes wildcard = hex("0000 010482848b96");
  // The lowest bit of the first octet marks a group address, which cannot be a sender.
  static const UCHAR kGroup[6] = {0x03, 0, 0, 0, 0, 1};
  EXPECT_EQ(Receive(Request(wildcard, kGroup)), (NTSTATUS)0xC000000D);
  vap.iv_opmode = IEEE80211_M_STA;
  EXPECT_EQ(Receive(Request(wildcard)), (NTSTATUS)0xC000000D);
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(Receive(Request(wildcard)), (NTSTATUS)0xC000000D);
  vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  const Bytes full = Request(wildcard);
  EXPECT_EQ(Receive(Bytes(full.begin(), full.begin() + 20)), (NTSTATUS)0xC000000D) << "shorter than a header";
  // One discard for each refusal above: group sender, station mode, vap not ready, and a frame cut
  // to 20 bytes.
  EXPECT_EQ(vap.iv_stats.is_rx_discard, 4u);
  EXPECT_TRUE(sent.empty());
  // The receive path hands probe requests to this routine.
  EXPECT_NE(mgmt_stack_production.recv_probereq, nullptr);
}

// A known station of one access point asking for the SSID of another access point of the radio gets that one's
// answer; the same request coming in on the BSS node is a mismatch.
TEST_F(Probe, AnotherAccessPointOfTheRadioAnswersForItsSsid) {
  static const UCHAR kOther[6] = {0x02, 0, 0, 0, 0, 0x21};
  AddVap(&other, IEEE80211_M_HOSTAP, kOther);
  other.iv_bss = &other_bss;
  world.InsertNode(&other_bss, &other, kOther);
  std::memcpy(other_bss.ni_bssid, kOther, 6);
  other_bss.ni_esslen = 5;
  std::memcpy(other_bss.ni_essid, "guest", 5);
  // The sender is the known peer both times; only the node passed to Receive differs between the
  // two calls.
  const Bytes request = Request(hex("00056775657374 010482848b96"), peer.ni_macaddr);
  EXPECT_EQ(Receive(request, &bss), (NTSTATUS)0xC000000D);
  EXPECT_EQ(vap.iv_stats.is_rx_ssidmismatch, 1u);
  EXPECT_EQ(Receive(request, &peer), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(mgmt_addr_eq(sent[0].data() + 10, kOther));
  EXPECT_EQ(Bytes(sent[0].begin() + 36, sent[0].begin() + 43), hex("00056775657374"));
  // The test inserted this node itself, so it also takes it out and frees its lock.
  world.RemoveNode(&other_bss);
  NdisFreeSpinLock(&other_bss.ni_lock);
}

TEST_F(Probe, VendorElementOfTheCapturedOuiIsKept) {
  ieee80211_probereq_capture cap{};
  std::memcpy(cap.oui, "\x00\x50\xF2", 3);
  vap.iv_probereq_capture = &cap;
  // Two vendor elements with different OUIs: only the first matches 00:50:F2, and it is captured
  // whole, with its id and length bytes, 7 bytes in all.
  const Bytes request = Request(hex("0000 010482848b96 dd050050f20401 dd04001122aa"));
  EXPECT_EQ(Receive(request), 0);
  EXPECT_EQ(cap.len, 0) << "not while disabled";
  cap.enable = 1;
  EXPECT_EQ(Receive(request), 0);
  EXPECT_EQ(Bytes(cap.buf, cap.buf + cap.len), hex("dd050050f20401"));
  // `cap` lives on this test's stack, so the vap must not keep pointing to it.
  vap.iv_probereq_capture = nullptr;
}

TEST_F(Probe, ResponseBodyOfAnIbssAndTheTemplate) {
  vap.iv_opmode = IEEE80211_M_IBSS;
  ASSERT_EQ(ieee80211_send_proberesp(&peer, kStation, hex("dd03aabbcc").data(), 5), 0);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& r = sent[0];
  // Bit 0 of the capabilities is ESS and bit 1 is IBSS; exactly the second must be set.
  EXPECT_EQ(get16(r.data() + 34) & 0x3, 0x2);
  // Element 6, the IBSS parameter set: two bytes of ATIM window, here 0.
  const Bytes ibss_params = hex("0602 0000");
  EXPECT_NE(std::search(r.begin(), r.end(), ibss_params.begin(), ibss_params.end()), r.end());
  EXPECT_EQ(Bytes(r.end() - 5, r.end()), hex("dd03aabbcc")) << "the caller's elements come last";
  vap.iv_opmode = IEEE80211_M_HOSTAP;

  // The template: header only until its first update, then the whole response to nobody.
  mgmt_buf* t = ieee80211_prob_resp_alloc(&bss);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->length, 24u);
  EXPECT_EQ(Bytes(t->data, t->data + 2), hex("5002"));
  EXPECT_EQ(t->ni, &bss);
  ULONG info[2] = {0, 0};
  ic.ic_nonerpsta = 1;
  ic.ic_radio_flags.set(IEEE80211_F_USEBARKER);
  vap.iv_bcn_update_flags |= IEEE80211_BCN_UPDATE_ERP;
  EXPECT_EQ(ieee80211_prb_template_update(&bss, info, t), 0);
  // 0x5 is bits 0 and 2, as in the ERP element: a non-ERP station is present and Barker preambles
  // are in use, while the protection bit between them stays clear.
  EXPECT_EQ(info[0], 0x5u);
  EXPECT_EQ(Bytes(t->data + 4, t->data + 10), Bytes(6, 0));
  EXPECT_GT(t->length, 40u);
  const ULONG len = t->length;
  ieee80211_set_beacon_suppress(&vap, 1);
  // Cutting the length back to the bare header makes a rebuild visible: it must stay 24 while
  // beacons are suppressed and return to `len` afterwards.
  t->length = 24;
  EXPECT_EQ(ieee80211_prb_template_update(&bss, info, t), -1);
  EXPECT_EQ(t->length, 24u) << "not rebuilt while beacons are held";
  ieee80211_set_beacon_suppress(&vap, 0);
  EXPECT_EQ(ieee80211_prb_template_update(&bss, info, t), 0);
  EXPECT_EQ(t->length, len);
  // The template holds its node from the allocation on, so that is given back and the pointer
  // cleared before the buffer is freed.
  ieee80211_free_node(t->ni);
  t->ni = nullptr;
  mgmt_buf_free(t);
}

}  // namespace

namespace {

TEST_F(Probe, AStationsRequestCarriesTheChannelsRatesAndCapabilities) {
  vap.iv_opmode = IEEE80211_M_STA;
  ieee80211_rateset& rs = vap.iv_rates[ieee80211_chan2mode(&chan)];
  // Twelve rates do not fit the supported-rates element, which holds eight; the last four go into
  // the extended one, id 50, expected below.
  static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  rs.rs_nrates = sizeof(kRates);
  std::memcpy(rs.rs_rates, kRates, sizeof(kRates));
  const Bytes app = hex("dd0400112233");
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_PROBEREQ, app.data(), (ULONG)app.size()), 0);
  const Bytes extra = hex("dd03aabbcc");
  static const UCHAR kAny[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(ieee80211_send_probereq(&bss, vap.iv_myaddr, kAny, kAny, (const UCHAR*)"ap", 2, extra.data(),
                                    (ULONG)extra.size()),
            0);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& r = sent[0];
  EXPECT_EQ(r[0], MGMT_FC0_PROBE_REQ);
  EXPECT_TRUE(mgmt_addr_eq(r.data() + 4, kAny) && mgmt_addr_eq(r.data() + 10, vap.iv_myaddr));
  std::vector<int> ids;
  // Walks the elements by id and length, each step being 2 + length bytes.
  for (size_t at = 24; at + 2 <= r.size(); at += 2 + r[at + 1]) ids.push_back(r[at]);
  // In order: SSID, rates, extended rates, HT capabilities, extended capabilities, then the two
  // vendor elements.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 50, 45, 127, 221, 221}));
  EXPECT_EQ(Bytes(r.begin() + 24, r.begin() + 28), hex("00026170"));
  EXPECT_EQ(Bytes(r.end() - 11, r.end()), hex("dd03aabbcc dd0400112233")) << "the caller's, then the application's";
  // A wildcard request on a legacy phy mode: no HT elements.
  sent.clear();
  vap.iv_cur_mode = IEEE80211_MODE_11G;
  ASSERT_EQ(ieee80211_send_probereq(&bss, vap.iv_myaddr, kAny, kAny, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].begin() + 26), hex("0000"));
  // This counts bytes of value 45 in the whole body, not element ids, so test data added here must
  // not contain 0x2D.
  EXPECT_EQ(std::count(sent[0].begin() + 24, sent[0].end(), 45), 0);
  wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0);
}

// The BSS's interworking element goes last, and only when the station looks for particular hotspots.
TEST_F(Probe, AStationLookingForHotspotsRepeatsTheBsssInterworkingElement) {
  vap.iv_opmode = IEEE80211_M_STA;
  const Bytes iw = hex("6b0713 0a0b0c0d0e0f");  // access network type 3, then a HESSID
  bss.ni_interworking_len = (UCHAR)iw.size();
  std::memcpy(bss.ni_interworking, iw.data(), iw.size());
  static const UCHAR kAny[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Sends one request and returns its last 9 bytes, the size of `iw`. Anything but exactly one
  // frame gives an empty result, which also differs from `iw`.
  auto last = [&] {
    sent.clear();
    EXPECT_EQ(ieee80211_send_probereq(&bss, vap.iv_myaddr, kAny, kAny, nullptr, 0, nullptr, 0), 0);
    return sent.size() == 1 ? Bytes(sent[0].end() - (long)std::min(sent[0].size(), iw.size()), sent[0].end()) : Bytes{};
  };
  EXPECT_NE(last(), iw) << "no desired HESSID: not carried";
  vap.iv_hessid_count = 1;
  EXPECT_EQ(last(), iw) << "carried whatever its access network type";
  // The HESSID count is still 1 here, so this shows that a BSS without the element adds nothing.
  bss.ni_interworking_len = 0;
  EXPECT_NE(last(), iw);
  vap.iv_hessid_count = 0;
}

}  // namespace
