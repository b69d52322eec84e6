// What the decoder fuzz targets share: the stand-in kernel on the simulated clock with the driver's log lines built
// (their formatting is fuzzed too), the default allocator, and a bare offload device record with its firmware-log
// cache lock, made once for the process.
#pragma once

#include <cstdlib>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "diag/dbglog.h"
#include "fuzz/driver_globals.h"
#include "platform/kernel/sim_control.h"
#include "ports/nic.h"

namespace diagfuzz {

inline ol_cvn_softc* Scn() {
  static ol_cvn_softc* scn = [] {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    vkfuzz::DriverGlobalsOnce();
    MpSetDebugLevel(3);
    MpSetDebugBypassEtw(1);
    static NIC_DEV osdev = {};
    osdev.NdisHandle = &osdev;
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &osdev, nullptr, nullptr, nullptr);
    auto* s = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    KeInitializeSpinLock(&s->wmi_log_cache.lock);
    dbglog_module_setup(nullptr);
    return s;
  }();
  return scn;
}

}  // namespace diagfuzz
