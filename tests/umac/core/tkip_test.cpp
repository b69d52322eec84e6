// TKIP and Michael: the Michael vectors, the MIC of the annex TKIP frame, split buffers, key mixing, round trips
// on chained buffers, the TSC and PN-gap rules, the management element and the MIC-failure window.
#include "tests/umac/core/cipher_fixture.h"
#include "umac/core/michael.h"
#include "umac/core/tkip.h"

using namespace cipher_test;

namespace {

// Checks TKIP at three levels: the Michael MIC against fixed vectors, the two key-mixing phases,
// and whole frames through tkip_encap, tkip_decap and tkip_demic. The frame tests share the Tkip
// fixture, whose two keys are bound to matching material so that Receive can open what Send
// produced. Clear instead builds frames that look already decrypted, for a receive key without the
// software-decrypt flag. Transmit and receive counters, statistics and the MIC-failure record
// carry over between calls within a test, so the order of the calls matters.
struct MichaelVector {
  const char* key;
  const char* msg;
  const char* mic;
};
const MichaelVector kMichael[] = {
    {"0000000000000000", "", "82925c1ca1d130b8"},
    {"82925c1ca1d130b8", "4d", "434721ca40639b3f"},
    {"434721ca40639b3f", "4d69", "e8f9becae97e5d29"},
    {"e8f9becae97e5d29", "4d6963", "90038fc6cf13c1db"},
    {"90038fc6cf13c1db", "4d696368", "d55e100510128986"},
    {"d55e100510128986", "4d69636861656c", "0a942b124ecaa546"},
};

TEST(Michael, MatchesTheAnnexChain) {
  std::vector<UCHAR> key = Hex(kMichael[0].key);
  for (const MichaelVector& v : kMichael) {
    // Each row's key is the MIC of the row before, so this checks that the table itself forms an
    // unbroken chain.
    EXPECT_EQ(ToHex(key), v.key);
    std::vector<UCHAR> msg = Hex(v.msg);
    UCHAR mic[8];
    michael_raw(key.data(), msg.data(), msg.size(), mic);
    EXPECT_EQ(ToHex(mic, 8), v.mic) << v.msg;
    key.assign(mic, mic + 8);  // each MIC keys the next line
  }
}

// 32 bytes: the 16-byte cipher key, then the Michael key for sending at offset 16 and the one for
// receiving at offset 24.
const char* kTkipTk = "1234567890123456789012345678901234567890123456789012345678901234";
const char* kMsdu =
    "aaaa03000000080045000054000040004001a555c0a80a02c0a80a0108003ab000000000cd4c05000000000008090a0b0c0d0e0f10111213"
    "1415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637";

// A no-DS data frame DA 02:03:04:05:06:08, SA 02:03:04:05:06:07 with the TKIP IV space and the annex MSDU.
std::vector<UCHAR> AnnexFrame() {
  std::vector<UCHAR> f = {0x08, 0x40, 0, 0, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x02, 0x03,
                          0x04, 0x05, 0x06, 0x07, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x00};
  f.insert(f.end(), 8, 0);  // extended IV
  return Concat(f, Hex(kMsdu));
}

TEST(Michael, TkipFrameMicMatchesAndSplitBuffersAgree) {
  std::vector<UCHAR> tk = Hex(kTkipTk);
  std::vector<UCHAR> frame = AnnexFrame();
  // The data starts after the 24-byte header and the 8 IV bytes. The IV is outside the MIC, which
  // is why AnnexFrame can leave it zero.
  ULONG off = 32, len = (ULONG)(frame.size() - 32);
  UCHAR mic[8];
  Frame whole(frame);
  ASSERT_EQ(michael_mic(nullptr, tk.data() + 16, whole.buf(), off, len, mic), STATUS_SUCCESS);
  EXPECT_EQ(ToHex(mic, 8), "6881a3f3d648d03c");
  // Buffers ending 1, 2 and 3 bytes past a word boundary of the data, and a one-byte middle buffer.
  for (std::vector<size_t> cuts : {std::vector<size_t>{off + 5}, {off + 6}, {off + 7}, {off + 9, off + 10, off + 13}}) {
    // Michael takes its data in 4-byte words, so a word may straddle buffers. In the last set the
    // word at data bytes 8 to 11 is spread over three: byte 8, byte 9 alone, then bytes 10 and 11.
    Frame split(frame, 0, 0, cuts);
    UCHAR m[8];
    ASSERT_EQ(michael_mic(nullptr, tk.data() + 16, split.buf(), off, len, m), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(m, 8), "6881a3f3d648d03c") << cuts.front() - off;
  }
  // A chain that ends before the data does.
  EXPECT_EQ(michael_mic(nullptr, tk.data() + 16, whole.buf(), off, len + 1, mic), (NTSTATUS)0x3FFFFFF3);
}

TEST(Michael, PriorityFollowsFrameKind) {
  std::vector<UCHAR> key(8, 0x5A);
  // The data is the last 4 bytes and everything before it is header, so this serves 24-byte
  // headers and the 26-byte QoS header alike.
  auto mic_of = [&](std::vector<UCHAR> f) {
    Frame fr(f);
    UCHAR m[8];
    EXPECT_EQ(michael_mic(nullptr, key.data(), fr.buf(), (ULONG)f.size() - 4, 4, m), STATUS_SUCCESS);
    return ToHex(m, 8);
  };
  // Computes the expected MIC without michael_mic: 12 address bytes, the priority, 3 zero bytes
  // and the 4 data bytes, 20 in all, go straight to michael_raw.
  auto with_priority = [&](const std::vector<UCHAR>& f, UCHAR prio) {
    // The Michael header written out by hand: DA = address 1, SA = address 2 (no DS bits).
    std::vector<UCHAR> msg(f.begin() + 4, f.begin() + 16);
    msg.push_back(prio);
    msg.insert(msg.end(), 3, 0);
    msg.insert(msg.end(), f.end() - 4, f.end());
    UCHAR m[8];
    michael_raw(key.data(), msg.data(), msg.size(), m);
    return ToHex(m, 8);
  };
  std::vector<UCHAR> action = Concat(DataHeader(0xD0, 0x40), Payload(4));
  std::vector<UCHAR> qos = Concat(Concat(DataHeader(0x88, 0x00), {0x06, 0x00}), Payload(4));
  std::vector<UCHAR> beacon = Concat(DataHeader(0x80, 0x00), Payload(4));
  // Without the protected bit (0x40) a management frame keeps priority 0; the action frame above
  // has the bit and gets 0xFF.
  std::vector<UCHAR> deauth_clear = Concat(DataHeader(0xC0, 0x00), Payload(4));
  EXPECT_EQ(mic_of(action), with_priority(action, 0xFF));
  EXPECT_EQ(mic_of(qos), with_priority(qos, 6));
  EXPECT_EQ(mic_of(beacon), with_priority(beacon, 0));
  EXPECT_EQ(mic_of(deauth_clear), with_priority(deauth_clear, 0));
}

TEST(TkipMixing, MatchesTheAnnexPerPacketKey) {
  std::vector<UCHAR> tk = Hex("000102030405060708090a0b0c0d0e0f");
  std::vector<UCHAR> ta = Hex("102233445566");
  USHORT ttak[5];
  UCHAR rc4key[16];
  tkip_mixing_phase1(ttak, tk.data(), ta.data(), 0);
  tkip_mixing_phase2(rc4key, tk.data(), ttak, 0);
  EXPECT_EQ(ToHex(rc4key, 16), "00200033ea8d2f60ca6d1374234a660b");
  // Phase 1 depends on the upper 32 bits of the counter, still 0 here, so the same ttak serves
  // this packet and only phase 2 runs again. The key starts with the IV bytes for counter 1: 0x00,
  // 0x20, 0x01.
  tkip_mixing_phase2(rc4key, tk.data(), ttak, 1);
  EXPECT_EQ(ToHex(rc4key, 16), "00200190ffdc314389a9d9d074fd20aa");
}

// Holds a sending and a receiving key for one peer. Both start with all cipher work done in
// software; tests that play a decrypting target overwrite rx.wk_flags.
struct Tkip : CipherWorld {
  ieee80211_key tx{}, rx{};
  void SetUp() override {
    CipherWorld::SetUp();
    std::vector<UCHAR> material = Hex(kTkipTk);
    Bind(&tx, &ieee80211_cipher_tkip, material, KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_ADD_MIC);
    // The receiver checks with the sender's transmit Michael key.
    std::memcpy(material.data() + 24, material.data() + 16, 8);
    Bind(&rx, &ieee80211_cipher_tkip, material, KEY_FLAG_RX | KEY_FLAG_SW_DECRYPT | KEY_FLAG_SW_CHECK_MIC);
    // A TSC equal to the receive counter is refused as a replay, so sending starts at 1 and not at
    // the 0 of a zeroed key.
    tx.wk_keytsc = 1;
  }
  void TearDown() override {
    Unbind(&tx);
    Unbind(&rx);
    CipherWorld::TearDown();
  }
  // The argument is the counter registered with the table in FailOnce, so each reported failure
  // adds one to it.
  static void OnMichaelFailure(void* arg, const UCHAR*, USHORT) { ++*(int*)arg; }
  ieee80211_misc_event_table misc{nullptr, nullptr, nullptr, OnMichaelFailure, nullptr};
  int michael_failures = 0;
  // What the target hands over after decrypting: header, IV, body, MIC and 4 bytes where the ICV was.
  std::vector<UCHAR> Clear(ULONGLONG tsc, const std::vector<UCHAR>& plain, bool corrupt_mic = false) {
    Frame f(plain);
    UCHAR mic[8];
    EXPECT_EQ(michael_mic(nullptr, ieee80211_key_txmic(&tx), f.buf(), 24, (ULONG)plain.size() - 24, mic),
              STATUS_SUCCESS);
    // One flipped bit spoils the MIC while the length and the IV stay valid, so the frame gets as
    // far as the MIC check.
    if (corrupt_mic) mic[0] ^= 1;
    std::vector<UCHAR> out(plain.begin(), plain.begin() + 24);
    // The low counter bytes go in as TSC1, a filler byte derived from it, then TSC0; 0x20 marks
    // the extended IV, and the four upper bytes follow. For TSC 1000 (0x3E8) the first three are
    // 0x03, 0x23, 0xE8.
    UCHAR iv[8] = {(UCHAR)(tsc >> 8), (UCHAR)(((tsc >> 8) | 0x20) & 0x7F), (UCHAR)tsc, 0x20,
                   (UCHAR)(tsc >> 16), (UCHAR)(tsc >> 24), (UCHAR)(tsc >> 32), (UCHAR)(tsc >> 40)};
    out.insert(out.end(), iv, iv + 8);
    out.insert(out.end(), plain.begin() + 24, plain.end());
    out.insert(out.end(), mic, mic + 8);
    out.insert(out.end(), 4, 0);
    return out;
  }
  // One MIC failure on a frame that is otherwise in order (next TSC, no gap).
  void FailOnce() {
    vap.iv_misc_evtable[1] = &misc;
    vap.iv_misc_arg[1] = &michael_failures;
    // Clear builds unencrypted frames, so software decryption has to be off. The MIC flag stays,
    // because without a gap nothing else would call for the check.
    rx.wk_flags = KEY_FLAG_RX | KEY_FLAG_SW_CHECK_MIC;
    ULONGLONG tsc = rx.wk_keyrsc[IEEE80211_NONQOS_TID] + 1;
    EXPECT_EQ(Receive(Clear(tsc, Concat(DataHeader(), Payload(30)), true)), 0);
    // A refused frame leaves the receive counter alone, so it is moved on by hand to give the next
    // call a new TSC.
    rx.wk_keyrsc[IEEE80211_NONQOS_TID] = tsc;
  }
  std::vector<UCHAR> Send(const std::vector<UCHAR>& plain, std::vector<size_t> cuts = {}) {
    Frame f(plain, 64, 64, cuts);
    EXPECT_EQ(tkip_encap(&tx, f.buf(), 1 << 6), 1);
    return f.Bytes();
  }
  // Decapsulation and MIC check as the receive path runs them; the frame's bytes afterwards in `out`.
  int Receive(const std::vector<UCHAR>& bytes, std::vector<size_t> cuts = {}, ULONG flags = 0,
              std::vector<UCHAR>* out = nullptr) {
    Frame f(bytes, 64, 64, cuts);
    ieee80211_rx_status rs{flags};
    // A 0 can come from either step, and tkip_demic is skipped when tkip_decap refuses. Tests
    // therefore read the statistics as well to tell the causes apart.
    int ok = tkip_decap(&rx, f.buf(), 24, &rs) && tkip_demic(&rx, f.buf(), 24, 0, &rs);
    if (out != nullptr) *out = f.Bytes();
    return ok;
  }
};

TEST_F(Tkip, RoundTripsOnChainedBuffersAcrossTheIv16Wrap) {
  tx.wk_keytsc = 0xFFFE;  // the third frame starts a new IV32 and needs a new phase-1 key
  for (int i = 0; i < 4; ++i) {
    std::vector<UCHAR> plain = Concat(DataHeader(), Payload(100 + i, (UCHAR)i));
    // Sender and receiver are cut at different places, so neither depends on the other's buffer
    // layout. On the first pass the cuts at 30 and 31 leave a buffer of a single byte.
    std::vector<size_t> cuts = {30, 31 + (size_t)i, 90};
    std::vector<UCHAR> sent = Send(plain, cuts);
    // The growth is 8 bytes of IV, 8 of MIC and 4 of ICV.
    EXPECT_EQ(sent.size(), plain.size() + 8 + 8 + 4);
    EXPECT_NE(std::vector<UCHAR>(sent.begin() + 32, sent.begin() + 60),
              std::vector<UCHAR>(plain.begin() + 24, plain.begin() + 52));
    std::vector<UCHAR> got;
    ASSERT_EQ(Receive(sent, {35, 60 - (size_t)i}, 0, &got), 1) << i;
    EXPECT_EQ(got, plain);
  }
  // The four frames used 0xFFFE to 0x10001: the sender holds the next value to use, the receiver
  // the last one accepted.
  EXPECT_EQ(tx.wk_keytsc, 0x10002u);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 0x10001u);
  EXPECT_EQ(vap.iv_crypto_stats.is_crypto_tkip, 4u);
}

