// The access point's MLME through the management receive path: authentication (open, shared key, retries, the
// station limit) and the admission of association requests, with what goes on the air for every refusal.
#include <algorithm>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/channel.h"
#include "umac/mgmt/mlme_ap.h"

namespace {

constexpr USHORT kSsidLen = 2;

struct ApMlme : StackStandin {
  struct Indication {
    std::string kind;
    Bytes mac;
    ULONG status;
    Bytes response;  // the prepared association response, when one came
  };
  static inline std::vector<Indication>* indications = nullptr;
  std::vector<Indication> seen;
  ULONG aid_bitmap[8]{};
  ieee80211_mlme_event_table table{};

  static void Auth(void*, ...);
  static void Assoc(void*, ...);
  static void Reassoc(void*, ...);
  static void Disassoc(void*, ...) { indications->push_back({"disassoc", {}, 0, {}}); }

  void SetUp() override {
    StackStandin::SetUp();
    indications = &seen;
    mgmt_stack = mgmt_stack_production;
    table.mlme_auth_indication = Auth;
    table.mlme_assoc_indication = Assoc;
    table.mlme_reassoc_indication = Reassoc;
    table.mlme_disassoc_indication = Disassoc;
    ASSERT_EQ(ieee80211_vap_register_mlme_events(&vap, nullptr, &table), 0);
    InterlockedExchange(&ieee80211_mlme_of(&vap)->im_bss_started, 1);
    vap.iv_aid_bitmap = aid_bitmap;
    vap.iv_max_aid = 128;
    vap.iv_max_sta = 8;
    vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
    bss.ni_esslen = kSsidLen;
    std::memcpy(bss.ni_essid, "ap", kSsidLen);
    // The BSS's rates: 1, 2, 5.5 and 11 Mbit/s basic, then the OFDM ones.
    static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
    ieee80211_rateset rs{};
    rs.rs_nrates = sizeof(kRates);
    std::memcpy(rs.rs_rates, kRates, sizeof(kRates));
    vap.iv_rates[ieee80211_chan2mode(&chan)] = rs;
    bss.ni_rates = rs;
    peer.ni_chan = &chan;
  }
  void TearDown() override {
    ieee80211_vap_unregister_mlme_events(&vap, nullptr, &table);
    vap.iv_aid_bitmap = nullptr;
    StackStandin::TearDown();
  }

