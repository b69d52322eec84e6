// Application-element handles: what each holds, the vap's per-type lists and totals, and what the frame builders
// take from them.
#include <algorithm>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_app_ie.h"

namespace {

constexpr NTSTATUS kInvalid = (NTSTATUS)0xC000000Du;
constexpr NTSTATUS kBufferOverflow = (NTSTATUS)0x80000005u;

struct AppIe : StackStandin {
  PVOID a = nullptr;
  PVOID b = nullptr;
  void SetUp() override {
    StackStandin::SetUp();
    a = wlan_mlme_app_ie_create(&vap);
    b = wlan_mlme_app_ie_create(&vap);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
  }
  void TearDown() override {
    wlan_mlme_app_ie_delete(a);
    wlan_mlme_app_ie_delete(b);
    StackStandin::TearDown();
  }
  NTSTATUS set(PVOID h, ULONG type, const char* elements) {
    Bytes e = hex(elements);
    return wlan_mlme_app_ie_set(h, type, e.empty() ? nullptr : e.data(), (ULONG)e.size());
  }
  Bytes appended(ULONG type, size_t room = 64) {
    UCHAR out[128]{};
    NdisAcquireSpinLock(&vap.iv_lock);
    UCHAR* end = ieee80211_mlme_app_ie_append(&vap, type, out, out + room);
    NdisReleaseSpinLock(&vap.iv_lock);
    return Bytes(out, end);
  }
};

TEST_F(AppIe, EachHandleKeepsItsElementsPerFrameTypeAndTheNewestGoOutFirst) {
  ASSERT_EQ(set(a, IEEE80211_FRAME_TYPE_BEACON, "dd03 aabbcc"), STATUS_SUCCESS);
  ASSERT_EQ(set(b, IEEE80211_FRAME_TYPE_BEACON, "dd02 1122"), STATUS_SUCCESS);
  ASSERT_EQ(set(b, IEEE80211_FRAME_TYPE_PROBERESP, "dd01 99"), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_BEACON], 9u);
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_BEACON), hex("dd02 1122 dd03 aabbcc"));
  EXPECT_EQ(vap.iv_app_ie_type_changed[IEEE80211_FRAME_TYPE_BEACON], 0) << "the append took the change";
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_PROBERESP), hex("dd01 99"));
  // Replacing keeps the place in the list and adjusts the total by the difference; a longer one grows the buffer.
  ASSERT_EQ(set(a, IEEE80211_FRAME_TYPE_BEACON, "dd06 010203040506"), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_BEACON], 12u);
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_BEACON), hex("dd02 1122 dd06 010203040506"));
  // An element that no longer fits is left out whole; the others still go.
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_BEACON, 7), hex("dd02 1122"));
  // Length 0 unlinks; on an entry that is not linked it changes no total but still marks the elements changed.
  ASSERT_EQ(set(b, IEEE80211_FRAME_TYPE_BEACON, ""), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_BEACON], 8u);
  vap.iv_app_ie_changed = 0;
  ASSERT_EQ(set(b, IEEE80211_FRAME_TYPE_BEACON, ""), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_BEACON], 8u);
  EXPECT_EQ(vap.iv_app_ie_changed, 1);
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_BEACON), hex("dd06 010203040506"));
  // Deleting a handle takes all of its elements off the vap.
  vap.iv_app_ie_changed = 0;
  wlan_mlme_app_ie_delete(a);
  a = nullptr;
  EXPECT_EQ(vap.iv_app_ie_changed, 1);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_BEACON], 0u);
  EXPECT_TRUE(appended(IEEE80211_FRAME_TYPE_BEACON).empty());
  EXPECT_EQ(appended(IEEE80211_FRAME_TYPE_PROBERESP), hex("dd01 99"));
}

TEST_F(AppIe, ReadingBackAndTheRefusals) {
  ASSERT_EQ(set(a, IEEE80211_FRAME_TYPE_ASSOCRESP, "dd03 aabbcc"), STATUS_SUCCESS);
  UCHAR out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ULONG len = 0;
  EXPECT_EQ(wlan_mlme_app_ie_get(a, IEEE80211_FRAME_TYPE_ASSOCRESP, out, &len, 4), kBufferOverflow);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(out[0], 0xEE) << "nothing copied into a short buffer";
  EXPECT_EQ(wlan_mlme_app_ie_get(a, IEEE80211_FRAME_TYPE_ASSOCRESP, nullptr, &len, 0), kBufferOverflow);
  EXPECT_EQ(wlan_mlme_app_ie_get(a, IEEE80211_FRAME_TYPE_ASSOCRESP, out, &len, 5), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(out, out + 5), hex("dd03 aabbcc"));
  EXPECT_EQ(set(a, 6, "dd01 00"), kInvalid);
  EXPECT_EQ(wlan_mlme_app_ie_get(a, 6, out, &len, 8), kInvalid);
  EXPECT_EQ(wlan_mlme_app_ie_set(nullptr, 1, out, 1), kInvalid);
  wlan_mlme_app_ie_delete(nullptr);  // logged, nothing else
  // Elements that would carry the vap's 16-bit total past its range are refused and the old ones stay.
  Bytes big(0xFFFF, 0xDD);
  EXPECT_EQ(wlan_mlme_app_ie_set(b, IEEE80211_FRAME_TYPE_ASSOCRESP, big.data(), (ULONG)big.size()), kInvalid);
  EXPECT_EQ(vap.iv_app_ie_total[IEEE80211_FRAME_TYPE_ASSOCRESP], 5u);
}

