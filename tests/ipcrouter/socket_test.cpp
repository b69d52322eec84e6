// Kernel socket interface: ids, argument checks, names, truncation, blocking sends against flow control, peer
// loss, poll and control sockets.
#include "tests/ipcrouter/router_harness.h"

using namespace ipcr_test;

namespace {

// The struct is zeroed first, so fields not set here go to the calls as zero. Tests start from
// this well-formed address and then spoil one field at a time.
IPCR_SOCKADDR PortAddr(ULONG node, ULONG port) {
  IPCR_SOCKADDR a = {};
  a.family = IPCR_AF;
  a.type = IPCR_ADDR_PORT;
  a.node = node;
  a.port = port;
  return a;
}
// A name travels in the same two slots as a port address: the service sits in node and the
// instance in port. Only the type field tells the two apart.
IPCR_SOCKADDR NameAddr(ULONG service, ULONG instance) {
  IPCR_SOCKADDR a = PortAddr(service, instance);
  a.type = IPCR_ADDR_NAME;
  return a;
}

// Gives each test one router, node 1, with the socket layer set up on it. The ipcr_ calls take no
// router argument. They find it through the current scope, so every thread that makes such calls
// has to open a scope of its own.
class IpcrSocket : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    node_ = AddNode(1);
    ipcr_socket_layer_init(node_->r);
    scope_ = std::make_unique<IpcrCurrentScope>(node_->r);
  }
  void TearDown() override {
    // Sockets are closed while the scope still names their router, and the scope goes before the
    // router does. The result is not checked, because a test may have closed some of these ids
    // already.
    for (LONG id : open_) ipcr_close(id);
    scope_.reset();
    RouterTest::TearDown();
  }
  LONG Socket(LONG type = 1) {
    LONG id = ipcr_socket(IPCR_AF, type);
    EXPECT_GT(id, 0);
    // Recorded even when the expectation above fails, since that expectation does not end the
    // test.
    open_.push_back(id);
    return id;
  }
  // The router port of a socket, found through a bound name.
  IPCR_SOCKADDR Bound(LONG id, ULONG service, ULONG instance) {
    IPCR_SOCKADDR name = NameAddr(service, instance);
    EXPECT_EQ(ipcr_bind(id, &name, sizeof(name)), 0);
    IPCR_SOCKADDR found = {};
    // On input, count is the capacity of the output array. With flags 0 the instance must match
    // exactly, so a name bound once gives one result.
    ULONG count = 1;
    IPCR_NAME n = {service, instance};
    EXPECT_EQ(ipcr_find_name_kernel(nullptr, &n, &found, nullptr, &count, 0), 1);
    return found;
  }
  Node* node_ = nullptr;
  std::unique_ptr<IpcrCurrentScope> scope_;
  std::vector<LONG> open_;
};

