// seam: filled by the driver core (the host-interest address of a target type). Weak, so that the real definition
// replaces it.
#include "transport/transport_seams.h"


__attribute__((weak)) ULONG WlanTargetRegBaseAddr(ULONG target_type, ULONG offset) {
  switch (target_type) {
    case 3: return 0x540600u + offset;
    case 9: return 0x500400u + offset;
    default: return 0x400800u + offset;
  }
}
