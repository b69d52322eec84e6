// Fuzz target: the diagnostic device's commands on the station port of an opened adapter while the platform deletes
// that port (and makes it again) on a thread of its own. The tool's thread is held at the input's chosen log line of
// its own (the driver writes many on the way through a command), the deletion runs until it has ended or waits for
// the command, then the command goes on: whatever the interleaving, nothing is used after it was freed, every
// command and task gets its answer, and the adapter is as it was.
// Input: byte 0 the log line of the tool's thread to hold it at (0: the deletion runs once the commands are over),
// byte 1 what the platform does (bit 0: it makes the station port again right after the deletion), then commands,
// three bytes each: a selector (below the number of named tool commands, that command on the station's address;
// otherwise one of the port's I/O controls) and a 16-bit little-endian value.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_entry.h"
#include "core/log.h"
#include "datapath/ol_txrx.h"
#include "diag/tool_cmds.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "offload/ol_softc.h"
#include "platform/etw/sim_etw.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "sim/host/platform_peer.h"
#include "sim/host/wdi_peer.h"
#include "tools/diag_client.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

namespace tool_port_race_fuzz {

using vk::tools::DiagClient;

constexpr int kMaxCommands = 8;
// The port's I/O controls beside the named commands.
constexpr int kIoctls = 6;

thread_local bool t_tool = false;

struct World : vkfuzz::OpenedAdapter {
  std::unique_ptr<vk::host::WdiPeer> wdi;
  DiagClient client;
  // The hold: the tool's thread counts its own log lines and waits at the chosen one.
  std::atomic<bool> armed{false};
  std::atomic<int> lines{0};
  int hold_at = 0;
  KEVENT inside, release, done;

