// CCMP: the annex vectors (data and management frames), AAD of four-address QoS frames, the packet-number
// rules on receive, software decryption failures, chained buffers and refusals that leave the counter alone.
#include "tests/umac/core/cipher_fixture.h"
#include "umac/core/ccmp.h"

using namespace cipher_test;

namespace {

const char* kTk = "c97c1f67ce371185514a8a19f2bdd52f";
const char* kPlain = "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050";
const char* kCipher =
    "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5f3d0a2fe9a3dbf2342a643e43246e80c3c04d0197845ce0b"
    "16f97623";
// The packet number travels low bytes first, split around a reserved byte and the key byte: after
// its 24-byte header kCipher carries 0ce7, 00, 20, 769703b5.
const ULONGLONG kPn = 0xb5039776e70cULL;

const char* kMgmtTk = "66ed21042f9f26d7115706e40414cf2e";
const char* kMgmtPlain = "c000000002000000010002000000000002000000000060000200";
// After the 24-byte header come the CCMP header 0100002000000000 for packet number 1, the 2-byte
// body and the 8-byte MIC.
const char* kMgmtCipher = "c0400000020000000100020000000000020000000000600001000020000000001d07cafd0409bb8bafef";

// Both keys hold the same temporal key but are separate objects, so the send counter in tx and the
// receive counters in rx move independently and a test can set either by hand.
struct Ccmp : CipherWorld {
  ieee80211_key tx{}, rx{};
  // The keys are unbound before the count is read, so an attachment left behind fails the test
  // that leaked it. Unbind also has to accept keys that were never bound, since the four-address
  // test does not call Keys.
  void TearDown() override {
    Unbind(&tx);
    Unbind(&rx);
    CipherWorld::TearDown();
    EXPECT_EQ(ccmp_attach_count(), 0);
  }
  void Keys(const char* tk = kTk) {
    Bind(&tx, &ieee80211_cipher_ccmp, Hex(tk), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT);
    Bind(&rx, &ieee80211_cipher_ccmp, Hex(tk), KEY_FLAG_RX | KEY_FLAG_SW_DECRYPT);
  }
  // A data frame from the peer protected with packet number pn.
  std::vector<UCHAR> Protected(ULONGLONG pn, size_t body = 40) {
    // Encapsulation increments the counter before using it, so it starts one below the wanted
    // number. Setting it here also lets a test repeat a number or go backwards with a correctly
    // encrypted frame.
    tx.wk_keytsc = pn - 1;
    Frame f(Concat(DataHeader(), Payload(body, (UCHAR)pn)));
    EXPECT_EQ(ccmp_encap(&tx, f.buf(), 0), 1);
    return f.Bytes();
  }
  // Works on a fresh copy because decapsulation changes the buffer in place, so the caller can
  // deliver the same bytes again as an exact duplicate. The fixed 24 fits three-address frames
  // without QoS control.
  int Receive(const std::vector<UCHAR>& bytes) {
    Frame f(bytes);
    ieee80211_rx_status rs{};
    return ccmp_decap(&rx, f.buf(), 24, &rs);
  }
};

TEST_F(Ccmp, DataFrameMatchesTheAnnexVectorBothWays) {
  Keys();
  tx.wk_keytsc = kPn - 1;
  Frame f(Hex(kPlain));
  ASSERT_EQ(ccmp_encap(&tx, f.buf(), 0), 1);
  EXPECT_EQ(ToHex(f.Bytes()), kCipher);
  EXPECT_EQ(tx.wk_keytsc, kPn);
  EXPECT_EQ(vap.iv_crypto_stats.is_crypto_ccmp, 1u);

  Frame r(Hex(kCipher));
  ieee80211_rx_status rs{};
  ASSERT_EQ(ccmp_decap(&rx, r.buf(), 24, &rs), 1);
  // Removing the 8-byte CCMP header and the 8-byte MIC takes the frame from 60 bytes back to 44.
  // The protected bit stays set, as kPlain already has it.
  EXPECT_EQ(ToHex(r.Bytes()), kPlain);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], kPn);
  EXPECT_EQ(rx.wk_last_pn, kPn);
}