TEST_F(IpcrSocket, IdsStartAtOneAndArgumentsAreChecked) {
  EXPECT_EQ(ipcr_socket(26, 1), IPCR_EAFNOSUPPORT);
  EXPECT_EQ(ipcr_socket(IPCR_AF, 3), IPCR_EUNSUPPORTED);
  // The order of creation matters: the calls below use the literal ids 1 (type 1) and 3 (type 2).
  EXPECT_EQ(Socket(), 1);
  vk::kernel::FailPoolAllocations(1, IPCR_POOL_TAG, 1);  // the record allocates, its port record fails
  EXPECT_EQ(ipcr_socket(IPCR_AF, 1), IPCR_ENOMEM);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(Socket(2), 3) << "a failed socket call does not give its id back";

  IPCR_SOCKADDR dst = PortAddr(1, 1);
  // Each bad address differs from dst in one field, so the error can only come from that field.
  IPCR_SOCKADDR badFamily = dst;
  badFamily.family = 26;
  IPCR_SOCKADDR badType = dst;
  badType.type = 2;
  char buf[8] = {};
  // The calls run while the array is being initialized, in the order written, and the loop
  // afterwards only compares results. The lengths sit just under the limit: 43 is one byte less
  // than the 44 byte address, and an option of 2 bytes is shorter than a ULONG.
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  } cases[] = {
      {"null buffer", ipcr_sendto(1, nullptr, 4, 0, &dst, sizeof(dst)), IPCR_EINVAL},
      {"zero length", ipcr_sendto(1, buf, 0, 0, &dst, sizeof(dst)), IPCR_EINVAL},
      {"short address", ipcr_sendto(1, buf, 4, 0, &dst, 43), IPCR_EINVAL},
      {"length without address", ipcr_sendto(1, buf, 4, 0, nullptr, 44), IPCR_EINVAL},
      {"family", ipcr_sendto(1, buf, 4, 0, &badFamily, sizeof(dst)), IPCR_EAFNOSUPPORT},
      {"address type", ipcr_sendto(1, buf, 4, 0, &badType, sizeof(dst)), IPCR_EUNSUPPORTED},
      {"unknown socket", ipcr_sendto(99, buf, 4, 0, &dst, sizeof(dst)), IPCR_ENOSOCK},
      {"not connected", ipcr_send(1, buf, 4, 0), IPCR_ENOTCONN},
      {"name send from type 2", [&] { IPCR_SOCKADDR n = NameAddr(1, 1); return ipcr_sendto(3, buf, 4, 0, &n, 44); }(),
       IPCR_ENAMETYPE},
      {"connect with name", [&] { IPCR_SOCKADDR n = NameAddr(1, 1); return ipcr_connect(1, &n, 44); }(),
       IPCR_EUNSUPPORTED},
      {"bind with port address", ipcr_bind(1, &dst, sizeof(dst)), IPCR_EUNSUPPORTED},
      {"empty queue", ipcr_recv(1, buf, sizeof(buf), IPCR_MSG_DONTWAIT), IPCR_EEMPTY},
      {"short address length out", [&] { IPCR_SOCKADDR a; ULONG l = 40; return ipcr_recvfrom(1, buf, 8, 2, &a, &l); }(),
       IPCR_EINVAL},
      {"getsockopt", ipcr_getsockopt(1, 1, 1, buf, nullptr), IPCR_EUNSUPPORTED},
      {"short option", ipcr_setsockopt(1, 1, 1, buf, 2), IPCR_EINVAL},
      {"unknown option", ipcr_setsockopt(1, 2, 1, buf, 4), IPCR_EUNSUPPORTED},
      {"poll without items", ipcr_poll(nullptr, 1, 0), IPCR_EINVAL},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The address is well formed but no socket owns port 0x7777, so the send passes the argument
  // checks and fails on the destination.
  IPCR_SOCKADDR none = PortAddr(1, 0x7777);
  EXPECT_EQ(ipcr_sendto(1, buf, 4, 2, &none, sizeof(none)), IPCR_EDESTUNKNOWN);
}

TEST_F(IpcrSocket, FindNameReportsServersAsPortAddresses) {
  LONG a = Socket();
  LONG b = Socket();
  IPCR_SOCKADDR addrA = Bound(a, 0x500, 1);
  Bound(b, 0x500, 2);
  EXPECT_EQ(addrA.family, IPCR_AF);
  EXPECT_EQ(addrA.type, IPCR_ADDR_PORT);
  EXPECT_EQ(addrA.node, 1u);
  // Nobody binds instance 9. Both servers can therefore be found only when the instance is
  // ignored, and an exact search finds none.
  IPCR_NAME any = {0x500, 9};
  IPCR_SOCKADDR addrs[4] = {};
  ULONG inst[4] = {};
  ULONG count = 4;
  EXPECT_EQ(ipcr_find_name_kernel(nullptr, &any, addrs, inst, &count, 1), 2) << "flag bit 0: any instance";
  EXPECT_EQ(count, 2u);
  // The instances 1 and 2 add up to 3 in either order, so the test does not depend on the order of
  // the results.
  EXPECT_EQ(inst[0] + inst[1], 3u);
  // count is overwritten with the number found, so it has to be set to the capacity again before
  // each call.
  count = 4;
  EXPECT_EQ(ipcr_find_name_kernel(nullptr, &any, addrs, inst, &count, 0), 0);
  EXPECT_EQ(count, 0u);
  count = 0;
  EXPECT_EQ(ipcr_find_name_kernel(nullptr, &any, nullptr, nullptr, &count, 1), 2) << "count 0 writes nothing";
  // A null address array is accepted with count 0, which only asks for the number of matches, but
  // not with room claimed for one entry.
  count = 1;
  EXPECT_EQ(ipcr_find_name_kernel(nullptr, &any, nullptr, nullptr, &count, 1), IPCR_EINVAL);
  EXPECT_EQ(ipcr_find_name_kernel(nullptr, nullptr, addrs, nullptr, &count, 1), IPCR_EINVAL);
  IPCR_SOCKADDR dup = NameAddr(0x500, 1);
  EXPECT_EQ(ipcr_bind(a, &dup, sizeof(dup)), IPCR_EFAIL) << "the same name twice on one port";
}

