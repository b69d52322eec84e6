// The P2P discovery road against the simulated world: the P2P device's protocol scans go through the offload
// scanner to the firmware, whose radio hops the social channels of an air with three Wi-Fi Direct devices; their
// probe responses come back through the receive path and the device's input filter with their device info, group
// capability and listen channel. While the device listens on its listen channel through the same scanner, the
// searching devices' probe requests reach its filter and are answered with its probe response. The capture of the
// air decodes in the packet analyser.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/hsm.h"
#include "offload/ol_scanner.h"
#include "sim/air/p2p_peer.h"
#include "tests/offload/vap_world.h"
#include "tests/shell.h"
#include "tests/temp_dir.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_client.h"
#include "umac/p2p/p2p_prot_client.h"
#include "umac/p2p/p2p_prot_module.h"
#include "umac/p2p/p2p_prot_rx.h"
#include "umac/p2p/p2p_prot_scan.h"
#include "umac/p2p/p2pbuf.h"
#include "umac/mgmt/scan_table.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::P2pPeer;
using vk::air::P2pPeerConfig;

// A peer as the discovery saw it: from the device info, capability and listen-channel attributes of its probe
// response.
struct Found {
  std::string name;
  uint8_t dev_addr[6];
  uint8_t dev_capab = 0, group_capab = 0;
  uint8_t listen_class = 0, listen_chan = 0;
  uint32_t freq = 0;
};

std::mutex g_lock;
std::map<std::string, Found> g_found;  // by device name
std::vector<uint32_t> g_disc_status;     // discovery completions the port heard
std::vector<ieee80211_scan_event> g_scan_events;
// What the port layer heard of action frames: completions (type, status) and received frames (type, source, the
// marshalled request context when the frame had one).
struct TxDone {
  uint32_t type, status;
};
struct RxFrame {
  uint32_t type;
  uint8_t src[6];
  std::vector<uint8_t> context;
};
std::vector<TxDone> g_tx;
std::vector<RxFrame> g_rx;

void RecordActionEvent(ieee80211_p2p_prot* prot, const void* ev, uint32_t kind) {
  if (kind == IEEE80211_P2P_PROT_EVENT_TX_ACT_FRAME_COMPL) {
    const auto* t = static_cast<const tx_event_info*>(ev);
    const uint32_t status = t->frame_type == P2P_ACT_FRAME_PROV_DISC_REQ || t->frame_type == P2P_ACT_FRAME_INVITE_REQ
                                ? t->u.req.status
                                : t->u.frame.status;
    std::lock_guard<std::mutex> lk(g_lock);
    g_tx.push_back({t->frame_type, status});
    return;
  }
  if (kind != IEEE80211_P2P_PROT_EVENT_RX_ACT_FRAME) return;
  const auto* ind = static_cast<const p2p_rx_frame_indication*>(ev);
  RxFrame r{ind->frame_type, {}, {}};
  const rx_context* ctx = nullptr;
  if (ind->frame_type <= P2P_ACT_FRAME_GO_NEG_RESP) {
    memcpy(r.src, ind->u.frame.src_addr, 6);
    ctx = ind->u.frame.context;
  } else if (ind->frame_type != P2P_ACT_FRAME_GO_NEG_CONF && ind->frame_type != P2P_ACT_FRAME_GEN_ACTION_REQ) {
    memcpy(r.src, ind->u.req.src_addr, 6);
    ctx = ind->u.req.context;
  }
  if (ctx != nullptr) {
    uint32_t len = 0;
    uint8_t* image = wlan_p2p_prot_marshal_req_context(prot, ctx, &len);
    if (image != nullptr) {
      r.context.assign(image, image + len);
      ieee80211_osdev_free(prot->osdev, image);
    }
  }
  std::lock_guard<std::mutex> lk(g_lock);
  g_rx.push_back(std::move(r));
}

