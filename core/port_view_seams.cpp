// seam: filled by the port layer (its port record keeps these fields). One view and one statistics record per port
// address until then; a port nobody described reads as a station without a vap.
#include <map>
#include <mutex>

#include "core/port_view.h"

namespace {
std::mutex g_lock;
std::map<const struct _MP_PORT*, MP_PORT_VIEW> g_views;
std::map<const struct _MP_PORT*, MP_PORT_FW_STATS_STATE> g_stats;
}  // namespace

namespace vk::seams::ports {
void SetPortView(struct _MP_PORT* Port, const MP_PORT_VIEW& View) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_views[Port] = View;
}
void ForgetPortViews() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_views.clear();
  g_stats.clear();
}
}  // namespace vk::seams::ports

BOOLEAN MpPortView(struct _MP_PORT* Port, MP_PORT_VIEW* View) {
  if (Port == nullptr || View == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(g_lock);
  auto it = g_views.find(Port);
  if (it != g_views.end()) {
    *View = it->second;
  } else {
    *View = MP_PORT_VIEW{};
    View->PortType = MP_PORT_TYPE_STA;
  }
  return TRUE;
}

PMP_PORT_FW_STATS_STATE MpPortFwStatsState(struct _MP_PORT* Port) {
  std::lock_guard<std::mutex> lock(g_lock);
  return Port != nullptr ? &g_stats[Port] : nullptr;  // std::map keeps element addresses stable
}
