// Frames to a peer whose listen channel the sender did not name: the device looks for the peer first (the channel
// it last heard it on, else a mini-find), sends on the peer's listen frequency within what is left of the time
// limit, or fails the request once.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/hsm.h"
#include "p2p_peer_entries.h"
#include "p2p_prot_module_fixture.h"
#include "umac/p2p/p2p_act_frame.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_peer.h"
#include "umac/p2p/p2p_prot_module.h"

namespace p2pdev {
namespace {

const uint8_t kOther[6] = {0x02, 0, 0, 0, 0, 0x22};
const char kGroup[] = "DIRECT-xy-group";
constexpr uint32_t kFailed = 0xC0000001u;

// While it lives, the (one) DPC processor runs a routine that waits for its end: DPCs queued meanwhile (a timer's
// included) run only after it.
class DpcProcessorBusy {
 public:
  DpcProcessorBusy() {
    KeInitializeEvent(&running_, NotificationEvent, FALSE);
    KeInitializeDpc(&dpc_, Routine, this);
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    KeWaitForSingleObject(&running_, Executive, KernelMode, FALSE, nullptr);
  }
  ~DpcProcessorBusy() {
    InterlockedExchange(&release_, 1);
    vk::kernel::Settle();  // the routine has returned: this record may go
  }
  DpcProcessorBusy(const DpcProcessorBusy&) = delete;
  DpcProcessorBusy& operator=(const DpcProcessorBusy&) = delete;

 private:
  static VOID Routine(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* self = static_cast<DpcProcessorBusy*>(ctx);
    KeSetEvent(&self->running_, 0, FALSE);
    // Busy, not waiting: no time passes while it spins, and the test's thread runs meanwhile.
    while (InterlockedCompareExchange(&self->release_, 0, 0) == 0) std::this_thread::yield();
  }
  KDPC dpc_;
  KEVENT running_;
  volatile LONG release_ = 0;
};

class P2pMiniFindTest : public P2pProtModuleTest {
 protected:
  void SetUp() override {
    P2pProtModuleTest::SetUp();
    PeerEntriesClear();
    vap_->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED;
  }
  void TearDown() override {
    EXPECT_EQ(PeerEntryExtraRefs(), 0) << "every scan entry a lookup took is given back";
    P2pProtModuleTest::TearDown();
    PeerEntriesClear();
  }
  // A request of `type` to `peer`; listen channel 0: the sender does not know it.
  p2p_act_frame_req Request(uint32_t type, const uint8_t* peer, uint32_t timeout_ms, uint32_t listen_chan = 0,
                            const char* group = nullptr) {
    p2p_act_frame_req r{};
    r.frame_type = type;
    r.prot = prot;
    r.target.listen_chan = listen_chan;
    if (type == P2P_ACT_FRAME_GO_NEG_REQ) {
      p2p_act_go_neg_req& g = r.u.go_neg_req;
      g.dialog_token = 7;
      memcpy(g.peer_addr, peer, 6);
      g.send_timeout = timeout_ms;
      g.intent = 7 << 1;
    } else {
      p2p_act_prov_disc_req& p = r.u.prov_disc_req;
      p.dialog_token = 9;
      memcpy(p.peer_addr, peer, 6);
      p.send_timeout = timeout_ms;
      if (group != nullptr) {
        p.group_id_present = 1;
        memcpy(p.group_id.dev_addr, peer, 6);
        p.group_id.ssid_len = static_cast<uint32_t>(strlen(group));
        memcpy(p.group_id.ssid, group, p.group_id.ssid_len);
      }
    }
    return r;
  }
  void Send(p2p_act_frame_req* r) {
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, r), STATUS_SUCCESS);
    vk::kernel::Settle();
  }
  void Run(uint64_t ms) {
    vk::kernel::AdvanceMs(ms);
    vk::kernel::Settle();
  }
  UCHAR State() { return ieee80211_sm_get_curstate(prot->disc_sm); }
  // A channel record for scan entries heard on `freq`.
  ieee80211_channel* Chan(uint32_t freq) {
    for (ieee80211_channel& c : chans_) {
      if (c.ic_freq == 0 || c.ic_freq == freq) {
        c.ic_freq = freq;
        return &c;
      }
    }
    return nullptr;
  }
  ieee80211_channel chans_[4] = {};
  // The peer's probe response arrives while the mini-find scans (it completes the desired peer).
  void PeerAnswers(const uint8_t* peer, uint32_t freq) {
    PeerEntryAdd(peer, peer, "DIRECT-", Chan(freq), 0);
    p2p = prot->p2p_handle;
    const Bytes resp = Cat({Header(0x50, vap_->iv_myaddr, peer, peer), Bytes(12, 0), P2pIe(Attr(2, {0, 0}))});
    Receive(resp, freq);
    p2p = nullptr;  // the module owns the device
  }
  // The latest channel period begins.
  void ChannelStarts() {
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_FOREIGN_CHANNEL, 0, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }
  // Action frames on the air to `da`.
  int ActionFramesTo(const uint8_t* da) {
    int n = 0;
    for (const Bytes& f : Sent()) n += f.size() > 24 && f[0] == 0xD0 && memcmp(f.data() + 4, da, 6) == 0;
    return n;
  }
  std::vector<uint32_t> TxStatuses() {
    std::vector<uint32_t> out;
    for (const tx_event_info& e : TxDone()) {
      out.push_back(e.frame_type == P2P_ACT_FRAME_PROV_DISC_REQ ? e.u.req.status : e.u.frame.status);
    }
    return out;
  }
  // The operating system's find-only discovery of 5 s.
  void StartOsDiscovery() {
    p2p_disc_scan_request disc{};
    disc.disc_type = disc_type_find_only;
    disc.timeout_ms = 5000;
    ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &disc), STATUS_SUCCESS);
    vk::kernel::Settle();
  }
  bool MiniFindRuns() { return prot->curr_disc_scan_info != nullptr && prot->curr_disc_scan_info->minifind.is_minifind; }
};

