// The P2P protocol module's interface: creation and deletion, stop, the parameter store, channels, disallowed
// channels, country changes and request contexts.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "p2p_peer_entries.h"
#include "p2p_prot_module_fixture.h"
#include "core/hsm.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/vap_state.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2pbuf.h"

// The host-AP vap's AP OBSS scan handler, which its setup registers.
void ieee80211_apobssscan_evhandler(ieee80211_vap* originator, ieee80211_scan_event* event, void* arg);

namespace p2pdev {
namespace {

TEST_F(P2pProtModuleTest, CreateSetsTheListenChannelAndStartsTheMachine) {
  EXPECT_EQ(ic->ic_p2p_listen_chan, 11) << "a listen channel outside 1, 6, 11 becomes 11";
  EXPECT_EQ(prot->listen_chan, 11);
  bool prot_requestor = false;
  for (const std::string& n : Scan().requestor_names) prot_requestor |= n == "P2P_PROT";
  EXPECT_TRUE(prot_requestor);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
  EXPECT_EQ(prot->p2p_handle->listen_freq, 2462u);
  EXPECT_EQ(prot->p2p_handle->rest_time, 50u);
  EXPECT_EQ(prot->prot_state, 1u);

  EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
  EXPECT_EQ(prot->stop_done, 1) << "the machine acknowledged RESET";
  EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
  EXPECT_EQ(LinesWith("Already stopped\n"), 1);
  Delete();
  EXPECT_EQ(offload().outstanding_allocations(), before_) << "deletion frees everything the module made";
}

TEST_F(P2pProtModuleTest, CreateRefusedWithoutACallbackOrP2p) {
  EXPECT_EQ(wlan_p2p_prot_create(ic, nullptr, nullptr, nullptr), nullptr);
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_P2P);
  EXPECT_EQ(wlan_p2p_prot_create(ic, nullptr, this, OnEvent), nullptr);
  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_P2P);
}

TEST_F(P2pProtModuleTest, ParameterStore) {
  EXPECT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, 0x1FF), STATUS_SUCCESS);
  uint32_t v = 0;
  wlan_p2p_prot_get_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, &v);
  EXPECT_EQ(v, 0xFFu) << "stored as an octet";
  v = 77;
  wlan_p2p_prot_get_param(prot, 99, &v);
  EXPECT_EQ(v, 77u) << "an unknown id leaves the caller's value";
  EXPECT_EQ(wlan_p2p_prot_set_param(nullptr, WLAN_P2P_PROT_CONFIG_METHODS, 1), STATUS_INVALID_PARAMETER);

  struct Case {
    uint32_t len;
    NTSTATUS status;
  } sec_cases[] = {{16, STATUS_SUCCESS}, {12, STATUS_INVALID_PARAMETER}, {2048, STATUS_INVALID_PARAMETER}};
  for (const Case& c : sec_cases) {
    auto* types = static_cast<uint8_t*>(ieee80211_osdev_zalloc(ic->ic_osdev, c.len));
    for (uint32_t i = 0; i + 8 <= c.len; i += 8) types[i + 1] = 1;
    NTSTATUS rc = wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, types, c.len);
    EXPECT_EQ(rc, c.status) << c.len;
    if (rc != STATUS_SUCCESS) ieee80211_osdev_free(ic->ic_osdev, types);
  }
  EXPECT_EQ(prot->num_sec_dev_types, 2);
  uint32_t count = 0;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);

  char name[] = "phone";
  ASSERT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 5), STATUS_SUCCESS);
  uint32_t len = 0;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, nullptr, &len), STATUS_SUCCESS);
  EXPECT_EQ(len, 6u);
  char out[16] = {};
  len = 5;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, out, &len), STATUS_INVALID_PARAMETER);
  len = 6;
  EXPECT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, out, &len), STATUS_SUCCESS);
  EXPECT_STREQ(out, "phone");
  char long_name[40];
  memset(long_name, 'x', sizeof(long_name));
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, long_name, 33), STATUS_INVALID_PARAMETER);

  uint8_t pri[8] = {0, 1, 0, 0x50, 0xF2, 4, 0, 1};
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri, 7), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, pri, 8), STATUS_SUCCESS);
}

TEST_F(P2pProtModuleTest, ChannelSetters) {
  EXPECT_EQ(wlan_p2p_prot_set_listen_channel(prot, 2), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 6);
  EXPECT_EQ(prot->p2p_handle->listen_freq, 2437u);
  ASSERT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), 1);
  EXPECT_EQ(last_attr.listen_chan, 6);
  EXPECT_EQ(last_attr.listen_reg_class, 81);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), 1) << "no change, no report";

  ic->ic_phymode_caps &= ~(1u << IEEE80211_MODE_11A);
  EXPECT_EQ(wlan_p2p_prot_set_operating_channel(ic, 165), STATUS_INVALID_PARAMETER);
  EXPECT_GE(LinesWith("5G not supported.\n"), 1);
  for (uint8_t c : {12, 14, 170}) EXPECT_EQ(wlan_p2p_prot_set_operating_channel(ic, c), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(wlan_p2p_prot_set_operating_channel(ic, 6), STATUS_SUCCESS);
  EXPECT_EQ(ic->WfdOpChan, 6);
  EXPECT_EQ(ic->WfdRegClass, 81);
}

TEST_F(P2pProtModuleTest, DisallowedListenChannelMovesToAnotherSocialChannel) {
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  const uint8_t six[] = {6};
  ASSERT_EQ(wlan_p2p_prot_set_disallowed_channels(prot, six, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 1);
  EXPECT_GE(LinesWith("LCOEX: Set P2P listen channel 1 success \n"), 1);
  ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot, 6), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_prot_set_disallowed_channels(prot, six, 1, 11), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_p2p_listen_chan, 11);
  EXPECT_EQ(last_attr.listen_chan, 11) << "the port heard of the move";
}

TEST_F(P2pProtModuleTest, TwoCountryChangesPostOneEvent) {
  const int before = Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR);
  // Both calls come before the machine runs: its queue's handler lock holds it back meanwhile.
  NdisAcquireSpinLock(&prot->disc_sm->mesg_q.ev_spin_lock);
  wlan_p2p_prot_country_changed(prot);
  wlan_p2p_prot_country_changed(prot);
  NdisReleaseSpinLock(&prot->disc_sm->mesg_q.ev_spin_lock);
  vk::kernel::Settle();
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_CHAN_ATTR), before + 1);
  EXPECT_EQ(prot->country_change_pending, 0);
}

