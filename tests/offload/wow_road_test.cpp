// Wake on wireless in offload control against the simulated firmware: the wake-pattern table and its commands, the
// wake-up host event's stored reason and packet, and the protocol offloads (ARP, neighbour solicitation, GTK rekey)
// with the firmware's GTK status.
#include <cstring>
#include <vector>

#include "offload/ol_wow.h"
#include "tests/offload/held_notification.h"
#include "tests/offload/vap_world.h"

namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

class WowTest : public VapWorldTest {
 protected:
  LONG_PTR AddPattern(const std::vector<uint8_t>& pattern, const std::vector<uint8_t>& mask, ULONG size) {
    return ic_->ic_wow_add_pattern(scn_, (ULONG_PTR)pattern.data(), (ULONG_PTR)mask.data(), (ULONG_PTR)size);
  }
  ol_wow_info* Info() { return scn_->scn_wowInfo; }
  // A wake-up host event: fixed parameters, the bitmap information, the packet array (length word and bytes) and
  // the GTK status elements.
  int Wake(ULONG reason, std::vector<uint8_t> packet, std::vector<uint8_t> gtk = {}, ULONG vdev = 0) {
    std::vector<uint8_t> fixed(20, 0), bitmap(16, 0);
    std::memcpy(fixed.data() + 4, &vdev, 4);
    std::memcpy(fixed.data() + 12, &reason, 4);
    wmitlv_param_entry params[5] = {{fixed.data(), 1, 0},
                                    {bitmap.data(), 1, 0},
                                    {packet.empty() ? nullptr : packet.data(), (ULONG)packet.size(), 0},
                                    {nullptr, 0, 0},
                                    {gtk.empty() ? nullptr : gtk.data(), (ULONG)(gtk.size() / 64), 0}};
    return wow_wakeup_host_event(scn_, params, 0, nullptr);
  }
  // The GTK status structure the firmware reports: replay counter, IGTK index, length, packet number and key.
  static std::vector<uint8_t> GtkStatus(uint64_t replay, uint8_t keyix, uint8_t keylen) {
    std::vector<uint8_t> s(64, 0);
    std::memcpy(s.data() + 16, &replay, 8);
    s[24] = keyix;
    s[25] = keylen;
    for (int i = 0; i < 6; i++) s[26 + i] = (uint8_t)(i + 1);
    for (int i = 0; i < 32; i++) s[32 + i] = (uint8_t)(0xA0 + i);
    return s;
  }
};

TEST_F(WowTest, PatternTableKeepsOneEntryPerPatternAndRefusesTheTwentyThird) {
  auto mask = Bytes(148, 0xFF);
  EXPECT_EQ(AddPattern(Bytes(148, 1), mask, 20), 0);
  EXPECT_EQ(AddPattern(Bytes(148, 1), mask, 20), 0);  // the same pattern and mask again: no command
  EXPECT_EQ(Sent(WMI_WOW_ADD_WAKE_PATTERN_CMDID).size(), 1u);
  for (uint8_t i = 2; i <= 22; i++) EXPECT_EQ(AddPattern(Bytes(148, i), mask, 20), 0) << (int)i;
  Mark();
  EXPECT_EQ(AddPattern(Bytes(148, 23), mask, 20), (LONG_PTR)0xFFFFFFFFu);
  EXPECT_TRUE(Logged("Error : All the 22 pattern are in use. Cannot add a new pattern"));
  EXPECT_TRUE(Sent(WMI_WOW_ADD_WAKE_PATTERN_CMDID).empty());
  // A removed entry is free again; a size above 146 is sent as 146 in both length fields.
  EXPECT_EQ(ic_->ic_wow_remove_pattern(scn_, (ULONG_PTR)Bytes(148, 5).data(), (ULONG_PTR)mask.data()), 0);
  auto del = Sent(WMI_WOW_DEL_WAKE_PATTERN_CMDID);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(Word(del[0], 8), 4u);
  EXPECT_EQ(AddPattern(Bytes(148, 23), mask, 200), 0);
  auto add = Sent(WMI_WOW_ADD_WAKE_PATTERN_CMDID);
  ASSERT_EQ(add.size(), 1u);
  ASSERT_EQ(add[0].size(), 360u);
  EXPECT_EQ(Word(add[0], 8), 4u);    // the freed entry's index
  EXPECT_EQ(Word(add[0], 324), 146u);
  EXPECT_EQ(Word(add[0], 328), 146u);
  EXPECT_EQ(Info()->patterns[4].pattern_size, 200u);
}

