// Event-tracing stand-in: providers register, sessions enable them, written events are collected.
#include <functional>
#include <map>
#include <optional>
#include <mutex>

#include "platform/etw/sim_etw.h"

namespace {

// Keeps registered providers by handle and collects the events written through them. A session
// reaches a provider either at once, through a control call, or at registration, when a pending
// entry for its GUID exists. Writing to an enabled provider copies the event into the list and
// then tells the observer its index. One non-recursive mutex guards all the shared state, so
// provider callbacks and the observer are called only after it is released.
struct Provider {
  GUID id;
  PETWENABLECALLBACK callback;
  PVOID context;
  bool enabled = false;
  UCHAR level = 0;
  ULONGLONG matchAny = 0;
};

std::mutex g_lock;
std::map<REGHANDLE, Provider> g_providers;
// Counts up and is not rewound by Reset, so a handle from before a reset does not match a provider
// registered after it.
REGHANDLE g_next = 0x100;
std::vector<vk::etw::WrittenEvent> g_events;
struct PendingSession {
  GUID provider;
  UCHAR level;
  ULONGLONG matchAny;
};
// Entries stay after a match, so a provider that unregisters and registers again is enabled again.
std::vector<PendingSession> g_pending;
std::function<void(size_t)> g_observer;

}  // namespace

NTSTATUS EtwRegister(LPCGUID ProviderId, PETWENABLECALLBACK EnableCallback, PVOID CallbackContext,
                     PREGHANDLE RegHandle) {
  if (!ProviderId || !RegHandle) return STATUS_INVALID_PARAMETER;
  REGHANDLE h;
  std::optional<PendingSession> session;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    h = g_next++;
    Provider p{*ProviderId, EnableCallback, CallbackContext};
    // There is no early exit, so the last matching entry wins: with levels 2 and then 5 queued for
    // one GUID, the provider gets 5.
    for (const auto& s : g_pending) {
      if (IsEqualGUID(s.provider, *ProviderId)) {
        session = s;
        p.enabled = true;
        p.level = s.level;
        p.matchAny = s.matchAny;
      }
    }
    g_providers[h] = p;
  }
  *RegHandle = h;
  // Called after the lock is released and the handle is stored, so the callback can already write
  // events with it.
  if (session && EnableCallback) {
    EnableCallback(ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, session->level, session->matchAny, 0, nullptr,
                   CallbackContext);
  }
  return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_providers.erase(RegHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

BOOLEAN EtwEventEnabled(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR d) {
  std::lock_guard<std::mutex> lk(g_lock);
  auto it = g_providers.find(RegHandle);
  if (it == g_providers.end() || !it->second.enabled) return FALSE;
  const Provider& p = it->second;
  bool levelOk = p.level == 0 || d->Level <= p.level;
  // A zero on either side passes. Otherwise one shared bit is enough: keyword 0x6 passes mask 0x4,
  // keyword 0x2 does not.
  bool keywordOk = d->Keyword == 0 || p.matchAny == 0 || (d->Keyword & p.matchAny) != 0;
  return levelOk && keywordOk;
}

// Only the enabled flag is tested here; the level and keyword filter is applied in
// EtwEventEnabled.
NTSTATUS EtwWrite(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID, ULONG UserDataCount,
                  PEVENT_DATA_DESCRIPTOR UserData) {
  if (!EventDescriptor) return STATUS_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lk(g_lock);
  auto it = g_providers.find(RegHandle);
  if (it == g_providers.end()) return STATUS_INVALID_HANDLE;
  if (!it->second.enabled) return STATUS_SUCCESS;  // no session listens: the event goes nowhere
  vk::etw::WrittenEvent e;
  e.provider = it->second.id;
  e.descriptor = *EventDescriptor;
  for (ULONG i = 0; i < UserDataCount; i++) {
    auto* p = reinterpret_cast<const uint8_t*>((uintptr_t)UserData[i].Ptr);
    // The payload bytes are copied, so the caller's buffers need to live only until the call
    // returns.
    e.fields.emplace_back(p, p + UserData[i].Size);
  }
  g_events.push_back(std::move(e));
  size_t index = g_events.size() - 1;
  // Copied under the lock because SetWriteObserver may replace it once the lock is dropped. The
  // observer may then call Events itself.
  std::function<void(size_t)> observer = g_observer;
  lk.unlock();
  if (observer) observer(index);
  return STATUS_SUCCESS;
}

namespace vk::etw {

std::string WrittenEvent::Text() const {
  if (fields.empty()) return std::string();
  std::string s(fields[0].begin(), fields[0].end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

void SetWriteObserver(std::function<void(size_t)> observer) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_observer = std::move(observer);
}

// The write observer stays installed across a reset.
void Reset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_providers.clear();
  g_events.clear();
  g_pending.clear();
}

// Affects later registrations only; a provider that is already registered needs Enable.
void EnableOnRegister(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_pending.push_back({provider, level, matchAnyKeyword});
}

bool IsRegistered(const GUID& provider) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (auto& kv : g_providers) {
    if (IsEqualGUID(kv.second.id, provider)) return true;
  }
  return false;
}

namespace {
void Control(const GUID& provider, bool enable, UCHAR level, ULONGLONG any, ULONGLONG all) {
  std::vector<Provider> toCall;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    for (auto& kv : g_providers) {
      if (!IsEqualGUID(kv.second.id, provider)) continue;
      kv.second.enabled = enable;
      kv.second.level = level;
      kv.second.matchAny = any;
      // A copy, so the calls below do not depend on the map, which a callback may change by
      // unregistering.
      toCall.push_back(kv.second);
    }
  }
  // The provider's callback runs outside the stand-in's lock: it may write events.
  for (auto& p : toCall) {
    if (p.callback) {
      p.callback(&p.id, enable ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER, level, any,
                 all, nullptr, p.context);
    }
  }
}
}  // namespace

void Enable(const GUID& provider, UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword) {
  Control(provider, true, level, matchAnyKeyword, matchAllKeyword);
}

// Pending entries are untouched, so a later registration of the same GUID still starts enabled.
void Disable(const GUID& provider) { Control(provider, false, 0, 0, 0); }

std::vector<WrittenEvent> Events() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_events;
}

void ClearEvents() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_events.clear();
}

}  // namespace vk::etw
