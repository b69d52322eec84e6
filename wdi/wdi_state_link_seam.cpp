// seam: filled by the adapter record. The adapter record has no field for the WDI state yet; this keeps the link
// from an adapter to its WDI state until ADAPTER gains the pointer field, when MpWdiState reads the field.
#include <mutex>

#include "wdi/wdi_state_link.h"

namespace {
constexpr ULONG kLinks = 4;
struct Link {
  const ADAPTER* adapter;
  PWDI_ADAPTER_STATE state;
};
Link g_links[kLinks];
std::mutex g_mutex;
}  // namespace

BOOLEAN MpWdiStateAttach(PADAPTER Adapter, PWDI_ADAPTER_STATE State) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& l : g_links) {
    if (l.adapter == nullptr) {
      l.adapter = Adapter;
      l.state = State;
      return TRUE;
    }
  }
  return FALSE;
}

VOID MpWdiStateDetach(PADAPTER Adapter) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& l : g_links) {
    if (l.adapter == Adapter) l = Link{};
  }
}

PWDI_ADAPTER_STATE MpWdiState(const ADAPTER* Adapter) {
  if (Adapter == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& l : g_links) {
    if (l.adapter == Adapter) return l.state;
  }
  return nullptr;
}
