// The library reaching a router served on a Unix-domain socket (the router process and its programs are one
// process here; the protocol between them is the same as between processes).
#include <cstdlib>
#include <string>

#include "platform/user/ipc_remote.h"
#include "tests/ipcsock/router_fixture.h"
#include "tests/temp_dir.h"

namespace {

using namespace zsock_test;

class RemoteRouter : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    path_ = dir_.File("router.sock");
    ASSERT_TRUE(server_.Start(path_));
    setenv(vk::user::kIpcSocketVariable, path_.c_str(), 1);
  }
  void BeforeUnload() override {
    unsetenv(vk::user::kIpcSocketVariable);
    server_.Stop();
  }
  vk::test::TempDir dir_;
  std::string path_;
  vk::user::IpcSocketServer server_;
};

TEST_F(RemoteRouter, DatagramsLookupsAndTruncationThroughTheSocket) {
  LONG a = Socket(), b = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x700);
  zsockaddr_ipcr addrB = Bind(b, 0x701);
  char buf[64];
  for (int i = 0; i < 200; i++) {
    std::string m = "datagram " + std::to_string(i);
    ASSERT_EQ(zsendto(b, m.data(), (ULONG)m.size(), 0, &addrA, sizeof addrA), (LONG)m.size());
    zsockaddr_ipcr from = {};
    ULONG fromLen = sizeof from;
    ASSERT_EQ(zrecvfrom(a, buf, sizeof buf, 0, &from, &fromLen), (LONG)m.size());
    ASSERT_EQ(std::string(buf, m.size()), m);
    ASSERT_EQ(from.port, addrB.port);
  }
  ASSERT_EQ(zsendto(b, "0123456789", 10, 0, &addrA, sizeof addrA), 10);
  EXPECT_EQ(zrecv(a, buf, 4, ZRECV_NO_TRUNCATE), ZE_TOOBIG);
  EXPECT_EQ(zrecv(a, buf, 4, 0), 4);
  EXPECT_EQ(zrecv(a, buf, sizeof buf, ZMSG_DONTWAIT), 0);
  zpollitem item = {a, ZPOLLIN, 0};
  EXPECT_EQ(zpoll(&item, 1, 0), 0);
}

// The router process keeps nothing of the connections that came and went: their records and threads are reaped as
// they end, not at its stop.
TEST_F(RemoteRouter, ClosedConnectionsAreReaped) {
  for (int i = 0; i < 30; i++) {
    LONG id = zsocket(AF_IPC_ROUTER, 1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(zclose(id), 0);
  }
  LONG kept = Socket();
  Bind(kept, 0x702);
  EXPECT_TRUE(server_.WaitConnections(1, 60000)) << server_.Connections() << " connections held";
}

TEST_F(RemoteRouter, NoRouterProcessMeansNoSocket) {
  server_.Stop();
  EXPECT_EQ(zsocket(AF_IPC_ROUTER, 1), ZE_DEVICE);
}

}  // namespace