// The peer answers 400 ms into the mini-find: the request goes out on the peer's listen frequency, and its time
// limit is what the search left of it.
TEST_F(P2pMiniFindTest, PeerFoundDuringMiniFindGetsTheFrameOnItsListenFrequency) {
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 3000);
  Send(&req);
  EXPECT_EQ(State(), P2P_DISC_DISCSCAN);
  ASSERT_TRUE(MiniFindRuns());
  EXPECT_EQ(p2p_disc_filters(prot->curr_disc_scan_info)[0].bitmask, P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO);
  EXPECT_EQ(LinesWith("Start the mini-find. Timeout is 3000"), 1);
  EXPECT_EQ(ActionFramesTo(kPeer), 0) << "nothing is sent blind";
  Run(400);
  PeerAnswers(kPeer, 2462);
  EXPECT_EQ(LinesWith("Desired device is found."), 1);
  EXPECT_EQ(LinesWith("Time for mini-find=400, Re-adjusting timeout=2600"), 1);
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
  EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({11}));
  ChannelStarts();
  EXPECT_EQ(ActionFramesTo(kPeer), 1);
  EXPECT_EQ(TxStatuses(), std::vector<uint32_t>({0}));
  // The reduced limit is the one that runs: nothing of the original 3000 ms is left to expire later.
  Run(3000);
  EXPECT_EQ(TxStatuses().size(), 1u);
}

// Nobody answers: the request fails once, when its time is up, and the log names the peer.
TEST_F(P2pMiniFindTest, PeerNeverFoundFailsTheRequestOnceAndNamesThePeer) {
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 500);
  Send(&req);
  Run(498);
  EXPECT_TRUE(TxDone().empty());
  Run(1);
  EXPECT_EQ(TxStatuses(), std::vector<uint32_t>({kFailed}));
  EXPECT_EQ(LinesWith("Even after mini-find, cannot find peer 02:aa:bb:cc:dd:01. Failed this tx."), 1);
  EXPECT_NE(State(), P2P_DISC_DISCSCAN) << "the search is over";
  EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
  Run(1000);
  EXPECT_EQ(TxStatuses().size(), 1u);
  EXPECT_EQ(ActionFramesTo(kPeer), 0);
  EXPECT_EQ(Kinds(IEEE80211_P2P_PROT_EVENT_DISC_SCAN_COMPL), 0) << "the device's own search is not reported";
}