TEST_F(WowTest, WakeEventStoresReasonAndAPacketThatFits) {
  UCHAR event[20];
  UCHAR packet[128];
  ULONG length = 0;
  EXPECT_EQ(ic_->ic_wow_enable(scn_), 0);
  EXPECT_EQ(ic_->ic_wow_get_wakeup_reason_ext(scn_, (ULONG_PTR)event, (ULONG_PTR)packet, (ULONG_PTR)&length, 0),
            (LONG_PTR)0xFFFFFFFFu);  // nothing stored since the enable
  struct Case {
    size_t array;
    ULONG length_word;
    ULONG stored;
  };
  for (const Case& c : {Case{153, 100, 0}, Case{152, 100, 100}, Case{104, 200, 100}}) {
    std::vector<uint8_t> bytes(c.array, 0x5A);
    std::memcpy(bytes.data(), &c.length_word, 4);
    ASSERT_EQ(Wake(9, bytes), 0);
    EXPECT_EQ(Info()->wake_packet_len, c.stored) << c.array;
    ASSERT_EQ(ic_->ic_wow_get_wakeup_reason_ext(scn_, (ULONG_PTR)event, (ULONG_PTR)packet, (ULONG_PTR)&length, 0), 0);
    EXPECT_EQ(length, c.stored);
    ULONG reason;
    std::memcpy(&reason, event + 12, 4);
    EXPECT_EQ(reason, 9u);
  }
  EXPECT_TRUE(Logged("(WOW) Wake up content is too large to save in the host buffer."));
  EXPECT_STREQ(ol_wow_reason_name(9), "WOW_REASON_PATTERN_MATCH_FOUND\n");
  EXPECT_STREQ(ol_wow_reason_name(11), "Invalid Wake Reason\n");
  EXPECT_STREQ(ol_wow_reason_name((ULONG)-2), "Invalid Wake Reason\n");
  EXPECT_STREQ(ol_wow_reason_name((ULONG)-1), "WOW_REASON_UNSPECIFIED\n");
}

TEST_F(WowTest, ProtocolOffloadsAreStoredByIdAndInstalledAsTheFlagsSelect) {
  UCHAR kck[16], kek[16];
  std::memset(kck, 0x11, 16);
  std::memset(kek, 0x22, 16);
  EXPECT_EQ(ic_->ic_wow_add_gtk_info(scn_, (ULONG_PTR)5, (ULONG_PTR)kck, (ULONG_PTR)kek, (ULONG_PTR)7), 1);
  // An ARP entry under the GTK entry's id takes its place.
  std::vector<uint8_t> arp(18, 0);
  const uint8_t host[4] = {10, 0, 0, 2};
  std::memcpy(arp.data() + 8, host, 4);
  EXPECT_EQ(ic_->ic_wow_set_arp_info(scn_, (ULONG_PTR)5, (ULONG_PTR)arp.data()), 1);
  EXPECT_EQ(Info()->gtk_valid, 0u);
  EXPECT_TRUE(Logged("(WOW) Remove GTK offload id:00000005"));
  // With only ARP selected: ARP tuple 0 with the valid flag alone (no remote address, no MAC), NS tuples empty.
  Mark();
  EXPECT_EQ(ic_->ic_wow_install_arp_ns_info(scn_, (ULONG_PTR)0x200), 1);
  auto sent = Sent(WMI_SET_ARP_NS_OFFLOAD_CMDID);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 228u);
  EXPECT_EQ(Word(sent[0], 180), (0x7Cu << 16) | 20u);
  EXPECT_EQ(Word(sent[0], 184), 1u);
  EXPECT_EQ(std::memcmp(sent[0].data() + 188, host, 4), 0);
  EXPECT_EQ(Word(sent[0], 20), 0u);   // NS tuple 0's flags
  EXPECT_EQ(Word(sent[0], 208), 0u);  // ARP tuple 1's flags
  EXPECT_TRUE(Logged("NS offload disabled"));
  // A GTK install without a stored entry disables the offload.
  Mark();
  EXPECT_EQ(ic_->ic_wow_install_gtk_info(scn_, (ULONG_PTR)0), 1);
  auto gtk = Sent(WMI_GTK_OFFLOAD_CMDID);
  ASSERT_EQ(gtk.size(), 1u);
  EXPECT_EQ(Word(gtk[0], 8), OL_GTK_OFFLOAD_DISABLE);
  // Stored, it is enabled with its keys and replay counter.
  EXPECT_EQ(ic_->ic_wow_add_gtk_info(scn_, (ULONG_PTR)6, (ULONG_PTR)kck, (ULONG_PTR)kek, (ULONG_PTR)7), 1);
  Mark();
  EXPECT_EQ(ic_->ic_wow_install_gtk_info(scn_, (ULONG_PTR)0), 1);
  gtk = Sent(WMI_GTK_OFFLOAD_CMDID);
  ASSERT_EQ(gtk.size(), 1u);
  EXPECT_EQ(Word(gtk[0], 8), OL_GTK_OFFLOAD_ENABLE);
  EXPECT_EQ(std::memcmp(gtk[0].data() + 12, kek, 16), 0);
  EXPECT_EQ(std::memcmp(gtk[0].data() + 28, kck, 16), 0);
  EXPECT_EQ(Word(gtk[0], 44), 7u);
  EXPECT_FALSE(Logged("11111111"));  // key material never reaches the log
}