// A probe response's elements, parsed as the discovery intake parses them: a peer with device info, capability
// and listen channel is recorded.
void RecordFound(ieee80211_vap* vap, const uint8_t* ies, size_t len, uint32_t freq) {
  ieee80211_p2p_parsed_ie parsed{};
  if (ieee80211_p2p_parse_ies(nullptr, vap, ies, len, &parsed) == 0 && parsed.p2p_device_info != nullptr &&
      parsed.capability != nullptr && parsed.listen_channel != nullptr) {
    Found f;
    f.name = parsed.device_name;
    memcpy(f.dev_addr, parsed.p2p_device_addr, 6);
    ieee80211_p2p_parse_capability(parsed.capability, &f.dev_capab, &f.group_capab);
    f.listen_class = parsed.listen_channel[3];
    f.listen_chan = parsed.listen_channel[4];
    f.freq = freq;
    std::lock_guard<std::mutex> lk(g_lock);
    g_found[f.name] = f;
  }
  ieee80211_p2p_parse_free(&parsed);
}

// The P2P device's event handler: the probe responses it hands on.
void OnDeviceEvent(void* arg, const ieee80211_p2p_event* ev) {
  if (ev->type != IEEE80211_P2P_EVENT_RX_FRAME || ev->u.rx_frame.subtype != 0x50) return;
  RecordFound(static_cast<ieee80211_vap*>(arg), ev->u.rx_frame.ie_buf, ev->u.rx_frame.ie_len, ev->u.rx_frame.freq);
}

// The scan table after a discovery: the probe responses the device's filter handed to its intake (what the port
// reads from the table).
int RecordScanEntry(PVOID arg, ieee80211_scan_entry* se) {
  UCHAR ies[2048];
  USHORT len = sizeof(ies);
  if (ieee80211_scan_specific_frame_copy_ie_data(se, 0x50, ies, &len) == 0 && len != 0) {
    ieee80211_channel* chan = ieee80211_scan_entry_channel(se);
    RecordFound(static_cast<ieee80211_vap*>(arg), ies, len, chan != nullptr ? chan->ic_freq : 0);
  }
  return 0;
}

void RecordScanEvent(ieee80211_vap*, ieee80211_scan_event* ev, void*) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_scan_events.push_back(*ev);
}

using vk::test::Shell;

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Packets of the capture that the packet analyser's display filter selects.
size_t Decoded(const std::string& path, const std::string& filter) {
  const std::string out = Shell("tshark -r '" + path + "' -Y '" + filter + "' 2>/dev/null");
  return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}