TEST_F(P2pProtModuleTest, RequestContextSurvivesMarshalling) {
  // A context as a received GO Negotiation Request leaves it: parsed attributes in their own buffer.
  uint8_t area[64];
  p2pbuf b;
  p2pbuf_init(&b, area, sizeof(area));
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  p2pbuf_add_capability(&b, 0x25, 0x08);
  p2pbuf_add_go_intent(&b, (7 << 1) | 1);
  const uint8_t country[3] = {'U', 'S', 4};
  p2pbuf_add_listen_channel(&b, country, 81, 11);
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  rx_context ctx{};
  ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, vap_, area, p2pbuf_len(&b), &ctx.parsed), 0);
  ctx.valid = 1;
  ctx.freq = 2462;
  ctx.frame_type = 1;
  uint32_t n = 0;
  uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, &ctx, &n);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(n, ctx.parsed.p2p_attributes->size + 1426);
  rx_context* copy = wlan_p2p_prot_unmarshal_req_context(prot, image, n);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->freq, 2462u);
  EXPECT_EQ(copy->valid, 1u);
  ASSERT_NE(copy->parsed.go_intent, nullptr);
  EXPECT_EQ(*copy->parsed.go_intent, (7 << 1) | 1);
  const uint8_t* data = copy->parsed.p2p_attributes->data;
  EXPECT_TRUE(copy->parsed.go_intent >= data && copy->parsed.go_intent < data + copy->parsed.p2p_attributes->size)
      << "the attribute pointers point into the new buffer";
  ASSERT_NE(copy->parsed.listen_channel, nullptr);
  EXPECT_EQ(copy->parsed.listen_channel[4], 11);
  p2p_prot_free_rx_context(prot, copy);

  // Strings that did not come from marshalling.
  EXPECT_EQ(wlan_p2p_prot_unmarshal_req_context(prot, image, 1425), nullptr);
  image[1424] = 0xFF;
  image[1425] = 0x7F;
  EXPECT_EQ(wlan_p2p_prot_unmarshal_req_context(prot, image, n), nullptr) << "a used length beyond the rest";
  ieee80211_osdev_free(ic->ic_osdev, image);
  ieee80211_p2p_parse_free(&ctx.parsed);
}

// ----- Discovery records, elements and intake -----------------------------------------------------------------
p2p_device_filter Filter(const uint8_t* addr, uint8_t bitmask, const std::string& ssid) {
  p2p_device_filter f{};
  memcpy(f.dev_addr, addr, 6);
  f.bitmask = bitmask;
  f.ssid_len = static_cast<uint32_t>(ssid.size());
  memcpy(f.ssid, ssid.data(), ssid.size());
  return f;
}
std::string ProbeSsid(p2p_disc_scan_info* info) {
  if (info->probe_ssid_offset == 0) return "(none)";
  const uint8_t* e = reinterpret_cast<uint8_t*>(info) + info->probe_ssid_offset;
  uint32_t len;
  memcpy(&len, e, 4);
  return std::string(reinterpret_cast<const char*>(e + 4), len);
}

TEST_F(P2pProtModuleTest, DiscoveryRecordFromARequest) {
  const uint8_t peer2[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
  struct Case {
    const char* what;
    std::vector<p2p_device_filter> filters;
    uint8_t num_ssids;
    uint32_t stop_when_disc, social_only, num_filters;
    std::string probe_ssid;
  } cases[] = {
      {"group only, wildcard", {Filter(kPeer, 2, "DIRECT-")}, 0, 0, 0, 1, "DIRECT-"},
      {"group only, named", {Filter(kPeer, 2, "DIRECT-xy")}, 0, 1, 0, 1, "DIRECT-xy"},
      {"devices only", {Filter(kPeer, 1, ""), Filter(peer2, 1, "")}, 0, 1, 1, 2, "DIRECT-"},
      {"three filters are cut to two",
       {Filter(kPeer, 1, ""), Filter(peer2, 1, ""), Filter(peer2, 3, "DIRECT-q")}, 0, 1, 1, 2, "DIRECT-"},
      {"SSIDs without filters", {}, 1, 0, 0, 0, "(none)"},
      {"neither", {}, 0, 0, 0, 0, "DIRECT-"},
  };
  uint8_t ssid[36] = {4, 0, 0, 0, 'n', 'e', 't', '1'};
  for (Case& c : cases) {
    p2p_disc_scan_request req{};
    req.disc_type = disc_type_auto;
    req.filters = c.filters.empty() ? nullptr : c.filters.data();
    req.num_filters = static_cast<uint32_t>(c.filters.size());
    req.ssids = ssid;
    req.num_ssids = c.num_ssids;
    req.timeout_ms = 10000;
    p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, &req);
    ASSERT_NE(info, nullptr) << c.what;
    EXPECT_EQ(info->stop_when_disc, c.stop_when_disc) << c.what;
    EXPECT_EQ(info->in_social_chans_only, c.social_only) << c.what;
    EXPECT_EQ(info->num_filters, c.num_filters) << c.what;
    EXPECT_EQ(ProbeSsid(info), c.probe_ssid) << c.what;
    EXPECT_EQ(info->remaining_timeout_ms, 10000u) << c.what;
    p2p_disc_scan_info_free(prot, info);
  }
  p2p_disc_scan_request big{};
  std::vector<uint8_t> ies(P2P_DISC_MAX_EXTRA_IE + 1, 0xDD);
  big.ie = ies.data();
  big.ie_len = static_cast<uint32_t>(ies.size());
  EXPECT_EQ(prepare_disc_scan_event_info(prot, &big), nullptr);
}

TEST_F(P2pProtModuleTest, ProbeRequestElementNamesOneDesiredPeer) {
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY, 0x25);
  wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, 0x08);
  const uint8_t peer2[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
  for (size_t n : {1u, 2u}) {
    std::vector<p2p_device_filter> filters = {Filter(kPeer, 1, ""), Filter(peer2, 1, "")};
    p2p_disc_scan_request req{};
    req.filters = filters.data();
    req.num_filters = static_cast<uint32_t>(n);
    uint8_t buf[P2P_DISC_P2P_IE_ROOM];
    uint32_t len = 0;
    ASSERT_EQ(p2p_prot_add_probe_req_ie(prot, &req, buf, sizeof(buf), &len), STATUS_SUCCESS);
    ieee80211_p2p_parsed_ie parsed{};
    ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, vap_, buf, len, &parsed), 0);
    ASSERT_NE(parsed.capability, nullptr);
    EXPECT_EQ(parsed.capability[0], 0x25);
    EXPECT_EQ(parsed.capability[1], 0x08);
    ASSERT_NE(parsed.listen_channel, nullptr);
    EXPECT_EQ(parsed.listen_channel[4], 11);
    EXPECT_EQ(parsed.device_id != nullptr, n == 1) << n << " filters";
    ieee80211_p2p_parse_free(&parsed);
  }
}

TEST_F(P2pProtModuleTest, ListeningDeviceAnswersWithTheModulesDeviceInfo) {
  char name[] = "phone";
  wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, name, 5);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  EXPECT_EQ(LinesWith("P2P IE is set already"), 1) << "the second time the element exists";
  p2p = prot->p2p_handle;
  // The module's timers iterate the vaps on their own thread meanwhile: the flags are set as the state machine does.
  InterlockedOr((LONG volatile*)&p2p->vap->iv_flags_ext2,
                (LONG)(IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED));
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2462, 1, 500, 0), 0);
  EXPECT_EQ(Receive(ProbeRequest(kPeer, {0x8C, 0x12}), 2462), 1);
  p2p = nullptr;  // the module owns the device
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes& f = Sent()[0];
  ieee80211_p2p_parsed_ie parsed{};
  ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, vap_, f.data() + 36, f.size() - 36, &parsed), 0);
  ASSERT_NE(parsed.p2p_device_info, nullptr);
  EXPECT_STREQ(parsed.device_name, "phone");
  EXPECT_EQ(memcmp(parsed.p2p_device_addr, vap_->iv_myaddr, 6), 0);
  ieee80211_p2p_parse_free(&parsed);
}

