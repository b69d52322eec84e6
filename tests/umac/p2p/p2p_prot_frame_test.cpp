// GO Negotiation, Invitation and Provision Discovery frames as the module builds them: which attributes each frame
// carries in which order, the channels it proposes under the radio's restrictions, the statuses it rewrites, and
// frames that cannot be built.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p_prot_fixture.h"

namespace {

using namespace p2ptest;

// Each test fills a zeroed transmit record through Fresh, hands it to one builder of the module
// and takes the result apart with Decode, so expectations are written per attribute and not as
// whole frames. The tests are table-driven: one module and one radio serve every row, so a loop
// sets again whatever a row may change before it builds. What the builder reports through the
// event callback collects in reported_, which the loops that check it per row clear first. The
// numbers in the ids lists are P2P attribute ids in the order they appear in the frame.
const uint8_t kMyAddr[6] = {0x02, 0xAA, 0, 0, 0, 0x01};
// SetUp gives the vap kMyAddr, so a Group ID holding that address names a group this device owns,
// and one holding kPeerAddr names a group of the peer. Swapping them changes which branch a
// builder takes.
const uint8_t kPeerAddr[6] = {0x02, 0xBB, 0, 0, 0, 0x02};

// A transmit record followed by its extra elements, as the transmit path allocates it.
struct Record {
  // Must stay the first member: the offset Fresh stores is measured from the start of Record, and
  // the builder gets only a pointer to this part.
  p2p_prot_tx_req r;
  uint8_t extra[2400];
};

// A built frame taken apart: its header, the attribute ids in order with their bodies, the number of P2P elements
// and what follows them.
struct Decoded {
  Bytes hdr;
  std::vector<uint8_t> ids;
  // Keeps one body per id, so a repeated attribute would overwrite the earlier one here; the
  // repeat still shows up in ids, which is why the tests compare ids as a whole.
  std::map<uint8_t, Bytes> attrs;
  int elements = 0;
  Bytes rest;
  bool Has(uint8_t id) const { return attrs.count(id) != 0; }
};
Decoded Decode(const p2p_prot_tx_req& r) {
  Decoded d;
  const uint8_t* f = r.frame;
  const size_t len = r.frame_len;
  d.hdr.assign(f, f + (len < 8 ? len : 8));
  size_t pos = 8;
  Bytes body;
  // Id 221 is shared by all vendor elements, so the four octets after the length decide. The first
  // element that is not P2P ends the loop, and it and everything after it land in rest.
  while (pos + 6 <= len && f[pos] == 221 && f[pos + 2] == 0x50 && f[pos + 3] == 0x6F && f[pos + 4] == 0x9A &&
         f[pos + 5] == 0x09) {
    // The length octet also counts the four identifying octets, so an element of length n brings n
    // - 4 attribute octets. The bodies are joined before parsing because an attribute may start in
    // one element and end in the next.
    body.insert(body.end(), f + pos + 6, f + pos + 2 + f[pos + 1]);
    pos += 2 + f[pos + 1];
    d.elements++;
  }
  d.rest.assign(f + pos, f + len);
  for (size_t a = 0; a + 3 <= body.size();) {
    // Attribute lengths are little-endian: octets 0xB8, 0x00 after the id mean a body of 184
    // octets, and the next attribute starts 187 octets further on.
    size_t n = body[a + 1] | body[a + 2] << 8;
    d.ids.push_back(body[a]);
    d.attrs[body[a]] = Bytes(body.begin() + static_cast<long>(a) + 3, body.begin() + static_cast<long>(a + 3 + n));
    a += 3 + n;
  }
  return d;
}

class P2pProtFrameTest : public P2pProtFixture {
 protected:
  void SetUp() override {
    P2pProtFixture::SetUp();
    memcpy(vap_.iv_myaddr, kMyAddr, 6);
    // Needs the radio's channel table and the disallowed channel from the base SetUp, so it has to
    // run after it. Channel 11 is disallowed, 48 and 52 carry the DFS flag and 149 the passive
    // one; none of them is in the resulting list.
    wlan_p2p_prot_set_op_chanlist(&prot_, 1);  // local list 81: 1-10, 12, 13; 115: 36, 40, 44; channel 81/6
    prot_.listen_reg_class = 81;
    prot_.listen_chan = 1;
    prot_.dev_capab = 0x25;
    memcpy(prot_.device_name, "dev", 3);
    prot_.device_name_len = 3;
    prot_.config_methods = 0x0188;
    // The lambda captures nothing, so it converts to a plain function pointer, and the fixture
    // comes back through event_arg. The kind is checked before class and channel are used, so
    // other events are ignored.
    prot_.event_cb = [](void* arg, const void* ev) {
      auto* self = static_cast<P2pProtFrameTest*>(arg);
      const auto* op = static_cast<const p2p_prot_event_op_chan*>(ev);
      if (op->kind == IEEE80211_P2P_PROT_EVENT_OP_CHAN) self->reported_.push_back({op->reg_class, op->channel});
    };
    prot_.event_arg = this;
  }
  // A zeroed record of the type with its dialog token and extra elements.
  p2p_prot_tx_req& Fresh(uint32_t type, const Bytes& extra = {}) {
    // Frees the record of the previous call, so a reference returned earlier is dangling from here
    // on. Value-initialisation zeroes everything, including frame_len, which the failure checks
    // rely on.
    rec_.reset(new Record{});
    rec_->r.req.frame_type = type;
    rec_->r.dialog_token = 7;
    rec_->r.ie_offset = offsetof(Record, extra);
    rec_->r.ie_len = static_cast<uint32_t>(extra.size());
    // The extra elements must fit the 2400 octets of Record::extra; nothing here checks that. The
    // largest a test passes is 2300.
    if (!extra.empty()) memcpy(rec_->extra, extra.data(), extra.size());
    return rec_->r;
  }
  // Country, class and channel as an Operating Channel or Listen Channel body holds them. The
  // radio's country is "US" with a trailing space, but the frames carry 4 as the third octet.
  static Bytes OpChan(uint8_t cls, uint8_t ch) { return {'U', 'S', 4, cls, ch}; }
  // After the three country octets, each class is written as class, channel count, channels: {81,
  // {1, 6}} becomes 81, 2, 1, 6.
  static Bytes ChanList(std::initializer_list<std::pair<uint8_t, Bytes>> classes) {
    Bytes b = {'U', 'S', 4};
    for (const auto& c : classes) {
      b.push_back(c.first);
      b.push_back(static_cast<uint8_t>(c.second.size()));
      b.insert(b.end(), c.second.begin(), c.second.end());
    }
    return b;
  }
  static Bytes LocalList() { return ChanList({{81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13}}, {115, {36, 40, 44}}}); }
  // Copies the SSID without its terminator and sets the length to match. A test that wants a wrong
  // length must overwrite ssid_len after this call.
  static void SetGroup(p2p_group_id* g, const uint8_t* addr, const char* ssid) {
    memcpy(g->dev_addr, addr, 6);
    g->ssid_len = static_cast<uint32_t>(strlen(ssid));
    memcpy(g->ssid, ssid, g->ssid_len);
  }

