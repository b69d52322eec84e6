// The receive road end to end: frames the access point sends to the station are heard by the simulated firmware,
// written into the host's receive ring with their descriptors and indicated over HTC; the data path reorders them
// after a block-ack agreement, checks their packet numbers and the privacy exemption, and TAL indicates them to the
// platform on the station port, which returns them to the ring. All on the simulated clock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "datapath/ol_rx.h"
#include "datapath/tal_rx.h"
#include "sim/air/access_point.h"
#include "sim/air/replayer.h"
#include "sim/air/tkip_crypto.h"
#include "sim/air/wpa_crypto.h"
#include "tests/datapath/datapath_fixture.h"
#include "umac/core/vap_events.h"

namespace vk::test {
namespace {

class RxRoadTest : public DataPathTest {
 protected:
  void Up(bool full_offload) {
    DataPathSetup setup;
    setup.registry = {{u"RxFullOffloadEnable", full_offload ? 1u : 0u}};
    Bring(setup);
    fw().SetRxFullOffload(full_offload);
    ASSERT_EQ(pdev()->htt_pdev->rx_full_reorder_offload, full_offload ? 1u : 0u);
    peer_id_ = ap_peer()->peer_ids[0];
    baseline_ = Accounted();
  }
  // Buffers posted on the ring or free in the pool (less those the transport owes its rings): all of them unless the
  // host holds some.
  size_t Accounted() {
    return (size_t)pdev()->htt_pdev->rx_ring.fill_cnt + QueryDepthSList(&HTCOsDevNbufPool(pdev()->osdev)->FreeList) -
           TransportRefillsOwed();
  }
  // The access point's frame, protected with the pairwise key and packet number `pn` unless `pn` is 0; `tamper`
  // flips a bit of the protected body. Answers whether the firmware took the frame.
  bool HearFrame(uint16_t seq, uint8_t tid, uint8_t mark, uint64_t pn = 0, uint16_t ether_type = 0x0800,
                 bool tamper = false) {
    firmware::HttRxFrame f;
    f.mpdu = ApFrame(seq, tid, mark, ether_type);
    if (pn != 0) f.mpdu = air::CcmpEncrypt(kTk, f.mpdu.data(), f.mpdu.size(), pn, 0);
    if (tamper) f.mpdu[40] ^= 1;
    f.peer_id = peer_id_;
    return fw().HearData(f);
  }
  void Hear(uint16_t seq, uint8_t tid, uint8_t mark, uint64_t pn = 0, uint16_t ether_type = 0x0800) {
    ASSERT_TRUE(HearFrame(seq, tid, mark, pn, ether_type));
  }
  // The host installs the pairwise CCMP key for the access point, as the supplicant's key plumbing does.
  void InstallPairwiseKey() {
    ASSERT_EQ(dp_->InstallPairwiseKey(0, kBssid, kTk.data()), 0u);
    Settle();
  }
  static inline const air::Bytes kTk = {0xC9, 0x7C, 0x1F, 0x67, 0xCE, 0x37, 0x11, 0x85,
                                        0x51, 0x4A, 0x8A, 0x19, 0xF2, 0xBD, 0xD5, 0x2F};
  // The marks of the frames the platform got, in order; each must have come on port 0 with the native Wi-Fi
  // header (no QoS control) in front.
  std::vector<uint8_t> Marks() {
    std::vector<uint8_t> out;
    for (const auto& r : dp_->Received()) {
      EXPECT_EQ(r.port, 0);
      EXPECT_EQ(r.bytes.size(), 24u + 8 + 40);
      EXPECT_EQ(r.bytes[0], 0x08);
      EXPECT_EQ(0, std::memcmp(&r.bytes[10], kBssid, 6));
      out.push_back(r.bytes.size() > 32 ? r.bytes[32] : 0xFF);
    }
    return out;
  }
  void Authorize() { ol_txrx_peer_state_update(ap_peer(), OL_TXRX_PEER_STATE_AUTH); }
  // Up under host reorder, the port authorized, the pairwise key installed and a block-ack agreement of 8 from
  // sequence number 100 on TID 0.
  void UpProtectedWithAgreement() {
    Up(false);
    Authorize();
    InstallPairwiseKey();
    ASSERT_TRUE(fw().AddBa(peer_id_, 0, 8, 100));
    Settle();
  }
  // The host installs a pairwise TKIP key (32 bytes, from `seed`) for the access point; the Michael failures the
  // station's vap reports are counted from now on (until TearDown).
  air::Bytes InstallTkipKey(uint8_t seed) {
    air::Bytes tk(32);
    for (size_t i = 0; i < tk.size(); i++) tk[i] = (uint8_t)(seed * i + 7);
    EXPECT_EQ(dp_->InstallPairwiseKey(0, kBssid, tk.data(), true), 0u);
    Settle();
    michael_failures_ = 0;
    michael_events_.misc_michael_failure = [](void*, const UCHAR*, USHORT) { michael_failures_++; };
    EXPECT_EQ(ieee80211_vap_register_misc_events(dp_->port(0)->vap, this, &michael_events_), 0);
    return tk;
  }
  // Up without full reorder offload, the port authorized, the TKIP key installed (and announced by the target).
  air::Bytes UpUnderTkip(uint8_t seed) {
    Up(false);
    Authorize();
    return InstallTkipKey(seed);
  }
  void TearDown() override {
    if (michael_events_.misc_michael_failure != nullptr && dp_ && dp_->port(0) != nullptr) {
      ieee80211_vap_unregister_misc_events(dp_->port(0)->vap, this, &michael_events_);
    }
    DataPathTest::TearDown();
  }
  static inline std::atomic<int> michael_failures_{0};
  ieee80211_misc_event_table michael_events_ = {};
  // The access point fragments a long frame of `length` payload bytes (each fragment protected on its own) into
  // `fragments`; the firmware hands the fragments up one by one and the host joins them into the frame as it was
  // sent.
  void ExpectLongFrameJoined(air::AccessPoint& ap, const air::Mac& sta, uint8_t mark, size_t length = 300,
                             uint64_t fragments = 4) {
    dp_->ClearReceived();
    const uint64_t indicated = fw().rx_indicated();
    air::Bytes payload(length);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(mark + i);
    ap.SetFragmentationThreshold(128);
    ap.SendData(sta, 0x0800, payload);
    kernel::AdvanceMs(20);
    Settle();
    ap.SetFragmentationThreshold(0);
    EXPECT_EQ(fw().rx_indicated() - indicated, fragments);  // 8 + length (+ 8 for a TKIP MIC) bytes in pieces of 102
    auto got = dp_->Received();
    ASSERT_EQ(got.size(), 1u);
    const auto& f = got[0].bytes;
    ASSERT_EQ(f.size(), 24u + 8 + payload.size());
    EXPECT_EQ(f[1] & 0x04, 0);
    EXPECT_EQ(f[22] & 0x0F, 0);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.begin() + 32));
    EXPECT_EQ(Accounted(), baseline_);
  }