TEST_F(Tkip, TscAndPnGapRules) {
  rx.wk_flags = KEY_FLAG_RX;  // the target decrypts; the host checks the MIC only when something calls for it
  std::vector<UCHAR> plain = Concat(DataHeader(), Payload(40));
  // From here 11 would be the next TSC in order, and 12 leaves a gap.
  rx.wk_keyrsc[IEEE80211_NONQOS_TID] = 10;
  EXPECT_EQ(Receive(Clear(10, plain)), 0) << "TSC equal to the counter";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_REPLAYS), 1u);
  // The gap alone makes the host check the MIC. A mismatch drops the frame but is not counted as a
  // MIC failure until the target reports an error too, as in the next call.
  EXPECT_EQ(Receive(Clear(12, plain, true)), 0) << "gap, wrong MIC, no target MIC error";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_MIC), 0u);
  EXPECT_EQ(Receive(Clear(12, plain, true), {}, IEEE80211_RX_MIC_ERROR), 0) << "gap with a target MIC error";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_MIC), 1u);
  EXPECT_EQ(peer.ni_stats.ns_rx_tkipmic, 1u);
  // None of the refused frames moved the counter, so TSC 12 can still be accepted below once its
  // MIC is right.
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 10u);
  std::vector<UCHAR> got;
  EXPECT_EQ(Receive(Clear(12, plain), {}, 0, &got), 1) << "gap with a correct MIC";
  EXPECT_EQ(got, plain);
  EXPECT_EQ(rx.wk_keyrsc[IEEE80211_NONQOS_TID], 12u);
  EXPECT_EQ(Receive(Clear(12, plain)), 0) << "the same TSC again";
  EXPECT_EQ(Receive(Clear(13, plain, true)), 1) << "no gap and nothing asks for a software check";
}

