// Vap and radio debug printers, and the MAC access-control list.
#include "tests/umac/core/core80211_fixture.h"
#include "umac/core/acl.h"

namespace core80211_test {
namespace {

// Collects what the radio's ic_log slot receives, one string per call. RadioLog ignores its
// context argument, so the log has to be global, and SetUp clears it before each test.
std::vector<std::string> g_radio_log;
void RadioLog(void*, const char* line) { g_radio_log.push_back(line); }

class DebugPrint : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    g_radio_log.clear();
    ic->ic_log = RadioLog;
    Attach();
    vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
    ASSERT_NE(vap, nullptr);
    // Fixes the "vap-3" prefix that the expected lines below spell out.
    vap->iv_unit = 3;
    // Drops whatever attach and vap creation printed, so the LinesWith counts start from the
    // test's own calls.
    vk::kernel::ClearDebugOutput();
  }
  void TearDown() override {
    wlan_vap_delete(vap);
    Core80211Test::TearDown();
  }
  ieee80211_vap* vap = nullptr;
};

TEST_F(DebugPrint, CategoryNamesAndTags) {
  EXPECT_STREQ(ieee80211_dprintf_category_name(0), "IEEE-TDLS");
  EXPECT_STREQ(ieee80211_dprintf_category_name(16), "IEEE-DOT1X-STATEMACHINE");
  EXPECT_STREQ(ieee80211_dprintf_category_name(39), "IEEE-DFS");
  EXPECT_STREQ(ieee80211_dprintf_category_name(40), "IEEE");
  // Category 50 is past the named ones, so the line falls back to the plain "IEEE" tag, as index
  // 40 does above.
  ieee80211_vap_dprintf(vap, 1, 50, "caller", "value %d\n", 42);
  EXPECT_EQ(LinesWith("IEEE: caller: vap-3: value 42"), 1);
  ieee80211_vap_dprintf(vap, 1, IEEE80211_MSG_ACL, "caller", "x\n");
  EXPECT_EQ(LinesWith("IEEE-ACL: caller: vap-3: x"), 1);
  ASSERT_EQ(g_radio_log.size(), 2u);
  // The radio's slot gets the vap prefix and the message, without the category tag and caller name
  // that the driver log adds.
  EXPECT_EQ(g_radio_log[0], "vap-3: value 42\n");
}

TEST_F(DebugPrint, LinesAreCutAt255AndArgumentsAreNotFormats) {
  const std::string longtext(400, 'a');
  ieee80211_vap_dprintf(vap, 1, 1, "p", "%s", longtext.c_str());
  ASSERT_EQ(g_radio_log.size(), 1u);
  EXPECT_EQ(g_radio_log[0].size(), 255u);
  // The cut applies to prefix and message together: "vap-3: " takes 7 characters, which leaves 255
  // - 7 = 248 of the 400.
  EXPECT_EQ(g_radio_log[0], "vap-3: " + std::string(248, 'a'));
  // The argument lands in the finished text with its percent signs. If either sink used that text
  // as a format again, %s and %n would reach for arguments that do not exist, so both outputs are
  // compared.
  ieee80211_vap_dprintf(vap, 1, 1, "p", "%s", "100%s %d %n");
  EXPECT_EQ(g_radio_log[1], "vap-3: 100%s %d %n");
  EXPECT_EQ(LinesWith("vap-3: 100%s %d %n"), 1);
}

