// The service image as the service host loads it: ServiceMain and SvcCtrlHandler resolve by name; the service
// starts (without a GNSS driver) and stops on the stop control.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

typedef void (*ServiceMainFn)(uint32_t, char16_t**);
typedef void (*CtrlFn)(uint32_t);

TEST(GnssServiceImage, StartsAndStopsThroughItsExports) {
  void* lib = dlopen(GNSS_IMAGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto serviceMain = reinterpret_cast<ServiceMainFn>(dlsym(lib, "ServiceMain"));
  auto ctrl = reinterpret_cast<CtrlFn>(dlsym(lib, "SvcCtrlHandler"));
  ASSERT_NE(serviceMain, nullptr);
  ASSERT_NE(ctrl, nullptr);
  ctrl(4);  // a control before the service runs is ignored
  std::atomic<bool> done{false};
  std::thread host([&] {
    serviceMain(0, nullptr);
    done = true;
  });
  // The stop control counts once the service is running; until then it is ignored, so it is repeated.
  for (int i = 0; i < 10000 && !done; i++) {
    ctrl(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host.join();
  EXPECT_TRUE(done);
  dlclose(lib);
}

}  // namespace
