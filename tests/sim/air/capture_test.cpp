// The capture of an association and its data, read back by the packet analyser: every frame decodes, and given the
// passphrase and SSID it decrypts the data frames, an independent check of the keys used on the air.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/air/access_point.h"
#include "sim/air/station.h"
#include "tests/sim/air/air_fixture.h"
#include "tests/temp_dir.h"

namespace air_test {
namespace {

// A command that cannot be started gives an empty string, just like one that prints nothing, and
// the exit status is dropped. Only standard output is read, so a caller who wants the error text
// adds 2>&1.
std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Counts newline characters, so a last line without one does not count. The analyser prints one
// summary line per frame, which makes this a frame count for the filtered runs below.
int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// An ARP request, so that a decrypted frame is recognisable by the analyser.
Bytes Arp(const Mac& sender, uint8_t last_octet) {
  return Cat({Bytes{0, 1, 8, 0, 6, 4, 0, 1}, sender, Bytes{192, 168, 1, last_octet}, Bytes(6, 0), Bytes{192, 168, 1, 1}});
}

TEST_F(AirTest, TheCaptureDecodesAndDecryptsInThePacketAnalyser) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  for (Security security : {Security::Wpa2Psk, Security::Wpa2PskPmf}) {
    SCOPED_TRACE(static_cast<int>(security));
    vk::test::TempDir dir;
    std::string path = dir.File("air.pcap");
    ASSERT_TRUE(air_.OpenCapture(path));
    ApConfig cfg;
    cfg.ssid = "capture net";
    cfg.security = security;
    cfg.passphrase = "correct horse";
    // One run in each band: channel 6 is 2437 MHz and channel 149 is 5745 MHz, the values looked
    // for in the decoded capture.
    cfg.channel = Channel::Of(security == Security::Wpa2Psk ? 6 : 149);
    StationConfig sc;
    sc.passphrase = "correct horse";
    sc.channel = cfg.channel;
    {
      // The inner scope takes both participants off the air before the capture is closed and read.
      AccessPoint ap(air_, cfg);
      Station sta(air_, sc);
      sta.Probe("capture net");
      AdvanceMs(10);
      sta.Connect(cfg.bssid);
      AdvanceMs(100);
      ASSERT_EQ(sta.state(), Station::State::Connected);
      sta.SendData(0x0806, Arp(sc.address, 2));
      ap.SendData(sc.address, 0x0806, Arp(cfg.bssid, 1));
      ap.SendData(kBroadcast, 0x0806, Arp(cfg.bssid, 1));
      AdvanceMs(5);
      sta.EnterPowerSave();
      AdvanceMs(5);
      // The station sleeps, so the access point holds this frame until a beacon announces it and
      // the station fetches it with the one PS-Poll counted below.
      ap.SendData(sc.address, 0x0806, Arp(cfg.bssid, 1));
      AdvanceMs(300);
      sta.Disconnect(3);
      AdvanceMs(10);
      // Two frames came down while awake and one through the PS-Poll; the station's own ARP went
      // the other way.
      ASSERT_EQ(sta.Received().size(), 3u);
    }
    air_.CloseCapture();

    std::string verbose = Shell("tshark -r '" + path + "' -V 2>&1");
    // Without this, an analyser that failed and printed next to nothing would pass the two
    // searches for errors that follow.
    EXPECT_GT(Lines(verbose), 100);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos);
    EXPECT_NE(verbose.find("Frequency: " + std::to_string(cfg.channel.FrequencyMhz())), std::string::npos);
    // 20 dBm of transmit power less the default path loss of 40 dB.
    EXPECT_NE(verbose.find("Antenna signal: -20 dBm"), std::string::npos);
    EXPECT_EQ(Lines(Shell("tshark -r '" + path + "' -Y eapol 2>/dev/null")), 4);
    EXPECT_EQ(Lines(Shell("tshark -r '" + path + "' -Y wlan.fc.type_subtype==0x1a 2>/dev/null")), 1);  // the PS-Poll
    EXPECT_EQ(Lines(Shell("tshark -r '" + path + "' -Y arp 2>/dev/null")), 0);  // encrypted
    // The key is written as passphrase:SSID and has to match cfg. The analyser derives the session
    // keys from it and the captured 4-way handshake.
    std::string decrypt = "tshark -r '" + path + "' -o wlan.enable_decryption:TRUE" +
                          " -o 'uat:80211_keys:\"wpa-pwd\",\"correct horse:capture net\"'";
    // One ARP up, one down to the station, one broadcast under the group key and one fetched from
    // power save.
    EXPECT_EQ(Lines(Shell(decrypt + " -Y arp 2>/dev/null")), 4);
  }
}

}  // namespace
}  // namespace air_test
