// Capability and operation element parsers: the edge cases of each.
#include <cstdarg>

#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/mgmt/mgmt_frame.h"

namespace {

// Feeds hand-written element bytes to the capability, operation, WMM, TSPEC and channel-switch
// parsers, then checks return codes, debug notes and what was stored in the peer, the vap and the
// radio. Radio and stack hooks are replaced by small fakes that reach the running test through a
// static pointer or a namespace variable, since they carry no state of their own. Steps within a
// test share one peer, vap and radio, and many expectations rest on what the previous call left
// behind, so calls and table rows cannot be reordered freely.
LONG_PTR count_obss_update(void*, ...);

struct IeParse : MgmtFixture {
  int width_changes = 0, nss_changes = 0, obss_updates = 0;
  // The hooks below capture nothing, so their counts reach the fixture through this pointer. SetUp
  // must set it before a parser can trigger a hook.
  static IeParse* self;
  void SetUp() override {
    MgmtFixture::SetUp();
    self = this;
    ic.ic_chwidth_change = [](ieee80211_node*) { self->width_changes++; };
    ic.ic_nss_change = [](ieee80211_node*) { self->nss_changes++; };
    ic.ic_enable_obss_scan = count_obss_update;
  }
};
IeParse* IeParse::self = nullptr;
// Defined after the fixture because the body needs the complete type; the declaration at the top
// lets SetUp install it.
LONG_PTR count_obss_update(void*, ...) {
  IeParse::self->obss_updates++;
  return 0;
}

// The buffer holds three elements, at offsets 0, 5 and 8, the last with an empty body. The body
// pointer skips the id and length bytes, so element 0x2d at offset 5 yields offset 7. The result
// is 0 when found and 13 otherwise, and an empty body still counts as found.
TEST_F(IeParse, FindSubie) {
  Bytes b = hex("0003 616263 2d01 ff dd00");
  ULONG len = 0;
  const UCHAR* body = nullptr;
  EXPECT_EQ(ieee80211_find_subie(b.data(), (ULONG)b.size(), 0x2d, &len, &body), 0);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(body, b.data() + 7);
  EXPECT_EQ(ieee80211_find_subie(b.data(), (ULONG)b.size(), 0xdd, &len, &body), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ieee80211_find_subie(b.data(), (ULONG)b.size(), 0x30, &len, &body), 13);
  EXPECT_EQ(ieee80211_find_subie(b.data(), 0, 0x00, &len, &body), 13);
  // An element running past the end, and a lone id byte, are refused before the sought id is reached.
  EXPECT_EQ(ieee80211_find_subie(b.data(), 8, 0xdd, &len, &body), 13);
  // Length 4 cuts the first element, which needs five bytes. Length 6 leaves only the id byte of
  // the second, with no length to read.
  EXPECT_EQ(ieee80211_find_subie(b.data(), 4, 0x2d, &len, &body), 13);
  EXPECT_EQ(ieee80211_find_subie(b.data(), 6, 0x2d, &len, &body), 13);
}

// The offset is the 24-byte management header plus the fixed fields of the subtype: 12 bytes for a
// beacon or probe response, 4 for an association request, 6 for a response, 10 for a reassociation
// request, none for a probe request. A frame ending exactly there is accepted with zero element
// bytes; one byte less, as with 0x30 at 29, gives null. Subtype 0xB0 gives null however long the
// frame is.
TEST_F(IeParse, MgmtGetIes) {
  struct {
    ULONG subtype, len;
    long offset;  // -1: none
  } cases[] = {{0x80, 30, -1}, {0x80, 36, 36}, {0x50, 40, 36}, {0x00, 28, 28}, {0x10, 30, 30}, {0x30, 29, -1},
               {0x20, 34, 34}, {0x40, 24, 24}, {0x40, 20, -1}, {0xB0, 60, -1}};
  UCHAR f[64]{};
  for (const auto& c : cases) {
    ULONG n = 0;
    const UCHAR* p = ieee80211_mgmt_get_ies(f, c.len, c.subtype, &n);
    if (c.offset < 0) {
      EXPECT_EQ(p, nullptr) << c.subtype << "/" << c.len;
    } else {
      EXPECT_EQ(p, f + c.offset) << c.subtype;
      EXPECT_EQ(n, c.len - (ULONG)c.offset);
    }
  }
}

// This parser takes the element body without id and length, unlike the VHT one, which takes the
// whole element.
TEST_F(IeParse, HtCapabilitiesOnAccessPoint) {
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS;
  ic.ic_get_chan_width = [](ieee80211_channel*) { return 1; };
  ic.ic_ht40_2g_allowed = 1;
  ic.ic_sgi_enable = 1;
  Bytes body(26, 0);
  put16(body.data(), 0x4000 | 0x0060 | 0x0004 | 0x0002);  // intolerant, SGI 20/40, SM dynamic, 40 MHz
  // The byte is 0x17. Length exponent 3 gives 2^(13+3) - 1 = 65535 bytes, and density code 5 gives
  // 4 microseconds.
  body[2] = 0x03 | (5 << 2);
  ieee80211_parse_htcap(&peer, body.data());
  EXPECT_EQ(peer.ni_smps, 4);
  // The word sent is 0x4066; removing bit 0x0020 leaves 0x4046.
  EXPECT_EQ(peer.ni_htcap, 0x4046);  // short GI 20 dropped: the radio enables only short GI 40
  EXPECT_EQ(peer.ni_chwidth, 1);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_40_INTOLERANT);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_HT);
  EXPECT_EQ(peer.ni_maxampdu, 65535u);
  EXPECT_EQ(peer.ni_mpdudensity, 4u);
  // SM field 2 (reserved) keeps the settled state.
  put16(body.data(), 0x0008 | 0x0002);
  ieee80211_parse_htcap(&peer, body.data());
  EXPECT_EQ(peer.ni_smps, 4);
  // The reserved value is also replaced in the stored word: SM field 1 is written back, matching
  // the state kept in ni_smps.
  EXPECT_EQ(peer.ni_htcap & 0x000C, 0x0004);
  // 2.4-GHz 40 MHz disabled on the radio: the peer is 20 MHz.
  ic.ic_ht40_2g_allowed = 0;
  // SM field 3 means power save is disabled and maps to ni_smps 1. The peer still claims 40 MHz
  // here, so width 0 comes from the radio's setting alone.
  put16(body.data(), 0x000C | 0x0002);
  ieee80211_parse_htcap(&peer, body.data());
  EXPECT_EQ(peer.ni_smps, 1);
  EXPECT_EQ(peer.ni_chwidth, 0);
}

