// seam: test link stand-ins. The driver core's log call reads the driver-entry globals (event-tracing handle and
// enable bits, the miniport driver handle), and the driver-entry unit drags the whole driver (adapter, NIC and
// data-path layers) into any binary that links it. This test binary links the driver core alone, so it defines
// those globals weakly, at their initial values; whenever the driver entry is linked in, its own definitions take
// their place.
#include "core/driver_entry.h"
#include "core/miniport_handlers.h"

__attribute__((weak)) REGHANDLE MpEtwRegHandle = 0;
__attribute__((weak)) NDIS_HANDLE MpMiniportDriverHandle = nullptr;
__attribute__((weak)) volatile LONG MpEtwEnableBits = 0;
__attribute__((weak)) extern const EVENT_DESCRIPTOR MpEtwEventLogLevel1 = {1, 0, 8, 1, 5, 0, 0x8000000000000000ULL};
__attribute__((weak)) extern const EVENT_DESCRIPTOR MpEtwEventLogLevel2 = {2, 0, 8, 2, 5, 0, 0x8000000000000000ULL};
