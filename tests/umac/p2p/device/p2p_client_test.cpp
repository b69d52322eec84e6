// The P2P client role object: its handler slots, the events its input filter raises for the BSS and the desired
// group, the capability element its output filter adds, and its parameters.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "p2p_device_fixture.h"
#include "umac/core/node.h"
#include "umac/mgmt/connection_sm.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "core/hsm.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_prot_client.h"

namespace p2pdev {
namespace {

const uint8_t kGo[6] = {0x02, 0x60, 0, 0, 0, 0x01};
const uint8_t kOtherGo[6] = {0x02, 0x60, 0, 0, 0, 0x02};

struct Seen {
  uint32_t type;
  uint32_t formation, registrar;
  uint8_t value;
};

class P2pClientTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    client = wlan_p2p_client_create(ic, nullptr);
    ASSERT_NE(client, nullptr);
    client->vap->iv_debug = ~0ULL;
    memcpy(client->vap->iv_bss->ni_bssid, kGo, 6);
  }
  void TearDown() override {
    if (client != nullptr) wlan_p2p_client_delete(client);
    P2pDeviceTest::TearDown();
  }
  static void OnEvent(ieee80211_p2p_client*, const ieee80211_p2p_client_event* ev, void* arg) {
    auto* self = static_cast<P2pClientTest*>(arg);
    Seen s{ev->type, 0, 0, 0};
    if (ev->type & (P2P_CLIENT_EVENT_GROUP_BEACON | P2P_CLIENT_EVENT_GROUP_PROBE_RESP)) {
      s.formation = ev->u.group.group_formation;
      s.registrar = ev->u.group.selected_registrar;
    } else {
      s.value = ev->u.value;
    }
    self->seen.push_back(s);
  }
  static void Other(ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void*) {}
  // A beacon (0x80) or probe response (0x50) of `from` with the SSID and P2P/WPS elements, through the filter.
  void Frame(uint8_t subtype, const uint8_t* from, const Bytes& ssid, const Bytes& ies) {
    Bytes f = Cat({Header(subtype, subtype == 0x80 ? kBroadcast : client->vap->iv_myaddr, from, from),
                   Bytes(12, 0), Elem(0, ssid), ies});
    Run(f, subtype);
  }
  int Run(const Bytes& f, uint8_t subtype) {
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    memcpy(buf->data, f.data(), f.size());
    buf->length = static_cast<ULONG>(f.size());
    buf->ni = ieee80211_ref_bss_node(client->vap);
    mgmt_rx_status rs{};
    rs.rs_freq = 2437;
    const int r = ieee80211_p2p_client_input_filter_mgmt(client->vap, buf, subtype, 0, &rs);
    ieee80211_free_node(buf->ni);
    buf->ni = nullptr;
    mgmt_buf_free(buf);
    return r;
  }

  ieee80211_p2p_client* client = nullptr;
  std::vector<Seen> seen;
};

TEST_F(P2pClientTest, FourHandlerSlots) {
  int args[5];
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(ieee80211_p2p_client_register_event_handler(client, Other, &args[i], 1u << i), STATUS_SUCCESS);
  }
  EXPECT_EQ(ieee80211_p2p_client_register_event_handler(client, Other, &args[4], 0x10), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(client->mask, 0x0Fu) << "the refused mask is not added";
  EXPECT_EQ(ieee80211_p2p_client_unregister_event_handler(client, Other, &args[1]), STATUS_SUCCESS);
  EXPECT_EQ(client->mask, 0x0Du);
  EXPECT_EQ(ieee80211_p2p_client_register_event_handler(client, Other, &args[3], 0x20), STATUS_SUCCESS);
  EXPECT_EQ(client->handlers[1].arg, &args[3]) << "re-registered into the first free slot";
  EXPECT_EQ(client->handlers[3].handler, nullptr);
  EXPECT_EQ(client->mask, 0x25u);
  EXPECT_EQ(ieee80211_p2p_client_unregister_event_handler(client, Other, &args[1]), static_cast<NTSTATUS>(0xC001001D));
  EXPECT_EQ(ieee80211_p2p_client_unregister_event_handler(nullptr, Other, &args[1]), STATUS_INVALID_PARAMETER);
}

