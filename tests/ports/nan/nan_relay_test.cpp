// The NAN relay's queue against a scripted firmware channel whose sends complete only when the test says: the bound
// on outstanding requests, completions in and out of order, a refused send, and the relay's end.
#include <gtest/gtest.h>

#include "offload/wmi_ids.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/port_services.h"
#include "tests/diag/diag_rig.h"
#include "transport/hif_pci.h"

namespace {

constexpr ULONG kNanTag = VK_TAG('C', 'v', 'n', 'M');

class NanRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.Start());
    a_ = rig_.adapter_.get();
    ASSERT_EQ(MpNanInit(a_), NDIS_STATUS_SUCCESS);
    rig_.hif_->SetAutoComplete(false);
  }
  void TearDown() override {
    rig_.hif_->CompleteAll();
    vk::kernel::Settle();
    MpNanDeInit(a_);
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(kNanTag), 0u);
    rig_.Stop();
  }
  // Queues and pushes a request whose message id is `id`.
  void Request(UCHAR id) {
    const UCHAR msg[6] = {(UCHAR)(id << 4), (UCHAR)(id >> 4), 1, 0, 2, 0};
    PVOID r = MpNanAllocMsg(a_, msg, sizeof(msg));
    ASSERT_NE(r, nullptr);
    MpNanQueueRequest(a_, r);
    MpNanPushQueue(a_);
  }
  // Message ids of the NAN commands handed to the channel so far.
  std::vector<int> Sent() {
    std::vector<int> ids;
    for (const auto& f : rig_.hif_->sent()) {
      // HTC header (8), WMI header (4), the length TLV (8), the byte array's header (4), then the message.
      if (f.bytes.size() < 8 + 4 + 8 + 4 + 2) continue;
      ULONG wmi_id;
      std::memcpy(&wmi_id, f.bytes.data() + 8, 4);
      if ((wmi_id >> 8) != WMI_NAN_CMDID && wmi_id != WMI_NAN_CMDID) continue;
      ids.push_back(f.bytes[8 + 4 + 12] >> 4 | f.bytes[8 + 4 + 13] << 4);
    }
    return ids;
  }
  diagtest::DiagRig rig_;
  PADAPTER a_ = nullptr;
};

TEST_F(NanRelay, OutstandingLimitHoldsTheThirdRequestUntilACompletion) {
  a_->NaNMaxReqs = 2;
  Request(1);
  Request(2);
  Request(3);
  EXPECT_EQ(Sent(), (std::vector<int>{1, 2}));
  EXPECT_EQ(ReadAcquire(&a_->NanOutstandingReqs), 2);
  // The second send completes first: the oldest request is the one released (completions come in send order), and
  // the third goes out.
  ASSERT_TRUE(rig_.hif_->CompleteSend(1));
  vk::kernel::Settle();
  EXPECT_EQ(Sent(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ReadAcquire(&a_->NanOutstandingReqs), 2);
  rig_.hif_->CompleteAll();
  vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&a_->NanOutstandingReqs), 0);
}

TEST_F(NanRelay, ASendTheChannelFailsReleasesItsRequestAndTheNextGoes) {
  a_->NaNMaxReqs = 1;
  rig_.hif_->RefuseNextSends(1, HIF_STATUS_ERROR);  // a broken channel, not a full pipe (which waits its turn)
  Request(7);
  Request(8);
  vk::kernel::Settle();
  // The refused command completed with its failure: its request is gone and the next one is out.
  EXPECT_EQ(Sent(), (std::vector<int>{8}));
  EXPECT_EQ(ReadAcquire(&a_->NanOutstandingReqs), 1);
}

TEST_F(NanRelay, QueuedRequestsGoWithTheRelay) {
  a_->NaNMaxReqs = 1;
  Request(1);
  Request(2);
  Request(3);
  EXPECT_EQ(Sent(), (std::vector<int>{1}));
  // TearDown ends the relay with two requests queued: nothing of them is left.
}

}  // namespace