  // A frame from `sa` to the vap (BSSID the vap's) with the body.
  Bytes frame(UCHAR fc0, const UCHAR* sa, const Bytes& body, USHORT seqctl = 0x10, UCHAR fc1 = 0) {
    Bytes f = {fc0, fc1, 0, 0};
    f.insert(f.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
    f.insert(f.end(), sa, sa + 6);
    f.insert(f.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
    f.push_back((UCHAR)seqctl);
    f.push_back((UCHAR)(seqctl >> 8));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  void deliver(const Bytes& f, ieee80211_node* ni) {
    mgmt_buf* b = rx(f);
    mgmt_rx_status rs{};
    ieee80211_recv_mgmt(ni, b, f[0], &rs);
    mgmt_buf_free(b);
  }
  // An association request body: capability, listen interval, then the elements.
  static Bytes assoc_body(USHORT cap, USHORT lintval, const char* elements) {
    Bytes b = {(UCHAR)cap, (UCHAR)(cap >> 8), (UCHAR)lintval, (UCHAR)(lintval >> 8)};
    Bytes e = hex(elements);
    b.insert(b.end(), e.begin(), e.end());
    return b;
  }
  // The frames of a subtype sent so far.
  std::vector<Bytes> sent_of(UCHAR fc0) const {
    std::vector<Bytes> out;
    for (const Bytes& s : sent)
      if (!s.empty() && s[0] == fc0) out.push_back(s);
    return out;
  }
  static USHORT field(const Bytes& f, size_t at) { return (USHORT)(f[at] | (f[at + 1] << 8)); }
};

void record_assoc(const char* kind, va_list args) {
  const UCHAR* mac = va_arg(args, const UCHAR*);
  ULONG status = va_arg(args, ULONG);
  (void)va_arg(args, mgmt_buf*);
  mgmt_buf* resp = va_arg(args, mgmt_buf*);
  ApMlme::Indication i{kind, Bytes(mac, mac + 6), status, {}};
  if (resp != nullptr) i.response.assign(resp->data, resp->data + resp->length);
  ApMlme::indications->push_back(i);
}
void ApMlme::Auth(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  const UCHAR* mac = va_arg(args, const UCHAR*);
  ULONG status = va_arg(args, ULONG);
  va_end(args);
  indications->push_back({"auth", Bytes(mac, mac + 6), status, {}});
}
void ApMlme::Assoc(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  record_assoc("assoc", args);
  va_end(args);
}
void ApMlme::Reassoc(void* arg, ...) {
  va_list args;
  va_start(args, arg);
  record_assoc("reassoc", args);
  va_end(args);
}

const UCHAR kNewcomer[6] = {0x02, 0, 0, 0, 0, 0x33};

TEST_F(ApMlme, OpenAuthenticationIsAnsweredAndIndicatedOnceWhateverTheRetries) {
  // An unknown station gets a node of its own, answered with sequence 2, status 0.
  deliver(frame(0xB0, kNewcomer, hex("0000 0100 0000"), 0x20), &bss);
  auto answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Bytes(answers[0].begin() + 4, answers[0].begin() + 10), Bytes(kNewcomer, kNewcomer + 6));
  EXPECT_EQ(field(answers[0], 26), 2u);
  EXPECT_EQ(field(answers[0], 28), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "auth");
  EXPECT_EQ(seen[0].status, 0u);
  ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
  ASSERT_NE(ni, nullptr);
  // Its retry (same sequence control, retry bit) is not answered again.
  deliver(frame(0xB0, kNewcomer, hex("0000 0100 0000"), 0x20, 0x08), ni);
  EXPECT_EQ(sent_of(0xB0).size(), 1u);
  // An open authentication of sequence 2 is refused with 14, and the station's node goes.
  deliver(frame(0xB0, kNewcomer, hex("0000 0200 0000"), 0x30), ni);
  answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(field(answers[1], 28), 14u);
  EXPECT_EQ(seen.back().status, 14u);
  EXPECT_EQ(ni->ni_table, nullptr);
  ieee80211_free_node(ni);
}

TEST_F(ApMlme, AuthenticationRefusalsCarryTheirStatus) {
  struct Case {
    const char* name;
    const char* body;
    ULONG sta_assoc;
    ULONG features;
    USHORT answered;
    ULONG indicated;
  } cases[] = {
      {"station limit reached", "0000 0100 0000", 8, 0, 17, 17},
      {"TKIP countermeasures", "0000 0100 0000", 0, IEEE80211_F_COUNTERM, 14, 37},
      {"shared key on an open BSS", "0100 0100 0000", 0, 0, 13, 13},
      {"unknown algorithm", "0700 0100 0000", 0, 0, 13, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    seen.clear();
    vap.iv_sta_assoc = (USHORT)c.sta_assoc;
    vap.iv_flags = c.features;
    deliver(frame(0xB0, kNewcomer, hex(c.body)), &bss);
    auto answers = sent_of(0xB0);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(field(answers[0], 28), c.answered);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, c.indicated);
    ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
    EXPECT_EQ(ni, nullptr) << "a refused station keeps no node";
    if (ni != nullptr) ieee80211_free_node(ni);
  }
  vap.iv_sta_assoc = 0;
  vap.iv_flags = 0;
}

TEST_F(ApMlme, SharedKeyChallengeIsRandomAndOnlyItsExactTextAuthenticates) {
  vap.iv_flags |= IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_SHARED;
  deliver(frame(0xB0, kNewcomer, hex("0100 0100 0000"), 0x20), &bss);
  auto answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0].size(), 30u + 2 + IEEE80211_CHALLENGE_LEN);
  EXPECT_EQ(answers[0][30], IEEE80211_ELEMID_CHALLENGE);
  EXPECT_EQ(answers[0][31], IEEE80211_CHALLENGE_LEN);
  Bytes text(answers[0].begin() + 32, answers[0].end());
  EXPECT_NE(text, Bytes(IEEE80211_CHALLENGE_LEN, 0)) << "the challenge is random text";
  EXPECT_TRUE(seen.empty()) << "the exchange is not over yet";
  ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
  ASSERT_NE(ni, nullptr);
  // 127 bytes of text: refused with 15.
  Bytes short_text = hex("0100 0300 0000");
  short_text.push_back(IEEE80211_ELEMID_CHALLENGE);
  short_text.push_back(127);
  short_text.insert(short_text.end(), text.begin(), text.end() - 1);
  deliver(frame(0xB0, kNewcomer, short_text, 0x30, 0x40), ni);
  answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(field(answers[1], 28), 15u);
  ieee80211_free_node(ni);
  // A fresh exchange; the station returns the text and is authorized.
  sent.clear();
  deliver(frame(0xB0, kNewcomer, hex("0100 0100 0000"), 0x40), &bss);
  ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
  ASSERT_NE(ni, nullptr);
  answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 1u);
  Bytes second(answers[0].begin() + 32, answers[0].end());
  EXPECT_NE(second, text) << "every exchange draws a new text";
  Bytes answer = hex("0100 0300 0000");
  answer.push_back(IEEE80211_ELEMID_CHALLENGE);
  answer.push_back(IEEE80211_CHALLENGE_LEN);
  answer.insert(answer.end(), second.begin(), second.end());
  deliver(frame(0xB0, kNewcomer, answer, 0x50, 0x40), ni);
  answers = sent_of(0xB0);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(field(answers[1], 26), 4u);
  EXPECT_EQ(field(answers[1], 28), 0u);
  EXPECT_TRUE(ni->ni_flags & IEEE80211_NODE_AUTH);
  _ieee80211_node_leave(ni);
  ieee80211_free_node(ni);
}

