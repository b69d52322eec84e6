// The 40-MHz soft-AP road on the real port: an access point configured for HT40 above on channel 6 starts on 40 MHz
// (the firmware's channel and the beacons on the air say so), narrows its BSS to 20 MHz while a 40-MHz intolerant
// station is associated and widens it again once the station has left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "tests/ports/soft_ap_fixture.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using namespace vk::ports_test;

const char kSsid[] = "vk-ht40";
constexpr uint8_t kEidHtOperation = 61;
constexpr uint16_t kHtCap40Mhz = 0x0002;
constexpr uint16_t kHtCap40Intolerant = 0x4000;

// What a beacon says of the BSS's width.
struct Width {
  uint8_t primary = 0;
  uint8_t secondary_offset = 0;  // 0 none, 1 above, 3 below
  bool any_width = false;        // the STA channel width bit: 40 MHz in use
  bool cap_40 = false;           // the HT capabilities offer 40 MHz
};

// A station's configuration with these HT capability bits added.
std::function<void(air::StationConfig&)> HtCapabilities(uint16_t bits) {
  return [bits](air::StationConfig& c) { c.ht_capabilities |= bits; };
}

std::optional<Width> BeaconWidth(const air::Bytes& beacon) {
  auto view = air::ParseFrame(beacon);
  if (!view || view->body_len < 12) return std::nullopt;
  auto elements = air::ParseElements(view->body + 12, view->body_len - 12);
  if (!elements) return std::nullopt;
  const air::Element* op = air::FindElement(*elements, kEidHtOperation);
  const air::Element* cap = air::FindElement(*elements, air::kEidHtCap);
  if (op == nullptr || op->len < 2 || cap == nullptr || cap->len < 2) return std::nullopt;
  Width w;
  w.primary = op->data[0];
  w.secondary_offset = op->data[1] & 3;
  w.any_width = (op->data[1] & 4) != 0;
  w.cap_40 = ((cap->data[0] | cap->data[1] << 8) & kHtCap40Mhz) != 0;
  return w;
}

class SoftApHt40Road : public SoftApFixture {
 protected:
  // 11NGHT40PLUS on channel 6, with 40 MHz allowed on 2.4 GHz.
  void Configure() override {
    ConfigureApOnChannel6(11);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enable2GHzHt40Cap", 1);
  }
  // The start scans for overlapping networks first (up to 4 s).
  void StartHt40Ap() { ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 6000)); }
  // The width the latest beacon on the air announces (after `ms` more).
  std::optional<Width> LatestWidth(ULONG ms) {
    const size_t before = Beacons().size();
    Run(ms);
    auto beacons = Beacons();
    if (beacons.size() <= before) return std::nullopt;
    return BeaconWidth(beacons.back());
  }
  // The centre frequency of the firmware's access-point vdev.
  uint32_t FirmwareCentre() {
    for (const auto& [id, v] : peer_.world().wmi().Vdevs())
      if (v.type == 1 && std::memcmp(v.mac, ap_->Vap->iv_myaddr, 6) == 0) return v.center_freq;
    return 0;
  }
};

TEST_F(SoftApHt40Road, AnHt40AboveAccessPointOnChannel6StartsOn40MhzOnTheAir) {
  StartHt40Ap();
  EXPECT_EQ(ChannelNumber(), 6u);
  EXPECT_EQ(FirmwareCentre(), 2447u) << "channel 6 with its secondary channel 10";
  auto w = LatestWidth(300);
  ASSERT_TRUE(w.has_value()) << "beacons with HT capabilities and operation";
  EXPECT_EQ(w->primary, 6);
  EXPECT_EQ(w->secondary_offset, 1) << "secondary channel above";
  EXPECT_TRUE(w->any_width);
  EXPECT_TRUE(w->cap_40);
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
}

TEST_F(SoftApHt40Road, AnIntolerantStationNarrowsTheBssWhichWidensAgainAQuietPeriodAfterItLeft) {
  StartHt40Ap();
  ASSERT_EQ(FirmwareCentre(), 2447u);
  air::Station& tolerant = AddStation(0x01, "", HtCapabilities(kHtCap40Mhz));
  Associate(tolerant, kSsid);
  ASSERT_EQ(tolerant.state(), air::Station::State::Connected) << tolerant.Failure();
  auto w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->any_width) << "a 40-MHz capable station keeps the BSS wide";

  // A station that cannot bear 40 MHz joins: the BSS narrows to channel 6 alone.
  air::Station& intolerant = AddStation(0x02, "", HtCapabilities(kHtCap40Mhz | kHtCap40Intolerant));
  Associate(intolerant, kSsid);
  ASSERT_EQ(intolerant.state(), air::Station::State::Connected) << intolerant.Failure();
  w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->primary, 6);
  EXPECT_EQ(w->secondary_offset, 0);
  EXPECT_FALSE(w->any_width);
  EXPECT_EQ(FirmwareCentre(), 2437u);

  // It leaves. The BSS stays narrow for the quiet period, then is 40 MHz wide again for the station that stayed.
  intolerant.Disconnect();
  Run(1000);
  w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->any_width);
  RunWorld(1000000, 1000);
  w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->secondary_offset, 1);
  EXPECT_TRUE(w->any_width) << "the BSS stayed narrow after its intolerant station left";
  EXPECT_EQ(FirmwareCentre(), 2447u) << "the firmware's vdev is 40 MHz wide again too";
  EXPECT_EQ(tolerant.state(), air::Station::State::Connected) << tolerant.Failure();
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
}

// The same with nobody else associated: nothing but the quiet period's end widens the BSS again, and a station
// that joins afterwards finds it 40 MHz wide.
TEST_F(SoftApHt40Road, AnIntolerantStationAloneNarrowsTheBssWhichIsWideAgainForTheNextStation) {
  StartHt40Ap();
  air::Station& intolerant = AddStation(0x02, "", HtCapabilities(kHtCap40Mhz | kHtCap40Intolerant));
  Associate(intolerant, kSsid);
  ASSERT_EQ(intolerant.state(), air::Station::State::Connected) << intolerant.Failure();
  auto w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->any_width);
  EXPECT_EQ(FirmwareCentre(), 2437u);

  intolerant.Disconnect();
  RunWorld(1000000, 1000);
  w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->secondary_offset, 1);
  EXPECT_TRUE(w->any_width) << "the BSS stayed narrow with nobody left to need it";
  EXPECT_EQ(FirmwareCentre(), 2447u);

  air::Station& tolerant = AddStation(0x01, "", HtCapabilities(kHtCap40Mhz));
  Associate(tolerant, kSsid);
  ASSERT_EQ(tolerant.state(), air::Station::State::Connected) << tolerant.Failure();
  w = LatestWidth(300);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->any_width);
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
