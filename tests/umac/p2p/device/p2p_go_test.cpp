// The P2P group owner: the NoA attribute built from the firmware's report and the schedule handed to it, the P2P
// elements of its frames, association limits, and the protocol side's client list, Group Info and device
// discoverability.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cstring>
#include <vector>

#include "offload/ol_beacon.h"
#include "p2p_device_fixture.h"
#include "umac/core/node.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_module.h"

namespace {

struct AssocResp {
  std::vector<uint8_t> mac;
  int reassoc;
  uint16_t status;
};

std::vector<std::vector<uint8_t>>& NoaCalls() {
  static std::vector<std::vector<uint8_t>> calls;  // each: the descriptors handed to the radio
  return calls;
}

LONG_PTR RecordNoa(void* vap, ...) {
  va_list ap;
  va_start(ap, vap);
  const LONG n = va_arg(ap, LONG);
  const auto* d = va_arg(ap, const uint8_t*);
  va_end(ap);
  NoaCalls().emplace_back(d, d + 16 * n);
  return 0;
}

bool IsP2pIe(const uint8_t* e) {
  return e[0] == 221 && e[1] > 3 && e[2] == 0x50 && e[3] == 0x6F && e[4] == 0x9A && e[5] == 0x09;
}

}  // namespace

// The probe responses the radio was handed: each the first P2P element it carries, {0xEE} for none.
std::vector<std::vector<uint8_t>> ProbeResps() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : p2pdev::Sent()) {
    if (f.size() < 36 || f[0] != 0x50) continue;
    std::vector<uint8_t> ie{0xEE};
    for (size_t i = 36; i + 2 <= f.size() && i + 2 + f[i + 1] <= f.size(); i += 2 + f[i + 1]) {
      if (IsP2pIe(&f[i])) {
        ie.assign(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + 2 + f[i + 1]));
        break;
      }
    }
    out.push_back(ie);
  }
  return out;
}

// The (re)association responses the radio was handed.
std::vector<AssocResp> AssocResps() {
  std::vector<AssocResp> out;
  for (const auto& f : p2pdev::Sent()) {
    if (f.size() < 30 || (f[0] != 0x10 && f[0] != 0x30)) continue;
    out.push_back(
        {std::vector<uint8_t>(f.begin() + 4, f.begin() + 10), f[0] == 0x30, static_cast<uint16_t>(f[26] | f[27] << 8)});
  }
  return out;
}