// Rates 1, 2, 5.5, 11 (basic) and 6 to 54 Mbit/s; SSID "ap".
constexpr const char* kGoodElements = "0002 6170 0108 8284 8b96 0c12 1824 3204 3048 606c";

TEST_F(ApMlme, AnAdmittedRequestReachesTheRoleWithItsResponsePrepared) {
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(0x0001, 20000, kGoodElements)), &peer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "assoc");
  EXPECT_EQ(seen[0].status, 0u);
  EXPECT_TRUE(sent.empty()) << "the platform decides before anything goes on the air";
  EXPECT_EQ(peer.ni_lintval, 10000u);
  EXPECT_EQ(peer.ni_assoc_pending, 1u);
  ASSERT_NE(peer.ni_associd, 0u);
  const Bytes& r = seen[0].response;
  ASSERT_GE(r.size(), 30u);
  EXPECT_EQ(r[0], 0x10);
  EXPECT_EQ(field(r, 26), 0u);
  EXPECT_EQ(field(r, 28), peer.ni_associd) << "the association id with its two top bits";
  EXPECT_EQ(peer.ni_assoc_ies_len, hex(kGoodElements).size());
  // An empty SSID is accepted as far as the SSID goes; a reassociation reaches the reassociation slot.
  Bytes reassoc = assoc_body(0x0001, 10, "");
  reassoc.insert(reassoc.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
  Bytes e = hex("0000 0104 8284 8b96");
  reassoc.insert(reassoc.end(), e.begin(), e.end());
  deliver(frame(0x20, peer.ni_macaddr, reassoc), &peer);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, "reassoc");
  _ieee80211_node_leave(&peer);
}