TEST_F(Ccmp, ManagementFrameUsesTheManagementNonceBothWays) {
  Keys(kMgmtTk);
  std::vector<UCHAR> plain = Hex(kMgmtPlain);
  plain[1] |= IEEE80211_FC1_PROTECTED;  // the sender marks the frame protected before encapsulation
  Frame f(plain);
  ASSERT_EQ(ccmp_encap(&tx, f.buf(), 0), 1);
  EXPECT_EQ(ToHex(f.Bytes()), kMgmtCipher);

  Frame r(Hex(kMgmtCipher));
  ieee80211_rx_status rs{};
  ASSERT_EQ(ccmp_decap(&rx, r.buf(), 24, &rs), 1);
  EXPECT_EQ(r.Bytes(), plain);
}

TEST_F(Ccmp, FourAddressQosFrameBuildsThirtyByteAadAndTakesItsTid) {
  // Frame control 88 03 is QoS data with both To DS and From DS set, which adds a fourth address:
  // 24 + 6 + 2 = 32 header bytes.
  std::vector<UCHAR> wh = DataHeader(0x88, 0x03);
  std::vector<UCHAR> a4 = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  wh.insert(wh.end(), a4.begin(), a4.end());
  wh.push_back(0xF5);  // QoS control: TID 5 with the upper bits set
  wh.push_back(0x00);
  ASSERT_EQ(ieee80211_hdrsize(wh.data()), 32);
  aes_context aes;
  aes_set_key(&aes, Hex(kTk).data(), 128);
  UCHAR b0[16], aad[32], mic[16], s0[16];
  // The AAD is 2 bytes of frame control, 18 of addresses, 2 of sequence control, 6 of fourth
  // address and 2 of QoS control, 30 in all. The two-byte length in front fills aad exactly and
  // puts the fourth address at offset 24.
  EXPECT_EQ(ccmp_init_blocks(&aes, wh.data(), 1, 100, b0, aad, mic, s0, 0), 30);
  EXPECT_EQ(aad[1], 30);
  EXPECT_EQ(aad[2], 0x88);
  // The protected bit is set in the AAD (0x03 | 0x40) although the frame passed in has it clear.
  EXPECT_EQ(aad[3], 0x43);
  EXPECT_EQ(std::vector<UCHAR>(aad + 24, aad + 30), a4);
  // Just the TID of the QoS control enters the AAD and the nonce: 0xF5 becomes 5.
  EXPECT_EQ(aad[30], 5);
  EXPECT_EQ(aad[31], 0);
  EXPECT_EQ(b0[1], 5);
  EXPECT_EQ(ieee80211_crypto_tid(wh.data()), 5);
}

// Packet-number sequences on one key and TID. Each starts from a counter of 100, no candidate and a last
// accepted packet number of 100; `counter` and `candidate` are the state after the step.
struct PnStep {
  ULONGLONG pn;
  bool accepted;
  // A candidate of 0 means that none is pending.
  ULONGLONG counter, candidate;
};
struct PnCase {
  const char* name;
  std::vector<PnStep> steps;
};