// The platform aborts the frame, or the module stops, while the mini-find runs: the request fails once and the
// search ends with it.
TEST_F(P2pMiniFindTest, AbortOrStopDuringMiniFindFailsTheRequestOnce) {
  for (int stop = 0; stop < 2; stop++) {
    SCOPED_TRACE(stop ? "stop" : "abort");
    const size_t before = TxDone().size();
    p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 2000);
    Send(&req);
    ASSERT_TRUE(MiniFindRuns());
    Run(100);
    if (stop) {
      wlan_p2p_prot_stop(prot, 0);
    } else {
      p2p_prot_abort_action_frame(prot);
    }
    vk::kernel::Settle();
    ASSERT_EQ(TxDone().size(), before + 1);
    EXPECT_EQ(TxStatuses().back(), kFailed);
    EXPECT_EQ(prot->curr_disc_scan_info, nullptr);
    EXPECT_NE(State(), P2P_DISC_DISCSCAN) << "the search ends with its frame";
    Run(3000);
    EXPECT_EQ(TxDone().size(), before + 1) << "no second completion when the time limit passes";
  }
  EXPECT_EQ(LinesWith("Discovery scan for mini-find aborted."), 2);
  Delete();
  EXPECT_EQ(offload().outstanding_allocations(), before_) << "the searches' records and the frames' are freed";
}

// A second request while the mini-find holds the first: the first fails once, the second goes out on its channel.
// A discovery the operating system asks for meanwhile is refused and the search goes on.
TEST_F(P2pMiniFindTest, SecondRequestDuringMiniFindReplacesTheFirst) {
  p2p_disc_scan_request disc{};
  disc.disc_type = disc_type_find_only;
  disc.timeout_ms = 5000;
  p2p_act_frame_req first = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 2000);
  Send(&first);
  ASSERT_EQ(wlan_p2p_prot_disc_scan_request(prot, &disc), STATUS_SUCCESS);
  vk::kernel::Settle();
  EXPECT_EQ(Statuses(), std::vector<uint32_t>({kFailed}));
  EXPECT_TRUE(MiniFindRuns());
  EXPECT_EQ(prot->desired_peer.pend_set, 1u) << "the refused request leaves the search its peer";
  EXPECT_TRUE(TxDone().empty());
  p2p_act_frame_req second = Request(P2P_ACT_FRAME_GO_NEG_REQ, kOther, 2000, 6);
  Send(&second);
  ASSERT_EQ(TxDone().size(), 1u);
  EXPECT_EQ(TxDone()[0].request, &first);
  EXPECT_EQ(TxStatuses(), std::vector<uint32_t>({kFailed}));
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({6}));
  ChannelStarts();
  EXPECT_EQ(ActionFramesTo(kOther), 1);
  ASSERT_EQ(TxDone().size(), 2u);
  EXPECT_EQ(TxDone()[1].request, &second);
  EXPECT_EQ(TxStatuses()[1], 0u);
}

// The operating system's discovery is running when a frame needs a mini-find: the discovery ends (reported once)
// and the mini-find takes the radio.
TEST_F(P2pMiniFindTest, ForegroundDiscoveryIsAbortedWhenAMiniFindStarts) {
  StartOsDiscovery();
  ASSERT_EQ(State(), P2P_DISC_DISCSCAN);
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 2000);
  Send(&req);
  EXPECT_EQ(LinesWith("Fails pending discovery scan request since mini-find is starting."), 1);
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_TRUE(MiniFindRuns());
  EXPECT_EQ(State(), P2P_DISC_DISCSCAN) << "the mini-find scans from IDLE on";
  EXPECT_EQ(prot->disc_scan_active, 1u);
  PeerAnswers(kPeer, 2437);
  ChannelStarts();
  EXPECT_EQ(ActionFramesTo(kPeer), 1);
  EXPECT_EQ(TxStatuses(), std::vector<uint32_t>({0}));
  EXPECT_EQ(Statuses().size(), 1u);
}

// A mini-find that replaces the operating system's discovery keeps its own end: its last lookup runs just before
// the frame's time limit, as it does when the search starts from rest.
TEST_F(P2pMiniFindTest, MiniFindStartedDuringADiscoveryKeepsItsLastLookup) {
  StartOsDiscovery();
  ASSERT_EQ(State(), P2P_DISC_DISCSCAN);
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_PROV_DISC_REQ, kPeer, 1000, 0, kGroup);
  Send(&req);
  ASSERT_TRUE(MiniFindRuns());
  Run(300);
  PeerEntryAdd(kPeer, kPeer, "DIRECT-", Chan(2437), 0);
  Run(699);
  EXPECT_EQ(LinesWith("After mini-find, start tx action frame for peer 02:aa:bb:cc:dd:01. freq=2437"), 1);
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  EXPECT_TRUE(TxDone().empty());
}

