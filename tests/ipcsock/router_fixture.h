// The router driver loaded in this process, its control device reached from user mode as "\\.\IPC".
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ipcrouter/driver.h"
#include "ipcsock/zsocket.h"
#include "platform/kernel/sim_control.h"
#include "platform/user/sim_user.h"
#include "platform/wdf/sim_wdf_io.h"

namespace zsock_test {

// Each test gets freshly reset kernel, user and WDF simulations, then the driver is loaded and its
// control device added. Derived fixtures write registry values in Configure, which runs after the
// resets and before DriverEntry, and stop what they started in BeforeUnload, which runs while the
// device still exists.
inline const std::u16string kParams =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::user::Reset();
    vk::wdf::Reset();
    vk::wdf::ResetIo();
    vk::wdf::SetParametersKeyPath(kParams);
    Configure();
    DRIVER_OBJECT drv = {};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731");
    ASSERT_EQ(DriverEntry(&drv, &path), STATUS_SUCCESS);
    ASSERT_EQ(vk::wdf::AddDevice(WdfGetDriver(), IpcrEvtDeviceAdd), STATUS_SUCCESS);
    device_ = vk::wdf::FindDevice(u"\\Device\\IPC");
    ASSERT_NE(device_, nullptr);
  }
  virtual void Configure() { vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0); }
  void TearDown() override {
    // A test may already have closed some of these, so the result is ignored.
    for (LONG id : sockets_) zclose(id);
    sockets_.clear();
    vk::kernel::Settle();
    BeforeUnload();
    // gtest runs TearDown even after a fatal failure in SetUp, so the device or the driver may be
    // missing.
    if (device_) vk::wdf::RemoveDevice(device_);
    vk::kernel::Settle();
    if (WdfGetDriver()) WdfDriverMiniportUnload(WdfGetDriver());
  }
  virtual void BeforeUnload() {}

  LONG Socket(LONG type = 1) {
    LONG id = zsocket(AF_IPC_ROUTER, type);
    EXPECT_GT(id, 0);
    if (id > 0) sockets_.push_back(id);
    return id;
  }
  static zsockaddr_ipcr Name(ULONG service, ULONG instance) {
    zsockaddr_ipcr a = {};
    a.family = AF_IPC_ROUTER;
    // In a name address, node carries the service and port the instance.
    a.type = IPCR_ADDR_NAME;
    a.node = service;
    a.port = instance;
    return a;
  }
  // Binds a name on the socket and returns the socket's port address, looked up by that name.
  zsockaddr_ipcr Bind(LONG id, ULONG service, ULONG instance = 1) {
    zsockaddr_ipcr n = Name(service, instance);
    EXPECT_EQ(zbind(id, &n, sizeof n), 0);
    zipcr_name name = {service, instance};
    zsockaddr_ipcr addr = {};
    ULONG count = 1;
    // The lookup compares only the low 8 bits of the instance: with 1 and 0x101 bound under one
    // service, the single entry returned may be the other socket's.
    EXPECT_EQ(ipcr_find_name(id, &name, &addr, nullptr, &count, 0), 1);
    return addr;
  }

  WDFDEVICE device_ = nullptr;
  std::vector<LONG> sockets_;
};

// Converts 100 ns units to milliseconds: 2,500,000 gives 250.
inline uint64_t NowMs() { return vk::kernel::Now100ns() / 10000; }

}  // namespace zsock_test
