// The socket library against the router driver's control device in this process.
#include <atomic>
#include <cstring>

#include "tests/ipcsock/router_fixture.h"

namespace {

using namespace zsock_test;

struct Args {
  LONG id;
  zsockaddr_ipcr to;
  std::string payload;
  DWORD delayMs;
  LONG result;
};

DWORD WINAPI DelayedSend(LPVOID p) {
  auto* a = static_cast<Args*>(p);
  Sleep(a->delayMs);
  a->result = zsendto(a->id, a->payload.data(), (ULONG)a->payload.size(), 0, &a->to, sizeof a->to);
  return 0;
}

// Reads every datagram waiting (the one that asked for confirmation among them), after a delay.
DWORD WINAPI DelayedDrain(LPVOID p) {
  auto* a = static_cast<Args*>(p);
  Sleep(a->delayMs);
  char buf[64];
  a->result = 0;
  while (zrecv(a->id, buf, sizeof buf, ZMSG_DONTWAIT) > 0) a->result++;
  return 0;
}

DWORD WINAPI BlockingRecv(LPVOID p) {
  auto* a = static_cast<Args*>(p);
  char buf[64];
  a->result = zrecv(a->id, buf, sizeof buf, 0);
  return 0;
}

DWORD WINAPI BlockingPoll(LPVOID p) {
  auto* a = static_cast<Args*>(p);
  zpollitem item = {a->id, ZPOLLIN, 0};
  a->result = zpoll(&item, 1, INFINITE);
  return 0;
}

class Zsocket : public RouterTest {
 protected:
  // Sends from `from` to `to` without waiting until the destination is full; returns how many went.
  int Fill(LONG from, const zsockaddr_ipcr& to) {
    int sent = 0;
    LONG r;
    while ((r = zsendto(from, "m", 1, ZMSG_DONTWAIT, &to, sizeof to)) == 1 && sent < 100) sent++;
    EXPECT_EQ(r, ZE_WOULDBLOCK);
    return sent;
  }
  void Drain(LONG id) {
    char buf[16];
    while (zrecv(id, buf, sizeof buf, ZMSG_DONTWAIT) > 0) {
    }
  }
};

TEST_F(Zsocket, ArgumentErrors) {
  LONG s = Socket();
  zsockaddr_ipcr port = {};
  port.family = AF_IPC_ROUTER;
  zsockaddr_ipcr name = Name(1, 1);
  zsockaddr_ipcr bad = port;
  bad.family = 26;
  zsockaddr_ipcr odd = port;
  odd.type = 7;
  char buf[8] = {};
  ULONG shortLen = 43, len = 44;
  zipcr_name n = {1, 1};
  ULONG zero = 0;
  DWORD ms = 10;
  struct {
    const char* what;
    LONG got, want;
  } cases[] = {
      {"socket family", zsocket(26, 1), ZE_FAMILY},
      {"socket type", zsocket(AF_IPC_ROUTER, 3), ZE_UNSUPPORTED},
      {"connect short", zconnect(s, &port, 43), ZE_INVAL},
      {"connect family", zconnect(s, &bad, 44), ZE_INVAL},
      {"connect name", zconnect(s, &name, 44), ZE_INVAL},
      {"connect unknown", zconnect(999, &port, 44), ZE_NOSOCK},
      {"bind port address", zbind(s, &port, 44), ZE_NAMETYPE},
      {"bind family", zbind(s, &bad, 44), ZE_INVAL},
      {"bind unknown", zbind(999, &name, 44), ZE_NOSOCK},
      {"sendto null", zsendto(s, nullptr, 4, 0, &port, 44), ZE_INVAL},
      {"sendto empty", zsendto(s, buf, 0, 0, &port, 44), ZE_INVAL},
      {"sendto name", zsendto(s, buf, 4, 0, &name, 44), ZE_FAMILY},
      {"sendto odd type", zsendto(s, buf, 4, 0, &odd, 44), ZE_INVAL},
      {"send unconnected", zsend(s, buf, 4, 0), ZE_NOTCONN},
      {"sendto unknown", zsendto(999, buf, 4, 0, &port, 44), ZE_NOSOCK},
      {"recvfrom null buffer", zrecvfrom(s, nullptr, 4, 0, nullptr, nullptr), ZE_INVAL},
      {"recvfrom short address", zrecvfrom(s, buf, 4, 0, &port, &shortLen), ZE_INVAL},
      {"recvfrom no length", zrecvfrom(s, buf, 4, 0, &port, nullptr), ZE_INVAL},
      {"recv unknown", zrecv(999, buf, 4, 0), ZE_NOSOCK},
      {"getsockopt", zgetsockopt(s, 1, 1, buf, &len), ZE_UNSUPPORTED},
      {"setsockopt short", zsetsockopt(s, 1, 1, &ms, 3), ZE_INVAL},
      {"setsockopt null", zsetsockopt(s, 1, 2, nullptr, 4), ZE_INVAL},
      {"setsockopt level", zsetsockopt(s, 2, 1, &ms, 4), ZE_UNSUPPORTED},
      {"setsockopt filter on data socket", zsetsockopt(s, 0, 2, &ms, 4), ZE_UNSUPPORTED},
      {"poll null", zpoll(nullptr, 1, 0), ZE_INVAL},
      {"find count 0", ipcr_find_name(s, &n, &port, nullptr, &zero, 0), ZE_INVAL},
      {"find no name", ipcr_find_name(s, nullptr, &port, nullptr, &len, 0), ZE_INVAL},
      {"find unknown", ipcr_find_name(999, &n, &port, nullptr, &len, 0), ZE_NOSOCK},
      {"find nothing", ipcr_find_name(s, &n, &port, nullptr, &len, 0), ZE_DEVICE},
      {"close unknown", zclose(999), ZE_NOSOCK},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(len, 44u) << "the count is not changed";
  zpollitem item = {999, ZPOLLIN, 0};
  EXPECT_EQ(zpoll(&item, 1, 0), ZE_NOSOCK);
  EXPECT_EQ(item.revents, ZPOLLNVAL);
  EXPECT_EQ(zconnect(s, &port, 44), 0);
  EXPECT_EQ(zconnect(s, &port, 44), ZE_ISCONN);
  EXPECT_EQ(zclose(s), 0);
  EXPECT_EQ(zclose(s), ZE_NOSOCK);
  EXPECT_EQ(zsend(s, buf, 4, 0), ZE_NOSOCK);
}

TEST_F(Zsocket, DatagramsCarryTheirSourceAndTruncationIsChosen) {
  LONG a = Socket(), b = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x1234);
  zsockaddr_ipcr addrB = Bind(b, 0x1235);
  EXPECT_EQ(addrA.family, AF_IPC_ROUTER);
  EXPECT_EQ(addrA.node, 1u);

  const char ten[] = "0123456789";
  ASSERT_EQ(zsendto(b, ten, 10, 0, &addrA, sizeof addrA), 10);
  char buf[64] = {};
  zsockaddr_ipcr from = {};
  ULONG fromLen = 60;
  // Peek tells the size and leaves the datagram.
  EXPECT_EQ(zrecvfrom(a, buf, sizeof buf, ZRECV_PEEK, nullptr, nullptr), 10);
  // Refused truncation: -7, and the datagram waits for a larger buffer.
  EXPECT_EQ(zrecvfrom(a, buf, 4, ZRECV_NO_TRUNCATE, nullptr, nullptr), ZE_TOOBIG);
  EXPECT_EQ(zrecvfrom(a, buf, sizeof buf, 0, &from, &fromLen), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(fromLen, 44u);
  EXPECT_EQ(from.family, AF_IPC_ROUTER);
  EXPECT_EQ(from.type, IPCR_ADDR_PORT);
  EXPECT_EQ(from.node, addrB.node);
  EXPECT_EQ(from.port, addrB.port);
  // Accepted truncation: 4 bytes of the 10.
  ASSERT_EQ(zsendto(b, ten, 10, 0, &addrA, sizeof addrA), 10);
  EXPECT_EQ(zrecvfrom(a, buf, 4, 0, nullptr, nullptr), 4);
  // A zero-length receive without a buffer takes the datagram and keeps none of it.
  ASSERT_EQ(zsendto(b, ten, 10, 0, &addrA, sizeof addrA), 10);
  EXPECT_EQ(zrecv(a, nullptr, 0, 0), 0);
  // Connected sends go to the peer.
  ASSERT_EQ(zconnect(b, &addrA, sizeof addrA), 0);
  ASSERT_EQ(zsend(b, "xy", 2, 0), 2);
  EXPECT_EQ(zrecv(a, buf, sizeof buf, 0), 2);
  // Nothing waiting: a receive that may not wait returns 0 at once.
  EXPECT_EQ(zrecv(a, buf, sizeof buf, ZMSG_DONTWAIT), 0);
  DWORD zero = 0;
  ASSERT_EQ(zsetsockopt(a, 1, 1, &zero, 4), 0);
  EXPECT_EQ(zrecv(a, buf, sizeof buf, 0), 0);
  DWORD hundred = 100;
  ASSERT_EQ(zsetsockopt(a, 1, 1, &hundred, 4), 0);
  uint64_t t0 = NowMs();
  EXPECT_EQ(zrecv(a, buf, sizeof buf, ZRECV_NO_TRUNCATE), 0);
  EXPECT_GE(NowMs() - t0, 100u);
}

TEST_F(Zsocket, ZeroLengthDatagramLeavesTheAddressAlone) {
  LONG a = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x77);
  // The library refuses to send nothing; a raw writer on the device does not.
  vk::wdf::SimFile* raw = nullptr;
  ASSERT_EQ(vk::wdf::OpenFile(u"\\DosDevices\\IPC", &raw), STATUS_SUCCESS);
  ULONG frame[2] = {addrA.node, addrA.port};
  EXPECT_EQ(vk::wdf::DoIo(raw, vk::wdf::SimMajor::Write, 0, frame, 8, nullptr, 0).status, STATUS_SUCCESS);
  char buf[8];
  zsockaddr_ipcr from;
  std::memset(&from, 0xAB, sizeof from);
  ULONG fromLen = 44;
  EXPECT_EQ(zrecvfrom(a, buf, sizeof buf, 0, &from, &fromLen), 0);
  EXPECT_EQ(from.family, 0xABABu);
  vk::wdf::CloseFile(raw);
}

TEST_F(Zsocket, PollWithAndWithoutData) {
  LONG a = Socket(), b = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x50);
  zpollitem items[2] = {{a, ZPOLLIN, 0}, {-1, ZPOLLIN, 5}};
  EXPECT_EQ(zpoll(items, 2, 0), 0);
  EXPECT_EQ(items[1].revents, 5) << "negative ids take no part";
  uint64_t t0 = NowMs();
  EXPECT_EQ(zpoll(items, 1, 50), 0);
  EXPECT_GE(NowMs() - t0, 50u);
  // The wait request of those polls is still the one in flight; a datagram arriving during a poll wakes it.
  Args send{b, addrA, "ping", 200, 0};
  HANDLE t = CreateThread(nullptr, 0, DelayedSend, &send, 0, nullptr);
  EXPECT_EQ(zpoll(items, 1, 5000), 1);
  EXPECT_EQ(items[0].revents, ZPOLLIN);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_EQ(send.result, 4);
  char buf[16];
  EXPECT_EQ(zrecv(a, buf, sizeof buf, 0), 4);
  // Writable: unconnected sockets are; a datagram already waiting is readable at once.
  items[0] = {b, ZPOLLOUT, 0};
  EXPECT_EQ(zpoll(items, 1, 0), 1);
  EXPECT_EQ(items[0].revents, ZPOLLOUT);
  ASSERT_EQ(zsendto(b, "x", 1, 0, &addrA, sizeof addrA), 1);
  items[0] = {a, ZPOLLIN | ZPOLLOUT, 0};
  EXPECT_EQ(zpoll(items, 1, 0), 1);
  EXPECT_EQ(items[0].revents, ZPOLLIN | ZPOLLOUT);
  EXPECT_EQ(zrecv(a, buf, sizeof buf, 0), 1);
}