// A big jump is delivered but does not move the counter: from 100, 1101 is held as the candidate
// until a later number such as 1150 confirms it. Ordinary traffic such as 120 drops the candidate,
// yet 1101 must still be refused afterwards, although it lies above the counter of 121.
TEST_F(Ccmp, ReceiveRulesNeverAcceptAPacketNumberTwice) {
  const PnCase cases[] = {
      {"equal to the counter", {{100, false, 100, 0}}},
      {"small step", {{133, true, 133, 0}}},
      {"step past 33 is MIC-checked", {{134, true, 134, 0}}},
      {"large jump becomes the candidate", {{1101, true, 100, 1101}}},
      {"confirmed candidate", {{1101, true, 100, 1101}, {1150, true, 1150, 0}}},
      {"candidate replaced", {{1101, true, 100, 1101}, {2200, true, 100, 2200}}},
      {"below the counter after a candidate", {{1101, true, 100, 1101}, {99, false, 100, 1101}}},
      {"copy of the candidate", {{1101, true, 100, 1101}, {1101, false, 100, 1101}}},
      {"copy of a replaced candidate", {{1101, true, 100, 1101}, {2200, true, 100, 2200}, {1101, false, 100, 2200}}},
      {"copy after the counter caught up",
       {{1101, true, 100, 1101}, {2200, true, 100, 2200}, {1000, true, 1000, 0}, {1101, false, 1000, 0}}},
      {"normal traffic below a candidate",
       {{1101, true, 100, 1101}, {120, true, 120, 0}, {121, true, 121, 0}, {1101, false, 121, 0}}},
  };
  Keys();
  for (const PnCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(vap.iv_rx_stats, 0, sizeof(vap.iv_rx_stats));
    vap.iv_rx_stats[IEEE80211_RXS_UNICAST][IEEE80211_RXS_DECRYPTED] = 1;  // not the vap's first frame
    std::memset(rx.wk_pn_candidate, 0, sizeof(rx.wk_pn_candidate));
    // Numbers remembered from one case would make the next refuse its first 1101, so this state is
    // cleared along with the candidate.
    std::memset(rx.wk_pn_unconfirmed, 0, sizeof(rx.wk_pn_unconfirmed));
    rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 100;
    rx.wk_last_pn = 100;
    ULONGLONG replays = 0;
    for (const PnStep& s : c.steps) {
      SCOPED_TRACE(s.pn);
      // Even the replayed frames carry a valid MIC, so a refusal here comes from the packet-number
      // rules.
      EXPECT_EQ(Receive(Protected(s.pn)), s.accepted ? 1 : 0);
      EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], s.counter);
      EXPECT_EQ(rx.wk_pn_candidate[IEEE80211_NONQOS_TID], s.candidate);
      if (!s.accepted) ++replays;
      EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_REPLAYS), replays);
    }
  }
}

TEST_F(Ccmp, LargeJumpIsMicCheckedOverTheTargetsPlaintext) {
  Keys();
  rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 100;
  rx.wk_last_pn = 100;
  // What the target hands over: the body decrypted, the MIC still in place.
  Frame decrypted(Protected(1101));
  ASSERT_EQ(ccmp_decrypt(&rx, 1101, decrypted.buf(), 24, 0), 1);
  std::vector<UCHAR> good = decrypted.Bytes();
  std::vector<UCHAR> bad = good;
  bad[24 + 8 + 5] ^= 0x01;
  // Cleared after the manual decryption above, so that ccmp_decap treats the body as already
  // decrypted.
  rx.wk_flags &= ~KEY_FLAG_SW_DECRYPT;
  vap.iv_rx_stats[IEEE80211_RXS_UNICAST][IEEE80211_RXS_DECRYPTED] = 1;
  // The damaged frame goes first: had it been recorded as the candidate, the good copy with the
  // same number would be refused as a duplicate.
  EXPECT_EQ(Receive(bad), 0);
  EXPECT_EQ(rx.wk_pn_candidate[IEEE80211_NONQOS_TID], 0u);
  EXPECT_EQ(Receive(good), 1);
  EXPECT_EQ(rx.wk_pn_candidate[IEEE80211_NONQOS_TID], 1101u);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 100u);
}

TEST_F(Ccmp, FirstFrameRuleHoldsOnlyUntilTheKeyHasAcceptedAFrame) {
  Keys();
  rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 500;
  std::vector<UCHAR> old = Protected(10);
  EXPECT_EQ(Receive(old), 1) << "the vap's very first frame is taken below the key's initial counter";
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 10u);
  // A vap reset zeroes the vap's counters but not the key: the same frame again is a replay.
  std::memset(vap.iv_rx_stats, 0, sizeof(vap.iv_rx_stats));
  // With the vap's counters at zero, the refusal has to rest on state kept in the key.
  EXPECT_EQ(Receive(old), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_REPLAYS), 1u);
}

