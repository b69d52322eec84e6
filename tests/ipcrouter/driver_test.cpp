// Router driver: registry configuration, transports on the channel driver's arrival, the control device's
// read/write framing and I/O controls, control mode, the kernel query interface and surprise removal.
#include "ipcrouter/driver.h"
#include "tests/ipcrouter/smem_harness.h"

using namespace ipcr_test;
using vk::wdf::DoIo;
using vk::wdf::IoResult;
using vk::wdf::SimFile;
using vk::wdf::SimMajor;

namespace {

// Load passes the same service key without the last part, so this path and the one in Load have to
// change together.
const std::u16string kParams = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731\\Parameters";

// Each test writes its registry values first, then calls Load, then opens files. Load fills
// device_ and Open fills files_, and TearDown takes both apart, so a test cleans up itself only
// what it made outside the fixture, such as a second node or a kernel socket.
class IpcrDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::wdf::Reset();
    vk::wdf::ResetIo();
    vk::wdf::SetParametersKeyPath(kParams);
  }
  // Files go before the device, and Settle lets queued work finish before the driver unloads. The
  // pool count comes last because until then live objects still hold tagged memory. The null
  // checks cover a test whose device add failed or that never loaded the driver.
  void TearDown() override {
    // Closed directly, not through Close, which erases from files_ and would invalidate this
    // loop's iterator.
    for (SimFile* f : files_) vk::wdf::CloseFile(f);
    files_.clear();
    if (device_) vk::wdf::RemoveDevice(device_);
    vk::kernel::Settle();
    if (WdfGetDriver()) WdfDriverMiniportUnload(WdfGetDriver());
    vk::sim::RmxChannel::Uninstall();
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
  }
  // Writes only the numbered subkey, for example Parameters\0 for i = 0. The test sets
  // NumTransports itself, and both must be in place before Load.
  void Transport(int i, uint32_t type, const std::u16string& port, uint32_t fifo = 8192) {
    std::u16string k = kParams + u"\\" + vk::kernel::U16(std::to_string(i));
    vk::kernel::RegistrySetDword(k, u"Type", type);
    vk::kernel::RegistrySetDword(k, u"Edge", 1);
    vk::kernel::RegistrySetDword(k, u"Flags", 0);
    vk::kernel::RegistrySetDword(k, u"FifoSize", fifo);
    vk::kernel::RegistrySetString(k, u"PortName", port);
  }
  // Returns the status of the device add alone; a failing DriverEntry shows up as a test failure
  // instead. After a failed add the lookup by name leaves device_ null, which the test without
  // NumTransports checks.
  NTSTATUS Load() {
    DRIVER_OBJECT drv = {};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\vkipcrouter7731");
    EXPECT_EQ(DriverEntry(&drv, &path), STATUS_SUCCESS);
    EXPECT_EQ(vk::wdf::LastDriverCreate().poolTag, IPCR_POOL_TAG);
    NTSTATUS st = vk::wdf::AddDevice(WdfGetDriver(), IpcrEvtDeviceAdd);
    device_ = vk::wdf::FindDevice(u"\\Device\\IPC");
    return st;
  }
  SimFile* Open() {
    SimFile* f = nullptr;
    EXPECT_EQ(vk::wdf::OpenFile(u"\\DosDevices\\IPC", &f), STATUS_SUCCESS);
    files_.push_back(f);
    return f;
  }
  void Close(SimFile* f) {
    // Taken off the list first, so TearDown does not close the file a second time. The file must
    // come from Open and still be listed, since erasing end() is undefined.
    files_.erase(std::find(files_.begin(), files_.end(), f));
    vk::wdf::CloseFile(f);
  }
  IoResult Ioctl(SimFile* f, ULONG code, const Bytes& in, void* out, size_t outLen) {
    return DoIo(f, SimMajor::DeviceControl, code, in.empty() ? nullptr : in.data(), in.size(), out, outLen);
  }
  // The router address of a file's port: register a name on it and look it up.
  IPCR_ADDR AddressOf(SimFile* f, uint32_t service) {
    EXPECT_EQ(Ioctl(f, IOCTL_IPCR_REGISTER_SERVER, Words({service, 1}), nullptr, 0).status, STATUS_SUCCESS);
    // Room for exactly one entry: the reply is 8 + 16n bytes, so n = 1 needs 24. The node and port
    // are the last two of its six words, hence words 4 and 5 below.
    uint8_t out[24];
    IoResult r = Ioctl(f, IOCTL_IPCR_LOOKUP, Words({service, 1, ~0u, 1}), out, sizeof out);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    Bytes b(out, out + sizeof out);
    return {WordAt(b, 4), WordAt(b, 5)};
  }
  // A write is framed as the destination's node and port, 8 bytes in all, followed by the payload.
  // The byte count reported includes the frame, so "abcd" gives 12.
  IoResult Write(SimFile* f, IPCR_ADDR dst, const std::string& payload) {
    Bytes b = Words({dst.node, dst.port});
    b.insert(b.end(), payload.begin(), payload.end());
    return DoIo(f, SimMajor::Write, 0, b.data(), b.size(), nullptr, 0);
  }
  WDFDEVICE device_ = nullptr;
  std::vector<SimFile*> files_;
  std::vector<std::unique_ptr<LinkEnd>> links_;  // links of the driver's router: they outlive its stop
};