// A mini-find queued behind another frame's exchange (two requests posted at once during a channel period): its
// time runs out while the other frame holds the radio, and the other frame's time limit replaces its own. The
// request still fails at its own limit rather than searching on without one.
TEST_F(P2pMiniFindTest, MiniFindWhoseTimeRunsOutDuringAnotherExchangeFailsAtItsLimit) {
  p2p_act_frame_req first = Request(P2P_ACT_FRAME_GO_NEG_REQ, kOther, 2000, 6);
  Send(&first);
  ASSERT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  p2p_act_frame_req search = Request(P2P_ACT_FRAME_GO_NEG_REQ, kPeer, 500);
  p2p_act_frame_req other = Request(P2P_ACT_FRAME_GO_NEG_REQ, kOther, 3000, 6);
  {
    // The machine's queue runs from a timer's DPC: with the DPC processor busy, both requests are on the queue
    // before the machine takes the first.
    DpcProcessorBusy busy;
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &search), STATUS_SUCCESS);
    ASSERT_EQ(wlan_p2p_prot_tx_action_request_fr(prot, &other), STATUS_SUCCESS);
  }
  vk::kernel::Settle();
  ASSERT_TRUE(MiniFindRuns()) << "the search waits for the other frame's exchange";
  // The first frame's cancelled period ends; the other frame's begins and its frame goes out.
  const ScanStart cancelled = Starts().back();
  Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, cancelled.scan_id, cancelled.requestor);
  vk::kernel::Settle();
  ChannelStarts();
  ASSERT_EQ(ActionFramesTo(kOther), 1);
  ASSERT_EQ(TxDone().size(), 2u);
  EXPECT_EQ(TxDone()[0].request, &first);
  EXPECT_EQ(TxDone()[1].request, &other);
  Run(600);
  ASSERT_EQ(TxDone().size(), 3u) << "the search's request ends at its own time limit";
  EXPECT_EQ(TxDone()[2].request, &search);
  EXPECT_EQ(TxStatuses()[2], kFailed);
  EXPECT_FALSE(MiniFindRuns());
  Run(5000);
  EXPECT_EQ(TxDone().size(), 3u);
  EXPECT_FALSE(MiniFindRuns());
}

// A provision discovery for a group whose owner is only in the scan table as a device: the last lookup finds it by
// its device address and the frame goes there.
TEST_F(P2pMiniFindTest, ProvisionDiscoveryForAGroupFindsTheDeviceOnTheSecondLookup) {
  p2p_act_frame_req req = Request(P2P_ACT_FRAME_PROV_DISC_REQ, kPeer, 1000, 0, kGroup);
  Send(&req);
  ASSERT_TRUE(MiniFindRuns());
  const p2p_device_filter& f = p2p_disc_filters(prot->curr_disc_scan_info)[0];
  EXPECT_EQ(f.bitmask, P2P_FILTER_MATCH_GO);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.ssid), f.ssid_len), kGroup);
  Run(300);
  PeerEntryAdd(kPeer, kPeer, "DIRECT-", Chan(2437), 0);
  Run(699);
  EXPECT_EQ(LinesWith("Discovery scan for mini-find failed (0xc0232001). Still try to find peer."), 1);
  EXPECT_EQ(LinesWith("After mini-find, start tx action frame for peer 02:aa:bb:cc:dd:01. freq=2437"), 1);
  EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
  ChannelStarts();
  EXPECT_EQ(ActionFramesTo(kPeer), 1);
  EXPECT_EQ(TxStatuses(), std::vector<uint32_t>({0}));
}

// Where the device already heard the peer (the frequency cache or the scan table), no mini-find runs.
TEST_F(P2pMiniFindTest, KnownListenFrequencySparesTheMiniFind) {
  p2p_prot_update_p2p_cache(prot, kPeer, nullptr, 0, 2462);
  PeerEntryAdd(kOther, kOther, "DIRECT-", Chan(2412), 0);
  struct Case {
    const uint8_t* peer;
    uint16_t chan;
  } cases[] = {{kPeer, 11}, {kOther, 1}};
  size_t done = 0;
  for (const Case& c : cases) {
    p2p_act_frame_req req = Request(P2P_ACT_FRAME_GO_NEG_REQ, c.peer, 2000);
    Send(&req);
    EXPECT_EQ(State(), P2P_DISC_PRE_ONCHAN);
    EXPECT_EQ(Starts().back().chans, std::vector<uint16_t>({c.chan}));
    ChannelStarts();
    EXPECT_EQ(ActionFramesTo(c.peer), 1);
    ASSERT_EQ(TxDone().size(), ++done);
    Run(1000);
    const ScanStart s = Starts().back();
    Event(IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, s.scan_id, s.requestor);
    vk::kernel::Settle();
  }
  EXPECT_EQ(LinesWith("Start the mini-find"), 0);
}

}  // namespace
}  // namespace p2pdev
