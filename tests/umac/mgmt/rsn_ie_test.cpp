// RSN, WPA and WAPI: parser edge cases and the vap's own elements.
#include "tests/umac/mgmt/mgmt_fixture.h"

namespace {

// GoogleTest builds a new fixture object for each test, while settings made inside one test carry
// on to its later steps. The build tests rely on that and change only the fields that differ
// between two calls.
struct RsnIe : MgmtFixture {};

// One row: elem is the whole element in hex, ID and length bytes included, with 16-bit fields in
// little-endian order. The cipher sets are bit masks with one bit per cipher number, so 000fac04
// gives 0x8 and 000fac02 gives 0x2.
struct ParseCase {
  const char* name;
  const char* elem;
  int result;
  const char* note;  // the refusal text, or null
  ULONG auth, ucast, mcast, mgmt;
  USHORT keymgmt, caps;
};

// The rows follow the order in which the parser gets through the element. The auth mode is
// expected even for a six-byte body, but the group cipher stays 0 when the length or version is
// refused. An unknown pairwise suite leaves an empty set and is refused, whereas an unknown AKM is
// accepted with an empty key management set.
TEST_F(RsnIe, ParseTable) {
  const ParseCase cases[] = {
      {"len 6", "3006 0100 000fac04", 13, "too short, len 6", 0x40, 0, 0, 0, 0, 0},
      {"len 10 no suites", "300a 0100 000fac04 0000 0000", 13, "ucast cipher set empty", 0x40, 0, 0x8, 0, 0, 0},
      {"bad version", "3014 0200 000fac04 0100 000fac04 0100 000fac02 0000", 13, "bad version 2", 0x40, 0, 0, 0, 0, 0},
      {"unknown pairwise only", "300e 0100 000fac04 0100 000fac09 0000", 13, "ucast cipher set empty", 0x40, 0, 0x8, 0,
       0, 0},
      {"psk ccmp", "3014 0100 000fac04 0100 000fac04 0100 000fac02 0000", 0, nullptr, 0x40, 0x8, 0x8, 0, 2, 0},
      {"cckm only", "3012 0100 000fac02 0100 000fac04 0100 00409600", 0, nullptr, 0xC0, 0x8, 0x2, 0, 0x400, 0},
      {"no known akm", "3012 0100 000fac04 0100 000fac04 0100 00409601", 0, nullptr, 0x40, 0x8, 0x8, 0, 0, 0},
      {"sha256 akms", "3016 0100 000fac04 0100 000fac04 0200 000fac05 000fac06", 0, nullptr, 0x40, 0x8, 0x8, 0, 0x180,
       0},
      {"akm list too long", "3016 0100 000fac04 0100 000fac04 0300 000fac02 000fac01", 13,
       "key mgmt alg data too short", 0x40, 0x8, 0x8, 0, 0, 0},
      {"mfp capable", "3014 0100 000fac04 0100 000fac04 0100 000fac02 8000", 0, nullptr, 0x40, 0x8, 0x8, 0x40, 2,
       0x80},
      {"mfp + cmac suite", "301a 0100 000fac04 0100 000fac04 0100 000fac02 8000 0000 000fac06", 0, nullptr, 0x40, 0x8,
       0x8, 0x40, 2, 0x80},
      {"mfp + other mgmt suite", "301a 0100 000fac04 0100 000fac04 0100 000fac02 8000 0000 000fac04", 13,
       "invalid multicast/group management", 0x40, 0x8, 0x8, 0, 2, 0x80},
      {"pmkid list short", "301d 0100 000fac04 0100 000fac04 0100 000fac02 0000 0100 00112233445566", 13,
       "key mgmt OMKID data too short", 0x40, 0x8, 0x8, 0, 2, 0},
      {"wep40 group keylen", "3014 0100 000fac01 0100 000fac05 0100 000fac01 0000", 0, nullptr, 0x40, 0x1, 0x1, 0, 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes e = hex(c.elem);
    ieee80211_rsnparms r;
    // Cleared for each row so that the text sought below comes from this parse; two rows expect
    // the same refusal text.
    vk::kernel::ClearDebugOutput();
    EXPECT_EQ(ieee80211_parse_rsn(&vap, e.data(), (ULONG)e.size(), &r), c.result);
    if (c.note != nullptr) {
      EXPECT_NE(note().find(c.note), std::string::npos) << note();
    }
    EXPECT_EQ(r.rsn_authmodeset, c.auth);
    // A refused row with a nonzero pairwise value is not compared here. The management cipher, key
    // management and capabilities of refused rows are not compared either, so those columns bind
    // only when the result is 0.
    if (c.result == 0 || c.ucast == 0) {
      EXPECT_EQ(r.rsn_ucastcipherset, c.ucast);
    }
    EXPECT_EQ(r.rsn_mcastcipherset, c.mcast);
    if (c.result == 0) {
      EXPECT_EQ(r.rsn_mcastmgmtcipherset, c.mgmt);
      EXPECT_EQ(r.rsn_keymgmtset, c.keymgmt);
      EXPECT_EQ(r.rsn_caps, c.caps);
    }
  }
  // The parser must also work without a vap. The pairwise suite 000fac01 is 40-bit WEP, hence a
  // key length of 40 / 8 = 5 bytes.
  ieee80211_rsnparms r;
  Bytes e = hex("3014 0100 000fac04 0100 000fac01 0100 000fac02 0000");
  ASSERT_EQ(ieee80211_parse_rsn(nullptr, e.data(), (ULONG)e.size(), &r), 0);
  EXPECT_EQ(r.rsn_ucastkeylen, 5);
}

TEST_F(RsnIe, ElementLongerThanItsSpaceIsRefused) {
  Bytes e = hex("3014 0100 000fac04 0100 000fac04 0100 000fac02 0000");
  ieee80211_rsnparms r;
  // The body is 0x14 = 20 bytes, so the element takes 22 with its two-byte header; a stated space
  // of 21 must be refused.
  EXPECT_EQ(ieee80211_parse_rsn(&vap, e.data(), (ULONG)e.size() - 1, &r), 13);
  // One byte cannot hold both ID and length, and a null pointer with no space must be refused
  // without being read.
  EXPECT_EQ(ieee80211_parse_wpa(&vap, e.data(), 1, &r), 13);
  EXPECT_EQ(ieee80211_parse_wapi(&vap, nullptr, 0, &r), 13);
}

TEST_F(RsnIe, WpaParse) {
  ieee80211_rsnparms r;
  // The body holds the four-byte OUI and type, the version, the group suite, two pairwise suites
  // and one AKM: 4 + 2 + 4 + 2 + 8 + 2 + 4 = 26 = 0x1a. TKIP (0x2) and CCMP (0x8) together give
  // the 0xA expected below.
  Bytes e = hex("dd1a 0050f201 0100 0050f202 0200 0050f204 0050f202 0100 0050f202");
  ASSERT_EQ(ieee80211_parse_wpa(&vap, e.data(), (ULONG)e.size(), &r), 0);
  EXPECT_EQ(r.rsn_authmodeset, 0x20u);
  EXPECT_EQ(r.rsn_mcastcipherset, 0x2u);
  EXPECT_EQ(r.rsn_ucastcipherset, 0xAu);
  EXPECT_EQ(r.rsn_keymgmtset, 2);
  // The body ends right after a pairwise count of zero.
  Bytes s = hex("dd0c 0050f201 0100 0050f202 0000");
  EXPECT_EQ(ieee80211_parse_wpa(&vap, s.data(), (ULONG)s.size(), &r), 13);
  Bytes u = hex("dd16 0050f201 0100 0050f202 0100 0050f203 0100 0050f202");
  EXPECT_EQ(ieee80211_parse_wpa(&vap, u.data(), (ULONG)u.size(), &r), 13);
  EXPECT_NE(note().find("ucast cipher set empty"), std::string::npos);
}

TEST_F(RsnIe, WapiParse) {
  ieee80211_rsnparms r;
  // WAPI lists the AKM suites before the unicast ciphers, the reverse of RSN. The unknown unicast
  // suite 00147209 is skipped, because a known one stands beside it.
  Bytes two = hex("4418 0100 0100 00147201 0200 00147201 00147209 00147201 0000");
  ASSERT_EQ(ieee80211_parse_wapi(&vap, two.data(), (ULONG)two.size(), &r), 0);
  EXPECT_EQ(r.rsn_ucastcipherset, 1u << IEEE80211_CIPHER_WAPI);
  EXPECT_EQ(r.rsn_mcastcipherset, 1u << IEEE80211_CIPHER_WAPI);
  EXPECT_EQ(r.rsn_keymgmtset, 1);
  EXPECT_EQ(r.rsn_authmodeset, 0x100u);
  // Unlike the RSN parser, this one refuses an element whose only AKM is unknown.
  Bytes noakm = hex("4414 0100 0100 00147209 0100 00147201 00147201 0000");
  EXPECT_EQ(ieee80211_parse_wapi(&vap, noakm.data(), (ULONG)noakm.size(), &r), 13);
  EXPECT_NE(note().find("no acceptable key mgmt alg"), std::string::npos);
  Bytes mc = hex("4414 0100 0100 00147202 0100 00147201 00147200 0000");
  EXPECT_EQ(ieee80211_parse_wapi(&vap, mc.data(), (ULONG)mc.size(), &r), 13);
  EXPECT_NE(note().find("mcast cipher mismatch; got 7, expected 4"), std::string::npos);
  // Two AKM suites and one unicast suite in a 20-byte body leave two bytes for the four-byte multicast suite:
  // refused without reading past the element.
  Bytes cut = hex("4414 0100 0200 00147201 00147202 0100 00147201 0014");
  EXPECT_EQ(ieee80211_parse_wapi(&vap, cut.data(), (ULONG)cut.size(), &r), 13);
}

TEST_F(RsnIe, RsnBuildAccessPoint) {
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  // The pairwise list comes from the vap and the group suite from the BSS node. CCMP is written
  // before TKIP although its bit is the higher one.
  vap.iv_rsn.rsn_ucastcipherset = (1u << IEEE80211_CIPHER_AES_CCM) | (1u << IEEE80211_CIPHER_TKIP);
  vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK;
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_TKIP;
  UCHAR* p = ieee80211_setup_rsn_ie(&vap, frm);
  EXPECT_EQ(span(frm, p), hex("3018 0100 000fac02 0200 000fac04 000fac02 0100 000fac02 0000"));
  // Management frame protection configured on the radio: capable and required, no PMKID, BIP suite.
  ic.ic_mfp = 1;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  p = ieee80211_setup_rsn_ie(&vap, frm);
  EXPECT_EQ(span(frm, p), hex("301a 0100 000fac04 0100 000fac04 0100 000fac02 c000 0000 000fac06"));
  // Round trip through the parser.
  ieee80211_rsnparms r;
  // The builder returns the address just past the element, so p - frm is 28: two header bytes and
  // a body of 0x1a = 26.
  ASSERT_EQ(ieee80211_parse_rsn(&vap, frm, (ULONG)(p - frm), &r), 0);
  EXPECT_EQ(r.rsn_mcastmgmtcipherset, 1u << IEEE80211_CIPHER_AES_CMAC);
  EXPECT_EQ(r.rsn_caps, 0xC0);
}

TEST_F(RsnIe, RsnBuildStationWithPmkidAndSha256) {
  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  // The vap allows two AKMs but the BSS only the SHA-256 one, so the station's element names just
  // 000fac06.
  vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK | MGMT_KEYMGMT_PSK_SHA256;
  vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  bss.ni_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK_SHA256;
  bss.ni_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
  vap.iv_pmkid_count = 1;
  // The cached PMKID is filed under the BSS's own address; it adds a count and 16 bytes, making
  // the body 20 + 2 + 16 = 38 = 0x26.
  std::memcpy(vap.iv_pmkid_list[0].bssid, bss.ni_bssid, 6);
  std::memset(vap.iv_pmkid_list[0].pmkid, 0xAB, 16);
  UCHAR* p = ieee80211_setup_rsn_ie(&vap, frm);
  EXPECT_EQ(span(frm, p),
            hex("3026 0100 000fac04 0100 000fac04 0100 000fac06 8000 0100 abababababababababababababababab"));
  // The BSS without MFP capable: the vap's MFP bits go.
  bss.ni_rsn.rsn_caps = 0;
  ieee80211_setup_rsn_ie(&vap, frm);
  // The capabilities lie at offset 20: header 2, version 2, group suite 4, then two lists of 2 + 4
  // each.
  EXPECT_EQ(get16(frm + 20), 0);
}

TEST_F(RsnIe, WpaAndWapiBuild) {
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_TKIP;
  vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_8021X;
  // The key length picks the WEP suite: 13 bytes are 104 bits, written as 0050f205.
  vap.iv_rsn.rsn_mcastkeylen = 13;
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_WEP;
  UCHAR* p = ieee80211_setup_wpa_ie(&vap, frm);
  EXPECT_EQ(span(frm, p), hex("dd16 0050f201 0100 0050f205 0100 0050f202 0100 0050f201"));
  // Nonzero capabilities add two bytes at the end, so the body grows from 0x16 to 0x18; when zero
  // they are left out.
  vap.iv_rsn.rsn_caps = 2;
  // A group cipher that has no WPA suite is written as four zero bytes.
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CMAC;
  p = ieee80211_setup_wpa_ie(&vap, frm);
  EXPECT_EQ(span(frm, p), hex("dd18 0050f201 0100 00000000 0100 0050f202 0100 0050f201 0200"));

  vap.iv_opmode = IEEE80211_M_STA;
  // Both key management bits are set, so two AKM suites are written. The multicast suite is the
  // WAPI one although the BSS node still holds the CMAC cipher from above.
  vap.iv_rsn.rsn_keymgmtset = 0x3;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WAPI;
  p = ieee80211_setup_wapi_ie(&vap, frm);
  EXPECT_EQ(span(frm, p), hex("441a 0100 0200 00147201 00147202 0100 00147201 00147201 0000 0000"));
  ieee80211_rsnparms r;
  EXPECT_EQ(ieee80211_parse_wapi(&vap, frm, (ULONG)(p - frm), &r), 0);
}

TEST_F(RsnIe, GetRsnIeRespectsTheStatedSpace) {
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK;
  bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  UCHAR buf[64];
  std::memset(buf, 0xEE, sizeof(buf));
  // On entry the buffer's first byte names the wanted element and the second states the space
  // behind the header. The body needs 20 bytes, so 19 is refused and 20 just fits.
  buf[0] = 0x30;
  buf[1] = 19;
  EXPECT_EQ(wlan_get_rsn_ie(&vap, buf), (NTSTATUS)0x80000005);
  buf[1] = 20;
  EXPECT_EQ(wlan_get_rsn_ie(&vap, buf), 0);
  EXPECT_EQ(buf[1], 20);
  // The element fills bytes 0 to 21; byte 22 must keep its fill pattern.
  EXPECT_EQ(buf[22], 0xEE);
  // With management frame protection the element needs 28 bytes: the caller's 22 are not enough.
  ic.ic_mfp = 1;
  std::memset(buf, 0xEE, sizeof(buf));
  buf[0] = 0x30;
  buf[1] = 20;
  EXPECT_EQ(wlan_get_rsn_ie(&vap, buf), (NTSTATUS)0x80000005);
  // The refusal comes before anything is copied, so the body bytes stay as they were.
  EXPECT_EQ(buf[2], 0xEE);
  // For another element ID the call succeeds and leaves the body untouched, even though the space
  // would be too small for the RSN element.
  buf[0] = 0x31;
  EXPECT_EQ(wlan_get_rsn_ie(&vap, buf), 0);
  EXPECT_EQ(buf[2], 0xEE);
}

}  // namespace
