// The diagnostics' world in tests (see diag_rig.h), with the global debug settings restored after each test.
#pragma once

#include "tests/core/debug_settings_guard.h"
#include "tests/diag/diag_fixture.h"
#include "tests/diag/diag_rig.h"

namespace diagtest {

class DiagWorld : public ::testing::Test, public DiagRig {
 protected:
  void SetUp() override { ASSERT_TRUE(Start()); }
  void TearDown() override { Stop(); }

 private:
  DebugSettingsGuard settings_;
};

}  // namespace diagtest