TEST_F(AppIe, AStationsAssociationRequestCarriesTheHandlesElementsAndTheirRsnReplacesItsOwn) {
  static const char kRsn[] = "3014 0100 000fac04 0100 000fac04 0100 000fac02 0000";
  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  vap.iv_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  vap.iv_rsn.rsn_keymgmtset = 2;
  UCHAR frame[MGMT_BUF_SIZE]{};
  auto rsn_count = [&](ULONG len) {
    int n = 0;
    for (const UCHAR* p = frame + 28; p + 2 <= frame + len; p += 2 + p[1])
      if (p[0] == IEEE80211_ELEMID_RSN) ++n;
    return n;
  };
  ULONG len = ieee80211_setup_assoc(&peer, frame, 0, nullptr);
  ASSERT_EQ(rsn_count(len), 1) << "built from the vap's policy";
  Bytes own = hex(std::string("dd03 aabbcc ").append(kRsn).c_str());
  ASSERT_EQ(wlan_mlme_app_ie_set(a, IEEE80211_FRAME_TYPE_ASSOCREQ, own.data(), (ULONG)own.size()), STATUS_SUCCESS);
  len = ieee80211_setup_assoc(&peer, frame, 0, nullptr);
  EXPECT_EQ(rsn_count(len), 1) << "only the handle's";
  ASSERT_GE(len, own.size());
  EXPECT_EQ(Bytes(frame + len - own.size(), frame + len), own) << "the handle's elements end the request";
}

}  // namespace

namespace {

// The FT elements of a fast transition as the station port sets them through the MLME: the authentication
// request's (frame type 5) and the reassociation request's (frame type 3).
struct FtElements : AppIe {
  void SetUp() override {
    AppIe::SetUp();
    if (vap.iv_mlme == nullptr) {
      ASSERT_EQ(ieee80211_mlme_vattach(&vap), 0);
      attached = true;
    }
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap.iv_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap.iv_rsn.rsn_keymgmtset = 0x40;  // FT-PSK
  }
  void TearDown() override {
    wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_AUTH, nullptr, 0);
    wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, nullptr, 0);
    ic.ic_roam_flag = 0;
    if (attached) ieee80211_mlme_vdetach(&vap);
    AppIe::TearDown();
  }
  // The ids of the elements behind `fixed` bytes of a frame's body; empty unless they end with the frame.
  static std::vector<UCHAR> Ids(const Bytes& frame, size_t fixed) {
    std::vector<UCHAR> ids;
    size_t at = 24 + fixed;
    for (; at + 2 <= frame.size() && at + 2 + frame[at + 1] <= frame.size(); at += 2 + frame[at + 1])
      ids.push_back(frame[at]);
    return at == frame.size() ? ids : std::vector<UCHAR>{};
  }
  bool attached = false;
  // MDE, a bare FTE (SNonce only) and an RSNE naming a PMK (FT-PSK, CCMP).
  const Bytes mde = hex("3603 4d5a00");
  const Bytes fte = hex(std::string("3752 0000").append(96, '0').append("1111111111111111111111111111111111111111111111111111111111111111").c_str());
  const char* rsn_ccmp = "3026 0100 000fac04 0100 000fac04 0100 000fac04 0000 0100 00112233445566778899aabbccddeeff";
  // The same with a pairwise cipher this stack does not know (GCMP-256).
  const char* rsn_unknown = "3026 0100 000fac04 0100 000fac09 0100 000fac04 0000 0100 00112233445566778899aabbccddeeff";
};

TEST_F(FtElements, TheAuthenticationRequestOfAFastTransitionCarriesThePlatformsElements) {
  Bytes ies = mde;
  Bytes rsn = hex(rsn_ccmp);
  ies.insert(ies.begin(), rsn.begin(), rsn.end());
  ies.insert(ies.end(), fte.begin(), fte.end());
  ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_AUTH, ies.data(), (ULONG)ies.size()), 0);
  ic.ic_roam_flag = 1;
  ASSERT_EQ(ieee80211_send_auth(&peer, 1, 0, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get16(sent[0].data() + 24), 2) << "fast BSS transition";
  ASSERT_EQ(sent[0].size(), 24u + 6 + ies.size());
  EXPECT_EQ(Bytes(sent[0].begin() + 30, sent[0].end()), ies) << "as the platform gave them, nothing added";
}

TEST_F(FtElements, AReassociationRequestCarriesOnlyThePlatformsRsnEvenOneTheStackCannotRead) {
  for (const char* rsn : {rsn_ccmp, rsn_unknown}) {
    Bytes ies = mde;
    ies.insert(ies.end(), fte.begin(), fte.end());
    Bytes r = hex(rsn);
    ies.insert(ies.end(), r.begin(), r.end());
    ASSERT_EQ(wlan_mlme_set_appie(&vap, IEEE80211_FRAME_TYPE_ASSOCREQ, ies.data(), (ULONG)ies.size()), 0);
    UCHAR frame[MGMT_BUF_SIZE]{};
    const UCHAR previous[6] = {2, 0, 0, 0, 0, 9};
    const ULONG len = ieee80211_setup_assoc(&peer, frame, 1, previous);
    const std::vector<UCHAR> ids = Ids(Bytes(frame, frame + len), 10);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), IEEE80211_ELEMID_RSN), 1) << rsn;
    EXPECT_EQ(Bytes(frame + len - ies.size(), frame + len), ies) << "the platform's elements as given";
  }
}

}  // namespace
