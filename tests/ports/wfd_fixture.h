// An opened adapter with the platform's WDI side, a station port in slot 0 and the Wi-Fi Direct device port in slot
// 1; on teardown the WDI side saw no protocol fault and both ports are gone.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "ports/wfd_device.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"

namespace vk::ports_test {

class StationAndDevicePorts : public OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    station_ = AddPort(Adapter(), 0);
    device_ = AddPort(Adapter(), 1, WFDDEV_PORT);
    ASSERT_NE(station_, nullptr);
    ASSERT_NE(device_, nullptr);
    MpSetDebugComponents(MpDebugComponents() | (MP_DBG_OID));
  }
  void TearDown() override {
    for (const auto& p : wdi_->Problems())
      if (!(completionsWithoutTask_ && p.find("with no task outstanding") != std::string::npos)) ADD_FAILURE() << p;
    if (go_ != nullptr) RemovePort(Adapter(), go_);
    if (device_ != nullptr) RemovePort(Adapter(), device_);
    RemovePort(Adapter(), station_);
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  PP2P_WFD_DEVICE Dev() { return P2pWfdDevice(device_); }
  // A group owner in slot 2 (removed on teardown).
  void AddGroupOwner() {
    go_ = vk::ports_test::AddGroupOwner(Adapter(), 2);
    ASSERT_NE(go_, nullptr);
  }
  // Indications seen with the status code.
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  std::unique_ptr<vk::host::WdiPeer> wdi_;
  // The test drives completions of the port's own with no WDI task behind them.
  bool completionsWithoutTask_ = false;
  PMP_PORT station_ = nullptr;
  PMP_PORT device_ = nullptr;
  PMP_PORT go_ = nullptr;
  DebugSettingsGuard settings_;
};

}  // namespace vk::ports_test