TEST_F(IeParse, HtOperationAndUplinkEnhance) {
  // The peer needs the 40 MHz capability bit beforehand, otherwise the operation element could not
  // widen it.
  peer.ni_htcap = 0x0002;
  const UCHAR ul[6] = {0x00, 0x18, 0xE7, 1, 2, 3};
  std::memcpy(peer.ni_macaddr, ul, 6);
  Bytes body(22, 0);
  body[0] = 6;
  // Low two bits 3 put the secondary channel below, giving offset -1; bit 2 allows the wider
  // channel.
  body[1] = 0x07;  // below, 40 MHz allowed
  put16(body.data() + 2, 0x000C);
  ieee80211_parse_htinfo(&peer, body.data());
  EXPECT_EQ(peer.ni_chwidth, 1);
  EXPECT_EQ(peer.ni_extoffset, -1);
  EXPECT_EQ(peer.ni_txburst, 1);
  EXPECT_EQ(peer.ni_nongf, 1);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_UL_ENHANCE);
  EXPECT_EQ(peer.ni_htinfo[0], 6);
  // The flag set by the first call has to be cleared by the second, not merely left alone, now
  // that the peer has a VHT word.
  peer.ni_vhtcap = 1;
  body[1] = 0x02;  // reserved offset: none
  ieee80211_parse_htinfo(&peer, body.data());
  EXPECT_EQ(peer.ni_chwidth, 0);
  EXPECT_EQ(peer.ni_extoffset, 0);
  EXPECT_FALSE(peer.ni_flags & IEEE80211_NODE_UL_ENHANCE);
}