TEST_F(IpcrSocket, ReceiveTruncatesOnlyWhenAllowed) {
  LONG rx = Socket();
  LONG tx = Socket();
  IPCR_SOCKADDR dst = Bound(rx, 1, 1);
  ASSERT_EQ(ipcr_sendto(tx, "0123456789", 10, 0, &dst, sizeof(dst)), 10);
  char buf[16] = {};
  // The peek returns the full length of 10 although only 4 bytes fit, and leaves the datagram in
  // the queue for the calls below.
  EXPECT_EQ(ipcr_recv(rx, buf, 4, IPCR_MSG_PEEK), 10);
  EXPECT_EQ(ipcr_recv(rx, buf, 4, 0), IPCR_ETOOBIG) << "the datagram stays queued";
  IPCR_SOCKADDR from = {};
  ULONG fromLen = sizeof(from);
  // With the truncation flag the call still returns 10, copies only 4 bytes and consumes the
  // datagram, so the later receive finds the queue empty.
  EXPECT_EQ(ipcr_recvfrom(rx, buf, 4, IPCR_MSG_TRUNC, &from, &fromLen), 10);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(fromLen, 44u);
  EXPECT_EQ(from.node, 1u);
  EXPECT_EQ(ipcr_recv(rx, buf, sizeof(buf), IPCR_MSG_DONTWAIT), IPCR_EEMPTY);
  // A receive wait that runs out ends the call.
  ULONG waitMs = 300;
  // Level 1, option 1 is the receive wait in milliseconds.
  ASSERT_EQ(ipcr_setsockopt(rx, 1, 1, &waitMs, sizeof(waitMs)), 0);
  uint64_t t0 = vk::kernel::Now100ns();
  EXPECT_EQ(ipcr_recv(rx, buf, sizeof(buf), 0), IPCR_EEMPTY);
  // The clock counts units of 100 ns, so 300 ms is 3,000,000 units. Exact equality works because
  // the time is simulated.
  EXPECT_EQ(vk::kernel::Now100ns() - t0, 300ULL * 10000ULL);
}

struct ReaderArgs {
  IPC_ROUTER* r;
  LONG id;
  LONG got;
};
VOID DelayedReader(PVOID ctx) {
  auto* a = (ReaderArgs*)ctx;
  IpcrCurrentScope scope(a->r);
  LARGE_INTEGER d;
  // A negative value is a delay relative to now, in units of 100 ns.
  d.QuadPart = -100 * 10000LL;  // 100 ms
  KeDelayExecutionThread(KernelMode, FALSE, &d);
  char buf[8];
  // Five receives empty the full port. got keeps only the last result, so it shows that the fifth
  // receive succeeded too.
  for (int i = 0; i < 5; i++) a->got = ipcr_recv(a->id, buf, sizeof(buf), 0);
}

TEST_F(IpcrSocket, BlockingSendToAFullPortWaitsForResumeOrTimesOut) {
  LONG rx = Socket();
  LONG tx = Socket();
  IPCR_SOCKADDR dst = Bound(rx, 2, 2);
  // Five unread messages fill the port: the fifth send still succeeds and the sixth has to wait.
  for (int i = 0; i < 5; i++) ASSERT_EQ(ipcr_sendto(tx, "abcd", 4, 0, &dst, sizeof(dst)), 4);
  EXPECT_EQ(ipcr_sendto(tx, "abcd", 4, 2, &dst, sizeof(dst)), IPCR_EWOULDBLOCK);
  uint64_t t0 = vk::kernel::Now100ns();
  EXPECT_EQ(ipcr_sendto(tx, "abcd", 4, 0, &dst, sizeof(dst)), IPCR_ETIMEDOUT);
  EXPECT_EQ(vk::kernel::Now100ns() - t0, 5000ULL * 10000ULL) << "the default send wait, on the simulated clock";

  // A reader consumes the confirming message after 100 ms: the blocked sender retries at once.
  ReaderArgs args = {node_->r, rx, 0};
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, DelayedReader, &args),
            STATUS_SUCCESS);
  t0 = vk::kernel::Now100ns();
  EXPECT_EQ(ipcr_sendto(tx, "wxyz", 4, 0, &dst, sizeof(dst)), 4);
  EXPECT_EQ(vk::kernel::Now100ns() - t0, 100ULL * 10000ULL);
  // Lets the reader finish its five receives before args is read and before the test's stack
  // frame, which holds args, goes away.
  vk::kernel::Settle();
  ZwClose(h);
  EXPECT_EQ(args.got, 4);
  char buf[8];
  // The reader took the five old messages, and neither failed send left one behind, so "wxyz" is
  // next.
  EXPECT_EQ(ipcr_recv(rx, buf, sizeof(buf), 0), 4);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
}