TEST_F(IpcrDriver, ReadsConfigurationAndCreatesTransportOnChannelArrival) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 2);
  Transport(0, 0, u"IPCRTR");
  vk::kernel::RegistrySetDword(kParams + u"\\0", u"RemoteNode", 5);  // optional: the node the port reaches
  Transport(1, 1, u"OTHER");
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  ASSERT_NE(device_, nullptr);
  IPC_ROUTER* r = IpcrDriverRouter(device_);
  EXPECT_EQ(r->local_node, 1u) << "ProcessorID absent";
  EXPECT_EQ(vk::wdf::DeviceSddl(device_), u"D:P(A;;GA;;;LS)(A;;GA;;;BA)");
  EXPECT_EQ(vk::wdf::DeviceIoType(device_), WdfDeviceIoDirect);
  EXPECT_TRUE(vk::wdf::DeviceHasInterface(device_, GUID_IPCR_CONTROL_DEVICE_INTERFACE));
  EXPECT_TRUE(vk::wdf::DeviceHasInterface(device_, GUID_IPCR_KERNEL_INTERFACE));
  EXPECT_TRUE(vk::wdf::DeviceHasLink(device_, u"\\DosDevices\\IPC"));
  EXPECT_EQ(r->transports.count, 0u) << "no channel driver yet";

  // The driver was loaded before the channel existed, so the transport has to come from the
  // arrival notification. Settle lets that work run before the count is read.
  auto* channel = vk::sim::RmxChannel::Install();
  vk::kernel::Settle();
  ASSERT_EQ(r->transports.count, 1u) << "the Type 1 transport is ignored";
  EXPECT_TRUE(r->transports.first->transport->node_named);
  EXPECT_EQ(r->transports.first->transport->named_node, 5u);
  auto recs = channel->OpenRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "IPCRTR");
  EXPECT_EQ(recs[0].flags, 9u);
  EXPECT_EQ(recs[0].fifoSize, 8192u);
  vk::wdf::InterfaceArrival(vk::sim::kRmxInterfaceGuid, u"\\??\\RMX#second");
  vk::kernel::Settle();
  EXPECT_EQ(r->transports.count, 1u) << "later notifications create nothing";

  // A second node on the same channel port (outside the driver) sees the driver's servers.
  SmemNode peer(5);
  Port watcher;
  ASSERT_EQ(watcher.Open(peer.r), (ULONG)IPCR_OK);
  // The server is registered before the peer joins, so the watcher can learn of it only from what
  // the two routers exchange once they are connected.
  SimFile* f = Open();
  AddressOf(f, 0x321);
  peer.Join("IPCRTR", 1);
  vk::kernel::Settle();
  EXPECT_EQ(watcher.Count(IPCR_EVENT_NEW_SERVER), 1u);
  {
    // The watcher belongs to the peer's router, not the driver's, so it is closed under a scope
    // for that router and before the peer stops.
    IpcrCurrentScope scope(peer.r);
    watcher.Close();
  }
  peer.Stop();
}

TEST_F(IpcrDriver, DeviceAddFailsWithoutNumTransportsAndReadsProcessorId) {
  // NumTransports is deliberately left out. The other tests set it to 0 and load, so a missing
  // value is an error while zero transports is a valid configuration.
  vk::kernel::RegistrySetDword(kParams, u"ProcessorID", 7);
  EXPECT_NE(Load(), STATUS_SUCCESS);
  EXPECT_EQ(device_, nullptr) << "the device went with the failed device add";
}