// A station that announces the maker's capabilities gets the maker's extended-capability element in its response
// with what both sides offer: HT40 (with the radio's HT40 value) when the station is HT40 capable, aggregation when
// both offer it, the radio's third capability; no element when nothing applies or the station announced nothing.
TEST_F(ApMlme, TheResponseOffersTheMakersExtendedCapabilitiesAndRadioMeasurementAsTheVapSays) {
  const struct {
    const char* what;
    USHORT radioBits;
    const char* stationElement;  // the maker's element of type 4 in the request, or empty
    int bits;                    // the element's bits in the response, -1: no element
    UCHAR param;
  } cases[] = {
      {"a radio without maker capabilities", 0, "dd0a 001ca7 04 01 00 0300 00 00", -1, 0},
      {"a station that announced nothing", 0x7, "", -1, 0},
      {"aggregation on both sides", 0x1, "dd0a 001ca7 04 01 00 0100 00 00", 0x1, 0},
      {"aggregation only on the station's side", 0x4, "dd0a 001ca7 04 01 00 0100 00 00", 0x4, 0},
      {"HT40 and all three", 0x7, "dd0a 001ca7 04 01 00 0300 09 00", 0x7, 0x2A},
      {"nothing that applies", 0x2, "dd0a 001ca7 04 01 00 0100 00 00", -1, 0},
  };
  const ULONG htcap = ic.ic_htcap;
  ic.ic_htcap |= 0x2;  // the radio does HT40
  ic.ic_oui_extcap_param = 0x2A;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    ic.ic_oui_extcap = c.radioBits;
    peer.ni_flags &= ~(IEEE80211_NODE_MAKER_CAP | IEEE80211_NODE_MAKER_AGGR | IEEE80211_NODE_40_CAPABLE);
    if (peer.ni_table == nullptr) world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
    const std::string elements = std::string(kGoodElements) + " " + c.stationElement;
    deliver(frame(0x00, peer.ni_macaddr, assoc_body(0x0001, 10, elements.c_str())), &peer);
    ASSERT_EQ(seen.size(), 1u);
    const Bytes& r = seen[0].response;
    const UCHAR head[] = {0xDD, 10, 0x00, 0x1C, 0xA7, 4, 1, 0};
    auto at = std::search(r.begin() + 30, r.end(), std::begin(head), std::end(head));
    if (c.bits < 0) {
      EXPECT_EQ(at, r.end());
    } else {
      ASSERT_NE(at, r.end());
      ASSERT_GE(r.end() - at, 12);
      EXPECT_EQ(at[8] | (at[9] << 8), c.bits);
      EXPECT_EQ(at[10], c.param);
    }
    _ieee80211_node_leave(&peer);
  }
  ic.ic_oui_extcap = 0;
  ic.ic_oui_extcap_param = 0;
  ic.ic_htcap = htcap;
  // The vap's radio-measurement bit (as in its probe responses) is the response's capability bit 12.
  for (bool rrm : {false, true}) {
    SCOPED_TRACE(rrm ? "radio measurement" : "no radio measurement");
    seen.clear();
    if (rrm) vap.iv_flags2 |= IEEE80211_F2_RRM;
    if (peer.ni_table == nullptr) world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
    deliver(frame(0x00, peer.ni_macaddr, assoc_body(0x0001, 10, kGoodElements)), &peer);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_GE(seen[0].response.size(), 30u);
    EXPECT_EQ((field(seen[0].response, 24) & 0x1000) != 0, rrm);
    _ieee80211_node_leave(&peer);
  }
  vap.iv_flags2 &= ~IEEE80211_F2_RRM;
}

TEST_F(ApMlme, RefusedRequestsAreAnsweredOnTheAirOrDropped) {
  struct Case {
    const char* name;
    UCHAR subtype;
    Bytes body;
    bool from_unauthenticated;
    std::function<void()> setup;
    UCHAR answer_fc0;  // 0xFF: nothing goes on the air
    USHORT code;       // status of a response, reason of a deauthentication
  };
  auto wpa2 = [this] {
    bss.ni_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    vap.iv_wps_mode = 0;
  };
  Bytes nine = {1, 0, 10, 0, 2, 0, 0, 0, 0};
  Case cases[] = {
      {"reassociation body of 9 bytes", 0x20, nine, false, [] {}, 0xFF, 0},
      {"no rates", 0x00, assoc_body(1, 10, ""), false, [] {}, 0xFF, 0},
      {"rates longer than 36", 0x00, assoc_body(1, 10, "0002 6170 0125 0202020202020202020202020202020202020202020202020202020202020202020202020202"), false, [] {}, 0xFF, 0},
      {"SSID of another BSS", 0x00, assoc_body(1, 10, "0002 6171 0104 8284 8b96"), false, [] {}, 0xFF, 0},
      {"not authenticated", 0x00, assoc_body(1, 10, kGoodElements), true, [] {}, 0xC0, 9},
      {"no RSN element on a WPA2 BSS", 0x00, assoc_body(1, 10, kGoodElements), false, wpa2, 0xC0, 11},
      {"MFP required without capable",  0x00,
       assoc_body(0x11, 10, "0002 6170 0104 8284 8b96 3014 0100 000fac04 0100 000fac04 0100 000fac02 4000"), false,
       [this] { bss.ni_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA; }, 0x10, 31},
      {"two RSN elements (TKIP, then CCMP)", 0x00,
       assoc_body(0x11, 10,
                  "0002 6170 0104 8284 8b96 3014 0100 000fac02 0100 000fac02 0100 000fac02 0000 "
                  "3014 0100 000fac04 0100 000fac04 0100 000fac02 0000"),
       false, wpa2, 0x10, 40},
      {"no ESS bit", 0x00, assoc_body(0, 10, kGoodElements), false, [] {}, 0x10, 10},
      {"pure G and a best rate of 11 Mbit/s", 0x00, assoc_body(1, 10, "0002 6170 0104 8284 8b96"), false,
       [this] { vap.iv_flags |= IEEE80211_F_PUREG; }, 0x10, 18},
      {"pure 11n without HT capabilities", 0x00, assoc_body(1, 10, kGoodElements), false,
       [this] { vap.iv_flags_ext |= IEEE80211_FEXT_PURE11N; }, 0x10, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    seen.clear();
    bss.ni_rsn = {};
    vap.iv_flags = 0;
    vap.iv_flags_ext = 0;
    c.setup();
    if (peer.ni_table == nullptr) world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
    deliver(frame(c.subtype, peer.ni_macaddr, c.body), c.from_unauthenticated ? &bss : &peer);
    EXPECT_TRUE(seen.empty()) << "nothing reaches the role";
    if (c.answer_fc0 == 0xFF) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    EXPECT_EQ(f[0], c.answer_fc0);
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(peer.ni_macaddr, peer.ni_macaddr + 6));
    if (c.answer_fc0 == 0xC0) {
      EXPECT_EQ(field(f, 24), c.code);
      continue;
    }
    EXPECT_EQ(field(f, 26), c.code);
    EXPECT_EQ(field(f, 28), 0u) << "a refusal carries association id 0";
    // ... and the BSS's own rates.
    ASSERT_GE(f.size(), 32u + 8);
    EXPECT_EQ(f[30], IEEE80211_ELEMID_RATES);
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 40), Bytes(bss.ni_rates.rs_rates, bss.ni_rates.rs_rates + 8));
    EXPECT_EQ(peer.ni_table, nullptr) << "the refused station's node left";
  }
  // Pure G with a best rate of 24 Mbit/s passes.
  sent.clear();
  vap.iv_flags = IEEE80211_F_PUREG;
  vap.iv_flags_ext = 0;
  if (peer.ni_table == nullptr) world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(1, 10, "0002 6170 0105 8284 8b96 30")), &peer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 0u);
  vap.iv_flags = 0;
  _ieee80211_node_leave(&peer);
}