  // An access point on the air sends three frames under the pairwise key the host installed (the target announces
  // the key itself); an eavesdropper sends one of them again under a new sequence number, then, after the host
  // installs a new group key, another. Neither replay reaches the platform, whichever side checks packet numbers,
  // and a fresh frame still does.
  void ExpectSniffedFramesSentAgainDropped(bool full_offload) {
    Up(full_offload);
    Authorize();
    InstallPairwiseKey();
    air::Mac bssid;
    std::memcpy(bssid.data(), kBssid, 6);
    air::Replayer eavesdropper(peer_->world().air(), bssid, air::Channel::Of(1));
    auto ap = ApOnTheAir(kTk);
    ApSends(*ap, {1, 2, 3});
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3}));
    const std::vector<air::Bytes> sniffed = eavesdropper.Heard();
    ASSERT_EQ(sniffed.size(), 3u);
    eavesdropper.Replay(sniffed[1], 100);
    kernel::AdvanceMs(20);
    Settle();
    const air::Bytes gtk(16, 0x6B);
    ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk.data(), true, 1), 0u);
    Settle();
    eavesdropper.Replay(sniffed[2], 101);
    kernel::AdvanceMs(20);
    Settle();
    Hear(102, 0, 4, 0x100);
    Settle();
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The target found both; under host reorder it reports them and the host drops them.
    EXPECT_EQ(fw().rx_replays(), 2u);
    if (!full_offload) EXPECT_TRUE(Logged("Tgt PN check failed - TID 0"));
    EXPECT_EQ(fw().rx_decrypt_failed(), 0u);
    EXPECT_EQ(Accounted(), baseline_);
  }

  // Group keys live side by side under their key indices across a group rekey, each with packet numbers of its
  // own, so a frame of the old key sniffed before the rekey and sent again after the new key's first frame is a
  // replay, while the new key's frames (numbered from 1 again) and the old key's own later ones still come through,
  // whichever side checks packet numbers. A key handed over with its receive counter already at 40 starts there.
  void ExpectOldGroupKeyFrameSentAgainDropped(bool full_offload) {
    Up(full_offload);
    Authorize();
    const air::Bytes gtk1(16, 0x6B), gtk2(16, 0x3C);
    auto group_frame = [&](uint16_t seq, uint8_t mark, uint64_t pn, const air::Bytes& gtk, uint8_t key_id) {
      firmware::HttRxFrame f;
      f.mpdu = ApFrame(seq, 0, mark);
      std::memset(&f.mpdu[4], 0xFF, 6);  // broadcast
      f.mpdu = air::CcmpEncrypt(gtk, f.mpdu.data(), f.mpdu.size(), pn, key_id);
      f.peer_id = peer_id_;
      return f;
    };
    ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk1.data(), true, 1, false, 40), 0u);
    Settle();
    fw().HearData(group_frame(1, 1, 40, gtk1, 1));  // at the key's receive counter: sent before we had the key
    for (uint8_t i = 2; i <= 4; i++) EXPECT_TRUE(fw().HearData(group_frame(i, i, 39 + i, gtk1, 1)));
    const firmware::HttRxFrame sniffed = group_frame(3, 3, 42, gtk1, 1);
    ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk2.data(), true, 2), 0u);
    Settle();
    EXPECT_TRUE(fw().HearData(group_frame(5, 5, 1, gtk2, 2)));
    firmware::HttRxFrame replay = sniffed;
    replay.mpdu[22] = (uint8_t)(6 << 4);  // a new sequence number: not covered by the protection
    fw().HearData(replay);
    EXPECT_TRUE(fw().HearData(group_frame(7, 7, 44, gtk1, 1)));  // the old key's next frame, still on its way
    EXPECT_TRUE(fw().HearData(group_frame(8, 8, 2, gtk2, 2)));
    Settle();
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{2, 3, 4, 5, 7, 8}));
    EXPECT_EQ(fw().rx_replays(), 2u);
    if (!full_offload) EXPECT_TRUE(Logged("Tgt PN check failed - TID 0"));
    EXPECT_EQ(fw().rx_decrypt_failed(), 0u);
    EXPECT_EQ(Accounted(), baseline_);
  }

  // The access point's frame on TID `tid` under TKIP `key` with sequence counter `tsc`, heard for its peer.
  firmware::HttRxFrame TkipFrame(uint16_t seq, uint8_t mark, uint64_t tsc, const air::Bytes& key, uint8_t tid = 0) {
    firmware::HttRxFrame f;
    f.mpdu = ApFrame(seq, tid, mark);
    f.mpdu = air::TkipEncrypt(key, f.mpdu.data(), f.mpdu.size(), tsc, 0);
    f.peer_id = peer_id_;
    return f;
  }
  // The firmware hears frame 1 (sequence counter 11) under `tk`, then frame 2 (counter 12) whose Michael MIC fails;
  // the failing frame, for sending again.
  firmware::HttRxFrame HearGoodThenMichaelFailure(const air::Bytes& tk) {
    air::Bytes forged_key = tk;
    forged_key[16] ^= 2;
    const firmware::HttRxFrame failing = TkipFrame(2, 2, 12, forged_key);
    EXPECT_TRUE(fw().HearData(TkipFrame(1, 1, 11, tk)));
    EXPECT_TRUE(fw().HearData(failing));
    return failing;
  }
  // A frame whose Michael MIC fails, sent again by an attacker after a good frame moved the sequence counter past
  // it, is a replay: it is dropped before its Michael MIC is looked at and does not count as a second failure (two
  // in a minute would start the countermeasures), whichever side checks packet numbers.
  void ExpectReplayedMichaelFailureDropped(bool full_offload) {
    Up(full_offload);
    Authorize();
    const air::Bytes tk = InstallTkipKey(0x45);
    const firmware::HttRxFrame failing = HearGoodThenMichaelFailure(tk);
    EXPECT_TRUE(fw().HearData(TkipFrame(3, 3, 13, tk)));
    Settle();
    EXPECT_EQ(michael_failures_.load(), 1);
    firmware::HttRxFrame replay = failing;
    replay.mpdu[22] = (uint8_t)(4 << 4);  // a new sequence number: not covered by the protection
    fw().HearData(replay);
    Settle();
    EXPECT_EQ(michael_failures_.load(), 1);
    EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 3}));
    EXPECT_EQ(Accounted(), baseline_);
  }

  // An access point on the air where the firmware's radio listens before any vdev starts, with the station
  // admitted under `tk`.
  std::unique_ptr<air::AccessPoint> ApOnTheAir(const air::Bytes& tk) {
    air::ApConfig config;
    std::memcpy(config.bssid.data(), kBssid, 6);
    config.channel = air::Channel::Of(1);
    auto ap = std::make_unique<air::AccessPoint>(peer_->world().air(), config);
    ap->AdmitStation(sta_, true, tk);
    return ap;
  }
  // The access point sends a frame marked with each of `marks` to the station (to `to`), and they cross the air.
  void ApSends(air::AccessPoint& ap, std::initializer_list<uint8_t> marks, const air::Mac* to = nullptr) {
    for (uint8_t mark : marks) {
      air::Bytes p(40, 0);
      p[0] = mark;
      ap.SendData(to != nullptr ? *to : sta_, 0x0800, p);
    }
    kernel::AdvanceMs(20);  // the frames' airtime and their retries
    Settle();
  }

  // A data frame without QoS control belongs to no QoS TID: it goes up on the non-QoS TID (16), with sequence
  // numbers of its own, so the host's block-ack agreement on TID 0 neither holds it nor takes it for an old frame.
  void ExpectFrameWithoutQosOnTheNonQosTid(bool full_offload) {
    Up(full_offload);
    Authorize();
    if (!full_offload) ASSERT_TRUE(fw().AddBa(peer_id_, 0, 8, 100));
    Settle();
    std::vector<uint8_t> plain = ApFrame(5, 0, 50);
    plain[0] = 0x08;  // data without QoS control
    plain.erase(plain.begin() + 24, plain.begin() + 26);
    const std::vector<firmware::HttRxFrame> frames = {
        {ApFrame(101, 0, 101), peer_id_}, {plain, peer_id_}, {ApFrame(100, 0, 100), peer_id_}};
    for (const auto& f : frames) EXPECT_TRUE(fw().HearData(f));
    Settle();
    std::map<uint8_t, std::vector<uint8_t>> marks_by_tid;
    for (const auto& r : dp_->Received()) marks_by_tid[r.tid].push_back(r.bytes.size() > 32 ? r.bytes[32] : 0);
    // Under full offload the simulated target hands frames up in the order it heard them.
    if (full_offload) std::sort(marks_by_tid[0].begin(), marks_by_tid[0].end());
    const std::map<uint8_t, std::vector<uint8_t>> want = {{0, {100, 101}}, {16, {50}}};
    EXPECT_EQ(marks_by_tid, want);
    EXPECT_EQ(Accounted(), baseline_);
  }

  uint16_t peer_id_ = 0;
  size_t baseline_ = 0;
  const air::Mac sta_ = {kStaMac[0], kStaMac[1], kStaMac[2], kStaMac[3], kStaMac[4], kStaMac[5]};
};