// Beacons and probe responses: the BSS's own raise 0x01/0x02, the desired group's 0x10/0x20 with its states.
TEST_F(P2pClientTest, BssAndGroupEvents) {
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, OnEvent, this, 0x33), STATUS_SUCCESS);
  const ieee80211_ssid_entry ssid = {9, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'}};
  ASSERT_EQ(wlan_p2p_client_set_desired_ssid(client, &ssid), STATUS_SUCCESS);
  const Bytes group(ssid.ssid, ssid.ssid + ssid.len);
  const Bytes forming = P2pIe(Attr(2, {0x25, 0x40}));
  const Bytes formed = P2pIe(Attr(2, {0x25, 0x08}));
  const Bytes registrar = WpsIe(Cat({{0x10, 0x41, 0, 1, 1}}));
  struct Case {
    const char* name;
    uint8_t subtype;
    const uint8_t* from;
    Bytes ssid, ies;
    std::vector<uint32_t> types;
    uint32_t formation, registrar;
  };
  const Case cases[] = {
      {"group owner's beacon, forming", 0x80, kGo, group, Cat({forming, registrar}), {0x01, 0x10}, 2, 2},
      {"group owner's probe response, formed", 0x50, kGo, group, formed, {0x02, 0x20}, 1, 0},
      {"another group's owner, same SSID", 0x50, kOtherGo, group, Bytes(), {0x20}, 0, 0},
      {"the BSS under another SSID", 0x80, kGo, {'x'}, formed, {0x01}, 0, 0},
      {"a stranger", 0x80, kOtherGo, {'x'}, formed, {}, 0, 0},
  };
  for (const Case& c : cases) {
    seen.clear();
    Frame(c.subtype, c.from, c.ssid, c.ies);
    std::vector<uint32_t> types;
    for (const Seen& s : seen) types.push_back(s.type);
    EXPECT_EQ(types, c.types) << c.name;
    for (const Seen& s : seen) {
      if (s.type < 0x10) continue;
      EXPECT_EQ(s.formation, c.formation) << c.name;
      EXPECT_EQ(s.registrar, c.registrar) << c.name;
    }
  }
  // Without a handler for the BSS's beacons nothing is raised for them.
  ASSERT_EQ(ieee80211_p2p_client_unregister_event_handler(client, OnEvent, this), STATUS_SUCCESS);
  seen.clear();
  Frame(0x80, kGo, group, formed);
  EXPECT_TRUE(seen.empty());
}

// The capability element goes into association and probe requests without a P2P element, nowhere else.
TEST_F(P2pClientTest, OutputFilterAddsTheCapabilityElement) {
  const uint8_t* me = client->vap->iv_myaddr;
  struct Case {
    const char* name;
    uint8_t fc0;
    Bytes body;
    bool added;
  };
  const Case cases[] = {
      {"association request", 0x00, Cat({{0x31, 0x04, 0x0A, 0x00}, Elem(0, {'g'})}), true},
      {"probe request", 0x40, Elem(0, {}), true},
      {"association request with its own P2P element", 0x00, Cat({{0x31, 0x04, 0x0A, 0x00}, P2pIe(Attr(2, {1, 0}))}),
       false},
      {"reassociation request", 0x20, Cat({{0x31, 0x04, 0x0A, 0x00}, Bytes(6, 0), Elem(0, {'g'})}), false},
      {"association request without elements", 0x00, {0x31, 0x04, 0x0A, 0x00}, false},
  };
  for (const Case& c : cases) {
    const Bytes f = Cat({Header(c.fc0, kGo, me, kGo), c.body});
    mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
    memcpy(buf->data, f.data(), f.size());
    buf->length = static_cast<ULONG>(f.size());
    EXPECT_EQ(ieee80211_p2p_client_output_filter(client->vap, buf), STATUS_INVALID_PARAMETER) << "no node";
    buf->ni = ieee80211_ref_bss_node(client->vap);
    EXPECT_EQ(ieee80211_p2p_client_output_filter(client->vap, buf), 0) << c.name;
    const Bytes out(buf->data, buf->data + buf->length);
    if (c.added) {
      EXPECT_EQ(out, Cat({f, {0xDD, 9, 0x50, 0x6F, 0x9A, 9, 2, 2, 0, 0, 0}})) << c.name;
    } else {
      EXPECT_EQ(out, f) << c.name;
    }
    ieee80211_free_node(buf->ni);
    buf->ni = nullptr;
    mgmt_buf_free(buf);
  }
}

