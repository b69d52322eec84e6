// Configuration parameters by number over the WMI channel and the scripted target: what each sends, stores or
// refuses.
#include <cstdlib>

#include "offload/ol_softc.h"
#include "tests/transport/firmware_channel_fixture.h"

namespace {

class ConfigParamTest : public FirmwareChannelTest {
 protected:
  void SetUp() override {
    FirmwareChannelTest::SetUp();
    BringUp();
    for (UCHAR ep = 1; ep < 4; ep++) target_->return_credits[ep] = true;
    scn_ = (ol_cvn_softc*)std::calloc(1, sizeof(ol_cvn_softc));
    scn_->wmi_handle = wmi_;
    scn_->wlan_resource_config.tx_chain_mask = 3;
    scn_->wlan_resource_config.rx_chain_mask = 3;
    scn_->radio.ic_tx_chainmask = 3;
  }
  void TearDown() override {
    hif_->CompleteAll();
    std::free(scn_);
    FirmwareChannelTest::TearDown();
  }
  // (parameter, value) of every radio parameter sent since the last call.
  std::vector<std::pair<ULONG, ULONG>> Sent() {
    std::vector<std::pair<ULONG, ULONG>> params;
    vk::chip::WmiCapture capture(*target_);
    for (const auto& c : capture.Commands(WMI_PDEV_SET_PARAM_CMDID)) {
      const uint8_t* p = c.tlv_block.data();
      params.push_back({(ULONG)(p[8] | p[9] << 8), (ULONG)(p[12] | p[13] << 8 | p[14] << 16)});
    }
    hif_->CompleteAll();
    target_->frames.clear();
    return params;
  }
  ULONG Set(int n, ULONG value) { return ol_cvn_set_config_param(scn_, n, &value); }
  ol_cvn_softc* scn_ = nullptr;
};

using Params = std::vector<std::pair<ULONG, ULONG>>;

TEST_F(ConfigParamTest, ChainMasksDcsAndBurstFollowTheirRules) {
  // Chain mask: the current value sends nothing, a wider one is refused, 0 restores the supported one.
  EXPECT_EQ(Set(1, 3), 0u);
  EXPECT_EQ(Set(1, 7), 0xC000000Du);
  EXPECT_TRUE(Logged("ERROR - value is greater than supported chainmask 0x3"));
  EXPECT_EQ(Set(1, 1), 0u);
  EXPECT_EQ(Set(1, 0), 0u);
  EXPECT_EQ(Sent(), (Params{{1, 1}, {1, 3}}));
  EXPECT_EQ(scn_->radio.ic_tx_chainmask, 3);
  // DCS: from 0 to 1 sends parameter 36 and sets the running bit; back to 0 clears it; a mask set while not running
  // is busy.
  EXPECT_EQ(Set(31, 1), 0u);
  EXPECT_EQ(scn_->dcs.enable, 0x11);
  EXPECT_EQ(Set(31, 0), 0u);
  EXPECT_EQ(scn_->dcs.enable, 0x00);
  EXPECT_EQ(Sent(), (Params{{36, 1}, {36, 0}}));
  scn_->dcs.enable = 0x2;
  EXPECT_EQ(Set(31, 1), 0x3FFFFFF3u);
  // Burst: the duration's range, and enabling without a duration sends 48 then 47 = 8160.
  EXPECT_EQ(Set(75, 0), 0xC000000Du);
  EXPECT_EQ(Set(75, 8193), 0xC000000Du);
  EXPECT_EQ(Set(76, 1), 0u);
  EXPECT_EQ(Sent(), (Params{{48, 1}, {47, 8160}}));
  EXPECT_EQ(scn_->burst_dur, 8160);
  ULONG out = 0;
  EXPECT_EQ(ol_cvn_get_config_param(scn_, 75, &out), 0u);
  EXPECT_EQ(out, 8160u);
}

TEST_F(ConfigParamTest, RefusalsPausedTargetsMappedParametersAndBeamforming) {
  struct Case {
    int n;
    ULONG value, result;
    Params sent;
  };
  const Case cases[] = {
      {3, 1, 0xC000000Du, {}},     {85, 0, 0xC000000Du, {}},     {30, 5, 0xC000000Du, {}},
      {27, 4, 0xC000000Du, {}},    {40, 3, 0xC000000Du, {}},     {44, 10, 0xC000000Du, {}},
      {11, 9, 0, {{15, 9}}},       {17, 9, 0, {{23, 9}}},        {18, 9, 0, {{21, 9}}},
      {22, 2, 0, {{26, 2}}},       {30, 4, 0, {{5, 4}}},         {26, 5, 0, {{7, 1}}},
      {47, 1, 0, {{42, 1}}},       {21, 1, 0, {{25, 1}}},        {35, 700, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Set(c.n, c.value), c.result);
    EXPECT_EQ(Sent(), c.sent);
  }
  ULONG out = 0;
  EXPECT_EQ(ol_cvn_get_config_param(scn_, 35, &out), 0u);
  EXPECT_EQ(out, 700u);
  EXPECT_EQ(ol_cvn_get_config_param(scn_, 3, &out), 0xC000000Du);
  // While the target is paused the statistics period changes nothing.
  scn_->target_paused = 1;
  EXPECT_EQ(Set(73, 10), 0u);
  EXPECT_EQ(scn_->stats_update_period, 0u);
  EXPECT_TRUE(Sent().empty());
  // Beamforming sub-parameters: 51 is sub-parameter 0, 52 to 71 are n - 50.
  EXPECT_EQ(Set(51, 4), 0u);
  EXPECT_EQ(Set(52, 5), 0u);
  vk::chip::WmiCapture capture(*target_);
  auto txbf = capture.Commands(WMI_TXBF_CMDID);
  ASSERT_EQ(txbf.size(), 2u);
  EXPECT_EQ(txbf[0].tlv_block, (std::vector<uint8_t>{0x08, 0, 0xBD, 0, 0, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(txbf[1].tlv_block[4], 2);
  // Number 85 asks the radio's CTL slot and answers its status.
  scn_->radio.ic_get_current_ctl = ieee80211_stub<ieee80211_op_generic>::two;
  EXPECT_EQ(ol_cvn_get_config_param(scn_, 85, &out), 2u);
}

}  // namespace