  World() {
    auto reg = vk::ndis::CurrentRegistration();
    wdi = std::make_unique<vk::host::WdiPeer>(peer.AdapterContext(), reg->miniport.OidRequestHandler,
                                              reg->miniport.DirectOidRequestHandler);
    // The addresses the capability builders leave (the create-port task takes the station's from them).
    PNIC nic = (PNIC)adapter->pNic;
    if (Hw11AllocateMacAddr(nic, adapter->DefaultStationMacAddress) != NDIS_STATUS_SUCCESS ||
        Hw11AllocateMacAddr(nic, adapter->DeviceMacAddress) != NDIS_STATUS_SUCCESS ||
        Hw11AllocateMacAddr(nic, adapter->InterfaceMacAddress[0]) != NDIS_STATUS_SUCCESS ||
        Hw11AllocateMacAddr(nic, adapter->InterfaceMacAddress[1]) != NDIS_STATUS_SUCCESS)
      __builtin_trap();
    if (!CreateStationPort() || client.Open() != STATUS_SUCCESS) __builtin_trap();
    ReadyHttPackets(nic);
    KeInitializeEvent(&inside, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The driver's log lines reach the trace session on the writer's thread.
    vk::etw::Enable(MpEtwProviderGuid, 5, ~0ULL);
    MpSetDebugBypassEtw(0);
    vk::etw::SetWriteObserver([this](size_t) {
      // Only where the thread may wait: never inside a spin lock.
      if (!t_tool || !armed.load() || KeGetCurrentIrql() != PASSIVE_LEVEL || ++lines != hold_at ||
          !armed.exchange(false))
        return;
      KeSetEvent(&inside, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
  }

  // The radio's HTT instance (made with the adapter, whether or not the data path starts).
  static htt_instance* Htt(PNIC nic) {
    auto* scn = (ol_cvn_softc*)Hw11GetScn(nic);
    htt_instance* htt = scn != nullptr && scn->txrx_pdev != nullptr ? scn->txrx_pdev->htt_pdev : nullptr;
    if (htt == nullptr) __builtin_trap();
    return htt;
  }
  // Whether every HTT packet is back on the free list (none lost with its message's completion).
  static bool HttPacketsAllFree(PNIC nic) {
    htt_instance* htt = Htt(nic);
    ULONG free = 0;
    NdisAcquireSpinLock(&htt->htt_tx_mutex);
    for (htt_htc_pkt* pkt = htt->htt_htc_pkt_freelist; pkt != nullptr; pkt = pkt->u.next) free++;
    const bool all = free == htt->htc_pkt_total;
    NdisReleaseSpinLock(&htt->htt_tx_mutex);
    return all;
  }
  // The data path is never started in this world, so HTT's packet free list starts empty; a command that sends an
  // HTT message (wmm's aggregation limit, say) would grow it by a packet that stays there, as it should, until the
  // instance goes. The list is filled as the data path's start leaves it, so an input's messages take packets from it.
  static void ReadyHttPackets(PNIC nic) {
    htt_instance* htt = Htt(nic);
    std::vector<htt_htc_pkt*> taken;
    for (ULONG i = 0; i < HTT_HTC_PKT_PREALLOC; i++) {
      htt_htc_pkt* pkt = htt_htc_pkt_alloc(htt);
      if (pkt == nullptr) __builtin_trap();
      taken.push_back(pkt);
    }
    for (htt_htc_pkt* pkt : taken) htt_htc_pkt_free(htt, pkt);
  }

  bool CreateStationPort() {
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = 0x1;
    return wdi->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status == NDIS_STATUS_SUCCESS &&
           adapter->PortList[0] != nullptr;
  }

  // Runs the world on the simulated clock, in 10-ms steps, until `finished` or half a second passed.
  void RunUntil(const std::atomic<bool>& finished) {
    for (int i = 0; i < 50 && !finished.load(); i++) {
      vk::kernel::AdvanceMs(10);
      peer.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
};

World* Setup() {
  auto* w = new World();
  MpSetDebugComponents(~0u);
  return w;
}

// One command on the station's address; what it answered.
NTSTATUS Run(DiagClient& client, const UCHAR* mac, uint8_t selector, ULONG value) {
  if (selector < MPDEV_TOOL_CMD_COUNT) {
    const mpdev_tool_cmd& row = mpdev_tool_cmds[selector];
    std::vector<ULONG> ui(row.ui_count, value);
    std::vector<std::string> strs(row.str_count, std::to_string(value));
    return client.Cmd(row.name, ui, strs, mac).status;
  }
  switch ((selector - MPDEV_TOOL_CMD_COUNT) % kIoctls) {
    case 0: return client.SsidRssi("").status;
    case 1: return client.KivrelStation().status;
    case 2: return client.ShutdownGo(value & 1).status;
    case 3: return client.RegdomainChaninfo().status;
    case 4: return client.CanSustainAp().status;
    // The tools' OID request on port 0: a query of the access point's channel list.
    default: return client.WlanTool(0, 0xFF01010E, std::vector<uint8_t>(2048, 0)).status;
  }
}

}  // namespace tool_port_race_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tool_port_race_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  if (size < 2) return 0;
  vk::etw::ClearEvents();
  UCHAR mac[6];
  std::memcpy(mac, ((PMP_PORT)w->adapter->PortList[0])->CurrentMacAddress, 6);
  const bool recreate = data[1] & 1;
  std::vector<std::pair<uint8_t, ULONG>> commands;
  for (size_t at = 2; at + 3 <= size && commands.size() < kMaxCommands; at += 3)
    commands.push_back({data[at], (ULONG)(data[at + 1] | data[at + 2] << 8)});

  KeClearEvent(&w->inside);
  KeClearEvent(&w->release);
  KeClearEvent(&w->done);
  w->lines = 0;
  w->hold_at = data[0];
  w->armed = data[0] != 0;
  vk::kernel::Thread tool([&] {
    t_tool = true;
    for (const auto& [selector, value] : commands) (void)Run(w->client, mac, selector, value);
    t_tool = false;
    w->armed = false;
    KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
  });
  // The tool is held at its line, or has run all its commands without reaching it.
  PVOID either[2] = {&w->inside, &w->done};
  KWAIT_BLOCK blocks[2];
  KeWaitForMultipleObjects(2, either, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);

  std::atomic<bool> removed{false};
  NDIS_STATUS deleted = NDIS_STATUS_FAILURE;
  bool made = true;
  vk::kernel::Thread platform([&] {
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    deleted = w->wdi->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status;
    if (recreate) made = w->CreateStationPort();
    removed = true;
  });
  // The deletion ends, or waits for the held command.
  w->RunUntil(removed);
  KeSetEvent(&w->release, IO_NO_INCREMENT, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    tool.join();
  }
  while (!removed.load()) w->RunUntil(removed);
  {
    vk::kernel::ExternalWaitScope joining;
    platform.join();
  }
  if (deleted != NDIS_STATUS_SUCCESS || !made) __builtin_trap();
  // The next input starts from the station port again.
  if (w->adapter->PortList[0] == nullptr && !w->CreateStationPort()) __builtin_trap();
  vk::kernel::Settle();
  const std::vector<std::string> problems = w->wdi->TakeProblems();
  if (!problems.empty() || w->wdi->TaskOutstanding()) __builtin_trap();
  // Every HTT message an input sent was completed, its packet back on the list.
  w->Quiesce();
  if (!World::HttPacketsAllFree((PNIC)w->adapter->pNic)) __builtin_trap();
  // The tool still reaches the port, and no command left its request with the port.
  PMP_PORT port = (PMP_PORT)w->adapter->PortList[0];
  if (!NT_SUCCESS(w->client.Cmd("get_mode", {}, {}, port->CurrentMacAddress).status) ||
      port->PendingOidRequest != nullptr)
    __builtin_trap();
  return 0;
}