TEST_F(Ccmp, MissingExtendedIvIsAFormatErrorBeforeAnyPacketNumberLogic) {
  Keys();
  std::vector<UCHAR> frame = Protected(5);
  // Byte 3 of the CCMP header holds the key id and the extended IV bit, 0x20.
  frame[24 + 3] &= ~0x20;
  EXPECT_EQ(Receive(frame), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_FORMAT), 1u);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_REPLAYS), 0u);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 0u);
}

TEST_F(Ccmp, SoftwareDecryptionMicFailureCountsOnceInItsBlockAndOnTheNode) {
  Keys();
  std::vector<UCHAR> frame = Protected(5);
  frame[24 + 8 + 3] ^= 0x80;
  EXPECT_EQ(Receive(frame), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_DECRYPT), 1u);
  EXPECT_EQ(Rx(IEEE80211_RXS_MULTICAST, IEEE80211_RXS_CCMP_DECRYPT), 0u);
  EXPECT_EQ(peer.ni_stats.ns_rx_ccmpmic, 1u);
  // The counter stays put when the MIC fails; otherwise a damaged frame with a high number would
  // block the genuine ones below it.
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 0u);

  // Here the frame itself is intact and the receive status reports the error, which must land in
  // the same two counters.
  ieee80211_rx_status rs{IEEE80211_RX_DECRYPT_ERROR};
  Frame f(Protected(6));
  EXPECT_EQ(ccmp_decap(&rx, f.buf(), 24, &rs), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_CCMP_DECRYPT), 2u);
  EXPECT_EQ(peer.ni_stats.ns_rx_ccmpmic, 2u);
}

TEST_F(Ccmp, ChainedFramesEncryptAndDecryptLikeSingleBuffers) {
  Keys();
  std::vector<UCHAR> plain = Concat(DataHeader(), Payload(77, 7));
  std::vector<UCHAR> single = Protected(7, 77);
  // Offsets into the frame, whose body starts at 24: 40 falls on an AES block boundary, 33, 34, 35
  // leaves one-byte buffers inside a block, and the last set mixes both kinds of split.
  for (std::vector<size_t> cuts : {std::vector<size_t>{40}, {33, 34, 35}, {32, 49, 50, 90}}) {
    SCOPED_TRACE(cuts.size());
    // Each round must use packet number 7 again to match the single-buffer frame.
    tx.wk_keytsc = 6;
    Frame chained(plain, 64, 64, cuts);
    ASSERT_EQ(ccmp_encap(&tx, chained.buf(), 0), 1);
    EXPECT_EQ(chained.Bytes(), single);

    std::vector<size_t> rx_cuts;
    // The CCMP header moves the body by 8 bytes, so the cuts move with it.
    for (size_t c : cuts) rx_cuts.push_back(c + 8);
    Frame r(single, 64, 64, rx_cuts);
    // The same packet number arrives in each round and would count as a replay without this reset.
    rx.wk_last_pn = 0;
    rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 0;
    ieee80211_rx_status rs{};
    ASSERT_EQ(ccmp_decap(&rx, r.buf(), 24, &rs), 1);
    EXPECT_EQ(r.Bytes(), plain);
  }
}

TEST_F(Ccmp, EncapsulationWithoutRoomFailsAndLeavesTheCounter) {
  Keys();
  tx.wk_keytsc = 41;
  // Seven bytes are one too few for the CCMP header in front, or for the MIC behind.
  for (auto [head, tail] : {std::pair<ULONG, ULONG>{7, 64}, {64, 7}}) {
    Frame f(Concat(DataHeader(), Payload(20)), head, tail);
    std::vector<UCHAR> before = f.Bytes();
    EXPECT_EQ(ccmp_encap(&tx, f.buf(), 0), 0);
    EXPECT_EQ(tx.wk_keytsc, 41u);
    EXPECT_EQ(f.Bytes(), before);
  }
}

