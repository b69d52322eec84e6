// seam: filled by the offload device record, which builds the device's network-buffer pool (see htc.h). Until it
// lands there is no pool: control messages cannot be built and HTC reports that it is out of memory.
#include "transport/htc.h"

__attribute__((weak)) yvf_nbuf_pool* HTCOsDevNbufPool(PVOID) { return nullptr; }
