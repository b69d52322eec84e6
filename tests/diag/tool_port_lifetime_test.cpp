// A tool's command on a port of an opened adapter, with the port's deletion or the adapter's close arriving while the
// command is inside the driver: the port (and its vap) stays until the command is over.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/driver_entry.h"
#include "core/log.h"
#include "platform/etw/sim_etw.h"
#include "tests/ports/port_fixture.h"
#include "tools/diag_client.h"

namespace {

using vk::tools::DiagClient;

class ToolPortLifetime : public vk::ports_test::WdiAdapter {
 protected:
  void TearDown() override {
    vk::etw::SetWriteObserver(nullptr);
    vk::etw::Disable(MpEtwProviderGuid);
    if (!closed_) return WdiAdapter::TearDown();
    // The adapter was closed by the test: it is only freed.
    wdi_.reset();
    peer_.FreeAdapter();
    peer_.Unload();
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(MP_PORT_TAG), 0u);
  }

  // Runs a tool command on the station port (by default `get_mode` on its address), holds it at the first log line
  // holding `held_at` (by default the line that says it found its port), runs `removal` on a thread of its own and
  // lets the world run for two simulated seconds; then lets the command go on. Whether the removal had finished
  // while the command was held.
  using Command = std::function<NTSTATUS(DiagClient&, const UCHAR* mac)>;
  bool RemovalFinishedDuringCommand(const std::function<void()>& removal, const Command& command = GetMode,
                                    const char* held_at = "MPDEV: find dev") {
    PMP_PORT port = CreateStationPort();
    EXPECT_NE(port, nullptr);
    if (port == nullptr) return false;
    UCHAR mac[6];
    std::memcpy(mac, port->CurrentMacAddress, 6);
    DiagClient client;
    EXPECT_EQ(client.Open(), STATUS_SUCCESS);

    // The driver's log lines reach the trace session on the writer's thread: the command is held at the line that
    // says it found its port.
    KEVENT inside, release;
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<bool> armed{true};
    vk::etw::Enable(MpEtwProviderGuid, 5, ~0ULL);
    MpSetDebugBypassEtw(0);
    vk::etw::ClearEvents();
    vk::etw::SetWriteObserver([&](size_t index) {
      if (!armed.load()) return;
      const auto events = vk::etw::Events();
      if (index >= events.size() || events[index].Text().find(held_at) == std::string::npos) return;
      if (!armed.exchange(false)) return;
      KeSetEvent(&inside, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
    NTSTATUS answer = STATUS_UNSUCCESSFUL;
    vk::kernel::Thread tool([&] { answer = command(client, mac); });
    EXPECT_EQ(KeWaitForSingleObject(&inside, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    std::atomic<bool> finished{false};
    vk::kernel::Thread remover([&] {
      removal();
      finished = true;
    });
    RunWorld(2000, 10);
    const bool early = finished.load();
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    {
      vk::kernel::ExternalWaitScope joining;
      tool.join();
    }
    vk::etw::SetWriteObserver(nullptr);
    while (!finished.load()) RunWorld(10, 10);
    {
      vk::kernel::ExternalWaitScope joining;
      remover.join();
    }
    EXPECT_EQ(answer, STATUS_SUCCESS);
    return early;
  }
  static NTSTATUS GetMode(DiagClient& client, const UCHAR* mac) { return client.Cmd("get_mode", {}, {}, mac).status; }
  bool closed_ = false;
};

TEST_F(ToolPortLifetime, ThePortsDeletionWaitsForAToolCommandOnIt) {
  const bool early = RemovalFinishedDuringCommand([&] {
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
  });
  EXPECT_FALSE(early);
  EXPECT_EQ(Adapter()->PortList[0], nullptr);
}

TEST_F(ToolPortLifetime, TheAdaptersCloseWaitsForAToolCommandOnAPort) {
  const bool early = RemovalFinishedDuringCommand([&] {
    peer_.CloseAdapter();
    closed_ = true;
  });
  EXPECT_FALSE(early);
}

// The tools' OID request runs on port 0 like the platform's own: a delete of that port arriving meanwhile waits
// until the request is over (it read the port record after the delete had freed it).
TEST_F(ToolPortLifetime, ThePortsDeletionWaitsForAToolsOidRequestOnIt) {
  const bool early = RemovalFinishedDuringCommand(
      [&] {
        WDI_DELETE_PORT_PARAMETERS del{0, 0};
        EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
      },
      [](DiagClient& client, const UCHAR*) {
        return client.WlanTool(0, 0xFF01010E /* the access point's channel list */, std::vector<uint8_t>(2048, 0)).status;
      },
      "MpCvnQueryExtApChanList: call entered");
  EXPECT_FALSE(early);
  EXPECT_EQ(Adapter()->PortList[0], nullptr);
}

// The tools' OID request lives on the dispatch's stack: a reset (answered later by its work item) is refused before
// it starts, directly or wrapped in the IHV extension, no reset runs and the port keeps no pointer to the request.
TEST_F(ToolPortLifetime, AResetThroughTheToolsOidPathIsRefusedAndLeavesNothingPending) {
  PMP_PORT port = CreateStationPort();
  ASSERT_NE(port, nullptr);
  DiagClient client;
  ASSERT_EQ(client.Open(), STATUS_SUCCESS);
  std::vector<uint8_t> reset(12, 0);
  reset[0] = MP_DOT11_RESET_TYPE_MAC;
  for (ULONG oid : {0x0D010310u, 0xFF80000Cu}) {
    EXPECT_EQ(client.WlanTool(2, oid, reset).status, STATUS_NOT_SUPPORTED) << std::hex << oid;
    EXPECT_EQ(port->PendingOidRequest, nullptr);
  }
  // The envelope's 24-byte header (method, inner OID), the reset request behind it.
  std::vector<uint8_t> envelope(24 + reset.size(), 0);
  const ULONG method = 2, oid = 0x0D010310;
  std::memcpy(envelope.data(), &method, 4);
  std::memcpy(envelope.data() + 4, &oid, 4);
  std::memcpy(envelope.data() + 24, reset.data(), reset.size());
  EXPECT_EQ(client.WlanTool(2, OID_DOT11_NIC_SPECIFIC_EXTENSION, envelope).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(port->PendingOidRequest, nullptr);
  RunWorld(2000, 20);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 0u);
  // Requests answered at once still go through.
  EXPECT_EQ(client.WlanTool(0, 0x0001010D, std::vector<uint8_t>(8, 0)).status, STATUS_SUCCESS);
}

}  // namespace