TEST_F(Zsocket, FlowControlBlocksUntilResume) {
  LONG a = Socket(), b = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x60);
  char buf[16];
  int sent = 0;
  LONG r;
  while ((r = zsendto(b, "m", 1, ZMSG_DONTWAIT, &addrA, sizeof addrA)) == 1 && sent < 100) sent++;
  ASSERT_EQ(r, ZE_WOULDBLOCK) << "after " << sent;
  // Blocking: the sender waits for the reader's resume, then the datagram goes.
  Args reader{a, {}, "", 300, 0};
  HANDLE t = CreateThread(nullptr, 0, DelayedDrain, &reader, 0, nullptr);
  uint64_t t0 = NowMs();
  EXPECT_EQ(zsendto(b, "late", 4, 0, &addrA, sizeof addrA), 4);
  EXPECT_GE(NowMs() - t0, 300u);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_GE(reader.result, sent) << "the resumed datagram may be read in the same drain";
  // A send wait of 0 without flags does not block either; a bounded one gives up.
  while ((r = zsendto(b, "m", 1, ZMSG_DONTWAIT, &addrA, sizeof addrA)) == 1) {
  }
  DWORD zero = 0, ms = 250;
  ASSERT_EQ(zsetsockopt(b, 1, 2, &zero, 4), 0);
  EXPECT_EQ(zsendto(b, "m", 1, 0, &addrA, sizeof addrA), ZE_WOULDBLOCK);
  ASSERT_EQ(zsetsockopt(b, 1, 2, &ms, 4), 0);
  t0 = NowMs();
  EXPECT_EQ(zsendto(b, "m", 1, 0, &addrA, sizeof addrA), ZE_TIMEDOUT);
  EXPECT_GE(NowMs() - t0, 250u);
  while (zrecv(a, buf, sizeof buf, ZMSG_DONTWAIT) > 0) {
  }
}