TEST_F(ApMlme, ARepeatedRequestOfAnAuthorizedStationIsIgnoredUnlessItsLastResponseFailed) {
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(1, 10, kGoodElements)), &peer);
  ASSERT_EQ(seen.size(), 1u);
  peer.ni_flags |= IEEE80211_NODE_AUTH;
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(1, 10, kGoodElements)), &peer);
  EXPECT_EQ(seen.size(), 1u) << "Just ignore assoc req.";
  peer.ni_prev_assocresp_failed = 1;
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(1, 10, kGoodElements)), &peer);
  EXPECT_EQ(seen.size(), 2u);
  peer.ni_flags &= ~IEEE80211_NODE_AUTH;
  _ieee80211_node_leave(&peer);
}

// What the firmware and the data path learn of an admitted HT station: the data-path peer its QoS (selection 2)
// and its security type (selection 4); the station's own PHY mode (HT20 here, not the BSS's) and its rate counts.
// A later rate update tells the firmware the one SM power-save state the station is in.
TEST_F(ApMlme, AnAdmittedStationsPeerLearnsItsQosSecurityModeAndPowerSaveState) {
  static std::vector<ULONG> caps;
  static std::vector<std::vector<ULONG>> smps;
  caps.clear();
  smps.clear();
  ic.ic_node_update_caps = [](ieee80211_node*, ULONG selection) { caps.push_back(selection); };
  ic.ic_node_set_param = [](ieee80211_node*, ULONG enabled, ULONG dynamic, ULONG rate_change) {
    smps.push_back({enabled, dynamic, rate_change});
    return 0;
  };
  const std::string ht = std::string(kGoodElements) + " 2d1a 2c01 03 ff000000000000000000000000000000 0000 00000000 00";
  deliver(frame(0x00, peer.ni_macaddr, assoc_body(0x0001, 10, ht.c_str())), &peer);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 0u);
  EXPECT_EQ(caps, (std::vector<ULONG>{2, 4}));
  ASSERT_NE(peer.ni_flags & IEEE80211_NODE_HT, 0u);
  EXPECT_EQ(peer.ni_phymode, (ULONG)IEEE80211_MODE_11NG_HT20) << "the peer's mode from its own width";
  EXPECT_EQ(peer.ni_tx_nrates, peer.ni_rates.rs_nrates);
  EXPECT_NE(peer.ni_tx_nrates, 0u);
  EXPECT_EQ(peer.ni_tx_nhtrates, peer.ni_htrates.rs_nrates);

  const struct {
    UCHAR bits;
    std::vector<ULONG> told;
  } updates[] = {
      {IEEE80211_NODE_RATEUPD_SMPS, {1, 0, 0}},
      {IEEE80211_NODE_RATEUPD_DYN_SMPS, {0, 1, 0}},
      {IEEE80211_NODE_RATEUPD_SMPS | IEEE80211_NODE_RATEUPD_DYN_SMPS, {1, 0, 0}},
      {IEEE80211_NODE_RATEUPD_RATES, {0, 0, 1}},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE((int)u.bits);
    smps.clear();
    peer.ni_rate_update = u.bits;
    ieee80211_update_noderates(&peer);
    ASSERT_EQ(smps.size(), 1u) << "one state, in one call";
    EXPECT_EQ(smps[0], u.told);
    EXPECT_EQ(peer.ni_rate_update, 0u);
  }
  ic.ic_node_update_caps = nullptr;
  ic.ic_node_set_param = nullptr;
  _ieee80211_node_leave(&peer);
}