// The stored word keeps just what both sides can use, so the same kind of element gives different
// results before and after iv_sgi80 is set. Multi-byte fields are little-endian: faff is read as
// 0xFFFA.
TEST_F(IeParse, VhtCapabilitiesAndOperation) {
  vap.iv_chwidth = 2;
  peer.ni_htcap = 0x0002;
  peer.ni_maxampdu = 65535;
  Bytes e = hex("bf0c b0010000 faff 0000 fcff 0000");
  ieee80211_parse_vhtcap(&peer, e.data());
  EXPECT_EQ(peer.ni_vhtcap, 0u);  // nothing this side can use
  EXPECT_EQ(peer.ni_chwidth, 1);  // 80 MHz needs a VHT word
  EXPECT_EQ(peer.ni_maxampdu, 65535u);  // exponent 0: the HT value stays
  EXPECT_EQ(peer.ni_vht_rxmap, 0xFFFA);
  EXPECT_EQ(peer.ni_vht_txmap, 0xFFFC);
  vap.iv_sgi80 = 1;
  // The word is 0x03800020: short GI for 80 MHz, plus length exponent 7 in bits 23 to 25, which
  // gives 2^(13+7) - 1 = 1048575 bytes.
  Bytes e2 = hex("bf0c 20008003 faff 0000 faff 0000");
  ieee80211_parse_vhtcap(&peer, e2.data());
  EXPECT_EQ(peer.ni_chwidth, 2);
  EXPECT_EQ(peer.ni_maxampdu, (1u << 20) - 1);
  Bytes op = hex("c005 01 2a 00 fcff");
  ieee80211_parse_vhtop(&peer, op.data());
  EXPECT_EQ(peer.ni_chwidth, 2);
  EXPECT_EQ(peer.ni_vht_center0, 42);
  EXPECT_EQ(peer.ni_vht_basic_mcs, 0xFFFC);
  Bytes bad = hex("c005 03 2a 00 fcff");
  ieee80211_parse_vhtop(&peer, bad.data());
  EXPECT_EQ(note(), "Unsupported Channel Width.\n");
  Bytes shortop = hex("c002 01 2a");
  // Zeroed first so that a parser accepting the two-byte body would show up by storing 42 again.
  peer.ni_vht_center0 = 0;
  ieee80211_parse_vhtop(&peer, shortop.data());
  EXPECT_EQ(peer.ni_vht_center0, 0);
}

// In the operating mode byte, bits 0 and 1 are the width, bits 4 to 6 the stream count less one,
// and bit 7 marks the beamforming form. Each row starts from the width and stream count the row
// before left. 0x22 asks for three streams, but chain mask 0x3 caps it at two, so only the width
// changes there.
TEST_F(IeParse, OperatingModeTable) {
  ic.ic_tx_chainmask = 0x3;
  struct {
    UCHAR byte;
    ULONG subtype;
    UCHAR width, nss;
    int width_calls, nss_calls;
    const char* note;
  } cases[] = {
      {0x83, 0x80, 0, 1, 0, 0, "Beamforming is unsupported.\n"},
      {0x03, 0x80, 0, 1, 0, 0, "Unsupported Channel Width.\n"},
      {0x11, 0xD0, 1, 2, 1, 1, "NSS changed from 1 to 2.\n"},
      {0x22, 0x80, 2, 2, 1, 0, "Bandwidth changed from 1 to 2.\n"},  // 3 streams: above the own count
      {0x00, 0x00, 0, 1, 0, 0, "NSS changed from 2 to 1.\n"},        // association request: no radio calls
  };
  peer.ni_nss = 1;
  for (const auto& c : cases) {
    // Only the counters restart for each row; the peer's state carries over.
    width_changes = nss_changes = 0;
    ieee80211_parse_opmode(&peer, c.byte, c.subtype);
    EXPECT_EQ(peer.ni_chwidth, c.width) << int(c.byte);
    EXPECT_EQ(peer.ni_nss, c.nss) << int(c.byte);
    EXPECT_EQ(width_changes, c.width_calls) << int(c.byte);
    EXPECT_EQ(nss_changes, c.nss_calls) << int(c.byte);
    EXPECT_EQ(note(), c.note);
  }
  // The last row left one stream, so reaching two here shows that the element form decodes its
  // body byte in the same way.
  Bytes e = hex("c701 11");
  ieee80211_parse_opmode_notify(&peer, e.data(), 0x80);
  EXPECT_EQ(peer.ni_nss, 2);
}

