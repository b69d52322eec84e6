// Real ports for tests: a port record of the given type made by the port base (its role's record and vap included)
// and put into a slot of the adapter's list, as the create-port task and the operation-mode change leave it.
#pragma once

#include <gtest/gtest.h>

#include "ports/port_services.h"
#include "wdi/wdi_services.h"

namespace vk::ports_test {

// A locally administered address per slot, so that no two ports share one.
inline void SlotAddress(ULONG slot, UCHAR out[6]) {
  const UCHAR a[6] = {0x02, 0x0A, 0x31, 0x00, 0x00, (UCHAR)(0x40 + slot)};
  for (int i = 0; i < 6; i++) out[i] = a[i];
}

inline PMP_PORT AddPort(PADAPTER adapter, ULONG slot, ULONG type = EXTSTA_PORT) {
  UCHAR mac[6];
  SlotAddress(slot, mac);
  PMP_PORT port = nullptr;
  EXPECT_EQ(Port11AllocatePort(adapter, type, mac, &port), NDIS_STATUS_SUCCESS);
  if (port == nullptr) return nullptr;
  EXPECT_EQ(Port11InitializePort(port), NDIS_STATUS_SUCCESS);
  port->PortNumber = slot;
  port->PortIndex = slot;
  adapter->PortList[slot] = port;
  adapter->NumberOfPorts++;
  return port;
}

// Takes the port out of its slot and frees it, as the delete-port task does.
inline void RemovePort(PADAPTER adapter, PMP_PORT port) {
  Port11TerminatePort(port);
  MpRemovePortFromList(adapter, port);
  Port11FreePortByType(port);
}

}  // namespace vk::ports_test
