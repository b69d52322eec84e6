// The shared library as a program loads it: every export resolves by name and answers through the image.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "ipcsock/zsocket.h"

namespace {

// The exports' own types, from the library's header, as a program that loads it by name would declare them.
typedef decltype(&zsocket) SocketFn;
typedef decltype(&zclose) CloseFn;
typedef decltype(&zpoll) PollFn;
typedef decltype(&zgetsockopt) GetOptFn;
typedef decltype(&ipcr_freeaddrinfo) FreeFn;
typedef decltype(&DllMain) DllMainFn;

TEST(ZsocketImage, ExportsResolveAndAnswer) {
  void* lib = dlopen(ZSOCK_IMAGE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"zsocket", "zbind", "zconnect", "zsend", "zsendto", "zrecv", "zrecvfrom", "zpoll",
                           "zclose", "zgetsockopt", "zsetsockopt", "ipcr_find_name", "ipcr_freeaddrinfo",
                           "DllMain"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  auto dllMain = reinterpret_cast<DllMainFn>(dlsym(lib, "DllMain"));
  auto zsocket = reinterpret_cast<SocketFn>(dlsym(lib, "zsocket"));
  auto zclose = reinterpret_cast<CloseFn>(dlsym(lib, "zclose"));
  auto zpoll = reinterpret_cast<PollFn>(dlsym(lib, "zpoll"));
  auto zgetsockopt = reinterpret_cast<GetOptFn>(dlsym(lib, "zgetsockopt"));
  auto freeInfo = reinterpret_cast<FreeFn>(dlsym(lib, "ipcr_freeaddrinfo"));
  ASSERT_TRUE(dllMain && zsocket && zclose && zpoll && zgetsockopt && freeInfo);

  EXPECT_EQ(dllMain(nullptr, 1, nullptr), 1);
  EXPECT_EQ(zsocket(26, 1), -14);
  EXPECT_EQ(zsocket(27, 9), -15);
  EXPECT_EQ(zsocket(27, 1), -4) << "no router serves this image's \\\\.\\IPC";
  EXPECT_EQ(zclose(1), -1);
  EXPECT_EQ(zpoll(nullptr, 1, 0), -5);
  EXPECT_EQ(zgetsockopt(1, 1, 1, nullptr, nullptr), -15);
  freeInfo(std::malloc(16));
  freeInfo(nullptr);
  EXPECT_EQ(dllMain(nullptr, 0, nullptr), 1);
  dlclose(lib);
}

}  // namespace