namespace p2pdev {
namespace {

const uint8_t kClientIf[3][6] = {{0x02, 0xC0, 0, 0, 0, 1}, {0x02, 0xC0, 0, 0, 0, 2}, {0x02, 0xC0, 0, 0, 0, 3}};
const uint8_t kClientDev[3][6] = {{0x02, 0xD0, 0, 0, 0, 1}, {0x02, 0xD0, 0, 0, 0, 2}, {0x02, 0xD0, 0, 0, 0, 3}};

// A P2P Device Info attribute body: device address, config methods, primary type, no secondary types, name.
Bytes DevInfo(const uint8_t* dev, const std::string& name) {
  Bytes b(6 + 15 + name.size());
  const uint8_t fixed[15] = {0x01, 0x88, 0, 1, 0, 0x50, 0xF2, 0, 0, 1, 0, 0x10, 0x11, 0,
                             static_cast<uint8_t>(name.size())};
  memcpy(b.data(), dev, 6);
  memcpy(b.data() + 6, fixed, sizeof(fixed));
  memcpy(b.data() + 21, name.data(), name.size());
  return b;
}

class P2pGoTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    NoaCalls().clear();
    ASSERT_NE(Create(), nullptr);
    go = wlan_p2p_GO_create(p2p, nullptr);
    ASSERT_NE(go, nullptr);
    go->vap->iv_debug = ~0ULL;
    go->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  }
  void TearDown() override {
    if (go != nullptr) wlan_p2p_GO_delete(go);
    P2pDeviceTest::TearDown();
  }
  Bytes BeaconIe() {
    uint8_t buf[300];
    ULONG len = 0;
    if (wlan_mlme_app_ie_get(go->app_ie, IEEE80211_FRAME_TYPE_BEACON, buf, &len, sizeof(buf)) != STATUS_SUCCESS)
      return {};
    return Bytes(buf, buf + len);
  }
  // The MLME's membership event as it reaches the protocol side.
  void MembershipEvent(ULONG type, ieee80211_node* ni) {
    ieee80211_mlme_event ev{};
    ev.type = type;
    ev.ni = ni;
    prot_go_mlme_event_callback(go->vap, &ev, go->prot_go);
  }
  // Deletes the group owner and makes another; returns the allocations outstanding without one.
  ULONG FreshGroupOwner() {
    wlan_p2p_GO_delete(go);
    const ULONG before = offload().outstanding_allocations();
    go = wlan_p2p_GO_create(p2p, nullptr);
    if (go != nullptr) go->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
    return before;
  }
  Bytes Noa() const { return Bytes(go->noa_attr, go->noa_attr + go->noa_attr_len); }
  // A client joins: the MLME's node-joined event, then its association request's indication.
  void Join(int i, const std::string& name) {
    ieee80211_node* ni = ieee80211_tmp_node(go->vap, kClientIf[i]);
    ASSERT_NE(ni, nullptr);
    MembershipEvent(MLME_EVENT_NODE_JOIN, ni);
    ieee80211_free_node(ni);
    const Bytes f = AssocRequest(i, name);
    reassoc_indication(go->prot_go, kClientIf[i], 0, f.data(), static_cast<uint32_t>(f.size()), 0);
  }
  Bytes AssocRequest(int i, const std::string& name) {
    return Cat({Header(0x00, go->vap->iv_myaddr, kClientIf[i], go->vap->iv_myaddr), {0x01, 0x00, 0x0A, 0x00},
                Elem(0, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'}),
                P2pIe(Cat({Attr(2, {0x25, 0x00}), Attr(13, DevInfo(kClientDev[i], name))}))});
  }
  // The stored probe-response element's Group Info: (device address, interface address, name) per descriptor.
  std::vector<std::string> GroupInfo() {
    const uint8_t* ie = go->new_proberesp_ie;
    std::vector<std::string> out;
    if (ie == nullptr) return out;
    const uint8_t* p = ie + 6;
    const uint8_t* end = ie + 2 + ie[1];
    while (p + 3 <= end) {
      const uint16_t len = static_cast<uint16_t>(p[1] | p[2] << 8);
      if (p[0] == P2P_ATTR_GROUP_INFO) {
        const uint8_t* d = p + 3;
        while (d < p + 3 + len) {
          std::string s(reinterpret_cast<const char*>(d + 1), 12);
          // No secondary device types here: the name's length is at 28, the name at 29.
          s += std::string(reinterpret_cast<const char*>(d + 29), d[28]);
          out.push_back(s);
          d += d[0] + 1;
        }
      }
      p += 3 + len;
    }
    return out;
  }

  ieee80211_p2p_go* go = nullptr;
};

TEST_F(P2pGoTest, NoaAttributeFollowsTheFirmwareReport) {
  struct Case {
    const char* name;
    bool null_record;
    uint8_t oppps_ctwindow;
    uint8_t n;
    uint32_t tsf_offset;
    Bytes attr;
  };
  const Case cases[] = {
      {"no report", true, 0, 0, 0, {}},
      {"nothing scheduled", false, 0, 0, 0, {}},
      {"CTWindow 10 with opportunistic power save", false, 0x15, 0, 0, {12, 2, 0, 7, 0x8A}},
      {"one absence, start moved by the offset",
       false,
       0,
       1,
       0x100,
       {12, 15, 0, 7, 0, 3, 0x30, 0x75, 0, 0, 0x00, 0x90, 0x01, 0, 0x00, 0x11, 0, 0}},
  };
  for (const Case& c : cases) {
    wlan_p2p_noa_record rec{};
    rec.index = 7;
    rec.oppps_ctwindow = c.oppps_ctwindow;
    rec.num_descriptors = c.n;
    rec.descriptors[0] = {3, {}, 30000, 102400, 0x1000};
    // A stale attribute first, so that removal shows.
    wlan_p2p_noa_record stale{};
    stale.oppps_ctwindow = 1;
    wlan_p2p_go_update_noa_ie(go->vap, &stale, 0);
    wlan_p2p_go_update_noa_ie(go->vap, c.null_record ? nullptr : &rec, c.tsf_offset);
    EXPECT_EQ(Noa(), c.attr) << c.name;
    // Without the radio's beacon slot the beacon carries the NoA itself.
    const Bytes expected = c.attr.empty() ? Bytes{} : Cat({{221, static_cast<uint8_t>(4 + c.attr.size()), 0x50, 0x6F,
                                                             0x9A, 0x09}, c.attr});
    EXPECT_EQ(BeaconIe(), expected) << c.name;
  }
}

TEST_F(P2pGoTest, NoaReportLeavesTheBeaconToTheFirmwareWhenTheRadioInsertsIt) {
  static std::vector<Bytes> wfd;
  wfd.clear();
  ic->ic_beacon_wfd_ie_update = [](ieee80211_node*, const UCHAR* ie, ULONG len) { wfd.emplace_back(ie, ie + len); };
  wlan_p2p_noa_record rec{};
  rec.oppps_ctwindow = 0x15;
  wlan_p2p_go_update_noa_ie(go->vap, &rec, 0);
  EXPECT_EQ(Noa().size(), 5u);
  EXPECT_TRUE(wfd.empty()) << "the NoA alone does not rebuild the beacon element";
  // Extra attributes do, without the NoA.
  auto* attrs = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, 5));
  memcpy(attrs, "\x02\x02\x00\x25\x01", 5);
  wlan_p2p_go_set_p2p_ie(go, attrs, 5);
  ASSERT_EQ(wfd.size(), 1u);
  EXPECT_EQ(wfd[0], (Bytes{221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x01}));
  // A probe response carrying a P2P element gets a second one with the NoA.
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  const Bytes f = Cat({Header(0x50, kPeer, go->vap->iv_myaddr, go->vap->iv_myaddr), Bytes(12, 0),
                       P2pIe(Attr(2, {0, 1}))});
  memcpy(buf->data, f.data(), f.size());
  buf->length = static_cast<ULONG>(f.size());
  EXPECT_EQ(ieee80211_p2p_go_output_filter(go->vap, buf), 0);
  EXPECT_EQ(Bytes(buf->data + f.size(), buf->data + buf->length),
            (Bytes{221, 9, 0x50, 0x6F, 0x9A, 0x09, 12, 2, 0, 0, 0x8A}));
  mgmt_buf_free(buf);
  ic->ic_beacon_wfd_ie_update = nullptr;
}