TEST_F(DebugPrint, MacAndDiscardForms) {
  const UCHAR mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  ieee80211_vap_note_mac(vap, 1, 24, "p", mac, "joined\n");
  EXPECT_EQ(g_radio_log.back(), "vap-3:[00:11:22:33:44:55] joined\n");
  ieee80211_discard_ie(vap, 1, 25, "p", "RSN", "bad\n");
  EXPECT_EQ(g_radio_log.back(), "vap-3: Discard RSN IE bad\n");
  // Here the vap name sits inside the brackets with the address, while ieee80211_vap_note_mac puts
  // it in front of them.
  ieee80211_discard_mac(vap, 1, 27, "p", mac, "mgt", "why\n");
  EXPECT_EQ(g_radio_log.back(), "[vap-3: 00:11:22:33:44:55] Discard mgt Frame why\n");

  // Header: fc0 fc1 dur(2) a1 a2 a3
  UCHAR wh[24] = {0x80, 0x00, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
  // The three address fields are filled with 1s, 2s and 3s, so the printed address tells which
  // field was picked.
  ieee80211_discard_frame(vap, 1, 27, "p", wh, sizeof(wh), "beacon", "\n");  // station: the transmitter
  EXPECT_EQ(g_radio_log.back(), "[vap-3: 02:02:02:02:02:02] Discard beacon Frame \n");
  vap->iv_opmode = IEEE80211_M_HOSTAP;
  ieee80211_discard_frame(vap, 1, 27, "p", wh, sizeof(wh), "beacon", "\n");  // otherwise address 3
  EXPECT_EQ(g_radio_log.back(), "[vap-3: 03:03:03:03:03:03] Discard beacon Frame \n");
  wh[1] = 0x01;  // to DS: address 1
  ieee80211_discard_frame(vap, 1, 27, "p", wh, sizeof(wh), "data", "\n");
  EXPECT_EQ(g_radio_log.back(), "[vap-3: 01:01:01:01:01:01] Discard data Frame \n");
  wh[0] = 0xA4;  // PS-Poll
  // With the to-DS bit cleared, address 1 can be chosen only because of the frame type: the vap is
  // still an access point, which showed address 3 for the beacon.
  wh[1] = 0;
  ieee80211_discard_frame(vap, 1, 27, "p", wh, sizeof(wh), "pspoll", "\n");
  EXPECT_EQ(g_radio_log.back(), "[vap-3: 01:01:01:01:01:01] Discard pspoll Frame \n");
  vap->iv_opmode = IEEE80211_M_STA;
}

TEST_F(DebugPrint, DiscardedControlFramesShowOnlyAnAddressTheyHold) {
  // Each frame in a buffer of its own length: nothing past its end may be read.
  struct {
    // The mode varies because it decides the address for other frames; for these control frames
    // the subtype and the length decide instead.
    ULONG opmode;
    std::vector<UCHAR> frame;
    const char* shown;
  } cases[] = {
      {IEEE80211_M_HOSTAP, {0xD4, 0, 0, 0, 1, 1, 1, 1, 1, 1}, "01:01:01:01:01:01"},                    // ACK
      {IEEE80211_M_HOSTAP, {0xC4, 0, 0, 0, 1, 1, 1, 1, 1, 1}, "01:01:01:01:01:01"},                    // CTS
      {IEEE80211_M_HOSTAP, {0xB4, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, "02:02:02:02:02:02"},  // RTS
      {IEEE80211_M_STA, {0xD4, 0, 0, 0, 1, 1, 1, 1, 1, 1}, "01:01:01:01:01:01"},
      {IEEE80211_M_STA, {0xB4, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, "02:02:02:02:02:02"},
      {IEEE80211_M_STA, {0xD4, 0, 0, 0, 1, 1}, "Null Mac Addr"},  // not even address 1
  };
  for (const auto& c : cases) {
    vap->iv_opmode = c.opmode;
    // The length passed is the vector's own. Four header bytes and one address make 10, enough for
    // address 1; 16 bytes also hold address 2; the last case's 6 bytes end two bytes into address
    // 1, so a placeholder is printed.
    ieee80211_discard_frame(vap, 1, 27, "p", c.frame.data(), (ULONG)c.frame.size(), "ctl", "\n");
    EXPECT_EQ(g_radio_log.back(), std::string("[vap-3: ") + c.shown + "] Discard ctl Frame \n") << c.frame.size();
  }
  vap->iv_opmode = IEEE80211_M_STA;
}

TEST_F(DebugPrint, RadioPrinterUsesTheSlotOnlyWhenPresent) {
  ieee80211_ic_dprintf(ic, 1, 1, "p", "radio %d\n", 1);
  EXPECT_EQ(g_radio_log.back(), "radio 1\n");
  // With an empty slot the radio printer must skip the call and still write to the driver log.
  // ieee80211_dprintf_nv has neither vap nor radio to take a slot from.
  ic->ic_log = nullptr;
  ieee80211_ic_dprintf(ic, 1, 1, "p", "radio %d\n", 2);
  ieee80211_dprintf_nv(1, 1, "p", "novap\n");
  EXPECT_EQ(g_radio_log.size(), 1u);
  EXPECT_EQ(LinesWith("IEEE-ACS: p: radio 2"), 1);
  EXPECT_EQ(LinesWith("IEEE-ACS: p: novap"), 1);
  // A level the driver log drops still reaches the radio's slot, and only it.
  ic->ic_log = RadioLog;
  // The level belongs to the driver log as a whole, not to this vap or radio, so it is saved here
  // and put back before the checks.
  const ULONG level = MpDebugLevel();
  MpSetDebugLevel(1);
  ieee80211_ic_dprintf(ic, 1, 1, "p", "radio %d\n", 3);
  ieee80211_vap_dprintf(vap, 1, 1, "p", "vap %d\n", 4);
  MpSetDebugLevel(level);
  ASSERT_EQ(g_radio_log.size(), 3u);
  EXPECT_EQ(g_radio_log[1], "radio 3\n");
  EXPECT_EQ(g_radio_log[2], "vap-3: vap 4\n");
  EXPECT_EQ(LinesWith("radio 3"), 0);
}

using AccessControl = DebugPrint;

TEST_F(AccessControl, AttachOnceDetachAndCheckAdmits) {
  ieee80211_acl* first = vap->iv_acl;
  ASSERT_NE(first, nullptr);  // attached by vap setup
  EXPECT_EQ(first->acl_policy, (ULONG)IEEE80211_ACL_POLICY_OPEN);
  // A second attach succeeds but keeps the existing list. Replacing it would lose the entries and
  // the policy already set.
  EXPECT_EQ(ieee80211_acl_vattach(vap), 0);
  EXPECT_EQ(vap->iv_acl, first);

  const UCHAR mac[6] = {0, 1, 2, 3, 4, 5};
  // iv_debug is a mask with one bit per message category. The bit is set first, so that the
  // absence of the WPS line below is due to the WPS mode and not to a muted category.
  vap->iv_debug = 1ULL << IEEE80211_MSG_ACL;
  EXPECT_EQ(ieee80211_acl_check(vap, mac), 1);
  EXPECT_EQ(LinesWith("WPS Enabled"), 0);
  vap->iv_wps_mode = 1;
  EXPECT_EQ(ieee80211_acl_check(vap, mac), 1);
  EXPECT_EQ(LinesWith("IEEE-ACL: ieee80211_acl_check: vap-3: WPS Enabled : Ignoring MAC Filtering"), 1);
  vap->iv_debug = 0;
  EXPECT_EQ(ieee80211_acl_check(vap, mac), 1);
  // The count is still 1 from the call before: with the category bit cleared the check gives the
  // same answer but prints nothing.
  EXPECT_EQ(LinesWith("WPS Enabled"), 1);

  EXPECT_EQ(ieee80211_acl_vdetach(vap), 0);
  EXPECT_EQ(vap->iv_acl, nullptr);
  EXPECT_EQ(ieee80211_acl_vdetach(vap), IEEE80211_STATUS_NOT_FOUND);
  EXPECT_EQ(ieee80211_acl_check(vap, mac), 1);
}

TEST_F(AccessControl, FlushUnlinksEveryEntryFromListAndChains) {
  ieee80211_acl* acl = vap->iv_acl;
  // Entries as a filling layer would add them: list tail insertion and hash-chain head insertion.
  const UCHAR macs[3][6] = {{0, 0, 0, 0, 0, 0x21}, {0, 0, 0, 0, 0, 0x01}, {0, 0, 0, 0, 0, 0x02}};
  for (const auto& m : macs) {
    auto* e = (ieee80211_acl_entry*)ieee80211_osdev_zalloc(acl->acl_osdev, sizeof(ieee80211_acl_entry));
    RtlCopyMemory(e->ae_macaddr, m, 6);
    // ae_prev holds the address of the pointer that leads to this entry, not the previous entry.
    // For the first entry that is acl_first itself, so removal needs no special case for the head.
    e->ae_prev = acl->acl_last;
    *acl->acl_last = e;
    acl->acl_last = &e->ae_next;
    ieee80211_acl_entry** head = &acl->acl_hash[ieee80211_acl_hash(m)];
    e->ae_hash_next = *head;
    // The old head is now reached through the new entry's link, so its back pointer must follow.
    // Otherwise removing it later would overwrite the bucket and lose the new entry.
    if (*head != nullptr) (*head)->ae_hash_prev = &e->ae_hash_next;
    *head = e;
    e->ae_hash_prev = head;
  }
  ieee80211_acl_remove_entry(acl, acl->acl_first->ae_next);  // the middle one, sharing chain 1 with the first
  // Head insertion left chain 1 as 0x01, then 0x21. Taking out 0x01 must put 0x21 in the bucket,
  // with nothing behind it.
  EXPECT_EQ(acl->acl_hash[1], acl->acl_first);
  EXPECT_EQ(acl->acl_hash[1]->ae_hash_next, nullptr);
  ieee80211_acl_flush(acl);
  EXPECT_EQ(acl->acl_first, nullptr);
  // The tail pointer has to return to acl_first, or the next append would write through the link
  // of an entry that was flushed.
  EXPECT_EQ(acl->acl_last, &acl->acl_first);
  for (auto* h : acl->acl_hash) EXPECT_EQ(h, nullptr);
}

}  // namespace
}  // namespace core80211_test