TEST_F(P2pProtModuleTest, IntakeCompletesDesiredPeersAndRemembersListenChannels) {
  std::vector<p2p_device_filter> filters = {Filter(kPeer, 1, "")};
  p2p_disc_scan_request req{};
  req.filters = filters.data();
  req.num_filters = 1;
  prot->curr_disc_scan_info = prepare_disc_scan_event_info(prot, &req);
  ASSERT_NE(prot->curr_disc_scan_info, nullptr);
  set_device_filters(prot);
  p2p = prot->p2p_handle;
  ASSERT_EQ(wlan_p2p_set_channel(p2p, 1, 2462, 1, 500, 0), 0);
  p2p->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  const Bytes resp = Cat({Header(0x50, vap_->iv_myaddr, kPeer, kPeer), Bytes(12, 0), P2pIe(Attr(2, {0, 0}))});
  EXPECT_EQ(Receive(resp, 2462), 0);
  EXPECT_EQ(prot->desired_peer.filters[0].discovered, 1u);
  EXPECT_GE(LinesWith("current state P2P_DISC_IDLE event RX_MGMT"), 1) << "the machine was told";
  // A searching device's probe request: its Listen Channel goes to the cache.
  const uint8_t searcher[6] = {0x02, 0, 0, 0, 0xEE, 1};
  EXPECT_EQ(Receive(ProbeRequest(searcher, {0x8C}, Attr(6, {'U', 'S', 4, 81, 1})), 2462), 1);
  uint32_t freq = 0, age = 0;
  EXPECT_EQ(p2p_prot_find_p2p_cache(prot, searcher, nullptr, 0, &freq, &age), 1);
  EXPECT_EQ(freq, 2412u);
  p2p = nullptr;
  p2p_disc_scan_info_free(prot, prot->curr_disc_scan_info);
  prot->curr_disc_scan_info = nullptr;
}

TEST_F(P2pProtModuleTest, FindOnlyIsOneSocialScanAndOneListen) {
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_find_only;
  req.timeout_ms = 0;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  EXPECT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), static_cast<NTSTATUS>(0xC001001D));
  RunDiscovery(10);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  const std::vector<ScanStart> starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(IsSocial(starts[0]));
  EXPECT_TRUE(IsListen(starts[1]));
  EXPECT_EQ(starts[1].chans, std::vector<uint16_t>({11})) << "on the listen channel";
  EXPECT_EQ(starts[1].priority, 2u);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
}

// A discovery that stops on its desired peer starts where the scan table last heard that peer listen: an automatic
// one turns into a find-device discovery, a scan-only one keeps its kind (while the device listens for connections
// it is an automatic one); a peer never heard leaves the discovery as it was.
TEST_F(P2pProtModuleTest, ADiscoveryForAPeerHeardBeforeStartsOnItsListenFrequency) {
  ieee80211_channel ch6{};
  ch6.ic_freq = 2437;
  const uint8_t stranger[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x77};
  PeerEntriesClear();
  PeerEntryAdd(kPeer, kPeer, "DIRECT-", &ch6, 1000);
  // Listens every second: the device is discoverable, but no listen falls due before the request is taken.
  ASSERT_EQ(wlan_p2p_prot_set_listen_state(prot, 1000, 100), STATUS_SUCCESS);
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t listen_state;
    ULONG listen_for_connect;
    const uint8_t* peer;
    uint32_t want_type;
    std::vector<uint16_t> first_scan;
  };
  const Case cases[] = {
      {"automatic", disc_type_auto, 0, 1, kPeer, disc_type_find_dev, {2437}},
      {"scan only", disc_type_scan_only, 0, 1, kPeer, disc_type_scan_only, {2437}},
      {"scan only, listening for connections", disc_type_scan_only, 2, 1, kPeer, disc_type_find_dev, {2437}},
      {"scan only, listening, not for connections", disc_type_scan_only, 2, 0, kPeer, disc_type_scan_only, {2437}},
      {"automatic, a peer never heard", disc_type_auto, 0, 1, stranger, disc_type_auto, {1, 6, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lk(ev_mu);
      disc_status.clear();
    }
    ic->WfdEnableListenForConnect = c.listen_for_connect;
    ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, c.listen_state), STATUS_SUCCESS);
    vk::kernel::Settle();
    std::vector<p2p_device_filter> filters = {Filter(c.peer, P2P_FILTER_MATCH_DEVICE, "")};
    p2p_disc_scan_request req{};
    req.disc_type = c.type;
    req.repeat_count = 1;
    req.filters = filters.data();
    req.num_filters = 1;
    const size_t from = Starts().size();
    completed_ = from;
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
    ASSERT_NE(prot->curr_disc_scan_info, nullptr);
    EXPECT_EQ(prot->curr_disc_scan_info->req.disc_type, c.want_type);
    ASSERT_GT(Starts().size(), from);
    EXPECT_EQ(Starts()[from].chans, c.first_scan);
    ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 0), STATUS_SUCCESS);
    wlan_p2p_prot_disc_scan_abort(prot);
    RunDiscovery(10);
    ASSERT_EQ(Statuses().size(), 1u);
  }
  PeerEntriesClear();
}

TEST_F(P2pProtModuleTest, AutomaticDiscoveryMakesOnePartialScanPerSevenChannels) {
  prot->num_disc_chans = 15;
  for (uint16_t i = 0; i < 15; i++) prot->disc_chans[i] = i < 11 ? i + 1 : 36 + 4 * (i - 11);
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_auto;
  req.repeat_count = 1;
  req.scan_flags = 1;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  RunDiscovery(10);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  std::string kinds_seen;
  std::vector<size_t> partial_sizes;
  for (const ScanStart& s : Starts()) {
    if (IsListen(s)) {
      kinds_seen += 'L';
    } else if (IsSocial(s)) {
      kinds_seen += 'S';
    } else {
      kinds_seen += 'P';
      partial_sizes.push_back(s.chans.size());
    }
  }
  EXPECT_EQ(kinds_seen, "SPSPSP");
  EXPECT_EQ(partial_sizes, (std::vector<size_t>{8, 8, 2})) << "7, 7 and 1 channels, each with the listen channel";
}

TEST_F(P2pProtModuleTest, SocialChannelsDiscoveryIsFifteenScansAtLeast190MsApart) {
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_scan_social_channels;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  RunDiscovery(100);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  const std::vector<ScanStart> starts = Starts();
  ASSERT_EQ(starts.size(), 15u);
  for (size_t i = 1; i < starts.size(); i++) {
    EXPECT_TRUE(IsSocial(starts[i]));
    EXPECT_GE(starts[i].time_ms - starts[i - 1].time_ms, 190u) << i;
  }
}