// Clearing the extra attributes takes the element out of the firmware's beacons too (it keeps the last one it was
// given), and the beacon parameter the template sender counts goes back to 0.
TEST_F(P2pGoTest, ClearingTheBeaconElementEmptiesTheFirmwaresCopy) {
  static std::vector<Bytes> wfd;
  wfd.clear();
  ic->ic_beacon_wfd_ie_update = [](ieee80211_node*, const UCHAR* ie, ULONG len) {
    wfd.emplace_back(ie, ie + (ie != nullptr ? len : 0));
  };
  EXPECT_EQ(wlan_p2p_get_bcn_param(ieee80211_vap_get_p2p_go(go->vap)), 0u);
  auto* attrs = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, 5));
  memcpy(attrs, "\x02\x02\x00\x25\x01", 5);
  wlan_p2p_go_set_p2p_ie(go, attrs, 5);
  ASSERT_EQ(wfd.size(), 1u);
  EXPECT_EQ(wlan_p2p_get_bcn_param(ieee80211_vap_get_p2p_go(go->vap)), 11u);
  wlan_p2p_go_clear_p2p_ie(go);
  ASSERT_EQ(wfd.size(), 2u);
  EXPECT_TRUE(wfd[1].empty());
  EXPECT_EQ(wlan_p2p_get_bcn_param(go), 0u);
  // Nothing to take out: nothing sent.
  wlan_p2p_go_clear_p2p_ie(go);
  EXPECT_EQ(wfd.size(), 2u);
  ic->ic_beacon_wfd_ie_update = nullptr;
}

TEST_F(P2pGoTest, NoaScheduleStartsAfterTheNextBeacon) {
  ic->ic_set_p2p_go_noa = RecordNoa;
  go->vap->iv_bss->ni_intval = 100;
  const wlan_p2p_go_noa_entry entries[] = {{2, 10, 30}, {1, 0, 0}, {255, 5, 60}};
  EXPECT_EQ(wlan_p2p_GO_set_noa_schedule(go, 3, entries), 0u);
  ASSERT_EQ(NoaCalls().size(), 1u);
  const Bytes& d = NoaCalls()[0];
  ASSERT_EQ(d.size(), 32u) << "the zero-duration entry is left out";
  auto u32 = [&d](size_t at) { return static_cast<uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | d[at + 3] << 24); };
  EXPECT_EQ(d[0], 2);
  EXPECT_EQ(u32(4), 30000u);
  EXPECT_EQ(u32(8), 102400u);
  EXPECT_EQ(u32(12), 102400u + 10000u);
  EXPECT_EQ(d[16], 255);
  EXPECT_EQ(u32(28), 102400u + 5000u);
  const wlan_p2p_go_noa_entry five[5] = {};
  EXPECT_EQ(wlan_p2p_GO_set_noa_schedule(go, 5, five), 0xFFFFFFFFu);
  ic->ic_set_p2p_go_noa = nullptr;
  EXPECT_EQ(wlan_p2p_GO_set_noa_schedule(go, 1, entries), 0xFFFFFFFFu);
  EXPECT_EQ(NoaCalls().size(), 1u);
}

TEST_F(P2pGoTest, PresenceResponseCarriesStatusAndSchedule) {
  p2p_noa_info noa{};
  noa.index = 4;
  noa.num_descriptors = 1;
  noa.noa_descriptors[0] = {1, 0x2000, 0x19000, 0x100};
  EXPECT_EQ(wlan_p2p_send_presence_response_action_frame(go, kPeer, 0x21, &noa, 0x10, 2), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& f = Sent()[0];
  EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(Bytes(f.begin() + 24, f.end()),
            (Bytes{0x7F, 0x50, 0x6F, 0x9A, 0x09, 2, 0x21, 221, 26, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 2, 12, 15, 0, 4, 0,
                   1, 0x00, 0x20, 0, 0, 0x00, 0x90, 0x01, 0, 0x10, 0x01, 0, 0}));
}

TEST_F(P2pGoTest, ProbeRequestsAnsweredByTheGroupOwner) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  uint8_t addr[6] = {0x02, 0xD0, 0, 0, 0, 0x42};
  wlan_p2p_go_set_param_array(go, WLAN_P2P_GO_DEVICE_ADDRESS, addr, 6);
  // One advertised service, found by its name hash.
  auto* sb = static_cast<p2p_service_block*>(
      ieee80211_osdev_zalloc(ic->ic_osdev, sizeof(p2p_service_block) + sizeof(p2p_service_entry)));
  static const uint8_t kName[] = "org.print";
  sb->count = 1;
  sb->entries[0] = {7, 0x80, {'o', 'r', 'g', '.', 'p', 'r'}, 9, 0, kName, nullptr};
  EXPECT_EQ(wlan_p2p_go_set_param_array(go, WLAN_P2P_GO_ADVERTISED_SERVICES, reinterpret_cast<uint8_t*>(sb), 0),
            STATUS_SUCCESS);
  const Bytes ofdm{0x0C, 0x12, 0x18};
  struct Case {
    const char* name;
    Bytes frame;
    int consumed;
    int answers;       // responses sent
    int kind;          // 0 ordinary, 1 the group's element, 2 the element with the service descriptor
  };
  const Case cases[] = {
      {"no supported rates", ProbeRequest(kPeer, {}), 0, 0, 0},
      {"only 802.11b rates", ProbeRequest(kPeer, {0x82, 0x84}), 1, 0, 0},
      {"no P2P element", Cat({Header(0x40, kBroadcast, kPeer, kBroadcast), Elem(0, {}), Elem(1, ofdm)}), 1, 1, 0},
      {"P2P probe", ProbeRequest(kPeer, ofdm), 1, 1, 1},
      {"service hash", ProbeRequest(kPeer, ofdm, Attr(21, {'o', 'r', 'g', '.', 'p', 'r'})), 1, 1, 2},
      {"unknown service hash", ProbeRequest(kPeer, ofdm, Attr(21, {'x', 'x', 'x', 'x', 'x', 'x'})), 1, 1, 1},
  };
  ieee80211_node* ni = ieee80211_tmp_node(go->vap, kPeer);
  ASSERT_NE(ni, nullptr);
  ni->ni_chan = ic->ic_curchan;
  for (const Case& c : cases) {
    Sent().clear();
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    memcpy(buf->data, c.frame.data(), c.frame.size());
    buf->length = static_cast<ULONG>(c.frame.size());
    buf->ni = ni;
    mgmt_rx_status rs{};
    rs.rs_freq = ic->ic_curchan->ic_freq;
    EXPECT_EQ(ieee80211_p2p_go_input_filter_mgmt(go->vap, buf, 0x40, 0, &rs), c.consumed) << c.name;
    buf->ni = nullptr;
    mgmt_buf_free(buf);
    ASSERT_EQ(static_cast<int>(ProbeResps().size()), c.answers) << c.name;
    if (c.answers == 0) continue;
    const Bytes ie = ProbeResps()[0];
    if (c.kind == 0) {
      EXPECT_EQ(ie, Bytes{0xEE}) << c.name;
      continue;
    }
    ASSERT_GT(ie.size(), 6u) << c.name;
    EXPECT_EQ(Bytes(ie.begin(), ie.begin() + 2), (Bytes{221, static_cast<uint8_t>(ie.size() - 2)})) << c.name;
    const bool has_service = std::search(ie.begin(), ie.end(), kName, kName + 9) != ie.end();
    EXPECT_EQ(has_service, c.kind == 2) << c.name;
    EXPECT_NE(std::search(ie.begin(), ie.end(), addr, addr + 6), ie.end()) << c.name << ": the group's Device Info";
  }
  // While 802.11b stations are allowed, a P2P probe gets the ordinary response.
  go->vap->iv_11b_allowed = 1;
  Sent().clear();
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  const Bytes f = ProbeRequest(kPeer, ofdm);
  memcpy(buf->data, f.data(), f.size());
  buf->length = static_cast<ULONG>(f.size());
  buf->ni = ni;
  mgmt_rx_status rs{};
  rs.rs_freq = ic->ic_curchan->ic_freq;
  EXPECT_EQ(ieee80211_p2p_go_input_filter_mgmt(go->vap, buf, 0x40, 0, &rs), 1);
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  EXPECT_EQ(ProbeResps(), (std::vector<std::vector<uint8_t>>{{0xEE}}));
  go->vap->iv_11b_allowed = 0;
  ieee80211_free_node(ni);
}

