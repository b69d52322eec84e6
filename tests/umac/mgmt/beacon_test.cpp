// The access point's beacon: the template's element layout and recorded positions, the per-beacon update
// (sequence numbers, TIM window and DTIM countdown, refreshed elements, application elements), channel switch
// announcements counted down in the beacons and the switch at their end, the hold on beacons and the stored copy.
#include <atomic>
#include <functional>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/held_channel_change.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"

namespace {

// The element ids of a body, in order (the walk stops at an element that overruns).
std::vector<int> Ids(const UCHAR* p, const UCHAR* end) {
  std::vector<int> ids;
  while (end - p >= 2 && end - p >= 2 + p[1]) {
    ids.push_back(p[0]);
    p += 2 + p[1];
  }
  if (p != end) ids.push_back(-1);  // bytes that are not a whole element
  return ids;
}

struct Beacon : StackStandin {
  ieee80211_beacon_offsets bo{};
  mgmt_buf* buf = nullptr;
  UCHAR bitmap[32]{};
  ieee80211_channel ch11{};
  ieee80211_channel ch157{};

  void SetUp() override {
    StackStandin::SetUp();
    vap.iv_dtim_period = 3;
    vap.iv_flags_ext2 |= IEEE80211_FEXT2_COPY_BEACON;
    bss.ni_esslen = 2;
    std::memcpy(bss.ni_essid, "ap", 2);
    bss.ni_intval = 100;
    static const UCHAR kRates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    bss.ni_rates.rs_nrates = sizeof(kRates);
    std::memcpy(bss.ni_rates.rs_rates, kRates, sizeof(kRates));
    vap.iv_tim_bitmap = bitmap;
    vap.iv_tim_bitmap_len = sizeof(bitmap);
    ch11 = chan;
    ch11.ic_freq = 2462;
    ch11.ic_ieee = 11;
    ch157.ic_freq = 5785;
    ch157.ic_ieee = 157;
    ch157.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_VHT80 | IEEE80211_CHAN_VHT40PLUS;
    ch157.ic_maxregpower = 23;
    ic.ic_channels[0] = chan;
    ic.ic_channels[1] = ch11;
    ic.ic_channel_count = 2;
  }
  void TearDown() override {
    if (buf != nullptr) mgmt_buf_free(buf);
    for (ULONG t = 0; t < IEEE80211_APPIE_MAX_FRAME; ++t) wlan_mlme_set_appie(&vap, t, nullptr, 0);
    StackStandin::TearDown();
  }
  // Back to the open HT access point on channel 6 the fixture starts with.
  void Reset() {
    if (buf != nullptr) mgmt_buf_free(buf);
    buf = nullptr;
    vap.iv_opmode = IEEE80211_M_HOSTAP;
    vap.iv_cur_mode = 0;
    vap.iv_flags &= ~IEEE80211_F_PRIVACY;
    vap.iv_flags2 = 0;
    vap.iv_rsn = {};
    vap.iv_bsschan = &chan;
    vap.iv_11b_allowed = 0;
    ic.ic_radio_flags = 0;
    ic.ic_radio_flags_ext = 0;
    ic.ic_vhtcap = 0;
    ic.ic_ibss_as_ap = 0;
  }
  void Alloc() {
    if (buf != nullptr) mgmt_buf_free(buf);
    buf = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(buf, nullptr);
    CheckOffsets();
  }
  int Update(int mcast = 0) {
    const int r = ieee80211_beacon_update(&bss, &bo, buf, mcast);
    CheckOffsets();
    return r;
  }
  UCHAR* End() const { return buf->data + buf->length; }
  std::vector<int> Body() const { return Ids(buf->data + 36, End()); }
  USHORT Seq() const { return (USHORT)(buf->data[22] | buf->data[23] << 8) >> 4; }
  Bytes Tim() const { return Bytes(bo.bo_tim, bo.bo_tim + 2 + bo.bo_tim[1]); }
  // Two stations with buffered traffic, in the bitmap's bytes 0 and 6 (a seven-byte window).
  void PendTrafficInBytesZeroAndSix() {
    bitmap[0] = 0x02;
    bitmap[6] = 0x01;
    vap.iv_ps_pending = 2;
    vap.iv_tim_len = sizeof(bitmap);
    vap.iv_tim_changed = 1;
  }
  // The element with this id, from its id byte (empty when absent).
  Bytes Element(int id) const {
    const UCHAR* p = buf->data + 36;
    while (End() - p >= 2) {
      if (p[0] == id) return Bytes(p, p + 2 + p[1]);
      p += 2 + p[1];
    }
    return {};
  }
  // Every recorded element position holds its element, and every trailer length runs to the frame's end.
  void CheckOffsets() {
    struct {
      UCHAR* at;
      int id;
    } elems[] = {{bo.bo_tim, vap.iv_opmode == IEEE80211_M_IBSS ? 6 : 5}, {bo.bo_pwrcnstr, 32}, {bo.bo_erp, 42},
                 {bo.bo_htcap, 45}, {bo.bo_htinfo, 61}, {bo.bo_obss_scan, 74}, {bo.bo_extcap, 127},
                 {bo.bo_vhtcap, 191}, {bo.bo_vhtop, 192}, {bo.bo_vhttxpwr, 195}, {bo.bo_wme, 221},
                 {bo.bo_vendor_caps, 221}};
    for (const auto& e : elems) {
      if (e.at != nullptr) EXPECT_EQ(e.at[0], e.id) << "position of element " << e.id;
    }
    EXPECT_EQ(bo.bo_caps, buf->data + 34);
    EXPECT_EQ(bo.bo_tim_trailerlen, (ULONG)(End() - bo.bo_tim_trailer));
    EXPECT_EQ(bo.bo_chanswitch_trailerlen, (ULONG)(End() - bo.bo_chanswitch));
    EXPECT_EQ(bo.bo_ecsa_trailerlen, (USHORT)(End() - bo.bo_ecsa));
    EXPECT_EQ(bo.bo_cswrap_trailerlen, (ULONG)(End() - bo.bo_cswrap));
    EXPECT_EQ(Ids(buf->data + 36, End()).back() != -1, true) << "the body is a whole chain of elements";
  }
};

TEST_F(Beacon, TemplateLayoutFollowsTheVapAndTheChannel) {
  struct Case {
    const char* name;
    std::function<void(Beacon*)> setup;
    std::vector<int> ids;
    USHORT caps;
  } cases[] = {
      {"open access point, HT on 2.4 GHz", [](Beacon*) {}, {0, 1, 3, 5, 42, 50, 45, 61, 74, 127, 221}, 0x0001},
      {"legacy phy mode: no HT elements",
       [](Beacon* t) { t->vap.iv_cur_mode = IEEE80211_MODE_11G; }, {0, 1, 3, 5, 42, 50, 221}, 0x0001},
      {"no overlapping-BSS element",
       [](Beacon* t) { t->ic.ic_radio_flags.set(IEEE80211_F_COEXT_DISABLE); }, {0, 1, 3, 5, 42, 50, 45, 61, 127, 221},
       0x0001},
      {"RSN, WMM, 802.11h and radio measurement",
       [](Beacon* t) {
         t->vap.iv_flags |= IEEE80211_F_PRIVACY;
         t->vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
         t->vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
         t->vap.iv_flags2 |= IEEE80211_FEATURE_WMM | 0x1 | IEEE80211_F2_RRM;
         t->ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
       },
       {0, 1, 3, 5, 32, 42, 48, 50, 45, 61, 74, 127, 221, 221},
       0x1111},
      {"IBSS", [](Beacon* t) { t->vap.iv_opmode = IEEE80211_M_IBSS; }, {0, 1, 3, 6, 42, 50, 221}, 0x0002},
      {"IBSS presented as an access point",
       [](Beacon* t) {
         t->vap.iv_opmode = IEEE80211_M_IBSS;
         t->ic.ic_ibss_as_ap = 1;
       },
       {0, 1, 3, 6, 42, 50, 221},
       0x0001},
      {"VHT on 5 GHz with 802.11h",
       [](Beacon* t) {
         t->vap.iv_bsschan = &t->ch157;
         t->ic.ic_vhtcap = 0x1;
         t->ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
         t->vap.iv_flags2 |= 0x1;
       },
       {0, 1, 3, 5, 32, 50, 45, 61, 74, 127, 191, 192, 195, 221},
       0x0101},
      {"short preamble and slot, 11b rates drop the short slot",
       [](Beacon* t) {
         t->ic.ic_radio_flags.set(IEEE80211_F_SHPREAMBLE | IEEE80211_F_SHSLOT);
         t->vap.iv_11b_allowed = 1;
       },
       {0, 1, 3, 5, 42, 45, 61, 74, 127, 221},
       0x0021},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ic.ic_sup_rates[IEEE80211_MODE_11B].rs_nrates = 4;
    std::memcpy(ic.ic_sup_rates[IEEE80211_MODE_11B].rs_rates, "\x82\x84\x8B\x96", 4);
    c.setup(this);
    Alloc();
    EXPECT_EQ(Body(), c.ids);
    EXPECT_EQ(get16(bo.bo_caps), c.caps);
    EXPECT_EQ(bo.bo_tim_len, vap.iv_opmode == IEEE80211_M_HOSTAP ? 5u : 0u);
    EXPECT_EQ(bo.bo_appie, End());
    EXPECT_EQ(bo.bo_appie_len, 0u);
    Reset();
  }
}

TEST_F(Beacon, PowerConstraintIsTheRegulatoryHeadroomOrThree) {
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  vap.iv_flags2 |= 0x1;
  chan.ic_maxregpower = 20;
  struct {
    USHORT limit;
    UCHAR value;
  } cases[] = {{14, 6}, {19, 1}, {20, 3}, {30, 3}};
  for (const auto& c : cases) {
    ic.ic_curtxpowlimit = c.limit;
    Alloc();
    EXPECT_EQ(Element(32), (Bytes{32, 1, c.value})) << c.limit;
    ic.ic_curtxpowlimit = 14;
    Update();
    EXPECT_EQ(bo.bo_pwrcnstr[2], 6) << "rewritten by the update";
  }
}

TEST_F(Beacon, SequenceNumbersStayAboveTheReservedRangeAndWrapBackToIt) {
  Alloc();
  bss.ni_txseq = 0;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Seq(), 256);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Seq(), 257);
  bss.ni_txseq = 4095;
  Update();
  EXPECT_EQ(Seq(), 4095);
  Update();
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
    const Bytes trailer(bo.bo_tim_trailer, End());
    const ULONG len_before = buf->length;
    vap.iv_ps_pending = c.pending;
    vap.iv_tim_len = sizeof(bitmap);
    vap.iv_tim_changed = 1;
    const int result = Update();
    EXPECT_EQ(Tim(), hex(c.tim));
    EXPECT_EQ(result, bo.bo_tim_len != 5 ? 1 : 0);  // the template starts with a five-byte bitmap
    EXPECT_EQ(vap.iv_tim_changed, 0u);
    EXPECT_EQ(bo.bo_tim_trailer, bo.bo_tim + 2 + bo.bo_tim[1]);
    EXPECT_EQ(Bytes(bo.bo_tim_trailer, End()), trailer);
    EXPECT_EQ(buf->length, len_before + bo.bo_tim_len - 5);
  }
}