class P2pRoadTest : public VapWorldTest {
 protected:
  void SetUp() override {
    VapWorldTest::SetUp();
    saved_ = mgmt_stack;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_found.clear();
      g_scan_events.clear();
      g_disc_status.clear();
      g_tx.clear();
      g_rx.clear();
    }
    if (use_module_) {
      prot_ = wlan_p2p_prot_create(ic_, nullptr, this, [](void* arg, const void* ev) {
        uint32_t kind;
        memcpy(&kind, ev, 4);
        RecordActionEvent(static_cast<P2pRoadTest*>(arg)->prot_, ev, kind);
        if (kind != IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL) return;
        std::lock_guard<std::mutex> lk(g_lock);
        g_disc_status.push_back(static_cast<const p2p_prot_event_disc*>(ev)->status);
      });
      ASSERT_NE(prot_, nullptr);
      p2p_ = wlan_p2p_prot_get_p2p_device(prot_);
      Settle();  // the discovery machine has started: nothing runs while the vap is set up below
    } else {
      p2p_ = wlan_p2p_create(ic_, nullptr);
      ASSERT_NE(p2p_, nullptr);
    }
    vap_ = wlan_p2p_get_vap(p2p_);
    // The Wi-Fi Direct device port starts the device's vap; here it is simply marked running and connected, and
    // its state machine in RUN (where the device's own scans leave it).
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
    vap_->iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
    vap_->iv_debug = ~0ULL;
    // The device port's data path: the vap's probe responses go to the firmware through it.
    StartDataPath();
    AddPort(vap_);
    if (!use_module_) ASSERT_EQ(wlan_p2p_register_event_handlers(p2p_, vap_, OnDeviceEvent), STATUS_SUCCESS);
    ULONG requestor = 0;
    ASSERT_EQ(wlan_scan_get_requestor_id(vap_, "P2P_PROT", &requestor), 0);
    p2p_prot_scan_init(&scan_, vap_, static_cast<uint16_t>(requestor));
    ASSERT_EQ(wlan_scan_register_event_handler(vap_, RecordScanEvent, this), 0);
  }
  void TearDown() override {
    peers_.clear();
    wlan_scan_unregister_event_handler(vap_, RecordScanEvent, this);
    wlan_scan_clear_requestor_id(vap_, scan_.requestor);
    // The vap was only marked running: it leaves RUN by hand too, or its going down would stop a vdev whose
    // data-path port is gone.
    vap_->iv_state_info.iv_state = IEEE80211_VAP_STATE_INIT;
    StopDataPath();  // the port goes before its vap
    if (prot_ != nullptr) {
      wlan_p2p_prot_delete(prot_);
    } else {
      wlan_p2p_stop(p2p_, 1);
      Settle();
      wlan_p2p_delete(p2p_);
    }
    ieee80211_vap_detach(vap_);
    Settle();
    mgmt_stack = saved_;
    VapWorldTest::TearDown();
  }
  vk::air::Medium& air() { return peer_.world().air(); }
  P2pPeer& AddPeer(const std::string& name, uint8_t last, uint8_t listen, uint32_t listen_ms, uint8_t group_capab) {
    P2pPeerConfig c;
    c.name = name;
    c.device_name = name;
    c.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, last};
    c.listen_channel = listen;
    c.listen_ms = listen_ms;
    c.group_capability = group_capab;
    peers_.push_back(std::make_unique<P2pPeer>(air(), c));
    air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
    return *peers_.back();
  }
  // The probe-request P2P element of a discovery: P2P Capability and Listen Channel.
  std::vector<uint8_t> ProbeRequestElement() {
    std::vector<uint8_t> area(64);
    p2pbuf b;
    p2pbuf_init(&b, area.data(), static_cast<int64_t>(area.size()));
    uint8_t* len = p2pbuf_add_ie_hdr(&b);
    p2pbuf_add_capability(&b, 0x25, 0x00);
    const uint8_t country[3] = {'U', 'S', 0x04};
    p2pbuf_add_listen_channel(&b, country, 81, 6);
    p2pbuf_update_ie_hdr(&b, len, nullptr);
    area.resize(p2pbuf_len(&b));
    return area;
  }
  size_t ScanCompletions() {
    std::lock_guard<std::mutex> lk(g_lock);
    size_t n = 0;
    for (const auto& e : g_scan_events)
      n += e.type == IEEE80211_SCAN_COMPLETED && e.requestor == scan_.requestor;
    return n;
  }
  // One social scan of the discovery; runs the world until its completion.
  bool SocialScan() {
    const size_t before = ScanCompletions();
    scan_.scan_requested = 0;
    if (ieee80211_p2p_prot_request_scan(&scan_, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr) != STATUS_SUCCESS) return false;
    for (int t = 0; t < 200 && ScanCompletions() == before; t++) {
      kernel::AdvanceMs(10);
      Settle();
    }
    return ScanCompletions() > before;
  }
  std::map<std::string, Found> FoundPeers() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_found;
  }

  mgmt_stack_ops saved_{};
  bool use_module_ = false;  // the device under the protocol module
  ieee80211_p2p_prot* prot_ = nullptr;
  ieee80211_p2p* p2p_ = nullptr;
  ieee80211_vap* vap_ = nullptr;
  p2p_prot_scan_info scan_{};
  std::vector<std::unique_ptr<P2pPeer>> peers_;
};