TEST_F(IeParse, ObssScanParameters) {
  Bytes twelve = hex("4a0c 0500 0a00 0a00 c800 1400 0100");
  // A value that is neither the default nor in the element, so the fallback to defaults is
  // visible.
  peer.ni_obss[0] = 1;
  ieee80211_parse_obss_scan(&peer, twelve.data());
  const USHORT defaults[7] = {20, 10, 200, 200, 20, 5, 25};
  EXPECT_EQ(std::memcmp(peer.ni_obss, defaults, 14), 0);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_OBSS_SCAN);
  EXPECT_NE(note().find("invalid len: 12"), std::string::npos);
  Bytes good = hex("4a0e 0500 0a00 0a00 c800 1400 0100 0000");
  // Turned on only after the short element, so the update count starts with the first valid set.
  vap.iv_obss_on = 1;
  ic.ic_cap_flags |= IEEE80211_CAP_OBSS_OFFLOAD;  // the firmware scans: an update goes to the radio's slot
  ieee80211_parse_obss_scan(&peer, good.data());
  EXPECT_EQ(peer.ni_obss[0], 5);
  EXPECT_EQ(obss_updates, 1);
  ieee80211_parse_obss_scan(&peer, good.data());
  EXPECT_EQ(obss_updates, 1);  // unchanged set: no update
  // Differs from the good set only in its first value, 4 instead of 5. The refusal brings back the
  // default 20 rather than keeping the previous 5.
  Bytes bad = hex("4a0e 0400 0a00 0a00 c800 1400 0100 0000");
  ieee80211_parse_obss_scan(&peer, bad.data());
  EXPECT_EQ(peer.ni_obss[0], 20);
  EXPECT_NE(note().find("invalid param"), std::string::npos);
  EXPECT_EQ(ieee80211_obss_params_equal(nullptr, defaults), 0);
}

