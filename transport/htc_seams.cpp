// The network-buffer pool HTC and HIF take their buffers from: the one the offload device record built for the OS
// device. Weak, so that the simulated chip's helpers can answer for the OS devices of transport tests that have no
// offload device.
#include "ports/nic.h"
#include "transport/htc.h"

__attribute__((weak)) yvf_nbuf_pool* HTCOsDevNbufPool(PVOID osdev) {
  return osdev != nullptr ? ((NIC_DEV*)osdev)->NbufPool : nullptr;
}