TEST_F(P2pProtModuleTest, UnmatchedPeerRetriesWithTheRemainingTimeThenTimesOut) {
  const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x09};
  std::vector<p2p_device_filter> filters = {Filter(peer, 1, "")};
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_find_only;
  req.timeout_ms = 10000;
  req.filters = filters.data();
  req.num_filters = 1;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  CompleteLatest();  // the social scan
  vk::kernel::AdvanceMs(2000);
  CompleteLatest();  // the listen, 2 s in: the peer was not seen
  vk::kernel::Settle();
  EXPECT_GE(LinesWith("orig timeout=10000, curr timeout=8000"), 1);
  EXPECT_TRUE(Statuses().empty()) << "the renewed attempt runs on";
  vk::kernel::AdvanceMs(8100);
  vk::kernel::Settle();
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0})) << "one completion: the time-out, reported as success";
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
}

TEST_F(P2pProtModuleTest, AbortedStatusCanBeReportedAsItIs) {
  prot->report_abort_as_success = 0;
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_auto;
  req.timeout_ms = 300;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  vk::kernel::AdvanceMs(400);
  vk::kernel::Settle();
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0xC0232001u}));
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    ASSERT_FALSE(Scan().cancels.empty()) << "the running scan was cancelled";
  }
}

TEST_F(P2pProtModuleTest, ServiceDiscoveryFrames) {
  vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  const uint8_t tlvs[] = {0x03, 0x00, 0x02, 0x01, 0x00};
  ASSERT_EQ(wlan_p2p_send_sd_request_action_frame(prot, kPeer, tlvs, tlvs + sizeof(tlvs)), STATUS_SUCCESS);
  ASSERT_EQ(Sent().size(), 1u);
  const Bytes req(Sent()[0].begin() + 24, Sent()[0].end());
  const Bytes expected_req = {4, 10, 0, 108, 2, 0, 0, 15, 0, 0xDD, 0xDD, 11, 0, 0x50, 0x6F, 0x9A, 9, 0, 0,
                              0x03, 0x00, 0x02, 0x01, 0x00};
  EXPECT_EQ(req, expected_req);
  EXPECT_EQ(memcmp(Sent()[0].data() + 4, kPeer, 6), 0);

  ASSERT_EQ(wlan_p2p_send_sd_response_action_frame(prot, kPeer, 7, 0, 0, 1, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Sent().size(), 2u);
  const Bytes resp(Sent()[1].begin() + 24, Sent()[1].end());
  EXPECT_EQ(resp, (Bytes{4, 11, 7, 0, 0, 0, 0, 108, 2, 0x7F, 0, 0, 0})) << "no TLVs: query response length 0";

  std::vector<uint8_t> big(3000, 1);
  EXPECT_EQ(wlan_p2p_send_sd_request_action_frame(prot, kPeer, big.data(), big.data() + big.size()),
            STATUS_INVALID_PARAMETER);
  vap_->iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_CONNECTED;
  EXPECT_NE(wlan_p2p_send_sd_request_action_frame(prot, kPeer, tlvs, tlvs + sizeof(tlvs)), STATUS_SUCCESS);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(P2pProtModuleTest, DiscoverabilityListenTiming) {
  ieee80211_vap* sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_NE(sta, nullptr);
  ASSERT_NE(ap, nullptr);
  struct Case {
    uint32_t listen_state, wait_resp;
    bool station_up, ap_up;
    uint16_t period, interval;
  } cases[] = {
      {0, 0, false, false, 0, 0},     {3, 0, true, true, 30, 400},    {1, 0, false, false, 500, 1000},
      {2, 0, false, false, 500, 500}, {0, 1, false, false, 500, 500}, {1, 0, true, false, 300, 1200},
      {2, 0, true, false, 400, 450},  {1, 0, true, true, 175, 400},   {2, 0, false, true, 175, 300},
  };
  auto connection = [](ieee80211_vap* v, bool up) {
    if (up) wlan_mlme_connection_up(v);
    else wlan_mlme_connection_down(v);
  };
  for (const Case& c : cases) {
    prot->listen_state = c.listen_state;
    prot->wait_resp = c.wait_resp;
    connection(sta, c.station_up);
    connection(ap, c.ap_up);
    uint16_t period = 1, interval = 1;
    calc_listen_period_n_interval(prot, &period, &interval);
    EXPECT_EQ(period, c.period) << c.listen_state << " " << c.station_up;
    EXPECT_EQ(interval, c.interval) << c.listen_state << " " << c.station_up;
  }
  connection(sta, false);
  connection(ap, false);
  prot->listen_state = 0;
  prot->wait_resp = 0;
  wlan_vap_delete(sta);
  wlan_vap_delete(ap);
}

// A reset ends discoverability: the listen timer's event that was already queued behind the reset (the timer fired
// as the reset was posted) finds the device no longer discoverable and starts no listen.
TEST_F(P2pProtModuleTest, ResetEndsDiscoverabilitySoAListenTimerQueuedBehindItStartsNoListen) {
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(prot->is_discoverable, 1u);
  const size_t scans = Starts().size();
  ASSERT_EQ(ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_RESET, 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_TMR_DISC_LISTEN, 0, nullptr), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(prot->is_discoverable, 0u);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
  EXPECT_EQ(Starts().size(), scans) << "no listen after the reset";
}

// While an answer is awaited the device listens on the channel the request went out on; once the module is stopped
// that wait is over, and a discovery's listen is on the device's own listen channel again.
TEST_F(P2pProtModuleTest, ADiscoveryAfterAStopListensOnTheListenChannelNotTheLastTxChannel) {
  const uint8_t own = ic->ic_p2p_listen_chan;
  ASSERT_NE(own, 6);
  prot->dest_freq = 2437;  // channel 6
  InterlockedExchange(&prot->wait_resp, 1);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(prot->listen_channel->ic_ieee, 6) << "listening where the answer will come from";
  ASSERT_EQ(wlan_p2p_prot_stop(prot, 0), 0);
  ASSERT_EQ(wlan_p2p_prot_reset_end(prot), 0);
  vk::kernel::Settle();
  const size_t before = Starts().size();
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_find_only;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  RunDiscovery(10);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  const std::vector<ScanStart> starts = Starts();
  ASSERT_EQ(starts.size(), before + 2);
  ASSERT_TRUE(IsListen(starts.back()));
  EXPECT_EQ(starts.back().chans, std::vector<uint16_t>({own}));
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// The operating system starts its next discovery as soon as it hears the last one completed, possibly from the
// completion itself: the module must take it.
// The radio's listen channel, changed behind the module's back, is where the next listen goes and what the frames
// we send name as our listen channel; while an answer is awaited neither moves.
TEST_F(P2pProtModuleTest, AListenFollowsTheRadiosListenChannelAndTheFramesNameIt) {
  ASSERT_EQ(prot->listen_chan, 11);
  for (const LONG waiting : {1, 0}) {
    SCOPED_TRACE(waiting ? "answer awaited" : "no answer awaited");
    ic->ic_p2p_listen_chan = 6;
    InterlockedExchange(&prot->wait_resp, waiting);
    ASSERT_EQ(p2p_prot_request_listen_scan(prot, 102), STATUS_SUCCESS);
    vk::kernel::Settle();
    const uint8_t expect = waiting ? 11 : 6;
    EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({expect}));
    EXPECT_EQ(prot->listen_chan, expect);
    EXPECT_EQ(prot->listen_reg_class, 81);
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }
  InterlockedExchange(&prot->wait_resp, 0);
}

TEST_F(P2pProtModuleTest, ANewDiscoveryFromTheCompletionCallbackIsAccepted) {
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_find_only;
  NTSTATUS second = STATUS_UNSUCCESSFUL;
  on_disc_compl = [&] { second = wlan_p2p_prot_disc_scan_request(prot, &req); };
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  RunDiscovery(10);
  ASSERT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(second, STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(Starts().size(), 3u) << "the second discovery's social scan runs";
  CompleteLatest();
  vk::kernel::AdvanceMs(10);
  vk::kernel::Settle();
  CompleteLatest();
  vk::kernel::Settle();
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0, 0}));
}