// A frame buffer without room for the whole traffic window still sends its beacon: the TIM grows as far as the
// buffer allows, the trailer follows, and the next update tries the whole window again.
TEST_F(Beacon, ATimWithoutRoomToGrowIsClippedAndTheBeaconStillGoesOut) {
  Alloc();
  // A frame buffer with one spare byte behind the frame.
  const ULONG size = buf->size;
  buf->size = (ULONG)(buf->data - buf->head) + buf->length + 1;
  const Bytes trailer(bo.bo_tim_trailer, End());
  // Traffic in bitmap bytes 0 and 6: the window needs 7 bytes, the frame gives the TIM 6.
  PendTrafficInBytesZeroAndSix();
  EXPECT_EQ(Update(), 1) << "the beacon is sent";
  EXPECT_EQ(bo.bo_tim_len, 6u);
  const Bytes clipped = Tim();
  ASSERT_EQ(clipped.size(), 11u);
  EXPECT_EQ(clipped[1], 9);
  EXPECT_EQ(Bytes(clipped.begin() + 4, clipped.end()), hex("00 02 00 00 00 00 00"));
  EXPECT_EQ(Bytes(bo.bo_tim_trailer, End()), trailer);
  EXPECT_EQ((ULONG)(buf->data - buf->head) + buf->length, buf->size);
  EXPECT_EQ(vap.iv_tim_changed, 1u) << "the clipped window is tried again";
  // With room again the whole window goes in.
  buf->size = size;
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_tim_len, 7u);
  EXPECT_EQ(vap.iv_tim_changed, 0u);
  const Bytes whole = Tim();
  ASSERT_EQ(whole.size(), 12u);
  EXPECT_EQ(Bytes(whole.begin() + 4, whole.end()), hex("00 02 00 00 00 00 00 01"));
  EXPECT_EQ(Bytes(bo.bo_tim_trailer, End()), trailer);
}

