// The medium: who hears a frame and how loud, acknowledgements and retries, dozing, timing and the air's timers.
#include "sim/air/medium.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/sim/air/air_fixture.h"

namespace air_test {
namespace {

const Mac kA = {0x02, 0, 0, 0, 0, 0xA};
const Mac kB = {0x02, 0, 0, 0, 0, 0xB};

// The marker is the last byte of the frame, so a test can tell frames apart by mpdu.back(). With
// the 24-byte header the frame is 25 bytes long, a size the airtime test counts on.
Bytes DataTo(const Mac& to, const Mac& from, uint8_t marker = 0) {
  Bytes f = DataHeader(false, 0, to, from, to, 1, kFcToDs);
  f.push_back(marker);
  return f;
}

TEST(AirChannel, FrequenciesBandsAndDfs) {
  struct Case {
    uint8_t number;
    uint16_t mhz;
    bool dfs;
  } cases[] = {{1, 2412, false}, {13, 2472, false}, {14, 2484, false}, {36, 5180, false},
               {52, 5260, true}, {144, 5720, true}, {149, 5745, false}, {165, 5825, false}};
  // Each channel is converted to its frequency and back. Channel 14 lies off the 5 MHz grid (13 is
  // 2472, 14 is 2484 rather than 2477), and 52 and 144 are the two ends of the DFS range.
  for (const Case& c : cases) {
    Channel ch = Channel::Of(c.number);
    EXPECT_EQ(ch.FrequencyMhz(), c.mhz) << int(c.number);
    EXPECT_EQ(ch.IsDfs(), c.dfs) << int(c.number);
    EXPECT_TRUE(IsValidChannel(ch));
    ASSERT_TRUE(Channel::FromFrequency(c.mhz));
    EXPECT_EQ(Channel::FromFrequency(c.mhz)->number, c.number);
  }
  // 38 is the centre of a 40 MHz pair, not a channel of its own. Its frequency, 5000 + 5 * 38 =
  // 5190, must be turned down as well.
  EXPECT_FALSE(IsValidChannel(Channel::Of(38)));
  EXPECT_FALSE(IsValidChannel(Channel::Of(15)));
  EXPECT_FALSE(Channel::FromFrequency(5190));
}

TEST(AirFrames, DescriptionsNameTheFrameAndWhatMattersInIt) {
  const Mac ap = {0x02, 0, 0, 0, 0x0A, 0x01};
  Bytes beacon = MgmtHeader(kBeacon, kBroadcast, ap, ap, 1);
  // The fixed part of a beacon comes before its elements: 8 bytes of timestamp, 2 of interval and
  // 2 of capabilities. Without these 12 bytes the SSID would be read from the wrong place.
  beacon.resize(beacon.size() + 12, 0);
  AppendElement(&beacon, kEidSsid, {'n', 'e', 't'});
  Bytes auth = MgmtHeader(kAuth, kA, ap, ap, 2);
  Bytes ab = AuthBodyBytes({0, 2, 13});
  auth.insert(auth.end(), ab.begin(), ab.end());
  Bytes assoc = MgmtHeader(kAssocResp, kA, ap, ap, 3);
  // Three little-endian fields: capabilities 0x0001, status 0 and AID 0xC001. The top two bits of
  // the AID field are always set on the air, and the description has to strip them to show 1.
  for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x01, 0xC0}) assoc.push_back(b);
  Bytes deauth = MgmtHeader(kDeauth, kA, ap, ap, 4);
  AppendLe16(&deauth, 7);
  Bytes eapol = DataHeader(true, 0, kA, ap, ap, 5, kFcFromDs);
  Bytes llc = LlcSnap(kEthertypeEapol, {1, 2});
  eapol.insert(eapol.end(), llc.begin(), llc.end());
  Bytes secret = deauth;
  // The frame control field is little-endian, so its flags sit in the second byte. With the bit
  // set the body counts as ciphertext, and the description leaves out the reason code.
  secret[1] |= kFcProtected >> 8;
  struct Case {
    Bytes frame;
    const char* text;
  } cases[] = {
      {beacon, "Beacon net"},
      {auth, "Authentication seq 2 status 13"},
      {assoc, "Association Response status 0 aid 1"},
      {deauth, "Deauthentication reason 7"},
      {secret, "Deauthentication protected"},
      {eapol, "QoS Data EAPOL"},
      {PsPoll(1, ap, kA), "PS-Poll aid 1"},
      {AckFrame(kA), "ACK"},
      {Bytes(deauth.begin(), deauth.begin() + 20), "malformed"},
  };
  // The last case cuts a frame to 20 bytes, less than the 24 of a management header, so there is
  // no frame to describe.
  for (const Case& c : cases) EXPECT_EQ(DescribeFrame(c.frame), c.text);
}