TEST_F(P2pGoTest, AssociationResponseCarriesTheP2pStatus) {
  struct Case {
    uint16_t code;
    uint16_t stored;
    Bytes appended;
  };
  const Case cases[] = {
      {0, 0, {221, 4, 0x50, 0x6F, 0x9A, 0x09}},
      {5, 0, {221, 8, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 3}},
      {1, 0, {221, 8, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 4}},
      {1, 9, {221, 8, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, 9}},
  };
  ieee80211_node* ni = ieee80211_tmp_node(go->vap, kClientIf[0]);
  ASSERT_NE(ni, nullptr);
  ni->ni_p2p_client = 1;
  for (const Case& c : cases) {
    ni->ni_assoc_status = c.stored;
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    const Bytes f = Cat({Header(0x10, kClientIf[0], go->vap->iv_myaddr, go->vap->iv_myaddr),
                         {0x01, 0x00, static_cast<uint8_t>(c.code), 0, 1, 0xC0}});
    memcpy(buf->data, f.data(), f.size());
    buf->length = static_cast<ULONG>(f.size());
    buf->ni = ni;
    EXPECT_EQ(ieee80211_p2p_go_output_filter(go->vap, buf), 0);
    EXPECT_EQ(Bytes(buf->data + f.size(), buf->data + buf->length), c.appended) << "status " << c.code;
    buf->ni = nullptr;
    mgmt_buf_free(buf);
  }
  ieee80211_free_node(ni);
}

TEST_F(P2pGoTest, MaximumClientsRefusesANewStationOnly) {
  wlan_p2p_go_set_param(go, WLAN_P2P_GO_MAX_CLIENTS, 1);
  go->vap->iv_sta_assoc = 1;
  ieee80211_node* ni = ieee80211_tmp_node(go->vap, kClientIf[1]);
  ASSERT_NE(ni, nullptr);
  ni->ni_chan = ic->ic_curchan;
  auto assoc = [&](uint8_t fc0) {
    const Bytes fixed = fc0 == 0x20 ? Bytes(10, 0) : Bytes(4, 0);
    const Bytes f = Cat({Header(fc0, go->vap->iv_myaddr, kClientIf[1], go->vap->iv_myaddr), fixed,
                         Elem(0, {'D', 'I', 'R', 'E', 'C', 'T'}), P2pIe(Attr(2, {0, 0}))});
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    memcpy(buf->data, f.data(), f.size());
    buf->length = static_cast<ULONG>(f.size());
    buf->ni = ni;
    mgmt_rx_status rs{};
    rs.rs_freq = ic->ic_curchan->ic_freq;
    const int consumed = ieee80211_p2p_go_input_filter_mgmt(go->vap, buf, fc0, 0, &rs);
    buf->ni = nullptr;
    mgmt_buf_free(buf);
    return consumed;
  };
  EXPECT_EQ(assoc(0x00), 1);
  ASSERT_EQ(AssocResps().size(), 1u);
  EXPECT_EQ(AssocResps()[0].status, 17);
  EXPECT_EQ(ni->ni_p2p_client, 1);
  ni->ni_associd = 0xC002;  // already associated: a reassociation is not limited
  EXPECT_EQ(assoc(0x20), 0);
  EXPECT_EQ(AssocResps().size(), 1u);
  ieee80211_free_node(ni);
}