TEST_F(Beacon, TimShrinksBackWhenTrafficDrains) {
  Alloc();
  const Bytes trailer(bo.bo_tim_trailer, End());
  PendTrafficInBytesZeroAndSix();
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_tim_len, 7u);
  vap.iv_ps_pending = 0;
  vap.iv_tim_changed = 1;
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_tim_len, 1u);
  EXPECT_EQ(Tim(), hex("05 04 01 03 00 00"));
  EXPECT_EQ(Bytes(bo.bo_tim_trailer, End()), trailer);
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
      Update(1);
      EXPECT_EQ(bo.bo_tim[2], c.counts[i]) << i;
      EXPECT_EQ(bo.bo_tim[4] & 1, c.mcast_bits[i]) << i;
    }
    Update(0);
    EXPECT_EQ(bo.bo_tim[4] & 1, 0);
  }
}

TEST_F(Beacon, HeldOrSwitchedOffBeaconsAreNotSentAndTheFrameIsLeftAlone) {
  Alloc();
  const Bytes before(buf->data, End());
  ieee80211_set_beacon_suppress(&vap, 1);
  ieee80211_set_beacon_suppress(&vap, 1);
  EXPECT_EQ(Update(1), -1);
  EXPECT_EQ(Bytes(buf->data, End()), before);
  ieee80211_set_beacon_suppress(&vap, 0);
  EXPECT_EQ(ieee80211_is_beacon_suppressed(&vap), 1);
  ieee80211_set_beacon_suppress(&vap, 0);
  ieee80211_set_beacon_suppress(&vap, 0);  // an unmatched release does not wrap into a hold for good
  EXPECT_EQ(ieee80211_is_beacon_suppressed(&vap), 0);
  vap.iv_bcn_off = 1;
  EXPECT_EQ(Update(1), -1);
  EXPECT_EQ(Bytes(buf->data, End()), before);
  vap.iv_bcn_off = 0;
  EXPECT_EQ(Update(1), 0);
  EXPECT_EQ(ieee80211_beacon_update(&bss, &bo, nullptr, 0), -1);
}

