// The platform's WDI layer against the dispatcher: one task at a time, each ended by its own completion.
#include "sim/host/wdi_peer.h"

#include "platform/wdi/wdi_messages.h"
#include "tests/wdi/wdi_fixture.h"

namespace {

class WdiPeerTest : public WdiTest {};

TEST_F(WdiPeerTest, TasksEndWithTheirOwnCompletionAndIndicationsDecode) {
  vk::host::WdiPeer peer(adapter_, MPOidRequest, MPDirectOidRequest);
  // The radio task of the bare adapter (its hardware switch reads off) completes inside its request.
  WDI_SET_RADIO_STATE_PARAMETERS radioOn{0, 1};
  vk::host::WdiAnswer a = peer.SendMessage(OID_WDI_TASK_SET_RADIO_STATE, 0xFFFF, &radioOn);
  EXPECT_EQ(a.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.bytesWritten, 16u);
  EXPECT_FALSE(peer.TaskOutstanding());
  EXPECT_TRUE(peer.Problems().empty());
  ASSERT_EQ(peer.Indications().size(), 2u);
  EXPECT_EQ(peer.Indications()[0].name, "RADIO_STATUS");
  EXPECT_EQ(peer.Indications()[1].name, "SET_RADIO_STATE_COMPLETE");
  EXPECT_EQ(peer.Indications()[1].header.TransactionId, a.header.TransactionId);

  // An indication with a body is decoded with the library.
  WDI_RADIO_STATUS_PARAMETERS radio{0, 1, 0};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  ASSERT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_RADIO_STATUS, &radio, 16, &WdiDriverAllocator, &length, &buffer), 0);
  reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer)->PortId = 0xFFFF;
  WdiIndicateStatus(adapter_, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  const auto& seen = peer.Indications().back();
  EXPECT_TRUE(seen.decoded);
  EXPECT_EQ(vk::host::WdiPeer::Describe(seen),
            "RADIO_STATUS on adapter, transaction 0, status 0x00000000 NDIS_STATUS_SUCCESS: "
            "tlv 0x10[1]=01, tlv 0x11[1]=00");
}

}  // namespace
