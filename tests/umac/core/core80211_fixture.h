// Shared fixture of the radio, channel and vap tests: a fresh kernel stand-in, log lines sent to the debugger
// (where the tests read them) and an offload stand-in with its synthetic radio.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/ports/mgmt_buffer_pool.h"
#include "core/log.h"
#include "core/os_services.h"
#include "tests/core/debug_settings_guard.h"
#include "platform/kernel/sim_control.h"
#include "tests/umac/core/offload_standin.h"
#include "umac/core/acs.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/mgmt/vap_state.h"

namespace core80211_test {

class Core80211Test : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpOsGlobalsInit();  // the adapter list timers look their adapter up in
    MpSetDebugLevel(5);
    MpSetDebugBypassEtw(1);
    offload_ = new OffloadStandin();
    ic = offload_->radio();
    ASSERT_TRUE(pool_.Start());
    pool_.Serve(offload_->osdev());
  }
  void TearDown() override {
    // Tests that attach without detaching leave the radio's channel-selection object behind.
    if (ic->ic_acs != nullptr) ieee80211_acs_detach((ieee80211_acs**)&ic->ic_acs);
    if (ic->ic_scan_table != nullptr) ieee80211_scan_table_detach(ic);
    ieee80211_notify_tx_bcn_detach(ic);  // and its beacon-transmit notification manager
    delete offload_;
    EXPECT_EQ(pool_.Outstanding(), 0) << "management buffers leaked";
    pool_.Stop();
  }

  void Attach(UCHAR listen_interval = 3) {
    ieee80211_attach_config cfg{listen_interval, 0, 0};
    ieee80211_ifattach(ic, &cfg);
    attach_allocations_ = offload_->outstanding_allocations();
  }
  // What the radio attach itself keeps allocated until the detach.
  ULONG attach_allocations() const { return attach_allocations_; }

  // Number of captured debugger lines that contain the fragment.
  static int LinesWith(const std::string& fragment) { return DebugLinesWith(fragment); }

  OffloadStandin& offload() { return *offload_; }
  MgmtBufferPool pool_;  // the radio's management frames

  ieee80211_radio* ic = nullptr;

 private:
  OffloadStandin* offload_ = nullptr;
  ULONG attach_allocations_ = 0;
  DebugSettingsGuard debug_settings_;  // the global debug settings come back after each test
};

}  // namespace core80211_test