// One thread receives while another waits in a send to a full port, on one socket: the receive's completion is not
// the sender's resume, and the send goes once its own resume comes.
TEST_F(Zsocket, BusySendAndReceiveOnOneSocketEachTakeTheirOwnCompletion) {
  LONG a = Socket(), b = Socket(), c = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x70);
  zsockaddr_ipcr addrB = Bind(b, 0x71);
  Fill(b, addrA);
  Args rx{b, {}, "", 0, 0};
  HANDLE tr = CreateThread(nullptr, 0, BlockingRecv, &rx, 0, nullptr);
  Args tx{b, addrA, "late", 0, 0};
  HANDLE ts = CreateThread(nullptr, 0, DelayedSend, &tx, 0, nullptr);
  vk::kernel::Settle();
  ASSERT_EQ(zsendto(c, "hey", 3, 0, &addrB, sizeof addrB), 3);
  ASSERT_EQ(WaitForSingleObject(tr, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(rx.result, 3);
  vk::kernel::Settle();
  EXPECT_EQ(WaitForSingleObject(ts, 0), (DWORD)WAIT_TIMEOUT) << "the sender still waits for its resume";
  Drain(a);
  ASSERT_EQ(WaitForSingleObject(ts, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(tx.result, 4);
  CloseHandle(tr);
  CloseHandle(ts);
  Drain(a);
}

// A blocking send takes only a resume of its own destination, and one that is not stale: resumes of another
// destination and of an earlier refusal leave it waiting for the send wait.
TEST_F(Zsocket, BlockingSendWaitsForItsOwnDestinationsResume) {
  LONG a = Socket(), b = Socket(), c = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x80);
  zsockaddr_ipcr addrC = Bind(c, 0x81);
  Fill(b, addrC);
  Drain(c);  // c's resume waits at b
  Fill(b, addrA);
  Drain(a);  // so does a's, from that earlier refusal
  Fill(b, addrA);
  DWORD ms = 250;
  ASSERT_EQ(zsetsockopt(b, 1, 2, &ms, 4), 0);
  uint64_t t0 = NowMs();
  EXPECT_EQ(zsendto(b, "m", 1, 0, &addrA, sizeof addrA), ZE_TIMEDOUT);
  EXPECT_GE(NowMs() - t0, 250u);
  ms = 5000;
  ASSERT_EQ(zsetsockopt(b, 1, 2, &ms, 4), 0);
  Args reader{a, {}, "", 300, 0};
  HANDLE t = CreateThread(nullptr, 0, DelayedDrain, &reader, 0, nullptr);
  EXPECT_EQ(zsendto(b, "late", 4, 0, &addrA, sizeof addrA), 4);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  Drain(a);
}

// A poll that timed out leaves its wait request in flight; a poll that may not wait still sees it completed.
TEST_F(Zsocket, PollWithoutWaitSeesADatagramThatArrivedAfterAnEarlierPoll) {
  LONG a = Socket(), b = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0x90);
  zpollitem item = {a, ZPOLLIN, 0};
  EXPECT_EQ(zpoll(&item, 1, 50), 0);
  ASSERT_EQ(zsendto(b, "x", 1, 0, &addrA, sizeof addrA), 1);
  vk::kernel::Settle();
  EXPECT_EQ(zpoll(&item, 1, 0), 1);
  EXPECT_EQ(item.revents, ZPOLLIN);
  char buf[4];
  EXPECT_EQ(zrecv(a, buf, sizeof buf, ZMSG_DONTWAIT), 1);
}

TEST_F(Zsocket, ControlSocketSeesServersComeAndGo) {
  LONG c = Socket();
  ASSERT_EQ(zsetsockopt(c, 0, 1, nullptr, 0), 0);
  DWORD any = 0;
  EXPECT_EQ(zsetsockopt(c, 0, 2, &any, 2), ZE_INVAL);
  EXPECT_EQ(zsetsockopt(c, 0, 2, &any, 4), 0);
  char buf[8] = {};
  zsockaddr_ipcr to = {};
  to.family = AF_IPC_ROUTER;
  EXPECT_EQ(zsendto(c, buf, 1, 0, &to, 44), ZE_UNSUPPORTED) << "control sockets only receive";
  LONG s = Socket();
  zsockaddr_ipcr addr = Bind(s, 0x99, 3);
  ULONG rec[5] = {};
  zsockaddr_ipcr from = {};
  ULONG fromLen = 44;
  ASSERT_EQ(zrecvfrom(c, rec, sizeof rec, 0, &from, &fromLen), 20);
  EXPECT_EQ(rec[0], 4u);
  EXPECT_EQ(rec[1], 0x99u);
  EXPECT_EQ(rec[2], 3u);
  EXPECT_EQ(rec[3], addr.node);
  EXPECT_EQ(rec[4], addr.port);
  EXPECT_EQ(from.node, 0xFFFFFFFFu);
  EXPECT_EQ(from.port, 0xFFFFFFFFu);
  ASSERT_EQ(zclose(s), 0);
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s));
  ASSERT_EQ(zrecv(c, rec, 4, ZRECV_NO_TRUNCATE), ZE_TOOBIG);
  ULONG more[5] = {};
  ASSERT_EQ(zrecv(c, more, sizeof more, 0), 20);
  EXPECT_TRUE(more[0] == 5 || more[0] == 6) << more[0];
  // A socket with data waiting cannot become a control socket; a connected one neither.
  LONG d = Socket();
  zsockaddr_ipcr peer = addr;
  ASSERT_EQ(zconnect(d, &peer, 44), 0);
  EXPECT_EQ(zsetsockopt(d, 0, 1, nullptr, 0), ZE_UNSUPPORTED);
}