  std::unique_ptr<Record> rec_;
  std::vector<std::pair<uint8_t, uint8_t>> reported_;
};

// The GO Negotiation Request under each restriction by the radio's other BSSes.
TEST_F(P2pProtFrameTest, GoNegotiationRequestChannels) {
  // The frequencies map to channels by the fixture's table: 2437 is channel 6, 2412 is channel 1
  // and 5745 is channel 149. With one BSS active, the single-channel row narrows the list to that
  // channel, while the multi-channel row keeps the full list and only moves the proposed channel.
  struct Case {
    const char* name;
    std::vector<uint32_t> bss;
    uint32_t multi;
    NTSTATUS want;
    Bytes list;
    Bytes op;
  };
  const Case cases[] = {
      {"nothing else active: local list, module's channel", {}, 0, STATUS_SUCCESS, LocalList(), OpChan(81, 6)},
      {"single-channel radio, BSS on 6: that channel only", {2437}, 0, STATUS_SUCCESS, ChanList({{81, {6}}}),
       OpChan(81, 6)},
      {"multi-channel radio, BSS on 1: preferred channel", {2412}, 1, STATUS_SUCCESS, LocalList(), OpChan(81, 1)},
      {"BSS on a channel outside the local list", {5745}, 0, STATUS_INVALID_PARAMETER, {}, {}},
  };
  for (const Case& c : cases) {
    // The radio outlives the row, so both settings are written each time; otherwise a BSS or the
    // multi-channel flag of one row would restrict the next.
    OtherBsses(c.bss);
    MultiChannel(c.multi);
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_GO_NEG_REQ, {0xDD, 2, 0xAB, 0xCD});
    // The tie breaker is the lowest bit and the intent sits above it: 7 << 1 | 1 is 15, the single
    // octet expected in attribute 4.
    r.req.u.go_neg_req.intent = 7 << 1 | 1;
    r.req.u.go_neg_req.go_config_timeout = 10;
    r.req.u.go_neg_req.client_config_timeout = 20;
    r.req.u.go_neg_req.group_capab = 0x08;
    memcpy(r.req.u.go_neg_req.intended_if_addr, kMyAddr, 6);
    ASSERT_EQ(p2p_prot_build_group_neg_req_frame(&prot_, &r), c.want) << c.name;
    if (c.want != STATUS_SUCCESS) {
      EXPECT_EQ(r.frame_len, 0u) << c.name;
      continue;
    }
    Decoded d = Decode(r);
    // Public action category 4, vendor-specific action 9, the three OUI octets and the P2P type 9
    // are followed by the frame subtype, 0 for this request, and the dialog token 7 from Fresh.
    EXPECT_EQ(d.hdr, (Bytes{4, 9, 0x50, 0x6F, 0x9A, 9, 0, 7})) << c.name;
    EXPECT_EQ(d.ids, (std::vector<uint8_t>{2, 4, 5, 6, 9, 11, 13, 17})) << c.name;
    EXPECT_EQ(d.attrs[2], (Bytes{0x25, 0x08})) << c.name;
    EXPECT_EQ(d.attrs[4], (Bytes{15})) << c.name;
    EXPECT_EQ(d.attrs[5], (Bytes{10, 20})) << c.name;
    EXPECT_EQ(d.attrs[6], OpChan(81, 1)) << c.name;
    EXPECT_EQ(d.attrs[11], c.list) << c.name;
    EXPECT_EQ(d.attrs[17], c.op) << c.name;
    EXPECT_EQ(d.rest, (Bytes{0xDD, 2, 0xAB, 0xCD})) << c.name;
  }
  EXPECT_TRUE(Logged("Error: op chan is restricted but no compatible freq."));
  EXPECT_TRUE(reported_.empty()) << "a request proposes; it does not report";
}