TEST_F(P2pRoadTest, SocialScansFindEveryDeviceWithItsDeviceInfoAndListenChannel) {
  AddPeer("printer", 1, 1, 300, 0x00);
  AddPeer("tv", 2, 6, 400, 0x08);
  AddPeer("tablet", 3, 11, 500, 0x01);
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p_discovery.pcap");
  ASSERT_TRUE(air().OpenCapture(capture));
  const std::vector<uint8_t> ie = ProbeRequestElement();
  static const ieee80211_scan_ssid kWildcard = {7, {'D', 'I', 'R', 'E', 'C', 'T', '-'}};
  scan_.ssids = &kWildcard;
  scan_.ssid_len = sizeof(kWildcard);
  scan_.ie = ie.data();
  scan_.ie_len = static_cast<uint32_t>(ie.size());
  scan_.max_active_dwell = 120;  // a device listens at least a third of its cycle
  // A discovery runs social scans, cycle after cycle, until it has seen its peers.
  int scans = 0;
  while (FoundPeers().size() < 3 && scans < 20) {
    ASSERT_TRUE(SocialScan()) << "scan " << scans;
    scans++;
  }
  air().CloseCapture();
  const auto found = FoundPeers();
  ASSERT_EQ(found.size(), 3u) << "after " << scans << " social scans";
  struct Expect {
    const char* name;
    uint8_t last, listen, group;
  } expected[] = {{"printer", 1, 1, 0x00}, {"tv", 2, 6, 0x08}, {"tablet", 3, 11, 0x01}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.name);
    auto it = found.find(e.name);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second.dev_addr[5], e.last);
    EXPECT_EQ(it->second.dev_capab, 0x25);
    EXPECT_EQ(it->second.group_capab, e.group);
    EXPECT_EQ(it->second.listen_class, 81);
    EXPECT_EQ(it->second.listen_chan, e.listen);
    EXPECT_EQ(it->second.freq, 2407u + 5u * e.listen) << "heard on its listen channel";
  }
  // Our probe requests carried the P2P element on each social channel.
  std::set<uint8_t> probed;
  for (const auto& r : air().History()) {
    if (r.mpdu.size() > 24 && r.mpdu[0] == 0x40 && !memcmp(r.mpdu.data() + 10, vap_->iv_myaddr, 6)) {
      const auto& m = r.mpdu;
      if (std::search(m.begin(), m.end(), ie.begin(), ie.end()) != m.end()) probed.insert(r.channel.number);
    }
  }
  EXPECT_EQ(probed, (std::set<uint8_t>{1, 6, 11}));
  if (HaveTshark()) {
    EXPECT_EQ(Decoded(capture, "_ws.malformed"), 0u);
    EXPECT_GT(Decoded(capture, "wlan.fc.type_subtype==0x05 && wifi_p2p.type == 13"), 0u)
        << "probe responses with P2P Device Info";
    EXPECT_GT(Decoded(capture, "wlan.fc.type_subtype==0x04 && wifi_p2p.type == 2"), 0u)
        << "probe requests with a P2P element";
  }
}

// The device under the protocol module, whose probe-response element carries its device info.
class P2pRoadModuleTest : public P2pRoadTest {
 protected:
  void SetUp() override {
    use_module_ = true;
    P2pRoadTest::SetUp();
    char name[] = "vk-phone";
    ASSERT_EQ(wlan_p2p_prot_set_param_array(prot_, WLAN_P2P_PROT_DEVICE_NAME, name, 8), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_prot_set_param(prot_, WLAN_P2P_PROT_DEVICE_CAPABILITY, 0x25), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_prot_set_listen_channel(prot_, 6), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_prot_set_param(prot_, WLAN_P2P_PROT_LISTEN_ST_DISC, 1), STATUS_SUCCESS);
  }
};

TEST_F(P2pRoadModuleTest, TheListeningDeviceAnswersTheSearchersProbeRequests) {
  P2pPeer& a = AddPeer("searcher-a", 4, 1, 200, 0x00);
  P2pPeer& b = AddPeer("searcher-b", 5, 11, 250, 0x00);
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p_listen.pcap");
  ASSERT_TRUE(air().OpenCapture(capture));
  // Discoverable on listen channel 6: with nothing else active, 500 ms of listening every second.
  for (int t = 0; t < 250; t++) {
    kernel::AdvanceMs(10);
    Settle();
  }
  for (P2pPeer* p : {&a, &b}) {
    SCOPED_TRACE(p->name());
    bool answered = false;
    for (const auto& h : p->Heard()) {
      answered |= !memcmp(h.from.data(), vap_->iv_myaddr, 6) && h.channel == 6 && h.has_p2p;
    }
    EXPECT_TRUE(answered) << "our probe response reached the searcher on the listen channel";
  }
  // Our answers: probe responses from the device's address under the wildcard SSID.
  int responses = 0;
  for (const auto& r : air().History()) {
    if (r.mpdu.size() > 36 && r.mpdu[0] == 0x50 && !memcmp(r.mpdu.data() + 10, vap_->iv_myaddr, 6)) {
      responses++;
      EXPECT_EQ(r.channel.number, 6);
    }
  }
  EXPECT_GE(responses, 2);
  air().CloseCapture();
  if (HaveTshark()) {
    EXPECT_EQ(Decoded(capture, "_ws.malformed"), 0u);
    char mac[18];
    ieee80211_mac_text(vap_->iv_myaddr, mac);
    EXPECT_EQ(Decoded(capture, "wlan.fc.type_subtype==0x05 && wlan.sa == " + std::string(mac) +
                                   " && wlan.ssid == \"DIRECT-\""),
              static_cast<size_t>(responses));
    EXPECT_EQ(Decoded(capture, "wlan.fc.type_subtype==0x05 && wlan.sa == " + std::string(mac) +
                                   " && wifi_p2p.type == 13 && wifi_p2p.dev_info.dev_name == \"vk-phone\""),
              static_cast<size_t>(responses))
        << "every answer carries our device info";
  }
}

}  // namespace

