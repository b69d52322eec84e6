// Two nodes: the router driver of this process (node 1) and a second router (node 5) on the other end of a
// shared-memory channel. A server on node 5 binds a name; a program on node 1 finds it through the library and
// exchanges 1,000 datagrams with it, each answered from the server's own address.
#include "tests/ipcrouter/smem_harness.h"
#include "tests/ipcsock/router_fixture.h"

namespace {

using namespace zsock_test;

constexpr ULONG kService = 0x1234;
constexpr int kRounds = 1000;

struct Server {
  IPC_ROUTER* router;
  LONG id;
  int echoed = 0;
};

// Echoes every datagram back to its sender, with its first byte marked, until it has echoed kRounds.
DWORD WINAPI Echo(LPVOID p) {
  auto* s = static_cast<Server*>(p);
  IpcrCurrentScope scope(s->router);
  char buf[64];
  while (s->echoed < kRounds) {
    IPCR_SOCKADDR from = {};
    ULONG fromLen = sizeof from;
    LONG n = ipcr_recvfrom(s->id, buf, sizeof buf, 0, &from, &fromLen);
    if (n <= 0) continue;
    buf[0] = 'R';
    if (ipcr_sendto(s->id, buf, (ULONG)n, 0, &from, sizeof from) != n) break;
    s->echoed++;
  }
  return 0;
}

class PingPong : public RouterTest {
 protected:
  void Configure() override {
    vk::kernel::RegistrySetDword(kParams, u"NumTransports", 1);
    std::u16string k = kParams + u"\\0";
    vk::kernel::RegistrySetDword(k, u"Type", 0);
    vk::kernel::RegistrySetDword(k, u"Edge", 1);
    vk::kernel::RegistrySetDword(k, u"Flags", 0);
    vk::kernel::RegistrySetDword(k, u"FifoSize", 65536);
    vk::kernel::RegistrySetString(k, u"PortName", u"IPCRTR");
  }
  void BeforeUnload() override {
    if (peer_) peer_->Stop();
    vk::kernel::Settle();
  }
  void TearDown() override {
    RouterTest::TearDown();
    peer_.reset();
    vk::sim::RmxChannel::Uninstall();
  }
  std::unique_ptr<ipcr_test::SmemNode> peer_;
};

TEST_F(PingPong, ThousandDatagramsAcrossTwoNodes) {
  vk::sim::RmxChannel::Install();
  vk::kernel::Settle();
  peer_ = std::make_unique<ipcr_test::SmemNode>(5);
  peer_->Join("IPCRTR", 1);
  vk::kernel::Settle();

  Server server{peer_->r, 0};
  {
    IpcrCurrentScope scope(peer_->r);
    server.id = ipcr_socket(AF_IPC_ROUTER, 1);
    ASSERT_GT(server.id, 0);
    IPCR_SOCKADDR name = {};
    name.family = AF_IPC_ROUTER;
    name.type = IPCR_ADDR_NAME;
    name.node = kService;
    name.port = 1;
    ASSERT_EQ(ipcr_bind(server.id, &name, sizeof name), 0);
  }
  vk::kernel::Settle();

  LONG client = Socket();
  zipcr_name n = {kService, 1};
  zsockaddr_ipcr found = {};
  ULONG count = 1;
  ASSERT_EQ(ipcr_find_name(client, &n, &found, nullptr, &count, 0), 1);
  EXPECT_EQ(found.node, 5u) << "the server lives on the other node";

  HANDLE t = CreateThread(nullptr, 0, Echo, &server, 0, nullptr);
  ASSERT_NE(t, nullptr);
  int good = 0;
  for (int i = 0; i < kRounds; i++) {
    char out[32], in[64];
    int len = snprintf(out, sizeof out, "Q%05d", i);
    ASSERT_EQ(zsendto(client, out, (ULONG)len, 0, &found, sizeof found), len) << i;
    zsockaddr_ipcr from = {};
    ULONG fromLen = sizeof from;
    ASSERT_EQ(zrecvfrom(client, in, sizeof in, 0, &from, &fromLen), len) << i;
    if (in[0] == 'R' && std::memcmp(in + 1, out + 1, len - 1) == 0 && from.node == found.node &&
        from.port == found.port)
      good++;
  }
  EXPECT_EQ(good, kRounds);
  EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(server.echoed, kRounds);
  IpcrCurrentScope scope(peer_->r);
  ipcr_close(server.id);
}

}  // namespace