// Power-save parameters raise their events; others need the protocol client; an SSID over 32 octets is refused.
TEST_F(P2pClientTest, ParametersAndDesiredSsid) {
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, OnEvent, this, 0x0C), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_OPPPS, 1), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_CTWINDOW, 0x10A), STATUS_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 0x08u);
  EXPECT_EQ(seen[0].value, 1);
  EXPECT_EQ(seen[1].type, 0x04u);
  EXPECT_EQ(seen[1].value, 0x0A) << "the low octet";
  EXPECT_EQ(wlan_p2p_client_set_param(client, 7, 1), static_cast<NTSTATUS>(0x3FFFFFF3));
  EXPECT_EQ(wlan_p2p_client_set_param_array(client, 2, nullptr, 0), static_cast<NTSTATUS>(0x3FFFFFF3));
  ieee80211_ssid_entry longer{};
  longer.len = 33;
  EXPECT_EQ(wlan_p2p_client_set_desired_ssid(client, &longer), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client->desired_ssid.len, 0u);
}

// Action frames go to the operating system's handler; a second, different handler is refused.
TEST_F(P2pClientTest, ActionFramesReachTheOsHandler) {
  static std::vector<uint32_t> types;
  types.clear();
  auto os = [](void*, const ieee80211_p2p_event* ev) { types.push_back(ev->type); };
  ASSERT_EQ(wlan_p2p_client_register_event_handlers(client, this, os), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_client_register_event_handlers(client, this, [](void*, const ieee80211_p2p_event*) {}),
            STATUS_INVALID_PARAMETER);
  const Bytes noa = Cat({Header(0xD0, client->vap->iv_myaddr, kGo, kGo), {127, 0x50, 0x6F, 0x9A, 9, 0, 1},
                         P2pIe(Attr(12, {1, 0x80}))});
  EXPECT_EQ(Run(noa, 0xD0), 0);
  EXPECT_TRUE(types.empty()) << "not looked at while the vap is not running";
  client->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(Run(noa, 0xD0), 0) << "the frame goes on to the vap";
  EXPECT_EQ(types, std::vector<uint32_t>({IEEE80211_P2P_EVENT_RX_FRAME}));
  client->vap->iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
}

// The port layer deletes the client while the vap's receive filter, on another thread, is inside a handler of the
// object for a beacon of its BSS: the deletion waits for the filter, which finds the object whole to its end.
TEST_F(P2pClientTest, DeletionWaitsForTheReceiveFilterUsingTheObject) {
  static HandlerGate gate;
  gate.Reset();
  auto blocking = [](ieee80211_p2p_client*, const ieee80211_p2p_client_event*, void*) { gate.Hold(); };
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, blocking, nullptr, P2P_CLIENT_EVENT_BEACON),
            STATUS_SUCCESS);
  // A second slot: the filter reads the object's slots again after the first handler returns.
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, OnEvent, this, P2P_CLIENT_EVENT_BEACON),
            STATUS_SUCCESS);
  client->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  const Bytes f = Cat({Header(0x80, kBroadcast, kGo, kGo), Bytes(12, 0), Elem(0, {'D', 'I', 'R', 'E', 'C', 'T'})});
  ieee80211_vap* vap = client->vap;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  memcpy(buf->data, f.data(), f.size());
  buf->length = static_cast<ULONG>(f.size());
  buf->ni = ieee80211_ref_bss_node(vap);
  ieee80211_p2p_client* owner = client;
  client = nullptr;
  ExpectDeletionWaitsForTheFilter(
      &gate,
      [vap, buf] {
        mgmt_rx_status rs{};
        rs.rs_freq = 2437;
        ieee80211_p2p_client_input_filter_mgmt(vap, buf, 0x80, 0, &rs);
      },
      [owner] { wlan_p2p_client_delete(owner); });
  ieee80211_free_node(buf->ni);
  buf->ni = nullptr;
  mgmt_buf_free(buf);
  ieee80211_vap_detach(vap);
  vk::kernel::Settle();
  EXPECT_EQ(gate.calls.load(), 1);
  ASSERT_EQ(seen.size(), 1u) << "the second handler had the beacon too";
  EXPECT_EQ(seen[0].type, static_cast<uint32_t>(P2P_CLIENT_EVENT_BEACON));
}

