// The platform's supplicant against an access point on the air, over the driver's data path: the access point takes
// the station as associated (the connection road is not run here) and starts the 4-way handshake; its EAPOL frames
// reach the supplicant through the receive indication, the answers go out through the transmit queue, and the keys
// the supplicant plumbs land in the firmware, which then protects and opens the data frames both ways. A wrong
// passphrase never gets past message 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/air/access_point.h"
#include "sim/air/wpa_crypto.h"
#include "sim/host/os_supplicant.h"
#include "tests/datapath/datapath_fixture.h"
#include "tests/temp_dir.h"

namespace vk::test {
namespace {

air::Mac Mac(const uint8_t m[6]) {
  air::Mac out;
  std::memcpy(out.data(), m, 6);
  return out;
}

// An ARP request of the access point's side, recognisable by the packet analyser once decrypted.
air::Bytes Arp(uint8_t target) {
  air::Bytes a(28, 0);  // sized once
  const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1}, sender_ip[4] = {192, 168, 1, 1}, target_ip[4] = {192, 168, 1, target};
  std::memcpy(&a[0], head, 8);
  std::memcpy(&a[8], kBssid, 6);
  std::memcpy(&a[14], sender_ip, 4);
  std::memcpy(&a[24], target_ip, 4);
  return a;
}

// The packet analyser's output lines for a capture, with the arguments given.
int TsharkLines(const std::string& path, const std::string& args) {
  std::string command = "tshark -r '" + path + "' " + args + " 2>/dev/null";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  int lines = 0;
  for (int c; (c = std::fgetc(p)) != EOF;) lines += c == '\n';
  pclose(p);
  return lines;
}

class SupplicantRoad : public DataPathTest {
 protected:
  // With a capture path, the air is captured from before the access point takes the station.
  void Up(const std::string& supplicant_passphrase, const std::string& capture = "",
          air::Security security = air::Security::Wpa2Psk) {
    DataPathSetup setup;
    setup.on_air = true;
    setup.registry = {{u"RxFullOffloadEnable", 0u}};
    Bring(setup);
    fw().SetRxFullOffload(false);
    air::ApConfig config;
    config.ssid = "vk-wpa2";
    config.security = security;
    config.passphrase = "correct horse battery";
    config.bssid = Mac(kBssid);
    config.channel = air::Channel::Of(1);  // where the firmware's radio listens before any vdev starts
    ap_ = std::make_unique<air::AccessPoint>(peer_->world().air(), config);
    // Associated, not yet authorised: EAPOL passes the exemption, nothing else does.
    const ol_txrx_privacy_filter eapol = {0x888E, 1, 2};
    ol_txrx_set_privacy_filters(vdev(), &eapol, 1);
    ol_txrx_peer_state_update(ap_peer(), OL_TXRX_PEER_STATE_CONN);
    dp_->ResumeReceive();

    host::SupplicantConfig sc;
    sc.own = Mac(kStaMac);
    sc.bssid = Mac(kBssid);
    sc.ssid = config.ssid;
    sc.passphrase = supplicant_passphrase;
    sc.ap_rsne = ap_->Rsne();
    air::Rsne sta_rsne;
    if (security == air::Security::Wpa2PskPmf) {
      sc.akm = air::kAkmPskSha256;
      sta_rsne.akms = {air::kAkmPskSha256};
      sta_rsne.capabilities = air::kRsnCapMfpCapable;
      sta_rsne.group_mgmt_cipher = air::kCipherBipCmac;
    }
    sc.sta_rsne = air::RsneElement(sta_rsne);
    supplicant_ = std::make_unique<host::OsSupplicant>(*dp_, sc, [this](const WDI_CIPHER_KEYS_PARAMETERS& keys) {
      return Plumb(keys);
    });
    if (!capture.empty()) ASSERT_TRUE(peer_->world().air().OpenCapture(capture));
    // The peer state, the exemption and the resumed receive must have landed before message 1 is on the air: on a
    // loaded machine the first message otherwise reached a host still dropping it.
    Settle();
    ASSERT_EQ(ap_->AssociateForHandshake(sc.own, true, sc.sta_rsne), 0);
  }
  void TearDown() override {
    supplicant_.reset();
    ap_.reset();
    DataPathTest::TearDown();
  }
  // The port layer's part, which this fixture does not have: the record's key goes into the firmware directly.
  NDIS_STATUS Plumb(const WDI_CIPHER_KEYS_PARAMETERS& keys) {
    auto plumb = host::DataPathKeyPlumbing(*dp_, 0, Mac(kBssid), [this](const WDI_CIPHER_KEY& k) {
      plumbed_.push_back(k.Present);
    });
    const NDIS_STATUS status = plumb(keys);
    Settle();
    return status;
  }
  // Lets the air and the host run for `ms` of simulated time, the supplicant answering what came.
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      kernel::AdvanceMs(10);
      Settle();
      supplicant_->Poll();
    }
  }
  // Data frames between the station and the access point on the air (null frames aside): (to the AP, protected).
  std::vector<std::pair<bool, bool>> DataOnAir(bool eapol) {
    std::vector<std::pair<bool, bool>> out;
    for (const air::AirRecord& r : peer_->world().air().History()) {
      auto f = air::ParseFrame(r.mpdu);
      if (!f || f->type != 2 || (f->subtype & 0x4) != 0 || r.attempt != 1) continue;
      bool is_eapol = false;
      if (!f->is_protected()) {
        uint16_t ethertype = 0;
        size_t off = 0;
        is_eapol = air::ReadLlcSnap(f->body, f->body_len, &ethertype, &off) && ethertype == air::kEthertypeEapol;
      }
      if (is_eapol == eapol) out.push_back({f->to_ds(), f->is_protected()});
    }
    return out;
  }

  std::unique_ptr<air::AccessPoint> ap_;
  std::unique_ptr<host::OsSupplicant> supplicant_;
  std::vector<ULONG> plumbed_;  // presence words of the key records, in order
};