TEST_F(RxRoadTest, ASniffedFrameSentAgainIsDroppedByTheHost) { ExpectSniffedFramesSentAgainDropped(false); }

TEST_F(RxRoadTest, ASniffedFrameSentAgainIsDroppedByTheTargetUnderFullOffload) {
  ExpectSniffedFramesSentAgainDropped(true);
}

TEST_F(RxRoadTest, AGroupFrameOfTheOldKeySentAgainAfterARekeyIsDroppedByTheHost) {
  ExpectOldGroupKeyFrameSentAgainDropped(false);
}

TEST_F(RxRoadTest, UnderFullOffloadAGroupFrameOfTheOldKeySentAgainAfterARekeyIsDropped) {
  ExpectOldGroupKeyFrameSentAgainDropped(true);
}

TEST_F(RxRoadTest, FramesOfTheAccessPointReachThePlatformInOrderThroughReorder) {
  Up(false);
  Authorize();
  // Without an agreement every frame goes up as it comes.
  Hear(10, 0, 1);
  Hear(11, 0, 2);
  // Heard back to back in sequence, frames go up in one indication with several MPDUs.
  std::vector<firmware::HttRxFrame> run;
  for (uint8_t i = 0; i < 3; i++) run.push_back({ApFrame(12 + i, 0, 3 + i), peer_id_});
  EXPECT_EQ(fw().HearBurst(run), 3u);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // After a block-ack agreement of 8 from 100, frames arriving 101, 100, 103, 102 go up in sequence order; a
  // repeated 101 and a frame behind the window are dropped.
  ASSERT_TRUE(fw().AddBa(peer_id_, 5, 8, 100));
  Settle();
  EXPECT_EQ(ap_peer()->tids_rx_reorder[5].win_sz_mask, 7);
  dp_->ClearReceived();
  Hear(101, 5, 11);
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  Hear(100, 5, 10);
  Hear(103, 5, 13);
  Hear(101, 5, 99);
  Hear(102, 5, 12);
  Hear(90, 5, 98);
  // A frame past the window moves it: 104 is missing, 105..112 are held until the frame at 113 pushes 105 out.
  for (uint16_t s = 105; s <= 113; s++) Hear(s, 5, (uint8_t)(s - 100 + 10));
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{10, 11, 12, 13, 15}));
  for (const auto& r : dp_->Received()) EXPECT_EQ(r.tid, 5);
  // 106..113 wait in the host's window; every other buffer came back from the platform.
  EXPECT_EQ(Accounted(), baseline_ - 8);
  EXPECT_EQ(tal_rx_of(pdev())->outstanding, 0);
  // The agreement ends: the waiting frames go up in sequence, and frames go up one by one again.
  ASSERT_TRUE(fw().DelBa(peer_id_, 5));
  Hear(200, 5, 50);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23, 50}));
  EXPECT_EQ(Accounted(), baseline_);
  EXPECT_EQ(fw().rx_no_buffer(), 0u);
}

// The access point gives up on frames the station never got and sends a block-ack request: the target moves its
// window to the request's start and flushes what it held below (and in sequence behind it) to the host, which
// releases those frames in order; a request that does not move the window, or one on a TID without an agreement,
// flushes nothing.
TEST_F(RxRoadTest, ABlockAckRequestFlushesTheFramesHeldBelowItsStartToThePlatform) {
  Up(false);
  Authorize();
  ASSERT_TRUE(fw().AddBa(peer_id_, 0, 8, 100));
  Settle();
  EXPECT_FALSE(fw().HearBar(peer_id_, 3, 10));
  // 100 and 103 are lost; 101, 102 and 104 wait for them.
  for (uint16_t s : {101, 102, 104}) Hear(s, 0, (uint8_t)(s - 100));
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  EXPECT_FALSE(fw().HearBar(peer_id_, 0, 100));
  // The request gives up 100..102: 101 and 102 go up; 103 still holds 104.
  ASSERT_TRUE(fw().HearBar(peer_id_, 0, 103));
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2}));
  // Giving up 103 releases 104 behind it; 105 then goes up at once.
  ASSERT_TRUE(fw().HearBar(peer_id_, 0, 104));
  Hear(105, 0, 5);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 4, 5}));
  EXPECT_EQ(Accounted(), baseline_);
}

// A request that starts before the window changes nothing; one that starts past the whole window gives up every
// frame held, in sequence, and the window then starts at the request's sequence number.
TEST_F(RxRoadTest, ABlockAckRequestBehindTheWindowIsIgnoredAndOnePastItReleasesAllHeld) {
  Up(false);
  Authorize();
  ASSERT_TRUE(fw().AddBa(peer_id_, 0, 8, 100));
  Settle();
  for (uint16_t s : {102, 105, 107}) Hear(s, 0, (uint8_t)(s - 100));
  Settle();
  EXPECT_FALSE(fw().HearBar(peer_id_, 0, 90));
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  ASSERT_TRUE(fw().HearBar(peer_id_, 0, 300));
  Hear(300, 0, 0x30);
  Hear(301, 0, 0x31);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{2, 5, 7, 0x30, 0x31}));
  EXPECT_EQ(Accounted(), baseline_);
}

