// Mobile-broadband connection requests on worker threads, against the simulated device.
#include <gtest/gtest.h>

#include "gnsshelper/mbb_io.h"
#include "platform/kernel/sim_control.h"
#include "sim/peers/mbb_device_peer.h"

namespace {

using namespace gnss;
using vk::sim::MbbDevicePeer;

// Shared between a test and its request: the test passes its address as the context, both
// callbacks write to it, and the test reads it back. The event is the first member, so
// Outcome{out.done} keeps the handle and sets every count and result back to zero.
struct Outcome {
  HANDLE done;
  int calls = 0;
  ULONG64 handle = 0;
  DWORD status = 0;
  int releases = 0;
};

VOID Completion(ULONG64 handle, DWORD status, PVOID context) {
  auto* o = static_cast<Outcome*>(context);
  o->calls++;
  o->handle = handle;
  o->status = status;
}
// Signals last, so a test that wakes on the event already sees the release counted.
VOID Release(PVOID context) {
  auto* o = static_cast<Outcome*>(context);
  o->releases++;
  SetEvent(o->done);
}

class MbbIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::user::Reset();
    device = std::make_unique<MbbDevicePeer>();
    // Manual reset: once signalled the event stays so, and a test that waits a second time has to
    // reset it first.
    out.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  void TearDown() override {
    device.reset();
    CloseHandle(out.done);
    EXPECT_EQ(MbbWorkersRunning(), 0);
  }
  // The 10-second limit turns a release that never comes into a failure instead of a hang.
  void AwaitRelease() { ASSERT_EQ(WaitForSingleObject(out.done, 10000), WAIT_OBJECT_0); }

  std::unique_ptr<MbbDevicePeer> device;
  Outcome out;
};

TEST_F(MbbIoTest, OpenSendsTheRecordAndCompletesWithTheAnswer) {
  device->SetAnswer(0, 0x77AA);
  ASSERT_EQ(MbbOpenConnection(Completion, &out, Release), MBB_OK);
  AwaitRelease();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, 0u);
  EXPECT_EQ(out.handle, 0x77AAu);
  EXPECT_EQ(out.releases, 1);
  // The open request is 29 bytes, all zero except byte 12.
  std::vector<uint8_t> expected(29, 0);
  expected[12] = 1;
  ASSERT_EQ(device->Requests().size(), 1u);
  EXPECT_EQ(device->Requests()[0], expected);
}

TEST_F(MbbIoTest, FailuresAndTheClosesWithoutConnection) {
  // A failing I/O control leaves the preset status 17 in the output.
  device->SetMode(MbbDevicePeer::Mode::Fail);
  // The handle must be nonzero here, since closing handle 0 returns MBB_NO_CONNECTION without
  // reaching the device.
  ASSERT_EQ(MbbCloseConnection(0x55, Completion, &out, Release), MBB_OK);
  AwaitRelease();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, kMbbStatusUntouched);
  EXPECT_EQ(out.handle, 0u);
  ULONG64 h;
  // The handle occupies bytes 4 to 11 of the record, an offset not aligned for a ULONG64, hence
  // the copy.
  std::memcpy(&h, device->Requests()[0].data() + 4, 8);
  EXPECT_EQ(h, 0x55u);

  // The device cannot be opened: the worker ends without a completion.
  ResetEvent(out.done);
  out = Outcome{out.done};
  device->SetOpenFails(true);
  ASSERT_EQ(MbbOpenConnection(Completion, &out, Release), MBB_OK);
  AwaitRelease();
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(out.releases, 1);

  // Closing without a connection completes at once.
  out = Outcome{out.done};
  // Both callbacks have run by the time the call returns, so there is no wait; the event is still
  // signalled from the previous request and would prove nothing.
  EXPECT_EQ(MbbCloseConnection(0, Completion, &out, Release), MBB_NO_CONNECTION);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, MBB_NO_CONNECTION);
  EXPECT_EQ(out.handle, 0u);
  EXPECT_EQ(out.releases, 1);

  // Without a completion or dispatch routine nothing starts.
  auto* in = static_cast<MBB_CONNECTION_REQUEST*>(calloc(1, sizeof(MBB_CONNECTION_REQUEST)));
  EXPECT_EQ(MbbStartAsyncRequest(nullptr, Completion, IOCTL_MBB_CONNECTION, in, 29, in, 29, &out), MBB_BAD_ROUTINE);
}

}  // namespace