// A handler's argument may be freed once its unregister returns: the unregister waits for a call of the handler
// under way on another thread, but not for one on its own thread (a handler that unregisters itself).
NTSTATUS g_self_unregister = STATUS_PENDING;
void UnregistersItself(ieee80211_p2p_client* c, const ieee80211_p2p_client_event*, void* arg) {
  g_self_unregister = ieee80211_p2p_client_unregister_event_handler(c, UnregistersItself, arg);
}

TEST_F(P2pClientTest, UnregisterReturnsOnlyAfterTheHandlersCallUnderWay) {
  static HandlerGate gate;
  gate.Reset();
  const ieee80211_p2p_client_event_handler blocking = [](ieee80211_p2p_client*, const ieee80211_p2p_client_event*,
                                                         void*) { gate.Hold(); };
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, blocking, nullptr, P2P_CLIENT_EVENT_OPPPS),
            STATUS_SUCCESS);
  ieee80211_p2p_client* c = client;
  TestThread rx([c] { wlan_p2p_client_set_param(c, WLAN_P2P_CLIENT_OPPPS, 1); });
  vk::kernel::Settle();
  EXPECT_NE(KeReadStateEvent(&gate.inside), 0) << "the handler is called";
  NTSTATUS st = STATUS_PENDING;
  TestThread port([c, blocking, &st] { st = ieee80211_p2p_client_unregister_event_handler(c, blocking, nullptr); });
  vk::kernel::Settle();
  EXPECT_FALSE(port.Done()) << "the unregister returned while its handler was still running";
  KeSetEvent(&gate.release, 0, FALSE);
  rx.Join();
  port.Join();
  vk::kernel::Settle();
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(gate.calls.load(), 1);

  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, UnregistersItself, this, P2P_CLIENT_EVENT_CTWINDOW),
            STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_client_set_param(client, WLAN_P2P_CLIENT_CTWINDOW, 10), STATUS_SUCCESS);
  EXPECT_EQ(g_self_unregister, STATUS_SUCCESS);
  EXPECT_EQ(client->mask, 0u);
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// The protocol client attached to the client object: its scan cadence, CONNECT_TO on the owner's channel, the
// match of the owner's frame, the time limit and the reset.
class P2pProtClientTest : public P2pClientTest {
 protected:
  void SetUp() override {
    P2pClientTest::SetUp();
    ASSERT_EQ(wlan_p2p_prot_client_attach(client, Done, this), STATUS_SUCCESS);
    pc = client->prot_client;
  }
  static void Done(ieee80211_p2p_client*, uint32_t, void* arg, NTSTATUS status) {
    auto* self = static_cast<P2pProtClientTest*>(arg);
    self->done.push_back(static_cast<uint32_t>(status));
    std::function<void()> once = std::move(self->on_done);
    self->on_done = nullptr;
    if (once) once();
  }
  UCHAR State() { return ieee80211_sm_get_curstate(pc->sm); }
  // The group to join: its owner kGo, SSID "DIRECT-xy", on channel `chan` (0: unknown), nothing else required.
  void Join(uint8_t chan, uint32_t formation = 0) {
    p2p_group_id g{};
    memcpy(g.dev_addr, kGo, 6);
    g.ssid_len = 9;
    memcpy(g.ssid, "DIRECT-xy", 9);
    ASSERT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_GROUP_ID, &g, sizeof(g)),
              STATUS_SUCCESS);
    p2p_join_params j{{'U', 'S', 4}, 81, chan, {}, 1000, formation, 0};
    ASSERT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_JOIN_PARAM, &j, sizeof(j)),
              STATUS_SUCCESS);
    vk::kernel::Settle();
  }
  void Connect() {
    ASSERT_EQ(wlan_p2p_prot_client_connect_to(client), STATUS_SUCCESS);
    vk::kernel::Settle();
  }
  void ScanEnds() {
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }

  ieee80211_p2p_prot_client* pc = nullptr;
  std::vector<uint32_t> done;
  std::function<void()> on_done;  // runs once, on the machine's thread, after the next completion
};