TEST_F(SupplicantRoad, TheHandshakeRunsOverTheDataPathAndDataFlowsProtectedBothWays) {
  vk::test::TempDir dir;
  const std::string capture = dir.File("wpa2.pcap");
  Up("correct horse battery", capture);
  Run(100);
  ASSERT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events());
  auto info = ap_->StationInfoOf(Mac(kStaMac));
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->authorized);
  // Messages 1 to 4 crossed the air unprotected, once each.
  EXPECT_EQ(DataOnAir(true), (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, false},
                                                                  {true, false}}));
  // The pairwise key names the access point, the group key its id and counter.
  ASSERT_EQ(plumbed_.size(), 2u);
  EXPECT_NE(plumbed_[0] & WDI_CIPHER_KEY_PRESENT_PEER, 0u);
  EXPECT_EQ(plumbed_[1] & WDI_CIPHER_KEY_PRESENT_PEER, 0u);
  EXPECT_NE(plumbed_[1] & WDI_CIPHER_KEY_PRESENT_RSC, 0u);

  // The port is authorised; data both ways, and a group frame, protected on the air.
  ol_txrx_peer_state_update(ap_peer(), OL_TXRX_PEER_STATE_AUTH);
  dp_->ClearReceived();
  ap_->SendData(Mac(kStaMac), 0x0806, Arp(20));
  ap_->SendData(Mac(kStaMac), 0x0806, Arp(21));
  ap_->SendData(air::kBroadcast, 0x0806, Arp(255));
  SendFrames(2);
  ASSERT_TRUE(dp_->WaitReleased());
  Run(30);
  std::vector<uint8_t> targets;
  for (const auto& r : dp_->Received()) targets.push_back(r.bytes.size() == 24 + 8 + 28 ? r.bytes.back() : 0);
  EXPECT_EQ(targets, (std::vector<uint8_t>{20, 21, 255}));
  EXPECT_EQ(fw().rx_decrypt_failed(), 0u);
  auto got = ap_->Received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& packet : got) EXPECT_TRUE(packet.was_protected);
  auto data = DataOnAir(false);
  ASSERT_EQ(data.size(), 5u);
  for (const auto& [to_ap, is_protected] : data) EXPECT_TRUE(is_protected) << to_ap;

  // A group rekey runs over the protected path and its new key is plumbed.
  ap_->RekeyGroup();
  Run(50);
  EXPECT_EQ(supplicant_->group_rekeys(), 1u);
  EXPECT_EQ(plumbed_.size(), 3u);
  EXPECT_EQ(DataOnAir(true).size(), 4u) << "the group handshake's frames are protected";

  // The packet analyser reads every frame, finds the handshake, and decrypts the data with the passphrase alone:
  // an independent check of the keys on the air.
  peer_->world().air().CloseCapture();
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(TsharkLines(capture, "-Y _ws.malformed"), 0);
  EXPECT_EQ(TsharkLines(capture, "-Y eapol"), 4);
  EXPECT_EQ(TsharkLines(capture, "-Y 'arp || udp'"), 0) << "encrypted";
  const std::string keys = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"correct horse battery:vk-wpa2\"'";
  EXPECT_EQ(TsharkLines(capture, keys + " -Y arp"), 3);
  EXPECT_EQ(TsharkLines(capture, keys + " -Y udp"), 2);
  EXPECT_EQ(TsharkLines(capture, keys + " -Y eapol"), 6) << "the group handshake too";
}

// With management frame protection (PSK with SHA-256) the handshake also hands out the integrity key, which is
// plumbed as a BIP key behind the group key.
TEST_F(SupplicantRoad, WithManagementFrameProtectionTheIntegrityKeyIsPlumbedToo) {
  Up("correct horse battery", "", air::Security::Wpa2PskPmf);
  Run(100);
  ASSERT_TRUE(supplicant_->connected()) << ::testing::PrintToString(supplicant_->events());
  ASSERT_EQ(plumbed_.size(), 3u);
  EXPECT_NE(plumbed_[1] & WDI_CIPHER_KEY_PRESENT_CCMP, 0u);
  EXPECT_NE(plumbed_[2] & WDI_CIPHER_KEY_PRESENT_BIP, 0u);
  EXPECT_NE(plumbed_[2] & WDI_CIPHER_KEY_PRESENT_RSC, 0u) << "the IPN";
  EXPECT_TRUE(ap_->StationInfoOf(Mac(kStaMac))->authorized);
}

TEST_F(SupplicantRoad, AWrongPassphraseFailsTheHandshakeAndPlumbsNothing) {
  Up("wrong horse battery");
  Run(4500);  // message 1 and its three resends, then the access point gives up
  EXPECT_FALSE(supplicant_->connected());
  EXPECT_TRUE(plumbed_.empty());
  auto events = ap_->Events();
  size_t refused = 0;
  for (const auto& e : events) refused += e.find("refused") != std::string::npos;
  EXPECT_EQ(refused, 4u) << ::testing::PrintToString(events);
  auto info = ap_->StationInfoOf(Mac(kStaMac));
  EXPECT_TRUE(!info || !info->associated) << "deauthenticated after the last resend";
  EXPECT_EQ(DataOnAir(true).size(), 8u) << "four messages 1, four messages 2";
}

}  // namespace
}  // namespace vk::test