TEST_F(Tkip, MicFailureWindowCountsCountermeasureEvents) {
  vk::kernel::AdvanceMs(100000);
  FailOnce();
  vk::kernel::AdvanceMs(59000);
  FailOnce();
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_COUNTERMEASURES), 1u);
  EXPECT_EQ(vap.iv_mic_failures[0].count, 2);
  // The stored time stays at the second failure while the third only raises the count.
  ULONG second = vap.iv_mic_failures[0].time;
  vk::kernel::AdvanceMs(30000);
  FailOnce();  // third inside the window: only the count moves
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_COUNTERMEASURES), 1u);
  EXPECT_EQ(vap.iv_mic_failures[0].count, 3);
  EXPECT_EQ(vap.iv_mic_failures[0].time, second);
  // This is 61 s after the third failure and 91 s after the stored time of the second, so the
  // window has passed by either measure.
  vk::kernel::AdvanceMs(61000);
  FailOnce();
  EXPECT_EQ(vap.iv_mic_failures[0].count, 1);
  vk::kernel::AdvanceMs(61000);
  FailOnce();
  EXPECT_EQ(vap.iv_mic_failures[0].count, 1) << "61 s apart restarts the count";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_MIC), 5u);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_COUNTERMEASURES), 1u);
  // The event handler hears of every failure, whatever the window makes of it.
  EXPECT_EQ(michael_failures, 5);
}