TEST_F(WowTest, GtkStatusOfAWakeCapsTheIntegrityKeyAndCountsOnce) {
  auto first = GtkStatus(0x1234, 4, 40);
  ASSERT_EQ(Wake(5, {}, first), 0);
  EXPECT_EQ(Info()->rekey_info_received, 1u);
  EXPECT_EQ(Info()->status_replay_counter, 0x1234u);
  EXPECT_EQ(Info()->igtk_keylength, 32u);
  EXPECT_EQ(Info()->igtk_pn, 0x060504030201ull);
  EXPECT_EQ(Info()->igtk_key[31], 0xA0 + 31);
  // A later status is ignored until the next status request.
  auto later = GtkStatus(0x9999, 4, 16);
  ASSERT_EQ(Wake(5, {}, later), 0);
  EXPECT_EQ(Info()->status_replay_counter, 0x1234u);
  ULONGLONG replay = 0;
  EXPECT_EQ(ic_->ic_wow_offload_param_query(scn_, (ULONG_PTR)&replay, (ULONG_PTR)0), 0);
  EXPECT_EQ(replay, 0x1234u);
  // The wake-up ends the BIP workaround; with no IGTK refreshed nothing is installed.
  EXPECT_EQ(scn_->bip_war_flag, 0u);
  Info()->igtk_keyix = 0;
  Info()->igtk_keylength = 0;
  ic_->ic_wow_update_igtk(scn_);
  EXPECT_TRUE(Logged("No igtk refresh in this wow!"));
}

// A wake because the access point was lost hands the station's vap a beacon miss. The vap stays whole while the
// notification runs: a deletion meanwhile ends (its firmware vdev goes) only once the notification has returned.
TEST_F(WowTest, AStationDeletedWhileItsWakeBeaconMissRunsStaysUntilItEnds) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  HeldNotification held(&ieee80211_misc_event_table::misc_beacon_miss);
  ASSERT_EQ(held.Register(sta), 0);
  const ULONG vid = ol_cvn_vap(sta)->vdev_id;
  vk::kernel::Thread waker([&] { Wake(OL_WOW_REASON_AP_ASSOC_LOST, {}, {}, vid); });
  for (int k = 0; k < 100 && !held.Entered(); k++) Settle();
  ASSERT_TRUE(held.Entered()) << "the beacon miss is being delivered";
  vk::kernel::Thread deleter([&] { DeleteVap(sta); });
  Settle();
  EXPECT_EQ(wmi().Vdevs().count(vid), 1u) << "the vap went while its notification ran";
  held.Release();
  waker.join();
  deleter.join();
  Settle();
  EXPECT_TRUE(wmi().Vdevs().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
