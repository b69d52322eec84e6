// The Wi-Fi Direct WDI commands with any TLV body, through the dispatcher into the ports of an adapter the
// simulated platform opened: a station port (0) and the Wi-Fi Direct device port (1). Each command must be refused
// or run to its end without over-reading, leaking or leaving a command, a discovery or a background discovery
// behind; a send the device port accepted is aborted and must end with its completion.
// Input: byte 0 picks the command, byte 1 the port (bit 0), the rest is the TLV body behind a 16-byte header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/miniport_handlers.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/wdi/opened_adapter.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "sim/host/platform_peer.h"
#include "sim/world.h"
#include "wdi/wdi_control.h"

namespace wfd_commands_fuzz {

// The Wi-Fi Direct and action-frame tasks and properties (the low byte of their OIDs).
constexpr UCHAR kCommands[] = {0x05, 0x09, 0x0A, 0x66, 0x69, 0x59, 0x1A, 0x6C, 0x7B, 0x77, 0x78};

struct World : vkfuzz::OpenedAdapter {
  PMP_PORT device = nullptr;
};

World* g_world = nullptr;

World* Setup() {
  auto* w = g_world = new World();
  // The world closes before the process's own objects go: a discovery's engine keeps its timers and its machine's
  // queue running until the adapter closes, and they must not outlive the platform stand-ins they use. The main
  // thread's kernel context is already gone when exit handlers run, so the close runs on a thread of its own.
  std::atexit([] { std::thread([] { delete g_world; }).join(); });
  w->AddPort(0, EXTSTA_PORT);
  w->device = w->AddPort(1, WFDDEV_PORT);
  // The device port's sends are aborted after each input; the station's go through its U11 protocol.
  MpSetDebugLevel(0);
  MpSetDebugComponents(0);
  return w;
}

}  // namespace wfd_commands_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wfd_commands_fuzz;
  static World* w = Setup();
  vkfuzz::Input input;
  // The transport's threads refill their receive rings at their own pace in this world, so the pool as a whole is
  // not held to its count here; the blocks this input can leave behind are (the WDI messages' and the device port's
  // own), below.
  input.KeepsState();
  const uint64_t portBlocks = vk::kernel::PoolOutstandingWithTag(P2P_WFD_DEVICE_TAG);
  if (size < 2) return 0;
  const ULONG oid = OID_WDI_BASE | kCommands[data[0] % sizeof(kCommands)];
  const USHORT port = data[1] & 1;
  std::vector<uint8_t> buffer(WDI_MESSAGE_HEADER_SIZE + (size - 2));
  WDI_MESSAGE_HEADER header{port, 0, 0, 0x100u + data[0], 0};
  std::memcpy(buffer.data(), &header, sizeof(header));
  if (size > 2) std::memcpy(buffer.data() + WDI_MESSAGE_HEADER_SIZE, data + 2, size - 2);
  buffer.resize(buffer.size() + 64);  // room for an answer
  NDIS_OID_REQUEST request{};
  request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, sizeof(NDIS_OID_REQUEST)};
  request.RequestType = NdisRequestMethod;
  auto& m = request.DATA.METHOD_INFORMATION;
  m.Oid = oid;
  m.InformationBuffer = buffer.data();
  m.InputBufferLength = (ULONG)(WDI_MESSAGE_HEADER_SIZE + (size - 2));
  m.OutputBufferLength = (ULONG)buffer.size();
  const bool direct =
      oid == OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME || oid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME;
  (void)(direct ? MPDirectOidRequest(w->adapter, &request) : MPOidRequest(w->adapter, &request));

  // A discovery that started runs until its abort ends it; a background discovery until its stop.
  PP2P_WFD_DEVICE dev = P2pWfdDevice(w->device);
  PWDI_ADAPTER_STATE state = MpWdiState(w->adapter);
  if (dev->DiscoverActive || dev->BackgroundDiscoverActive) {
    if (dev->DiscoverActive) P2pWfdAbortDiscover(w->device, nullptr);
    if (dev->BackgroundDiscoverActive) p2pWfdStopBackgroundDiscovery(w->device);
    for (int i = 0; i < 200 && state->PendingTaskCmd.RowIndex != 0; i++) {
      vk::kernel::AdvanceMs(10);
      w->peer.world().chip().Flush();
      vk::kernel::Settle();
    }
    // The scan the discovery cancelled ends in the firmware a little later.
    for (int i = 0; i < 20; i++) {
      vk::kernel::AdvanceMs(10);
      w->peer.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  // A send the device port accepted is outstanding until its transmission ends: the abort ends it.
  if (dev->ActiveActionFrame != nullptr || dev->ActionFrameQueue.First != nullptr) {
    P2pWfdAbortActionFrame(w->device);
    for (int i = 0; i < 200 && (dev->ActiveActionFrame != nullptr || state->PendingTaskCmd.RowIndex != 0); i++) {
      vk::kernel::AdvanceMs(10);
      w->peer.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  // A send the station's U11 protocol accepted is outstanding until its frame is done: the abort ends it.
  if (state->PendingTaskCmd.RowIndex != 0 && MpAdapterPort(w->adapter, 0) != nullptr) {
    Port11AbortSendActionFrame(MpAdapterPort(w->adapter, 0));
    for (int i = 0; i < 200 && state->PendingTaskCmd.RowIndex != 0; i++) {
      vk::kernel::AdvanceMs(10);
      w->peer.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  // What is still pending waits for the target's answer, which on a busy machine comes late.
  for (int i = 0; i < 200 && (state->PendingTaskCmd.RowIndex != 0 || state->PendingPropertyCmd.RowIndex != 0); i++) {
    vk::kernel::AdvanceMs(10);
    w->peer.world().chip().Flush();
    vk::kernel::Settle();
  }
  if (state->PendingTaskCmd.RowIndex != 0 || state->PendingPropertyCmd.RowIndex != 0) __builtin_trap();
  if (dev->ActiveActionFrame != nullptr || dev->ActionFrameQueue.First != nullptr) __builtin_trap();
  if (dev->DiscoverActive || dev->BackgroundDiscoverActive) __builtin_trap();
  if (vk::kernel::PoolOutstandingWithTag(WDI_TLV_POOL_TAG) != 0) __builtin_trap();
  if (vk::kernel::PoolOutstandingWithTag(P2P_WFD_DEVICE_TAG) != portBlocks) __builtin_trap();
  w->Quiesce();
  return 0;
}