TEST_F(IpcrDriver, ControlDeviceFramesReadsWritesAndLookups) {
  vk::kernel::RegistrySetDword(kParams, u"ProcessorID", 4);
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  SimFile* a = Open();
  SimFile* b = Open();
  IPCR_ADDR addrA = AddressOf(a, 0x100);
  EXPECT_EQ(addrA.node, 4u);

  // One byte short of the 8-byte destination. The failed write reports the size it needs in the
  // information field.
  uint8_t seven[7] = {};
  IoResult r = DoIo(b, SimMajor::Write, 0, seven, 7, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 8u);
  r = Write(b, addrA, "abcd");
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 12u);
  EXPECT_EQ(Write(b, {4, 0x7777}, "x").status, STATUS_INVALID_DEVICE_REQUEST);

  // The waiting message takes 8 + 4 = 12 bytes, so a 10-byte buffer is refused with the needed
  // size. The message stays queued: the next read, with exactly 12 bytes, still gets it.
  uint8_t small[10], big[64];
  r = DoIo(a, SimMajor::Read, 0, nullptr, 0, small, sizeof small);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 12u);
  r = DoIo(a, SimMajor::Read, 0, nullptr, 0, big, 12);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 12u);
  Bytes got(big, big + 12);
  EXPECT_EQ(WordAt(got, 0), 4u);
  EXPECT_EQ(std::string(big + 8, big + 12), "abcd");
  r = DoIo(a, SimMajor::Read, 0, nullptr, 0, big, sizeof big);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u) << "nothing queued: an empty read";

  // The rows run in order on file a and rely on AddressOf having registered 0x100/1 on it: that is
  // why registering it again fails and why the lookups find it. Instance 0x301 matches because its
  // low 8 bits are 1; 77 does not match, even with a third word of 0.
  struct Case {
    const char* what;
    ULONG code;
    Bytes in;
    size_t outLen;
    NTSTATUS status;
    ULONG_PTR info;
  } cases[] = {
      {"lookup, output not 8 + 16n", IOCTL_IPCR_LOOKUP, Words({0x100, 1, ~0u, 1}), 20, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"lookup, short request", IOCTL_IPCR_LOOKUP, Words({0x100, 1, ~0u}), 24, STATUS_INVALID_DEVICE_REQUEST, 0},
      {"lookup, n = 0", IOCTL_IPCR_LOOKUP, Words({0x100, 1, ~0u, 0}), 8, STATUS_SUCCESS, 8},
      {"lookup, none", IOCTL_IPCR_LOOKUP, Words({0x999, 1, ~0u, 0}), 8, STATUS_NOT_FOUND, 0},
      {"lookup, third word not used", IOCTL_IPCR_LOOKUP, Words({0x100, 77, 0, 2}), 40, STATUS_NOT_FOUND, 0},
      {"lookup, low 8 bits of the instance", IOCTL_IPCR_LOOKUP, Words({0x100, 0x301, ~0u, 1}), 24, STATUS_SUCCESS, 24},
      {"register, short", IOCTL_IPCR_REGISTER_SERVER, Words({1}), 0, STATUS_INVALID_DEVICE_REQUEST, 8},
      {"register twice", IOCTL_IPCR_REGISTER_SERVER, Words({0x100, 1}), 0, STATUS_INVALID_DEVICE_REQUEST, 8},
      {"unregister unknown", IOCTL_IPCR_UNREGISTER_SERVER, Words({0x5, 5}), 0, STATUS_INVALID_DEVICE_REQUEST, 8},
      {"next event, 16-byte output", IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, 16, STATUS_INVALID_DEVICE_REQUEST, 20},
      {"no-op without input", IOCTL_IPCR_NOP, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
      {"no-op", IOCTL_IPCR_NOP, Words({1}), 0, STATUS_SUCCESS, 0},
      {"unknown code", 0x122024, {}, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (auto& c : cases) {
    // The spare byte keeps the vector from being empty when outLen is 0; the request itself then
    // gets a null buffer.
    std::vector<uint8_t> out(c.outLen + 1);
    IoResult res = Ioctl(a, c.code, c.in, c.outLen ? out.data() : nullptr, c.outLen);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.information, c.info) << c.what;
    // With n = 0 the reply is only its 8-byte head, yet word 0 still counts the one matching
    // server.
    if (std::string(c.what) == "lookup, n = 0") {
      EXPECT_EQ(WordAt(Bytes(out.begin(), out.end()), 0), 1u);
    }
  }
  EXPECT_EQ(DoIo(nullptr, SimMajor::Read, 0, nullptr, 0, big, 64).status, STATUS_INVALID_DEVICE_REQUEST)
      << "a request without a file object";
}

TEST_F(IpcrDriver, FullDestinationIsBusyUntilTheReaderResumes) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  SimFile* a = Open();
  SimFile* b = Open();
  IPCR_ADDR addrA = AddressOf(a, 0x200);
  IPCR_ADDR addrB = AddressOf(b, 0x201);
  // b heard of a's server; take that event so the next request has to wait.
  uint8_t ev[20];
  IoResult first = Ioctl(b, IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, ev, 20);
  ASSERT_EQ(first.information, 20u);
  EXPECT_EQ(Bytes(ev, ev + 20), Words({1, 0x200, 1, addrA.node, addrA.port}));
  // Five unread messages fill a's port and the sixth write is refused. That refusal is also what
  // earns b the resume event awaited below.
  for (int i = 0; i < 5; i++) ASSERT_EQ(Write(b, addrA, "m").status, STATUS_SUCCESS);
  EXPECT_EQ(Write(b, addrA, "m").status, (NTSTATUS)0x80000011L);
  // The request keeps ev as its output buffer while it pends, so ev must stay alive and is read
  // only after Wait returns.
  auto* waiting = vk::wdf::Submit(b, SimMajor::DeviceControl, IOCTL_IPCR_NEXT_CONTROL_EVENT, nullptr, 0, ev, 20);
  EXPECT_FALSE(vk::wdf::IsComplete(waiting));
  uint8_t buf[16];
  // Each message is 8 bytes of address and 1 of payload, hence 9. All five are read before the
  // wait is checked, so the test does not fix which read triggers the resume.
  for (int i = 0; i < 5; i++) ASSERT_EQ(DoIo(a, SimMajor::Read, 0, nullptr, 0, buf, sizeof buf).information, 9u);
  IoResult r = vk::wdf::Wait(waiting);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.information, 20u);
  Bytes e(ev, ev + 20);
  // A resume event carries its address in words 1 and 2, whereas a new-server event has service
  // and instance there and the address in words 3 and 4.
  EXPECT_EQ(WordAt(e, 0), 0u) << "resume";
  EXPECT_EQ(WordAt(e, 1), addrA.node);
  EXPECT_EQ(WordAt(e, 2), addrA.port);
  EXPECT_EQ(Write(b, addrA, "m").status, STATUS_SUCCESS);
  (void)addrB;
}