TEST_F(Beacon, StoredCopyFollowsTheBeaconAndRefusesShortRoom) {
  Alloc();
  UCHAR out[IEEE80211_BEACON_COPY_SIZE];
  ULONG len = 0;
  ASSERT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0u);
  EXPECT_EQ(Bytes(out, out + len), Bytes(buf->data, End()));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "beacon"), calls.end()) << "the own BSS goes to the scan table";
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
  bss.ni_intval = 200;
  vap.iv_bcn_intvl_changed = 1;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(vap.iv_bcn_intvl_changed, 0);
  EXPECT_EQ(buf->data[32] | buf->data[33] << 8, 200);
  ASSERT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0u);
  EXPECT_EQ(Bytes(out, out + len), Bytes(buf->data, End()));
  vap.iv_opmode = IEEE80211_M_STA;
  EXPECT_EQ(wlan_get_stored_beacon(&vap, sizeof(out), &len, out), 0x3FFFFFFFu);
  EXPECT_EQ(len, 0u);
  vap.iv_opmode = IEEE80211_M_HOSTAP;
}

TEST_F(Beacon, RefreshedElementsAndARebuildOnRequest) {
  vap.iv_flags2 |= IEEE80211_FEATURE_WMM;
  Alloc();
  const UCHAR erp_before = bo.bo_erp[2];
  ic.ic_nonerpsta = 1;
  ic.ic_radio_flags.set(IEEE80211_F_USEPROT);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(bo.bo_erp[2], erp_before) << "the ERP element waits for its refresh bit";
  vap.iv_bcn_update_flags |= IEEE80211_BCN_UPDATE_ERP;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(bo.bo_erp[2], 0x03);
  EXPECT_EQ(vap.iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP, 0u);
  // A WME change is written into the element in place.
  const Bytes wme(bo.bo_wme, bo.bo_wme + 2 + bo.bo_wme[1]);
  ic.ic_wme.wme_bss_eff[0].aifsn = 7;
  vap.iv_wme_param_changed = 1;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(vap.iv_wme_param_changed, 0);
  EXPECT_EQ(bo.bo_wme[1], wme[1]);
  EXPECT_NE(Bytes(bo.bo_wme, bo.bo_wme + 2 + bo.bo_wme[1]), wme);
  // A rebuild takes the vap's present settings, here a hidden SSID.
  vap.iv_flags |= 0x8000000;
  vap.iv_bcn_reinit = 1;
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(vap.iv_bcn_reinit, 0);
  EXPECT_EQ(Element(0), (Bytes{0, 0}));
}

