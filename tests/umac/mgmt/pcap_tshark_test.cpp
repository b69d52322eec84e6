// Every frame kind the builders produce, written to a capture file (link type 105, IEEE 802.11) and decoded by a
// standard packet analyser when one is installed: none may decode as malformed.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/temp_dir.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"

namespace {

struct PcapFrames : StackStandin {
  std::vector<Bytes> frames;

  // Lays out the 24-byte three-address header. Type and subtype go in byte 0, the addresses at 4,
  // 10 and 16, and sequence control at 22. The fragment number takes the low four bits there, so
  // 0x100 << 4 means sequence 256, fragment 0.
  Bytes header(UCHAR fc0, const UCHAR* a1, const UCHAR* a2, const UCHAR* a3) {
    Bytes f(24, 0);
    f[0] = fc0;
    std::memcpy(f.data() + 4, a1, 6);
    std::memcpy(f.data() + 10, a2, 6);
    std::memcpy(f.data() + 16, a3, 6);
    put16(f.data() + 22, 0x100 << 4);
    return f;
  }
  void append(Bytes& f, const UCHAR* b, const UCHAR* e) { f.insert(f.end(), b, e); }

  void configure() {
    // The channel fields must agree with each other: 5000 + 5 * 36 gives 5180, and the 80 MHz
    // block over channels 36 to 48 is centred on 42.
    chan.ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT80;
    chan.ic_ieee = 36;
    chan.ic_freq = 5180;
    chan.ic_vht_center = 42;
    chan.ic_maxregpower = 10;
    ic.ic_htcap = 0x19EF;
    ic.ic_sgi_enable = 3;
    ic.ic_ht40_5g_allowed = 1;
    ic.ic_ampdu_factor = 3;
    ic.ic_mpdu_density = 5;
    ic.ic_tx_chainmask = 0x3;
    ic.ic_rx_chainmask = 0x3;
    ic.ic_vhtcap = 0x038001B0;
    ic.ic_vht_basic_mcs = 0xFFFC;
    ic.ic_get_chan_width = [](ieee80211_channel*) { return 2; };
    ic.ic_get_chan_ext_offset = [](ieee80211_radio*) { return 1; };
    ieee80211_wme_ac acs[4] = {{0, 3, 4, 10, 0}, {0, 7, 4, 10, 0}, {0, 2, 3, 4, 94}, {0, 2, 2, 3, 47}};
    std::memcpy(ic.ic_wme.wme_bss_eff, acs, sizeof(acs));
    vap.iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
    vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK;
    vap.iv_rsn.rsn_caps = MGMT_RSNCAP_MFP_CAPABLE;
    // Copied once the vap's RSN fields are set. The group cipher is then added to the node's copy
    // alone, and a later copy would overwrite it.
    bss.ni_rsn = vap.iv_rsn;
    bss.ni_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    bss.ni_htrates.rs_nrates = 2;
    bss.ni_htrates.rs_rates[0] = 0x80;
    bss.ni_htrates.rs_rates[1] = 0x87;
    // Element 7 with six bytes of body: the three-character country string, then one triplet of
    // first channel 36, four channels and 23 dBm.
    const UCHAR country[] = {7, 6, 'U', 'S', ' ', 36, 4, 23};
    std::memcpy(vap.iv_country_ie, country, sizeof(country));
    install_bip(&vap, "4ea9543e09cf2b1eca66ffc58bdecbcf");
  }