TEST_F(Tkip, FirstFailureInTheFirstMinuteOpensTheWindow) {
  // The failures fall at 30 s and 75 s, the first within the clock's first minute. The pair must
  // still give exactly one countermeasures event.
  vk::kernel::AdvanceMs(30000);
  FailOnce();
  vk::kernel::AdvanceMs(45000);
  FailOnce();
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_COUNTERMEASURES), 1u);
}

TEST_F(Tkip, CountermeasuresDropBothWays) {
  // Sent before the flag is set, because tkip_encap refuses once countermeasures are on.
  std::vector<UCHAR> f = Send(Concat(DataHeader(), Payload(40)));
  vap.iv_flags |= IEEE80211_F_COUNTERM;
  Frame out(Concat(DataHeader(), Payload(40)));
  ULONGLONG tsc = tx.wk_keytsc;
  EXPECT_EQ(tkip_encap(&tx, out.buf(), 0), 0);
  // A refused send must not use up a TSC.
  EXPECT_EQ(tx.wk_keytsc, tsc);
  EXPECT_EQ(Receive(f), 0);
  EXPECT_EQ(vap.iv_crypto_stats.is_crypto_tkipcm, 2u);
}

TEST_F(Tkip, RobustManagementFrameCarriesTheElementAndItIsChecked) {
  std::vector<UCHAR> action = Concat(DataHeader(0xD0, 0x48), Payload(12));
  std::vector<UCHAR> sent = Send(action);
  // Besides the IV, MIC and ICV, a robust management frame carries a 14-byte element between its
  // body and the MIC.
  ASSERT_EQ(sent.size(), action.size() + 8 + 14 + 8 + 4);
  EXPECT_EQ(sent[1], 0x40) << "retry cleared, protected set";
  EXPECT_EQ(sent[22], 0);
  std::vector<UCHAR> got;
  ASSERT_EQ(Receive(sent, {}, 0, &got), 1);
  std::vector<UCHAR> expect = action;
  // The receiver strips what was added but does not bring back the retry bit or the sequence
  // number that the sender cleared.
  expect[1] = 0x40;
  expect[22] = expect[23] = 0;
  EXPECT_EQ(got, expect);

  // An element whose copy of address 3 is wrong counts a MIC failure although the MIC over it is right.
  rx.wk_flags = KEY_FLAG_RX;
  // Byte 1 is the length, 12: four fixed bytes, the two frame-control bytes and the copy of
  // address 3, wrongly filled with 1 to 6 here.
  std::vector<UCHAR> element = {0xDD, 0x0C, 0x00, 0x40, 0x96, 0x10, expect[0], expect[1], 1, 2, 3, 4, 5, 6};
  // With these flags the host checks the MIC only because TSC 1000 leaves a gap after the frame
  // received above; 2000 does the same below.
  EXPECT_EQ(Receive(Clear(1000, Concat(expect, element))), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_MIC), 1u);
  std::copy(expect.begin() + 16, expect.begin() + 22, element.begin() + 8);
  EXPECT_EQ(Receive(Clear(2000, Concat(expect, element))), 1);
}