namespace {

TEST_F(P2pRoadModuleTest, ADiscoveryRequestFindsEveryDevice) {
  AddPeer("printer", 1, 1, 300, 0x00);
  AddPeer("tv", 2, 6, 400, 0x08);
  AddPeer("tablet", 3, 11, 500, 0x01);
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p_discovery_request.pcap");
  ASSERT_TRUE(air().OpenCapture(capture));
  p2p_disc_scan_request req{};
  req.disc_type = disc_type_auto;
  req.scan_flags = 1;           // no short dwell
  req.max_active_dwell = 120;   // a device listens at least a third of its cycle
  req.repeat_count = 3;
  req.timeout_ms = 8000;
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot_, &req), STATUS_SUCCESS);
  for (int t = 0; t < 1000; t++) {
    kernel::AdvanceMs(10);
    Settle();
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_disc_status.empty()) break;
  }
  air().CloseCapture();
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_EQ(g_disc_status, std::vector<uint32_t>({0})) << "one completion, successful";
    g_found.clear();
  }
  wlan_scan_table_iterate(vap_, RecordScanEntry, vap_);
  const auto found = FoundPeers();
  ASSERT_EQ(found.size(), 3u);
  const std::pair<const char*, uint8_t> expected[] = {{"printer", 1}, {"tv", 6}, {"tablet", 11}};
  for (const auto& [name, listen] : expected) {
    SCOPED_TRACE(name);
    auto it = found.find(name);
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second.listen_chan, listen);
    EXPECT_EQ(it->second.dev_capab, 0x25);
  }
  EXPECT_EQ(found.at("tv").group_capab, 0x08);
  EXPECT_EQ(ieee80211_sm_get_curstate(prot_->disc_sm), P2P_DISC_IDLE);
  if (HaveTshark()) {
    EXPECT_EQ(Decoded(capture, "_ws.malformed"), 0u);
    char mac[18];
    ieee80211_mac_text(vap_->iv_myaddr, mac);
    // Our probe requests carried the discovery's P2P element (capability and listen channel).
    EXPECT_GT(Decoded(capture, "wlan.fc.type_subtype==0x04 && wifi_p2p.type == 6"), 0u);
  }
}

}  // namespace

