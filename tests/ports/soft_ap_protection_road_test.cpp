// The soft AP's watch over its channel on the real port: what its host does with the PS-Polls the firmware holds
// nothing for, and the protection its beacons announce while a legacy network beacons nearby.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "sim/air/access_point.h"
#include "tests/ports/soft_ap_fixture.h"
#include "umac/core/vap_params.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using namespace vk::ports_test;

const char kSsid[] = "vk-guard";
constexpr uint8_t kEidErp = 42, kEidHtOperation = 61;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint16_t kReasonNotAssociated = 7;

// What one of the access point's beacons announces about protection.
struct Protection {
  bool erp = false;  // the ERP element's Use_Protection bit
  int ht = -1;       // the HT operation's protection field (-1: no HT operation element)
};

class SoftApProtectionRoad : public SoftApFixture {
 protected:
  // 11NG HT20 on channel 6.
  void Configure() override { ConfigureApOnChannel6(8); }
  void StartAp() {
    ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 2000));
    Run(300);
  }
  // What the access point's latest beacon announces, after `ms` more.
  std::optional<Protection> Latest(ULONG ms) {
    const size_t before = Beacons().size();
    RunWorld(ms, 100);
    auto beacons = Beacons();
    if (beacons.size() <= before) return std::nullopt;
    auto view = air::ParseFrame(beacons.back());
    if (!view || view->body_len < 12) return std::nullopt;
    auto elements = air::ParseElements(view->body + 12, view->body_len - 12);
    if (!elements) return std::nullopt;
    const air::Element* erp = air::FindElement(*elements, kEidErp);
    const air::Element* op = air::FindElement(*elements, kEidHtOperation);
    EXPECT_NE(erp, nullptr) << "an ERP element in every beacon on channel 6";
    if (erp == nullptr || erp->len < 1) return std::nullopt;
    Protection p;
    p.erp = (erp->data[0] & kErpUseProtection) != 0;
    if (op != nullptr && op->len >= 4) p.ht = op->data[2] & 3;
    return p;
  }
  // The access point's frames to `to` on the air since record `from` (first transmissions only).
  std::vector<air::Bytes> FramesTo(const air::Mac& to, size_t from) {
    std::vector<air::Bytes> out;
    auto records = peer_.world().air().History();
    for (size_t i = from; i < records.size(); i++) {
      auto v = air::ParseFrame(records[i].mpdu);
      if (v && v->a1 == to && v->a2 == Bssid() && !(v->fc & air::kFcRetry)) out.push_back(records[i].mpdu);
    }
    return out;
  }
};

// The firmware answers a dozing station's PS-Poll from the frames it holds; a poll it holds nothing for is the
// host's: one null data frame for the station's own AID, nothing for another AID, and a deauthentication for a
// sender that is not associated.
TEST_F(SoftApProtectionRoad, PsPollsTheFirmwareHoldsNothingForAreAnsweredByTheHost) {
  StartAp();
  air::Station& s = AddStation(0x01, "");
  Associate(s, kSsid);
  ASSERT_EQ(s.state(), air::Station::State::Connected) << s.Failure();
  const uint16_t aid = s.Aid();
  ASSERT_NE(aid, 0);
  s.EnterPowerSave();
  Run(50);
  const air::Mac stranger = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x77};

  struct Case {
    const char* name;
    air::Mac from;
    uint16_t poll_aid;
    const char* want;  // "null", "nothing" or "deauth"
  };
  const Case cases[] = {
      {"own AID, nothing held", s.address(), aid, "null"},
      {"another station's AID", s.address(), (uint16_t)(aid + 1), "nothing"},
      {"a sender that never associated", stranger, 1, "deauth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t history = peer_.world().air().History().size();
    const ULONG bad_aid = ap_->Vap->iv_ap_stats.pspoll_badaid;
    const ULONG unassoc = ap_->Vap->iv_ap_stats.pspoll_unassoc;
    peer_.world().air().Transmit(&s, air::PsPoll(c.poll_aid, Bssid(), c.from));
    Run(50);
    // One answer at most: the firmware and the host never both answer a poll.
    std::vector<air::Bytes> answers = FramesTo(c.from, history);
    const std::string want = c.want;
    if (want == "null") {
      ASSERT_EQ(answers.size(), 1u);
      auto v = air::ParseFrame(answers[0]);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->type, air::kData);
      EXPECT_EQ(v->subtype, air::kNullData);
      EXPECT_EQ(answers[0][1] & 0x10, 0) << "no power-management bit";
      EXPECT_FALSE(v->more_data());
    } else if (want == "nothing") {
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(ap_->Vap->iv_ap_stats.pspoll_badaid, bad_aid + 1);
    } else {
      ASSERT_EQ(answers.size(), 1u);
      auto v = air::ParseFrame(answers[0]);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->type, air::kMgmt);
      EXPECT_EQ(v->subtype, air::kDeauth);
      ASSERT_GE(v->body_len, 2u);
      EXPECT_EQ(v->body[0] | v->body[1] << 8, kReasonNotAssociated);
      EXPECT_EQ(ap_->Vap->iv_ap_stats.pspoll_unassoc, unassoc + 1);
    }
  }
  EXPECT_EQ(s.state(), air::Station::State::Connected) << "the polls cost the station nothing";
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
}

// A neighbouring network on the access point's channel: an 802.11b one turns on ERP protection and the HT
// protection for non-members; a non-HT 802.11g one only the latter; an HT one neither. The next periodic check at
// least ten seconds after the neighbour went quiet ends the protection.
TEST_F(SoftApProtectionRoad, ALegacyNeighbourTurnsProtectionOnUntilItHasGone) {
  struct Case {
    const char* name;
    bool erp, ht;
    bool want_erp;
    int want_ht;
  };
  const Case cases[] = {
      {"802.11b", false, false, true, 1},
      {"802.11g without HT", true, false, false, 1},
      {"802.11n", true, true, false, 0},
  };
  // Protection by CTS-to-self when it is needed (the configuration's default is none).
  ieee80211_radio* ic = ap_->Vap->iv_ic;
  ASSERT_EQ(wlan_set_device_param(ic, 13, 1), STATUS_SUCCESS);
  ASSERT_EQ(wlan_set_device_param(ic, 8, 1), STATUS_SUCCESS);
  StartAp();
  auto quiet = Latest(300);
  ASSERT_TRUE(quiet.has_value());
  ASSERT_FALSE(quiet->erp);
  ASSERT_EQ(quiet->ht, 0);
  uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    air::ApConfig config;
    config.ssid = "neighbour";
    config.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, ++n};
    config.channel = air::Channel::Of(6);
    config.erp = c.erp;
    config.ht = c.ht;
    auto neighbour = std::make_unique<air::AccessPoint>(peer_.world().air(), config);
    auto with = Latest(500);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->erp, c.want_erp);
    EXPECT_EQ(with->ht, c.want_ht);
    // Still there a while later: the protection holds while its beacons keep coming.
    with = Latest(12000);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->erp, c.want_erp);
    EXPECT_EQ(with->ht, c.want_ht);

    neighbour->Vanish();
    neighbour.reset();
    // Protection no longer needed is dropped by the periodic check (every 15 s) once 10 s passed without a beacon.
    auto after = Latest(26000);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->erp) << "protection ended once the neighbour was gone";
    EXPECT_EQ(after->ht, 0);
  }
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