TEST_F(P2pGoTest, BeaconSuppressionFollowsTheClients) {
  static std::vector<int> calls;
  calls.clear();
  go->vap->iv_sta_assoc = 0;
  EXPECT_EQ(wlan_p2p_GO_set_suppress_beacon(go, 1), 0);
  EXPECT_EQ(go->beacons_suspended, 1u) << "no client: suspended at once";
  EXPECT_EQ(ieee80211_is_beacon_suppressed(go->vap), 1) << "the vap's beacons are held back";
  go->vap->iv_sta_assoc = 1;
  go_mlme_event_handler(go);
  EXPECT_EQ(go->beacons_suspended, 0u) << "the first association resumes them";
  EXPECT_EQ(ieee80211_is_beacon_suppressed(go->vap), 0);
  EXPECT_NE(go->vap->iv_flags_ext & P2P_GO_FEXT_SCAN_SCHEDULER, 0u);
  go->vap->iv_sta_assoc = 0;
  go_mlme_event_handler(go);
  EXPECT_EQ(go->beacons_suspended, 1u);
  EXPECT_EQ(go->vap->iv_flags_ext & P2P_GO_FEXT_SCAN_SCHEDULER, 0u);
  wlan_p2p_GO_set_suppress_beacon(go, 0);
  EXPECT_EQ(go->beacons_suspended, 0u);
  EXPECT_EQ(ieee80211_is_beacon_suppressed(go->vap), 0) << "every suspension was released";
}

TEST_F(P2pGoTest, GroupInfoListsTheClientsNewestFirst) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_prot_go_attach(go), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(GroupInfo().empty());
  Join(0, "alpha");
  Join(1, "bravo");
  Join(2, "charlie");
  Join(0, "al");  // joins again without leaving, with a shorter name
  auto entry = [](int i, const std::string& name) {
    return std::string(reinterpret_cast<const char*>(kClientDev[i]), 6) +
           std::string(reinterpret_cast<const char*>(kClientIf[i]), 6) + name;
  };
  EXPECT_EQ(GroupInfo(), (std::vector<std::string>{entry(2, "charlie"), entry(1, "bravo"), entry(0, "al")}));
  ieee80211_node* ni = ieee80211_tmp_node(go->vap, kClientIf[1]);
  MembershipEvent(MLME_EVENT_NODE_LEAVE, ni);
  MembershipEvent(MLME_EVENT_NODE_LEAVE, ni);  // already gone: only logged
  ieee80211_free_node(ni);
  EXPECT_EQ(GroupInfo(), (std::vector<std::string>{entry(2, "charlie"), entry(0, "al")}));
  // Requests too short for their fixed fields carry no Device Info.
  const Bytes reassoc = Cat({Header(0x20, go->vap->iv_myaddr, kClientIf[2], go->vap->iv_myaddr), Bytes(9, 0)});
  reassoc_indication(go->prot_go, kClientIf[2], 0, reassoc.data(), static_cast<uint32_t>(reassoc.size()), 1);
  EXPECT_EQ(GroupInfo().size(), 2u);
}

// The detach takes the side out of the MLME's reach before it frees anything: an association indication or a new
// node in between (the hook) finds no handler, and reads none of the device types or members being freed.
TEST_F(P2pGoTest, DetachLeavesNothingFreedWithinTheMlmesReach) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  auto* types = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, 16));
  ASSERT_NE(types, nullptr);
  ASSERT_EQ(wlan_p2p_go_set_param_array(go, WLAN_P2P_GO_SECONDARY_DEVICE_TYPES, types, 16), STATUS_SUCCESS);
  Join(0, "alpha");
  static ieee80211_p2p_go* owner;
  static Bytes f;
  static const p2p_prot_go_member* seen;
  owner = go;
  f = AssocRequest(0, "alpha");
  seen = nullptr;
  p2p_prot_go_detach_hook = [](ieee80211_p2p_prot_go* pg) {
    ieee80211_vap* vap = owner->vap;
    EXPECT_EQ(owner->prot_go, nullptr) << "the group owner no longer reaches the side";
    ieee80211_node* ni = ieee80211_tmp_node(vap, kClientIf[1]);
    ASSERT_NE(ni, nullptr);
    ieee80211_mlme_event ev{};
    ev.type = MLME_EVENT_NODE_JOIN;
    ev.ni = ni;
    ieee80211_mlme_deliver_event(ieee80211_mlme_of(vap), &ev);
    ieee80211_free_node(ni);
    mgmt_buf request{};
    request.data = f.data();
    request.length = static_cast<ULONG>(f.size());
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_indication, static_cast<const UCHAR*>(kClientIf[0]),
                 ULONG{0}, &request, static_cast<mgmt_buf*>(nullptr));
    seen = pg->members;
  };
  const p2p_prot_go_member* before = go->prot_go->members;
  wlan_p2p_prot_go_detach(go);
  p2p_prot_go_detach_hook = nullptr;
  EXPECT_EQ(seen, before) << "the node that joined meanwhile reached the side";
  EXPECT_EQ(go->prot_go, nullptr);
}

