// The world of the WDI fuzz targets: an adapter the simulated platform loaded, allocated and opened, with ports made
// by the port base in slots of its list, as the create-port task and the operation-mode change leave them.
#pragma once

#include "core/log.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "sim/host/platform_peer.h"

namespace vkfuzz {

struct OpenedAdapter {
  vk::host::PlatformPeer peer;
  PADAPTER adapter = nullptr;

  OpenedAdapter() {
    MpSetDebugLevel(0);
    if (peer.Load() != STATUS_SUCCESS || peer.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
        peer.OpenAdapter() != NDIS_STATUS_SUCCESS)
      __builtin_trap();
    vk::ndis::KeepOidRecords(false);
    adapter = (PADAPTER)peer.AdapterContext();
  }
  // A port of the type with its vap in the slot.
  PMP_PORT AddPort(ULONG Slot, ULONG Type) {
    UCHAR mac[6];
    PMP_PORT port = nullptr;
    if (Hw11AllocateMacAddr((PNIC)adapter->pNic, mac) != NDIS_STATUS_SUCCESS ||
        Port11AllocatePort(adapter, Type, mac, &port) != NDIS_STATUS_SUCCESS ||
        Port11InitializePort(port) != NDIS_STATUS_SUCCESS)
      __builtin_trap();
    port->PortNumber = port->PortIndex = Slot;
    adapter->PortList[Slot] = port;
    adapter->NumberOfPorts++;
    return port;
  }
  // Runs the world, on a still clock, until a round changes nothing the pool holds: what an input sent the target
  // (a peer delete whose unmap frees the data path's peer record, a vdev stop) may still be answered after the input
  // looks done, and on a busy machine the answer comes late.
  void Quiesce() {
    for (int round = 0; round < 50; round++) {
      auto live = vk::kernel::PoolOutstandingByTag();
      peer.world().chip().Flush();
      vk::kernel::Settle();
      if (live == vk::kernel::PoolOutstandingByTag()) return;
    }
  }
};

}  // namespace vkfuzz