// Under host reorder the target checks packet numbers in sequence order as a release gives frames up, and names
// the ones that fail by their reorder slot: the host drops exactly those and delivers the others in order, whether
// a frame completing the window or a block-ack request makes the release.
TEST_F(RxRoadTest, FramesTheTargetFindsReplayedAreDroppedFromTheReleaseTheyAreIn) {
  UpProtectedWithAgreement();
  // 103 and 105 carry packet numbers already used (frames sniffed and sent again under new sequence numbers).
  const std::vector<std::pair<uint16_t, uint64_t>> held = {{101, 2}, {102, 3}, {103, 2}, {104, 4}, {105, 3}};
  for (const auto& [seq, pn] : held) Hear(seq, 0, (uint8_t)(seq - 100), pn);
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  Hear(100, 0, 0x10, 1);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0x10, 1, 2, 4}));
  // 107 is lost; 108 waits, 109 is a replay; the request gives them up.
  Hear(106, 0, 6, 5);
  Hear(108, 0, 8, 7);
  Hear(109, 0, 9, 6);
  Settle();
  ASSERT_TRUE(fw().HearBar(peer_id_, 0, 110));
  Hear(110, 0, 0x1A, 8);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0x10, 1, 2, 4, 6, 8, 0x1A}));
  EXPECT_EQ(fw().rx_replays(), 3u);
  EXPECT_TRUE(Logged("Tgt PN check failed - TID 0"));
  EXPECT_EQ(Accounted(), baseline_);
}

// Frames the target kept while the host slept reach the host at the wake without their packet numbers, so the
// target must judge what is sent again after them: a frame whose Michael MIC failed before the sleep, sent again
// after kept frames moved past its sequence counter, is a replay (never a second Michael failure, two of which
// would start the countermeasures), and so is a kept frame itself sent again.
TEST_F(RxRoadTest, FramesSentAgainAfterTheFramesKeptForTheWakeAreReplays) {
  const air::Bytes tk = UpUnderTkip(0x45);
  const firmware::HttRxFrame failing = HearGoodThenMichaelFailure(tk);
  Settle();
  EXPECT_EQ(michael_failures_.load(), 1);
  ASSERT_EQ(fw().DeliverKept({TkipFrame(3, 3, 13, tk), TkipFrame(4, 4, 14, tk)}), 2u);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 3, 4}));
  firmware::HttRxFrame replay = failing;
  replay.mpdu[22] = (uint8_t)(5 << 4);  // a new sequence number: not covered by the protection
  fw().HearData(replay);
  firmware::HttRxFrame kept_again = TkipFrame(4, 4, 14, tk);
  kept_again.mpdu[22] = (uint8_t)(6 << 4);
  fw().HearData(kept_again);
  EXPECT_TRUE(fw().HearData(TkipFrame(7, 7, 15, tk)));
  Settle();
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 3, 4, 7}));
  EXPECT_EQ(Accounted(), baseline_);
}

// When an agreement ends the target gives up what its window held, in sequence order and with their packet numbers
// checked as any release's, before it tells the host: a replay among them is named and dropped, and the frames it
// judged move its counter, so one of them sent again after the agreement is a replay for the target as well.
TEST_F(RxRoadTest, FramesHeldWhenAnAgreementEndsAreReleasedWithTheirPacketNumbersChecked) {
  UpProtectedWithAgreement();
  // 100 is lost; 103 carries a packet number already used.
  const std::vector<std::pair<uint16_t, uint64_t>> held = {{101, 2}, {102, 3}, {103, 2}, {104, 4}};
  for (const auto& [seq, pn] : held) Hear(seq, 0, (uint8_t)(seq - 100), pn);
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  ASSERT_TRUE(fw().DelBa(peer_id_, 0));
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_TRUE(Logged("Tgt PN check failed - TID 0"));
  // 104 sent again under a new sequence number, then a fresh frame.
  ASSERT_TRUE(HearFrame(105, 0, 5, 4));
  Hear(106, 0, 6, 5);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 4, 6}));
  EXPECT_EQ(fw().rx_replays(), 2u);
  EXPECT_EQ(Accounted(), baseline_);
}

// Under full reorder offload the target drops replays itself: a flood of them, more than the host's ring holds,
// costs the host no receive buffer, and a fresh frame afterwards still finds one.
TEST_F(RxRoadTest, AFloodOfReplaysUnderFullOffloadLeavesTheRingWhole) {
  Up(true);
  Authorize();
  InstallPairwiseKey();
  Hear(1, 0, 1, 5);
  Settle();
  const size_t flood = pdev()->htt_pdev->rx_ring.size_mask + 2;
  std::vector<firmware::HttRxFrame> replays;
  for (size_t i = 0; i < flood; i++) {
    firmware::HttRxFrame f;
    const std::vector<uint8_t> plain = ApFrame((uint16_t)(2 + i), 0, 0x77);
    f.mpdu = air::CcmpEncrypt(kTk, plain.data(), plain.size(), 5, 0);
    f.peer_id = peer_id_;
    replays.push_back(std::move(f));
  }
  EXPECT_EQ(fw().HearBurst(replays), 0u);
  Settle();
  EXPECT_EQ(fw().rx_replays(), flood);
  Hear(3000, 0, 2, 6);
  Settle();
  EXPECT_EQ(fw().rx_no_buffer(), 0u);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(Accounted(), baseline_);
}

// Out-of-order frames heard back to back go up several per indication, as a target sends what it held back; the
// host still delivers them in sequence, each once, with a repeat and a frame behind the window dropped. A window
// of 8 makes the runs end before two MPDUs of one indication would share a slot of the host's array.
TEST_F(RxRoadTest, OutOfOrderFramesHeardTogetherGoUpInSequence) {
  Up(false);
  Authorize();
  ASSERT_TRUE(fw().AddBa(peer_id_, 2, 8, 100));
  Settle();
  std::vector<firmware::HttRxFrame> burst;
  for (uint16_t i = 0; i < 40; i++) {
    const uint16_t seq = (uint16_t)(100 + (i ^ 1));  // 101, 100, 103, 102, ...
    burst.push_back({ApFrame(seq, 2, (uint8_t)(seq - 100)), peer_id_});
    if (i == 9) burst.push_back({ApFrame(109, 2, 0xEE), peer_id_});  // 109 again, still held
    if (i == 20) burst.push_back({ApFrame(95, 2, 0xEF), peer_id_});  // behind the window
  }
  const uint64_t indicated = fw().rx_indicated();
  EXPECT_EQ(fw().HearBurst(burst), 42u);
  Settle();
  EXPECT_EQ(fw().rx_indicated() - indicated, 42u);
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; i < 40; i++) expected.push_back(i);
  EXPECT_EQ(Marks(), expected);
  EXPECT_EQ(Accounted(), baseline_);
  EXPECT_EQ(tal_rx_of(pdev())->outstanding, 0);
}