TEST_F(P2pGoTest, BeaconAttributesAndGroupCapability) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_go_set_param(go, WLAN_P2P_GO_GROUP_CAPABILITY, 0x02), STATUS_SUCCESS);
  EXPECT_EQ(go->prot_go->group_capab, 0x03);
  EXPECT_EQ(BeaconIe(), (Bytes{221, 9, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0, 0x03})) << "no device address yet";
  uint8_t addr[6] = {0x02, 0xD0, 0, 0, 0, 0x42};
  EXPECT_EQ(wlan_p2p_go_set_param_array(go, WLAN_P2P_GO_DEVICE_ADDRESS, addr, 6), STATUS_SUCCESS);
  EXPECT_EQ(BeaconIe(), (Bytes{221, 18, 0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0, 0x03, 3, 6, 0, 0x02, 0xD0, 0, 0, 0,
                               0x42}));
  EXPECT_EQ(wlan_p2p_go_set_param(go, 99, 1), STATUS_INVALID_PARAMETER);
}

// The port layer deletes the group owner while the vap's receive filter, on another thread, is inside the object's
// event handler for a probe request it goes on to answer: the deletion waits for the filter, which finds the
// object whole to its end.
TEST_F(P2pGoTest, DeletionWaitsForTheReceiveFilterUsingTheObject) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  uint8_t addr[6] = {0x02, 0xD0, 0, 0, 0, 0x42};
  ASSERT_EQ(wlan_p2p_go_set_param_array(go, WLAN_P2P_GO_DEVICE_ADDRESS, addr, 6), STATUS_SUCCESS);
  static HandlerGate gate;
  gate.Reset();
  ASSERT_EQ(wlan_p2p_GO_register_event_handlers(go, nullptr,
                                                [](void*, const ieee80211_p2p_event*) { gate.Hold(); }),
            STATUS_SUCCESS);
  ieee80211_vap* vap = go->vap;
  ieee80211_node* ni = ieee80211_tmp_node(vap, kPeer);
  ASSERT_NE(ni, nullptr);
  ni->ni_chan = ic->ic_curchan;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  const Bytes f = ProbeRequest(kPeer, {0x0C, 0x12, 0x18});
  memcpy(buf->data, f.data(), f.size());
  buf->length = static_cast<ULONG>(f.size());
  buf->ni = ni;
  Sent().clear();
  std::atomic<int> consumed{-1};
  ieee80211_p2p_go* owner = go;
  go = nullptr;
  ExpectDeletionWaitsForTheFilter(
      &gate,
      [&] {
        mgmt_rx_status rs{};
        rs.rs_freq = ic->ic_curchan->ic_freq;
        consumed = ieee80211_p2p_go_input_filter_mgmt(vap, buf, 0x40, 0, &rs);
      },
      [owner] { wlan_p2p_GO_delete(owner); });
  EXPECT_EQ(consumed.load(), 1);
  const auto resps = ProbeResps();
  ASSERT_EQ(resps.size(), 1u) << "the probe request was answered";
  EXPECT_NE(std::search(resps[0].begin(), resps[0].end(), addr, addr + 6), resps[0].end())
      << "with the group's P2P element";
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  ieee80211_free_node(ni);
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
}

// A device discoverability request reaches the P2P device; the group owner names its client.
class P2pGoDiscoverabilityTest : public P2pGoTest {
 protected:
  Bytes Request(const uint8_t* dev) {
    return Cat({{9}, P2pIe(Cat({Attr(3, Bytes(dev, dev + 6)), Attr(15, Cat({Bytes(kClientDev[0], kClientDev[0] + 6),
                                                                             {'D', 'I', 'R', 'E', 'C', 'T'}}))}))});
  }
  // The request keeps the module until it is answered, which can be after this returns.
  void Process(const Bytes& body) {
    dev_prot_.ic = ic;
    dev_prot_.vap = p2p->vap;
    dev_prot_.osdev = ic->ic_osdev;
    ieee80211_p2p_event ev{};
    p2p_process_dev_disc_req(&dev_prot_, &ev, kPeer, body.data(), body.size());
    vk::kernel::Settle();
  }
  ieee80211_p2p_prot dev_prot_{};
  // The frames sent, each as (destination, body after the header).
  std::vector<std::pair<Bytes, Bytes>> Frames() {
    std::vector<std::pair<Bytes, Bytes>> out;
    for (const Bytes& f : Sent()) out.emplace_back(Bytes(f.begin() + 4, f.begin() + 10), Bytes(f.begin() + 24, f.end()));
    return out;
  }
  // The Device Discoverability Response body with that status.
  static Bytes Answer(uint8_t status) {
    return {4, 9, 0x50, 0x6F, 0x9A, 0x09, 6, 9, 221, 8, 0x50, 0x6F, 0x9A, 0x09, 0, 1, 0, status};
  }
  // A member's GO Discoverability Request held on the air (HoldFrame); the frames after it go out at once.
  void RequestOnTheAir();
};

TEST_F(P2pGoDiscoverabilityTest, AMemberIsAskedAndTheRequesterAnswered) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  Join(0, "alpha");
  Process(Request(kClientDev[0]));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, Bytes(kClientIf[0], kClientIf[0] + 6)) << "to the client's interface address";
  EXPECT_EQ(frames[0].second, (Bytes{0x7F, 0x50, 0x6F, 0x9A, 0x09, 3, 0}));
  EXPECT_EQ(frames[1].first, Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(frames[1].second, Answer(0));
}

