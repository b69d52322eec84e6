// Vdev, peer and key commands over the WMI channel and the scripted target: their bytes, their limits and what
// they refuse.
#include <cstring>

#include "offload/ol_vap.h"
#include "tests/transport/firmware_channel_fixture.h"
#include "umac/core/channel.h"

namespace {

class VdevCommandsTest : public FirmwareChannelTest {
 protected:
  void SetUp() override {
    FirmwareChannelTest::SetUp();
    BringUp();
    for (UCHAR ep = 1; ep < 4; ep++) target_->return_credits[ep] = true;
  }
  void TearDown() override {
    hif_->CompleteAll();
    FirmwareChannelTest::TearDown();
  }
  // The commands of `id` sent since the last call (TLV blocks after the WMI header).
  std::vector<std::vector<uint8_t>> Sent(ULONG id) {
    std::vector<std::vector<uint8_t>> out;
    vk::chip::WmiCapture capture(*target_);
    for (const auto& c : capture.Commands(id)) out.push_back(c.tlv_block);
    return out;
  }
  void Forget() {
    hif_->CompleteAll();
    target_->frames.clear();
  }
  static ULONG Word(const std::vector<uint8_t>& t, size_t at) {
    ULONG v = 0;
    std::memcpy(&v, t.data() + at, 4);
    return v;
  }
};

const UCHAR kMac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};

TEST_F(VdevCommandsTest, CreateStartAndRestartLayouts) {
  ASSERT_EQ(wmi_unified_vdev_create_send(wmi_, 2, 2, 0, kMac), 0u);
  auto create = Sent(WMI_VDEV_CREATE_CMDID);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0], (std::vector<uint8_t>{0x18, 0, 0x56, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                             0x02, 0x00, 0x00, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0}));
  Forget();
  // A start on a 40-MHz channel (secondary above): the centre 10 MHz up, a 40-byte SSID cut to 32, no beacon rate.
  ieee80211_channel chan = {};
  chan.ic_freq = 5180;
  chan.ic_ieee = 36;
  chan.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS;
  ASSERT_EQ(ieee80211_chan2mode(&chan), (ULONG)IEEE80211_MODE_11NA_HT40PLUS);
  chan.ic_maxregpower = 23;
  chan.ic_maxpower = 20;
  chan.ic_minpower = 2;
  chan.ic_regulatory[0] = 0x74;
  chan.ic_regulatory[1] = 6;
  wmi_ssid ssid = {40, {}};
  std::memset(ssid.ssid, 'a', sizeof(ssid.ssid));
  ASSERT_EQ(wmi_unified_vdev_start_send(wmi_, 1, &chan, 5180, 100, 2, 1, &ssid, 1, 1, 0), 0u);
  auto start = Sent(WMI_VDEV_START_REQUEST_CMDID);
  ASSERT_EQ(start.size(), 1u);
  const auto& s = start[0];
  ASSERT_EQ(s.size(), WMI_VDEV_START_REQUEST_BYTES);
  EXPECT_EQ(Word(s, 0), 0x00580050u);
  EXPECT_EQ(Word(s, 4), 1u);
  EXPECT_EQ(Word(s, 12), 100u);
  EXPECT_EQ(Word(s, 16), 2u);
  EXPECT_EQ(Word(s, 20), 0x3u);  // hidden and PMF; no beacon rate
  EXPECT_EQ(Word(s, 24), 32u);
  EXPECT_EQ(s[59], 'a');
  EXPECT_EQ(Word(s, 60), 0u);
  EXPECT_EQ(Word(s, 72), 1u);
  EXPECT_EQ(Word(s, 84), 0x500018u);
  EXPECT_EQ(Word(s, 88), 5180u);
  EXPECT_EQ(Word(s, 92), 5190u);
  EXPECT_EQ(Word(s, 100) & 0x3F, wmi_fw_phymode(ieee80211_chan2mode(&chan)));
  EXPECT_EQ(Word(s, 104), 0x74171402u);
  EXPECT_EQ(Word(s, 108), 0x1406u);
  EXPECT_EQ(Word(s, 112), 0x120000u);
  Forget();
  // A restart carries only the id, the extended-flag word, the channel and the empty NoA array.
  ASSERT_EQ(wmi_unified_vdev_restart_send(wmi_, 1, &chan, 5180, 0), 0u);
  auto restart = Sent(WMI_VDEV_RESTART_REQUEST_CMDID);
  ASSERT_EQ(restart.size(), 1u);
  std::vector<uint8_t> fixed(s.begin(), s.begin() + 84), rfixed(restart[0].begin(), restart[0].begin() + 84);
  std::vector<uint8_t> expected(84, 0);
  std::memcpy(expected.data(), s.data(), 8);
  EXPECT_EQ(rfixed, expected);
  EXPECT_TRUE(std::equal(s.begin() + 84, s.end(), restart[0].begin() + 84));
  // A beacon rate sets its flag.
  Forget();
  ASSERT_EQ(wmi_unified_vdev_start_send(wmi_, 1, &chan, 5180, 100, 1, 0, nullptr, 0, 0, 0x43), 0u);
  auto rated = Sent(WMI_VDEV_START_REQUEST_CMDID);
  ASSERT_EQ(rated.size(), 1u);
  EXPECT_EQ(Word(rated[0], 20), 0x4u);
  EXPECT_EQ(Word(rated[0], 60), 0x43u);
}