// result starts at 1, which none of the expected errors equals, so a 1 still there means that the
// call has not returned.
struct BlockedCall {
  IPC_ROUTER* r;
  int kind;  // 0 receive, 1 poll, 2 send to a full port
  LONG id;
  IPCR_SOCKADDR dst;
  LONG result;
};

VOID RunBlockedCall(PVOID ctx) {
  auto* a = (BlockedCall*)ctx;
  IpcrCurrentScope scope(a->r);
  char buf[8];
  IPCR_POLL_ITEM item = {a->id, IPCR_POLLIN, 0};
  if (a->kind == 0) a->result = ipcr_recv(a->id, buf, sizeof(buf), 0);
  else if (a->kind == 1) a->result = ipcr_poll(&item, 1, 0xFFFFFFFFu);
  else a->result = ipcr_sendto(a->id, "abcd", 4, 0, &a->dst, sizeof(a->dst));
}

// Closing a socket ends every call blocked on it without limit, each with its error: a receive and a send find
// their direction no longer allowed, a poll finds the socket gone.
TEST_F(IpcrSocket, CloseEndsCallsBlockedOnTheSocket) {
  LONG rx = Socket(), polled = Socket(), tx = Socket(), full = Socket();
  IPCR_SOCKADDR dst = Bound(full, 4, 4);
  for (int i = 0; i < 5; i++) ASSERT_EQ(ipcr_sendto(tx, "abcd", 4, 0, &dst, sizeof(dst)), 4);
  ULONG forever = 0xFFFFFFFFu;
  // Level 1, option 2 is the send wait. Without this the send could end by its 5000 ms default
  // instead of by the close.
  ASSERT_EQ(ipcr_setsockopt(tx, 1, 2, &forever, 4), 0);
  BlockedCall calls[] = {{node_->r, 0, rx, {}, 1}, {node_->r, 1, polled, {}, 1}, {node_->r, 2, tx, dst, 1}};
  const LONG expected[] = {IPCR_EUNSUPPORTED, IPCR_ENOSOCK, IPCR_EUNSUPPORTED};
  HANDLE threads[3];
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(PsCreateSystemThread(&threads[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RunBlockedCall,
                                   &calls[i]),
              STATUS_SUCCESS);
  // Runs the threads until each is waiting inside its call; closing earlier would not test a
  // blocked call.
  vk::kernel::Settle();
  for (const BlockedCall& c : calls) EXPECT_EQ(c.result, 1) << "call " << c.kind << " is blocked";
  for (const BlockedCall& c : calls) EXPECT_EQ(ipcr_close(c.id), 0);
  vk::kernel::AdvanceMs(60000);
  vk::kernel::Settle();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(calls[i].result, expected[i]) << "call " << calls[i].kind;
    ZwClose(threads[i]);
  }
}

TEST_F(IpcrSocket, PeerLossHangsUpConnectedSocketAndPollReportsIt) {
  LONG a = Socket();
  LONG b = Socket();
  LONG c = Socket();
  IPCR_SOCKADDR addrB = Bound(b, 3, 3);
  ASSERT_EQ(ipcr_connect(a, &addrB, sizeof(addrB)), 0);
  EXPECT_EQ(ipcr_connect(a, &addrB, sizeof(addrB)), IPCR_EISCONN);
  // The third item starts with revents 7 to show that poll leaves a skipped entry untouched. Only
  // the second item is ready, hence the result 1.
  IPCR_POLL_ITEM items[3] = {{a, IPCR_POLLOUT, 0}, {c, IPCR_POLLOUT | IPCR_POLLIN, 0}, {-1, IPCR_POLLIN, 7}};
  EXPECT_EQ(ipcr_poll(items, 3, 0), 1);
  EXPECT_EQ(items[0].revents, 0u) << "a connected socket is never writable";
  EXPECT_EQ(items[1].revents, (ULONG)IPCR_POLLOUT);
  EXPECT_EQ(items[2].revents, 7u) << "negative ids are skipped";
  ASSERT_EQ(ipcr_send(a, "hey", 3, 0), 3);
  // The test closes b itself further down, so TearDown must not close it again.
  open_.erase(std::find(open_.begin(), open_.end(), b));
  // b answers a once, then goes away.
  char buf[8];
  IPCR_SOCKADDR from = {};
  ULONG len = sizeof(from);
  ASSERT_EQ(ipcr_recvfrom(b, buf, sizeof(buf), 0, &from, &len), 3);
  ASSERT_EQ(ipcr_sendto(b, "ok", 2, 0, &from, sizeof(from)), 2);
  ASSERT_EQ(ipcr_close(b), 0);
  IPCR_POLL_ITEM hup = {a, IPCR_POLLIN, 0};
  // The hang-up is reported although only POLLIN was asked for.
  EXPECT_EQ(ipcr_poll(&hup, 1, 0), 1);
  EXPECT_EQ(hup.revents, (ULONG)IPCR_POLLHUP);
  EXPECT_EQ(ipcr_recv(a, buf, sizeof(buf), 0), IPCR_ENOPORT) << "queued data went with the peer";
  IPCR_POLL_ITEM gone = {b, IPCR_POLLIN, 0};
  EXPECT_EQ(ipcr_poll(&gone, 1, 0), IPCR_ENOSOCK);
  EXPECT_EQ(gone.revents, (ULONG)IPCR_POLLNVAL);
  uint64_t t0 = vk::kernel::Now100ns();
  IPCR_POLL_ITEM idle = {c, IPCR_POLLIN, 0};
  EXPECT_EQ(ipcr_poll(&idle, 1, 250), 0);
  EXPECT_EQ(vk::kernel::Now100ns() - t0, 250ULL * 10000ULL);
}