// A GO Discoverability Request the client never acknowledged did not make it discoverable: the requester is told
// so rather than told it worked.
TEST_F(P2pGoDiscoverabilityTest, RequestTheClientNeverGotIsAnsweredAsFailed) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  Join(0, "alpha");
  Sent().clear();
  static int frames;
  frames = 0;
  ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    Sent().emplace_back(b->data, b->data + b->length);
    mgmt_tx_status ts{frames++ == 0 ? static_cast<ULONG>(MGMT_TX_FAILED_RETRIES) : 0u, 0};  // the first: no ack
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  };
  Process(Request(kClientDev[0]));
  const auto frames_sent = Frames();
  ASSERT_EQ(frames_sent.size(), 2u);
  EXPECT_EQ(frames_sent[0].second, (Bytes{0x7F, 0x50, 0x6F, 0x9A, 0x09, 3, 0}));
  EXPECT_EQ(frames_sent[1].second, Answer(5)) << "status 5: unable to accommodate";
}

TEST_F(P2pGoDiscoverabilityTest, UnknownDeviceOrNoGroupIsAnsweredAsFailed) {
  const Bytes failed = Answer(5);
  Process(Request(kClientDev[1]));  // no protocol side: no group owner to ask
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].second, failed);
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  Join(0, "alpha");
  Sent().clear();
  Process(Request(kClientDev[1]));  // not a member
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].second, failed);
  Sent().clear();
  Process(Cat({{9}, P2pIe(Attr(2, {0, 0}))}));  // no device ID: dropped unanswered
  EXPECT_TRUE(Frames().empty());
}

// Frames on the air outlive what sent them: the firmware reports a frame when it is done with it, which can be
// after the group owner or its protocol side went, or never once the vap is deleted. Nothing freed is touched
// then and nothing stays behind.
std::vector<mgmt_buf*>& Held() {
  static std::vector<mgmt_buf*> held;
  return held;
}
int HoldFrame(ieee80211_radio*, PVOID wbuf) {
  auto* b = static_cast<mgmt_buf*>(wbuf);
  Sent().emplace_back(b->data, b->data + b->length);
  Held().push_back(b);
  return 0;
}
void ReportHeld() {
  std::vector<mgmt_buf*> held;
  held.swap(Held());
  for (mgmt_buf* b : held) {
    mgmt_tx_status ts{0, 0};
    ieee80211_complete_wbuf(b, &ts);
  }
  vk::kernel::Settle();
}

void P2pGoDiscoverabilityTest::RequestOnTheAir() {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  Join(0, "alpha");
  Sent().clear();
  const auto immediate = ic->ic_mgtstart;
  ic->ic_mgtstart = HoldFrame;
  Process(Request(kClientDev[0]));
  ic->ic_mgtstart = immediate;
  ASSERT_EQ(Held().size(), 1u) << "the GO Discoverability Request is on the air";
}

TEST_F(P2pGoTest, GroupOwnerDeletedWithItsPresenceResponseOnTheAir) {
  const ULONG before = FreshGroupOwner();
  ASSERT_NE(go, nullptr);
  ic->ic_mgtstart = HoldFrame;
  const p2p_noa_info none{};
  EXPECT_EQ(wlan_p2p_send_presence_response_action_frame(go, kPeer, 1, &none, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(Held().size(), 1u);
  ieee80211_vap* vap = go->vap;
  wlan_p2p_GO_delete(go);
  go = nullptr;
  ReportHeld();  // the vap is deleted: no report reaches the group owner
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
  EXPECT_EQ(offload().outstanding_allocations(), before) << "the presence response's record stayed behind";
}

TEST_F(P2pGoDiscoverabilityTest, ProtocolSideDetachedWhileItsRequestIsOnTheAir) {
  RequestOnTheAir();
  wlan_p2p_prot_go_detach(go);
  ReportHeld();  // reported after the protocol side went: the requester is still answered
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].first, Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(frames[1].second, Answer(0));
}

// The group owner deleted while its GO Discoverability Request is on the air: the vap's deletion silences the
// frame's report, so the deletion answers the requester as failed (status 5) and frees the request's record.
TEST_F(P2pGoDiscoverabilityTest, GroupOwnerDeletedWhileItsRequestIsOnTheAir) {
  const ULONG before = FreshGroupOwner();
  ASSERT_NE(go, nullptr);
  RequestOnTheAir();
  ieee80211_vap* vap = go->vap;
  wlan_p2p_GO_delete(go);
  go = nullptr;
  ReportHeld();  // the vap is deleted: the report reaches nobody
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u) << "the requester is answered once";
  EXPECT_EQ(frames[1].first, Bytes(kPeer, kPeer + 6));
  EXPECT_EQ(frames[1].second, Answer(5)) << "status 5: unable to accommodate";
  EXPECT_EQ(offload().outstanding_allocations(), before) << "the request's record stayed behind";
}

