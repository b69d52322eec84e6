// Golden bytes of the element builders.
#include <set>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/core/cmac.h"

namespace {

struct IeBuild : MgmtFixture {};

TEST_F(IeBuild, RatesSplitAtEight) {
  const UCHAR rates[12] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  UCHAR* p = ieee80211_add_rates(frm, rates, 12);
  p = ieee80211_add_xrates(p, rates, 12);
  EXPECT_EQ(span(frm, p), hex("0108 82848b960c121824 3204 3048606c"));
  UCHAR* q = ieee80211_add_rates(frm, rates, 8);
  EXPECT_EQ(ieee80211_add_xrates(q, rates, 8), q);
  EXPECT_EQ(span(frm, q), hex("0108 82848b960c121824"));
}

TEST_F(IeBuild, SsidErpAndSupportedChannels) {
  UCHAR* p = ieee80211_add_ssid(frm, (const UCHAR*)"lab", 3);
  EXPECT_EQ(span(frm, p), hex("0003 6c6162"));
  ic.ic_nonerpsta = 1;
  ic.ic_radio_flags = IEEE80211_F_USEPROT | IEEE80211_F_USEBARKER;
  p = ieee80211_add_erp(frm, &ic);
  EXPECT_EQ(span(frm, p), hex("2a01 07"));

  const UCHAR nums[10] = {1, 2, 3, 4, 5, 6, 6, 36, 40, 44};
  for (int i = 0; i < 10; ++i) ic.ic_channels[i] = ieee80211_channel{}, ic.ic_channels[i].ic_ieee = nums[i];
  ic.ic_channels[9].ic_flags = IEEE80211_CHAN_HALF;  // skipped
  ic.ic_channel_count = 10;
  p = ieee80211_add_supported_channels(frm, &ic);
  EXPECT_EQ(span(frm, p), hex("2102 0819 2406 0106 2401 2801"));
  ic.ic_channel_count = 0;
  p = ieee80211_add_supported_channels(frm, &ic);
  EXPECT_EQ(span(frm, p), hex("2102 0819"));
}

TEST_F(IeBuild, HtCapabilitiesOneTxTwoRx) {
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS;
  ic.ic_htcap = 0x116E;
  ic.ic_sgi_enable = 3;
  ic.ic_ht40_2g_allowed = 1;
  ic.ic_ampdu_factor = 3;
  ic.ic_mpdu_density = 5;
  ic.ic_tx_chainmask = 0x1;
  ic.ic_rx_chainmask = 0x3;
  vap.iv_rx_stbc = 1;
  vap.iv_smps = 1;
  peer.ni_htcap = 0x0002;
  UCHAR* p = ieee80211_add_htcap(frm, &peer, 0x80);
  // Transmit parameters: set defined, Tx and Rx sets differ (one transmit stream: the count field stays 0).
  EXPECT_EQ(span(frm, p), hex("2d1a 6e11 17 ffff0000000000000000000003000000 0000 00000000 00"));
  // A probe request never offers 40 MHz extras on 2.4 GHz (short GI 40, DSSS/CCK 40 cleared).
  p = ieee80211_add_htcap(frm, &peer, 0x40);
  EXPECT_EQ(get16(frm + 2), 0x012E);
  // The vendor form carries the same body.
  UCHAR v[40];
  UCHAR* q = ieee80211_add_htcap_vendor_specific(v, &peer, 0x80);
  ASSERT_EQ(q - v, 32);
  EXPECT_EQ(span(v, v + 6), hex("dd1e 00904c 33"));
  ieee80211_add_htcap(frm, &peer, 0x80);
  EXPECT_EQ(span(v + 6, q), span(frm + 2, frm + 28));
}

// The transmit parameters byte of the supported MCS set, in the bit positions peers read.
TEST_F(IeBuild, HtTransmitParameters) {
  struct {
    UCHAR tx_mask, rx_mask, byte12;
  } cases[] = {{0x1, 0x1, 0x01}, {0x1, 0x3, 0x03}, {0x3, 0x1, 0x07}, {0x7, 0x3, 0x0B}, {0x7, 0x7, 0x01}};
  for (const auto& c : cases) {
    ic.ic_tx_chainmask = c.tx_mask;
    ic.ic_rx_chainmask = c.rx_mask;
    ieee80211_add_htcap(frm, &peer, 0x80);
    EXPECT_EQ(frm[5 + 12], c.byte12) << int(c.tx_mask) << "/" << int(c.rx_mask);
  }
}

TEST_F(IeBuild, HtCapabilitiesNarrowWeakCipherAndSmps) {
  chan.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
  ic.ic_htcap = 0x1063;  // DSSS40, short GI 40 and 20, 40 MHz, LDPC
  ic.ic_rx_chainmask = 0x3;
  ic.ic_tx_chainmask = 0x3;
  vap.iv_smps = 0;  // not "disabled": SM power save field set to 3
  vap.iv_flags |= IEEE80211_F_PRIVACY;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_TKIP;
  vap.iv_intolerant40 = 1;
  ieee80211_add_htcap(frm, &peer, 0x80);
  // no short GI (radio does not enable), no LDPC (vap flag off), no 40 MHz (narrow), DSSS40 cleared on 5 GHz
  EXPECT_EQ(get16(frm + 2), 0x400C);
  EXPECT_EQ(frm[5], 0xFF);
  EXPECT_EQ(frm[6], 0x7F);  // MCS 15 dropped under TKIP on an HT20 channel
  EXPECT_EQ(frm[5 + 12], 0x01);  // the transmit set is defined and equals the receive set
}

TEST_F(IeBuild, HtOperationAndProtection) {
  vap.iv_sec_chan = 1;
  bss.ni_htrates.rs_nrates = 4;
  const UCHAR rates[4] = {0x80, 0x01, 0x87, 0x89};
  std::memcpy(bss.ni_htrates.rs_rates, rates, 4);
  UCHAR* p = ieee80211_add_htinfo(frm, &bss);
  EXPECT_EQ(span(frm, p), hex("3d16 06 08 0000 0000 8102 0000000000000000000000000000"));
  ic.ic_sta_assoc = 3;
  ic.ic_ht_sta_assoc = 1;
  ieee80211_add_htinfo(frm, &bss);
  EXPECT_EQ(frm[3], 0x00);           // RIFS off
  EXPECT_EQ(get16(frm + 4), 0x0017);  // protection 3, OBSS non-HT, non-greenfield present
  UCHAR v[30];
  UCHAR* q = ieee80211_add_htinfo_vendor_specific(v, &bss);
  EXPECT_EQ(q - v, 28);
  EXPECT_EQ(span(v, v + 6), hex("dd1a 00904c 34"));
}

TEST_F(IeBuild, ObssScanAndExtendedCapabilities) {
  UCHAR* p = ieee80211_add_obss_scan(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("4a0e 1400 0a00 c800 c800 1400 0500 1900"));
  vap.iv_obss_trigger = 300;
  ieee80211_update_obss_scan_ie(&vap, frm);
  EXPECT_EQ(get16(frm + 6), 300);

  p = ieee80211_add_extcap(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("7f08 05000000 00000040"));
  ic.ic_radio_flags = IEEE80211_F_COEXT_DISABLE;
  vap.iv_bss_transition = 1;
  vap.iv_hessid_count = 1;
  vap.iv_options = 0x100;
  p = ieee80211_add_extcap(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("7f08 04000880 20000040"));
}

TEST_F(IeBuild, VhtCapabilitiesAndOperation) {
  ic.ic_vhtcap = 0x038001B0;
  ic.ic_tx_chainmask = 0x3;
  ic.ic_rx_chainmask = 0x3;
  vap.iv_sgi80 = 1;
  vap.iv_rx_stbc = 1;
  vap.iv_tx_stbc = 1;
  UCHAR* p = ieee80211_add_vhtcap(frm, &peer, 0x80);
  EXPECT_EQ(span(frm, p), hex("bf0c a0018003 faff 0000 faff 0000"));

  struct MapCase {
    UCHAR streams, support, own;
    USHORT map;
  } cases[] = {{1, 0, 0, 0xFFFE}, {1, 1, 0, 0xFFFD}, {1, 2, 0, 0xFFFC}, {2, 0, 0, 0xFFFA}, {2, 1, 0, 0xFFF5},
               {2, 2, 0, 0xFFF0}, {3, 0, 0, 0xFFEA}, {3, 1, 0, 0xFFD5}, {3, 2, 0, 0xFFC0}, {2, 0, 0x5, 0xFFF5}};
  for (const auto& c : cases) {
    ic.ic_rx_chainmask = (UCHAR)((1u << c.streams) - 1);
    ic.ic_vht_mcs_support = c.support;
    vap.iv_vht_mcs = c.own;
    ieee80211_set_vht_mcs_maps(&vap);
    EXPECT_EQ(ic.ic_vht_rx_mcs, c.map) << int(c.streams) << "/" << int(c.support);
  }

  chan.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
  chan.ic_ieee = 36;
  chan.ic_vht_center = 42;
  vap.iv_chwidth = 2;
  ic.ic_vht_basic_mcs = 0xFFFC;
  p = ieee80211_add_vhtop(frm, &bss);
  EXPECT_EQ(span(frm, p), hex("c005 01 2a 00 fcff"));
}

TEST_F(IeBuild, BeamformingBitsFollowThePeer) {
  ic.ic_vhtcap = 0x00181800;  // SU beamformer and beamformee, MU beamformee
  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_txbf = 1;
  vap.iv_txbf_mode = 140;
  peer.ni_vhtcap = 0;  // peer offers no beamformer
  ieee80211_add_vhtcap(frm, &peer, 0x00);
  EXPECT_EQ(get32(frm + 2) & 0x191800u, 0u);
  peer.ni_vhtcap = 0x800 | (2u << 16);
  ieee80211_add_vhtcap(frm, &peer, 0x00);
  EXPECT_EQ((get32(frm + 2) >> 13) & 7, 3u);
  vap.iv_mu_bf = 1;
  ieee80211_add_vhtcap(frm, &peer, 0x00);
  EXPECT_EQ((get32(frm + 2) >> 13) & 7, 2u);       // the peer's sounding dimensions
  EXPECT_EQ(get32(frm + 2) & 0x180000u, 0u);       // no MU bits: the peer is no MU beamformer
}

TEST_F(IeBuild, WmeParameterAndInformation) {
  ieee80211_wme_ac acs[4] = {{0, 3, 4, 10, 0}, {0, 7, 4, 10, 0}, {0, 2, 3, 4, 94}, {0, 2, 2, 3, 47}};
  std::memcpy(ic.ic_wme.wme_bss_eff, acs, sizeof(acs));
  ic.ic_wme.wme_bss_param_count = 1;
  vap.iv_uapsd = 1;
  UCHAR* p = ieee80211_add_wme_param(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("dd18 0050f2 02 01 01 81 00 03a40000 27a40000 42435e00 62322f00"));

  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_uapsd = 0x0F;
  peer.ni_flags = IEEE80211_NODE_UAPSD_ON;
  p = ieee80211_add_wmeinfo(frm, &peer, 0, nullptr, 0);
  EXPECT_EQ(span(frm, p), hex("dd07 0050f2 02 00 01 0f"));
  peer.ni_flags = 0;
  p = ieee80211_add_wmeinfo(frm, &peer, 0, nullptr, 0);
  EXPECT_EQ(span(frm, p), hex("dd07 0050f2 02 00 01 00"));
  peer.ni_ext_flags = IEEE80211_NODE_UAPSD;  // an access point that offered U-APSD in its WMM element
  p = ieee80211_add_wmeinfo(frm, &peer, 0, nullptr, 0);
  EXPECT_EQ(span(frm, p), hex("dd07 0050f2 02 00 01 0f"));
  peer.ni_ext_flags = 0;
  const UCHAR ts[3] = {0xAA, 0xBB, 0xCC};
  p = ieee80211_add_wmeinfo(frm, &peer, 2, ts, 3);
  EXPECT_EQ(span(frm, p), hex("dd09 0050f2 02 02 01 aabbcc"));
  p = ieee80211_add_wmeinfo(frm, &peer, 5, nullptr, 0);
  EXPECT_EQ(span(frm, p), hex("dd05 0050f2 02 05"));
}

TEST_F(IeBuild, MakerElementsAndOperatingMode) {
  UCHAR* p = ieee80211_add_oui_advcap(frm, &vap, 0x10, 2);
  EXPECT_EQ(span(frm, p), hex("dd09 001ca7 01 01 00 10 0200"));
  p = ieee80211_add_oui_advcap(frm, &vap, 0, 2);
  EXPECT_EQ(get16(frm + 9), 0x7FFF);
  p = ieee80211_add_oui_extcap(frm, 0x0007, 9);
  EXPECT_EQ(span(frm, p), hex("dd0a 001ca7 04 01 00 0700 09 00"));

  ic.ic_rx_chainmask = 0x3;
  vap.iv_chwidth = 2;
  ULONG rxs = 0;
  p = ieee80211_add_opmode(frm, &vap, &rxs);
  EXPECT_EQ(p - frm, 1);
  EXPECT_EQ(frm[0], 0x12);
  EXPECT_EQ(rxs, 2u);
}

TEST_F(IeBuild, ChannelSwitchWrapper) {
  ieee80211_channel target{};
  target.ic_ieee = 44;
  target.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
  target.ic_vht_center = 42;
  target.ic_maxregpower = 10;
  // 20 MHz without a country: nothing at all.
  EXPECT_EQ(ieee80211_add_chan_switch_wrapper(frm, &vap, &target, 20, 0), frm);
  UCHAR* p = ieee80211_add_chan_switch_wrapper(frm, &vap, &target, 80, 0);
  EXPECT_EQ(span(frm, p), hex("c40b c203 01 2a 00 c304 02 1414 14"));
  // 40 MHz from an 80-MHz radio to a VHT40-below channel: segment 0 is two channels down.
  target.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40MINUS;
  ic.ic_curmode = IEEE80211_MODE_11AC_VHT80;
  p = ieee80211_add_vht_wide_bw_switch(frm, &vap, &target, 40);
  EXPECT_EQ(span(frm, p), hex("c203 00 2a 00"));
  const UCHAR country[] = {7, 6, 'U', 'S', ' ', 1, 11, 20};
  std::memcpy(vap.iv_country_ie, country, sizeof(country));
  vap.iv_country_band = IEEE80211_CHAN_2GHZ;  // built for the vap's band
  p = ieee80211_add_chan_switch_wrapper(frm, &vap, &target, 20, 1);
  EXPECT_EQ(span(frm, p), hex("c408 0706 555320 010b14"));
  // A country element that leaves no room for the switch elements inside one wrapper is left out.
  vap.iv_country_ie[1] = 250;
  target.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80;
  UCHAR big[600];
  p = ieee80211_add_chan_switch_wrapper(big, &vap, &target, 80, 1);
  EXPECT_EQ(span(big, p), hex("c40b c203 01 2a 00 c304 02 1414 14"));
}

TEST_F(IeBuild, CountryElementIsRebuiltWhenTheBandChanges) {
  struct {
    UCHAR num;
    ULONG flags;
    CHAR power;
    UCHAR ext;
  } table[] = {
      {1, IEEE80211_CHAN_2GHZ, 20, 0},  {2, IEEE80211_CHAN_2GHZ, 20, 0},
      {2, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, 20, 0},                    // seen: skipped
      {3, IEEE80211_CHAN_2GHZ, 20, 0},  {4, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HALF, 20, 0},  // half rate
      {5, IEEE80211_CHAN_2GHZ, 20, 0},  {6, IEEE80211_CHAN_2GHZ, 20, 0},
      {36, IEEE80211_CHAN_5GHZ, 17, 0}, {40, IEEE80211_CHAN_5GHZ, 17, 0},
      {44, IEEE80211_CHAN_5GHZ, 17, IEEE80211_CHAN_EXT_RADAR_FOUND},             // blocked by radar
      {48, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_TURBO, 17, 0},                  // turbo
  };
  ULONG n = 0;
  for (const auto& t : table) {
    ieee80211_channel& c = ic.ic_channels[n++];
    c = ieee80211_channel{};
    c.ic_ieee = t.num;
    c.ic_flags = t.flags;
    c.ic_maxregpower = t.power;
    c.ic_extflags = t.ext;
  }
  ic.ic_channel_count = n;
  std::memcpy(ic.ic_country_iso, "US ", 3);
  // 2.4 GHz: two triplets and the pad byte.
  UCHAR* p = ieee80211_add_country(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("070a 555320 010314 050214 00"));
  EXPECT_EQ(vap.iv_country_band, IEEE80211_CHAN_2GHZ);
  EXPECT_TRUE(ic.ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE);
  EXPECT_EQ(DebugLinesWith("CountryIE: skip half/quarter rate chan 4"), 1);
  // The same band again: the kept copy.
  ic.ic_channels[0].ic_maxregpower = 5;
  p = ieee80211_add_country(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("070a 555320 010314 050214 00"));
  // 5 GHz: rebuilt.
  chan.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM;
  p = ieee80211_add_country(frm, &vap);
  EXPECT_EQ(span(frm, p), hex("070a 555320 240111 280111 00"));  // 5-GHz numbers are not consecutive
  EXPECT_EQ(DebugLinesWith("CountryIE: skip turbo chan 48"), 1);
  // No country: no element, and the radio no longer uses one.
  ic.ic_country_iso[2] = 0;
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
  EXPECT_EQ(ieee80211_add_country(frm, &vap), frm);
  EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE);
}

