// The demonstration's OID exchange against a loaded driver and an allocated adapter.
#include "sim/host/wdi_demo.h"

#include <gtest/gtest.h>

#include "sim/host/platform_peer.h"
#include "wdi/wdi_control.h"

namespace {

TEST(WdiDemo, OidExchangeGetsTheAnswersTheDispatcherMustGive) {
  vk::host::PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  auto* adapter = static_cast<PADAPTER>(peer.AdapterContext());
  // The adapter's WDI state comes with the adapter once its allocation creates it.
  bool own = MpWdiState(adapter) == nullptr;
  if (own) {
    ASSERT_EQ(MpWdiAllocateAdapterState(adapter), NDIS_STATUS_SUCCESS);
  }
  std::vector<std::string> lines;
  int wrong = vk::host::RunWdiOidExchange(
      adapter, [&](const char* who, const std::string& what) { lines.push_back(std::string(who) + " " + what); },
      [&] { lines.push_back("trace"); });
  EXPECT_EQ(wrong, 0);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // Each request: the platform announces it, the driver's trace follows, then the answer with named statuses.
  EXPECT_NE(all.find("platform WDI task DELETE_PEER_STATE, OID 0xE440005C (outside the driver's command table)\n"
                     "trace\n"
                     "driver DELETE_PEER_STATE -> 0xC00000BB NDIS_STATUS_NOT_SUPPORTED; header status 0xC00000BB "
                     "NDIS_STATUS_NOT_SUPPORTED, transaction 1, 16 bytes written\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("trace\ndriver OID_GEN_LINK_SPEED on port 5 -> 0xC023002D NDIS_STATUS_INVALID_PORT\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("indication FIRMWARE_STALLED on adapter, transaction 0, status 0x00000000 NDIS_STATUS_SUCCESS"),
            std::string::npos)
      << all;
  if (own) MpWdiFreeAdapterState(adapter);
}

}  // namespace