// Groups of two TIDs heard interleaved across the sequence numbers' wrap, with windows of 64 (releases of the
// whole array), a gap, and a frame far past the window that pushes out what waits behind the gap: each TID's frames
// go up in sequence, each once.
TEST_F(RxRoadTest, InterleavedGroupsAcrossTheSequenceWrapGoUpInSequencePerTid) {
  Up(false);
  Authorize();
  ASSERT_TRUE(fw().AddBa(peer_id_, 1, 64, 4060));
  ASSERT_TRUE(fw().AddBa(peer_id_, 2, 64, 4090));
  Settle();
  std::vector<firmware::HttRxFrame> burst;
  auto seq_of = [](uint16_t base, unsigned k) { return (uint16_t)((base + k) & 0xFFF); };
  for (unsigned i = 0; i < 100; i++) {
    burst.push_back({ApFrame(seq_of(4060, i ^ 1), 1, (uint8_t)(i ^ 1)), peer_id_});
    if (i % 4 == 0) burst.push_back({ApFrame(seq_of(4090, 24 - i / 4), 2, (uint8_t)(100 + 24 - i / 4)), peer_id_});
  }
  // 100 is lost: 101..110 wait behind it until a frame 70 past them moves the window.
  for (unsigned i = 101; i <= 110; i++) burst.push_back({ApFrame(seq_of(4060, i), 1, (uint8_t)i), peer_id_});
  burst.push_back({ApFrame(seq_of(4060, 180), 1, 180), peer_id_});
  EXPECT_EQ(fw().HearBurst(burst), burst.size());
  Settle();
  std::vector<uint8_t> tid1, tid2;
  for (const auto& r : dp_->Received()) (r.tid == 1 ? tid1 : tid2).push_back(r.bytes[32]);
  std::vector<uint8_t> want1, want2;
  for (uint8_t i = 0; i <= 110; i++) {
    if (i != 100) want1.push_back(i);
  }
  for (uint8_t i = 100; i <= 124; i++) want2.push_back(i);
  EXPECT_EQ(tid1, want1);
  EXPECT_EQ(tid2, want2);
  EXPECT_EQ(Accounted(), baseline_ - 1);  // 180 waits in the host's window
  EXPECT_EQ(tal_rx_of(pdev())->outstanding, 0);
}

TEST_F(RxRoadTest, AFrameWithoutQosGoesUpOnTheNonQosTidBesideABlockAckAgreementOfTheHost) {
  ExpectFrameWithoutQosOnTheNonQosTid(false);
}

TEST_F(RxRoadTest, AFrameWithoutQosGoesUpOnTheNonQosTidUnderFullOffload) { ExpectFrameWithoutQosOnTheNonQosTid(true); }

// The access point's peer is deleted while frames wait in its window and further groups are on their way, before
// and after the target unmaps it: every buffer comes back to the ring, and only what came before the delete goes up.
TEST_F(RxRoadTest, APeerDeletedWithGroupsInFlightLeaksNothing) {
  Up(false);
  Authorize();
  ASSERT_TRUE(fw().AddBa(peer_id_, 4, 16, 100));
  Settle();
  std::vector<firmware::HttRxFrame> held, late;
  for (uint16_t s = 101; s <= 105; s++) held.push_back({ApFrame(s, 4, (uint8_t)s), peer_id_});
  for (uint16_t s = 106; s <= 110; s++) late.push_back({ApFrame(s ^ 1, 4, (uint8_t)(s ^ 1)), peer_id_});
  late.push_back({ApFrame(100, 4, 100), peer_id_});
  EXPECT_EQ(fw().HearBurst(held), held.size());
  Settle();
  EXPECT_TRUE(dp_->Received().empty());
  EXPECT_EQ(fw().HearBurst(late), late.size());  // still on its way when the port goes
  dp_->DeletePort(0);
  EXPECT_EQ(fw().HearBurst(late), late.size());  // after the delete was asked for
  Settle();
  EXPECT_EQ(fw().HearBurst(late), late.size());  // after the unmap
  Settle();
  // At most the group heard before the delete went up (100..109 in sequence, 111 waiting for 110), each once:
  // whether the host took it before the port went is a race.
  std::vector<uint8_t> marks, want;
  for (const auto& r : dp_->Received()) marks.push_back(r.bytes[32]);
  for (uint8_t m = 100; m <= 109; m++) want.push_back(m);
  ASSERT_LE(marks.size(), want.size());
  EXPECT_TRUE(std::equal(marks.begin(), marks.end(), want.begin())) << marks.size();
  EXPECT_EQ(Accounted(), baseline_);
}

TEST_F(RxRoadTest, ReplaysAreDroppedAndEapolPassesOnlyBeforeThePairwiseKey) {
  Up(false);
  // Association done, the port not yet authorized: EAPOL passes the exemption entry, anything else does not.
  const ol_txrx_privacy_filter eapol = {0x888E, 1, 2};
  ol_txrx_set_privacy_filters(vdev(), &eapol, 1);
  ol_txrx_peer_state_update(ap_peer(), OL_TXRX_PEER_STATE_CONN);
  Hear(1, 0, 1, 0, 0x888E);
  Hear(2, 0, 2, 0, 0x0800);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1}));
  // The pairwise key (the target announces CCMP for the peer); the port drops unencrypted frames from now on.
  InstallPairwiseKey();
  ol_txrx_peer_keyinstalled_state_update(ap_peer(), 1);
  ol_txrx_set_drop_unenc(vdev(), 1);
  Authorize();
  dp_->ClearReceived();
  Hear(3, 0, 3, 0, 0x888E);  // unencrypted EAPOL after the key
  Hear(4, 0, 4, 0x100);      // protected, first PN
  Hear(5, 0, 5, 0x101);
  Hear(6, 0, 6, 0x101);      // replayed PN
  Hear(7, 0, 7, 0x0FF);      // older PN
  Hear(8, 0, 8, 0x102);
  // A frame whose MIC fails never reaches the host, not even to move its packet number on.
  EXPECT_FALSE(HearFrame(9, 0, 9, 0x500, 0x0800, true));
  Hear(10, 0, 10, 0x103);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{4, 5, 8, 10}));
  EXPECT_TRUE(Logged("PN check failed - TID 0"));
  EXPECT_EQ(fw().rx_decrypt_failed(), 1u);
  EXPECT_EQ(Accounted(), baseline_);
}

TEST_F(RxRoadTest, UnderFullReorderOffloadFramesComeInOrderByBusAddress) {
  Up(true);
  Authorize();
  for (uint8_t i = 0; i < 40; i++) Hear(i, 3, i);
  Settle();
  auto marks = Marks();
  ASSERT_EQ(marks.size(), 40u);
  for (uint8_t i = 0; i < 40; i++) EXPECT_EQ(marks[i], i);
  EXPECT_EQ(Accounted(), baseline_);
  // Heard back to back, 100 frames go up in two in-order indications.
  std::vector<firmware::HttRxFrame> burst(100);
  for (uint8_t i = 0; i < 100; i++) burst[i] = {ApFrame(40 + i, 3, (uint8_t)(40 + i)), peer_id_};
  dp_->ClearReceived();
  EXPECT_EQ(fw().HearBurst(burst), 100u);
  Settle();
  marks = Marks();
  ASSERT_EQ(marks.size(), 100u);
  for (uint8_t i = 0; i < 100; i++) EXPECT_EQ(marks[i], 40 + i);
  EXPECT_EQ(Accounted(), baseline_);
}