namespace {

// Group formation with the simulated devices: provision discovery, GO negotiation and invitation on the peer's
// listen channel, each answered on the air; and a peer gone from the air, retried until the request's time limit.
class P2pRoadFormationTest : public P2pRoadModuleTest {
 protected:
  // Runs the world until `done` holds (10-ms steps, at most `ms`).
  template <typename Pred>
  bool RunUntil(Pred done, int ms = 4000) {
    for (int t = 0; t < ms / 10; t++) {
      kernel::AdvanceMs(10);
      Settle();
      std::lock_guard<std::mutex> lk(g_lock);
      if (done()) return true;
    }
    return false;
  }
  static bool HaveRx(uint32_t type) {
    for (const RxFrame& r : g_rx)
      if (r.type == type) return true;
    return false;
  }
  static bool HaveTx(uint32_t type) {
    for (const TxDone& t : g_tx)
      if (t.type == type) return true;
    return false;
  }
  p2p_act_frame_req Request(uint32_t type, const P2pPeerConfig& peer, uint8_t token) {
    p2p_act_frame_req r{};
    r.frame_type = type;
    r.prot = prot_;
    r.target.listen_chan = peer.listen_channel;
    const auto& addr = peer.device_address;
    switch (type) {
      case P2P_ACT_FRAME_GO_NEG_REQ:
        r.u.go_neg_req.dialog_token = token;
        memcpy(r.u.go_neg_req.peer_addr, addr.data(), 6);
        r.u.go_neg_req.send_timeout = 3000;
        r.u.go_neg_req.go_config_timeout = 10;
        r.u.go_neg_req.client_config_timeout = 10;
        memcpy(r.u.go_neg_req.intended_if_addr, vap_->iv_myaddr, 6);
        break;
      case P2P_ACT_FRAME_PROV_DISC_REQ:
        r.u.prov_disc_req.dialog_token = token;
        memcpy(r.u.prov_disc_req.peer_addr, addr.data(), 6);
        r.u.prov_disc_req.send_timeout = 3000;
        break;
      default:
        r.u.invite_req.dialog_token = token;
        memcpy(r.u.invite_req.peer_addr, addr.data(), 6);
        r.u.invite_req.send_timeout = 3000;
        break;
    }
    return r;
  }
  // The confirmation of a negotiation whose response arrived: its context goes back to the module.
  bool Confirm(const P2pPeer& peer, bool we_are_go, p2p_act_frame_req* conf) {
    std::vector<uint8_t> image;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      for (const RxFrame& r : g_rx)
        if (r.type == P2P_ACT_FRAME_GO_NEG_RESP) image = r.context;
    }
    rx_context* ctx =
        wlan_p2p_prot_unmarshal_req_context(prot_, image.data(), static_cast<uint32_t>(image.size()));
    if (ctx == nullptr) return false;
    *conf = p2p_act_frame_req{};
    conf->frame_type = P2P_ACT_FRAME_GO_NEG_CONF;
    conf->prot = prot_;
    p2p_act_go_neg_conf& c = conf->u.go_neg_conf;
    memcpy(c.peer_addr, peer.config().device_address.data(), 6);
    c.dialog_token = ctx->parsed.dialog_token;
    c.req_context = ctx;
    c.send_timeout = 1000;
    c.group_id_present = we_are_go;
    memcpy(c.group_id.dev_addr, vap_->iv_myaddr, 6);
    c.group_id.ssid_len = 9;
    memcpy(c.group_id.ssid, "DIRECT-vk", 9);
    return wlan_p2p_prot_tx_action_reply_fr(prot_, conf) == STATUS_SUCCESS;
  }
};

TEST_F(P2pRoadFormationTest, ProvisionThenNegotiateWithEitherIntent) {
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p_formation.pcap");
  ASSERT_TRUE(air().OpenCapture(capture));
  struct Case {
    const char* name;
    uint8_t ours;  // intent << 1 | tie breaker
    uint8_t peers;
    bool peer_is_go;
  };
  const Case cases[] = {
      {"we insist", 12 << 1, 3, false},
      {"the peer insists", 2 << 1, 9, true},
      {"a tie: our tie breaker set", 7 << 1 | 1, 7, false},
      {"a tie: our tie breaker clear", 7 << 1, 7, true},
  };
  uint8_t token = 1;
  uint8_t last = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P2pPeerConfig pc;
    pc.name = pc.device_name = std::string("tv") + std::to_string(last);
    pc.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, last++};
    pc.listen_channel = 6;
    pc.go_intent = c.peers;
    peers_.push_back(std::make_unique<P2pPeer>(air(), pc));
    air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
    P2pPeer& peer = *peers_.back();
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_tx.clear();
      g_rx.clear();
    }
    p2p_act_frame_req pd = Request(P2P_ACT_FRAME_PROV_DISC_REQ, peer.config(), token++);
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot_, &pd), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_PROV_DISC_REQ) && HaveRx(P2P_ACT_FRAME_PROV_DISC_RESP); }));
    p2p_act_frame_req neg = Request(P2P_ACT_FRAME_GO_NEG_REQ, peer.config(), token++);
    neg.u.go_neg_req.intent = c.ours;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot_, &neg), STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_GO_NEG_REQ) && HaveRx(P2P_ACT_FRAME_GO_NEG_RESP); }));
    p2p_act_frame_req conf;
    ASSERT_TRUE(Confirm(peer, !c.peer_is_go, &conf));
    ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_GO_NEG_CONF); }));
    wlan_p2p_prot_free_req_context(prot_, &conf);
    {
      std::lock_guard<std::mutex> lk(g_lock);
      for (const TxDone& t : g_tx) EXPECT_EQ(t.status, 0u) << "frame type " << t.type;
    }
    const vk::air::P2pNegotiation n = peer.Negotiation();
    EXPECT_TRUE(n.done);
    EXPECT_EQ(n.peer_is_go, c.peer_is_go);
    const std::vector<vk::air::P2pReceivedAction> got = peer.Actions();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().subtype, 2);
    EXPECT_EQ(got.back().has_group_id, !c.peer_is_go) << "the owner names the group";
    peers_.pop_back();
  }
  air().CloseCapture();
  if (HaveTshark()) {
    EXPECT_EQ(Decoded(capture, "_ws.malformed"), 0u);
    EXPECT_EQ(Decoded(capture, "wifi_p2p.public_action.subtype == 0"), 4u) << "four negotiation requests";
    EXPECT_EQ(Decoded(capture, "wifi_p2p.public_action.subtype == 2"), 4u) << "four confirmations";
  }
}