TEST_F(VdevCommandsTest, RefusalsAndAuxiliaryCommands) {
  // Vdev id 255 is refused before anything is sent; the OBSS senders have no such check.
  EXPECT_EQ(wmi_unified_vdev_delete_send(wmi_, 255), 0xFFFFFFFFu);
  EXPECT_EQ(wmi_unified_vdev_set_param_send(wmi_, 255, 1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(wmi_unified_peer_create_send(wmi_, kMac, 255), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged("[FIX-ME] Invalid if_id"));
  EXPECT_TRUE(Logged("[FIX-ME] Invalid vdev_id"));
  // SM power save: mode 4 sends nothing.
  EXPECT_EQ(wmi_unified_vdev_set_smps_mode(wmi_, 0, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(Logged("wrong smps mode"));
  EXPECT_TRUE(Sent(WMI_STA_SMPS_FORCE_MODE_CMDID).empty());
  // A parameter outside the named ones is logged as unknown.
  EXPECT_EQ(wmi_unified_vdev_set_param_send(wmi_, 0, 66, 5), 0u);
  EXPECT_TRUE(Logged("param = 42(***UNKNOWN***), value = 5"));
  EXPECT_STREQ(wmi_vdev_param_name(71), "WMI_VDEV_PARAM_DTIM_POLICY");
  EXPECT_STREQ(wmi_vdev_param_name(40), "WMI_VDEV_PARAM_AP_KEEPALIVE_MIN_IDLE_INACTIVE_TIME_SECS");
  // OBSS with three channels and no IEs: 68 bytes.
  wmi_obss_scan_req req = {};
  req.scan_type = 5;
  req.channel_count = 3;
  req.channels[0] = 1, req.channels[1] = 6, req.channels[2] = 11;
  EXPECT_EQ(wmi_unified_vdev_obss_scan_enable_send(wmi_, 255, &req), 0u);
  auto obss = Sent(WMI_OBSS_SCAN_ENABLE_CMDID);
  ASSERT_EQ(obss.size(), 1u);
  ASSERT_EQ(obss[0].size(), 68u);
  EXPECT_EQ(Word(obss[0], 8), 1u);
  EXPECT_EQ(Word(obss[0], 48), 3u);
  EXPECT_EQ(Word(obss[0], 56), 0x110004u);
  EXPECT_EQ(Word(obss[0], 60), 0x000B0601u);
  EXPECT_EQ(Word(obss[0], 64), 0x110000u);
  // Peer commands and their per-vdev count.
  wmi_vdev_peer_count_reset();
  ASSERT_EQ(wmi_unified_peer_create_send(wmi_, kMac, 3), 0u);
  EXPECT_EQ(wmi_vdev_peer_count(3), 1);
  ASSERT_EQ(wmi_unified_node_set_param(wmi_, kMac, WMI_PEER_AUTHORIZE, 1, 3), 0u);
  ASSERT_EQ(wmi_unified_peer_delete_send(wmi_, kMac, 3), 0u);
  EXPECT_EQ(wmi_vdev_peer_count(3), 0);
  auto create = Sent(WMI_PEER_CREATE_CMDID);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0],
            (std::vector<uint8_t>{0x10, 0, 0x61, 0, 3, 0, 0, 0, 0x02, 0x00, 0x00, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0}));
  auto param = Sent(WMI_PEER_SET_PARAM_CMDID);
  ASSERT_EQ(param.size(), 1u);
  EXPECT_EQ(Word(param[0], 16), 3u);
  EXPECT_EQ(Word(param[0], 20), 1u);
}

// Without a buffer the peer senders send nothing and say so; the per-vdev peer count follows the firmware: a create
// the channel refused made no peer, a delete the channel refused still ends the host's peer.
TEST_F(VdevCommandsTest, PeerSendersWithoutBufferOrChannel) {
  const UCHAR other[6] = {0x00, 0x03, 0x7F, 0x12, 0x34, 0x57};
  wmi_vdev_peer_count_reset();
  struct Case {
    const char* sender;
    ULONG (*send)(wmi_handle*);
    ULONG missing;
  };
  const Case cases[] = {
      {"create", [](wmi_handle* w) { return wmi_unified_peer_create_send(w, kMac, 3); }, WMI_SEND_NO_BUFFER},
      {"delete", [](wmi_handle* w) { return wmi_unified_peer_delete_send(w, kMac, 3); }, WMI_SEND_NO_BUFFER},
      {"flush", [](wmi_handle* w) { return wmi_unified_peer_flush_tids_send(w, kMac, 0xFF, 3); }, WMI_SEND_NO_BUFFER},
      {"set param", [](wmi_handle* w) { return wmi_unified_node_set_param(w, kMac, 3, 1, 3); }, WMI_SEND_NO_BUFFER},
      {"wds add", [](wmi_handle* w) { return wmi_unified_node_add_wds_entry(w, kMac, kMac); }, 0xFFFFFFFFu},
      {"wds delete", [](wmi_handle* w) { return wmi_unified_node_del_wds_entry(w, kMac); }, WMI_SEND_NO_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    mgmt_->FailNext(1);
    EXPECT_EQ(c.send(wmi_), c.missing);
    EXPECT_EQ(wmi_vdev_peer_count(3), 0);
  }
  EXPECT_TRUE(Sent(WMI_PEER_CREATE_CMDID).empty());
  ASSERT_EQ(wmi_unified_peer_create_send(wmi_, kMac, 3), 0u);
  EXPECT_EQ(wmi_vdev_peer_count(3), 1);
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_NIC_SHUTDOWN);
  EXPECT_EQ(wmi_unified_peer_create_send(wmi_, other, 3), WMI_REFUSED);
  EXPECT_EQ(wmi_vdev_peer_count(3), 1);
  EXPECT_EQ(wmi_unified_peer_delete_send(wmi_, kMac, 3), WMI_REFUSED);
  EXPECT_EQ(wmi_vdev_peer_count(3), 0);
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_NIC_SHUTDOWN);
}

// Cipher templates by id, as the key records point to them.
ieee80211_cipher Template(ULONG id) {
  ieee80211_cipher c = {};
  c.cip_cipher = id;
  return c;
}

TEST_F(VdevCommandsTest, InstallKeyLayoutsByCipher) {
  static const ieee80211_cipher tkip = Template(IEEE80211_CIPHER_TKIP), ccmp = Template(IEEE80211_CIPHER_AES_CCM),
                                wep = Template(IEEE80211_CIPHER_WEP), bad = Template(9);
  ieee80211_key key = {};
  key.wk_keylen = 16;
  key.wk_flags = KEY_FLAG_TX | KEY_FLAG_RX;
  key.wk_keyix = 5;
  for (int i = 0; i < 32; i++) key.wk_key[i] = (UCHAR)(i + 1);
  key.wk_keyrsc[0] = 0x0102030405ull;
  key.wk_keytsc = 0x0A0B0C0Dull;
  struct Case {
    const ieee80211_cipher* cipher;
    USHORT flags;
    size_t bytes;
    ULONG fw_cipher, key_len, mic, key_flags;
    bool counters;
  };
  const Case cases[] = {
      {&tkip, KEY_FLAG_TX | KEY_FLAG_RX, 132, 2, 32, 8, 0, true},
      {&ccmp, KEY_FLAG_TX | KEY_FLAG_RX, 116, 4, 16, 0, 0, true},
      {&wep, KEY_FLAG_TX | KEY_FLAG_RX, 116, 1, 16, 0, 0, false},
      {&ccmp, KEY_FLAG_GROUP | KEY_FLAG_MGMT, 116, 7, 16, 0, 1, false},   // an integrity group key
      {&ccmp, KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT, 116, 0, 16, 0, 0, false},  // software crypto
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fw_cipher);
    Forget();
    key.wk_cipher = c.cipher;
    key.wk_flags = c.flags;
    ASSERT_EQ(wmi_unified_vdev_install_key_send(wmi_, 1, &key, kMac, 0, 0), 0u);
    auto sent = Sent(WMI_VDEV_INSTALL_KEY_CMDID);
    ASSERT_EQ(sent.size(), 1u);
    const auto& t = sent[0];
    ASSERT_EQ(t.size(), c.bytes);
    EXPECT_EQ(Word(t, 0), 0x0060005Cu);
    // A group key carries its index; a pairwise key's index 5 goes out as 0.
    EXPECT_EQ(Word(t, 16), (c.key_flags & 1) ? 5u : 0u);
    EXPECT_EQ(Word(t, 20), c.key_flags);
    EXPECT_EQ(Word(t, 24), c.fw_cipher);
    EXPECT_EQ(Word(t, 28), c.counters ? 0x02030405u : 0u);
    EXPECT_EQ(Word(t, 44), c.counters ? 0x0A0B0C0Du : 0u);
    EXPECT_EQ(Word(t, 84), c.key_len);
    EXPECT_EQ(Word(t, 88), c.mic);
    EXPECT_EQ(Word(t, 92), c.mic);
    EXPECT_EQ(Word(t, 96), 0x110000u | ((c.key_len + 3) & ~3u));
    EXPECT_EQ(t[100 + c.key_len - 1], c.key_len);
  }
  // A delete sends cipher 0 and zero key bytes; a cipher id of 8 or more is refused unsent.
  Forget();
  key.wk_cipher = &ccmp;
  key.wk_flags = KEY_FLAG_TX | KEY_FLAG_RX;
  ieee80211_node ni = {};
  std::memcpy(ni.ni_macaddr, kMac, 6);
  EXPECT_EQ(wmi_unified_vdev_install_key_send(wmi_, 1, &key, kMac, 0, 1), 0u);
  auto del = Sent(WMI_VDEV_INSTALL_KEY_CMDID);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(Word(del[0], 24), 0u);
  Forget();
  key.wk_cipher = &bad;
  EXPECT_EQ(wmi_unified_vdev_install_key_send(wmi_, 1, &key, kMac, 0, 0), WMI_SEND_BAD_CIPHER);
  EXPECT_TRUE(Logged("invalid cipher type 9"));
  EXPECT_TRUE(Sent(WMI_VDEV_INSTALL_KEY_CMDID).empty());
  // Key bytes never reach the log.
  EXPECT_FALSE(Logged("0102030405"));
}