// A BSS with WEP or TKIP-only privacy takes a station's HT capabilities only when the radio allows HT with those
// ciphers (its second extension word).
TEST_F(ApMlme, HtWithWeakCiphersFollowsTheRadiosPermission) {
  const std::string ht = std::string(kGoodElements) + " 2d1a 2c01 03 ff000000000000000000000000000000 0000 00000000 00";
  vap.iv_flags |= IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WEP;
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    seen.clear();
    peer.ni_flags &= ~IEEE80211_NODE_HT;
    ic.ic_radio_flags_ext2 = allowed ? IEEE80211_FEXT2_HT_WEP_TKIP : 0u;
    if (peer.ni_table == nullptr) world.InsertNode(&peer, &vap, mgmt_test::MgmtWorld::kPeer);
    deliver(frame(0x00, peer.ni_macaddr, assoc_body(0x0011, 10, ht.c_str())), &peer);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ((peer.ni_flags & IEEE80211_NODE_HT) != 0, allowed);
    _ieee80211_node_leave(&peer);
  }
  ic.ic_radio_flags_ext2 = 0;
  vap.iv_flags &= ~IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_ucastcipherset = 0;
}

// A station's power save and its departure reach the P2P engine's event list (events 4, 5 and 3, each with the
// vap's power-save count) and keep that count.
TEST_F(ApMlme, PowerSaveAndDepartureOfAStationReachTheEventListAndKeepTheCount) {
  static std::vector<std::pair<ULONG, ULONG>> events;  // (type, power-save count)
  events.clear();
  ieee80211_mlme_event_handler h = [](ieee80211_vap*, ieee80211_mlme_event* ev, void*) {
    events.push_back({ev->type, ev->ps_sta});
  };
  ASSERT_EQ(ieee80211_mlme_register_event_handler(&vap, h, nullptr), 0);
  deliver(frame(0xB0, kNewcomer, hex("0000 0100 0000"), 0x20), &bss);
  ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
  ASSERT_NE(ni, nullptr);
  events.clear();
  mgmt_rx_status rs{};
  rs.rs_chan = &chan;
  // An action frame with the power-management bit: the station sleeps; the same bit again changes nothing.
  ieee80211_input(ni, rx(frame(0xD0, kNewcomer, hex("0400"), 0x40, 0x10)), &rs);
  ieee80211_input(ni, rx(frame(0xD0, kNewcomer, hex("0400"), 0x50, 0x10)), &rs);
  EXPECT_EQ(ni->ni_pwrsave, 1);
  EXPECT_EQ(vap.iv_ps_sta, 1u);
  EXPECT_EQ(events, (std::vector<std::pair<ULONG, ULONG>>{{MLME_EVENT_NODE_PS_ENTER, 1}}));
  // It leaves asleep: its departure, then its power save ends with it.
  ieee80211_sta_leave(ni);
  EXPECT_EQ(vap.iv_ps_sta, 0u);
  EXPECT_EQ(events, (std::vector<std::pair<ULONG, ULONG>>{
                        {MLME_EVENT_NODE_PS_ENTER, 1}, {MLME_EVENT_NODE_LEAVE, 1}, {MLME_EVENT_NODE_PS_LEAVE, 0}}));
  ieee80211_free_node(ni);
  EXPECT_EQ(ieee80211_mlme_unregister_event_handler(&vap, h, nullptr), 0);
}