TEST_F(P2pRoadFormationTest, InvitationReinvokesAPersistentGroup) {
  P2pPeer& peer = AddPeer("laptop", 0x30, 11, 300, 0x00);
  p2p_act_frame_req inv = Request(P2P_ACT_FRAME_INVITE_REQ, peer.config(), 40);
  inv.u.invite_req.invitation_flags = 1;
  inv.u.invite_req.op_chan_present = 1;
  inv.u.invite_req.op_reg_class = 81;
  inv.u.invite_req.op_chan = 6;
  inv.u.invite_req.group_bssid_present = 1;
  memcpy(inv.u.invite_req.group_bssid, vap_->iv_myaddr, 6);
  memcpy(inv.u.invite_req.group_id.dev_addr, vap_->iv_myaddr, 6);
  inv.u.invite_req.group_id.ssid_len = 9;
  memcpy(inv.u.invite_req.group_id.ssid, "DIRECT-vk", 9);
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot_, &inv), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_INVITE_REQ) && HaveRx(P2P_ACT_FRAME_INVITE_RESP); }));
  const std::vector<vk::air::P2pReceivedAction> got = peer.Actions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 3);
  EXPECT_TRUE(got[0].has_group_id);
  std::lock_guard<std::mutex> lk(g_lock);
  EXPECT_EQ(g_tx[0].status, 0u);
}

// A negotiation with a device never discovered, whose listen channel the request does not name: the mini-find
// finds it on the air, the request goes out on its listen channel and the device answers.
TEST_F(P2pRoadFormationTest, NegotiationWithAnUndiscoveredPeerFindsItFirst) {
  P2pPeer& peer = AddPeer("camera", 0x50, 11, 300, 0x00);
  p2p_act_frame_req neg = Request(P2P_ACT_FRAME_GO_NEG_REQ, peer.config(), 60);
  neg.target.listen_chan = 0;
  neg.u.go_neg_req.intent = 12 << 1;
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot_, &neg), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_GO_NEG_REQ) && HaveRx(P2P_ACT_FRAME_GO_NEG_RESP); }));
  EXPECT_TRUE(kernel::DebugOutputContains("Desired device is found."));
  EXPECT_TRUE(kernel::DebugOutputContains(
      "After mini-find, start tx action frame for peer 02:00:00:00:d0:50. freq=2462"));
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_EQ(g_tx.size(), 1u);
    EXPECT_EQ(g_tx[0].status, 0u);
  }
  const std::vector<vk::air::P2pReceivedAction> got = peer.Actions();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 0) << "the negotiation request reached the device";
}

