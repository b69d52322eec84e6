// The shared library as a program loads it: every export resolves by name and answers through the image.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

typedef int32_t (*SocketFn)(int32_t, int32_t);
typedef int32_t (*CloseFn)(int32_t);
typedef int32_t (*PollFn)(void*, uint32_t, uint32_t);
typedef int32_t (*GetOptFn)(int32_t, int32_t, int32_t, void*, uint32_t*);
typedef void (*FreeFn)(void*);
typedef int (*DllMainFn)(void*, uint32_t, void*);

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