// BIP test vector: broadcast deauthentication, key id 4, IPN 4, with the key the key API installed.
TEST_F(IeBuild, MmieMatchesTheBipVector) {
  Bytes key = hex("4ea9543e09cf2b1eca66ffc58bdecbcf");
  ASSERT_TRUE(world.SetIntegrityKey(&vap, key.data(), 3));  // incremented before use
  Bytes f = hex("c0000000ffffffffffff02000000000002000000000009000200");
  f.resize(f.size() + 18);
  UCHAR* end = ieee80211_add_mmie(&vap, f.data(), 26);
  ASSERT_EQ(end, f.data() + 44);
  EXPECT_EQ(f, hex("c0000000ffffffffffff020000000000020000000000090002004c10040004000000000048dfbfa7b8278872"));
  EXPECT_EQ(vap.iv_igtk.wk_keytsc, 4u);
  ieee80211_clear_igtk(&vap);
  EXPECT_EQ(ieee80211_add_mmie(&vap, f.data(), 26), nullptr);
  EXPECT_EQ(note().rfind("Invalid key", 0), 0u);
}

TEST_F(IeBuild, MmieIpnCarriesAndWrapsAt48Bits) {
  Bytes key(16, 0x11);
  ASSERT_TRUE(world.SetIntegrityKey(&vap, key.data(), 0xFFFFFF));
  UCHAR f[60] = {0xC0};
  ieee80211_add_mmie(&vap, f, 26);
  EXPECT_EQ(span(f + 30, f + 36), hex("000000010000"));
  // New key material: the same bytes again would be a reinstall that keeps the counter in use.
  Bytes rekey(16, 0x22);
  ASSERT_TRUE(world.SetIntegrityKey(&vap, rekey.data(), 0xFFFFFFFFFFFFull));
  ieee80211_add_mmie(&vap, f, 26);
  EXPECT_EQ(vap.iv_igtk.wk_keytsc, 0u);
}

// Group robust frames sent from two threads at once never share a packet number: a receiver would drop the second
// as a replay.
TEST_F(IeBuild, ConcurrentSendersTakeDistinctIpns) {
  Bytes key(16, 0x22);
  ASSERT_TRUE(world.SetIntegrityKey(&vap, key.data(), 0));
  constexpr int kPerThread = 2000;
  std::vector<ULONGLONG> seen[2];
  auto send = [&](std::vector<ULONGLONG>* out) {
    for (int i = 0; i < kPerThread; ++i) {
      UCHAR f[60] = {0xC0};
      ieee80211_add_mmie(&vap, f, 26);
      ULONGLONG ipn = 0;
      for (int b = 0; b < 6; ++b) ipn |= (ULONGLONG)f[30 + b] << (8 * b);
      out->push_back(ipn);
    }
  };
  vk::kernel::Thread a(send, &seen[0]), b(send, &seen[1]);
  {
    vk::kernel::ExternalWaitScope joining;
    a.join();
    b.join();
  }
  std::set<ULONGLONG> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(vap.iv_igtk.wk_keytsc, 2u * kPerThread);
}

}  // namespace