TEST_F(P2pProtClientTest, ScanCadence) {
  const std::pair<uint64_t, int32_t> find_go[] = {{200, 500}, {700, 100}, {1200, 0}, {2500, 100}, {4100, -1}};
  for (const auto& [elapsed, want] : find_go) EXPECT_EQ(p2p_prot_client_find_go_next_ms(elapsed, 1000), want) << elapsed;
  struct Row {
    uint32_t count, kind, mode, want;
  };
  const Row rows[] = {{1, 5, 0, 0},   {4, 5, 0, 0},   {5, 5, 0, 300}, {14, 1, 0, 300},
                      {15, 5, 0, 600}, {3, 2, 1, 100}, {3, 2, 0, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(p2p_prot_client_go_found_next_ms(r.count, r.kind, r.mode), r.want) << r.count << "/" << r.kind;
  }
}

TEST_F(P2pProtClientTest, AttachOnceWithTheRadiosChannels) {
  EXPECT_EQ(wlan_p2p_prot_client_attach(client, Done, this), STATUS_INVALID_PARAMETER);
  EXPECT_GT(pc->scan.num_chans, 0);
  EXPECT_EQ(pc->country[2], 4);
  EXPECT_EQ(State(), P2P_CLIENT_IDLE);
  EXPECT_EQ(wlan_p2p_prot_client_set_param(client, 99, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_client_set_param(client, WLAN_P2P_PROT_CLIENT_DEVICE_CAPABILITY, 0x25), STATUS_SUCCESS)
      << "the client object hands it on";
  EXPECT_EQ(wlan_p2p_prot_client_get_dev_capab(client), 0x25);
  p2p_join_params j{};
  EXPECT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_JOIN_PARAM, &j, 19),
            STATUS_INVALID_PARAMETER);
}

// The client's distinct channels become the connection machine's roaming scan list, and the caller hears the
// machine's answer; without a machine there is nothing to update.
TEST_F(P2pProtClientTest, RoamingScanChannelsGoToTheConnectionMachineWithItsAnswer) {
  wlan_connection_sm_t sm = wlan_connection_sm_create(client->vap->iv_ic->ic_osdev, client->vap);
  ASSERT_NE(sm, nullptr);
  EXPECT_EQ(wlan_p2p_prot_client_update_roaming_scan_channels(client, sm), STATUS_SUCCESS);
  EXPECT_EQ(sm->channel_count, pc->scan.num_chans);
  EXPECT_NE(wlan_p2p_prot_client_update_roaming_scan_channels(client, nullptr), STATUS_SUCCESS);
  wlan_connection_sm_delete(sm);
  vk::kernel::Settle();
}

// With the owner's channel given, CONNECT_TO scans it; the owner's probe response with the right states completes
// the request once the running scan has ended.
TEST_F(P2pProtClientTest, ConnectToFindsTheOwnerOnItsChannel) {
  ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, OnEvent, this, 0), STATUS_SUCCESS);
  Join(6);
  Connect();
  EXPECT_EQ(State(), P2P_CLIENT_FIND_GO_OPCHAN);
  ASSERT_FALSE(Starts().empty());
  EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({2437}));
  Frame(0x50, kGo, Bytes(pc->group_id.ssid, pc->group_id.ssid + 9), P2pIe(Attr(2, {0x25, 0x08})));
  vk::kernel::Settle();
  EXPECT_TRUE(done.empty()) << "reported at the scan's end";
  ScanEnds();
  EXPECT_EQ(done, std::vector<uint32_t>({0}));
  EXPECT_EQ(State(), P2P_CLIENT_IDLE);
}