// A renewed attempt that cannot be queued (the machine's queue is full) still completes its request: the caller
// hears of it once, and the module takes the next request.
TEST_F(P2pProtModuleTest, ARenewedAttemptThatCannotBePostedStillCompletes) {
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_find_only;
  int posted = 0;
  on_disc_compl = [&] {
    // On the machine's thread: nothing is taken off its queue until this returns.
    while (posted < 32 && ieee80211_sm_dispatch(prot->disc_sm, P2P_DISC_EVENT_NULL, 0, nullptr) == STATUS_SUCCESS) {
      posted++;
    }
    p2p_disc_scan_request renewed{};
    renewed.disc_type = disc_type_auto;
    renewed.timeout_ms = 10000;  // plenty left: the completion tries again
    p2p_disc_scan_info* info = prepare_disc_scan_event_info(prot, &renewed);
    ASSERT_NE(info, nullptr);
    InterlockedExchange(&prot->disc_req_posted, 1);
    uint32_t next = 0xFF;
    complete_disc_scan_req_event(prot, info, STATUS_SUCCESS, &next);
  };
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  RunDiscovery(10);
  vk::kernel::Settle();
  EXPECT_LT(posted, 32) << "the queue filled";
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0, 0})) << "the renewed record completed when it could not be posted";
  EXPECT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS) << "the module takes a new request";
}

// Creating and deleting the module over and over, with a discovery running or just requested, leaves nothing
// behind; every request is completed once.
TEST_F(P2pProtModuleTest, RepeatedCreateAndDeleteWithDiscoveriesInFlight) {
  Delete();
  for (int i = 0; i < 12; i++) {
    prot = wlan_p2p_prot_create(ic, nullptr, this, OnEvent);
    ASSERT_NE(prot, nullptr) << i;
    vap_ = prot->vap;
    p2p_disc_scan_request req{};
    req.disc_type = i % 2 == 0 ? disc_type_auto : disc_type_find_only;
    req.timeout_ms = 5000;
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS) << i;
    if (i % 3 != 0) vk::kernel::Settle();  // else deleted with the request still queued
    Delete();
  }
  EXPECT_EQ(Statuses().size(), 12u);
  EXPECT_EQ(offload().outstanding_allocations(), before_);
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// The scanner reports the end of the scan that the deletion cancelled while the module is being taken apart: the
// module must be deaf to it by then.
TEST_F(P2pProtModuleTest, AScanEventDuringDeletionFindsNoHandler) {
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_auto;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(Starts().size(), 1u);
  const ScanStart running = Starts().back();
  int delivered = 0;
  Scan().on_clear_requestor = [&] {
    std::vector<ScanApi::Handler> handlers;
    {
      std::lock_guard<std::mutex> lk(Scan().mu);
      handlers = Scan().handlers;
    }
    ieee80211_scan_event ev{};
    ev.type = IEEE80211_SCAN_COMPLETED;
    ev.reason = IEEE80211_REASON_CANCELLED;
    ev.requestor = static_cast<USHORT>(running.requestor);
    ev.scan_id = running.scan_id;
    for (const ScanApi::Handler& h : handlers) {
      // The vaps' own state machines and the host-AP vap's AP OBSS scan.
      if (h.fn == ieee80211_vap_scan_event_handler || h.fn == ieee80211_apobssscan_evhandler) continue;
      h.fn(vap_, &ev, h.arg);
      delivered++;
    }
  };
  Delete();
  EXPECT_EQ(delivered, 0) << "no handler of the module or its device was left registered";
  EXPECT_EQ(Statuses().size(), 1u);
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

class P2pBgDiscTest : public P2pProtModuleTest {
 protected:
  // Completes every background scan and listen for `ms` of simulated time, in steps of `step_ms`.
  void Run(uint64_t ms, uint64_t step_ms = 10) {
    for (uint64_t t = 0; t < ms; t += step_ms) {
      vk::kernel::AdvanceMs(step_ms);
      vk::kernel::Settle();
      const size_t now = Starts().size();
      if (now != completed_) {
        completed_ = now;
        CompleteLatest();
      }
    }
  }
  std::string Seen() {
    std::string k;
    for (const ScanStart& s : Starts()) k += IsListen(s) ? 'L' : IsSocial(s) ? 'S' : 'P';
    return k;
  }
  // The operating system's probe-request element set, then a foreground discovery with elements of its own
  // (`fg`) taken: the element is off the vap.
  void StartDiscoveryWithOwnElements() {
    ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, os_ie.data(), 4), STATUS_SUCCESS);
    vk::kernel::Settle();
    fg.disc_type = disc_type_find_only;
    fg.ie = own;
    fg.ie_len = sizeof(own);
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &fg), STATUS_SUCCESS);
    vk::kernel::Settle();
    EXPECT_TRUE(ElementOnVap().empty());
  }
  std::vector<uint8_t> ElementOnVap();
  // A find-only background discovery, once a minute, with elements of its own.
  void StartBackgroundWithOwnElements() {
    p2p_bg_disc_request bg{};
    bg.disc_type = disc_type_find_only;
    bg.interval_ms = 60000;
    bg.ie = own;
    bg.ie_len = sizeof(own);
    ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &bg), STATUS_SUCCESS);
  }
  const std::vector<uint8_t> os_ie = {0xDD, 2, 0x11, 0x22};
  const std::vector<uint8_t> newer = {0xDD, 3, 0x33, 0x44, 0x55};
  const uint8_t own[4] = {0xDD, 2, 0xAB, 0xCD};
  p2p_disc_scan_request fg{};
};

