// The scan table and its intake: references of a new entry, hidden and visible SSIDs of one transmitter, which frame
// copy an entry keeps and the WPS element carried across, the signal average, flushes of held entries, and the
// parser's refusals.
#include <atomic>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/mgmt_buffer.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_entry_p2p.h"
#include "umac/mgmt/scan_table.h"

namespace {

class ScanTable : public MgmtFixture {
 protected:
  void SetUp() override {
    MgmtFixture::SetUp();
    vap.iv_opmode = IEEE80211_M_STA;
    ASSERT_EQ(ieee80211_scan_table_create(&ic, &ic.ic_scan_table, nullptr), 0);
  }
  void TearDown() override {
    ieee80211_scan_table_terminate(&ic.ic_scan_table);
    MgmtFixture::TearDown();
  }
  // Buffers are sized once and filled in place (growing small vectors by insertion upsets GCC's bounds analysis).
  static Bytes Cat(std::initializer_list<const Bytes*> parts) {
    size_t n = 0;
    for (const Bytes* p : parts) n += p->size();
    Bytes out(n);
    size_t at = 0;
    for (const Bytes* p : parts) {
      if (!p->empty()) std::memcpy(out.data() + at, p->data(), p->size());
      at += p->size();
    }
    return out;
  }
  static Bytes Ie(UCHAR id, const Bytes& body) {
    const Bytes head{id, (UCHAR)body.size()};
    return Cat({&head, &body});
  }
  // A frame of the transmitter 02:..:last with the elements given.
  static Bytes Frame(UCHAR subtype, UCHAR last, const Bytes& ies, USHORT interval = 100) {
    Bytes head(36, 0);
    head[0] = subtype;
    const UCHAR ta[6] = {0x02, 0, 0, 0, 0x0C, last};
    std::memcpy(head.data() + 10, ta, 6);
    std::memcpy(head.data() + 16, ta, 6);
    for (int i = 0; i < 8; i++) head[24 + i] = (UCHAR)(i + 1);
    head[32] = (UCHAR)interval;
    head[33] = (UCHAR)(interval >> 8);
    head[34] = 0x01;
    return Cat({&head, &ies});
  }
  // SSID, rates and DS channel 6.
  static Bytes Basic(const Bytes& ssid) {
    const Bytes s = Ie(0, ssid), r = Ie(1, hex("8284 8b96")), ds = Ie(3, {6});
    return Cat({&s, &r, &ds});
  }
  ieee80211_scan_entry* Store(const Bytes& f, LONG rssi = 40) {
    return ieee80211_scan_table_update_with_ref(&vap, f.data(), (ULONG)f.size(), f[0], rssi, &chan,
                                                ic.ic_scan_table, 0);
  }
  void StoreAndDrop(const Bytes& f, LONG rssi = 40) {
    ieee80211_scan_table_update(&vap, f.data(), (ULONG)f.size(), f[0], rssi, &chan);
  }
  ULONG Count() { return ieee80211_scan_table_count(ic.ic_scan_table); }
  static Bytes Ssid(const char* s) { return Bytes(s, s + std::strlen(s)); }
  // One BSS's frames for the race tests: the first to store, then 240 whose padding grows a byte each (every store
  // needs a new buffer) and whose subtype alternates; with a beacon allowed to replace a probe response, the entry's
  // two copies swap on every frame.
  // Stores the frames of `SwappingFrames(last)` into one entry, running `after_store(se, runs)` after each, while
  // another thread runs `side(se, k)` until the stores end and it ran at least 50 times (k, `runs`: the other
  // thread's runs before this one, and so far).
  // The entry keeps a reference for the caller (null: the first frame found no entry).
  template <typename Side, typename AfterStore>
  ieee80211_scan_entry* SwapFramesWhile(UCHAR last, Side side, AfterStore after_store) {
    std::vector<Bytes> frames = SwappingFrames(last);
    ieee80211_scan_entry* se = Store(frames.front());
    if (se == nullptr) return nullptr;
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    vk::kernel::Thread other([&] {
      while (!done.load() || runs.load() < 50) side(se, runs++);
    });
    for (size_t i = 1; i < frames.size(); i++) {
      StoreAndDrop(frames[i]);
      after_store(se, runs);
    }
    done = true;
    other.join();
    return se;
  }
  std::vector<Bytes> SwappingFrames(UCHAR last) {
    ic.ic_radio_flags_ext.set(0x800u);
    const Bytes basic = Basic(Ssid("race")), country = Ie(7, {'D', 'E', ' '});
    std::vector<Bytes> frames;
    for (int r = -1; r < 240; r++) {
      const Bytes pad = Ie(221, Bytes((size_t)(r + 2), (UCHAR)(r + 2)));
      frames.push_back(Frame(r < 0 || r % 2 != 0 ? 0x80 : 0x50, last, Cat({&basic, &country, &pad})));
    }
    return frames;
  }
};

TEST_F(ScanTable, ANewEntryLeavesWithTheTablesReferenceAndTheCallers) {
  ieee80211_scan_entry* se = Store(Frame(0x80, 1, Basic(Ssid("home"))));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(wlan_scan_entry_reference_count(se), 2u);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  StoreAndDrop(Frame(0x80, 2, Basic(Ssid("other"))));
  ieee80211_scan_entry* other = ieee80211_scan_table_find_macaddr(ic.ic_scan_table, hex("02000000 0C02").data());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(wlan_scan_entry_reference_count(other), 2u) << "the table's and the finder's";
  ieee80211_scan_entry_remove_reference(other, __func__, __LINE__);
  EXPECT_EQ(wlan_scan_entry_reference_count(other), 1u);
  // A held entry survives a flush, aged; the first flush after its release removes it.
  ieee80211_scan_entry* held = Store(Frame(0x80, 1, Basic(Ssid("home"))));
  ASSERT_EQ(held, se) << "the same transmitter and SSID refresh the entry";
  ieee80211_scan_table_flush(ic.ic_scan_table);
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(ieee80211_scan_entry_timestamp(held), 0u) << "aged";
  EXPECT_EQ(ieee80211_release_entry(&ic, held, 0), 1) << "a referenced entry is not released";
  ieee80211_scan_entry_remove_reference(held, __func__, __LINE__);
  ieee80211_scan_table_flush(ic.ic_scan_table);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ScanTable, AHiddenBeaconAndAProbeResponseWithTheSsidAreTwoEntries) {
  StoreAndDrop(Frame(0x80, 3, Basic(Bytes(5, 0))));  // hidden: five zero bytes
  StoreAndDrop(Frame(0x50, 3, Basic(Ssid("secret"))));
  EXPECT_EQ(Count(), 2u);
  StoreAndDrop(Frame(0x80, 3, Basic(Bytes(5, 0))));
  EXPECT_EQ(Count(), 2u) << "the hidden beacon refreshes its own entry only";
}

TEST_F(ScanTable, ABeaconAfterAProbeResponseKeepsTheProbeCopyAndTheWpsElementIsCarried) {
  Bytes wps = Ie(221, hex("0050F204 104A0001 10"));
  const Bytes net = Basic(Ssid("net"));
  Bytes beacon_ies = Cat({&net, &wps});
  ieee80211_scan_entry* se = Store(Frame(0x80, 4, beacon_ies));
  ASSERT_NE(se, nullptr);
  Bytes probe_ies = Basic(Ssid("net"));
  StoreAndDrop(Frame(0x50, 4, probe_ies));
  EXPECT_EQ(wlan_scan_entry_frame_subtype(se), 0x50u);
  // The probe response's elements, then the beacon's WPS element.
  USHORT len = 512;
  UCHAR ies[512];
  ASSERT_EQ(wlan_scan_entry_copy_ie_data(se, ies, &len), 0);
  Bytes expected = Cat({&probe_ies, &wps});
  EXPECT_EQ(Bytes(ies, ies + len), expected);
  // Each frame's own elements come without the carried one.
  len = 512;
  ASSERT_EQ(ieee80211_scan_specific_frame_copy_ie_data(se, 0x50, ies, &len), 0);
  EXPECT_EQ(Bytes(ies, ies + len), probe_ies);
  len = 512;
  ASSERT_EQ(ieee80211_scan_specific_frame_copy_ie_data(se, 0x80, ies, &len), 0);
  EXPECT_EQ(Bytes(ies, ies + len), beacon_ies);
  // A later beacon refreshes the times but not the stored probe response.
  vk::kernel::AdvanceMs(100);
  StoreAndDrop(Frame(0x80, 4, Basic(Ssid("net"))));
  EXPECT_EQ(wlan_scan_entry_frame_subtype(se), 0x50u);
  EXPECT_EQ(ieee80211_scan_entry_specific_frame_age(se, 0x50), 0u);
  // A buffer one byte short copies nothing.
  len = (USHORT)(wlan_scan_entry_ie_len(se) - 1);
  EXPECT_EQ(wlan_scan_entry_copy_ie_data(se, ies, &len), IEEE80211_SCAN_ST_INVALID);
  EXPECT_EQ(len, 0u);
  ULONG blen = wlan_scan_entry_beacon_len(se) - 1u;
  EXPECT_EQ(wlan_scan_entry_copy_beacon_data(se, ies, &blen), IEEE80211_SCAN_ST_INVALID);
  EXPECT_EQ(blen, wlan_scan_entry_beacon_len(se)) << "the needed length is reported";
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// A frame that finds no memory leaves the entry as it was: its copy, its subtype, and nothing carried into the next
// frame of the same kind.
TEST_F(ScanTable, AFrameThatFindsNoMemoryLeavesTheEntryAsItWas) {
  constexpr ULONG kScanTableTag = 0x74536353u;
  const Bytes wps = Ie(221, hex("0050F204 104A0001 10"));
  const Bytes net = Basic(Ssid("net"));
  const Bytes beacon_ies = Cat({&net, &wps});
  ieee80211_scan_entry* se = Store(Frame(0x80, 5, beacon_ies));
  ASSERT_NE(se, nullptr);
  USHORT len = 512;
  UCHAR ies[512];
  // The probe response's frame buffer is refused (the first table allocation, the carry buffer, is let through).
  vk::kernel::FailPoolAllocations(1, kScanTableTag, 1);
  StoreAndDrop(Frame(0x50, 5, Basic(Ssid("net"))));
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(wlan_scan_entry_frame_subtype(se), 0x80u);
  ASSERT_EQ(wlan_scan_entry_copy_ie_data(se, ies, &len), 0);
  EXPECT_EQ(Bytes(ies, ies + len), beacon_ies);
  // The next beacon replaces the beacon: its own elements only.
  StoreAndDrop(Frame(0x80, 5, net));
  len = 512;
  ASSERT_EQ(wlan_scan_entry_copy_ie_data(se, ies, &len), 0);
  EXPECT_EQ(Bytes(ies, ies + len), net);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

TEST_F(ScanTable, TheSignalAverageMovesAndRestartsAfterFiveSeconds) {
  ieee80211_scan_entry* se = Store(Frame(0x80, 5, Basic(Ssid("avg"))), 40);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(wlan_scan_entry_rssi(se), 40);
  StoreAndDrop(Frame(0x80, 5, Basic(Ssid("avg"))), 32);
  EXPECT_EQ(wlan_scan_entry_rssi(se), 39) << "(7 x 40 + 32) / 8";
  StoreAndDrop(Frame(0x80, 5, Basic(Ssid("avg"))), -30);
  EXPECT_EQ(wlan_scan_entry_rssi(se), 39) << "a sample below -20 leaves the average";
  vk::kernel::AdvanceMs(5001);
  StoreAndDrop(Frame(0x80, 5, Basic(Ssid("avg"))), 12);
  EXPECT_EQ(wlan_scan_entry_rssi(se), 12) << "restarted";
  ieee80211_scan_entry_set_avg_rssi(se, 0);
  se->se_avgrssi = 100;
  EXPECT_EQ(wlan_scan_entry_rssi(se), 1);
  se->se_avgrssi = IEEE80211_SE_NO_AVG_RSSI;
  EXPECT_EQ(wlan_scan_entry_rssi(se), 0);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

TEST_F(ScanTable, TheParserRefusesBadFramesAndFillsItsSlots) {
  struct Case {
    const char* what;
    Bytes frame;
    bool stored;
  } cases[] = {
      {"interval 10000", Frame(0x80, 6, Basic(Ssid("a")), 10000), true},
      {"interval 10001", Frame(0x80, 7, Basic(Ssid("b")), 10001), false},
      {"33-byte SSID", Frame(0x80, 8, Basic(Bytes(33, 'x'))), false},
      {"no rates", Frame(0x80, 9, Ie(0, Ssid("c"))), false},
      {"element past the end", [] {
         const Bytes f = Frame(0x80, 10, Basic(Ssid("d"))), tail{48, 20};
         return Cat({&f, &tail});
       }(), false},
      {"shorter than the fixed fields", Bytes(30, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ieee80211_scan_entry* se = Store(c.frame);
    EXPECT_EQ(se != nullptr, c.stored);
    if (se != nullptr) ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  }
  // A WPS element of length 4 fills only the general WPS slot; of length 5 both.
  const Bytes w4base = Basic(Ssid("w4")), w4 = Ie(221, hex("0050F204"));
  const Bytes four = Cat({&w4base, &w4});
  ieee80211_scan_entry* se = Store(Frame(0x80, 11, four));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(ieee80211_scan_entry_slot(se, SE_IE_WPS_LONG), nullptr);
  EXPECT_NE(ieee80211_scan_entry_slot(se, SE_IE_WPS), nullptr);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
  // HT elements too short for their fixed bodies (the last element of the frame, so a read past them leaves the
  // frame) do not count: the BSS is not taken for an HT one.
  ic.ic_phymode_caps = IEEE80211_MODE_BIT(IEEE80211_MODE_11NG_HT20) | IEEE80211_MODE_BIT(IEEE80211_MODE_11G);
  const Bytes full_cap = Ie(45, Bytes(26, 0)), full_op = Ie(61, [] {
    Bytes b(22, 0);
    b[0] = 6;
    return b;
  }());
  const Bytes short_cap = Ie(45, {0x02}), short_op = Ie(61, {6});
  const Bytes g_base = Cat({&w4base, &w4});
  struct HtCase {
    const char* what;
    const Bytes* first;
    const Bytes* last;
    ULONG mode;
  } ht_cases[] = {
      {"whole bodies", &full_op, &full_cap, IEEE80211_MODE_11NG_HT20},
      {"one-byte HT capabilities", &full_op, &short_cap, IEEE80211_MODE_11B},
      {"one-byte HT operation", &full_cap, &short_op, IEEE80211_MODE_11B},
  };
  for (const HtCase& c : ht_cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = Frame(0x80, 12, Cat({&g_base, c.first, c.last}));
    se = Store(f);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(wlan_scan_entry_phymode(se), c.mode);
    ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
    ieee80211_scan_table_flush(ic.ic_scan_table);
  }
  // The phy mode: a 40-MHz-capable 2.4-GHz BSS with its secondary channel below is 11NG_HT40MINUS only when the radio
  // supports that mode.
  const Bytes htcap = hex("0200"), htinfo = hex("0603");
  ic.ic_phymode_caps = IEEE80211_MODE_BIT(IEEE80211_MODE_11NG_HT20) | IEEE80211_MODE_BIT(IEEE80211_MODE_11NG_HT40MINUS);
  EXPECT_EQ(ieee80211_get_phy_type(&ic, nullptr, nullptr, htcap.data(), htinfo.data(), nullptr, nullptr, &chan),
            (ULONG)IEEE80211_MODE_11NG_HT40MINUS);
  ic.ic_phymode_caps = IEEE80211_MODE_BIT(IEEE80211_MODE_11NG_HT20);
  EXPECT_EQ(ieee80211_get_phy_type(&ic, nullptr, nullptr, htcap.data(), htinfo.data(), nullptr, nullptr, &chan),
            (ULONG)IEEE80211_MODE_11NG_HT20);
}

}  // namespace

namespace {

TEST_F(ScanTable, AnEntryIsAP2pEntryOnceItsDeviceAddressIsKnown) {
  // A group owner's beacon: its P2P element names the owner's device address (Device ID attribute).
  const Bytes p2p = Ie(0xDD, hex("506F9A09 020200 0000 030600 06AABBCCDD01"));
  const Bytes basic = Basic(Ssid("DIRECT-ab"));
  const Bytes go_ies = Cat({&basic, &p2p});
  ieee80211_scan_entry* go = Store(Frame(0x80, 7, go_ies));
  ASSERT_NE(go, nullptr);
  ieee80211_scan_p2p_info info;
  std::memset(&info, 0xA5, sizeof(info));
  ASSERT_EQ(wlan_scan_entry_get_p2p_info(go, &info), 0);
  EXPECT_EQ(info.is_p2p, 1u);
  EXPECT_EQ(info.listen_chan, &chan) << "the channel the peer was heard on";
  EXPECT_EQ(Bytes(info.p2p_dev_addr, info.p2p_dev_addr + 6), hex("06AABBCCDD01"));
  ieee80211_scan_entry_remove_reference(go, __func__, __LINE__);

  // An access point without a P2P element: cleared record, still 0.
  ieee80211_scan_entry* ap = Store(Frame(0x80, 8, Basic(Ssid("home"))));
  ASSERT_NE(ap, nullptr);
  std::memset(&info, 0xA5, sizeof(info));
  ASSERT_EQ(ieee80211_scan_entry_get_p2p_info(ap, &info), 0);
  EXPECT_EQ(info.is_p2p, 0u);
  EXPECT_EQ(info.listen_chan, nullptr);
  EXPECT_EQ(Bytes(info.p2p_dev_addr, info.p2p_dev_addr + 6), Bytes(6, 0));
  ieee80211_scan_entry_remove_reference(ap, __func__, __LINE__);
}

// The elements of one stored frame of the race below: the SSID, rates, DS and country, then a vendor element whose
// every body byte is its length. False on anything else (a torn or foreign copy).
bool scan_race_ies_whole(const UCHAR* ies, ULONG n) {
  ULONG at = 0;
  bool country = false, pad = false;
  while (at + 2 <= n) {
    const UCHAR id = ies[at], len = ies[at + 1];
    if (at + 2u + len > n) return false;
    const UCHAR* body = ies + at + 2;
    if (id == 7) country = len == 3 && body[0] == 'D' && body[1] == 'E';
    if (id == 221) {
      pad = true;
      for (ULONG i = 0; i < len; i++) pad = pad && body[i] == len;
    }
    at += 2u + len;
  }
  return at == n && country && pad;
}

TEST_F(ScanTable, ReadersCopyWholeFramesWhileTheIntakeReplacesThem) {
  std::vector<Bytes> frames = SwappingFrames(20);
  ieee80211_scan_entry* se = Store(frames.front());
  ASSERT_NE(se, nullptr);
  frames.erase(frames.begin());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  vk::kernel::Thread reader([&] {
    UCHAR buf[1024];
    while (!done.load() || reads.load() < 50) {
      ULONG blen = sizeof(buf);
      if (wlan_scan_entry_copy_beacon_data(se, buf, &blen) != 0 || blen < IEEE80211_SCAN_FIXED_LEN ||
          !scan_race_ies_whole(buf + IEEE80211_SCAN_FIXED_LEN, blen - IEEE80211_SCAN_FIXED_LEN))
        torn++;
      USHORT ilen = sizeof(buf);
      if (wlan_scan_entry_copy_ie_data(se, buf, &ilen) != 0 || !scan_race_ies_whole(buf, ilen)) torn++;
      for (ULONG subtype : {0x80u, 0x50u}) {
        USHORT flen = sizeof(buf);
        // The other-subtype copy is absent until the first swap.
        if (ieee80211_scan_specific_frame_copy_ie_data(se, subtype, buf, &flen) != 0 ||
            (flen != 0 && !scan_race_ies_whole(buf, flen)))
          torn++;
      }
      UCHAR code[4];
      if (wlan_scan_entry_country(se, code) != 0 || code[0] != 'D' || code[1] != 'E') torn++;
      reads++;
    }
  });
  for (const Bytes& f : frames) StoreAndDrop(f);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The last frame is what the entry keeps.
  ULONG blen = 1024;
  UCHAR buf[1024];
  ASSERT_EQ(wlan_scan_entry_copy_beacon_data(se, buf, &blen), 0);
  EXPECT_EQ(Bytes(buf, buf + blen), Bytes(frames.back().begin() + 24, frames.back().end()));
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}


// The join reads a private copy of the entry and the peer queries ask each copy's age, from other threads than the
// intake's: neither may see one frame's fields with another's.
TEST_F(ScanTable, JoinCopiesAndFrameAgesStayWholeWhileTheIntakeSwapsCopies) {
  std::vector<Bytes> frames = SwappingFrames(21);
  ieee80211_scan_entry* se = Store(frames.front());
  ASSERT_NE(se, nullptr);
  frames.erase(frames.begin());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  vk::kernel::Thread reader([&] {
    while (!done.load() || reads.load() < 50) {
      ieee80211_scan_entry* copy = ieee80211_copy_scan_entry(&vap, se);
      if (copy == nullptr) {
        torn++;
      } else {
        const UCHAR* c = ieee80211_scan_entry_ie(copy, IEEE80211_SE_COUNTRY);
        if (c == nullptr || c[2] != 'D' || c[3] != 'E') torn++;
        if (!scan_race_ies_whole(copy->se_ie_data, copy->se_ie_len)) torn++;
        ieee80211_free_scan_entry_copy(&vap, copy);
      }
      // The single fields the port code reads beside the frame.
      if (wlan_scan_entry_rssi(se) != 40 || ieee80211_scan_entry_channel(se) != &chan ||
          wlan_scan_entry_is_ess(se) != 1 || ieee80211_scan_entry_age(se) > 60000)
        torn++;
      // Both copies were heard within the run: neither age may come from a copy never heard.
      if (reads.load() > 0 && ieee80211_scan_entry_specific_frame_age(se, wlan_scan_entry_frame_subtype(se)) > 60000)
        torn++;
      reads++;
    }
  });
  for (const Bytes& f : frames) StoreAndDrop(f);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// The port code and the connect read the BSS identity of an entry the intake refreshes (it rewrites the BSSID with
// every frame) and the connect renames (the SSID the platform asked for): each read is one whole copy.
TEST_F(ScanTable, TheBssIdentityIsReadWholeWhileTheIntakeAndTheConnectRewriteIt) {
  std::vector<Bytes> frames = SwappingFrames(22);
  ieee80211_scan_entry* se = Store(frames.front());
  ASSERT_NE(se, nullptr);
  frames.erase(frames.begin());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  const UCHAR want_bssid[6] = {0x02, 0, 0, 0, 0x0C, 22};
  vk::kernel::Thread reader([&] {
    while (!done.load() || reads.load() < 50) {
      UCHAR bssid[6], name[32];
      wlan_scan_entry_copy_bssid(se, bssid);
      const ULONG len = wlan_scan_entry_copy_ssid(se, name);
      if (std::memcmp(bssid, want_bssid, 6) != 0 || len != 4 || std::memcmp(name, "race", 4) != 0) torn++;
      reads++;
    }
  });
  vk::kernel::Thread renamer([&] {
    while (!done.load()) ieee80211_scan_entry_set_ssid(se, (const UCHAR*)"race", 4);
  });
  for (const Bytes& f : frames) StoreAndDrop(f);
  done = true;
  reader.join();
  renamer.join();
  EXPECT_EQ(torn.load(), 0);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// A station vap keeps the SSID of the last beacon it took in, read from the entry while a connect renames it.
TEST_F(ScanTable, ABeaconsSsidIsTakenWholeWhileTheConnectRenamesItsEntry) {
  const Bytes f = Frame(0x80, 23, Basic(Ssid("race")));
  ieee80211_scan_entry* se = Store(f);
  ASSERT_NE(se, nullptr);
  std::atomic<bool> done{false};
  vk::kernel::Thread renamer([&] {
    while (!done.load()) ieee80211_scan_entry_set_ssid(se, (const UCHAR*)"race", 4);
  });
  mgmt_rx_status rs{};
  rs.rs_rssi_valid = 1;
  rs.rs_rssi = 40;
  rs.rs_chan = &chan;
  for (int i = 0; i < 100; i++) {
    mgmt_buf* b = ieee80211_mgmt_rx_buf_alloc(&ic, f.data(), (ULONG)f.size());
    EXPECT_NE(b, nullptr);
    if (b == nullptr) break;
    EXPECT_EQ(ieee80211_recv_beacon(&bss, b, 0x80, &rs), 0);
    mgmt_buf_free(b);
  }
  done = true;
  renamer.join();
  EXPECT_EQ(vap.iv_last_bcn_ssid_len, 4u);
  EXPECT_EQ(std::memcmp(vap.iv_last_bcn_ssid, "race", 4), 0);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// The intake's log lines name the entry's SSID, which a connect renames at any time.
TEST_F(ScanTable, TheIntakesLogLinesTakeTheSsidWholeWhileTheConnectRenamesTheEntry) {
  const Bytes f = Frame(0x80, 24, Basic(Ssid("race")));
  ieee80211_scan_entry* se = Store(f);
  ASSERT_NE(se, nullptr);
  vap.iv_debug = ~0ULL;
  vap.iv_offload_scanning = 1;
  std::atomic<bool> done{false};
  std::atomic<int> renamed{0};
  vk::kernel::Thread renamer([&] {
    while (!done.load() || renamed.load() < 50) {
      ieee80211_scan_entry_set_ssid(se, (const UCHAR*)"race", 4);
      renamed++;
    }
  });
  for (int i = 0; i < 100 || renamed.load() < 100; i++) StoreAndDrop(f, 30 + i % 20);
  done = true;
  renamer.join();
  vap.iv_offload_scanning = 0;
  vap.iv_debug = 0;
  UCHAR name[32];
  EXPECT_EQ(wlan_scan_entry_copy_ssid(se, name), 4u);
  EXPECT_EQ(Count(), 1u);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// The P2P peer code reads an entry's P2P identity and channel, and the connect its indication time, while the intake
// stores frames into it and the BSS list report stamps it.
TEST_F(ScanTable, TheP2pInfoAndIndicationTimeAreReadWholeWhileTheIntakeAndTheReportWriteThem) {
  ieee80211_scan_entry* se = SwapFramesWhile(
      25,
      [](ieee80211_scan_entry* e, int k) {
        ieee80211_scan_p2p_info info;
        EXPECT_EQ(ieee80211_scan_entry_get_p2p_info(e, &info), 0);
        EXPECT_EQ(info.is_p2p, 0);
        wlan_scan_entry_set_indication_time(e, (ULONG)k + 1);
      },
      [](ieee80211_scan_entry* e, const std::atomic<int>& runs) {
        // The time is read before the count: the other thread only moves both forward.
        const ULONG time = wlan_scan_entry_indication_time(e);
        EXPECT_LE(time, (ULONG)runs.load() + 1);
      });
  ASSERT_NE(se, nullptr);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// An access point watches its neighbours' beacons (the channel, ERP octet and address of their entries) while the
// intake stores the next frames into the same entry.
TEST_F(ScanTable, AnAccessPointReadsANeighboursEntryWhileTheIntakeStoresIntoIt) {
  ic.ic_curchan = &chan;
  vap.iv_bsschan = &chan;
  ic.ic_protmode = 1;
  ieee80211_scan_entry* se = SwapFramesWhile(
      26, [&](ieee80211_scan_entry* e, int) { ieee80211_recv_beacon_ap(&bss, nullptr, 0x80, nullptr, e); },
      [](ieee80211_scan_entry*, const std::atomic<int>&) {});
  ASSERT_NE(se, nullptr);
  EXPECT_NE(ic.ic_nonht_ap, 0) << "a neighbour without HT elements on the channel was seen";
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// A channel switch blocks the entry from the station's thread (under its frame lock) while the intake stores frames
// into it and lifts a block whose time has run out.
TEST_F(ScanTable, AChannelSwitchBlocksAnEntryWhileTheIntakeStoresIntoIt) {
  auto now_ms = [] {  // the intake's clock, in the 32 bits it compares
    LARGE_INTEGER t;
    NdisGetSystemUpTimeEx(&t);
    return (ULONGLONG)(ULONG)t.QuadPart;
  };
  auto block = [](ieee80211_scan_entry* e, ULONGLONG start, ULONG ms) {
    NdisAcquireSpinLock(&e->se_frame_lock);
    e->se_block_start = start;
    e->se_block_duration = ms;
    NdisReleaseSpinLock(&e->se_frame_lock);
  };
  ieee80211_scan_entry* se = SwapFramesWhile(
      27, [&](ieee80211_scan_entry* e, int k) { block(e, k % 2 != 0 ? now_ms() : 0, 1000u + (ULONG)k); },
      [](ieee80211_scan_entry*, const std::atomic<int>&) {});
  ASSERT_NE(se, nullptr);
  const std::vector<Bytes> frames = SwappingFrames(27);
  block(se, now_ms() - 2000, 1000);
  StoreAndDrop(frames.back());
  EXPECT_EQ(ieee80211_scan_entry_is_blocked(se), 0) << "the block ran out";
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

// A roam moves an entry to the channel it found the AP on while the intake stores frames into the same entry.
TEST_F(ScanTable, TheRoamMovesAnEntrysChannelWhileTheIntakeStoresIntoIt) {
  ieee80211_scan_entry* se = SwapFramesWhile(
      25, [&](ieee80211_scan_entry* e, int) { ieee80211_scan_entry_set_channel(e, &chan); },
      [](ieee80211_scan_entry*, const std::atomic<int>&) {});
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(ieee80211_scan_entry_channel(se), &chan);
  ieee80211_scan_entry_remove_reference(se, __func__, __LINE__);
}

}  // namespace