// Association requests carry the vendor element of the client object and the protocol client's P2P element with
// the device description.
TEST_F(P2pProtClientTest, AssociationRequestElements) {
  char name[] = "phone";
  ASSERT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_DEVICE_NAME, name, 5), STATUS_SUCCESS);
  uint8_t out[512];
  NdisAcquireSpinLock(&client->vap->iv_lock);
  UCHAR* end = ieee80211_mlme_app_ie_append(client->vap, IEEE80211_FRAME_TYPE_ASSOCREQ, out, out + sizeof(out));
  NdisReleaseSpinLock(&client->vap->iv_lock);
  const Bytes ies(out, out + (end - out));
  const Bytes vendor = {0xDD, 0x04, 0x00, 0x17, 0xF2, 0x05};
  EXPECT_NE(std::search(ies.begin(), ies.end(), vendor.begin(), vendor.end()), ies.end());
  const Bytes p2p_hdr = {0xDD, static_cast<uint8_t>(pc->assoc_req_ie_len - 2), 0x50, 0x6F, 0x9A, 0x09, 2};
  EXPECT_NE(std::search(ies.begin(), ies.end(), p2p_hdr.begin(), p2p_hdr.end()), ies.end());
  const Bytes named = {0x10, 0x11, 0, 5, 'p', 'h', 'o', 'n', 'e'};
  EXPECT_NE(std::search(ies.begin(), ies.end(), named.begin(), named.end()), ies.end());
}

// Without the owner's channel and with no cached owner the client scans everything; a frame of the group whose owner
// is in no scan entry is ignored.
TEST_F(P2pProtClientTest, UnknownOwnerMeansFullScans) {
  Join(0);
  Connect();
  EXPECT_EQ(State(), P2P_CLIENT_DO_FULLSCAN);
  ASSERT_FALSE(Starts().empty());
  EXPECT_EQ(Starts().back().chans.size(), static_cast<size_t>(pc->scan.num_chans)) << "every channel";
  Frame(0x50, kGo, Bytes(pc->group_id.ssid, pc->group_id.ssid + 9), P2pIe(Attr(2, {0x25, 0x08})));
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_CLIENT_DO_FULLSCAN);
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Warning: ignore this RX_MGMT."));
}

// The join requires the group-formation bit: a frame without it moves to GO_FOUND; no match in 25 s resets.
TEST_F(P2pProtClientTest, UnmatchedOwnerTimesOut) {
  Join(6, 1);
  Connect();
  Frame(0x50, kGo, Bytes(pc->group_id.ssid, pc->group_id.ssid + 9), P2pIe(Attr(2, {0x25, 0x08})));
  vk::kernel::Settle();
  EXPECT_EQ(State(), P2P_CLIENT_GO_FOUND);
  vk::kernel::AdvanceMs(P2P_PROT_CLIENT_CONNECT_EXPIRE_MS);
  vk::kernel::Settle();
  EXPECT_EQ(done, std::vector<uint32_t>({0xC000000Du}));
  EXPECT_EQ(State(), P2P_CLIENT_IDLE);
}