// Holds the allocation of a frame-sized record on the thread that armed it, and the first Device Discoverability
// Response handed to the radio: each until released.
struct Gates {
  static Gates& Get() {
    static Gates g;
    return g;
  }
  static thread_local bool armed_here;
  yvs_amem_alloc_fn real_alloc = nullptr;
  KEVENT record_reached, record_release, answer_reached, answer_release;
  std::atomic<int> records{0}, answers{0};
  void Reset() {
    records = 0;
    answers = 0;
    KeInitializeEvent(&record_reached, NotificationEvent, FALSE);
    KeInitializeEvent(&record_release, NotificationEvent, FALSE);
    KeInitializeEvent(&answer_reached, NotificationEvent, FALSE);
    KeInitializeEvent(&answer_release, NotificationEvent, FALSE);
  }
  static void Pass(KEVENT* reached, KEVENT* release) {
    KeSetEvent(reached, 0, FALSE);
    KeWaitForSingleObject(release, Executive, KernelMode, FALSE, nullptr);
  }
  static PVOID Alloc(PVOID context, ULONG size) {
    Gates& g = Get();
    if (armed_here && size >= 2347 && g.records++ == 0) Pass(&g.record_reached, &g.record_release);
    return g.real_alloc(context, size);
  }
  // The radio: Device Discoverability Responses go out at once (the first held at its gate), every other frame
  // stays on the air.
  static int Radio(ieee80211_radio*, PVOID wbuf) {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    const bool answer = b->length > 30 && b->data[24] == 4 && b->data[30] == 6;
    if (!answer) return HoldFrame(nullptr, wbuf);
    if (Get().answers++ == 0) Pass(&Get().answer_reached, &Get().answer_release);
    Sent().emplace_back(b->data, b->data + b->length);
    mgmt_tx_status ts{0, 0};
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  }
};
thread_local bool Gates::armed_here = false;

// A device discoverability request that found its member when the port layer deletes the group owner: whether the
// handler gets its GO Discoverability Request on the air before the deletion answers what is on the air (here an
// earlier request's, whose answer the deletion is sending) or after, every requester is answered once, as failed
// (neither frame was reported), and nothing stays behind.
TEST_F(P2pGoDiscoverabilityTest, RequestSentWhileTheGroupOwnerIsDeleted) {
  const ULONG before = FreshGroupOwner();
  ASSERT_NE(go, nullptr);
  RequestOnTheAir();  // the earlier request
  Gates& g = Gates::Get();
  g.Reset();
  yvs_amem_instance* mem = ic->ic_osdev->AmemInstance != nullptr ? ic->ic_osdev->AmemInstance
                                                                 : &yvs_amem_default_instance;
  g.real_alloc = mem->alloc;
  mem->alloc = Gates::Alloc;
  const auto immediate = ic->ic_mgtstart;
  ic->ic_mgtstart = Gates::Radio;
  dev_prot_.ic = ic;
  dev_prot_.vap = p2p->vap;
  dev_prot_.osdev = ic->ic_osdev;
  const Bytes body = Request(kClientDev[0]);
  TestThread rx([&] {
    Gates::armed_here = true;
    ieee80211_p2p_event ev{};
    p2p_process_dev_disc_req(&dev_prot_, &ev, kPeer, body.data(), body.size());
  });
  vk::kernel::Settle();
  ASSERT_NE(KeReadStateEvent(&g.record_reached), 0) << "the handler is about to send";
  ieee80211_vap* vap = go->vap;
  ieee80211_p2p_go* owner = go;
  go = nullptr;
  TestThread port([owner] { wlan_p2p_GO_delete(owner); });
  vk::kernel::Settle();
  KeSetEvent(&g.record_release, 0, FALSE);
  vk::kernel::Settle();
  KeSetEvent(&g.answer_release, 0, FALSE);
  rx.Join();
  port.Join();
  vk::kernel::Settle();
  mem->alloc = g.real_alloc;
  ic->ic_mgtstart = immediate;
  ReportHeld();  // the vap is deleted: the reports reach nobody
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
  std::vector<Bytes> answers;
  for (const auto& f : Frames()) {
    if (f.first == Bytes(kPeer, kPeer + 6)) answers.push_back(f.second);
  }
  EXPECT_EQ(answers, std::vector<Bytes>({Answer(5), Answer(5)})) << "each requester answered once, as failed";
  EXPECT_EQ(offload().outstanding_allocations(), before) << "a request's record stayed behind";
}

// The P2P device's protocol module deleted (its port goes) while the group owner, which stays, still has the
// module's GO Discoverability Request on the air: the request is answered as failed before the module goes, and
// the report that comes later touches nothing of it.
TEST_F(P2pGoDiscoverabilityTest, DeviceModuleDeletedWhileItsRequestIsOnTheAir) {
  ASSERT_EQ(wlan_p2p_prot_go_attach(go), STATUS_SUCCESS);
  Join(0, "alpha");
  const ULONG before = offload().outstanding_allocations();
  ieee80211_p2p_prot* dev = wlan_p2p_prot_create(ic, nullptr, nullptr, [](void*, const void*) {});
  ASSERT_NE(dev, nullptr);
  vk::kernel::Settle();
  ieee80211_vap* dev_vap = dev->vap;
  Sent().clear();
  const auto immediate = ic->ic_mgtstart;
  ic->ic_mgtstart = HoldFrame;
  ieee80211_p2p_event ev{};
  const Bytes body = Request(kClientDev[0]);
  p2p_process_dev_disc_req(dev, &ev, kPeer, body.data(), body.size());
  vk::kernel::Settle();
  ic->ic_mgtstart = immediate;
  ASSERT_EQ(Held().size(), 1u) << "the GO Discoverability Request is on the air";
  wlan_p2p_prot_delete(dev);
  ieee80211_vap_detach(dev_vap);
  vk::kernel::Settle();
  ReportHeld();  // the client acknowledges after the module went
  std::vector<Bytes> answers;
  for (const auto& f : Frames()) {
    if (f.first == Bytes(kPeer, kPeer + 6)) answers.push_back(f.second);
  }
  EXPECT_EQ(answers, std::vector<Bytes>({Answer(5)})) << "answered once, as failed, while the module was there";
  EXPECT_EQ(offload().outstanding_allocations(), before) << "the request's record stayed behind";
}

}  // namespace
}  // namespace p2pdev
