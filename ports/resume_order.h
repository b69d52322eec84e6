// The order in which ports come back once their vaps went with the power or with the firmware.
#pragma once

#include "core/adapter.h"
#include "ports/port.h"

// The adapter's ports (slot, record) in that order: the Wi-Fi Direct device port first, as a group owner's object is
// made from the device's P2P object; the others in slot order.
template <class F>
void Port11ForEachInResumeOrder(PADAPTER Adapter, F f) {
  for (int pass = 0; pass < 2; pass++) {
    for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
      PMP_PORT port = (PMP_PORT)MpAdapterPort(Adapter, i);
      if (port != nullptr && (port->PortType == WFDDEV_PORT) == (pass == 0)) f(i, port);
    }
  }
}