// The own BSS is created again in place (a restart of the access point) under the radio's vap lock while beacon
// templates and probe responses are built from it on other threads: each frame takes every field whole.
TEST_F(Beacon, TemplatesReadTheOwnBssWholeWhileItIsCreatedAgain) {
  vap.iv_flags |= IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  struct Identity {
    const char* ssid;
    USHORT intval;
    UCHAR bssid_last;
    ULONG group;
    UCHAR group_suite;
  };
  static const Identity kIds[2] = {{"ap", 100, 0x01, IEEE80211_CIPHER_AES_CCM, 4},
                                   {"apnet-two", 200, 0x02, IEEE80211_CIPHER_TKIP, 2}};
  auto become = [this](const Identity& id) {
    NdisAcquireSpinLock(&ic.ic_vap_lock);
    bss.ni_esslen = (UCHAR)std::strlen(id.ssid);
    std::memset(bss.ni_essid, 0, sizeof(bss.ni_essid));
    std::memcpy(bss.ni_essid, id.ssid, bss.ni_esslen);
    bss.ni_intval = id.intval;
    const UCHAR bssid[6] = {0x02, 0, 0, 0, 0x0A, id.bssid_last};
    std::memcpy(bss.ni_bssid, bssid, 6);
    bss.ni_rsn = {};
    bss.ni_rsn.rsn_mcastcipherset = 1u << id.group;
    NdisReleaseSpinLock(&ic.ic_vap_lock);
  };
  become(kIds[0]);
  // Each field of a frame is one of the identities' whole.
  auto whole = [](const UCHAR* f, ULONG len) {
    const UCHAR* const end = f + len;
    const UCHAR* ssid = nullptr;
    const UCHAR* rsn = nullptr;
    for (const UCHAR* e = f + 36; end - e >= 2 && end - e >= 2 + e[1]; e += 2 + e[1]) {
      if (e[0] == 0 && ssid == nullptr) ssid = e;
      if (e[0] == 48 && rsn == nullptr) rsn = e;
    }
    if (ssid == nullptr || rsn == nullptr || rsn[1] < 6) return false;
    const USHORT intval = (USHORT)(f[32] | f[33] << 8);
    bool s = false, i = false, b = false, g = false;
    for (const Identity& id : kIds) {
      s = s || (ssid[1] == std::strlen(id.ssid) && std::memcmp(ssid + 2, id.ssid, ssid[1]) == 0);
      i = i || intval == id.intval;
      b = b || (f[16] == 0x02 && f[20] == 0x0A && f[21] == id.bssid_last);
      g = g || rsn[7] == id.group_suite;
    }
    return s && i && b && g;
  };
  std::atomic<bool> done{false};
  std::atomic<int> rebuilt{0};
  vk::kernel::Thread restart([&] {
    for (int k = 0; !done.load() || rebuilt.load() < 50; k++) {
      become(kIds[k % 2]);
      rebuilt++;
    }
  });
  int torn = 0;
  const UCHAR da[6] = {0x02, 0, 0, 0, 0x0D, 0x01};
  for (int k = 0; k < 200; k++) {
    mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(beacon, nullptr);
    torn += whole(beacon->data, beacon->length) ? 0 : 1;
    mgmt_buf_free(beacon);
    mgmt_buf* probe = ieee80211_mgmt_buf_alloc(&ic);
    ASSERT_NE(probe, nullptr);
    ieee80211_probe_resp_build(&bss, da, nullptr, 0, nullptr, probe);
    torn += whole(probe->data, probe->length) ? 0 : 1;
    mgmt_buf_free(probe);
  }
  done = true;
  restart.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(Beacon, ApplicationElementsFollowTheVapsOwnAndReplaceItsSecurityElement) {
  vap.iv_flags |= IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  Alloc();
  const std::vector<int> own = Body();
  EXPECT_EQ(std::count(own.begin(), own.end(), 48), 1);
  UCHAR* const own_end = End();
  // The application's elements are written at the end; its RSN element stands in for the vap's own at the next
  // rebuild.
  const Bytes app = hex("30140100000fac040100000fac040100000fac020000 dd0411223344");
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_BEACON, app.data(), (ULONG)app.size()), 0);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_appie_len, app.size());
  EXPECT_EQ(Bytes(own_end, End()), app);
  const Bytes same_length = hex("30140100000fac040100000fac040100000fac020000 dd0455667788");
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_BEACON, same_length.data(), (ULONG)same_length.size()), 0);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Bytes(own_end, End()), same_length);
  EXPECT_EQ(Update(), 0) << "nothing changed since";
  vap.iv_bcn_reinit = 1;
  EXPECT_EQ(Update(), 1);
  const std::vector<int> ids = Body();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 48), 1) << "only the application's RSN element";
  EXPECT_EQ(Bytes(End() - same_length.size(), End()), same_length);
  // Elements too long for the frame's spare room are left out rather than overrun it.
  const Bytes huge(2000, 0xDD);
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_BEACON, huge.data(), (ULONG)huge.size()), 0);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_appie_len, 0u);
  EXPECT_EQ(bo.bo_appie, End());
}

// Elements the platform or the P2P engine set through an app-IE handle reach the running beacon at its next update,
// and leave it again when the handle is deleted; no rebuild is needed.
TEST_F(Beacon, HandleElementsReachTheRunningBeaconAtItsNextUpdate) {
  Alloc();
  UCHAR* const own_end = End();
  EXPECT_EQ(Update(), 0);
  PVOID handle = wlan_mlme_app_ie_create(&vap);
  ASSERT_NE(handle, nullptr);
  const Bytes p2p = hex("dd08 506f9a09 01020304");
  ASSERT_EQ(wlan_mlme_app_ie_set(handle, IEEE80211_FRAME_TYPE_BEACON, p2p.data(), (ULONG)p2p.size()), 0);
  EXPECT_EQ(Update(), 1) << "the frame grew";
  EXPECT_EQ(bo.bo_appie_len, p2p.size());
  EXPECT_EQ(Bytes(own_end, End()), p2p);
  EXPECT_EQ(Update(), 0) << "nothing changed since";
  wlan_mlme_app_ie_delete(handle);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(bo.bo_appie_len, 0u);
  EXPECT_EQ(End(), own_end);
}