TEST_F(P2pRoadFormationTest, APeerGoneFromTheAirIsRetriedUntilTheTimeLimit) {
  P2pPeerConfig gone;  // a device seen before, no longer on the air
  gone.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, 0x40};
  gone.listen_channel = 1;
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, gone, 50);
  req.u.go_neg_req.send_timeout = 600;
  air().ClearHistory();
  ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot_, &req), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([] { return HaveTx(P2P_ACT_FRAME_GO_NEG_REQ); }, 2000));
  {
    std::lock_guard<std::mutex> lk(g_lock);
    ASSERT_EQ(g_tx.size(), 1u);
    EXPECT_EQ(g_tx[0].status, 0xC0000001u);
  }
  size_t sent = 0;
  for (const auto& r : air().History()) {
    sent += r.mpdu.size() > 31 && r.mpdu[0] == 0xD0 && r.attempt == 1 && r.mpdu[24] == 4 && r.mpdu[30] == 0;
  }
  EXPECT_GT(sent, 2u) << "the request went out again and again";
}

}  // namespace

namespace {

// Joining a peer's group as its client: the protocol client's find-device scans on the owner's operating channel
// reach the simulated group owner, whose probe response (its group's SSID, the Group Formation bit) completes the
// CONNECT_TO; the owner's beacons carry its P2P element with a notice of absence.
class P2pRoadClientTest : public P2pRoadModuleTest {
 protected:
  static void Done(ieee80211_p2p_client*, uint32_t, void* arg, NTSTATUS status) {
    auto* self = static_cast<P2pRoadClientTest*>(arg);
    std::lock_guard<std::mutex> lk(g_lock);
    self->done_.push_back(static_cast<uint32_t>(status));
  }
  std::vector<uint32_t> done_;
};

TEST_F(P2pRoadClientTest, ConnectToFindsTheGroupOwnerOnItsChannel) {
  P2pPeerConfig pc;
  pc.name = pc.device_name = "tv-go";
  pc.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, 0x60};
  pc.listen_channel = 6;
  pc.op_channel = 11;
  peers_.push_back(std::make_unique<P2pPeer>(air(), pc));
  air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
  P2pPeer& go = *peers_.back();
  go.BecomeGroupOwner("DIRECT-vktv", true);
  vk::test::TempDir dir;
  const std::string capture = dir.File("p2p_client.pcap");
  ASSERT_TRUE(air().OpenCapture(capture));

  ieee80211_p2p_client* client = wlan_p2p_client_create(ic_, nullptr);
  ASSERT_NE(client, nullptr);
  client->vap->iv_debug = ~0ULL;
  client->vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  ASSERT_EQ(wlan_p2p_prot_client_attach(client, Done, this), STATUS_SUCCESS);
  p2p_group_id g{};
  memcpy(g.dev_addr, pc.device_address.data(), 6);
  g.ssid_len = 11;
  memcpy(g.ssid, "DIRECT-vktv", 11);
  ASSERT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_GROUP_ID, &g, sizeof(g)),
            STATUS_SUCCESS);
  p2p_join_params j{{'U', 'S', 4}, 81, 11, {}, 1000, 1, 0};
  ASSERT_EQ(wlan_p2p_prot_client_set_param_array(client, WLAN_P2P_PROT_CLIENT_JOIN_PARAM, &j, sizeof(j)),
            STATUS_SUCCESS);
  Settle();
  ASSERT_EQ(wlan_p2p_prot_client_connect_to(client), STATUS_SUCCESS);
  for (int t = 0; t < 300; t++) {
    kernel::AdvanceMs(10);
    Settle();
    std::lock_guard<std::mutex> lk(g_lock);
    if (!done_.empty()) break;
  }
  {
    std::lock_guard<std::mutex> lk(g_lock);
    EXPECT_EQ(done_, std::vector<uint32_t>({0})) << "the CONNECT_TO completed";
  }
  EXPECT_GT(go.Answered(), 0u) << "the owner answered our probe requests";
  EXPECT_GT(go.BeaconsSent(), 0u);
  air().CloseCapture();
  ieee80211_vap* vap = client->vap;
  wlan_p2p_client_delete(client);
  ieee80211_vap_detach(vap);  // once the firmware has let the vdev go, as for the device's vap
  Settle();
  if (HaveTshark()) {
    EXPECT_EQ(Decoded(capture, "_ws.malformed"), 0u);
    EXPECT_GT(Decoded(capture, "wlan.fc.type_subtype==0x08 && wifi_p2p.type == 12"), 0u)
        << "beacons with a notice of absence";
  }
}

}  // namespace