TEST_F(IpcrDriver, WaitRequestsCompleteOnArrivalAndCancelOnClose) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  SimFile* a = Open();
  SimFile* b = Open();
  IPCR_ADDR addrA = AddressOf(a, 0x300);
  // Opened only after a has registered its server, so no event for 0x300 is queued on c. Otherwise
  // the control wait below would complete at once instead of pending.
  SimFile* c = Open();
  auto* data = vk::wdf::Submit(a, SimMajor::DeviceControl, IOCTL_IPCR_WAIT_FOR_DATA, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(vk::wdf::IsComplete(data));
  Write(b, addrA, "hello");
  IoResult r = vk::wdf::Wait(data);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // The wait has no output buffer; it reports the size of the read to come, 8 + 5 = 13, and leaves
  // the message queued for the read further down.
  EXPECT_EQ(r.information, 13u);

  // Control mode: the wait pends, an event completes it, 0x122000 then hands the event over, and with nothing
  // queued 0x122000 completes at once with no bytes.
  auto* ctl = vk::wdf::Submit(c, SimMajor::DeviceControl, IOCTL_IPCR_WAIT_FOR_CONTROL_EVENT, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(vk::wdf::IsComplete(ctl));
  IPCR_ADDR addrB = AddressOf(b, 0x301);
  r = vk::wdf::Wait(ctl);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 20u);
  uint8_t ev[20];
  r = Ioctl(c, IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, ev, 20);
  ASSERT_EQ(r.information, 20u);
  EXPECT_EQ(Bytes(ev, ev + 20), Words({1, 0x301, 1, addrB.node, addrB.port}));
  // The same request pended for b in the full-destination test. Here c has issued a control wait
  // before, so an empty queue completes it with no bytes.
  r = Ioctl(c, IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, ev, 20);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);

  uint8_t buf[32];
  EXPECT_EQ(DoIo(a, SimMajor::Read, 0, nullptr, 0, buf, sizeof buf).information, 13u);
  auto* pending = vk::wdf::Submit(a, SimMajor::DeviceControl, IOCTL_IPCR_WAIT_FOR_DATA, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(vk::wdf::IsComplete(pending));
  // b closes before a, so the first event c takes afterwards is the one for b's port.
  Close(b);
  Close(a);
  EXPECT_EQ(vk::wdf::Wait(pending).status, STATUS_CANCELLED);
  // c hears that b's port (a client) and its server went away.
  r = Ioctl(c, IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, ev, 20);
  EXPECT_EQ(Bytes(ev, ev + 20), Words({3, addrB.node, addrB.port, 0, 0}));
}