TEST_F(AirTest, FramesReachTheSameChannelAtTheirSignalStrength) {
  TestRadio tx(air_, "tx", Channel::Of(6), kA);
  TestRadio near(air_, "near", Channel::Of(6));
  TestRadio far(air_, "far", Channel::Of(6));
  TestRadio deaf(air_, "beyond", Channel::Of(6));
  TestRadio other(air_, "other channel", Channel::Of(11));
  // 20 dBm - 100 = -80, weak but still heard. The near radio gets no entry and keeps the default
  // loss.
  air_.SetPathLoss(&tx, &far, 100);
  air_.SetPathLoss(&tx, &deaf, 113);  // 20 dBm - 113 = -93, below sensitivity
  TxParams p;
  p.power_dbm = 20;
  air_.Transmit(&tx, MgmtHeader(kBeacon, kBroadcast, kA, kA, 1), p);
  AdvanceMs(1);
  ASSERT_EQ(near.heard().size(), 1u);
  EXPECT_EQ(near.heard()[0].rx.signal_dbm, 20 - Medium::kDefaultPathLossDb);
  EXPECT_EQ(near.heard()[0].rx.channel.number, 6);
  ASSERT_EQ(far.heard().size(), 1u);
  EXPECT_EQ(far.heard()[0].rx.signal_dbm, -80);
  EXPECT_TRUE(deaf.heard().empty());
  EXPECT_TRUE(other.heard().empty());
  EXPECT_TRUE(tx.heard().empty());
  // Tuning over: the next frame is heard on the new channel.
  air_.Tune(&other, Channel::Of(6));
  air_.Transmit(&tx, MgmtHeader(kBeacon, kBroadcast, kA, kA, 2), p);
  AdvanceMs(1);
  EXPECT_EQ(other.heard().size(), 1u);
}

TEST_F(AirTest, UnicastFramesAreAcknowledgedOrRetried) {
  TestRadio a(air_, "a", Channel::Of(36), kA);
  TestRadio b(air_, "b", Channel::Of(36), kB);
  TxParams p;
  p.max_attempts = 3;
  p.cookie = 1;
  air_.Transmit(&a, DataTo(kB, kA), p);  // acknowledged at once
  p.cookie = 2;
  air_.Transmit(&a, DataTo({0x02, 0, 0, 0, 0, 0xC}, kA), p);  // nobody owns the address
  // Both frames have to be finished before the drop is armed, since DropNext takes the next frame
  // from a to b, whichever that is.
  AdvanceMs(5);
  air_.DropNext(&a, &b, 1);
  p.cookie = 3;
  air_.Transmit(&a, DataTo(kB, kA, 3), p);  // lost once, then acknowledged
  AdvanceMs(5);
  auto s = a.status();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].cookie, 1u);
  EXPECT_TRUE(s[0].acked);
  EXPECT_EQ(s[0].attempts, 1);
  EXPECT_EQ(s[1].cookie, 2u);
  EXPECT_FALSE(s[1].acked);
  EXPECT_EQ(s[1].attempts, 3);
  EXPECT_EQ(s[2].cookie, 3u);
  EXPECT_TRUE(s[2].acked);
  EXPECT_EQ(s[2].attempts, 2);
  // b heard the first frame and the retry of the third (with the Retry bit), and every try of the second.
  auto h = b.heard();
  // One copy of the first frame, three tries of the second and the retry of the third: 1 + 3 + 1.
  // A radio also hears frames addressed to others.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h.back().mpdu.back(), 3);
  EXPECT_TRUE(ParseFrame(h.back().mpdu)->fc & kFcRetry);
  // The history holds every try and the ACKs.
  int acks = 0;
  // The ACKs are the only control frames here, one each for the first and third frames.
  for (const AirRecord& r : air_.History()) acks += ParseFrame(r.mpdu)->type == kCtrl;
  EXPECT_EQ(acks, 2);
}

TEST_F(AirTest, ADozingReceiverHearsOnlyBeaconsAndAcknowledgesNothing) {
  TestRadio a(air_, "a", Channel::Of(1), kA);
  TestRadio b(air_, "b", Channel::Of(1), kB);
  air_.SetDozing(&b, true);
  air_.Transmit(&a, DataTo(kB, kA));
  air_.Transmit(&a, MgmtHeader(kBeacon, kBroadcast, kA, kA, 1));
  AdvanceMs(2);
  // The data frame went out first, so a single entry that is a beacon shows that the doze filtered
  // it and not the timing.
  ASSERT_EQ(b.heard().size(), 1u);
  EXPECT_EQ(ParseFrame(b.heard()[0].mpdu)->subtype, kBeacon);
  EXPECT_FALSE(a.status()[0].acked);
}