TEST_F(IeParse, MpduDensityAndWmm) {
  // Codes 1 to 3 stand for a quarter, a half and one microsecond; the fractions are rounded up to
  // 1.
  const ULONG us[8] = {0, 1, 1, 1, 2, 4, 8, 16};
  for (ULONG c = 0; c < 8; ++c) EXPECT_EQ(ieee80211_parse_mpdudensity(c), us[c]);

  Bytes info = hex("dd07 0050f2 02 00 01 6a");  // max SP 3 (6), BE and BK... bits 3 and 1
  EXPECT_EQ(ieee80211_parse_wmeie(info.data(), &peer), 1);
  EXPECT_TRUE(peer.ni_flags & IEEE80211_NODE_UAPSD_ON);
  EXPECT_EQ(peer.ni_uapsd_maxsp, 6);
  // 0x6A has bits 1, 3, 5 and 6 set. Bit 3 fills entry 0 (best effort), bit 1 entry 2 (video), and
  // bits 5 and 6 give the service period limit of 6.
  const UCHAR trig[4] = {1, 0, 1, 0};
  EXPECT_EQ(std::memcmp(peer.ni_uapsd_trig, trig, 4), 0);
  Bytes shortinfo = hex("dd06 0050f2 02 00 01");
  EXPECT_EQ(ieee80211_parse_wmeie(shortinfo.data(), &peer), -1);
  EXPECT_NE(note().find("WME IE"), std::string::npos);

  UCHAR q = 0;
  EXPECT_EQ(ieee80211_parse_wmeinfo(&vap, info.data(), &q), 1);
  EXPECT_EQ(q, 0x6A);
  // Parsing the same element again, with q now holding its byte, reports 0 for nothing new.
  EXPECT_EQ(ieee80211_parse_wmeinfo(&vap, info.data(), &q), 0);

  // Each access class has a four-byte record. In 52435e00, 0x52 is AIFSN 2, the admission bit and
  // class 2; 0x43 is ECWmin 3 and ECWmax 4; 5e00 is a TXOP limit of 94. A repeat returns 0 unless
  // the force argument is set.
  Bytes param = hex("dd18 0050f2 02 01 01 03 00 03a40000 27a40000 52435e00 62322f00");
  EXPECT_EQ(ieee80211_parse_wmeparams(&vap, param.data(), &q, 0), 1);
  EXPECT_EQ(ic.ic_wme.wme_bss_params[2].acm, 1);
  EXPECT_EQ(ic.ic_wme.wme_bss_params[2].aifsn, 2);
  EXPECT_EQ(ic.ic_wme.wme_bss_params[2].txoplimit, 94);
  EXPECT_EQ(ic.ic_wme.wme_bss_params[1].logcwmax, 10);
  EXPECT_EQ(ieee80211_parse_wmeparams(&vap, param.data(), &q, 0), 0);
  EXPECT_EQ(ieee80211_parse_wmeparams(&vap, param.data(), &q, 1), 1);
  Bytes shortparam = hex("dd17 0050f2 02 01 01 03 00 03a40000 27a40000 52435e00 62322f");
  EXPECT_EQ(ieee80211_parse_wmeparams(&vap, shortparam.data(), &q, 1), -1);

  // A set a station must not use (IEEE 802.11: AIFSN at least 2, ECWmin at most ECWmax) is refused whole, forced
  // or not, and the last valid one stays; a later valid set with the same count is still taken.
  struct Case {
    const char* name;
    const char* element;
    int result;
  } cases[] = {
      {"AIFSN 1", "dd18 0050f2 02 01 01 04 00 01a40000 27a40000 52435e00 62322f00", -1},
      {"AIFSN 0", "dd18 0050f2 02 01 01 04 00 03a40000 27a40000 52435e00 60322f00", -1},
      {"ECWmin above ECWmax", "dd18 0050f2 02 01 01 04 00 03a40000 2745 0000 52435e00 62322f00", -1},
      {"ECWmin equal to ECWmax, AIFSN 2", "dd18 0050f2 02 01 01 04 00 02440000 27a40000 52435e00 62322f00", 1},
  };
  // The refused rows carry count 4, and so does the valid last row. Its result of 1 shows that a
  // refusal does not record the count. That row must stay last, since it replaces the set the
  // refused rows are compared with.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes e = hex(c.element);
    for (int force = 0; force < 2; ++force) {
      // The valid row runs unforced only, because forcing would hide whether its count was still
      // seen as new.
      if (c.result > 0 && force) continue;
      EXPECT_EQ(ieee80211_parse_wmeparams(&vap, e.data(), &q, force), c.result);
    }
    if (c.result < 0) {
      // One entry for each class a refused row alters, so storing part of a bad set would be
      // caught.
      EXPECT_EQ(ic.ic_wme.wme_bss_params[0].aifsn, 3);
      EXPECT_EQ(ic.ic_wme.wme_bss_params[1].logcwmin, 4);
      EXPECT_EQ(ic.ic_wme.wme_bss_params[3].aifsn, 2);
    }
  }
  EXPECT_EQ(ic.ic_wme.wme_bss_params[0].aifsn, 2);
  EXPECT_EQ(ic.ic_wme.wme_bss_params[0].logcwmax, 4);
}

TEST_F(IeParse, ExtendedCapabilitiesMakerAndTimeout) {
  // Byte 0 carries extended channel switching (bit 2) and byte 3 interworking (bit 31). The top
  // two bits of byte 4 become ni_tdls 3.
  Bytes e = hex("7f08 04000080 c0000000");
  ieee80211_process_extcap_ie(&peer, e.data());
  EXPECT_TRUE(peer.ni_ext_flags & IEEE80211_NODE_INTERWORKING);
  EXPECT_TRUE(peer.ni_ext_flags & IEEE80211_NODE_ECSA);
  EXPECT_EQ(peer.ni_tdls, 3u);
  // Only four bytes, so nothing for ni_tdls is present; the old value must be reset, not kept.
  Bytes s = hex("7f04 00000000");
  ieee80211_process_extcap_ie(&peer, s.data());
  EXPECT_FALSE(peer.ni_ext_flags & (IEEE80211_NODE_INTERWORKING | IEEE80211_NODE_ECSA));
  EXPECT_EQ(peer.ni_tdls, 0u);

  Bytes maker = hex("dd0a 001ca7 04 01 00 0300 07 00");
  ieee80211_parse_oui_advcap(&peer, maker.data());
  EXPECT_EQ(peer.ni_flags & (IEEE80211_NODE_MAKER_CAP | IEEE80211_NODE_MAKER_AGGR | IEEE80211_NODE_40_CAPABLE |
                             IEEE80211_NODE_MAKER_CAP2),
            IEEE80211_NODE_MAKER_CAP | IEEE80211_NODE_MAKER_AGGR | IEEE80211_NODE_40_CAPABLE);
  EXPECT_EQ(peer.ni_maker_param, 7);

  Bytes ti = hex("3805 03 e8030000");
  EXPECT_EQ(ieee80211_parse_timeout_interval(&vap, ti.data()), 1);
  EXPECT_EQ(vap.iv_comeback_time, 1000u);
  // Same value but interval type 2 instead of 3: it is not a comeback time, and the stored one is
  // reset to 0.
  Bytes ti2 = hex("3805 02 e8030000");
  ieee80211_parse_timeout_interval(&vap, ti2.data());
  EXPECT_EQ(vap.iv_comeback_time, 0u);
}

