// seam: filled by the Wi-Fi Direct client port's discovery scan. Until it lands, it records its call
// (core/seam_recorder.h) and returns the result a test programmed for it.
#include "core/seam_recorder.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"

NDIS_STATUS P2pClientStartWdiTaskDiscover(PMP_PORT, const WDI_MESSAGE_HEADER*, PP2P_DISCOVER_SCAN_PARAM) {
  return MpSeamCall("P2pClientStartWdiTaskDiscover", NDIS_STATUS_SUCCESS);
}
