// The access point's beacon while the BSS runs: sequence numbers, the TIM window and DTIM countdown, the hold on
// beacons and the stored copy.
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_seams.h"

namespace {

struct Beacon : MgmtFixture {
  ieee80211_beacon_offsets bo{};
  mgmt_buf* buf = nullptr;
  UCHAR bitmap[32]{};

  void SetUp() override {
    MgmtFixture::SetUp();
    vap.iv_dtim_period = 3;
    bss.ni_esslen = 2;
    std::memcpy(bss.ni_essid, "ap", 2);
    vap.iv_tim_bitmap = bitmap;
    vap.iv_tim_bitmap_len = sizeof(bitmap);
  }
  void TearDown() override {
    if (buf != nullptr) mgmt_buf_free(buf);
    MgmtFixture::TearDown();
  }
  void Alloc() {
    buf = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(buf, nullptr);
    // Something after the TIM, so that moving the trailer shows.
    static const UCHAR kTail[] = {0xDD, 0x02, 0xAB, 0xCD};
    std::memcpy(buf->data + buf->len, kTail, sizeof(kTail));
    buf->len += sizeof(kTail);
    bo.bo_tim_trailerlen = sizeof(kTail);
  }
  USHORT Seq() const { return (USHORT)(buf->data[22] | buf->data[23] << 8) >> 4; }
  Bytes Tim() const { return Bytes(bo.bo_tim, bo.bo_tim + 2 + bo.bo_tim[1]); }
};

TEST_F(Beacon, SequenceNumbersStayAboveTheReservedRangeAndWrapBackToIt) {
  Alloc();
  bss.ni_txseq = 0;
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 0), 0);
  EXPECT_EQ(Seq(), 256);
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 0), 0);
  EXPECT_EQ(Seq(), 257);
  bss.ni_txseq = 4095;
  ieee80211_beacon_update(&bss, &bo, buf, 0);
  EXPECT_EQ(Seq(), 4095);
  ieee80211_beacon_update(&bss, &bo, buf, 0);
  EXPECT_EQ(Seq(), 256);
}

TEST_F(Beacon, TimCarriesTheWindowOfBufferedTrafficAndTheTrailerFollows) {
  struct Case {
    const char* name;
    USHORT pending;
    std::vector<std::pair<int, UCHAR>> set;  // bitmap byte, value
    const char* tim;                         // the whole element after the update (DTIM count 2 of period 3)
  } cases[] = {
      {"nothing buffered", 0, {}, "05 04 02 03 00 00"},
      {"AID 1", 1, {{0, 0x02}}, "05 04 02 03 00 02"},
      {"AID 20 only", 1, {{2, 0x10}}, "05 04 02 03 02 10"},
      {"AID 20 and AID 35", 2, {{2, 0x10}, {4, 0x08}}, "05 06 02 03 02 10 00 08"},
      {"odd first byte rounds down", 1, {{3, 0x01}}, "05 05 02 03 02 00 01"},
      {"a window as long as the template's", 2, {{0, 0x01}, {4, 0x80}}, "05 08 02 03 00 01 00 00 00 80"},
      {"pending but bitmap empty", 3, {}, "05 04 02 03 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(bitmap, 0, sizeof(bitmap));
    for (auto [at, v] : c.set) bitmap[at] = v;
    Alloc();
    const ULONG len_before = buf->len;
    vap.iv_ps_pending = c.pending;
    vap.iv_tim_len = sizeof(bitmap);
    vap.iv_tim_changed = 1;
    const int result = ieee80211_beacon_update(&bss, &bo, buf, 0);
    EXPECT_EQ(Tim(), hex(c.tim));
    EXPECT_EQ(result, bo.bo_tim_len != 5 ? 1 : 0);  // the template starts with a five-byte bitmap
    EXPECT_EQ(vap.iv_tim_changed, 0u);
    EXPECT_EQ(bo.bo_tim_trailer, bo.bo_tim + 2 + bo.bo_tim[1]);
    EXPECT_EQ(span(bo.bo_tim_trailer, bo.bo_tim_trailer + 4), hex("DD02ABCD"));
    EXPECT_EQ(buf->len, len_before + bo.bo_tim_len - 5);
    mgmt_buf_free(buf);
    buf = nullptr;
  }
}

TEST_F(Beacon, TimShrinksBackWhenTrafficDrains) {
  Alloc();
  const Bytes frame_start(buf->data, bo.bo_tim);
  bitmap[0] = 0x02;
  bitmap[6] = 0x01;
  vap.iv_ps_pending = 2;
  vap.iv_tim_len = sizeof(bitmap);
  vap.iv_tim_changed = 1;
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 0), 1);
  EXPECT_EQ(bo.bo_tim_len, 7u);
  vap.iv_ps_pending = 0;
  vap.iv_tim_changed = 1;
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 0), 1);
  EXPECT_EQ(bo.bo_tim_len, 1u);
  EXPECT_EQ(Tim(), hex("05 04 01 03 00 00"));
  EXPECT_EQ(span(bo.bo_tim_trailer, buf->data + buf->len), hex("DD02ABCD"));
  EXPECT_EQ(Bytes(buf->data, bo.bo_tim).size(), frame_start.size());
}

