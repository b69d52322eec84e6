// seam: filled by the port layer's completion hook (datapath/dp_neighbours.h).
#include "datapath/dp_neighbours.h"

// seam: filled by the port layer
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST, ULONG, ULONG, UCHAR) {}
