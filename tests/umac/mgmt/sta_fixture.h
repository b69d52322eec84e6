// The world's vap as a station associated to (or joining) the world's peer, with the MLME attached as a station's
// and the MLME and miscellaneous tables recording what the vap is told, one line per delivery.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/mlme_api.h"

struct StaFixture : StackStandin {
  static StaFixture* sta;
  std::vector<std::string> events;
  ieee80211_mlme_event_table table{};
  ieee80211_misc_event_table misc{};

  static void Log(const char* fmt, ...) {
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    sta->events.emplace_back(line);
  }

  void SetUp() override {
    StackStandin::SetUp();
    sta = this;
    mgmt_stack = mgmt_stack_production;
    // The world's vap becomes a station whose BSS is the peer ("open").
    ieee80211_mlme_vdetach(&vap);
    vap.iv_opmode = IEEE80211_M_STA;
    ASSERT_EQ(ieee80211_mlme_vattach(&vap), 0);
    vap.iv_bss = ieee80211_ref_node(&peer);  // the vap's reference, as a join leaves it
    std::memcpy(peer.ni_bssid, peer.ni_macaddr, 6);
    peer.ni_esslen = 4;
    std::memcpy(peer.ni_essid, "open", 4);
    table.mlme_csa_received = CsaReceived;
    table.mlme_disassoc_indication = DisassocIndication;
    table.mlme_deauth_indication = DeauthIndication;
  }
  // After the test's own slots are in the tables.
  void RegisterTables() {
    ASSERT_EQ(ieee80211_vap_register_mlme_events(&vap, this, &table), 0);
    ASSERT_EQ(ieee80211_vap_register_misc_events(&vap, this, &misc), 0);
  }
  void TearDown() override {
    ieee80211_vap_unregister_misc_events(&vap, this, &misc);
    ieee80211_vap_unregister_mlme_events(&vap, this, &table);
    ieee80211_mlme_vdetach(&vap);
    vap.iv_bss = &bss;
    StackStandin::TearDown();
    mgmt_stack = mgmt_stack_production;
  }

  static void DeauthIndication(void*, const UCHAR*, USHORT reason, ULONG) { Log("deauth_ind %d", (int)reason); }
  static void DisassocIndication(void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    va_arg(ap, const UCHAR*);
    ULONG reason = va_arg(ap, ULONG);
    va_end(ap);
    Log("disassoc_ind %lu", (unsigned long)reason);
  }
  static void CsaReceived(void* arg, ...) {
    va_list ap;
    va_start(ap, arg);
    ULONG block = va_arg(ap, ULONG);
    va_end(ap);
    Log("csa %lu", (unsigned long)block);
  }
};
inline StaFixture* StaFixture::sta = nullptr;