TEST_F(IeParse, MembershipAndUserPosition) {
  // Bit 4 of byte 1 is group 8 + 4 = 12.
  UCHAR member[8] = {0, 0x10, 0, 0, 0, 0, 0, 0};  // group 12
  ieee80211_parse_membership_status(&peer, member, nullptr);
  EXPECT_EQ(peer.ni_gid, 12);
  UCHAR pos[16] = {};
  // Positions take two bits per group, so group 12 sits at bits 24 and 25. The position is looked
  // up with the group stored by the membership call, which must come first.
  put32(pos, 2u << 24);
  ieee80211_parse_user_position(&peer, pos, nullptr);
  EXPECT_EQ(peer.ni_user_pos, 2);
  UCHAR none[8] = {};
  ieee80211_parse_membership_status(&peer, none, nullptr);
  EXPECT_EQ(note(), "Invalid gid\n");
  ieee80211_parse_user_position(&peer, pos, nullptr);
  EXPECT_EQ(note(), "Invalid gid\n");
}

TEST_F(IeParse, NewChannelModes) {
  // The set lacks HT40PLUS on 2.4 GHz, HT40MINUS on both bands and VHT80. Modes chosen from a CSA
  // fall back to the next narrower one present: a wide-bandwidth element for 80 MHz gives VHT40,
  // and an offset below channel 36 gives HT20. Operating classes 128 and 83 name their mode
  // directly, without that check, while class 99 leaves the choice to the channel number. With
  // neither a CSA nor an ECSA the result is -1.
  ic.ic_phymode_caps = (1u << IEEE80211_MODE_11G) | (1u << IEEE80211_MODE_11NG_HT20) | (1u << IEEE80211_MODE_11A) |
                       (1u << IEEE80211_MODE_11NA_HT20) | (1u << IEEE80211_MODE_11NA_HT40PLUS) |
                       (1u << IEEE80211_MODE_11AC_VHT20) | (1u << IEEE80211_MODE_11AC_VHT40);
  Bytes csa6 = hex("2503 01 06 05");
  Bytes csa36 = hex("2503 01 24 05");
  Bytes above = hex("3e01 01");
  Bytes below = hex("3e01 03");
  Bytes wb80 = hex("c203 01 2a 00");
  Bytes ecsa128 = hex("3c04 01 80 24 05");
  Bytes ecsa83 = hex("3c04 01 53 06 05");
  Bytes ecsa99 = hex("3c04 01 63 06 05");
  struct {
    const UCHAR *csa, *ecsa, *sec, *wb;
    int vht;
    int mode;
  } cases[] = {
      {csa6.data(), nullptr, nullptr, nullptr, 0, IEEE80211_MODE_11G},
      {csa6.data(), nullptr, above.data(), nullptr, 0, IEEE80211_MODE_11NG_HT20},  // no HT40PLUS in the set
      {csa36.data(), nullptr, nullptr, nullptr, 0, IEEE80211_MODE_11A},
      {csa36.data(), nullptr, above.data(), nullptr, 0, IEEE80211_MODE_11NA_HT40PLUS},
      {csa36.data(), nullptr, below.data(), nullptr, 0, IEEE80211_MODE_11NA_HT20},
      {csa36.data(), nullptr, nullptr, nullptr, 1, IEEE80211_MODE_11AC_VHT20},
      {csa36.data(), nullptr, nullptr, wb80.data(), 0, IEEE80211_MODE_11AC_VHT40},  // no VHT80 in the set
      {nullptr, ecsa128.data(), nullptr, nullptr, 0, IEEE80211_MODE_11AC_VHT80},   // even without it in the set
      {nullptr, ecsa83.data(), nullptr, nullptr, 0, IEEE80211_MODE_11NG_HT40PLUS},
      {nullptr, ecsa99.data(), nullptr, nullptr, 0, IEEE80211_MODE_11G},
      {nullptr, nullptr, above.data(), nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    UCHAR ch = 0;
    EXPECT_EQ(ieee80211_get_new_sw_chan_mode(&peer, c.csa, c.ecsa, c.sec, c.wb, c.vht, &ch), c.mode)
        << (c.csa ? int(c.csa[3]) : -1) << " " << (c.ecsa ? int(c.ecsa[3]) : -1);
  }
}

}  // namespace