TEST_F(P2pBgDiscTest, RecordHoldsItsPartsAndTheWildcardSsid) {
  const uint16_t chans[3] = {1, 6, 44};
  const uint8_t addrs[12] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  const uint8_t ie[4] = {0xDD, 2, 0xAB, 0xCD};
  p2p_bg_disc_request req{};
  req.disc_type = disc_type_auto;
  req.chans = chans;
  req.num_chans = 3;
  req.dev_addrs = addrs;
  req.num_dev_addrs = 2;
  req.ie = ie;
  req.ie_len = sizeof(ie);
  p2p_bg_disc_info* info = prepare_bg_disc_scan_event_info(prot, &req);
  ASSERT_NE(info, nullptr);
  auto* base = reinterpret_cast<uint8_t*>(info);
  EXPECT_EQ(info->interval_ms, P2P_BG_DISC_DEFAULT_INTERVAL_MS) << "0 means 5 s";
  EXPECT_EQ(info->pass_time_ms, P2P_BG_DISC_DEFAULT_INTERVAL_MS);
  EXPECT_EQ(info->own_ie, 1u);
  EXPECT_EQ(memcmp(base + info->ie_offset, ie, sizeof(ie)), 0);
  EXPECT_EQ(base[info->ie_offset + sizeof(ie)], 0xDD) << "the P2P element follows the caller's";
  ieee80211_p2p_parsed_ie parsed{};
  ASSERT_EQ(ieee80211_p2p_parse_ies(ic->ic_osdev, vap_, base + info->ie_offset, info->ie_len, &parsed), 0);
  EXPECT_NE(parsed.capability, nullptr);
  EXPECT_EQ(parsed.device_id, nullptr) << "a background discovery names no desired peer";
  ieee80211_p2p_parse_free(&parsed);
  EXPECT_EQ(memcmp(base + info->chan_offset, chans, sizeof(chans)), 0);
  EXPECT_EQ(memcmp(base + info->dev_addr_offset, addrs, sizeof(addrs)), 0);
  uint32_t ssid_len = 0;
  memcpy(&ssid_len, base + info->probe_ssid_offset, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(base + info->probe_ssid_offset + 4), ssid_len), "DIRECT-");
  ieee80211_osdev_free(ic->ic_osdev, info);
}

// An automatic background discovery makes one pass of social and partial scans every interval, reports each pass,
// and stops when asked.
TEST_F(P2pBgDiscTest, PassesRepeatEveryIntervalUntilStopped) {
  prot->num_disc_chans = 7;
  for (uint16_t i = 0; i < 7; i++) prot->disc_chans[i] = i + 1;
  p2p_bg_disc_request req{};
  req.disc_type = disc_type_auto;
  req.scan_flags = 2;
  req.interval_ms = 1000;
  ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
  Run(900);
  EXPECT_EQ(Seen(), "SP");
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), 1);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_IDLE);
  Run(1000);
  EXPECT_EQ(Seen(), "SPSP") << "the next pass, one interval after the first began";
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), 2);
  // A stop keeps the background request; the reset's end resumes it.
  EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
  Run(3000);
  EXPECT_EQ(Seen(), "SPSP") << "no pass while stopped";
  wlan_p2p_prot_reset_start(prot);
  EXPECT_EQ(wlan_p2p_prot_reset_end(prot), 1);
  Run(500);
  EXPECT_EQ(Seen(), "SPSPSP");
  EXPECT_EQ(p2p_prot_stop_bg_disc_scan(prot), STATUS_SUCCESS);
  Run(3000);
  EXPECT_EQ(Seen(), "SPSPSP");
  EXPECT_EQ(prot->bg_disc_info, nullptr);
  EXPECT_EQ(p2p_prot_stop_bg_disc_scan(nullptr), P2P_STATUS_NOT_FOUND);
}

// With a listen state set, the passes still come every interval or so and take turns with the device's listens:
// a pass that falls due waits for the next listen to end, and two passes never follow each other without one.
TEST_F(P2pBgDiscTest, PassesTakeTurnsWithTheListensOfEveryListenState) {
  prot->num_disc_chans = 7;
  for (uint16_t i = 0; i < 7; i++) prot->disc_chans[i] = i + 1;
  for (const uint32_t listen : {1u, 2u, 3u}) {
    SCOPED_TRACE(listen);
    ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, listen), STATUS_SUCCESS);
    const size_t from = Starts().size();
    const int passes = Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL);
    p2p_bg_disc_request req{};
    req.disc_type = disc_type_auto;
    req.scan_flags = 2;
    req.interval_ms = 1000;
    ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
    Run(6000, 50);
    const std::string seen = Seen().substr(from);
    EXPECT_GE(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL) - passes, 4) << seen;
    EXPECT_EQ(seen.find("SPSP"), std::string::npos) << seen;
    EXPECT_GE(std::count(seen.begin(), seen.end(), 'L'), 4) << seen;
    ASSERT_EQ(p2p_prot_stop_bg_disc_scan(prot), STATUS_SUCCESS);
    Run(1000, 50);
    EXPECT_EQ(Seen().substr(from).find("SP", seen.size()), std::string::npos) << "no pass after the stop";
  }
}

// A pass put off by the listens is a pass still owed, whatever comes while it waits: a foreground discovery runs
// first and the passes go on after it, one aborted while it runs leaves them going on too, and a stop while a
// pass is owed ends them for good.
TEST_F(P2pBgDiscTest, APassOwedDuringTheListensGivesWayToAForegroundDiscoveryAndEndsWithTheStop) {
  prot->num_disc_chans = 3;
  for (uint16_t i = 0; i < 3; i++) prot->disc_chans[i] = i + 1;
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  p2p_bg_disc_request req{};
  req.disc_type = disc_type_auto;
  req.scan_flags = 2;
  req.interval_ms = 1000;
  ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
  // The machine's field is read with the world at rest (a step's completion may still be in the machine's hands).
  const auto owed = [&] {
    vk::kernel::Settle();
    return prot->bg_disc_due != 0;
  };
  const auto runUntilOwed = [&] {
    for (int t = 0; t < 400 && !owed(); t++) Run(10);
    return owed();
  };
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    ASSERT_TRUE(runUntilOwed());
    const int passes = Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL);
    const size_t statuses = Statuses().size();
    p2p_disc_scan_request fg{};
    fg.disc_type = disc_type_find_only;
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &fg), STATUS_SUCCESS);
    vk::kernel::Settle();
    if (abort) ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
    Run(3000, 50);
    ASSERT_EQ(Statuses().size(), statuses + 1) << "the foreground discovery was reported once";
    EXPECT_GE(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL) - passes, 1) << "the passes went on after it";
  }
  ASSERT_TRUE(runUntilOwed());
  ASSERT_EQ(p2p_prot_stop_bg_disc_scan(prot), STATUS_SUCCESS);
  const int passes = Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL);
  const size_t from = Starts().size();
  Run(3000, 50);
  const std::string after = Seen().substr(from);
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), passes);
  EXPECT_EQ(after.find('P'), std::string::npos) << "no pass after the stop: " << after;
  EXPECT_FALSE(owed());
  EXPECT_GT(std::count(after.begin(), after.end(), 'L'), 0) << "the listens go on";
}

// A find-only pass is six social scans each followed by a listen.
TEST_F(P2pBgDiscTest, FindOnlyPassIsSixSocialScansAndListens) {
  p2p_bg_disc_request req{};
  req.disc_type = disc_type_find_only;
  req.interval_ms = 60000;
  ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
  Run(5000);
  EXPECT_EQ(Seen(), "SLSLSLSLSLSL");
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), 1);
}

