// seam: filled by the port layer's packet filter and completion hook (datapath/dp_neighbours.h).
#include "datapath/dp_neighbours.h"

// ----- Port layer ----------------------------------------------------------------------------------------------------

// seam: filled by the port layer's packet filter and multicast list.
VOID MpPortRxFilterState(PMP_PORT_DATAPATH, PULONG packet_filter, UCHAR (*)[6], ULONG, PULONG count, PULONG state_a,
                         PULONG state_b) {
  *packet_filter = 0x1 | 0x2 | 0x4 | 0x8;  // directed, multicast, all multicast, broadcast
  *count = 0;
  *state_a = *state_b = 2;
}

// seam: filled by the port layer
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST, ULONG, ULONG, UCHAR) {}
