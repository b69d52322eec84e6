// The NAN relay over the whole world: the platform's NAN request through the IHV extension reaches the firmware as a
// NAN command, and a message of the firmware's NAN engine reaches the platform as a media-specific indication.
#include <gtest/gtest.h>

#include <cstring>

#include "offload/wmi_ids.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/port_services.h"
#include "tests/ports/port_fixture.h"

namespace {

using vk::ports_test::OpenedAdapter;

class NanRoad : public OpenedAdapter {
 protected:
  std::vector<vk::firmware::WmiCommandRecord> NanCommands() {
    std::vector<vk::firmware::WmiCommandRecord> out;
    for (const auto& c : peer_.world().wmi().Commands())
      if (c.id == WMI_NAN_CMDID) out.push_back(c);
    return out;
  }
  std::vector<vk::ndis::StatusIndication> NanIndications() {
    std::vector<vk::ndis::StatusIndication> out;
    for (const auto& i : vk::ndis::StatusIndications())
      if (i.code == 0x40010012) out.push_back(i);
    return out;
  }
};

TEST_F(NanRoad, RequestBecomesACommandAndAFirmwareMessageAnIndication) {
  PADAPTER a = Adapter();
  const UCHAR request[5] = {0x35, 0x12, 0xAA, 0xBB, 0xCC};
  PVOID r = MpNanAllocMsg(a, request, sizeof(request));
  ASSERT_NE(r, nullptr);
  MpNanQueueRequest(a, r);
  MpNanPushQueue(a);
  vk::kernel::Settle();
  auto cmds = NanCommands();
  ASSERT_EQ(cmds.size(), 1u);
  // The length TLV with the unrounded length, then the byte array of the message rounded up to 8 bytes.
  ASSERT_EQ(cmds[0].tlvs.size(), 20u);
  const std::vector<uint8_t> head = {0x04, 0x00, 0x01, 0x01, 5, 0, 0, 0, 0x08, 0x00, 0x11, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(cmds[0].tlvs.begin(), cmds[0].tlvs.begin() + 12), head);
  EXPECT_EQ(std::vector<uint8_t>(cmds[0].tlvs.begin() + 12, cmds[0].tlvs.begin() + 17),
            std::vector<uint8_t>(request, request + 5));
  vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&a->NanOutstandingReqs), 0);

  // A 6-byte message of the firmware: 12 + N in the first word, the OUI and type, N, the message; the indication
  // covers four bytes behind it, zeroed.
  const std::vector<uint8_t> msg = {0x40, 0x00, 0x07, 0x00, 0x09, 0x00};
  ASSERT_TRUE(peer_.world().wmi().SendNanEvent(msg));
  vk::kernel::Settle();
  auto ind = NanIndications();
  ASSERT_EQ(ind.size(), 1u);
  ASSERT_EQ(ind[0].buffer.size(), 6u + 20);
  EXPECT_EQ(ind[0].buffer[0], 18);
  EXPECT_EQ(ind[0].buffer[7], 3);
  EXPECT_EQ(ind[0].buffer[12], 6);
  EXPECT_EQ(std::vector<uint8_t>(ind[0].buffer.begin() + 16, ind[0].buffer.begin() + 22), msg);
  EXPECT_EQ(std::vector<uint8_t>(ind[0].buffer.begin() + 22, ind[0].buffer.end()), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(ind[0].header.Type, 0x98);

  // A message too large for the adapter's buffer (larger than an event of this transport carries) is indicated
  // from a buffer of its own.
  std::vector<uint8_t> big(2300, 0x5A);
  ASSERT_EQ(MpNanIndicateRawMsg(a, big.data(), (ULONG)big.size()), NDIS_STATUS_SUCCESS);
  ind = NanIndications();
  ASSERT_EQ(ind.size(), 2u);
  EXPECT_EQ(ind[1].buffer.size(), 2320u);
  EXPECT_EQ(ind[1].buffer[2315], 0x5A);
}

TEST_F(NanRoad, MessagesThatCannotBeCarriedAreRefused) {
  PADAPTER a = Adapter();
  std::vector<UCHAR> huge(0x10000, 1);
  EXPECT_EQ(MpNanAllocMsg(a, huge.data(), (ULONG)huge.size()), nullptr);
  EXPECT_EQ(MpNanAllocMsg(a, huge.data(), 0), nullptr);
}

}  // namespace