// A listen interval adds the Extended Listen Timing; a Device Info with many secondary types pushes the attributes
// past one element's room, so the element is split.
TEST_F(P2pProtFrameTest, ExtendedListenTimingAndSplitElement) {
  // 160 octets of secondary types bring the attributes to 258 octets with their headers. One
  // element holds at most 255 - 4 = 251, so a second one is needed; without them the total would
  // be 98.
  uint8_t sec[8 * 20];
  for (size_t i = 0; i < sizeof(sec); i++) sec[i] = static_cast<uint8_t>(i);
  prot_.sec_dev_types = sec;
  prot_.num_sec_dev_types = 20;
  prot_.listen_period = 100;
  prot_.listen_interval = 500;
  p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_GO_NEG_REQ);
  ASSERT_EQ(p2p_prot_build_group_neg_req_frame(&prot_, &r), STATUS_SUCCESS);
  // The module holds a pointer to the local array, so it is dropped before the array goes out of
  // scope.
  prot_.sec_dev_types = nullptr;
  Decoded d = Decode(r);
  EXPECT_EQ(d.elements, 2);
  EXPECT_EQ(d.ids, (std::vector<uint8_t>{2, 4, 5, 6, 8, 9, 11, 13, 17}));
  // Period, then interval, each 16-bit little-endian: 500 is 0x01F4 and goes out as 0xF4, 1.
  EXPECT_EQ(d.attrs[8], (Bytes{100, 0, 0xF4, 1}));
  // Address, config methods, primary type, count octet, secondary types, name header and the
  // three-letter name: 184 octets.
  EXPECT_EQ(d.attrs[13].size(), 6u + 2 + 8 + 1 + 160 + 4 + 3);
  EXPECT_TRUE(d.rest.empty());
}

