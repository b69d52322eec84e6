// Recording stand-ins of the services the P2P engine reaches through its seams: the tests set the values they
// answer (p2p_test_support.h). They take the place of the engine's weak defaults in this binary.
#include "p2p_test_support.h"

ULONG p2p_seam_get_device_param(ieee80211_radio* /*ic*/, ULONG id) {
  auto it = p2ptest::DeviceParams().find(id);
  return it != p2ptest::DeviceParams().end() ? it->second : 0;
}