// A CSA started with count 5 shows 5, 4, 3, 2, 1 in five beacons; the sixth update moves the BSS.
TEST_F(Beacon, ChannelSwitchAnnouncementCountsDownAndMovesTheBss) {
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  Alloc();
  const Bytes behind(bo.bo_chanswitch, End());
  const ULONG len = buf->length;
  ieee80211_start_csa(&ic, 11);
  EXPECT_EQ(ic.ic_chanswitch_count, 5);
  for (int count = 5; count >= 1; --count) {
    // The TIM grows in the middle of the countdown (result 1): everything behind it moves, the element too.
    EXPECT_EQ(Update(), count == 5 || count == 2 ? 1 : 0);
    EXPECT_EQ(Bytes(bo.bo_chanswitch, bo.bo_chanswitch + 5), (Bytes{37, 3, 1, 11, (UCHAR)count}));
    EXPECT_EQ(bo.bo_chanswitch, bo.bo_tim_trailer);
    if (count == 3) {
      bitmap[0] = 0x02;
      bitmap[6] = 0x01;
      vap.iv_ps_pending = 2;
      vap.iv_tim_len = sizeof(bitmap);
      vap.iv_tim_changed = 1;
    }
  }
  EXPECT_EQ(bo.bo_chanswitch[0], 37);
  EXPECT_EQ(Bytes(bo.bo_chanswitch + 5, End()), behind);
  EXPECT_EQ(buf->length, len + 5 + 2);
  EXPECT_EQ(vap.iv_chanchange_count, 5);
  EXPECT_TRUE(vap.iv_flags & IEEE80211_F_CHANSWITCH_IE);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[1]);
  EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[1]);
  EXPECT_EQ(Element(37), Bytes{});
  EXPECT_EQ(Element(3), (Bytes{3, 1, 11}));
  EXPECT_FALSE(vap.iv_flags & IEEE80211_F_CHANSWITCH_IE);
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(vap.iv_chanchange_count, 0);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Element(37), Bytes{});
}

TEST_F(Beacon, ACountdownToAnUnknownChannelWaitsWithItsElementInPlace) {
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  Alloc();
  ieee80211_start_csa(&ic, 13);  // not in the radio's table
  for (int i = 0; i < 5; ++i) Update();
  const ULONG len = buf->length;
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(note(), "Find channel failure.\n");
  EXPECT_EQ(vap.iv_bsschan, &chan);
  EXPECT_EQ(buf->length, len) << "no second element";
  ic.ic_channels[1].ic_freq = 2472;
  ic.ic_channels[1].ic_ieee = 13;
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[1]);
  EXPECT_EQ(Element(37), Bytes{});
}

TEST_F(Beacon, ExtendedAnnouncementInsertsSixBytesWithTheOperatingClass) {
  vap.iv_bsschan = &ch157;
  ic.ic_vhtcap = 0x1;
  Alloc();
  UCHAR* const point = bo.bo_ecsa;
  const Bytes behind(point, End());
  const ULONG len = buf->length;
  ieee80211_start_ecsa(&ic, 157, IEEE80211_MODE_11NA_HT40PLUS);
  EXPECT_EQ(ic.ic_radio_flags_ext & 0x4008u, 0x4008u);
  EXPECT_EQ(Update(), 1);
  EXPECT_EQ(Bytes(point, point + 6), hex("3c04 01 7e 9d 05"));
  EXPECT_EQ(buf->length, len + 6) << "no wrapper without a switch channel record";
  EXPECT_EQ(Bytes(point + 6, End()), behind);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(bo.bo_ecsa[5], 4);
  EXPECT_EQ(vap.iv_chanchange_count, 2);
  // With the target's record known, a VHT BSS carries a channel switch wrapper too.
  mgmt_buf_free(buf);
  buf = nullptr;
  vap.iv_chanchange_count = 0;
  ic.ic_chanswitch_target = &ch157;
  ic.ic_chanswitch_width = 80;
  Alloc();
  EXPECT_EQ(Update(), 1);
  const std::vector<int> ids = Body();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 60), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 196), 1);
  EXPECT_EQ(bo.bo_cswrap[0], 196);
}