TEST_F(AirTest, FramesTakeTheirAirtimeOneAfterAnother) {
  TestRadio a(air_, "a", Channel::Of(36), kA);
  TestRadio b(air_, "b", Channel::Of(36), kB);
  Bytes big = DataTo(kB, kA, 1);
  // The padding pushes the marker away from the end of the frame, so it is written again as the
  // last byte.
  big.resize(1500, 0);
  big.back() = 1;
  TxParams p;
  p.rate_500kbps = 12;  // 6 Mb/s: 20 us preamble + 1504 * 8 / 6 us
  air_.Transmit(&a, big, p);
  air_.Transmit(&a, DataTo(kB, kA, 2), p);
  // The 4 bytes added to 1500 are the frame check sequence. 1504 * 8 / 6 is 2005.33 us, rounded up
  // to 20054 units of 100 ns, after 200 for the preamble.
  EXPECT_EQ(Medium::Airtime100ns(1500, 12), 200u + 20054u);
  AdvanceMs(5);
  auto h = b.heard();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].mpdu.back(), 1);
  // A frame is received when its last bit is in. The clock is fresh and the air idle, so that
  // moment equals the airtime itself.
  EXPECT_EQ(h[0].rx.time_100ns, Medium::Airtime100ns(1500, 12));
  // The second frame waits for the first to end, then for a gap of 340 units (34 us), and arrives
  // after its own airtime.
  EXPECT_EQ(h[1].rx.time_100ns, Medium::Airtime100ns(1500, 12) + 340 + Medium::Airtime100ns(25, 12));
}

TEST_F(AirTest, PathLossRampsOverTime) {
  TestRadio a(air_, "a", Channel::Of(6), kA);
  TestRadio b(air_, "b", Channel::Of(6), kB);
  air_.SetPathLoss(&a, &b, 50);
  air_.RampPathLoss(&a, &b, 90, 40 * 10000, 4);  // 10 dB every 10 ms
  std::vector<int> seen;
  for (int i = 0; i < 5; i++) {
    // Clearing first makes at(0) the beacon of this round. They go out at 0, 10, 20, 30 and 40 ms,
    // as the loss stands at 50, 60, 70, 80 and 90 dB.
    b.clear();
    air_.Transmit(&a, MgmtHeader(kBeacon, kBroadcast, kA, kA, 1));
    AdvanceMs(10);
    seen.push_back(b.heard().at(0).rx.signal_dbm);
  }
  EXPECT_EQ(seen, (std::vector<int>{-30, -40, -50, -60, -70}));
  // The loss was set from a to b and is asked for from b to a: one value serves both directions.
  EXPECT_EQ(air_.PathLoss(&b, &a), 90);
}

TEST_F(AirTest, TimersRunInTimeOrderAndCancelStopsThem) {
  TestRadio a(air_, "a", Channel::Of(6), kA);
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int v) {
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(v);
  };
  // Delays are in units of 100 ns, so these are due after 3, 1 and 2 ms, deliberately not
  // scheduled in the order they run.
  air_.Schedule(&a, 30000, [&] { note(3); });
  air_.Schedule(&a, 10000, [&] { note(1); });
  Medium::TimerId cancelled = air_.Schedule(&a, 20000, [&] { note(2); });
  EXPECT_TRUE(air_.Cancel(cancelled));
  // Cancel reports whether it stopped a timer that was still pending, so a second call on the same
  // id returns false.
  EXPECT_FALSE(air_.Cancel(cancelled));
  AdvanceMs(2);
  EXPECT_EQ(order, std::vector<int>{1});
  AdvanceMs(2);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // A participant that leaves takes its timers along.
  air_.Schedule(&a, 10000, [&] { note(4); });
  // The destructor of a detaches it once more at the end of the test, so Detach has to accept a
  // participant that has already left.
  air_.Detach(&a);
  AdvanceMs(2);
  EXPECT_EQ(order.size(), 2u);
}

// A radio on its own thread (as the simulated chip's) transmits while the air delivers and peers' timers run, with
// two processors taking deferred calls: the air still runs one event at a time, in order.
TEST_F(AirTest, TransmissionsFromAnotherThreadInterleaveWithTheAir) {
  vk::kernel::SetDpcProcessors(2);
  TestRadio a(air_, "a", Channel::Of(6), kA);
  TestRadio b(air_, "b", Channel::Of(6), kB);
  std::atomic<int> ticks{0};
  std::function<void()> tick = [&] {
    // The timer sets itself again until the fiftieth tick. At 100 us apart that takes about 5 ms
    // of simulated time, well within the 20 ms stepped through below.
    if (++ticks < 50) air_.Schedule(&b, 1000, tick);
  };
  air_.Schedule(&b, 1000, tick);
  vk::kernel::Thread chip([&] {
    for (uint8_t i = 0; i < 50; i++) air_.Transmit(&a, DataTo(kB, kA, i));
  });
  // The clock moves in small steps while the other thread is sending, so its frames can enter the
  // air between deliveries and ticks.
  for (int i = 0; i < 20; i++) AdvanceMs(1);
  {
    vk::kernel::ExternalWaitScope wait;
    chip.join();
  }
  // By now every frame has been handed over, and this gives the air time to deliver those still
  // queued.
  AdvanceMs(50);
  auto h = b.heard();
  ASSERT_EQ(h.size(), 50u);
  for (uint8_t i = 0; i < 50; i++) EXPECT_EQ(h[i].mpdu.back(), i);  // in the order sent
  EXPECT_EQ(a.status().size(), 50u);
  EXPECT_EQ(ticks, 50);
}

}  // namespace
}  // namespace air_test