// A bind the router refuses (the socket already has that name) gives the system's error number, a positive number.
TEST_F(Zsocket, RefusedBindGivesTheSystemError) {
  LONG s = Socket();
  zsockaddr_ipcr name = Name(0x4100, 1);
  ASSERT_EQ(zbind(s, &name, sizeof name), 0);
  EXPECT_EQ(zbind(s, &name, sizeof name), (LONG)ERROR_INVALID_FUNCTION);
}

// The router's lookup ignores the mask the library sends: instances always compare in their low 8 bits, with or
// without the library's any-instance flag.
TEST_F(Zsocket, FindNameComparesInstancesInTheirLow8Bits) {
  LONG a = Socket(), b = Socket(), c = Socket(), d = Socket();
  Bind(a, 0x4000, 1);
  Bind(b, 0x4000, 2);
  Bind(d, 0x4000, 0x101);
  struct {
    ULONG instance, flags;
    LONG found;
  } cases[] = {{7, 0, ZE_DEVICE}, {7, 1, ZE_DEVICE}, {1, 0, 2}, {1, 1, 2}, {0x201, 0, 2}, {0x202, 1, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "instance " << k.instance << " flags " << k.flags);
    zipcr_name n = {0x4000, k.instance};
    zsockaddr_ipcr addrs[4] = {};
    ULONG count = 4;
    EXPECT_EQ(ipcr_find_name(c, &n, addrs, nullptr, &count, k.flags), k.found);
    if (k.found == 2) EXPECT_NE(addrs[0].port, addrs[1].port);
    if (k.found > 0) {
      EXPECT_EQ(addrs[0].family, AF_IPC_ROUTER);
      EXPECT_EQ(addrs[k.found].family, 0) << "only returned entries are written";
    }
  }
  zipcr_name one = {0x4000, 1};
  zsockaddr_ipcr addrs[2] = {};
  ULONG count = 1;
  EXPECT_EQ(ipcr_find_name(c, &one, addrs, nullptr, &count, 0), 1) << "no more entries than asked for";
  EXPECT_EQ(addrs[1].family, 0);
}