TEST_F(Beacon, OperatingClassOfTheAnnouncedChannel) {
  struct {
    ULONG mode, chan;
    UCHAR cls;
  } cases[] = {{1, 36, 115},  {7, 48, 115},  {7, 52, 118},  {1, 64, 118},  {1, 100, 121}, {7, 144, 121},
               {7, 149, 124}, {7, 161, 124}, {7, 165, 125}, {7, 170, 0},   {2, 6, 81},    {3, 1, 81},
               {8, 11, 81},   {8, 14, 82},   {9, 36, 116},  {9, 157, 126}, {9, 52, 119},  {9, 100, 122},
               {9, 40, 0},    {10, 48, 117}, {10, 161, 127}, {10, 64, 120}, {10, 144, 123}, {10, 36, 0},
               {11, 1, 83},   {12, 9, 84},   {19, 42, 128}, {4, 1, 0},     {18, 36, 0},   {20, 1, 0},
               {0, 36, 0}};
  for (const auto& c : cases) {
    ic.ic_chanswitch_mode = c.mode;
    ic.ic_chanswitch_chan = (UCHAR)c.chan;
    EXPECT_EQ(ieee80211_beacon_get_op_class(&ic), c.cls) << c.mode << "/" << c.chan;
  }
}

TEST_F(Beacon, ExtendedSwitchTimerMovesThePendingSwitchAndAlwaysClearsTheState) {
  ic.ic_phymode_caps = 0x01FFFFFFu;
  ASSERT_NE(vap.iv_chanswitch_timer, nullptr);
  ASSERT_NE(vap.iv_chanswitch_done_timer, nullptr);
  EXPECT_EQ(ic.ic_chanswitch_list[13], 36);
  EXPECT_EQ(ic.ic_chanswitch_list[21], 165);
  struct {
    ULONG mode;
    UCHAR width, offset;  // expected after the switch (starting from 9 and 9)
  } cases[] = {{3, 0, 1}, {9, 1, 2}, {12, 1, 3}, {19, 2, 9}, {23, 1, 9}, {21, 9, 9}, {22, 9, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    vap.iv_chwidth = 9;
    vap.iv_chextoffset = 9;
    ieee80211_start_ecsa(&ic, 11, c.mode);
    vap.iv_chanswitch_flag = 1;
    vap.iv_chanswitch_target = &ic.ic_channels[1];
    vap.iv_chanchange_count = 5;
    vap.iv_flags |= IEEE80211_F_CHANSWITCH_IE;
    ic.ic_curchan = &chan;
    ieee80211_extended_channel_switch(&vap);
    EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[1]);
    EXPECT_EQ(vap.iv_des_mode, c.mode);
    EXPECT_EQ(vap.iv_chwidth, c.width);
    EXPECT_EQ(vap.iv_chextoffset, c.offset);
    EXPECT_EQ(ic.ic_radio_flags_ext & 0x4008u, 0u);
    EXPECT_EQ(ic.ic_chanswitch_chan, 0);
    EXPECT_EQ(vap.iv_chanswitch_target, nullptr);
    EXPECT_EQ(vap.iv_chanchange_count, 0);
    EXPECT_FALSE(vap.iv_flags & IEEE80211_F_CHANSWITCH_IE);
    EXPECT_TRUE(vap.iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING);
    vap.iv_flags_ext &= ~IEEE80211_FEXT_SWITCH_EVENT_PENDING;
  }
  // Without a pending switch no channel changes, but the state is cleared all the same.
  ieee80211_start_ecsa(&ic, 11, 3);
  ic.ic_curchan = &chan;
  ieee80211_extended_channel_switch(&vap);
  EXPECT_EQ(ic.ic_curchan, &chan);
  EXPECT_EQ(ic.ic_radio_flags_ext & 0x4008u, 0u);
  EXPECT_TRUE(vap.iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING);
}

void Join(vk::kernel::Thread& t) {
  const vk::kernel::ExternalWaitScope joining;
  t.join();
}

// The access point stops (its switch cancelled) while `move` holds in the radio's channel change: the stop must
// wait for the move's end.
void StopDuringTheMove(ieee80211_vap* vap, const std::function<void()>& move) {
  ieee80211_radio* ic = vap->iv_ic;
  HeldMove::Arm(ic);
  vk::kernel::Thread mover(move);
  vk::kernel::Settle();
  ASSERT_NE(KeReadStateEvent(&HeldMove::inside), 0) << "the move is under way";
  std::atomic<bool> stopped{false};
  vk::kernel::Thread stop([&] {
    ieee80211_ap_chanswitch_cancel(vap);
    stopped = true;
  });
  vk::kernel::Settle();
  EXPECT_FALSE(stopped) << "the stop went on while the BSS was still moving";
  KeSetEvent(&HeldMove::release, 0, FALSE);
  Join(mover);
  Join(stop);
  ic->ic_set_channel = nullptr;
  EXPECT_EQ(vap->iv_chanswitch_moving, 0) << "a claimed move left behind would hold every later stop";
}