namespace {

struct Tspec : MgmtFixture {};
int addts_ac;
LONG_PTR record_addts(void* vap, ...) {
  va_list args;
  va_start(args, vap);
  // The access class is read as an int from the variable arguments, so the caller has to pass it
  // with that promoted type.
  addts_ac = va_arg(args, int);
  va_end(args);
  return 0;
}

TEST_F(Tspec, AddtsResponseAndMobilityDomain) {
  Bytes e(63, 0);
  e[0] = 0xDD;
  e[1] = 61;
  e[8] = 5 << 1;  // TID 5
  e[9] = 5 << 3;  // user priority 5: video
  // Medium time counts units of 32 microseconds: 100 * 32 = 3200 admitted for class 2.
  put16(e.data() + 61, 100);
  // No valid class is -1, so the value tells whether the radio's hook ran at all.
  addts_ac = -1;
  ic.ic_wmm_addts = record_addts;
  ieee80211_process_tspec_ie(&peer, e.data());
  EXPECT_EQ(ic.ic_tid_up[5], 5);
  EXPECT_EQ(ic.ic_ac_admitted[2], 3200u);
  EXPECT_EQ(addts_ac, 2);
  EXPECT_EQ(ic.ic_tspec[1][8], 5 << 1);
  e[8] = 7 << 1;
  // Saving fills slot 0 of ic_tspec, while the processed response above went to slot 1.
  ieee80211_save_tspec(&vap, e.data());
  EXPECT_EQ(ic.ic_tspec[0][8], 7 << 1);
  e[8] = 9 << 1;
  addts_ac = -1;
  ieee80211_process_tspec_ie(&peer, e.data());
  // Traffic id 9 is refused before the radio is told.
  EXPECT_EQ(addts_ac, -1);
  EXPECT_EQ(note(), "Invalid traffic id from received addts response=9\n");
  e[8] = 3 << 1;
  ic.ic_wmm_vdev_set_params = [](ieee80211_vap*) { return 5; };
  ieee80211_process_tspec_ie(&peer, e.data());
  EXPECT_EQ(note(), "wme_vdev_set_params failed, error code=5\n");
  Bytes shorte = hex("dd05 0050f20202");
  ieee80211_process_tspec_ie(&peer, shorte.data());
  EXPECT_NE(note().find("Invalid paras"), std::string::npos);

  Bytes md = hex("3603 a1b201");
  EXPECT_EQ(ieee80211_parse_mdie(&vap, md.data()), 1);
  EXPECT_EQ(span(ic.ic_mdie, ic.ic_mdie + 5), md);
  Bytes bad = hex("3604 a1b20100");
  // Cleared first so that storing the four-byte body, which the parser must refuse, would bring
  // 0xA1 back.
  ic.ic_mdie[2] = 0;
  ieee80211_parse_mdie(&vap, bad.data());
  EXPECT_EQ(ic.ic_mdie[2], 0);
}

}  // namespace