// Bursts of 256 frames (four in-order indications each) while the platform's returns lag behind, as a busy return
// thread's would: past 704 frames held or queued the rest go back to the ring, counted, and nothing is lost or
// indicated twice once the returns catch up.
TEST_F(RxRoadTest, BurstsPastThePendingLimitAreCountedAndTheirBuffersReturned) {
  Up(true);
  Authorize();
  dp_->HoldReceived(true);
  std::vector<firmware::HttRxFrame> burst(256);
  uint16_t seq = 0;
  auto hear = [&] {
    for (auto& f : burst) f = {ApFrame(seq, 0, (uint8_t)seq), peer_id_}, seq = (uint16_t)((seq + 1) & 0xFFF);
    ASSERT_EQ(fw().HearBurst(burst), 256u);
    Settle();
  };
  hear();
  hear();
  EXPECT_EQ(dp_->received(), 512u);
  EXPECT_EQ(tal_rx_of(pdev())->overload_drops, 0);
  hear();
  const uint64_t received = dp_->received();
  EXPECT_GT(received, 512u);
  EXPECT_LT(received, 768u);
  EXPECT_EQ((uint64_t)tal_rx_of(pdev())->overload_drops, 768u - received);
  dp_->HoldReceived(false);
  dp_->ReturnHeld();
  Settle();
  EXPECT_EQ(tal_rx_of(pdev())->outstanding, 0);
  EXPECT_EQ(Accounted(), baseline_);
  EXPECT_EQ(dp_->rx_metadata_in_use(), 0u);
  // The marks went up in order, each once.
  auto marks = Marks();
  ASSERT_EQ(marks.size(), received);
  for (size_t i = 0; i < marks.size(); i++) EXPECT_EQ(marks[i], (uint8_t)i) << i;
  // With the returns keeping up, a whole burst goes up again.
  hear();
  EXPECT_EQ(dp_->received(), received + 256);
  EXPECT_EQ(Accounted(), baseline_);
}

struct StopThread {
  static VOID Run(PVOID context) {
    auto* dp = (host::DataPathPlatform*)context;
    dp->Stop();
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

// The platform still holds frames when the data path is stopped and gives them back while the stop waits: their
// buffers and metadata come back, and after a restart the ring has every buffer again.
TEST_F(RxRoadTest, FramesThePlatformReturnsDuringAStopAreTakenBack) {
  Up(true);
  Authorize();
  dp_->HoldReceived(true);
  std::vector<firmware::HttRxFrame> burst(16);
  for (uint8_t i = 0; i < 16; i++) burst[i] = {ApFrame(i, 0, i), peer_id_};
  ASSERT_EQ(fw().HearBurst(burst), 16u);
  Settle();
  ASSERT_EQ(dp_->received(), 16u);
  ASSERT_EQ(dp_->rx_metadata_in_use(), 16u);
  HANDLE stop = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&stop, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StopThread::Run, dp_.get()),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(stop, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(stop);
  // The stop goes as far as it can without the frames (past the interrupts' quiet time).
  kernel::AdvanceMs(100);
  kernel::Settle();
  dp_->HoldReceived(false);
  EXPECT_GT(dp_->ReturnHeld(), 0u);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(dp_->rx_metadata_in_use(), 0u);
  ASSERT_EQ(dp_->Start(&descriptors_), NDIS_STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(Accounted(), baseline_);
  EXPECT_FALSE(Logged("not returned by the platform"));
}

// Frames the target delivers itself (kept while the host slept) and frames it hears meanwhile on another thread
// take buffers from one ring, which the host empties in the order the messages come: each must reach the platform
// whole, none read from a buffer filled for another message.
struct KeptThread {
  std::vector<firmware::HttRxFrame> frames;
  firmware::HttFirmware* fw = nullptr;
  size_t delivered = 0;
  static VOID Run(PVOID context) {
    auto* self = (KeptThread*)context;
    for (const firmware::HttRxFrame& f : self->frames) self->delivered += self->fw->DeliverKept({f});
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
};

TEST_F(RxRoadTest, FramesTheTargetDeliversItselfAndFramesHeardMeanwhileEachReachThePlatformWhole) {
  Up(false);
  Authorize();
  constexpr uint8_t kEach = 100;
  KeptThread kept;
  kept.fw = &fw();
  for (uint8_t i = 0; i < kEach; i++) kept.frames.push_back({ApFrame(i, 1, (uint8_t)(kEach + i)), peer_id_, 0});
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, KeptThread::Run, &kept),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  for (uint8_t i = 0; i < kEach; i++) Hear(i, 0, i);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  Settle();
  EXPECT_EQ(kept.delivered, kEach);
  EXPECT_EQ(fw().rx_no_buffer(), 0u);
  std::vector<uint8_t> marks = Marks();
  std::sort(marks.begin(), marks.end());
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; i < 2 * kEach; i++) expected.push_back(i);
  EXPECT_EQ(marks, expected);
  EXPECT_EQ(Accounted(), baseline_);
}

// An access point on the air: its frames, protected with the pairwise key the host installed, are heard by the
// firmware's radio under the access point's peer, decrypted and indicated in order; a group frame goes up as well,
// and a long frame the access point fragments is joined again.
TEST_F(RxRoadTest, FramesSentByAnAccessPointOnTheAirReachThePlatformDecrypted) {
  Up(false);
  Authorize();
  InstallPairwiseKey();
  auto ap = ApOnTheAir(kTk);
  ApSends(*ap, {1, 2, 3});
  ApSends(*ap, {4}, &air::kBroadcast);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(fw().rx_indicated(), 4u);
  EXPECT_EQ(fw().rx_decrypt_failed(), 0u);
  EXPECT_EQ(Accounted(), baseline_);
  ExpectLongFrameJoined(*ap, sta_, 5);
}

// The target leaves a fragment's descriptor without the MSDU flags (a fragment is no decapsulated MSDU): the host's
// fragment indication takes its one buffer, and the whole frame written behind it in the ring goes up as well.
TEST_F(RxRoadTest, AFragmentTakesOnlyItsOwnBufferFromTheRing) {
  Up(false);
  Authorize();
  InstallPairwiseKey();
  auto ap = ApOnTheAir(kTk);
  air::Bytes payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(0x40 + i);
  ap->SetFragmentationThreshold(128);
  ap->SendData(sta_, 0x0800, payload);
  ApSends(*ap, {7});  // under the threshold: whole
  auto got = dp_->Received();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].bytes.size(), 24u + 8 + payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[0].bytes.begin() + 32));
  ASSERT_EQ(got[1].bytes.size(), 24u + 8 + 40);
  EXPECT_EQ(got[1].bytes[32], 7);
  EXPECT_EQ(fw().rx_no_buffer(), 0u);
  EXPECT_EQ(Accounted(), baseline_);
}

