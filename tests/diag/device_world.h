// The diagnostics' world in tests with the diagnostic control device open (see diag_rig.h).
#pragma once

#include "tests/diag/diag_world.h"

namespace diagtest {

class DeviceWorld : public DiagWorld {
 protected:
  void SetUp() override {
    DiagWorld::SetUp();
    ASSERT_TRUE(OpenDevice());
  }
  void TearDown() override {
    CloseDevice();
    DiagWorld::TearDown();
  }
};

}  // namespace diagtest