// A foreground request ends the pass at once and runs; the background discovery resumes after it, and a
// background pass that outlives its time is reported and ended.
TEST_F(P2pBgDiscTest, ForegroundRequestTakesOverAndThePassResumesLater) {
  p2p_bg_disc_request req{};
  req.disc_type = disc_type_scan_social_channels;
  req.interval_ms = 2000;
  ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_BG_DISCSCAN);
  p2p_disc_scan_request fg{};
  fg.disc_type = disc_type_find_only;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &fg), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(ieee80211_sm_get_curstate(prot->disc_sm), P2P_DISC_DISCSCAN);
  Run(400);
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({0})) << "the foreground discovery completed";
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), 0) << "the interrupted pass is not reported";
  // The next pass starts one interval after the first began; its fifteen social scans outlive its 2 s.
  Run(4000, 100);
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_BG_DISC_SCAN_COMPL), 1) << "the pass ended by its time limit";
  EXPECT_GE(LinesWith("Discovery took too long"), 1);
  // Deleting the module with the background record in place frees it (the fixture checks the allocations).
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

// ----- Application elements and request contexts ------------------------------------------------------------------
std::vector<uint8_t> VapElement(ieee80211_vap* vap, uint32_t frame_type) {
  uint8_t buf[256];
  ULONG len = 0;
  if (wlan_mlme_get_appie(vap, frame_type, buf, &len, sizeof(buf)) != STATUS_SUCCESS) return {0xEE};
  return std::vector<uint8_t>(buf, buf + len);
}
std::vector<uint8_t> P2pBgDiscTest::ElementOnVap() { return VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ); }

TEST_F(P2pProtModuleTest, ApplicationElementsSetAndRead) {
  const std::vector<uint8_t> ie = {0xDD, 4, 0x50, 0x6F, 0x9A, 0x10};
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 6), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), ie) << "installed on the vap from the machine's queue";

  // Reading the probe-request element back: the length alone, a buffer large enough, one too small.
  uint8_t out[8] = {};
  uint32_t len = 77;
  EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, &len, 0),
            static_cast<NTSTATUS>(0x80000005));
  EXPECT_EQ(len, 6u);
  len = 0;
  EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, out, &len, 6), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), ie);
  len = 77;
  EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, out, &len, 5), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(len, 77u) << "the length untouched";

  // The probe-response element is the vap's own, beside the module's P2P element.
  const std::vector<uint8_t> resp = {0xDD, 3, 0x00, 0x50, 0xF2};
  EXPECT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBERESP, resp.data(), 5), STATUS_SUCCESS);
  len = sizeof(out);
  EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBERESP, out, &len, sizeof(out)), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), resp);
  // Asking its size first, as the port does to save it over a suspend (which deletes the module and its vap).
  len = 0;
  EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBERESP, nullptr, &len, 0),
            static_cast<NTSTATUS>(0x80000005));
  EXPECT_EQ(len, 5u);

  for (uint32_t type : {1u, 3u, 4u, 5u, 9u}) {
    EXPECT_EQ(wlan_p2p_prot_set_app_ie(prot, type, ie.data(), 6), STATUS_INVALID_PARAMETER) << type;
    EXPECT_EQ(wlan_p2p_prot_get_app_ie(prot, type, out, &len, sizeof(out)), STATUS_INVALID_PARAMETER) << type;
  }
  EXPECT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 4), STATUS_INVALID_PARAMETER);

  // An empty element removes the one in place; the module's deletion frees what it saved (the fixture counts).
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, 0), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 6), STATUS_SUCCESS);
  vk::kernel::Settle();
}

rx_context* MakeContext(ieee80211_p2p_prot* prot, ieee80211_radio* ic, ieee80211_vap* vap) {
  uint8_t area[32];
  p2pbuf b;
  p2pbuf_init(&b, area, sizeof(area));
  uint8_t* len = p2pbuf_add_ie_hdr(&b);
  p2pbuf_add_capability(&b, 0x25, 0x08);
  p2pbuf_update_ie_hdr(&b, len, nullptr);
  rx_context ctx{};
  if (ieee80211_p2p_parse_ies(ic->ic_osdev, vap, area, p2pbuf_len(&b), &ctx.parsed) != 0) return nullptr;
  uint32_t n = 0;
  uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, &ctx, &n);
  rx_context* copy = image != nullptr ? wlan_p2p_prot_unmarshal_req_context(prot, image, n) : nullptr;
  ieee80211_osdev_free(ic->ic_osdev, image);
  ieee80211_p2p_parse_free(&ctx.parsed);
  return copy;
}

// Replies free the context of the request they answer, wherever their type keeps it; requests hold none. A context
// left behind shows as an outstanding allocation at the end.
TEST_F(P2pProtModuleTest, FreeRequestContextByFrameType) {
  const ULONG at_start = offload().outstanding_allocations();
  struct Case {
    uint32_t type;
    rx_context** (*slot)(p2p_act_frame_req*);
  } cases[] = {
      {P2P_ACT_FRAME_GO_NEG_RESP, [](p2p_act_frame_req* r) { return &r->u.go_neg_resp.req_context; }},
      {P2P_ACT_FRAME_GO_NEG_CONF, [](p2p_act_frame_req* r) { return &r->u.go_neg_conf.req_context; }},
      {P2P_ACT_FRAME_PROV_DISC_RESP, [](p2p_act_frame_req* r) { return &r->u.prov_disc_resp.req_context; }},
      {P2P_ACT_FRAME_INVITE_RESP, [](p2p_act_frame_req* r) { return &r->u.invite_resp.req_context; }},
  };
  for (const Case& c : cases) {
    p2p_act_frame_req req{};
    req.frame_type = c.type;
    rx_context* ctx = MakeContext(prot, ic, vap_);
    ASSERT_NE(ctx, nullptr);
    *c.slot(&req) = ctx;
    wlan_p2p_prot_free_req_context(prot, &req);
    EXPECT_EQ(*c.slot(&req), nullptr) << c.type;
    wlan_p2p_prot_free_req_context(prot, &req);  // a second free finds nothing to free
  }
  for (uint32_t type : {1u, 4u, 6u, 8u, 9u, 0u, 10u}) {
    p2p_act_frame_req req{};
    req.frame_type = type;
    wlan_p2p_prot_free_req_context(prot, &req);
  }
  EXPECT_EQ(LinesWith("Unsupported act frame type"), 2) << "types 0 and 10";
  EXPECT_EQ(LinesWith("Free rx_context act frame type"), 15);
  EXPECT_EQ(offload().outstanding_allocations(), at_start);
}