// TKIP: frames of an access point on the air under the pairwise TKIP key the host installed are decrypted by the
// firmware and reach the platform; the sequence counter is their packet number (a replay is dropped by the host),
// a frame with a flipped bit fails its ICV and is dropped by the hardware, and one whose Michael MIC fails goes
// up marked, is not delivered and is reported as a Michael failure.
TEST_F(RxRoadTest, TkipFramesFromAnAccessPointOnTheAirReachThePlatformDecrypted) {
  const air::Bytes tk = UpUnderTkip(0x31);
  const uint8_t pn[16] = {};
  ASSERT_FALSE(HasFatalFailure());

  auto ap = ApOnTheAir(tk);
  ApSends(*ap, {1, 2, 3});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(fw().rx_decrypt_failed(), 0u);
  ExpectLongFrameJoined(*ap, sta_, 9);  // the Michael MIC, over the whole frame, checked once joined
  // 8 + 292 + 8 bytes: the last fragment holds 2 bytes, a piece of the MIC alone, shorter than a CCMP trailer.
  ExpectLongFrameJoined(*ap, sta_, 10, 292);
  EXPECT_EQ(michael_failures_.load(), 0);
  // A joined frame whose Michael MIC fails is dropped and counts as a Michael failure like a whole frame's.
  uint8_t wrong_michael[8];
  std::memcpy(wrong_michael, tk.data() + 16, 8);
  wrong_michael[0] ^= 1;
  ASSERT_TRUE(fw().SecInd(peer_id_, 4, true, wrong_michael, pn));
  dp_->ClearReceived();
  air::Bytes long_payload(300, 0x5C);
  ap->SetFragmentationThreshold(128);
  ap->SendData(sta_, 0x0800, long_payload);
  kernel::AdvanceMs(20);
  Settle();
  ap->SetFragmentationThreshold(0);
  EXPECT_TRUE(dp_->Received().empty());
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_EQ(Accounted(), baseline_);
  ASSERT_TRUE(fw().SecInd(peer_id_, 4, true, tk.data() + 16, pn));
  michael_failures_ = 0;
  dp_->ClearReceived();

  // Frames heard by the firmware directly, on TID 0 after the access point's three (sequence counters 1..3).
  EXPECT_TRUE(fw().HearData(TkipFrame(100, 4, 0x10005, tk)));   // the counter may jump across its 16-bit boundary
  EXPECT_TRUE(fw().HearData(TkipFrame(101, 5, 0x10004, tk)));   // behind the last counter: a replay
  firmware::HttRxFrame flipped = TkipFrame(102, 6, 0x10006, tk);
  flipped.mpdu[40] ^= 0x10;
  EXPECT_FALSE(fw().HearData(flipped));
  air::Bytes forged_key = tk;
  forged_key[16] ^= 1;
  EXPECT_TRUE(fw().HearData(TkipFrame(103, 7, 0x10007, forged_key)));
  EXPECT_TRUE(fw().HearData(TkipFrame(104, 8, 0x10008, tk)));
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{4, 8}));
  EXPECT_TRUE(Logged("PN check failed - TID 0"));
  EXPECT_EQ(fw().rx_decrypt_failed(), 1u);
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_EQ(Accounted(), baseline_);
}

// A fragmented frame whose Michael MIC fails once joined moves no sequence counter: each fragment passes the replay
// check alone, but the counter follows only frames that are delivered, so the next frame after the last accepted one
// still comes through (before, the failed fragments' counters turned it into a replay).
TEST_F(RxRoadTest, AJoinedFrameWhoseMichaelMicFailsLeavesTheSequenceCounterWhereItWas) {
  const air::Bytes tk = UpUnderTkip(0x57);
  ASSERT_FALSE(HasFatalFailure());
  auto ap = ApOnTheAir(tk);
  ApSends(*ap, {1, 2});  // sequence counters 1 and 2
  // The host checks joined frames with a Michael key that is not the access point's.
  uint8_t wrong_michael[8];
  std::memcpy(wrong_michael, tk.data() + 16, 8);
  wrong_michael[0] ^= 1;
  const uint8_t pn[16] = {};
  ASSERT_TRUE(fw().SecInd(peer_id_, 4, true, wrong_michael, pn));
  ApSends(*ap, {3});  // counter 3, whole: the target checked its Michael MIC
  ap->SetFragmentationThreshold(128);
  ap->SendData(sta_, 0x0800, air::Bytes(300, 0x5C));  // counters 4 to 7
  kernel::AdvanceMs(20);
  Settle();
  ap->SetFragmentationThreshold(0);
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_TRUE(fw().HearData(TkipFrame(200, 9, 5, tk)));
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 3, 9}));
  EXPECT_EQ(Accounted(), baseline_);
}

// A group under a block-ack agreement holding a frame whose Michael MIC fails and one with a replayed sequence
// counter: the sender counts both as received, so neither holds the window; the good frames go up in sequence, the
// failure is reported and the replay dropped.
TEST_F(RxRoadTest, AMichaelFailureOrReplayInsideAGroupDoesNotHoldTheWindow) {
  const air::Bytes tk = UpUnderTkip(0x2B);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fw().AddBa(peer_id_, 6, 8, 300));
  Settle();
  air::Bytes forged_key = tk;
  forged_key[17] ^= 4;
  struct Case {
    uint16_t seq;
    uint64_t tsc;
    bool forged;
  };
  std::vector<firmware::HttRxFrame> burst;
  // Heard 301, 300, 302 (Michael failure), 304, 303 (a replayed counter), 305.
  for (const Case& c : {Case{301, 11, false}, Case{300, 10, false}, Case{302, 12, true}, Case{304, 14, false},
                        Case{303, 11, false}, Case{305, 15, false}}) {
    burst.push_back(TkipFrame(c.seq, (uint8_t)c.seq, c.tsc, c.forged ? forged_key : tk, 6));
  }
  EXPECT_EQ(fw().HearBurst(burst), burst.size());
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{(uint8_t)300, (uint8_t)301, (uint8_t)304, (uint8_t)305}));
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_TRUE(Logged("PN check failed - TID 6"));
  EXPECT_EQ(Accounted(), baseline_);
}

// Across a TKIP group rekey both group keys are in use for a while: the access point sends under the old key until
// every station has the new one. A fragmented group frame of the old key is joined and its Michael MIC checked with
// the old key's Michael key, not the new one's: it reaches the platform and is no Michael failure (two of those in a
// minute would start the countermeasures).
TEST_F(RxRoadTest, AFragmentedGroupFrameOfTheOldTkipKeyIsJoinedWithItsOwnMichaelKeyAfterARekey) {
  UpUnderTkip(0x21);
  ASSERT_FALSE(HasFatalFailure());
  air::Bytes gtk1(32), gtk2(32);
  for (size_t i = 0; i < 32; i++) {
    gtk1[i] = (uint8_t)(3 * i + 1);
    gtk2[i] = (uint8_t)(5 * i + 2);
  }
  ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk1.data(), true, 1, true), 0u);
  Settle();
  ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk2.data(), true, 2, true), 0u);
  Settle();
  // The old key's frame, fragmented by its sender with the MSDU's Michael MIC behind it, each fragment protected.
  std::vector<uint8_t> frame = ApFrame(40, 0, 0x77);
  std::memset(&frame[4], 0xFF, 6);
  std::vector<uint8_t> msdu(frame.begin() + 26, frame.end());
  const air::Bytes mic = air::TkipMic(gtk1, frame.data(), frame.size());
  msdu.insert(msdu.end(), mic.begin(), mic.end());
  const size_t half = msdu.size() / 2;
  for (uint8_t no = 0; no < 2; no++) {
    std::vector<uint8_t> frag(frame.begin(), frame.begin() + 26);
    frag.insert(frag.end(), msdu.begin() + (no == 0 ? 0 : (ptrdiff_t)half),
                no == 0 ? msdu.begin() + (ptrdiff_t)half : msdu.end());
    if (no == 0) frag[1] |= 0x04;  // more fragments
    frag[22] = (uint8_t)((frag[22] & 0xF0) | no);
    firmware::HttRxFrame f;
    f.mpdu = air::TkipEncrypt(gtk1, frag.data(), frag.size(), 20 + no, 1);
    f.peer_id = peer_id_;
    EXPECT_TRUE(fw().HearData(f));
  }
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0x77}));
  EXPECT_EQ(michael_failures_.load(), 0);
  EXPECT_EQ(Accounted(), baseline_);
}

