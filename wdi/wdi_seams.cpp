// seam: filled by the port layer, the NIC layer, the data path and the remaining WDI control Parts. Stand-ins for
// the routines WDI control calls (and the driver core calls of WDI control) until their owners land; each records
// its call (core/seam_recorder.h).
#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "core/fw_statistics.h"
#include "core/port_view.h"
#include "core/seam_recorder.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "wdi/seam_control.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_seams.h"
#include "wdi/wdi_services.h"

namespace vk::seams::wdi {
namespace {
std::mutex g_heldBackMutex;
std::map<const struct _MP_PORT*, std::deque<PNDIS_OID_REQUEST>> g_heldBack;
}  // namespace
void HoldBackRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) {
  std::lock_guard<std::mutex> lock(g_heldBackMutex);
  g_heldBack[Port].push_back(Request);
}
size_t HeldBackCount(struct _MP_PORT* Port) {
  std::lock_guard<std::mutex> lock(g_heldBackMutex);
  auto it = g_heldBack.find(Port);
  return it == g_heldBack.end() ? 0 : it->second.size();
}
void Reset() {
  std::lock_guard<std::mutex> lock(g_heldBackMutex);
  g_heldBack.clear();
}
}  // namespace vk::seams::wdi

// seam: filled by the station role's association parameters
// seam: filled by the port layer (its queue of held-back requests); the queue is what a test put there.
PNDIS_OID_REQUEST MpWdiPortQueuedRequest(struct _MP_PORT* Port) {
  std::lock_guard<std::mutex> lock(vk::seams::wdi::g_heldBackMutex);
  auto it = vk::seams::wdi::g_heldBack.find(Port);
  return it == vk::seams::wdi::g_heldBack.end() || it->second.empty() ? nullptr : it->second.front();
}
VOID MpWdiPortRemoveQueuedRequest(struct _MP_PORT* Port) {
  std::lock_guard<std::mutex> lock(vk::seams::wdi::g_heldBackMutex);
  auto it = vk::seams::wdi::g_heldBack.find(Port);
  if (it != vk::seams::wdi::g_heldBack.end() && !it->second.empty()) it->second.pop_front();
}
// seam: filled by the platform clients and diagnostics (the tool command's bar)
BOOLEAN MpOidSetBarred() { return MpSeamCall("MpOidSetBarred", 0) != 0; }


