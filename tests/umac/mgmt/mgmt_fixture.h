// A radio, an access-point or station vap and two nodes wired together for the management tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core/debug_settings_guard.h"
#include "tests/core/os_services_fixture.h"
#include "tests/umac/mgmt/mgmt_world.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"

using Bytes = std::vector<UCHAR>;

inline Bytes hex(const char* s) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = s; *p != 0;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back((UCHAR)(nib(p[0]) << 4 | nib(p[1])));
    p += 2;
  }
  return out;
}

inline Bytes span(const UCHAR* b, const UCHAR* e) { return Bytes(b, e); }

// The world's records under their short names, on an adapter whose timers run on the simulated clock; every
// management note goes to the debugger output, where note() reads the last one.
struct MgmtFixture : OsServicesTest {
  mgmt_test::MgmtWorld world;
  ieee80211_radio& ic = world.ic;
  ieee80211_vap& vap = world.vap;
  ieee80211_node& bss = world.bss;
  ieee80211_node& peer = world.peer;
  ieee80211_channel& chan = world.chan;
  UCHAR frm[600]{};
  DebugSettingsGuard debug_settings;

  void SetUp() override {
    OsServicesTest::SetUp();
    MpSetDebugLevel(5);
    MpSetDebugBypassEtw(1);
    world.Start(Handle());
    vk::kernel::ClearDebugOutput();
  }
  void TearDown() override {
    world.pool.Refill();
    world.Stop();
    EXPECT_EQ(world.leaked, 0) << "management buffers leaked";
    OsServicesTest::TearDown();
  }

  // A second vap of the radio (for the tests that need two).
  void AddVap(ieee80211_vap* v, ULONG opmode, const UCHAR* mac) { world.AddVap(v, opmode, mac); }

  // The text of the last management note, without its category, caller and vap prefix ("" when none).
  static std::string note() {
    const auto& lines = vk::kernel::DebugOutput();
    if (lines.empty()) return "";
    const std::string& t = lines.back().text;
    size_t at = t.find("vap-");
    if (at == std::string::npos) return t;
    size_t colon = t.find(": ", at);
    return colon == std::string::npos ? t : t.substr(colon + 2);
  }
};