// A CONNECT_TO or reset that finds the machine's queue full (group beacons from the air fill it) is refused, not
// reported as taken while it was lost.
TEST_F(P2pProtClientTest, RequestsAtAFullQueueAreRefused) {
  Join(6, 1);  // the group-formation bit is required: the CONNECT_TO completes at its expiry
  NTSTATUS connect = STATUS_SUCCESS, reset = STATUS_SUCCESS;
  on_done = [&]() {
    p2p_join_params j{{'U', 'S', 4}, 81, 6, {}, 1000, 0, 0};
    for (int i = 0; i < 9; i++) {
      wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_JOIN_PARAM, &j, sizeof(j));
    }
    connect = wlan_p2p_prot_client_connect_to(client);
    reset = wlan_p2p_prot_client_reset(client);
  };
  Connect();
  vk::kernel::AdvanceMs(P2P_PROT_CLIENT_CONNECT_EXPIRE_MS);
  vk::kernel::Settle();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(connect, STATUS_SUCCESS);
  EXPECT_NE(reset, static_cast<NTSTATUS>(0xC0232001)) << "not pending: the reset was never queued";
  EXPECT_EQ(done.size(), 1u) << "the lost CONNECT_TO completes nothing";
}

// With every handler slot of the client object taken the CONNECT_TO fails; a reset is pending until the machine has
// done it.
TEST_F(P2pProtClientTest, RefusedJoinAndReset) {
  int args[4];
  for (int& a : args) ASSERT_EQ(ieee80211_p2p_client_register_event_handler(client, Other, &a, 1), STATUS_SUCCESS);
  Join(6);
  Connect();
  EXPECT_EQ(done, std::vector<uint32_t>({0x3FFFFFFFu})) << "no slot for the protocol client";
  EXPECT_EQ(State(), P2P_CLIENT_IDLE);
  EXPECT_EQ(wlan_p2p_prot_client_reset(client), static_cast<NTSTATUS>(0xC0232001));
  vk::kernel::Settle();
  EXPECT_EQ(wlan_p2p_prot_client_is_reset_complete(client), STATUS_SUCCESS);
}

// A timer that fires between the machine's deletion and the timers' free (the hook stands in for that moment)
// posts nothing: its machine is gone.
TEST_F(P2pProtClientTest, ATimerFiringWhileTheClientDetachesPostsNothing) {
  Join(6, 1);
  Connect();  // CONNECT_EXPIRE runs
  ASSERT_EQ(State(), P2P_CLIENT_FIND_GO_OPCHAN);
  p2p_prot_client_detach_hook = [](ieee80211_p2p_prot_client* c) {
    for (p2p_prot_client_timer& t : c->timers) p2p_prot_client_disc_timer_cb(nullptr, &t, nullptr, nullptr);
  };
  wlan_p2p_prot_client_detach(client);
  p2p_prot_client_detach_hook = nullptr;
  pc = nullptr;
  vk::kernel::Settle();
  EXPECT_EQ(client->prot_client, nullptr);
  EXPECT_FALSE(vk::kernel::DebugOutputContains("triggered. Posting event"));
}


// The client is detached while its machine takes a CONNECT_TO (the hook holds the machine there): the handler that
// run registers with the client object is gone after the detach, so the group's next frame reaches no freed client.
TEST_F(P2pProtClientTest, ADetachWhileTheMachineTakesAConnectToLeavesNoHandlerBehind) {
  static HandlerGate gate;
  gate.Reset();
  Join(6);
  p2p_prot_client_connect_to_hook = [](ieee80211_p2p_prot_client*) { gate.Hold(); };
  ASSERT_EQ(wlan_p2p_prot_client_connect_to(client), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_NE(KeReadStateEvent(&gate.inside), 0) << "the machine takes the CONNECT_TO";
  ieee80211_p2p_client* c = client;
  TestThread port([c] { wlan_p2p_prot_client_detach(c); });
  vk::kernel::Settle();
  KeSetEvent(&gate.release, 0, FALSE);
  port.Join();
  vk::kernel::Settle();
  p2p_prot_client_connect_to_hook = nullptr;
  pc = nullptr;
  EXPECT_EQ(client->prot_client, nullptr);
  for (const p2p_client_handler_slot& s : client->handlers) EXPECT_EQ(s.handler, nullptr);
  Frame(0x50, kGo, Bytes({'D', 'I', 'R', 'E', 'C', 'T', '-', 'x', 'y'}), P2pIe(Attr(2, {0x25, 0x08})));
  vk::kernel::Settle();
  EXPECT_TRUE(done.empty());
}

}  // namespace
}  // namespace p2pdev