TEST(VapParameterRules, FixedRateTxbfAndManagementRateCodes) {
  EXPECT_EQ(ol_cvn_fixed_rate_code(0, 7), 255u);
  EXPECT_EQ(ol_cvn_fixed_rate_code(1, 15), 0x97u);
  EXPECT_EQ(ol_cvn_fixed_rate_code(2, 0x1B), 0x47u);  // a CCK rate
  EXPECT_EQ(ol_cvn_fixed_rate_code(2, 0x0C), 0x04u);
  ieee80211_radio* ic = (ieee80211_radio*)std::calloc(1, sizeof(ieee80211_radio));
  ic->ic_vhtcap = (1u << 20) | (1u << 11);  // MU beamformee, SU beamformer, no MU beamformer
  EXPECT_EQ(ol_cvn_txbf_byte(ic), 0x07);
  ic->ic_vhtcap = 1u << 12;
  EXPECT_EQ(ol_cvn_txbf_byte(ic), 0x01);
  std::free(ic);
  const std::pair<USHORT, UCHAR> rates[] = {{12, 3}, {10, 0x43}, {2, 0x43}, {22, 0x40}, {108, 4}, {96, 0}};
  for (const auto& r : rates) EXPECT_EQ(ol_resmgr_mgmt_rate_code(r.first), r.second) << r.first;
  EXPECT_EQ(ol_cvn_vdev_type(IEEE80211_M_AHDEMO), 0u);
  EXPECT_EQ(ol_cvn_vdev_type(IEEE80211_M_BTAMP), 1u);
  EXPECT_EQ(ol_cvn_vdev_subtype(IEEE80211_P2PDEV_VAP | IEEE80211_P2PGO_VAP), 1u);
  EXPECT_EQ(ol_cvn_vdev_subtype(IEEE80211_P2PCLI_VAP | IEEE80211_P2PGO_VAP), 2u);
  EXPECT_EQ(ol_cvn_vdev_subtype(IEEE80211_P2PGO_VAP), 3u);
}

}  // namespace