TEST_F(IpcrSocket, ControlSocketsReportServersAndClients) {
  LONG ctl = Socket();
  LONG filtered = Socket();
  LONG connected = Socket();
  IPCR_SOCKADDR somewhere = PortAddr(1, 0x4444);
  ipcr_connect(connected, &somewhere, sizeof(somewhere));
  ULONG on = 1, svc = 0x600;
  EXPECT_EQ(ipcr_setsockopt(connected, 0, 1, &on, 4), IPCR_EUNSUPPORTED);
  EXPECT_EQ(ipcr_setsockopt(ctl, 0, 2, &svc, 4), IPCR_EUNSUPPORTED) << "filter only on a control socket";
  ASSERT_EQ(ipcr_setsockopt(ctl, 0, 1, &on, 4), 0);
  ASSERT_EQ(ipcr_setsockopt(filtered, 0, 1, &on, 4), 0);
  ASSERT_EQ(ipcr_setsockopt(filtered, 0, 2, &svc, 4), 0);
  // Created after the control sockets are switched on, so they see its names come and go.
  LONG srv = Socket();
  IPCR_SOCKADDR srvAddr = Bound(srv, 0x600, 5);
  Bound(srv, 0x700, 1);
  open_.erase(std::find(open_.begin(), open_.end(), srv));
  ipcr_close(srv);
  // Reads without waiting until the queue is empty. Control records carry a source address with
  // node and port all ones.
  auto drain = [&](LONG id) {
    std::vector<Bytes> recs;
    uint8_t buf[32];
    IPCR_SOCKADDR from;
    ULONG len = sizeof(from);
    LONG n;
    while ((n = ipcr_recvfrom(id, buf, sizeof(buf), IPCR_MSG_DONTWAIT, &from, &len)) > 0) {
      EXPECT_EQ(from.node, 0xFFFFFFFFu);
      EXPECT_EQ(from.port, 0xFFFFFFFFu);
      recs.emplace_back(buf, buf + n);
    }
    return recs;
  };
  auto all = drain(ctl);
  ASSERT_EQ(all.size(), 5u);  // two new servers, two removed servers, one removed client
  // The first word is the kind: 4 for a new server, 5 for a removed one, 6 for a removed client.
  // Server records go on with service, instance, node and port; the client record has node, port
  // and two zeros.
  EXPECT_EQ(all[0], Words({4, 0x600, 5, 1, srvAddr.port}));
  EXPECT_EQ(all[1], Words({4, 0x700, 1, 1, srvAddr.port}));
  EXPECT_EQ(all[2], Words({6, 1, srvAddr.port, 0, 0})) << "the close removes the client, then its servers";
  EXPECT_EQ(all[3], Words({5, 0x600, 5, 1, srvAddr.port}));
  auto some = drain(filtered);
  // These are the five records less the two for service 0x700. The client record names no service
  // and passes the filter.
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(WordAt(some[0], 0), 4u);
  EXPECT_EQ(WordAt(some[0], 1), 0x600u);
  char buf[4];
  EXPECT_EQ(ipcr_sendto(ctl, "x", 1, 0, &somewhere, sizeof(somewhere)), IPCR_EUNSUPPORTED) << "receive only";
  (void)buf;
}

}  // namespace
