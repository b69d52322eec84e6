// seam: filled by the WDI property handlers still to come (receive coalescing, network-list offload, fast
// transition and neighbour reports). Until each handler lands its table row answers 0xC00000BB and touches nothing;
// the dispatcher still books, settles and records the command as it will for the real handler. The open, close,
// port, disconnect, reset, radio-state and operation-mode tasks are wdi/wdi_port_tasks.cpp, the connect and roam
// tasks wdi/wdi_connect.cpp.
#include <atomic>
#include <mutex>

#include "core/seam_recorder.h"
#include "wdi/seam_control.h"
#include "wdi/wdi_handlers.h"

namespace vk::seams::wdi {
namespace {
std::mutex g_mutex;
HandlerHook g_hook;
}  // namespace
void SetHandlerHook(HandlerHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hook = std::move(hook);
}
NDIS_STATUS RunHandler(PWDI_PENDING_CMD Cmd, PCSTR Name) {
  HandlerHook hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_hook;
  }
  if (hook) return hook(Cmd, Name);
  return MpSeamCall(Name, NDIS_STATUS_NOT_SUPPORTED);
}
}  // namespace vk::seams::wdi

#define WDI_SEAM_HANDLER(name) \
  NDIS_STATUS name(PWDI_PENDING_CMD Cmd) { return vk::seams::wdi::RunHandler(Cmd, #name); }
WDI_HANDLER_SEAM_LIST(WDI_SEAM_HANDLER)
#undef WDI_SEAM_HANDLER