// Stopping the BSS waits for the firmware's vdev-stopped event after the vdev stop (briefly when the target has
// failed), then sends every station away: deauthenticated (indication, reason 3) when the vap is set to, else
// disassociated (completion, reason 8); an associated station gets a disassociation frame either way.
std::vector<std::string> stop_calls;
void DisassocDone(void*, ...) { stop_calls.push_back("disassoc_done"); }

TEST_F(ApMlme, StoppingTheBssWaitsForTheVdevStopThenSendsEveryStationAway) {
  static std::vector<std::string>& calls = stop_calls;
  static ULONG quick = 0;
  static ieee80211_resmgr_ops ops{};
  static ieee80211_resmgr rm{&ops};
  ops.vap_stop = [](ieee80211_resmgr*, ieee80211_vap*) -> NTSTATUS {
    calls.push_back("vap_stop");
    return 0;
  };
  ic.ic_resmgr = &rm;
  vap.iv_stopped_event_reset = [](ieee80211_vap*) { calls.push_back("reset"); };
  vap.iv_stopped_event_wait = [](ieee80211_vap*, ULONG ms) -> BOOLEAN {
    calls.push_back("wait " + std::to_string(ms));
    return TRUE;
  };
  vap.iv_vdev_state_query = [](ieee80211_vap*) -> int { return (int)quick; };
  table.mlme_deauth_indication = [](void*, const UCHAR* mac, USHORT reason, ULONG) {
    calls.push_back("deauth_ind " + std::to_string(mac[5]) + " " + std::to_string(reason));
  };
  table.mlme_disassoc_complete = DisassocDone;
  struct Case {
    UCHAR send_deauth;
    ULONG quick;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The world's peer is a station of the vap too (not associated: no frame); it is gone after the first stop.
      {1, 0, {"reset", "vap_stop", "wait 2000", "deauth_ind " + std::to_string(peer.ni_macaddr[5]) + " 3",
              "deauth_ind 51 3"}},
      {0, 1, {"reset", "vap_stop", "wait 100", "disassoc_done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send_deauth);
    deliver(frame(0xB0, kNewcomer, hex("0000 0100 0000"), 0x20), &bss);
    ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
    ASSERT_NE(ni, nullptr);
    ieee80211_node_join(ni);  // associated
    sent.clear();
    calls.clear();
    vap.iv_send_deauth = c.send_deauth;
    quick = c.quick;
    EXPECT_EQ(wlan_mlme_stop_bss(&vap, 0x10), 0);  // the BSS node stays
    EXPECT_EQ(calls, c.expected);
    ASSERT_EQ(sent_of(0xA0).size(), 1u) << "a disassociation for the associated station";
    EXPECT_EQ(field(sent_of(0xA0)[0], 24), 8u);
    EXPECT_EQ(ni->ni_table, nullptr) << "the station left";
    ieee80211_free_node(ni);
  }
  ic.ic_resmgr = nullptr;
}

// A station leaves on its own (its disassociation came in) while the access point sends every station away on
// another thread: the departure counts once, the station's id is given back, and nothing of the node is touched by
// both threads without the locks that guard it.
TEST_F(ApMlme, AStationLeavingWhileEveryStationIsSentAwayStopsCountingOnce) {
  const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(round);
    deliver(frame(0xB0, kNewcomer, hex("0000 0100 0000"), 0x20), &bss);
    ieee80211_node* ni = ieee80211_find_node(&ic.ic_sta, kNewcomer);
    ASSERT_NE(ni, nullptr);
    ASSERT_EQ(ieee80211_node_join(ni), 0);
    ASSERT_EQ(vap.iv_sta_assoc, 1);
    vk::kernel::Thread leaving([ni] { _ieee80211_node_leave(ni); });
    wlan_mlme_disassoc_request(&vap, broadcast, 8);
    leaving.join();
    EXPECT_EQ(ni->ni_associd, 0);
    ieee80211_free_node(ni);
    ASSERT_EQ(vap.iv_sta_assoc, 0);
    ASSERT_EQ(ic.ic_sta_assoc, 0);
    ASSERT_EQ(aid_bitmap[0], 0u) << "the station's id is given back";
  }
}

}  // namespace