TEST_F(Tkip, EncapsulationWithoutRoomIsRefusedWithTheCounterUntouched) {
  tx.wk_keytsc = 77;
  struct Case {
    // Spare bytes before and after the frame. A data frame needs 8 in front and 12 behind; a
    // robust management frame needs 14 more behind, 26 in all.
    ULONG head, tail;
    std::vector<UCHAR> frame;
    std::vector<size_t> cuts;
  } cases[] = {
      {7, 64, Concat(DataHeader(), Payload(20)), {}},                 // no room for the IV
      {64, 11, Concat(DataHeader(), Payload(20)), {}},                // MIC fits, ICV does not
      {64, 21, Concat(DataHeader(0xC0, 0x40), Payload(2)), {}},       // element and MIC fit, ICV does not
      {64, 64, Concat(DataHeader(0xC0, 0x40), Payload(20)), {30}},    // a chained robust management frame
  };
  for (Case& c : cases) {
    Frame f(c.frame, c.head, c.tail, c.cuts);
    // Room has to be checked before anything is written: a refused frame keeps its bytes and the
    // counter stays at 77.
    std::vector<UCHAR> before = f.Bytes();
    EXPECT_EQ(tkip_encap(&tx, f.buf(), 0), 0);
    EXPECT_EQ(f.Bytes(), before);
    EXPECT_EQ(tx.wk_keytsc, 77u);
  }
}

TEST_F(Tkip, ShortFramesAndMissingExtendedIvAreRefused) {
  std::vector<UCHAR> good = Send(Concat(DataHeader(), Payload(10)));
  // Header, IV and ICV make 36 bytes, so each length from 0 to 35 is too short, including those
  // that end inside the header.
  for (size_t len = 0; len < 24 + 8 + 4; ++len) EXPECT_EQ(Receive({good.begin(), good.begin() + len}), 0) << len;
  std::vector<UCHAR> noext = good;
  noext[24 + 3] &= ~0x20;
  EXPECT_EQ(Receive(noext), 0);
  // The 36 short frames above left this counter alone; only the missing extended-IV bit is counted
  // here.
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_FORMAT), 1u);
  std::vector<UCHAR> bad_icv = good;
  // Byte 40 lies in the encrypted payload, which runs from 32 to 41, so the flipped bit shows up
  // as an ICV mismatch after decryption.
  bad_icv[30 + 10] ^= 1;
  EXPECT_EQ(Receive(bad_icv), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_TKIP_DECRYPT), 1u);
  EXPECT_EQ(peer.ni_stats.ns_rx_tkipicv, 1u);
}

}  // namespace
