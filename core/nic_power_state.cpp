// The NIC's wake-on-wireless flags as the driver core and the WMI channel ask for them (kept apart from the power
// transitions: the WMI channel needs only this).
#include "core/device_power.h"
#include "ports/port_services.h"

ULONG MpGetNicPowerState(PADAPTER Adapter) {
  return Adapter != nullptr && Adapter->pNic != nullptr ? Hw11GetWowFlags((PNIC)Adapter->pNic) : 0;
}