// The move at the end of an extended announcement (the timer's routine): the stopped BSS is told of no switch.
TEST_F(Beacon, AStopDuringTheExtendedSwitchMoveWaitsForItAndIndicatesNoSwitch) {
  ic.ic_phymode_caps = 0x01FFFFFFu;
  ieee80211_start_ecsa(&ic, 11, 3);
  vap.iv_chanswitch_flag = 1;
  vap.iv_chanswitch_target = &ic.ic_channels[1];
  ic.ic_curchan = &chan;
  StopDuringTheMove(&vap, [this] { ieee80211_extended_channel_switch(&vap); });
  EXPECT_FALSE(vap.iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING) << "a switch told after the stop";
  EXPECT_EQ(ic.ic_radio_flags_ext & 0x4008u, 0u);
  EXPECT_EQ(vap.iv_chanswitch_target, nullptr);
  // A timer that expires after the stop finds nothing to do.
  ieee80211_extended_channel_switch(&vap);
  EXPECT_FALSE(vap.iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING);
}

// The move at the end of a plain announcement, which the beacon update makes.
TEST_F(Beacon, AStopDuringTheMoveAtTheEndOfTheCountdownWaitsForIt) {
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  Alloc();
  ieee80211_start_csa(&ic, 11);
  for (int count = 5; count >= 1; --count) Update();
  StopDuringTheMove(&vap, [this] { ieee80211_beacon_update(&bss, &bo, buf, 0); });
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[1]);
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(Update(), 0);
  EXPECT_EQ(Element(37), Bytes{});
}

// The beacon transmit status that ends the countdown arms the timer under the vap's lock. Coming while a stop
// cancels the switch, it leaves no timer armed behind the stop, whichever of the two takes the lock first.
TEST_F(Beacon, ABeaconStatusDuringTheStopLeavesNoSwitchTimerArmed) {
  ic.ic_phymode_caps = 0x01FFFFFFu;
  ieee80211_start_ecsa(&ic, 11, 3);
  vap.iv_chanchange_count = ic.ic_chanswitch_count;
  NdisAcquireSpinLock(&vap.iv_lock);  // the transmit status holds the lock when the stop comes
  vk::kernel::Thread stop([this] { ieee80211_ap_chanswitch_cancel(&vap); });
  while (vk::kernel::ThreadsSpinningOn(&vap.iv_lock.SpinLock) == 0) {
  }
  // What the transmit status does under the lock at the end of an extended countdown.
  vap.iv_chanswitch_flag = 1;
  vap.iv_chanswitch_target = &ic.ic_channels[1];
  MpTimerSet(&vap.iv_chanswitch_timer, 1);
  NdisReleaseSpinLock(&vap.iv_lock);
  Join(stop);
  const uint64_t before = vk::kernel::DpcsRun();
  vk::kernel::AdvanceMs(10);
  vk::kernel::Settle();
  EXPECT_EQ(vk::kernel::DpcsRun(), before) << "the switch timer expired after the stop";
  EXPECT_FALSE(vap.iv_flags_ext & IEEE80211_FEXT_SWITCH_EVENT_PENDING) << "a switch told after the stop";
  EXPECT_EQ(ic.ic_curchan, &chan);
}

std::vector<std::pair<void*, ieee80211_channel*>> switches_seen;
void SwitchSeen(void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  switches_seen.emplace_back(arg, va_arg(ap, ieee80211_channel*));
  va_end(ap);
}

TEST_F(Beacon, SwitchDoneTimerDeliversThePostponedSwitchToEveryHandler) {
  auto& seen = switches_seen;
  seen.clear();
  static const ieee80211_misc_event_table kTable = [] {
    ieee80211_misc_event_table t{};
    t.misc_channel_switch = SwitchSeen;
    return t;
  }();
  int a = 0, b = 0;
  vap.iv_misc_evtable[0] = &kTable;
  vap.iv_misc_arg[0] = &a;
  vap.iv_misc_evtable[2] = &kTable;
  vap.iv_misc_arg[2] = &b;
  vap.iv_sta_roaming = 1;
  ieee80211_chanswitch_done_timeout(&vap);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair((void*)&a, (ieee80211_channel*)nullptr));
  EXPECT_EQ(seen[1].first, &b);
  EXPECT_EQ(vap.iv_sta_roaming, 0u);
  // Armed by the station side, it fires on the simulated clock.
  ic.ic_chanswitch_target = &ch11;
  MpTimerSet(&vap.iv_chanswitch_done_timer, 120000);
  vk::kernel::AdvanceMs(120000);
  vk::kernel::Settle();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].second, &ch11);
  vap.iv_misc_evtable[0] = vap.iv_misc_evtable[2] = nullptr;
}

}  // namespace