TEST_F(Ccmp, ShortOrMalformedFramesAreRefusedWithoutReadingPastThem) {
  Keys();
  std::vector<UCHAR> good = Protected(3);
  // The smallest frame that can hold everything is 24 + 8 + 8 = 40 bytes with an empty body, so
  // each shorter length must be refused.
  for (size_t len = 0; len < 24 + 16; ++len) {
    std::vector<UCHAR> cut(good.begin(), good.begin() + len);
    EXPECT_EQ(Receive(cut), 0) << len;
  }
  Frame f(good);
  ieee80211_rx_status rs{};
  EXPECT_EQ(ccmp_decap(&rx, f.buf(), 16, &rs), 0) << "header length below the frame's own header";
  EXPECT_EQ(ccmp_decap(&rx, f.buf(), 4000, &rs), 0);
  EXPECT_EQ(f.Bytes(), good);
}

TEST_F(Ccmp, SetKeyWantsSixteenBytes) {
  Keys();
  rx.wk_keylen = 13;
  EXPECT_EQ(ccmp_setkey(&rx), 0);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Invalid key length 13, expecting 16."));
}

}  // namespace

namespace {

// The software paths keep every intermediate block and key on the stack: a round trip allocates nothing.
TEST_F(Ccmp, SoftwareRoundTripAllocatesNothingPerFrame) {
  Keys();
  std::vector<UCHAR> plain = Concat(DataHeader(), Payload(1500));
  // Read after Keys, so that allocations made while binding the keys do not count.
  uint64_t before = vk::kernel::GetPoolStats().allocations;
  for (ULONGLONG pn = 1; pn <= 4; ++pn) {
    Frame f(plain, 64, 64, {700});
    ASSERT_EQ(ccmp_encap(&tx, f.buf(), 0), 1);
    Frame r(f.Bytes(), 64, 64, {900});
    ieee80211_rx_status rs{};
    ASSERT_EQ(ccmp_decap(&rx, r.buf(), 24, &rs), 1);
    EXPECT_EQ(r.Bytes(), plain);
  }
  EXPECT_EQ(vk::kernel::GetPoolStats().allocations, before);
}

}  // namespace

namespace {

// A QoS frame (26-byte header) on a radio that pads headers: the CCMP header starts at 28, and the packet
// number is kept for the frame's TID.
TEST_F(Ccmp, PaddedQosHeaderAndPerTidCounter) {
  Keys();
  ic.ic_state_flags |= IEEE80211_RADIO_STATE_HDR_PAD;
  std::vector<UCHAR> wh = Concat(DataHeader(0x88, 0x01), {0x05, 0x00, 0xAA, 0xBB});  // TID 5, 2 pad bytes
  std::vector<UCHAR> plain = Concat(wh, Payload(50));
  tx.wk_keytsc = 8;
  Frame f(plain);
  // The key id sits in the top two bits of the last argument, so 1 << 6 selects key 1. It
  // reappears below as 0x60, key id 0x40 plus the extended IV bit 0x20.
  ASSERT_EQ(ccmp_encap(&tx, f.buf(), 1 << 6), 1);
  std::vector<UCHAR> sent = f.Bytes();
  ASSERT_EQ(sent.size(), plain.size() + 16);
  EXPECT_EQ(std::vector<UCHAR>(sent.begin(), sent.begin() + 28), wh);
  EXPECT_EQ(ToHex(sent.data() + 28, 8), "0900006000000000");
  Frame r(sent);
  ieee80211_rx_status rs{};
  // The header length passed in includes the padding, 26 + 2 = 28.
  ASSERT_EQ(ccmp_decap(&rx, r.buf(), 28, &rs), 1);
  EXPECT_EQ(r.Bytes(), plain);
  EXPECT_EQ(rx.wk_keyrsc[5], 9u);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 0u);
}

}  // namespace