TEST_F(Beacon, DtimCountsDownAndMulticastIsAnnouncedOnlyAtTheDtim) {
  struct Case {
    UCHAR period;
    std::vector<int> counts;
    std::vector<int> mcast_bits;
  } cases[] = {
      {3, {2, 1, 0, 2, 1, 0}, {0, 0, 1, 0, 0, 1}},
      {1, {0, 0, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.period);
    vap.iv_dtim_period = c.period;
    Alloc();
    for (size_t i = 0; i < c.counts.size(); ++i) {
      ieee80211_beacon_update(&bss, &bo, buf, 1);
      EXPECT_EQ(bo.bo_tim[2], c.counts[i]) << i;
      EXPECT_EQ(bo.bo_tim[4] & 1, c.mcast_bits[i]) << i;
    }
    ieee80211_beacon_update(&bss, &bo, buf, 0);
    EXPECT_EQ(bo.bo_tim[4] & 1, 0);
    mgmt_buf_free(buf);
    buf = nullptr;
  }
}

TEST_F(Beacon, SuppressedBeaconsAreNotSentAndTheFrameIsLeftAlone) {
  Alloc();
  const Bytes before(buf->data, buf->data + buf->len);
  ieee80211_set_beacon_suppress(&vap, 1);
  ieee80211_set_beacon_suppress(&vap, 1);
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 1), -1);
  EXPECT_EQ(Bytes(buf->data, buf->data + buf->len), before);
  ieee80211_set_beacon_suppress(&vap, 0);
  EXPECT_EQ(ieee80211_is_beacon_suppressed(&vap), 1);
  ieee80211_set_beacon_suppress(&vap, 0);
  ieee80211_set_beacon_suppress(&vap, 0);  // an unmatched release does not wrap into a hold for good
  EXPECT_EQ(ieee80211_is_beacon_suppressed(&vap), 0);
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 1), 0);
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, nullptr, 0), -1);
}

TEST_F(Beacon, StoredCopyFollowsTheBeaconAndRefusesShortRoom) {
  Alloc();
  UCHAR out[IEEE80211_BEACON_COPY_SIZE];
  ULONG len = 0;
  ASSERT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0u);
  EXPECT_EQ(len, buf->len - 4);  // stored at allocation, before the test's tail
  const Bytes frame(buf->data, buf->data + 180);
  store_beacon_frame(&vap, frame.data(), (ULONG)frame.size());
  EXPECT_EQ(wlan_get_stored_beacon(&vap, 100, &len, out), 0x3FFFFF66u);
  EXPECT_EQ(len, 180u);
  ASSERT_EQ(wlan_get_stored_beacon(&vap, 180, &len, out), 0u);
  EXPECT_EQ(Bytes(out, out + len), frame);
  Bytes huge(IEEE80211_BEACON_COPY_SIZE + 1, 0x55);
  store_beacon_frame(&vap, huge.data(), (ULONG)huge.size());  // too long to keep: the old copy stays
  ASSERT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0u);
  EXPECT_EQ(len, 180u);
  // A new beacon interval is written into the frame and the copy follows it.
  Bytes full(buf->data, buf->data + buf->len);
  store_beacon_frame(&vap, full.data(), (ULONG)full.size());
  bss.ni_intval = 200;
  vap.iv_bcn_intvl_changed = 1;
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, buf, 0), 0);
  EXPECT_EQ(vap.iv_bcn_intvl_changed, 0);
  EXPECT_EQ(buf->data[32] | buf->data[33] << 8, 200);
  ASSERT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0u);
  EXPECT_EQ(Bytes(out, out + len), Bytes(buf->data, buf->data + buf->len));
  vap.iv_opmode = IEEE80211_M_STA;
  EXPECT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0x3FFFFFFFu);
  EXPECT_EQ(len, 0u);
  vap.iv_opmode = IEEE80211_M_HOSTAP;
}

}  // namespace