// Two sends wait on one socket for two full destinations: the router hands each resume to whichever of the socket's
// event requests comes first, and a resume one send reads for the other's destination still reaches that one.
TEST_F(Zsocket, SendsWaitingOnOneSocketEachGetTheirOwnResume) {
  LONG a = Socket(), b = Socket(), c = Socket();
  zsockaddr_ipcr addrA = Bind(a, 0xA0);
  zsockaddr_ipcr addrC = Bind(c, 0xA1);
  Fill(b, addrA);
  Fill(b, addrC);
  Args toA{b, addrA, "toA", 0, 0}, toC{b, addrC, "toC", 0, 0};
  HANDLE ta = CreateThread(nullptr, 0, DelayedSend, &toA, 0, nullptr);
  vk::kernel::Settle();  // the send to a asks for events first
  HANDLE tc = CreateThread(nullptr, 0, DelayedSend, &toC, 0, nullptr);
  vk::kernel::Settle();
  uint64_t t0 = NowMs();
  Drain(c);
  ASSERT_EQ(WaitForSingleObject(tc, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(toC.result, 3);
  EXPECT_LT(NowMs() - t0, 5000u) << "not after the send wait ran out";
  EXPECT_EQ(WaitForSingleObject(ta, 0), (DWORD)WAIT_TIMEOUT) << "a's resume has not come";
  Drain(a);
  ASSERT_EQ(WaitForSingleObject(ta, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(toA.result, 3);
  CloseHandle(ta);
  CloseHandle(tc);
  Drain(a);
  Drain(c);
}

// Binds names on a socket: every port of the node hears of each new server.
struct NameChurn {
  LONG id;
  ULONG firstService;
};
DWORD WINAPI BindNames(LPVOID p) {
  auto* c = static_cast<NameChurn*>(p);
  for (ULONG i = 0; i < 40; i++) {
    zsockaddr_ipcr n = {};
    n.family = AF_IPC_ROUTER;
    n.type = IPCR_ADDR_NAME;
    n.node = c->firstService + i;
    n.port = 1;
    zbind(c->id, &n, sizeof n);
  }
  return 0;
}

// A send that waits without limit ends when its socket is closed, also while other events keep completing its
// event requests (so that the close finds none of them in flight).
TEST_F(Zsocket, CloseEndsAWaitingSendWhileEventsArrive) {
  for (ULONG round = 0; round < 3; round++) {
    LONG a = Socket(), b = Socket(), e = Socket();
    zsockaddr_ipcr addrA = Bind(a, 0xE000 + round);
    Fill(b, addrA);
    DWORD forever = INFINITE;
    ASSERT_EQ(zsetsockopt(b, 1, 2, &forever, 4), 0);
    Args send{b, addrA, "toA", 0, 0};
    HANDLE ts = CreateThread(nullptr, 0, DelayedSend, &send, 0, nullptr);
    vk::kernel::Settle();
    NameChurn churn{e, 0x100000u * (round + 1)};
    HANDLE tc = CreateThread(nullptr, 0, BindNames, &churn, 0, nullptr);
    EXPECT_EQ(zclose(b), 0);
    WaitForSingleObject(tc, INFINITE);
    EXPECT_EQ(WaitForSingleObject(ts, 60000), WAIT_OBJECT_0) << "round " << round;
    EXPECT_EQ(send.result, ZE_DEVICE);
    Drain(a);
    WaitForSingleObject(ts, INFINITE);
    CloseHandle(ts);
    CloseHandle(tc);
  }
}

// A receive or a poll that waits without limit ends with -4 when its socket is closed: while it waits, and also when
// the close comes while its wait request is being issued (the close's cancellation cannot see that request yet).
TEST_F(Zsocket, CloseEndsABlockedReceiveOrPoll) {
  struct Case {
    const char* name;
    LPTHREAD_START_ROUTINE call;
    bool whileIssued;
  };
  const Case cases[] = {{"receive, closed while it waits", BlockingRecv, false},
                        {"poll, closed while it waits", BlockingPoll, false},
                        {"receive, closed while its wait is issued", BlockingRecv, true},
                        {"poll, closed while its wait is issued", BlockingPoll, true}};
  ULONG service = 0x7100;
  for (const Case& c : cases) {
    LONG id = Socket();
    Bind(id, service++);
    std::atomic<bool> closed{false};
    if (c.whileIssued)
      vk::user::SetIssueHook([&](vk::user::IssueStage stage, HANDLE, const vk::user::UserIo& io) {
        if (stage == vk::user::IssueStage::kUnlisted && io.code == ZIOCTL_WAIT_FOR_DATA && !closed.exchange(true))
          EXPECT_EQ(zclose(id), 0);
      });
    Args call{id, {}, "", 0, 1};
    HANDLE t = CreateThread(nullptr, 0, c.call, &call, 0, nullptr);
    if (!c.whileIssued) {
      vk::kernel::Settle();
      EXPECT_EQ(zclose(id), 0);
    }
    ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0) << c.name;
    EXPECT_EQ(call.result, ZE_DEVICE) << c.name;
    vk::user::SetIssueHook(nullptr);
    CloseHandle(t);
  }
}

// A cancellation of a request that arrives while the request is still being issued on the control device is not
// lost: the request ends cancelled.
TEST_F(Zsocket, CancelWhileARequestIsIssuedEndsIt) {
  HANDLE h = CreateFileW(u"\\\\.\\IPC", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL cancelled = FALSE;
  vk::user::SetIssueHook([&](vk::user::IssueStage stage, HANDLE file, const vk::user::UserIo& io) {
    if (stage == vk::user::IssueStage::kListed && io.code == ZIOCTL_WAIT_FOR_DATA) cancelled = CancelIoEx(file, &ov);
  });
  BOOL ok = DeviceIoControl(h, ZIOCTL_WAIT_FOR_DATA, nullptr, 0, nullptr, 0, nullptr, &ov);
  vk::user::SetIssueHook(nullptr);
  EXPECT_TRUE(cancelled);
  if (!ok && GetLastError() == ERROR_IO_PENDING) EXPECT_EQ(WaitForSingleObject(ov.hEvent, 60000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(h);
  CloseHandle(ov.hEvent);
}

// A datagram larger than any receive takes, written straight to the control device by another program, does not
// stay in the way: the victim's next receives get the datagrams behind it.
TEST_F(Zsocket, OversizedDatagramDoesNotBlockTheReceiver) {
  LONG victim = Socket(), sender = Socket();
  zsockaddr_ipcr addr = Bind(victim, 0x7200);
  HANDLE raw = CreateFileW(u"\\\\.\\IPC", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  // The largest datagram a reader takes arrives whole; one byte more, or far more, is dropped and blocks nothing.
  std::vector<char> buf(0x100000 + 16);
  for (ULONG payload : {0x100000u, 0x100001u, 2u * 1024 * 1024}) {
    std::vector<UCHAR> frame(8 + payload, 0xAB);
    std::memcpy(frame.data(), &addr.node, 4);
    std::memcpy(frame.data() + 4, &addr.port, 4);
    DWORD written = 0;
    WriteFile(raw, frame.data(), (DWORD)frame.size(), &written, nullptr);
    if (payload == 0x100000u) EXPECT_EQ(zrecv(victim, buf.data(), (ULONG)buf.size(), 0), (LONG)payload);
    for (int i = 0; i < 2; i++) {
      ASSERT_EQ(zsendto(sender, "next", 4, 0, &addr, sizeof addr), 4);
      EXPECT_EQ(zrecv(victim, buf.data(), 16, 0), 4) << payload << " " << i;
    }
  }
  CloseHandle(raw);
}

struct OptionUser {
  LONG id;
  LONG turned;  // made a control socket while the calls run
  zsockaddr_ipcr to;
};

// Calls that read a socket's wait times, connection and permissions while another thread sets them; none waits (the
// wait times stay 0), so the two threads run side by side.
DWORD WINAPI UseSocket(LPVOID p) {
  auto* u = static_cast<OptionUser*>(p);
  char buf[8];
  zpollitem item = {u->id, ZPOLLOUT, 0};
  for (int i = 0; i < 300; i++) {
    for (LONG id : {u->id, u->turned}) {
      zrecv(id, buf, sizeof buf, 0);
      zsendto(id, "x", 1, 0, &u->to, sizeof u->to);
    }
    zpoll(&item, 1, 0);
  }
  return 0;
}

// Setting a socket's options (making it a control socket among them), connecting it and closing it while other
// calls on it run is safe: every call sees either the old or the new setting (checked by the thread sanitizer) and
// the calls all end.
TEST_F(Zsocket, OptionsConnectAndCloseWhileCallsRun) {
  LONG id = Socket(), peer = Socket(), turned = Socket();
  zsockaddr_ipcr to = Bind(peer, 0x7300);
  DWORD none = 0;
  for (LONG s : {id, turned}) {
    ASSERT_EQ(zsetsockopt(s, 1, 1, &none, 4), 0);
    ASSERT_EQ(zsetsockopt(s, 1, 2, &none, 4), 0);
  }
  OptionUser user{id, turned, to};
  HANDLE t = CreateThread(nullptr, 0, UseSocket, &user, 0, nullptr);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(zsetsockopt(id, 1, 1, &none, 4), 0);
    EXPECT_EQ(zsetsockopt(id, 1, 2, &none, 4), 0);
    if (i == 150) EXPECT_EQ(zconnect(id, &to, sizeof to), 0);
    if (i == 150) EXPECT_EQ(zsetsockopt(turned, 0, 1, nullptr, 0), 0);
  }
  EXPECT_EQ(zsendto(turned, "x", 1, 0, &to, sizeof to), ZE_UNSUPPORTED) << "a control socket does not send";
  EXPECT_EQ(zclose(turned), 0);
  EXPECT_EQ(zclose(id), 0);
  EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
  CloseHandle(t);
}

// Two receives on one socket: the size one of them learned is that of the datagram at the head of the router's queue,
// which the other may take first. Each still gets a whole datagram: the second receive starts while the first one's
// read is being issued, and takes the small datagram the first one was sized for.
TEST_F(Zsocket, TwoReceiversEachGetAWholeDatagram) {
  LONG rx = Socket(), tx = Socket();
  zsockaddr_ipcr addr = Bind(rx, 0x7400);
  ASSERT_EQ(zsendto(tx, "tiny", 4, 0, &addr, sizeof addr), 4);
  std::string large(40, 'L');
  ASSERT_EQ(zsendto(tx, large.data(), (ULONG)large.size(), 0, &addr, sizeof addr), (LONG)large.size());
  LONG inner = 0;
  char innerBuf[64];
  bool fired = false;
  vk::user::SetIssueHook([&](vk::user::IssueStage stage, HANDLE, const vk::user::UserIo& io) {
    if (stage != vk::user::IssueStage::kUnlisted || io.kind != vk::user::IoKind::Read || fired) return;
    fired = true;
    inner = zrecv(rx, innerBuf, sizeof innerBuf, 0);
  });
  char buf[64];
  LONG outer = zrecv(rx, buf, sizeof buf, 0);
  vk::user::SetIssueHook(nullptr);
  EXPECT_EQ(inner, 4);
  EXPECT_EQ(std::string(innerBuf, 4), "tiny");
  ASSERT_EQ(outer, (LONG)large.size());
  EXPECT_EQ(std::string(buf, large.size()), large);
}

// More sockets than one platform wait takes: a datagram for one of the last still ends the poll.
TEST_F(Zsocket, PollWaitsOnMoreSocketsThanOneWaitTakes) {
  std::vector<zpollitem> items;
  std::vector<zsockaddr_ipcr> addrs;
  for (ULONG i = 0; i < MAXIMUM_WAIT_OBJECTS + 10; i++) {
    LONG id = Socket();
    addrs.push_back(Bind(id, 0xC00 + i));
    items.push_back({id, ZPOLLIN, 0});
  }
  ULONG n = (ULONG)items.size();
  EXPECT_EQ(zpoll(items.data(), n, 20), 0);
  ULONG last = n - 2;
  Args send{Socket(), addrs[last], "ping", 100, 0};
  HANDLE t = CreateThread(nullptr, 0, DelayedSend, &send, 0, nullptr);
  EXPECT_EQ(zpoll(items.data(), n, 5000), 1);
  for (ULONG i = 0; i < n; i++) EXPECT_EQ(items[i].revents, i == last ? ZPOLLIN : 0) << i;
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  char buf[8];
  EXPECT_EQ(zrecv(items[last].id, buf, sizeof buf, ZMSG_DONTWAIT), 4);
}

}  // namespace

namespace {

TEST_F(Zsocket, LoadRegistersTheTraceProvider) {
  const GUID provider = {0xFFC49484, 0x393B, 0x4AF2, {0x92, 0xC4, 0xAB, 0xEE, 0xA6, 0xB9, 0x53, 0x22}};
  ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_TRUE(vk::user::TraceProviderRegistered(provider));
  EXPECT_EQ(vk::user::TraceControl(provider, WMI_ENABLE_EVENTS, 4, 1), 0u);
  EXPECT_EQ(vk::user::TraceControl(provider, WMI_GET_ALL_DATA, 0, 0), 87u);
  EXPECT_EQ(vk::user::TraceControl(provider, WMI_DISABLE_EVENTS, 0, 0), 0u);
  ASSERT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_FALSE(vk::user::TraceProviderRegistered(provider));
}

}  // namespace