// A file that never reads its events keeps only the newest of them; what went is counted in the log.
TEST_F(IpcrDriver, QueuedEventsOfAFileAreBounded) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  SimFile* idle = Open();
  // Taken after the idle file is open, so the difference counts what the closes below leave behind
  // and not the file's own allocations.
  uint64_t base = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG);
  for (int i = 0; i < 2000; i++) Close(Open());  // each close tells every port of the node
  uint64_t kept = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG) - base;
  EXPECT_LE(kept, 256u);
  // Of 2,000 events at most 256 can be kept, so at least 1,744 are dropped and the log line for
  // 1,024 must have appeared.
  EXPECT_TRUE(vk::kernel::DebugOutputContains("1024 control events dropped on port"));
  // The newest event is still there for the file.
  SimFile* last = Open();
  IPCR_ADDR addr = AddressOf(last, 0x400);
  uint8_t ev[20];
  IoResult r{};
  // 300 tries are more than the 256 events that can be queued, so the loop gets past the stale
  // removals to the new-server event, and the break leaves that event in ev.
  for (int i = 0; i < 300 && (r = Ioctl(idle, IOCTL_IPCR_NEXT_CONTROL_EVENT, {}, ev, 20)).information == 20; i++)
    if (WordAt(Bytes(ev, ev + 20), 0) == 1) break;
  EXPECT_EQ(Bytes(ev, ev + 20), Words({1, 0x400, 1, addr.node, addr.port}));
}

// A remote node that ignores flow control cannot fill the router with datagrams for a file that does not read: past
// a bound the newest are dropped and counted in the log, and what was kept is read in order.
TEST_F(IpcrDriver, QueuedDatagramsOfAFileAreBounded) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  SimFile* idle = Open();
  IPCR_ADDR addr = AddressOf(idle, 0x500);
  IPC_ROUTER* r = IpcrDriverRouter(device_);
  LinkEnd* link = AttachLink(r, 1, &links_);
  ipc_router_process_message(WrapBytes(Control(9, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0})), link->t);
  // Taken after the HELLO, so whatever the router allocated for node 9 by then is not counted
  // against the datagrams.
  uint64_t base = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG);
  for (uint32_t i = 0; i < 3000; i++) {
    // Handing messages straight to the router bypasses the sender's limit, which stops a local
    // writer after five. The payload is the running number, so the reads below can check both
    // order and gaps.
    Bytes msg = Header(IPCR_MSG_DATA, 9, 0x77, 0, 4, addr.node, addr.port);
    Bytes payload = Words({i});
    msg.insert(msg.end(), payload.begin(), payload.end());
    ipc_router_process_message(WrapBytes(msg), link->t);
  }
  uint64_t kept = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG) - base;
  // The bound is 3,080 allocations; keeping all 3,000 datagrams would take about 9,000. With 1,024
  // kept, 1,976 are dropped, enough to reach the log line checked next.
  EXPECT_LE(kept, 3u * 1024u + 8u) << "a packet, its buffer and its entry per datagram kept, and the sender's record";
  EXPECT_TRUE(vk::kernel::DebugOutputContains("1024 datagrams dropped on port"));
  uint8_t buf[16];
  uint32_t read = 0;
  IoResult rd{};
  // Each read gives 8 + 4 = 12 bytes with the number in word 2. Numbers running from 0 without a
  // gap show that the oldest were kept, unlike events, where the newest survive. The empty read at
  // the end returns 0 bytes and stops the loop.
  while ((rd = DoIo(idle, SimMajor::Read, 0, nullptr, 0, buf, sizeof buf)).information == 12) {
    EXPECT_EQ(WordAt(Bytes(buf, buf + 12), 2), read);
    read++;
  }
  EXPECT_EQ(read, 1024u);
}