namespace {

// Channel 11 in the radio's table as an 11G channel and as an HT40-minus one.
struct CsaAction : MgmtFixture {
  ieee80211_channel* target = nullptr;  // the 11G entry
  static CsaAction* me;
  // Status the fake channel change returns; tests set it before each call to choose the outcome.
  NTSTATUS chanchange = 0;
  int completes = 0;
  void SetUp() override {
    MgmtFixture::SetUp();
    me = this;
    // The HT40-minus entry comes first, so a lookup by channel number alone would pick it instead
    // of the 11G target.
    ic.ic_channels[0] = ieee80211_channel{};
    ic.ic_channels[0].ic_ieee = 11;
    ic.ic_channels[0].ic_freq = 2462;
    ic.ic_channels[0].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS;
    ic.ic_channels[1] = ieee80211_channel{};
    ic.ic_channels[1].ic_ieee = 11;
    ic.ic_channels[1].ic_freq = 2462;
    ic.ic_channels[1].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
    ic.ic_channel_count = 2;
    target = &ic.ic_channels[1];
    ic.ic_radio_flags_ext.set(IEEE80211_FEXT_CSA_HANDLING);
    ic.ic_phymode_caps = (1u << IEEE80211_MODE_11G) | (1u << IEEE80211_MODE_11NG_HT40MINUS);
    // Any other tag yields an error status, so a switch started with the wrong tag fails the test
    // instead of passing unnoticed.
    mgmt_stack.resmgr_vap_chanchange = [](ieee80211_radio*, ieee80211_vap*, ieee80211_channel*, ULONG tag) -> NTSTATUS {
      return tag == 0x1234 ? me->chanchange : (NTSTATUS)0xC000000D;
    };
    mgmt_stack.csa_switch_complete = [](ieee80211_vap*, NTSTATUS) { me->completes++; };
  }
  void TearDown() override {
    // Removes the hooks that point at this test before the base fixture is taken down.
    mgmt_stack = {};
    MgmtFixture::TearDown();
  }
  // A processed switch leaves this flag set, and the next call would be refused; tests clear it to
  // stand in for the end of the switch.
  void switch_done() { ic.ic_radio_flags_ext.clear(IEEE80211_FEXT_CHANSWITCH_RUNNING); }
};
CsaAction* CsaAction::me = nullptr;

TEST_F(CsaAction, OnlyTheFirstElementCounts) {
  // CSA to channel 11 followed by a secondary-offset element: the offset is not used (11G, not HT40 minus).
  Bytes body = hex("0004 2503 01 0b 05 3e01 03");
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, body.data(), (ULONG)body.size()), 0);
  EXPECT_EQ(ic.ic_chanswitch_mode, (ULONG)IEEE80211_MODE_11G);
  EXPECT_EQ(ic.ic_chanswitch_width, 0);
  EXPECT_EQ(ic.ic_curchan, target);
  // With status 0 the switch completes within the call: the current channel has moved and the
  // completion hook has run once.
  EXPECT_EQ(completes, 1);
  EXPECT_TRUE(chan.ic_extflags & 0x20);
  // Already switching: refused, the caller announces it.
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, body.data(), (ULONG)body.size()), (NTSTATUS)0xC000000D);
  switch_done();
  // This status is not treated as a failure: the call returns 0, with the count 7 kept in the peer
  // and the target in the vap. 0xC0000001 below is handed back to the caller.
  chanchange = (NTSTATUS)0xC0232001;
  Bytes ecsa = hex("0004 3c04 01 51 0b 07");
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, ecsa.data(), (ULONG)ecsa.size()), 0);
  EXPECT_EQ(peer.ni_chanswitch_count, 7);
  EXPECT_EQ(vap.iv_chanswitch_target, target);
  switch_done();
  chanchange = (NTSTATUS)0xC0000001;
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, body.data(), (ULONG)body.size()), (NTSTATUS)0xC0000001);
  // Unknown channel, handling off, a truncated element: nothing to do.
  switch_done();
  Bytes unknown = hex("0004 2503 01 0c 05");
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, unknown.data(), (ULONG)unknown.size()), 0);
  EXPECT_EQ(note(), "new channel is not found\n");
  Bytes cut = hex("0004 2503 01");
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, cut.data(), (ULONG)cut.size()), 0);
  // Clears the running flag along with the handling one, so the 0 below comes from handling being
  // off; a switch still running would give 0xC000000D.
  ic.ic_radio_flags_ext = 0;
  EXPECT_EQ(ieee80211_process_csa_ecsa_ie(&peer, body.data(), (ULONG)body.size()), 0);
}

}  // namespace
