// OID completions and status indications: recorded for the platform's side and handed to its listeners.
#include "platform/ndis/ndis_oid.h"

#include <mutex>

#include "platform/ndis/sim_ndis_oid.h"

namespace vk::ndis {
namespace {
// Records OID completions and status indications from the miniport and passes each to the
// registered callbacks. One mutex guards the records, the callbacks and the keep switch. Both
// entry points build a value of their own, store it and copy the callbacks under the lock, then
// call them after releasing it.
std::mutex g_mutex;
std::vector<OidCompletion> g_completions;
std::vector<StatusIndication> g_indications;
std::function<void(const OidCompletion&)> g_completionListener;
std::function<void(const StatusIndication&)> g_indicationListener;
std::function<void(const StatusIndication&)> g_statusReaction;
// When false, new events are no longer stored but still reach the callbacks.
bool g_keep = true;
}  // namespace

void ResetOid() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_completions.clear();
  g_indications.clear();
  g_completionListener = nullptr;
  g_indicationListener = nullptr;
  g_keep = true;
}
// Returns a copy, so the caller can go through it while other threads add completions.
std::vector<OidCompletion> OidCompletions() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_completions;
}
std::vector<StatusIndication> StatusIndications() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_indications;
}
void SetOidCompletionListener(std::function<void(const OidCompletion&)> listener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_completionListener = std::move(listener);
}
void SetStatusIndicationListener(std::function<void(const StatusIndication&)> listener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_indicationListener = std::move(listener);
}
void KeepOidRecords(bool keep) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_keep = keep;
}
void SetStatusReaction(std::function<void(const StatusIndication&)> reaction) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statusReaction = std::move(reaction);
}

}  // namespace vk::ndis

using namespace vk::ndis;

VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status) {
  OidCompletion c{MiniportAdapterHandle, OidRequest, Status};
  std::function<void(const OidCompletion&)> listener;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_keep) g_completions.push_back(c);
    // The mutex is not recursive, so a listener called under it would deadlock on calling
    // OidCompletions or setting a listener. The copy also keeps the callable alive if it is
    // replaced meanwhile, though a replaced listener may still get this one event.
    listener = g_completionListener;
  }
  if (listener) listener(c);
}

VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication) {
  if (StatusIndication == nullptr) return;
  // The struct keyword is needed because the parameter of the same name hides the type.
  struct StatusIndication s;
  s.adapter = MiniportAdapterHandle;
  s.header = StatusIndication->Header;
  s.source = StatusIndication->SourceHandle;
  s.port = StatusIndication->PortNumber;
  s.code = StatusIndication->StatusCode;
  s.flags = StatusIndication->Flags;
  s.requestId = StatusIndication->RequestId;
  // The bytes are copied because the record outlives this call, while the miniport may reuse its
  // buffer afterwards. A null pointer or zero size leaves the copy empty.
  if (StatusIndication->StatusBuffer != nullptr && StatusIndication->StatusBufferSize != 0) {
    auto* p = static_cast<const uint8_t*>(StatusIndication->StatusBuffer);
    s.buffer.assign(p, p + StatusIndication->StatusBufferSize);
  }
  std::function<void(const struct StatusIndication&)> listener, reaction;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_keep) g_indications.push_back(s);
    listener = g_indicationListener;
    reaction = g_statusReaction;
  }
  // The listener runs before the reaction, both on the calling thread, so the miniport's call
  // returns only after both are done.
  if (listener) listener(s);
  if (reaction) reaction(s);
}
