// seam: filled by the Wi-Fi Direct client port's discovery scan. Until it lands, it records its call
// (core/seam_recorder.h) and returns the result a test programmed for it.
#include <cstring>

#include "core/seam_recorder.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"

NDIS_STATUS P2pClientStartWdiTaskDiscover(PMP_PORT, const WDI_MESSAGE_HEADER*, PP2P_DISCOVER_SCAN_PARAM) {
  return MpSeamCall("P2pClientStartWdiTaskDiscover", NDIS_STATUS_SUCCESS);
}

// seam: filled by the P2P engine's client and group-owner objects (the channel of the group a vap runs). A weak
// stand-in, so that the engine's own definition takes its place: it answers the programmed status and, on success,
// the radio's country and its Wi-Fi Direct operating class and channel.
__attribute__((weak)) NTSTATUS wlan_p2p_prot_get_chan_info(ieee80211_radio* ic, ieee80211_vap*, UCHAR Country[3],
                                                           PUCHAR RegClass, PUCHAR Channel) {
  NTSTATUS rc = MpSeamCall("wlan_p2p_prot_get_chan_info", 0);
  if (rc != 0) return rc;
  CHAR iso[4] = {};
  wlan_get_country_iso(ic, iso);
  std::memcpy(Country, iso, 3);
  *RegClass = ic->WfdRegClass;
  *Channel = ic->WfdOpChan;
  return 0;
}