// GO Negotiation Response and Confirmation: the channel choice's status rewrite and channels, the Group ID of the
// owner, and the reported operating channel.
TEST_F(P2pProtFrameTest, GoNegotiationResponseAndConfirmation) {
  struct Case {
    const char* name;
    uint32_t type;
    uint32_t is_go;
    p2p_chan_list common;
    uint8_t want_status;
    std::vector<uint8_t> ids;
    Bytes list;
    Bytes op;
  };
  const p2p_chan_list common = List({{81, {1, 6}}});
  // The common list decides first: when it is empty, status 0 becomes 7 and the frame falls back
  // to the module's own list and channel. With common channels 1 and 6, the peer's channel 1 is
  // taken by the owner's response and by both confirmations, while a client's response leaves the
  // operating channel out and offers its full local list.
  const Case cases[] = {
      {"response, no common channels: status 7, local list", P2P_ACT_FRAME_GO_NEG_RESP, 0, List({}), 7,
       {0, 2, 4, 5, 17, 9, 11, 13}, LocalList(), OpChan(81, 6)},
      {"response as GO: the peer's channel, common list and Group ID", P2P_ACT_FRAME_GO_NEG_RESP, 1, common, 0,
       {0, 2, 4, 5, 17, 9, 11, 13, 15}, ChanList({{81, {1, 6}}}), OpChan(81, 1)},
      {"response as client: no operating channel", P2P_ACT_FRAME_GO_NEG_RESP, 0, common, 0, {0, 2, 4, 5, 9, 11, 13},
       LocalList(), {}},
      {"confirmation as GO", P2P_ACT_FRAME_GO_NEG_CONF, 1, common, 0, {0, 2, 17, 11, 15}, ChanList({{81, {1, 6}}}),
       OpChan(81, 1)},
      {"confirmation as client: the peer's channel", P2P_ACT_FRAME_GO_NEG_CONF, 0, common, 0, {0, 2, 17, 11},
       ChanList({{81, {1, 6}}}), OpChan(81, 1)},
  };
  for (const Case& c : cases) {
    reported_.clear();
    p2p_prot_tx_req& r = Fresh(c.type);
    r.status = 0;
    r.prev_frame_parsed = 1;
    r.is_go = c.is_go;
    r.op_chan_present = 1;
    memcpy(r.op_chan_attr, OpChan(81, 1).data(), 5);
    r.peer_chan_list_present = 1;
    r.intersect_chan_list = c.common;
    // The request part is a union, so the Group ID must be written through the member that matches
    // the frame type.
    p2p_group_id* g = c.type == P2P_ACT_FRAME_GO_NEG_RESP ? &r.req.u.go_neg_resp.group_id : &r.req.u.go_neg_conf.group_id;
    SetGroup(g, kMyAddr, "DIRECT-xy");
    if (c.type == P2P_ACT_FRAME_GO_NEG_RESP) {
      r.req.u.go_neg_resp.group_id_present = 1;
      r.req.u.go_neg_resp.intent = 3 << 1;
      ASSERT_EQ(p2p_prot_build_group_neg_resp_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    } else {
      // Set in the client row as well, which shows that the flag alone does not put a Group ID in
      // the frame: only the rows with is_go expect attribute 15.
      r.req.u.go_neg_conf.group_id_present = 1;
      ASSERT_EQ(p2p_prot_build_group_neg_conf_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    }
    Decoded d = Decode(r);
    EXPECT_EQ(d.hdr[6], c.type == P2P_ACT_FRAME_GO_NEG_RESP ? 1 : 2) << c.name;
    EXPECT_EQ(d.ids, c.ids) << c.name;
    EXPECT_EQ(d.attrs[0], (Bytes{c.want_status})) << c.name;
    EXPECT_EQ(d.attrs[11], c.list) << c.name;
    if (!c.op.empty()) EXPECT_EQ(d.attrs[17], c.op) << c.name;
    if (c.is_go) {
      EXPECT_EQ(d.attrs[15], Cat({Bytes(kMyAddr, kMyAddr + 6), Bytes{'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'}}))
          << c.name;
      // The owner reports exactly one channel, the same class and channel it put in the frame;
      // op[3] and op[4] skip the country octets.
      EXPECT_EQ(reported_, (std::vector<std::pair<uint8_t, uint8_t>>{{c.op[3], c.op[4]}})) << c.name;
    } else {
      EXPECT_TRUE(reported_.empty()) << c.name;
    }
  }
}

// Invitation Request: persistent-group invocation or joining an active group, and the channels each proposes.
TEST_F(P2pProtFrameTest, InvitationRequest) {
  // Flag 1 invokes a persistent group and 0 joins an active one. Only an invocation of our own
  // group reports an operating channel, whether it was given or taken from the module.
  struct Case {
    const char* name;
    uint8_t flags;
    bool own_group;
    bool specified;  // operating channel 115/36 given
    std::vector<uint32_t> bss;
    std::vector<uint8_t> ids;
    Bytes op;
    Bytes list;
    bool reported;
  };
  const Case cases[] = {
      {"join without an operating channel", 0, false, false, {}, {5, 18, 7, 11, 15, 13}, {}, LocalList(), false},
      {"join with one", 0, false, true, {}, {5, 18, 17, 7, 11, 15, 13}, OpChan(115, 36), LocalList(), false},
      {"invoke own group, channel given: one-channel list", 1, true, true, {}, {5, 18, 17, 7, 11, 15, 13},
       OpChan(115, 36), ChanList({{115, {36}}}), true},
      {"invoke own group, nothing given: module's channel", 1, true, false, {}, {5, 18, 17, 7, 11, 15, 13},
       OpChan(81, 6), LocalList(), true},
      {"invoke peer's group, single-channel radio on 11 (not ours)", 1, false, false, {2462}, {5, 18, 7, 15, 13}, {},
       {}, false},
      {"invoke peer's group, single-channel radio on 6", 1, false, false, {2437}, {5, 18, 17, 7, 11, 15, 13},
       OpChan(81, 6), ChanList({{81, {6}}}), false},
  };
  for (const Case& c : cases) {
    reported_.clear();
    OtherBsses(c.bss);
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_INVITE_REQ);
    p2p_act_invite_req& iv = r.req.u.invite_req;
    iv.invitation_flags = c.flags;
    iv.group_bssid_present = 1;
    memcpy(iv.group_bssid, kMyAddr, 6);
    iv.op_chan_present = c.specified;
    // Class and channel are filled in even when the present flag is 0, so a builder that ignored
    // the flag would propose 115/36 and fail the row.
    iv.op_reg_class = 115;
    iv.op_chan = 36;
    SetGroup(&iv.group_id, c.own_group ? kMyAddr : kPeerAddr, "DIRECT-ab");
    ASSERT_EQ(p2p_prot_build_invit_req_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    Decoded d = Decode(r);
    EXPECT_EQ(d.hdr[6], 3) << c.name;
    EXPECT_EQ(d.ids, c.ids) << c.name;
    EXPECT_EQ(d.attrs[18], (Bytes{c.flags})) << c.name;
    if (!c.op.empty()) EXPECT_EQ(d.attrs[17], c.op) << c.name;
    if (!c.list.empty()) EXPECT_EQ(d.attrs[11], c.list) << c.name;
    EXPECT_EQ(reported_.size(), c.reported ? 1u : 0u) << c.name;
  }
  // Every row above builds with STATUS_SUCCESS, so neither message stands for a failed build. With
  // the radio held on channel 11, which is not in the local list, the frame simply goes out
  // without attributes 17 and 11.
  EXPECT_TRUE(Logged("Error: join our grp but no op chan parameter."));
  EXPECT_TRUE(Logged("Error: Op Chan restricted and no valid chan."));
}

// Invitation Response: the status the channel check settles on, and what an acting group owner adds.
TEST_F(P2pProtFrameTest, InvitationResponse) {
  // The status goes in as the caller set it and may come out changed: 0 becomes 2 when the peer's
  // channel is not common or the previous frame did not parse, 1 becomes 7 with an empty common
  // list, and 3 is kept. A channel list is sent only when the result is 0.
  struct Case {
    const char* name;
    uint8_t status;
    uint32_t parsed;
    uint32_t we_are_go, start_new;
    p2p_chan_list common;
    Bytes peer_op;
    uint8_t want;
    std::vector<uint8_t> ids;
    Bytes list;
  };
  const p2p_chan_list common = List({{81, {1, 6}}});
  const Case cases[] = {
      {"client, peer's channel in the common list", 0, 1, 0, 0, common, OpChan(81, 1), 0, {0, 5, 7, 11},
       ChanList({{81, {1, 6}}})},
      {"client, peer's channel outside it: 2, no list", 0, 1, 0, 0, common, OpChan(81, 11), 2, {0, 5, 7}, {}},
      {"previous frame did not parse", 0, 0, 0, 0, common, OpChan(81, 1), 2, {0, 5, 7}, {}},
      {"no common channel", 1, 1, 0, 0, List({}), OpChan(81, 1), 7, {0, 5, 7}, {}},
      {"operating system refused", 3, 1, 0, 0, common, OpChan(81, 1), 3, {0, 5, 7}, {}},
      {"acting GO adds its channel", 0, 1, 1, 0, common, {}, 0, {0, 5, 17, 7, 11}, ChanList({{81, {1, 6}}})},
      {"GO of a new group adds none", 0, 1, 1, 1, common, {}, 0, {0, 5, 7, 11}, ChanList({{81, {1, 6}}})},
  };
  for (const Case& c : cases) {
    reported_.clear();
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_INVITE_RESP);
    r.status = c.status;
    r.prev_frame_parsed = c.parsed;
    r.we_are_go = c.we_are_go;
    r.start_new_group = c.start_new;
    r.peer_chan_list_present = 1;
    r.intersect_chan_list = c.common;
    // Rows without a peer channel leave op_chan_present at 0; both owner rows do so and still
    // succeed, unlike the client row whose peer channel 11 is outside the common list.
    if (!c.peer_op.empty()) {
      r.op_chan_present = 1;
      memcpy(r.op_chan_attr, c.peer_op.data(), 5);
    }
    r.req.u.invite_resp.group_bssid_present = 1;
    ASSERT_EQ(p2p_prot_build_invit_resp_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    Decoded d = Decode(r);
    EXPECT_EQ(d.hdr[6], 4) << c.name;
    EXPECT_EQ(d.ids, c.ids) << c.name;
    EXPECT_EQ(d.attrs[0], (Bytes{c.want})) << c.name;
    // The builder writes the settled status back to the record, so its caller can read what was
    // actually sent.
    EXPECT_EQ(r.status, c.want) << c.name;
    if (!c.list.empty()) EXPECT_EQ(d.attrs[11], c.list) << c.name;
    // An owner counts as acting only while its group already runs; one that is about to start a
    // new group neither sends nor reports a channel.
    const bool acting = c.we_are_go && !c.start_new;
    EXPECT_EQ(reported_.size(), acting ? 1u : 0u) << c.name;
    if (acting) EXPECT_EQ(d.attrs[17], OpChan(81, 6)) << c.name;
  }
}

// Provision Discovery Request: the attributes under each connection capability, follow-on and persistent group.
TEST_F(P2pProtFrameTest, ProvisionDiscoveryRequest) {
  // The capability values are 1 for a new group, 2 for client and 4 for GO. In a follow-on request
  // the status steers the content: 12 brings the channel and address attributes, 11 leaves them
  // out.
  struct Case {
    const char* name;
    uint8_t services;
    uint8_t conn;
    uint8_t follow_on, status;
    uint8_t persistent;
    std::vector<uint8_t> ids;
  };
  const Case cases[] = {
      {"legacy: capability and device info", 0, 1, 0, 0, 0, {2, 13}},
      {"new group", 1, 1, 0, 0, 0, {2, 13, 15, 9, 17, 11, 22, 23, 24, 5, 6, 26, 27}},
      {"as client", 1, 2, 0, 0, 0, {2, 13, 11, 22, 23, 24, 6, 26, 27}},
      {"as GO", 1, 4, 0, 0, 0, {2, 13, 15, 9, 17, 22, 23, 24, 26, 27}},
      {"follow-on, status 11: deferred answer refused", 1, 1, 1, 11, 0, {2, 13, 15, 0, 24, 26, 27}},
      {"follow-on, status 12: accepted", 1, 1, 1, 12, 0, {2, 13, 15, 9, 0, 17, 11, 23, 24, 5, 6, 26, 27}},
      {"as client in our persistent group", 1, 2, 0, 0, 1, {2, 13, 9, 17, 11, 22, 23, 24, 5, 6, 26, 27, 28}},
  };
  const Bytes session = {0xDD, 3, 1, 2, 3};
  const Bytes vendor = {0xDD, 2, 0xAB, 0xCD};
  for (const Case& c : cases) {
    // The session information must be the tail of the extra elements: session_info_len counts back
    // from their end, and the vendor element in front of it stays an ordinary element.
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_PROV_DISC_REQ, Cat({vendor, session}));
    p2p_act_prov_disc_req& pd = r.req.u.prov_disc_req;
    pd.service_attrs_present = c.services;
    // Set in every row, yet attribute 15 is expected only in some, so the capability and the
    // persistent flag decide whether the group is sent.
    pd.group_id_present = 1;
    SetGroup(&pd.group_id, kPeerAddr, "DIRECT-gg");
    pd.service.conn_capab = c.conn;
    pd.service.follow_on = c.follow_on;
    pd.service.status = c.status;
    pd.service.persistent = c.persistent;
    // The persistent group has our own address as its owner. It is filled in for every row but
    // travels, as attribute 28, only when persistent is 1.
    SetGroup(&pd.persistent_group_id, kMyAddr, "DIRECT-pp");
    pd.session_info_len = static_cast<uint16_t>(session.size());
    ASSERT_EQ(p2p_prot_build_prov_disc_req_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    Decoded d = Decode(r);
    EXPECT_EQ(d.hdr[6], 7) << c.name;
    EXPECT_EQ(d.ids, c.ids) << c.name;
    // The session information travels once: as an attribute when the frame carries one, else with the elements.
    EXPECT_EQ(d.rest, d.Has(22) ? vendor : Cat({vendor, session})) << c.name;
    if (d.Has(22)) EXPECT_EQ(d.attrs[22], session) << c.name;
  }
}

// Provision Discovery Response: a legacy answer is the header and the elements; the service answer's attributes
// follow the status, the connection capability and the persistent group.
TEST_F(P2pProtFrameTest, ProvisionDiscoveryResponse) {
  // Suppressing the intended address removes attribute 9 and nothing else from the
  // persistent-group answer. A refusal drops the channel, address and timeout attributes but still
  // returns the session information, which comes last in this frame.
  struct Case {
    const char* name;
    uint8_t services;
    uint8_t status;
    uint8_t conn;
    uint8_t persistent;
    uint32_t group_id, suppress;
    std::vector<uint8_t> ids;
  };
  const Case cases[] = {
      {"legacy", 0, 0, 4, 0, 1, 0, {}},
      {"accepted as GO with a group", 1, 0, 4, 0, 1, 0, {0, 2, 13, 15, 9, 17, 11, 23, 24, 5, 26, 27, 22}},
      {"accepted as client", 1, 0, 2, 0, 0, 0, {0, 2, 13, 11, 23, 24, 5, 26, 27, 22}},
      {"refused", 1, 11, 4, 0, 1, 0, {0, 2, 13, 24, 26, 27, 22}},
      {"our persistent group", 1, 0, 2, 1, 1, 0, {0, 2, 13, 9, 17, 11, 24, 5, 26, 27, 28, 22}},
      {"our persistent group, address suppressed", 1, 0, 2, 1, 0, 1, {0, 2, 13, 17, 11, 24, 5, 26, 27, 28, 22}},
  };
  const Bytes session = {0xDD, 1, 9};
  const Bytes vendor = {0xDD, 2, 0xAB, 0xCD};
  for (const Case& c : cases) {
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_PROV_DISC_RESP, Cat({vendor, session}));
    p2p_act_prov_disc_resp& pd = r.req.u.prov_disc_resp;
    pd.service_attrs_present = c.services;
    pd.service.status = c.status;
    pd.service.conn_capab = c.conn;
    pd.service.persistent = c.persistent;
    pd.group_id_present = c.group_id;
    pd.suppress_intended_addr = c.suppress;
    // Unlike in the request test, the owner is this device, since the answering side names its own
    // group.
    SetGroup(&pd.group_id, kMyAddr, "DIRECT-gg");
    SetGroup(&pd.persistent_group_id, kMyAddr, "DIRECT-pp");
    pd.session_info_len = static_cast<uint16_t>(session.size());
    ASSERT_EQ(p2p_prot_build_prov_disc_resp_frame(&prot_, &r), STATUS_SUCCESS) << c.name;
    Decoded d = Decode(r);
    EXPECT_EQ(d.hdr[6], 8) << c.name;
    EXPECT_EQ(d.ids, c.ids) << c.name;
    // A legacy answer has no P2P element at all, not an empty one; its session octets therefore
    // stay behind the vendor element.
    EXPECT_EQ(d.elements, c.services ? 1 : 0) << c.name;
    EXPECT_EQ(d.rest, c.services ? vendor : Cat({vendor, session})) << c.name;
  }
}

// Frames that cannot be built: nothing is kept, and the module's lock is free again.
TEST_F(P2pProtFrameTest, FramesThatDoNotFitFail) {
  // Each row breaks one limit and keeps the others valid: 2300 extra octets fit the record but not
  // the frame, 33 is one more than an SSID may have, and 5 session octets cannot be cut from 4.
  struct Case {
    const char* name;
    uint32_t extra;
    uint32_t ssid_len;
    uint16_t session;
  };
  const Case cases[] = {
      {"extra elements beyond the frame", 2300, 9, 0},
      {"group SSID longer than 32 octets", 0, 33, 0},
      {"session information longer than the elements", 4, 9, 5},
  };
  for (const Case& c : cases) {
    p2p_prot_tx_req& r = Fresh(P2P_ACT_FRAME_PROV_DISC_REQ, Bytes(c.extra, 0xDD));
    p2p_act_prov_disc_req& pd = r.req.u.prov_disc_req;
    pd.service_attrs_present = 1;
    pd.service.conn_capab = 1;
    pd.group_id_present = 1;
    SetGroup(&pd.group_id, kPeerAddr, "DIRECT-gg");
    // Has to follow SetGroup, which sets the true length 9. Only the length is falsified; the SSID
    // octets stay as copied.
    pd.group_id.ssid_len = c.ssid_len;
    pd.session_info_len = c.session;
    EXPECT_EQ(p2p_prot_build_prov_disc_req_frame(&prot_, &r), STATUS_INVALID_PARAMETER) << c.name;
    // Fresh left the length at 0, so a failed build must not leave a partial length behind that a
    // sender could take for a frame.
    EXPECT_EQ(r.frame_len, 0u) << c.name;
    NdisAcquireSpinLock(&prot_.param_lock);  // would hang if a failed build kept it
    NdisReleaseSpinLock(&prot_.param_lock);
  }
}

}  // namespace