  // Changes the operating mode and cipher sets between frames, so the order of the blocks matters.
  // Adding or dropping a frame here also changes the count the test expects.
  void build_all() {
    static const UCHAR kBc[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Units of 500 kb/s with the top bit marking a basic rate: 0x8C is 12 units, or 6 Mb/s, basic.
    static const UCHAR rates[12] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C, 0x0C, 0x18, 0x30, 0x44};
    // Reused for each hand-built frame. The builders are given no size, so the elements of one
    // frame must fit in 1500 bytes.
    UCHAR buf[1500];
    // Beacon of the access point.
    Bytes f = header(0x80, kBc, vap.iv_myaddr, vap.iv_myaddr);
    // Eight timestamp bytes, a beacon interval of 100 and the capability field 0x0411, low byte
    // first.
    const UCHAR fixed[12] = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x11, 0x04};
    append(f, fixed, fixed + 12);
    UCHAR* p = ieee80211_add_ssid(buf, (const UCHAR*)"lab", 3);
    p = ieee80211_add_rates(p, rates, 8);
    p = ieee80211_add_country(p, &vap);
    p = ieee80211_add_rsn_and_co(p);
    append(f, buf, p);
    frames.push_back(f);
    // Association request of a station.
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_uapsd = 0x0F;
    peer.ni_flags |= IEEE80211_NODE_UAPSD_ON;
    peer.ni_vhtcap = 0x800;
    f = header(0x00, vap.iv_myaddr, vap.iv_myaddr, vap.iv_myaddr);
    const UCHAR req_fixed[4] = {0x11, 0x04, 10, 0};
    append(f, req_fixed, req_fixed + 4);
    const UCHAR nums[6] = {36, 40, 44, 48, 149, 153};
    for (int i = 0; i < 6; ++i) ic.ic_channels[i] = ieee80211_channel{}, ic.ic_channels[i].ic_ieee = nums[i];
    ic.ic_channel_count = 6;
    p = ieee80211_add_ssid(buf, (const UCHAR*)"lab", 3);
    p = ieee80211_add_rates(p, rates, 12);
    p = ieee80211_add_xrates(p, rates, 12);
    p = ieee80211_add_supported_channels(p, &ic);
    p = ieee80211_setup_rsn_ie(&vap, p);
    p = ieee80211_add_htcap(p, &peer, 0x00);
    p = ieee80211_add_extcap(p, &vap);
    p = ieee80211_add_vhtcap(p, &peer, 0x00);
    p = ieee80211_add_wmeinfo(p, &peer, 0, nullptr, 0);
    p = ieee80211_add_oui_extcap(p, 0x0003, 1);
    append(f, buf, p);
    frames.push_back(f);
    // Probe response with the WPA and WAPI elements.
    vap.iv_opmode = IEEE80211_M_HOSTAP;
    f = header(0x50, peer.ni_macaddr, vap.iv_myaddr, vap.iv_myaddr);
    append(f, fixed, fixed + 12);
    p = ieee80211_add_ssid(buf, (const UCHAR*)"lab", 3);
    p = ieee80211_add_rates(p, rates, 8);
    p = ieee80211_setup_wpa_ie(&vap, p);
    // WAPI settings are swapped in just for this element and put back below, so later frames see
    // what configure() set.
    vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WAPI;
    vap.iv_rsn.rsn_keymgmtset = 0x2;
    p = ieee80211_setup_wapi_ie(&vap, p);
    vap.iv_rsn.rsn_ucastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
    vap.iv_rsn.rsn_keymgmtset = MGMT_KEYMGMT_PSK;
    append(f, buf, p);
    frames.push_back(f);
    // Frames of the senders.
    ieee80211_send_deauth(&bss, 7);  // broadcast, with the MMIE
    ieee80211_send_deauth(&peer, 3);
    ieee80211_send_disassoc(&peer, 8);
    const UCHAR text[128] = {1};
    ieee80211_send_auth(&peer, 1, 0, nullptr, 0, nullptr, 0);
    ieee80211_send_auth(&peer, 2, 0, text, 128, nullptr, 0);
    vap.iv_opmode = IEEE80211_M_STA;
    ieee80211_send_nulldata(&bss, 1);
    vap.iv_sa_query_id = 0x1234;
    ieee80211_mgmt_send_sa_query(&peer);
    UCHAR action[3] = {21, 2, 0};
    // Fills the third byte, after category 21 (VHT) and action 2, before the frame is sent.
    ieee80211_add_opmode(action + 2, &vap, nullptr);
    ieee80211_vap_send_action_frame(&vap, peer.ni_macaddr, vap.iv_myaddr, nullptr, action, 3, nullptr, nullptr);
    for (const Bytes& s : sent) frames.push_back(s);
  }

  // Chains the beacon's remaining elements, each builder returning the position where the next one
  // starts.
  UCHAR* ieee80211_add_rsn_and_co(UCHAR* p) {
    p = ieee80211_add_erp(p, &ic);
    p = ieee80211_setup_rsn_ie(&vap, p);
    p = ieee80211_add_htcap(p, &peer, 0x80);
    p = ieee80211_add_htinfo(p, &bss);
    p = ieee80211_add_obss_scan(p, &vap);
    p = ieee80211_add_extcap(p, &vap);
    p = ieee80211_add_vhtcap(p, &peer, 0x80);
    p = ieee80211_add_vhtop(p, &bss);
    ieee80211_channel target = chan;
    p = ieee80211_add_chan_switch_wrapper(p, &vap, &target, 80, 0);
    p = ieee80211_add_vht_txpwr_envlp(p, &chan);
    p = ieee80211_add_wme_param(p, &vap);
    p = ieee80211_add_oui_advcap(p, &vap, 0x10, 1);
    return p;
  }

  // Writes the classic pcap layout in host byte order, which a reader detects from the magic
  // number. The global header holds version 2.4, two zero fields, the snap length and the link
  // type.
  static void write_pcap(const std::string& path, const std::vector<Bytes>& frames) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write((const char*)&v, 4); };
    auto u16 = [&](uint16_t v) { out.write((const char*)&v, 2); };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(105);
    uint32_t t = 1;
    for (const Bytes& f : frames) {
      // Record header: seconds, microseconds, then captured and original length, equal because no
      // frame is cut.
      u32(t++);
      u32(0);
      u32((uint32_t)f.size());
      u32((uint32_t)f.size());
      out.write((const char*)f.data(), (std::streamsize)f.size());
    }
  }
};

// Returns the command's standard output, or an empty string if the pipe can't be opened. The exit
// status is dropped.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) out += line;
  pclose(p);
  return out;
}

TEST_F(PcapFrames, EveryBuiltFrameDecodesCleanly) {
  configure();
  build_all();
  ASSERT_EQ(frames.size(), 11u);
  vk::test::TempDir dir;
  std::string path = dir.File("mgmt_frames.pcap");
  write_pcap(path, frames);
  // The skip comes after building, so the frame count is checked even without tshark.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // One line per decoded packet. This also shows that tshark read the file, since the next check
  // takes empty output as success.
  std::string count = run("tshark -n -r " + path + " -T fields -e wlan.fc.type_subtype 2>/dev/null | wc -l");
  EXPECT_EQ(std::atoi(count.c_str()), 11) << count;
  std::string bad = run("tshark -n -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"warning\"' " +
                        "-T fields -e frame.number -e _ws.expert.message 2>/dev/null");
  EXPECT_EQ(bad, "") << bad;
  // Fields a peer reads by the standard's layout: the beacon's transmit MCS set and its power envelope (the
  // channel allows 10 dBm).
  std::string beacon = run("tshark -n -r " + path + " -Y 'frame.number == 1' -V 2>/dev/null");
  EXPECT_NE(beacon.find("Tx Supported MCS Set: Defined"), std::string::npos) << beacon;
  EXPECT_NE(beacon.find("Local Max Tx Pwr Constraint 20MHz: 10.0 dBm"), std::string::npos) << beacon;
}

}  // namespace