TEST_F(IpcrDriver, KernelClientUsesTheQueryInterface) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  IPCR_KERNEL_INTERFACE k = {};
  ASSERT_TRUE(vk::wdf::QueryInterface(device_, GUID_IPCR_KERNEL_INTERFACE, sizeof(k), 1, &k.Header));
  EXPECT_EQ(k.Header.Size, 256);
  EXPECT_EQ(k.Header.Version, 1);
  EXPECT_EQ(k.Header.Context, nullptr);
  // A kernel client's thread reaches the driver's router without naming it.
  LONG s = k.Socket(IPCR_AF, 1);
  ASSERT_EQ(s, 1);
  IPCR_SOCKADDR name = {};
  name.family = IPCR_AF;
  // With this address type the node and port fields carry a service and an instance, so the bind
  // publishes 0x400/2, the name the file looks up below.
  name.type = IPCR_ADDR_NAME;
  name.node = 0x400;
  name.port = 2;
  ASSERT_EQ(k.Bind(s, &name, sizeof(name)), 0);

  // A user-mode file finds the kernel socket by name and writes to it.
  SimFile* f = Open();
  uint8_t out[24];
  ASSERT_EQ(Ioctl(f, IOCTL_IPCR_LOOKUP, Words({0x400, 2, ~0u, 1}), out, 24).status, STATUS_SUCCESS);
  Bytes lk(out, out + 24);
  ASSERT_EQ(Write(f, {WordAt(lk, 4), WordAt(lk, 5)}, "kernel!").status, STATUS_SUCCESS);
  char buf[16];
  IPCR_SOCKADDR from = {};
  ULONG fromLen = sizeof(from);
  // The length is the payload alone, without the 8-byte frame a file's read has; the sender's
  // address comes back in from and serves as the reply address below.
  ASSERT_EQ(k.RecvFrom(s, buf, sizeof buf, 0, &from, &fromLen), 7);
  EXPECT_EQ(std::string(buf, 7), "kernel!");

  // The port interface: open a port, answer the file, read it back there.
  Port p;
  ASSERT_EQ(k.OpenPort(&p.h, 0, Port::Rx, &p, Port::Ev, &p, nullptr), (ULONG)IPCR_OK);
  IPCR_ADDR back = {from.node, from.port};
  IPCR_PACKET pkt = k.AllocPacket();
  ASSERT_EQ(k.PktAppend(&pkt, "pong", 4), 4u);
  // The test does not free the packet after a successful send; the pool check at tear-down would
  // show it if nobody released it.
  ASSERT_EQ(k.SendPacket(p.h, &back, pkt), (ULONG)IPCR_OK);
  uint8_t rd[16];
  IoResult r = DoIo(f, SimMajor::Read, 0, nullptr, 0, rd, sizeof rd);
  ASSERT_EQ(r.information, 12u);
  EXPECT_EQ(std::string(rd + 8, rd + 12), "pong");
  IPCR_ADDR kernelSock = {WordAt(lk, 4), WordAt(lk, 5)};
  EXPECT_EQ(k.SendTo(p.h, &kernelSock, "ab", 2), (ULONG)IPCR_OK);
  EXPECT_EQ(k.Recv(s, buf, sizeof buf, 0), 2);
  IPCR_SOCKADDR found[2];
  ULONG count = 2;
  // The cast reads node and the port after it as service and instance, so it depends on the two
  // fields being adjacent. count goes in as the room in found, and one match is returned.
  EXPECT_EQ(k.FindName(nullptr, (const IPCR_NAME*)&name.node, found, nullptr, &count, 0), 1);
  EXPECT_EQ(k.ClosePort(p.h), (ULONG)IPCR_OK);
  EXPECT_EQ(k.Close(s), 0);
  EXPECT_EQ(k.GetSockOpt(s, 0, 0, nullptr, nullptr), IPCR_EUNSUPPORTED);
}

TEST_F(IpcrDriver, SurpriseRemovalStopsTheSystem) {
  vk::kernel::RegistrySetDword(kParams, u"NumTransports", 0);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  // The simulated kernel turns a system stop into an exception, so the test can look at its code
  // and parameters. Returning normally from the removal is the failure.
  try {
    vk::wdf::SurpriseRemove(device_);
    FAIL() << "surprise removal returned";
  } catch (const vk::kernel::KeBugCheckException& e) {
    EXPECT_EQ(e.bugcheck.code, 0x14Eu);
    EXPECT_EQ(e.bugcheck.p1, (uintptr_t)0x7A697063) << "'zipc'";
    EXPECT_EQ(e.bugcheck.p2, 0u);
  }
  ASSERT_EQ(vk::kernel::BugChecks().size(), 1u);
  // The stop was expected, so its record is dropped before TearDown goes on to remove the device
  // and unload the driver.
  vk::kernel::ClearBugChecks();
}

}  // namespace