// Two group keys side by side after a rekey, each with packet numbers of its own: a frame whose fragments were
// protected under different keys is never joined, even with the numbers running on from one fragment to the next
// (an attacker mixes pieces of frames of the two keys); a frame whose fragments share one key still is.
TEST_F(RxRoadTest, FragmentsProtectedUnderTwoGroupKeysAreNotJoined) {
  Up(false);
  Authorize();
  const air::Bytes gtk1(16, 0x6B), gtk2(16, 0x3C);
  ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk1.data(), true, 1), 0u);
  Settle();
  ASSERT_EQ(dp_->InstallKey(0, kBssid, gtk2.data(), true, 2), 0u);
  Settle();
  // Frame `seq` in two fragments protected with packet numbers `pn` and `pn` + 1, under key 1 or 2 each.
  auto hear_fragments = [&](uint16_t seq, uint8_t mark, uint64_t pn, uint8_t first_key, uint8_t second_key) {
    std::vector<uint8_t> frame = ApFrame(seq, 0, mark);
    std::memset(&frame[4], 0xFF, 6);
    const size_t half = 26 + (frame.size() - 26) / 2;
    for (uint8_t no = 0; no < 2; no++) {
      std::vector<uint8_t> frag(frame.begin(), frame.begin() + 26);
      frag.insert(frag.end(), frame.begin() + (no == 0 ? 26 : (ptrdiff_t)half),
                  no == 0 ? frame.begin() + (ptrdiff_t)half : frame.end());
      if (no == 0) frag[1] |= 0x04;  // more fragments
      frag[22] = (uint8_t)((frag[22] & 0xF0) | no);
      const uint8_t key_id = no == 0 ? first_key : second_key;
      firmware::HttRxFrame f;
      f.mpdu = air::CcmpEncrypt(key_id == 1 ? gtk1 : gtk2, frag.data(), frag.size(), pn + no, key_id);
      f.peer_id = peer_id_;
      EXPECT_TRUE(fw().HearData(f));
    }
    Settle();
  };
  hear_fragments(50, 1, 30, 1, 2);
  hear_fragments(51, 2, 40, 2, 1);
  hear_fragments(52, 3, 50, 2, 2);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{3}));
  EXPECT_EQ(Accounted(), baseline_);
}

TEST_F(RxRoadTest, AReplayedMichaelFailureIsNotASecondFailureForTheHost) { ExpectReplayedMichaelFailureDropped(false); }

TEST_F(RxRoadTest, AReplayedMichaelFailureIsNotASecondFailureForTheTarget) { ExpectReplayedMichaelFailureDropped(true); }

// Under full reorder offload a TKIP frame whose Michael MIC fails carries the descriptor's MIC-error flag: the host
// drops it and reports the failure; the good frames around it go up.
TEST_F(RxRoadTest, UnderFullOffloadATkipMicFailureIsDroppedAndReported) {
  Up(true);
  Authorize();
  const air::Bytes tk = InstallTkipKey(0x17);
  air::Bytes forged_key = tk;
  forged_key[20] ^= 0x80;
  std::vector<firmware::HttRxFrame> burst;
  for (uint8_t i = 0; i < 3; i++) burst.push_back(TkipFrame(i, (uint8_t)(i + 1), 1 + i, i == 1 ? forged_key : tk));
  EXPECT_EQ(fw().HearBurst(burst), 3u);
  Settle();
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(michael_failures_.load(), 1);
  EXPECT_EQ(Accounted(), baseline_);
}

// A frame the target indicates while the data path's stop holds the receive engine's interrupts off stays on that
// engine, unserved. After the restart (the port deleted, the data path stopped and started, the port made again)
// only what the target indicates into the new receive ring is taken from it: the old indication named buffers of the
// ring the stop freed, and taken against the new ring it would pop a fresh, empty buffer and leave every later frame
// one buffer behind.
class RestartAfterAHeldIndicationTest : public RxRoadTest, public ::testing::WithParamInterface<bool> {
 protected:
  // After a stop: the port deleted, the data path started, the port made again, and frames 1, 2, 3 heard on TID 0.
  void RestartAndHearThreeFrames() {
    dp_->DeletePort(0);
    Settle();
    ASSERT_EQ(dp_->Start(&descriptors_), NDIS_STATUS_SUCCESS);
    ASSERT_NE(dp_->CreateStationPort(0, kBssid), nullptr);
    Settle();
    ASSERT_NE(ap_peer(), nullptr);
    peer_id_ = ap_peer()->peer_ids[0];
    Authorize();
    dp_->ClearReceived();
    for (uint8_t i = 1; i <= 3; i++) Hear(i, 0, i);
    Settle();
  }
};

TEST_P(RestartAfterAHeldIndicationTest, OnlyTheNewRingsFramesAreTaken) {
  Up(GetParam());
  Authorize();
  hif_sc* sc = pdev()->htt_pdev->htc_pdev->hif_dev->sc;
  std::atomic<bool> stopped{false};
  kernel::Thread stopper([&] {
    dp_->Stop();
    stopped = true;
  });
  kernel::Settle();  // the stop has held the interrupts off and waits for the platform's frames
  ASSERT_EQ(ReadAcquire(&sc->ce_interrupts_held_off), 1);
  Hear(0, 0, 0xA0);
  Settle();  // on the receive engine's ring, its interrupt held off
  kernel::AdvanceMs(5000);
  {
    kernel::ExternalWaitScope joining;
    stopper.join();
  }
  ASSERT_TRUE(stopped);
  RestartAndHearThreeFrames();
  EXPECT_EQ(Marks(), std::vector<uint8_t>({1, 2, 3}));
  // Every buffer of the new ring is back on it or in the pool.
  EXPECT_EQ(Accounted(), baseline_);
}

// A frame's indication that a pass took from the receive engine can wait in the transport's queue while another
// thread hands up completions (a control message's): that thread takes it next, at any moment. The stop frees the
// receive side only once it has been handed up, never while the thread may be inside HTT with it. Here the test
// thread stands for the one handing up.
TEST_P(RestartAfterAHeldIndicationTest, StopFreesTheReceiveSideOnlyOnceAQueuedIndicationIsHandedUp) {
  Up(GetParam());
  Authorize();
  hif_device* hif = pdev()->htt_pdev->htc_pdev->hif_dev;
  // Another thread is handing up: it holds the completion routine (taken when free, as that routine takes it).
  while (InterlockedCompareExchange(&hif->hif_thread_idle, 0, 1) != 1) kernel::Settle();
  Hear(0, 0, 0xA0);
  Settle();
  ASSERT_NE(hif->completion_pendingq_head, nullptr);  // the pass queued the indication and left
  std::atomic<bool> stopped{false};
  kernel::Thread stopper([&] {
    dp_->Stop();
    stopped = true;
  });
  kernel::Settle();
  kernel::AdvanceMs(5000);
  EXPECT_FALSE(stopped) << "the stop went on while the indication could still be handed up";
  InterlockedIncrement(&hif->hif_thread_idle);
  hif_completion_thread(hif);  // the other thread done, it hands up what was queued meanwhile
  kernel::AdvanceMs(5000);
  {
    kernel::ExternalWaitScope joining;
    stopper.join();
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(Marks(), std::vector<uint8_t>({0xA0}));
  RestartAndHearThreeFrames();
  EXPECT_EQ(Marks(), std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(Accounted(), baseline_);
}

INSTANTIATE_TEST_SUITE_P(Offload, RestartAfterAHeldIndicationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("FullReorder") : std::string("HostReorder");
                         });

}  // namespace
}  // namespace vk::test