// The operating system's probe-request element stays off the vap while a discovery that carries elements of its
// own runs; an update that arrives meanwhile is saved and installed when the last such discovery ends.
TEST_F(P2pBgDiscTest, DefaultProbeRequestElementIsHeldOffWhileADiscoveryCarriesItsOwn) {
  // A foreground discovery with its own elements; an update while it runs waits for its end.
  StartDiscoveryWithOwnElements();
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, newer.data(), 5), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());
  EXPECT_EQ(LinesWith("Delay setting new ProbeReq IE. len=5"), 1);
  Run(400);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), newer) << "the update, installed at the completion";

  // A background discovery with its own elements holds it off across a foreground discovery without any.
  StartBackgroundWithOwnElements();
  vk::kernel::Settle();
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());
  fg.ie = nullptr;
  fg.ie_len = 0;
  fg.disc_type = disc_type_find_only;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &fg), STATUS_SUCCESS);
  Run(400);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0, 0}));
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty()) << "the background discovery still runs";
  ASSERT_EQ(p2p_prot_stop_bg_disc_scan(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), newer) << "back when the background discovery stops";
}

}  // namespace
}  // namespace p2pdev

namespace p2pdev {
namespace {

std::vector<uint8_t> ReadProbeReqElement(ieee80211_p2p_prot* prot) {
  uint32_t len = 0;
  if (wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, nullptr, &len, 0) !=
      static_cast<NTSTATUS>(0x80000005))
    return {0xEE};
  std::vector<uint8_t> out(len + 1);  // never a null buffer
  if (wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, out.data(), &len, len) != STATUS_SUCCESS)
    return {0xEE};
  out.resize(len);
  return out;
}

// A refused copy changes nothing; an empty element given with a buffer removes the one in place; a long element
// goes through whole; an update still queued when the module is deleted is freed with it.
TEST_F(P2pProtModuleTest, ApplicationElementEdges) {
  const std::vector<uint8_t> ie = {0xDD, 2, 0x11, 0x22};
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 4), STATUS_SUCCESS);
  vk::kernel::Settle();

  vk::kernel::FailPoolAllocations(1, VK_TAG('T', 'd', 'e', 'v'));  // the stack's allocator
  EXPECT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 2), STATUS_INSUFFICIENT_RESOURCES);
  vk::kernel::ClearPoolFailures();
  vk::kernel::Settle();
  EXPECT_EQ(LinesWith("Error: failed to alloc buf for probe req IE, size=2"), 1);
  EXPECT_EQ(ReadProbeReqElement(prot), ie);
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), ie);

  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 0), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_TRUE(ReadProbeReqElement(prot).empty());
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());

  std::vector<uint8_t> big(2304);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, big.data(), 2304), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(ReadProbeReqElement(prot), big);

  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), 4), STATUS_SUCCESS);
  Delete();
  EXPECT_EQ(offload().outstanding_allocations(), before_);
}

// The element read on one thread while another sets it: every read is one whole element, never a mix of two.
TEST_F(P2pProtModuleTest, ApplicationElementReadWhileSet) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  KEVENT go;  // a round of reads, while the machine's queue takes what was set
  KeInitializeEvent(&go, SynchronizationEvent, FALSE);
  TestThread reader([&] {
    uint8_t buf[64];
    for (;;) {
      KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
      if (done.load()) return;
      for (int i = 0; i < 20; i++) {
        uint32_t len = 0;
        if (wlan_p2p_prot_get_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, buf, &len, sizeof(buf)) == STATUS_SUCCESS)
          for (uint32_t b = 0; b < len; b++) torn += buf[b] != static_cast<uint8_t>(len);
        std::this_thread::yield();
      }
    }
  });
  for (uint32_t n = 0; n < 200; n++) {
    const uint32_t len = n % 5 * 12;
    std::vector<uint8_t> ie(len, static_cast<uint8_t>(len));
    ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, ie.data(), len), STATUS_SUCCESS);
    KeSetEvent(&go, 0, FALSE);
    if (n % 4 == 3) vk::kernel::Settle();  // the machine's queue is short
  }
  vk::kernel::Settle();
  done = true;
  KeSetEvent(&go, 0, FALSE);
  reader.Join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(ReadProbeReqElement(prot), std::vector<uint8_t>(48, 48)) << "the last one set";
}

// An update made from the discovery's own completion report is installed (the hold-off ended before the report);
// a discovery with elements of its own that is cancelled gives the element back too.
TEST_F(P2pBgDiscTest, UpdateFromTheCompletionAndCancelledDiscovery) {
  StartDiscoveryWithOwnElements();
  on_disc_compl = [&] { EXPECT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, newer.data(), 5), 0); };
  Run(400);
  ASSERT_EQ(Statuses(), std::vector<uint32_t>({0}));
  vk::kernel::Settle();
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), newer);

  fg.disc_type = disc_type_find_only;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &fg), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());
  ASSERT_EQ(wlan_p2p_prot_disc_scan_abort(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  ASSERT_EQ(Statuses().size(), 2u);
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), newer);
}

// Deleting the module with a background discovery still requested (mid-pass, between passes, or kept through a
// stop) frees it with the module; nothing of it runs afterwards.
TEST_F(P2pBgDiscTest, DeleteWithTheBackgroundDiscoveryRunningLeavesNothing) {
  enum When { kMidPass, kBetweenPasses, kStopped };
  for (When when : {kMidPass, kBetweenPasses, kStopped}) {
    SCOPED_TRACE(when);
    if (prot == nullptr) {
      prot = wlan_p2p_prot_create(ic, nullptr, this, OnEvent);
      ASSERT_NE(prot, nullptr);
      vap_ = prot->vap;
      vk::kernel::Settle();
    }
    p2p_bg_disc_request req{};
    req.disc_type = disc_type_auto;
    req.interval_ms = 1000;
    ASSERT_EQ(p2p_prot_start_bg_disc_scan(prot, &req), STATUS_SUCCESS);
    vk::kernel::Settle();
    if (when != kMidPass) Run(300);
    if (when == kStopped) EXPECT_EQ(wlan_p2p_prot_stop(prot, 1), 0);
    Delete();
    const size_t starts = Starts().size();
    completed_ = starts;
    vk::kernel::AdvanceMs(5000);
    vk::kernel::Settle();
    EXPECT_EQ(Starts().size(), starts) << "no pass after the module is gone";
    EXPECT_EQ(offload().outstanding_allocations(), before_);
  }
}

// A background discovery that replaces one with elements of its own by another keeps the default element off the
// vap throughout: it is not put back in between.
TEST_F(P2pBgDiscTest, ReplacedBackgroundDiscoveryKeepsTheElementOff) {
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, IEEE80211_FRAME_TYPE_PROBEREQ, os_ie.data(), 4), STATUS_SUCCESS);
  StartBackgroundWithOwnElements();
  StartBackgroundWithOwnElements();
  vk::kernel::Settle();
  EXPECT_EQ(LinesWith("already have bg discovery scan request"), 1);
  EXPECT_EQ(LinesWith("Restore the default ProbeReq IE"), 0);
  EXPECT_TRUE(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ).empty());
  ASSERT_EQ(p2p_prot_stop_bg_disc_scan(prot), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(LinesWith("Restore the default ProbeReq IE"), 1);
  EXPECT_EQ(VapElement(vap_, IEEE80211_FRAME_TYPE_PROBEREQ), os_ie);
}

}  // namespace
}  // namespace p2pdev
